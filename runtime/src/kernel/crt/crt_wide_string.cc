// Wide string functions of the guest C runtime. Guest wide strings are
// big-endian 16-bit units ended by a zero unit: comparisons and searches go
// by each unit's value read big-endian, copies move the units as stored.

#include <cstring>

#include "kernel/crt/crt_functions.h"
#include "qel/core/byte_order.h"

namespace qel::kernel::crt {

namespace {

using Bytes = MappedPtr<std::uint8_t>;

std::uint16_t Unit(const std::uint8_t* s, std::size_t index) {
  return LoadBigEndian<std::uint16_t>(s + 2 * index);
}

std::size_t WideLength(const std::uint8_t* s) {
  std::size_t length = 0;
  while (Unit(s, length) != 0) {
    ++length;
  }
  return length;
}

std::uint32_t UnitAddress(const Bytes& s, std::size_t index) {
  return s.guest_address() + 2 * static_cast<std::uint32_t>(index);
}

// Walks while the units are equal and non-zero, over at most `limit` units;
// the first differing unit of a minus that of b.
std::int32_t CompareWide(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    const std::int32_t ua = Unit(a, i);
    const std::int32_t ub = Unit(b, i);
    if (ua != ub || ua == 0) {
      return ua - ub;
    }
  }
  return 0;
}

constexpr std::size_t kUnlimited = ~std::size_t{0};

std::uint32_t wcslen_entry(Bytes s) { return s ? static_cast<std::uint32_t>(WideLength(s)) : 0; }

std::int32_t wcscmp_entry(Bytes a, Bytes b) {
  if (!a || !b) {
    return 0;
  }
  return CompareWide(a, b, kUnlimited);
}

std::int32_t wcsncmp_entry(Bytes a, Bytes b, std::int32_t n) {
  if (n <= 0 || !a || !b) {
    return 0;
  }
  return CompareWide(a, b, static_cast<std::size_t>(n));
}

std::int32_t wcscoll_entry(Bytes a, Bytes b) {
  if (!a || !b) {
    return static_cast<std::int32_t>(kCrtEinval);
  }
  return CompareWide(a, b, kUnlimited);
}

std::uint32_t wcschr_entry(Bytes s, std::uint32_t c) {
  if (!s) {
    return 0;
  }
  const auto wanted = static_cast<std::uint16_t>(c);
  for (std::size_t i = 0;; ++i) {
    const std::uint16_t unit = Unit(s, i);
    if (unit == wanted) {
      return UnitAddress(s, i);
    }
    if (unit == 0) {
      return 0;
    }
  }
}

std::uint32_t wcsrchr_entry(Bytes s, std::uint32_t c) {
  if (!s) {
    return 0;
  }
  const auto wanted = static_cast<std::uint16_t>(c);
  std::uint32_t found = 0;
  for (std::size_t i = 0;; ++i) {
    const std::uint16_t unit = Unit(s, i);
    if (unit == wanted) {
      found = UnitAddress(s, i);
    }
    if (unit == 0) {
      return found;
    }
  }
}

std::uint32_t wcsstr_entry(Bytes haystack, Bytes needle) {
  if (!haystack || !needle) {
    return 0;
  }
  const std::size_t needle_length = WideLength(needle);
  for (std::size_t i = 0;; ++i) {
    std::size_t matched = 0;
    while (matched < needle_length && Unit(haystack, i + matched) == Unit(needle, matched)) {
      ++matched;
    }
    if (matched == needle_length) {
      return UnitAddress(haystack, i);
    }
    if (Unit(haystack, i) == 0) {
      return 0;
    }
  }
}

Bytes wcscpy_entry(Bytes dst, Bytes src) {
  if (dst && src) {
    std::memmove(dst, src, 2 * (WideLength(src) + 1));
  }
  return dst;
}

// Up to n units, through the source's terminator, then zero units up to n;
// no terminator when the source fills n units.
Bytes wcsncpy_entry(Bytes dst, Bytes src, std::uint32_t n) {
  if (n == 0 || !dst || !src) {
    return dst;
  }
  std::size_t i = 0;
  while (i < n) {
    const bool terminator = Unit(src, i) == 0;
    std::memcpy(dst + 2 * i, src + 2 * i, 2);
    ++i;
    if (terminator) {
      break;
    }
  }
  if (i < n) {
    std::memset(dst + 2 * i, 0, 2 * (n - i));
  }
  return dst;
}

std::uint32_t wcsncpy_s_entry(Bytes dst, std::uint32_t dst_size, Bytes src, std::uint32_t count) {
  if (!src || !dst || dst_size == 0) {
    return kCrtEinval;
  }
  if (count == 0) {
    StoreBigEndian<std::uint16_t>(dst, 0);
    return kCrtOk;
  }
  if (dst_size == 1) {
    StoreBigEndian<std::uint16_t>(dst, 0);
    return Unit(src, 0) != 0 ? kCrtErange : kCrtOk;
  }
  // Stops at the source's end, after `count` units, or with one unit left
  // for the terminator, whichever comes first.
  std::size_t i = 0;
  bool full = false;
  while (Unit(src, i) != 0 && i != count) {
    if (i == dst_size - 1) {
      full = true;
      break;
    }
    std::memcpy(dst + 2 * i, src + 2 * i, 2);
    ++i;
  }
  StoreBigEndian<std::uint16_t>(dst + 2 * i, 0);
  return full ? kCrtErange : kCrtOk;
}

}  // namespace

QEL_CRT_FUNCTION(wcslen, wcslen_entry);
QEL_CRT_FUNCTION(wcscmp, wcscmp_entry);
QEL_CRT_FUNCTION(wcsncmp, wcsncmp_entry);
QEL_CRT_FUNCTION(wcscoll, wcscoll_entry);
QEL_CRT_FUNCTION(wcschr, wcschr_entry);
QEL_CRT_FUNCTION(wcsrchr, wcsrchr_entry);
QEL_CRT_FUNCTION(wcsstr, wcsstr_entry);
QEL_CRT_FUNCTION(wcscpy, wcscpy_entry);
QEL_CRT_FUNCTION(wcsncpy, wcsncpy_entry);
QEL_CRT_FUNCTION(wcsncpy_s, wcsncpy_s_entry);

}  // namespace qel::kernel::crt
