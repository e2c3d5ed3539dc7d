/*
 * Copies a byte vector into a heap array of exactly the same length.
 */
#include "qel_test/exact_bytes.h"

#include <cstring>

namespace qel::test {

ExactBytes::ExactBytes(const std::vector<std::uint8_t>& bytes)
    : bytes_(new std::uint8_t[bytes.size()]), size_(bytes.size()) {
  if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
}

}  // namespace qel::test
