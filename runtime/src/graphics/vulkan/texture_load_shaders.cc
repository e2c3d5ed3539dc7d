#include "graphics/vulkan/texture_load_shaders.h"

#include <iterator>

namespace qel::graphics::vulkan {

namespace {

// Headers made at build time from shaders/texture_load.comp, one per
// conversion and variant ("texture_load_<index>" and "..._scaled").
#include "texture_load_0.h"
#include "texture_load_1.h"
#include "texture_load_2.h"
#include "texture_load_3.h"
#include "texture_load_4.h"
#include "texture_load_5.h"
#include "texture_load_6.h"
#include "texture_load_7.h"
#include "texture_load_9.h"
#include "texture_load_11.h"
#include "texture_load_13.h"
#include "texture_load_14.h"
#include "texture_load_15.h"
#include "texture_load_16.h"
#include "texture_load_17.h"
#include "texture_load_18.h"
#include "texture_load_19.h"
#include "texture_load_20.h"
#include "texture_load_21.h"
#include "texture_load_22.h"
#include "texture_load_23.h"
#include "texture_load_24.h"
#include "texture_load_25.h"
#include "texture_load_26.h"
#include "texture_load_27.h"
#include "texture_load_28.h"
#include "texture_load_30.h"
#include "texture_load_31.h"
#include "texture_load_32.h"
#include "texture_load_33.h"
#include "texture_load_34.h"
#include "texture_load_0_scaled.h"
#include "texture_load_1_scaled.h"
#include "texture_load_2_scaled.h"
#include "texture_load_3_scaled.h"
#include "texture_load_4_scaled.h"
#include "texture_load_5_scaled.h"
#include "texture_load_6_scaled.h"
#include "texture_load_7_scaled.h"
#include "texture_load_9_scaled.h"
#include "texture_load_14_scaled.h"
#include "texture_load_15_scaled.h"
#include "texture_load_16_scaled.h"
#include "texture_load_17_scaled.h"
#include "texture_load_18_scaled.h"
#include "texture_load_19_scaled.h"
#include "texture_load_20_scaled.h"
#include "texture_load_21_scaled.h"
#include "texture_load_22_scaled.h"
#include "texture_load_23_scaled.h"
#include "texture_load_33_scaled.h"
#include "texture_load_34_scaled.h"

struct ModuleCode {
  const std::uint32_t* words;
  std::size_t size;
};

template <std::size_t N>
constexpr ModuleCode Code(const std::uint32_t (&words)[N]) {
  return {words, N};
}

constexpr ModuleCode kNone = {nullptr, 0};

constexpr ModuleCode kUnscaled[TextureCache::kLoadShaderCount] = {
    Code(texture_load_0),
    Code(texture_load_1),
    Code(texture_load_2),
    Code(texture_load_3),
    Code(texture_load_4),
    Code(texture_load_5),
    Code(texture_load_6),
    Code(texture_load_7),
    kNone,  // 8
    Code(texture_load_9),
    kNone,  // 10
    Code(texture_load_11),
    kNone,  // 12
    Code(texture_load_13),
    Code(texture_load_14),
    Code(texture_load_15),
    Code(texture_load_16),
    Code(texture_load_17),
    Code(texture_load_18),
    Code(texture_load_19),
    Code(texture_load_20),
    Code(texture_load_21),
    Code(texture_load_22),
    Code(texture_load_23),
    Code(texture_load_24),
    Code(texture_load_25),
    Code(texture_load_26),
    Code(texture_load_27),
    Code(texture_load_28),
    kNone,  // 29
    Code(texture_load_30),
    Code(texture_load_31),
    Code(texture_load_32),
    Code(texture_load_33),
    Code(texture_load_34),
};

constexpr ModuleCode kScaled[TextureCache::kLoadShaderCount] = {
    Code(texture_load_0_scaled),
    Code(texture_load_1_scaled),
    Code(texture_load_2_scaled),
    Code(texture_load_3_scaled),
    Code(texture_load_4_scaled),
    Code(texture_load_5_scaled),
    Code(texture_load_6_scaled),
    Code(texture_load_7_scaled),
    kNone,  // 8
    Code(texture_load_9_scaled),
    kNone,  // 10
    kNone,  // 11
    kNone,  // 12
    kNone,  // 13
    Code(texture_load_14_scaled),
    Code(texture_load_15_scaled),
    Code(texture_load_16_scaled),
    Code(texture_load_17_scaled),
    Code(texture_load_18_scaled),
    Code(texture_load_19_scaled),
    Code(texture_load_20_scaled),
    Code(texture_load_21_scaled),
    Code(texture_load_22_scaled),
    Code(texture_load_23_scaled),
    kNone,  // 24
    kNone,  // 25
    kNone,  // 26
    kNone,  // 27
    kNone,  // 28
    kNone,  // 29
    kNone,  // 30
    kNone,  // 31
    kNone,  // 32
    Code(texture_load_33_scaled),
    Code(texture_load_34_scaled),
};

}  // namespace

std::span<const std::uint32_t> GetTextureLoadShaderCode(TextureCache::LoadShaderIndex index,
                                                        TextureLoadShaderVariant variant) {
  if (index >= TextureCache::kLoadShaderCount) {
    return {};
  }
  const ModuleCode& code =
      (variant == TextureLoadShaderVariant::kScaled ? kScaled : kUnscaled)[index];
  return {code.words, code.size};
}

}  // namespace qel::graphics::vulkan
