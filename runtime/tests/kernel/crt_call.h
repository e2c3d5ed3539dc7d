#pragma once

// Calling the qelcrt_ replacements as translated code does: arguments in the
// low words of r3 upward (the high words hold junk the functions must
// ignore), the result read from r3.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/crt/crt_functions.h"
#include "qel_test/guest_buffer.h"

namespace qel::test {

inline std::uint64_t CallCrt(PPCFunc* function, std::uint8_t* base,
                             std::initializer_list<std::uint32_t> args) {
  PPCContext ctx{};
  std::uint64_t PPCContext::*const registers[] = {&PPCContext::r3, &PPCContext::r4, &PPCContext::r5,
                                                  &PPCContext::r6};
  std::size_t i = 0;
  for (std::uint32_t value : args) {
    ctx.*registers[i++] = 0xA5A5A5A5'00000000ull | value;
  }
  function(ctx, base);
  return ctx.r3;
}

// Writes `text` and a zero byte at `address`.
inline void PutNarrow(GuestBuffer& memory, std::uint32_t address, const std::string& text) {
  for (std::size_t i = 0; i <= text.size(); ++i) {
    memory.Write8(address + static_cast<std::uint32_t>(i),
                  i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  }
}

// Writes the units of `text` and a zero unit big-endian at `address`.
inline void PutWide(GuestBuffer& memory, std::uint32_t address, const std::u16string& text) {
  for (std::size_t i = 0; i <= text.size(); ++i) {
    memory.Write16(address + 2 * static_cast<std::uint32_t>(i), i < text.size() ? text[i] : 0);
  }
}

inline std::u16string GetWide(const GuestBuffer& memory, std::uint32_t address, std::size_t units) {
  std::u16string text;
  for (std::size_t i = 0; i < units; ++i) {
    text.push_back(
        static_cast<char16_t>(memory.Read16(address + 2 * static_cast<std::uint32_t>(i))));
  }
  return text;
}

}  // namespace qel::test
