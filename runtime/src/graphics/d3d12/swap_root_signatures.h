#pragma once

// The root signatures of the Direct3D 12 command processor's own compute
// passes: the gamma ramp application and FXAA of the swap, and the resolve
// downscale of the readback path. Context setup creates each once and
// releases it at shutdown; the functions may be called on any thread that
// may use the provider's device. Each returns a new reference, or null
// (logged) when the device refuses it.
//
// Root constants are declared in whole 16-byte rows (the counts below rounded
// up to 4): the host's Direct3D 12 layer sizes a shader's push-constant
// block by its constant buffer's rows and refuses a smaller root range. The
// passes set only the counts below, at offset 0.

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

// Root parameters of the gamma ramp application pipelines.
enum class GammaRampRootParameter : UINT {
  // b0: output width, output height.
  kConstants = 0,
  // Table of u0: the destination image.
  kDestination = 1,
  // Table of t1: the front buffer.
  kSource = 2,
  // Table of t0: the ramp (256-entry table or PWL).
  kRamp = 3,
};
inline constexpr UINT kGammaRampRootConstantCount = 2;

// Root parameters of the FXAA pipelines; s0 is a static linear clamping
// sampler of level 0.
enum class FxaaRootParameter : UINT {
  // b0: output width, output height (u32), 1 / width, 1 / height (f32).
  kConstants = 0,
  // Table of u0: the guest output image.
  kDestination = 1,
  // Table of t0: the FXAA input texture.
  kSource = 2,
};
inline constexpr UINT kFxaaRootConstantCount = 4;

// Root parameters of the resolve-downscale pipeline.
enum class ResolveDownscaleRootParameter : UINT {
  // b0: scale x, scale y, log2 of bytes per pixel, tile count, half-pixel
  // offset.
  kConstants = 0,
  // Table of t0: the resolution-scaled resolve data.
  kSource = 1,
  // Table of u0: the unscaled destination.
  kDestination = 2,
};
inline constexpr UINT kResolveDownscaleRootConstantCount = 5;

ID3D12RootSignature* CreateGammaRampRootSignature(const ui::d3d12::D3D12Provider& provider);
ID3D12RootSignature* CreateFxaaRootSignature(const ui::d3d12::D3D12Provider& provider);
ID3D12RootSignature* CreateResolveDownscaleRootSignature(
    const ui::d3d12::D3D12Provider& provider);

}  // namespace qel::graphics::d3d12
