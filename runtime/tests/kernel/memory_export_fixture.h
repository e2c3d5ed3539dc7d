#pragma once

// What the memory-export tests share: a runtime with guest memory and the
// kernel state, calls of the exports through their registered shims over the
// runtime's memory base, and a page of guest words for the pointer arguments.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/ppc_context.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_runtime.h"

namespace qel::test {

class MemoryExportTest : public testing::Test {
 protected:
  // Guest words at `word(i)` for in/out arguments; free pages elsewhere.
  static constexpr std::uint32_t kScratchSize = 0x1000;

  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    scratch_ = memory().SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
  }

  memory::Memory& memory() { return guest_.memory(); }
  std::uint32_t word(int index) const { return scratch_ + 4 * static_cast<std::uint32_t>(index); }
  std::uint32_t Read32(std::uint32_t address) { return guest_.Read32(address); }
  void Write32(std::uint32_t address, std::uint32_t value) { guest_.Write32(address, value); }
  std::uint8_t Read8(std::uint32_t address) { return guest_.Read8(address); }
  void Write8(std::uint32_t address, std::uint8_t value) { guest_.Write8(address, value); }

  // The context after calling `name` as translated code calls it.
  PPCContext Call(std::string_view name, std::initializer_list<std::uint64_t> args) {
    PPCContext ctx = ExportCallContext(args);
    PPCFunc* function = ppc::LookupExportFunction(name);
    EXPECT_NE(function, nullptr) << name << " is not registered";
    if (function != nullptr) {
      function(ctx, memory().virtual_membase());
    }
    return ctx;
  }
  // The 32-bit result in r3.
  std::uint32_t Result(std::string_view name, std::initializer_list<std::uint64_t> args) {
    return static_cast<std::uint32_t>(Call(name, args).r3);
  }

  // NtAllocateVirtualMemory with its two in/out words at word(0) and word(1).
  struct Allocation {
    std::uint32_t status;
    std::uint32_t base;
    std::uint32_t size;
  };
  Allocation AllocateVirtual(std::uint32_t base, std::uint32_t size, std::uint32_t type,
                             std::uint32_t protect, std::uint32_t debug_memory = 0) {
    Write32(word(0), base);
    Write32(word(1), size);
    const std::uint32_t status =
        Result("NtAllocateVirtualMemory", {word(0), word(1), type, protect, debug_memory});
    return {status, Read32(word(0)), Read32(word(1))};
  }
  // NtFreeVirtualMemory the same way.
  Allocation FreeVirtual(std::uint32_t base, std::uint32_t size, std::uint32_t free_type) {
    Write32(word(0), base);
    Write32(word(1), size);
    const std::uint32_t status = Result("NtFreeVirtualMemory", {word(0), word(1), free_type, 0});
    return {status, Read32(word(0)), Read32(word(1))};
  }

  GuestRuntime guest_;
  std::uint32_t scratch_ = 0;
};

}  // namespace qel::test
