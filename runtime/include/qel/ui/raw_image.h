#pragma once

// A captured picture in host memory: 8-bit RGBA, rows of `stride` bytes.
// Filled by Presenter::CaptureGuestOutput for screenshots; owned by the
// caller.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::ui {

struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> data;
};

}  // namespace qel::ui
