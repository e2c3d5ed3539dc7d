// Host formats of the Direct3D 12 texture cache: the table of the 64 guest
// formats, when guest blocks must be decompressed, and the load shader and
// view format of a texture key.

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// Host component selectors per guest R, G, B, A.
constexpr std::uint32_t kRGBA = TextureCache::kHostSwizzleRGBA;
// Guest formats with fewer than four components repeat their last one, so in the table k_5_6_5
// reads guest alpha from host B, k_8_8 uses RGGG and k_8 uses RRRR.
constexpr std::uint32_t kRGBB = TextureCache::kHostSwizzleRGBB;
constexpr std::uint32_t kRGGG = TextureCache::kHostSwizzleRGGG;
// Only k_6_5_5 uses this selector. Its load shader puts the 6-bit guest blue into the 6-bit host
// green, so guest G must read host B and guest B must read host G. Changing the shader or this
// selector alone would swap the two colors.
constexpr std::uint32_t kRBGG = TextureCache::kHostSwizzleRBGG;
constexpr std::uint32_t kRRRR = TextureCache::kHostSwizzleRRRR;

constexpr DXGI_FORMAT kNone = DXGI_FORMAT_UNKNOWN;
// In the load shader column this marks a format that can't be loaded. In the signed shader column
// it only means that signed data needs no shader of its own, either because the normal load serves
// both views or because there is no signed format at all.
constexpr TextureCache::LoadShaderIndex kNoShader = TextureCache::kLoadShaderIndexUnknown;

using T = TextureCache;

// A format without any host texture.
constexpr D3D12TextureCache::HostFormat Unsupported(std::uint32_t swizzle) {
  // The initializer is positional: resource format, unsigned view format, load shader, signed view
  // format, signed load shader, block-compressed flag, uncompressed format, decompression shader,
  // swizzle. The swizzle is kept even here because GetHostFormatSwizzle reads it without checking
  // for support.
  return {kNone, kNone, kNoShader, kNone, kNoShader, false, kNone, kNoShader, swizzle};
}

}  // namespace

// clang-format off
const D3D12TextureCache::HostFormat D3D12TextureCache::host_formats_[kGuestFormatCount] = {
    // 0 k_1_REVERSE
    Unsupported(kRRRR),
    // 1 k_1
    Unsupported(kRRRR),
    // 2 k_8
    {DXGI_FORMAT_R8_TYPELESS, DXGI_FORMAT_R8_UNORM, T::kLoad8bpb, DXGI_FORMAT_R8_SNORM, kNoShader,
     false, kNone, kNoShader, kRRRR},
    // 3 k_1_5_5_5
    {DXGI_FORMAT_B5G5R5A1_UNORM, DXGI_FORMAT_B5G5R5A1_UNORM, T::kLoadR5G5B5A1ToB5G5R5A1, kNone,
     kNoShader, false, kNone, kNoShader, kRGBA},
    // 4 k_5_6_5
    {DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B5G6R5_UNORM, T::kLoadR5G6B5ToB5G6R5, kNone, kNoShader,
     false, kNone, kNoShader, kRGBB},
    // 5 k_6_5_5
    {DXGI_FORMAT_B5G6R5_UNORM, DXGI_FORMAT_B5G6R5_UNORM, T::kLoadR5G5B6ToB5G6R5Swizzled, kNone,
     kNoShader, false, kNone, kNoShader, kRBGG},
    // 6 k_8_8_8_8
    {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoad32bpb,
     DXGI_FORMAT_R8G8B8A8_SNORM, kNoShader, false, kNone, kNoShader, kRGBA},
    // 7 k_2_10_10_10
    {DXGI_FORMAT_R10G10B10A2_TYPELESS, DXGI_FORMAT_R10G10B10A2_UNORM, T::kLoad32bpb, kNone,
     kNoShader, false, kNone, kNoShader, kRGBA},
    // 8 k_8_A
    {DXGI_FORMAT_R8_TYPELESS, DXGI_FORMAT_R8_UNORM, T::kLoad8bpb, DXGI_FORMAT_R8_SNORM, kNoShader,
     false, kNone, kNoShader, kRRRR},
    // 9 k_8_B
    Unsupported(kRRRR),
    // 10 k_8_8
    {DXGI_FORMAT_R8G8_TYPELESS, DXGI_FORMAT_R8G8_UNORM, T::kLoad16bpb, DXGI_FORMAT_R8G8_SNORM,
     kNoShader, false, kNone, kNoShader, kRGGG},
    // 11 k_Cr_Y1_Cb_Y0_REP
    {DXGI_FORMAT_G8R8_G8B8_UNORM, DXGI_FORMAT_G8R8_G8B8_UNORM, T::kLoadGBGR8ToGRGB8, kNone,
     kNoShader, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadGBGR8ToRGB8, kRGBB},
    // 12 k_Y1_Cr_Y0_Cb_REP
    {DXGI_FORMAT_R8G8_B8G8_UNORM, DXGI_FORMAT_R8G8_B8G8_UNORM, T::kLoadBGRG8ToRGBG8, kNone,
     kNoShader, true, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadBGRG8ToRGB8, kRGBB},
    // 13 k_16_16_EDRAM
    Unsupported(kRGGG),
    // 14 k_8_8_8_8_A
    Unsupported(kRGBA),
    // 15 k_4_4_4_4
    {DXGI_FORMAT_B4G4R4A4_UNORM, DXGI_FORMAT_B4G4R4A4_UNORM, T::kLoadRGBA4ToBGRA4, kNone,
     kNoShader, false, kNone, kNoShader, kRGBA},
    // 16 k_10_11_11
    {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM,
     T::kLoadR11G11B10ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR11G11B10ToRGBA16Snorm,
     false, kNone, kNoShader, kRGBB},
    // 17 k_11_11_10
    {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM,
     T::kLoadR10G11B11ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR10G11B11ToRGBA16Snorm,
     false, kNone, kNoShader, kRGBB},
    // 18 k_DXT1
    {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, T::kLoad64bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT1ToRGBA8, kRGBA},
    // 19 k_DXT2_3
    {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, T::kLoad128bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT3ToRGBA8, kRGBA},
    // 20 k_DXT4_5
    {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, T::kLoad128bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT5ToRGBA8, kRGBA},
    // 21 k_16_16_16_16_EDRAM
    Unsupported(kRGBA),
    // 22 k_24_8
    {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, T::kLoadDepthUnorm24, DXGI_FORMAT_R32_FLOAT,
     kNoShader, false, kNone, kNoShader, kRRRR},
    // 23 k_24_8_FLOAT
    {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, T::kLoadDepthFloat24, DXGI_FORMAT_R32_FLOAT,
     kNoShader, false, kNone, kNoShader, kRRRR},
    // 24 k_16
    {DXGI_FORMAT_R16_TYPELESS, DXGI_FORMAT_R16_UNORM, T::kLoad16bpb, DXGI_FORMAT_R16_SNORM,
     kNoShader, false, kNone, kNoShader, kRRRR},
    // 25 k_16_16
    {DXGI_FORMAT_R16G16_TYPELESS, DXGI_FORMAT_R16G16_UNORM, T::kLoad32bpb,
     DXGI_FORMAT_R16G16_SNORM, kNoShader, false, kNone, kNoShader, kRGGG},
    // 26 k_16_16_16_16
    {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM, T::kLoad64bpb,
     DXGI_FORMAT_R16G16B16A16_SNORM, kNoShader, false, kNone, kNoShader, kRGBA},
    // 27 k_16_EXPAND
    {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, T::kLoad16bpb, DXGI_FORMAT_R16_FLOAT,
     kNoShader, false, kNone, kNoShader, kRRRR},
    // 28 k_16_16_EXPAND
    {DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, T::kLoad32bpb, DXGI_FORMAT_R16G16_FLOAT,
     kNoShader, false, kNone, kNoShader, kRGGG},
    // 29 k_16_16_16_16_EXPAND
    {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, T::kLoad64bpb,
     DXGI_FORMAT_R16G16B16A16_FLOAT, kNoShader, false, kNone, kNoShader, kRGBA},
    // 30 k_16_FLOAT
    {DXGI_FORMAT_R16_FLOAT, DXGI_FORMAT_R16_FLOAT, T::kLoad16bpb, DXGI_FORMAT_R16_FLOAT,
     kNoShader, false, kNone, kNoShader, kRRRR},
    // 31 k_16_16_FLOAT
    {DXGI_FORMAT_R16G16_FLOAT, DXGI_FORMAT_R16G16_FLOAT, T::kLoad32bpb, DXGI_FORMAT_R16G16_FLOAT,
     kNoShader, false, kNone, kNoShader, kRGGG},
    // 32 k_16_16_16_16_FLOAT
    {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, T::kLoad64bpb,
     DXGI_FORMAT_R16G16B16A16_FLOAT, kNoShader, false, kNone, kNoShader, kRGBA},
    // 33 k_32
    Unsupported(kRRRR),
    // 34 k_32_32
    Unsupported(kRGGG),
    // 35 k_32_32_32_32
    Unsupported(kRGBA),
    // 36 k_32_FLOAT
    {DXGI_FORMAT_R32_FLOAT, DXGI_FORMAT_R32_FLOAT, T::kLoad32bpb, DXGI_FORMAT_R32_FLOAT,
     kNoShader, false, kNone, kNoShader, kRRRR},
    // 37 k_32_32_FLOAT
    {DXGI_FORMAT_R32G32_FLOAT, DXGI_FORMAT_R32G32_FLOAT, T::kLoad64bpb, DXGI_FORMAT_R32G32_FLOAT,
     kNoShader, false, kNone, kNoShader, kRGGG},
    // 38 k_32_32_32_32_FLOAT
    {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R32G32B32A32_FLOAT, T::kLoad128bpb,
     DXGI_FORMAT_R32G32B32A32_FLOAT, kNoShader, false, kNone, kNoShader, kRGBA},
    // 39 k_32_AS_8
    Unsupported(kRRRR),
    // 40 k_32_AS_8_8
    Unsupported(kRGGG),
    // 41 k_16_MPEG
    Unsupported(kRRRR),
    // 42 k_16_16_MPEG
    Unsupported(kRGGG),
    // 43 k_8_INTERLACED
    Unsupported(kRRRR),
    // 44 k_32_AS_8_INTERLACED
    Unsupported(kRRRR),
    // 45 k_32_AS_8_8_INTERLACED
    Unsupported(kRGGG),
    // 46 k_16_INTERLACED
    Unsupported(kRRRR),
    // 47 k_16_MPEG_INTERLACED
    Unsupported(kRRRR),
    // 48 k_16_16_MPEG_INTERLACED
    Unsupported(kRGGG),
    // 49 k_DXN
    {DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_UNORM, T::kLoad128bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8_UNORM, T::kLoadDXNToRG8, kRGGG},
    // 50 k_8_8_8_8_AS_16_16_16_16
    {DXGI_FORMAT_R8G8B8A8_TYPELESS, DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoad32bpb,
     DXGI_FORMAT_R8G8B8A8_SNORM, kNoShader, false, kNone, kNoShader, kRGBA},
    // 51 k_DXT1_AS_16_16_16_16
    {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM, T::kLoad64bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT1ToRGBA8, kRGBA},
    // 52 k_DXT2_3_AS_16_16_16_16
    {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM, T::kLoad128bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT3ToRGBA8, kRGBA},
    // 53 k_DXT4_5_AS_16_16_16_16
    {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM, T::kLoad128bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8G8B8A8_UNORM, T::kLoadDXT5ToRGBA8, kRGBA},
    // 54 k_2_10_10_10_AS_16_16_16_16
    {DXGI_FORMAT_R10G10B10A2_UNORM, DXGI_FORMAT_R10G10B10A2_UNORM, T::kLoad32bpb, kNone,
     kNoShader, false, kNone, kNoShader, kRGBA},
    // 55 k_10_11_11_AS_16_16_16_16
    {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM,
     T::kLoadR11G11B10ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR11G11B10ToRGBA16Snorm,
     false, kNone, kNoShader, kRGBB},
    // 56 k_11_11_10_AS_16_16_16_16
    {DXGI_FORMAT_R16G16B16A16_TYPELESS, DXGI_FORMAT_R16G16B16A16_UNORM,
     T::kLoadR10G11B11ToRGBA16, DXGI_FORMAT_R16G16B16A16_SNORM, T::kLoadR10G11B11ToRGBA16Snorm,
     false, kNone, kNoShader, kRGBB},
    // 57 k_32_32_32_FLOAT
    Unsupported(kRGBB),
    // 58 k_DXT3A
    {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8_UNORM, T::kLoadDXT3A, kNone, kNoShader, false, kNone,
     kNoShader, kRRRR},
    // 59 k_DXT5A
    {DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_UNORM, T::kLoad64bpb, kNone, kNoShader, true,
     DXGI_FORMAT_R8_UNORM, T::kLoadDXT5AToR8, kRRRR},
    // 60 k_CTX1
    {DXGI_FORMAT_R8G8_UNORM, DXGI_FORMAT_R8G8_UNORM, T::kLoadCTX1, kNone, kNoShader, false, kNone,
     kNoShader, kRGGG},
    // 61 k_DXT3A_AS_1_1_1_1
    {DXGI_FORMAT_B4G4R4A4_UNORM, DXGI_FORMAT_B4G4R4A4_UNORM, T::kLoadDXT3AAs1111ToBGRA4, kNone,
     kNoShader, false, kNone, kNoShader, kRGBA},
    // 62 k_8_8_8_8_GAMMA_EDRAM
    Unsupported(kRGBA),
    // 63 k_2_10_10_10_FLOAT_EDRAM
    Unsupported(kRGBA),
};
// clang-format on

bool D3D12TextureCache::IsDecompressionNeeded(xenos::TextureFormat format, std::uint32_t width,
                                              std::uint32_t height) const {
  const HostFormat& host_format = GetHostFormat(format);
  // Without an uncompressed fallback there is nothing to switch to. This covers the unsupported
  // formats, the plain ones, and also k_DXT3A and k_CTX1, whose normal load shaders already write
  // R8 or R8G8 texels instead of blocks.
  if (host_format.dxgi_format_uncompressed == DXGI_FORMAT_UNKNOWN) return false;
  const FormatInfo& info = *FormatInfo::Get(format);
  // Only the size of the top level counts, because Direct3D 12 wants whole blocks there but lets
  // smaller mips end in a partial block. With 4x4 blocks, 128x64 passes here, while 130x64 goes on
  // since 130 % 4 is 2.
  if (width % info.block_width == 0 && height % info.block_height == 0) return false;
  // Devices with unaligned block-compressed textures take 4x4 blocks of
  // any size; 2x1 blocks never get that exception.
  if (info.block_width == 4 && info.block_height == 4) {
    // A missing provider counts as a device without the feature, so the answer falls back to
    // decompression, which needs no device support.
    const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider();
    if (provider && provider->AreUnalignedBlockTexturesSupported()) return false;
  }
  // For a 130x64 k_DXT1 texture this turns the BC1 resource into R8G8B8A8_UNORM, and the load
  // shader from kLoad64bpb into kLoadDXT1ToRGBA8.
  return true;
}

// Gives the format the resource is created with, which the load also puts in its copy footprints.
// It is typeless where the table has differing unsigned and signed views of the same bits: k_8 is
// R8_TYPELESS, so that one texture can be viewed as both R8_UNORM and R8_SNORM.
DXGI_FORMAT D3D12TextureCache::GetDXGIResourceFormat(TextureKey key) const {
  const HostFormat& host_format = GetHostFormat(key.GetFormat());
  // The resource format, the unsigned view format and the load shader are chosen by the same call
  // with the same key values. They must keep agreeing, or a shader would write compressed blocks
  // for a texture of plain texels, or the reverse.
  return IsDecompressionNeeded(key.GetFormat(), key.GetWidth(), key.GetHeight())
             ? host_format.dxgi_format_uncompressed
             : host_format.dxgi_format_resource;
}

// Gives the view format for unsigned sampling. The uncompressed formats in the table are fully
// typed, so a decompressed texture uses one format for both its resource and this view.
DXGI_FORMAT D3D12TextureCache::GetDXGIUnsignedFormat(TextureKey key) const {
  const HostFormat& host_format = GetHostFormat(key.GetFormat());
  return IsDecompressionNeeded(key.GetFormat(), key.GetWidth(), key.GetHeight())
             ? host_format.dxgi_format_uncompressed
             : host_format.dxgi_format_unsigned;
}

// Chooses the shader that matches the host format of the key. The result can be
// kLoadShaderIndexUnknown, which callers must rule out before indexing a pipeline array with it.
TextureCache::LoadShaderIndex D3D12TextureCache::GetLoadShaderIndex(TextureKey key) const {
  const HostFormat& host_format = GetHostFormat(key.GetFormat());
  // The flag belongs only on keys for which IsSignedVersionSeparateForFormat holds, since other
  // formats have no signed shader and their load would fail. Testing it before decompression loses
  // nothing: the four formats with a signed shader, 16, 17, 55 and 56, have no uncompressed
  // fallback.
  if (key.signed_separate) return host_format.load_shader_signed;
  if (IsDecompressionNeeded(key.GetFormat(), key.GetWidth(), key.GetHeight())) {
    return host_format.decompress_shader;
  }
  return host_format.load_shader;
}

// Tells whether signed and unsigned sampling need two textures with different contents. For
// k_10_11_11 they do, as widening to 16 bits differs between UNORM and SNORM. For k_8 the same
// bytes serve both, and only the view format changes.
bool D3D12TextureCache::IsSignedVersionSeparateForFormat(TextureKey key) const {
  const HostFormat& host_format = GetHostFormat(key.GetFormat());
  // Both tests are needed: the first rejects formats with no signed shader, the second a signed
  // shader equal to the normal one, where a second texture would hold the same data.
  return host_format.load_shader_signed != kLoadShaderIndexUnknown &&
         host_format.load_shader_signed != host_format.load_shader;
}

// Answers from the pipelines that InitializeLoadPipelines created, so it has to be asked after
// that has run. Scaled pipelines are made only when the draw resolution is scaled.
bool D3D12TextureCache::IsScaledResolveSupportedForFormat(TextureKey key) const {
  const LoadShaderIndex load_shader = GetLoadShaderIndex(key);
  // The answer can depend on the size of the texture, not just its format. An aligned k_DXT1
  // texture loads through kLoad64bpb, which has a scaled shader, but one that must be decompressed
  // uses kLoadDXT1ToRGBA8, which has none.
  return load_shader != kLoadShaderIndexUnknown && load_pipelines_scaled_[load_shader] != nullptr;
}

// There is one swizzle per format, whichever shader loaded the texture. The normal, signed and
// decompression shaders of a format must therefore leave the components in the same host order, as
// BC5 and its R8G8 fallback do for k_DXN.
std::uint32_t D3D12TextureCache::GetHostFormatSwizzle(TextureKey key) const {
  return GetHostFormat(key.GetFormat()).swizzle;
}

}  // namespace qel::graphics::d3d12
