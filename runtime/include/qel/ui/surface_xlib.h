#pragma once

// The surface of a window on an X11 display: what a presenter needs to make
// its swap chain (for Vulkan, VK_KHR_xlib_surface's display and window).
//
// Made by the host window for presenters that accept Surface::kXlibWindow,
// owned by that window, and valid while the window hands it to the
// presenter. The display connection is the windowing library's own: a
// presenter passes it to the graphics API and makes no Xlib calls on it
// outside the UI thread. GetSize reports the window's client area in pixels
// (UI thread).

#include "qel/ui/surface.h"

struct _XDisplay;  // Xlib's Display

namespace qel::ui {

class XlibWindowSurface : public Surface {
 public:
  TypeIndex GetType() const override { return TypeIndex::kXlibWindow; }

  _XDisplay* display() const { return display_; }
  // The X window id (an XID).
  unsigned long window() const { return window_; }

 protected:
  XlibWindowSurface(_XDisplay* display, unsigned long window)
      : display_(display), window_(window) {}

 private:
  _XDisplay* display_;
  unsigned long window_;
};

}  // namespace qel::ui
