/*
 * Picks the embedded SPIR-V array that matches a resolve copy, an EDRAM clear or a host depth
 * store, and returns it as a pointer and a byte count. The three selectors hold no state and copy
 * no words: each one branches on its arguments and passes the chosen array to Code. Selectors that
 * switch on a value answer an unlisted one with a null pointer and size 0, so callers have to
 * check before creating a module.
 */
#include "graphics/vulkan/render_target_cache_shaders.h"

#include "resolve_copy_0_cs.h"
#include "resolve_copy_0_scaled_cs.h"
#include "resolve_copy_1_cs.h"
#include "resolve_copy_1_scaled_cs.h"
#include "resolve_copy_2_cs.h"
#include "resolve_copy_2_scaled_cs.h"
#include "resolve_copy_3_cs.h"
#include "resolve_copy_3_scaled_cs.h"
#include "resolve_copy_4_cs.h"
#include "resolve_copy_4_scaled_cs.h"
#include "resolve_copy_5_cs.h"
#include "resolve_copy_5_scaled_cs.h"
#include "resolve_copy_6_cs.h"
#include "resolve_copy_6_scaled_cs.h"
#include "resolve_copy_7_cs.h"
#include "resolve_copy_7_scaled_cs.h"
#include "resolve_copy_8_cs.h"
#include "resolve_copy_8_scaled_cs.h"
#include "edram_clear_32bpp_cs.h"
#include "edram_clear_32bpp_scaled_cs.h"
#include "edram_clear_64bpp_cs.h"
#include "edram_clear_64bpp_scaled_cs.h"
#include "host_depth_store_1x_cs.h"
#include "host_depth_store_2x_cs.h"
#include "host_depth_store_4x_cs.h"

namespace qel::graphics::vulkan::render_target_shaders {

namespace {
// Taking the array by reference keeps its length in the type, so sizeof gives the whole array in
// bytes, the unit of size_bytes: 300 words give 1200. With a pointer parameter it would give the
// size of a pointer.
template <std::size_t size>
ShaderCode Code(const std::uint32_t (&words)[size]) {
  return {words, sizeof(words)};
}
}  // namespace

// The array numbers follow the order of the cases, 0 to 3 for the fast copies and 4 to 8 for the
// full ones; a wrong pairing would still compile.
ShaderCode ResolveCopy(draw_util::ResolveCopyShaderIndex index, bool scaled) {
  switch (index) {
    case draw_util::ResolveCopyShaderIndex::kFast32bpp1x2xMSAA:
      return scaled ? Code(resolve_copy_0_scaled_cs) : Code(resolve_copy_0_cs);
    case draw_util::ResolveCopyShaderIndex::kFast32bpp4xMSAA:
      return scaled ? Code(resolve_copy_1_scaled_cs) : Code(resolve_copy_1_cs);
    case draw_util::ResolveCopyShaderIndex::kFast64bpp1x2xMSAA:
      return scaled ? Code(resolve_copy_2_scaled_cs) : Code(resolve_copy_2_cs);
    case draw_util::ResolveCopyShaderIndex::kFast64bpp4xMSAA:
      return scaled ? Code(resolve_copy_3_scaled_cs) : Code(resolve_copy_3_cs);
    case draw_util::ResolveCopyShaderIndex::kFull8bpp:
      return scaled ? Code(resolve_copy_4_scaled_cs) : Code(resolve_copy_4_cs);
    case draw_util::ResolveCopyShaderIndex::kFull16bpp:
      return scaled ? Code(resolve_copy_5_scaled_cs) : Code(resolve_copy_5_cs);
    case draw_util::ResolveCopyShaderIndex::kFull32bpp:
      return scaled ? Code(resolve_copy_6_scaled_cs) : Code(resolve_copy_6_cs);
    case draw_util::ResolveCopyShaderIndex::kFull64bpp:
      return scaled ? Code(resolve_copy_7_scaled_cs) : Code(resolve_copy_7_cs);
    case draw_util::ResolveCopyShaderIndex::kFull128bpp:
      return scaled ? Code(resolve_copy_8_scaled_cs) : Code(resolve_copy_8_cs);
    default:
      return {};
  }
}

ShaderCode EdramClear(bool is_64bpp, bool scaled) {
  if (is_64bpp) {
    return scaled ? Code(edram_clear_64bpp_scaled_cs) : Code(edram_clear_64bpp_cs);
  }
  return scaled ? Code(edram_clear_32bpp_scaled_cs) : Code(edram_clear_32bpp_cs);
}

// Takes the exponent, not the sample count: 4 samples are passed as 2, while passing 4 gives null
// code.
ShaderCode HostDepthStore(std::uint32_t samples_log2) {
  switch (samples_log2) {
    case 0:
      return Code(host_depth_store_1x_cs);
    case 1:
      return Code(host_depth_store_2x_cs);
    case 2:
      return Code(host_depth_store_4x_cs);
    default:
      return {};
  }
}

}  // namespace qel::graphics::vulkan::render_target_shaders
