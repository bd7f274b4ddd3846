// The cursor readout ("Cursor Monitor"): the position under the mouse, its averaged depth and IR
// values, and the 3D point the lens stage made of that pixel; over the point cloud, the point
// drawn nearest to the mouse.
#pragma once

#include <optional>
#include <string>

#include "qvtof/Types.h"

namespace vsk {

class ReadoutPanel {
public:
    // What lies under the mouse this frame.
    struct Input {
        std::optional<std::pair<int, int>> pixel; // an image pixel (image or raw window)
        std::optional<std::uint16_t> depth;       // its averaged depth, when there is a depth image
        std::optional<std::uint16_t> ir;          // its averaged IR, when there is an IR image
        std::optional<Point3d> point;             // the lens stage's point of the pixel
        std::optional<Point3d> cloudPoint;        // the cloud's point under the mouse (no pixel)
    };
    // The three rows as the panel shows them, and the trace line.
    struct Rows {
        std::string pos, depth, ir;
        std::string x, y, z;
        std::string trace; // "readout PX PY X Y Z", "readout cloud X Y Z" or "readout -"
    };
    static Rows rows(const Input& in);

    // Draws the rows: values at `valueColumn`, the point at `pointColumn`.
    static void draw(const Rows& rows, float valueColumn, float pointColumn);
};

} // namespace vsk
