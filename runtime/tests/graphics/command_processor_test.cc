// The command processor's worker, ring pointers, queue, pausing, tracing,
// restores and readback policies, on the recording null backend over real
// guest memory.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include "gpu_fixture.h"
#include "qel/core/byte_stream.h"
#include "qel/core/cvar.h"
#include "qel/graphics/trace_writer.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/trace_reader.h"
#include "qel/system/xthread.h"

namespace {

using qel::graphics::CommandProcessor;
using qel::graphics::RegisterFile;
using qel::graphics::TraceCommandType;
using qel::test::LogCapture;
using qel::test::PollUntil;
using qel::test::ScopedSetting;

using CommandProcessorWorker = qel::test::GpuFixture;

// The ring size is given as a power of two in 8-byte units: 12 means 4096 * 8 = 32768 bytes. The
// write-back interval 6 means 64 bytes, kept as 16 dwords.
TEST_F(CommandProcessorWorker, RingAndWriteBackSetUp) {
  const std::uint32_t ring = SetUpRing();
  EXPECT_EQ(cp().primary_buffer_ptr(), ring);
  EXPECT_EQ(cp().primary_buffer_size(), kRingBytes);
  gpu().InitializeRingBuffer(0x1000, 12);
  EXPECT_EQ(cp().primary_buffer_size(), 32768u);
  // Guest addresses of the physical windows reach the same memory.
  gpu().InitializeRingBuffer(0xA0001000, 12);
  // The window bits are stripped before the address is stored, so 0xA0001000 and 0x1000 give the
  // same ring pointer.
  EXPECT_EQ(cp().primary_buffer_ptr(), 0x1000u);
  gpu().EnableReadPointerWriteBack(0xA0002000, 6);
  EXPECT_EQ(cp().read_ptr_writeback_ptr(), 0x2000u);
  EXPECT_EQ(cp().read_ptr_update_freq(), 16u);
}

// No ring is set up first, so the zero size and zero address show that a refused call stored
// nothing.
TEST_F(CommandProcessorWorker, RingsAndWriteBackPastPhysicalMemoryAreRefused) {
  LogCapture& log = this->log();
  log.Clear();
  gpu().InitializeRingBuffer(0x1FFFF000, 12);  // 32 KiB from 4 KiB below the end
  EXPECT_EQ(cp().primary_buffer_size(), 0u);
  EXPECT_EQ(log.Count(spdlog::level::err, "passes the end of physical memory", "gpu"), 1);
  // Only two bytes remain from 0x1FFFFFFE to the end at 0x20000000, too few for the 32-bit read
  // index.
  gpu().EnableReadPointerWriteBack(0x1FFFFFFE, 6);
  EXPECT_EQ(cp().read_ptr_writeback_ptr(), 0u);
  EXPECT_EQ(log.Count(spdlog::level::err, "crosses the end of physical memory", "gpu"), 1);

  // The batch is skipped, not read from beyond the view.
  PublishAndWait(4);
  // The write index moved, but without a ring no batch may start or end; the skip leaves one
  // warning.
  EXPECT_EQ(cp().primary_buffer_ends(), 0);
  EXPECT_EQ(log.Count(spdlog::level::warn, "no ring buffer", "gpu"), 1);
}

// Index 0 equals the read index of a fresh ring, and the invalid pointer stands for no index yet.
// Neither is work, so the worker must sleep, and still wake for a queued function.
TEST_F(CommandProcessorWorker, SameOrInvalidWritePointerStaysIdle) {
  SetUpRing();
  for (const std::uint32_t write_index : {0u, CommandProcessor::kInvalidWritePointer}) {
    SCOPED_TRACE(write_index);
    GuestStoreRegister(qel::graphics::CP_RB_WPTR, write_index);
    // After this function the worker reads the write index of the store: it
    // goes to wait instead of running a batch. (Counting waits across two
    // bare rounds depended on the scheduler: a worker that found the next
    // function queued before it looked again never waited.)
    int prepared = 0;
    // The count is taken on the worker itself, so a wait that it prepares afterwards must raise
    // it. Taken from the test thread, the count could already include the wait that the next line
    // looks for.
    cp().RunOnWorker([&] { prepared = cp().waits_prepared(); });
    EXPECT_TRUE(PollUntil([&] { return cp().waits_prepared() > prepared; }));
    // A queued function ends the wait.
    const int returned = cp().waits_returned();
    cp().RunOnWorker([] {});
    EXPECT_GT(cp().waits_returned(), returned);
    EXPECT_EQ(cp().primary_buffer_ends(), 0);
    EXPECT_EQ(cp().read_ptr_index(), 0u);
  }
}

TEST_F(CommandProcessorWorker, AfterABatchTheReadIndexIsWrittenBack) {
  SetUpRing();
  const std::uint32_t writeback = AllocPhysical(0x1000);
  // A value no index here takes, so the change to 0x10 can only come from the write-back.
  WritePhysical32(writeback, 0xFFFFFFFF);
  gpu().EnableReadPointerWriteBack(writeback, 6);
  PublishAndWait(0x10);
  // Polled because the write-back may land a little after the publishing call returns.
  EXPECT_TRUE(PollUntil([&] { return ReadPhysical32(writeback) == 0x10; }));
  EXPECT_EQ(cp().primary_buffer_ends(), 1);
  // Publishing the same index again starts nothing.
  GuestStoreRegister(qel::graphics::CP_RB_WPTR, 0x10);
  // Two rounds give the worker a turn of its loop in between, so that a batch started by mistake
  // has a chance to show in the count.
  cp().RunOnWorker([] {});
  cp().RunOnWorker([] {});
  EXPECT_EQ(cp().primary_buffer_ends(), 1);
  PublishAndWait(0x20);
  EXPECT_TRUE(PollUntil([&] { return ReadPhysical32(writeback) == 0x20; }));

  // Write-back off: the word keeps its value.
  gpu().EnableReadPointerWriteBack(0, 6);
  PublishAndWait(0x30);
  cp().RunOnWorker([] {});
  // 0x20 is what the second batch left there; the third moved the index to 0x30 without touching
  // the word.
  EXPECT_EQ(ReadPhysical32(writeback), 0x20u);
}

// The vectors have no lock: they are filled on the worker and read here only after RunOnWorker has
// returned. That call is queued behind the hundred functions, so its return also means that they
// have all run.
TEST_F(CommandProcessorWorker, QueuedFunctionsRunInOrderOnTheWorker) {
  std::vector<int> order;
  std::atomic<int> on_worker{0};
  for (int i = 0; i < 100; ++i) {
    // The loop variable is captured by value, since the function may run after the loop has moved
    // on; the rest is captured by reference and outlives the RunOnWorker below.
    cp().CallInThread([&, i] {
      order.push_back(i);
      if (qel::system::XThread::GetCurrentThread() &&
          qel::system::XThread::GetCurrentThread()->name().starts_with("GPU Commands")) {
        ++on_worker;
      }
    });
  }
  std::vector<int> nested;
  cp().RunOnWorker([&] {
    // From the worker with nothing queued: at once.
    cp().CallInThread([&] { nested.push_back(1); });
    nested.push_back(2);
  });
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(on_worker.load(), 100);
  // 1 before 2 shows that the inner function ran inside the call. Had it been queued, 2 would have
  // come first.
  EXPECT_EQ(nested, (std::vector<int>{1, 2}));
}

// Pauses do not nest: one Resume undoes both. A function queued during the pause is kept and runs
// after it.
TEST_F(CommandProcessorWorker, PauseTwicePausesOnceAndResumeIsNeverLost) {
  gpu().Pause();
  gpu().Pause();
  EXPECT_TRUE(cp().is_paused());
  std::atomic<bool> ran{false};
  cp().CallInThread([&] { ran = true; });
  gpu().Resume();
  cp().RunOnWorker([] {});
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(cp().is_paused());
  // A resume right after the pause returned: the worker goes on each time.
  for (int i = 0; i < 50; ++i) {
    // Repeated to hit the short time between the worker reporting its pause and going to sleep. A
    // resume that fell into it and got lost would leave the worker asleep, and the function below
    // would not run.
    gpu().Pause();
    gpu().Resume();
  }
  cp().RunOnWorker([] {});
  // Resume without a pause does nothing.
  gpu().Resume();
  cp().RunOnWorker([] {});
}

// The worker has to leave its pause for the shutdown to finish, so getting past StartGpu is itself
// the check. The last call then shows that the new worker runs.
TEST_F(CommandProcessorWorker, ShutdownOfAPausedWorker) {
  gpu().Pause();
  StartGpu();  // the previous runtime shuts its graphics system down
  cp().RunOnWorker([] {});
}

// A blocking request normally runs on the worker while the caller waits. With the worker paused
// that wait could not end, so the work is done on the calling thread instead.
TEST_F(CommandProcessorWorker, ShaderStorage) {
  struct Row {
    const char* name;
    bool store_shaders;
    bool blocking;
    bool paused;
    std::size_t calls;
    bool on_worker;
  };
  const Row rows[] = {
      {"off", false, true, false, 0, false},
      {"blocking", true, true, false, 1, true},
      {"blocking while paused: on the calling thread", true, true, true, 1, false},
      {"queued", true, false, false, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The records add up over calls, so each row starts from none and its count is its own.
    cp().ClearRecords();
    ScopedSetting store("store_shaders", row.store_shaders ? "true" : "false");
    if (row.paused) gpu().Pause();
    gpu().InitializeShaderStorage("storage", 0x4D5307E6, row.blocking);
    if (row.paused) gpu().Resume();
    // Lets the queued request finish before the records are read; the non-blocking row does not
    // wait for it otherwise.
    cp().RunOnWorker([] {});
    const auto calls = cp().shader_storage_calls();
    ASSERT_EQ(calls.size(), row.calls);
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].title_id, 0x4D5307E6u);
      EXPECT_EQ(calls[0].blocking, row.blocking);
      EXPECT_EQ(calls[0].on_worker, row.on_worker);
    }
  }
}

// The file holds 0x5003 registers, so of eight values from 0x5000 on only three fit, at 0x5000 to
// 0x5002. The rest are dropped with one warning.
TEST_F(CommandProcessorWorker, RestoreRegistersClipsToTheRegisterFile) {
  const std::uint32_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  LogCapture& log = this->log();
  log.Clear();
  cp().RunOnWorker([&] { cp().RestoreRegisters(0x5000, values, 8, false); });
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "CommandProcessor::RestoreRegisters out of bounds (0x8 registers starting "
                      "with 0x5000, while a total of 0x5003 registers are stored)",
                      "gpu"),
            1);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gpu().register_file()->u32(0x5000 + i), values[i]);
  }
  // Read through ReadRegisterValue, which answers 0 for an index outside the file, rather than
  // from the file directly.
  EXPECT_EQ(cp().ReadRegisterValue(0x5003), 0u);

  // Past the end: nothing, with the warning.
  cp().RunOnWorker([&] { cp().RestoreRegisters(0x5004, values, 1, true); });
  // The log was not cleared in between, so the count of two takes in the first warning.
  EXPECT_EQ(log.Count(spdlog::level::warn, "RestoreRegisters out of bounds", "gpu"), 2);
  EXPECT_EQ(cp().ReadRegisterValue(0x5004), 0u);

  // With callbacks the values go through WriteRegister.
  cp().RunOnWorker([&] { cp().RestoreRegisters(0x2000, values, 2, true); });
  EXPECT_EQ(gpu().register_file()->u32(0x2001), 2u);
}

// The state is six 32-bit words, 24 bytes in all. The interval 8 means 256 bytes, saved as 64
// dwords, and after the batch the read and write index are both 12.
TEST_F(CommandProcessorWorker, SaveAndRestoreTheRingPointers) {
  const std::uint32_t ring = SetUpRing();
  const std::uint32_t writeback = AllocPhysical(0x1000);
  gpu().EnableReadPointerWriteBack(writeback, 8);
  PublishAndWait(12);
  // Larger than the saved state, so the offset checked below shows the real length and not the end
  // of the buffer.
  std::uint8_t buffer[32] = {};
  qel::stream::ByteStream out(buffer, sizeof(buffer));
  ASSERT_TRUE(cp().Save(&out));
  EXPECT_EQ(out.offset(), 24u);
  const std::uint32_t expected[] = {ring, kRingBytes, 12, 64, writeback, 12};
  for (std::size_t i = 0; i < 6; ++i) {
    std::uint32_t word;
    std::memcpy(&word, buffer + 4 * i, 4);
    EXPECT_EQ(word, expected[i]) << i;
  }
}

// A trace request sets the state at once, though no file is open yet. Each row makes one request
// and then a conflicting one, which must log its own message and leave the first in force.
TEST(CommandProcessorTracing, ConflictingRequestsAreRefused) {
  struct Row {
    const char* name;
    bool frame_first;   // the request that sets the state
    bool frame_second;  // the conflicting one
    const char* message;
  };
  const Row rows[] = {
      {"frame, then frame", true, true, "Frame trace already pending; ignoring."},
      {"frame, then stream", true, false, "Frame trace pending; ignoring streaming request."},
      {"stream, then frame", false, true, "Streaming trace; cannot also trace frame."},
      {"stream, then stream", false, false, "Streaming already active; ignoring request."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    auto owned = std::make_unique<qel::test::RecordingGraphicsSystem>();
    // The runtime takes over the graphics system below, so a plain pointer is kept to reach it; it
    // is valid only while that runtime lives.
    qel::test::RecordingGraphicsSystem* system = owned.get();
    qel::test::GuestRuntime guest(qel::test::GuestRuntime::Kernel::kBare, std::move(owned));
    ASSERT_TRUE(guest.ok());
    CommandProcessor& cp = *system->command_processor();
    auto request = [&](bool frame, const char* folder) {
      frame ? cp.RequestFrameTrace(folder) : cp.BeginTracing(folder);
    };
    request(row.frame_first, "first");
    const auto state = cp.trace_state();
    // Drops what the first request logged, so that the single message counted can only come from
    // the second.
    log.Clear();
    request(row.frame_second, "second");
    EXPECT_EQ(log.Count(spdlog::level::err, row.message, "gpu"), 1);
    EXPECT_EQ(cp.trace_state(), state);
    // Nothing is open: ending the trace keeps the request.
    cp.EndTracing();
    EXPECT_EQ(cp.trace_state(), state);
  }
}

// Beginning a stream only notes the request; the file appears with the next batch. It opens with a
// full picture of the state, registers and then gamma ramp, before the batch's own records, so a
// player needs nothing from earlier.
TEST_F(CommandProcessorWorker, AStreamTraceOpensAtTheNextBatch) {
  qel::test::TempDir folder;
  ScopedSetting prefix("trace_gpu_prefix", folder.path().string());
  SetUpRing();
  // State the trace must carry.
  gpu().register_file()->set_u32(0x2000, 0x11111111);
  // 0x5002 is the last register, so its value shows that the record reaches the end of the file.
  gpu().register_file()->set_u32(0x5002, 0x22222222);
  gpu().BeginTracing();
  EXPECT_EQ(cp().trace_state(), CommandProcessor::TraceState::kStreaming);
  const std::filesystem::path path = folder.path() / "00000000_stream.qtr";
  EXPECT_FALSE(std::filesystem::exists(path));
  PublishAndWait(8);
  // The trace is ended before it is read. Here a batch has opened the file, so ending it also
  // turns the state to disabled.
  gpu().EndTracing();
  EXPECT_EQ(cp().trace_state(), CommandProcessor::TraceState::kDisabled);

  const qel::test::TraceFile trace = qel::test::ReadTraceFile(path);
  ASSERT_TRUE(trace.ok) << trace.error;
  ASSERT_GE(trace.records.size(), 4u);
  EXPECT_EQ(trace.records[0].type, static_cast<std::uint32_t>(TraceCommandType::kRegisters));
  const auto& registers = trace.records[0].decoded;
  ASSERT_EQ(registers.size(), RegisterFile::kRegisterCount * 4);
  auto word = [&](std::size_t index) {
    std::uint32_t value;
    std::memcpy(&value, registers.data() + index * 4, 4);
    return value;
  };
  EXPECT_EQ(word(0x2000), 0x11111111u);
  EXPECT_EQ(word(0x5002), 0x22222222u);
  EXPECT_EQ(trace.records[1].type, static_cast<std::uint32_t>(TraceCommandType::kGammaRamp));
  // The identity ramps of Initialize: entry 255 of the 256-entry table.
  const auto& ramp = trace.records[1].decoded;
  ASSERT_GE(ramp.size(), 256u * 4);
  std::uint32_t last;
  std::memcpy(&last, ramp.data() + 255 * 4, 4);
  EXPECT_EQ(last, 0x3FFFFFFFu);
  EXPECT_EQ(trace.records[2].type,
            static_cast<std::uint32_t>(TraceCommandType::kPrimaryBufferStart));
  // The zeroed ring: eight one-dword no-op packets, then the batch's end.
  ASSERT_EQ(trace.records.size(), 3u + 8u + 1u);
  for (std::size_t i = 3; i < 11; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trace.records[i].type, static_cast<std::uint32_t>(TraceCommandType::kPacketStart));
    EXPECT_EQ(trace.records[i].Word(8), 1u);
  }
  EXPECT_EQ(trace.records[11].type,
            static_cast<std::uint32_t>(TraceCommandType::kPrimaryBufferEnd));
}

// The second thread keeps the worker busy with batches while this one begins and ends traces, so
// that the end falls at changing points of a batch. Nothing is compared; the test passes by coming
// through without a crash or a hang.
TEST_F(CommandProcessorWorker, EndingATraceWhileTheWorkerRecords) {
  qel::test::TempDir folder;
  ScopedSetting prefix("trace_gpu_prefix", folder.path().string());
  SetUpRing();
  std::atomic<bool> stop{false};
  std::uint32_t write_index = 0;
  std::thread publisher([&] {
    while (!stop.load()) {
      // The index counts dwords and wraps at the ring's size in dwords, so it stays inside the
      // buffer.
      write_index = (write_index + 4) % (kRingBytes / 4);
      cp().UpdateWritePointer(write_index);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 50; ++i) {
    gpu().BeginTracing();
    std::this_thread::yield();
    gpu().EndTracing();
  }
  stop = true;
  // Joined before the locals it uses by reference go away.
  publisher.join();
  cp().RunOnWorker([] {});
}

// "none" is no veto: like the untouched default it leaves the choice to the backend, which gives
// kFast or kNone. The other values win over the backend's default.
TEST(CommandProcessorPolicies, ReadbackResolveMode) {
  qel::test::GuestRuntime guest;
  qel::test::RecordingGraphicsSystem system;
  ASSERT_TRUE(guest.ok());
  ASSERT_EQ(system.SetupGuestGpu(guest.runtime().function_dispatcher(), guest.kernel_state()), 0u);
  auto& cp = *system.recording_command_processor();
  using Mode = CommandProcessor::ReadbackResolveMode;
  struct Row {
    const char* value;  // null: the default, untouched
    bool backend_default;
    Mode mode;
  };
  const Row rows[] = {
      {nullptr, true, Mode::kFast}, {nullptr, false, Mode::kNone}, {"none", true, Mode::kFast},
      {"none", false, Mode::kNone}, {"fast", false, Mode::kFast},  {"some", false, Mode::kSome},
      {"full", true, Mode::kFull},  {"full", false, Mode::kFull},  {"auto", false, Mode::kAuto},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.value ? row.value : "default") +
                 (row.backend_default ? ", backend default on" : ""));
    // Left empty for the null row, so the setting is not even touched there. Otherwise it ends
    // with the pass of the loop, and the next row starts from the default.
    std::optional<ScopedSetting> setting;
    if (row.value) setting.emplace("readback_resolve", row.value);
    EXPECT_EQ(cp.GetReadbackResolveMode(row.backend_default), row.mode);
  }
  system.Shutdown();
}

// The argument is the value of the backend's own setting. It is ignored until such a setting is
// named and has been changed; until then the common setting decides.
TEST(CommandProcessorPolicies, ReadbackMemexport) {
  qel::test::GuestRuntime guest;
  qel::test::RecordingGraphicsSystem system;
  ASSERT_TRUE(guest.ok());
  ASSERT_EQ(system.SetupGuestGpu(guest.runtime().function_dispatcher(), guest.kernel_state()), 0u);
  auto& cp = *system.recording_command_processor();
  // Without a backend setting: the common one.
  EXPECT_FALSE(cp.IsReadbackMemexportEnabled(true));
  {
    // Scoped so that the common setting is off again for the checks below, where a leftover "true"
    // would change the answer.
    ScopedSetting common("readback_memexport", "true");
    EXPECT_TRUE(cp.IsReadbackMemexportEnabled(false));
  }
  // The backend's own setting, once changed, wins.
  cp.set_backend_memexport_setting_name("vsync");
  EXPECT_FALSE(cp.IsReadbackMemexportEnabled(true));
  {
    ScopedSetting backend("vsync", "true");
    EXPECT_TRUE(cp.IsReadbackMemexportEnabled(true));
    // The changed setting hands the decision to the argument, so the same state gives true above
    // and false here.
    EXPECT_FALSE(cp.IsReadbackMemexportEnabled(false));
  }
  system.Shutdown();
}

}  // namespace
