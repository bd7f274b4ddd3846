// The frame pool of a pipeline and its pool-aware frame record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "qvtof/FrameData.h"

namespace vsk {

class FrameBuffer;

// A FrameData that knows the pool it belongs to. Only FrameBuffer creates these; stages and the
// application see them as FrameData.
class FrameDataInternal : public FrameData {
public:
    explicit FrameDataInternal(FrameBuffer* owner);

    // Gives the record back to its pool (quiet form: a record the pool does not hand out is left
    // alone). How a stage returns a frame it does not pass on.
    void release();

    // Sizes every image to its format's sample count with no spare capacity and zero samples; the
    // point list to the depth image's sample count of invalid points, or to nothing. A record that
    // has these sizes already keeps its memory (and is only cleared if it was taken back unclean).
    void resize(const ImageFormats& fmts, bool withPcd);
    bool sizedFor(const ImageFormats& fmts, bool withPcd) const;
    // Readies a returned record for reuse without changing any size: zero infos, invalid points
    // over the list's whole capacity, zeroed user buffers, rate and position reset. The samples
    // are left as they are and cleared when the record is handed out again (see
    // FrameBuffer::getUnusedBuf), unless its next holder overwrites them all anyway.
    void clearData();
    // Registers a zero-filled user buffer of `size` bytes under `id`. An id already present is
    // kept as it is.
    Result addUserBuf(unsigned short id, std::size_t size);
    // Gives the existing user buffer `id` the length `size`, zero-filled.
    Result resizeUserBuf(unsigned short id, std::size_t size);

    // For the holder of a record taken with FrameBuffer::getUnusedBufToOverwrite(): whether its
    // samples may still hold an earlier frame's data, and their clearing.
    bool samplesDirty() const {
        return dirty_;
    }
    void zeroSamples();

    FrameBuffer* owner() const {
        return owner_;
    }
    // The pool's generation when this record was last handed out (see FrameBuffer).
    std::uint16_t generation() const {
        return generation_;
    }

private:
    friend class FrameBuffer;
    FrameBuffer* const owner_;
    // Written under the pool's mutex while the record is handed out; read by the thread that
    // holds it.
    std::uint16_t generation_ = 0;
    // Handed to the application (by the pipeline's getEvent) and not yet given back.
    bool appHeld_ = false;
    // Taken back by a stop without being cleared: its samples are the last frame's.
    bool unclean_ = false;
    // Sized and never handed out since: the pages of its buffers are not committed yet (samples
    // read as zero) and its points are not made invalid yet, which happens when it is handed out.
    bool fresh_ = false;
    // Its samples may hold a frame's data (not known to be zero). Written under the pool's mutex
    // while the record is free, and by its holder.
    bool dirty_ = false;
    // Readies a fresh record for use.
    void settle();
    // Exchanges the buffers (samples and points) of two cleared records of the same shape.
    void swapBuffers(FrameDataInternal& other);
};

// The pool of frame records of one pipeline.
//
// Every record is always either free (freeList_, cleared, oldest released first) or handed out
// (usedList_, held by exactly one stage or the application). Records are sized once per format
// change and only zero-filled on reuse: nothing is allocated per frame. The samples of a returned
// record are zeroed when it is handed out again, by the thread that takes it and outside the
// lock, and not at all for a taker that overwrites them.
//
// Records are handed out first in, first out, but their buffers last in, first out: the record
// handed out takes the buffers of the record released last (still in cache), which takes its
// buffers in exchange. Buffers are sized without committing their pages, so only as many buffers
// take memory as frames were ever in flight at once, however large the pool.
//
// Threading: every operation but create() and destroy() holds mutex_ for its whole run and is
// called from any stage thread and the application thread. create() and destroy() are called by
// the controller while no stage runs.
class FrameBuffer {
public:
    FrameBuffer() = default;
    ~FrameBuffer();

    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // Replaces the pool with `count` new, empty records.
    void create(std::size_t count);
    // Sizes every record for `fmts`; refused while a record is handed out.
    Result resize(const ImageFormats& fmts, bool withPcd);
    // Adds or resizes user buffer `id` on every record; refused while a record is handed out.
    Result addUserBuf(unsigned short id, std::size_t size);
    Result resizeUserBuf(unsigned short id, std::size_t size);
    // Hands out the record released longest ago, every sample 0; RES_NO_DATA when none is free.
    Result getUnusedBuf(FrameData** out);
    // As getUnusedBuf(), for a taker that will write every sample before anyone reads one (a
    // device whose captures write whole frames): the samples come as the last frame left them,
    // since clearing them would be wasted work. A taker that finds it cannot write them all calls
    // the record's zeroSamples() when samplesDirty() says so.
    Result getUnusedBufToOverwrite(FrameData** out);
    // Takes a handed-out record back, clears it and nulls the caller's pointer. A record already
    // free is left alone; an unknown pointer answers RES_INVALID_ARG, or silently 0 when `quiet`.
    Result releaseUsedBuf(FrameData** buf, bool quiet);
    // Takes every handed-out record back, as it is, once capture has stopped and stages are idle.
    // Starts a new generation: a message still carrying a record of the old one is stale.
    void releaseForce();

    // The generation records are handed out in now. It changes at every releaseForce() and
    // create() and is never 0, so that a message can carry it and be told stale (0: unknown).
    std::uint16_t generation();
    // Hands a record that came out of the pipeline to the application: refused (RES_CANCELED) when
    // the record was taken back since it was handed out in `generation`, or is not handed out at
    // all; the caller then must not touch it. `generation` 0 checks only the latter.
    Result handToApplication(FrameData* record, std::uint16_t generation);
    // The application gives a record back. One taken back by releaseForce() since the application
    // got it (and maybe handed out again since) is left alone: answers 0, as for a free record.
    Result releaseFromApplication(FrameData** buf);
    // Drops every record.
    void destroy();

    // Counts of free and handed-out records.
    std::size_t getFreeNum();
    std::size_t getUsedNum();

private:
    template <typename Op> Result forEachIdle(const char* func, int line, Op op);

    // Guards freeList_ and usedList_; a leaf lock.
    std::mutex mutex_;
    std::deque<std::shared_ptr<FrameData>> freeList_;
    std::list<std::shared_ptr<FrameData>> usedList_;
    std::uint16_t generation_ = 1;
    // Finds `record` in usedList_; called with mutex_ held.
    std::list<std::shared_ptr<FrameData>>::iterator findUsed(const FrameData* record);
    // Both release paths, logging as `func`; `fromApplication` leaves alone a record the
    // application no longer holds.
    Result releaseRecord(const char* func, FrameData** buf, bool quiet, bool fromApplication);
    // Both hand-out paths.
    Result handOut(FrameData** out, bool overwritten);
    // Moves a handed-out record to the free list and clears it; called with mutex_ held.
    void releaseUsed(std::list<std::shared_ptr<FrameData>>::iterator used);
    void nextGeneration();
};

} // namespace vsk
