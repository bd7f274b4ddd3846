/*
 * Holds the arithmetic and limits behind the panels as functions without shared state. Text boxes
 * are first normalised and then read as numbers; frame rates are in hundredths, so products are
 * divided by 100, and they are formed in 64 bits to avoid overflow before the limit checks.
 */
#include "PanelLogic.h"

#include <cerrno>
#include <cstdlib>

namespace vsk::view {

namespace {

// The decimal number at the start of `text` (as strtoul reads it); `ok` false when none, `range`
// false when it does not fit in 32 bits.
std::uint64_t parseDecimal(const std::string& text, bool& ok, bool& range) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // strtoull leaves `end` at the start when it finds no digits, which tells "no number" from a
    // typed 0.
    ok = end != s;
    range = errno != ERANGE && v <= 0xFFFFFFFFull;
    return v;
}

} // namespace

std::string normaliseLengthText(const std::string& text) {
    bool ok = false, range = false;
    const std::uint64_t v = parseDecimal(text, ok, range);
    if (!ok || (range && v == 0))
        return "1";
    if (!range)
        return "4294967295";
    // Trailing text survives: "12abc" stays as it is, and parseLength reads 12 from it.
    return text;
}

std::uint32_t parseLength(const std::string& text) {
    bool ok = false, range = false;
    const std::uint64_t v = parseDecimal(text, ok, range);
    if (!ok)
        return 0;
    return range ? static_cast<std::uint32_t>(v) : 0xFFFFFFFFu;
}

RecordPlan planRecord(std::uint32_t lengthSec, std::uint16_t fps, std::uint8_t packingSec) {
    RecordPlan p;
    if (lengthSec == 0) {
        p.verdict = RecordPlan::LENGTH_ZERO;
        return p;
    }
    const std::uint64_t total = std::uint64_t{lengthSec} * fps;
    const std::uint64_t pack = std::uint64_t{packingSec} * fps;
    // The largest product whose hundredth still fits 32 bits: 429496729599 / 100 is 4294967295.
    // The packing limit below does the same for 16 bits, with 65535.
    if (total > 429496729599ull) {
        p.verdict = RecordPlan::LENGTH_OVER;
        return p;
    }
    if (pack > 6553599ull) {
        p.verdict = RecordPlan::PACKING_OVER;
        return p;
    }
    // Ten seconds at 3000 give 30000 / 100 = 300 frames; a fraction of a frame is dropped.
    p.frames = static_cast<std::uint32_t>(total / 100);
    p.packingFrames = static_cast<std::uint16_t>(pack / 100);
    return p;
}

std::string normaliseHourText(const std::string& text) {
    bool ok = false, range = false;
    const std::uint64_t v = parseDecimal(text, ok, range);
    return !ok || v == 0 ? "0" : text;
}

std::string normaliseMinSecText(const std::string& text) {
    bool ok = false, range = false;
    const std::uint64_t v = parseDecimal(text, ok, range);
    return ok && v >= 1 && v <= 59 ? text : "0";
}

bool jumpFrame(std::uint32_t hours, std::uint32_t minutes, std::uint32_t seconds, std::uint16_t fps,
               std::uint32_t total, std::uint32_t& frame) {
    const std::uint64_t secs = std::uint64_t{minutes} * 60 + std::uint64_t{hours} * 3600 + seconds;
    const std::uint64_t target = secs * fps / 100;
    if (target > total)
        return false;
    // One minute at 3000 is frame 1800. In a recording of 1800 frames, numbered from 0, that is
    // its end, so 1799 is returned. An empty recording gives 0 for time 0.
    frame = static_cast<std::uint32_t>(target == total && total > 0 ? total - 1 : target);
    return true;
}

std::uint32_t frameAtPercent(std::uint32_t total, int percent) {
    if (total == 0 || percent <= 0)
        return 0;
    const std::uint64_t f = std::uint64_t{total} * static_cast<std::uint64_t>(percent) / 100;
    // 100 percent would name the frame after the last, so it is pulled back by one.
    return static_cast<std::uint32_t>(f >= total ? total - 1 : f);
}

std::uint32_t jumpStepFrames(std::uint16_t fps, std::uint8_t seconds) {
    return static_cast<std::uint32_t>(std::uint64_t{fps} * seconds / 100);
}

std::uint16_t flyingThreshold(int typed) {
    return static_cast<unsigned>(typed) > 8000u ? std::uint16_t{8000} : static_cast<std::uint16_t>(typed);
}

std::int32_t clampOffset(int typed) {
    return typed < -32768 ? -32768 : typed > 32767 ? 32767 : typed;
}

} // namespace vsk::view
