/*
 * Owns a guest memory instance for tests and reads and writes it by guest virtual address, with
 * 32-bit values in big-endian order. A failed initialisation is reported as a test failure and
 * kept in ok_.
 */
#include "qel_test/guest_memory.h"

#include <gtest/gtest.h>

#include "qel/core/byte_order.h"
#include "qel/memory/physical_heap.h"

namespace qel::test {

GuestMemory::GuestMemory() : memory_(std::make_unique<memory::Memory>()) {
  ok_ = memory_->Initialize();
  EXPECT_TRUE(ok_) << "guest memory could not be initialised";
}

GuestMemory::~GuestMemory() = default;

bool GuestMemory::CommitPhysicalWindow(std::uint32_t size) {
  // The cast is unchecked and relies on this address belonging to a physical heap; a null heap
  // makes the function return false.
  auto* window = static_cast<memory::PhysicalHeap*>(memory_->LookupHeap(kPhysicalWindow));
  return window && window->AllocFixed(kPhysicalWindow, size, 0x10000, memory::kAllocCommit,
                                      memory::kProtectRead | memory::kProtectWrite);
}

std::uint32_t GuestMemory::Read32(std::uint32_t address) const {
  // No check is made here, so the address must already be committed.
  return LoadBigEndian<std::uint32_t>(memory_->TranslateVirtual(address));
}

void GuestMemory::Write32(std::uint32_t address, std::uint32_t value) {
  StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(address), value);
}

std::uint8_t GuestMemory::Read8(std::uint32_t address) const {
  return *memory_->TranslateVirtual(address);
}

void GuestMemory::Write8(std::uint32_t address, std::uint8_t value) {
  *memory_->TranslateVirtual(address) = value;
}

}  // namespace qel::test
