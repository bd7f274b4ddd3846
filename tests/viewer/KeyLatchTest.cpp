// Keys on their way to the GUI: a key tapped between two frames is seen down by one frame.
#include <gtest/gtest.h>

#include <vector>

#include "app/KeyLatch.h"

namespace vsk {
namespace {

constexpr int kReturn = 257;
constexpr int kCtrl = 341;
constexpr int kA = 65;

KeyLatch::Event ev(int key, int action) {
    return {key, 0, action, 0};
}

std::vector<int> keys(const std::vector<KeyLatch::Event>& events) {
    std::vector<int> k;
    for (const auto& e : events) {
        EXPECT_EQ(e.action, KeyLatch::RELEASE);
        k.push_back(e.key);
    }
    return k;
}

TEST(KeyLatch, ATapBetweenTwoFramesIsReleasedAfterTheFrameThatSawIt) {
    KeyLatch latch;
    // Ctrl+A then Return, all between two frames.
    EXPECT_TRUE(latch.pass(ev(kCtrl, KeyLatch::PRESS)));
    EXPECT_TRUE(latch.pass(ev(kA, KeyLatch::PRESS)));
    EXPECT_FALSE(latch.pass(ev(kA, KeyLatch::RELEASE)));
    EXPECT_FALSE(latch.pass(ev(kCtrl, KeyLatch::RELEASE)));
    EXPECT_TRUE(latch.pass(ev(kReturn, KeyLatch::PRESS)));
    EXPECT_FALSE(latch.pass(ev(kReturn, KeyLatch::RELEASE)));
    // The frame saw all three down; their releases go after it, in order.
    EXPECT_EQ(keys(latch.frameDone()), (std::vector<int>{kA, kCtrl, kReturn}));
    EXPECT_TRUE(latch.frameDone().empty());
}

TEST(KeyLatch, AKeyHeldAcrossFramesIsReleasedAtOnce) {
    KeyLatch latch;
    EXPECT_TRUE(latch.pass(ev(kReturn, KeyLatch::PRESS)));
    EXPECT_TRUE(latch.frameDone().empty());
    EXPECT_TRUE(latch.pass(ev(kReturn, KeyLatch::REPEAT)));
    EXPECT_TRUE(latch.pass(ev(kReturn, KeyLatch::RELEASE)));
    EXPECT_TRUE(latch.frameDone().empty());
    // A release without a press seen (the window got the focus with the key down) goes too.
    EXPECT_TRUE(latch.pass(ev(kA, KeyLatch::RELEASE)));
}

TEST(KeyLatch, PressedAgainWithinTheFrameStaysDown) {
    KeyLatch latch;
    EXPECT_TRUE(latch.pass(ev(kA, KeyLatch::PRESS)));
    EXPECT_FALSE(latch.pass(ev(kA, KeyLatch::RELEASE)));
    EXPECT_TRUE(latch.pass(ev(kA, KeyLatch::PRESS)));
    EXPECT_TRUE(latch.frameDone().empty()); // still down
    EXPECT_TRUE(latch.pass(ev(kA, KeyLatch::RELEASE)));
}

} // namespace
} // namespace vsk
