#include "pipeline/FrameBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/ErrLog.h"

namespace vsk {

namespace {

// A vector of `count` copies of `value` whose capacity is exactly `count`.
template <typename T> void assignExact(std::vector<T>& v, std::size_t count, const T& value) {
    std::vector<T>(count, value).swap(v);
}

// Clearing writes whole cache lines, one 64-byte store a line where the machine has them: the
// points are the largest buffer a returned record clears, and the samples are cleared the same way
// (the C library's memset of a few hundred kilobytes takes the string instruction, several times
// slower per byte than vector stores on some processors).
typedef std::uint32_t U32x16 __attribute__((vector_size(64)));

// Versions chosen while the program loads run before a sanitizer's runtime is up: not with them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QVTOF_NO_LOAD_TIME_CHOICE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define QVTOF_NO_LOAD_TIME_CHOICE 1
#endif
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(QVTOF_NO_LOAD_TIME_CHOICE)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
// Not inlined: with a line of zeros in sight the compiler would turn the loop back into memset.
__attribute__((noinline)) void
fillLines(void* p, std::size_t lines, const U32x16& line) {
    const U32x16 value = line;
    auto* bytes = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < lines; ++i) {
        std::memcpy(bytes + i * sizeof value, &value, sizeof value);
    }
}

void fillInvalid(std::vector<Point3d>& points) {
    static_assert(sizeof(Point3d) * 4 == sizeof(U32x16), "four points a line");
    const U32x16 line = {PCD_INVALID, 0, 0, 0, PCD_INVALID, 0, 0, 0, PCD_INVALID, 0, 0, 0, PCD_INVALID, 0, 0, 0};
    Point3d* p = points.data();
    const std::size_t n = points.size();
    fillLines(p, n / 4, line);
    for (std::size_t i = n / 4 * 4; i < n; ++i) {
        p[i] = Point3d{};
    }
}

void fillZero(std::vector<std::uint16_t>& samples) {
    constexpr std::size_t kPerLine = sizeof(U32x16) / sizeof(std::uint16_t);
    const U32x16 zero = {};
    std::uint16_t* p = samples.data();
    const std::size_t n = samples.size();
    fillLines(p, n / kPerLine, zero);
    std::fill(p + n / kPerLine * kPerLine, p + n, 0);
}

// Gives the whole pages inside `v`'s storage back to the system: they read as zero and take no
// memory until written. `v` must hold zeros.
template <typename T> void releasePages(std::vector<T>& v) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t end = begin + v.size() * sizeof(T);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    if (v.empty() || last <= first) {
        return;
    }
    // Private anonymous memory (the heap, the allocator's own mappings) reads as zero afterwards.
    // Should the call fail, the pages simply stay.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FrameDataInternal

FrameDataInternal::FrameDataInternal(FrameBuffer* owner) : owner_(owner) {}

void FrameDataInternal::release() {
    FrameData* self = this;
    owner_->releaseUsedBuf(&self, true);
}

bool FrameDataInternal::sizedFor(const ImageFormats& fmts, bool withPcd) const {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const auto& data = frame.images[k].data;
        if (data.size() != fmts[k].pixels || data.capacity() != fmts[k].pixels) {
            return false;
        }
    }
    const std::size_t points = withPcd ? fmts[IMG_DEPTH].pixels : 0;
    return frame.pcd.points.capacity() == points;
}

void FrameDataInternal::resize(const ImageFormats& fmts, bool withPcd) {
    // Every start sizes the pool: a pool already of this shape keeps its pages instead of being
    // reallocated and zeroed again.
    if (sizedFor(fmts, withPcd)) {
        if (unclean_) {
            clearData();
        }
        unclean_ = false;
        return;
    }
    if (unclean_) { // the infos, rate and user buffers of the frame it held
        clearData();
        unclean_ = false;
    }
    // One buffer at a time: sized, then its pages given back, so that sizing a large pool never
    // holds more than one buffer's pages.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        assignExact<std::uint16_t>(frame.images[k].data, fmts[k].pixels, 0);
        releasePages(frame.images[k].data);
    }
    frame.pcd.coord = 0;
    if (withPcd) {
        // Zeros for now; made invalid points when the record is first handed out.
        std::vector<Point3d>().swap(frame.pcd.points);
        assignExact(frame.pcd.points, fmts[IMG_DEPTH].pixels, Point3d{0, 0.0f, 0.0f, 0.0f});
        releasePages(frame.pcd.points);
    } else {
        std::vector<Point3d>().swap(frame.pcd.points);
    }
    fresh_ = true;
    dirty_ = false;
}

void FrameDataInternal::settle() {
    if (fresh_) {
        fillInvalid(frame.pcd.points);
        fresh_ = false;
    }
}

void FrameDataInternal::swapBuffers(FrameDataInternal& other) {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        frame.images[k].data.swap(other.frame.images[k].data);
    }
    frame.pcd.points.swap(other.frame.pcd.points);
    std::swap(fresh_, other.fresh_);
    std::swap(dirty_, other.dirty_);
}

void FrameDataInternal::zeroSamples() {
    for (ImageData& image : frame.images) {
        fillZero(image.data);
    }
    dirty_ = false;
}

void FrameDataInternal::clearData() {
    for (ImageData& image : frame.images) {
        image.info = FrameInfo{};
    }
    dirty_ = true;
    PcdData& pcd = frame.pcd;
    // A stage may have shortened the list for a cropped cloud; capacity is the size it was given.
    pcd.points.resize(pcd.points.capacity());
    fillInvalid(pcd.points);
    pcd.info = FrameInfo{};
    pcd.coord = 0;
    for (auto& entry : userBufs) {
        std::fill(entry.second.begin(), entry.second.end(), 0);
    }
    fps = FPS_UNKNOWN;
    playTime = PlayBack::PlayTime{};
}

Result FrameDataInternal::addUserBuf(unsigned short id, std::size_t size) {
    if (size == 0) {
        VSK_ERR("Buffer size is zero\n");
        return RES_INVALID_PARAM;
    }
    if (userBufs.count(id) != 0) {
        return RES_SUCCESS;
    }
    userBufs.emplace(id, std::vector<std::uint8_t>(size, 0));
    return RES_SUCCESS;
}

Result FrameDataInternal::resizeUserBuf(unsigned short id, std::size_t size) {
    const auto it = userBufs.find(id);
    if (it == userBufs.end()) {
        VSK_ERR("Invalid User Buffer ID : %u\n", static_cast<unsigned>(id));
        return RES_INVALID_PARAM;
    }
    assignExact<std::uint8_t>(it->second, size, 0);
    return RES_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// FrameBuffer

FrameBuffer::~FrameBuffer() {
    destroy();
}

void FrameBuffer::create(std::size_t count) {
    destroy();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nextGeneration();
    }
    for (std::size_t i = 0; i < count; ++i) {
        freeList_.push_back(std::make_shared<FrameDataInternal>(this));
    }
}

template <typename Op> Result FrameBuffer::forEachIdle(const char* func, int line, Op op) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!usedList_.empty()) {
        errLog(func, line, "Buffer is using\n");
        return RES_INVALID_STATE;
    }
    for (const auto& record : freeList_) {
        const Result r = op(static_cast<FrameDataInternal&>(*record));
        if (r != RES_SUCCESS) {
            return r;
        }
    }
    return RES_SUCCESS;
}

Result FrameBuffer::resize(const ImageFormats& fmts, bool withPcd) {
    return forEachIdle(__func__, __LINE__, [&](FrameDataInternal& record) {
        record.resize(fmts, withPcd);
        return RES_SUCCESS;
    });
}

Result FrameBuffer::addUserBuf(unsigned short id, std::size_t size) {
    const char* const func = __func__;
    return forEachIdle(func, __LINE__, [&](FrameDataInternal& record) {
        const Result r = record.addUserBuf(id, size);
        if (r != RES_SUCCESS) {
            errLog(func, __LINE__, "Failed to add user Buffer, ID:%u size:%zu : ret = %d\n", static_cast<unsigned>(id),
                   size, static_cast<int>(r));
        }
        return r;
    });
}

Result FrameBuffer::resizeUserBuf(unsigned short id, std::size_t size) {
    const char* const func = __func__;
    return forEachIdle(func, __LINE__, [&](FrameDataInternal& record) {
        const Result r = record.resizeUserBuf(id, size);
        if (r != RES_SUCCESS) {
            errLog(func, __LINE__, "Failed to add user Buffer, ID:%u size:%zu : ret = %d\n", static_cast<unsigned>(id),
                   size, static_cast<int>(r));
        }
        return r;
    });
}

Result FrameBuffer::getUnusedBuf(FrameData** out) {
    return handOut(out, false);
}

Result FrameBuffer::getUnusedBufToOverwrite(FrameData** out) {
    return handOut(out, true);
}

Result FrameBuffer::handOut(FrameData** out, bool overwritten) {
    if (out == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (freeList_.empty()) {
        return RES_NO_DATA;
    }
    auto& front = static_cast<FrameDataInternal&>(*freeList_.front());
    // The buffers released last that are in use (still in cache), go out with the record released
    // longest ago. Fresh buffers are taken only when every free record has fresh ones, i.e. when
    // more frames are in flight than ever before.
    if (!front.unclean_) {
        for (auto it = freeList_.rbegin(); it != freeList_.rend(); ++it) {
            auto& donor = static_cast<FrameDataInternal&>(**it);
            if (!donor.fresh_ && !donor.unclean_) {
                if (&donor != &front) {
                    front.swapBuffers(donor);
                }
                break;
            }
        }
    }
    front.settle();
    usedList_.push_back(std::move(freeList_.front()));
    freeList_.pop_front();
    auto& record = static_cast<FrameDataInternal&>(*usedList_.back());
    record.generation_ = generation_;
    record.appHeld_ = false;
    lock.unlock();
    // The record is the caller's now: its samples are cleared without holding up the pool.
    if (!overwritten && record.dirty_) {
        record.zeroSamples();
    }
    *out = &record;
    return RES_SUCCESS;
}

std::list<std::shared_ptr<FrameData>>::iterator FrameBuffer::findUsed(const FrameData* record) {
    return std::find_if(usedList_.begin(), usedList_.end(),
                        [record](const std::shared_ptr<FrameData>& p) { return p.get() == record; });
}

void FrameBuffer::releaseUsed(std::list<std::shared_ptr<FrameData>>::iterator used) {
    freeList_.push_back(*used);
    auto& record = static_cast<FrameDataInternal&>(*freeList_.back());
    record.appHeld_ = false;
    record.clearData();
    usedList_.erase(used);
}

void FrameBuffer::nextGeneration() {
    if (++generation_ == 0) {
        generation_ = 1;
    }
}

std::uint16_t FrameBuffer::generation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

Result FrameBuffer::handToApplication(FrameData* record, std::uint16_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != 0 && generation != generation_) {
        return RES_CANCELED;
    }
    const auto used = findUsed(record);
    if (used == usedList_.end()) {
        return RES_CANCELED;
    }
    static_cast<FrameDataInternal&>(**used).appHeld_ = true;
    return RES_SUCCESS;
}

Result FrameBuffer::releaseFromApplication(FrameData** buf) {
    return releaseRecord(__func__, buf, false, true);
}

Result FrameBuffer::releaseUsedBuf(FrameData** buf, bool quiet) {
    return releaseRecord(__func__, buf, quiet, false);
}

Result FrameBuffer::releaseRecord(const char* func, FrameData** buf, bool quiet, bool fromApplication) {
    if (buf == nullptr) {
        errLog(func, __LINE__, "Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    FrameData* const record = *buf;
    const auto used = findUsed(record);
    if (used != usedList_.end()) {
        // A record the application no longer holds was taken back when capture stopped, and is
        // another holder's now: not the application's to free.
        if (!fromApplication || static_cast<FrameDataInternal&>(**used).appHeld_) {
            releaseUsed(used);
        }
        *buf = nullptr;
        return RES_SUCCESS;
    }
    const bool alreadyFree = std::any_of(freeList_.begin(), freeList_.end(),
                                         [record](const std::shared_ptr<FrameData>& p) { return p.get() == record; });
    if (alreadyFree || quiet) {
        return RES_SUCCESS;
    }
    errLog(func, __LINE__, "Unknown frame buffer\n");
    return RES_INVALID_ARG;
}

void FrameBuffer::releaseForce() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& record : usedList_) {
        auto& internal = static_cast<FrameDataInternal&>(*record);
        internal.appHeld_ = false;
        // Cleared when the pool is next sized: the application may still be reading it now.
        internal.unclean_ = true;
        freeList_.push_back(std::move(record));
    }
    usedList_.clear();
    nextGeneration();
}

void FrameBuffer::destroy() {
    freeList_.clear();
    usedList_.clear();
}

std::size_t FrameBuffer::getFreeNum() {
    std::lock_guard<std::mutex> lock(mutex_);
    return freeList_.size();
}

std::size_t FrameBuffer::getUsedNum() {
    std::lock_guard<std::mutex> lock(mutex_);
    return usedList_.size();
}

} // namespace vsk
