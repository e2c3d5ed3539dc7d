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
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/nvidia_app_profile.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/ui/raw_image.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/paint_harness.h"
#include "qel_test/texture_fetch_builder.h"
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

constexpr std::uint32_t kCommittedBytes = 16 * 1024 * 1024;
constexpr std::uint32_t kFrontBufferPtr = 0x00C00000;
constexpr std::uint32_t kIdentitySwizzle = 0 | (1 << 3) | (2 << 6) | (3 << 9);

void IgnoreGpuLoss(bool, bool) {}

// A processor whose swap pipelines a test may hide, as failed creations
// leave them; they come back before shutdown destroys them.
class SwapTestProcessor : public qel::test::TestCommandProcessor {
 public:
  using TestCommandProcessor::TestCommandProcessor;
  void HideComputeGamma() {
    Hide(swap_apply_gamma_table_compute_pipeline_);
    Hide(swap_apply_gamma_pwl_compute_pipeline_);
  }
  void HideFxaa() {
    Hide(swap_fxaa_pipeline_);
    Hide(swap_fxaa_extreme_pipeline_);
  }
  void RestorePipelines() {
    for (auto& [pipeline, value] : hidden_) *pipeline = value;
    hidden_.clear();
  }
  void RecordResolve(std::uint32_t address, std::uint32_t length, bool scaled) {
    DebugRecordResolve(address, length, scaled);
  }

 private:
  void Hide(VkPipeline& pipeline) {
    hidden_.push_back({&pipeline, pipeline});
    pipeline = VK_NULL_HANDLE;
  }
  std::vector<std::pair<VkPipeline*, VkPipeline>> hidden_;
};

// The tests' 256-entry ramp: red bits 20-29, green 10-19, blue 0-9, each
// channel distinct.
std::array<std::uint32_t, 256> TestTable(std::uint32_t seed = 0) {
  std::array<std::uint32_t, 256> table;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t red = (i * 3 + 1 + seed) & 0x3FF;
    const std::uint32_t green = (1023 - i * 2) & 0x3FF;
    const std::uint32_t blue = (i * 5 + 7) & 0x3FF;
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
      const std::uint32_t base = i * 448 + c * 64;
      const std::uint32_t delta = 448 + c * 64;
      pwl[i * 3 + c] = base | (delta << 16);
    }
  }
  return pwl;
}

std::uint8_t Unorm10To8(std::uint32_t code) {
  return std::uint8_t(float(code) * (255.0f / 1023.0f) + 0.5f);
}

// 0xRRGGBB after the table.
std::uint32_t TableModel(const std::array<std::uint32_t, 256>& table, std::uint32_t rgb) {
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
    const std::uint32_t segment = pwl[(codes[c] >> 3) * 3 + c];
    const float value =
        float(segment & 0xFFFF) + float(codes[c] & 7) * float(segment >> 16) * 0.125f;
    const float unorm = std::clamp(value * 1.52737048e-05f, 0.0f, 1.0f);
    const auto code = std::uint32_t(std::lround(unorm * 1023.0f));
    result |= std::uint32_t(Unorm10To8(code)) << (16 - 8 * c);
  }
  return result;
}

std::uint32_t CapturedPixel(const qel::ui::RawImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.data[y * image.stride + x * 4];
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}

class VulkanSwapTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    VulkanCommandProcessor::ResetSwapDiagnostics();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
    processor_ = std::make_unique<SwapTestProcessor>(system_.get(), nullptr);
    auto* provider = static_cast<qel::ui::vulkan::VulkanProvider*>(system_->provider());
    samplers_ = UISamplers::Create(provider->vulkan_device());
    ASSERT_NE(samplers_, nullptr);
    auto presenter =
        VulkanPresenter::Create(IgnoreGpuLoss, provider->vulkan_device(), samplers_.get());
    ASSERT_NE(presenter, nullptr);
    presenter_ = presenter.get();
    system_->SetPresenter(std::move(presenter));
    ASSERT_TRUE(processor_->SetupContext());
    started_ = true;
  }
  void TearDown() override {
    graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    graphics::SetNativeGuestOutputPostProcessor(nullptr, nullptr);
    graphics::RequestNativeGuestOutputPostProcess(false);
    graphics::SetNativeGuestOutputWideAspect(0.0);
    if (started_) {
      if (processor_->submission_open()) {
        processor_->SubmitBarriers(true);
        processor_->EndSubmission(false);
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      swap().RestorePipelines();
      processor_->ShutdownContext();
    }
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
    next_address_ += (width * height * 4 + 0xFFFF) & ~0xFFFFu;
    ASSERT_LE(next_address_, kCommittedBytes);
    std::memcpy(memory_->TranslatePhysical(address), words.data(), words.size() * 4);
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
      words[i] = ((rgb[i] >> 16) & 0xFF) | (rgb[i] & 0xFF00) | ((rgb[i] & 0xFF) << 16) |
                 0xFF000000u;
    }
    SetFrontBuffer(TextureFormat::k_8_8_8_8, width, height, words);
  }
  void SetTable(const std::array<std::uint32_t, 256>& table) {
    processor_->WriteRegister(graphics::DC_LUT_WRITE_EN_MASK, 7);
    processor_->WriteRegister(graphics::DC_LUT_RW_INDEX, 0);
    for (std::uint32_t entry : table) processor_->WriteRegister(graphics::DC_LUT_30_COLOR, entry);
  }
  void SetPwl(const std::array<std::uint32_t, 128 * 3>& pwl) {
    processor_->WriteRegister(graphics::DC_LUT_WRITE_EN_MASK, 7);
    processor_->WriteRegister(graphics::DC_LUT_RW_INDEX, 0);
    for (std::uint32_t value : pwl) processor_->WriteRegister(graphics::DC_LUT_PWL_DATA, value);
  }
  void Swap(std::uint32_t width, std::uint32_t height) {
    processor_->IssueSwap(kFrontBufferPtr, width, height);
  }
  // Opens the frame and marks a placeholder draw in it, as the draw path
  // would.
  void PlaceholderFrame() {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    swap().SetFramePlaceholderDrawsUsed();
  }
  bool Capture(qel::ui::RawImage& image) {
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    return presenter_->CaptureGuestOutput(image);
  }
  // The count of pixels off the expected colours by more than 1 per
  // channel; the first few are reported.
  static std::size_t CountOff(const qel::ui::RawImage& image, std::uint32_t width,
                              std::uint32_t height,
                              const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>&
                                  expected) {
    std::size_t off = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t got = CapturedPixel(image, x, y), want = expected(x, y);
        if (qel::test::ColourNear(got, want, 1)) continue;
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
        rgb[y * width + x] = ((x * 4) & 0xFF) << 16 | ((255 - y * 8) & 0xFF) << 8 |
                             ((x * 7 + y * 13) & 0xFF);
      }
    }
    return rgb;
  }

  std::unique_ptr<UISamplers> samplers_;
  VulkanPresenter* presenter_ = nullptr;
  bool started_ = false;
  std::uint32_t next_address_ = 0x100000;
};

TEST(VulkanSwapSize, ThePacketSizeIsScaledByTheResolutionRatio) {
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
    if (graphics_path) swap().HideComputeGamma();
    SetTable(table);
    SetFrontBuffer8888(kWidth, kHeight, rgb);
    const std::uint64_t framebuffers_before =
        qel::test::VulkanStandIn::Get().Uses("vkCreateFramebuffer");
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
  SetTable(TestTable());
  std::vector<std::array<std::uint32_t, 3>> codes(kWidth * kHeight);
  std::vector<std::uint32_t> words(kWidth * kHeight);
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
    codes[i] = {i % 1024, 1023 - (i * 3) % 1024, (i * 37 + 11) % 1024};
    words[i] = codes[i][0] | (codes[i][1] << 10) | (codes[i][2] << 20) | (3u << 30);
  }
  for (bool graphics_path : {false, true}) {
    SCOPED_TRACE(graphics_path ? "graphics" : "compute");
    if (graphics_path) swap().HideComputeGamma();
    SetFrontBuffer(TextureFormat::k_2_10_10_10, kWidth, kHeight, words);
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
  auto shown_colour = [&]() -> std::int64_t {
    qel::ui::RawImage image;
    if (!Capture(image)) return -1;
    return CapturedPixel(image, 3, 3);
  };
  const auto table = TestTable();
  show(0x102030);
  {
    LogCapture log;
    for (int i = 0; i < 120; ++i) {
      PlaceholderFrame();
      Swap(kWidth, kHeight);
    }
    EXPECT_EQ(shown_colour(), -1) << "a placeholder frame was shown";
    EXPECT_EQ(swap().async_placeholder_consecutive_skips(), 120u);
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "Skipping Vulkan frame presentation due to async placeholder draw usage "
                        "in this frame",
                        "gpu"),
              1);
    PlaceholderFrame();
    Swap(kWidth, kHeight);
    EXPECT_EQ(shown_colour(), TableModel(table, 0x102030));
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
  EXPECT_EQ(shown_colour(), TableModel(table, 0x405060));
  EXPECT_EQ(swap().async_placeholder_consecutive_skips(), 1u);

  struct Row {
    const char* name;
    const char* limit;
    const char* async;
    const char* skip;
    bool shown;
  };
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
    for (int i = 0; i < 130; ++i) {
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
  ScopedSetting summaries("vulkan_debug_log_frame_summaries_remaining", "10");
  const std::uint64_t frame = processor_->GetCurrentFrame();
  LogCapture log;
  Swap(32, 32);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "PLLOG_GPU PRESENT: NO PRESENTER");
  EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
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
  processor_->WriteRegister(graphics::DC_LUT_SEQ_COLOR, 0);
  Swap(kWidth, kHeight);
  EXPECT_EQ(processor_->gamma_ramp_upload_count(), uploads + 1);
}

}  // namespace
