#pragma once

// A chunked bump allocator for many small allocations released all at once.
//
// Chunks of chunk_size bytes (from the C allocator, 16-byte aligned) form a
// chain; allocations bump the current chunk's used count, and a chunk is left
// once fewer than 4096 bytes would remain free after an allocation. Reset
// rewinds to the first chunk and keeps every chunk for reuse. Misuse (an
// alignment other than a power of two up to 16, an allocation as large as a
// chunk, a too-small copy destination) is a fatal assertion.
//
// Not synchronised: one user at a time.

#include <cstddef>
#include <cstdint>

namespace qel::memory {

class Arena {
 public:
  explicit Arena(std::size_t chunk_size);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `align` is a power of two from 1 to 16; size + padding < chunk size.
  void* Alloc(std::size_t size, std::size_t align);
  template <typename T>
  T* Alloc() {
    return static_cast<T*>(Alloc(sizeof(T), alignof(T)));
  }

  // The first chunk becomes current and empty; every chunk stays allocated.
  void Reset();
  // Gives back the most recent `count` bytes of the current chunk.
  void Rewind(std::size_t count);
  // Fills every chunk's whole capacity with 0xCD.
  void DebugFill();

  // Bytes used in the first through the current chunk.
  std::uint64_t CalculateSize() const;
  // Those bytes concatenated in a new C-allocator block the caller frees.
  void* CloneContents() const;
  // The same into the caller's buffer, which must hold CalculateSize() bytes.
  void CloneContents(void* buffer, std::size_t buffer_length) const;

 private:
  struct Chunk {
    explicit Chunk(std::size_t chunk_size);
    ~Chunk();

    Chunk* next = nullptr;
    std::size_t capacity = 0;
    std::uint8_t* buffer = nullptr;
    std::size_t offset = 0;  // bytes used from the start of buffer
  };

  std::size_t chunk_size_;
  Chunk* head_chunk_ = nullptr;
  Chunk* active_chunk_ = nullptr;
};

}  // namespace qel::memory
