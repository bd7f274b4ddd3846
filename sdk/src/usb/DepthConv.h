// The depth conversion of one mode: raw depth samples to millimetres, with the invalid, zero and
// saturated values, and the weak-signal cut against the IR samples of the same pixels.
#pragma once

#include <cstdint>

#include "usb/CtrlBase.h"

namespace vsk {

// The instruction sets a line can be converted with. Scalar is the reference the others must
// match bit for bit; the vector ones run only where the machine has them (see runs()).
enum class DepthIsa { Scalar, Sse2, Avx2, Neon };

// Built once per mode (setMotionInfo), so that decoding a frame computes no threshold. A raw
// sample r converts to:
//   r >= invalid raw                 65535
//   r <= zero raw                    0
//   r x scale >= 0xFFFF0             65535
//   otherwise                        r x scale / 16, truncated
// The cut then turns a depth that is neither 0 nor 65535 into 65535 where the IR is below the
// mode's low level.
class DepthConv {
public:
    DepthConv() : DepthConv(MotionInfo{}) {}
    explicit DepthConv(const MotionInfo& m);

    // Whether this machine (and this build) runs `isa`.
    static bool runs(DepthIsa isa);
    // The widest instruction set this machine runs; looked up once.
    static DepthIsa bestIsa();

    // `n` raw samples to `n` depth values.
    void convert(const std::uint16_t* raw, std::uint16_t* out, unsigned n) const {
        convert(isa_, raw, out, n);
    }
    // convert, the IR samples copied to `irOut` and the cut against them, in one pass.
    void convertCut(const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out, std::uint16_t* irOut,
                    unsigned n) const {
        convertCut(isa_, raw, ir, out, irOut, n);
    }
    // The same with a chosen instruction set, which must run here; modes the vector code does not
    // cover (every sample invalid) fall back to the scalar reference.
    void convert(DepthIsa isa, const std::uint16_t* raw, std::uint16_t* out, unsigned n) const;
    void convertCut(DepthIsa isa, const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out,
                    std::uint16_t* irOut, unsigned n) const;

    // The reference rules, one sample at a time.
    std::uint16_t depth(std::uint16_t raw) const {
        if (raw >= invalid_) {
            return 0xFFFF;
        }
        if (raw <= zero_) {
            return 0;
        }
        const std::uint32_t product = std::uint32_t{raw} * scale_;
        return product >= 0xFFFF0u ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(product >> 4);
    }
    std::uint16_t cut(std::uint16_t depth, std::uint16_t ir) const {
        return (ir < low_ && depth != 0 && depth != 0xFFFF) ? std::uint16_t{0xFFFF} : depth;
    }
    std::uint16_t lowLevel() const {
        return low_;
    }

    // The mode's rules as thresholds on the raw sample alone, for the vector code:
    //   depth = (r x scale / 16, low 16 bits, where r > keepAbove) | (65535 where r >= fullFrom)
    //   cut   = 65535 where midFrom <= r < midFrom + midWidth (the depth is neither 0 nor 65535)
    //           and the IR is below the low level.
    // fullFrom is stored less one (0xFFFF: never full); a mode where every sample is full
    // (fullFrom 0) is left to the scalar code.
    struct Lanes {
        std::uint16_t scale = 0;
        std::uint16_t keepAbove = 0;
        std::uint16_t fullFromLess1 = 0xFFFF;
        std::uint16_t midFrom = 0;
        std::uint16_t midWidth = 0; // 0: no sample has a depth the cut could change
        std::uint16_t low = 0;
    };
    const Lanes& lanes() const {
        return lanes_;
    }

private:
    void convertScalar(const std::uint16_t* raw, std::uint16_t* out, unsigned n) const;
    void convertCutScalar(const std::uint16_t* raw, const std::uint16_t* ir, std::uint16_t* out, std::uint16_t* irOut,
                          unsigned n) const;

    std::uint16_t scale_ = 0;
    std::uint16_t zero_ = 0;
    std::uint16_t invalid_ = 0;
    std::uint16_t low_ = 0;
    Lanes lanes_;
    bool vectorOk_ = false; // the lane thresholds describe this mode
    DepthIsa isa_ = DepthIsa::Scalar;
};

} // namespace vsk
