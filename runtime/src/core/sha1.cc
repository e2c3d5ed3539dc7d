/*
 * Adds the word form of a SHA-1 digest and a one-call helper on top of the streaming class.
 */
#include "qel/core/sha1.h"

#include "qel/core/byte_order.h"

namespace qel::sha1 {

std::array<std::uint32_t, 5> SHA1::finalize() {
  Digest bytes = finalize_bytes();
  std::array<std::uint32_t, 5> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Four digest bytes make each word, first byte highest.
    words[i] = LoadBigEndian<std::uint32_t>(bytes.data() + i * 4);
  }
  return words;
}

Digest Sha1Digest(std::span<const std::uint8_t> data) {
  SHA1 hasher;
  hasher.processBytes(data.data(), data.size());
  return hasher.finalize_bytes();
}

}  // namespace qel::sha1
