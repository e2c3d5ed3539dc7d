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
#include "qel/core/status.h"
#include "qel/core/string.h"
#include "qel/core/utf8.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/unicode_string.h"

namespace qel::kernel::xboxkrnl {

namespace {

// The byte as the console's signed char, widened to 32 bits.
std::uint32_t SignedByte(std::uint32_t character) {
  // Through int8_t the top bit becomes the sign: 0xE9 gives 0xFFFFFFE9, while 0x41 stays 0x41.
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(character)));
}

// A plain byte comparison of at most `count` bytes that stops at a NUL, as
// strncmp orders them (unsigned bytes).
int CompareBytes(const char* left, const char* right, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Plain char may be signed on the host, where 0xE9 would sort below 0x41; the unsigned casts
    // keep byte order.
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[i]);
    if (a != b) {
      return a < b ? -1 : 1;
    }
    // The bytes are equal here, so both strings end at this position. Going on would compare
    // whatever lies behind the terminators.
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
  // Only the length is cleared for a null source; the destination keeps its buffer and capacity
  // for later copies.
  if (!source) {
    destination->length = 0;
    return;
  }
  // Both lengths are in bytes, for UTF-16 records too: a 10-byte source and a capacity of 6 give
  // 6.
  const std::uint16_t count = std::min<std::uint16_t>(source->length, destination->maximum_length);
  // With nothing to copy, neither buffer address is translated, so an empty record may hold a
  // buffer of 0.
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
  // "ABC" against "AXC" gives 2: the mismatch in the middle does not end the count. A length of 0
  // reads nothing and gives 0.
  for (std::uint32_t i = 0; i < length; ++i) {
    equal += source1[i] == source2[i] ? 1 : 0;
  }
  return equal;
}

std::uint32_t RtlCompareMemoryUlong_entry(MappedPtr<const std::uint8_t> source,
                                          std::uint32_t length, std::uint32_t pattern) {
  // A length of 10 gives 0 rather than a count over the first two words. Alignment is judged on
  // the guest address, not on the host pointer it maps to.
  if (length == 0 || length % 4 != 0 || source.guest_address() % 4 != 0) {
    return 0;
  }
  std::uint32_t matches = 0;
  for (std::uint32_t offset = 0; offset < length; offset += 4) {
    // The pattern is a host-order value, so the word is loaded big-endian to match it: guest bytes
    // 12 34 56 78 equal the pattern 0x12345678.
    matches += LoadBigEndian<std::uint32_t>(source.get() + offset) == pattern ? 1 : 0;
  }
  return matches;
}

void RtlFillMemoryUlong_entry(MappedPtr<std::uint8_t> destination, std::uint32_t length,
                              std::uint32_t pattern) {
  // No alignment check: the console fills unaligned ranges too.
  const std::uint32_t words = length / 4;
  // A length of 10 stores two words and leaves the last two bytes; a length below 4 stores
  // nothing.
  for (std::uint32_t i = 0; i < words; ++i) {
    StoreBigEndian<std::uint32_t>(destination.get() + 4 * i, pattern);
  }
}

// ---- characters ----

std::uint32_t RtlUpperChar_entry(std::uint32_t character) {
  const std::uint32_t byte = character & 0xFF;
  if (byte >= 'a' && byte <= 'z') {
    // The mask clears bits 0x20 and 0x80. A lower-case letter has only the first of them set, so
    // 'a' (0x61) becomes 'A' (0x41).
    return byte & ~std::uint32_t{0xA0};
  }
  // Bytes outside a to z are not folded but still come back sign-extended, so a byte from 0x80 up
  // returns with its upper 24 bits set.
  return SignedByte(byte);
}

std::uint32_t RtlLowerChar_entry(std::uint32_t character) {
  const std::uint32_t byte = character & 0xFF;
  const std::uint32_t widened = SignedByte(byte);
  // Upper-case letters have bit 0x20 clear, so setting it is enough: 0x41 becomes 0x61. They are
  // below 0x80, so widening leaves them unchanged.
  return byte >= 'A' && byte <= 'Z' ? widened | 0x20 : widened;
}

// ---- byte strings ----

std::int32_t RtlCompareString_entry(MappedPtr<const char> string1, MappedPtr<const char> string2,
                                    std::uint32_t case_insensitive) {
  if (case_insensitive != 0) {
    return string::compare_case(string1, string2);
  }
  // Reads on to the first difference or NUL with no length limit. Only the sign of the result
  // carries meaning.
  return std::strcmp(string1, string2);
}

std::int32_t RtlCompareStringN_entry(MappedPtr<const char> string1, std::uint32_t length1,
                                     MappedPtr<const char> string2, std::uint32_t length2,
                                     std::uint32_t case_insensitive) {
  // The lengths only bound the comparison and do not break a tie: "abc" with 3 against "abcd" with
  // 4 compares three bytes and gives 0.
  const std::size_t count = std::min(length1, length2);
  if (case_insensitive != 0) {
    return string::compare_case_n(string1, string2, count);
  }
  return CompareBytes(string1, string2, count);
}

// ---- counted strings ----

void RtlInitAnsiString_entry(MappedPtr<X_ANSI_STRING> destination, MappedPtr<const char> source) {
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[RtlInitAnsiString] str={}",
                source ? source.get() : "(null)");
  if (!source) {
    std::memset(destination.get(), 0, sizeof(X_ANSI_STRING));
    return;
  }
  // Both lengths wrap at 16 bits, as the console's do.
  const std::size_t length = std::strlen(source);
  // A text of 65536 bytes is recorded with length 0 and maximum length 1.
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
  // The scan tests whole 16-bit units, since a single zero byte is ordinary here: 'A' is stored as
  // 00 41.
  while (LoadBigEndian<std::uint16_t>(source.get() + 2 * units) != 0) {
    ++units;
  }
  // The record counts bytes, not units: a two-unit text gets length 4 and maximum length 6, the
  // latter including the terminator.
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

// Hands the record's buffer back to the system heap, whatever its origin,
// and empties the record.
template <typename Record>
void FreeCountedString(MappedPtr<Record> string) {
  if (!string) return;
  if (string->buffer != 0) {
    // Without a kernel state there is no heap to return the block to; the record is still zeroed
    // below.
    if (system::KernelState* kernel_state = system::KernelState::shared()) {
      kernel_state->memory()->SystemHeapFree(string->buffer);
    }
  }
  // Zeroing the buffer field also makes a second free of the same record harmless, as the heap
  // call is skipped for 0.
  std::memset(string.get(), 0, sizeof(Record));
}

void RtlFreeAnsiString_entry(MappedPtr<X_ANSI_STRING> string) { FreeCountedString(string); }

void RtlFreeUnicodeString_entry(MappedPtr<X_UNICODE_STRING> string) {
  FreeCountedString(string);
}

// The text is converted once into a host string, and the two modes differ only in where it is
// stored. Failures that return before either store leave the destination record unchanged.
std::uint32_t RtlUnicodeStringToAnsiString_entry(MappedPtr<X_ANSI_STRING> destination,
                                                 MappedPtr<const X_UNICODE_STRING> source,
                                                 std::uint32_t allocate) {
  system::KernelState* kernel_state = system::KernelState::shared();
  if (!destination || !kernel_state) {
    QEL_LOG_ERROR(log::krnl(), "[RtlUnicodeStringToAnsiString] no destination record");
    return X_STATUS_INVALID_PARAMETER_1;
  }
  memory::Memory* memory = kernel_state->memory();
  const std::string text =
      string::to_utf8(system::util::TranslateUnicodeString(memory, source.get()));
  // The limit leaves room for the terminator: 0xFFFE bytes plus one is 0xFFFF, the largest value
  // the 16-bit maximum length can hold.
  if (text.size() > 0xFFFE) return X_STATUS_INVALID_PARAMETER_2;
  if (allocate != 0) {
    const auto size = static_cast<std::uint32_t>(text.size() + 1);
    const std::uint32_t block = memory->SystemHeapAlloc(size, 32);
    if (block == 0) {
      QEL_LOG_ERROR(log::krnl(), "[RtlUnicodeStringToAnsiString] no system heap for {} bytes",
                    size);
      return X_STATUS_NO_MEMORY;
    }
    auto* bytes = memory->TranslateVirtual<std::uint8_t*>(block);
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = 0;
    // The previous buffer is the caller's: it is not freed.
    destination->length = static_cast<std::uint16_t>(text.size());
    // The maximum length counts the terminator and the length does not: "abc" gives 4 and 3.
    destination->maximum_length = static_cast<std::uint16_t>(size);
    destination->buffer = block;
    return X_STATUS_SUCCESS;
  }
  const std::uint16_t capacity = destination->maximum_length;
  // A capacity of 0 has no room even for the terminator, and the capacity - 1 used below would
  // fall before the buffer.
  if (capacity == 0) return X_STATUS_BUFFER_OVERFLOW;
  auto* bytes = static_cast<std::uint8_t*>(GuestAddressToHost(destination.base(),
                                                              destination->buffer));
  // The terminator needs its own byte: 5 bytes of text fit a capacity of 6, while a capacity of 4
  // takes 3 bytes and a NUL and reports overflow.
  const bool fits = text.size() + 1 <= capacity;
  const std::size_t count = fits ? text.size() : std::size_t{capacity} - 1;
  std::memcpy(bytes, text.data(), count);
  bytes[count] = 0;
  // The buffer's last byte is cleared even when the text ends earlier; bytes between the two NULs
  // keep their old content.
  bytes[capacity - 1] = 0;
  destination->length = static_cast<std::uint16_t>(count);
  return fits ? X_STATUS_SUCCESS : X_STATUS_BUFFER_OVERFLOW;
}

// ---- byte-for-unit conversions ----

std::uint32_t RtlMultiByteToUnicodeN_entry(MappedPtr<std::uint8_t> destination,
                                           std::uint32_t destination_size,
                                           MappedPtr<endian_store<std::uint32_t>> bytes_written,
                                           MappedPtr<const std::uint8_t> source,
                                           std::uint32_t source_size) {
  // The destination size is in bytes and each unit takes two: 7 bytes of room and 5 source bytes
  // give 3 units.
  const std::uint32_t count = std::min(destination_size / 2, source_size);
  for (std::uint32_t i = 0; i < count; ++i) {
    StoreBigEndian<std::uint16_t>(destination.get() + 2 * i, source[i]);
  }
  // The count is optional and in bytes, so 3 units report 6.
  if (bytes_written) {
    *bytes_written = 2 * count;
  }
  // Truncation does not show in the status; a caller can only tell from the written count.
  return 0;
}

std::uint32_t RtlUnicodeToMultiByteN_entry(MappedPtr<std::uint8_t> destination,
                                           std::uint32_t destination_size,
                                           MappedPtr<endian_store<std::uint32_t>> bytes_written,
                                           MappedPtr<const std::uint8_t> source,
                                           std::uint32_t source_size) {
  // Here the source is halved instead: 9 source bytes hold 4 whole units, and the odd last byte is
  // ignored.
  const std::uint32_t count = std::min(source_size / 2, destination_size);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t unit = LoadBigEndian<std::uint16_t>(source.get() + 2 * i);
    // Unit 0x00E9 becomes byte E9 and 0x20AC becomes '?'. Units convert one by one, so a surrogate
    // pair yields two question marks.
    destination[i] = unit < 0x100 ? static_cast<std::uint8_t>(unit) : std::uint8_t{'?'};
  }
  if (bytes_written) {
    *bytes_written = count;
  }
  return 0;
}

}  // namespace qel::kernel::xboxkrnl
