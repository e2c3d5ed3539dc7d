#include "renderer/overlay_textures.h"

#include "renderer/gpu_state.h"

namespace sorvane::native_scene {

// Least form until the 2D decode path exists: every fetch constant samples
// the white fallback.
const TextureEntry* Resolve2dTexture(const std::uint32_t (&)[6], bool, bool) {
  return gpu_state.white_texture_ready ? &gpu_state.white_texture : nullptr;
}

}  // namespace sorvane::native_scene
