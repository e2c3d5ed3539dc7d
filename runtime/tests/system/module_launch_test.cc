// The title's road from its game folder to its end: default.xex loaded as a
// user module (with its title update), made the executable, its main thread
// run through the entry function; libraries the title loads, the module
// registry's look-ups, and images whose sizes do not hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/kernel_module.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"
#include "qel_test/log_capture.h"
#include "qel_test/ppc_elf_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::X_STATUS;
using qel::X_STATUS_NO_SUCH_FILE;
using qel::X_STATUS_NOT_IMPLEMENTED;
using qel::X_STATUS_SUCCESS;
using qel::X_STATUS_UNSUCCESSFUL;
using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::UserModule;
using qel::system::XModule;
using qel::system::XThread;
using qel::test::Bytes;
using qel::test::LogCapture;
using qel::test::SyntheticTitle;
using qel::test::TitleRuntime;

// Guest code names files through the game: prefix, while loaded modules report the device path
// built from kGameDevice.
constexpr const char* kTitlePath = "game:\\default.xex";
constexpr const char* kGameDevice = "\\Device\\Harddisk0\\Partition1";
// Lies 0x40 past the normal entry and has its own function and exit code, so the code a run ends
// with tells which entry point was used.
constexpr std::uint32_t kPatchedEntry = qel::test::kTitleEntryPoint + 0x40;
constexpr std::uint32_t kLibraryEntry = qel::test::kLibraryCodeBase;
// Two image pages above the first library, because some tests hold both libraries in guest memory
// at once.
constexpr std::uint32_t kFailingLibraryBase = qel::test::kLibraryBase + 2 * qel::test::kImagePage;
constexpr std::uint32_t kFailingLibraryEntry = kFailingLibraryBase + qel::test::kImagePage;
constexpr std::uint32_t kTitleExitCode = 0x1234;
constexpr std::uint32_t kPatchedExitCode = 0x5678;
// Ordinals of two variables exported by xboxkrnl.exe, turned into guest addresses by
// VariableAddress.
constexpr std::uint16_t kOrdinalXexExecutableModuleHandle = 0x193;
constexpr std::uint16_t kOrdinalExLoadedImageName = 0x1AF;

// What the title's guest functions saw. One test at a time uses them.
struct Seen {
  // Atomic because a test may read the counters while the guest thread exists. The plain fields
  // are read after the title has finished.
  std::atomic<int> entry_calls{0};
  std::atomic<int> patched_entry_calls{0};
  std::string entry_thread_name;
  // Library entry calls: (module handle, reason, third argument).
  std::vector<std::vector<std::uint64_t>> library_calls;
  // Kept apart from library_calls so that a test can show that one library was called and the
  // other was not called again.
  std::vector<std::vector<std::uint64_t>> failing_library_calls;
  // What the title's loads gave.
  object_ref<UserModule> loaded;
  // A second load of the same path, to show that it gives back the module already there.
  object_ref<UserModule> loaded_again;
  object_ref<UserModule> failed;
  std::vector<std::string> loads;  // paths the title entry loads
};
// Guest functions are plain function pointers and cannot carry the fixture, so they reach its
// record through this pointer. The fixture sets it in its constructor and clears it in its
// destructor.
Seen* seen = nullptr;

// Runs on the title's main thread. It loads the first path twice and the second once, so a test
// chooses what happens by filling loads before the launch; with no paths it just returns. The
// value left in r3 becomes the thread's exit code.
void TitleEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  ++seen->entry_calls;
  seen->entry_thread_name = XThread::GetCurrentThread()->name();
  KernelState* kernel = KernelState::shared();
  if (!seen->loads.empty()) {
    seen->loaded = kernel->LoadUserModule(seen->loads[0]);
    seen->loaded_again = kernel->LoadUserModule(seen->loads[0]);
  }
  if (seen->loads.size() > 1) seen->failed = kernel->LoadUserModule(seen->loads[1]);
  ctx.r3 = kTitleExitCode;
}

void PatchedTitleEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  ++seen->patched_entry_calls;
  ctx.r3 = kPatchedExitCode;
}

// Records the three argument registers and answers TRUE, which lets the load stand.
void LibraryEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  seen->library_calls.push_back({ctx.r3, ctx.r4, ctx.r5});
  ctx.r3 = 1;
}

// Refuses the load. The high half of r3 is set on purpose: a caller that tested all 64 bits would
// take the answer for TRUE, so only the low 32 bits may count.
void FailingLibraryEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  seen->failing_library_calls.push_back({ctx.r3, ctx.r4, ctx.r5});
  ctx.r3 = 0xFFFFFFFF00000000ull;  // FALSE in the low 32 bits
}

class ModuleLaunch : public testing::Test {
 protected:
  // The functions are registered on the title description before a runtime exists, since each
  // TitleRuntime is built from it. They cover both entry points and both libraries, so any image a
  // test writes has host code behind its entry.
  ModuleLaunch() {
    seen = &seen_;
    title_.AddFunction(qel::test::kTitleEntryPoint, &TitleEntry)
        .AddFunction(kPatchedEntry, &PatchedTitleEntry)
        .AddFunction(kLibraryEntry, &LibraryEntry)
        .AddFunction(kFailingLibraryEntry, &FailingLibraryEntry);
  }
  ~ModuleLaunch() override { seen = nullptr; }

  // A fresh runtime for one case; the previous one goes first.
  TitleRuntime& NewRuntime() {
    // The old runtime must be gone before the new one is constructed, because a second KernelState
    // in the same process is a fatal error. Assigning the new pointer directly would build the new
    // runtime while the old one still lived.
    runtime_.reset();
    runtime_ = std::make_unique<TitleRuntime>(title_);
    return *runtime_;
  }
  // Usable only after NewRuntime, as are memory(), Read32 and VariableAddress below.
  KernelState* kernel() { return runtime_->kernel_state(); }
  LogCapture& FreshLog() {
    // There is one capture for the whole fixture, so this drops the lines of the setup. Counts
    // made afterwards cover only what follows the call.
    log_.Clear();
    return log_;
  }
  qel::memory::Memory* memory() { return runtime_->runtime().memory(); }
  std::uint32_t Read32(std::uint32_t address) {
    // Guest memory is big-endian whatever the host is.
    return qel::LoadBigEndian<std::uint32_t>(memory()->TranslateVirtual(address));
  }
  std::uint32_t VariableAddress(std::uint16_t ordinal) {
    // Gives the guest address of the variable itself, not its value, or 0 when there is no such
    // export.
    const qel::runtime::Export* entry =
        runtime_->runtime().export_resolver()->GetExportByOrdinal("xboxkrnl.exe", ordinal);
    return entry ? entry->variable_ptr : 0;
  }

  // The runtime's threads log from their start: the capture is in place
  // before any of them runs and goes after all of them.
  LogCapture log_;
  // The runtime goes after what the guest functions kept of it.
  SyntheticTitle title_;
  // Members are destroyed from the last to the first: seen_ lets go of its module references, then
  // the runtime ends, then the title description and finally the log.
  std::unique_ptr<TitleRuntime> runtime_;
  Seen seen_;
};

TEST_F(ModuleLaunch, TheTitleLoadsFromTheGameFolderAndRunsToTheEndOfItsEntryFunction) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  guest.WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  // Taken after the file is written, so the counts below start with the load.
  LogCapture& log = FreshLog();

  ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  // LoadXexImage makes the title the kernel's executable module, and the launch below starts from
  // that module.
  object_ref<UserModule> module = kernel()->GetExecutableModule();
  ASSERT_TRUE(module);
  EXPECT_EQ(module->name(), "default");
  EXPECT_EQ(module->path(), std::string(kGameDevice) + "\\default.xex");
  EXPECT_EQ(module->entry_point(), qel::test::kTitleEntryPoint);
  EXPECT_FALSE(module->is_dll_module());
  // The guest loader record names the image and its header copy.
  const qel::system::X_LDR_DATA_TABLE_ENTRY* record = module->loader_record_host();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->image_base, qel::test::kTitleBase);
  EXPECT_EQ(record->image_size, qel::test::kTitleImageSize);
  EXPECT_EQ(record->entry_point, qel::test::kTitleEntryPoint);
  EXPECT_NE(module->xex_header_base(), 0u);
  // The loader record is guest memory that the title can read, so it has to agree with what the
  // host object reports.
  EXPECT_EQ(record->xex_header_base, module->xex_header_base());
  EXPECT_TRUE(kernel()->dispatch_thread_running());
  // The handle kernel variable names the title's loader record.
  EXPECT_EQ(Read32(VariableAddress(kOrdinalXexExecutableModuleHandle)), module->loader_record());

  object_ref<XThread> thread = guest.runtime().PrepareModuleLaunch();
  ASSERT_TRUE(thread);
  // rfind with position 0 tests for a prefix; the rest of the name is left open.
  EXPECT_EQ(thread->name().rfind("Main XThread", 0), 0u) << thread->name();
  EXPECT_EQ(log.Count(spdlog::level::info, "KernelState: Preparing module launch...", "sys"), 1);
  // Prepared, not run: it waits for its resume.
  EXPECT_EQ(seen_.entry_calls.load(), 0);

  thread->Resume();
  // Waits for the thread to end and returns what the entry function left in r3.
  EXPECT_EQ(qel::test::WaitForExecutionComplete(thread), kTitleExitCode);
  EXPECT_EQ(seen_.entry_calls.load(), 1);
  // The entry function took this name from the current thread, which shows that it ran on the
  // prepared thread.
  EXPECT_EQ(seen_.entry_thread_name, thread->name());
  EXPECT_EQ(log.Count(spdlog::level::info, "Execution complete", "core"), 1);
}

// LaunchModule prepares and resumes in one call, so nothing is resumed here and the entry function
// still runs.
TEST_F(ModuleLaunch, LaunchModuleResumesTheMainThread) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  guest.WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  object_ref<XThread> thread = guest.runtime().LaunchModule();
  ASSERT_TRUE(thread);
  EXPECT_EQ(qel::test::WaitForExecutionComplete(thread), kTitleExitCode);
  EXPECT_EQ(seen_.entry_calls.load(), 1);
}

TEST_F(ModuleLaunch, WithoutAnExecutableThereIsNothingToLaunch) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  LogCapture& log = FreshLog();
  // An empty reference is the whole answer; the cause is found only in the log.
  EXPECT_FALSE(guest.runtime().LaunchModule());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Runtime::PrepareModuleLaunch: No executable module loaded", "sys"),
            1);
}

TEST_F(ModuleLaunch, ALibraryIsNoTitleToLaunch) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  guest.WriteGameFile("default.xex", qel::test::Library(kLibraryEntry).Build().bytes);
  // Loading a library as default.xex succeeds. It is refused only when a main thread is to be
  // prepared for it.
  ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  LogCapture& log = FreshLog();
  EXPECT_FALSE(guest.runtime().PrepareModuleLaunch());
  EXPECT_EQ(log.Count(spdlog::level::err, "Failed to prepare module", "sys"), 1);
}

TEST_F(ModuleLaunch, TheTitleUpdateIsAppliedWhenPatchesAreOn) {
  // The patch is used only when the file is there and the setting is on; each of the other cases
  // takes one of the two away.
  struct Case {
    const char* name;
    bool with_patch;
    const char* apply_patches;
    std::uint32_t entry_point;
    std::uint32_t exit_code;
  } cases[] = {
      {"patch applied", true, "true", kPatchedEntry, kPatchedExitCode},
      {"patches off", true, "false", qel::test::kTitleEntryPoint, kTitleExitCode},
      {"no patch file", false, "true", qel::test::kTitleEntryPoint, kTitleExitCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the runtime is made and dropped at the end of the iteration, so no case inherits
    // the setting of another.
    qel::test::ScopedSetting setting("xex_apply_patches", c.apply_patches);
    TitleRuntime& guest = NewRuntime();
    ASSERT_TRUE(guest.ok());
    // The patch is built against this image, so the same build must serve both files.
    const qel::test::XexFile base = qel::test::Executable().Build();
    guest.WriteGameFile("default.xex", base.bytes);
    if (c.with_patch) {
      // The update is found by its name next to the title, default.xexp beside default.xex; no
      // call names it.
      guest.WriteGameFile("default.xexp", qel::test::EntryPointPatch(base, kPatchedEntry).bytes);
    }
    LogCapture& log = FreshLog();
    ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
    object_ref<UserModule> module = kernel()->GetExecutableModule();
    ASSERT_TRUE(module);
    EXPECT_EQ(module->entry_point(), c.entry_point);
    EXPECT_EQ(log.Count(spdlog::level::debug, "Loading XEX patch from", "sys"),
              c.entry_point == kPatchedEntry ? 1 : 0);
    // The patch is not a module of its own.
    EXPECT_TRUE(kernel()->user_modules().empty());
    object_ref<XThread> thread = guest.runtime().LaunchModule();
    ASSERT_TRUE(thread);
    // The exit code proves that the code at the patched address really ran, beyond what the
    // entry_point field says.
    EXPECT_EQ(qel::test::WaitForExecutionComplete(thread), c.exit_code);
  }
}

TEST_F(ModuleLaunch, AFailingTitleUpdateFailsTheLoad) {
  // Both patches are present but unusable, one failing in its own load and the other when it is
  // applied.
  struct Case {
    const char* name;
    Bytes patch;
    const char* line;
  } cases[] = {
      // Not an image: the patch's own load fails.
      {"unreadable patch", Bytes{'X', 'E', 'X', '2', 0, 0, 0, 0},
       "Failed to load XEX patch, code: "},
      // A title image in the patch's place: no patch flag.
      {"patch of a title image", qel::test::Executable().Build().bytes,
       "Failed to apply XEX patch: not a patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TitleRuntime& guest = NewRuntime();
    ASSERT_TRUE(guest.ok());
    guest.WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
    guest.WriteGameFile("default.xexp", c.patch);
    LogCapture& log = FreshLog();
    // A broken update is not skipped: the load fails as a whole, and the unpatched title does not
    // become the executable.
    EXPECT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "sys"), 1);
    EXPECT_FALSE(kernel()->GetExecutableModule());
  }
}

TEST_F(ModuleLaunch, ImagesThatAreNoTitleFailWithTheirStatus) {
  // The first four bytes choose the loader and are logged in file order. A file of two bytes is
  // filled up with zeros, so 4D 5A reads as 4D5A0000. The third case has a known magic, gets past
  // that choice and fails in its header, for which no particular line is expected.
  struct Case {
    const char* name;
    Bytes bytes;
    X_STATUS status;
    const char* line;
  } cases[] = {
      {"a host executable", Bytes{0x4D, 0x5A, 0x90, 0x00, 3, 0, 0, 0}, X_STATUS_NOT_IMPLEMENTED,
       "Unknown module magic: 4D5A9000"},
      {"shorter than a magic", Bytes{0x4D, 0x5A}, X_STATUS_NOT_IMPLEMENTED,
       "Unknown module magic: 4D5A0000"},
      {"a broken header", Bytes{'X', 'E', 'X', '2', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       X_STATUS_UNSUCCESSFUL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TitleRuntime& guest = NewRuntime();
    ASSERT_TRUE(guest.ok());
    guest.WriteGameFile("default.xex", c.bytes);
    LogCapture& log = FreshLog();
    EXPECT_EQ(guest.runtime().LoadXexImage(kTitlePath), c.status);
    if (c.line) {
      EXPECT_EQ(log.Count(spdlog::level::err, c.line, "sys"), 1);
    }
    // Comes in every case, on top of the line that gives the cause.
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to load module, status", "sys"), 1);
    EXPECT_FALSE(kernel()->GetExecutableModule());
  }
}

TEST_F(ModuleLaunch, AMissingTitleIsNoSuchFile) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  LogCapture& log = FreshLog();
  // A file that is not there has its own status, apart from files that are there but cannot be
  // loaded.
  EXPECT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(log.Count(spdlog::level::err, "File not found: game:\\default.xex", "sys"), 1);
}

TEST_F(ModuleLaunch, TheTitleProcessTakesItsStackSizeAndTlsFromTheImage) {
  struct Tls {
    std::uint32_t slots, raw_address, data_size, raw_size;
  };
  // The stack size is rounded up to 0x1000 bytes with 0x4000 as the least: 1 gives 0x4000, 0x5001
  // gives 0x6000, and 0x40000 stays. The TLS bitmap marks free slots from the highest bit down, so
  // 4 slots give 0xF0000000 and 64 slots fill two words.
  struct Case {
    const char* name;
    std::optional<std::uint32_t> stack_size;
    std::optional<Tls> tls;
    std::uint32_t expected_stack;
    std::uint32_t expected_bitmap0;
  } cases[] = {
      {"no headers", std::nullopt, std::nullopt, 0x4000, 0},
      {"a stack of 1 byte", 1, std::nullopt, 0x4000, 0},
      {"a stack past a page", 0x5001, std::nullopt, 0x6000, 0},
      {"a large stack", 0x40000, std::nullopt, 0x40000, 0},
      {"64 TLS slots", std::nullopt, Tls{64, 0x82000400, 0x30, 0x20}, 0x4000, 0xFFFFFFFF},
      {"4 TLS slots", std::nullopt, Tls{4, 0x82000400, 0x10, 0x10}, 0x4000, 0xF0000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TitleRuntime& guest = NewRuntime();
    ASSERT_TRUE(guest.ok());
    qel::test::XexBuilder builder = qel::test::Executable();
    // The header is added only when the case has a value, so the first case tests an image without
    // it and not one holding 0.
    if (c.stack_size) builder.AddValue(UserModule::kDefaultStackSizeKey, *c.stack_size);
    if (c.tls) {
      // Four big-endian words in the order slot count, raw address, data size, raw size.
      Bytes record;
      qel::test::PutBe32(record, 0, c.tls->slots);
      qel::test::PutBe32(record, 4, c.tls->raw_address);
      qel::test::PutBe32(record, 8, c.tls->data_size);
      qel::test::PutBe32(record, 12, c.tls->raw_size);
      builder.AddRecord(UserModule::kTlsInfoKey, record);
    }
    guest.WriteGameFile("default.xex", builder.Build().bytes);
    ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
    // Refers straight into the guest globals block, so the checks see what the guest would see.
    const qel::system::X_KPROCESS& title = kernel()->guest_globals()->title_process;
    EXPECT_EQ(title.kernel_stack_size, c.expected_stack);
    // These three bytes come out the same for every image, whatever its headers say.
    EXPECT_EQ(title.unknown_18, 10);
    EXPECT_EQ(title.unknown_19, 13);
    EXPECT_EQ(title.unknown_1A, 17);
    EXPECT_EQ(title.tls_slot_bitmap[0], c.expected_bitmap0);
    // The second word is used only by slots 32 to 63, so of these cases only the one with 64 slots
    // fills it.
    EXPECT_EQ(title.tls_slot_bitmap[1], c.tls && c.tls->slots == 64 ? 0xFFFFFFFFu : 0u);
    EXPECT_EQ(title.tls_slot_bitmap[2], 0u);
    if (c.tls) {
      EXPECT_EQ(title.tls_static_data_address, c.tls->raw_address);
      EXPECT_EQ(title.tls_data_size, c.tls->data_size);
      EXPECT_EQ(title.tls_raw_data_size, c.tls->raw_size);
    }
    // The main thread asks for the image's own stack size.
    object_ref<UserModule> module = kernel()->GetExecutableModule();
    // The module keeps the size as the image states it, unrounded and 0 when absent; the rounding
    // applies to the process record only.
    EXPECT_EQ(module->stack_size(), c.stack_size.value_or(0));
  }
}

TEST_F(ModuleLaunch, TheLoadedImageNameIsCutAt255Bytes) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  // Six folders of 50 letters: a device path of well over 255 bytes.
  std::string folders;
  // Each folder adds 51 characters, so the six alone make 306, before the device name and the file
  // name.
  for (char letter = 'a'; letter < 'g'; ++letter) folders += std::string(50, letter) + "/";
  guest.WriteGameFile(folders + "default.xex", qel::test::Executable().Build().bytes);
  std::string guest_folders = folders;
  // The host file is written with forward slashes, while the guest path needs backslashes.
  std::replace(guest_folders.begin(), guest_folders.end(), '/', '\\');
  ASSERT_EQ(guest.runtime().LoadXexImage("game:\\" + guest_folders + "default.xex"),
            X_STATUS_SUCCESS);

  const std::string path = kernel()->GetExecutableModule()->path();
  ASSERT_GT(path.size(), 255u);
  // The exported variable is the text buffer itself, so its address is used directly with no
  // pointer to follow, unlike the module handle variable.
  const std::uint8_t* name = memory()->TranslateVirtual(VariableAddress(kOrdinalExLoadedImageName));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), 255), path.substr(0, 255));
  // The terminator has the last of 256 bytes, which is why only 255 bytes of the path fit.
  EXPECT_EQ(name[255], 0);
}

TEST_F(ModuleLaunch, AShortImageNameIsWrittenWhole) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  guest.WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  const char* name = reinterpret_cast<const char*>(
      memory()->TranslateVirtual(VariableAddress(kOrdinalExLoadedImageName)));
  // Comparing as a C string also checks that a terminator follows right after the name.
  EXPECT_STREQ(name, (std::string(kGameDevice) + "\\default.xex").c_str());
}

// The title's entry loads libraries on its own guest thread, as its calls of
// XexLoadImage do.
class TitleLibraries : public ModuleLaunch {
 protected:
  // Loads the title but does not launch it, and only writes the two library files, so each test
  // decides who loads them and on which thread. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    TitleRuntime& guest = NewRuntime();
    ASSERT_TRUE(guest.ok());
    guest.WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
    guest.WriteGameFile("lib.dll", qel::test::Library(kLibraryEntry).Build().bytes);
    guest.WriteGameFile(
        "failing.dll", qel::test::Library(kFailingLibraryEntry, kFailingLibraryBase).Build().bytes);
    ASSERT_EQ(guest.runtime().LoadXexImage(kTitlePath), X_STATUS_SUCCESS);
  }

  // When this returns, the entry function has finished and the fields of seen_ can be read. A
  // failed ASSERT leaves only this helper, so the tests check seen_.loaded again before they use
  // it.
  void RunTitle() {
    object_ref<XThread> thread = runtime_->runtime().LaunchModule();
    ASSERT_TRUE(thread);
    EXPECT_EQ(qel::test::WaitForExecutionComplete(thread), kTitleExitCode);
  }
};

TEST_F(TitleLibraries, ALibraryNamedWithoutAFolderLoadsFromTheTitlesFolder) {
  // Must be filled in before RunTitle, since the entry function reads it on its own thread.
  seen_.loads = {"lib.dll"};
  RunTitle();
  ASSERT_TRUE(seen_.loaded);
  // A bare name is joined to the folder of the executable, so it comes out as a full device path.
  EXPECT_EQ(seen_.loaded->path(), std::string(kGameDevice) + "\\lib.dll");
  EXPECT_EQ(seen_.loaded->name(), "lib");
  EXPECT_TRUE(seen_.loaded->is_dll_module());
  EXPECT_EQ(seen_.loaded->loader_record_host()->image_base, qel::test::kLibraryBase);
  // Attached once, with its module handle; the second load found it.
  ASSERT_EQ(seen_.library_calls.size(), 1u);
  // The arguments in r3 to r5 are the loader record, which serves as the module handle, the reason
  // 1 for attach, and 0.
  EXPECT_EQ(seen_.library_calls[0],
            (std::vector<std::uint64_t>{seen_.loaded->loader_record(), 1, 0}));
  EXPECT_EQ(seen_.loaded_again.get(), seen_.loaded.get());
  const auto modules = kernel()->user_modules();
  // The two loads made one entry, and the title itself is not in this list.
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].get(), seen_.loaded.get());
}

TEST_F(TitleLibraries, ALibraryWhoseEntryPointReturnsFalseIsRolledBack) {
  // The first library loads normally, so the rollback of the second can be seen to leave its
  // neighbour alone.
  seen_.loads = {"lib.dll", "game:\\failing.dll"};
  LogCapture& log = FreshLog();
  RunTitle();
  EXPECT_FALSE(seen_.failed);
  ASSERT_EQ(seen_.failing_library_calls.size(), 1u);
  // Element 1 is the reason from r4. The attach call did take place, and its answer caused the
  // rollback.
  EXPECT_EQ(seen_.failing_library_calls[0][1], 1u);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "DllMain(DLL_PROCESS_ATTACH) returned FALSE for 'failing'; rolling back load",
                      "sys"),
            1);
  // Gone from the registry and from the handle table; the other library stays.
  const auto modules = kernel()->user_modules();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0]->name(), "lib");
  std::vector<object_ref<qel::system::XObject>> objects;
  // A module dropped from the registry could still sit in the handle table, so the table is
  // searched separately. The cast below relies on this filter by type.
  kernel()->object_table()->GetObjectsByType(XModule::kObjectType, objects);
  for (const auto& object : objects) {
    EXPECT_NE(static_cast<XModule*>(object.get())->name(), "failing");
  }
  EXPECT_FALSE(kernel()->GetModule("failing.dll"));
  // No detach call for the rolled-back load.
  EXPECT_EQ(seen_.failing_library_calls.size(), 1u);
}

TEST_F(TitleLibraries, ModulesAreFoundByNameInAnyLetterCase) {
  seen_.loads = {"lib.dll"};
  RunTitle();
  ASSERT_TRUE(seen_.loaded);
  object_ref<UserModule> title = kernel()->GetExecutableModule();
  // A name matches with or without folder and extension. The user_only flag leaves out kernel
  // modules: XBOXKRNL.EXE gives nothing with it, and the lookup after the loop finds the module
  // without it. An empty name stands for the title.
  struct Case {
    const char* name;
    bool user_only;
    // Raw pointers are enough because seen_.loaded and title hold the modules for the whole test.
    const XModule* expected;
  } cases[] = {
      {"lib.dll", false, seen_.loaded.get()},
      {"LIB.DLL", false, seen_.loaded.get()},
      {"Lib", false, seen_.loaded.get()},
      {"game:\\LIB.dll", false, seen_.loaded.get()},
      {"\\DEVICE\\harddisk0\\partition1\\lib.DLL", true, seen_.loaded.get()},
      // The title is the executable, not one of the loaded modules.
      {"DEFAULT.XEX", true, nullptr},
      {"", true, title.get()},
      {"kernel32.dll", false, nullptr},
      {"KERNEL32.DLL", false, nullptr},
      {"XBOXKRNL.EXE", true, nullptr},
      {"other.dll", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernel()->GetModule(c.name, c.user_only).get(), c.expected);
  }
  object_ref<XModule> kernel_module = kernel()->GetModule("XboxKrnl.exe", false);
  ASSERT_TRUE(kernel_module);
  EXPECT_EQ(kernel_module->module_type(), XModule::ModuleType::kKernelModule);
}

TEST_F(TitleLibraries, UnloadingRunsTheDetachCallAndDropsTheModule) {
  seen_.loads = {"lib.dll"};
  RunTitle();
  ASSERT_TRUE(seen_.loaded);
  // Off a guest thread the detach call is skipped with a warning.
  LogCapture& log = FreshLog();
  // Called from the test's own host thread after the title has ended, so no guest thread is there
  // to run the entry function on. The unload still goes through.
  kernel()->UnloadUserModule(seen_.loaded);
  EXPECT_EQ(
      log.Count(spdlog::level::warn,
                "DllMain(DLL_PROCESS_DETACH) skipped for 'lib': not on a guest thread", "sys"),
      1);
  EXPECT_TRUE(kernel()->user_modules().empty());
  // The test's own reference keeps the object alive, yet a lookup no longer finds it.
  EXPECT_FALSE(kernel()->GetModule("lib.dll"));
  // A second unload finds nothing.
  kernel()->UnloadUserModule(seen_.loaded);
  // The same module can be passed again because seen_.loaded still holds it. It is no longer
  // registered, so the call ends with an error line.
  EXPECT_EQ(log.Count(spdlog::level::err, "UnloadUserModule: module '", "sys"), 1);
}

TEST_F(TitleLibraries, ALibraryLoadedOffAGuestThreadSkipsItsEntryPoint) {
  LogCapture& log = FreshLog();
  // The skipped entry function does not fail the load: the module is returned as usual.
  object_ref<UserModule> module = kernel()->LoadUserModule("game:\\lib.dll");
  ASSERT_TRUE(module);
  EXPECT_TRUE(seen_.library_calls.empty());
  EXPECT_EQ(
      log.Count(spdlog::level::warn,
                "DllMain(DLL_PROCESS_ATTACH) skipped for 'lib': not on a guest thread", "sys"),
      1);
}

TEST_F(TitleLibraries, RegisteringAPathTwiceKeepsTheFirstModule) {
  object_ref<UserModule> module = kernel()->LoadUserModule("game:\\lib.dll");
  ASSERT_TRUE(module);
  // This library loads here although its entry function would refuse, because that function is not
  // run off a guest thread.
  object_ref<UserModule> other = kernel()->LoadUserModule("game:\\failing.dll");
  ASSERT_TRUE(other);
  // Taken off and put back: at the end of the list.
  kernel()->UnregisterUserModule(module.get());
  ASSERT_EQ(kernel()->user_modules().size(), 1u);
  EXPECT_TRUE(kernel()->RegisterUserModule(module));
  // The path is already taken, so the call answers false and the list stays as it is, with the
  // first-loaded module now last.
  EXPECT_FALSE(kernel()->RegisterUserModule(module));
  const auto modules = kernel()->user_modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].get(), other.get());
  EXPECT_EQ(modules[1].get(), module.get());
}

TEST_F(ModuleLaunch, ABareLibraryNameWithoutAnExecutableFailsCleanly) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  guest.WriteGameFile("lib.dll", qel::test::Library(kLibraryEntry).Build().bytes);
  LogCapture& log = FreshLog();
  // A bare name takes its folder from the executable, and with none loaded there is nothing to
  // resolve it against. The load ends before any module is registered.
  EXPECT_FALSE(kernel()->LoadUserModule("lib.dll"));
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "LoadUserModule: 'lib.dll' has no folder and no executable is loaded", "sys"),
            1);
  EXPECT_TRUE(kernel()->user_modules().empty());
  // With a folder it loads.
  EXPECT_TRUE(kernel()->LoadUserModule("game:\\lib.dll"));
}

TEST_F(ModuleLaunch, AnElfImageLoadsWithoutAHeaderCopy) {
  TitleRuntime& guest = NewRuntime();
  ASSERT_TRUE(guest.ok());
  const std::string missing = qel::test::PpcElfToolsMissing();
  // The ELF image needs a PowerPC toolchain on the host. Without one the test is skipped and not
  // failed.
  if (!missing.empty()) GTEST_SKIP() << missing;
  qel::test::PpcElfSource source;
  source.assembly = "  .globl _start\n_start:\n  blr\n";
  // The doubled braces come out as single ones in the linker script, and {:#x} inserts the load
  // address with its 0x prefix.
  source.linker_script = fmt::format(
      "ENTRY(_start)\nSECTIONS {{ . = {:#x}; .text : {{ *(.text) }} }}\n", qel::test::kLibraryBase);
  // Built straight into the game folder, so the guest path below finds it.
  qel::test::PpcElfBuild elf = qel::test::BuildPpcElf(guest.folder().path(), "title", source);
  ASSERT_TRUE(elf.ok) << elf.log;
  // Made directly and not through LoadUserModule, so the module is neither registered nor
  // attached.
  object_ref<UserModule> module(new UserModule(kernel()));
  ASSERT_EQ(module->LoadFromFile("game:\\title.elf"), X_STATUS_SUCCESS);
  EXPECT_EQ(module->module_format(), UserModule::ModuleFormat::kElf);
  // An ELF file has no stack size header, so the module falls back on a fixed value.
  EXPECT_EQ(module->stack_size(), UserModule::kElfStackSize);
  // _start is the only code in .text, and that section begins at the link address, so the two are
  // equal.
  EXPECT_EQ(module->entry_point(), qel::test::kLibraryBase);
  EXPECT_EQ(module->xex_header_base(), 0u);
  std::uint32_t value = 7;
  // Optional headers are read from the header copy, and this image has none, so the query fails.
  EXPECT_EQ(module->GetOptHeader(UserModule::kEntryPointKey, &value), X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(module->Unload(), X_STATUS_UNSUCCESSFUL);
  // No registry looks after this module, so the test gives its handle back itself.
  module->ReleaseHandle();
}

}  // namespace
