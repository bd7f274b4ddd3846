// The view settings section, the point cloud view's mouse control and drawing, the status row
// and the configuration file's load and save.
#include <cstring>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "ViewerApp.h"
#include "ViewerLog.h"
#include "display/Rgba.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/Version.h"

namespace vsk {

namespace {

// AlwaysClamp makes a value typed with Ctrl+click obey the widget's bounds as well as a dragged
// one. The casts to narrower or unsigned types further down rely on that.
constexpr ImGuiSliderFlags kClamp = ImGuiSliderFlags_AlwaysClamp;

// The reference to char[512] lets sizeof see the whole buffer and makes the compiler reject a
// buffer of another size. A path of 510 bytes is the longest taken, which leaves two zero bytes at
// the end.
void copyPathText(const std::filesystem::path& p, char (&buf)[512]) {
    const std::string s = p.string();
    if (s.size() > 510)
        return; // too long for the box: the box keeps what it had
    // The clearing supplies the terminator, since the copy below brings none, and removes the tail
    // of a longer text shown before.
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, s.data(), s.size());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Depth colours and view choice
// ---------------------------------------------------------------------------------------------

void ViewerApp::setDepthRange(std::uint16_t min, std::uint16_t max) {
    // The whole set is replaced, slider bounds included, so a colour range the user had dragged is
    // dropped when a new distance range comes in.
    depth_ = view::depthColours(min, max);
    // The table and the legend must be given the same pair of values, or the bar would show other
    // colours than the images. The fields are 32-bit because the sliders edit ints, while the
    // table takes 16-bit samples.
    colorTable_->update(static_cast<std::uint16_t>(depth_.colourMin), static_cast<std::uint16_t>(depth_.colourMax));
    rebuildLegend();
}

// Refreshes the pixels in legend_ without touching OpenGL. drawViewSetting uploads them on each
// frame in which its "Depth Color" node is open, so the new bar appears there without further
// notice.
void ViewerApp::rebuildLegend() {
    colorTable_->makeBar(static_cast<std::uint16_t>(depth_.colourMin), static_cast<std::uint16_t>(depth_.colourMax),
                         legendW_, legendH_, legend_);
}

// Must run after a change of viewIndex_, viewChoices_, formats_ or sizeMode_, as it derives the
// window kinds and sizes from all four.
void ViewerApp::updateViewSize() {
    // An index past the end, which includes an empty list of choices, becomes -1, and the layout
    // for -1 shows nothing in either window.
    const int viewId = viewIndex_ < viewChoices_.size() ? viewChoices_[viewIndex_].viewId : -1;
    const view::ViewLayout l = view::layoutForView(viewId, formats_, sizeMode_ == WIN_SIZE_DOUBLE);
    imageKind_ = l.windows;
    imageW_ = l.width; // until the windows are drawn and fit them to their room
    imageH_ = l.height;
    // A second layout with doubling off keeps the picture's own size apart from the size it is
    // shown at, so pictureW_ and pictureH_ do not change with the window size mode.
    const view::ViewLayout own = view::layoutForView(viewId, formats_, false);
    pictureW_ = own.width;
    pictureH_ = own.height;
}

// Brings a paused picture in line with colour tables that have just changed; in any other capture
// state it returns at once. Callers therefore update the table first and call this afterwards. The
// flags say which table changed: depth or gray.
void ViewerApp::recolorPaused(bool depth, bool gray) {
    if (captureStatus_ != view::CAP_PAUSE)
        return;
    if (depth)
        drawDepth_->recolor();
    // The raw images are recoloured along with the IR image on a gray change. Their separate
    // window is then composed and drawn here, provided that it exists.
    if (gray) {
        drawGray_->recolor();
        for (const auto& r : drawRaw_)
            r->recolor();
        if (window_ != nullptr && displayRaw_->window() != nullptr) {
            displayRaw_->compose();
            displayRaw_->draw();
            // OpenGL calls act on whichever context is current, so the main window's context is
            // put back after the raw window was drawn. Otherwise later calls, such as the legend's
            // texture upload, could land in the wrong window.
            glfwMakeContextCurrent(window_);
        }
    }
    // The cloud is recoloured for either flag, because its points can carry depth colours or
    // grayscale, depending on pointColour_.
    drawPcd_->recolor();
}

void ViewerApp::drawLegendSwatches() {
    // The two samples that are no distance: their colours as the depth image draws them.
    const float side = ImGui::GetTextLineHeight();
    // Draws a filled square with a gray outline at the cursor and puts its label to the right. The
    // outline keeps the square visible when its colour matches the panel's background.
    const auto swatch = [&](std::uint32_t rgba, const char* label) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(p, ImVec2(p.x + side, p.y + side), rgba);
        dl->AddRect(p, ImVec2(p.x + side, p.y + side), IM_COL32(128, 128, 128, 255));
        // Shapes added to a draw list do not move ImGui's layout cursor. This empty item reserves
        // the square's room, without which the label would be written over it.
        ImGui::Dummy(ImVec2(side, side));
        ImGui::SameLine();
        ImGui::TextUnformatted(label);
        noteItem(label);
    };
    // The table's entries are RGBA bytes in memory order, which is ImGui's packed colour order.
    swatch(colorTable_->entry(0), "No data");
    ImGui::SameLine(0.0f, 20.0f * scale());
    // Entries are looked up by sample value, and 0xFFFF is 65535, one above 65534, the top of the
    // default colour range.
    swatch(colorTable_->entry(0xFFFF), "Saturated / invalid");
}

// Widgets are drawn and their input handled in the same pass: most edit a member or a local copy,
// and a reported change is passed on to the table or drawing object at once. Each BeginDisabled
// needs its EndDisabled, so the condition tested at both ends must not change between them.
void ViewerApp::drawViewSetting() {
    if (!header("View Setting"))
        return;
    const float s = scale();
    if (treeNode("Depth Color")) {
        // The bar is drawn over the colour range in force: its ends carry that range.
        ImGui::Text("%d mm", depth_.colourMin);
        noteItem("Legend Min");
        ImGui::SameLine(valueColumn_ + 70 * s);
        ImGui::Text("%5d mm", depth_.colourMax);
        noteItem("Legend Max");
        trace_.legend = "legend " + std::to_string(depth_.colourMin) + " " + std::to_string(depth_.colourMax);
        if (!legend_.empty()) {
            glBindTexture(GL_TEXTURE_2D, textures_[2]);
            // A texture's default minifying filter expects mipmaps. Only level 0 is uploaded here,
            // so without a plain filter the texture would be incomplete and the bar would not show
            // its colours.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            // Zero means that rows follow each other without a gap. A row length left over from
            // another upload would make OpenGL read legend_ with the wrong stride.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(legendW_), static_cast<GLsizei>(legendH_), 0,
                         GL_RGBA, GL_UNSIGNED_BYTE, legend_.data());
            glBindTexture(GL_TEXTURE_2D, 0);
            // ImGui records just the texture's id here and samples the texture when the frame is
            // rendered, so the texture has to keep the legend until then.
            ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(textures_[2])),
                         ImVec2(static_cast<float>(legendW_), static_cast<float>(legendH_)));
        }
        // Two sliders and the gap between them fill the item width: with a width of 280 and a
        // spacing of 8, each gets 136.
        const float half = (itemWidth_ - ImGui::GetStyle().ItemSpacing.x) / 2;
        // A colour slider, disabled while its bounds meet.
        const auto slider = [&](const char* id, std::int32_t& value, std::int32_t low, std::int32_t high,
                                const char* format) {
            ImGui::SetNextItemWidth(half);
            // Equal bounds leave nothing to choose, and ImGui's drag widgets can take such a pair
            // as "no bounds", so the slider is disabled instead of being left to run free.
            const bool fixed = low == high;
            if (fixed)
                ImGui::BeginDisabled();
            const bool moved = ImGui::DragInt(id, &value, 100.0f, low, high, format, kClamp);
            noteItem(id);
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && !ImGui::IsItemActive())
                ImGui::SetTooltip("Drag to change, Ctrl+click to type a value");
            if (fixed)
                ImGui::EndDisabled();
            return moved;
        };
        bool changed = false;
        // Each slider moves the other's bound, which keeps the two colours at least 8 mm apart.
        // From the defaults, a minimum dragged to 1000 lifts the maximum slider's low bound to
        // 1008; a maximum then dragged to 3000 lowers the minimum slider's high bound to 2992. The
        // maximum slider is drawn second and so sees a new minimum within the same frame.
        if (slider("##Depth Color Min", depth_.colourMin, depth_.minSliderLow, depth_.minSliderHigh, "Min : %u mm")) {
            depth_.maxSliderLow = depth_.colourMin + 8;
            changed = true;
        }
        ImGui::SameLine();
        if (slider("##Depth Color Max", depth_.colourMax, depth_.maxSliderLow, depth_.maxSliderHigh, "Max : %u mm")) {
            depth_.minSliderHigh = depth_.colourMax - 8;
            changed = true;
        }
        drawLegendSwatches();
        // Applied once after both sliders, in this order: table, legend, then the paused picture,
        // which is recoloured from the table. The gray images do not depend on this range and are
        // left alone.
        if (changed) {
            colorTable_->update(static_cast<std::uint16_t>(depth_.colourMin),
                                static_cast<std::uint16_t>(depth_.colourMax));
            rebuildLegend();
            recolorPaused(true, false);
        }
        treePop();
    }
    if (treeNode("Grayscale Color")) {
        // The table owns gain and gamma; the sliders edit copies fetched anew on each frame.
        // Values set elsewhere, as loadConfig does, therefore show up here by themselves.
        float gain = grayTable_->gain();
        float gamma = grayTable_->gamma();
        ImGui::TextUnformatted("Gain");
        ImGui::SameLine(70 * s);
        ImGui::SetNextItemWidth(itemWidth_ - 70 * s);
        if (noted("##Gain", ImGui::SliderFloat("##Gain", &gain, 0.1f, 50.0f, "%.1f", kClamp))) {
            grayTable_->setGain(gain);
            recolorPaused(false, true);
        }
        ImGui::TextUnformatted("Gamma");
        ImGui::SameLine(70 * s);
        ImGui::SetNextItemWidth(itemWidth_ - 70 * s);
        if (noted("##Gamma", ImGui::SliderFloat("##Gamma", &gamma, 0.1f, 5.0f, "%.1f", kClamp))) {
            grayTable_->setGamma(gamma);
            recolorPaused(false, true);
        }
        treePop();
    }
    if (treeNode("View Image")) {
        ImGui::SetNextItemWidth(itemWidth_);
        // drawCombo changes viewIndex_ itself, so the window kinds and sizes derived from it have
        // to be worked out again.
        if (drawCombo("##View Image", viewLabels_, viewIndex_, viewChoices_.empty()))
            updateViewSize();
        // The raw images' own window: shown again after the user closed it, or hidden (on a line
        // of its own: beside the combo, the longest choice would not fit).
        const bool noRaw = displayRaw_->window() == nullptr;
        // The tick is read from the window's state on each frame and not stored, so it goes out by
        // itself when the raw window is hidden by other means.
        bool rawShown = !noRaw && !displayRaw_->hidden();
        if (noRaw)
            ImGui::BeginDisabled();
        if (noted("RAW Images", ImGui::Checkbox("RAW Images", &rawShown))) {
            if (rawShown)
                displayRaw_->show();
            else
                displayRaw_->hide();
            // Drawing goes on in the main window after this, so its context is made current again
            // whatever show or hide left behind.
            glfwMakeContextCurrent(window_);
        }
        if (noRaw)
            ImGui::EndDisabled();
        treePop();
    }
    if (treeNode("Point Cloud")) {
        if (treeNode("Auxiliary line")) {
            // The checkbox comes before the BeginDisabled test, so a click changes gridShown_
            // early enough for both ends of the disabled block to see the same value. The
            // "Interleaving" node below follows the same order.
            noted("Enable", ImGui::Checkbox("Enable", &gridShown_));
            if (!gridShown_)
                ImGui::BeginDisabled();
            ImGui::TextUnformatted("Gird Interval");
            ImGui::SameLine();
            ImGui::SetNextItemWidth(90 * s);
            // The drag widget needs an int while the member is unsigned. The clamp to 100 to 10000
            // means the cast back cannot meet a negative number.
            int interval = static_cast<int>(gridInterval_);
            if (ImGui::DragInt("##Gird Interval", &interval, 10.0f, 100, 10000, "%u", kClamp)) {
                gridInterval_ = static_cast<std::uint32_t>(interval);
                drawPcd_->setGridInterval(gridInterval_);
            }
            ImGui::SameLine();
            ImGui::TextUnformatted("(mm)");
            if (!gridShown_)
                ImGui::EndDisabled();
            treePop();
        }
        if (treeNode("Point Color")) {
            // The buttons work on a copy so that a real change can be told from a click on the
            // colour already chosen, which then does nothing.
            int colour = pointColour_;
            noted("Depth Color", ImGui::RadioButton("Depth Color", &colour, 0));
            ImGui::SameLine();
            // For these two output kinds the grayscale choice is greyed out, while depth colour
            // stays selectable.
            const bool noIr = outKind_ == OUT_DEPTH || outKind_ == OUT_RAW;
            if (noIr)
                ImGui::BeginDisabled();
            noted("Grayscale(IR)", ImGui::RadioButton("Grayscale(IR)", &colour, 1));
            if (noIr)
                ImGui::EndDisabled();
            if (colour != pointColour_) {
                pointColour_ = colour;
                // The lens stage is told while a device is open, with 1 for grayscale and 0 for
                // depth colour. The drawing object gets the new mode with or without a device.
                std::uint8_t gray = static_cast<std::uint8_t>(colour);
                if (deviceOpen_)
                    notify(activeIds()[SLOT_LENS], LensConvThread::EVENT_ATTACH_IR, &gray);
                drawPcd_->setColorMode(static_cast<unsigned>(colour));
            }
            treePop();
        }
        if (treeNode("View Point")) {
            // Five buttons share the row with four gaps and a margin of 20 x s: with an item width
            // of 280, a spacing of 8 and s = 1, each is 45.6 wide. A further button would need
            // both the 4 and the 5 raised.
            const float w = (itemWidth_ - 4 * ImGui::GetStyle().ItemSpacing.x - 20 * s) / 5;
            if (drawButton("Front", false, w))
                drawPcd_->setViewPoint(DrawPcd::VIEW_FRONT);
            ImGui::SameLine();
            if (drawButton("Top", false, w))
                drawPcd_->setViewPoint(DrawPcd::VIEW_TOP);
            ImGui::SameLine();
            if (drawButton("Left", false, w))
                drawPcd_->setViewPoint(DrawPcd::VIEW_LEFT);
            ImGui::SameLine();
            if (drawButton("Right", false, w))
                drawPcd_->setViewPoint(DrawPcd::VIEW_RIGHT);
            ImGui::SameLine();
            // The whole cloud in view, from where the user looks at it now.
            if (drawButton("Fit", false, w)) {
                // The fit is computed from a fresh copy of the coloured points, not from the one
                // left by the last drawing.
                drawPcd_->copyColored(pcdColored_);
                drawPcd_->fit(pcdColored_);
                // A button press is none of the mouse actions that make drawPcdView project again,
                // so this flag asks it to do so on its next call.
                forceProject_ = true;
            }
            treePop();
        }
        if (treeNode("Interleaving")) {
            bool changed = noted("Enable", ImGui::Checkbox("Enable", &interleave_));
            if (!interleave_)
                ImGui::BeginDisabled();
            ImGui::TextUnformatted("Distance");
            ImGui::SameLine();
            ImGui::SetNextItemWidth(100 * s);
            // The operator |= evaluates its right side in every case, so the widget is drawn even
            // when changed is already true. A short-circuiting || with changed on the left would
            // make widgets vanish for a frame.
            changed |= ImGui::DragInt("##Intlv Distance", &interleaveDist_, 10.0f, -100000, 100000, "%d", kClamp);
            ImGui::SameLine();
            ImGui::TextUnformatted("(mm)");
            changed |=
                noted("Sampling from two pixels", ImGui::RadioButton("Sampling from two pixels", &interleaveStep_, 2));
            changed |= noted("Sampling from four pixels",
                             ImGui::RadioButton("Sampling from four pixels", &interleaveStep_, 4));
            if (!interleave_)
                ImGui::EndDisabled();
            // The three settings are handed over together, whichever one changed. The step is 2 or
            // 4 from the radio buttons, and the distance may be negative.
            if (changed)
                drawPcd_->setInterleave(interleave_, static_cast<unsigned char>(interleaveStep_),
                                        static_cast<float>(interleaveDist_));
            treePop();
        }
        treePop();
    }
    // The request applies to the next item, the "Window Size" node, and folds it up on each frame
    // while a device is open. Being disabled as well, it cannot be unfolded until the device is
    // closed.
    if (deviceOpen_)
        ImGui::SetNextItemOpen(false);
    if (deviceOpen_)
        ImGui::BeginDisabled();
    if (treeNode("Window Size")) {
        int mode = sizeMode_;
        bool chosen = noted("Default Size", ImGui::RadioButton("Default Size", &mode, WIN_SIZE_DEFAULT));
        // Offered only where the screen holds the doubled window.
        const bool noDouble = !doubleFits_ && sizeMode_ != WIN_SIZE_DOUBLE;
        if (noDouble)
            ImGui::BeginDisabled();
        // The button call stands to the left of || so that it is drawn even when the first button
        // was pressed in this frame.
        chosen = noted("Double Size", ImGui::RadioButton("Double Size", &mode, WIN_SIZE_DOUBLE)) || chosen;
        if (noDouble) {
            ImGui::EndDisabled();
            // ImGui reports a disabled item as not hovered unless asked otherwise; the flag lets
            // the tooltip explain why the button cannot be used.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip("The screen is too small for the double size");
        }
        // A radio button reports a press, not a change, so pressing the mode already in force
        // calls setWindowSizeMode again.
        if (chosen)
            setWindowSizeMode(static_cast<WindowSizeMode>(mode));
        treePop();
    }
    if (deviceOpen_)
        ImGui::EndDisabled();
}

// ---------------------------------------------------------------------------------------------
// Point cloud view
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawPcdView(float originX, float originY, bool reset) {
    // Any view without the cloud in the second window is taken to have it in the first, so the
    // caller should draw this only while one of the two shows the cloud.
    const int win = imageKind_[1] == view::WIN_POINT_CLOUD ? 1 : 0;
    const float w = imageW_[win], h = imageH_[win];
    if (w != viewport_[2] || h != viewport_[3] || originX != viewport_[0] || originY != viewport_[1]) {
        viewport_ = {originX, originY, w, h};
        drawPcd_->setViewport(originX, originY, w, h);
    }

    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 m = io.MousePos;
    // The right and bottom edges are outside: with an origin of 300 and a width of 656, x counts
    // from 300 up to but not including 956. The flag keeps the window hovered while a pressed item
    // is active, which a drag would otherwise interrupt.
    const bool inside = m.x >= originX && m.y >= originY && m.x < originX + w && m.y < originY + h &&
                        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const float dx = io.MouseDelta.x, dy = io.MouseDelta.y;
    const bool left = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    const bool right = ImGui::IsMouseDown(ImGuiMouseButton_Right);
    bool wheelStep = false;
    if (inside) {
        wheelStep = io.MouseWheel != 0.0f;
        wheelMoved_ = wheelStep;
        // A drag keeps the action it began with: pressing the right button during a rotation
        // starts no pan, and pressing the left one during a pan starts no rotation, until the
        // first button is released.
        if (rotating_) {
            if (left) {
                drawPcd_->rotate(dx, dy);
                if (!right)
                    panning_ = false;
            } else {
                rotating_ = false;
                if (panning_)
                    drawPcd_->pan(dx, dy);
            }
        } else if (panning_) {
            if (right)
                drawPcd_->pan(dx, dy);
            else
                panning_ = false;
        } else if (left && (dx != 0.0f || dy != 0.0f)) {
            // Movement is needed to begin, so a plain click leaves the view as it is.
            rotating_ = true;
            drawPcd_->rotate(dx, dy);
        } else if (right && (dx != 0.0f || dy != 0.0f)) {
            panning_ = true;
            drawPcd_->pan(dx, dy);
        }
        // One step per frame, whatever the wheel's amount; its sign picks the direction.
        if (wheelStep)
            drawPcd_->zoomStep(io.MouseWheel < 0.0f);
    } else {
        // Leaving the view ends the drag. If the mouse comes back with the button still held, its
        // next movement starts a new one.
        rotating_ = panning_ = wheelMoved_ = false;
    }
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Middle))
        drawPcd_->resetView();

    // Gathers the reasons to recompute the projection even if the points are the same.
    // forceProject_ is a one-time request, cleared right after it is read.
    const bool force = rotating_ || panning_ || wheelStep || reset || forceProject_;
    forceProject_ = false;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (gridShown_) {
        // Mode 0 takes the grid drawn with the field of view, any other mode the plain one;
        // loadConfig ties 0 to the camera origin and 1 to the world origin.
        if (gridMode_ == 0)
            drawPcd_->getGridWithFov(force, gridLines_);
        else
            drawPcd_->getGrid(force, gridLines_);
        const ImU32 colour = IM_COL32(255, 255, 255, 255);
        for (const DrawPcd::Line& l : gridLines_)
            dl->AddLine(ImVec2(l.x0, l.y0), ImVec2(l.x1, l.y1), colour, lineThickness_);
    }
    // The same copy serves the projection and the pick under the mouse, so the readout belongs to
    // the points on the screen. A draw list paints in the order of its entries: the cloud goes
    // over the grid lines, and the measurement is added last.
    drawPcd_->copyColored(pcdColored_);
    drawPcd_->project(pcdColored_, force, pcdProjected_);
    pcdRenderer_.queue(dl, pcdProjected_, pointRadius_);
    // The point under the mouse, for the cursor readout (not while the view moves).
    measure_.pickOnCloud(*drawPcd_, pcdColored_, inside && !rotating_ && !panning_, m.x, m.y, 6.0f * scale());
    measure_.drawOnCloud(*drawPcd_, viewport_, scale());
}

// ---------------------------------------------------------------------------------------------
// Status row
// ---------------------------------------------------------------------------------------------

void ViewerApp::drawStatus() {
    const auto line = [&](const char* name, const std::string& value) {
        ImGui::TextUnformatted(name);
        ImGui::SameLine(valueColumn_);
        ImGui::TextUnformatted(value.c_str());
    };
    line("Device Status", view::captureStatusText(captureStatus_));
    line("Record Status", view::recordStatusText(recordStatus_));
    line("Snapshot Status", snapshotShown_ ? "Snapshot" : "Stopped");
    // The GUI's own rate beside it: a picture can only be as fresh as the screen redraws it.
    char gui[32];
    // A rate of 60 gives "   GUI  60.0 fps", 16 characters; a text too long for the buffer would
    // be cut, not written past its end.
    std::snprintf(gui, sizeof gui, "   GUI %5.1f fps", progress_.guiRate());
    line("Receive Rate", rateText_ + " fps" + gui);
}

void ViewerApp::drawCursorMonitor() {
    ImGui::TextUnformatted("Cursor Monitor (Average)");
    bool have = false;
    int px = 0, py = 0;
    // The raw window has its own cursor position and takes precedence. While the cursor is in
    // there, the two image windows are not searched, even if no raw image is hit.
    if (rawCursorInside_) {
        for (const auto& r : drawRaw_) {
            DrawRaw::Point p;
            if (r->hitTest(rawCursorX_, rawCursorY_, p)) {
                px = static_cast<int>(p.x);
                py = static_cast<int>(p.y);
                have = true;
                break;
            }
        }
    } else {
        const ImVec2 m = ImGui::GetIO().MousePos;
        for (int i = 0; i < 2 && !have; ++i) {
            // Only depth and IR pictures map the mouse to a pixel here. Over the point cloud
            // nothing is found, and the point picked by drawPcdView is used further down.
            if (imageKind_[i] != view::WIN_DEPTH && imageKind_[i] != view::WIN_IR)
                continue;
            measure::Measurement::Pixel p;
            if (MeasurePanel::pixelAt(imageArea(i), m.x, m.y, false, p)) {
                px = p.x;
                py = p.y;
                have = true;
            }
        }
    }
    ReadoutPanel::Input in;
    if (have) {
        // One pixel position is used for depth, IR and the lens stage's point, so the rows
        // describe the same spot. An image with a size of 0 in the formats is not read, and its
        // row gets no value.
        in.pixel = std::pair{px, py};
        if (formats_[IMG_DEPTH].size != 0)
            in.depth = drawDepth_->getValue(px, py);
        if (formats_[IMG_IR].size != 0)
            in.ir = drawGray_->getValue(px, py);
        // The lens stage's point of the pixel (of the last frame, not averaged).
        Point3d point;
        // The match is tested first, as a pixel position means nothing to a cloud that does not
        // correspond to the images shown.
        if (cloudMatchesImages() && drawPcd_->pointAt(px, py, point))
            in.point = point;
    } else {
        in.cloudPoint = measure_.cloudPoint();
    }
    const ReadoutPanel::Rows rows = ReadoutPanel::rows(in);
    trace_.readout = rows.trace;
    ReadoutPanel::draw(rows, valueColumn_ * 0.5f, 200.0f * scale());
}

void ViewerApp::drawOther() {
    const float s = scale();
    ImGui::TextUnformatted("SDK Version");
    ImGui::SameLine(valueColumn_);
    ImGui::TextUnformatted(QVTOF_VERSION_STRING);
    noteItem("SDK Version " QVTOF_VERSION_STRING);
    ImGui::TextUnformatted("Configuration");
    ImGui::SameLine(valueColumn_);
    // Saving remains possible during capture and playback. Reload below is blocked then too, since
    // it replaces the settings and can switch the recording being played.
    const bool noSave = recording_ || snapshotShown_ || panelHidden_;
    if (drawButton("Save", noSave, 80 * s))
        (void)saveConfig(); // a failure is shown by saveConfig
    ImGui::SameLine();
    const bool capturing = camCapturing_ || playing_;
    if (drawButton("Reload", capturing || recording_ || snapshotShown_ || panelHidden_, 80 * s)) {
        loadConfig();
        // With playback selected and stopped, the folder just read must also reach the device, as
        // loadConfig changes just the viewer's own members.
        if (captureStatus_ == view::CAP_STOPPED && playbackSelected()) {
            std::filesystem::path dir = playbackDir_;
            if (setDeviceProperty(CMD_PLAY_TARGET, &dir)) {
                // Reloading the recording already open skips the costlier refresh of the device
                // data; the play information is updated in both cases.
                if (dir != deviceTarget_) {
                    deviceTarget_ = dir;
                    refreshDeviceInfo(); // another recording: its mode, formats and length
                }
                updatePlayInfo(true);
            } else
                playbackDir_ = playbackText_;
        }
    }
    ImGui::TextUnformatted("Hide Control Panel");
    ImGui::SameLine(valueColumn_);
    if (drawButton(panelHidden_ ? "Show" : "Hide", false, 80 * s))
        setPanelHidden(!panelHidden_);
}

// ---------------------------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------------------------

void ViewerApp::loadConfig() {
    // Starts from a default configuration and carries on after a failed read, applying what read
    // then holds, so the members are set in either case. An empty reason stands for a missing
    // file, a filled one for a file that exists but could not be understood; the user gets a
    // different message for each.
    ViewerConfig read;
    std::string unreadable;
    if (readConfigFile(ViewerConfig{}, read, kViewerConfigFile, &unreadable) != RES_SUCCESS) {
        if (unreadable.empty()) {
            showMessage(MSG_ATTENTION, kConfigMissing);
        } else {
            // The defaults replace the file at exit: the user's text is moved aside first.
            const std::filesystem::path kept = keepUnreadableConfig();
            VIEWER_ERR("%s cannot be read (%s)%s%s\n", kViewerConfigFile, unreadable.c_str(),
                       kept.empty() ? "" : ": kept as ", kept.c_str());
            showMessage(MSG_ATTENTION, kept.empty() ? std::string(kConfigUnreadable)
                                                    : std::string(kConfigUnreadable) + " : kept as " + kept.string());
        }
    }
    // The whole configuration is kept, because saveConfig starts from it: settings without a
    // member of their own survive a load and a save unchanged.
    config_ = read;
    cameraMode_ = read.cameraMode;
    recordDir_ = read.recordDir;
    // The text box has its own buffer, which must follow the path or it would go on showing the
    // old folder.
    copyPathText(recordDir_, recordText_);
    playbackDir_ = read.playbackDir;
    copyPathText(playbackDir_, playbackText_);
    distortionOn_ = read.distortion;
    pcdCoord_ = read.pcdCoord;
    for (int i = 0; i < 3; ++i) {
        offset_[i] = read.offset[i];
        // The file has degrees, the member radians: 90 becomes about 1.5708.
        rotation_[i] = view::radiansFromFile(read.rotation[i]);
    }
    grayTable_->setGain(read.gain);
    grayTable_->setGamma(read.gamma);
    // Mode 2 is left as it is; otherwise the grid follows the origin of the points, 1 for world
    // and 0 for camera.
    if (gridMode_ != 2)
        gridMode_ = pcdCoord_ == 1 ? 1 : 0;
    medianOn_ = read.medianEnable;
    bilateralOn_ = read.bilateralEnable;
    flyingOn_ = read.flyingEnable;
    filterPrm_.median_ksize = read.medianKsize;
    filterPrm_.bilateral_ksize = read.bilateralKsize;
    filterPrm_.sigma_depth = read.sigmaDepth;
    filterPrm_.sigma_ir = read.sigmaIr;
    filterPrm_.sigma_space = read.sigmaSpace;
    filterPrm_.flying_ksize = read.flyingKsize;
    filterPrm_.log_eval = read.flyingLogEval;
    filterPrm_.threshold = read.flyingThreshold;
    filterPrm_.fast_proc = read.flyingFastProc;
    // The window as the user left it (a size below the smallest is the default).
    const view::WindowSize least = view::minimumWindowSize(scale(), panelHidden_);
    // Both sides must reach the minimum for the current scale and panel state. The 0 x 0 that
    // saveConfig writes for a window the user has not resized fails this test, so the present size
    // stays.
    if (read.windowWidth >= least.width && read.windowHeight >= least.height) {
        userSized_ = true;
        winW_ = read.windowWidth;
        winH_ = read.windowHeight;
        layoutWindows();
    }
}

// Builds the new configuration in a copy and adopts it after the file was written. After a failure
// config_ still holds what was last loaded or saved, and the user has been shown a message.
bool ViewerApp::saveConfig() {
    ViewerConfig c = config_;
    c.cameraMode = cameraMode_;
    c.recordDir = recordDir_;
    c.playbackDir = playbackDir_;
    c.distortion = distortionOn_;
    c.pcdCoord = static_cast<std::uint8_t>(pcdCoord_);
    for (int i = 0; i < 3; ++i) {
        c.offset[i] = static_cast<std::int16_t>(offset_[i]);
        // Rounding to a tenth of a degree means a reload may not restore the exact angle: 0.5 rad
        // is 28.648 degrees, is stored as 28.6 and comes back as about 0.4992 rad.
        c.rotation[i] = view::degreesForFile(rotation_[i]);
    }
    c.medianEnable = medianOn_;
    c.bilateralEnable = bilateralOn_;
    c.flyingEnable = flyingOn_;
    c.medianKsize = filterPrm_.median_ksize;
    c.bilateralKsize = filterPrm_.bilateral_ksize;
    c.sigmaDepth = filterPrm_.sigma_depth;
    c.sigmaIr = filterPrm_.sigma_ir;
    c.sigmaSpace = filterPrm_.sigma_space;
    c.flyingKsize = filterPrm_.flying_ksize;
    c.flyingLogEval = filterPrm_.log_eval != 0;
    c.flyingThreshold = filterPrm_.threshold;
    c.flyingFastProc = filterPrm_.fast_proc != 0;
    c.gain = grayTable_->gain();
    c.gamma = grayTable_->gamma();
    // The cap keeps the size within 16 bits; without it a width of 70000 would wrap to 4464. Zero
    // marks a window that the user has not resized.
    c.windowWidth = static_cast<std::uint16_t>(userSized_ ? std::min(winW_, 16384) : 0);
    c.windowHeight = static_cast<std::uint16_t>(userSized_ ? std::min(winH_, 16384) : 0);
    if (writeConfigFile(c) != RES_SUCCESS) {
        showMessage(MSG_CAUTION, "Failed to save Viewer configuration");
        return false;
    }
    config_ = c;
    return true;
}

} // namespace vsk
