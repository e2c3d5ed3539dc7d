/*
 * Answers the texture cache's backend hooks from options set by the test and records what was
 * asked. Creating a texture logs its key and makes an object that carries just a memory usage
 * figure, and loading one logs which parts were wanted. Both can be made to fail for chosen keys,
 * and the uptime comes from a static number instead of a clock.
 */
#include "qel_test/fake_texture_cache.h"

#include <algorithm>
#include <utility>

namespace qel::test {

// Shared by all instances, so a value set in one test carries over to the next unless it is set
// again.
std::uint64_t FakeTextureCache::now_millis = 0;

class FakeTextureCache::FakeTexture : public Texture {
 public:
  FakeTexture(FakeTextureCache& cache, const TextureKey& key, std::uint64_t host_memory_usage)
      : Texture(cache, key, true), cache_(cache) {
    ++cache_.live_textures;
    SetHostMemoryUsage(host_memory_usage);
  }
  ~FakeTexture() override { --cache_.live_textures; }

 private:
  FakeTextureCache& cache_;
};

FakeTextureCache::FakeTextureCache(const graphics::RegisterFile& register_file,
                                   graphics::SharedMemory& shared_memory, const Options& options)
    : TextureCache(register_file, shared_memory, options.draw_resolution_scale_x,
                   options.draw_resolution_scale_y),
      options_(options) {
  // Reads the static at the time of the call, so a changed now_millis takes effect at once.
  host_uptime_millis_ = [] { return now_millis; };
}

// The textures go while the fake's counters still exist.
FakeTextureCache::~FakeTextureCache() { DestroyAllTextures(true); }

std::vector<FakeTextureCache::Load> FakeTextureCache::TakeLoads() {
  // Leaves the log empty, so the next call returns just the loads made since this one.
  return std::exchange(loads, {});
}

bool FakeTextureCache::Contains(const std::vector<TextureKey>& keys, const TextureKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool FakeTextureCache::IsSignedVersionSeparateForFormat(TextureKey key) const {
  return options_.signed_separate_formats.count(key.format) != 0;
}

bool FakeTextureCache::IsScaledResolveSupportedForFormat(TextureKey) const {
  return options_.scaled_resolve_supported;
}

std::uint32_t FakeTextureCache::GetHostFormatSwizzle(TextureKey key) const {
  auto found = options_.host_swizzles_by_format.find(key.format);
  // A swizzle given for the format wins over the general one.
  return found != options_.host_swizzles_by_format.end() ? found->second : options_.host_swizzle;
}

std::unique_ptr<graphics::TextureCache::Texture> FakeTextureCache::CreateTexture(TextureKey key) {
  created.push_back(key);
  if (Contains(failing_creations, key)) {
    return nullptr;
  }
  const graphics::texture_util::TextureGuestLayout layout = key.GetGuestLayout();
  auto usage = host_memory_usage.find(key);
  // A usage set for the key wins; otherwise it is the guest size of base plus mips, added in 64
  // bits so that large sizes do not wrap.
  return std::make_unique<FakeTexture>(
      *this, key,
      usage != host_memory_usage.end()
          ? usage->second
          : std::uint64_t(layout.base.level_data_bytes) + layout.mips_total_bytes);
}

bool FakeTextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                             bool load_mips) {
  // Runs before the load is logged and before failing_loads is consulted, so the hook can still
  // make this load fail.
  if (on_load) {
    on_load(texture.key());
  }
  loads.push_back({texture.key(), load_base, load_mips});
  return !Contains(failing_loads, texture.key());
}

}  // namespace qel::test
