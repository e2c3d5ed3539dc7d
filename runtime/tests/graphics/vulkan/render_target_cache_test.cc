// The Vulkan render-target cache: the path choice over scripted devices,
// setup on lavapipe, host render targets, render passes and framebuffers,
// and the EDRAM buffer's barrier tracking.

#include "graphics/vulkan/render_target_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "graphics/vulkan/command_processor.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_stand_in.h"
#include "read_depth_target_ms_spirv.h"
#include "read_depth_target_spirv.h"
#include "read_render_target_float_ms_spirv.h"
#include "read_render_target_float_spirv.h"
#include "read_render_target_uint_ms_spirv.h"
#include "read_render_target_uint_spirv.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::RenderTargetCache;
using qel::graphics::xenos::ColorRenderTargetFormat;
using qel::graphics::xenos::DepthRenderTargetFormat;
using qel::graphics::xenos::MsaaSamples;
using qel::graphics::vulkan::VulkanCommandProcessor;
using qel::graphics::vulkan::VulkanRenderTargetCache;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::test::VulkanStandIn;
using Path = RenderTargetCache::Path;
using Usage = VulkanRenderTargetCache::EdramBufferUsage;
using Status = VulkanRenderTargetCache::EdramBufferModificationStatus;

// A format that can be both rendered to and sampled. The last row of SetupFollowsTheFormatFeatures
// masks the sampled bit off, which leaves a format the device can draw into but not read in a
// shader.
constexpr VkFormatFeatureFlags kColor =
    VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;

// A device that takes the host path bit-exactly; rows take features away.
struct ScriptedDevice {
  VulkanRenderTargetCache::DeviceCapabilities capabilities;
  // Maps a format to the feature bits reported in place of the full set. A value of 0 takes the
  // format away altogether, and a non-zero value leaves it partly usable.
  std::map<VkFormat, VkFormatFeatureFlags> missing;

  // The format callback captures this, so a copied or moved device would still read the map of the
  // object it was built in. Tests therefore keep the device as a local and edit it in place.
  ScriptedDevice() {
    auto& p = capabilities.properties;
    // There is no 2x bit here, so native 2x attachments are not on offer unless a test adds the
    // bit, as Native2xFlagsReadFalseOnTheInterlockPath does.
    p.framebufferColorSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    p.sampledImageIntegerSampleCounts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT;
    // This limit is compared with the binding count given to ChoosePath. A count of 1 leaves room
    // for the interlock path, and a count of 8 uses up the limit.
    p.maxPerStageDescriptorStorageBuffers = 8;
    capabilities.format_features = [this](VkFormat format) -> VkFormatFeatureFlags {
      auto it = missing.find(format);
      // A format that is not in the map reports all bits set, so a row lists just the formats it
      // weakens.
      return it == missing.end() ? ~VkFormatFeatureFlags(0) : it->second;
    };
  }
  // Adds the device features that let the "fsi" setting take effect. Without this call the same
  // setting ends on the host path, which the first row of the next test checks.
  void GiveInterlock() {
    auto& p = capabilities.properties;
    p.fragmentShaderPixelInterlock = true;
    p.fragmentStoresAndAtomics = true;
    p.sampleRateShading = true;
    p.standardSampleLocations = true;
  }
};

// Each row builds a fresh device and settings, calls ChoosePath once, and compares the return
// value, the logged lines and the chosen path. Where the host path cannot work, the same missing
// format gives a switch with a warning if interlock is present, and an error with a false return
// if it is not.
TEST(VulkanRenderTargetCachePath, ChosenFromTheDeviceAndTheSettings) {
  struct Row {
    const char* name;
    const char* path_setting;
    bool interlock;
    std::map<VkFormat, VkFormatFeatureFlags> missing;
    bool gamma_unorm16;
    bool allow_inexact;
    // Drops 4x from the integer sampled-image counts. Ownership transfers then can't be bit-exact,
    // and the result hangs on allow_inexact and interlock.
    bool no_integer_4x;
    // False means that ChoosePath must return false and log one error. The path in such a row is
    // filler and is not compared.
    bool expect_ok;
    Path expect_path;
    const char* expect_line;  // a warning or error that must appear; null: none
  };
  const std::map<VkFormat, VkFormatFeatureFlags> none;
  // The path setting is matched by case: with interlock present "fsi" selects it, while "FSI",
  // "fbo" and the empty string all stay on the host path without a warning. For k_16_16 a missing
  // SNORM format is replaced by SFLOAT, and the path changes or fails when both are gone. The
  // gamma rows show that R16G16B16A16_UNORM matters just when gamma is stored as unorm16.
  const Row rows[] = {
      {"fsi without interlock", "fsi", false, none, true, false, false, true,
       Path::kHostRenderTargets, nullptr},
      {"FSI", "FSI", true, none, true, false, false, true, Path::kHostRenderTargets, nullptr},
      {"fbo", "fbo", true, none, true, false, false, true, Path::kHostRenderTargets, nullptr},
      {"empty", "", true, none, true, false, false, true, Path::kHostRenderTargets, nullptr},
      {"fsi with interlock", "fsi", true, none, true, false, false, true,
       Path::kPixelShaderInterlock, nullptr},
      {"R16G16 SNORM missing", "", false, {{VK_FORMAT_R16G16_SNORM, 0}}, true, false, false, true,
       Path::kHostRenderTargets, "falling back to R16G16_SFLOAT for k_16_16"},
      {"R16G16 missing, interlock", "", true,
       {{VK_FORMAT_R16G16_SNORM, 0}, {VK_FORMAT_R16G16_SFLOAT, 0}}, true, false, false, true,
       Path::kPixelShaderInterlock, "(R16G16: unavailable, R16G16B16A16: available); switching"},
      {"R16G16 missing, no interlock", "", false,
       {{VK_FORMAT_R16G16_SNORM, 0}, {VK_FORMAT_R16G16_SFLOAT, 0}}, true, false, false, false,
       Path::kHostRenderTargets, "and fragment shader interlock fallback is unavailable"},
      {"RGBA16 UNORM missing, gamma on, interlock", "", true,
       {{VK_FORMAT_R16G16B16A16_UNORM, 0}}, true, false, false, true, Path::kPixelShaderInterlock,
       "unavailable for k_8_8_8_8_GAMMA linear storage; switching"},
      {"RGBA16 UNORM missing, gamma on, no interlock", "", false,
       {{VK_FORMAT_R16G16B16A16_UNORM, 0}}, true, false, false, false, Path::kHostRenderTargets,
       "k_8_8_8_8_GAMMA linear storage, and fragment shader interlock fallback is unavailable"},
      {"RGBA16 UNORM missing, gamma off", "", false, {{VK_FORMAT_R16G16B16A16_UNORM, 0}}, false,
       false, false, true, Path::kHostRenderTargets, nullptr},
      {"no integer 4x, interlock", "", true, none, true, false, true, true,
       Path::kPixelShaderInterlock, "can't be bit-exact on this device; switching"},
      {"no integer 4x, inexact allowed", "", false, none, true, true, true, true,
       Path::kHostRenderTargets, "Proceeding with non-bit-exact"},
      {"no integer 4x", "", false, none, true, false, true, false, Path::kHostRenderTargets,
       "Bit-exact host render target ownership transfers require"},
      {"no R32 UINT, inexact allowed", "", false, {{VK_FORMAT_R32_UINT, 0}}, true, true, false,
       true, Path::kHostRenderTargets, "R32/R32G32 UINT ownership transfer formats"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedDevice device;
    if (row.interlock) device.GiveInterlock();
    device.missing = row.missing;
    if (row.no_integer_4x) {
      // 1x stays available, so single-sampled integer reads still work and what is lost is the 4x
      // case.
      device.capabilities.properties.sampledImageIntegerSampleCounts = VK_SAMPLE_COUNT_1_BIT;
    }
    VulkanRenderTargetCache::PathSettings settings;
    settings.render_target_path = row.path_setting;
    settings.gamma_render_target_as_unorm16 = row.gamma_unorm16;
    settings.allow_inexact_rt_transfers = row.allow_inexact;
    VulkanRenderTargetCache::PathChoice choice;
    // Built anew for each row, right before the call, so that the counts below belong to a single
    // ChoosePath call.
    LogCapture log;
    // The second argument is the number of storage buffer bindings the shared memory takes. One
    // out of the device's 8 never stands in the way of interlock in this table.
    EXPECT_EQ(VulkanRenderTargetCache::ChoosePath(device.capabilities, 1, settings, choice),
              row.expect_ok);
    const int warnings = log.Count(spdlog::level::warn, "VulkanRenderTargetCache");
    const int errors = log.Count(spdlog::level::err, "VulkanRenderTargetCache");
    if (row.expect_line) {
      // The text is counted at whatever level it was logged, since a row may expect a warning or
      // an error. A count of 1 also catches a message that is logged twice.
      EXPECT_EQ(log.Count(row.expect_line), 1);
    } else {
      // A row with no expected line must be silent: one unplanned warning or error from the cache
      // fails it.
      EXPECT_EQ(warnings + errors, 0);
    }
    if (!row.expect_ok) {
      EXPECT_EQ(errors, 1);
      // The choice is not examined after a failure, so nothing here depends on what ChoosePath
      // leaves in it.
      continue;
    }
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(choice.path, row.expect_path);
    if (choice.path == Path::kPixelShaderInterlock) {
      // The "fsi with interlock" row asks for gamma as unorm16 and must still read false here, as
      // the setting applies to host render targets. The device in this table has no 2x colour
      // attachments, so the clearing of set 2x flags is shown by the next test instead.
      EXPECT_FALSE(choice.gamma_render_target_as_unorm16);
      EXPECT_FALSE(choice.msaa_2x_attachments_supported);
      EXPECT_FALSE(choice.msaa_2x_no_attachments_supported);
    }
  }
}

// One PathChoice is passed to several calls in turn, so the flags set to true by the first call
// have to be overwritten by the second and can't merely be left at their defaults.
TEST(VulkanRenderTargetCachePath, Native2xFlagsReadFalseOnTheInterlockPath) {
  ScriptedDevice device;
  device.GiveInterlock();
  auto& p = device.capabilities.properties;
  // The 2x bit goes into all eight of these counts, framebuffer and sampled image alike, so that
  // none of them can hold native 2x back in the first call.
  for (VkSampleCountFlags* counts :
       {&p.framebufferColorSampleCounts, &p.framebufferDepthSampleCounts,
        &p.framebufferStencilSampleCounts, &p.framebufferNoAttachmentsSampleCounts,
        &p.sampledImageColorSampleCounts, &p.sampledImageIntegerSampleCounts,
        &p.sampledImageDepthSampleCounts, &p.sampledImageStencilSampleCounts}) {
    *counts = VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT;
  }
  VulkanRenderTargetCache::PathSettings settings;
  VulkanRenderTargetCache::PathChoice choice;
  // The default settings keep the host path although the device has interlock, which is why both
  // 2x flags come out true.
  ASSERT_TRUE(VulkanRenderTargetCache::ChoosePath(device.capabilities, 1, settings, choice));
  EXPECT_TRUE(choice.msaa_2x_attachments_supported);
  EXPECT_TRUE(choice.msaa_2x_no_attachments_supported);
  settings.render_target_path = "fsi";
  // Started after the first call, so that call's own path line is not in the count.
  LogCapture log;
  ASSERT_TRUE(VulkanRenderTargetCache::ChoosePath(device.capabilities, 1, settings, choice));
  EXPECT_EQ(choice.path, Path::kPixelShaderInterlock);
  // The line is logged before the flags are cleared.
  EXPECT_EQ(log.Count("fragment shader interlock/FSI render target path, native 2x MSAA "
                      "attachments available"),
            1);
  EXPECT_FALSE(choice.msaa_2x_attachments_supported);
  EXPECT_FALSE(choice.msaa_2x_no_attachments_supported);
  // Interlock needs more storage-buffer bindings than the shared memory's.
  settings.render_target_path = "fsi";
  // With 8 bindings taken by the shared memory and a device limit of 8, one more would make 9. The
  // "fsi" request is then dropped for the host path, and the call still succeeds.
  ASSERT_TRUE(VulkanRenderTargetCache::ChoosePath(device.capabilities, 8, settings, choice));
  EXPECT_EQ(choice.path, Path::kHostRenderTargets);
}

class VulkanRenderTargetCacheTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  // Usable from a successful SetupContext until ShutdownContext, because the cache belongs to the
  // processor. Tests that use it set the context up first.
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }
  // Builds a second cache next to the processor's own, on the same registers, guest memory and
  // trace writer. It is returned uninitialized: the caller runs Initialize, and has to destroy it
  // before ShutdownContext because it works on the processor's device.
  std::unique_ptr<VulkanRenderTargetCache> MakeCache(std::uint32_t scale_x,
                                                     std::uint32_t scale_y) {
    return std::make_unique<VulkanRenderTargetCache>(processor_->registers(), memory_.memory(),
                                                     &processor_->trace_writer(), scale_x,
                                                     scale_y, *processor_);
  }
  // The pitch is counted in tiles 80 pixels wide at 1x and 2x, and 40 wide at 4x. Pitch 20 at 1x
  // and a resolution scale of 2 gives 20 * 80 * 2 = 3200 host pixels. The format is a plain number
  // because colour and depth formats share one field, and is_depth decides which enumeration it
  // belongs to.
  static RenderTargetCache::RenderTargetKey Key(std::uint32_t base, std::uint32_t pitch,
                                                MsaaSamples samples, bool is_depth,
                                                std::uint32_t format) {
    RenderTargetCache::RenderTargetKey key;
    key.base_tiles = base;
    key.pitch_tiles_at_32bpp = pitch;
    key.msaa_samples = std::uint32_t(samples);
    key.is_depth = is_depth;
    key.resource_format = format;
    return key;
  }
};

TEST_F(VulkanRenderTargetCacheTest, LavapipeTakesTheHostPath) {
  LogCapture log;
  {
    // The scale has to be in place while SetupContext creates the cache. The cache keeps it
    // afterwards, so the settings can go out of scope before the sizes are checked.
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  EXPECT_EQ(cache().GetPath(), Path::kHostRenderTargets);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanRenderTargetCache: Using host/FBO render target path, native 2x MSAA "
                      "attachments unavailable, native 2x MSAA no-attachments unavailable"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "VulkanRenderTargetCache"), 0);
  // This is 10 * 1024 * 1024 bytes at a scale of 1 x 1. The size grows with the product of the two
  // scales, so the 2 x 1 cache below expects twice as much.
  EXPECT_EQ(cache().edram_buffer_size(), 10485760u);
  EXPECT_NE(cache().edram_storage_buffer_descriptor_set(), VkDescriptorSet(VK_NULL_HANDLE));
  // An unscaled cache passes one 32-bit word more than a scaled one, which expects 16 bytes below.
  // The two sizes must follow the constants that the matching shaders declare.
  EXPECT_EQ(cache().resolve_copy_push_constants_size(), 20u);
  // The usage right after setup. The first switch to a different usage starts from here and so
  // needs a barrier.
  EXPECT_EQ(cache().edram_buffer_usage(), Usage::kFragmentShaderRead);
  EXPECT_NE(cache().transfer_vertex_buffer_pool(), nullptr);
  // The interlock render pass stays null on the host path, so code that uses it has to check the
  // path first.
  EXPECT_EQ(cache().fsi_render_pass(), VkRenderPass(VK_NULL_HANDLE));
  // The pools' hooks run at the end of a submission and on completion.
  Frame();
  // Asks for the submission before the current one, since the current number belongs to work that
  // has not been submitted yet.
  processor_->CheckSubmissionFenceAndDeviceLoss(processor_->GetCurrentSubmission() - 1);

  std::unique_ptr<VulkanRenderTargetCache> scaled = MakeCache(2, 1);
  // Initialized with the binding count the processor used for its own cache, so that the path
  // choice sees the same demand on the device.
  ASSERT_TRUE(scaled->Initialize(processor_->shared_memory_binding_count()));
  EXPECT_EQ(scaled->edram_buffer_size(), 2u * 10485760u);
  EXPECT_EQ(scaled->resolve_copy_push_constants_size(), 16u);
  // Released by hand while the processor's device is still up. Left to the end of the test, it
  // would outlive ShutdownContext.
  scaled.reset();
  processor_->ShutdownContext();
}

TEST_F(VulkanRenderTargetCacheTest, HostFormats) {
  ASSERT_TRUE(processor_->SetupContext());
  struct Row {
    ColorRenderTargetFormat format;
    VkFormat host;
    // The format that ownership transfers read and write. For the 16-bit and 32-bit formats it is
    // an integer one, because integers carry the bits unchanged: SNORM has two codes for -1,
    // 0x8000 and 0x8001, and a trip through floating point need not keep the payload of a NaN.
    VkFormat transfer;
  };
  const Row rows[] = {
      {ColorRenderTargetFormat::k_8_8_8_8, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
      {ColorRenderTargetFormat::k_8_8_8_8_GAMMA, VK_FORMAT_R16G16B16A16_UNORM,
       VK_FORMAT_R16G16B16A16_UNORM},
      {ColorRenderTargetFormat::k_2_10_10_10, VK_FORMAT_A8B8G8R8_UNORM_PACK32,
       VK_FORMAT_A8B8G8R8_UNORM_PACK32},
      {ColorRenderTargetFormat::k_2_10_10_10_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
       VK_FORMAT_R16G16B16A16_SFLOAT},
      {ColorRenderTargetFormat::k_16_16, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT},
      {ColorRenderTargetFormat::k_16_16_16_16, VK_FORMAT_R16G16B16A16_SNORM,
       VK_FORMAT_R16G16B16A16_UINT},
      {ColorRenderTargetFormat::k_16_16_FLOAT, VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UINT},
      {ColorRenderTargetFormat::k_16_16_16_16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
       VK_FORMAT_R16G16B16A16_UINT},
      {ColorRenderTargetFormat::k_32_FLOAT, VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_UINT},
      {ColorRenderTargetFormat::k_32_32_FLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::uint32_t(row.format));
    EXPECT_EQ(cache().GetColorVulkanFormat(row.format), row.host);
    bool is_integer = false;
    // Queried at 4x, the sample count for which the path choice demands integer sampling when
    // transfers are to be bit-exact.
    EXPECT_EQ(cache().GetColorOwnershipTransferVulkanFormat(row.format, MsaaSamples::k4X,
                                                            &is_integer),
              row.transfer);
    // The integer flag has to be set exactly when the transfer format differs from the host one.
    // k_32_FLOAT goes from SFLOAT to UINT and gives true, while k_8_8_8_8 keeps UNORM and gives
    // false.
    EXPECT_EQ(is_integer, row.transfer != row.host);
  }
  // A number outside the known formats yields VK_FORMAT_UNDEFINED, which render target creation
  // turns into an error, as the failure test shows with the same value.
  EXPECT_EQ(cache().GetColorVulkanFormat(ColorRenderTargetFormat(8)), VK_FORMAT_UNDEFINED);
  const VkFormat d24 = cache().GetDepthVulkanFormat(DepthRenderTargetFormat::kD24S8);
  // Support for D24_UNORM_S8_UINT is optional in Vulkan, so the expected value follows what the
  // cache found on the device. The floating-point guest format checked next maps to D32_SFLOAT
  // either way.
  EXPECT_EQ(d24, cache().depth_unorm24_supported() ? VK_FORMAT_D24_UNORM_S8_UINT
                                                   : VK_FORMAT_D32_SFLOAT_S8_UINT);
  EXPECT_EQ(cache().GetDepthVulkanFormat(DepthRenderTargetFormat::kD24FS8),
            VK_FORMAT_D32_SFLOAT_S8_UINT);
  processor_->ShutdownContext();
}

// Follows one colour and one depth target from creation through render pass and framebuffer lookup
// to the dynamic rendering description. The recorded Vulkan calls show what was really requested,
// and the handle lists at the end show that it was all given back.
TEST_F(VulkanRenderTargetCacheTest, RenderTargetsPassesAndFramebuffers) {
  ASSERT_TRUE(processor_->SetupContext());
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  // At the default scale of 2 x 2. A 2x colour target on lavapipe has 4
  // host samples.
  ASSERT_EQ(cache().draw_resolution_scale_x(), 2u);
  ASSERT_EQ(cache().draw_resolution_scale_y(), 2u);
  // CreateRenderTarget hands over ownership, so this raw pointer is deleted near the end of the
  // test. The width is 10 tiles * 80 pixels * scale 2 = 1600, as 2x leaves the width of a tile
  // alone.
  auto* color = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(cache().CreateRenderTarget(
      Key(0, 10, MsaaSamples::k2X, false, std::uint32_t(ColorRenderTargetFormat::k_32_FLOAT))));
  ASSERT_NE(color, nullptr);
  // back() is the latest recorded call, so the details have to be read before another image is
  // created.
  std::string image_details = stand_in.Calls("vkCreateImage").back().details;
  EXPECT_NE(image_details.find("extent 1600x"), std::string::npos) << image_details;
  EXPECT_NE(image_details.find("samples 4"), std::string::npos) << image_details;
  // 4x halves the width of a tile: pitch 10 at scale 2 is 800 pixels.
  std::unique_ptr<RenderTargetCache::RenderTarget> color_4x(cache().CreateRenderTarget(
      Key(200, 10, MsaaSamples::k4X, false, std::uint32_t(ColorRenderTargetFormat::k_8_8_8_8))));
  ASSERT_NE(color_4x, nullptr);
  image_details = stand_in.Calls("vkCreateImage").back().details;
  EXPECT_NE(image_details.find("extent 800x"), std::string::npos) << image_details;
  EXPECT_NE(image_details.find("samples 4"), std::string::npos) << image_details;
  // No transfer format: no mutable-format flag, no transfer view.
  EXPECT_NE(image_details.find("flags 0"), std::string::npos) << image_details;
  color_4x.reset();
  // k_32_FLOAT transfers as R32_UINT, which differs from its host format, and therefore the target
  // carries a second colour view.
  EXPECT_NE(color->view_color_transfer_separate(), VkImageView(VK_NULL_HANDLE));
  auto* depth = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(cache().CreateRenderTarget(
      Key(100, 10, MsaaSamples::k2X, true, std::uint32_t(DepthRenderTargetFormat::kD24FS8))));
  ASSERT_NE(depth, nullptr);
  // Vulkan lets a sampled view of a depth and stencil image select one aspect only, so reading
  // stencil in a shader takes a view of its own.
  EXPECT_NE(depth->view_stencil(), VkImageView(VK_NULL_HANDLE));

  VulkanRenderTargetCache::RenderPassKey key;
  key.msaa_samples = std::uint32_t(MsaaSamples::k2X);
  // Bit 0 stands for depth and bit 1 for colour target 0, so this pass uses both. The targets
  // array further down has the same order.
  key.depth_and_color_used = 0b00011;
  key.depth_format = std::uint32_t(DepthRenderTargetFormat::kD24FS8);
  key.set_color_format(0, ColorRenderTargetFormat::k_32_FLOAT);
  const VkRenderPass pass = cache().GetHostRenderTargetsRenderPass(key);
  ASSERT_NE(pass, VkRenderPass(VK_NULL_HANDLE));
  // An equal key must give back the cached handle. Together with the transfer variant below, that
  // is why three lookups end in a count of 2.
  EXPECT_EQ(cache().GetHostRenderTargetsRenderPass(key), pass);
  // A pass with attachments has two subpass dependencies, whereas the empty pass below has none.
  EXPECT_EQ(stand_in.Calls("vkCreateRenderPass").back().details.find("dependencies 2") !=
                std::string::npos,
            true);
  // This flag is part of the key, so changing it selects a different cached pass. Its colour
  // attachment is then R32_UINT, still at 4 samples, because guest 2x is held in 4 host samples
  // here.
  key.color_rts_use_transfer_formats = 1;
  ASSERT_NE(cache().GetHostRenderTargetsRenderPass(key), VkRenderPass(VK_NULL_HANDLE));
  std::string pass_details = stand_in.Calls("vkCreateRenderPass").back().details;
  EXPECT_NE(pass_details.find(std::to_string(VK_FORMAT_R32_UINT) + ":4:"), std::string::npos)
      << pass_details;
  EXPECT_EQ(cache().render_pass_count(), 2u);

  // Slot 0 is depth and slots 1 to 4 are the colour targets. Slots whose bit is clear in the key
  // may be null.
  const RenderTargetCache::RenderTarget* targets[5] = {depth, color, nullptr, nullptr, nullptr};
  const VulkanRenderTargetCache::Framebuffer* framebuffer =
      cache().GetHostRenderTargetsFramebuffer(key, 10, targets);
  ASSERT_NE(framebuffer, nullptr);
  EXPECT_EQ(framebuffer->host_extent.width, 1600u);
  // Framebuffers are cached too: the same key, pitch and targets return the very same object and
  // not an equal copy.
  EXPECT_EQ(cache().GetHostRenderTargetsFramebuffer(key, 10, targets), framebuffer);

  // No attachments: no dependencies; pitch 0 is 8192 x 8192 clamped.
  VulkanRenderTargetCache::RenderPassKey empty_key;
  ASSERT_NE(cache().GetHostRenderTargetsRenderPass(empty_key), VkRenderPass(VK_NULL_HANDLE));
  pass_details = stand_in.Calls("vkCreateRenderPass").back().details;
  EXPECT_NE(pass_details.find("dependencies 0"), std::string::npos) << pass_details;
  // The array still holds the colour and depth targets, but the key has no bits set, so the extent
  // comes from the pitch and the device limits: 8192 * 2 = 16384 unless the limit is lower.
  const VulkanRenderTargetCache::Framebuffer* empty =
      cache().GetHostRenderTargetsFramebuffer(empty_key, 0, targets);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->host_extent.width,
            std::min(8192u * 2, device().properties().maxFramebufferWidth));
  EXPECT_EQ(empty->host_extent.height,
            std::min(8192u * 2, device().properties().maxFramebufferHeight));

  // Dynamic rendering describes exactly the bound targets.
  cache().SetLastUpdate(key, pass, 10, targets, framebuffer);
  const VulkanRenderTargetCache::RenderingAttachments& attachments =
      cache().GetLastUpdateRenderingAttachments();
  // Just one colour bit is set in the key, so the null slots after it add nothing to the count.
  EXPECT_EQ(attachments.color_count, 1u);
  EXPECT_EQ(attachments.color[0].imageView, color->view_depth_color());
  // Vulkan requires the depth and stencil attachments of dynamic rendering to name the same view
  // when both are present, hence the combined view in both places.
  EXPECT_EQ(attachments.depth.imageView, depth->view_depth_stencil());
  EXPECT_EQ(attachments.stencil.imageView, depth->view_depth_stencil());

  // The test owns both targets and frees them while the device still exists. ClearCache then drops
  // the passes and framebuffers, so the handles and pointers from the earlier lookups must not be
  // used after it.
  delete color;
  delete depth;
  cache().ClearCache();
  EXPECT_EQ(cache().render_pass_count(), 0u);
  EXPECT_EQ(cache().framebuffer_count(), 0u);
  processor_->ShutdownContext();
  // Checked after ShutdownContext so that the images of the processor itself count as well. An
  // entry left in the list is a handle that was created and never destroyed.
  EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateImage", "vkDestroyImage").empty());
  EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateImageView", "vkDestroyImageView").empty());
  EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateRenderPass", "vkDestroyRenderPass").empty());
}

TEST_F(VulkanRenderTargetCacheTest, FailuresAreLoggedAndLeaveNothing) {
  ASSERT_TRUE(processor_->SetupContext());
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  LogCapture log;
  VulkanRenderTargetCache::RenderPassKey key;
  key.depth_and_color_used = 0b00010;
  // The injected index counts calls since the recording began, so the number of uses so far plus
  // one hits the next call. Only that one call fails.
  stand_in.InjectResult("vkCreateRenderPass", stand_in.Uses("vkCreateRenderPass") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_EQ(cache().GetHostRenderTargetsRenderPass(key), VkRenderPass(VK_NULL_HANDLE));
  // The failure itself is cached. A retry would succeed, as the injected error is already spent,
  // so a null handle here together with a single log line shows that no second attempt was made.
  EXPECT_EQ(cache().GetHostRenderTargetsRenderPass(key), VkRenderPass(VK_NULL_HANDLE));
  EXPECT_EQ(log.Count("VulkanRenderTargetCache: Failed to create a render pass"), 1);

  struct Row {
    // Null for the row that has to fail before it reaches Vulkan, in which case no error is
    // injected.
    const char* call;
    std::uint32_t format;
    const char* message;
  };
  // The rows fail at later and later points: an unknown format, then the image, then its view. In
  // the last one an image already exists and must be released on the way out. The 3200 in the
  // messages is pitch 20 * 80 pixels * the default scale of 2.
  const Row rows[] = {
      {nullptr, 8, "VulkanRenderTargetCache: Unknown color render target format 8"},
      {"vkCreateImage", 0, "VulkanRenderTarget: Failed to create a 3200x"},
      {"vkCreateImageView", 6, "VulkanRenderTarget: Failed to create a color view for a 3200x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    if (row.call) {
      stand_in.InjectResult(row.call, stand_in.Uses(row.call) + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    // One capture serves all rows, so the lines of the previous row have to go before the count.
    log.Clear();
    EXPECT_EQ(cache().CreateRenderTarget(Key(0, 20, MsaaSamples::k1X, false, row.format)),
              nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err, row.message), 1);
  }
  processor_->ShutdownContext();
  // These two checks cover the rows as a whole: an image or memory block left behind by a
  // half-built target would show up here.
  EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateImage", "vkDestroyImage").empty());
  EXPECT_TRUE(stand_in.UndestroyedHandles("vkAllocateMemory", "vkFreeMemory").empty());
}

// Makes Initialize fail at a series of points and checks the error text, then that no object is
// left over. A second cache is used for each row, so the processor's own one stays intact.
TEST_F(VulkanRenderTargetCacheTest, InitializeFailuresReleaseEverythingOnce) {
  struct Row {
    const char* call;
    // Which call within this one Initialize fails, counted from 1 for each Vulkan function
    // separately.
    std::uint32_t use;
    const char* message;
  };
  // The numbers depend on the order in which Initialize creates things. Pipeline layout 1 is the
  // resolve copy and 2 the host depth storing, so use 5 is the third transfer layout, reported as
  // layout 2 counting from zero. Adding a pipeline, layout or shader module ahead of a row's
  // target shifts its number, and the row then fails with a different message.
  const Row rows[] = {
      {"vkCreateBuffer", 1,
       "VulkanRenderTargetCache: Failed to create the EDRAM buffer"},
      {"vkCreateDescriptorPool", 1,
       "VulkanRenderTargetCache: Failed to create the EDRAM buffer storage buffer descriptor pool"},
      {"vkAllocateDescriptorSets", 1,
       "VulkanRenderTargetCache: Failed to allocate the EDRAM buffer storage buffer descriptor "
       "set"},
      {"vkCreatePipelineLayout", 1,
       "VulkanRenderTargetCache: Failed to create the resolve copy pipeline layout"},
      {"vkCreateComputePipelines", 1,
       "VulkanRenderTargetCache: Failed to create the resolve copy pipeline Resolve Copy Fast "
       "32bpp 1x/2xMSAA"},
      {"vkCreateComputePipelines", 9,
       "VulkanRenderTargetCache: Failed to create the resolve copy pipeline Resolve Copy Full "
       "128bpp"},
      {"vkCreatePipelineLayout", 2,
       "VulkanRenderTargetCache: Failed to create the host depth storing pipeline layout"},
      {"vkCreateComputePipelines", 11,
       "VulkanRenderTargetCache: Failed to create the 2-sample host depth storing pipeline"},
      {"vkCreateShaderModule", 13,
       "VulkanRenderTargetCache: Failed to create the render target ownership transfer vertex "
       "shader"},
      {"vkCreatePipelineLayout", 5,
       "VulkanRenderTargetCache: Failed to create the render target ownership transfer pipeline "
       "layout 2"},
      {"vkCreatePipelineLayout", 12,
       "VulkanRenderTargetCache: Failed to create the depth render target dumping pipeline layout"},
  };
  ASSERT_TRUE(processor_->SetupContext());
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    std::unique_ptr<VulkanRenderTargetCache> extra = MakeCache(1, 1);
    // The processor's cache has already made such calls during setup. Adding the count so far
    // turns the row's number into an absolute index, so a use of 1 is the first call made by the
    // extra cache.
    stand_in.InjectResult(row.call, stand_in.Uses(row.call) + row.use,
                          VK_ERROR_OUT_OF_DEVICE_MEMORY);
    LogCapture log;
    EXPECT_FALSE(extra->Initialize(processor_->shared_memory_binding_count()));
    EXPECT_EQ(log.Count(spdlog::level::err, row.message), 1);
    // Shutdown follows an Initialize that has failed, and destruction follows Shutdown. Each step
    // has to cope with handles that are null or already released.
    extra->Shutdown();
    extra.reset();
  }
  processor_->ShutdownContext();
  // Each pair names a creating call and its destroying call. The lists cover the processor's
  // objects too, which is why the context is shut down first.
  for (const auto& [create, destroy] :
       {std::pair{"vkCreateBuffer", "vkDestroyBuffer"},
        std::pair{"vkCreatePipelineLayout", "vkDestroyPipelineLayout"},
        std::pair{"vkCreateDescriptorPool", "vkDestroyDescriptorPool"},
        std::pair{"vkCreateComputePipelines", "vkDestroyPipeline"},
        std::pair{"vkCreateShaderModule", "vkDestroyShaderModule"},
        std::pair{"vkCreateDescriptorSetLayout", "vkDestroyDescriptorSetLayout"}}) {
    SCOPED_TRACE(create);
    EXPECT_TRUE(stand_in.UndestroyedHandles(create, destroy).empty());
  }
}

// Drives the EDRAM buffer through usage changes, writes and commits in one open submission. The
// result of SubmitBarriers tells whether a barrier was pending, and the modification status tells
// whether writes are still waiting for one.
TEST_F(VulkanRenderTargetCacheTest, EdramBufferBarrierTracking) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Empties whatever setup and the start of the submission have queued, so that it can't be
  // mistaken for a barrier of this test.
  processor_->SubmitBarriers(false);
  // The same usage: nothing recorded, status kept.
  cache().UseEdramBuffer(Usage::kComputeShaderWrite);
  // The status passed in is not the one kept: while the buffer is in compute write usage, a write
  // counts as unordered, since fragment interlock gives no order to compute shaders.
  cache().MarkEdramBufferModified(Status::kModifiedInFragmentInterlock);
  EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kModifiedUnordered);
  // Flushes what the first switch of usage queued. Without this the next check could see that
  // barrier and not the effect of the repeated call.
  processor_->SubmitBarriers(false);
  cache().UseEdramBuffer(Usage::kComputeShaderWrite);
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  // Asking for the usage that is already set does not order earlier writes against later ones. The
  // status stays pending, and a commit or a change of usage has to deal with it.
  EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kModifiedUnordered);
  // A change of usage records a barrier and clears the status.
  cache().UseEdramBuffer(Usage::kFragmentShaderReadWrite);
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kUnmodified);
  // Interlocked writes: an unordered commit does nothing, an interlocked
  // one records the barrier and resets.
  cache().MarkEdramBufferModified(Status::kModifiedInFragmentInterlock);
  // Interlock already orders such writes among themselves, so a caller that cares about unordered
  // writes alone gets no barrier and the status is left as it was.
  cache().CommitEdramBufferShaderWrites(Status::kModifiedUnordered);
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kModifiedInFragmentInterlock);
  cache().CommitEdramBufferShaderWrites(Status::kModifiedInFragmentInterlock);
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kUnmodified);
  ASSERT_TRUE(processor_->EndSubmission(false));
  processor_->ShutdownContext();
}


// Each host format: a clear through the single-attachment pass entered by
// the command processor, read back by a compute shader through the
// target's own descriptor set (render targets cannot be copy sources).
TEST_F(VulkanRenderTargetCacheTest, ClearedTargetsReadBackThroughTheirDescriptors) {
  {
    // A scale of 1 x 1 keeps the targets small and the host pixels equal to guest pixels. It must
    // be set before the cache is created.
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  const qel::ui::vulkan::VulkanDevice& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  // Clear value (1, -1, 0.5, 0.25): exact in every format that holds it.
  const float clear[4] = {1.0f, -1.0f, 0.5f, 0.25f};
  struct Row {
    ColorRenderTargetFormat format;
    MsaaSamples samples;
    // How many of the four words per pixel are compared. The remaining words are ignored.
    std::uint32_t channels;
    // Through a UINT transfer view: the bits expected, else the floats.
    bool is_uint;
    // A row fills either the bits or the values, according to is_uint, and leaves the other array
    // empty.
    std::uint32_t bits[4];
    float values[4];
    float tolerance;
  };
  // The expected numbers follow from the clear value. UNORM clamps -1 to 0, and 0.5 in 8 bits may
  // land on 128 / 255 = 0.50196, which is within the tolerance of 1 / 255. In SNORM16, 1 is 0x7FFF
  // and -1 is 0x8001. As half floats the four values are 0x3C00, 0xBC00, 0x3800 and 0x3400, and as
  // 32-bit floats 1 and -1 are 0x3F800000 and 0xBF800000.
  const Row rows[] = {
      {ColorRenderTargetFormat::k_8_8_8_8, MsaaSamples::k1X, 4, false, {}, {1, 0, 0.5f, 0.25f},
       1.0f / 255},
      {ColorRenderTargetFormat::k_8_8_8_8_GAMMA, MsaaSamples::k1X, 4, false, {},
       {1, 0, 0.5f, 0.25f}, 1.0f / 65535},
      {ColorRenderTargetFormat::k_2_10_10_10, MsaaSamples::k1X, 4, false, {},
       {1, 0, 0.5f, 0.25f}, 1.0f / 255},
      {ColorRenderTargetFormat::k_2_10_10_10_FLOAT, MsaaSamples::k1X, 4, false, {},
       {1, -1, 0.5f, 0.25f}, 0},
      {ColorRenderTargetFormat::k_16_16, MsaaSamples::k1X, 2, true, {0x7FFF, 0x8001}, {}, 0},
      {ColorRenderTargetFormat::k_16_16_16_16, MsaaSamples::k1X, 2, true, {0x7FFF, 0x8001}, {},
       0},
      {ColorRenderTargetFormat::k_16_16_FLOAT, MsaaSamples::k1X, 2, true, {0x3C00, 0xBC00}, {},
       0},
      {ColorRenderTargetFormat::k_16_16_16_16_FLOAT, MsaaSamples::k1X, 4, true,
       {0x3C00, 0xBC00, 0x3800, 0x3400}, {}, 0},
      {ColorRenderTargetFormat::k_32_FLOAT, MsaaSamples::k1X, 1, true, {0x3F800000}, {}, 0},
      {ColorRenderTargetFormat::k_32_32_FLOAT, MsaaSamples::k1X, 2, true,
       {0x3F800000, 0xBF800000}, {}, 0},
      {ColorRenderTargetFormat::k_32_FLOAT, MsaaSamples::k4X, 1, true, {0x3F800000}, {}, 0},
      {ColorRenderTargetFormat::k_8_8_8_8, MsaaSamples::k4X, 4, false, {}, {1, 0, 0.5f, 0.25f},
       1.0f / 255},
  };
  constexpr std::uint32_t kPixels = 16;
  // Four 32-bit words for each pixel, 256 bytes in all, whatever the number of channels in the
  // format.
  constexpr VkDeviceSize kBytes = kPixels * 16;
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  std::uint32_t readback_type;
  VkDeviceSize readback_size;
  // One buffer serves all rows, each row overwriting the last. The memory type and size are kept
  // because the cache invalidation before each read needs them.
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, kBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
      &readback_size));
  // Set 0 is the render target and set 1 the output buffer. The shaders and the sets array at the
  // bind call have to use the same order.
  const VkDescriptorSetLayout set_layouts[] = {
      cache().descriptor_set_layout_sampled_image(),
      processor_->GetSingleTransientDescriptorLayout(
          VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute)};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 2;
  layout_info.pSetLayouts = set_layouts;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  struct Code {
    const std::uint32_t* words;
    std::size_t size;
  };
  // The order is float, float multisampled, uint, uint multisampled. The index computed at the
  // bind, 2 for uint plus 1 for multisampled, relies on it: a uint row at 4x picks entry 3.
  const Code codes[4] = {
      {read_render_target_float_spirv, sizeof(read_render_target_float_spirv)},
      {read_render_target_float_ms_spirv, sizeof(read_render_target_float_ms_spirv)},
      {read_render_target_uint_spirv, sizeof(read_render_target_uint_spirv)},
      {read_render_target_uint_ms_spirv, sizeof(read_render_target_uint_ms_spirv)}};
  VkPipeline pipelines[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    pipelines[i] = qel::ui::vulkan::util::CreateComputePipeline(&vulkan_device, pipeline_layout,
                                                                codes[i].words, codes[i].size);
    ASSERT_NE(pipelines[i], VK_NULL_HANDLE);
  }

  for (const Row& row : rows) {
    // The sample count enumeration is used as a power of two, so k1X is printed as 1x and k4X as
    // 4x.
    SCOPED_TRACE(std::to_string(std::uint32_t(row.format)) + " at " +
                 std::to_string(1u << std::uint32_t(row.samples)) + "x");
    std::unique_ptr<RenderTargetCache::RenderTarget> target(cache().CreateRenderTarget(
        Key(0, 1, row.samples, false, std::uint32_t(row.format))));
    ASSERT_NE(target, nullptr);
    auto* vulkan_target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(target.get());
    VulkanRenderTargetCache::RenderPassKey key;
    key.msaa_samples = std::uint32_t(row.samples);
    // Bit 1 is colour target 0, which matches slot 1 of the targets array. Depth is unused and its
    // slot stays null.
    key.depth_and_color_used = 0b00010;
    key.set_color_format(0, row.format);
    const RenderTargetCache::RenderTarget* targets[5] = {nullptr, target.get()};
    const VkRenderPass pass = cache().GetHostRenderTargetsRenderPass(key);
    const VulkanRenderTargetCache::Framebuffer* framebuffer =
        cache().GetHostRenderTargetsFramebuffer(key, 1, targets);
    ASSERT_NE(framebuffer, nullptr);

    ASSERT_TRUE(processor_->BeginSubmission(true));
    const VkImageSubresourceRange color_range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // A new image has no contents to keep and no earlier work to wait for, hence the undefined old
    // layout and the empty source access. The pass needs the image in the attachment layout before
    // it begins.
    processor_->PushImageMemoryBarrier(
        vulkan_target->image(), color_range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // Flushes the barrier queued above before the pass is begun, since the transition must come
    // ahead of it. The last argument is false for a colour view, and the depth test passes true.
    processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
        pass, framebuffer, vulkan_target->view_depth_color(), false);
    VkClearAttachment clear_attachment = {};
    clear_attachment.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    // The pass uses the host format and not the integer transfer format, so the float member of
    // the clear value is the right one even for rows read back as bits.
    std::memcpy(clear_attachment.clearValue.color.float32, clear, sizeof(clear));
    VkClearRect clear_rect = {};
    clear_rect.rect.extent = framebuffer->host_extent;
    clear_rect.layerCount = 1;
    auto& commands = processor_->deferred_command_buffer();
    // Attachment clears are valid only inside a render pass, so this has to sit between entering
    // the pass and the barrier flush that ends it.
    commands.CmdVkClearAttachments(1, &clear_attachment, 1, &clear_rect);
    processor_->PushImageMemoryBarrier(
        vulkan_target->image(), color_range, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
        VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // True forces the open render pass to end, as neither the layout change nor the dispatch below
    // may be recorded inside it.
    processor_->SubmitBarriers(true);

    // Allocated for the open submission and not freed by the test. A new one is taken for every
    // row.
    const VkDescriptorSet destination = processor_->AllocateSingleTransientDescriptor(
        VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
    ASSERT_NE(destination, VK_NULL_HANDLE);
    const VkDescriptorBufferInfo buffer_info = {readback, 0, kBytes};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = destination;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
    const bool is_ms = row.samples != MsaaSamples::k1X;
    processor_->BindExternalComputePipeline(pipelines[(row.is_uint ? 2 : 0) + (is_ms ? 1 : 0)]);
    // The target's own transfer-source set exposes the integer view where the format has one. This
    // decides whether a row must use the uint shaders.
    const VkDescriptorSet sets[] = {vulkan_target->GetDescriptorSetTransferSource(), destination};
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 2, sets,
                                     0, nullptr);
    commands.CmdVkDispatch(1, 1, 1);
    // Waiting for the queue is not enough for the CPU to see shader writes: Vulkan also needs this
    // barrier to make them available to host reads.
    processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    // The buffer may be mapped and read only once the GPU is done with it. The wait also means
    // that the target is idle when the row ends.
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());

    void* mapping;
    ASSERT_EQ(dfn.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    // Needed before the copy when the memory is not host-coherent, as the CPU could otherwise read
    // stale cached data.
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(&vulkan_device, readback_memory,
                                                       readback_type, 0, readback_size);
    std::uint32_t words[kPixels * 4];
    std::memcpy(words, mapping, sizeof(words));
    dfn.vkUnmapMemory(vk_device, readback_memory);
    for (std::uint32_t pixel = 0; pixel < kPixels; ++pixel) {
      for (std::uint32_t c = 0; c < row.channels; ++c) {
        // Pixels are packed one after another with four words each, so channel 1 of pixel 3 is
        // word 13.
        const std::uint32_t word = words[pixel * 4 + c];
        if (row.is_uint) {
          EXPECT_EQ(word, row.bits[c]) << "pixel " << pixel << " channel " << c;
        } else {
          float value;
          std::memcpy(&value, &word, sizeof(value));
          // A tolerance of 0 demands the exact value, as in the k_2_10_10_10_FLOAT row, whose host
          // format is a 16-bit float.
          EXPECT_NEAR(value, row.values[c], row.tolerance)
              << "pixel " << pixel << " channel " << c;
        }
      }
    }
    // The next row's targets reuse nothing of this one.
    cache().ClearCache();
    processor_->AwaitAllQueueOperationsCompletion();
  }
  // These objects belong to the test and not to the processor, so they have to be destroyed while
  // its device still exists.
  for (VkPipeline pipeline : pipelines) dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  dfn.vkDestroyBuffer(vk_device, readback, nullptr);
  dfn.vkFreeMemory(vk_device, readback_memory, nullptr);
  processor_->ShutdownContext();
}


// Each depth format at one and four samples: a depth and stencil clear
// through the depth-only pass entered by the command processor, read back
// by a compute shader through the target's own depth and stencil views.
TEST_F(VulkanRenderTargetCacheTest, ClearedDepthTargetsReadBackThroughTheirDescriptors) {
  {
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  const qel::ui::vulkan::VulkanDevice& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  struct Row {
    DepthRenderTargetFormat format;
    MsaaSamples samples;
    float depth;
    std::uint32_t stencil;
  };
  // No two rows share a depth or a stencil value. The readback buffer is reused, so data left from
  // the previous row can't pass for the result of this one.
  const Row rows[] = {
      {DepthRenderTargetFormat::kD24S8, MsaaSamples::k1X, 0.25f, 0xA5},
      {DepthRenderTargetFormat::kD24S8, MsaaSamples::k4X, 0.75f, 0x5A},
      {DepthRenderTargetFormat::kD24FS8, MsaaSamples::k1X, 0.125f, 0xFF},
      {DepthRenderTargetFormat::kD24FS8, MsaaSamples::k4X, 0.5f, 0x01},
  };
  constexpr std::uint32_t kPixels = 16;
  // Two words for each pixel, the depth as float bits and then the stencil, 128 bytes in all.
  constexpr VkDeviceSize kBytes = kPixels * 8;
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  std::uint32_t readback_type;
  VkDeviceSize readback_size;
  ASSERT_TRUE(qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
      &vulkan_device, kBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      qel::ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
      &readback_size));
  // The layout with two images is needed because depth and stencil are read through separate
  // views. It must match the set that a depth target returns as its transfer source.
  const VkDescriptorSetLayout set_layouts[] = {
      cache().descriptor_set_layout_sampled_image_x2(),
      processor_->GetSingleTransientDescriptorLayout(
          VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute)};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 2;
  layout_info.pSetLayouts = set_layouts;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  const VkPipeline pipelines[2] = {
      qel::ui::vulkan::util::CreateComputePipeline(&vulkan_device, pipeline_layout,
                                                   read_depth_target_spirv,
                                                   sizeof(read_depth_target_spirv)),
      qel::ui::vulkan::util::CreateComputePipeline(&vulkan_device, pipeline_layout,
                                                   read_depth_target_ms_spirv,
                                                   sizeof(read_depth_target_ms_spirv))};
  ASSERT_NE(pipelines[0], VK_NULL_HANDLE);
  ASSERT_NE(pipelines[1], VK_NULL_HANDLE);

  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(std::uint32_t(row.format)) + " at " +
                 std::to_string(1u << std::uint32_t(row.samples)) + "x");
    std::unique_ptr<RenderTargetCache::RenderTarget> target(
        cache().CreateRenderTarget(Key(0, 1, row.samples, true, std::uint32_t(row.format))));
    ASSERT_NE(target, nullptr);
    auto* vulkan_target = static_cast<VulkanRenderTargetCache::VulkanRenderTarget*>(target.get());
    VulkanRenderTargetCache::RenderPassKey key;
    key.msaa_samples = std::uint32_t(row.samples);
    // Bit 0 alone makes this a depth-only pass, and the target goes into slot 0 of the array.
    key.depth_and_color_used = 0b00001;
    key.depth_format = std::uint32_t(row.format);
    const RenderTargetCache::RenderTarget* targets[5] = {target.get()};
    const VkRenderPass pass = cache().GetHostRenderTargetsRenderPass(key);
    const VulkanRenderTargetCache::Framebuffer* framebuffer =
        cache().GetHostRenderTargetsFramebuffer(key, 1, targets);
    ASSERT_NE(framebuffer, nullptr);

    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Both aspects change layout together. Core Vulkan requires that for a combined depth and
    // stencil image unless separate layouts are enabled.
    const VkImageSubresourceRange range = {
        VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1};
    // Depth and stencil are accessed in both the early and the late test stage, so both are named,
    // first as the stages that wait and later as the stages waited for.
    const VkPipelineStageFlags depth_stages =
        VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
    processor_->PushImageMemoryBarrier(
        vulkan_target->image(), range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, depth_stages, 0,
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
        pass, framebuffer, vulkan_target->view_depth_stencil(), true);
    VkClearAttachment clear_attachment = {};
    clear_attachment.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    // One clear writes both aspects, so the single depthStencil value has to hold the row's depth
    // and stencil together.
    clear_attachment.clearValue.depthStencil = {row.depth, row.stencil};
    VkClearRect clear_rect = {};
    clear_rect.rect.extent = framebuffer->host_extent;
    clear_rect.layerCount = 1;
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkClearAttachments(1, &clear_attachment, 1, &clear_rect);
    // Makes the cleared depth and stencil visible to the compute shader and moves the image to the
    // layout its descriptors expect. The flush that follows also ends the pass.
    processor_->PushImageMemoryBarrier(
        vulkan_target->image(), range, depth_stages, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    processor_->SubmitBarriers(true);

    const VkDescriptorSet destination = processor_->AllocateSingleTransientDescriptor(
        VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
    ASSERT_NE(destination, VK_NULL_HANDLE);
    const VkDescriptorBufferInfo buffer_info = {readback, 0, kBytes};
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = destination;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
    // Entry 0 reads a single-sampled image and entry 1 a multisampled one. The pipeline must match
    // the target, since the two image types differ in the shader.
    processor_->BindExternalComputePipeline(pipelines[row.samples != MsaaSamples::k1X ? 1 : 0]);
    const VkDescriptorSet sets[] = {vulkan_target->GetDescriptorSetTransferSource(), destination};
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 2, sets,
                                     0, nullptr);
    commands.CmdVkDispatch(1, 1, 1);
    processor_->PushBufferMemoryBarrier(readback, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());

    void* mapping;
    ASSERT_EQ(dfn.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(&vulkan_device, readback_memory,
                                                       readback_type, 0, readback_size);
    std::uint32_t words[kPixels * 2];
    std::memcpy(words, mapping, sizeof(words));
    dfn.vkUnmapMemory(vk_device, readback_memory);
    // A unorm24 host depth holds the nearest of its codes; float depth holds
    // the value.
    const bool unorm24 = cache().GetDepthVulkanFormat(row.format) == VK_FORMAT_D24_UNORM_S8_UINT;
    for (std::uint32_t pixel = 0; pixel < kPixels; ++pixel) {
      float depth;
      std::memcpy(&depth, &words[pixel * 2], sizeof(depth));
      // The allowance is half a step between unorm24 codes. For 0.25 the product with 16777215 is
      // 4194303.75, stored as 4194304, which is off by a quarter of a step. The float format has
      // to match exactly, since the clear depths are all exact in binary.
      EXPECT_NEAR(depth, row.depth, unorm24 ? 0.5f / 16777215.0f : 0.0f) << "pixel " << pixel;
      EXPECT_EQ(words[pixel * 2 + 1], row.stencil) << "pixel " << pixel;
    }
    cache().ClearCache();
    processor_->AwaitAllQueueOperationsCompletion();
  }
  for (VkPipeline pipeline : pipelines) dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  dfn.vkDestroyBuffer(vk_device, readback, nullptr);
  dfn.vkFreeMemory(vk_device, readback_memory, nullptr);
  processor_->ShutdownContext();
}

// The path choice inside the command processor's setup, on stand-in devices
// that answer the format features a row scripts.
class VulkanRenderTargetCacheStandInTest : public qel::test::VulkanTest {
 protected:
  // The processor was built on a pointer to the graphics system, so it goes first, and the base
  // class tears down Vulkan after both have let go of it.
  void TearDown() override {
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }

  // Declared before the system that is given a pointer to it, so that it is destroyed after the
  // system.
  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<qel::test::TestCommandProcessor> processor_;
};

// Runs the whole processor setup for each row instead of calling ChoosePath alone. This shows that
// the path choice sees the device's real format queries and that its failure makes SetupContext
// fail.
TEST_F(VulkanRenderTargetCacheStandInTest, SetupFollowsTheFormatFeatures) {
  struct Row {
    const char* name;
    // Overrides per format on top of a capable device. An empty map leaves that device as it is.
    std::map<VkFormat, VkFormatFeatureFlags> features;
    bool expect_setup;
    const char* expect_line;
  };
  // The SNORM row still sets up because SFLOAT takes over. Losing both R16G16 formats is fatal, as
  // there is no interlock to switch to. The last row keeps R32G32_UINT renderable but not sampled,
  // which is enough to rule out bit-exact transfers.
  const Row rows[] = {
      {"everything", {}, true, nullptr},
      {"no R16G16B16A16 SNORM", {{VK_FORMAT_R16G16B16A16_SNORM, 0}}, true,
       "falling back to R16G16B16A16_SFLOAT for k_16_16_16_16"},
      {"no R16G16 at all",
       {{VK_FORMAT_R16G16_SNORM, 0}, {VK_FORMAT_R16G16_SFLOAT, 0}},
       false,
       "Host render target 16-bit formats are unsupported (R16G16: unavailable, R16G16B16A16: "
       "available), and fragment shader interlock fallback is unavailable"},
      {"no R32G32 UINT", {{VK_FORMAT_R32G32_UINT, kColor & ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}},
       false, "Bit-exact host render target ownership transfers require"},
  };
  ASSERT_TRUE(memory_.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::StandInPhysicalDevice physical_device =
        qel::test::StandInPhysicalDevice::Capable("Stand-in GPU",
                                                  VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    physical_device.optimal_tiling_features = row.features;
    // The objects of the previous row were created on the old device list, so they are dropped,
    // processor first, before the list is replaced.
    processor_.reset();
    system_.reset();
    VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<qel::test::TestCommandProcessor>(system_.get(), nullptr);
    LogCapture log;
    EXPECT_EQ(processor_->SetupContext(), row.expect_setup);
    if (row.expect_line) {
      EXPECT_EQ(log.Count(row.expect_line), 1);
    }
    if (row.expect_setup) {
      EXPECT_EQ(processor_->render_target_cache()->GetPath(), Path::kHostRenderTargets);
    } else {
      // Besides the cache's own message, the processor reports the failed step once.
      EXPECT_EQ(log.Count(spdlog::level::err, "Failed to initialize the render target cache"), 1);
    }
    // Called for failed setups as well, so ShutdownContext has to cope with a context that was
    // only partly built.
    processor_->ShutdownContext();
  }
}

}  // namespace
