// The Direct3D 12 pipeline cache's creation threads and storage on vkd3d
// and lavapipe with the validation layer on, through the whole draw path:
// asynchronous draws skipped until their pipeline exists and drawn after,
// and a reopened storage whose pipelines draw the earlier image before any
// could be made anew.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "pipeline_cache_test_util.h"
#include "target_readback.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/log_capture.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/reference_raster.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/triangle_frame.h"

namespace qel::test {
namespace {

using Access = PipelineCacheTestAccess;

constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kPm4Address = 0x10000;
constexpr std::uint32_t kPm4Dwords = 0x4000;
constexpr std::uint32_t kBackgroundVertices = 0x40000;
constexpr std::uint32_t kTriangleVertices = 0x41000;
constexpr std::uint32_t kSide = 64;
constexpr std::uint32_t kTriangleList = 4;
constexpr std::uint32_t kTitle = 0x5A5A0003;
const std::array<float, 4> kBlue = {0, 0, 1, 1};
const std::array<float, 4> kRed = {1, 0, 0, 1};
const std::vector<RasterPoint> kBackground = {{0, 0}, {64, 0}, {0, 64},
                                              {64, 0}, {64, 64}, {0, 64}};
const std::vector<RasterPoint> kTriangle = {{6, 4}, {58, 10}, {12, 60}};

class D3D12PipelineStorageVkd3dTest : public D3D12Test {
 protected:
  void MakeBackend() {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void EndBackend() {
    processor_ = nullptr;
    if (backend_) provider_ = backend_->Shutdown();
    backend_.reset();
  }
  void TearDown() override {
    EndBackend();
    D3D12Test::TearDown();
  }
  PipelineCache& cache() const { return *processor_->pipeline_cache(); }

  // A blue background with pixel shader A, then (with_triangle) a red
  // triangle with pixel shader B, each a pipeline of its own; the target
  // read back.
  std::vector<std::uint32_t> DrawFrame(bool with_triangle) {
    memory::Memory& memory = backend_->runtime().memory();
    const TriangleTarget target = {kSide, kSide};
    Pm4Builder pm4(memory.TranslatePhysical(kPm4Address), kPm4Address, kPm4Dwords);
    WriteTriangleTargetState(pm4, target);
    pm4.ImLoadImmediate(0, TrianglePositionVertexShader());
    pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(0));
    WriteTriangleDraw(pm4, memory, target, kBackgroundVertices, kTriangleList, kBackground, kBlue);
    if (with_triangle) {
      // B reads its colour from pixel constant 1.
      pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(1));
      pm4.SetConstant(pm4::ConstantType::kAlu, 257 * 4,
                      {std::bit_cast<std::uint32_t>(kRed[0]), std::bit_cast<std::uint32_t>(kRed[1]),
                       std::bit_cast<std::uint32_t>(kRed[2]),
                       std::bit_cast<std::uint32_t>(kRed[3])});
      WriteTriangleDraw(pm4, memory, target, kTriangleVertices, kTriangleList, kTriangle, kRed);
    }
    std::vector<std::uint32_t> pixels;
    backend_->OnGpuThread([&] {
      processor_->ExecutePacket(kPm4Address, pm4.write_index());
      pixels = ReadBackColorTarget0(*processor_, kSide);
    });
    return pixels;
  }
  static std::vector<std::uint32_t> Expected(bool with_triangle) {
    ReferenceRaster reference(kSide, kSide, TrianglePacked8888(kBlue));
    if (with_triangle) {
      reference.DrawTriangle({kTriangle[0], kTriangle[1], kTriangle[2]},
                             TrianglePacked8888(kRed));
    }
    return reference.words();
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
};

TEST_F(D3D12PipelineStorageVkd3dTest, AsynchronousDrawsSkipUntilTheirPipelineIsMadeThenDraw) {
  ScopedSetting threads("d3d12_pipeline_creation_threads", "2");
  MakeBackend();
  if (HasFatalFailure()) return;
  // Made at once (the fixture's default): the background pipeline exists.
  ASSERT_EQ(DrawFrame(false), Expected(false));

  ScopedSetting async("async_shader_compilation", "true");
  // With the threads ended but counted, nothing makes the triangle's new
  // pipeline before the end of the submission that skipped its draw.
  backend_->OnGpuThread([&] { Access::EndCreationThreadsKeepingThem(cache()); });
  EXPECT_EQ(DrawFrame(true), Expected(false));
  backend_->OnGpuThread([&] { EXPECT_FALSE(cache().IsCreatingPipelines()); });
  EXPECT_EQ(DrawFrame(true), Expected(true));
  backend_->OnGpuThread([&] { EXPECT_EQ(cache().pipeline_count(), 2u); });
}

TEST_F(D3D12PipelineStorageVkd3dTest, AReopenedStorageDrawsTheEarlierImageAtOnce) {
  const TempDir temp;
  MakeBackend();
  if (HasFatalFailure()) return;
  backend_->OnGpuThread([&] { processor_->InitializeShaderStorage(temp.path(), kTitle, true); });
  const std::vector<std::uint32_t> image = DrawFrame(true);
  ASSERT_EQ(image, Expected(true));
  // Everything handed to the writer is in the files once the storage
  // closes with the context.
  backend_->OnGpuThread([&] {
    for (int i = 0; i < 60000 && !Access::storage_write_queues_empty(cache()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(Access::storage_write_queues_empty(cache()));
  });
  EndBackend();

  MakeBackend();
  if (HasFatalFailure()) return;
  ScopedSetting async("async_shader_compilation", "true");
  LogCapture log;
  backend_->OnGpuThread([&] {
    // Any pipeline not made from the storage would skip its draw.
    Access::EndCreationThreadsKeepingThem(cache());
    processor_->InitializeShaderStorage(temp.path(), kTitle, true);
    EXPECT_EQ(cache().pipeline_count(), 2u);
  });
  EXPECT_EQ(log.Count(spdlog::level::info, "Translated 3 shaders from the storage in "), 1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "Created 2 graphics pipelines (not including reading the descriptions) "
                      "from the storage in "),
            1);
  EXPECT_EQ(DrawFrame(true), image);
  backend_->OnGpuThread([&] {
    EXPECT_EQ(cache().pipeline_count(), 2u);
    EXPECT_EQ(Access::creation_queue_size(cache()), 0u);
  });
  EXPECT_EQ(log.Count("translation failed"), 0);
}

}  // namespace
}  // namespace qel::test
