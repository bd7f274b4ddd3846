/*
 * Formats the cursor readout and lays it out. rows() turns the input into finished strings without
 * touching the window, and draw() only places them, so the trace line and the panel come from the
 * same input. Missing values become dashes, which keeps every row present.
 */
#include "ReadoutPanel.h"

#include <cstdio>

#include "imgui.h"

namespace vsk {

namespace {

// `field` selects the coordinate, so one function serves all three axes. The fixed width of 8
// keeps the numbers from shifting as their digits change.
std::string axis(const char* name, const std::optional<Point3d>& p, float Point3d::*field) {
    char buf[48];
    if (p)
        std::snprintf(buf, sizeof buf, "%s %8.1f mm", name, static_cast<double>((*p).*field));
    else
        std::snprintf(buf, sizeof buf, "%s    -----", name);
    return buf;
}

// A depth of 0xFFFF had no valid sample in the averaging cycle; an IR value is always a number.
std::string value(const std::optional<std::uint16_t>& v, bool depth) {
    if (!v || (depth && *v == 0xFFFF))
        return "-----";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%5u", static_cast<unsigned>(*v));
    return buf;
}

} // namespace

ReadoutPanel::Rows ReadoutPanel::rows(const Input& in) {
    Rows r;
    char buf[96];
    // A pixel takes precedence even when it has no point: the axes then show dashes rather than
    // the cloud's point, which belongs to another place.
    const std::optional<Point3d> point = in.pixel ? in.point : in.cloudPoint;
    r.x = axis("X", point, &Point3d::x);
    r.y = axis("Y", point, &Point3d::y);
    r.z = axis("Z", point, &Point3d::z);
    if (in.pixel) {
        std::snprintf(buf, sizeof buf, "Pos  (%u,%u)", static_cast<unsigned>(in.pixel->first),
                      static_cast<unsigned>(in.pixel->second));
        r.pos = buf;
        r.depth = value(in.depth, true);
        r.ir = value(in.ir, false);
    } else {
        r.pos = in.cloudPoint ? "Pos  (cloud)" : "Pos  (---,---)";
        r.depth = r.ir = "-----";
    }
    // The trace needs a point: a pixel without one still fills the position, depth and IR rows but
    // gives "readout -".
    if (in.pixel && in.point) {
        std::snprintf(buf, sizeof buf, "readout %d %d %.1f %.1f %.1f", in.pixel->first, in.pixel->second,
                      static_cast<double>(in.point->x), static_cast<double>(in.point->y),
                      static_cast<double>(in.point->z));
        r.trace = buf;
    } else if (!in.pixel && in.cloudPoint) {
        std::snprintf(buf, sizeof buf, "readout cloud %.1f %.1f %.1f", static_cast<double>(in.cloudPoint->x),
                      static_cast<double>(in.cloudPoint->y), static_cast<double>(in.cloudPoint->z));
        r.trace = buf;
    } else {
        r.trace = "readout -";
    }
    return r;
}

// Three lines share the columns: each SameLine continues the current line at the given offset, so
// the calls must stay in this order. The X, Y and Z texts end the position, depth and IR lines.
void ReadoutPanel::draw(const Rows& rows, float valueColumn, float pointColumn) {
    ImGui::TextUnformatted(rows.pos.c_str());
    ImGui::SameLine(pointColumn);
    ImGui::TextUnformatted(rows.x.c_str());
    ImGui::TextUnformatted("Depth");
    ImGui::SameLine(valueColumn);
    ImGui::TextUnformatted(rows.depth.c_str());
    ImGui::SameLine(pointColumn);
    ImGui::TextUnformatted(rows.y.c_str());
    ImGui::TextUnformatted("IR");
    ImGui::SameLine(valueColumn);
    ImGui::TextUnformatted(rows.ir.c_str());
    ImGui::SameLine(pointColumn);
    ImGui::TextUnformatted(rows.z.c_str());
}

} // namespace vsk
