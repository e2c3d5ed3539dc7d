// Run-time library memory, character and string exports: the console
// kernel's byte compares and pattern fills, its character folding, and the
// counted-string records the guest builds around its own text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/string.h"

namespace qel::kernel::xboxkrnl {

namespace {

// The byte as the console's signed char, widened to 32 bits.
std::uint32_t SignedByte(std::uint32_t character) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(character)));
}

// A plain byte comparison of at most `count` bytes that stops at a NUL, as
// strncmp orders them (unsigned bytes).
int CompareBytes(const char* left, const char* right, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[i]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
    if (a == 0) {
      break;
    }
  }
  return 0;
}

// The copy shared by both counted-string kinds: min(source length,
// destination capacity) bytes, no terminator.
template <typename Record>
void CopyCountedString(MappedPtr<Record> destination, MappedPtr<const Record> source) {
  if (!source) {
    destination->length = 0;
    return;
  }
  const std::uint16_t count = std::min<std::uint16_t>(source->length, destination->maximum_length);
  if (count != 0) {
    // memmove: the guest may copy a string into an overlapping part of its
    // own buffer.
    std::memmove(GuestAddressToHost(destination.base(), destination->buffer),
                 GuestAddressToHost(source.base(), source->buffer), count);
  }
  destination->length = count;
}

}  // namespace

// ---- memory ----

std::uint32_t RtlCompareMemory_entry(MappedPtr<const std::uint8_t> source1,
                                     MappedPtr<const std::uint8_t> source2, std::uint32_t length) {
  // Every equal position counts, not only the leading run.
  std::uint32_t equal = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    equal += source1[i] == source2[i] ? 1 : 0;
  }
  return equal;
}

std::uint32_t RtlCompareMemoryUlong_entry(MappedPtr<const std::uint8_t> source,
                                          std::uint32_t length, std::uint32_t pattern) {
  if (length == 0 || length % 4 != 0 || source.guest_address() % 4 != 0) {
    return 0;
  }
  std::uint32_t matches = 0;
  for (std::uint32_t offset = 0; offset < length; offset += 4) {
    matches += LoadBigEndian<std::uint32_t>(source.get() + offset) == pattern ? 1 : 0;
  }
  return matches;
}

void RtlFillMemoryUlong_entry(MappedPtr<std::uint8_t> destination, std::uint32_t length,
                              std::uint32_t pattern) {
  // No alignment check: the console fills unaligned ranges too.
  const std::uint32_t words = length / 4;
  for (std::uint32_t i = 0; i < words; ++i) {
    StoreBigEndian<std::uint32_t>(destination.get() + 4 * i, pattern);
  }
}

// ---- characters ----

std::uint32_t RtlUpperChar_entry(std::uint32_t character) {
  const std::uint32_t byte = character & 0xFF;
  if (byte >= 'a' && byte <= 'z') {
    return byte & ~std::uint32_t{0xA0};
  }
  return SignedByte(byte);
}

std::uint32_t RtlLowerChar_entry(std::uint32_t character) {
  const std::uint32_t byte = character & 0xFF;
  const std::uint32_t widened = SignedByte(byte);
  return byte >= 'A' && byte <= 'Z' ? widened | 0x20 : widened;
}

// ---- byte strings ----

std::int32_t RtlCompareString_entry(MappedPtr<const char> string1, MappedPtr<const char> string2,
                                    std::uint32_t case_insensitive) {
  if (case_insensitive != 0) {
    return string::compare_case(string1, string2);
  }
  return std::strcmp(string1, string2);
}

std::int32_t RtlCompareStringN_entry(MappedPtr<const char> string1, std::uint32_t length1,
                                     MappedPtr<const char> string2, std::uint32_t length2,
                                     std::uint32_t case_insensitive) {
  const std::size_t count = std::min(length1, length2);
  if (case_insensitive != 0) {
    return string::compare_case_n(string1, string2, count);
  }
  return CompareBytes(string1, string2, count);
}

// ---- counted strings ----

void RtlInitAnsiString_entry(MappedPtr<X_ANSI_STRING> destination, MappedPtr<const char> source) {
  QEL_LOG_NOISY(log::krnl(), spdlog::level::trace, "[RtlInitAnsiString] str={}",
                source ? source.get() : "(null)");
  if (!source) {
    std::memset(destination.get(), 0, sizeof(X_ANSI_STRING));
    return;
  }
  // Both lengths wrap at 16 bits, as the console's do.
  const std::size_t length = std::strlen(source);
  destination->length = static_cast<std::uint16_t>(length);
  destination->maximum_length = static_cast<std::uint16_t>(length + 1);
  destination->buffer = source.guest_address();
}

void RtlInitUnicodeString_entry(MappedPtr<X_UNICODE_STRING> destination,
                                MappedPtr<const std::uint8_t> source) {
  if (!source) {
    std::memset(destination.get(), 0, sizeof(X_UNICODE_STRING));
    return;
  }
  std::size_t units = 0;
  while (LoadBigEndian<std::uint16_t>(source.get() + 2 * units) != 0) {
    ++units;
  }
  destination->length = static_cast<std::uint16_t>(2 * units);
  destination->maximum_length = static_cast<std::uint16_t>(2 * units + 2);
  destination->buffer = source.guest_address();
}

void RtlCopyString_entry(MappedPtr<X_ANSI_STRING> destination,
                         MappedPtr<const X_ANSI_STRING> source) {
  CopyCountedString(destination, source);
}

void RtlCopyUnicodeString_entry(MappedPtr<X_UNICODE_STRING> destination,
                                MappedPtr<const X_UNICODE_STRING> source) {
  CopyCountedString(destination, source);
}

// ---- byte-for-unit conversions ----

std::uint32_t RtlMultiByteToUnicodeN_entry(MappedPtr<std::uint8_t> destination,
                                           std::uint32_t destination_size,
                                           MappedPtr<endian_store<std::uint32_t>> bytes_written,
                                           MappedPtr<const std::uint8_t> source,
                                           std::uint32_t source_size) {
  const std::uint32_t count = std::min(destination_size / 2, source_size);
  for (std::uint32_t i = 0; i < count; ++i) {
    StoreBigEndian<std::uint16_t>(destination.get() + 2 * i, source[i]);
  }
  if (bytes_written) {
    *bytes_written = 2 * count;
  }
  return 0;
}

std::uint32_t RtlUnicodeToMultiByteN_entry(MappedPtr<std::uint8_t> destination,
                                           std::uint32_t destination_size,
                                           MappedPtr<endian_store<std::uint32_t>> bytes_written,
                                           MappedPtr<const std::uint8_t> source,
                                           std::uint32_t source_size) {
  const std::uint32_t count = std::min(source_size / 2, destination_size);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t unit = LoadBigEndian<std::uint16_t>(source.get() + 2 * i);
    destination[i] = unit < 0x100 ? static_cast<std::uint8_t>(unit) : std::uint8_t{'?'};
  }
  if (bytes_written) {
    *bytes_written = count;
  }
  return 0;
}

}  // namespace qel::kernel::xboxkrnl
