// Fuzzes the reader of "RecInfo.json": any text, up to the 1 MiB the reader takes and nested
// beyond its bound, must end in success or a refusal, never a crash, and what it accepts must be
// safe for the lens processing too.
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzLens.h"
#include "core/ErrLog.h"
#include "record/RecFormat.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vsk::setErrLogFile(std::fopen("/dev/null", "w"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vsk::rec::RecInfo info;
    if (vsk::rec::readInfoText(text, "RecInfo.json", info) == vsk::RES_SUCCESS) {
        // What the reader accepts must describe a layout a player can use.
        vsk::ImgOutKind kind;
        if (!vsk::rec::deriveOutKind(info.formats, kind) || kind != info.outKind || info.mode.fps < 100 ||
            info.packing == 0) {
            __builtin_trap();
        }
        // Nothing is sized beyond the image bounds, and samples are what the recorder writes.
        for (const vsk::ImageFormat& f : info.formats) {
            if (!vsk::withinImageBounds(f.width, f.height) || (f.bpp != 0 && f.bpp != vsk::rec::RECORDED_BPP)) {
                __builtin_trap();
            }
        }
        qvtof::fuzz::exerciseLens(info, nullptr);
    }
    return 0;
}
