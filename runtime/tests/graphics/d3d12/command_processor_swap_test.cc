// The Direct3D 12 swap over the recording fake device: the output size of
// scaled and unscaled front buffers, the unscaled-source warning, the ramp
// and FXAA passes chosen per format and post effect, the ramp uploads, the
// FXAA input's replacement, the native renderer's branch and the failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "d3d12_shaders.h"
#include "swap_test_util.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/texture_format.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::CommandProcessor;
using graphics::NativeGuestOutputRenderContext;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::DeferredCommandList;
using graphics::xenos::TextureFormat;
using Command = DeferredCommandList::Command;
using SwapPostEffect = CommandProcessor::SwapPostEffect;
namespace shaders = ui::d3d12::shaders;

// Swaps are issued on the GPU thread over a fresh backend that Make builds, and the tests then
// read the presenter's list of swaps, the deferred commands of the last submission, and in some
// cases the log. The helpers turn those commands into plain vectors of constants, pipeline names,
// dispatch sizes and ramp copies, which are compared whole. Later tests register a native renderer
// and callback through process-wide functions, with NativeOutputRecord collecting the calls and
// ScopedNativeOutput undoing the registration. The usual order is Make, SetFrontBuffer, Swap, then
// a second visit to the GPU thread to inspect the processor.
class D3D12SwapOutputTest : public D3D12SwapTest {
 protected:
  // Width and height are the front buffer's size as the swap gives it; a 0 leaves that dimension
  // to the host texture.
  void Swap(std::uint32_t width, std::uint32_t height) {
    Gpu([&] { processor_->IssueSwap(0, width, height); });
  }
  // The gamma pass's root constants: the output size.
  std::vector<std::uint32_t> GammaConstants() const {
    std::vector<std::uint32_t> values;
    // Only the first such command is read. Its record holds the count at byte 4 and the values
    // from byte 12 on, so these offsets must follow the recorded layout.
    const auto constants = OfId(Records(), Command::kSetComputeRoot32BitConstants);
    // No constants give an empty vector, which fails the caller's comparison instead of reading
    // past the records.
    if (constants.empty()) return values;
    const auto count = constants[0].At<std::uint32_t>(4);
    for (std::uint32_t i = 0; i < count; ++i)
      values.push_back(constants[0].At<std::uint32_t>(12 + 4 * i));
    return values;
  }
  // The name of each compute pipeline set, in order.
  std::vector<std::string> PipelinesSet() const {
    struct Known {
      const char* name;
      const void* bytecode;
      std::size_t size;
    };
    // Pipelines are told apart by the bytecode they were created from, since the pointer in the
    // command says nothing about the shader.
    const Known known[] = {
        {"table", shaders::apply_gamma_table_cs, sizeof(shaders::apply_gamma_table_cs)},
        {"table luma", shaders::apply_gamma_table_fxaa_luma_cs,
         sizeof(shaders::apply_gamma_table_fxaa_luma_cs)},
        {"pwl", shaders::apply_gamma_pwl_cs, sizeof(shaders::apply_gamma_pwl_cs)},
        {"pwl luma", shaders::apply_gamma_pwl_fxaa_luma_cs,
         sizeof(shaders::apply_gamma_pwl_fxaa_luma_cs)},
        {"fxaa", shaders::fxaa_cs, sizeof(shaders::fxaa_cs)},
        {"fxaa extreme", shaders::fxaa_extreme_cs, sizeof(shaders::fxaa_extreme_cs)},
    };
    std::vector<std::string> names;
    for (const DeferredCommand& command : OfId(Records(), Command::kSetPipelineState)) {
      auto* pipeline = command.At<ID3D12PipelineState*>(0);
      // A pipeline that matches no entry stays in the list under this name, so an unexpected pass
      // breaks the comparison instead of vanishing.
      std::string name = "other";
      for (FakeD3D12PipelineState* made : device_->pipelines()) {
        if (static_cast<ID3D12PipelineState*>(made) != pipeline || !made->is_compute()) continue;
        const D3D12_SHADER_BYTECODE& cs = made->compute().CS;
        for (const Known& k : known) {
          // The sizes are compared first, so memcmp reads no further than either blob.
          if (cs.BytecodeLength == k.size &&
              std::memcmp(cs.pShaderBytecode, k.bytecode, k.size) == 0) {
            name = k.name;
          }
        }
      }
      names.push_back(name);
    }
    return names;
  }
  // Flattens the group counts, three numbers per dispatch, so one pass of 80 by 90 groups is {80,
  // 90, 1} and two passes give six numbers.
  std::vector<std::uint32_t> Dispatches() const {
    std::vector<std::uint32_t> groups;
    for (const DeferredCommand& command : OfId(Records(), Command::kDispatch)) {
      for (std::uint32_t i = 0; i < 3; ++i) groups.push_back(command.At<std::uint32_t>(4 * i));
    }
    return groups;
  }
  // The gamma ramp buffer's copies in the last submission: destination
  // offset, source offset, size.
  std::vector<std::vector<std::uint64_t>> RampCopies() const {
    std::vector<std::vector<std::uint64_t>> copies;
    for (const DeferredCommand& command : OfId(Records(), Command::kCopyBufferRegion)) {
      const auto arguments = command.At<DeferredCommandList::CopyBufferRegionArguments>(0);
      if (arguments.destination != processor_->gamma_ramp_buffer()) continue;
      // The source buffer is checked here, so callers compare offsets and sizes only.
      EXPECT_EQ(arguments.source, processor_->gamma_ramp_upload_buffer());
      copies.push_back(
          {arguments.destination_offset, arguments.source_offset, arguments.byte_count});
    }
    return copies;
  }
};

TEST_F(D3D12SwapOutputTest, TheOutputIsTheFrontBuffersPartOfTheHostTexture) {
  struct Row {
    const char* name;
    std::uint32_t scale;
    std::uint32_t guest_width, guest_height;
    bool scaled;
    std::uint32_t front_width, front_height;
    std::uint32_t output_width, output_height;
  };
  // A dimension is the smaller of the front buffer's and the guest texture's, or the guest's when
  // the front buffer gives 0, times the scale if the texture is scaled. 1280x720 of 640x480 at 3x3
  // gives 640 * 3 by 480 * 3, or 1920x1440.
  const Row rows[] = {
      {"no front buffer size: the whole texture", 1, 1280, 720, false, 0, 0, 1280, 720},
      {"no front buffer size at 2x2", 2, 1280, 720, true, 0, 0, 2560, 1440},
      {"720 lines of 1024", 1, 1280, 1024, false, 1280, 720, 1280, 720},
      {"720 lines of 1024 at 2x2", 2, 1280, 1024, true, 1280, 720, 2560, 1440},
      {"720p of 720p at 2x2", 2, 1280, 720, true, 1280, 720, 2560, 1440},
      {"larger than the guest texture", 1, 640, 480, false, 1280, 720, 640, 480},
      {"larger than the guest texture at 3x3", 3, 640, 480, true, 1280, 720, 1920, 1440},
      {"only a width", 1, 1280, 720, false, 1000, 0, 1000, 720},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Make builds everything anew for a row, which is why one swap and frame 2 are expected below
    // whatever ran before.
    ASSERT_TRUE(Make(row.scale, row.scale));
    SetFrontBuffer(TextureFormat::k_8_8_8_8, row.guest_width, row.guest_height, row.scaled);
    Swap(row.front_width, row.front_height);
    ASSERT_EQ(presenter_->swaps.size(), 1u);
    EXPECT_EQ(presenter_->swaps[0].width, row.output_width);
    EXPECT_EQ(presenter_->swaps[0].height, row.output_height);
    EXPECT_TRUE(presenter_->swaps[0].refreshed);
    Gpu([&] {
      EXPECT_EQ(GammaConstants(),
                (std::vector<std::uint32_t>{row.output_width, row.output_height}));
      // A group covers 16 by 8 pixels and partial groups are rounded up: a width of 1000 needs
      // (1000 + 15) / 16 = 63 groups.
      EXPECT_EQ(Dispatches(), (std::vector<std::uint32_t>{(row.output_width + 15) / 16,
                                                          (row.output_height + 7) / 8, 1}));
      // The frame ended with the refresher's submission.
      EXPECT_FALSE(processor_->is_frame_open());
      EXPECT_FALSE(processor_->is_submission_open());
      EXPECT_EQ(processor_->GetCurrentFrame(), 2u);
    });
  }
}

TEST_F(D3D12SwapOutputTest, AnUnscaledSourceAtARaisedScaleIsReportedOncePerProcess) {
  const char* const kWarning =
      "D3D12 draw resolution scaling is enabled, but the swap source is unscaled (1280x720)";
  struct Row {
    const char* name;
    std::uint32_t scale;
    bool scaled;
    int warnings;
  };
  const Row rows[] = {
      {"unscaled at 2x2", 2, false, 1},
      {"scaled at 2x2", 2, true, 0},
      {"at 1x1", 1, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make(row.scale, row.scale));
    // The once-only flag outlives the backend, so it is cleared for a row; otherwise the result
    // would depend on the rows run before.
    graphics::d3d12::ResetUnscaledSwapSourceWarningForTesting();
    LogCapture capture;
    SetFrontBuffer(TextureFormat::k_8_8_8_8, 1280, 720, row.scaled);
    // Four swaps give one warning at most, so the repeats are seen to be silent.
    for (int frame = 0; frame < 4; ++frame) Swap(1280, 720);
    EXPECT_EQ(capture.Count(spdlog::level::warn, kWarning), row.warnings);
    // The shorter text also counts warnings that name another size, which the full text would
    // miss.
    EXPECT_EQ(capture.Count(spdlog::level::warn, "swap source is unscaled"), row.warnings);
    EXPECT_EQ(presenter_->swaps.size(), 4u);
  }
}

TEST_F(D3D12SwapOutputTest, TheFormatAndThePostEffectChooseThePasses) {
  struct Row {
    const char* name;
    TextureFormat format;
    SwapPostEffect effect;
    std::vector<std::string> pipelines;
    bool is_8_bit;
    std::uint32_t dispatches;
  };
  // The format picks the ramp: the table for 8_8_8_8, PWL for the two 2_10_10_10 formats. FXAA
  // switches that pass to its luma variant and adds a second pass. Only the table without FXAA
  // reports an 8-bit output.
  const Row rows[] = {
      {"2_10_10_10", TextureFormat::k_2_10_10_10, SwapPostEffect::kNone, {"pwl"}, false, 1},
      {"2_10_10_10_AS_16_16_16_16",
       TextureFormat::k_2_10_10_10_AS_16_16_16_16,
       SwapPostEffect::kNone,
       {"pwl"},
       false,
       1},
      {"8_8_8_8", TextureFormat::k_8_8_8_8, SwapPostEffect::kNone, {"table"}, true, 1},
      {"8_8_8_8 with FXAA",
       TextureFormat::k_8_8_8_8,
       SwapPostEffect::kFxaa,
       {"table luma", "fxaa"},
       false,
       2},
      {"8_8_8_8 with extreme FXAA",
       TextureFormat::k_8_8_8_8,
       SwapPostEffect::kFxaaExtreme,
       {"table luma", "fxaa extreme"},
       false,
       2},
      {"2_10_10_10 with extreme FXAA",
       TextureFormat::k_2_10_10_10,
       SwapPostEffect::kFxaaExtreme,
       {"pwl luma", "fxaa extreme"},
       false,
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make());
    processor_->swap_post_effect = row.effect;
    SetFrontBuffer(row.format, 640, 480, false);
    Swap(640, 480);
    ASSERT_EQ(presenter_->swaps.size(), 1u);
    EXPECT_EQ(presenter_->swaps[0].is_8_bit, row.is_8_bit);
    EXPECT_TRUE(presenter_->swaps[0].refreshed);
    Gpu([&] {
      EXPECT_EQ(PipelinesSet(), row.pipelines);
      EXPECT_EQ(Dispatches().size(), 3 * row.dispatches);
      // FXAA reads an input of the output size in R16G16B16A16_UNORM.
      ID3D12Resource* fxaa_input = processor_->fxaa_source_texture();
      // The intermediate texture exists exactly when there is a second pass to read it.
      ASSERT_EQ(fxaa_input != nullptr, row.dispatches == 2);
      if (fxaa_input) {
        const D3D12_RESOURCE_DESC desc = fxaa_input->GetDesc();
        EXPECT_EQ(desc.Width, 640u);
        EXPECT_EQ(desc.Height, 480u);
        EXPECT_EQ(desc.Format, DXGI_FORMAT_R16G16B16A16_UNORM);
      }
      // The guest output image is handed back where it was taken.
      ID3D12Resource* image = presenter_->swaps[0].image;
      // Follows the image through its transitions: a barrier has to start from the state the
      // previous one left, and the last has to lead back to the first state.
      D3D12_RESOURCE_STATES state = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
      for (const D3D12_RESOURCE_BARRIER& barrier :
           RecordedBarriers(processor_->GetDeferredCommandList())) {
        // The type is tested first because Transition is a union member that is valid only for
        // transition barriers.
        if (barrier.Type != D3D12_RESOURCE_BARRIER_TYPE_TRANSITION ||
            barrier.Transition.pResource != image) {
          continue;
        }
        EXPECT_EQ(barrier.Transition.StateBefore, state);
        state = barrier.Transition.StateAfter;
      }
      EXPECT_EQ(state, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    });
  }
}

TEST_F(D3D12SwapOutputTest, ARampIsUploadedOnceAfterEachWriteIntoItsFrameSlot) {
  struct Row {
    const char* name;
    TextureFormat format;
    std::uint64_t offset;
    std::uint64_t size;
  };
  // Both ramps share a buffer, the 1024-byte table first and the 1536-byte PWL ramp after it, so
  // one copy of the pair takes 2560 bytes.
  const Row rows[] = {
      {"256-entry table", TextureFormat::k_8_8_8_8, 0, 1024},
      {"PWL", TextureFormat::k_2_10_10_10, 1024, 1536},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make());
    SetFrontBuffer(row.format, 320, 240, false);
    const bool pwl = row.offset != 0;
    // Frame 1 uploads the set-up's ramp, frame 2 nothing, frames 4 and 5
    // the ramp written before each.
    const bool written[] = {false, false, false, true, true};
    for (std::uint32_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      std::uint64_t frame = 0;
      Gpu([&] {
        // Only the notification is sent and the ramp's values stay as they were, so the upload is
        // driven by the flag and not by a comparison of contents.
        if (written[i]) {
          if (pwl) {
            processor_->OnGammaRampPWLValueWritten();
          } else {
            processor_->OnGammaRamp256EntryTableValueWritten();
          }
        }
        // Read before the swap, because IssueSwap ends the frame and the number moves on.
        frame = processor_->GetCurrentFrame();
        processor_->IssueSwap(0, 320, 240);
      });
      Gpu([&] {
        const auto copies = RampCopies();
        if (i == 0 || written[i]) {
          // The upload buffer has three slots, taken in turn by frame number. Frame 4 uses slot 1,
          // so the PWL ramp is copied from 2560 + 1024 = 3584, while its destination stays 1024.
          const std::uint64_t source = (frame % 3) * 2560 + row.offset;
          ASSERT_EQ(copies,
                    (std::vector<std::vector<std::uint64_t>>{{row.offset, source, row.size}}));
          FakeD3D12Resource* upload = FakeOf(processor_->gamma_ramp_upload_buffer());
          ASSERT_NE(upload, nullptr);
          ASSERT_NE(upload->memory(), nullptr);
          const void* ramp =
              pwl ? static_cast<const void*>(processor_->gamma_ramp_pwl_rgb())
                  : static_cast<const void*>(processor_->gamma_ramp_256_entry_table());
          EXPECT_EQ(std::memcmp(upload->memory() + source, ramp, row.size), 0);
        } else {
          EXPECT_TRUE(copies.empty());
        }
        EXPECT_EQ(pwl ? processor_->gamma_ramp_pwl_up_to_date()
                      : processor_->gamma_ramp_256_entry_table_up_to_date(),
                  true);
      });
    }
  }
}

TEST_F(D3D12SwapOutputTest, AResizedFxaaInputIsReleasedOnlyAfterItsSubmissions) {
  ASSERT_TRUE(Make());
  processor_->swap_post_effect = SwapPostEffect::kFxaa;
  SetFrontBuffer(TextureFormat::k_8_8_8_8, 1280, 720, false);
  Swap(1280, 720);
  ID3D12Resource* old_input = nullptr;
  std::uint64_t old_submission = 0;
  Gpu([&] {
    old_input = processor_->fxaa_source_texture();
    old_submission = processor_->fxaa_source_texture_submission();
  });
  ASSERT_NE(old_input, nullptr);
  EXPECT_GT(old_submission, 0u);
  // The device's reference and ours.
  EXPECT_EQ(References(old_input), 2u);

  SetFrontBuffer(TextureFormat::k_8_8_8_8, 1920, 1080, false);
  Swap(1920, 1080);
  Gpu([&] {
    ID3D12Resource* new_input = processor_->fxaa_source_texture();
    ASSERT_NE(new_input, nullptr);
    EXPECT_NE(new_input, old_input);
    EXPECT_EQ(new_input->GetDesc().Width, 1920u);
    EXPECT_EQ(new_input->GetDesc().Height, 1080u);
    // Not completed yet: the old one waits in the release queue.
    EXPECT_LT(processor_->GetCompletedSubmission(), old_submission);
    EXPECT_EQ(References(old_input), 2u);
    // The test moves the fake fence by hand. Completing the first swap's submission lets the next
    // check drop the queued reference, and the one left is the device's, which keeps old_input
    // valid for the count.
    submission_fence_->Complete(old_submission);
    processor_->CheckSubmissionFence(0);
    EXPECT_EQ(References(old_input), 1u);
  });
}

// The program's native output, as the registry's functions meet it.
struct NativeOutputRecord {
  // The render function returns this; false declines the frame.
  bool draws = false;
  std::vector<NativeGuestOutputRenderContext> renders;
  std::vector<std::pair<NativeGuestOutputRenderContext, bool>> callbacks;
  // Whether the native device still existed at each callback.
  std::vector<bool> device_alive;
  // Left null unless a test wants device_alive filled; without it, false is recorded.
  const D3D12CommandProcessor* processor = nullptr;
};
// The submission callback has no user pointer, so it finds the record through this global. The
// renderer gets the same record as its user argument.
NativeOutputRecord* native_record = nullptr;

bool RecordNativeRender(const NativeGuestOutputRenderContext& context, void* user) {
  auto* record = static_cast<NativeOutputRecord*>(user);
  record->renders.push_back(context);
  return record->draws;
}
void RecordSubmissionCallback(const NativeGuestOutputRenderContext& context, bool submitted) {
  if (!native_record) return;
  native_record->callbacks.emplace_back(context, submitted);
  native_record->device_alive.push_back(native_record->processor &&
                                        native_record->processor->native_rhi_device());
}

// Registers the record's renderer and callback for the test's lifetime.
class ScopedNativeOutput {
 public:
  explicit ScopedNativeOutput(NativeOutputRecord& record) {
    // Set before the callback is registered, so no call goes unrecorded.
    native_record = &record;
    graphics::SetNativeGuestOutputRenderer(RecordNativeRender, &record);
    graphics::SetNativeGuestOutputSubmissionCallback(RecordSubmissionCallback);
  }
  // Clears process-wide state that would otherwise reach into the next test. The record is let go
  // last; tests declare it before this object, so it is still alive here. A local object goes
  // before the fixture is torn down, so a shutdown at that point no longer calls into the record.
  ~ScopedNativeOutput() {
    graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
    graphics::SetNativeGuestOutputWideAspect(0.0);
    // No renderer: the active flag goes back to false.
    graphics::TryRenderNativeGuestOutput(NativeGuestOutputRenderContext{});
    native_record = nullptr;
  }
  // A copy would unregister the functions as soon as it was destroyed.
  ScopedNativeOutput(const ScopedNativeOutput&) = delete;
  ScopedNativeOutput& operator=(const ScopedNativeOutput&) = delete;
};

TEST_F(D3D12SwapOutputTest, ANativeRendererThatDrawsReplacesTheEmulatedPasses) {
  // The display size is the guest video mode's.
  ScopedSetting video_width("video_mode_width", "1920");
  ScopedSetting video_height("video_mode_height", "1080");
  ASSERT_TRUE(Make());
  NativeOutputRecord record;
  record.draws = true;
  ScopedNativeOutput native(record);
  SetFrontBuffer(TextureFormat::k_8_8_8_8, 1280, 720, false);
  // Taken just before the swap, so the increase of one below is the swap's own: native drawing and
  // the end of the frame share a submission.
  const std::uint32_t executed_before = queue_->executed_lists();
  Swap(1280, 720);
  ASSERT_EQ(record.renders.size(), 1u);
  const NativeGuestOutputRenderContext& context = record.renders[0];
  ASSERT_EQ(presenter_->swaps.size(), 1u);
  EXPECT_TRUE(presenter_->swaps[0].refreshed);
  EXPECT_EQ(context.api, NativeGuestOutputRenderContext::kApiD3D12);
  EXPECT_EQ(context.output_width, 1280u);
  EXPECT_EQ(context.output_height, 720u);
  EXPECT_EQ(context.display_width, 1920u);
  EXPECT_EQ(context.display_height, 1080u);
  EXPECT_NE(context.device, nullptr);
  EXPECT_NE(context.cmd, nullptr);
  EXPECT_NE(context.output, nullptr);
  EXPECT_EQ(context.d3d12_device, static_cast<ID3D12Device*>(device_));
  EXPECT_EQ(context.d3d12_queue, static_cast<ID3D12CommandQueue*>(queue_));
  EXPECT_EQ(context.d3d12_output, presenter_->swaps[0].image);
  // 0x80 is D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, the state in which the output image is
  // handed over.
  EXPECT_EQ(context.d3d12_output_state, 0x80u);
  // The callback gets the end of the frame's submission.
  ASSERT_EQ(record.callbacks.size(), 1u);
  EXPECT_TRUE(record.callbacks[0].second);
  EXPECT_EQ(record.callbacks[0].first.d3d12_output, presenter_->swaps[0].image);
  EXPECT_EQ(queue_->executed_lists(), executed_before + 1);
  Gpu([&] {
    EXPECT_TRUE(Dispatches().empty());
    EXPECT_TRUE(OfId(Records(), Command::kSetComputeRootSignature).empty());
    EXPECT_TRUE(RampCopies().empty());
    EXPECT_FALSE(processor_->is_frame_open());
    EXPECT_NE(processor_->native_rhi_device(), nullptr);
  });
}

TEST_F(D3D12SwapOutputTest, ADecliningRendererGetsZeroAndTheEmulatedPassesFollow) {
  ASSERT_TRUE(Make());
  NativeOutputRecord record;
  // The draws field stays false, so the renderer is called and declines.
  ScopedNativeOutput native(record);
  SetFrontBuffer(TextureFormat::k_8_8_8_8, 1280, 720, false);
  Swap(1280, 720);
  EXPECT_EQ(record.renders.size(), 1u);
  ASSERT_EQ(record.callbacks.size(), 1u);
  EXPECT_FALSE(record.callbacks[0].second);
  ASSERT_EQ(presenter_->swaps.size(), 1u);
  EXPECT_TRUE(presenter_->swaps[0].refreshed);
  // 1280 / 16 = 80 and 720 / 8 = 90 groups: the ordinary gamma pass.
  Gpu([&] { EXPECT_EQ(Dispatches(), (std::vector<std::uint32_t>{80, 90, 1})); });
}

TEST_F(D3D12SwapOutputTest, WithoutANativeDeviceTheRendererIsNotCalled) {
  ASSERT_TRUE(Make());
  NativeOutputRecord record;
  record.draws = true;
  ScopedNativeOutput native(record);
  SetFrontBuffer(TextureFormat::k_8_8_8_8, 640, 480, false);
  // The native device's first descriptor heap cannot be made.
  device_->FailCall("CreateDescriptorHeap", device_->uses("CreateDescriptorHeap") + 1,
                    E_OUTOFMEMORY);
  LogCapture capture;
  Swap(640, 480);
  EXPECT_EQ(capture.Count(spdlog::level::err,
                          "IssueSwap: no native frame could be begun; the emulated output is shown",
                          "gpu"),
            1);
  // The renderer is not asked without a device, but the callback still comes, with false, so the
  // program hears how the frame ended.
  EXPECT_TRUE(record.renders.empty());
  ASSERT_EQ(record.callbacks.size(), 1u);
  EXPECT_FALSE(record.callbacks[0].second);
  ASSERT_EQ(presenter_->swaps.size(), 1u);
  EXPECT_TRUE(presenter_->swaps[0].refreshed);
  Gpu([&] {
    EXPECT_EQ(processor_->native_rhi_device(), nullptr);
    EXPECT_EQ(Dispatches(), (std::vector<std::uint32_t>{40, 60, 1}));
  });
  // The next frame tries again, and draws natively.
  Swap(640, 480);
  // The injected failure hit one call only, so this swap creates the device; the renderer's single
  // call comes from here.
  EXPECT_EQ(record.renders.size(), 1u);
  Gpu([&] { EXPECT_NE(processor_->native_rhi_device(), nullptr); });
}

TEST_F(D3D12SwapOutputTest, AWidenedFrameThatTheRendererDeclinesIsNotShown) {
  ASSERT_TRUE(Make());
  NativeOutputRecord record;
  record.draws = true;
  ScopedNativeOutput native(record);
  // At 720 lines this gives 720 * 21 / 9 = 1680 columns, which both the output and the display
  // size take once widening starts.
  graphics::SetNativeGuestOutputWideAspect(21.0 / 9.0);
  SetFrontBuffer(TextureFormat::k_8_8_8_8, 1280, 720, false);
  // The first frame is not widened (no frame drawn before it); it is drawn.
  Swap(1280, 720);
  // The second is widened and declined.
  record.draws = false;
  Swap(1280, 720);
  ASSERT_EQ(presenter_->swaps.size(), 2u);
  EXPECT_EQ(presenter_->swaps[0].width, 1280u);
  EXPECT_TRUE(presenter_->swaps[0].refreshed);
  EXPECT_EQ(presenter_->swaps[1].width, 1680u);
  EXPECT_EQ(presenter_->swaps[1].height, 720u);
  EXPECT_FALSE(presenter_->swaps[1].refreshed);
  ASSERT_EQ(record.callbacks.size(), 2u);
  EXPECT_TRUE(record.callbacks[0].second);
  EXPECT_FALSE(record.callbacks[1].second);
  EXPECT_EQ(record.renders[1].output_width, 1680u);
  EXPECT_EQ(record.renders[1].display_width, 1680u);
  EXPECT_EQ(record.renders[1].display_height, 720u);
  Gpu([&] {
    // Unlike a declined frame of normal width, a widened one gets no emulated passes, and
    // refreshed is false.
    EXPECT_TRUE(Dispatches().empty());
    // The swap still closed the frame.
    EXPECT_FALSE(processor_->is_frame_open());
    // Counting starts at 1, and the declined swap advances it like the drawn one.
    EXPECT_EQ(processor_->GetCurrentFrame(), 3u);
  });
}

// The post-processor below is a lambda without captures, so it reaches the test's vector through
// this pointer, which must be set before a swap runs it.
std::vector<NativeGuestOutputRenderContext>* post_processed = nullptr;

TEST_F(D3D12SwapOutputTest, ARequestedPostProcessRunsOnTheEmulatedImage) {
  std::vector<NativeGuestOutputRenderContext> contexts;
  post_processed = &contexts;
  graphics::SetNativeGuestOutputPostProcessor([](const NativeGuestOutputRenderContext& context,
                                                 void*) { post_processed->push_back(context); },
                                              nullptr);
  struct Row {
    const char* name;
    bool requested;
    std::size_t runs;
  };
  const Row rows[] = {{"requested", true, 1}, {"not requested", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    contexts.clear();
    ASSERT_TRUE(Make());
    // The request is process-wide, so a row sets it either way and the end of the test withdraws
    // it.
    graphics::RequestNativeGuestOutputPostProcess(row.requested);
    SetFrontBuffer(TextureFormat::k_8_8_8_8, 640, 480, false);
    Swap(640, 480);
    ASSERT_EQ(contexts.size(), row.runs);
    ASSERT_EQ(presenter_->swaps.size(), 1u);
    EXPECT_TRUE(presenter_->swaps[0].refreshed);
    Gpu([&] {
      // After the gamma pass, in the same submission.
      EXPECT_EQ(Dispatches().size(), 3u);
      // The native device is made only on demand; without a request the swap does not create one.
      EXPECT_EQ(processor_->native_rhi_device() != nullptr, row.requested);
    });
    if (!row.runs) continue;
    const NativeGuestOutputRenderContext& context = contexts[0];
    EXPECT_EQ(context.api, NativeGuestOutputRenderContext::kApiD3D12);
    EXPECT_EQ(context.output_width, 640u);
    EXPECT_EQ(context.output_height, 480u);
    EXPECT_GT(context.display_width, 0u);
    EXPECT_NE(context.device, nullptr);
    EXPECT_NE(context.cmd, nullptr);
    EXPECT_NE(context.output, nullptr);
    // The Direct3D 12 objects are the native renderer's only.
    EXPECT_EQ(context.d3d12_device, nullptr);
    EXPECT_EQ(context.d3d12_queue, nullptr);
    EXPECT_EQ(context.d3d12_output, nullptr);
    EXPECT_EQ(context.d3d12_output_state, 0u);
  }
  graphics::RequestNativeGuestOutputPostProcess(false);
  graphics::SetNativeGuestOutputPostProcessor(nullptr, nullptr);
  post_processed = nullptr;
}

TEST_F(D3D12SwapOutputTest, ShutdownCallsTheCallbackOnceWithNothingBeforeTheDeviceGoes) {
  ASSERT_TRUE(Make());
  NativeOutputRecord record;
  record.draws = true;
  // Lets the callback look at the device during shutdown; the processor must therefore still be
  // usable when the callback comes.
  record.processor = processor_;
  ScopedNativeOutput native(record);
  SetFrontBuffer(TextureFormat::k_8_8_8_8, 640, 480, false);
  Swap(640, 480);
  ASSERT_EQ(record.callbacks.size(), 1u);
  // Shutdown makes a final call with an empty context and false, early enough for the program to
  // let go of things that depend on the device.
  backend_->Shutdown();
  ASSERT_EQ(record.callbacks.size(), 2u);
  const NativeGuestOutputRenderContext& last = record.callbacks[1].first;
  // Field by field: the padding between them is not part of the record.
  EXPECT_EQ(last.api, NativeGuestOutputRenderContext::kApiNone);
  EXPECT_EQ(last.output_width, 0u);
  EXPECT_EQ(last.output_height, 0u);
  EXPECT_EQ(last.display_width, 0u);
  EXPECT_EQ(last.display_height, 0u);
  EXPECT_EQ(last.device, nullptr);
  EXPECT_EQ(last.cmd, nullptr);
  EXPECT_EQ(last.output, nullptr);
  EXPECT_EQ(last.d3d12_device, nullptr);
  EXPECT_EQ(last.d3d12_queue, nullptr);
  EXPECT_EQ(last.d3d12_output, nullptr);
  EXPECT_EQ(last.d3d12_output_state, 0u);
  EXPECT_FALSE(record.callbacks[1].second);
  EXPECT_EQ(record.device_alive, (std::vector<bool>{true, true}));
  // Shutdown has run, so the fixture's pointer is cleared and nothing later reaches through it.
  processor_ = nullptr;
}

TEST_F(D3D12SwapOutputTest, FailuresAreLoggedAndLeaveNoImage) {
  struct Row {
    const char* name;
    bool presenter;
    bool front_buffer;
    bool device_removed;
    const char* error;
    // The frame stays open for the next swap to close.
    bool frame_open;
  };
  // The first two rows leave no frame open. The third fails after the frame has begun, so it stays
  // open, and its message lists the six words of fetch constant 0.
  const Row rows[] = {
      {"no presenter", false, true, false, "IssueSwap: presenter is null", false},
      {"device removed", true, true, true, "IssueSwap: BeginSubmission failed", false},
      {"no front buffer", true, false, false,
       "IssueSwap: RequestSwapTexture failed - fetch0: 00000000 00000000 00000000 00000000 "
       "00000000 00000000",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Make(1, 1, row.presenter));
    if (row.front_buffer) SetFrontBuffer(TextureFormat::k_8_8_8_8, 640, 480, false);
    // Set after Make and SetFrontBuffer, so that only the swap meets the removed device.
    if (row.device_removed) device_->caps().removed_reason = DXGI_ERROR_DEVICE_REMOVED;
    LogCapture capture;
    Swap(640, 480);
    EXPECT_EQ(capture.Count(spdlog::level::err, row.error), 1);
    // Null in the row made without a presenter.
    if (presenter_) {
      EXPECT_TRUE(presenter_->swaps.empty());
    }
    Gpu([&] { EXPECT_EQ(processor_->is_frame_open(), row.frame_open); });
    // The device is put back in order before the next Make or the tear-down deals with it.
    device_->caps().removed_reason = S_OK;
  }
}

}  // namespace
}  // namespace qel::test
