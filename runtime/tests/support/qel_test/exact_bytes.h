#pragma once

// A copy of some bytes in a heap block of exactly their size, so that a
// reader going one byte past the end is caught by the address sanitizer (a
// std::vector may hold spare capacity behind its last byte).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::test {

class ExactBytes {
 public:
  explicit ExactBytes(const std::vector<std::uint8_t>& bytes);

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace qel::test
