#include "graphics/d3d12/texture_cache.h"

#include <bit>

#include "graphics/d3d12/command_processor.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

std::unique_ptr<D3D12TextureCache> D3D12TextureCache::Create(
    const RegisterFile& register_file, SharedMemory& shared_memory,
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
    D3D12CommandProcessor& command_processor, bool bindless_resources_used) {
  std::unique_ptr<D3D12TextureCache> cache(
      new D3D12TextureCache(register_file, shared_memory, draw_resolution_scale_x,
                            draw_resolution_scale_y, command_processor, bindless_resources_used));
  if (!cache->Initialize()) return nullptr;
  return cache;
}

D3D12TextureCache::D3D12TextureCache(const RegisterFile& register_file,
                                     SharedMemory& shared_memory,
                                     std::uint32_t draw_resolution_scale_x,
                                     std::uint32_t draw_resolution_scale_y,
                                     D3D12CommandProcessor& command_processor,
                                     bool bindless_resources_used)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      command_processor_(command_processor),
      bindless_resources_used_(bindless_resources_used) {}

D3D12TextureCache::~D3D12TextureCache() {
  // Textures go while this class's part of them still exists.
  DestroyAllTextures(true);
}

bool D3D12TextureCache::Initialize() { return command_processor_.GetD3D12Provider() != nullptr; }

bool D3D12TextureCache::ClampDrawResolutionScaleToMaxSupported(
    std::uint32_t& scale_x, std::uint32_t& scale_y, const ui::d3d12::D3D12Provider& provider) {
  // The scaled copy of guest memory is a tiled resource.
  if (!provider.GetTiledResourcesTier()) {
    const bool unchanged = scale_x <= 1 && scale_y <= 1;
    scale_x = 1;
    scale_y = 1;
    return unchanged;
  }
  const std::uint32_t address_bits = provider.GetVirtualAddressBitsPerResource();
  auto fits = [address_bits](std::uint32_t x, std::uint32_t y) {
    const std::uint64_t last_byte = (std::uint64_t(SharedMemory::kBufferSize) * x * y) - 1;
    return std::uint32_t(64 - std::countl_zero(last_byte)) <= address_bits;
  };
  if ((scale_x <= 1 && scale_y <= 1) || fits(scale_x, scale_y)) return true;
  while (!(scale_x <= 1 && scale_y <= 1) && !fits(scale_x, scale_y)) {
    if (scale_x < scale_y) {
      --scale_y;
    } else {
      --scale_x;
    }
  }
  return false;
}

void D3D12TextureCache::EndFrame() {}

std::uint32_t D3D12TextureCache::GetHostFormatSwizzle(TextureKey /*key*/) const {
  // X, Y, Z, W in place until host formats are chosen per guest format.
  return 0 | (1 << 3) | (2 << 6) | (3 << 9);
}

std::uint32_t D3D12TextureCache::GetMaxHostTextureWidthHeight(
    xenos::DataDimension dimension) const {
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
    case xenos::DataDimension::kCube:
      return kMaxTexture2DSize;
    case xenos::DataDimension::k3D:
      return kMaxTexture3DSize;
  }
  return 0;
}

std::uint32_t D3D12TextureCache::GetMaxHostTextureDepthOrArraySize(
    xenos::DataDimension dimension) const {
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      return kMaxTextureArraySize;
    case xenos::DataDimension::k3D:
      return kMaxTexture3DSize;
    case xenos::DataDimension::kCube:
      return 6;
  }
  return 0;
}

std::unique_ptr<TextureCache::Texture> D3D12TextureCache::CreateTexture(TextureKey /*key*/) {
  // Host textures are not made yet; the base treats this as a failed
  // creation and binds nothing.
  return nullptr;
}

bool D3D12TextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& /*texture*/,
                                                              bool /*load_base*/,
                                                              bool /*load_mips*/) {
  return false;
}

}  // namespace qel::graphics::d3d12
