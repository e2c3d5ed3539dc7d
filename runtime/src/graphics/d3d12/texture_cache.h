#pragma once

// The Direct3D 12 side of the texture cache. The base finds textures by the
// guest fetch constants, tracks their memory and watches; this class holds
// the device's limits, lowers the draw resolution scale to what the device
// can address, and takes the command processor's lifecycle calls. Host
// textures, their loading and their descriptors are not made yet: until
// they are, no texture is created and draws sample nothing.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only.

#include <cstdint>
#include <memory>

#include "graphics/pipeline/texture/cache.h"

namespace qel::ui::d3d12 {
class D3D12Provider;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class D3D12TextureCache : public TextureCache {
 public:
  // The device's largest texture sides and array sizes.
  static constexpr std::uint32_t kMaxTexture2DSize = 16384;
  static constexpr std::uint32_t kMaxTexture3DSize = 2048;
  static constexpr std::uint32_t kMaxTextureArraySize = 2048;

  // Constructed and initialised; null after an error line.
  static std::unique_ptr<D3D12TextureCache> Create(const RegisterFile& register_file,
                                                   SharedMemory& shared_memory,
                                                   std::uint32_t draw_resolution_scale_x,
                                                   std::uint32_t draw_resolution_scale_y,
                                                   D3D12CommandProcessor& command_processor,
                                                   bool bindless_resources_used);
  ~D3D12TextureCache() override;

  // Lowers the scale until 512 MiB times its area fits the device's
  // virtual address bits per resource (a square scale loses horizontal
  // resolution first); without tiled resources, 1 by 1. True when nothing
  // was lowered.
  static bool ClampDrawResolutionScaleToMaxSupported(std::uint32_t& scale_x,
                                                     std::uint32_t& scale_y,
                                                     const ui::d3d12::D3D12Provider& provider);

  bool bindless_resources_used() const { return bindless_resources_used_; }
  void EndFrame();

 protected:
  D3D12TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
                    D3D12CommandProcessor& command_processor, bool bindless_resources_used);
  bool Initialize();

  std::uint32_t GetHostFormatSwizzle(TextureKey key) const override;
  std::uint32_t GetMaxHostTextureWidthHeight(xenos::DataDimension dimension) const override;
  std::uint32_t GetMaxHostTextureDepthOrArraySize(xenos::DataDimension dimension) const override;
  std::unique_ptr<Texture> CreateTexture(TextureKey key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;

 private:
  D3D12CommandProcessor& command_processor_;
  bool bindless_resources_used_;
};

}  // namespace qel::graphics::d3d12
