// The native scene's settings: whether the scene is drawn natively, its
// lighting and post effects, the takeover from the emulated output and the
// yields back to it, shadows and materials, scene items, cloth, motion
// smoothing, the caches, and diagnostics, defined here from the rows of
// native_scene_settings.inc. The capture, the scene assembly, the native
// renderer and the application's key binds read them through the
// declarations of native_scene_settings.h and the storage accessors.
//
// Registration order is part of the contract: the configuration writer walks
// the registry in order, so the definitions are made in the rows' order, in
// this one file.

#include "capture/stores/mesh_decode_cache.h"
#include "qel/core/cvar.h"

#define SORVANE_NATIVE_SCENE_UNRANGED
#define SORVANE_NATIVE_SCENE_RANGE(min, max) .range(min, max)
#define SORVANE_NATIVE_SCENE_NORMAL
#define SORVANE_NATIVE_SCENE_DEBUG_ONLY .debug_only()
#define SORVANE_NATIVE_SCENE_SETTING(type, name, default_value, category, range, mark, \
                                     description)                                      \
  QEL_DEFINE_##type(name, default_value, category, description)                        \
      SORVANE_NATIVE_SCENE_##range SORVANE_NATIVE_SCENE_##mark.lifecycle(              \
          qel::cvar::Lifecycle::kHotReload);
#include "capture/stores/native_scene_settings.inc"
#undef SORVANE_NATIVE_SCENE_SETTING
#undef SORVANE_NATIVE_SCENE_DEBUG_ONLY
#undef SORVANE_NATIVE_SCENE_NORMAL
#undef SORVANE_NATIVE_SCENE_RANGE
#undef SORVANE_NATIVE_SCENE_UNRANGED

// After the settings, so that it is built once they are registered: the mesh
// decode cache, empty until the MeshContext read fills it. (The scene
// assembly keeps its own map beside its code.)
namespace sorvane::native_scene {
namespace {
MeshDecodeCache mesh_decode_cache;
}  // namespace

MeshDecodeCache& GetMeshDecodeCache() { return mesh_decode_cache; }

}  // namespace sorvane::native_scene
