// Ownership transfers and resolve clears of the Direct3D 12 render-target
// cache executed on vkd3d (which has no shader stencil reference, so depth
// destinations take the stencil-bit draws), read back from the render
// targets and the EDRAM buffer, with the validation layer on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/edram_model.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::DeferredCommandList;
using graphics::xenos::MsaaSamples;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;
using Transfer = RenderTargetCache::Transfer;

// Builds the key of a single-sampled target; the multisampled tests overwrite msaa_samples
// afterwards. The format number means different things by kind: with is_depth set, 0 is the kD24S8
// used here, and without it 0 is k_8_8_8_8 and 14 is k_32_FLOAT.
RenderTargetCache::RenderTargetKey Key(std::uint32_t base, std::uint32_t pitch, bool is_depth,
                                       std::uint32_t format) {
  RenderTargetCache::RenderTargetKey key;
  key.base_tiles = base;
  key.pitch_tiles_at_32bpp = pitch;
  key.msaa_samples = std::uint32_t(MsaaSamples::k1X);
  key.is_depth = is_depth;
  key.resource_format = format;
  return key;
}

// Guest pixels, left, top, right, bottom.
struct Area {
  // The right and bottom edges are exclusive, so {8, 0, 40, 16} holds x = 8 to 39 and becomes a
  // rectangle at (8, 0) of 32 x 16. Right and bottom must not be less than left and top, because
  // the unsigned subtraction would wrap.
  std::uint32_t left, top, right, bottom;
  bool Contains(std::uint32_t x, std::uint32_t y) const {
    return x >= left && x < right && y >= top && y < bottom;
  }
  Transfer::Rectangle Rectangle() const { return {left, top, right - left, bottom - top}; }
};

// Every target here: 2 tiles wide, 2 tiles high, 160 x 32 pixels.
constexpr std::uint32_t kPitch = 2;
// A tile is 80 x 16 samples at 32 bits per pixel, so 2 x 2 tiles give 160 x 32. The sizes have to
// follow kPitch if it is changed.
constexpr std::uint32_t kWidth = 160, kHeight = 32;
// Bytes between rows in the buffers. A row of texels takes 160 * 4 = 640 bytes, but Direct3D 12
// requires placed rows to start at multiples of 256 bytes.
constexpr std::uint64_t kRowPitch = 1024;

// Runs each test body against a real command processor. A test starts the backend, creates targets
// and records clears, moves and copies between BeginSubmission and Submit on the GPU thread, then
// reads the words back with Words and compares them on its own thread with values computed on the
// CPU.
class D3D12RenderTargetTransfersVkd3dTest : public D3D12Test {
 protected:
  // The provider moves into the backend here and comes back in StopBackend, so provider_ must not
  // be used directly in between.
  void StartBackend() {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
  }
  // The targets go first, on the GPU thread, while the cache and device that made them still
  // exist. The provider is then taken back for the base class. A second call returns at once
  // because backend_ is null by then.
  void StopBackend() {
    if (!backend_) return;
    backend_->OnGpuThread([&] { targets_.clear(); });
    provider_ = backend_->Shutdown();
    backend_.reset();
  }
  // Tests stop the backend themselves at their end; this call covers those that left early through
  // a failed ASSERT.
  void TearDown() override {
    StopBackend();
    D3D12Test::TearDown();
  }
  D3D12RenderTargetCache& cache() const { return *processor_->render_target_cache(); }
  ID3D12Device* d3d_device() const { return processor_->GetD3D12Provider()->GetDevice(); }

  // On the GPU thread.
  D3D12RenderTarget* Target(RenderTargetCache::RenderTargetKey key) {
    // targets_ owns the object, so the returned pointer stays valid when the vector grows and
    // until targets_ is cleared. Equal keys give separate targets, which the second k_32_FLOAT
    // target of the depth test relies on. A failed creation comes back as null for the caller to
    // check.
    targets_.emplace_back(cache().CreateRenderTarget(key));
    return static_cast<D3D12RenderTarget*>(targets_.back().get());
  }
  // The caller owns the returned buffer and must Release it after the GPU has finished writing. A
  // failed creation records a test failure and returns null.
  ID3D12Resource* Readback(std::uint64_t size) {
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource* buffer = nullptr;
    // Direct3D 12 requires buffers in a readback heap to be created in the copy destination state
    // and to stay there, so no barrier is recorded for them anywhere.
    EXPECT_EQ(d3d_device()->CreateCommittedResource(
                  &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                  __uuidof(ID3D12Resource), reinterpret_cast<void**>(&buffer)),
              S_OK);
    return buffer;
  }
  // Records the copy of the kWidth x kHeight top left of a 32-bit-per-pixel
  // colour target into `readback`, rows kRowPitch apart.
  void CopyTarget(D3D12RenderTarget& target, ID3D12Resource* readback) {
    // The value returned by SetResourceState serves as the state before the barrier, so the
    // target's own tracking stays in step with what is recorded. The barrier has to be submitted
    // before the copy command is written.
    processor_->PushTransitionBarrier(target.resource(),
                                      target.SetResourceState(D3D12_RESOURCE_STATE_COPY_SOURCE),
                                      D3D12_RESOURCE_STATE_COPY_SOURCE);
    processor_->SubmitBarriers();
    D3D12_RESOURCE_DESC desc;
    target.resource()->GetDesc(&desc);
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT rows;
    UINT64 row_size, total;
    // The footprint is queried for its format and width; the row pitch and the height are then
    // replaced, so that the result matches the kRowPitch * kHeight bytes the readback buffer was
    // created with.
    d3d_device()->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, &rows, &row_size, &total);
    auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
        processor_->GetDeferredCommandList().WriteCommand(
            DeferredCommandList::Command::kCopyTextureRegion,
            sizeof(DeferredCommandList::CopyTextureRegionArguments)));
    copy->destination.pResource = readback;
    copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    copy->destination.PlacedFootprint.Offset = 0;
    copy->destination.PlacedFootprint.Footprint = footprint.Footprint;
    copy->destination.PlacedFootprint.Footprint.RowPitch = UINT(kRowPitch);
    copy->source.pResource = target.resource();
    copy->source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    // The texture is as tall as the rest of EDRAM: only the top is used.
    copy->destination.PlacedFootprint.Footprint.Height = kHeight;
    copy->box = {0, 0, 0, kWidth, kHeight, 1};
    copy->has_box = 1;
  }
  // Ends the submission, awaits it and gives the words of a copied target.
  std::vector<std::uint32_t> Words(ID3D12Resource* readback, std::uint32_t width,
                                   std::uint32_t height, std::uint64_t row_pitch) {
    // Maps the buffer and strips the padding between rows, so word (x, y) ends up at y * width +
    // x. Submit has to come first, as the copies must have been executed. If mapping fails, the
    // words stay zero and the failure is already recorded. For a plain buffer, a height of 1 makes
    // the row pitch irrelevant.
    std::vector<std::uint32_t> words(std::size_t(width) * height);
    void* mapping = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    if (!mapping) return words;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(words.data() + std::size_t(y) * width,
                  static_cast<const std::uint8_t*>(mapping) + y * row_pitch, width * 4);
    }
    readback->Unmap(0, nullptr);
    return words;
  }
  // Closes the recorded commands and waits on the fence. Mapping a readback buffer or releasing an
  // upload buffer before this would race with the GPU.
  void Submit() {
    ASSERT_TRUE(processor_->EndSubmission(false));
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
  }
  // Goes through the same cache entry point as Move, with an empty transfer list, so the clear is
  // the sole work of the call. The value is the raw guest word, not a colour: for a 32-bit target
  // its low 32 bits are what the pixels must hold.
  void Clear(D3D12RenderTarget* target, std::uint64_t value, const Area& area) {
    RenderTargetCache::RenderTarget* targets[] = {target};
    const std::vector<Transfer> none;
    const Transfer::Rectangle rectangle = area.Rectangle();
    cache().PerformTransfersAndResolveClears(1, targets, &none, &value, &rectangle);
  }
  // Passes null for both the clear value and the rectangle, which leaves just the transfers to be
  // done.
  void Move(D3D12RenderTarget* dest, const std::vector<Transfer>& transfers) {
    RenderTargetCache::RenderTarget* targets[] = {dest};
    cache().PerformTransfersAndResolveClears(1, targets, &transfers, nullptr, nullptr);
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  // Must be emptied on the GPU thread before the backend shuts down.
  std::vector<std::unique_ptr<RenderTargetCache::RenderTarget>> targets_;
};

TEST_F(D3D12RenderTargetTransfersVkd3dTest, ColorResolveClearsHoldTheirWords) {
  // Created ahead of the backend, so that errors logged during its start can be counted as well.
  LogCapture log;
  StartBackend();
  struct Clear {
    std::uint64_t value;
    Area area;
  };
  struct Row {
    const char* name;
    std::uint32_t format;
    std::vector<Clear> clears;
  };
  // The first clear of each row covers the whole target and later ones overwrite parts of it, so
  // their order matters. A clear colour is passed as floats: 0xDEAD is 57005, below 2^24, and so
  // exact, while 0xFFFFFFFF would round up to 2^32. The last k_32_FLOAT area touches the bottom
  // right corner, which checks the exclusive edges.
  const Row rows[] = {
      // 16 is cleared through the integer view as 16.0; 2^24 + 1, which no
      // float holds, is drawn.
      {"k_32_FLOAT",
       14,
       {{0xDEAD, {0, 0, kWidth, kHeight}},
        {16, {8, 0, 40, 16}},
        {(1u << 24) + 1, {80, 16, 120, 24}},
        {0xFFFFFFFF, {152, 24, 160, 32}}}},
      {"k_8_8_8_8", 0, {{0x80FF4000, {0, 0, kWidth, kHeight}}, {0x01020304, {16, 8, 48, 24}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> words;
    backend_->OnGpuThread([&] {
      D3D12RenderTarget* target = Target(Key(0, kPitch, false, row.format));
      ASSERT_NE(target, nullptr);
      ID3D12Resource* readback = Readback(kRowPitch * kHeight);
      ASSERT_NE(readback, nullptr);
      ASSERT_TRUE(processor_->BeginSubmission(false));
      // Inside this body the local struct Clear hides the fixture's method, hence the explicit
      // this.
      for (const Clear& clear : row.clears) this->Clear(target, clear.value, clear.area);
      CopyTarget(*target, readback);
      Submit();
      words = Words(readback, kWidth, kHeight, kRowPitch);
      readback->Release();
    });
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint32_t expected = 0;
        for (const Clear& clear : row.clears) {
          // The loop goes on after a match so that the last clear covering the pixel wins. In the
          // k_32_FLOAT row, (10, 5) first gets 0xDEAD and then 16.
          if (clear.area.Contains(x, y)) expected = std::uint32_t(clear.value);
        }
        const std::uint32_t word = words[std::size_t(y) * kWidth + x];
        // The counter advances on each mismatch, but just the first four are printed; the total is
        // checked after the loops.
        if (word != expected && wrong++ < 4) {
          ADD_FAILURE() << "(" << x << ", " << y << "): 0x" << std::hex << word << " instead of 0x"
                        << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  StopBackend();
}

// A kD24S8 target cleared to far depth and to zero with a stencil value;
// its guest words moved into a k_32_FLOAT target (seeing them where the
// CPU EDRAM model puts them); then the words moved
// back into the depth target, whose own host depth is stored into the
// EDRAM buffer first (at each sample's element of a target at tile 0);
// finally moved out again into a second k_32_FLOAT target, which needs both
// the depth and every stencil bit to have come through.
TEST_F(D3D12RenderTargetTransfersVkd3dTest, DepthClearsTransfersAndHostDepthStore) {
  LogCapture log;
  StartBackend();
  // Filled into the whole EDRAM buffer beforehand, so that a word the host depth store should have
  // left alone is told apart from one it wrote.
  constexpr std::uint32_t kPattern = 0xDEADBEEF;
  const Area far_area = {0, 0, kWidth, kHeight};
  const Area near_area = {16, 8, 96, 24};
  // Bits 0, 2, 5 and 7 are set and the others clear, so losing one of the set bits or gaining a
  // stray one changes the word.
  constexpr std::uint32_t kNearStencil = 0xA5;
  // The guest words as the EDRAM holds them (depth keeps the halves of its
  // tile rows exchanged), and what a colour target of the same tiles sees.
  std::vector<std::uint32_t> edram_words(2 * 1280 * 2, 0);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // A guest depth word has the depth in its upper 24 bits and the stencil in the low 8. The
      // far word is therefore depth 0xFFFFFF with stencil 0, and the near word 0x000000A5 is depth
      // 0 with stencil 0xA5.
      edram_words[EdramSampleAddress(x, y, false, 0, kPitch, true, 1, 1)] =
          near_area.Contains(x, y) ? kNearStencil : 0xFFFFFF00u;
    }
  }
  // Reads the same words with colour addressing, which undoes no exchange: the word stored for
  // depth x = 16 of a tile row appears at x = 56 of the colour target, 40 samples further on.
  auto guest_word = [&](std::uint32_t x, std::uint32_t y) {
    return edram_words[EdramSampleAddress(x, y, false, 0, kPitch, false, 1, 1)];
  };
  std::vector<std::uint32_t> moved_out, moved_back, edram;
  backend_->OnGpuThread([&] {
    // With a shader stencil reference the move into the depth target would not need the
    // stencil-bit draws this test is meant to exercise.
    ASSERT_FALSE(cache().stencil_reference_output());
    D3D12RenderTarget* depth = Target(Key(0, kPitch, true, 0));
    D3D12RenderTarget* color = Target(Key(0, kPitch, false, 14));
    D3D12RenderTarget* color_again = Target(Key(0, kPitch, false, 14));
    ASSERT_TRUE(depth && color && color_again);
    const std::uint32_t edram_size = cache().edram_buffer_size();
    ID3D12Resource* readback_out = Readback(kRowPitch * kHeight);
    ID3D12Resource* readback_back = Readback(kRowPitch * kHeight);
    ID3D12Resource* readback_edram = Readback(edram_size);
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = edram_size;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource* upload = nullptr;
    // An upload heap requires its buffers to be created in, and to stay in, the generic read
    // state, so this one needs no barrier before it serves as a copy source.
    ASSERT_EQ(d3d_device()->CreateCommittedResource(
                  &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                  __uuidof(ID3D12Resource), reinterpret_cast<void**>(&upload)),
              S_OK);
    ASSERT_TRUE(readback_out && readback_back && readback_edram);
    void* mapping = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
    std::vector<std::uint32_t> pattern(edram_size / 4, kPattern);
    std::memcpy(mapping, pattern.data(), edram_size);
    upload->Unmap(0, nullptr);

    ASSERT_TRUE(processor_->BeginSubmission(false));
    DeferredCommandList& list = processor_->GetDeferredCommandList();
    // The barrier is queued by the transition and recorded by SubmitBarriers; the copy written
    // after it depends on both. The pattern must be in place before the first Move, or it would
    // wipe out the stored host depth.
    cache().TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_DEST);
    processor_->SubmitBarriers();
    list.D3DCopyBufferRegion(cache().edram_buffer(), 0, upload, 0, edram_size);
    // The whole target becomes far and then the near area replaces its middle, so each clear has
    // to keep to its rectangle. The near area crosses the tile boundaries at x = 80 and y = 16.
    Clear(depth, 0xFFFFFF00, far_area);
    Clear(depth, kNearStencil, near_area);
    // Tiles 0 up to, but not including, 4 are the 2 x 2 tiles of these targets. The destination is
    // a colour target, so there is no host depth to name.
    Move(color, {{0, 4, depth, nullptr}});
    // Naming the destination itself as the host depth source makes the cache store its current
    // depth into the EDRAM buffer before drawing over it. The EDRAM comparison at the end looks
    // for exactly that store.
    Move(depth, {{0, 4, color, depth}});
    Move(color_again, {{0, 4, depth, nullptr}});
    CopyTarget(*color, readback_out);
    CopyTarget(*color_again, readback_back);
    // Comes after the moves, since the store made by the second one is what should be read back.
    cache().TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
    processor_->SubmitBarriers();
    list.D3DCopyBufferRegion(readback_edram, 0, cache().edram_buffer(), 0, edram_size);
    Submit();
    moved_out = Words(readback_out, kWidth, kHeight, kRowPitch);
    moved_back = Words(readback_back, kWidth, kHeight, kRowPitch);
    edram = Words(readback_edram, edram_size / 4, 1, edram_size);
    // Released after Submit because the GPU uses these buffers until the recorded copies have
    // finished.
    upload->Release();
    readback_out->Release();
    readback_back->Release();
    readback_edram->Release();
  });
  ASSERT_EQ(moved_out.size(), std::size_t(kWidth) * kHeight);
  ASSERT_EQ(moved_back.size(), moved_out.size());
  std::size_t wrong_out = 0, wrong_back = 0;
  // Starts as all pattern; the loops replace the elements of the four tiles, so the rest of the
  // buffer is checked for stray writes.
  std::vector<std::uint32_t> expected_edram(edram.size(), kPattern);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Both colour targets must show the same words: the second differs from the first if the
      // round trip through the depth target lost depth or stencil.
      const std::uint32_t expected = guest_word(x, y);
      const std::uint32_t out = moved_out[std::size_t(y) * kWidth + x];
      const std::uint32_t back = moved_back[std::size_t(y) * kWidth + x];
      if (out != expected && wrong_out++ < 4) {
        ADD_FAILURE() << "moved out (" << x << ", " << y << "): 0x" << std::hex << out;
      }
      if (back != expected && wrong_back++ < 4) {
        ADD_FAILURE() << "moved back and out (" << x << ", " << y << "): 0x" << std::hex << back;
      }
      // The host depth as the depth SRV reads it: 1 or 0.
      const float depth = near_area.Contains(x, y) ? 0.0f : 1.0f;
      std::uint32_t bits;
      std::memcpy(&bits, &depth, 4);
      // The store keeps samples in plain order inside a tile, without the exchanged halves. For
      // (100, 20) the tile is 1 * 2 + 1 = 3 and the element 3 * 1280 + 4 * 80 + 20 = 4180.
      const std::uint32_t tile = (y / 16) * kPitch + x / 80;
      expected_edram[std::size_t(tile) * 1280 + (y % 16) * 80 + x % 80] = bits;
    }
  }
  EXPECT_EQ(wrong_out, 0u);
  EXPECT_EQ(wrong_back, 0u);
  std::size_t wrong_edram = 0;
  for (std::size_t i = 0; i < edram.size(); ++i) {
    if (edram[i] != expected_edram[i] && wrong_edram++ < 4) {
      ADD_FAILURE() << "EDRAM word " << i << ": 0x" << std::hex << edram[i] << " instead of 0x"
                    << expected_edram[i];
    }
  }
  EXPECT_EQ(wrong_edram, 0u);
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  StopBackend();
}

// A depth target of each sample count takes distinct depths into every
// sample from a single-sampled colour target of the same tiles, then gives
// its host depth to the EDRAM buffer through the store of its sample count
// before a transfer from other contents overwrites it: each sample's depth lands at the
// element of its grid position, which is where the transfers look for it.
TEST_F(D3D12RenderTargetTransfersVkd3dTest, HostDepthStoresKeepEverySample) {
  struct Row {
    const char* name;
    MsaaSamples samples;
  };
  const Row rows[] = {
      {"1x", MsaaSamples::k1X},
      {"2x on 4 samples", MsaaSamples::k2X},
      {"4x", MsaaSamples::k4X},
  };
  LogCapture log;
  StartBackend();
  constexpr std::uint32_t kPattern = 0xDEADBEEF;
  // Distinct 24-bit depths, stencil 0, in the source's pixels.
  auto source_word = [](std::uint32_t x, std::uint32_t y) {
    return (((x * 0x9E3779B1u) ^ (y * 0x85EBCA77u)) & 0xFFFFFF00u) | 0x100u;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> edram;
    backend_->OnGpuThread([&] {
      // Without native 2x support a 2x target is held in 4 host samples, which is the case the
      // second row is named after.
      ASSERT_FALSE(cache().msaa_2x_supported());
      RenderTargetCache::RenderTargetKey depth_key = Key(0, kPitch, true, 0);
      // The tile pitch stays the same for each sample count, so all three rows cover the same 160
      // x 32 grid of samples and can share the checks below.
      depth_key.msaa_samples = std::uint32_t(row.samples);
      D3D12RenderTarget* depth = Target(depth_key);
      D3D12RenderTarget* color = Target(Key(0, kPitch, false, 14));
      ASSERT_TRUE(depth && color);
      const std::uint32_t edram_size = cache().edram_buffer_size();
      ID3D12Resource* readback = Readback(edram_size);
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_UPLOAD;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      desc.Width = edram_size;
      desc.Height = 1;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      ID3D12Resource* upload = nullptr;
      ASSERT_EQ(d3d_device()->CreateCommittedResource(
                    &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&upload)),
                S_OK);
      ASSERT_TRUE(readback && upload);
      // The EDRAM pattern first, the source's texels after it.
      constexpr std::uint64_t kTexelsOffset = 0x100000;
      void* mapping = nullptr;
      ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
      auto* words = static_cast<std::uint32_t*>(mapping);
      std::fill(words, words + kTexelsOffset / 4, kPattern);
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          // The byte offset is turned into a word index: pixel (2, 1) goes to (0x100000 + 1024) /
          // 4 + 2 = 262402.
          words[(kTexelsOffset + y * kRowPitch) / 4 + x] = source_word(x, y);
        }
      }
      upload->Unmap(0, nullptr);

      ASSERT_TRUE(processor_->BeginSubmission(false));
      DeferredCommandList& list = processor_->GetDeferredCommandList();
      cache().TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_DEST);
      // The colour target receives its texels by a direct copy instead of a clear, as a clear
      // could not give each pixel its own value.
      processor_->PushTransitionBarrier(color->resource(),
                                        color->SetResourceState(D3D12_RESOURCE_STATE_COPY_DEST),
                                        D3D12_RESOURCE_STATE_COPY_DEST);
      processor_->SubmitBarriers();
      list.D3DCopyBufferRegion(cache().edram_buffer(), 0, upload, 0, kTexelsOffset);
      auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                            sizeof(DeferredCommandList::CopyTextureRegionArguments)));
      copy->destination.pResource = color->resource();
      copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      copy->source.pResource = upload;
      copy->source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      copy->source.PlacedFootprint.Offset = kTexelsOffset;
      copy->source.PlacedFootprint.Footprint = {DXGI_FORMAT_R32_TYPELESS, kWidth, kHeight, 1,
                                                UINT(kRowPitch)};
      copy->has_box = 0;
      // Brings a different depth to the samples. No host depth source is named yet, so this move
      // stores nothing and the pattern is still intact afterwards.
      Move(depth, {{0, 4, color, nullptr}});
      // What the next transfer brings differs from the depth it stores.
      Clear(color, 0x12345600, {0, 0, kWidth, kHeight});
      // The depth target is now its own host depth source, so the distinct depths are stored
      // before 0x12345600 replaces them. If the store came after the draw, the buffer would hold
      // one uniform depth.
      Move(depth, {{0, 4, color, depth}});
      cache().TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor_->SubmitBarriers();
      list.D3DCopyBufferRegion(readback, 0, cache().edram_buffer(), 0, kTexelsOffset);
      Submit();
      edram = Words(readback, std::uint32_t(kTexelsOffset / 4), 1, kTexelsOffset);
      upload->Release();
      readback->Release();
    });
    ASSERT_EQ(edram.size(), std::size_t(0x100000 / 4));
    // Which source pixel holds the EDRAM sample of each depth grid position.
    std::vector<std::uint32_t> word_at_address(2 * 1280 * 2);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // Laid out by colour addressing, because the words came from a colour target; the lookup
        // further down reads them with depth addressing.
        word_at_address[EdramSampleAddress(x, y, false, 0, kPitch, false, 1, 1)] =
            source_word(x, y);
      }
    }
    std::size_t wrong = 0, stored = 0;
    for (std::size_t i = 0; i < edram.size(); ++i) {
      // Elements beyond the four tiles must still hold the pattern, which catches a store running
      // past the target.
      if (i >= word_at_address.size()) {
        if (edram[i] != kPattern && wrong++ < 4) {
          ADD_FAILURE() << "word " << i << " past the target: 0x" << std::hex << edram[i];
        }
        continue;
      }
      // Element i is grid sample (x, y) of the depth target at tile 0.
      const auto tile = std::uint32_t(i / 1280);
      // Inverts the element formula: i = 4180 is in tile 3, with gx = 80 + 20 = 100 and gy = 16 +
      // 340 / 80 = 20.
      const std::uint32_t gx = (tile % kPitch) * 80 + std::uint32_t(i % 80);
      const std::uint32_t gy = (tile / kPitch) * 16 + std::uint32_t(i % 1280 / 80);
      // Finds the guest word that the transfer put into this grid sample, then shifts out the
      // stencil byte.
      const std::uint32_t depth24 =
          word_at_address[EdramSampleAddress(gx, gy, false, 0, kPitch, true, 1, 1)] >> 8;
      float got;
      std::memcpy(&got, &edram[i], 4);
      // A 24-bit depth is normalised by 2^24 - 1. The conversion of depth24 to float is exact,
      // because a float holds 24 significant bits.
      const float want = float(depth24) / 16777215.0f;
      ++stored;
      // Within one 24-bit step.
      if (!(std::abs(got - want) <= 1.0f / 16777215.0f) && wrong++ < 4) {
        ADD_FAILURE() << "element " << i << " (grid " << gx << ", " << gy << "): " << got
                      << " instead of " << want;
      }
    }
    EXPECT_EQ(wrong, 0u);
    // Confirms that all 160 * 32 = 5120 elements were compared as depths.
    EXPECT_EQ(stored, std::size_t(kWidth) * kHeight);
    // Frees this row's targets on the GPU thread before the next row creates its own.
    backend_->OnGpuThread([&] { targets_.clear(); });
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  StopBackend();
}

// The bit-exact clearing pipelines of multisampled k_32_FLOAT targets, as
// resolve clears draw them: every sample at 4x, and for 2x on 4 samples only
// samples 0 and 3. The samples are read back by the 4-sample host depth
// store through a float view of the target, which takes these bits as
// they are.
TEST_F(D3D12RenderTargetTransfersVkd3dTest, DrawnClearsWriteTheSamplesTheirMaskNames) {
  struct Row {
    const char* name;
    MsaaSamples samples;
    // Host pixels of 2 x 2 tiles.
    std::uint32_t width;
    // Bit s stands for host sample s, so 0b1001 names samples 0 and 3.
    std::uint32_t written_samples;
  };
  const Row rows[] = {
      {"4x", MsaaSamples::k4X, 80, 0b1111},
      {"2x on 4 samples", MsaaSamples::k2X, 160, 0b1001},
  };
  // The first clear can be a float; the second cannot, and is drawn.
  constexpr std::uint32_t kBefore = 0x3F000000, kDrawn = 0x3F800001;
  const Area drawn = {8, 0, 40, 8};
  LogCapture log;
  StartBackend();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> edram;
    // The store's grid: 2 columns and 2 rows per pixel, in tiles of 80.
    const std::uint32_t grid_pitch = row.width * 2 / 80;
    backend_->OnGpuThread([&] {
      ASSERT_FALSE(cache().msaa_2x_supported());
      RenderTargetCache::RenderTargetKey key = Key(0, kPitch, false, 14);
      key.msaa_samples = std::uint32_t(row.samples);
      D3D12RenderTarget* target = Target(key);
      ASSERT_NE(target, nullptr);
      D3D12_RESOURCE_DESC target_desc;
      target->resource()->GetDesc(&target_desc);
      ASSERT_EQ(target_desc.SampleDesc.Count, 4u);
      const std::uint32_t edram_size = cache().edram_buffer_size();
      ID3D12Resource* readback = Readback(edram_size);
      ASSERT_NE(readback, nullptr);
      ASSERT_TRUE(processor_->BeginSubmission(false));
      // Has to reach all four host samples, including samples 1 and 2 of the 2x target: the check
      // expects kBefore in whatever the drawn clear leaves out.
      Clear(target, kBefore, {0, 0, row.width, 16});
      Clear(target, kDrawn, drawn);

      DeferredCommandList& list = processor_->GetDeferredCommandList();
      D3D12CommandProcessor::DescriptorHandlePair descriptors[2];
      // The first descriptor becomes the view of the target, the second that of the EDRAM buffer.
      // In each pair, first is the CPU handle the view is written through and second the GPU
      // handle bound later.
      ASSERT_TRUE(processor_->RequestOneUseSingleViewDescriptors(2, descriptors));
      D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
      srv.Format = DXGI_FORMAT_R32_FLOAT;
      srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
      srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      d3d_device()->CreateShaderResourceView(target->resource(), &srv, descriptors[0].first);
      cache().WriteEdramUintPow2UAVDescriptor(descriptors[1].first, 4);
      *static_cast<ID3D12RootSignature**>(list.WriteCommand(
          DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
          cache().host_depth_store_root_signature();
      // Root parameters 1 and 2 take the two descriptors in order; parameter 0 is left for the
      // constants. The bindings follow the root signature because Direct3D 12 discards them when a
      // different one is set.
      for (std::uint32_t table = 1; table <= 2; ++table) {
        auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
            list.WriteCommand(DeferredCommandList::Command::kSetComputeRootDescriptorTable,
                              sizeof(DeferredCommandList::RootAddressArguments)));
        arguments->parameter = table;
        arguments->address = descriptors[table - 1].second.ptr;
      }
      RenderTargetCache::HostDepthStoreRectangleConstant rectangle;
      // Widths are passed in units of 8 pixels, less one: 80 gives 9 and 160 gives 19.
      rectangle.width_pixels_div_8_minus_1 = row.width / 8 - 1;
      const std::uint32_t constants[2] = {rectangle.constant, grid_pitch | (1u << 10) | (1u << 13)};
      // The record is one block, the header followed by its two 32-bit constants, which is why 8
      // bytes are added to its size.
      auto* constant_record = static_cast<std::uint8_t*>(
          list.WriteCommand(DeferredCommandList::Command::kSetComputeRoot32BitConstants,
                            sizeof(DeferredCommandList::Root32BitConstantsArguments) + 8));
      const DeferredCommandList::Root32BitConstantsArguments header = {0, 2, 0};
      std::memcpy(constant_record, &header, sizeof(header));
      std::memcpy(constant_record + sizeof(header), constants, sizeof(constants));
      cache().TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      processor_->PushTransitionBarrier(
          target->resource(),
          target->SetResourceState(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE),
          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
      processor_->SubmitBarriers();
      // The 4-sample store is used for both rows, as both targets have 4 host samples. The
      // dispatch rounds its columns up: 80 pixels give (20 + 7) / 8 = 3 groups and 160 give (40 +
      // 7) / 8 = 5, each with 4 rows of groups.
      processor_->SetExternalPipeline(cache().host_depth_store_pipeline(2));
      *static_cast<DeferredCommandList::DispatchArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kDispatch,
                            sizeof(DeferredCommandList::DispatchArguments))) = {
          (row.width * 2 / 8 + 7) / 8, 32 / 8, 1};
      // The dispatch was recorded here and not by the cache, so the cache has to be told of the
      // unordered writes before it moves the buffer to the copy source state.
      cache().MarkEdramBufferModified(
          D3D12RenderTargetCache::EdramBufferModificationStatus::kAsUnordered);
      cache().TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
      processor_->SubmitBarriers();
      list.D3DCopyBufferRegion(readback, 0, cache().edram_buffer(), 0, edram_size);
      Submit();
      // Sized for the wider grid of 4 x 2 tiles, 10240 words; the 4x row uses the first half.
      edram = Words(readback, 4 * 1280 * 2, 1, edram_size);
      readback->Release();
    });
    std::size_t wrong = 0, drawn_samples = 0;
    for (std::uint32_t py = 0; py < 16; ++py) {
      for (std::uint32_t px = 0; px < row.width; ++px) {
        for (std::uint32_t s = 0; s < 4; ++s) {
          // Bit 0 of the sample number picks the column and bit 1 the row, so samples 0 and 3 lie
          // on the diagonal of the pixel's 2 x 2 block.
          const std::uint32_t gx = 2 * px + (s & 1), gy = 2 * py + (s >> 1);
          // For pixel (50, 9), sample 3 and a grid pitch of 4, the grid position is (101, 19), the
          // tile 1 * 4 + 1 = 5 and the element 5 * 1280 + 3 * 80 + 21 = 6661.
          const std::uint32_t element =
              ((gy / 16) * grid_pitch + gx / 80) * 1280 + (gy % 16) * 80 + gx % 80;
          const bool written = drawn.Contains(px, py) && ((row.written_samples >> s) & 1);
          drawn_samples += written;
          const std::uint32_t expected = written ? kDrawn : kBefore;
          ASSERT_LT(element, edram.size());
          if (edram[element] != expected && wrong++ < 4) {
            ADD_FAILURE() << "pixel (" << px << ", " << py << ") sample " << s << ": 0x" << std::hex
                          << edram[element] << " instead of 0x" << expected;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    // Guards the expectation itself: the area has 32 * 8 = 256 pixels, so 1024 samples must count
    // as drawn at 4x and 512 at 2x.
    EXPECT_EQ(drawn_samples, std::size_t(32 * 8) * (row.written_samples == 0b1111 ? 4 : 2));
    backend_->OnGpuThread([&] { targets_.clear(); });
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
  StopBackend();
}

}  // namespace
}  // namespace qel::test
