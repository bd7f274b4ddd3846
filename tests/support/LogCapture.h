// Captures what the SDK writes to standard error while the object lives.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vsk::test {

class LogCapture {
public:
    LogCapture() {
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) {
            (void)testing::internal::GetCapturedStderr();
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Stops capturing and returns everything written.
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

} // namespace vsk::test
