#pragma once

// What a window hands its presenter to draw into.
//
// The window creates the surface for the surface types its presenter accepts
// (Window::CreateSurfaceImpl) and owns it; the presenter only borrows it
// between SetWindowSurfaceFromUIThread calls. UI thread only.

#include <cstdint>

namespace qel::ui {

class Surface {
 public:
  // A presenter states the types it accepts as a mask with bit (1 << type)
  // set for each; the host window types are added beside their windows.
  enum class TypeIndex : std::uint32_t {
    kXlibWindow = 1,  // XlibWindowSurface (surface_xlib.h)
    kWin32Hwnd = 2,
  };

  static constexpr std::uint32_t TypeBit(TypeIndex type) {
    return std::uint32_t{1} << static_cast<std::uint32_t>(type);
  }

  virtual ~Surface() = default;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  virtual TypeIndex GetType() const = 0;

  // The drawable size in pixels; false when the host cannot tell.
  bool GetSize(std::uint32_t& width_out, std::uint32_t& height_out) const {
    return GetSizeImpl(width_out, height_out);
  }

 protected:
  Surface() = default;

  virtual bool GetSizeImpl(std::uint32_t& width_out, std::uint32_t& height_out) const = 0;
};

}  // namespace qel::ui
