// Memory functions of the guest C runtime, done on guest memory by the host's
// C library.

#include <cstring>

#include "kernel/crt/crt_functions.h"

namespace qel::kernel::crt {

namespace {

using Bytes = MappedPtr<std::uint8_t>;

// Guest code may copy between overlapping ranges, which the host's memcpy
// leaves undefined: every copy moves.
Bytes memcpy_entry(Bytes dst, Bytes src, std::uint32_t n) {
  if (n != 0 && dst && src) {
    std::memmove(dst, src, n);
  }
  return dst;
}

Bytes memset_entry(Bytes dst, std::uint32_t value, std::uint32_t n) {
  if (n != 0 && dst) {
    std::memset(dst, static_cast<std::uint8_t>(value), n);
  }
  return dst;
}

std::uint32_t memchr_entry(Bytes buffer, std::uint32_t value, std::uint32_t n) {
  if (n == 0 || !buffer) {
    return 0;
  }
  const void* found = std::memchr(buffer, static_cast<std::uint8_t>(value), n);
  if (!found) {
    return 0;
  }
  return buffer.guest_address() +
         static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(found) - buffer.get());
}

// 22 for a null pointer or a count beyond the destination, which then keeps
// its bytes.
std::uint32_t memcpy_s_entry(Bytes dst, std::uint32_t dst_size, Bytes src, std::uint32_t count) {
  if (!src || !dst || count > dst_size) {
    return kCrtEinval;
  }
  if (count != 0) {
    std::memmove(dst, src, count);
  }
  return kCrtOk;
}

}  // namespace

QEL_CRT_FUNCTION(memcpy, memcpy_entry);
QEL_CRT_FUNCTION(memmove, memcpy_entry);
QEL_CRT_FUNCTION(memset, memset_entry);
QEL_CRT_FUNCTION(memchr, memchr_entry);
QEL_CRT_FUNCTION(XMemCpy, memcpy_entry);
QEL_CRT_FUNCTION(XMemSet, memset_entry);
// Exactly n bytes: no rounding to 128-byte blocks.
QEL_CRT_FUNCTION(XMemSet128, memset_entry);
QEL_CRT_FUNCTION(memset_vmx, memset_entry);
QEL_CRT_FUNCTION(memcpy_s, memcpy_s_entry);
QEL_CRT_FUNCTION(memmove_s, memcpy_s_entry);

}  // namespace qel::kernel::crt
