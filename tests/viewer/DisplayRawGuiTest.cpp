// The raw image window on a real (virtual) X server: its size, closing, and the four images in
// their cells as the screen shows them.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's native access, declared here: its header pulls in the Xrandr headers for nothing.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

#include <algorithm>
#include <array>
#include <memory>

#include "core/ImageLayout.h"
#include "display/DisplayRaw.h"
#include "display/GrayTable.h"
#include "display/Rgba.h"
#include "support/Wait.h"
#include "support/Xvfb.h"

namespace vsk {
namespace {

constexpr std::uint16_t kW = 64;
constexpr std::uint16_t kH = 48;

ImageFormat rawFormat() {
    return makeFormat(kW, kH);
}

class RawWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<test::Xvfb>();
        if (server_->running()) {
            glfwInitialized_ = glfwInit() == GLFW_TRUE;
        }
    }
    static void TearDownTestSuite() {
        if (glfwInitialized_) {
            glfwTerminate();
        }
        server_.reset();
    }

    void SetUp() override {
        if (!server_->running()) {
            GTEST_SKIP() << "no X server could start: " << server_->error();
        }
        ASSERT_TRUE(glfwInitialized_) << "GLFW could not initialise on " << server_->display();
        auto grays = std::make_shared<GrayTable>();
        for (int i = 0; i < 4; ++i) {
            raws_[static_cast<std::size_t>(i)] = std::make_shared<DrawRaw>(i, grays);
        }
        display_ = std::make_unique<DisplayRaw>(raws_);
    }

    // Raw image i: its top half at grey level 40 (i + 1), its bottom half 10 levels brighter.
    void drawImages(int count) {
        std::array<ImageFormat, 6> fmts{};
        for (int i = 0; i < count; ++i) {
            fmts[IMG_RAW_G1 + static_cast<std::size_t>(i)] = rawFormat();
        }
        for (int i = 0; i < 4; ++i) {
            raws_[static_cast<std::size_t>(i)]->setFormat(fmts[IMG_RAW_G1 + static_cast<std::size_t>(i)]);
        }
        display_->setFormats(fmts);
        for (int i = 0; i < count; ++i) {
            ImageData img;
            img.data.resize(rawFormat().pixels);
            for (std::size_t p = 0; p < img.data.size(); ++p) {
                const int level = 40 * (i + 1) + ((p / kW) >= kH / 2 ? 10 : 0);
                img.data[p] = static_cast<std::uint16_t>(257 * level);
            }
            raws_[static_cast<std::size_t>(i)]->draw(img);
        }
    }

    // The grey level the screen shows at (x, y) of the window, read back from the X server.
    int levelAt(int x, int y) {
        Display* dpy = glfwGetX11Display();
        XImage* image = XGetImage(dpy, glfwGetX11Window(display_->window()), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "no image of the window";
            return -1;
        }
        const unsigned long px = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        const int r = static_cast<int>((px >> 16) & 0xFF);
        const int g = static_cast<int>((px >> 8) & 0xFF);
        const int b = static_cast<int>(px & 0xFF);
        EXPECT_EQ(r, g);
        EXPECT_EQ(r, b);
        return r;
    }

    bool visible() {
        return glfwGetWindowAttrib(display_->window(), GLFW_VISIBLE) != 0;
    }

    static std::unique_ptr<test::Xvfb> server_;
    static bool glfwInitialized_;
    std::array<std::shared_ptr<DrawRaw>, 4> raws_;
    std::unique_ptr<DisplayRaw> display_;
};

std::unique_ptr<test::Xvfb> RawWindow::server_;
bool RawWindow::glfwInitialized_ = false;

TEST_F(RawWindow, FourImagesInTheirCells) {
    drawImages(4);
    ASSERT_NE(display_->window(), nullptr);
    int w = 0, h = 0;
    glfwGetWindowSize(display_->window(), &w, &h);
    EXPECT_EQ(w, 2 * kW);
    EXPECT_EQ(h, 2 * kH);
    EXPECT_TRUE(visible());
    EXPECT_STREQ(DisplayRaw::kTitle, "RAW Images");
    display_->compose();
    display_->draw();
    // Centre of the top and bottom half of each cell.
    for (int i = 0; i < 4; ++i) {
        const int x = (i % 2) * kW + kW / 2;
        const int y = (i / 2) * kH;
        EXPECT_EQ(levelAt(x, y + kH / 4), 40 * (i + 1)) << "image " << i << " top";
        EXPECT_EQ(levelAt(x, y + 3 * kH / 4), 40 * (i + 1) + 10) << "image " << i << " bottom";
    }
}

TEST_F(RawWindow, CellsCarryTheirSlotLabels) {
    drawImages(4);
    display_->compose();
    // The label's box: white ink on black over the image's corner; the same "G" in every cell, a
    // different digit in each.
    const auto label = [&](int cell) {
        std::vector<std::uint32_t> box;
        const std::size_t x0 = static_cast<std::size_t>((cell % 2) * kW),
                          y0 = static_cast<std::size_t>((cell / 2) * kH);
        for (std::size_t y = y0; y < y0 + 14; ++y)
            for (std::size_t x = x0; x < x0 + 18; ++x)
                box.push_back(display_->frameRgba()[y * display_->winW() + x]);
        return box;
    };
    // The ink of the left ("G") or right (digit) half of a box.
    const auto half = [](const std::vector<std::uint32_t>& box, bool left) {
        std::vector<bool> ink;
        for (std::size_t i = 0; i < box.size(); ++i)
            if ((i % 18 < 9) == left)
                ink.push_back(box[i] == rgba(255, 255, 255));
        return ink;
    };
    for (int cell = 0; cell < 4; ++cell) {
        const auto box = label(cell);
        EXPECT_GE(std::count(box.begin(), box.end(), rgba(255, 255, 255)), 20) << "cell " << cell;
        EXPECT_GE(std::count(box.begin(), box.end(), rgba(0, 0, 0)), 40) << "cell " << cell;
        EXPECT_EQ(half(box, true), half(label(0), true)) << "cell " << cell << ": the G differs";
        for (int other = 0; other < cell; ++other)
            EXPECT_NE(half(box, false), half(label(other), false)) << "cells " << other << " and " << cell;
    }
    // The image itself is untouched beside the label.
    EXPECT_EQ(display_->frameRgba()[12 * display_->winW() + 32], rgba(40, 40, 40));
}

TEST(RawWindowPlace, BesideTheMainWindowNeverOverIt) {
    struct Case {
        const char* what;
        int screenW, screenH;
        int expectX, expectY;
    };
    // A main window of 1612 x 600 at (0, 0); a raw window of 1280 x 960.
    const Case cases[] = {
        {"room to the right", 3400, 1300, 1620, 0},
        {"room below only", 1920, 1600, 0, 608},
        {"room nowhere: to the right, off the screen", 1700, 700, 1620, 0},
    };
    for (const Case& c : cases) {
        const DisplayRaw::Place p = DisplayRaw::placeFor(0, 0, 1612, 600, 1280, 960, 0, 0, c.screenW, c.screenH);
        EXPECT_EQ(p.x, c.expectX) << c.what;
        EXPECT_EQ(p.y, c.expectY) << c.what;
    }
    // Below a main window that is not at the screen's left edge: kept on the screen.
    const DisplayRaw::Place p = DisplayRaw::placeFor(900, 100, 1000, 500, 1280, 600, 0, 0, 2000, 1400);
    EXPECT_EQ(p.x, 720);
    EXPECT_EQ(p.y, 608);
}

TEST_F(RawWindow, ThreeImagesLeaveTheFourthCellBlack) {
    drawImages(3);
    int w = 0, h = 0;
    glfwGetWindowSize(display_->window(), &w, &h);
    EXPECT_EQ(w, 2 * kW);
    EXPECT_EQ(h, 2 * kH);
    display_->compose();
    display_->draw();
    EXPECT_EQ(levelAt(kW / 2, kH + kH / 4), 120) << "image 2 under image 0";
    EXPECT_EQ(levelAt(kW + kW / 2, kH + kH / 4), 0);
}

TEST_F(RawWindow, ClosingHidesAndShowBringsItBack) {
    drawImages(1);
    ASSERT_NE(display_->window(), nullptr);
    ASSERT_TRUE(visible());
    // What a window manager sends when the user clicks the close button.
    Display* x = glfwGetX11Display();
    const Window win = glfwGetX11Window(display_->window());
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, win, False, NoEventMask, &ev);
    XFlush(x);
    ASSERT_TRUE(test::waitFor([&] {
        glfwPollEvents();
        return display_->hidden();
    }));
    EXPECT_FALSE(visible());
    EXPECT_FALSE(glfwWindowShouldClose(display_->window()));
    // A hidden window is neither composed nor drawn, and stays hidden over a format refresh.
    display_->setFormats({ImageFormat{}, ImageFormat{}, rawFormat()});
    EXPECT_TRUE(display_->hidden());
    display_->toggle();
    EXPECT_FALSE(display_->hidden());
    EXPECT_TRUE(visible());
    EXPECT_EQ(levelAt(kW / 2, kH / 4), 40);
}

TEST_F(RawWindow, ScaleTwoDoublesTheWindow) {
    for (auto& raw : raws_) {
        raw->setScale(2);
    }
    display_->setScale(2);
    drawImages(2);
    int w = 0, h = 0;
    glfwGetWindowSize(display_->window(), &w, &h);
    EXPECT_EQ(w, 4 * kW);
    EXPECT_EQ(h, 2 * kH);
    display_->compose();
    display_->draw();
    EXPECT_EQ(levelAt(kW, kH / 2), 40);
    EXPECT_EQ(levelAt(kW, kH + kH / 2), 50);
    EXPECT_EQ(levelAt(3 * kW, kH + kH / 2), 90);
    // Without raw images the window goes.
    display_->setFormats({});
    EXPECT_EQ(display_->window(), nullptr);
    EXPECT_EQ(display_->gridW(), 0u);
}

} // namespace
} // namespace vsk
