// A title's own file work, done on its main thread through the file exports
// as its translated code calls them: it reads from its game folder, writes
// under a writable mount, and the completion routines of its transfers run
// on it when it next waits alertably or delivers its APCs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xevent.h"
#include "qel/system/xthread.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::XThread;
using qel::test::SyntheticTitle;
using qel::test::TitleRuntime;

constexpr std::uint32_t kUserApc = 0xC0;
// The status a test keeps for a call the title did not make.
constexpr std::uint32_t kNotTried = 0xFFFFFFFF;

constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kOpen = 1, kCreate = 2, kOpenIf = 3;
constexpr std::uint32_t kActionOpened = 1, kActionCreated = 2;
constexpr std::uint32_t kSynchronous = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr std::uint32_t kAsynchronous = 0;

constexpr std::uint32_t kTitleExitCode = 0x600D;
constexpr std::uint32_t kCompletionRoutine = qel::test::kTitleCodeBase + 0x100;
// 100 ms in the guest's relative 100 ns ticks.
constexpr std::int64_t kShortWait = -100 * 10000;

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 5) % 26);
  return text;
}

// What the title's entry function runs; set by each test before launch.
std::function<void(PPCContext&)> title_body;

// One run of the completion routine: its thread and three arguments.
struct Completion {
  const XThread* thread;
  std::uint32_t context;
  std::uint32_t status_block;
  std::uint32_t argument2;
};
std::vector<Completion> completions;

void TitleEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  if (title_body) title_body(ctx);
  ctx.r3 = kTitleExitCode;
}

void CompletionRoutine(PPCContext& ctx, std::uint8_t* /*base*/) {
  completions.push_back({XThread::GetCurrentThread(), static_cast<std::uint32_t>(ctx.r3),
                         static_cast<std::uint32_t>(ctx.r4), static_cast<std::uint32_t>(ctx.r5)});
}

// The title's side of the calls: guest records in the system heap, and each
// export entered through its shim with the arguments where translated code
// puts them. Used on the title's thread only.
class TitleCalls {
 public:
  explicit TitleCalls(PPCContext& ctx) : ctx_(ctx), memory_(*KernelState::shared()->memory()) {}
  ~TitleCalls() {
    for (std::uint32_t address : allocations_) memory_.SystemHeapFree(address);
  }

  std::uint32_t Alloc(std::uint32_t size) {
    const std::uint32_t address = memory_.SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    std::memset(memory_.TranslateVirtual(address), 0, size);
    allocations_.push_back(address);
    return address;
  }
  std::uint8_t* Host(std::uint32_t address) { return memory_.TranslateVirtual(address); }
  std::uint32_t Read32(std::uint32_t address) {
    return qel::LoadBigEndian<std::uint32_t>(Host(address));
  }

  std::uint32_t Call(std::string_view export_name, std::initializer_list<std::uint64_t> args) {
    PPCFunc* function = qel::ppc::LookupExportFunction(export_name);
    if (!function) {
      ADD_FAILURE() << "no export function registered for " << export_name;
      return 0xFFFFFFFF;
    }
    // A frame of the caller's own below the stack pointer, as translated code
    // makes before a call: arguments past the eighth go in its parameter
    // slots (the ninth at r1 + 0x54).
    constexpr std::uint64_t kFrameSize = 0x100;
    const std::uint64_t caller_stack = ctx_.r1;
    ctx_.r1 -= kFrameSize;
    std::uint64_t PPCContext::*const registers[] = {
        &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
        &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
    };
    std::size_t index = 0;
    for (const std::uint64_t value : args) {
      if (index < std::size(registers)) {
        ctx_.*registers[index] = value;
      } else {
        const auto slot = static_cast<std::uint32_t>(ctx_.r1 + 0x50 + 8 * (index - 8));
        qel::StoreBigEndian<std::uint64_t>(Host(slot), value);
      }
      ++index;
    }
    function(ctx_, memory_.virtual_membase());
    ctx_.r1 = caller_stack;
    return static_cast<std::uint32_t>(ctx_.r3);
  }

  struct Open {
    std::uint32_t status, handle, action;
  };
  Open OpenFile(std::string_view path, std::uint32_t access, std::uint32_t disposition,
                std::uint32_t options) {
    const auto length = static_cast<std::uint16_t>(path.size());
    const std::uint32_t text = Alloc(length + 1u);
    std::memcpy(Host(text), path.data(), path.size());
    const std::uint32_t string = Alloc(8);
    qel::StoreBigEndian<std::uint16_t>(Host(string), length);
    qel::StoreBigEndian<std::uint16_t>(Host(string + 2), static_cast<std::uint16_t>(length + 1));
    qel::StoreBigEndian<std::uint32_t>(Host(string + 4), text);
    const std::uint32_t attributes = Alloc(12);
    qel::StoreBigEndian<std::uint32_t>(Host(attributes + 4), string);
    const std::uint32_t cell = Alloc(4);
    const std::uint32_t iosb = Alloc(8);
    const std::uint32_t status =
        Call("NtCreateFile", {cell, access, attributes, iosb, 0, 0, 0, disposition, options});
    return {status, Read32(cell), Read32(iosb + 4)};
  }

  struct Transfer {
    std::uint32_t status, iosb_status, iosb_information, iosb;
  };
  // NtReadFile or NtWriteFile at the file's position.
  Transfer Move(std::string_view export_name, std::uint32_t handle, std::uint32_t buffer,
                std::uint32_t length, std::uint32_t apc_routine = 0,
                std::uint32_t apc_context = 0) {
    const std::uint32_t iosb = Alloc(8);
    const std::uint32_t status =
        Call(export_name, {handle, 0, apc_routine, apc_context, iosb, buffer, length, 0});
    return {status, Read32(iosb), Read32(iosb + 4), iosb};
  }

 private:
  PPCContext& ctx_;
  qel::memory::Memory& memory_;
  std::vector<std::uint32_t> allocations_;
};

class TitleFiles : public testing::Test {
 protected:
  void SetUp() override {
    completions.clear();
    title_.AddFunction(qel::test::kTitleEntryPoint, &TitleEntry)
        .AddFunction(kCompletionRoutine, &CompletionRoutine);
    runtime_ = std::make_unique<TitleRuntime>(title_);
    ASSERT_TRUE(runtime_->ok());
    runtime_->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
    ASSERT_EQ(runtime_->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
    // A writable mount of the title's own, as its save area is.
    auto device =
        std::make_unique<qel::filesystem::HostPathDevice>("\\Device\\Saves", save_root(), false);
    ASSERT_TRUE(device->Initialize());
    qel::filesystem::VirtualFileSystem* vfs = runtime_->kernel_state()->file_system();
    ASSERT_TRUE(vfs->RegisterDevice(std::move(device)));
    ASSERT_TRUE(vfs->RegisterSymbolicLink("save:", "\\Device\\Saves"));
  }
  void TearDown() override {
    // The thread's records live in the runtime's memory: it goes first.
    main_thread_ref_.reset();
    runtime_.reset();
    title_body = nullptr;
    completions.clear();
  }

  std::filesystem::path save_root() const { return outer_.path() / "saves"; }

  // Runs `body` as the title's entry function on its main thread, to its end.
  void RunTitle(std::function<void(PPCContext&)> body) {
    title_body = std::move(body);
    object_ref<XThread> thread = runtime_->runtime().LaunchModule();
    ASSERT_TRUE(thread);
    EXPECT_EQ(qel::test::WaitForExecutionComplete(thread), kTitleExitCode);
    main_thread_ = thread.get();
    main_thread_ref_ = thread;
  }

  qel::test::TempDir outer_;
  SyntheticTitle title_;
  std::unique_ptr<TitleRuntime> runtime_;
  object_ref<XThread> main_thread_ref_;
  const XThread* main_thread_ = nullptr;
};

TEST_F(TitleFiles, TheTitleReadsAGameFileAndWritesAnotherUnderAWritableMount) {
  const std::string input = Pattern(300);
  runtime_->WriteGameFile("data/input.bin", qel::test::Bytes(input.begin(), input.end()));

  struct Seen {
    TitleCalls::Open in, out;
    TitleCalls::Transfer reads[3], write;
    std::uint32_t flush, close_in, close_out;
  } seen{};
  RunTitle([&](PPCContext& ctx) {
    TitleCalls title(ctx);
    seen.in = title.OpenFile("game:\\data\\input.bin", kGenericRead, kOpen, kSynchronous);
    const std::uint32_t buffer = title.Alloc(512);
    // Two reads that continue from each other, then the end of the file.
    seen.reads[0] = title.Move("NtReadFile", seen.in.handle, buffer, 200);
    seen.reads[1] = title.Move("NtReadFile", seen.in.handle, buffer + 200, 200);
    seen.reads[2] = title.Move("NtReadFile", seen.in.handle, buffer + 300, 200);
    // The title's own work on what it read, in guest memory.
    std::reverse(title.Host(buffer), title.Host(buffer) + 300);
    seen.out =
        title.OpenFile("save:\\result.bin", kGenericRead | kGenericWrite, kCreate, kSynchronous);
    seen.write = title.Move("NtWriteFile", seen.out.handle, buffer, 300);
    const std::uint32_t iosb = title.Alloc(8);
    seen.flush = title.Call("NtFlushBuffersFile", {seen.out.handle, iosb});
    seen.close_in = title.Call("NtClose", {seen.in.handle});
    seen.close_out = title.Call("NtClose", {seen.out.handle});
  });

  EXPECT_EQ(seen.in.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(seen.in.action, kActionOpened);
  struct Case {
    std::uint32_t status, information;
  } reads[] = {
      {qel::X_STATUS_SUCCESS, 200}, {qel::X_STATUS_SUCCESS, 100}, {qel::X_STATUS_END_OF_FILE, 0}};
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.reads[i].status, reads[i].status);
    EXPECT_EQ(seen.reads[i].iosb_status, reads[i].status);
    EXPECT_EQ(seen.reads[i].iosb_information, reads[i].information);
  }
  EXPECT_EQ(seen.out.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(seen.out.action, kActionCreated);
  EXPECT_EQ(seen.write.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(seen.write.iosb_information, 300u);
  EXPECT_EQ(seen.flush, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(seen.close_in, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(seen.close_out, qel::X_STATUS_SUCCESS);

  // Both on disk: the game file as it was, the written one with the title's
  // work in it.
  EXPECT_EQ(qel::test::TempDir::ReadFile(runtime_->folder().path() / "data" / "input.bin"), input);
  EXPECT_EQ(qel::test::TempDir::ReadFile(save_root() / "result.bin"),
            std::string(input.rbegin(), input.rend()));
}

TEST_F(TitleFiles, TheTitlesWritesStayInsideTheirMounts) {
  runtime_->WriteGameFile("kept.bin", qel::test::Bytes{'k', 'e', 'p', 't'});
  struct Case {
    const char* path;
    std::uint32_t disposition;
    std::uint32_t open_status;
    std::uint32_t write_status;
    const char* lands;  // where the written bytes end up, below the save
                        // root; null: nowhere
  } cases[] = {
      // ".." never climbs above the drive name.
      {"save:\\..\\..\\escaped.bin", kOpenIf, qel::X_STATUS_SUCCESS, qel::X_STATUS_SUCCESS,
       "escaped.bin"},
      {"save:\\sub\\..\\..\\..\\deep.bin", kOpenIf, qel::X_STATUS_SUCCESS, qel::X_STATUS_SUCCESS,
       "deep.bin"},
      // The game folder is read-only: nothing is made there, and a write
      // open of one of its files is a read open.
      {"game:\\..\\..\\escaped.bin", kOpenIf, qel::X_STATUS_ACCESS_DENIED, kNotTried, nullptr},
      {"game:\\kept.bin", kOpen, qel::X_STATUS_SUCCESS, qel::X_STATUS_ACCESS_DENIED, nullptr},
  };
  struct Result {
    TitleCalls::Open open;
    TitleCalls::Transfer write;
  };
  std::vector<Result> results(std::size(cases), Result{{}, {kNotTried, 0, 0, 0}});
  RunTitle([&](PPCContext& ctx) {
    TitleCalls title(ctx);
    const std::uint32_t source = title.Alloc(8);
    std::memcpy(title.Host(source), "written", 7);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      results[i].open = title.OpenFile(cases[i].path, kGenericRead | kGenericWrite,
                                       cases[i].disposition, kSynchronous);
      if (results[i].open.status == qel::X_STATUS_SUCCESS) {
        results[i].write = title.Move("NtWriteFile", results[i].open.handle, source, 7);
        title.Call("NtClose", {results[i].open.handle});
      }
    }
  });

  const std::filesystem::path game = runtime_->folder().path();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    // Nothing above either mount.
    for (const std::filesystem::path& folder :
         {outer_.path(), outer_.path().parent_path(), game.parent_path()}) {
      EXPECT_FALSE(std::filesystem::exists(folder / "escaped.bin")) << folder;
      EXPECT_FALSE(std::filesystem::exists(folder / "deep.bin")) << folder;
    }
    EXPECT_EQ(results[i].open.status, c.open_status);
    EXPECT_EQ(results[i].write.status, c.write_status);
    if (c.lands) {
      EXPECT_EQ(qel::test::TempDir::ReadFile(save_root() / c.lands), "written");
    }
  }
  EXPECT_EQ(qel::test::TempDir::ReadFile(game / "kept.bin"), "kept");
  EXPECT_FALSE(std::filesystem::exists(game / "escaped.bin"));
}

// How the thread lets its queued APCs in.
enum class Delivery { kAlertableDelay, kAlertableWait, kDirect };

TEST_F(TitleFiles, CompletionRoutinesRunOnTheCallingThreadWhenItNextLetsApcsIn) {
  runtime_->WriteGameFile("data.bin", qel::test::Bytes(64, 0x5A));
  struct Case {
    const char* name;
    const char* export_name;
    const char* path;
    std::uint32_t routine;  // bit 0 is the caller's flag
    std::uint32_t options;
    std::uint32_t result;
    std::uint32_t iosb_status;
    std::uint32_t information;
    Delivery delivery;
  } cases[] = {
      {"read, alertable delay", "NtReadFile", "game:\\data.bin", kCompletionRoutine | 1,
       kAsynchronous, qel::X_STATUS_PENDING, qel::X_STATUS_SUCCESS, 16, Delivery::kAlertableDelay},
      {"read, alertable wait", "NtReadFile", "game:\\data.bin", kCompletionRoutine, kSynchronous,
       qel::X_STATUS_SUCCESS, qel::X_STATUS_SUCCESS, 16, Delivery::kAlertableWait},
      {"write, alertable wait", "NtWriteFile", "save:\\out.bin", kCompletionRoutine | 1,
       kAsynchronous, qel::X_STATUS_PENDING, qel::X_STATUS_SUCCESS, 16, Delivery::kAlertableWait},
      // A write completes whatever its status: the game folder takes none.
      {"failed write, alertable delay", "NtWriteFile", "game:\\data.bin", kCompletionRoutine,
       kSynchronous, qel::X_STATUS_ACCESS_DENIED, qel::X_STATUS_ACCESS_DENIED, 0,
       Delivery::kAlertableDelay},
      {"write, delivered directly", "NtWriteFile", "save:\\out.bin", kCompletionRoutine,
       kSynchronous, qel::X_STATUS_SUCCESS, qel::X_STATUS_SUCCESS, 16, Delivery::kDirect},
  };
  constexpr std::uint32_t kContext = 0x4000'1234;
  struct Result {
    TitleCalls::Transfer transfer;
    std::size_t ran_before;             // routines run before the thread let APCs in
    std::size_t ran_after_unalertable;  // after a wait that is not alertable
    std::uint32_t wait_status;
  };
  std::vector<Result> results(std::size(cases));
  const XThread* title_thread = nullptr;
  RunTitle([&](PPCContext& ctx) {
    title_thread = XThread::GetCurrentThread();
    TitleCalls title(ctx);
    object_ref<qel::system::XEvent> never(new qel::system::XEvent(KernelState::shared()));
    never->Initialize(true, false);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const TitleCalls::Open file =
          title.OpenFile(c.path, kGenericRead | kGenericWrite, kOpenIf, c.options);
      EXPECT_EQ(file.status, qel::X_STATUS_SUCCESS);
      const std::uint32_t buffer = title.Alloc(16);
      results[i].transfer = title.Move(c.export_name, file.handle, buffer, 16, c.routine, kContext);
      results[i].ran_before = completions.size();
      // A wait that is not alertable lets no APC in.
      const std::int64_t zero = 0;
      never->Wait(0, 1, 0, &zero);
      results[i].ran_after_unalertable = completions.size();
      XThread* self = XThread::GetCurrentThread();
      switch (c.delivery) {
        case Delivery::kAlertableDelay:
          results[i].wait_status = self->Delay(1, 1, kShortWait);
          break;
        case Delivery::kAlertableWait:
          results[i].wait_status = never->Wait(0, 1, 1, &kShortWait);
          break;
        case Delivery::kDirect:
          results[i].wait_status = kUserApc;
          break;
      }
      // As the wait and delay exports do when an alertable wait ends for an
      // APC: the queue is run before they return.
      if (results[i].wait_status == kUserApc) self->DeliverAPCs();
      title.Call("NtClose", {file.handle});
    }
  });

  ASSERT_EQ(completions.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(results[i].transfer.status, c.result);
    EXPECT_EQ(results[i].transfer.iosb_status, c.iosb_status);
    EXPECT_EQ(results[i].transfer.iosb_information, c.information);
    EXPECT_EQ(results[i].ran_before, i);
    EXPECT_EQ(results[i].ran_after_unalertable, i);
    EXPECT_EQ(results[i].wait_status, kUserApc);
    EXPECT_EQ(completions[i].thread, title_thread);
    EXPECT_EQ(completions[i].context, kContext);
    EXPECT_EQ(completions[i].status_block, results[i].transfer.iosb);
    EXPECT_EQ(completions[i].argument2, 0u);
  }
  EXPECT_EQ(title_thread, main_thread_);
}

TEST_F(TitleFiles, NoCompletionRoutineIsQueuedWithoutARoutineAContextOrAReadsSuccess) {
  runtime_->WriteGameFile("data.bin", qel::test::Bytes(64, 0x5A));
  runtime_->WriteGameFile("empty.bin", {});
  struct Case {
    const char* name;
    const char* export_name;
    const char* path;
    std::uint32_t routine;
    std::uint32_t context;
    std::uint32_t status;
  } cases[] = {
      {"read, routine 0", "NtReadFile", "game:\\data.bin", 0, 0x1234, qel::X_STATUS_PENDING},
      {"read, routine 1", "NtReadFile", "game:\\data.bin", 1, 0x1234, qel::X_STATUS_PENDING},
      {"read, no context", "NtReadFile", "game:\\data.bin", kCompletionRoutine, 0,
       qel::X_STATUS_PENDING},
      {"read at the end of the file", "NtReadFile", "game:\\empty.bin", kCompletionRoutine, 0x1234,
       qel::X_STATUS_END_OF_FILE},
      {"write, routine 1", "NtWriteFile", "save:\\out.bin", 1, 0x1234, qel::X_STATUS_PENDING},
      {"write, no context", "NtWriteFile", "save:\\out.bin", kCompletionRoutine, 0,
       qel::X_STATUS_PENDING},
  };
  std::vector<std::uint32_t> statuses, wait_statuses;
  RunTitle([&](PPCContext& ctx) {
    TitleCalls title(ctx);
    XThread* self = XThread::GetCurrentThread();
    const std::uint32_t buffer = title.Alloc(8);
    for (const Case& c : cases) {
      const TitleCalls::Open file =
          title.OpenFile(c.path, kGenericRead | kGenericWrite, kOpenIf, kAsynchronous);
      statuses.push_back(
          title.Move(c.export_name, file.handle, buffer, 8, c.routine, c.context).status);
      // Nothing to end the sleep early.
      wait_statuses.push_back(self->Delay(1, 1, -10 * 10000));
      self->DeliverAPCs();
      title.Call("NtClose", {file.handle});
    }
  });
  ASSERT_EQ(wait_statuses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(statuses[i], cases[i].status);
    EXPECT_EQ(wait_statuses[i], qel::X_STATUS_SUCCESS);
  }
  EXPECT_TRUE(completions.empty());
}

}  // namespace
