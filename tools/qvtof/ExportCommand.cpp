// qvtof export: one image of one frame as a file.
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Cli.h"
#include "Commands.h"
#include "record/RecReader.h"

namespace qvtof {

namespace {

constexpr const char* kHelp = R"(Usage: qvtof export REC --frame N --image KIND --format FORMAT --out FILE

Writes one image of frame N (0-based) of the recording directory REC to FILE.

Options:
  --frame N          frame index, 0 to the frame count - 1 (required)
  --image KIND       depth, ir, raw1, raw2, raw3 or raw4 (required)
  --format FORMAT    raw: the samples as unsigned 16-bit little-endian values, row by row, no
                     header; csv: one line per row, every sample followed by a comma;
                     png: a 16-bit greyscale PNG (required)
  --out FILE         file to write (required)

Exit status: 0 written, 1 the recording, frame or image is not there or FILE cannot be written,
2 bad usage.
)";

bool writeRaw(const std::string& path, const std::uint16_t* samples, std::size_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(count * sizeof(std::uint16_t)));
    out.close();
    return static_cast<bool>(out);
}

bool writeCsv(const std::string& path, const std::uint16_t* samples, std::uint16_t width, std::uint16_t height) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    for (std::uint16_t row = 0; row < height && out; ++row) {
        line.clear();
        for (std::uint16_t col = 0; col < width; ++col) {
            line += std::to_string(samples[static_cast<std::size_t>(row) * width + col]);
            line += ',';
        }
        line += '\n';
        out << line;
    }
    out.close();
    return static_cast<bool>(out);
}

bool writePng(const std::string& path, std::uint16_t* samples, std::uint16_t width, std::uint16_t height) {
    const cv::Mat image(height, width, CV_16UC1, samples);
    try {
        return cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        return false;
    }
}

} // namespace

int runExport(const std::vector<std::string>& argv) {
    const char* cmd = "export";
    const Args args(argv, {"frame", "image", "format", "out"}, {});
    if (const auto status = startCommand(args, cmd, kHelp)) {
        return *status;
    }
    for (const char* required : {"frame", "image", "format", "out"}) {
        if (!args.value(required)) {
            return usage(cmd, std::string("--") + required + " is required");
        }
    }
    std::string bad;
    const auto index = static_cast<std::uint32_t>(args.number("frame", 0, 0, 0xFFFFFFFFu, bad));
    if (!bad.empty()) {
        return usage(cmd, bad);
    }
    const auto kind = parseImageKind(*args.value("image"));
    if (!kind) {
        return usage(cmd, "--image must be depth, ir, raw1, raw2, raw3 or raw4, not '" + *args.value("image") + "'");
    }
    const std::string format = *args.value("format");
    if (format != "raw" && format != "csv" && format != "png") {
        return usage(cmd, "--format must be raw, csv or png, not '" + format + "'");
    }
    const std::string out = *args.value("out");

    std::filesystem::path dir;
    if (const auto status = recordingDir(args, cmd, dir)) {
        return *status;
    }
    vsk::rec::RecReader reader;
    if (reader.load(dir) != vsk::RES_SUCCESS) {
        fail(cmd, dir.string() + " is not a playable recording (see the message above)");
        return EXIT_FAILED;
    }
    const vsk::rec::RecLayout& layout = reader.layout();
    const vsk::ImageFormat& f = layout.info.formats[*kind];
    if (!vsk::rec::slotUsed(f)) {
        fail(cmd, std::string("the recording has no ") + imageKindName(*kind) + " image (it holds " +
                      outKindName(layout.info.outKind) + ")");
        return EXIT_FAILED;
    }
    if (index >= layout.total) {
        fail(cmd, "frame " + std::to_string(index) + " is beyond the recording's " + std::to_string(layout.total) +
                      " frames");
        return EXIT_FAILED;
    }
    vsk::Frame frame;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(layout.info.formats[k].pixels, 0);
    }
    if (reader.seekImgFile(index) != vsk::RES_SUCCESS || reader.readFrame(frame) != vsk::RES_SUCCESS) {
        fail(cmd, "frame " + std::to_string(index) + " cannot be read");
        return EXIT_FAILED;
    }
    std::uint16_t* samples = frame.images[*kind].data.data();
    bool ok = false;
    if (format == "raw") {
        ok = writeRaw(out, samples, f.pixels);
    } else if (format == "csv") {
        ok = writeCsv(out, samples, f.width, f.height);
    } else {
        ok = writePng(out, samples, f.width, f.height);
    }
    if (!ok) {
        fail(cmd, "cannot write " + out);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

} // namespace qvtof
