// One of the four raw image windows, shown together by DisplayRaw.
#pragma once

#include <memory>

#include "DrawGray.h"

namespace vsk {

// Raw image `index` (0 to 3) sits in cell (index mod 2, index / 2) of the raw window's grid. Its
// cursor coordinates are relative to the image's active area.
class DrawRaw : public DrawGray {
public:
    struct Point {
        unsigned x = 0;
        unsigned y = 0;
    };

    DrawRaw(int index, std::shared_ptr<GrayTable> grayTable);

    int index() const {
        return index_;
    }
    // Maps a point of the raw window (screen pixels) into this image's active area; false when it
    // lies outside.
    bool hitTest(int x, int y, Point& out) const;

protected:
    std::uint16_t valueAt(int x, int y) const override;

private:
    const int index_;
};

} // namespace vsk
