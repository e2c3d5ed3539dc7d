// The chunked writer's bookkeeping, on either host's chunks.

#include <mutex>
#include <string>
#include <vector>

#include "mapped_chunk.h"
#include "qel/core/bit_math.h"
#include "qel/core/mapped_memory.h"
#include "qel/core/memory.h"

namespace qel::memory {

namespace {

// Hands out byte ranges from a series of equally sized mapped chunk files and opens another when
// the last cannot hold a request. Allocate advances the last chunk's offset; the flushes use the
// offsets to write back only the used bytes. The mutex guards this bookkeeping, not what callers
// write through the returned pointers, which die with the writer.
class ChunkWriter final : public ChunkedMappedMemoryWriter {
 public:
  ChunkWriter(std::filesystem::path path, std::size_t chunk_size, bool low_address_space)
      : ChunkedMappedMemoryWriter(std::move(path), chunk_size, low_address_space) {}

  ~ChunkWriter() override {
    std::lock_guard lock(mutex_);
    chunks_.clear();
  }

  std::uint8_t* Allocate(std::size_t length) override {
    std::lock_guard lock(mutex_);
    if (!chunks_.empty()) {
      Chunk& last = chunks_.back();
      // The offset never exceeds the chunk size, so this cannot wrap. Space left in earlier chunks
      // is not used again.
      if (chunk_size_ - last.offset >= length) {
        std::uint8_t* p = last.host->data + last.offset;
        last.offset += length;
        return p;
      }
    }
    // The chunk's index becomes the extension: "trace.bin" gives "trace.0", then "trace.1".
    path_.replace_extension(std::to_string(chunks_.size()));
    Chunk chunk;
    chunk.host = detail::OpenHostChunk(path_, chunk_size_, low_address_space_);
    if (!chunk.host) return nullptr;
    std::uint8_t* p = nullptr;
    if (chunk_size_ >= length) {
      p = chunk.host->data;
      chunk.offset = length;
    }
    chunks_.push_back(std::move(chunk));
    return p;
  }

  void Flush() override {
    std::lock_guard lock(mutex_);
    for (Chunk& chunk : chunks_) detail::FlushHostRange(chunk.host->data, chunk.offset);
  }

  // Covers only ranges allocated since the last FlushNew; later changes to older ranges need
  // Flush.
  void FlushNew() override {
    std::lock_guard lock(mutex_);
    for (Chunk& chunk : chunks_) {
      detail::FlushHostRange(chunk.host->data + chunk.last_flush_offset,
                             chunk.offset - chunk.last_flush_offset);
      chunk.last_flush_offset = chunk.offset;
    }
  }

 private:
  struct Chunk {
    std::unique_ptr<detail::HostChunk> host;
    std::size_t offset = 0;
    std::size_t last_flush_offset = 0;
  };

  std::mutex mutex_;
  std::vector<Chunk> chunks_;  // guarded by mutex_, in creation order
};

}  // namespace

std::unique_ptr<ChunkedMappedMemoryWriter> ChunkedMappedMemoryWriter::Open(
    const std::filesystem::path& path, std::size_t chunk_size, bool low_address_space) {
  std::size_t granularity = allocation_granularity();
  // With a granularity of 65536, 100000 becomes 131072 and 0 becomes 65536.
  std::size_t rounded = chunk_size == 0 ? granularity : RoundUp(chunk_size, granularity);
  return std::make_unique<ChunkWriter>(path, rounded, low_address_space);
}

}  // namespace qel::memory
