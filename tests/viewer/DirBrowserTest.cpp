// The directory browser's operations, without a window.
#include <gtest/gtest.h>

#include <fstream>

#include "browser/DirBrowser.h"
#include "support/TempDir.h"

namespace vsk {
namespace {

namespace fs = std::filesystem;

// Drives the browser through its calls against a real directory tree that SetUp builds before each
// test: four top-level directories, one nested in "a", and a plain file. Navigation calls set the
// current directory, and entries() lists what lies in it. The selection calls, open, setName and
// accept, join that directory with a typed name. listDirectories is static, so its error text is
// tested without the browser.
class DirBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"b", "a", "C", "a/inner", ".hidden"})
            fs::create_directories(dir_ / d);
        std::ofstream(dir_ / "file.txt") << "x";
    }
    test::TempDir dir_;
    DirBrowser browser_{DirBrowser::SELECT_DIRECTORY | DirBrowser::ENTER_NEW_FILENAME | DirBrowser::NO_STATUS_BAR |
                        DirBrowser::CLOSE_ON_ESC};
};

TEST_F(DirBrowserTest, ListsDirectoriesSortedAndMoves) {
    browser_.setPwd(dir_.path());
    // Byte order puts the dot first and capitals before small letters; file.txt and the nested
    // a/inner must not appear.
    EXPECT_EQ(browser_.entries(), (std::vector<std::string>{".hidden", "C", "a", "b"}));
    browser_.enter("a");
    EXPECT_EQ(browser_.pwd(), dir_.path() / "a");
    EXPECT_EQ(browser_.entries(), std::vector<std::string>{"inner"});
    browser_.goUp();
    EXPECT_EQ(browser_.pwd(), dir_.path());

    // A directory that does not exist (any more) shows its nearest existing parent.
    browser_.setPwd(dir_.path() / "a" / "gone" / "deeper");
    EXPECT_EQ(browser_.pwd(), dir_.path() / "a");
    browser_.setPwd(dir_.path() / "b/");
    // The trailing slash has to go, since fs::path compares "b/" and "b" as different.
    EXPECT_EQ(browser_.pwd(), dir_.path() / "b");
    browser_.setPwd("/");
    browser_.goUp();
    EXPECT_EQ(browser_.pwd(), fs::path("/"));
}

TEST_F(DirBrowserTest, SelectionIsTheDirectoryJoinedWithTheName) {
    browser_.setPwd(dir_.path());
    browser_.open();
    EXPECT_TRUE(browser_.isOpened());
    EXPECT_FALSE(browser_.hasSelected());

    // Typed: a name that does not exist yet.
    browser_.setName("new record");
    browser_.accept();
    EXPECT_FALSE(browser_.isOpened());
    ASSERT_TRUE(browser_.hasSelected());
    EXPECT_EQ(browser_.getSelected(), dir_.path() / "new record");
    browser_.clearSelected();
    EXPECT_FALSE(browser_.hasSelected());
    EXPECT_TRUE(browser_.getSelected().empty());

    // Without a name, the directory itself; entering a directory clears the name.
    browser_.open();
    browser_.setName("b");
    // enter() drops the "b" typed just before; otherwise the selection would be a/b.
    browser_.enter("a");
    browser_.accept();
    EXPECT_EQ(browser_.getSelected(), dir_.path() / "a");
}

TEST_F(DirBrowserTest, UnreadableDirectorySaysWhy) {
    std::string error;
    EXPECT_TRUE(DirBrowser::listDirectories(dir_.path() / "missing", error).empty());
    EXPECT_FALSE(error.empty());
    // The string still holds the failed call's message, which a successful call has to empty.
    EXPECT_EQ(DirBrowser::listDirectories(dir_.path() / "a", error), std::vector<std::string>{"inner"});
    EXPECT_TRUE(error.empty());
}

} // namespace
} // namespace vsk
