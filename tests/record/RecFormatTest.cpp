// The recording format: bytes of the image files, keys of the metadata and the reader's rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>

#include "core/ImageLayout.h"
#include "core/JsonLimits.h"
#include "lens/DistCrct.h"
#include "record/RecFormat.h"
#include "record/RecReader.h"
#include "support/LogCapture.h"
#include "support/Recordings.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace vsk {
namespace {

using boost::property_tree::ptree;
using test::LogCapture;
using test::TempDir;

// The bounds a recording is held to are the lens processing's own.
static_assert(MAX_IMAGE_SIDE == DistCrct::MAX_SENSOR_SIDE && MAX_IMAGE_PIXELS == DistCrct::MAX_SENSOR_PIXELS);

// The stream is opened in binary so the offsets worked out in the tests match the file byte for
// byte. A file that can't be opened gives an empty vector, not an error, so callers check the size
// before they index.
std::vector<std::uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the whole stream at once, line breaks included, because the metadata tests match across
// lines. A file that can't be opened gives an empty string.
std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts a little-endian value together byte by byte, so the check doesn't depend on the byte order
// or alignment of the host. at() throws past the end of the bytes, and T may be at most 8 bytes
// wide because v holds 64 bits. Signed types come out through the final cast: FE followed by seven
// FF bytes becomes -2.
template <typename T> T le(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v |= static_cast<std::uint64_t>(bytes.at(at + i)) << (8 * i);
    }
    return static_cast<T>(v);
}

TEST(RecFormat, RecordLengthOfTheVgaExample) {
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 640, 480);
    // One slot takes 640 * 2 bytes for each of 480 sample lines plus one information line: 1280 *
    // 481 = 615680. Depth and IR together make 1231360.
    EXPECT_EQ(rec::frameBytes(f), 1231360u);
    // Half of the two-slot record is one slot, so the expected size is five slots: depth, IR and
    // three raw images.
    EXPECT_EQ(rec::frameBytes(test::formatsFor(OUT_DEPTH_IR_RAW, 640, 480, 3)), 1231360u / 2 * 5);
    EXPECT_EQ(rec::imgFileName(0), "RecImage_00000000.raw");
    EXPECT_EQ(rec::imgFileName(12345678), "RecImage_12345678.raw");
    // The frame information fills 29 bytes (4 + 8 + 8 + 2 + 2 + 4 + 1), and the rest of its line
    // is filler. At 2 bytes per sample a width of 15 gives 30 bytes and leaves 1; a width of 14
    // gives only 28, too few to hold it.
    EXPECT_EQ(rec::fillerLen(640), 1280 - 29);
    EXPECT_EQ(rec::fillerLen(15), 1);
}

TEST(RecFormat, VgaFilesHoldWholeRecords) {
    // 101 frames with packing 100: the first file is 100 records, the second one.
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 640, 480);
    const auto dir = test::writeRecording(tmp.path(), f, 101, 100);
    EXPECT_EQ(std::filesystem::file_size(dir / "RecImage_00000000.raw"), 123136000u);
    EXPECT_EQ(std::filesystem::file_size(dir / "RecImage_00000001.raw"), 1231360u);
    EXPECT_FALSE(std::filesystem::exists(dir / "RecImage_00000002.raw"));
}

TEST(RecFormat, SlotBlockLayout) {
    TempDir tmp;
    // Depth 20x3 and IR 20x3: each slot block is 3 lines of samples and one information line.
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 20, 3);
    Frame frame = test::makeFrame(f, 0);
    // The bytes within each multi-byte number differ, so a swapped byte order or a shifted field
    // shows up in the offsets checked below. The negative value checks that the sign survives in a
    // 64-bit field.
    frame.images[IMG_DEPTH].info = {0x01020304u, {-2, 999999999}, 0x0506, 0x0708, 0x090A0B0Cu, 0xFE};
    frame.images[IMG_DEPTH].data[0] = 0xA1B2;
    Record::Record recorder;
    ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), f, 1, 1)), RES_SUCCESS);
    // The recording was opened for a single frame, so the first recFrame already completes it and
    // answers RES_END instead of RES_SUCCESS.
    ASSERT_EQ(recorder.recFrame(frame), RES_END);
    const auto bytes = readFile(recorder.getRecDir() / "RecImage_00000000.raw");
    // A block is 4 lines of 40 bytes, 160 in all. The information starts at byte 120, its 29 bytes
    // end at 148, and bytes 149 to 159 are filler.
    const std::size_t block = (3 + 1) * 20 * 2;
    ASSERT_EQ(bytes.size(), 2 * block);
    // 0xA1B2 is stored low byte first, like the information fields.
    EXPECT_EQ(bytes[0], 0xB2);
    EXPECT_EQ(bytes[1], 0xA1);
    const std::size_t info = 3 * 20 * 2;
    EXPECT_EQ(le<std::uint32_t>(bytes, info), 0x01020304u);
    EXPECT_EQ(le<std::int64_t>(bytes, info + 4), -2);
    EXPECT_EQ(le<std::int64_t>(bytes, info + 12), 999999999);
    EXPECT_EQ(le<std::uint16_t>(bytes, info + 20), 0x0506);
    EXPECT_EQ(le<std::uint16_t>(bytes, info + 22), 0x0708);
    EXPECT_EQ(le<std::uint32_t>(bytes, info + 24), 0x090A0B0Cu);
    EXPECT_EQ(bytes[info + 28], 0xFE);
    for (std::size_t i = info + 29; i < block; ++i) {
        ASSERT_EQ(bytes[i], 0) << "filler byte " << i;
    }
    // The IR block follows directly, its information in its own last line.
    EXPECT_EQ(le<std::uint32_t>(bytes, block + info), frame.images[IMG_IR].info.number);
}

TEST(RecFormat, MetadataKeysInOrderAndAsStrings) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH, 640, 480);
    Record::Record recorder;
    ASSERT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), f, 10, 5)), RES_SUCCESS);
    // No frame has been recorded at this point: openRec alone has to leave complete metadata on
    // disk.
    const std::string text = readText(recorder.getRecDir() / "RecInfo.json");

    std::vector<std::string> keys;
    // Only a quoted name directly followed by a colon counts as a key, which keeps string values
    // and array elements out of the list. Names such as "major" come back once for each object
    // that holds them.
    const std::regex key("\"([A-Za-z_]+)\":");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it) {
        keys.push_back((*it)[1]);
    }
    std::vector<std::string> expected = {
        "Version",       "major",      "minor",        "revision",     "Record",         "rec_frames", "packing_frames",
        "Device",        "hw_kind",    "serial_no",    "map_ver",      "major",          "minor",      "revision",
        "adjust_no",     "firm_ver",   "major",        "minor",        "revision",       "ld_wave",    "ld_enable",
        "correct_calib", "PostFilt",   "cam_med_filt", "cam_bil_filt", "cam_fly_p_filt", "Lens",       "sens_w",
        "sens_h",        "focal_len",  "thin_w",       "thin_h",       "crop_x",         "crop_y",     "dist",
        "cam_dist",      "lens_calib", "Fov",          "horz",         "vert",           "Mode",       "id",
        "description",   "Images"};
    // Six image slots are listed whatever the output kind, each with the same seven keys, so this
    // adds 42 names even though only depth is recorded here.
    for (int k = 0; k < 6; ++k) {
        for (const char* image : {"kind", "width", "height", "active_w", "active_h", "active_start", "bpp"}) {
            expected.push_back(image);
        }
    }
    for (const char* tail : {"range", "min", "max", "fps", "range_calib"}) {
        expected.push_back(tail);
    }
    EXPECT_EQ(keys, expected);
    // A colon followed by a digit would be an unquoted number. Array elements have no colon before
    // them, so this looks at keyed values only.
    EXPECT_FALSE(std::regex_search(text, std::regex(":\\s*[0-9]"))) << "every scalar is a string";
    EXPECT_NE(text.find("\"kind\": \"RAW G4\""), std::string::npos);
    // The description itself contains double quotes, which must appear escaped in the text.
    EXPECT_NE(text.find("\"Test mode \\\"7\\\"\""), std::string::npos);
    // Unused slots are listed with zero numbers.
    EXPECT_NE(text.find("\"kind\": \"IR\",\n                \"width\": \"0\""), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Reader rules

// A valid metadata text as the recorder writes it.
std::string validText(const ImageFormats& formats = test::formatsFor(OUT_DEPTH_IR, 640, 480)) {
    // tmp is declared before the recorder, so the recorder is destroyed first, while its directory
    // still exists. The text is read into the return value before either of them goes.
    TempDir tmp;
    Record::Record recorder;
    // EXPECT is used because the ASSERT macros return without a value and so don't compile in a
    // function that returns a string. The last argument is the frame rate that the reader tests
    // expect back as 3000.
    EXPECT_EQ(recorder.openRec(test::recInfoParam(tmp.path(), formats, 10, 5, 3000)), RES_SUCCESS);
    return readText(recorder.getRecDir() / "RecInfo.json");
}

// A property tree keeps every scalar as a string, whether or not it was quoted in the text.
// Malformed text makes read_json throw, which fails the calling test.
ptree parse(const std::string& text) {
    ptree pt;
    std::istringstream in(text);
    boost::property_tree::read_json(in, pt);
    return pt;
}

// write_json quotes every scalar, so a tree changed by a test goes back to the reader in the
// recorder's own style, with strings in place of numbers.
std::string print(const ptree& pt) {
    std::ostringstream out;
    boost::property_tree::write_json(out, pt);
    return out.str();
}

ptree array(std::initializer_list<const char*> values) {
    ptree a;
    for (const char* v : values) {
        ptree e;
        e.put_value(v);
        // A property tree has no array type; children with empty keys are what write_json prints
        // as a JSON array.
        a.push_back({"", e});
    }
    return a;
}

// Returns a reference into pt, so changes made through it land in the tree that is printed later.
// The index isn't checked and must be below the number of listed images. Slot 0 is depth, 1 is IR
// and the raw images follow.
ptree& image(ptree& pt, int index) {
    auto it = pt.get_child("Mode.Images").begin();
    std::advance(it, index);
    return it->second;
}

// One broken variant of a valid recording: mutate is given its own copy of the tree, and name
// identifies the case when an expectation fails.
struct ReaderCase {
    const char* name;
    std::function<void(ptree&)> mutate;
    const char* message; // expected log line, without the prefix; empty: no message at all
};

TEST(RecFormatReader, RefusesEveryRuleWithItsMessage) {
    const ptree valid = parse(validText());
    // Each entry breaks one rule of an otherwise valid text, so exactly one complaint is expected.
    // Some limits come from other fields: crop_x may go up to the sensor width of 640, and
    // range.max may not go below range.min, which is 150 here.
    const ReaderCase cases[] = {
        {"version minor", [](ptree& p) { p.put("Version.minor", "3"); }, "Version.minor is over the range(2-2) : 3"},
        {"version major gone", [](ptree& p) { p.get_child("Version").erase("major"); }, "Version.major is not exist"},
        {"revision", [](ptree& p) { p.put("Version.revision", "1"); }, "Version.revision is over the range(0-0) : 1"},
        {"no frames", [](ptree& p) { p.put("Record.rec_frames", "0"); },
         "Record.rec_frames is over the range(1-4294967295) : 0"},
        {"frames too big", [](ptree& p) { p.put("Record.rec_frames", "4294967296"); },
         "Record.rec_frames is over the range(1-4294967295) : 4294967296"},
        {"packing text", [](ptree& p) { p.put("Record.packing_frames", "five"); },
         "Record.packing_frames is not exist"},
        {"negative", [](ptree& p) { p.put("Device.hw_kind", "-1"); }, "Device.hw_kind is not exist"},
        {"8-bit over", [](ptree& p) { p.put("PostFilt.cam_bil_filt", "256"); },
         "PostFilt.cam_bil_filt is over the range(0-255) : 256"},
        {"sensor width 0", [](ptree& p) { p.put("Lens.sens_w", "0"); }, "Lens.sens_w is over the range(1-65535) : 0"},
        {"thinning 0", [](ptree& p) { p.put("Lens.thin_h", "0"); }, "Lens.thin_h is over the range(1-255) : 0"},
        {"crop beyond sensor", [](ptree& p) { p.put("Lens.crop_x", "641"); },
         "Lens.crop_x is over the range(0-640) : 641"},
        {"dist short",
         [](ptree& p) {
             // Eight elements where nine are needed. A short list and a long one have separate
             // messages, and both differ from that of an unreadable element.
             p.get_child("Lens").put_child("dist", array({"1", "2", "3", "4", "5", "6", "7", "8"}));
         },
         "Lens.dist is not enough (8/9)"},
        {"dist long",
         [](ptree& p) {
             p.get_child("Lens").put_child("dist", array({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
         },
         "Lens.dist is over array (9)"},
        {"dist text",
         [](ptree& p) {
             p.get_child("Lens").put_child("dist", array({"1", "2", "x", "4", "5", "6", "7", "8", "9"}));
         },
         "Can't read Lens.dist"},
        {"dist overflow",
         [](ptree& p) {
             // 18446744073709551616 is 2^64, one more than an unsigned 64-bit value can hold. It
             // must be reported as unreadable, not wrapped to 0.
             p.get_child("Lens").put_child("dist",
                                           array({"1", "2", "18446744073709551616", "4", "5", "6", "7", "8", "9"}));
         },
         "Can't read Lens.dist"},
        {"dist gone", [](ptree& p) { p.get_child("Lens").erase("dist"); }, "Lens.dist is not exist"},
        {"fov 0", [](ptree& p) { p.put("Fov.vert", "0"); }, "Fov.vert is over the range(1-65535) : 0"},
        {"fps too high", [](ptree& p) { p.put("Mode.fps", "12001"); }, "Mode.fps is over the range(100-12000) : 12001"},
        {"fps too low", [](ptree& p) { p.put("Mode.fps", "99"); }, "Mode.fps is over the range(100-12000) : 99"},
        {"range max below min", [](ptree& p) { p.put("Mode.range.max", "149"); },
         "Mode.range.max is over the range(150-65535) : 149"},
        {"range gone", [](ptree& p) { p.get_child("Mode").erase("range"); }, "Mode.range.min is not exist"},
        {"description gone", [](ptree& p) { p.get_child("Mode").erase("description"); }, ""},
        {"images gone", [](ptree& p) { p.get_child("Mode").erase("Images"); }, "Mode.Images is not exist"},
        {"kind gone", [](ptree& p) { image(p, 1).erase("kind"); }, "kind is not found"},
        {"kind unknown", [](ptree& p) { image(p, 1).put("kind", "ir"); }, "Invalid image kind : ir"},
        {"width text", [](ptree& p) { image(p, 0).put("width", "wide"); }, "width is not exist"},
        {"active start long",
         [](ptree& p) {
             image(p, 0).put_child("active_start", array({"0", "0", "0"}));
         },
         "Active area is over array"},
        {"active start gone", [](ptree& p) { image(p, 0).erase("active_start"); }, "Invalid string"},
        {"active start text", [](ptree& p) { image(p, 0).put_child("active_start", array({"a"})); }, "Invalid string"},
        {"active x",
         [](ptree& p) {
             image(p, 0).put_child("active_start", array({"641", "0"}));
         },
         "Active area - x[641] is over width[640]"},
        {"active y",
         [](ptree& p) {
             image(p, 0).put_child("active_start", array({"0", "481"}));
         },
         "Active area - y[481] is over height[480]"},
        {"active width", [](ptree& p) { image(p, 0).put("active_w", "641"); },
         "active_w is over the range(0-640) : 641"},
        {"nothing used",
         [](ptree& p) {
             // A bpp of 0 marks a slot as unused. This recording uses only depth and IR, so
             // clearing both leaves nothing to derive an output kind from.
             image(p, 0).put("bpp", "0");
             image(p, 1).put("bpp", "0");
         },
         "Unknown output kind : depth=0 ir=0 raw=0"},
        {"too narrow for the information",
         [](ptree& p) {
             // 14 samples of 2 bytes make a 28-byte line, one byte short of the information.
             // active_w has to shrink too, because 640 would break its own limit, the image width,
             // and give a different message.
             image(p, 0).put("width", "14");
             image(p, 0).put("active_w", "14");
         },
         "Image[0] line is too short for the frame information : width=14 bpp=2"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an untouched copy; otherwise the damage would add up and an
        // earlier fault would hide the one under test.
        ptree pt = valid;
        c.mutate(pt);
        LogCapture log;
        rec::RecInfo info;
        EXPECT_EQ(rec::readInfoText(print(pt), "RecInfo.json", info), RES_NOT_FOUND);
        const std::string text = log.take();
        // Only the case without a description expects silence: the reader still refuses the text
        // but logs nothing.
        if (*c.message == '\0') {
            EXPECT_EQ(text, "");
        } else {
            // regex_match has to cover the whole captured text, so a second log line would fail
            // the case as well. Brackets and parentheses in the message are escaped first: "(2-2)"
            // becomes "\(2-2\)" and is matched literally instead of as a group. The source name
            // and line number in the prefix are left open.
            EXPECT_TRUE(std::regex_match(
                text, std::regex("\\[ERR\\]\\[\\w+:\\d+\\] " +
                                 std::regex_replace(c.message, std::regex("[()\\[\\]]"), "\\$&") + "\n")))
                << text;
        }
    }
}

TEST(RecFormatReader, AcceptsNumbersExtraKeysAndBases) {
    const std::string valid = validText();
    rec::RecInfo expected;
    ASSERT_EQ(rec::readInfoText(valid, "RecInfo.json", expected), RES_SUCCESS);
    EXPECT_EQ(expected.outKind, OUT_DEPTH_IR);
    EXPECT_EQ(expected.mode.out_kinds, std::vector<ImgOutKind>{OUT_DEPTH_IR});
    EXPECT_EQ(expected.mode.fps, 3000);
    // The size counts the samples alone, 640 * 480 * 2 = 614400 bytes, without the information
    // line a recording adds. An unused slot has size 0.
    EXPECT_EQ(expected.formats[IMG_IR].size, 640u * 480u * 2u);
    EXPECT_EQ(expected.formats[IMG_RAW_G1].size, 0u);

    // The same numbers as JSON numbers, plus keys the reader does not know.
    std::string numbers = std::regex_replace(valid, std::regex("\"([0-9]+)\""), "$1");
    // Placed right after the opening brace, the unknown key is the first one the reader meets. Its
    // nested object and array show that whole subtrees are ignored, not just single values.
    numbers.insert(numbers.find('{') + 1, "\"Extra\": {\"note\": \"ignored\", \"list\": [1, 2]},");
    rec::RecInfo info;
    ASSERT_EQ(rec::readInfoText(numbers, "RecInfo.json", info), RES_SUCCESS);
    EXPECT_EQ(info.lens.dist, expected.lens.dist);
    EXPECT_EQ(info.device.serial_no, expected.device.serial_no);

    ptree pt = parse(valid);
    // Numbers may carry a base prefix and surrounding blanks: "0x10" is 16, "010" is octal and
    // gives 8, and " 7 " gives 7. The last value, 2^64 - 1, is the largest that fits.
    pt.get_child("Lens").put_child("dist",
                                   array({"0x10", "010", " 7 ", "0", "1", "2", "3", "4", "18446744073709551615"}));
    // The lowest accepted frame rate; the refusal cases above use 99.
    pt.put("Mode.fps", "100");
    pt.put("PostFilt.cam_med_filt", "2"); // only 1 means true
    ASSERT_EQ(rec::readInfoText(print(pt), "RecInfo.json", info), RES_SUCCESS);
    EXPECT_EQ(info.lens.dist[0], 16u);
    EXPECT_EQ(info.lens.dist[1], 8u);
    EXPECT_EQ(info.lens.dist[2], 7u);
    EXPECT_EQ(info.lens.dist[8], 18446744073709551615ull);
    EXPECT_FALSE(info.postFilt.cam_med_filt);
}

TEST(RecFormatReader, BrokenOrMissingFile) {
    TempDir tmp;
    {
        // The inner scope ends this capture before the second one below begins. The missing file
        // has to be tested first, since the next step creates it.
        LogCapture log;
        rec::RecInfo info;
        EXPECT_EQ(rec::readInfoFile(tmp.path(), info), RES_NOT_FOUND);
        EXPECT_NE(log.take().find((tmp.path() / "RecInfo.json").string() + " is not exist\n"), std::string::npos);
    }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before it is read. JSON that breaks off in the middle is reported with the same words
    // as a missing file.
    std::ofstream(tmp / "RecInfo.json") << "{ \"Version\": ";
    LogCapture log;
    rec::RecInfo info;
    EXPECT_EQ(rec::readInfoFile(tmp.path(), info), RES_NOT_FOUND);
    EXPECT_NE(log.take().find("RecInfo.json is not exist\n"), std::string::npos);
}

// Formats no recorder writes are refused before anything is sized for them: bytes per sample
// other than 2, a side over 4096, more than 4 megapixels, in used and unused slots alike.
TEST(RecFormatReader, RefusesFormatsBeyondTheImageBounds) {
    const ptree valid = parse(validText());
    // Builds a change that sets the image and active sizes together. With only the image size
    // changed, an IR image 16 wide would keep an active width of 640 and be refused by the
    // active_w rule instead of the size limit. Copying the captures matters, because the returned
    // lambda outlives this call.
    const auto size = [](int slot, const char* w, const char* h) {
        return [=](ptree& p) {
            image(p, slot).put("width", w);
            image(p, slot).put("height", h);
            image(p, slot).put("active_w", w);
            image(p, slot).put("active_h", h);
        };
    };
    // The side limit and the pixel limit are separate: 2049x2048 keeps both sides under 4096 but
    // has 4196352 pixels, 2048 too many. 65535x65535 at 2 bytes per sample would need 8589672450
    // bytes, more than 32 bits can hold.
    const ReaderCase cases[] = {
        {"wider than 4096", size(0, "4097", "16"),
         "Depth image 4097x16 is over the largest image (4096x4096, 4194304 pixels)"},
        {"higher than 4096", size(1, "16", "4097"),
         "IR image 16x4097 is over the largest image (4096x4096, 4194304 pixels)"},
        {"more than 4 megapixels", size(0, "2049", "2048"),
         "Depth image 2049x2048 is over the largest image (4096x4096, 4194304 pixels)"},
        {"the largest 16-bit size", size(1, "65535", "65535"),
         "IR image 65535x65535 is over the largest image (4096x4096, 4194304 pixels)"},
        {"an unused slot is sized too", size(3, "65535", "65535"),
         "RAW G2 image 65535x65535 is over the largest image (4096x4096, 4194304 pixels)"},
        {"1 byte per sample", [](ptree& p) { image(p, 0).put("bpp", "1"); },
         "Depth image has 1 bytes per sample; recordings hold 2"},
        {"4 bytes per sample", [](ptree& p) { image(p, 1).put("bpp", "4"); },
         "IR image has 4 bytes per sample; recordings hold 2"},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ptree pt = valid;
        c.mutate(pt);
        LogCapture log;
        rec::RecInfo info;
        // These formats are refused with RES_INVALID_PARAM, while the rule violations in the
        // earlier test give RES_NOT_FOUND.
        EXPECT_EQ(rec::readInfoText(print(pt), "RecInfo.json", info), RES_INVALID_PARAM);
        const std::string text = log.take();
        EXPECT_NE(text.find(std::string("] ") + c.message + "\n"), std::string::npos) << text;
    }
    // Up to the bounds is fine.
    for (const auto& edge : {size(0, "4096", "1024"), size(1, "1024", "4096"), size(0, "2048", "2048")}) {
        ptree pt = valid;
        edge(pt);
        rec::RecInfo info;
        EXPECT_EQ(rec::readInfoText(print(pt), "RecInfo.json", info), RES_SUCCESS);
    }
}

// The JSON parser recurses once per level: deep text is refused before it reaches it, and so is
// text over 1 MiB, from a string or a file.
TEST(RecFormatReader, JsonBeyondItsBoundsIsRefusedUnparsed) {
    const std::string valid = validText();
    // The brackets sit inside the top-level object, which is a level of its own: a depth of 15
    // gives 16 levels, and 16 gives 17.
    const auto withExtra = [&](int depth) {
        std::string text = valid;
        text.insert(text.find('{') + 1, "\"Extra\": " + std::string(static_cast<std::size_t>(depth), '[') +
                                            std::string(static_cast<std::size_t>(depth), ']') + ",");
        return text;
    };
    rec::RecInfo info;
    EXPECT_EQ(rec::readInfoText(withExtra(15), "RecInfo.json", info), RES_SUCCESS) << "16 levels with the object";
    std::string padded = valid;
    // Trailing blanks are valid JSON, so only the length can decide here. One more blank, as in
    // the cases below, takes the text over the limit.
    padded.append(json::MAX_TEXT_BYTES - valid.size(), ' ');
    EXPECT_EQ(rec::readInfoText(padded, "RecInfo.json", info), RES_SUCCESS) << "exactly 1 MiB";

    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // The 60000-level text is just 120000 bytes, well below the size limit, so it can only be
    // refused for its depth. The oversized texts are shallow and otherwise valid, which leaves
    // their length as the only reason.
    const Case cases[] = {
        {"60000 levels", std::string(60000, '[') + std::string(60000, ']'), "nested deeper than 16 levels"},
        {"17 levels", withExtra(16), "nested deeper than 16 levels"},
        {"over 1 MiB", padded + " ", "larger than 1048576 bytes"},
        {"far over 1 MiB", valid + std::string(3u << 20, ' '), "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LogCapture log;
            // The string path reports the name passed in, while the file path below reports the
            // full path. Both must give the same reason.
            EXPECT_EQ(rec::readInfoText(c.text, "RecInfo.json", info), RES_NOT_FOUND);
            EXPECT_NE(log.take().find(std::string("RecInfo.json cannot be read : ") + c.message + "\n"),
                      std::string::npos);
        }
        TempDir tmp;
        // Binary mode writes the text unchanged, so the file has exactly the length the size limit
        // is tested with.
        std::ofstream(tmp / "RecInfo.json", std::ios::binary) << c.text;
        LogCapture log;
        EXPECT_EQ(rec::readInfoFile(tmp.path(), info), RES_NOT_FOUND);
        EXPECT_NE(log.take().find((tmp / "RecInfo.json").string() + " cannot be read : " + c.message + "\n"),
                  std::string::npos);
    }
}

// Runs `read` while `fifo` stands where a file is expected. A read that is still waiting after
// the deadline is released by a writer that opens and closes the FIFO, and fails the test.
void expectPromptWithFifo(const std::filesystem::path& fifo, const std::function<void()>& read) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The async policy forces a separate thread. A deferred task would never become ready in
    // wait_for, and the loop below would not end.
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(test::kDeadline) != std::future_status::ready) {
        ADD_FAILURE() << "reading " << fifo << " waits for a writer";
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            // A non-blocking open for writing fails while no reader has the FIFO open, so the loop
            // keeps trying until the reader is there. Opening it releases a reader blocked in its
            // own open, and closing it again gives that reader end of file.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Waits for the thread to finish and rethrows anything read threw. Without the release loop
    // above, a stuck reader would hang the test here.
    done.get();
}

TEST(RecFormatReader, ReadsOnlyARegularFile) {
    TempDir tmp;
    // Capturing by reference works because the helper doesn't return before the read has finished,
    // apart from a failed mkfifo, when it isn't started.
    expectPromptWithFifo(tmp / "RecInfo.json", [&] {
        LogCapture log;
        rec::RecInfo info;
        EXPECT_EQ(rec::readInfoFile(tmp.path(), info), RES_NOT_FOUND);
        EXPECT_NE(log.take().find((tmp / "RecInfo.json").string() + " is not a regular file\n"), std::string::npos);
    });
    // A second directory is needed because the FIFO already has the name RecInfo.json in the
    // first.
    TempDir other;
    std::filesystem::create_directory(other / "RecInfo.json");
    LogCapture log;
    rec::RecInfo info;
    EXPECT_EQ(rec::readInfoFile(other.path(), info), RES_NOT_FOUND);
    EXPECT_NE(log.take().find((other / "RecInfo.json").string() + " is not a regular file\n"), std::string::npos);
}

TEST(RecFormatReader, OutputKindFromTheFirstThreeSlots) {
    struct Case {
        bool depth, ir, raw;
        bool ok;
        ImgOutKind kind;
    };
    // Raw images change the kind only when depth and IR are both there, or both missing: depth
    // with raw is still OUT_DEPTH, and IR with raw is OUT_IR. The last row has nothing in the
    // first three slots and must fail; its kind is a placeholder that is not compared.
    const Case cases[] = {
        {true, true, true, true, OUT_DEPTH_IR_RAW}, {true, true, false, true, OUT_DEPTH_IR},
        {true, false, true, true, OUT_DEPTH},       {false, true, true, true, OUT_IR},
        {false, false, true, true, OUT_RAW},        {false, false, false, false, OUT_DEPTH},
    };
    for (const Case& c : cases) {
        ImageFormats f{};
        const ImageFormat used = rec::makeFormat(16, 2);
        if (c.depth) {
            f[0] = used;
        }
        if (c.ir) {
            f[1] = used;
        }
        if (c.raw) {
            f[2] = used;
        }
        f[5] = used; // later raw slots do not decide
        ImgOutKind kind = OUT_DEPTH;
        EXPECT_EQ(rec::deriveOutKind(f, kind), c.ok);
        if (c.ok) {
            EXPECT_EQ(kind, c.kind);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Counting frames

TEST(RecFormatCount, FilesAndPartialRecords) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH_IR, 16, 4);
    // Bytes in one record: 5 lines of 32 bytes for each of two slots, 320 in all. The cases cut
    // and extend files in units of this.
    const std::uint64_t F = rec::frameBytes(f);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::uint32_t total;
        std::uint16_t packing;
        std::uint32_t files;
    };
    // Every case starts from 8 frames packed by 3, so the files hold 3, 3 and 2 records. Cutting
    // the last to one and a half leaves 3 + 3 + 1 = 7, since a partial record doesn't count.
    // Without file 1, counting stops after the first 3 even though file 2 is still there. A middle
    // file cut to 2 records ends the recording at 5.
    const Case cases[] = {
        {"intact", [](const std::filesystem::path&) {}, 8, 3, 3},
        {"partial last record",
         [&](const std::filesystem::path& d) { std::filesystem::resize_file(d / "RecImage_00000002.raw", F + F / 2); },
         7, 3, 3},
        {"gap in the numbers",
         [](const std::filesystem::path& d) { std::filesystem::remove(d / "RecImage_00000001.raw"); }, 3, 3, 1},
        {"short middle file ends the recording",
         [&](const std::filesystem::path& d) { std::filesystem::resize_file(d / "RecImage_00000001.raw", 2 * F); }, 5,
         3, 2},
        {"files packed more tightly than the metadata says",
         [&](const std::filesystem::path& d) {
             // The files now hold 2, 2 and 1 records. The packing is taken as 2, from the files
             // and not from the 3 in the metadata, and the 5 frames are counted across all three
             // files.
             std::filesystem::resize_file(d / "RecImage_00000000.raw", 2 * F);
             std::filesystem::resize_file(d / "RecImage_00000001.raw", 2 * F);
             std::filesystem::resize_file(d / "RecImage_00000002.raw", F);
         },
         5, 2, 3},
        {"two short files: a later, longer one shows that only the first is in order",
         [&](const std::filesystem::path& d) {
             // The files end up with 2, 2 and 4 records. The 4 doesn't fit a packing of 2, so only
             // the first file is kept, unlike in the case above.
             std::filesystem::resize_file(d / "RecImage_00000000.raw", 2 * F);
             std::filesystem::resize_file(d / "RecImage_00000001.raw", 2 * F);
             std::ofstream(d / "RecImage_00000002.raw", std::ios::binary | std::ios::app) << std::string(2 * F, '\0');
         },
         2, 2, 1},
        {"short first file before a short last one: only the first is in order",
         [&](const std::filesystem::path& d) {
             std::filesystem::resize_file(d / "RecImage_00000000.raw", 2 * F);
             std::filesystem::remove(d / "RecImage_00000002.raw");
             std::filesystem::resize_file(d / "RecImage_00000001.raw", 2 * F);
         },
         2, 2, 1},
        {"short first file ends the recording when a later file holds more",
         [&](const std::filesystem::path& d) {
             // This leaves 2 records and then 3. The second file holds more than the first, so
             // counting ends after the first.
             std::filesystem::resize_file(d / "RecImage_00000000.raw", 2 * F);
             std::filesystem::remove(d / "RecImage_00000002.raw");
         },
         2, 2, 1},
        {"more frames than requested",
         [&](const std::filesystem::path& d) {
             // Now there are 12 whole records in four files, but the metadata asks for 8. The
             // count stops there, with 3 files in use and 2 frames taken from the last one,
             // although it holds 3.
             std::ofstream(d / "RecImage_00000002.raw", std::ios::binary | std::ios::app) << std::string(F, '\0');
             std::ofstream(d / "RecImage_00000003.raw", std::ios::binary) << std::string(3 * F, '\0');
         },
         8, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir where;
        const auto dir = test::writeRecording(where.path(), f, 8, 3);
        c.damage(dir);
        rec::RecLayout layout;
        ASSERT_EQ(rec::loadLayout(dir, layout), RES_SUCCESS);
        EXPECT_EQ(layout.total, c.total);
        EXPECT_EQ(layout.packing, c.packing);
        EXPECT_EQ(layout.fileCount, c.files);
        // The files before the last are full, so the last holds the remainder: 8 - 2 * 3 = 2 for
        // the intact recording, 5 - 2 * 2 = 1 for the tighter packing.
        EXPECT_EQ(layout.lastFileFrames, c.total - (c.files - 1) * c.packing);
    }
}

TEST(RecFormatCount, NoWholeRecordInTheFirstFile) {
    TempDir tmp;
    const ImageFormats f = test::formatsFor(OUT_DEPTH, 16, 4);
    const auto dir = test::writeRecording(tmp.path(), f, 2, 5);
    // One byte short of a single record, so the file exists but holds no whole frame. The result
    // is the same as for a recording without images.
    std::filesystem::resize_file(dir / "RecImage_00000000.raw", rec::frameBytes(f) - 1);
    LogCapture log;
    rec::RecLayout layout;
    EXPECT_EQ(rec::loadLayout(dir, layout), RES_NOT_FOUND);
    EXPECT_NE(log.take().find("RecImage_.raw is not exist\n"), std::string::npos);
}

// A file may hold more records than 16 bits can count; only a packing's worth of them is played.
TEST(RecFormatCount, FileOfMoreRecordsThan16BitsCount) {
    const ImageFormats f = test::formatsFor(OUT_DEPTH, rec::MIN_SLOT_WIDTH, 1); // 60-byte records
    // Cut to 16 bits these counts would be 0 and 1, so a narrowed count would find an empty file
    // or a single frame.
    for (const std::uint32_t records : {65536u, 65537u}) {
        SCOPED_TRACE(records);
        TempDir tmp;
        const auto dir = test::writeRecording(tmp.path(), f, 2, 65535);
        const std::vector<std::uint8_t> two = readFile(dir / "RecImage_00000000.raw");
        ASSERT_EQ(two.size(), 2 * rec::frameBytes(f));
        {
            std::ofstream out(dir / "RecImage_00000000.raw", std::ios::binary | std::ios::app);
            // Repeats the two recorded frames until the file is long enough, so even positions
            // hold frame 0 and odd ones frame 1. For 65537 records the last pass writes just one,
            // hence the min.
            for (std::uint32_t n = 2; n < records; n += 2) {
                out.write(reinterpret_cast<const char*>(two.data()),
                          static_cast<std::streamsize>(std::min<std::uint64_t>(records - n, 2) * rec::frameBytes(f)));
            }
        }
        ASSERT_EQ(std::filesystem::file_size(dir / "RecImage_00000000.raw"), records * rec::frameBytes(f));
        std::string info = readText(dir / "RecInfo.json");
        // Raises the requested count above the file's contents; left at 2 it would end the count
        // long before the 16-bit limit. The packing stays at 65535, the largest 16-bit value.
        info = std::regex_replace(info, std::regex("\"rec_frames\": \"2\""), "\"rec_frames\": \"100000\"");
        std::ofstream(dir / "RecInfo.json") << info;

        rec::RecReader reader;
        ASSERT_EQ(reader.load(dir), RES_SUCCESS);
        const rec::RecLayout& layout = reader.layout();
        EXPECT_EQ(layout.total, 65535u);
        EXPECT_EQ(layout.packing, 65535u);
        EXPECT_EQ(layout.fileCount, 1u);
        EXPECT_EQ(layout.lastFileFrames, 65535u);
        Frame frame;
        test::sizeFrame(frame, f);
        // Positions count from 0, so 65533 is the second to last playable frame. It is odd and
        // therefore a copy of frame 1, which the number check confirms.
        ASSERT_EQ(reader.seekImgFile(65533), RES_SUCCESS);
        ASSERT_EQ(reader.readFrame(frame), RES_SUCCESS);
        EXPECT_EQ(frame.images[IMG_DEPTH].info.number, test::makeFrame(f, 1).images[IMG_DEPTH].info.number);
        EXPECT_EQ(reader.readFrame(frame), RES_SUCCESS);
        // The file still holds records past position 65534, but playback ends with the packing and
        // not with the end of the file.
        EXPECT_EQ(reader.readFrame(frame), RES_END);
    }
}

} // namespace
} // namespace vsk
