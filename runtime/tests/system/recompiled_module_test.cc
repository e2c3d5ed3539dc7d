// Recompiled shared modules: the registry the program fills, the binding of
// a module's translated functions when the guest loads it, the roll-back of
// a load whose library does not serve, and the unbinding on unload with the
// library kept mapped.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qel/core/dynamic_library.h"
#include "qel/core/filesystem.h"
#include "qel/memory/xmemory.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/shared_library.h"
#include "qel/system/user_module.h"
#include "qel_test/log_capture.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/test_modules.h"

namespace {

using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::UserModule;
using qel::test::LogCapture;

// Outside the range the title's image description covers, so the module
// gets a function table of its own (that description's table follows it).
constexpr std::uint32_t kModuleBase = qel::test::kTitleBase + 0x400000;
constexpr std::uint32_t kTextBase = kModuleBase + 0x1000;
constexpr std::uint32_t kBindBase = kTextBase + 0x100;
constexpr const char* kRegisteredPath = "GAME:/Bin//Mod.XEX";
constexpr const char* kLoadPath = "game:\\bin\\mod.xex";
constexpr const char* kKey = "bin/mod.xex";
// A function export of the kernel: its thunk goes into the caller's module.
constexpr std::uint16_t kKernelFunctionOrdinal = 0x194;

std::filesystem::path ModulePath(const std::string& name) {
  return qel::filesystem::GetExecutableFolder() / (name + ".so");
}

// Whether the host still has the library mapped: a probe that never loads.
bool IsResident(const std::string& name) {
  qel::platform::DynamicLibrary probe;
  return probe.LoadIfResident(ModulePath(name));
}

class RecompiledModules : public testing::Test {
 protected:
  void SetUp() override {
    guest_ = std::make_unique<qel::test::TitleRuntime>(title_);
    ASSERT_TRUE(guest_->ok());
    guest_->WriteGameFile("bin/mod.xex", qel::test::Library(0, kModuleBase).Build().bytes);
  }

  KernelState* kernel() { return guest_->kernel_state(); }
  qel::runtime::FunctionDispatcher* dispatcher() {
    return guest_->runtime().function_dispatcher();
  }
  qel::system::KernelModule* xboxkrnl() {
    return kernel()->GetKernelModule("xboxkrnl.exe").get();
  }
  // Runs the function bound at `address`; 0 when none is.
  std::uint64_t Run(std::uint32_t address) {
    PPCFunc* function = dispatcher()->GetFunction(address);
    if (!function) return 0;
    PPCContext ctx{};
    function(ctx, guest_->runtime().memory()->virtual_membase());
    return ctx.r3;
  }

  LogCapture log_;
  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> guest_;
};

TEST_F(RecompiledModules, TheRegistryKeepsOneRecordPerNormalisedGuestPath) {
  kernel()->RegisterRecompiledModule("Mod.xex", kRegisteredPath, "lib_a");
  kernel()->RegisterRecompiledModule("Other.xex", "game:\\bin\\MOD.xex", "lib_b");
  EXPECT_EQ(log_.Count(spdlog::level::err,
                       "RegisterRecompiledModule: duplicate guest_path 'bin/mod.xex' (existing "
                       "pe='Mod.xex', new pe='Other.xex')",
                       "sys"),
            1);
  for (const char* spelling : {kLoadPath, "d:/bin/mod.xex", "GAME:\\BIN\\MOD.XEX"}) {
    SCOPED_TRACE(spelling);
    const auto found = kernel()->FindRecompiledModule(spelling);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pe_name, "Mod.xex");
    EXPECT_EQ(found->guest_path, kKey);
    EXPECT_EQ(found->library_path, "lib_a");
  }
  EXPECT_FALSE(kernel()->FindRecompiledModule("game:\\bin\\other.xex").has_value());

  // Null texts are empty; the empty path is a key like any other.
  kernel()->RegisterRecompiledModule(nullptr, nullptr, nullptr);
  kernel()->RegisterRecompiledModule("Second", nullptr, "lib");
  EXPECT_EQ(log_.Count(spdlog::level::err, "duplicate guest_path ''", "sys"), 1);
  const auto empty = kernel()->FindRecompiledModule("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->pe_name, "");
  EXPECT_EQ(empty->library_path, "");
}

TEST_F(RecompiledModules, ALoadBindsTheLibrarysFunctionsAndTheUnloadRemovesThemButKeepsTheLibrary) {
  kernel()->RegisterRecompiledModule("Mod.xex", kRegisteredPath,
                                     qel::test::kRecompiledModuleLibrary);
  // A second handle of the library tells it where to bind; it goes once the
  // kernel state holds its own.
  auto probe = std::make_unique<qel::system::SharedLibrary>();
  ASSERT_TRUE(probe->Load(qel::test::kRecompiledModuleLibrary));
  auto set_base = reinterpret_cast<qel::test::SetBindBaseFunction>(
      probe->GetSymbol(qel::test::kSetBindBaseSymbol));
  auto calls = reinterpret_cast<qel::test::RegisterCallsFunction>(
      probe->GetSymbol(qel::test::kRegisterCallsSymbol));
  ASSERT_NE(set_base, nullptr);
  ASSERT_NE(calls, nullptr);
  set_base(kBindBase);
  const int calls_before = calls();

  object_ref<UserModule> module = kernel()->LoadUserModule(kLoadPath);
  ASSERT_TRUE(module);
  EXPECT_EQ(calls(), calls_before + 1);
  probe.reset();
  EXPECT_TRUE(kernel()->IsRecompiledModuleAttached(kRegisteredPath));
  EXPECT_EQ(Run(kBindBase), qel::test::kBoundFunctionResult);
  EXPECT_EQ(Run(kBindBase + 4), qel::test::kBoundFunctionResult + 1);
  // A kernel function asked for from the module's code gets a thunk in the
  // module's thunk reserve, after its code.
  const std::uint32_t thunk =
      xboxkrnl()->GetProcAddressByOrdinal(kKernelFunctionOrdinal, kBindBase);
  ASSERT_NE(thunk, 0u);
  EXPECT_GE(thunk, kTextBase);
  EXPECT_NE(dispatcher()->GetFunction(thunk), nullptr);

  kernel()->UnloadUserModule(module);
  EXPECT_EQ(dispatcher()->GetFunction(kBindBase), nullptr);
  EXPECT_EQ(dispatcher()->GetFunction(kBindBase + 4), nullptr);
  EXPECT_EQ(dispatcher()->GetFunction(thunk), nullptr);
  // The kernel's thunk cache forgot the module's thunk: no stale address.
  EXPECT_NE(xboxkrnl()->GetProcAddressByOrdinal(kKernelFunctionOrdinal, kBindBase), thunk);
  EXPECT_FALSE(kernel()->IsRecompiledModuleAttached(kLoadPath));
  EXPECT_FALSE(kernel()->GetModule(kLoadPath));
  // Retired, not unloaded.
  EXPECT_EQ(kernel()->retired_library_count(), 1u);
  EXPECT_TRUE(IsResident(qel::test::kRecompiledModuleLibrary));
  module = object_ref<UserModule>();

  // A later load of the path attaches again.
  module = kernel()->LoadUserModule(kLoadPath);
  ASSERT_TRUE(module);
  EXPECT_TRUE(kernel()->IsRecompiledModuleAttached(kLoadPath));
  EXPECT_EQ(Run(kBindBase), qel::test::kBoundFunctionResult);
  kernel()->UnloadUserModule(module);
  EXPECT_EQ(kernel()->retired_library_count(), 2u);
}

TEST_F(RecompiledModules, ALibraryThatCannotServeRollsTheLoadBack) {
  struct Case {
    const char* library;
    const char* error;
  } cases[] = {
      {qel::test::kPlainModuleLibrary, "QelModule_Register not found in 'qel_test_plain_module'"},
      {"qel_test_no_such_module", "Failed to load shared library for module 'Mod.xex'"},
      {"../qel_test_recompiled_module", "Failed to load shared library for module 'Mod.xex'"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    // One registration per case, under a path of its own.
    const std::string file = "bin/mod" + std::to_string(index) + ".xex";
    const std::string path = "game:\\bin\\mod" + std::to_string(index++) + ".xex";
    guest_->WriteGameFile(file, qel::test::Library(0, kModuleBase).Build().bytes);
    kernel()->RegisterRecompiledModule("Mod.xex", path.c_str(), c.library);
    log_.Clear();
    EXPECT_FALSE(kernel()->LoadUserModule(path));
    EXPECT_EQ(log_.Count(spdlog::level::err, c.error, "sys"), 1) << c.error;
    EXPECT_FALSE(kernel()->IsRecompiledModuleAttached(path));
    EXPECT_FALSE(kernel()->GetModule(path));
    EXPECT_EQ(kernel()->user_modules().size(), 0u);
  }
  // The library without the register function went again.
  EXPECT_FALSE(IsResident(qel::test::kPlainModuleLibrary));
  EXPECT_EQ(kernel()->retired_library_count(), 0u);
}

TEST_F(RecompiledModules, ARecordWithoutALibraryLoadsAPlainImage) {
  kernel()->RegisterRecompiledModule("Mod.xex", kRegisteredPath, "");
  object_ref<UserModule> module = kernel()->LoadUserModule(kLoadPath);
  ASSERT_TRUE(module);
  EXPECT_FALSE(kernel()->IsRecompiledModuleAttached(kLoadPath));
  EXPECT_EQ(dispatcher()->GetFunction(kBindBase), nullptr);
  kernel()->UnloadUserModule(module);
  EXPECT_EQ(kernel()->retired_library_count(), 0u);
}

TEST_F(RecompiledModules, TheRunningTitleIsNeverUnloaded) {
  guest_->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  ASSERT_EQ(guest_->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
  object_ref<UserModule> title = kernel()->GetExecutableModule();
  ASSERT_TRUE(title);
  kernel()->UnloadUserModule(title);
  EXPECT_EQ(log_.Count(spdlog::level::warn, "is the running title; not unloaded", "sys"), 1);
  EXPECT_EQ(kernel()->GetExecutableModule().get(), title.get());
  EXPECT_EQ(kernel()->GetModule("").get(), title.get());
  // Its loader record still names it.
  EXPECT_EQ(qel::system::XModule::GetFromHModule(kernel(), title->loader_record_host()).get(),
            title.get());
}

TEST_F(RecompiledModules, LoadingTheTitlesPathAgainGivesTheTitle) {
  guest_->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  ASSERT_EQ(guest_->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
  object_ref<UserModule> title = kernel()->GetExecutableModule();
  ASSERT_TRUE(title);
  for (const char* path : {"game:\\default.xex", "GAME:\\DEFAULT.XEX", "default.xex"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kernel()->LoadUserModule(path).get(), title.get());
  }
  EXPECT_TRUE(kernel()->user_modules().empty());
}

}  // namespace
