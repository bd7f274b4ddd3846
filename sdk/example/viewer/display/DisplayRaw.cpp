/*
 * Copies up to four raw pictures into one pixel buffer and draws that buffer in a GLFW window of
 * its own. setFormats works out the grid and makes or replaces the window, compose fills the
 * buffer from the DrawRaw objects under their locks, and draw sends it to the screen. A new
 * picture therefore needs compose before draw. While the hidden flag is set both return at once.
 */
#include "DisplayRaw.h"

#include <algorithm>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include "../ViewerLog.h"
#include "Rgba.h"

namespace vsk {

namespace {

// 5 x 7 glyphs of the cell labels, one row per byte (bit 4 is the leftmost column): 'G', '1' to '4'.
constexpr std::uint8_t kGlyphs[5][7] = {
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0E}, // G
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // 2
    {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}, // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // 4
};
constexpr std::uint32_t kLabelInk = rgba(255, 255, 255);
constexpr std::uint32_t kLabelGround = rgba(0, 0, 0);
constexpr int kGap = 8; // between the main window's frame and the raw window's

} // namespace

void DisplayRaw::WindowDeleter::operator()(GLFWwindow* w) const {
    glfwDestroyWindow(w);
}

// compose dereferences and locks all four pointers without a test, so they must be non-null and
// refer to four different objects.
DisplayRaw::DisplayRaw(std::array<std::shared_ptr<DrawRaw>, 4> raws) : raws_(std::move(raws)) {}

DisplayRaw::~DisplayRaw() = default;

void DisplayRaw::setFormats(const std::array<ImageFormat, 6>& fmts) {
    // Read while the old window still exists, since its visibility decides whether a replacement
    // made below is shown.
    updateVisible();
    count_ = 0;
    layout_ = {};
    for (std::size_t i = IMG_RAW_G1; i <= IMG_RAW_G4; ++i) {
        if (fmts[i].pixels != 0) {
            layout_[count_++] = fmts[i];
        }
    }
    unsigned w = 0;
    unsigned h = 0;
    // Width comes from the first two packed entries, height from the first and third. With images
    // of 320 x 240, one gives 320 x 240, two give 640 x 240, and three or four give 640 x 480.
    if (count_ > 0) {
        w = layout_[0].width + (count_ > 1 ? layout_[1].width : 0u);
        h = layout_[0].height + (count_ > 2 ? layout_[2].height : 0u);
    }
    if (w == gridW_ && h == gridH_) {
        return;
    }
    // destroyWin zeroes the grid size, so the new one is stored after it. A grid of 0 x 0 leaves
    // no window until raw formats return.
    destroyWin();
    gridW_ = w;
    gridH_ = h;
    if (w != 0 && h != 0) {
        createWin(w, h);
    }
}

// Take a main window at (100, 50) of 650 x 500 and a new one of 640 x 480: right is 758 and the
// far edge 1398, which fits a work area 1920 wide. In one of 1280 x 1040 from (0, 0) it does not,
// but 558 + 480 = 1038 fits below, giving (100, 558).
DisplayRaw::Place DisplayRaw::placeFor(int x, int y, int w, int h, int ww, int wh, int ax, int ay, int aw, int ah) {
    const int right = x + w + kGap;
    if (right + ww <= ax + aw) {
        return {right, y};
    }
    const int below = y + h + kGap;
    if (below + wh <= ay + ah) {
        return {std::max(ax, std::min(x, ax + aw - ww)), below};
    }
    return {right, y};
}

// w and h are the grid size before magnification and must not be 0, as GLFW rejects empty windows.
bool DisplayRaw::createWin(unsigned w, unsigned h) {
    // Hints are global to GLFW and outlast a creation, so those set for another window are cleared
    // first.
    glfwDefaultWindowHints();
    // Created hidden, placed, then shown: a window shown at once opens wherever the system puts it
    // (over the main window without a window manager). It never takes the focus from the main
    // window, whose shortcuts the user goes on pressing.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_MAXIMIZED, GLFW_FALSE);
    glfwWindowHint(GLFW_RED_BITS, 8);
    glfwWindowHint(GLFW_GREEN_BITS, 8);
    glfwWindowHint(GLFW_BLUE_BITS, 8);
    glfwWindowHint(GLFW_ALPHA_BITS, 8);
    const unsigned ww = w * scale_;
    const unsigned wh = h * scale_;
    GLFWwindow* created = glfwCreateWindow(static_cast<int>(ww), static_cast<int>(wh), kTitle, nullptr, nullptr);
    if (created == nullptr) {
        VIEWER_ERR("failed to CreateWindow\n");
        return false;
    }
    window_.reset(created);
    gridW_ = w;
    gridH_ = h;
    winW_ = ww;
    winH_ = wh;
    glfwSetWindowUserPointer(created, this);
    glfwSetWindowCloseCallback(created, &DisplayRaw::onClose);
    glfwSetKeyCallback(created, &DisplayRaw::onKey);
    if (main_ != nullptr) {
        int mx = 0, my = 0, mw = 0, mh = 0, left = 0, top = 0, right = 0, bottom = 0;
        // GLFW positions refer to the content area, so the frame is subtracted here to get the
        // outer corner and added back before glfwSetWindowPos.
        glfwGetWindowPos(main_, &mx, &my);
        glfwGetWindowSize(main_, &mw, &mh);
        glfwGetWindowFrameSize(main_, &left, &top, &right, &bottom);
        int ax = 0, ay = 0, aw = 0, ah = 0;
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
            glfwGetMonitorWorkarea(monitor, &ax, &ay, &aw, &ah);
        }
        int rl = 0, rt = 0, rr = 0, rb = 0;
        glfwGetWindowFrameSize(created, &rl, &rt, &rr, &rb);
        const Place p = placeFor(mx - left, my - top, mw + left + right, mh + top + bottom,
                                 static_cast<int>(ww) + rl + rr, static_cast<int>(wh) + rt + rb, ax, ay, aw, ah);
        glfwSetWindowPos(created, p.x + rl, p.y + rt);
    }
    glfwSetWindowAspectRatio(created, static_cast<int>(ww), static_cast<int>(wh));
    glfwSetInputMode(created, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    if (enterFn_ != nullptr) {
        glfwSetCursorEnterCallback(created, enterFn_);
    }
    if (posFn_ != nullptr) {
        glfwSetCursorPosCallback(created, posFn_);
    }
    // Drawing this window must not wait for a vertical blank: the main window's swap paces the GUI.
    GLFWwindow* previous = glfwGetCurrentContext();
    // The swap interval belongs to the current context, so the new one is made current for the
    // call and the caller's context, or none, is restored.
    glfwMakeContextCurrent(created);
    glfwSwapInterval(0);
    glfwMakeContextCurrent(previous);
    frameRgba_.assign(static_cast<std::size_t>(ww) * wh, kOpaqueBlack);
    if (!hidden_) {
        glfwShowWindow(created);
        compose();
    }
    return true;
}

// GLFW has already set the close flag when this runs; clearing it keeps the window usable, and
// hide records the new state.
void DisplayRaw::onClose(GLFWwindow* w) {
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    if (auto* self = static_cast<DisplayRaw*>(glfwGetWindowUserPointer(w))) {
        self->hide();
    }
}

void DisplayRaw::onKey(GLFWwindow* w, int key, int, int action, int mods) {
    auto* self = static_cast<DisplayRaw*>(glfwGetWindowUserPointer(w));
    if (self != nullptr && self->keyHandler_) {
        self->keyHandler_(key, action, mods);
    }
}

void DisplayRaw::drawLabel(std::size_t x0, std::size_t y0, unsigned cellW, unsigned slot) {
    // Twice the glyph size in cells wide enough for it to be read at a glance.
    const std::size_t z = cellW >= 320 ? 2 : 1;
    const std::size_t pad = z;
    // Two glyphs of 5 columns with one blank between make 11, plus a margin on both sides: the box
    // is 13 x 9 pixels at z = 1 and 26 x 18 at z = 2.
    const std::size_t boxW = (2 * 6 - 1) * z + 2 * pad;
    const std::size_t boxH = 7 * z + 2 * pad;
    const std::size_t bx = x0 + 2 * z;
    const std::size_t by = y0 + 2 * z;
    // A box that does not fit is left out whole; drawing on would wrap into the next row or leave
    // the buffer.
    if (bx + boxW > winW_ || by + boxH > winH_) {
        return;
    }
    for (std::size_t r = 0; r < boxH; ++r) {
        std::fill_n(frameRgba_.begin() + static_cast<std::ptrdiff_t>((by + r) * winW_ + bx), boxW, kLabelGround);
    }
    const std::uint8_t* glyphs[2] = {kGlyphs[0], kGlyphs[1 + std::min(slot, 3u)]};
    for (std::size_t g = 0; g < 2; ++g) {
        for (std::size_t r = 0; r < 7 * z; ++r) {
            for (std::size_t c = 0; c < 5 * z; ++c) {
                // Dividing by z repeats each glyph pixel z times both ways: at z = 2, columns 2
                // and 3 both read bit 3.
                if ((glyphs[g][r / z] >> (4 - c / z)) & 1u) {
                    frameRgba_[(by + pad + r) * winW_ + bx + pad + g * 6 * z + c] = kLabelInk;
                }
            }
        }
    }
}

void DisplayRaw::destroyWin() {
    window_.reset();
    gridW_ = 0;
    gridH_ = 0;
    winW_ = 0;
    winH_ = 0;
    std::vector<std::uint32_t>().swap(frameRgba_);
}

void DisplayRaw::compose() {
    if (hidden_ || frameRgba_.empty()) {
        return;
    }
    // The braces evaluate left to right, which fixes the lock order. The views live to the end of
    // the function, so no picture changes during the copy.
    std::array<DrawImage::View, 4> views{DrawImage::View(*raws_[0]), DrawImage::View(*raws_[1]),
                                         DrawImage::View(*raws_[2]), DrawImage::View(*raws_[3])};
    for (std::size_t i = 0; i < views.size(); ++i) {
        const DrawImage::View& v = views[i];
        const std::size_t s = v.scale();
        const std::size_t rowLen = v.format().width * s;
        const std::size_t rows = v.format().height * s;
        if (v.rgba().size() < rowLen * rows) {
            continue;
        }
        const std::size_t x0 = (i % 2) != 0 ? winW_ / 2 : 0;
        const std::size_t y0 = i >= 2 ? winH_ / 2 : 0;
        if (x0 >= winW_ || y0 >= winH_) {
            continue;
        }
        // Images larger than their cell are cut at the window's edge.
        const std::size_t copyLen = std::min(rowLen, winW_ - x0);
        const std::size_t copyRows = std::min(rows, winH_ - y0);
        for (std::size_t r = 0; r < copyRows; ++r) {
            std::copy_n(v.rgba().begin() + static_cast<std::ptrdiff_t>(r * rowLen), copyLen,
                        frameRgba_.begin() + static_cast<std::ptrdiff_t>((y0 + r) * winW_ + x0));
        }
        if (rows != 0) {
            drawLabel(x0, y0, static_cast<unsigned>(rowLen), static_cast<unsigned>(i));
        }
    }
}

void DisplayRaw::draw() {
    if (!window_ || hidden_) {
        return;
    }
    glfwMakeContextCurrent(window_.get());
    glViewport(0, 0, static_cast<GLsizei>(winW_), static_cast<GLsizei>(winH_));
    glClear(GL_COLOR_BUFFER_BIT);
    // The picture's first row is the top one: draw downward from the top-left corner.
    glPixelZoom(1.0f, -1.0f);
    glRasterPos2f(-1.0f, 1.0f);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glDrawPixels(static_cast<GLsizei>(winW_), static_cast<GLsizei>(winH_), GL_RGBA, GL_UNSIGNED_BYTE,
                 frameRgba_.data());
    glfwSwapBuffers(window_.get());
}

void DisplayRaw::show() {
    if (window_) {
        glfwShowWindow(window_.get());
    }
    // Cleared before compose and draw, which both return while it is set; composing afresh
    // replaces the picture left from before hiding.
    hidden_ = false;
    compose();
    draw();
}

void DisplayRaw::hide() {
    if (window_) {
        glfwHideWindow(window_.get());
    }
    // Set even without a window, so one created later starts hidden.
    hidden_ = true;
}

void DisplayRaw::toggle() {
    if (hidden_) {
        show();
    } else {
        hide();
    }
}

void DisplayRaw::updateVisible() {
    if (window_) {
        hidden_ = glfwGetWindowAttrib(window_.get(), GLFW_VISIBLE) == 0;
    }
}

void DisplayRaw::setCursorCallbacks(CursorEnterFn enter, CursorPosFn pos) {
    enterFn_ = enter;
    posFn_ = pos;
    if (window_) {
        glfwSetCursorEnterCallback(window_.get(), enter);
        glfwSetCursorPosCallback(window_.get(), pos);
    }
}

void DisplayRaw::setScale(unsigned short s) {
    if (s == 0 || s == scale_) {
        return;
    }
    scale_ = s;
    if (window_) {
        // Copied first because destroyWin sets both to 0. Only the window grows here: compose
        // takes each picture's own scale from its view.
        const unsigned w = gridW_;
        const unsigned h = gridH_;
        destroyWin();
        createWin(w, h);
    }
}

} // namespace vsk
