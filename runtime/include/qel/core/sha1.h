#pragma once

// SHA-1 digests (FIPS 180-1), as the executable-image loader checks its
// compressed blocks and patch identities with them. Backed by OpenSSL's
// libcrypto. A hasher belongs to one thread at a time; separate hashers are
// independent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qel::sha1 {

// The standard 20-byte digest: the five state words stored big-endian.
using Digest = std::array<std::uint8_t, 20>;

class SHA1 {
 public:
  // Starts with the standard initial values.
  SHA1();
  ~SHA1();
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;

  void processByte(std::uint8_t byte) { processBytes(&byte, 1); }
  void processBytes(const void* data, std::size_t size);

  // Pads the message and gives the digest as five words in host order (word
  // 0 is digest bytes 0 to 3 read big-endian). The hasher then starts over.
  std::array<std::uint32_t, 5> finalize();
  // The same digest as its 20 bytes.
  Digest finalize_bytes();

 private:
  void Restart();

  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of `data` in one call.
Digest Sha1Digest(std::span<const std::uint8_t> data);

}  // namespace qel::sha1
