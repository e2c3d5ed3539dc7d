// The readback of resolved ranges into guest memory on lavapipe: modes,
// the targeted and forced windows, filters, readback buffer sizes and the
// decision log. The resolve's own result stands in the shared memory
// buffer (uploaded from guest memory, which is then overwritten).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/system/kernel_state.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using Mode = qel::graphics::CommandProcessor::ReadbackResolveMode;

// 4 MiB, the end of guest memory that the tests may touch unless they commit more. The largest
// resolve, 0x400000 bytes from address 0 in ReadbackBuffersBySize, fills it exactly.
constexpr std::uint32_t kCommittedBytes = 4 * 1024 * 1024;
// The filter rows repeat this address and the length below in decimal (1048576, 8192 and the end
// 1056768), so changing either constant means recomputing those rows.
constexpr std::uint32_t kAddress = 0x100000;
constexpr std::uint32_t kLength = 0x2000;

// Fixture for driving ReadbackResolvedRange without a real resolve. A test calls Start, then
// Resolve to put known bytes in the shared memory buffer and a marker in guest memory, then the
// readback, and finally compares guest memory and the log. The submission that Resolve opens may
// still be open at the end of a test, and TearDown closes it.
class VulkanResolveReadbackTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  // Commits guest memory and moves into the temporary folder but sets up no Vulkan context. That
  // is left to Start, because the resolution scale has to be chosen before SetupContext.
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
    // Raw dumps go under the working folder.
    previous_folder_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
  }
  // The two scale settings live only until this function returns, so they cover SetupContext and
  // nothing after it. The same factor goes to both axes.
  void Start(const char* scale = "1") {
    ScopedSetting scale_x("draw_resolution_scale_x", scale);
    ScopedSetting scale_y("draw_resolution_scale_y", scale);
    ASSERT_TRUE(processor_->SetupContext());
    // Reached only when SetupContext succeeded, because ASSERT_TRUE returns from the function on
    // failure. TearDown then knows whether there is a context to close.
    started_ = true;
  }
  void TearDown() override {
    // The order matters: queued barriers are recorded, the open submission is ended, the queue is
    // awaited, and only then is the context shut down, so nothing is destroyed while the GPU may
    // still use it.
    if (started_) {
      if (processor_->submission_open()) {
        processor_->SubmitBarriers(true);
        processor_->EndSubmission(false);
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    // folder_ is a member and outlives TearDown, so the process has to leave that folder here,
    // before the fixture is destroyed.
    std::filesystem::current_path(previous_folder_);
    VulkanCommandProcessorTest::TearDown();
  }
  std::uint8_t* Guest(std::uint32_t address) { return memory_->TranslatePhysical(address); }
  // Byte i is seed + 7i + i/512, modulo 256. The 7i part repeats every 256 bytes; the last part
  // moves it on by one every 512, so a copy from a wrong offset shows. With seed 1, byte 0 is 1
  // and byte 512 is 1 + 3584 + 1 = 3586, which truncates to 2. Two different seeds differ in every
  // byte.
  static std::vector<std::uint8_t> Pattern(std::uint32_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint32_t i = 0; i < length; ++i) bytes[i] = std::uint8_t(seed + i * 7 + (i >> 9));
    return bytes;
  }
  std::vector<std::uint8_t> Bytes(std::uint32_t address, std::uint32_t length) {
    return std::vector<std::uint8_t>(Guest(address), Guest(address) + length);
  }
  // The "resolve": the pattern in the shared memory buffer, 0xEE in guest
  // memory.
  void Resolve(std::uint32_t address, std::uint32_t length, std::uint8_t seed) {
    // The pattern passes through guest memory only to be uploaded. Afterwards the GPU buffer holds
    // it and guest memory does not, so finding it in guest memory again proves a readback.
    const std::vector<std::uint8_t> pattern = Pattern(length, seed);
    std::memcpy(Guest(address), pattern.data(), length);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Tests resolve the same address several times. A range that is still valid from an earlier
    // call would not be uploaded again, and the buffer would keep the old pattern.
    processor_->shared_memory()->InvalidateAllPages();
    ASSERT_TRUE(processor_->shared_memory()->RequestRange(address, length));
    // Must follow RequestRange, which takes the guest bytes for the upload. A range that is not
    // read back stays all 0xEE, which the tests compare against.
    std::memset(Guest(address), 0xEE, length);
  }
  // Builds the decision line expected for an unscaled resolve. Address, length and extra print in
  // hexadecimal and only the address is padded: 0x110000 with length 0x2000 gives
  // "address=00110000, length=2000", and an extra of 8192 prints as 2000.
  std::string Decision(const char* mode, const char* decision, std::uint32_t address,
                       std::uint32_t length, bool cache_miss, bool should_copy,
                       std::uint64_t extra) {
    return fmt::format(
        "mode={}, path=readback, decision={}, address={:08X}, length={:X}, scaled=false, "
        "cache_miss={}, should_copy={}, extra={:X}",
        mode, decision, address, length, cache_miss, should_copy, extra);
  }

  bool started_ = false;
  qel::test::TempDir folder_;
  std::filesystem::path previous_folder_;
};

TEST_F(VulkanResolveReadbackTest, ModesWithoutAKernelState) {
  Start();
  struct Row {
    const char* readback_resolve;
    const char* vulkan_readback_resolve;
    const char* forced;
    Mode mode;
    bool readback_path;
  };
  // The second row shows the Vulkan switch turning the default mode into fast. The last row shows
  // that the mode and the need for the readback path are separate answers: the mode stays none
  // while the path is needed.
  const Row rows[] = {
      {"none", "false", "0", Mode::kNone, false},
      {"none", "true", "0", Mode::kFast, true},
      {"fast", "false", "0", Mode::kFast, true},
      {"some", "false", "0", Mode::kSome, true},
      {"full", "false", "0", Mode::kFull, true},
      // Auto without a kernel state is full.
      {"auto", "false", "0", Mode::kFull, true},
      // A forced window needs the readback path in any mode.
      {"none", "false", "4096", Mode::kNone, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.readback_resolve) + " " + row.vulkan_readback_resolve + " " +
                 row.forced);
    // Lives for one pass of the loop, so a mode set for one row is gone before the next row is
    // checked.
    std::optional<ScopedSetting> mode;
    // "none" is the default: left alone, the Vulkan switch decides.
    if (std::string(row.readback_resolve) != "none") {
      mode.emplace("readback_resolve", row.readback_resolve);
    }
    ScopedSetting vulkan("vulkan_readback_resolve", row.vulkan_readback_resolve);
    ScopedSetting forced("native_render_force_resolve_readback_max_length", row.forced);
    EXPECT_EQ(processor_->GetConcreteReadbackResolveMode(), row.mode);
    EXPECT_EQ(processor_->IsResolveReadbackPathNeeded(), row.readback_path);
  }
}

// Full mode waits and copies this resolve's bytes; fast mode waits on a
// key's first resolve and copies its bytes, then copies the previous
// resolve's bytes; some mode then leaves guest memory alone.
TEST_F(VulkanResolveReadbackTest, FastSomeAndFullModes) {
  Start();
  // The three modes make eight readbacks with one decision line each, well within the 100 allowed
  // here.
  ScopedSetting decisions("vulkan_debug_log_resolve_decisions_remaining", "100");
  // One resolve of a key: the seed put in the GPU buffer, the seed expected in guest memory after
  // the readback, and the logged outcome. In fast mode the two seeds differ from the second use
  // on.
  struct Use {
    std::uint8_t gpu_seed;
    int expected_seed;  // -1: guest memory untouched
    bool cache_miss;
    const char* decision;
  };
  struct Row {
    const char* mode;
    std::vector<Use> uses;
  };
  // In fast mode the GPU seeds 1, 2, 3 come back as 1, 1, 2: the first resolve has no predecessor
  // and is copied itself, and each later one delivers the bytes of the resolve before it. In some
  // mode only the first, a cache miss, is copied. Full mode reports no cache miss even on its
  // first use.
  const Row rows[] = {
      {"full", {{1, 1, false, "copy-guest-memory"}, {2, 2, false, "copy-guest-memory"}}},
      {"fast",
       {{1, 1, true, "copy-guest-memory"},
        {2, 1, false, "copy-guest-memory"},
        {3, 2, false, "copy-guest-memory"}}},
      {"some",
       {{1, 1, true, "copy-guest-memory"},
        {2, -1, false, "cache-hit-skip"},
        {3, -1, false, "cache-hit-skip"}}},
  };
  // Advanced before use, so the modes run at 0x110000, 0x120000 and 0x130000. With a shared
  // address, the buffer left by an earlier mode could turn the expected first miss into a hit.
  std::uint32_t address = kAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    ScopedSetting mode("readback_resolve", row.mode);
    // A key of its own.
    address += 0x10000;
    for (const Use& use : row.uses) {
      SCOPED_TRACE(int(use.gpu_seed));
      Resolve(address, kLength, use.gpu_seed);
      // Created after Resolve and anew for each use, so the count of one covers this readback
      // alone.
      LogCapture log;
      processor_->ReadbackResolvedRange(address, kLength, false);
      EXPECT_EQ(Bytes(address, kLength), use.expected_seed < 0
                                             ? std::vector<std::uint8_t>(kLength, 0xEE)
                                             : Pattern(kLength, std::uint8_t(use.expected_seed)));
      // should_copy follows from the decision. The extra field is the resolve's length in the
      // skipped case as well as in the copied one.
      EXPECT_EQ(log.Count(spdlog::level::warn,
                          Decision(row.mode, use.decision, address, kLength, use.cache_miss,
                                   std::string(use.decision) == "copy-guest-memory", kLength),
                          "gpu"),
                1);
    }
    // The key holds the address in the upper 32 bits and the length in the lower 32: 0x110000 with
    // 0x2000 is 0x0011000000002000. Repeated uses of one range share a single entry.
    const auto& buffers = processor_->resolve_readback_buffers();
    ASSERT_EQ(buffers.count((std::uint64_t(address) << 32) | kLength), 1u);
  }
}

// Readback buffers are sized in coarse steps by the resolve's length.
TEST_F(VulkanResolveReadbackTest, ReadbackBuffersBySize) {
  Start();
  ScopedSetting mode("readback_resolve", "full");
  struct Row {
    std::uint32_t address;
    std::uint32_t length;
    std::uint32_t size;
  };
  // One byte over 1 MiB takes a 2 MiB buffer, one byte under takes 1 MiB, and 4 MiB takes 16 MiB.
  // The first two rows share an address but differ in length, so they have separate keys and
  // neither reuses the other's buffer.
  const Row rows[] = {
      {0x100000, 0x100001, 0x200000},
      {0x100000, 0xFFFFF, 0x100000},
      {0, 0x400000, 0x1000000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    Resolve(row.address, row.length, 9);
    processor_->ReadbackResolvedRange(row.address, row.length, false);
    EXPECT_EQ(Bytes(row.address, row.length), Pattern(row.length, 9));
    const auto& buffers = processor_->resolve_readback_buffers();
    auto found = buffers.find((std::uint64_t(row.address) << 32) | row.length);
    ASSERT_NE(found, buffers.end());
    // Each row is the first resolve of its key, so its buffer is looked for in the first slot.
    EXPECT_EQ(found->second.slots[0].size, row.size);
  }
}

// None mode reads nothing back unless the resolve falls in the forced
// window; the length and address filters skip with their lines.
TEST_F(VulkanResolveReadbackTest, ForcedWindowAndFilters) {
  Start();
  ScopedSetting decisions("vulkan_debug_log_resolve_decisions_remaining", "100");
  // Stays on for the whole test, whose last checks read the records kept for the frame.
  ScopedSetting summaries("vulkan_debug_log_frame_summaries_remaining", "100");
  {
    SCOPED_TRACE("none");
    // Neither a mode nor a forced window is set here, so the resolve leaves the marker in place
    // and the decision line carries an extra of 0.
    Resolve(kAddress, kLength, 4);
    LogCapture log;
    processor_->ReadbackResolvedRange(kAddress, kLength, false);
    EXPECT_EQ(Bytes(kAddress, kLength), std::vector<std::uint8_t>(kLength, 0xEE));
    EXPECT_EQ(log.Count(Decision("none", "disabled-after-resolve", kAddress, kLength, false, false,
                                 0)),
              1);
  }
  {
    SCOPED_TRACE("forced");
    ScopedSetting forced("native_render_force_resolve_readback_max_length", "8192");
    // 0x2000 is exactly the 8192 of the setting and is read back; 0x2004 is one word longer and is
    // not. The limit is therefore inclusive.
    for (std::uint32_t length : {std::uint32_t(0x2000), std::uint32_t(0x2004)}) {
      SCOPED_TRACE(length);
      Resolve(kAddress, length, 5);
      LogCapture log;
      processor_->ReadbackResolvedRange(kAddress, length, false);
      if (length > 8192) {
        EXPECT_EQ(Bytes(kAddress, length), std::vector<std::uint8_t>(length, 0xEE));
        EXPECT_EQ(log.Count("decision=disabled-after-resolve"), 1);
        continue;
      }
      const std::vector<std::uint8_t> expected = Pattern(length, 5);
      EXPECT_EQ(Bytes(kAddress, length), expected);
      // The configured mode is still none, yet the line reports full, because the forced window
      // reads the range back as full mode would.
      EXPECT_EQ(log.Count(Decision("full", "forced-window-full", kAddress, length, false, true,
                                   8192)),
                1);
      EXPECT_EQ(log.Count(spdlog::level::info,
                          fmt::format("readback-window: resolve dest=0x{:08X} len=0x{:X} -> CPU "
                                      "copy (kFull, forced window)",
                                      kAddress, length),
                          "core"),
                1);
      // The fingerprint: 2048 words sampled (all of them), hashed.
      std::uint64_t hash = 0x14650FB0739D0383;
      std::uint32_t zeros = 0;
      // Folds each word in by XOR and then multiplies, modulo 2^64, so the order of the words
      // affects the result. 0x2000 bytes give 2048 words.
      for (std::uint32_t i = 0; i < length / 4; ++i) {
        std::uint32_t word;
        // Copies the word out instead of casting the byte pointer, which avoids alignment and
        // aliasing trouble. The word is in host byte order.
        std::memcpy(&word, &expected[i * 4], 4);
        hash = (hash ^ word) * 0x100000001B3;
        zeros += word == 0;
      }
      // The share of zero words is an integer division that rounds down: 20 of 2048 words print as
      // 0%, 21 as 1%.
      EXPECT_EQ(log.Count(spdlog::level::info,
                          fmt::format("readback-window: content dest=0x{:08X} len=0x{:X} "
                                      "hash={:016X} zero={}%",
                                      kAddress, length, hash, 100 * zeros / (length / 4)),
                          "core"),
                1);
    }
  }
  // Set only now, after the none and forced window parts, so that in the rows below a filter alone
  // can stop the copy.
  ScopedSetting mode("readback_resolve", "full");
  // One setting of the three filter limits with its expected result. The limits are decimal text,
  // as settings take them; extra is the number expected in the decision line, and line is the
  // warning for a skipped resolve.
  struct Filter {
    const char* name;
    const char* max_length;
    const char* min_address;
    const char* max_address;
    const char* decision;
    std::uint64_t extra;
    std::string line;
  };
  // The resolve covers 0x100000 to 0x102000. Its 8192 bytes exceed 4096 in the first row. In the
  // second the window starts one byte after the resolve does. In the third it ends at 0x101000, in
  // the middle of the range, so the end of the resolve counts and not just its start. In the last
  // row all three limits are met exactly, and the copy goes ahead.
  const Filter filters[] = {
      {"length", "4096", "0", "0", "length-filter", 4096,
       fmt::format("Vulkan resolve readback skipped by length filter: address={:08X}, "
                   "length={:X}, max={:X}",
                   kAddress, kLength, 4096)},
      {"below the window", "0", "1048577", "2097152", "address-filter", 0x200000,
       fmt::format("Vulkan resolve readback skipped by address filter: address={:08X}, "
                   "length={:X}, window={:08X}-{:08X}",
                   kAddress, kLength, 0x100001, 0x200000)},
      {"past the window", "0", "0", "1052672", "address-filter", 0x101000,
       fmt::format("Vulkan resolve readback skipped by address filter: address={:08X}, "
                   "length={:X}, window={:08X}-{:08X}",
                   kAddress, kLength, 0, 0x101000)},
      {"within both", "8192", "1048576", "1056768", "copy-guest-memory", kLength, ""},
  };
  for (const Filter& filter : filters) {
    SCOPED_TRACE(filter.name);
    ScopedSetting max_length("vulkan_readback_resolve_max_length", filter.max_length);
    ScopedSetting min_address("vulkan_readback_resolve_min_address", filter.min_address);
    ScopedSetting max_address("vulkan_readback_resolve_max_address", filter.max_address);
    Resolve(kAddress, kLength, 6);
    LogCapture log;
    processor_->ReadbackResolvedRange(kAddress, kLength, false);
    const bool copied = filter.line.empty();
    EXPECT_EQ(Bytes(kAddress, kLength),
              copied ? Pattern(kLength, 6) : std::vector<std::uint8_t>(kLength, 0xEE));
    // For a skipped resolve the extra field is the limit that stopped it: the maximum length for
    // the length filter, the upper end of the window for the address filter.
    EXPECT_EQ(log.Count(Decision("full", filter.decision, kAddress, kLength, false, copied,
                                 filter.extra)),
              1);
    if (!copied) {
      EXPECT_EQ(log.Count(spdlog::level::warn, filter.line, "gpu"), 1);
    }
  }
  {
    SCOPED_TRACE("past guest memory");
    LogCapture log;
    // 0x1FFFF000 + 0x2000 is 0x20001000, past the 512 MiB end at 0x20000000. Resolve is not called
    // first, because RequestRange refuses such a range. The readback stops with an error before
    // any decision is logged.
    processor_->ReadbackResolvedRange(0x1FFFF000, 0x2000, false);
    EXPECT_EQ(log.Count(spdlog::level::err, "past the end of guest physical memory", "gpu"), 1);
    EXPECT_EQ(log.Count("decision="), 0);
  }
  // Each resolve went into the frame's records.
  EXPECT_EQ(processor_->debug_frame_resolve_count(), 8u);
  // The eight records are one from none mode, two around the forced window, four from the filters
  // and the refused range, so resolves that were not read back are recorded too. Entry 0 is the
  // none mode resolve.
  EXPECT_EQ(processor_->debug_frame_resolves()[0].address, kAddress);
  EXPECT_EQ(processor_->debug_frame_resolves()[0].length, kLength);
}

// Outside gameplay the scaled resolve of the investigated screen is read
// back in none mode, downscaled, at most once per 33 ms of host uptime.
TEST_F(VulkanResolveReadbackTest, TheTargetedResolveIsThrottled) {
  constexpr std::uint32_t kTargetAddress = 0x04911000, kTargetLength = 0x2D0000;
  // The target ends at 0x04911000 + 0x2D0000 = 0x04BE1000, far beyond the 4 MiB that SetUp
  // commits, so 128 MiB are committed here.
  ASSERT_TRUE(memory_.CommitPhysicalWindow(0x08000000));
  Start("2");
  ScopedSetting decisions("vulkan_debug_log_resolve_decisions_remaining", "100");
  // 32 bits a pixel.
  processor_->WriteRegister(qel::graphics::RB_COPY_DEST_INFO,
                            std::uint32_t(qel::graphics::xenos::TextureFormat::k_8_8_8_8) << 7);
  // No draw or resolve runs in this test, so nothing else would have given the scaled range memory
  // for the readback to read from.
  ASSERT_TRUE(processor_->texture_cache()->EnsureScaledResolveMemoryCommitted(
      kTargetAddress, kTargetLength, 0));
  struct Row {
    std::uint64_t uptime;
    bool read_back;
  };
  // 1032 is 32 ms after the first readback and is skipped; 1033 is exactly 33 ms after it and
  // passes. 1034 is 34 ms after the first but only 1 ms after the second, so the skip shows that
  // the time runs from the latest readback.
  const Row rows[] = {{1000, true}, {1032, false}, {1033, true}, {1034, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uptime);
    processor_->readback_uptime_millis = row.uptime;
    // Refilled for every row, since a readback in an earlier row has replaced the marker. Resolve
    // is not used, because the source here is the scaled buffer and not shared memory.
    std::memset(Guest(kTargetAddress), 0xEE, kTargetLength);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    LogCapture log;
    processor_->ReadbackResolvedRange(kTargetAddress, kTargetLength, true);
    // The diagnostics check below holds in the skipped rows as well, through the record an earlier
    // row left.
    EXPECT_EQ(log.Count("decision=targeted-scaled-resolve-full"), row.read_back ? 1 : 0);
    // A full readback is recorded for the texture diagnostics.
    EXPECT_TRUE(processor_->texture_cache()->DebugRangeOverlapsRecentScaledResolveReadback(
        kTargetAddress, 4));
    EXPECT_EQ(log.Count("decision=disabled-after-resolve"), row.read_back ? 0 : 1);
    // Whatever the scaled buffer holds replaces the guest bytes.
    const std::uint8_t* guest = Guest(kTargetAddress);
    // The scaled buffer was never filled, so its contents are not known. The test asks only
    // whether at least one byte stopped being 0xEE.
    EXPECT_EQ(std::count(guest, guest + kTargetLength, 0xEE) == kTargetLength, !row.read_back);
  }
}

// With frame summaries on, the first full readback of each (address,
// length) is dumped under logs/texture_dumps in the working folder and
// listed in its manifest; repeats are not; a folder that cannot be made is
// reported.
TEST_F(VulkanResolveReadbackTest, FullReadbacksAreDumpedOncePerRange) {
  Start();
  // Other tests of this process may have dumped ranges already.
  VulkanCommandProcessor::ResetResolveReadbackDumps();
  const qel::test::TempDir& folder = folder_;
  ScopedSetting mode("readback_resolve", "full");
  ScopedSetting summaries("vulkan_debug_log_frame_summaries_remaining", "100");
  struct Use {
    std::uint32_t address;
    std::uint32_t length;
    std::uint8_t seed;
    const char* file;  // null: no new dump
  };
  // The third use has the same address but another length, so it counts as a new range. Its file
  // is number 001: the repeat before it took no number.
  const Use uses[] = {
      {kAddress, kLength, 1, "resolve_000_addr_00100000_len_2000_unscaled.bin"},
      {kAddress, kLength, 2, nullptr},
      {kAddress, 0x1000, 3, "resolve_001_addr_00100000_len_1000_unscaled.bin"},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.seed);
    Resolve(use.address, use.length, use.seed);
    LogCapture log;
    processor_->ReadbackResolvedRange(use.address, use.length, false);
    EXPECT_EQ(log.Count(spdlog::level::info, "Dumped Vulkan resolve readback texture", "gpu"),
              use.file ? 1 : 0);
    if (!use.file) continue;
    const std::filesystem::path path = folder.path() / "logs" / "texture_dumps" / "raw" / use.file;
    // The logged path is relative to the working folder, while the test opens the same file
    // through the full path of the temporary folder.
    EXPECT_EQ(log.Count(fmt::format(
                  "Dumped Vulkan resolve readback texture {}: "
                  "address={:08X}, length={:X}, scaled=false",
                  (std::filesystem::path("logs") / "texture_dumps" / "raw" / use.file).string(),
                  use.address, use.length)),
              1);
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, Pattern(use.length, use.seed));
  }
  std::ifstream manifest(folder.path() / "logs" / "texture_dumps" / "manifest.csv");
  const std::string text((std::istreambuf_iterator<char>(manifest)),
                         std::istreambuf_iterator<char>());
  // The comparison covers the whole file, so it also shows that there is no header line and no row
  // for the repeated range.
  EXPECT_EQ(text,
            "0,0x100000,0x2000,unscaled,resolve_000_addr_00100000_len_2000_unscaled.bin\n"
            "1,0x100000,0x1000,unscaled,resolve_001_addr_00100000_len_1000_unscaled.bin\n");

  // A file where the folder should be.
  std::filesystem::remove_all(folder.path() / "logs");
  { std::ofstream blocker(folder.path() / "logs"); }
  // 0x800 is a length not dumped before, so a dump is attempted and meets the blocking file. The
  // readback itself must still deliver its bytes.
  Resolve(kAddress, 0x800, 4);
  LogCapture log;
  processor_->ReadbackResolvedRange(kAddress, 0x800, false);
  EXPECT_EQ(Bytes(kAddress, 0x800), Pattern(0x800, 4));
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Failed to create Vulkan resolve readback dump directory: ", "gpu"),
            1);
}

// A readback buffer that cannot be made or mapped leaves guest memory as
// the resolve left it, with an error line, and the next resolve of the key
// is read back.
TEST_F(VulkanResolveReadbackTest, ReadbackBufferFailuresLeaveGuestMemoryAlone) {
  Start();
  ScopedSetting mode("readback_resolve", "full");
  struct Row {
    const char* call;
    const char* error;
  };
  // The buffer for 8 KiB is smaller than 1 MB, so the whole number of megabytes in the message is
  // 0.
  const Row rows[] = {
      {"vkAllocateMemory", "Failed to create a 0 MB Vulkan resolve readback buffer"},
      {"vkMapMemory", "Failed to map a Vulkan resolve readback buffer"},
  };
  std::uint32_t address = kAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    // Each row needs a key without a buffer, as an existing one would not have to be allocated and
    // mapped again.
    address += 0x10000;
    Resolve(address, kLength, 7);
    qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
    // Makes the very next call of this function fail, and that one only. It comes after Resolve,
    // whose own upload could otherwise use up the failure.
    stand_in.InjectResult(row.call, stand_in.Uses(row.call) + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    LogCapture log;
    processor_->ReadbackResolvedRange(address, kLength, false);
    EXPECT_EQ(log.Count(spdlog::level::err, row.error, "gpu"), 1);
    EXPECT_EQ(Bytes(address, kLength), std::vector<std::uint8_t>(kLength, 0xEE));
    // Another seed than the failed attempt, so the bytes compared below can only come from this
    // second resolve.
    Resolve(address, kLength, 8);
    processor_->ReadbackResolvedRange(address, kLength, false);
    EXPECT_EQ(Bytes(address, kLength), Pattern(kLength, 8));
  }
}

// Auto mode follows the game's user contexts: gameplay (user 0's context
// 0x8001 at 1) or a non-zero context 0 mean none, anything else full.
class VulkanResolveReadbackModeTest : public qel::test::VulkanTest {};

// The modes are queried on a processor that never gets SetupContext; a kernel state to read the
// contexts from is enough.
TEST_F(VulkanResolveReadbackModeTest, AutoFollowsTheUserContexts) {
  qel::test::GuestRuntime runtime;
  ASSERT_TRUE(runtime.ok());
  qel::system::KernelState* kernel_state = runtime.kernel_state();
  ASSERT_NE(kernel_state, nullptr);
  qel::test::TestGraphicsSystem system(&runtime.memory());
  qel::test::TestCommandProcessor processor(&system, kernel_state);
  ScopedSetting mode("readback_resolve", "auto");
  struct Row {
    const char* name;
    std::optional<std::uint32_t> gameplay_context;
    std::optional<std::uint32_t> context_0;
    Mode mode;
    bool gameplay;
  };
  // Contexts set in one row stay set in the next, so the order matters: the row without contexts
  // has to come first, and the third row writes 2 to end the gameplay of the second. The last row
  // shows that gameplay gives none even while context 0 is zero.
  const Row rows[] = {
      {"no contexts", std::nullopt, std::nullopt, Mode::kFull, false},
      {"gameplay", 1, std::nullopt, Mode::kNone, true},
      {"0x8001 at 2", 2, std::nullopt, Mode::kFull, false},
      {"context 0 non-zero", 2, 3, Mode::kNone, false},
      {"context 0 zero", 2, 0, Mode::kFull, false},
      {"gameplay with context 0 zero", 1, 0, Mode::kNone, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An absent value means that the row leaves the context as it stands, not that it clears it.
    if (row.gameplay_context) kernel_state->SetUserContext(0, 0x8001, *row.gameplay_context);
    if (row.context_0) kernel_state->SetUserContext(0, 0, *row.context_0);
    EXPECT_EQ(processor.GetConcreteReadbackResolveMode(), row.mode);
    EXPECT_EQ(processor.IsInGameplay(), row.gameplay);
    // Unscaled and not forced: in gameplay or none mode only the resolve.
    EXPECT_EQ(processor.IsResolveReadbackPathNeeded(), row.mode != Mode::kNone);
  }
  // Other modes ignore the contexts.
  ScopedSetting some("readback_resolve", "some");
  // The last row left gameplay on, where auto gives none, so getting some here shows that the
  // contexts were not consulted.
  EXPECT_EQ(processor.GetConcreteReadbackResolveMode(), Mode::kSome);
}

}  // namespace
