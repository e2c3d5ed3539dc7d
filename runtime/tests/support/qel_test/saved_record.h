#pragma once

// Saved kernel records written by hand, for tests of the restore paths: the
// numbers in the saved stream's host byte order (little-endian), texts as a
// 32-bit length and their bytes, and the common object record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/core/byte_stream.h"

namespace qel::test {

class SavedRecord {
 public:
  SavedRecord& U8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  SavedRecord& U32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  SavedRecord& U64(std::uint64_t value) {
    U32(static_cast<std::uint32_t>(value));
    return U32(static_cast<std::uint32_t>(value >> 32));
  }
  SavedRecord& Text(const std::string& text) {
    U32(static_cast<std::uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  SavedRecord& Bytes(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The common object record: whether the object owns its guest body, the
  // body's address and the handles.
  SavedRecord& Common(const std::vector<std::uint32_t>& handles, std::uint32_t native = 0,
                      bool owns_native = false) {
    U32(owns_native ? 1 : 0).U32(native).U32(static_cast<std::uint32_t>(handles.size()));
    for (std::uint32_t handle : handles) U32(handle);
    return *this;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  // A stream over the bytes; valid while the record lives unchanged.
  stream::ByteStream Stream() { return stream::ByteStream(bytes_.data(), bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::test
