// Captures what the SDK writes to standard error while the object lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/ErrLog.h"
#include "support/TempDir.h"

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

// Sends the SDK's log to a file that can be read while the log is still being written, for tests
// that must wait for a message before they act.
class LiveLog {
public:
    LiveLog() : path_((dir_.path() / "log").string()) {
        file_ = std::fopen(path_.c_str(), "w");
        if (file_ != nullptr) {
            std::setvbuf(file_, nullptr, _IONBF, 0);
        }
        setErrLogFile(file_);
    }
    ~LiveLog() {
        setErrLogFile(nullptr);
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    LiveLog(const LiveLog&) = delete;
    LiveLog& operator=(const LiveLog&) = delete;

    std::string text() const {
        std::ifstream in(path_);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool contains(const std::string& part) const {
        return text().find(part) != std::string::npos;
    }

private:
    TempDir dir_;
    std::string path_;
    std::FILE* file_ = nullptr;
};

} // namespace vsk::test
