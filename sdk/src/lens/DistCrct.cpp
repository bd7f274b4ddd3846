/*
 * Undoes lens distortion by turning the calibration into a list of sample copies. Setting a lens
 * computes the maps; once a fitting format is known too, the OpenCV steps run a single time on an
 * image of sample numbers, and the result is kept as copy runs plus two lists of samples without a
 * source. Frames then need just the copies and the lists, while the reference path repeats the
 * OpenCV steps on real samples. Changing the lens or the image size rebuilds what depends on it.
 */
#include "lens/DistCrct.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/ErrLog.h"
#include "lens/HeightTable.h"

namespace vsk {

DistCrct::DistCrct() = default;

// Bits 47 to 62 are the whole part, bits 0 to 46 the fraction and bit 63 the sign: 0xC00000000000
// has bits 47 and 46 set and gives 1 + 0.5 = 1.5. Fraction bits are added from the lowest up to a
// sum that already holds the whole part, so another order or type can round differently and shift
// the maps slightly.
float DistCrct::convFixed64Float(std::uint64_t value) {
    float sum = static_cast<float>((value >> 47) & 0xFFFFu);
    for (int bit = 0; bit < 47; ++bit) {
        if ((value >> bit) & 1u) {
            sum += std::ldexp(1.0f, bit - 47);
        }
    }
    return (value >> 63) != 0 ? -sum : sum;
}

// Index images of up to MAX_SENSOR_PIXELS samples hold index + 1 exactly in float.
static_assert(DistCrct::MAX_SENSOR_PIXELS < (1u << 24), "sample indexes must stay exact in float");
static_assert(DistCrct::MAX_SENSOR_SIDE * DistCrct::CANVAS_SCALE < 65536.0, "the canvas size is 16-bit");

Result DistCrct::setLensPrm(const LensInfo& lens, const CamFov& fov) {
    // The product is taken in 32 bits. Both limits count: 4096 x 1024 is exactly 2^22 samples and
    // passes, 4096 x 1025 does not. A refusal here changes no member, so an earlier lens and its
    // table stay in use.
    if (lens.sens_w == 0 || lens.sens_h == 0 || lens.sens_w > MAX_SENSOR_SIDE || lens.sens_h > MAX_SENSOR_SIDE ||
        static_cast<std::uint32_t>(lens.sens_w) * lens.sens_h > MAX_SENSOR_PIXELS) {
        VSK_ERR("Sensor size is not supported : {%u,%u}\n", static_cast<unsigned>(lens.sens_w),
                static_cast<unsigned>(lens.sens_h));
        return RES_INVALID_PARAM;
    }
    lens_ = lens;
    wide_ = fov.horz == 9000 && fov.vert == 6800;
    // Set before rebuild, since buildTable makes no table without it; rebuild clears it again if
    // OpenCV throws.
    lensSet_ = true;
    return rebuild(true);
}

Result DistCrct::setFormat(const ImageFormat& format) {
    if (format.width == format_.width && format.height == format_.height) {
        return RES_SUCCESS;
    }
    format_ = format;
    return rebuild(false);
}

Result DistCrct::rebuild(bool lensChanged) {
    try {
        if (lensChanged) {
            createPrm();
        }
        // A lens without a format yields the maps alone; setFormat later comes back through
        // rebuild(false) for the margins and the table.
        if (lensChanged && format_.pixels == 0) {
            return RES_SUCCESS;
        }
        // The margins follow the canvas, which follows the lens.
        marginX_ = static_cast<std::uint16_t>((canvasW_ - lens_.sens_w) >> 1);
        // For a 640x480 wide-angle sensor the canvas is 820x615 and the margins are 90 and 67,
        // halves being rounded down.
        marginY_ = static_cast<std::uint16_t>((canvasH_ - lens_.sens_h) >> 1);
        judgeRoi();
        buildTable();
    } catch (const cv::Exception& e) {
        // The calibration came from outside (a module or a recording): OpenCV's refusal is ours.
        VSK_ERR("Lens tables cannot be built : %s\n", e.what());
        // Dropping this flag is how LensConv learns that the lens is lost; clearing tableReady_
        // makes execute refuse frames rather than use old runs.
        lensSet_ = false;
        tableReady_ = false;
        mapX_.release();
        mapY_.release();
        return RES_INVALID_PARAM;
    }
    return RES_SUCCESS;
}

// dist[0] to dist[3] are the focal lengths and the optical centre in pixels, dist[4] to dist[8]
// the coefficients in OpenCV's order k1, k2, p1, p2, k3. The maps tell for each corrected pixel
// where to read in the distorted image, the direction remap needs. The wide-angle branch uses the
// centre alone and takes the bending from the height table.
void DistCrct::createPrm() {
    const float fx = convFixed64Float(lens_.dist[0]);
    const float fy = convFixed64Float(lens_.dist[1]);
    const float cx = convFixed64Float(lens_.dist[2]);
    const float cy = convFixed64Float(lens_.dist[3]);
    const cv::Mat k = (cv::Mat_<float>(3, 3) << fx, 0.0f, cx, 0.0f, fy, cy, 0.0f, 0.0f, 1.0f);
    const cv::Mat d =
        (cv::Mat_<float>(1, 5) << convFixed64Float(lens_.dist[4]), convFixed64Float(lens_.dist[5]),
         convFixed64Float(lens_.dist[6]), convFixed64Float(lens_.dist[7]), convFixed64Float(lens_.dist[8]));
    if (!wide_) {
        canvasW_ = 0;
        canvasH_ = 0;
        // Passing k again as the new camera matrix keeps scale and centre, so the corrected image
        // has the sensor's size and needs no canvas.
        cv::initUndistortRectifyMap(k, d, cv::Mat(), k, cv::Size(lens_.sens_w, lens_.sens_h), CV_32FC1, mapX_, mapY_);
        return;
    }
    canvasW_ = static_cast<std::uint16_t>(lens_.sens_w * CANVAS_SCALE);
    canvasH_ = static_cast<std::uint16_t>(lens_.sens_h * CANVAS_SCALE);
    const float ccx = cx + static_cast<float>(canvasW_ - lens_.sens_w) * 0.5f;
    const float ccy = cy + static_cast<float>(canvasH_ - lens_.sens_h) * 0.5f;
    mapX_.create(canvasH_, canvasW_, CV_32FC1);
    mapY_.create(canvasH_, canvasW_, CV_32FC1);
    for (int y = 0; y < canvasH_; ++y) {
        auto* mx = mapX_.ptr<float>(y);
        auto* my = mapY_.ptr<float>(y);
        for (int x = 0; x < canvasW_; ++x) {
            const float dx = static_cast<float>(x) - ccx;
            const float dy = static_cast<float>(y) - ccy;
            const double r = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
            const double h = r * PIXEL_PITCH_MM;
            // The smallest entry k >= 2 whose ideal height reaches h; beyond the table the last
            // two rows extrapolate.
            int e = 2;
            while (e < lens::HEIGHT_ROWS - 2 && lens::HEIGHT_TABLE[e][1] < h) {
                ++e;
            }
            const double a0 = lens::HEIGHT_TABLE[e - 1][0];
            const double b0 = lens::HEIGHT_TABLE[e - 1][1];
            const double a1 = lens::HEIGHT_TABLE[e][0];
            const double b1 = lens::HEIGHT_TABLE[e][1];
            // Straight-line interpolation from ideal to real height; neighbouring rows must differ
            // in ideal height or this divides by zero. With rows (0.9, 1.0) and (1.7, 2.0), for
            // instance, h = 1.5 gives 0.9 + 0.5 * 0.8 / 1.0 = 1.3.
            const double a = a0 + (h - b0) * (a1 - a0) / (b1 - b0);
            // At the centre the ray does not bend: the ratio of the heights tends to 1.
            const double ratio = h > 0.0 ? a / h : 1.0;
            // Moves the pixel along its radius to a / h of its distance from the centre: at dx =
            // 200 and a ratio of 0.9 the source lies 20 columns nearer the centre.
            mx[x] = static_cast<float>(x + dx * (ratio - 1.0));
            my[x] = static_cast<float>(y + dy * (ratio - 1.0));
        }
    }
}

void DistCrct::judgeRoi() {
    if (format_.pixels == 0) {
        return;
    }
    cropped_ = format_.width != lens_.sens_w || format_.height != lens_.sens_h;
    if (cropped_) {
        sensorWork_ = cv::Mat::zeros(lens_.sens_h, lens_.sens_w, CV_16UC1);
        sensorResult_ = cv::Mat::zeros(lens_.sens_h, lens_.sens_w, CV_16UC1);
    }
    if (wide_) {
        invalidCanvas_ = cv::Mat(canvasH_, canvasW_, CV_16UC1, cv::Scalar(65535));
        zeroCanvas_ = cv::Mat::zeros(canvasH_, canvasW_, CV_16UC1);
    } else {
        invalidCanvas_.release();
        zeroCanvas_.release();
    }
}

// For the wide-angle lens fillCanvas must have the element type of the input, or copyTo would give
// the region new memory and leave the canvas without the image. It is cloned because callers reuse
// it. Each step picks the nearest sample, which is what lets buildTable send sample numbers
// through: a blend of samples 10 and 20 would name sample 15, which has nothing to do with either.
void DistCrct::correctSensor(const cv::Mat& in, const cv::Mat& fillCanvas, cv::Mat& out) const {
    if (!wide_) {
        cv::remap(in, out, mapX_, mapY_, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
        return;
    }
    cv::Mat canvas = fillCanvas.clone();
    in.copyTo(canvas(cv::Rect(marginX_, marginY_, in.cols, in.rows)));
    cv::Mat remapped;
    cv::remap(canvas, remapped, mapX_, mapY_, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::resize(remapped, out, in.size(), 0, 0, cv::INTER_NEAREST);
}

void DistCrct::buildTable() {
    tableReady_ = false;
    runs_.clear();
    fillAt_.clear();
    zeroAt_.clear();
    // The sums are ints, so 16-bit offsets cannot wrap. On a 640-column sensor a 320-column image
    // fits at crop_x 320 but not at 321. A misfit is not reported here: the setters succeed and
    // execute fails with the details.
    if (!lensSet_ || format_.pixels == 0 || format_.width > lens_.sens_w || format_.height > lens_.sens_h ||
        lens_.crop_x + format_.width > lens_.sens_w || lens_.crop_y + format_.height > lens_.sens_h) {
        return;
    }
    // Every sample carries its index + 1; a fill sample -1; the remap border gives 0. Floats hold
    // these integers exactly up to 2^24 samples.
    const cv::Mat fillCanvas = wide_ ? cv::Mat(canvasH_, canvasW_, CV_32FC1, cv::Scalar(-1.0f)) : cv::Mat();
    cv::Mat input(format_.height, format_.width, CV_32FC1);
    for (int i = 0; i < input.rows * input.cols; ++i) {
        input.ptr<float>()[i] = static_cast<float>(i + 1);
    }
    cv::Mat result;
    if (!cropped_) {
        correctSensor(input, fillCanvas, result);
    } else {
        // Sensor pixels outside the crop are -1, so a source beyond the crop window counts as
        // fill.
        cv::Mat work(lens_.sens_h, lens_.sens_w, CV_32FC1, cv::Scalar(-1.0f));
        input.copyTo(work(cv::Rect(lens_.crop_x, lens_.crop_y, format_.width, format_.height)));
        cv::Mat sensor;
        correctSensor(work, fillCanvas, sensor);
        result = sensor(cv::Rect(lens_.crop_x, lens_.crop_y, format_.width, format_.height)).clone();
    }
    std::vector<std::uint32_t> table(format_.pixels);
    for (int y = 0; y < result.rows; ++y) {
        const float* row = result.ptr<float>(y);
        for (int x = 0; x < result.cols; ++x) {
            const float v = row[x];
            const auto i = static_cast<std::uint32_t>(y * result.cols + x);
            table[i] = v > 0.0f ? static_cast<std::uint32_t>(v) - 1 : 0;
            if (v < 0.0f) {
                fillAt_.push_back(i);
            } else if (v == 0.0f) {
                zeroAt_.push_back(i);
            }
        }
    }
    tableReady_ = true;
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        Run* last = runs_.empty() ? nullptr : &runs_.back();
        // The table 5, 6, 7, 20, 21 becomes the runs {0, 5, 3} and {3, 20, 2}. Lines play no part,
        // so a run may cross a line end.
        if (last != nullptr && last->dst + last->len == i && last->src + last->len == table[i]) {
            ++last->len;
        } else {
            runs_.push_back({i, table[i], 1});
        }
    }
}

Result DistCrct::execute(const ImageData& in, bool invalidFill, ImageData& out) {
    if (in.data.size() != format_.pixels || out.data.size() != format_.pixels) {
        VSK_ERR("Data is empty\n");
        return RES_INVALID_PARAM;
    }
    if (format_.pixels == 0) {
        return RES_SUCCESS;
    }
    const Result r = execute(in.data.data(), invalidFill, out.data.data());
    if (r == RES_SUCCESS) {
        out.info.conv_stat |= CONV_STAT_UNDISTORTED;
    }
    return r;
}

Result DistCrct::execute(const std::uint16_t* in, bool invalidFill, std::uint16_t* out) {
    // Later blocks read the input after earlier ones have written the output, so correcting in
    // place would pick up moved samples; the buffers must not overlap.
    if (in == nullptr || out == nullptr || in == out) {
        VSK_ERR("Data is empty\n");
        return RES_INVALID_PARAM;
    }
    if (format_.pixels == 0) {
        return RES_SUCCESS;
    }
    if (!tableReady_) {
        VSK_ERR("The image of %ux%u at (%u,%u) does not fit the %ux%u sensor\n", static_cast<unsigned>(format_.width),
                static_cast<unsigned>(format_.height), static_cast<unsigned>(lens_.crop_x),
                static_cast<unsigned>(lens_.crop_y), static_cast<unsigned>(lens_.sens_w),
                static_cast<unsigned>(lens_.sens_h));
        return RES_INVALID_PARAM;
    }
    // Runs are copied in whole blocks of 32 samples: the samples a block writes past its run
    // belong to the runs that follow (the runs cover the output in order), which write them
    // again. Most runs are shorter than a block, so most take one block and the loop's end is
    // foreseen. Near the end of either image a run is copied sample by sample.
    constexpr std::uint32_t kBlock = 32;
    const std::uint32_t n = format_.pixels;
    for (const Run& run : runs_) {
        const std::uint16_t* from = in + run.src;
        std::uint16_t* to = out + run.dst;
        const std::uint32_t blocks = (run.len + kBlock - 1) / kBlock;
        // A run of 40 takes two blocks, 64 samples, of which 24 spill over. The larger of the two
        // starts is tested so that neither the read nor the write passes sample n.
        if (std::max(run.src, run.dst) + blocks * kBlock <= n) {
            for (std::uint32_t b = 0; b < blocks; ++b) {
                std::memcpy(to + b * kBlock, from + b * kBlock, kBlock * sizeof(std::uint16_t));
            }
        } else {
            for (std::uint32_t k = 0; k < run.len; ++k) {
                to[k] = from[k];
            }
        }
    }
    // The lists come after the runs, which leave input sample 0 or spilled samples in these
    // places.
    const std::uint16_t fill = invalidFill ? 65535 : 0;
    for (const std::uint32_t i : fillAt_) {
        out[i] = fill;
    }
    for (const std::uint32_t i : zeroAt_) {
        out[i] = 0;
    }
    return RES_SUCCESS;
}

Result DistCrct::executeReference(const std::uint16_t* in, bool invalidFill, std::uint16_t* out) {
    if (in == nullptr || out == nullptr) {
        VSK_ERR("Data is empty\n");
        return RES_INVALID_PARAM;
    }
    if (format_.pixels == 0) {
        return RES_SUCCESS;
    }
    const cv::Mat input(format_.height, format_.width, CV_16UC1, const_cast<std::uint16_t*>(in));
    cv::Mat output(format_.height, format_.width, CV_16UC1, out);
    const cv::Mat& canvas = invalidFill ? invalidCanvas_ : zeroCanvas_;
    if (!cropped_) {
        cv::Mat result;
        correctSensor(input, canvas, result);
        result.copyTo(output);
        return RES_SUCCESS;
    }
    sensorWork_.setTo(invalidFill ? 65535 : 0);
    input.copyTo(sensorWork_(cv::Rect(lens_.crop_x, lens_.crop_y, format_.width, format_.height)));
    correctSensor(sensorWork_, canvas, sensorResult_);
    sensorResult_(cv::Rect(lens_.crop_x, lens_.crop_y, format_.width, format_.height)).copyTo(output);
    return RES_SUCCESS;
}

} // namespace vsk
