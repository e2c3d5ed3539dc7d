/*
 * Supplies CPU-writable upload memory that the GPU can read, cut from larger pages. The base class
 * decides which page and offset serve a request, and calls CreatePageImplementation for the
 * Direct3D side of a new page. Each page is one buffer that stays mapped for its whole life, so a
 * grant is mere address arithmetic.
 */
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

#include "qel/core/logging.h"

namespace qel::ui::d3d12 {

// Rounds the page size up to a multiple of kPageAlignment. If that were 65536, a request for
// 100000 would give (100000 + 65535) / 65536 = 2 units, or 131072 bytes.
D3D12UploadBufferPool::D3D12UploadBufferPool(const D3D12Provider& provider, std::size_t page_size)
    : GraphicsUploadBufferPool((page_size + kPageAlignment - 1) / kPageAlignment * kPageAlignment),
      provider_(provider) {}

D3D12UploadBufferPool::~D3D12UploadBufferPool() = default;

// The page owns the buffer's only reference taken here; releasing the buffer also ends its
// mapping, so there is no Unmap.
D3D12UploadBufferPool::D3D12Page::~D3D12Page() { buffer->Release(); }

// Applies one offset to the buffer, the CPU mapping and the GPU address, so all results name the
// same bytes. The cast holds because CreatePageImplementation makes only D3D12Page objects. Any
// output pointer may be null.
std::uint8_t* D3D12UploadBufferPool::Grant(Page* page, std::uint64_t offset,
                                           ID3D12Resource** buffer_out, std::size_t* offset_out,
                                           D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out) {
  auto* d3d12_page = static_cast<D3D12Page*>(page);
  if (buffer_out) *buffer_out = d3d12_page->buffer;
  if (offset_out) *offset_out = static_cast<std::size_t>(offset);
  if (gpu_address_out) *gpu_address_out = d3d12_page->gpu_address + offset;
  return d3d12_page->mapping + offset;
}

std::uint8_t* D3D12UploadBufferPool::Request(std::uint64_t submission_index, std::size_t size,
                                             std::size_t alignment, ID3D12Resource** buffer_out,
                                             std::size_t* offset_out,
                                             D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out) {
  std::uint64_t offset = 0;
  Page* page = GraphicsUploadBufferPool::Request(submission_index, size, alignment, offset);
  // On failure the output parameters are left as they were.
  if (!page) return nullptr;
  return Grant(page, offset, buffer_out, offset_out, gpu_address_out);
}

std::uint8_t* D3D12UploadBufferPool::RequestPartial(std::uint64_t submission_index,
                                                    std::size_t size, std::size_t alignment,
                                                    ID3D12Resource** buffer_out,
                                                    std::size_t* offset_out,
                                                    std::size_t* size_out,
                                                    D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out) {
  std::uint64_t offset = 0;
  std::uint64_t granted = 0;
  Page* page = GraphicsUploadBufferPool::RequestPartial(submission_index, size, alignment, offset,
                                                        granted);
  if (!page) return nullptr;
  // The granted size can be smaller than the one asked for, so a caller must loop or otherwise
  // handle the rest.
  if (size_out) *size_out = static_cast<std::size_t>(granted);
  return Grant(page, offset, buffer_out, offset_out, gpu_address_out);
}

GraphicsUploadBufferPool::Page* D3D12UploadBufferPool::CreatePageImplementation() {
  D3D12_HEAP_PROPERTIES heap_properties = {};
  heap_properties.Type = D3D12_HEAP_TYPE_UPLOAD;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = page_size();
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ID3D12Resource* buffer = nullptr;
  // Resources in an upload heap have to be created in the generic read state.
  if (FAILED(provider_.GetDevice()->CreateCommittedResource(
          &heap_properties, provider_.GetHeapFlagCreateNotZeroed(), &desc,
          D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, __uuidof(ID3D12Resource),
          reinterpret_cast<void**>(&buffer)))) {
    QEL_LOG_ERROR(log::core(), "Failed to create a D3D upload buffer with {} bytes", page_size());
    return nullptr;
  }
  // The CPU never reads upload memory.
  D3D12_RANGE read_range = {0, 0};
  void* mapping = nullptr;
  if (FAILED(buffer->Map(0, &read_range, &mapping))) {
    QEL_LOG_ERROR(log::core(), "Failed to map a D3D upload buffer with {} bytes", page_size());
    // No page owns the buffer yet, so it is released by hand.
    buffer->Release();
    return nullptr;
  }
  // The page takes over the buffer's reference along with the mapping and GPU address, both valid
  // until the page is destroyed.
  return new D3D12Page(buffer, static_cast<std::uint8_t*>(mapping), buffer->GetGPUVirtualAddress());
}

}  // namespace qel::ui::d3d12
