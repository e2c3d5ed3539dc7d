#pragma once

// The base image the title-update target patches, built the same way by the
// target (once, at start) and by the seed writer (whose patches name its
// identity digest): an entry point, two code pages and a data page stored
// plainly at 0x82000000.

#include <cstdint>

#include "qel_test/xex_builder.h"

namespace qel::fuzz {

inline constexpr std::uint32_t kPatchBaseAddress = 0x82000000;
inline constexpr std::uint32_t kPatchBasePageSize = 0x1000;
inline constexpr std::uint32_t kPatchBaseImageSize = 3 * kPatchBasePageSize;
// The guest range the target's memory covers: room for the image to grow.
inline constexpr std::uint32_t kPatchBaseMemorySize = 0x40000;

inline test::XexFile BuildPatchBase() {
  return test::XexBuilder()
      .AddValue(0x00010100, kPatchBaseAddress + 0x100)  // the entry point
      .add_page_run(2, 1)
      .add_page_run(1, 2)
      .SetPlainBody(test::MakePeImage(kPatchBaseImageSize))
      .Build();
}

}  // namespace qel::fuzz
