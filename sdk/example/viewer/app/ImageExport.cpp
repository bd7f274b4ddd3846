/*
 * Writes viewer data to disk: colour pictures and depth samples as PNG through OpenCV, coloured
 * points as PLY text through a stream. The two PNG functions check the buffer size, wrap the
 * buffer in a matrix header without copying it and share one writer. Failures to write are logged
 * here and come back as a Result.
 */
#include "ImageExport.h"

#include <fstream>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "SnapshotWriter.h"
#include "ViewerLog.h"

namespace vsk {

namespace {

// OpenCV reports a failed write either by returning false or by throwing; both paths end in
// RES_FAILED, so no cv::Exception from imwrite leaves this function.
Result writeImage(const std::filesystem::path& file, const cv::Mat& image) {
    try {
        if (cv::imwrite(file.string(), image))
            return RES_SUCCESS;
    } catch (const cv::Exception& e) {
        VIEWER_ERR("%s: %s\n", file.c_str(), e.what());
    }
    VIEWER_ERR("Cannot write %s\n", file.c_str());
    return RES_FAILED;
}

} // namespace

std::filesystem::path ImageExport::newFile(const std::filesystem::path& dir, const std::string& prefix,
                                           const std::string& ext, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    const std::string base = prefix + "_" + stamp;
    std::filesystem::path file = dir / (base + "." + ext);
    std::error_code ec;
    // The first candidate has no number, so counting starts at 2. The error_code overload returns
    // false on a failed lookup instead of throwing, which ends the search with the current name.
    for (int n = 2; std::filesystem::exists(file, ec) && n < 10000; ++n)
        file = dir / (base + "_" + std::to_string(n) + "." + ext);
    return file;
}

Result ImageExport::savePng(const std::filesystem::path& file, const std::vector<std::uint32_t>& rgba, unsigned width,
                            unsigned height) {
    // The matrix below trusts width and height for its reads, so the count must match exactly. The
    // cast makes the product std::size_t, not unsigned.
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height)
        return RES_INVALID_ARG;
    // The words' bytes are red, green, blue, alpha in memory; OpenCV writes blue, green, red.
    const cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_8UC4,
                          const_cast<std::uint32_t*>(rgba.data()));
    cv::Mat bgr;
    // The conversion goes to a separate matrix, so the caller's const words are only read; alpha
    // is dropped.
    cv::cvtColor(picture, bgr, cv::COLOR_RGBA2BGR);
    return writeImage(file, bgr);
}

Result ImageExport::savePng16(const std::filesystem::path& file, const std::vector<std::uint16_t>& samples,
                              unsigned width, unsigned height) {
    if (width == 0 || height == 0 || samples.size() != static_cast<std::size_t>(width) * height)
        return RES_INVALID_ARG;
    const cv::Mat depth(static_cast<int>(height), static_cast<int>(width), CV_16UC1,
                        const_cast<std::uint16_t*>(samples.data()));
    return writeImage(file, depth);
}

Result ImageExport::savePly(const std::filesystem::path& file, const std::vector<Point3d>& colored) {
    const std::string text = SnapshotWriter::plyText(colored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Flushing before the result is decided brings out write errors that would otherwise stay
    // hidden in the stream's buffer.
    if (out && out.write(text.data(), static_cast<std::streamsize>(text.size())) && out.flush())
        return RES_SUCCESS;
    VIEWER_ERR("Cannot write %s\n", file.c_str());
    return RES_FAILED;
}

} // namespace vsk
