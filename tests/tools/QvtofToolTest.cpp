// The qvtof command-line tool, run as a user runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>

#include "qvtof/LensConv.h"
#include "record/RecReader.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

// Runs the built qvtof binary as a child process through the shell and checks its exit status,
// both output streams and the files it leaves. The fixture's run() assembles the quoted command
// line and collects the result; synth() uses it to make a small recording and returns the
// directory the tool printed, which the tests then hand to other commands. Image data is checked
// independently of the tool: recordings are also read in-process with rec::RecReader and compared
// with what was exported or re-recorded. Status 2 is expected where the command line is misused, 1
// where a well-formed request cannot be carried out.
struct ToolRun {
    // Stays -1 when the pipe cannot be opened or the shell itself ends by a signal. WEXITSTATUS
    // gives 0 to 255, so -1 matches no status a test expects.
    int status = -1;
    std::string out;
    std::string err;
};

// Makes one shell word of `s`. Nothing is special to the shell inside single quotes except the
// quote itself, so that one closes the word, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty string becomes '' and so still counts as an argument.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Reads the whole file unchanged, zero bytes included. A file that cannot be opened yields an
// empty string rather than an error, so callers notice it through their size or content checks.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class QvtofTool : public testing::Test {
protected:
    // Runs qvtof with `args`; `env` ("NAME=value") is added to its environment.
    ToolRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::string cmd;
        // The assignments go through env, placed in front of the emulator prefix, so they reach
        // whatever is started after them. The test process's own environment is left alone.
        if (!env.empty()) {
            cmd = "env";
            for (const std::string& e : env) {
                cmd += " " + quote(e);
            }
            cmd += " ";
        }
        // The prefix is deliberately not quoted, since it may be empty or hold several words. No
        // blank is added after it, so a prefix that is not empty has to end in one.
        cmd += QVTOF_TEST_EMULATOR + quote(QVTOF_BIN);
        for (const std::string& a : args) {
            cmd += " " + quote(a);
        }
        // popen() hands back standard output only, so standard error goes to a file and the two
        // can be checked separately. Each run truncates the same file, which means two runs of one
        // fixture must not overlap.
        const std::filesystem::path err = tmp_ / "stderr.txt";
        cmd += " 2>" + quote(err.string());
        ToolRun r;
        FILE* pipe = ::popen(cmd.c_str(), "r");
        if (pipe == nullptr) {
            return r;
        }
        char buf[4096];
        std::size_t n = 0;
        // Drains the pipe to its end before pclose(), so a tool with much output is not stuck on a
        // full pipe. Appending by length keeps zero bytes.
        while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) {
            r.out.append(buf, n);
        }
        // pclose() waits for the command to end, so stderr.txt is complete when it is read below.
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = slurp(err);
        return r;
    }

    // A small recording of the synthetic scene.
    std::filesystem::path synth(const std::vector<std::string>& extra = {}) {
        // Five frames at two per file give files 0 and 1 with two frames each and file 2 with one.
        // The damage cases in VerifyReportsDamage count on this layout.
        std::vector<std::string> args = {
            "synth", "--out", (tmp_ / "out").string(), "--frames", "5", "--size", "64x48", "--packing", "2"};
        // Extra options come after the defaults, and tests repeat an option to replace its
        // default: with {"--frames", "1"} the tool sees --frames 5 and then --frames 1, and the
        // later one has to win.
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun r = run(args);
        // These are EXPECTs because a fatal gtest assertion can only be used in a function
        // returning void. After a failure the caller carries on with whatever path was printed.
        EXPECT_EQ(r.status, 0) << r.err;
        std::string dir = r.out;
        // The tool ends the printed path with a newline, which would otherwise become part of the
        // directory name.
        while (!dir.empty() && dir.back() == '\n') {
            dir.pop_back();
        }
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
        return dir;
    }

    test::TempDir tmp_;
};

TEST_F(QvtofTool, SynthInfoVerify) {
    const auto rec = synth({"--output", "depth-ir-raw", "--raw", "3", "--fps", "15"});
    EXPECT_TRUE(std::regex_match(rec.filename().string(), std::regex("Rec_\\d{8}_\\d{6}")));

    ToolRun r = run({"info", rec.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Frame 4 is alone in the third file, which is why RecImage_00000002.raw must be listed below.
    // The duration is frames over rate: 5 / 15 = 0.333 s.
    EXPECT_NE(r.out.find("Frames      5 of 5 requested, 2 per file"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Output      depth-ir-raw"), std::string::npos);
    EXPECT_NE(r.out.find("RAW G3 64x48"), std::string::npos);
    EXPECT_EQ(r.out.find("RAW G4"), std::string::npos);
    EXPECT_NE(r.out.find("15.00 fps"), std::string::npos);
    EXPECT_NE(r.out.find("RecImage_00000002.raw"), std::string::npos);
    EXPECT_NE(r.out.find("Duration    0.333 s"), std::string::npos);

    r = run({"info", rec.string(), "--json"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"frames\": 5,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"output\": \"depth-ir-raw\""), std::string::npos);
    EXPECT_EQ(r.out.front(), '{');

    r = run({"verify", rec.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ok: "), std::string::npos);
    EXPECT_NE(r.out.find("5 frames playable"), std::string::npos);
}

// Recordings are named after the second they start in: one started right after another one into
// the same directory waits for the next second instead of being refused.
TEST_F(QvtofTool, RecordingsStartedWithinOneSecondBothSucceed) {
    // Both runs write under the same parent directory, and one frame keeps the first short, so
    // that the second can start within the same second.
    const auto first = synth({"--frames", "1"});
    const auto second = synth({"--frames", "1"});
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(first));
}

TEST_F(QvtofTool, VerifyReportsDamage) {
    // `status` is 0 as long as at least one frame can still be played, even though a problem is
    // reported, and 1 when nothing can. `expect` and `summary` are both looked for on standard
    // output.
    struct Case {
        const char* name;
        void (*damage)(const std::filesystem::path&);
        int status;
        const char* expect;
        const char* summary; // each damage is one problem, told once
    };
    // Durations are the playable frames at 30 fps: 4 give 0.133 s, 5 give 0.167 s, 2 give 0.067 s.
    // In the gap case file 2 is intact but lies behind the missing file 1, so only the two frames
    // of file 0 count.
    const Case cases[] = {
        {"truncated last record",
         [](const std::filesystem::path& d) {
             // File 2 holds a single record, so losing 7 bytes leaves it with no whole one and
             // frames 0 to 3 remain.
             std::filesystem::resize_file(d / "RecImage_00000002.raw",
                                          std::filesystem::file_size(d / "RecImage_00000002.raw") - 7);
         },
         0, "problem: RecImage_00000002.raw is shorter than one frame record",
         "4 frames playable, 0.133 s, 1 problems"},
        {"partial record after whole ones",
         [](const std::filesystem::path& d) {
             // Three stray bytes follow the complete record of frame 4, so all five frames still
             // play and the message counts "3 of" a record.
             std::ofstream(d / "RecImage_00000002.raw", std::ios::app | std::ios::binary) << "xyz";
         },
         0, "problem: RecImage_00000002.raw ends in a partial frame record (3 of",
         "5 frames playable, 0.167 s, 1 problems"},
        {"gap", [](const std::filesystem::path& d) { std::filesystem::remove(d / "RecImage_00000001.raw"); }, 0,
         "problem: RecImage_00000001.raw is missing; 1 later image files are not played",
         "2 frames playable, 0.067 s, 1 problems"},
        {"no image files", [](const std::filesystem::path& d) { std::filesystem::remove(d / "RecImage_00000000.raw"); },
         1, "problem: RecImage_00000000.raw is missing", "(1 problems)"},
        {"first file cut to one whole record",
         [](const std::filesystem::path& d) {
             // The file holds two records of equal size, so half of it is exactly one whole
             // record. The damage is then a short count and not a partial record.
             std::filesystem::resize_file(d / "RecImage_00000000.raw",
                                          std::filesystem::file_size(d / "RecImage_00000000.raw") / 2);
         },
         0,
         "problem: RecImage_00000000.raw holds 1 frame records where 2 are expected; the files after it are not played",
         "1 frames playable, 0.033 s, 1 problems"},
        {"first file shorter than a record",
         [](const std::filesystem::path& d) { std::filesystem::resize_file(d / "RecImage_00000000.raw", 100); }, 1,
         "problem: RecImage_00000000.raw is shorter than one frame record (100 of", "(1 problems)"},
        {"bad metadata",
         [](const std::filesystem::path& d) {
             // The text is read completely before the same file is opened for writing, which
             // truncates it. If the pattern stopped matching the metadata, the recording would
             // stay valid and the expected status 1 would expose that.
             std::string text = slurp(d / "RecInfo.json");
             text = std::regex_replace(text, std::regex("\"fps\": \"[0-9]+\""), "\"fps\": \"99999\"");
             std::ofstream(d / "RecInfo.json") << text;
         },
         1, "problem: RecInfo.json is refused by the reader", "unplayable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case keeps damage from spilling into the next one. It also spares the
        // wait for a new second that recordings started into one directory need.
        test::TempDir where;
        const auto rec = synth({"--out", (where.path() / "o").string()});
        c.damage(rec);
        const ToolRun r = run({"verify", rec.string()});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
    }
    // The reader's own message reaches the user.
    test::TempDir where;
    const auto rec = synth({"--out", (where.path() / "o").string()});
    // An empty object is valid JSON, so the refusal has to come from the check for required
    // fields, and its text is expected on standard error rather than in the report.
    std::ofstream(rec / "RecInfo.json") << "{}";
    const ToolRun r = run({"verify", rec.string()});
    EXPECT_NE(r.err.find("Version.major is not exist"), std::string::npos) << r.err;
}

TEST_F(QvtofTool, ExportsOneImageInEachFormat) {
    const auto rec = synth();
    rec::RecReader reader;
    ASSERT_EQ(reader.load(rec), RES_SUCCESS);
    Frame frame;
    // readFrame() fills buffers that the caller provides, so every slot is sized from the
    // recording's formats first.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(reader.layout().info.formats[k].pixels, 0);
    }
    // Frame 3 is the second record of file 1, so this reference read, like the exports below, has
    // to go past the first file.
    ASSERT_EQ(reader.seekImgFile(3), RES_SUCCESS);
    ASSERT_EQ(reader.readFrame(frame), RES_SUCCESS);
    const std::vector<std::uint16_t>& ir = frame.images[IMG_IR].data;

    const auto raw = tmp_ / "ir.raw";
    ASSERT_EQ(
        run({"export", rec.string(), "--frame", "3", "--image", "ir", "--format", "raw", "--out", raw.string()}).status,
        0);
    const std::string bytes = slurp(raw);
    // Two bytes per sample: 64 * 48 * 2 = 6144. Being fatal, the check also keeps memcmp() from
    // running over a length that was not expected.
    ASSERT_EQ(bytes.size(), 64u * 48u * 2u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), ir.data(), bytes.size()));

    const auto csv = tmp_ / "ir.csv";
    // Options are written as --name=value here and as separate words in the raw export above, so
    // both spellings are exercised.
    ASSERT_EQ(run({"export", rec.string(), "--frame=3", "--image=ir", "--format=csv", "--out", csv.string()}).status,
              0);
    std::istringstream lines(slurp(csv));
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        if (rows == 0) {
            EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(ir[0]));
            EXPECT_EQ(line.back(), ',') << "every sample is followed by a comma";
            // The comma after the last sample is part of the format: 64 samples make 64 commas,
            // not 63.
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 64);
        }
        ++rows;
    }
    EXPECT_EQ(rows, 48);

    const auto png = tmp_ / "depth.png";
    ASSERT_EQ(
        run({"export", rec.string(), "--frame", "0", "--image", "depth", "--format", "png", "--out", png.string()})
            .status,
        0);
    const std::string p = slurp(png);
    // A PNG starts with an 8-byte signature and an IHDR chunk of 4 + 4 + 13 + 4 bytes, 33 in
    // total. Within it, width and height take bytes 16 to 23, so the bit depth is at 24 and the
    // colour type at 25. The fatal size check makes those indexes valid.
    ASSERT_GT(p.size(), 33u);
    EXPECT_EQ(p.substr(1, 3), "PNG");
    EXPECT_EQ(static_cast<unsigned char>(p[24]), 16) << "16-bit samples";
    EXPECT_EQ(static_cast<unsigned char>(p[25]), 0) << "greyscale";
}

// Frames of a recording by number, with the dropped-frame mark.
struct RecFrames {
    std::vector<Frame> frames;
    ImageFormats formats{};
};

// Reads from the start without seeking, so frames[i] is the i-th stored frame, whatever camera
// number it carries. In a copy with drops the two differ.
RecFrames readAll(const std::filesystem::path& dir) {
    RecFrames out;
    rec::RecReader reader;
    EXPECT_EQ(reader.load(dir), RES_SUCCESS);
    out.formats = reader.layout().info.formats;
    for (std::uint32_t n = 0; n < reader.layout().total; ++n) {
        // A new Frame with its own buffers for each pass, because the filled one is moved into the
        // result.
        Frame f;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            f.images[k].data.assign(out.formats[k].pixels, 0);
        }
        EXPECT_EQ(reader.readFrame(f), RES_SUCCESS);
        out.frames.push_back(std::move(f));
    }
    return out;
}

// Looks at the depth slot alone, so it counts frames and not images: a frame whose images all
// carry the mark counts once.
std::size_t countMarked(const RecFrames& r) {
    return static_cast<std::size_t>(std::count_if(r.frames.begin(), r.frames.end(), [](const Frame& f) {
        return (f.images[IMG_DEPTH].info.frm_err & FRM_ERR_DISCONTINUITY) != 0;
    }));
}

// Every frame of `copy` equals the original frame with the same number, mark aside.
void expectFramesOf(const RecFrames& original, const RecFrames& copy) {
    for (const Frame& f : copy.frames) {
        // The number serves as an index into `original`, which must therefore be complete and
        // numbered from 0. An empty copy passes without any comparison, so callers check the frame
        // count themselves.
        const std::uint32_t n = f.images[IMG_DEPTH].info.number;
        // Guards the index below. A failure leaves only this helper; the calling test continues.
        ASSERT_LT(n, original.frames.size());
        const Frame& o = original.frames[n];
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            EXPECT_EQ(f.images[k].data, o.images[k].data) << "frame " << n << " slot " << k;
            EXPECT_EQ(f.images[k].info.time.tv_nsec, o.images[k].info.time.tv_nsec);
            // The mark is masked out on the copy's side only, so the original must not carry it.
            EXPECT_EQ(f.images[k].info.frm_err & ~FRM_ERR_DISCONTINUITY, o.images[k].info.frm_err);
        }
    }
}

TEST_F(QvtofTool, PlayRecordsWhatItPlays) {
    // At 120 fps the 30 frames take a quarter of a second to play.
    const auto rec = synth({"--frames", "30", "--fps", "120"});
    const RecFrames original = readAll(rec);
    const auto out = tmp_ / "copy";
    const ToolRun r = run({"play", rec.string(), "--record", out.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("frames delivered 30 of 30, frames marked as dropped 0"), std::string::npos) << r.out;
    std::smatch m;
    // The directory is taken from the tool's own output, as its name depends on the second the
    // recording started.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("recorded 30 frames into (\\S+) \\(complete\\)")));
    const RecFrames copy = readAll(m[1].str());
    ASSERT_EQ(copy.frames.size(), 30u);
    expectFramesOf(original, copy);
    EXPECT_EQ(countMarked(copy), 0u);
}

TEST_F(QvtofTool, PlayWithASlowStageDropsAndCountsWhatItDropped) {
    const auto rec = synth({"--frames", "40", "--fps", "120"});
    const RecFrames original = readAll(rec);
    const auto out = tmp_ / "copy";
    // Frames fall due every 1000 / 120 = 8.3 ms. The delay has to make the stage slower than that,
    // or nothing is dropped and the bounds below fail.
    const ToolRun r = run({"play", rec.string(), "--record", out.string(), "--stage-delay", "25"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("frames delivered (\\d+) of 40, frames marked as dropped (\\d+)")))
        << r.out;
    const std::size_t delivered = std::stoul(m[1].str());
    const std::size_t marked = std::stoul(m[2].str());
    // How many frames get through depends on timing, so only bounds are checked here; the exact
    // counts are then compared with the recording. `marked` counts delivered frames that carry the
    // mark, not the frames lost.
    EXPECT_LT(delivered, 40u);
    EXPECT_GT(marked, 0u);
    std::smatch rm;
    ASSERT_TRUE(std::regex_search(r.out, rm, std::regex("recorded (\\d+) frames into (\\S+)")));
    EXPECT_EQ(std::stoul(rm[1].str()), delivered);
    const RecFrames copy = readAll(rm[2].str());
    EXPECT_EQ(copy.frames.size(), delivered) << "the printed counts are the recording's";
    EXPECT_EQ(countMarked(copy), marked);
    expectFramesOf(original, copy);
}

TEST_F(QvtofTool, PlayThroughTheLensStageRecordsCorrectedFrames) {
    const auto rec = synth({"--frames", "6", "--fps", "120"});
    const RecFrames original = readAll(rec);
    const auto out = tmp_ / "copy";
    const ToolRun r = run({"play", rec.string(), "--lens", "--undistort", "--record", out.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("failed on a frame"), std::string::npos) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("recorded 6 frames into (\\S+)")));
    const RecFrames copy = readAll(m[1].str());
    rec::RecLayout layout;
    ASSERT_EQ(rec::loadLayout(m[1].str(), layout), RES_SUCCESS);
    EXPECT_TRUE(layout.info.lens.cam_dist) << "recorded as corrected";
    // The expected images are computed here with the lens parameters and field of view stored in
    // the copy. This also checks that the recording kept the values the correction was made with.
    LensConv lens;
    ASSERT_EQ(lens.setLensPrm(layout.info.lens, layout.info.fov), RES_SUCCESS);
    ASSERT_EQ(lens.setFormat(layout.info.formats[IMG_DEPTH]), RES_SUCCESS);
    // Pairs frames by position, which holds only because all 6 are required to be recorded above;
    // with a drop, n would point at a different original.
    for (std::size_t n = 0; n < copy.frames.size(); ++n) {
        // Starts as a copy of the source image, so the output has a buffer of the right size and
        // matching image information before correctDist() writes to it.
        ImageData corrected = original.frames[n].images[IMG_DEPTH];
        ASSERT_EQ(lens.correctDist(original.frames[n].images[IMG_DEPTH], true, corrected), RES_SUCCESS);
        EXPECT_EQ(copy.frames[n].images[IMG_DEPTH].data, corrected.data) << n;
        EXPECT_NE(copy.frames[n].images[IMG_DEPTH].info.conv_stat & CONV_STAT_UNDISTORTED, 0);
    }
    // Without --lens there is no stage to undistort in, so the combination is refused as a usage
    // error.
    EXPECT_EQ(run({"play", rec.string(), "--undistort"}).status, 2);
}

TEST_F(QvtofTool, PlaySpeedStepsBeyondTheLimitsAreSaid) {
    const auto rec = synth({"--frames", "5", "--fps", "120"});
    // A refused speed step is only a warning: all 5 frames are still delivered and the status
    // stays 0. The value 1/5 below is rejected as an argument instead, before anything plays.
    ToolRun r = run({"play", rec.string(), "--speed", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("speed step refused"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("frames delivered 5 of 5"), std::string::npos) << r.out;
    r = run({"play", rec.string(), "--speed", "1/5"});
    EXPECT_EQ(r.status, 2);
    r = run({"play", (tmp_ / "nothing").string()});
    EXPECT_EQ(r.status, 1);
}

TEST_F(QvtofTool, ClearErrorsAndExitCodes) {
    // Holds depth only, which the export of an ir image below needs in order to be refused.
    const auto rec = synth({"--output", "depth"});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message; // on standard error
    };
    // Frames count from 0, so 5 is the first number beyond a recording of 5. The recording's
    // parent exists as a directory, so it passes the directory check that /nonexistent/rec fails
    // and is refused one step later, as not playable.
    const Case cases[] = {
        {{}, 2, "Usage: qvtof COMMAND"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"synth"}, 2, "--out DIR is required"},
        {{"synth", "--out", "x", "--size", "10x10"}, 2, "--size must be WxH"},
        {{"synth", "--out", "x", "--output", "color"}, 2, "--output must be depth, ir"},
        {{"synth", "--out", "x", "--fps", "200"}, 2, "--fps must be a rate from 1 to 120"},
        {{"synth", "--out", "x", "--frames", "0"}, 2, "--frames must be a whole number from 1"},
        {{"synth", "--out", "x", "--raw", "5"}, 2, "--raw must be a whole number from 3 to 4"},
        {{"synth", "--out", "x", "--bogus"}, 2, "unknown option --bogus"},
        {{"info"}, 2, "give one recording directory"},
        {{"info", "/nonexistent/rec"}, 1, "/nonexistent/rec is not a directory"},
        {{"info", rec.parent_path().string()}, 1, "is not a playable recording"},
        {{"export", rec.string(), "--frame", "0", "--image", "depth", "--format", "raw"}, 2, "--out is required"},
        {{"export", rec.string(), "--frame", "5", "--image", "depth", "--format", "raw", "--out", "/tmp/x"},
         1,
         "frame 5 is beyond the recording's 5 frames"},
        {{"export", rec.string(), "--frame", "0", "--image", "ir", "--format", "raw", "--out", "/tmp/x"},
         1,
         "the recording has no ir image (it holds depth)"},
        {{"export", rec.string(), "--frame", "0", "--image", "depth", "--format", "bmp", "--out", "/tmp/x"},
         2,
         "--format must be raw, csv, png or ply"},
        {{"export", rec.string(), "--frame", "0", "--image", "depth", "--format", "raw", "--out", "/nonexistent/x"},
         1,
         "cannot write /nonexistent/x"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // Help that was asked for goes to standard output with status 0, whereas the usage text for a
    // missing command is an error on standard error with status 2.
    for (const char* command : {"synth", "info", "verify", "export", "play"}) {
        const ToolRun r = run({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find(std::string("Usage: qvtof ") + command), std::string::npos);
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
}

// Metadata that would crash a reader or make it size gigabytes: every command that reads a
// recording says why it refuses it and exits 1, without a signal and without writing.
TEST_F(QvtofTool, HostileRecordingsFailCleanly) {
    const auto good = synth();
    // Builds a copy of the good recording in which only RecInfo.json differs. The image files stay
    // valid, so a refusal can only come from the metadata.
    const auto edited = [&](const char* name, const std::function<std::string(std::string)>& edit) {
        const auto dir = tmp_ / name;
        std::filesystem::create_directory(dir);
        for (const auto& entry : std::filesystem::directory_iterator(good)) {
            std::filesystem::copy_file(entry.path(), dir / entry.path().filename());
        }
        // The text is taken from `good` and not from the copy: the stream on the left is opened
        // first and has already emptied the copy's file when the right side is evaluated.
        std::ofstream(dir / "RecInfo.json", std::ios::trunc) << edit(slurp(good / "RecInfo.json"));
        return dir;
    };
    struct Case {
        std::filesystem::path dir;
        const char* message;
    };
    // Each edit breaks one limit. A 4097x48 image has only 196656 pixels, far below the pixel
    // limit, so it is the side of 4096 that it exceeds. The nested text goes 60000 levels deep,
    // where a recursive parser without a depth limit could run out of stack.
    const Case cases[] = {
        {edited("wide",
                [](std::string t) {
                    // Changes the full and the active width together, so they still agree and the
                    // size limit is what the reader objects to.
                    return std::regex_replace(t, std::regex("\"(width|active_w)\": \"64\""), "\"$1\": \"4097\"");
                }),
         "Depth image 4097x48 is over the largest image (4096x4096, 4194304 pixels)"},
        {edited("bpp1",
                [](std::string t) { return std::regex_replace(t, std::regex("\"bpp\": \"2\""), "\"bpp\": \"1\""); }),
         "Depth image has 1 bytes per sample; recordings hold 2"},
        {edited("bpp4",
                [](std::string t) { return std::regex_replace(t, std::regex("\"bpp\": \"2\""), "\"bpp\": \"4\""); }),
         "Depth image has 4 bytes per sample; recordings hold 2"},
        {edited("nested", [](const std::string&) { return std::string(60000, '[') + std::string(60000, ']'); }),
         "RecInfo.json cannot be read : nested deeper than 16 levels"},
    };
    for (const Case& c : cases) {
        const auto out = tmp_ / "image.raw";
        // Only export is given `out`, yet its absence is checked after every command. The time
        // limit on play bounds the run should the recording be accepted after all.
        const std::vector<std::vector<std::string>> commands = {
            {"info", c.dir.string()},
            {"verify", c.dir.string()},
            {"export", c.dir.string(), "--frame", "0", "--image", "depth", "--format", "raw", "--out", out.string()},
            {"play", c.dir.string(), "--seconds", "20"},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(c.dir.filename().string() + " " + args[0]);
            const ToolRun r = run(args);
            // Exactly 1 also rules out a crash: death by a signal shows up as -1, or as 128 plus
            // the signal number where the shell reports it.
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

TEST_F(QvtofTool, InfoOnAFifoReturnsAtOnce) {
    const auto rec = synth();
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and none
    // does here. The tool has to look at the file type before it opens the file.
    const auto fifo = rec / "RecInfo.json";
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Run on another thread so that a tool that hangs can be noticed and released. The future's
    // destructor waits for the task, so the test could not simply leave it behind.
    auto done = std::async(std::launch::async, [&] { return run({"info", rec.string()}); });
    if (done.wait_for(test::kDeadline) != std::future_status::ready) {
        // Not a fatal assertion, since the release below must still run.
        ADD_FAILURE() << "qvtof info waits for a writer of " << fifo;
        // Release it: a writer that comes and goes ends its wait.
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            // With O_NONBLOCK the open fails at once while nobody reads the FIFO, so this thread
            // cannot get stuck too. When it succeeds, the reader's open returns, and the close
            // gives it end of file. The loop repeats this in case the tool opens the FIFO again.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    const ToolRun r = done.get();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(fifo.string() + " is not a regular file"), std::string::npos) << r.err;
}

TEST_F(QvtofTool, ExportRefusesWorldPlacementsItCannotHold) {
    const auto rec = synth();
    const auto out = tmp_ / "cloud.ply";
    const auto exportWith = [&](const char* option, const char* value) {
        return run({"export", rec.string(), "--frame", "0", "--format", "ply", "--world", option, value, "--out",
                    out.string()});
    };
    struct Case {
        const char* option;
        const char* value;
        int status;
        const char* message;
    };
    // Offsets must fit 16 signed bits: 40000 is above 32767 and -32769 is one below the minimum.
    // The infinite and not-a-number offsets must fail the same check, although a nan compares
    // false with both limits. Rotations have no such range in their message and are refused with
    // status 1 instead of 2.
    const Case cases[] = {
        {"--offset", "40000,0,0", 2, "--offset must be X,Y,Z in millimetres, each from -32768 to 32767"},
        {"--offset", "0,-32769,0", 2, "--offset must be X,Y,Z"},
        {"--offset", "0,0,nan", 2, "--offset must be X,Y,Z"},
        {"--offset", "inf,0,0", 2, "--offset must be X,Y,Z"},
        {"--rotation", "nan,0,0", 1, "the world rotation is refused (RES_INVALID_PARAM)"},
        {"--rotation", "0,inf,0", 1, "the world rotation is refused (RES_INVALID_PARAM)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        const ToolRun r = exportWith(c.option, c.value);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << "nothing is written";
    }
    // The extremes the 16 bits hold are placements like any other.
    const ToolRun r = exportWith("--offset", "32767,-32768,0");
    // This has to come after the loop, because it creates the file whose absence the loop checks.
    // It also shows that the same command succeeds once the value is acceptable.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(QvtofTool, ListsCameras) {
    const ToolRun emulated = run({"list"}, {"QVTOF_EMULATOR=1"});
    EXPECT_EQ(emulated.status, 0) << emulated.err;
    EXPECT_EQ(emulated.out, "0 : QV ToF Camera (emulated)\n");

    // With these options the ids are 2 and 4, so an id has to be taken from the list and cannot be
    // derived from a camera's position in it.
    const ToolRun two = run({"list"}, {"QVTOF_EMULATOR=cameras=2,webcam"});
    EXPECT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.out, "2 : QV ToF Camera (emulated) #1\n4 : QV ToF Camera (emulated) #2\n");

    // An invalid emulator option is reported on standard error but does not make the command fail.
    const ToolRun bad = run({"list"}, {"QVTOF_EMULATOR=cameras=99"});
    EXPECT_NE(bad.err.find("QVTOF_EMULATOR : unknown or invalid option \"cameras=99\""), std::string::npos) << bad.err;
    EXPECT_EQ(bad.status, 0) << "the other options still apply";

    EXPECT_EQ(run({"list", "extra"}).status, 2);
    // Where a USB bus exists a real camera might be attached, so the case of no camera is checked
    // only on machines without one. The variable is set to 0 so that an inherited value cannot
    // bring in an emulated camera.
    if (!std::filesystem::exists("/sys/bus/usb/devices")) {
        // This machine has no USB bus at all.
        const ToolRun none = run({"list"}, {"QVTOF_EMULATOR=0"});
        EXPECT_EQ(none.status, 1);
        EXPECT_EQ(none.out, "");
        EXPECT_NE(none.err.find("qvtof list: no ToF camera is connected\n"), std::string::npos) << none.err;
    }
}

TEST_F(QvtofTool, TheEmulatedCameraShownRecordedAndPlayed) {
    const std::vector<std::string> emu = {"QVTOF_EMULATOR=1"};
    const ToolRun info = run({"info", "--device", "0"}, emu);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Camera      0 \"QV ToF Camera (emulated)\" (/dev/video0)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("firmware 3.1."), std::string::npos);
    EXPECT_NE(info.out.find("* 0   \"VGA Depth/IR/Raw 30fps\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Light times 600 (100-1000)"), std::string::npos);
    EXPECT_EQ(run({"info", "--device", "6"}, emu).status, 1);

    // Mode 1 is chosen instead of mode 0 so that the info output further down proves the mode was
    // applied and stored with the recording.
    const ToolRun rec = run({"record", "--device", "0", "--frames", "12", "--out", (tmp_ / "cam").string(), "--mode",
                             "1", "--output", "depth", "--lens"},
                            emu);
    ASSERT_EQ(rec.status, 0) << rec.err;
    // record prints the directory on standard output and its summary on standard error, so `out`
    // without the newline is the path.
    std::string dir = rec.out;
    while (!dir.empty() && dir.back() == '\n') {
        dir.pop_back();
    }
    // (How many follow lost frames depends on how busy the machine is: the camera does not wait.)
    EXPECT_NE(rec.err.find("qvtof record: 12 frames recorded, "), std::string::npos) << rec.err;
    const ToolRun verify = run({"verify", dir});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("12 frames playable"), std::string::npos) << verify.out;
    const ToolRun recInfo = run({"info", dir});
    EXPECT_NE(recInfo.out.find("Mode        1 \"QVGA thinned Depth/IR 60fps\""), std::string::npos) << recInfo.out;
    EXPECT_NE(recInfo.out.find("Output      depth\n"), std::string::npos);

    // A live camera has no fixed number of frames per run, so only the presence of the count is
    // checked.
    const ToolRun play = run({"play", "--device", "0", "--seconds", "1"}, emu);
    EXPECT_EQ(play.status, 0) << play.err;
    EXPECT_NE(play.out.find("frames delivered "), std::string::npos) << play.out;

    struct Bad {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // The cases with status 2 are refused on their arguments, so a bare "x" serves as directory.
    // Those with status 1 first need the camera's modes and get a path inside the temporary
    // directory. The id 70000 does not fit the 16 bits of a device id; cut down, it would become
    // 70000 - 65536 = 4464.
    const Bad bad[] = {
        {{"record", "--frames", "5", "--out", "x"}, 2, "--device N is needed"},
        {{"record", "--device", "0", "--frames", "5", "--seconds", "1", "--out", "x"},
         2,
         "either --frames or --seconds"},
        {{"record", "--device", "0", "--frames", "5"}, 2, "--out DIR is needed"},
        {{"record", "--device", "0", "--frames", "5", "--out", (tmp_ / "x").string(), "--mode", "3"},
         1,
         "the camera does not offer mode 3"},
        {{"record", "--device", "0", "--frames", "5", "--out", (tmp_ / "x").string(), "--mode", "1", "--output", "raw"},
         1,
         "the current mode does not offer output raw"},
        {{"play", "--device", "0", "--speed", "2"}, 2, "--speed is for recordings"},
        {{"record", "--device", "70000", "--frames", "5", "--out", "x"}, 2, "--device"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[0] + " " + b.message);
        // The emulated camera is present in every case, so none of the refusals can be due to a
        // missing device.
        const ToolRun r = run(b.args, emu);
        EXPECT_EQ(r.status, b.status);
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace vsk
