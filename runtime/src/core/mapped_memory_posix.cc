// Mapped files and the chunked writer on Linux: mmap of the file itself,
// msync for flushes, ftruncate for lengths.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mapped_chunk.h"
#include "qel/core/bit_math.h"
#include "qel/core/logging.h"
#include "qel/core/mapped_memory.h"
#include "qel/core/memory.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace qel::memory {

namespace {

void FlushRange(std::uint8_t* start, std::size_t length) {
  if (!start || length == 0) return;
  // msync wants a page-aligned start.
  auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = RoundDown(address, page_size());
  msync(reinterpret_cast<void*>(aligned), length + (address - aligned), MS_SYNC);
}

class PosixMappedMemory final : public MappedMemory {
 public:
  PosixMappedMemory(int fd, int prot, std::uint64_t extent)
      : MappedMemory(nullptr, 0), fd_(fd), prot_(prot), extent_(extent) {}
  ~PosixMappedMemory() override {
    Unmap();
    if (fd_ >= 0) close(fd_);
  }

  // Maps [offset rounded down, offset + length) of the extent; length 0 runs
  // to the end of the extent.
  bool MapView(std::size_t offset, std::size_t length) {
    std::size_t aligned = RoundDown(offset, allocation_granularity());
    std::uint64_t end = length ? std::uint64_t{offset} + length : extent_;
    if (offset >= extent_ || end > extent_ || end <= aligned) return false;
    std::size_t size = static_cast<std::size_t>(end - aligned);
    void* p = mmap(nullptr, size, prot_, MAP_SHARED, fd_, static_cast<off_t>(aligned));
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return true;
  }

  void Close(std::uint64_t truncate_size) override {
    Unmap();
    if (fd_ < 0) return;
    if (truncate_size != 0 && ftruncate(fd_, static_cast<off_t>(truncate_size)) != 0) {
      QEL_LOG_WARN(log::core(), "Unable to set the length of a mapped file to {}", truncate_size);
    }
    close(fd_);
    fd_ = -1;
  }

  void Flush() override { FlushRange(data_, size_); }

  bool Remap(std::size_t offset, std::size_t length) override {
    Unmap();
    if (fd_ < 0) return false;
    return MapView(offset, length);
  }

 private:
  void Unmap() {
    if (data_) munmap(data_, size_);
    data_ = nullptr;
  }

  int fd_;
  int prot_;
  // The bytes of the file that views may cover, fixed by Open.
  std::uint64_t extent_;
};

// One chunk file, mapped whole.
class PosixChunk final : public detail::HostChunk {
 public:
  explicit PosixChunk(std::size_t chunk_capacity) : capacity(chunk_capacity) {}
  ~PosixChunk() override {
    if (data) munmap(data, capacity);
    if (fd >= 0) close(fd);
  }

  bool Open(const std::filesystem::path& path, bool low_address_space) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(capacity)) != 0) return false;
    if (!low_address_space) {
      void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) return false;
      data = static_cast<std::uint8_t*>(p);
      return true;
    }
    // Low addresses, for consumers that keep 32-bit pointers: from
    // 0x10000000 upward in steps of one chunk, up to 4 GiB.
    for (std::uint64_t at = 0x10000000; at + capacity <= 0x100000000ull; at += capacity) {
      void* want = reinterpret_cast<void*>(at);
      void* p =
          mmap(want, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
      if (p == want) {
        data = static_cast<std::uint8_t*>(p);
        return true;
      }
      if (p != MAP_FAILED) munmap(p, capacity);
    }
    QEL_LOG_ERROR(log::core(), "Unable to find space for mapping");
    return false;
  }

  int fd = -1;
  std::size_t capacity;
};

}  // namespace

std::unique_ptr<MappedMemory> MappedMemory::Open(const std::filesystem::path& path, Mode mode,
                                                 std::size_t offset, std::size_t length) {
  int flags;
  int prot;
  switch (mode) {
    case Mode::kRead:
      flags = O_RDONLY;
      prot = PROT_READ;
      break;
    case Mode::kReadWrite:
      flags = O_RDWR;
      prot = PROT_READ | PROT_WRITE;
      break;
    default:
      return nullptr;
  }
  int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t extent = length ? std::uint64_t{offset} + length : file_size;
  if (extent > file_size) {
    // As with a mapping object larger than its file: read views refuse,
    // read-write ones grow the file.
    if (mode == Mode::kRead || ftruncate(fd, static_cast<off_t>(extent)) != 0) {
      close(fd);
      return nullptr;
    }
  }
  auto mapped = std::make_unique<PosixMappedMemory>(fd, prot, extent);
  if (!mapped->MapView(offset, length)) return nullptr;
  return mapped;
}

namespace detail {

std::unique_ptr<HostChunk> OpenHostChunk(const std::filesystem::path& path, std::size_t capacity,
                                         bool low_address_space) {
  auto chunk = std::make_unique<PosixChunk>(capacity);
  if (!chunk->Open(path, low_address_space)) return nullptr;
  return chunk;
}

void FlushHostRange(std::uint8_t* start, std::size_t length) { FlushRange(start, length); }

}  // namespace detail

}  // namespace qel::memory
