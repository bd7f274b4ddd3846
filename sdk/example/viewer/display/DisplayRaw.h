// The raw image window: a GLFW window of its own showing up to four raw images in a grid of two
// columns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DrawRaw.h"

struct GLFWwindow;

namespace vsk {

// Raw image i sits in cell (i mod 2, i / 2), labelled with its slot ("G1" to "G4") in its top-left
// corner. The window is created when formats with raw images arrive (setFormats) and recreated
// when the grid size changes. Closing it only hides it; it comes back with show() or toggle().
// Whether the user hid it survives a re-creation.
//
// It opens beside the main window given to placeBeside (to its right, else below it, never over
// it) without taking the keyboard focus; its key events go to the key handler, so that the main
// window's shortcuts work from it too.
//
// Threading: GUI thread only, with GLFW initialised. compose() takes the four raw windows'
// mutexes in the order 0 to 3, and nothing else takes two of them.
class DisplayRaw {
public:
    using CursorEnterFn = void (*)(GLFWwindow*, int);
    using CursorPosFn = void (*)(GLFWwindow*, double, double);

    explicit DisplayRaw(std::array<std::shared_ptr<DrawRaw>, 4> raws);
    ~DisplayRaw();

    DisplayRaw(const DisplayRaw&) = delete;
    DisplayRaw& operator=(const DisplayRaw&) = delete;

    // Lays out the raw images among the six formats (entries 2 to 5 with pixels) and creates the
    // window for the grid when its size changed.
    void setFormats(const std::array<ImageFormat, 6>& fmts);
    bool createWin(unsigned w, unsigned h);
    void destroyWin();
    // Copies the raw pictures into the window's picture (skipped while hidden).
    void compose();
    // Draws the window's picture (skipped without a visible window). Leaves the raw window's
    // context current: the caller makes its own current again.
    void draw();
    void show();
    void hide();
    void toggle();
    // Takes the hidden state from the window (the user may have closed it).
    void updateVisible();
    void setCursorCallbacks(CursorEnterFn enter, CursorPosFn pos);
    // The main window: new raw windows open beside it.
    void placeBeside(GLFWwindow* main) {
        main_ = main;
    }
    // Receives the raw window's key events (GLFW's key, action and modifier values).
    void setKeyHandler(std::function<void(int key, int action, int mods)> handler) {
        keyHandler_ = std::move(handler);
    }
    // Where a window of ww x wh goes beside a main window at (x, y) of w x h (frame included),
    // within the work area (ax, ay, aw, ah): to the right when it fits, else below when it fits,
    // else to the right regardless (partly off the screen rather than over the main window).
    struct Place {
        int x = 0, y = 0;
    };
    static Place placeFor(int x, int y, int w, int h, int ww, int wh, int ax, int ay, int aw, int ah);
    // Magnification 1 or 2 (0 ignored); an existing window is recreated at the new size.
    void setScale(unsigned short s);

    GLFWwindow* window() const {
        return window_.get();
    }
    bool hidden() const {
        return hidden_;
    }
    unsigned count() const {
        return count_;
    }
    const std::array<ImageFormat, 4>& layout() const {
        return layout_;
    }
    unsigned gridW() const {
        return gridW_;
    }
    unsigned gridH() const {
        return gridH_;
    }
    unsigned winW() const {
        return winW_;
    }
    unsigned winH() const {
        return winH_;
    }
    unsigned short scale() const {
        return scale_;
    }
    const std::vector<std::uint32_t>& frameRgba() const {
        return frameRgba_;
    }

    static constexpr const char* kTitle = "RAW Images";

private:
    struct WindowDeleter {
        void operator()(GLFWwindow* w) const;
    };

    static void onClose(GLFWwindow* w);
    static void onKey(GLFWwindow* w, int key, int scancode, int action, int mods);
    // Writes "G<slot + 1>" at the top-left corner of the cell at (x0, y0).
    void drawLabel(std::size_t x0, std::size_t y0, unsigned cellW, unsigned slot);

    std::array<std::shared_ptr<DrawRaw>, 4> raws_;
    unsigned count_ = 0;
    std::array<ImageFormat, 4> layout_{};
    std::array<unsigned, 4> slots_{}; // the raw slot (0 = G1) shown in each cell
    std::vector<std::uint32_t> frameRgba_;
    unsigned gridW_ = 0;
    unsigned gridH_ = 0;
    unsigned short scale_ = 1;
    unsigned winW_ = 0;
    unsigned winH_ = 0;
    std::unique_ptr<GLFWwindow, WindowDeleter> window_;
    // Shown as soon as raw images arrive, until the user closes or hides it.
    bool hidden_ = false;
    CursorEnterFn enterFn_ = nullptr;
    CursorPosFn posFn_ = nullptr;
    GLFWwindow* main_ = nullptr;
    std::function<void(int, int, int)> keyHandler_;
};

} // namespace vsk
