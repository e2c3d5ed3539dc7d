/*
 * Finds shaders by linear scan with exact string comparison and fills a device's shader
 * description from the matching row. Macro order therefore matters: a lookup for "A=1;B=2" does
 * not find a row stored as "B=2;A=1".
 */
#include "renderer/shader_table.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

const PrecompiledShader* FindPrecompiledShader(const ShaderTable& table, std::string_view file,
                                               std::string_view entry, std::string_view defines) {
  for (const PrecompiledShader& row : table.rows) {
    if (file == row.file && entry == row.entry && defines == row.defines) return &row;
  }
  return nullptr;
}

const char* FindShaderText(const ShaderTable& table, std::string_view file) {
  for (const EmbeddedShaderText& text : table.texts) {
    if (file == text.file) return text.text;
  }
  return nullptr;
}

std::string JoinShaderDefines(const nrhi::ShaderDefine* defines) {
  std::string joined;
  for (const nrhi::ShaderDefine* define = defines; define && define->name; ++define) {
    // The separator goes before each item but the first: HDR=1 followed by X with a null value
    // gives "HDR=1;X=".
    if (!joined.empty()) joined += ';';
    joined += define->name;
    joined += '=';
    if (define->value) joined += define->value;
  }
  return joined;
}

nrhi::ShaderDesc MakeShaderDesc(const ShaderTable& table, std::uint32_t stage, const char* file,
                                const char* hlsl_source, const char* entry,
                                const nrhi::ShaderDefine* macros, const char* defines) {
  nrhi::ShaderDesc desc;
  desc.stage = stage;
  desc.name = file;
  desc.hlsl_source = hlsl_source;
  desc.entry_point = entry;
  desc.defines = macros;
  if (file && entry) {
    // Null `defines` selects the row with empty defines. Null `file` or `entry` skips the lookup,
    // as a string view cannot be built from null.
    if (const PrecompiledShader* row =
            FindPrecompiledShader(table, file, entry, defines ? defines : "")) {
      desc.spirv_code = row->spirv;
      desc.spirv_size = row->spirv_size;
    }
  }
  return desc;
}

}  // namespace sorvane::native_scene
