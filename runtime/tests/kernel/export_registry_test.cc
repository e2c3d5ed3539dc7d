/*
 * Checks the process-wide table that maps export names to their shims. The macros add rows to it
 * during static initialisation, before a test runs, and LookupExportFunction later searches it by
 * export name. The tests use three rows registered here and look at order, exact matching, the
 * call through a found shim, and duplicates.
 */
#include "qel/system/export_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "qel/kernel/export_marshal.h"
#include "qel_test/guest_buffer.h"

namespace test_exports {

std::uint32_t TestRegisteredSum_entry(std::uint32_t a, std::uint32_t b) { return a + b; }

// As an export source file writes them: each registered in definition order.
QEL_EXPORT(TestRegisteredSum, TestRegisteredSum_entry);
QEL_EXPORT_STUB(TestRegisteredStub);
// Differs from the stub above only by the trailing underscore, which the exact-match test relies
// on.
QEL_EXPORT_STUB(TestRegisteredStub_);

}  // namespace test_exports

namespace {

// Takes the full row name with its prefix and returns the first matching index, or -1 when there
// is none. The index is signed for that reason.
std::ptrdiff_t RegistryIndex(std::string_view name) {
  const auto& registry = qel::ppc::GetPPCFuncRegistry();
  for (std::size_t i = 0; i < registry.size(); ++i) {
    if (name == registry[i].first) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

TEST(ExportRegistry, StaticInitialisationAppendsInDefinitionOrder) {
  const std::ptrdiff_t sum = RegistryIndex("__imp__TestRegisteredSum");
  ASSERT_GE(sum, 0);
  // Only relative positions are compared. C++ fixes the order of these initialisers within one
  // source file but not between files, so the absolute index can change.
  EXPECT_EQ(RegistryIndex("__imp__TestRegisteredStub"), sum + 1);
  EXPECT_EQ(RegistryIndex("__imp__TestRegisteredStub_"), sum + 2);
  const auto& registry = qel::ppc::GetPPCFuncRegistry();
  EXPECT_EQ(registry[sum].second, &test_exports::__imp__TestRegisteredSum);
  EXPECT_EQ(registry[sum + 1].second, &test_exports::__imp__TestRegisteredStub);
}

TEST(ExportRegistry, LookupMatchesTheWholeNameExactly) {
  struct Case {
    std::string_view export_name;
    PPCFunc* expected;
  } cases[] = {
      {"TestRegisteredSum", &test_exports::__imp__TestRegisteredSum},
      {"TestRegisteredStub", &test_exports::__imp__TestRegisteredStub},
      {"TestRegisteredStub_", &test_exports::__imp__TestRegisteredStub_},  // suffixes count
      {"testregisteredsum", nullptr},                                      // case counts
      {"TestRegisteredSu", nullptr},
      {"TestRegisteredSumX", nullptr},
      {"__imp__TestRegisteredSum", nullptr},  // the prefix is added once
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_name);
    EXPECT_EQ(qel::ppc::LookupExportFunction(c.export_name), c.expected);
  }
}

TEST(ExportRegistry, RegisteredShimRunsItsImplementation) {
  PPCFunc* function = qel::ppc::LookupExportFunction("TestRegisteredSum");
  ASSERT_NE(function, nullptr);
  qel::test::GuestBuffer memory;
  PPCContext ctx{};
  ctx.r3 = 40;
  ctx.r4 = 2;
  function(ctx, memory.base());
  EXPECT_EQ(ctx.r3, 42u);
}

TEST(ExportRegistry, LookupTakesTheFirstOfEqualNames) {
  auto& registry = qel::ppc::GetPPCFuncRegistry();
  // The registry is shared with the other tests, so the size is kept and the extra row is cut off
  // at the end. EXPECT rather than ASSERT lets the test reach that resize even after a mismatch.
  const std::size_t size = registry.size();
  // A later row of the same name is never reached.
  registry.emplace_back("__imp__TestRegisteredSum", &test_exports::__imp__TestRegisteredStub);
  EXPECT_EQ(qel::ppc::LookupExportFunction("TestRegisteredSum"),
            &test_exports::__imp__TestRegisteredSum);
  registry.resize(size);
}

}  // namespace
