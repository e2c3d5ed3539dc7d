#pragma once

// The diagnostics tests' common ground: guest memory whose page tables the
// recording and the snapshot ask, a temporary folder as the diagnostics
// root and snapshot folder, a fixed wall clock, and Python's struct, json and
// csv to read the written files back as an outside tool would.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/draw_recording.h"
#include "qel/memory/heap.h"
#include "qel_test/guest_memory.h"
#include "qel_test/host_process.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "scene/diagnostics/capture_triggers.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/diagnostics/scene_recording.h"
#include "scene/diagnostics/signal_recordings.h"
#include "scene/frame/scene_state.h"

namespace sorvane::native_scene::test {

inline long long FixedSeconds() { return 1700000000; }

class DiagnosticsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    InstallGuardedReadHandler();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    SetRecordingMemoryForTesting(&guest_.memory());
    SetDiagnosticsRootForTesting(root_.path());
    SetWallClockForTesting(&FixedSeconds);
  }
  void TearDown() override {
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    SetRecordingMemoryForTesting(nullptr);
    UninstallGuardedReadHandler();
  }

  std::uint8_t* membase() { return guest_->virtual_membase(); }
  // Commits [address, address + size) read-write in its heap.
  bool Commit(std::uint32_t address, std::uint32_t size) {
    qel::memory::BaseHeap* heap = guest_->LookupHeap(address);
    return heap != nullptr &&
           heap->AllocFixed(address, size, heap->page_size(),
                            qel::memory::kAllocReserve | qel::memory::kAllocCommit,
                            qel::memory::kProtectRead | qel::memory::kProtectWrite);
  }

  // Runs a Python program with the arguments; its output, with a test
  // failure when it does not end with status 0.
  static std::string Python(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    const qel::test::ProcessResult result = qel::test::RunProcess("/usr/bin/python3", argv);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  }

  qel::test::GuestMemory guest_;
  qel::test::TempDir root_;
};

}  // namespace sorvane::native_scene::test
