// qvtof record, and qvtof info --device: a USB camera (real, or emulated with QVTOF_EMULATOR).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "Cli.h"
#include "Commands.h"
#include "Stages.h"
#include "qvtof/Camera.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/PlFw.h"
#include "qvtof/RecordThread.h"

namespace qvtof {

namespace {

// Prints a USB camera's identity and settings, and records its frames to disk through a pipeline
// of stages. Printing talks to a vsk::Camera directly, while recording builds a vsk::PlFw from an
// optional lens stage, a record stage and a tally stage, then polls it for frames and notices. The
// order of calls matters: stages are added before wakeupPl, the mode and output are set after it,
// the recorder is started before the capture, and shutdownPl follows once the remaining events are
// drained.
constexpr const char* kRecordHelp = R"(Usage: qvtof record --device N (--frames F | --seconds S) --out DIR [options]

Records from USB camera N (see qvtof list) through a pipeline into a new recording directory
under DIR, with a progress bar on standard error when it is a terminal, and prints the recording
directory. Ctrl+C ends the recording early; what was recorded stays playable.

Options:
  --frames F       record F frames
  --seconds S      record S seconds at the mode's frame rate
  --out DIR        where the recording directory is created (made when missing)
  --mode M         the camera mode to record in (qvtof info --device N lists them)
  --output KIND    depth, ir, depth-ir, depth-ir-raw or raw
  --lens           add the lens stage (point clouds for every frame)
  --undistort      with --lens, record distortion-corrected depth and IR images

Exit status: 0 recorded, 1 the camera could not be opened or the recording failed, 2 bad usage.
)";

std::string version(const vsk::VersionInfo& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
}

// The separator goes in front of an entry once something is already in the text, so two kinds give
// "depth, ir" and an empty list gives an empty string.
std::string kindList(const std::vector<vsk::ImgOutKind>& kinds) {
    std::string out;
    for (vsk::ImgOutKind k : kinds) {
        out += (out.empty() ? "" : ", ") + std::string(outKindName(k));
    }
    return out;
}

// Sets the mode and output kind the command line asks for. Nothing when done, else the status.
std::optional<int> applySettings(const char* cmd, const Args& args, vsk::PlFw& fw) {
    // The mode goes first because the output kind is checked against the mode then in force. The
    // camera must already be open, so a bad value here is found later than the other usage errors
    // and the caller has to shut the pipeline down.
    std::string bad;
    if (args.has("mode")) {
        // The limits 0 to 255 make the cast lossless. A malformed value is caught through `bad`
        // before anything is sent to the camera.
        const auto mode = static_cast<unsigned char>(args.number("mode", 0, 0, 255, bad));
        if (!bad.empty()) {
            return usage(cmd, bad);
        }
        const vsk::Result r = fw.setCamProperty(vsk::CMD_MODE, &mode);
        if (r != vsk::RES_SUCCESS) {
            fail(cmd, "the camera does not offer mode " + std::to_string(mode) + " (" + vsk::resultName(r) + ")");
            return EXIT_FAILED;
        }
    }
    if (const auto text = args.value("output")) {
        const auto kind = parseOutKind(*text);
        if (!kind) {
            return usage(cmd, "--output must be depth, ir, depth-ir, depth-ir-raw or raw, not '" + *text + "'");
        }
        const vsk::Result r = fw.setCamProperty(vsk::CMD_IMG_KINDS, &*kind);
        if (r != vsk::RES_SUCCESS) {
            fail(cmd, "the current mode does not offer output " + *text + " (" + vsk::resultName(r) + ")");
            return EXIT_FAILED;
        }
    }
    return std::nullopt;
}

} // namespace

// Opens the camera without a pipeline, reads its properties into locals and prints them section by
// section. A camera that cannot be opened gives a message and EXIT_FAILED, with nothing on
// standard output.
int showDevice(const char* cmd, std::uint16_t id) {
    vsk::Result r = vsk::RES_SUCCESS;
    vsk::Camera camera(vsk::CAMERA_USB, nullptr, r);
    std::vector<vsk::ConnDevice> list;
    if (r == vsk::RES_SUCCESS) {
        camera.getDeviceList(list);
        r = camera.openDevice(id);
    }
    if (r != vsk::RES_SUCCESS) {
        fail(cmd, openCameraError(id, r));
        return EXIT_FAILED;
    }
    // The name comes from the device list, not from the opened camera; "?" stays when no entry of
    // the list has this id.
    std::string name = "?";
    for (const vsk::ConnDevice& d : list) {
        if (d.id == id) {
            name = d.name;
        }
    }
    vsk::DeviceInfo d;
    vsk::CamFov fov;
    std::vector<vsk::ModeInfo> modes;
    unsigned char mode = 0;
    vsk::ImgOutKind kind = vsk::OUT_DEPTH;
    vsk::ImageFormats formats{};
    vsk::LensInfo l;
    vsk::CamPostFilt filt;
    camera.getProperty(vsk::CMD_DEV_INFO, &d);
    camera.getProperty(vsk::CMD_FOV, &fov);
    camera.getProperty(vsk::CMD_MODE_LIST, &modes);
    camera.getProperty(vsk::CMD_MODE, &mode);
    camera.getProperty(vsk::CMD_IMG_KINDS, &kind);
    camera.getProperty(vsk::CMD_IMG_FORMAT, &formats);
    camera.getProperty(vsk::CMD_LENS_INFO, &l);
    camera.getProperty(vsk::CMD_POST_FILT, &filt);

    std::printf("Camera      %u \"%s\" (/dev/video%u)\n", static_cast<unsigned>(id), name.c_str(),
                static_cast<unsigned>(id));
    std::printf("Device      hardware 0x%08x, serial 0x%08x, firmware %s, register map %s\n", d.hw_kind, d.serial_no,
                version(d.firm_ver).c_str(), version(d.map_ver).c_str());
    std::printf("            laser %u nm (diodes 0x%x), adjustment %u, calibration %u, median filter %s\n", d.ld_wave,
                d.ld_enable, d.adjust_no, d.correct_calib, filt.cam_med_filt ? "in the camera" : "no");
    std::printf("Lens        sensor %ux%u, focal %.3f px, centre (%.2f, %.2f), thinning %ux%u, crop (%u,%u)\n",
                l.sens_w, l.sens_h, focalValue(l.focal_len), distValue(l.dist[2]), distValue(l.dist[3]), l.thin_w,
                l.thin_h, l.crop_x, l.crop_y);
    std::printf("            distortion k1 %.6f k2 %.6f p1 %.6f p2 %.6f k3 %.6f\n", distValue(l.dist[4]),
                distValue(l.dist[5]), distValue(l.dist[6]), distValue(l.dist[7]), distValue(l.dist[8]));
    // Angles are held in hundredths of a degree, as rates are in hundredths of a frame per second:
    // 6000 prints as 60.00.
    std::printf("Field       %.2f x %.2f degrees\n", fov.horz / 100.0, fov.vert / 100.0);
    // `first` puts the section label on the first row alone; later rows get blanks of the same
    // width so that the columns line up.
    bool first = true;
    for (const vsk::ModeInfo& m : modes) {
        std::printf("%s%c %-3u \"%s\", %.2f fps, range %u-%u mm, thinning %ux%u, crop (%u,%u), light times %s\n",
                    first ? "Modes       " : "            ", m.id == mode ? '*' : ' ', m.id, m.description.c_str(),
                    m.fps / 100.0, m.range.min, m.range.max, m.thin_w, m.thin_h, m.crop_x, m.crop_y,
                    m.lt_adjustable ? "adjustable" : "fixed");
        std::printf("                  outputs %s\n", kindList(m.out_kinds).c_str());
        first = false;
    }
    std::printf("Output      %s\n", outKindName(kind));
    // Reset for the image section, because its first printed row need not be slot 0: empty slots
    // are skipped.
    first = true;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        const vsk::ImageFormat& f = formats[k];
        // A size of zero marks a slot without an image in the present format, so a camera set to
        // depth alone does not get rows of zeros for the others.
        if (f.size == 0) {
            continue;
        }
        std::printf("%s%-6s %ux%u, active %ux%u at (%u,%u)\n", first ? "Images      " : "            ", vsk::IMG_STR[k],
                    f.width, f.height, f.active_w, f.active_h, f.active_start[0], f.active_start[1]);
        first = false;
    }
    vsk::LightTimesInfo lt;
    bool ae = false;
    vsk::AEIntervalInfo interval;
    vsk::SignalThresholdInfo sat;
    vsk::SignalThresholdInfo dark;
    vsk::IntSuppInfo supp;
    vsk::ExtTriggerType trg = vsk::TRG_SLAVE;
    unsigned char offset = 0;
    // From here a line is printed only when the camera answers for its property. Where two
    // properties share a line, a failure of either one drops the whole line, so half-filled values
    // are not shown.
    if (camera.getProperty(vsk::CMD_LIGHT_TIMES, &lt) == vsk::RES_SUCCESS) {
        std::printf("Light times %u (%u-%u)\n", lt.value, lt.min, lt.max);
    }
    if (camera.getProperty(vsk::CMD_AE_STATE, &ae) == vsk::RES_SUCCESS &&
        camera.getProperty(vsk::CMD_AE_INTERVAL, &interval) == vsk::RES_SUCCESS) {
        std::printf("Exposure    auto %s, every %u frames (%u-%u)\n", ae ? "on" : "off", interval.value, interval.min,
                    interval.max);
    }
    if (camera.getProperty(vsk::CMD_RAW_SAT_TH, &sat) == vsk::RES_SUCCESS &&
        camera.getProperty(vsk::CMD_IR_DARK_TH, &dark) == vsk::RES_SUCCESS) {
        std::printf("Thresholds  raw saturation %u (%u-%u), IR dark %u (%u-%u)\n", sat.value, sat.min, sat.max,
                    dark.value, dark.min, dark.max);
    }
    if (camera.getProperty(vsk::CMD_INT_SUPP_INFO, &supp) == vsk::RES_SUCCESS) {
        static const char* modesText[] = {"off", "manual", "automatic"};
        // The check against 3 keeps the index inside the three-entry table; a mode beyond it
        // prints as "?".
        std::printf("Interference suppression %s, manual %u (%u-%u), automatic %u (%u-%u) %u (%u-%u) %u (%u-%u)\n",
                    supp.mode < 3 ? modesText[supp.mode] : "?", supp.manual.value, supp.manual.min, supp.manual.max,
                    supp.auto1.value, supp.auto1.min, supp.auto1.max, supp.auto2.value, supp.auto2.min, supp.auto2.max,
                    supp.auto3.value, supp.auto3.min, supp.auto3.max);
    }
    if (camera.getProperty(vsk::CMD_EXT_TRG_TYPE, &trg) == vsk::RES_SUCCESS &&
        camera.getProperty(vsk::CMD_EXT_TRG_OFFSET, &offset) == vsk::RES_SUCCESS) {
        std::printf("Trigger     type %u, offset %u\n", static_cast<unsigned>(trg), static_cast<unsigned>(offset));
    }
    camera.closeDevice();
    return EXIT_OK;
}

// Checks the command line, builds and wakes the pipeline, records until the recorder ends,
// something fails or a signal comes, then winds down and prints the directory. Most usage errors
// are found before the camera is touched. The exit status depends on failures alone: a recording
// cut short by Ctrl+C still returns EXIT_OK.
int runRecord(const std::vector<std::string>& argv) {
    const char* cmd = "record";
    const Args args(argv, {"device", "frames", "seconds", "out", "mode", "output"}, {"lens", "undistort"});
    if (const auto status = startCommand(args, cmd, kRecordHelp)) {
        return *status;
    }
    std::uint16_t device = 0;
    if (const auto status = deviceNumber(args, cmd, device)) {
        return *status;
    }
    if (!args.positional().empty()) {
        return usage(cmd, "unexpected argument '" + args.positional().front() + "'");
    }
    // Equal answers mean that both options were given or neither was; both cases are refused, so
    // exactly one of them sets the length below.
    if (args.has("frames") == args.has("seconds")) {
        return usage(cmd, "give either --frames or --seconds");
    }
    std::string bad;
    // With a minimum of 1, the fallback 0 can only mean that the option is absent, which the
    // choice of `wanted` relies on. The upper limits are the largest 32-bit count and 604800
    // seconds, which is seven days.
    const std::uint64_t frames = args.number("frames", 0, 1, 0xFFFFFFFFu, bad);
    const std::uint64_t seconds = args.number("seconds", 0, 1, 86400 * 7, bad);
    if (!bad.empty()) {
        return usage(cmd, bad);
    }
    const auto out = args.value("out");
    if (!out) {
        return usage(cmd, "--out DIR is needed");
    }
    if (args.has("undistort") && !args.has("lens")) {
        return usage(cmd, "--undistort works through the lens stage: add --lens");
    }

    vsk::Result r = vsk::RES_SUCCESS;
    vsk::PlFw fw(vsk::CAMERA_USB, nullptr, r);
    if (r != vsk::RES_SUCCESS) {
        fail(cmd, std::string("cannot use the USB camera kind (") + vsk::resultName(r) + ")");
        return EXIT_FAILED;
    }
    std::vector<vsk::ConnDevice> list;
    fw.getCamDeviceList(list);
    unsigned short id = 0;
    // The lens stage has to be added ahead of the recorder, or the corrected images and point
    // clouds would come too late to be recorded. The tally goes last and so counts what has passed
    // the other stages.
    if (args.has("lens")) {
        addStage(fw, std::make_shared<vsk::LensConvThread>(true, args.has("undistort")));
    }
    auto recorder = std::make_shared<vsk::RecordThread>();
    const unsigned short recordId = addStage(fw, recorder);
    auto tally = std::make_shared<TallyStage>();
    addStage(fw, tally);
    if ((r = fw.wakeupPl(device, false, nullptr)) != vsk::RES_SUCCESS) {
        fail(cmd, openCameraError(device, r));
        return EXIT_FAILED;
    }
    // The pipeline is awake by now, so a refused setting must shut it down before returning.
    if (const auto status = applySettings(cmd, args, fw)) {
        fw.shutdownPl();
        return *status;
    }
    // Read after applySettings, since --mode can change the rate that --seconds is multiplied by.
    const double fps = currentFps(fw);
    // Seconds are turned into frames and rounded up: 10 s at 29.97 fps is 299.7, so 300 frames. A
    // rate below 1 counts as 1, which keeps the number of frames above zero.
    const std::uint64_t wanted =
        frames > 0 ? frames : static_cast<std::uint64_t>(std::ceil(static_cast<double>(seconds) * std::max(fps, 1.0)));

    awaitFreeRecordingName(*out);
    vsk::RecStartParam start = recordStart(fw, *out, static_cast<double>(wanted), args.has("undistort"));
    // Started before the capture, so that the recorder is ready when the first frame arrives.
    if ((r = fw.notifyEvent(recordId, vsk::RecordThread::EVENT_START, &start)) != vsk::RES_SUCCESS) {
        fail(cmd, std::string(startRecordingError(r)) + " (" + vsk::resultName(r) + ")");
        fw.shutdownPl();
        return EXIT_FAILED;
    }
    if ((r = fw.startCapture()) != vsk::RES_SUCCESS) {
        fail(cmd, std::string("cannot start the camera (") + vsk::resultName(r) + ")");
        fw.shutdownPl();
        return EXIT_FAILED;
    }

    // From here Ctrl+C sets a flag that the loop polls, so the recording is stopped in order
    // instead of the process ending in the middle of a write.
    interruptOnSignal();
    Progress progress("recording", start.save_frames);
    bool done = false;
    bool failed = false;
    for (;;) {
        if (interrupted()) {
            break;
        }
        vsk::FrameData* f = nullptr;
        // getEvent also fills `id` with the sender: 0 is the camera stage, other values are those
        // addStage returned. The result then tells a frame from a notice.
        const vsk::Result e = fw.getEvent(id, &f, false);
        if (e == vsk::RES_SUCCESS) {
            // The frame was recorded on its way here and its content is not needed, so its buffer
            // goes straight back.
            fw.releaseBuf(&f);
        } else if (e == vsk::RES_NOT_FOUND) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (id == recordId) {
            // The recorder reports RES_END when it has finished by itself, so no stop event is
            // needed afterwards.
            if (e == vsk::RES_END) {
                done = true;
                break;
            }
            fail(cmd, std::string("recording stopped: writing failed (") + vsk::resultName(e) + ")");
            failed = true;
            break;
        } else if (id == 0) {
            fail(cmd, cameraNotice(e) + std::string(" (") + vsk::resultName(e) + ")");
            failed = true;
            break;
        } else {
            // A failure of another stage concerns a single frame: it is reported and the recording
            // goes on.
            fail(cmd, "stage " + std::to_string(id) + " failed on a frame (" + vsk::resultName(e) + ")");
        }
        progress.update(recorder->getRecFrames());
    }
    // Leaving the loop skips the update at its end, so the bar is brought to the final count here.
    progress.update(recorder->getRecFrames());
    fw.stopCapture();
    // After an interruption or a failure the recorder has not ended by itself and must be told to
    // stop. The capture is stopped first, so that no new frames are coming in behind the event.
    if (!done) {
        fw.notifyEvent(recordId, vsk::RecordThread::EVENT_STOP, nullptr);
    }
    // Empties the event queue and hands back the frames still in it before the pipeline is shut
    // down.
    for (;;) {
        vsk::FrameData* f = nullptr;
        const vsk::Result e = fw.getEvent(id, &f, false);
        if (e == vsk::RES_NOT_FOUND) {
            break;
        }
        if (e == vsk::RES_SUCCESS) {
            fw.releaseBuf(&f);
        }
    }
    fw.shutdownPl();
    progress.finish();
    // Standard output carries the directory and nothing else, so a script can capture it; the
    // summary goes to standard error. The path is empty if no directory was made.
    if (!recorder->getRecDir().empty()) {
        std::printf("%s\n", recorder->getRecDir().c_str());
    }
    std::fprintf(stderr, "qvtof record: %u frames recorded%s, %llu marked as following lost frames%s\n",
                 recorder->getRecFrames(), done ? "" : " (incomplete)",
                 static_cast<unsigned long long>(tally->marked.load()), interrupted() ? ", interrupted" : "");
    return failed ? EXIT_FAILED : EXIT_OK;
}

} // namespace qvtof
