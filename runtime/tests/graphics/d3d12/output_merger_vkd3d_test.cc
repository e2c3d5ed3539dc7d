// The output-merger frames on the Direct3D 12 backend, on vkd3d and
// lavapipe.
//
// The rasterizer-ordered path: a stand-in device over vkd3d's presents the
// rasterizer-ordered views that vkd3d 1.2 lacks and hands it each pixel
// shader without the flag, and with one rasterizer thread (LP_NUM_THREADS=1,
// set for this executable) lavapipe shades each pixel's fragments in
// primitive order, as the ordered views would. PM4 frames of overlapping
// draws run through the whole draw path; the EDRAM buffer and the resolved
// texture are compared with the CPU EDRAM model.
//
// The host render-target path: the stencil frames, drawn into host depth
// and stencil targets and dumped into the EDRAM, which brings the stencil
// plane back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/output_merger_frame.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/rov_stand_in_device.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;

constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kStreamAddress = 0x10000;
constexpr std::uint32_t kStreamDwords = 0x4000;
constexpr std::uint32_t kEdramBytes = D3D12RenderTargetCache::kEdramSizeBytes;

class D3D12OutputMergerTest : public D3D12Test {
 protected:
  // Starts the backend on the rasterizer-ordered path over the stand-in
  // device, or on the host path over vkd3d's.
  void StartBackend(bool rasterizer_ordered) {
    std::unique_ptr<ui::d3d12::D3D12Provider> provider;
    if (rasterizer_ordered) {
      // Without one rasterizer thread the order of overlapping fragments is
      // not the primitives'.
      const char* threads = std::getenv("LP_NUM_THREADS");
      ASSERT_TRUE(threads && std::string(threads) == "1")
          << "LP_NUM_THREADS=1 is set by CTest for this executable";
      ASSERT_FALSE(provider_->AreRasterizerOrderedViewsSupported());
      provider = CreateRovStandInProvider(*provider_);
      ASSERT_NE(provider, nullptr);
      ASSERT_TRUE(provider->AreRasterizerOrderedViewsSupported());
    } else {
      provider = std::move(provider_);
    }
    ScopedSetting path("render_target_path_d3d12", rasterizer_ordered ? "rov" : "rtv");
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    ASSERT_EQ(processor_->render_target_cache()->GetPath(),
              rasterizer_ordered ? RenderTargetCache::Path::kPixelShaderInterlock
                                 : RenderTargetCache::Path::kHostRenderTargets);
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x800000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void TearDown() override {
    processor_ = nullptr;
    // The host path's provider goes back for the fixture to release.
    if (backend_) {
      std::unique_ptr<ui::d3d12::D3D12Provider> provider = backend_->Shutdown();
      if (!provider_) provider_ = std::move(provider);
    }
    backend_.reset();
    D3D12Test::TearDown();
  }
  memory::Memory& memory() { return backend_->runtime().memory(); }

  // The EDRAM buffer's words, once everything before has been done (with
  // `dump_tiles`, the host render targets of tiles 0 to dump_tiles - 1 at
  // a pitch of one tile dumped into it first); on the "GPU Commands"
  // thread.
  std::vector<std::uint32_t> EdramWords(std::uint32_t dump_tiles = 0) {
    ID3D12Resource* readback =
        CreateD3D12Buffer(processor_->GetD3D12Provider()->GetDevice(), D3D12_HEAP_TYPE_READBACK,
                          kEdramBytes, D3D12_RESOURCE_STATE_COPY_DEST);
    if (!readback) return {};
    D3D12RenderTargetCache& cache = *processor_->render_target_cache();
    EXPECT_TRUE(processor_->BeginSubmission(true));
    if (dump_tiles) {
      EXPECT_TRUE(cache.DumpRenderTargets(0, 1, dump_tiles, 1));
    }
    cache.TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
    processor_->SubmitBarriers();
    processor_->GetDeferredCommandList().D3DCopyBufferRegion(readback, 0, cache.edram_buffer(),
                                                             0, kEdramBytes);
    EXPECT_TRUE(processor_->EndSubmission(false));
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    std::vector<std::uint32_t> words(kEdramBytes / 4);
    void* mapping = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    if (mapping) std::memcpy(words.data(), mapping, kEdramBytes);
    readback->Unmap(0, nullptr);
    readback->Release();
    return words;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
};

TEST_F(D3D12OutputMergerTest, RasterizerOrderedFramesLeaveTheModelsEdramAndResolve) {
  StartBackend(true);
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting readback("readback_resolve", "full");
  const std::vector<OutputMergerCase> frames = OutputMergerCases();
  for (std::uint32_t index = 0; index < frames.size(); ++index) {
    const OutputMergerCase& frame = frames[index];
    SCOPED_TRACE(frame.name);
    const OutputMergerAddresses addresses(index);
    std::uint8_t* stream_memory = memory().TranslatePhysical(kStreamAddress);
    std::memset(stream_memory, 0, kStreamDwords * 4);
    Pm4Builder stream(stream_memory, kStreamAddress, kStreamDwords);
    WriteOutputMergerFrame(stream, memory(), frame, addresses);

    std::vector<std::uint32_t> expected, actual;
    std::uint32_t dest_start = 0;
    std::vector<std::uint8_t> dest;
    bool resolve_modelled = false;
    LogCapture log;
    backend_->OnGpuThread([&] {
      expected = EdramWords();
      processor_->ExecutePacket(kStreamAddress, stream.write_index());
      actual = EdramWords();
      ModelOutputMergerDraws(frame, EdramBlendCodes::kRasterizerOrdered, expected);
      resolve_modelled =
          ModelOutputMergerResolve(processor_->register_file(), memory(),
                                   processor_->trace_writer(), expected, dest_start, dest);
    });
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(EdramWordsMatch(frame, actual, expected));

    ASSERT_TRUE(resolve_modelled);
    ASSERT_FALSE(dest.empty());
    const std::uint8_t* resolved = memory().TranslatePhysical(dest_start);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < dest.size(); ++i) {
      if (resolved[i] != dest[i] && wrong++ < 8) {
        ADD_FAILURE() << fmt::format("resolved byte {}: 0x{:02X}, model 0x{:02X}", i,
                                     resolved[i], dest[i]);
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The stencil frames on the host path: stencil from the host's stencil
// operations, read back from the stencil plane by the dump, and depth (the
// frames' depths are 20e4 values, and lavapipe rounds unorm24 to nearest).
TEST_F(D3D12OutputMergerTest, HostStencilFramesDumpTheModelsStencil) {
  StartBackend(false);
  ScopedSetting sync("async_shader_compilation", "false");
  std::uint32_t frames_run = 0;
  const std::vector<OutputMergerCase> frames = OutputMergerCases();
  for (std::uint32_t index = 0; index < frames.size(); ++index) {
    const OutputMergerCase& frame = frames[index];
    if (!OutputMergerUsesStencil(frame)) continue;
    ++frames_run;
    SCOPED_TRACE(frame.name);
    ASSERT_EQ(frame.msaa_samples, 0u);
    const OutputMergerAddresses addresses(index);
    std::uint8_t* stream_memory = memory().TranslatePhysical(kStreamAddress);
    std::memset(stream_memory, 0, kStreamDwords * 4);
    Pm4Builder stream(stream_memory, kStreamAddress, kStreamDwords);
    WriteOutputMergerFrame(stream, memory(), frame, addresses);
    std::vector<std::uint32_t> actual;
    LogCapture log;
    backend_->OnGpuThread([&] {
      processor_->ExecutePacket(kStreamAddress, stream.write_index());
      // Colour at tile 0, depth at kOutputMergerDepthBase.
      actual = EdramWords(kOutputMergerDepthBase + 1);
    });
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    std::vector<std::uint32_t> expected(kEdramBytes / 4, 0);
    ModelOutputMergerDraws(frame, EdramBlendCodes::kRasterizerOrdered, expected);
    EXPECT_TRUE(TargetSamplesMatch(frame, actual, expected, 0xFFFFFFFFu));
  }
  EXPECT_GE(frames_run, 20u);
}

}  // namespace
}  // namespace qel::test
