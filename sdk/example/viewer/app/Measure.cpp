/*
 * Computes the measuring figures and keeps the click and drag state they are taken from. The free
 * functions hold no state: regionStats() reads depth samples inside a rectangle and passes the
 * valid 3D points to planeRms(), which solves for the spread across the best plane. Measurement
 * turns press, drag and release into either a point pair or two rectangle corners, and raises a
 * serial number so that callers can notice changes. rect() clips the corners through spanned() on
 * every call, so the stored corners do not depend on an image size.
 */
#include "app/Measure.h"

#include <algorithm>
#include <cmath>

namespace vsk::measure {

// The + 1 turns the larger corner into an exclusive end: corners (5, 2) and (3, 2) give [3, 6) x
// [2, 3), 3 x 1 pixels. Corners that both lie beyond one edge clamp to the same value and leave an
// empty rectangle. width and height must not be negative, as std::clamp needs ordered bounds.
PixelRect spanned(int ax, int ay, int bx, int by, int width, int height) {
    PixelRect r{std::min(ax, bx), std::min(ay, by), std::max(ax, bx) + 1, std::max(ay, by) + 1};
    r.x0 = std::clamp(r.x0, 0, width);
    r.x1 = std::clamp(r.x1, 0, width);
    r.y0 = std::clamp(r.y0, 0, height);
    r.y1 = std::clamp(r.y1, 0, height);
    return r;
}

RegionStats regionStats(const std::vector<std::uint16_t>& depth, int width, const PixelRect& rect,
                        const std::vector<Point3d>& points) {
    RegionStats s;
    // An empty rectangle would make the fill rate below divide by zero.
    if (rect.empty() || width <= 0) {
        return s;
    }
    s.pixels = static_cast<std::size_t>(rect.width()) * static_cast<std::size_t>(rect.height());
    // Two passes: the exact integer sum for the mean, then the squared deviations from it.
    const auto forEachValid = [&](auto&& use) {
        for (int y = rect.y0; y < rect.y1; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = rect.x0; x < rect.x1; ++x) {
                const std::size_t i = row + static_cast<std::size_t>(x);
                // A depth buffer that is empty or ends early is allowed: its absent samples count
                // as not valid but stay in s.pixels, so they lower the fill rate.
                if (i < depth.size() && validDepth(depth[i])) {
                    use(depth[i]);
                }
            }
        }
    };
    std::uint64_t sum = 0;
    forEachValid([&](std::uint16_t d) {
        ++s.valid;
        sum += d;
    });
    s.fillPercent = 100.0 * static_cast<double>(s.valid) / static_cast<double>(s.pixels);
    if (s.valid > 0) {
        const double n = static_cast<double>(s.valid);
        s.meanMm = static_cast<double>(sum) / n;
        double squares = 0.0;
        forEachValid([&](std::uint16_t d) { squares += (d - s.meanMm) * (d - s.meanMm); });
        s.stdMm = std::sqrt(squares / n);
    }
    std::vector<Point3d> valid;
    valid.reserve(points.size());
    std::copy_if(points.begin(), points.end(), std::back_inserter(valid),
                 [](const Point3d& p) { return p.invalid != PCD_INVALID; });
    s.planePoints = valid.size();
    // The points of one row (or column) lie in a plane through the lens whatever their depths:
    // a plane needs a rectangle at least 3 pixels wide and high.
    if (rect.width() >= 3 && rect.height() >= 3) {
        s.planeRmsMm = planeRms(valid);
    }
    return s;
}

std::optional<double> planeRms(const std::vector<Point3d>& points) {
    if (points.size() < 3) {
        return std::nullopt;
    }
    const double n = static_cast<double>(points.size());
    double mx = 0, my = 0, mz = 0;
    for (const Point3d& p : points) {
        mx += p.x;
        my += p.y;
        mz += p.z;
    }
    mx /= n;
    my /= n;
    mz /= n;
    // Covariance of the centred points.
    double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
    for (const Point3d& p : points) {
        const double dx = p.x - mx, dy = p.y - my, dz = p.z - mz;
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }
    xx /= n;
    xy /= n;
    xz /= n;
    yy /= n;
    yz /= n;
    zz /= n;
    // Eigenvalues of the symmetric 3x3 matrix in closed form (trigonometric solution of its
    // characteristic polynomial).
    const double q = (xx + yy + zz) / 3.0;
    const double off = xy * xy + xz * xz + yz * yz;
    const double p2 = (xx - q) * (xx - q) + (yy - q) * (yy - q) + (zz - q) * (zz - q) + 2.0 * off;
    if (p2 <= 0.0) {
        return std::nullopt; // all points in one place
    }
    const double p = std::sqrt(p2 / 6.0);
    // B = (A - qI) / p; r = det(B) / 2.
    const double b11 = (xx - q) / p, b22 = (yy - q) / p, b33 = (zz - q) / p;
    const double b12 = xy / p, b13 = xz / p, b23 = yz / p;
    const double det = b11 * (b22 * b33 - b23 * b23) - b12 * (b12 * b33 - b23 * b13) + b13 * (b12 * b23 - b22 * b13);
    // Rounding can push the value just past 1 or -1, where acos gives NaN.
    const double r = std::clamp(det / 2.0, -1.0, 1.0);
    const double phi = std::acos(r) / 3.0;
    constexpr double kTwoThirdsPi = 2.0943951023931954923;
    // phi lies in [0, pi/3], so the first cosine is at least 0.5 and the second at most -0.5,
    // which fixes the order of the eigenvalues. For variances 3, 2, 1 along the axes: q = 2, p =
    // 0.577, r = 0, phi = 30 degrees, giving 3 and 1; the middle one, 2, follows from the trace
    // 3q.
    const double largest = q + 2.0 * p * std::cos(phi);
    const double smallest = q + 2.0 * p * std::cos(phi + kTwoThirdsPi);
    const double middle = 3.0 * q - largest - smallest;
    // Points on one line have no plane of their own (the closed form leaves the middle eigenvalue
    // of exactly collinear points near 1e-8 of the largest).
    if (middle <= largest * 1e-6) {
        return std::nullopt;
    }
    // For perfectly flat points rounding can leave the smallest eigenvalue slightly negative, and
    // its root would be NaN.
    return std::sqrt(std::max(0.0, smallest));
}

double distance(const Point3d& a, const Point3d& b) {
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    const double dz = static_cast<double>(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// ---------------------------------------------------------------------------------------------
// Measurement

void Measurement::press(Pixel p) {
    // The existing marks stay until the gesture turns out to be a drag or a click, so the serial
    // does not change here.
    pressed_ = true;
    dragged_ = false;
    pressAt_ = p;
}

void Measurement::drag(Pixel p) {
    if (!pressed_) {
        return;
    }
    // Until the mouse leaves the pressed pixel this may still be a click. Once it has left, coming
    // back counts as dragging and can give a rectangle of one pixel.
    if (!dragged_ && p == pressAt_) {
        return;
    }
    if (!dragged_) {
        dragged_ = true;
        a_.reset();
        b_.reset();
        corner0_ = pressAt_;
    }
    if (!corner1_ || !(*corner1_ == p)) {
        corner1_ = p;
        ++serial_;
    }
}

void Measurement::release(Pixel p) {
    if (!pressed_) {
        return;
    }
    // The button may come up on a pixel that no drag() call reported; this makes it the last
    // corner, or starts the rectangle if the mouse had not moved before.
    drag(p);
    pressed_ = false;
    ++serial_;
    if (dragged_) {
        dragged_ = false;
        return;
    }
    corner0_.reset();
    corner1_.reset();
    // With neither point set the click becomes A, with only A set it becomes B, and with both set
    // it becomes a new A.
    if (!a_ || b_) {
        a_ = p;
        b_.reset();
    } else {
        b_ = p;
    }
}

void Measurement::clear() {
    // The serial outlives the reset: starting again from 0 could repeat a number the caller has
    // already seen and hide the change.
    const std::uint32_t serial = serial_ + 1;
    *this = Measurement{};
    serial_ = serial;
}

std::optional<PixelRect> Measurement::rect(int width, int height) const {
    if (!corner0_ || !corner1_) {
        return std::nullopt;
    }
    const PixelRect r = spanned(corner0_->x, corner0_->y, corner1_->x, corner1_->y, width, height);
    if (r.empty()) {
        return std::nullopt;
    }
    return r;
}

} // namespace vsk::measure
