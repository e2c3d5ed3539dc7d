#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "qel/ui/raw_image.h"
#include "qel/ui/vulkan/ui_samplers.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_guest_output.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::test::GuestOutputPixel;
using qel::test::VulkanStandIn;
using qel::ui::Presenter;
using qel::ui::RawImage;
using qel::ui::vulkan::UISamplers;
using qel::ui::vulkan::VulkanPresenter;
using qel::ui::vulkan::VulkanProvider;
using RefreshContext = VulkanPresenter::VulkanGuestOutputRefreshContext;

// Does nothing on purpose: the tests judge a lost device by what the refresh returns.
void IgnoreGpuLoss(bool, bool) {}

// What one refresher call was given.
struct RefreshRecord {
  // Belongs to the image, not to the refresh: a slot used again at the same size shows the same
  // number, and a newly made image takes the next one.
  std::uint64_t version;
  // Becomes true once a refresher has succeeded on this image; a failed one does not count.
  bool written_before;
  bool is_8_bit_at_call;
};

// A presenter over lavapipe without a window: refresh and capture need none.
class VulkanGuestOutputTest : public qel::test::VulkanTest {
 protected:
  // A fatal failure inside CreatePresenter returns from that method only, but as it is the last
  // step here, GoogleTest then skips the test body.
  void SetUp() override {
    VulkanTest::SetUp();
    CreatePresenter();
  }

  // The presenter holds a plain pointer to the samplers, and both use the provider's device, so
  // they go in the reverse order of their creation.
  void TearDown() override {
    presenter_.reset();
    samplers_.reset();
    provider_.reset();
    VulkanTest::TearDown();
  }

  // Can be called again to pick up changed device properties. The presenter and samplers go first
  // because they use the old provider, which is destroyed when the new one is assigned.
  void CreatePresenter() {
    presenter_.reset();
    samplers_.reset();
    provider_ = VulkanProvider::Create(false, false);
    ASSERT_NE(provider_, nullptr);
    samplers_ = UISamplers::Create(provider_->vulkan_device());
    ASSERT_NE(samplers_, nullptr);
    presenter_ = VulkanPresenter::Create(IgnoreGpuLoss, provider_->vulkan_device(), samplers_.get());
    ASSERT_NE(presenter_, nullptr);
    // Drops the lines of the setup, so a test can expect an empty log.
    capture_.Clear();
  }

  // Refreshes with a refresher that writes the pixels (or fails when there
  // are none), recording what it was given.
  bool Refresh(std::uint32_t width, std::uint32_t height,
               std::optional<std::vector<std::uint32_t>> pixels, bool is_8_bit = false) {
    return presenter_->RefreshGuestOutput(
        width, height, width, height, [&](Presenter::GuestOutputRefreshContext& base) {
          auto& context = static_cast<RefreshContext&>(base);
          // Read before SetIs8Bit below, so the record shows the value the presenter passed in.
          records_.push_back({context.image_version(), context.image_ever_written_previously(),
                              context.is_8_bit()});
          context.SetIs8Bit(is_8_bit);
          if (!pixels) return false;
          return qel::test::WriteGuestOutput(*provider_->vulkan_device(), context.image(), width,
                                             height, context.image_ever_written_previously(),
                                             *pixels);
        });
  }

  static std::vector<std::uint32_t> Solid(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t pixel) {
    // Widened before multiplying, so the product cannot overflow 32 bits.
    return std::vector<std::uint32_t>(std::size_t(width) * height, pixel);
  }

  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
  qel::test::LogCapture capture_;
  std::unique_ptr<VulkanProvider> provider_;
  std::unique_ptr<UISamplers> samplers_;
  std::unique_ptr<VulkanPresenter> presenter_;
  // One entry per refresher call, so a refresh that is refused earlier leaves none.
  std::vector<RefreshRecord> records_;
};

TEST_F(VulkanGuestOutputTest, RefreshKeepsOneImagePerSlotAndSize) {
  const std::uint32_t pixel = GuestOutputPixel(100, 200, 300);
  // With nothing painted the base alternates between two slots.
  ASSERT_TRUE(Refresh(64, 32, Solid(64, 32, pixel), true));
  // Different slot, so a second image. The third refresh returns to the first slot and its image.
  ASSERT_TRUE(Refresh(64, 32, Solid(64, 32, pixel)));
  ASSERT_TRUE(Refresh(64, 32, Solid(64, 32, pixel)));
  ASSERT_EQ(records_.size(), 3u);
  // The first image of the presenter: version 0, never written.
  EXPECT_EQ(records_[0].version, 0u);
  EXPECT_FALSE(records_[0].written_before);
  EXPECT_EQ(records_[1].version, 1u);
  EXPECT_FALSE(records_[1].written_before);
  // The first slot again, same size: its image, written before.
  EXPECT_EQ(records_[2].version, 0u);
  EXPECT_TRUE(records_[2].written_before);
  // Cleared before every call, whatever the previous refresher said.
  for (const RefreshRecord& record : records_) EXPECT_FALSE(record.is_8_bit_at_call);
  // Three refreshes but two images, one per slot.
  EXPECT_EQ(stand_in_.Calls("vkCreateImage").size(), 2u);

  // Another size: the slot's last marker is awaited and a new image made.
  std::size_t waits = stand_in_.Calls("vkWaitForFences").size();
  // The slots went first, second, first, so this refresh falls on the second, whose 64x32 image no
  // longer fits.
  ASSERT_TRUE(Refresh(80, 40, Solid(80, 40, pixel)));
  EXPECT_GT(stand_in_.Calls("vkWaitForFences").size(), waits);
  EXPECT_EQ(records_.back().version, 2u);
  EXPECT_FALSE(records_.back().written_before);
  EXPECT_EQ(stand_in_.Calls("vkCreateImage").size(), 3u);
}

// The size is checked before a slot is touched: the refresher is not called, no image is made, and
// nothing is published that a capture could read.
TEST_F(VulkanGuestOutputTest, RefreshBeyondTheDeviceLimitsLeavesTheSlotAlone) {
  const auto& properties = provider_->vulkan_device()->properties();
  // The image has to respect both limits, so one more than the smaller is enough to be refused.
  std::uint32_t max_width = std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth);
  EXPECT_FALSE(Refresh(max_width + 1, 16, std::nullopt));
  EXPECT_TRUE(records_.empty());
  EXPECT_TRUE(stand_in_.Calls("vkCreateImage").empty());
  RawImage image;
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image));
}

// The four refreshes use the first slot, the second, the second again and then the first. A failed
// marker still counts as a refresh, as the pixels were submitted before it; a failed refresher
// does not.
TEST_F(VulkanGuestOutputTest, FailedRefresherOrMarkerKeepsGoing) {
  const std::uint32_t pixel = GuestOutputPixel(1, 2, 3);
  // The refresher's own submission is the first, the marker the second.
  stand_in_.InjectResult("vkQueueSubmit", 2, VK_ERROR_DEVICE_LOST);
  EXPECT_TRUE(Refresh(16, 16, Solid(16, 16, pixel)));
  // A refresher that fails: its slot is not published, so the next refresh
  // takes the same slot, whose image was never successfully written.
  EXPECT_FALSE(Refresh(16, 16, std::nullopt));
  EXPECT_TRUE(Refresh(16, 16, Solid(16, 16, pixel)));
  EXPECT_TRUE(Refresh(16, 16, Solid(16, 16, pixel)));
  ASSERT_EQ(records_.size(), 4u);
  EXPECT_EQ(records_[1].version, 1u);
  EXPECT_EQ(records_[2].version, 1u);
  EXPECT_FALSE(records_[2].written_before);
  // The first slot, whose marker failed, is written over as usual.
  EXPECT_EQ(records_[3].version, 0u);
  EXPECT_TRUE(records_[3].written_before);
  for (const qel::test::CapturedLine& line : capture_.lines()) {
    EXPECT_LT(line.level, spdlog::level::warn) << line.message;
  }
}

TEST_F(VulkanGuestOutputTest, CaptureConvertsTenBitsToEight) {
  RawImage image;
  // Nothing has been refreshed yet, so there is nothing to capture, and this is not worth a log
  // line.
  EXPECT_FALSE(presenter_->CaptureGuestOutput(image));
  EXPECT_TRUE(capture_.lines().empty());

  // A row is 19 * 4 = 76 bytes, so padding added to rows for the copy would show up in the stride
  // or the size.
  constexpr std::uint32_t kWidth = 19, kHeight = 7;
  std::vector<std::uint32_t> pixels(kWidth * kHeight);
  for (std::uint32_t i = 0; i < pixels.size(); ++i) {
    // The channels follow different sequences, so swapped channels or rows do not go unnoticed.
    pixels[i] = GuestOutputPixel((i * 37) % 1024, (i * 101 + 5) % 1024, (i * 7 + 900) % 1024);
  }
  // Values around the rounding point: 2 * 255 / 1023 is 0.499 and gives 0, 3 * 255 / 1023 is 0.748
  // and gives 1.
  pixels[0] = GuestOutputPixel(1023, 2, 3);
  ASSERT_TRUE(Refresh(kWidth, kHeight, pixels));
  ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  EXPECT_EQ(image.stride, kWidth * 4);
  ASSERT_EQ(image.data.size(), kWidth * kHeight * 4u);
  EXPECT_EQ(image.data[0], 255);
  EXPECT_EQ(image.data[1], 0);
  EXPECT_EQ(image.data[2], 1);
  EXPECT_EQ(image.data[3], 255);
  // As a screenshot shows it: each channel to the nearest 8-bit value.
  for (std::uint32_t i = 0; i < pixels.size(); ++i) {
    SCOPED_TRACE(i);
    for (std::uint32_t channel = 0; channel < 3; ++channel) {
      std::uint32_t ten_bits = (pixels[i] >> (10 * channel)) & 0x3FF;
      // Ties cannot occur: the fraction reduces to ten_bits * 85 / 341, and an odd divisor never
      // leaves exactly one half.
      EXPECT_EQ(image.data[i * 4 + channel], std::lround(ten_bits * 255.0 / 1023.0));
    }
    EXPECT_EQ(image.data[i * 4 + 3], 255);
  }
}

// Memory that is not host-coherent must be invalidated before the CPU reads what the GPU wrote, or
// the capture could return stale bytes. Coherent memory needs no such call.
TEST_F(VulkanGuestOutputTest, CaptureInvalidatesNonCoherentMemory) {
  struct Case {
    const char* name;
    VkMemoryPropertyFlags flags;
    std::size_t invalidations;
  };
  const Case cases[] = {
      {"coherent", VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
       0},
      {"cached, not coherent", VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT |
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                   VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    VkPhysicalDeviceMemoryProperties memory = {};
    // With a single memory type the presenter has no other to choose, so the flags of the case are
    // the ones in use.
    memory.memoryTypeCount = 1;
    memory.memoryTypes[0].propertyFlags = c.flags;
    memory.memoryHeapCount = 1;
    memory.memoryHeaps[0].size = VkDeviceSize(1) << 30;
    qel::test::StandInRealDeviceOverrides overrides;
    overrides.memory_properties = memory;
    stand_in_.SetRealDeviceOverrides(overrides);
    // The presenter from SetUp was made with the real memory types, so a new one is needed after
    // the override is set.
    CreatePresenter();
    ASSERT_TRUE(Refresh(16, 16, Solid(16, 16, GuestOutputPixel(1023, 0, 0))));
    // Taken after the refresh, so that only invalidations made by the capture are compared.
    std::size_t before = stand_in_.Calls("vkInvalidateMappedMemoryRanges").size();
    RawImage image;
    ASSERT_TRUE(presenter_->CaptureGuestOutput(image));
    std::vector<qel::test::StandInCall> invalidations =
        stand_in_.Calls("vkInvalidateMappedMemoryRanges");
    ASSERT_EQ(invalidations.size(), before + c.invalidations);
    if (c.invalidations) {
      // 16 * 16 pixels of 4 bytes are 1024, so the range covers the whole image.
      EXPECT_EQ(invalidations.back().details, "offset 0 size 1024");
    }
    EXPECT_EQ(image.data[0], 255);
  }
}

}  // namespace
