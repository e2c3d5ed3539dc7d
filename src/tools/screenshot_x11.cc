// The X11 side of the screenshots: the client area read with XGetImage on a
// display connection of the capture's own, so that captures from threads
// other than the UI thread never touch the windowing library's connection.

#include <bit>

#include "qel/ui/x11_window_id.h"
#include "tools/screenshot.h"

// Last: Xlibint.h (for the per-connection error hook) defines min and max.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#undef min
#undef max

namespace sorvane::screenshot::internal {

namespace {

// Core protocol errors (BadRequest to BadImplementation).
constexpr int kFirstCoreError = 1;
constexpr int kLastCoreError = 17;

// An error on the capture's connection is answered by the failed request's
// result; it must neither reach the process-wide error handler (by default
// it ends the process) nor replace it, which would take errors of the
// windowing library's connection away from their handler.
Bool DropError(Display*, XErrorEvent*, xError*) { return False; }

struct Channel {
  int shift = 0;  // of the lowest bit of the mask
  unsigned long max = 0;  // the mask shifted down
};

Channel ChannelOf(unsigned long mask) {
  Channel channel;
  if (!mask) return channel;
  channel.shift = std::countr_zero(mask);
  channel.max = mask >> channel.shift;
  return channel;
}

std::uint8_t ToByte(unsigned long pixel, const Channel& channel) {
  if (!channel.max) return 0;
  unsigned long value = (pixel >> channel.shift) & channel.max;
  return static_cast<std::uint8_t>((value * 255 + channel.max / 2) / channel.max);
}

class XClientAreaImage final : public ClientAreaImage {
 public:
  explicit XClientAreaImage(XImage* image) : image_(image) {}
  ~XClientAreaImage() override { XDestroyImage(image_); }
  XClientAreaImage(const XClientAreaImage&) = delete;
  XClientAreaImage& operator=(const XClientAreaImage&) = delete;

  std::uint32_t width() const override { return static_cast<std::uint32_t>(image_->width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(image_->height); }

  std::vector<std::uint8_t> ToRgb() const override {
    const std::size_t width = this->width();
    const std::size_t height = this->height();
    std::vector<std::uint8_t> rgb(width * height * 3);
    // A visual the server did not describe is taken as the usual 8:8:8.
    const bool has_masks = image_->red_mask && image_->green_mask && image_->blue_mask;
    const unsigned long red_mask = has_masks ? image_->red_mask : 0xFF0000;
    const unsigned long green_mask = has_masks ? image_->green_mask : 0x00FF00;
    const unsigned long blue_mask = has_masks ? image_->blue_mask : 0x0000FF;
    std::uint8_t* out = rgb.data();
    if (image_->bits_per_pixel == 32 && image_->byte_order == LSBFirst && red_mask == 0xFF0000 &&
        green_mask == 0x00FF00 && blue_mask == 0x0000FF) {
      // The depth-24 true-colour layout of nearly every server: B, G, R, pad.
      for (std::size_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image_->data) +
                          y * static_cast<std::size_t>(image_->bytes_per_line);
        for (std::size_t x = 0; x < width; ++x, out += 3) {
          out[0] = row[x * 4 + 2];
          out[1] = row[x * 4 + 1];
          out[2] = row[x * 4 + 0];
        }
      }
      return rgb;
    }
    const Channel red = ChannelOf(red_mask);
    const Channel green = ChannelOf(green_mask);
    const Channel blue = ChannelOf(blue_mask);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x, out += 3) {
        unsigned long pixel = XGetPixel(image_, static_cast<int>(x), static_cast<int>(y));
        out[0] = ToByte(pixel, red);
        out[1] = ToByte(pixel, green);
        out[2] = ToByte(pixel, blue);
      }
    }
    return rgb;
  }

 private:
  XImage* image_;
};

}  // namespace

unsigned long HostWindowOf(void* native_window) { return qel::ui::GetX11WindowId(native_window); }

GrabStatus GrabClientArea(unsigned long host_window, std::unique_ptr<ClientAreaImage>& image) {
  if (!host_window) return GrabStatus::kRectQueryFailed;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return GrabStatus::kRectQueryFailed;
  for (int error = kFirstCoreError; error <= kLastCoreError; ++error) {
    XESetWireToError(display, error, DropError);
  }
  GrabStatus status = GrabStatus::kOk;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, host_window, &attributes)) {
    status = GrabStatus::kRectQueryFailed;
  } else if (attributes.map_state != IsViewable || attributes.width <= 0 ||
             attributes.height <= 0) {
    // An unmapped window is what a minimised one is on X.
    status = GrabStatus::kZeroSized;
  } else if (XImage* pixels = XGetImage(display, host_window, 0, 0,
                                        static_cast<unsigned>(attributes.width),
                                        static_cast<unsigned>(attributes.height), AllPlanes,
                                        ZPixmap)) {
    // The image is client memory: it outlives the connection.
    image = std::make_unique<XClientAreaImage>(pixels);
  } else {
    status = GrabStatus::kReadFailed;
  }
  XCloseDisplay(display);
  return status;
}

}  // namespace sorvane::screenshot::internal
