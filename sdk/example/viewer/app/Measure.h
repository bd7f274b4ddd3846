// Measuring on the image windows: the distance between the points of two pixels, and the
// standard depth-quality figures of a rectangle (fill rate, mean and deviation of depth, RMS
// distance from the plane fitted to its points). The figures are plain functions; Measurement
// is the state of the user's clicks and drags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qvtof/Types.h"

namespace vsk::measure {

// A rectangle of pixels, [x0, x1) x [y0, y1).
struct PixelRect {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    int width() const {
        return x1 - x0;
    }
    int height() const {
        return y1 - y0;
    }
    bool empty() const {
        return x1 <= x0 || y1 <= y0;
    }
    bool operator==(const PixelRect& o) const {
        return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1;
    }
};

// The rectangle spanned by two corner pixels (both inside it, in any order), clipped to an image
// of width x height.
PixelRect spanned(int ax, int ay, int bx, int by, int width, int height);

// A depth sample that holds a distance: not 0 (no signal) and not 0xFFFF (saturated or invalid).
inline bool validDepth(std::uint16_t d) {
    return d != 0 && d != 0xFFFF;
}

struct RegionStats {
    std::size_t pixels = 0; // pixels in the rectangle
    std::size_t valid = 0;  // of them with a valid depth
    double fillPercent = 0; // valid share, percent
    double meanMm = 0;      // of the valid depths
    double stdMm = 0;       // population standard deviation of the valid depths
    // RMS perpendicular distance of the rectangle's points from their least-squares plane; absent
    // for a rectangle less than 3 pixels wide or high, fewer than 3 points or points on one line.
    std::optional<double> planeRmsMm;
    std::size_t planePoints = 0;
};

// The figures of `rect` on a depth image of `width` samples per row (rect inside the image), with
// the points the lens stage gave the rectangle's pixels (any order; invalid ones are skipped).
RegionStats regionStats(const std::vector<std::uint16_t>& depth, int width, const PixelRect& rect,
                        const std::vector<Point3d>& points);

// The RMS distance of `points` from the plane that fits them best (orthogonal least squares: the
// square root of the smallest eigenvalue of their covariance). Absent for fewer than 3 points or
// when they do not span a plane.
std::optional<double> planeRms(const std::vector<Point3d>& points);

double distance(const Point3d& a, const Point3d& b);

// What the user has marked on the image windows. A click (press and release on one pixel) marks
// a point: the first click of a pair sets A, the second B, a third starts a new pair. A drag marks
// a rectangle instead. A new mark replaces the other kind; clear() removes everything.
class Measurement {
public:
    struct Pixel {
        int x = 0;
        int y = 0;
        bool operator==(const Pixel& o) const {
            return x == o.x && y == o.y;
        }
    };

    void press(Pixel p);
    // The mouse moved to `p` with the button held.
    void drag(Pixel p);
    void release(Pixel p);
    void clear();

    const std::optional<Pixel>& a() const {
        return a_;
    }
    const std::optional<Pixel>& b() const {
        return b_;
    }
    // The rectangle, also while it is being dragged.
    std::optional<PixelRect> rect(int width, int height) const;
    bool dragging() const {
        return pressed_ && dragged_;
    }
    // The pixel the button went down on, while it is held and has not moved off it.
    std::optional<Pixel> pressedAt() const {
        return pressed_ && !dragged_ ? std::optional<Pixel>(pressAt_) : std::nullopt;
    }
    // Changes with every change of the marks.
    std::uint32_t serial() const {
        return serial_;
    }

private:
    std::optional<Pixel> a_, b_;
    std::optional<Pixel> corner0_, corner1_;
    Pixel pressAt_;
    bool pressed_ = false;
    bool dragged_ = false;
    std::uint32_t serial_ = 0;
};

} // namespace vsk::measure
