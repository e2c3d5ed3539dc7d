#pragma once

// The binding layouts of the native renderer, each written once: the device
// makes them from these descriptions, and the build derives each shader
// table's register map from the same ones (register_map.h), so that the
// SPIR-V a table carries and the layout a device makes cannot disagree.

#include <cstdint>

#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

// The layout shared by the scene, resolve, blur, outline, 2D, spline and
// shadow pipelines.
constexpr qel::graphics::nrhi::BindingLayoutDesc SceneBindingLayoutDesc() {
  using Param = qel::graphics::nrhi::BindingParamDesc;
  using Sampler = qel::graphics::nrhi::StaticSamplerDesc;
  qel::graphics::nrhi::BindingLayoutDesc desc;
  const Param params[] = {
      {Param::kKindConstants, 0, 52, Param::kVisibilityAll},        // b0: cbuffer C
      {Param::kKindTextureTable, 0, 1, Param::kVisibilityPixel},    // t0: diffuse
      {Param::kKindTextureTable, 1, 1, Param::kVisibilityPixel},    // t1: lightmap
      {Param::kKindShaderResourceBuffer, 2, 1, Param::kVisibilityVertex},  // t2: bones
      {Param::kKindTextureTable, 3, 1, Param::kVisibilityPixel},    // t3: macro overlay
      {Param::kKindTextureTable, 4, 2, Param::kVisibilityPixel},    // t4-t5: decal, normal
      {Param::kKindConstantBuffer, 1, 1, Param::kVisibilityPixel},  // b1: cbuffer S
      {Param::kKindTextureTable, 6, 2, Param::kVisibilityPixel},    // t6-t7: cube, atlas
      {Param::kKindTextureTable, 8, 3, Param::kVisibilityPixel},    // t8-t10: detail, spec, sun
      {Param::kKindConstantBuffer, 2, 1, Param::kVisibilityPixel},  // b2: cbuffer CH
  };
  for (const Param& param : params) desc.params[desc.param_count++] = param;
  desc.samplers[desc.sampler_count++] = {0, Sampler::kFilterAnisotropic, Sampler::kAddressWrap, 8};
  desc.samplers[desc.sampler_count++] = {1, Sampler::kFilterLinear, Sampler::kAddressClamp, 1};
  // D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT.
  desc.flags = 0x1;
  return desc;
}

// The scene layout's parameter indices, in the order of its table above. A
// pass that binds something else at an index names it for what it binds,
// from these.
inline constexpr std::uint32_t kSceneParamConstants = 0;    // b0: cbuffer C
inline constexpr std::uint32_t kSceneParamDiffuse = 1;      // t0
inline constexpr std::uint32_t kSceneParamLightmap = 2;     // t1
inline constexpr std::uint32_t kSceneParamBones = 3;        // t2
inline constexpr std::uint32_t kSceneParamMacro = 4;        // t3
inline constexpr std::uint32_t kSceneParamDecalNormal = 5;  // t4-t5
inline constexpr std::uint32_t kSceneParamFrameBlock = 6;   // b1: cbuffer S
inline constexpr std::uint32_t kSceneParamCubeAtlas = 7;    // t6-t7
inline constexpr std::uint32_t kSceneParamMaps = 8;         // t8-t10: detail, spec, sun
inline constexpr std::uint32_t kSceneParamCharacter = 9;    // b2: cbuffer CH
// b2 again, where the frame's passes bind a region of the upload ring.
inline constexpr std::uint32_t kSceneParamUploadRegion = kSceneParamCharacter;

static_assert(SceneBindingLayoutDesc().param_count == kSceneParamCharacter + 1);
static_assert(SceneBindingLayoutDesc().params[kSceneParamBones].kind ==
              qel::graphics::nrhi::BindingParamDesc::kKindShaderResourceBuffer);
static_assert(SceneBindingLayoutDesc().params[kSceneParamFrameBlock].shader_register == 1);
static_assert(SceneBindingLayoutDesc().params[kSceneParamCharacter].shader_register == 2);

// The photo editor's post-effect chain: one 4 KiB block of 256 rows and a
// table of eight textures (t4 the grade lookup volume, t5 the scene depth).
constexpr qel::graphics::nrhi::BindingLayoutDesc PhotoBindingLayoutDesc() {
  using Param = qel::graphics::nrhi::BindingParamDesc;
  using Sampler = qel::graphics::nrhi::StaticSamplerDesc;
  qel::graphics::nrhi::BindingLayoutDesc desc;
  desc.params[desc.param_count++] = {Param::kKindConstantBuffer, 0, 1, Param::kVisibilityAll};
  desc.params[desc.param_count++] = {Param::kKindTextureTable, 0, 8, Param::kVisibilityPixel};
  desc.samplers[desc.sampler_count++] = {0, Sampler::kFilterLinear, Sampler::kAddressClamp, 1};
  desc.samplers[desc.sampler_count++] = {1, Sampler::kFilterPoint, Sampler::kAddressClamp, 1};
  desc.samplers[desc.sampler_count++] = {2, Sampler::kFilterLinear, Sampler::kAddressWrap, 1};
  return desc;
}

// The photo layout's parameter indices.
inline constexpr std::uint32_t kPhotoParamBlock = 0;     // b0: the 4 KiB block
inline constexpr std::uint32_t kPhotoParamTextures = 1;  // t0-t7

// The ambient-occlusion pass: 16 root constants (cbuffer C of ssao.hlsl)
// and two tables of one texture; s0 point, s1 linear, both clamping.
constexpr qel::graphics::nrhi::BindingLayoutDesc SsaoBindingLayoutDesc() {
  using Param = qel::graphics::nrhi::BindingParamDesc;
  using Sampler = qel::graphics::nrhi::StaticSamplerDesc;
  qel::graphics::nrhi::BindingLayoutDesc desc;
  desc.params[desc.param_count++] = {Param::kKindConstants, 0, 16, Param::kVisibilityAll};
  desc.params[desc.param_count++] = {Param::kKindTextureTable, 0, 1, Param::kVisibilityPixel};
  desc.params[desc.param_count++] = {Param::kKindTextureTable, 1, 1, Param::kVisibilityPixel};
  desc.samplers[desc.sampler_count++] = {0, Sampler::kFilterPoint, Sampler::kAddressClamp, 1};
  desc.samplers[desc.sampler_count++] = {1, Sampler::kFilterLinear, Sampler::kAddressClamp, 1};
  return desc;
}

// The SSAO layout's parameter indices.
inline constexpr std::uint32_t kSsaoParamConstants = 0;  // b0: cbuffer C, 16 floats
inline constexpr std::uint32_t kSsaoParamTexture0 = 1;   // t0
inline constexpr std::uint32_t kSsaoParamTexture1 = 2;   // t1

// The HDR bloom, tone-map and volumetric passes: 32 root constants (cbuffer
// C of hdr.hlsl), five tables of one texture (t0-t4) and the frame's
// shadow-constant slice at b1; s0 point, s1 linear, both clamping.
constexpr qel::graphics::nrhi::BindingLayoutDesc HdrBindingLayoutDesc() {
  using Param = qel::graphics::nrhi::BindingParamDesc;
  using Sampler = qel::graphics::nrhi::StaticSamplerDesc;
  qel::graphics::nrhi::BindingLayoutDesc desc;
  desc.params[desc.param_count++] = {Param::kKindConstants, 0, 32, Param::kVisibilityAll};
  for (std::uint32_t t = 0; t < 5; ++t) {
    desc.params[desc.param_count++] = {Param::kKindTextureTable, t, 1, Param::kVisibilityPixel};
  }
  desc.params[desc.param_count++] = {Param::kKindConstantBuffer, 1, 1, Param::kVisibilityPixel};
  desc.samplers[desc.sampler_count++] = {0, Sampler::kFilterPoint, Sampler::kAddressClamp, 1};
  desc.samplers[desc.sampler_count++] = {1, Sampler::kFilterLinear, Sampler::kAddressClamp, 1};
  return desc;
}

// The HDR layout's parameter indices.
inline constexpr std::uint32_t kHdrParamConstants = 0;        // b0: cbuffer C, 32 floats
inline constexpr std::uint32_t kHdrParamTexture0 = 1;         // t0; t1-t4 follow
inline constexpr std::uint32_t kHdrParamShadowConstants = 6;  // b1: cbuffer S

// The screen-space reflection pass: 32 root constants (cbuffer C of
// ssr.hlsl) and three tables of one texture (t0-t2); s0 point, s1 linear,
// both clamping.
constexpr qel::graphics::nrhi::BindingLayoutDesc SsrBindingLayoutDesc() {
  using Param = qel::graphics::nrhi::BindingParamDesc;
  using Sampler = qel::graphics::nrhi::StaticSamplerDesc;
  qel::graphics::nrhi::BindingLayoutDesc desc;
  desc.params[desc.param_count++] = {Param::kKindConstants, 0, 32, Param::kVisibilityAll};
  for (std::uint32_t t = 0; t < 3; ++t) {
    desc.params[desc.param_count++] = {Param::kKindTextureTable, t, 1, Param::kVisibilityPixel};
  }
  desc.samplers[desc.sampler_count++] = {0, Sampler::kFilterPoint, Sampler::kAddressClamp, 1};
  desc.samplers[desc.sampler_count++] = {1, Sampler::kFilterLinear, Sampler::kAddressClamp, 1};
  return desc;
}

// The SSR layout's parameter indices.
inline constexpr std::uint32_t kSsrParamConstants = 0;  // b0: 32 root constants
inline constexpr std::uint32_t kSsrParamTexture0 = 1;   // t0; t1-t2 follow

}  // namespace sorvane::native_scene
