/*
 * Registers the three built-in kernel export tables in a resolver and checks what ordinal lookups
 * return: row counts, names, types, gaps and the effect of mapping a variable. The fixture builds
 * a new resolver for each test, and Rows() turns its lookups into a list that several tests walk.
 * The rows may outlive the resolver: the xam lookup gives the same row addresses through two
 * resolvers, so writes to a row are not private to one test. The last test goes further and
 * compares row names with the registry of native functions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/xam/xam_module.h"
#include "kernel/xbdm/xbdm_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "qel/system/export_registry.h"
#include "qel/system/export_resolver.h"

namespace {

using qel::runtime::Export;
using qel::runtime::ExportResolver;

// These names carry a file extension while the tables are registered without one, so lookups
// through this list also depend on the resolver ignoring the extension.
constexpr const char* kModules[] = {"xboxkrnl.exe", "xam.xex", "xbdm.xex"};

// A resolver with the three built-in tables, registered as kernel
// initialisation does: xboxkrnl, xam, xbdm.
class ExportTables : public ::testing::Test {
 protected:
  // Registration order is visible to the tests: tables() is indexed below on the basis that
  // xboxkrnl is 0, xam is 1 and xbdm is 2.
  void SetUp() override {
    qel::kernel::xboxkrnl::XboxkrnlModule::RegisterExportTable(&resolver_);
    qel::kernel::xam::XamModule::RegisterExportTable(&resolver_);
    qel::kernel::xbdm::XbdmModule::RegisterExportTable(&resolver_);
  }

  // Asks the resolver for each ordinal in turn and keeps the hits, so the result is in ascending
  // ordinal order and front() and back() are the lowest and highest exports. A module name that
  // resolves to nothing gives an empty list, not a failure. The pointers are the resolver's own
  // rows, which lets callers compare rows by address.
  std::vector<const Export*> Rows(const char* module) const {
    std::vector<const Export*> rows;
    // A 32-bit counter can reach a limit of 65536, where a 16-bit one would wrap to 0 and loop
    // forever.
    for (std::uint32_t ordinal = 0; ordinal < qel::runtime::kExportOrdinalCount; ++ordinal) {
      if (const Export* row =
              resolver_.GetExportByOrdinal(module, static_cast<std::uint16_t>(ordinal))) {
        rows.push_back(row);
      }
    }
    return rows;
  }

  ExportResolver resolver_;
};

TEST_F(ExportTables, RegisteredInKernelOrderUnderModuleNames) {
  // Stops the test on a wrong count, because the indexing that follows would run past the end of a
  // shorter list.
  ASSERT_EQ(resolver_.tables().size(), 3u);
  EXPECT_EQ(resolver_.tables()[0].module_name, "xboxkrnl");
  EXPECT_EQ(resolver_.tables()[1].module_name, "xam");
  EXPECT_EQ(resolver_.tables()[2].module_name, "xbdm");
}

// The counts are exact, so adding or removing a row means changing them here and in the total of
// NoNameStandsInTwoModules.
TEST_F(ExportTables, RowCountsAndVariableCounts) {
  struct Case {
    const char* module;
    std::size_t rows;
    std::size_t variables;
    std::uint16_t first;
    std::uint16_t last;
  } cases[] = {
      {"xboxkrnl.exe", 908, 35, 0x001, 0x3A3},
      {"xam.xex", 1725, 2, 0x001, 0xB4A},
      {"xbdm.xex", 255, 0, 0x001, 0x175},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::vector<const Export*> rows = Rows(c.module);
    EXPECT_EQ(rows.size(), c.rows);
    std::size_t variables = 0;
    std::set<std::string> names;
    for (const Export* row : rows) {
      SCOPED_TRACE(row->name);
      // The comparison adds 1 for a variable and 0 for a function.
      variables += row->type == Export::Type::kVariable;
      // The ordinal stored in the row must lead back to that row, which catches a row filed under
      // a different ordinal from the one it states.
      EXPECT_EQ(resolver_.GetExportByOrdinal(c.module, row->ordinal), row);
      // The search is bounded by the size of the name array. A name filling the whole array gives
      // a length equal to that size, which the upper check rejects because no room is left for a
      // terminating zero.
      const std::size_t length = strnlen(row->name, sizeof(row->name));
      EXPECT_GT(length, 0u);
      EXPECT_LT(length, sizeof(row->name));
      EXPECT_TRUE(names.insert(row->name).second) << "name twice in one table";
      // Variable rows are exempt, since SetVariableMapping can give them an address.
      if (row->type == Export::Type::kFunction) {
        EXPECT_EQ(row->tags, 0u);
        EXPECT_EQ(row->variable_ptr, 0u);
      }
    }
    EXPECT_EQ(variables, c.variables);
    // front() and back() are undefined on an empty list, so the test must stop here if no row was
    // found.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->ordinal, c.first);
    EXPECT_EQ(rows.back()->ordinal, c.last);
  }
}

// One set spans all modules. Unique names matter because native functions are looked up by name
// alone, without the module.
TEST_F(ExportTables, NoNameStandsInTwoModules) {
  std::set<std::string> seen;
  for (const char* module : kModules) {
    for (const Export* row : Rows(module)) {
      EXPECT_TRUE(seen.insert(row->name).second) << row->name << " in " << module;
    }
  }
  // The total, 2888, also catches a module whose lookups all fail: its empty list would pass
  // through the loop unnoticed.
  EXPECT_EQ(seen.size(), 908u + 1725u + 255u);
}

// The cases cover spelling (any letter case, extension optional), the first and last ordinal of
// each table with its neighbours, holes inside a table, ordinals beyond the tables such as 4096
// and 0xFFFF, and modules that were not registered. For example, 898 is 0x382, which lies inside
// the xboxkrnl range 0x001 to 0x3A3 but has no row.
TEST_F(ExportTables, OrdinalsNameTheirExports) {
  struct Case {
    const char* module;
    std::uint16_t ordinal;
    const char* name;  // null: no export
    Export::Type type;
  } cases[] = {
      {"xboxkrnl.exe", 0x59, "KeDebugMonitorData", Export::Type::kVariable},
      {"XboxKrnl.exe", 0x59, "KeDebugMonitorData", Export::Type::kVariable},
      {"XBOXKRNL.EXE", 0x59, "KeDebugMonitorData", Export::Type::kVariable},
      {"xboxkrnl", 0x59, "KeDebugMonitorData", Export::Type::kVariable},
      {"xboxkrnl.exe", 0x001, "DbgBreakPoint", Export::Type::kFunction},
      {"xboxkrnl.exe", 0x00C, "ExConsoleGameRegion", Export::Type::kVariable},
      {"xboxkrnl.exe", 0x0AD, "KeTimeStampBundle", Export::Type::kVariable},
      {"xboxkrnl.exe", 0x19D, "KiApcNormalRoutineNop_", Export::Type::kFunction},
      {"xboxkrnl.exe", 0x1DF, "KiApcNormalRoutineNop", Export::Type::kFunction},
      {"xboxkrnl.exe", 0x25B, "VdSwap", Export::Type::kFunction},
      {"xboxkrnl.exe", 0x3A3, "XeCryptEccEcdsaVerifySignature", Export::Type::kFunction},
      {"xboxkrnl.exe", 0x000, nullptr, {}},
      {"xboxkrnl.exe", 898, nullptr, {}},
      {"xboxkrnl.exe", 0x387, nullptr, {}},
      {"xboxkrnl.exe", 0x38C, nullptr, {}},
      {"xboxkrnl.exe", 0x38E, nullptr, {}},
      {"xboxkrnl.exe", 0x393, nullptr, {}},
      {"xboxkrnl.exe", 0x1A4, nullptr, {}},
      {"xboxkrnl.exe", 0x3A4, nullptr, {}},
      {"xboxkrnl.exe", 4096, nullptr, {}},
      {"xboxkrnl.exe", 0xFFFF, nullptr, {}},
      {"xam.xex", 0x000, nullptr, {}},
      {"xam.xex", 0x001, "NetDll_WSAStartup", Export::Type::kFunction},
      {"XAM.XEX", 0x001, "NetDll_WSAStartup", Export::Type::kFunction},
      {"xam.xex", 0x025, nullptr, {}},
      {"xam.xex", 0x3DB, "g_XuiAutomation", Export::Type::kVariable},
      {"xam.xex", 0xA29, "XamSwapDiscPatchAddress", Export::Type::kVariable},
      {"xam.xex", 0xB4A, "XamVerifyXSignerSignature", Export::Type::kFunction},
      {"xam.xex", 0xB4B, nullptr, {}},
      {"xam.xex", 4096, nullptr, {}},
      {"xbdm.xex", 0x001, "DmAllocatePool", Export::Type::kFunction},
      {"xbdm.xex", 0x00E, nullptr, {}},
      {"xbdm.xex", 0x0E2, "DmNetSimGetNumIpv4Redirects", Export::Type::kFunction},
      {"xbdm.xex", 0x0E3, nullptr, {}},
      {"xbdm.xex", 0x12B, nullptr, {}},
      {"xbdm.xex", 0x12C, "XLFAllocate", Export::Type::kFunction},
      {"xbdm.xex", 0x175, "DmGetDebuggerConnection", Export::Type::kFunction},
      {"xbdm.xex", 0x176, nullptr, {}},
      {"xgi.xex", 0x001, nullptr, {}},
      {"kernel32.dll", 0x001, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.module << " " << std::hex << c.ordinal);
    const Export* row = resolver_.GetExportByOrdinal(c.module, c.ordinal);
    if (!c.name) {
      EXPECT_EQ(row, nullptr);
      // An absent export has no row to compare, and the type in such a case is a filler.
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->ordinal, c.ordinal);
    EXPECT_EQ(row->type, c.type);
  }
}

// Both bounds are inclusive and belong to the gap: 0x3A4 follows the last xboxkrnl row at 0x3A3,
// and xbdm resumes at 0x12C after a gap ending at 0x12B.
TEST_F(ExportTables, GapsOfTheTablesHoldNoRows) {
  struct Case {
    const char* module;
    std::uint16_t first;
    std::uint16_t last;
  } cases[] = {
      {"xboxkrnl.exe", 0x38E, 0x393},
      {"xbdm.xex", 0x0E3, 0x12B},
      {"xam.xex", 0xB4B, 0xFFF},
      {"xboxkrnl.exe", 0x3A4, 0xFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    for (std::uint32_t ordinal = c.first; ordinal <= c.last; ++ordinal) {
      EXPECT_EQ(resolver_.GetExportByOrdinal(c.module, static_cast<std::uint16_t>(ordinal)),
                nullptr)
          << std::hex << ordinal;
    }
  }
}

// A mapping writes into the row itself. The loop demands zero tags and addresses from variable
// rows too, so nothing earlier in the process may have mapped another variable in shared rows.
TEST_F(ExportTables, MappingAVariableMarksOnlyThatRow) {
  constexpr std::uint32_t kAddress = 0x30000040;
  resolver_.SetVariableMapping("xboxkrnl.exe", 0x0C, kAddress);
  const Export* region = resolver_.GetExportByOrdinal("xboxkrnl.exe", 0x0C);
  ASSERT_NE(region, nullptr);
  EXPECT_STREQ(region->name, "ExConsoleGameRegion");
  EXPECT_TRUE(region->is_implemented());
  EXPECT_EQ(region->variable_ptr, kAddress);
  for (const char* module : kModules) {
    for (const Export* row : Rows(module)) {
      // Comparing addresses is enough because repeated lookups return the same row.
      if (row == region) {
        continue;
      }
      SCOPED_TRACE(row->name);
      EXPECT_EQ(row->tags, 0u);
      EXPECT_EQ(row->variable_ptr, 0u);
    }
  }
}

TEST_F(ExportTables, RepeatedRegistrationSharesTheSameRows) {
  ExportResolver second;
  qel::kernel::xam::XamModule::RegisterExportTable(&second);
  ASSERT_EQ(second.tables().size(), 1u);
  // The xam table stands at index 0 here, being the sole registration, and at index 1 in the
  // fixture's resolver.
  EXPECT_EQ(second.tables()[0].exports, resolver_.tables()[1].exports);
  EXPECT_EQ(second.GetExportByOrdinal("xam.xex", 0x001),
            resolver_.GetExportByOrdinal("xam.xex", 0x001));
}

// The function rows that no native export function is bound to yet. The
// list shrinks as exports are implemented or stubbed; it is printed so each
// change can be seen.
TEST_F(ExportTables, ListsFunctionRowsWithoutNativeFunction) {
  std::size_t unbound_total = 0;
  std::vector<std::string> unbound_xboxkrnl;
  for (const char* module : kModules) {
    std::vector<std::string> unbound;
    std::size_t functions = 0;
    for (const Export* row : Rows(module)) {
      // Variables are given an address rather than a native function, so they do not count as
      // unbound.
      if (row->type != Export::Type::kFunction) {
        continue;
      }
      ++functions;
      if (!qel::ppc::LookupExportFunction(row->name)) {
        unbound.push_back(row->name);
      }
    }
    std::cout << module << ": " << unbound.size() << " of " << functions
              << " function rows have no native function\n";
    for (const std::string& name : unbound) {
      std::cout << "  " << name << "\n";
    }
    unbound_total += unbound.size();
    // Kept for the camera check after the loop; the view compares the characters, not the
    // pointers.
    if (std::string_view(module) == "xboxkrnl.exe") {
      unbound_xboxkrnl = unbound;
    }
  }
  // The total goes into the test report and is not checked, so binding another function cannot
  // fail the test by itself.
  RecordProperty("unbound_function_rows", static_cast<int>(unbound_total));

  // The camera exports are never given a function.
  for (const char* camera :
       {"XUsbcamSetCaptureMode", "XUsbcamGetConfig", "XUsbcamSetConfig", "XUsbcamGetState",
        "XUsbcamReadFrame", "XUsbcamSnapshot", "XUsbcamSetView", "XUsbcamGetView", "XUsbcamCreate",
        "XUsbcamDestroy", "XUsbcamReset"}) {
    // Being in the list takes two things: a function row of that name in xboxkrnl, and no native
    // function for it. Losing the row therefore fails here as well.
    EXPECT_NE(std::find(unbound_xboxkrnl.begin(), unbound_xboxkrnl.end(), camera),
              unbound_xboxkrnl.end())
        << camera << " must stay without a native function";
  }

  // Every registered export function is registered once.
  std::set<std::string_view> registered;
  // Lookup goes by name, so a second entry with the same name would leave it unclear which
  // function an export gets.
  for (const auto& [name, function] : qel::ppc::GetPPCFuncRegistry()) {
    EXPECT_NE(function, nullptr) << name;
    EXPECT_TRUE(registered.insert(name).second) << name << " registered twice";
  }
}

}  // namespace
