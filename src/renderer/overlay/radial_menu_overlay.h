#pragma once

// The park editor's radial menu as a world-placed overlay: five sectors with
// their two-line labels in a small built-in bitmap font, a centre hub and a
// pointer arc that turns toward the hand's offset. Built as a triangle list
// of the 2D overlay pipeline's vertices, in world space, from a snapshot of
// the radial-menu record.
//
// Threads: the builders any, touching only their arguments; the draw the
// "GPU Commands" thread, like `gpu_state`.

#include <cstdint>
#include <string_view>
#include <vector>

#include "renderer/overlay/overlay_draw.h"
#include "renderer/overlay/radial_menu.h"

namespace sorvane::native_scene {

// The 28-byte vertex of the 2D overlay pipeline.
struct OverlayVertex {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  float fixed[3] = {1.0f, 0.5f, 0.5f};
  std::uint32_t colour = 0;
};
static_assert(sizeof(OverlayVertex) == 28);

inline constexpr std::uint32_t kRadialSectorFill = 0xD91B1D20;
inline constexpr std::uint32_t kRadialSectorFillHighlighted = 0xE82A4D59;
inline constexpr std::uint32_t kRadialSectorRim = 0xFF555B60;
inline constexpr std::uint32_t kRadialSectorRimHighlighted = 0xFF77D9EE;
inline constexpr std::uint32_t kRadialHubFill = 0xEC111315;
inline constexpr std::uint32_t kRadialHubRim = 0xFF555B60;
inline constexpr std::uint32_t kRadialLabel = 0xFFF2F3F3;
inline constexpr std::uint32_t kRadialPointer = 0xFF77D9EE;

// The geometry's vertex count before the labels: 5 x 32 fill and rim
// segments, 32 hub, hub rim and pointer segments, two triangles each.
inline constexpr std::size_t kRadialGeometryVertices = (5 * 32 + 5 * 32 + 32 + 32 + 32) * 6;

// Where a mesh is built: the snapshot's menu plane and the vertices so far.
struct RadialMeshBuilder {
  const RadialMenuSnapshot& snapshot;
  std::vector<OverlayVertex>& vertices;
};

// Appends one triangle of menu-space points (x right, y up, menu units),
// placed in the world with the snapshot's origin, axes and scale.
void PushOverlayTriangle(RadialMeshBuilder& builder, const float a[2], const float b[2],
                         const float c[2], std::uint32_t colour);
// Appends one line of text centred on (x, y) with cell size `size`; letters
// outside the font take their place and draw nothing.
void DrawOverlayLabel(RadialMeshBuilder& builder, std::string_view text, float x, float y,
                      float size, std::uint32_t colour);
// The whole overlay for the snapshot.
std::vector<OverlayVertex> BuildRadialMenuMesh(const RadialMenuSnapshot& snapshot);

// Draws `mesh` (world-space vertices) once per eye with the 2D pipeline and
// `white`: the caller has bound the output (no depth target) and the scene
// layout; `context.eye_proj` takes world positions to each eye's clip space
// (row vectors on the left), `SetEyeViewport` gives each eye its half. The
// vertices go to the overlay ring at the slice's cursor, which grows by
// their bytes. False, with nothing recorded, for an empty mesh, a missing
// pipeline or texture, or a mesh that does not fit the rest of the slice.
bool DrawOverlayMeshPerEye(OverlayDrawContext& context, const std::vector<OverlayVertex>& mesh,
                           qel::graphics::nrhi::TextureView* white);
// The same for the mesh of an open menu; false for a closed one.
bool DrawRadialMenuOverlay(OverlayDrawContext& context, const RadialMenuSnapshot& snapshot,
                           qel::graphics::nrhi::TextureView* white);

// A frame keeps at least this much of its overlay slice for the menu; the
// whole mesh is well below it.
inline constexpr std::uint32_t kRadialMenuReserveBytes = 350'000;

}  // namespace sorvane::native_scene
