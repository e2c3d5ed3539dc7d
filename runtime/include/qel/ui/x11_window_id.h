#pragma once

// The X window behind a window's native handle, for host tools that talk to
// the X server on a connection of their own (the program's screenshots): an
// X window id means the same window on every connection to that server.
//
// UI thread: the lookup reads the windowing library's window.

namespace qel::ui {

// The X window id (XID) of a handle that Window::GetNativeWindowHandle gave,
// or 0 when the handle is null or its window is not on an X11 display.
unsigned long GetX11WindowId(void* native_window_handle);

}  // namespace qel::ui
