// An application outside the SDK's tree: it sees only the installed headers and library.
#include <qvtof/QvTofSdk.h>

#include <cstdio>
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
