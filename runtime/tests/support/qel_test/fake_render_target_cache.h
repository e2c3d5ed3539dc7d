#pragma once

// A render-target cache backend for tests: host limits, gamma storage,
// depth encoding and the path set per case; every creation is recorded,
// creations of chosen keys fail, and interlock barriers are counted. The
// protected helpers of the base are reachable for the tests.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "graphics/pipeline/render_target/cache.h"

namespace qel::test {

class FakeRenderTargetCache : public graphics::RenderTargetCache {
 public:
  struct Options {
    Path path = Path::kHostRenderTargets;
    std::uint32_t max_width = 16384;
    std::uint32_t max_height = 16384;
    bool gamma_storage_separate = false;
    bool host_depth_encoding_different = false;
    std::uint32_t draw_resolution_scale_x = 1;
    std::uint32_t draw_resolution_scale_y = 1;
  };

  FakeRenderTargetCache(const graphics::RegisterFile& register_file, const memory::Memory& memory,
                        const Options& options);
  ~FakeRenderTargetCache() override { ShutdownCommon(); }

  Path GetPath() const override { return options_.path; }

  // Keys in creation order (failed ones too), and live targets.
  std::vector<RenderTargetKey> created;
  std::unordered_set<std::uint32_t> failing_keys;
  int live_render_targets = 0;
  int barriers = 0;

  void DestroyAll() { DestroyAllRenderTargets(false); }

  using RenderTargetCache::ChangeOwnership;
  using RenderTargetCache::GetHostDepthStoreRectangleInfo;
  using RenderTargetCache::GetOrCreateRenderTarget;
  using RenderTargetCache::GetRenderTargetHeight;
  using RenderTargetCache::GetResolveCopyDispatchesToDump;
  using RenderTargetCache::GetResolveCopyRectanglesToDump;
  using RenderTargetCache::IsOwnershipConfinedToRange;
  using RenderTargetCache::PixelShaderInterlockFullEdramBarrierPlaced;
  using RenderTargetCache::PrepareFullEdram1280xRenderTargetForSnapshotRestoration;
  using RenderTargetCache::PrepareHostRenderTargetsResolveClear;
  using RenderTargetCache::WouldOwnershipChangeRequireTransfers;

 protected:
  bool IsGammaFormatHostStorageSeparate() const override { return options_.gamma_storage_separate; }
  std::uint32_t GetMaxRenderTargetWidth() const override { return options_.max_width; }
  std::uint32_t GetMaxRenderTargetHeight() const override { return options_.max_height; }
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override;
  bool IsHostDepthEncodingDifferent(graphics::xenos::DepthRenderTargetFormat) const override {
    return options_.host_depth_encoding_different;
  }
  void RequestPixelShaderInterlockBarrier() override { ++barriers; }

 private:
  class FakeRenderTarget;
  Options options_;
};

}  // namespace qel::test
