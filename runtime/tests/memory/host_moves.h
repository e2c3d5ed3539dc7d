#pragma once

// Host moves with a known encoding for the fault tests, and a fault handler
// that takes what the handlers under test decline.
//
// Each move is followed by a marker store that runs only when the thread
// resumes right after the move, so a test sees where execution went on.

#include <cstddef>
#include <cstdint>

#include "qel/core/exception_handler.h"

namespace qel::test {

struct MoveResult {
  std::uint64_t value;
  std::uint32_t marker;  // 1 when execution resumed after the move
};

// 8B 01: mov eax, [rcx]
inline MoveResult LoadEaxFromRcx(void* address) {
  MoveResult r;
  asm volatile(
      "movq $-1, %%rax\n\t"
      "xorl %%edx, %%edx\n\t"
      ".byte 0x8B, 0x01\n\t"
      "movl $1, %%edx"
      : "=&a"(r.value), "=&d"(r.marker)
      : "c"(address)
      : "memory");
  return r;
}

// 0F 38 F0 01: movbe eax, [rcx]
inline MoveResult MovbeLoadEaxFromRcx(void* address) {
  MoveResult r;
  asm volatile(
      "movq $-1, %%rax\n\t"
      "xorl %%edx, %%edx\n\t"
      ".byte 0x0F, 0x38, 0xF0, 0x01\n\t"
      "movl $1, %%edx"
      : "=&a"(r.value), "=&d"(r.marker)
      : "c"(address)
      : "memory");
  return r;
}

// 44 8B 01: mov r8d, [rcx]
inline MoveResult LoadR8dFromRcx(void* address) {
  MoveResult r;
  register std::uint64_t r8 asm("r8") = ~0ull;
  asm volatile(
      "xorl %%edx, %%edx\n\t"
      ".byte 0x44, 0x8B, 0x01\n\t"
      "movl $1, %%edx"
      : "+r"(r8), "=&d"(r.marker)
      : "c"(address)
      : "memory");
  r.value = r8;
  return r;
}

// 89 01: mov [rcx], eax
inline std::uint32_t StoreEaxToRcx(void* address, std::uint32_t value) {
  std::uint32_t marker;
  asm volatile(
      "xorl %%edx, %%edx\n\t"
      ".byte 0x89, 0x01\n\t"
      "movl $1, %%edx"
      : "=&d"(marker)
      : "a"(value), "c"(address)
      : "memory");
  return marker;
}

// 0F 38 F1 01: movbe [rcx], eax
inline std::uint32_t MovbeStoreEaxToRcx(void* address, std::uint32_t value) {
  std::uint32_t marker;
  asm volatile(
      "xorl %%edx, %%edx\n\t"
      ".byte 0x0F, 0x38, 0xF1, 0x01\n\t"
      "movl $1, %%edx"
      : "=&d"(marker)
      : "a"(value), "c"(address)
      : "memory");
  return marker;
}

// C7 41 08 78 56 34 12: mov dword [rcx + 8], 0x12345678 (rcx = address - 8)
inline std::uint32_t StoreConstantToRcxPlus8(void* address) {
  std::uint32_t marker;
  asm volatile(
      "xorl %%edx, %%edx\n\t"
      ".byte 0xC7, 0x41, 0x08, 0x78, 0x56, 0x34, 0x12\n\t"
      "movl $1, %%edx"
      : "=&d"(marker)
      : "c"(static_cast<std::uint8_t*>(address) - 8)
      : "memory");
  return marker;
}

// 8A 01: mov al, [rcx] (an 8-bit move, never emulated)
inline std::uint32_t LoadAlFromRcx(void* address) {
  std::uint32_t marker;
  asm volatile(
      "xorl %%edx, %%edx\n\t"
      ".byte 0x8A, 0x01\n\t"
      "movl $1, %%edx"
      : "=&d"(marker)
      : "c"(address)
      : "rax", "memory");
  return marker;
}

// Installed after the handlers under test: takes every access violation
// they decline, records it and skips the faulting instruction.
class Rescue {
 public:
  explicit Rescue(std::size_t instruction_length) : length_(instruction_length) {
    arch::ExceptionHandler::Install(Handle, this);
  }
  ~Rescue() { arch::ExceptionHandler::Uninstall(Handle, this); }
  Rescue(const Rescue&) = delete;
  Rescue& operator=(const Rescue&) = delete;
  int calls() const { return calls_; }
  std::uint64_t address() const { return address_; }

 private:
  static bool Handle(arch::Exception* ex, void* data) {
    auto* self = static_cast<Rescue*>(data);
    if (ex->code() != arch::Exception::Code::kAccessViolation) return false;
    self->calls_++;
    self->address_ = ex->fault_address();
    ex->set_resume_pc(ex->pc() + self->length_);
    return true;
  }
  std::size_t length_;
  int calls_ = 0;
  std::uint64_t address_ = 0;
};

}  // namespace qel::test
