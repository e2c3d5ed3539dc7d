// The module exports as translated code calls them: module handles by name,
// sections, procedures by ordinal and by name, loading and unloading images
// while the title runs, and the title's execution privileges.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/export_resolver.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/log_capture.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::UserModule;
using qel::test::Bytes;
using qel::test::LogCapture;

// Builds small synthetic images, loads them into a real runtime and calls the module exports on
// them, checking the status, the guest words written and the load counts. The fixture registers
// host functions for the images' code addresses and starts the runtime; a test then calls
// LoadTitle if it needs a title. Output cells start out as kUntouched, which separates an export
// that wrote 0 from one that wrote nothing. One test launches the title, so that its entry
// function makes the call from guest code; it passes its data through a global.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;

constexpr std::uint32_t kSystemFlagsKey = 0x00030000;
constexpr std::uint32_t kResourceInfoKey = 0x000002FF;
// Bits 1, 10 and 31 of the title's privileges.
constexpr std::uint32_t kSystemFlags = 0x80000402;
// The two addresses are exported in this order, so they become ordinals 1 and 2 of the title. Only
// the first has a host function registered for it.
constexpr std::uint32_t kTitleExportA = qel::test::kTitleCodeBase + 0x100;
constexpr std::uint32_t kTitleExportB = qel::test::kTitleCodeBase + 0x200;
constexpr std::uint32_t kSectionAddress = qel::test::kTitleBase + 0x4000;
constexpr std::uint32_t kSectionSize = 0x321;
constexpr std::uint32_t kLibraryEntry = qel::test::kLibraryCodeBase;
// Lowest address above the ordinal range: read as a name.
constexpr std::uint32_t kNameAtOrdinalBoundary = 0x10000;

// A resource table of one section named `name`.
Bytes ResourceInfo(const std::string& name, std::uint32_t address, std::uint32_t size) {
  // The table is 20 bytes: a word with its own size, eight bytes of name, then the address at 12
  // and the size at 16. The name has no terminator and may be at most eight characters, or the
  // address would overwrite its end. A shorter one is padded by the zero fill.
  Bytes record(4 + 16, 0);
  qel::test::PutBe32(record, 0, static_cast<std::uint32_t>(record.size()));
  std::memcpy(record.data() + 4, name.data(), name.size());
  qel::test::PutBe32(record, 12, address);
  qel::test::PutBe32(record, 16, size);
  return record;
}

void LibraryEntry(PPCContext& ctx, std::uint8_t* /*base*/) { ctx.r3 = 1; }
// The tests never call it; they only compare its host address with what the dispatcher finds.
void TitleExportA(PPCContext& ctx, std::uint8_t* /*base*/) { ctx.r3 = 0xA; }

// What the title's entry function asks for: XexGetProcedureAddress of the
// title's ordinal 1, called from kCallSite.
constexpr std::uint32_t kCallSite = qel::test::kTitleCodeBase + 0x40;
// `status` starts as a value that is not success, so an entry function that never ran or returned
// early cannot look like a call that worked.
struct EntryCall {
  std::uint32_t cell = 0;
  std::uint32_t status = 0xFFFFFFFF;
};
// TitleEntry is a plain function pointer with no argument for test data, so the data travels
// through this global. It is set before the title is launched and cleared once the thread has
// finished.
EntryCall* entry_call = nullptr;

// Sets up the registers as guest code would: r3 is the module handle, with 0 for the title, r4 the
// ordinal and r5 the cell for the result.
void TitleEntry(PPCContext& ctx, std::uint8_t* base) {
  PPCFunc* get_procedure = qel::ppc::LookupExportFunction("XexGetProcedureAddress");
  if (!get_procedure || !entry_call) return;
  ctx.r3 = 0;
  ctx.r4 = 1;
  ctx.r5 = entry_call->cell;
  // The return address lies inside the title's code, which marks the title as the calling module.
  ctx.lr = kCallSite;
  get_procedure(ctx, base);
  // The status must be saved before r3 is reused for the entry function's own return value.
  entry_call->status = static_cast<std::uint32_t>(ctx.r3);
  ctx.r3 = 0;
}

class ModuleExports : public testing::Test {
 protected:
  void SetUp() override {
    // The functions go into the title description before the runtime is built from it.
    title_.AddFunction(kLibraryEntry, &LibraryEntry)
        .AddFunction(kTitleExportA, &TitleExportA)
        .AddFunction(qel::test::kTitleEntryPoint, &TitleEntry);
    guest_ = std::make_unique<qel::test::TitleRuntime>(title_);
    ASSERT_TRUE(guest_->ok());
  }

  // Kept apart from SetUp because some tests need a runtime with no title, or with a different
  // one. The file has to be written before the load that reads it.
  void LoadTitle() {
    guest_->WriteGameFile(
        "default.xex",
        qel::test::Executable(qel::test::kTitleBase, qel::test::kTitleEntryPoint,
                              qel::test::kModuleFlagTitle, {kTitleExportA, kTitleExportB})
            .AddValue(kSystemFlagsKey, kSystemFlags)
            .AddRecord(kResourceInfoKey, ResourceInfo("4D5307E6", kSectionAddress, kSectionSize))
            .Build()
            .bytes);
    ASSERT_EQ(guest_->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
  }

  KernelState* kernel() { return guest_->kernel_state(); }
  qel::memory::Memory& memory() { return *guest_->runtime().memory(); }

  // A NUL-terminated guest string, or a cell holding kUntouched.
  std::uint32_t Text(const std::string& text) {
    const std::uint32_t address =
        memory().SystemHeapAlloc(static_cast<std::uint32_t>(text.size() + 1));
    std::memcpy(memory().TranslateVirtual(address), text.c_str(), text.size() + 1);
    return address;
  }
  std::uint32_t Cell() {
    const std::uint32_t address = memory().SystemHeapAlloc(4);
    Write32(address, kUntouched);
    return address;
  }
  // Guest memory is big-endian, so words are converted on the way in and out.
  std::uint32_t Read32(std::uint32_t address) {
    return qel::LoadBigEndian<std::uint32_t>(memory().TranslateVirtual(address));
  }
  void Write32(std::uint32_t address, std::uint32_t value) {
    qel::StoreBigEndian<std::uint32_t>(memory().TranslateVirtual(address), value);
  }
  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    return qel::test::CallGuestExport(memory(), name, args);
  }

  // A module handle, as the guest sees it, is the guest address of the module's loader record.
  // That is why LoadCount can read straight from the handle.
  std::uint32_t TitleHandle() { return kernel()->GetExecutableModule()->loader_record(); }
  std::uint32_t KernelHandle() {
    return kernel()->GetKernelModule("xboxkrnl.exe")->loader_record();
  }
  // The load count is a 16-bit big-endian field at offset 0x40 of the loader record.
  std::uint16_t LoadCount(std::uint32_t handle) {
    return qel::LoadBigEndian<std::uint16_t>(memory().TranslateVirtual(handle + 0x40));
  }

  LogCapture log_;
  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> guest_;
};

// A null name and an empty name both mean the title, and a module name matches in any mix of upper
// and lower case.
TEST_F(ModuleExports, GetModuleHandleFindsTheTitleAndTheKernelByName) {
  LoadTitle();
  struct Case {
    const char* name;  // null: a name address of 0
    bool title;
  } cases[] = {
      {nullptr, true},         {"", true},          {"XBOXKRNL.EXE", false},
      {"xboxkrnl.exe", false}, {"XboxKrnl.Exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    const std::uint32_t cell = Cell();
    EXPECT_EQ(Call("XexGetModuleHandle", {c.name ? Text(c.name) : 0u, cell}),
              qel::X_STATUS_SUCCESS);
    EXPECT_EQ(Read32(cell), c.title ? TitleHandle() : KernelHandle());
  }
}

TEST_F(ModuleExports, GetModuleHandleFailsForTheHostLibraryAndUnknownNames) {
  LoadTitle();
  for (const char* name : {"kernel32.dll", "KERNEL32.DLL", "nothing.xex"}) {
    SCOPED_TRACE(name);
    const std::uint32_t cell = Cell();
    EXPECT_EQ(Call("XexGetModuleHandle", {Text(name), cell}), qel::X_ERROR_NOT_FOUND);
    // A failed lookup writes 0 over the cell's kUntouched instead of leaving it alone.
    EXPECT_EQ(Read32(cell), 0u);
  }
}

// With no title loaded there is nothing for a null name to mean, so the call fails and clears the
// cell.
TEST_F(ModuleExports, GetModuleHandleWithoutATitleFindsNothingForNoName) {
  const std::uint32_t cell = Cell();
  EXPECT_EQ(Call("XexGetModuleHandle", {0, cell}), qel::X_ERROR_NOT_FOUND);
  EXPECT_EQ(Read32(cell), 0u);
}

// The argument is an ordinal up to 0xFFFF and the address of a name from 0x10000 on. The cases sit
// on both sides of that line, and the wording of the warning shows which way each was read.
TEST_F(ModuleExports, GetProcedureAddressTakesOrdinalsUpTo0xFFFFAndNamesAbove) {
  LoadTitle();
  // A procedure name at the lowest address that is no ordinal.
  ASSERT_TRUE(memory().LookupHeap(kNameAtOrdinalBoundary)
                  ->AllocFixed(kNameAtOrdinalBoundary, 0x1000, 0x1000, 3, 3));
  // Ten bytes are the nine letters of the name and its terminator.
  std::memcpy(memory().TranslateVirtual(kNameAtOrdinalBoundary), "NamedProc", 10);

  struct Case {
    const char* label;
    std::uint32_t handle;  // 0: the title
    std::uint32_t argument;
    std::uint32_t status;
    std::uint32_t address;
    const char* warning;
  } cases[] = {
      {"title ordinal 1", 0, 1, qel::X_STATUS_SUCCESS, kTitleExportA, nullptr},
      {"title ordinal 2 by handle", TitleHandle(), 2, qel::X_STATUS_SUCCESS, kTitleExportB,
       nullptr},
      {"ordinal 0xFFFF", 0, 0xFFFF, qel::X_STATUS_DRIVER_ENTRYPOINT_NOT_FOUND, 0,
       "ERROR: XexGetProcedureAddress ordinal 65535 (0xFFFF) in 'default' not found!"},
      {"name at 0x10000", 0, kNameAtOrdinalBoundary, qel::X_STATUS_DRIVER_ENTRYPOINT_NOT_FOUND, 0,
       "ERROR: XexGetProcedureAddress export 'NamedProc' in 'default' not found!"},
      {"kernel by name", KernelHandle(), kNameAtOrdinalBoundary,
       qel::X_STATUS_DRIVER_ENTRYPOINT_NOT_FOUND, 0,
       "ERROR: XexGetProcedureAddress export 'NamedProc' in 'xboxkrnl' not found!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops messages from loading and from earlier cases, so the count of exactly one belongs to
    // this call.
    log_.Clear();
    const std::uint32_t cell = Cell();
    EXPECT_EQ(Call("XexGetProcedureAddress", {c.handle, c.argument, cell}), c.status);
    // A failed lookup through a valid handle writes 0, unlike a bad handle, which leaves the cell
    // untouched.
    EXPECT_EQ(Read32(cell), c.address);
    if (c.warning) {
      EXPECT_EQ(log_.Count(spdlog::level::warn, c.warning, "krnl"), 1) << c.warning;
    }
  }
}

// A call from the host for ordinal 1 gives the exported guest address. The same request from the
// title's own code must give a different address that leads to the same host function.
TEST_F(ModuleExports, GetProcedureAddressFromGuestCodeGivesAThunkInTheCallersModule) {
  LoadTitle();
  EntryCall call;
  call.cell = Cell();
  entry_call = &call;
  object_ref<qel::system::XThread> thread = guest_->runtime().LaunchModule();
  ASSERT_TRUE(thread);
  // The guest thread writes into `call` on this stack frame and reads the global, so both must
  // stay as they are until it has finished.
  qel::test::WaitForExecutionComplete(thread);
  entry_call = nullptr;
  EXPECT_EQ(call.status, qel::X_STATUS_SUCCESS);
  // Translated code calls the native function through a thunk after the
  // caller's code, not the guest address the export table gives.
  const std::uint32_t address = Read32(call.cell);
  EXPECT_NE(address, kTitleExportA);
  EXPECT_NE(address, 0u);
  // The dispatcher resolves the new address to the registered host function, so calling it reaches
  // the export.
  EXPECT_EQ(guest_->runtime().function_dispatcher()->GetFunction(address), &TitleExportA);
}

TEST_F(ModuleExports, GetProcedureAddressGivesAKernelVariableByOrdinal) {
  LoadTitle();
  // XexExecutableModuleHandle is a variable: its own guest address.
  const qel::runtime::Export* entry =
      guest_->runtime().export_resolver()->GetExportByOrdinal("xboxkrnl.exe", 0x193);
  ASSERT_NE(entry, nullptr);
  const std::uint32_t cell = Cell();
  EXPECT_EQ(Call("XexGetProcedureAddress", {KernelHandle(), 0x193, cell}), qel::X_STATUS_SUCCESS);
  // The result is the address of the variable itself, with no thunk and without reading what it
  // holds.
  EXPECT_EQ(Read32(cell), entry->variable_ptr);
}

TEST_F(ModuleExports, AHandleNamingNoModuleIsInvalidAndWritesNothing) {
  LoadTitle();
  // A loader-record-sized block whose handle word names no object.
  const std::uint32_t bogus = memory().SystemHeapAlloc(100);
  std::memset(memory().TranslateVirtual(bogus), 0, 100);
  // The word at offset 0x48 of a loader record is the object handle through which the exports find
  // the module. This value matches no object.
  Write32(bogus + 0x48, 0x00BADBAD);
  const std::uint32_t cell = Cell();
  const std::uint32_t size = Cell();
  EXPECT_EQ(Call("XexGetProcedureAddress", {bogus, 1, cell}), qel::X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(Call("XexGetModuleSection", {bogus, Text("4D5307E6"), cell, size}),
            qel::X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(Call("XexUnloadImage", {bogus}), qel::X_STATUS_INVALID_HANDLE);
  // The handle is checked before any output is written, so both cells keep their first value.
  EXPECT_EQ(Read32(cell), kUntouched);
  EXPECT_EQ(Read32(size), kUntouched);
}

// Both failures leave the address and size cells as they were, but with different statuses: a
// title that lacks the section gives not found, while a kernel module gives unsuccessful.
TEST_F(ModuleExports, GetModuleSectionReadsTheTitlesResourceSections) {
  LoadTitle();
  struct Case {
    const char* label;
    std::uint32_t handle;
    const char* name;
    std::uint32_t status;
    std::uint32_t address;
    std::uint32_t size;
  } cases[] = {
      {"title section", TitleHandle(), "4D5307E6", qel::X_STATUS_SUCCESS, kSectionAddress,
       kSectionSize},
      {"missing section", TitleHandle(), "FFFFFFFF", qel::X_STATUS_NOT_FOUND, kUntouched,
       kUntouched},
      {"kernel module", KernelHandle(), "4D5307E6", qel::X_STATUS_UNSUCCESSFUL, kUntouched,
       kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint32_t address = Cell();
    const std::uint32_t size = Cell();
    EXPECT_EQ(Call("XexGetModuleSection", {c.handle, Text(c.name), address, size}),
              c.status);
    EXPECT_EQ(Read32(address), c.address);
    EXPECT_EQ(Read32(size), c.size);
  }
}

// Only the low five bits of the number pick the bit: 33 tests bit 1 and gives 1, 42 tests bit 10
// and gives 1, while 32 tests bit 0 and gives 0.
TEST_F(ModuleExports, CheckExecutablePrivilegeTestsTheBitOfThePrivilegeModulo32) {
  // No title: no privilege.
  EXPECT_EQ(Call("XexCheckExecutablePrivilege", {1}), 0u);
  LoadTitle();
  struct Case {
    std::uint32_t privilege;
    std::uint32_t expected;
  } cases[] = {
      {0, 0}, {1, 1}, {2, 0}, {10, 1}, {11, 0}, {31, 1}, {32, 0}, {33, 1}, {42, 1}, {63, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.privilege);
    EXPECT_EQ(Call("XexCheckExecutablePrivilege", {c.privilege}), c.expected);
  }
}

// This image carries no flags value at all. Numbers 1, 10 and 31, which the usual title grants,
// must then give 0.
TEST_F(ModuleExports, CheckExecutablePrivilegeOfATitleWithoutSystemFlagsIsZero) {
  guest_->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  ASSERT_EQ(guest_->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
  for (std::uint32_t privilege : {0u, 1u, 10u, 31u}) {
    EXPECT_EQ(Call("XexCheckExecutablePrivilege", {privilege}), 0u) << privilege;
  }
}

TEST_F(ModuleExports, LoadImageCountsLoadsAndTheLastUnloadUnloads) {
  LoadTitle();
  guest_->WriteGameFile("lib.xex", qel::test::Library(kLibraryEntry).Build().bytes);
  const std::uint32_t name = Text("game:\\lib.xex");
  const std::uint32_t first = Cell();
  const std::uint32_t second = Cell();
  ASSERT_EQ(Call("XexLoadImage", {name, 0, 0, first}), qel::X_STATUS_SUCCESS);
  const std::uint32_t handle = Read32(first);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(LoadCount(handle), 1);
  // The second load uses a bare name in another case and still finds the loaded module, so it
  // returns the same handle and raises the count to 2.
  ASSERT_EQ(Call("XexLoadImage", {Text("LIB.XEX"), 0, 0, second}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(second), handle);
  EXPECT_EQ(LoadCount(handle), 2);
  // One entry after two loads: the module is listed once, and the title is not in this list.
  EXPECT_EQ(kernel()->user_modules().size(), 1u);

  EXPECT_EQ(Call("XexUnloadImage", {handle}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(LoadCount(handle), 1);
  EXPECT_TRUE(kernel()->GetModule("lib.xex"));

  // This takes the count from 1 to 0, and only now does the module leave the kernel's list and
  // stop being found by name.
  EXPECT_EQ(Call("XexUnloadImage", {handle}), qel::X_STATUS_SUCCESS);
  EXPECT_FALSE(kernel()->GetModule("lib.xex"));
  EXPECT_EQ(kernel()->user_modules().size(), 0u);
}

TEST_F(ModuleExports, AModuleTheKernelUnloadsGivesUpTheGuestsLoads) {
  LoadTitle();
  guest_->WriteGameFile("lib.xex", qel::test::Library(kLibraryEntry).Build().bytes);
  const std::uint32_t name = Text("game:\\lib.xex");
  const std::uint32_t cell = Cell();
  ASSERT_EQ(Call("XexLoadImage", {name, 0, 0, cell}), qel::X_STATUS_SUCCESS);
  ASSERT_EQ(Call("XexLoadImage", {name, 0, 0, cell}), qel::X_STATUS_SUCCESS);
  const std::uint32_t handle = Read32(cell);
  ASSERT_EQ(kernel()->user_modules().size(), 1u);
  // This reference keeps the module object alive through the unload, so its load count can still
  // be read afterwards.
  object_ref<UserModule> module = kernel()->user_modules()[0];
  ASSERT_EQ(module->loader_record(), handle);
  EXPECT_EQ(LoadCount(handle), 2);

  kernel()->UnloadUserModule(module);
  // A single unload by the kernel drops both of the guest's loads, from 2 to 0, rather than one of
  // them.
  EXPECT_EQ(module->loader_record_host()->load_count, 0);
  EXPECT_FALSE(kernel()->GetModule("lib.xex"));
  // The guest's handle names nothing now.
  EXPECT_EQ(Call("XexUnloadImage", {handle}), qel::X_STATUS_INVALID_HANDLE);
  // Lets go of the old object before the same file is loaded again.
  module = object_ref<UserModule>();

  // Loaded afresh: one load.
  const std::uint32_t again = Cell();
  ASSERT_EQ(Call("XexLoadImage", {name, 0, 0, again}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(LoadCount(Read32(again)), 1);
  EXPECT_EQ(Call("XexUnloadImage", {Read32(again)}), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(kernel()->user_modules().empty());
}

// The failure also writes 0 to the handle cell, so the guest does not find an old value there.
TEST_F(ModuleExports, LoadImageOfAMissingFileFails) {
  LoadTitle();
  const std::uint32_t cell = Cell();
  EXPECT_EQ(Call("XexLoadImage", {Text("game:\\missing.xex"), 0, 0, cell}),
            qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(Read32(cell), 0u);
}

TEST_F(ModuleExports, AKernelModuleLoadsAsItIsAndNeverUnloads) {
  LoadTitle();
  const std::uint32_t cell = Cell();
  ASSERT_EQ(Call("XexLoadImage", {Text("xboxkrnl.exe"), 0, 0, cell}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(cell), KernelHandle());
  EXPECT_EQ(kernel()->user_modules().size(), 0u);
  // Three unloads against one load: each succeeds, and the module stays loaded with the same
  // handle.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Call("XexUnloadImage", {KernelHandle()}), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(kernel()->GetKernelModule("xboxkrnl.exe"));
  const std::uint32_t again = Cell();
  EXPECT_EQ(Call("XexGetModuleHandle", {Text("xboxkrnl.exe"), again}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(again), KernelHandle());
}

// Unloading the title succeeds even with no loads left, and its count stops at 0 instead of
// wrapping below it. The cases run in turn on the same title, so each starts from the count of 0
// that the one before it checked.
TEST_F(ModuleExports, LoadingAndUnloadingTheTitleKeepsTheTitle) {
  LoadTitle();
  const std::uint32_t title = TitleHandle();
  struct Case {
    const char* label;
    int loads;
    int unloads;
  } cases[] = {
      {"balanced", 1, 1},
      {"twice", 2, 2},
      {"unload without load", 0, 2},
      {"more unloads than loads", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int i = 0; i < c.loads; ++i) {
      const std::uint32_t cell = Cell();
      ASSERT_EQ(Call("XexLoadImage", {Text("game:\\default.xex"), 0, 0, cell}),
                qel::X_STATUS_SUCCESS);
      EXPECT_EQ(Read32(cell), title);
    }
    for (int i = 0; i < c.unloads; ++i)
      EXPECT_EQ(Call("XexUnloadImage", {title}), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(LoadCount(title), 0);
    ASSERT_TRUE(kernel()->GetExecutableModule());
    EXPECT_EQ(kernel()->GetExecutableModule()->loader_record(), title);
    // Loading the title by its path gives back the existing module and adds no second copy to the
    // user modules.
    EXPECT_TRUE(kernel()->user_modules().empty());
    // The handle still names the title object.
    const std::uint32_t cell = Cell();
    EXPECT_EQ(Call("XexGetProcedureAddress", {title, 1, cell}), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(Read32(cell), kTitleExportA);
  }
}

TEST_F(ModuleExports, LoadImageHeadersIsNotImplemented) {
  LoadTitle();
  // Leaves only the stub's own message to be counted.
  log_.Clear();
  EXPECT_EQ(Call("XexLoadImageHeaders", {Text("game:\\default.xex"), 0}),
            qel::X_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(log_.Count(spdlog::level::debug, "XexLoadImageHeaders(game:\\default.xex) - stub",
                       "krnl"),
            1);
}

}  // namespace
