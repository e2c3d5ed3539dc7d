/*
 * Helpers that build root signatures, compute pipelines, and buffer descriptions and views. The
 * raw view functions take sizes and offsets in bytes and convert them, while the typed ones take
 * them in elements. Objects returned by pointer belong to the caller, and null means that creation
 * failed.
 */
#include "qel/ui/d3d12/d3d12_util.h"

#include <string_view>

#include "qel/core/logging.h"

namespace qel::ui::d3d12::util {

// Works in two stages: the description is serialized into a blob, then the device creates the
// signature from that blob. A failure in the first stage is logged here, but one in the device
// call is reported only by the null result.
ID3D12RootSignature* CreateRootSignature(const D3D12Provider& provider,
                                         const D3D12_ROOT_SIGNATURE_DESC& desc) {
  // A provider over a device made elsewhere may have no serialiser.
  if (!provider.GetD3D12SerializeRootSignatureFunction()) {
    QEL_LOG_ERROR(log::core(), "No root signature serializer to create a root signature with");
    return nullptr;
  }
  ID3DBlob* blob = nullptr;
  ID3DBlob* error_blob = nullptr;
  if (FAILED(provider.GetD3D12SerializeRootSignatureFunction()(
          &desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &error_blob))) {
    QEL_LOG_ERROR(log::core(), "Failed to serialize a root signature");
    if (error_blob) {
      // The text need not be terminated within the blob.
      std::string_view text(static_cast<const char*>(error_blob->GetBufferPointer()),
                            error_blob->GetBufferSize());
      // With no terminator find returns npos and substr keeps everything. The loop then strips
      // trailing line breaks, so "bad range\r\n" is logged as "bad range".
      text = text.substr(0, text.find('\0'));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
      }
      QEL_LOG_ERROR(log::core(), "{}", text);
      error_blob->Release();
    }
    if (blob) blob->Release();
    return nullptr;
  }
  // Released on success too, since the serializer may hand back text in either case.
  if (error_blob) error_blob->Release();
  ID3D12RootSignature* root_signature = nullptr;
  if (FAILED(provider.GetDevice()->CreateRootSignature(
          0, blob->GetBufferPointer(), blob->GetBufferSize(), __uuidof(ID3D12RootSignature),
          reinterpret_cast<void**>(&root_signature)))) {
    root_signature = nullptr;
  }
  // The blob is needed only during the call above, so one release serves both outcomes.
  blob->Release();
  return root_signature;
}

// Logs nothing on failure; the null result is the only sign, so the caller has to test it.
ID3D12PipelineState* CreateComputePipeline(ID3D12Device* device, const void* bytecode,
                                           std::size_t bytecode_size,
                                           ID3D12RootSignature* root_signature) {
  D3D12_COMPUTE_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature;
  desc.CS.pShaderBytecode = bytecode;
  desc.CS.BytecodeLength = bytecode_size;
  ID3D12PipelineState* pipeline = nullptr;
  if (FAILED(device->CreateComputePipelineState(&desc, __uuidof(ID3D12PipelineState),
                                                reinterpret_cast<void**>(&pipeline)))) {
    return nullptr;
  }
  return pipeline;
}

// Describes a byte-addressed view. Raw views count in 32-bit units, so size 256 at offset 64
// becomes 64 elements starting at element 16. The divisions drop any remainder, so both values
// should be multiples of 4.
D3D12_SHADER_RESOURCE_VIEW_DESC BufferRawSRVDesc(std::uint32_t size, std::uint64_t offset) {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = DXGI_FORMAT_R32_TYPELESS;
  desc.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  desc.Buffer.FirstElement = offset / 4;
  desc.Buffer.NumElements = size / 4;
  // A raw view has no structure, and its stride must be 0.
  desc.Buffer.StructureByteStride = 0;
  desc.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  return desc;
}

// Buffers accept only this shape: height, depth and mip count of 1, unknown format and row-major
// layout. The size in bytes goes into Width. Flags must allow unordered access if a UAV is to be
// created on the buffer.
D3D12_RESOURCE_DESC BufferResourceDesc(std::uint64_t size, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = flags;
  return desc;
}

// Uses the same conversion from bytes to 32-bit units as BufferRawSRVDesc, so one size and offset
// pair describes the same range for reading and writing.
D3D12_UNORDERED_ACCESS_VIEW_DESC BufferRawUAVDesc(std::uint32_t size, std::uint64_t offset) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC desc = {};
  desc.Format = DXGI_FORMAT_R32_TYPELESS;
  desc.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  desc.Buffer.FirstElement = offset / 4;
  desc.Buffer.NumElements = size / 4;
  desc.Buffer.StructureByteStride = 0;
  desc.Buffer.CounterOffsetInBytes = 0;
  desc.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_RAW;
  return desc;
}

void CreateBufferRawSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                        ID3D12Resource* buffer, std::uint32_t size, std::uint64_t offset) {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = BufferRawSRVDesc(size, offset);
  device->CreateShaderResourceView(buffer, &desc, handle);
}

void CreateBufferRawUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                        ID3D12Resource* buffer, std::uint32_t size, std::uint64_t offset) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC desc = BufferRawUAVDesc(size, offset);
  // The null argument is the counter resource, which only structured buffers can have.
  device->CreateUnorderedAccessView(buffer, nullptr, &desc, handle);
}

// Unlike the raw variant, position and length count elements of the given format. With a 4-byte
// format, first_element 16 starts at byte 64; with a 16-byte one, at byte 256.
void CreateBufferTypedSRV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                          ID3D12Resource* buffer, DXGI_FORMAT format, std::uint32_t num_elements,
                          std::uint64_t first_element) {
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = format;
  desc.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  desc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  desc.Buffer.FirstElement = first_element;
  desc.Buffer.NumElements = num_elements;
  desc.Buffer.StructureByteStride = 0;
  desc.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_NONE;
  device->CreateShaderResourceView(buffer, &desc, handle);
}

// Counts in elements like CreateBufferTypedSRV. The format must be one that the device supports
// for typed unordered access.
void CreateBufferTypedUAV(ID3D12Device* device, D3D12_CPU_DESCRIPTOR_HANDLE handle,
                          ID3D12Resource* buffer, DXGI_FORMAT format, std::uint32_t num_elements,
                          std::uint64_t first_element) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC desc = {};
  desc.Format = format;
  desc.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  desc.Buffer.FirstElement = first_element;
  desc.Buffer.NumElements = num_elements;
  desc.Buffer.StructureByteStride = 0;
  desc.Buffer.CounterOffsetInBytes = 0;
  desc.Buffer.Flags = D3D12_BUFFER_UAV_FLAG_NONE;
  device->CreateUnorderedAccessView(buffer, nullptr, &desc, handle);
}

}  // namespace qel::ui::d3d12::util
