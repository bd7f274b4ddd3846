// Shared pieces of the qvtof commands: exit codes, option parsing, progress and messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qvtof/Types.h"

namespace qvtof {

// Exit codes of every command.
enum Exit : int {
    EXIT_OK = 0,     // the work was done
    EXIT_FAILED = 1, // the work failed (bad recording, no camera, I/O)
    EXIT_USAGE = 2,  // bad command line
};

// A command line after the command name: positional arguments and "--name value" options
// ("--name=value" too). Flags take no value.
class Args {
public:
    // Parses `argv`; `valued` and `flags` name the options the command knows. On a bad command
    // line, error() says why.
    Args(const std::vector<std::string>& argv, const std::set<std::string>& valued, const std::set<std::string>& flags);

    const std::string& error() const {
        return error_;
    }
    bool help() const {
        return help_;
    }
    const std::vector<std::string>& positional() const {
        return positional_;
    }
    bool has(const std::string& name) const;
    std::optional<std::string> value(const std::string& name) const;

    // Typed option values; a present but malformed value sets `bad` with a message.
    std::uint64_t number(const std::string& name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max,
                         std::string& bad) const;

private:
    std::vector<std::string> positional_;
    std::map<std::string, std::string> options_;
    std::set<std::string> flags_;
    std::string error_;
    bool help_ = false;
};

// The common start of a command: prints `help` for --help (EXIT_OK) or reports a bad command line
// (EXIT_USAGE); nothing when the command should go on.
std::optional<int> startCommand(const Args& args, const char* command, const char* help);
// The one positional argument of a command that reads a recording, which must be a directory:
// nothing when it is, else the exit status to return.
std::optional<int> recordingDir(const Args& args, const char* command, std::filesystem::path& dir);

// The --device option: the camera's number (its capture node, see qvtof list). Nothing when it is
// valid, else the exit status to return.
std::optional<int> deviceNumber(const Args& args, const char* command, std::uint16_t& id);
// Why camera `id` could not be opened, for the user.
std::string openCameraError(std::uint16_t id, vsk::Result r);

// "qvtof <command>: <message>" on standard error.
void fail(const char* command, const std::string& message);
// A usage error: the message, a pointer to --help, and EXIT_USAGE.
int usage(const char* command, const std::string& message);

// A progress bar on standard error, drawn only when standard error is a terminal.
class Progress {
public:
    Progress(const char* what, std::uint64_t total);
    ~Progress();
    void update(std::uint64_t done);
    void finish();

private:
    const char* what_;
    std::uint64_t total_;
    bool shown_;
    int lastPercent_ = -1;
};

// Set by SIGINT and SIGTERM once interruptOnSignal() ran: long work stops cleanly at the next step.
bool interrupted();
void interruptOnSignal();

// Recording directories are named after the second they start in: while one named for this second
// is already in `target`, waits for the next second (a few at most), so that a recording started
// right after another one is not refused.
void awaitFreeRecordingName(const std::filesystem::path& target);

// Names of output kinds on the command line ("depth", "ir", "depth-ir", "depth-ir-raw", "raw").
std::optional<vsk::ImgOutKind> parseOutKind(const std::string& text);
const char* outKindName(vsk::ImgOutKind kind);
// Slot names on the command line ("depth", "ir", "raw1" to "raw4").
std::optional<vsk::ImageKind> parseImageKind(const std::string& text);
const char* imageKindName(vsk::ImageKind kind);

// Values of the camera's fixed-point forms.
double focalValue(std::uint32_t fixed);
double distValue(std::uint64_t fixed);

} // namespace qvtof
