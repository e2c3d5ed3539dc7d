// Narrow string functions of the guest C runtime (bytes, zero-terminated),
// done on guest memory by the host's C library where it agrees with the
// console's.

#include <cstring>

#include "kernel/crt/crt_functions.h"

namespace qel::kernel::crt {

namespace {

using Bytes = MappedPtr<std::uint8_t>;

char* Chars(const Bytes& p) { return reinterpret_cast<char*>(p.get()); }

// Guest address of a host pointer into the string at `s`.
std::uint32_t AddressIn(const Bytes& s, const void* found) {
  return s.guest_address() +
         static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(found) - s.get());
}

// The narrow comparisons leave their 32-bit result sign-extended in r3.
std::int64_t Compared(int result) { return std::int64_t{static_cast<std::int32_t>(result)}; }

std::uint8_t AsciiLower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

// The console's _stricmp: ASCII letters folded to lower case, whatever the
// host locale; the difference of the first unequal folded bytes.
int CompareFolded(const std::uint8_t* a, const std::uint8_t* b) {
  for (;; ++a, ++b) {
    const int ca = AsciiLower(*a);
    const int cb = AsciiLower(*b);
    if (ca != cb || ca == 0) {
      return ca - cb;
    }
  }
}

// strncpy's copy: at most n bytes, zero-padded to n. Byte by byte, as both
// strings lie in the one guest memory, where the compiler cannot tell the
// host's restrict-qualified copies that they do not overlap.
void CopyPadded(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && src[i] != 0; ++i) {
    dst[i] = src[i];
  }
  for (; i < n; ++i) {
    dst[i] = 0;
  }
}

std::int64_t strncmp_entry(Bytes a, Bytes b, std::uint32_t n) {
  if (!a || !b) {
    return 0;
  }
  return Compared(std::strncmp(Chars(a), Chars(b), n));
}

Bytes strncpy_entry(Bytes dst, Bytes src, std::uint32_t n) {
  if (n != 0 && dst && src) {
    CopyPadded(dst, src, n);
  }
  return dst;
}

std::uint32_t strchr_entry(Bytes s, std::uint32_t c) {
  if (!s) {
    return 0;
  }
  const char* found = std::strchr(Chars(s), static_cast<char>(c & 0xFF));
  return found ? AddressIn(s, found) : 0;
}

std::uint32_t strrchr_entry(Bytes s, std::uint32_t c) {
  if (!s) {
    return 0;
  }
  const char* found = std::strrchr(Chars(s), static_cast<char>(c & 0xFF));
  return found ? AddressIn(s, found) : 0;
}

std::uint32_t strstr_entry(Bytes haystack, Bytes needle) {
  if (!haystack || !needle) {
    return 0;
  }
  const char* found = std::strstr(Chars(haystack), Chars(needle));
  return found ? AddressIn(haystack, found) : 0;
}

// The console keeps a tokenizer's continuation per thread; the host's strtok
// keeps one for the whole process, so each guest thread's position is kept
// here, with its guest address.
struct TokenScan {
  std::uint8_t* next = nullptr;  // null: no scan begun
  std::uint32_t next_address = 0;
};
thread_local TokenScan g_token_scan;

std::uint32_t strtok_entry(Bytes s, Bytes delimiters) {
  TokenScan& scan = g_token_scan;
  std::uint8_t* p = s ? s.get() : scan.next;
  std::uint32_t address = s ? s.guest_address() : scan.next_address;
  if (!p || !delimiters) {
    return 0;
  }
  const char* delims = Chars(delimiters);
  const std::size_t skipped = std::strspn(reinterpret_cast<char*>(p), delims);
  p += skipped;
  address += static_cast<std::uint32_t>(skipped);
  if (*p == 0) {
    // Finished: later continuations stay at the terminator and find nothing.
    scan = {p, address};
    return 0;
  }
  const std::size_t length = std::strcspn(reinterpret_cast<char*>(p), delims);
  if (p[length] == 0) {
    scan = {p + length, address + static_cast<std::uint32_t>(length)};
  } else {
    p[length] = 0;
    scan = {p + length + 1, address + static_cast<std::uint32_t>(length) + 1};
  }
  return address;
}

std::int64_t stricmp_entry(Bytes a, Bytes b) {
  if (!a || !b) {
    return 0;
  }
  return Compared(CompareFolded(a, b));
}

// 22 without touching the destination for null pointers or a zero size; 34
// with an emptied destination when the source and its terminator do not fit.
std::uint32_t strcpy_s_entry(Bytes dst, std::uint32_t dst_size, Bytes src) {
  if (!src || !dst || dst_size == 0) {
    return kCrtEinval;
  }
  const void* terminator = std::memchr(src, 0, dst_size);
  if (!terminator) {
    dst[0] = 0;
    return kCrtErange;
  }
  const auto length =
      static_cast<std::size_t>(static_cast<const std::uint8_t*>(terminator) - src.get());
  std::memmove(dst, src, length + 1);
  return kCrtOk;
}

std::uint32_t lstrlenA_entry(Bytes s) {
  return s ? static_cast<std::uint32_t>(std::strlen(Chars(s))) : 0;
}

Bytes lstrcpyA_entry(Bytes dst, Bytes src) {
  if (dst && src) {
    std::memmove(dst, src, std::strlen(Chars(src)) + 1);
  }
  return dst;
}

// At most n - 1 bytes, zero-padded to n - 1, and always a terminator at n - 1.
Bytes lstrcpynA_entry(Bytes dst, Bytes src, std::int32_t n) {
  if (n <= 0 || !dst) {
    return dst;
  }
  const auto limit = static_cast<std::size_t>(n) - 1;
  if (src) {
    CopyPadded(dst, src, limit);
  } else {
    std::memset(dst, 0, limit);
  }
  dst[limit] = 0;
  return dst;
}

Bytes lstrcatA_entry(Bytes dst, Bytes src) {
  if (dst && src) {
    std::memmove(dst + std::strlen(Chars(dst)), src, std::strlen(Chars(src)) + 1);
  }
  return dst;
}

}  // namespace

QEL_CRT_FUNCTION(strncmp, strncmp_entry);
QEL_CRT_FUNCTION(strncpy, strncpy_entry);
QEL_CRT_FUNCTION(strchr, strchr_entry);
QEL_CRT_FUNCTION(strrchr, strrchr_entry);
QEL_CRT_FUNCTION(strstr, strstr_entry);
QEL_CRT_FUNCTION(strtok, strtok_entry);
QEL_CRT_FUNCTION(_stricmp, stricmp_entry);
QEL_CRT_FUNCTION(strcpy_s, strcpy_s_entry);
QEL_CRT_FUNCTION(lstrlenA, lstrlenA_entry);
QEL_CRT_FUNCTION(lstrcpyA, lstrcpyA_entry);
QEL_CRT_FUNCTION(lstrcpynA, lstrcpynA_entry);
QEL_CRT_FUNCTION(lstrcatA, lstrcatA_entry);
QEL_CRT_FUNCTION(lstrcmpiA, stricmp_entry);

}  // namespace qel::kernel::crt
