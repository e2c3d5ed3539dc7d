/*
 * Hands out memory by moving an offset through a linked list of equally sized chunks. Alloc moves
 * on to the next chunk when the active one runs short, and Reset starts again at the head while
 * keeping the chunks for reuse. Memory goes back to the heap only when the arena is destroyed, and
 * no destructors run for objects placed in it. The chunks from the head to the active one hold the
 * current contents, which is what the size and clone methods walk.
 */
#include "qel/core/arena.h"

#include <cstdlib>
#include <cstring>

#include "qel/core/assert.h"
#include "qel/core/bit_math.h"

namespace qel::memory {

namespace {
// A chunk is left once fewer than this many bytes would remain after an
// allocation, so the current chunk is never filled to its last byte.
constexpr std::size_t kChunkReserve = 4096;
}  // namespace

Arena::Chunk::Chunk(std::size_t chunk_size) : capacity(chunk_size) {
  buffer = static_cast<std::uint8_t*>(std::malloc(chunk_size));
  QEL_ASSERT(buffer != nullptr, "arena chunk allocation failed");
  // Alloc aligns only the offset within the buffer, so its results are aligned only if the buffer
  // itself is.
  QEL_ASSERT((reinterpret_cast<size_t>(buffer) & size_t(15)) == 0, "16 byte alignment required");
}

Arena::Chunk::~Chunk() { std::free(buffer); }

Arena::Arena(std::size_t chunk_size) : chunk_size_(chunk_size) {}

Arena::~Arena() {
  Chunk* chunk = head_chunk_;
  while (chunk) {
    Chunk* next = chunk->next;
    delete chunk;
    chunk = next;
  }
}

// Later chunks keep their old offsets here; Alloc clears each one as it enters it, and
// CalculateSize stops before reaching them.
void Arena::Reset() {
  active_chunk_ = head_chunk_;
  if (active_chunk_) {
    active_chunk_->offset = 0;
  }
}

// Works within the active chunk only. Padding that Alloc inserted is given back only if `count`
// includes it.
void Arena::Rewind(std::size_t count) {
  QEL_ASSERT(active_chunk_ != nullptr && count <= active_chunk_->offset,
             "rewind past the start of the current chunk");
  active_chunk_->offset -= count;
}

// Overwrites whole chunks, live allocations included, and leaves the offsets alone.
void Arena::DebugFill() {
  for (Chunk* chunk = head_chunk_; chunk; chunk = chunk->next) {
    std::memset(chunk->buffer, 0xCD, chunk->capacity);
  }
}

void* Arena::Alloc(std::size_t size, std::size_t align) {
  QEL_ASSERT(align > 0 && qel::is_pow2(align) && align <= 16,
             "align needs to be a power of 2 and not greater than Chunk alignment");

  auto get_padding = [&]() -> std::size_t {
    // Offset 13 with alignment 8 needs 3 bytes; the outer modulo turns 8 into 0 for an offset
    // already aligned. It is worked out anew at each call, as the active chunk may have changed.
    return active_chunk_ ? (align - (active_chunk_->offset % align)) % align : 0;
  };

  if (!active_chunk_) {
    active_chunk_ = new Chunk(chunk_size_);
    head_chunk_ = active_chunk_;
  } else if (active_chunk_->capacity - active_chunk_->offset <
             get_padding() + size + kChunkReserve) {
    if (!active_chunk_->next) {
      active_chunk_->next = new Chunk(chunk_size_);
    }
    active_chunk_ = active_chunk_->next;
    active_chunk_->offset = 0;
  }

  QEL_ASSERT(size + get_padding() < chunk_size_, "need to support larger chunks");

  active_chunk_->offset += get_padding();
  std::uint8_t* p = active_chunk_->buffer + active_chunk_->offset;
  active_chunk_->offset += size;
  QEL_ASSERT((reinterpret_cast<size_t>(p) & (align - 1)) == 0, "alignment failed");
  return p;
}

std::uint64_t Arena::CalculateSize() const {
  std::uint64_t total = 0;
  for (Chunk* chunk = head_chunk_; chunk; chunk = chunk->next) {
    total += chunk->offset;
    if (chunk == active_chunk_) {
      break;
    }
  }
  return total;
}

void* Arena::CloneContents() const {
  std::size_t size = static_cast<std::size_t>(CalculateSize());
  // malloc(0) may return null, which the assertion would take for a failure. The caller releases
  // the copy with free.
  void* copy = std::malloc(size ? size : 1);
  QEL_ASSERT(copy != nullptr, "arena clone allocation failed");
  CloneContents(copy, size);
  return copy;
}

void Arena::CloneContents(void* buffer, std::size_t buffer_length) const {
  QEL_ASSERT(buffer_length >= CalculateSize(), "destination buffer is too small");
  std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
  for (Chunk* chunk = head_chunk_; chunk; chunk = chunk->next) {
    // Chunks are packed back to back without their unused tails, so second-chunk data starts at
    // the first chunk's offset.
    std::memcpy(out, chunk->buffer, chunk->offset);
    out += chunk->offset;
    if (chunk == active_chunk_) {
      break;
    }
  }
}

}  // namespace qel::memory
