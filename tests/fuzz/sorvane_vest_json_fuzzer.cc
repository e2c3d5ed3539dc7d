// The haptic vest's device list as the vest maker's SDK library hands it
// over: ScanVestEntry over the input's bytes, copied into a buffer of exactly
// their size with no terminator, so that any read past the text is caught.
// A chosen object lies inside the text, from its "{" to its "}".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "vr/bhaptics.h"

namespace {

using qel::fuzz::Require;
using sorvane::vr::bhaptics::internal::ScanVestEntry;
using sorvane::vr::bhaptics::internal::VestEntry;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  VestEntry entry;
  if (!ScanVestEntry(text.get(), size, entry)) return 0;
  Require(entry.begin < entry.end && entry.end <= size, "the chosen object lies in the text");
  Require(text[entry.begin] == '{' && text[entry.end - 1] == '}',
          "the chosen object runs from a brace to a brace");
  Require(std::memchr(text.get() + entry.begin + 1, '}', entry.end - entry.begin - 2) == nullptr,
          "the object ends at its first closing brace");
  return 0;
}
