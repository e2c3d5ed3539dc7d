// Paints of the Direct3D 12 presenter into real windows on a private X
// server through the layer's swap chain: how it connects, what the window
// shows (against the Vulkan presenter's paint of the same guest output),
// the present arguments, many paints across resizes, and the present
// limiter on a fake clock.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/core/cvar.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_present_limiter.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/log_capture.h"
#include "qel_test/paint_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_guest_output.h"
#include "qel_test/vulkan_stand_in.h"

// Opens a real window, pushes a guest picture through the presenter and checks what comes back:
// swap chain descriptions, log lines, window pixels, present arguments and reported GPU losses. A
// window test calls Open first, then Refresh uploads a picture through Writer, the harness's Paint
// shows it and ReadWhen fetches the window's pixels. The fixture owns the harness, presenter and
// drawers, and Close undoes them in a fixed order so that one test can open several windows in
// turn. The limiter tests need no window: they run PresentLimiter on FakeClock, whose time moves
// only when it is read, slept or yielded on.
QEL_DECLARE_INT32(d3d12_max_frame_latency);

namespace {

using qel::test::CountOff;
using qel::test::FunctionUIDrawer;
using qel::test::PaintHarness;
using qel::test::ScopedSetting;
using qel::test::XvfbDisplay;
using qel::ui::Presenter;
using qel::ui::UIDrawContext;
using qel::ui::d3d12::D3D12Presenter;
using qel::ui::d3d12::PresentLimiter;

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;
// Order is top left, top right, bottom left, bottom right, as the letterbox test's rectangles
// expect.
constexpr std::uint32_t kQuadrantColours[4] = {kRed, kGreen, kBlue, kWhite};

// State shared by the window tests. Open must have succeeded before the helpers that use
// presenter_ are called; Close may be called at any time, also twice or with nothing open.
class D3D12WindowPaintTest : public qel::test::D3D12Test {
 protected:
  void SetUp() override {
    D3D12Test::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before a harness is built on top of it.
    if (HasFatalFailure()) return;
    harness_.emplace();
    // A missing prerequisite skips the test, while a harness that has what it needs but does not
    // run fails it.
    if (harness_->missing()) GTEST_SKIP() << harness_->error();
    ASSERT_TRUE(harness_->running()) << harness_->error();
  }

  // Runs after a failed or skipped SetUp too. The window and presenter go first, then the harness,
  // and last what the base class set up, since each depends on the ones after it.
  void TearDown() override {
    Close();
    harness_.reset();
    D3D12Test::TearDown();
  }

  // Replaces whatever an earlier call opened. The assertions return from this helper only, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Open(std::uint32_t width, std::uint32_t height) {
    Close();
    // Only the first argument of the loss callback is recorded. The callback keeps a pointer to
    // the fixture, which outlives the presenter because Close resets it.
    presenter_ = provider_->CreatePresenter(
        [this](bool is_responsible, bool) { gpu_losses_.push_back(is_responsible); });
    ASSERT_NE(presenter_, nullptr);
    ASSERT_TRUE(harness_->Open(*presenter_, width, height));
  }

  // The presenter was given raw drawer pointers, so they are taken back before the drawers are
  // destroyed. The harness was opened on a reference to the presenter, so its window closes before
  // the presenter is reset. The null checks cover a SetUp that stopped early and a second call.
  void Close() {
    for (auto& drawer : drawers_) {
      if (presenter_) presenter_->RemoveUIDrawerFromUIThread(drawer.get());
    }
    drawers_.clear();
    if (harness_) harness_->Close();
    presenter_.reset();
  }

  // The static cast holds because provider_ is the Direct3D 12 provider; presenter_ must not be
  // null.
  D3D12Presenter& d3d12_presenter() { return static_cast<D3D12Presenter&>(*presenter_); }

  // The drawer stays at one address while drawers_ grows, because the vector holds pointers. The
  // returned reference is good until Close.
  FunctionUIDrawer& AddDrawer(std::function<void(UIDrawContext&)> draw) {
    drawers_.push_back(std::make_unique<FunctionUIDrawer>(std::move(draw)));
    presenter_->AddUIDrawerFromUIThread(drawers_.back().get(), 0);
    return *drawers_.back();
  }

  // The GPU backend's part: 0xRRGGBB widened to 10 bits per component,
  // copied into the slot's texture on the direct queue, waited for.
  qel::test::GuestOutputWriter Writer() {
    return [this](Presenter::GuestOutputRefreshContext& base, std::uint32_t width,
                  std::uint32_t height, const std::vector<std::uint32_t>& pixels) {
      auto& context = static_cast<D3D12Presenter::D3D12GuestOutputRefreshContext&>(base);
      ID3D12Resource* texture = context.GetResource();
      D3D12_RESOURCE_DESC desc = texture->GetDesc();
      // The loops below read exactly width x height pixels and the copy covers the whole texture,
      // so a slot of another size is refused.
      if (desc.Width != width || desc.Height != height) return false;
      D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
      UINT64 total = 0;
      // Rows in an upload buffer are padded to 256 bytes: a 160 pixel row is 640 bytes of data but
      // takes 768. The total and the row pitch must therefore come from the footprint and not from
      // the width.
      device()->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
      ID3D12Resource* upload =
          CreateBuffer(D3D12_HEAP_TYPE_UPLOAD, total, D3D12_RESOURCE_STATE_GENERIC_READ);
      if (!upload) return false;
      void* mapping = nullptr;
      upload->Map(0, nullptr, &mapping);
      // Adding 127, half the divisor rounded down, rounds to the nearest step: 0 stays 0, 128
      // becomes 131071 / 255 = 514 and 255 becomes 1023.
      auto widen = [](std::uint32_t component) { return (component * 1023 + 127) / 255; };
      for (std::uint32_t y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mapping) +
                                                     footprint.Offset +
                                                     std::size_t(y) * footprint.Footprint.RowPitch);
        for (std::uint32_t x = 0; x < width; ++x) {
          // The source is tightly packed, so it is indexed by width, unlike the padded destination
          // row.
          const std::uint32_t rgb = pixels[std::size_t(y) * width + x];
          row[x] = qel::test::GuestOutputPixel(widen((rgb >> 16) & 0xFF),
                                               widen((rgb >> 8) & 0xFF), widen(rgb & 0xFF));
        }
      }
      upload->Unmap(0, nullptr);
      RunCommands([&](ID3D12GraphicsCommandList* list) {
        D3D12_RESOURCE_BARRIER barrier = {};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = texture;
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        // The texture is taken to be in the pixel shader resource state on entry, and has to be
        // handed back in that same state.
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
        list->ResourceBarrier(1, &barrier);
        D3D12_TEXTURE_COPY_LOCATION destination = {};
        destination.pResource = texture;
        destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
        D3D12_TEXTURE_COPY_LOCATION source = {};
        source.pResource = upload;
        source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
        source.PlacedFootprint = footprint;
        list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
        // Swapping the two states turns the same barrier into its reverse, from copy destination
        // back to shader resource.
        std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
        list->ResourceBarrier(1, &barrier);
      });
      // Only released after RunCommands, because the GPU reads this buffer during the copy.
      upload->Release();
      return true;
    };
  }

  bool Refresh(std::uint32_t width, std::uint32_t height,
               const std::vector<std::uint32_t>& pixels) {
    return harness_->Refresh(Writer(), width, height, pixels);
  }
  bool RefreshSolid(std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
    return Refresh(width, height, std::vector<std::uint32_t>(std::size_t(width) * height, colour));
  }

  // Accepts a picture only if the pixel at (x, y) is within 2 of the colour. The bounds are tested
  // first, since the picture may be smaller than the test expects. Callers choose a point well
  // inside an area whose colour identifies the frame they wait for.
  std::optional<XvfbDisplay::WindowPixels> ReadWhen(int x, int y, std::uint32_t colour) {
    return harness_->ReadPixels([=](const XvfbDisplay::WindowPixels& pixels) {
      return x < pixels.width && y < pixels.height &&
             qel::test::ColourNear(pixels.At(x, y), colour, 2);
    });
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. Without a swap chain
  // the zeroed description is returned, and the failure is already recorded.
  DXGI_SWAP_CHAIN_DESC1 SwapChainDesc() {
    DXGI_SWAP_CHAIN_DESC1 desc = {};
    IDXGISwapChain3* swap_chain = d3d12_presenter().swap_chain();
    EXPECT_NE(swap_chain, nullptr);
    if (swap_chain) {
      EXPECT_EQ(swap_chain->GetDesc1(&desc), S_OK);
    }
    return desc;
  }

  std::optional<PaintHarness> harness_;
  qel::test::LogCapture capture_;
  std::unique_ptr<Presenter> presenter_;
  std::vector<std::unique_ptr<FunctionUIDrawer>> drawers_;
  // One entry per reported loss, holding its is_responsible flag. Close does not empty it, so it
  // covers all presenters of a test.
  std::vector<bool> gpu_losses_;
};

// 16384 is the largest width of a 2D texture in Direct3D 12, so the second case sits right at the
// limit and must still get unscaled buffers.
TEST_F(D3D12WindowPaintTest, ConnectsWithBuffersOfTheWindowsSizeUpToTheLargestTexture) {
  struct Case {
    std::uint32_t window_width, window_height;
    std::uint32_t buffer_width, buffer_height;
    DXGI_SCALING scaling;
  };
  const Case kCases[] = {
      {1920, 1080, 1920, 1080, DXGI_SCALING_NONE},
      {16384, 16, 16384, 16, DXGI_SCALING_NONE},
      {64, 48, 64, 48, DXGI_SCALING_NONE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.window_width << " x " << c.window_height);
    // Drops the lines of earlier rounds, so that the surface line found below belongs to this
    // Open.
    capture_.Clear();
    ASSERT_NO_FATAL_FAILURE(Open(c.window_width, c.window_height));
    DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
    EXPECT_EQ(desc.Width, c.buffer_width);
    EXPECT_EQ(desc.Height, c.buffer_height);
    EXPECT_EQ(desc.Scaling, c.scaling);
    EXPECT_EQ(desc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(desc.BufferCount, 3u);
    EXPECT_EQ(desc.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
    EXPECT_EQ(desc.AlphaMode, DXGI_ALPHA_MODE_IGNORE);
    // Tearing is allowed by default but not offered: never asked for.
    EXPECT_EQ(desc.Flags, 0u);
    EXPECT_TRUE(capture_.Contains("D3D12Presenter: surface=" + std::to_string(c.window_width) +
                                  "x" + std::to_string(c.window_height) + ", swapchain=" +
                                  std::to_string(c.buffer_width) + "x" +
                                  std::to_string(c.buffer_height)));
  }
  // A resize of the window resizes the buffers of the same swap chain.
  ASSERT_TRUE(harness_->Resize(80, 40));
  DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
  EXPECT_EQ(desc.Width, 80u);
  EXPECT_EQ(desc.Height, 40u);
}

// Strict vsync alone decides the present arguments: interval 1 without flags, or interval 0 with
// the restart flag. The waitable object changes only the swap chain flag and the log line, and a
// latency of 0 is raised to 1.
TEST_F(D3D12WindowPaintTest, FrameLatencyAndPresentArgumentsFollowTheSettings) {
  struct Case {
    const char* name;
    bool waitable;
    std::int32_t latency;  // written to the setting's storage (below its range too)
    bool strict_vsync;
    const char* expected_log;  // nullptr: no waitable object
    UINT interval, flags;
  };
  const Case kCases[] = {
      {"immediate", false, 1, false, nullptr, 0, DXGI_PRESENT_RESTART},
      {"strict vsync", false, 1, true, nullptr, 1, 0},
      {"latency 0", true, 0, false, "max_latency=1", 0, DXGI_PRESENT_RESTART},
      {"latency 1", true, 1, false, "max_latency=1", 0, DXGI_PRESENT_RESTART},
      {"latency 16", true, 16, true, "max_latency=16", 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedSetting waitable("d3d12_frame_latency_waitable_object", c.waitable ? "true" : "false");
    ScopedSetting strict("d3d12_strict_vsync_present", c.strict_vsync ? "true" : "false");
    ScopedSetting latency("d3d12_max_frame_latency", "1");
    // Written past the setting's own parsing, so that the "latency 0" case really reaches the
    // presenter as 0.
    QEL_FLAG(d3d12_max_frame_latency) = c.latency;
    capture_.Clear();
    ASSERT_NO_FATAL_FAILURE(Open(64, 48));
    DXGI_SWAP_CHAIN_DESC1 desc = SwapChainDesc();
    EXPECT_EQ(desc.Flags,
              c.waitable ? DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT : 0u);
    if (c.expected_log) {
      EXPECT_TRUE(capture_.Contains(
          std::string("D3D12Presenter: frame latency waitable enabled, ") + c.expected_log));
    } else {
      EXPECT_FALSE(capture_.Contains("frame latency waitable enabled"));
    }
    for (int i = 0; i < 3; ++i) harness_->Paint();
    // 9 matches no expected interval or flags, so values left unwritten would fail the checks.
    UINT interval = 9, flags = 9;
    ASSERT_TRUE(qel::ui::d3d12::layer::GetLastPresent(d3d12_presenter().swap_chain(), &interval,
                                                      &flags));
    EXPECT_EQ(interval, c.interval);
    EXPECT_EQ(flags, c.flags);
    // Closes the presenter while this round's settings are still in force.
    Close();
  }
}

// The Vulkan presenter's paint of the same guest output into the same
// window size, as the reference picture.
std::optional<XvfbDisplay::WindowPixels> VulkanReference(PaintHarness& harness,
                                                         std::uint32_t window_width,
                                                         std::uint32_t window_height,
                                                         std::uint32_t width, std::uint32_t height,
                                                         const std::vector<std::uint32_t>& pixels) {
  // Has to be set before the provider is created for validation to apply to it.
  ScopedSetting validation("vulkan_validation_enabled", "true");
  auto provider = qel::ui::vulkan::VulkanProvider::Create(false, true);
  EXPECT_NE(provider, nullptr);
  if (!provider) return std::nullopt;
  auto presenter = provider->CreatePresenter([](bool, bool) {});
  EXPECT_NE(presenter, nullptr);
  if (!presenter || !harness.Open(*presenter, window_width, window_height)) return std::nullopt;
  std::optional<XvfbDisplay::WindowPixels> result;
  if (harness.Refresh(qel::test::VulkanGuestOutputWriter(*provider->vulkan_device()), width,
                      height, pixels)) {
    for (int i = 0; i < 4; ++i) harness.Paint();
    // Takes only a letterboxed picture: black in the corner, something else in the centre. For
    // 1280 x 720 in 1280 x 1024 the centre (640, 512) is the first pixel of the white quadrant. A
    // guest picture that fills the window or is black in the middle would not be accepted.
    result = harness.ReadPixels([](const XvfbDisplay::WindowPixels& p) {
      return p.width > 0 && p.At(0, 0) == 0 && p.At(p.width / 2, p.height / 2) != 0;
    });
  }
  // The window must go before the local presenter, which is destroyed on return.
  harness.Close();
  return result;
}

TEST_F(D3D12WindowPaintTest, WindowShowsBlackOrTheLetterboxedGuestOutputAsVulkanPaintsIt) {
  ASSERT_NO_FATAL_FAILURE(Open(1280, 1024));
  int drawer_runs = 0;
  AddDrawer([&](UIDrawContext& context) {
    ++drawer_runs;
    EXPECT_NE(dynamic_cast<qel::ui::d3d12::D3D12UIDrawContext*>(&context), nullptr);
    EXPECT_EQ(context.render_target_width(), 1280u);
    EXPECT_EQ(context.render_target_height(), 1024u);
  });

  // Nothing refreshed yet: black, and the drawers run.
  for (int i = 0; i < 3; ++i) harness_->Paint();
  EXPECT_EQ(drawer_runs, 3);
  std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(640, 512, kBlack);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(CountOff(*pixels, 0, 0, 1280, 1024, kBlack, 0), 0u);

  // 1280 x 720 into 1280 x 1024: bars of 152 rows above and below.
  const std::vector<std::uint32_t> quadrants = qel::test::Quadrants(1280, 720, kQuadrantColours);
  ASSERT_TRUE(Refresh(1280, 720, quadrants));
  for (int i = 0; i < 4; ++i) harness_->Paint();
  // One run per paint: the 3 black paints and these 4.
  EXPECT_EQ(drawer_runs, 7);
  // This point lies in the red quadrant, which spans columns 0 to 639 and rows 152 to 511.
  pixels = ReadWhen(320, 300, kRed);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->width, 1280);
  ASSERT_EQ(pixels->height, 1024);
  EXPECT_EQ(CountOff(*pixels, 0, 0, 1280, 152, kBlack, 0), 0u) << "top bar";
  EXPECT_EQ(CountOff(*pixels, 0, 872, 1280, 152, kBlack, 0), 0u) << "bottom bar";
  // Each rectangle stays 2 pixels inside its quadrant, so blending at the borders does not count.
  // Red is checked over columns 2 to 637 and rows 154 to 509.
  EXPECT_EQ(CountOff(*pixels, 2, 154, 636, 356, kRed, 2), 0u);
  EXPECT_EQ(CountOff(*pixels, 642, 154, 636, 356, kGreen, 2), 0u);
  EXPECT_EQ(CountOff(*pixels, 2, 514, 636, 356, kBlue, 2), 0u);
  EXPECT_EQ(CountOff(*pixels, 642, 514, 636, 356, kWhite, 2), 0u);
  // Frees the harness for the Vulkan presenter's window. The pixels read so far are kept in the
  // local variable.
  Close();

  std::optional<XvfbDisplay::WindowPixels> reference =
      VulkanReference(*harness_, 1280, 1024, 1280, 720, quadrants);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->width, pixels->width);
  ASSERT_EQ(reference->height, pixels->height);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < pixels->pixels.size(); ++i) {
    // A difference of 1 is let through for rounding on the way from 10 to 8 bits. The equal sizes
    // asserted above keep the index valid in both pictures.
    if (!qel::test::ColourNear(pixels->pixels[i], reference->pixels[i], 1)) ++differing;
  }
  EXPECT_EQ(differing, 0u);
}

// Mixes three changes: the window size each round, the guest size each paint (160 x 120 or 320 x
// 240) and the colour. The swap chain buffers and the guest output textures are thus replaced
// again and again while frames are in flight.
TEST_F(D3D12WindowPaintTest, HundredsOfPaintsWithResizes) {
  ASSERT_NO_FATAL_FAILURE(Open(400, 300));
  const std::uint32_t sizes[][2] = {{400, 300}, {520, 300}, {300, 420}, {640, 360}};
  const std::uint32_t colours[] = {kRed, kGreen, kBlue, kWhite};
  int drawer_runs = 0;
  AddDrawer([&](UIDrawContext&) { ++drawer_runs; });
  int paints = 0;
  for (int round = 0; round < 12; ++round) {
    const auto& size = sizes[round % 4];
    ASSERT_TRUE(harness_->Resize(size[0], size[1]));
    for (int i = 0; i < 25; ++i) {
      const std::uint32_t width = i % 2 ? 320 : 160;
      ASSERT_TRUE(RefreshSolid(width, width * 3 / 4, colours[(round + i) % 4]));
      harness_->Paint();
      ++paints;
    }
  }
  EXPECT_EQ(paints, 300);
  // At least 300, which leaves room for drawer runs caused by the resizes.
  EXPECT_GE(drawer_runs, 300);
  EXPECT_TRUE(gpu_losses_.empty());
  // The last frame: 160 x 120 scaled into 640 x 360, bars of 80 at the sides.
  const std::uint32_t last = colours[(11 + 24) % 4];
  std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(320, 180, last);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(CountOff(*pixels, 82, 2, 476, 356, last, 2), 0u);
  EXPECT_EQ(CountOff(*pixels, 0, 0, 80, 360, kBlack, 0), 0u);
  EXPECT_EQ(CountOff(*pixels, 560, 0, 80, 360, kBlack, 0), 0u);
}

// A good frame is shown first, so that the single loss recorded later can only come from the
// injected present result.
TEST_F(D3D12WindowPaintTest, DeviceLostAtPresentIsAnExternalGpuLossAfterTheSubmission) {
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  ASSERT_NO_FATAL_FAILURE(Open(320, 240));
  AddDrawer([](UIDrawContext&) {});
  ASSERT_TRUE(RefreshSolid(320, 240, kRed));
  harness_->Paint();
  ASSERT_TRUE(ReadWhen(160, 120, kRed));
  EXPECT_TRUE(gpu_losses_.empty());
  const std::uint64_t ui_submission =
      d3d12_presenter().GetUISubmissionTracker().current_submission();
  // Uses counts the calls so far, so adding 1 hits the very next present, the one made by the
  // green paint.
  stand_in.InjectResult("vkQueuePresentKHR", stand_in.Uses("vkQueuePresentKHR") + 1,
                        VK_ERROR_DEVICE_LOST);
  ASSERT_TRUE(RefreshSolid(320, 240, kGreen));
  harness_->Paint();
  // The paint was submitted and counted before the present failed.
  EXPECT_EQ(d3d12_presenter().GetUISubmissionTracker().current_submission(), ui_submission + 1);
  ASSERT_EQ(gpu_losses_.size(), 1u);
  EXPECT_FALSE(gpu_losses_[0]) << "removed, not reset: another party is responsible";
  stand_in.Reset();
}

// A 10 MHz clock that the waits move on.
struct FakeClock {
  std::uint64_t now = 0;
  // Must not be 0 for a busy wait, which would otherwise never see time pass.
  std::uint64_t per_read = 1;  // ticks each reading moves on (busy waiting)
  int reads = 0, sleeps = 0, yields = 0;
  std::uint64_t slept_us = 0;

  PresentLimiter::Clock Clock() {
    PresentLimiter::Clock clock;
    clock.frequency = 10000000;
    clock.ticks = [this] {
      ++reads;
      // Returns the time before moving on, so the first reading is exactly the start value. The
      // exact targets expected below rest on that.
      std::uint64_t value = now;
      now += per_read;
      return value;
    };
    clock.sleep = [this](std::chrono::microseconds duration) {
      ++sleeps;
      slept_us += std::uint64_t(duration.count());
      // 10 ticks per microsecond at 10 MHz. The sleep never overshoots, so the sleep lengths can
      // be compared exactly.
      now += std::uint64_t(duration.count()) * 10;
    };
    clock.yield = [this] {
      ++yields;
      now += 10;  // 1 us
    };
    return clock;
  }
};

TEST(D3D12PresentLimiterTest, PacesByWholeIntervalsFromThePreviousTarget) {
  // 10000000 / 60 is 166666.67, cut down to whole ticks.
  EXPECT_EQ(PresentLimiter::Interval(10000000, 60.0), 166666u);
  EXPECT_EQ(PresentLimiter::Interval(10000000, 0.5), 10000000u) << "fps below 1 counts as 1";
  EXPECT_EQ(PresentLimiter::Interval(10, 1000.0), 1u) << "at least one tick";

  struct Case {
    const char* name;
    std::uint64_t next;      // the target before the wait (0: none yet)
    std::uint64_t now;
    std::uint64_t expected_next;
    bool waits;
  };
  constexpr std::uint64_t kInterval = 166666;
  // Up to one interval late, the next target is the old one plus an interval, which keeps the
  // rhythm: 5000000 becomes 5166666 even at 5100000. One tick beyond that, at 5166667, pacing
  // restarts from the current time and gives 5333333. Only the early case has anything to wait
  // for.
  const Case kCases[] = {
      {"first present", 0, 5000000, 5000000 + kInterval, false},
      {"10 ms late", 5000000, 5100000, 5000000 + kInterval, false},
      {"more than an interval late", 5000000, 5000000 + kInterval + 1,
       5000000 + 2 * kInterval + 1, false},
      {"exactly an interval late", 5000000, 5000000 + kInterval, 5000000 + kInterval, false},
      {"early", 5000000, 4900000, 5000000 + kInterval, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    fake.per_read = 1;
    fake.now = c.now;
    PresentLimiter limiter(fake.Clock());
    // Passed by reference: it goes in as the target to wait for and comes out as the following
    // one.
    std::uint64_t next = c.next;
    limiter.Wait(60.0, 1000, 150, next);
    EXPECT_EQ(next, c.expected_next);
    // Pure spinning would not show here, but the early case is 100000 ticks or 10 ms ahead, far
    // outside the 150 us spin window, so it must sleep or yield.
    EXPECT_EQ(fake.sleeps + fake.yields > 0, c.waits);
    if (c.waits) {
      EXPECT_GE(fake.now, c.next);
    }
  }
}

TEST(D3D12PresentLimiterTest, SleepsOutsideTheMarginYieldsUntilTheSpinWindowThenSpins) {
  struct Case {
    const char* name;
    std::int32_t margin_us, spin_us;
    bool sleeps, yields;
  };
  const Case kCases[] = {
      {"margin and spin", 1000, 150, true, true},
      {"margin 0: never sleeps", 0, 150, false, true},
      {"margin and spin 0: busy-waits", 0, 0, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock fake;
    fake.per_read = 1;
    fake.now = 1000000;
    PresentLimiter limiter(fake.Clock());
    // 10 ms ahead.
    std::uint64_t next = 1100000;
    // With margin 1000 and spin 150, the wait sleeps until 1 ms is left, yields until 150 us are
    // left and reads the clock for the rest.
    limiter.Wait(60.0, c.margin_us, c.spin_us, next);
    EXPECT_GE(fake.now, 1100000u);
    // The next target builds on the old one and not on the time of waking, so small overshoots do
    // not add up.
    EXPECT_EQ(next, 1100000u + 166666u);
    EXPECT_EQ(fake.sleeps > 0, c.sleeps);
    EXPECT_EQ(fake.yields > 0, c.yields);
    if (c.sleeps) {
      // One sleep up to the margin: 10 ms less 1 ms.
      EXPECT_EQ(fake.sleeps, 1);
      EXPECT_EQ(fake.slept_us, 9000u);
    }
    if (!c.sleeps && !c.yields) {
      // Each reading moves the clock by one tick, so covering 100000 ticks takes at least that
      // many readings.
      EXPECT_GE(fake.reads, 100000);
    }
  }
}

}  // namespace
