#pragma once

// Host files read and written through memory-mapped views, and an
// append-only writer into a growing series of mapped chunk files.
//
// MappedMemory: disc images and package headers are read through a view of
// the file instead of file reads. Views start at a multiple of the allocation
// granularity below the requested offset, so the requested first byte lies at
// data() + offset % allocation_granularity(). Created by Open and owned
// through std::unique_ptr, or
// built from a pointer and size as a view that owns and unmaps nothing. No
// lock: one owner at a time; the data of a read view may be read by several
// threads.
//
// ChunkedMappedMemoryWriter: hands out zero-filled, file-backed space in
// chunk files named after its path (trace.bin gives trace.0, trace.1, ...).
// Allocate, Flush, FlushNew and the destructor are serialised by the
// writer's lock; the space handed out is then written without it. The chunk
// files stay on disk, each one chunk long.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qel::memory {

class MappedMemory {
 public:
  enum class Mode : std::int32_t {
    kRead = 0,
    kReadWrite = 1,
  };

  // Maps [offset rounded down to the allocation granularity, offset + length)
  // of an existing file (length 0: to the end of the file). Read mode never
  // creates or extends the file; read-write mode extends it to offset +
  // length. Empty on failure (a missing or empty file among others).
  static std::unique_ptr<MappedMemory> Open(const std::filesystem::path& path, Mode mode,
                                            std::size_t offset = 0, std::size_t length = 0);

  // A view of memory someone else owns.
  MappedMemory(void* data, std::size_t size)
      : data_(static_cast<std::uint8_t*>(data)), size_(size) {}
  virtual ~MappedMemory() = default;
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  // The bytes of the file the view covers from data() on.
  std::size_t size() const { return size_; }

  // Ends the mapping and closes the file; a non-zero truncate size first sets
  // the file's length to it. Calling it again does nothing more.
  virtual void Close(std::uint64_t truncate_size = 0) { (void)truncate_size; }
  // Writes the view's changed pages back to the file.
  virtual void Flush() {}
  // Replaces the view by one of another region of the file, within the
  // extent mapped by Open. On failure data() is null and size() unchanged.
  virtual bool Remap(std::size_t offset, std::size_t length) {
    (void)offset;
    (void)length;
    return false;
  }

 protected:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class ChunkedMappedMemoryWriter {
 public:
  // The chunk size is rounded up to the allocation granularity (0 gives one
  // granule). With `low_address_space` the chunks are placed from
  // 0x10000000 upward, below 4 GiB. Never empty.
  static std::unique_ptr<ChunkedMappedMemoryWriter> Open(const std::filesystem::path& path,
                                                         std::size_t chunk_size,
                                                         bool low_address_space);

  virtual ~ChunkedMappedMemoryWriter() = default;
  ChunkedMappedMemoryWriter(const ChunkedMappedMemoryWriter&) = delete;
  ChunkedMappedMemoryWriter& operator=(const ChunkedMappedMemoryWriter&) = delete;

  // `length` zero-filled bytes, or null: when a chunk file cannot be made, or
  // when the request is larger than a chunk (which leaves a fresh, empty
  // chunk for the next smaller request).
  virtual std::uint8_t* Allocate(std::size_t length) = 0;
  // Writes every chunk's handed-out bytes back to its file.
  virtual void Flush() = 0;
  // Writes only the bytes handed out since the previous FlushNew.
  virtual void FlushNew() = 0;

  std::size_t chunk_size() const { return chunk_size_; }

 protected:
  ChunkedMappedMemoryWriter(std::filesystem::path path, std::size_t chunk_size,
                            bool low_address_space)
      : path_(std::move(path)), chunk_size_(chunk_size), low_address_space_(low_address_space) {}

  std::filesystem::path path_;
  std::size_t chunk_size_;
  bool low_address_space_;
};

}  // namespace qel::memory
