// SHA-1 through the system's CNG provider (BCrypt).

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "qel/core/assert.h"
#include "qel/core/sha1.h"

namespace qel::sha1 {

namespace {

// The provider, opened once for the process and never closed.
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    // SHA-1 is always in the system's primitive provider; a failure here is
    // a broken installation, not bad input.
    QEL_ASSERT(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr,
                                           BCRYPT_HASH_REUSABLE_FLAG) == 0,
               "CNG has no SHA-1 provider");
    return handle;
  }();
  return provider;
}

}  // namespace

struct SHA1::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

SHA1::SHA1() : context_(std::make_unique<Context>()) {
  QEL_ASSERT(BCryptCreateHash(Provider(), &context_->hash, nullptr, 0, nullptr, 0,
                              BCRYPT_HASH_REUSABLE_FLAG) == 0,
             "cannot create a SHA-1 hash");
}

SHA1::~SHA1() { BCryptDestroyHash(context_->hash); }

void SHA1::Restart() {
  // A reusable hash starts over by itself after each BCryptFinishHash.
}

void SHA1::processBytes(const void* data, std::size_t size) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 0x40000000));
    QEL_ASSERT(BCryptHashData(context_->hash, bytes, chunk, 0) == 0, "SHA-1 update failed");
    bytes += chunk;
    size -= chunk;
  }
}

Digest SHA1::finalize_bytes() {
  Digest digest{};
  QEL_ASSERT(BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()),
                              0) == 0,
             "SHA-1 final failed");
  Restart();
  return digest;
}

}  // namespace qel::sha1
