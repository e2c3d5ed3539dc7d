// Host memory on Linux.
//
// Reservations are PROT_NONE anonymous mappings; committing changes the
// protection, decommitting drops the contents. Mapping objects are anonymous
// memfds (no name another process could open), and views are placed with
// MAP_FIXED_NOREPLACE so that a view can never silently replace memory that
// is already mapped. Linux keeps no record of which pages are committed, so
// every region handed out here carries its own page table; it answers
// QueryProtect (also for the fault handlers) and the old-protection output of
// Protect.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qel/core/bit_math.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace qel::memory {

namespace {

constexpr std::size_t kAllocationGranularity = 0x10000;
constexpr std::uint8_t kPageCommitted = 0x80;
constexpr std::uint8_t kProtectMask = 0x7F;

// Reserved pages keep protect 0 (Windows reports no protection for them).
struct Region {
  enum class Kind { kReservation, kView };
  Kind kind = Kind::kReservation;
  std::uintptr_t base = 0;
  std::size_t length = 0;  // a multiple of the page size
  // Views: the object (a duplicate descriptor, so the view outlives the
  // handle), the offset of the view's first byte and the highest protection
  // the view allows.
  int fd = -1;
  std::uint64_t file_offset = 0;
  std::uint32_t max_protect = kPageReadWrite;
  // One byte per page: kPageCommitted | Windows protect constant.
  std::vector<std::uint8_t> pages;

  std::uintptr_t end() const { return base + length; }
};

struct MappingObject {
  std::uint64_t length = 0;
  std::uint32_t protect = kPageReadWrite;
  bool commit = false;
  std::string name;
};

struct State {
  std::mutex mutex;
  std::map<std::uintptr_t, Region> regions;         // by base; guarded by mutex
  std::map<FileMappingHandle, MappingObject> objects;  // guarded by mutex
};

State& GetState() {
  // Never destroyed: views and reservations may outlive static destruction.
  static State* state = new State();
  return *state;
}

std::size_t HostPageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

int ToHostProt(std::uint32_t protect) {
  switch (protect) {
    case kPageReadOnly:
      return PROT_READ;
    case kPageReadWrite:
      return PROT_READ | PROT_WRITE;
    default:
      return PROT_NONE;
  }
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

// A free, granularity-aligned stretch of address space of `length` bytes.
// Found by reserving more than needed and keeping the aligned part, so that
// the caller can place its mapping there with MAP_FIXED_NOREPLACE.
void* FindAlignedHole(std::size_t length) {
  std::size_t span = length + kAllocationGranularity;
  void* probe = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return nullptr;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(probe);
  std::uintptr_t aligned = RoundUp(start, kAllocationGranularity);
  munmap(probe, span);
  return reinterpret_cast<void*>(aligned);
}

// mmap at exactly `base` without replacing anything, or anywhere aligned when
// base is null (retrying when another thread takes the hole first).
void* MapAt(void* base, std::size_t length, int prot, int flags, int fd, off_t offset) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* want = base ? base : FindAlignedHole(length);
    if (!want) return nullptr;
    void* got = mmap(want, length, prot, flags | MAP_FIXED_NOREPLACE, fd, offset);
    if (got == want) return got;
    if (got != MAP_FAILED) {
      // A kernel without MAP_FIXED_NOREPLACE took it as a hint.
      munmap(got, length);
      return nullptr;
    }
    if (base || errno != EEXIST) return nullptr;
  }
  return nullptr;
}

void SetPages(Region& r, std::uintptr_t start, std::uintptr_t end, std::uint8_t value) {
  std::size_t first = (start - r.base) / HostPageSize();
  std::size_t last = (end - r.base) / HostPageSize();
  for (std::size_t i = first; i < last; ++i) r.pages[i] = value;
}

bool AllCommitted(const Region& r, std::uintptr_t start, std::uintptr_t end) {
  std::size_t first = (start - r.base) / HostPageSize();
  std::size_t last = (end - r.base) / HostPageSize();
  for (std::size_t i = first; i < last; ++i) {
    if (!(r.pages[i] & kPageCommitted)) return false;
  }
  return true;
}

bool ProtectAllowed(const Region& r, std::uint32_t protect) {
  return !(protect == kPageReadWrite && r.max_protect != kPageReadWrite);
}

void* Reserve(State& s, void* base_address, std::size_t length, std::uint32_t protect,
              bool commit) {
  std::uintptr_t want = reinterpret_cast<std::uintptr_t>(base_address);
  std::uintptr_t base = RoundDown(want, kAllocationGranularity);
  std::uintptr_t end = RoundUp(want + length, HostPageSize());
  if (!base_address) end = RoundUp(length, HostPageSize());
  std::size_t size = end - base;
  int prot = commit ? ToHostProt(protect) : PROT_NONE;
  void* p = MapAt(base_address ? reinterpret_cast<void*>(base) : nullptr, size, prot,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (!p) return nullptr;
  Region r;
  r.base = reinterpret_cast<std::uintptr_t>(p);
  r.length = size;
  r.pages.assign(size / HostPageSize(),
                 commit ? static_cast<std::uint8_t>(kPageCommitted | protect) : 0);
  s.regions.emplace(r.base, std::move(r));
  return p;
}

bool Decommit(Region& r, std::uintptr_t start, std::uintptr_t end) {
  void* p = reinterpret_cast<void*>(start);
  std::size_t size = end - start;
  if (r.kind == Region::Kind::kView) {
    // MADV_DONTNEED keeps shared memory's contents; punching a hole in the
    // object frees them, in every view that shows these pages.
    off_t offset = static_cast<off_t>(r.file_offset + (start - r.base));
    if (fallocate(r.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                  static_cast<off_t>(size)) != 0) {
      return false;
    }
  } else if (madvise(p, size, MADV_DONTNEED) != 0) {
    return false;
  }
  if (mprotect(p, size, PROT_NONE) != 0) return false;
  SetPages(r, start, end, 0);
  return true;
}

}  // namespace

std::size_t page_size() { return HostPageSize(); }

std::size_t allocation_granularity() { return kAllocationGranularity; }

void* AllocFixed(void* base_address, std::size_t length, AllocationType type, PageAccess access) {
  if (length == 0) return nullptr;
  std::uint32_t protect = ToWin32ProtectFlags(access);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  switch (type) {
    case AllocationType::kReserve:
      return Reserve(s, base_address, length, protect, false);
    case AllocationType::kReserveCommit:
      return Reserve(s, base_address, length, protect, true);
    case AllocationType::kCommit:
      break;
    default:
      return nullptr;
  }
  if (!base_address) return Reserve(s, nullptr, length, protect, true);
  std::uintptr_t want = reinterpret_cast<std::uintptr_t>(base_address);
  std::uintptr_t start = RoundDown(want, HostPageSize());
  std::uintptr_t end = RoundUp(want + length, HostPageSize());
  Region* r = FindRegion(s, start, end);
  if (!r || !ProtectAllowed(*r, protect)) return nullptr;
  if (mprotect(reinterpret_cast<void*>(start), end - start, ToHostProt(protect)) != 0) {
    return nullptr;
  }
  SetPages(*r, start, end, static_cast<std::uint8_t>(kPageCommitted | protect));
  return reinterpret_cast<void*>(start);
}

bool DeallocFixed(void* base_address, std::size_t length, DeallocationType type) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::uintptr_t want = reinterpret_cast<std::uintptr_t>(base_address);
  if (type == DeallocationType::kRelease) {
    auto it = s.regions.find(want);
    if (it == s.regions.end() || it->second.kind != Region::Kind::kReservation) return false;
    if (munmap(base_address, it->second.length) != 0) return false;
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
  return r && Decommit(*r, start, end);
}

bool Protect(void* base_address, std::size_t length, PageAccess access,
             PageAccess* out_old_access) {
  if (out_old_access) *out_old_access = PageAccess::kNoAccess;
  if (length == 0) return false;
  std::uint32_t protect = ToWin32ProtectFlags(access);
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::uintptr_t want = reinterpret_cast<std::uintptr_t>(base_address);
  std::uintptr_t start = RoundDown(want, HostPageSize());
  std::uintptr_t end = RoundUp(want + length, HostPageSize());
  Region* r = FindRegion(s, start, end);
  if (!r || !AllCommitted(*r, start, end) || !ProtectAllowed(*r, protect)) return false;
  std::uint8_t old = r->pages[(start - r->base) / HostPageSize()];
  if (mprotect(reinterpret_cast<void*>(start), end - start, ToHostProt(protect)) != 0) {
    return false;
  }
  SetPages(*r, start, end, static_cast<std::uint8_t>(kPageCommitted | protect));
  if (out_old_access) *out_old_access = ToPellinProtectFlags(old & kProtectMask);
  return true;
}

bool QueryProtect(void* base_address, std::size_t& length, PageAccess& access_out) {
  access_out = PageAccess::kNoAccess;
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  std::uintptr_t start = RoundDown(reinterpret_cast<std::uintptr_t>(base_address), HostPageSize());
  Region* r = FindRegion(s, start, start + HostPageSize());
  if (!r) return false;
  std::size_t first = (start - r->base) / HostPageSize();
  std::uint8_t state = r->pages[first];
  std::size_t last = first + 1;
  while (last < r->pages.size() && r->pages[last] == state) ++last;
  length = (last - first) * HostPageSize();
  access_out = ToPellinProtectFlags(state & kProtectMask);
  return true;
}

FileMappingHandle CreateFileMappingHandle(const std::filesystem::path& path, std::uint64_t length,
                                          PageAccess access, bool commit) {
  std::uint32_t protect = ToWin32ProtectFlags(access);
  if (protect == kPageNoAccess || length == 0) return kFileMappingHandleInvalid;
  // The name a console build would open the object by, kept for log lines.
  std::string name = (std::filesystem::path("Local") / path).string();
  int fd = memfd_create(name.substr(0, 240).c_str(), MFD_CLOEXEC);
  if (fd < 0) {
    QEL_LOG_ERROR(log::core(), "memfd_create failed for {} (errno {})", name, errno);
    return kFileMappingHandleInvalid;
  }
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    QEL_LOG_ERROR(log::core(), "Unable to size the host mapping {} to {} bytes (errno {})", name,
                  length, errno);
    close(fd);
    return kFileMappingHandleInvalid;
  }
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.objects[fd] = MappingObject{length, protect, commit, name};
  QEL_LOG_DEBUG(log::core(), "Host mapping {}: {} bytes, {}", name, length,
                commit ? "committed" : "reserved");
  return fd;
}

void CloseFileMappingHandle(FileMappingHandle handle, const std::filesystem::path&) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(handle);
  if (it == s.objects.end()) return;
  close(static_cast<int>(handle));
  s.objects.erase(it);
}

void* MapFileView(FileMappingHandle handle, void* base_address, std::size_t length,
                  PageAccess access, std::size_t file_offset) {
  std::uint32_t protect;
  switch (access) {
    case PageAccess::kReadOnly:
    case PageAccess::kExecuteReadOnly:
      protect = kPageReadOnly;
      break;
    case PageAccess::kReadWrite:
    case PageAccess::kExecuteReadWrite:
      protect = kPageReadWrite;
      break;
    default:
      return nullptr;
  }
  std::uintptr_t base = reinterpret_cast<std::uintptr_t>(base_address);
  if (base % kAllocationGranularity || file_offset % kAllocationGranularity) return nullptr;
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(handle);
  if (it == s.objects.end()) return nullptr;
  const MappingObject& object = it->second;
  if (protect == kPageReadWrite && object.protect != kPageReadWrite) return nullptr;
  if (file_offset >= object.length) return nullptr;
  if (length == 0) length = object.length - file_offset;
  if (length > object.length - file_offset) return nullptr;
  std::size_t size = RoundUp(length, HostPageSize());
  int fd = dup(static_cast<int>(handle));
  if (fd < 0) return nullptr;
  int prot = object.commit ? ToHostProt(protect) : PROT_NONE;
  void* p = MapAt(base_address, size, prot, MAP_SHARED | MAP_NORESERVE, fd,
                  static_cast<off_t>(file_offset));
  if (!p) {
    close(fd);
    return nullptr;
  }
  Region r;
  r.kind = Region::Kind::kView;
  r.base = reinterpret_cast<std::uintptr_t>(p);
  r.length = size;
  r.fd = fd;
  r.file_offset = file_offset;
  r.max_protect = protect;
  r.pages.assign(size / HostPageSize(),
                 object.commit ? static_cast<std::uint8_t>(kPageCommitted | protect) : 0);
  s.regions.emplace(r.base, std::move(r));
  return p;
}

bool UnmapFileView(FileMappingHandle, void* base_address, std::size_t) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  auto it = s.regions.find(reinterpret_cast<std::uintptr_t>(base_address));
  if (it == s.regions.end() || it->second.kind != Region::Kind::kView) return false;
  if (munmap(base_address, it->second.length) != 0) return false;
  close(it->second.fd);
  s.regions.erase(it);
  return true;
}

}  // namespace qel::memory
