/*
 * Hands out a single shared hold for each of two settings, created on the first call over that
 * flag's storage and kept afterwards.
 */
#include "renderer/setting_hold.h"

#include "qel/graphics/command_processor.h"
#include "qel/graphics/native_guest_output.h"

namespace sorvane::native_scene {

SettingHold<bool>& SuppressDrawsHold() {
  static SettingHold<bool> hold(&FLAGS_native_render_suppress_emulated_draws_storage_, false);
  return hold;
}

SettingHold<bool>& SyncCompilationHold() {
  static SettingHold<bool> hold(&FLAGS_async_shader_compilation_storage_, false);
  return hold;
}

}  // namespace sorvane::native_scene
