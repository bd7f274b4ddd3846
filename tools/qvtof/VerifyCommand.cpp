// qvtof verify: reads a whole recording and reports what is wrong with it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <system_error>

#include "Cli.h"
#include "Commands.h"
#include "record/RecReader.h"

namespace qvtof {

namespace {

// Checks a recording in three passes: its metadata, the sizes of the image files in number order,
// and every frame through RecReader. The metadata comes first because the record size and the
// expected records per file derive from it. The file pass follows the player's counting to explain
// where playback ends, but it only feeds the report. Whether the recording counts as playable is
// decided by the metadata, the reader's load and the number of frames that could be read.
constexpr const char* kHelp = R"(Usage: qvtof verify REC

Checks the recording directory REC: its metadata, every image file and every frame. Reports each
problem (metadata the reader refuses, missing, short or truncated image files, gaps in the file
numbers, frames that cannot be read) and what is played despite it.

Exit status: 0 the recording plays (problems may still be listed), 1 it cannot be played,
2 bad usage.
)";

// Prints each finding at once and counts only the problems. Notes leave the count alone, so a
// recording with nothing but notes still ends as "ok".
class Report {
public:
    void problem(const std::string& text) {
        std::printf("problem: %s\n", text.c_str());
        ++problems_;
    }
    void note(const std::string& text) {
        std::printf("note: %s\n", text.c_str());
    }
    int problems() const {
        return problems_;
    }

private:
    int problems_ = 0;
};

// Image files found after the first missing number.
std::set<std::uint32_t> laterFiles(const std::filesystem::path& dir, std::uint32_t missing) {
    std::set<std::uint32_t> found;
    // The whole name has to match, so "RecImage_00000012.raw.bak" is not counted. Eight digits
    // stay below 100000000, which fits the 32-bit number.
    const std::regex name("RecImage_([0-9]{8})\\.raw");
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty range, and
    // so an empty result.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, m, name)) {
            const auto n = static_cast<std::uint32_t>(std::strtoul(m[1].str().c_str(), nullptr, 10));
            if (n > missing) {
                found.insert(n);
            }
        }
    }
    return found;
}

} // namespace

int runVerify(const std::vector<std::string>& argv) {
    const char* cmd = "verify";
    const Args args(argv, {}, {});
    if (const auto status = startCommand(args, cmd, kHelp)) {
        return *status;
    }
    std::filesystem::path dir;
    if (const auto status = recordingDir(args, cmd, dir)) {
        return *status;
    }
    std::fflush(stdout);
    std::error_code ec;

    Report report;
    vsk::rec::RecInfo info;
    if (vsk::rec::readInfoFile(dir, info) != vsk::RES_SUCCESS) {
        report.problem("RecInfo.json is refused by the reader (its message is above)");
        std::printf("unplayable: %s\n", dir.c_str());
        return EXIT_FAILED;
    }

    // The image files, one by one, as the player counts them.
    const std::uint64_t frameBytes = vsk::rec::frameBytes(info.formats);
    // Tells whether an image file is there and how many whole records it holds. A file whose size
    // cannot be read counts as present with 0 records.
    const auto recordsIn = [&](std::uint32_t index, std::uint64_t& records) {
        const std::filesystem::path file = dir / vsk::rec::imgFileName(index);
        if (!std::filesystem::is_regular_file(file, ec)) {
            return false;
        }
        const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
        records = ec ? 0 : bytes / frameBytes;
        return true;
    };
    std::uint64_t packing = info.packing; // lowered by a first file that holds fewer
    std::uint32_t n = 0;
    bool stopped = false; // at a file that is there but is not played, or is the last one played
    for (;; ++n) {
        const std::filesystem::path file = dir / vsk::rec::imgFileName(n);
        if (!std::filesystem::exists(file, ec)) {
            break;
        }
        const std::string name = vsk::rec::imgFileName(n);
        // Set on entry and cleared only at the end of the pass, so a break after this point leaves
        // it true. Only the break for a nonexistent file leaves it false, and then `n` is the
        // first missing number.
        stopped = true;
        if (!std::filesystem::is_regular_file(file, ec)) {
            report.problem(name + " is not a regular file; it and the files after it are not played");
            break;
        }
        const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
        // With records of 1000 bytes, a file of 2500 bytes holds 2 records and a rest of 500.
        const std::uint64_t records = bytes / frameBytes;
        const std::uint64_t rest = bytes % frameBytes;
        if (records == 0) {
            report.problem(name + " is shorter than one frame record (" + std::to_string(bytes) + " of " +
                           std::to_string(frameBytes) + " bytes); it and the files after it are not played");
            break;
        }
        // A partial tail is reported but does not end the walk, since the whole records before it
        // still count.
        if (rest != 0) {
            report.problem(name + " ends in a partial frame record (" + std::to_string(rest) + " of " +
                           std::to_string(frameBytes) + " bytes); it is not played");
        }
        std::uint64_t next = 0;
        const bool more = recordsIn(n + 1, next);
        // A short first file is accepted as the real packing only if the second file holds the
        // same number and a third holds at least one record. With 100 expected, files of 40, 40
        // and 7 lower the packing to 40. Files of 40 and 25, or just two files of 40, end the walk
        // at the first file.
        if (n == 0 && records < packing && more) {
            std::uint64_t third = 0;
            if (next != records || !recordsIn(2, third) || third == 0) {
                report.problem(name + " holds " + std::to_string(records) + " frame records where " +
                               std::to_string(packing) + " are expected; the files after it are not played");
                break;
            }
            report.note("the image files hold " + std::to_string(records) + " frame records each, not the " +
                        std::to_string(packing) + " of RecInfo.json");
            // Later files are measured against the lowered number. `info.packing` keeps the
            // declared one, and the difference between the two tells the branches below that
            // lowering took place.
            packing = records;
        } else if (records > packing && packing < info.packing) {
            // Reached only after lowering: if the first files hold 40 and a later one holds 100,
            // the short first file was not the true packing.
            report.problem(name + " holds " + std::to_string(records) + " frame records, more than the " +
                           std::to_string(packing) + " of " + vsk::rec::imgFileName(0) +
                           ": that file lost records; only its frames are played");
            break;
        } else if (records > packing) {
            // Only the surplus is lost here: with 100 per file, a file of 120 has 20 records that
            // are not played, and the walk goes on.
            report.problem(name + " holds " + std::to_string(records) + " frame records, more than the " +
                           std::to_string(packing) + " per file; the extra ones are not played");
        } else if (records < packing && more) {
            // A short file is a problem only when another follows it. 250 frames at 100 per file
            // give 100, 100 and 50, and the last passes without a message.
            report.problem(name + " holds " + std::to_string(records) + " frame records where " +
                           std::to_string(packing) + " are expected; the files after it are not played");
            break;
        }
        stopped = false;
    }
    // Tells an absent first file from one that is present but was rejected, which has already been
    // reported above.
    if (n == 0 && !stopped) {
        report.problem(vsk::rec::imgFileName(0) + " is missing");
    }
    const std::set<std::uint32_t> later = laterFiles(dir, n);
    // Looks for files behind a gap: with numbers 0, 1, 3 and 4 present, `n` is 2 and two later
    // files are reported. A walk that stopped at an existing file has already said that the rest
    // is not played.
    if (n > 0 && !stopped && !later.empty()) {
        report.problem(vsk::rec::imgFileName(n) + " is missing; " + std::to_string(later.size()) +
                       " later image files are not played");
    }

    vsk::rec::RecReader reader;
    if (reader.load(dir) != vsk::RES_SUCCESS) {
        std::printf("unplayable: %s (%d problems)\n", dir.c_str(), report.problems());
        return EXIT_FAILED;
    }
    const vsk::rec::RecLayout& layout = reader.layout();
    // Fewer frames than requested is a note, not a problem, so a recording stopped early can still
    // be "ok".
    if (layout.total < info.recFrames) {
        report.note("holds " + std::to_string(layout.total) + " of the " + std::to_string(info.recFrames) +
                    " frames requested (the recording was stopped early)");
    }

    // Every frame, read as the player reads it.
    vsk::Frame frame;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(info.formats[k].pixels, 0);
    }
    Progress progress("verify", layout.total);
    std::uint32_t readable = 0;
    std::uint32_t marked = 0;
    for (std::uint32_t f = 0; f < layout.total; ++f) {
        // Seeks anew for each frame, so one that cannot be read is reported and the next is still
        // tried.
        if (reader.seekImgFile(f) != vsk::RES_SUCCESS || reader.readFrame(frame) != vsk::RES_SUCCESS) {
            report.problem("frame " + std::to_string(f) + " cannot be read");
            continue;
        }
        ++readable;
        for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
            // Looks at the first used image only, so a frame adds at most one to `marked` even if
            // several of its images carry the flag.
            if (vsk::rec::slotUsed(info.formats[k])) {
                marked += (frame.images[k].info.frm_err & vsk::FRM_ERR_DISCONTINUITY) != 0 ? 1 : 0;
                break;
            }
        }
        progress.update(f + 1);
    }
    progress.finish();
    if (marked > 0) {
        report.note(std::to_string(marked) + " frames carry the dropped-frame mark (frames were lost before them)");
    }
    // Covers both a layout of 0 frames and one where each read failed, although the load
    // succeeded.
    if (readable == 0) {
        std::printf("unplayable: %s (%d problems)\n", dir.c_str(), report.problems());
        return EXIT_FAILED;
    }
    // The rate is in hundredths, hence the factor 100: 90 readable frames at 3000 make 3.000 s.
    // Unreadable frames do not count towards the duration.
    std::printf("%s: %s: %u frames playable, %.3f s, %d problems\n", report.problems() == 0 ? "ok" : "playable",
                dir.c_str(), readable, readable * 100.0 / info.mode.fps, report.problems());
    return EXIT_OK;
}

} // namespace qvtof
