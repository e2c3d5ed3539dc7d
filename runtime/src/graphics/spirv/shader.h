#pragma once

// The Vulkan backend's guest shader: a Shader whose translations are SPIR-V
// modules, with the texture and sampler bindings those modules declare,
// which the backend binds at draw time.
//
// Threads: translations of one shader may finish on several threads; the
// bindings are published once, by the first valid translation, and read
// without locks after bindings_published() has returned true. The
// translator is built without RTTI in parts, so it tells a SpirvShader from
// other shaders by the type tag, not by dynamic_cast.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

class SpirvShader : public Shader {
 public:
  class SpirvTranslation : public Translation {
   public:
    SpirvTranslation(SpirvShader& shader, std::uint64_t modification)
        : Translation(shader, modification) {}
    ~SpirvTranslation() override;
  };

  struct TextureBinding {
    std::uint32_t fetch_constant : 5;
    // xenos::FetchOpDimension.
    std::uint32_t dimension : 2;
    std::uint32_t is_signed : 1;
  };
  static_assert(sizeof(TextureBinding) == sizeof(std::uint32_t));

  struct SamplerBinding {
    std::uint32_t fetch_constant : 5;
    // xenos::TextureFilter, three times.
    std::uint32_t mag_filter : 2;
    std::uint32_t min_filter : 2;
    std::uint32_t mip_filter : 2;
    // xenos::AnisoFilter.
    std::uint32_t aniso_filter : 3;
  };
  static_assert(sizeof(SamplerBinding) == sizeof(std::uint32_t));

  SpirvShader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
              const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
              std::endian ucode_source_endian = std::endian::big);
  ~SpirvShader() override;

  // The tag of every SpirvShader; Shader::type_tag() of any other shader
  // differs.
  static const void* TypeTag();
  const void* type_tag() const override { return TypeTag(); }
  // Null when the shader is not a SpirvShader.
  static SpirvShader* FromShader(Shader& shader) {
    return shader.type_tag() == TypeTag() ? static_cast<SpirvShader*>(&shader) : nullptr;
  }

  // The lists below are complete and fixed once this is true.
  bool bindings_published() const { return bindings_published_.load(std::memory_order_acquire); }
  const std::vector<TextureBinding>& GetTextureBindingsAfterTranslation() const {
    return texture_bindings_;
  }
  const std::vector<SamplerBinding>& GetSamplerBindingsAfterTranslation() const {
    return sampler_bindings_;
  }
  // Bit n: a texture binding uses fetch constant n.
  std::uint32_t GetUsedTextureMaskAfterTranslation() const { return used_texture_mask_; }

  // Takes the lists when none were published before; concurrent callers
  // wait until the first has filled them, and its lists stay. False when
  // the lists were published already.
  bool PublishBindings(std::vector<TextureBinding> texture_bindings,
                       std::vector<SamplerBinding> sampler_bindings);

 protected:
  Translation* CreateTranslationInstance(std::uint64_t modification) override;

 private:
  std::once_flag bindings_once_;
  std::atomic<bool> bindings_published_{false};
  std::vector<TextureBinding> texture_bindings_;
  std::vector<SamplerBinding> sampler_bindings_;
  std::uint32_t used_texture_mask_ = 0;
};

}  // namespace qel::graphics
