/*
 * Turns numeric property ids with untyped payloads into typed virtual calls or copies of the
 * stored device description, and supplies the fallback behaviour for what a device does not
 * override. A request passes the gates in getProperty() or setProperty() first, and only then is
 * its payload cast to the type its id implies. Reads of description data are answered straight
 * from the members, while the remaining settings go through virtual calls, and ids unknown to the
 * switch go to the extended property calls. The code takes no lock itself and relies on its caller
 * for serialisation.
 */
#include "core/CameraBase.h"

#include <algorithm>
#include <cstring>

#include "core/ErrLog.h"
#include "qvtof/Camera.h"

namespace vsk {

namespace {

// Settings that change what the stream looks like or how the module runs; the camera refuses them
// while it streams.
bool refusedWhileCapturing(unsigned short id) {
    // An id missing here still reaches the device during capture, CMD_LIGHT_TIMES for example,
    // unless judgeDisableSetCmd() blocks it. Extended ids are not judged here either;
    // setExtProperty() receives the state and can decide for itself.
    switch (id) {
    case CMD_EXT_TRG_TYPE:
    case CMD_EXT_TRG_OFFSET:
    case CMD_MODE:
    case CMD_IMG_KINDS:
    case CMD_AE_STATE:
    case CMD_AE_INTERVAL:
        return true;
    default:
        return false;
    }
}

// Settings dispatched by the base class, whose payload is therefore required here.
bool baseSetting(unsigned short id) {
    // Must list every id that setProperty() dereferences. An id handled there but left out here
    // would have its null payload read.
    switch (id) {
    case CMD_EXT_TRG_TYPE:
    case CMD_EXT_TRG_OFFSET:
    case CMD_MODE:
    case CMD_IMG_KINDS:
    case CMD_LIGHT_TIMES:
    case CMD_AE_STATE:
    case CMD_AE_INTERVAL:
    case CMD_RAW_SAT_TH:
    case CMD_IR_DARK_TH:
    case CMD_INT_SUPP_INFO:
        return true;
    default:
        return false;
    }
}

// T comes from the member, so the member's type fixes what `data` must point to. It is an
// assignment, not a byte copy, so the target must be a constructed object: for the mode list, a
// live std::vector<ModeInfo>.
template <typename T> Result copyOut(const T& field, void* data) {
    *static_cast<T*>(data) = field;
    return RES_SUCCESS;
}

} // namespace

CameraBase::CameraBase() = default;

// False holds for a device that leaves part of a frame unwritten; a wrong true would let samples
// of an earlier frame show through.
bool CameraBase::writesEverySample(const Frame&) {
    return false;
}

CameraBase::~CameraBase() = default;

// The default getters leave their output argument untouched, so after RES_NOT_SUPPORTED the
// caller's buffer holds what it held before.
Result CameraBase::getExtTrgType(ExtTriggerType&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setExtTrgType(ExtTriggerType) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getExtTrgOffset(unsigned char&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setExtTrgOffset(unsigned char) {
    return RES_NOT_SUPPORTED;
}

Result CameraBase::setMode(unsigned char id) {
    // With an empty mode list every id is refused, and mode_ keeps its previous value on refusal.
    const bool known = std::any_of(modeList_.begin(), modeList_.end(), [id](const ModeInfo& m) { return m.id == id; });
    if (!known) {
        VSK_ERR("Mode %u is not in the mode list\n", static_cast<unsigned>(id));
        return RES_OUT_OF_RANGE;
    }
    // Only the id changes here. lens_, outKind_ and imgFormats_ keep their values, so a device
    // where they differ between modes has to refresh them itself.
    mode_ = id;
    return RES_SUCCESS;
}

// Reads of CMD_IMG_KINDS are answered from outKind_, not by a virtual call, so an override that
// accepts a kind has to store it there for reads to follow.
Result CameraBase::setImgKinds(ImgOutKind) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getLightTimes(LightTimesInfo&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setLightTimes(unsigned int) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getAEState(bool&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setAEState(bool) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getAEInterval(AEIntervalInfo&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setAEInterval(unsigned char) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getRawSatTh(SignalThresholdInfo&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setRawSatTh(unsigned short) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getIrDarkTh(SignalThresholdInfo&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setIrDarkTh(unsigned short) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::getIntSuppInfo(IntSuppInfo&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setIntSuppInfo(const IntSuppInfo&) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setCalbOpInfo(const CalbOpInfo&) {
    return RES_NOT_SUPPORTED;
}
bool CameraBase::judgeDisableGetCmd(unsigned short) {
    return false;
}
bool CameraBase::judgeDisableSetCmd(unsigned short) {
    return false;
}
Result CameraBase::getExtProperty(unsigned short, void*) {
    return RES_NOT_SUPPORTED;
}
Result CameraBase::setExtProperty(unsigned short, const CamState&, const void*) {
    return RES_NOT_SUPPORTED;
}

Result CameraBase::getProperty(unsigned short id, const CamState& /*state*/, void* data) {
    // Checked for every id, so getExtProperty() never receives null from here.
    if (data == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    // Asked before the switch, so a device can also block reads of plain description fields.
    if (judgeDisableGetCmd(id)) {
        VSK_ERR("Property %u cannot be read now\n", static_cast<unsigned>(id));
        return RES_INVALID_STATE;
    }
    // The id alone decides the type written through `data`; no size is passed, so a caller with a
    // mismatched buffer gets memory overwritten.
    switch (id) {
    case CMD_DEV_INFO:
        return copyOut(devInfo_, data);
    case CMD_FOV:
        return copyOut(fov_, data);
    case CMD_MODE_LIST:
        return copyOut(modeList_, data);
    case CMD_MODE:
        return copyOut(mode_, data);
    case CMD_IMG_KINDS:
        return copyOut(outKind_, data);
    case CMD_IMG_FORMAT:
        return copyOut(imgFormats_, data);
    case CMD_POST_FILT:
        return copyOut(postFilt_, data);
    case CMD_LENS_INFO:
        return copyOut(lens_, data);
    case CMD_EXT_TRG_TYPE:
        return getExtTrgType(*static_cast<ExtTriggerType*>(data));
    case CMD_EXT_TRG_OFFSET:
        return getExtTrgOffset(*static_cast<unsigned char*>(data));
    case CMD_LIGHT_TIMES:
        return getLightTimes(*static_cast<LightTimesInfo*>(data));
    case CMD_AE_STATE:
        return getAEState(*static_cast<bool*>(data));
    case CMD_AE_INTERVAL:
        return getAEInterval(*static_cast<AEIntervalInfo*>(data));
    case CMD_RAW_SAT_TH:
        return getRawSatTh(*static_cast<SignalThresholdInfo*>(data));
    case CMD_IR_DARK_TH:
        return getIrDarkTh(*static_cast<SignalThresholdInfo*>(data));
    case CMD_INT_SUPP_INFO:
        return getIntSuppInfo(*static_cast<IntSuppInfo*>(data));
    default:
        return getExtProperty(id, data);
    }
}

Result CameraBase::setProperty(unsigned short id, const CamState& state, const void* data) {
    if (judgeDisableSetCmd(id)) {
        VSK_ERR("Property %u cannot be set now\n", static_cast<unsigned>(id));
        return RES_INVALID_STATE;
    }
    // The state gate precedes the payload check: CMD_MODE with a null payload gives
    // RES_INVALID_STATE while capturing and RES_INVALID_ARG otherwise.
    if (refusedWhileCapturing(id) && state == CAM_CAPTURING) {
        VSK_ERR("Property %u cannot be set while capturing\n", static_cast<unsigned>(id));
        return RES_INVALID_STATE;
    }
    // Null is let through for all other ids, so setExtProperty() must handle it.
    if (baseSetting(id) && data == nullptr) {
        VSK_ERR("Invalid Argument(nullptr)\n");
        return RES_INVALID_ARG;
    }
    switch (id) {
    case CMD_EXT_TRG_TYPE:
        return setExtTrgType(*static_cast<const ExtTriggerType*>(data));
    case CMD_EXT_TRG_OFFSET:
        return setExtTrgOffset(*static_cast<const unsigned char*>(data));
    case CMD_MODE:
        return setMode(*static_cast<const unsigned char*>(data));
    case CMD_IMG_KINDS:
        return setImgKinds(*static_cast<const ImgOutKind*>(data));
    case CMD_LIGHT_TIMES:
        // Only `value` is used, but it is read at its place inside the structure, so the caller
        // must pass a whole LightTimesInfo and not a bare number.
        return setLightTimes(static_cast<const LightTimesInfo*>(data)->value);
    case CMD_AE_STATE: {
        // Read the byte rather than a bool: an application may hand any non-zero value for "on".
        unsigned char raw = 0;
        // Just the first byte of the payload counts: 0 is off, and 2 becomes true, whereas loading
        // a 2 as a bool would be undefined behaviour.
        std::memcpy(&raw, data, 1);
        return setAEState(raw != 0);
    }
    case CMD_AE_INTERVAL:
        return setAEInterval(static_cast<const AEIntervalInfo*>(data)->value);
    case CMD_RAW_SAT_TH:
        return setRawSatTh(static_cast<const SignalThresholdInfo*>(data)->value);
    case CMD_IR_DARK_TH:
        return setIrDarkTh(static_cast<const SignalThresholdInfo*>(data)->value);
    case CMD_INT_SUPP_INFO:
        return setIntSuppInfo(*static_cast<const IntSuppInfo*>(data));
    default:
        // Ids that can only be read, such as CMD_DEV_INFO, also end up here and get
        // RES_NOT_SUPPORTED unless a device overrides the call.
        return setExtProperty(id, state, data);
    }
}

bool CameraBase::IsSupportImgKinds(ImgOutKind kind) {
    // The mode is found by its id, not used as an index, so ids need not be contiguous or in
    // order. If mode_ is not in the list, as before the list is filled, no kind is supported.
    const auto mode =
        std::find_if(modeList_.begin(), modeList_.end(), [this](const ModeInfo& m) { return m.id == mode_; });
    if (mode == modeList_.end()) {
        return false;
    }
    return std::find(mode->out_kinds.begin(), mode->out_kinds.end(), kind) != mode->out_kinds.end();
}

} // namespace vsk
