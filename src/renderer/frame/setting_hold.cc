#include "renderer/frame/setting_hold.h"

#include "qel/graphics/command_processor.h"
#include "qel/graphics/native_guest_output.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace {

// Renderer stores: the folder's reset gives back what is still held before
// the hold starts anew, so a reset never leaves a setting overridden.
struct SuppressDrawsStore {
  SettingHold<bool> hold{&FLAGS_native_render_suppress_emulated_draws_storage_, false};
  ~SuppressDrawsStore() { hold.GiveAll(); }
};

struct SyncCompilationStore {
  SettingHold<bool> hold{&FLAGS_async_shader_compilation_storage_, false};
  ~SyncCompilationStore() { hold.GiveAll(); }
};

}  // namespace

SettingHold<bool>& SuppressDrawsHold() { return RendererStore<SuppressDrawsStore>().hold; }

SettingHold<bool>& SyncCompilationHold() { return RendererStore<SyncCompilationStore>().hold; }

}  // namespace sorvane::native_scene
