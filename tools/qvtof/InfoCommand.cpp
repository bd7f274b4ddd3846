// qvtof info: what a recording holds.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <system_error>

#include "Cli.h"
#include "Commands.h"
#include "record/RecReader.h"

namespace qvtof {

namespace {

// Prints a description of a recording directory as aligned text or as one JSON object, or hands
// over to showDevice for a connected camera. For a recording, runInfo resolves the directory,
// loads its layout and passes both to one of two printers, which read the same layout without
// changing it. Both printers also call files, which adds the sizes found on disk to the frame
// counts known from the layout. Output goes straight to stdout piece by piece, so the order of the
// print calls is the order of the report and, for JSON, what keeps it well formed.
constexpr const char* kHelp = R"(Usage: qvtof info REC [--json]
       qvtof info --device N

Prints what the recording directory REC holds: the recorded camera, mode and lens, the output
kind and image formats, the frame count, the image files and the duration. With --json the same
as one JSON object.

With --device, opens USB camera N (see qvtof list) and prints its device information, lens,
modes (the current one starred), output kind, image formats and current settings.

Exit status: 0 shown, 1 REC is not a readable recording or the camera cannot be opened, 2 bad
usage.
)";

// Returns the text with its surrounding quotes, so callers print it with a bare %s. Quote,
// backslash and control characters are escaped; other bytes pass through unchanged, which keeps
// UTF-8 text intact.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string version(const vsk::VersionInfo& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.revision);
}

// Counts the set bits. v & (v - 1) clears the lowest one, so the loop runs once per set bit:
// binary 1011 goes to 1010, 1000 and 0, giving 3. Zero gives 0.
int bits(unsigned v) {
    int n = 0;
    for (; v != 0; v &= v - 1) {
        ++n;
    }
    return n;
}

// One image file as listed in the report. bytes is measured on disk and is 0 when the size cannot
// be read; frames is derived from the layout, not from the file.
struct FileEntry {
    std::string name;
    std::uintmax_t bytes;
    std::uint32_t frames;
};

std::vector<FileEntry> files(const std::filesystem::path& dir, const vsk::rec::RecLayout& layout) {
    std::vector<FileEntry> list;
    for (std::uint32_t n = 0; n < layout.fileCount; ++n) {
        const std::string name = vsk::rec::imgFileName(n);
        // With an error code, file_size reports a missing file through ec instead of throwing, so
        // the listing still completes. Its return value on error is the largest uintmax_t, which
        // is why 0 is stored instead.
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(dir / name, ec);
        // Every file but the last holds packing frames. With 3 files, packing 100 and
        // lastFileFrames 20 the counts are 100, 100 and 20; a single file counts as the last one.
        const std::uint32_t frames = n + 1 == layout.fileCount ? layout.lastFileFrames : layout.packing;
        list.push_back({name, ec ? 0 : bytes, frames});
    }
    return list;
}

void printText(const std::filesystem::path& dir, const vsk::rec::RecLayout& layout) {
    const vsk::rec::RecInfo& i = layout.info;
    const vsk::DeviceInfo& d = i.device;
    const vsk::LensInfo& l = i.lens;
    std::printf("Recording   %s\n", dir.c_str());
    std::printf("Format      version %s\n", version(i.version).c_str());
    // The strings made by version are temporaries that live until the end of the whole printf
    // statement, so their c_str pointers stay valid during the call. The same holds for the other
    // calls that print them.
    std::printf("Device      hardware 0x%04x, serial 0x%08x, firmware %s, register map %s\n", d.hw_kind, d.serial_no,
                version(d.firm_ver).c_str(), version(d.map_ver).c_str());
    std::printf("            laser %u nm, %d diodes, adjustment %u, calibration %u\n", d.ld_wave, bits(d.ld_enable),
                d.adjust_no, d.correct_calib);
    // fps is held in hundredths, so 3000 is shown as 30.00.
    std::printf("Mode        %u \"%s\", %.2f fps, range %u-%u mm\n", i.mode.id, i.mode.description.c_str(),
                i.mode.fps / 100.0, i.mode.range.min, i.mode.range.max);
    std::printf("Output      %s\n", outKindName(i.outKind));
    // The label goes on the first image actually printed, and later rows get blanks of the same
    // 12-character width. The flag changes only after a row is printed, so unused slots at the
    // start do not swallow the label.
    bool first = true;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        const vsk::ImageFormat& f = i.formats[k];
        if (!vsk::rec::slotUsed(f)) {
            continue;
        }
        std::printf("%s%-6s %ux%u, active %ux%u at (%u,%u), %u bytes per sample\n",
                    first ? "Images      " : "            ", vsk::IMG_STR[k], f.width, f.height, f.active_w, f.active_h,
                    f.active_start[0], f.active_start[1], f.bpp);
        first = false;
    }
    // The optical centre is taken from dist[2] and dist[3], and the distortion coefficients
    // printed next from dist[4] to dist[8], in the order k1, k2, p1, p2, k3. A change to that
    // array's layout has to be followed here and in printJson.
    std::printf("Lens        sensor %ux%u, focal %.3f px, centre (%.2f, %.2f), thinning %ux%u, crop (%u,%u)\n",
                l.sens_w, l.sens_h, focalValue(l.focal_len), distValue(l.dist[2]), distValue(l.dist[3]), l.thin_w,
                l.thin_h, l.crop_x, l.crop_y);
    std::printf("            distortion k1 %.6f k2 %.6f p1 %.6f p2 %.6f k3 %.6f\n", distValue(l.dist[4]),
                distValue(l.dist[5]), distValue(l.dist[6]), distValue(l.dist[7]), distValue(l.dist[8]));
    // Both angles are stored in hundredths of a degree: 7000 prints as 70.00.
    std::printf("Field       %.2f x %.2f degrees\n", i.fov.horz / 100.0, i.fov.vert / 100.0);
    std::printf("Processing  distortion corrected %s; median %s, bilateral %s, flying pixel %s\n",
                l.cam_dist ? "yes" : "no", i.postFilt.cam_med_filt ? "yes" : "no",
                i.postFilt.cam_bil_filt ? "yes" : "no", i.postFilt.cam_fly_p_filt ? "yes" : "no");
    std::printf("Frames      %u of %u requested, %u per file, %" PRIu64 " bytes each\n", layout.total, i.recFrames,
                layout.packing, layout.frameBytes);
    // Reset because the image rows have used the flag already; without this the file list would
    // lose its label.
    first = true;
    for (const FileEntry& f : files(dir, layout)) {
        std::printf("%s%s  %ju bytes, %u frames\n", first ? "Files       " : "            ", f.name.c_str(), f.bytes,
                    f.frames);
        first = false;
    }
    // With fps in hundredths, seconds are frames * 100 / fps: 300 frames at 3000 give 10.000. The
    // floating constant keeps the fraction and avoids overflow in the product.
    std::printf("Duration    %.3f s\n", layout.total * 100.0 / i.mode.fps);
}

// Writes the object by hand, so each call supplies the commas and brackets its neighbours expect.
// A new field needs its comma placed to match, since JSON allows none after the last member.
void printJson(const std::filesystem::path& dir, const vsk::rec::RecLayout& layout) {
    const vsk::rec::RecInfo& i = layout.info;
    const vsk::DeviceInfo& d = i.device;
    const vsk::LensInfo& l = i.lens;
    // The path goes through jsonString, which brings its own quotes. Version strings contain only
    // numbers and dots, so they are quoted directly in the format.
    std::printf("{\n  \"path\": %s,\n  \"version\": \"%s\",\n", jsonString(dir.string()).c_str(),
                version(i.version).c_str());
    // Numbers are decimal here because JSON has no hexadecimal form. ld_enable is given as the raw
    // mask, whereas the text report shows how many of its bits are set.
    std::printf("  \"device\": {\"hw_kind\": %u, \"serial_no\": %u, \"firm_ver\": \"%s\", \"map_ver\": \"%s\", "
                "\"adjust_no\": %u, \"ld_wave\": %u, \"ld_enable\": %u, \"correct_calib\": %u},\n",
                d.hw_kind, d.serial_no, version(d.firm_ver).c_str(), version(d.map_ver).c_str(), d.adjust_no, d.ld_wave,
                d.ld_enable, d.correct_calib);
    std::printf("  \"mode\": {\"id\": %u, \"description\": %s, \"fps\": %.2f, \"range_min\": %u, \"range_max\": %u, "
                "\"range_calib\": %u},\n",
                i.mode.id, jsonString(i.mode.description).c_str(), i.mode.fps / 100.0, i.mode.range.min,
                i.mode.range.max, i.mode.range_calib);
    std::printf("  \"output\": \"%s\",\n  \"images\": [", outKindName(i.outKind));
    bool first = true;
    for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
        const vsk::ImageFormat& f = i.formats[k];
        if (!vsk::rec::slotUsed(f)) {
            continue;
        }
        // The separator is printed before each entry except the first, so skipped slots leave no
        // stray comma. With no used slot the array is simply empty and still valid.
        std::printf("%s\n    {\"kind\": \"%s\", \"width\": %u, \"height\": %u, \"active_x\": %u, \"active_y\": %u, "
                    "\"active_w\": %u, \"active_h\": %u, \"bpp\": %u}",
                    first ? "" : ",", vsk::IMG_STR[k], f.width, f.height, f.active_start[0], f.active_start[1],
                    f.active_w, f.active_h, f.bpp);
        first = false;
    }
    std::printf("\n  ],\n");
    std::printf(
        "  \"lens\": {\"sens_w\": %u, \"sens_h\": %u, \"focal\": %.6f, \"cx\": %.6f, \"cy\": %.6f, "
        "\"thin_w\": %u, \"thin_h\": %u, \"crop_x\": %u, \"crop_y\": %u, \"cam_dist\": %s, \"lens_calib\": %u},\n",
        l.sens_w, l.sens_h, focalValue(l.focal_len), distValue(l.dist[2]), distValue(l.dist[3]), l.thin_w, l.thin_h,
        l.crop_x, l.crop_y, l.cam_dist ? "true" : "false", l.lens_calib);
    std::printf("  \"fov\": {\"horz\": %.2f, \"vert\": %.2f},\n", i.fov.horz / 100.0, i.fov.vert / 100.0);
    std::printf("  \"post_filt\": {\"cam_med_filt\": %s, \"cam_bil_filt\": %s, \"cam_fly_p_filt\": %s},\n",
                i.postFilt.cam_med_filt ? "true" : "false", i.postFilt.cam_bil_filt ? "true" : "false",
                i.postFilt.cam_fly_p_filt ? "true" : "false");
    std::printf("  \"frames\": %u,\n  \"requested_frames\": %u,\n  \"packing_frames\": %u,\n  \"frame_bytes\": %" PRIu64
                ",\n",
                layout.total, i.recFrames, layout.packing, layout.frameBytes);
    std::printf("  \"files\": [");
    // The file array uses the same leading-comma scheme, so the flag must start as true again.
    first = true;
    for (const FileEntry& f : files(dir, layout)) {
        std::printf("%s\n    {\"name\": \"%s\", \"bytes\": %ju, \"frames\": %u}", first ? "" : ",", f.name.c_str(),
                    f.bytes, f.frames);
        first = false;
    }
    std::printf("\n  ],\n  \"duration_s\": %.3f\n}\n", layout.total * 100.0 / i.mode.fps);
}

} // namespace

int runInfo(const std::vector<std::string>& argv) {
    const char* cmd = "info";
    const Args args(argv, {"device"}, {"json"});
    if (const auto status = startCommand(args, cmd, kHelp)) {
        return *status;
    }
    // Handled before the recording directory is looked up, because a camera query has none. A
    // positional argument or --json next to --device is a usage error, found before showDevice is
    // called.
    if (args.has("device")) {
        std::uint16_t id = 0;
        if (const auto status = deviceNumber(args, cmd, id)) {
            return *status;
        }
        if (!args.positional().empty() || args.has("json")) {
            return usage(cmd, "--device takes no recording and no --json");
        }
        return showDevice(cmd, id);
    }
    std::filesystem::path dir;
    if (const auto status = recordingDir(args, cmd, dir)) {
        return *status;
    }
    vsk::rec::RecLayout layout;
    // Only the layout is needed here, so no reader is created and no frame is read by this
    // command. A failure returns before either printer has started, so no partial report appears.
    if (vsk::rec::loadLayout(dir, layout) != vsk::RES_SUCCESS) {
        fail(cmd, dir.string() + " is not a playable recording (see the message above)");
        return EXIT_FAILED;
    }
    if (args.has("json")) {
        printJson(dir, layout);
    } else {
        printText(dir, layout);
    }
    return EXIT_OK;
}

} // namespace qvtof
