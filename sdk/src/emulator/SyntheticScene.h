// A synthetic scene as a time-of-flight camera would see it.
//
// A room with a floor, a back wall with a dark window, two boxes (one with a retro-reflective
// patch) and a ball that swings from side to side. Every frame is a pure function of the scene
// configuration and the frame index: the same inputs give the same samples on every machine and
// in every thread. It feeds the demo recording, tests, benchmarks and the emulated camera.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "qvtof/Types.h"

namespace vsk::emu {

struct SceneConfig {
    // Sensor and the mode's view of it: the delivered image is `width` x `height` samples, each
    // thinned from `thinW` x `thinH` sensor pixels, starting at sensor pixel (cropX, cropY).
    std::uint16_t sensW = 640;
    std::uint16_t sensH = 480;
    std::uint8_t thinW = 1;
    std::uint8_t thinH = 1;
    std::uint16_t cropX = 0;
    std::uint16_t cropY = 0;
    std::uint16_t width = 640;
    std::uint16_t height = 480;
    // Pinhole lens on the sensor: focal length in pixels and the radial and tangential distortion
    // (k1, k2, p1, p2, k3) with which images are rendered.
    double focal = 560.0;
    std::array<double, 5> distortion = {-0.08, 0.02, 0.0, 0.0, 0.0};
    // Frame rate, hundredths of a frame per second: sets how far the ball moves per frame.
    std::uint16_t fps = 3000;
    std::uint64_t seed = 1;
    std::uint32_t lightTimes = 600;
    // Raw groups per frame (3 or 4) and the unambiguous range of the modulation, millimetres.
    int rawGroups = 4;
    double ambiguityMm = 7500.0;
};

// Sample values the scene produces.
inline constexpr std::uint16_t DEPTH_WEAK = 0;          // depth of a pixel with too little signal
inline constexpr std::uint16_t DEPTH_SATURATED = 65535; // depth of a saturated pixel
inline constexpr std::uint16_t IR_MAX = 4095;           // IR and raw samples are 12-bit

class SyntheticScene {
public:
    explicit SyntheticScene(const SceneConfig& config);

    const SceneConfig& config() const {
        return config_;
    }

    // The camera that sees this scene, in the forms a camera reports.
    LensInfo lensInfo() const;
    CamFov fov() const;
    DeviceInfo deviceInfo() const;
    // A mode at the scene's rate and size offering `kind`.
    ModeInfo modeInfo(std::uint8_t id, ImgOutKind kind) const;
    // The formats of the slots that `kind` fills, at the scene's image size.
    ImageFormats formats(ImgOutKind kind) const;
    // Renders frame `index` into every slot that `formats` uses. Each used slot's sample array
    // must hold the format's samples; the information of every used slot is filled too. Allocates
    // nothing.
    void render(std::uint32_t index, const ImageFormats& formats, Frame& frame);

    // Noise-free distance along the optical axis seen by delivered pixel (col, row) at frame
    // `index`, millimetres; 0 when the ray meets nothing.
    double trueDepth(std::uint32_t index, std::uint16_t col, std::uint16_t row) const;

private:
    struct Hit {
        double z = 0.0;         // distance along the optical axis, millimetres
        double reflect = 0.0;   // reflectivity
        double incidence = 1.0; // cosine between ray and surface normal
    };
    Hit castRay(std::size_t pixel, double ballX) const;
    // Noise-free depth and amplitude of what pixel `pixel` sees, from its hit.
    void shade(std::size_t pixel, const Hit& hit, float& depth, float& amplitude) const;
    // depth_ and amplitude_ for the ball at `ballX`: the still room's, with the pixels around the
    // ball cast again.
    void castBall(double ballX);
    // The nearest hit of the still part of the room (walls, floor, boxes); z is infinite where
    // the ray meets nothing.
    Hit castRoom(std::size_t pixel) const;
    double ballX(std::uint32_t index) const;

    SceneConfig config_;
    // Direction (x, y, 1) of the ray through each delivered pixel, distortion removed.
    std::vector<std::array<float, 2>> rays_;
    // castRoom of each pixel, computed once: only the ball moves, so a frame casts only the ball.
    std::vector<Hit> room_;
    // Shaded depth and amplitude of the still room (what every pixel the ball misses sees).
    std::vector<float> roomDepth_;
    std::vector<float> roomAmplitude_;
    // The range of the rays' x over each column and of their y over each row.
    std::vector<std::array<float, 2>> columnX_;
    std::vector<std::array<float, 2>> rowY_;
    // Noise-free depth and amplitude per pixel of the last frame: the still room's outside
    // `ballRect_`, the rectangle of pixels the last frame cast the ball in.
    std::vector<float> depth_;
    std::vector<float> amplitude_;
    struct Rect {
        std::size_t col0 = 0, col1 = 0, row0 = 0, row1 = 0; // [col0, col1) x [row0, row1)
    } ballRect_;
};

// Tests: render() makes its noise one pixel at a time also where the machine has wider lanes (the
// frames are the same either way).
void usePlainNoise(bool plain);

// Fixed-point forms the camera uses: 16.47 sign-magnitude for the distortion parameters, 12.20
// unsigned for the focal length.
std::uint64_t toFixed64(double value);
std::uint32_t toFixed32(double value);

} // namespace vsk::emu
