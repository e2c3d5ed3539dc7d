// The XEX builder's block digests through OpenSSL, independent of the
// runtime's own SHA-1.

#include <openssl/evp.h>

#include <stdexcept>

#include "qel_test/xex_builder.h"

namespace qel::test {

Sha1Digest Sha1Of(std::span<const std::uint8_t> data) {
  Sha1Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("OpenSSL SHA-1 failed");
  }
  return digest;
}

}  // namespace qel::test
