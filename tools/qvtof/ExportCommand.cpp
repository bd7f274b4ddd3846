// qvtof export: one image of one frame as a file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Cli.h"
#include "Commands.h"
#include "qvtof/LensConv.h"
#include "record/RecReader.h"

namespace qvtof {

namespace {

// Checks an export command line, reads one frame of a recording and writes it as raw samples, CSV,
// PNG or an ASCII point cloud. runExport drives everything: option checks come first with usage
// errors, then the recording is loaded, the image kind and frame index are checked against its
// layout, and the frame is read into buffers sized from that layout. The three image writers take
// those samples directly and report success as a bool, while the point cloud path goes through the
// lens conversion and prints its own errors. The output file is opened only inside a writer, so a
// command refused earlier leaves an existing file untouched.
constexpr const char* kHelp = R"(Usage: qvtof export REC --frame N --image KIND --format FORMAT --out FILE
       qvtof export REC --frame N --format ply [--undistort] [--world --offset X,Y,Z --rotation RX,RY,RZ] --out FILE

Writes one image of frame N (0-based) of the recording directory REC to FILE, or the frame's point
cloud.

Options:
  --frame N          frame index, 0 to the frame count - 1 (required)
  --image KIND       depth, ir, raw1, raw2, raw3 or raw4 (required for an image)
  --format FORMAT    raw: the samples as unsigned 16-bit little-endian values, row by row, no
                     header; csv: one line per row, every sample followed by a comma;
                     png: a 16-bit greyscale PNG; ply: the point cloud of the depth image as an
                     ASCII PLY file, one vertex per pixel with depth (x, y, z in millimetres:
                     x right, y up, z along the optical axis), coloured grey from IR when the
                     recording has IR (required)
  --undistort        correct the lens distortion before building the point cloud (unless the
                     recording is corrected already)
  --world            world coordinates: the camera frame rotated by RX, RY, RZ degrees about
                     x, y and z (in that order) and shifted by X, Y, Z millimetres
  --offset X,Y,Z     world origin shift, each -32768 to 32767 (default 0,0,0)
  --rotation RX,RY,RZ  world rotation (default 0,0,0)
  --out FILE         file to write (required)

Exit status: 0 written, 1 the recording, frame or image is not there or FILE cannot be written,
2 bad usage.
)";

// A failed open needs no test of its own: the stream is then in a failed state, write does nothing
// and the final check returns false. The length is in bytes, so 4 samples make 8.
bool writeRaw(const std::string& path, const std::uint16_t* samples, std::size_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples), static_cast<std::streamsize>(count * sizeof(std::uint16_t)));
    // Closing flushes what is still buffered, so the state has to be tested afterwards; a disk
    // that fills up on the last block would otherwise go unnoticed.
    out.close();
    return static_cast<bool>(out);
}

// Builds each row in one reused string and writes it whole. The loop also tests the stream, so a
// failed open or write ends it early and the result is false.
bool writeCsv(const std::string& path, const std::uint16_t* samples, std::uint16_t width, std::uint16_t height) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string line;
    for (std::uint16_t row = 0; row < height && out; ++row) {
        line.clear();
        for (std::uint16_t col = 0; col < width; ++col) {
            // Samples lie row by row without padding: with width 3, row 2, column 1 is sample 2 *
            // 3 + 1 = 7. The cast widens the product before it is computed, as two 16-bit factors
            // could overflow int.
            line += std::to_string(samples[static_cast<std::size_t>(row) * width + col]);
            line += ',';
        }
        line += '\n';
        out << line;
    }
    out.close();
    return static_cast<bool>(out);
}

// Three comma-separated numbers.
bool parseTriple(const std::string& text, double v[3]) {
    char extra = 0;
    // The trailing %c catches leftover text. "1,2,3" converts three items and passes, "1,2,3x"
    // converts four and "1,2" only two, so both are refused. v may be partly overwritten on
    // failure, so callers must not use it then.
    return std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &extra) == 3;
}

// Writes one vertex per valid point, with a grey colour when ir is given. A non-null ir must hold
// a sample for every entry of pcd.points, since both are read with the same index.
bool writePly(const std::string& path, const vsk::PcdData& pcd, const std::uint16_t* ir) {
    // The header states the vertex count ahead of the data, so the valid points are counted in a
    // first pass. This test and the one that skips points below must stay in step, or the count
    // would not match the lines written.
    std::size_t valid = 0;
    for (const vsk::Point3d& p : pcd.points) {
        valid += p.invalid != vsk::PCD_INVALID ? 1 : 0;
    }
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "ply\nformat ascii 1.0\nelement vertex %zu\nproperty float x\nproperty float y\nproperty float z\n",
                 valid);
    if (ir != nullptr) {
        std::fprintf(f, "property uchar red\nproperty uchar green\nproperty uchar blue\n");
    }
    std::fprintf(f, "end_header\n");
    for (std::size_t i = 0; i < pcd.points.size(); ++i) {
        const vsk::Point3d& p = pcd.points[i];
        if (p.invalid == vsk::PCD_INVALID) {
            continue;
        }
        if (ir != nullptr) {
            // 12-bit amplitudes shown as 8-bit grey.
            const unsigned grey = std::min(255u, static_cast<unsigned>(ir[i]) / 16u);
            std::fprintf(f, "%.5f %.5f %.5f %u %u %u\n", p.x, p.y, p.z, grey, grey, grey);
        } else {
            std::fprintf(f, "%.5f %.5f %.5f\n", p.x, p.y, p.z);
        }
    }
    // Buffered text may reach the disk only here, so the result of fclose decides whether the
    // write worked.
    return std::fclose(f) == 0;
}

bool writePng(const std::string& path, std::uint16_t* samples, std::uint16_t width, std::uint16_t height) {
    // The Mat only wraps the caller's buffer, which must outlive it. OpenCV takes rows before
    // columns, hence height first.
    const cv::Mat image(height, width, CV_16UC1, samples);
    try {
        // imwrite can fail by returning false or by throwing; both end up as false, so the caller
        // has a single failure path.
        return cv::imwrite(path, image);
    } catch (const cv::Exception&) {
        return false;
    }
}

// Builds and writes the point cloud of `frame`; nothing when it worked, else the exit status.
std::optional<int> exportPointCloud(const vsk::rec::RecLayout& layout, vsk::Frame& frame, bool undistort, bool world,
                                    const double offset[3], const double rotation[3], const std::string& out) {
    const char* cmd = "export";
    const vsk::rec::RecInfo& info = layout.info;
    vsk::LensConv lens;
    // The lens parameters are set first and the depth format only if they were accepted; one check
    // then covers both calls, and r names the step that failed.
    vsk::Result r = lens.setLensPrm(info.lens, info.fov);
    if (r == vsk::RES_SUCCESS) {
        r = lens.setFormat(info.formats[vsk::IMG_DEPTH]);
    }
    if (r != vsk::RES_SUCCESS) {
        fail(cmd, std::string("the recording's lens parameters cannot be used (") + vsk::resultName(r) + ")");
        return EXIT_FAILED;
    }
    vsk::ImageData depth = frame.images[vsk::IMG_DEPTH];
    vsk::ImageData ir = frame.images[vsk::IMG_IR];
    // IR colours the cloud only when it has as many pixels as depth, because writePly looks up the
    // grey value by the index of the point. With a different size the cloud is written without
    // colour.
    const bool hasIr = vsk::rec::slotUsed(info.formats[vsk::IMG_IR]) &&
                       info.formats[vsk::IMG_IR].pixels == info.formats[vsk::IMG_DEPTH].pixels;
    // A recording whose images were already corrected is left alone, as a second correction would
    // distort it again. The inputs come from frame.images and the results go to the local images.
    // IR is corrected along with depth so that each grey value still belongs to its point.
    if (undistort && !info.lens.cam_dist) {
        vsk::ImageData corrected = depth;
        r = lens.correctDist(frame.images[vsk::IMG_DEPTH], true, corrected);
        if (r == vsk::RES_SUCCESS && hasIr) {
            r = lens.correctDist(frame.images[vsk::IMG_IR], false, ir);
        }
        if (r != vsk::RES_SUCCESS) {
            fail(cmd, std::string("distortion correction failed (") + vsk::resultName(r) + ")");
            return EXIT_FAILED;
        }
        depth = std::move(corrected);
    }
    vsk::PcdData pcd;
    // The cloud gets one entry per depth sample before the conversion fills it, which keeps point
    // i matched to pixel i.
    pcd.points.assign(depth.data.size(), vsk::Point3d{});
    if (world) {
        vsk::PosOrgRotation pos;
        // lround rounds halves away from zero, so 12.5 becomes 13 and -12.5 becomes -13. The
        // narrowing to 16 bits relies on the range check runExport makes before calling.
        pos.offset = {static_cast<std::int16_t>(std::lround(offset[0])),
                      static_cast<std::int16_t>(std::lround(offset[1])),
                      static_cast<std::int16_t>(std::lround(offset[2]))};
        pos.rotation = {static_cast<float>(rotation[0]), static_cast<float>(rotation[1]),
                        static_cast<float>(rotation[2])};
        r = lens.setPosOrgRotation(pos);
        if (r != vsk::RES_SUCCESS) {
            fail(cmd, std::string("the world rotation is refused (") + vsk::resultName(r) + ")");
            return EXIT_FAILED;
        }
        r = lens.convPcdWorld(depth, pcd);
    } else {
        r = lens.convPcdCamera(depth, pcd);
    }
    if (r != vsk::RES_SUCCESS) {
        fail(cmd, std::string("point cloud conversion failed (") + vsk::resultName(r) + ")");
        return EXIT_FAILED;
    }
    if (!writePly(out, pcd, hasIr ? ir.data.data() : nullptr)) {
        fail(cmd, "cannot write " + out);
        return EXIT_FAILED;
    }
    return std::nullopt;
}

} // namespace

int runExport(const std::vector<std::string>& argv) {
    const char* cmd = "export";
    const Args args(argv, {"frame", "image", "format", "out", "offset", "rotation"}, {"undistort", "world"});
    if (const auto status = startCommand(args, cmd, kHelp)) {
        return *status;
    }
    // Worked out ahead of the required options because a point cloud always comes from depth and
    // so needs no --image.
    const bool ply = args.value("format") && *args.value("format") == "ply";
    // Once this loop has passed, frame, format and out are present, and image too unless the
    // format is ply. The unchecked dereferences further down depend on that.
    for (const char* required : {"frame", "image", "format", "out"}) {
        if (!args.value(required) && !(ply && std::string(required) == "image")) {
            return usage(cmd, std::string("--") + required + " is required");
        }
    }
    double offset[3] = {0, 0, 0};
    double rotation[3] = {0, 0, 0};
    // The world origin is held in 16 bits per axis: a value beyond would wrap to another place.
    const auto offsetFits = [](const double v[3]) {
        // The limits are tested after rounding, with the same rule for halves as lround: 32767.4
        // passes as 32767, while 32767.5 would become 32768 and is refused. Infinities and NaN are
        // turned away first.
        return std::all_of(v, v + 3, [](double x) {
            return std::isfinite(x) && std::round(x) >= -32768.0 && std::round(x) <= 32767.0;
        });
    };
    if (const auto o = args.value("offset"); o && (!parseTriple(*o, offset) || !offsetFits(offset))) {
        return usage(cmd, "--offset must be X,Y,Z in millimetres, each from -32768 to 32767, not '" + *o + "'");
    }
    if (const auto o = args.value("rotation"); o && !parseTriple(*o, rotation)) {
        return usage(cmd, "--rotation must be RX,RY,RZ in degrees, not '" + *o + "'");
    }
    if ((args.value("offset") || args.value("rotation")) && !args.has("world")) {
        return usage(cmd, "--offset and --rotation place world coordinates: add --world");
    }
    if (!ply && (args.has("world") || args.has("undistort"))) {
        return usage(cmd, "--world and --undistort apply to --format ply");
    }
    std::string bad;
    const auto index = static_cast<std::uint32_t>(args.number("frame", 0, 0, 0xFFFFFFFFu, bad));
    if (!bad.empty()) {
        return usage(cmd, bad);
    }
    // For ply the kind is fixed to depth, so the error below, which dereferences --image, is
    // reached only for the other formats.
    const auto kind = ply ? std::optional<vsk::ImageKind>(vsk::IMG_DEPTH) : parseImageKind(*args.value("image"));
    if (!kind) {
        return usage(cmd, "--image must be depth, ir, raw1, raw2, raw3 or raw4, not '" + *args.value("image") + "'");
    }
    const std::string format = *args.value("format");
    if (format != "raw" && format != "csv" && format != "png" && format != "ply") {
        return usage(cmd, "--format must be raw, csv, png or ply, not '" + format + "'");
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
    // Indices start at 0, so a recording of 100 frames accepts 0 to 99.
    if (index >= layout.total) {
        fail(cmd, "frame " + std::to_string(index) + " is beyond the recording's " + std::to_string(layout.total) +
                      " frames");
        return EXIT_FAILED;
    }
    vsk::Frame frame;
    // Every kind gets a buffer of its recorded pixel count before the read, not just the one being
    // exported, since a point cloud may use IR as well as depth.
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        frame.images[k].data.assign(layout.info.formats[k].pixels, 0);
    }
    // The seek must come first to place the reader on the wanted frame; if it fails, the read is
    // not attempted.
    if (reader.seekImgFile(index) != vsk::RES_SUCCESS || reader.readFrame(frame) != vsk::RES_SUCCESS) {
        fail(cmd, "frame " + std::to_string(index) + " cannot be read");
        return EXIT_FAILED;
    }
    std::uint16_t* samples = frame.images[*kind].data.data();
    bool ok = false;
    if (format == "ply") {
        const auto r = exportPointCloud(layout, frame, args.has("undistort"), args.has("world"), offset, rotation, out);
        // A returned status means the message is already printed, so it is passed straight on.
        // Otherwise the file is written and ok is set, which skips the general write error below.
        if (r) {
            return *r;
        }
        ok = true;
    } else if (format == "raw") {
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
