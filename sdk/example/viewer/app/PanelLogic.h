// The rules of the device control, playback and processing panels that need no window: text
// boxes, record requests, jump targets, slider positions and value limits.
#pragma once

#include <cstdint>
#include <string>

namespace vsk::view {

// The record length box (decimal seconds): nothing parsed or 0 becomes "1", a number beyond 32
// bits "4294967295"; anything else stays as typed.
std::string normaliseLengthText(const std::string& text);
// The box's value (0 when it holds no number).
std::uint32_t parseLength(const std::string& text);

// A record request for `lengthSec` seconds at `fps` hundredths of a frame per second, packing
// `packingSec` seconds into each image file.
struct RecordPlan {
    enum Verdict { OK, LENGTH_ZERO, LENGTH_OVER, PACKING_OVER } verdict = OK;
    std::uint32_t frames = 0;
    std::uint16_t packingFrames = 0;
};
RecordPlan planRecord(std::uint32_t lengthSec, std::uint16_t fps, std::uint8_t packingSec);

// The jump boxes: the hour box ("##hour", up to 8 digits) becomes "0" when it holds no number or
// 0; the minute and second boxes become "0" unless they hold 1 to 59.
std::string normaliseHourText(const std::string& text);
std::string normaliseMinSecText(const std::string& text);

// The frame to jump to for h:m:s at `fps` hundredths in a recording of `total` frames: false when
// the time lies beyond the recording; the last frame when it is exactly its end.
bool jumpFrame(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds, std::uint16_t fps,
               std::uint32_t total, std::uint32_t& frame);

// The frame at `percent` of a recording of `total` frames, at most the last one.
std::uint32_t frameAtPercent(std::uint32_t total, int percent);

// Frames per playback jump: (fps hundredths x seconds) / 100.
std::uint32_t jumpStepFrames(std::uint16_t fps, std::uint8_t seconds);

// The flying-pixel threshold box: a value above 8000 compared as unsigned (so any negative one
// too) becomes 8000.
std::uint16_t flyingThreshold(int typed);

// An origin offset box, limited to -32768..32767.
std::int32_t clampOffset(int typed);

} // namespace vsk::view
