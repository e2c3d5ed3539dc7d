#include "spirv_to_dxbc/spirv_to_dxbc.h"

#include "spirv_to_dxbc/lowering.h"

namespace qel::tools::spirv_to_dxbc {

LoweredShader LowerShader(std::vector<uint32_t> words, std::string_view entry,
                          const RegisterMap* map) {
  const Module module(std::move(words));
  const EntryPoint& entry_point = module.FindEntryPoint(entry);
  LoweredShader shader;
  // The map is checked first: a register it lacks is named even when the
  // lowering would refuse something else.
  shader.spirv = map ? RemapDescriptors(module, CollectResources(module), *map) : module.words();
  shader.dxbc = Lowering(module, entry_point).Run();
  return shader;
}

}  // namespace qel::tools::spirv_to_dxbc
