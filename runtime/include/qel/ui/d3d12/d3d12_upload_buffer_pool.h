#pragma once

// Pages of persistently mapped upload-heap buffers for data one submission
// consumes (vertices, indices, constants, texture rows): the Direct3D 12
// implementation of GraphicsUploadBufferPool. Pages are a multiple of
// 65,536 bytes (the default placement alignment) and carry the provider's
// non-zeroed heap flag; upload memory needs no flush.
//
// Used by the immediate drawer and the Direct3D 12 GPU backend, one thread
// at a time. The provider must outlive the pool.

#include <cstddef>
#include <cstdint>

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/graphics_upload_buffer_pool.h"

namespace qel::ui::d3d12 {

class D3D12UploadBufferPool : public GraphicsUploadBufferPool {
 public:
  static constexpr std::size_t kPageAlignment = 65536;

  D3D12UploadBufferPool(const D3D12Provider& provider, std::size_t page_size);
  ~D3D12UploadBufferPool() override;

  // The CPU address to write size bytes (rounded up to the alignment) to,
  // or null. Each output that is not null receives the page's buffer (no
  // reference added), the offset in it and its GPU address; none is written
  // when null is returned.
  std::uint8_t* Request(std::uint64_t submission_index, std::size_t size, std::size_t alignment,
                        ID3D12Resource** buffer_out, std::size_t* offset_out,
                        D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out);
  // May grant less than asked (at least one alignment unit); size_out says
  // how much.
  std::uint8_t* RequestPartial(std::uint64_t submission_index, std::size_t size,
                               std::size_t alignment, ID3D12Resource** buffer_out,
                               std::size_t* offset_out, std::size_t* size_out,
                               D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out);

 protected:
  Page* CreatePageImplementation() override;

 private:
  struct D3D12Page : public Page {
    D3D12Page(ID3D12Resource* resource, std::uint8_t* mapped, D3D12_GPU_VIRTUAL_ADDRESS address)
        : buffer(resource), mapping(mapped), gpu_address(address) {}
    // Releases the buffer; the mapping goes with it.
    ~D3D12Page() override;

    ID3D12Resource* buffer;
    std::uint8_t* mapping;
    D3D12_GPU_VIRTUAL_ADDRESS gpu_address;
  };

  std::uint8_t* Grant(Page* page, std::uint64_t offset, ID3D12Resource** buffer_out,
                      std::size_t* offset_out, D3D12_GPU_VIRTUAL_ADDRESS* gpu_address_out);

  const D3D12Provider& provider_;
};

}  // namespace qel::ui::d3d12
