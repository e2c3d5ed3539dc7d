#pragma once

// Typed implementations of the run-time library exports of xboxkrnl: memory
// compares and fills, characters, byte strings, counted strings and their
// conversions, image headers, time fields and CRC-32. Called through their
// __imp__ shims, registered in xboxkrnl_rtl_exports.cc; the implementations live in
// xboxkrnl_rtl_string_exports.cc, xboxkrnl_rtl_image_exports.cc and xboxkrnl_rtl_time_exports.cc.
// The critical sections live in xboxkrnl_rtl_critical_section_exports.cc; unlike the
// rest they take the global critical region when a contended section binds
// its header to its event.
//
// Every export runs on the calling guest thread, touches only the guest
// memory its arguments name and takes no lock. Guest pointers arrive as
// MappedPtr values (a guest address of 0 as null); guest addresses read out of
// a record translate through the same memory base as the record's pointer.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/guest_strings.h"
#include "qel/system/xobject.h"

namespace qel::kernel::xboxkrnl {

// Calendar fields of a guest system time.
struct X_TIME_FIELDS {
  endian_store<std::uint16_t> year;          // 1601 and later
  endian_store<std::uint16_t> month;         // 1 to 12
  endian_store<std::uint16_t> day;           // 1 to 31
  endian_store<std::uint16_t> hour;          // 0 to 23
  endian_store<std::uint16_t> minute;        // 0 to 59
  endian_store<std::uint16_t> second;        // 0 to 59
  endian_store<std::uint16_t> milliseconds;  // 0 to 999
  endian_store<std::uint16_t> weekday;       // 0 Sunday to 6 Saturday
};
static_assert(sizeof(X_TIME_FIELDS) == 16);
static_assert(offsetof(X_TIME_FIELDS, hour) == 6);
static_assert(offsetof(X_TIME_FIELDS, weekday) == 14);

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01 and in one day.
inline constexpr std::uint64_t kTimeTo1970 = 116'444'736'000'000'000ull;
inline constexpr std::uint64_t kTicksPerDay = 864'000'000'000ull;

// ---- memory ----

// Number of positions below `length` at which the two ranges hold the same
// byte, over the whole range.
std::uint32_t RtlCompareMemory_entry(MappedPtr<const std::uint8_t> source1,
                                     MappedPtr<const std::uint8_t> source2, std::uint32_t length);
// Number of the length / 4 big-endian words equal to `pattern`; 0 when the
// length is 0 or the length or the guest address is not a multiple of 4.
std::uint32_t RtlCompareMemoryUlong_entry(MappedPtr<const std::uint8_t> source,
                                          std::uint32_t length, std::uint32_t pattern);
// Stores `pattern` big-endian into each of the length / 4 words; the last
// length % 4 bytes stay.
void RtlFillMemoryUlong_entry(MappedPtr<std::uint8_t> destination, std::uint32_t length,
                              std::uint32_t pattern);

// ---- characters (the low byte of the argument counts) ----

std::uint32_t RtlUpperChar_entry(std::uint32_t character);
std::uint32_t RtlLowerChar_entry(std::uint32_t character);

// ---- byte strings ----

// NUL-terminated strings, compared bytewise or (flag set) folding ASCII case.
std::int32_t RtlCompareString_entry(MappedPtr<const char> string1, MappedPtr<const char> string2,
                                    std::uint32_t case_insensitive);
// The same over at most the smaller of the two lengths, stopping at a NUL.
std::int32_t RtlCompareStringN_entry(MappedPtr<const char> string1, std::uint32_t length1,
                                     MappedPtr<const char> string2, std::uint32_t length2,
                                     std::uint32_t case_insensitive);

// ---- counted strings ----

// Points the record at the NUL-terminated source (not copied); all zero for
// a null source.
void RtlInitAnsiString_entry(MappedPtr<X_ANSI_STRING> destination, MappedPtr<const char> source);
// The same for zero-terminated UTF-16 text.
void RtlInitUnicodeString_entry(MappedPtr<X_UNICODE_STRING> destination,
                                MappedPtr<const std::uint8_t> source);
// Copies min(source length, destination capacity) bytes of text into the
// destination's buffer, without a terminator; a null source empties it.
void RtlCopyString_entry(MappedPtr<X_ANSI_STRING> destination,
                         MappedPtr<const X_ANSI_STRING> source);
void RtlCopyUnicodeString_entry(MappedPtr<X_UNICODE_STRING> destination,
                                MappedPtr<const X_UNICODE_STRING> source);

// Return the record's buffer (when not 0) to the system heap and zero the
// record; a null record is left alone.
void RtlFreeAnsiString_entry(MappedPtr<X_ANSI_STRING> string);
void RtlFreeUnicodeString_entry(MappedPtr<X_UNICODE_STRING> string);
// The source's UTF-16 text as UTF-8: into a new system-heap block of
// length + 1 bytes with `allocate` set, else into the destination's own
// buffer (truncated, status 0x80000005, when it does not fit; NUL-terminated
// either way). 0xC00000F0 for text beyond 0xFFFE bytes.
std::uint32_t RtlUnicodeStringToAnsiString_entry(MappedPtr<X_ANSI_STRING> destination,
                                                 MappedPtr<const X_UNICODE_STRING> source,
                                                 std::uint32_t allocate);

// ---- byte-for-unit conversions (no terminators; always 0) ----

// Each source byte becomes one big-endian UTF-16 unit of the same value.
std::uint32_t RtlMultiByteToUnicodeN_entry(MappedPtr<std::uint8_t> destination,
                                           std::uint32_t destination_size,
                                           MappedPtr<endian_store<std::uint32_t>> bytes_written,
                                           MappedPtr<const std::uint8_t> source,
                                           std::uint32_t source_size);
// Each big-endian source unit becomes one byte: its value below 256, else '?'.
std::uint32_t RtlUnicodeToMultiByteN_entry(MappedPtr<std::uint8_t> destination,
                                           std::uint32_t destination_size,
                                           MappedPtr<endian_store<std::uint32_t>> bytes_written,
                                           MappedPtr<const std::uint8_t> source,
                                           std::uint32_t source_size);

// ---- image headers ----

// The guest address of the PE headers of the image at `image_base`, or 0
// when it has no MZ signature, its header offset leaves the guest address
// space or the headers do not start with "PE\0\0".
std::uint32_t RtlImageNtHeader_entry(MappedPtr<const std::uint8_t> image_base);
// An optional-header field of the XEX header at `header` (the first entry
// with `key` in its directory, read within the header's own header size): by
// the key's low byte the value itself (0x00), the guest address of the
// entry's value word (0x01), or the header's guest address plus the value
// (any other). 0 for a null header, an absent key or a directory that does
// not fit the header.
std::uint32_t RtlImageXexHeaderField_entry(MappedPtr<const std::uint8_t> header, std::uint32_t key);

// ---- time fields ----

void RtlTimeToTimeFields_entry(MappedPtr<const endian_store<std::uint64_t>> time,
                               MappedPtr<X_TIME_FIELDS> fields);
// 1 with the time written, or 0 (nothing written) when a field is out of
// range, the date does not exist or the time does not fit in 64 bits.
std::uint32_t RtlTimeFieldsToTime_entry(MappedPtr<const X_TIME_FIELDS> fields,
                                        MappedPtr<endian_store<std::uint64_t>> time);

// ---- checksum ----

// zlib's crc32 continued from `initial` (ISO 3309 / ITU-T V.42).
std::uint32_t RtlComputeCrc32_entry(std::uint32_t initial, MappedPtr<const std::uint8_t> data,
                                    std::uint32_t length);

// ---- exception handling the translated code never needs (log only) ----

void RtlCaptureContext_entry();
void RtlUnwind_entry();
void __C_specific_handler_entry();

// ---- critical sections ----

// A guest critical section (28 bytes). Its header is used as an auto-reset
// event on contention. lock_count alone is in host byte order: it is changed
// by atomic operations directly in guest memory (-1 free, reading the same in
// either order).
struct X_RTL_CRITICAL_SECTION {
  system::X_DISPATCH_HEADER header;  // kind 1; byte 1 the spin count in units of 256
  std::int32_t lock_count;
  endian_store<std::int32_t> recursion_count;
  endian_store<std::uint32_t> owning_thread;  // guest address of the owner's thread record
};
static_assert(sizeof(X_RTL_CRITICAL_SECTION) == 28);
static_assert(offsetof(X_RTL_CRITICAL_SECTION, lock_count) == 16);
static_assert(offsetof(X_RTL_CRITICAL_SECTION, owning_thread) == 24);

// The header's spin-count byte: (count + 255) / 256 in wrapping 32-bit
// arithmetic, at most 255.
std::uint8_t CriticalSectionSpinCountByte(std::uint32_t spin_count);

// Initialise a free section (spin-count byte 0, or from the count); the
// first form writes a trace line while log_noisy is on.
void RtlInitializeCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs);
std::uint32_t RtlInitializeCriticalSectionAndSpinCount_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs,
                                                             std::uint32_t spin_count);
// Owner identity: the guest address of the calling thread's record. Enter
// nests for the owner, else spins 256 times the spin-count byte, then
// announces itself in lock_count and waits on the record's event while the
// section is owned. TryEnter takes a free section or nests (1), else 0.
// Leave hands the section to one announced waiter when it frees it; it does
// not check the caller owns the section.
void RtlEnterCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs);
std::uint32_t RtlTryEnterCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs);
void RtlLeaveCriticalSection_entry(MappedPtr<X_RTL_CRITICAL_SECTION> cs);

// RtlInitializeCriticalSection without its trace line. The guest address is
// not used.
void plRtlInitializeCriticalSection(X_RTL_CRITICAL_SECTION* cs, std::uint32_t cs_address);

// A free section with the given spin count, for records other export files
// publish (header bytes 2, 3 and 8 to 15 are left as they are). The guest
// address is not used. Returns 0.
std::uint32_t plRtlInitializeCriticalSectionAndSpinCount(X_RTL_CRITICAL_SECTION* cs,
                                                         std::uint32_t cs_address,
                                                         std::uint32_t spin_count);

}  // namespace qel::kernel::xboxkrnl
