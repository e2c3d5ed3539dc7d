// The Direct3D 12 texture cache over the recording fake device: the host
// format table, decompression, texture resources, the end-of-frame report
// of unsupported formats and the 2D wrappers of 3D textures.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "texture_cache_test_util.h"
#include "qel/graphics/texture_format.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::TextureCache;
using graphics::d3d12::D3D12TextureCache;
using graphics::xenos::DataDimension;
using graphics::xenos::TextureFormat;
using HostFormat = D3D12TextureCache::HostFormat;
using D3D12Texture = D3D12TextureCache::D3D12Texture;

// Key stores this address shifted right by 12, as page 0x100. The low 12 bits must stay zero or
// that shift would drop part of the address.
constexpr std::uint32_t kBaseAddress = 0x100000;

// Swizzles: host component per guest R, G, B, A.
constexpr std::uint32_t kRGBA = 0 | (1 << 3) | (2 << 6) | (3 << 9);
// Each guest component takes three bits, R lowest, so this is 0 + 8 + 128 + 1024 = 0x488. Guest
// alpha repeats host blue, for formats that carry three components.
constexpr std::uint32_t kRGBB = 0 | (1 << 3) | (2 << 6) | (2 << 9);
// Guest B and A both repeat host green: 0 + 8 + 64 + 512 = 0x248.
constexpr std::uint32_t kRGGG = 0 | (1 << 3) | (1 << 6) | (1 << 9);
// Guest green reads host blue and guest blue reads host green. The one row that uses it is format
// 5, whose 6-bit blue is loaded into the 6-bit green of B5G6R5, so the view has to swap the two
// back.
constexpr std::uint32_t kRBGG = 0 | (2 << 3) | (1 << 6) | (1 << 9);
constexpr std::uint32_t kRRRR = 0;

// Each guest format must appear in exactly one of the two lists below. The check lambda compares
// an entry with the real table and marks it in a shared vector, and the last loop fails for each
// format left unmarked. The 42 rows and 22 unsupported formats together cover 0 to 63.
TEST(D3D12TextureCacheFormats, TheTableHoldsEveryGuestFormat) {
  // Short names keep each row on one line. This one marks a missing DXGI format, such as the
  // signed format of BC1.
  constexpr DXGI_FORMAT U = DXGI_FORMAT_UNKNOWN;
  // Marks a missing load shader. In the fifth column it means that there is no separate signed
  // load, even where a signed DXGI format is given, as for format 2.
  constexpr TextureCache::LoadShaderIndex N = TextureCache::kLoadShaderIndexUnknown;
  using T = TextureCache;
  struct Row {
    std::uint32_t format;
    // Filled by position, so the order of the values in a row must follow the declaration order of
    // HostFormat: resource format, unsigned format and its shader, signed format and its shader,
    // block compression flag, uncompressed format and its shader, swizzle. Reordering members of
    // the same type there would still compile and shift the meaning of the rows.
    HostFormat expected;
  };
  // clang-format off
  const Row rows[] = {
      {2, {DXGI_FORMAT_R8_TYPELESS, DXGI_FORMAT_R8_UNORM, T::kLoad8bpb, DXGI_FORMAT_R8_SNORM, N, false, U, N, kRRRR}},
      {3, {DXGI_FORMAT_B5G5R5A1_UNORM, DXGI_FORMAT_B5G5R5A1_UNORM, T::kLoadR5G5B5A1ToB5G5R5A1, U, N, false, U, N, kRGBA}},
      {4, {DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B5G6R5_UNORM, T::kLoadR5G6B5ToB5G6R5, U, N, false, U, N, kRGBB}},
      {5, {DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B5G6R5_UNORM, T::kLoadR5G5B6ToB5G6R5Swizzled, U, N, false, U, N, kRBGG}},
      {6, {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoad32bpb, DXGI_FORMAT_R8G8B8A8_SNORM, N, false, U, N, kRGBA}},
      {7, {DXGI_FORMAT_R10G10B10A2_TYPELESS, DXGI_FORMAT_R10G10B10A2_UNORM, T::kLoad32bpb, U, N, false, U, N, kRGBA}},
      {8, {DXGI_FORMAT_R8_TYPELESS, DXGI_FORMAT_R8_UNORM, T::kLoad8bpb, DXGI_FORMAT_R8_SNORM, N, false, U, N, kRRRR}},
      {10, {DXGI_FORMAT_R8G8_TYPELESS, DXGI_FORMAT_R8G8_UNORM, T::kLoad16bpb, DXGI_FORMAT_R8G8_SNORM, N, false, U, N, kRGGG}},
      {11, {DXGI_FORMAT_G8R8_G8B8_UNORM, DXGI_FORMAT_G8R8_G8B8_UNORM, T::kLoadGBGR8ToGRGB8, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadGBGR8ToRGB8, kRGBB}},
      {12, {DXGI_FORMAT_R8G8_B8G8_UNORM, DXGI_FORMAT_R8G8_B8G8_UNORM, T::kLoadBGRG8ToRGBG8, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadBGRG8ToRGB8, kRGBB}},
      {15, {DXGI_FORMAT_B4G4R4A4_UNORM, DXGI_FORMAT_B4G4R4A4_UNORM, T::kLoadRGBA4ToBGRA4, U, N, false, U, N, kRGBA}},
      {16, {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, T::kLoadR11G11B10ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR11G11B10ToRGBA16Snorm, false, U, N, kRGBB}},
      {17, {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, T::kLoadR10G11B11ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR10G11B11ToRGBA16Snorm, false, U, N, kRGBB}},
      {18, {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, T::kLoad64bpb, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT1ToRGBA8, kRGBA}},
      {19, {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, T::kLoad128bpb, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT3ToRGBA8, kRGBA}},
      {20, {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, T::kLoad128bpb, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT5ToRGBA8, kRGBA}},
      {22, {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, T::kLoadDepthUnorm24, DXGI_FORMAT_R32_FLOAT, N, false, U, N, kRRRR}},
      {23, {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, T::kLoadDepthFloat24, DXGI_FORMAT_R32_FLOAT, N, false, U, N, kRRRR}},
      {24, {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_UNORM, T::kLoad16bpb, DXGI_FORMAT_R16_SNORM, N, false, U, N, kRRRR}},
      {25, {DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_UNORM, T::kLoad32bpb, DXGI_FORMAT_R16G16_SNORM, N, false, U, N, kRGGG}},
      {26, {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, T::kLoad64bpb, DXGI_FORMAT_R16G16B16A16_SNORM, N, false, U, N, kRGBA}},
      {27, {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, T::kLoad16bpb, DXGI_FORMAT_R16_FLOAT, N, false, U, N, kRRRR}},
      {28, {DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, T::kLoad32bpb, DXGI_FORMAT_R16G16_FLOAT, N, false, U, N, kRGGG}},
      {29, {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, T::kLoad64bpb, DXGI_FORMAT_R16G16B16A16_FLOAT, N, false, U, N, kRGBA}},
      {30, {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, T::kLoad16bpb, DXGI_FORMAT_R16_FLOAT, N, false, U, N, kRRRR}},
      {31, {DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, T::kLoad32bpb, DXGI_FORMAT_R16G16_FLOAT, N, false, U, N, kRGGG}},
      {32, {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, T::kLoad64bpb, DXGI_FORMAT_R16G16B16A16_FLOAT, N, false, U, N, kRGBA}},
      {36, {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, T::kLoad32bpb, DXGI_FORMAT_R32_FLOAT, N, false, U, N, kRRRR}},
      {37, {DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_FLOAT, T::kLoad64bpb, DXGI_FORMAT_R32G32_FLOAT, N, false, U, N, kRGGG}},
      {38, {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, T::kLoad128bpb, DXGI_FORMAT_R32G32B32A32_FLOAT, N, false, U, N, kRGBA}},
      {49, {DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_UNORM, T::kLoad128bpb, U, N, true, DXGI_FORMAT_R8G8_UNORM, T::kLoadDXNToRG8, kRGGG}},
      {50, {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoad32bpb, DXGI_FORMAT_R8G8B8A8_SNORM, N, false, U, N, kRGBA}},
      {51, {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, T::kLoad64bpb, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT1ToRGBA8, kRGBA}},
      {52, {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, T::kLoad128bpb, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT3ToRGBA8, kRGBA}},
      {53, {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, T::kLoad128bpb, U, N, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT5ToRGBA8, kRGBA}},
      {54, {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, T::kLoad32bpb, U, N, false, U, N, kRGBA}},
      {55, {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, T::kLoadR11G11B10ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR11G11B10ToRGBA16Snorm, false, U, N, kRGBB}},
      {56, {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, T::kLoadR10G11B11ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR10G11B11ToRGBA16Snorm, false, U, N, kRGBB}},
      {58, {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, T::kLoadDXT3A, U, N, false, U, N, kRRRR}},
      {59, {DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_UNORM, T::kLoad64bpb, U, N, true, DXGI_FORMAT_R8_UNORM, T::kLoadDXT5AToR8, kRRRR}},
      {60, {DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, T::kLoadCTX1, U, N, false, U, N, kRGGG}},
      {61, {DXGI_FORMAT_B4G4R4A4_UNORM, DXGI_FORMAT_B4G4R4A4_UNORM, T::kLoadDXT3AAs1111ToBGRA4, U, N, false, U, N, kRGBA}},
  };
  // clang-format on
  // The formats without a host texture, by the swizzle they keep.
  struct Unsupported {
    // Checked although there is no texture to view: the table entry holds a component mapping even
    // when its formats and shaders are unknown.
    std::uint32_t swizzle;
    std::vector<std::uint32_t> formats;
  };
  const Unsupported unsupported[] = {
      {kRRRR, {0, 1, 9, 33, 39, 41, 43, 44, 46, 47}},
      {kRGGG, {13, 34, 40, 42, 45, 48}},
      {kRGBA, {14, 21, 35, 62, 63}},
      {kRGBB, {57}},
  };
  // Indexed by guest format number without a bounds check, so a number listed above must be below
  // kGuestFormatCount.
  std::vector<bool> seen(D3D12TextureCache::kGuestFormatCount, false);
  // Captures the vector by reference, so the marks from both lists add up and a format that is in
  // both is caught.
  auto check = [&](std::uint32_t format, const HostFormat& expected) {
    SCOPED_TRACE(graphics::FormatInfo::Get(format)->name);
    // Without this, a format listed twice with the same values would pass unnoticed.
    EXPECT_FALSE(seen[format]) << "listed twice";
    seen[format] = true;
    const HostFormat& actual = D3D12TextureCache::GetHostFormat(TextureFormat(format));
    // The members are compared one at a time, so that a failure names the member that differs
    // along with the format name from the trace.
    EXPECT_EQ(actual.dxgi_format_resource, expected.dxgi_format_resource);
    EXPECT_EQ(actual.dxgi_format_unsigned, expected.dxgi_format_unsigned);
    EXPECT_EQ(actual.load_shader, expected.load_shader);
    EXPECT_EQ(actual.dxgi_format_signed, expected.dxgi_format_signed);
    EXPECT_EQ(actual.load_shader_signed, expected.load_shader_signed);
    EXPECT_EQ(actual.block_compressed, expected.block_compressed);
    EXPECT_EQ(actual.dxgi_format_uncompressed, expected.dxgi_format_uncompressed);
    EXPECT_EQ(actual.decompress_shader, expected.decompress_shader);
    EXPECT_EQ(actual.swizzle, expected.swizzle);
  };
  for (const Row& row : rows) check(row.format, row.expected);
  for (const Unsupported& group : unsupported) {
    for (std::uint32_t format : group.formats) {
      // Builds the expected entry for a format without a host texture: all formats and shaders
      // unknown, not block compressed, and the swizzle of its group.
      check(format, {U, U, N, U, N, false, U, N, group.swizzle});
    }
  }
  // Catches a format that neither list names, for example one added when kGuestFormatCount grows.
  for (std::uint32_t i = 0; i < D3D12TextureCache::kGuestFormatCount; ++i) {
    EXPECT_TRUE(seen[i]) << "format " << i << " not checked";
  }
}

// Adds a way to build texture keys by hand and to read back what the cache created from them, so a
// test can check a texture without going through fetch constants. The wrapper tests further down
// derive from it too.
class D3D12TextureCacheTexturesTest : public D3D12TextureCacheTest {
 protected:
  // Width, height, depth and mips are real counts and must be at least 1, because the key stores
  // them minus one and a zero would wrap around. Depth also stands for array layers or cube faces,
  // depending on the dimension.
  static TextureCache::TextureKey Key(TextureFormat format, std::uint32_t width,
                                      std::uint32_t height, DataDimension dimension,
                                      std::uint32_t depth = 1, std::uint32_t mips = 1) {
    TextureCache::TextureKey key;
    key.base_page = kBaseAddress >> 12;
    key.dimension = std::uint32_t(dimension);
    key.width_minus_1 = width - 1;
    key.height_minus_1 = height - 1;
    key.depth_or_array_size_minus_1 = depth - 1;
    // The key holds the highest level, not the number of levels: 10 mips are stored as 9, and the
    // default of 1 as 0.
    key.mip_max_level = mips - 1;
    // Width in units of 32 texels, rounded up: 3 gives 34 / 32 = 1, 256 gives 8 and 1280 gives 40.
    key.pitch = (width + 31) / 32;
    key.format = std::uint32_t(format);
    key.is_valid = 1;
    return key;
  }
  // The texture's resource description, or a test failure.
  D3D12_RESOURCE_DESC Created(TextureCache::TextureKey key) {
    // The texture lives until this function returns, so callers get a copy of the description and
    // never a pointer to the resource.
    std::unique_ptr<TextureCache::Texture> texture = cache().CreateTexture(key);
    EXPECT_NE(texture, nullptr);
    // A function that returns a value can't use ASSERT_NE, so the null case leaves here by hand.
    // The zeroed description then fails the caller's comparisons instead of crashing.
    if (!texture) return {};
    auto& d3d12 = static_cast<D3D12Texture&>(*texture);
    // A new texture waits in the copy destination state for its first load. The barrier test below
    // relies on this as the state before its transition.
    EXPECT_EQ(d3d12.resource_state(), D3D12_RESOURCE_STATE_COPY_DEST);
    return DescOf(d3d12.resource());
  }
};

// Each row pairs a size with the format and load shader it should lead to. DXT blocks are 4x4
// texels, so 6 wide leaves 2 over and falls back to the uncompressed format, while 8 wide keeps
// BC1. With the unaligned block capability, 6 wide keeps BC1 as well.
TEST_F(D3D12TextureCacheTexturesTest, BlocksThatDoNotFitAreDecompressed) {
  struct Row {
    const char* name;
    TextureFormat format;
    std::uint32_t width;
    std::uint32_t height;
    // Copied to the device capabilities. It rescues the DXT1 row but not the 2x1 format with an
    // odd width, which decompresses with either value.
    bool unaligned_blocks;
    DXGI_FORMAT resource_format;
    TextureCache::LoadShaderIndex load_shader;
  };
  const Row rows[] = {
      {"DXT1 6 wide", TextureFormat::k_DXT1, 6, 8, false, DXGI_FORMAT_R8G8B8A8_UNORM,
       TextureCache::kLoadDXT1ToRGBA8},
      {"DXT1 6 wide, unaligned blocks", TextureFormat::k_DXT1, 6, 8, true, DXGI_FORMAT_BC1_UNORM,
       TextureCache::kLoad64bpb},
      {"DXT1 8 wide", TextureFormat::k_DXT1, 8, 8, false, DXGI_FORMAT_BC1_UNORM,
       TextureCache::kLoad64bpb},
      {"DXT5 6 high", TextureFormat::k_DXT4_5, 8, 6, false, DXGI_FORMAT_R8G8B8A8_UNORM,
       TextureCache::kLoadDXT5ToRGBA8},
      // 2x1 blocks: an odd width always decompresses.
      {"Cr_Y1_Cb_Y0 odd", TextureFormat::k_Cr_Y1_Cb_Y0_REP, 5, 4, false, DXGI_FORMAT_R8G8B8A8_UNORM,
       TextureCache::kLoadGBGR8ToRGB8},
      {"Cr_Y1_Cb_Y0 odd, unaligned blocks", TextureFormat::k_Cr_Y1_Cb_Y0_REP, 5, 4, true,
       DXGI_FORMAT_R8G8B8A8_UNORM, TextureCache::kLoadGBGR8ToRGB8},
      {"Cr_Y1_Cb_Y0 even", TextureFormat::k_Cr_Y1_Cb_Y0_REP, 6, 3, false,
       DXGI_FORMAT_G8R8_G8B8_UNORM, TextureCache::kLoadGBGR8ToGRGB8},
      // Never decompressed: no uncompressed format.
      {"8_8_8_8 odd", TextureFormat::k_8_8_8_8, 3, 3, false, DXGI_FORMAT_R8G8B8A8_TYPELESS,
       TextureCache::kLoad32bpb},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeD3D12DeviceCaps caps;
    caps.unaligned_block_textures = row.unaligned_blocks;
    // The capability belongs to the device, so each row gets a new device, backend and cache. Make
    // destroys the previous ones first.
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      const TextureCache::TextureKey key =
          Key(row.format, row.width, row.height, DataDimension::k2D);
      // The shader and the resource format must be chosen by the same rule: a decompressing shader
      // writing for a BC1 resource, or the reverse, would produce data of the wrong layout.
      EXPECT_EQ(cache().GetLoadShaderIndex(key), row.load_shader);
      const D3D12_RESOURCE_DESC desc = Created(key);
      EXPECT_EQ(desc.Format, row.resource_format);
      // The size stays as the guest gave it and isn't rounded up to whole blocks: 6 stays 6, not
      // 8, whether or not the texture is decompressed.
      EXPECT_EQ(desc.Width, row.width);
      EXPECT_EQ(desc.Height, row.height);
    });
  }
}

TEST_F(D3D12TextureCacheTexturesTest, OnlyFourFormatsHaveSeparateSignedVersions) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    for (std::uint32_t format = 0; format < D3D12TextureCache::kGuestFormatCount; ++format) {
      SCOPED_TRACE(graphics::FormatInfo::Get(format)->name);
      // 4x4 fits whole blocks of both sizes, 4x4 and 2x1, so decompression doesn't get in the way
      // of the shader comparison below.
      TextureCache::TextureKey key = Key(TextureFormat(format), 4, 4, DataDimension::k2D);
      // These are the rows of the format table with a shader in the signed column. Their signed
      // data needs a different conversion to 16 bits per component, so one resource can't serve
      // both signs.
      const bool separate = format == 16 || format == 17 || format == 55 || format == 56;
      EXPECT_EQ(cache().IsSignedVersionSeparateForFormat(key), separate);
      // The signed version loads with its own shader.
      key.signed_separate = 1;
      // For the other formats only the flag is checked, since they have no signed shader to
      // compare with.
      if (separate) {
        EXPECT_EQ(cache().GetLoadShaderIndex(key),
                  D3D12TextureCache::GetHostFormat(TextureFormat(format)).load_shader_signed);
      }
      // No scaled load pipelines yet: no format takes scaled resolves.
      EXPECT_FALSE(cache().IsScaledResolveSupportedForFormat(key));
    }
  });
}

// Covers how the key's dimension, size, depth and level fields become a resource description. A 1D
// texture is made as a 2D one of height 1, and a cube or stacked texture as a 2D array. Only the
// 3D key gives a 3D resource.
TEST_F(D3D12TextureCacheTexturesTest, ResourcesFollowTheKey) {
  struct Row {
    const char* name;
    TextureCache::TextureKey key;
    D3D12_RESOURCE_DIMENSION dimension;
    std::uint64_t width;
    std::uint32_t height;
    // Compared with DepthOrArraySize, so it counts faces for the cube, layers for the stacked
    // texture and slices for the 3D one.
    std::uint32_t depth;
    // A count, unlike the key's highest level. The cube has the full chain of its size: 512 down
    // to 1 is 10 levels.
    std::uint32_t mips;
  };
  // Key has no parameter for scaling, so the flag is set afterwards. The key keeps the guest size
  // of 1280x720, and the 2x2 scale of the cache makes the resource 2560x1440.
  TextureCache::TextureKey scaled = Key(TextureFormat::k_8_8_8_8, 1280, 720, DataDimension::k2D);
  scaled.scaled_resolve = 1;
  const Row rows[] = {
      {"cube of 6 faces and 10 levels",
       Key(TextureFormat::k_8_8_8_8, 512, 512, DataDimension::kCube, 6, 10),
       D3D12_RESOURCE_DIMENSION_TEXTURE2D, 512, 512, 6, 10},
      {"1D", Key(TextureFormat::k_8_8_8_8, 256, 1, DataDimension::k1D),
       D3D12_RESOURCE_DIMENSION_TEXTURE2D, 256, 1, 1, 1},
      {"stacked", Key(TextureFormat::k_16_16, 64, 32, DataDimension::k2D, 5, 3),
       D3D12_RESOURCE_DIMENSION_TEXTURE2D, 64, 32, 5, 3},
      {"3D", Key(TextureFormat::k_8, 16, 8, DataDimension::k3D, 4, 2),
       D3D12_RESOURCE_DIMENSION_TEXTURE3D, 16, 8, 4, 2},
      {"scaled resolve at 2x2", scaled, D3D12_RESOURCE_DIMENSION_TEXTURE2D, 2560, 1440, 1, 1},
  };
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  // The scale is given to the whole cache, yet the other rows expect their plain size: a texture
  // grows only if its key has scaled_resolve set.
  ASSERT_TRUE(Make(caps, 2, 2));
  Gpu([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const D3D12_RESOURCE_DESC desc = Created(row.key);
      EXPECT_EQ(desc.Dimension, row.dimension);
      EXPECT_EQ(desc.Width, row.width);
      EXPECT_EQ(desc.Height, row.height);
      EXPECT_EQ(desc.DepthOrArraySize, row.depth);
      EXPECT_EQ(desc.MipLevels, row.mips);
      EXPECT_EQ(desc.SampleDesc.Count, 1u);
      EXPECT_EQ(desc.Layout, D3D12_TEXTURE_LAYOUT_UNKNOWN);
      // No unordered access or render target flag, so shaders can't write the texture directly and
      // its data has to arrive by copies.
      EXPECT_EQ(desc.Flags, D3D12_RESOURCE_FLAG_NONE);
    }
  });
}

// Follows one unsupported format through a frame: the failed creation records it, the end of the
// frame logs and clears it, and a second end stays silent. The last part shows that a frame start
// clears the record too, without logging being needed first.
TEST_F(D3D12TextureCacheTexturesTest, UnsupportedFormatsAreReportedAtTheEndOfTheFrame) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    cache().BeginFrame();
    // Taken before the attempt, to show that the format is refused before the device makes a
    // resource.
    const std::size_t resources = resource_count();
    EXPECT_EQ(cache().CreateTexture(Key(TextureFormat::k_32, 4, 4, DataDimension::k2D)), nullptr);
    EXPECT_EQ(resource_count(), resources);
    // A set of bits for the ways in which the format was missing. The value 1 is what the report
    // below words as "resource".
    EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32), 1u);
    {
      // The inner scope ends this capture before the second one starts, so the two frame ends are
      // judged separately.
      LogCapture log;
      cache().EndFrame();
      std::vector<std::string> errors;
      for (const CapturedLine& line : log.lines()) {
        if (line.level == spdlog::level::err) errors.push_back(line.message);
      }
      // Must stop here on a mismatch, since the next two lines index the vector.
      ASSERT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors[0], "Unsupported texture formats used in the frame:");
      EXPECT_EQ(errors[1], "* k_32 resource");
    }
    EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32), 0u);
    // Reported once: the next frame end says nothing.
    LogCapture log;
    cache().EndFrame();
    EXPECT_EQ(log.Count(spdlog::level::err, "Unsupported texture formats"), 0);
    // A frame start forgets what the last one recorded.
    EXPECT_EQ(cache().CreateTexture(Key(TextureFormat::k_32_32, 4, 4, DataDimension::k2D)),
              nullptr);
    // No frame end came between the failed creation and this call, so the cleared record is the
    // work of BeginFrame alone.
    cache().BeginFrame();
    EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32_32), 0u);
  });
}

TEST_F(D3D12TextureCacheTexturesTest, InitializeWritesThreeNullViewsOrFails) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    ID3D12DescriptorHeap* heap = cache().null_srv_descriptor_heap();
    ASSERT_NE(heap, nullptr);
    D3D12_DESCRIPTOR_HEAP_DESC desc;
    heap->GetDesc(&desc);
    EXPECT_EQ(desc.Type, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    EXPECT_EQ(desc.NumDescriptors, 3u);
    // Not visible to shaders: the heap is a source that descriptors are written to and copied from
    // by the CPU.
    EXPECT_EQ(desc.Flags, D3D12_DESCRIPTOR_HEAP_FLAG_NONE);
    // The order is the slot order in the heap: 2D array, 3D, cube. Code that picks a null view by
    // index depends on it.
    const D3D12_SRV_DIMENSION dimensions[3] = {D3D12_SRV_DIMENSION_TEXTURE2DARRAY,
                                               D3D12_SRV_DIMENSION_TEXTURE3D,
                                               D3D12_SRV_DIMENSION_TEXTURECUBE};
    D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
    for (std::uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("null view " + std::to_string(i));
      const FakeD3D12Descriptor* view = device_->DescriptorAt(handle);
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->kind, FakeD3D12DescriptorKind::kShaderResourceView);
      // vkd3d writes no null view of a 3D or cube texture: those two view
      // 1x1 textures of the cache's, 1x1x1 and 1x1 with six faces.
      EXPECT_EQ(view->resource, cache().null_srv_resource(dimensions[i]));
      // The 2D array slot is a true null view, so it has no resource to describe. The other two
      // must have one before GetDesc is called.
      if (i == 0) {
        EXPECT_EQ(view->resource, nullptr);
      } else {
        ASSERT_NE(view->resource, nullptr);
        const D3D12_RESOURCE_DESC texture = view->resource->GetDesc();
        EXPECT_EQ(texture.Dimension, i == 1 ? D3D12_RESOURCE_DIMENSION_TEXTURE3D
                                            : D3D12_RESOURCE_DIMENSION_TEXTURE2D);
        EXPECT_EQ(texture.Width, 1u);
        EXPECT_EQ(texture.Height, 1u);
        // One slice for the 3D texture, six layers for the cube, because a cube view needs all six
        // faces even at 1x1.
        EXPECT_EQ(texture.DepthOrArraySize, i == 1 ? 1u : 6u);
      }
      EXPECT_EQ(view->shader_resource.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
      EXPECT_EQ(view->shader_resource.ViewDimension, dimensions[i]);
      EXPECT_EQ(view->shader_resource.Shader4ComponentMapping, 0x1924u);
      // Descriptor size depends on the device and heap type, so the step to the next slot is asked
      // for and not assumed.
      handle.ptr +=
          device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    }
    // Without the heap the cache is not made.
    device_->FailCall("CreateDescriptorHeap", device_->uses("CreateDescriptorHeap") + 1,
                      E_OUTOFMEMORY);
    LogCapture log;
    // Make returns null when Initialize fails, and its unique_ptr destroys the partly built cache.
    // The fixture's own cache stays in place in the processor.
    EXPECT_EQ(TestD3D12TextureCache::Make(*processor_, 1, 1, false), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "D3D12TextureCache: Failed to create the descriptor heap for null SRVs"),
              1);
  });
}

// Uses a format with a separate signed version, so one fetch constant binds two textures. Each
// must get exactly one transition, and a repeated request must add none.
TEST_F(D3D12TextureCacheTexturesTest, RequestedTexturesAreMovedToTheSampledStateOnce) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // A separate signed version: both textures are moved.
    TextureFetchBuilder fetch;
    // One signed component among unsigned ones makes the fetch need both versions. With all signs
    // alike, one of the two bindings checked below would not be called for.
    fetch.Format(TextureFormat::k_10_11_11)
        .Size2D(8, 8)
        .Pitch(1)
        .Tiled(false)
        .BaseAddress(kBaseAddress)
        .Swizzle(kRGBA)
        .Signs(0, 1, 0, 0);
    // Slot 4 fills six registers, at offsets 24 to 29 from the first fetch register.
    WriteFetchConstant(*processor_, 4, fetch);
    // The argument is a mask with one bit for each fetch constant, so bit 4 stands for the slot
    // just written.
    cache().RequestTextures(1u << 4);
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(4);
    ASSERT_NE(binding, nullptr);
    ASSERT_NE(binding->texture, nullptr);
    ASSERT_NE(binding->texture_signed, nullptr);
    // Transitions are held back until this call puts them into the deferred list, where
    // RecordedBarriers can find them.
    processor_->SubmitBarriers();
    std::vector<D3D12_RESOURCE_BARRIER> barriers =
        RecordedBarriers(processor_->GetDeferredCommandList());
    for (const TextureCache::Texture* texture : {binding->texture, binding->texture_signed}) {
      const auto& d3d12 = static_cast<const D3D12Texture&>(*texture);
      EXPECT_EQ(d3d12.resource_state(), D3D12TextureCache::kSampledState);
      EXPECT_EQ(texture->last_usage_submission_index(), processor_->GetCurrentSubmission());
      std::uint32_t moved = 0;
      for (const D3D12_RESOURCE_BARRIER& barrier : barriers) {
        // The type is tested first because Transition is a member of a union and has meaning only
        // for transition barriers.
        if (barrier.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION &&
            barrier.Transition.pResource == d3d12.resource()) {
          EXPECT_EQ(barrier.Transition.StateBefore, D3D12_RESOURCE_STATE_COPY_DEST);
          EXPECT_EQ(barrier.Transition.StateAfter, D3D12TextureCache::kSampledState);
          ++moved;
        }
      }
      EXPECT_EQ(moved, 1u);
    }
    // Requested again: already there, nothing more.
    const std::size_t count = barriers.size();
    cache().RequestTextures(1u << 4);
    processor_->SubmitBarriers();
    // Compares the full number of barriers, so an extra one for another resource would fail as
    // well.
    EXPECT_EQ(RecordedBarriers(processor_->GetDeferredCommandList()).size(), count);
  });
}

// Tests the 2D wrapper that lets a 2D fetch read a 3D texture. The wrapper belongs to the 3D
// texture, and a request for the texture makes, loads and moves it along.
class D3D12TextureCache3DAs2DTest : public D3D12TextureCacheTexturesTest {
 protected:
  // Binds a 3D k_8_8_8_8 texture at fetch constant 0 and requests it.
  void Request3D() {
    TextureFetchBuilder fetch;
    fetch.Format(TextureFormat::k_8_8_8_8)
        .Size3D(8, 8, 4)
        .Pitch(1)
        .Tiled(false)
        .BaseAddress(kBaseAddress)
        .Swizzle(kRGBA);
    WriteFetchConstant(*processor_, 0, fetch);
    cache().RequestTextures(1);
  }
  // Null when the slot has no valid binding or the binding has no texture. The cache owns the
  // texture, so the pointer must not be kept past the cache.
  D3D12Texture* Bound() const {
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
    return binding ? static_cast<D3D12Texture*>(binding->texture) : nullptr;
  }
};

TEST_F(D3D12TextureCache3DAs2DTest, WithTheSettingOffNoWrapperIsMade) {
  // Declared before Make, so the setting is already off when the cache is built, and it stays off
  // until the test ends.
  ScopedSetting setting("gpu_3d_to_2d_texture", "false");
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    Request3D();
    D3D12Texture* texture = Bound();
    ASSERT_NE(texture, nullptr);
    const std::size_t resources = resource_count();
    // Asks for the wrapper directly as well, since the request alone wouldn't show that this path
    // respects the setting.
    EXPECT_EQ(texture->GetOrCreate3DAs2DResource(D3D12TextureCache::kSampledState), nullptr);
    EXPECT_EQ(texture->wrapper_3d_as_2d(), nullptr);
    EXPECT_EQ(resource_count(), resources);
    // Only the 3D texture was loaded.
    ASSERT_EQ(cache().loads.size(), 1u);
    EXPECT_EQ(cache().loads[0], texture);
  });
}

// Leaves the setting alone and so relies on wrappers being on by default. The wrapper is followed
// from creation, through a change of state, to a reload after guest memory changes.
TEST_F(D3D12TextureCache3DAs2DTest, OneWrapperIsMadeAndLoadedAgainWhenItsDataChanges) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    Request3D();
    D3D12Texture* texture = Bound();
    ASSERT_NE(texture, nullptr);
    // Already there before GetOrCreate3DAs2DResource is called, because the request made it.
    D3D12Texture* wrapper = texture->wrapper_3d_as_2d();
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(wrapper->is_3d_as_2d());
    // The key still says 3D although the resource is 2D. Code that has to tell the two apart must
    // ask is_3d_as_2d and not the key's dimension.
    EXPECT_EQ(wrapper->key().GetDimension(), DataDimension::k3D);
    EXPECT_EQ(wrapper->key().GetDepthOrArraySize(), 1u);
    EXPECT_EQ(wrapper->key().mip_max_level, 0u);
    const D3D12_RESOURCE_DESC desc = DescOf(wrapper->resource());
    EXPECT_EQ(desc.Dimension, D3D12_RESOURCE_DIMENSION_TEXTURE2D);
    EXPECT_EQ(desc.Width, 8u);
    EXPECT_EQ(desc.Height, 8u);
    EXPECT_EQ(desc.DepthOrArraySize, 1u);
    EXPECT_EQ(desc.MipLevels, 1u);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_R8G8B8A8_TYPELESS);
    EXPECT_EQ(wrapper->resource_state(), D3D12TextureCache::kSampledState);
    ASSERT_EQ(cache().loads.size(), 2u);
    // The 3D texture loads first and its wrapper second.
    EXPECT_EQ(cache().loads[1], wrapper);

    // Asked again: the same wrapper, only moved to the state asked for.
    const std::size_t resources = resource_count();
    // Flushes what the request left pending, so that the count taken next is a true baseline for
    // the single barrier expected below.
    processor_->SubmitBarriers();
    const std::size_t barriers = RecordedBarriers(processor_->GetDeferredCommandList()).size();
    EXPECT_EQ(texture->GetOrCreate3DAs2DResource(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE),
              wrapper->resource());
    EXPECT_EQ(texture->wrapper_3d_as_2d(), wrapper);
    EXPECT_EQ(resource_count(), resources);
    EXPECT_EQ(cache().loads.size(), 2u);
    processor_->SubmitBarriers();
    const std::vector<D3D12_RESOURCE_BARRIER> recorded =
        RecordedBarriers(processor_->GetDeferredCommandList());
    // Stops on a mismatch, which also guarantees that back() has an element to return.
    ASSERT_EQ(recorded.size(), barriers + 1);
    EXPECT_EQ(recorded.back().Transition.pResource, wrapper->resource());
    EXPECT_EQ(recorded.back().Transition.StateBefore, D3D12TextureCache::kSampledState);
    EXPECT_EQ(recorded.back().Transition.StateAfter, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);

    // The guest replaces the slice the wrapper shows: the next request
    // loads the wrapper again, into the same resource.
    processor_->shared_memory()->MemoryInvalidationCallback(kBaseAddress, 256, true);
    // Writes the same fetch constant again, so the reload comes from the invalidated memory and
    // not from a new key.
    Request3D();
    D3D12Texture* again = Bound();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->wrapper_3d_as_2d(), wrapper);
    std::uint32_t wrapper_loads = 0;
    // Adds one for each load of the wrapper. Loads of the 3D texture are left out, so its own
    // reload doesn't affect the result.
    for (const TextureCache::Texture* loaded : cache().loads) wrapper_loads += loaded == wrapper;
    EXPECT_EQ(wrapper_loads, 2u);
    // A reload writes into the existing resources. Making new ones would leave descriptors that
    // point at the old wrapper behind.
    EXPECT_EQ(resource_count(), resources);
  });
}

TEST_F(D3D12TextureCache3DAs2DTest, AWrapperThatCannotBeLoadedIsDropped) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // The 3D texture loads, the wrapper does not.
    cache().loader = [](D3D12Texture& texture) { return !texture.is_3d_as_2d(); };
    // Starts before the request, because the error is logged while the request runs.
    LogCapture log;
    Request3D();
    D3D12Texture* texture = Bound();
    ASSERT_NE(texture, nullptr);
    // A failed wrapper load removes the wrapper but not the 3D texture, which stays bound and
    // usable for 3D fetches.
    EXPECT_EQ(texture->wrapper_3d_as_2d(), nullptr);
    EXPECT_EQ(
        log.Count(spdlog::level::err, "D3D12TextureCache: Failed to load 3D-as-2D wrapper data"),
        1);
    // A 2D fetch of it reads the null view.
    graphics::DxbcShader::TextureBinding binding = {};
    // Slot 0 holds the 3D texture while the shader asks for 2D, which is the case that needs the
    // wrapper.
    binding.fetch_constant = 0;
    binding.dimension = graphics::xenos::FetchOpDimension::k2D;
    binding.is_signed = false;
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 1;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                            reinterpret_cast<void**>(&heap)),
              S_OK);
    cache().WriteActiveTextureBindfulSRV(binding, heap->GetCPUDescriptorHandleForHeapStart());
    FakeD3D12Descriptor* written =
        device_->DescriptorAt(heap->GetCPUDescriptorHandleForHeapStart());
    ASSERT_NE(written, nullptr);
    // The null view has the 2D array dimension that the shader expects. A view of the 3D resource
    // in its place would not match the declaration in the shader.
    EXPECT_EQ(written->resource, nullptr);
    EXPECT_EQ(written->shader_resource.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DARRAY);
    EXPECT_EQ(written->shader_resource.Shader4ComponentMapping,
              D3D12TextureCache::kNullViewComponentMapping);
    // Gives back the reference from CreateDescriptorHeap, after the last read of the descriptor
    // written into the heap.
    heap->Release();
  });
}

}  // namespace
}  // namespace qel::test
