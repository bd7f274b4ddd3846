// Measuring on the image windows: a click marks a pixel (two give the distance between their
// points), a drag marks a rectangle (its depth-quality figures), a right click or Esc clears. The
// marks and figures are drawn on both image windows and, for the distance, on the point cloud.
#include <cmath>
#include <cstdio>

#include "ViewerApp.h"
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
    // The inner min pulls the box left until its text and both paddings fit, and the outer max
    // then has the last word. With minX 0, maxX 100 and w 60 a wish of 50 becomes 32. Text wider
    // than the area therefore starts at the left edge and overflows on the right, so its beginning
    // stays readable.
    at.x = std::max(minX, std::min(at.x, maxX - w - 2 * pad));
    at.y = std::max(minY, std::min(at.y, maxY - h - 2 * pad));
    dl->AddRectFilled(at, ImVec2(at.x + w + 2 * pad, at.y + h + 2 * pad), kLabelBack, 3.0f);
    for (std::size_t k = 0; k < lines.size(); ++k)
        dl->AddText(ImVec2(at.x + pad, at.y + pad + lineH * static_cast<float>(k)), IM_COL32_WHITE, lines[k].c_str());
}

void drawMark(ImDrawList* dl, ImVec2 at, float radius) {
    // The dark ring is wider and goes down first, so the coloured one keeps a dark rim and shows
    // on bright pixels too.
    dl->AddCircle(at, radius + 1.0f, kMarkShadow, 12, 3.0f);
    dl->AddCircle(at, radius, kMarkColour, 12, 1.5f);
}

// `fmt` must take exactly one double. Text beyond 63 characters is cut off.
std::string format1(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

} // namespace

// Maps through the depth format when there is a depth image and through the IR format otherwise,
// the same choice updateMeasureFigures and drawMeasureMarks make, so marks land where they were
// clicked. `out` is untouched when the result is false.
bool ViewerApp::imagePixelAt(int i, float mx, float my, bool clampToImage, measure::Measurement::Pixel& out) const {
    const ImageFormat& fmt = formats_[IMG_DEPTH].size != 0 ? formats_[IMG_DEPTH] : formats_[IMG_IR];
    if (fmt.width == 0 || fmt.height == 0 || imageW_[i] == 0 || imageH_[i] == 0)
        return false;
    // Scales from shown size to image size: with 640 image pixels shown 320 wide, a mouse 10 to
    // the right of the picture's left edge gives 20.
    const float fx = (mx - contentX_[i]) * static_cast<float>(fmt.width) / static_cast<float>(imageW_[i]);
    const float fy = (my - contentY_[i]) * static_cast<float>(fmt.height) / static_cast<float>(imageH_[i]);
    // A plain cast rounds towards zero and would turn -0.5 into pixel 0, inside the image; floor
    // gives -1, which is outside.
    int x = static_cast<int>(std::floor(fx));
    int y = static_cast<int>(std::floor(fy));
    const bool inside = x >= 0 && y >= 0 && x < fmt.width && y < fmt.height;
    if (!inside && !clampToImage)
        return false;
    out.x = std::max(0, std::min(x, fmt.width - 1));
    out.y = std::max(0, std::min(y, fmt.height - 1));
    return true;
}

// Runs per window with its index. measureWindow_ holds the window where the press began, so only
// that one feeds the drag and its release, even when the mouse has moved over another.
void ViewerApp::measureInput(int i) {
    const ImVec2 m = ImGui::GetIO().MousePos;
    measure::Measurement::Pixel p;
    const bool hovered = ImGui::IsWindowHovered() && imagePixelAt(i, m.x, m.y, false, p);
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        measure_.press(p);
        measureWindow_ = i;
    } else if (measureWindow_ == i) {
        // Clamped, so a drag that leaves the picture goes on along its nearest edge pixel instead
        // of stopping.
        imagePixelAt(i, m.x, m.y, true, p);
        // The second test ends the drag even if the frame with the release event was not handled
        // here; otherwise the window would go on dragging with no button held.
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) || !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
            measure_.release(p);
            measureWindow_ = -1;
        } else {
            measure_.drag(p);
        }
    }
    // Forgetting the window as well keeps a left button that is still down from continuing the
    // drag just cleared.
    if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
        measure_.clear();
        measureWindow_ = -1;
    }
}

// Starts from empty figures, so nothing computed for earlier marks survives when a mark is gone or
// has no point now.
void ViewerApp::updateMeasureFigures() {
    figures_ = MeasureFigures{};
    const ImageFormat& fmt = formats_[IMG_DEPTH].size != 0 ? formats_[IMG_DEPTH] : formats_[IMG_IR];
    Point3d point;
    // A marked pixel without a point of its own (thinned out, or too weak) measures by its nearest
    // neighbour that has one.
    constexpr int kNear = 3;
    if (measure_.a() && drawPcd_->pointNear(measure_.a()->x, measure_.a()->y, kNear, point))
        figures_.a = point;
    if (measure_.b() && drawPcd_->pointNear(measure_.b()->x, measure_.b()->y, kNear, point))
        figures_.b = point;
    if (figures_.a && figures_.b)
        figures_.distanceMm = measure::distance(*figures_.a, *figures_.b);
    figures_.rect = measure_.rect(fmt.width, fmt.height);
    if (figures_.rect) {
        const measure::PixelRect& r = *figures_.rect;
        // Without a depth image the buffer is emptied, so the region's figures cannot come from
        // depth values of an earlier frame.
        if (formats_[IMG_DEPTH].size != 0)
            measureDepth_ = drawDepth_->latest();
        else
            measureDepth_.clear();
        drawPcd_->pointsIn(r.x0, r.y0, r.x1, r.y1, measurePoints_);
        figures_.region = measure::regionStats(measureDepth_, fmt.width, r, measurePoints_);
    }
}

void ViewerApp::drawMeasureMarks(int i) {
    const ImageFormat& fmt = formats_[IMG_DEPTH].size != 0 ? formats_[IMG_DEPTH] : formats_[IMG_IR];
    if (fmt.width == 0 || fmt.height == 0)
        return;
    const float sx = static_cast<float>(imageW_[i]) / static_cast<float>(fmt.width);
    const float sy = static_cast<float>(imageH_[i]) / static_cast<float>(fmt.height);
    const float x0 = contentX_[i], y0 = contentY_[i];
    const float x1 = x0 + imageW_[i], y1 = y0 + imageH_[i];
    const auto centre = [&](const measure::Measurement::Pixel& p) {
        // The half pixel aims at the middle of the pixel's area: at a scale of 2, pixel 10 covers
        // 20 to 22 and its mark sits at 21.
        return ImVec2(x0 + (static_cast<float>(p.x) + 0.5f) * sx, y0 + (static_cast<float>(p.y) + 0.5f) * sy);
    };
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(ImVec2(x0, y0), ImVec2(x1, y1), true);
    const float radius = 4.0f * scale();
    // Line, then its label, then the marks: a label pushed into a corner of a small image does not
    // hide the pixels marked.
    if (measure_.a()) {
        const ImVec2 a = centre(*measure_.a());
        if (measure_.b()) {
            const ImVec2 b = centre(*measure_.b());
            dl->AddLine(a, b, kMarkShadow, 3.0f);
            dl->AddLine(a, b, kMarkColour, 1.5f);
            // The distance is missing when either mark has no 3D point close enough; the line is
            // still drawn, since it needs only the pixels.
            const std::string text =
                figures_.distanceMm ? format1("%.1f mm", *figures_.distanceMm) : std::string("no 3D point");
            drawLabel(dl, ImVec2((a.x + b.x) / 2 + 6, (a.y + b.y) / 2 + 6), {text}, x0, y0, x1, y1);
            drawMark(dl, b, radius);
        }
        drawMark(dl, a, radius);
    }
    if (figures_.rect) {
        const measure::PixelRect& r = *figures_.rect;
        // No half pixel here: the outline follows pixel borders. With x0 = 10, x1 = 20 and a scale
        // of 2 it runs from 20 to 40, which encloses pixels 10 to 19.
        const ImVec2 tl(x0 + static_cast<float>(r.x0) * sx, y0 + static_cast<float>(r.y0) * sy);
        const ImVec2 br(x0 + static_cast<float>(r.x1) * sx, y0 + static_cast<float>(r.y1) * sy);
        dl->AddRect(tl, br, kMarkShadow, 0.0f, 0, 3.0f);
        dl->AddRect(tl, br, kMarkColour, 0.0f, 0, 1.5f);
        // During the drag only the outline shows; the label appears once the rectangle is settled.
        if (!measure_.dragging()) {
            const measure::RegionStats& st = figures_.region;
            char head[96];
            std::snprintf(head, sizeof head, "%d x %d px  fill %.1f %%", r.width(), r.height(), st.fillPercent);
            std::vector<std::string> lines{head};
            // A mean and deviation over no valid samples would say nothing, so that line is
            // dropped while the fill rate stays.
            if (st.valid > 0) {
                char depth[96];
                std::snprintf(depth, sizeof depth, "mean %.1f mm  std %.2f mm", st.meanMm, st.stdMm);
                lines.emplace_back(depth);
            }
            lines.push_back(st.planeRmsMm ? format1("plane RMS %.2f mm", *st.planeRmsMm)
                                          : std::string("plane RMS -----"));
            // Wished just below the rectangle; drawLabel moves it up over the rectangle when that
            // ends near the bottom of the picture.
            drawLabel(dl, ImVec2(tl.x, br.y + 4), lines, x0, y0, x1, y1);
        }
    }
    dl->PopClipRect();
}

// Works from the 3D points in figures_, not from the pixels, so the line joins the very points the
// distance was taken between, which may be neighbours of the marked pixels. A second mark's point
// without the first one's draws nothing.
void ViewerApp::drawCloudMeasure() {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float radius = 4.0f * scale();
    const auto screen = [&](const Point3d& p) {
        const DrawPcd::Vec3 s = drawPcd_->toScreen({p.x, p.y, p.z});
        return ImVec2(s.x, s.y);
    };
    if (figures_.a && figures_.b) {
        const ImVec2 a = screen(*figures_.a), b = screen(*figures_.b);
        dl->AddLine(a, b, kMarkShadow, 3.0f);
        dl->AddLine(a, b, kMarkColour, 1.5f);
        // Reading distanceMm unchecked relies on updateMeasureFigures, which sets it whenever both
        // points exist. The viewport holds x, y, width and height, hence the sums for the far
        // edges.
        drawLabel(dl, ImVec2((a.x + b.x) / 2 + 6, (a.y + b.y) / 2 + 6), {format1("%.1f mm", *figures_.distanceMm)},
                  viewport_[0], viewport_[1], viewport_[0] + viewport_[2], viewport_[1] + viewport_[3]);
        drawMark(dl, a, radius);
        drawMark(dl, b, radius);
    } else if (figures_.a) {
        drawMark(dl, screen(*figures_.a), radius);
    }
    if (cloudPick_)
        dl->AddCircleFilled(screen(*cloudPick_), radius * 0.75f, kMarkColour);
}

// A finished rectangle comes first, then two marks, then one. A rectangle still being dragged is
// not reported, so its changing figures stay out of the trace.
std::string ViewerApp::measureTrace() const {
    char buf[192];
    if (figures_.rect && !measure_.dragging()) {
        const measure::PixelRect& r = *figures_.rect;
        const measure::RegionStats& st = figures_.region;
        const std::string rms = st.planeRmsMm ? format1("%.3f", *st.planeRmsMm) : std::string("-");
        std::snprintf(buf, sizeof buf, "measure region %d %d %d %d %zu %zu %.3f %.3f %.3f %s", r.x0, r.y0, r.width(),
                      r.height(), st.pixels, st.valid, st.fillPercent, st.meanMm, st.stdMm, rms.c_str());
        return buf;
    }
    if (measure_.a() && measure_.b()) {
        const std::string d = figures_.distanceMm ? format1("%.2f", *figures_.distanceMm) : std::string("-");
        std::snprintf(buf, sizeof buf, "measure distance %d %d %d %d %s", measure_.a()->x, measure_.a()->y,
                      measure_.b()->x, measure_.b()->y, d.c_str());
        return buf;
    }
    if (measure_.a()) {
        std::snprintf(buf, sizeof buf, "measure point %d %d", measure_.a()->x, measure_.a()->y);
        return buf;
    }
    return "measure -";
}

} // namespace vsk
