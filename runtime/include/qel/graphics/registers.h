#pragma once

// Typed views of single Xenos registers: each record overlays one 32-bit
// register word (host byte order) with its bit fields. The register numbers
// are the constants of register_file.h.

#include <cstdint>

#include "qel/graphics/register_file.h"

namespace qel::graphics::reg {

// One word of the 256-entry gamma ramp: three 10-bit components.
union DC_LUT_30_COLOR {
  static constexpr Register register_index = graphics::DC_LUT_30_COLOR;
  struct {
    std::uint32_t color_2 : 10;
    std::uint32_t color_1 : 10;
    std::uint32_t color_0 : 10;
    std::uint32_t : 2;
  };
  std::uint32_t value;
};
static_assert(sizeof(DC_LUT_30_COLOR) == 4);

// One component of one piecewise-linear gamma ramp entry; only bits 6-15 of
// each half are stored.
union DC_LUT_PWL_DATA {
  static constexpr Register register_index = graphics::DC_LUT_PWL_DATA;
  struct {
    std::uint32_t base : 16;
    std::uint32_t delta : 16;
  };
  std::uint32_t value;
};
static_assert(sizeof(DC_LUT_PWL_DATA) == 4);

}  // namespace qel::graphics::reg
