/*
 * Publishes a shader's binding lists once for all of its translations, supplies the address that
 * identifies the type without RTTI, and creates the translation objects.
 */
#include "graphics/spirv/shader.h"

#include <utility>

namespace qel::graphics {

SpirvShader::SpirvTranslation::~SpirvTranslation() = default;

SpirvShader::SpirvShader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
                         const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
                         std::endian ucode_source_endian)
    : Shader(shader_type, ucode_data_hash, ucode_dwords, ucode_dword_count, ucode_source_endian) {}

SpirvShader::~SpirvShader() = default;

const void* SpirvShader::TypeTag() {
  // The address is the tag, not the value; a function-local static has one address for the whole
  // program run.
  static const char tag = 0;
  return &tag;
}

bool SpirvShader::PublishBindings(std::vector<TextureBinding> texture_bindings,
                                  std::vector<SamplerBinding> sampler_bindings) {
  bool published_here = false;
  // The flag becomes visible only after the lists are complete, so a reader
  // that sees it never reads half-copied lists.
  std::call_once(bindings_once_, [&] {
    texture_bindings_ = std::move(texture_bindings);
    sampler_bindings_ = std::move(sampler_bindings);
    used_texture_mask_ = 0;
    for (const TextureBinding& binding : texture_bindings_) {
      // The 5-bit field keeps the shift within 0 to 31. Bindings on constants 0, 3 and 3 give
      // 0b1001, as a repeated constant sets the same bit.
      used_texture_mask_ |= 1u << binding.fetch_constant;
    }
    bindings_published_.store(true, std::memory_order_release);
    published_here = true;
  });
  return published_here;
}

Shader::Translation* SpirvShader::CreateTranslationInstance(std::uint64_t modification) {
  return new SpirvTranslation(*this, modification);
}

}  // namespace qel::graphics
