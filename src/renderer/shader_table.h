#pragma once

// The precompiled shader tables: for each (file, entry point, defines) row
// the program uses, the SPIR-V module the Vulkan native device takes and
// the DXBC the Direct3D 12 native device's compiler answers with, both made
// at build time from one embedded HLSL text (sorvane_add_shader_table).
// Tables are constant; any thread may read them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

struct PrecompiledShader {
  const char* file = nullptr;     // "scene.hlsl"
  const char* entry = nullptr;    // "ps_main"
  const char* defines = nullptr;  // "" or "HDR=1;SHOWCASE=1"
  std::uint32_t stage = qel::graphics::nrhi::ShaderDesc::kStageVertex;
  const std::uint32_t* spirv = nullptr;
  std::uint64_t spirv_size = 0;  // bytes
  const std::uint32_t* dxbc = nullptr;
  std::uint64_t dxbc_size = 0;  // bytes
};

// A file's HLSL as embedded, ending with a comment that holds the digest of
// the file's blobs: the Direct3D 12 bytecode cache is keyed by the text, so
// a new lowering of an unchanged text must still change the key.
struct EmbeddedShaderText {
  const char* file = nullptr;
  const char* text = nullptr;
};

struct ShaderTable {
  std::span<const PrecompiledShader> rows;
  std::span<const EmbeddedShaderText> texts;
};

// The program's table.
const ShaderTable& NativeShaderTable();

// The row of the exact triple, the first when several match; null for none.
const PrecompiledShader* FindPrecompiledShader(const ShaderTable& table, std::string_view file,
                                               std::string_view entry, std::string_view defines);
// The embedded text of a file; null when the table has none.
const char* FindShaderText(const ShaderTable& table, std::string_view file);

// The defines string of a macro list (ended by an entry whose name is null;
// null for none): "NAME=VALUE" items joined by ";" in list order, a
// missing value as empty.
std::string JoinShaderDefines(const qel::graphics::nrhi::ShaderDefine* defines);

// The shader description builder: the description for the device with the
// stage, file name, text, entry point and macro list, and the SPIR-V of the
// table's row for (file, entry, defines); without a row the module stays
// null and 0, which the Vulkan device refuses.
qel::graphics::nrhi::ShaderDesc MakeShaderDesc(const ShaderTable& table, std::uint32_t stage,
                                               const char* file, const char* hlsl_source,
                                               const char* entry,
                                               const qel::graphics::nrhi::ShaderDefine* macros,
                                               const char* defines);

}  // namespace sorvane::native_scene
