/*
 * Computes SHA-256 digests as 64 lowercase hex digits, for bytes in memory or for a file read in
 * pieces. Input passes through Update, which hands whole 64-byte blocks to Compress and keeps the
 * rest in pending_ for the next call. Finish pads through the same Update, so a hasher serves one
 * message and is then spent.
 */
#include "qel/core/sha256.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace qel::crypto {

namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Holds for n from 1 to 31 only, since a shift by 32 bits is undefined for this type.
constexpr std::uint32_t RotateRight(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Streaming SHA-256: Update any number of times, then Finish once.
class Sha256 {
 public:
  void Update(const std::uint8_t* data, std::size_t size) {
    // An empty buffer may come as a null pointer, which memcpy must not see.
    if (size == 0) return;
    total_bytes_ += size;
    // Bytes left from earlier calls come first in the message, so their block has to be filled and
    // compressed before new data is read directly.
    if (pending_size_ != 0) {
      std::size_t take = std::min(size, kBlockSize - pending_size_);
      std::memcpy(pending_ + pending_size_, data, take);
      pending_size_ += take;
      data += take;
      size -= take;
      // Without this return the code at the end would set pending_size_ to the 0 bytes left over
      // and lose the partial block.
      if (pending_size_ < kBlockSize) {
        return;
      }
      Compress(pending_);
      pending_size_ = 0;
    }
    for (; size >= kBlockSize; data += kBlockSize, size -= kBlockSize) {
      Compress(data);
    }
    std::memcpy(pending_, data, size);
    pending_size_ = size;
  }

  std::string Finish() {
    // Taken before the padding goes in, because Update adds the padding to total_bytes_ as well.
    std::uint64_t bit_length = total_bytes_ * 8;
    // 0x80, zeros up to 56 mod 64, then the 64-bit big-endian bit length.
    std::uint8_t padding[kBlockSize * 2] = {0x80};
    // The 8 length bytes must end a block. With 3 bytes pending, 53 of padding make 56 and the
    // length fills 64. With 60 pending there is no room, so 60 more run to 120 and the length ends
    // the second block at 128.
    std::size_t padding_size = (pending_size_ < 56 ? 56 : 120) - pending_size_;
    std::uint8_t length_bytes[8];
    for (int i = 0; i < 8; ++i) {
      length_bytes[i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
    }
    Update(padding, padding_size);
    Update(length_bytes, sizeof(length_bytes));

    static constexpr char kHex[] = "0123456789abcdef";
    std::string digest;
    digest.reserve(64);
    for (std::uint32_t word : state_) {
      // Takes the top four bits first, so 0x6a09e667 is written as "6a09e667" on a host of either
      // byte order.
      for (int shift = 28; shift >= 0; shift -= 4) {
        digest.push_back(kHex[(word >> shift) & 0xF]);
      }
    }
    return digest;
  }

 private:
  static constexpr std::size_t kBlockSize = 64;

  void Compress(const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
             (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // Unsigned addition wraps modulo 2^32 here and in the rounds below, as the algorithm
      // requires; a wider type would change the digest.
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
      std::uint32_t choose = (e & f) ^ (~e & g);
      std::uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
      std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
      std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint64_t total_bytes_ = 0;
  std::uint8_t pending_[kBlockSize];
  // Below kBlockSize whenever Update returns; only this many bytes of pending_ are meaningful, the
  // rest is never initialised.
  std::size_t pending_size_ = 0;
};

}  // namespace

std::string sha256(std::string_view data) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  return hash.Finish();
}

std::string sha256_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // An empty string stands for failure. An empty file still gives a full 64-digit digest, that
    // of no bytes.
    return {};
  }
  Sha256 hash;
  std::vector<char> chunk(1 << 16);
  while (file) {
    file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // gcount, not the chunk size: the last read is usually short, and the rest of the buffer still
    // holds older bytes. A file of exactly 65536 bytes needs a second read, which adds 0 bytes and
    // sets eof.
    hash.Update(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                static_cast<std::size_t>(file.gcount()));
  }
  // The loop ends at end of file (eof, with failbit for the short last read)
  // or on a read error (badbit). A digest of the bytes read before an error
  // would pass for the file's, so an error gives no digest at all.
  if (file.bad() || !file.eof()) {
    return {};
  }
  return hash.Finish();
}

}  // namespace qel::crypto

namespace sha256 {

std::string SHA256::operator()(const void* data, std::size_t size) const {
  return qel::crypto::sha256(std::string_view(static_cast<const char*>(data), size));
}

}  // namespace sha256
