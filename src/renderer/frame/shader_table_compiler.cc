/*
 * Answers the Direct3D 12 layer's shader compile calls by table lookup. Install publishes the
 * table and puts CompileFromTable in as the layer's compiler; each call then rebuilds its key from
 * the caller's arguments, finds a row and copies its bytecode into a new blob. The atomic table
 * pointer is the one piece of state the two share.
 */
#include "renderer/frame/shader_table_compiler.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include "qel/ui/d3d12/d3d12_layer.h"

namespace sorvane::native_scene::shader_table {

namespace {

namespace layer = qel::ui::d3d12::layer;

std::atomic<const ShaderTable*> installed_table{nullptr};

// The caller owns the new blob. A size of zero skips the memcpy, so null data is allowed then.
HRESULT CopyToBlob(const void* data, std::size_t size, ID3DBlob** blob) {
  HRESULT result = layer::D3DCreateBlob(size, blob);
  if (FAILED(result)) return result;
  if (size) std::memcpy((*blob)->GetBufferPointer(), data, size);
  return S_OK;
}

HRESULT WINAPI CompileFromTable(const void* /*source*/, SIZE_T /*source_size*/,
                                const char* source_name, const D3D_SHADER_MACRO* defines,
                                ID3DInclude* /*include*/, const char* entry_point,
                                const char* target, UINT /*flags1*/, UINT /*flags2*/,
                                ID3DBlob** code, ID3DBlob** error_messages) {
  // Both outputs start null, so a failed call leaves no stale pointer behind.
  if (code) *code = nullptr;
  if (error_messages) *error_messages = nullptr;
  std::string joined;
  // An entry with a null Name ends the list. A defined as 1 and B without a value give "A=1;B=".
  for (const D3D_SHADER_MACRO* define = defines; define && define->Name; ++define) {
    if (!joined.empty()) joined += ';';
    joined += define->Name;
    joined += '=';
    if (define->Definition) joined += define->Definition;
  }
  const char* file = source_name ? source_name : "";
  const char* entry = entry_point ? entry_point : "";
  const ShaderTable* table = installed_table.load(std::memory_order_acquire);
  const PrecompiledShader* row = table ? FindPrecompiledShader(*table, file, entry, joined) : nullptr;
  // A row of the other stage is no answer either: the device would fail
  // the pipeline later, far from the cause.
  const std::uint32_t wanted_stage = target && std::string_view(target).starts_with("vs_")
                                         ? qel::graphics::nrhi::ShaderDesc::kStageVertex
                                         : qel::graphics::nrhi::ShaderDesc::kStagePixel;
  if (!row || !row->dxbc || row->stage != wanted_stage || !code) {
    if (error_messages) {
      const std::string text = fmt::format("no DXBC blob for {}:{} ({})", file, entry, joined);
      // The size includes the terminating zero, so the blob reads as a C string.
      CopyToBlob(text.c_str(), text.size() + 1, error_messages);
    }
    return E_FAIL;
  }
  return CopyToBlob(row->dxbc, row->dxbc_size, code);
}

}  // namespace

void Install(const ShaderTable* table) {
  // The table is stored before the compiler is set, so a compile through it finds the table.
  installed_table.store(table, std::memory_order_release);
  layer::SetShaderCompiler(table ? &CompileFromTable : nullptr);
}

}  // namespace sorvane::native_scene::shader_table
