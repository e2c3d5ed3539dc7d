// Paints of the Vulkan presenter into real windows on a private X server:
// the pixels the server shows, the objects the paints reuse, the UI drawers'
// part, the outcomes of failing calls and the timing log. Pixels come from
// lavapipe through the X server, recorded and failing calls from the
// stand-in loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qel/ui/presenter.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/log_capture.h"
#include "qel_test/paint_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_guest_output.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::CountOff;
using qel::test::FunctionUIDrawer;
using qel::test::PaintHarness;
using qel::test::StandInCall;
using qel::test::VulkanStandIn;
using qel::test::XvfbDisplay;
using qel::ui::Presenter;
using qel::ui::UIDrawContext;
using qel::ui::vulkan::VulkanPresenter;
using qel::ui::vulkan::VulkanProvider;
using qel::ui::vulkan::VulkanUIDrawContext;
using State = Presenter::SurfacePaintConnectionState;

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;
// The order is top left, top right, bottom left, bottom right, which ExpectLetterboxedQuadrants
// relies on when it checks each area.
constexpr std::uint32_t kQuadrantColours[4] = {kRed, kGreen, kBlue, kWhite};

// What the presenter's GPU loss callback reported. The count tells "never called" from "called
// once", and the flags hold the arguments of the latest call. Open does not clear it, so a test
// that opens several presenters resets it itself.
struct GpuLoss {
  int calls = 0;
  bool is_responsible = false;
  bool from_ui_thread = false;
};

class VulkanPaintTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // A missing X server skips the test, while one that is there but did not start fails it.
    if (harness_.missing()) GTEST_SKIP() << harness_.error();
    ASSERT_TRUE(harness_.running()) << harness_.error();
  }

  // Everything made from the Vulkan device goes before the base fixture tears down its part.
  void TearDown() override {
    Close();
    VulkanTest::TearDown();
  }

  // A provider with presentation (on the stand-in's devices when set), its
  // presenter and a window of the size attached to it.
  void Open(std::uint32_t width, std::uint32_t height) {
    // Drops what an earlier case opened. The assertions below return only from Open itself, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    Close();
    provider_ = VulkanProvider::Create(false, true);
    ASSERT_NE(provider_, nullptr);
    // The callback writes into the fixture through the captured pointer, so the presenter must not
    // outlive the fixture. Close resets it in time.
    presenter_ = provider_->CreatePresenter([this](bool is_responsible, bool from_ui_thread) {
      ++gpu_loss_.calls;
      gpu_loss_.is_responsible = is_responsible;
      gpu_loss_.from_ui_thread = from_ui_thread;
    });
    ASSERT_NE(presenter_, nullptr);
    ASSERT_TRUE(harness_.Open(*presenter_, width, height));
    // The writer is made for this provider's device and has to be replaced with each new provider.
    // A test with its own writer must set it after Open.
    writer_ = qel::test::VulkanGuestOutputWriter(*provider_->vulkan_device());
  }

  void Close() {
    // The presenter holds raw pointers to the drawers, so each one is unregistered before the
    // vector destroys it. The presenter is null when nothing was opened or Open stopped early.
    for (auto& drawer : drawers_) {
      if (presenter_) presenter_->RemoveUIDrawerFromUIThread(drawer.get());
    }
    drawers_.clear();
    // The window lets go of the presenter before the presenter is destroyed, and the presenter
    // goes before the provider it was created from.
    harness_.Close();
    presenter_.reset();
    provider_.reset();
  }

  VulkanPresenter& vulkan_presenter() { return static_cast<VulkanPresenter&>(*presenter_); }

  // The drawer is held through a pointer so that its address, which the presenter keeps, stays the
  // same when the vector grows. It remains registered until Close, and anything the function
  // captures by reference must live as long as paints can run it.
  FunctionUIDrawer& AddDrawer(std::function<void(UIDrawContext&)> draw, std::uint64_t z = 0) {
    drawers_.push_back(std::make_unique<FunctionUIDrawer>(std::move(draw)));
    presenter_->AddUIDrawerFromUIThread(drawers_.back().get(), z);
    return *drawers_.back();
  }

  bool Refresh(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& pixels) {
    return harness_.Refresh(writer_, width, height, pixels);
  }

  bool RefreshSolid(std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
    // The cast makes the multiplication run in size_t and not in 32 bits.
    return Refresh(width, height, std::vector<std::uint32_t>(std::size_t(width) * height, colour));
  }

  // Once this returns, the work submitted so far has finished, so a fence that still looks
  // unsignalled does so only because of an injected result.
  void WaitIdle() {
    const auto* device = provider_->vulkan_device();
    // The function is looked up through the instance's vkGetDeviceProcAddr for this device, so the
    // test needs no table entry for it.
    auto wait_idle = reinterpret_cast<PFN_vkDeviceWaitIdle>(
        device->vulkan_instance()->functions().vkGetDeviceProcAddr(device->device(),
                                                                   "vkDeviceWaitIdle"));
    ASSERT_NE(wait_idle, nullptr);
    wait_idle(device->device());
  }

  // Counts from the whole record, so tests take it before and after a step and compare the
  // difference.
  std::size_t CallCount(const char* name) const { return stand_in_.Calls(name).size(); }

  // The window's pixels once the given point shows the colour.
  std::optional<XvfbDisplay::WindowPixels> ReadWhen(int x, int y, std::uint32_t colour) {
    // A presented frame reaches the window some time after the paint returns, hence a condition to
    // wait for and not a single read. Callers pick a point whose colour differs from the previous
    // frame's, or an old frame would satisfy it. An empty result means the colour was not seen.
    return harness_.ReadPixels([=](const XvfbDisplay::WindowPixels& pixels) {
      // The bounds come first because the window may have another size than the caller expects,
      // and At must not be asked for a pixel outside it.
      return x < pixels.width && y < pixels.height &&
             qel::test::ColourNear(pixels.At(x, y), colour, 2);
    });
  }

  // Checks a 1280 x 720 quadrant output letterboxed into a 1280 x 1024
  // window: each quadrant's inside, and black bars of 152 rows.
  void ExpectLetterboxedQuadrants(const XvfbDisplay::WindowPixels& pixels) {
    ASSERT_EQ(pixels.width, 1280);
    ASSERT_EQ(pixels.height, 1024);
    // The output keeps its 1280 x 720 size, which leaves 1024 - 720 = 304 rows, 152 above and 152
    // below.
    constexpr int kTop = 152;
    // Bilinear filtering blends only at the quadrants' common edges.
    const struct {
      int x, y;
      std::uint32_t colour;
    } quadrants[] = {{0, kTop, kRed}, {640, kTop, kGreen}, {0, kTop + 360, kBlue},
                     {640, kTop + 360, kWhite}};
    for (const auto& q : quadrants) {
      SCOPED_TRACE(testing::Message() << "quadrant at " << q.x << "," << q.y);
      // A quadrant is 640 x 360. Leaving out 2 pixels on every side gives 636 x 356 and keeps the
      // blended edges out of the count. Guest colours may be off by 2, while the bars below must
      // match exactly.
      EXPECT_EQ(CountOff(pixels, q.x + 2, q.y + 2, 636, 356, q.colour, 2), 0u);
    }
    EXPECT_EQ(CountOff(pixels, 0, 0, 1280, kTop, kBlack, 0), 0u) << "top bar";
    EXPECT_EQ(CountOff(pixels, 0, kTop + 720, 1280, kTop, kBlack, 0), 0u) << "bottom bar";
  }

  // The provider's instance asks for the validation layer.
  qel::test::ScopedSetting validation_{"vulkan_validation_enabled", "true"};
  PaintHarness harness_;
  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<VulkanProvider> provider_;
  std::unique_ptr<Presenter> presenter_;
  std::vector<std::unique_ptr<FunctionUIDrawer>> drawers_;
  qel::test::GuestOutputWriter writer_;
  GpuLoss gpu_loss_;
};

TEST_F(VulkanPaintTest, LetterboxedGuestOutputAndClears) {
  struct Case {
    const char* clear_setting;
    // vkCmdClearAttachments per paint.
    std::size_t explicit_clears;
  };
  // With the setting on, the bars must turn black without any explicit clear. With it off, each
  // paint records one clear, so four paints give 4.
  const Case cases[] = {{"true", 0}, {"false", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "present_render_pass_clear " << c.clear_setting);
    // Set before Open so that the presenter is created and connected under it, and put back at the
    // end of the case.
    qel::test::ScopedSetting clear("present_render_pass_clear", c.clear_setting);
    ASSERT_NO_FATAL_FAILURE(Open(1280, 1024));
    // Every swap chain image white first, so that bars left uncleared show.
    ASSERT_TRUE(RefreshSolid(1280, 1024, kWhite));
    for (int i = 0; i < 4; ++i) harness_.Paint();
    ASSERT_TRUE(ReadWhen(0, 0, kWhite));
    // Counts per case, because Open has removed the drawer of the case before.
    int drawer_runs = 0;
    AddDrawer([&](UIDrawContext&) { ++drawer_runs; });

    ASSERT_TRUE(Refresh(1280, 720, qel::test::Quadrants(1280, 720, kQuadrantColours)));
    // The white paints above may have recorded clears too, so only the difference from here on
    // counts.
    std::size_t clears = CallCount("vkCmdClearAttachments");
    for (int i = 0; i < 4; ++i) harness_.Paint();
    EXPECT_EQ(CallCount("vkCmdClearAttachments") - clears, 4 * c.explicit_clears);
    EXPECT_EQ(drawer_runs, 4);
    // The corner was white in the earlier frames and lies in the top bar now, so black there means
    // that a new frame has arrived.
    std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(0, 0, kBlack);
    ASSERT_TRUE(pixels);
    ExpectLetterboxedQuadrants(*pixels);

    // An empty guest output: black everywhere, and the drawers still run.
    Refresh(0, 0, {});
    clears = CallCount("vkCmdClearAttachments");
    for (int i = 0; i < 4; ++i) harness_.Paint();
    EXPECT_EQ(CallCount("vkCmdClearAttachments") - clears, 4 * c.explicit_clears);
    EXPECT_EQ(drawer_runs, 8);
    // This point was inside the green quadrant (rows 152 to 511, columns from 640), so black here
    // cannot come from the frame before. The corner would not do, as it was black already.
    pixels = ReadWhen(640, 400, kBlack);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(CountOff(*pixels, 0, 0, 1280, 1024, kBlack, 0), 0u);
  }
}

// Three paints may be in flight at once. The fourth takes over the command pool of the first, so
// it must wait for the first one's fence before resetting that pool. The test proves this from the
// order of the recorded calls.
TEST_F(VulkanPaintTest, FourthPaintWaitsForTheFirst) {
  // Refreshes do not present: every paint is the test's.
  qel::test::ScopedSetting ui_thread_only("host_present_from_non_ui_thread", "false");
  ASSERT_NO_FATAL_FAILURE(Open(320, 240));
  ASSERT_TRUE(RefreshSolid(320, 240, kGreen));
  // Lets the window's own earlier paints finish, so that waits for their fences return at once and
  // cannot stall the test.
  WaitIdle();
  // Polls never see a paint finished: only a wait can.
  stand_in_.InjectResult("vkGetFenceStatus", stand_in_.Uses("vkGetFenceStatus") + 1, VK_NOT_READY,
                         VulkanStandIn::kAlways);
  // Calls up to here belong to opening the window and the refresh, and are cut from the copy
  // below.
  const std::size_t calls_before = stand_in_.AllCalls().size();
  for (int i = 0; i < 4; ++i) harness_.Paint();
  std::vector<StandInCall> calls = stand_in_.AllCalls();
  calls.erase(calls.begin(), calls.begin() + std::ptrdiff_t(calls_before));

  // The fences of the test's paints, and the waits for them once submitted
  // (fences are recycled: a wait for one before it is a wait for an older
  // paint of the window's own).
  std::vector<std::uint64_t> paint_fences;
  std::vector<std::size_t> pool_resets;
  std::vector<std::pair<std::size_t, std::uint64_t>> waits;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const StandInCall& call = calls[i];
    // A submission with empty details carries no command buffers and is not a paint. Handle 1 of a
    // submission is its fence, the same position as the fence in a wait.
    if (call.name == "vkQueueSubmit" && !call.details.empty()) {
      paint_fences.push_back(call.handles_in.at(1));
    } else if (call.name == "vkResetCommandPool") {
      // Indices into the trimmed record are kept, so that resets and waits can be put in order
      // against each other.
      pool_resets.push_back(i);
    } else if (call.name == "vkWaitForFences" &&
               std::find(paint_fences.begin(), paint_fences.end(), call.handles_in.at(1)) !=
                   paint_fences.end()) {
      waits.emplace_back(i, call.handles_in.at(1));
    }
  }
  ASSERT_EQ(paint_fences.size(), 4u);
  ASSERT_EQ(pool_resets.size(), 4u);
  // Only the fourth paint waits, for the first one's fence, before it
  // resets the first one's pool.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].second, paint_fences[0]);
  // Index 2 is the third paint's reset and index 3 the fourth's, so the wait has to fall between
  // the two.
  EXPECT_GT(waits[0].first, pool_resets[2]);
  EXPECT_LT(waits[0].first, pool_resets[3]);
  std::vector<StandInCall> resets = stand_in_.Calls("vkResetCommandPool");
  ASSERT_GE(resets.size(), 4u);
  // The last four resets are those of the test's four paints. The newest and the one three before
  // it, the fourth and the first paint's, must name the same pool.
  EXPECT_EQ(resets[resets.size() - 1].handles_in.at(1), resets[resets.size() - 4].handles_in.at(1));
}

// Writing a descriptor set that a running paint uses is not allowed, so the presenter has to keep
// a set tied to its image and write only when another image is drawn. The pixel check shows that
// paints without a write still draw the right image.
TEST_F(VulkanPaintTest, DescriptorSetsFollowTheImagesDrawn) {
  qel::test::ScopedSetting ui_thread_only("host_present_from_non_ui_thread", "false");
  ASSERT_NO_FATAL_FAILURE(Open(320, 240));
  struct Step {
    const char* name;
    // False paints the previous output again without a refresh.
    bool refresh;
    std::uint32_t colour;
    // Descriptor writes the paint makes.
    std::size_t writes;
  };
  // A set keeps its image while paints of it run, so repeated paints of
  // one image write nothing.
  const Step steps[] = {
      {"first image", true, kRed, 1},      {"first image again", false, kRed, 0},
      {"and again", false, kRed, 0},       {"second image", true, kGreen, 1},
      {"second image again", false, kGreen, 0},
  };
  std::vector<std::string> written_sets;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.refresh) {
      ASSERT_TRUE(RefreshSolid(320, 240, step.colour));
    }
    const std::size_t before = CallCount("vkUpdateDescriptorSets");
    harness_.Paint();
    std::vector<StandInCall> writes = stand_in_.Calls("vkUpdateDescriptorSets");
    ASSERT_EQ(writes.size() - before, step.writes);
    for (std::size_t i = before; i < writes.size(); ++i) {
      // Keeps the start of the details up to the first space found from index 4 on, so a space
      // among the first four characters does not end the piece early.
      written_sets.push_back(writes[i].details.substr(0, writes[i].details.find(' ', 4)));
    }
    std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(160, 120, step.colour);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(CountOff(*pixels, 0, 0, 320, 240, step.colour, 2), 0u);
  }
  // Five paints of two images make two writes in all.
  ASSERT_EQ(written_sets.size(), 2u);
}

TEST_F(VulkanPaintTest, AnotherSwapchainFormatRemakesThePipeline) {
  // The devices are set before Open, because the provider picks its device when it is created.
  stand_in_.SetDevices({qel::test::StandInPhysicalDevice::Capable(
      "stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)});
  // Open assigns writer_ as well, so the replacement below has to come after it.
  ASSERT_NO_FATAL_FAILURE(Open(640, 480));
  // The stand-in's device draws nothing: a refresher that writes nothing.
  writer_ = [](Presenter::GuestOutputRefreshContext&, std::uint32_t, std::uint32_t,
               const std::vector<std::uint32_t>&) { return true; };
  // The colour reaches no image here. The refresh only gives the presenter a guest output to
  // paint.
  ASSERT_TRUE(RefreshSolid(640, 480, kRed));
  struct Step {
    const char* name;
    VkFormat format;
    std::uint32_t width;
    // Pipelines created during the step, the paints of a reconnection included.
    std::size_t pipelines_made;
  };
  const Step steps[] = {
      {"first paint", VK_FORMAT_B8G8R8A8_UNORM, 640, 1},
      {"resized, same format", VK_FORMAT_B8G8R8A8_UNORM, 700, 0},
      {"another format", VK_FORMAT_R8G8B8A8_UNORM, 640, 1},
      {"back to the first format", VK_FORMAT_B8G8R8A8_UNORM, 700, 1},
  };
  std::uint64_t pipeline = 0;
  std::uint64_t last_paint_fence = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The new format takes effect when the surface is connected again. That is why the widths
    // alternate between 640 and 700 after the first step, which forces a resize each time.
    stand_in_.SetSurfaceFormats(0, {{step.format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}});
    // The window paints by itself after a resize: the reconnection's paints
    // count with the test's.
    const std::size_t calls_before = stand_in_.AllCalls().size();
    // The first step already has its width, so it goes straight to the paint.
    if (step.width != harness_.presenter()->connected_width()) {
      ASSERT_TRUE(harness_.Resize(step.width, 480));
    }
    harness_.Paint();
    std::vector<StandInCall> calls = stand_in_.AllCalls();
    std::vector<StandInCall> made, destroyed, bound;
    std::uint64_t render_pass = 0;
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      if (calls[i].name == "vkCreateGraphicsPipelines") made.push_back(calls[i]);
      if (calls[i].name == "vkDestroyPipeline") destroyed.push_back(calls[i]);
      if (calls[i].name == "vkCmdBindPipeline") bound.push_back(calls[i]);
    }
    std::vector<StandInCall> passes = stand_in_.Calls("vkCreateRenderPass");
    ASSERT_FALSE(passes.empty());
    // The render pass created last is the one for the current swap chain format. The search covers
    // the whole record, since a step that keeps the format need not create one.
    render_pass = passes.back().handles_out.at(0);
    ASSERT_EQ(made.size(), step.pipelines_made);
    ASSERT_FALSE(bound.empty());
    if (step.pipelines_made) {
      char expected[48];
      // The space at the end makes the handle match whole: without it, 1a would also match the
      // start of 1ab.
      std::snprintf(expected, sizeof(expected), "renderPass %llx ",
                    static_cast<unsigned long long>(render_pass));
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(made[0].details.rfind(expected, 0), 0u) << made[0].details;
      // The old pipeline goes once the last paint with it is known done,
      // and the new one is drawn with.
      if (pipeline) {
        // On the first step there is no old pipeline to replace, so this part is left out.
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_EQ(destroyed[0].handles_in.at(1), pipeline);
        std::size_t destroy_at = 0, done_at = SIZE_MAX;
        for (std::size_t i = 0; i < calls.size(); ++i) {
          if (calls[i].name == "vkDestroyPipeline" && calls[i].handles_in.at(1) == pipeline) {
            destroy_at = i;
          }
        }
        // Both a wait and a poll that return success prove that the paint is done. The fence is
        // the one noted at the end of the step before, and the proof must come earlier in the
        // record than the destruction.
        for (std::size_t i = 0; i < destroy_at; ++i) {
          if ((calls[i].name == "vkWaitForFences" || calls[i].name == "vkGetFenceStatus") &&
              calls[i].result == VK_SUCCESS && calls[i].handles_in.at(1) == last_paint_fence) {
            done_at = i;
          }
        }
        EXPECT_NE(done_at, SIZE_MAX) << "the last paint with the old pipeline was not awaited";
      }
      pipeline = made[0].handles_out.at(0);
    } else {
      EXPECT_TRUE(destroyed.empty());
    }
    // Holds for steps without a new pipeline too: they must go on binding the one from an earlier
    // step.
    for (const StandInCall& bind : bound) EXPECT_EQ(bind.handles_in.at(1), pipeline);
    for (const StandInCall& call : stand_in_.Calls("vkQueueSubmit")) {
      // The record is in call order, so after the loop this is the fence of the newest submission
      // with command buffers, ready for the next step's check.
      if (!call.details.empty()) last_paint_fence = call.handles_in.at(1);
    }
  }
}

TEST_F(VulkanPaintTest, RefreshThreadPaintLeavesTheUIAlone) {
  ASSERT_NO_FATAL_FAILURE(Open(320, 240));
  // With no UI drawer registered, the refresh itself paints and presents. The checks below make
  // sense only in this mode.
  ASSERT_EQ(presenter_->paint_mode(), Presenter::PaintMode::kPaintGuestOutputOnRefreshThread);
  const std::uint64_t ui_submission = vulkan_presenter().ui_submission_tracker().current_submission();
  const std::size_t presents = CallCount("vkQueuePresentKHR");
  const std::size_t calls_before = stand_in_.AllCalls().size();
  ASSERT_TRUE(RefreshSolid(320, 240, kBlue));
  // Exactly one present, made by the refresh, as the test calls no paint of its own.
  EXPECT_EQ(CallCount("vkQueuePresentKHR"), presents + 1);
  std::vector<StandInCall> calls = stand_in_.AllCalls();
  std::vector<StandInCall> submits;
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    if (calls[i].name == "vkQueueSubmit") submits.push_back(calls[i]);
  }
  // The writer's copy, the refresh marker, then the paint alone: one
  // command buffer, no empty batch after it.
  ASSERT_GE(submits.size(), 2u);
  EXPECT_EQ(submits.back().details.find("buffers "), 0u) << submits.back().details;
  // A submission that also lists a setup command buffer has 6 spaces in its details, as the UI
  // setup test checks. Here 5 means a single buffer.
  EXPECT_EQ(std::count(submits.back().details.begin(), submits.back().details.end(), ' '), 5)
      << submits.back().details;
  // The UI timeline moves on only with paints from the UI thread, so a paint on the refreshing
  // thread must leave its index as it was.
  EXPECT_EQ(vulkan_presenter().ui_submission_tracker().current_submission(), ui_submission);
  std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(160, 120, kBlue);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(CountOff(*pixels, 0, 0, 320, 240, kBlue, 2), 0u);
}

// Drawers that ask for a setup command buffer during one paint all get the same one. It is reused
// by a later paint only when the paint that used it is known to be complete.
TEST_F(VulkanPaintTest, UISetupCommandBuffersAreSharedAndReused) {
  ASSERT_NO_FATAL_FAILURE(Open(320, 240));
  std::vector<VkCommandBuffer> acquired;
  std::vector<std::uint64_t> current_indices;
  AddDrawer([&](UIDrawContext& base) {
    auto& context = static_cast<VulkanUIDrawContext&>(base);
    EXPECT_EQ(context.render_target_width(), 320u);
    EXPECT_EQ(context.render_target_height(), 240u);
    EXPECT_NE(context.draw_command_buffer(), VK_NULL_HANDLE);
    EXPECT_NE(context.render_pass(), VK_NULL_HANDLE);
    // The paint being recorded can never count as completed, so the completed index stays strictly
    // below the current one.
    EXPECT_LT(context.submission_index_completed(), context.submission_index_current());
    current_indices.push_back(context.submission_index_current());
    // Two requests within one paint stand for two drawers that both need setup work.
    VkCommandBuffer first = vulkan_presenter().AcquireUISetupCommandBufferFromUIThread();
    VkCommandBuffer second = vulkan_presenter().AcquireUISetupCommandBufferFromUIThread();
    EXPECT_EQ(first, second);
    acquired.push_back(first);
  });
  struct Step {
    const char* name;
    bool completes;  // the previous paints are known complete
    bool same_buffer_as_first;
  };
  const Step steps[] = {
      {"first paint", true, true},
      {"after the first completed", true, true},
      {"while the last one seems to run", false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The device is idle in every step. In the last one the injected result merely hides that from
    // the presenter, which has to treat the old buffer as still in use.
    WaitIdle();
    if (!step.completes) {
      stand_in_.InjectResult("vkGetFenceStatus", stand_in_.Uses("vkGetFenceStatus") + 1,
                             VK_NOT_READY, VulkanStandIn::kAlways);
    }
    const std::size_t pools = CallCount("vkCreateCommandPool");
    const std::size_t calls_before = stand_in_.AllCalls().size();
    harness_.Paint();
    ASSERT_FALSE(acquired.empty());
    EXPECT_EQ(acquired.back() == acquired.front(), step.same_buffer_as_first);
    // A pool is created on the first paint, when there is none to reuse, and on the third, when
    // the existing one looks busy. The second paint makes none.
    EXPECT_EQ(CallCount("vkCreateCommandPool") - pools,
              &step == &steps[0] || !step.same_buffer_as_first ? 1u : 0u);
    // One batch with the setup buffer before the paint's, then the UI
    // timeline's empty batch.
    std::vector<StandInCall> calls = stand_in_.AllCalls();
    std::vector<StandInCall> submits;
    for (std::size_t i = calls_before; i < calls.size(); ++i) {
      if (calls[i].name == "vkQueueSubmit") submits.push_back(calls[i]);
    }
    ASSERT_EQ(submits.size(), 2u);
    char expected[48];
    std::snprintf(expected, sizeof(expected), "buffers %llx ",
                  static_cast<unsigned long long>(
                      reinterpret_cast<std::uintptr_t>(acquired.back())));
    // The setup buffer has to be listed first, since its commands must come before the drawing
    // that depends on them.
    EXPECT_EQ(submits[0].details.find(expected), 0u) << submits[0].details;
    EXPECT_EQ(std::count(submits[0].details.begin(), submits[0].details.end(), ' '), 6);
    EXPECT_TRUE(submits[1].details.empty()) << submits[1].details;
  }
  // One entry per paint: the drawer ran in the test's three paints and in no other.
  ASSERT_EQ(current_indices.size(), 3u);
  EXPECT_EQ(current_indices[1], current_indices[0] + 1);
  EXPECT_EQ(current_indices[2], current_indices[1] + 1);
}

// Each case makes one call of the paint fail and checks the log line, the connection state and the
// GPU loss callback. Where the connection becomes outdated, the next paint has to recover by
// itself.
TEST_F(VulkanPaintTest, FailedCallsGiveTheirResults) {
  struct Case {
    const char* name;
    const char* call;
    VkResult result;
    // Whether the failure leaves the connection outdated, to be renewed by the next paint. The
    // same out of memory result does so when it comes from the present but not when it comes from
    // the acquisition.
    bool outdated;
    bool gpu_lost;
    spdlog::level::level_enum level;
    const char* message;
  };
  const Case cases[] = {
      {"acquire out of date", "vkAcquireNextImageKHR", VK_ERROR_OUT_OF_DATE_KHR, true, false,
       spdlog::level::info,
       "VulkanPresenter: Presentation to the swapchain image has been dropped as the swapchain "
       "or the surface has become outdated"},
      {"acquire device lost", "vkAcquireNextImageKHR", VK_ERROR_DEVICE_LOST, false, true,
       spdlog::level::err,
       "VulkanPresenter: Failed to acquire the swapchain image as the device has been lost "
       "(ErrorDeviceLost)"},
      {"acquire other failure", "vkAcquireNextImageKHR", VK_ERROR_OUT_OF_HOST_MEMORY, false,
       false, spdlog::level::err,
       "VulkanPresenter: Failed to acquire the swapchain image (ErrorOutOfHostMemory)"},
      {"present out of date", "vkQueuePresentKHR", VK_ERROR_OUT_OF_DATE_KHR, true, false,
       spdlog::level::info,
       "VulkanPresenter: Presentation to the swapchain image has been dropped as the swapchain "
       "or the surface has become outdated"},
      {"present device lost", "vkQueuePresentKHR", VK_ERROR_DEVICE_LOST, false, true,
       spdlog::level::err,
       "VulkanPresenter: Failed to present the swapchain image as the device has been lost "
       "(ErrorDeviceLost)"},
      {"present other failure", "vkQueuePresentKHR", VK_ERROR_OUT_OF_HOST_MEMORY, true, false,
       spdlog::level::err,
       "VulkanPresenter: Failed to present the swapchain image (ErrorOutOfHostMemory)"},
      {"submission failure", "vkQueueSubmit", VK_ERROR_OUT_OF_DEVICE_MEMORY, true, false,
       spdlog::level::err,
       "VulkanPresenter: Failed to submit command buffers (ErrorOutOfDeviceMemory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open keeps the old counts, so a loss from an earlier case would otherwise be counted again.
    gpu_loss_ = {};
    ASSERT_NO_FATAL_FAILURE(Open(320, 240));
    ASSERT_TRUE(RefreshSolid(320, 240, kRed));
    harness_.Paint();
    // Red on screen first, so that green later can come only from the recovered paint.
    ASSERT_TRUE(ReadWhen(160, 120, kRed));
    ASSERT_TRUE(RefreshSolid(320, 240, kGreen));
    capture_.Clear();
    const std::size_t swapchains = CallCount("vkCreateSwapchainKHR");
    // Uses counts the calls made so far, so one more is the next call, the one inside the paint
    // below. Reading it any earlier would hit a call of the setup.
    stand_in_.InjectResult(c.call, stand_in_.Uses(c.call) + 1, c.result);
    harness_.Paint();
    EXPECT_EQ(capture_.Count(c.level, c.message, "core"), 1);
    EXPECT_EQ(presenter_->surface_paint_connection_state(),
              c.outdated ? State::kConnectedOutdated : State::kConnected);
    EXPECT_EQ(gpu_loss_.calls, c.gpu_lost ? 1 : 0);
    if (c.gpu_lost) {
      EXPECT_TRUE(gpu_loss_.is_responsible);
      EXPECT_TRUE(gpu_loss_.from_ui_thread);
    }
    // The other cases stay connected and have no reconnection to check.
    if (!c.outdated) continue;
    // The next paint reconnects and shows the frame, leaving the
    // validation layer nothing to say.
    harness_.Paint();
    // One new swap chain, so the reconnection happened once and within this single paint.
    EXPECT_EQ(CallCount("vkCreateSwapchainKHR"), swapchains + 1);
    EXPECT_EQ(presenter_->surface_paint_connection_state(), State::kConnected);
    std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(160, 120, kGreen);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(CountOff(*pixels, 0, 0, 320, 240, kGreen, 2), 0u);
    qel::test::VulkanEnvironment::Get().ExpectNoValidationMessages();
  }
}

TEST_F(VulkanPaintTest, TimingLogEveryIntervalAndResetWhenOff) {
  qel::test::ScopedSetting ui_thread_only("host_present_from_non_ui_thread", "false");
  // One log line per 120 frames, the figure that the step counts below are built around.
  qel::test::ScopedSetting interval("vulkan_present_timing_interval", "120");
  ASSERT_NO_FATAL_FAILURE(Open(64, 64));
  ASSERT_TRUE(RefreshSolid(64, 64, kRed));
  // On after the window's own first paints.
  auto log_on = std::make_unique<qel::test::ScopedSetting>("vulkan_present_timing_log", "true");
  auto lines = [&] {
    return capture_.Count(spdlog::level::info, "VulkanPresenter timing: frames=120, ui_thread=0, "
                                               "avg_total_us=",
                          "core");
  };
  // The expected line counts are totals from here on, not per step.
  capture_.Clear();
  struct Step {
    const char* name;
    bool log;
    int paints;
    int lines;
  };
  // The count reaches 120 and then 240, giving two lines, and 100 more frames stay short of a
  // third. Switching off drops those 100: had they been kept, the next 100 would pass 120 and log
  // a line. From zero it takes 100 + 20 frames, so the third line comes only at the last step.
  const Step steps[] = {
      {"119 frames", true, 119, 0},  {"the 120th", true, 1, 1},  {"120 more", true, 120, 2},
      {"100 more", true, 100, 2},    {"off", false, 1, 2},       {"100 after on", true, 100, 2},
      {"20 more", true, 20, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A single paint with the log off is enough to reset the count.
    if (!step.log) log_on.reset();
    if (step.log && !log_on) {
      log_on = std::make_unique<qel::test::ScopedSetting>("vulkan_present_timing_log", "true");
    }
    for (int i = 0; i < step.paints; ++i) harness_.Paint();
    EXPECT_EQ(lines(), step.lines);
  }
  for (const auto& line : capture_.lines()) {
    if (line.message.find("VulkanPresenter timing:") == std::string::npos) continue;
    for (const char* field : {"avg_acquire_us=", "avg_record_us=", "avg_end_cmd_us=",
                              "avg_submit_us=", "avg_present_us="}) {
      EXPECT_NE(line.message.find(field), std::string::npos) << line.message;
    }
  }
}

// Mixes resizes, changing output sizes and a drawer over 12 rounds of 25 paints, then checks that
// the last frame is still placed and coloured correctly.
TEST_F(VulkanPaintTest, HundredsOfPaintsWithResizes) {
  ASSERT_NO_FATAL_FAILURE(Open(400, 300));
  const std::uint32_t sizes[][2] = {{400, 300}, {520, 300}, {300, 420}, {640, 360}};
  const std::uint32_t colours[] = {kRed, kGreen, kBlue, kWhite};
  int drawer_runs = 0;
  AddDrawer([&](UIDrawContext&) { ++drawer_runs; });
  int paints = 0;
  for (int round = 0; round < 12; ++round) {
    const auto& size = sizes[round % 4];
    ASSERT_TRUE(harness_.Resize(size[0], size[1]));
    for (int i = 0; i < 25; ++i) {
      // Guest outputs of alternating sizes and colours.
      const std::uint32_t width = i % 2 ? 320 : 160;
      // The outputs are 320 x 240 and 160 x 120, both 4:3. Neighbouring frames always differ in
      // colour, so a stale frame can be told from a new one.
      ASSERT_TRUE(RefreshSolid(width, width * 3 / 4, colours[(round + i) % 4]));
      harness_.Paint();
      ++paints;
    }
  }
  EXPECT_EQ(paints, 300);
  // At least 300, as the window also paints by itself after a resize.
  EXPECT_GE(drawer_runs, 300);
  // The last frame: a 160 x 120 output scaled into 640 x 360 with bars at
  // the sides (480 wide, 80 each side).
  const std::uint32_t last = colours[(11 + 24) % 4];
  std::optional<XvfbDisplay::WindowPixels> pixels = ReadWhen(320, 180, last);
  ASSERT_TRUE(pixels);
  // The output is scaled by 3 to 480 x 360 and covers columns 80 to 559. The check leaves out 2
  // pixels at each edge, and the bars on either side must be exactly black.
  EXPECT_EQ(CountOff(*pixels, 82, 2, 476, 356, last, 2), 0u);
  EXPECT_EQ(CountOff(*pixels, 0, 0, 80, 360, kBlack, 0), 0u);
  EXPECT_EQ(CountOff(*pixels, 560, 0, 80, 360, kBlack, 0), 0u);
}

}  // namespace
