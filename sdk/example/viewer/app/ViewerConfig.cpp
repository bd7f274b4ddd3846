/*
 * Turns the viewer's settings into JSON text and back, and moves that text to and from disk.
 * Writing goes from writeConfigFile through configText; reading goes from readConfigFile, which
 * vets the file, to readConfigText, which checks limits, syntax and version before it takes single
 * fields. The result starts as a copy of the defaults, and a value that does not parse or fails
 * its check leaves a default in place without stopping the rest. The key names stand in both
 * configText and readConfigText and have to match. keepUnreadableConfig moves a refused file
 * aside.
 */
#include "ViewerConfig.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ViewerLog.h"
#include "core/JsonLimits.h"
#include "qvtof/PostFilterThread.h"

namespace vsk {

namespace pt = boost::property_tree;

namespace {

// A whole text as a decimal integer within lo..hi.
std::optional<long long> integer(const std::string& text, long long lo, long long hi) {
    // Twenty characters hold the longest long long, "-9223372036854775808"; anything longer is
    // refused before it is scanned, even if it is only padded with zeros.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    // Skips one minus sign; a lone "-" then has nothing left and is refused. The digit loop below
    // keeps out what strtoll would accept by itself, leading spaces and a plus sign, while "007"
    // passes and gives 7.
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) {
        return std::nullopt;
    }
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return std::nullopt;
        }
    }
    // strtoll reports overflow through errno and does not reset it on success, so an old error
    // would make a good number fail. "9223372036854775808" passes the digit scan and is caught by
    // this check.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

// A whole text as a finite decimal number within lo..hi (checked in the field's own type).
template <typename F> std::optional<F> decimal(const std::string& text, F lo, F hi) {
    // Decimal digits, a sign, a point and an exponent only (strtod would also take hexadecimal
    // numbers, "inf" and "nan").
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return std::nullopt;
    }
    // Cleared for the same reason as in integer(). The character filter above lets through texts
    // that are no number, such as "1e" or "1-2"; strtod stops early on these, so `end` is not at
    // the terminator and they are refused.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(d)) {
        return std::nullopt;
    }
    // Narrowed before the range check, so that a bound survives being written as text. With F =
    // float and lo = 0.1f, "0.1" as a double is slightly below 0.1f and would be refused; as a
    // float it equals lo and passes. A number too large for a float is caught by the second
    // isfinite.
    const F v = static_cast<F>(d);
    if (!std::isfinite(v) || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

// Exactly these four spellings count. "True" or "yes" gives no value, and readBool then keeps what
// the field had.
std::optional<bool> boolean(const std::string& text) {
    if (text == "1" || text == "true") {
        return true;
    }
    if (text == "0" || text == "false") {
        return false;
    }
    return std::nullopt;
}

// The text stored at a dotted path such as "Camera.Record.packing". The JSON parser keeps numbers
// and true/false as their text, so 5 and "5" read alike, and hand-edited files may use either
// form.
std::optional<std::string> text(const pt::ptree& tree, const char* key) {
    const auto child = tree.get_child_optional(key);
    if (!child || !child->empty()) {
        return std::nullopt; // missing, or an object or array where a value belongs
    }
    return child->data();
}

// Leaves `field` alone when the key is missing or the text is no integer within lo..hi; a value
// out of range is not clamped. The cast does not check anything, so lo..hi has to lie within what
// T can hold.
template <typename T> void readInt(const pt::ptree& tree, const char* key, long long lo, long long hi, T& field) {
    if (const auto t = text(tree, key)) {
        if (const auto v = integer(*t, lo, hi)) {
            field = static_cast<T>(*v);
        }
    }
}

// F is deduced from both bounds and the field together, so all three must have the same type:
// float bounds such as 0.1f for a float field.
template <typename F> void readDecimal(const pt::ptree& tree, const char* key, F lo, F hi, F& field) {
    if (const auto t = text(tree, key)) {
        if (const auto v = decimal<F>(*t, lo, hi)) {
            field = *v;
        }
    }
}

// As readInt and readDecimal, for a field whose value must also pass `valid`: the post-filter
// parameters are held to the filter stage's own bounds, so that the file cannot hand the stage a
// set it refuses (which would leave every later change of the set refused as well).
template <typename T, typename Valid>
void readIntChecked(const pt::ptree& tree, const char* key, long long lo, long long hi, Valid valid, T& field) {
    // Works on a copy, so a number that is in range but fails `valid` never reaches the field.
    // When readInt takes nothing, v is still the old value and the field does not change either
    // way.
    T v = field;
    readInt(tree, key, lo, hi, v);
    if (valid(v)) {
        field = v;
    }
}

template <typename Valid> void readSigma(const pt::ptree& tree, const char* key, Valid valid, double& field) {
    // The bounds span every finite double, which leaves the decision about the range to `valid`
    // alone.
    const double big = std::numeric_limits<double>::max();
    double v = field;
    readDecimal(tree, key, -big, big, v);
    if (valid(v)) {
        field = v;
    }
}

void readBool(const pt::ptree& tree, const char* key, bool& field) {
    if (const auto t = text(tree, key)) {
        if (const auto v = boolean(*t)) {
            field = *v;
        }
    }
}

// Takes the text as it is, without asking whether the directory exists. An empty text is a value
// too and replaces the default with an empty path.
void readPath(const pt::ptree& tree, const char* key, std::filesystem::path& field) {
    if (const auto t = text(tree, key)) {
        field = *t;
    }
}

// Three elements: each one that does not parse or lies outside the range, and each missing one
// when the array has fewer than three, is the default array's first element.
template <typename T, typename Parse>
void readTriple(const pt::ptree& tree, const char* key, const std::array<T, 3>& defaults, Parse parse,
                std::array<T, 3>& field) {
    // The fallback is the first default for all three positions. With defaults {5, 6, 7}, the
    // array ["1", "x", "3"] gives {1, 5, 3}, not {1, 6, 3}.
    field = {defaults[0], defaults[0], defaults[0]};
    const auto array = tree.get_child_optional(key);
    // A short array is not used at all: ["1", "2"] leaves all three elements at the first default.
    // Elements past the third are ignored by the loop.
    if (!array || array->size() < 3) {
        return;
    }
    std::size_t i = 0;
    for (const auto& element : *array) {
        if (i == 3) {
            break;
        }
        // A nested object or array is skipped, but `i` still advances below, so the elements after
        // it keep their own positions.
        if (element.second.empty()) {
            if (const auto v = parse(element.second.data())) {
                field[i] = *v;
            }
        }
        ++i;
    }
}

// Takes an unsigned value, so a negative argument would wrap to a large number. The offsets, which
// may be negative, go through std::to_string in configText instead.
std::string number(unsigned v) {
    return std::to_string(v);
}

// Children with empty keys are how a property tree represents a JSON array; with named keys the
// writer would produce an object.
pt::ptree triple(const std::array<std::string, 3>& values) {
    pt::ptree array;
    for (const std::string& v : values) {
        pt::ptree element;
        element.put_value(v);
        array.push_back({"", element});
    }
    return array;
}

template <typename F> std::string decimalText(F v) {
    // As many digits as the type needs to come back the same.
    char buf[64];
    // That is 9 significant digits for float and 17 for double: 0.1f becomes "0.100000001", which
    // decimal<float> rounds back to the same float. The buffer has ample room for 17 digits with
    // sign, point and exponent.
    std::snprintf(buf, sizeof buf, "%.*g", std::numeric_limits<F>::max_digits10, static_cast<double>(v));
    return buf;
}

} // namespace

// Floating-point fields are compared exactly, which works across a save and a load because
// decimalText loses nothing. The fields are listed by hand: one left out here would make two
// configurations that differ only in it compare equal.
bool operator==(const ViewerConfig& a, const ViewerConfig& b) {
    return a.version.major == b.version.major && a.version.minor == b.version.minor &&
           a.version.revision == b.version.revision && a.cameraMode == b.cameraMode && a.recordDir == b.recordDir &&
           a.recordPacking == b.recordPacking && a.playbackDir == b.playbackDir && a.jumpTime == b.jumpTime &&
           a.medianEnable == b.medianEnable && a.medianKsize == b.medianKsize && a.flyingEnable == b.flyingEnable &&
           a.flyingKsize == b.flyingKsize && a.flyingLogEval == b.flyingLogEval &&
           a.flyingThreshold == b.flyingThreshold && a.flyingFastProc == b.flyingFastProc &&
           a.bilateralEnable == b.bilateralEnable && a.bilateralKsize == b.bilateralKsize &&
           a.sigmaDepth == b.sigmaDepth && a.sigmaIr == b.sigmaIr && a.sigmaSpace == b.sigmaSpace &&
           a.distortion == b.distortion && a.pcdCoord == b.pcdCoord && a.offset == b.offset &&
           a.rotation == b.rotation && a.gain == b.gain && a.gamma == b.gamma && a.windowWidth == b.windowWidth &&
           a.windowHeight == b.windowHeight;
}

// A field added here also needs its line in readConfigText, under the same key, or its saved value
// is ignored on loading.
std::string configText(const ViewerConfig& c) {
    pt::ptree root;
    // The version is that of the file layout and is written as constants, not from c.version.
    // readConfigText accepts exactly 1.1.0, so the two places have to change together.
    root.put("Version.major", "1");
    root.put("Version.minor", "1");
    root.put("Version.revision", "0");
    root.put("Camera.mode", number(c.cameraMode));
    root.put("Camera.Record.target_path", c.recordDir.string());
    root.put("Camera.Record.packing", number(c.recordPacking));
    root.put("PlayBack.target_path", c.playbackDir.string());
    root.put("PlayBack.jump_time", number(c.jumpTime));
    root.put("PostProcess.distortion", c.distortion ? "true" : "false");
    root.put("PostProcess.PointCloud.pcd_coord", number(c.pcdCoord));
    root.put_child("PostProcess.PointCloud.offset",
                   triple({std::to_string(c.offset[0]), std::to_string(c.offset[1]), std::to_string(c.offset[2])}));
    root.put_child("PostProcess.PointCloud.rotation",
                   triple({decimalText(c.rotation[0]), decimalText(c.rotation[1]), decimalText(c.rotation[2])}));
    root.put("PostFilter.Median.enable", c.medianEnable ? "true" : "false");
    root.put("PostFilter.Median.ksize", number(c.medianKsize));
    root.put("PostFilter.Bilateral.enable", c.bilateralEnable ? "true" : "false");
    root.put("PostFilter.Bilateral.ksize", number(c.bilateralKsize));
    root.put("PostFilter.Bilateral.sigma_depth", decimalText(c.sigmaDepth));
    root.put("PostFilter.Bilateral.sigma_ir", decimalText(c.sigmaIr));
    root.put("PostFilter.Bilateral.sigma_space", decimalText(c.sigmaSpace));
    root.put("PostFilter.FlyingPixel.enable", c.flyingEnable ? "true" : "false");
    root.put("PostFilter.FlyingPixel.ksize", number(c.flyingKsize));
    root.put("PostFilter.FlyingPixel.log_eval", c.flyingLogEval ? "true" : "false");
    root.put("PostFilter.FlyingPixel.threshold", number(c.flyingThreshold));
    root.put("PostFilter.FlyingPixel.fast_proc", c.flyingFastProc ? "true" : "false");
    root.put("ViewSettings.Gain", decimalText(c.gain));
    root.put("ViewSettings.Gamma", decimalText(c.gamma));
    root.put("Window.width", number(c.windowWidth));
    root.put("Window.height", number(c.windowHeight));
    std::ostringstream text;
    // Every value is a string: nothing the JSON writer could refuse.
    pt::write_json(text, root, true);
    return text.str();
}

// Returns RES_FAILED when any step fails, and then tries to remove the partial file if it was
// opened.
Result writeConfigFile(const ViewerConfig& c, const std::filesystem::path& file) {
    const std::string text = configText(c);
    // Written beside the file and renamed over it: a failed write leaves the old file whole.
    std::filesystem::path part = file;
    // Appended to the full name, so "a.json" is written as "a.json.part" in the same directory.
    // The rename therefore stays within one directory and can replace the old file in a single
    // step.
    part += ".part";
    {
        // The inner block ends the stream's life, and so closes the file, before the rename below.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            VIEWER_ERR("Failed to open %s\n", part.c_str());
            return RES_FAILED;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Pushes the buffered bytes out now, so that a full disk shows in the stream's state here;
        // an error met later in the destructor would go unnoticed.
        out.flush();
        if (!out) {
            VIEWER_ERR("Failed to write %s\n", part.c_str());
            out.close();
            std::error_code ec;
            std::filesystem::remove(part, ec);
            return RES_FAILED;
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, file, ec);
    if (ec) {
        VIEWER_ERR("Failed to replace %s : %s\n", file.c_str(), ec.message().c_str());
        // Reuses `ec` after its message has been logged; whether the removal works does not change
        // the result.
        std::filesystem::remove(part, ec);
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// RES_NOT_FOUND covers every refusal, with `out` equal to the defaults. `unreadable`, which may be
// null, gets a reason when the file is there but cannot be used; for a missing file it is left
// untouched, so a caller that passes an empty string can tell the two apart.
Result readConfigFile(const ViewerConfig& defaults, ViewerConfig& out, const std::filesystem::path& file,
                      std::string* unreadable) {
    out = defaults;
    const auto refuse = [&](const std::string& why) {
        if (unreadable != nullptr) {
            *unreadable = why;
        }
        return RES_NOT_FOUND;
    };
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(file, ec);
    // Tested before `ec`, because status() may set an error code for a missing file as well, and
    // that case must not be reported as unreadable.
    if (st.type() == std::filesystem::file_type::not_found) {
        return RES_NOT_FOUND;
    }
    // Anything but a regular file (a FIFO would block the reader) or a file too large to be ours
    // is refused before it is opened or read whole.
    if (ec || st.type() != std::filesystem::file_type::regular) {
        return refuse("not a regular file");
    }
    const std::uintmax_t bytes = std::filesystem::file_size(file, ec);
    if (ec || bytes > json::MAX_TEXT_BYTES) {
        return refuse("larger than " + std::to_string(json::MAX_TEXT_BYTES) + " bytes");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return refuse("cannot be opened");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return refuse("cannot be read");
    }
    return readConfigText(text.str(), defaults, out, unreadable);
}

// Order matters: limits before parsing, and the version before any field is taken. Each early
// return leaves `out` as the plain defaults.
Result readConfigText(const std::string& text, const ViewerConfig& defaults, ViewerConfig& out,
                      std::string* unreadable) {
    out = defaults;
    std::string why;
    // The parser recurses once per nesting level without a limit of its own.
    if (!json::withinLimits(text, why)) {
        if (unreadable != nullptr) {
            *unreadable = why;
        }
        return RES_NOT_FOUND;
    }
    pt::ptree root;
    try {
        std::istringstream in(text);
        pt::read_json(in, root);
    } catch (const pt::json_parser_error& e) {
        if (unreadable != nullptr) {
            *unreadable = "not JSON: line " + std::to_string(e.line()) + ": " + e.message();
        }
        return RES_NOT_FOUND;
    }
    // Starts from zeros rather than from the defaults' version, so a file without a readable
    // version counts as 0.0.0 and is refused. `unreadable` stays untouched here, which makes
    // another version look like a missing file to the caller. The version read is not copied to
    // `out`.
    ViewerConfig::Version version{0, 0, 0};
    readInt(root, "Version.major", 0, 255, version.major);
    readInt(root, "Version.minor", 0, 255, version.minor);
    readInt(root, "Version.revision", 0, 65535, version.revision);
    if (version.major != 1 || version.minor != 1 || version.revision != 0) {
        return RES_NOT_FOUND;
    }
    readInt(root, "Camera.mode", 0, 255, out.cameraMode);
    readPath(root, "Camera.Record.target_path", out.recordDir);
    // The lower bound of 1 means that a stored 0 keeps the default; the same holds for the jump
    // time below.
    readInt(root, "Camera.Record.packing", 1, 255, out.recordPacking);
    readPath(root, "PlayBack.target_path", out.playbackDir);
    readInt(root, "PlayBack.jump_time", 1, 255, out.jumpTime);
    readBool(root, "PostProcess.distortion", out.distortion);
    readInt(root, "PostProcess.PointCloud.pcd_coord", 0, 1, out.pcdCoord);
    readTriple(
        root, "PostProcess.PointCloud.offset", defaults.offset,
        [](const std::string& t) -> std::optional<std::int16_t> {
            const auto v = integer(t, -32768, 32767);
            return v ? std::optional<std::int16_t>(static_cast<std::int16_t>(*v)) : std::nullopt;
        },
        out.offset);
    readTriple(
        root, "PostProcess.PointCloud.rotation", defaults.rotation,
        [](const std::string& t) { return decimal<float>(t, -180.0f, 180.0f); }, out.rotation);
    // The range 0..255 is checked before the value is narrowed to the 8 bits this test takes: 259
    // is refused outright instead of wrapping to 3 and being judged as that.
    const auto ksize = [](std::uint8_t k) { return PostFilterThread::validKernelSize(k); };
    const auto sigma = [](double v) { return PostFilterThread::validSigma(v); };
    readBool(root, "PostFilter.Median.enable", out.medianEnable);
    readIntChecked(root, "PostFilter.Median.ksize", 0, 255, ksize, out.medianKsize);
    readBool(root, "PostFilter.Bilateral.enable", out.bilateralEnable);
    readIntChecked(root, "PostFilter.Bilateral.ksize", 0, 255, ksize, out.bilateralKsize);
    readSigma(root, "PostFilter.Bilateral.sigma_depth", sigma, out.sigmaDepth);
    readSigma(root, "PostFilter.Bilateral.sigma_ir", sigma, out.sigmaIr);
    readSigma(root, "PostFilter.Bilateral.sigma_space", sigma, out.sigmaSpace);
    readBool(root, "PostFilter.FlyingPixel.enable", out.flyingEnable);
    readIntChecked(root, "PostFilter.FlyingPixel.ksize", 0, 255, ksize, out.flyingKsize);
    readBool(root, "PostFilter.FlyingPixel.log_eval", out.flyingLogEval);
    readIntChecked(
        root, "PostFilter.FlyingPixel.threshold", 0, 65535,
        [](std::uint16_t t) { return PostFilterThread::validThreshold(t); }, out.flyingThreshold);
    readBool(root, "PostFilter.FlyingPixel.fast_proc", out.flyingFastProc);
    // A gain of 60 is outside 0.1..50 and leaves the default gain; it does not become 50.
    readDecimal(root, "ViewSettings.Gain", 0.1f, 50.0f, out.gain);
    readDecimal(root, "ViewSettings.Gamma", 0.1f, 5.0f, out.gamma);
    readInt(root, "Window.width", 0, 16384, out.windowWidth);
    readInt(root, "Window.height", 0, 16384, out.windowHeight);
    return RES_SUCCESS;
}

// Moves the file to its own name plus ".bad" and returns that path, or an empty path when the move
// fails and the file stays where it was. Afterwards the original name is free, so saving a new
// configuration there does not overwrite the kept text.
std::filesystem::path keepUnreadableConfig(const std::filesystem::path& file) {
    std::filesystem::path kept = file;
    kept += ".bad";
    std::error_code ec;
    // Renaming replaces an existing ".bad" file, so only the latest one is kept.
    std::filesystem::rename(file, kept, ec);
    if (ec) {
        VIEWER_ERR("Failed to keep %s as %s : %s\n", file.c_str(), kept.c_str(), ec.message().c_str());
        return {};
    }
    return kept;
}

} // namespace vsk
