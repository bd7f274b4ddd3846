#include "Cli.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "record/RecFormat.h"

namespace qvtof {

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& valued,
           const std::set<std::string>& flags) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--help" || a == "-h") {
            help_ = true;
            continue;
        }
        // Short words such as "-", "--" and "-x" count as positional, so a bare "--" does not end
        // option parsing.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            positional_.push_back(a);
            continue;
        }
        std::string name = a.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first '=' only: "--out=a=b" gives the name "out" and the value "a=b".
        const std::size_t eq = name.find('=');
        if (eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        if (flags.count(name) != 0) {
            if (inlineValue) {
                error_ = "--" + name + " takes no value";
                return;
            }
            flags_.insert(name);
        } else if (valued.count(name) != 0) {
            if (inlineValue) {
                options_[name] = *inlineValue;
            } else if (i + 1 < argv.size()) {
                // The next word is consumed as the value whatever it looks like, even if it starts
                // with dashes. A repeated option keeps its last value.
                options_[name] = argv[++i];
            } else {
                error_ = "--" + name + " needs a value";
                return;
            }
        } else {
            error_ = "unknown option --" + name;
            return;
        }
    }
}

bool Args::has(const std::string& name) const {
    return flags_.count(name) != 0 || options_.count(name) != 0;
}

std::optional<std::string> Args::value(const std::string& name) const {
    const auto it = options_.find(name);
    if (it == options_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// `bad` is written only on failure, so a caller can pass one string through several calls and test
// it once. The fallback is not checked against the range, which lets a caller use an out-of-range
// value to mean "not given".
std::uint64_t Args::number(const std::string& name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max,
                           std::string& bad) const {
    const auto text = value(name);
    if (!text) {
        return fallback;
    }
    char* end = nullptr;
    // strtoull sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    // strtoull accepts "-1" and wraps it to a huge value, and it reads an empty string as 0 with
    // `end` at the terminator, so both need their own test.
    if (text->empty() || (*text)[0] == '-' || *end != '\0' || errno == ERANGE || v < min || v > max) {
        bad = "--" + name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
              ", not '" + *text + "'";
        return fallback;
    }
    return v;
}

std::optional<int> startCommand(const Args& args, const char* command, const char* help) {
    // Help wins over an error only if it was parsed first: "--help --bogus" prints the help,
    // "--bogus --help" reports the unknown option.
    if (args.help()) {
        std::fputs(help, stdout);
        return EXIT_OK;
    }
    if (!args.error().empty()) {
        return usage(command, args.error());
    }
    return std::nullopt;
}

std::optional<int> recordingDir(const Args& args, const char* command, std::filesystem::path& dir) {
    if (args.positional().size() != 1) {
        return usage(command, "give one recording directory");
    }
    dir = args.positional()[0];
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined is reported as not
    // a directory.
    if (!std::filesystem::is_directory(dir, ec)) {
        fail(command, dir.string() + " is not a directory");
        return EXIT_FAILED;
    }
    return std::nullopt;
}

void fail(const char* command, const std::string& message) {
    std::fprintf(stderr, "qvtof %s: %s\n", command, message.c_str());
}

int usage(const char* command, const std::string& message) {
    std::fprintf(stderr, "qvtof %s: %s\nTry 'qvtof %s --help'.\n", command, message.c_str(), command);
    return EXIT_USAGE;
}

// A total of zero also turns the bar off, which keeps update() from dividing by zero.
Progress::Progress(const char* what, std::uint64_t total)
    : what_(what), total_(total), shown_(::isatty(STDERR_FILENO) == 1 && total > 0) {}

Progress::~Progress() {
    finish();
}

void Progress::update(std::uint64_t done) {
    if (!shown_) {
        return;
    }
    // Redraws only when the whole percentage changes. For 45 of 200 frames, percent is 22 and
    // filled is 22 * 30 / 100 = 6, so 6 marks and 24 blanks are drawn.
    const int percent = static_cast<int>(done * 100 / total_);
    if (percent == lastPercent_) {
        return;
    }
    lastPercent_ = percent;
    constexpr int width = 30;
    const int filled = percent * width / 100;
    // The carriage return overwrites the previous bar. The precision cuts the 30 marks to
    // `filled`, and the padded empty string supplies the blanks.
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%% %llu/%llu", what_, filled, "##############################",
                 width - filled, "", percent, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_));
    std::fflush(stderr);
}

// Ends the bar's line if one was drawn. Clearing shown_ makes a second call, such as the
// destructor's, do nothing.
void Progress::finish() {
    if (shown_ && lastPercent_ >= 0) {
        std::fputc('\n', stderr);
    }
    shown_ = false;
}

namespace {
std::atomic<bool> g_interrupted{false};
extern "C" void onSignal(int) {
    g_interrupted = true;
}
} // namespace

bool interrupted() {
    return g_interrupted;
}

void interruptOnSignal() {
    // Zeroed flags mean no SA_RESTART, so a blocking system call may return early with EINTR when
    // the signal arrives.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

namespace {
struct KindName {
    vsk::ImgOutKind kind;
    const char* name;
};
constexpr KindName kOutKinds[] = {
    {vsk::OUT_DEPTH, "depth"},       {vsk::OUT_IR, "ir"},
    {vsk::OUT_DEPTH_IR, "depth-ir"}, {vsk::OUT_DEPTH_IR_RAW, "depth-ir-raw"},
    {vsk::OUT_RAW, "raw"},
};
// Indexed by the ImageKind value, which parseImageKind() gets back by casting the index, so the
// order must follow that enum.
constexpr const char* kImageNames[vsk::IMG_KIND_NUM] = {"depth", "ir", "raw1", "raw2", "raw3", "raw4"};
} // namespace

std::optional<vsk::ImgOutKind> parseOutKind(const std::string& text) {
    for (const KindName& k : kOutKinds) {
        if (text == k.name) {
            return k.kind;
        }
    }
    return std::nullopt;
}

const char* outKindName(vsk::ImgOutKind kind) {
    for (const KindName& k : kOutKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

std::optional<vsk::ImageKind> parseImageKind(const std::string& text) {
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        if (text == kImageNames[k]) {
            return static_cast<vsk::ImageKind>(k);
        }
    }
    return std::nullopt;
}

const char* imageKindName(vsk::ImageKind kind) {
    return kind < vsk::IMG_KIND_NUM ? kImageNames[kind] : "?";
}

// The value has 20 fractional bits: 0x0C800000 is 200 * 2^20 and gives 200.0.
double focalValue(std::uint32_t fixed) {
    return std::ldexp(static_cast<double>(fixed), -20);
}

// Sign and magnitude, not two's complement: bit 63 is the sign and the rest has 47 fractional
// bits. 0x8000400000000000 has magnitude 2^46, so it gives -0.5.
double distValue(std::uint64_t fixed) {
    const double magnitude = std::ldexp(static_cast<double>(fixed & 0x7FFFFFFFFFFFFFFFull), -47);
    return (fixed >> 63) != 0 ? -magnitude : magnitude;
}

std::optional<int> deviceNumber(const Args& args, const char* command, std::uint16_t& id) {
    std::string bad;
    const std::uint64_t n = args.number("device", 0, 0, 65535, bad);
    if (!bad.empty()) {
        return usage(command, bad);
    }
    // An absent option leaves `bad` empty and yields the fallback 0, which is also a valid number,
    // so presence needs its own test.
    if (!args.has("device")) {
        return usage(command, "--device N is needed (see qvtof list)");
    }
    id = static_cast<std::uint16_t>(n);
    return std::nullopt;
}

std::string openCameraError(std::uint16_t id, vsk::Result r) {
    std::string why;
    switch (r) {
    case vsk::RES_NOT_FOUND:
        why = "no such camera, or it is still starting up (see qvtof list)";
        break;
    case vsk::RES_NOT_SUPPORTED:
        why = "the camera's firmware is not supported";
        break;
    case vsk::RES_FAILED:
        why = "the camera did not answer (access rights to its USB device and /dev/video node?)";
        break;
    default:
        why = "see the message above";
        break;
    }
    return "cannot open camera " + std::to_string(id) + ": " + why + " (" + vsk::resultName(r) + ")";
}

void awaitFreeRecordingName(const std::filesystem::path& target) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        char name[64];
        std::strftime(name, sizeof(name), vsk::rec::REC_DIR_FORMAT, &local);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(target / name, ec))) {
            return;
        }
        // A little past the second's turn: the recorder reads the coarse clock.
        std::this_thread::sleep_for(std::chrono::nanoseconds(1020000000L - now.tv_nsec));
    }
}

} // namespace qvtof
