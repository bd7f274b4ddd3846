/*
 * Draws a point cloud inside an ImGui draw list through a callback. Queuing converts the points
 * into a vertex array owned by the renderer and stores only a pointer to the renderer in the list;
 * the upload and the draw happen later, when the list is rendered. The GPU objects are created on
 * the first such draw, because they need a current context, and are reused until released. The
 * renderer must therefore outlive the rendering of any list it was queued into.
 */
#include "PcdRenderer.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui.h>

#include "Rgba.h"
#include "ViewerLog.h"

namespace vsk {

namespace {

// GLSL 1.30 has no layout locations for inputs, so ensureProgram binds Position and Color by name;
// renaming them here means renaming them there.
const char* const kVertexShader = R"(#version 130
in vec2 Position;
in vec4 Color;
uniform vec2 Scale;
uniform vec2 Offset;
out vec4 FragColor;
void main() {
    FragColor = Color;
    gl_Position = vec4(Position * Scale + Offset, 0.0, 1.0);
}
)";

// Square points: at the default radius a point covers 2 x 2 pixels, where round and square are
// the same picture, and the software rasterisers of virtual displays draw these fastest.
const char* const kSquareShader = R"(#version 130
in vec4 FragColor;
out vec4 OutColor;
void main() {
    OutColor = FragColor;
}
)";

// Wider points are cut round (point sprites).
const char* const kRoundShader = R"(#version 130
in vec4 FragColor;
out vec4 OutColor;
void main() {
    vec2 d = gl_PointCoord - vec2(0.5);
    if (dot(d, d) > 0.25)
        discard;
    OutColor = FragColor;
}
)";

// Returns 0 after logging a failure; otherwise the caller owns the shader and deletes it after
// linking.
GLuint compile(GLenum kind, const char* source) {
    const GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        VIEWER_ERR("Point shader does not compile : %s\n", log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

} // namespace

PcdRenderer::~PcdRenderer() = default; // GPU objects go with their context (see release)

void PcdRenderer::prepare(const std::vector<Point3d>& projected, std::vector<Vertex>& out) {
    out.resize(projected.size());
    Vertex* v = out.data();
    // The invalid field holds the colour word here. The OR forces alpha to 255: 0x00332211 becomes
    // 0xFF332211, whose red byte is 0x11.
    for (const Point3d& p : projected)
        *v++ = Vertex{p.x, p.y, p.invalid | rgba(0, 0, 0, 255)};
}

// Call it once per rendered frame: a second call before rendering replaces vertices_ and radius_,
// and both queued callbacks would then draw the newer points.
void PcdRenderer::queue(ImDrawList* list, const std::vector<Point3d>& projected, float radius) {
    prepare(projected, vertices_);
    radius_ = radius;
    if (vertices_.empty())
        return;
    list->AddCallback(&PcdRenderer::callback, this);
    // render changes the program, vertex array and blending, so the backend has to restore its own
    // state before the list's next commands.
    list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void PcdRenderer::callback(const ImDrawList*, const ImDrawCmd* cmd) {
    auto* self = static_cast<PcdRenderer*>(cmd->UserCallbackData);
    const float clip[4] = {cmd->ClipRect.x, cmd->ClipRect.y, cmd->ClipRect.z, cmd->ClipRect.w};
    self->render(clip);
}

// The first program's id doubles as the ready mark. After a failure no further build is tried
// until release clears failed_.
bool PcdRenderer::ensureProgram() {
    if (programs_[0].id != 0 || failed_)
        return programs_[0].id != 0;
    for (int round = 0; round < 2; ++round) {
        Program& p = programs_[round];
        const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader);
        const GLuint fs = compile(GL_FRAGMENT_SHADER, round ? kRoundShader : kSquareShader);
        if (vs == 0 || fs == 0) {
            failed_ = true;
            release();
            // release has just cleared the flag; without setting it again, each draw would
            // recompile and log the same error.
            failed_ = true;
            return false;
        }
        p.id = glCreateProgram();
        glAttachShader(p.id, vs);
        glAttachShader(p.id, fs);
        // Locations take effect at link time, so they are bound before it. Both programs use 0 and
        // 1, which lets them share one vertex array.
        glBindAttribLocation(p.id, 0, "Position");
        glBindAttribLocation(p.id, 1, "Color");
        glLinkProgram(p.id);
        // Attached shaders are only marked for deletion and go with their program.
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(p.id, GL_LINK_STATUS, &ok);
        if (!ok) {
            VIEWER_ERR("Point shader does not link\n");
            // Also drops a square program that linked in the first round; otherwise its id would
            // report the renderer as ready.
            release();
            failed_ = true;
            return false;
        }
        p.scale = glGetUniformLocation(p.id, "Scale");
        p.offset = glGetUniformLocation(p.id, "Offset");
    }
    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // The vertex array records the buffer bound at this moment, so vbo_ must already be bound.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
    // Normalised bytes reach the shader as 0 to 1, so 255 becomes 1.0.
    glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex),
                          reinterpret_cast<void*>(offsetof(Vertex, rgba)));
    glBindVertexArray(0);
    return true;
}

void PcdRenderer::render(const float clip[4]) {
    if (!ensureProgram())
        return;
    const ImDrawData* dd = ImGui::GetDrawData();
    if (dd == nullptr || dd->DisplaySize.x <= 0 || dd->DisplaySize.y <= 0)
        return;
    const ImVec2 pos = dd->DisplayPos;
    const ImVec2 size = dd->DisplaySize;
    const ImVec2 fbScale = dd->FramebufferScale;
    const float fbH = size.y * fbScale.y;

    // Clip to the window's content, as ImGui clips its own draw commands.
    const float x0 = (clip[0] - pos.x) * fbScale.x, y0 = (clip[1] - pos.y) * fbScale.y;
    const float x1 = (clip[2] - pos.x) * fbScale.x, y1 = (clip[3] - pos.y) * fbScale.y;
    // Nothing is visible in an empty rectangle, and glScissor rejects negative sizes.
    if (x1 <= x0 || y1 <= y0)
        return;
    glEnable(GL_SCISSOR_TEST);
    // GL counts rows from the bottom. With a framebuffer 600 high, a clip from y 100 to 400 starts
    // at row 200 and is 300 high.
    glScissor(static_cast<GLint>(x0), static_cast<GLint>(fbH - y1), static_cast<GLsizei>(x1 - x0),
              static_cast<GLsizei>(y1 - y0));

    // The shader choice depends on framebuffer pixels: radius 1 gives diameter 2 and squares at
    // scale 1, but diameter 4 and round points at scale 2.
    const float diameter = 2.0f * radius_ * fbScale.x;
    const bool round = diameter > 3.0f;
    const Program& p = programs_[round ? 1 : 0];
    glUseProgram(p.id);
    // Screen pixels (origin top left) to clip space, as ImGui's own projection does.
    glUniform2f(p.scale, 2.0f / size.x, -2.0f / size.y);
    // For an 800 wide display at position 100, x = 100 maps to 0.25 - 1.25 = -1, the left edge.
    // The negative y scale puts the top edge at +1.
    glUniform2f(p.offset, -1.0f - 2.0f * pos.x / size.x, 1.0f + 2.0f * pos.y / size.y);
    glPointSize(diameter);
    if (round) {
        // Compatibility contexts hand gl_PointCoord to the fragment shader only with point
        // sprites on; core contexts always do and refuse the switch, which is harmless.
        glEnable(0x8861 /* GL_POINT_SPRITE */);
        (void)glGetError();
    }
    // The points are opaque: no blending (ImGui's reset after this callback turns it on again).
    glDisable(GL_BLEND);
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices_.size() * sizeof(Vertex)), vertices_.data(),
                 GL_STREAM_DRAW);
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(vertices_.size()));
    glBindVertexArray(0);
    // Point size is context state, so GL's default is put back for whatever draws next.
    glPointSize(1.0f);
}

// Zeroed ids make a repeated call harmless and let the next draw build everything afresh, even
// after an earlier failure.
void PcdRenderer::release() {
    if (vbo_)
        glDeleteBuffers(1, &vbo_);
    if (vao_)
        glDeleteVertexArrays(1, &vao_);
    for (Program& p : programs_) {
        if (p.id)
            glDeleteProgram(p.id);
        p = Program{};
    }
    vbo_ = vao_ = 0;
    failed_ = false;
}

} // namespace vsk
