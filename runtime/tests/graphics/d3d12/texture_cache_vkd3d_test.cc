// The Direct3D 12 texture cache on vkd3d and lavapipe, with the validation
// layer on: for every guest format with a host format, a 4x4 texture made
// by the cache, filled with host texels from guest memory by the test's
// stand-in loader (a copy out of the shared memory buffer), viewed through
// the cache's view of its binding and sampled by an assembled compute
// shader with the cache's sampler; the values read must be the texels
// written, through the format's swizzle. Unbound fetches read zeros.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "texture_cache_test_util.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/texture_format.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_shaders.h"

namespace qel::test {
namespace {

namespace dxbc = graphics::dxbc;
using graphics::DxbcShader;
using graphics::TextureCache;
using graphics::d3d12::D3D12TextureCache;
using graphics::d3d12::DeferredCommandList;
using graphics::xenos::TextureFormat;
using D3D12Texture = D3D12TextureCache::D3D12Texture;
using Texel = std::array<float, 4>;

// Takes one guest format at a time from bytes in guest memory to floats read back from a shader,
// and compares those with values computed on the CPU. Image builds the bytes and Expected decodes
// the same bytes, both steered by one Layout row, so a change to the layout of one must be made in
// the other. The cache records its load in the command processor's submission, which has to be
// ended before the test's own command list samples the texture. The descriptor heaps and the
// output buffer are shared by all passes and rewritten in each one.
constexpr std::uint32_t kSize = 4;
// Direct3D 12 wants the row pitch of a buffer footprint to be a multiple of 256. The widest row
// here, four 16-byte texels, takes 64 bytes, so the rest of each row is padding.
constexpr std::uint32_t kRowPitch = 256;
// Also the thread count of the shader's one group and the element count of its output buffer, so
// thread i, texel i and element i are the same thing.
constexpr std::uint32_t kTexelCount = kSize * kSize;

// Reads t0 (a 2D array) with s0 at the centre of texel (i % 4, i / 4) of
// slice 0 for thread i, and stores the value as element i of the typed
// float4 UAV u0.
std::vector<std::uint32_t> SampleEveryTexelShader() {
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  // The assembler writes into the vectors of parts, so parts is complete only after the last
  // instruction and the container must be built after that.
  dxbc::Assembler a(parts.code, parts.stat);
  const std::uint32_t float_return =
      dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat);
  a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, 0, 0, 0));
  a.OpDclResource(dxbc::ResourceDimension::kTexture2DArray, float_return,
                  Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  a.OpDclUnorderedAccessViewTyped(dxbc::ResourceDimension::kBuffer, 0, float_return,
                                  Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VThreadID(0b0001));
  // r0 holds the sample coordinates and r1 the sampled value.
  a.OpDclTemps(2);
  a.OpDclThreadGroup(kTexelCount, 1, 1);
  // The column, i & 3, which works because kSize is a power of two. Thread 6 gets 6 & 3 = 2.
  a.OpAnd(Dest::R(0, 0b0001), Src::VThreadID(dxbc::kSwizzleXXXX), Src::LU(kSize - 1));
  // The row, i >> 2, where 2 is the log2 of kSize and has to follow it. Thread 6 gets row 1.
  a.OpUShR(Dest::R(0, 0b0010), Src::VThreadID(dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpUToF(Dest::R(0, 0b0011), Src::R(0));
  // The half moves the coordinate to the texel's centre: thread 6 samples at (2.5 / 4, 1.5 / 4) =
  // (0.625, 0.375). Without it the coordinate would lie on the border of two texels, where
  // rounding decides which one a point sampler takes.
  a.OpAdd(Dest::R(0, 0b0011), Src::R(0), Src::LF(0.5f));
  a.OpMul(Dest::R(0, 0b0011), Src::R(0), Src::LF(1.0f / kSize));
  // The third coordinate of a 2D array is the slice, not scaled by the size.
  a.OpMov(Dest::R(0, 0b0100), Src::LF(0.0f));
  // The level is given outright, since a compute shader has no screen-space derivatives to choose
  // one from.
  a.OpSampleL(Dest::R(1), Src::R(0), 3, Src::T(0, 0), Src::S(0, 0), Src::LF(0.0f));
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::VThreadID(dxbc::kSwizzleXXXX), 1, Src::R(1));
  a.OpRet();
  return BuildDxbcContainer(parts);
}

// Moves the sign, exponent and mantissa fields into their half positions without rounding. For
// -5.0 (0xC0A00000) the exponent field 129 becomes 17 and the mantissa 0x100, giving 0xC500. The
// value must have a half exponent field of 1 to 30 and no bits set in the low 13 of its mantissa.
std::uint16_t Half(float value) {
  // Exact for the normal values and zero the tests use.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  // Zero has to leave early: its exponent field of 0 would be rebiased to -112 and spill over the
  // other bits. The sign is kept.
  if (!(bits & 0x7FFFFFFF)) return std::uint16_t(sign);
  const std::int32_t exponent = std::int32_t((bits >> 23) & 0xFF) - 127 + 15;
  return std::uint16_t(sign | (std::uint32_t(exponent) << 10) | ((bits >> 13) & 0x3FF));
}

// A float every float format holds exactly.
float FloatValue(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  // Numbers the components of the image from 0 to 63 and maps them to -5.0 to 10.75 in steps of
  // 0.25, so each component of each texel has a value of its own and a swapped texel or channel
  // shows. Component 1 of texel (0, 1) is number 20, which is exactly zero and takes the early
  // return in Half.
  return (float(x + kSize * y + kSize * kSize * c) - 20.0f) * 0.25f;
}
// The sum wraps modulo 256: (1, 2, 3) gives 37 + 182 + 159 + 11 = 389, stored as 133. Bytes fall
// on both sides of 128, so signed and unsigned views of one image read different values.
std::uint8_t PatternByte(std::uint32_t x, std::uint32_t y, std::uint32_t k) {
  return std::uint8_t(x * 37 + y * 91 + k * 53 + 11);
}

// The largest code maps to exactly 1.0, so the divisor is 2^bits - 1: 255 for 8 bits. bits must be
// below 32 for the shift.
float Unorm(std::uint32_t value, std::uint32_t bits) {
  return float(value) / float((1u << bits) - 1);
}
float Snorm(std::uint32_t value, std::uint32_t bits) {
  // Shifting the value to the top of the word and back down as a signed number copies its sign
  // bit: 0x80 with 8 bits becomes -128.
  const std::int32_t v = std::int32_t(value << (32 - bits)) >> (32 - bits);
  // There is one more negative code than positive. -128 / 127 would be about -1.008, and Direct3D
  // reads it as -1.0, the same as -127.
  return std::max(float(v) / float((1u << (bits - 1)) - 1), -1.0f);
}

// How the texels of a view format are laid out and read.
struct Layout {
  // The format of the view, not of the resource. LayoutOf searches by it, so signed and unsigned
  // views of one texture have separate rows.
  DXGI_FORMAT format;
  // 0 for the block-compressed formats.
  std::uint32_t texel_bytes;
  // Picks the decoder in Expected. Image tells apart blocks, floats and the rest, which get
  // pattern bytes. The kPacked formats have fields of unequal width or shared channels, so
  // Expected decodes them by format.
  enum Kind { kUnorm8, kSnorm8, kUnorm16, kSnorm16, kFloat16, kFloat32, kPacked, kBlock } kind;
  // Read for the plain normalised and float kinds, where channels past this count keep their
  // defaults. The kPacked and kBlock cases go by the format instead.
  std::uint32_t components;
};
// A view format that the cache's table uses, signed or unsigned, needs a row here before the test
// can build or decode its image.
constexpr Layout kLayouts[] = {
    {DXGI_FORMAT_R8_UNORM, 1, Layout::kUnorm8, 1},
    {DXGI_FORMAT_R8_SNORM, 1, Layout::kSnorm8, 1},
    {DXGI_FORMAT_R8G8_UNORM, 2, Layout::kUnorm8, 2},
    {DXGI_FORMAT_R8G8_SNORM, 2, Layout::kSnorm8, 2},
    {DXGI_FORMAT_R8G8B8A8_UNORM, 4, Layout::kUnorm8, 4},
    {DXGI_FORMAT_R8G8B8A8_SNORM, 4, Layout::kSnorm8, 4},
    {DXGI_FORMAT_R16_UNORM, 2, Layout::kUnorm16, 1},
    {DXGI_FORMAT_R16_SNORM, 2, Layout::kSnorm16, 1},
    {DXGI_FORMAT_R16G16_UNORM, 4, Layout::kUnorm16, 2},
    {DXGI_FORMAT_R16G16_SNORM, 4, Layout::kSnorm16, 2},
    {DXGI_FORMAT_R16G16B16A16_UNORM, 8, Layout::kUnorm16, 4},
    {DXGI_FORMAT_R16G16B16A16_SNORM, 8, Layout::kSnorm16, 4},
    {DXGI_FORMAT_R16_FLOAT, 2, Layout::kFloat16, 1},
    {DXGI_FORMAT_R16G16_FLOAT, 4, Layout::kFloat16, 2},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, 8, Layout::kFloat16, 4},
    {DXGI_FORMAT_R32_FLOAT, 4, Layout::kFloat32, 1},
    {DXGI_FORMAT_R32G32_FLOAT, 8, Layout::kFloat32, 2},
    {DXGI_FORMAT_R32G32B32A32_FLOAT, 16, Layout::kFloat32, 4},
    {DXGI_FORMAT_R10G10B10A2_UNORM, 4, Layout::kPacked, 4},
    {DXGI_FORMAT_B5G5R5A1_UNORM, 2, Layout::kPacked, 4},
    {DXGI_FORMAT_B5G6R5_UNORM, 2, Layout::kPacked, 3},
    {DXGI_FORMAT_B4G4R4A4_UNORM, 2, Layout::kPacked, 4},
    {DXGI_FORMAT_R8G8_B8G8_UNORM, 2, Layout::kPacked, 3},
    {DXGI_FORMAT_G8R8_G8B8_UNORM, 2, Layout::kPacked, 3},
    {DXGI_FORMAT_BC1_UNORM, 0, Layout::kBlock, 4},
    {DXGI_FORMAT_BC2_UNORM, 0, Layout::kBlock, 4},
    {DXGI_FORMAT_BC3_UNORM, 0, Layout::kBlock, 4},
    {DXGI_FORMAT_BC4_UNORM, 0, Layout::kBlock, 1},
    {DXGI_FORMAT_BC5_UNORM, 0, Layout::kBlock, 2},
};
// Points into the static table, or gives null for a format without a row. The test reports a null
// under the guest format's name.
const Layout* LayoutOf(DXGI_FORMAT format) {
  for (const Layout& layout : kLayouts) {
    if (layout.format == format) return &layout;
  }
  return nullptr;
}

// The 4x4 image, rows kRowPitch apart; BC formats are one block (red
// colour endpoints, the alpha and red/green values below, all indices 0).
constexpr std::uint16_t kBlockRed565 = 0xF800;
// 0xCC reads as 204 / 255 = 0.8 and 0x66 as 102 / 255 = 0.4. The two differ, so swapped halves of
// a BC5 block would show.
constexpr std::uint8_t kBlockAlpha = 0xCC;
constexpr std::uint8_t kBlockRed = 0x66;
// The buffer is always four full rows, 1024 bytes, and what the format does not fill stays zero.
// For the block formats those zeros are also the index bits, which makes every texel pick the
// first endpoint.
std::vector<std::uint8_t> Image(const Layout& layout) {
  std::vector<std::uint8_t> image(kRowPitch * kSize, 0);
  auto put16 = [&](std::size_t at, std::uint16_t value) { std::memcpy(&image[at], &value, 2); };
  if (layout.kind == Layout::kBlock) {
    std::size_t at = 0;
    switch (layout.format) {
      case DXGI_FORMAT_BC2_UNORM:
        // Texel i's alpha nibble is i.
        for (std::uint32_t i = 0; i < 16; i += 2) image[i / 2] = std::uint8_t(i | (i + 1) << 4);
        // The colour block follows the 8 bytes of alpha.
        at = 8;
        break;
      // With equal endpoints and index 0, each texel's alpha is the endpoint itself whichever
      // interpolation mode the block is in.
      case DXGI_FORMAT_BC3_UNORM:
        image[0] = image[1] = kBlockAlpha;
        at = 8;
        break;
      // BC4 is a single 8-byte block with no colour part, so the colour endpoints below must not
      // be written over it.
      case DXGI_FORMAT_BC4_UNORM:
        image[0] = image[1] = kBlockRed;
        return image;
      // Two blocks of the BC4 kind: red in bytes 0-7, green in bytes 8-15.
      case DXGI_FORMAT_BC5_UNORM:
        image[0] = image[1] = kBlockRed;
        image[8] = image[9] = kBlockAlpha;
        return image;
      default:
        break;
    }
    // Both endpoints are pure red. In BC1 equal endpoints select the three-colour mode, where
    // index 3 is transparent black, but index 0 is still the opaque first endpoint.
    put16(at, kBlockRed565);
    put16(at + 2, kBlockRed565);
    return image;
  }
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // Texel (1, 2) of a 4-byte format lies at 2 * 256 + 4 = 516. Expected finds its texel by the
      // same sum.
      const std::size_t at = std::size_t(y) * kRowPitch + x * layout.texel_bytes;
      if (layout.kind == Layout::kFloat16 || layout.kind == Layout::kFloat32) {
        for (std::uint32_t c = 0; c < layout.components; ++c) {
          // Float formats get computed values because pattern bytes could spell a NaN or an
          // infinity, for which a difference from the expected value means nothing.
          const float value = FloatValue(x, y, c);
          if (layout.kind == Layout::kFloat16) {
            put16(at + 2 * c, Half(value));
          } else {
            std::memcpy(&image[at + 4 * c], &value, 4);
          }
        }
        // The texel is complete, and the pattern loop below would overwrite it.
        continue;
      }
      for (std::uint32_t k = 0; k < layout.texel_bytes; ++k) image[at + k] = PatternByte(x, y, k);
    }
  }
  return image;
}

// The texel (x, y) of the image as the view reads it, RGBA.
Texel Expected(const Layout& layout, const std::vector<std::uint8_t>& image, std::uint32_t x,
               std::uint32_t y) {
  // Direct3D fills the channels a format lacks with 0 for colour and 1 for alpha.
  Texel texel = {0.0f, 0.0f, 0.0f, 1.0f};
  // For block formats texel_bytes is 0 and this pointer is not used.
  const std::uint8_t* at = &image[std::size_t(y) * kRowPitch + x * layout.texel_bytes];
  std::uint32_t word = 0;
  // word serves the packed formats, whose texels are at most 4 bytes. A 2-byte texel leaves its
  // upper half zero, and the limit keeps wider texels from overrunning it.
  if (layout.kind != Layout::kBlock) std::memcpy(&word, at, std::min(layout.texel_bytes, 4u));
  switch (layout.kind) {
    case Layout::kUnorm8:
    case Layout::kSnorm8:
      for (std::uint32_t c = 0; c < layout.components; ++c) {
        texel[c] = layout.kind == Layout::kUnorm8 ? Unorm(at[c], 8) : Snorm(at[c], 8);
      }
      break;
    case Layout::kUnorm16:
    case Layout::kSnorm16:
      for (std::uint32_t c = 0; c < layout.components; ++c) {
        // Low byte first: texel (0, 0) holds the bytes 11 and 64, which make 0x400B.
        const std::uint32_t value = at[2 * c] | std::uint32_t(at[2 * c + 1]) << 8;
        texel[c] = layout.kind == Layout::kUnorm16 ? Unorm(value, 16) : Snorm(value, 16);
      }
      break;
    case Layout::kFloat16:
    case Layout::kFloat32:
      // Computed again rather than decoded, as the stored values are exact. The arguments must
      // match those that Image passes.
      for (std::uint32_t c = 0; c < layout.components; ++c) texel[c] = FloatValue(x, y, c);
      break;
    case Layout::kPacked:
      switch (layout.format) {
        case DXGI_FORMAT_R10G10B10A2_UNORM:
          // Red is in the lowest bits. Alpha has two bits and so only the values 0, 1/3, 2/3 and
          // 1.
          texel = {Unorm(word & 1023, 10), Unorm((word >> 10) & 1023, 10),
                   Unorm((word >> 20) & 1023, 10), Unorm(word >> 30, 2)};
          break;
        case DXGI_FORMAT_B5G5R5A1_UNORM:
          // DXGI names the fields from the lowest bit up, so blue comes first. The word 0x400B
          // gives red 16, green 0, blue 11 and alpha 0.
          texel = {Unorm((word >> 10) & 31, 5), Unorm((word >> 5) & 31, 5), Unorm(word & 31, 5),
                   Unorm((word >> 15) & 1, 1)};
          break;
        case DXGI_FORMAT_B5G6R5_UNORM:
          texel = {Unorm((word >> 11) & 31, 5), Unorm((word >> 5) & 63, 6), Unorm(word & 31, 5),
                   1.0f};
          break;
        case DXGI_FORMAT_B4G4R4A4_UNORM:
          // Blue is the lowest nibble and alpha the highest: 0x400B gives blue 11, green 0, red 0
          // and alpha 4.
          texel = {Unorm((word >> 8) & 15, 4), Unorm((word >> 4) & 15, 4), Unorm(word & 15, 4),
                   Unorm((word >> 12) & 15, 4)};
          break;
        case DXGI_FORMAT_R8G8_B8G8_UNORM:
        case DXGI_FORMAT_G8R8_G8B8_UNORM: {
          // A pair of texels shares red and blue.
          const std::uint8_t* pair = &image[std::size_t(y) * kRowPitch + (x & ~1u) * 2];
          // The four bytes of a pair are R, G0, B, G1 in one format and G0, R, G1, B in the other.
          // For x = 3 the pair starts at byte 4 of the row and green is its byte 3 or byte 2.
          const bool rgbg = layout.format == DXGI_FORMAT_R8G8_B8G8_UNORM;
          const std::uint32_t r = rgbg ? pair[0] : pair[1];
          const std::uint32_t b = rgbg ? pair[2] : pair[3];
          const std::uint32_t g = rgbg ? pair[1 + 2 * (x & 1)] : pair[2 * (x & 1)];
          texel = {Unorm(r, 8), Unorm(g, 8), Unorm(b, 8), 1.0f};
          break;
        }
        default:
          break;
      }
      break;
    case Layout::kBlock:
      switch (layout.format) {
        case DXGI_FORMAT_BC1_UNORM:
          texel = {1.0f, 0.0f, 0.0f, 1.0f};
          break;
        case DXGI_FORMAT_BC2_UNORM:
          // Texel (1, 2) is number 9, so its alpha is 9 / 15 = 0.6.
          texel = {1.0f, 0.0f, 0.0f, Unorm(y * kSize + x, 4)};
          break;
        case DXGI_FORMAT_BC3_UNORM:
          texel = {1.0f, 0.0f, 0.0f, Unorm(kBlockAlpha, 8)};
          break;
        case DXGI_FORMAT_BC4_UNORM:
          texel = {Unorm(kBlockRed, 8), 0.0f, 0.0f, 1.0f};
          break;
        case DXGI_FORMAT_BC5_UNORM:
          texel = {Unorm(kBlockRed, 8), Unorm(kBlockAlpha, 8), 0.0f, 1.0f};
          break;
        default:
          break;
      }
      break;
  }
  return texel;
}

// Resource formats vkd3d 1.2 on lavapipe does not create textures of.
const std::set<DXGI_FORMAT>& NotCreatedHere() {
  // The test does not skip these. It requires that the cache has no texture for them and that
  // sampling reads zeros, so a driver that starts to create one makes the test fail until its
  // format is taken out of the set.
  static const std::set<DXGI_FORMAT> formats = {
      DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B5G5R5A1_UNORM, DXGI_FORMAT_B4G4R4A4_UNORM,
      DXGI_FORMAT_R8G8_B8G8_UNORM, DXGI_FORMAT_G8R8_G8B8_UNORM};
  return formats;
}

// Holds the backend outside the test body, so that TearDown still shuts it down when an assertion
// ends the test early.
class D3D12TextureCacheVkd3dTest : public D3D12Test {
 protected:
  void TearDown() override {
    // The test moves provider_ into the backend. Shutdown hands it back, which has to happen
    // before the backend is destroyed and before the base class tears down with it.
    if (backend_) provider_ = backend_->Shutdown();
    backend_.reset();
    D3D12Test::TearDown();
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
};

TEST_F(D3D12TextureCacheVkd3dTest, EveryFormatReadsTheTexelsWrittenThroughItsView) {
  backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend_->ok());
  D3D12BackendCommandProcessor& processor = backend_->processor();
  const std::vector<std::uint32_t> shader = SampleEveryTexelShader();
  // An ASSERT inside the lambda returns from the lambda alone, so all work that depends on earlier
  // steps stays within it.
  backend_->OnGpuThread([&] {
    const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
    ID3D12Device* device = provider.GetDevice();
    // The test writes the descriptors into its own heaps through the cache's bindful call, so the
    // processor must not be in bindless mode.
    ASSERT_FALSE(processor.bindless_resources_used());
    std::unique_ptr<TestD3D12TextureCache> made =
        TestD3D12TextureCache::Make(processor, 1, 1, false);
    ASSERT_NE(made, nullptr);
    // Taken before ownership moves to the processor, which leaves `made` null.
    TestD3D12TextureCache& cache = *made;
    processor.ReplaceTextureCache(std::move(made));

    // The stand-in loader: the guest texels, already host texels, copied
    // out of the shared memory buffer where the base level lies.
    cache.loader = [&](D3D12Texture& texture) {
      // The shared memory buffer must be in the copy source state when the copy runs, so the
      // barrier is flushed into the command list before the copy is recorded.
      processor.shared_memory()->TransitionToCopySourceState();
      processor.SubmitBarriers();
      // The footprint takes its format and size from the resource itself, so one loader serves all
      // formats, blocks included.
      const D3D12_RESOURCE_DESC desc = texture.resource()->GetDesc();
      auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
          processor.GetDeferredCommandList().WriteCommand(
              DeferredCommandList::Command::kCopyTextureRegion,
              sizeof(DeferredCommandList::CopyTextureRegionArguments)));
      copy->destination.pResource = texture.resource();
      copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      copy->destination.SubresourceIndex = 0;
      copy->source.pResource = processor.shared_memory()->GetBuffer();
      copy->source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      // The buffer is addressed by guest address, so the base address is the offset. Footprint
      // offsets must be multiples of 512, which the 64 KiB spacing of the bases below satisfies.
      copy->source.PlacedFootprint.Offset = texture.key().GetBaseAddress();
      copy->source.PlacedFootprint.Footprint.Format = desc.Format;
      copy->source.PlacedFootprint.Footprint.Width = UINT(desc.Width);
      copy->source.PlacedFootprint.Footprint.Height = desc.Height;
      copy->source.PlacedFootprint.Footprint.Depth = 1;
      copy->source.PlacedFootprint.Footprint.RowPitch = kRowPitch;
      copy->has_box = 0;
      return true;
    };

    // Root signature: t0, s0 and u0 tables; the shader reads t0 with s0.
    D3D12_DESCRIPTOR_RANGE ranges[3] = {};
    ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    ranges[2].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    D3D12_ROOT_PARAMETER parameters[3] = {};
    // Each range has a table of its own, as samplers cannot share one with views. The registers
    // stay at the zero they were initialised to, giving t0, s0 and u0, and the parameter numbers
    // 0, 1 and 2 are the ones used when the tables are set.
    for (int i = 0; i < 3; ++i) {
      ranges[i].NumDescriptors = 1;
      parameters[i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
      parameters[i].DescriptorTable.NumDescriptorRanges = 1;
      parameters[i].DescriptorTable.pDescriptorRanges = &ranges[i];
      parameters[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    }
    D3D12_ROOT_SIGNATURE_DESC root_desc = {};
    root_desc.NumParameters = 3;
    root_desc.pParameters = parameters;
    ID3D12RootSignature* root_signature = ui::d3d12::util::CreateRootSignature(provider, root_desc);
    ASSERT_NE(root_signature, nullptr);
    ID3D12PipelineState* pipeline = ui::d3d12::util::CreateComputePipeline(
        device, shader.data(), shader.size() * 4, root_signature);
    ASSERT_NE(pipeline, nullptr);

    auto heap = [&](D3D12_DESCRIPTOR_HEAP_TYPE type, std::uint32_t count) {
      D3D12_DESCRIPTOR_HEAP_DESC desc = {};
      desc.Type = type;
      desc.NumDescriptors = count;
      desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
      ID3D12DescriptorHeap* made_heap = nullptr;
      EXPECT_EQ(device->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap),
                                             reinterpret_cast<void**>(&made_heap)),
                S_OK);
      return made_heap;
    };
    // Slot 0 is the texture view, rewritten for each sample, and slot 1 the output's UAV, written
    // once.
    ID3D12DescriptorHeap* view_heap = heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2);
    ID3D12DescriptorHeap* sampler_heap = heap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 1);
    ASSERT_TRUE(view_heap && sampler_heap);
    const std::uint32_t view_increment = provider.GetViewDescriptorSize();

    auto buffer = [&](D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state,
                      D3D12_RESOURCE_FLAGS flags) {
      D3D12_HEAP_PROPERTIES heap_properties = {};
      heap_properties.Type = type;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
      // One four-float element per texel: 16 * 16 = 256 bytes.
      desc.Width = kTexelCount * 16;
      desc.Height = 1;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
      desc.Flags = flags;
      ID3D12Resource* resource = nullptr;
      EXPECT_EQ(device->CreateCommittedResource(&heap_properties, D3D12_HEAP_FLAG_NONE, &desc,
                                                state, nullptr, __uuidof(ID3D12Resource),
                                                reinterpret_cast<void**>(&resource)),
                S_OK);
      return resource;
    };
    // Starts as a copy source because that is the state in which each pass of `sample` expects to
    // find it and leaves it.
    ID3D12Resource* output = buffer(D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_COPY_SOURCE,
                                    D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    ID3D12Resource* readback =
        buffer(D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE);
    ASSERT_TRUE(output && readback);
    D3D12_CPU_DESCRIPTOR_HANDLE uav_handle = view_heap->GetCPUDescriptorHandleForHeapStart();
    uav_handle.ptr += view_increment;
    ui::d3d12::util::CreateBufferTypedUAV(device, uav_handle, output,
                                          DXGI_FORMAT_R32G32B32A32_FLOAT, kTexelCount);

    // Samples the view the cache gives for the shader binding.
    auto sample = [&](const DxbcShader::TextureBinding& binding) {
      // Replaces the view of the previous call in place, which needs the earlier commands to have
      // finished with the heap.
      cache.WriteActiveTextureBindfulSRV(binding, view_heap->GetCPUDescriptorHandleForHeapStart());
      DxbcShader::SamplerBinding sampler_binding = {};
      sampler_binding.fetch_constant = binding.fetch_constant;
      // Point filtering at texel centres returns a single texel unblended, so the result can be
      // compared with one decoded value.
      sampler_binding.mag_filter = graphics::xenos::TextureFilter::kPoint;
      sampler_binding.min_filter = graphics::xenos::TextureFilter::kPoint;
      sampler_binding.mip_filter = graphics::xenos::TextureFilter::kPoint;
      sampler_binding.aniso_filter = graphics::xenos::AnisoFilter::kDisabled;
      cache.WriteSampler(cache.GetSamplerParameters(sampler_binding),
                         sampler_heap->GetCPUDescriptorHandleForHeapStart());
      RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = output;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_SOURCE;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
        list->ResourceBarrier(1, &barrier);
        ID3D12DescriptorHeap* heaps[] = {view_heap, sampler_heap};
        // Both heaps must be set before the tables that point into them.
        list->SetDescriptorHeaps(2, heaps);
        list->SetComputeRootSignature(root_signature);
        list->SetPipelineState(pipeline);
        D3D12_GPU_DESCRIPTOR_HANDLE views = view_heap->GetGPUDescriptorHandleForHeapStart();
        list->SetComputeRootDescriptorTable(0, views);
        list->SetComputeRootDescriptorTable(1, sampler_heap->GetGPUDescriptorHandleForHeapStart());
        views.ptr += view_increment;
        list->SetComputeRootDescriptorTable(2, views);
        list->Dispatch(1, 1, 1);
        // The same barrier turned round: it orders the copy after the shader's writes and restores
        // the state the next call starts from.
        std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
        list->ResourceBarrier(1, &barrier);
        list->CopyBufferRegion(readback, 0, output, 0, kTexelCount * 16);
      });
      std::vector<Texel> texels(kTexelCount);
      void* mapping = nullptr;
      EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
      // A Texel is four floats, the same 16 bytes as an element of the typed buffer, so the array
      // is copied whole.
      if (mapping) std::memcpy(texels.data(), mapping, kTexelCount * 16);
      readback->Unmap(0, nullptr);
      return texels;
    };

    // Counts format and sign pairs, so a format with a signed view of its own can count twice. The
    // minimum checked at the end keeps the skips in the loop from emptying the test unnoticed.
    std::uint32_t formats_sampled = 0;
    for (std::uint32_t format = 0; format < D3D12TextureCache::kGuestFormatCount; ++format) {
      const D3D12TextureCache::HostFormat& host_format =
          D3D12TextureCache::GetHostFormat(TextureFormat(format));
      if (host_format.dxgi_format_resource == DXGI_FORMAT_UNKNOWN) continue;
      const Layout* layout = LayoutOf(host_format.dxgi_format_unsigned);
      ASSERT_NE(layout, nullptr) << graphics::FormatInfo::Get(format)->name;
      const std::vector<std::uint8_t> image = Image(*layout);
      // Each format has 64 KiB of its own, so no image overlaps another's: format 2 lies at
      // 0x120000.
      const std::uint32_t base = 0x100000 + format * 0x10000;
      std::memcpy(processor.guest_memory().TranslatePhysical(base), image.data(), image.size());

      // Without a distinct signed format a second pass would only repeat the first.
      const bool has_signed_view =
          host_format.dxgi_format_signed != DXGI_FORMAT_UNKNOWN &&
          host_format.dxgi_format_signed != host_format.dxgi_format_unsigned;
      for (const bool is_signed : {false, true}) {
        if (is_signed && !has_signed_view) continue;
        SCOPED_TRACE(std::string(graphics::FormatInfo::Get(format)->name) +
                     (is_signed ? " signed" : " unsigned"));
        TextureFetchBuilder fetch;
        const std::uint32_t sign = is_signed ? 1 : 0;
        fetch.Format(TextureFormat(format))
            .Size2D(kSize, kSize)
            .Pitch(1)
            .Tiled(false)
            .BaseAddress(base)
            .Swizzle(0x688)
            .Signs(sign, sign, sign, sign);
        // The loader records its copy in this submission, so it must be open before the request
        // and ended before `sample` runs its own list.
        ASSERT_TRUE(processor.BeginSubmission(true));
        WriteFetchConstant(processor, 0, fetch);
        // A mask of fetch constants: bit 0 stands for constant 0.
        cache.RequestTextures(1);
        // `sample` makes no transition of the texture, so barriers still pending for it have to go
        // into this submission.
        processor.SubmitBarriers();
        ASSERT_TRUE(processor.EndSubmission(false));
        processor.CheckSubmissionFence(processor.GetCurrentSubmission());

        const TextureCache::Binding* binding = cache.GetValidTextureBinding(0);
        ASSERT_NE(binding, nullptr);
        // Some formats keep signed data in a second texture. For the others both signs use the
        // same one.
        const TextureCache::Texture* texture =
            is_signed && cache.IsSignedVersionSeparateForFormat(binding->key)
                ? binding->texture_signed
                : binding->texture;
        const bool created_here = !NotCreatedHere().count(host_format.dxgi_format_resource);
        EXPECT_EQ(texture != nullptr, created_here);
        // The device's allocation size is the texture's host memory.
        if (texture) {
          EXPECT_GT(texture->GetHostMemoryUsage(), 0u);
        }

        DxbcShader::TextureBinding shader_binding = {};
        shader_binding.fetch_constant = 0;
        shader_binding.dimension = graphics::xenos::FetchOpDimension::k2D;
        shader_binding.is_signed = is_signed;
        const std::vector<Texel> texels = sample(shader_binding);
        // The bytes are the same for both signs and only the decoding differs: 0x8B reads as 139 /
        // 255 = 0.545 unsigned and -117 / 127 = -0.921 signed.
        const Layout& view_layout = is_signed ? *LayoutOf(host_format.dxgi_format_signed) : *layout;
        std::uint32_t wrong = 0;
        for (std::uint32_t i = 0; i < kTexelCount; ++i) {
          const Texel decoded = Expected(view_layout, image, i % kSize, i / kSize);
          // The host swizzle has three bits per component naming the decoded channel to read. In
          // 0x688 component 1 gives (0x688 >> 3) & 7 = 1 and component 2 gives 2, so it is the
          // identity. The fetch constant uses that value, which leaves the format's own swizzle as
          // the one that shows.
          for (std::uint32_t c = 0; c < 4; ++c) {
            // A texture that is not made reads the null view.
            const float expected =
                created_here ? decoded[(host_format.swizzle >> (3 * c)) & 7] : 0.0f;
            // The tolerance covers float rounding, yet is below one 16-bit step, 1 / 65535 =
            // 1.5e-5, so a value off by one code still fails.
            if (std::fabs(texels[i][c] - expected) > 1e-5f) {
              if (wrong++ < 4) {
                ADD_FAILURE() << "texel " << i << " component " << c << ": " << texels[i][c]
                              << ", expected " << expected;
              }
            }
          }
        }
        EXPECT_EQ(wrong, 0u);
        if (created_here) ++formats_sampled;
      }
    }
    EXPECT_GE(formats_sampled, 40u);

    // Nothing bound: the null view reads zeros.
    WriteFetchConstant(processor, 1, TextureFetchBuilder());
    // Bit 1 asks for fetch constant 1. Until `sample` overwrites it, the view slot still holds the
    // view of the last format tried.
    cache.RequestTextures(2);
    DxbcShader::TextureBinding unbound = {};
    unbound.fetch_constant = 1;
    unbound.dimension = graphics::xenos::FetchOpDimension::k2D;
    for (const Texel& texel : sample(unbound)) {
      EXPECT_EQ(texel, (Texel{0.0f, 0.0f, 0.0f, 0.0f}));
    }

    readback->Release();
    output->Release();
    sampler_heap->Release();
    view_heap->Release();
    pipeline->Release();
    root_signature->Release();
  });
}

}  // namespace
}  // namespace qel::test
