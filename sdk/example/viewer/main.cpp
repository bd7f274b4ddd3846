// The viewer's entry: signal handling, the command line, and the application object.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "app/Options.h"
#include "app/ViewerApp.h"
#include "qvtof/Version.h"

namespace {

// The one application object of the process.
std::unique_ptr<vsk::ViewerApp> g_app;
// Interrupt and terminate end the main loop through this flag; the application is then torn down
// outside the signal handler (pipelines shut down, a recording closed).
volatile std::sig_atomic_t g_quitSignal = 0;
volatile std::sig_atomic_t g_killLine = 0;

// Writes "[ERR][killHandler:LINE] Abort(signal:N)\n" with async-signal-safe calls only.
void writeAbortLine(int line, int signal) {
    char buf[96];
    std::size_t n = 0;
    const auto put = [&](const char* s) {
        while (*s && n < sizeof buf)
            buf[n++] = *s++;
    };
    const auto putInt = [&](int v) {
        char digits[12];
        int k = 0;
        unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
        if (v < 0)
            put("-");
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        while (k > 0 && n < sizeof buf)
            buf[n++] = digits[--k];
    };
    put("[ERR][killHandler:");
    putInt(line);
    put("] Abort(signal:");
    putInt(signal);
    put(")\n");
    (void)!::write(STDERR_FILENO, buf, n);
}

void killHandler(int signal) {
    g_killLine = __LINE__;
    if ((signal == SIGINT || signal == SIGTERM) && g_quitSignal == 0) {
        g_quitSignal = signal;
        return;
    }
    // A fault (nothing of the application can be trusted any more), or a second interrupt while
    // the first one's tear-down runs.
    writeAbortLine(g_killLine, signal);
    ::_exit(1);
}

// The handler's own stack: a fault from a stack overflow leaves no room on the thread's stack, and
// the handler would fault again there instead of writing its line. Bigger than the system's
// minimum, which leaves little for a handler that calls write().
alignas(16) char g_altStack[64 * 1024];

void installHandlers() {
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ss.ss_flags = 0;
    // Without it the handler still runs for every other fault: not a reason to stop.
    (void)::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = killHandler;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM})
        ::sigaction(s, &sa, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const vsk::CommandLine cl = vsk::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (cl.action) {
    case vsk::CommandLine::HELP:
        std::fputs(vsk::usageText().c_str(), stdout);
        return 0;
    case vsk::CommandLine::VERSION:
        // The version this program was built with, and the library's it runs with.
        std::printf("viewer %s (libQvTofSdk %s)\n", QVTOF_VERSION_STRING, vsk::sdkVersion());
        return 0;
    case vsk::CommandLine::ERROR:
        std::fprintf(stderr, "viewer: %s\n\n%s", cl.error.c_str(), vsk::usageText().c_str());
        return 2;
    case vsk::CommandLine::RUN:
        break;
    }
    installHandlers();
    g_app = std::make_unique<vsk::ViewerApp>();
    const int status = g_app->run(cl.start, &g_quitSignal);
    g_app.reset();
    if (g_quitSignal != 0) {
        writeAbortLine(g_killLine, g_quitSignal);
        return 1;
    }
    return status;
}
