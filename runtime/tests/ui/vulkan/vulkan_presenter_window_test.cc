// The Vulkan presenter connected to real SDL windows on a private X server:
// surfaces and swap chains on lavapipe, and the swap chain choices over the
// stand-in loader's scripted surface answers.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/ui/presenter.h"
#include "qel/ui/surface.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ui_fakes.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"
#include "qel_test/xvfb.h"
#include "ui/window_sdl.h"

namespace {

using qel::test::StandInCall;
using qel::test::StandInPhysicalDevice;
using qel::test::VulkanStandIn;
using qel::ui::Presenter;
using qel::ui::Window;
using qel::ui::vulkan::VulkanProvider;
using State = Presenter::SurfacePaintConnectionState;

// Handed to CreatePresenter as its callback. No test here scripts a device loss, so both flags are
// dropped.
void IgnoreGpuLoss(bool, bool) {}

class VulkanPresenterWindowTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // A skip or failure here keeps the test body from running, but GoogleTest still calls
    // TearDown. That works with everything still null, as resetting an empty unique_ptr does
    // nothing.
    if (xvfb_.missing()) GTEST_SKIP() << xvfb_.error();
    ASSERT_TRUE(xvfb_.running()) << xvfb_.error();
    context_ = std::make_unique<qel::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
  }

  void TearDown() override {
    // The window was created on the context, so it has to be gone before the context is.
    Close();
    context_.reset();
    VulkanTest::TearDown();
  }

  // A provider (on the stand-in's devices when set) and its presenter.
  void CreatePresenter() {
    // The arguments are GPU emulation off and presentation on; only the second is needed to reach
    // a swap chain.
    provider_ = VulkanProvider::Create(false, true);
    ASSERT_NE(provider_, nullptr);
    presenter_ = provider_->CreatePresenter(IgnoreGpuLoss);
    ASSERT_NE(presenter_, nullptr);
  }

  // Opens a window with the presenter attached and waits until the
  // connection settled.
  void Open(std::uint32_t width = 640, std::uint32_t height = 480) {
    window_ = Window::Create(*context_, "Sorvane", width, height);
    ASSERT_NE(window_, nullptr);
    // Attaching comes before opening, so that the presenter gets its surface as part of the
    // window's opening.
    window_->SetPresenter(presenter_.get());
    ASSERT_TRUE(window_->Open());
    // This is the window's surface object, not the VkSurfaceKHR. It is there even when no swap
    // chain could be made, so Open also succeeds in the cases that expect kNotConnected.
    ASSERT_TRUE(PumpUntil([&] { return presenter_->surface() != nullptr; }));
    Pump();
  }

  // Resizes the window as the user would, and waits for the new size.
  bool Resize(int width, int height) {
    auto* sdl_window = dynamic_cast<qel::ui::SDLWindow*>(window_.get());
    if (!sdl_window) return false;
    // Goes past the Window class straight to SDL, so the new size reaches the presenter through
    // pumped events.
    SDL_SetWindowSize(sdl_window->sdl_window(), width, height);
    return PumpUntil([&] {
      std::uint32_t surface_width = 0, surface_height = 0;
      // Looks at the surface's size and not at the presenter's connected size, because the latter
      // needn't follow when the swap chain can't be made again. Tests that need the new swap chain
      // wait for it separately.
      return presenter_->surface() &&
             presenter_->surface()->GetSize(surface_width, surface_height) &&
             surface_width == std::uint32_t(width) && surface_height == std::uint32_t(height);
    });
  }

  void Close() {
    presenter_.reset();
    window_.reset();
    provider_.reset();
  }

  // The window's events are handled on this thread, so merely sleeping between polls would never
  // let the condition come true. Each poll therefore pumps events, and the result tells whether
  // the condition was met.
  bool PumpUntil(const std::function<bool()>& condition) {
    return qel::test::PollUntilWith(
        condition, [this] { context_->PumpEventsFromUIThread(std::chrono::milliseconds(5)); });
  }

  // For when there is no condition to wait for, such as checking that a failed connection stays
  // failed: 20 rounds of 5 ms, 100 ms in all.
  void Pump() {
    for (int i = 0; i < 20; ++i) context_->PumpEventsFromUIThread(std::chrono::milliseconds(5));
  }

  // One text per recorded swap chain creation, oldest first. Tests search these for fragments like
  // "images 3 ", whose closing space keeps them from matching a longer number such as 30.
  std::vector<std::string> SwapchainDetails() const {
    std::vector<std::string> details;
    for (const StandInCall& call : stand_in_.Calls("vkCreateSwapchainKHR")) {
      details.push_back(call.details);
    }
    return details;
  }

  // The tests expect the exact sizes they ask for, which a fullscreen window wouldn't have. As the
  // first member it is restored last, after all windows are gone.
  qel::test::ScopedSetting windowed_{"fullscreen", "false"};
  // Declared ahead of the context so that the display is up before SDL connects to it and goes
  // down after.
  qel::test::XvfbDisplay xvfb_;
  // A shared instance: recorded calls, scripted devices and injected results carry on until Reset,
  // which is why tests that loop over cases call it for each one.
  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<qel::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<VulkanProvider> provider_;
  std::unique_ptr<Presenter> presenter_;
  std::unique_ptr<Window> window_;
};

TEST_F(VulkanPresenterWindowTest, ConnectsResizesAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(CreatePresenter());
  ASSERT_NO_FATAL_FAILURE(Open(640, 480));
  EXPECT_EQ(presenter_->surface_paint_connection_state(), State::kConnected);
  EXPECT_EQ(presenter_->connected_width(), 640u);
  EXPECT_EQ(capture_.Count(spdlog::level::info, "VulkanPresenter: Created 640x480 swapchain",
                           "core"),
            1);
  ASSERT_EQ(stand_in_.Calls("vkCreateSwapchainKHR").size(), 1u);
  // Kept to show below that the second swap chain was created with this one as its old swap chain.
  std::uint64_t first_swapchain = stand_in_.Calls("vkCreateSwapchainKHR")[0].handles_out[0];
  std::size_t render_passes = stand_in_.Calls("vkCreateRenderPass").size();
  std::size_t semaphores = stand_in_.Calls("vkCreateSemaphore").size();

  ASSERT_TRUE(Resize(800, 600));
  // Resize returns once the surface has the new size; the presenter may make its new swap chain
  // only after that.
  ASSERT_TRUE(PumpUntil([&] { return presenter_->connected_width() == 800; }));
  EXPECT_EQ(capture_.Count(spdlog::level::info, "VulkanPresenter: Created 800x600 swapchain",
                           "core"),
            1);
  std::vector<std::string> details = SwapchainDetails();
  ASSERT_EQ(details.size(), 2u);
  char old[32];
  // The recorded details give the old handle in hexadecimal, so the handle is formatted the same
  // way before searching.
  std::snprintf(old, sizeof(old), "old %llx", static_cast<unsigned long long>(first_swapchain));
  EXPECT_NE(details[1].find(old), std::string::npos) << details[1];
  // The render pass is kept; the old present semaphores are retired, not
  // destroyed, and new ones made.
  EXPECT_EQ(stand_in_.Calls("vkCreateRenderPass").size(), render_passes);
  EXPECT_GT(stand_in_.Calls("vkCreateSemaphore").size(), semaphores);
  EXPECT_TRUE(stand_in_.Calls("vkDestroySemaphore").empty());
  EXPECT_EQ(stand_in_.Calls("vkDestroySwapchainKHR").size(), 1u);

  // Detaching alone must free the swap chain and the Vulkan surface while the presenter lives on.
  // The retired semaphores are only required to be gone once the presenter is destroyed too, hence
  // the reset before the last check.
  window_->SetPresenter(nullptr);
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateSwapchainKHR", "vkDestroySwapchainKHR"),
            std::vector<std::uint64_t>());
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateXlibSurfaceKHR", "vkDestroySurfaceKHR"),
            std::vector<std::uint64_t>());
  presenter_.reset();
  EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateSemaphore", "vkDestroySemaphore"),
            std::vector<std::uint64_t>());
}

TEST_F(VulkanPresenterWindowTest, FailedRecreationTriesOnceWithANewSurface) {
  struct Case {
    const char* name;
    // How many creations in a row fail, starting with the second. With 1, the resize fails and the
    // retry succeeds; with 2, the retry fails as well. Each failure costs one surface, so this is
    // also the expected number of destroyed surfaces.
    std::uint32_t failures;
    State state;
  };
  const Case cases[] = {
      {"the new surface works", 1, State::kConnected},
      {"the new surface fails too", 2, State::kNotConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    stand_in_.Reset();
    ASSERT_NO_FATAL_FAILURE(CreatePresenter());
    ASSERT_NO_FATAL_FAILURE(Open(640, 480));
    ASSERT_EQ(presenter_->surface_paint_connection_state(), State::kConnected);
    // Calls are numbered from the last Reset, so number 1 is the creation Open already made and
    // number 2 is the one the resize causes.
    stand_in_.InjectResult("vkCreateSwapchainKHR", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY, c.failures);
    ASSERT_TRUE(Resize(700, 500));
    // Failed attempts count as uses: 1 from Open, 1 from the resize and 1 retry make 3 in both
    // cases. The pumping afterwards would bring out a fourth attempt or a third surface.
    ASSERT_TRUE(PumpUntil([&] { return stand_in_.Uses("vkCreateSwapchainKHR") >= 3; }));
    Pump();
    EXPECT_EQ(presenter_->surface_paint_connection_state(), c.state);
    EXPECT_EQ(stand_in_.Calls("vkCreateXlibSurfaceKHR").size(), 2u);
    // The first surface went with its swap chain, and the second after it
    // failed too.
    EXPECT_EQ(stand_in_.Calls("vkDestroySurfaceKHR").size(), c.failures);
    if (c.state == State::kNotConnected) {
      EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateXlibSurfaceKHR", "vkDestroySurfaceKHR"),
                std::vector<std::uint64_t>());
      EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateSwapchainKHR", "vkDestroySwapchainKHR"),
                std::vector<std::uint64_t>());
    }
  }
}

TEST_F(VulkanPresenterWindowTest, SurfaceOfAnotherKindIsUnusable) {
  ASSERT_NO_FATAL_FAILURE(CreatePresenter());
  qel::test::HeadlessAppContext headless;
  qel::test::FakeWindow window(headless, "Fake", 640, 480);
  qel::test::FakeSurface surface(640, 480);
  // Goes to the presenter directly instead of through Open, since the fake window is not on the
  // SDL context.
  presenter_->SetWindowSurfaceFromUIThread(&window, &surface);
  EXPECT_EQ(presenter_->surface_paint_connection_state(), State::kSurfaceUnusable);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "VulkanPresenter: Tried to create a Vulkan surface for an unsupported "
                           "Pellin surface type",
                           "core"),
            1);
  // The surface's type is turned down before any Vulkan call is made for it.
  EXPECT_TRUE(stand_in_.Calls("vkCreateXlibSurfaceKHR").empty());
  // The fake window and surface are locals that die before presenter_, so they are detached while
  // they still exist.
  presenter_->SetWindowSurfaceFromUIThread(nullptr, nullptr);
}

// Each case alters an otherwise capable device and checks what the presenter makes of it in a
// 640x480 window.
TEST_F(VulkanPresenterWindowTest, SwapchainChoices) {
  using Script = std::function<void(StandInPhysicalDevice&)>;
  struct Case {
    const char* name;
    Script script;
    std::vector<std::pair<const char*, const char*>> settings;
    // Parts of the swap chain's details; none: no swap chain.
    std::vector<std::string> expected;
    // kNoPainting belongs to the case without a swap chain.
    Presenter::PaintMode paint_mode;
  };
  constexpr auto kExtended = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
  const Case cases[] = {
      {"lone undefined format",
       [](StandInPhysicalDevice& d) {
         // A single undefined format means that the surface has no preference, which leaves the
         // choice to the presenter: 44 is VK_FORMAT_B8G8R8A8_UNORM.
         d.surface_formats = {{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
       },
       {}, {"format 44 space 0 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"RGBA in sRGB before BGRA in another space",
       [](StandInPhysicalDevice& d) {
         // The color space counts for more than the channel order: 37 is VK_FORMAT_R8G8B8A8_UNORM,
         // taken though BGRA is offered too.
         d.surface_formats = {{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                              {VK_FORMAT_B8G8R8A8_UNORM, kExtended}};
       },
       {}, {"format 37 space 0 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"minimum of 2 images", [](StandInPhysicalDevice& d) { d.surface_capabilities.minImageCount = 2; },
       {}, {"images 3 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"minimum of 4 images", [](StandInPhysicalDevice& d) { d.surface_capabilities.minImageCount = 4; },
       {}, {"images 4 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"maximum of 2 images",
       [](StandInPhysicalDevice& d) {
         // The cases above show three images as the goal, exceeded only if the minimum demands it:
         // a minimum of 2 gives 3, and 4 gives 4. Here the maximum cuts the three down to 2.
         d.surface_capabilities.minImageCount = 1;
         d.surface_capabilities.maxImageCount = 2;
       },
       {}, {"images 2 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"no mode allowed but FIFO",
       [](StandInPhysicalDevice& d) {
         // All four modes are offered, but the settings rule out three. FIFO, mode 2, is the one
         // that Vulkan requires of surfaces, so it remains as the fallback.
         d.present_modes = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                            VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_PRESENT_MODE_FIFO_KHR};
       },
       {{"vulkan_allow_present_mode_immediate", "false"},
        {"vulkan_allow_present_mode_mailbox", "false"},
        {"vulkan_allow_present_mode_fifo_relaxed", "false"}},
       {"mode 2 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"mailbox without immediate",
       [](StandInPhysicalDevice& d) {
         // Mailbox, mode 1, is also the case here that moves guest output painting to the refresh
         // thread.
         d.present_modes = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
       },
       {}, {"mode 1 "}, Presenter::PaintMode::kPaintGuestOutputOnRefreshThread},
      {"wider than the device",
       [](StandInPhysicalDevice& d) { d.properties.limits.maxFramebufferWidth = 320; }, {},
       {"extent 320x480 "}, Presenter::PaintMode::kPaintOnUIThread},
      {"surface minimum above the device maximum",
       [](StandInPhysicalDevice& d) {
         // The case above narrows 640 to 320 and leaves the height alone. Here the surface wants
         // at least 400, so no width suits both limits and no swap chain is made.
         d.properties.limits.maxFramebufferWidth = 320;
         d.surface_capabilities.minImageExtent.width = 400;
       },
       {}, {}, Presenter::PaintMode::kNoPainting},
      {"presentation only from another family",
       [](StandInPhysicalDevice& d) {
         VkQueueFamilyProperties transfer = {};
         transfer.queueFlags = VK_QUEUE_TRANSFER_BIT;
         transfer.queueCount = 1;
         d.queue_families.push_back(transfer);
         d.xlib_presentation = {true, true};
         // Family 0 can't present to the surface but family 1 can. The images are then used by two
         // families, so the swap chain is created with concurrent sharing, mode 1, listing both.
         d.surface_support = {false, true};
       },
       {}, {"sharing 1 families 0,1 "}, Presenter::PaintMode::kPaintOnUIThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    stand_in_.Reset();
    // Collected in a vector so that they hold until the end of the case, past CreatePresenter and
    // Open, and are undone before the next one.
    std::vector<std::unique_ptr<qel::test::ScopedSetting>> settings;
    for (const auto& [name, value] : c.settings) {
      settings.push_back(std::make_unique<qel::test::ScopedSetting>(name, value));
    }
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    c.script(device);
    // Has to come before CreatePresenter, since the provider picks its physical device while being
    // created.
    stand_in_.SetDevices({device});
    ASSERT_NO_FATAL_FAILURE(CreatePresenter());
    ASSERT_NO_FATAL_FAILURE(Open(640, 480));
    std::vector<std::string> details = SwapchainDetails();
    EXPECT_EQ(presenter_->paint_mode(), c.paint_mode);
    if (c.expected.empty()) {
      EXPECT_TRUE(details.empty());
      EXPECT_EQ(presenter_->surface_paint_connection_state(), State::kNotConnected);
      // The surface was created to query its limits, and must not be left behind when they turn
      // out unusable.
      EXPECT_EQ(stand_in_.UndestroyedHandles("vkCreateXlibSurfaceKHR", "vkDestroySurfaceKHR"),
                std::vector<std::uint64_t>());
      continue;
    }
    ASSERT_EQ(details.size(), 1u);
    for (const std::string& part : c.expected) {
      EXPECT_NE(details[0].find(part), std::string::npos) << details[0] << " lacks " << part;
    }
  }
}

}  // namespace
