#include "kernel/xboxkrnl/xboxkrnl_video_exports.h"

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"
#include "qel/core/byte_order.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_state.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr const char* kModuleName = "xboxkrnl.exe";
constexpr std::uint32_t kVariableAlignment = 32;
constexpr std::uint32_t kCalibrationLockSpinCount = 10000;

std::uint32_t AllocateVariable(runtime::ExportResolver* export_resolver, memory::Memory* memory,
                               std::uint16_t ordinal, std::uint32_t size) {
  const std::uint32_t address =
      memory->SystemHeapAlloc(size, kVariableAlignment, memory::kSystemHeapPhysical);
  export_resolver->SetVariableMapping(kModuleName, ordinal, address);
  return address;
}

}  // namespace

void RegisterVideoExports(runtime::ExportResolver* export_resolver,
                          system::KernelState* kernel_state) {
  memory::Memory* memory = kernel_state->memory();

  for (std::uint16_t ordinal : {kOrdinalVdGlobalDevice, kOrdinalVdGlobalXamDevice}) {
    const std::uint32_t address = AllocateVariable(export_resolver, memory, ordinal, 4);
    if (address) StoreBigEndian<std::uint32_t>(memory->TranslateVirtual(address), 0);
  }

  const std::uint32_t clock = AllocateVariable(export_resolver, memory, kOrdinalVdGpuClockInMHz, 4);
  if (clock) StoreBigEndian<std::uint32_t>(memory->TranslateVirtual(clock), kGpuClockInMHz);

  const std::uint32_t lock = AllocateVariable(
      export_resolver, memory, kOrdinalVdHSIOCalibrationLock, sizeof(X_RTL_CRITICAL_SECTION));
  if (lock) {
    plRtlInitializeCriticalSectionAndSpinCount(
        memory->TranslateVirtual<X_RTL_CRITICAL_SECTION*>(lock), lock, kCalibrationLockSpinCount);
  }
}

}  // namespace qel::kernel::xboxkrnl
