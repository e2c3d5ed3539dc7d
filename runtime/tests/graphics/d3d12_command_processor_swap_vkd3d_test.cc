// The Direct3D 12 context set-up and the swap executed on vkd3d and
// lavapipe with the validation layer on: the draw resolution scale that the
// software adapter cannot raise, and a guest front buffer loaded from guest
// memory, passed through the identity gamma ramp (and FXAA) into the
// presenter's guest output image, read back and compared.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/registers.h"
#include "qel/graphics/texture_format.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/presenter.h"
#include "qel/ui/raw_image.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/texture_fetch_builder.h"

namespace qel::test {
namespace {

using graphics::CommandProcessor;
using graphics::xenos::TextureFormat;
using SwapPostEffect = CommandProcessor::SwapPostEffect;

// Runs the command processor's set-up and its swap on a backend made for the test, then checks
// logs, device objects and pixels. The fixture's provider_ is moved into a D3D12BackendFixture,
// which owns it until Shutdown hands it back, so a presenter has to be created before that move.
// Work on the processor's registers and swap goes through OnGpuThread, while the guest output is
// captured by the test body afterwards. The swap test takes both its source texels and its
// expected pixels from one table, through Expected.
class D3D12SwapVkd3dTest : public D3D12Test {};

TEST_F(D3D12SwapVkd3dTest, AScaleTheAdapterCannotAddressIsReducedToOne) {
  // Both settings and the log capture have to exist before the backend is constructed, because the
  // scale is chosen, and the messages counted below are logged, during its set-up.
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
  EXPECT_EQ(capture.Count(spdlog::level::info,
                          "D3D12 effective config: draw_resolution_scale=1x1, readback_memexport=",
                          "gpu"),
            1);
  backend->OnGpuThread([&] {
    EXPECT_EQ(backend->processor().texture_cache()->draw_resolution_scale_x(), 1u);
    EXPECT_EQ(backend->processor().texture_cache()->draw_resolution_scale_y(), 1u);
    // The rest of the set-up holds on the real driver.
    EXPECT_NE(backend->processor().gamma_ramp_buffer(), nullptr);
    EXPECT_NE(backend->processor().resolve_downscale_pipeline(), nullptr);
    EXPECT_TRUE(backend->processor().host_occlusion_queries_available());
  });
  provider_ = backend->Shutdown();
}

// Four quadrants of flat colours, so that FXAA changes nothing away from the
// two lines between them.
constexpr std::uint32_t kSize = 64;
// Bytes in memory order, one row per quadrant: top left, top right, bottom left, bottom right.
constexpr std::uint8_t kQuadrants[4][4] = {
    {200, 40, 10, 255}, {20, 180, 60, 255}, {30, 50, 220, 255}, {240, 230, 15, 255}};
const std::uint8_t* Expected(std::uint32_t x, std::uint32_t y) {
  // Each comparison gives 0 or 1, so the row is lower * 2 + right: (40, 10) gives 0 * 2 + 1 = 1,
  // and (40, 40) gives 1 * 2 + 1 = 3.
  return kQuadrants[(y >= kSize / 2) * 2 + (x >= kSize / 2)];
}

TEST_F(D3D12SwapVkd3dTest, TheFrontBufferReachesTheGuestOutputThroughTheIdentityRamp) {
  constexpr std::uint32_t kBase = 0x100000;
  for (const SwapPostEffect effect : {SwapPostEffect::kNone, SwapPostEffect::kFxaa,
                                      SwapPostEffect::kFxaaExtreme}) {
    SCOPED_TRACE(int(effect));
    std::unique_ptr<ui::Presenter> presenter = provider_->CreatePresenter([](bool, bool) {});
    ASSERT_NE(presenter, nullptr);
    // Ownership of the presenter passes to the system below, so this raw pointer is for the
    // capture, which has to come before Shutdown.
    ui::Presenter* output = presenter.get();
    auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    backend->system().HoldPresenter(std::move(presenter));
    ASSERT_TRUE(backend->ok());
    D3D12BackendCommandProcessor& processor = backend->processor();
    processor.swap_post_effect = effect;

    // The identity curves, as the base fills them when it starts.
    graphics::reg::DC_LUT_30_COLOR table[CommandProcessor::kGammaRamp256EntryCount];
    for (std::uint32_t i = 0; i < CommandProcessor::kGammaRamp256EntryCount; ++i) {
      // Spreads 256 entries over the 10-bit range: 0 gives 0, 128 gives 513 and 255 gives 1023.
      // The same value fills all three fields, so the curve is equal for each channel.
      const std::uint32_t k = i * 1023 / 255;
      table[i].value = k | (k << 10) | (k << 20);
    }
    graphics::reg::DC_LUT_PWL_DATA pwl[CommandProcessor::kGammaRampPWLEntryCount][3];
    for (std::uint32_t i = 0; i < CommandProcessor::kGammaRampPWLEntryCount; ++i) {
      // Spreads 128 entries over 16 bits and clears the low six: entry 1 gives 516, stored as 512,
      // and entry 127 gives 65535, stored as 65472.
      for (auto& component : pwl[i]) component.value = (i * 65535 / 127) & 0xFFC0;
    }
    // Writes linear rows of 64 * 4 = 256 bytes with no padding, which is what the untiled fetch
    // constant below describes.
    std::uint8_t* texels = backend->runtime().memory().TranslatePhysical(kBase);
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        std::memcpy(texels + (y * kSize + x) * 4, Expected(x, y), 4);
      }
    }
    TextureFetchBuilder fetch;
    fetch.Format(TextureFormat::k_8_8_8_8)
        .Size2D(kSize, kSize)
        .Pitch(kSize / 32)
        .Tiled(false)
        .BaseAddress(kBase)
        .Swizzle(0x688);
    backend->OnGpuThread([&] {
      processor.RestoreGammaRamp(table, &pwl[0][0], 0);
      std::uint32_t words[6];
      // The cast selects the builder's conversion to the finished fetch constant, whose six words
      // then go into consecutive registers.
      std::memcpy(words, &static_cast<const TextureFetchBuilder::Fetch&>(fetch), sizeof(words));
      for (std::uint32_t i = 0; i < 6; ++i) {
        processor.WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + i, words[i]);
      }
      // The first argument is 0, so kBase reaches the swap through the fetch constant written
      // above. That constant and the gamma ramp therefore have to be set first.
      processor.IssueSwap(0, kSize, kSize);
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      EXPECT_FALSE(processor.is_frame_open());
    });

    ui::RawImage image;
    ASSERT_TRUE(output->CaptureGuestOutput(image));
    ASSERT_EQ(image.width, kSize);
    ASSERT_EQ(image.height, kSize);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        // FXAA may blend across the quadrants' borders.
        const auto near = [](std::uint32_t v) { return v + 3 >= kSize / 2 && v <= kSize / 2 + 2; };
        if (effect != SwapPostEffect::kNone && (near(x) || near(y))) continue;
        // Steps by the image's own stride, since its rows may be longer than width * 4 bytes.
        const std::uint8_t* pixel = image.data.data() + y * image.stride + x * 4;
        const std::uint8_t* expected = Expected(x, y);
        for (std::uint32_t c = 0; c < 3; ++c) {
          // A difference of up to 2 is accepted for rounding. The counter rises for each channel
          // beyond that, but just the first eight are printed, so a wholly wrong image does not
          // flood the log.
          if (std::abs(int(pixel[c]) - int(expected[c])) > 2 && mismatches++ < 8) {
            ADD_FAILURE() << "(" << x << ", " << y << ") channel " << c << ": " << int(pixel[c])
                          << ", expected " << int(expected[c]);
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    // Takes the provider back, because the next effect creates its presenter and backend from it.
    provider_ = backend->Shutdown();
  }
}

}  // namespace
}  // namespace qel::test
