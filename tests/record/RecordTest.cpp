// The recorder: opening, the disk check, file switching and the end of a recording.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "qvtof/Camera.h"
#include "qvtof/Record.h"
#include "record/RecFormat.h"
#include "record/RecReader.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/ScriptedDevice.h"
#include "support/TempDir.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::TempDir;

// Except for the camera test, the recordings here start from these two slots. The expected
// messages show their order: Image[0] is depth and Image[1] is IR.
const ImageFormats kFormats = test::formatsFor(OUT_DEPTH_IR, 32, 8);

// Captures standard error only around `action`, so an action hands its result out through a
// captured reference. It must not start a LogCapture of its own, since googletest allows one
// stderr capture at a time.
std::string logOf(const std::function<void()>& action) {
    LogCapture log;
    action();
    return log.take();
}

// Every case starts from the same parameters and spoils one setting, so a refusal can be put down
// to that change alone. The refused recorder must then still behave as one that was never opened.
TEST(Record, OpenRefusals) {
    TempDir tmp;
    // Serves as the target of the second case, and is the one entry expected in the directory at
    // the end. The unnamed stream closes at the end of the statement, so the file is complete
    // before any case runs.
    std::ofstream(tmp / "file") << "x";
    struct Case {
        const char* name;
        std::function<void(Record::RecInfoParam&)> change;
        Result expect;
        const char* message;
    };
    // Messages are matched as parts of the log, so only the telling piece is given. In the narrow
    // slot the size follows from the format: 14 x 8 pixels x 2 bytes = 224.
    const Case cases[] = {
        {"missing target", [&](auto& p) { p.target = tmp / "nowhere"; }, RES_NOT_FOUND, "nowhere is not exists\n"},
        {"target is a file", [&](auto& p) { p.target = tmp / "file"; }, RES_NOT_FOUND, "file is not directory\n"},
        {"no frames", [](auto& p) { p.save_frames = 0; }, RES_INVALID_PARAM, "save_frames must be greater than 0\n"},
        {"no packing", [](auto& p) { p.packing_frames = 0; }, RES_INVALID_PARAM,
         "packing_frames must be greater than 0\n"},
        {"slot too narrow", [](auto& p) { p.img_formats[IMG_IR] = rec::makeFormat(14, 8); }, RES_INVALID_PARAM,
         "Image[1] format cannot be recorded : width=14 height=8 bpp=2 size=224\n"},
        {"one byte samples",
         [](auto& p) {
             // Size is lowered along with bpp, so the format stays consistent in itself and the
             // sample width is the only thing to object to.
             p.img_formats[IMG_DEPTH].bpp = 1;
             p.img_formats[IMG_DEPTH].size = p.img_formats[IMG_DEPTH].pixels;
         },
         RES_INVALID_PARAM, "Image[0] format cannot be recorded"},
        {"nothing to record", [](auto& p) { p.img_formats = ImageFormats{}; }, RES_INVALID_PARAM,
         "Unknown output kind : depth=0 ir=0 raw=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = test::recInfoParam(tmp.path(), kFormats, 5, 2);
        c.change(p);
        Record::Record recorder;
        Result r = RES_SUCCESS;
        const std::string text = logOf([&] { r = recorder.openRec(p); });
        EXPECT_EQ(r, c.expect);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // A refused open must not leave the recorder half open: a frame gets the same answer as
        // before any open.
        EXPECT_EQ(recorder.recFrame(test::makeFrame(kFormats, 0)), RES_INVALID_STATE);
    }
    // Nothing was created for any of them.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    // The one entry is the plain file made above; a second would be a recording directory left
    // behind by a refused open.
    EXPECT_EQ(entries, 1u);
}

// Closing an unopened recorder succeeds, while recording into one is refused. The second open is
// refused too, and the checks on getRecDir() show that the first recording is still there.
TEST(Record, OpenTwiceAndUseBeforeOpen) {
    TempDir tmp;
    Record::Record recorder;
    LogCapture log;
    EXPECT_EQ(recorder.closeRec(), RES_SUCCESS);
    EXPECT_EQ(recorder.recFrame(test::makeFrame(kFormats, 0)), RES_INVALID_STATE);
    ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), kFormats, 5, 2)), RES_SUCCESS);
    EXPECT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), kFormats, 5, 2)), RES_INVALID_STATE);
    const std::string text = log.take();
    EXPECT_NE(text.find("Not opened Record\n"), std::string::npos);
    EXPECT_NE(text.find("Already opened Record\n"), std::string::npos);
    // The info file exists as soon as openRec returns, but an image file comes only with a frame.
    // The write failure test relies on this to put its own file in place first.
    EXPECT_TRUE(std::filesystem::exists(recorder.getRecDir() / "RecInfo.json"));
    EXPECT_FALSE(std::filesystem::exists(recorder.getRecDir() / "RecImage_00000000.raw"))
        << "no image file before the first frame";
}

// The space needed is worked out from the whole recording before anything is created. Two limits
// apply: the recording itself must fit, and 1000000000 bytes must be left over afterwards.
TEST(Record, DiskCheckKeepsOneGigabyteFree) {
    TempDir tmp;
    // Five frames, matching the save_frames of 5 passed to openRec below. The packing of 2 plays
    // no part in the sum.
    const std::uint64_t needed = 5 * rec::frameBytes(kFormats);
    struct Case {
        std::uint64_t available;
        Result expect;
        const char* message;
    };
    // The first two cases sit on either side of the limit: exactly 1000000000 bytes left over
    // passes, one byte less is refused. The third is one byte short of the recording itself and
    // gets the other message.
    const Case cases[] = {
        {needed + 1000000000ull, RES_SUCCESS, ""},
        {needed + 999999999ull, RES_FULL, "disk space is under limit size : available = %llu sum = %llu\n"},
        {needed - 1, RES_FULL, "insufficient disk space : available = %llu sum = %llu\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.available);
        TempDir where;
        // Has to be in place before openRec asks for the free space, and goes at the end of each
        // pass so that the next case sets its own figure.
        test::FakeDiskSpace disk(c.available);
        Record::Record recorder;
        Result r = RES_SUCCESS;
        const std::string text = logOf([&] { r = recorder.openRec(test::recInfoParam(where.path(), kFormats, 5, 2)); });
        EXPECT_EQ(r, c.expect);
        if (c.expect != RES_SUCCESS) {
            char expected[200];
            // The case's message is a format string here, filled with the same two figures the
            // recorder should log. The passing case has an empty message and never gets this far.
            std::snprintf(expected, sizeof(expected), c.message, static_cast<unsigned long long>(c.available),
                          static_cast<unsigned long long>(needed));
            EXPECT_NE(text.find(expected), std::string::npos) << text;
            EXPECT_NE(text.find("checkDispCapacity error : result=10\n"), std::string::npos);
            EXPECT_TRUE(std::filesystem::is_empty(where.path())) << "no directory for a refused recording";
        }
    }
}

// The recording directory is named after the local time to the second, so two recordings begun in
// the same second under one target want the same name. The second must be refused rather than
// mixed into the first.
TEST(Record, SameSecondCollides) {
    TempDir tmp;
    // Occupy the names of the next few seconds, so the check does not depend on the clock.
    const std::time_t now = std::time(nullptr);
    // Takes the names from now to now + 9 seconds. Whichever of these seconds openRec falls in,
    // its name is already in use.
    for (int s = 0; s < 10; ++s) {
        const std::time_t t = now + s;
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof(name), "Rec_%Y%m%d_%H%M%S", &local);
        std::filesystem::create_directory(tmp / name);
    }
    Record::Record recorder;
    Result r = RES_SUCCESS;
    const std::string text = logOf([&] { r = recorder.openRec(test::recInfoParam(tmp.path(), kFormats, 5, 2)); });
    EXPECT_EQ(r, RES_INVALID_PARAM);
    // Which of the ten names was hit depends on the clock, so only the shape of the name is
    // checked: eight digits, an underscore, six digits.
    EXPECT_TRUE(std::regex_search(text, std::regex("Rec_\\d{8}_\\d{6} is already exists\n")));
    EXPECT_NE(text.find("createDirectory error : result=5\n"), std::string::npos);
}

TEST(Record, SwitchesFilesAndEnds) {
    struct Case {
        std::uint32_t save;
        std::uint16_t packing;
        std::vector<std::uint32_t> files; // records per image file
    };
    // With 7 frames at 3 per file the last file holds the odd one: 3, 3, 1. With 6 at 3 the end
    // falls on a file boundary. The outer cases are a single frame in a file with room for 5, and
    // a new file for every frame.
    const Case cases[] = {{1, 5, {1}}, {7, 3, {3, 3, 1}}, {6, 3, {3, 3}}, {12, 1, std::vector<std::uint32_t>(12, 1)}};
    const std::uint64_t F = rec::frameBytes(kFormats);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.save << "/" << c.packing);
        TempDir tmp;
        Record::Record recorder;
        ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), kFormats, c.save, c.packing)), RES_SUCCESS);
        for (std::uint32_t n = 0; n < c.save; ++n) {
            // RES_END comes with the last frame itself, which is still written, and not with the
            // call after it. For a save count of 1 the very first frame returns it.
            EXPECT_EQ(recorder.recFrame(test::makeFrame(kFormats, n)), n + 1 == c.save ? RES_END : RES_SUCCESS);
        }
        EXPECT_EQ(recorder.getRecFrames(), c.save);
        // Past the end: the file is closed and nothing more is written.
        {
            LogCapture log;
            // The answer is RES_FAILED here, not the RES_INVALID_STATE of a recorder that was
            // never opened.
            EXPECT_EQ(recorder.recFrame(test::makeFrame(kFormats, 99)), RES_FAILED);
            EXPECT_NE(log.take().find("image body write failed\n"), std::string::npos);
        }
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Image files hold nothing but records, so the size gives the count: a file of 3
            // records is exactly 3 * F bytes. This also shows that the late frame 99 added
            // nothing.
            EXPECT_EQ(std::filesystem::file_size(recorder.getRecDir() / rec::imgFileName(i)), c.files[i] * F);
        }
        // Looks for one file too many. In the 6 by 3 case this is file 2, which would exist if the
        // recorder opened the next file as soon as one was full.
        EXPECT_FALSE(std::filesystem::exists(recorder.getRecDir() / rec::imgFileName(c.files.size())));
    }
}

// A frame with too few samples must be refused before any of it reaches the file. Otherwise the
// good depth slot would be written alone and shift each record after it.
TEST(Record, ShortSampleArrayWritesNothing) {
    TempDir tmp;
    Record::Record recorder;
    ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), kFormats, 3, 5)), RES_SUCCESS);
    ASSERT_EQ(recorder.recFrame(test::makeFrame(kFormats, 0)), RES_SUCCESS);
    Frame bad = test::makeFrame(kFormats, 1);
    bad.images[IMG_IR].data.pop_back(); // the second slot: the first is fine
    {
        LogCapture log;
        EXPECT_EQ(recorder.recFrame(bad), RES_NO_DATA);
        EXPECT_TRUE(std::regex_search(log.take(), std::regex("\\[recFrame:\\d+\\] Image\\[1\\] buffer is empty\n")));
    }
    // Longer arrays are fine: exactly the format's samples are written.
    Frame longer = test::makeFrame(kFormats, 1);
    // The extra samples are 0xFFFF, so if they were written the next record would start inside
    // them and the comparison below would fail.
    longer.images[IMG_DEPTH].data.resize(longer.images[IMG_DEPTH].data.size() + 100, 0xFFFF);
    ASSERT_EQ(recorder.recFrame(longer), RES_SUCCESS);
    // RES_END on the third good frame shows that the refused one was not counted towards
    // save_frames.
    ASSERT_EQ(recorder.recFrame(test::makeFrame(kFormats, 2)), RES_END);

    // Every record is whole and in place.
    rec::RecReader reader;
    ASSERT_EQ(reader.load(recorder.getRecDir()), RES_SUCCESS);
    EXPECT_EQ(reader.layout().total, 3u);
    for (std::uint32_t n = 0; n < 3; ++n) {
        Frame out;
        test::sizeFrame(out, kFormats);
        ASSERT_EQ(reader.readFrame(out), RES_SUCCESS);
        // Record 1 was written from the lengthened frame but is compared with the plain one, so
        // the surplus must have been dropped.
        test::expectSameFrame(test::makeFrame(kFormats, n), out, kFormats);
    }
}

TEST(Record, WriteFailureIsReportedAndLeavesTheRecordingOpen) {
    // On Linux this device fails every write with "no space left". Where it is missing the test is
    // skipped rather than failed.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to fill";
    }
    TempDir tmp;
    Record::Record recorder;
    // The directory has to exist before the link can be put in it, and no image file is there
    // until the first frame. The link can therefore take the name the recorder is about to open.
    ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), kFormats, 4, 2)), RES_SUCCESS);
    // The first image file is a full disk.
    std::filesystem::create_symlink("/dev/full", recorder.getRecDir() / "RecImage_00000000.raw");
    LogCapture log;
    EXPECT_EQ(recorder.recFrame(test::makeFrame(kFormats, 0)), RES_FAILED);
    EXPECT_TRUE(std::regex_search(log.take(), std::regex("\\[recFrame:\\d+\\] image body write failed\n")));
    EXPECT_EQ(recorder.getRecFrames(), 0u) << "a frame that was not written is not counted";
    EXPECT_EQ(recorder.closeRec(), RES_SUCCESS);
}

// A write cut short half-way through a record (here by the file size limit, as a full disk would)
// leaves no partial record behind: a recorder that goes on writing keeps every later record in
// place.
TEST(Record, AFailedWriteLeavesOnlyWholeRecords) {
    TempDir tmp;
    Record::Record recorder;
    ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), kFormats, 3, 5)), RES_SUCCESS);
    ASSERT_EQ(recorder.recFrame(test::makeFrame(kFormats, 0)), RES_SUCCESS);
    const std::uint64_t F = rec::frameBytes(kFormats);
    // The file size limit holds for the whole process, so the old value is kept and put back as
    // soon as the one write is done.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the recorder can report.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Room for one and a half records: the first is already in the file, and the second is cut
    // after about F / 2 bytes. Only the soft limit is lowered, so it can be raised again without
    // privileges.
    limited.rlim_cur = static_cast<rlim_t>(F + F / 2);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    Result cut = RES_SUCCESS;
    {
        LogCapture log;
        cut = recorder.recFrame(test::makeFrame(kFormats, 1));
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Both settings are back before the first check, so a failing one cannot return early with the
    // limit still on.
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(cut, RES_FAILED);
    EXPECT_EQ(std::filesystem::file_size(recorder.getRecDir() / rec::imgFileName(0)), F) << "the partial record went";
    ASSERT_EQ(recorder.recFrame(test::makeFrame(kFormats, 2)), RES_SUCCESS);
    // The third frame to be written, although the fourth one offered: the failed frame 1 did not
    // count, so the end comes here.
    ASSERT_EQ(recorder.recFrame(test::makeFrame(kFormats, 3)), RES_END);

    rec::RecReader reader;
    ASSERT_EQ(reader.load(recorder.getRecDir()), RES_SUCCESS);
    ASSERT_EQ(reader.layout().total, 3u);
    // Frame 1 is the one that was cut short. Frame 2 follows frame 0 directly, and any leftover
    // bytes between them would spoil the comparison.
    for (const std::uint32_t n : {0u, 2u, 3u}) {
        Frame out;
        test::sizeFrame(out, kFormats);
        ASSERT_EQ(reader.readFrame(out), RES_SUCCESS);
        test::expectSameFrame(test::makeFrame(kFormats, n), out, kFormats);
    }
}

// Here openRec gets the camera itself in place of ready-made formats, and the info file is checked
// for what came from the device and what came from the caller.
TEST(Record, FromACamerasDescriptions) {
    // Declared before the camera, so it is installed when the camera is built and is destroyed
    // after it.
    test::ScriptedDeviceInstaller installer;
    Result r = RES_FAILED;
    Camera camera(CAMERA_USB, nullptr, r);
    ASSERT_EQ(camera.openDevice(0), RES_SUCCESS);

    TempDir tmp;
    Record::ConfigParam p;
    p.target = tmp.path();
    p.save_frames = 2;
    p.packing_frames = 2;
    p.camera = &camera;
    p.cam_dist = true;
    p.cam_bil_filt = true;
    Record::Record recorder;
    ASSERT_EQ(recorder.openRec(p), RES_SUCCESS);

    // Reads the file while the recording is still open: openRec alone must have completed it.
    const std::string text = [&] {
        std::ifstream in(recorder.getRecDir() / "RecInfo.json");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    EXPECT_NE(text.find("\"serial_no\": \"123456\""), std::string::npos);
    EXPECT_NE(text.find("\"cam_dist\": \"1\""), std::string::npos) << "the application's flag, not the camera's";
    EXPECT_NE(text.find("\"cam_bil_filt\": \"1\""), std::string::npos);
    EXPECT_NE(text.find("\"cam_med_filt\": \"0\""), std::string::npos);
    EXPECT_NE(text.find("\"description\": \"VGA 30fps\""), std::string::npos);
    EXPECT_NE(text.find("\"horz\": \"7000\""), std::string::npos);

    // The same recorder is used again below. Still open, it would refuse with RES_INVALID_STATE,
    // the very code expected for the closed camera.
    ASSERT_EQ(recorder.closeRec(), RES_SUCCESS);

    struct Case {
        const char* name;
        Camera* camera;
        Result expect;
        const char* message;
    };
    // Built but never given openDevice, so a query to it fails.
    Camera closed(CAMERA_USB, nullptr, r);
    const Case cases[] = {
        {"no camera", nullptr, RES_INVALID_PARAM, "Camera object is nullptr\n"},
        // The camera's own code comes back, with the query's message.
        {"camera not open", &closed, RES_INVALID_STATE, "CMD_IMG_FORMAT failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir other;
        p.target = other.path();
        p.camera = c.camera;
        LogCapture log;
        EXPECT_EQ(recorder.openRec(p), c.expect);
        EXPECT_NE(log.take().find(c.message), std::string::npos);
    }
}

} // namespace
} // namespace vsk
