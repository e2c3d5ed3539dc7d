// The rasterizer-ordered path of the Direct3D 12 backend executed on vkd3d
// and lavapipe: a stand-in device over vkd3d's presents the rasterizer-
// ordered views that vkd3d 1.2 lacks and hands it each pixel shader without
// the flag, and with one rasterizer thread (LP_NUM_THREADS=1, set for this
// executable) lavapipe shades each pixel's fragments in primitive order, as
// the ordered views would. PM4 frames of overlapping draws run through the
// whole draw path; the EDRAM buffer and the resolved texture are compared
// with the CPU EDRAM model.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../ui/d3d12/d3d12_test_fixture.h"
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

class D3D12RovOutputMergerTest : public D3D12Test {
 protected:
  void SetUp() override {
    D3D12Test::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Without one rasterizer thread the order of overlapping fragments is
    // not the primitives'.
    const char* threads = std::getenv("LP_NUM_THREADS");
    ASSERT_TRUE(threads && std::string(threads) == "1")
        << "LP_NUM_THREADS=1 is set by CTest for this executable";
    ASSERT_FALSE(provider_->AreRasterizerOrderedViewsSupported());
    std::unique_ptr<ui::d3d12::D3D12Provider> stand_in = CreateRovStandInProvider(*provider_);
    ASSERT_NE(stand_in, nullptr);
    ASSERT_TRUE(stand_in->AreRasterizerOrderedViewsSupported());
    ScopedSetting path("render_target_path_d3d12", "rov");
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(stand_in));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    ASSERT_EQ(processor_->render_target_cache()->GetPath(),
              RenderTargetCache::Path::kPixelShaderInterlock);
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x800000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void TearDown() override {
    processor_ = nullptr;
    if (backend_) backend_->Shutdown();
    backend_.reset();
    D3D12Test::TearDown();
  }
  memory::Memory& memory() { return backend_->runtime().memory(); }

  // The EDRAM buffer's words, once everything before has been done; on the
  // "GPU Commands" thread.
  std::vector<std::uint32_t> EdramWords() {
    ID3D12Resource* readback = CreateBuffer(D3D12_HEAP_TYPE_READBACK, kEdramBytes,
                                            D3D12_RESOURCE_STATE_COPY_DEST);
    if (!readback) return {};
    D3D12RenderTargetCache& cache = *processor_->render_target_cache();
    EXPECT_TRUE(processor_->BeginSubmission(true));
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

TEST_F(D3D12RovOutputMergerTest, FramesLeaveTheModelsEdramAndResolve) {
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

}  // namespace
}  // namespace qel::test
