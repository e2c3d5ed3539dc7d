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

// The descriptions the view functions write, for callers and tests.
D3D12_SHADER_RESOURCE_VIEW_DESC BufferRawSRVDesc(std::uint32_t size, std::uint64_t offset);
D3D12_UNORDERED_ACCESS_VIEW_DESC BufferRawUAVDesc(std::uint32_t size, std::uint64_t offset);

}  // namespace qel::ui::d3d12::util
