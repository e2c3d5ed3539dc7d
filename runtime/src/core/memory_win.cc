// Host memory on Windows: VirtualAlloc, VirtualFree, VirtualProtect and
// VirtualQuery for reservations, and page-file-backed sections
// (CreateFileMapping over INVALID_HANDLE_VALUE) with views placed by
// MapViewOfFileEx.
//
// Windows keeps the state and protection of every page itself; this file only
// remembers which regions it handed out, so that addresses outside them are
// refused as on other hosts. One thing Windows cannot do is decommit pages of
// a view of a SEC_RESERVE section (VirtualFree refuses once they are
// committed). Such pages are zero-filled and made inaccessible instead, and a
// per-page mark keeps them reserved for QueryProtect, Protect and the fault
// path until they are committed again; so a decommit reads zero through every
// view that shows the pages, as it does elsewhere. Their memory is given back
// only when the view is unmapped.
//
// Sections have no name: a named one could be opened by another process.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/core/bit_math.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"

namespace qel::memory {

namespace {

struct Region {
  enum class Kind { kReservation, kView };
  Kind kind = Kind::kReservation;
  std::uintptr_t base = 0;
  std::size_t length = 0;  // a multiple of the page size
  // Views: one flag per page, set while the page is decommitted here (it
  // stays committed for Windows, inaccessible and zero-filled).
  std::vector<bool> decommitted;

  std::uintptr_t end() const { return base + length; }
};

struct SectionObject {
  std::uint64_t length = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::uintptr_t, Region> regions;            // by base; guarded by mutex
  std::map<FileMappingHandle, SectionObject> objects;  // guarded by mutex
};

State& GetState() {
  // Never destroyed: views and reservations may outlive static destruction.
  static State* state = new State();
  return *state;
}

const SYSTEM_INFO& SystemInfo() {
  static const SYSTEM_INFO info = [] {
    SYSTEM_INFO i;
    GetSystemInfo(&i);
    return i;
  }();
  return info;
}

std::size_t HostPageSize() { return SystemInfo().dwPageSize; }

std::size_t PageIndex(const Region& r, std::uintptr_t address) {
  return (address - r.base) / HostPageSize();
}

// The region holding [start, end), or null when no single region does.
Region* FindRegion(State& s, std::uintptr_t start, std::uintptr_t end) {
  auto it = s.regions.upper_bound(start);
  if (it == s.regions.begin()) return nullptr;
  --it;
  Region& r = it->second;
  if (start < r.base || end > r.end() || end <= start) return nullptr;
  return &r;
}

bool AnyDecommitted(const Region& r, std::uintptr_t start, std::uintptr_t end) {
  if (r.kind != Region::Kind::kView) return false;
  for (std::size_t i = PageIndex(r, start); i < PageIndex(r, end); ++i) {
    if (r.decommitted[i]) return true;
  }
  return false;
}

void MarkDecommitted(Region& r, std::uintptr_t start, std::uintptr_t end, bool value) {
  if (r.kind != Region::Kind::kView) return;
  for (std::size_t i = PageIndex(r, start); i < PageIndex(r, end); ++i) r.decommitted[i] = value;
}

void AddRegion(State& s, Region::Kind kind, void* base, std::size_t length) {
  Region r;
  r.kind = kind;
  r.base = reinterpret_cast<std::uintptr_t>(base);
  r.length = RoundUp(length, HostPageSize());
  if (kind == Region::Kind::kView) r.decommitted.assign(r.length / HostPageSize(), false);
  s.regions.emplace(r.base, std::move(r));
}

DWORD ToHostProtect(std::uint32_t protect) {
  switch (protect) {
    case kPageReadOnly:
      return PAGE_READONLY;
    case kPageReadWrite:
      return PAGE_READWRITE;
    default:
      return PAGE_NOACCESS;
  }
}

// The protection the table reads back for one page state: 0 for reserved.
struct PageState {
  bool committed = false;
  std::uint32_t protect = 0;
  bool operator==(const PageState&) const = default;
};

// The state of the page at `address` and the end of the run of pages with
// that state as Windows reports it (before the region's own marks).
PageState HostState(std::uintptr_t address, std::uintptr_t* run_end) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) != sizeof(info)) {
    *run_end = address + HostPageSize();
    return {};
  }
  *run_end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
  if (info.State != MEM_COMMIT) return {};
  return {true, static_cast<std::uint32_t>(info.Protect)};
}

// The state of the page at `address` in `r`, with the length of the run of
// following pages in the same state, up to `limit`.
PageState RegionState(const Region& r, std::uintptr_t address, std::uintptr_t limit,
                      std::uintptr_t* run_end) {
  const std::size_t page = HostPageSize();
  auto state_at = [&](std::uintptr_t at, std::uintptr_t* end) {
    std::uintptr_t host_end = 0;
    PageState state = HostState(at, &host_end);
    host_end = std::min(host_end, limit);
    if (r.kind != Region::Kind::kView) {
      *end = host_end;
      return state;
    }
    // Within the host's run, the marks split it further.
    const bool marked = r.decommitted[PageIndex(r, at)];
    std::uintptr_t p = at + page;
    while (p < host_end && r.decommitted[PageIndex(r, p)] == marked) p += page;
    *end = p;
    return marked ? PageState{} : state;
  };
  std::uintptr_t end = 0;
  const PageState first = state_at(address, &end);
  while (end < limit) {
    std::uintptr_t next_end = 0;
    if (!(state_at(end, &next_end) == first)) break;
    end = next_end;
  }
  *run_end = end;
  return first;
}

// Zero-fills committed pages of a view and takes their access away: the
// decommit Windows has no call for.
bool DecommitViewPages(Region& r, std::uintptr_t start, std::uintptr_t end) {
  const std::size_t page = HostPageSize();
  for (std::uintptr_t p = start; p < end;) {
    std::uintptr_t run_end = 0;
    PageState state = RegionState(r, p, end, &run_end);
    if (state.committed) {
      void* run = reinterpret_cast<void*>(p);
      const std::size_t size = run_end - p;
      DWORD old = 0;
      if (!VirtualProtect(run, size, PAGE_READWRITE, &old)) return false;
      std::memset(run, 0, size);
      if (!VirtualProtect(run, size, PAGE_NOACCESS, &old)) return false;
    }
    p = std::max(run_end, p + page);
  }
  MarkDecommitted(r, start, end, true);
  return true;
}

std::uintptr_t ToHostAddress(void* address) { return reinterpret_cast<std::uintptr_t>(address); }

}  // namespace

std::size_t page_size() { return HostPageSize(); }

std::size_t allocation_granularity() { return SystemInfo().dwAllocationGranularity; }

void* AllocFixed(void* base_address, std::size_t length, AllocationType type, PageAccess access) {
  if (length == 0) return nullptr;
  const std::uint32_t protect = ToWin32ProtectFlags(access);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  DWORD host_type = 0;
  switch (type) {
    case AllocationType::kReserve:
      host_type = MEM_RESERVE;
      break;
    case AllocationType::kCommit:
      host_type = MEM_COMMIT;
      break;
    case AllocationType::kReserveCommit:
      host_type = MEM_RESERVE | MEM_COMMIT;
      break;
    default:
      return nullptr;
  }
  const bool reserves = (host_type & MEM_RESERVE) || !base_address;
  if (reserves) {
    // A reservation never replaces memory that is already there: Windows
    // refuses addresses that are not free.
    void* p = VirtualAlloc(base_address, length, host_type | (base_address ? 0 : MEM_RESERVE),
                           ToHostProtect(protect));
    if (!p) return nullptr;
    std::uintptr_t want = ToHostAddress(base_address);
    std::size_t size = base_address ? RoundUp(want + length, HostPageSize()) - ToHostAddress(p)
                                    : RoundUp(length, HostPageSize());
    AddRegion(s, Region::Kind::kReservation, p, size);
    return p;
  }
  const std::uintptr_t want = ToHostAddress(base_address);
  const std::uintptr_t start = RoundDown(want, HostPageSize());
  const std::uintptr_t end = RoundUp(want + length, HostPageSize());
  Region* r = FindRegion(s, start, end);
  if (!r) return nullptr;
  void* p = VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_COMMIT,
                         ToHostProtect(protect));
  if (!p) return nullptr;
  // Pages committed before keep their contents and take the new protection
  // (and decommitted view pages are still committed for Windows).
  DWORD old = 0;
  if (!VirtualProtect(p, end - start, ToHostProtect(protect), &old)) return nullptr;
  MarkDecommitted(*r, start, end, false);
  return p;
}

bool DeallocFixed(void* base_address, std::size_t length, DeallocationType type) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const std::uintptr_t want = ToHostAddress(base_address);
  if (type == DeallocationType::kRelease) {
    auto it = s.regions.find(want);
    if (it == s.regions.end() || it->second.kind != Region::Kind::kReservation) return false;
    if (!VirtualFree(base_address, 0, MEM_RELEASE)) return false;
    s.regions.erase(it);
    return true;
  }
  if (type != DeallocationType::kDecommit) return false;
  std::uintptr_t start = RoundDown(want, HostPageSize());
  std::uintptr_t end = RoundUp(want + length, HostPageSize());
  if (length == 0) {
    auto it = s.regions.find(want);
    if (it == s.regions.end()) return false;
    end = it->second.end();
  }
  Region* r = FindRegion(s, start, end);
  if (!r) return false;
  if (r->kind == Region::Kind::kView) return DecommitViewPages(*r, start, end);
  return VirtualFree(reinterpret_cast<void*>(start), end - start, MEM_DECOMMIT) != FALSE;
}

bool Protect(void* base_address, std::size_t length, PageAccess access,
             PageAccess* out_old_access) {
  if (out_old_access) *out_old_access = PageAccess::kNoAccess;
  if (length == 0) return false;
  const std::uint32_t protect = ToWin32ProtectFlags(access);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const std::uintptr_t want = ToHostAddress(base_address);
  const std::uintptr_t start = RoundDown(want, HostPageSize());
  const std::uintptr_t end = RoundUp(want + length, HostPageSize());
  Region* r = FindRegion(s, start, end);
  // Windows refuses reserved pages itself; decommitted view pages count as reserved.
  if (!r || AnyDecommitted(*r, start, end)) return false;
  DWORD old = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(start), end - start, ToHostProtect(protect), &old)) {
    return false;
  }
  if (out_old_access) *out_old_access = ToPellinProtectFlags(old);
  return true;
}

bool QueryProtect(void* base_address, std::size_t& length, PageAccess& access_out) {
  access_out = PageAccess::kNoAccess;
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  const std::uintptr_t start = RoundDown(ToHostAddress(base_address), HostPageSize());
  Region* r = FindRegion(s, start, start + HostPageSize());
  if (!r) return false;
  std::uintptr_t run_end = 0;
  const PageState state = RegionState(*r, start, r->end(), &run_end);
  length = run_end - start;
  access_out = state.committed ? ToPellinProtectFlags(state.protect) : PageAccess::kNoAccess;
  return true;
}

FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& path, std::uint64_t length,
                                          PageAccess access, bool commit) {
  const std::uint32_t protect = ToWin32ProtectFlags(access);
  if (protect == kPageNoAccess || length == 0) return kFileMappingHandleInvalid;
  const DWORD flags = ToHostProtect(protect) | (commit ? SEC_COMMIT : SEC_RESERVE);
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, flags,
                                     static_cast<DWORD>(length >> 32),
                                     static_cast<DWORD>(length & 0xFFFFFFFF), nullptr);
  const DWORD error = GetLastError();
  // The name a console build would open the object by, kept for log lines.
  const std::string name = "Local\\" + path.string();
  if (!handle) {
    QEL_LOG_ERROR(log::core(), "CreateFileMapping failed for {} (error {})", name, error);
    return kFileMappingHandleInvalid;
  }
  const auto result = static_cast<FileMappingHandle>(reinterpret_cast<std::intptr_t>(handle));
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.objects[result] = SectionObject{length};
  QEL_LOG_DEBUG(log::core(), "Host mapping {}: {} bytes, {}", name, length,
                commit ? "committed" : "reserved");
  return result;
}

void CloseFileMappingHandle(FileMappingHandle handle, const std::filesystem::path&) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(handle);
  if (it == s.objects.end()) return;
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)));
  s.objects.erase(it);
}

void* MapFileView(FileMappingHandle handle, void* base_address, std::size_t length,
                  PageAccess access, std::size_t file_offset) {
  DWORD desired;
  switch (access) {
    case PageAccess::kReadOnly:
    case PageAccess::kExecuteReadOnly:
      desired = FILE_MAP_READ;
      break;
    case PageAccess::kReadWrite:
    case PageAccess::kExecuteReadWrite:
      desired = FILE_MAP_ALL_ACCESS;
      break;
    default:
      return nullptr;
  }
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(handle);
  if (it == s.objects.end()) return nullptr;
  const std::uint64_t object_length = it->second.length;
  if (file_offset >= object_length) return nullptr;
  if (length == 0) length = static_cast<std::size_t>(object_length - file_offset);
  if (length > object_length - file_offset) return nullptr;
  const std::uint64_t offset = file_offset;
  void* p = MapViewOfFileEx(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)), desired,
                            static_cast<DWORD>(offset >> 32),
                            static_cast<DWORD>(offset & 0xFFFFFFFF), length, base_address);
  if (!p) return nullptr;
  AddRegion(s, Region::Kind::kView, p, length);
  return p;
}

bool UnmapFileView(FileMappingHandle, void* base_address, std::size_t) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.regions.find(ToHostAddress(base_address));
  if (it == s.regions.end() || it->second.kind != Region::Kind::kView) return false;
  if (!UnmapViewOfFile(base_address)) return false;
  s.regions.erase(it);
  return true;
}

}  // namespace qel::memory
