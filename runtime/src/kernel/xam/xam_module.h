#pragma once

// The built-in kernel module "xam.xex": a kernel module in the kernel
// state's module list, its export table, and the state of the XAM title
// loader, which the XAM loader exports read and write (they find the module
// through the kernel state by the name "xam.xex").
//
// Ownership: created once by the kernel's initialisation and held by the
// kernel state until it goes.
//
// Threads: constructed on the thread that sets the runtime up; the loader
// data is used by the loader exports on the calling guest thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kernel/module_export_table.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_module.h"

namespace qel::kernel::xam {

class XamModule : public system::KernelModule {
 public:
  // The module's guest path.
  static constexpr const char* kPath = "pl:\\xam.xex";

  // The title loader's state: launch data handed to the next title and the
  // title launch that was asked for.
  struct LoaderData {
    bool launch_data_present = false;
    std::vector<std::uint8_t> launch_data;
    std::uint32_t launch_flags = 0;
    std::string launch_path;
  };

  XamModule(Runtime* runtime, system::KernelState* kernel_state);
  ~XamModule() override;

  // Builds the table's rows on the first call, fills the empty slots of the
  // xam ordinal array from them and registers the array under "xam.xex".
  // Runs during runtime setup, on the thread that sets the runtime up.
  static void RegisterExportTable(runtime::ExportResolver* export_resolver);

  LoaderData& loader_data() { return loader_data_; }

  // The guest address of the online schema block, made by `create` on the
  // first call; racing first calls make one block.
  std::uint32_t OnlineSchema(const std::function<std::uint32_t()>& create);

 private:
  LoaderData loader_data_;
  std::mutex online_schema_mutex_;
  std::uint32_t online_schema_ = 0;  // guarded by online_schema_mutex_
};

// Adds one row to the xam ordinal array from outside the built-in table,
// replacing whatever its ordinal's slot held; returns the row, or null when
// it is refused (null, or an ordinal of 4096 and above). A row added before
// the table's registration keeps its slot.
runtime::Export* RegisterExport_xam(runtime::Export* export_entry);

// The source rows of the table, in ascending ordinal order.
std::span<const ExportTableRow> XamExportTableRows();

}  // namespace qel::kernel::xam
