#pragma once

// Shared pieces of the fuzz targets: a quiet but complete logging set-up, the
// check that turns a broken guarantee into a crash libFuzzer records, and
// input helpers.
//
// Every fuzz target calls InitFuzzTarget once from LLVMFuzzerInitialize, on
// libFuzzer's only thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qel::fuzz {

// Opens every log category to trace, so that every log site formats its
// arguments from the fuzzed values, and adds a sink that runs the line
// pattern over each line and drops the result: nothing is printed, yet the
// whole logging path sees the input.
void InitFuzzTarget();

// Ends the run with `what` on standard error when `condition` is false: a
// documented guarantee of the reader does not hold for this input.
void Require(bool condition, const char* what);

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Consumes the input front to back, so one input can hold several choices.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The next byte, or 0 once the input is used up.
  std::uint8_t Byte();
  // Up to the next `separator` (dropped) or the end.
  std::string_view Line(char separator = '\n');
  // Everything that is left.
  std::string_view Rest();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace qel::fuzz
