#pragma once

// What the capture and the scene assembly ask of the native renderer, which
// sits above them, and the flags the renderer shares with them.
//
// Calls go through the RendererLink, which the renderer registers at its
// install; until then every member is its least form, declared below and
// named per member. No member is ever null (a null member is registered as
// its least form), so callers call without testing. Registration and reads
// take one mutex for a copy of the link; the renderer's functions run after
// it is released.
//
// Flags are plain state here, since the renderer may include the capture:
// - post-effect arming: the renderer's frame callback sets it while it needs
//   the game's post-effect constants; while set, the draw completion captures
//   them (post_effect_constants.h). Written on "GPU Commands", read on the
//   game's render thread; relaxed, since a draw or two late is fine.
// - warm-up: set by the switch to native; while set the renderer does not
//   take over the output until it has rebuilt its scene.
// - photo flow: set by the renderer's photo grab window, read by the scene
//   assembly's 2D publication.

#include <cstdint>
#include <vector>

namespace sorvane::native_scene {

// The least form of each member, what the capture and the scene get without
// a renderer.
void InstallNoRenderer();
bool NoNativeCoveredDraws(std::vector<std::uint32_t>& out);
void DropSuppressedEmulatedDraws(std::uint32_t n);
bool NoSceneFailure();
void ResetNoSceneFailure();
const char* PhotoModeNeverActive(const std::uint8_t* base);
bool ParkEditorUiNeverLatched();

struct RendererLink {
  // Registers the guest-output renderer and post-processor; least: nothing
  // to register (the hook layer's Install still logs its own line).
  void (*install)() = &InstallNoRenderer;
  // Sorted capture keys (hidden items' MeshContext addresses) that the
  // renderer's last frame covered, when that frame is at most 250 ms old;
  // least: empty, false.
  bool (*get_native_covered_draws)(std::vector<std::uint32_t>& out) = &NoNativeCoveredDraws;
  // Counts emulated draws removed from the game's draw lists; least:
  // dropped.
  void (*add_suppressed_emulated_draws)(std::uint32_t n) = &DropSuppressedEmulatedDraws;
  // The sticky scene failure; least: never failed, nothing to reset.
  bool (*has_scene_failure)() = &NoSceneFailure;
  void (*reset_scene_failure)() = &ResetNoSceneFailure;
  // Why the game's photo mode counts as active (a static text), or null;
  // least: never active.
  const char* (*photo_mode_active_reason)(const std::uint8_t* base) = &PhotoModeNeverActive;
  // The render callback's park-editor UI latch; least: not latched.
  bool (*is_park_editor_ui_latched)() = &ParkEditorUiNeverLatched;
};

// Replaces the registered link (a default RendererLink unregisters); a null
// member is registered as its least form.
void RegisterRendererLink(const RendererLink& link);

// A copy of the registered link.
RendererLink CurrentRendererLink();

void SetPostEffectCaptureArmed(bool armed);
bool PostEffectCaptureArmed();

void SetRendererWarmUp(bool warm_up);
bool RendererWarmUp();

void SetPhotoFlowActive(bool active);
bool PhotoFlowActive();

}  // namespace sorvane::native_scene
