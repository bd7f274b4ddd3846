/*
 * Filters a frame's points into kept_, with their pixel indices alongside in keptPixel_, colours
 * them into colored_, and projects a copy of them to the screen, sorted by depth. Frames come in
 * through drawCloud or drawCloudStats, which use keepValid and colorPoints; the pixel queries
 * search keptPixel_ and read kept_ at the same position. Camera changes run down one chain,
 * setProjection, buildProjection, rebuildMatrices, rebuildFinal, entering at the step they affect
 * and ending in final_, which toScreen applies. pointsDirty_ and viewDirty_ tell project when its
 * stored result is out of date.
 */
#include "DrawPcd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace vsk {

namespace {

using Vec3 = DrawPcd::Vec3;
using Mat4 = DrawPcd::Mat4;

Vec3 operator-(const Vec3& a, const Vec3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vec3 operator+(const Vec3& a, const Vec3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator*(const Vec3& a, float k) {
    return {a.x * k, a.y * k, a.z * k};
}
float dot(const Vec3& a, const Vec3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A zero vector comes back unchanged instead of being divided by its zero length.
Vec3 normalise(const Vec3& a) {
    const float len = std::sqrt(dot(a, a));
    return len > 0.0f ? a * (1.0f / len) : a;
}

// Row-major product a b: applied to a point, b acts first and a second, so the order of the
// arguments matters.
Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 m{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) {
                sum += a[static_cast<std::size_t>(r * 4 + k)] * b[static_cast<std::size_t>(k * 4 + c)];
            }
            m[static_cast<std::size_t>(r * 4 + c)] = sum;
        }
    }
    return m;
}

// The standard right-handed rotation by `angle` about the unit axis `k` (Rodrigues' formula).
struct Rotation {
    float m[3][3];
    // The signs of the s terms fix the direction of turn: 90 degrees about z gives m[0][1] = -1
    // and m[1][0] = 1, which takes the x axis to the y axis.
    Rotation(const Vec3& k, float angle) {
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        const float t = 1.0f - c;
        m[0][0] = c + t * k.x * k.x;
        m[0][1] = t * k.x * k.y - s * k.z;
        m[0][2] = t * k.x * k.z + s * k.y;
        m[1][0] = t * k.y * k.x + s * k.z;
        m[1][1] = c + t * k.y * k.y;
        m[1][2] = t * k.y * k.z - s * k.x;
        m[2][0] = t * k.z * k.x - s * k.y;
        m[2][1] = t * k.z * k.y + s * k.x;
        m[2][2] = c + t * k.z * k.z;
    }
    Vec3 operator*(const Vec3& v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
};

constexpr float kPi = 3.14159265358979f;

// Sort key of a depth: greater depths get smaller keys, so an ascending radix sort orders the
// points far to near. The float's bits are made monotonic first (negative values reversed).
inline std::uint32_t farFirstKey(float depth) {
    std::uint32_t bits;
    std::memcpy(&bits, &depth, sizeof bits);
    // Positive floats already order like their bits and only need to rank above the negative ones,
    // so they get the top bit. Depth 1.0 (0x3F800000) ends as key 0x407FFFFF and depth 2.0
    // (0x40000000) as 0x3FFFFFFF, so the farther one sorts first.
    const std::uint32_t ascending = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

// Stable LSD radix sort of `a` by farFirstKey(z) in passes of 11, 11 and 10 bits; `tmp` is the
// scratch buffer. Passes whose digit is the same for every point are skipped. The result ends up
// in `a`.
void sortFarToNear(std::vector<Point3d>& a, std::vector<Point3d>& tmp) {
    constexpr int kPasses = 3;
    constexpr int kShift[kPasses] = {0, 11, 22};
    constexpr std::uint32_t kMask[kPasses] = {0x7FF, 0x7FF, 0x3FF};
    std::uint32_t counts[kPasses][2048] = {};
    const std::size_t n = a.size();
    // One read of the points fills the histograms of all three passes. That holds because the
    // passes only reorder the points and never change how often a digit occurs.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t key = farFirstKey(a[i].z);
        ++counts[0][key & kMask[0]];
        ++counts[1][(key >> kShift[1]) & kMask[1]];
        ++counts[2][(key >> kShift[2]) & kMask[2]];
    }
    tmp.resize(n);
    for (int p = 0; p < kPasses; ++p) {
        std::uint32_t* count = counts[p];
        // If the digit of any one point accounts for all n points, the pass would copy them in
        // unchanged order, so looking at a[0] is enough.
        const std::uint32_t first = (farFirstKey(a[0].z) >> kShift[p]) & kMask[p];
        if (count[first] == n) {
            continue;
        }
        // Turns the counts into start positions: counts 3, 0, 2 become 0, 3, 3. The scatter loop
        // then advances each position as it places a point, which keeps points with equal digits
        // in their order.
        std::uint32_t offset = 0;
        for (std::uint32_t d = 0; d <= kMask[p]; ++d) {
            const std::uint32_t c = count[d];
            count[d] = offset;
            offset += c;
        }
        const Point3d* src = a.data();
        Point3d* dst = tmp.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t d = (farFirstKey(src[i].z) >> kShift[p]) & kMask[p];
            dst[count[d]++] = src[i];
        }
        // After the swap `a` holds the newest order again, so the next pass can read from it and a
        // skipped pass needs no copy back.
        a.swap(tmp);
    }
}

} // namespace

DrawPcd::DrawPcd(std::shared_ptr<ColorTable> colorTable, std::shared_ptr<GrayTable> grayTable)
    : colorTable_(std::move(colorTable)), grayTable_(std::move(grayTable)) {}

// ---------------------------------------------------------------------------------------------
// Display stage side
// ---------------------------------------------------------------------------------------------

void DrawPcd::doSetFormat(const ImageFormat& fmt) {
    format_ = fmt;
    // Swapping with an empty vector gives up the old buffer, which clear() would keep, so a change
    // to a smaller format does not hold on to the larger one.
    std::vector<Point3d>().swap(kept_);
    kept_.reserve(fmt.pixels);
    keptPixel_.reserve(fmt.pixels);
    colored_.reserve(fmt.pixels);
    // The projection buffers belong to the GUI thread, so only the wanted size is handed over
    // here; project reserves it on its side.
    projCapacity_ = fmt.pixels;
    doReset();
}

void DrawPcd::doReset() {
    kept_.clear();
    keptPixel_.clear();
    colored_.clear();
    // The GUI's projection follows at its next project().
    pointsDirty_ = true;
}

void DrawPcd::doStartStats(unsigned char frames) {
    doReset();
    // No per-pixel statistics: the cloud of a snapshot is its first frame.
    beginStatsCounters(frames);
}

// The samples are not used: the colours come from the points in kept_.
void DrawPcd::toColor(const std::vector<std::uint16_t>&) {
    colorPoints();
}

// Takes no lock, because its callers here already hold mutex_ and locking it a second time would
// deadlock. kept_ stays as it was, so the same points can be coloured again in another mode
// without a new frame. Modes other than COLOR_IR use the colour table.
void DrawPcd::colorPoints() {
    colored_.resize(kept_.size());
    if (colorMode_ == COLOR_IR) {
        grayTable_->colorPoints(kept_.data(), kept_.size(), colored_.data());
    } else {
        colorTable_->colorPoints(kept_.data(), kept_.size(), colored_.data());
    }
    pointsDirty_ = true;
}

// Fills kept_ and keptPixel_ in step, so that entry j of one belongs to entry j of the other.
// Pixels are visited in rising order, which leaves keptPixel_ sorted; the binary searches in
// pointAt, pointNear and pointsIn depend on that. A cloud shorter or longer than the image is read
// only as far as both reach.
void DrawPcd::keepValid(const PcdData& pcd, bool thin) {
    const std::size_t width = format_.width;
    const std::size_t n = width == 0 ? 0 : std::min<std::size_t>(pcd.points.size(), format_.pixels);
    // Every point is written at the next place and the place advances when it is kept: no branch
    // per point. The lists are sized for all points first (within their capacity: a frame keeps
    // about as many as the last, so little is initialised anew) and cut to the kept ones after.
    kept_.resize(n);
    keptPixel_.resize(n);
    const Point3d* p = pcd.points.data();
    Point3d* out = kept_.data();
    std::uint32_t* pixel = keptPixel_.data();
    std::size_t k = 0;
    if (!thin) {
        for (std::size_t i = 0; i < n; ++i) {
            // k never exceeds i, so the write stays inside the list; a rejected point is simply
            // overwritten by the next one.
            out[k] = p[i];
            pixel[k] = static_cast<std::uint32_t>(i);
            k += p[i].invalid != PCD_INVALID ? 1 : 0;
        }
    } else {
        // A step of 0 would keep nothing on a grid that does not exist: it keeps every point.
        const std::size_t step = intlvStep_ != 0 ? intlvStep_ : 1;
        const float distance = intlvDistance_;
        std::size_t c = 0;              // column
        std::size_t cMod = 0, rMod = 0; // column and row modulo step
        for (std::size_t i = 0; i < n; ++i) {
            out[k] = p[i];
            pixel[k] = static_cast<std::uint32_t>(i);
            // Far points bypass the thinning, and a point exactly at `distance` counts as near.
            // With a step of 2 the near points stay at columns 0, 2, 4 of rows 0, 2, 4, which is
            // about one in four.
            k += p[i].invalid != PCD_INVALID && (p[i].z > distance || (cMod == 0 && rMod == 0)) ? 1 : 0;
            if (++cMod == step) {
                cMod = 0;
            }
            if (++c == width) {
                c = 0;
                // Each row starts the column pattern afresh. With a width of 5 and a step of 2,
                // running on would shift the kept columns from one row to the next.
                cMod = 0;
                if (++rMod == step) {
                    rMod = 0;
                }
            }
        }
    }
    kept_.resize(k);
    keptPixel_.resize(k);
}

bool DrawPcd::pointAt(int x, int y, Point3d& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (x < 0 || y < 0 || x >= format_.width || y >= format_.height) {
        return false;
    }
    const auto i =
        static_cast<std::uint32_t>(static_cast<std::size_t>(y) * format_.width + static_cast<std::size_t>(x));
    // lower_bound gives the first kept pixel at or after i, so the index itself must still be
    // compared: a pixel that was not kept yields its successor.
    const auto it = std::lower_bound(keptPixel_.begin(), keptPixel_.end(), i);
    if (it == keptPixel_.end() || *it != i) {
        return false;
    }
    out = kept_[static_cast<std::size_t>(it - keptPixel_.begin())];
    return true;
}

// Searches a square window cut to the image, so a corner lies farther off than `radius`: with
// radius 2, a point 2 columns and 2 rows away (squared distance 8) still counts. Among equally
// near points the first one found wins, that is the upper row, then the left column.
bool DrawPcd::pointNear(int x, int y, int radius, Point3d& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (x < 0 || y < 0 || x >= format_.width || y >= format_.height) {
        return false;
    }
    // -1 means nothing found yet; a squared distance cannot be negative.
    long best = -1;
    for (int yy = std::max(0, y - radius); yy <= std::min<int>(format_.height - 1, y + radius); ++yy) {
        const auto row = static_cast<std::uint32_t>(yy) * format_.width;
        const int xs = std::max(0, x - radius);
        const int xe = std::min<int>(format_.width - 1, x + radius);
        auto it = std::lower_bound(keptPixel_.begin(), keptPixel_.end(), row + static_cast<std::uint32_t>(xs));
        for (; it != keptPixel_.end() && *it <= row + static_cast<std::uint32_t>(xe); ++it) {
            const int xx = static_cast<int>(*it - row);
            const long d2 = static_cast<long>(xx - x) * (xx - x) + static_cast<long>(yy - y) * (yy - y);
            if (best < 0 || d2 < best) {
                best = d2;
                out = kept_[static_cast<std::size_t>(it - keptPixel_.begin())];
            }
        }
    }
    return best >= 0;
}

void DrawPcd::pointsIn(int x0, int y0, int x1, int y1, std::vector<Point3d>& out) const {
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, static_cast<int>(format_.width));
    y1 = std::min(y1, static_cast<int>(format_.height));
    // Besides answering an empty rectangle with an empty list, this keeps a negative x1 or y1 from
    // reaching the unsigned arithmetic below.
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    for (int y = y0; y < y1; ++y) {
        const auto row = static_cast<std::uint32_t>(y) * format_.width;
        auto it = std::lower_bound(keptPixel_.begin(), keptPixel_.end(), row + static_cast<std::uint32_t>(x0));
        const std::uint32_t end = row + static_cast<std::uint32_t>(x1);
        for (; it != keptPixel_.end() && *it < end; ++it) {
            out.push_back(kept_[static_cast<std::size_t>(it - keptPixel_.begin())]);
        }
    }
}

bool DrawPcd::pick(const std::vector<Point3d>& in, float sx, float sy, float radius, Point3d& out) const {
    // Starting at the squared radius makes the limit exclusive: with radius 10, a point at squared
    // distance 100 is refused. The tie rule applies only once a point has been found, as bestDepth
    // means nothing before.
    float best = radius * radius;
    float bestDepth = 0.0f;
    bool found = false;
    for (const Point3d& p : in) {
        const Vec3 s = toScreen({p.x, p.y, p.z});
        const float d2 = (s.x - sx) * (s.x - sx) + (s.y - sy) * (s.y - sy);
        if (d2 < best || (found && d2 == best && s.z < bestDepth)) {
            best = d2;
            bestDepth = s.z;
            out = p;
            found = true;
        }
    }
    return found;
}

void DrawPcd::drawCloud(const PcdData& pcd) {
    std::lock_guard<std::mutex> lock(mutex_);
    keepValid(pcd, intlvEnable_);
    colorPoints();
}

// With statFrames_ at 8, the first call keeps the points, the next six only count, and the eighth
// colours and returns true. colored_ is therefore not filled by this method until the snapshot
// completes. Further calls while inStats_ is set recolour the same points and return false.
bool DrawPcd::drawCloudStats(const PcdData& pcd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inStats_) {
        return false;
    }
    if (aveCount_ >= statFrames_) {
        colorPoints();
        return false;
    }
    if (aveCount_ == 0) {
        keepValid(pcd, false);
    }
    ++aveCount_;
    if (aveCount_ == statFrames_) {
        colorPoints();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// GUI side, locking
// ---------------------------------------------------------------------------------------------

void DrawPcd::setColorMode(unsigned mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    colorMode_ = mode;
    // Recolours the kept points at once, so the new mode shows without waiting for another frame.
    colorPoints();
}

unsigned DrawPcd::colorMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return colorMode_;
}

void DrawPcd::setInterleave(bool enable, unsigned char step, float distance) {
    std::lock_guard<std::mutex> lock(mutex_);
    intlvEnable_ = enable;
    intlvStep_ = step;
    intlvDistance_ = distance;
}

void DrawPcd::getInterleave(bool& enable, float& distance, unsigned char& step) const {
    std::lock_guard<std::mutex> lock(mutex_);
    enable = intlvEnable_;
    distance = intlvDistance_;
    step = intlvStep_;
}

void DrawPcd::copyColored(std::vector<Point3d>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(colored_.begin(), colored_.end());
}

void DrawPcd::recolor() {
    std::lock_guard<std::mutex> lock(mutex_);
    colorPoints();
}

std::vector<Point3d> DrawPcd::keptCopy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
}

// ---------------------------------------------------------------------------------------------
// GUI side, camera and projection
// ---------------------------------------------------------------------------------------------

DrawPcd::Vec3 DrawPcd::toScreen(const Vec3& p) const {
    const Mat4& m = final_;
    const float xp = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
    const float yp = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
    const float depth = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
    return {viewX_ + viewW_ * (xp + 1.0f) / 2.0f, viewY_ + viewH_ * (1.0f - yp) / 2.0f, depth};
}

void DrawPcd::project(const std::vector<Point3d>& in, bool force, std::vector<Point3d>& out) {
    // The flag is taken before the test, not inside it, so that it is cleared even when `force`
    // alone would already decide. Without a reason to recompute, the stored result is returned and
    // `in` is not looked at; a caller passing other points must set `force`.
    const bool pointsChanged = pointsDirty_.exchange(false);
    if (force || pointsChanged || viewDirty_) {
        const std::size_t capacity = std::max(projCapacity_.load(), in.size());
        projected_.reserve(capacity);
        sortBuf_.reserve(capacity);
        projected_.resize(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Vec3 s = toScreen({in[i].x, in[i].y, in[i].z});
            // Only the positions are replaced; the first word, which carries the colour, travels
            // with its point through the sort.
            projected_[i] = Point3d{in[i].invalid, s.x, s.y, s.z};
        }
        if (!projected_.empty()) {
            sortFarToNear(projected_, sortBuf_);
        }
        viewDirty_ = false;
    }
    out.assign(projected_.begin(), projected_.end());
}

// Zoom scales rows 0 to 2 including their translation column, so the picture grows about the
// middle of the view. Depth is scaled too, but since zoom_ is positive the far to near order
// stays. Starting from viewProj_ each time keeps zooms from piling up.
void DrawPcd::rebuildFinal() {
    final_ = viewProj_;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 3; ++r) {
            final_[static_cast<std::size_t>(r * 4 + c)] *= zoom_;
        }
    }
    viewDirty_ = true;
}

void DrawPcd::rebuildMatrices() {
    // d is the viewing direction, s the view's right and u its up axis. For the front view d is +z
    // and s is +x. up_ need not be perpendicular to d, only not parallel to it, or s would have no
    // direction. The last column moves the eye to the origin.
    const Vec3 d = normalise(target_ - eye_);
    const Vec3 s = normalise(cross(up_, d));
    const Vec3 u = cross(d, s);
    view_ = Mat4{s.x, s.y, s.z, -dot(s, eye_), u.x,  u.y,  u.z,  -dot(u, eye_),
                 d.x, d.y, d.z, -dot(d, eye_), 0.0f, 0.0f, 0.0f, 1.0f};
    viewProj_ = multiply(proj_, view_);
    rebuildFinal();
}

void DrawPcd::setProjection() {
    // The side views look across the depth range, so they span maxDist_ once; the others span the
    // grid to both sides of the centre. The factor 1.09 leaves a margin: an extent of 10000 gives
    // a width of 21800.
    orthoW_ = (viewPoint_ == VIEW_LEFT || viewPoint_ == VIEW_RIGHT) ? maxDist_ * 1.09f
                                                                    : static_cast<float>(gridExtent_) * 2.0f * 1.09f;
    // Until the GUI sets the view rectangle there is no aspect ratio to follow.
    orthoH_ = viewW_ > 0.0f ? orthoW_ * viewH_ / viewW_ : 0.0f;
    buildProjection();
}

void DrawPcd::buildProjection() {
    proj_ = Mat4{};
    proj_[0] = orthoW_ != 0.0f ? 2.0f / orthoW_ : 0.0f;
    proj_[5] = orthoH_ != 0.0f ? 2.0f / orthoH_ : 0.0f;
    // These two map depth linearly to (z - 10) / (maxDist_ - 10): 0 at 10 in front of the eye and
    // 1 at maxDist_.
    proj_[10] = -1.0f / (10.0f - maxDist_);
    proj_[11] = 10.0f / (10.0f - maxDist_);
    proj_[15] = 1.0f;
    rebuildMatrices();
}

void DrawPcd::setViewport(float x, float y, float w, float h) {
    viewX_ = x;
    viewY_ = y;
    viewW_ = w;
    viewH_ = h;
    // orthoW_ stays and the height follows the new aspect ratio, so a resized view keeps its
    // horizontal span and shows both axes at the same scale.
    orthoH_ = w > 0.0f ? orthoW_ * h / w : 0.0f;
    buildProjection();
    // The stored grid lines are screen positions, so they go stale when the rectangle moves.
    gridDirty_ = true;
}

void DrawPcd::setViewPoint(unsigned n) {
    viewPoint_ = n;
    resetView();
}

// Only stored here; the camera takes it up at the next resetView.
void DrawPcd::setTargetDist(float distance) {
    targetDist_ = distance;
}

// Drops any rotation, pan and zoom and puts the camera back on the current view point, aimed at
// targetDist_ along z. Values of viewPoint_ without a case of their own get the front view.
void DrawPcd::resetView() {
    const float d = targetDist_;
    constexpr float tiny = 1e-20f;
    target_ = {0.0f, 0.0f, d};
    zoom_ = 1.0f;
    switch (viewPoint_) {
    case VIEW_TOP:
        eye_ = {0.0f, d + 10.0f, d - tiny};
        up_ = {0.0f, tiny, 1.0f};
        break;
    case VIEW_LEFT:
        eye_ = {-(d + 10.0f), tiny, d - tiny};
        up_ = {0.0f, 1.0f, tiny};
        break;
    case VIEW_RIGHT:
        eye_ = {d + 10.0f, tiny, d - tiny};
        up_ = {0.0f, 1.0f, tiny};
        break;
    default: // front
        eye_ = {0.0f, tiny, -10.0f};
        up_ = {0.0f, 1.0f, tiny};
        break;
    }
    setProjection();
    viewDirty_ = true;
}

// A drag across the full width makes a whole turn about up_, one across the full height a half
// turn about the right axis. The first turn leaves up_ alone as its own axis, and the second moves
// up_ and the eye together, so the angle between up_ and the line of sight is preserved and needs
// no limit at the poles.
void DrawPcd::rotate(float dx, float dy) {
    if (viewW_ <= 0.0f || viewH_ <= 0.0f) {
        return;
    }
    const Vec3 s{view_[0], view_[1], view_[2]};
    const Rotation r1(normalise(up_), 2.0f * kPi * dx / viewW_);
    const Rotation r2(normalise(s), kPi * dy / viewH_);
    const Vec3 newUp = r2 * up_;
    const Vec3 newEye = target_ + r2 * (r1 * (eye_ - target_));
    up_ = newUp;
    eye_ = newEye;
    rebuildMatrices();
}

void DrawPcd::pan(float dx, float dy) {
    // Dividing by zoom_ makes the same drag move the camera less when zoomed in: at zoom 1 a unit
    // of drag is maxDist_ / 600, at zoom 10 a tenth of that.
    const float k = maxDist_ / (zoom_ * 600.0f);
    const Vec3 d = normalise(target_ - eye_);
    const Vec3 s = normalise(cross(up_, d));
    // The camera moves against the horizontal drag, and up for a downward one, so the scene
    // follows the mouse. Eye and target shift together, which leaves the viewing direction as it
    // is.
    const Vec3 offset = s * (-dx * k) + cross(d, s) * (dy * k);
    eye_ = eye_ + offset;
    target_ = target_ + offset;
    rebuildMatrices();
}

void DrawPcd::zoomStep(bool in) {
    // Steps are even in 150 / zoom_, not in zoom_. From zoom 1 a step in goes from 150 to 145,
    // giving about 1.034. At 5 or below the zoom is held at 30, and one step out from there gives
    // 150 / 10 = 15.
    const float x = in ? 150.0f / zoom_ - 5.0f : 150.0f / zoom_ + 5.0f;
    zoom_ = x <= 5.0f ? 30.0f : 150.0f / x;
    rebuildFinal();
}

void DrawPcd::fit(const std::vector<Point3d>& points) {
    if (points.empty() || viewW_ <= 0.0f || viewH_ <= 0.0f || proj_[0] == 0.0f || proj_[5] == 0.0f) {
        return;
    }
    // Positions along the view's right and up axes, relative to the eye.
    const Vec3 s{view_[0], view_[1], view_[2]};
    const Vec3 u{view_[4], view_[5], view_[6]};
    std::vector<float> xs(points.size());
    std::vector<float> ys(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec3 rel = Vec3{points[i].x, points[i].y, points[i].z} - eye_;
        xs[i] = dot(s, rel);
        ys[i] = dot(u, rel);
    }
    const auto range = [](std::vector<float>& v) {
        // Of 1000 points, positions 5 and 994 are taken; below 200 points lo is 0 and the full
        // range counts.
        const std::size_t lo = v.size() / 200;
        const std::size_t hi = v.size() - 1 - lo;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.end());
        // Must be read before the second nth_element, which may reorder the whole list.
        const float a = v[lo];
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(hi), v.end());
        return std::pair<float, float>{a, v[hi]};
    };
    const auto [x0, x1] = range(xs);
    const auto [y0, y1] = range(ys);
    // Made of the right and up axes only, so the shift centres the cloud without changing its
    // depth.
    const Vec3 centre = s * ((x0 + x1) / 2.0f) + u * ((y0 + y1) / 2.0f);
    eye_ = eye_ + centre;
    target_ = target_ + centre;
    // Screen half-extent of the cloud is proj x zoom x width / 2; 0.9 fills 90 % of the view.
    const float zx = x1 > x0 ? 1.8f / (proj_[0] * (x1 - x0)) : 30.0f;
    const float zy = y1 > y0 ? 1.8f / (proj_[5] * (y1 - y0)) : 30.0f;
    zoom_ = std::clamp(std::min(std::fabs(zx), std::fabs(zy)), 0.01f, 30.0f);
    rebuildMatrices();
}

// Below a 90 degree field of view this is the sideways distance of the edge at the far end of the
// grid; above it, the depth at which the edge reaches the grid's side. With an extent of 8000,
// both 60 and 120 degrees give about 4619. It must be rerun whenever the extent or the angle
// changes.
void DrawPcd::updateFovWidth() {
    const double extent = gridExtent_;
    fovHalfWidth_ = static_cast<float>(wideFov_ ? extent / tanHalfFov_ : extent * tanHalfFov_);
}

void DrawPcd::setFov(unsigned short fov) {
    // fov is in hundredths of a degree: 6000 means 60 degrees, hence the tangent of 30.
    tanHalfFov_ = std::tan(fov / 100.0 * 0.5 * 3.14159265358979323846 / 180.0);
    wideFov_ = fov > 9000;
    updateFovWidth();
    gridDirty_ = true;
    setProjection();
}

void DrawPcd::setGrid(unsigned short interval, unsigned short maxDistance) {
    // An interval of 0 would divide by zero below and keep the loops of getGrid from ending, so
    // the old grid stays.
    if (interval == 0) {
        return;
    }
    gridInterval_ = interval;
    // The smallest multiple of the interval not below maxDistance. Kept in 32 bits: near the top
    // of the 16-bit range the multiple itself may not fit in 16 bits.
    const unsigned below = static_cast<std::uint16_t>(maxDistance - 1u);
    // With an interval of 1000, a maxDistance of 5000 gives 5000 and 5001 gives 6000. A
    // maxDistance of 0 wraps to 65535 above and gives 66000.
    gridExtent_ = interval * (1u + below / interval);
    updateFovWidth();
    gridLines_.clear();
    gridDirty_ = true;
}

void DrawPcd::setGridInterval(unsigned interval) {
    setGrid(static_cast<unsigned short>(std::min(interval, 0xFFFFu)), static_cast<unsigned short>(maxDist_));
}

void DrawPcd::setMaxDist(unsigned short maxDistance) {
    // The grid is rebuilt only when its extent is no longer the fitting multiple: with an interval
    // of 1000 and an extent of 6000, distances from 5001 to 6000 leave it alone. This comes before
    // setProjection, which reads gridExtent_.
    if (gridExtent_ < maxDistance || gridExtent_ - gridInterval_ >= maxDistance) {
        setGrid(static_cast<unsigned short>(gridInterval_), maxDistance);
    }
    if (static_cast<float>(maxDistance) != maxDist_) {
        maxDist_ = maxDistance;
        setProjection();
    }
}

void DrawPcd::getGrid(bool force, std::vector<Line>& out) {
    if (force || gridDirty_ || viewDirty_) {
        gridLines_.clear();
        const float e = static_cast<float>(gridExtent_);
        const unsigned step = gridInterval_;
        auto add = [this](const Vec3& a, const Vec3& b) {
            const Vec3 sa = toScreen(a);
            const Vec3 sb = toScreen(b);
            gridLines_.push_back({sa.x, sa.y, sb.x, sb.y});
        };
        // The lines lie in the plane y = 0: one along the middle, a pair for each step to the
        // sides, then the cross lines from z = 0. An extent of 3000 at steps of 1000 makes 1 + 6 +
        // 4 = 11 lines.
        add({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, e});
        for (unsigned x = step; x <= gridExtent_; x += step) {
            const float fx = static_cast<float>(x);
            add({fx, 0.0f, 0.0f}, {fx, 0.0f, e});
            add({-fx, 0.0f, 0.0f}, {-fx, 0.0f, e});
        }
        for (unsigned z = 0; z <= gridExtent_; z += step) {
            const float fz = static_cast<float>(z);
            add({-e, 0.0f, fz}, {e, 0.0f, fz});
        }
        gridDirty_ = false;
    }
    out.assign(gridLines_.begin(), gridLines_.end());
}

void DrawPcd::getGridWithFov(bool force, std::vector<Line>& out) {
    (void)force;
    // Comes first because getGrid replaces the contents of `out`; the two edges are then appended
    // to the caller's list only and never enter gridLines_.
    getGrid(true, out);
    const float e = static_cast<float>(gridExtent_);
    const float w = fovHalfWidth_;
    const Vec3 origin = toScreen({0.0f, 0.0f, 0.0f});
    // A wide edge leaves the grid through its side, so x is fixed at the extent and w is the
    // depth; a narrow one leaves at the far end, so the roles swap.
    const Vec3 left = wideFov_ ? toScreen({e, 0.0f, w}) : toScreen({w, 0.0f, e});
    const Vec3 right = wideFov_ ? toScreen({-e, 0.0f, w}) : toScreen({-w, 0.0f, e});
    out.push_back({origin.x, origin.y, left.x, left.y});
    out.push_back({origin.x, origin.y, right.x, right.y});
}

} // namespace vsk
