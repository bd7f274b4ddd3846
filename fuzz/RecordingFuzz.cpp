// Fuzzes loading a recording directory and reading every frame of it, the way the player does,
// then puts the last frame through the lens as the lens stage would.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzLens.h"
#include "FuzzRecording.h"
#include "core/ErrLog.h"
#include "record/RecReader.h"

namespace {

std::filesystem::path g_dir;

// Frames larger than this are not read: the fuzzer looks for parsing faults, not for memory.
constexpr std::uint64_t kMaxFramePixels = 1u << 20;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vsk::setErrLogFile(std::fopen("/dev/null", "w"));
    char pattern[] = "/tmp/qvtof-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::abort();
    }
    g_dir = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qvtof::fuzz::PackedRecording rec = qvtof::fuzz::unpack(data, size);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(g_dir, ec)) {
        std::filesystem::remove(entry.path(), ec);
    }
    std::ofstream(g_dir / "RecInfo.json", std::ios::binary) << rec.info;
    for (std::size_t i = 0; i < rec.files.size(); ++i) {
        std::ofstream(g_dir / vsk::rec::imgFileName(static_cast<std::uint32_t>(i)), std::ios::binary) << rec.files[i];
    }

    vsk::rec::RecReader reader;
    if (reader.load(g_dir) != vsk::RES_SUCCESS) {
        return 0;
    }
    const vsk::rec::RecLayout& layout = reader.layout();
    std::uint64_t pixels = 0;
    for (const vsk::ImageFormat& f : layout.info.formats) {
        pixels += f.pixels;
    }
    if (pixels > kMaxFramePixels || layout.total == 0 || layout.fileCount > rec.files.size()) {
        if (layout.fileCount > rec.files.size() || layout.total == 0) {
            __builtin_trap(); // the reader counted frames that are not there
        }
        return 0;
    }
    vsk::Frame frame;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(layout.info.formats[k].pixels, 0);
    }
    for (std::uint32_t n = 0; n <= layout.total; ++n) {
        const vsk::Result r = reader.readFrame(frame);
        if (n < layout.total && r != vsk::RES_SUCCESS && r != vsk::RES_NO_DATA) {
            __builtin_trap(); // a counted frame must be readable
        }
    }
    if (layout.total > 1) {
        reader.seekImgFile(layout.total - 1);
        reader.readFrame(frame);
        reader.seekImgFile(0);
        reader.readFrame(frame);
    }
    qvtof::fuzz::exerciseLens(layout.info, &frame);
    return 0;
}
