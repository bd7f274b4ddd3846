/*
 * Defines how a recording is laid out on disk: image file names, the little-endian line of frame
 * information stored with an image, and the JSON text that describes the whole recording. Writing
 * goes from writeRecInfo through buildTree, which turns a RecInfo into a property tree; reading
 * goes from readInfoFile through readInfoText and readTree to readInfoFormats, which check values
 * against ranges as they copy them. The key names in buildTree and in the readers have to stay in
 * step, as do the field orders of encodeInfo and decodeInfo. The functions keep no state between
 * calls. When reading fails, the caller's RecInfo may already be partly filled, so it is usable
 * only after RES_SUCCESS.
 */
#include "record/RecFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/ErrLog.h"
#include "core/JsonLimits.h"

namespace vsk::rec {

using boost::property_tree::ptree;

// ---------------------------------------------------------------------------------------------
// Layout

std::string imgFileName(std::uint32_t n) {
    char name[32];
    // Padding to eight digits makes name order equal number order up to 99999999: 12 becomes
    // 00000012. Larger numbers are not cut, they just get longer.
    std::snprintf(name, sizeof(name), "%s%08u%s", IMG_FILE_PREFIX, n, IMG_FILE_SUFFIX);
    return name;
}

// Each used slot takes its image plus one extra line of width * bpp bytes, the line that carries
// the frame information. A 640x480 slot at 2 bytes per sample counts 614400 + 1280 = 615680 bytes.
// The width is widened to 64 bits before the multiplication, so the sum is formed in 64 bits
// throughout.
std::uint64_t frameBytes(const ImageFormats& formats) {
    std::uint64_t bytes = 0;
    for (const ImageFormat& f : formats) {
        if (slotUsed(f)) {
            bytes += f.size + static_cast<std::uint64_t>(f.width) * f.bpp;
        }
    }
    return bytes;
}

// Callers tell the two failures apart by notRegular: it is true only when the path was opened and
// turned out to be something else, such as a directory or a pipe. An open or fstat error leaves it
// false and returns an invalid descriptor.
UniqueFd openRegularFile(const char* path, bool& notRegular) {
    notRegular = false;
    // O_NONBLOCK matters before the type is known: opening a pipe that has no writer would
    // otherwise hang here. O_NOCTTY keeps a terminal from becoming the controlling one, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // The check is made on the open descriptor and not on the path, so the file judged here is the
    // same one that is read later, even if the path is replaced in between.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        notRegular = true;
        return UniqueFd();
    }
    // Reads of a regular file do not block anyway; blocking mode is what the readers expect.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // If the flags cannot be read, the descriptor is still returned as it is; this step is not a
    // reason to fail.
    if (flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// The bytes left in an information line of 2-byte samples once the information is written. The
// mask keeps the doubled width within 16 bits: the largest value, 0x7FFF, gives 65534 before the
// subtraction. The line must be at least INFO_BYTES long, or the unsigned result wraps;
// readInfoFormats enforces that length for the slots it accepts.
std::uint16_t fillerLen(std::uint16_t width) {
    return static_cast<std::uint16_t>((width & 0x7FFFu) * 2u - INFO_BYTES);
}

namespace {

// Writes the lowest byte first and moves p past the value, so successive calls lay fields end to
// end without padding or alignment. The 16-bit value 0x1234 is stored as 34 12, whatever the byte
// order of the machine.
template <typename T> void putLE(std::uint8_t*& p, T value) {
    using U = std::make_unsigned_t<T>;
    // Shifting the unsigned form brings in zero bits for negative values too, so the bytes are the
    // plain two's complement pattern that getLE turns back.
    U u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        *p++ = static_cast<std::uint8_t>(u & 0xFFu);
        u = static_cast<U>(u >> 8);
    }
}

// The inverse of putLE: it gathers sizeof(T) bytes, lowest first, and moves p past them. There is
// no bounds check, so the caller must supply a long enough buffer.
template <typename T> T getLE(const std::uint8_t*& p) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is converted to U before the shift; as a plain int it could not be shifted by
        // up to 56 bits, which the 64-bit fields need.
        u = static_cast<U>(u | (static_cast<U>(p[i]) << (8 * i)));
    }
    p += sizeof(T);
    return static_cast<T>(u);
}

} // namespace

// The call order is the file layout: number at byte 0, seconds at 4, nanoseconds at 12, frm_err at
// 20, temperature at 22, light_cnt at 24 and conv_stat at 28, 29 bytes in all. Changing an order
// or a width here makes existing recordings unreadable unless decodeInfo can tell them apart. The
// rest of the line is left untouched.
void encodeInfo(const FrameInfo& info, std::uint8_t* line) {
    std::uint8_t* p = line;
    putLE<std::uint32_t>(p, info.number);
    // Both time parts are stored as 64 bits, so the layout does not depend on how wide time_t and
    // long are on the platform.
    putLE<std::int64_t>(p, static_cast<std::int64_t>(info.time.tv_sec));
    putLE<std::int64_t>(p, static_cast<std::int64_t>(info.time.tv_nsec));
    putLE<std::uint16_t>(p, info.frm_err);
    putLE<std::uint16_t>(p, info.temperature);
    putLE<std::uint32_t>(p, info.light_cnt);
    putLE<std::uint8_t>(p, info.conv_stat);
}

// Has to read the same fields with the same widths in the same order as encodeInfo, because
// nothing in the line marks where a field begins. The values are not checked; any 29 bytes decode
// to something.
FrameInfo decodeInfo(const std::uint8_t* line) {
    const std::uint8_t* p = line;
    FrameInfo info;
    info.number = getLE<std::uint32_t>(p);
    info.time.tv_sec = static_cast<time_t>(getLE<std::int64_t>(p));
    info.time.tv_nsec = static_cast<long>(getLE<std::int64_t>(p));
    info.frm_err = getLE<std::uint16_t>(p);
    info.temperature = getLE<std::uint16_t>(p);
    info.light_cnt = getLE<std::uint32_t>(p);
    info.conv_stat = getLE<std::uint8_t>(p);
    return info;
}

// Chooses the output kind from which slots are in use. Raw data changes the result only beside
// both depth and IR, or when it stands alone: depth with raw but no IR still gives OUT_DEPTH. With
// none of the three in use it returns false and leaves kind as it was.
bool deriveOutKind(const ImageFormats& formats, ImgOutKind& kind) {
    const bool depth = slotUsed(formats[IMG_DEPTH]);
    const bool ir = slotUsed(formats[IMG_IR]);
    const bool raw = slotUsed(formats[IMG_RAW_G1]);
    if (depth && ir) {
        kind = raw ? OUT_DEPTH_IR_RAW : OUT_DEPTH_IR;
    } else if (depth) {
        kind = OUT_DEPTH;
    } else if (ir) {
        kind = OUT_IR;
    } else if (raw) {
        kind = OUT_RAW;
    } else {
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// Taking 64 bits makes 8-bit fields come out as numbers; a stream would write a std::uint8_t of 65
// as the letter A.
std::string num(std::uint64_t v) {
    return std::to_string(v);
}

void putNum(ptree& pt, const char* key, std::uint64_t v) {
    pt.put(key, num(v));
}

// Children with empty keys are how a property tree represents a JSON array; write_json prints them
// as a bracketed list.
ptree numArray(const std::uint64_t* values, std::size_t n) {
    ptree array;
    for (std::size_t i = 0; i < n; ++i) {
        ptree element;
        element.put_value(num(values[i]));
        array.push_back({"", element});
    }
    return array;
}

// Dots in a key create nested objects, so Device.map_ver.major ends up three levels deep. Values
// are kept as text, which write_json puts in quotes, and the readers parse that text back. A new
// key needs its counterpart in readTree or readInfoFormats, which treat a missing key as a
// failure.
ptree buildTree(const RecInfo& info) {
    ptree pt;
    putNum(pt, "Version.major", info.version.major);
    putNum(pt, "Version.minor", info.version.minor);
    putNum(pt, "Version.revision", info.version.revision);
    putNum(pt, "Record.rec_frames", info.recFrames);
    putNum(pt, "Record.packing_frames", info.packing);

    const DeviceInfo& d = info.device;
    putNum(pt, "Device.hw_kind", d.hw_kind);
    putNum(pt, "Device.serial_no", d.serial_no);
    putNum(pt, "Device.map_ver.major", d.map_ver.major);
    putNum(pt, "Device.map_ver.minor", d.map_ver.minor);
    putNum(pt, "Device.map_ver.revision", d.map_ver.revision);
    putNum(pt, "Device.adjust_no", d.adjust_no);
    putNum(pt, "Device.firm_ver.major", d.firm_ver.major);
    putNum(pt, "Device.firm_ver.minor", d.firm_ver.minor);
    putNum(pt, "Device.firm_ver.revision", d.firm_ver.revision);
    putNum(pt, "Device.ld_wave", d.ld_wave);
    putNum(pt, "Device.ld_enable", d.ld_enable);
    putNum(pt, "Device.correct_calib", d.correct_calib);

    putNum(pt, "PostFilt.cam_med_filt", info.postFilt.cam_med_filt ? 1 : 0);
    putNum(pt, "PostFilt.cam_bil_filt", info.postFilt.cam_bil_filt ? 1 : 0);
    putNum(pt, "PostFilt.cam_fly_p_filt", info.postFilt.cam_fly_p_filt ? 1 : 0);

    const LensInfo& l = info.lens;
    putNum(pt, "Lens.sens_w", l.sens_w);
    putNum(pt, "Lens.sens_h", l.sens_h);
    putNum(pt, "Lens.focal_len", l.focal_len);
    putNum(pt, "Lens.thin_w", l.thin_w);
    putNum(pt, "Lens.thin_h", l.thin_h);
    putNum(pt, "Lens.crop_x", l.crop_x);
    putNum(pt, "Lens.crop_y", l.crop_y);
    pt.add_child("Lens.dist", numArray(l.dist.data(), l.dist.size()));
    putNum(pt, "Lens.cam_dist", l.cam_dist ? 1 : 0);
    putNum(pt, "Lens.lens_calib", l.lens_calib);

    putNum(pt, "Fov.horz", info.fov.horz);
    putNum(pt, "Fov.vert", info.fov.vert);

    const ModeInfo& m = info.mode;
    putNum(pt, "Mode.id", m.id);
    pt.put("Mode.description", m.description);
    ptree images;
    // Every slot is written, used or not, and labelled with its IMG_STR name; the reader finds the
    // slot by that name and not by its place in the list. The pixels and size fields are not
    // stored because readInfoFormats works them out again.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = info.formats[k];
        ptree image;
        image.put("kind", IMG_STR[k]);
        putNum(image, "width", f.width);
        putNum(image, "height", f.height);
        putNum(image, "active_w", f.active_w);
        putNum(image, "active_h", f.active_h);
        const std::uint64_t start[2] = {f.active_start[0], f.active_start[1]};
        image.add_child("active_start", numArray(start, 2));
        putNum(image, "bpp", f.bpp);
        images.push_back({"", image});
    }
    pt.add_child("Mode.Images", images);
    putNum(pt, "Mode.range.min", m.range.min);
    putNum(pt, "Mode.range.max", m.range.max);
    putNum(pt, "Mode.fps", m.fps);
    putNum(pt, "Mode.range_calib", m.range_calib);
    return pt;
}

} // namespace

// An existing file is truncated first, so a failure part way can leave an incomplete file behind.
// Exceptions from building or writing the tree become RES_FAILED and do not reach the caller.
Result writeRecInfo(const std::filesystem::path& file, const RecInfo& info) {
    try {
        const ptree pt = buildTree(info);
        std::ofstream out(file, std::ios::out | std::ios::trunc);
        if (out) {
            boost::property_tree::write_json(out, pt, true);
            // Closing before the test flushes the buffer, so an error that shows only then, such
            // as a full disk, still sets the stream's failure state and is reported below.
            out.close();
        }
        if (!out) {
            VSK_ERR("Failed to save %s\n", file.c_str());
            return RES_FAILED;
        }
    } catch (const std::exception& e) {
        VSK_ERR("Failed to save %s\n", file.c_str());
        return RES_FAILED;
    }
    return RES_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// A whole unsigned decimal number, white space around it allowed.
bool parseDecimal(const std::string& text, std::uint64_t& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    const std::size_t first = i;
    std::uint64_t v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests for overflow before it happens. The largest value is 18446744073709551615: with v
        // at 1844674407370955161 a next digit of 5 still fits, while for 6 the right side drops to
        // 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
        ++i;
    }
    // No digit was read: the text is empty, blank, or starts with something else, such as a sign.
    if (i == first) {
        return false;
    }
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i != n) {
        return false;
    }
    // Written only once the whole text is accepted, so a failed call leaves the caller's value
    // alone.
    value = v;
    return true;
}

// An unsigned number with base detection (decimal, 0x hexadecimal, leading-0 octal).
bool parseAutoBase(const std::string& text, std::uint64_t& value) {
    const char* s = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*s))) {
        ++s;
    }
    // strtoull would take a sign and turn -1 into the largest unsigned value, so signs are refused
    // beforehand.
    if (*s == '\0' || *s == '-' || *s == '+') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a failure of this call.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (errno == ERANGE || end == s) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    // Also catches digits that do not suit the detected base: 0x10 gives 16 and 010 gives 8, but
    // 08 stops after the 0 and is refused because of the 8 left over.
    if (*end != '\0') {
        return false;
    }
    value = v;
    return true;
}

// Reads the integer at `key` into `out` if it lies in [min, max]; logs as the reader function
// `func` otherwise. `printSigned` prints an offending value with "%d", as for 8-bit keys.
template <typename T>
bool readUnsigned(const char* func, const ptree& pt, const char* key, std::uint64_t min, std::uint64_t max, T& out) {
    const auto node = pt.get_child_optional(ptree::path_type(key, '.'));
    std::uint64_t v = 0;
    // A missing key and a value that is not a plain decimal number are reported with the same
    // message.
    if (!node || !parseDecimal(node->data(), v)) {
        errLog(func, __LINE__, "%s is not exist\n", key);
        return false;
    }
    // Has to come before the narrowing cast, which would otherwise wrap silently: 256 read into an
    // 8-bit field would become 0 and pass the range check.
    if (v > std::numeric_limits<T>::max()) {
        errLog(func, __LINE__, "%s is over the range(%" PRIu64 "-%" PRIu64 ") : %" PRIu64 "\n", key, min, max, v);
        return false;
    }
    // Both bounds are inclusive. The value already fits T here, and the wrappers below use at most
    // 32 bits, so the casts for the log lose nothing.
    if (v < min || v > max) {
        if (sizeof(T) == 1) {
            errLog(func, __LINE__, "%s is over the range(%u-%u) : %d\n", key, static_cast<unsigned>(min),
                   static_cast<unsigned>(max), static_cast<int>(v));
        } else {
            errLog(func, __LINE__, "%s is over the range(%u-%u) : %u\n", key, static_cast<unsigned>(min),
                   static_cast<unsigned>(max), static_cast<unsigned>(v));
        }
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// This wrapper and the two after it pass their own __func__, so the log names the reader for the
// width concerned and not the shared template.
bool readInfoU8Val(const ptree& pt, const char* key, std::uint8_t& out, unsigned min = 0, unsigned max = 0xFF) {
    return readUnsigned(__func__, pt, key, min, max, out);
}

bool readInfoU16Val(const ptree& pt, const char* key, std::uint16_t& out, unsigned min = 0, unsigned max = 0xFFFF) {
    return readUnsigned(__func__, pt, key, min, max, out);
}

bool readInfoU32Val(const ptree& pt, const char* key, std::uint32_t& out, std::uint32_t min = 0,
                    std::uint32_t max = 0xFFFFFFFFu) {
    return readUnsigned(__func__, pt, key, min, max, out);
}

// A flag stored as an 8-bit number; only 1 means true.
bool readInfoFlag(const ptree& pt, const char* key, bool& out) {
    std::uint8_t v = 0;
    if (!readInfoU8Val(pt, key, v)) {
        return false;
    }
    // Values from 2 to 255 are accepted and read as false; they do not make the read fail.
    out = v == 1;
    return true;
}

bool readInfoString(const ptree& pt, const char* key, std::string& out) {
    const auto node = pt.get_child_optional(ptree::path_type(key, '.'));
    if (!node) {
        return false;
    }
    out = node->data();
    return true;
}

// Requires exactly LENS_DIST_NUM elements. Elements go into out as they are parsed, so a failure
// part way leaves the earlier ones overwritten.
bool readInfoU64Ary(const ptree& pt, const char* key, std::array<std::uint64_t, LENS_DIST_NUM>& out) {
    const auto node = pt.get_child_optional(ptree::path_type(key, '.'));
    if (!node) {
        VSK_ERR("%s is not exist\n", key);
        return false;
    }
    unsigned found = 0;
    for (const auto& element : *node) {
        if (found >= LENS_DIST_NUM) {
            VSK_ERR("%s is over array (%u)\n", key, static_cast<unsigned>(LENS_DIST_NUM));
            return false;
        }
        std::uint64_t v = 0;
        // Unlike the other numbers, these may be hexadecimal or octal, so a leading zero counts:
        // 010 is 8 here but 10 for parseDecimal.
        if (!parseAutoBase(element.second.data(), v)) {
            VSK_ERR("Can't read %s\n", key);
            return false;
        }
        out[found++] = v;
    }
    if (found < LENS_DIST_NUM) {
        VSK_ERR("%s is not enough (%u/%u)\n", key, found, static_cast<unsigned>(LENS_DIST_NUM));
        return false;
    }
    return true;
}

bool readActiveStart(const ptree& image, std::uint16_t width, std::uint16_t height, std::uint16_t (&start)[2]) {
    const auto node = image.get_child_optional("active_start");
    if (!node) {
        VSK_ERR("Invalid string\n");
        return false;
    }
    // A list with fewer than two entries is accepted, and the absent coordinates stay 0; a third
    // entry is an error.
    std::uint64_t xy[2] = {0, 0};
    unsigned n = 0;
    for (const auto& element : *node) {
        if (n >= 2) {
            VSK_ERR("Active area is over array\n");
            return false;
        }
        if (!parseDecimal(element.second.data(), xy[n])) {
            VSK_ERR("Invalid string\n");
            return false;
        }
        ++n;
    }
    // Compared in 64 bits before the casts below, so a huge number cannot wrap into range. A start
    // equal to the width or height passes.
    if (xy[0] > width) {
        VSK_ERR("Active area - x[%" PRIu64 "] is over width[%u]\n", xy[0], static_cast<unsigned>(width));
        return false;
    }
    if (xy[1] > height) {
        VSK_ERR("Active area - y[%" PRIu64 "] is over height[%u]\n", xy[1], static_cast<unsigned>(height));
        return false;
    }
    start[0] = static_cast<std::uint16_t>(xy[0]);
    start[1] = static_cast<std::uint16_t>(xy[1]);
    return true;
}

// Fills the slot table from the Mode.Images list and derives the output kind from it. Entries may
// come in any order; if a kind is named twice the later entry wins, and a kind not named keeps its
// value-initialised slot. Sizes beyond the limits give RES_INVALID_PARAM, other faults in the text
// RES_NOT_FOUND.
Result readInfoFormats(const ptree& pt, ImageFormats& formats, ImgOutKind& outKind) {
    formats = ImageFormats{};
    const auto images = pt.get_child_optional(ptree::path_type("Mode.Images", '.'));
    if (!images) {
        VSK_ERR("%s is not exist\n", "Mode.Images");
        return RES_NOT_FOUND;
    }
    for (const auto& element : *images) {
        const ptree& image = element.second;
        const auto kindNode = image.get_child_optional("kind");
        if (!kindNode) {
            VSK_ERR("kind is not found\n");
            return RES_NOT_FOUND;
        }
        const std::string& kindText = kindNode->data();
        // IMG_KIND_NUM is one past the last slot and stands for no match until a name is found.
        std::size_t slot = IMG_KIND_NUM;
        for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
            if (kindText == IMG_STR[k]) {
                slot = k;
            }
        }
        if (slot == IMG_KIND_NUM) {
            VSK_ERR("Invalid image kind : %s\n", kindText.c_str());
            return RES_NOT_FOUND;
        }
        ImageFormat f;
        // Width and height must be read first: the calls after them use these values as upper
        // bounds, and the || chain guarantees that order.
        if (!readInfoU16Val(image, "width", f.width) || !readInfoU16Val(image, "height", f.height) ||
            !readActiveStart(image, f.width, f.height, f.active_start) ||
            !readInfoU16Val(image, "active_w", f.active_w, 0, f.width) ||
            !readInfoU16Val(image, "active_h", f.active_h, 0, f.height) || !readInfoU8Val(image, "bpp", f.bpp)) {
            return RES_NOT_FOUND;
        }
        // Every slot's samples are sized from its width and height, used or not, so the bounds
        // hold for all six; and a recorder writes 2 bytes per sample, nothing else (0: unused).
        if (!withinImageBounds(f.width, f.height)) {
            VSK_ERR("%s image %ux%u is over the largest image (%ux%u, %u pixels)\n", IMG_STR[slot],
                    static_cast<unsigned>(f.width), static_cast<unsigned>(f.height),
                    static_cast<unsigned>(MAX_IMAGE_SIDE), static_cast<unsigned>(MAX_IMAGE_SIDE),
                    static_cast<unsigned>(MAX_IMAGE_PIXELS));
            return RES_INVALID_PARAM;
        }
        if (f.bpp != 0 && f.bpp != RECORDED_BPP) {
            VSK_ERR("%s image has %u bytes per sample; recordings hold %u\n", IMG_STR[slot],
                    static_cast<unsigned>(f.bpp), static_cast<unsigned>(RECORDED_BPP));
            return RES_INVALID_PARAM;
        }
        // Widening one factor first keeps the product out of signed int arithmetic. For 640x480 at
        // 2 bytes per sample this gives 307200 pixels and a size of 614400 bytes.
        f.pixels = static_cast<std::uint32_t>(f.width) * f.height;
        f.size = static_cast<std::uint64_t>(f.bpp) * f.pixels;
        formats[slot] = f;
    }
    // Runs on the finished table, so a slot named twice is judged by the entry that was kept.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const ImageFormat& f = formats[k];
        // The frame information is read from one line of the slot; a line shorter than the
        // information would be read past its end.
        if (slotUsed(f) && static_cast<unsigned>(f.width) * f.bpp < INFO_BYTES) {
            VSK_ERR("Image[%zu] line is too short for the frame information : width=%u bpp=%u\n", k,
                    static_cast<unsigned>(f.width), static_cast<unsigned>(f.bpp));
            return RES_NOT_FOUND;
        }
    }
    // This fails only when depth, IR and raw are all unused, which is why the message can print
    // three fixed zeros.
    if (!deriveOutKind(formats, outKind)) {
        VSK_ERR("Unknown output kind : depth=%d ir=%d raw=%d\n", 0, 0, 0);
        return RES_NOT_FOUND;
    }
    return RES_SUCCESS;
}

// Copies the tree into info and stops at the first value that is missing or out of range. The
// order of the reads matters, because some values serve as bounds for later ones.
Result readTree(const ptree& pt, RecInfo& info) {
    DeviceInfo& d = info.device;
    LensInfo& l = info.lens;
    ModeInfo& m = info.mode;
    // The && chain runs from left to right, so sens_w and sens_h are set before they limit crop_x
    // and crop_y. The version must equal RECORD_VERSION in all three parts, since each is given as
    // both minimum and maximum; a recording of any other version stops here. Frame and packing
    // counts of 0 are refused.
    const bool head =
        readInfoU8Val(pt, "Version.major", info.version.major, RECORD_VERSION.major, RECORD_VERSION.major) &&
        readInfoU8Val(pt, "Version.minor", info.version.minor, RECORD_VERSION.minor, RECORD_VERSION.minor) &&
        readInfoU16Val(pt, "Version.revision", info.version.revision, RECORD_VERSION.revision,
                       RECORD_VERSION.revision) &&
        readInfoU32Val(pt, "Record.rec_frames", info.recFrames, 1) &&
        readInfoU16Val(pt, "Record.packing_frames", info.packing, 1) &&
        readInfoU32Val(pt, "Device.hw_kind", d.hw_kind) && readInfoU32Val(pt, "Device.serial_no", d.serial_no) &&
        readInfoU8Val(pt, "Device.map_ver.major", d.map_ver.major) &&
        readInfoU8Val(pt, "Device.map_ver.minor", d.map_ver.minor) &&
        readInfoU16Val(pt, "Device.map_ver.revision", d.map_ver.revision) &&
        readInfoU32Val(pt, "Device.adjust_no", d.adjust_no) &&
        readInfoU8Val(pt, "Device.firm_ver.major", d.firm_ver.major) &&
        readInfoU8Val(pt, "Device.firm_ver.minor", d.firm_ver.minor) &&
        readInfoU16Val(pt, "Device.firm_ver.revision", d.firm_ver.revision) &&
        readInfoU16Val(pt, "Device.ld_wave", d.ld_wave) && readInfoU16Val(pt, "Device.ld_enable", d.ld_enable) &&
        readInfoU16Val(pt, "Device.correct_calib", d.correct_calib) &&
        readInfoFlag(pt, "PostFilt.cam_med_filt", info.postFilt.cam_med_filt) &&
        readInfoFlag(pt, "PostFilt.cam_bil_filt", info.postFilt.cam_bil_filt) &&
        readInfoFlag(pt, "PostFilt.cam_fly_p_filt", info.postFilt.cam_fly_p_filt) &&
        readInfoU16Val(pt, "Lens.sens_w", l.sens_w, 1) && readInfoU16Val(pt, "Lens.sens_h", l.sens_h, 1) &&
        readInfoU32Val(pt, "Lens.focal_len", l.focal_len) && readInfoU8Val(pt, "Lens.thin_w", l.thin_w, 1) &&
        readInfoU8Val(pt, "Lens.thin_h", l.thin_h, 1) && readInfoU16Val(pt, "Lens.crop_x", l.crop_x, 0, l.sens_w) &&
        readInfoU16Val(pt, "Lens.crop_y", l.crop_y, 0, l.sens_h) && readInfoU64Ary(pt, "Lens.dist", l.dist) &&
        readInfoFlag(pt, "Lens.cam_dist", l.cam_dist) && readInfoU16Val(pt, "Lens.lens_calib", l.lens_calib) &&
        readInfoU16Val(pt, "Fov.horz", info.fov.horz, 1) && readInfoU16Val(pt, "Fov.vert", info.fov.vert, 1) &&
        readInfoU8Val(pt, "Mode.id", m.id) && readInfoString(pt, "Mode.description", m.description);
    if (!head) {
        return RES_NOT_FOUND;
    }
    // The result is passed on unchanged so that the caller can tell an image beyond the limits
    // from missing or malformed text.
    const Result formats = readInfoFormats(pt, info.formats, info.outKind);
    if (formats != RES_SUCCESS) {
        return formats;
    }
    // range.min is read first because it is the lower bound for range.max; equal values are
    // allowed.
    const bool tail = readInfoU16Val(pt, "Mode.range.min", m.range.min) &&
                      readInfoU16Val(pt, "Mode.range.max", m.range.max, m.range.min) &&
                      readInfoU16Val(pt, "Mode.fps", m.fps, 100, 12000) &&
                      readInfoU16Val(pt, "Mode.range_calib", m.range_calib);
    if (!tail) {
        return RES_NOT_FOUND;
    }
    // These mode fields have no keys of their own in the text. A recording offers just the one
    // output kind it was made with, and the thinning and crop values are those of the lens
    // section.
    m.out_kinds = {info.outKind};
    m.thin_w = l.thin_w;
    m.thin_h = l.thin_h;
    m.crop_x = l.crop_x;
    m.crop_y = l.crop_y;
    m.lt_adjustable = false;
    return RES_SUCCESS;
}

} // namespace

// The name is used only in log messages, so text from any source can be parsed. Syntax errors from
// the parser are turned into RES_NOT_FOUND here.
Result readInfoText(const std::string& text, const std::string& name, RecInfo& info) {
    // The parser recurses once per nesting level without a limit: deep text would overflow the
    // stack of whatever thread reads it.
    std::string why;
    if (!json::withinLimits(text, why)) {
        VSK_ERR("%s cannot be read : %s\n", name.c_str(), why.c_str());
        return RES_NOT_FOUND;
    }
    ptree pt;
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, pt);
    } catch (const boost::property_tree::ptree_error&) {
        VSK_ERR("%s is not exist\n", name.c_str());
        return RES_NOT_FOUND;
    }
    return readTree(pt, info);
}

Result readInfoFile(const std::filesystem::path& dir, RecInfo& info) {
    const std::string file = dir.string() + "/" + REC_INFO_FILE;
    bool notRegular = false;
    const UniqueFd fd = openRegularFile(file.c_str(), notRegular);
    if (notRegular) {
        VSK_ERR("%s is not a regular file\n", file.c_str());
        return RES_NOT_FOUND;
    }
    if (!fd.valid()) {
        VSK_ERR("%s is not exist\n", file.c_str());
        return RES_NOT_FOUND;
    }
    // One byte beyond the bound is enough to know the file is over it, however large it is.
    std::string text(json::MAX_TEXT_BYTES + 1, '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until end of file or a full
    // buffer. A call interrupted by a signal is simply retried.
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            VSK_ERR("%s is not exist\n", file.c_str());
            return RES_NOT_FOUND;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // Cuts off the unused part of the buffer, whose zero bytes would otherwise reach the parser as
    // trailing garbage. An empty file gives empty text, which ends in RES_NOT_FOUND.
    text.resize(got);
    return readInfoText(text, file, info);
}

} // namespace vsk::rec
