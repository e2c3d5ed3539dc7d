// The Direct3D 12 pipeline cache's creation threads over the recording fake
// device: how many start, pipelines made at once without them, the queue's
// priorities, EndSubmission's wait, shutdown with work queued, and many
// asynchronous draws through the draw path (the case ThreadSanitizer
// watches).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline_cache_test_util.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using Access = PipelineCacheTestAccess;
using Command = graphics::d3d12::DeferredCommandList::Command;

// The tests build the backend with Make, override the thread settings, and restart the cache
// inside Gpu so that the new thread count takes hold. Pipelines are then requested through
// Configure or IssueDraw, and the outcome is read from the state behind a handle, from the queue
// size, or from the order of the fake device's list of made pipelines. Several tests end the
// creation threads right after the restart, which freezes the queue so that its contents can be
// checked before EndSubmission or Shutdown deals with them. The processor count travels through a
// namespace-level variable that the installed hook reads.
std::uint32_t processor_count_for_test = 8;
std::uint32_t TestProcessorCount() { return processor_count_for_test; }

class D3D12CreationThreadsTest : public D3D12PipelineCacheTest {
 protected:
  // Shutdown and Initialize again, as a new context would, with the setting
  // and processor count now in effect.
  void Reinitialize(std::uint32_t processors = 8) {
    // Set before Shutdown and Initialize, because the threads are counted when the cache starts
    // again. Since it is written on every call, a value left by an earlier row or test has no
    // effect.
    processor_count_for_test = processors;
    Access::SetLogicalProcessorCount(cache(), &TestProcessorCount);
    cache().Shutdown();
    // A fatal assertion returns from this helper alone, so the calling test body goes on after a
    // failure here.
    ASSERT_TRUE(cache().Initialize());
  }
  // A new pipeline each: the pixel shader's constant sets its microcode.
  void* Configure(const ProgramOptions& pixel_options, std::uint32_t color_mask = 0xF) {
    Translation* vertex = VertexTranslation(LoadVertex());
    Translation* pixel = PixelTranslation(LoadPixel(pixel_options));
    const std::uint32_t formats[5] = {};
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    // The 0 is the depth control and 0b10 binds colour target 0 alone, whatever the colour mask
    // says. A failure is not fatal here: the handle, null unless the call set it, is still
    // returned, so callers check it themselves.
    EXPECT_TRUE(cache().ConfigurePipeline(vertex, pixel, TriangleListResult(), 0, color_mask, 0b10,
                                          formats, &handle, &root_signature));
    return handle;
  }
  // Where the fake device's list holds the handle's state; -1 for none.
  std::ptrdiff_t CreationIndex(void* handle) const {
    // A pipeline still waiting in the queue has a null state, which matches none of the made ones
    // and so gives -1.
    ID3D12PipelineState* state = PipelineCache::GetPipelineStateByHandle(handle);
    const auto& made = device_->pipelines();
    for (std::size_t i = 0; i < made.size(); ++i) {
      // The position in the device's list stands for the order of creation, so a smaller index
      // means made earlier.
      if (static_cast<ID3D12PipelineState*>(made[i]) == state) return std::ptrdiff_t(i);
    }
    return -1;
  }
};

// The rows fit three rules. A setting of -1 takes three quarters of the processors, rounded down
// but at least one: 8 gives 6, 16 gives 12, 2 and 1 both give 1. A processor count of 0 gives 4
// threads. A positive setting is used as it is up to the processor count, so 5 on 8 stays 5 while
// 24 on 16 becomes 16.
TEST_F(D3D12CreationThreadsTest, CountFollowsTheSettingAndTheProcessors) {
  ASSERT_TRUE(Make());
  struct Row {
    const char* setting;
    std::uint32_t processors;
    std::size_t threads;
  };
  const Row rows[] = {
      {"0", 8, 0},  {"-1", 8, 6},  {"-1", 2, 1},  {"-1", 1, 1},
      {"-1", 16, 12}, {"-1", 0, 4}, {"24", 16, 16}, {"5", 8, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setting) + " on " + std::to_string(row.processors));
    // Must be in place before Reinitialize runs, and lives for one row so that the next row starts
    // from the setting it names.
    ScopedSetting threads("d3d12_pipeline_creation_threads", row.setting);
    Gpu([&] {
      Reinitialize(row.processors);
      EXPECT_EQ(cache().creation_thread_count(), row.threads);
    });
  }
}

// With no thread to drain a queue, the state has to exist as soon as ConfigurePipeline returns,
// even though asynchronous compilation is on.
TEST_F(D3D12CreationThreadsTest, WithoutThreadsPipelinesAreMadeInsideConfigurePipeline) {
  ASSERT_TRUE(Make());
  ScopedSetting threads("d3d12_pipeline_creation_threads", "0");
  ScopedSetting async("async_shader_compilation", "true");
  Gpu([&] {
    Reinitialize();
    SetDrawable();
    for (std::uint32_t constant = 1; constant <= 3; ++constant) {
      SCOPED_TRACE(constant);
      void* handle = Configure({.constant = constant});
      ASSERT_NE(handle, nullptr);
      EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
      EXPECT_FALSE(cache().IsCreatingPipelines());
    }
    // Must return although there are no threads that could report completion.
    cache().EndSubmission();
    EXPECT_FALSE(cache().IsCreatingPipelines());
  });
}

TEST_F(D3D12CreationThreadsTest, QueuedPipelinesComeOutHighestPriorityFirst) {
  ASSERT_TRUE(Make());
  ScopedSetting threads("d3d12_pipeline_creation_threads", "1");
  ScopedSetting async("async_shader_compilation", "true");
  Gpu([&] {
    Reinitialize();
    // Has to follow Reinitialize, which starts the thread, and precede the first Configure. A live
    // thread could take an entry before the checks for null states and for a queue of four.
    Access::EndCreationThreadsKeepingThem(cache());
    SetDrawable();
    struct Row {
      const char* name;
      ProgramOptions pixel;
      // Four bits per colour target: 0xF writes target 0 and 0xF0 target 1. With 0x0 a shader that
      // exports colour counts as writing none, which is why the first row has the lowest priority.
      std::uint32_t color_mask;
      std::uint8_t priority;
    };
    // Queued lowest first.
    const Row rows[] = {
        {"colour 0, nothing written", {.constant = 10}, 0x0, 0},
        {"depth only", {.constant = 11, .write_depth = true}, 0x0, 1},
        {"colour 1 written", {.constant = 12, .color_export = 1}, 0xF0, 2},
        {"colour 0 written", {.constant = 13}, 0xF, 3},
    };
    void* handles[4];
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(rows[i].name);
      handles[i] = Configure(rows[i].pixel, rows[i].color_mask);
      ASSERT_NE(handles[i], nullptr);
      EXPECT_EQ(Access::creation_priority(handles[i]), rows[i].priority);
      EXPECT_EQ(PipelineCache::GetPipelineStateByHandle(handles[i]), nullptr);
    }
    EXPECT_EQ(Access::creation_queue_size(cache()), 4u);
    EXPECT_TRUE(cache().IsCreatingPipelines());
    // Nothing has been made up to here, so the order found in the device's list below is entirely
    // the order in which this call empties the queue.
    cache().EndSubmission();
    EXPECT_FALSE(cache().IsCreatingPipelines());
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(rows[i].name);
      // Checked first because -1 is not a position and would make the order comparison
      // meaningless.
      ASSERT_GE(CreationIndex(handles[i]), 0);
      // Rows were queued with rising priority, so creation must run backwards: row 3 is made first
      // and row 0 last.
      EXPECT_GT(CreationIndex(handles[i]), CreationIndex(handles[i + 1]));
    }
  });
}

TEST_F(D3D12CreationThreadsTest, EndSubmissionWithNothingQueuedReturnsAtOnce) {
  ASSERT_TRUE(Make());
  ScopedSetting threads("d3d12_pipeline_creation_threads", "2");
  Gpu([&] {
    Reinitialize();
    // No thread is left to signal completion: a wait would never end.
    Access::EndCreationThreadsKeepingThem(cache());
    EXPECT_FALSE(cache().IsCreatingPipelines());
    cache().EndSubmission();
    // The second call shows that the first leaves nothing behind that would make a later one wait.
    cache().EndSubmission();
    EXPECT_FALSE(cache().IsCreatingPipelines());
  });
}

TEST_F(D3D12CreationThreadsTest, EndSubmissionLeavesEveryQueuedPipelineWithItsState) {
  ASSERT_TRUE(Make());
  ScopedSetting threads("d3d12_pipeline_creation_threads", "4");
  ScopedSetting async("async_shader_compilation", "true");
  Gpu([&] {
    Reinitialize();
    SetDrawable();
    LogCapture log;
    // Kept outside the rounds so that no constant repeats. A repeated one would find an existing
    // pipeline and queue nothing.
    std::uint32_t constant = 0;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      std::vector<void*> handles;
      for (int i = 0; i < 16; ++i) handles.push_back(Configure({.constant = ++constant}));
      // One whose pixel shader cannot be translated keeps a null state.
      void* broken = Configure({.constant = ++constant, .broken = true});
      cache().EndSubmission();
      EXPECT_FALSE(cache().IsCreatingPipelines());
      EXPECT_EQ(Access::creation_queue_size(cache()), 0u);
      for (void* handle : handles) {
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
      }
      ASSERT_NE(broken, nullptr);
      EXPECT_EQ(PipelineCache::GetPipelineStateByHandle(broken), nullptr);
    }
    // One broken shader per round, each reported once.
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to translate queued pixel shader"), 3);
    // 16 good pipelines and 1 broken one per round make 51; the failed ones stay in the cache.
    EXPECT_EQ(cache().pipeline_count(), 3u * 17);
  });
}

TEST_F(D3D12CreationThreadsTest, ShutdownWithPipelinesQueuedCreatesNone) {
  ASSERT_TRUE(Make());
  ScopedSetting threads("d3d12_pipeline_creation_threads", "2");
  ScopedSetting async("async_shader_compilation", "true");
  Gpu([&] {
    Reinitialize();
    Access::EndCreationThreadsKeepingThem(cache());
    SetDrawable();
    for (std::uint32_t constant = 1; constant <= 3; ++constant) Configure({.constant = constant});
    EXPECT_EQ(Access::creation_queue_size(cache()), 3u);
    // Sampled after queuing, so an unchanged count after Shutdown proves that the three entries
    // were dropped and not made on the way out.
    const std::uint32_t made = device_->uses("CreateGraphicsPipelineState");
    cache().Shutdown();
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState"), made);
    EXPECT_EQ(cache().creation_thread_count(), 0u);
    EXPECT_EQ(cache().pipeline_count(), 0u);
    EXPECT_FALSE(cache().IsCreatingPipelines());
    ASSERT_TRUE(cache().Initialize());
  });
}

// Draws through the draw path with the threads making their pipelines:
// a draw is recorded only once its pipeline exists, and the next
// submission's draws of the same pipelines all are.
TEST_F(D3D12CreationThreadsTest, ManyAsynchronousDrawsRecordOnceTheirPipelinesExist) {
  ASSERT_TRUE(Make());
  ScopedSetting threads("d3d12_pipeline_creation_threads", "4");
  ScopedSetting async("async_shader_compilation", "true");
  Gpu([&] {
    Reinitialize();
    Reg(graphics::RB_SURFACE_INFO, 64);
    Reg(graphics::RB_MODECONTROL, 4);
    Reg(graphics::RB_COLOR_INFO, 0);
    Reg(graphics::RB_COLOR_MASK, 0xF);
    Reg(graphics::PA_SC_WINDOW_SCISSOR_BR, (64u << 16) | 64u);
    Reg(graphics::PA_SC_SCREEN_SCISSOR_BR, (64u << 16) | 64u);
    // Three auto-indexed vertices of a triangle list.
    Reg(graphics::VGT_DRAW_INITIATOR, 4 | (2u << 6) | (3u << 16));
    D3D12Shader* vertex = LoadVertex();
    // Decodes what the current submission has recorded so far, so it has to be called between
    // BeginSubmission and EndSubmission.
    auto draw_count = [&] {
      const DecodedDeferredCommands recorded =
          DecodeDeferredCommands(processor_->GetDeferredCommandList().stream());
      return std::count_if(recorded.commands.begin(), recorded.commands.end(),
                           [](const DeferredCommand& c) {
                             return c.id == std::uint32_t(Command::kDrawInstanced);
                           });
    };
    // Runs on across rounds, giving 6 x 12 = 72 different shaders, so the first pass of a round
    // meets only pipelines that do not exist yet.
    std::uint32_t constant = 0;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      std::vector<D3D12Shader*> pixels;
      for (int i = 0; i < 12; ++i) pixels.push_back(LoadPixel({.constant = ++constant}));
      // The first pass queues the pipelines and its EndSubmission waits for them; the second
      // repeats the same draws with all of them ready.
      for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(processor_->BeginSubmission(true));
        for (D3D12Shader* pixel : pixels) {
          processor_->SetActiveShaders(vertex, pixel);
          // Succeeds also for a draw that is left out because its pipeline is not ready;
          // draw_count tells the two apart.
          ASSERT_TRUE(
              processor_->IssueDraw(graphics::xenos::PrimitiveType(0), 0, nullptr, false));
        }
        if (pass == 0) {
          // The threads race with the draws here, so any number from 0 to 12 is right and only the
          // upper bound can be checked.
          EXPECT_LE(draw_count(), 12);
        } else {
          EXPECT_EQ(draw_count(), 12);
        }
        ASSERT_TRUE(processor_->EndSubmission(false));
        EXPECT_FALSE(cache().IsCreatingPipelines());
      }
    }
    processor_->SetActiveShaders(nullptr, nullptr);
  });
}

}  // namespace
}  // namespace qel::test
