/*
 * Checks how a kernel module turns an export ordinal into a guest address. A function export gets
 * a thunk in the calling module's reserve, bound to the native shim and cached for that module,
 * while a variable export gives its own address and takes no thunk. The fixture registers two
 * function tables as calling modules, because the caller's address decides which reserve is used.
 * Log lines serve as evidence of whether a thunk was allocated or came from the cache.
 */
#include "qel/system/kernel_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "kernel/xboxkrnl/xboxkrnl_module.h"
#include "qel/system/export_registry.h"
#include "qel/system/export_resolver.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"

namespace {

using qel::runtime::Export;
using qel::system::KernelModule;
using qel::test::LogCapture;

// An export whose native shim is registered without a function.
constexpr std::uint16_t kNullShimOrdinal = 0x387;  // a free xboxkrnl slot
// The row and both registrations are set up during static initialisation, in this order, before
// any test builds a runtime. The table is given the row's address, so the row must live as long as
// the process.
Export null_shim_row{kNullShimOrdinal, Export::Type::kFunction, "QelTestNullShim", 0, 0};
const qel::ppc::ExportRegistration null_shim_registration("__imp__QelTestNullShim", nullptr);
// The variable exists only so that the registration call runs during static initialisation; its
// value is not read.
[[maybe_unused]] Export* const null_shim_added =
    qel::kernel::xboxkrnl::RegisterExport_xboxkrnl(&null_shim_row);

constexpr std::uint16_t kRtlCompareMemory = 0x11A;
constexpr std::uint16_t kKeDebugMonitorData = 0x59;
constexpr std::uint16_t kXUsbcamGetState = 0x21D;

// Two caller modules with thunk reserves after their code.
constexpr std::uint32_t kModuleA = 0x82000000;
constexpr std::uint32_t kModuleB = 0x84000000;
constexpr std::uint32_t kCodeSize = 0x1000;
constexpr std::uint32_t kImageSize = 0x10000;

// guest_ is constructed with the fixture, before SetUp runs. xboxkrnl_ is declared after it and so
// is released first, while the runtime that owns the kernel state still exists.
class KernelModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    qel::runtime::FunctionDispatcher* dispatcher = guest_.runtime().function_dispatcher();
    ASSERT_TRUE(
        dispatcher->InitializeFunctionTable(kModuleA, kCodeSize, kModuleA, kImageSize, true));
    // Module B starts 0x2000000 above module A, so the two images and their thunk reserves cannot
    // overlap and an address identifies its module.
    ASSERT_TRUE(
        dispatcher->InitializeFunctionTable(kModuleB, kCodeSize, kModuleB, kImageSize, false));
    xboxkrnl_ = guest_.kernel_state()->GetKernelModule("xboxkrnl");
    ASSERT_TRUE(xboxkrnl_);
  }

  qel::runtime::FunctionDispatcher* dispatcher() { return guest_.runtime().function_dispatcher(); }

  qel::test::GuestRuntime guest_{qel::test::GuestRuntime::Kernel::kWithModules};
  qel::system::object_ref<KernelModule> xboxkrnl_;
};

TEST_F(KernelModuleTest, AFunctionExportGetsAThunkPerCallingModule) {
  LogCapture log;
  // Any address inside the module will do as the caller; the offset of 8 shows that it need not be
  // the base.
  const std::uint32_t thunk_a = xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleA + 8);
  const std::uint32_t thunk_b = xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleB + 8);
  ASSERT_NE(thunk_a, 0u);
  ASSERT_NE(thunk_b, 0u);
  EXPECT_NE(thunk_a, thunk_b);
  // Each in its caller's thunk reserve, bound to the native shim.
  EXPECT_GE(thunk_a, kModuleA + kCodeSize);
  EXPECT_LT(thunk_a, kModuleA + kCodeSize + 0x10000);
  EXPECT_GE(thunk_b, kModuleB + kCodeSize);
  EXPECT_LT(thunk_b, kModuleB + kCodeSize + 0x10000);
  PPCFunc* shim = qel::ppc::LookupExportFunction("RtlCompareMemory");
  ASSERT_NE(shim, nullptr);
  EXPECT_EQ(dispatcher()->GetFunction(thunk_a), shim);
  EXPECT_EQ(dispatcher()->GetFunction(thunk_b), shim);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      fmt::format("GetProcAddressByOrdinal: RtlCompareMemory (011A) in xboxkrnl -> "
                                  "thunk at {:08X}",
                                  thunk_a),
                      "sys"),
            1);

  // Asked again from anywhere in module A: the cached thunk.
  EXPECT_EQ(xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleA + 0x400), thunk_a);
  EXPECT_EQ(log.Count(spdlog::level::debug, fmt::format("-> cached thunk {:08X}", thunk_a), "sys"),
            1);
}

// Guest threads ask at once; each calling module gets exactly one thunk, which
// every thread of that module receives.
TEST_F(KernelModuleTest, ConcurrentAsksShareOneThunkPerCallingModule) {
  constexpr int kThreadsPerModule = 8;
  constexpr int kRounds = 50;
  LogCapture log;
  std::atomic<int> ready{0};
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element. That is why no lock is needed here.
  std::vector<std::vector<std::uint32_t>> seen(2 * kThreadsPerModule);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerModule; ++t) {
    threads.emplace_back([&, t] {
      // Even threads call from module A and odd ones from module B, each from a different address,
      // so the cache must go by module and not by exact caller address.
      const std::uint32_t caller =
          (t % 2 == 0 ? kModuleA : kModuleB) + 4 * static_cast<std::uint32_t>(t);
      // A start barrier: no thread asks before all 16 are running, which makes the first lookups
      // likely to collide.
      ready.fetch_add(1);
      while (ready.load() < 2 * kThreadsPerModule) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        seen[t].push_back(xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, caller));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::uint32_t> thunks_a;
  std::set<std::uint32_t> thunks_b;
  for (int t = 0; t < 2 * kThreadsPerModule; ++t) {
    (t % 2 == 0 ? thunks_a : thunks_b).insert(seen[t].begin(), seen[t].end());
  }
  ASSERT_EQ(thunks_a.size(), 1u);
  ASSERT_EQ(thunks_b.size(), 1u);
  EXPECT_NE(*thunks_a.begin(), 0u);
  EXPECT_NE(*thunks_a.begin(), *thunks_b.begin());
  // One allocation per module; every other ask was a cache hit.
  EXPECT_EQ(log.Count(spdlog::level::info, "-> thunk at", "sys"), 2);
  // 16 threads with 50 rounds each make 800 asks. Two of them allocate, which leaves 798 cache
  // hits.
  EXPECT_EQ(log.Count(spdlog::level::debug, "-> cached thunk", "sys"),
            2 * kThreadsPerModule * kRounds - 2);
  // The next thunk of module A follows the one handed out: no thunk was
  // taken and thrown away.
  PPCFunc* shim = qel::ppc::LookupExportFunction("RtlCompareMemory");
  // Thunks are 4 bytes apart. This call takes a thunk itself, so it has to come after the log
  // counts and the set checks.
  EXPECT_EQ(dispatcher()->AllocateThunk(shim, kModuleA), *thunks_a.begin() + 4);
}

TEST_F(KernelModuleTest, AVariableExportIsItsOwnAddress) {
  const Export* row =
      guest_.runtime().export_resolver()->GetExportByOrdinal("xboxkrnl.exe", kKeDebugMonitorData);
  ASSERT_NE(row, nullptr);
  // A copy of the tables, so that it keeps the positions from before the lookups for comparison.
  const auto tables = dispatcher()->module_tables();
  EXPECT_EQ(xboxkrnl_->GetProcAddressByOrdinal(kKeDebugMonitorData, kModuleA), row->variable_ptr);
  // A caller of 0 lies in no module, yet the lookup works, because a variable needs no thunk and
  // so no calling module.
  EXPECT_EQ(xboxkrnl_->GetProcAddressByOrdinal(kKeDebugMonitorData, 0), row->variable_ptr);
  // No thunk was taken.
  const auto after = dispatcher()->module_tables();
  for (std::size_t i = 0; i < tables.size(); ++i)
    EXPECT_EQ(after[i].next_thunk, tables[i].next_thunk);
}

TEST_F(KernelModuleTest, ExportsWithoutANativeFunctionGiveZero) {
  // The cases fail at different stages: no row for the ordinal (898 is 0x382), a row without a
  // registered shim, a registered shim that is null, and a valid shim whose caller belongs to no
  // module that could hold the thunk. The last three share one message.
  struct Case {
    const char* label;
    std::uint16_t ordinal;
    std::uint32_t caller;
    const char* line;
  } cases[] = {
      {"unknown ordinal", 898, kModuleA, "GetProcAddressByOrdinal: ordinal 0382 not found in"},
      {"no registry entry", kXUsbcamGetState, kModuleA,
       "GetProcAddressByOrdinal: function XUsbcamGetState (021D) in xboxkrnl - no native "
       "implementation"},
      {"a null shim", kNullShimOrdinal, kModuleA,
       "GetProcAddressByOrdinal: function QelTestNullShim (0387) in xboxkrnl - no native "
       "implementation"},
      {"a caller in no module", kRtlCompareMemory, 0x90000000,
       "GetProcAddressByOrdinal: function RtlCompareMemory (011A) in xboxkrnl - no native "
       "implementation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(xboxkrnl_->GetProcAddressByOrdinal(c.ordinal, c.caller), 0u);
    EXPECT_EQ(log.Count(c.line), 1);
  }
}

TEST_F(KernelModuleTest, UnknownOrdinalsOfTheOtherModulesGiveZeroToo) {
  LogCapture log;
  auto xam = guest_.kernel_state()->GetKernelModule("xam");
  ASSERT_TRUE(xam);
  EXPECT_EQ(xam->GetProcAddressByOrdinal(0, kModuleA), 0u);
  EXPECT_EQ(log.Count(spdlog::level::debug,
                      "GetProcAddressByOrdinal: ordinal 0000 not found in xam", "sys"),
            1);
}

TEST_F(KernelModuleTest, InvalidatingARangeDropsItsCachedThunks) {
  const std::uint32_t thunk_a = xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleA);
  const std::uint32_t thunk_b = xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleB);
  ASSERT_NE(thunk_a, 0u);
  ASSERT_NE(thunk_b, 0u);
  // Module B's thunk range only.
  xboxkrnl_->InvalidateThunkCacheInRange(kModuleB + kCodeSize, thunk_b + 4);
  EXPECT_EQ(xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleA), thunk_a);
  const std::uint32_t again_b = xboxkrnl_->GetProcAddressByOrdinal(kRtlCompareMemory, kModuleB);
  // Invalidation drops the cache entry but does not give the slot back, so the next ask moves on
  // by one thunk.
  EXPECT_EQ(again_b, thunk_b + 4);  // a new thunk after the old one
}

TEST_F(KernelModuleTest, ExportsAreNotFoundByName) {
  LogCapture log;
  EXPECT_EQ(xboxkrnl_->GetProcAddressByName("RtlCompareMemory"), 0u);
  EXPECT_EQ(
      log.Count(spdlog::level::err, "KernelModule::GetProcAddressByName not implemented", "sys"),
      1);
  // Arbitrary non-zero values that show the failing GetSection leaves its output parameters
  // untouched. 0xC0000001 is STATUS_UNSUCCESSFUL.
  std::uint32_t address = 7;
  std::uint32_t size = 9;
  EXPECT_EQ(xboxkrnl_->GetSection("data", &address, &size), 0xC0000001u);
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(size, 9u);
}

}  // namespace
