// Arbitrary received formats, mode values and frame buffers to the frame decoder.
//
// Input: the output kind, the mode values, six received formats and the sizes of the frame's
// image vectors, then the received samples. Formats are small (at most 64 x 64 samples) so that
// every input runs fast; the decoder must refuse what does not fit and never read or write out
// of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/ErrLog.h"
#include "usb/FrameDecoder.h"

namespace {

using namespace vsk;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() {
        return pos_ < size_ ? data_[pos_++] : 0;
    }
    std::uint16_t word() {
        const std::uint16_t lo = byte();
        return static_cast<std::uint16_t>(lo | (byte() << 8));
    }
    const std::uint8_t* rest(std::size_t& n) const {
        n = pos_ < size_ ? size_ - pos_ : 0;
        return data_ + (pos_ < size_ ? pos_ : size_);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    vsk::setErrLogFile(devnull);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    FrameDecoder dec;
    const auto kind = static_cast<ImgOutKind>(in.byte() % 7);
    MotionInfo m;
    m.depth_scale = in.byte();
    m.depth_invalid_raw = in.word();
    m.depth_zero_raw = in.word();
    m.frame_step = in.byte();
    m.drive_kind = in.byte() % 2 == 0 ? 3 : 4;
    m.ir_low_level = in.word();
    m.cam_med_filt = in.byte() & 1;
    dec.setMotionInfo(m);
    RcvImgFmts formats{};
    for (usb::RcvImgFmt& f : formats) {
        f.width = in.byte() % 65;
        f.height = in.byte() % 65;
        f.pixels = static_cast<std::uint32_t>(f.width) * f.height + (in.byte() % 8 == 0 ? 1 : 0);
        f.activeX = in.byte() % 65;
        f.activeY = in.byte() % 65;
        f.activeW = in.byte() % 65;
        f.activeH = in.byte() % 65;
        for (usb::HeaderField& h : f.header) {
            h.column = in.byte() % 70;
            h.line = in.byte() % 70;
            h.words = 1;
        }
    }
    Frame frame;
    for (ImageData& image : frame.images) {
        image.data.resize(in.byte() % 2 == 0 ? 64 * 65 : in.byte() * 16u);
    }
    std::size_t n = 0;
    const std::uint8_t* rest = in.rest(n);
    std::vector<std::uint16_t> buffer(n / 2);
    if (!buffer.empty()) {
        std::memcpy(buffer.data(), rest, buffer.size() * 2);
    }
    if (dec.setRcvImgFmt(kind, formats) != RES_SUCCESS) {
        return 0;
    }
    const timespec t{1, 2};
    for (int i = 0; i < 2; ++i) {
        dec.generateOutData(buffer.data(), buffer.size(), t, frame);
        dec.startCapture();
    }
    return 0;
}
