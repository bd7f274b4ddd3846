// Draws the projected point cloud on the GPU: one GL_POINTS call from an ImGui draw callback, so
// that ImGui's own vertex buffers carry only widgets, text, images and grid lines.
#pragma once

#include <cstdint>
#include <vector>

#include "qvtof/Types.h"

struct ImDrawList;
struct ImDrawCmd;

namespace vsk {

class PcdRenderer {
public:
    // One point as the GPU takes it: the screen position and the colour bytes red, green, blue,
    // alpha.
    struct Vertex {
        float x = 0.0f;
        float y = 0.0f;
        std::uint32_t rgba = 0;
    };

    PcdRenderer() = default;
    ~PcdRenderer();
    PcdRenderer(const PcdRenderer&) = delete;
    PcdRenderer& operator=(const PcdRenderer&) = delete;

    // The vertices of projected points (screen x, y; colour word), in their order, opaque.
    static void prepare(const std::vector<Point3d>& projected, std::vector<Vertex>& out);

    // Takes this frame's points (their order is the drawing order: later points cover earlier
    // ones) and queues their drawing into `list`, clipped to the list's current clip rectangle,
    // as round points of `radius` pixels.
    void queue(ImDrawList* list, const std::vector<Point3d>& projected, float radius);

    // Frees the GPU objects; the OpenGL context they were made in must be current.
    void release();

    std::size_t vertexCount() const {
        return vertices_.size();
    }

private:
    static void callback(const ImDrawList* list, const ImDrawCmd* cmd);
    bool ensureProgram();
    void render(const float clip[4]);

    std::vector<Vertex> vertices_;
    float radius_ = 1.0f;
    struct Program {
        unsigned id = 0;
        int scale = -1; // uniform locations
        int offset = -1;
    };
    Program programs_[2]; // square points, round points
    unsigned vao_ = 0;
    unsigned vbo_ = 0;
    bool failed_ = false; // the shaders did not build: drawing is skipped (logged once)
};

} // namespace vsk
