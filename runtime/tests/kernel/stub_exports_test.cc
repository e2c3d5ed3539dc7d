// The stub exports of xboxkrnl, xam and xbdm as the rest of the runtime and
// the title see them: library symbols, registry rows and export table rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/xam/xam_module.h"
#include "kernel/xbdm/xbdm_module.h"
#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "qel/system/export_registry.h"
#include "qel/system/export_resolver.h"
#include "qel_test/dynamic_symbols.h"
#include "stub_export_names.h"

namespace {

using qel::runtime::Export;
using qel::runtime::ExportResolver;

// Registry rows and library symbols carry this prefix, while the export tables and
// LookupExportFunction use the plain name. The tests cross between the two forms through ImpName.
constexpr std::string_view kPrefix = "__imp__";

struct StubModule {
  const char* file_name;  // as the export table registers it
  // Refers to the static array behind the name function, so copying a StubModule copies no names
  // and the span stays valid.
  std::span<const char* const> names;
};

std::vector<StubModule> StubModules() {
  return {
      {"xboxkrnl.exe", qel::test::XboxkrnlStubNames()},
      {"xam.xex", qel::test::XamStubNames()},
      {"xbdm.xex", qel::test::XbdmStubNames()},
  };
}

// Every export this subsystem defines: the stubs and KeEnableFpuExceptions.
std::vector<std::string> AllExportNames() {
  // Added by hand because the stub lists leave it out; it makes the total 1892 instead of 1891.
  std::vector<std::string> names{"KeEnableFpuExceptions"};
  for (const StubModule& module : StubModules()) {
    names.insert(names.end(), module.names.begin(), module.names.end());
  }
  return names;
}

std::string ImpName(std::string_view name) { return std::string(kPrefix) + std::string(name); }

TEST(StubExports, CountsMatchTheModules) {
  EXPECT_EQ(qel::test::XboxkrnlStubNames().size(), 465u);
  EXPECT_EQ(qel::test::XamStubNames().size(), 1171u);
  EXPECT_EQ(qel::test::XbdmStubNames().size(), 255u);
  const std::vector<std::string> names = AllExportNames();
  EXPECT_EQ(names.size(), 1u + 465u + 1171u + 255u);
  // A set drops repeats, so equal sizes mean that no name occurs twice, either within one module
  // or across two.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(StubExports, EachIsAnUnmangledSymbolOfTheRuntimeLibrary) {
  for (const std::string& name : AllExportNames()) {
    const std::string imp = ImpName(name);
    SCOPED_TRACE(imp);
    // The lookup goes by the plain C name. A function defined without extern "C" would carry a
    // mangled C++ name and not be found.
    const auto symbol = qel::test::FindDynamicSymbol(imp.c_str());
    ASSERT_TRUE(symbol.has_value()) << "not exported under its plain name";
    // A substring test, so the directory in front and a version suffix behind the library name do
    // not matter.
    EXPECT_NE(symbol->object_path.find("libqelruntime.so"), std::string::npos)
        << symbol->object_path;
    PPCFunc* registered = qel::ppc::LookupExportFunction(name);
    ASSERT_NE(registered, nullptr) << "not in the export registry";
    // Calling through the registry and linking against the symbol must reach the same function. If
    // the addresses differed, the title and the runtime could run different code for one export.
    EXPECT_EQ(reinterpret_cast<void*>(registered), symbol->address);
  }
}

// A name defined twice (a stub and an implementation, or two stubs) would be
// bound to whichever registered first: every name stands once.
TEST(StubExports, NoRegisteredNameStandsTwice) {
  // Counts every registered row, including exports that are not stubs, so a clash between a stub
  // and an implementation shows up as 2.
  std::map<std::string_view, int> count;
  for (const auto& [name, function] : qel::ppc::GetPPCFuncRegistry()) {
    EXPECT_NE(function, nullptr) << name;
    ++count[name];
  }
  for (const auto& [name, n] : count) {
    EXPECT_EQ(n, 1) << name << " registered " << n << " times";
  }
  // The loop above sees only names that did register; this one starts from the lists, so a name
  // that is absent fails as well.
  for (const std::string& name : AllExportNames()) {
    EXPECT_EQ(count[ImpName(name)], 1) << name;
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty resolver and
// fills it with the three modules' tables.
class StubExportTables : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::kernel::xboxkrnl::XboxkrnlModule::RegisterExportTable(&resolver_);
    qel::kernel::xam::XamModule::RegisterExportTable(&resolver_);
    qel::kernel::xbdm::XbdmModule::RegisterExportTable(&resolver_);
  }

  std::vector<const Export*> Rows(const char* module) const {
    std::vector<const Export*> rows;
    // The counter is wider than an ordinal on purpose: if the count is 65536, a 16-bit counter
    // would wrap to 0 and the loop would never end. Ordinals without a row give null and are
    // skipped, so the result is in ordinal order without gaps.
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

TEST_F(StubExportTables, EachExportIsAFunctionRowOfItsOwnModuleBoundToItsStub) {
  // Maps an export name to its module file and row. emplace keeps the first entry, so a name
  // present in two tables stays with the earlier module and the later module's check of the file
  // name fails.
  std::map<std::string, std::pair<std::string, const Export*>> rows_by_name;
  for (const StubModule& module : StubModules()) {
    for (const Export* row : Rows(module.file_name)) {
      rows_by_name.emplace(row->name, std::pair{std::string(module.file_name), row});
    }
  }
  std::vector<StubModule> modules = StubModules();
  // Static because the StubModule pushed below keeps only a span of it.
  static constexpr const char* kFpu[] = {"KeEnableFpuExceptions"};
  modules.push_back({"xboxkrnl.exe", kFpu});
  for (const StubModule& module : modules) {
    for (const char* name : module.names) {
      SCOPED_TRACE(name);
      const auto it = rows_by_name.find(name);
      // Ends the test before the iterator is dereferenced, as the end iterator has no row behind
      // it.
      ASSERT_NE(it, rows_by_name.end()) << "no table row";
      EXPECT_EQ(it->second.first, module.file_name);
      EXPECT_EQ(it->second.second->type, Export::Type::kFunction);
      const auto symbol = qel::test::FindDynamicSymbol(ImpName(name).c_str());
      ASSERT_TRUE(symbol.has_value());
      // Looks up the name stored in the row itself, so the check follows the whole path from table
      // row to registry entry to library symbol.
      EXPECT_EQ(reinterpret_cast<void*>(qel::ppc::LookupExportFunction(it->second.second->name)),
                symbol->address);
    }
  }
}

TEST_F(StubExportTables, XbdmTableHoldsExactlyTheStubsAndEveryRowIsBound) {
  const auto names = qel::test::XbdmStubNames();
  std::set<std::string> expected(names.begin(), names.end());
  std::set<std::string> table;
  for (const Export* row : Rows("xbdm.xex")) {
    SCOPED_TRACE(row->name);
    EXPECT_EQ(row->type, Export::Type::kFunction);
    EXPECT_NE(qel::ppc::LookupExportFunction(row->name), nullptr);
    table.insert(row->name);
  }
  // Equality works in both directions: a row that is no stub fails it, and so does a stub without
  // a row. Sets are used because the order does not matter here.
  EXPECT_EQ(table, expected);
}

TEST(StubExports, SpellingsThatDifferOnlyBySuffixOrCaseAreSeparateExports) {
  // The rows marked false are near misses of real names, with another case or fewer underscores.
  // They show that lookup is exact, since a lookup ignoring case would find
  // ControlPackNuiCursorSetTrackingId through its neighbour.
  struct Case {
    const char* name;
    bool exists;
  } cases[] = {
      {"Refresh", true},
      {"Refresh_", true},
      {"Refresh_0", true},
      {"Refresh_1", true},
      {"EnumerateMediaObjects", true},
      {"EnumerateMediaObjects_", true},
      {"EnumerateMediaObjects_0", true},
      {"EnumerateMediaObjects_1", true},
      {"EnumerateMediaObjects_2", true},
      {"XDebugWarning", true},
      {"XDebugWarning_", true},
      {"DmCloseCounters", true},
      {"DmCloseCounters_0", true},
      {"DmCloseCounters_1", true},
      {"DmCloseCounters_2", true},
      {"DmCloseModuleSections_", true},
      {"DmCloseModuleSections", false},
      {"ControlpackNuiCursorSetTrackingId", true},
      {"ControlPackNuiCursorSetTrackingId", false},
      {"XUIElementPropVal_Clear", true},
      {"XuiElementPropVal_Clear", false},
      {"XUITimeline_Run", true},
      {"XuiDefault_EmptyString", true},
      {"XuiDefault_False", true},
      {"XuiDefault_IntegerZero", true},
      {"XuiDefault_True", true},
      {"__CAP_Start_Profiling", true},
      {"__CAP_End_Profiling", true},
      {"__CAP_Enter_Function", true},
      {"__CAP_Exit_Function", true},
      {"_CAP_Exit_Function", false},
      {"CAP_Exit_Function", false},
  };
  std::set<PPCFunc*> functions;
  int existing = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PPCFunc* function = qel::ppc::LookupExportFunction(c.name);
    const auto symbol = qel::test::FindDynamicSymbol(ImpName(c.name).c_str());
    // Registry and symbol table are checked against the same flag, so a name known to only one of
    // them fails.
    EXPECT_EQ(function != nullptr, c.exists);
    EXPECT_EQ(symbol.has_value(), c.exists);
    if (c.exists) {
      ++existing;
      functions.insert(function);
    }
  }
  // The set holds each address once. If Refresh and Refresh_ led to one function, it would be
  // smaller than the number of existing names.
  EXPECT_EQ(functions.size(), static_cast<std::size_t>(existing)) << "two names share a function";
  // The two leading underscores follow the prefix directly.
  EXPECT_TRUE(qel::test::FindDynamicSymbol("__imp____CAP_Exit_Function").has_value());
}

}  // namespace
