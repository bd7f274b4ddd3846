// Reading the frames of a recording directory.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/UniqueFd.h"
#include "record/RecFormat.h"

namespace vsk::rec {

// Where the frames of a recording are: the metadata, the record length and the frame counts.
struct RecLayout {
    RecInfo info;
    std::uint64_t frameBytes = 0; // F, from the metadata
    std::uint32_t fileCount = 0;  // image files holding the frames
    std::uint16_t packing = 0;    // frames per file, after the first-file adjustment
    std::uint16_t lastFileFrames = 0;
    std::uint32_t total = 0; // frames to play
};

// Loads the metadata of `dir` and counts its frames. Frames are counted file by file from
// RecImage_00000000.raw while the files exist and hold whole records; a file with fewer records
// than the packing ends the recording (it was the file being written when the recorder stopped),
// and the total never exceeds the frames requested. Logs and answers RES_NOT_FOUND on failure.
Result loadLayout(const std::filesystem::path& dir, RecLayout& layout);

// A cursor over the frames of one recording: the image file being read and the next record in
// it. Reads go straight into the caller's frame, one system call per frame; nothing is allocated
// per frame. Not thread-safe: its owner serialises calls.
class RecReader {
public:
    RecReader() = default;
    RecReader(const RecReader&) = delete;
    RecReader& operator=(const RecReader&) = delete;

    // Loads recording `dir`. On failure the reader keeps the recording it had, untouched.
    Result load(const std::filesystem::path& dir);
    bool loaded() const {
        return !dir_.empty();
    }
    const std::filesystem::path& dir() const {
        return dir_;
    }
    const RecLayout& layout() const {
        return layout_;
    }

    std::uint32_t fileIndex() const {
        return fileIndex_;
    }
    std::uint32_t frameIndex() const {
        return frameIndex_;
    }
    // Index of the next frame in the whole recording.
    std::uint32_t position() const {
        return frameIndex_ + static_cast<std::uint32_t>(layout_.packing) * fileIndex_;
    }

    // Opens the image file at the file index; RES_END past the last file.
    Result openImgFile();
    void closeImgFile();
    bool isOpen() const {
        return fd_.valid();
    }
    // Closes the file and goes back to the first frame.
    void rewind();

    // Reads the next frame into the used slots of `frame`: samples and information. Every used
    // slot's sample array must hold its format's samples. RES_END (and back to the first frame)
    // after the last frame.
    Result readFrame(Frame& frame);
    // Whether readFrame() writes every sample of `frame`: each used slot's samples are exactly its
    // recorded ones, and every unused slot is empty.
    bool readsWhole(const Frame& frame) const;
    // Positions the cursor at frame `target` (below the total).
    Result seekImgFile(std::uint32_t target);

private:
    Result readRecord(Frame& frame);

    std::filesystem::path dir_;
    RecLayout layout_;
    std::uint32_t fileIndex_ = 0;
    std::uint32_t frameIndex_ = 0;
    UniqueFd fd_;
    std::vector<char> pathBuf_;                                     // path of the image file being opened
    std::array<std::vector<std::uint8_t>, IMG_KIND_NUM> infoLines_; // one information line per slot
};

} // namespace vsk::rec
