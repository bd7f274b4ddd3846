// The measuring tool of the image windows: a click marks a pixel (two give the distance between
// their points), a drag marks a rectangle (its depth-quality figures), a right click or Esc
// clears. The marks and figures are drawn on both image windows and, for the distance, on the
// point cloud. It also finds the cloud's point under the mouse for the cursor readout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Measure.h"
#include "display/DrawImage.h"
#include "display/DrawPcd.h"

namespace vsk {

class MeasurePanel {
public:
    // Where an image window shows its picture on the screen (x, y, w, h) and the picture's size
    // in image pixels.
    struct ImageArea {
        float x = 0, y = 0, w = 0, h = 0;
        int width = 0, height = 0;
    };
    // The image pixel under the screen position (mx, my); with `clampToImage` the nearest pixel of
    // the image from outside it too. False outside (without clamping) or for an empty area.
    static bool pixelAt(const ImageArea& area, float mx, float my, bool clampToImage, measure::Measurement::Pixel& out);

    // --- GUI thread, once per frame and image window, inside that window ---
    // The mouse over window `win` this frame (`hovered`: the window is under the mouse).
    void input(int win, const ImageArea& area, bool hovered);
    void drawMarks(const ImageArea& area, float uiScale) const;

    // Once per frame before the windows are drawn, and again when the marks changed during it
    // (takeChange): the figures of the marks on the frame shown. `depth` is null without a depth
    // image, `cloud` while the point cloud has no points of this format.
    void update(int width, int height, const DrawImage* depth, const DrawPcd* cloud);
    bool takeChange();
    void clear();

    // --- the point cloud window ---
    // The point drawn nearest to the mouse within `radius` screen pixels, or none.
    void pickOnCloud(const DrawPcd& cloud, const std::vector<Point3d>& points, bool mouseInside, float mx, float my,
                     float radius);
    const std::optional<Point3d>& cloudPoint() const {
        return cloudPick_;
    }
    void drawOnCloud(const DrawPcd& cloud, const std::array<float, 4>& viewport, float uiScale) const;

    // "measure distance AX AY BX BY D", "measure point AX AY", "measure region X Y W H PIXELS
    // VALID FILL MEAN STD RMS" or "measure -" ("-" for a figure that cannot be had).
    std::string traceLine() const;

private:
    struct Figures {
        std::optional<Point3d> a, b;            // the points of the two marked pixels
        std::optional<double> distanceMm;       // between them
        std::optional<measure::PixelRect> rect; // the marked rectangle
        measure::RegionStats region;            // its figures
    };

    measure::Measurement marks_;
    int pressedIn_ = -1; // the image window a press began in, until its release
    std::uint32_t seenSerial_ = 0;
    Figures figures_;
    std::vector<std::uint16_t> depth_;
    std::vector<Point3d> points_;
    std::optional<Point3d> cloudPick_;
    bool hasDepth_ = false;
};

} // namespace vsk
