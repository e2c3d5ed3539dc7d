// The Direct3D 12 primitive processor over the recording fake device: where
// converted indices land in the per-frame upload memory, the handles the
// draw code binds them by, and which primitive types the device is told to
// draw natively.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/primitive_processor.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::PrimitiveProcessor;
using graphics::d3d12::D3D12PrimitiveProcessor;
using graphics::xenos::PrimitiveType;
using BufferType = PrimitiveProcessor::ProcessedIndexBufferType;

constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kDmaSource = 0;

class D3D12PrimitiveProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start(const FakeD3D12DeviceCaps& caps = {}) {
    backend_.reset();
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, FakeD3D12Tools::kNone);
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void TearDown() override { backend_.reset(); }

  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }

  // A 16-bit indexed draw from guest memory, little-endian indices, with
  // primitive reset on `reset_index`.
  void SetIndexedDraw(PrimitiveType type, std::uint32_t base, std::uint32_t count,
                      std::uint32_t reset_index) {
    processor_->WriteRegister(graphics::VGT_DRAW_INITIATOR,
                              std::uint32_t(type) | (kDmaSource << 6) | (count << 16));
    processor_->WriteRegister(graphics::VGT_DMA_BASE, base);
    processor_->WriteRegister(graphics::VGT_DMA_SIZE, count);
    processor_->WriteRegister(graphics::PA_SU_SC_MODE_CNTL, 1u << 21);
    processor_->WriteRegister(graphics::VGT_MULTI_PRIM_IB_RESET_INDX, reset_index);
  }
  void WriteIndices(std::uint32_t base, const std::vector<std::uint16_t>& values) {
    std::memcpy(backend_->runtime().memory().TranslatePhysical(base), values.data(),
                values.size() * 2);
  }
  // The bytes of the fake buffer resource that holds `gpu_address`.
  const std::uint8_t* BufferBytes(D3D12_GPU_VIRTUAL_ADDRESS gpu_address) const {
    for (FakeD3D12Resource* resource : device_->resources()) {
      D3D12_RESOURCE_DESC desc;
      resource->GetDesc(&desc);
      const D3D12_GPU_VIRTUAL_ADDRESS start = resource->GetGPUVirtualAddress();
      if (start && gpu_address >= start && gpu_address < start + desc.Width) {
        return resource->memory() ? resource->memory() + (gpu_address - start) : nullptr;
      }
    }
    return nullptr;
  }
  std::optional<PrimitiveProcessor::ProcessingResult> Process(PrimitiveProcessor& primitives) {
    PrimitiveProcessor::ProcessingResult result;
    if (!primitives.Process(result)) return std::nullopt;
    return result;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

TEST_F(D3D12PrimitiveProcessorTest, CoalignedIndicesKeepTheGuestAddressLowBits) {
  // Reset index 7 is used, so the base rewrites it to 0xFFFF in memory of
  // ours, reading and writing 16 bytes at a time in step with the guest.
  const std::uint32_t bases[] = {0x10000, 0x10002, 0x10006, 0x1000E, 0x20008};
  Gpu([&] {
    D3D12PrimitiveProcessor& primitives = *processor_->primitive_processor();
    for (std::uint32_t base : bases) {
      SCOPED_TRACE(base);
      const std::vector<std::uint16_t> guest = {0, 1, 2, 7, 3, 4, 5, 7, 6, 8, 9};
      WriteIndices(base, guest);
      SetIndexedDraw(PrimitiveType::kTriangleStrip, base, std::uint32_t(guest.size()), 7);
      const auto result = Process(primitives);
      ASSERT_TRUE(result);
      ASSERT_EQ(result->index_buffer_type, BufferType::kHostConverted);
      const D3D12_GPU_VIRTUAL_ADDRESS address =
          primitives.GetFrameIndexBufferAddress(result->host_index_buffer_handle);
      EXPECT_EQ(address & 15, base & 15);
      const std::uint8_t* bytes = BufferBytes(address);
      ASSERT_NE(bytes, nullptr);
      // The GPU address was shifted exactly as the written pointer was.
      std::vector<std::uint16_t> host(guest.size());
      std::memcpy(host.data(), bytes, host.size() * 2);
      std::vector<std::uint16_t> expected = guest;
      expected[3] = expected[7] = 0xFFFF;
      EXPECT_EQ(host, expected);
    }
  });
}

TEST_F(D3D12PrimitiveProcessorTest, HandlesRestartAtZeroAfterTheFrameEnds) {
  Gpu([&] {
    D3D12PrimitiveProcessor& primitives = *processor_->primitive_processor();
    // Fans are always converted, here from guest indices into upload memory.
    auto draw_fan = [&](std::uint32_t base) -> std::optional<std::size_t> {
      WriteIndices(base, {0, 1, 2, 3, 4});
      SetIndexedDraw(PrimitiveType::kTriangleFan, base, 5, 0xFFFF);
      processor_->WriteRegister(graphics::PA_SU_SC_MODE_CNTL, 0);
      const auto result = Process(primitives);
      if (!result || result->index_buffer_type != BufferType::kHostConverted) return std::nullopt;
      EXPECT_EQ(result->host_primitive_type, PrimitiveType::kTriangleList);
      return result->host_index_buffer_handle;
    };
    EXPECT_EQ(draw_fan(0x30000), std::optional<std::size_t>(0));
    EXPECT_EQ(draw_fan(0x30100), std::optional<std::size_t>(1));
    EXPECT_EQ(primitives.frame_index_buffer_count(), 2u);
    const D3D12_GPU_VIRTUAL_ADDRESS second = primitives.GetFrameIndexBufferAddress(1);
    const std::uint8_t* bytes = BufferBytes(second);
    ASSERT_NE(bytes, nullptr);
    std::uint16_t triangles[9];
    std::memcpy(triangles, bytes, sizeof(triangles));
    const std::uint16_t expected[9] = {1, 2, 0, 2, 3, 0, 3, 4, 0};
    EXPECT_TRUE(std::equal(std::begin(triangles), std::end(triangles), std::begin(expected)));

    primitives.EndFrame();
    EXPECT_EQ(primitives.frame_index_buffer_count(), 0u);
    // The same memory again: the frame's cache went with the frame, so it is
    // converted anew under the first handle.
    EXPECT_EQ(draw_fan(0x30100), std::optional<std::size_t>(0));
    EXPECT_EQ(primitives.frame_index_buffer_count(), 1u);
  });
}

// Quad lists stay for the geometry stage unless the setting forces their
// conversion or the device draws nothing with lines with adjacency (vkd3d
// 1.2), which is said once as the processor starts.
TEST_F(D3D12PrimitiveProcessorTest, QuadListsAreConvertedWhenForcedOrNotDrawable) {
  constexpr char kWhy[] =
      "D3D12 primitive processor: quad lists are converted to triangle lists, as the device "
      "draws nothing with the lines with adjacency their geometry shader expands";
  struct Case {
    const char* setting;
    bool lines_with_adjacency;
    PrimitiveType host;
    BufferType buffer;
  };
  const Case cases[] = {
      {"false", true, PrimitiveType::kQuadList, BufferType::kNone},
      {"true", true, PrimitiveType::kTriangleList, BufferType::kHostBuiltinForAuto},
      {"false", false, PrimitiveType::kTriangleList, BufferType::kHostBuiltinForAuto},
      {"true", false, PrimitiveType::kTriangleList, BufferType::kHostBuiltinForAuto},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.lines_with_adjacency ? "" : ", no adjacency"));
    ScopedSetting force("force_convert_quad_lists_to_triangle_lists", c.setting);
    FakeD3D12DeviceCaps caps;
    caps.lines_with_adjacency = c.lines_with_adjacency;
    Start(caps);
    ASSERT_TRUE(backend_->ok());
    Gpu([&] {
      LogCapture log;
      D3D12PrimitiveProcessor primitives(processor_->register_file(), processor_->guest_memory(),
                                         processor_->trace_writer(), *processor_->shared_memory(),
                                         *processor_);
      ASSERT_TRUE(primitives.Initialize());
      EXPECT_EQ(log.Count(spdlog::level::info, kWhy, "gpu"), c.lines_with_adjacency ? 0 : 1);
      EXPECT_EQ(primitives.convert_quad_lists_to_triangle_lists(), c.host != PrimitiveType::kQuadList);
      // Fans and loops have no host form whatever the setting says.
      EXPECT_TRUE(primitives.convert_triangle_fans_to_lists());
      EXPECT_TRUE(primitives.convert_line_loops_to_strips());
      // Two auto-indexed quads.
      processor_->WriteRegister(graphics::VGT_DRAW_INITIATOR,
                                std::uint32_t(PrimitiveType::kQuadList) | (2u << 6) | (8u << 16));
      processor_->WriteRegister(graphics::PA_SU_SC_MODE_CNTL, 0);
      const auto result = Process(primitives);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->host_primitive_type, c.host);
      EXPECT_EQ(result->index_buffer_type, c.buffer);
      EXPECT_EQ(result->host_draw_vertex_count, c.host == PrimitiveType::kQuadList ? 8u : 12u);
      primitives.Shutdown();
    });
  }
}

}  // namespace
}  // namespace qel::test
