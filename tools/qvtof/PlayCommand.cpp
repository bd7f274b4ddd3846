// qvtof play: a recording played through a pipeline, optionally recorded again.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "Cli.h"
#include "Commands.h"
#include "Stages.h"
#include "qvtof/LensConvThread.h"
#include "qvtof/PlFw.h"
#include "qvtof/RecordThread.h"

namespace qvtof {

namespace {

// Plays a recording or a live camera through a pipeline, shows a status line and can record the
// passing frames again. Both sources share the same path: optional delay, lens and record stages,
// then a tally stage, with the frames taken by a polling loop that also receives notices from the
// stages. The loop's end result decides how the source is halted, after which events are sent
// through the stages in order to flush them. The summary is printed after shutdown from the tally
// and the recorder, while the counts kept by the loop feed the status line alone.
constexpr const char* kHelp = R"(Usage: qvtof play REC [options]
       qvtof play --device N [options]

Plays the recording directory REC through a pipeline at its recorded rate, or shows the live
camera N (see qvtof list) through the same pipeline, with a live status line (position or frame
counter, measured rate, dropped frames, light times and temperature of a camera, recording) when
standard output is a terminal. Ends at the end of the recording, after --seconds, or on Ctrl+C,
and prints a summary.

Options:
  --device N         the USB camera N instead of a recording
  --speed S          1/4, 1/3, 1/2, 1, 2, 3 or 4 times the recorded rate (default 1); the
                     playing rate stays within 10 to 120 fps, a step beyond is refused and said
                     (recordings only)
  --record DIR       record the frames that pass into a new recording under DIR
  --seconds S        stop after S seconds
  --stage-delay MS   add a stage that takes MS milliseconds per frame before the record stage,
                     to watch the pipeline drop frames when a stage is too slow
  --lens             add the lens stage: every frame gets its point cloud (the status line
                     shows its valid points)
  --undistort        with --lens, also correct the depth and IR images (and record them so)

Exit status: 0 played (and recorded), 1 the recording or camera could not be played or
recorded, 2 bad usage.
)";

// Speed steps from the recorded rate: positive faster, negative slower.
bool parseSpeed(const std::string& text, int& steps) {
    // The numbers are steps on a ladder, not factors: "4" is three steps up from the recorded
    // rate, "1/4" three steps down and "1" none. The text must match exactly, so "1.0" is refused
    // and `steps` is left as it was.
    static const struct {
        const char* text;
        int steps;
    } speeds[] = {{"1/4", -3}, {"1/3", -2}, {"1/2", -1}, {"1", 0}, {"2", 1}, {"3", 2}, {"4", 3}};
    for (const auto& s : speeds) {
        if (text == s.text) {
            steps = s.steps;
            return true;
        }
    }
    return false;
}

// What the status line shows, from the frames this program takes.
struct Counts {
    std::uint16_t lastFps = vsk::FPS_UNKNOWN;
    std::size_t lastPoints = 0;
    vsk::PlayBack::PlayTime position;
    vsk::FrameInfo info; // of the first image the frame carries
};

// Copies what the status line needs and then gives the buffer back. The frame must not be used
// after this call, so everything wanted from it has to be read before the release.
void take(vsk::PlFw& fw, vsk::FrameData* f, Counts& c) {
    c.lastFps = f->fps;
    // The first slot that holds data supplies the info, as the output kind decides which slots are
    // filled. A frame without images leaves the previous info in place.
    for (const vsk::ImageData& image : f->frame.images) {
        if (!image.data.empty()) {
            c.info = image.info;
            break;
        }
    }
    // Counted afresh for this frame, so the figure is its own number of valid points and not a
    // running sum; it is 0 without a point cloud.
    c.lastPoints = 0;
    for (const vsk::Point3d& p : f->frame.pcd.points) {
        c.lastPoints += p.invalid != vsk::PCD_INVALID ? 1 : 0;
    }
    c.position = f->playTime;
    fw.releaseBuf(&f);
}

} // namespace

// Validates the options, builds the pipeline for either source, runs the polling loop, flushes the
// stages and prints the summary. The exit status is EXIT_FAILED if the source or the recording
// failed, or if nothing was delivered and a failure was reported.
int runPlay(const std::vector<std::string>& argv) {
    const char* cmd = "play";
    const Args args(argv, {"device", "speed", "record", "seconds", "stage-delay"}, {"lens", "undistort"});
    if (const auto status = startCommand(args, cmd, kHelp)) {
        return *status;
    }
    int steps = 0;
    if (const auto speed = args.value("speed"); speed && !parseSpeed(*speed, steps)) {
        return usage(cmd, "--speed must be 1/4, 1/3, 1/2, 1, 2, 3 or 4, not '" + *speed + "'");
    }
    std::string bad;
    // The smallest accepted value is 1, so 0 stands for "not given": no time limit here, and no
    // delay stage for `delayMs` below. Both calls share `bad`, which is looked at once after them.
    const std::uint64_t seconds = args.number("seconds", 0, 1, 86400 * 365, bad);
    const auto delayMs = static_cast<long>(args.number("stage-delay", 0, 1, 10000, bad));
    if (!bad.empty()) {
        return usage(cmd, bad);
    }
    if (args.has("undistort") && !args.has("lens")) {
        return usage(cmd, "--undistort works through the lens stage: add --lens");
    }
    std::uint16_t device = 0;
    const bool live = args.has("device");
    std::filesystem::path dir;
    if (live) {
        if (const auto status = deviceNumber(args, cmd, device)) {
            return *status;
        }
        if (!args.positional().empty()) {
            return usage(cmd, "play either a recording or a camera (--device), not both");
        }
        // "--speed 1" gives zero steps and is therefore accepted with a camera too; other speeds
        // are refused.
        if (steps != 0) {
            return usage(cmd, "--speed is for recordings: a camera runs at its own rate");
        }
    } else if (const auto status = recordingDir(args, cmd, dir)) {
        return *status;
    }

    // Declared before the pipeline that gets a pointer to it, and so destroyed after it.
    const vsk::PlayBack::ConfigParam param{dir};
    vsk::Result r = vsk::RES_SUCCESS;
    vsk::PlFw fw(live ? vsk::CAMERA_USB : vsk::CAMERA_PLAYBACK, live ? nullptr : &param, r);
    if (r != vsk::RES_SUCCESS) {
        fail(cmd, std::string("cannot use the device kind (") + vsk::resultName(r) + ")");
        return EXIT_FAILED;
    }
    std::vector<unsigned short> stageIds;
    unsigned short id = 0;
    // Added first, so that its delay holds up the frames before they reach the lens and record
    // stages. Its id is kept for the flush at the end.
    if (delayMs > 0) {
        std::shared_ptr<vsk::EvtThread> delay = std::make_shared<DelayStage>(delayMs);
        fw.addPlProc(delay, 0, id);
        stageIds.push_back(id);
    }
    if (args.has("lens")) {
        stageIds.push_back(addStage(fw, std::make_shared<vsk::LensConvThread>(true, args.has("undistort"))));
    }
    std::shared_ptr<vsk::RecordThread> recorder;
    unsigned short recordId = 0;
    if (args.value("record")) {
        recorder = std::make_shared<vsk::RecordThread>();
        recordId = addStage(fw, recorder);
    }
    auto tally = std::make_shared<TallyStage>();
    // Added last, so it counts the frames that made it through the other stages. Its id and the
    // recorder's stay out of `stageIds`, because the flush sends them their own events afterwards.
    const unsigned short tallyId = addStage(fw, tally);
    if ((r = fw.wakeupPl(device, false, nullptr)) != vsk::RES_SUCCESS) {
        if (live) {
            fail(cmd, openCameraError(device, r));
        } else {
            fail(cmd, std::string("cannot open the playback device (") + vsk::resultName(r) + ")");
        }
        return EXIT_FAILED;
    }
    std::filesystem::path target;
    vsk::PlayBack::PlayTime time;
    double recordedFps = 0.0;
    if (live) {
        recordedFps = currentFps(fw);
    } else {
        std::vector<vsk::ModeInfo> modes;
        // Waking the pipeline does not prove that the recording can be played. That shows here,
        // when the target, the time or the mode list cannot be read or comes back empty.
        if (fw.getCamProperty(vsk::CMD_PLAY_TARGET, &target) != vsk::RES_SUCCESS || target.empty() ||
            fw.getCamProperty(vsk::CMD_PLAY_TIME, &time) != vsk::RES_SUCCESS ||
            fw.getCamProperty(vsk::CMD_MODE_LIST, &modes) != vsk::RES_SUCCESS || modes.empty()) {
            fail(cmd, dir.string() + " is not a playable recording (see the message above)");
            return EXIT_FAILED;
        }
        // The first listed mode supplies the recorded rate, in hundredths: 3000 means 30 fps.
        recordedFps = modes[0].fps / 100.0;
    }

    // `wanted` is an upper bound on the frames to store. With --seconds 10 at 30 fps a recording
    // gets 1200, as it may play at four times its rate, and a camera about 330, a tenth to spare.
    // Without --seconds a recording needs just its own total.
    if (recorder) {
        // A camera runs until stopped: room for an hour unless --seconds says less.
        const double wanted = seconds > 0 ? std::ceil(static_cast<double>(seconds) * recordedFps * (live ? 1.1 : 4))
                              : live      ? 3600.0 * recordedFps
                                          : time.total;
        awaitFreeRecordingName(*args.value("record"));
        vsk::RecStartParam start = recordStart(fw, *args.value("record"), wanted, args.has("undistort"));
        // The recorder is started ahead of the capture, so that the first frames are not missed.
        if ((r = fw.notifyEvent(recordId, vsk::RecordThread::EVENT_START, &start)) != vsk::RES_SUCCESS) {
            fail(cmd, std::string(startRecordingError(r)) + " (" + vsk::resultName(r) + ")");
            fw.shutdownPl();
            return EXIT_FAILED;
        }
    }

    if ((r = fw.startCapture()) != vsk::RES_SUCCESS) {
        fail(cmd,
             std::string(live ? "cannot start the camera (" : "cannot start playing (") + vsk::resultName(r) + ")");
        fw.shutdownPl();
        return EXIT_FAILED;
    }
    // One command is sent per step, so "1/3" sends CMD_PLAY_SLOW twice. A refused step is not
    // fatal: the steps already taken stay, the rate reached is reported and playing goes on.
    for (int s = 0; s < std::abs(steps); ++s) {
        r = fw.setCamProperty(steps > 0 ? vsk::CMD_PLAY_FAST : vsk::CMD_PLAY_SLOW, nullptr);
        if (r != vsk::RES_SUCCESS) {
            vsk::PlayStatus status;
            fw.getCamProperty(vsk::CMD_PLAY_STATUS, &status);
            char rate[16];
            std::snprintf(rate, sizeof(rate), "%.2f", status.fps / 100.0);
            fail(cmd, std::string("speed step refused (") + vsk::resultName(r) +
                          "): playing rates stay within 10 to 120 fps; playing at " + rate + " fps");
            break;
        }
    }

    interruptOnSignal();
    // The status line is redrawn in place, which makes sense on a terminal only; output sent to a
    // file gets just the summary.
    const bool tty = ::isatty(STDOUT_FILENO) == 1;
    const auto begin = std::chrono::steady_clock::now();
    auto lastStatus = begin;
    Counts counts;
    bool failed = false;
    bool recordDone = false;
    std::string recordProblem;
    std::set<unsigned> reported;
    bool failureNoticed = false; // a stage or the camera stage reported a failure
    // Sorts a notice by its sender and returns true when the main loop must stop, which is the
    // case for the camera stage alone. If writing fails, playing continues and the message is kept
    // for the summary, so that it does not cut into the status line.
    const auto handleNotice = [&](unsigned short from, vsk::Result result) {
        if (result != vsk::RES_END && result != vsk::RES_SUCCESS) {
            failureNoticed = true;
        }
        if (from == 0) {
            return true; // the end of the recording or a failure of the camera stage: stop
        }
        if (recorder && from == recordId) {
            if (result == vsk::RES_END) {
                recordDone = true;
            } else {
                recordProblem = std::string("recording stopped: writing failed (") + vsk::resultName(result) + ")";
            }
            return false;
        }
        // Another stage failed on a frame: say so once per stage and code.
        if (reported.insert((static_cast<unsigned>(from) << 16) | static_cast<unsigned>(result)).second) {
            fail(cmd, "stage " + std::to_string(from) + " failed on a frame (" + vsk::resultName(result) + ")");
        }
        return false;
    };
    // RES_END stands for a source that ended by itself, RES_SUCCESS for a stop by signal or time
    // limit, and other values for a failure of the camera stage. The halt and the error message
    // below depend on this.
    vsk::Result endResult = vsk::RES_END;
    for (;;) {
        // The time limit uses the steady clock, so changing the system time neither shortens nor
        // prolongs the run.
        if (interrupted() ||
            (seconds > 0 && std::chrono::steady_clock::now() - begin >= std::chrono::seconds(seconds))) {
            endResult = vsk::RES_SUCCESS;
            break;
        }
        vsk::FrameData* f = nullptr;
        const vsk::Result e = fw.getEvent(id, &f, false);
        if (e == vsk::RES_SUCCESS) {
            take(fw, f, counts);
        } else if (e == vsk::RES_NOT_FOUND) {
            // No event is waiting. The short sleep keeps the loop from spinning, while signals and
            // the time limit are still checked every few milliseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else if (handleNotice(id, e)) {
            endResult = e;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        // Redrawn at most ten times a second, however fast the frames arrive.
        if (tty && now - lastStatus >= std::chrono::milliseconds(100)) {
            lastStatus = now;
            char rate[16] = "--";
            if (counts.lastFps != vsk::FPS_UNKNOWN) {
                std::snprintf(rate, sizeof(rate), "%.2f", counts.lastFps / 100.0);
            }
            if (live) {
                // The carriage return goes back to the start of the line, and the padded fields
                // overwrite what longer values left behind.
                std::printf("\rframe %-10u %7s fps  dropped %-6llu  light %-6u  temperature 0x%04x", counts.info.number,
                            rate, static_cast<unsigned long long>(tally->marked.load()), counts.info.light_cnt,
                            counts.info.temperature);
            } else {
                std::printf("\r%6u/%-6u %7s fps  dropped %-6llu", counts.position.current, counts.position.total, rate,
                            static_cast<unsigned long long>(tally->marked.load()));
            }
            if (args.has("lens")) {
                std::printf("  points %-7zu", counts.lastPoints);
            }
            if (recorder) {
                std::printf("  recorded %u", recorder->getRecFrames());
            }
            std::fflush(stdout);
        }
    }
    // Ends the status line, so that the messages and the summary start on a line of their own.
    if (tty) {
        std::printf("\n");
    }
    if (endResult != vsk::RES_END && endResult != vsk::RES_SUCCESS) {
        fail(cmd, cameraNotice(endResult) + std::string(" (") + vsk::resultName(endResult) + ")");
        failed = true;
    }

    // Let every frame still in the stages reach us before stopping, so that the counts cover what
    // the record stage wrote: pause the device, then one user event through each stage in turn
    // (it queues behind that stage's frames); the record stage's is the stop of the recording.
    if (live) {
        fw.stopCapture();
    } else if (endResult != vsk::RES_END) {
        fw.setCamProperty(vsk::CMD_PLAY_PAUSE, nullptr);
    }
    for (const unsigned short stage : stageIds) {
        bool answer = false; // event 0 is a harmless query for the lens stage, ignored by the others
        fw.notifyEvent(stage, 0, &answer);
    }
    if (recorder) {
        fw.notifyEvent(recordId, vsk::RecordThread::EVENT_STOP, nullptr);
    }
    // The tally is the last stage, so its event goes last, after the frames released by the stages
    // before it.
    fw.notifyEvent(tallyId, 0, nullptr);
    // Takes the frames and notices that the flush pushed out. A late end or write failure of the
    // recorder is noted here too, so this must run before the summary is printed.
    for (;;) {
        vsk::FrameData* f = nullptr;
        const vsk::Result e = fw.getEvent(id, &f, false);
        if (e == vsk::RES_NOT_FOUND) {
            break;
        }
        if (e == vsk::RES_SUCCESS) {
            take(fw, f, counts);
        } else {
            handleNotice(id, e);
        }
    }
    fw.stopCapture();
    fw.shutdownPl();

    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Read after shutdownPl, when no more frames are passing and the tally has its final value.
    const std::uint64_t delivered = tally->frames;
    std::printf("frames delivered %llu", static_cast<unsigned long long>(delivered));
    if (!live) {
        std::printf(" of %u", time.total);
    }
    std::printf(", frames marked as dropped %llu", static_cast<unsigned long long>(tally->marked.load()));
    // The stages know a rate once frames have come for a while: a short run may end before.
    if (tally->rated > 0) {
        // The sum is divided by the number of frames that carried a rate, then by 100: 6000 over
        // two frames gives 30.00 fps.
        std::printf(", average rate %.2f fps", static_cast<double>(tally->rateSum) / tally->rated / 100.0);
    } else {
        std::printf(", average rate not measured yet");
    }
    // This second rate comes from the clock, and its time includes the flush and the shutdown, so
    // it can be lower than the average above.
    std::printf(" (%.2f fps over %.2f s)\n", elapsed > 0 ? delivered / elapsed : 0.0, elapsed);
    if (recorder) {
        std::printf("recorded %u frames into %s%s\n", recorder->getRecFrames(), recorder->getRecDir().c_str(),
                    recordDone ? " (complete)" : "");
        if (!recordProblem.empty()) {
            fail(cmd, recordProblem);
            failed = true;
        }
    }
    if (interrupted()) {
        std::printf("interrupted\n");
    }
    // Covers a run in which a stage failed on the frames while the source itself ended normally. A
    // run stopped before its first frame, with no failure reported, still counts as a success.
    if (delivered == 0 && failureNoticed && !failed) {
        // Nothing came through, and the pipeline said why: that is no successful play.
        fail(cmd, "no frame was delivered: the pipeline reported a failure (see the messages above)");
        failed = true;
    }
    return failed ? EXIT_FAILED : EXIT_OK;
}

} // namespace qvtof
