#pragma once

// The photo flow: keeps the game's photos working while the native
// renderer replaces the frame. The game reads a resolved 1152 x 640
// screenshot target out of guest memory; with the emulated draws suppressed
// nothing fills it. During a flow either the native grab fills it from the
// native output (downsampled on the GPU, read back double-buffered, tiled
// and written by the CPU), or the forced-readback window relaxes the
// backend so that the emulated pipeline renders and reads the small
// resolves back itself. Around each grab request a shutter burst lifts the
// suppression for the frames the game composes its card from.
//
// Backend settings change only through the setting holds (suppression,
// synchronous compilation) or by the save-and-restore rule below (readback
// length, half-pixel offset); a user's change in between stays unless the
// restore overwrites it.
//
// Threads: everything runs on the "GPU Commands" thread inside the frame
// callback; the published flow flag (the capture's PhotoFlowActive) and
// NativeGrabArmed are atomics read elsewhere. Times are the capture clock's
// nanoseconds (CaptureClockNs), the clock of the photo stamps.

#include <cstdint>
#include <vector>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

// The guest's screenshot target and the object that describes it.
inline constexpr std::uint32_t kGrabWidth = 1152;
inline constexpr std::uint32_t kGrabHeight = 640;
inline constexpr std::uint32_t kGrabRowPitch = kGrabWidth * 4;
inline constexpr std::uint32_t kGrabBytes = kGrabRowPitch * kGrabHeight;  // 0x2D0000
inline constexpr std::uint32_t kGrabTargetPhysical = 0x04911000;
inline constexpr std::uint32_t kGrabTargetAddress = 0xA0000000 | kGrabTargetPhysical;
inline constexpr std::uint32_t kGrabObjectPointer = 0x83083C5C;
inline constexpr std::uint32_t kGrabObjectWidthOffset = 380;
inline constexpr std::uint32_t kGrabObjectHeightOffset = 384;

// What the yield rules say of the photo display card: whether the frame is
// being yielded to it, and when the last yield ended (-1: never).
struct PhotoCardState {
  bool yielded = false;
  std::int64_t resume_ns = -1;
};
using PhotoCardQuery = PhotoCardState (*)();
// Null (the default): the yield rules' own answer; tests put their own.
void SetPhotoCardQuery(PhotoCardQuery query);

// The clock of the photo stamps.
std::int64_t PhotoClockNs();

// Once per frame while the guest memory base is known.
void UpdatePhotoGrabWindow(std::int64_t now_ns);

// The native grab step, after the frame's post-processing: collects the
// newest finished readback into guest memory and records the next one.
// `output_state` is the output's state on entry; the output leaves as
// render target with the frame's viewport and scissor.
void GrabNativePhoto(const qel::graphics::NativeGuestOutputRenderContext& context,
                     const std::uint8_t* base, qel::graphics::nrhi::ResourceState& output_state,
                     std::int64_t now_ns);

// The centred 16:9 part of an output of this aspect (width over height):
// scale and offset of the x texture coordinate.
struct GrabCrop {
  float scale_x = 1.0f;
  float offset_x = 0.0f;
};
GrabCrop GrabCropForAspect(double aspect);

// Converts 1152 x 640 readback pixels of `format` (rows tightly packed)
// into the guest's tiled big-endian 0xFFRRGGBB layout; false, `tiled`
// untouched, for a format it cannot read (RGB10A2 and RGBA8 only).
bool TileGrabPixels(const std::uint8_t* pixels, qel::graphics::nrhi::Format format,
                    std::vector<std::uint8_t>& tiled);

// Destroys the two readback buffers (made again at the next grab), for a
// device that goes away.
void DropPhotoGrabBuffers(qel::graphics::nrhi::Device& device);

bool NativeGrabArmed();
// Whether the forced-readback window is armed, the burst open, the native
// grab disabled for the process (tests and diagnostics).
bool PhotoWindowArmed();
bool ShutterBurstOpen();
bool NativeGrabDisabled();
std::uint32_t NativeGrabFrames();

}  // namespace sorvane::native_scene
