// qvtof synth: a recording of the synthetic scene.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Cli.h"
#include "Commands.h"
#include "SceneRecording.h"
#include "emulator/SyntheticScene.h"
#include "qvtof/Record.h"

namespace qvtof {

namespace {

// Turns command-line options into a scene configuration and recorder parameters, then renders the
// scene frame by frame into one reused frame and hands each to the recorder. The options are
// parsed and checked before the output directory is created. The configuration must be complete
// before the scene is built, because the recorder parameters are taken from the scene. The loop
// ends on the frame count, an interrupt or a write error, and each of these passes through
// closeRec before the exit status is chosen.
constexpr const char* kHelp = R"(Usage: qvtof synth --out DIR [options]

Writes a recording of the synthetic scene (a room with boxes and a swinging ball, with noise,
invalid pixels and flying pixels) into a new Rec_YYYYMMDD_HHMMSS directory under DIR, and prints
that directory. DIR is created when missing.

Options:
  --out DIR          directory to create the recording in (required)
  --frames N         frames to write (default 90)
  --fps F            frame rate, 1 to 120, decimals allowed (default 30)
  --size WxH         image size; W from 15 to 32767, H from 1 to 65535 (default 640x480)
  --output KIND      depth, ir, depth-ir, depth-ir-raw or raw (default depth-ir)
  --raw 3|4          raw groups of the raw kinds (default 4)
  --packing P        frames per image file, 1 to 65535 (default 100)
  --seed S           noise seed (default 1)

The recorder keeps 1 GB of the disk free beyond the recording. A progress bar is shown when
standard error is a terminal; Ctrl+C stops early and leaves the frames written so far playable.

Exit status: 0 written, 1 the recording could not be written, 2 bad usage.
)";

// Exactly three conversions must succeed: "640x480" gives 3, "640x" gives 2, and "640x480p" gives
// 4 because the last %c catches trailing text. w and h are written only on success, so the
// caller's defaults survive a refusal.
bool parseSize(const std::string& text, std::uint16_t& w, std::uint16_t& h) {
    unsigned long width = 0;
    unsigned long height = 0;
    char x = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%lu%c%lu%c", &width, &x, &height, &extra) != 3 || (x != 'x' && x != 'X')) {
        return false;
    }
    // The range is tested on the wide values, before narrowing: 66176 would otherwise become 640
    // in 16 bits.
    if (width < 15 || width > 32767 || height < 1 || height > 65535) {
        return false;
    }
    w = static_cast<std::uint16_t>(width);
    h = static_cast<std::uint16_t>(height);
    return true;
}

// The rate is stored in hundredths of a frame per second, so "29.97" becomes 2997. Rounding
// matters: 4.35 * 100.0 comes out just below 435, and a plain cast would give 434.
bool parseFps(const std::string& text, std::uint16_t& fps) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Writing the range as a negated test also refuses "nan", which strtod accepts and which
    // compares false with both bounds.
    if (text.empty() || *end != '\0' || !(v >= 1.0 && v <= 120.0)) {
        return false;
    }
    fps = static_cast<std::uint16_t>(std::lround(v * 100.0));
    return true;
}

} // namespace

int runSynth(const std::vector<std::string>& argv) {
    const char* cmd = "synth";
    const Args args(argv, {"out", "frames", "fps", "size", "output", "raw", "packing", "seed"}, {});
    if (const auto status = startCommand(args, cmd, kHelp)) {
        return *status;
    }
    if (!args.positional().empty()) {
        return usage(cmd, "unexpected argument '" + args.positional()[0] + "'");
    }
    const auto out = args.value("out");
    if (!out || out->empty()) {
        return usage(cmd, "--out DIR is required");
    }
    std::string bad;
    // The four calls share `bad`, which is looked at once after the last of them. The bounds
    // passed here fit the types the results are cast to.
    const auto frames = static_cast<std::uint32_t>(args.number("frames", 90, 1, 0xFFFFFFFFu, bad));
    const auto packing = static_cast<std::uint16_t>(args.number("packing", 100, 1, 65535, bad));
    const auto rawGroups = static_cast<int>(args.number("raw", 4, 3, 4, bad));
    const std::uint64_t seed = args.number("seed", 1, 0, UINT64_MAX, bad);
    if (!bad.empty()) {
        return usage(cmd, bad);
    }
    vsk::emu::SceneConfig config;
    // Without --fps the configuration keeps the rate SceneConfig starts with, so the default named
    // in the help text has to agree with that one.
    if (const auto fps = args.value("fps"); fps && !parseFps(*fps, config.fps)) {
        return usage(cmd, "--fps must be a rate from 1 to 120, not '" + *fps + "'");
    }
    std::uint16_t w = 640;
    std::uint16_t h = 480;
    if (const auto size = args.value("size"); size && !parseSize(*size, w, h)) {
        return usage(cmd, "--size must be WxH with W from 15 to 32767 and H from 1 to 65535, not '" + *size + "'");
    }
    vsk::ImgOutKind kind = vsk::OUT_DEPTH_IR;
    if (const auto output = args.value("output")) {
        const auto parsed = parseOutKind(*output);
        if (!parsed) {
            return usage(cmd, "--output must be depth, ir, depth-ir, depth-ir-raw or raw, not '" + *output + "'");
        }
        kind = *parsed;
    }
    config.sensW = config.width = w;
    config.sensH = config.height = h;
    // Keeps the ratio of focal length to width at 0.875 (320 gives 280, 1280 gives 1120), so the
    // width of the view does not change with the image size. The height plays no part.
    config.focal = 560.0 * w / 640.0;
    config.seed = seed;
    config.rawGroups = rawGroups;

    std::error_code ec;
    std::filesystem::create_directories(*out, ec);
    // The error code is tested, not the return value, which is also false when the directory
    // already exists.
    if (ec) {
        fail(cmd, "cannot create " + *out + ": " + ec.message());
        return EXIT_FAILED;
    }

    vsk::emu::SyntheticScene scene(config);
    const vsk::Record::RecInfoParam param = qvtof::sceneRecording(scene, *out, frames, packing, kind);

    vsk::Record::Record recorder;
    awaitFreeRecordingName(*out);
    vsk::Result r = recorder.openRec(param);
    if (r != vsk::RES_SUCCESS) {
        fail(cmd, std::string("cannot start the recording in ") + *out + " (" + vsk::resultName(r) + ")");
        return EXIT_FAILED;
    }
    vsk::Frame frame;
    // The buffers are sized once, from the same formats that render gets. A format of 0 pixels
    // leaves its buffer empty.
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(param.img_formats[k].pixels, 0);
    }

    interruptOnSignal();
    Progress progress("synth", frames);
    std::uint32_t written = 0;
    // The interrupt is polled between frames, so a frame that was begun is still handed to the
    // recorder.
    for (std::uint32_t n = 0; n < frames && !interrupted(); ++n) {
        scene.render(n, param.img_formats, frame);
        r = recorder.recFrame(frame);
        // RES_END counts as success here: the frame is included in `written` and the loop runs on
        // to its own limit. On another code the loop ends before `written` moves, so the failed
        // frame is not counted.
        if (r != vsk::RES_SUCCESS && r != vsk::RES_END) {
            break;
        }
        written = n + 1;
        progress.update(written);
    }
    progress.finish();
    recorder.closeRec();
    // The directory is printed for a partial recording too, so a caller reading standard output
    // still learns where it is.
    std::printf("%s\n", recorder.getRecDir().c_str());
    // Compares counts instead of asking for an interrupt first: a signal that arrives after the
    // last frame was written still ends in success.
    if (written < frames) {
        fail(cmd, interrupted() ? "interrupted after " + std::to_string(written) + " frames; they are playable"
                                : "writing failed after " + std::to_string(written) + " frames (" + vsk::resultName(r) +
                                      "); they are playable");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

} // namespace qvtof
