// An application outside the SDK's tree: it sees only the installed headers and library.
#include <qvtof/QvTofSdk.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int failures = 0;

void expect(const char* what, int got, int want) {
    if (got != want) {
        std::fprintf(stderr, "%s: got %d, want %d\n", what, got, want);
        ++failures;
    }
}

} // namespace

int main() {
    vsk::Result r = vsk::RES_SUCCESS;
    vsk::Camera camera(static_cast<vsk::CameraType>(2), nullptr, r);
    expect("construction", r, vsk::RES_OUT_OF_RANGE);
    expect("openDevice", camera.openDevice(0), vsk::RES_INVALID_STATE);
    std::vector<vsk::ConnDevice> list;
    expect("getDeviceList", camera.getDeviceList(list), vsk::RES_NOT_FOUND);

    // The virtual camera through the installed library: listed, opened, one frame captured.
    ::setenv("QVTOF_EMULATOR", "unpaced", 1);
    vsk::Camera usb(vsk::CAMERA_USB, nullptr, r);
    expect("USB construction", r, vsk::RES_SUCCESS);
    list.clear();
    expect("USB getDeviceList", usb.getDeviceList(list), vsk::RES_SUCCESS);
    expect("USB cameras", static_cast<int>(list.size()), 1);
    if (!list.empty()) {
        expect("USB openDevice", usb.openDevice(list[0].id), vsk::RES_SUCCESS);
        vsk::ImageFormats formats{};
        expect("USB formats", usb.getProperty(vsk::CMD_IMG_FORMAT, &formats), vsk::RES_SUCCESS);
        vsk::Frame f;
        for (std::size_t k = 0; k < vsk::IMG_KIND_NUM; ++k) {
            f.images[k].data.resize(formats[k].pixels);
        }
        expect("USB startCapture", usb.startCapture(), vsk::RES_SUCCESS);
        // A capture that times out is tried again, as an application does: on a slow machine
        // (an emulated board) the first frame may take longer than the capture's second.
        int captured = vsk::RES_TIMEOUT;
        for (int attempt = 0; attempt < 30 && captured == vsk::RES_TIMEOUT; ++attempt) {
            captured = usb.capture(f, true);
        }
        expect("USB capture", captured, vsk::RES_SUCCESS);
        expect("USB depth width", formats[vsk::IMG_DEPTH].width, 640);
        expect("USB stopCapture", usb.stopCapture(), vsk::RES_SUCCESS);
        expect("USB closeDevice", usb.closeDevice(), vsk::RES_SUCCESS);
    }

    vsk::MsgQue que;
    vsk::MsgData msg;
    msg.event = vsk::makeMsgEvent(vsk::Image);
    que.send(msg);
    expect("MsgQue::poll", que.poll(msg), vsk::RES_SUCCESS);
    expect("MsgQue::poll empty", que.poll(msg), vsk::RES_NO_DATA);

    vsk::FrameData frame;
    expect("FrameData::fps", frame.fps, vsk::FPS_UNKNOWN);

    std::printf("libQvTofSdk %s: %s\n", vsk::sdkVersion(), failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
