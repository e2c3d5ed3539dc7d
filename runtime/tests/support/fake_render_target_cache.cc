/*
 * Creates render targets that hold no graphics resources, logs the requested keys and counts the
 * targets alive. Keys listed in failing_keys get a null target, which lets tests exercise creation
 * failure.
 */
#include "qel_test/fake_render_target_cache.h"

namespace qel::test {

class FakeRenderTargetCache::FakeRenderTarget : public RenderTarget {
 public:
  FakeRenderTarget(RenderTargetKey key, int& live) : RenderTarget(key), live_(live) { ++live_; }
  ~FakeRenderTarget() override { --live_; }

 private:
  int& live_;
};

FakeRenderTargetCache::FakeRenderTargetCache(const graphics::RegisterFile& register_file,
                                             const memory::Memory& memory, const Options& options)
    : RenderTargetCache(register_file, memory, nullptr, options.draw_resolution_scale_x,
                        options.draw_resolution_scale_y),
      options_(options) {
  InitializeCommon();
}

graphics::RenderTargetCache::RenderTarget* FakeRenderTargetCache::CreateRenderTarget(
    RenderTargetKey key) {
  // Logged before the failure check, so refused keys appear in the list too.
  created.push_back(key);
  if (failing_keys.count(key.key)) {
    return nullptr;
  }
  return new FakeRenderTarget(key, live_render_targets);
}

}  // namespace qel::test
