#pragma once

// The register map of a binding layout: where the Vulkan native device
// places each Direct3D register of the layout. Set 0 holds one binding per
// root-constant, constant-buffer and shader-resource-buffer parameter in
// parameter order, then one per static sampler; texture table k (counting
// tables only) is set k + 1, its registers at bindings 0, 1, ... The text
// form is qel_spirv_to_dxbc's --map ("<register> <set> <binding>" a line).

#include <cstdint>
#include <string>
#include <vector>

#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

struct RegisterSlot {
  char kind = 'b';  // 'b', 't' or 's'
  std::uint32_t shader_register = 0;
  std::uint32_t set = 0;
  std::uint32_t binding = 0;
};

// Parameters of an unknown kind take no slot, as the device skips them.
std::vector<RegisterSlot> DeriveRegisterMap(const qel::graphics::nrhi::BindingLayoutDesc& desc);
std::string RegisterMapText(const std::vector<RegisterSlot>& slots);

}  // namespace sorvane::native_scene
