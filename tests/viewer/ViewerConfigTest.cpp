// The viewer's settings file: what the reader accepts field by field, what it falls back to, and
// what the writer puts in the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/ViewerConfig.h"
#include "qvtof/PostFilterThread.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace vsk {
namespace {

namespace pt = boost::property_tree;

// Exercises the reader and the writer of the settings file against real files in a temporary
// directory that each test gets afresh. Most tests write a default record, change its JSON through
// a property tree and read it back with defaults that differ from a fresh record. Where a value
// ends up then tells whether it came from the file or from the defaults. The other tests cover
// files refused as a whole, the setting aside of an unreadable one, and the writer's own output
// and failures.
class ConfigFile : public ::testing::Test {
protected:
    std::filesystem::path file() const {
        return tmp.path() / kViewerConfigFile;
    }
    // The file a default record writes, changed by `edit`.
    void writeEdited(const std::function<void(pt::ptree&)>& edit) {
        ASSERT_EQ(writeConfigFile(ViewerConfig{}, file()), RES_SUCCESS);
        pt::ptree tree;
        pt::read_json(file().string(), tree);
        edit(tree);
        pt::write_json(file().string(), tree);
    }
    static pt::ptree array(const std::vector<std::string>& values) {
        pt::ptree a;
        for (const auto& v : values) {
            pt::ptree e;
            e.put_value(v);
            // A child with an empty key is an array element to Boost's JSON writer. With no values
            // the node stays bare and is written as an empty string rather than as [].
            a.push_back({"", e});
        }
        return a;
    }
    // Defaults unlike a fresh record, so that falling back shows.
    static ViewerConfig otherDefaults() {
        ViewerConfig d;
        d.cameraMode = 7;
        d.recordDir = "/defaults";
        d.gain = 3.0f;
        d.offset = {5, 6, 7};
        d.rotation = {1.5f, 2.5f, 3.5f};
        return d;
    }
    test::TempDir tmp;
};

TEST_F(ConfigFile, MissingBrokenOrOtherVersionGivesTheDefaults) {
    const ViewerConfig defaults = otherDefaults();
    ViewerConfig out;
    // A value found in neither set of defaults, so the comparison shows that the output is
    // overwritten even when the read fails.
    out.jumpTime = 99;
    EXPECT_EQ(readConfigFile(defaults, out, file()), RES_NOT_FOUND);
    EXPECT_EQ(out, defaults);

    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // reader opens the file.
    std::ofstream(file()) << "{ \"Version\": ";
    out = ViewerConfig{};
    EXPECT_EQ(readConfigFile(defaults, out, file()), RES_NOT_FOUND);
    EXPECT_EQ(out, defaults);

    // The version written is 1.1.0, and a 2 in any of its three places refuses the whole file.
    for (const char* key : {"Version.minor", "Version.major", "Version.revision"}) {
        writeEdited([&](pt::ptree& t) {
            t.put(key, "2");
            // A valid setting beside the wrong version. If it were taken over, the mode would be 3
            // and not the default 7.
            t.put("Camera.mode", "3");
        });
        out = ViewerConfig{};
        EXPECT_EQ(readConfigFile(defaults, out, file()), RES_NOT_FOUND) << key;
        EXPECT_EQ(out, defaults) << key;
    }
    writeEdited([](pt::ptree& t) { t.get_child("Version").erase("revision"); }); // missing: 0, so 1.1.0
    EXPECT_EQ(readConfigFile(defaults, out, file()), RES_SUCCESS);
}

// One edit and its outcome: the dotted path of the key, the text put there, and a test on the
// record read back.
struct FieldCase {
    const char* key;
    const char* value;
    std::function<bool(const ViewerConfig&)> expect;
};

TEST_F(ConfigFile, EachFieldFallsBackAloneWhenItsValueIsOutOfRange) {
    const ViewerConfig d = otherDefaults();
    // A refused value gives way to the caller's default, not to the value of a fresh record: a
    // gain of 60 yields 3, where a fresh record has 20. Bounds are inclusive, so 0.1 and 50 pass
    // while 0.09 does not. The text has to be a plain number from end to end, which rules out "
    // 12", "12abc", "0x10", "inf" and the overflowing "1e400". 256 for packing is refused rather
    // than wrapped to 0, and "False" does not count as a boolean, so fast_proc stays on.
    const FieldCase cases[] = {
        {"ViewSettings.Gain", "60", [](const ViewerConfig& c) { return c.gain == 3.0f; }},
        {"ViewSettings.Gain", "50", [](const ViewerConfig& c) { return c.gain == 50.0f; }},
        {"ViewSettings.Gain", "0.1", [](const ViewerConfig& c) { return c.gain == 0.1f; }},
        {"ViewSettings.Gain", "0.09", [](const ViewerConfig& c) { return c.gain == 3.0f; }},
        {"ViewSettings.Gamma", "5.5", [](const ViewerConfig& c) { return c.gamma == 2.0f; }},
        {"Window.width", "16385", [](const ViewerConfig& c) { return c.windowWidth == 0; }},
        {"Window.width", "2200", [](const ViewerConfig& c) { return c.windowWidth == 2200; }},
        {"Window.height", "-1", [](const ViewerConfig& c) { return c.windowHeight == 0; }},
        {"Camera.Record.packing", "0", [](const ViewerConfig& c) { return c.recordPacking == 60; }},
        {"Camera.Record.packing", "255", [](const ViewerConfig& c) { return c.recordPacking == 255; }},
        {"Camera.Record.packing", "256", [](const ViewerConfig& c) { return c.recordPacking == 60; }},
        {"PostProcess.PointCloud.pcd_coord", "2", [](const ViewerConfig& c) { return c.pcdCoord == 0; }},
        {"PostProcess.PointCloud.pcd_coord", "1", [](const ViewerConfig& c) { return c.pcdCoord == 1; }},
        {"PlayBack.jump_time", "0", [](const ViewerConfig& c) { return c.jumpTime == 10; }},
        {"Camera.mode", "12abc", [](const ViewerConfig& c) { return c.cameraMode == 7; }},
        {"Camera.mode", " 12", [](const ViewerConfig& c) { return c.cameraMode == 7; }},
        {"Camera.mode", "-1", [](const ViewerConfig& c) { return c.cameraMode == 7; }},
        {"Camera.mode", "255", [](const ViewerConfig& c) { return c.cameraMode == 255; }},
        {"PostFilter.FlyingPixel.threshold", "65536", [](const ViewerConfig& c) { return c.flyingThreshold == 130; }},
        {"PostFilter.FlyingPixel.threshold", "8000", [](const ViewerConfig& c) { return c.flyingThreshold == 8000; }},
        // The post-filter parameters within the filter stage's own bounds only.
        {"PostFilter.FlyingPixel.threshold", "8001", [](const ViewerConfig& c) { return c.flyingThreshold == 130; }},
        {"PostFilter.Median.ksize", "0", [](const ViewerConfig& c) { return c.medianKsize == 3; }},
        {"PostFilter.Median.ksize", "5", [](const ViewerConfig& c) { return c.medianKsize == 5; }},
        {"PostFilter.Bilateral.ksize", "4", [](const ViewerConfig& c) { return c.bilateralKsize == 3; }},
        {"PostFilter.FlyingPixel.ksize", "7", [](const ViewerConfig& c) { return c.flyingKsize == 3; }},
        {"PostFilter.Bilateral.sigma_depth", "inf", [](const ViewerConfig& c) { return c.sigmaDepth == 500.0; }},
        {"PostFilter.Bilateral.sigma_depth", "0x10", [](const ViewerConfig& c) { return c.sigmaDepth == 500.0; }},
        {"PostFilter.Bilateral.sigma_depth", "-2.5", [](const ViewerConfig& c) { return c.sigmaDepth == 500.0; }},
        {"PostFilter.Bilateral.sigma_depth", "2.5", [](const ViewerConfig& c) { return c.sigmaDepth == 2.5; }},
        {"PostFilter.Bilateral.sigma_space", "0", [](const ViewerConfig& c) { return c.sigmaSpace == 1.0; }},
        {"PostFilter.Bilateral.sigma_ir", "1e400", [](const ViewerConfig& c) { return c.sigmaIr == 100.0; }},
        {"Camera.Record.target_path", "/data/rec dir",
         [](const ViewerConfig& c) { return c.recordDir == "/data/rec dir"; }},
        // Booleans: true, false, 1 and 0.
        {"PostProcess.distortion", "false", [](const ViewerConfig& c) { return !c.distortion; }},
        {"PostProcess.distortion", "0", [](const ViewerConfig& c) { return !c.distortion; }},
        {"PostProcess.distortion", "yes", [](const ViewerConfig& c) { return c.distortion; }},
        {"PostFilter.Median.enable", "1", [](const ViewerConfig& c) { return c.medianEnable; }},
        {"PostFilter.Median.enable", "true", [](const ViewerConfig& c) { return c.medianEnable; }},
        {"PostFilter.FlyingPixel.fast_proc", "False", [](const ViewerConfig& c) { return c.flyingFastProc; }},
    };
    for (const FieldCase& c : cases) {
        writeEdited([&](pt::ptree& t) { t.put(c.key, c.value); });
        ViewerConfig out;
        // A bad value never fails the read in this table; the result is success and the fallback
        // shows in the record alone.
        ASSERT_EQ(readConfigFile(d, out, file()), RES_SUCCESS);
        EXPECT_TRUE(c.expect(out)) << c.key << " = \"" << c.value << "\"";
        // Only that field moved away from what the file says elsewhere.
        EXPECT_EQ(out.jumpTime, std::string(c.key) == "PlayBack.jump_time" ? 10 : ViewerConfig{}.jumpTime);
    }
    // A missing key and an object where a value belongs fall back too.
    writeEdited([](pt::ptree& t) {
        t.get_child("Camera").erase("mode");
        // The old value must go before the child is added. Boost refuses to write a node that has
        // both text and children, so the edit would throw instead of producing an object.
        t.get_child("ViewSettings").erase("Gamma");
        t.put("ViewSettings.Gamma.inner", "3");
    });
    ViewerConfig out;
    ASSERT_EQ(readConfigFile(d, out, file()), RES_SUCCESS);
    EXPECT_EQ(out.cameraMode, 7);
    EXPECT_EQ(out.gamma, 2.0f);
}

TEST_F(ConfigFile, FilterParametersTheStageRefusesFallBackFieldByField) {
    // Defaults unlike a fresh record's, and a file in which every other parameter is refused by
    // the filter stage: each refused one falls back alone, the good ones beside it stay.
    ViewerConfig d;
    // Valid for the filter stage, yet different from a fresh record's 3, 500, 1 and 130, so a
    // fallback to the wrong source would show.
    d.medianKsize = 5;
    d.flyingKsize = 5;
    d.sigmaDepth = 42.0;
    d.sigmaSpace = 2.0;
    d.flyingThreshold = 77;
    writeEdited([](pt::ptree& t) {
        t.put("PostFilter.Median.ksize", "0");
        // One of the two acceptable values in this set, with sigma_ir below; they must survive
        // between refused neighbours.
        t.put("PostFilter.Bilateral.ksize", "5");
        t.put("PostFilter.Bilateral.sigma_depth", "0");
        t.put("PostFilter.Bilateral.sigma_ir", "250");
        t.put("PostFilter.Bilateral.sigma_space", "-1");
        t.put("PostFilter.FlyingPixel.ksize", "1");
        t.put("PostFilter.FlyingPixel.threshold", "9000");
    });
    ViewerConfig out;
    ASSERT_EQ(readConfigFile(d, out, file()), RES_SUCCESS);
    EXPECT_EQ(out.medianKsize, 5);
    EXPECT_EQ(out.bilateralKsize, 5);
    EXPECT_EQ(out.sigmaDepth, 42.0);
    EXPECT_EQ(out.sigmaIr, 250.0);
    EXPECT_EQ(out.sigmaSpace, 2.0);
    EXPECT_EQ(out.flyingKsize, 5);
    EXPECT_EQ(out.flyingThreshold, 77);
    // The record now mixes values from the file with defaults. Passed to the stage's own check, it
    // shows that such a mixture is still a valid parameter set.
    PostFilterPrm prm;
    prm.median_ksize = out.medianKsize;
    prm.bilateral_ksize = out.bilateralKsize;
    prm.sigma_depth = out.sigmaDepth;
    prm.sigma_ir = out.sigmaIr;
    prm.sigma_space = out.sigmaSpace;
    prm.flying_ksize = out.flyingKsize;
    prm.threshold = out.flyingThreshold;
    EXPECT_TRUE(PostFilterThread::validParams(prm));
}

// A file that is there but cannot be read: the defaults, and the reason, so that the application
// can keep the file before it writes its own.
TEST_F(ConfigFile, AFileThatCannotBeReadSaysWhy) {
    const ViewerConfig defaults = otherDefaults();
    std::string valid;
    {
        ASSERT_EQ(writeConfigFile(ViewerConfig{}, file()), RES_SUCCESS);
        std::stringstream text;
        // Reads the whole file as text, to be damaged or padded below while the rest of it remains
        // what the writer produced.
        text << std::ifstream(file()).rdbuf();
        valid = text.str();
    }
    std::string trailingComma = valid;
    // The last closing brace ends the outermost object, so the comma follows its final member.
    trailingComma.insert(trailingComma.rfind('}'), ",");
    // Each text is meant to hit one limit. 80 KB stays far below the size limit, so the brackets
    // are refused for their depth, and in the second case they are balanced, which rules out a
    // syntax error as the cause. The spaces after a valid document leave it valid JSON, so its
    // size alone is at fault.
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } cases[] = {
        {"a trailing comma", trailingComma, "not JSON"},
        {"80 KB of [", std::string(80 * 1024, '['), "nested deeper than 16"},
        {"80 KB of [ and ]", std::string(40 * 1024, '[') + std::string(40 * 1024, ']'), "nested deeper than 16"},
        {"over 1 MiB", valid + std::string(1u << 20, ' '), "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.text;
        ViewerConfig out;
        std::string why;
        EXPECT_EQ(readConfigFile(defaults, out, file(), &why), RES_NOT_FOUND) << c.name;
        EXPECT_EQ(out, defaults) << c.name;
        // Looks for part of the message, which leaves the reader free to add details such as a
        // position.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
    // Not a regular file: refused without opening it (a FIFO would block the reader).
    std::filesystem::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    std::string why;
    ViewerConfig out;
    EXPECT_EQ(readConfigFile(defaults, out, file(), &why), RES_NOT_FOUND);
    EXPECT_EQ(why, "not a regular file");
    // Makes the file missing for the next read, which expects exactly that.
    std::filesystem::remove(file());

    // A missing file and one of another version are no reason to keep anything.
    why.clear();
    EXPECT_EQ(readConfigFile(defaults, out, file(), &why), RES_NOT_FOUND);
    writeEdited([](pt::ptree& t) { t.put("Version.minor", "2"); });
    EXPECT_EQ(readConfigFile(defaults, out, file(), &why), RES_NOT_FOUND);
    EXPECT_EQ(why, "");
}

TEST_F(ConfigFile, AnUnreadableFileIsKeptBesideAsBad) {
    const std::filesystem::path bad = tmp.path() / (std::string(kViewerConfigFile) + ".bad");
    // An earlier kept file is already in the way. It is replaced, so one unreadable file is held
    // at a time and the latest wins.
    std::ofstream(bad) << "an older one";
    std::ofstream(file()) << "{ \"Version\": { \"major\": \"1\", }";
    EXPECT_EQ(keepUnreadableConfig(file()), bad);
    // The file is moved and not copied: its old name is free again for a new settings file.
    EXPECT_FALSE(std::filesystem::exists(file()));
    std::stringstream text;
    text << std::ifstream(bad).rdbuf();
    EXPECT_EQ(text.str(), "{ \"Version\": { \"major\": \"1\", }");
    // Nothing to move: said once, nothing returned.
    test::LogCapture log;
    EXPECT_EQ(keepUnreadableConfig(file()), std::filesystem::path());
    // The match stops at the colon after the function's name, so what follows it may change.
    EXPECT_NE(log.take().find("[ERR][keepUnreadableConfig:"), std::string::npos);
}

TEST_F(ConfigFile, ArraysAlwaysHaveThreeElements) {
    const ViewerConfig d = otherDefaults();
    const struct {
        std::vector<std::string> rotation;
        // A bad element is replaced by the first element of the default, whatever its own
        // position: 200 in second place becomes 1.5, not 2.5. With fewer than three elements
        // nothing is taken from the file and the first default fills all three places, even though
        // 10 and 20 are valid. A fourth element is ignored. The range of -180 to 180 includes both
        // ends.
        std::array<float, 3> expected;
    } rotations[] = {
        {{"10", "200", "-5"}, {10.0f, 1.5f, -5.0f}},
        {{"10", "20"}, {1.5f, 1.5f, 1.5f}},
        {{}, {1.5f, 1.5f, 1.5f}},
        {{"-180", "180", "0.25", "99"}, {-180.0f, 180.0f, 0.25f}},
        {{"x", "1", "2"}, {1.5f, 1.0f, 2.0f}},
    };
    for (const auto& c : rotations) {
        writeEdited([&](pt::ptree& t) { t.put_child("PostProcess.PointCloud.rotation", array(c.rotation)); });
        ViewerConfig out;
        ASSERT_EQ(readConfigFile(d, out, file()), RES_SUCCESS);
        EXPECT_EQ(out.rotation, c.expected) << c.rotation.size() << " elements";
    }
    writeEdited([&](pt::ptree& t) {
        // 40000 does not fit into 16 bits. It becomes 5, the first default, rather than wrapping
        // to a negative number or taking the 6 of its own place.
        t.put_child("PostProcess.PointCloud.offset", array({"-32768", "40000", "32767"}));
    });
    ViewerConfig out;
    ASSERT_EQ(readConfigFile(d, out, file()), RES_SUCCESS);
    EXPECT_EQ(out.offset, (std::array<std::int16_t, 3>{-32768, 5, 32767}));
    // Two offsets: three copies of the default's first.
    writeEdited([&](pt::ptree& t) { t.put_child("PostProcess.PointCloud.offset", array({"1", "2"})); });
    ASSERT_EQ(readConfigFile(d, out, file()), RES_SUCCESS);
    EXPECT_EQ(out.offset, (std::array<std::int16_t, 3>{5, 5, 5}));
    // A missing array likewise.
    writeEdited([&](pt::ptree& t) { t.get_child("PostProcess.PointCloud").erase("offset"); });
    // Read with fresh defaults this time. The record still holds 5, 5, 5 from the read before, so
    // the zeros prove that the old contents are not kept.
    ASSERT_EQ(readConfigFile(ViewerConfig{}, out, file()), RES_SUCCESS);
    EXPECT_EQ(out.offset, (std::array<std::int16_t, 3>{0, 0, 0}));
}

TEST_F(ConfigFile, RecordsInRangeComeBackTheSame) {
    // The first record stays at its defaults, the second sits on the limits of many fields, and
    // the third adds fractions and a window size.
    std::vector<ViewerConfig> records(3);
    records[1].cameraMode = 255;
    // Quotes have to be escaped and bytes outside ASCII have to come back unchanged for the path
    // to compare equal.
    records[1].recordDir = "/mnt/usb/rec \"quoted\" \xe6\x97\xa5\xe6\x9c\xac";
    records[1].recordPacking = 1;
    records[1].playbackDir = "relative/dir";
    records[1].jumpTime = 255;
    records[1].medianEnable = true;
    records[1].medianKsize = 5;
    records[1].flyingEnable = false;
    records[1].flyingThreshold = 8000;
    records[1].flyingKsize = 5;
    records[1].bilateralKsize = 5;
    records[1].bilateralEnable = true;
    records[1].sigmaDepth = 0.1;
    // Needs far more than a stream's usual six digits: written as 12345.7 it would not compare
    // equal.
    records[1].sigmaIr = 12345.678901234;
    records[1].sigmaSpace = 1e-3;
    records[1].distortion = false;
    records[1].pcdCoord = 1;
    records[1].offset = {-32768, 0, 32767};
    records[1].rotation = {-180.0f, 30.0f, 179.9f};
    records[1].gain = 0.1f;
    records[1].gamma = 5.0f;
    records[2].gain = 49.9f;
    records[2].gamma = 0.3f;
    // 0.1 has no exact binary form, so the text must carry enough digits to lead back to the same
    // float.
    records[2].rotation = {0.1f, -0.1f, 90.0f};
    records[2].windowWidth = 2200;
    // The largest size accepted; 16385 is refused in the field table above.
    records[2].windowHeight = 16384;
    for (const ViewerConfig& r : records) {
        ASSERT_EQ(writeConfigFile(r, file()), RES_SUCCESS);
        ViewerConfig back;
        // The defaults passed in differ from the records, so a mode, directory, gain, offset or
        // rotation that the writer left out would not come back equal.
        ASSERT_EQ(readConfigFile(otherDefaults(), back, file()), RES_SUCCESS);
        EXPECT_EQ(back, r);
    }
}

TEST_F(ConfigFile, FileHoldsItsKeysInOrderAsStrings) {
    ASSERT_EQ(writeConfigFile(ViewerConfig{}, file()), RES_SUCCESS);
    std::stringstream text;
    text << std::ifstream(file()).rdbuf();
    // The raw text is searched because a property tree would hide whether a number was written
    // with quotes.
    const std::string s = text.str();
    // Numbers and booleans are expected in quotes, with one space after the colon. Names that
    // occur more than once, such as target_path and enable, are listed at each place where they
    // are due.
    const char* keys[] = {
        "\"Version\"", "\"major\": \"1\"", "\"minor\": \"1\"", "\"revision\": \"0\"", "\"Camera\"", "\"mode\": \"0\"",
        "\"Record\"", "\"target_path\": \"\"", "\"packing\": \"60\"", "\"PlayBack\"", "\"target_path\": \"\"",
        "\"jump_time\": \"10\"", "\"PostProcess\"", "\"distortion\": \"true\"", "\"PointCloud\"",
        "\"pcd_coord\": \"0\"", "\"offset\"", "\"rotation\"", "\"PostFilter\"", "\"Median\"", "\"enable\": \"false\"",
        "\"ksize\": \"3\"", "\"Bilateral\"", "\"sigma_depth\": \"500\"", "\"sigma_ir\": \"100\"",
        "\"sigma_space\": \"1\"", "\"FlyingPixel\"", "\"enable\": \"true\"", "\"log_eval\": \"true\"",
        "\"threshold\": \"130\"", "\"fast_proc\": \"true\"", "\"ViewSettings\"", "\"Gain\": \"20\"", "\"Gamma\": \"2\"",
        // after the first version's keys: files without them still read
        "\"Window\"", "\"width\": \"0\"", "\"height\": \"0\""};
    std::size_t at = 0;
    for (const char* key : keys) {
        const std::size_t found = s.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " after offset " << at << " in\n" << s;
        // The next search begins after the start of this match. That enforces the order, and makes
        // a repeated entry find its next occurrence instead of the same one again.
        at = found + 1;
    }
    // Arrays of three strings.
    pt::ptree tree;
    pt::read_json(file().string(), tree);
    EXPECT_EQ(tree.get_child("PostProcess.PointCloud.offset").size(), 3u);
    EXPECT_EQ(tree.get_child("PostProcess.PointCloud.rotation").front().second.data(), "0");
}

TEST_F(ConfigFile, AFileThatCannotBeWrittenIsReportedAndTheOldOneStays) {
    ViewerConfig saved;
    // Differs from the 10 of a fresh record, so the last check can tell the old file from a new
    // one.
    saved.jumpTime = 42;
    ASSERT_EQ(writeConfigFile(saved, file()), RES_SUCCESS);
    test::LogCapture log;
    EXPECT_EQ(writeConfigFile(ViewerConfig{}, tmp.path()), RES_FAILED); // a directory
    EXPECT_EQ(writeConfigFile(ViewerConfig{}, tmp.path() / "missing" / kViewerConfigFile), RES_FAILED);
    // The new file cannot take the old one's place (a directory is in the way of the part file).
    std::filesystem::create_directory(tmp.path() / (std::string(kViewerConfigFile) + ".part"));
    EXPECT_EQ(writeConfigFile(ViewerConfig{}, file()), RES_FAILED);
    // The captured text spans the three failed writes, so this asks for at least one error line,
    // not for one per failure.
    EXPECT_NE(log.take().find("[ERR][writeConfigFile:"), std::string::npos);
    ViewerConfig back;
    ASSERT_EQ(readConfigFile(ViewerConfig{}, back, file()), RES_SUCCESS);
    // 42 shows that the failed write neither emptied nor replaced the earlier file.
    EXPECT_EQ(back.jumpTime, 42);
}

} // namespace
} // namespace vsk
