// Decoding of received frames: active areas, depth conversion, the weak-signal cut, headers with
// the continuity check, raw images, and every output kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "support/LogCapture.h"
#include "usb/FrameDecoder.h"

namespace vsk {
namespace {

using test::LogCapture;
using usb::RcvImgFmt;

// A received image: `w` x `h` samples with two header lines, active area (1, 2) to (w-1, h).
RcvImgFmt format(std::uint16_t w, std::uint16_t h) {
    RcvImgFmt f;
    f.width = w;
    f.height = static_cast<std::uint16_t>(h + 2);
    f.pixels = static_cast<std::uint32_t>(f.width) * f.height;
    f.activeX = 1;
    f.activeY = 2;
    f.activeW = static_cast<std::uint16_t>(w - 1);
    f.activeH = h;
    // Entry 1 places the frame counter and entry 3 the temperature. putHeader writes three
    // neighbouring samples for the counter and two for the temperature, so an image must be at
    // least three samples wide to hold the counter.
    f.header[1] = {0, 0, 3};
    f.header[3] = {0, 1, 1};
    return f;
}

// Writes the header values into one image of a received buffer.
void putHeader(std::uint16_t* image, const RcvImgFmt& f, std::uint32_t counter, std::uint16_t temp) {
    // The counter is split over three neighbouring samples, low part first: 12 bits, 12 bits, then
    // the top 8. For 0x12345678 they are 0xA678, 0x5345 and 0x0012; a decoder has to mask off the
    // leading A and 5 before joining the parts.
    std::uint16_t* c = image + f.header[1].line * f.width + f.header[1].column;
    c[0] = static_cast<std::uint16_t>(0xA000 | (counter & 0xFFF)); // bits above 12 are not counter bits
    c[1] = static_cast<std::uint16_t>(0x5000 | ((counter >> 12) & 0xFFF));
    c[2] = static_cast<std::uint16_t>(counter >> 24);
    // The temperature goes high byte first, one byte per sample, under marker bits that do not
    // belong to it: 0xBEEF becomes 0x12BE and 0x34EF.
    std::uint16_t* t = image + f.header[3].line * f.width + f.header[3].column;
    t[0] = static_cast<std::uint16_t>(0x1200 | (temp >> 8));
    t[1] = static_cast<std::uint16_t>(0x3400 | (temp & 0xFF));
}

// The defaults make depth conversion the identity for ordinary samples: a scale of 16 followed by
// the shift by 4 gives the raw value back, so tests can compare depths with what they put in. Raw
// values from 0xFFF0 up count as invalid, and an IR sample below 10 is weak.
MotionInfo motion(std::uint8_t scale = 16, std::uint16_t zero = 0, std::uint16_t invalid = 0xFFF0) {
    MotionInfo m;
    m.depth_scale = scale;
    m.depth_zero_raw = zero;
    m.depth_invalid_raw = invalid;
    m.frame_step = 1;
    m.drive_kind = 3;
    m.ir_low_level = 10;
    return m;
}

// A decoder set up for `kind` with images of `w` x `h` active samples (raw images the same size).
struct Rig {
    // The decoder keeps the last frame counters between calls, so two decodes on one Rig are
    // consecutive frames. Tests that need a first frame build a new Rig or call startCapture.
    FrameDecoder dec;
    RcvImgFmts fmts{};
    Frame frame;
    std::vector<std::uint16_t> buf;

    Rig(ImgOutKind kind, std::uint16_t w, std::uint16_t h, const MotionInfo& m = motion()) {
        dec.setMotionInfo(m);
        for (auto& f : fmts) {
            f = format(w, h);
        }
        // A constructor cannot use ASSERT_EQ, because that macro returns from the function on
        // failure; EXPECT_EQ reports the failure and carries on.
        EXPECT_EQ(dec.setRcvImgFmt(kind, fmts), RES_SUCCESS);
        // The buffer can be sized only once the formats are set, since its length follows from the
        // output kind and the images it carries. Zeroed samples decode to depth 0 and counter 0
        // unless a test writes something else.
        buf.assign(dec.frameSamples(), 0);
        for (ImageData& img : frame.images) {
            // 0xEEEE marks samples that no decode has written. Each vector has room for a whole
            // image with header lines, so depth and IR leave a marked tail behind their active
            // area where a write too far would show.
            img.data.assign(fmts[0].pixels, 0xEEEE);
        }
    }
    // Image `i` of the buffer (in buffer order).
    std::uint16_t* image(std::size_t i) {
        // Valid while the images before `i` have the size of fmts[0]. Index `i` is the position in
        // the received buffer, not an ImageKind: with OUT_IR the IR image is number 0.
        return buf.data() + i * fmts[0].pixels;
    }
    // Active sample (x, y) of image `i`.
    std::uint16_t& at(std::size_t i, unsigned x, unsigned y) {
        // Counts from the corner of the active area, so the header lines and the left margin are
        // skipped. In a 5-wide image (0, 0) is sample 2 * 5 + 1 = 11.
        return image(i)[(y + fmts[0].activeY) * fmts[0].width + fmts[0].activeX + x];
    }
    Result decode(timespec t = {5, 6}) {
        return dec.generateOutData(buf.data(), buf.size(), t, frame);
    }
};

TEST(CapBase, DepthConversion) {
    struct Case {
        std::uint8_t scale;
        std::uint16_t zero, invalid, raw, depth;
    };
    // The thresholds are inclusive: raw 10 at zero level 10 gives 0, and raw 4000 at invalid level
    // 4000 gives 65535. In between the result is raw * scale / 16 rounded down, so 3 at scale 24
    // is 72 / 16 = 4. The last case has both levels at 0 and shows that invalid wins over zero.
    const Case cases[] = {
        {16, 10, 4000, 5, 0},         {16, 10, 4000, 10, 0},        {16, 10, 4000, 11, 11},
        {16, 10, 4000, 3999, 3999},   {16, 10, 4000, 4000, 65535},  {16, 10, 4000, 65535, 65535},
        {32, 0, 60000, 32767, 65534}, {32, 0, 60000, 32768, 65535}, {32, 0, 60000, 1, 2},
        {24, 0, 60000, 3, 4},         {16, 0, 0, 0, 65535},
    };
    // Alone, and in the pass that also cuts against the IR (strong here, so nothing is cut).
    for (const ImgOutKind kind : {OUT_DEPTH, OUT_DEPTH_IR}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(kind) << ": " << int(c.scale) << " Z=" << c.zero
                                            << " H=" << c.invalid << " r=" << c.raw);
            Rig s(kind, 3, 1, motion(c.scale, c.zero, c.invalid));
            s.at(0, 1, 0) = c.raw;
            if (kind == OUT_DEPTH_IR) {
                // An IR sample left at 0 would be below the low level of 10, and the cut would
                // replace the converted depth by 65535.
                s.at(1, 1, 0) = 1000;
            }
            ASSERT_EQ(s.decode(), RES_SUCCESS);
            // The active area is two samples wide here, so active sample (1, 0) lands at index 1
            // of the output.
            EXPECT_EQ(s.frame.images[IMG_DEPTH].data[1], c.depth);
        }
    }
    // Every raw value at every scale gives what the rule says, in both passes.
    for (const std::uint8_t scale : {1, 15, 16, 17, 32, 255}) {
        for (const ImgOutKind kind : {OUT_DEPTH, OUT_DEPTH_IR}) {
            // A width of 257 leaves 256 active columns, and with 256 lines there is one active
            // sample per 16-bit value. Raw value r sits at column r % 256, line r / 256, so its
            // depth comes out at index r.
            Rig s(kind, 257, 256, motion(scale, 7, 0xFF00));
            for (std::uint32_t r = 0; r < 65536; ++r) {
                s.at(0, r % 256, r / 256) = static_cast<std::uint16_t>(r);
                if (kind == OUT_DEPTH_IR) {
                    s.at(1, r % 256, r / 256) = 4000;
                }
            }
            ASSERT_EQ(s.decode(), RES_SUCCESS);
            for (std::uint32_t r = 0; r < 65536; ++r) {
                // The product needs 32 bits: at scale 255 it reaches 65535 * 255 = 16711425.
                const std::uint32_t product = r * scale;
                // The order of the tests is part of the rule: invalid first, then zero, then
                // saturation. 0xFFFF0 is 65535 * 16, the first product whose shifted value is
                // 65535. At scale 17 raw 61680 hits it exactly and saturates, while 61679 gives
                // 1048543 >> 4 = 65533.
                const std::uint32_t want = r >= 0xFF00 ? 65535 : r <= 7 ? 0 : product >= 0xFFFF0 ? 65535 : product >> 4;
                ASSERT_EQ(s.frame.images[IMG_DEPTH].data[r], want) << "scale " << int(scale) << " raw " << r;
            }
        }
    }
}

// Cropped and thinned layouts of any width (whole vectors, a shorter tail, one column), depth and IR
// of the same or of different shapes, against the one-sample rules of the mode: the depth with its
// cut, the IR area, the raw images whole, and nothing written past the areas.
TEST(CapBase, EveryLayoutDecodesAsTheSampleRules) {
    struct Area {
        std::uint16_t width, height, x, y, w, h;
    };
    struct Case {
        const char* name;
        Area depth, ir;
    };
    // Each area lists image width and height, then the active corner and size. The one-column case
    // places its single sample at the very end of a 20 x 3 image, so reading further would leave
    // the image. The last two cases differ in the count of IR samples: 9 x 4 = 36 matches the 18 x
    // 2 depth area and is cut pixel by pixel, 9 x 3 = 27 does not match.
    const Case cases[] = {
        {"full lines", {48, 6, 0, 2, 48, 4}, {48, 6, 0, 2, 48, 4}},
        {"cropped, odd width", {37, 5, 3, 1, 29, 3}, {37, 5, 3, 1, 29, 3}},
        {"thinned, narrower than a vector", {9, 4, 1, 2, 7, 2}, {9, 4, 1, 2, 7, 2}},
        {"one column", {20, 3, 19, 2, 1, 1}, {20, 3, 19, 2, 1, 1}},
        {"two vectors and one", {40, 3, 5, 1, 33, 2}, {40, 3, 5, 1, 33, 2}},
        {"IR cropped elsewhere", {30, 4, 0, 2, 17, 2}, {24, 5, 6, 3, 17, 2}},
        {"IR of another shape, same count", {30, 4, 2, 1, 18, 2}, {12, 5, 1, 1, 9, 4}},
        {"IR of another count: no cut", {30, 4, 2, 1, 18, 2}, {12, 5, 1, 1, 9, 3}},
    };
    // The modes saturate at different places. At scale 255 raw 4112 gives exactly 0xFFFF0 and
    // saturates below the invalid level of 0x8000; at scale 32 the invalid level of 4000 is
    // reached long before saturation.
    const MotionInfo modes[] = {motion(16, 0, 0xFFF0), motion(32, 10, 4000), motion(255, 300, 0x8000)};
    const auto toFormat = [](const Area& a) {
        RcvImgFmt f;
        f.width = a.width;
        f.height = a.height;
        f.pixels = static_cast<std::uint32_t>(a.width) * a.height;
        f.activeX = a.x;
        f.activeY = a.y;
        f.activeW = a.w;
        f.activeH = a.h;
        f.header[1] = {0, 0, 3};
        f.header[3] = {0, 1, 1};
        return f;
    };
    // The fixed seed makes the samples the same in every run, so a reported pixel can be
    // reproduced. The generator runs on through the loops, so reordering the cases changes the
    // samples each one gets.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        for (const MotionInfo& m : modes) {
            for (const ImgOutKind kind : {OUT_DEPTH, OUT_DEPTH_IR, OUT_DEPTH_IR_RAW}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << ", scale " << int(m.depth_scale) << ", kind " << int(kind));
                FrameDecoder dec;
                dec.setMotionInfo(m);
                RcvImgFmts fmts{};
                // The raw images keep the depth format and IR alone gets its own, which is why the
                // raw comparison below steps by the depth image's pixel count.
                fmts.fill(toFormat(c.depth));
                fmts[IMG_IR] = toFormat(c.ir);
                ASSERT_EQ(dec.setRcvImgFmt(kind, fmts), RES_SUCCESS);
                // Samples at and around every threshold of the mode, and anything else.
                const std::uint32_t picks[] = {0,
                                               1,
                                               0xFFFF,
                                               0xFFFE,
                                               m.depth_zero_raw,
                                               m.depth_zero_raw + 1u,
                                               m.depth_invalid_raw,
                                               m.depth_invalid_raw - 1u,
                                               0xFFFF0u / m.depth_scale,
                                               0xFFFF0u / m.depth_scale + 1u,
                                               m.ir_low_level,
                                               m.ir_low_level - 1u};
                std::vector<std::uint16_t> buf(dec.frameSamples());
                for (std::uint16_t& v : buf) {
                    const std::uint32_t k = rng() % 16;
                    // About three samples in four come from the thresholds, the rest from the full
                    // 16-bit range. The cast matters at scale 16, where 0xFFFF0 / 16 + 1 is 65536
                    // and wraps to 0.
                    v = static_cast<std::uint16_t>(k < 12 ? picks[k] : rng());
                }
                Frame frame;
                for (ImageData& img : frame.images) {
                    // Eight samples more than a whole image, so that a raw image, which fills all
                    // its pixels, still has a marked sample behind it to check.
                    img.data.assign(fmts[IMG_DEPTH].pixels + 8, 0xEEEE);
                }
                ASSERT_EQ(dec.generateOutData(buf.data(), buf.size(), {1, 2}, frame), RES_SUCCESS);

                const DepthConv rules(m);
                const RcvImgFmt& df = fmts[IMG_DEPTH];
                const RcvImgFmt& irf = fmts[IMG_IR];
                // IR follows depth in the buffer. With OUT_DEPTH this pointer is the end of the
                // buffer; it is not read then, because `cut` is false and the IR checks are
                // skipped.
                const std::uint16_t* ir = buf.data() + df.pixels;
                // The cut depends on equal numbers of active samples, not on equal shapes.
                const bool cut = kind != OUT_DEPTH && df.activeW * df.activeH == irf.activeW * irf.activeH;
                const auto& depth = frame.images[IMG_DEPTH].data;
                for (unsigned i = 0; i < df.activeW * df.activeH; ++i) {
                    // Output index i counts line by line through each area separately. With depth
                    // 18 x 2 at (2, 1) and IR 9 x 4 at (1, 1), i = 20 pairs depth sample (4, 2)
                    // with IR sample (3, 3).
                    const unsigned dx = df.activeX + i % df.activeW, dy = df.activeY + i / df.activeW;
                    const unsigned ix = irf.activeX + i % irf.activeW, iy = irf.activeY + i / irf.activeW;
                    std::uint16_t want = rules.depth(buf[dy * df.width + dx]);
                    if (cut) {
                        want = rules.cut(want, ir[iy * irf.width + ix]);
                    }
                    ASSERT_EQ(depth[i], want) << "pixel " << i;
                }
                EXPECT_EQ(depth[df.activeW * df.activeH], 0xEEEE) << "nothing past the depth area";
                if (kind == OUT_DEPTH) {
                    continue;
                }
                const auto& irOut = frame.images[IMG_IR].data;
                for (unsigned i = 0; i < irf.activeW * irf.activeH; ++i) {
                    ASSERT_EQ(irOut[i], ir[(irf.activeY + i / irf.activeW) * irf.width + irf.activeX + i % irf.activeW])
                        << "IR pixel " << i;
                }
                EXPECT_EQ(irOut[irf.activeW * irf.activeH], 0xEEEE) << "nothing past the IR area";
                if (kind == OUT_DEPTH_IR_RAW) {
                    const std::uint16_t* raw = ir + irf.pixels;
                    // Three raw images, since motion() sets drive kind 3; they lie behind the IR
                    // image one after another.
                    for (unsigned r = 0; r < 3; ++r, raw += df.pixels) {
                        const auto& out = frame.images[IMG_RAW_G1 + r].data;
                        ASSERT_TRUE(std::equal(raw, raw + df.pixels, out.begin())) << "raw " << r;
                        EXPECT_EQ(out[df.pixels], 0xEEEE);
                    }
                }
            }
        }
    }
}

TEST(CapBase, ActiveAreaIsCopiedLineByLine) {
    Rig s(OUT_IR, 5, 3);
    // Each sample holds its own index, so an output value tells directly where it was read from.
    // The active lines start at 11, 16 and 21.
    std::iota(s.buf.begin(), s.buf.end(), std::uint16_t{0});
    ASSERT_EQ(s.decode(), RES_SUCCESS);
    const auto& ir = s.frame.images[IMG_IR].data;
    // Active area 4 x 3 from (1, 2) of a 5-wide image.
    const std::uint16_t expect[] = {11, 12, 13, 14, 16, 17, 18, 19, 21, 22, 23, 24};
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(ir[i], expect[i]) << i;
    }
    EXPECT_EQ(ir[12], 0xEEEE) << "nothing beyond the active area";

    // An empty active area writes nothing.
    RcvImgFmt f = format(5, 3);
    f.activeH = 0;
    std::uint16_t out[4] = {7, 7, 7, 7};
    // The output has four entries, less than the 4 x 3 area of the unspoiled format, so the call
    // relies on the zero line count being honoured.
    CapBase::cropActvImage(s.buf.data(), f, out);
    EXPECT_EQ(out[0], 7);

    // An image without active area decodes into an image vector without storage.
    Rig e(OUT_IR, 5, 3);
    e.fmts[IMG_IR].activeW = 0;
    ASSERT_EQ(e.dec.setRcvImgFmt(OUT_IR, e.fmts), RES_SUCCESS);
    e.frame.images[IMG_IR].data.clear();
    // clear() alone keeps the allocation. After shrink_to_fit, which is a request the library may
    // decline, data() can be null, and decoding zero samples has to cope with that.
    e.frame.images[IMG_IR].data.shrink_to_fit();
    EXPECT_EQ(e.decode(), RES_SUCCESS);
}

// The cut compares each converted depth with the IR sample of the same pixel. Below the low level
// of 10 a distance turns into 65535, the same value as an invalid one, while a depth of 0 is kept.
TEST(CapBase, WeakSignalCut) {
    Rig s(OUT_DEPTH_IR, 4, 1);
    // depth raw, IR: strong, weak, weak with zero depth, weak but saturated, at the low level.
    const std::uint16_t depth[] = {500, 500, 0, 0xFFFF};
    const std::uint16_t ir[] = {100, 9, 9, 9};
    for (unsigned x = 0; x < 3; ++x) {
        s.at(0, x, 0) = depth[x];
        s.at(1, x, 0) = ir[x];
    }
    ASSERT_EQ(s.decode(), RES_SUCCESS);
    const auto& d = s.frame.images[IMG_DEPTH].data;
    EXPECT_EQ(d[0], 500);
    EXPECT_EQ(d[1], 65535) << "too little signal";
    EXPECT_EQ(d[2], 0) << "no distance stays no distance";

    // At the low level exactly the pixel stays.
    s.at(1, 1, 0) = 10;
    ASSERT_EQ(s.decode(), RES_SUCCESS);
    EXPECT_EQ(s.frame.images[IMG_DEPTH].data[1], 500);

    // Depth and IR of different sizes: no cut.
    Rig t(OUT_DEPTH_IR, 4, 1);
    // IR now has 3 x 2 = 6 active samples against 3 for depth. Its samples are all 0, so if the
    // cut were applied the depth of 500 would become 65535.
    t.fmts[IMG_IR] = format(4, 2);
    ASSERT_EQ(t.dec.setRcvImgFmt(OUT_DEPTH_IR, t.fmts), RES_SUCCESS);
    // The new IR format lengthens the frame from 12 + 12 to 12 + 16 samples, and the buffer has to
    // follow or the decode is refused.
    t.buf.assign(t.dec.frameSamples(), 0);
    t.at(0, 0, 0) = 500;
    ASSERT_EQ(t.decode(), RES_SUCCESS);
    EXPECT_EQ(t.frame.images[IMG_DEPTH].data[0], 500);
}

// A frame is continuous when its counter is exactly the previous one plus the frame step, in
// 32-bit arithmetic: 0xFFFFFFFF is followed by 0 at step 1. Repeats, steps back and jumps all set
// frm_err to 1, so it is a flag and not the number of lost frames.
TEST(CapBase, FrameCountersAndTheirGaps) {
    struct Case {
        std::uint8_t step;
        std::uint32_t previous, counter;
        std::uint16_t frmErr;
    };
    // The pairs around 0x00FFFFFF carry from the two 12-bit parts into the top byte, so they also
    // check that the three header samples are joined correctly.
    const Case cases[] = {
        {2, 100, 102, 0},      {2, 100, 103, 1},
        {2, 100, 101, 1},      {1, 0xFFFFFFFF, 0, 0},
        {1, 50, 50, 1},        {1, 50, 49, 1},
        {1, 0xFFFFFFFE, 0, 1}, {1, 0x00FFFFFF, 0x01000000, 0},
        {3, 7, 10, 0},         {1, 0xFFFFFF, 0x1000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.step) << ": " << c.previous << " -> " << c.counter);
        MotionInfo m = motion();
        m.frame_step = c.step;
        Rig s(OUT_DEPTH_IR, 4, 1, m);
        putHeader(s.image(0), s.fmts[0], c.previous, 0);
        putHeader(s.image(1), s.fmts[1], c.previous + 5, 0); // IR is compared with IR only
        ASSERT_EQ(s.decode(), RES_SUCCESS);
        EXPECT_EQ(s.frame.images[IMG_DEPTH].info.frm_err, 0) << "the first frame is excused";
        EXPECT_EQ(s.frame.images[IMG_DEPTH].info.number, c.previous);
        putHeader(s.image(0), s.fmts[0], c.counter, 0);
        // IR moves on by exactly one step even where depth has a gap, so its frm_err must stay 0.
        // A counter shared by both kinds would flag it.
        putHeader(s.image(1), s.fmts[1], c.previous + 5 + c.step, 0);
        ASSERT_EQ(s.decode(), RES_SUCCESS);
        EXPECT_EQ(s.frame.images[IMG_DEPTH].info.number, c.counter);
        EXPECT_EQ(s.frame.images[IMG_DEPTH].info.frm_err, c.frmErr);
        EXPECT_EQ(s.frame.images[IMG_IR].info.frm_err, 0);
        // After a start the next frame is excused again, whatever its counter.
        s.dec.startCapture();
        // An advance of 1000 is a gap for every step in the table, so frm_err is 0 here only
        // because startCapture makes the decoder forget the previous counter.
        putHeader(s.image(0), s.fmts[0], c.counter + 1000, 0);
        ASSERT_EQ(s.decode(), RES_SUCCESS);
        EXPECT_EQ(s.frame.images[IMG_DEPTH].info.frm_err, 0);
    }
}

TEST(CapBase, HeaderValuesAndFrameInformation) {
    MotionInfo m = motion();
    m.cam_med_filt = 1;
    Rig s(OUT_DEPTH_IR, 6, 2, m);
    // Differing digits in all positions make swapped or wrongly masked header parts visible. The
    // two images get different values, so reading one image's header for the other would show as
    // well.
    putHeader(s.image(0), s.fmts[0], 0x12345678, 0xBEEF);
    putHeader(s.image(1), s.fmts[1], 0x00ABCDEF, 0x0102);
    // The value has to be set before the decode, which puts it into the information of the frame
    // it produces.
    s.dec.setLightTimes(777);
    ASSERT_EQ(s.decode({1700000000, 999}), RES_SUCCESS);
    const FrameInfo& d = s.frame.images[IMG_DEPTH].info;
    const FrameInfo& i = s.frame.images[IMG_IR].info;
    EXPECT_EQ(d.number, 0x12345678u);
    EXPECT_EQ(d.temperature, 0xBEEF);
    EXPECT_EQ(i.number, 0x00ABCDEFu);
    EXPECT_EQ(i.temperature, 0x0102);
    EXPECT_EQ(d.light_cnt, 777u);
    EXPECT_EQ(d.conv_stat, 2) << "the camera's median filter flag";
    EXPECT_EQ(i.conv_stat, 2);
    EXPECT_EQ(d.time.tv_sec, 1700000000);
    EXPECT_EQ(i.time.tv_nsec, 999);
}

// Raw images bypass cropping and conversion. Their number follows the drive kind: four for kind 4,
// three for kind 3, so a 4 x 4 image format gives buffers of 96 or 80 samples.
TEST(CapBase, RawImagesAreCopiedWhole) {
    for (std::uint8_t drive : {3, 4}) {
        SCOPED_TRACE(int(drive));
        MotionInfo m = motion();
        m.drive_kind = drive;
        m.cam_med_filt = 1;
        Rig s(OUT_DEPTH_IR_RAW, 4, 2, m);
        const unsigned raws = drive == 4 ? 4 : 3;
        ASSERT_EQ(s.buf.size(), (2u + raws) * s.fmts[0].pixels);
        for (unsigned r = 0; r < raws; ++r) {
            // The fill must come before putHeader, or it would wipe out the counter. The last
            // sample of the image lies outside the header and keeps 100 + r.
            std::fill(s.image(2 + r), s.image(3 + r), static_cast<std::uint16_t>(100 + r));
            putHeader(s.image(2 + r), s.fmts[0], 40 + r, 0);
        }
        ASSERT_EQ(s.decode({3, 4}), RES_SUCCESS);
        for (unsigned r = 0; r < 4; ++r) {
            const ImageData& img = s.frame.images[IMG_RAW_G1 + r];
            if (r >= raws) {
                EXPECT_EQ(img.data[0], 0xEEEE) << "raw entry 4 untouched with three groups";
                EXPECT_EQ(img.info.number, 0u);
                continue;
            }
            EXPECT_EQ(img.data[s.fmts[0].pixels - 1], 100 + r) << "header lines included, to the last sample";
            EXPECT_EQ(img.info.number, 40 + r);
            EXPECT_EQ(img.info.conv_stat, 0) << "raw images do not carry the filter flag";
            EXPECT_EQ(img.info.time.tv_sec, 3);
        }
    }
}

// Counter and first active sample are derived from the position in the buffer: image 0 carries 10
// and 21, image 1 carries 20 and 41. An image delivered under the wrong kind therefore shows in
// both values.
TEST(CapBase, EveryOutputKindTakesItsImagesInOrder) {
    struct Case {
        ImgOutKind kind;
        std::vector<ImageKind> images; // in buffer order
    };
    const Case cases[] = {
        {OUT_DEPTH, {IMG_DEPTH}},
        {OUT_IR, {IMG_IR}},
        {OUT_DEPTH_IR, {IMG_DEPTH, IMG_IR}},
        {OUT_DEPTH_IR_RAW, {IMG_DEPTH, IMG_IR, IMG_RAW_G1, IMG_RAW_G2, IMG_RAW_G3}},
        {OUT_RAW, {IMG_RAW_G1, IMG_RAW_G2, IMG_RAW_G3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        Rig s(c.kind, 3, 2);
        ASSERT_EQ(s.buf.size(), c.images.size() * s.fmts[0].pixels);
        for (std::size_t i = 0; i < c.images.size(); ++i) {
            putHeader(s.image(i), s.fmts[0], static_cast<std::uint32_t>(10 * (i + 1)), 0);
            // These values pass unchanged: scale 16 keeps the depth, and the IR value of 41 is
            // above the low level, so the cut leaves the depth of 21 alone.
            s.at(i, 0, 0) = static_cast<std::uint16_t>(20 * (i + 1) + 1);
        }
        ASSERT_EQ(s.decode(), RES_SUCCESS);
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            const auto it = std::find(c.images.begin(), c.images.end(), static_cast<ImageKind>(k));
            const ImageData& img = s.frame.images[k];
            if (it == c.images.end()) {
                EXPECT_EQ(img.data[0], 0xEEEE) << k;
                continue;
            }
            const auto i = static_cast<std::size_t>(it - c.images.begin());
            EXPECT_EQ(img.info.number, 10 * (i + 1)) << k;
            // The first output sample of a raw image belongs to the header lines, not to the
            // active area, so the value written by at() is not found at index 0 there.
            if (k < IMG_RAW_G1) {
                EXPECT_EQ(img.data[0], 20 * (i + 1) + 1) << k;
            }
        }
    }
}

// The decoder vouches for writing every sample of a frame exactly when the frame's images are as
// long as what it writes (the camera stage then leaves a reused record's samples uncleared): a
// decode into such a frame leaves nothing of what it held, and one sample more anywhere, or an
// image the output kind does not carry, withdraws the promise.
TEST(CapBase, WritesEverySampleOfAFrameShapedAsItsOutput) {
    struct Case {
        ImgOutKind kind;
        unsigned carried; // bit k: image k is decoded (three raw groups)
    };
    for (const Case c : {Case{OUT_DEPTH, 0x01}, Case{OUT_IR, 0x02}, Case{OUT_DEPTH_IR, 0x03},
                         Case{OUT_DEPTH_IR_RAW, 0x1F}, Case{OUT_RAW, 0x1C}}) {
        SCOPED_TRACE(int(c.kind));
        Rig s(c.kind, 4, 3);
        const std::size_t active = static_cast<std::size_t>(s.fmts[0].activeW) * s.fmts[0].activeH;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            const bool carried = (c.carried >> k & 1u) != 0;
            // Carried raw images are as long as the whole image (20 samples here), depth and IR as
            // long as the active area (9), and images the output kind does not carry are empty.
            s.frame.images[k].data.assign(!carried ? 0 : k >= IMG_RAW_G1 ? s.fmts[k].pixels : active, 0xEEEE);
        }
        ASSERT_TRUE(s.dec.decodesWhole(s.frame));
        ASSERT_EQ(s.decode(), RES_SUCCESS);
        for (const ImageData& img : s.frame.images) {
            // The received buffer is all zeros, and a zero depth survives the weak IR, so no
            // decoded sample can be 0xEEEE by itself; one that is left was not written.
            EXPECT_EQ(std::count(img.data.begin(), img.data.end(), 0xEEEE), 0) << "a sample left as it was";
        }
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            auto& data = s.frame.images[k].data;
            // For an image that is not carried this turns an empty vector into one sample nobody
            // writes. The pop_back restores the length, so each round tests one image alone.
            data.push_back(0);
            EXPECT_FALSE(s.dec.decodesWhole(s.frame)) << "image " << k << " one sample longer";
            data.pop_back();
        }
    }
}

TEST(CapBase, RefusesWhatWouldBeReadOrWrittenOutOfBounds) {
    // Has to exist before the refusals below, because the message checked at the end is logged
    // while they run.
    LogCapture log;
    Rig s(OUT_DEPTH_IR, 4, 2);
    // The received buffer is shorter than the formats say.
    EXPECT_EQ(s.dec.generateOutData(s.buf.data(), s.buf.size() - 1, {0, 0}, s.frame), RES_INVALID_PARAM);
    // The frame's IR vector is shorter than the active area.
    s.frame.images[IMG_IR].data.resize(5);
    EXPECT_EQ(s.decode(), RES_NO_DATA);
    // Depth comes before IR in the buffer and has enough room itself. That it is untouched shows
    // that the sizes of all images are checked before the first sample is written.
    EXPECT_EQ(s.frame.images[IMG_DEPTH].data[0], 0xEEEE) << "nothing written";

    struct Bad {
        const char* name;
        void (*spoil)(RcvImgFmt&);
    };
    // Each entry breaks one bound of a 4 x 4 image. The active area starts at column 1, so a width
    // of 4 would end at 5; a counter at column 2 would need columns 2 to 4, and the last one is 3.
    const Bad bad[] = {
        {"active area too wide", [](RcvImgFmt& f) { f.activeW = f.width; }},
        {"active area too low", [](RcvImgFmt& f) { f.activeY = f.height; }},
        {"counter beyond the line", [](RcvImgFmt& f) { f.header[1].column = static_cast<std::uint8_t>(f.width - 2); }},
        {"temperature below the image", [](RcvImgFmt& f) { f.header[3].line = f.height; }},
        {"pixel count not the product", [](RcvImgFmt& f) { f.pixels += 1; }},
        {"no lines", [](RcvImgFmt& f) { f.height = 0; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // A fresh copy of the good formats for each entry, so the faults do not add up.
        RcvImgFmts f = s.fmts;
        b.spoil(f[IMG_IR]);
        EXPECT_EQ(s.dec.setRcvImgFmt(OUT_DEPTH_IR, f), RES_INVALID_PARAM);
        // A refused call leaves the output kind that was set before.
        EXPECT_EQ(s.dec.outKind(), OUT_DEPTH_IR);
        EXPECT_EQ(s.dec.setRcvImgFmt(OUT_DEPTH, f), RES_SUCCESS) << "an unused kind is not looked at";
        // Puts the good two-image setup back, which the outKind check of the next round depends
        // on.
        EXPECT_EQ(s.dec.setRcvImgFmt(OUT_DEPTH_IR, s.fmts), RES_SUCCESS);
    }
    EXPECT_NE(log.take().find("Invalid received format of image 1"), std::string::npos);
}

} // namespace
} // namespace vsk
