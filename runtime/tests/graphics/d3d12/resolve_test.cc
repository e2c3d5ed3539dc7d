// Direct3D 12 resolves and their readback on the recording fake device:
// what the resolve records (copy constants, interlock clears, dumps), the
// dump's ordering and group counts, and the readback policy (modes, the
// forced window, the double-buffered fast mode, eviction), with the host
// uptime and the title's user context set by the test.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "graphics/util/draw.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/system/kernel_state.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12RenderTargetCache;

// Guest physical address of the rectangle's vertices. SetRectangle stores them here and Make
// points fetch constant 0 here, so the two must agree. The low two bits have to stay zero, because
// Make ORs other bits into that register word.
constexpr std::uint32_t kVertexAddress = 0x8000;
constexpr std::uint32_t kDestAddress = 0x100000;
// First tile of the colour target. SetColorCopy puts depth 40 tiles later, at 340. The host clear
// test gives each target 16 * 2 = 32 tiles, so colour ends at 331 and the two ranges don't meet.
constexpr std::uint32_t kBase = 300;

// Render target cache whose using-declarations let a test create targets and hand them tiles
// directly, without issuing draws. A test builds one, initializes it and installs it through
// ReplaceRenderTargetCache, keeping a raw pointer because the processor then owns it.
class OwnershipRenderTargetCache final : public D3D12RenderTargetCache {
 public:
  // One scale serves both axes, as in Make. The base class gets the processor's own register file
  // and guest memory, so the replacement sees the registers and vertices the fixture writes.
  explicit OwnershipRenderTargetCache(D3D12BackendCommandProcessor& processor, std::uint32_t scale)
      : D3D12RenderTargetCache(processor.register_file(), processor.guest_memory(),
                               processor.trace_writer(), scale, scale, processor, false) {}
  using RenderTargetCache::ChangeOwnership;
  using RenderTargetCache::GetOrCreateRenderTarget;
};

// Holds a whole backend on the fake device. Make must succeed before the other helpers are used,
// since processor_ and device_ are null until then. A test then sets registers, runs a resolve or
// copy inside Gpu, and reads what the fake list recorded.
class D3D12ResolveFakeTest : public ::testing::Test {
 protected:
  void TearDown() override { backend_.reset(); }

  // Builds a fresh backend for one render target path. The three settings are scoped to this call
  // and revert when it returns, so they matter only to what is read during construction. A test
  // that needs a setting during its copies holds its own ScopedSetting.
  bool Make(const char* path, std::uint32_t scale = 1, bool tiled = true) {
    ScopedSetting path_setting("render_target_path_d3d12", path);
    ScopedSetting scale_x("draw_resolution_scale_x", std::to_string(scale));
    ScopedSetting scale_y("draw_resolution_scale_y", std::to_string(scale));
    // A second Make in the same test must destroy the old backend first. The assignment below
    // would otherwise construct the new one while the old one was still alive.
    backend_.reset();
    FakeD3D12DeviceCaps caps;
    caps.rasterizer_ordered_views = true;
    caps.tiled_resources_tier = tiled ? 1 : 0;
    // One tick per microsecond.
    caps.timestamp_frequency = 1000000;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps, 0x10DE, FakeD3D12Tools::kNone);
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    // Taken before the ok() check, so it is set even when Make returns false. Callers wrap Make in
    // ASSERT_TRUE and stop there.
    processor_ = &backend_->processor();
    if (!backend_->ok()) return false;
    Gpu([&] {
      Write(graphics::PA_SU_VTX_CNTL, 1);
      Write(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
      // Horizontal limit in the low half, vertical in the high half. 8192 each way is far beyond
      // the largest rectangle used here, 1280 by 576, so the scissors don't cut a resolve.
      Write(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
      Write(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
      Write(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
      // The count of 6 matches the six floats SetRectangle stores, three vertices of x and y.
      // Change one and the other has to follow.
      Write(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
    });
    // The default rectangle. A test wanting another size calls SetRectangle again after Make, as
    // the targeted readback test does.
    SetRectangle(64, 32);
    return true;
  }
  // Runs work on the backend's GPU thread. Tests read captured locals straight afterwards, so they
  // rely on it having finished by then. An ASSERT inside the lambda leaves only the lambda, which
  // is why results and pointers are checked again in the test body.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  void Write(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }
  // Host pointer to guest physical memory. Multi-byte values there are in guest byte order, so
  // they need StoreBigEndian or an equivalent swap.
  std::uint8_t* Guest(std::uint32_t address) {
    return backend_->runtime().memory().TranslatePhysical(address);
  }
  // Stores three corners, (0, 0), (width, 0) and (0, height); the fourth follows from them. For 64
  // by 32 the six words are 0, 0, 64, 0, 0, 32.
  void SetRectangle(float width, float height) {
    const float values[6] = {0, 0, width, 0, 0, height};
    for (int i = 0; i < 6; ++i) {
      // The cast keeps the float's bit pattern. Passing the float itself would convert 64.0 to the
      // integer 64.
      StoreBigEndian(Guest(kVertexAddress + 4 * i), std::bit_cast<std::uint32_t>(values[i]));
    }
  }
  // A colour copy of k_8_8_8_8 colour 0 at kBase into 32bpp texels at
  // `dest`, `pitch` texels a row.
  void SetColorCopy(std::uint32_t control, std::uint32_t dest, std::uint32_t pitch,
                    std::uint32_t height, std::uint32_t color_format = 0,
                    std::uint32_t dest_format = 6) {
    // Surface pitch of 1280. The tests that build keys by hand pair it with 16 tiles at 32bpp, and
    // the two must describe the same pitch for the resolve to find those targets.
    Write(graphics::RB_SURFACE_INFO, 1280);
    // The base sits in the low bits and the format starts at bit 16, so format 5 adds 0x50000.
    Write(graphics::RB_COLOR_INFO, kBase | (color_format << 16));
    Write(graphics::RB_DEPTH_INFO, kBase + 40);
    Write(graphics::RB_DEPTH_CLEAR, 0xFFFFFF00u);
    // The two colour clear words differ in each byte, so a test can tell which word, and which
    // byte of it, ended up where.
    Write(graphics::RB_COLOR_CLEAR, 0x11223344u);
    Write(graphics::RB_COLOR_CLEAR_LO, 0x55667788u);
    // In the values the tests pass, 4 makes it a depth copy, bit 8 asks for the colour clear and
    // bit 9 for the depth clear.
    Write(graphics::RB_COPY_CONTROL, control);
    Write(graphics::RB_COPY_DEST_BASE, dest);
    // Pitch in the low half, height in the high half: 64 by 32 gives 0x00200040.
    Write(graphics::RB_COPY_DEST_PITCH, pitch | (height << 16));
    // The destination format starts at bit 7, so the default of 6 is written as 0x300.
    Write(graphics::RB_COPY_DEST_INFO, dest_format << 7);
  }
  // Decodes the current registers with GetResolveInfo, to give the tests their expected addresses
  // and packed words. Call it after SetColorCopy and SetRectangle, with the scale Make was given.
  // It uses EXPECT because a function returning a value can't contain a fatal ASSERT.
  graphics::draw_util::ResolveInfo Decode(std::uint32_t scale = 1) {
    graphics::draw_util::ResolveInfo info = {};
    EXPECT_TRUE(graphics::draw_util::GetResolveInfo(
        processor_->register_file(), processor_->guest_memory(), processor_->trace_writer(), scale,
        scale, false, false, info));
    return info;
  }
  // Asks the processor each time, so after ReplaceRenderTargetCache it yields the replacement and
  // not the cache Make created.
  D3D12RenderTargetCache& cache() const { return *processor_->render_target_cache(); }
  // The downcast holds because Make builds the backend on the fake provider, whose lists are
  // fakes.
  FakeD3D12CommandList& list() const {
    return *static_cast<FakeD3D12CommandList*>(processor_->command_list());
  }
  // Calls the cache directly, without IssueCopy, so the readback policy plays no part. The tests
  // open a submission first. Both references are outputs and come back as zero when nothing was
  // copied or the dump failed.
  bool Resolve(std::uint32_t& address, std::uint32_t& length) {
    return cache().Resolve(processor_->guest_memory(), *processor_->shared_memory(),
                           *processor_->texture_cache(), address, length);
  }

  // What the executed lists recorded under one compute root signature:
  // each SetComputeRoot32BitConstants' words, and each dispatch's
  // pipeline and groups.
  struct ComputeWork {
    // One entry per call, in recorded order. The single-constant call becomes a one-word entry.
    std::vector<std::vector<std::uint32_t>> constants;
    // Parallel to dispatches: entry i is the pipeline that was bound when dispatch i was recorded.
    std::vector<std::uintptr_t> dispatch_pipelines;
    std::vector<std::vector<std::uint64_t>> dispatches;
  };
  // Replays the recorded calls in order, tracking the bound root signature and pipeline, and keeps
  // the work done while the given signature was bound. Pass a signature that exists: tracking
  // starts at zero, so a null one would match calls made before the first SetComputeRootSignature.
  ComputeWork WorkUnder(ID3D12RootSignature* root_signature) const {
    ComputeWork work;
    std::uint64_t current_root = 0, current_pipeline = 0;
    for (const FakeD3D12Call& call : list().calls()) {
      if (call.name == "SetComputeRootSignature") current_root = call.args[0];
      if (call.name == "SetPipelineState") current_pipeline = call.args[0];
      // The filter comes after both updates, so a pipeline bound while another signature was
      // current is still known when this signature's dispatch arrives.
      if (current_root != std::uint64_t(std::uintptr_t(root_signature))) continue;
      if (call.name == "SetComputeRoot32BitConstants") {
        // Argument 1 is the number of words and the words themselves are in the call's data, four
        // bytes each. The destination offset isn't kept.
        std::vector<std::uint32_t> words(call.args[1]);
        for (std::size_t i = 0; i < words.size(); ++i) {
          words[i] = call.DataAt<std::uint32_t>(4 * i);
        }
        work.constants.push_back(words);
      } else if (call.name == "SetComputeRoot32BitConstant") {
        // For the single form, argument 1 is the value itself rather than a count.
        work.constants.push_back({std::uint32_t(call.args[1])});
      } else if (call.name == "Dispatch") {
        work.dispatch_pipelines.push_back(std::uintptr_t(current_pipeline));
        work.dispatches.push_back(call.args);
      }
    }
    return work;
  }

  // Owns the processor that processor_ points to, so that pointer is stale once backend_ is reset.
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  // Borrowed from the fake provider. Tests use it to count calls by name and to make a chosen one
  // fail.
  FakeD3D12Device* device_ = nullptr;
};

// Runs one resolve per row on the interlock path, then splits the recorded work by root signature:
// the copy is checked against the decoded info, the clears against the row.
TEST_F(D3D12ResolveFakeTest, InterlockClearsFollowTheCopyControl) {
  ASSERT_TRUE(Make("rov"));
  ASSERT_EQ(cache().GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
  const auto clear_32 = std::uintptr_t(cache().resolve_rov_clear_32bpp_pipeline());
  const auto clear_64 = std::uintptr_t(cache().resolve_rov_clear_64bpp_pipeline());
  // A zero handle would equal the value WorkUnder reports when no pipeline has been bound, and the
  // comparisons below could then pass for the wrong reason.
  ASSERT_NE(clear_32, 0u);
  ASSERT_NE(clear_64, 0u);
  struct Row {
    const char* name;
    std::uint32_t control;
    std::uint32_t color_format;
    // k_DXT1 is no colour format: nothing to copy.
    std::uint32_t dest_format;
    // Words in each constants call for the clears, in order. Two empty lists mean the row must
    // clear nothing.
    std::vector<std::uint32_t> constant_counts;
    std::vector<std::uintptr_t> pipelines;
  };
  const Row rows[] = {
      {"nothing to copy, depth clear only", 1u << 9, 0, 18, {4}, {clear_32}},
      {"depth and colour: the second sets three",
       (1u << 8) | (1u << 9),
       0,
       6,
       {4, 3},
       {clear_32, clear_32}},
      {"colour only", 1u << 8, 0, 6, {4}, {clear_32}},
      {"64bpp colour", 1u << 8, 5, 6, {4}, {clear_64}},
      {"colour clear of a depth copy is skipped", 4u | (1u << 8), 0, 6, {}, {}},
      {"depth copy with its depth clear", 4u | (1u << 9), 0, 6, {4}, {clear_32}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at 1, so the zeros expected for the row with nothing to copy must have been written
    // by Resolve.
    std::uint32_t address = 1, length = 1;
    bool result = false;
    graphics::draw_util::ResolveInfo info;
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      // Drops the previous row's calls and what opening the submission recorded, so the counts
      // below cover this resolve alone.
      list().ClearCalls();
      SetColorCopy(row.control, kDestAddress, 64, 32, row.color_format, row.dest_format);
      // Decoded from the very registers Resolve is about to read. A register write between the two
      // would make the expected values wrong.
      info = Decode();
      result = Resolve(address, length);
      ASSERT_TRUE(processor_->EndSubmission(false));
    });
    EXPECT_TRUE(result);
    // An empty copy is still a success: the result is true and the range is zero, while the depth
    // clear must still be recorded.
    if (row.dest_format == 18) {
      EXPECT_EQ(info.copy_dest_extent_length, 0u);
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(length, 0u);
    } else {
      EXPECT_EQ(address, info.copy_dest_extent_start);
      EXPECT_EQ(length, info.copy_dest_extent_length);
      EXPECT_NE(length, 0u);
      // The copy: five constants, the destination base last.
      const ComputeWork copy = WorkUnder(cache().resolve_copy_root_signature());
      ASSERT_EQ(copy.constants.size(), 1u);
      ASSERT_EQ(copy.constants[0].size(), 5u);
      EXPECT_EQ(copy.constants[0][4], info.copy_dest_base);
      EXPECT_EQ(copy.dispatches.size(), 1u);
    }
    const ComputeWork clears = WorkUnder(cache().resolve_rov_clear_root_signature());
    std::vector<std::uint32_t> counts;
    for (const auto& words : clears.constants) counts.push_back(std::uint32_t(words.size()));
    EXPECT_EQ(counts, row.constant_counts);
    EXPECT_EQ(clears.dispatch_pipelines, row.pipelines);
    if (counts.size() == 2) {
      // The depth word fills both value slots, while the colour clear uses its two registers. The
      // coordinate word closes the first set and is missing from the second, since root constants
      // keep their values until they are overwritten and both clears cover the same rectangle.
      EXPECT_EQ(clears.constants[0],
                (std::vector<std::uint32_t>{0xFFFFFF00u, 0xFFFFFF00u, info.depth_edram_info.packed,
                                            info.coordinate_info.packed}));
      EXPECT_EQ(clears.constants[1], (std::vector<std::uint32_t>{0x11223344u, 0x55667788u,
                                                                 info.color_edram_info.packed}));
    }
    // A row without clears has no such barrier state to expect, so it is left out.
    if (!counts.empty()) {
      EXPECT_EQ(cache().edram_buffer_modification_status(),
                D3D12RenderTargetCache::EdramBufferModificationStatus::kAsUnordered);
    }
  }
}

// At a scale of 2 on both axes each guest texel becomes 2 * 2 = 4 host texels, which is where the
// factors of 4 below come from.
TEST_F(D3D12ResolveFakeTest, ScaledCopyBindsFourConstantsAndTheScaledBuffer) {
  ASSERT_TRUE(Make("rov", 2));
  std::uint32_t address = 0, length = 0;
  bool result = false;
  graphics::draw_util::ResolveInfo info;
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    list().ClearCalls();
    SetColorCopy(0, kDestAddress, 64, 32);
    info = Decode(2);
    result = Resolve(address, length);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  EXPECT_TRUE(result);
  // The guest range, not the scaled one.
  EXPECT_EQ(address, info.copy_dest_extent_start);
  EXPECT_EQ(length, info.copy_dest_extent_length);
  EXPECT_NE(length, 0u);
  const ComputeWork copy = WorkUnder(cache().resolve_copy_root_signature());
  ASSERT_EQ(copy.constants.size(), 1u);
  // The unscaled copy has a fifth word, the destination base. Here the base shows up as the start
  // of the scaled range instead, checked below.
  EXPECT_EQ(copy.constants[0].size(), 4u);
  EXPECT_EQ(copy.dispatches.size(), 1u);
  // The destination is the scaled resolve memory of the range.
  const graphics::d3d12::D3D12TextureCache& textures = *processor_->texture_cache();
  // A guest base of 0x100000 would start at 0x400000. The multiplication is done in 64 bits
  // because a high guest address times 4 doesn't fit in 32.
  EXPECT_EQ(textures.scaled_resolve_current_range_start(), std::uint64_t(info.copy_dest_base) * 4);
  // A lower bound, because the range starts at copy_dest_base while length is counted from the
  // start of the extent.
  EXPECT_GE(textures.scaled_resolve_current_range_length(), std::uint64_t(length) * 4);
}

// With the direct setting on, the resolve still reaches the dump, whose pipeline creation is made
// to fail. Resolve must then return false with a zero range, log both errors and dispatch nothing,
// even though both clears were asked for.
TEST_F(D3D12ResolveFakeTest, DirectResolveFallsBackToTheDumpWhichFails) {
  ScopedSetting direct("direct_host_resolve", "true");
  ASSERT_TRUE(Make(""));
  OwnershipRenderTargetCache* owned_cache = nullptr;
  Gpu([&] {
    auto made = std::make_unique<OwnershipRenderTargetCache>(*processor_, 1);
    ASSERT_TRUE(made->Initialize());
    // The pointer is taken before the move. It stays null if Initialize fails, and the ASSERT_NE
    // after the lambda catches that.
    owned_cache = made.get();
    processor_->ReplaceRenderTargetCache(std::move(made));
  });
  ASSERT_NE(owned_cache, nullptr);
  ASSERT_EQ(owned_cache->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
  LogCapture log;
  // Starts as true, and the range as 1, so the failure values below have to come from Resolve.
  bool result = true;
  std::uint32_t address = 1, length = 1;
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = kBase;
    key.pitch_tiles_at_32bpp = 16;
    ASSERT_NE(owned_cache->GetOrCreateRenderTarget(key), nullptr);
    // Four rows of the 16-tile pitch, so the resolved rectangle has an owner and there is
    // something to dump.
    owned_cache->ChangeOwnership(key, 0, 16 * 4, nullptr);
    // Fails the next creation, counted from now. It has to be armed after Initialize and
    // GetOrCreateRenderTarget, or a pipeline made there could use up the failure before the dump
    // asks for its own.
    device_->FailCall("CreateComputePipelineState", device_->uses("CreateComputePipelineState") + 1,
                      E_OUTOFMEMORY);
    SetColorCopy((1u << 8) | (1u << 9), kDestAddress, 64, 32);
    list().ClearCalls();
    result = Resolve(address, length);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "D3D12RenderTargetCache: Failed to create a render target dumping pipeline "
                      "for 1-sample render targets with format k_8_8_8_8"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "D3D12RenderTargetCache: Failed to dump host render targets for resolve"),
            1);
  // Nothing dispatched: no copy, no clear.
  std::size_t dispatches = 0;
  for (const FakeD3D12Call& call : list().calls()) dispatches += call.name == "Dispatch";
  EXPECT_EQ(dispatches, 0u);
}

// Divides tiles between two formats, dumps them twice in one submission, and checks dispatch
// order, group counts and the number of pipeline changes.
TEST_F(D3D12ResolveFakeTest, DumpsSetEachPipelineOnceWithGroupsPerSampleSize) {
  ASSERT_TRUE(Make(""));
  OwnershipRenderTargetCache* owned_cache = nullptr;
  Gpu([&] {
    auto made = std::make_unique<OwnershipRenderTargetCache>(*processor_, 1);
    ASSERT_TRUE(made->Initialize());
    owned_cache = made.get();
    processor_->ReplaceRenderTargetCache(std::move(made));
  });
  ASSERT_NE(owned_cache, nullptr);
  bool first = false, second = false;
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Two rows of four tiles: k_32_32_FLOAT owns the left half, k_8_8_8_8
    // the right; then k_32_32_FLOAT again in the second row, so a sort by
    // key keeps the two k_32_32_FLOAT rectangles together.
    RenderTargetCache::RenderTargetKey wide, narrow;
    wide.base_tiles = 0;
    wide.pitch_tiles_at_32bpp = 1;
    wide.resource_format = 15;
    narrow.base_tiles = 0;
    narrow.pitch_tiles_at_32bpp = 4;
    narrow.resource_format = 0;
    ASSERT_NE(owned_cache->GetOrCreateRenderTarget(wide), nullptr);
    ASSERT_NE(owned_cache->GetOrCreateRenderTarget(narrow), nullptr);
    // Order matters, as a later change takes tiles from the earlier owner. Narrow gets tiles 0 to
    // 7, then wide takes 0 to 1 and 4 to 5, leaving narrow with 2 to 3 and 6 to 7: two rectangles
    // for each format.
    owned_cache->ChangeOwnership(narrow, 0, 8, nullptr);
    owned_cache->ChangeOwnership(wide, 0, 2, nullptr);
    owned_cache->ChangeOwnership(wide, 4, 2, nullptr);
    list().ClearCalls();
    first = owned_cache->DumpRenderTargets(0, 4, 2, 4);
    // The same again records the same work.
    second = owned_cache->DumpRenderTargets(0, 4, 2, 4);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  const ComputeWork color = WorkUnder(owned_cache->dump_root_signature_color());
  // Each dump: k_8_8_8_8 first (the lower key), two rectangles of it, then
  // the two k_32_32_FLOAT ones; every pipeline set once per dump.
  ASSERT_EQ(color.dispatches.size(), 8u);
  std::size_t pipeline_sets = 0;
  for (const FakeD3D12Call& call : list().calls()) pipeline_sets += call.name == "SetPipelineState";
  // Two formats in each of two dumps. Without the grouping by key, the formats would alternate and
  // each dump would set four pipelines.
  EXPECT_EQ(pipeline_sets, 4u);
  // Each rectangle is two tiles wide and one high. The 32bpp format takes two groups a tile, 2 * 2
  // = 4, and the 64bpp format one, 1 * 2 = 2.
  const std::vector<std::vector<std::uint64_t>> one_dump = {
      {2 * 2, 1, 1}, {2 * 2, 1, 1}, {1 * 2, 1, 1}, {1 * 2, 1, 1}};
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // Dispatches 4 to 7 are the second dump, so the index wraps to compare them with the same four
    // entries.
    EXPECT_EQ(color.dispatches[i], one_dump[i % 4]);
  }
  // Indices 0 and 1 are one format and 2 and 3 the other, so the pipeline may change only between
  // 1 and 2.
  EXPECT_NE(color.dispatch_pipelines[0], color.dispatch_pipelines[2]);
  EXPECT_EQ(color.dispatch_pipelines[0], color.dispatch_pipelines[1]);
  EXPECT_EQ(color.dispatch_pipelines[2], color.dispatch_pipelines[3]);
}

// The bytes of the fake shared-memory buffer, which the test writes as the
// GPU would (the fake runs no compute work). The fake's queue runs every
// copy its list has recorded since the calls were last cleared, so the
// tests clear them before each copy packet: an old upload must not run
// again over those bytes.
std::uint8_t* SharedMemoryBytes(D3D12BackendCommandProcessor& processor, std::uint32_t address) {
  // The guest address serves directly as the byte offset into the buffer. No bound is checked
  // here, so the caller's whole range must lie inside it.
  return static_cast<FakeD3D12Resource*>(processor.shared_memory()->GetBuffer())->Touch() + address;
}

TEST_F(D3D12ResolveFakeTest, ModeNoneUnscaledTimesTheCopyAndReadsNothingBack) {
  ScopedSetting mode("readback_resolve", "none");
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  ASSERT_TRUE(Make("rov"));
  bool result = false;
  Gpu([&] {
    // The frame's own start query goes with the first submission.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(processor_->EndSubmission(false));
    // Cleared after the first submission has ended, so its start query isn't counted with the
    // copy's pair. IssueCopy is then called with no submission open and the test closes the one it
    // leaves.
    list().ClearCalls();
    SetColorCopy(0, kDestAddress, 64, 32);
    result = processor_->IssueCopy();
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  EXPECT_TRUE(result);
  std::vector<std::uint64_t> queries;
  std::size_t dispatch_at = 0;
  for (const FakeD3D12Call& call : list().calls()) {
    // Argument 2 is the query's index in its heap.
    if (call.name == "EndQuery") queries.push_back(call.args[2]);
    // Stores how many queries came before the dispatch: 0 would put it ahead of both timestamps, 2
    // after both, and 1 between them.
    if (call.name == "Dispatch") dispatch_at = queries.size();
  }
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1], queries[0] + 1);
  // The copy between its two timestamps.
  EXPECT_EQ(dispatch_at, 1u);
  EXPECT_TRUE(processor_->readback_resolve_buffers().empty());
}

// Tries both sides of the window's lower edge. With the minimum at length + 1 the copy stays on
// the GPU, and with the minimum equal to length it is read back, though the mode is none
// throughout.
TEST_F(D3D12ResolveFakeTest, ForcedWindowReadsBackFromItsMinimumLength) {
  ScopedSetting mode("readback_resolve", "none");
  ScopedSetting maximum("native_render_force_resolve_readback_max_length", "1048576");
  ASSERT_TRUE(Make("rov", 1, false));
  graphics::draw_util::ResolveInfo info;
  Gpu([&] {
    SetColorCopy(0, kDestAddress, 64, 32);
    info = Decode();
  });
  const std::uint32_t length = info.copy_dest_extent_length;
  ASSERT_NE(length, 0u);
  LogCapture log;
  {
    // One byte short of the window: the GPU copy only.
    ScopedSetting minimum("native_render_force_resolve_readback_min_length",
                          std::to_string(length + 1));
    Gpu([&] {
      ASSERT_TRUE(processor_->IssueCopy());
      // Completes the first copy, with any upload it recorded, before the test writes its own
      // bytes into shared memory.
      processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    });
    EXPECT_EQ(log.Count(spdlog::level::info,
                        fmt::format("readback-window: resolve dest=0x{:08X} len=0x{:X} (above "
                                    "window cap - GPU only)",
                                    info.copy_dest_extent_start, length)),
              1);
    EXPECT_TRUE(processor_->readback_resolve_buffers().empty());
  }
  // What the GPU copy left in shared memory comes back synchronously.
  std::memset(SharedMemoryBytes(*processor_, info.copy_dest_extent_start), 0x5A, length);
  // The earlier minimum went out of scope with its block, so its old value was restored before
  // this one is set.
  ScopedSetting minimum("native_render_force_resolve_readback_min_length", std::to_string(length));
  std::uint64_t submission = 0;
  Gpu([&] {
    // Taken before the copy. If the submission has completed by the time IssueCopy returns,
    // IssueCopy itself must have waited, as the test makes no fence check in between.
    submission = processor_->GetCurrentSubmission();
    list().ClearCalls();
    ASSERT_TRUE(processor_->IssueCopy());
    EXPECT_GE(processor_->GetCompletedSubmission(), submission);
  });
  EXPECT_EQ(log.Count(spdlog::level::info,
                      fmt::format("readback-window: resolve dest=0x{:08X} len=0x{:X} -> CPU copy "
                                  "(kFull)",
                                  info.copy_dest_extent_start, length)),
            1);
  ASSERT_EQ(processor_->readback_resolve_buffers().size(), 1u);
  const std::uint8_t* guest = Guest(info.copy_dest_extent_start);
  std::size_t wrong = 0;
  for (std::uint32_t i = 0; i < length; ++i) wrong += guest[i] != 0x5A;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(D3D12ResolveFakeTest, DoubleBufferedModesReadOnlyCompletedCopies) {
  // Held by pointer so that the setting can be ended in the middle of the test and replaced by
  // another mode.
  auto mode = std::make_unique<ScopedSetting>("readback_resolve", "none");
  ASSERT_TRUE(Make("rov", 1, false));
  graphics::draw_util::ResolveInfo info;
  Gpu([&] {
    SetColorCopy(0, kDestAddress, 64, 32);
    info = Decode();
    // Resident first, so that the test's shared-memory bytes stay.
    ASSERT_TRUE(processor_->IssueCopy());
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
  });
  const std::uint32_t start = info.copy_dest_extent_start, length = info.copy_dest_extent_length;
  // The key the processor files the buffers under: extent start in the high 32 bits, length in the
  // low 32. Copies of another length to the same address have an entry of their own.
  const std::uint64_t key = std::uint64_t(start) << 32 | length;
  // Compares the whole range, so a partial copy fails too. Each stage writes a different byte, and
  // the value found tells which copy the guest data came from.
  auto guest_is = [&](std::uint8_t value) {
    const std::uint8_t* guest = Guest(start);
    for (std::uint32_t i = 0; i < length; ++i) {
      if (guest[i] != value) return false;
    }
    return true;
  };
  // The old setting restores its value before the new one is made.
  mode.reset();
  mode = std::make_unique<ScopedSetting>("readback_resolve", "fast");
  // The first use of the key has no second buffer: synchronous.
  std::memset(SharedMemoryBytes(*processor_, start), 0x11, length);
  Gpu([&] {
    list().ClearCalls();
    ASSERT_TRUE(processor_->IssueCopy());
  });
  EXPECT_TRUE(guest_is(0x11));
  // The second copies the first's data and records its own.
  std::memset(SharedMemoryBytes(*processor_, start), 0x22, length);
  Gpu([&] {
    list().ClearCalls();
    ASSERT_TRUE(processor_->IssueCopy());
  });
  // Shared memory already holds 0x22, so 0x11 shows that guest memory is one copy behind.
  EXPECT_TRUE(guest_is(0x11));
  const D3D12CommandProcessor::ReadbackBuffer& entry =
      processor_->readback_resolve_buffers().at(key);
  ASSERT_NE(entry.mappings[1], nullptr);
  // The second's copy has not run yet: what its buffer holds now must not
  // be read, the third waits for the copy instead.
  EXPECT_EQ(entry.submissions[1], processor_->GetCurrentSubmission());
  // A marker in the buffer of a copy that hasn't executed. Reading too early would put 0x33 in
  // guest memory; waiting lets the copy replace it with 0x22.
  std::memset(entry.mappings[1], 0x33, length);
  // Saved now, because the next use of the same key may record a new submission in this slot.
  const std::uint64_t second_submission = entry.submissions[1];
  Gpu([&] {
    list().ClearCalls();
    ASSERT_TRUE(processor_->IssueCopy());
  });
  EXPECT_TRUE(guest_is(0x22));
  EXPECT_GE(processor_->GetCompletedSubmission(), second_submission);

  // Mode some with both buffers: guest memory is left alone.
  mode.reset();
  mode = std::make_unique<ScopedSetting>("readback_resolve", "some");
  std::memset(SharedMemoryBytes(*processor_, start), 0x44, length);
  // Twice, so that the result doesn't depend on which of the two buffers is next. 0x44 must not
  // reach guest memory in either use.
  for (int use = 0; use < 2; ++use) {
    Gpu([&] {
      list().ClearCalls();
      ASSERT_TRUE(processor_->IssueCopy());
      processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    });
  }
  EXPECT_TRUE(guest_is(0x22));
}

// Fills the cache by hand with one buffer more than it keeps across a frame start, then watches
// reference counts to see when the extra one is let go.
TEST_F(D3D12ResolveFakeTest, EvictionAtFrameStartReleasesAfterTheLastCopy) {
  ASSERT_TRUE(Make("rov"));
  std::vector<FakeD3D12Resource*> buffers;
  std::uint64_t submission = 0;
  ULONG baseline = 0;
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    submission = processor_->GetCurrentSubmission();
    ID3D12Device* device = processor_->GetD3D12Provider()->GetDevice();
    // 257 entries for a cache that must come down to 256, so exactly one is evicted.
    for (std::uint32_t i = 0; i < 257; ++i) {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_READBACK;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      desc.Width = 256;
      desc.Height = 1;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      ID3D12Resource* resource = nullptr;
      ASSERT_EQ(device->CreateCommittedResource(
                    &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource)),
                S_OK);
      // The test's own reference, to watch the cache's go.
      resource->AddRef();
      buffers.push_back(static_cast<FakeD3D12Resource*>(resource));
      D3D12CommandProcessor::ReadbackBuffer entry;
      entry.buffers[0] = resource;
      entry.sizes[0] = 256;
      // Marks each buffer as used by the submission that is still open, so releasing it at once
      // would be too early.
      entry.submissions[0] = submission;
      entry.last_use_frame = processor_->GetCurrentFrame();
      processor_->readback_resolve_buffers_[std::uint64_t(i) << 32 | 256] = entry;
    }
    // Measured after the entries are in place, with both the cache's and the test's references
    // counted. A buffer that falls below it has lost the cache's reference. The buffers are
    // created alike, so the first one stands for the rest.
    baseline = buffers[0]->references();
    // The swap closes the frame; the next guest command opens one.
    ASSERT_TRUE(processor_->EndSubmission(true));
    ASSERT_TRUE(processor_->BeginSubmission(true));
  });
  EXPECT_EQ(processor_->readback_resolve_buffers().size(), 256u);
  auto count_released = [&] {
    std::size_t released = 0;
    for (FakeD3D12Resource* buffer : buffers) released += buffer->references() < baseline;
    return released;
  };
  // The evicted buffer waits for its copy's submission...
  EXPECT_EQ(count_released(), 0u);
  // ...and goes once it has completed.
  Gpu([&] { processor_->CheckSubmissionFence(processor_->GetCurrentSubmission()); });
  EXPECT_EQ(count_released(), 1u);
  Gpu([&] {
    // The entries hold plain pointers, so the cache's references are given back by hand before the
    // map is cleared. The test's own references follow below, including the one on the evicted
    // buffer, whose cache reference is already gone.
    for (auto& [key, entry] : processor_->readback_resolve_buffers_) entry.buffers[0]->Release();
    processor_->readback_resolve_buffers_.clear();
  });
  for (FakeD3D12Resource* buffer : buffers) buffer->Release();
}

// Covers both forms of an empty export, a range with a total of zero and a total with no ranges,
// on the fast and the full path. Each must return true and create no buffer.
TEST_F(D3D12ResolveFakeTest, MemoryExportOfNothingDoesNothing) {
  ASSERT_TRUE(Make("rov"));
  const std::uint32_t creations = device_->uses("CreateCommittedResource");
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const std::vector<graphics::draw_util::MemExportRange> ranges = {{0x1000, 64}};
    EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFastPath(ranges, 0));
    EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFullPath(ranges, 0));
    EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFastPath({}, 64));
    EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFullPath({}, 64));
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
  EXPECT_EQ(device_->uses("CreateCommittedResource"), creations);
  EXPECT_TRUE(processor_->readback_memexport_buffers().empty());
}

TEST_F(D3D12ResolveFakeTest, MemoryExportReadbackStaysInsideGuestMemory) {
  ASSERT_TRUE(Make("rov", 1, false));
  struct Row {
    const char* name;
    // In dwords, so the byte address is four times this: (0x20000000 - 64) / 4 is 0x07FFFFF0.
    std::uint32_t base_dwords;
    std::uint32_t size;
    bool copied;
  };
  // Guest memory ends at 0x20000000. The first row ends exactly there and is copied, the second
  // runs 4 bytes over, and the third starts at the end, so its base alone rules it out.
  const Row rows[] = {
      {"the last 64 bytes", (0x20000000 - 64) / 4, 64, true},
      {"one dword past the end", (0x20000000 - 64) / 4, 68, false},
      {"a base beyond guest memory", 0x20000000 / 4, 16, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    std::size_t copies = 0;
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      ASSERT_TRUE(processor_->EndSubmission(false));
      list().ClearCalls();
      ASSERT_TRUE(processor_->BeginSubmission(true));
      const std::vector<graphics::draw_util::MemExportRange> ranges = {{row.base_dwords, row.size}};
      // True is expected for the rejected rows too. An export out of range is reported through the
      // log and the absence of a copy, not through the result.
      EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFullPath(ranges, row.size));
      processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
      for (const FakeD3D12Call& call : list().calls()) {
        // Argument 2 is the source buffer. Counting only copies out of shared memory leaves out
        // uploads going into it.
        copies +=
            call.name == "CopyBufferRegion" &&
            call.args[2] == std::uint64_t(std::uintptr_t(processor_->shared_memory()->GetBuffer()));
      }
    });
    EXPECT_EQ(copies, row.copied ? 1u : 0u);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        fmt::format("D3D12CommandProcessor: Memory export readback of 0x{:X} "
                                    "bytes at 0x{:08X} is outside guest memory",
                                    row.size, std::uint64_t(row.base_dwords) * 4)),
              row.copied ? 0 : 1);
  }
}

TEST_F(D3D12ResolveFakeTest, MemoryExportFastPathReadsThePreviousCompletedExport) {
  ASSERT_TRUE(Make("rov", 1, false));
  constexpr std::uint32_t kAddress = 0x100000, kLength = 64;
  const std::vector<graphics::draw_util::MemExportRange> ranges = {{kAddress / 4, kLength}};
  auto guest_is = [&](std::uint8_t value) {
    const std::uint8_t* guest = Guest(kAddress);
    for (std::uint32_t i = 0; i < kLength; ++i) {
      if (guest[i] != value) return false;
    }
    return true;
  };
  // Plays one export: the GPU's bytes go into shared memory, then the fast path runs. The
  // submission isn't waited for here, so whether the next use finds a finished buffer depends on
  // what the fast path itself awaited.
  auto export_once = [&](std::uint8_t gpu_value) {
    std::memset(SharedMemoryBytes(*processor_, kAddress), gpu_value, kLength);
    Gpu([&] {
      list().ClearCalls();
      ASSERT_TRUE(processor_->BeginSubmission(true));
      EXPECT_TRUE(processor_->IssueDraw_MemexportReadbackFastPath(ranges, kLength));
    });
  };
  struct Step {
    const char* name;
    std::uint8_t gpu_value;
    // The byte guest memory must hold after the step. When it equals gpu_value the read was
    // synchronous; when it is the previous step's value the data came from the earlier buffer.
    std::uint8_t guest_after;
  };
  const Step steps[] = {
      // No second buffer yet: read synchronously.
      {"first use", 0x11, 0x11},
      // The first's buffer completed with the synchronous wait: one use
      // late.
      {"second use", 0x22, 0x11},
      // The second's copy was only polled, not awaited: the synchronous
      // path again rather than a buffer the GPU may still be writing.
      {"third use", 0x33, 0x33},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    export_once(step.gpu_value);
    EXPECT_TRUE(guest_is(step.guest_after));
  }
  EXPECT_EQ(processor_->readback_memexport_buffers().size(), 1u);
  // Completes the current submission before TearDown drops the backend.
  Gpu([&] { processor_->CheckSubmissionFence(processor_->GetCurrentSubmission()); });
}

// With the mode at none, this particular scaled resolve is still read back, but at most once per
// 500 ms and not while the user context says gameplay. The clock is a local variable, so the test
// needs no real waiting.
TEST_F(D3D12ResolveFakeTest, TargetedScaledResolveIsReadAtMostEveryInterval) {
  ScopedSetting mode("readback_resolve", "none");
  ScopedSetting interval("native_render_targeted_readback_min_interval_ms", "500");
  ASSERT_TRUE(Make("rov", 2));
  std::uint64_t now = 10000;
  // The source captures now by reference, so assigning to now moves the clock. It must be removed
  // before the test ends, because TearDown destroys the processor after now has gone.
  processor_->SetReadbackUptimeSource([&] { return now; });
  graphics::draw_util::ResolveInfo info;
  SetRectangle(1280, 576);
  Gpu([&] {
    backend_->runtime().kernel_state()->SetUserContext(0, 0x8001, 0);
    SetColorCopy(0, 0x04911000, 1280, 576);
    info = Decode(2);
  });
  ASSERT_EQ(info.copy_dest_extent_start, 0x04911000u);
  // 1280 * 576 texels of 4 bytes are 2949120 bytes, 0x2D0000. This is the guest size, although the
  // copy is scaled by 2.
  ASSERT_EQ(info.copy_dest_extent_length, 0x2D0000u);
  const std::uint64_t key = std::uint64_t(0x04911000) << 32 | 0x2D0000;
  struct Step {
    const char* name;
    std::uint64_t time;
    bool gameplay;
    bool read;
  };
  // The interval runs from the last read: 300 ms after 10000 is too soon, 500 ms is just enough.
  // The last two steps share one time, so only the context separates them, and the refusal in
  // gameplay must not restart the interval.
  const Step steps[] = {
      {"first", 10000, false, true},        {"300 ms later", 10300, false, false},
      {"500 ms after", 10500, false, true}, {"in gameplay", 20000, true, false},
      {"out again", 20000, false, true},
  };
  std::uint64_t last_submission = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    now = step.time;
    std::uint64_t newest = 0;
    Gpu([&] {
      backend_->runtime().kernel_state()->SetUserContext(0, 0x8001, step.gameplay ? 1 : 0);
      ASSERT_TRUE(processor_->IssueCopy());
      auto found = processor_->readback_resolve_buffers().find(key);
      if (found != processor_->readback_resolve_buffers().end()) {
        // A read may land in either buffer, so the larger of the two submission numbers marks the
        // latest one. Without an entry for the key, newest stays 0.
        newest = std::max(found->second.submissions[0], found->second.submissions[1]);
      }
      // Finishes this step's submission, so a read in the next step carries a larger number and
      // can be told from this one.
      processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
    });
    // A new read is recognized by its submission number, since a copy that stays on the GPU leaves
    // the entry as it was.
    EXPECT_EQ(newest > last_submission, step.read);
    last_submission = std::max(last_submission, newest);
  }
  processor_->SetReadbackUptimeSource(nullptr);
}

// Host render targets: the resolve's clears come after its copy, through the
// cache's own transfer-and-clear path, depth first, on the rectangle of the
// resolve; a resolve whose dump fails clears nothing.
TEST_F(D3D12ResolveFakeTest, HostClearsFollowTheCopy) {
  struct Row {
    const char* name;
    std::uint32_t control;
    bool dump_fails;
    bool depth_cleared;
    bool color_cleared;
  };
  const Row rows[] = {
      {"colour clear", 1u << 8, false, false, true},
      {"depth clear", 1u << 9, false, true, false},
      {"both, depth first", (1u << 8) | (1u << 9), false, true, true},
      {"a depth copy ignores the colour clear", 4u | (1u << 8), false, false, false},
      {"a depth copy with its depth clear", 4u | (1u << 9), false, true, false},
      {"a failed dump clears nothing", (1u << 8) | (1u << 9), true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new backend for each row. Pipelines created for an earlier row would otherwise still
    // exist, and the failure armed below might never be met by the dump.
    ASSERT_TRUE(Make(""));
    OwnershipRenderTargetCache* owned_cache = nullptr;
    Gpu([&] {
      auto made = std::make_unique<OwnershipRenderTargetCache>(*processor_, 1);
      ASSERT_TRUE(made->Initialize());
      owned_cache = made.get();
      processor_->ReplaceRenderTargetCache(std::move(made));
    });
    ASSERT_NE(owned_cache, nullptr);
    ASSERT_EQ(owned_cache->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
    LogCapture log;
    bool result = !row.dump_fails;
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      // Drawn-into targets of both kinds, so that the copy dumps one.
      RenderTargetCache::RenderTargetKey color_key, depth_key;
      color_key.base_tiles = kBase;
      color_key.pitch_tiles_at_32bpp = 16;
      depth_key.base_tiles = kBase + 40;
      depth_key.pitch_tiles_at_32bpp = 16;
      depth_key.is_depth = 1;
      ASSERT_NE(owned_cache->GetOrCreateRenderTarget(color_key), nullptr);
      ASSERT_NE(owned_cache->GetOrCreateRenderTarget(depth_key), nullptr);
      // Two rows of 16 tiles for each target: 300 to 331 for colour, 340 to 371 for depth. As the
      // ranges are apart, neither takes tiles from the other.
      owned_cache->ChangeOwnership(color_key, 0, 16 * 2, nullptr);
      owned_cache->ChangeOwnership(depth_key, 0, 16 * 2, nullptr);
      if (row.dump_fails) {
        // Armed after both targets exist, so the next pipeline creation is the one the dump needs.
        device_->FailCall("CreateComputePipelineState",
                          device_->uses("CreateComputePipelineState") + 1, E_OUTOFMEMORY);
      }
      SetColorCopy(row.control, kDestAddress, 64, 32);
      list().ClearCalls();
      std::uint32_t address = 0, length = 0;
      result = Resolve(address, length);
      ASSERT_TRUE(processor_->EndSubmission(false));
    });
    EXPECT_EQ(result, !row.dump_fails);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "D3D12RenderTargetCache: Failed to dump host render targets for resolve"),
              row.dump_fails ? 1 : 0);

    const std::vector<FakeD3D12Call>& calls = list().calls();
    // calls.size() stands for not found, being one past the last valid index.
    std::size_t copy_at = calls.size(), depth_at = calls.size(), color_at = calls.size();
    std::size_t depth_clears = 0, color_clears = 0;
    std::uint64_t current_root = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const FakeD3D12Call& call = calls[i];
      if (call.name == "SetComputeRootSignature") current_root = call.args[0];
      // The dump dispatches as well, so the copy is told apart by its root signature.
      if (call.name == "Dispatch" &&
          current_root == std::uint64_t(std::uintptr_t(cache().resolve_copy_root_signature()))) {
        copy_at = i;
      }
      if (call.name == "ClearDepthStencilView") {
        ++depth_clears;
        depth_at = i;
        // Depth and stencil are cleared in one call, as the single clear register holds both.
        EXPECT_EQ(call.args[1], std::uint64_t(D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL));
        // RB_DEPTH_CLEAR 0xFFFFFF00: depth 1 exactly, stencil 0.
        EXPECT_EQ(call.FloatArg(2), 1.0f);
        EXPECT_EQ(call.args[3], 0u);
        ASSERT_EQ(call.args[4], 1u);
        ASSERT_GE(call.data.size(), sizeof(D3D12_RECT));
        const auto rect = call.DataAt<D3D12_RECT>(0);
        EXPECT_EQ(rect.left, 0);
        EXPECT_EQ(rect.top, 0);
        EXPECT_EQ(rect.right, 64);
        EXPECT_EQ(rect.bottom, 32);
      }
      if (call.name == "ClearRenderTargetView") {
        ++color_clears;
        color_at = i;
        // RB_COLOR_CLEAR 0x11223344 in the k_8_8_8_8 target: red lowest.
        const float expected[4] = {0x44 / 255.0f, 0x33 / 255.0f, 0x22 / 255.0f, 0x11 / 255.0f};
        ASSERT_EQ(call.args[2], 1u);
        // The recorded data is the four colour floats, 16 bytes, followed by the rectangles, which
        // is why the rectangle is read at offset 16.
        ASSERT_GE(call.data.size(), 16 + sizeof(D3D12_RECT));
        for (std::uint32_t c = 0; c < 4; ++c) {
          EXPECT_FLOAT_EQ(call.DataAt<float>(4 * c), expected[c]) << "component " << c;
        }
        const auto rect = call.DataAt<D3D12_RECT>(16);
        EXPECT_EQ(rect.left, 0);
        EXPECT_EQ(rect.top, 0);
        EXPECT_EQ(rect.right, 64);
        EXPECT_EQ(rect.bottom, 32);
      }
    }
    EXPECT_EQ(depth_clears, row.depth_cleared ? 1u : 0u);
    EXPECT_EQ(color_clears, row.color_cleared ? 1u : 0u);
    // After a failed dump there must be no copy to compare positions with, so the ordering checks
    // are skipped.
    if (row.dump_fails) {
      EXPECT_EQ(copy_at, calls.size());
      continue;
    }
    ASSERT_LT(copy_at, calls.size());
    if (row.depth_cleared) {
      EXPECT_GT(depth_at, copy_at);
    }
    if (row.color_cleared) {
      EXPECT_GT(color_at, copy_at);
    }
    if (row.depth_cleared && row.color_cleared) {
      EXPECT_LT(depth_at, color_at);
    }
  }
}

}  // namespace
}  // namespace qel::test
