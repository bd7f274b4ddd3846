/*
 * Plays the part of V4L2 capture nodes: ioctl() answers like a streaming driver with user-pointer
 * buffers, and the images come from a synthetic scene shaped by the node's EmuModule. A caller
 * opens a node, sets the format, requests and queues buffers, starts the stream, then dequeues and
 * requeues. A producer thread, or deliver() under manual pacing, fills the oldest queued buffer
 * and moves it to the done list. The node's descriptor is an eventfd counting done buffers, so
 * select() works on it. The backend's mutex guards the node maps and each node's own mutex its
 * state.
 */
#include "emulator/EmuVideoBackend.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/ImageLayout.h"

namespace vsk::emu {

namespace {

// The number of buffers granted whatever count is asked for: a request for 1 or for 4 both get 2.
constexpr std::uint32_t kBuffers = 2;

// The SDK output kind a module output kind streams as (the module-only kind 5 as depth+IR+raw).
ImgOutKind sdkKind(usb::ModOutKind kind) {
    return kind <= OUT_RAW ? static_cast<ImgOutKind>(kind) : OUT_DEPTH_IR_RAW;
}

timeval monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Nanoseconds are cut to whole microseconds. The clock has to be the one that
    // V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC announces on each buffer.
    return {t.tv_sec, t.tv_nsec / 1000};
}

void signal(int fd, std::uint64_t n) {
    // A node that is not open has descriptor -1; there is nobody to wake then.
    if (fd >= 0) {
        const ssize_t w = ::write(fd, &n, sizeof(n));
        (void)w;
    }
}

void drain(int fd) {
    if (fd < 0) {
        return;
    }
    std::uint64_t v = 0;
    // In semaphore mode a read takes one off the count, so the loop repeats until the count is
    // zero and the non-blocking read fails. On a blocking descriptor it would hang.
    while (::read(fd, &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v))) {
    }
}

// Reports an error as a system call does, through errno and -1.
int fail(int e) {
    errno = e;
    return -1;
}

} // namespace

// State of one capture node. The path and module are set before the node is shared and stay as
// they are; the stream state is guarded by m. A buffer is in at most one of the two lists, and its
// queued and done flags must change together with them.
struct EmuVideoBackend::Node {
    struct Buf {
        bool queued = false;
        bool done = false;
        unsigned long userptr = 0;
        std::uint32_t length = 0;
        std::uint32_t bytesused = 0;
        std::uint32_t flags = 0;
        timeval stamp{};
        std::uint32_t sequence = 0;
    };

    std::string path;
    std::shared_ptr<EmuModule> module;

    mutable std::mutex m;
    std::condition_variable cv;
    bool present = true;
    int fd = -1;
    std::uint32_t width = 640;
    // Two stacked images of 480 lines, each with 2 header lines: 964 lines, the size chooseSize()
    // works out for depth+IR in a default mode.
    std::uint32_t height = 2 * 482;
    std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
    std::uint32_t field = V4L2_FIELD_NONE;
    std::uint32_t lineExtra = 0;
    bool requested = false;
    Buf bufs[kBuffers];
    // Both lists hold indices into bufs, oldest first.
    std::deque<std::uint32_t> queued;
    std::deque<std::uint32_t> done;
    bool streaming = false;
    bool stopping = false;
    std::thread producer;
    Pacing pacing = Pacing::RealTime;
    std::uint64_t delivered = 0;
    // Three numbers run side by side. The counter goes into the image headers and moves by the
    // mode's frame step plus any injected gap; sceneIndex moves by one per frame; sequence moves
    // only when a buffer is completed. A frame lost for want of a buffer therefore advances the
    // first two but not the third.
    std::uint32_t counter = 1000;
    std::uint32_t sceneIndex = 0;
    std::uint32_t sequence = 0;
    int errorBuffers = 0;
    std::uint32_t gap = 0;
    bool stalled = false;
    int tokens = 0;
    int starts = 0;

    // Used by the one thread that produces frames (the producer, or deliver() when manual).
    std::mutex renderMutex;
    // Keyed by mode number. A scene is built when its mode is first rendered and then reused, so
    // it relies on the geometry of a mode slot staying fixed.
    std::map<std::uint8_t, std::unique_ptr<SyntheticScene>> scenes;
    Frame scratch;
    std::vector<std::uint16_t> staging;

    std::uint32_t bytesPerLine() const {
        // One 16-bit sample per pixel: 640 pixels make 1280 bytes, and 964 such lines a frame of
        // 1233920 bytes.
        return width * 2 + lineExtra;
    }
    std::uint32_t sizeimage() const {
        return bytesPerLine() * height;
    }

    // Picks the frame size the camera offers that is nearest to `w` x `h`, the way uvcvideo does
    // (the smallest area not shared by the two rectangles). The camera offers, for every enabled
    // mode and output kind, its stacked images with their header lines.
    void chooseSize(std::uint32_t w, std::uint32_t h) {
        const ModuleConfig& cfg = module->config();
        // Starts at the largest value so that the first size offered is taken. Later ones must be
        // strictly nearer, so a tie keeps the earlier mode and the lower kind. With no enabled
        // mode the size stays unchanged.
        std::uint64_t best = ~0ull;
        for (const EmuMode& mode : cfg.modes) {
            if (!mode.enabled) {
                continue;
            }
            for (std::uint8_t kind = 0; kind < 6; ++kind) {
                if ((mode.outKinds & (1u << kind)) == 0) {
                    continue;
                }
                const ImgOutKind k = sdkKind(kind);
                const std::uint32_t raw = mode.rawGroups;
                // With three raw groups the last case gives 5 images, which at 480 + 2 lines each
                // makes a frame 2410 lines high.
                const std::uint32_t images = k == OUT_DEPTH || k == OUT_IR ? 1u
                                             : k == OUT_DEPTH_IR           ? 2u
                                             : k == OUT_RAW                ? raw
                                                                           : 2u + raw;
                const std::uint32_t fw = mode.width;
                const std::uint32_t fh = images * (mode.height + cfg.header.lines);
                // The distance is both areas less twice their overlap. A request for 640 x 960
                // against an offered 640 x 964 gives 616960 + 614400 - 2 * 614400 = 2560. The
                // products are taken in 64 bits because width and height come from the caller.
                const std::uint64_t shared = static_cast<std::uint64_t>(std::min(fw, w)) * std::min(fh, h);
                const std::uint64_t d =
                    static_cast<std::uint64_t>(fw) * fh + static_cast<std::uint64_t>(w) * h - 2 * shared;
                if (d < best) {
                    best = d;
                    width = fw;
                    height = fh;
                }
            }
        }
    }

    // Renders frame `index` with counter `count` in the received layout into `staging`.
    void render(std::uint32_t index, std::uint32_t count) {
        const ModuleState st = module->state();
        const EmuMode mode = module->currentMode();
        const ModuleConfig& cfg = module->config();
        auto& scene = scenes[st.mode];
        if (!scene) {
            SceneConfig sc;
            sc.sensW = cfg.lens.sens_w;
            sc.sensH = cfg.lens.sens_h;
            sc.thinW = mode.thinW;
            sc.thinH = mode.thinH;
            sc.cropX = mode.cropX;
            sc.cropY = mode.cropY;
            sc.width = mode.width;
            sc.height = mode.height;
            sc.fps = mode.fps;
            sc.rawGroups = mode.rawGroups;
            scene = std::make_unique<SyntheticScene>(sc);
        }
        const ImgOutKind kind = sdkKind(st.outKind);
        const ImageFormats formats = formatsFor(kind, mode.width, mode.height, mode.rawGroups);
        const std::size_t pixels = static_cast<std::size_t>(mode.width) * mode.height;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            // A size of zero marks an image that the output kind does not contain; it is skipped
            // here, in the count and in the copy below.
            if (formats[k].size != 0) {
                scratch.images[k].data.resize(pixels);
            }
        }
        scene->render(index, formats, scratch);

        const std::uint16_t lines = cfg.header.lines;
        const std::size_t w = mode.width;
        const std::size_t imagePixels = w * (mode.height + lines);
        std::size_t images = 0;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            images += formats[k].size != 0 ? 1 : 0;
        }
        // Every sample is written below: the header lines are cleared and the active area filled.
        staging.resize(images * imagePixels);
        // Rises by one every 64 frames and starts over after 1024: frame 130 gives 0x2A02.
        const std::uint16_t temp = static_cast<std::uint16_t>(0x2A00 + (index / 64) % 16);
        std::size_t at = 0;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            if (formats[k].size == 0) {
                continue;
            }
            // Images follow one another in the order of their kinds, each as its header lines and
            // then its active area, without padding between lines.
            std::uint16_t* img = staging.data() + at;
            at += imagePixels;
            std::fill(img, img + lines * w, 0);
            const auto& col = cfg.header.column;
            img[col[0]] = static_cast<std::uint16_t>(k);
            // The 32-bit counter is spread over three neighbouring samples of 12, 12 and 8 bits,
            // lowest first: 0x01002003 becomes 0x003, 0x002, 0x01.
            img[col[1]] = static_cast<std::uint16_t>(count & 0xFFF);
            img[col[1] + 1] = static_cast<std::uint16_t>((count >> 12) & 0xFFF);
            img[col[1] + 2] = static_cast<std::uint16_t>(count >> 24);
            // These fields belong to the second header line; with a single line their offsets
            // would point into the active area. Only the low 16 bits of the light times fit the
            // sample.
            if (lines > 1) {
                img[w + col[3]] = static_cast<std::uint16_t>(temp >> 8);
                img[w + col[3] + 1] = static_cast<std::uint16_t>(temp & 0xFF);
                img[w + col[4]] = static_cast<std::uint16_t>(st.lightTimes);
            }
            std::uint16_t* active = img + lines * w;
            const std::uint16_t* src = scratch.images[k].data.data();
            // At the scale of 16 the raw depth is the millimetres themselves (rawDepth's identity).
            if (k == IMG_DEPTH && mode.depthScale != 16) {
                for (std::size_t p = 0; p < pixels; ++p) {
                    active[p] = rawDepth(src[p], mode.depthScale);
                }
            } else {
                std::memcpy(active, src, pixels * sizeof(std::uint16_t));
            }
        }
    }
};

// The inverse of raw x scale / 16 = millimetres, rounded down: 1000 mm at scale 8 gives 2000. The
// depths 0 and 0xFFFF pass unchanged, and a scale of 0 turns any other depth into 0xFFFF instead
// of dividing by it. Results are capped at 0xFFFE so that a far point cannot turn into 0xFFFF:
// 5000 mm at scale 1 would be 80000.
std::uint16_t EmuVideoBackend::rawDepth(std::uint16_t mm, std::uint8_t scale) {
    if (mm == 0 || mm == 0xFFFF || scale == 0) {
        return mm == 0 ? 0 : 0xFFFF;
    }
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(mm * 16u / scale, 0xFFFEu));
}

EmuVideoBackend::EmuVideoBackend() = default;

EmuVideoBackend::~EmuVideoBackend() {
    std::map<std::string, std::shared_ptr<Node>> nodes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works on a copy so that mutex_ is not held while producers are joined.
        nodes = nodes_;
    }
    for (auto& [path, node] : nodes) {
        std::unique_lock<std::mutex> lock(node->m);
        node->stopping = true;
        node->cv.notify_all();
        if (node->producer.joinable()) {
            // The producer needs the node's lock to notice the stop and to finish a frame, so
            // joining with it held would deadlock.
            lock.unlock();
            node->producer.join();
            lock.lock();
        }
        if (node->fd >= 0) {
            ::close(node->fd);
            node->fd = -1;
        }
    }
}

void EmuVideoBackend::addNode(const std::string& path, std::shared_ptr<EmuModule> module) {
    auto node = std::make_shared<Node>();
    node->path = path;
    node->module = std::move(module);
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock that setPacing() holds, so a simultaneous change reaches the new node
    // either way.
    node->pacing = pacing_;
    // Replaces a node already at this path; a descriptor opened on the old one still leads to it
    // through open_.
    nodes_[path] = node;
}

void EmuVideoBackend::setPacing(Pacing pacing) {
    std::lock_guard<std::mutex> lock(mutex_);
    pacing_ = pacing;
    for (auto& [path, node] : nodes_) {
        std::lock_guard<std::mutex> nodeLock(node->m);
        node->pacing = pacing;
    }
}

// Returns shared ownership, so the node stays alive after mutex_ is released and the caller can
// then take the node's own lock.
std::shared_ptr<EmuVideoBackend::Node> EmuVideoBackend::nodeAt(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<EmuVideoBackend::Node> EmuVideoBackend::nodeOf(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(fd);
    return it == open_.end() ? nullptr : it->second;
}

void EmuVideoBackend::injectErrorBuffers(const std::string& path, int count) {
    if (auto node = nodeAt(path)) {
        std::lock_guard<std::mutex> lock(node->m);
        node->errorBuffers += count;
    }
}

void EmuVideoBackend::injectCounterGap(const std::string& path, std::uint32_t skipped) {
    if (auto node = nodeAt(path)) {
        std::lock_guard<std::mutex> lock(node->m);
        // Added after the next frame has taken its number. With the counter at 1000, a step of 1
        // and a gap of 3, the next frame still carries 1000 and the one after it 1004.
        node->gap += skipped;
    }
}

void EmuVideoBackend::stall(const std::string& path, bool on) {
    if (auto node = nodeAt(path)) {
        std::lock_guard<std::mutex> lock(node->m);
        // While stalled, produce() returns before touching the counters, so no frames count as
        // lost. The producer is woken to look at its wait condition again.
        node->stalled = on;
        node->cv.notify_all();
    }
}

void EmuVideoBackend::setDriverFormat(const std::string& path, std::uint32_t pixelFormat, std::uint32_t field,
                                      std::uint32_t lineExtraBytes) {
    if (auto node = nodeAt(path)) {
        std::lock_guard<std::mutex> lock(node->m);
        // These three change only what the format ioctls report; choosing a size leaves them
        // alone.
        node->pixelFormat = pixelFormat;
        node->field = field;
        node->lineExtra = lineExtraBytes;
    }
}

void EmuVideoBackend::grant(const std::string& path, int frames) {
    if (auto node = nodeAt(path)) {
        std::lock_guard<std::mutex> lock(node->m);
        // Spent one per frame, and only under gated pacing. Unspent grants add up until plugIn()
        // clears them.
        node->tokens += frames;
        node->cv.notify_all();
    }
}

// Counts the STREAMON calls that found the stream stopped. An unknown path also reads 0.
int EmuVideoBackend::streamStarts(const std::string& path) const {
    auto node = nodeAt(path);
    if (!node) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(node->m);
    return node->starts;
}

std::uint64_t EmuVideoBackend::framesDelivered(const std::string& path) const {
    auto node = nodeAt(path);
    if (!node) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(node->m);
    return node->delivered;
}

// The number the next frame will carry; a pending gap is not yet included.
std::uint32_t EmuVideoBackend::nextCounter(const std::string& path) const {
    auto node = nodeAt(path);
    if (!node) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(node->m);
    return node->counter;
}

std::uint32_t EmuVideoBackend::nextSceneIndex(const std::string& path) const {
    auto node = nodeAt(path);
    if (!node) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(node->m);
    return node->sceneIndex;
}

bool EmuVideoBackend::bufferQueued(const std::string& path) const {
    auto node = nodeAt(path);
    if (!node) {
        return false;
    }
    std::lock_guard<std::mutex> lock(node->m);
    // Worth waiting for before deliver(), which returns false when no buffer is queued.
    return !node->queued.empty();
}

namespace {

// Fills the oldest queued buffer of `node` with a new frame. When `dropIfNone`, a frame time with
// no buffer queued still uses up a frame (the camera does not wait), as a real camera would.
bool produce(EmuVideoBackend::Node& node, bool dropIfNone);
// Stops the producer of a node whose lock `lock` holds.
void stopProducer(EmuVideoBackend::Node& node, std::unique_lock<std::mutex>& lock);

} // namespace

bool EmuVideoBackend::deliver(const std::string& path) {
    auto node = nodeAt(path);
    return node && produce(*node, false);
}

namespace {

// Works in three steps: chooses a buffer and the frame's numbers under the node's lock, renders
// without it, then locks again to fill the buffer. renderMutex is held throughout and is taken
// before the node's lock, never after; it keeps the scenes and the scratch images to one caller at
// a time.
bool produce(EmuVideoBackend::Node& node, bool dropIfNone) {
    std::lock_guard<std::mutex> render(node.renderMutex);
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    std::uint32_t buf = 0;
    {
        std::lock_guard<std::mutex> lock(node.m);
        if (!node.streaming || !node.present || node.stalled) {
            return false;
        }
        // A frame step of 0 counts as 1, so the counter always moves.
        const std::uint8_t step = std::max<std::uint8_t>(node.module->currentMode().frameStep, 1);
        if (node.queued.empty()) {
            if (dropIfNone) {
                node.counter += step; // the frame is made and lost
                ++node.sceneIndex;
            }
            return false;
        }
        // Checked after the queue, so that a missing buffer does not cost a grant.
        if (node.pacing == Pacing::Gated) {
            if (node.tokens <= 0) {
                return false;
            }
            --node.tokens;
        }
        // The index stays at the front of the queue during rendering, so that the check afterwards
        // can tell whether the buffer is still waiting.
        buf = node.queued.front();
        index = node.sceneIndex++;
        count = node.counter;
        node.counter += step + node.gap;
        node.gap = 0;
    }
    // Rendering takes long, so it runs without the node's lock and ioctl() calls are not held up.
    node.render(index, count);
    // Comes after rendering, so new light times first appear in the header of the following frame.
    node.module->stepAutoExposure();
    std::lock_guard<std::mutex> lock(node.m);
    // A manual deliver() is not joined by streamOff(), so the stream may have ended during
    // rendering and the caller may have freed its memory. The buffer's address is read only once
    // this check has passed. An abandoned frame has still used up its counter and scene index.
    if (!node.streaming || !node.present || node.queued.empty() || node.queued.front() != buf) {
        return false; // stopped meanwhile
    }
    EmuVideoBackend::Node::Buf& b = node.bufs[buf];
    // The module's mode may have changed since the format was set, so a frame larger than the
    // buffer is cut to fit.
    const std::size_t bytes = std::min<std::size_t>(node.staging.size() * 2, b.length);
    std::memcpy(reinterpret_cast<void*>(b.userptr), node.staging.data(), bytes);
    b.bytesused = static_cast<std::uint32_t>(bytes);
    b.flags = V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    // A faulty buffer still carries its image and counts as delivered; only the flag differs.
    if (node.errorBuffers > 0) {
        --node.errorBuffers;
        b.flags |= V4L2_BUF_FLAG_ERROR;
    }
    b.stamp = monotonicNow();
    b.sequence = node.sequence++;
    b.queued = false;
    b.done = true;
    node.queued.pop_front();
    node.done.push_back(buf);
    ++node.delivered;
    // One count per buffer on the done list, which the matching DQBUF takes off again.
    signal(node.fd, 1);
    return true;
}

void producerLoop(EmuVideoBackend::Node& node) {
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    for (;;) {
        Pacing pacing = Pacing::RealTime;
        {
            std::unique_lock<std::mutex> lock(node.m);
            pacing = node.pacing;
            if (pacing == Pacing::RealTime) {
                const std::uint16_t fps = std::max<std::uint16_t>(node.module->currentMode().fps, 1);
                // The rate is in hundredths, so 3000 gives 33333 microseconds. The deadline moves
                // on from the previous one rather than from the present time, which keeps small
                // delays from adding up.
                next += std::chrono::microseconds(100000000LL / fps);
                node.cv.wait_until(lock, next, [&] { return node.stopping; });
            } else {
                // Waits for what produce() would otherwise refuse for; without these conditions
                // the loop would spin on frames it cannot make.
                node.cv.wait(lock, [&] {
                    return node.stopping ||
                           (!node.queued.empty() && !node.stalled && (node.pacing != Pacing::Gated || node.tokens > 0));
                });
            }
            if (node.stopping) {
                return;
            }
        }
        // Called without the node's lock, which produce() takes itself. Only in real time does a
        // missing buffer cost a frame.
        produce(node, pacing == Pacing::RealTime);
        // A smaller lag, up to about six frames at 30 fps, is made up by rounds whose deadline has
        // already passed and which do not wait.
        if (pacing == Pacing::RealTime && clock::now() > next + std::chrono::milliseconds(200)) {
            next = clock::now(); // fell far behind (a debugger, a loaded machine): do not catch up
        }
    }
}

void stopProducer(EmuVideoBackend::Node& node, std::unique_lock<std::mutex>& lock) {
    node.stopping = true;
    node.cv.notify_all();
    if (node.producer.joinable()) {
        // The lock is released during the join because the producer needs it to finish, so callers
        // must expect the node's state to have changed on return.
        lock.unlock();
        node.producer.join();
        lock.lock();
    }
    // Reset so that the next producer does not end in its first round.
    node.stopping = false;
}

// The producer is stopped before the lists are cleared, so it cannot complete a buffer afterwards.
// Emptying the descriptor then brings its count back in line with the empty done list.
void streamOff(EmuVideoBackend::Node& node, std::unique_lock<std::mutex>& lock) {
    stopProducer(node, lock);
    node.streaming = false;
    node.queued.clear();
    node.done.clear();
    for (auto& b : node.bufs) {
        b.queued = false;
        b.done = false;
    }
    drain(node.fd);
    node.module->setStreaming(false);
}

} // namespace

// Ends the stream but leaves the descriptor open: ioctl() answers ENODEV from then on, while
// close() still works because it does not ask whether the node is present.
void EmuVideoBackend::unplug(const std::string& path) {
    auto node = nodeAt(path);
    if (!node) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(node->m);
        stopProducer(*node, lock);
        node->present = false;
        node->streaming = false;
        signal(node->fd, 1); // a waiting select() wakes up to find the node gone
    }
    // Takes the camera off the USB side too, since both backends can share one module.
    node->module->unplug();
}

void EmuVideoBackend::plugIn(const std::string& path) {
    auto node = nodeAt(path);
    if (!node) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(node->m);
        node->present = true;
        node->stalled = false;
        node->errorBuffers = 0;
        node->gap = 0;
        node->tokens = 0;
        // Takes back the wake-up count that unplug() added without a finished buffer behind it.
        drain(node->fd);
    }
    node->module->clearFaults();
    node->module->plugIn();
}

int EmuVideoBackend::open(const std::string& path, int /*flags*/) {
    auto node = nodeAt(path);
    if (!node) {
        return fail(ENOENT);
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(node->m);
        if (!node->present) {
            return fail(ENOENT);
        }
        // A node has a single descriptor, so a second open is refused until the first is closed.
        if (node->fd >= 0) {
            return fail(EBUSY);
        }
        // Semaphore mode makes each read take off one frame instead of the whole count, and
        // non-blocking mode lets drain() end at zero.
        fd = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        node->fd = fd;
    }
    // The backend's lock is taken before a node's (setPacing), never after.
    std::lock_guard<std::mutex> mapLock(mutex_);
    open_[fd] = node;
    return fd;
}

int EmuVideoBackend::close(int fd) {
    auto node = nodeOf(fd);
    if (!node) {
        return fail(EBADF);
    }
    {
        // Unmapped while the descriptor is still open, so that its number cannot be handed out
        // again meanwhile.
        std::lock_guard<std::mutex> mapLock(mutex_);
        open_.erase(fd);
    }
    std::unique_lock<std::mutex> lock(node->m);
    // Already false after an unplug, which has stopped the producer itself.
    if (node->streaming) {
        streamOff(*node, lock);
    }
    // Buffers do not outlive the descriptor, so the next user can set a format straight away.
    node->requested = false;
    ::close(node->fd);
    node->fd = -1;
    return 0;
}

bool EmuVideoBackend::exists(const std::string& path) {
    auto node = nodeAt(path);
    if (!node) {
        return false;
    }
    std::lock_guard<std::mutex> lock(node->m);
    return node->present;
}

int EmuVideoBackend::ioctl(int fd, unsigned long request, void* arg) {
    auto node = nodeOf(fd);
    if (!node || arg == nullptr) {
        return fail(node ? EFAULT : EBADF);
    }
    // Held for the whole request, except while a stream start or stop joins a producer.
    std::unique_lock<std::mutex> lock(node->m);
    if (!node->present) {
        return fail(ENODEV);
    }
    Node& n = *node;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof(*cap));
        // The structure was zeroed and one byte less than the field is copied, so the text always
        // ends with a zero.
        std::strncpy(reinterpret_cast<char*>(cap->driver), "uvcvideo", sizeof(cap->driver) - 1);
        std::strncpy(reinterpret_cast<char*>(cap->card), "QV ToF Camera (emulated)", sizeof(cap->card) - 1);
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), "usb-emu-hcd-1", sizeof(cap->bus_info) - 1);
        cap->version = 0x060100;
        // device_caps describes this node alone and capabilities the device as a whole, which is
        // why the second set is wider.
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return fail(EINVAL);
        }
        if (request == VIDIOC_S_FMT) {
            // Buffers are checked against the frame size when queued, so the size is frozen until
            // they are released with a request for 0 buffers.
            if (n.requested || n.streaming) {
                return fail(EBUSY);
            }
            n.chooseSize(f->fmt.pix.width, f->fmt.pix.height);
        }
        // An unavailable size is not an error: the nearest one is written back, and the caller has
        // to read what it got.
        f->fmt.pix.width = n.width;
        f->fmt.pix.height = n.height;
        f->fmt.pix.pixelformat = n.pixelFormat;
        f->fmt.pix.field = n.field;
        f->fmt.pix.bytesperline = n.bytesPerLine();
        f->fmt.pix.sizeimage = n.sizeimage();
        f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_USERPTR) {
            return fail(EINVAL);
        }
        if (n.streaming) {
            return fail(EBUSY);
        }
        // Any successful request, including one for 0 buffers, forgets the earlier buffers and
        // their addresses.
        n.queued.clear();
        n.done.clear();
        for (auto& b : n.bufs) {
            b = Node::Buf{};
        }
        n.requested = r->count > 0;
        r->count = n.requested ? kBuffers : 0;
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (!n.requested || b->index >= kBuffers || b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
            b->memory != V4L2_MEMORY_USERPTR) {
            return fail(EINVAL);
        }
        Node::Buf& nb = n.bufs[b->index];
        if (request == VIDIOC_QBUF) {
            // A buffer belongs to the node until it is dequeued, so it cannot be queued twice, and
            // it must hold a whole frame of the current format.
            if (nb.queued || nb.done || b->m.userptr == 0 || b->length < n.sizeimage()) {
                return fail(EINVAL);
            }
            nb.userptr = b->m.userptr;
            nb.length = b->length;
            nb.queued = true;
            n.queued.push_back(b->index);
            n.cv.notify_all();
            return 0;
        }
        b->length = n.sizeimage();
        // The flags of the last frame stay stored after dequeuing, so they are reported only while
        // the buffer is done.
        b->flags = (nb.queued ? V4L2_BUF_FLAG_QUEUED : 0u) | (nb.done ? nb.flags : 0u);
        b->m.userptr = nb.userptr;
        b->bytesused = nb.done ? nb.bytesused : 0;
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_USERPTR) {
            return fail(EINVAL);
        }
        if (!n.streaming) {
            return fail(EINVAL);
        }
        // Never blocks, whatever flags open() was given; the caller waits on the descriptor
        // instead.
        if (n.done.empty()) {
            return fail(EAGAIN);
        }
        const std::uint32_t index = n.done.front();
        n.done.pop_front();
        std::uint64_t one = 0;
        // Takes off the count produce() added for this buffer. Skipping it would leave the
        // descriptor readable with nothing to dequeue.
        const ssize_t got = ::read(n.fd, &one, sizeof(one));
        (void)got;
        Node::Buf& nb = n.bufs[index];
        nb.done = false;
        b->index = index;
        b->bytesused = nb.bytesused;
        b->flags = nb.flags;
        b->field = n.field;
        b->timestamp = nb.stamp;
        b->sequence = nb.sequence;
        b->m.userptr = nb.userptr;
        b->length = nb.length;
        return 0;
    }
    case VIDIOC_STREAMON: {
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE || !n.requested) {
            return fail(EINVAL);
        }
        if (!n.streaming) {
            stopProducer(n, lock); // one that ended with an unplugged stream
            n.streaming = true;
            ++n.starts;
            n.module->setStreaming(true);
            if (n.pacing != Pacing::Manual) {
                // The thread holds its own share of the node, which keeps it alive while the loop
                // runs. It cannot pass the node's lock until this call returns.
                n.producer = std::thread([node] { producerLoop(*node); });
            }
        }
        return 0;
    }
    case VIDIOC_STREAMOFF:
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            return fail(EINVAL);
        }
        // Also accepted when no stream runs; buffers queued in advance are then dropped and must
        // be queued again.
        streamOff(n, lock);
        return 0;
    default:
        return fail(ENOTTY);
    }
}

} // namespace vsk::emu
