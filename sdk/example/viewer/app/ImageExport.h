// Pictures and point clouds out of the viewer without a snapshot: the image windows as PNG files
// as they are shown, the depth as a 16-bit PNG of its samples, and the shown cloud as PLY.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtof/Types.h"

namespace vsk {

class ImageExport {
public:
    // A new file name in `dir`: PREFIX_YYYYmmdd_HHMMSS.EXT at `when` (local time), with "_2",
    // "_3", ... before the extension when such a file exists (nothing is overwritten).
    static std::filesystem::path newFile(const std::filesystem::path& dir, const std::string& prefix,
                                         const std::string& ext, std::time_t when);

    // Pictures of width x height pixels (RGBA words, see display/Rgba.h) as 8-bit colour PNG;
    // 16-bit samples as 16-bit grey PNG. RES_INVALID_ARG when the sizes do not match, RES_FAILED
    // when the file cannot be written.
    static Result savePng(const std::filesystem::path& file, const std::vector<std::uint32_t>& rgba, unsigned width,
                          unsigned height);
    static Result savePng16(const std::filesystem::path& file, const std::vector<std::uint16_t>& samples,
                            unsigned width, unsigned height);
    // Coloured points (colour in `invalid`, as the point cloud view keeps them) as ASCII PLY.
    static Result savePly(const std::filesystem::path& file, const std::vector<Point3d>& colored);
};

} // namespace vsk
