#pragma once

// A texture cache backend for tests: host limits, format swizzles and
// support flags set per case; every creation, load and binding update is
// recorded, and creations or loads of chosen keys fail. Textures report a
// host memory usage picked per key (the guest size by default). The
// protected members of the base are reachable for the tests, and the host
// clock of submission times can be set.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graphics/pipeline/texture/cache.h"

namespace qel::test {

class FakeTextureCache : public graphics::TextureCache {
 public:
  struct Options {
    std::uint32_t draw_resolution_scale_x = 1;
    std::uint32_t draw_resolution_scale_y = 1;
    std::uint32_t max_width_height = 8192;
    std::uint32_t max_depth_or_array_size = 1024;
    // Where the guest components lie in every host format, unless listed.
    std::uint32_t host_swizzle = 0x688;  // X, Y, Z, W
    std::unordered_map<std::uint32_t, std::uint32_t> host_swizzles_by_format;
    std::unordered_set<std::uint32_t> signed_separate_formats;
    bool scaled_resolve_supported = false;
    bool scaled_resolve_memory_committable = true;
  };

  struct Load {
    TextureKey key;
    bool base;
    bool mips;
  };

  FakeTextureCache(const graphics::RegisterFile& register_file,
                   graphics::SharedMemory& shared_memory, const Options& options);
  ~FakeTextureCache() override;

  // Keys in creation order (failed ones too), loads in order, and the mask
  // of every binding update.
  std::vector<TextureKey> created;
  std::vector<Load> loads;
  std::vector<std::uint32_t> binding_updates;
  // Creations of these keys return null; loads of these keys fail.
  std::vector<TextureKey> failing_creations;
  std::vector<TextureKey> failing_loads;
  // Runs inside every load, before it is recorded (a guest store racing a
  // load).
  std::function<void(const TextureKey&)> on_load;
  // Host memory reported by new textures of a key, else their guest size.
  std::unordered_map<TextureKey, std::uint64_t, TextureKey::Hasher> host_memory_usage;
  int live_textures = 0;

  // The host clock; 0 until set.
  static std::uint64_t now_millis;

  // The loads recorded since the last call.
  std::vector<Load> TakeLoads();

  using TextureCache::BindingInfoFromFetchConstant;
  using TextureCache::DestroyAllTextures;
  using TextureCache::FindOrCreateTexture;
  using TextureCache::GetLoadLevels;
  using TextureCache::IsRangeFullyScaledResolved;
  using TextureCache::IsRangeScaledResolved;
  using TextureCache::LoadLevels;
  using TextureCache::LoadTextureData;
  using TextureCache::MarkUnsupportedFormatFeatures;
  using TextureCache::ResetTextureBindings;

 protected:
  bool IsSignedVersionSeparateForFormat(TextureKey key) const override;
  bool IsScaledResolveSupportedForFormat(TextureKey key) const override;
  std::uint32_t GetHostFormatSwizzle(TextureKey key) const override;
  std::uint32_t GetMaxHostTextureWidthHeight(graphics::xenos::DataDimension) const override {
    return options_.max_width_height;
  }
  std::uint32_t GetMaxHostTextureDepthOrArraySize(graphics::xenos::DataDimension) const override {
    return options_.max_depth_or_array_size;
  }
  std::unique_ptr<Texture> CreateTexture(TextureKey key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;
  void UpdateTextureBindingsImpl(std::uint32_t texture_mask) override {
    binding_updates.push_back(texture_mask);
  }
  bool EnsureScaledResolveMemoryCommitted(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return options_.scaled_resolve_memory_committable;
  }

 private:
  class FakeTexture;
  static bool Contains(const std::vector<TextureKey>& keys, const TextureKey& key);
  Options options_;
};

}  // namespace qel::test
