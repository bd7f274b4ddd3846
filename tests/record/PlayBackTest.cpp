// The playback device through the camera facade: round trips, descriptions, speed, seek, jumps,
// the end of data, pacing and damaged recordings.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include "core/CameraAccess.h"
#include "qvtof/Camera.h"
#include "record/PlayBack.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using test::LogCapture;
using test::TempDir;

// The checks here are EXPECT rather than ASSERT because a fatal assertion needs a function
// returning void. Opening is expected to succeed even for a missing or unplayable recording: the
// device then has an empty target, and the refusal comes from startCapture as RES_NOT_FOUND.
std::unique_ptr<Camera> openPlayback(const std::filesystem::path& dir) {
    PlayBack::ConfigParam param{dir};
    Result r = RES_FAILED;
    auto camera = std::make_unique<Camera>(CAMERA_PLAYBACK, &param, r);
    EXPECT_EQ(r, RES_SUCCESS);
    EXPECT_EQ(camera->openDevice(0), RES_SUCCESS);
    return camera;
}

// The `current` it returns is the index of the frame due next, not of the one last delivered:
// after frame 0 it reads 1, and after the last of seven frames it reads 7, equal to the total. If
// the query fails, the zeroed value comes back along with a recorded test failure.
PlayBack::PlayTime playTime(Camera& c) {
    PlayBack::PlayTime t{};
    EXPECT_EQ(c.getProperty(CMD_PLAY_TIME, &t), RES_SUCCESS);
    return t;
}

PlayStatus playStatus(Camera& c) {
    PlayStatus s{};
    EXPECT_EQ(c.getProperty(CMD_PLAY_STATUS, &s), RES_SUCCESS);
    return s;
}

// Only the frame index matters in the request. The first member is passed as 0, yet a refused seek
// logs the recording's own total, as in "set:6, total:6". The result is returned unchecked so that
// callers can test refusals too.
Result seek(Camera& c, std::uint32_t frame) {
    PlayBack::PlayTime t{0, frame};
    return c.setProperty(CMD_PLAY_TIME, &t);
}

// Six kinds times three packings give eighteen recordings, each written, opened and played through
// to the end and round again. The packing is the number of frames per image file, so the loop
// covers one record per file, several per file, and a file that never fills.
TEST(PlayBackRoundTrip, EveryOutputKindAndPacking) {
    struct Kind {
        const char* name;
        ImgOutKind kind;
        int rawGroups;
    };
    const Kind kinds[] = {
        {"depth", OUT_DEPTH, 4},
        {"ir", OUT_IR, 4},
        {"depth+ir", OUT_DEPTH_IR, 4},
        {"depth+ir+raw3", OUT_DEPTH_IR_RAW, 3},
        {"depth+ir+raw4", OUT_DEPTH_IR_RAW, 4},
        {"raw4", OUT_RAW, 4},
    };
    // Seven is not a multiple of three, so packing 3 gives files of 3, 3 and 1 records and the
    // last one is partly filled. Packing 1 gives seven files and packing 100 puts everything into
    // one.
    constexpr std::uint32_t kFrames = 7;
    for (const Kind& k : kinds) {
        for (std::uint16_t packing : {1, 3, 100}) {
            SCOPED_TRACE(testing::Message() << k.name << " packing " << packing);
            TempDir tmp;
            const ImageFormats f = test::formatsFor(k.kind, 24, 5, k.rawGroups);
            const auto dir = test::writeRecording(tmp.path(), f, kFrames, packing);
            auto camera = openPlayback(dir);

            ImgOutKind kind = OUT_DEPTH;
            ASSERT_EQ(camera->getProperty(CMD_IMG_KINDS, &kind), RES_SUCCESS);
            EXPECT_EQ(kind, k.kind);
            ImageFormats formats;
            ASSERT_EQ(camera->getProperty(CMD_IMG_FORMAT, &formats), RES_SUCCESS);
            EXPECT_EQ(formats, f);

            ASSERT_EQ(camera->startCapture(), RES_SUCCESS);
            Frame frame;
            test::sizeFrame(frame, f, 0x5A5A);
            // Sized as recorded, the frame is written whole (every 0x5A5A goes, as the comparison
            // below shows): a reused record needs no clearing first.
            EXPECT_TRUE(CameraAccess::writesEverySample(*camera, frame));
            // With three raw groups the fourth raw slot has no format in the recording. Giving it
            // three samples means part of the frame will survive a capture, so writesEverySample
            // has to turn false, and the values are checked again after the last frame.
            if (k.rawGroups == 3) {
                frame.images[IMG_RAW_G4].data.assign(3, 0x1111); // an unused slot stays untouched
                EXPECT_FALSE(CameraAccess::writesEverySample(*camera, frame));
            }
            for (std::uint32_t n = 0; n < kFrames; ++n) {
                ASSERT_EQ(camera->capture(frame, true), RES_SUCCESS) << "frame " << n;
                test::expectSameFrame(test::makeFrame(f, n), frame, f);
                // The position moves on with each delivery, so it reads 1 after frame 0 and 7
                // after frame 6.
                EXPECT_EQ(playTime(*camera).current, n + 1);
            }
            if (k.rawGroups == 3) {
                EXPECT_EQ(frame.images[IMG_RAW_G4].data, std::vector<std::uint16_t>(3, 0x1111));
            }
            // The end is reported by a capture of its own after the last frame, and that same call
            // rewinds the position to 0. Capturing stays on, so no new startCapture is needed
            // before the next pass.
            EXPECT_EQ(camera->capture(frame, true), RES_END);
            EXPECT_EQ(playTime(*camera).current, 0u);
            // After the end, playback starts over.
            ASSERT_EQ(camera->capture(frame, true), RES_SUCCESS);
            test::expectSameFrame(test::makeFrame(f, 0), frame, f);
        }
    }
}

TEST(PlayBackRoundTrip, InterruptedRecordingPlaysItsWholeRecords) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 24, 5);
    // Five frames at three per file leave frames 3 and 4 in file 1, so the half record appended
    // there follows frame 4. The stream is a temporary and is closed at the end of its statement,
    // which puts the bytes in the file before the player opens it.
    const auto dir = test::writeRecording(tmp.path(), f, 5, 3);
    // The recorder died half-way through a sixth record.
    std::ofstream(dir / "RecImage_00000001.raw", std::ios::binary | std::ios::app)
        << std::string(rec::frameBytes(f) / 2, '\x7f');
    auto camera = openPlayback(dir);
    EXPECT_EQ(playTime(*camera).total, 5u);
    ASSERT_EQ(camera->startCapture(), RES_SUCCESS);
    Frame frame;
    test::sizeFrame(frame, f);
    // The half record must not show up as a sixth frame or as a read error: after frame 4 the
    // capture reports the ordinary end of data.
    for (std::uint32_t n = 0; n < 5; ++n) {
        ASSERT_EQ(camera->capture(frame, true), RES_SUCCESS);
        test::expectSameFrame(test::makeFrame(f, n), frame, f);
    }
    EXPECT_EQ(camera->capture(frame, true), RES_END);
}

TEST(PlayBackDevice, DescriptionsComeFromTheRecording) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR_RAW, 24, 5, 3);
    const auto dir = test::writeRecording(tmp.path(), f, 4, 2, 3000);
    // Rebuilds the metadata that writeRecording is expected to have stored, so the arguments have
    // to stay the same as in the call above. Nothing in this test starts a capture: the
    // descriptions must be there as soon as the device is open.
    const Record::RecInfoParam written = test::recInfoParam(tmp.path(), f, 4, 2, 3000);
    auto camera = openPlayback(dir);

    std::vector<ConnDevice> list;
    ASSERT_EQ(camera->getDeviceList(list), RES_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 0);
    EXPECT_EQ(list[0].name, "PlayBack");

    DeviceInfo dev;
    ASSERT_EQ(camera->getProperty(CMD_DEV_INFO, &dev), RES_SUCCESS);
    EXPECT_EQ(dev.serial_no, written.dev_info.serial_no);
    EXPECT_EQ(dev.firm_ver.revision, 7);
    EXPECT_EQ(dev.map_ver.minor, 2);
    LensInfo lens;
    ASSERT_EQ(camera->getProperty(CMD_LENS_INFO, &lens), RES_SUCCESS);
    EXPECT_EQ(lens.dist, written.lens_info.dist);
    EXPECT_EQ(lens.focal_len, written.lens_info.focal_len);
    EXPECT_FALSE(lens.cam_dist);
    CamPostFilt filt;
    ASSERT_EQ(camera->getProperty(CMD_POST_FILT, &filt), RES_SUCCESS);
    EXPECT_TRUE(filt.cam_med_filt);
    EXPECT_FALSE(filt.cam_bil_filt);
    EXPECT_TRUE(filt.cam_fly_p_filt);
    std::vector<ModeInfo> modes;
    ASSERT_EQ(camera->getProperty(CMD_MODE_LIST, &modes), RES_SUCCESS);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].id, 7);
    EXPECT_EQ(modes[0].description, written.mode_info.description);
    EXPECT_EQ(modes[0].out_kinds, std::vector<ImgOutKind>{OUT_DEPTH_IR_RAW});
    EXPECT_EQ(modes[0].crop_x, 16);
    // Rates are in hundredths of a frame per second, so 3000 means 30 fps. The play status further
    // down uses the same unit.
    EXPECT_EQ(modes[0].fps, 3000);
    std::filesystem::path target;
    ASSERT_EQ(camera->getProperty(CMD_PLAY_TARGET, &target), RES_SUCCESS);
    EXPECT_EQ(target, dir);
    EXPECT_EQ(playTime(*camera).total, 4u);
    EXPECT_EQ(playStatus(*camera).state, PlayBack::PLAY_STOP);
    EXPECT_EQ(playStatus(*camera).fps, 3000);

    // Camera settings are not the playback's to change.
    LogCapture log;
    ImgOutKind kind = OUT_DEPTH;
    EXPECT_EQ(camera->setProperty(CMD_IMG_KINDS, &kind), RES_NOT_SUPPORTED);
    LightTimesInfo lt;
    EXPECT_EQ(camera->getProperty(CMD_LIGHT_TIMES, &lt), RES_NOT_SUPPORTED);
    unsigned char mode = 7;
    // The recording offers one mode, id 7. Choosing it again is accepted as a request that changes
    // nothing, while any other id, such as 6, is out of range rather than unsupported.
    EXPECT_EQ(camera->setProperty(CMD_MODE, &mode), RES_SUCCESS);
    mode = 6;
    EXPECT_EQ(camera->setProperty(CMD_MODE, &mode), RES_OUT_OF_RANGE);
    EXPECT_EQ(camera->setProperty(CMD_DEV_INFO, &dev), RES_NOT_SUPPORTED);
    EXPECT_EQ(camera->getProperty(20, &dev), RES_NOT_SUPPORTED);
    EXPECT_EQ(camera->getProperty(CMD_PLAY_TIME, nullptr), RES_INVALID_ARG);
    const std::string text = log.take();
    // The digits after the function name are matched by a pattern, so the test does not depend on
    // their value. The property number after the colon is matched exactly.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[setExtProperty:\\d+\\] Unknown Property : 0\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[getExtProperty:\\d+\\] Unknown Property : 20\n")));
}

TEST(PlayBackDevice, OpeningAndTargets) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH, 24, 5);
    const auto good = test::writeRecording(tmp.path(), f, 3, 2);
    {
        LogCapture log;
        auto camera = openPlayback(tmp / "missing");
        EXPECT_EQ(camera->startCapture(), RES_NOT_FOUND);
        EXPECT_NE(log.take().find("Target is Not exist\n"), std::string::npos);
        // The state is checked before the device id: the same id 1 gives RES_NOT_FOUND on the
        // camera below, which is not open yet.
        EXPECT_EQ(camera->openDevice(1), RES_INVALID_STATE) << "already open";
    }
    {
        // Built by hand because openPlayback would already have opened device 0, and this block
        // needs a camera that is still closed.
        PlayBack::ConfigParam param{good};
        Result r = RES_FAILED;
        Camera camera(CAMERA_PLAYBACK, &param, r);
        LogCapture log;
        EXPECT_EQ(camera.openDevice(1), RES_NOT_FOUND);
        EXPECT_NE(log.take().find("Invalid Device : 1\n"), std::string::npos);
    }

    // Setting a target: a bad one changes nothing, a good one replaces the recording.
    auto camera = openPlayback(std::filesystem::path());
    // The second recording differs from the first in kind, size and frame count (9 against 3), so
    // a description left over from the first one would be noticed after the switch.
    const ImageFormats g = test::formatsFor(OUT_IR, 40, 6);
    std::filesystem::create_directory(tmp / "second");
    const auto other = test::writeRecording(tmp / "second", g, 9, 4);
    std::filesystem::create_directory(tmp / "broken");
    std::filesystem::copy_file(other / "RecInfo.json", tmp / "broken" / "RecInfo.json");
    std::filesystem::path target = good;
    ASSERT_EQ(camera->setProperty(CMD_PLAY_TARGET, &target), RES_SUCCESS);
    {
        LogCapture log;
        target = tmp / "broken"; // metadata of nine frames, but no image file
        EXPECT_EQ(camera->setProperty(CMD_PLAY_TARGET, &target), RES_NOT_FOUND);
        target = tmp / "nowhere";
        EXPECT_EQ(camera->setProperty(CMD_PLAY_TARGET, &target), RES_NOT_FOUND);
        // All three refusals run one after another on the same camera, so the checks below also
        // show that a series of failures leaves the good recording loaded, with its formats and
        // its total of 3.
        EXPECT_EQ(camera->setProperty(CMD_PLAY_TARGET, nullptr), RES_INVALID_ARG);
        const std::string text = log.take();
        EXPECT_NE(text.find("RecImage_.raw is not exist\n"), std::string::npos);
        EXPECT_NE(text.find("nowhere is not exist\n"), std::string::npos);
        EXPECT_NE(text.find("Failed to set Target path\n"), std::string::npos);
    }
    std::filesystem::path current;
    ASSERT_EQ(camera->getProperty(CMD_PLAY_TARGET, &current), RES_SUCCESS);
    EXPECT_EQ(current, good);
    ImageFormats formats;
    ASSERT_EQ(camera->getProperty(CMD_IMG_FORMAT, &formats), RES_SUCCESS);
    EXPECT_EQ(formats, f) << "a failed load leaves the descriptions of the loaded recording";
    EXPECT_EQ(playTime(*camera).total, 3u);

    target = other;
    ASSERT_EQ(camera->setProperty(CMD_PLAY_TARGET, &target), RES_SUCCESS);
    ASSERT_EQ(camera->getProperty(CMD_IMG_FORMAT, &formats), RES_SUCCESS);
    EXPECT_EQ(formats, g);
    EXPECT_EQ(playTime(*camera).total, 9u);

    ASSERT_EQ(camera->startCapture(), RES_SUCCESS);
    // A target can be changed on an open device but not while it captures. The path is the one
    // accepted a few lines earlier, so the state alone causes the refusal.
    EXPECT_EQ(camera->setProperty(CMD_PLAY_TARGET, &target), RES_INVALID_STATE);
}

// Recordings whose metadata would have the player size gigabytes or parse without end are
// refused as targets, and as the target a device opens with.
TEST(PlayBackDevice, HostileMetadataIsRefused) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 32, 8);
    const auto good = test::writeRecording(tmp.path(), f, 3, 2);
    // Derives a recording from the good one: its metadata goes through `edit`, and an image file
    // of the requested length is put beside it. The length follows the edited sizes, so that the
    // metadata is what gets the recording refused and not a file that is too short for it.
    const auto hostile = [&](const char* name, const std::function<std::string(std::string)>& edit,
                             std::uint64_t imageBytes) {
        const auto dir = tmp / name;
        std::filesystem::create_directory(dir);
        std::ifstream in(good / "RecInfo.json");
        std::ofstream(dir / "RecInfo.json") << edit({std::istreambuf_iterator<char>(in), {}});
        // resize_file works only on a file that exists, so an empty one is created first; the
        // temporary stream has closed it again by the next statement.
        std::ofstream(dir / "RecImage_00000000.raw");
        std::filesystem::resize_file(dir / "RecImage_00000000.raw", imageBytes); // sparse
        return dir;
    };
    // The patterns rely on numbers being stored as quoted strings with one space after the colon.
    // If the writer's layout changed, nothing would match and the recording would stay playable.
    // The frame is 32 by 8 so that widths and heights can be told apart by value; `$1` keeps
    // whichever key matched.
    const auto sized = [](std::string text) {
        text = std::regex_replace(text, std::regex("\"(width|active_w)\": \"32\""), "\"$1\": \"4097\"");
        return std::regex_replace(text, std::regex("\"(height|active_h)\": \"8\""), "\"$1\": \"4097\"");
    };
    const auto bpp4 = [](std::string text) {
        return std::regex_replace(text, std::regex("\"bpp\": \"2\""), "\"bpp\": \"4\"");
    };
    // Ignores the original text and returns 60000 opening brackets followed by as many closing
    // ones. That is balanced, valid JSON, so its depth is the only ground for refusing it.
    const auto nested = [](const std::string&) { return std::string(60000, '[') + std::string(60000, ']'); };
    struct Case {
        std::filesystem::path dir;
        Result result;
        const char* message;
    };
    const Case cases[] = {
        {hostile("sized", sized, 2 * (4097ull * 4097 * 2 + 4097 * 2)), RES_INVALID_PARAM,
         "Depth image 4097x4097 is over the largest image"},
        {hostile("bpp4", bpp4, 2 * (32 * 8 * 4 + 32 * 4)), RES_INVALID_PARAM,
         "Depth image has 4 bytes per sample; recordings hold 2"},
        {hostile("nested", nested, 0), RES_NOT_FOUND, "nested deeper than 16 levels"},
    };
    auto camera = openPlayback(good);
    // One camera goes through all cases, so each round also starts from whatever the refusal
    // before it left behind. The target and formats must still be those of the good recording
    // every time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir.filename().string());
        {
            LogCapture log;
            std::filesystem::path target = c.dir;
            EXPECT_EQ(camera->setProperty(CMD_PLAY_TARGET, &target), c.result);
            EXPECT_NE(log.take().find(c.message), std::string::npos);
        }
        std::filesystem::path current;
        ASSERT_EQ(camera->getProperty(CMD_PLAY_TARGET, &current), RES_SUCCESS);
        EXPECT_EQ(current, good);
        ImageFormats formats;
        ASSERT_EQ(camera->getProperty(CMD_IMG_FORMAT, &formats), RES_SUCCESS);
        EXPECT_EQ(formats, f);

        LogCapture log;
        auto opened = openPlayback(c.dir);
        // `current` still holds the good path from the check above, so an empty result shows that
        // the query overwrote it. Opening therefore succeeds with no recording loaded, and
        // startCapture reports that.
        ASSERT_EQ(opened->getProperty(CMD_PLAY_TARGET, &current), RES_SUCCESS);
        EXPECT_TRUE(current.empty()) << current;
        EXPECT_EQ(opened->startCapture(), RES_NOT_FOUND);
    }
}

// Each case writes six frames at two per file, which gives files 0, 1 and 2, and then damages
// them. Damage to the first file makes the recording unplayable; damage to a later one shortens it
// to the frames before the damage.
TEST(PlayBackDevice, DamagedImageFiles) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH, 24, 5);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::uint32_t total; // 0: the recording cannot be played
    };
    // Ten bytes cannot hold even one record, since the 24x5 samples alone take 240 bytes at two
    // bytes each. With file 1 removed or replaced by a directory, the total is 2: file 2 is
    // intact, but the files are followed by number and the run stops at the first one that cannot
    // be used.
    const Case cases[] = {
        {"short first file",
         [&](const std::filesystem::path& d) { std::filesystem::resize_file(d / "RecImage_00000000.raw", 10); }, 0},
        {"no image files", [](const std::filesystem::path& d) { std::filesystem::remove(d / "RecImage_00000000.raw"); },
         0},
        {"gap in the numbers",
         [](const std::filesystem::path& d) { std::filesystem::remove(d / "RecImage_00000001.raw"); }, 2},
        {"image file is a directory",
         [](const std::filesystem::path& d) {
             std::filesystem::remove(d / "RecImage_00000001.raw");
             std::filesystem::create_directory(d / "RecImage_00000001.raw");
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir where;
        const auto dir = test::writeRecording(where.path(), f, 6, 2);
        c.damage(dir);
        LogCapture log;
        auto camera = openPlayback(dir);
        std::filesystem::path target;
        ASSERT_EQ(camera->getProperty(CMD_PLAY_TARGET, &target), RES_SUCCESS);
        if (c.total == 0) {
            EXPECT_TRUE(target.empty()) << "a recording that cannot load is dropped at open";
            EXPECT_EQ(camera->startCapture(), RES_NOT_FOUND);
            continue;
        }
        EXPECT_EQ(playTime(*camera).total, c.total);
        ASSERT_EQ(camera->startCapture(), RES_SUCCESS);
        Frame frame;
        test::sizeFrame(frame, f);
        // Two frames come and then RES_END, exactly as if the recording had been made that short.
        // The damage does not surface as an error in the middle of playback.
        for (std::uint32_t n = 0; n < c.total; ++n) {
            ASSERT_EQ(camera->capture(frame, true), RES_SUCCESS);
        }
        EXPECT_EQ(camera->capture(frame, true), RES_END);
    }
}

TEST(PlayBackDevice, ShortBufferReadsNothing) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 24, 5);
    auto camera = openPlayback(test::writeRecording(tmp.path(), f, 3, 3));
    ASSERT_EQ(camera->startCapture(), RES_SUCCESS);
    Frame frame;
    test::sizeFrame(frame, f);
    // Removing a single sample is enough for the slot to be refused, even though the message calls
    // it empty. The depth slot before it is still large enough, so a reader that checked each slot
    // just before filling it would already have consumed part of the record.
    frame.images[IMG_IR].data.pop_back(); // a later slot is short
    {
        LogCapture log;
        EXPECT_EQ(camera->capture(frame, true), RES_NO_DATA);
        EXPECT_NE(log.take().find("Image[1] buffer is empty\n"), std::string::npos);
    }
    EXPECT_EQ(playTime(*camera).current, 0u);
    // With the buffer mended, the first frame comes whole: nothing of the record was consumed.
    test::sizeFrame(frame, f);
    for (std::uint32_t n = 0; n < 3; ++n) {
        ASSERT_EQ(camera->capture(frame, true), RES_SUCCESS);
        test::expectSameFrame(test::makeFrame(f, n), frame, f);
    }
}

// ---------------------------------------------------------------------------------------------
// Speed, pause, seek and jumps

class PlayBackControl : public testing::Test {
protected:
    // Leaves the device open but stopped, so that tests can check what is refused before
    // startCapture. It also sizes `frame_`, without which the captures would fail for want of
    // buffers.
    void open(std::uint32_t frames, std::uint16_t packing, std::uint16_t fps) {
        formats_ = test::formatsFor(OUT_DEPTH_IR, 24, 5);
        camera_ = openPlayback(test::writeRecording(tmp_.path(), formats_, frames, packing, fps));
        test::sizeFrame(frame_, formats_);
    }

    struct Step {
        unsigned short id;
        Result expect;
        // State and rate are those expected after the step, including after a refused one, where
        // they have to equal the values from before.
        PlayBack::PlayState state;
        std::uint16_t fps;
    };
    // Runs the steps in order on one device, so each expectation builds on the step before it. For
    // speed steps the check works both ways: `slower` or `faster` must be true when the step is
    // going to succeed and false when it is going to be refused. The commands here carry no value,
    // hence the null argument.
    void steps(const std::vector<Step>& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            LogCapture log;
            // The status tells beforehand whether a speed step will be taken (players disable
            // their buttons by it).
            const PlayStatus before = playStatus(*camera_);
            if (list[i].id == CMD_PLAY_SLOW) {
                EXPECT_EQ(before.slower, list[i].expect == RES_SUCCESS);
            }
            if (list[i].id == CMD_PLAY_FAST) {
                EXPECT_EQ(before.faster, list[i].expect == RES_SUCCESS);
            }
            EXPECT_EQ(camera_->setProperty(list[i].id, nullptr), list[i].expect);
            const PlayStatus s = playStatus(*camera_);
            EXPECT_EQ(s.state, list[i].state);
            EXPECT_EQ(s.fps, list[i].fps);
        }
    }

    Result next(bool wait = true) {
        return camera_->capture(frame_, wait);
    }
    // Meaningful only after a successful capture, as `frame_` keeps its old contents otherwise.
    // The subtraction is unsigned, so a number below 1000 wraps to a huge value and fails the
    // comparison instead of passing as a small index.
    std::uint32_t number(ImageKind k = IMG_DEPTH) const {
        return frame_.images[k].info.number - 1000; // makeFrame numbers frames from 1000
    }
    // Looks at every slot of the frame, not just those the recording has images for, and is true
    // only if all of them carry the mark.
    bool marked() const {
        for (const ImageData& image : frame_.images) {
            if ((image.info.frm_err & FRM_ERR_DISCONTINUITY) == 0) {
                return false;
            }
        }
        return true;
    }

    // Declared before `camera_`, so it is destroyed after it: the camera lets go of the recording
    // before its directory object goes away.
    TempDir tmp_;
    ImageFormats formats_;
    std::unique_ptr<Camera> camera_;
    Frame frame_;
};

TEST_F(PlayBackControl, SpeedStepsAt30Fps) {
    open(5, 5, 3000);
    using PB = PlayBack::PlayState;
    steps({{CMD_PLAY_FAST, RES_INVALID_STATE, PB::PLAY_STOP, 3000},
           {CMD_PLAY_PAUSE, RES_INVALID_STATE, PB::PLAY_STOP, 3000}});
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    // The steps are 1/3, 1/2, 1, 2, 3 and 4 times the recorded 3000, and a further step down to
    // 1/4 would be too slow. The state follows from the side of normal speed the rate is on, so
    // 1500 is still PLAY_SLOW on the way back up. No frame is captured in this test: setProperty
    // alone changes the status.
    steps({
        {CMD_PLAY_SLOW, RES_SUCCESS, PB::PLAY_SLOW, 1500},
        {CMD_PLAY_SLOW, RES_SUCCESS, PB::PLAY_SLOW, 1000},
        {CMD_PLAY_SLOW, RES_OUT_OF_RANGE, PB::PLAY_SLOW, 1000}, // 750 is below 10 fps
        {CMD_PLAY_FAST, RES_SUCCESS, PB::PLAY_SLOW, 1500},
        {CMD_PLAY_FAST, RES_SUCCESS, PB::PLAY_NORMAL, 3000},
        {CMD_PLAY_FAST, RES_SUCCESS, PB::PLAY_FAST, 6000},
        {CMD_PLAY_FAST, RES_SUCCESS, PB::PLAY_FAST, 9000},
        {CMD_PLAY_FAST, RES_SUCCESS, PB::PLAY_FAST, 12000},
        {CMD_PLAY_FAST, RES_OUT_OF_RANGE, PB::PLAY_FAST, 12000}, // index 6 is the last
        // Pausing while fast resumes at normal speed.
        {CMD_PLAY_PAUSE, RES_SUCCESS, PB::PLAY_PAUSE, 3000},
        {CMD_PLAY_FAST, RES_INVALID_STATE, PB::PLAY_PAUSE, 3000},
        {CMD_PLAY_SLOW, RES_INVALID_STATE, PB::PLAY_PAUSE, 3000},
        {CMD_PLAY_PAUSE, RES_SUCCESS, PB::PLAY_NORMAL, 3000},
    });
    ASSERT_EQ(camera_->stopCapture(), RES_SUCCESS);
    EXPECT_EQ(playStatus(*camera_).state, PlayBack::PLAY_STOP);
}

TEST_F(PlayBackControl, SpeedLimitsAt120Fps) {
    open(5, 5, 12000);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    using PB = PlayBack::PlayState;
    // The limits fall the other way round here. At 120 fps twice the speed is already refused,
    // while the quarter step, 3000, is well above 10 fps and is allowed. Slowing down ends there
    // because the list of steps does, not because of the lowest rate.
    steps({
        {CMD_PLAY_FAST, RES_OUT_OF_RANGE, PB::PLAY_NORMAL, 12000},
        {CMD_PLAY_SLOW, RES_SUCCESS, PB::PLAY_SLOW, 6000},
        {CMD_PLAY_SLOW, RES_SUCCESS, PB::PLAY_SLOW, 4000},
        {CMD_PLAY_SLOW, RES_SUCCESS, PB::PLAY_SLOW, 3000},
        {CMD_PLAY_SLOW, RES_OUT_OF_RANGE, PB::PLAY_SLOW, 3000}, // index 0 is the last
    });
}

TEST_F(PlayBackControl, SeekAcrossFiles) {
    open(12, 3, 12000);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 1u);
    EXPECT_FALSE(marked());
    // With three frames per file, 10 / 3 = 3 with remainder 1, which gives the file and the record
    // within it. Playback stood at frame 2 in file 0, so the seek has to skip two whole files.
    ASSERT_EQ(seek(*camera_, 10), RES_SUCCESS); // file 3, record 1
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 10u);
    EXPECT_TRUE(marked());
    test::expectSameFrame(
        test::makeFrame(formats_, 10),
        [&] {
            // Works on a copy with the mark cleared, because makeFrame builds the frame as it was
            // recorded and the mark is added on playback. Everything else must match. The cast is
            // there because `~` yields an int, wider than the 16-bit field.
            Frame f = frame_;
            for (ImageData& i : f.images) {
                i.info.frm_err &= static_cast<std::uint16_t>(~FRM_ERR_DISCONTINUITY);
            }
            return f;
        }(),
        formats_);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 11u);
    EXPECT_FALSE(marked()) << "only the frame after the seek is marked";
    // Back into an earlier file, and within the open one.
    ASSERT_EQ(seek(*camera_, 4), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 4u);
    ASSERT_EQ(seek(*camera_, 3), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 3u);
    EXPECT_EQ(playTime(*camera_).current, 4u);
}

TEST_F(PlayBackControl, SeekLimitsAndTheEnd) {
    open(6, 4, 12000);
    {
        LogCapture log;
        EXPECT_EQ(seek(*camera_, 2), RES_INVALID_STATE) << "stopped";
        ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
        // Frame indexes run from 0 to 5, so the total itself is the first value refused.
        EXPECT_EQ(seek(*camera_, 6), RES_OUT_OF_RANGE);
        EXPECT_NE(log.take().find("Target time is over total time(set:6, total:6)\n"), std::string::npos);
    }
    // The capture side takes one request per frame: the start, then the seek.
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 0u);
    ASSERT_EQ(seek(*camera_, 5), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 5u);
    EXPECT_EQ(playTime(*camera_).current, 6u);
    EXPECT_EQ(next(), RES_END);
    EXPECT_EQ(playTime(*camera_).current, 0u);
    // The end has rewound the position, so the next capture starts a new pass at frame 0 rather
    // than repeating frame 5 or the end.
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 0u);
}

TEST_F(PlayBackControl, JumpsAreClamped) {
    open(10, 4, 12000);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(next(), RES_SUCCESS);
    }
    // The cases depend on their order. Frames 0 to 2 are out, so playback stands at 3: forward 2
    // lands on 5 and leaves 6; back 4 lands on 2 and leaves 3; forward 1000 stops at the last
    // frame, 9, and leaves 10; back 1000 stops at 0 and leaves 1; forward 0 lands on 1. Even that
    // last jump, which skips nothing, marks its frame.
    struct Case {
        unsigned short id;
        std::uint32_t frames;
        std::uint32_t lands;
    };
    // Each jump counts from where playback stands: the frame after the one just delivered.
    const Case cases[] = {
        {CMD_PLAY_JUMP_FWD, 2, 5},    {CMD_PLAY_JUMP_BWD, 4, 2}, {CMD_PLAY_JUMP_FWD, 1000, 9},
        {CMD_PLAY_JUMP_BWD, 1000, 0}, {CMD_PLAY_JUMP_FWD, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " by " << c.frames);
        ASSERT_EQ(camera_->setProperty(c.id, &c.frames), RES_SUCCESS);
        ASSERT_EQ(next(), RES_SUCCESS);
        EXPECT_EQ(number(), c.lands);
        EXPECT_TRUE(marked());
    }
    LogCapture log;
    // Unlike the pause and speed commands, a jump needs its frame count, so a null value is
    // refused.
    EXPECT_EQ(camera_->setProperty(CMD_PLAY_JUMP_FWD, nullptr), RES_INVALID_ARG);
}

TEST_F(PlayBackControl, SeekWhilePausedDeliversOneMarkedFrame) {
    open(8, 3, 12000);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    ASSERT_EQ(camera_->setProperty(CMD_PLAY_PAUSE, nullptr), RES_SUCCESS);
    // No capture has run since the pause, so the pause and the seek are both outstanding here. A
    // single blocking capture must still return frame 6 instead of blocking on the pause.
    ASSERT_EQ(seek(*camera_, 6), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 6u);
    EXPECT_TRUE(marked());
    EXPECT_EQ(playStatus(*camera_).state, PlayBack::PLAY_PAUSE);
    // Nothing more while paused.
    EXPECT_EQ(next(false), RES_NOT_FOUND);
    EXPECT_EQ(playTime(*camera_).current, 7u);
    // Resuming continues after the sought frame.
    ASSERT_EQ(camera_->setProperty(CMD_PLAY_PAUSE, nullptr), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS);
    EXPECT_EQ(number(), 7u);
    // Frame 7 directly follows the frame 6 already shown, so nothing was skipped and there is no
    // mark: the mark belongs to the seek, not to the resume.
    EXPECT_FALSE(marked());
}

TEST_F(PlayBackControl, NonBlockingCapture) {
    open(4, 4, 3000);
    EXPECT_EQ(next(false), RES_NOT_FOUND) << "stopped";
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    // A cancel is a blocking capture's business; a non-blocking one drops it.
    ASSERT_EQ(camera_->cancel(), RES_SUCCESS);
    Result r = RES_NOT_FOUND;
    // RES_NOT_FOUND here means that no frame is due yet, so it is polled until something else
    // comes back. Any other result ends the loop and is checked afterwards, so a RES_CANCELED from
    // the earlier cancel would fail the test instead of being polled away.
    ASSERT_TRUE(test::waitFor([&] {
        r = next(false);
        return r != RES_NOT_FOUND;
    }));
    EXPECT_EQ(r, RES_SUCCESS);
    EXPECT_EQ(number(), 0u);
    // A seek is delivered at once, marked.
    ASSERT_EQ(seek(*camera_, 3), RES_SUCCESS);
    ASSERT_EQ(next(false), RES_SUCCESS);
    EXPECT_EQ(number(), 3u);
    EXPECT_TRUE(marked());
}

TEST_F(PlayBackControl, RequestsOfAnEarlierRunDoNotReachTheNextOne) {
    open(4, 4, 12000);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    // Both requests are left for the stop and restart to clear. If the cancel survived, the first
    // capture would return RES_CANCELED; if the seek survived, it would deliver frame 3 with a
    // mark instead of an unmarked frame 0.
    ASSERT_EQ(camera_->cancel(), RES_SUCCESS); // no capture takes it
    ASSERT_EQ(seek(*camera_, 3), RES_SUCCESS);
    ASSERT_EQ(camera_->stopCapture(), RES_SUCCESS);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    ASSERT_EQ(next(), RES_SUCCESS) << "neither the old cancel nor the old seek";
    EXPECT_EQ(number(), 0u);
    EXPECT_FALSE(marked());
}

// A pause right after the start: the capture that takes the start request does not set the state
// back to playing, so the status says paused from the pause on.
TEST_F(PlayBackControl, APauseRightAfterTheStartHolds) {
    open(8, 4, 3000);
    ASSERT_EQ(camera_->startCapture(), RES_SUCCESS);
    ASSERT_EQ(camera_->setProperty(CMD_PLAY_PAUSE, nullptr), RES_SUCCESS);
    EXPECT_EQ(playStatus(*camera_).state, PlayBack::PLAY_PAUSE);
    // The start request is served first, so this capture returns a frame although the status
    // already says paused.
    ASSERT_EQ(next(), RES_SUCCESS); // takes the start
    EXPECT_EQ(playStatus(*camera_).state, PlayBack::PLAY_PAUSE);
    EXPECT_EQ(next(false), RES_NOT_FOUND); // takes the pause
    EXPECT_EQ(playStatus(*camera_).state, PlayBack::PLAY_PAUSE);
    // The same command pauses and resumes depending on the state. Had one of the captures set the
    // state back to playing, this press would pause again instead of resuming.
    ASSERT_EQ(camera_->setProperty(CMD_PLAY_PAUSE, nullptr), RES_SUCCESS);
    EXPECT_EQ(playStatus(*camera_).state, PlayBack::PLAY_NORMAL) << "and a second press resumes";
}

// The pacing measured on a clock of the test's own, which only moves when the device waits: the
// waits between frames are the recorded interval divided by each speed step.
TEST_F(PlayBackControl, EverySpeedStepChangesTheIntervalBetweenFrames) {
    const ImageFormats formats = test::formatsFor(OUT_DEPTH_IR, 24, 5);
    // The first measurement and the ten speed steps take three frames each, 33 in all, so 60
    // frames are enough to keep the end of data out of the measurements. At ten per file the run
    // also crosses from one file to the next.
    const PlayBack::ConfigParam config{test::writeRecording(tmp_.path(), formats, 60, 10, 3000)};
    PlayBack::PlayBack device(&config);
    PlayBack::PlayBack::Clock::time_point now{};
    std::vector<long long> waits;
    // Each wait is noted and then moves `now` forward by exactly that amount, so the device sees
    // the time it asked for go by without the test sleeping.
    device.setPacingClock([&] { return now; },
                          [&](std::chrono::microseconds d) {
                              waits.push_back(d.count());
                              now += d;
                          });
    ASSERT_EQ(device.openDevice(0), RES_SUCCESS);
    ASSERT_EQ(device.startCapture(), RES_SUCCESS);
    // The device is driven directly here, so the test itself has to supply the lock that capture
    // takes and, further down, the camera state that setProperty takes.
    std::recursive_mutex lock;
    Frame frame;
    test::sizeFrame(frame, formats);
    // The wait before each of three frames, at the speed in force.
    const auto interval = [&] {
        waits.clear();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(device.capture(frame, lock, true), RES_SUCCESS);
        }
        EXPECT_EQ(waits.size(), 3u) << "one wait per frame";
        // Returns the last of the three waits, by which time two frames have already been played
        // at the speed in force. The empty case needs its guard because EXPECT does not stop the
        // lambda, and back() on an empty vector is undefined.
        return waits.empty() ? 0.0 : static_cast<double>(waits.back());
    };
    EXPECT_NEAR(interval(), 1e6 / 30, 1) << "the recorded 30 fps";
    struct SpeedStep {
        unsigned short id;
        Result expect;
        double fps;
    };
    // Climbs from the recorded 30 fps to the top, is refused once, then goes down through every
    // step to the bottom and is refused again. The refused entries repeat the rate before them
    // because the interval must not change.
    const SpeedStep speedSteps[] = {
        {CMD_PLAY_FAST, RES_SUCCESS, 60},       {CMD_PLAY_FAST, RES_SUCCESS, 90}, {CMD_PLAY_FAST, RES_SUCCESS, 120},
        {CMD_PLAY_FAST, RES_OUT_OF_RANGE, 120}, {CMD_PLAY_SLOW, RES_SUCCESS, 90}, {CMD_PLAY_SLOW, RES_SUCCESS, 60},
        {CMD_PLAY_SLOW, RES_SUCCESS, 30},       {CMD_PLAY_SLOW, RES_SUCCESS, 15}, {CMD_PLAY_SLOW, RES_SUCCESS, 10},
        {CMD_PLAY_SLOW, RES_OUT_OF_RANGE, 10},
    };
    for (const SpeedStep& st : speedSteps) {
        SCOPED_TRACE(testing::Message() << (st.id == CMD_PLAY_FAST ? "faster" : "slower") << " to " << st.fps);
        LogCapture log;
        EXPECT_EQ(device.setProperty(st.id, CAM_CAPTURING, nullptr), st.expect);
        // Waits are whole microseconds, hence the tolerance of 1: at 90 fps the exact interval is
        // 11111.1, and at 10 fps it is 100000. Measuring after each step shows that the pacing
        // itself follows the speed, not just the reported status.
        EXPECT_NEAR(interval(), 1e6 / st.fps, 1);
    }
}

} // namespace
} // namespace vsk
