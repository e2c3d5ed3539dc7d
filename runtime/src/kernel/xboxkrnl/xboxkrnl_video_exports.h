#pragma once

// The xboxkrnl video exports (the Vd functions) and their kernel variables.
//
// What is here is what the xboxkrnl module's set-up needs: the four video
// variables. The exports themselves join this file with the graphics
// system's services.

#include <cstdint>

namespace qel::runtime {
class ExportResolver;
}  // namespace qel::runtime

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::kernel::xboxkrnl {

inline constexpr std::uint16_t kOrdinalVdGlobalDevice = 0x1BE;
inline constexpr std::uint16_t kOrdinalVdGlobalXamDevice = 0x1BF;
inline constexpr std::uint16_t kOrdinalVdGpuClockInMHz = 0x1C0;
inline constexpr std::uint16_t kOrdinalVdHSIOCalibrationLock = 0x1C1;

// The GPU clock the guest is told.
inline constexpr std::uint32_t kGpuClockInMHz = 500;

// Gives VdGlobalDevice (0), VdGlobalXamDevice (0), VdGpuClockInMHz (500) and
// VdHSIOCalibrationLock (a free critical section, spin count 10000) their
// storage in the physical system heap, in that order. Runs on the thread that
// sets the runtime up, while the xboxkrnl module is constructed.
void RegisterVideoExports(runtime::ExportResolver* export_resolver,
                          system::KernelState* kernel_state);

}  // namespace qel::kernel::xboxkrnl
