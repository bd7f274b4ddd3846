/*
 * Starts a program under test, watches its window on the X screen and feeds it input. A Process
 * gives the child its own environment and working directory, sends its output to files there, and
 * collects its exit status once. Screen reads pixels and windows over its own X connection, while
 * mouse and keys go through xdotool commands that finish before the call returns. LineFile rereads
 * a growing text file. Waiting for the program to end or for a line to appear goes through
 * pollFor.
 */
#include "GuiDriver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace vsk::test {

namespace {

// Returns an empty string when the file cannot be opened. For a program still running, it gives
// what has reached the file so far.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Blocks until the shell command has ended. The callers here ignore the status, so a missing tool
// shows up only as input or a picture that never arrives.
int run(const std::string& command) {
    return std::system(command.c_str());
}

Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

} // namespace

// The condition is tested at least once, even with a timeout of zero. The time is checked only
// between tests, so a slow `pred` can overrun it.
bool pollFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

Process::Process(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& cwd)
    : outFile_(cwd / "stdout.txt"), errFile_(cwd / "stderr.txt") {
    // Maps each variable's name to its whole "NAME=value" entry. The caller's entries go in second
    // and replace inherited ones: "DISPLAY=:1" takes the place of "DISPLAY=:0" instead of standing
    // beside it.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        vars[s.substr(0, s.find('='))] = s;
    }
    for (const std::string& s : env)
        vars[s.substr(0, s.find('='))] = s;
    std::vector<std::string> envStrings;
    for (const auto& v : vars)
        envStrings.push_back(v.second);
    // These are bare pointers into envStrings, so they are taken only once that vector is full:
    // growing it could move the strings. The list ends with a null pointer, as does argv.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // By convention the program's own path is argument 0, ahead of the caller's.
    std::vector<std::string> argStrings{exe};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The child carries these out in the order they are added: it changes directory first, then
    // opens its output files. O_TRUNC means that a second program started in the same directory
    // overwrites the output of the first.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // There is no search through PATH, so `exe` must be a path. If the start fails, pid_ stays -1:
    // started() and running() are false and wait() returns -1 at once.
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
}

// running() collects a child that has already ended. One still alive is killed and then waited
// for, so that no zombie stays behind.
Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// A child can be collected only once, so its status is kept, and a status_ of 0 or more means it
// is gone and its pid must not be used again.
bool Process::running() {
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A normal exit gives 0 to 255. A death by signal follows the shell's habit: SIGKILL,
        // number 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    // Zero means the child exists and has not ended. An error from waitpid counts as not running
    // and leaves status_ at -1.
    return r == 0;
}

void Process::signal(int sig) {
    if (running())
        ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (!pollFor([&] { return !running(); }, timeout)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Being 0 or more, it also marks the child as collected, so the destructor will not signal
        // the pid again.
        status_ = 256; // not a status a program can give: "killed by the test"
        return -1;
    }
    return status_;
}

std::string Process::out() const {
    return readFile(outFile_);
}

std::string Process::err() const {
    return readFile(errFile_);
}

// ---------------------------------------------------------------------------------------------

Screen::Screen() : display_(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
    if (display_ != nullptr)
        XCloseDisplay(dpy(display_));
}

// Coordinates are those of the root window, so whatever covers a window is in the picture too. The
// rectangle must lie within the screen, or the X server answers with an error. An empty image
// means the grab failed.
Screen::Image Screen::grab(int x, int y, int w, int h) {
    Image img;
    Display* d = dpy(display_);
    XImage* xi = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                           ZPixmap);
    if (xi == nullptr)
        return img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            img.pixels[static_cast<std::size_t>(j) * static_cast<std::size_t>(w) + static_cast<std::size_t>(i)] =
                static_cast<std::uint32_t>(XGetPixel(xi, i, j) & 0xFFFFFF);
    XDestroyImage(xi);
    return img;
}

// Writes a plain binary PPM, three bytes per pixel (0x112233 becomes 11 22 33), and has `convert`
// turn it into the PNG. The path is put in single quotes for the shell, so it must not contain
// one.
void Screen::savePng(const Image& image, const std::filesystem::path& file) {
    const std::filesystem::path ppm = file.string() + ".ppm";
    {
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << image.width << " " << image.height << "\n255\n";
        for (std::uint32_t p : image.pixels) {
            const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
            out.write(rgb, 3);
        }
    }
    run("convert '" + ppm.string() + "' '" + file.string() + "' 2>/dev/null");
    std::filesystem::remove(ppm);
}

// Looks only at direct children of the root window and wants the exact title. Under a window
// manager that wraps windows in frames, the program's window would lie one level deeper.
unsigned long Screen::findWindow(const std::string& title) {
    Display* d = dpy(display_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    unsigned long found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0)
        return 0;
    for (unsigned i = 0; i < n && found == 0; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
            if (title == name)
                found = children[i];
            // Xlib allocates each name and the list of children, and both are the caller's to
            // free, match or no match.
            XFree(name);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// On failure `w` and `h` keep their old values.
bool Screen::windowSize(unsigned long window, int& w, int& h) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy(display_), window, &a) == 0)
        return false;
    w = a.width;
    h = a.height;
    return true;
}

// Only a request: the program has to handle the message and may take its time, so follow it with a
// wait.
void Screen::requestClose(unsigned long window) {
    Display* d = dpy(display_);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    // XSendEvent merely queues the event on this connection; without the flush it could sit there
    // while the test waits for the program to end.
    XFlush(d);
}

void Screen::click(int x, int y, int button) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button));
}

void Screen::move(int x, int y) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
}

// The button stays down until release(), so a drag is press, move, release.
void Screen::press(int button) {
    run("xdotool mousedown " + std::to_string(button));
}

void Screen::release(int button) {
    run("xdotool mouseup " + std::to_string(button));
}

void Screen::key(unsigned long window, const std::string& keys) {
    run("xdotool windowfocus " + std::to_string(window) + " keydown " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // input at a hand's pace
    run("xdotool keyup " + keys);
}

// The text goes to the shell in single quotes, so it must not contain one.
void Screen::type(unsigned long window, const std::string& text) {
    run("xdotool windowfocus " + std::to_string(window) + " type '" + text + "'");
}

// ---------------------------------------------------------------------------------------------

std::vector<std::string> LineFile::lines() const {
    // A missing file gives no lines. The last line is returned even without its newline, so a line
    // still being written can show up cut short.
    std::vector<std::string> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool LineFile::contains(const std::string& line) const {
    for (const std::string& l : lines())
        if (l == line)
            return true;
    return false;
}

// Each poll reads the file again from the top, so a line written before the call counts, and the
// earliest match wins. Let `pred` refuse empty lines, as an empty result stands for a timeout.
std::string LineFile::waitLine(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout) const {
    std::string found;
    pollFor(
        [&] {
            for (const std::string& l : lines())
                if (pred(l)) {
                    found = l;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

bool LineFile::waitFor(const std::string& line, bool prefix, std::chrono::milliseconds timeout) const {
    // rfind with position 0 can match only at the start: "open" fits "open 3" but not "reopen".
    return !waitLine([&](const std::string& l) { return prefix ? l.rfind(line, 0) == 0 : l == line; }, timeout).empty();
}

} // namespace vsk::test
