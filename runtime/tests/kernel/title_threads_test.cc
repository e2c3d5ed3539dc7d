// The synthetic title's threads: its main thread creates a second thread
// through ExCreateThread and waits on an event that the second one signals;
// both end with their own exit codes. Every export is called as translated
// code calls it, through its "__imp__" shim on the thread's own context.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xthread.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::XThread;

constexpr std::uint32_t kSecondEntry = qel::test::kTitleEntryPoint + 0x40;
constexpr std::uint32_t kMainExitCode = 0x11;
constexpr std::uint32_t kSecondExitCode = 0x22;

// What the title's functions saw. One test at a time.
struct Seen {
  std::atomic<std::uint32_t> create_status{1};
  std::atomic<std::uint32_t> event_wait_status{1};
  std::atomic<std::uint32_t> thread_wait_status{1};
  std::atomic<std::uint32_t> second_handle{0};
  std::atomic<std::uint32_t> second_thread_id{0};
  std::atomic<std::uint32_t> main_thread_id{0};
  std::atomic<std::uint32_t> set_status{1};
};
Seen* seen = nullptr;

std::uint32_t Call(PPCContext& ctx, std::string_view name,
                   std::initializer_list<std::uint64_t> args) {
  PPCFunc* function = qel::ppc::LookupExportFunction(name);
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
  function(ctx, KernelState::shared()->memory()->virtual_membase());
  return static_cast<std::uint32_t>(ctx.r3);
}

std::uint32_t Read32(std::uint32_t address) {
  return qel::LoadBigEndian<std::uint32_t>(
      KernelState::shared()->memory()->TranslateVirtual(address));
}

// The second thread: its start context is the event to signal.
void SecondEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  const auto event = static_cast<std::uint32_t>(ctx.r3);
  seen->set_status = Call(ctx, "NtSetEvent", {event, 0});
  ctx.r3 = kSecondExitCode;
}

void TitleEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  qel::memory::Memory* memory = KernelState::shared()->memory();
  // Out values: event handle, thread handle, thread id; then a 5 s time-out.
  const std::uint32_t out = memory->SystemHeapAlloc(24);
  memory->Zero(out, 24);
  qel::StoreBigEndian<std::int64_t>(memory->TranslateVirtual(out + 16), -5000 * 10000ll);
  const std::uint32_t limit = out + 16;
  seen->main_thread_id = XThread::GetCurrentThreadId();

  Call(ctx, "NtCreateEvent", {out, 0, 1, 0});
  const std::uint32_t event = Read32(out);
  seen->create_status =
      Call(ctx, "ExCreateThread", {out + 4, 0, out + 8, 0, kSecondEntry, event, 0});
  seen->second_handle = Read32(out + 4);
  seen->second_thread_id = Read32(out + 8);
  seen->event_wait_status = Call(ctx, "NtWaitForSingleObjectEx", {event, 1, 0, limit});
  seen->thread_wait_status =
      Call(ctx, "NtWaitForSingleObjectEx", {seen->second_handle.load(), 1, 0, limit});
  ctx.r3 = kMainExitCode;
}

TEST(TitleThreads, TheMainThreadStartsASecondThatSignalsItAndBothEndWithTheirCodes) {
  Seen seen_here;
  seen = &seen_here;
  {
    qel::test::SyntheticTitle title;
    title.AddFunction(qel::test::kTitleEntryPoint, &TitleEntry)
        .AddFunction(kSecondEntry, &SecondEntry);
    qel::test::TitleRuntime guest(title);
    ASSERT_TRUE(guest.ok());
    guest.WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
    ASSERT_EQ(guest.runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);

    object_ref<XThread> main_thread = guest.runtime().LaunchModule();
    ASSERT_TRUE(main_thread);
    EXPECT_EQ(qel::test::WaitForExecutionComplete(main_thread), kMainExitCode);

    EXPECT_EQ(seen_here.create_status.load(), 0u);
    EXPECT_EQ(seen_here.set_status.load(), 0u);
    EXPECT_EQ(seen_here.event_wait_status.load(), 0u);
    EXPECT_EQ(seen_here.thread_wait_status.load(), 0u);  // the second had ended
    EXPECT_EQ(seen_here.main_thread_id.load(), main_thread->thread_id());

    object_ref<XThread> second =
        guest.kernel_state()->object_table()->LookupObject<XThread>(seen_here.second_handle);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->main_thread());
    EXPECT_EQ(second->thread_id(), seen_here.second_thread_id.load());
    EXPECT_NE(second->thread_id(), main_thread->thread_id());
    EXPECT_EQ(second->guest_thread_record()->exit_status, kSecondExitCode);
    EXPECT_EQ(main_thread->guest_thread_record()->exit_status, kMainExitCode);
  }
  seen = nullptr;
}

}  // namespace
