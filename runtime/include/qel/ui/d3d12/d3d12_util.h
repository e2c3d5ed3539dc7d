#pragma once

// Small Direct3D 12 helpers shared by the presenter, the immediate drawer
// and the GPU backend: root signatures, compute pipelines and buffer views.
// Objects are returned with one reference for the caller, or null.

#include <cstddef>
#include <cstdint>

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::ui::d3d12::util {

// Serialised as version 1.0 with the provider's entry point; a refusal is
// logged with vkd3d's error text when it gives one.
ID3D12RootSignature* CreateRootSignature(const D3D12Provider& provider,
                                         const D3D12_ROOT_SIGNATURE_DESC& desc);

// Root signature pieces. vkd3d sizes a constant buffer in whole 16-byte rows
// and refuses a smaller root range, so root constants are declared as whole
// rows; shaders set only the values they use.
inline D3D12_ROOT_PARAMETER RootConstants(std::uint32_t shader_register, std::uint32_t values,
                                          D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameter.Constants.ShaderRegister = shader_register;
  parameter.Constants.RegisterSpace = 0;
  parameter.Constants.Num32BitValues = (values + 3) & ~3u;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

inline D3D12_DESCRIPTOR_RANGE OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE type,
                                                 std::uint32_t shader_register) {
  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = type;
  range.NumDescriptors = 1;
  range.BaseShaderRegister = shader_register;
  range.RegisterSpace = 0;
  range.OffsetInDescriptorsFromTableStart = 0;
  return range;
}

// A table of the one range, which must outlive the root signature's creation.
inline D3D12_ROOT_PARAMETER RootTable(const D3D12_DESCRIPTOR_RANGE* range,
                                      D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable.NumDescriptorRanges = 1;
  parameter.DescriptorTable.pDescriptorRanges = range;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

ID3D12PipelineState* CreateComputePipeline(ID3D12Device* device, const void* bytecode,
                                           std::size_t bytecode_size,
                                           ID3D12RootSignature* root_signature);

// Byte-address views of size bytes from offset (both truncated to whole
// 32-bit elements).
void CreateBufferRawSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                        ID3D12Resource* buffer, std::uint32_t size, std::uint64_t offset = 0);
void CreateBufferRawUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                        ID3D12Resource* buffer, std::uint32_t size, std::uint64_t offset = 0);
void CreateBufferTypedSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                          ID3D12Resource* buffer, DXGI_FORMAT format, std::uint32_t num_elements,
                          std::uint64_t first_element = 0);
void CreateBufferTypedUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                          ID3D12Resource* buffer, DXGI_FORMAT format, std::uint32_t num_elements,
                          std::uint64_t first_element = 0);

// A buffer resource of size bytes (row-major, one sample).
D3D12_RESOURCE_DESC BufferResourceDesc(std::uint64_t size,
                                       D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE);

// The descriptions the view functions write, for callers and tests.
D3D12_SHADER_RESOURCE_VIEW_DESC BufferRawSRVDesc(std::uint32_t size, std::uint64_t offset);
D3D12_UNORDERED_ACCESS_VIEW_DESC BufferRawUAVDesc(std::uint32_t size, std::uint64_t offset);

}  // namespace qel::ui::d3d12::util
