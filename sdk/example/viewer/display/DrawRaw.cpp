/*
 * Converts a cursor position in the shared raw window into a pixel of one image's active area, and
 * reads samples in those same coordinates by adding back the offset that the hit test subtracted.
 */
#include "DrawRaw.h"

#include <utility>

namespace vsk {

DrawRaw::DrawRaw(int index, std::shared_ptr<GrayTable> grayTable) : DrawGray(std::move(grayTable)), index_(index) {}

bool DrawRaw::hitTest(int x, int y, Point& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Integer division truncates toward zero, so at scale 2 an x of -1 would become column 0 and
    // count as a hit.
    if (x < 0 || y < 0) {
        return false;
    }
    const int s = shownScale_;
    const int w = format_.width;
    const int h = format_.height;
    // For index 3, scale 2 and width 640, x = 1400 gives 700 - 640 = 60.
    const int cx = x / s - w * (index_ % 2);
    const int cy = y / s - h * (index_ / 2);
    if (cx < 0 || cy < 0 || cx >= w || cy >= h) {
        return false;
    }
    const int ax = cx - format_.active_start[0];
    const int ay = cy - format_.active_start[1];
    if (ax < 0 || ay < 0 || ax >= format_.active_w || ay >= format_.active_h) {
        return false;
    }
    out.x = static_cast<unsigned>(ax);
    out.y = static_cast<unsigned>(ay);
    return true;
}

std::uint16_t DrawRaw::valueAt(int x, int y) const {
    return DrawImage::valueAt(x + format_.active_start[0], y + format_.active_start[1]);
}

} // namespace vsk
