// Widths and fixed numbers of the shared records: recordings and applications depend on them.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "qvtof/QvTofSdk.h"

namespace vsk {
namespace {

// Pins sizes, signedness and numeric values of the shared types at compile time, then checks
// names, defaults and the version string at run time. A changed width or a renumbered result code
// therefore stops the build before a test runs. Such a change alters data already exchanged with
// others, so the asserts should not simply be adjusted to match.
static_assert(sizeof(Result) == 4 && sizeof(CameraType) == 4 && sizeof(CamState) == 4);
static_assert(sizeof(ImageKind) == 1 && sizeof(ExtTriggerType) == 1);
static_assert(sizeof(ImgOutKind) == 4 && sizeof(OperationMode) == 4 && sizeof(PlayBack::PlayState) == 4);
static_assert(std::is_unsigned_v<std::underlying_type_t<CamState>>);
static_assert(std::is_signed_v<std::underlying_type_t<OperationMode>>);
static_assert(sizeof(FrameInfo::time.tv_sec) == 8 && sizeof(FrameInfo::time.tv_nsec) == 8);
static_assert(sizeof(ImageFormat::size) == 8 && sizeof(ImageFormat::pixels) == 4 && sizeof(ImageFormat::bpp) == 1);
static_assert(sizeof(LensInfo::dist) == 9 * 8);
// An odd size is possible only with an alignment of 1, so the record holds no padding to a wider
// boundary.
static_assert(sizeof(IntSuppInfo) == 13);
static_assert(sizeof(PosOrgRotation::offset) == 6 && sizeof(PosOrgRotation::rotation) == 12);
static_assert(std::tuple_size_v<decltype(Frame::images)> == 6);
static_assert(RES_SUCCESS == 0 && RES_END == 2 && RES_NOT_FOUND == 7 && RES_TIMEOUT == 8 && RES_NO_DATA == 9 &&
              RES_FAILED == 12);

TEST(Types, ImageKindNamesAreSpelledForTheRecordingFormat) {
    const char* expected[] = {"Depth", "IR", "RAW G1", "RAW G2", "RAW G3", "RAW G4"};
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        EXPECT_STREQ(IMG_STR[k], expected[k]);
    }
}

TEST(Types, ResultNames) {
    EXPECT_STREQ(resultName(RES_SUCCESS), "RES_SUCCESS");
    EXPECT_STREQ(resultName(RES_NO_DATA), "RES_NO_DATA");
    EXPECT_STREQ(resultName(RES_FAILED), "RES_FAILED");
    // 13 is one past RES_FAILED, the highest code checked here, and -1 lies below RES_SUCCESS;
    // both must give the placeholder text.
    EXPECT_STREQ(resultName(static_cast<Result>(13)), "RES_?");
    EXPECT_STREQ(resultName(static_cast<Result>(-1)), "RES_?");
}

TEST(Types, NewRecordsAreZeroAndPointsInvalid) {
    Point3d p;
    EXPECT_EQ(p.invalid, PCD_INVALID);
    FrameInfo zero;
    FrameInfo info;
    EXPECT_EQ(std::memcmp(&zero.time, &info.time, sizeof(timespec)), 0);
    EXPECT_EQ(info.frm_err, 0);
    ImageFormat a;
    ImageFormat b;
    EXPECT_EQ(a, b);
    // Changing one element must break the equality, so the comparison has to include active_start.
    b.active_start[1] = 3;
    EXPECT_NE(a, b);
    FrameData data;
    EXPECT_EQ(data.fps, FPS_UNKNOWN);
    EXPECT_EQ(data.playTime.total, 0u);
    EXPECT_TRUE(data.userBufs.empty());
}

TEST(Types, SdkVersionMatchesTheHeaders) {
    EXPECT_STREQ(sdkVersion(), QVTOF_VERSION_STRING);
}

} // namespace
} // namespace vsk
