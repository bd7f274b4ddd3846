#include "record/RecReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/ErrLog.h"
#include "core/IoVec.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "image files hold little-endian samples, read straight into memory");

namespace vsk::rec {

namespace {

bool isExistFile(const std::filesystem::path& path, bool log) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        return true;
    }
    if (log) {
        VSK_ERR("%s is not exist\n", path.c_str());
    }
    return false;
}

// Counts the frames of the image files of `dir` into `layout` (its metadata already read).
Result calcPlayTime(const std::filesystem::path& dir, RecLayout& layout) {
    const std::uint64_t f = layout.frameBytes;
    std::uint16_t packing = layout.info.packing;
    std::uint64_t total = 0;
    for (std::uint32_t n = 0;; ++n) {
        const std::filesystem::path file = dir / imgFileName(n);
        if (!isExistFile(file, false)) {
            break;
        }
        std::error_code ec;
        const std::uint64_t length = std::filesystem::file_size(file, ec);
        // Whole records in the file, in full: a file may hold more than a packing's worth (the
        // extra ones are not played), and 65,536 of them must not count as none.
        const std::uint64_t count = ec ? 0 : length / f;
        if (count == 0) {
            break;
        }
        if (n == 0 && count < packing) {
            packing = static_cast<std::uint16_t>(count);
        } else if (n == 1 && packing < layout.info.packing &&
                   (count != packing || !isExistFile(dir / imgFileName(2), false))) {
            // Files packed more tightly than the metadata says show it with a second file as full
            // as the first and a third after it; otherwise the first file lost records (the
            // recorder fills every file but the last), and only its frames are in order.
            total = packing;
            break;
        } else if (n > 0 && count > packing && packing < layout.info.packing) {
            // A later file holds more records than the first: the first lost records at its end
            // (the files' packing is not below the metadata's after all). Its frames are all
            // there is in order; playing the files after it would skip the lost ones unseen and
            // misnumber the rest.
            total = packing;
            break;
        }
        const auto used = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, packing));
        total += used;
        if (used < packing) {
            break;
        }
    }
    if (total == 0) {
        VSK_ERR("%s%s is not exist\n", IMG_FILE_PREFIX, IMG_FILE_SUFFIX);
        return RES_NOT_FOUND;
    }
    total = std::min<std::uint64_t>(total, layout.info.recFrames);
    layout.packing = packing;
    layout.total = static_cast<std::uint32_t>(total);
    layout.fileCount = static_cast<std::uint32_t>((total + packing - 1) / packing);
    layout.lastFileFrames =
        static_cast<std::uint16_t>(total - static_cast<std::uint64_t>(layout.fileCount - 1) * packing);
    return RES_SUCCESS;
}

} // namespace

Result loadLayout(const std::filesystem::path& dir, RecLayout& layout) {
    RecLayout loaded;
    Result r = readInfoFile(dir, loaded.info);
    if (r != RES_SUCCESS) {
        return r;
    }
    loaded.frameBytes = frameBytes(loaded.info.formats);
    r = calcPlayTime(dir, loaded);
    if (r != RES_SUCCESS) {
        return r;
    }
    layout = std::move(loaded);
    return RES_SUCCESS;
}

Result RecReader::load(const std::filesystem::path& dir) {
    RecLayout loaded;
    const Result r = loadLayout(dir, loaded);
    if (r != RES_SUCCESS) {
        return r;
    }
    closeImgFile();
    dir_ = dir;
    pathBuf_.assign(std::strlen(dir_.c_str()) + 32, '\0');
    layout_ = std::move(loaded);
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = layout_.info.formats[k];
        infoLines_[k].assign(slotUsed(f) ? static_cast<std::size_t>(f.width) * f.bpp : 0, 0);
    }
    fileIndex_ = 0;
    frameIndex_ = 0;
    return RES_SUCCESS;
}

Result RecReader::openImgFile() {
    closeImgFile();
    if (fileIndex_ >= layout_.fileCount) {
        return RES_END;
    }
    // Built in place: moving to the next file allocates nothing.
    std::snprintf(pathBuf_.data(), pathBuf_.size(), "%s/%s%08u%s", dir_.c_str(), IMG_FILE_PREFIX, fileIndex_,
                  IMG_FILE_SUFFIX);
    bool notRegular = false;
    fd_ = openRegularFile(pathBuf_.data(), notRegular);
    if (!fd_.valid()) {
        VSK_ERR("failed open image : %s\n", pathBuf_.data());
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

void RecReader::closeImgFile() {
    fd_.reset();
}

void RecReader::rewind() {
    closeImgFile();
    fileIndex_ = 0;
    frameIndex_ = 0;
}

Result RecReader::readFrame(Frame& frame) {
    if (layout_.fileCount == 0) {
        return RES_NOT_FOUND;
    }
    const bool lastFile = fileIndex_ + 1 >= layout_.fileCount;
    if (lastFile && frameIndex_ >= layout_.lastFileFrames) {
        rewind();
        return RES_END;
    }
    if (!lastFile && frameIndex_ >= layout_.packing) {
        closeImgFile();
        frameIndex_ = 0;
        if (++fileIndex_ >= layout_.fileCount) {
            fileIndex_ = 0;
            return RES_END;
        }
    }
    if (!fd_.valid()) {
        const Result r = openImgFile();
        if (r == RES_NOT_FOUND) {
            // The file was there when the recording was loaded: its loss is a failure, not a frame
            // that is not due yet (what the camera stage takes "not found" for, and retries).
            return RES_FAILED;
        }
        if (r != RES_SUCCESS) {
            return r;
        }
        // A file opened in the middle of its records (after an error) starts at the frame index.
        if (frameIndex_ != 0 &&
            ::lseek(fd_.get(), static_cast<off_t>(frameIndex_ * layout_.frameBytes), SEEK_SET) < 0) {
            VSK_ERR("Failed to seek\n");
            return RES_FAILED;
        }
    }
    // Every used slot is checked before anything is read: stopping half-way through a record
    // would leave the file position in the middle of it.
    const ImageFormats& formats = layout_.info.formats;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = formats[k];
        const auto& data = frame.images[k].data;
        if (slotUsed(f) && (data.size() < f.pixels || data.size() * sizeof(std::uint16_t) < f.size)) {
            VSK_ERR("Image[%zu] buffer is empty\n", k);
            return RES_NO_DATA;
        }
    }
    const Result r = readRecord(frame);
    if (r != RES_SUCCESS) {
        // Back to the start of the record, so that the next read does not begin inside it.
        closeImgFile();
        return r;
    }
    ++frameIndex_;
    return RES_SUCCESS;
}

bool RecReader::readsWhole(const Frame& frame) const {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = layout_.info.formats[k];
        const std::uint64_t bytes = slotUsed(f) ? f.size : 0;
        if (static_cast<std::uint64_t>(frame.images[k].data.size()) * sizeof(std::uint16_t) != bytes) {
            return false;
        }
    }
    return true;
}

Result RecReader::readRecord(Frame& frame) {
    const ImageFormats& formats = layout_.info.formats;
    iovec iov[2 * IMG_KIND_NUM];
    int count = 0;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = formats[k];
        if (!slotUsed(f)) {
            continue;
        }
        iov[count++] = {frame.images[k].data.data(), static_cast<std::size_t>(f.size)};
        iov[count++] = {infoLines_[k].data(), infoLines_[k].size()};
    }
    // One system call for the whole record; a short read is resumed where it stopped.
    std::uint64_t done = 0;
    if (!readvAll(fd_.get(), iov, count, done)) {
        VSK_ERR("read err : file=%u frame=%u\n", fileIndex_, frameIndex_);
        return RES_FAILED;
    }
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (slotUsed(formats[k])) {
            frame.images[k].info = decodeInfo(infoLines_[k].data());
        }
    }
    return RES_SUCCESS;
}

Result RecReader::seekImgFile(std::uint32_t target) {
    const std::uint32_t fileBefore = fileIndex_;
    const std::uint32_t frameBefore = frameIndex_;
    const std::uint32_t targetFile = target / layout_.packing;
    const std::uint32_t targetFrame = target % layout_.packing;
    if (targetFile != fileIndex_) {
        closeImgFile();
        fileIndex_ = targetFile;
        frameIndex_ = 0;
    }
    if (!fd_.valid()) {
        // A newly opened file stands at its first record.
        frameIndex_ = 0;
        const Result r = openImgFile();
        if (r == RES_END) {
            return r;
        }
        if (r != RES_SUCCESS) {
            VSK_ERR("Failed reopen : file=%u->%u frame=%u->%u\n", fileBefore, targetFile, frameBefore, targetFrame);
            return RES_FAILED;
        }
    }
    if (targetFrame == frameIndex_) {
        return RES_SUCCESS;
    }
    frameIndex_ = targetFrame;
    if (::lseek(fd_.get(), static_cast<off_t>(targetFrame * layout_.frameBytes), SEEK_SET) < 0) {
        VSK_ERR("Failed to seek\n");
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

} // namespace vsk::rec
