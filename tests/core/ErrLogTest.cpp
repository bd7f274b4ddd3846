// The error log: one entry per failure, prefixed with the reporting function and line.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/ErrLog.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

void reportSomething(int code) {
    VSK_ERR("Failed to Recv : %d\n", code);
}

TEST(ErrLog, PrefixCarriesFunctionAndLine) {
    test::LogCapture log;
    reportSomething(8);
    EXPECT_TRUE(std::regex_match(log.take(), std::regex("\\[ERR\\]\\[reportSomething:\\d+\\] Failed to Recv : 8\n")));
}

TEST(ErrLog, LongEntriesAreWrittenWhole) {
    const std::string path(3000, 'p');
    test::LogCapture log;
    VSK_ERR("open %s failed\n", path.c_str());
    const std::string text = log.take();
    EXPECT_EQ(text.find("[ERR][TestBody:"), 0u);
    EXPECT_NE(text.find("open " + path + " failed\n"), std::string::npos);
}

} // namespace
} // namespace vsk
