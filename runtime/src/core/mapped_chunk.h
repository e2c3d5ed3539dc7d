#pragma once

// The host half of the chunked writer: one chunk file mapped whole, opened
// and released by the host's twin; the writer's bookkeeping is portable.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qel::memory::detail {

class HostChunk {
 public:
  virtual ~HostChunk() = default;  // unmaps and closes
  HostChunk(const HostChunk&) = delete;
  HostChunk& operator=(const HostChunk&) = delete;

  std::uint8_t* data = nullptr;

 protected:
  HostChunk() = default;
};

// A new file at `path` of `capacity` zero bytes, mapped read-write; with
// `low_address_space` placed from 0x10000000 upward, below 4 GiB. Null on
// failure.
std::unique_ptr<HostChunk> OpenHostChunk(const std::filesystem::path& path, std::size_t capacity,
                                         bool low_address_space);

// Writes a mapped range back to its file.
void FlushHostRange(std::uint8_t* start, std::size_t length);

}  // namespace qel::memory::detail
