// The render-target cache's resolution-scaled resolve copy pipelines made by
// vkd3d from the built-in blobs, beside the unscaled ones the backend
// itself makes, with the validation layer watching.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;

class D3D12ScaledResolvePipelinesTest : public D3D12Test {};

TEST_F(D3D12ScaledResolvePipelinesTest, ScaledCachesMakeEveryCopyPipelineOnVkd3d) {
  LogCapture log;
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  struct Row {
    std::uint32_t scale_x;
    std::uint32_t scale_y;
  };
  // The scale 1 x 1 row takes the unscaled blobs and five constants, so the
  // same checks tell the two forms apart.
  const Row rows[] = {{1, 1}, {2, 2}, {3, 1}, {1, 3}};
  backend->OnGpuThread([&] {
    D3D12BackendCommandProcessor& processor = backend->processor();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(row.scale_x) + "x" + std::to_string(row.scale_y));
      const bool scaled = row.scale_x > 1 || row.scale_y > 1;
      D3D12RenderTargetCache made(processor.register_file(), processor.guest_memory(),
                                  processor.trace_writer(), row.scale_x, row.scale_y, processor,
                                  false);
      ASSERT_TRUE(made.Initialize());
      EXPECT_EQ(made.GetPath(), RenderTargetCache::Path::kHostRenderTargets);
      EXPECT_EQ(made.edram_buffer_size(), (10u << 20) * row.scale_x * row.scale_y);
      ASSERT_NE(made.edram_buffer(), nullptr);
      D3D12_RESOURCE_DESC desc;
      made.edram_buffer()->GetDesc(&desc);
      EXPECT_EQ(desc.Width, made.edram_buffer_size());
      // Scaled copies take no destination base.
      EXPECT_EQ(made.resolve_copy_root_constant_count(), scaled ? 4u : 5u);
      EXPECT_NE(made.resolve_copy_root_signature(), nullptr);
      for (std::uint32_t i = 0; i < D3D12RenderTargetCache::kResolveCopyPipelineCount; ++i) {
        EXPECT_NE(made.resolve_copy_pipeline(i), nullptr) << i;
      }
      made.Shutdown();
      EXPECT_EQ(made.edram_buffer(), nullptr);
      for (std::uint32_t i = 0; i < D3D12RenderTargetCache::kResolveCopyPipelineCount; ++i) {
        EXPECT_EQ(made.resolve_copy_pipeline(i), nullptr) << i;
      }
    }
  });
  EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
  provider_ = backend->Shutdown();
}

}  // namespace
}  // namespace qel::test
