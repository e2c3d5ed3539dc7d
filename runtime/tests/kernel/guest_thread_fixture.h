#pragma once

// A runtime with guest threads whose bodies are test lambdas, for the
// threading exports: threads are made through ExCreateThread, and bodies call
// exports as translated code does, through the registered "__imp__" shims on
// the thread's own context. The host (test) thread calls exports through
// CallGuestExport, as a host caller without guest state.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_context.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/poll.h"

namespace qel::test {

class GuestThreadFixture : public testing::Test {
 public:
  // A body runs on its guest thread; its result is the thread's exit code.
  using Body = std::function<std::uint32_t(PPCContext&)>;

  static constexpr std::uint32_t kCodeBase = 0x82000000;
  static constexpr std::uint32_t kBodyEntry = kCodeBase + 0x100;
  static constexpr std::uint32_t kRecordApcRoutine = kCodeBase + 0x104;

  // Calls an export from a body, on the body's context: arguments in r3 up.
  static std::uint32_t Call(PPCContext& ctx, std::string_view name,
                            std::initializer_list<std::uint64_t> args) {
    PPCFunc* function = ppc::LookupExportFunction(name);
    if (!function) {
      ADD_FAILURE() << "no export " << name;
      return 0xFFFFFFFF;
    }
    std::uint64_t PPCContext::*const registers[] = {
        &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
        &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
    };
    std::size_t i = 0;
    for (std::uint64_t arg : args) ctx.*registers[i++] = arg;
    function(ctx, system::KernelState::shared()->memory()->virtual_membase());
    return static_cast<std::uint32_t>(ctx.r3);
  }

  // APCs that ran through kRecordApcRoutine: their first argument (context).
  std::vector<std::uint32_t> ApcsRun() {
    std::lock_guard lock(mutex_);
    return apcs_run_;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    current_ = this;
    auto* dispatcher = guest_.runtime().function_dispatcher();
    ASSERT_TRUE(dispatcher->InitializeFunctionTable(kCodeBase, 0x1000, kCodeBase, 0x10000, false));
    ASSERT_TRUE(dispatcher->SetFunction(kBodyEntry, &BodyEntry));
    ASSERT_TRUE(dispatcher->SetFunction(kRecordApcRoutine, &RecordApcRoutine));
  }
  void TearDown() override {
    for (std::uint32_t handle : handles_) {
      auto thread = kernel()->object_table()->LookupObject<system::XThread>(handle);
      if (!thread || !thread->thread()) continue;
      // Only threads that are still there (suspended or parked): ending one
      // that is exiting by itself would race with its own exit.
      if (thread::Wait(thread->thread(), false, std::chrono::milliseconds(0)) ==
          thread::WaitResult::kSuccess) {
        continue;
      }
      thread->Terminate(0);
      thread::Wait(thread->thread(), false, std::chrono::seconds(5));
    }
    current_ = nullptr;
  }

  memory::Memory& memory() { return guest_.memory(); }
  system::KernelState* kernel() { return guest_.kernel_state(); }

  std::uint32_t Alloc(std::uint32_t size) {
    const std::uint32_t address = memory().SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    memory().Zero(address, size);
    return address;
  }
  std::uint32_t Read32(std::uint32_t address) { return guest_.Read32(address); }
  void Write32(std::uint32_t address, std::uint32_t value) { guest_.Write32(address, value); }
  std::uint8_t Read8(std::uint32_t address) { return guest_.Read8(address); }
  // A word another thread may be changing.
  std::uint32_t Load32(std::uint32_t address) {
    return ByteSwap(
        std::atomic_ref<std::uint32_t>(*memory().TranslateVirtual<std::uint32_t*>(address)).load());
  }
  // A guest be64 holding `value` (a time-out or interval).
  std::uint32_t Int64(std::int64_t value) {
    const std::uint32_t address = Alloc(8);
    Write32(address, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
    Write32(address + 4, static_cast<std::uint32_t>(value));
    return address;
  }

  // Exports from the host thread.
  std::uint32_t HostCall(std::string_view name, std::initializer_list<std::uint64_t> args) {
    return CallGuestExport(memory(), name, args);
  }
  // A new event, semaphore or other object through its Nt create export;
  // the handle.
  std::uint32_t CreateEvent(bool manual_reset, bool signalled) {
    const std::uint32_t out = Alloc(4);
    EXPECT_EQ(HostCall("NtCreateEvent", {out, 0, manual_reset ? 0u : 1u, signalled ? 1u : 0u}), 0u);
    return Read32(out);
  }
  std::uint32_t CreateSemaphore(std::uint32_t count, std::uint32_t limit) {
    const std::uint32_t out = Alloc(4);
    EXPECT_EQ(HostCall("NtCreateSemaphore", {out, 0, count, limit}), 0u);
    return Read32(out);
  }
  // A wait with no limit would hang a broken test: a host-side poll.
  std::uint32_t PollWait(std::uint32_t handle) {
    return HostCall("NtWaitForSingleObjectEx", {handle, 0, 0, Int64(0)});
  }

  // The start context under which kBodyEntry runs `body`; any thread may
  // add bodies.
  std::uint32_t AddBody(Body body) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
    return static_cast<std::uint32_t>(bodies_.size() - 1);
  }
  // Starts a guest thread through ExCreateThread; the handle.
  std::uint32_t Start(Body body, std::uint32_t creation_flags = 0, std::uint32_t stack_size = 0) {
    const std::uint32_t index = AddBody(std::move(body));
    const std::uint32_t out = Alloc(8);
    const std::uint32_t status = HostCall(
        "ExCreateThread", {out, stack_size, out + 4, 0, kBodyEntry, index, creation_flags});
    EXPECT_EQ(status, 0u);
    const std::uint32_t handle = Read32(out);
    // The handle of a thread asked for by record is found through the record.
    if (creation_flags & 0x80) {
      auto object = system::XObject::GetNativeObject(kernel(), memory().TranslateVirtual(handle));
      handles_.push_back(object ? object->handle() : 0);
    } else {
      handles_.push_back(handle);
    }
    return handle;
  }
  system::XThread* Thread(std::uint32_t handle) {
    auto thread = kernel()->object_table()->LookupObject<system::XThread>(handle);
    return thread.get();  // the handle keeps it
  }
  // Waits for the thread to end; false after 10 s.
  bool Ends(std::uint32_t handle) {
    system::XThread* thread = Thread(handle);
    return thread && thread::Wait(thread->thread(), false, std::chrono::seconds(10)) ==
                         thread::WaitResult::kSuccess;
  }
  std::uint32_t ExitCode(std::uint32_t handle) {
    return Thread(handle)->guest_thread_record()->exit_status;
  }
  // Runs `body` on a new guest thread and waits for it; its exit code.
  std::uint32_t RunOnGuestThread(Body body) {
    const std::uint32_t handle = Start(std::move(body));
    EXPECT_TRUE(Ends(handle));
    return ExitCode(handle);
  }

  GuestRuntime guest_;

 private:
  static void BodyEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
    Body body;
    {
      std::lock_guard lock(current_->mutex_);
      body = current_->bodies_[static_cast<std::uint32_t>(ctx.r3)];
    }
    ctx.r3 = body(ctx);
  }
  static void RecordApcRoutine(PPCContext& ctx, std::uint8_t* /*base*/) {
    std::lock_guard lock(current_->mutex_);
    current_->apcs_run_.push_back(static_cast<std::uint32_t>(ctx.r3));
  }

  static inline GuestThreadFixture* current_ = nullptr;
  std::mutex mutex_;
  std::deque<Body> bodies_;              // guarded by mutex_
  std::vector<std::uint32_t> apcs_run_;  // guarded by mutex_
  std::vector<std::uint32_t> handles_;   // the test thread's
};

}  // namespace qel::test
