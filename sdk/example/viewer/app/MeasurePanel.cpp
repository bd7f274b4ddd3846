/*
 * Connects the mouse, the depth image and the point cloud to the measuring state, and draws the
 * result over both views. input() feeds presses and drags into marks_, takeChange() reports that
 * they changed, and update() recomputes figures_ from them. The drawing functions and traceLine()
 * compute no measurements; they show what the last update() left in figures_, together with the
 * current marks. A pick on the cloud is kept apart in cloudPick_ and is not part of the measured
 * pair.
 */
#include "MeasurePanel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "imgui.h"

namespace vsk {

namespace {

const ImU32 kMarkColour = IM_COL32(255, 230, 0, 255);
const ImU32 kMarkShadow = IM_COL32(0, 0, 0, 200);
const ImU32 kLabelBack = IM_COL32(0, 0, 0, 170);

// Text lines on a dark box whose top-left corner is `at`, kept inside [minX, maxX) x [minY, maxY).
void drawLabel(ImDrawList* dl, ImVec2 at, const std::vector<std::string>& lines, float minX, float minY, float maxX,
               float maxY) {
    if (lines.empty())
        return;
    const float pad = 4.0f;
    const float lineH = ImGui::GetTextLineHeight();
    float w = 0.0f;
    for (const std::string& l : lines)
        w = std::max(w, ImGui::CalcTextSize(l.c_str()).x);
    const float h = lineH * static_cast<float>(lines.size());
    // The upper limit is applied first and the lower one last, so a box too large for the area
    // keeps its top-left corner visible. With minX 0, maxX 100 and text 60 wide, a label asked for
    // at 50 moves to 100 - 60 - 8 = 32.
    at.x = std::max(minX, std::min(at.x, maxX - w - 2 * pad));
    at.y = std::max(minY, std::min(at.y, maxY - h - 2 * pad));
    dl->AddRectFilled(at, ImVec2(at.x + w + 2 * pad, at.y + h + 2 * pad), kLabelBack, 3.0f);
    for (std::size_t k = 0; k < lines.size(); ++k)
        dl->AddText(ImVec2(at.x + pad, at.y + pad + lineH * static_cast<float>(k)), IM_COL32_WHITE, lines[k].c_str());
}

void drawMark(ImDrawList* dl, ImVec2 at, float radius) {
    // The wider dark ring goes down first and leaves a rim around the coloured one, so the mark
    // shows on bright and dark images alike.
    dl->AddCircle(at, radius + 1.0f, kMarkShadow, 12, 3.0f);
    dl->AddCircle(at, radius, kMarkColour, 12, 1.5f);
}

// fmt must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string format1(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

} // namespace

bool MeasurePanel::pixelAt(const ImageArea& area, float mx, float my, bool clampToImage,
                           measure::Measurement::Pixel& out) {
    if (area.width <= 0 || area.height <= 0 || area.w <= 0 || area.h <= 0)
        return false;
    // floor, not a plain cast, because a cast rounds towards zero and would count a position just
    // left of or above the image as pixel 0. With 640 pixels shown 320 wide, an offset of 100.4
    // gives 200.8, so pixel 200.
    const int x = static_cast<int>(std::floor((mx - area.x) * static_cast<float>(area.width) / area.w));
    const int y = static_cast<int>(std::floor((my - area.y) * static_cast<float>(area.height) / area.h));
    const bool inside = x >= 0 && y >= 0 && x < area.width && y < area.height;
    if (!inside && !clampToImage)
        return false;
    out.x = std::clamp(x, 0, area.width - 1);
    out.y = std::clamp(y, 0, area.height - 1);
    return true;
}

void MeasurePanel::input(int win, const ImageArea& area, bool hovered) {
    const ImVec2 m = ImGui::GetIO().MousePos;
    measure::Measurement::Pixel p;
    const bool over = hovered && pixelAt(area, m.x, m.y, false, p);
    if (over && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        marks_.press(p);
        // The window where the press began owns the gesture until release, so calls for the other
        // windows do not move its corner.
        pressedIn_ = win;
    } else if (pressedIn_ == win) {
        // Hovering is not required here, and the position is clamped: a drag that leaves the image
        // goes on along its edge.
        pixelAt(area, m.x, m.y, true, p);
        // The second test ends the gesture when the button is already up but its release was not
        // seen in this call, for example because the window was not drawn in that frame.
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) || !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            marks_.release(p);
            pressedIn_ = -1;
        } else {
            marks_.drag(p);
        }
    }
    if (over && ImGui::IsMouseClicked(ImGuiMouseButton_Right))
        clear();
}

void MeasurePanel::clear() {
    marks_.clear();
    // Forgetting the window also ends a drag in progress; the button still held does nothing until
    // it is pressed again.
    pressedIn_ = -1;
}

// Reading the change consumes it: several changes between two calls are reported as one, and the
// next call returns false until the serial moves again.
bool MeasurePanel::takeChange() {
    if (marks_.serial() == seenSerial_)
        return false;
    seenSerial_ = marks_.serial();
    return true;
}

void MeasurePanel::update(int width, int height, const DrawImage* depth, const DrawPcd* cloud) {
    // Everything is rebuilt from the marks, so no figure survives from a point or rectangle that
    // is gone.
    figures_ = Figures{};
    hasDepth_ = depth != nullptr;
    cloudPick_.reset(); // found again while the cloud is drawn under the mouse
    // A marked pixel without a point of its own (thinned out, or too weak) measures by its nearest
    // neighbour that has one.
    constexpr int kNear = 3;
    Point3d point;
    if (cloud != nullptr && marks_.a() && cloud->pointNear(marks_.a()->x, marks_.a()->y, kNear, point))
        figures_.a = point;
    if (cloud != nullptr && marks_.b() && cloud->pointNear(marks_.b()->x, marks_.b()->y, kNear, point))
        figures_.b = point;
    // Every later reader relies on this pairing: the distance is present exactly when both 3D
    // points are.
    if (figures_.a && figures_.b)
        figures_.distanceMm = measure::distance(*figures_.a, *figures_.b);
    figures_.rect = marks_.rect(width, height);
    if (figures_.rect) {
        const measure::PixelRect& r = *figures_.rect;
        if (depth != nullptr)
            depth_ = depth->latest();
        else
            depth_.clear();
        if (cloud != nullptr)
            cloud->pointsIn(r.x0, r.y0, r.x1, r.y1, points_);
        else
            points_.clear();
        figures_.region = measure::regionStats(depth_, width, r, points_);
    }
}

void MeasurePanel::drawMarks(const ImageArea& area, float uiScale) const {
    if (area.width <= 0 || area.height <= 0)
        return;
    const float sx = area.w / static_cast<float>(area.width);
    const float sy = area.h / static_cast<float>(area.height);
    const float x0 = area.x, y0 = area.y, x1 = area.x + area.w, y1 = area.y + area.h;
    const auto centre = [&](const measure::Measurement::Pixel& p) {
        // The half pixel moves the mark from the pixel's corner to its middle: at scale 2, pixel 3
        // covers 6 to 8 and is marked at 7.
        return ImVec2(x0 + (static_cast<float>(p.x) + 0.5f) * sx, y0 + (static_cast<float>(p.y) + 0.5f) * sy);
    };
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Every push needs its pop at the end of the function; the early return above comes before it.
    dl->PushClipRect(ImVec2(x0, y0), ImVec2(x1, y1), true);
    const float radius = 4.0f * uiScale;
    // Line, then its label, then the marks: a label pushed into a corner of a small image does not
    // hide the pixels marked.
    if (marks_.a()) {
        const ImVec2 a = centre(*marks_.a());
        if (marks_.b()) {
            const ImVec2 b = centre(*marks_.b());
            dl->AddLine(a, b, kMarkShadow, 3.0f);
            dl->AddLine(a, b, kMarkColour, 1.5f);
            const std::string text =
                figures_.distanceMm ? format1("%.1f mm", *figures_.distanceMm) : std::string("no 3D point");
            drawLabel(dl, ImVec2((a.x + b.x) / 2 + 6, (a.y + b.y) / 2 + 6), {text}, x0, y0, x1, y1);
            drawMark(dl, b, radius);
        }
        drawMark(dl, a, radius);
    }
    if (figures_.rect) {
        const measure::PixelRect& r = *figures_.rect;
        // The outline follows pixel edges, not centres. As x1 and y1 are exclusive, columns [3, 6)
        // at scale 2 run from 6 to 12 and enclose all three pixels.
        const ImVec2 tl(x0 + static_cast<float>(r.x0) * sx, y0 + static_cast<float>(r.y0) * sy);
        const ImVec2 br(x0 + static_cast<float>(r.x1) * sx, y0 + static_cast<float>(r.y1) * sy);
        dl->AddRect(tl, br, kMarkShadow, 0.0f, 0, 3.0f);
        dl->AddRect(tl, br, kMarkColour, 0.0f, 0, 1.5f);
        // The figures appear once the button is up; during the drag only the outline is drawn.
        if (!marks_.dragging()) {
            const measure::RegionStats& st = figures_.region;
            char head[96];
            // With no depth image the fill rate would come out as 0 %, which reads like a
            // measurement, so it is left out.
            if (hasDepth_)
                std::snprintf(head, sizeof head, "%d x %d px  fill %.1f %%", r.width(), r.height(), st.fillPercent);
            else
                std::snprintf(head, sizeof head, "%d x %d px", r.width(), r.height());
            std::vector<std::string> lines{head};
            if (st.valid > 0) {
                char depth[96];
                std::snprintf(depth, sizeof depth, "mean %.1f mm  std %.2f mm", st.meanMm, st.stdMm);
                lines.emplace_back(depth);
            }
            lines.push_back(st.planeRmsMm ? format1("plane RMS %.2f mm", *st.planeRmsMm)
                                          : std::string("plane RMS -----"));
            drawLabel(dl, ImVec2(tl.x, br.y + 4), lines, x0, y0, x1, y1);
        }
    }
    dl->PopClipRect();
}

void MeasurePanel::pickOnCloud(const DrawPcd& cloud, const std::vector<Point3d>& points, bool mouseInside, float mx,
                               float my, float radius) {
    Point3d picked;
    // The pick is replaced or dropped on every call. update() also drops it, so within a frame
    // this has to run after update() for the mark to be drawn.
    if (mouseInside && cloud.pick(points, mx, my, radius, picked))
        cloudPick_ = picked;
    else
        cloudPick_.reset();
}

void MeasurePanel::drawOnCloud(const DrawPcd& cloud, const std::array<float, 4>& viewport, float uiScale) const {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float radius = 4.0f * uiScale;
    const auto screen = [&](const Point3d& p) {
        // The marks are kept as 3D points and projected anew at each draw, so they follow the
        // cloud when the view changes.
        const DrawPcd::Vec3 s = cloud.toScreen({p.x, p.y, p.z});
        return ImVec2(s.x, s.y);
    };
    if (figures_.a && figures_.b) {
        const ImVec2 a = screen(*figures_.a), b = screen(*figures_.b);
        dl->AddLine(a, b, kMarkShadow, 3.0f);
        dl->AddLine(a, b, kMarkColour, 1.5f);
        // The distance is read without a check because update() sets it whenever both points
        // exist. viewport holds a corner and a size, from which the label's right and bottom
        // limits are added up.
        drawLabel(dl, ImVec2((a.x + b.x) / 2 + 6, (a.y + b.y) / 2 + 6), {format1("%.1f mm", *figures_.distanceMm)},
                  viewport[0], viewport[1], viewport[0] + viewport[2], viewport[1] + viewport[3]);
        drawMark(dl, a, radius);
        drawMark(dl, b, radius);
    } else if (figures_.a) {
        drawMark(dl, screen(*figures_.a), radius);
    }
    if (cloudPick_)
        drawMark(dl, screen(*cloudPick_), radius * 0.75f);
}

std::string MeasurePanel::traceLine() const {
    char buf[192];
    // The order of the tests decides what is reported: a finished rectangle first, then a held
    // press, a pair, a single point. During a drag none of them applies, since dragging clears A
    // and B, and the line is "measure -".
    if (figures_.rect && !marks_.dragging()) {
        const measure::PixelRect& r = *figures_.rect;
        const measure::RegionStats& st = figures_.region;
        const std::string rms = st.planeRmsMm ? format1("%.3f", *st.planeRmsMm) : std::string("-");
        // The rectangle is written as corner and size, not as two corners: [3, 6) x [2, 3) gives
        // "3 2 3 1".
        std::snprintf(buf, sizeof buf, "measure region %d %d %d %d %zu %zu %.3f %.3f %.3f %s", r.x0, r.y0, r.width(),
                      r.height(), st.pixels, st.valid, st.fillPercent, st.meanMm, st.stdMm, rms.c_str());
        return buf;
    }
    if (const auto p = marks_.pressedAt()) {
        std::snprintf(buf, sizeof buf, "measure press %d %d", p->x, p->y);
        return buf;
    }
    if (marks_.a() && marks_.b()) {
        const std::string d = figures_.distanceMm ? format1("%.2f", *figures_.distanceMm) : std::string("-");
        std::snprintf(buf, sizeof buf, "measure distance %d %d %d %d %s", marks_.a()->x, marks_.a()->y, marks_.b()->x,
                      marks_.b()->y, d.c_str());
        return buf;
    }
    if (marks_.a()) {
        std::snprintf(buf, sizeof buf, "measure point %d %d", marks_.a()->x, marks_.a()->y);
        return buf;
    }
    return "measure -";
}

} // namespace vsk
