// SHA-1 through OpenSSL's digest interface.

#include <openssl/evp.h>

#include "qel/core/assert.h"
#include "qel/core/sha1.h"

namespace qel::sha1 {

struct SHA1::Context {
  EVP_MD_CTX* md = nullptr;
};

SHA1::SHA1() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  QEL_ASSERT(context_->md != nullptr, "cannot allocate a SHA-1 context");
  Restart();
}

SHA1::~SHA1() { EVP_MD_CTX_free(context_->md); }

void SHA1::Restart() {
  // SHA-1 is in OpenSSL's default provider, which is always there; a failure
  // here is a broken installation, not bad input.
  QEL_ASSERT(EVP_DigestInit_ex(context_->md, EVP_sha1(), nullptr) == 1,
             "OpenSSL cannot start a SHA-1 digest");
}

void SHA1::processBytes(const void* data, std::size_t size) {
  if (size == 0) {
    return;
  }
  QEL_ASSERT(EVP_DigestUpdate(context_->md, data, size) == 1, "SHA-1 update failed");
}

Digest SHA1::finalize_bytes() {
  Digest digest{};
  unsigned int length = 0;
  QEL_ASSERT(
      EVP_DigestFinal_ex(context_->md, digest.data(), &length) == 1 && length == digest.size(),
      "SHA-1 final failed");
  Restart();
  return digest;
}

}  // namespace qel::sha1
