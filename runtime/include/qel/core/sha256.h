#pragma once

// SHA-256 digests (FIPS 180-4) as the 64-character lower-case hexadecimal
// text in which digests are compared and logged. Reentrant. The runtime
// library carries the one copy; the program links it rather than building
// its own, whose symbols would interpose on the library's.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel::crypto {

// The digest of the text's bytes.
std::string sha256(std::string_view data);
// The digest of the file's bytes, read in binary; an empty text when the file
// cannot be opened or a read fails part-way (never the digest of a truncated
// read). The file is streamed, not held in memory.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace qel::crypto

namespace sha256 {

// The hasher object the title-update check and the guest's hashing exports
// construct: each call digests one buffer from a fresh state, so one object
// may serve many digests. Thread-compatible (no shared state).
class SHA256 {
 public:
  // The digest of `size` bytes at `data` (any bytes, zeros included).
  std::string operator()(const void* data, std::size_t size) const;
};

}  // namespace sha256
