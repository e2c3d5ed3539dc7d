#pragma once

// Long-lived CPU-only (non-shader-visible) descriptors, such as render-target
// and depth-stencil views, handed out one at a time from heaps of
// 2^page_size_log2 descriptors and returned to a free list (last in, first
// out) when their holder drops them.
//
// The pool lives in shared ownership: every descriptor holds a reference,
// so a descriptor may outlive the pool's owner. Heaps are released only with
// the pool. One thread at a time (the pool and its descriptors); only the
// ownership count is atomic.

#include <cstdint>
#include <memory>
#include <vector>

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::ui::d3d12 {

class D3D12CpuDescriptorPool : public std::enable_shared_from_this<D3D12CpuDescriptorPool> {
 public:
  class Descriptor {
   public:
    Descriptor() = default;
    Descriptor(std::shared_ptr<D3D12CpuDescriptorPool> pool, std::uint64_t index)
        : pool_(std::move(pool)), index_(index) {}
    Descriptor(Descriptor&& other) noexcept
        : pool_(std::move(other.pool_)), index_(other.index_) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Drop(); }

    bool empty() const { return pool_ == nullptr; }
    std::uint64_t index() const { return index_; }
    // Only on a non-empty descriptor.
    D3D12_CPU_DESCRIPTOR_HANDLE GetHandle() const;

   private:
    void Drop();

    std::shared_ptr<D3D12CpuDescriptorPool> pool_;
    std::uint64_t index_ = 0;
  };

  // Own the pool with a shared pointer (std::make_shared): a pool owned any
  // other way hands out only empty descriptors.
  D3D12CpuDescriptorPool(const D3D12Provider& provider, D3D12_DESCRIPTOR_HEAP_TYPE heap_type,
                         std::uint32_t page_size_log2)
      : provider_(provider), heap_type_(heap_type), page_size_log2_(page_size_log2) {}
  ~D3D12CpuDescriptorPool();
  D3D12CpuDescriptorPool(const D3D12CpuDescriptorPool&) = delete;
  D3D12CpuDescriptorPool& operator=(const D3D12CpuDescriptorPool&) = delete;

  // An empty descriptor after a log line when a heap cannot be made.
  Descriptor AllocateDescriptor();

  std::size_t heap_count() const { return heaps_.size(); }

 private:
  const D3D12Provider& provider_;
  D3D12_DESCRIPTOR_HEAP_TYPE heap_type_;
  std::uint32_t page_size_log2_;
  // Heap k holds indices k << page_size_log2 upwards; one reference each.
  std::vector<ID3D12DescriptorHeap*> heaps_;
  std::vector<std::uint64_t> free_indices_;
  std::uint32_t used_in_last_heap_ = 0;
};

}  // namespace qel::ui::d3d12
