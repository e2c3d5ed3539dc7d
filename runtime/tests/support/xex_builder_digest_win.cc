// The XEX builder's block digests on Windows: the system's CNG provider,
// which is also what the runtime's SHA-1 uses there.

#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

#include "qel_test/xex_builder.h"

namespace qel::test {

Sha1Digest Sha1Of(std::span<const std::uint8_t> data) {
  Sha1Digest digest{};
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0 &&
            BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) == 0 &&
            BCryptHashData(hash, const_cast<std::uint8_t*>(data.data()),
                           static_cast<ULONG>(data.size()), 0) == 0 &&
            BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (provider) BCryptCloseAlgorithmProvider(provider, 0);
  if (!ok) throw std::runtime_error("CNG SHA-1 failed");
  return digest;
}

}  // namespace qel::test
