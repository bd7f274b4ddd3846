/*
 * Saves a snapshot of the viewer's pictures into a new, time-stamped directory, first making sure
 * that the disk has room for it. A save runs strictly in order: init checks the target, fills
 * estimate_ and sets dir_, then the JSON description, the images and the point cloud are built in
 * memory and handed to writeFile. The later steps rely on that state, because dir_ gives every
 * output path and estimate_ the buffer size of each image and point cloud file. The first failing
 * step ends the save and its result goes back to the caller, with a log line at each level.
 */
#include "SnapshotWriter.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ViewerLog.h"
#include "qvtof/Camera.h"

namespace vsk {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

// Guards g_query, which is shared by all writers in the process because setSpaceQuery is static.
std::mutex g_queryMutex;
SnapshotWriter::SpaceQuery g_query;

// Uses the error_code overload of fs::space, so a failing query becomes RES_FAILED instead of an
// exception. On failure bytes is left untouched.
Result realSpace(const fs::path& path, std::uint64_t& bytes) {
    std::error_code ec;
    const fs::space_info info = fs::space(path, ec);
    if (ec) {
        viewerLog("checkDiskCapacity", __LINE__, "Cannot read the free space of %s : %s\n", path.c_str(),
                  ec.message().c_str());
        return RES_FAILED;
    }
    bytes = info.available;
    return RES_SUCCESS;
}

// Copies the query under the lock and calls it after the lock is released. A query may therefore
// be slow, or call setSpaceQuery itself, without blocking or deadlocking on g_queryMutex. An empty
// function falls through to realSpace.
Result availableSpace(const fs::path& path, std::uint64_t& bytes) {
    SnapshotWriter::SpaceQuery q;
    {
        std::lock_guard<std::mutex> lock(g_queryMutex);
        q = g_query;
    }
    return q ? q(path, bytes) : realSpace(path, bytes);
}

// Indexed by image kind when the JSON is written, so the order must follow the IMG_ constants.
const char* const kImageNames[IMG_KIND_NUM] = {"Depth", "IR", "Raw G1", "Raw G2", "Raw G3", "Raw G4"};

// Upper estimate of a CSV file's size: a mean value takes at most six characters, as in "65535,",
// and each row gets two more for its line end. A 640 x 480 image gives 2 * 480 + 6 * 307200 =
// 1844160 bytes, or 2765760 with the nine characters allowed per deviation value.
std::uint64_t csvSize(const ImageFormat& f, bool deviation) {
    return 2ull * f.height + (deviation ? 9ull : 6ull) * f.pixels;
}

// Writes values as the file's JSON writer does: every value a string.
template <typename T> void put(pt::ptree& tree, const std::string& key, T value) {
    tree.put(key, std::to_string(value));
}
void putBool(pt::ptree& tree, const std::string& key, bool value) {
    tree.put(key, value ? "true" : "false");
}

// Builds a JSON array: property_tree writes children with empty keys as array elements, so the
// empty string in each pair is required.
template <typename T> pt::ptree array(std::initializer_list<T> values) {
    pt::ptree a;
    for (T v : values) {
        pt::ptree item;
        item.put_value(std::to_string(v));
        a.push_back(std::make_pair("", item));
    }
    return a;
}

} // namespace

void SnapshotWriter::setSpaceQuery(SpaceQuery query) {
    std::lock_guard<std::mutex> lock(g_queryMutex);
    g_query = std::move(query);
}

// ---------------------------------------------------------------------------------------------
// Checks and the directory
// ---------------------------------------------------------------------------------------------

SnapshotWriter::Estimate SnapshotWriter::estimate(const ImageFormats& formats, bool binary) {
    // Works from the formats alone and touches no file, so it can run before the directory exists.
    // The per-kind sizes are filled for every kind, even one without pixels, while the sum takes
    // in only kinds that have pixels.
    Estimate e;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        // Every raw image is the size of the first raw format.
        const ImageFormat& f = k >= IMG_RAW_G1 ? formats[IMG_RAW_G1] : formats[k];
        e.mean[k] = binary ? f.size : csvSize(f, false);
        e.stdDev[k] = binary ? f.size : csvSize(f, true);
    }
    const ImageFormat& depth = formats[IMG_DEPTH];
    if (depth.pixels != 0) {
        // Allows 154 bytes for each point's line and 179 for the PLY header. A depth image of
        // 307200 pixels gives 154 * 307200 + 179 = 47308979 bytes.
        e.pointCloud = 154ull * depth.pixels + 179ull;
        e.sum += e.mean[IMG_DEPTH] + e.stdDev[IMG_DEPTH] + e.pointCloud;
    }
    if (formats[IMG_IR].pixels != 0)
        e.sum += e.mean[IMG_IR];
    // The four raw images share the first raw format, so one size times four stands for them all,
    // and a first raw format without pixels leaves raw data out of the sum.
    if (formats[IMG_RAW_G1].pixels != 0)
        e.sum += 4 * e.mean[IMG_RAW_G1];
    return e;
}

// Follows symbolic links, so a link to a directory is accepted. A path whose status cannot be read
// is reported like a missing one, since fs::exists is false for an unknown status. Both refusals
// return RES_NOT_FOUND and differ only in the log.
Result SnapshotWriter::checkFilePath(const fs::path& dir) {
    std::error_code ec;
    const fs::file_status st = fs::status(dir, ec);
    if (dir.empty() || !fs::exists(st)) {
        viewerLog("checkFilePath", __LINE__, "%s is not exists\n", dir.c_str());
        return RES_NOT_FOUND;
    }
    if (!fs::is_directory(st)) {
        viewerLog("checkFilePath", __LINE__, "%s is not directory\n", dir.c_str());
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

// Stores the estimate in estimate_ as well as testing it. The save functions later take their
// buffer sizes from there, so this must run before any image or point cloud is written.
Result SnapshotWriter::checkDiskCapacity(const fs::path& dir, const ImageFormats& formats, bool binary) {
    estimate_ = estimate(formats, binary);
    std::uint64_t available = 0;
    const Result r = availableSpace(dir, available);
    if (r != RES_SUCCESS)
        return r;
    const unsigned long long a = available, sum = estimate_.sum;
    // Must come before the subtraction below: both values are unsigned, so a shortage would wrap
    // round to a huge surplus and pass.
    if (available < estimate_.sum) {
        viewerLog("checkDiskCapacity", __LINE__, "insufficient disk space : available = %llu sum = %llu\n", a, sum);
        return RES_FULL;
    }
    // Keeps at least 1000000000 bytes free after the snapshot. With a sum of 50000000, 1050000000
    // available bytes pass and 1049999999 give RES_FULL.
    if (available - estimate_.sum <= 999999999ull) {
        viewerLog("checkDiskCapacity", __LINE__, "disk space is under limit size : available = %llu sum = %llu\n", a,
                  sum);
        return RES_FULL;
    }
    return RES_SUCCESS;
}

// Names the directory after the local time in whole seconds, so a second save under the same
// parent within one second meets an existing name and is refused. dir_ is set only once the
// directory has been created.
Result SnapshotWriter::createDirectory(const fs::path& dir) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::strftime(name, sizeof name, "Snapshot_%Y%m%d_%H%M%S", &local);
    const fs::path path = dir / name;
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link with this name counts as
    // existing.
    if (fs::exists(fs::symlink_status(path, ec))) {
        viewerLog("createDirectory", __LINE__, "%s is already exists\n", path.c_str());
        return RES_INVALID_PARAM;
    }
    // create_directory also returns false, without an error, when the directory already exists, so
    // one that appears after the check above is still not reused.
    if (!fs::create_directory(path, ec)) {
        viewerLog("createDirectory", __LINE__, "create_directory(%s) failed\n", path.c_str());
        return RES_FAILED;
    }
    dir_ = path;
    return RES_SUCCESS;
}

// Runs the two checks before creating anything, so a bad path or a full disk leaves no empty
// directory behind.
Result SnapshotWriter::init(const fs::path& dir, const ImageFormats& formats, bool binary) {
    Result r = checkFilePath(dir);
    if (r != RES_SUCCESS) {
        viewerLog("init", __LINE__, "checkFilePath error : ret=%d\n", r);
        return r;
    }
    r = checkDiskCapacity(dir, formats, binary);
    if (r != RES_SUCCESS) {
        viewerLog("init", __LINE__, "checkDispCapacity error : ret=%d\n", r);
        return r;
    }
    r = createDirectory(dir);
    if (r != RES_SUCCESS)
        viewerLog("init", __LINE__, "createDirectory error : ret=%d\n", r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------------------------

Result SnapshotWriter::save(const fs::path& dir, const SnapshotInfo& info, const ImageFormats& formats,
                            const DrawThread::Windows& windows, PlFw* pl) {
    // Forgets the previous snapshot first. If init fails, directory() is then empty rather than
    // naming an older one.
    dir_.clear();
    Result r = init(dir, formats, info.fileFormat == 0);
    if (r != RES_SUCCESS) {
        viewerLog("save", __LINE__, "Invalid argument : %d\n", r);
        return r;
    }
    // The JSON goes first, so a null pl or a failing device query stops the save before any
    // picture is written. The new directory exists by then and stays.
    if ((r = saveInfoJson(info, formats, pl)) != RES_SUCCESS) {
        viewerLog("save", __LINE__, "Failed to save json : %d\n", r);
        return r;
    }
    // A format without pixels means that the image is not part of this mode and is skipped. For
    // the others the window pointer is dereferenced without a test, so the caller must supply
    // those windows.
    if (formats[IMG_DEPTH].pixels != 0) {
        if ((r = saveImage(IMG_DEPTH, "Depth", *windows[0], formats[IMG_DEPTH], info)) != RES_SUCCESS) {
            viewerLog("save", __LINE__, "Failed to save Depth : ret=%d\n", r);
            return r;
        }
        // The point cloud window is held as a general image window. The cast yields null for a
        // missing window or one of another type, and the save then ends with RES_INVALID_ARG.
        const auto* pcd = dynamic_cast<const DrawPcd*>(windows[6].get());
        if ((r = pcd ? savePcd(*pcd) : RES_INVALID_ARG) != RES_SUCCESS) {
            viewerLog("save", __LINE__, "Failed to save Point Cloud : ret=%d\n", r);
            return r;
        }
    }
    if (formats[IMG_IR].pixels != 0 &&
        (r = saveImage(IMG_IR, "Ir", *windows[1], formats[IMG_IR], info)) != RES_SUCCESS) {
        viewerLog("save", __LINE__, "Failed to save IR : ret=%d\n", r);
        return r;
    }
    // Raw windows sit at the same index as their image kind, so k selects both the window and the
    // format.
    for (std::size_t k = IMG_RAW_G1; k <= IMG_RAW_G4; ++k) {
        if (formats[k].pixels == 0)
            continue;
        if ((r = saveImage(k, "Raw", *windows[k], formats[k], info)) != RES_SUCCESS) {
            viewerLog("save", __LINE__, "Failed to save RAW%u : ret=%d\n", static_cast<unsigned>(k - 1), r);
            return r;
        }
    }
    return RES_SUCCESS;
}

// Sends one complete block of memory to a file, replacing any content. bufferSize only tunes the
// stream's buffer and need not equal size, so a wrong estimate costs speed and not data.
// RES_NOT_FOUND means the file did not open, RES_FAILED that writing or closing failed.
Result SnapshotWriter::writeFile(const fs::path& path, std::uint64_t bufferSize, bool binary, const char* data,
                                 std::size_t size) {
    // One output buffer of the file's estimated size: the file goes out in as few writes as
    // possible while the GUI waits.
    buffer_.resize(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 1));
    std::ofstream out;
    // Must precede open, because the standard library may ignore a buffer set on an open file. The
    // stream keeps a bare pointer into buffer_, which therefore must not be resized while out is
    // in use.
    out.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    out.open(path, binary ? std::ios::binary | std::ios::trunc : std::ios::trunc);
    if (!out) {
        viewerLog("openFile", __LINE__, "Failed to open : %s\n", path.c_str());
        return RES_NOT_FOUND; // distinguishes "could not open" for the callers' messages
    }
    out.write(data, static_cast<std::streamsize>(size));
    // Closing flushes what is still buffered and sets the fail bit on error. Testing the stream
    // only after this catches a disk that fills up at the last moment.
    out.close();
    return out ? RES_SUCCESS : RES_FAILED;
}

// Deviation files are written only for snapshots of more than one frame. A fileFormat of 0 selects
// binary and any other value CSV.
Result SnapshotWriter::saveImage(std::size_t kind, const std::string& name, const DrawImage& image,
                                 const ImageFormat& format, const SnapshotInfo& info) {
    const bool withStd = info.frameCount > 1;
    return info.fileFormat == 0 ? saveBin(kind, name, image, format, withStd)
                                : saveCsv(kind, name, image, format, withStd);
}

namespace {

// The file name of an image: "DepthImg", "IrStd", "RawImg3" ... with the extension.
std::string fileName(std::size_t kind, const std::string& name, const char* what, const char* ext) {
    // Only raw kinds get a number, counted from the kind's index, so the four raw files do not
    // overwrite each other.
    std::string n = name + what;
    if (kind >= IMG_RAW_G1)
        n += std::to_string(kind - 1);
    return n + ext;
}

// `samples` sized to the format (a window without a picture yet gives zeros).
std::vector<std::uint16_t> fitted(std::vector<std::uint16_t> samples, const ImageFormat& f) {
    samples.resize(f.pixels, 0);
    return samples;
}

} // namespace

// Writes bare 16-bit samples in the machine's byte order, without a header. A reader needs the
// width and height from SnapshotInfo.json. The samples are padded or cut to the format's pixel
// count, so the file length always matches the format.
Result SnapshotWriter::saveBin(std::size_t kind, const std::string& name, const DrawImage& image,
                               const ImageFormat& format, bool withStd) {
    // kind indexes the arrays of estimate_ below, so a larger value must be turned away first.
    if (kind >= IMG_KIND_NUM)
        return RES_INVALID_PARAM;
    const std::vector<std::uint16_t> mean = fitted(image.latest(), format);
    Result r = writeFile(dir_ / fileName(kind, name, "Img", ".raw"), estimate_.mean[kind], true,
                         reinterpret_cast<const char*>(mean.data()), mean.size() * sizeof(std::uint16_t));
    if (r != RES_SUCCESS) {
        // Open and write failures differ only in the log text, and callers see RES_FAILED for
        // both.
        viewerLog("saveBin", __LINE__, r == RES_NOT_FOUND ? "Failed to open(Ave)\n" : "Failed to write(Ave)\n");
        return RES_FAILED;
    }
    if (!withStd)
        return RES_SUCCESS;
    const std::vector<std::uint16_t> dev = fitted(image.stdDev(), format);
    r = writeFile(dir_ / fileName(kind, name, "Std", ".raw"), estimate_.stdDev[kind], true,
                  reinterpret_cast<const char*>(dev.data()), dev.size() * sizeof(std::uint16_t));
    if (r != RES_SUCCESS) {
        viewerLog("saveBin", __LINE__, r == RES_NOT_FOUND ? "Failed to open(Std)\n" : "Failed to write(Std)\n");
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// Writes one text line per row, with a comma after every value including the last. Samples beyond
// the end of the vector are written as 0, so the table always has width x height values: two
// samples 7 and 9 in a 2 x 2 image give "7,9," and "0,0,".
std::string SnapshotWriter::csvText(const std::vector<std::uint16_t>& samples, unsigned width, unsigned height) {
    std::string out;
    out.reserve(static_cast<std::size_t>(width) * height * 6 + height * 2);
    // Room for the longest value, "65535,", and its terminating zero.
    char num[8];
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const int n = std::snprintf(num, sizeof num, "%u,", i < samples.size() ? samples[i] : 0u);
            out.append(num, static_cast<std::size_t>(n));
        }
        out += '\n';
    }
    return out;
}

// Same sequence as saveBin, but csvText does the padding, so the samples are not resized
// beforehand.
Result SnapshotWriter::saveCsv(std::size_t kind, const std::string& name, const DrawImage& image,
                               const ImageFormat& format, bool withStd) {
    if (kind >= IMG_KIND_NUM)
        return RES_INVALID_PARAM;
    std::string text = csvText(image.latest(), format.width, format.height);
    Result r =
        writeFile(dir_ / fileName(kind, name, "Img", ".csv"), estimate_.mean[kind], true, text.data(), text.size());
    if (r != RES_SUCCESS) {
        viewerLog("saveCsv", __LINE__, r == RES_NOT_FOUND ? "Failed to open(Ave)\n" : "Failed to write(Ave)\n");
        return RES_FAILED;
    }
    if (!withStd)
        return RES_SUCCESS;
    text = csvText(image.stdDev(), format.width, format.height);
    r = writeFile(dir_ / fileName(kind, name, "Std", ".csv"), estimate_.stdDev[kind], true, text.data(), text.size());
    if (r != RES_SUCCESS) {
        viewerLog("saveCsv", __LINE__, r == RES_NOT_FOUND ? "Failed to open(Std)\n" : "Failed to write(Std)\n");
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// Negates z and takes the colour from the invalid field, which holds red in its lowest byte, then
// green, then blue. A value of 0xFF8040 is written as "64 128 255".
std::string SnapshotWriter::plyLine(const Point3d& p) {
    char line[128];
    std::snprintf(line, sizeof line, "%.5f %.5f %.5f %u %u %u\n", static_cast<double>(p.x), static_cast<double>(p.y),
                  static_cast<double>(-p.z), p.invalid & 0xFFu, (p.invalid >> 8) & 0xFFu, (p.invalid >> 16) & 0xFFu);
    return line;
}

// The vertex count in the header comes from the same vector as the lines, one line per point, so
// the two always agree. The 48 bytes per point are only a reservation, and longer lines make the
// string grow.
std::string SnapshotWriter::plyText(const std::vector<Point3d>& points) {
    std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(points.size()) +
                       "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                       "property uchar green\nproperty uchar blue\nend_header\n";
    text.reserve(text.size() + points.size() * 48);
    for (const Point3d& p : points)
        text += plyLine(p);
    return text;
}

Result SnapshotWriter::savePcd(const DrawPcd& pcd) {
    std::vector<Point3d> points;
    pcd.copyColored(points);
    const std::string text = plyText(points);
    const Result r = writeFile(dir_ / "PointCloud.ply", estimate_.pointCloud, false, text.data(), text.size());
    if (r != RES_SUCCESS) {
        viewerLog("savePcd", __LINE__,
                  r == RES_NOT_FOUND ? "Failed to open Point Cloud\n" : "Failed to write Point Cloud\n");
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// SnapshotInfo.json
// ---------------------------------------------------------------------------------------------

std::string SnapshotWriter::infoJsonText(const SnapshotInfo& info, const ImageFormats& formats, const DeviceInfo& dev,
                                         const LensInfo& lens, const CamFov& fov, const ModeInfo& mode) {
    // Dots in a key open nested objects, so "Device.firm_ver.major" lands three levels deep.
    // Children keep the order in which they are added, so moving a line here also moves the entry
    // in the file.
    pt::ptree t;
    put(t, "Snapshot.frame_count", unsigned{info.frameCount});
    put(t, "Device.hw_kind", dev.hw_kind);
    put(t, "Device.serial_no", dev.serial_no);
    put(t, "Device.adjust_no", dev.adjust_no);
    put(t, "Device.firm_ver.major", unsigned{dev.firm_ver.major});
    put(t, "Device.firm_ver.minor", unsigned{dev.firm_ver.minor});
    put(t, "Device.firm_ver.revision", unsigned{dev.firm_ver.revision});
    put(t, "Device.ld_wave", unsigned{dev.ld_wave});
    put(t, "Device.ld_enable", unsigned{dev.ld_enable});
    put(t, "Device.correct_calib", unsigned{dev.correct_calib});
    putBool(t, "Lens.cam_dist", lens.cam_dist);
    put(t, "Lens.lens_calib", unsigned{lens.lens_calib});
    put(t, "Fov.horz", unsigned{fov.horz});
    put(t, "Fov.vert", unsigned{fov.vert});
    put(t, "Mode.id", unsigned{mode.id});
    t.put("Mode.description", mode.description);
    pt::ptree images;
    // Lists all image kinds, including those without pixels, so a reader can find a kind by its
    // position as well as by its name.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = formats[k];
        pt::ptree img;
        img.put("kind", kImageNames[k]);
        put(img, "width", unsigned{f.width});
        put(img, "height", unsigned{f.height});
        img.add_child("active_start", array<unsigned>({f.active_start[0], f.active_start[1]}));
        put(img, "active_w", unsigned{f.active_w});
        put(img, "active_h", unsigned{f.active_h});
        put(img, "bpp", unsigned{f.bpp});
        images.push_back(std::make_pair("", img));
    }
    t.add_child("Mode.Images", images);
    put(t, "Mode.range.min", unsigned{mode.range.min});
    put(t, "Mode.range.max", unsigned{mode.range.max});
    put(t, "Mode.fps", unsigned{mode.fps});
    put(t, "Mode.range_calib", unsigned{mode.range_calib});
    putBool(t, "PostFilt.med_filt", info.medianFilter != 0);
    putBool(t, "PostFilt.bil_filt", info.bilateralFilter != 0);
    putBool(t, "PostFilt.fly_p_filt", info.flyingPixelFilter != 0);
    putBool(t, "PostProcess.Distortion", info.distortion != 0);
    pt::ptree pcd;
    put(pcd, "origin", info.pcdCoord);
    pcd.add_child("offset", array<int>({info.offset[0], info.offset[1], info.offset[2]}));
    // std::to_string writes floats with six decimals, so a rotation of 1.5 appears as "1.500000".
    pcd.add_child("rotation", array<float>({info.rotation[0], info.rotation[1], info.rotation[2]}));
    t.add_child("PostProcess.PointCloud", pcd);
    std::ostringstream out;
    pt::write_json(out, t, true);
    return out.str();
}

// Collects the device description from pl, finds the current mode in the mode list and writes both
// with the settings. The first failing query ends the method with that query's own result, while
// an unknown mode id or a failed write gives RES_FAILED.
Result SnapshotWriter::saveInfoJson(const SnapshotInfo& info, const ImageFormats& formats, PlFw* pl) {
    if (pl == nullptr) {
        viewerLog("saveInfoJson", __LINE__, "PlFw object is null\n");
        return RES_INVALID_PARAM;
    }
    DeviceInfo dev;
    LensInfo lens;
    CamFov fov;
    std::uint8_t modeId = 0;
    std::vector<ModeInfo> modes;
    // Each property read, its failure logged under the command's name.
    Result r = RES_SUCCESS;
    // Stores its result in the captured r, which the early return below passes on. The output
    // pointer is untyped, so the compiler cannot check that a command is paired with the right
    // variable.
    const auto get = [&](unsigned short cmd, const char* name, void* out) {
        if ((r = pl->getCamProperty(cmd, out)) != RES_SUCCESS)
            viewerLog("saveInfoJson", __LINE__, "%s error : %d\n", name, r);
        return r == RES_SUCCESS;
    };
    if (!get(CMD_DEV_INFO, "CMD_DEV_INFO", &dev) || !get(CMD_LENS_INFO, "CMD_LENS_INFO", &lens) ||
        !get(CMD_FOV, "CMD_FOV", &fov) || !get(CMD_MODE, "CMD_MODE", &modeId) ||
        !get(CMD_MODE_LIST, "CMD_MODE_LIST", &modes))
        return r;
    // Points into modes, which must stay alive and unchanged until the text is built. If an id
    // occurs twice, the last entry wins.
    const ModeInfo* mode = nullptr;
    for (const ModeInfo& m : modes)
        if (m.id == modeId)
            mode = &m;
    if (mode == nullptr) {
        viewerLog("saveInfoJson", __LINE__, "Invalid mode id : %u\n", unsigned{modeId});
        return RES_FAILED;
    }
    const std::string text = infoJsonText(info, formats, dev, lens, fov, *mode);
    const fs::path path = dir_ / "SnapshotInfo.json";
    if (writeFile(path, text.size(), true, text.data(), text.size()) != RES_SUCCESS) {
        viewerLog("saveInfoJson", __LINE__, "Failed to save %s\n", path.c_str());
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

} // namespace vsk
