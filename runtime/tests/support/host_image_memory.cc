/*
 * Models a paged guest memory region with a byte vector and a commit flag per page. Allocation
 * sets the flags, Decommit and ResetHeap clear them, and Translate and View give access to
 * committed ranges alone, while Raw and HostPointer check just the bounds. Allocation, decommit,
 * protect and release requests are logged even when they fail.
 */
#include "qel_test/host_image_memory.h"

#include <algorithm>
#include <cstring>

namespace qel::test {

// There are size / page_size flags, so the size must be a whole number of pages. The 0xCD fill
// makes unwritten bytes visible.
HostImageMemory::HostImageMemory(std::uint32_t base, std::uint32_t size, std::uint32_t page_size)
    : base_(base), page_size_(page_size), bytes_(size, 0xCD), committed_(size / page_size, false) {}

bool HostImageMemory::Inside(std::uint32_t address, std::uint64_t size) const {
  // Subtracts instead of adding to avoid wrapping. With base 0x1000 and size 0x2000, address
  // 0x2F00 allows up to 0x100 bytes.
  return address >= base_ && address - base_ <= bytes_.size() &&
         size <= bytes_.size() - (address - base_);
}

std::uint32_t HostImageMemory::PageSize(std::uint32_t address) const {
  return Inside(address, 1) ? page_size_ : 0;
}

bool HostImageMemory::HoldsRange(std::uint32_t address, std::uint64_t size) const {
  return Inside(address, size);
}

void HostImageMemory::ResetHeap(std::uint32_t /*address*/) {
  ++reset_count_;
  // Clears the flags but leaves the bytes and the logs as they were.
  std::fill(committed_.begin(), committed_.end(), false);
}

bool HostImageMemory::AllocFixed(std::uint32_t address, std::uint32_t size) {
  allocations_.emplace_back(address, size);
  if (fail_alloc_ || !Inside(address, size) || (address - base_) % page_size_ != 0) {
    return false;
  }
  std::uint64_t end = std::uint64_t{address - base_} + size;
  // Commits each page the range touches: with 0x1000-byte pages, 0x1800 bytes from the base commit
  // pages 0 and 1.
  for (std::uint64_t page = (address - base_) / page_size_; page * page_size_ < end; ++page) {
    committed_[page] = true;
  }
  return true;
}

bool HostImageMemory::Decommit(std::uint32_t address, std::uint32_t size) {
  decommits_.emplace_back(address, size);
  if (fail_decommit_ || !Inside(address, size)) {
    return false;
  }
  std::uint64_t end = std::uint64_t{address - base_} + size;
  // Pages touched in part are cleared whole, and the start need not be aligned: 0x1000 bytes from
  // offset 0x800 clear two pages.
  for (std::uint64_t page = (address - base_) / page_size_; page * page_size_ < end; ++page) {
    committed_[page] = false;
    // Decommitted guest pages read back as zero when committed again.
    std::memset(bytes_.data() + page * page_size_, 0, page_size_);
  }
  return true;
}

bool HostImageMemory::Protect(std::uint32_t address, std::uint32_t size) {
  protects_.emplace_back(address, size);
  // No protection is stored; the call just checks that the range is committed and not empty.
  return size != 0 && IsCommitted(address, size);
}

bool HostImageMemory::Release(std::uint32_t address) {
  releases_.push_back(address);
  // Commit flags and bytes stay unchanged.
  return Inside(address, 1);
}

std::uint8_t* HostImageMemory::HostPointer(std::uint32_t address) const {
  if (!Inside(address, 1)) {
    return nullptr;
  }
  return const_cast<std::uint8_t*>(bytes_.data()) + (address - base_);
}

bool HostImageMemory::IsCommitted(std::uint32_t address, std::uint32_t size) const {
  if (!Inside(address, size) || size == 0) {
    return false;
  }
  std::uint64_t end = std::uint64_t{address - base_} + size;
  for (std::uint64_t page = (address - base_) / page_size_; page * page_size_ < end; ++page) {
    if (!committed_[page]) {
      return false;
    }
  }
  return true;
}

std::span<std::uint8_t> HostImageMemory::Translate(std::uint32_t address, std::uint32_t size) {
  // An empty span stands for failure, so a zero size gives the same result as an uncommitted
  // range.
  if (!IsCommitted(address, size)) {
    return {};
  }
  return std::span<std::uint8_t>(bytes_).subspan(address - base_, size);
}

std::span<const std::uint8_t> HostImageMemory::View(std::uint32_t address,
                                                    std::uint32_t size) const {
  if (!IsCommitted(address, size)) {
    return {};
  }
  return std::span<const std::uint8_t>(bytes_).subspan(address - base_, size);
}

std::span<std::uint8_t> HostImageMemory::Raw(std::uint32_t address, std::uint32_t size) {
  // Bounds alone count here, so a test can look at bytes in pages that are not committed.
  if (!Inside(address, size)) {
    return {};
  }
  return std::span<std::uint8_t>(bytes_).subspan(address - base_, size);
}

}  // namespace qel::test
