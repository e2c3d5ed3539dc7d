#include "graphics/d3d12/swap_root_signatures.h"

#include <iterator>

#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

D3D12_DESCRIPTOR_RANGE OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE type, UINT register_index) {
  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = type;
  range.NumDescriptors = 1;
  range.BaseShaderRegister = register_index;
  range.RegisterSpace = 0;
  range.OffsetInDescriptorsFromTableStart = 0;
  return range;
}

D3D12_ROOT_PARAMETER Constants(UINT count) {
  count = (count + 3) & ~UINT(3);
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameter.Constants.ShaderRegister = 0;
  parameter.Constants.RegisterSpace = 0;
  parameter.Constants.Num32BitValues = count;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return parameter;
}

D3D12_ROOT_PARAMETER Table(const D3D12_DESCRIPTOR_RANGE& range) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable.NumDescriptorRanges = 1;
  parameter.DescriptorTable.pDescriptorRanges = &range;
  parameter.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  return parameter;
}

}  // namespace

ID3D12RootSignature* CreateGammaRampRootSignature(const ui::d3d12::D3D12Provider& provider) {
  const D3D12_DESCRIPTOR_RANGE destination =
      OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_DESCRIPTOR_RANGE source = OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1);
  const D3D12_DESCRIPTOR_RANGE ramp = OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_ROOT_PARAMETER parameters[] = {
      Constants(kGammaRampRootConstantCount), Table(destination), Table(source), Table(ramp)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = UINT(std::size(parameters));
  desc.pParameters = parameters;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  return ui::d3d12::util::CreateRootSignature(provider, desc);
}

ID3D12RootSignature* CreateFxaaRootSignature(const ui::d3d12::D3D12Provider& provider) {
  const D3D12_DESCRIPTOR_RANGE destination =
      OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_DESCRIPTOR_RANGE source = OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_ROOT_PARAMETER parameters[] = {Constants(kFxaaRootConstantCount),
                                             Table(destination), Table(source)};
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

ID3D12RootSignature* CreateResolveDownscaleRootSignature(
    const ui::d3d12::D3D12Provider& provider) {
  const D3D12_DESCRIPTOR_RANGE source = OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_DESCRIPTOR_RANGE destination =
      OneDescriptor(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_ROOT_PARAMETER parameters[] = {Constants(kResolveDownscaleRootConstantCount),
                                             Table(source), Table(destination)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = UINT(std::size(parameters));
  desc.pParameters = parameters;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  return ui::d3d12::util::CreateRootSignature(provider, desc);
}

}  // namespace qel::graphics::d3d12
