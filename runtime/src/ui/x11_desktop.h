#pragma once

// What the SDL window needs of the X11 desktop beyond SDL: the X handles a
// presenter makes its swap chain for, the desktop's DPI, and removing a
// window's icon (SDL can set an icon but not take it away).
//
// UI thread only: the display connection is SDL's, which only the UI thread
// uses.

#include <cstdint>
#include <optional>
#include <string_view>

struct SDL_Window;
struct _XDisplay;

namespace qel::ui::x11 {

struct WindowHandles {
  _XDisplay* display = nullptr;
  unsigned long window = 0;  // the X window id (XID)
};

// The X display and window of an SDL window, or nothing when SDL runs on
// another video driver.
std::optional<WindowHandles> GetWindowHandles(SDL_Window* window);

// The "Xft.dpi" value of an X resource text ("Xft.dpi:\t120\n..."), rounded,
// or nothing when the text has none that reads as a number from 1 to 9600.
std::optional<std::uint32_t> ParseXftDpi(std::string_view resources);

// The desktop's DPI setting: Xft.dpi from the display's resource database,
// which desktop environments set for their scaling.
std::optional<std::uint32_t> QueryResourceDpi(const WindowHandles& handles);

// The DPI of the X screen that holds the window, from its size in pixels and
// millimetres as the X server states it.
std::optional<std::uint32_t> QueryScreenDpi(const WindowHandles& handles);

// Removes the window's own icon, so that the desktop shows its default one.
void RemoveWindowIcon(const WindowHandles& handles);

}  // namespace qel::ui::x11
