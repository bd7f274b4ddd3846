/*
 * Turns 16-bit samples into picture pixels through a shared table, stopping at the shorter of the
 * two buffers.
 */
#include "DrawGray.h"

#include <algorithm>
#include <utility>

namespace vsk {

DrawGray::DrawGray(std::shared_ptr<GrayTable> grayTable) : grayTable_(std::move(grayTable)) {}

void DrawGray::toColor(const std::vector<std::uint16_t>& samples) {
    grayTable_->toColor(samples.data(), std::min(samples.size(), rgba_.size()), rgba_.data());
}

} // namespace vsk
