// The IR image window: grey levels through the shared GrayTable.
#pragma once

#include <memory>

#include "DrawImage.h"
#include "GrayTable.h"

namespace vsk {

class DrawGray : public DrawImage {
public:
    explicit DrawGray(std::shared_ptr<GrayTable> grayTable);

protected:
    void toColor(const std::vector<std::uint16_t>& samples) override;

    std::shared_ptr<GrayTable> grayTable_;
};

} // namespace vsk
