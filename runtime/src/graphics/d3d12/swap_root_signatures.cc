/*
 * Builds the fixed resource layouts of three compute passes: gamma ramp, FXAA and resolve
 * downscale. Each builder keeps its descriptor ranges in locals, lists the parameters in the order
 * of its enum in the header and passes the description to a shared helper, whose result goes
 * straight to the caller, null included. Nothing is cached here, so a caller that asks twice owns
 * two references.
 */
#include "graphics/d3d12/swap_root_signatures.h"

#include <iterator>

#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

using ui::d3d12::util::OneDescriptorRange;

D3D12_ROOT_PARAMETER Constants(std::uint32_t count) {
  return ui::d3d12::util::RootConstants(0, count, D3D12_SHADER_VISIBILITY_ALL);
}

// The parameter holds a pointer to the range, not a copy, so the range must stay alive until the
// signature has been created. Pass a named local; a temporary would be gone by then.
D3D12_ROOT_PARAMETER Table(const D3D12_DESCRIPTOR_RANGE& range) {
  return ui::d3d12::util::RootTable(&range, D3D12_SHADER_VISIBILITY_ALL);
}

}  // namespace

ID3D12RootSignature* CreateGammaRampRootSignature(const ui::d3d12::D3D12Provider& provider) {
  const D3D12_DESCRIPTOR_RANGE destination = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_DESCRIPTOR_RANGE source = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1);
  const D3D12_DESCRIPTOR_RANGE ramp = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  // Array position is the root parameter index, so this order has to match GammaRampRootParameter:
  // index 2 is the source at t1, index 3 the ramp at t0. One table per descriptor lets the views
  // lie apart in the heap.
  const D3D12_ROOT_PARAMETER parameters[] = {Constants(kGammaRampRootConstantCount),
                                             Table(destination), Table(source), Table(ramp)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = UINT(std::size(parameters));
  desc.pParameters = parameters;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  return ui::d3d12::util::CreateRootSignature(provider, desc);
}

ID3D12RootSignature* CreateFxaaRootSignature(const ui::d3d12::D3D12Provider& provider) {
  const D3D12_DESCRIPTOR_RANGE destination = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_DESCRIPTOR_RANGE source = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_ROOT_PARAMETER parameters[] = {Constants(kFxaaRootConstantCount), Table(destination),
                                             Table(source)};
  // Clamping keeps taps past the image edge on the edge texels. ComparisonFunc, BorderColor and
  // MaxAnisotropy have no effect with this filter and addressing.
  D3D12_STATIC_SAMPLER_DESC sampler = {};
  sampler.Filter = D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT;
  sampler.AddressU = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.AddressV = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
  sampler.MipLODBias = 0.0f;
  sampler.MaxAnisotropy = 1;
  sampler.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  sampler.BorderColor = D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK;
  sampler.MinLOD = 0.0f;
  sampler.MaxLOD = 0.0f;
  sampler.ShaderRegister = 0;
  sampler.RegisterSpace = 0;
  sampler.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = UINT(std::size(parameters));
  desc.pParameters = parameters;
  desc.NumStaticSamplers = 1;
  desc.pStaticSamplers = &sampler;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  return ui::d3d12::util::CreateRootSignature(provider, desc);
}

ID3D12RootSignature* CreateResolveDownscaleRootSignature(const ui::d3d12::D3D12Provider& provider) {
  const D3D12_DESCRIPTOR_RANGE source = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_DESCRIPTOR_RANGE destination = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  // The source comes before the destination here, the reverse of the other two signatures.
  const D3D12_ROOT_PARAMETER parameters[] = {Constants(kResolveDownscaleRootConstantCount),
                                             Table(source), Table(destination)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = UINT(std::size(parameters));
  desc.pParameters = parameters;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  return ui::d3d12::util::CreateRootSignature(provider, desc);
}

}  // namespace qel::graphics::d3d12
