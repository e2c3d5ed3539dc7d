/*
 * Hands out single CPU-only descriptors from a growing row of equally sized heaps and takes them
 * back for reuse. A Descriptor shares ownership of the pool, so the heaps, released only in the
 * pool's destructor, outlive it. Drop puts its index on the free list, where AllocateDescriptor
 * looks before it takes a new slot or creates a heap. Nothing here takes a lock, so callers must
 * not use one pool from two threads at once.
 */
#include "qel/ui/d3d12/d3d12_cpu_descriptor_pool.h"

#include "qel/core/logging.h"

namespace qel::ui::d3d12 {

D3D12CpuDescriptorPool::Descriptor& D3D12CpuDescriptorPool::Descriptor::operator=(
    Descriptor&& other) noexcept {
  if (pool_ == other.pool_ && index_ == other.index_) {
    // The same descriptor (itself, or a second holder of it): keep it once.
    if (this != &other) {
      // Only the reference goes. Drop would put the index on the free list while this object still
      // holds it.
      other.pool_.reset();
    }
    return *this;
  }
  Drop();
  pool_ = std::move(other.pool_);
  index_ = other.index_;
  return *this;
}

void D3D12CpuDescriptorPool::Descriptor::Drop() {
  if (!pool_) return;
  // The index goes back first, since the reset may destroy the pool.
  pool_->free_indices_.push_back(index_);
  pool_.reset();
}

D3D12_CPU_DESCRIPTOR_HANDLE D3D12CpuDescriptorPool::Descriptor::GetHandle() const {
  const D3D12CpuDescriptorPool& pool = *pool_;
  D3D12_CPU_DESCRIPTOR_HANDLE handle =
      pool.heaps_[index_ >> pool.page_size_log2_]->GetCPUDescriptorHandleForHeapStart();
  // The high bits of an index choose the heap and the low bits the slot. With pages of 16, index
  // 18 is heap 1, slot 2.
  std::uint64_t in_heap = index_ & ((std::uint64_t(1) << pool.page_size_log2_) - 1);
  handle.ptr += static_cast<SIZE_T>(in_heap * pool.provider_.GetDescriptorSize(pool.heap_type_));
  return handle;
}

D3D12CpuDescriptorPool::~D3D12CpuDescriptorPool() {
  for (ID3D12DescriptorHeap* heap : heaps_) heap->Release();
}

D3D12CpuDescriptorPool::Descriptor D3D12CpuDescriptorPool::AllocateDescriptor() {
  std::shared_ptr<D3D12CpuDescriptorPool> self = weak_from_this().lock();
  if (!self) {
    QEL_LOG_ERROR(log::core(),
                  "A CPU descriptor pool not owned by a shared pointer cannot hand out "
                  "descriptors");
    return Descriptor();
  }
  if (!free_indices_.empty()) {
    std::uint64_t index = free_indices_.back();
    free_indices_.pop_back();
    return Descriptor(std::move(self), index);
  }
  const std::uint32_t page_size = std::uint32_t(1) << page_size_log2_;
  if (heaps_.empty() || used_in_last_heap_ >= page_size) {
    D3D12_DESCRIPTOR_HEAP_DESC desc = {};
    desc.Type = heap_type_;
    desc.NumDescriptors = page_size;
    desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    ID3D12DescriptorHeap* heap = nullptr;
    if (FAILED(provider_.GetDevice()->CreateDescriptorHeap(
            &desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&heap)))) {
      QEL_LOG_ERROR(log::core(),
                    "Failed to create a non-shader-visible descriptor heap for {} descriptors",
                    page_size);
      return Descriptor();
    }
    heaps_.push_back(heap);
    // Slot 0 of the new heap goes to this caller, so the next new slot is 1.
    used_in_last_heap_ = 1;
    return Descriptor(std::move(self), std::uint64_t(heaps_.size() - 1) << page_size_log2_);
  }
  std::uint64_t index = (std::uint64_t(heaps_.size() - 1) << page_size_log2_) + used_in_last_heap_;
  ++used_in_last_heap_;
  return Descriptor(std::move(self), index);
}

}  // namespace qel::ui::d3d12
