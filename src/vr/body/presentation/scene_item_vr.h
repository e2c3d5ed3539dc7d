#pragma once

// The VR body's changes to the local skater's items and the board: the
// board follows the body's carry pose on foot, the skater's rigid garments
// and bone palettes follow the render-owned body, head parts near the
// headset are hidden and head bones masked in the shader. Nothing applies
// outside a VR stereo frame.
//
// InstallBody() registers the four item rules as the renderer's VR item
// hooks; they ask the body through its registered render-side operations
// (CurrentBodyRenderOps()).
//
// Threads: the "GPU Commands" thread (the palette copy is thread-local).

#include <cstddef>
#include <cstdint>

#include "renderer/hooks/matrix.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "renderer/scene/scene_item_draw.h"
#include "vr/body/body_render_ops.h"

namespace sorvane::native_scene {

// Whether the palette of `bone_count` rows holds an upper-body bone
// (logical 1, 17 to 31 or 78 to 83).
bool PaletteHasBodyBones(const vr::body_ik::BodyRenderOps& link, std::uint32_t ctx,
                         std::uint32_t mesh, std::size_t bone_count);

// Each bone's transform followed by M: rj' = M[0][j] r0 + M[1][j] r1 +
// M[2][j] r2 + (0, 0, 0, M[3][j]).
void TransformPaletteRows(float* rows, std::size_t bone_count, const Matrix& m);

VrItemIdentity VrIdentityOf(const SceneItemContext& ctx, const DrawItem& item);

// The item's world after the board's carry pose or the body transform.
void AdjustVrItemWorld(const SceneItemContext& ctx, const DrawItem& item, const VrItemIdentity& id,
                       Matrix& world);

// The palette to upload: the captured bones, or an adjusted thread-local
// copy of them.
const float* AdjustVrItemPalette(const SceneItemContext& ctx, const DrawItem& item,
                                 const VrItemIdentity& id);

// The head rules over the item's constants; false: the item is not drawn.
bool ApplyVrHeadRules(const SceneItemContext& ctx, const DrawItem& item, const VrItemIdentity& id,
                      float constants[52]);

}  // namespace sorvane::native_scene
