// Mapped files and the chunked writer on Windows: a file mapping object of
// the file and views of it, FlushViewOfFile for flushes, SetEndOfFile for
// lengths.

#include <windows.h>

#include "mapped_chunk.h"
#include "qel/core/bit_math.h"
#include "qel/core/logging.h"
#include "qel/core/mapped_memory.h"
#include "qel/core/memory.h"

namespace qel::memory {

namespace {

void FlushRange(std::uint8_t* start, std::size_t length) {
  if (!start || length == 0) return;
  FlushViewOfFile(start, length);
}

bool SetFileLength(HANDLE file, std::uint64_t length) {
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

class Win32MappedMemory final : public MappedMemory {
 public:
  Win32MappedMemory(HANDLE file, DWORD view_access, std::uint64_t extent)
      : MappedMemory(nullptr, 0), file_(file), view_access_(view_access), extent_(extent) {}
  ~Win32MappedMemory() override {
    Unmap();
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

  bool CreateMapping(DWORD protect) {
    mapping_ = CreateFileMappingW(file_, nullptr, protect, static_cast<DWORD>(extent_ >> 32),
                                  static_cast<DWORD>(extent_ & 0xFFFFFFFF), nullptr);
    return mapping_ != nullptr;
  }

  // Maps [offset rounded down, offset + length) of the extent; length 0 runs
  // to the end of the extent.
  bool MapView(std::size_t offset, std::size_t length) {
    if (!mapping_) return false;
    std::size_t aligned = RoundDown(offset, allocation_granularity());
    std::uint64_t end = length ? std::uint64_t{offset} + length : extent_;
    if (offset >= extent_ || end > extent_ || end <= aligned) return false;
    std::size_t size = static_cast<std::size_t>(end - aligned);
    const std::uint64_t start = aligned;
    void* p = MapViewOfFile(mapping_, view_access_, static_cast<DWORD>(start >> 32),
                            static_cast<DWORD>(start & 0xFFFFFFFF), size);
    if (!p) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
  }

  void Close(std::uint64_t truncate_size) override {
    Unmap();
    if (mapping_) {
      CloseHandle(mapping_);
      mapping_ = nullptr;
    }
    if (file_ == INVALID_HANDLE_VALUE) return;
    if (truncate_size != 0 && !SetFileLength(file_, truncate_size)) {
      QEL_LOG_WARN(log::core(), "Unable to set the length of a mapped file to {}", truncate_size);
    }
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

  void Flush() override { FlushRange(data_, size_); }

  bool Remap(std::size_t offset, std::size_t length) override {
    Unmap();
    return MapView(offset, length);
  }

 private:
  void Unmap() {
    if (data_) UnmapViewOfFile(data_);
    data_ = nullptr;
  }

  HANDLE file_;
  HANDLE mapping_ = nullptr;
  DWORD view_access_;
  // The bytes of the file that views may cover, fixed by Open.
  std::uint64_t extent_;
};

// One chunk file, mapped whole.
class Win32Chunk final : public detail::HostChunk {
 public:
  explicit Win32Chunk(std::size_t chunk_capacity) : capacity(chunk_capacity) {}
  ~Win32Chunk() override {
    if (data) UnmapViewOfFile(data);
    if (mapping) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }

  bool Open(const std::filesystem::path& path, bool low_address_space) {
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::uint64_t size = capacity;
    // The mapping object sets the file's length to the capacity.
    mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                 static_cast<DWORD>(size & 0xFFFFFFFF), nullptr);
    if (!mapping) return false;
    if (!low_address_space) {
      data = static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
      return data != nullptr;
    }
    // Low addresses, for consumers that keep 32-bit pointers: from
    // 0x10000000 upward in steps of one chunk, up to 4 GiB.
    for (std::uint64_t at = 0x10000000; at + capacity <= 0x100000000ull; at += capacity) {
      void* p = MapViewOfFileEx(mapping, FILE_MAP_ALL_ACCESS, 0, 0, capacity,
                                reinterpret_cast<void*>(at));
      if (p) {
        data = static_cast<std::uint8_t*>(p);
        return true;
      }
    }
    QEL_LOG_ERROR(log::core(), "Unable to find space for mapping");
    return false;
  }

  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  std::size_t capacity;
};

}  // namespace

std::unique_ptr<MappedMemory> MappedMemory::Open(const std::filesystem::path& path, Mode mode,
                                                 std::size_t offset, std::size_t length) {
  DWORD file_access;
  DWORD share;
  DWORD protect;
  DWORD view_access;
  switch (mode) {
    case Mode::kRead:
      file_access = GENERIC_READ;
      // The file may be removed or replaced while it is mapped, as on Linux.
      share = FILE_SHARE_READ | FILE_SHARE_DELETE;
      protect = PAGE_READONLY;
      view_access = FILE_MAP_READ;
      break;
    case Mode::kReadWrite:
      file_access = GENERIC_READ | GENERIC_WRITE;
      // Others may read, remove or replace the file meanwhile, as on Linux.
      share = FILE_SHARE_READ | FILE_SHARE_DELETE;
      protect = PAGE_READWRITE;
      view_access = FILE_MAP_READ | FILE_MAP_WRITE;
      break;
    default:
      return nullptr;
  }
  HANDLE file = CreateFileW(path.c_str(), file_access, share, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER file_size{};
  if (!GetFileSizeEx(file, &file_size)) {
    CloseHandle(file);
    return nullptr;
  }
  const auto size = static_cast<std::uint64_t>(file_size.QuadPart);
  const std::uint64_t extent = length ? std::uint64_t{offset} + length : size;
  // Windows refuses a read-only mapping object larger than its file, and an
  // empty one; a read-write one grows the file.
  auto mapped = std::make_unique<Win32MappedMemory>(file, view_access, extent);
  if (!mapped->CreateMapping(protect) || !mapped->MapView(offset, length)) return nullptr;
  return mapped;
}

namespace detail {

std::unique_ptr<HostChunk> OpenHostChunk(const std::filesystem::path& path, std::size_t capacity,
                                         bool low_address_space) {
  auto chunk = std::make_unique<Win32Chunk>(capacity);
  if (!chunk->Open(path, low_address_space)) return nullptr;
  return chunk;
}

void FlushHostRange(std::uint8_t* start, std::size_t length) { FlushRange(start, length); }

}  // namespace detail

}  // namespace qel::memory
