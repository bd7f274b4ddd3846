// The lens stage, driven through its hooks as the event loop drives them.
#include <gtest/gtest.h>

#include "emulator/SyntheticScene.h"
#include "pipeline/FrameBuffer.h"
#include "qvtof/LensConv.h"
#include "qvtof/LensConvThread.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

using test::LogCapture;

// Calls the lens stage's hooks directly on the test's own thread, so no queue or timing is
// involved. A stage is first given camera properties, then an image format, then optional user
// events, and after that a frame which it changes in place. The tests therefore copy the images
// before handing the frame over and compare afterwards. The frames come from a small pool in the
// fixture, and the properties come from a synthetic scene whose sensor matches the 64 x 48 formats
// used below.
CameraProperty property(bool camDist) {
    emu::SceneConfig c;
    c.sensW = c.width = 64;
    c.sensH = c.height = 48;
    c.focal = 56.0;
    // The coefficients must not all be zero: the tests recognise a corrected image by samples that
    // differ from the original.
    c.distortion = {-0.2, 0.05, 0.0, 0.0, 0.0};
    emu::SyntheticScene scene(c);
    CameraProperty p;
    p.lens = scene.lensInfo();
    p.lens.cam_dist = camDist;
    p.fov = {7000, 5500};
    return p;
}

// Shared set-up for the stage tests. gtest builds a new fixture for each test, so the pool starts
// afresh, while one test may run several stages on it.
class LensStage : public testing::Test {
protected:
    void SetUp() override {
        pool.create(2);
    }
    // A frame of the pool sized for `formats`, with a depth ramp and an IR pattern.
    FrameData* frame(const ImageFormats& formats, bool withPcd) {
        // Takes back records handed out by an earlier call, so a test may ask for a differently
        // sized frame without returning the old one. The older pointer must not be used after
        // that.
        pool.releaseForce();
        EXPECT_EQ(pool.resize(formats, withPcd), RES_SUCCESS);
        FrameData* f = nullptr;
        EXPECT_EQ(pool.getUnusedBuf(&f), RES_SUCCESS);
        auto& depth = f->frame.images[IMG_DEPTH].data;
        for (std::size_t i = 0; i < depth.size(); ++i) {
            // The ramp follows the columns: every row runs from 500 at column 0 to 1130 at column
            // 63. No sample is 0 or 65535, so each pixel starts with usable depth.
            depth[i] = static_cast<std::uint16_t>(500 + i % 64 * 10);
        }
        auto& ir = f->frame.images[IMG_IR].data;
        for (std::size_t i = 0; i < ir.size(); ++i) {
            // Values run from 100 to 106. Because 64 leaves a remainder of 1 when divided by 7,
            // the pattern shifts by one on each row, and a sample moved by one row or one column
            // changes its value.
            ir[i] = static_cast<std::uint16_t>(100 + i % 7);
        }
        // A number that the tests look for in the point cloud's information, to see that it was
        // taken from this frame.
        f->frame.images[IMG_DEPTH].info.number = 12;
        return f;
    }
    // Properties go in before the format, because the format is applied to a lens that is already
    // known. A failed ASSERT here leaves just this helper, and the calling test carries on.
    void configure(LensConvThread& stage, const ImageFormats& formats, bool camDist = false) {
        ASSERT_EQ(stage.resetProp(property(camDist)), RES_SUCCESS);
        ASSERT_EQ(stage.recvChgFmt(formats), RES_SUCCESS);
    }

    FrameBuffer pool;
    const ImageFormats depthIr = rec::formatsFor(OUT_DEPTH_IR, 64, 48, 0);
};

TEST_F(LensStage, CorrectionAndPointCloudSwitches) {
    // The two switches and what they must cause. In the four rows depthReplaced follows correct
    // and pointsFilled follows pointCloud, so neither switch may leak into the other's result.
    struct Case {
        bool pointCloud;
        bool correct;
        bool depthReplaced;
        bool pointsFilled;
    };
    for (const Case c : {Case{false, false, false, false}, Case{false, true, true, false},
                         Case{true, false, false, true}, Case{true, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << "point cloud " << c.pointCloud << " correct " << c.correct);
        LensConvThread stage(c.pointCloud, c.correct);
        configure(stage, depthIr);
        FrameData* f = frame(depthIr, c.pointCloud);
        // Copies, not references: the stage writes into the frame's own buffers.
        const auto originalDepth = f->frame.images[IMG_DEPTH].data;
        const auto originalIr = f->frame.images[IMG_IR].data;
        ASSERT_EQ(stage.recvImage(*f), RES_SUCCESS);
        const ImageData& depth = f->frame.images[IMG_DEPTH];
        const ImageData& ir = f->frame.images[IMG_IR];
        EXPECT_EQ(depth.data != originalDepth, c.depthReplaced);
        // The flag has to agree with the samples, since a later reader of the frame can tell
        // corrected data by this bit alone.
        EXPECT_EQ((depth.info.conv_stat & CONV_STAT_UNDISTORTED) != 0, c.depthReplaced);
        EXPECT_EQ(ir.data != originalIr, c.correct);
        EXPECT_EQ((ir.info.conv_stat & CONV_STAT_UNDISTORTED) != 0, c.correct);
        EXPECT_EQ(ir.data.size(), originalIr.size());
        const auto& points = f->frame.pcd.points;
        // An empty list and a list in which each point is marked invalid both count as not filled.
        const bool filled = !points.empty() &&
                            std::any_of(points.begin(), points.end(), [](const Point3d& p) { return p.invalid == 0; });
        EXPECT_EQ(filled, c.pointsFilled);
        if (c.pointsFilled) {
            EXPECT_EQ(f->frame.pcd.info.number, 12u) << "the frame's own information";
            // Built from corrected depth, whether or not the frame's depth was replaced: away from
            // the centre the points' distances are not the delivered samples.
            std::size_t moved = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                // The conditional covers the whole && expression, so a point counts as moved when
                // it is valid and its z differs from the delivered depth at the same index.
                moved += points[i].invalid == 0 && points[i].z != originalDepth[i] ? 1 : 0;
            }
            // A quarter of 64 x 48 is 768 points. A cloud built from the uncorrected depth would
            // give 0 here.
            EXPECT_GT(moved, points.size() / 4);
        }
        FrameData* p = f;
        pool.releaseUsedBuf(&p, false);
    }
}

// The camera reports that it has corrected the images itself. The stage must then not correct a
// second time, even though its constructor was asked to.
TEST_F(LensStage, CameraCorrectedImagesAreLeftAlone) {
    LensConvThread stage(true, true);
    configure(stage, depthIr, true);
    // Starts as true so that the false checked below can come from nothing but the stage's answer.
    bool can = true;
    EXPECT_EQ(stage.recvUserEvent(LensConvThread::EVENT_CAN_CORRECT, &can), RES_SUCCESS);
    EXPECT_FALSE(can);
    bool on = true;
    // Switching correction on is refused with its own result instead of being ignored, so the
    // caller learns that the setting has no effect.
    EXPECT_EQ(stage.recvUserEvent(LensConvThread::EVENT_CORRECT, &on), RES_NOT_SUPPORTED);
    FrameData* f = frame(depthIr, true);
    const auto originalDepth = f->frame.images[IMG_DEPTH].data;
    ASSERT_EQ(stage.recvImage(*f), RES_SUCCESS);
    EXPECT_EQ(f->frame.images[IMG_DEPTH].data, originalDepth);
    // The point cloud is the depth as delivered: every pixel has a point.
    EXPECT_TRUE(std::all_of(f->frame.pcd.points.begin(), f->frame.pcd.points.end(),
                            [](const Point3d& p) { return p.invalid == 0; }));
}

// An attached IR value travels in the point's invalid field, in place of the 0 that otherwise
// marks a valid point. The first half compares it with a separately computed image, the second
// half uses frames that have no IR.
TEST_F(LensStage, AttachedIrOnlyWhenCountsMatch) {
    LensConvThread stage(true, false);
    configure(stage, depthIr);
    const std::uint8_t attach = 1;
    ASSERT_EQ(stage.recvUserEvent(LensConvThread::EVENT_ATTACH_IR, const_cast<std::uint8_t*>(&attach)), RES_SUCCESS);
    FrameData* f = frame(depthIr, true);
    // The IR the points must carry: corrected like the depth they were built from.
    const CameraProperty prop = property(false);
    // An independent converter with the same lens and format supplies the expected values, so the
    // stage is not compared with itself.
    LensConv lens;
    ASSERT_EQ(lens.setLensPrm(prop.lens, prop.fov), RES_SUCCESS);
    ASSERT_EQ(lens.setFormat(depthIr[IMG_DEPTH]), RES_SUCCESS);
    const std::vector<std::uint16_t> rawIr = f->frame.images[IMG_IR].data;
    std::vector<std::uint16_t> correctedIr(rawIr.size());
    ASSERT_EQ(lens.correctDist(rawIr.data(), false, correctedIr.data()), RES_SUCCESS);
    ASSERT_EQ(stage.recvImage(*f), RES_SUCCESS);
    // The coord field tells a reader how to take the invalid field: 2 here with IR attached, 0 in
    // the depth-only case below.
    EXPECT_EQ(f->frame.pcd.coord, 2u);
    std::size_t valid = 0;
    std::size_t differ = 0; // where raw and corrected IR tell the two apart
    for (std::size_t i = 0; i < correctedIr.size(); ++i) {
        const Point3d& p = f->frame.pcd.points[i];
        if (p.invalid == PCD_INVALID) {
            continue;
        }
        ++valid;
        // Counts the points at which raw IR would have failed the comparison. If the two images
        // were nearly equal, the assertion below would pass for either of them.
        differ += rawIr[i] != correctedIr[i] ? 1 : 0;
        ASSERT_EQ(p.invalid, correctedIr[i]) << "point " << i;
    }
    EXPECT_GT(valid, correctedIr.size() / 2);
    EXPECT_GT(differ, valid / 4) << "the check tells corrected from raw IR";
    FrameData* p = f;
    pool.releaseUsedBuf(&p, false);

    // Depth only: nothing to attach.
    const ImageFormats depthOnly = rec::formatsFor(OUT_DEPTH, 64, 48, 0);
    LensConvThread alone(true, false);
    configure(alone, depthOnly);
    // The request is accepted although the format has no IR. Whether anything is attached is
    // decided when a frame arrives.
    ASSERT_EQ(alone.recvUserEvent(LensConvThread::EVENT_ATTACH_IR, const_cast<std::uint8_t*>(&attach)), RES_SUCCESS);
    f = frame(depthOnly, true);
    ASSERT_EQ(alone.recvImage(*f), RES_SUCCESS);
    EXPECT_EQ(f->frame.pcd.coord, 0u);
    // Index 24 * 64 + 32 is row 24, column 32, the middle of the image. Without IR a valid point
    // carries a plain 0.
    EXPECT_EQ(f->frame.pcd.points[24 * 64 + 32].invalid, 0u);
}

// Without a depth image the lens takes its size from the IR image, so correction works for IR-only
// output too.
TEST_F(LensStage, FormatFromDepthOrElseIr) {
    LensConvThread stage(false, true);
    ASSERT_EQ(stage.resetProp(property(false)), RES_SUCCESS);
    const ImageFormats irOnly = rec::formatsFor(OUT_IR, 64, 48, 0);
    ASSERT_EQ(stage.recvChgFmt(irOnly), RES_SUCCESS);
    FrameData* f = frame(irOnly, false);
    ASSERT_EQ(stage.recvImage(*f), RES_SUCCESS) << "the lens took the IR format";
    EXPECT_EQ(f->frame.images[IMG_IR].info.conv_stat & CONV_STAT_UNDISTORTED, CONV_STAT_UNDISTORTED);
    // Frames with neither image pass untouched; before any format, correction is not ready.
    LensConvThread fresh(false, true);
    // This stage knows its lens but has had no recvChgFmt, so the frame that the first stage
    // accepted is refused here.
    ASSERT_EQ(fresh.resetProp(property(false)), RES_SUCCESS);
    LogCapture log;
    EXPECT_EQ(fresh.recvImage(*f), RES_INVALID_STATE);
    EXPECT_NE(log.take().find("Failed to correctDist : 6\n"), std::string::npos);
}

TEST_F(LensStage, UserEvents) {
    LensConvThread stage(true, false);
    EXPECT_EQ(stage.getKind(), STAGE_LENS);
    EXPECT_EQ(stage.getMaxQueuingFrames(), 8);
    EXPECT_TRUE(stage.pointCloud);
    configure(stage, depthIr);
    // Starts as false, so true below is the stage's answer. The same variable then serves as the
    // input of the next event.
    bool value = false;
    EXPECT_EQ(stage.recvUserEvent(LensConvThread::EVENT_CAN_CORRECT, &value), RES_SUCCESS);
    EXPECT_TRUE(value);
    value = true;
    EXPECT_EQ(stage.recvUserEvent(LensConvThread::EVENT_WORLD, &value), RES_SUCCESS);
    PosOrgRotation pos;
    // A pure shift along z. The middle sample is 500 + 32 * 10 = 820, so its world z must come out
    // near 920. The lens moves next to nothing that close to the centre, which is why the
    // delivered depth can stand in for the corrected one.
    pos.offset = {0, 0, 100};
    EXPECT_EQ(stage.recvUserEvent(LensConvThread::EVENT_PLACEMENT, &pos), RES_SUCCESS);
    FrameData* f = frame(depthIr, true);
    ASSERT_EQ(stage.recvImage(*f), RES_SUCCESS);
    const Point3d& centre = f->frame.pcd.points[24 * 64 + 32];
    EXPECT_NEAR(centre.z, f->frame.images[IMG_DEPTH].data[24 * 64 + 32] + 100.0f, 1.0f) << "world frame shifted";
    LogCapture log;
    // A missing payload and an unknown event number give different results and different log
    // lines, so a caller can tell them apart.
    EXPECT_EQ(stage.recvUserEvent(LensConvThread::EVENT_WORLD, nullptr), RES_INVALID_ARG);
    EXPECT_EQ(stage.recvUserEvent(7, &value), RES_INVALID_PARAM);
    const std::string text = log.take();
    EXPECT_NE(text.find("Invalid argument(nullptr)\n"), std::string::npos);
    EXPECT_NE(text.find("Unknown Event : 7\n"), std::string::npos);
}

} // namespace
} // namespace vsk
