/*
 * Records camera frames into a new directory below a caller's target: one metadata file, then
 * numbered image files of whole frame records. Both openRec forms gather formats and metadata,
 * validate them, check disk space, create the directory and write the metadata before the recorder
 * counts as open. recFrame then appends one record per call, starting a new image file when the
 * packing count is reached, and answers RES_END with the last requested frame. closeRec ends the
 * recording at any point and makes another openRec possible. One mutex covers this shared state,
 * and the public class only forwards and turns exceptions into result codes.
 */
#include "qvtof/Record.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "core/ApiGuard.h"
#include "core/DiskSpace.h"
#include "core/ErrLog.h"
#include "core/IoVec.h"
#include "core/UniqueFd.h"
#include "qvtof/Camera.h"
#include "record/RecFormat.h"

namespace vsk::Record {

namespace {

// Free space a recording must leave on the disk, beyond its own size.
constexpr std::uint64_t kDiskReserve = 999999999ull;
} // namespace

// Holds the recorder's state and does its work. Public methods take mutex_ themselves; the private
// helpers expect it to be held already, because std::mutex cannot be locked twice by one thread.
class Record::RecordPriv {
public:
    // Closes an image file still open when the owner goes away without calling closeRec.
    ~RecordPriv() {
        closeRec();
    }

    // Takes the metadata from a live camera. The image formats are queried first, since the disk
    // check and the line buffers are sized from them; opened_ is set last, so a failure at any
    // step leaves the recorder closed.
    Result openRec(const ConfigParam& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        Result r = checkOpenParams(p.target, p.save_frames, p.packing_frames);
        if (r != RES_SUCCESS) {
            return r;
        }
        if (p.camera == nullptr) {
            VSK_ERR("Camera object is nullptr\n");
            return RES_INVALID_PARAM;
        }
        // Starts from defaults so that nothing of an earlier recording ends up in the new
        // metadata.
        info_ = rec::RecInfo{};
        target_ = p.target;
        info_.recFrames = p.save_frames;
        info_.packing = p.packing_frames;
        info_.lens.cam_dist = p.cam_dist;
        info_.postFilt = {p.cam_med_filt, p.cam_bil_filt, p.cam_fly_p_filt};

        r = p.camera->getProperty(CMD_IMG_FORMAT, &info_.formats);
        if (r != RES_SUCCESS) {
            VSK_ERR("CMD_IMG_FORMAT failed\n");
            return r;
        }
        // The formats must pass before prepare computes a frame length from them.
        if ((r = checkFormats()) != RES_SUCCESS || (r = prepare()) != RES_SUCCESS) {
            return r;
        }

        // Kept aside because the CMD_LENS_INFO query below is handed the whole info_.lens, this
        // flag included.
        const bool camDist = info_.lens.cam_dist;
        std::uint8_t modeId = 0;
        std::vector<ModeInfo> modes;
        // The void pointer hides the type from the compiler: each entry must pair a command with
        // the object type that command fills.
        struct Query {
            unsigned short id;
            void* data;
            const char* message;
        };
        const Query queries[] = {
            {CMD_DEV_INFO, &info_.device, "CMD_DEV_INFO error\n"},
            {CMD_LENS_INFO, &info_.lens, "CMD_LENS_INFO error\n"},
            {CMD_FOV, &info_.fov, "CMD_FOV error\n"},
            {CMD_MODE, &modeId, "CMD_MODE error\n"},
            {CMD_MODE_LIST, &modes, "CMD_MODE_LIST error\n"},
        };
        for (const Query& q : queries) {
            r = p.camera->getProperty(q.id, q.data);
            if (r != RES_SUCCESS) {
                VSK_ERR("%s", q.message);
                return r;
            }
        }
        // The flag says what the application did to the frames, not what the camera reports.
        info_.lens.cam_dist = camDist;
        // The camera reports only the id of its current mode; the full description for the
        // metadata is the list entry with the same id.
        const auto mode = std::find_if(modes.begin(), modes.end(), [&](const ModeInfo& m) { return m.id == modeId; });
        if (mode == modes.end()) {
            VSK_ERR("Invalid mode id : %u\n", static_cast<unsigned>(modeId));
            return RES_FAILED;
        }
        info_.mode = *mode;
        return openRecWOLock();
    }

    // Same sequence with metadata supplied by the caller, so no camera is needed.
    Result openRec(const RecInfoParam& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        Result r = checkOpenParams(p.target, p.save_frames, p.packing_frames);
        if (r != RES_SUCCESS) {
            return r;
        }
        info_ = rec::RecInfo{};
        target_ = p.target;
        info_.recFrames = p.save_frames;
        info_.packing = p.packing_frames;
        info_.device = p.dev_info;
        info_.lens = p.lens_info;
        // Must follow the copy of lens_info, which would otherwise overwrite the flag with its own
        // value.
        info_.lens.cam_dist = p.cam_dist;
        info_.fov = p.fov;
        info_.mode = p.mode_info;
        info_.formats = p.img_formats;
        info_.postFilt = {p.cam_med_filt, p.cam_bil_filt, p.cam_fly_p_filt};
        if ((r = checkFormats()) != RES_SUCCESS || (r = prepare()) != RES_SUCCESS) {
            return r;
        }
        return openRecWOLock();
    }

    // Appends one frame. With 250 frames requested and a packing of 100, the files receive 100,
    // 100 and 50 records, and the 250th call answers RES_END.
    Result recFrame(const Frame& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!opened_) {
            VSK_ERR("Not opened Record\n");
            return RES_INVALID_STATE;
        }
        // Files are opened only when a frame arrives, so a recording closed right after a full
        // file leaves no empty one behind it.
        if (newFileNeeded_) {
            const Result r = openFile();
            if (r != RES_SUCCESS) {
                VSK_ERR("openFile failed\n");
                return r;
            }
        }
        // Every slot is checked before anything is written: a frame record cut short in the
        // middle would shift every later record of the file.
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            const ImageFormat& f = info_.formats[k];
            // A larger buffer is accepted; writeFrame takes just the format's samples from its
            // start.
            if (rec::slotUsed(f) && frame.images[k].data.size() < f.pixels) {
                VSK_ERR("Image[%zu] buffer is empty\n", k);
                return RES_NO_DATA;
            }
        }
        if (const char* failure = writeFrame(frame)) {
            VSK_ERR("%s", failure);
            dropPartialRecord();
            return RES_FAILED;
        }
        // Advanced only after a complete record, so on failure it still marks the end of the last
        // whole one, which dropPartialRecord relies on.
        fileBytes_ += frameBytes_;

        ++totalFrames_;
        // Tested before the packing limit: with 200 frames and a packing of 100, the 200th ends
        // the recording instead of asking for a third file.
        if (totalFrames_ >= info_.recFrames) {
            return closeFile() ? RES_END : RES_FAILED;
        }
        ++framesInFile_;
        if (framesInFile_ >= info_.packing) {
            framesInFile_ = 0;
            newFileNeeded_ = true;
            return closeFile() ? RES_SUCCESS : RES_FAILED;
        }
        return RES_SUCCESS;
    }

    // Also succeeds when nothing is open. The directory and frame count stay readable afterwards.
    Result closeRec() {
        std::lock_guard<std::mutex> lock(mutex_);
        closeFile();
        opened_ = false;
        return RES_SUCCESS;
    }

    // Returns a copy made under the lock, since a later openRec may replace the path.
    std::filesystem::path recDir() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return recDir_;
    }

    std::uint32_t recFrames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return totalFrames_;
    }

private:
    // Steps shared by both forms of openRec before anything is copied.
    Result checkOpenParams(const std::filesystem::path& target, std::uint32_t saveFrames, std::uint16_t packingFrames) {
        // Comes first so that a second openRec is refused before it can touch the state of the
        // running recording.
        if (opened_) {
            VSK_ERR("Already opened Record\n");
            return RES_INVALID_STATE;
        }
        std::error_code ec;
        // The error_code form does not throw; a target whose status cannot be read counts as
        // missing. Links are followed, so a link to a directory is accepted.
        const auto status = std::filesystem::status(target, ec);
        if (!std::filesystem::exists(status)) {
            VSK_ERR("%s is not exists\n", target.c_str());
            return RES_NOT_FOUND;
        }
        if (!std::filesystem::is_directory(status)) {
            VSK_ERR("%s is not directory\n", target.c_str());
            return RES_NOT_FOUND;
        }
        if (saveFrames == 0) {
            VSK_ERR("save_frames must be greater than 0\n");
            return RES_INVALID_PARAM;
        }
        if (packingFrames == 0) {
            VSK_ERR("packing_frames must be greater than 0\n");
            return RES_INVALID_PARAM;
        }
        return RES_SUCCESS;
    }

    // Only formats a player can read back are recorded: 16-bit samples, and slots wide enough for
    // the information line and narrow enough for the filler length the format can express.
    Result checkFormats() {
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            const ImageFormat& f = info_.formats[k];
            if (!rec::slotUsed(f)) {
                continue;
            }
            // Readers refuse what is beyond the image bounds: such a recording could not be played.
            if (f.bpp != rec::RECORDED_BPP || f.width < rec::MIN_SLOT_WIDTH || f.width > rec::MAX_SLOT_WIDTH ||
                !withinImageBounds(f.width, f.height) || f.pixels != static_cast<std::uint32_t>(f.width) * f.height ||
                f.size != f.pixels * 2ull) {
                VSK_ERR("Image[%zu] format cannot be recorded : width=%u height=%u bpp=%u size=%" PRIu64 "\n", k,
                        static_cast<unsigned>(f.width), static_cast<unsigned>(f.height), static_cast<unsigned>(f.bpp),
                        f.size);
                return RES_INVALID_PARAM;
            }
        }
        // The kind itself is not used here; the call only establishes that a depth, IR or first
        // raw slot is present.
        ImgOutKind kind = OUT_DEPTH_IR;
        if (!rec::deriveOutKind(info_.formats, kind)) {
            // The zeros are literal because deriveOutKind fails only when none of the three is
            // used.
            VSK_ERR("Unknown output kind : depth=%d ir=%d raw=%d\n", 0, 0, 0);
            return RES_INVALID_PARAM;
        }
        return RES_SUCCESS;
    }

    // Disk check and directory creation, the steps both forms share after copying.
    Result prepare() {
        Result r = checkDiskCapacity();
        if (r != RES_SUCCESS) {
            VSK_ERR("checkDispCapacity error : result=%d\n", static_cast<int>(r));
            return r;
        }
        r = createDirectory();
        if (r != RES_SUCCESS) {
            VSK_ERR("createDirectory error : result=%d\n", static_cast<int>(r));
            return r;
        }
        return RES_SUCCESS;
    }

    // Besides checking space, sets frameBytes_ and sizes lines_, both of which recFrame depends
    // on.
    Result checkDiskCapacity() {
        std::uint64_t available = 0;
        const Result r = availableDiskSpace(target_, available);
        if (r != RES_SUCCESS) {
            return r;
        }
        frameBytes_ = rec::frameBytes(info_.formats);
        // Widened before multiplying, as the product of frame count and frame length easily
        // exceeds 32 bits.
        const std::uint64_t needed = static_cast<std::uint64_t>(info_.recFrames) * frameBytes_;
        if (available < needed) {
            VSK_ERR("insufficient disk space : available = %" PRIu64 " sum = %" PRIu64 "\n", available, needed);
            return RES_FULL;
        }
        // The test above keeps this unsigned subtraction from wrapping. If 1000000000 bytes are
        // needed, 1999999999 available are refused and 2000000000 pass.
        if (available - needed <= kDiskReserve) {
            VSK_ERR("disk space is under limit size : available = %" PRIu64 " sum = %" PRIu64 "\n", available, needed);
            return RES_FULL;
        }
        // One information line per used slot: the packed information, then zero filler.
        try {
            for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
                const ImageFormat& f = info_.formats[k];
                lines_[k].assign(rec::slotUsed(f) ? f.width * 2u : 0u, 0);
            }
        } catch (const std::bad_alloc&) {
            VSK_ERR("failed allocate memory\n");
            return RES_FAILED;
        }
        return RES_SUCCESS;
    }

    // The name has a resolution of one second, so a second recording under the same target within
    // that second is refused, not merged.
    Result createDirectory() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char name[64];
        std::strftime(name, sizeof(name), rec::REC_DIR_FORMAT, &local);
        const std::filesystem::path dir = target_ / name;
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link with this name counts as
        // existing.
        if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
            VSK_ERR("%s is already exists\n", dir.c_str());
            return RES_INVALID_PARAM;
        }
        // Returns false without an error if the directory appeared since the check above; that is
        // a failure too, as the directory would not be this recording's own.
        if (!std::filesystem::create_directory(dir, ec) || ec) {
            VSK_ERR("create_directory(%s) failed\n", dir.c_str());
            return RES_FAILED;
        }
        recDir_ = dir;
        return RES_SUCCESS;
    }

    // Final step of both openRec forms, called with mutex_ held. The metadata goes to disk before
    // any frame is accepted.
    Result openRecWOLock() {
        const Result r = putRecInfoJson();
        if (r != RES_SUCCESS) {
            VSK_ERR("putRecInfoJson() error : result = %d\n", static_cast<int>(r));
            return r;
        }
        fileNumber_ = 0;
        framesInFile_ = 0;
        totalFrames_ = 0;
        newFileNeeded_ = true;
        opened_ = true;
        return RES_SUCCESS;
    }

    Result putRecInfoJson() {
        info_.version = rec::RECORD_VERSION;
        return rec::writeRecInfo(recDir_ / rec::REC_INFO_FILE, info_);
    }

    Result openFile() {
        // Numbering starts at 0 for each recording, matching the first file readers look for.
        file_.reset(::open(imgFilePath(fileNumber_++), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file_.valid()) {
            VSK_ERR("image body open failed\n");
            return RES_FAILED;
        }
        fileBytes_ = 0;
        newFileNeeded_ = false;
        return RES_SUCCESS;
    }

    // Path of image file `n`, built in place: switching files allocates nothing.
    const char* imgFilePath(std::uint32_t n) {
        const char* dir = recDir_.c_str();
        // 32 covers the slash, the 9-character prefix, up to 10 digits, the 4-character suffix and
        // the terminator, 25 in all. The returned pointer is valid until the next call.
        const std::size_t need = std::strlen(dir) + 32;
        if (pathBuf_.size() < need) {
            pathBuf_.resize(need);
        }
        std::snprintf(pathBuf_.data(), pathBuf_.size(), "%s/%s%08u%s", dir, rec::IMG_FILE_PREFIX, n,
                      rec::IMG_FILE_SUFFIX);
        return pathBuf_.data();
    }

    // Closing may be where a delayed write error surfaces, so recFrame reports the result.
    // Ownership is released first, so that the descriptor is not closed a second time. No open
    // file counts as success.
    bool closeFile() {
        if (file_.valid() && ::close(file_.release()) != 0) {
            VSK_ERR("image file close failed : %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }

    // Appends one frame record with a single system call: for every used slot its samples (exactly
    // the format's) and its information line. Null on success, else the message naming the field
    // the failure hit.
    const char* writeFrame(const Frame& frame) {
        iovec iov[2 * IMG_KIND_NUM];
        int count = 0;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            const ImageFormat& f = info_.formats[k];
            if (!rec::slotUsed(f)) {
                continue;
            }
            rec::encodeInfo(frame.images[k].info, lines_[k].data());
            // iovec has no const form; the cast is sound because writing only reads the samples.
            iov[count++] = {const_cast<std::uint16_t*>(frame.images[k].data.data()), static_cast<std::size_t>(f.size)};
            iov[count++] = {lines_[k].data(), lines_[k].size()};
        }
        std::uint64_t written = 0;
        return writevAll(file_.get(), iov, count, written) ? nullptr : failedField(written);
    }

    // Cuts what a failed write left of a record, so that the file ends with whole records and a
    // caller that goes on writing does not shift every later record against the layout.
    void dropPartialRecord() {
        const off_t end = static_cast<off_t>(fileBytes_);
        // ftruncate does not move the file position; without the seek the next record would land
        // past the cut and leave a gap of zeros.
        if (file_.valid() && (::ftruncate(file_.get(), end) != 0 || ::lseek(file_.get(), end, SEEK_SET) != end)) {
            VSK_ERR("image file cannot be cut back to its last whole record : %s\n", std::strerror(errno));
        }
    }

    // The message naming the part of a frame record at byte `offset`.
    const char* failedField(std::uint64_t offset) const {
        // Ends are cumulative and must follow the order of the packed information; the last equals
        // INFO_BYTES.
        static constexpr struct {
            std::uint64_t end; // offset past the field, counted from the information line
            const char* message;
        } fields[] = {
            {4, "info.number write failed\n"},        {12, "info.time.tv_sec write failed\n"},
            {20, "info.time.tv_nsec write failed\n"}, {22, "info.frm_err write failed\n"},
            {24, "info.temperature write failed\n"},  {28, "info.light_cnt write failed\n"},
            {29, "info.conv_stat write failed\n"},
        };
        for (const ImageFormat& f : info_.formats) {
            if (!rec::slotUsed(f)) {
                continue;
            }
            if (offset < f.size) {
                return "image body write failed\n";
            }
            offset -= f.size;
            for (const auto& field : fields) {
                if (offset < field.end) {
                    return field.message;
                }
            }
            if (offset < f.width * 2u) {
                return "filler_len write failed\n";
            }
            offset -= f.width * 2u;
        }
        // Reached only when the offset lies at or beyond the end of the record.
        return "image body write failed\n";
    }

    rec::RecInfo info_;
    std::filesystem::path target_;
    std::filesystem::path recDir_;
    // Number the next image file will get.
    std::uint32_t fileNumber_ = 0;
    std::uint32_t framesInFile_ = 0;
    // Reset when the next recording opens, not when this one closes.
    std::uint32_t totalFrames_ = 0;
    UniqueFd file_;               // the image file being written
    std::uint64_t fileBytes_ = 0; // bytes of whole records in file_
    std::uint64_t frameBytes_ = 0;
    std::array<std::vector<std::uint8_t>, IMG_KIND_NUM> lines_; // information line per slot
    std::vector<char> pathBuf_;
    bool newFileNeeded_ = true;
    // Serialises openRec, recFrame and closeRec and guards everything here; a leaf lock.
    mutable std::mutex mutex_;
    // Stays set after RES_END, so closeRec is required before another openRec.
    bool opened_ = false;
};

Record::Record() : priv_(std::make_unique<RecordPriv>()) {}

// Defined here because destroying priv_ needs the complete RecordPriv type.
Record::~Record() = default;

// The function-level try keeps exceptions, such as a failed allocation, from reaching the caller;
// unwinding has released the mutex by the time the handler runs.
Result Record::openRec(const ConfigParam& param) try {
    return priv_ ? priv_->openRec(param) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Record::openRec(const RecInfoParam& param) try {
    return priv_ ? priv_->openRec(param) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Record::recFrame(const Frame& frame) try {
    return priv_ ? priv_->recFrame(frame) : RES_INVALID_STATE;
} catch (...) {
    return apiFailed(__func__, __LINE__);
}

Result Record::closeRec() {
    return priv_ ? priv_->closeRec() : RES_INVALID_STATE;
}

std::filesystem::path Record::getRecDir() const {
    return priv_ ? priv_->recDir() : std::filesystem::path();
}

std::uint32_t Record::getRecFrames() const {
    return priv_ ? priv_->recFrames() : 0;
}

} // namespace vsk::Record
