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

namespace vsk {

namespace pt = boost::property_tree;

namespace {

// A whole text as a decimal integer within lo..hi.
std::optional<long long> integer(const std::string& text, long long lo, long long hi) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) {
        return std::nullopt;
    }
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return std::nullopt;
        }
    }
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
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(d)) {
        return std::nullopt;
    }
    const F v = static_cast<F>(d);
    if (!std::isfinite(v) || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

std::optional<bool> boolean(const std::string& text) {
    if (text == "1" || text == "true") {
        return true;
    }
    if (text == "0" || text == "false") {
        return false;
    }
    return std::nullopt;
}

std::optional<std::string> text(const pt::ptree& tree, const char* key) {
    const auto child = tree.get_child_optional(key);
    if (!child || !child->empty()) {
        return std::nullopt; // missing, or an object or array where a value belongs
    }
    return child->data();
}

template <typename T> void readInt(const pt::ptree& tree, const char* key, long long lo, long long hi, T& field) {
    if (const auto t = text(tree, key)) {
        if (const auto v = integer(*t, lo, hi)) {
            field = static_cast<T>(*v);
        }
    }
}

template <typename F> void readDecimal(const pt::ptree& tree, const char* key, F lo, F hi, F& field) {
    if (const auto t = text(tree, key)) {
        if (const auto v = decimal<F>(*t, lo, hi)) {
            field = *v;
        }
    }
}

void readBool(const pt::ptree& tree, const char* key, bool& field) {
    if (const auto t = text(tree, key)) {
        if (const auto v = boolean(*t)) {
            field = *v;
        }
    }
}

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
    field = {defaults[0], defaults[0], defaults[0]};
    const auto array = tree.get_child_optional(key);
    if (!array || array->size() < 3) {
        return;
    }
    std::size_t i = 0;
    for (const auto& element : *array) {
        if (i == 3) {
            break;
        }
        if (element.second.empty()) {
            if (const auto v = parse(element.second.data())) {
                field[i] = *v;
            }
        }
        ++i;
    }
}

std::string number(unsigned v) {
    return std::to_string(v);
}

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
    std::snprintf(buf, sizeof buf, "%.*g", std::numeric_limits<F>::max_digits10, static_cast<double>(v));
    return buf;
}

} // namespace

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
           a.rotation == b.rotation && a.gain == b.gain && a.gamma == b.gamma;
}

std::string configText(const ViewerConfig& c) {
    pt::ptree root;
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
    std::ostringstream text;
    // Every value is a string: nothing the JSON writer could refuse.
    pt::write_json(text, root, true);
    return text.str();
}

Result writeConfigFile(const ViewerConfig& c, const std::filesystem::path& file) {
    const std::string text = configText(c);
    // Written beside the file and renamed over it: a failed write leaves the old file whole.
    std::filesystem::path part = file;
    part += ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            VIEWER_ERR("Failed to open %s\n", part.c_str());
            return RES_FAILED;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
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
        std::filesystem::remove(part, ec);
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

Result readConfigFile(const ViewerConfig& defaults, ViewerConfig& out, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        out = defaults;
        return RES_NOT_FOUND;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return readConfigText(text.str(), defaults, out);
}

Result readConfigText(const std::string& text, const ViewerConfig& defaults, ViewerConfig& out) {
    out = defaults;
    pt::ptree root;
    try {
        std::istringstream in(text);
        pt::read_json(in, root);
    } catch (const pt::json_parser_error&) {
        return RES_NOT_FOUND;
    }
    ViewerConfig::Version version{0, 0, 0};
    readInt(root, "Version.major", 0, 255, version.major);
    readInt(root, "Version.minor", 0, 255, version.minor);
    readInt(root, "Version.revision", 0, 65535, version.revision);
    if (version.major != 1 || version.minor != 1 || version.revision != 0) {
        return RES_NOT_FOUND;
    }
    readInt(root, "Camera.mode", 0, 255, out.cameraMode);
    readPath(root, "Camera.Record.target_path", out.recordDir);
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
    readBool(root, "PostFilter.Median.enable", out.medianEnable);
    readInt(root, "PostFilter.Median.ksize", 0, 255, out.medianKsize);
    readBool(root, "PostFilter.Bilateral.enable", out.bilateralEnable);
    readInt(root, "PostFilter.Bilateral.ksize", 0, 255, out.bilateralKsize);
    const double big = std::numeric_limits<double>::max();
    readDecimal(root, "PostFilter.Bilateral.sigma_depth", -big, big, out.sigmaDepth);
    readDecimal(root, "PostFilter.Bilateral.sigma_ir", -big, big, out.sigmaIr);
    readDecimal(root, "PostFilter.Bilateral.sigma_space", -big, big, out.sigmaSpace);
    readBool(root, "PostFilter.FlyingPixel.enable", out.flyingEnable);
    readInt(root, "PostFilter.FlyingPixel.ksize", 0, 255, out.flyingKsize);
    readBool(root, "PostFilter.FlyingPixel.log_eval", out.flyingLogEval);
    readInt(root, "PostFilter.FlyingPixel.threshold", 0, 65535, out.flyingThreshold);
    readBool(root, "PostFilter.FlyingPixel.fast_proc", out.flyingFastProc);
    readDecimal(root, "ViewSettings.Gain", 0.1f, 50.0f, out.gain);
    readDecimal(root, "ViewSettings.Gamma", 0.1f, 5.0f, out.gamma);
    return RES_SUCCESS;
}

} // namespace vsk
