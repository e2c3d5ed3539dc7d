// Guest codes that must come back exactly through the Direct3D 12
// render-target cache: unorm24 resolve clear depths (on the CPU for every
// code, and cleared, dumped and read back on vkd3d), and every 8-bit code
// of k_8_8_8_8_GAMMA kept in its linear UNORM16 storage, through a dump and
// through a direct resolve into guest memory.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/util/draw.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/xenos.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/edram_model.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::RenderTargetCache;
using graphics::d3d12::D3D12RenderTargetCache;
using graphics::d3d12::DeferredCommandList;
using graphics::xenos::DepthRenderTargetFormat;
using D3D12RenderTarget = D3D12RenderTargetCache::D3D12RenderTarget;

constexpr std::uint32_t kEdramBytes = D3D12RenderTargetCache::kEdramSizeBytes;

// The transfer shaders' unorm24 host depth, step by step in single
// precision as the shader runs it: (e + e * 2^-24) * 2^-24, one float up
// where d * 16777215 is below e.
float ShaderHostDepth(std::uint32_t e) {
  const volatile float ef = float(e);
  const volatile float quarter = ef * 0x1p-24f;
  const volatile float sum = ef + quarter;
  const volatile float d = sum * 0x1p-24f;
  const volatile float scaled = d * 16777215.0f;
  return scaled < ef ? std::nextafter(float(d), 2.0f) : float(d);
}
// The code a host storing unorm24 depth writes for `depth`, rounding
// d * 16777215 to nearest or truncating it (both are allowed).
std::uint32_t Unorm24Stored(float depth, bool truncating) {
  const double scaled = double(depth) * 16777215.0;  // Exact: 24 x 24 bits.
  return std::uint32_t(truncating ? std::floor(scaled) : std::nearbyint(scaled));
}
// The code lavapipe's sampling of stored `code` reads back as, through
// roundEven(d * 16777215) in single precision: it samples code *
// float(1 / 16777215), up to 2^-23 above the quotient.
std::uint32_t Unorm24SampledAsSingleProduct(std::uint32_t code) {
  const volatile float scale = 1.0f / 16777215.0f;
  const volatile float depth = float(code) * scale;
  const volatile float scaled = depth * 16777215.0f;
  return std::uint32_t(std::nearbyint(float(scaled)));
}

// Every 24-bit code: the resolve clear depth is the transfer shaders' host
// depth bit for bit, a unorm24 target stores the code from it whether it
// rounds or truncates, and a float one read back in single precision gives
// the code.
TEST(D3D12ResolveClearDepth, EveryUnorm24CodeLandsOnItUnderEitherConversion) {
  std::uint32_t wrong = 0;
  for (std::uint32_t e = 0; e < (1u << 24); ++e) {
    const float depth = D3D12RenderTargetCache::GetResolveClearDepth(
        DepthRenderTargetFormat::kD24S8, std::uint64_t(e) << 8 | 0xA5);
    const float shader = ShaderHostDepth(e);
    const bool lands =
        std::bit_cast<std::uint32_t>(depth) == std::bit_cast<std::uint32_t>(shader) &&
        Unorm24Stored(depth, false) == e && Unorm24Stored(depth, true) == e &&
        std::uint32_t(std::nearbyint(depth * 16777215.0f)) == e;
    if (!lands && wrong++ < 6) {
      ADD_FAILURE() << fmt::format(
          "code 0x{:06X}: {:a} (shader {:a}), stored 0x{:06X} rounded, 0x{:06X} truncated", e,
          depth, shader, Unorm24Stored(depth, false), Unorm24Stored(depth, true));
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(
      D3D12RenderTargetCache::GetResolveClearDepth(DepthRenderTargetFormat::kD24S8, 0xFFFFFF00u),
      1.0f);
  EXPECT_EQ(D3D12RenderTargetCache::GetResolveClearDepth(DepthRenderTargetFormat::kD24S8, 0xFF),
            0.0f);
}

// The cache with the base's ownership calls open to the test.
class OwnershipRenderTargetCache final : public D3D12RenderTargetCache {
 public:
  explicit OwnershipRenderTargetCache(D3D12BackendCommandProcessor& processor)
      : D3D12RenderTargetCache(processor.register_file(), processor.guest_memory(),
                               processor.trace_writer(), 1, 1, processor, false) {}
  using RenderTargetCache::ChangeOwnership;
  using RenderTargetCache::GetOrCreateRenderTarget;
};

// Targets of 2 x 2 tiles at tile 300: 160 x 32 pixels.
constexpr std::uint32_t kBase = 300, kPitch = 2, kTileRows = 2;
constexpr std::uint32_t kWidth = kPitch * 80, kHeight = kTileRows * 16;

class D3D12RenderTargetCodesVkd3dTest : public D3D12Test {
 protected:
  void StartBackend() {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    backend_->OnGpuThread([&] {
      auto made = std::make_unique<OwnershipRenderTargetCache>(*processor_);
      ASSERT_TRUE(made->Initialize());
      cache_ = made.get();
      processor_->ReplaceRenderTargetCache(std::move(made));
    });
    ASSERT_NE(cache_, nullptr);
  }
  void TearDown() override {
    if (backend_) {
      backend_->OnGpuThread([&] { cache_->ClearCache(); });
      provider_ = backend_->Shutdown();
      backend_.reset();
    }
    D3D12Test::TearDown();
  }
  ID3D12Device* d3d_device() const { return processor_->GetD3D12Provider()->GetDevice(); }
  static RenderTargetCache::RenderTargetKey Key(bool is_depth, std::uint32_t format) {
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = kBase;
    key.pitch_tiles_at_32bpp = kPitch;
    key.is_depth = is_depth;
    key.resource_format = format;
    return key;
  }
  // k_8_8_8_8_GAMMA at 1x with each pixel's guest word from `word`, stored
  // as the guest's draws leave it: red, green and blue as the nearest
  // unorm16 to the code's point on the curve, alpha as code * 257.
  D3D12RenderTarget* MakeGammaTarget(std::uint32_t (*word)(std::uint32_t, std::uint32_t)) {
    D3D12RenderTarget* target = nullptr;
    backend_->OnGpuThread([&] {
      target = static_cast<D3D12RenderTarget*>(cache_->GetOrCreateRenderTarget(Key(false, 1)));
    });
    if (!target) return nullptr;
    constexpr std::uint64_t kRowPitch = kWidth * 8;
    ID3D12Resource* upload = qel::test::CreateD3D12Buffer(d3d_device(), D3D12_HEAP_TYPE_UPLOAD, kRowPitch * kHeight,
                                        D3D12_RESOURCE_STATE_GENERIC_READ);
    if (!upload) return nullptr;
    void* mapping = nullptr;
    EXPECT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint32_t w = word(x, y);
        std::uint16_t texel[4];
        for (std::uint32_t i = 0; i < 3; ++i) {
          const float linear =
              graphics::xenos::PWLGammaToLinear(float((w >> (8 * i)) & 0xFF) / 255.0f);
          texel[i] = std::uint16_t(std::lround(linear * 65535.0f));
        }
        texel[3] = std::uint16_t((w >> 24) * 257);
        std::memcpy(static_cast<std::uint8_t*>(mapping) + y * kRowPitch + x * 8, texel, 8);
      }
    }
    upload->Unmap(0, nullptr);
    D3D12_RESOURCE_DESC desc;
    target->resource()->GetDesc(&desc);
    const D3D12_RESOURCE_STATES state = target->resource_state();
    RunD3D12Commands(*processor_->GetD3D12Provider(), [&](ID3D12GraphicsCommandList* list) {
      D3D12_RESOURCE_BARRIER barrier = {};
      barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barrier.Transition.pResource = target->resource();
      barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      barrier.Transition.StateBefore = state;
      barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
      if (state != D3D12_RESOURCE_STATE_COPY_DEST) list->ResourceBarrier(1, &barrier);
      D3D12_TEXTURE_COPY_LOCATION to = {}, from = {};
      to.pResource = target->resource();
      to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      from.pResource = upload;
      from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      from.PlacedFootprint.Footprint = {desc.Format, kWidth, kHeight, 1, UINT(kRowPitch)};
      list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    });
    target->SetResourceState(D3D12_RESOURCE_STATE_COPY_DEST);
    upload->Release();
    return target;
  }
  // Within a submission on the GPU thread: the EDRAM buffer's copy into
  // `readback`.
  void CopyEdram(ID3D12Resource* readback) {
    cache_->TransitionEdramBuffer(D3D12_RESOURCE_STATE_COPY_SOURCE);
    processor_->SubmitBarriers();
    processor_->GetDeferredCommandList().D3DCopyBufferRegion(readback, 0, cache_->edram_buffer(), 0,
                                                             kEdramBytes);
  }
  std::vector<std::uint32_t> Words(ID3D12Resource* readback) {
    std::vector<std::uint32_t> words(kEdramBytes / 4);
    void* mapping = nullptr;
    EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
    if (mapping) std::memcpy(words.data(), mapping, kEdramBytes);
    readback->Unmap(0, nullptr);
    return words;
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  OwnershipRenderTargetCache* cache_ = nullptr;
};

// Resolve clears of a kD24S8 target (D24_UNORM_S8_UINT on this host) in
// blocks of 8 x 8 pixels, each to its own code: the ends, every power of
// two, odd codes from 2^22 to 2^23 (0x654321 among them) and random codes.
// Dumped into EDRAM, each block's word holds its stencil and its code as
// this host samples the stored code: every block to the nearest float, or
// every block as the single product (which raises some codes by one, and
// tells a code stored one low apart from it).
TEST_F(D3D12RenderTargetCodesVkd3dTest, UnormDepthResolveClearsDumpAsTheirCodes) {
  LogCapture log;
  StartBackend();
  std::vector<std::uint32_t> codes = {0,        0x654321, 0x400001, 0x555555,
                                      0x7FFFFF, 0xFFFFFE, 0xFFFFFF};
  for (std::uint32_t k = 0; k < 24; ++k) codes.push_back(1u << k);
  std::mt19937 random(2026);
  while (codes.size() < (kWidth / 8) * (kHeight / 8)) {
    // Half odd codes from 2^22 to 2^23, half anything.
    codes.push_back(codes.size() % 2 ? ((random() & 0x3FFFFF) | 0x400001) : (random() & 0xFFFFFF));
  }
  auto block = [](std::uint32_t x, std::uint32_t y) { return (y / 8) * (kWidth / 8) + x / 8; };
  auto stencil = [](std::uint32_t index) { return (index * 37 + 11) & 0xFF; };

  ID3D12Resource* readback = qel::test::CreateD3D12Buffer(d3d_device(), D3D12_HEAP_TYPE_READBACK, kEdramBytes,
                                        D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(readback, nullptr);
  bool dumped = false;
  backend_->OnGpuThread([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const RenderTargetCache::RenderTargetKey key = Key(true, 0);
    RenderTargetCache::RenderTarget* target = cache_->GetOrCreateRenderTarget(key);
    ASSERT_NE(target, nullptr);
    cache_->ChangeOwnership(key, 0, kPitch * kTileRows, nullptr);
    const std::vector<RenderTargetCache::Transfer> none;
    for (std::uint32_t i = 0; i < codes.size(); ++i) {
      const std::uint64_t value = std::uint64_t(codes[i]) << 8 | stencil(i);
      const RenderTargetCache::Transfer::Rectangle rectangle = {(i % (kWidth / 8)) * 8,
                                                                (i / (kWidth / 8)) * 8, 8, 8};
      cache_->PerformTransfersAndResolveClears(1, &target, &none, &value, &rectangle);
    }
    dumped = cache_->DumpRenderTargets(kBase, kPitch, kTileRows, kPitch);
    CopyEdram(readback);
    ASSERT_TRUE(processor_->EndSubmission(false));
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
  });
  EXPECT_TRUE(dumped);
  const std::vector<std::uint32_t> words = Words(readback);
  readback->Release();
  // The codes must tell the two samplings apart, or the check shows less.
  std::size_t distinct = 0;
  for (const std::uint32_t code : codes) distinct += Unorm24SampledAsSingleProduct(code) != code;
  ASSERT_GT(distinct, 10u);
  std::size_t matching[2] = {}, wrong_stencil = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t i = block(x, y);
      const std::uint32_t got = words[EdramSampleAddress(x, y, false, kBase, kPitch, true, 1, 1)];
      matching[0] += got >> 8 == codes[i];
      matching[1] += got >> 8 == Unorm24SampledAsSingleProduct(codes[i]);
      wrong_stencil += (got & 0xFF) != stencil(i);
    }
  }
  const std::size_t pixels = std::size_t(kWidth) * kHeight;
  const bool nearest = matching[0] == pixels;
  EXPECT_TRUE(nearest || matching[1] == pixels)
      << matching[0] << " pixels as their codes, " << matching[1]
      << " as the single-product sampling of them, of " << pixels;
  EXPECT_EQ(wrong_stencil, 0u);
  if (!nearest && matching[1] != pixels) {
    std::size_t reported = 0;
    for (std::uint32_t i = 0; i < codes.size() && reported < 6; ++i) {
      const std::uint32_t x = (i % (kWidth / 8)) * 8, y = (i / (kWidth / 8)) * 8;
      const std::uint32_t got = words[EdramSampleAddress(x, y, false, kBase, kPitch, true, 1, 1)];
      if (got >> 8 == Unorm24SampledAsSingleProduct(codes[i])) continue;
      ++reported;
      ADD_FAILURE() << fmt::format("block {}: cleared to 0x{:06X}, dumped as 0x{:06X}", i, codes[i],
                                   got >> 8);
    }
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
}

// Red, green and blue take every 8-bit code over the target; alpha any.
std::uint32_t GammaWord(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t index = y * kWidth + x;
  std::uint32_t word = ((index * 0x9E3779B1u) >> 8) & 0xFF000000u;
  for (std::uint32_t i = 0; i < 3; ++i) word |= ((index * (2 * i + 1) + 85 * i) & 0xFF) << (8 * i);
  return word;
}

// Every code stored in k_8_8_8_8_GAMMA's linear UNORM16 storage as the
// nearest unorm16 to its point on the curve is dumped back as that code;
// the float product of a code's own point can land just under the code,
// which the truncating encode alone lowers by one.
TEST_F(D3D12RenderTargetCodesVkd3dTest, GammaStorageOfEveryCodeDumpsAsTheCode) {
  LogCapture log;
  StartBackend();
  ASSERT_TRUE(cache_->gamma_render_target_as_unorm16());
  D3D12RenderTarget* target = MakeGammaTarget(GammaWord);
  ASSERT_NE(target, nullptr);
  ID3D12Resource* readback = qel::test::CreateD3D12Buffer(d3d_device(), D3D12_HEAP_TYPE_READBACK, kEdramBytes,
                                        D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_NE(readback, nullptr);
  bool dumped = false;
  backend_->OnGpuThread([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache_->ChangeOwnership(Key(false, 1), 0, kPitch * kTileRows, nullptr);
    dumped = cache_->DumpRenderTargets(kBase, kPitch, kTileRows, kPitch);
    CopyEdram(readback);
    ASSERT_TRUE(processor_->EndSubmission(false));
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
  });
  EXPECT_TRUE(dumped);
  const std::vector<std::uint32_t> words = Words(readback);
  readback->Release();
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t got = words[EdramSampleAddress(x, y, false, kBase, kPitch, false, 1, 1)];
      if (got != GammaWord(x, y) && wrong++ < 6) {
        ADD_FAILURE() << fmt::format("({}, {}): 0x{:08X}, written as 0x{:08X}", x, y, got,
                                     GammaWord(x, y));
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
}

// A direct resolve of the same storage into k_8_8_8_8 guest memory: the
// bytes are the model's copy of the codes' EDRAM words.
TEST_F(D3D12RenderTargetCodesVkd3dTest, GammaStorageResolvesDirectlyAsTheCodes) {
  ScopedSetting readback("readback_resolve", "full");
  ScopedSetting direct("direct_host_resolve", "true");
  LogCapture log;
  StartBackend();
  ASSERT_TRUE(cache_->gamma_render_target_as_unorm16());
  constexpr std::uint32_t kVertexAddress = 0x8000, kDestAddress = 0x100000;
  memory::Memory& memory = backend_->runtime().memory();
  const float rectangle[6] = {0, 0, float(kWidth), 0, 0, float(kHeight)};
  for (int i = 0; i < 6; ++i) {
    StoreBigEndian(memory.TranslatePhysical(kVertexAddress + 4 * i),
                   std::bit_cast<std::uint32_t>(rectangle[i]));
  }
  std::memset(memory.TranslatePhysical(kDestAddress), 0, 0x10000);
  D3D12RenderTarget* target = MakeGammaTarget(GammaWord);
  ASSERT_NE(target, nullptr);
  graphics::draw_util::ResolveInfo info = {};
  graphics::draw_util::ResolveCopyShaderConstants constants = {};
  graphics::draw_util::ResolveCopyShaderIndex shader = {};
  bool copied = false;
  backend_->OnGpuThread([&] {
    processor_->WriteRegister(graphics::PA_SU_VTX_CNTL, 1);
    processor_->WriteRegister(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    processor_->WriteRegister(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
    processor_->WriteRegister(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
    processor_->WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
    processor_->WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
    processor_->WriteRegister(graphics::RB_SURFACE_INFO, kWidth);
    processor_->WriteRegister(graphics::RB_COLOR_INFO, kBase | (1u << 16));
    processor_->WriteRegister(graphics::RB_COPY_CONTROL, 0);
    processor_->WriteRegister(graphics::RB_COPY_DEST_BASE, kDestAddress);
    processor_->WriteRegister(graphics::RB_COPY_DEST_PITCH, kWidth | (kHeight << 16));
    processor_->WriteRegister(graphics::RB_COPY_DEST_INFO, 6u << 7);
    ASSERT_TRUE(
        graphics::draw_util::GetResolveInfo(processor_->register_file(), processor_->guest_memory(),
                                            processor_->trace_writer(), 1, 1, false, false, info));
    std::uint32_t groups_x, groups_y;
    shader = info.GetCopyShader(1, 1, constants, groups_x, groups_y);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache_->ChangeOwnership(Key(false, 1), 0, kPitch * kTileRows, nullptr);
    copied = processor_->IssueCopy();
    processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
  });
  ASSERT_TRUE(copied);
  ASSERT_NE(shader, graphics::draw_util::ResolveCopyShaderIndex::kUnknown);
  const std::uint32_t length = info.copy_dest_extent_length;
  ASSERT_NE(length, 0u);
  std::vector<std::uint32_t> edram(kEdramBytes / 4, 0);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      edram[EdramSampleAddress(x, y, false, kBase, kPitch, false, 1, 1)] = GammaWord(x, y);
    }
  }
  EdramResolveConstants model_constants;
  model_constants.edram_info = constants.edram_info.packed;
  model_constants.coordinate_info = constants.coordinate_info.packed;
  model_constants.dest_info = constants.dest_info;
  model_constants.dest_coordinate_info = constants.dest_coordinate_info.packed;
  model_constants.dest_base = constants.dest_base - info.copy_dest_extent_start;
  std::vector<std::uint8_t> expected(length, 0);
  EdramResolveCopyTexels(edram, std::uint32_t(shader), model_constants, info.height_div_8, 1, 1,
                         expected);
  const std::uint8_t* guest = memory.TranslatePhysical(info.copy_dest_extent_start);
  std::size_t mismatches = 0, nonzero = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    nonzero += expected[i] != 0;
    if (guest[i] != expected[i] && mismatches++ < 6) {
      ADD_FAILURE() << "byte " << i << ": " << int(guest[i]) << ", model " << int(expected[i]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(nonzero, std::size_t(length) / 2);
  EXPECT_EQ(log.Count(spdlog::level::err, "D3D12RenderTargetCache"), 0);
}

}  // namespace
}  // namespace qel::test
