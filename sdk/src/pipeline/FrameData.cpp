/*
 * Empties a frame record's sample storage and looks up its user buffers by id.
 */
#include "qvtof/FrameData.h"

#include "core/ErrLog.h"

namespace vsk {

FrameData::~FrameData() = default;

void FrameData::clear() {
    for (ImageData& image : frame.images) {
        image.data.clear();
    }
    frame.pcd.points.clear();
    // Drops the ids too, so getUserBuf answers nullptr until they are added again.
    userBufs.clear();
}

std::uint8_t* FrameData::getUserBuf(unsigned short id) {
    const auto it = userBufs.find(id);
    if (it == userBufs.end()) {
        VSK_ERR("Invalid User Buffer ID : %u\n", static_cast<unsigned>(id));
        return nullptr;
    }
    return it->second.data();
}

} // namespace vsk
