// The uevent files sysfs keeps for every USB device: "KEY=value" lines.
#pragma once

#include <cstdint>
#include <string_view>

namespace vsk::usb {

// Bytes of a uevent file that are read; sysfs files are one page at most.
inline constexpr std::size_t UEVENT_MAX_BYTES = 4096;
// Characters of one line that are looked at; the rest of a longer line is ignored.
inline constexpr std::size_t UEVENT_MAX_LINE = 255;

struct UeventIds {
    bool ok = false; // the product matched and both a bus and an address were given
    std::uint8_t bus = 0;
    std::uint8_t dev = 0;
};

// Reads the PRODUCT, BUSNUM and DEVNUM lines of a device's uevent text. A PRODUCT line naming
// another vendor or product ends the reading. Bus and address stay 0 unless `ok`.
UeventIds parseUevent(std::string_view text, std::uint16_t vendor, std::uint16_t product);

// A whole string of decimal digits no greater than `max`.
bool parseDecimal(std::string_view text, std::uint32_t max, std::uint16_t& value);

} // namespace vsk::usb
