// The Direct3D 12 command processor's spine executed on vkd3d and lavapipe
// with the validation layer on: frames of real submissions, fence waits and
// shutdown.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "qel/ui/presenter.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::DeferredCommandList;

// Copies real buffers, builds root signatures and reads GPU timestamps through the command
// processor, then checks the bytes, counters and ticks that come back. Each test lends provider_
// to a D3D12BackendFixture by moving it, does its processor work inside OnGpuThread, and takes
// provider_ back from Shutdown(). Buffers and the presenter are made before that move, because
// provider_ is not the test's to use while it is lent. The buffers are raw COM references,
// released by the tests once the backend has shut down.
class D3D12CommandProcessorVkd3dTest : public D3D12Test {};

// Appends a buffer copy to the deferred list by filling in the arguments where WriteCommand
// reserves space for them. Offsets and count are in bytes. No barrier is recorded, so the caller
// must already have both buffers in states that allow the copy. The arguments hold plain pointers,
// so both buffers must outlive the GPU's work on the list.
void RecordCopy(DeferredCommandList& list, ID3D12Resource* destination,
                std::uint64_t destination_offset, ID3D12Resource* source,
                std::uint64_t source_offset, std::uint64_t byte_count) {
  auto* arguments = static_cast<DeferredCommandList::CopyBufferRegionArguments*>(
      list.WriteCommand(DeferredCommandList::Command::kCopyBufferRegion,
                        sizeof(DeferredCommandList::CopyBufferRegionArguments)));
  arguments->destination = destination;
  arguments->destination_offset = destination_offset;
  arguments->source = source;
  arguments->source_offset = source_offset;
  arguments->byte_count = byte_count;
}

// Sends a different byte value per frame through upload, target and readback. All frames share the
// one target, so frames run out of order could leave a slot with another frame's value. The second
// round builds a new backend on the same provider and buffers, which shows that shutdown leaves
// them usable.
TEST_F(D3D12CommandProcessorVkd3dTest, AHundredFramesClearAndReadBackTwice) {
  constexpr std::uint32_t kFrames = 100;
  constexpr std::uint32_t kSlot = 256;
  ID3D12Resource* upload =
      CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, kFrames * kSlot, D3D12_RESOURCE_STATE_GENERIC_READ);
  ID3D12Resource* target = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kSlot,
                                        D3D12_RESOURCE_STATE_COPY_DEST);
  ID3D12Resource* readback =
      CreateBuffer(D3D12_HEAP_TYPE_READBACK, kFrames * kSlot, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_TRUE(upload && target && readback);

  for (std::uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each frame clears the test buffer to a value of its own.
    void* mapping = nullptr;
    ASSERT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
    for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
      // The factor 7 is odd, so 100 frames give 100 different bytes, and the round shifts them by
      // 3: frame 40 gets 281 & 0xFF = 25 in round 0 and 28 in round 1. A readback slot left over
      // from the first round therefore fails the second.
      std::memset(static_cast<std::uint8_t*>(mapping) + frame * kSlot,
                  int((frame * 7 + round * 3 + 1) & 0xFF), kSlot);
    }
    upload->Unmap(0, nullptr);

    auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend->ok());
    D3D12BackendCommandProcessor* processor = &backend->processor();
    EXPECT_EQ(backend->system().name(), "Direct3D 12");
    // A failed ASSERT inside the lambda leaves only the lambda, so the provider is still taken
    // back below.
    backend->OnGpuThread([&] {
      for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
        ASSERT_TRUE(processor->BeginSubmission(true));
        // At most three frames in flight.
        EXPECT_GE(processor->GetCompletedFrame() + D3D12CommandProcessor::kQueueFrames,
                  processor->GetCurrentFrame());
        DeferredCommandList& list = processor->GetDeferredCommandList();
        RecordCopy(list, target, 0, upload, frame * kSlot, kSlot);
        processor->PushTransitionBarrier(target, D3D12_RESOURCE_STATE_COPY_DEST,
                                         D3D12_RESOURCE_STATE_COPY_SOURCE);
        // RecordCopy writes straight to the list, so the pushed barrier has to go in first;
        // otherwise the next copy would read target while it is still a copy destination.
        processor->SubmitBarriers();
        RecordCopy(list, readback, frame * kSlot, target, 0, kSlot);
        // Returns target to the state it was created in, which the first copy of the next frame,
        // and of the next round, expects.
        processor->PushTransitionBarrier(target, D3D12_RESOURCE_STATE_COPY_SOURCE,
                                         D3D12_RESOURCE_STATE_COPY_DEST);
        // Half the frames end a submission inside the frame too.
        if (frame & 1) {
          // The EndSubmission(true) below then closes the frame without adding a submission, which
          // is why the counter stands at 101 after the loop and not at 151.
          ASSERT_TRUE(processor->EndSubmission(false));
        }
        ASSERT_TRUE(processor->EndSubmission(true));
      }
      EXPECT_EQ(processor->GetCurrentFrame(), kFrames + 1);
      EXPECT_EQ(processor->GetCurrentSubmission(), kFrames + 1);
      // Submission 101 is the one not yet sent. Checking against it waits for those before it, so
      // the completed count becomes 100 and the readback buffer holds every frame's copy before it
      // is mapped.
      processor->CheckSubmissionFence(processor->GetCurrentSubmission());
      EXPECT_EQ(processor->GetCompletedSubmission(), kFrames);

      ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
      for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
        const auto* bytes = static_cast<const std::uint8_t*>(mapping) + frame * kSlot;
        const auto expected = std::uint8_t((frame * 7 + round * 3 + 1) & 0xFF);
        std::uint32_t wrong = 0;
        for (std::uint32_t i = 0; i < kSlot; ++i) wrong += bytes[i] != expected;
        EXPECT_EQ(wrong, 0u) << "frame " << frame;
      }
      readback->Unmap(0, nullptr);

      processor->ShutdownContext();
      // Shutting the context down starts the counters over: submission and frame at 1, with
      // nothing completed.
      EXPECT_EQ(processor->GetCurrentSubmission(), 1u);
      EXPECT_EQ(processor->GetCompletedSubmission(), 0u);
      EXPECT_EQ(processor->GetCurrentFrame(), 1u);
    });
    provider_ = backend->Shutdown();
    backend.reset();
  }
  upload->Release();
  target->Release();
  readback->Release();
}

// A translated shader whose bindings are published with these counts.
std::unique_ptr<graphics::DxbcShader> ShaderWith(graphics::xenos::ShaderType type,
                                                 std::uint32_t textures, std::uint32_t samplers) {
  // The texture count is added to the second constructor argument, so the two shaders of the test
  // below differ in it: 0x567A with 2 textures and 0x567B with 3.
  static const std::uint32_t kUcode[] = {0, 0, 0};
  auto shader = std::make_unique<graphics::DxbcShader>(type, 0x5678 + textures, kUcode, 3);
  // The bindings are left at their default values; the caller chooses only how many there are.
  std::vector<graphics::DxbcShader::TextureBinding> texture_bindings(textures);
  std::vector<graphics::DxbcShader::SamplerBinding> sampler_bindings(samplers);
  shader->PublishBindings(std::move(texture_bindings), std::move(sampler_bindings));
  return shader;
}

TEST_F(D3D12CommandProcessorVkd3dTest, RootSignaturesAreCreatedByTheDevice) {
  {
    SCOPED_TRACE("bindful");
    auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    ASSERT_TRUE(backend->ok());
    D3D12BackendCommandProcessor& processor = backend->processor();
    backend->OnGpuThread([&] {
      ASSERT_FALSE(processor.bindless_resources_used());
      auto vertex = ShaderWith(graphics::xenos::ShaderType::kVertex, 2, 1);
      auto pixel = ShaderWith(graphics::xenos::ShaderType::kPixel, 3, 4);
      // The same shader pair is asked for with and without tessellation, then the vertex shader
      // alone. The count of 3 below shows that each request got a signature of its own.
      ID3D12RootSignature* plain = processor.GetRootSignature(vertex.get(), pixel.get(), false);
      ID3D12RootSignature* tessellated =
          processor.GetRootSignature(vertex.get(), pixel.get(), true);
      EXPECT_NE(plain, nullptr);
      EXPECT_NE(tessellated, nullptr);
      EXPECT_NE(plain, tessellated);
      EXPECT_NE(processor.GetRootSignature(vertex.get(), nullptr, false), nullptr);
      EXPECT_EQ(processor.bindful_root_signature_count(), 3u);
    });
    // The second half needs the provider again, for its serialisation function.
    provider_ = backend->Shutdown();
  }
  // vkd3d cannot make unbounded descriptor ranges into root signatures, so
  // bindless runs on the fake; its two global ones still serialise here.
  for (const bool tessellated : {false, true}) {
    for (const bool edram_uav : {false, true}) {
      SCOPED_TRACE(std::string(tessellated ? "tessellated" : "plain") +
                   (edram_uav ? ", EDRAM UAV" : ""));
      // Declared out here because the serialiser reads layout.desc, and a root signature
      // description refers to its parameters by pointer.
      D3D12CommandProcessor::BindlessRootSignatureLayout layout;
      D3D12CommandProcessor::GetBindlessRootSignatureLayout(tessellated, edram_uav, layout);
      ID3DBlob* blob = nullptr;
      ID3DBlob* error_blob = nullptr;
      EXPECT_EQ(provider_->GetD3D12SerializeRootSignatureFunction()(
                    &layout.desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &error_blob),
                S_OK);
      ASSERT_NE(blob, nullptr);
      EXPECT_GT(blob->GetBufferSize(), 0u);
      blob->Release();
      // The error blob is optional output, so it is released only if one was returned.
      if (error_blob) error_blob->Release();
    }
  }
}

// Follows two timed copies from the query heap to the statistics the presenter hands out. The
// setting has to be on before the frame opens, since a frame opened with timing off stays untimed.
TEST_F(D3D12CommandProcessorVkd3dTest, TimedCopiesReachThePresentersStatistics) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  constexpr std::uint64_t kSize = 16 << 20;
  ID3D12Resource* source = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kSize,
                                        D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Each copy into a half of its own: Direct3D 12 has no barrier between two
  // copies, so writing one range twice would be a hazard.
  ID3D12Resource* destination =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, 2 * kSize, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_TRUE(source && destination);
  std::unique_ptr<ui::Presenter> presenter =
      provider_->CreatePresenter([](bool, bool) {});
  ASSERT_NE(presenter, nullptr);
  presenter->SetGuestFrameStatsEnabled(true);
  // Ownership of the presenter moves to the system below, so this plain pointer may be used only
  // until the backend is shut down.
  ui::Presenter* stats = presenter.get();
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  backend->system().HoldPresenter(std::move(presenter));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  backend->OnGpuThread([&] {
    ASSERT_TRUE(processor.gpu_timestamps_initialized());
    ASSERT_TRUE(processor.BeginSubmission(true));
    // One copy timed as a draw, one as a copy.
    for (const std::uint32_t bucket : {0u, 2u}) {
      const std::uint32_t slot = processor.BeginGpuTimestampedDraw(bucket);
      ASSERT_NE(slot, D3D12CommandProcessor::kUntimed);
      // Bucket 0 writes at offset 0 and bucket 2 at 2 / 2 * 16 MiB = 16 MiB, the second half of
      // the 32 MiB destination.
      RecordCopy(processor.GetDeferredCommandList(), destination, bucket / 2 * kSize, source, 0,
                 kSize);
      processor.EndGpuTimestampedDraw(slot);
    }
    ASSERT_TRUE(processor.EndSubmission(true));
    // Waits for the timed frame to finish on the GPU, so that its ticks are ready when the next
    // frame opens.
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    // The next frame reads the finished one.
    ASSERT_TRUE(processor.BeginSubmission(true));
    ASSERT_TRUE(processor.EndSubmission(true));
  });
  const ui::Presenter::GuestFrameStats frame = stats->GetGuestFrameStats();
  EXPECT_GT(frame.gpu_ms, 0.0);
  EXPECT_GT(frame.draw_ms, 0.0);
  EXPECT_GT(frame.res_ms, 0.0);
  // Neither copy used a bucket that counts towards this figure.
  EXPECT_EQ(frame.dump_ms, 0.0);
  // The frame's start and end queries enclose both items, so the whole span cannot be shorter than
  // their sum.
  EXPECT_GE(frame.gpu_ms, frame.draw_ms + frame.res_ms);
  provider_ = backend->Shutdown();
  backend.reset();
  source->Release();
  destination->Release();
}

TEST_F(D3D12CommandProcessorVkd3dTest, TimestampsResolvedOnAGivenListReadBackInOrder) {
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  constexpr std::uint64_t kSize = 8 << 20;
  constexpr std::uint32_t kItems = 3;
  ID3D12Resource* source = CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kSize,
                                        D3D12_RESOURCE_STATE_COPY_SOURCE);
  // A range of its own for each item's copy, as above.
  ID3D12Resource* destination =
      CreateBuffer(D3D12_HEAP_TYPE_DEFAULT, kItems * kSize, D3D12_RESOURCE_STATE_COPY_DEST);
  ASSERT_TRUE(source && destination);
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  backend->OnGpuThread([&] {
    ASSERT_TRUE(processor.gpu_timestamps_initialized());
    ASSERT_TRUE(processor.BeginSubmission(true));
    // Each frame in flight has its own share of the query heap, picked by frame number modulo
    // kQueueFrames.
    const std::uint32_t first = std::uint32_t(processor.GetCurrentFrame() %
                                              D3D12CommandProcessor::kQueueFrames) *
                                D3D12CommandProcessor::kGpuTimestampQueriesPerFrame;
    std::vector<std::uint32_t> slots;
    for (std::uint32_t i = 0; i < kItems; ++i) {
      slots.push_back(processor.BeginGpuTimestampedDraw(i));
      // Query 0 of the share is the frame's start and each item takes two, so the three items
      // begin at first + 1, + 3 and + 5, and the frame's end lands on first + 7.
      ASSERT_EQ(slots.back(), first + 1 + 2 * i);
      RecordCopy(processor.GetDeferredCommandList(), destination, i * kSize, source, 0, kSize);
      processor.EndGpuTimestampedDraw(slots.back());
    }
    // The frame stays open; its queries are resolved on a list of the
    // test's own, after the timed work.
    ASSERT_TRUE(processor.EndSubmission(false));
    RunD3D12Commands(*processor.GetD3D12Provider(), [&](ID3D12GraphicsCommandList* list) {
      processor.ResolveGpuTimestampFrame(list);
    });
    // The tick array covers the whole heap, so it is offset to this frame's share; slots, which
    // are heap indices, need first subtracted below.
    const std::uint64_t* ticks = processor.gpu_timestamp_ticks() + first;
    // Start, each item's begin and end, the frame's end: in GPU order.
    for (std::uint32_t q = 1; q <= 2 * kItems + 1; ++q) {
      SCOPED_TRACE(q);
      // Neighbouring queries may fall on the same tick, so equality is allowed here; only a pair
      // around a copy must differ.
      EXPECT_GE(ticks[q], ticks[q - 1]);
    }
    for (const std::uint32_t slot : slots) {
      EXPECT_GT(ticks[slot - first + 1], ticks[slot - first]) << "an 8 MiB copy takes time";
    }
    EXPECT_GT(ticks[2 * kItems + 1], ticks[0]);
    ASSERT_TRUE(processor.EndSubmission(true));
  });
  provider_ = backend->Shutdown();
  backend.reset();
  source->Release();
  destination->Release();
}

}  // namespace
}  // namespace qel::test
