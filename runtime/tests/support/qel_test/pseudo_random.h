#pragma once
// Repeatable filler bytes for tests: a linear congruential sequence, so that
// one seed always gives the same bytes (payloads, garbage files) and two
// seeds give different ones.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::test {

inline std::string PseudoRandomBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace qel::test
