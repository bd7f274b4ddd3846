// Removing lens distortion from depth and IR images.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "qvtof/Types.h"

namespace vsk {

// Corrects images through remapping tables built once per lens: the polynomial model of the
// standard camera calibration for ordinary lenses, a radial height table for the wide-angle lens
// (90 x 68 degrees), which is corrected on a larger canvas and shrunk back. Images smaller than the
// sensor (a crop) are placed at their sensor position, corrected and cut out again.
//
// Samples are moved, never blended (nearest neighbour). Everything the correction does to a frame
// is folded into one gather table per lens and format, built by running the OpenCV steps once on
// an image of sample indexes: a corrected frame is then one table lookup per sample, with exactly
// the result the OpenCV steps would give.
//
// Not thread-safe: its owner serialises calls.
class DistCrct {
public:
    // Canvas of the wide-angle lens relative to the sensor, and the sensor's pixel pitch.
    static constexpr double CANVAS_SCALE = 1.28125;
    static constexpr double PIXEL_PITCH_MM = 0.0056;

    // The largest sensor the tables are built for: every side up to 4096 and 4 megapixels in all.
    // Beyond, the wide-angle canvas would not fit its 16-bit size, the tables would take gigabytes,
    // and sample indexes would no longer be exact in the float images the table is built from.
    static constexpr std::uint16_t MAX_SENSOR_SIDE = 4096;
    static constexpr std::uint32_t MAX_SENSOR_PIXELS = 1u << 22;

    DistCrct();

    // Both build tables with OpenCV; RES_INVALID_PARAM (logged) when it refuses the lens, which
    // then leaves the correction unusable until a lens it accepts is set.
    Result setLensPrm(const LensInfo& lens, const CamFov& fov);
    Result setFormat(const ImageFormat& format);
    // Corrects `in` into `out`; both must hold exactly the format's samples. `invalidFill` fills
    // pixels without a source with 65535 (depth) instead of 0 (IR). Sets bit 0 of out's conv_stat.
    Result execute(const ImageData& in, bool invalidFill, ImageData& out);
    Result execute(const std::uint16_t* in, bool invalidFill, std::uint16_t* out);
    // The same correction done step by step with OpenCV, as the lens model describes it; for tests
    // and benchmarks that hold the table against it.
    Result executeReference(const std::uint16_t* in, bool invalidFill, std::uint16_t* out);

    // 16.47 sign-magnitude fixed point to float, summed in single precision.
    static float convFixed64Float(std::uint64_t value);

    // Whether a lens is set and its tables could be built.
    bool lensSet() const {
        return lensSet_;
    }
    bool wideAngle() const {
        return wide_;
    }
    bool cropped() const {
        return cropped_;
    }
    std::uint16_t canvasWidth() const {
        return canvasW_;
    }
    std::uint16_t canvasHeight() const {
        return canvasH_;
    }
    std::uint16_t marginX() const {
        return marginX_;
    }
    std::uint16_t marginY() const {
        return marginY_;
    }
    // The maps: for each output pixel of the sensor (or canvas), the source column and line.
    const cv::Mat& mapX() const {
        return mapX_;
    }
    const cv::Mat& mapY() const {
        return mapY_;
    }

private:
    // Rebuilds what depends on the lens (and the format) after a change of either.
    Result rebuild(bool lensChanged);
    void createPrm();
    void judgeRoi();
    void buildTable();
    // Corrects a sensor-size image (any element type) the way the lens model says.
    void correctSensor(const cv::Mat& in, const cv::Mat& fillCanvas, cv::Mat& out) const;

    ImageFormat format_;
    LensInfo lens_;
    bool wide_ = false;
    bool cropped_ = false;
    bool lensSet_ = false;
    cv::Mat mapX_;
    cv::Mat mapY_;
    cv::Mat sensorWork_;
    cv::Mat sensorResult_;
    cv::Mat invalidCanvas_;
    cv::Mat zeroCanvas_;
    std::uint16_t canvasW_ = 0;
    std::uint16_t canvasH_ = 0;
    std::uint16_t marginX_ = 0;
    std::uint16_t marginY_ = 0;
    // The gather table (per output sample, the input sample it takes) is kept as runs below.
    // Samples without a source take input sample 0 in the runs and are then overwritten from the
    // two lists: the fill value where the source lies outside the image, 0 where it lies outside
    // the remapped area.
    static constexpr std::int32_t FILL = -1;
    static constexpr std::int32_t ZERO = -2;
    bool tableReady_ = false;
    // The table as runs of consecutive output samples taken from consecutive input samples: a
    // smooth map moves whole stretches of a line, so a frame is a few short copies per line.
    struct Run {
        std::uint32_t dst;
        std::uint32_t src;
        std::uint32_t len;
    };
    std::vector<Run> runs_;
    std::vector<std::uint32_t> fillAt_;
    std::vector<std::uint32_t> zeroAt_;
};

} // namespace vsk
