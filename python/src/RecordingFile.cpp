#include "RecordingFile.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "SdkError.h"
#include "qvtof/Camera.h"

namespace qvtofpy {

namespace {

// A file descriptor closed on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const {
        return fd_;
    }

private:
    int fd_;
};

// Number 7 gives RecImage_00000007.raw. The longest 32-bit number makes 23 characters, which fit
// in name with the terminator.
std::filesystem::path imageFile(const std::filesystem::path& dir, std::uint32_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "RecImage_%08u.raw", number);
    return dir / name;
}

// Builds the value from sizeof(T) bytes, lowest first, whatever the host's byte order or the
// alignment of p: the bytes 34 12 (hex) give 0x1234.
template <typename T> T little(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // Widened before the shift: a byte promotes to int, and a 64-bit T needs shifts of 32 and
        // more, which are undefined there.
        v = static_cast<T>(v | static_cast<T>(static_cast<std::uint64_t>(p[i]) << (8 * i)));
    }
    return v;
}

} // namespace

RecordingFile::RecordingFile(const std::filesystem::path& directory) : dir(directory) {
    spares_->frames.reserve(kSpares);
    vsk::Result r = vsk::RES_SUCCESS;
    vsk::PlayBack::ConfigParam param;
    param.target = dir;
    vsk::Camera player(vsk::CAMERA_PLAYBACK, &param, r);
    check(r, "opening the playback device");
    r = player.openDevice(0);
    if (r != vsk::RES_SUCCESS) {
        throw SdkError(r, "opening the recording " + dir.string() + " failed: " + vsk::resultName(r) +
                              " (no readable RecInfo.json and image files)");
    }
    std::vector<vsk::ModeInfo> modes;
    unsigned char modeId = 0;
    vsk::PlayBack::PlayTime time;
    check(player.getProperty(vsk::CMD_DEV_INFO, &deviceInfo), "reading the device information");
    check(player.getProperty(vsk::CMD_FOV, &fov), "reading the field of view");
    check(player.getProperty(vsk::CMD_LENS_INFO, &lens), "reading the lens");
    check(player.getProperty(vsk::CMD_MODE_LIST, &modes), "reading the modes");
    check(player.getProperty(vsk::CMD_MODE, &modeId), "reading the mode");
    check(player.getProperty(vsk::CMD_IMG_KINDS, &output), "reading the output kind");
    check(player.getProperty(vsk::CMD_IMG_FORMAT, &formats), "reading the image formats");
    check(player.getProperty(vsk::CMD_POST_FILT, &postFilters), "reading the post filters");
    check(player.getProperty(vsk::CMD_PLAY_TIME, &time), "reading the frame count");
    for (const vsk::ModeInfo& m : modes) {
        if (m.id == modeId) {
            mode = m;
        }
    }
    total_ = time.total;
    if (total_ == 0) {
        // The device opens without a recording when its metadata or first image file is refused:
        // the SDK has said which on standard error.
        throw SdkError(vsk::RES_NOT_FOUND, "opening the recording " + dir.string() +
                                               " failed: its RecInfo.json or first image file is refused (the "
                                               "SDK's message on standard error says why)");
    }
    for (const vsk::ImageFormat& f : formats) {
        if (f.size != 0) {
            frameBytes_ += f.size + static_cast<std::uint64_t>(f.width) * 2u;
        }
    }
    std::error_code ec;
    const std::uintmax_t first = std::filesystem::file_size(imageFile(dir, 0), ec);
    if (ec || frameBytes_ == 0 || first < frameBytes_) {
        throw SdkError(vsk::RES_NOT_FOUND, "opening the recording " + dir.string() + " failed: no frame in " +
                                               imageFile(dir, 0).filename().string());
    }
    // Every file but the last holds as many records as the first.
    packing_ = static_cast<std::uint32_t>(std::min<std::uintmax_t>(first / frameBytes_, 0xFFFFu));
}

std::shared_ptr<HeldFrame> RecordingFile::takeFrame() {
    auto held = std::make_unique<HeldFrame>();
    bool reused = false;
    {
        std::lock_guard<std::mutex> lock(spares_->mutex);
        if (!spares_->frames.empty()) {
            held->frame() = std::move(spares_->frames.back());
            spares_->frames.pop_back();
            reused = true;
        }
    }
    vsk::Frame& f = held->frame();
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        std::vector<std::uint16_t>& data = f.images[k].data;
        const std::size_t samples = formats[k].size != 0 ? formats[k].pixels : 0u;
        if (!reused) {
            data.assign(samples, 0);
        } else {
            // The read fills the image's bytes; samples after them (none in the formats the
            // recorder writes) read as zero, as in a new frame.
            const std::size_t filled = std::min<std::size_t>(formats[k].size / 2u, samples);
            std::fill(data.begin() + static_cast<std::ptrdiff_t>(filled), data.end(), std::uint16_t{0});
        }
        f.images[k].info = vsk::FrameInfo{};
    }
    // The buffers go back to the spares when the frame goes (unless the recording went first or
    // enough are spare); the reserved capacity keeps that free of allocation.
    std::weak_ptr<Spares> home = spares_;
    return std::shared_ptr<HeldFrame>(held.release(), [home](HeldFrame* frame) {
        if (const std::shared_ptr<Spares> spares = home.lock()) {
            std::lock_guard<std::mutex> lock(spares->mutex);
            if (spares->frames.size() < kSpares) {
                spares->frames.push_back(std::move(frame->frame()));
            }
        }
        delete frame;
    });
}

std::shared_ptr<HeldFrame> RecordingFile::read(std::uint32_t index) {
    if (index >= total_) {
        throw SdkError(vsk::RES_OUT_OF_RANGE,
                       "frame " + std::to_string(index) + " of a recording of " + std::to_string(total_) + " frames");
    }
    std::shared_ptr<HeldFrame> frame = takeFrame();
    vsk::Frame& f = frame->frame();
    const std::filesystem::path path = imageFile(dir, index / packing_);
    const off_t offset = static_cast<off_t>(static_cast<std::uint64_t>(index % packing_) * frameBytes_);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw SdkError(vsk::RES_NOT_FOUND, "reading frame " + std::to_string(index) + ": cannot open " + path.string() +
                                               ": " + std::strerror(errno));
    }
    // The samples go straight into the frame's slots, the information lines into scratch: one
    // read per frame.
    std::lock_guard<std::mutex> lock(scratchMutex_);
    std::size_t lineBytes = 0;
    for (const vsk::ImageFormat& fmt : formats) {
        lineBytes += fmt.size != 0 ? fmt.width * 2u : 0u;
    }
    scratch_.resize(lineBytes);
    iovec parts[2 * vsk::IMG_KIND_NUM];
    int count = 0;
    std::size_t line = 0;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        if (formats[k].size == 0) {
            continue;
        }
        parts[count++] = {f.images[k].data.data(), static_cast<std::size_t>(formats[k].size)};
        parts[count++] = {scratch_.data() + line, formats[k].width * 2u};
        line += formats[k].width * 2u;
    }
    const ssize_t got = ::preadv(fd.get(), parts, count, offset);
    if (got < 0 || static_cast<std::uint64_t>(got) != frameBytes_) {
        throw SdkError(vsk::RES_FAILED, "reading frame " + std::to_string(index) + " from " + path.string() +
                                            " failed: the file is shorter than the recording says");
    }
    line = 0;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        if (formats[k].size == 0) {
            continue;
        }
        const std::uint8_t* p = scratch_.data() + line;
        vsk::FrameInfo& info = f.images[k].info;
        info.number = little<std::uint32_t>(p);
        info.time.tv_sec = static_cast<time_t>(little<std::uint64_t>(p + 4));
        info.time.tv_nsec = static_cast<long>(little<std::uint64_t>(p + 12));
        info.frm_err = little<std::uint16_t>(p + 20);
        info.temperature = little<std::uint16_t>(p + 22);
        info.light_cnt = little<std::uint32_t>(p + 24);
        info.conv_stat = p[28];
        line += formats[k].width * 2u;
    }
    frame->fps = mode.fps;
    frame->position = {total_, index + 1};
    frame->bind(formats);
    return frame;
}

} // namespace qvtofpy
