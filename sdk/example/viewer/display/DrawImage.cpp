/*
 * Keeps one image's samples, running average and coloured picture, guarded by one mutex. draw
 * copies a frame in, colours it through the subclass's toColor and adds it to the current
 * averaging cycle; drawStats instead sums frames until the snapshot is full and then colours the
 * mean. Both use the same sums and frame counter, so draw should not be mixed into a running
 * snapshot. Until setFormat has sized the buffers, the samples of a frame are dropped.
 */
#include "DrawImage.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "Rgba.h"

namespace vsk {

DrawImage::~DrawImage() = default;

// The mutex is not recursive: public functions lock it once, and the hooks they call must not go
// back through a public function.
void DrawImage::setFormat(const ImageFormat& fmt) {
    std::lock_guard<std::mutex> lock(mutex_);
    doSetFormat(fmt);
}

std::uint16_t DrawImage::getValue(int x, int y) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valueAt(x, y);
}

void DrawImage::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    doReset();
}

void DrawImage::startStats(unsigned char frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    doStartStats(frames);
}

void DrawImage::endStats() {
    std::lock_guard<std::mutex> lock(mutex_);
    doEndStats();
}

void DrawImage::setAveCycle(unsigned short fps) {
    std::lock_guard<std::mutex> lock(mutex_);
    aveCount_ = 0;
    // At 30 frames per second fps is 3000 and a cycle has 15 frames.
    aveCycle_ = fps < 200 ? 1u : fps / 200u;
    // The sums of a cycle cut short would otherwise count into the first cycle at the new length.
    if (!inStats_) {
        clearCycle();
    }
}

void DrawImage::clearCycle() {
    std::fill(sums_.begin(), sums_.end(), 0);
}

void DrawImage::setScale(unsigned short s) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (s != 0) {
        scale_ = s;
    }
}

void DrawImage::doSetFormat(const ImageFormat& fmt) {
    // Read before doReset, because an override may end the snapshot there, as DrawDepth's does;
    // statFrames_ keeps its value.
    const bool snapshot = inStats_;
    format_ = fmt;
    const std::size_t pixels = fmt.pixels;
    latest_.resize(pixels);
    sums_.resize(pixels);
    average_.resize(pixels);
    // Until the next format, drawing uses this copy, so a later setScale cannot make render write
    // past the buffers sized here.
    shownScale_ = scale_;
    if (shownScale_ > 1) {
        const std::size_t scaledPixels = pixels * shownScale_ * shownScale_;
        scaled_.resize(scaledPixels);
        rgba_.resize(scaledPixels);
    } else {
        scaled_.clear();
        scaled_.shrink_to_fit();
        rgba_.resize(pixels);
    }
    doReset();
    // A running snapshot starts over in the new size.
    if (snapshot) {
        doStartStats(statFrames_);
    }
}

std::uint16_t DrawImage::valueAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= format_.width || y >= format_.height) {
        return 0;
    }
    const std::size_t i = static_cast<std::size_t>(y) * format_.width + static_cast<std::size_t>(x);
    // Until a cycle has completed (a paused playback stepping frame by frame may never complete
    // one), the frame shown.
    const std::vector<std::uint16_t>& values = averaged_ ? average_ : latest_;
    return i < values.size() ? values[i] : 0;
}

void DrawImage::doReset() {
    averaged_ = false;
    std::fill(latest_.begin(), latest_.end(), 0);
    std::fill(scaled_.begin(), scaled_.end(), 0);
    std::fill(sums_.begin(), sums_.end(), 0);
    std::fill(average_.begin(), average_.end(), 0);
    std::fill(rgba_.begin(), rgba_.end(), kOpaqueBlack);
    aveCount_ = 0;
}

// The frame counter now counts snapshot frames, and the picture goes black because drawStats
// renders nothing before the last one.
void DrawImage::beginStatsCounters(unsigned char frames) {
    std::fill(rgba_.begin(), rgba_.end(), kOpaqueBlack);
    aveCount_ = 0;
    statFrames_ = frames;
    inStats_ = true;
}

void DrawImage::doStartStats(unsigned char frames) {
    beginStatsCounters(frames);
    std::fill(sums_.begin(), sums_.end(), 0);
    sumSquares_.assign(latest_.size(), 0);
    stdDev_.assign(latest_.size(), 0);
}

void DrawImage::doEndStats() {
    aveCount_ = 0;
    inStats_ = false;
    // Swapping with an empty vector frees the memory, which clear would not.
    std::vector<std::uint64_t>().swap(sumSquares_);
    std::vector<std::uint16_t>().swap(stdDev_);
}

std::size_t DrawImage::samplesOf(const std::vector<std::uint16_t>& samples) const {
    // A frame still in flight from before a format change may be shorter than the new format.
    return std::min(samples.size(), latest_.size());
}

void DrawImage::draw(const ImageData& img) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy_n(img.data.begin(), samplesOf(img.data), latest_.begin());
    render();
    accumAverage();
    averaged_ = averaged_ || aveCount_ == 0; // a cycle completed
}

void DrawImage::render() {
    const int w = format_.width;
    const int h = format_.height;
    const std::size_t s = shownScale_;
    // The Mat headers only borrow the vectors' memory, so the sample count must match the
    // dimensions or resize would read past the end.
    if (s > 1 && !latest_.empty() && latest_.size() == static_cast<std::size_t>(w) * h) {
        const cv::Mat src(h, w, CV_16UC1, latest_.data());
        // Writes into scaled_ itself: the header has the size and type resize asks for.
        cv::Mat dst(h * shownScale_, w * shownScale_, CV_16UC1, scaled_.data());
        // Nearest neighbour repeats samples instead of blending them, so a marker such as 0xFFFF
        // is not mixed with a depth beside it.
        cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_NEAREST);
        toColor(scaled_);
    } else {
        toColor(latest_);
    }
}

void DrawImage::recolor() {
    std::lock_guard<std::mutex> lock(mutex_);
    toColor(shownScale_ > 1 ? scaled_ : latest_);
}

bool DrawImage::drawStats(const ImageData& img) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also refuses a snapshot of 0 frames, which keeps the divisions by the frame count from
    // seeing 0.
    if (!inStats_ || aveCount_ >= statFrames_) {
        return false;
    }
    if (aveCount_ == 0) {
        const std::size_t n = samplesOf(img.data);
        std::copy_n(img.data.begin(), n, latest_.begin());
        std::copy_n(img.data.begin(), n, average_.begin());
    }
    const bool last = aveCount_ + 1 == statFrames_;
    averaged_ = true; // the snapshot's first frame, then its mean
    accumStats(img.data, last);
    if (last) {
        // accumStats has just put the mean into latest_, which render then colours.
        render();
    }
    ++aveCount_;
    return last;
}

void DrawImage::accumAverage() {
    ++aveCount_;
    const std::size_t n = latest_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The 32-bit sums hold the longest cycle: 65535 / 200 = 327 frames of at most 65535 give
        // about 21.4 million.
        sums_[i] += latest_[i];
    }
    if (aveCount_ >= aveCycle_) {
        for (std::size_t i = 0; i < n; ++i) {
            average_[i] = static_cast<std::uint16_t>(sums_[i] / aveCycle_);
        }
        std::fill(sums_.begin(), sums_.end(), 0);
        aveCount_ = 0;
    }
}

// Adds half a unit in tenths: a sum of 11 over 3 gives 36 + 5 = 41, so 4. n must not be 0.
std::uint16_t DrawImage::roundedMean(std::uint64_t sum, std::uint32_t n) {
    return static_cast<std::uint16_t>((sum * 10 / n + 5) / 10);
}

std::uint16_t DrawImage::deviationTenths(std::uint64_t spread, std::uint32_t n) {
    // The mean of (h - s/n)² over the n samples is (n x Σh² - s²) / n²: the numerator is an exact
    // integer (below 2^49 for 255 frames of 16-bit samples), and so is its square root in double.
    const double deviation = std::sqrt(static_cast<double>(spread)) / n;
    // For samples 0, 0 and 1 the spread is 2 and n is 3: 0.4714 becomes 47 + 5 = 52, stored as 5
    // tenths.
    const double tenths = std::trunc(deviation * 100.0) + 5.0;
    // 0x9FFFF is 655359, the largest whole number whose tenth still fits 16 bits; above it the
    // result saturates.
    return tenths > 0x9FFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(tenths / 10.0);
}

void DrawImage::accumStats(const std::vector<std::uint16_t>& samples, bool last) {
    const std::size_t n = samplesOf(samples);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t h = samples[i];
        sums_[i] += h;
        sumSquares_[i] += static_cast<std::uint64_t>(h) * h;
    }
    if (!last) {
        return;
    }
    const std::uint32_t frames = statFrames_;
    for (std::size_t i = 0; i < latest_.size(); ++i) {
        // Widened to 64 bits, since the square of a sum can pass 32 bits.
        const std::uint64_t s = sums_[i];
        const std::uint16_t mean = roundedMean(s, frames);
        latest_[i] = mean;
        average_[i] = mean;
        stdDev_[i] = deviationTenths(frames * sumSquares_[i] - s * s, frames);
    }
    std::fill(sums_.begin(), sums_.end(), 0);
    std::fill(sumSquares_.begin(), sumSquares_.end(), 0);
}

ImageFormat DrawImage::format() const {
    return copyLocked(format_);
}

unsigned short DrawImage::scale() const {
    return copyLocked(shownScale_);
}

std::uint32_t DrawImage::aveCycle() const {
    return copyLocked(aveCycle_);
}

// One lock covers both copies; with two separate calls a new frame could come between picture and
// samples.
void DrawImage::copyShown(std::vector<std::uint32_t>& rgba, std::vector<std::uint16_t>& samples) const {
    std::lock_guard<std::mutex> lock(mutex_);
    rgba = rgba_;
    samples = latest_;
}

DrawImage::StatsProgress DrawImage::statsProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outside a snapshot the counter belongs to the averaging cycle, so zeros are returned
    // instead.
    if (!inStats_) {
        return {};
    }
    return {true, aveCount_, statFrames_};
}

std::uint32_t DrawImage::aveCount() const {
    return copyLocked(aveCount_);
}

std::vector<std::uint16_t> DrawImage::latest() const {
    return copyLocked(latest_);
}

std::vector<std::uint16_t> DrawImage::scaled() const {
    return copyLocked(scaled_);
}

std::vector<std::uint16_t> DrawImage::average() const {
    return copyLocked(average_);
}

// Empty once endStats has run, so a snapshot's result has to be read before that.
std::vector<std::uint16_t> DrawImage::stdDev() const {
    return copyLocked(stdDev_);
}

std::vector<std::uint32_t> DrawImage::rgbaCopy() const {
    return copyLocked(rgba_);
}

} // namespace vsk
