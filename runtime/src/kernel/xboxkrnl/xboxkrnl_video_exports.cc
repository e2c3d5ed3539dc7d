/*
 * Implements the guest's Vd calls in three ways. Display queries go through VdQueryVideoMode and
 * derive their answers from the mode it fills in. Ring buffer, write-back and interrupt calls are
 * forwarded to the graphics system that GuestGraphicsSystem finds, and are dropped when it finds
 * none. The remaining calls write fixed words or command packets into guest buffers, or just
 * return a constant. RegisterVideoExports creates the exported variables, and each one must be
 * mapped and filled before the guest reads it.
 */
#include "kernel/xboxkrnl/xboxkrnl_video_exports.h"

#include <bit>
#include <cstring>

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/video_mode.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/video_mode.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr const char* kModuleName = "xboxkrnl.exe";
constexpr std::uint32_t kVariableAlignment = 32;
constexpr std::uint32_t kCalibrationLockSpinCount = 10000;

// Type-2 packets: the command processor skips them one dword at a time.
constexpr std::uint32_t kPm4NoOp = 0x80000000;
// A type-0 packet writing 6 registers from 0x4800 (texture fetch constant 0).
constexpr std::uint32_t kSwapFetchConstantHeader = 0x00054800;
// A type-3 packet, opcode 0x64 (the swap), with 4 body dwords.
constexpr std::uint32_t kSwapPacketHeader = 0xC0036400;
// This count must agree with the register count in kSwapFetchConstantHeader and with the swap
// packet's place at dword 7 of the block, right after the header and these six values.
constexpr std::uint32_t kFetchConstantDwords = 6;

constexpr std::uint32_t kSystemCommandBufferSize = 148;
constexpr std::uint32_t kSystemCommandBufferMagic = 0xBEEF0000;
constexpr std::uint32_t kSystemCommandBufferValue = 0xBEEF0001;

constexpr std::uint32_t kDisplayGammaType = 2;
// 2.2222223f, the console's display gamma power.
constexpr std::uint32_t kDisplayGammaPowerBits = 0x400E38E4;

// The page size only selects which heap serves the request; the request itself is 64 bytes.
constexpr std::uint32_t kPersistDisplaySize = 64;
constexpr std::uint32_t kPersistDisplayPageSize = 16 * 1024;

// Requires the kernel state to exist, since the pointer is used without a test.
memory::Memory* GuestMemory() { return system::kernel_state()->memory(); }

// The runtime's graphics system when it is the emulated GPU; null otherwise.
graphics::GraphicsSystem* GuestGraphicsSystem() {
  // Null comes back both when there is no runtime and when the cast fails; dynamic_cast also turns
  // a null graphics system into null. Callers therefore need just one test.
  Runtime* runtime = system::kernel_state()->runtime();
  if (runtime == nullptr) return nullptr;
  return dynamic_cast<graphics::GraphicsSystem*>(runtime->graphics_system());
}

// Takes guest storage from the physical system heap and binds it to the export's ordinal, so that
// the guest and the runtime use the same address. A result of 0 means there is no storage, and
// callers test for it before they write a first value.
std::uint32_t AllocateVariable(runtime::ExportResolver* export_resolver, memory::Memory* memory,
                               std::uint16_t ordinal, std::uint32_t size) {
  const std::uint32_t address =
      memory->SystemHeapAlloc(size, kVariableAlignment, memory::kSystemHeapPhysical);
  export_resolver->SetVariableMapping(kModuleName, ordinal, address);
  return address;
}

// Builds the flags from independent tests that add up. A widescreen mode 1280 wide gives 1 + 2 =
// 3, a widescreen mode 1920 wide gives 1 + 2 + 4 = 7, and a mode 640 wide that is not widescreen
// gives 0. Bit 4 never appears without bit 2, because its threshold is the higher one.
std::uint32_t VideoFlags(const system::X_VIDEO_MODE& mode) {
  std::uint32_t flags = mode.is_widescreen ? 1u : 0u;
  if (mode.display_width >= 1024) flags |= 2u;
  if (mode.display_width >= 1920) flags |= 4u;
  return flags;
}

}  // namespace

// Takes a plain host pointer, so code in the runtime can pass a local variable, as two exports
// below do. A null pointer is ignored.
void VdQueryVideoMode(system::X_VIDEO_MODE* mode) {
  if (mode) graphics::QueryGuestVideoMode(*mode);
}

void VdQueryVideoMode_entry(MappedPtr<system::X_VIDEO_MODE> mode) { VdQueryVideoMode(mode); }

// Queries the mode into a local first and then spreads its size over the record, so every size
// field comes from one query.
void VdGetCurrentDisplayInformation_entry(MappedPtr<X_DISPLAY_INFO> info) {
  if (!info) return;
  system::X_VIDEO_MODE mode;
  VdQueryVideoMode(&mode);
  const std::uint32_t width = mode.display_width;
  const std::uint32_t height = mode.display_height;
  // The record holds some sizes in 16 bits and others in 32, so the narrow copies are made once
  // here.
  const auto width16 = static_cast<std::uint16_t>(width);
  const auto height16 = static_cast<std::uint16_t>(height);
  // The clearing has to come before the stores: it gives the reserved ranges a defined zero, and
  // done later it would wipe the results.
  std::memset(info.get(), 0, sizeof(X_DISPLAY_INFO));
  info->front_buffer_width = width16;
  info->front_buffer_height = height16;
  info->display_width = width;
  info->display_height = height;
  info->output_width = width;
  info->output_height = height;
  info->unknown_0x20 = 1;
  info->unknown_0x30 = 1;
  // Integer division drops any remainder. A 1280 by 720 mode reports 320 by 180 in both quarter
  // pairs.
  info->quarter_width_0 = static_cast<std::uint16_t>(width / 4);
  info->quarter_height_0 = static_cast<std::uint16_t>(height / 4);
  info->quarter_width_1 = static_cast<std::uint16_t>(width / 4);
  info->quarter_height_1 = static_cast<std::uint16_t>(height / 4);
  info->scaled_width = width16;
  info->scaled_height = height16;
  info->refresh_rate = static_cast<float>(mode.refresh_rate);
  info->display_width_0x56 = width16;
}

std::uint32_t VdQueryVideoFlags_entry() {
  system::X_VIDEO_MODE mode;
  VdQueryVideoMode(&mode);
  return VideoFlags(mode);
}

void VdGetCurrentDisplayGamma_entry(MappedPtr<endian_store<std::uint32_t>> type,
                                    MappedPtr<endian_store<float>> power) {
  // The two outputs are independent, so a guest may pass null for either one.
  if (type) *type = kDisplayGammaType;
  // Casting from the stored bits gives the exact float, with no rounding of a decimal literal
  // involved.
  if (power) *power = std::bit_cast<float>(kDisplayGammaPowerBits);
}

void VdSetGraphicsInterruptCallback_entry(std::uint32_t callback, std::uint32_t user_data) {
  if (graphics::GraphicsSystem* graphics_system = GuestGraphicsSystem()) {
    graphics_system->SetInterruptCallback(callback, user_data);
  }
}

// Passes the address and the base-2 logarithm of the size on as received; nothing is checked or
// translated at this point.
void VdInitializeRingBuffer_entry(std::uint32_t ptr, std::uint32_t size_log2) {
  if (graphics::GraphicsSystem* graphics_system = GuestGraphicsSystem()) {
    graphics_system->InitializeRingBuffer(ptr, size_log2);
  }
}

void VdEnableRingBufferRPtrWriteBack_entry(std::uint32_t ptr, std::uint32_t block_size_log2) {
  if (graphics::GraphicsSystem* graphics_system = GuestGraphicsSystem()) {
    graphics_system->EnableReadPointerWriteBack(ptr, block_size_log2);
  }
}

void VdGetSystemCommandBuffer_entry(MappedPtr<std::uint8_t> buffer,
                                    MappedPtr<endian_store<std::uint32_t>> value) {
  if (buffer) {
    // Clears 148 bytes whatever the guest passed, so its buffer must be at least that long. The
    // marker then goes into the first four bytes in the guest's byte order, which is why it
    // follows the clearing.
    std::memset(buffer.get(), 0, kSystemCommandBufferSize);
    StoreBigEndian<std::uint32_t>(buffer.get(), kSystemCommandBufferMagic);
  }
  if (value) *value = kSystemCommandBufferValue;
}

void VdSetSystemCommandBufferGpuIdentifierAddress_entry(std::uint32_t /*address*/) {}

// The scaler is not emulated: its command buffer is filled with no-ops.
std::uint32_t VdInitializeScalerCommandBuffer_entry(
    std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
    std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
    MappedPtr<endian_store<std::uint32_t>> buffer, std::uint32_t dword_count) {
  // The guest's buffer must hold dword_count dwords. Filling all of them matters because the
  // command processor may walk the whole range, and old contents could be read as packets. The
  // count is returned even when the buffer is null.
  if (buffer) {
    for (std::uint32_t i = 0; i < dword_count; ++i) buffer[i] = kPm4NoOp;
  }
  return dword_count;
}

// The swap block loads texture fetch constant 0 with the front buffer and
// then names it again in the swap packet, which the command processor hands
// to the backend's swap.
void VdSwap_entry(MappedPtr<endian_store<std::uint32_t>> buffer,
                  MappedPtr<endian_store<std::uint32_t>> fetch, std::uint32_t, std::uint32_t,
                  std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                  MappedPtr<endian_store<std::uint32_t>> width,
                  MappedPtr<endian_store<std::uint32_t>> height) {
  if (!buffer || !fetch) return;
  std::uint32_t fetch_constant[kFetchConstantDwords];
  // The constant is copied to host order before the block is cleared, so it survives even if the
  // two guest ranges overlap. The copy also leaves the guest's own constant unchanged when the
  // address is replaced below.
  for (std::uint32_t i = 0; i < kFetchConstantDwords; ++i) fetch_constant[i] = fetch[i];

  // The upper 20 bits of the second word hold the page address and the lower 12 hold other fields,
  // so the mask isolates the address for translation.
  const std::uint32_t virtual_address = fetch_constant[1] & 0xFFFFF000;
  const std::uint32_t physical_address = GuestMemory()->GetPhysicalAddress(virtual_address);
  // On failure the guest's command buffer is left untouched, since nothing has been written to it
  // yet.
  if (physical_address == 0xFFFFFFFF) {
    QEL_LOG_ERROR(log::krnl(), "VdSwap: Invalid front buffer virtual address 0x{:08X}",
                  virtual_address);
    return;
  }
  // Only the page bits change. If 0xA5C01086 has its page translated to 0x05C01000, the new word
  // is 0x05C01086, with the low bits 0x086 kept.
  fetch_constant[1] = (fetch_constant[1] & 0xFFF) | (physical_address & 0xFFFFF000);

  // The block takes a fixed 64 dwords, 256 bytes, and the guest must have reserved that much.
  std::memset(buffer.get(), 0, kSwapBlockDwords * sizeof(std::uint32_t));
  buffer[0] = kSwapFetchConstantHeader;
  for (std::uint32_t i = 0; i < kFetchConstantDwords; ++i) buffer[1 + i] = fetch_constant[i];
  // The first packet fills dwords 0 to 6, one header and six values, so the second starts at 7.
  // Its header's count field is 3, one less than the four body dwords at 8 to 11.
  buffer[7] = kSwapPacketHeader;
  buffer[8] = kSwapMarker;
  buffer[9] = physical_address;
  // A null size pointer puts 0 into the packet instead of stopping the swap.
  buffer[10] = width ? std::uint32_t{*width} : 0;
  buffer[11] = height ? std::uint32_t{*height} : 0;
  // The remaining 52 dwords become no-ops, so the command processor can pass over the padding to
  // whatever follows the block.
  for (std::uint32_t i = 12; i < kSwapBlockDwords; ++i) buffer[i] = kPm4NoOp;
}

std::uint32_t VdPersistDisplay_entry(std::uint32_t /*unknown*/,
                                     MappedPtr<endian_store<std::uint32_t>> out_address) {
  if (out_address) {
    std::uint32_t address = 0;
    memory::BaseHeap* heap = GuestMemory()->LookupHeapByType(true, kPersistDisplayPageSize);
    // A missing heap and a failed allocation end the same way: the guest receives address 0. The
    // return value is 1 in both cases, so only the address shows the failure.
    if (heap == nullptr ||
        !heap->Alloc(kPersistDisplaySize, kVariableAlignment,
                     memory::kAllocReserve | memory::kAllocCommit, 0, false, &address)) {
      address = 0;
    }
    *out_address = address;
  }
  return 1;
}

// From here to VdShutdownEngines the exports ignore their arguments and touch no state, so
// repeated calls and unusual values give the same fixed answers.
std::uint32_t VdInitializeEngines_entry(std::uint32_t, std::uint32_t, std::uint32_t,
                                        std::uint32_t, std::uint32_t) {
  return 1;
}
std::uint32_t VdIsHSIOTrainingSucceeded_entry() { return 1; }
std::uint32_t VdGetGraphicsAsicID_entry() { return 0x11; }
std::uint32_t VdSetDisplayMode_entry(std::uint32_t) { return 0; }
std::uint32_t VdSetDisplayModeOverride_entry(std::uint32_t, std::uint32_t, std::uint32_t,
                                             std::uint32_t, std::uint32_t) {
  return 0;
}
std::uint32_t VdEnableDisableClockGating_entry(std::uint32_t) { return 0; }
// The second argument names the scaling record; nothing here scales.
std::uint32_t VdCallGraphicsNotificationRoutines_entry(std::uint32_t, std::uint32_t) { return 0; }
std::uint32_t VdRetrainEDRAMWorker_entry(std::uint32_t) { return 0; }
std::uint32_t VdRetrainEDRAM_entry(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::uint32_t) {
  return 0;
}
void VdShutdownEngines_entry() {}

// Binds each guest-visible name to its entry function. The entries take the marshalled guest
// arguments, which keeps the plain VdQueryVideoMode name free for host callers.
QEL_EXPORT(VdQueryVideoMode, VdQueryVideoMode_entry);
QEL_EXPORT(VdGetCurrentDisplayInformation, VdGetCurrentDisplayInformation_entry);
QEL_EXPORT(VdQueryVideoFlags, VdQueryVideoFlags_entry);
QEL_EXPORT(VdGetCurrentDisplayGamma, VdGetCurrentDisplayGamma_entry);
QEL_EXPORT(VdSetGraphicsInterruptCallback, VdSetGraphicsInterruptCallback_entry);
QEL_EXPORT(VdInitializeRingBuffer, VdInitializeRingBuffer_entry);
QEL_EXPORT(VdEnableRingBufferRPtrWriteBack, VdEnableRingBufferRPtrWriteBack_entry);
QEL_EXPORT(VdGetSystemCommandBuffer, VdGetSystemCommandBuffer_entry);
QEL_EXPORT(VdSetSystemCommandBufferGpuIdentifierAddress,
           VdSetSystemCommandBufferGpuIdentifierAddress_entry);
QEL_EXPORT(VdInitializeScalerCommandBuffer, VdInitializeScalerCommandBuffer_entry);
QEL_EXPORT(VdSwap, VdSwap_entry);
QEL_EXPORT(VdPersistDisplay, VdPersistDisplay_entry);
QEL_EXPORT(VdInitializeEngines, VdInitializeEngines_entry);
QEL_EXPORT(VdIsHSIOTrainingSucceeded, VdIsHSIOTrainingSucceeded_entry);
QEL_EXPORT(VdGetGraphicsAsicID, VdGetGraphicsAsicID_entry);
QEL_EXPORT(VdSetDisplayMode, VdSetDisplayMode_entry);
QEL_EXPORT(VdSetDisplayModeOverride, VdSetDisplayModeOverride_entry);
QEL_EXPORT(VdEnableDisableClockGating, VdEnableDisableClockGating_entry);
QEL_EXPORT(VdCallGraphicsNotificationRoutines, VdCallGraphicsNotificationRoutines_entry);
QEL_EXPORT(VdRetrainEDRAMWorker, VdRetrainEDRAMWorker_entry);
QEL_EXPORT(VdRetrainEDRAM, VdRetrainEDRAM_entry);
QEL_EXPORT(VdShutdownEngines, VdShutdownEngines_entry);

// Display, scaler, closed-caption, copy-protection and HDMI services the
// runtime has no use for: each logs its name and leaves the guest as it was.

void RegisterVideoExports(runtime::ExportResolver* export_resolver,
                          system::KernelState* kernel_state) {
  memory::Memory* memory = kernel_state->memory();

  for (std::uint16_t ordinal : {kOrdinalVdGlobalDevice, kOrdinalVdGlobalXamDevice}) {
    const std::uint32_t address = AllocateVariable(export_resolver, memory, ordinal, 4);
    // The new storage is given its value here through the host view of the guest address. Without
    // storage the write is skipped.
    if (address) StoreBigEndian<std::uint32_t>(memory->TranslateVirtual(address), 0);
  }

  const std::uint32_t clock = AllocateVariable(export_resolver, memory, kOrdinalVdGpuClockInMHz, 4);
  if (clock) StoreBigEndian<std::uint32_t>(memory->TranslateVirtual(clock), kGpuClockInMHz);

  const std::uint32_t lock = AllocateVariable(
      export_resolver, memory, kOrdinalVdHSIOCalibrationLock, sizeof(X_RTL_CRITICAL_SECTION));
  if (lock) {
    // The initializer receives the lock twice, as a host pointer to write through and as the guest
    // address of the same record.
    plRtlInitializeCriticalSectionAndSpinCount(
        memory->TranslateVirtual<X_RTL_CRITICAL_SECTION*>(lock), lock, kCalibrationLockSpinCount);
  }
}

}  // namespace qel::kernel::xboxkrnl
