// The snapshot files' contents and the disk check, without a device.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "app/SnapshotWriter.h"
#include "core/ImageLayout.h"
#include "support/TempDir.h"

namespace vsk {
namespace {

// Checks the text a snapshot is made of (image rows, points and the JSON record) and the refusal
// to save when the disk lacks room. The text builders and the size estimate are called directly
// and compared with exact strings and sums. The disk tests first work out an estimate, then offer
// an amount of free space derived from it through a replaced space query. That query is static
// state of SnapshotWriter, so it has to be in place before a check or a save and taken out again
// afterwards.
TEST(SnapshotWriter, CsvAndPlyLines) {
    EXPECT_EQ(SnapshotWriter::csvText({1, 2, 3, 4}, 2, 2), "1,2,\n3,4,\n");
    EXPECT_EQ(SnapshotWriter::csvText({65535, 0, 7}, 3, 1), "65535,0,7,\n");
    Point3d p;
    // Red sits in the low byte, then green, then blue, so the line ends in 255 128 0. The top
    // byte, 255 here, does not show up in the text.
    p.invalid = 255u | 128u << 8 | 0u << 16 | 255u << 24;
    p.x = 10.0f;
    p.y = -20.0f;
    // z changes its sign on the way out, 300 to -300, while x and y keep theirs.
    p.z = 300.0f;
    EXPECT_EQ(SnapshotWriter::plyLine(p), "10.00000 -20.00000 -300.00000 255 128 0\n");
}

// Replaces the free-space query for as long as the object lives. The hook is static, so two of
// these must not overlap: the destructor of one would also remove the answer set by the other. In
// the test below the loop's fake is gone before the last one is made.
struct SpaceFake {
    explicit SpaceFake(std::uint64_t bytes) {
        SnapshotWriter::setSpaceQuery([bytes](const std::filesystem::path&, std::uint64_t& out) {
            out = bytes;
            return RES_SUCCESS;
        });
    }
    ~SpaceFake() {
        SnapshotWriter::setSpaceQuery(nullptr);
    }
};

TEST(SnapshotWriter, DiskEstimateAndItsRefusals) {
    ImageFormats f{};
    f[IMG_DEPTH] = makeFormat(640, 480);
    f[IMG_IR] = makeFormat(640, 480);
    const SnapshotWriter::Estimate bin = SnapshotWriter::estimate(f, true);
    // b is one binary image at two bytes a pixel, 614400, and p is the pixel count, 307200. The
    // point cloud then comes to 154 * 307200 + 179 = 47308979 bytes, and the binary sum to
    // 49152179.
    const std::uint64_t b = 640u * 480u * 2u, p = 640u * 480u;
    EXPECT_EQ(bin.pointCloud, 154u * p + 179u);
    EXPECT_EQ(bin.sum, b + b + 154u * p + 179u + b);
    const SnapshotWriter::Estimate csv = SnapshotWriter::estimate(f, false);
    // Six bytes a pixel hold the longest 16-bit value with its comma, as in "65535,". The standard
    // deviation gets nine.
    EXPECT_EQ(csv.mean[IMG_DEPTH], 2u * 480u + 6u * p);
    EXPECT_EQ(csv.stdDev[IMG_DEPTH], 2u * 480u + 9u * p);
    EXPECT_EQ(csv.sum, (2u * 480u + 6u * p) + (2u * 480u + 9u * p) + 154u * p + 179u + (2u * 480u + 6u * p));
    // Raw images: four of the first raw format.
    ImageFormats raw{};
    // Three formats are set, yet four images are counted: 4 * 64 * 48 * 2 = 24576 bytes.
    raw[IMG_RAW_G1] = raw[IMG_RAW_G2] = raw[IMG_RAW_G3] = makeFormat(64, 48);
    EXPECT_EQ(SnapshotWriter::estimate(raw, true).sum, 4u * 64u * 48u * 2u);

    test::TempDir dir;
    // The estimate alone is not enough: 1000000000 bytes must remain on top of it. The last two
    // rows stand one byte apart and show that the limit itself is accepted.
    const struct {
        std::uint64_t available;
        Result result;
    } cases[] = {
        {bin.sum - 1, RES_FULL},
        {bin.sum, RES_FULL},
        {bin.sum + 999999999ull, RES_FULL},
        {bin.sum + 1000000000ull, RES_SUCCESS},
    };
    for (const auto& c : cases) {
        SpaceFake fake(c.available);
        SnapshotWriter w;
        EXPECT_EQ(w.checkDiskCapacity(dir.path(), f, true), c.result) << c.available - bin.sum;
    }
    // A refused save creates nothing.
    SpaceFake fake(bin.sum + 999999999ull);
    SnapshotWriter w;
    DrawThread::Windows none{};
    // The CSV estimate is larger than the binary one, so this amount is too small whichever format
    // a default SnapshotInfo selects.
    EXPECT_EQ(w.save(dir.path(), SnapshotInfo{}, f, none, nullptr), RES_FULL);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The fake still reports too little space, so RES_NOT_FOUND shows that the directory is judged
    // before the room on the disk.
    EXPECT_EQ(w.save(dir / "missing", SnapshotInfo{}, f, none, nullptr), RES_NOT_FOUND);
    EXPECT_EQ(w.save("", SnapshotInfo{}, f, none, nullptr), RES_NOT_FOUND);
}

TEST(SnapshotWriter, InfoJsonKeysInOrderWithArrays) {
    SnapshotInfo info;
    info.fileFormat = 1;
    info.frameCount = 16;
    info.medianFilter = 1;
    info.distortion = 1;
    info.pcdCoord = 1;
    info.offset = {10, -20, 30};
    info.rotation = {0.5f, 0.0f, -1.25f};
    ImageFormats f{};
    f[IMG_DEPTH] = makeFormat(4, 3);
    DeviceInfo dev;
    dev.hw_kind = 65538;
    dev.serial_no = 7;
    dev.firm_ver = {3, 1, 5};
    dev.ld_wave = 940;
    LensInfo lens;
    // Unlike info.distortion above, which is on. The two land in Lens.cam_dist and
    // PostProcess.Distortion, so a mix-up between them would show.
    lens.cam_dist = false;
    lens.lens_calib = 2;
    const CamFov fov{5949, 4640};
    ModeInfo mode;
    mode.id = 1;
    mode.description = "VGA";
    mode.range = {100, 7000};
    mode.fps = 3000;
    mode.range_calib = 1;
    const std::string text = SnapshotWriter::infoJsonText(info, f, dev, lens, fov, mode);

    boost::property_tree::ptree t;
    std::istringstream in(text);
    boost::property_tree::read_json(in, t);
    std::vector<std::string> top;
    // A property tree keeps its children in file order, which is what makes the order of the keys
    // testable.
    for (const auto& kv : t)
        top.push_back(kv.first);
    EXPECT_EQ(top, (std::vector<std::string>{"Snapshot", "Device", "Lens", "Fov", "Mode", "PostFilt", "PostProcess"}));
    std::vector<std::string> device;
    for (const auto& kv : t.get_child("Device"))
        device.push_back(kv.first);
    EXPECT_EQ(device, (std::vector<std::string>{"hw_kind", "serial_no", "adjust_no", "firm_ver", "ld_wave", "ld_enable",
                                                "correct_calib"}));
    std::vector<std::string> modeKeys;
    for (const auto& kv : t.get_child("Mode"))
        modeKeys.push_back(kv.first);
    EXPECT_EQ(modeKeys, (std::vector<std::string>{"id", "description", "Images", "range", "fps", "range_calib"}));
    EXPECT_EQ(t.get<std::string>("Snapshot.frame_count"), "16");
    EXPECT_EQ(t.get<std::string>("Device.hw_kind"), "65538");
    EXPECT_EQ(t.get<std::string>("Device.firm_ver.revision"), "5");
    EXPECT_EQ(t.get<std::string>("Lens.cam_dist"), "false");
    EXPECT_EQ(t.get<std::string>("Fov.horz"), "5949");
    EXPECT_EQ(t.get<std::string>("Mode.description"), "VGA");
    EXPECT_EQ(t.get<std::string>("PostFilt.med_filt"), "true");
    EXPECT_EQ(t.get<std::string>("PostFilt.bil_filt"), "false");
    EXPECT_EQ(t.get<std::string>("PostProcess.Distortion"), "true");
    // Six image objects in kind order, with an array for the active start.
    std::vector<std::string> kinds;
    for (const auto& img : t.get_child("Mode.Images")) {
        // Boost's property tree holds a JSON array as children with empty keys, so an empty name
        // here means that Images is an array and not an object.
        EXPECT_EQ(img.first, "");
        kinds.push_back(img.second.get<std::string>("kind"));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"Depth", "IR", "Raw G1", "Raw G2", "Raw G3", "Raw G4"}));
    const auto& depth = t.get_child("Mode.Images").front().second;
    EXPECT_EQ(depth.get<std::string>("width"), "4");
    EXPECT_EQ(depth.get_child("active_start").size(), 2u);
    EXPECT_EQ(depth.get<std::string>("bpp"), "2");
    const auto& pcd = t.get_child("PostProcess.PointCloud");
    std::vector<std::string> pcdKeys;
    for (const auto& kv : pcd)
        pcdKeys.push_back(kv.first);
    EXPECT_EQ(pcdKeys, (std::vector<std::string>{"origin", "offset", "rotation"}));
    std::vector<std::string> offsets;
    for (const auto& kv : pcd.get_child("offset"))
        offsets.push_back(kv.second.data());
    EXPECT_EQ(offsets, (std::vector<std::string>{"10", "-20", "30"}));
    // Compared as a number, so the test does not depend on how many digits the writer prints.
    EXPECT_FLOAT_EQ(std::stof(pcd.get_child("rotation").back().second.data()), -1.25f);
}

} // namespace
} // namespace vsk
