#pragma once

// The VR body and board: the player's own skater as the body seen and stood
// in with the headset. The guest side runs around the game's bone-transform
// routine (guest render thread); the render side runs once per output frame
// of the native scene renderer ("GPU Commands" thread). Each file of the
// body declares its operations in its own header; the lower folders reach
// them through their links (capture's BodyPassLink, scene's BodyQueryLink,
// the renderer's VR frame and item hooks), which InstallBody()
// (body_links.h) registers, and the VR presentation and item rules through
// the body's render-side table (BodyRenderOps). This header holds what they
// all share.
//
// Conventions: Matrix values are row-major with row vectors (p·M),
// translation in row 3; palette rows are 12 floats per slot, row i being
// column i of the bone Matrix. Render-side draws are keyed by (ctx, mesh):
// the MeshContext address and the mesh key. Guest data is big-endian.
// Failures are a false result or the caller's data left unchanged; nothing
// throws.

#include <cstddef>
#include <cstdint>

#include "capture/body_pass_link.h"
#include "renderer/hooks/matrix.h"
#include "vr/body/body_render_ops.h"
#include "vr/vr_shared_state.h"

namespace sorvane::native_scene {
struct FrameScene;
}  // namespace sorvane::native_scene

namespace sorvane::vr::body_ik {

using native_scene::FrameScene;
using native_scene::Matrix;
using vr::TrackingSnapshot;

// Source palette indices run 0..511; a draw carries at most 128 slots.
inline constexpr std::uint32_t kMaxSourceBones = 512;
inline constexpr std::uint32_t kMaxDrawSlots = 128;

}  // namespace sorvane::vr::body_ik
