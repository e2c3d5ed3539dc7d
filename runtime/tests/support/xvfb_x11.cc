// The test's own X connection to the private server: resources, close
// requests, window queries and keyboard settings.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

#include "qel_test/xvfb.h"

namespace qel::test {

// Gives the test its own client connection to the private server, used to inspect windows and to
// change server settings from outside the code under test. Connect opens it and Disconnect closes
// it; the other methods report failure while it is null. Requests are followed by XSync where
// their effect or their errors must have arrived before the method returns. Queries on windows
// that may be gone swap in an error handler for their duration, since Xlib's default one ends the
// process.
bool XvfbDisplay::Connect(const std::string& resources) {
  connection_ = XOpenDisplay(name_.c_str());
  if (!connection_) return false;
  if (!resources.empty()) {
    // Clients read the resources when they connect, so they are set before
    // the test's own code does.
    XChangeProperty(connection_, DefaultRootWindow(connection_), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
  }
  XSync(connection_, False);
  return true;
}

// Clearing the pointer makes a second call harmless and turns later queries into plain failures.
void XvfbDisplay::Disconnect() {
  if (connection_) XCloseDisplay(connection_);
  connection_ = nullptr;
}

// Sends the message a window manager sends when the user clicks the close button. The result tells
// that the event could be encoded and sent, not that the window acted on it.
bool XvfbDisplay::SendCloseRequest(unsigned long window) {
  if (!connection_) return false;
  XEvent event;
  std::memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(connection_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  bool sent = XSendEvent(connection_, window, False, NoEventMask, &event) != 0;
  XSync(connection_, False);
  return sent;
}

namespace {

// Window errors (a window that is gone) are answers here, not failures.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<XvfbDisplay::Geometry> XvfbDisplay::QueryGeometry(unsigned long window) {
  if (!connection_) return std::nullopt;
  // Flushes out errors of earlier requests first, so that they reach the previous handler and are
  // not swallowed. The second XSync below collects this query's errors before that handler
  // returns.
  XSync(connection_, False);
  // Xlib keeps one error handler for the whole process, so it has to be put back on the way out.
  auto* previous_handler = XSetErrorHandler(IgnoreXErrors);
  XWindowAttributes attributes;
  std::optional<Geometry> geometry;
  if (XGetWindowAttributes(connection_, window, &attributes)) {
    int x = 0;
    int y = 0;
    Window child = 0;
    // Translating the window's own origin gives its place on the root window. The x and y in the
    // attributes are relative to the parent, which can be a window manager's frame.
    if (XTranslateCoordinates(connection_, window, DefaultRootWindow(connection_), 0, 0, &x, &y,
                              &child)) {
      geometry =
          Geometry{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
    }
  }
  XSync(connection_, False);
  XSetErrorHandler(previous_handler);
  return geometry;
}

// Gives nullopt for a lost window, an absent property or one whose format is not 32. A format-32
// property without items gives an empty vector instead.
std::optional<std::vector<unsigned long>> XvfbDisplay::ReadProperty(unsigned long window,
                                                                    const char* property) {
  if (!connection_) return std::nullopt;
  XSync(connection_, False);
  auto* previous_handler = XSetErrorHandler(IgnoreXErrors);
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<unsigned long>> items;
  Atom atom = XInternAtom(connection_, property, False);
  // The length limit counts 32-bit units, so 1 << 24 allows 64 MiB. An absent property still
  // returns Success, which is why the actual type is checked as well.
  if (XGetWindowProperty(connection_, window, atom, 0, 1 << 24, False, AnyPropertyType,
                         &actual_type, &actual_format, &count, &bytes_after, &data) == Success &&
      actual_type != None && actual_format == 32) {
    // Xlib hands format-32 items as longs, sign-extended.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    items.emplace();
    // Where long has 64 bits, an item of 0xFFFFFFFF arrives as 0xFFFFFFFFFFFFFFFF, and the mask
    // brings it back to 0xFFFFFFFF.
    for (unsigned long i = 0; i < count; ++i) items->push_back(longs[i] & 0xFFFFFFFFul);
  }
  if (data) XFree(data);
  XSync(connection_, False);
  XSetErrorHandler(previous_handler);
  return items;
}

std::optional<XvfbDisplay::WindowPixels> XvfbDisplay::ReadWindowPixels(unsigned long window) {
  if (!connection_) return std::nullopt;
  XSync(connection_, False);
  auto* previous_handler = XSetErrorHandler(IgnoreXErrors);
  std::optional<WindowPixels> result;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(connection_, window, &attributes) && attributes.width > 0 &&
      attributes.height > 0) {
    // The server refuses a window that is not viewable or lies partly off the screen. The error is
    // swallowed, the image is null and the result stays empty.
    XImage* image = XGetImage(connection_, window, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    // Xvfb's default screen is 24-bit true colour with 8-bit masks.
    if (image && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
        image->blue_mask == 0xFF) {
      result.emplace();
      result->width = image->width;
      result->height = image->height;
      result->pixels.resize(std::size_t(image->width) * image->height);
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
          // Rows follow one another without gaps: in a window 100 wide, x 3 of row 2 lands at
          // index 203. The mask leaves 0xRRGGBB.
          result->pixels[std::size_t(y) * image->width + x] =
              std::uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
        }
      }
    }
    // Outside the mask check, so an image with other colour masks is freed too.
    if (image) XDestroyImage(image);
  }
  XSync(connection_, False);
  XSetErrorHandler(previous_handler);
  return result;
}

bool XvfbDisplay::SetPointerMapping(const std::vector<unsigned char>& map) {
  if (!connection_) return false;
  // The server wants an entry for each of its buttons: the ones not given
  // keep their mapping.
  unsigned char current[256];
  const int count = XGetPointerMapping(connection_, current, sizeof(current));
  // A map longer than the server's button count is refused. With 10 buttons and a map of 3, the
  // first 3 entries change and 7 stay.
  if (count < static_cast<int>(map.size())) return false;
  std::memcpy(current, map.data(), map.size());
  // The server answers MappingBusy while a button is down.
  const int status = XSetPointerMapping(connection_, current, count);
  XSync(connection_, False);
  return status == MappingSuccess;
}

bool XvfbDisplay::SetKeyRepeat(bool on) {
  if (!connection_) return false;
  if (on) {
    XAutoRepeatOn(connection_);
  } else {
    XAutoRepeatOff(connection_);
  }
  XSync(connection_, False);
  return true;
}

// Coordinates are relative to the root window. The other outputs are required by Xlib and dropped,
// and a pointer on another screen gives nullopt.
std::optional<std::pair<int, int>> XvfbDisplay::QueryPointer() {
  if (!connection_) return std::nullopt;
  Window root = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(connection_, DefaultRootWindow(connection_), &root, &child, &root_x, &root_y,
                     &window_x, &window_y, &mask)) {
    return std::nullopt;
  }
  return std::pair{root_x, root_y};
}

}  // namespace qel::test
