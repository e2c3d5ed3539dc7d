#pragma once

// The Direct3D 12 texture cache as its tests make it: over the Direct3D 12
// backend fixture (a fake device or vkd3d), in place of the cache the set-up
// made, with a stand-in for the texture loaders (which run load pipelines
// this cache does not have yet): each load is recorded and succeeds unless
// the test says otherwise, or runs the test's own loader.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/texture_fetch_builder.h"

namespace qel::test {

class TestD3D12TextureCache : public graphics::d3d12::D3D12TextureCache {
 public:
  // Null when Initialize failed.
  static std::unique_ptr<TestD3D12TextureCache> Make(D3D12BackendCommandProcessor& processor,
                                                     std::uint32_t scale_x, std::uint32_t scale_y,
                                                     bool bindless) {
    std::unique_ptr<TestD3D12TextureCache> cache(
        new TestD3D12TextureCache(processor.register_file(), *processor.shared_memory(), scale_x,
                                  scale_y, processor, bindless));
    if (!cache->Initialize()) return nullptr;
    return cache;
  }

  using D3D12TextureCache::CreateTexture;
  using D3D12TextureCache::FindOrCreateTexture;
  using D3D12TextureCache::FindOrCreateTextureDescriptor;
  using D3D12TextureCache::GetDXGIResourceFormat;
  using D3D12TextureCache::GetDXGIUnsignedFormat;
  using D3D12TextureCache::GetLoadShaderIndex;
  using D3D12TextureCache::GetTextureDescriptorCPUHandle;
  using D3D12TextureCache::IsDecompressionNeeded;
  using D3D12TextureCache::IsLoadPipelineCreated;
  using D3D12TextureCache::IsScaledResolveSupportedForFormat;
  using D3D12TextureCache::IsSignedVersionSeparateForFormat;
  using D3D12TextureCache::ReleaseTextureDescriptor;

  // The cache's own load: pipelines, dispatches and copies.
  bool RunLoad(Texture& texture, bool load_base, bool load_mips) {
    return D3D12TextureCache::LoadTextureDataFromResidentMemoryImpl(texture, load_base, load_mips);
  }

  // Loads go to the cache's own load instead of the stand-in.
  bool real_loads = false;
  // The textures loaded, in order.
  std::vector<const Texture*> loads;
  bool load_result = true;
  // When set, runs in place of the recording stand-in's answer.
  std::function<bool(D3D12Texture&)> loader;

 protected:
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override {
    if (real_loads) return RunLoad(texture, load_base, load_mips);
    loads.push_back(&texture);
    if (loader) return loader(static_cast<D3D12Texture&>(texture));
    return load_result;
  }

 private:
  using D3D12TextureCache::D3D12TextureCache;
};

// Writes the six words of fetch constant `index` through the processor, as
// the guest's register writes reach it.
inline void WriteFetchConstant(D3D12BackendCommandProcessor& processor, std::uint32_t index,
                               const TextureFetchBuilder::Fetch& fetch) {
  std::uint32_t words[6];
  std::memcpy(words, &fetch, sizeof(words));
  for (std::uint32_t i = 0; i < 6; ++i) {
    processor.WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + index * 6 + i, words[i]);
  }
}

// The barriers of every barrier record in the deferred list so far.
inline std::vector<D3D12_RESOURCE_BARRIER> RecordedBarriers(
    const graphics::d3d12::DeferredCommandList& list) {
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  for (const DeferredCommand& command : DecodeDeferredCommands(list.stream()).commands) {
    if (command.id !=
        std::uint32_t(graphics::d3d12::DeferredCommandList::Command::kResourceBarrier)) {
      continue;
    }
    const auto count = command.At<std::uint32_t>(0);
    for (std::uint32_t i = 0; i < count; ++i) {
      barriers.push_back(
          command.At<D3D12_RESOURCE_BARRIER>(8 + i * sizeof(D3D12_RESOURCE_BARRIER)));
    }
  }
  return barriers;
}

// A fake device with a backend over it and the test's texture cache.
class D3D12TextureCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }

  bool Make(const FakeD3D12DeviceCaps& caps = {}, std::uint32_t scale_x = 1,
            std::uint32_t scale_y = 1, bool bindless = false) {
    Destroy();
    bindless_setting_.emplace("d3d12_bindless", bindless ? "true" : "false");
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    device_ = fake.device;
    queue_ = fake.queue;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    processor_ = &backend_->processor();
    if (!backend_->ok()) return false;
    bool made = false;
    Gpu([&] {
      std::unique_ptr<TestD3D12TextureCache> cache =
          TestD3D12TextureCache::Make(*processor_, scale_x, scale_y, bindless);
      cache_ = cache.get();
      if (!cache) return;
      processor_->ReplaceTextureCache(std::move(cache));
      made = true;
    });
    return made;
  }
  void Destroy() {
    cache_ = nullptr;
    processor_ = nullptr;
    backend_.reset();
    device_ = nullptr;
    queue_ = nullptr;
    bindless_setting_.reset();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  TestD3D12TextureCache& cache() const { return *cache_; }
  FakeD3D12Resource* FakeOf(ID3D12Resource* resource) const {
    for (FakeD3D12Resource* made : device_->resources()) {
      if (static_cast<ID3D12Resource*>(made) == resource) return made;
    }
    return nullptr;
  }
  D3D12_RESOURCE_DESC DescOf(ID3D12Resource* resource) const {
    D3D12_RESOURCE_DESC desc = {};
    if (FakeD3D12Resource* fake = FakeOf(resource)) fake->GetDesc(&desc);
    return desc;
  }
  // The number of resources the device made so far.
  std::size_t resource_count() const { return device_->resources().size(); }

  std::optional<ScopedSetting> bindless_setting_;
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
  FakeD3D12CommandQueue* queue_ = nullptr;
  TestD3D12TextureCache* cache_ = nullptr;
};

}  // namespace qel::test
