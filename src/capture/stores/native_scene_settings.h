#pragma once

// The native scene's settings, declared once for every reader: the storage
// accessor FLAGS_<name>_storage_() of each row of native_scene_settings.inc,
// read with QEL_FLAG(name). The definitions (native_scene_settings.cc) are in
// the global namespace, and so are these. Readers on any thread: scalar
// values are relaxed atomics, text values are copied under the registry lock.

#include "qel/core/cvar.h"

#define SORVANE_NATIVE_SCENE_SETTING(type, name, default_value, category, range, mark, \
                                     description)                                      \
  QEL_DECLARE_##type(name);
#include "capture/stores/native_scene_settings.inc"
#undef SORVANE_NATIVE_SCENE_SETTING
