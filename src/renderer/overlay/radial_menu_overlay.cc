/*
 * Turns a radial-menu snapshot into one world-space triangle list and records it for both eyes.
 * Bands and label cells are laid out in menu units and all pass through `PushOverlayTriangle`, the
 * one place that applies the menu's origin, axes and scale. With no depth target bound, push order
 * decides what covers what: sector fills, their rims, the hub, the labels, then the pointer.
 * `DrawOverlayMeshPerEye` copies the vertices once and draws the same range twice, changing only
 * the constants and the viewport.
 */
#include "renderer/overlay/radial_menu_overlay.h"

#include <cmath>
#include <cstring>

#include "renderer/gpu_state.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kSectorStep = 1.2566371f;  // 72 degrees
constexpr float kSectorHalfSpan = 0.5717699f;
// Each band makes 32 x 6 = 192 vertices; `kRadialGeometryVertices` in the header repeats the 32
// and must change with it.
constexpr int kSegments = 32;

// 4 columns by 9 rows, bit 3 the leftmost column, rows from the top.
struct Glyph {
  char letter;
  std::uint8_t rows[9];
};
constexpr Glyph kFont[] = {
    {'A', {0x6, 0x9, 0x9, 0xF, 0x9, 0x9, 0x9, 0x9, 0}},
    {'B', {0xE, 0x9, 0x9, 0xE, 0x9, 0x9, 0xE, 0, 0}},
    {'C', {0x7, 0x8, 0x8, 0x8, 0x8, 0x8, 0x7, 0, 0}},
    {'D', {0xE, 0x9, 0x9, 0x9, 0x9, 0x9, 0xE, 0, 0}},
    {'E', {0xF, 0x8, 0x8, 0xE, 0x8, 0x8, 0xF, 0, 0}},
    {'G', {0x7, 0x8, 0x8, 0xB, 0x9, 0x9, 0x7, 0, 0}},
    {'I', {0x7, 0x2, 0x2, 0x2, 0x2, 0x2, 0x7, 0, 0}},
    // "OBJECT" needs a J.
    {'J', {0x1, 0x1, 0x1, 0x1, 0x1, 0x9, 0x6, 0, 0}},
    {'K', {0x9, 0xA, 0xC, 0x8, 0xC, 0xA, 0x9, 0, 0}},
    {'L', {0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0xF, 0, 0}},
    {'M', {0x9, 0xF, 0xF, 0x9, 0x9, 0x9, 0x9, 0, 0}},
    {'N', {0x9, 0xD, 0xD, 0xB, 0xB, 0x9, 0x9, 0, 0}},
    {'O', {0x6, 0x9, 0x9, 0x9, 0x9, 0x9, 0x6, 0, 0}},
    {'P', {0xE, 0x9, 0x9, 0xE, 0x8, 0x8, 0x8, 0, 0}},
    {'R', {0xE, 0x9, 0x9, 0xE, 0xC, 0xA, 0x9, 0, 0}},
    {'S', {0x7, 0x8, 0x8, 0x6, 0x1, 0x1, 0xE, 0, 0}},
    {'T', {0xF, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0, 0}},
    {'U', {0x9, 0x9, 0x9, 0x9, 0x9, 0x9, 0x6, 0, 0}},
    {'V', {0x9, 0x9, 0x9, 0x9, 0x9, 0x6, 0x6, 0, 0}},
    {'W', {0x9, 0x9, 0x9, 0x9, 0xF, 0xF, 0x9, 0, 0}},
    {'X', {0x9, 0x9, 0x6, 0x6, 0x6, 0x9, 0x9, 0, 0}},
    {'Y', {0x9, 0x9, 0x6, 0x2, 0x2, 0x2, 0x2, 0, 0}},
};

// Matches exactly, so a space or a lower-case letter gives null and the caller skips it.
const Glyph* FindGlyph(char c) {
  for (const Glyph& g : kFont) {
    if (g.letter == c) return &g;
  }
  return nullptr;
}

struct Label {
  std::string_view text;
  float x, y, size;
};
// Two lines for each sector, clockwise from the top in the order of `highlighted`, 0 to 4. Eight
// letters at 0.00265 would be 39 cells or 0.103 wide; at 0.00215 "PREVIOUS" takes 0.084.
constexpr Label kLabels[] = {
    {"RETURN", 0.0f, 0.148f, 0.00265f},       {"MARKER", 0.0f, 0.122f, 0.00265f},
    {"NEXT", 0.135f, 0.040f, 0.00265f},       {"TRACK", 0.135f, 0.014f, 0.00265f},
    {"SET", 0.083f, -0.122f, 0.00265f},       {"MARKER", 0.083f, -0.148f, 0.00265f},
    {"PREVIOUS", -0.083f, -0.122f, 0.00215f}, {"TRACK", -0.083f, -0.148f, 0.00265f},
    {"OBJECT", -0.135f, 0.040f, 0.00265f},    {"DROPPER", -0.135f, 0.014f, 0.00245f},
};

// The ring band between two radii over [from, from + span], as segments.
void PushBand(RadialMeshBuilder& builder, float from, float span, float inner, float outer,
              std::uint32_t colour) {
  // Sine gives x and cosine y, so angle 0 points up and angles grow clockwise. A segment's end
  // uses the same formula as the next one's start, so neighbours share their edge. With `inner` 0
  // the second triangle has no area but is still pushed, keeping the count at 192.
  for (int k = 0; k < kSegments; ++k) {
    const float a = from + static_cast<float>(k) * span / kSegments;
    const float b = from + static_cast<float>(k + 1) * span / kSegments;
    const float ia[2] = {inner * std::sin(a), inner * std::cos(a)};
    const float oa[2] = {outer * std::sin(a), outer * std::cos(a)};
    const float ob[2] = {outer * std::sin(b), outer * std::cos(b)};
    const float ib[2] = {inner * std::sin(b), inner * std::cos(b)};
    PushOverlayTriangle(builder, ia, oa, ob, colour);
    PushOverlayTriangle(builder, ia, ob, ib, colour);
  }
}

}  // namespace

void PushOverlayTriangle(RadialMeshBuilder& builder, const float a[2], const float b[2],
                         const float c[2], std::uint32_t colour) {
  const RadialMenuSnapshot& s = builder.snapshot;
  for (const float* p : {a, b, c}) {
    // Scale comes first, then the plane's axes, which are not normalised here. With scale 2,
    // origin (5, 1, 0) and axis_x (1, 0, 0), the point (0.1, 0) lands at (5.2, 1, 0).
    const float u = p[0] * s.scale, v = p[1] * s.scale;
    OverlayVertex vertex;
    vertex.x = s.origin[0] + s.axis_x[0] * u + s.axis_y[0] * v;
    vertex.y = s.origin[1] + s.axis_x[1] * u + s.axis_y[1] * v;
    vertex.z = s.origin[2] + s.axis_x[2] * u + s.axis_y[2] * v;
    vertex.colour = colour;
    builder.vertices.push_back(vertex);
  }
}

void DrawOverlayLabel(RadialMeshBuilder& builder, std::string_view text, float x, float y,
                      float size, std::uint32_t colour) {
  const float s = size;
  // A letter advances five cells, four of glyph and one of space, and the last space is dropped:
  // "SET" is 14 cells wide.
  const float width = text.empty() ? 0.0f : 5.0f * s * static_cast<float>(text.size()) - s;
  const float x0 = x - width / 2.0f;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph* glyph = FindGlyph(text[i]);
    if (!glyph) continue;
    const float left_of_char = x0 + 5.0f * s * static_cast<float>(i);
    for (int j = 0; j < 9; ++j) {
      const float u = static_cast<float>(4 - j);
      // Row 4 has its bottom edge on `y`; row 0 sits four cells above it and row 8 four below.
      const float bottom = y + u * s;
      const float top = bottom + 0.8f * s;
      // Leans the text to the right, from 0 at row 8 to 0.8 of a cell at row 0. The centring
      // ignores this shift.
      const float slant = (u + 4.0f) * s * 0.1f;
      for (int col = 0; col < 4; ++col) {
        if (!(glyph->rows[j] & (8 >> col))) continue;
        const float left = left_of_char + slant + static_cast<float>(col) * s;
        const float right = left + 0.68f * s;
        const float lb[2] = {left, bottom}, rb[2] = {right, bottom};
        const float rt[2] = {right, top}, lt[2] = {left, top};
        PushOverlayTriangle(builder, lb, rb, rt, colour);
        PushOverlayTriangle(builder, lb, rt, lt, colour);
      }
    }
  }
}

std::vector<OverlayVertex> BuildRadialMenuMesh(const RadialMenuSnapshot& snapshot) {
  std::vector<OverlayVertex> vertices;
  // Capacity only: the 13 bands take 2496 vertices, and the labels add six for each set font bit.
  vertices.reserve(14'000);
  RadialMeshBuilder builder{snapshot, vertices};
  for (int g = 0; g < 5; ++g) {
    const bool lit = g == snapshot.highlighted;
    // Centres sector g on g x 72 degrees, so sector 1 runs from 39.24 to 104.76. A `highlighted`
    // of -1 lights none.
    PushBand(builder, static_cast<float>(g) * kSectorStep - kSectorHalfSpan, 2 * kSectorHalfSpan,
             0.058f, 0.207f, lit ? kRadialSectorFillHighlighted : kRadialSectorFill);
  }
  for (int g = 0; g < 5; ++g) {
    const bool lit = g == snapshot.highlighted;
    PushBand(builder, static_cast<float>(g) * kSectorStep - kSectorHalfSpan, 2 * kSectorHalfSpan,
             0.203f, 0.207f, lit ? kRadialSectorRimHighlighted : kRadialSectorRim);
  }
  PushBand(builder, 0.0f, 2 * kPi, 0.0f, 0.052f, kRadialHubFill);
  PushBand(builder, 0.0f, 2 * kPi, 0.05f, 0.052f, kRadialHubRim);
  for (const Label& label : kLabels) {
    DrawOverlayLabel(builder, label.text, label.x, label.y, label.size, kRadialLabel);
  }
  float px = snapshot.pointer[0], py = snapshot.pointer[1];
  const float length = std::hypot(px, py);
  if (length > 0.194f) {
    px *= 0.194f / length;
    py *= 0.194f / length;
  }
  // x goes first to match the angles of `PushBand`: an offset of (0.1, 0) gives a quarter turn, to
  // the right. No offset gives 0, so the arc points up.
  const float c = std::atan2(px, py);
  PushBand(builder, c - 0.38f, 0.76f, 0.0065f, 0.0095f, kRadialPointer);
  return vertices;
}

bool DrawOverlayMeshPerEye(OverlayDrawContext& context, const std::vector<OverlayVertex>& mesh,
                           nrhi::TextureView* white) {
  if (mesh.empty() || !GpuState().pso_2d || !white || !context.cmd || !context.mapped ||
      !context.cursor) {
    return false;
  }
  const std::uint32_t bytes =
      static_cast<std::uint32_t>(mesh.size() * sizeof(OverlayVertex)) & ~std::uint32_t{3};
  // The cursor counts from the start of this slice, so it is held against the slice's size; a mesh
  // that fills the rest exactly still fits.
  if (bytes == 0 || *context.cursor + std::uint64_t{bytes} > kOverlayRegionBytes) return false;
  // Counts from the start of the buffer and serves both the copy and the vertex binding, so
  // `mapped` must be the base address of `buffer`.
  const std::uint64_t offset = context.region_offset + *context.cursor;
  std::memcpy(context.mapped + offset, mesh.data(), bytes);

  nrhi::Cmd& cmd = *context.cmd;
  cmd.SetPipeline(GpuState().pso_2d);
  cmd.SetTextureView(1, white);
  cmd.SetVertexBuffer(context.buffer, offset, bytes, kOverlayVertexStride);
  cmd.SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
  for (int eye = 0; eye < 2; ++eye) {
    // Rows of dot products: the eye transform's columns, then an identity
    // element transform and a neutral colour.
    float constants[kOverlayConstantCount] = {};
    const float* m = context.eye_proj[eye];
    // Transposes the matrix so that each row holds the factors of one output component: the x
    // translation in m[12] goes to constants[3]. Elements 16, 21, 26 and 31 form the identity's
    // diagonal, and 32 to 35 the colour.
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) constants[4 * r + c] = m[4 * c + r];
      constants[16 + 5 * r] = 1.0f;
      constants[32 + r] = 1.0f;
    }
    SetEyeViewport(cmd, eye, context.eye_width, context.output_height);
    cmd.SetRootConstants(0, kOverlayConstantCount, constants, 0);
    cmd.Draw(bytes / kOverlayVertexStride, 0);
  }
  // The loop leaves the second eye's viewport set; later draws need the full one back.
  cmd.SetViewport(context.full_viewport);
  cmd.SetScissor(context.full_scissor);
  *context.cursor += bytes;
  context.draws += 2;
  return true;
}

bool DrawRadialMenuOverlay(OverlayDrawContext& context, const RadialMenuSnapshot& snapshot,
                           nrhi::TextureView* white) {
  // Tested before the mesh is built, so a closed menu costs no geometry.
  if (!snapshot.open) return false;
  return DrawOverlayMeshPerEye(context, BuildRadialMenuMesh(snapshot), white);
}

}  // namespace sorvane::native_scene
