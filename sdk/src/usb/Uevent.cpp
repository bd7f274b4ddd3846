/*
 * Finds out from a device's uevent text whether it is the wanted product and where it sits on the
 * bus. parseUevent walks the text line by line through string views, without copying, and passes
 * the values to a hexadecimal or a decimal parser. Both parsers take a whole field or nothing and
 * leave their output alone on failure.
 */
#include "usb/Uevent.h"

namespace vsk::usb {

namespace {

// A whole string of hexadecimal digits that fits 32 bits.
bool parseHex(std::string_view text, std::uint32_t& value) {
    // Eight hexadecimal digits are exactly 32 bits, so the sum below cannot overflow. Leading
    // zeros count towards the eight.
    if (text.empty() || text.size() > 8) {
        return false;
    }
    std::uint32_t v = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        v = v * 16 + digit;
    }
    value = v;
    return true;
}

// The next field of `rest` separated by '/' (empty fields skipped, as the separators run together).
std::string_view nextField(std::string_view& rest) {
    // From "14d7/1000/100" the first call returns "14d7" and leaves "/1000/100"; the next skips
    // that slash and returns "1000". When no field is left the result is empty, which parseHex
    // refuses.
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find('/');
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Ten digits always fit the 64-bit sum, so the range is checked once at the end. `max` must not
// exceed 65535, or the cast to the output would drop bits.
bool parseDecimal(std::string_view text, std::uint32_t max, std::uint16_t& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

UeventIds parseUevent(std::string_view text, std::uint16_t vendor, std::uint16_t product) {
    bool productMatched = false;
    bool busSeen = false;
    bool devSeen = false;
    UeventIds ids;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // The cut comes after the whole line was taken off the text, so the tail of a long line is
        // not mistaken for a new one.
        line = line.substr(0, UEVENT_MAX_LINE);
        std::uint16_t number = 0;
        if (startsWith(line, "PRODUCT=")) {
            std::string_view rest = line.substr(8);
            std::uint32_t v = 0;
            std::uint32_t p = 0;
            // The two calls take consecutive fields, vendor before product, so their order
            // matters. What follows the product is not looked at.
            if (!parseHex(nextField(rest), v) || !parseHex(nextField(rest), p) || v != vendor || p != product) {
                productMatched = false;
                break;
            }
            productMatched = true;
        } else if (startsWith(line, "BUSNUM=")) {
            // A number above 255 or with a stray character is ignored, as if the line were absent.
            if (parseDecimal(line.substr(7), 255, number)) {
                ids.bus = static_cast<std::uint8_t>(number);
                busSeen = true;
            }
        } else if (startsWith(line, "DEVNUM=")) {
            if (parseDecimal(line.substr(7), 255, number)) {
                ids.dev = static_cast<std::uint8_t>(number);
                devSeen = true;
            }
        }
    }
    // The lines may come in any order, so completeness is judged at the end. A fresh result is
    // returned on failure, because ids may already hold a bus or an address.
    if (!(productMatched && busSeen && devSeen)) {
        return {};
    }
    ids.ok = true;
    return ids;
}

} // namespace vsk::usb
