#pragma once

// The park editor's and object mover's selection outline, replayed in two
// passes: the mask pass draws every selected item of the frame scene into
// the outline mask, and the edge pass adds the contour drawn from the mask
// over a target, in the outline colour the game used. The scene pass calls
// the mask pass after the opaque items, with the scene binding layout
// bound, and the edge pass only when the mask pass drew something.
//
// The mask rests in the render-target state between frames: the mask pass
// leaves it there when it draws nothing, else moves it to shader read, and
// the edge pass moves it back.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// Draws the scene's selected, unskinned items whose mesh is in the store
// with their captured fingerprint into the mask; true when at least one
// draw went in. Records nothing when the setting is off, a pipeline or the
// mask is missing, or nothing is selected. Afterwards the caller's viewport
// and scissor are set again and, unless `keep_targets`, its colour target
// and (when `depth_present`) its depth target.
bool RenderSelectionMask(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                         const qel::graphics::nrhi::Viewport& viewport,
                         const qel::graphics::nrhi::ScissorRect& scissor, bool keep_targets,
                         qel::graphics::nrhi::Texture* color_target,
                         qel::graphics::nrhi::Texture* depth_target, bool depth_present);

// Adds the contour of the mask drawn this frame onto `target` in the
// scene's outline colour.
void RenderSelectionEdges(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                          qel::graphics::nrhi::Texture* target,
                          const qel::graphics::nrhi::Viewport& viewport,
                          const qel::graphics::nrhi::ScissorRect& scissor);

}  // namespace sorvane::native_scene
