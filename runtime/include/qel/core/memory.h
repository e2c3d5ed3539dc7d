#pragma once

// Host memory: page facts, pages reserved, committed and protected at fixed
// addresses, shared-memory mapping objects with views at fixed addresses, and
// copies that reverse the byte order of each element (guest data is
// big-endian, the host little-endian).
//
// The page functions know the memory they handed out: AllocFixed
// reservations and MapFileView views. Each such region keeps a per-page table
// of its state (reserved or committed) and protection, which QueryProtect and
// the fault path read; addresses outside them are refused.
//
// Threads: every function may be called from any thread; one process-wide
// lock serialises the region table. The fault handlers may call Protect and
// QueryProtect (the faulting thread never holds that lock).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <type_traits>

namespace qel::memory {

// Bit 0 read, bit 1 write, bit 2 execute. Host pages are never made
// executable: execute + read gives read-only pages, execute + read-write
// read-write pages; the values 2, 4 and 6 give no access.
enum class PageAccess : std::uint32_t {
  kNoAccess = 0,
  kReadOnly = 1,
  kReadWrite = 3,
  kExecuteReadOnly = 5,
  kExecuteReadWrite = 7,
};

enum class AllocationType : std::uint32_t {
  kReserve = 1,
  kCommit = 2,
  kReserveCommit = 3,
};

enum class DeallocationType : std::uint32_t {
  // Frees the whole reservation that starts at the address (the length is
  // ignored).
  kRelease = 1,
  // Returns the pages' contents: they read zero when committed again.
  kDecommit = 2,
};

// The host page size (4096), read once.
std::size_t page_size();
// The granularity of reservations and view placement: 65536, the value the
// translated game code and the guest address layout assume (guest addresses
// at or above 0xE0000000 shift by 0x1000 when it exceeds 4 KiB).
std::size_t allocation_granularity();

// Windows page-protection constants, the common currency of the protection
// table and of saved state.
inline constexpr std::uint32_t kPageNoAccess = 0x01;
inline constexpr std::uint32_t kPageReadOnly = 0x02;
inline constexpr std::uint32_t kPageReadWrite = 0x04;
inline constexpr std::uint32_t kPageWriteCopy = 0x08;
inline constexpr std::uint32_t kPageExecuteRead = 0x20;
inline constexpr std::uint32_t kPageExecuteReadWrite = 0x40;
inline constexpr std::uint32_t kPageGuard = 0x100;

std::uint32_t ToWin32ProtectFlags(PageAccess access);
// The guard bit is ignored; anything unlisted reads back as no access.
PageAccess ToPellinProtectFlags(std::uint32_t protect);

// Reserves and/or commits pages. Reservations start at a multiple of the
// allocation granularity (a given base is rounded down; a null base means
// anywhere) and never replace existing mappings. A commit needs pages of one
// known region; newly committed pages read zero. Returns the start of the
// pages, null on failure.
void* AllocFixed(void* base_address, std::size_t length, AllocationType type, PageAccess access);
// Release: the address must start a reservation of AllocFixed. Decommit: the
// pages of [address, address + length) within one region (length 0: the whole
// region starting at the address).
bool DeallocFixed(void* base_address, std::size_t length, DeallocationType type);
// Changes the protection of committed pages of one region. The old
// protection output (may be null) is set to 0 first and, on success, to the
// read-back of the first page's previous protection.
bool Protect(void* base_address, std::size_t length, PageAccess access,
             PageAccess* out_old_access);
// The output access is set to 0 first; on success `length` is the byte length
// of the run of pages with the same state starting at the address's page, and
// `access_out` their read-back protection (0 for reserved pages).
bool QueryProtect(void* base_address, std::size_t& length, PageAccess& access_out);

// A shared-memory mapping object; -1 is invalid.
using FileMappingHandle = std::int64_t;
inline constexpr FileMappingHandle kFileMappingHandleInvalid = -1;

// Creates an anonymous shared-memory object of `length` bytes. The name is
// used only in log lines: the object has no name through which another
// process could open it. `access` must allow reading (1, 3, 5 or 7). Without
// `commit` the pages of its views start reserved and must be committed with
// AllocFixed before use.
FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& path, std::uint64_t length,
                                          PageAccess access, bool commit);
// Views stay valid after their object's handle is closed.
void CloseFileMappingHandle(FileMappingHandle handle, const std::filesystem::path& path);
// Maps `length` bytes (0: to the end) of the object from `file_offset` (a
// multiple of the allocation granularity) at `base_address` (a multiple of the
// allocation granularity, never replacing an existing mapping; null:
// anywhere). Only the access values 1, 3, 5 and 7 are accepted: 1 and 5 map
// read-only, 3 and 7 read-write. Null on failure.
void* MapFileView(FileMappingHandle handle, void* base_address, std::size_t length,
                  PageAccess access, std::size_t file_offset);
// Unmaps the view that starts at the address.
bool UnmapFileView(FileMappingHandle handle, void* base_address, std::size_t length);

// Copies of `count` elements. The aligned variants need both addresses to be
// multiples of 16; the unaligned ones accept any. Copying in place is allowed,
// other overlaps are not.
void copy_128_aligned(void* dest, const void* src, std::size_t count);
// b0 b1 -> b1 b0
void copy_and_swap_16_aligned(void* dest, const void* src, std::size_t count);
void copy_and_swap_16_unaligned(void* dest, const void* src, std::size_t count);
// b0 b1 b2 b3 -> b3 b2 b1 b0
void copy_and_swap_32_aligned(void* dest, const void* src, std::size_t count);
void copy_and_swap_32_unaligned(void* dest, const void* src, std::size_t count);
// b0 ... b7 -> b7 ... b0
void copy_and_swap_64_aligned(void* dest, const void* src, std::size_t count);
void copy_and_swap_64_unaligned(void* dest, const void* src, std::size_t count);
// b0 b1 b2 b3 -> b2 b3 b0 b1 (the 16-bit halves exchanged)
void copy_and_swap_16_in_32_aligned(void* dest, const void* src, std::size_t count);
void copy_and_swap_16_in_32_unaligned(void* dest, const void* src, std::size_t count);

// The per-type copy the rest of the runtime calls: the aligned variant when
// both addresses are multiples of 32, the unaligned one otherwise.
template <typename T>
void copy_and_swap(T* dest, const T* src, std::size_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  bool aligned = ((reinterpret_cast<std::uintptr_t>(dest) |
                   reinterpret_cast<std::uintptr_t>(src)) & 31) == 0;
  if constexpr (sizeof(T) == 1) {
    if (count) std::memmove(dest, src, count);
  } else if constexpr (sizeof(T) == 2) {
    aligned ? copy_and_swap_16_aligned(dest, src, count)
            : copy_and_swap_16_unaligned(dest, src, count);
  } else if constexpr (sizeof(T) == 4) {
    aligned ? copy_and_swap_32_aligned(dest, src, count)
            : copy_and_swap_32_unaligned(dest, src, count);
  } else if constexpr (sizeof(T) == 8) {
    aligned ? copy_and_swap_64_aligned(dest, src, count)
            : copy_and_swap_64_unaligned(dest, src, count);
  } else {
    static_assert(sizeof(T) == 0, "copy_and_swap supports 1, 2, 4 and 8 byte elements");
  }
}

}  // namespace qel::memory
