// The on-disk recording format: a directory with "RecInfo.json" and numbered image files.
//
// An image file is a plain concatenation of frame records. A frame record holds, for every used
// slot in slot order, the slot's samples followed by one extra line that carries the frame
// information (29 packed little-endian bytes, then zero filler). Both the recorder and every reader
// of recordings go through this file, so that the layout lives in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/ImageLayout.h"
#include "core/UniqueFd.h"
#include "qvtof/Types.h"

namespace vsk::rec {

inline constexpr const char* REC_INFO_FILE = "RecInfo.json";
inline constexpr const char* REC_DIR_FORMAT = "Rec_%Y%m%d_%H%M%S";
inline constexpr const char* IMG_FILE_PREFIX = "RecImage_";
inline constexpr const char* IMG_FILE_SUFFIX = ".raw";

// Format version written and the only one read.
inline constexpr VersionInfo RECORD_VERSION = {2, 2, 0};

// Packed frame information at the start of a slot's information line.
inline constexpr std::size_t INFO_BYTES = 29;
// Narrowest slot whose information line holds INFO_BYTES, and the widest whose filler length the
// format can express (it keeps the width's low 15 bits).
inline constexpr std::uint16_t MIN_SLOT_WIDTH = 15;
inline constexpr std::uint16_t MAX_SLOT_WIDTH = 0x7FFF;

// "RecImage_%08u.raw".
std::string imgFileName(std::uint32_t n);

// Whether a slot takes part in frame records.
inline bool slotUsed(const ImageFormat& f) {
    return f.size != 0;
}

// Length F of one frame record: for every used slot its samples plus one information line.
std::uint64_t frameBytes(const ImageFormats& formats);

// Bytes of zero filler after the information of a slot of this width, as the format computes it.
std::uint16_t fillerLen(std::uint16_t width);

// Packs `info` into the first INFO_BYTES of `line`, and back.
void encodeInfo(const FrameInfo& info, std::uint8_t* line);
FrameInfo decodeInfo(const std::uint8_t* line);

// Opens `path` for reading only if it is a regular file, without waiting: a FIFO or a device put
// in a recording's place would otherwise block the open, or every read, for good. An invalid
// descriptor on failure: `notRegular` tells a file of another type from one that cannot be opened
// (errno then says why).
UniqueFd openRegularFile(const char* path, bool& notRegular);

// The one bytes-per-sample value of recorded images (slots of 0 are unused).
inline constexpr std::uint8_t RECORDED_BPP = 2;

// Image layouts, for the readers and writers of recordings.
using vsk::formatsFor;
using vsk::makeFormat;

// Everything "RecInfo.json" holds.
struct RecInfo {
    VersionInfo version = RECORD_VERSION;
    std::uint32_t recFrames = 0; // frames requested
    std::uint16_t packing = 0;   // frames per image file
    DeviceInfo device;
    CamPostFilt postFilt; // filters applied to the recorded frames
    LensInfo lens;        // cam_dist: recorded frames are distortion-corrected
    CamFov fov;
    ModeInfo mode; // reading fills out_kinds with the derived output kind
    ImageFormats formats{};
    ImgOutKind outKind = OUT_DEPTH_IR; // derived from the used slots when read
};

// Writes the metadata file at `file` with every key in the format's order. Logs
// "Failed to save %s\n" and answers RES_FAILED when it cannot.
Result writeRecInfo(const std::filesystem::path& file, const RecInfo& info);

// Reads "RecInfo.json" of recording directory `dir` with every key and range rule of the format.
// The first failing key is logged and ends the read with RES_NOT_FOUND; `info` is then partly
// filled and must not be used. Text larger or deeper than the JSON bounds (core/JsonLimits.h) is
// refused before it is parsed, and only a regular file is read. An image format that no recorder
// writes (bytes per sample other than 2, a side over 4096 or more than 4 megapixels) is refused
// with RES_INVALID_PARAM: nothing is sized for it.
Result readInfoFile(const std::filesystem::path& dir, RecInfo& info);

// Same, from the file's text (the fuzzer's entry point); `name` is used in messages.
Result readInfoText(const std::string& text, const std::string& name, RecInfo& info);

// The output kind that the used depth, IR and first raw slots make; false when none is used.
bool deriveOutKind(const ImageFormats& formats, ImgOutKind& kind);

} // namespace vsk::rec
