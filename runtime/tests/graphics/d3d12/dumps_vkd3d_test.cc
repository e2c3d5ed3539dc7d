// Dumps of host render targets into the EDRAM buffer, run on vkd3d through
// the render-target cache's own DumpRenderTargets: a target of every format
// and sample count owning tiles that wrap past the end of EDRAM is cleared
// to three values (all of it, one host column, one host row), dumped, and
// the whole EDRAM buffer read back must equal the model: the packed guest
// words at the model's sample addresses, and the random words elsewhere.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/render_target_cache_transfer_shaders.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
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

constexpr std::uint32_t kEdramBytes = D3D12RenderTargetCache::kEdramSizeBytes;

// The cache with the base's ownership calls open to the test.
class OwnershipRenderTargetCache final : public D3D12RenderTargetCache {
 public:
  // Registers, guest memory and trace writer are those of the processor that later takes the cache
  // over, so register values a test writes through the processor are the ones this cache works
  // from.
  explicit OwnershipRenderTargetCache(D3D12BackendCommandProcessor& processor)
      : D3D12RenderTargetCache(processor.register_file(), processor.guest_memory(),
                               processor.trace_writer(), 1, 1, processor, false) {}
  using RenderTargetCache::ChangeOwnership;
  using RenderTargetCache::GetOrCreateRenderTarget;
};

// The same four numbers feed both the Direct3D clear and WordsOf, which is what ties the host
// image to the expected guest words. For depth targets the first value is depth and the second is
// the stencil, held as a float and converted back to an integer on both sides.
struct Clear {
  float values[4];
};
Clear Color(float r, float g, float b, float a) { return {{r, g, b, a}}; }
// Depth and stencil.
Clear Depth(float depth, std::uint32_t stencil) { return {{depth, float(stencil), 0, 0}}; }

// Scales by 32767, so -1.0 gives -32767, which is 0x8001 and not 0x8000. The mask drops the sign
// extension, letting the result be combined with another half in one word. Nothing is clamped, so
// inputs have to lie in -1 to 1.
std::uint32_t Snorm16(float value) {
  return std::uint32_t(std::int32_t(std::nearbyint(value * 32767.0f))) & 0xFFFF;
}

// The guest words a clear value leaves, from the model's packing.
std::array<std::uint32_t, 2> WordsOf(std::uint32_t format, bool is_depth, const Clear& clear) {
  const float* c = clear.values;
  if (is_depth) {
    // Float24 host depth is kept halved; above 0.5 is clamped to the guest's
    // 1.0.
    const float depth = format == 1 ? std::min(2.0f * c[0], 1.0f) : c[0];
    // Stencil takes the low 8 bits and the stored depth the 24 above. In format 1 a host depth of
    // 0.125 is packed as 0.25, while 0.5 and 0.75 both give 1.0.
    return {(std::uint32_t(c[1]) & 0xFF) | EdramStoredDepth(depth, format == 1) << 8, 0};
  }
  auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
  // Formats with 32 bits per sample leave nothing useful in the second word; the comparison loops
  // store it only for 64bpp keys.
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 10:
      return EdramPackColor({c[0], c[1], c[2], c[3]}, 0x60 | format);
    case 3:
    case 12:
      return EdramPackColor({c[0], c[1], c[2], c[3]}, 0x40 | format);
    case 4:
      // The first channel is in the low half: (1, -1) becomes 0x80017FFF.
      return {Snorm16(c[0]) | Snorm16(c[1]) << 16, 0};
    case 5:
      return {Snorm16(c[0]) | Snorm16(c[1]) << 16, Snorm16(c[2]) | Snorm16(c[3]) << 16};
    case 6:
      return {EdramFloatToHalf(c[0]) | EdramFloatToHalf(c[1]) << 16, 0};
    case 7:
      return {EdramFloatToHalf(c[0]) | EdramFloatToHalf(c[1]) << 16,
              EdramFloatToHalf(c[2]) | EdramFloatToHalf(c[3]) << 16};
    default:
      // Formats 14 and 15 reach this case. Their floats are kept bit for bit, so even 1.0e-30 has
      // to come back unrounded.
      return {bits(c[0]), bits(c[1])};
  }
}

// One test case: a target format with the three clear values that are laid over each other in the
// order a, b, c.
struct Row {
  const char* name;
  std::uint32_t format;
  bool is_depth;
  // The whole target, host pixel column 5, host pixel row 3.
  Clear a, b, c;
};

class D3D12DumpsVkd3dTest : public D3D12Test {};

TEST_F(D3D12DumpsVkd3dTest, DumpsOfEveryFormatAndSampleCountEqualTheModel) {
  // The provider is moved out of the base fixture, so from here on it has to be fetched from the
  // processor, as done below.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  OwnershipRenderTargetCache* cache = nullptr;
  // The replacement cache is built and installed on the GPU thread. An ASSERT in the lambda
  // returns from the lambda alone, so the raw pointer is set only after successful initialization
  // and checked for null outside.
  backend->OnGpuThread([&] {
    auto made = std::make_unique<OwnershipRenderTargetCache>(processor);
    ASSERT_TRUE(made->Initialize());
    // The raw pointer has to be taken before the move, which leaves the unique_ptr empty;
    // afterwards the processor owns the cache.
    cache = made.get();
    processor.ReplaceRenderTargetCache(std::move(made));
  });
  ASSERT_NE(cache, nullptr);
  // The dumps under test read host render targets, so another path would leave nothing to check.
  ASSERT_EQ(cache->GetPath(), RenderTargetCache::Path::kHostRenderTargets);
  // The gamma row's clear values are mostly written as fractions of 65535, which suits a target
  // kept as 16-bit unorm; its expected words assume that storage.
  ASSERT_TRUE(cache->gamma_render_target_as_unorm16());
  // Two samples are samples 0 and 3 of four here.
  ASSERT_FALSE(cache->msaa_2x_supported());

  // The 8-bit and 10-bit unorm colours are fractions of the format's own maximum: 128 / 255 is
  // stored as 128 and 512 / 1023 as 512. That keeps host rounding out of the comparison. The three
  // values of a row differ, so a pixel taken from the wrong column or row shows up.
  const Row rows[] = {
      {"k_8_8_8_8", 0, false, Color(1, 0, 128.0f / 255, 64.0f / 255), Color(0, 1, 192.0f / 255, 1),
       Color(3.0f / 255, 251.0f / 255, 0, 17.0f / 255)},
      {"k_8_8_8_8_GAMMA through the curve", 1, false,
       Color(1, 0, 13107.0f / 65535, 39321.0f / 65535), Color(0, 1, 1, 0),
       Color(6554.0f / 65535, 52428.0f / 65535, 0.5f, 1)},
      {"k_2_10_10_10", 2, false, Color(1, 0, 512.0f / 1023, 1.0f / 3),
       Color(0, 1, 768.0f / 1023, 1), Color(5.0f / 1023, 1000.0f / 1023, 0, 2.0f / 3)},
      {"k_2_10_10_10_FLOAT", 3, false, Color(1, -1, 0.5f, 0.25f), Color(4, 0.125f, 31, 1),
       Color(0.0625f, 2.5f, 16, 0.75f)},
      {"k_16_16: -1.0 is 0x8001", 4, false, Color(1, -1, 0, 0), Color(-1, 1, 0, 0),
       Color(0.5f, -0.25f, 0, 0)},
      {"k_16_16_16_16", 5, false, Color(1, -1, 1, -1), Color(-1, 1, -1, 1),
       Color(0.5f, 0.25f, -0.5f, 0)},
      {"k_16_16_FLOAT", 6, false, Color(1, -1, 0, 0), Color(0.5f, 2, 0, 0),
       Color(-65504, 0.0009765625f, 0, 0)},
      {"k_16_16_16_16_FLOAT", 7, false, Color(1, -1, 0.5f, 0.25f), Color(2, 4, -8, 16),
       Color(0, -0.0f, 1024, 3)},
      {"k_2_10_10_10_AS_10_10_10_10", 10, false, Color(0, 1, 256.0f / 1023, 0), Color(1, 1, 1, 1),
       Color(7.0f / 1023, 0, 1, 1.0f / 3)},
      {"k_2_10_10_10_FLOAT_AS_16_16_16_16", 12, false, Color(0.25f, 8, 0, 1),
       Color(31.875f, 0.0625f, 1, 0), Color(3, 5, 7, 0.25f)},
      {"k_32_FLOAT", 14, false, Color(0.375f, 0, 0, 0), Color(-3, 0, 0, 0),
       Color(1.0e-30f, 0, 0, 0)},
      {"k_32_32_FLOAT", 15, false, Color(0.375f, -2, 0, 0), Color(7, 9, 0, 0),
       Color(-1.0e20f, 0.5f, 0, 0)},
      {"kD24S8", 0, true, Depth(0.5f, 0x5A), Depth(0.25f, 0xA5), Depth(1, 0x01)},
      // Halved host depth; past 0.5 the guest's 1.0.
      {"kD24FS8", 1, true, Depth(0.125f, 0x11), Depth(0.5f, 0xEE), Depth(0.75f, 0x33)},
  };
  constexpr std::uint32_t kSamples[] = {1, 2, 4};
  // Two rows of two tiles (four at 64bpp) from tile 2046: the range wraps.
  constexpr std::uint32_t kBase = 2046, kPitch = 2, kTileRows = 2;

  // Each combination of format and sample count gets its own random fill, from seed 100 upwards,
  // and the fixed start makes a failure repeat with the same words on the next run.
  std::uint32_t seed = 100;
  for (const Row& row : rows) {
    for (std::uint32_t samples_log2 = 0; samples_log2 < 3; ++samples_log2) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(kSamples[samples_log2]) +
                   " samples");
      RenderTargetCache::RenderTargetKey key;
      key.base_tiles = kBase;
      key.pitch_tiles_at_32bpp = kPitch;
      // The field holds the base-2 logarithm of the sample count: 0, 1 and 2 for one, two and four
      // samples.
      key.msaa_samples = samples_log2;
      key.is_depth = row.is_depth;
      key.resource_format = row.format;
      const bool is_64bpp = key.is_64bpp();
      // A 64bpp sample takes two dwords, so the same 160 samples across need four tiles instead of
      // two. With two tile rows that is eight tiles, 2046, 2047 and then 0 to 5; at 32bpp it is
      // four, ending at tile 1.
      const std::uint32_t pitch_tiles = kPitch << (is_64bpp ? 1 : 0);

      // This vector plays two parts: first it is the random content uploaded to EDRAM, then the
      // samples of the dumped range are overwritten with the model's words and it becomes the
      // expected result. A stray write outside the range therefore shows as a changed random word.
      std::vector<std::uint32_t> words(kEdramBytes / 4);
      std::mt19937 random(seed++);
      for (std::uint32_t& word : words) word = random();
      // Direct3D 12 requires buffers on an upload heap to start in the generic read state and
      // those on a readback heap in the copy destination state.
      ID3D12Resource* upload = qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, kEdramBytes,
                                          D3D12_RESOURCE_STATE_GENERIC_READ);
      ID3D12Resource* readback =
          qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_READBACK, kEdramBytes, D3D12_RESOURCE_STATE_COPY_DEST);
      ASSERT_TRUE(upload && readback);
      void* mapping = nullptr;
      ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
      std::memcpy(mapping, words.data(), kEdramBytes);
      upload->Unmap(0, nullptr);

      // Starts as false so that an ASSERT leaving the lambda early still fails the check made
      // after it.
      bool dumped = false;
      backend->OnGpuThread([&] {
        ASSERT_TRUE(processor.BeginSubmission(true));
        auto* target = static_cast<D3D12RenderTarget*>(cache->GetOrCreateRenderTarget(key));
        ASSERT_NE(target, nullptr);
        // The clears below are recorded directly and bypass the cache's own drawing, so the target
        // has to be given its tiles by hand. The length counts EDRAM tiles: 4 at 32bpp, 8 at
        // 64bpp.
        cache->ChangeOwnership(key, 0, pitch_tiles * kTileRows, nullptr);
        DeferredCommandList& list = processor.GetDeferredCommandList();
        // The random fill goes into the same command list ahead of the dump, so the dump
        // overwrites it. Transitions are only queued until SubmitBarriers, which therefore has to
        // come before the copy.
        cache->TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_DEST);
        processor.SubmitBarriers();
        list.D3DCopyBufferRegion(cache->edram_buffer(), 0, upload, 0, kEdramBytes);

        const D3D12_RESOURCE_STATES draw_state =
            row.is_depth ? D3D12_RESOURCE_STATE_DEPTH_WRITE : D3D12_RESOURCE_STATE_RENDER_TARGET;
        // SetResourceState records the new state and returns the one before it, which is just what
        // the barrier needs as its starting state.
        processor.PushTransitionBarrier(target->resource(), target->SetResourceState(draw_state),
                                        draw_state);
        processor.SubmitBarriers();
        D3D12_RESOURCE_DESC desc;
        target->resource()->GetDesc(&desc);
        // The right and bottom edges of a D3D12_RECT are exclusive, so 5 to 6 is the single column
        // 5 and 3 to 4 the single row 3. These are host pixels, not samples.
        const D3D12_RECT column = {5, 0, 6, LONG(desc.Height)};
        const D3D12_RECT line = {0, 3, LONG(desc.Width), 4};
        // The null entry clears the whole target and has to come first, or it would wipe the other
        // two. The row comes last, so the pixel where column 5 and row 3 cross ends with the third
        // value.
        const D3D12_RECT* rects[] = {nullptr, &column, &line};
        const Clear* clears[] = {&row.a, &row.b, &row.c};
        for (std::uint32_t i = 0; i < 3; ++i) {
          const std::uint32_t rect_count = rects[i] ? 1 : 0;
          if (row.is_depth) {
            // A command's arguments and its optional rectangle share one block: the size asked for
            // includes the rectangle, which is then copied to clear + 1, the first byte after the
            // structure. With a count of 0 no room is reserved and nothing may be written there.
            auto* clear = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
                list.WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                                  sizeof(DeferredCommandList::ClearDepthStencilViewArguments) +
                                      sizeof(D3D12_RECT) * rect_count));
            clear->handle = target->descriptor_draw().GetHandle().ptr;
            clear->clear_flags = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
            clear->depth = clears[i]->values[0];
            clear->stencil = std::uint8_t(clears[i]->values[1]);
            clear->rect_count = rect_count;
            if (rect_count) std::memcpy(clear + 1, rects[i], sizeof(D3D12_RECT));
          } else {
            auto* clear = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
                list.WriteCommand(DeferredCommandList::Command::kClearRenderTargetView,
                                  sizeof(DeferredCommandList::ClearRenderTargetViewArguments) +
                                      sizeof(D3D12_RECT) * rect_count));
            clear->handle = target->descriptor_draw().GetHandle().ptr;
            // All four floats are copied for every colour format; channels that a format lacks are
            // ignored by the clear.
            std::memcpy(clear->color, clears[i]->values, sizeof(clear->color));
            clear->rect_count = rect_count;
            if (rect_count) std::memcpy(clear + 1, rects[i], sizeof(D3D12_RECT));
          }
        }

        dumped = cache->DumpRenderTargets(kBase, pitch_tiles, kTileRows, pitch_tiles);
        // The dump has to leave the buffer marked as written through unordered access, the state
        // from which the copy below is then ordered after the dump's writes.
        EXPECT_EQ(cache->edram_buffer_modification_status(),
                  D3D12RenderTargetCache::EdramBufferModificationStatus::kAsUnordered);
        cache->TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
        processor.SubmitBarriers();
        list.D3DCopyBufferRegion(readback, 0, cache->edram_buffer(), 0, kEdramBytes);
        ASSERT_TRUE(processor.EndSubmission(false));
        // Waits for the submission ended above. Without the wait, the readback buffer could be
        // mapped before the GPU has filled it, and the upload buffer released while still being
        // read.
        processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      });
      EXPECT_TRUE(dumped);

      const auto a = WordsOf(row.format, row.is_depth, row.a);
      const auto b = WordsOf(row.format, row.is_depth, row.b);
      const auto c = WordsOf(row.format, row.is_depth, row.c);
      // Guest sample grid: two samples are two rows, four a 2 x 2 block.
      const std::uint32_t grid_width = kPitch * 80;
      const std::uint32_t grid_height = kTileRows * 16;
      for (std::uint32_t y = 0; y < grid_height; ++y) {
        for (std::uint32_t x = 0; x < grid_width; ++x) {
          // Two samples per pixel halve only the rows, four halve both directions. At four
          // samples, grid position (11, 7) is pixel (5, 3); at two samples, (11, 7) is pixel (11,
          // 3).
          const std::uint32_t pixel_x = samples_log2 >= 2 ? x >> 1 : x;
          const std::uint32_t pixel_y = samples_log2 >= 1 ? y >> 1 : y;
          // Row 3 is tested before column 5 because its clear was recorded later and won at the
          // crossing.
          const auto& value = pixel_y == 3 ? c : pixel_x == 5 ? b : a;
          const std::uint32_t address =
              EdramSampleAddress(x, y, is_64bpp, kBase, pitch_tiles, row.is_depth, 1, 1);
          words[address] = value[0];
          // The two words of a 64bpp sample sit at neighbouring addresses, first word first.
          if (is_64bpp) words[address + 1] = value[1];
        }
      }
      ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
      const auto* result = static_cast<const std::uint32_t*>(mapping);
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < words.size(); ++i) {
        // The counter goes up for each differing word, since the first condition guards it, but
        // only the first six are printed; the total is checked after the loop.
        if (result[i] != words[i] && mismatches++ < 6) {
          // A tile is 80 dwords by 16 rows, 1280 in all. Dword 1445, for example, is tile 1,
          // column 5, row 2.
          ADD_FAILURE() << "dword " << i << " (tile " << i / 1280 << ", column " << i % 80
                        << ", row " << (i % 1280) / 80 << "): " << std::hex << result[i]
                        << ", expected " << words[i];
        }
      }
      readback->Unmap(0, nullptr);
      EXPECT_EQ(mismatches, 0u);
      upload->Release();
      readback->Release();
      // ClearCache may free host resources, so the fence is checked once more on the GPU thread
      // before it runs.
      backend->OnGpuThread([&] {
        processor.CheckSubmissionFence(processor.GetCurrentSubmission());
        cache->ClearCache();
      });
    }
  }
}

// Every host sample of a multisampled target distinct: a k_32_FLOAT 1x
// target filled with one word per EDRAM address is transferred (by the
// cache's own transfer pipeline, one draw) into a k_32_FLOAT target of 2 or
// 4 samples over the same tiles, which the dump must then write back as
// the same words: a dump reading the wrong host sample of a guest sample
// breaks the identity.
TEST_F(D3D12DumpsVkd3dTest, DumpsReadTheHostSampleOfEachGuestSample) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  OwnershipRenderTargetCache* cache = nullptr;
  backend->OnGpuThread([&] {
    auto made = std::make_unique<OwnershipRenderTargetCache>(processor);
    ASSERT_TRUE(made->Initialize());
    cache = made.get();
    processor.ReplaceRenderTargetCache(std::move(made));
  });
  ASSERT_NE(cache, nullptr);
  // Four tiles from tile 40, well inside EDRAM, so this test is about sample order and leaves the
  // wrap to the one above.
  constexpr std::uint32_t kBase = 40, kPitch = 2, kTileRows = 2;
  constexpr std::uint32_t kWidth = kPitch * 80, kRows = kTileRows * 16;
  // Texture rows in a buffer copy have to start at multiples of 256 bytes; 160 texels of 4 bytes
  // need 640, and 1024 meets both demands.
  constexpr std::uint64_t kRowPitch = 1024;
  for (std::uint32_t samples_log2 = 1; samples_log2 < 3; ++samples_log2) {
    SCOPED_TRACE(std::to_string(1u << samples_log2) + " samples");
    RenderTargetCache::RenderTargetKey source_key, dest_key;
    source_key.base_tiles = kBase;
    source_key.pitch_tiles_at_32bpp = kPitch;
    // Format 14 carries one 32-bit float per sample. The random words are arbitrary bit patterns,
    // so the identity holds only if the transfer and the dump pass the bits through unchanged.
    source_key.resource_format = 14;
    // Copying the key and changing only the sample count puts both targets on the same tiles with
    // the same pitch.
    dest_key = source_key;
    dest_key.msaa_samples = samples_log2;
    // The source covers the destination's sample grid: one texel per guest
    // sample of the same tiles.
    std::unique_ptr<RenderTargetCache::RenderTarget> source_made(
        cache->CreateRenderTarget(source_key));
    // The test holds this source in its own unique_ptr and never gives it any tiles; only the
    // destination is made an owner, so the dump has to read the multisampled target.
    ASSERT_NE(source_made, nullptr);
    auto& source = static_cast<D3D12RenderTarget&>(*source_made);

    std::vector<std::uint32_t> words(kEdramBytes / 4);
    std::mt19937 random(500 + samples_log2);
    for (std::uint32_t& word : words) word = random();
    ID3D12Resource* edram_upload =
        qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, kEdramBytes, D3D12_RESOURCE_STATE_GENERIC_READ);
    ID3D12Resource* texel_upload = qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, kRowPitch * kRows,
                                              D3D12_RESOURCE_STATE_GENERIC_READ);
    ID3D12Resource* readback =
        qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_READBACK, kEdramBytes, D3D12_RESOURCE_STATE_COPY_DEST);
    // Two triangles as six xy pairs in clip space, together covering the whole viewport. Each
    // vertex takes 8 bytes, the stride given to the vertex buffer view.
    const float quad[12] = {-1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1, -1};
    ID3D12Resource* vertices =
        qel::test::CreateD3D12Buffer(device, D3D12_HEAP_TYPE_UPLOAD, sizeof(quad), D3D12_RESOURCE_STATE_GENERIC_READ);
    ASSERT_TRUE(edram_upload && texel_upload && readback && vertices);
    void* mapping = nullptr;
    ASSERT_EQ(edram_upload->Map(0, nullptr, &mapping), S_OK);
    std::memcpy(mapping, words.data(), kEdramBytes);
    edram_upload->Unmap(0, nullptr);
    ASSERT_EQ(vertices->Map(0, nullptr, &mapping), S_OK);
    std::memcpy(mapping, quad, sizeof(quad));
    vertices->Unmap(0, nullptr);
    // The source's texels: the words of their own EDRAM addresses.
    ASSERT_EQ(texel_upload->Map(0, nullptr, &mapping), S_OK);
    for (std::uint32_t y = 0; y < kRows; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // The source has one sample per pixel, so its texel (x, y) is grid position (x, y). The
        // transfer spreads the same grid over the samples of the destination, and each word has to
        // return to this address.
        const std::uint32_t address = EdramSampleAddress(x, y, false, kBase, kPitch, false, 1, 1);
        // Rows are 1024 bytes apart in the buffer, not 640: texel (3, 2) starts at byte 2 * 1024 +
        // 12 = 2060.
        std::memcpy(static_cast<std::uint8_t*>(mapping) + y * kRowPitch + x * 4, &words[address],
                    4);
      }
    }
    texel_upload->Unmap(0, nullptr);

    graphics::d3d12::TransferShaderKey transfer_key;
    transfer_key.mode = std::uint32_t(graphics::d3d12::TransferMode::kColorToColor);
    transfer_key.source_format = 14;
    transfer_key.dest_format = 14;
    transfer_key.dest_msaa_samples = samples_log2;
    ID3D12PipelineState* const* pipelines = nullptr;
    D3D12RenderTarget* dest = nullptr;
    // The results are only stored here and are asserted on the test's thread, where a failure ends
    // the test and not just the lambda.
    backend->OnGpuThread([&] {
      pipelines = cache->GetOrCreateTransferPipelines(transfer_key);
      dest = static_cast<D3D12RenderTarget*>(cache->GetOrCreateRenderTarget(dest_key));
    });
    ASSERT_NE(pipelines, nullptr);
    ASSERT_NE(dest, nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 1;
    // A descriptor table can only point into a shader-visible heap, so the source's view is copied
    // from the cache's descriptor into this one-entry heap.
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                           reinterpret_cast<void**>(&heap)),
              S_OK);
    device->CopyDescriptorsSimple(1, heap->GetCPUDescriptorHandleForHeapStart(),
                                  source.descriptor_srv().GetHandle(),
                                  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_RESOURCE_DESC source_desc, dest_desc;
    source.resource()->GetDesc(&source_desc);
    dest->resource()->GetDesc(&dest_desc);
    // Same base, pitches in tiles of each.
    const std::uint32_t address_constant = kPitch | (kPitch << 10);
    // The upload and the transfer draw are recorded on a separate command list, outside the
    // processor's deferred one. The cache therefore doesn't see the barriers made here, and the
    // targets' recorded states are brought up to date afterwards.
    RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
      auto transition = [&](ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                            D3D12_RESOURCE_STATES after) {
        // Direct3D 12 rejects a transition whose two states are equal, which can happen here
        // because the starting states come from the targets.
        if (before == after) return;
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = resource;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = before;
        barrier.Transition.StateAfter = after;
        list->ResourceBarrier(1, &barrier);
      };
      transition(source.resource(), source.resource_state(), D3D12_RESOURCE_STATE_COPY_DEST);
      D3D12_TEXTURE_COPY_LOCATION to = {}, from = {};
      to.pResource = source.resource();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      from.pResource = texel_upload;
      from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      // The footprint takes its format from the texture itself, and its offset stays 0 from the
      // zeroed structure, so the copy begins at the first texel written above.
      from.PlacedFootprint.Footprint = {source_desc.Format, kWidth, kRows, 1, UINT(kRowPitch)};
      list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
      transition(source.resource(), D3D12_RESOURCE_STATE_COPY_DEST,
                 D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
      transition(dest->resource(), dest->resource_state(), D3D12_RESOURCE_STATE_RENDER_TARGET);
      // Uses the target's separate transfer view when it has one and otherwise the view used for
      // drawing.
      const D3D12_CPU_DESCRIPTOR_HANDLE rtv =
          (dest->descriptor_transfer_separate().empty() ? dest->descriptor_draw()
                                                        : dest->descriptor_transfer_separate())
              .GetHandle();
      list->OMSetRenderTargets(1, &rtv, FALSE, nullptr);
      // The viewport is in host pixels, while kWidth and kRows count samples: 160 by 16 pixels for
      // two samples, 80 by 16 for four.
      const UINT dest_width = samples_log2 >= 2 ? kWidth / 2 : kWidth;
      const UINT dest_rows = kRows / 2;
      const D3D12_VIEWPORT viewport = {0, 0, float(dest_width), float(dest_rows), 0, 1};
      const D3D12_RECT scissor = {0, 0, LONG(dest_width), LONG(dest_rows)};
      list->RSSetViewports(1, &viewport);
      list->RSSetScissorRects(1, &scissor);
      list->SetDescriptorHeaps(1, &heap);
      // The root signature is set before its parameters, since changing it would drop bindings
      // already made: parameter 0 is the source's table and parameter 1 the address constant.
      list->SetGraphicsRootSignature(cache->transfer_root_signature(0));
      list->SetGraphicsRootDescriptorTable(0, heap->GetGPUDescriptorHandleForHeapStart());
      list->SetGraphicsRoot32BitConstant(1, address_constant, 0);
      list->SetPipelineState(pipelines[0]);
      list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
      const D3D12_VERTEX_BUFFER_VIEW view = {vertices->GetGPUVirtualAddress(), sizeof(quad), 8};
      list->IASetVertexBuffers(0, 1, &view);
      list->DrawInstanced(6, 1, 0, 0);
    });
    // These have to match the last barriers recorded above. Otherwise the next barrier the cache
    // issues for either target would name the wrong starting state.
    source.SetResourceState(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    dest->SetResourceState(D3D12_RESOURCE_STATE_RENDER_TARGET);

    bool dumped = false;
    backend->OnGpuThread([&] {
      ASSERT_TRUE(processor.BeginSubmission(true));
      // Only now does the destination own the four tiles, after its samples have been filled and
      // before the dump looks for owners.
      cache->ChangeOwnership(dest_key, 0, kPitch * kTileRows, nullptr);
      DeferredCommandList& list = processor.GetDeferredCommandList();
      cache->TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_DEST);
      processor.SubmitBarriers();
      // The buffer is filled with the very words the dump should write, so tiles inside and
      // outside the range are compared in the same way and a misplaced sample changes at least one
      // of them.
      list.D3DCopyBufferRegion(cache->edram_buffer(), 0, edram_upload, 0, kEdramBytes);
      dumped = cache->DumpRenderTargets(kBase, kPitch, kTileRows, kPitch);
      cache->TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor.SubmitBarriers();
      list.D3DCopyBufferRegion(readback, 0, cache->edram_buffer(), 0, kEdramBytes);
      ASSERT_TRUE(processor.EndSubmission(false));
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    });
    // This check carries weight of its own: a dump that did nothing would leave the uploaded words
    // in place, and the comparison below would still find them equal.
    EXPECT_TRUE(dumped);
    ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    const auto* result = static_cast<const std::uint32_t*>(mapping);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (result[i] != words[i] && mismatches++ < 6) {
        ADD_FAILURE() << "dword " << i << " (tile " << i / 1280 << ", column " << i % 80 << ", row "
                      << (i % 1280) / 80 << "): " << std::hex << result[i] << ", expected "
                      << words[i];
      }
    }
    readback->Unmap(0, nullptr);
    EXPECT_EQ(mismatches, 0u);
    // The fence wait above has finished, so the GPU no longer uses these buffers or the descriptor
    // heap.
    for (ID3D12Resource* resource : {edram_upload, texel_upload, readback, vertices}) {
      resource->Release();
    }
    heap->Release();
    backend->OnGpuThread([&] {
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      cache->ClearCache();
    });
  }
}

// Guest copies of cleared host render targets on vkd3d: the packet's
// resolve dumps the target into EDRAM, copies it into shared memory, and
// with full readback the bytes reach guest memory, where they must equal
// the model's copy of the model's EDRAM.
TEST_F(D3D12DumpsVkd3dTest, ResolvesOfClearedTargetsReachGuestMemoryAsTheModelSays) {
  // Declared before the backend, so the setting is in force when the backend is created and is
  // restored only after the backend has been destroyed.
  ScopedSetting readback("readback_resolve", "full");
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  OwnershipRenderTargetCache* cache = nullptr;
  backend->OnGpuThread([&] {
    auto made = std::make_unique<OwnershipRenderTargetCache>(processor);
    ASSERT_TRUE(made->Initialize());
    cache = made.get();
    processor.ReplaceRenderTargetCache(std::move(made));
  });
  ASSERT_NE(cache, nullptr);
  constexpr std::uint32_t kBase = 300, kVertexAddress = 0x8000, kDestAddress = 0x100000;
  // 160 by 32 pixels with one sample each are two tiles across and two down.
  constexpr std::uint32_t kWidth = 160, kHeight = 32;
  memory::Memory& memory = backend->runtime().memory();
  // Three corners as xy pairs, (0, 0), (160, 0) and (0, 32), which define the rectangle to
  // resolve.
  const float rectangle[6] = {0, 0, float(kWidth), 0, 0, float(kHeight)};
  for (int i = 0; i < 6; ++i) {
    // Guest memory is big-endian, so each float's bits are stored in swapped order on a
    // little-endian host.
    StoreBigEndian(memory.TranslatePhysical(kVertexAddress + 4 * i),
                   std::bit_cast<std::uint32_t>(rectangle[i]));
  }
  struct CopyRow {
    const char* name;
    Row contents;
    std::uint32_t dest_format;
  };
  const CopyRow rows[] = {
      {"k_8_8_8_8",
       {"", 0, false, Color(1, 0, 128.0f / 255, 64.0f / 255), Color(0, 1, 192.0f / 255, 1),
        Color(3.0f / 255, 251.0f / 255, 0, 17.0f / 255)},
       6},
      {"k_2_10_10_10",
       {"", 2, false, Color(1, 0, 512.0f / 1023, 1.0f / 3), Color(0, 1, 768.0f / 1023, 1),
        Color(5.0f / 1023, 1000.0f / 1023, 0, 2.0f / 3)},
       7},
      {"kD24S8", {"", 0, true, Depth(0.5f, 0x5A), Depth(0.25f, 0xA5), Depth(1, 0x01)}, 6},
  };
  for (const CopyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left, which could otherwise pass for a fresh copy. The 160 * 32
    // * 4 = 20480 bytes of pixels fit well within these 64 KiB.
    std::memset(memory.TranslatePhysical(kDestAddress), 0, 0x10000);
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = kBase;
    key.pitch_tiles_at_32bpp = kWidth / 80;
    key.is_depth = row.contents.is_depth;
    key.resource_format = row.contents.format;
    // Filled on the GPU thread and read back here, so that the model is driven by the same copy
    // parameters as the shader.
    graphics::draw_util::ResolveInfo info = {};
    graphics::draw_util::ResolveCopyShaderConstants constants = {};
    graphics::draw_util::ResolveCopyShaderIndex shader = {};
    bool copied = false;
    backend->OnGpuThread([&] {
      processor.WriteRegister(graphics::PA_SU_VTX_CNTL, 1);
      processor.WriteRegister(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
      // Both scissors end at 8192 by 8192, far past the 160 by 32 rectangle, so they cut nothing
      // from it.
      processor.WriteRegister(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
      processor.WriteRegister(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
      processor.WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
      // The 6 shifted by two is the size in dwords, matching the six floats stored at the vertex
      // address.
      processor.WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
      processor.WriteRegister(graphics::RB_SURFACE_INFO, kWidth);
      processor.WriteRegister(
          row.contents.is_depth ? graphics::RB_DEPTH_INFO : graphics::RB_COLOR_INFO,
          kBase | (row.contents.format << 16));
      // Selects what is copied, 4 for depth and 0 for the first colour target, and has to agree
      // with the info register written just before.
      processor.WriteRegister(graphics::RB_COPY_CONTROL, row.contents.is_depth ? 4u : 0u);
      processor.WriteRegister(graphics::RB_COPY_DEST_BASE, kDestAddress);
      processor.WriteRegister(graphics::RB_COPY_DEST_PITCH, kWidth | (kHeight << 16));
      processor.WriteRegister(graphics::RB_COPY_DEST_INFO, row.dest_format << 7);
      // Works out the resolve from the registers just written, so it has to follow them. IssueCopy
      // later reads the same registers, which keeps the model's constants in step with the real
      // copy.
      ASSERT_TRUE(
          graphics::draw_util::GetResolveInfo(processor.register_file(), processor.guest_memory(),
                                              processor.trace_writer(), 1, 1, false, false, info));
      std::uint32_t groups_x, groups_y;
      // The group counts are required outputs but aren't used; the test needs the choice of shader
      // and its constants.
      shader = info.GetCopyShader(1, 1, constants, groups_x, groups_y);

      ASSERT_TRUE(processor.BeginSubmission(true));
      auto* target = static_cast<D3D12RenderTarget*>(cache->GetOrCreateRenderTarget(key));
      ASSERT_NE(target, nullptr);
      // Two tiles across times two tile rows: the four tiles that the 32 pixel rows cover. The
      // resolve has to find this owner in order to dump it.
      cache->ChangeOwnership(key, 0, key.pitch_tiles_at_32bpp * 2, nullptr);
      const D3D12_RESOURCE_STATES draw_state = row.contents.is_depth
                                                   ? D3D12_RESOURCE_STATE_DEPTH_WRITE
                                                   : D3D12_RESOURCE_STATE_RENDER_TARGET;
      processor.PushTransitionBarrier(target->resource(), target->SetResourceState(draw_state),
                                      draw_state);
      processor.SubmitBarriers();
      D3D12_RESOURCE_DESC desc;
      target->resource()->GetDesc(&desc);
      const D3D12_RECT column = {5, 0, 6, LONG(desc.Height)};
      const D3D12_RECT line = {0, 3, LONG(desc.Width), 4};
      const D3D12_RECT* rects[] = {nullptr, &column, &line};
      const Clear* clears[] = {&row.contents.a, &row.contents.b, &row.contents.c};
      DeferredCommandList& list = processor.GetDeferredCommandList();
      for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint32_t rect_count = rects[i] ? 1 : 0;
        if (row.contents.is_depth) {
          auto* clear = static_cast<DeferredCommandList::ClearDepthStencilViewArguments*>(
              list.WriteCommand(DeferredCommandList::Command::kClearDepthStencilView,
                                sizeof(DeferredCommandList::ClearDepthStencilViewArguments) +
                                    sizeof(D3D12_RECT) * rect_count));
          clear->handle = target->descriptor_draw().GetHandle().ptr;
          clear->clear_flags = D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL;
          clear->depth = clears[i]->values[0];
          clear->stencil = std::uint8_t(clears[i]->values[1]);
          clear->rect_count = rect_count;
          if (rect_count) std::memcpy(clear + 1, rects[i], sizeof(D3D12_RECT));
        } else {
          auto* clear = static_cast<DeferredCommandList::ClearRenderTargetViewArguments*>(
              list.WriteCommand(DeferredCommandList::Command::kClearRenderTargetView,
                                sizeof(DeferredCommandList::ClearRenderTargetViewArguments) +
                                    sizeof(D3D12_RECT) * rect_count));
          clear->handle = target->descriptor_draw().GetHandle().ptr;
          std::memcpy(clear->color, clears[i]->values, sizeof(clear->color));
          clear->rect_count = rect_count;
          if (rect_count) std::memcpy(clear + 1, rects[i], sizeof(D3D12_RECT));
        }
      }
      // No dump is requested by the test itself: the clears recorded above are followed by the
      // processor's own copy, which has to bring the target into EDRAM first. The fence wait after
      // it lets the guest bytes be read on the test's thread.
      copied = processor.IssueCopy();
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    });
    ASSERT_TRUE(copied);
    // Without a known copy shader the model would have no copy mode to imitate, and a zero length
    // would make the comparison below empty.
    ASSERT_NE(shader, graphics::draw_util::ResolveCopyShaderIndex::kUnknown);
    const std::uint32_t length = info.copy_dest_extent_length;
    ASSERT_NE(length, 0u);

    // The model's EDRAM needs no random fill: the rectangle resolved covers just the samples set
    // below.
    std::vector<std::uint32_t> edram(kEdramBytes / 4, 0);
    const auto a = WordsOf(row.contents.format, row.contents.is_depth, row.contents.a);
    const auto b = WordsOf(row.contents.format, row.contents.is_depth, row.contents.b);
    const auto c = WordsOf(row.contents.format, row.contents.is_depth, row.contents.c);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // With one sample per pixel the grid position is the pixel itself, so no shift is needed,
        // and row 3 again wins over column 5.
        const auto& value = y == 3 ? c : x == 5 ? b : a;
        edram[EdramSampleAddress(x, y, false, kBase, key.pitch_tiles_at_32bpp,
                                 row.contents.is_depth, 1, 1)] = value[0];
      }
    }
    EdramResolveConstants model_constants;
    model_constants.edram_info = constants.edram_info.packed;
    model_constants.coordinate_info = constants.coordinate_info.packed;
    model_constants.dest_info = constants.dest_info;
    model_constants.dest_coordinate_info = constants.dest_coordinate_info.packed;
    // The expected vector begins at the start of the copied extent, not at guest address 0, so the
    // base is made relative to it. A base equal to the extent's start becomes 0.
    model_constants.dest_base = constants.dest_base - info.copy_dest_extent_start;
    std::vector<std::uint8_t> expected(length, 0);
    EdramResolveCopyTexels(edram, std::uint32_t(shader), model_constants, info.height_div_8, 1, 1,
                           expected);
    const std::uint8_t* guest = memory.TranslatePhysical(info.copy_dest_extent_start);
    std::size_t mismatches = 0, nonzero = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
      // Destination memory was zeroed, so a copy that wrote nothing would agree with a model that
      // produced nothing. Requiring more than an eighth of the expected bytes to be nonzero rules
      // that out.
      nonzero += expected[i] != 0;
      if (guest[i] != expected[i] && mismatches++ < 6) {
        ADD_FAILURE() << "byte " << i << ": " << int(guest[i]) << ", model " << int(expected[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(nonzero, std::size_t(length) / 8);
    backend->OnGpuThread([&] { cache->ClearCache(); });
  }
}

}  // namespace
}  // namespace qel::test
