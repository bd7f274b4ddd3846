// Driving a GUI program as a person would: the program started in its own working directory,
// the X screen read back, and mouse and keys sent through xdotool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vsk::test {

// Polls `pred` every few milliseconds (a GUI test shares the machine with the program it drives)
// until it holds or `timeout` passes; returns its last value.
bool pollFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program started with arguments, extra environment entries ("NAME=value", replacing inherited
// ones) and a working directory; standard output and error go to files in that directory.
class Process {
public:
    Process(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& cwd);
    ~Process(); // kills the program if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const {
        return pid_ > 0;
    }
    bool running();
    void signal(int sig);
    // The exit status, or -1 when the program did not end within `timeout` (it is killed then),
    // or 128 + the signal that ended it.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::filesystem::path outFile_, errFile_;
};

// The X screen of DISPLAY, through a connection of its own.
class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool open() const {
        return display_ != nullptr;
    }

    struct Image {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> pixels; // 0xRRGGBB, row-major
        std::uint32_t at(int x, int y) const {
            return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
        }
    };
    // A rectangle of the screen as shown.
    Image grab(int x, int y, int w, int h);
    // Writes a grab as a PNG (through ImageMagick) for a person to look at when a test fails.
    static void savePng(const Image& image, const std::filesystem::path& file);

    // The top-level window whose name is `title` (0 when there is none).
    unsigned long findWindow(const std::string& title);
    bool windowSize(unsigned long window, int& w, int& h);
    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    void requestClose(unsigned long window);

    // Input, through xdotool.
    static void click(int x, int y, int button = 1);
    static void move(int x, int y);
    static void press(int button);
    static void release(int button);
    // Presses `keys` ("ctrl+a") and holds them for a tenth of a second: a program that samples
    // its keyboard once per drawn frame misses a shorter tap.
    static void key(unsigned long window, const std::string& keys);
    static void type(unsigned long window, const std::string& text);

private:
    void* display_ = nullptr; // Display*
};

// A line-oriented file another program appends to (a trace or a log).
class LineFile {
public:
    explicit LineFile(std::filesystem::path file) : file_(std::move(file)) {}
    std::vector<std::string> lines() const;
    bool contains(const std::string& line) const;
    // Waits until a line satisfies `pred`; the line found, or empty after the timeout.
    std::string waitLine(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until a line equals `line`, or starts with it when `prefix`.
    bool waitFor(const std::string& line, bool prefix = false,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    std::filesystem::path file_;
};

} // namespace vsk::test
