#include "kernel/xboxkrnl/xboxkrnl_module.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "kernel/xboxkrnl/xboxkrnl_video_exports.h"
#include "qel/core/atomic.h"
#include "qel/core/byte_order.h"
#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/timer_queue.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

QEL_DEFINE_BOOL(log_high_frequency_kernel_calls, false, "Kernel",
                "Log kernel calls with the kHighFrequency tag");
QEL_DEFINE_STRING(cl, "", "Kernel", "Specify additional command-line provided to guest");
QEL_DEFINE_BOOL(kernel_debug_monitor, false, "Kernel", "Enable debug monitor");
QEL_DEFINE_BOOL(kernel_cert_monitor, false, "Kernel", "Enable cert monitor");

namespace qel::kernel::xboxkrnl {

namespace {

constexpr const char* kModuleName = "xboxkrnl.exe";
constexpr std::uint32_t kVariableAlignment = 32;

// The guest command line starts with the executable's name in quotes.
constexpr std::string_view kCommandLineImage = "\"default.xex\"";
constexpr std::uint32_t kCommandLineBlock = 1024;

constexpr std::uint8_t kKernelVersion[8] = {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00};

constexpr std::uint32_t kTimeStampBundleSize = 24;
constexpr std::uint32_t kTimeStampTickCountOffset = 16;

// Created on first use, so rows added by other files' static initialisers
// find the array whatever the order of initialisation.
ModuleExportTable& ExportTable() {
  static ModuleExportTable table("xboxkrnl.exe", XboxkrnlExportTableRows());
  return table;
}

// Object-type variables and their place in the kernel guest globals block.
struct ObjectTypeVariable {
  std::uint16_t ordinal;
  std::uint32_t offset;
};
constexpr ObjectTypeVariable kObjectTypeVariables[] = {
    {kOrdinalExThreadObjectType, 0x000},
    {kOrdinalExEventObjectType, 0x01C},
    {kOrdinalExMutantObjectType, 0x038},
    {kOrdinalExSemaphoreObjectType, 0x054},
    {kOrdinalExTimerObjectType, 0x070},
    {kOrdinalIoCompletionObjectType, 0x08C},
    {kOrdinalIoDeviceObjectType, 0x0A8},
    {kOrdinalIoFileObjectType, 0x0C4},
    {kOrdinalObDirectoryObjectType, 0x0E0},
    {kOrdinalObSymbolicLinkObjectType, 0x0FC},
    {kOrdinalUsbdBootEnumerationDoneEvent, 0x254},
};

// One atomic word: guest threads read the tick count without a lock.
void StoreTickCount(std::uint8_t* host_address, std::uint32_t milliseconds) {
  thread::atomic_store_release(static_cast<std::int32_t>(ByteSwap(milliseconds)),
                               reinterpret_cast<volatile std::int32_t*>(host_address));
}

}  // namespace

XboxkrnlModule::XboxkrnlModule(Runtime* /*runtime*/, system::KernelState* kernel_state)
    : KernelModule(kernel_state, kPath) {
  RegisterExportTable(export_resolver_);
  RegisterVideoExports(export_resolver_, kernel_state);

  memory::Memory* guest_memory = memory_;
  // Allocations come zero-filled from the system heap; a failed one gives
  // address 0, which is mapped as such and never written.
  auto allocate = [&](std::uint16_t ordinal, std::uint32_t size) -> std::uint8_t* {
    const std::uint32_t address =
        guest_memory->SystemHeapAlloc(size, kVariableAlignment, memory::kSystemHeapVirtual);
    export_resolver_->SetVariableMapping(kModuleName, ordinal, address);
    if (address == 0) return nullptr;
    guest_memory->Zero(address, size);
    return guest_memory->TranslateVirtual(address);
  };
  auto guest_address = [&](const std::uint8_t* host) {
    return guest_memory->HostToGuestVirtual(host);
  };

  // A monitor word points at the block right after itself when the monitor is on.
  const bool debug_monitor = QEL_FLAG(kernel_debug_monitor);
  if (std::uint8_t* block = allocate(kOrdinalKeDebugMonitorData, debug_monitor ? 40 : 4)) {
    StoreBigEndian<std::uint32_t>(block, debug_monitor ? guest_address(block) + 4 : 0);
  }
  const bool cert_monitor = QEL_FLAG(kernel_cert_monitor);
  if (std::uint8_t* block = allocate(kOrdinalKeCertMonitorData, cert_monitor ? 8 : 4)) {
    StoreBigEndian<std::uint32_t>(block, cert_monitor ? guest_address(block) + 4 : 0);
  }

  if (std::uint8_t* block = allocate(kOrdinalXboxHardwareInfo, 16)) {
    StoreBigEndian<std::uint32_t>(block, 0x00000020);
    block[4] = 6;
  }
  if (std::uint8_t* block = allocate(kOrdinalExConsoleGameRegion, 4)) {
    StoreBigEndian<std::uint32_t>(block, 0xFFFFFFFF);
  }
  // Filled by the kernel state when the executable module is set.
  allocate(kOrdinalXexExecutableModuleHandle, 4);
  allocate(kOrdinalExLoadedImageName, 256);

  // The zero bytes after the text terminate it; the block always has some.
  std::string command_line(kCommandLineImage);
  const std::string extra = QEL_FLAG(cl).get();
  if (!extra.empty()) command_line += " " + extra;
  const auto command_line_size = static_cast<std::uint32_t>(
      command_line.size() / kCommandLineBlock * kCommandLineBlock + kCommandLineBlock);
  if (std::uint8_t* block = allocate(kOrdinalExLoadedCommandLine, command_line_size)) {
    std::memcpy(block, command_line.data(), command_line.size());
  }

  if (std::uint8_t* block = allocate(kOrdinalXboxKrnlVersion, sizeof(kKernelVersion))) {
    std::memcpy(block, kKernelVersion, sizeof(kKernelVersion));
  }

  if (std::uint8_t* block = allocate(kOrdinalKeTimeStampBundle, kTimeStampBundleSize)) {
    std::uint8_t* tick_count = block + kTimeStampTickCountOffset;
    StoreTickCount(tick_count, chrono::Clock::QueryGuestUptimeMillis());
    // Guest code reads a current millisecond time from memory, without a
    // kernel call; the callback does nothing else.
    timestamp_timer_ = thread::HighResolutionTimer::CreateRepeating(
        std::chrono::milliseconds(1),
        [tick_count] { StoreTickCount(tick_count, chrono::Clock::QueryGuestUptimeMillis()); });
  }

  const std::uint32_t globals = kernel_state->guest_globals_address();
  for (const ObjectTypeVariable& variable : kObjectTypeVariables) {
    export_resolver_->SetVariableMapping(kModuleName, variable.ordinal, globals + variable.offset);
  }
}

XboxkrnlModule::~XboxkrnlModule() { timestamp_timer_.reset(); }

void XboxkrnlModule::RegisterExportTable(runtime::ExportResolver* export_resolver) {
  ExportTable().Register(export_resolver);
}

bool XboxkrnlModule::SendPIXCommand(std::string_view /*command*/) { return false; }

runtime::Export* RegisterExport_xboxkrnl(runtime::Export* export_entry) {
  return ExportTable().AddExport(export_entry);
}

}  // namespace qel::kernel::xboxkrnl
