// The swap on lavapipe: a front buffer in guest memory (fetch constant 0)
// turned into the Vulkan presenter's guest output, read back with
// CaptureGuestOutput and compared with models of the gamma ramps; the shown
// size, the skipping of frames drawn with placeholders, the ramp uploads,
// the paths and their fallbacks, the native renderer and post-processor,
// the frame summary and the GPU clock telemetry (over the stand-in
// management library).

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/graphics/nvidia_app_profile.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/video_mode.h"
#include "qel/system/video_mode.h"
#include "qel/ui/raw_image.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/fxaa_model.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/paint_harness.h"
#include "qel_test/texture_fetch_builder.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

namespace graphics = qel::graphics;
using graphics::vulkan::VulkanCommandProcessor;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::ui::vulkan::UISamplers;
using qel::ui::vulkan::VulkanPresenter;
using RefreshContext = VulkanPresenter::VulkanGuestOutputRefreshContext;
using SwapPostEffect = graphics::CommandProcessor::SwapPostEffect;
using TextureFormat = graphics::xenos::TextureFormat;

// SetUp commits this much guest memory. SetFrontBuffer hands addresses out upward from 0x100000
// and asserts that they stay below this bound, which leaves one test 15 MiB of front buffers.
constexpr std::uint32_t kCommittedBytes = 16 * 1024 * 1024;
// Passed to IssueSwap by Swap. The pixels are found through fetch constant 0 instead, so
// SetFrontBuffer does not need to place them here. The value is seen again in the frame summary as
// frontbuffer=00C00000.
constexpr std::uint32_t kFrontBufferPtr = 0x00C00000;
// Three bits per component, the first in the lowest bits: component 0 reads 0, 1 reads 1, 2 reads
// 2 and 3 reads 3, so nothing is exchanged.
constexpr std::uint32_t kIdentitySwizzle = 0 | (1 << 3) | (2 << 6) | (3 << 9);

void IgnoreGpuLoss(bool, bool) {}

// A processor whose swap pipelines a test may hide, as failed creations
// leave them; they come back before shutdown destroys them.
class SwapTestProcessor : public qel::test::TestCommandProcessor {
 public:
  using TestCommandProcessor::TestCommandProcessor;
  // Takes away both the table and the PWL pipeline, so that a front buffer of either kind falls to
  // the graphics path. It holds until RestorePipelines, which is why the tests that loop over
  // paths run their compute cases first.
  void HideComputeGamma() {
    Hide(swap_apply_gamma_table_compute_pipeline_);
    Hide(swap_apply_gamma_pwl_compute_pipeline_);
  }
  // Both strengths go together: whichever effect is requested then finds no pipeline and the frame
  // is shown with the gamma ramp only.
  void HideFxaa() {
    Hide(swap_fxaa_pipeline_);
    Hide(swap_fxaa_extreme_pipeline_);
  }
  // Needed together with HideComputeGamma when red and blue must be exchanged on a device without
  // view swizzles. That case has compute pipelines of its own, which would otherwise still be
  // taken before the graphics ones.
  void HideRedBlueComputeGamma() {
    Hide(swap_apply_gamma_table_fallback_compute_pipeline_);
    Hide(swap_apply_gamma_pwl_fallback_compute_pipeline_);
  }
  void HideRedBlueGraphicsGamma() {
    Hide(swap_apply_gamma_table_fallback_pipeline_);
    Hide(swap_apply_gamma_pwl_fallback_pipeline_);
  }
  void RestorePipelines() {
    // Latest first: a pipeline hidden twice was saved as null the second
    // time.
    for (auto it = hidden_.rbegin(); it != hidden_.rend(); ++it) *it->first = it->second;
    // A further call then writes nothing. With the list kept, a call after ShutdownContext would
    // put handles of destroyed pipelines back into the members.
    hidden_.clear();
  }
  void RecordResolve(std::uint32_t address, std::uint32_t length, bool scaled) {
    DebugRecordResolve(address, length, scaled);
  }
  // What the UI thread's request becomes on the GPU thread.
  void SetPostEffect(SwapPostEffect effect) { post_effect_ = effect; }
  SwapPostEffect GetSwapPostEffectInForce() const override { return post_effect_; }

 private:
  // Saves the address of the member along with its handle, so the saved entry is valid only as
  // long as this processor exists.
  void Hide(VkPipeline& pipeline) {
    hidden_.push_back({&pipeline, pipeline});
    pipeline = VK_NULL_HANDLE;
  }
  // Which member was hidden and what it held, in the order of hiding. RestorePipelines depends on
  // that order.
  std::vector<std::pair<VkPipeline*, VkPipeline>> hidden_;
  SwapPostEffect post_effect_ = SwapPostEffect::kNone;
};

// The tests' 256-entry ramp: red bits 20-29, green 10-19, blue 0-9, each
// channel distinct.
std::array<std::uint32_t, 256> TestTable(std::uint32_t seed = 0) {
  std::array<std::uint32_t, 256> table;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Only red takes the seed, and the mask wraps it into ten bits. Seeds 100 apart therefore
    // change the red code of every entry, which the upload test uses to tell one ramp from the
    // next.
    const std::uint32_t red = (i * 3 + 1 + seed) & 0x3FF;
    const std::uint32_t green = (1023 - i * 2) & 0x3FF;
    const std::uint32_t blue = (i * 5 + 7) & 0x3FF;
    // Entry 51, for example, holds red 51 * 3 + 1 = 154, green 1023 - 102 = 921 and blue 51 * 5 +
    // 7 = 262, so a channel read from the wrong bits gives a clearly different colour.
    table[i] = (red << 20) | (green << 10) | blue;
  }
  return table;
}

// The PWL ramp: 128 segments per channel of base and delta (both multiples
// of 64, as the register keeps them).
std::array<std::uint32_t, 128 * 3> TestPwl() {
  std::array<std::uint32_t, 128 * 3> pwl;
  for (std::uint32_t i = 0; i < 128; ++i) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      // The last base is 127 * 448 + 2 * 64 = 57024, so it fits the low 16 bits and the delta
      // above is not disturbed.
      const std::uint32_t base = i * 448 + c * 64;
      // Red's delta equals the step between bases, so its ramp is continuous. Green and blue
      // overshoot the next base by 64 and 128, which makes a delta taken from the wrong channel
      // visible.
      const std::uint32_t delta = 448 + c * 64;
      pwl[i * 3 + c] = base | (delta << 16);
    }
  }
  return pwl;
}

std::uint8_t Unorm10To8(std::uint32_t code) {
  // Adds a half before the cast truncates, which rounds to nearest: 512 gives 127.6 and so 128,
  // and 1023 gives 255 without running over.
  return std::uint8_t(float(code) * (255.0f / 1023.0f) + 0.5f);
}

// 0xRRGGBB after the table.
std::uint32_t TableModel(const std::array<std::uint32_t, 256>& table, std::uint32_t rgb) {
  // Each channel looks up its own entry and takes its own bits of it. With TestTable, 0x336699
  // reads red of entry 51 (154), green of entry 102 (819) and blue of entry 153 (772), which
  // become 38, 204 and 192: 0x26CCC0.
  const std::uint32_t r = (table[(rgb >> 16) & 0xFF] >> 20) & 0x3FF;
  const std::uint32_t g = (table[(rgb >> 8) & 0xFF] >> 10) & 0x3FF;
  const std::uint32_t b = table[rgb & 0xFF] & 0x3FF;
  return (std::uint32_t(Unorm10To8(r)) << 16) | (std::uint32_t(Unorm10To8(g)) << 8) |
         Unorm10To8(b);
}

// 10-bit codes red, green, blue after the PWL ramp, as 0xRRGGBB.
std::uint32_t PwlModel(const std::array<std::uint32_t, 128 * 3>& pwl,
                       const std::array<std::uint32_t, 3>& codes) {
  std::uint32_t result = 0;
  for (std::uint32_t c = 0; c < 3; ++c) {
    // The upper seven bits of the code choose one of 128 segments, and the lower three say how
    // many eighths of its delta to add. Red code 1001 is segment 125 plus one eighth: 56000 + 56 =
    // 56056.
    const std::uint32_t segment = pwl[(codes[c] >> 3) * 3 + c];
    const float value =
        float(segment & 0xFFFF) + float(codes[c] & 7) * float(segment >> 16) * 0.125f;
    // The factor is 1 / 65472, so that 1023 * 64 becomes 1.0. Base and delta together can exceed
    // that value in a general ramp, hence the clamp. Red's 56056 from code 1001 gives about
    // 0.8562.
    const float unorm = std::clamp(value * 1.52737048e-05f, 0.0f, 1.0f);
    // Rounded to ten bits first and only then to eight, as two steps: 0.8562 becomes 876 and then
    // 218. Going straight to eight bits could land one code away.
    const auto code = std::uint32_t(std::lround(unorm * 1023.0f));
    result |= std::uint32_t(Unorm10To8(code)) << (16 - 8 * c);
  }
  return result;
}

std::uint32_t CapturedPixel(const qel::ui::RawImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows are stride bytes apart, which need not be width * 4, and a pixel takes four bytes with
  // red first. The fourth byte is left out of the comparison.
  const std::uint8_t* p = &image.data[y * image.stride + x * 4];
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

// Runs whole swaps on a real device: a test writes the ramp and fetch constant 0 through
// registers, Swap issues the swap, and Capture waits and reads the presenter's guest output back.
// The system owns the presenter, while the samplers it was created with belong to the fixture, so
// teardown has to take them apart in that order.
class VulkanSwapTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // A failed assertion or a skip inside the base SetUp returns from that function only, so it
    // has to be asked about here before system_ and memory_ are used.
    if (HasFatalFailure() || IsSkipped()) return;
    // This state is kept outside the processor and would carry over from an earlier test in the
    // same process. Tests that expect a warning exactly once need it cleared.
    VulkanCommandProcessor::ResetSwapDiagnostics();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
    processor_ = std::make_unique<SwapTestProcessor>(system_.get(), nullptr);
    auto* provider = static_cast<qel::ui::vulkan::VulkanProvider*>(system_->provider());
    samplers_ = UISamplers::Create(provider->vulkan_device());
    ASSERT_NE(samplers_, nullptr);
    auto presenter =
        VulkanPresenter::Create(IgnoreGpuLoss, provider->vulkan_device(), samplers_.get());
    ASSERT_NE(presenter, nullptr);
    // Taken before the unique_ptr is moved into the system. It is a borrowed pointer, good only
    // until the system is given another presenter or none.
    presenter_ = presenter.get();
    system_->SetPresenter(std::move(presenter));
    {
      // The scale is in force while SetupContext runs, and the end of this block puts the previous
      // settings back so that other tests are not affected.
      ScopedSetting scale_x("draw_resolution_scale_x", Scale());
      ScopedSetting scale_y("draw_resolution_scale_y", Scale());
      ASSERT_TRUE(processor_->SetupContext());
    }
    // Set last, so TearDown waits for and shuts down only a context that was fully set up. If
    // SetUp stopped earlier, processor_ may not even exist.
    started_ = true;
  }
  // Overridden by the scaled fixture. It is called from SetUp and not from a constructor, where
  // the override would not be reached yet.
  virtual const char* Scale() const { return "1"; }
  void TearDown() override {
    // The hooks are global and their user pointers lead to a NativeCalls on the test's stack,
    // which is gone by now. They are cleared before anything below could cause a call.
    graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    graphics::SetNativeGuestOutputPostProcessor(nullptr, nullptr);
    graphics::RequestNativeGuestOutputPostProcess(false);
    graphics::SetNativeGuestOutputWideAspect(0.0);
    if (started_) {
      // A test may end with a submission open, as after BeginSubmission without a Swap. Its
      // commands cannot be waited for until it has been closed and submitted.
      if (processor_->submission_open()) {
        processor_->SubmitBarriers(true);
        processor_->EndSubmission(false);
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      // Comes after the wait and before the shutdown: the GPU must have finished with the
      // pipelines, and ShutdownContext must find the real handles in the members to destroy them.
      swap().RestorePipelines();
      processor_->ShutdownContext();
    }
    // The presenter was created with a raw pointer to the samplers, so it goes first and the
    // samplers after it.
    if (system_) system_->SetPresenter(nullptr);
    samplers_.reset();
    VulkanCommandProcessorTest::TearDown();
  }
  SwapTestProcessor& swap() { return static_cast<SwapTestProcessor&>(*processor_); }

  // A front buffer of words in guest memory (a fresh address each time, so
  // that nothing cached stands for it) described by fetch constant 0.
  void SetFrontBuffer(TextureFormat format, std::uint32_t width, std::uint32_t height,
                      const std::vector<std::uint32_t>& words,
                      std::uint32_t swizzle = kIdentitySwizzle) {
    const std::uint32_t address = next_address_;
    // Rounds the size up to the next 64 KiB, so a 64 x 32 buffer of 8192 bytes moves the next
    // address by 0x10000. Buffers therefore do not share a 64 KiB block.
    next_address_ += (width * height * 4 + 0xFFFF) & ~0xFFFFu;
    ASSERT_LE(next_address_, kCommittedBytes);
    std::memcpy(memory_->TranslatePhysical(address), words.data(), words.size() * 4);
    // The pitch is given in units of 32 texels, so the width must be a multiple of 32: 64 gives 2,
    // while 48 would be cut to 1 and no longer match the rows copied above.
    const qel::test::TextureFetchBuilder fetch = qel::test::TextureFetchBuilder()
                                                     .Format(format)
                                                     .Tiled(false)
                                                     .Pitch(width / 32)
                                                     .Endianness(graphics::xenos::Endian::kNone)
                                                     .BaseAddress(address)
                                                     .Size2D(width, height)
                                                     .Swizzle(swizzle);
    std::uint32_t fetch_words[6];
    static_assert(sizeof(fetch.fetch()) == sizeof(fetch_words));
    // The fetch constant goes to the GPU as six register words. The size check above keeps the
    // copy exact should the structure ever change.
    std::memcpy(fetch_words, &fetch.fetch(), sizeof(fetch_words));
    for (std::uint32_t i = 0; i < 6; ++i) {
      processor_->WriteRegister(graphics::SHADER_CONSTANT_FETCH_00_0 + i, fetch_words[i]);
    }
  }
  // 0xRRGGBB pixels as 8:8:8:8 texels, red in the first byte.
  void SetFrontBuffer8888(std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint32_t>& rgb) {
    std::vector<std::uint32_t> words(rgb.size());
    for (std::size_t i = 0; i < rgb.size(); ++i) {
      // Turns 0x102030 into 0xFF302010, which a little-endian host stores as the bytes 10 20 30
      // FF: red first and opaque alpha last.
      words[i] = ((rgb[i] >> 16) & 0xFF) | (rgb[i] & 0xFF00) | ((rgb[i] & 0xFF) << 16) |
                 0xFF000000u;
    }
    SetFrontBuffer(TextureFormat::k_8_8_8_8, width, height, words);
  }
  void SetTable(const std::array<std::uint32_t, 256>& table) {
    // Mask 7 opens all three channels for writing and index 0 starts at the first entry. The index
    // moves on with the data writes, so the 256 writes below fill the table without setting it
    // again.
    processor_->WriteRegister(graphics::DC_LUT_WRITE_EN_MASK, 7);
    processor_->WriteRegister(graphics::DC_LUT_RW_INDEX, 0);
    for (std::uint32_t entry : table) processor_->WriteRegister(graphics::DC_LUT_30_COLOR, entry);
  }
  void SetPwl(const std::array<std::uint32_t, 128 * 3>& pwl) {
    processor_->WriteRegister(graphics::DC_LUT_WRITE_EN_MASK, 7);
    processor_->WriteRegister(graphics::DC_LUT_RW_INDEX, 0);
    // 384 writes, three to a segment in the order red, green, blue, which is the layout TestPwl
    // builds and PwlModel reads.
    for (std::uint32_t value : pwl) processor_->WriteRegister(graphics::DC_LUT_PWL_DATA, value);
  }
  void Swap(std::uint32_t width, std::uint32_t height) {
    // The size is that of the swap packet, not of the texture. A smaller one shows a part of the
    // front buffer and 0 x 0 shows the whole.
    processor_->IssueSwap(kFrontBufferPtr, width, height);
  }
  // Opens the frame and marks a placeholder draw in it, as the draw path
  // would.
  void PlaceholderFrame() {
    // The submission is opened first so that the mark falls on the frame the following Swap ends.
    // A caller therefore pairs each call with one Swap.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    swap().SetFramePlaceholderDrawsUsed();
  }
  bool Capture(qel::ui::RawImage& image) {
    // The swap only queues work, so the GPU has to finish before the image can be compared. The
    // result is false when there is no guest output yet, which the placeholder test uses to prove
    // that nothing was shown.
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    return presenter_->CaptureGuestOutput(image);
  }
  // The count of pixels off the expected colours by more than 1 per
  // channel; the first few are reported.
  static std::size_t CountOff(const qel::ui::RawImage& image, std::uint32_t width,
                              std::uint32_t height,
                              const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>&
                                  expected) {
    // Looks at width x height pixels without asking for the image's own size, so the image must be
    // at least that large. Tests that vary the size assert it beforehand.
    std::size_t off = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t got = CapturedPixel(image, x, y), want = expected(x, y);
        if (qel::test::ColourNear(got, want, 1)) continue;
        // Only the first four are printed, which keeps a wholly wrong frame readable in the log.
        // The count goes on, and the caller compares it with 0.
        if (off++ < 4) {
          ADD_FAILURE() << fmt::format("pixel {},{}: {:06X}, expected {:06X}", x, y, got, want);
        }
      }
    }
    return off;
  }
  // Codes that vary along both axes.
  static std::vector<std::uint32_t> Gradient(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint32_t> rgb(width * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Pixel (10, 2), for example, is red 40, green 255 - 16 = 239 and blue 70 + 26 = 96:
        // 0x28EF60. Red depends on x alone and green on y alone, so a shifted or transposed image
        // does not match.
        rgb[y * width + x] = ((x * 4) & 0xFF) << 16 | ((255 - y * 8) & 0xFF) << 8 |
                             ((x * 7 + y * 13) & 0xFF);
      }
    }
    return rgb;
  }

  // Owned here because the presenter was only given a pointer. It must outlive the presenter.
  std::unique_ptr<UISamplers> samplers_;
  // Borrowed from the system. The test that removes the presenter also sets this to null.
  VulkanPresenter* presenter_ = nullptr;
  bool started_ = false;
  // The next free guest address. It only grows during a test, so a new front buffer is not
  // mistaken for an earlier one by anything cached by address.
  std::uint32_t next_address_ = 0x100000;
};

TEST(VulkanSwapSize, ThePacketSizeIsScaledByTheResolutionRatio) {
  // The packet size is multiplied by scaled / unscaled, rounded to nearest and held to the scaled
  // size: 641 * 1920 / 1280 = 961.5 gives 962, and 2000 against 1280 gives 1280. Without an
  // unscaled size the packet is taken as it is, without a scaled one there is no upper bound, and
  // with neither packet nor scaled size the unscaled one is used.
  struct Row {
    std::uint32_t packet, scaled, unscaled, active;
  };
  const Row rows[] = {
      {640, 2560, 1280, 1280},  // 2x: half the texture's scaled width
      {0, 2560, 1280, 2560},    // no packet size: the whole texture
      {1280, 1280, 1280, 1280}, {2000, 1280, 1280, 1280}, {100, 1280, 0, 100},
      {2000, 1280, 0, 1280},    {700, 0, 0, 700},         {0, 0, 640, 640},
      {1, 2560, 1280, 2},       {641, 1920, 1280, 962},  // 961.5 rounds up
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.packet, row.scaled, row.unscaled));
    EXPECT_EQ(VulkanCommandProcessor::GetActiveSwapSize(row.packet, row.scaled, row.unscaled),
              row.active);
  }
}

// The compute and the graphics path give the table's colours; a packet
// narrower than the texture shows its left part only.
TEST_F(VulkanSwapTest, BothPathsApplyTheTable) {
  constexpr std::uint32_t kWidth = 64, kHeight = 32;
  const auto table = TestTable();
  const std::vector<std::uint32_t> rgb = Gradient(kWidth, kHeight);
  for (bool graphics_path : {false, true}) {
    SCOPED_TRACE(graphics_path ? "graphics" : "compute");
    // Stays in force for the rest of the test, so the compute pass of this loop has to come first.
    if (graphics_path) swap().HideComputeGamma();
    SetTable(table);
    SetFrontBuffer8888(kWidth, kHeight, rgb);
    // Only the graphics path needs a framebuffer, so a rise of this count tells which path ran.
    // Equal colours alone would not show that the compute path had really been left.
    const std::uint64_t framebuffers_before =
        qel::test::VulkanStandIn::Get().Uses("vkCreateFramebuffer");
    // The texture is 64 wide in both cases. A packet of 48 must cut off the right 16 columns and
    // not squeeze the picture, so the expected pixel is still looked up with rows of 64.
    for (std::uint32_t packet_width : {kWidth, 48u}) {
      SCOPED_TRACE(packet_width);
      Swap(packet_width, kHeight);
      qel::ui::RawImage image;
      ASSERT_TRUE(Capture(image));
      ASSERT_EQ(image.width, packet_width);
      ASSERT_EQ(image.height, kHeight);
      EXPECT_EQ(CountOff(image, packet_width, kHeight,
                         [&](std::uint32_t x, std::uint32_t y) {
                           return TableModel(table, rgb[y * kWidth + x]);
                         }),
                0u);
    }
    EXPECT_EQ(qel::test::VulkanStandIn::Get().Uses("vkCreateFramebuffer") > framebuffers_before,
              graphics_path);
  }
}

// Front buffers of formats 7 and 54 go through the PWL ramp.
TEST_F(VulkanSwapTest, TenBitFormatsTakeThePwlRamp) {
  constexpr std::uint32_t kWidth = 64, kHeight = 32;
  const auto pwl = TestPwl();
  SetPwl(pwl);
  // The 256-entry table is filled as well, with different colours. A ten-bit frame sent through it
  // by mistake would then not match the PWL model.
  SetTable(TestTable());
  std::vector<std::array<std::uint32_t, 3>> codes(kWidth * kHeight);
  std::vector<std::uint32_t> words(kWidth * kHeight);
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
    // The 2048 pixels run through the 1024 codes of each channel twice, since 3 and 37 are odd and
    // so reach every remainder. Each segment and each of its eight positions is tested.
    codes[i] = {i % 1024, 1023 - (i * 3) % 1024, (i * 37 + 11) % 1024};
    // Red is in the lowest ten bits here, the reverse of a table entry, where blue is lowest. The
    // top two bits are alpha at its maximum.
    words[i] = codes[i][0] | (codes[i][1] << 10) | (codes[i][2] << 20) | (3u << 30);
  }
  struct Row {
    const char* name;
    TextureFormat format;
    bool graphics_path;
  };
  const Row rows[] = {
      {"7, compute", TextureFormat::k_2_10_10_10, false},
      {"54, compute", TextureFormat::k_2_10_10_10_AS_16_16_16_16, false},
      {"7, graphics", TextureFormat::k_2_10_10_10, true},
      {"54, graphics", TextureFormat::k_2_10_10_10_AS_16_16_16_16, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The compute rows stand first in the list because the pipelines stay hidden from here on.
    if (row.graphics_path) swap().HideComputeGamma();
    SetFrontBuffer(row.format, kWidth, kHeight, words);
    Swap(kWidth, kHeight);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    EXPECT_EQ(CountOff(image, kWidth, kHeight,
                       [&](std::uint32_t x, std::uint32_t y) {
                         return PwlModel(pwl, codes[y * kWidth + x]);
                       }),
              0u);
  }
}

// Frames drawn with placeholder pipelines are not shown until 120 in a row
// were skipped; the 121st is shown with one warning; a clean frame starts
// the count again; with a limit of 0 none is shown.
TEST_F(VulkanSwapTest, PlaceholderFramesAreSkippedUpToTheLimit) {
  constexpr std::uint32_t kWidth = 32, kHeight = 32;
  SetTable(TestTable());
  auto show = [&](std::uint32_t colour) {
    SetFrontBuffer8888(kWidth, kHeight, std::vector<std::uint32_t>(kWidth * kHeight, colour));
  };
  // The result is wider than a colour so that -1, for no guest output at all, cannot be confused
  // with any 0xRRGGBB value.
  auto shown_colour = [&]() -> std::int64_t {
    qel::ui::RawImage image;
    if (!Capture(image)) return -1;
    return CapturedPixel(image, 3, 3);
  };
  const auto table = TestTable();
  show(0x102030);
  {
    LogCapture log;
    // Exactly as many as may be skipped in a row. No clean frame came before them, so there is no
    // older image and the capture below must fail.
    for (int i = 0; i < 120; ++i) {
      PlaceholderFrame();
      Swap(kWidth, kHeight);
    }
    EXPECT_EQ(shown_colour(), -1) << "a placeholder frame was shown";
    EXPECT_EQ(swap().async_placeholder_consecutive_skips(), 120u);
    // One line for 120 skipped frames: the warning reports the first of them and is not repeated.
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Skipping Vulkan frame presentation due to async placeholder draw usage "
                        "in this frame",
                        "gpu"),
              1);
    PlaceholderFrame();
    Swap(kWidth, kHeight);
    EXPECT_EQ(shown_colour(), TableModel(table, 0x102030));
    // The 122nd frame in a row, once past the limit. Presenting goes on without a second warning,
    // which the count below checks over both frames.
    PlaceholderFrame();
    Swap(kWidth, kHeight);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Presenting Vulkan frames with async placeholder draws after 120 "
                        "consecutive skips to avoid a persistent black screen",
                        "gpu"),
              1);
  }
  // A clean frame resets the count: the next placeholder frame is skipped.
  show(0x405060);
  Swap(kWidth, kHeight);
  EXPECT_EQ(shown_colour(), TableModel(table, 0x405060));
  EXPECT_EQ(swap().async_placeholder_consecutive_skips(), 0u);
  show(0x708090);
  PlaceholderFrame();
  Swap(kWidth, kHeight);
  // Still the colour of the clean frame before: a skipped frame leaves the last image in place.
  // The count of 1 shows that counting began anew and did not continue from 120.
  EXPECT_EQ(shown_colour(), TableModel(table, 0x405060));
  EXPECT_EQ(swap().async_placeholder_consecutive_skips(), 1u);

  struct Row {
    const char* name;
    const char* limit;
    const char* async;
    const char* skip;
    bool shown;
  };
  // A limit of 0 means that placeholder frames are not let through however many follow each other.
  // The other two rows switch off one condition each, and either is enough to have the frame shown
  // at once.
  const Row rows[] = {
      {"no limit", "0", "true", "true", false},
      {"no async compilation", "0", "false", "true", true},
      {"skipping off", "0", "true", "false", true},
  };
  std::uint32_t colour = 0x112233;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting limit("vulkan_async_placeholder_max_consecutive_skips", row.limit);
    ScopedSetting async("async_shader_compilation", row.async);
    ScopedSetting skip("vulkan_async_skip_incomplete_frames", row.skip);
    const std::int64_t before = shown_colour();
    // 130 is more than the 120 after which frames were let through above, so a limit of 0 that
    // still behaved like 120 would be noticed. Rows that expect a shown frame stop after the
    // first.
    for (int i = 0; i < 130; ++i) {
      // Each frame has a colour of its own, so whichever one got shown would differ from the
      // colour noted before the loop. From 0x112233 the 132 steps of this test do not carry
      // between channels.
      colour += 0x010101;
      show(colour);
      PlaceholderFrame();
      Swap(kWidth, kHeight);
      if (!row.shown) continue;
      ASSERT_EQ(shown_colour(), TableModel(table, colour));
      break;
    }
    if (!row.shown) {
      EXPECT_EQ(shown_colour(), before);
    }
  }
}

// Without a presenter the swap logs one error and does nothing else.
TEST_F(VulkanSwapTest, WithoutAPresenterNothingHappens) {
  SetFrontBuffer8888(32, 32, std::vector<std::uint32_t>(32 * 32, 0x808080));
  system_->SetPresenter(nullptr);
  presenter_ = nullptr;
  // Ten summaries are left on purpose: a swap that went past the missing presenter would count one
  // down, and the check at the end expects still 10.
  ScopedSetting summaries("vulkan_debug_log_frame_summaries_remaining", "10");
  const std::uint64_t frame = processor_->GetCurrentFrame();
  LogCapture log;
  Swap(32, 32);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "PLLOG_GPU PRESENT: NO PRESENTER");
  EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
  // The swap must return before it opens a submission or moves on to the next frame.
  EXPECT_FALSE(processor_->submission_open());
  EXPECT_EQ(processor_->GetCurrentFrame(), frame);
  EXPECT_EQ(QEL_FLAG(vulkan_debug_log_frame_summaries_remaining), 10);
}

// A ramp written between swaps is uploaded once, at the next swap, and
// shown; without an upload buffer each upload goes to an area that neither
// of the two frames before reads, even when the ramp last changed three
// frames ago (whose area the two frames since still read).
TEST_F(VulkanSwapTest, ARampChangeIsUploadedOnceIntoAnAreaNoFrameInFlightReads) {
  ASSERT_EQ(processor_->gamma_ramp_upload_buffer(), VK_NULL_HANDLE)
      << "lavapipe's ramp buffer is host-visible";
  constexpr std::uint32_t kWidth = 32, kHeight = 32;
  const std::vector<std::uint32_t> rgb = Gradient(kWidth, kHeight);
  SetFrontBuffer8888(kWidth, kHeight, rgb);
  // Three unchanged frames would let an area written earlier look free by its age alone. The steps
  // therefore mix pauses with three changes in a row, which use up all the areas.
  struct Step {
    const char* name;
    bool change;
  };
  const Step steps[] = {{"first", true},  {"unchanged", false}, {"unchanged again", false},
                        {"changed", true}, {"changed next", true}, {"changed after", true},
                        {"unchanged", false}};
  std::vector<std::uint32_t> areas;
  std::uint64_t uploads = processor_->gamma_ramp_upload_count();
  std::uint32_t seed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) {
      seed += 100;
      SetTable(TestTable(seed));
      // The marker for a ramp that was written but not yet uploaded. The next swap replaces it
      // with the index of the area it used.
      EXPECT_EQ(processor_->gamma_ramp_256_entry_table_current_frame(), UINT32_MAX);
    }
    Swap(kWidth, kHeight);
    EXPECT_EQ(processor_->gamma_ramp_upload_count(), uploads + (step.change ? 1 : 0));
    uploads = processor_->gamma_ramp_upload_count();
    const std::uint32_t area = processor_->gamma_ramp_256_entry_table_current_frame();
    ASSERT_LT(area, 3u);
    if (step.change) {
      // The two frames before this one read these areas.
      for (std::size_t back = 1; back <= 2 && back <= areas.size(); ++back) {
        EXPECT_NE(area, areas[areas.size() - back]) << back << " frames back";
      }
    } else {
      // Without a change the frame reads the area of the one before. The list starts with a
      // change, so there is already an entry to compare with.
      EXPECT_EQ(area, areas.back());
    }
    areas.push_back(area);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    const auto table = TestTable(seed);
    EXPECT_EQ(CountOff(image, kWidth, kHeight,
                       [&](std::uint32_t x, std::uint32_t y) {
                         return TableModel(table, rgb[y * kWidth + x]);
                       }),
              0u);
  }
  // One entry's one channel is a change too.
  processor_->WriteRegister(graphics::DC_LUT_WRITE_EN_MASK, 4);
  processor_->WriteRegister(graphics::DC_LUT_RW_INDEX, 0);
  // The seed has reached 400 by now, so entry 0 is red 401, green 1023 and blue 7. Writing 0 is a
  // real change on whichever channel the mask opens.
  processor_->WriteRegister(graphics::DC_LUT_SEQ_COLOR, 0);
  Swap(kWidth, kHeight);
  EXPECT_EQ(processor_->gamma_ramp_upload_count(), uploads + 1);
}

// Two flat halves with FXAA: away from the edge the gamma model, at the edge
// blended; the FXAA source image follows the output size. Without the FXAA
// pipelines the frame is gamma only, warned once.
TEST_F(VulkanSwapTest, FxaaBlendsTheEdgeOrFallsBackToGammaOnly) {
  constexpr std::uint32_t kWidth = 32, kHeight = 32;
  // A rising ramp keeps the edge's contrast in luma.
  std::array<std::uint32_t, 256> table;
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Stretches 0 to 255 over 0 to 1023, cutting the fraction: 10 becomes 40 and 240 becomes 962.
    // The three channels are equal, so the two halves stay grey and far apart in brightness.
    const std::uint32_t v = i * 1023 / 255;
    table[i] = (v << 20) | (v << 10) | v;
  }
  SetTable(table);
  std::vector<std::uint32_t> rgb(kWidth * kHeight);
  // A diagonal edge: FXAA leaves axis-aligned ones alone.
  auto side = [](std::uint32_t x, std::uint32_t y) { return int(x) + int(y) - 32; };
  // Negative on the dark side and 0 or more on the bright one. Its absolute value serves below as
  // a measure of the distance from the edge.
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      rgb[y * kWidth + x] = side(x, y) < 0 ? 0x0A0A0A : 0xF0F0F0;
    }
  }
  auto model = [&](std::uint32_t x, std::uint32_t y) {
    return TableModel(table, rgb[y * kWidth + x]);
  };
  struct Row {
    const char* name;
    SwapPostEffect effect;
    bool hide_fxaa;
    bool blended;
  };
  // The rows with FXAA come first since hiding cannot be undone within the loop. The last row
  // repeats the fallback to show that its warning, counted after the loop, comes only once.
  const Row rows[] = {
      {"FXAA", SwapPostEffect::kFxaa, false, true},
      {"FXAA extreme", SwapPostEffect::kFxaaExtreme, false, true},
      {"FXAA without its pipelines", SwapPostEffect::kFxaa, true, false},
      {"FXAA without its pipelines again", SwapPostEffect::kFxaa, true, false},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    swap().SetPostEffect(row.effect);
    if (row.hide_fxaa) swap().HideFxaa();
    SetFrontBuffer8888(kWidth, kHeight, rgb);
    Swap(kWidth, kHeight);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    std::size_t far_off = 0, edge_off = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        // A band of four steps to each side may be changed by the filter. Outside it a pixel must
        // be the plain gamma result, with FXAA or without.
        const bool near_edge = std::abs(side(x, y)) <= 4;
        const bool off = !qel::test::ColourNear(CapturedPixel(image, x, y), model(x, y), 1);
        (near_edge ? edge_off : far_off) += off;
      }
    }
    EXPECT_EQ(far_off, 0u);
    if (row.blended) {
      // Every pixel as the filter's model makes it from the gamma pass's
      // colours with their luma.
      std::vector<std::array<float, 4>> source(kWidth * kHeight);
      // Rebuilds what the filter is given: the colours after the ramp as fractions of 1023, with
      // the luma in the fourth component, which the filter uses to find edges.
      for (std::uint32_t i = 0; i < source.size(); ++i) {
        const std::uint32_t entry_r = table[(rgb[i] >> 16) & 0xFF];
        const std::uint32_t entry_g = table[(rgb[i] >> 8) & 0xFF];
        const std::uint32_t entry_b = table[rgb[i] & 0xFF];
        const std::array<float, 3> c = {float((entry_r >> 20) & 0x3FF) / 1023.0f,
                                        float((entry_g >> 10) & 0x3FF) / 1023.0f,
                                        float(entry_b & 0x3FF) / 1023.0f};
        source[i] = {c[0], c[1], c[2], qel::test::FxaaLuma(c)};
      }
      const qel::test::FxaaModel fxaa = qel::test::FxaaModel::ForStrength(
          kWidth, kHeight, source, row.effect == SwapPostEffect::kFxaaExtreme);
      EXPECT_EQ(CountOff(image, kWidth, kHeight,
                         [&](std::uint32_t x, std::uint32_t y) {
                           const std::array<float, 3> f = fxaa.Filter(x, y);
                           std::uint32_t colour = 0;
                           for (int c = 0; c < 3; ++c) {
                             // The filtered value is rounded to ten bits and then to eight, the
                             // same two steps as in PwlModel.
                             const auto code = std::uint32_t(
                                 std::lround(std::clamp(f[c], 0.0f, 1.0f) * 1023.0f));
                             colour |= std::uint32_t(Unorm10To8(code)) << (16 - 8 * c);
                           }
                           return colour;
                         }),
                0u);
    }
    if (row.blended) {
      // Guards against both sides being unfiltered: at least one pixel of the band has to differ
      // from the gamma-only colours.
      EXPECT_GT(edge_off, 0u) << "no pixel at the edge was filtered";
      EXPECT_EQ(processor_->swap_fxaa_source_image().width, kWidth);
      EXPECT_EQ(processor_->swap_fxaa_source_image().height, kHeight);
    } else {
      // The fallback must give the gamma result at the edge too, not a partly filtered one.
      EXPECT_EQ(edge_off, 0u);
    }
  }
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "Vulkan FXAA swap effect requested but FXAA compute pipelines are "
                      "unavailable, falling back to gamma only",
                      "gpu"),
            1);
}

// A size of 0 is refused without creating anything, an equal size keeps the image, and another
// size replaces it. A creation that fails halfway must leave no image behind, so that the next
// request starts afresh and succeeds.
TEST_F(VulkanSwapTest, TheFxaaSourceImageIsMadeAnewForAnotherSize) {
  EXPECT_FALSE(processor_->EnsureSwapFxaaSourceImage(0, 16));
  EXPECT_FALSE(processor_->EnsureSwapFxaaSourceImage(16, 0));
  EXPECT_EQ(processor_->swap_fxaa_source_image().image, VK_NULL_HANDLE);
  ASSERT_TRUE(processor_->EnsureSwapFxaaSourceImage(16, 8));
  const VkImage first = processor_->swap_fxaa_source_image().image;
  ASSERT_TRUE(processor_->EnsureSwapFxaaSourceImage(16, 8));
  EXPECT_EQ(processor_->swap_fxaa_source_image().image, first);
  ASSERT_TRUE(processor_->EnsureSwapFxaaSourceImage(32, 8));
  // Checked by size and not by handle, as a driver may give a new image the value of a destroyed
  // one.
  EXPECT_EQ(processor_->swap_fxaa_source_image().width, 32u);
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  // Uses counts the calls so far, so adding 1 makes exactly the next view creation fail. The image
  // itself has been created by then, which is the case to be cleaned up.
  stand_in.InjectResult("vkCreateImageView", stand_in.Uses("vkCreateImageView") + 1,
                        VK_ERROR_OUT_OF_HOST_MEMORY);
  LogCapture log;
  EXPECT_FALSE(processor_->EnsureSwapFxaaSourceImage(64, 8));
  EXPECT_EQ(log.Count(spdlog::level::err, "Failed to create the FXAA source image view", "gpu"),
            1);
  // Neither the 32 x 8 image from before nor the half-made 64 x 8 one may remain, or a later call
  // could take it for a usable image.
  EXPECT_EQ(processor_->swap_fxaa_source_image().image, VK_NULL_HANDLE);
  ASSERT_TRUE(processor_->EnsureSwapFxaaSourceImage(64, 8));
}

// The graphics path keeps a framebuffer per guest output image version; a
// presenter image made anew (another size) replaces the least recently
// used entry.
TEST_F(VulkanSwapTest, ANewImageVersionReplacesTheOldestFramebuffer) {
  // Without the compute pipelines the swap has to draw, and only then does it need framebuffers.
  swap().HideComputeGamma();
  SetTable(TestTable());
  SetFrontBuffer8888(64, 32, Gradient(64, 32));
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  const std::uint32_t creations = stand_in.Uses("vkCreateFramebuffer");
  // Without paints the presenter writes two images in turn: entries 2 and
  // 1, each reused.
  for (int i = 0; i < 4; ++i) Swap(32, 32);
  // Four swaps but two creations: the third and fourth swap find the framebuffers of the first two
  // by their image versions.
  EXPECT_EQ(stand_in.Uses("vkCreateFramebuffer"), creations + 2);
  auto entries = processor_->swap_framebuffers();
  EXPECT_EQ(entries[0].framebuffer, VK_NULL_HANDLE);
  EXPECT_NE(entries[1].framebuffer, VK_NULL_HANDLE);
  EXPECT_NE(entries[2].framebuffer, VK_NULL_HANDLE);
  EXPECT_NE(entries[1].version, entries[2].version);
  // Another size: the image written is made anew, a new version, into the
  // free entry.
  Swap(48, 32);
  EXPECT_EQ(stand_in.Uses("vkCreateFramebuffer"), creations + 3);
  entries = processor_->swap_framebuffers();
  ASSERT_NE(entries[0].framebuffer, VK_NULL_HANDLE);
  // Noted before the next swap, since that swap replaces the entry and changes the order of use.
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(entries[i].last_use_submission, 0u);
    if (entries[i].last_use_submission < entries[oldest].last_use_submission) oldest = i;
  }
  // The other image made anew: all three are in use, the least recently
  // used one goes.
  Swap(48, 32);
  // The second of the presenter's two images is now remade for the new size as well, so one more
  // framebuffer is needed and no entry is free.
  EXPECT_EQ(stand_in.Uses("vkCreateFramebuffer"), creations + 4);
  const auto after = processor_->swap_framebuffers();
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == oldest) {
      // Versions are compared here because a new framebuffer may get the handle value of the one
      // that was destroyed.
      EXPECT_NE(after[i].version, entries[i].version);
    } else {
      EXPECT_EQ(after[i].version, entries[i].version);
      EXPECT_EQ(after[i].framebuffer, entries[i].framebuffer);
    }
  }
  qel::ui::RawImage image;
  ASSERT_TRUE(Capture(image));
  EXPECT_EQ(image.width, 48u);
  // The replaced one has gone, its last use being done.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  bool destroyed = false;
  for (const auto& call : stand_in.Calls("vkDestroyFramebuffer")) {
    // vkDestroyFramebuffer takes the device first, so the framebuffer is the second handle of the
    // recorded call. Calls with fewer handles are passed over.
    destroyed |= call.handles_in.size() >= 2 &&
                 call.handles_in[1] == std::uint64_t(entries[oldest].framebuffer);
  }
  EXPECT_TRUE(destroyed);
}

// The refresher's own image, as the presenter would hand it.
class VulkanSwapRefreshTest : public VulkanSwapTest {
 protected:
  void TearDown() override {
    if (started_) {
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    }
    // Null when the test never reached MakeImage. The objects are destroyed before the base
    // TearDown, which takes away the device they belong to.
    if (image_) {
      const auto& dfn = device().functions();
      dfn.vkDestroyImageView(device().device(), view_, nullptr);
      dfn.vkDestroyImage(device().device(), image_, nullptr);
      dfn.vkFreeMemory(device().device(), memory_image_, nullptr);
    }
    VulkanSwapTest::TearDown();
  }
  void MakeImage(std::uint32_t width, std::uint32_t height) {
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VulkanPresenter::kGuestOutputFormat;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Storage usage lets the compute pipelines write the image and colour attachment usage lets
    // the graphics ones draw to it, so one image serves whichever path the refresh takes.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationImage(
        &device(), info, qel::ui::vulkan::util::MemoryPurpose::kDeviceLocal, image_,
        memory_image_));
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image_;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = info.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(device().functions().vkCreateImageView(device().device(), &view_info, nullptr,
                                                     &view_),
              VK_SUCCESS);
  }
  // The swap texture of a 32 x 32 front buffer.
  VkImageView SwapTexture() {
    SetFrontBuffer8888(32, 32, Gradient(32, 32));
    // The request for the texture may record an upload, so a submission has to be open first. It
    // is left open for the Refresh that follows.
    EXPECT_TRUE(processor_->BeginSubmission(true));
    std::uint32_t w, h;
    TextureFormat format;
    return processor_->texture_cache()->RequestSwapTexture(w, h, format);
  }
  bool Refresh(const qel::test::TestCommandProcessor::SwapRefresh& swap_refresh, bool& is_8_bit) {
    // Each call announces a new image version and says whether an earlier refresh has written the
    // image. is_8_bit is passed through by reference and is an output of the refresh.
    RefreshContext context(is_8_bit, image_, view_, ++version_, written_);
    const bool result = processor_->RefreshGuestOutputForSwap(swap_refresh, context);
    // Once a refresh has succeeded the image counts as written for good. A later failure does not
    // take that back.
    written_ |= result;
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    return result;
  }

  VkImage image_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_image_ = VK_NULL_HANDLE;
  std::uint64_t version_ = 0;
  bool written_ = false;
};

// 8 bits per channel only through the table without FXAA.
TEST_F(VulkanSwapRefreshTest, OnlyTableFramesWithoutFxaaAreEightBit) {
  MakeImage(32, 32);
  struct Row {
    const char* name;
    std::uint32_t format;
    SwapPostEffect effect;
    bool hide_fxaa;
    bool is_8_bit;
  };
  // The texture made by SwapTexture is 8:8:8:8 in each row. The format number in the request alone
  // decides between table and PWL ramp, so one kind of texture is enough.
  const Row rows[] = {
      {"8888", 6, SwapPostEffect::kNone, false, true},
      {"2_10_10_10", 7, SwapPostEffect::kNone, false, false},
      {"2_10_10_10 as 16_16_16_16", 54, SwapPostEffect::kNone, false, false},
      {"8888 with FXAA", 6, SwapPostEffect::kFxaa, false, false},
      {"8888 with FXAA extreme", 6, SwapPostEffect::kFxaaExtreme, false, false},
      {"8888 with FXAA but no pipelines", 6, SwapPostEffect::kFxaa, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.hide_fxaa) swap().HideFxaa();
    const VkImageView texture = SwapTexture();
    ASSERT_NE(texture, VK_NULL_HANDLE);
    // Starts with the wrong answer, so a refresh that does not set the flag fails the comparison.
    bool is_8_bit = !row.is_8_bit;
    EXPECT_TRUE(Refresh({32, 32, 32, 32, row.format, texture, row.effect, false, false}, is_8_bit));
    EXPECT_EQ(is_8_bit, row.is_8_bit);
  }
}

// Reaches the hooks as their user pointer. The test sets draw to choose between drawing and
// declining, and reads the counts and the copied contexts after the swap.
struct NativeCalls {
  bool draw = true;
  int renders = 0;
  int post_processes = 0;
  graphics::NativeGuestOutputRenderContext render_context;
  graphics::NativeGuestOutputRenderContext post_context;
  bool post_had_cmd = false;
};

// Clears the frame's output, leaving it as a native frame must.
void ClearOutput(const graphics::NativeGuestOutputRenderContext& context, const float (&rgba)[4]) {
  context.cmd->ClearColor(context.output, rgba);
  // The transition belongs to the job of whoever fills the output: the presenter samples the image
  // afterwards, and the submission test finds it in the shader-read layout.
  context.cmd->TransitionTexture(context.output, graphics::nrhi::ResourceState::kRenderTarget,
                                 graphics::nrhi::ResourceState::kGuestOutput);
}

// Draws (a green clear) or declines.
bool RecordingRenderer(const graphics::NativeGuestOutputRenderContext& context, void* user) {
  auto& calls = *static_cast<NativeCalls*>(user);
  ++calls.renders;
  // Copied before the decision to draw, so the test can also look at the sizes offered for a frame
  // that was declined.
  calls.render_context = context;
  // Returning false hands the frame back to the emulated path, and nothing may have been recorded
  // into the output by then.
  if (!calls.draw || !context.cmd || !context.output) return false;
  ClearOutput(context, {0.0f, 1.0f, 0.0f, 1.0f});
  return true;
}

// Clears the output it is given to a known colour.
void ClearingPostProcessor(const graphics::NativeGuestOutputRenderContext& context, void* user) {
  auto& calls = *static_cast<NativeCalls*>(user);
  ++calls.post_processes;
  calls.post_context = context;
  calls.post_had_cmd = context.cmd && context.output;
  if (!calls.post_had_cmd) return;
  // These fractions are 51, 102 and 153 of 255, or 0x336699. A frame that only went through the
  // ramp has a different colour, so the captured pixel tells whether this ran.
  ClearOutput(context, {0.2f, 0.4f, 0.6f, 1.0f});
}

// A frame the native renderer draws copies no front buffer and runs no
// post-process; one it declines on a widened output fails the refresh and
// keeps the previous image; a requested post-processor runs over the
// copied output in a frame of its own.
TEST_F(VulkanSwapTest, TheNativeRendererReplacesOrLeavesTheEmulatedFrame) {
  NativeCalls calls;
  graphics::SetNativeGuestOutputRenderer(RecordingRenderer, &calls);
  graphics::SetNativeGuestOutputPostProcessor(ClearingPostProcessor, &calls);
  graphics::RequestNativeGuestOutputPostProcess(true);
  const auto table = TestTable();
  SetTable(table);
  SetFrontBuffer8888(64, 32, std::vector<std::uint32_t>(64 * 32, 0x336699));
  qel::system::X_VIDEO_MODE mode;
  graphics::QueryGuestVideoMode(mode);
  {
    SCOPED_TRACE("drawn natively");
    Swap(64, 32);
    EXPECT_EQ(calls.renders, 1);
    EXPECT_EQ(calls.post_processes, 0);
    const auto& c = calls.render_context;
    EXPECT_EQ(c.api, graphics::NativeGuestOutputRenderContext::kApiVulkan);
    EXPECT_EQ(c.output_width, 64u);
    EXPECT_EQ(c.output_height, 32u);
    EXPECT_EQ(c.display_width, std::uint32_t(mode.display_width));
    EXPECT_EQ(c.display_height, std::uint32_t(mode.display_height));
    EXPECT_NE(c.device, nullptr);
    EXPECT_EQ(c.device, processor_->native_rhi_device());
    EXPECT_NE(c.cmd, nullptr);
    EXPECT_NE(c.output, nullptr);
    // The ramp was never needed, and the image is the renderer's.
    EXPECT_EQ(processor_->gamma_ramp_upload_count(), 0u);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(CapturedPixel(image, 10, 10), 0x00FF00u);
  }
  {
    SCOPED_TRACE("declined on a widened output");
    // An aspect of 3 turns the 32 lines of the output into a width of 96. The emulated frame has
    // no such width to offer, so declining leaves nothing to show.
    graphics::SetNativeGuestOutputWideAspect(3.0);
    calls.draw = false;
    Swap(64, 32);
    EXPECT_EQ(calls.renders, 2);
    EXPECT_EQ(calls.render_context.output_width, 96u);
    EXPECT_EQ(calls.render_context.display_width, 96u);
    EXPECT_EQ(calls.render_context.display_height, 32u);
    EXPECT_EQ(calls.post_processes, 0);
    EXPECT_EQ(processor_->gamma_ramp_upload_count(), 0u);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    // The refresh failed, so the presenter keeps the green 64-wide image of the frame before.
    EXPECT_EQ(image.width, 64u) << "the failed refresh replaced the image";
    EXPECT_EQ(CapturedPixel(image, 10, 10), 0x00FF00u);
  }
  {
    SCOPED_TRACE("declined, then post-processed");
    // The renderer declined the latest frame: no widening any more.
    Swap(64, 32);
    EXPECT_EQ(calls.renders, 3);
    // The first upload of this test: neither the native frame nor the failed one had a use for the
    // ramp.
    EXPECT_EQ(processor_->gamma_ramp_upload_count(), 1u);
    ASSERT_EQ(calls.post_processes, 1);
    EXPECT_TRUE(calls.post_had_cmd);
    EXPECT_EQ(calls.post_context.api, graphics::NativeGuestOutputRenderContext::kApiVulkan);
    EXPECT_EQ(calls.post_context.output_width, 64u);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    ASSERT_EQ(image.width, 64u);
    // The front buffer holds this same value, but the ramp turns it into 0x26CCC0. Finding
    // 0x336699 therefore means that the post-processor's clear came after the copy.
    EXPECT_TRUE(qel::test::ColourNear(CapturedPixel(image, 10, 10), 0x336699, 1))
        << fmt::format("{:06X}", CapturedPixel(image, 10, 10));
  }
  {
    SCOPED_TRACE("not requested");
    graphics::RequestNativeGuestOutputPostProcess(false);
    Swap(64, 32);
    EXPECT_EQ(calls.post_processes, 1);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    // With the request withdrawn, the ramp's colour is seen again and the count of post-processed
    // frames stays at 1.
    EXPECT_TRUE(qel::test::ColourNear(CapturedPixel(image, 10, 10), TableModel(table, 0x336699), 1));
  }
}

// The submission callback, as the program's VR bridge uses it.
struct SubmissionCall {
  // The context is stored by value, and the two flags below are taken at the moment of the call,
  // since the processor's state has moved on when the test reads them.
  graphics::NativeGuestOutputRenderContext context;
  bool submitted = false;
  // The frame's submission was closed, and the native device existed.
  bool submission_closed = false;
  bool device_alive = false;
};
// The callback has no user pointer, so the test passes its list and processor through these two. A
// null list makes RecordSubmission ignore the call.
std::vector<SubmissionCall>* submission_calls = nullptr;
const VulkanCommandProcessor* submission_processor = nullptr;

void RecordSubmission(const graphics::NativeGuestOutputRenderContext& context, bool submitted) {
  if (!submission_calls) return;
  submission_calls->push_back({context, submitted, !submission_processor->submission_open(),
                               submission_processor->native_rhi_device() != nullptr});
}

// After a frame the renderer drew, the callback hears true once the frame
// is submitted; after one it declined, false; at the context's shutdown an
// all-zero context while the native device still exists.
TEST_F(VulkanSwapTest, TheSubmissionCallbackFollowsEachNativeFrame) {
  NativeCalls calls;
  std::vector<SubmissionCall> submissions;
  submission_calls = &submissions;
  submission_processor = processor_.get();
  graphics::SetNativeGuestOutputRenderer(RecordingRenderer, &calls);
  graphics::SetNativeGuestOutputSubmissionCallback(RecordSubmission);
  SetTable(TestTable());
  SetFrontBuffer8888(64, 32, std::vector<std::uint32_t>(64 * 32, 0x336699));
  Swap(64, 32);
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_TRUE(submissions[0].submitted);
  EXPECT_TRUE(submissions[0].submission_closed);
  EXPECT_EQ(submissions[0].context.api, graphics::NativeGuestOutputRenderContext::kApiVulkan);
  EXPECT_EQ(submissions[0].context.device, processor_->native_rhi_device());
  // The same texture the renderer was given: the callback reads the finished frame itself.
  EXPECT_EQ(submissions[0].context.output, calls.render_context.output);
  EXPECT_EQ(submissions[0].context.output_width, 64u);
  // The output the callback reads is the one the frame left readable.
  graphics::vulkan::NativeRhiVulkanImage output;
  ASSERT_TRUE(graphics::vulkan::GetNativeRhiVulkanImage(submissions[0].context.output, &output));
  EXPECT_EQ(output.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

  calls.draw = false;
  Swap(64, 32);
  ASSERT_EQ(submissions.size(), 2u);
  // A declined frame is reported too, with a valid device, so that the listener can tell it from
  // the shutdown call with its null device.
  EXPECT_FALSE(submissions[1].submitted);
  EXPECT_EQ(submissions[1].context.device, processor_->native_rhi_device());

  // The steps of TearDown are done by hand, because the third call is made by ShutdownContext and
  // has to be checked within the test.
  processor_->SubmitBarriers(true);
  if (processor_->submission_open()) processor_->EndSubmission(false);
  EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  swap().RestorePipelines();
  processor_->ShutdownContext();
  // Keeps TearDown from shutting the context down a second time.
  started_ = false;
  // Removed only after the shutdown, which still has to reach it. The list is a local of this
  // test, so the pointer to it is cleared as well.
  graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
  submission_calls = nullptr;
  ASSERT_EQ(submissions.size(), 3u);
  EXPECT_FALSE(submissions[2].submitted);
  EXPECT_EQ(submissions[2].context.device, nullptr);
  EXPECT_EQ(submissions[2].context.output, nullptr);
  EXPECT_EQ(submissions[2].context.output_width, 0u);
  EXPECT_TRUE(submissions[2].device_alive);
}

// With 60 summaries left and an interval of 30 the summary comes at 60 and
// 30 (and on a frame with placeholders), with the frame's counters and
// resolves; every swap counts down to 0.
TEST_F(VulkanSwapTest, TheFrameSummaryComesAtTheIntervalUntilTheCountRunsOut) {
  ScopedSetting summaries("vulkan_debug_log_frame_summaries_remaining", "60");
  ScopedSetting interval("vulkan_debug_frame_summary_interval_frames", "30");
  SetTable(TestTable());
  SetFrontBuffer8888(32, 32, Gradient(32, 32));
  constexpr const char* kSummary = "Vulkan debug frame summary: ";
  LogCapture log;
  // Counts from 60 down to 0 and then goes on for two more swaps. Those two must give no summary
  // and leave the count at 0, although 0 is also a multiple of 30.
  for (int swaps = 0; swaps < 62; ++swaps) {
    const std::int32_t remaining = QEL_FLAG(vulkan_debug_log_frame_summaries_remaining);
    SCOPED_TRACE(remaining);
    // Opened ahead of the swap so that the counters, the resolves and the placeholder mark below
    // belong to the frame that Swap will end and report.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const std::uint64_t frame = processor_->GetCurrentFrame();
    if (remaining == 60) {
      // Counted by the draw path and the resolves.
      processor_->debug_frame_counters().draws = 5;
      processor_->debug_frame_counters().copy_resolves = 2;
      swap().RecordResolve(0x100000, 0x2000, false);
      // The scaled resolve adds to the count of scaled ranges and gets an s after its length.
      // Together the two make 0x2000 + 0x1000 = 12288 bytes, as the line below expects.
      swap().RecordResolve(0x200000, 0x1000, true);
    }
    if (remaining == 45) swap().SetFramePlaceholderDrawsUsed();
    log.Clear();
    Swap(32, 32);
    const int lines = log.Count(spdlog::level::warn, kSummary, "gpu");
    if (remaining == 60) {
      ASSERT_EQ(lines, 1);
      EXPECT_EQ(log.Count(fmt::format(
                    "Vulkan debug frame summary: frame={}, remaining=60, frontbuffer=00C00000 "
                    "32x32, draws=5, copy_resolves=2, raster=0, color=0, depth_stencil=0, "
                    "textured=0, memexport=0, no_effect=0, placeholder=0, resolve_ranges=2, "
                    "scaled_resolve_ranges=1, resolve_bytes=12288, resolve0=00100000+2000, "
                    "resolve1=00200000+1000s, resolve2=00000000+0, resolve3=00000000+0, "
                    "resolve4=00000000+0, resolve5=00000000+0, skip_present=false",
                    frame)),
                1);
    } else if (remaining == 45) {
      // 45 is not a multiple of 30: the placeholder mark alone brings this line.
      EXPECT_EQ(lines, 1);
      EXPECT_EQ(log.Count("skip_present=true"), 1);
    } else if (remaining == 30) {
      EXPECT_EQ(lines, 1);
      // A frame of its own: nothing counted.
      EXPECT_EQ(log.Count("draws=0, copy_resolves=0"), 1);
      EXPECT_EQ(log.Count("resolve_ranges=0, scaled_resolve_ranges=0, resolve_bytes=0,"), 1);
    } else {
      EXPECT_EQ(lines, 0);
    }
    EXPECT_EQ(QEL_FLAG(vulkan_debug_log_frame_summaries_remaining), std::max(remaining - 1, 0));
  }
}

// The stand-in management library, loaded by its path so that the
// telemetry's look-up by name finds it; false when the process already
// looked without it.
bool LoadStandInManagementLibrary() {
  // Static, so the library is loaded once and stays loaded for the process. RTLD_GLOBAL and the
  // early load let a later look-up by name get this copy.
  static void* library = dlopen(QEL_FAKE_NVML_PATH, RTLD_NOW | RTLD_GLOBAL);
  return library && (qel::graphics::testing::NvmlLoadAttempts() == 0 ||
                     qel::graphics::SampleGpuClocks().valid);
}

// Every 15th swap samples the clocks; a line comes for the first sample, a
// changed performance state or a large clock step; an invalid sample turns
// sampling off for the run.
TEST_F(VulkanSwapTest, ClockTelemetrySamplesEvery15SwapsAndStopsOnAnInvalidSample) {
  if (!LoadStandInManagementLibrary()) {
    GTEST_SKIP() << "this process looked for the management library before the stand-in";
  }
  // Far more than the 105 swaps of this test, so no line can come from the interval itself. Each
  // one expected below has a change as its reason.
  ScopedSetting interval("vulkan_gpu_clock_log_interval_frames", "1000");
  SetTable(TestTable());
  SetFrontBuffer8888(32, 32, Gradient(32, 32));
  struct Sample {
    const char* name;
    const char* pstate;
    const char* sm_clock;
    bool fail;
    std::string line;  // empty: none
  };
  // The step from 1500 to 1700 MHz is small enough for no line. The fall to 1100 is 600 from the
  // last sample and 400 from the last one logged, and it does give a line.
  const Sample samples[] = {
      {"first", "2", "1500", false,
       "Vulkan GPU clocks: sm=1500MHz mem=0MHz pstate=P2 util=37% memutil=12% "
       "throttle=0x100000004"},
      {"unchanged", "2", "1500", false, ""},
      {"P-state change", "3", "1500", false, "pstate=P3"},
      {"small clock step", "3", "1700", false, ""},
      {"large clock step", "3", "1100", false, "sm=1100MHz"},
      {"invalid", "3", "1100", true, ""},
      {"sampling is off", "5", "300", false, ""},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.name);
    setenv("QEL_FAKE_NVML_PSTATE", sample.pstate, 1);
    setenv("QEL_FAKE_NVML_SM_CLOCK", sample.sm_clock, 1);
    if (sample.fail) setenv("QEL_FAKE_NVML_FAIL_SM_CLOCK", "1", 1);
    LogCapture log;
    // One sampling swap, then 14 that only count.
    for (int i = 0; i < 15; ++i) Swap(32, 32);
    // Lifted right away, so the last row would give a valid sample with a new performance state.
    // That it logs nothing shows that sampling is really off.
    unsetenv("QEL_FAKE_NVML_FAIL_SM_CLOCK");
    EXPECT_EQ(log.Count(spdlog::level::info, "Vulkan GPU clocks: ", "gpu"),
              sample.line.empty() ? 0 : 1);
    if (!sample.line.empty()) {
      EXPECT_EQ(log.Count(sample.line), 1);
    }
    // The invalid sample sets the interval to 0, and it stays there for the row after it. The
    // scoped setting puts the earlier value back at the end of the test.
    EXPECT_EQ(QEL_FLAG(vulkan_gpu_clock_log_interval_frames),
              sample.fail || std::string(sample.name) == "sampling is off" ? 0 : 1000);
  }
  unsetenv("QEL_FAKE_NVML_PSTATE");
  unsetenv("QEL_FAKE_NVML_SM_CLOCK");
}

// On a device whose image views cannot swizzle, a source that needs red
// and blue exchanged goes through the red/blue-swap shaders, and only
// then; a device that swizzles never uses them.
class VulkanSwapStandInTest : public qel::test::VulkanTest {
 protected:
  void TearDown() override {
    if (processor_) {
      processor_->AwaitAllQueueOperationsCompletion();
      static_cast<SwapTestProcessor&>(*processor_).RestorePipelines();
      processor_->ShutdownContext();
    }
    // The processor was built on the system and is released before it.
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // May be called once per row: it first takes down the processor of the row before. The device
  // list must be in place before MakeProvider, which chooses from it. Asserts here return only
  // from Start, so callers check HasFatalFailure.
  void Start(bool portability, std::vector<VkMemoryPropertyFlags> memory_types = {}) {
    if (processor_) {
      static_cast<SwapTestProcessor&>(*processor_).RestorePipelines();
      processor_->ShutdownContext();
    }
    processor_.reset();
    system_.reset();
    qel::test::StandInPhysicalDevice device = qel::test::StandInPhysicalDevice::Capable(
        "Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // With this extension present and its swizzle feature not granted, the device counts as unable
    // to swizzle in image views. The last assertion of Start checks that this took hold.
    if (portability) device.extensions.push_back("VK_KHR_portability_subset");
    if (!memory_types.empty()) {
      device.memory_properties.memoryTypeCount = std::uint32_t(memory_types.size());
      for (std::size_t i = 0; i < memory_types.size(); ++i) {
        // The second member is the heap, so the given types all lie in heap 0.
        device.memory_properties.memoryTypes[i] = {memory_types[i], 0};
      }
    }
    qel::test::VulkanStandIn::Get().SetDevices({device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<SwapTestProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_EQ(processor_->GetVulkanDevice()->properties().imageViewFormatSwizzle, !portability);
  }
  SwapTestProcessor& swap() { return static_cast<SwapTestProcessor&>(*processor_); }
  // Handles the stand-in device makes (its objects hold nothing, and go
  // with it).
  VkImage MakeImage() {
    const auto& device = *processor_->GetVulkanDevice();
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VulkanPresenter::kGuestOutputFormat;
    info.extent = {32, 32, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImage image = VK_NULL_HANDLE;
    EXPECT_EQ(device.functions().vkCreateImage(device.device(), &info, nullptr, &image),
              VK_SUCCESS);
    return image;
  }
  VkImageView MakeView(VkImage image) {
    const auto& device = *processor_->GetVulkanDevice();
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = VulkanPresenter::kGuestOutputFormat;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    EXPECT_EQ(device.functions().vkCreateImageView(device.device(), &info, nullptr, &view),
              VK_SUCCESS);
    return view;
  }
  // The pipelines the refresh bound.
  std::vector<std::uint64_t> Refresh(const qel::test::TestCommandProcessor::SwapRefresh& refresh) {
    qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
    // The recorded calls pile up over the whole test, so the ones made by this refresh are those
    // past this position.
    const std::size_t before = stand_in.Calls("vkCmdBindPipeline").size();
    const VkImage image = MakeImage();
    bool is_8_bit = false;
    RefreshContext context(is_8_bit, image, MakeView(image), ++version_, false);
    EXPECT_TRUE(processor_->RefreshGuestOutputForSwap(refresh, context));
    std::vector<std::uint64_t> bound;
    const auto calls = stand_in.Calls("vkCmdBindPipeline");
    for (std::size_t i = before; i < calls.size(); ++i) {
      // vkCmdBindPipeline takes the command buffer first, so the pipeline is the second handle.
      if (calls[i].handles_in.size() >= 2) bound.push_back(calls[i].handles_in[1]);
    }
    return bound;
  }
  static bool Has(const std::vector<std::uint64_t>& bound, VkPipeline pipeline) {
    // A null pipeline counts as not bound, so a member that was hidden or never created cannot
    // match by accident.
    return pipeline && std::find(bound.begin(), bound.end(), std::uint64_t(pipeline)) !=
                           bound.end();
  }

  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<qel::test::TestCommandProcessor> processor_;
  std::uint64_t version_ = 0;
};

TEST_F(VulkanSwapStandInTest, RedBlueShadersRunExactlyWhenTheSourceNeedsThem) {
  VulkanCommandProcessor::ResetSwapDiagnostics();
  ASSERT_TRUE(memory_.ok());
  enum Path { kCompute, kGraphics, kFxaa };
  struct Row {
    const char* name;
    bool portability;
    bool red_blue;
    std::uint32_t format;
    Path path;
    // Index among swap_pipelines() or, with red_blue_pipeline,
    // swap_red_blue_fallback_pipelines().
    bool red_blue_pipeline;
    std::size_t index;
  };
  // On a device that swizzles, an exchange is done by the image view, so the last two rows expect
  // the ordinary pipelines although red_blue is set.
  const Row rows[] = {
      {"compute, exchanged", true, true, 6, kCompute, true, 2},
      {"compute PWL, exchanged", true, true, 7, kCompute, true, 3},
      {"compute, in order", true, false, 6, kCompute, false, 4},
      {"graphics, exchanged", true, true, 6, kGraphics, true, 0},
      {"graphics PWL, exchanged", true, true, 54, kGraphics, true, 1},
      {"graphics, in order", true, false, 6, kGraphics, false, 0},
      {"FXAA, exchanged", true, true, 6, kFxaa, true, 4},
      {"FXAA PWL, in order", true, false, 7, kFxaa, false, 7},
      {"swizzling device, exchanged", false, true, 6, kCompute, false, 4},
      {"swizzling device, graphics, exchanged", false, true, 6, kGraphics, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.portability);
    if (HasFatalFailure()) return;
    if (row.path == kGraphics) {
      // Both kinds of compute pipeline have to go, since the exchanged rows would otherwise take
      // the red/blue compute one. Start made a new processor, so the rows after this are not
      // affected.
      swap().HideComputeGamma();
      swap().HideRedBlueComputeGamma();
    }
    const VkImage source = MakeImage();
    LogCapture log;
    const std::vector<std::uint64_t> bound =
        Refresh({32, 32, 32, 32, row.format, MakeView(source),
                 row.path == kFxaa ? SwapPostEffect::kFxaa : SwapPostEffect::kNone, row.red_blue,
                 false});
    const auto normal = processor_->swap_pipelines();
    const auto red_blue = processor_->swap_red_blue_fallback_pipelines();
    const VkPipeline expected = row.red_blue_pipeline ? red_blue[row.index] : normal[row.index];
    ASSERT_NE(expected, VK_NULL_HANDLE);
    EXPECT_TRUE(Has(bound, expected));
    // No gamma pipeline of the other kind.
    for (std::size_t i = 0; i < 8; ++i) {
      // Skips the one that should be bound. The loop stops before index 8, the FXAA filter, which
      // runs as a pass of its own after gamma and is checked separately below.
      if (!row.red_blue_pipeline && i == row.index) continue;
      EXPECT_FALSE(Has(bound, normal[i])) << "normal " << i;
    }
    for (std::size_t i = 0; i < red_blue.size(); ++i) {
      if (row.red_blue_pipeline && i == row.index) continue;
      EXPECT_FALSE(Has(bound, red_blue[i])) << "red/blue " << i;
    }
    EXPECT_EQ(Has(bound, normal[8]), row.path == kFxaa);
    // Expected for the first graphics row with an exchange only: the diagnostics were reset once
    // before the loop, so the PWL row after it takes the same fallback without a second warning.
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "the compute fallback pipeline is unavailable; falling back to graphics "
                        "presentation path"),
              row.path == kGraphics && row.red_blue && row.portability &&
                      std::string(row.name) == "graphics, exchanged"
                  ? 1
                  : 0);
  }
}

// With an upload buffer the ramp is copied into the one device-local area
// once per change.
TEST_F(VulkanSwapStandInTest, AnUploadBufferFeedsTheOneRampArea) {
  VulkanCommandProcessor::ResetSwapDiagnostics();
  ASSERT_TRUE(memory_.ok());
  // The device-local type cannot be written by the host and the host-visible one is not
  // device-local. This split is what makes the processor create an upload buffer.
  Start(false, {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT});
  if (HasFatalFailure()) return;
  ASSERT_NE(processor_->gamma_ramp_upload_buffer(), VK_NULL_HANDLE);
  const VkImage source = MakeImage();
  const VkImageView source_view = MakeView(source);
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  auto copies = [&] {
    int count = 0;
    for (const auto& call : stand_in.Calls("vkCmdCopyBuffer")) {
      // The handles of vkCmdCopyBuffer are the command buffer, the source and the destination.
      // Only copies from the upload buffer into the ramp buffer are counted.
      count += call.handles_in.size() >= 3 &&
               call.handles_in[1] == std::uint64_t(processor_->gamma_ramp_upload_buffer()) &&
               call.handles_in[2] == std::uint64_t(processor_->gamma_ramp_buffer());
    }
    return count;
  };
  struct Step {
    const char* name;
    bool change;
    int copies;
  };
  // The first frame copies without a write from the test, because the ramp's initial contents have
  // not been uploaded yet.
  const Step steps[] = {{"first", false, 1}, {"unchanged", false, 0}, {"changed", true, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) {
      processor_->WriteRegister(graphics::DC_LUT_WRITE_EN_MASK, 7);
      processor_->WriteRegister(graphics::DC_LUT_RW_INDEX, 3);
      processor_->WriteRegister(graphics::DC_LUT_30_COLOR, 0x12345678);
    }
    const int before = copies();
    ASSERT_TRUE(processor_->BeginSubmission(true));
    Refresh({32, 32, 32, 32, 6, source_view, SwapPostEffect::kNone, false, false});
    EXPECT_EQ(copies() - before, step.copies);
    // The copy is made by the GPU in command order, so one area is enough and its index stays 0
    // even after a change.
    EXPECT_EQ(processor_->gamma_ramp_256_entry_table_current_frame(), 0u);
  }
}

// A resolve at 2 x 2 into the front buffer, then the swap: the texture is
// 320 x 64 scaled (160 x 32 at guest resolution), so a packet of 80 x 32
// shows 160 x 64 of it, and a packet of 0 x 0 all of it.
class VulkanScaledSwapTest : public VulkanSwapTest {
 protected:
  // SetUp reads this for both axes, so a guest pixel becomes 2 x 2 host pixels.
  const char* Scale() const override { return "2"; }
};

TEST_F(VulkanScaledSwapTest, TheShownSizeFollowsTheResolutionScale) {
  if (!processor_->texture_cache()->scaled_resolve_buffer()) {
    GTEST_SKIP() << "no scaled resolve buffer on this device";
  }
  constexpr std::uint32_t kVertexAddress = 0x8000, kFrontBuffer = 0x400000, kBase = 300;
  auto write = [&](std::uint32_t index, std::uint32_t value) {
    processor_->WriteRegister(index, value);
  };
  // The copy's rectangle from vertex fetch constant 0: 160 x 32.
  write(graphics::PA_SU_VTX_CNTL, 1);
  write(graphics::PA_CL_VTE_CNTL, (1u << 2) | (1u << 3));
  write(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
  write(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
  write(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
  write(graphics::PA_CL_VPORT_YSCALE, std::bit_cast<std::uint32_t>(32.0f));
  // The copy's vertices and the front buffer's texture use the same registers. The resolve must
  // therefore be finished before the texture's words are written over these further down.
  write(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
  write(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
  // Three corners as x and y: (0, 0), (160, 0) and (0, 32). The fourth follows from them. The
  // floats are stored in the guest's byte order.
  const float rectangle[6] = {0, 0, 160, 0, 0, 32};
  for (int i = 0; i < 6; ++i) {
    qel::StoreBigEndian(memory_->TranslatePhysical(kVertexAddress + 4 * i),
                        std::bit_cast<std::uint32_t>(rectangle[i]));
  }
  // An 8:8:8:8 target cleared to a, host pixel column 5 to b.
  write(graphics::RB_SURFACE_INFO, 160);
  write(graphics::RB_COLOR_INFO, kBase);
  const auto shader = qel::test::MakeAnalyzedShader(qel::test::ucode::Program().Build());
  auto& cache = *processor_->render_target_cache();
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(cache.Update(true, 0, 0xF, *shader));
  // The clears below act on the attachments of the running render pass, so the pass has to be
  // entered first.
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(cache.last_update_render_pass(),
                                                                cache.last_update_framebuffer());
  VkClearAttachment clear = {};
  clear.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
  // These are 51, 102 and 153 of 255, or 0x336699, the colour behind a further down.
  clear.clearValue.color = {{0.2f, 0.4f, 0.6f, 1.0f}};
  VkClearRect rect = {};
  rect.layerCount = 1;
  rect.rect.extent = cache.last_update_framebuffer()->host_extent;
  processor_->deferred_command_buffer().CmdVkClearAttachments(1, &clear, 1, &rect);
  clear.clearValue.color = {{1.0f, 1.0f, 0.0f, 1.0f}};
  // Guest column 2 covers the host columns 4 and 5. Colouring only 5 makes a line half a guest
  // pixel wide, which is lost or doubled if the resolve or the swap falls back to guest
  // resolution.
  rect.rect.offset = {5, 0};
  rect.rect.extent.width = 1;
  processor_->deferred_command_buffer().CmdVkClearAttachments(1, &clear, 1, &rect);
  write(graphics::RB_COPY_CONTROL, 0);
  write(graphics::RB_COPY_DEST_BASE, kFrontBuffer);
  write(graphics::RB_COPY_DEST_PITCH, 160 | (32u << 16));
  write(graphics::RB_COPY_DEST_INFO, std::uint32_t(TextureFormat::k_8_8_8_8) << 7);
  std::uint32_t address = 0, length = 0;
  ASSERT_TRUE(cache.Resolve(memory_.memory(), *processor_->shared_memory(),
                            *processor_->texture_cache(), address, length, false));
  // An empty resolve would leave nothing in the front buffer, and the later colour checks would
  // fail without saying why.
  ASSERT_NE(length, 0u);

  // The front buffer as the guest describes it: tiled, at guest resolution.
  const qel::test::TextureFetchBuilder fetch = qel::test::TextureFetchBuilder()
                                                   .Format(TextureFormat::k_8_8_8_8)
                                                   .Tiled(true)
                                                   .Pitch(160 / 32)
                                                   .Endianness(graphics::xenos::Endian::kNone)
                                                   .BaseAddress(kFrontBuffer)
                                                   .Size2D(160, 32)
                                                   .Swizzle(kIdentitySwizzle);
  std::uint32_t fetch_words[6];
  std::memcpy(fetch_words, &fetch.fetch(), sizeof(fetch_words));
  for (std::uint32_t i = 0; i < 6; ++i) {
    write(graphics::SHADER_CONSTANT_FETCH_00_0 + i, fetch_words[i]);
  }
  const auto table = TestTable();
  SetTable(table);
  const std::uint32_t a = TableModel(table, 0x336699), b = TableModel(table, 0xFFFF00);
  struct Row {
    std::uint32_t packet_width, packet_height, width, height;
  };
  // The packet counts guest pixels: 80 x 16 is doubled to 160 x 32, and 160 x 32 gives the full
  // 320 x 64, as does 0 x 0.
  const Row rows[] = {{80, 16, 160, 32}, {0, 0, 320, 64}, {160, 32, 320, 64}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}x{}", row.packet_width, row.packet_height));
    Swap(row.packet_width, row.packet_height);
    qel::ui::RawImage image;
    ASSERT_TRUE(Capture(image));
    ASSERT_EQ(image.width, row.width);
    ASSERT_EQ(image.height, row.height);
    // The line is expected at column 5 for each of the sizes, since a smaller packet cuts the
    // picture at the right and the bottom and does not shrink it.
    EXPECT_EQ(CountOff(image, row.width, row.height,
                       [&](std::uint32_t x, std::uint32_t) { return x == 5 ? b : a; }),
              0u);
  }
}

}  // namespace
