// An application outside the SDK's tree that adds libDepthFilter's stage to a pipeline playing a
// recording (given as the first argument): every frame reaches it filtered, and the stage answers
// its events.
#include <qvtof/PostFilterThread.h>
#include <qvtof/QvTofSdk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: filter_consumer RECORDING\n");
        return 2;
    }
    vsk::PlayBack::ConfigParam param{argv[1]};
    vsk::Result r = vsk::RES_FAILED;
    vsk::PlFw fw(vsk::CAMERA_PLAYBACK, &param, r);
    if (r != vsk::RES_SUCCESS) {
        std::fprintf(stderr, "PlFw: %d\n", static_cast<int>(r));
        return 1;
    }
    std::shared_ptr<vsk::EvtThread> filter = std::make_shared<vsk::PostFilterThread>(true, true, true);
    unsigned short id = 0;
    if (fw.addPlProc(filter, 0, id) != vsk::RES_SUCCESS || fw.wakeupPl(0, false, nullptr) != vsk::RES_SUCCESS) {
        std::fprintf(stderr, "pipeline set-up failed\n");
        return 1;
    }
    std::uint8_t can = 0;
    vsk::PostFilterPrm prm;
    prm.median_ksize = 5;
    if (fw.notifyEvent(id, vsk::PostFilterThread::EVENT_CAN_MEDIAN, &can) != vsk::RES_SUCCESS || can != 1 ||
        fw.notifyEvent(id, vsk::PostFilterThread::EVENT_PARAMS, &prm) != vsk::RES_SUCCESS) {
        std::fprintf(stderr, "events failed\n");
        return 1;
    }
    if (fw.startCapture() != vsk::RES_SUCCESS) {
        std::fprintf(stderr, "startCapture failed\n");
        return 1;
    }
    int frames = 0;
    for (;;) {
        unsigned short from = 0;
        vsk::FrameData* frame = nullptr;
        r = fw.getEvent(from, &frame, true);
        if (r == vsk::RES_SUCCESS) {
            ++frames;
            fw.releaseBuf(&frame);
        } else if (from == 0) {
            break; // the end of the recording
        }
    }
    fw.stopCapture();
    fw.shutdownPl();
    std::printf("libDepthFilter: %d frames filtered: %s\n", frames, frames > 0 ? "ok" : "FAILED");
    return frames > 0 ? 0 : 1;
}
