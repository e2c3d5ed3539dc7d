#pragma once

// The xboxkrnl video exports (the Vd functions) and their kernel variables.
//
// They answer the guest's questions about the display from the runtime's
// settings, hand the guest's GPU ring buffer, read-pointer write-back and
// interrupt callback to the runtime's graphics system, and build the swap
// block that the guest's graphics library places at the end of each frame's
// command stream. The GPU calls go to the runtime's graphics system when it
// is a qel::graphics::GraphicsSystem; with none, or another kind, they do
// nothing.
//
// Threads: the exports run on the calling guest thread and touch only the
// guest memory their arguments name; RegisterVideoExports runs on the thread
// that sets the runtime up.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"

namespace qel::runtime {
class ExportResolver;
}  // namespace qel::runtime

namespace qel::system {
class KernelState;
struct X_VIDEO_MODE;
}  // namespace qel::system

namespace qel::kernel::xboxkrnl {

inline constexpr std::uint16_t kOrdinalVdGlobalDevice = 0x1BE;
inline constexpr std::uint16_t kOrdinalVdGlobalXamDevice = 0x1BF;
inline constexpr std::uint16_t kOrdinalVdGpuClockInMHz = 0x1C0;
inline constexpr std::uint16_t kOrdinalVdHSIOCalibrationLock = 0x1C1;

// The GPU clock the guest is told.
inline constexpr std::uint32_t kGpuClockInMHz = 500;

// The swap block VdSwap writes into the guest's command buffer.
inline constexpr std::uint32_t kSwapBlockDwords = 64;
// "SWAP", the marker of the swap packet's first body word.
inline constexpr std::uint32_t kSwapMarker = 0x53574150;

// What VdGetCurrentDisplayInformation reports: the display size of the
// video mode in several places, a quarter of it, and the refresh rate.
struct X_DISPLAY_INFO {
  endian_store<std::uint16_t> front_buffer_width;
  endian_store<std::uint16_t> front_buffer_height;
  std::uint8_t reserved_0x04[12];
  endian_store<std::uint32_t> display_width;
  endian_store<std::uint32_t> display_height;
  endian_store<std::uint32_t> output_width;
  endian_store<std::uint32_t> output_height;
  endian_store<std::uint32_t> unknown_0x20;
  std::uint8_t reserved_0x24[12];
  endian_store<std::uint32_t> unknown_0x30;
  std::uint8_t reserved_0x34[12];
  endian_store<std::uint16_t> quarter_width_0;
  endian_store<std::uint16_t> quarter_height_0;
  endian_store<std::uint16_t> quarter_width_1;
  endian_store<std::uint16_t> quarter_height_1;
  endian_store<std::uint16_t> scaled_width;
  endian_store<std::uint16_t> scaled_height;
  endian_store<float> refresh_rate;
  std::uint8_t reserved_0x50[6];
  endian_store<std::uint16_t> display_width_0x56;
};
static_assert(sizeof(X_DISPLAY_INFO) == 88);
static_assert(offsetof(X_DISPLAY_INFO, display_width) == 16);
static_assert(offsetof(X_DISPLAY_INFO, unknown_0x30) == 48);
static_assert(offsetof(X_DISPLAY_INFO, quarter_width_0) == 64);
static_assert(offsetof(X_DISPLAY_INFO, refresh_rate) == 76);
static_assert(offsetof(X_DISPLAY_INFO, display_width_0x56) == 86);

// Fills the guest video mode from the settings (qel::graphics::
// QueryGuestVideoMode); the system library's exports call it too.
void VdQueryVideoMode(system::X_VIDEO_MODE* mode);

// Gives VdGlobalDevice (0), VdGlobalXamDevice (0), VdGpuClockInMHz (500) and
// VdHSIOCalibrationLock (a free critical section, spin count 10000) their
// storage in the physical system heap, in that order. Runs on the thread that
// sets the runtime up, while the xboxkrnl module is constructed.
void RegisterVideoExports(runtime::ExportResolver* export_resolver,
                          system::KernelState* kernel_state);

}  // namespace qel::kernel::xboxkrnl
