// The point cloud window: filters and colours each frame's points on the display stage, and
// projects them through a rotatable virtual camera for the GUI.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ColorTable.h"
#include "DrawImage.h"
#include "GrayTable.h"

namespace vsk {

// The seventh window of the display stage. For every frame it keeps the valid points of the
// frame's cloud (`kept`, optionally thinned out near the camera) and colours them (`colored`:
// the first word of each point becomes its RGBA colour). The GUI thread copies the coloured
// points, projects them to the screen sorted far to near (`project`) and asks for the lines of a
// ground grid (`getGrid`), then draws both itself.
//
// The virtual camera is a look-at camera with an orthographic projection: four fixed view points,
// orbiting with the left mouse button (rotate), sliding with the right one (pan) and zoom steps
// of the wheel. Screen mapping of a point p: x' = row 0 of `final` . (p, 1), y' = row 1 . (p, 1),
// depth = row 2 . (p, 1); screen x = viewX + viewW (x' + 1) / 2, screen y = viewY + viewH (1 - y') / 2.
// There is no clipping: points outside the view rectangle are returned too.
//
// Threading: the filter, colouring and snapshot steps run on the display stage thread under
// `mutex_`; copyColored, setColorMode, setInterleave and getInterleave take `mutex_` on the GUI
// thread. The camera, grid and projection operations run on the GUI thread only and touch only
// camera, grid and projection state, without locking; the one flag both threads touch
// (`pointsDirty_`) is atomic. Colouring takes one table's mutex while holding `mutex_`.
class DrawPcd : public DrawImage {
public:
    using Mat4 = std::array<float, 16>; // row-major
    struct Vec3 {
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
    };
    // A grid line between two screen points.
    struct Line {
        float x0 = 0.0f;
        float y0 = 0.0f;
        float x1 = 0.0f;
        float y1 = 0.0f;
    };
    enum ViewPoint : unsigned { VIEW_TOP = 0, VIEW_FRONT = 1, VIEW_LEFT = 2, VIEW_RIGHT = 3 };
    enum ColorMode : unsigned { COLOR_DEPTH = 0, COLOR_IR = 1 };

    DrawPcd(std::shared_ptr<ColorTable> colorTable, std::shared_ptr<GrayTable> grayTable);

    // --- display stage thread ---
    // Keeps the frame's valid points (thinned out when interleaving is on) and colours them.
    void drawCloud(const PcdData& pcd);
    // One snapshot frame: the first one's points are kept, unthinned; true when the snapshot
    // completed with this frame.
    bool drawCloudStats(const PcdData& pcd);

    // --- GUI thread, locking ---
    void setColorMode(unsigned mode);
    unsigned colorMode() const;
    // Thinning: with `enable`, a point nearer than `distance` (z, millimetres) is kept only at
    // every `step`-th column of every `step`-th row. Used from the next frame on.
    void setInterleave(bool enable, unsigned char step, float distance);
    void getInterleave(bool& enable, float& distance, unsigned char& step) const;
    void copyColored(std::vector<Point3d>& out) const;
    // The point of pixel (x, y) among the points kept (the cursor readout: the lens stage's own
    // point of the pixel under the mouse, also while paused); false outside the image, for an
    // invalid pixel or one the thinning left out.
    bool pointAt(int x, int y, Point3d& out) const;
    // The kept point of the pixel nearest to (x, y) within `radius` pixels (a pixel the thinning
    // left out, or a weak one, measures by its neighbour).
    bool pointNear(int x, int y, int radius, Point3d& out) const;
    // The points kept of the pixels in columns [x0, x1) of rows [y0, y1) (the measuring rectangle).
    void pointsIn(int x0, int y0, int x1, int y1, std::vector<Point3d>& out) const;
    void recolor() override;
    std::vector<Point3d> keptCopy() const;

    // --- GUI thread only ---
    // `out` gets `in` mapped to the screen (word kept, x and y the screen position, z the depth),
    // far to near. Recomputed only when `force`, the colours or the camera changed since the last
    // call. Points of equal depth come in no particular order.
    void project(const std::vector<Point3d>& in, bool force, std::vector<Point3d>& out);
    void getGrid(bool force, std::vector<Line>& out);
    // The point of `in` drawn nearest to the screen position (sx, sy), within `radius` pixels;
    // of points equally near, the one in front. False when none is that near.
    bool pick(const std::vector<Point3d>& in, float sx, float sy, float radius, Point3d& out) const;
    // The grid plus the two edges of the camera's horizontal field of view on the grid plane.
    void getGridWithFov(bool force, std::vector<Line>& out);
    void setViewport(float x, float y, float w, float h);
    void setViewPoint(unsigned n);
    void resetView();
    void rotate(float dx, float dy);
    void pan(float dx, float dy);
    void zoomStep(bool in);
    // Frames the cloud: pans its middle to the view's centre and zooms until it fills 90 % of the
    // view in its wider direction, up to the wheel's closest zoom (30). The extent is taken between the 0.5th and
    // the 99.5th percentile of each screen axis, so that a few stray points do not shrink the cloud to a dot. Nothing
    // changes without points or a view rectangle.
    void fit(const std::vector<Point3d>& points);
    void setFov(unsigned short fov);
    void setGridInterval(unsigned interval);
    void setGrid(unsigned short interval, unsigned short maxDistance);
    void setMaxDist(unsigned short maxDistance);
    void setTargetDist(float distance);

    // Camera state, for the view's owner and tests.
    Vec3 eye() const {
        return eye_;
    }
    Vec3 target() const {
        return target_;
    }
    Vec3 up() const {
        return up_;
    }
    float zoom() const {
        return zoom_;
    }
    float orthoW() const {
        return orthoW_;
    }
    float orthoH() const {
        return orthoH_;
    }
    float maxDist() const {
        return maxDist_;
    }
    unsigned gridExtent() const {
        return gridExtent_;
    }
    unsigned gridInterval() const {
        return gridInterval_;
    }
    float fovHalfWidth() const {
        return fovHalfWidth_;
    }
    bool wideFov() const {
        return wideFov_;
    }
    const Mat4& finalMatrix() const {
        return final_;
    }
    const Mat4& viewMatrix() const {
        return view_;
    }
    // Screen position (x, y) and depth (z) of a point in camera space.
    Vec3 toScreen(const Vec3& p) const;

protected:
    void doSetFormat(const ImageFormat& fmt) override;
    void doReset() override;
    void doStartStats(unsigned char frames) override;
    void toColor(const std::vector<std::uint16_t>& samples) override;

private:
    void colorPoints();
    void keepValid(const PcdData& pcd, bool thin);
    void setProjection();
    // proj_ from orthoW_, orthoH_ and maxDist_, then every matrix.
    void buildProjection();
    void rebuildMatrices();
    void rebuildFinal();
    void updateFovWidth();

    // --- guarded by mutex_ ---
    std::shared_ptr<ColorTable> colorTable_;
    std::shared_ptr<GrayTable> grayTable_;
    std::vector<Point3d> kept_;
    std::vector<Point3d> colored_;
    std::vector<std::uint32_t> keptPixel_; // the pixel index of each kept point (ascending)
    unsigned colorMode_ = COLOR_DEPTH;
    bool intlvEnable_ = true;
    float intlvDistance_ = 0.0f;
    std::uint8_t intlvStep_ = 2;

    // Colours changed since the last projection; set by the stage, cleared by the GUI.
    std::atomic<bool> pointsDirty_{false};
    // Capacity the GUI's projection buffers get (the depth image's pixels), set at format changes.
    std::atomic<std::size_t> projCapacity_{0};

    // --- GUI thread only ---
    bool gridDirty_ = false;
    bool viewDirty_ = false;
    std::vector<Point3d> projected_;
    std::vector<Point3d> sortBuf_;
    float viewX_ = 0.0f, viewY_ = 0.0f, viewW_ = 0.0f, viewH_ = 0.0f;
    float targetDist_ = 0.0f;
    unsigned viewPoint_ = VIEW_TOP;
    Vec3 eye_{}, target_{}, up_{};
    float zoom_ = 1.0f;
    float orthoW_ = 10000.0f;
    float orthoH_ = 0.0f;
    float maxDist_ = 65535.0f;
    Mat4 view_{};
    Mat4 proj_{};
    Mat4 viewProj_{};
    Mat4 final_{};
    unsigned gridExtent_ = 0;
    float fovHalfWidth_ = 0.0f;
    bool wideFov_ = false;
    double tanHalfFov_ = 0.0;
    unsigned gridInterval_ = 1000;
    std::vector<Line> gridLines_;
};

} // namespace vsk
