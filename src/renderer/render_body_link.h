#pragma once

// What the renderer asks of the VR body, which sits above it: the shadow
// palette of the player's own skater, adjusted the way the posed render
// body stands. The body registers its side at install; a null member is the
// least form named beside it.
//
// Threads: registered during start-up (and by tests); read on the "GPU
// Commands" thread. One mutex guards a copy of the link.

#include <cstddef>
#include <cstdint>

namespace sorvane::native_scene {

struct RenderBodyLink {
  // May rewrite in place the `bone_count` bone matrices (12 floats each) of
  // the mesh `mesh` drawn for the MeshContext `ctx`; null: the palette is
  // cast as captured.
  void (*prepare_shadow_palette)(std::uint32_t ctx, std::uint32_t mesh, float* bones,
                                 std::size_t bone_count) = nullptr;
};

// Replaces the registered link (a default RenderBodyLink unregisters).
void RegisterRenderBodyLink(const RenderBodyLink& link);
RenderBodyLink CurrentRenderBodyLink();

}  // namespace sorvane::native_scene
