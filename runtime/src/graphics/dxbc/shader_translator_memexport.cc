// Memory export: writing the collected eM values to guest memory through the
// shared-memory UAV.
//
// Only the call sites exist so far; the stores themselves come with the
// memory export translation. Until then the export registers are collected
// and cleared as usual and nothing reaches guest memory.

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

void DxbcShaderTranslator::ExportToMemory(std::uint8_t eM_pending) { (void)eM_pending; }

}  // namespace qel::graphics
