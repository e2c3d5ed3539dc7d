// Resolve clears of host render targets, run on vkd3d with the validation
// layer on: drawn-into colour and depth targets are resolved with their
// copy control's clears, and what the targets then hold is read back by a
// following resolve of each whole target into guest memory. Every copy is
// compared with the EDRAM model: the first resolve's copy still sees the
// targets before their clear, the later ones the model's clear of the
// resolve rectangle.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/util/draw.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/edram_model.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::DeferredCommandList;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

// Compares what a resolve with clear bits leaves in host render targets with a CPU word array put
// through the same steps. StartBackend swaps a cache with opened-up members into the command
// processor, Draw fills a target through it, and Resolve writes the registers, issues one copy and
// keeps the parameters that Expected and Mismatches need. The order within a row matters: open a
// submission, draw, fill the model, compare the clearing copy, clear the model, then read the
// targets back. Recording and copying run on the GPU thread; the comparisons run on the test's own
// thread.
constexpr std::uint32_t kEdramBytes = D3D12RenderTargetCache::kEdramSizeBytes;
// Bases count tiles. A target covers 2 x 2 = 4 of them, so colour takes tiles 300 to 303 and depth
// 340 to 343, and the two don't overlap.
constexpr std::uint32_t kColorBase = 300, kDepthBase = 340;
constexpr std::uint32_t kVertexAddress = 0x8000;
// A whole target is 160 x 32 pixels of 4 bytes, 20480 bytes, so a stride of 65536 keeps successive
// copies apart.
constexpr std::uint32_t kDestAddress = 0x100000, kDestStride = 0x10000;
// Every target: 2 tiles wide and 2 high.
constexpr std::uint32_t kWidth = 160, kHeight = 32, kPitchTiles = kWidth / 80;
// Depth fills the upper 24 bits and stencil the low 8, which gives 0x6000003C. The stencil differs
// from the 0xA5 that kDepth draws.
constexpr std::uint32_t kDepthClear = (0x600000u << 8) | 0x3C;
constexpr std::uint32_t kColorClear = 0x11223344u, kColorClearLo = 0x55667788u;

// The using declarations make two base-class members callable from the fixture, so that Draw can
// create a target and hand it tiles without a guest draw.
class OwnershipRenderTargetCache final : public D3D12RenderTargetCache {
 public:
  explicit OwnershipRenderTargetCache(D3D12BackendCommandProcessor& processor)
      : D3D12RenderTargetCache(processor.register_file(), processor.guest_memory(),
                               processor.trace_writer(), 1, 1, processor, false) {}
  using RenderTargetCache::ChangeOwnership;
  using RenderTargetCache::GetOrCreateRenderTarget;
};

// Guest pixels, left, top, right, bottom.
struct Area {
  // Right and bottom are exclusive: {0, 0, 160, 32} is a whole target. The rectangles used here
  // are multiples of 8, the unit in which the resolve info counts.
  std::uint32_t left, top, right, bottom;
};

// A k_8_8_8_8 colour target or a kD24S8 depth target, drawn into with one
// value over all of it.
struct Target {
  bool is_depth;
  // Colour: red, green, blue, alpha; depth: depth and stencil.
  float fill[4];
  // The 32-bit word one pixel of the fill occupies in the EDRAM model. It has to describe the same
  // value that Draw clears the host target to, or the first comparison fails.
  std::uint32_t Word() const {
    if (is_depth) return (std::uint32_t(fill[1]) & 0xFF) | EdramStoredDepth(fill[0], false) << 8;
    return EdramPackColor({fill[0], fill[1], fill[2], fill[3]}, 0x60)[0];
  }
  std::uint32_t base() const { return is_depth ? kDepthBase : kColorBase; }
};

// The channels are exact 8-bit steps, 255, 0, 128 and 64, so packing has nothing to round, and as
// four different bytes they show a swapped channel.
const Target kColor = {false, {1, 0, 128.0f / 255, 64.0f / 255}};
// The stencil travels as the float 165.0, which is exact, and is cast back to an integer in both
// Word and Draw.
const Target kDepth = {true, {0.25f, float(0xA5), 0, 0}};

class D3D12ResolveClearsVkd3dTest : public D3D12Test {
 protected:
  // Moves provider_ into the backend, so the fixture's own pointer is empty until TearDown takes
  // it back. The assertions only leave this function, which is why the test wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void StartBackend() {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    backend_->OnGpuThread([&] {
      auto made = std::make_unique<OwnershipRenderTargetCache>(*processor_);
      ASSERT_TRUE(made->Initialize());
      // The raw pointer has to be taken before the move below empties made; from then on the
      // processor owns the cache.
      cache_ = made.get();
      processor_->ReplaceRenderTargetCache(std::move(made));
    });
    // A failed assertion inside the lambda returns from the lambda alone, so this check is what
    // stops StartBackend when the cache didn't initialize.
    ASSERT_NE(cache_, nullptr);
    ASSERT_EQ(cache_->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    // Expected also starts from zeros, so bytes of the extent that no texel covers agree. The rows
    // use 2 + 2 + 3 = 7 of these 16 strides.
    std::memset(Guest(kDestAddress), 0, kDestStride * 16);
  }
  void TearDown() override {
    if (backend_) {
      // The targets are released on the GPU thread while the backend still exists; after Shutdown
      // there would be no thread to do it on.
      backend_->OnGpuThread([&] { cache_->ClearCache(); });
      provider_ = backend_->Shutdown();
      backend_.reset();
    }
    D3D12Test::TearDown();
  }
  std::uint8_t* Guest(std::uint32_t address) {
    return backend_->runtime().memory().TranslatePhysical(address);
  }
  void Write(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }

  // On the GPU thread: the target made, given its tiles and cleared as a
  // draw would.
  void Draw(const Target& target) {
    // Base and pitch match what Resolve writes to the registers: the same base constant, and 160
    // pixels of pitch as 2 tiles.
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = target.base();
    key.pitch_tiles_at_32bpp = kPitchTiles;
    key.is_depth = target.is_depth;
    auto* rt = static_cast<D3D12RenderTarget*>(cache_->GetOrCreateRenderTarget(key));
    ASSERT_NE(rt, nullptr);
    // Four tiles counted from the target's base, its 2 x 2 area.
    cache_->ChangeOwnership(key, 0, kPitchTiles * 2, nullptr);
    const D3D12_RESOURCE_STATES state =
        target.is_depth ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET;
    // SetResourceState stores the new state and its result serves as the barrier's old state, so
    // the tracked state and the recorded barrier stay in step.
    processor_->PushTransitionBarrier(rt->resource(), rt->SetResourceState(state), state);
    // Direct3D 12 requires the render-target or depth-write state at the clear, so the barrier has
    // to be in the list first.
    processor_->SubmitBarriers();
    DeferredCommandList& list = processor_->GetDeferredCommandList();
    if (target.is_depth) {
      auto* clear = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                            sizeof(DeferredCommandList::ClearDepthStencilViewArguments)));
      clear->handle = rt->descriptor_draw().GetHandle().ptr;
      clear->clear_flags = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
      clear->depth = target.fill[0];
      clear->stencil = std::uint8_t(target.fill[1]);
      // With no rectangles, Direct3D 12 clears the whole view, which is what the model's fill over
      // all pixels expects.
      clear->rect_count = 0;
    } else {
      auto* clear = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kClearRenderTargetView,
                            sizeof(DeferredCommandList::ClearRenderTargetViewArguments)));
      clear->handle = rt->descriptor_draw().GetHandle().ptr;
      std::memcpy(clear->color, target.fill, sizeof(clear->color));
      clear->rect_count = 0;
    }
  }

  struct Copy {
    graphics::draw_util::ResolveInfo info = {};
    graphics::draw_util::ResolveCopyShaderConstants constants = {};
    graphics::draw_util::ResolveCopyShaderIndex shader = {};
    // Stays false when an assertion leaves the lambda in Resolve early, so the caller's check of
    // it stops the test.
    bool result = false;
  };
  // One copy packet over `area` into `dest`, read back into guest memory.
  Copy Resolve(std::uint32_t control, const Area& area, std::uint32_t dest) {
    // Top left, top right and bottom left as x, y pairs; the fourth corner follows from these
    // three. The 6 floats are the 6 in the fetch constant's size below.
    const float vertices[6] = {float(area.left), float(area.top),  float(area.right),
                               float(area.top),  float(area.left), float(area.bottom)};
    for (int i = 0; i < 6; ++i) {
      StoreBigEndian(Guest(kVertexAddress + 4 * i), std::bit_cast<std::uint32_t>(vertices[i]));
    }
    Copy copy;
    backend_->OnGpuThread([&] {
      Write(graphics::PA_SU_VTX_CNTL, 1);
      Write(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
      // The scissors reach 8192 x 8192, far past the 160 x 32 targets, so they don't cut the
      // rectangle.
      Write(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
      Write(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
      Write(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
      Write(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
      Write(graphics::RB_SURFACE_INFO, kWidth);
      Write(graphics::RB_COLOR_INFO, kColorBase);
      Write(graphics::RB_DEPTH_INFO, kDepthBase);
      // The clear values are written for each copy, with or without clear bits; `control` alone
      // decides whether they are used.
      Write(graphics::RB_DEPTH_CLEAR, kDepthClear);
      Write(graphics::RB_COLOR_CLEAR, kColorClear);
      Write(graphics::RB_COLOR_CLEAR_LO, kColorClearLo);
      Write(graphics::RB_COPY_CONTROL, control);
      Write(graphics::RB_COPY_DEST_BASE, dest);
      Write(graphics::RB_COPY_DEST_PITCH, kWidth | (kHeight << 16));
      // k_8_8_8_8 (a depth copy is k_24_8 whatever this says).
      Write(graphics::RB_COPY_DEST_INFO, 6u << 7);
      // Works out the copy from the registers just written, so it must follow them. The model then
      // runs with the parameters of the same packet that IssueCopy handles.
      ASSERT_TRUE(graphics::draw_util::GetResolveInfo(
          processor_->register_file(), processor_->guest_memory(), processor_->trace_writer(), 1, 1,
          false, false, copy.info));
      std::uint32_t groups_x, groups_y;
      copy.shader = copy.info.GetCopyShader(1, 1, copy.constants, groups_x, groups_y);
      copy.result = processor_->IssueCopy();
      // Mismatches reads guest memory soon after Resolve returns, so the copy just recorded has to
      // be complete by then.
      processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    });
    return copy;
  }
  // The model's bytes of the copy from `edram`.
  static std::vector<std::uint8_t> Expected(const Copy& copy,
                                            const std::vector<std::uint32_t>& edram) {
    EdramResolveConstants constants;
    constants.edram_info = copy.constants.edram_info.packed;
    constants.coordinate_info = copy.constants.coordinate_info.packed;
    constants.dest_info = copy.constants.dest_info;
    constants.dest_coordinate_info = copy.constants.dest_coordinate_info.packed;
    // Byte 0 of the vector stands for the guest address copy_dest_extent_start, so the base is
    // made relative to it. Mismatches starts reading at that same address.
    constants.dest_base = copy.constants.dest_base - copy.info.copy_dest_extent_start;
    std::vector<std::uint8_t> expected(copy.info.copy_dest_extent_length, 0);
    EdramResolveCopyTexels(edram, std::uint32_t(copy.shader), constants, copy.info.height_div_8, 1,
                           1, expected);
    return expected;
  }
  std::size_t Mismatches(const Copy& copy, const std::vector<std::uint8_t>& expected) {
    const std::uint8_t* guest = Guest(copy.info.copy_dest_extent_start);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The counter moves only when the bytes differ, because && stops before it otherwise. The
      // first 6 differences are printed and the full number is returned.
      if (guest[i] != expected[i] && mismatches++ < 6) {
        ADD_FAILURE() << "byte " << i << ": " << int(guest[i]) << ", model " << int(expected[i]);
      }
    }
    return mismatches;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  OwnershipRenderTargetCache* cache_ = nullptr;
};

TEST_F(D3D12ResolveClearsVkd3dTest, ClearsOfTheCopyControlReachTheHostRenderTargets) {
  // Mismatches looks at guest memory, so the copied bytes have to be read back from the GPU.
  ScopedSetting readback("readback_resolve", "full");
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBackend());
  struct Row {
    const char* name;
    std::uint32_t control;
    std::vector<Target> targets;
    Area area;
  };
  // Low bits of 4 choose depth as the source and 0 chooses colour; bit 8 asks for the colour clear
  // and bit 9 for the depth clear. The three rectangles cross the tile edge at x = 80.
  const Row rows[] = {
      {"colour copy with its colour clear", 1u << 8, {kColor}, {8, 8, 88, 24}},
      {"depth copy with its depth clear", 4u | (1u << 9), {kDepth}, {16, 0, 104, 16}},
      {"colour copy clearing both", (1u << 8) | (1u << 9), {kColor, kDepth}, {72, 16, 160, 32}},
  };
  std::uint32_t dest = kDestAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> edram(kEdramBytes / 4, 0);
    backend_->OnGpuThread([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      for (const Target& target : row.targets) ASSERT_NO_FATAL_FAILURE(Draw(target));
    });
    for (const Target& target : row.targets) {
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          // The depth flag changes the address as well as the value, since a depth tile has its
          // halves exchanged.
          edram[EdramSampleAddress(x, y, false, target.base(), kPitchTiles, target.is_depth, 1,
                                   1)] = target.Word();
        }
      }
    }

    // The copy runs before the clears.
    const Copy clearing = Resolve(row.control, row.area, dest);
    dest += kDestStride;
    ASSERT_TRUE(clearing.result);
    ASSERT_NE(clearing.shader, graphics::draw_util::ResolveCopyShaderIndex::kUnknown);
    // An empty extent would give an empty expected vector, and the comparison after it would pass
    // without looking at a byte.
    ASSERT_NE(clearing.info.copy_dest_extent_length, 0u);
    EXPECT_EQ(Mismatches(clearing, Expected(clearing, edram)), 0u);

    // Kept to prove below that the clear changes the whole-target copy; otherwise a rectangle that
    // missed the target would go unnoticed.
    const std::vector<std::uint32_t> before = edram;
    const std::uint32_t height_div_8 = clearing.info.height_div_8;
    const std::uint32_t coordinates = clearing.info.coordinate_info.packed;
    if (row.control & (1u << 9)) {
      EdramClearRectangle(edram, false, kDepthClear, kDepthClear,
                          clearing.info.depth_edram_info.packed, coordinates, height_div_8, 1, 1);
    }
    // The model leaves colour alone when the source is depth, even with bit 8 set. No row combines
    // the two.
    if ((row.control & (1u << 8)) && !(row.control & 4u)) {
      EdramClearRectangle(edram, false, kColorClear, kColorClearLo,
                          clearing.info.color_edram_info.packed, coordinates, height_div_8, 1, 1);
    }

    // Each whole target read back.
    for (const Target& target : row.targets) {
      SCOPED_TRACE(target.is_depth ? "depth target" : "colour target");
      // The control has no clear bits here, so reading one target back leaves the other as the
      // first resolve left it.
      const Copy whole = Resolve(target.is_depth ? 4u : 0u, {0, 0, kWidth, kHeight}, dest);
      dest += kDestStride;
      ASSERT_TRUE(whole.result);
      const std::vector<std::uint8_t> expected = Expected(whole, edram);
      // The clear shows in the copy.
      ASSERT_NE(expected, Expected(whole, before));
      EXPECT_EQ(Mismatches(whole, expected), 0u);
    }
    // Drops this row's targets, so the next row starts from targets of its own, as its zeroed
    // model does.
    backend_->OnGpuThread([&] { cache_->ClearCache(); });
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  EXPECT_EQ(log.Count(spdlog::level::warn, "D3D12RenderTargetCache"), 0);
}

}  // namespace
}  // namespace qel::test
