/*
 * Turns a binding layout description into a flat list of register placements, then prints that
 * list as text. The slot order is part of the result, since bindings are numbered by running
 * counters during one pass over the parameters.
 */
#include "renderer/register_map.h"

#include <algorithm>

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

// For example, constants b0, a two-texture table at t0, a buffer t5 and sampler s0 give b0 at set
// 0 binding 0, t0 and t1 at set 1 bindings 0 and 1, t5 at set 0 binding 1, and s0 at set 0 binding
// 2.
std::vector<RegisterSlot> DeriveRegisterMap(const nrhi::BindingLayoutDesc& desc) {
  std::vector<RegisterSlot> slots;
  const std::uint32_t param_count = std::min(desc.param_count, nrhi::BindingLayoutDesc::kMaxParams);
  std::uint32_t set0_binding = 0;
  std::uint32_t table_set = 1;
  for (std::uint32_t i = 0; i < param_count; ++i) {
    const nrhi::BindingParamDesc& param = desc.params[i];
    switch (param.kind) {
      case nrhi::BindingParamDesc::kKindConstants:
      case nrhi::BindingParamDesc::kKindConstantBuffer:
        slots.push_back({'b', param.shader_register, 0, set0_binding++});
        break;
      case nrhi::BindingParamDesc::kKindShaderResourceBuffer:
        slots.push_back({'t', param.shader_register, 0, set0_binding++});
        break;
      case nrhi::BindingParamDesc::kKindTextureTable:
        for (std::uint32_t j = 0; j < param.count; ++j) {
          slots.push_back({'t', param.shader_register + j, table_set, j});
        }
        // An empty table still uses up its set number.
        ++table_set;
        break;
      default:
        break;
    }
  }
  const std::uint32_t sampler_count =
      std::min(desc.sampler_count, nrhi::BindingLayoutDesc::kMaxSamplers);
  for (std::uint32_t i = 0; i < sampler_count; ++i) {
    // The counter now stands just past the last set 0 parameter.
    slots.push_back({'s', desc.samplers[i].shader_register, 0, set0_binding + i});
  }
  return slots;
}

std::string RegisterMapText(const std::vector<RegisterSlot>& slots) {
  std::string text;
  for (const RegisterSlot& slot : slots) {
    text += slot.kind;
    text += std::to_string(slot.shader_register) + ' ' + std::to_string(slot.set) + ' ' +
            std::to_string(slot.binding) + '\n';
  }
  return text;
}

}  // namespace sorvane::native_scene
