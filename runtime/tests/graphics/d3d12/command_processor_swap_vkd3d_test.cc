// The Direct3D 12 context set-up, the swap and an occlusion query executed
// on vkd3d and lavapipe with the validation layer on: the draw resolution
// scale that the software adapter cannot raise; a guest front buffer loaded
// from guest memory, passed through the identity gamma ramp (and FXAA) into
// the presenter's guest output image, read back and compared; and the guest
// block of a query around a draw of a known number of samples.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/registers.h"
#include "qel/graphics/texture_format.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel/ui/presenter.h"
#include "qel/ui/raw_image.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/texture_fetch_builder.h"

namespace qel::test {
namespace {

using graphics::CommandProcessor;
using graphics::xenos::TextureFormat;
using SwapPostEffect = CommandProcessor::SwapPostEffect;
using graphics::d3d12::DeferredCommandList;
using Command = DeferredCommandList::Command;
namespace dxbc = graphics::dxbc;

// Drives the command processor on the base fixture's device and checks what comes out: log lines,
// presented pixels and the words of a query block. Every test moves provider_ into a
// D3D12BackendFixture and takes it back from Shutdown(), so whatever needs provider_ is created
// before the move. Registers are written and commands recorded inside OnGpuThread; the swap and
// query tests then compare the presenter's image or guest memory on the test's own thread.
class D3D12SwapVkd3dTest : public D3D12Test {};

// The settings and the log capture are in place before the backend is built, since the scale is
// settled, and the warning logged, during construction.
TEST_F(D3D12SwapVkd3dTest, AScaleTheAdapterCannotAddressIsReducedToOne) {
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  LogCapture capture;
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  EXPECT_EQ(capture.Count(spdlog::level::warn,
                          "The requested draw resolution scale is not supported by the device or "
                          "the emulator, reducing to 1x1",
                          "gpu"),
            1);
  // The text sought stops right after "readback_memexport=", which pins the scale that took effect
  // but leaves the other value open.
  EXPECT_EQ(capture.Count(
                spdlog::level::info,
                "D3D12 effective config: draw_resolution_scale=1x1, readback_memexport=", "gpu"),
            1);
  backend->OnGpuThread([&] {
    EXPECT_EQ(backend->processor().texture_cache()->draw_resolution_scale_x(), 1u);
    EXPECT_EQ(backend->processor().texture_cache()->draw_resolution_scale_y(), 1u);
    // The rest of the set-up holds on the real driver.
    EXPECT_NE(backend->processor().gamma_ramp_buffer(), nullptr);
    // The pipeline is expected even though the scale came down to 1x1, so its creation does not
    // hang on a scale above one.
    EXPECT_NE(backend->processor().resolve_downscale_pipeline(), nullptr);
    EXPECT_TRUE(backend->processor().host_occlusion_queries_available());
  });
  // The base fixture gets its provider back for its own teardown.
  provider_ = backend->Shutdown();
}

// Four quadrants of flat colours, so that FXAA changes nothing away from the
// two lines between them.
constexpr std::uint32_t kSize = 64;
// Rows run top left, top right, bottom left, bottom right. Within a channel the four values lie at
// least 5 apart, more than the tolerance of 2 used below, so a flipped image or a swapped quadrant
// cannot pass. The first three channels of a row also differ widely, which exposes a red and blue
// swap.
constexpr std::uint8_t kQuadrants[4][4] = {
    {200, 40, 10, 255}, {20, 180, 60, 255}, {30, 50, 220, 255}, {240, 230, 15, 255}};
// The two comparisons form the row index: (40, 10) gives 0 * 2 + 1 = 1, the top right colour, and
// (10, 40) gives 1 * 2 + 0 = 2, the bottom left one. The same function fills guest memory and
// judges the output.
const std::uint8_t* Expected(std::uint32_t x, std::uint32_t y) {
  return kQuadrants[(y >= kSize / 2) * 2 + (x >= kSize / 2)];
}

// Repeats the whole path with a new presenter and backend per effect, so no image or ramp carries
// over from the effect before.
TEST_F(D3D12SwapVkd3dTest, TheFrontBufferReachesTheGuestOutputThroughTheIdentityRamp) {
  constexpr std::uint32_t kBase = 0x100000;
  for (const SwapPostEffect effect :
       {SwapPostEffect::kNone, SwapPostEffect::kFxaa, SwapPostEffect::kFxaaExtreme}) {
    SCOPED_TRACE(int(effect));
    // The presenter has to come from provider_ while the fixture still owns it, as the move into
    // the backend empties the pointer.
    std::unique_ptr<ui::Presenter> presenter = provider_->CreatePresenter([](bool, bool) {});
    ASSERT_NE(presenter, nullptr);
    // Ownership goes to the backend's system below; this plain pointer stays usable for the
    // capture because the backend lives until the end of the iteration.
    ui::Presenter* output = presenter.get();
    auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    backend->system().HoldPresenter(std::move(presenter));
    ASSERT_TRUE(backend->ok());
    D3D12BackendCommandProcessor& processor = backend->processor();
    processor.swap_post_effect = effect;

    // The identity curves, as the base fills them when it starts.
    graphics::reg::DC_LUT_30_COLOR table[CommandProcessor::kGammaRamp256EntryCount];
    for (std::uint32_t i = 0; i < CommandProcessor::kGammaRamp256EntryCount; ++i) {
      // Stretches 8 bits to 10: entry 0 gives 0, 128 gives 513 and 255 gives 1023. All three
      // fields take the same value, so their order within the word does not matter here.
      const std::uint32_t k = i * 1023 / 255;
      table[i].value = k | (k << 10) | (k << 20);
    }
    graphics::reg::DC_LUT_PWL_DATA pwl[CommandProcessor::kGammaRampPWLEntryCount][3];
    for (std::uint32_t i = 0; i < CommandProcessor::kGammaRampPWLEntryCount; ++i) {
      // A 16-bit ramp with its low six bits cleared: entry 1 gives 516, masked to 512, and entry
      // 127 gives 65535, masked to 0xFFC0. The upper half of the word stays zero.
      for (auto& component : pwl[i]) component.value = (i * 65535 / 127) & 0xFFC0;
    }
    std::uint8_t* texels = backend->runtime().memory().TranslatePhysical(kBase);
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // Rows are linear and packed without padding, 64 * 4 = 256 bytes each, so texel (1, 2)
        // lies at byte 516. The fetch constant below has to describe this same layout.
        std::memcpy(texels + (y * kSize + x) * 4, Expected(x, y), 4);
      }
    }
    TextureFetchBuilder fetch;
    // The pitch counts units of 32 texels: 64 / 32 = 2 units, which is the packed row written
    // above. Untiled and at kBase, it matches the loop's plain addressing.
    fetch.Format(TextureFormat::k_8_8_8_8)
        .Size2D(kSize, kSize)
        .Pitch(kSize / 32)
        .Tiled(false)
        .BaseAddress(kBase)
        .Swizzle(0x688);
    backend->OnGpuThread([&] {
      // The ramp goes in before the swap that applies it. The second table is passed flat, three
      // components per entry, hence the address of its first element.
      processor.RestoreGammaRamp(table, &pwl[0][0], 0);
      std::uint32_t words[6];
      // The cast picks the builder's finished fetch constant, which is copied as six raw words.
      std::memcpy(words, &static_cast<const TextureFetchBuilder::Fetch&>(fetch), sizeof(words));
      for (std::uint32_t i = 0; i < 6; ++i) {
        // These registers are the only place where the swap is told of kBase, as its own first
        // argument is 0. They have to be written before IssueSwap.
        processor.WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + i, words[i]);
      }
      processor.IssueSwap(0, kSize, kSize);
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      // The swap closes the frame it belongs to; nothing else in this block ends one.
      EXPECT_FALSE(processor.is_frame_open());
    });

    ui::RawImage image;
    ASSERT_TRUE(output->CaptureGuestOutput(image));
    // The size is asserted, not merely expected, because the loops below index the image data up
    // to kSize in both directions.
    ASSERT_EQ(image.width, kSize);
    ASSERT_EQ(image.height, kSize);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // FXAA may blend across the quadrants' borders.
        const auto near = [](std::uint32_t v) { return v + 3 >= kSize / 2 && v <= kSize / 2 + 2; };
        // With kSize 64, near() holds for 29 to 34, three pixels on either side of the line
        // between 31 and 32. Without an effect nothing is skipped, so the border pixels must match
        // too.
        if (effect != SwapPostEffect::kNone && (near(x) || near(y))) continue;
        // Rows are stepped by the image's stride, which may exceed width * 4.
        const std::uint8_t* pixel = image.data.data() + y * image.stride + x * 4;
        const std::uint8_t* expected = Expected(x, y);
        // Three channels are compared; the fourth byte is left out.
        for (std::uint32_t c = 0; c < 3; ++c) {
          // The counter moves only when the difference exceeds 2, as && skips the increment
          // otherwise. The first eight mismatches are reported in detail and later ones are just
          // counted, so a wholly wrong image does not flood the log.
          if (std::abs(int(pixel[c]) - int(expected[c])) > 2 && mismatches++ < 8) {
            ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": " << int(pixel[c])
                          << ", expected " << int(expected[c]);
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    // The next iteration calls CreatePresenter on provider_, so it must be back by then.
    provider_ = backend->Shutdown();
  }
}

// Pixel shader: writes one colour to "SV_Target" 0.
DxbcShaderParts OneColourPixelShader() {
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  // The position is declared to match what the vertex stage passes on, but the shader's code reads
  // no input.
  parts.inputs = {{"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                   dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  parts.outputs = {{"SV_Target", 0, dxbc::SignatureSystemValue::kUndefined,
                    dxbc::SignatureComponentType::kFloat32, 0, 0b1111, 0b0000}};
  // The assembler appends to the code and statistics inside parts, so parts has to outlive it.
  dxbc::Assembler assembler(parts.code, parts.stat);
  assembler.OpDclOutput(dxbc::Dest::O(0));
  assembler.OpMov(dxbc::Dest::O(0), dxbc::Src::LF(0.0f, 1.0f, 0.0f, 1.0f));
  assembler.OpRet();
  return parts;
}

// The target has one sample per pixel and the viewport lies wholly inside both target and scissor,
// so a triangle covering the viewport passes exactly 35 samples.
TEST_F(D3D12SwapVkd3dTest, AQueryAroundADrawGivesItsSampleCount) {
  // The draw covers a viewport of 5 x 7 pixels of a 16 x 16 target.
  constexpr std::uint32_t kSamples = 5 * 7;
  constexpr std::uint32_t kBlock = 0x00300000;
  D3D12_HEAP_PROPERTIES default_heap = {};
  default_heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC target_desc = {};
  target_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  target_desc.Width = 16;
  target_desc.Height = 16;
  target_desc.DepthOrArraySize = 1;
  target_desc.MipLevels = 1;
  target_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  target_desc.SampleDesc.Count = 1;
  target_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
  ID3D12Resource* target = nullptr;
  // Created in the render target state already, so the recorded draw needs no barrier.
  ASSERT_EQ(device()->CreateCommittedResource(&default_heap, D3D12_HEAP_FLAG_NONE, &target_desc,
                                              D3D12_RESOURCE_STATE_RENDER_TARGET, nullptr,
                                              __uuidof(ID3D12Resource),
                                              reinterpret_cast<void**>(&target)),
            S_OK);
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                          D3D12_DESCRIPTOR_HEAP_FLAG_NONE, 0};
  ID3D12DescriptorHeap* rtv_heap = nullptr;
  ASSERT_EQ(device()->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                           reinterpret_cast<void**>(&rtv_heap)),
            S_OK);
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
  device()->CreateRenderTargetView(target, nullptr, rtv);
  // An empty root signature is enough: the draw binds no resources and the pipeline has no input
  // layout.
  const D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  ID3D12RootSignature* root_signature = ui::d3d12::util::CreateRootSignature(*provider_, root_desc);
  ASSERT_NE(root_signature, nullptr);
  const std::vector<std::uint32_t> vs = BuildDxbcContainer(FullscreenTriangleVertexShader());
  const std::vector<std::uint32_t> ps = BuildDxbcContainer(OneColourPixelShader());
  // The zeroed depth and stencil state leaves both tests off, so no covered sample is rejected and
  // the count rests on coverage alone.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC state = {};
  state.pRootSignature = root_signature;
  // The containers are vectors of 32-bit words while Direct3D wants bytes, hence the factor of 4.
  state.VS = {vs.data(), vs.size() * 4};
  state.PS = {ps.data(), ps.size() * 4};
  state.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  // Left at zero, the mask would discard every sample and the query would count none.
  state.SampleMask = 0xFFFFFFFFu;
  state.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  state.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  state.RasterizerState.DepthClipEnable = TRUE;
  state.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  state.NumRenderTargets = 1;
  state.RTVFormats[0] = DXGI_FORMAT_R8G8B8A8_UNORM;
  state.SampleDesc.Count = 1;
  ID3D12PipelineState* pipeline = nullptr;
  ASSERT_EQ(device()->CreateGraphicsPipelineState(&state, __uuidof(ID3D12PipelineState),
                                                  reinterpret_cast<void**>(&pipeline)),
            S_OK);

  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  std::uint8_t* block = backend->runtime().memory().TranslatePhysical(kBlock);
  // The same packet serves for the begin and the end of the query. What differs is the content of
  // the guest block: the plain fill below starts one, the marker in its Z-pass words ends it.
  auto event = [&] {
    processor.WriteRegister(graphics::RB_SAMPLE_COUNT_ADDR, kBlock);
    std::uint8_t ring[4] = {0x00, 0x00, 0x00, 0x15};
    memory::RingBuffer reader(ring, sizeof(ring));
    EXPECT_TRUE(processor.ExecutePacketType3_EVENT_WRITE_ZPD(&reader, 0, 1));
  };
  backend->OnGpuThread([&] {
    // A failed ASSERT in here leaves the lambda, not the test, so the checks after OnGpuThread
    // still run.
    ASSERT_TRUE(processor.host_occlusion_queries_available());
    // Fills all eight words with a nonzero pattern, so the zeros expected at the end prove that
    // the event wrote them.
    std::memset(block, 0x5A, 32);
    event();
    ASSERT_TRUE(processor.occlusion_query_active());
    // The draw, in the submission the query began in.
    DeferredCommandList& list = processor.GetDeferredCommandList();
    // Arguments are written straight into the storage WriteCommand returns, so the size given must
    // fit the type stored: 24 bytes for the six floats of a viewport, 16 for the four integers of
    // a rectangle, 16 for the four of a draw.
    auto* targets = static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(
        list.WriteCommand(Command::kOMSetRenderTargets,
                          sizeof(DeferredCommandList::OMSetRenderTargetsArguments)));
    targets->render_target_count = 1;
    targets->render_targets[0] = rtv.ptr;
    list.D3DSetGraphicsRootSignature(root_signature);
    list.D3DSetPipelineState(pipeline);
    *static_cast<D3D12_VIEWPORT*>(list.WriteCommand(Command::kRSSetViewport, 24)) = {2, 3, 5,
                                                                                     7, 0, 1};
    *static_cast<D3D12_RECT*>(list.WriteCommand(Command::kRSSetScissorRect, 16)) = {0, 0, 16, 16};
    *static_cast<std::uint32_t*>(list.WriteCommand(Command::kIASetPrimitiveTopology, 4)) =
        D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
    *static_cast<DeferredCommandList::DrawInstancedArguments*>(
        list.WriteCommand(Command::kDrawInstanced, 16)) = {3, 1, 0, 0};
    // The end, marked in the Z-pass words.
    const std::uint8_t marker[4] = {0xFF, 0xFF, 0xFE, 0xED};
    // Offsets 16 and 20 are words 4 and 5. The end event must replace both: word 4 with the count
    // and word 5 with zero.
    std::memcpy(block + 16, marker, 4);
    std::memcpy(block + 20, marker, 4);
    event();
    EXPECT_FALSE(processor.occlusion_query_active());
    EXPECT_TRUE(processor.host_occlusion_queries_available());
  });
  std::uint32_t words[8];
  std::memcpy(words, block, sizeof(words));
  // The count is expected in words 0 and 4 alike, read here as the host stores them, without a
  // byte swap.
  EXPECT_EQ(words[0], kSamples);
  EXPECT_EQ(words[4], kSamples);
  for (const std::uint32_t i : {1u, 2u, 3u, 5u, 6u, 7u}) EXPECT_EQ(words[i], 0u) << i;
  // The backend shuts down before the objects its command list referred to are released, and
  // provider_ is back while they go.
  provider_ = backend->Shutdown();
  pipeline->Release();
  root_signature->Release();
  rtv_heap->Release();
  target->Release();
}

}  // namespace
}  // namespace qel::test
