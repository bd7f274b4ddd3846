// The depth image window: false colours through the shared ColorTable; averages and snapshots
// over valid samples only.
#pragma once

#include <memory>

#include "ColorTable.h"
#include "DrawImage.h"

namespace vsk {

// A depth sample of 0 (no measurement) or 0xFFFF (saturated or invalid) never counts into an
// average or a snapshot mean. A pixel without a valid sample averages to 0xFFFF; after a snapshot
// its picture shows 0 when it mostly had no measurement, 0xFFFF otherwise.
class DrawDepth : public DrawImage {
public:
    explicit DrawDepth(std::shared_ptr<ColorTable> colorTable);

protected:
    void doSetFormat(const ImageFormat& fmt) override;
    void doReset() override;
    void doStartStats(unsigned char frames) override;
    void toColor(const std::vector<std::uint16_t>& samples) override;
    void accumAverage() override;
    void clearCycle() override;
    void accumStats(const std::vector<std::uint16_t>& samples, bool last) override;

private:
    std::shared_ptr<ColorTable> colorTable_;
    // Valid samples per pixel in the current cycle or snapshot.
    std::vector<std::uint16_t> validCount_;
    // Samples equal to 0 per pixel during a snapshot.
    std::vector<std::uint8_t> zeroCount_;
};

} // namespace vsk
