// The frame pool and its records.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <set>

#include "pipeline/FrameBuffer.h"
#include "record/RecFormat.h"
#include "support/LogCapture.h"

namespace vsk {
namespace {

using test::LogCapture;

ImageFormat formatOf(std::uint16_t w, std::uint16_t h) {
    return rec::makeFormat(w, h);
}

// Depth and IR of 8x6, raw group 1 of 4x3, the rest unused.
ImageFormats smallFormats() {
    // Value-initialised so that the kinds not set below ask for no samples. The counts that follow
    // from the sizes are 8x6 = 48 for depth and IR and 4x3 = 12 for the raw group.
    ImageFormats f{};
    f[IMG_DEPTH] = formatOf(8, 6);
    f[IMG_IR] = formatOf(8, 6);
    f[IMG_RAW_G1] = formatOf(4, 3);
    return f;
}

// Takes a record through the plain hand-out. It uses EXPECT because gtest's ASSERT macros need a
// void function, so after a failed hand-out the caller goes on with a null pointer.
FrameData* take(FrameBuffer& pool) {
    FrameData* out = nullptr;
    EXPECT_EQ(pool.getUnusedBuf(&out), RES_SUCCESS);
    return out;
}

// Drains the pool completely, then gives one record back, so the next hand-out has only that
// record to choose.
TEST(FrameBuffer, HandsOutEveryRecordThenNoData) {
    FrameBuffer pool;
    pool.create(3);
    std::vector<FrameData*> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(take(pool));
    }
    // A marker that is neither null nor a real record, and is never dereferenced. Starting from
    // null would hide a pool that writes null into the caller's pointer when it has nothing to
    // give.
    FrameData* none = reinterpret_cast<FrameData*>(0x1);
    EXPECT_EQ(pool.getUnusedBuf(&none), RES_NO_DATA);
    EXPECT_EQ(none, reinterpret_cast<FrameData*>(0x1)) << "left unchanged";
    EXPECT_EQ(pool.getUsedNum(), 3u);

    // The only free record comes back first.
    FrameData* second = out[1];
    // Release takes the address of the caller's pointer and nulls it on success, which is why the
    // record's address was copied to `second` beforehand.
    ASSERT_EQ(pool.releaseUsedBuf(&out[1], false), RES_SUCCESS);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(take(pool), second);
}

// Whether any whole page inside `v`'s storage is in memory (looked at before `v` is read: reading
// maps pages too).
template <typename T> bool anyPageResident(const std::vector<T>& v) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    // Rounds the start up and the end down to page borders, because partial pages at either end
    // may be shared with other heap data. With 4096-byte pages, a buffer of 153600 bytes at
    // 0x10010 gives first = 0x11000 and last = 0x35000, that is 36 whole pages. The masks rely on
    // the page size being a power of two.
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + v.size() * sizeof(T)) & ~(page - 1);
    // A small buffer may hold no whole page: 96 bytes at 0x10010 give first = 0x11000 but last =
    // 0x10000. Without this return the unsigned subtraction below would wrap to a huge length.
    if (last <= first) {
        return false;
    }
    std::vector<unsigned char> in((last - first) / page);
    // mincore needs a page-aligned start and fills in one byte per page, of which only the lowest
    // bit tells whether the page is resident.
    EXPECT_EQ(mincore(reinterpret_cast<void*>(first), last - first, in.data()), 0);
    return std::any_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

// Each image has 320 x 240 = 76800 samples of two bytes, so its buffer spans many whole pages and
// anyPageResident has something to look at. The buffers of smallFormats() are far too small for
// that.
ImageFormats qvgaDepthIr() {
    ImageFormats f{};
    f[IMG_DEPTH] = formatOf(320, 240);
    f[IMG_IR] = formatOf(320, 240);
    return f;
}

// Writes a whole frame into `f`, as a camera and a lens stage would.
void fill(FrameData* f, std::uint32_t number) {
    // Every overwrite here keeps the vector's current size, so nothing is reallocated and tests
    // can compare buffer addresses before and after. A pool sized without points simply has an
    // empty cloud to fill.
    auto& depth = f->frame.images[IMG_DEPTH];
    std::fill(depth.data.begin(), depth.data.end(), 1234);
    f->frame.images[IMG_IR].data.assign(f->frame.images[IMG_IR].data.size(), 77);
    f->frame.pcd.points.assign(f->frame.pcd.points.size(), Point3d{0, 1.0f, 2.0f, 3.0f});
    depth.info.number = number;
}

// Tells whether a record looks freshly sized. A cleared point is not all zero bits of meaning: its
// `invalid` must be PCD_INVALID, whereas fill() writes 0 there. Empty vectors pass, so this also
// works for pools sized without points.
bool cleared(const FrameData* f) {
    const auto zero = [](std::uint16_t s) { return s == 0; };
    const auto& depth = f->frame.images[IMG_DEPTH];
    const auto& ir = f->frame.images[IMG_IR];
    return std::all_of(depth.data.begin(), depth.data.end(), zero) &&
           std::all_of(ir.data.begin(), ir.data.end(), zero) &&
           std::all_of(f->frame.pcd.points.begin(), f->frame.pcd.points.end(),
                       [](const Point3d& p) { return p.invalid == PCD_INVALID && p.x == 0.0f && p.z == 0.0f; }) &&
           depth.info.number == 0;
}

// Records go out first in, first out, their buffers last in, first out: one frame in flight at a
// time keeps one record's buffers in use (in cache), and every record still comes out cleared.
TEST(FrameBuffer, BuffersReleasedLastGoOutFirst) {
    FrameBuffer pool;
    pool.create(8);
    ASSERT_EQ(pool.resize(qvgaDepthIr(), true), RES_SUCCESS);
    const std::uint16_t* used = nullptr;
    // Keeps the record addresses by round, since release nulls `f`. They are compared with each
    // other only after the loop.
    std::vector<FrameData*> order;
    for (int i = 0; i < 20; ++i) {
        FrameData* f = take(pool);
        order.push_back(f);
        // The first round has no earlier release to compare with. From the second on, the record
        // is a different one but its depth buffer must be the one just released, so buffers have
        // to move between records.
        if (used != nullptr) {
            EXPECT_EQ(f->frame.images[IMG_DEPTH].data.data(), used) << "the buffers released last, at " << i;
        }
        EXPECT_TRUE(cleared(f)) << i;
        fill(f, static_cast<std::uint32_t>(i + 1));
        // Must be read before the release, which may part the buffers from this record and nulls
        // `f`.
        used = f->frame.images[IMG_DEPTH].data.data();
        ASSERT_EQ(pool.releaseUsedBuf(&f, false), RES_SUCCESS);
    }
    // With 8 records and one out at a time, each record returns after 8 rounds: round 8 gets the
    // record of round 0, and round 19 that of round 11.
    for (int i = 8; i < 20; ++i) {
        EXPECT_EQ(order[i], order[i - 8]) << "records in release order";
    }
}

// However large the pool, only as many records' buffers take memory as frames were in flight at
// once: the others' pages were never written.
TEST(FrameBuffer, BuffersTakeMemoryForTheFramesInFlightOnly) {
    struct Case {
        const char* name;
        // The most frames held at any moment, and therefore also the number of depth buffers
        // expected in memory at the end.
        int inFlight;
        bool interleaved; // take the next before giving back the oldest, as a pipeline does
    };
    for (const Case& c : {Case{"one", 1, false}, Case{"two at once", 2, false}, Case{"three at once", 3, false},
                          Case{"two overlapping", 2, true}, Case{"four overlapping", 4, true}}) {
        SCOPED_TRACE(c.name);
        FrameBuffer pool;
        pool.create(12);
        ASSERT_EQ(pool.resize(qvgaDepthIr(), true), RES_SUCCESS);
        std::deque<FrameData*> out;
        for (std::uint32_t i = 0; i < 40; ++i) {
            FrameData* f = take(pool);
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(cleared(f)) << i;
            fill(f, i + 1);
            out.push_back(f);
            const bool full = static_cast<int>(out.size()) == c.inFlight;
            // Batched cases give back when the batch is full or the frames run out. Three at once
            // makes 13 full batches from 39 frames, and frame 39 goes back alone. Interleaved
            // cases act only when full.
            if (c.interleaved ? full : full || i == 39) {
                // A batched case empties the queue here. An interleaved one gives back just the
                // oldest frame: with two overlapping, frames 0 and 1 are taken, 0 goes back, 2 is
                // taken, then 1 goes back.
                while (!out.empty() && (!c.interleaved || static_cast<int>(out.size()) == c.inFlight)) {
                    FrameData* back = out.front();
                    out.pop_front();
                    ASSERT_EQ(pool.releaseUsedBuf(&back, false), RES_SUCCESS);
                    if (c.interleaved) {
                        break;
                    }
                }
            }
        }
        // Only the interleaved cases still hold frames here, one fewer than inFlight. All must be
        // back before the count, which takes all 12 records.
        while (!out.empty()) {
            FrameData* back = out.front();
            out.pop_front();
            ASSERT_EQ(pool.releaseUsedBuf(&back, false), RES_SUCCESS);
        }
        int resident = 0;
        // Holding on to every record taken makes the 12 hand-outs cover each record, and so each
        // depth buffer, exactly once.
        for (int i = 0; i < 12; ++i) {
            FrameData* f = take(pool);
            // Has to come before cleared(), which reads every sample and would bring the pages in.
            // It also means the hand-out itself must not touch buffers that were never written.
            resident += anyPageResident(f->frame.images[IMG_DEPTH].data) ? 1 : 0;
            EXPECT_TRUE(cleared(f));
        }
        // Equality checks both directions: more would mean buffers were spread over needlessly
        // many records, fewer that frames held at the same time shared a buffer. Buffers zeroed
        // after use stay resident and still count.
        EXPECT_EQ(resident, c.inFlight);
    }
}

TEST(FrameBuffer, ReusesRecordsInReleaseOrder) {
    FrameBuffer pool;
    pool.create(4);
    FrameData* a = take(pool);
    FrameData* b = take(pool);
    FrameData* c = take(pool);
    FrameData* d = take(pool);
    // The loop variable is a copy, so release nulls `p` while a, b, c and d keep their addresses
    // for the comparisons below. The release order differs from the hand-out order, so a pool that
    // ignored it would fail.
    for (FrameData* p : {c, a, d, b}) {
        ASSERT_EQ(pool.releaseUsedBuf(&p, false), RES_SUCCESS);
    }
    EXPECT_EQ(take(pool), c);
    EXPECT_EQ(take(pool), a);
    EXPECT_EQ(take(pool), d);
    EXPECT_EQ(take(pool), b);
}

TEST(FrameBuffer, ReleasingTwiceIsHarmless) {
    FrameBuffer pool;
    pool.create(2);
    FrameData* p = take(pool);
    FrameData* const record = p;
    // A second copy of the address, because the first release nulls `p` and the repeated one needs
    // a pointer that still names the record.
    FrameData* saved = p;
    ASSERT_EQ(pool.releaseUsedBuf(&p, false), RES_SUCCESS);
    EXPECT_EQ(p, nullptr);
    LogCapture log;
    EXPECT_EQ(pool.releaseUsedBuf(&saved, false), RES_SUCCESS);
    EXPECT_EQ(saved, record) << "the second release leaves the caller's pointer alone";
    EXPECT_EQ(log.take(), "");
    // Still 2, not 3: the repeated release must not enter the record into the free list again, or
    // it could later be handed to two holders.
    EXPECT_EQ(pool.getFreeNum(), 2u);
}

TEST(FrameBuffer, ForeignRecordsAreRefusedLoudlyOrQuietly) {
    FrameBuffer pool;
    FrameBuffer other;
    pool.create(1);
    other.create(1);
    FrameData stranger;
    FrameData* fromOther = take(other);
    // Three kinds of foreign pointer: a record that belongs to no pool, one handed out by another
    // pool, and null. All must be treated alike.
    for (FrameData* foreign : {&stranger, fromOther, static_cast<FrameData*>(nullptr)}) {
        FrameData* p = foreign;
        {
            // This capture lives in its own scope so that it has ended before the one for the
            // quiet call begins.
            LogCapture log;
            EXPECT_EQ(pool.releaseUsedBuf(&p, false), RES_INVALID_ARG);
            EXPECT_TRUE(
                std::regex_match(log.take(), std::regex("\\[ERR\\]\\[releaseUsedBuf:\\d+\\] Unknown frame buffer\n")));
        }
        LogCapture log;
        // With the flag set, the same foreign record yields success and no message, yet nothing is
        // released and the caller's pointer keeps its value.
        EXPECT_EQ(pool.releaseUsedBuf(&p, true), RES_SUCCESS);
        EXPECT_EQ(log.take(), "");
        EXPECT_EQ(p, foreign);
    }
    EXPECT_EQ(other.getUsedNum(), 1u) << "the other pool's record stays handed out";
    LogCapture log;
    // A null address for the pointer itself is an error even in quiet mode, unlike the address of
    // a null pointer above.
    EXPECT_EQ(pool.releaseUsedBuf(nullptr, true), RES_INVALID_ARG);
    EXPECT_EQ(pool.getUnusedBuf(nullptr), RES_INVALID_ARG);
}

TEST(FrameBuffer, ResizingRefusedWhileARecordIsOut) {
    FrameBuffer pool;
    pool.create(3);
    // One record out of three is enough to block sizing of the whole pool, since its holder may be
    // using the buffers that would be replaced.
    FrameData* out = take(pool);
    (void)out;
    {
        LogCapture log;
        EXPECT_EQ(pool.resize(smallFormats(), true), RES_INVALID_STATE);
        EXPECT_EQ(pool.addUserBuf(5, 16), RES_INVALID_STATE);
        EXPECT_EQ(pool.resizeUserBuf(5, 16), RES_INVALID_STATE);
        const std::string text = log.take();
        EXPECT_TRUE(std::regex_search(text, std::regex("\\[ERR\\]\\[resize:\\d+\\] Buffer is using\n")));
        EXPECT_TRUE(std::regex_search(text, std::regex("\\[ERR\\]\\[addUserBuf:\\d+\\] Buffer is using\n")));
        EXPECT_TRUE(std::regex_search(text, std::regex("\\[ERR\\]\\[resizeUserBuf:\\d+\\] Buffer is using\n")));
    }
    // Takes the record back without its holder's help, after which the same resize call succeeds.
    pool.releaseForce();
    EXPECT_EQ(pool.getUsedNum(), 0u);
    EXPECT_EQ(pool.getFreeNum(), 3u);
    EXPECT_EQ(pool.resize(smallFormats(), true), RES_SUCCESS);
    EXPECT_EQ(take(pool)->frame.images[IMG_DEPTH].data.size(), 48u);
}

TEST(FrameBuffer, ResizeGivesExactSizesAndOptionalPoints) {
    FrameBuffer pool;
    pool.create(2);
    ImageFormats big = smallFormats();
    // Starts with 64x48 = 3072 depth samples so that the second sizing has to shrink to 48. A
    // plain vector resize would keep the old capacity and fail the capacity check below.
    big[IMG_DEPTH] = formatOf(64, 48);
    ASSERT_EQ(pool.resize(big, true), RES_SUCCESS);
    ASSERT_EQ(pool.resize(smallFormats(), true), RES_SUCCESS); // shrinking releases capacity

    FrameData* f = take(pool);
    // Indexed by image kind, so the order of the numbers depends on the order of the kinds: depth,
    // IR and the raw group come first, then the three unused ones.
    const std::size_t expected[IMG_KIND_NUM] = {48, 48, 12, 0, 0, 0};
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        SCOPED_TRACE(k);
        const auto& data = f->frame.images[k].data;
        EXPECT_EQ(data.size(), expected[k]);
        EXPECT_EQ(data.capacity(), expected[k]);
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint16_t s) { return s == 0; }));
    }
    const auto& points = f->frame.pcd.points;
    EXPECT_EQ(points.size(), 48u);
    EXPECT_EQ(points.capacity(), 48u);
    EXPECT_TRUE(std::all_of(points.begin(), points.end(), [](const Point3d& p) {
        return p.invalid == PCD_INVALID && p.x == 0 && p.y == 0 && p.z == 0;
    }));
    ASSERT_EQ(pool.releaseUsedBuf(&f, false), RES_SUCCESS);

    // Sizing without points must free their storage as well, not just set the size to 0, hence the
    // capacity check.
    ASSERT_EQ(pool.resize(smallFormats(), false), RES_SUCCESS);
    f = take(pool);
    EXPECT_EQ(f->frame.pcd.points.size(), 0u);
    EXPECT_EQ(f->frame.pcd.points.capacity(), 0u);
}

TEST(FrameBuffer, ReuseClearsContentAndKeepsCapacities) {
    FrameBuffer pool;
    // With a single record, the next hand-out is sure to return the one dirtied here, with the
    // same buffers.
    pool.create(1);
    ASSERT_EQ(pool.resize(smallFormats(), true), RES_SUCCESS);
    ASSERT_EQ(pool.addUserBuf(2, 32), RES_SUCCESS);

    FrameData* f = take(pool);
    const std::uint16_t* depthBefore = f->frame.images[IMG_DEPTH].data.data();
    for (ImageData& image : f->frame.images) {
        std::fill(image.data.begin(), image.data.end(), 0x1234);
        image.info.number = 9;
        image.info.frm_err = FRM_ERR_DISCONTINUITY; // the dropped-frame mark
        image.info.time = {100, 200};
        image.info.conv_stat = 1;
    }
    f->frame.pcd.info.frm_err = FRM_ERR_DISCONTINUITY;
    f->frame.pcd.coord = 2;
    // Only the size drops to 10. The capacity stays 48, and that is what lets the pool restore the
    // full size later without being told it again.
    f->frame.pcd.points.resize(10); // a stage converted a cropped area
    f->frame.pcd.points[3] = {0, 1.0f, 2.0f, 3.0f};
    f->fps = 2997;
    f->playTime = {100, 42};
    std::fill_n(f->getUserBuf(2), 32, 0xEE);
    ASSERT_EQ(pool.releaseUsedBuf(&f, false), RES_SUCCESS);

    f = take(pool);
    for (const ImageData& image : f->frame.images) {
        EXPECT_EQ(image.info.number, 0u);
        EXPECT_EQ(image.info.frm_err, 0);
        EXPECT_EQ(image.info.time.tv_sec, 0);
        EXPECT_EQ(image.info.conv_stat, 0);
        EXPECT_TRUE(std::all_of(image.data.begin(), image.data.end(), [](std::uint16_t s) { return s == 0; }));
    }
    EXPECT_EQ(f->frame.images[IMG_DEPTH].data.data(), depthBefore) << "no reallocation";
    EXPECT_EQ(f->frame.images[IMG_DEPTH].data.size(), 48u);
    EXPECT_EQ(f->frame.pcd.info.frm_err, 0);
    EXPECT_EQ(f->frame.pcd.coord, 0u);
    ASSERT_EQ(f->frame.pcd.points.size(), 48u) << "grown back to capacity";
    // Index 3 was written as a valid point, so it shows that reused points are reset to invalid
    // and not merely left in place. The points from index 10 on had been cut off by the crop.
    EXPECT_EQ(f->frame.pcd.points[3].invalid, PCD_INVALID);
    EXPECT_EQ(f->frame.pcd.points[3].z, 0.0f);
    // The reset value is FPS_UNKNOWN, the same as for a record that has not been given a rate.
    EXPECT_EQ(f->fps, FPS_UNKNOWN);
    EXPECT_EQ(f->playTime.total, 0u);
    EXPECT_EQ(f->playTime.current, 0u);
    // User buffers are zeroed but keep their id and size, so addUserBuf need not be repeated for
    // each frame.
    ASSERT_EQ(f->userBufs.at(2).size(), 32u);
    const std::uint8_t* user = f->getUserBuf(2);
    EXPECT_TRUE(std::all_of(user, user + 32, [](std::uint8_t b) { return b == 0; }));
}

// A taker that writes every sample itself (a camera's capture) gets a returned record's samples as
// the last frame left them, and is told so; the infos are cleared either way.
TEST(FrameBuffer, ATakerThatOverwritesGetsTheSamplesUncleared) {
    FrameBuffer pool;
    pool.create(3);
    ASSERT_EQ(pool.resize(smallFormats(), false), RES_SUCCESS);
    FrameData* f = nullptr;
    ASSERT_EQ(pool.getUnusedBufToOverwrite(&f), RES_SUCCESS);
    // The downcast relies on the pool's records being FrameDataInternal objects. A plain FrameData
    // made elsewhere must not be cast this way.
    auto* record = static_cast<FrameDataInternal*>(f);
    EXPECT_FALSE(record->samplesDirty()) << "never written since it was sized";
    EXPECT_TRUE(cleared(f));
    fill(f, 5);
    ASSERT_EQ(pool.releaseUsedBuf(&f, false), RES_SUCCESS);

    ASSERT_EQ(pool.getUnusedBufToOverwrite(&f), RES_SUCCESS);
    record = static_cast<FrameDataInternal*>(f);
    // The taker's cue that old samples are still present: it must either write every sample or
    // call zeroSamples(), or parts of the previous frame would show through.
    EXPECT_TRUE(record->samplesDirty());
    EXPECT_EQ(f->frame.images[IMG_DEPTH].data[0], 1234) << "the last frame's buffers, as it left them";
    EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 0u);
    // Clears the samples on demand and resets the flag with them, so a later check does not ask
    // for the work again.
    record->zeroSamples();
    EXPECT_FALSE(record->samplesDirty());
    EXPECT_TRUE(cleared(f));
    fill(f, 6);
    ASSERT_EQ(pool.releaseUsedBuf(&f, false), RES_SUCCESS);

    // The plain hand-out clears what the overwriting one left.
    f = take(pool);
    EXPECT_TRUE(cleared(f));
    EXPECT_FALSE(static_cast<FrameDataInternal*>(f)->samplesDirty());
}

TEST(FrameBuffer, ReleaseForceKeepsContent) {
    FrameBuffer pool;
    pool.create(1);
    ASSERT_EQ(pool.resize(smallFormats(), false), RES_SUCCESS);
    FrameData* f = take(pool);
    // A mark in the first sample. It survives because neither releaseForce() nor the plain
    // hand-out after it clears the record, in contrast to a record returned with releaseUsedBuf().
    f->frame.images[IMG_DEPTH].data[0] = 7;
    pool.releaseForce();
    EXPECT_EQ(take(pool)->frame.images[IMG_DEPTH].data[0], 7);
}

// Every start sizes the pool again. A pool of that shape already keeps its memory, and a record a
// stop took back still holding its frame comes out of the sizing zeroed all the same.
TEST(FrameBuffer, ResizingToTheSameShapeKeepsMemoryAndClearsTakenBackRecords) {
    FrameBuffer pool;
    pool.create(2);
    ASSERT_EQ(pool.resize(smallFormats(), true), RES_SUCCESS);
    FrameData* a = take(pool);
    FrameData* b = take(pool);
    // Buffers may go out with another record than before, but none is reallocated.
    const std::set<const std::uint16_t*> depthBefore = {a->frame.images[IMG_DEPTH].data.data(),
                                                        b->frame.images[IMG_DEPTH].data.data()};
    for (FrameData* f : {a, b}) {
        std::fill(f->frame.images[IMG_IR].data.begin(), f->frame.images[IMG_IR].data.end(), 5);
        f->frame.pcd.points.resize(3); // a cropped cloud
        f->frame.images[IMG_DEPTH].info.number = 4;
    }
    ASSERT_EQ(pool.releaseUsedBuf(&b, false), RES_SUCCESS); // cleared on its way back
    pool.releaseForce();                                    // `a` keeps its frame
    // The shape is unchanged, so the memory stays, but this call is still what wipes the frame
    // left in `a`. Without it the next holder would see that frame.
    ASSERT_EQ(pool.resize(smallFormats(), true), RES_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        FrameData* f = take(pool);
        SCOPED_TRACE(i);
        const auto& ir = f->frame.images[IMG_IR].data;
        EXPECT_TRUE(std::all_of(ir.begin(), ir.end(), [](std::uint16_t s) { return s == 0; }));
        EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 0u);
        EXPECT_EQ(f->frame.pcd.points.size(), 48u);
        EXPECT_EQ(depthBefore.count(f->frame.images[IMG_DEPTH].data.data()), 1u) << "no reallocation";
    }
    // A taken-back record sized to a new shape: reallocated, and nothing of its frame is left.
    pool.releaseForce();
    // Only one record is marked this time. The loop below takes both, so the marked one is checked
    // whatever the order in which they come out.
    FrameData* held = take(pool);
    ASSERT_NE(held, nullptr);
    held->frame.images[IMG_DEPTH].info.number = 42;
    held->fps = 3000;
    pool.releaseForce();
    // Leaving out the points is what makes this a new shape, as the image sizes are the same as
    // before.
    ASSERT_EQ(pool.resize(smallFormats(), false), RES_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        FrameData* f = take(pool);
        EXPECT_EQ(f->frame.pcd.points.capacity(), 0u);
        EXPECT_EQ(f->frame.images[IMG_DEPTH].info.number, 0u);
        EXPECT_EQ(f->fps, FPS_UNKNOWN);
    }
}

TEST(FrameBuffer, UserBuffers) {
    FrameBuffer pool;
    pool.create(2);
    ASSERT_EQ(pool.addUserBuf(3, 16), RES_SUCCESS);
    EXPECT_EQ(pool.addUserBuf(3, 64), RES_SUCCESS) << "an id present already is kept";
    {
        LogCapture log;
        // Adding a buffer of size 0 is refused, whereas resizing an existing one to 0 is allowed,
        // as the end of this test shows. Two messages are logged: the reason, then a summary with
        // id, size and result code.
        EXPECT_EQ(pool.addUserBuf(4, 0), RES_INVALID_PARAM);
        const std::string text = log.take();
        EXPECT_TRUE(std::regex_search(text, std::regex("\\[ERR\\]\\[addUserBuf:\\d+\\] Buffer size is zero\n")));
        EXPECT_TRUE(std::regex_search(
            text, std::regex("\\[ERR\\]\\[addUserBuf:\\d+\\] Failed to add user Buffer, ID:4 size:0 : ret = 5\n")));
    }
    {
        // Fails on the first record: one message pair, not one per record.
        LogCapture log;
        EXPECT_EQ(pool.resizeUserBuf(9, 16), RES_INVALID_PARAM);
        const std::string text = log.take();
        // regex_match has to cover the whole log, so a second pair of messages from the pool's
        // other record would fail the test.
        EXPECT_TRUE(std::regex_match(
            text, std::regex("\\[ERR\\]\\[resizeUserBuf:\\d+\\] Invalid User Buffer ID : 9\n"
                             "\\[ERR\\]\\[resizeUserBuf:\\d+\\] Failed to add user Buffer, ID:9 size:16 : ret = 5\n")))
            << text;
    }
    ASSERT_EQ(pool.resizeUserBuf(3, 8), RES_SUCCESS);
    FrameData* f = take(pool);
    EXPECT_EQ(f->userBufs.at(3).size(), 8u);
    EXPECT_EQ(f->userBufs.at(3).capacity(), 8u);
    // The refused call for id 4 must not leave an empty entry behind.
    EXPECT_EQ(f->userBufs.count(4), 0u);
    EXPECT_NE(f->getUserBuf(3), nullptr);
    {
        LogCapture log;
        // An unknown id gives null and a logged error, so callers have to check the pointer before
        // writing through it.
        EXPECT_EQ(f->getUserBuf(5), nullptr);
        EXPECT_TRUE(
            std::regex_match(log.take(), std::regex("\\[ERR\\]\\[getUserBuf:\\d+\\] Invalid User Buffer ID : 5\n")));
    }
    ASSERT_EQ(pool.releaseUsedBuf(&f, false), RES_SUCCESS);
    ASSERT_EQ(pool.resizeUserBuf(3, 0), RES_SUCCESS);
    EXPECT_EQ(take(pool)->userBufs.at(3).size(), 0u);
}

TEST(FrameBuffer, RecordReleasesItselfQuietly) {
    FrameBuffer pool;
    pool.create(2);
    auto* f = static_cast<FrameDataInternal*>(take(pool));
    // The record knows its pool, which is how release() can work without being passed one. That
    // lets a stage return a frame it received through a queue.
    EXPECT_EQ(f->owner(), &pool);
    f->release();
    EXPECT_EQ(pool.getUsedNum(), 0u);
    LogCapture log;
    // The pool keeps its records after they come back, so `f` still points to a live object and
    // the repeated call is valid.
    f->release(); // already free: nothing happens, nothing is logged
    EXPECT_EQ(log.take(), "");
    EXPECT_EQ(pool.getFreeNum(), 2u);
}

TEST(FrameBuffer, CreateReplacesThePoolAndClearEmptiesARecord) {
    FrameBuffer pool;
    pool.create(5);
    // A second create() replaces the first five records, leaving 2 rather than 7.
    pool.create(2);
    EXPECT_EQ(pool.getFreeNum(), 2u);
    ASSERT_EQ(pool.resize(smallFormats(), true), RES_SUCCESS);
    ASSERT_EQ(pool.addUserBuf(1, 4), RES_SUCCESS);
    FrameData* f = take(pool);
    // Unlike the clearing done on reuse, which keeps sizes, clear() empties the image, point and
    // user buffers altogether.
    f->clear();
    for (const ImageData& image : f->frame.images) {
        EXPECT_TRUE(image.data.empty());
    }
    EXPECT_TRUE(f->frame.pcd.points.empty());
    EXPECT_TRUE(f->userBufs.empty());
    // One record is still handed out here. destroy() drops it too, so both counts fall to zero.
    pool.destroy();
    EXPECT_EQ(pool.getFreeNum() + pool.getUsedNum(), 0u);
}

// A record the application held when capture stopped was taken back; once it is handed out again
// it belongs to its new holder. Neither the application's late release nor a message that still
// carries it from before the stop may take it from there.
TEST(FrameBuffer, ARecordTakenBackAtAStopIsNoLongerTheApplications) {
    FrameBuffer pool;
    pool.create(1);
    // The generation stands for the time between two forced releases. Comparing it is how the pool
    // tells an old claim on a record from a current one, as the address alone is the same in both.
    const std::uint16_t before = pool.generation();
    FrameData* held = take(pool);
    EXPECT_EQ(static_cast<FrameDataInternal*>(held)->generation(), before);
    ASSERT_EQ(pool.handToApplication(held, before), RES_SUCCESS);

    pool.releaseForce(); // capture stopped
    EXPECT_NE(pool.generation(), before);
    FrameData* again = take(pool); // the only record, handed to the camera stage
    ASSERT_EQ(again, held);
    // The record is validly out, but `before` no longer matches the pool's generation, so the
    // hand-over is refused.
    EXPECT_EQ(pool.handToApplication(again, before), RES_CANCELED) << "a message from before the stop";

    FrameData* late = held;
    // The late release reports success and nulls the application's pointer, so the application
    // notices nothing, while the record stays with its new holder.
    EXPECT_EQ(pool.releaseFromApplication(&late), RES_SUCCESS);
    EXPECT_EQ(late, nullptr);
    EXPECT_EQ(pool.getUsedNum(), 1u) << "still the camera stage's";

    // With the current generation the hand-over is accepted, and from then on the application's
    // release really returns the record.
    ASSERT_EQ(pool.handToApplication(again, pool.generation()), RES_SUCCESS);
    EXPECT_EQ(pool.releaseFromApplication(&again), RES_SUCCESS);
    EXPECT_EQ(pool.getFreeNum(), 1u) << "a record the application holds now goes back";
    // The address of the pool object serves as a pointer that is none of its records. This must be
    // an error, unlike the late release of a genuine record.
    FrameData* foreign = reinterpret_cast<FrameData*>(&pool);
    LogCapture log;
    EXPECT_EQ(pool.releaseFromApplication(&foreign), RES_INVALID_ARG);
    EXPECT_NE(log.take().find("Unknown frame buffer\n"), std::string::npos);
}

} // namespace
} // namespace vsk
