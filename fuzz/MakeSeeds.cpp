// Writes the seed corpora of the fuzz targets: valid inputs to start mutating from.
//   make_fuzz_seeds OUTDIR    creates OUTDIR/RecInfo, OUTDIR/Recording, OUTDIR/Usb, OUTDIR/Decode
//                             and OUTDIR/ViewerConfig
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "FuzzRecording.h"
#include "FuzzUsb.h"
#include "SceneRecording.h"
#include "app/ViewerConfig.h"
#include "core/JsonLimits.h"
#include "emulator/EmuUsbBackend.h"
#include "emulator/FakeSysfs.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/Record.h"
#include "record/RecFormat.h"
#include "usb/CtrlLnx.h"

namespace {

// The emulated module's answers to each operation, as the USB target's input.
void writeUsbSeeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    vsk::CtrlBase::setSleeper([](unsigned) {});
    for (int op = 0; op < qvtof::fuzz::USB_UEVENT_OP; ++op) {
        vsk::emu::EmuUsbBackend bus;
        bus.addCamera(1, 2);
        vsk::CtrlLnx ctrl(bus);
        ctrl.setVideoList({{0, 1, 2}});
        if (ctrl.openDevice(0) != vsk::RES_SUCCESS) {
            continue;
        }
        bus.recordTransfers(true);
        qvtof::fuzz::runUsbOp(ctrl, op, 1);
        std::string seed = {static_cast<char>(op), 1};
        for (const vsk::emu::EmuTransfer& t : bus.transfers()) {
            if ((t.requestType & 0x80) != 0) {
                seed.append(t.data.begin(), t.data.end());
            }
        }
        std::ofstream(dir / ("seed" + std::to_string(op)), std::ios::binary) << seed;
    }
    std::ofstream(dir / "uevent", std::ios::binary)
        << static_cast<char>(qvtof::fuzz::USB_UEVENT_OP) << vsk::emu::FakeSysfs::uevent(0x14D7, 0x1000, 3, 17);
    vsk::CtrlBase::setSleeper(nullptr);
}

// Well-formed decoder inputs: each output kind with 16 x 4 images and a received buffer.
void writeDecodeSeeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (int kind = 0; kind < 5; ++kind) {
        std::string seed;
        const auto put = [&seed](int b) { seed.push_back(static_cast<char>(b)); };
        put(kind);
        put(16);              // scale
        put(0xF0), put(0xFF); // invalid raw
        put(0), put(0);       // zero raw
        put(1);               // frame step
        put(0);               // three raw images
        put(8), put(0);       // IR low level
        put(0);               // no camera filter
        for (int k = 0; k < 6; ++k) {
            put(16), put(6), put(1);         // 16 x 6, pixel count exact
            put(0), put(2), put(16), put(4); // active area below two header lines
            for (int h = 0; h < 5; ++h) {
                put(h == 1 ? 2 : 0), put(h >= 3 ? 1 : 0);
            }
        }
        for (int k = 0; k < 6; ++k) {
            put(0); // image vectors large enough
        }
        for (int i = 0; i < 5 * 16 * 6; ++i) {
            put(i & 0xFF), put((i >> 8) & 0x0F);
        }
        std::ofstream(dir / ("seed" + std::to_string(kind)), std::ios::binary) << seed;
    }
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A valid JSON `text` at each bound the readers hold such text to: padded with white space to the
// largest size, and with an ignored key nested to the deepest level. Mutations of these cross the
// bounds both ways, which inputs grown from small seeds take long to reach.
void writeBoundarySeeds(const std::filesystem::path& dir, const std::string& text) {
    const std::size_t open = text.find('{');
    if (open == std::string::npos || text.size() > vsk::json::MAX_TEXT_BYTES) {
        return;
    }
    std::string largest = text;
    largest.append(vsk::json::MAX_TEXT_BYTES - text.size(), ' ');
    std::ofstream(dir / "largest.json", std::ios::binary) << largest;
    const std::size_t levels = vsk::json::MAX_DEPTH - 1; // inside the top-level object
    std::string deepest = text;
    deepest.insert(open + 1, "\"Deep\": " + std::string(levels, '[') + std::string(levels, ']') + ",");
    std::ofstream(dir / "deepest.json", std::ios::binary) << deepest;
}

// The viewer's configuration: the default file and one with every field changed.
void writeViewerConfigSeeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    vsk::ViewerConfig changed;
    changed.cameraMode = 3;
    changed.recordDir = "/data/rec";
    changed.playbackDir = "/data/rec/Rec_20260101_000000";
    changed.medianEnable = true;
    changed.medianKsize = 5;
    changed.flyingThreshold = 2000;
    changed.sigmaDepth = 30.5;
    changed.pcdCoord = 1;
    changed.offset = {-100, 20, 3000};
    changed.rotation = {10.5f, -90.0f, 180.0f};
    changed.gain = 1.5f;
    changed.gamma = 0.5f;
    std::ofstream(dir / "default.json") << vsk::configText(vsk::ViewerConfig{});
    std::ofstream(dir / "changed.json") << vsk::configText(changed);
    writeBoundarySeeds(dir, vsk::configText(changed));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUTDIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    writeViewerConfigSeeds(out / "ViewerConfig");
    std::filesystem::create_directories(out / "RecInfo");
    std::filesystem::create_directories(out / "Recording");
    const std::filesystem::path work = out / "work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);

    const vsk::ImgOutKind kinds[] = {vsk::OUT_DEPTH, vsk::OUT_IR, vsk::OUT_DEPTH_IR, vsk::OUT_DEPTH_IR_RAW,
                                     vsk::OUT_RAW};
    int n = 0;
    for (const vsk::ImgOutKind kind : kinds) {
        vsk::emu::SceneConfig config;
        config.sensW = config.width = 16;
        config.sensH = config.height = 2;
        config.focal = 14.0;
        config.rawGroups = 3 + n % 2;
        vsk::emu::SyntheticScene scene(config);
        const std::filesystem::path target = work / std::to_string(n);
        std::filesystem::create_directories(target);
        const vsk::Record::RecInfoParam p = qvtof::sceneRecording(scene, target, 5, 2, kind);
        vsk::Record::Record recorder;
        if (recorder.openRec(p) != vsk::RES_SUCCESS) {
            return 1;
        }
        vsk::Frame frame;
        for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
            frame.images[k].data.assign(p.img_formats[k].pixels, 0);
        }
        for (std::uint32_t f = 0; f < p.save_frames; ++f) {
            scene.render(f, p.img_formats, frame);
            recorder.recFrame(frame);
        }
        recorder.closeRec();
        const std::filesystem::path dir = recorder.getRecDir();

        qvtof::fuzz::PackedRecording packed;
        packed.info = slurp(dir / vsk::rec::REC_INFO_FILE);
        for (std::uint32_t i = 0; i < 3; ++i) {
            packed.files.push_back(slurp(dir / vsk::rec::imgFileName(i)));
        }
        std::ofstream(out / "RecInfo" / ("seed" + std::to_string(n)), std::ios::binary) << packed.info;
        if (n == 0) {
            writeBoundarySeeds(out / "RecInfo", packed.info);
        }
        std::ofstream(out / "Recording" / ("seed" + std::to_string(n)), std::ios::binary) << qvtof::fuzz::pack(packed);
        ++n;
    }
    std::filesystem::remove_all(work);
    writeUsbSeeds(out / "Usb");
    writeDecodeSeeds(out / "Decode");
    return 0;
}
