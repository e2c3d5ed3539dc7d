#pragma once

// The built-in kernel module "xboxkrnl.exe": a kernel module in the kernel
// state's module list, its export table, and the kernel's exported data in
// guest memory: the hardware and version records, the command line, the
// debug and certificate monitor words, the two module variables the kernel
// state fills when the executable is set, the object-type pointers into the
// kernel guest globals block, and the millisecond timestamp bundle that a
// 1 ms host timer keeps current.
//
// Ownership: created once by the kernel's initialisation; the guest blocks of
// its variables are never freed. The timestamp timer runs from construction
// until the module is destroyed.
//
// Threads: constructed on the thread that sets the runtime up. The timer
// callback runs on the timer-queue thread and writes one aligned 32-bit word
// atomically; guest threads read it without a lock.

#include <memory>
#include <span>
#include <string_view>

#include "kernel/module_export_table.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_module.h"

namespace qel::thread {
class HighResolutionTimer;
}  // namespace qel::thread

namespace qel::kernel::xboxkrnl {

// Ordinals of the variables the module's construction maps.
inline constexpr std::uint16_t kOrdinalExConsoleGameRegion = 0x0C;
inline constexpr std::uint16_t kOrdinalExEventObjectType = 0x0E;
inline constexpr std::uint16_t kOrdinalExMutantObjectType = 0x12;
inline constexpr std::uint16_t kOrdinalExSemaphoreObjectType = 0x17;
inline constexpr std::uint16_t kOrdinalExThreadObjectType = 0x1B;
inline constexpr std::uint16_t kOrdinalExTimerObjectType = 0x1C;
inline constexpr std::uint16_t kOrdinalIoCompletionObjectType = 0x36;
inline constexpr std::uint16_t kOrdinalIoDeviceObjectType = 0x3A;
inline constexpr std::uint16_t kOrdinalIoFileObjectType = 0x3E;
inline constexpr std::uint16_t kOrdinalKeDebugMonitorData = 0x59;
inline constexpr std::uint16_t kOrdinalKeTimeStampBundle = 0xAD;
inline constexpr std::uint16_t kOrdinalObDirectoryObjectType = 0x106;
inline constexpr std::uint16_t kOrdinalObSymbolicLinkObjectType = 0x112;
inline constexpr std::uint16_t kOrdinalXboxHardwareInfo = 0x156;
inline constexpr std::uint16_t kOrdinalXboxKrnlVersion = 0x158;
inline constexpr std::uint16_t kOrdinalXexExecutableModuleHandle = 0x193;
inline constexpr std::uint16_t kOrdinalExLoadedCommandLine = 0x1AE;
inline constexpr std::uint16_t kOrdinalExLoadedImageName = 0x1AF;
inline constexpr std::uint16_t kOrdinalKeCertMonitorData = 0x266;
inline constexpr std::uint16_t kOrdinalUsbdBootEnumerationDoneEvent = 0x2DB;

class XboxkrnlModule : public system::KernelModule {
 public:
  // The module's guest path.
  static constexpr const char* kPath = "pl:\\xboxkrnl.exe";

  // Registers the export table, the video variables and the module's own
  // variables, in the order that fixes their guest addresses, and starts the
  // timestamp timer. Reads the settings cl, kernel_debug_monitor and
  // kernel_cert_monitor once, here.
  XboxkrnlModule(Runtime* runtime, system::KernelState* kernel_state);
  // Stops the timestamp timer first: no callback runs afterwards.
  ~XboxkrnlModule() override;

  // Builds the table's rows on the first call, fills the empty slots of the
  // xboxkrnl ordinal array from them and registers the array under
  // "xboxkrnl.exe". Runs during runtime setup, on the thread that sets the
  // runtime up.
  static void RegisterExportTable(runtime::ExportResolver* export_resolver);

  // Graphics-debugger commands are not supported: always false.
  bool SendPIXCommand(std::string_view command);

 private:
  std::unique_ptr<thread::HighResolutionTimer> timestamp_timer_;
};

// Adds one row to the xboxkrnl ordinal array from outside the built-in table,
// replacing whatever its ordinal's slot held; returns the row, or null when
// it is refused (null, or an ordinal of 4096 and above). A row added before
// the table's registration keeps its slot.
runtime::Export* RegisterExport_xboxkrnl(runtime::Export* export_entry);

// The source rows of the table, in ascending ordinal order.
std::span<const ExportTableRow> XboxkrnlExportTableRows();

}  // namespace qel::kernel::xboxkrnl
