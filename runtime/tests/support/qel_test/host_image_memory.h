#pragma once

// An ImageMemory over one host buffer that stands for the guest heap holding
// an image: [base, base + size) with a page size, a committed flag per page,
// and records of every reset, allocation, decommit, protection and release.
// Allocation can be made to fail for tests of the loader's error paths.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "system/xex/image_memory.h"

namespace qel::test {

class HostImageMemory : public runtime::ImageMemory {
 public:
  HostImageMemory(std::uint32_t base, std::uint32_t size, std::uint32_t page_size = 4096);

  std::uint32_t PageSize(std::uint32_t address) const override;
  bool HoldsRange(std::uint32_t address, std::uint64_t size) const override;
  void ResetHeap(std::uint32_t address) override;
  bool AllocFixed(std::uint32_t address, std::uint32_t size) override;
  bool Decommit(std::uint32_t address, std::uint32_t size) override;
  bool Protect(std::uint32_t address, std::uint32_t size) override;
  bool Release(std::uint32_t address) override;
  std::uint8_t* HostPointer(std::uint32_t address) const override;
  std::span<std::uint8_t> Translate(std::uint32_t address, std::uint32_t size) override;
  std::span<const std::uint8_t> View(std::uint32_t address, std::uint32_t size) const override;

  // Every page of the range is committed.
  bool IsCommitted(std::uint32_t address, std::uint32_t size) const;
  // The bytes of the range whether committed or not (inside the buffer).
  std::span<std::uint8_t> Raw(std::uint32_t address, std::uint32_t size);

  void set_fail_alloc(bool fail) { fail_alloc_ = fail; }
  void set_fail_decommit(bool fail) { fail_decommit_ = fail; }

  int reset_count() const { return reset_count_; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& allocations() const {
    return allocations_;
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& decommits() const {
    return decommits_;
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& protects() const {
    return protects_;
  }
  const std::vector<std::uint32_t>& releases() const { return releases_; }

 private:
  bool Inside(std::uint32_t address, std::uint64_t size) const;

  std::uint32_t base_;
  std::uint32_t page_size_;
  std::vector<std::uint8_t> bytes_;
  std::vector<bool> committed_;
  bool fail_alloc_ = false;
  bool fail_decommit_ = false;
  int reset_count_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> allocations_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> decommits_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> protects_;
  std::vector<std::uint32_t> releases_;
};

}  // namespace qel::test
