/*
 * Builds camera descriptions and predictable frames, feeds them to a recorder, and compares frames
 * read back with the expected ones. Both writers work in the same order: openRec() with the full
 * description, then recFrame() for each frame, then closeRec(). What makeFrame() returns depends
 * only on the formats and the frame number, so a test can build the same frame again after
 * playback and give both to expectSameFrame(). Free space is faked through setDiskSpaceQuery(),
 * not through a recorder object.
 */
#include "support/Recordings.h"

#include <gtest/gtest.h>

#include "SceneRecording.h"
#include "core/DiskSpace.h"
#include "emulator/SyntheticScene.h"
#include "record/RecFormat.h"

namespace vsk::test {

ImageFormats formatsFor(ImgOutKind kind, std::uint16_t w, std::uint16_t h, int rawGroups) {
    return rec::formatsFor(kind, w, h, rawGroups);
}

Record::RecInfoParam recInfoParam(const std::filesystem::path& target, const ImageFormats& formats,
                                  std::uint32_t saveFrames, std::uint16_t packing, std::uint16_t fps) {
    Record::RecInfoParam p;
    p.target = target;
    p.save_frames = saveFrames;
    p.packing_frames = packing;
    p.dev_info.hw_kind = 3;
    p.dev_info.serial_no = 0x00E01234;
    p.dev_info.firm_ver = {3, 1, 7};
    p.dev_info.map_ver = {1, 2, 3};
    p.dev_info.ld_wave = 940;
    p.dev_info.ld_enable = 0xF;
    p.lens_info.sens_w = 640;
    p.lens_info.sens_h = 480;
    p.lens_info.focal_len = 0x1F4ABCDE;
    p.lens_info.thin_w = 1;
    p.lens_info.thin_h = 1;
    p.lens_info.crop_x = 16;
    p.lens_info.crop_y = 8;
    for (std::size_t i = 0; i < LENS_DIST_NUM; ++i) {
        // Each entry differs and needs all 64 bits, so mixed-up or shortened values show: index 1
        // gives 0x8000000123456789.
        p.lens_info.dist[i] = 0x8000000000000000ull + i * 0x123456789ull;
    }
    p.lens_info.lens_calib = 5;
    p.fov = {7200, 5400};
    p.mode_info.id = 7;
    p.mode_info.description = "Test mode \"7\"";
    p.mode_info.range = {150, 4000};
    p.mode_info.fps = fps;
    p.mode_info.range_calib = 2;
    p.img_formats = formats;
    p.cam_med_filt = true;
    p.cam_fly_p_filt = true;
    return p;
}

void sizeFrame(Frame& frame, const ImageFormats& formats, std::uint16_t fill) {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        // Unused slots are resized too, to whatever pixel count their format holds; the image
        // information is left alone.
        frame.images[k].data.assign(formats[k].pixels, fill);
    }
}

Frame makeFrame(const ImageFormats& formats, std::uint32_t n) {
    Frame frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        ImageData& image = frame.images[k];
        if (!rec::slotUsed(formats[k])) {
            // Four samples are stored whatever the format says, and the image information keeps
            // its defaults.
            image.data.assign(4, 0xDEAD);
            continue;
        }
        image.data.resize(formats[k].pixels);
        for (std::size_t i = 0; i < image.data.size(); ++i) {
            // The cast keeps the low 16 bits. For frame 1, slot 1, sample 2 the sum is 7919 +
            // 104729 + 62 = 112710, stored as 47174.
            image.data[i] = static_cast<std::uint16_t>(n * 7919u + k * 104729u + i * 31u);
        }
        image.info.number = 1000 + n;
        // Seconds follow the frame and nanoseconds the slot, so frame 2, slot 1 is stamped
        // 1700000002 s and 123456790 ns.
        image.info.time = {static_cast<time_t>(1700000000 + n), static_cast<long>(123456789 + k)};
        // Bit 0 is the player's seek mark; the recorded flags use another bit so tests can tell.
        image.info.frm_err = static_cast<std::uint16_t>((n % 2) << 1);
        image.info.temperature = static_cast<std::uint16_t>(0x0300 + n);
        image.info.light_cnt = 500 + n;
        image.info.conv_stat = static_cast<std::uint8_t>(0x80 | k);
    }
    return frame;
}

std::filesystem::path writeRecording(const std::filesystem::path& target, const ImageFormats& formats,
                                     std::uint32_t frames, std::uint16_t packing, std::uint16_t fps) {
    Record::Record recorder;
    EXPECT_EQ(recorder.openRec(recInfoParam(target, formats, frames, packing, fps)), RES_SUCCESS);
    for (std::uint32_t n = 0; n < frames; ++n) {
        // The frame that reaches save_frames must answer RES_END: with three frames, 0 and 1
        // expect RES_SUCCESS and 2 expects RES_END.
        const Result expected = n + 1 == frames ? RES_END : RES_SUCCESS;
        EXPECT_EQ(recorder.recFrame(makeFrame(formats, n)), expected) << "frame " << n;
    }
    EXPECT_EQ(recorder.closeRec(), RES_SUCCESS);
    return recorder.getRecDir();
}

FakeDiskSpace::FakeDiskSpace(std::uint64_t bytes) {
    // The byte count is captured by value, so the query does not refer back to this object. The
    // path is ignored, so every location reports the same space.
    setDiskSpaceQuery([bytes](const std::filesystem::path&, std::uint64_t& out) {
        out = bytes;
        return RES_SUCCESS;
    });
}

FakeDiskSpace::~FakeDiskSpace() {
    // No earlier query is remembered, so the lifetimes of two of these objects must not overlap.
    setDiskSpaceQuery(nullptr);
}

void expectSameFrame(const Frame& expected, const Frame& actual, const ImageFormats& formats) {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (!rec::slotUsed(formats[k])) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << "slot " << k);
        const ImageData& e = expected.images[k];
        const ImageData& a = actual.images[k];
        // This has to be fatal, because the comparison below reads that many samples from the
        // actual frame. The expected frame must be at least as long; extra samples in either are
        // ignored.
        ASSERT_GE(a.data.size(), formats[k].pixels);
        EXPECT_TRUE(std::equal(e.data.begin(), e.data.begin() + formats[k].pixels, a.data.begin()));
        EXPECT_EQ(a.info.number, e.info.number);
        EXPECT_EQ(a.info.time.tv_sec, e.info.time.tv_sec);
        EXPECT_EQ(a.info.time.tv_nsec, e.info.time.tv_nsec);
        EXPECT_EQ(a.info.frm_err, e.info.frm_err);
        EXPECT_EQ(a.info.temperature, e.info.temperature);
        EXPECT_EQ(a.info.light_cnt, e.info.light_cnt);
        EXPECT_EQ(a.info.conv_stat, e.info.conv_stat);
    }
}

std::filesystem::path writeSceneRecording(const std::filesystem::path& target, std::uint32_t frames,
                                          std::uint16_t width, std::uint16_t height, std::uint16_t fps, ImgOutKind kind,
                                          std::uint16_t packing) {
    emu::SceneConfig config;
    config.sensW = config.width = width;
    config.sensH = config.height = height;
    // The focal length scales with the width: 160 pixels give 140.
    config.focal = 560.0 * width / 640.0;
    config.fps = fps;
    emu::SyntheticScene scene(config);
    const Record::RecInfoParam param = qvtof::sceneRecording(scene, target, frames, packing, kind);
    Record::Record recorder;
    EXPECT_EQ(recorder.openRec(param), RES_SUCCESS);
    Frame frame;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        // The buffers are sized once here and reused for every rendered frame.
        frame.images[k].data.assign(param.img_formats[k].pixels, 0);
    }
    for (std::uint32_t n = 0; n < frames; ++n) {
        scene.render(n, param.img_formats, frame);
        const Result r = recorder.recFrame(frame);
        // RES_END is accepted on the last frame only, but unlike in writeRecording() that frame
        // may also answer RES_SUCCESS.
        EXPECT_TRUE(r == RES_SUCCESS || (r == RES_END && n + 1 == frames)) << r;
    }
    const std::filesystem::path dir = recorder.getRecDir();
    recorder.closeRec();
    return dir;
}

} // namespace vsk::test
