/*
 * Turns one received buffer of 16-bit samples into the separate images of a Frame, each with its
 * header information. A format set is checked and stored first; later steps index the buffer by it
 * without checking again. The decoder then walks the buffer in a fixed order, depth, IR, raw,
 * advancing by each image's full pixel count and cropping depth and IR to their active area. Frame
 * counters kept per image from one decoded frame to the next reveal gaps, so frames have to be
 * decoded in the order they arrived.
 */
#include "usb/CapBase.h"

#include <cstring>

#include "core/ErrLog.h"

namespace vsk {

namespace {

constexpr std::size_t kCounterField = 1;     // header field 2: the frame counter
constexpr std::size_t kTemperatureField = 3; // header field 4: the temperature word

std::size_t activeSamples(const usb::RcvImgFmt& f) {
    return static_cast<std::size_t>(f.activeW) * f.activeH;
}

// Whether a format's active area and the header fields the decoder reads lie inside its image.
bool formatFits(const usb::RcvImgFmt& f) {
    if (f.width == 0 || f.height == 0 || f.pixels != static_cast<std::uint32_t>(f.width) * f.height) {
        return false;
    }
    if (f.activeX + f.activeW > f.width || f.activeY + f.activeH > f.height) {
        return false;
    }
    const usb::HeaderField& counter = f.header[kCounterField];
    const usb::HeaderField& temp = f.header[kTemperatureField];
    return counter.line < f.height && counter.column + 3u <= f.width && temp.line < f.height &&
           temp.column + 2u <= f.width;
}

} // namespace

CapBase::CapBase() = default;
CapBase::~CapBase() = default;

// Decides which slots exist in the buffer for an output kind, and so drives the format check, the
// expected length and the decoding alike. The combined case accepts every kind numbered below the
// end of the raw images, which relies on depth and IR being numbered before the first raw one.
bool CapBase::carries(ImgOutKind out, ImageKind kind) const {
    switch (out) {
    case OUT_DEPTH:
        return kind == IMG_DEPTH;
    case OUT_IR:
        return kind == IMG_IR;
    case OUT_DEPTH_IR:
        return kind == IMG_DEPTH || kind == IMG_IR;
    case OUT_DEPTH_IR_RAW:
        return kind < IMG_RAW_G1 + rawCount();
    case OUT_RAW:
        return kind >= IMG_RAW_G1 && kind < IMG_RAW_G1 + rawCount();
    default:
        return false;
    }
}

// Slots that the output kind does not carry are skipped, so their formats may hold anything, zeros
// included.
Result CapBase::checkRcvImgFmt(ImgOutKind kind, const RcvImgFmts& formats) const {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (carries(kind, static_cast<ImageKind>(k)) && !formatFits(formats[k])) {
            VSK_ERR("Invalid received format of image %zu (%ux%u, active %u,%u %ux%u)\n", k,
                    static_cast<unsigned>(formats[k].width), static_cast<unsigned>(formats[k].height),
                    static_cast<unsigned>(formats[k].activeX), static_cast<unsigned>(formats[k].activeY),
                    static_cast<unsigned>(formats[k].activeW), static_cast<unsigned>(formats[k].activeH));
            return RES_INVALID_PARAM;
        }
    }
    return RES_SUCCESS;
}

Result CapBase::setRcvImgFmt(ImgOutKind kind, const RcvImgFmts& formats) {
    // Checked before either member is assigned: a refused format set leaves the previous kind and
    // formats in force together.
    const Result r = checkRcvImgFmt(kind, formats);
    if (r != RES_SUCCESS) {
        return r;
    }
    outKind_ = kind;
    formats_ = formats;
    return RES_SUCCESS;
}

// Counts whole images, header lines and borders included, because that is what the buffer holds;
// the cropped output may be smaller.
std::size_t CapBase::frameSamples() const {
    std::size_t n = 0;
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (carries(static_cast<ImageKind>(k))) {
            n += formats_[k].pixels;
        }
    }
    return n;
}

void CapBase::cropActvImage(const std::uint16_t* image, const usb::RcvImgFmt& f, std::uint16_t* out) {
    if (f.activeW == 0 || f.activeH == 0) {
        return; // an empty area (the output may have no storage at all)
    }
    const std::uint16_t* line = image + static_cast<std::size_t>(f.activeY) * f.width + f.activeX;
    for (unsigned y = 0; y < f.activeH; ++y) {
        std::memcpy(out, line, f.activeW * sizeof(std::uint16_t));
        out += f.activeW;
        line += f.width;
    }
}

void CapBase::cropActvDepth(const std::uint16_t* image, const usb::RcvImgFmt& f, std::uint16_t* out) const {
    const std::uint16_t* line = image + static_cast<std::size_t>(f.activeY) * f.width + f.activeX;
    for (unsigned y = 0; y < f.activeH; ++y) {
        depthConv_.convert(line, out, f.activeW);
        out += f.activeW;
        line += f.width;
    }
}

// One width and height, the depth format's, drive both images, so the caller has to make sure that
// the IR active area has the same shape. The start offsets and line widths may differ.
void CapBase::cropActvDepthCut(const std::uint16_t* image, const usb::RcvImgFmt& f, const std::uint16_t* irImage,
                               const usb::RcvImgFmt& irf, std::uint16_t* out, std::uint16_t* irOut) const {
    const std::uint16_t* line = image + static_cast<std::size_t>(f.activeY) * f.width + f.activeX;
    const std::uint16_t* irLine = irImage + static_cast<std::size_t>(irf.activeY) * irf.width + irf.activeX;
    for (unsigned y = 0; y < f.activeH; ++y) {
        depthConv_.convertCut(line, irLine, out, irOut, f.activeW);
        out += f.activeW;
        irOut += f.activeW;
        line += f.width;
        irLine += irf.width;
    }
}

void CapBase::cutLowSignal(const std::uint16_t* ir, std::uint16_t* depth) const {
    // Works on the cropped outputs, pairing sample i of one with sample i of the other. When the
    // counts differ there is no such pairing, and depth stays as converted.
    const std::size_t n = activeSamples(formats_[IMG_DEPTH]);
    if (n == 0 || n != activeSamples(formats_[IMG_IR])) {
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        depth[i] = depthConv_.cut(depth[i], ir[i]);
    }
}

std::uint32_t CapBase::frameCounter(const std::uint16_t* image, const usb::RcvImgFmt& f) {
    const usb::HeaderField& h = f.header[kCounterField];
    const std::uint16_t* w = image + static_cast<std::size_t>(h.line) * f.width + h.column;
    // The low 12 bits of the first two words and the low 8 of the third, least significant first:
    // words 0x001, 0x002, 0x003 give 0x03002001.
    return (w[0] & 0xFFFu) | ((w[1] & 0xFFFu) << 12) | (static_cast<std::uint32_t>(w[2]) << 24);
}

std::uint16_t CapBase::temperature(const std::uint16_t* image, const usb::RcvImgFmt& f) {
    const usb::HeaderField& h = f.header[kTemperatureField];
    const std::uint16_t* w = image + static_cast<std::size_t>(h.line) * f.width + h.column;
    // High byte first, one byte in the low half of each word: 0x12, 0x34 give 0x1234.
    return static_cast<std::uint16_t>(((w[0] & 0xFFu) << 8) | (w[1] & 0xFFu));
}

// Compares with the last counter but does not store the new one; the caller does that afterwards,
// and fills in the time.
void CapBase::readHeader(const std::uint16_t* image, const usb::RcvImgFmt& format, ImageKind kind, bool flag,
                         FrameInfo& info) const {
    const std::uint32_t counter = frameCounter(image, format);
    const std::uint32_t last = lastCounter_[kind];
    bool gap = false;
    if (counter > last) {
        // With a frame step of 2 and a last counter of 10, 12 is continuous while 11 and 13 are
        // gaps. A repeated or lower counter is a gap too, except for the wrap from 0xFFFFFFFF to
        // 0.
        gap = counter - last != motion_.frame_step;
    } else {
        gap = !(counter == 0 && last == 0xFFFFFFFFu);
    }
    info.number = counter;
    // The first frame has no predecessor to compare with, so its gap is not reported.
    info.frm_err = (gap && !firstFrame_) ? FRM_ERR_DISCONTINUITY : 0;
    info.temperature = temperature(image, format);
    info.light_cnt = lightTimes();
    info.conv_stat = flag ? 2 : 0;
}

// Raw images are copied whole, not cropped. The pointer advances only locally, so the caller's
// position in the buffer does not move.
void CapBase::copyRaw(const std::uint16_t* image, Frame& frame) {
    const unsigned n = rawCount();
    for (unsigned i = 0; i < n; ++i) {
        const auto kind = static_cast<ImageKind>(IMG_RAW_G1 + i);
        const usb::RcvImgFmt& f = formats_[kind];
        ImageData& out = frame.images[kind];
        std::memcpy(out.data.data(), image, static_cast<std::size_t>(f.pixels) * sizeof(std::uint16_t));
        readHeader(image, f, kind, false, out.info);
        image += f.pixels;
    }
}

// Asks for exact sizes, where decoding accepts larger buffers: a surplus sample would keep its old
// content. Slots that are not decoded must be empty.
bool CapBase::decodesWhole(const Frame& frame) const {
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        const auto kind = static_cast<ImageKind>(k);
        std::size_t written = 0;
        if (outKind_ <= OUT_RAW && carries(kind)) {
            written = k >= IMG_RAW_G1 ? formats_[k].pixels : activeSamples(formats_[k]);
        }
        if (frame.images[k].data.size() != written) {
            return false;
        }
    }
    return true;
}

Result CapBase::generateOutData(const std::uint16_t* buffer, std::size_t samples, const timespec& timestamp,
                                Frame& frame) {
    if (outKind_ > OUT_RAW) {
        return RES_SUCCESS; // nothing to decode
    }
    if (samples < frameSamples()) {
        VSK_ERR("Received frame too short (%zu samples, %zu needed)\n", samples, frameSamples());
        return RES_INVALID_PARAM;
    }
    // All slots are checked before the first write, so a refused frame leaves the images, the
    // counters and the first-frame flag as they were.
    for (std::size_t k = 0; k < IMG_KIND_NUM; ++k) {
        if (!carries(static_cast<ImageKind>(k))) {
            continue;
        }
        const std::size_t need = k >= IMG_RAW_G1 ? formats_[k].pixels : activeSamples(formats_[k]);
        if (frame.images[k].data.size() < need) {
            VSK_ERR("Image[%zu] buffer is too small (%zu samples, %zu needed)\n", k, frame.images[k].data.size(), need);
            return RES_NO_DATA;
        }
    }
    const bool flag = motion_.cam_med_filt != 0;
    const std::uint16_t* p = buffer;
    // The header, time and counter of the image at `p`, then on to the next image.
    const auto finish = [&](ImageKind kind) {
        const usb::RcvImgFmt& f = formats_[kind];
        ImageData& out = frame.images[kind];
        readHeader(p, f, kind, flag, out.info);
        out.info.time = timestamp;
        lastCounter_[kind] = out.info.number;
        p += f.pixels;
    };
    const auto decodeDepth = [&] {
        cropActvDepth(p, formats_[IMG_DEPTH], frame.images[IMG_DEPTH].data.data());
        finish(IMG_DEPTH);
    };
    const auto decodeIr = [&] {
        cropActvImage(p, formats_[IMG_IR], frame.images[IMG_IR].data.data());
        finish(IMG_IR);
    };
    const auto decodeRaw = [&] {
        copyRaw(p, frame);
        for (unsigned i = 0; i < rawCount(); ++i) {
            ImageData& out = frame.images[IMG_RAW_G1 + i];
            out.info.time = timestamp;
            lastCounter_[IMG_RAW_G1 + i] = out.info.number;
        }
    };
    switch (outKind_) {
    case OUT_DEPTH:
        decodeDepth();
        break;
    case OUT_IR:
        decodeIr();
        break;
    case OUT_DEPTH_IR:
    case OUT_DEPTH_IR_RAW: {
        const usb::RcvImgFmt& df = formats_[IMG_DEPTH];
        const usb::RcvImgFmt& irf = formats_[IMG_IR];
        // Same active shape (the usual case): the cut runs in the same pass as the conversion,
        // against the IR samples in the received buffer, which the IR image is a copy of.
        const bool fused = df.activeW == irf.activeW && df.activeH == irf.activeH;
        if (fused) {
            // The IR image starts right after the full depth image. `p` stays at depth during this
            // pass, and the two finish calls then read each header in turn.
            cropActvDepthCut(p, df, p + df.pixels, irf, frame.images[IMG_DEPTH].data.data(),
                             frame.images[IMG_IR].data.data());
            finish(IMG_DEPTH);
            finish(IMG_IR);
        } else {
            decodeDepth();
            decodeIr();
        }
        if (outKind_ == OUT_DEPTH_IR_RAW) {
            decodeRaw();
        }
        // The separate cut has to wait until both images are decoded, as it reads the IR output.
        if (!fused) {
            cutLowSignal(frame.images[IMG_IR].data.data(), frame.images[IMG_DEPTH].data.data());
        }
        break;
    }
    case OUT_RAW:
        decodeRaw();
        break;
    default:
        break;
    }
    // Cleared only once the whole frame is done, so that every image of the first frame is exempt
    // from the gap check.
    firstFrame_ = false;
    return RES_SUCCESS;
}

} // namespace vsk
