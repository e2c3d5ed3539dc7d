// The X11 side of the SDL window: handles, DPI and icon removal through Xlib,
// on SDL's own display connection.

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <charconv>
#include <cmath>
#include <string>

#include "qel/ui/x11_window_id.h"
#include "ui/x11_desktop.h"

namespace qel::ui::x11 {
namespace {

constexpr double kMinDpi = 1.0;
constexpr double kMaxDpi = 9600.0;

std::optional<std::uint32_t> RoundDpi(double dpi) {
  // The negated test also turns away NaN, which fails both comparisons, so lround only gets a
  // value that fits the result: 95.5 becomes 96, while 0.4 gives nothing.
  if (!(dpi >= kMinDpi && dpi <= kMaxDpi)) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(dpi));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<WindowHandles> GetWindowHandles(SDL_Window* window) {
  if (!window) return std::nullopt;
  SDL_SysWMinfo info;
  // SDL reads from here which version of the structure the caller was built with, so it must be
  // set before the call.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  WindowHandles handles;
  handles.display = info.info.x11.display;
  handles.window = info.info.x11.window;
  if (!handles.display || !handles.window) return std::nullopt;
  return handles;
}

// Goes through the text line by line: a line of "Xft.dpi:", a tab and "120" is split at its first
// colon, and the trimmed value parses to 120. The name must match exactly, case included.
std::optional<std::uint32_t> ParseXftDpi(std::string_view resources) {
  constexpr std::string_view kName = "Xft.dpi";
  std::optional<std::uint32_t> dpi;
  while (!resources.empty()) {
    std::size_t end = resources.find('\n');
    std::string_view line = resources.substr(0, end);
    // A last line without a newline leaves nothing over, which ends the loop.
    resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != kName) continue;
    std::string_view value = Trim(line.substr(colon + 1));
    double parsed = 0.0;
    // from_chars ignores the locale and needs no terminator, which a view lacks. The value must be
    // used up whole, so "120x" leaves an earlier result in place.
    auto [ptr, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Later entries override earlier ones, as in the resource database.
    if (error == std::errc() && ptr == value.data() + value.size()) dpi = RoundDpi(parsed);
  }
  return dpi;
}

std::optional<std::uint32_t> QueryResourceDpi(const WindowHandles& handles) {
  // The string the server held when SDL opened the display.
  const char* resources = XResourceManagerString(handles.display);
  // Null when the display has no resource text; the string belongs to Xlib and is not freed here.
  if (!resources) return std::nullopt;
  return ParseXftDpi(resources);
}

std::optional<std::uint32_t> QueryScreenDpi(const WindowHandles& handles) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(handles.display, handles.window, &attributes) || !attributes.screen) {
    return std::nullopt;
  }
  int width_mm = WidthMMOfScreen(attributes.screen);
  int width = WidthOfScreen(attributes.screen);
  if (width_mm <= 0 || width <= 0) return std::nullopt;
  // An inch is 25.4 mm: 1920 pixels across 508 mm give 1920 * 25.4 / 508 = 96.
  return RoundDpi(width * 25.4 / width_mm);
}

void RemoveWindowIcon(const WindowHandles& handles) {
  Atom icon = XInternAtom(handles.display, "_NET_WM_ICON", False);
  if (icon != None) XDeleteProperty(handles.display, handles.window, icon);
  // Xlib buffers requests; the flush sends the deletion now instead of with some later call.
  XFlush(handles.display);
}

}  // namespace qel::ui::x11

namespace qel::ui {

// The native handle of a window on this host is its SDL window.
unsigned long GetX11WindowId(void* native_window_handle) {
  std::optional<x11::WindowHandles> handles =
      x11::GetWindowHandles(static_cast<SDL_Window*>(native_window_handle));
  // 0 means no X11 window, as for a null handle or another video driver.
  return handles ? handles->window : 0;
}

}  // namespace qel::ui
