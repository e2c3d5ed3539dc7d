#include <gtest/gtest.h>

#include <cstdio>

#include "kernel/xam/xam_module.h"
#include "kernel/xbdm/xbdm_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "qel/system/export_resolver.h"
#include "qel_test/log_capture.h"

namespace {

using qel::runtime::Export;
using qel::runtime::ExportResolver;

Export MakeRow(std::uint32_t ordinal, const char* name) {
  Export row{};
  row.ordinal = static_cast<std::uint16_t>(ordinal);
  row.type = Export::Type::kFunction;
  std::snprintf(row.name, sizeof(row.name), "%s", name);
  return row;
}

using AddFunction = Export* (*)(Export*);
using RegisterFunction = void (*)(ExportResolver*);

struct Module {
  const char* file_name;
  AddFunction add;
  RegisterFunction register_table;
};

const Module kModules[] = {
    {"xboxkrnl.exe", &qel::kernel::xboxkrnl::RegisterExport_xboxkrnl,
     &qel::kernel::xboxkrnl::XboxkrnlModule::RegisterExportTable},
    {"xam.xex", &qel::kernel::xam::RegisterExport_xam,
     &qel::kernel::xam::XamModule::RegisterExportTable},
    {"xbdm.xex", &qel::kernel::xbdm::RegisterExport_xbdm,
     &qel::kernel::xbdm::XbdmModule::RegisterExportTable},
};

// Rows outlive every registration: the ordinal arrays keep pointers to them.
Export g_early_rows[] = {
    MakeRow(0x002, "EarlyXboxkrnl"),  // DbgBreakPointWithStatus in the table
    MakeRow(0x002, "EarlyXam"),       // NetDll_WSACleanup
    MakeRow(0x002, "EarlyXbdm"),      // DmAllocatePoolWithTag
};
Export g_extra_rows[] = {
    MakeRow(898, "ExtraXboxkrnl"),  // ordinals the tables leave empty
    MakeRow(0x025, "ExtraXam"),
    MakeRow(0x0E3, "ExtraXbdm"),
};
Export g_late_rows[] = {
    MakeRow(0x003, "LateXboxkrnl"),
    MakeRow(0x003, "LateXam"),
    MakeRow(0x003, "LateXbdm"),
};

// Kept in the test process's first test when ctest runs each test alone: the
// rows go in before any table of the process is registered, which creates
// the ordinal arrays on first use.
TEST(RegisterExport, RowAddedBeforeTheTableKeepsItsSlot) {
  for (std::size_t i = 0; i < std::size(kModules); ++i) {
    const Module& module = kModules[i];
    SCOPED_TRACE(module.file_name);
    EXPECT_EQ(module.add(&g_early_rows[i]), &g_early_rows[i]);
    EXPECT_EQ(module.add(&g_extra_rows[i]), &g_extra_rows[i]);
    ExportResolver resolver;
    module.register_table(&resolver);
    module.register_table(&resolver);  // repeating changes nothing
    EXPECT_EQ(resolver.GetExportByOrdinal(module.file_name, 0x002), &g_early_rows[i]);
    EXPECT_EQ(resolver.GetExportByOrdinal(module.file_name, g_extra_rows[i].ordinal),
              &g_extra_rows[i]);
    // The other rows are the table's own.
    const Export* first = resolver.GetExportByOrdinal(module.file_name, 0x001);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ordinal, 0x001);
  }
}

TEST(RegisterExport, RowAddedAfterTheTableReplacesTheBuiltInRow) {
  for (std::size_t i = 0; i < std::size(kModules); ++i) {
    const Module& module = kModules[i];
    SCOPED_TRACE(module.file_name);
    ExportResolver resolver;
    module.register_table(&resolver);
    Export* built_in = resolver.GetExportByOrdinal(module.file_name, 0x003);
    ASSERT_NE(built_in, nullptr);
    ASSERT_NE(built_in, &g_late_rows[i]);

    EXPECT_EQ(module.add(&g_late_rows[i]), &g_late_rows[i]);
    EXPECT_EQ(resolver.GetExportByOrdinal(module.file_name, 0x003), &g_late_rows[i]);
    module.register_table(&resolver);  // does not take the slot back
    EXPECT_EQ(resolver.GetExportByOrdinal(module.file_name, 0x003), &g_late_rows[i]);

    module.add(built_in);  // leave the table as it was for the other tests
    EXPECT_EQ(resolver.GetExportByOrdinal(module.file_name, 0x003), built_in);
  }
}

TEST(RegisterExport, NullRowsAndOrdinalsBeyondTheArrayAreRefused) {
  qel::test::LogCapture capture;
  Export beyond = MakeRow(0, "Beyond");
  beyond.ordinal = 4096;
  Export far_beyond = MakeRow(0, "FarBeyond");
  far_beyond.ordinal = 0xFFFF;
  for (const Module& module : kModules) {
    SCOPED_TRACE(module.file_name);
    EXPECT_EQ(module.add(nullptr), nullptr);
    EXPECT_EQ(module.add(&beyond), nullptr);
    EXPECT_EQ(module.add(&far_beyond), nullptr);
  }
  EXPECT_EQ(capture.Count(spdlog::level::err, "RegisterExport", "krnl"), 9);
}

}  // namespace
