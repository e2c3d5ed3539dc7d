// The Direct3D 12 texture cache's samplers over the recording fake device:
// the packed sampler state of a shader binding and its fetch constant, with
// the anisotropic override, and the sampler written from it.

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <string>

#include "texture_cache_test_util.h"
#include "qel/graphics/texture_format.h"

namespace qel::test {
namespace {

using graphics::DxbcShader;
using graphics::d3d12::D3D12TextureCache;
using graphics::xenos::AnisoFilter;
using graphics::xenos::ClampMode;
using graphics::xenos::TextureFilter;
using graphics::xenos::TextureFormat;
using SamplerParameters = D3D12TextureCache::SamplerParameters;

// Checks how a shader's sampler binding, the guest fetch constant and the anisotropic_override
// setting combine into one packed sampler state, and what D3D12 sampler that state turns into.
// Each table row starts from a plain texture, changes a few fields and lists the result of both
// stages. The fetch constant and the setting have to be in place before the parameters are asked
// for, since that call receives just the binding. The sampler is then written into a one-entry
// descriptor heap and read back from the fake device.
constexpr std::uint32_t kBaseAddress = 0x100000;
constexpr std::uint32_t kMipAddress = 0x200000;

// Baseline that the rows chain onto: a later setter call replaces the value given here. It has no
// mip address and point filters throughout, so a row that needs mips or linear filtering must ask
// for them. The pitch counts 32-texel units, so 64 texels give 2.
TextureFetchBuilder Texture() {
  TextureFetchBuilder fetch;
  fetch.Format(TextureFormat::k_8_8_8_8)
      .Size2D(64, 64)
      .Pitch(2)
      .Tiled(false)
      .BaseAddress(kBaseAddress)
      .Swizzle(0x688)
      .Clamp(ClampMode::kRepeat, ClampMode::kRepeat, ClampMode::kRepeat)
      .Filters(0, 0, 0)
      .Aniso(0);
  return fetch;
}
// Adds a mip address and a level range ending at 6, the last level of a 64x64 chain (64 = 2^6).
// The lower bound reaches the sampler as its minimum LOD, as in the two rows that pass 2.
TextureFetchBuilder Mipped(std::uint32_t min_level = 0) {
  TextureFetchBuilder fetch = Texture();
  fetch.MipAddress(kMipAddress).MipLevels(min_level, 6);
  return fetch;
}

DxbcShader::SamplerBinding Binding(TextureFilter mag, TextureFilter min, TextureFilter mip,
                                   AnisoFilter aniso) {
  // Zeroed first so that fields not set below still have a defined value.
  DxbcShader::SamplerBinding binding = {};
  // Must equal the index the test passes to WriteFetchConstant, or the cache would read a constant
  // the row never wrote.
  binding.fetch_constant = 2;
  binding.mag_filter = mag;
  binding.min_filter = min;
  binding.mip_filter = mip;
  binding.aniso_filter = aniso;
  return binding;
}
// Every field from the fetch constant.
DxbcShader::SamplerBinding FromFetch() {
  return Binding(TextureFilter::kUseFetchConst, TextureFilter::kUseFetchConst,
                 TextureFilter::kUseFetchConst, AnisoFilter::kUseFetchConst);
}

// The fields before the filter describe the packed parameters, the rest the written sampler. Rows
// fill this by position, so reordering fields would silently change their meaning.
struct Expected {
  // Different guest modes can share a value: halfway clamps like the edge (2), and both mirrored
  // clamps give 3. The z entry is 2 for the 2D rows although their fetch constants ask for repeat.
  std::uint32_t clamp[3];
  // Stays 0 unless some axis ends up as 6, the border clamp. Samplers that cannot show a border
  // colour thus get equal keys even when the fetch constant names one.
  std::uint32_t border;
  // All three are 1 whenever anisotropy is on, whatever the filters were: the last row asks for
  // point filtering and still expects {1, 1, 1}.
  std::uint32_t linear[3];  // mag, min, mip
  std::uint32_t aniso;
  std::uint32_t min_level;
  std::uint32_t base_map;
  // The sampler.
  D3D12_FILTER filter;
  // Equals 1 << (aniso - 1) for a nonzero aniso, so 2, 3 and 4 give 2, 4 and 8; with aniso 0 it is
  // 1.
  std::uint32_t max_anisotropy;
  D3D12_TEXTURE_ADDRESS_MODE address[3];
  float border_color[4];
  float min_lod;
  // FLT_MAX leaves the mip chain open. A base map pins it to the minimum level instead: from level
  // 2 the limit is 2.25, or exactly 2 with anisotropy.
  float max_lod;
};

TEST_F(D3D12TextureCacheTest, SamplersFollowTheBindingAndTheFetchConstant) {
  constexpr auto kWrap = D3D12_TEXTURE_ADDRESS_MODE_WRAP;
  constexpr auto kClamp = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  constexpr auto kBorder = D3D12_TEXTURE_ADDRESS_MODE_BORDER;
  constexpr auto kMirror = D3D12_TEXTURE_ADDRESS_MODE_MIRROR;
  constexpr auto kMirrorOnce = D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE;
  constexpr float kMax = FLT_MAX;
  constexpr auto kTrilinear = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
  struct Row {
    const char* name;
    TextureFetchBuilder fetch;
    DxbcShader::SamplerBinding binding;
    // "-1" keeps the guest's anisotropy and "0" turns it off. A higher value applies just to a
    // mipped texture with linear magnification and minification: "4" works with filters (1, 1, 0),
    // while "5" does nothing without mips or with point minification.
    const char* anisotropic_override;
    Expected expected;
  };
  // clang-format off
  const Row rows[] = {
      {"override 0 on a trilinear texture with mips", Mipped().Filters(1, 1, 1).Aniso(3),
       FromFetch(), "0",
       {{0, 0, 2}, 0, {1, 1, 1}, 0, 0, 0, kTrilinear, 1, {kWrap, kWrap, kClamp}, {}, 0, kMax}},
      {"no override keeps the guest's anisotropy", Mipped().Filters(1, 1, 1).Aniso(3),
       FromFetch(), "-1",
       {{0, 0, 2}, 0, {1, 1, 1}, 3, 0, 0, D3D12_FILTER_ANISOTROPIC, 4, {kWrap, kWrap, kClamp},
        {}, 0, kMax}},
      {"override 4 forces 8x", Mipped().Filters(1, 1, 0), FromFetch(), "4",
       {{0, 0, 2}, 0, {1, 1, 1}, 4, 0, 0, D3D12_FILTER_ANISOTROPIC, 8, {kWrap, kWrap, kClamp},
        {}, 0, kMax}},
      {"no override without mips", Texture().Filters(1, 1, 1), FromFetch(), "5",
       {{0, 0, 2}, 0, {1, 1, 1}, 0, 0, 0, kTrilinear, 1, {kWrap, kWrap, kClamp}, {}, 0, kMax}},
      {"no override of point minification", Mipped().Filters(1, 0, 1), FromFetch(), "5",
       {{0, 0, 2}, 0, {1, 0, 1}, 0, 0, 0, D3D12_FILTER_MIN_POINT_MAG_MIP_LINEAR, 1,
        {kWrap, kWrap, kClamp}, {}, 0, kMax}},
      {"the binding's filters over the fetch constant's", Mipped().Filters(0, 0, 0).Aniso(5),
       Binding(TextureFilter::kLinear, TextureFilter::kPoint, TextureFilter::kLinear,
               AnisoFilter::kDisabled),
       "-1",
       {{0, 0, 2}, 0, {1, 0, 1}, 0, 0, 0, D3D12_FILTER_MIN_POINT_MAG_MIP_LINEAR, 1,
        {kWrap, kWrap, kClamp}, {}, 0, kMax}},
      {"only y clamps to the border",
       Texture().Clamp(ClampMode::kRepeat, ClampMode::kClampToBorder, ClampMode::kRepeat)
           .BorderColor(1),
       FromFetch(), "-1",
       {{0, 6, 2}, 1, {0, 0, 0}, 0, 0, 0, D3D12_FILTER_MIN_MAG_MIP_POINT, 1,
        {kWrap, kBorder, kClamp}, {1, 1, 1, 1}, 0, kMax}},
      {"no axis clamps to the border",
       Texture().Clamp(ClampMode::kClampToEdge, ClampMode::kMirroredRepeat, ClampMode::kRepeat)
           .BorderColor(1),
       FromFetch(), "-1",
       {{2, 1, 2}, 0, {0, 0, 0}, 0, 0, 0, D3D12_FILTER_MIN_MAG_MIP_POINT, 1,
        {kClamp, kMirror, kClamp}, {}, 0, kMax}},
      {"border colour 2",
       Texture().Clamp(ClampMode::kClampToBorder, ClampMode::kRepeat, ClampMode::kRepeat)
           .BorderColor(2),
       FromFetch(), "-1",
       {{6, 0, 2}, 2, {0, 0, 0}, 0, 0, 0, D3D12_FILTER_MIN_MAG_MIP_POINT, 1,
        {kBorder, kWrap, kClamp}, {0.5f, 0, 0.5f, 0}, 0, kMax}},
      {"border colour 3",
       Texture().Clamp(ClampMode::kClampToBorder, ClampMode::kRepeat, ClampMode::kRepeat)
           .BorderColor(3),
       FromFetch(), "-1",
       {{6, 0, 2}, 3, {0, 0, 0}, 0, 0, 0, D3D12_FILTER_MIN_MAG_MIP_POINT, 1,
        {kBorder, kWrap, kClamp}, {0, 0.5f, 0.5f, 0}, 0, kMax}},
      {"halfway and mirrored border clamps of a 3D texture",
       Texture().Size3D(16, 16, 16).Clamp(ClampMode::kClampToHalfway,
                                          ClampMode::kMirrorClampToHalfway,
                                          ClampMode::kMirrorClampToBorder).BorderColor(1),
       FromFetch(), "-1",
       {{2, 3, 3}, 0, {0, 0, 0}, 0, 0, 0, D3D12_FILTER_MIN_MAG_MIP_POINT, 1,
        {kClamp, kMirrorOnce, kMirrorOnce}, {}, 0, kMax}},
      {"base map from level 2", Mipped(2), Binding(TextureFilter::kPoint, TextureFilter::kPoint,
                                                   TextureFilter::kBaseMap, AnisoFilter::kDisabled),
       "-1",
       {{0, 0, 2}, 0, {0, 0, 0}, 0, 2, 1, D3D12_FILTER_MIN_MAG_MIP_POINT, 1,
        {kWrap, kWrap, kClamp}, {}, 2, 2.25f}},
      {"anisotropic base map from level 2", Mipped(2),
       Binding(TextureFilter::kPoint, TextureFilter::kPoint, TextureFilter::kBaseMap,
               AnisoFilter::kMax_2_1),
       "-1",
       {{0, 0, 2}, 0, {1, 1, 1}, 2, 2, 1, D3D12_FILTER_ANISOTROPIC, 2, {kWrap, kWrap, kClamp},
        {}, 2, 2}},
  };
  // clang-format on
  ASSERT_TRUE(Make());
  // A failed ASSERT inside the lambda leaves the lambda, not the test body.
  Gpu([&] {
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
    // One slot is enough because each row overwrites it.
    heap_desc.NumDescriptors = 1;
    ID3D12DescriptorHeap* heap = nullptr;
    ASSERT_EQ(device_->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                            reinterpret_cast<void**>(&heap)),
              S_OK);
    const D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Lives for one iteration and has to exist before the parameters are computed.
      ScopedSetting anisotropic_override("anisotropic_override", row.anisotropic_override);
      WriteFetchConstant(*processor_, 2, row.fetch);
      const SamplerParameters parameters = cache().GetSamplerParameters(row.binding);
      const Expected& e = row.expected;
      EXPECT_EQ(parameters.clamp_x, e.clamp[0]);
      EXPECT_EQ(parameters.clamp_y, e.clamp[1]);
      EXPECT_EQ(parameters.clamp_z, e.clamp[2]);
      EXPECT_EQ(parameters.border_color, e.border);
      EXPECT_EQ(parameters.mag_linear, e.linear[0]);
      EXPECT_EQ(parameters.min_linear, e.linear[1]);
      EXPECT_EQ(parameters.mip_linear, e.linear[2]);
      EXPECT_EQ(parameters.aniso_filter, e.aniso);
      EXPECT_EQ(parameters.mip_min_level, e.min_level);
      EXPECT_EQ(parameters.mip_base_map, e.base_map);
      // Bits 22-31 stay clear: the value keys a map.
      EXPECT_EQ(parameters.value >> 22, 0u);

      *device_->DescriptorAt(handle) = {};
      // The slot was emptied just above, so a sampler left by the previous row cannot pass for
      // this one.
      cache().WriteSampler(parameters, handle);
      const FakeD3D12Descriptor& written = *device_->DescriptorAt(handle);
      ASSERT_EQ(written.kind, FakeD3D12DescriptorKind::kSampler);
      const D3D12_SAMPLER_DESC& desc = written.sampler;
      EXPECT_EQ(desc.Filter, e.filter);
      EXPECT_EQ(desc.MaxAnisotropy, e.max_anisotropy);
      EXPECT_EQ(desc.AddressU, e.address[0]);
      EXPECT_EQ(desc.AddressV, e.address[1]);
      EXPECT_EQ(desc.AddressW, e.address[2]);
      // Exact comparison is fine here: 0.5 and 1 have exact float values, as do the LOD limits
      // below.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(desc.BorderColor[i], e.border_color[i]) << i;
      EXPECT_EQ(desc.MinLOD, e.min_lod);
      EXPECT_EQ(desc.MaxLOD, e.max_lod);
      EXPECT_EQ(desc.MipLODBias, 0.0f);
      EXPECT_EQ(desc.ComparisonFunc, D3D12_COMPARISON_FUNC_NEVER);
    }
    heap->Release();
  });
}

}  // namespace
}  // namespace qel::test
