// qvtof: the command-line tool of the QvTof SDK.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "Cli.h"
#include "Commands.h"
#include "qvtof/Version.h"

namespace {

// Picks a command by its name from a table and runs it with the remaining arguments, returning its
// exit status unchanged. Help and version requests are answered before the table is searched. An
// exception that leaves a command is turned into the status for failed work.
constexpr const char* kHelp = R"(Usage: qvtof COMMAND [ARGS...]

Commands:
  synth     write a recording of the synthetic scene
  info      show what a recording holds, or a camera (--device N)
  verify    check a recording and every frame in it
  export    write one image of one frame as raw, CSV or PNG, or its point cloud as PLY
  list      list the connected USB cameras (QVTOF_EMULATOR=1: the emulated one)
  record    record from a USB camera through a pipeline
  play      play a recording, or a camera (--device N), through a pipeline, optionally
            recording what passes

'qvtof COMMAND --help' explains a command. 'qvtof --version' prints the SDK version.

Exit status: 0 success, 1 the work failed, 2 bad usage.
)";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

// Searched from the start for an exact name. A new command needs an entry here and a line in the
// help text above, which is not built from this table.
constexpr Command kCommands[] = {
    {"synth", qvtof::runSynth},   {"info", qvtof::runInfo}, {"verify", qvtof::runVerify},
    {"export", qvtof::runExport}, {"list", qvtof::runList}, {"record", qvtof::runRecord},
    {"play", qvtof::runPlay},
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // A missing command is a usage error, so the help goes to standard error. Help that was
        // asked for goes to standard output.
        std::fputs(kHelp, stderr);
        return qvtof::EXIT_USAGE;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return qvtof::EXIT_OK;
    }
    if (command == "--version") {
        std::printf("qvtof %s\n", vsk::sdkVersion());
        return qvtof::EXIT_OK;
    }
    // Drops the program and command names: "qvtof verify REC" passes just "REC". With no further
    // arguments the range is empty.
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const Command& c : kCommands) {
        if (command == c.name) {
            // A command reports its failures itself; an exception that got this far (memory
            // for a frame, a file-system error) is one more failure, not a crash.
            try {
                return c.run(args);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "qvtof %s: failed: %s\n", c.name, e.what());
            } catch (...) {
                // Catches what does not derive from std::exception. Both handlers continue to the
                // return below.
                std::fprintf(stderr, "qvtof %s: failed: unknown exception\n", c.name);
            }
            return qvtof::EXIT_FAILED;
        }
    }
    std::fprintf(stderr, "qvtof: unknown command '%s'\n%s", command.c_str(), kHelp);
    return qvtof::EXIT_USAGE;
}
