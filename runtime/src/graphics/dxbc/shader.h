#pragma once

// The Direct3D 12 backend's guest shader: a Shader whose translations are
// DXBC containers, with the texture and sampler bindings those containers
// use, which the backend binds at draw time.
//
// Threads: translations of one shader may run on several translator threads
// at once; the bindings are published once, by the first valid translation,
// and read without locks after bindings_published() has returned true.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qel/graphics/shader.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

// A guest shader with the bindings its translations use, published by the
// first valid translation and the same for every later one.
class DxbcShader : public Shader {
 public:
  class DxbcTranslation : public Translation {
   public:
    DxbcTranslation(DxbcShader& shader, std::uint64_t modification)
        : Translation(shader, modification) {}
  };

  struct TextureBinding {
    std::uint32_t bindless_descriptor_index;
    std::uint32_t fetch_constant;
    xenos::FetchOpDimension dimension;
    bool is_signed;
  };

  struct SamplerBinding {
    std::uint32_t bindless_descriptor_index;
    std::uint32_t fetch_constant;
    xenos::TextureFilter mag_filter;
    xenos::TextureFilter min_filter;
    xenos::TextureFilter mip_filter;
    xenos::AnisoFilter aniso_filter;
  };

  DxbcShader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
             const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
             std::endian ucode_source_endian = std::endian::big);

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
  // wait for the first, whose lists stay.
  void PublishBindings(std::vector<TextureBinding> texture_bindings,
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
