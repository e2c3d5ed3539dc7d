#include "graphics/dxbc/shader.h"

#include <utility>

namespace qel::graphics {

DxbcShader::DxbcShader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
                       const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
                       std::endian ucode_source_endian)
    : Shader(shader_type, ucode_data_hash, ucode_dwords, ucode_dword_count,
             ucode_source_endian) {}

void DxbcShader::PublishBindings(std::vector<TextureBinding> texture_bindings,
                                 std::vector<SamplerBinding> sampler_bindings) {
  // The flag is raised only after the lists are complete, so a reader that
  // sees it never meets half-copied lists; a second translator waits here
  // for the first instead of going on while it copies.
  std::call_once(bindings_once_, [&] {
    texture_bindings_ = std::move(texture_bindings);
    sampler_bindings_ = std::move(sampler_bindings);
    used_texture_mask_ = 0;
    for (const TextureBinding& binding : texture_bindings_) {
      used_texture_mask_ |= 1u << (binding.fetch_constant & 31);
    }
    bindings_published_.store(true, std::memory_order_release);
  });
}

Shader::Translation* DxbcShader::CreateTranslationInstance(std::uint64_t modification) {
  return new DxbcTranslation(*this, modification);
}

}  // namespace qel::graphics
