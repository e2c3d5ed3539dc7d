#pragma once

// The body's side of the lower links and of its render-side table: each
// member is the body function of the same name, so a call through a link
// is a call of that function. Tests that need a recording operation start
// from one of these tables, replace the member and register the table
// where InstallBody() registers it.

#include "capture/body_pass_link.h"
#include "renderer/hooks/vr_item_hooks.h"
#include "scene/body_query_link.h"
#include "vr/body/body_render_ops.h"

namespace sorvane::vr::body_ik {

// Registers the body into the lower links and the renderer's VR frame
// hooks (idempotent).
void InstallBody();

// Unregisters them.
void UninstallBody();

// The links InstallBody() registers.
BodyPassLink MakeBodyPassLink();
native_scene::BodyQueryLink MakeBodyQueryLink();
BodyRenderOps MakeBodyRenderOps();
native_scene::VrItemHooks MakeVrItemHooks();

}  // namespace sorvane::vr::body_ik
