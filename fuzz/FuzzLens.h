// What the lens does with a recording the reader accepted: set up, one correction and one point
// cloud in each frame. Shared by the recording fuzz targets, so that every accepted calibration
// is also a safe one.
#pragma once

#include <cmath>
#include <vector>

#include "qvtof/LensConv.h"
#include "record/RecFormat.h"

namespace qvtof::fuzz {

// `frame` supplies the images when it holds the format's samples; otherwise a ramp stands in.
inline void exerciseLens(const vsk::rec::RecInfo& info, const vsk::Frame* frame) {
    vsk::LensConv conv;
    if (conv.setLensPrm(info.lens, info.fov) != vsk::RES_SUCCESS) {
        return;
    }
    const vsk::ImageFormat& depthFmt = info.formats[vsk::IMG_DEPTH];
    const bool depth = depthFmt.pixels != 0;
    const vsk::ImageFormat& format = depth ? depthFmt : info.formats[vsk::IMG_IR];
    if (format.pixels == 0 || conv.setFormat(format) != vsk::RES_SUCCESS) {
        return;
    }
    vsk::ImageData in;
    const vsk::ImageData& recorded = frame != nullptr ? frame->images[depth ? vsk::IMG_DEPTH : vsk::IMG_IR] : in;
    if (recorded.data.size() == format.pixels) {
        in = recorded;
    } else {
        in.data.resize(format.pixels);
        for (std::size_t i = 0; i < in.data.size(); ++i) {
            in.data[i] = static_cast<std::uint16_t>(i * 7919u);
        }
    }
    vsk::ImageData out;
    out.data.resize(format.pixels);
    if (conv.correctDist(in, depth, out) != vsk::RES_SUCCESS || !depth) {
        return;
    }
    vsk::PcdData pcd;
    pcd.points.resize(format.pixels);
    vsk::PosOrgRotation pos;
    pos.offset.x = 100;
    pos.rotation.x = 30.0f;
    pos.rotation.z = -45.0f;
    conv.setPosOrgRotation(pos);
    for (const bool world : {false, true}) {
        const vsk::Result r = world ? conv.convPcdWorld(out, pcd) : conv.convPcdCamera(out, pcd);
        if (r != vsk::RES_SUCCESS) {
            __builtin_trap(); // the format was accepted, so the conversion must run
        }
        for (const vsk::Point3d& p : pcd.points) {
            if (p.invalid == 0 && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
                __builtin_trap(); // a point marked valid must have coordinates
            }
        }
    }
}

} // namespace qvtof::fuzz
