/*
 * Keeps the one registered RenderBodyLink in a file-local slot, which registration overwrites and
 * readers receive by value.
 */
#include "renderer/render_body_link.h"

#include "capture/link_slot.h"

namespace sorvane::native_scene {

namespace {
LinkSlot<RenderBodyLink> render_body_slot;
}  // namespace

void RegisterRenderBodyLink(const RenderBodyLink& link) { render_body_slot.Set(link); }

RenderBodyLink CurrentRenderBodyLink() { return render_body_slot.Get(); }

}  // namespace sorvane::native_scene
