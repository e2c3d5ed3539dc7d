// The Direct3D 12 backend's guest occlusion queries over the recording fake
// device, whose query heap answers the counts the test sets: begin and end
// events, the scaling back to guest resolution, the slots, the fallbacks to
// the fake count, and a block crossing the end of physical memory.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "swap_test_util.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::DeferredCommandList;
using Command = DeferredCommandList::Command;
using Block = std::array<std::uint32_t, 8>;

constexpr std::uint32_t kBlockA = 0x00200000;
constexpr std::uint32_t kBlockB = 0x00200040;
constexpr std::uint32_t kFill = 0xABABABABu;
// 0xFFFFFEED stored big-endian, as the guest marks an end.
constexpr std::uint32_t kEndMarker = 0xEDFEFFFFu;

class D3D12OcclusionQueryTest : public D3D12SwapTest {
 protected:
  void SetUp() override { ASSERT_TRUE(Make()); }

  std::uint8_t* BlockAt(std::uint32_t address) const {
    return processor_->guest_memory().TranslatePhysical(address);
  }
  void WriteBlock(std::uint32_t address, const Block& words) const {
    std::memcpy(BlockAt(address), words.data(), sizeof(words));
  }
  Block ReadBlock(std::uint32_t address) const {
    Block words;
    std::memcpy(words.data(), BlockAt(address), sizeof(words));
    return words;
  }
  // A block as the guest leaves it before a begin, or before an end
  // (marked in the Z-pass words, or the Z-fail words).
  static Block Begin() { return {kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill}; }
  static Block EndZPass() {
    return {kFill, kFill, kFill, kFill, kEndMarker, kEndMarker, kFill, kFill};
  }
  static Block EndZFail() {
    return {kFill, kFill, kEndMarker, kEndMarker, kFill, kFill, kFill, kFill};
  }
  static Block Result(std::uint32_t count) { return {count, 0, 0, 0, count, 0, 0, 0}; }

  // One EVENT_WRITE_ZPD at `address` with the block the guest left there.
  void Event(std::uint32_t address, const Block& block) {
    WriteBlock(address, block);
    Gpu([&] {
      processor_->WriteRegister(graphics::RB_SAMPLE_COUNT_ADDR, address);
      // The packet's one word: the event initiator, big-endian.
      std::uint8_t ring[8] = {0x00, 0x00, 0x00, 0x15, 0, 0, 0, 0};
      memory::RingBuffer reader(ring, sizeof(ring));
      reader.set_write_offset(4);
      EXPECT_TRUE(processor_->ExecutePacketType3_EVENT_WRITE_ZPD(&reader, 0, 1));
      EXPECT_EQ(reader.read_offset(), 4u);
    });
  }
  // The count the host query of `index` reports.
  void SetHostCount(std::uint32_t index, std::uint64_t count) {
    for (FakeD3D12QueryHeap* heap : device_->query_heaps()) {
      if (static_cast<ID3D12QueryHeap*>(heap) == processor_->occlusion_query_heap()) {
        ASSERT_TRUE(heap->SetValue(index, count));
        return;
      }
    }
    FAIL() << "no occlusion query heap";
  }
  // The queries of `id` recorded in the last submission: their indices.
  std::vector<std::uint32_t> RecordedQueries(Command id,
                                             const ID3D12QueryHeap* heap = nullptr) const {
    if (!heap) heap = processor_->occlusion_query_heap();
    std::vector<std::uint32_t> indices;
    for (const DeferredCommand& command : OfId(Records(), id)) {
      const auto arguments = command.At<DeferredCommandList::QueryArguments>(0);
      EXPECT_EQ(arguments.heap, heap);
      EXPECT_EQ(arguments.type, std::uint32_t(D3D12_QUERY_TYPE_OCCLUSION));
      indices.push_back(arguments.index);
    }
    return indices;
  }
  bool Available() {
    bool available = false;
    Gpu([&] { available = processor_->host_occlusion_queries_available(); });
    return available;
  }

  ScopedSetting fake_count_{"query_occlusion_fake_sample_count", "7"};
};

TEST_F(D3D12OcclusionQueryTest, AQueryGivesTheHostCountAtGuestResolution) {
  struct Row {
    const char* name;
    std::uint32_t scale;
    std::uint64_t host;
    Block end;
    std::uint32_t guest;
  };
  const Row rows[] = {
      {"1x1", 1, 1002, EndZPass(), 1002},
      {"2x2 rounds half up", 2, 1002, EndZPass(), 251},
      {"2x2 rounds down", 2, 1001, EndZPass(), 250},
      {"3x3", 3, 900, EndZFail(), 100},
      {"nothing passed", 2, 0, EndZPass(), 0},
      {"above 32 bits", 1, 0x100000005ull, EndZPass(), 0xFFFFFFFFu},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make(row.scale, row.scale));
    ASSERT_TRUE(Available());
    Event(kBlockA, Begin());
    Gpu([&] {
      EXPECT_TRUE(processor_->occlusion_query_active());
      EXPECT_EQ(processor_->active_occlusion_query_address(), kBlockA);
      EXPECT_EQ(RecordedQueries(Command::kBeginQuery), std::vector<std::uint32_t>{0});
    });
    // The guest leaves the block alone at a begin.
    EXPECT_EQ(ReadBlock(kBlockA), Begin());
    SetHostCount(0, row.host);
    Event(kBlockA, row.end);
    EXPECT_EQ(ReadBlock(kBlockA), Result(row.guest));
    Gpu([&] {
      EXPECT_FALSE(processor_->occlusion_query_active());
      EXPECT_EQ(RecordedQueries(Command::kEndQuery), std::vector<std::uint32_t>{0});
      const auto resolves = OfId(Records(), Command::kResolveQueryData);
      ASSERT_EQ(resolves.size(), 1u);
      const auto resolve = resolves[0].At<DeferredCommandList::ResolveQueryDataArguments>(0);
      EXPECT_EQ(resolve.start_index, 0u);
      EXPECT_EQ(resolve.count, 1u);
      EXPECT_EQ(resolve.destination_offset, 0u);
      // Awaited before the guest reads the block.
      EXPECT_EQ(processor_->GetCompletedSubmission() + 1, processor_->GetCurrentSubmission());
    });
    EXPECT_TRUE(Available());
  }
}

TEST_F(D3D12OcclusionQueryTest, ProtocolSurprisesTurnHostQueriesOffWithTheFakeFill) {
  // A begin at B while A is open: B gets the fake fill (a begin: zeros).
  Event(kBlockA, Begin());
  Event(kBlockB, Begin());
  EXPECT_FALSE(Available());
  EXPECT_EQ(ReadBlock(kBlockB), Block{});
  Gpu([&] {
    EXPECT_FALSE(processor_->occlusion_query_active());
    // A's query was ended on the GPU.
    EXPECT_EQ(RecordedQueries(Command::kEndQuery), std::vector<std::uint32_t>{0});
    EXPECT_EQ(processor_->next_occlusion_query_index(), 0u);
  });
  // From then on, every end gets the fake count.
  Event(kBlockA, EndZPass());
  EXPECT_EQ(ReadBlock(kBlockA), Result(7));

  // An end with no begin.
  ASSERT_TRUE(Make());
  Event(kBlockA, EndZFail());
  EXPECT_FALSE(Available());
  EXPECT_EQ(ReadBlock(kBlockA), Result(7));

  // An end at another block than the open one.
  ASSERT_TRUE(Make());
  Event(kBlockA, Begin());
  Event(kBlockB, EndZPass());
  EXPECT_FALSE(Available());
  EXPECT_EQ(ReadBlock(kBlockB), Result(7));
}

TEST_F(D3D12OcclusionQueryTest, ANegativeFakeCountLeavesTheBlockButSuppressionWritesIt) {
  // Below the setting's range: only stored values get there.
  ScopedScalar<std::int32_t> fake_count(FLAGS_query_occlusion_fake_sample_count_storage_(), -1);
  // Host queries off by the setting: the base's fake path.
  {
    ScopedSetting off("occlusion_query_enable", "false");
    Event(kBlockA, EndZPass());
    EXPECT_EQ(ReadBlock(kBlockA), EndZPass());
  }
  // A protocol surprise's fake fill.
  Event(kBlockB, EndZPass());
  EXPECT_FALSE(Available());
  EXPECT_EQ(ReadBlock(kBlockB), EndZPass());

  // With the native renderer replacing the frames, -1 is written.
  ASSERT_TRUE(Make());
  ScopedSetting suppress("native_render_suppress_emulated_draws", "true");
  graphics::SetNativeGuestOutputRenderer(
      [](const graphics::NativeGuestOutputRenderContext&, void*) { return true; }, nullptr);
  graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
  ASSERT_TRUE(graphics::ShouldSuppressEmulatedDraws());
  Event(kBlockA, Begin());
  EXPECT_EQ(ReadBlock(kBlockA), Block{});
  Event(kBlockA, EndZFail());
  EXPECT_EQ(ReadBlock(kBlockA), Result(0xFFFFFFFFu));
  // Host queries stay available for when the emulated frames come back.
  EXPECT_TRUE(Available());
  Gpu([&] { EXPECT_FALSE(processor_->occlusion_query_active()); });
  graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
  graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
}

TEST_F(D3D12OcclusionQueryTest, TheSlotAfterTheLastIsSlotZero) {
  Gpu([&] {
    for (std::uint32_t i = 0; i < D3D12CommandProcessor::kOcclusionQueryCount; ++i) {
      std::uint32_t index = UINT32_MAX;
      ASSERT_TRUE(processor_->AcquireOcclusionQueryIndex(index));
      ASSERT_EQ(index, i);
    }
    EXPECT_EQ(processor_->next_occlusion_query_index(),
              D3D12CommandProcessor::kOcclusionQueryCount);
  });
  // The 8193rd query.
  Event(kBlockA, Begin());
  Gpu([&] {
    EXPECT_EQ(processor_->active_occlusion_query_index(), 0u);
    EXPECT_EQ(RecordedQueries(Command::kBeginQuery), std::vector<std::uint32_t>{0});
    EXPECT_EQ(processor_->next_occlusion_query_index(), 1u);
  });
  SetHostCount(0, 64);
  Event(kBlockA, EndZPass());
  EXPECT_EQ(ReadBlock(kBlockA), Result(64));
  // The next one takes slot 1 and reads its own result.
  Event(kBlockA, Begin());
  SetHostCount(1, 65);
  Event(kBlockA, EndZPass());
  EXPECT_EQ(ReadBlock(kBlockA), Result(65));
}

TEST_F(D3D12OcclusionQueryTest, AQueryOpenAtASubmissionEndIsEndedThere) {
  Event(kBlockA, Begin());
  Gpu([&] {
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_EQ(RecordedQueries(Command::kEndQuery), std::vector<std::uint32_t>{0});
    EXPECT_FALSE(processor_->occlusion_query_active());
  });
  // The guest's end then finds none open: host queries go off.
  Event(kBlockA, EndZPass());
  EXPECT_FALSE(Available());
  EXPECT_EQ(ReadBlock(kBlockA), Result(7));
}

TEST_F(D3D12OcclusionQueryTest, ABlockCrossingTheEndOfPhysicalMemoryIsRefused) {
  constexpr std::uint32_t kLastBytes = 0x1FFFFFF0;
  std::array<std::uint8_t, 16> before;
  struct Row {
    const char* name;
    bool host_queries;
    bool suppressed;
  };
  const Row rows[] = {
      {"host queries", true, false},
      {"host queries off", false, false},
      {"suppressed", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make());
    ScopedSetting enable("occlusion_query_enable", row.host_queries ? "true" : "false");
    ScopedSetting suppress("native_render_suppress_emulated_draws",
                           row.suppressed ? "true" : "false");
    if (row.suppressed) {
      graphics::SetNativeGuestOutputRenderer(
          [](const graphics::NativeGuestOutputRenderContext&, void*) { return true; }, nullptr);
      graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
    }
    std::uint8_t* tail = BlockAt(kLastBytes);
    for (std::size_t i = 0; i < before.size(); ++i) tail[i] = std::uint8_t(0xC0 + i);
    std::memcpy(tail + 8, &kEndMarker, 4);
    std::memcpy(tail + 12, &kEndMarker, 4);
    std::memcpy(before.data(), tail, before.size());
    LogCapture capture;
    Gpu([&] {
      processor_->WriteRegister(graphics::RB_SAMPLE_COUNT_ADDR, kLastBytes);
      std::uint8_t ring[4] = {0x00, 0x00, 0x00, 0x15};
      memory::RingBuffer reader(ring, sizeof(ring));
      EXPECT_TRUE(processor_->ExecutePacketType3_EVENT_WRITE_ZPD(&reader, 0, 1));
    });
    EXPECT_EQ(capture.Count(spdlog::level::err, "cross the end of physical memory"), 1);
    EXPECT_EQ(std::memcmp(before.data(), BlockAt(kLastBytes), before.size()), 0);
    graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
  }
}

TEST_F(D3D12OcclusionQueryTest, ShutdownEndsAnOpenQueryOnTheGpu) {
  Event(kBlockA, Begin());
  const std::uint32_t executed = queue_->executed_lists();
  Gpu([&] {
    const ID3D12QueryHeap* heap = processor_->occlusion_query_heap();
    ASSERT_NE(heap, nullptr);
    processor_->ShutdownOcclusionQueryResources();
    EXPECT_EQ(RecordedQueries(Command::kEndQuery, heap), std::vector<std::uint32_t>{0});
    EXPECT_EQ(processor_->occlusion_query_heap(), nullptr);
    EXPECT_FALSE(processor_->host_occlusion_queries_available());
    EXPECT_FALSE(processor_->occlusion_query_active());
    EXPECT_EQ(processor_->active_occlusion_query_index(), UINT32_MAX);
  });
  EXPECT_GT(queue_->executed_lists(), executed);
  // Off for the rest of the context: the fake fill answers.
  Event(kBlockA, EndZPass());
  EXPECT_EQ(ReadBlock(kBlockA), Result(7));
}

}  // namespace
}  // namespace qel::test
