// Saving a snapshot: a new directory "Snapshot_YYYYmmdd_HHMMSS" with the mean and deviation of
// every image, the point cloud as PLY and a JSON description of the device and the settings.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "display/DrawThread.h"
#include "qvtof/PlFw.h"
#include "qvtof/Types.h"

namespace vsk {

// What the viewer hands to the writer besides the pictures.
struct SnapshotInfo {
    std::int32_t fileFormat = 0; // 0 binary, 1 CSV
    std::uint8_t frameCount = 1;
    std::uint8_t medianFilter = 0;
    std::uint8_t bilateralFilter = 0;
    std::uint8_t flyingPixelFilter = 0;
    std::uint8_t distortion = 0;
    std::int32_t pcdCoord = 0; // 0 camera origin, 1 world origin
    std::array<std::int16_t, 3> offset{};
    std::array<float, 3> rotation{}; // radians
};

class SnapshotWriter {
public:
    // Bytes available to the user on the file system holding a path; replaceable by tests (an
    // empty function restores the real query).
    using SpaceQuery = std::function<Result(const std::filesystem::path& path, std::uint64_t& bytes)>;
    static void setSpaceQuery(SpaceQuery query);

    // Writes a snapshot of `windows` (the display stage's seven) into a new directory under `dir`.
    // RES_NOT_FOUND: `dir` is not a directory; RES_FULL: less than the estimate plus 1,000,000,000
    // bytes free; RES_INVALID_PARAM: the new directory exists already; RES_FAILED: a file could not
    // be written (what was written stays). The device description comes from `pl`.
    Result save(const std::filesystem::path& dir, const SnapshotInfo& info, const ImageFormats& formats,
                const DrawThread::Windows& windows, PlFw* pl);
    // The directory the last save created.
    const std::filesystem::path& directory() const {
        return dir_;
    }

    // Estimated file sizes of a snapshot of `formats`, and what must be free for it.
    struct Estimate {
        std::array<std::uint64_t, IMG_KIND_NUM> mean{};
        std::array<std::uint64_t, IMG_KIND_NUM> stdDev{};
        std::uint64_t pointCloud = 0;
        std::uint64_t sum = 0;
    };
    static Estimate estimate(const ImageFormats& formats, bool binary);

    Result checkFilePath(const std::filesystem::path& dir);
    Result checkDiskCapacity(const std::filesystem::path& dir, const ImageFormats& formats, bool binary);
    Result createDirectory(const std::filesystem::path& dir);

    // File contents.
    static std::string csvText(const std::vector<std::uint16_t>& samples, unsigned width, unsigned height);
    static std::string plyLine(const Point3d& point);
    // A whole PLY file of coloured points.
    static std::string plyText(const std::vector<Point3d>& points);
    static std::string infoJsonText(const SnapshotInfo& info, const ImageFormats& formats, const DeviceInfo& dev,
                                    const LensInfo& lens, const CamFov& fov, const ModeInfo& mode);

private:
    Result init(const std::filesystem::path& dir, const ImageFormats& formats, bool binary);
    Result saveInfoJson(const SnapshotInfo& info, const ImageFormats& formats, PlFw* pl);
    Result saveImage(std::size_t kind, const std::string& name, const DrawImage& image, const ImageFormat& format,
                     const SnapshotInfo& info);
    Result saveBin(std::size_t kind, const std::string& name, const DrawImage& image, const ImageFormat& format,
                   bool withStd);
    Result saveCsv(std::size_t kind, const std::string& name, const DrawImage& image, const ImageFormat& format,
                   bool withStd);
    Result savePcd(const DrawPcd& pcd);
    Result writeFile(const std::filesystem::path& path, std::uint64_t bufferSize, bool binary, const char* data,
                     std::size_t size);

    std::filesystem::path dir_;
    Estimate estimate_;
    std::vector<char> buffer_;
};

} // namespace vsk
