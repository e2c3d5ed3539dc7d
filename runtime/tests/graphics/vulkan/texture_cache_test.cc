// The Vulkan texture cache: its host format table and fallbacks, load
// pipelines, limits and set-up failures over stand-in devices, and images
// and views on lavapipe.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "graphics/vulkan/texture_cache.h"
#include "qel_test/log_capture.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/vulkan_stand_in.h"
#include "sample_texels_spirv.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::TextureCache;
using qel::graphics::vulkan::VulkanTextureCache;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::TextureFormat;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::test::StandInPhysicalDevice;
using qel::test::TestCommandProcessor;
using qel::test::TestGraphicsSystem;
using qel::test::VulkanStandIn;
using VulkanTexture = VulkanTextureCache::VulkanTexture;

// Builds a guest texture key for the tests. Extents are stored minus one, as the key's fields want
// them, so width, height and depth must be at least 1. Depth doubles as the array size, and a cube
// passes its 6 faces there. Mip_max_level is the index of the last level and not a count: 5 gives
// an image of 6 levels.
TextureCache::TextureKey Key(TextureFormat format, std::uint32_t width, std::uint32_t height,
                             DataDimension dimension = DataDimension::k2D,
                             std::uint32_t depth = 1, std::uint32_t mip_max_level = 0) {
  // The signed_separate and scaled_resolve fields are not parameters. A test that needs them sets
  // them on the returned key before using it.
  TextureCache::TextureKey key;
  key.base_page = 0x100;
  key.dimension = std::uint32_t(dimension);
  key.width_minus_1 = width - 1;
  key.height_minus_1 = height - 1;
  key.depth_or_array_size_minus_1 = depth - 1;
  key.mip_max_level = mip_max_level;
  // The pitch counts units of 32 texels, rounded up: width 6 gives 1, width 64 gives 2 and width
  // 1280 gives 40.
  key.pitch = (width + 31) / 32;
  key.format = std::uint32_t(format);
  key.is_valid = 1;
  return key;
}

// The processor over one stand-in device, made anew per device.
class VulkanTextureCacheStandInTest : public qel::test::VulkanTest {
 protected:
  // The processor and the system go before the base fixture takes down what they run on.
  void TearDown() override {
    Stop();
    VulkanTest::TearDown();
  }
  // Takes down in the reverse order of Start: the context first, then the processor, then the
  // system whose pointer the processor was given. The null check lets it run before the first
  // Start and again after an earlier Stop.
  void Stop() {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
  }
  // Replaces whatever ran before with a processor over the one given device. It stops short of
  // SetupContext, so that a test can change settings, inject a failure or begin a log capture
  // before the caches are built, and can expect the set-up to fail.
  void Start(const StandInPhysicalDevice& physical_device) {
    Stop();
    // The device list has to be in place before the provider is made over it.
    VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
  }
  // A capable discrete GPU whose format support is altered per test. A format mapped to 0 is taken
  // away and one with some bits keeps just those; formats left out of the map count as supported,
  // which the rows with an empty map rely on.
  static StandInPhysicalDevice Device(std::map<VkFormat, VkFormatFeatureFlags> features = {}) {
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    device.optimal_tiling_features = std::move(features);
    // Room for the 2 GiB scaled resolve buffer of the default 2 x 2 scale.
    device.memory_properties.memoryHeaps[0].size = VkDeviceSize(4) << 30;
    return device;
  }
  // Valid after a successful SetupContext. After a failed one the processor's texture cache is
  // null, so the failure tests ask the processor for the pointer instead.
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }

  // Declared first and so destroyed last, since the system is built on a pointer to this memory
  // and the processor on a pointer to the system.
  qel::test::GuestMemory memory_;
  std::unique_ptr<TestGraphicsSystem> system_;
  std::unique_ptr<TestCommandProcessor> processor_;
};

// Runs the same four formats over three devices: one that filters normalized RGBA16, one that
// leaves just the float variant, and one that has neither, where the whole set-up has to fail.
TEST_F(VulkanTextureCacheStandInTest, RGBA16FallbacksFor10And11BitFormats) {
  const TextureFormat formats[] = {TextureFormat::k_10_11_11, TextureFormat::k_11_11_10,
                                   TextureFormat::k_10_11_11_AS_16_16_16_16,
                                   TextureFormat::k_11_11_10_AS_16_16_16_16};
  {
    SCOPED_TRACE("normalized");
    Start(Device());
    ASSERT_TRUE(processor_->SetupContext());
    for (TextureFormat format : formats) {
      SCOPED_TRACE(int(format));
      const auto& pair = cache().GetHostFormatPair(Key(format, 16, 16));
      EXPECT_EQ(pair.format_unsigned.format, VK_FORMAT_R16G16B16A16_UNORM);
      EXPECT_EQ(pair.format_signed.format, VK_FORMAT_R16G16B16A16_SNORM);
      EXPECT_TRUE(cache().IsSignedVersionSeparateForFormat(Key(format, 16, 16)));
    }
  }
  {
    SCOPED_TRACE("float");
    // SNORM stays sampleable but loses linear filtering. That alone moves the unsigned half to
    // float too, although UNORM itself is still fully supported: the choice is made for both
    // halves together.
    Start(Device({{VK_FORMAT_R16G16B16A16_SNORM, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT}}));
    // Captured from before the set-up, because the fallback is chosen and logged there and not
    // when a format is first looked up.
    LogCapture log;
    ASSERT_TRUE(processor_->SetupContext());
    // One warning for the whole group, not one for each of the four formats.
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "VulkanTextureCache: Using RGBA16 float fallback for 10_11_11 / 11_11_10 "
                        "textures",
                        "gpu"),
              1);
    for (TextureFormat format : formats) {
      SCOPED_TRACE(int(format));
      const auto& pair = cache().GetHostFormatPair(Key(format, 16, 16));
      EXPECT_EQ(pair.format_unsigned.format, VK_FORMAT_R16G16B16A16_SFLOAT);
      EXPECT_EQ(pair.format_signed.format, VK_FORMAT_R16G16B16A16_SFLOAT);
      // The float conversion of the two halves differs: separate textures.
      EXPECT_NE(pair.format_unsigned.load_shader, pair.format_signed.load_shader);
      EXPECT_TRUE(cache().IsSignedVersionSeparateForFormat(Key(format, 16, 16)));
    }
  }
  {
    SCOPED_TRACE("neither");
    // Everything but linear filtering, so that the render targets of these
    // formats still set up before the texture cache.
    constexpr VkFormatFeatureFlags kNotFilterable =
        ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
    // Removing filtering from UNORM rules out the normalized pair, and removing it from SFLOAT
    // rules out the float fallback, so no choice is left.
    Start(Device({{VK_FORMAT_R16G16B16A16_UNORM, kNotFilterable},
                  {VK_FORMAT_R16G16B16A16_SFLOAT, kNotFilterable}}));
    LogCapture log;
    EXPECT_FALSE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "VulkanTextureCache: Neither normalized nor float16 RGBA16 formats are "
                        "linearly filterable for 10_11_11/11_11_10 texture fallback",
                        "gpu"),
              1);
    // The cache's own error is followed by one from the code that sets it up, and the failed cache
    // is not kept.
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed to initialize the texture cache", "gpu"), 1);
    EXPECT_EQ(processor_->texture_cache(), nullptr);
  }
}

// Each row takes a host format away, or picks a size the format can't hold, and checks which load
// shader, Vulkan format and block compression the key resolves to. The processor is rebuilt for
// each row, because the format table depends on the device.
TEST_F(VulkanTextureCacheStandInTest, FormatFallbacksFollowTheDevice) {
  struct Row {
    const char* name;
    std::map<VkFormat, VkFormatFeatureFlags> features;
    TextureFormat format;
    std::uint32_t width;
    bool signed_separate;
    TextureCache::LoadShaderIndex load_shader;
    VkFormat vk_format;
    bool block_compressed;
  };
  // A block compressed format needs a size in whole blocks of 4 texels. DXT1 of width 8 is two
  // blocks and stays BC1, loaded as 64 bits per block; width 6 is a block and a half, so it is
  // decompressed to RGBA8 even though the device has BC1. The 8_8 row loses both of its formats
  // and ends with no host format and no load shader.
  const Row rows[] = {
      {"DXT1 without BC1", {{VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0}}, TextureFormat::k_DXT1, 8, false,
       TextureCache::kLoadDXT1ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM, false},
      {"DXT1_AS_16 without BC1", {{VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 0}},
       TextureFormat::k_DXT1_AS_16_16_16_16, 8, false, TextureCache::kLoadDXT1ToRGBA8,
       VK_FORMAT_R8G8B8A8_UNORM, false},
      {"DXT1 of width 6", {}, TextureFormat::k_DXT1, 6, false, TextureCache::kLoadDXT1ToRGBA8,
       VK_FORMAT_R8G8B8A8_UNORM, false},
      {"DXT1 of width 8", {}, TextureFormat::k_DXT1, 8, false, TextureCache::kLoad64bpb,
       VK_FORMAT_BC1_RGBA_UNORM_BLOCK, true},
      {"DXN without BC5", {{VK_FORMAT_BC5_UNORM_BLOCK, 0}}, TextureFormat::k_DXN, 8, false,
       TextureCache::kLoadDXNToRG8, VK_FORMAT_R8G8_UNORM, false},
      {"DXT5A without BC4", {{VK_FORMAT_BC4_UNORM_BLOCK, 0}}, TextureFormat::k_DXT5A, 8, false,
       TextureCache::kLoadDXT5AToR8, VK_FORMAT_R8_UNORM, false},
      {"4:2:2 without the format", {{VK_FORMAT_G8B8G8R8_422_UNORM, 0}},
       TextureFormat::k_Cr_Y1_Cb_Y0_REP, 8, false, TextureCache::kLoadGBGR8ToRGB8,
       VK_FORMAT_R8G8B8A8_UNORM, false},
      {"16 unsigned without R16_SNORM", {{VK_FORMAT_R16_SNORM, 0}}, TextureFormat::k_16, 8, false,
       TextureCache::kLoad16bpb, VK_FORMAT_R16_UNORM, false},
      {"16 signed without R16_SNORM", {{VK_FORMAT_R16_SNORM, 0}}, TextureFormat::k_16, 8, true,
       TextureCache::kLoadR16SnormToFloat, VK_FORMAT_R16_SFLOAT, false},
      {"16_16 without R16G16_UNORM", {{VK_FORMAT_R16G16_UNORM, 0}}, TextureFormat::k_16_16, 8,
       false, TextureCache::kLoadRG16UnormToFloat, VK_FORMAT_R16G16_SFLOAT, false},
      {"8_8 unsampled", {{VK_FORMAT_R8G8_UNORM, 0}, {VK_FORMAT_R8G8_SNORM, 0}},
       TextureFormat::k_8_8, 8, false, TextureCache::kLoadShaderIndexUnknown, VK_FORMAT_UNDEFINED,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(Device(row.features));
    // Pinned after Start and before SetupContext, which builds the load pipelines for the scale in
    // force. The settings last for one pass of the loop.
    ScopedSetting scale_x("draw_resolution_scale_x", "2");
    ScopedSetting scale_y("draw_resolution_scale_y", "2");
    ASSERT_TRUE(processor_->SetupContext());
    // The height is a whole two blocks in each row, so the width alone decides whether a
    // compressed key is aligned.
    TextureCache::TextureKey key = Key(row.format, row.width, 8);
    // Selects which half of the format pair the key resolves to. The two k_16 rows use the same
    // device and differ just here: the unsigned half keeps R16_UNORM while the signed one is
    // converted to float.
    key.signed_separate = row.signed_separate;
    const VulkanTextureCache::HostFormat& format = cache().GetHostFormatOfKey(key);
    EXPECT_EQ(format.load_shader, row.load_shader);
    EXPECT_EQ(format.format, row.vk_format);
    EXPECT_EQ(format.block_compressed, row.block_compressed);
    if (row.load_shader != TextureCache::kLoadShaderIndexUnknown) {
      EXPECT_NE(cache().load_pipeline(row.load_shader), VK_NULL_HANDLE);
    } else {
      // With no load shader there is no pipeline to look up, and a scaled resolve must be refused
      // as well.
      EXPECT_FALSE(cache().IsScaledResolveSupportedForFormat(key));
    }
  }
  // k_16 without R16_SNORM keeps its signed version apart.
  Start(Device({{VK_FORMAT_R16_SNORM, 0}}));
  ASSERT_TRUE(processor_->SetupContext());
  // The unsigned half loads raw 16-bit values and the signed half loads converted floats, so the
  // texels in memory differ and one image can't serve both. With R16_SNORM present the two halves
  // would share an image.
  EXPECT_TRUE(cache().IsSignedVersionSeparateForFormat(Key(TextureFormat::k_16, 8, 8)));
  EXPECT_FALSE(cache().GetHostFormatPair(Key(TextureFormat::k_16, 8, 8)).signed_shares_image);
}

// A format can take part in scaled resolves when its load shader has a scaled variant, even though
// the unscaled pipeline exists for both formats here.
TEST_F(VulkanTextureCacheStandInTest, ScaledResolveNeedsAScaledPipeline) {
  Start(Device());
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  ASSERT_TRUE(processor_->SetupContext());
  // 32 bpb has a scaled module, the DXT1 decompressor has none.
  EXPECT_TRUE(cache().IsScaledResolveSupportedForFormat(Key(TextureFormat::k_8_8_8_8, 8, 8)));
  EXPECT_NE(cache().load_pipeline_scaled(TextureCache::kLoad32bpb), VK_NULL_HANDLE);
  // Width 6 is what leads this key to the decompressor. At width 8 it would resolve to the plain
  // 64 bpb loader and test something else.
  EXPECT_FALSE(cache().IsScaledResolveSupportedForFormat(Key(TextureFormat::k_DXT1, 6, 8)));
  EXPECT_EQ(cache().load_pipeline_scaled(TextureCache::kLoadDXT1ToRGBA8), VK_NULL_HANDLE);
}

// Derives the sampler and size limits from made-up device limits, one device per row.
TEST_F(VulkanTextureCacheStandInTest, SamplerLimitsFromTheDevice) {
  struct Row {
    bool anisotropy_feature;
    float max_anisotropy;
    std::uint32_t expected_level;
  };
  // The expected level is 0 without the feature, otherwise one more than the whole part of log2 of
  // the limit, with the limit capped at 16. So 1 gives 1, 6 gives 2 + 1 = 3, 8 gives 4, 16 gives
  // 5, and 32 is held at 5.
  const Row rows[] = {{true, 16.0f, 5}, {true, 8.0f, 4}, {true, 1.0f, 1}, {true, 32.0f, 5},
                      {true, 6.0f, 3},  {false, 16.0f, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.anisotropy_feature << " " << row.max_anisotropy);
    StandInPhysicalDevice device = Device();
    device.properties.limits.maxSamplerAllocationCount = 4000;
    device.properties.limits.maxSamplerAnisotropy = row.max_anisotropy;
    device.features.samplerAnisotropy = row.anisotropy_feature ? VK_TRUE : VK_FALSE;
    device.properties.limits.maxImageDimensionCube = 2048;
    Start(device);
    ASSERT_TRUE(processor_->SetupContext());
    // The cache stays 20 below the device's limit of 4000 sampler allocations.
    EXPECT_EQ(cache().max_sampler_count(), 3980u);
    EXPECT_EQ(cache().max_anisotropy(), row.expected_level);
    // A cube has six faces whatever the device allows; the cube size comes from
    // maxImageDimensionCube set above.
    EXPECT_EQ(cache().GetMaxHostTextureDepthOrArraySize(DataDimension::kCube), 6u);
    EXPECT_EQ(cache().GetMaxHostTextureWidthHeight(DataDimension::kCube), 2048u);
  }
}

// A device without null descriptors gets null images; each creation step
// failing fails the set-up with its line and leaves no object behind.
TEST_F(VulkanTextureCacheStandInTest, InitializeFailuresLeaveNothing) {
  // A first set-up that succeeds serves as the measurement: its recorded calls tell at which use
  // each of the cache's objects is made, and the rows below then fail exactly those uses.
  Start(Device());
  ASSERT_TRUE(processor_->SetupContext());
  // Find the cache's calls among the set-up's, in the order they were made:
  // the null images are its only 1x1 images, made after its load pipelines
  // and before their three views; later set-up steps make pipelines and
  // views of their own.
  int null_2d_use = 0, null_3d_use = 0, use = 0;
  // All of these count from 1, as the injected uses do, so 0 is free to mean not found yet.
  std::uint32_t compute_uses = 0, view_uses = 0, views_before_null_images = 0;
  for (const qel::test::StandInCall& call : VulkanStandIn::Get().AllCalls()) {
    // Counting stops at the null 2D image, so the total ends up as the position of the cache's
    // last load pipeline.
    if (call.name == "vkCreateComputePipelines" && !null_2d_use) ++compute_uses;
    if (call.name == "vkCreateImageView") ++views_before_null_images;
    if (call.name != "vkCreateImage") continue;
    // Counts each image of the set-up, whatever its size, since an injected failure is placed by
    // that overall position.
    ++use;
    if (call.details.find("extent 1x1x1") == std::string::npos) continue;
    (call.details.find("layers 6") != std::string::npos ? null_2d_use : null_3d_use) = use;
    // Taken once, when the second null image is seen, and then held by the check for zero. If 5
    // views were made by then, the cache's own are numbers 6, 7 and 8, and view_uses becomes 8.
    // The counter itself runs on with the views of later steps.
    if (null_2d_use && null_3d_use && !view_uses) view_uses = views_before_null_images + 3;
  }
  // Without both positions the rows below would inject at meaningless uses, so the test ends here.
  ASSERT_NE(null_2d_use, 0);
  ASSERT_NE(null_3d_use, 0);
  Stop();

  struct Row {
    const char* call;
    std::uint32_t use;  // within one set-up
    const char* message;
  };
  // The three views are made in the order 2D array, cube, 3D, hence the offsets of 2, 1 and 0 from
  // the last. The last two load pipelines are those of shader 34, the unscaled one before the
  // scaled one, which exists because the scale is above 1 x 1. A change to the order of creation
  // or to the set of load shaders has to be followed here.
  const Row rows[] = {
      {"vkCreateImage", std::uint32_t(null_2d_use),
       "VulkanTextureCache: Failed to create the null 2D array and cube image"},
      {"vkCreateImage", std::uint32_t(null_3d_use),
       "VulkanTextureCache: Failed to create the null 3D image"},
      {"vkCreateImageView", view_uses - 2,
       "VulkanTextureCache: Failed to create the null 2D array image view"},
      {"vkCreateImageView", view_uses - 1,
       "VulkanTextureCache: Failed to create the null cube image view"},
      {"vkCreateImageView", view_uses, "VulkanTextureCache: Failed to create the null 3D image view"},
      {"vkCreateComputePipelines", compute_uses,
       "VulkanTextureCache: Failed to create the resolution-scaled texture loading pipeline for "
       "shader 34"},
      {"vkCreateComputePipelines", compute_uses - 1,
       "VulkanTextureCache: Failed to create the texture loading pipeline for shader 34"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // Nothing injected for an earlier row may fire in this one.
    VulkanStandIn::Get().Reset();
    Start(Device());
    // The injected position is absolute, so the uses already counted by now are added to the row's
    // position within a set-up.
    VulkanStandIn::Get().InjectResult(row.call, VulkanStandIn::Get().Uses(row.call) + row.use,
                                      VK_ERROR_OUT_OF_DEVICE_MEMORY);
    LogCapture log;
    EXPECT_FALSE(processor_->SetupContext());
    EXPECT_EQ(log.Count(spdlog::level::err, row.message, "gpu"), 1);
    EXPECT_EQ(processor_->texture_cache(), nullptr);
    // The rest of the context has to go before the handles are counted. What remains undestroyed
    // afterwards was left behind by the failed set-up.
    Stop();
    const VulkanStandIn& stand_in = VulkanStandIn::Get();
    EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateImage", "vkDestroyImage").empty());
    EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateImageView", "vkDestroyImageView").empty());
    // The null images own device memory as well, which has to be freed apart from the images.
    EXPECT_TRUE(stand_in.UndestroyedHandles("vkAllocateMemory", "vkFreeMemory").empty());
    EXPECT_TRUE(
        stand_in.UndestroyedHandles("vkCreatePipelineLayout", "vkDestroyPipelineLayout").empty());
    EXPECT_TRUE(stand_in.UndestroyedHandles("vkCreateComputePipelines", "vkDestroyPipeline").empty());
  }
}

// On lavapipe: the formats it lacks, images and views.
class VulkanTextureCacheTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  // The context is shut down while the device it was made on still exists; the base fixture
  // follows.
  void TearDown() override {
    processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }
  // Finds or creates the texture and returns it as the Vulkan type the cache makes. Null, for a
  // key the cache refuses or an image that fails, passes through the cast as null.
  VulkanTexture* Texture(TextureCache::TextureKey key) {
    return static_cast<VulkanTexture*>(cache().FindOrCreateTexture(key));
  }
  // The details and values of the last call of the name.
  qel::test::StandInCall LastCall(const char* name) {
    // With no such call an empty record is returned, so the comparison in the test fails instead
    // of reading past an empty list. Calls are recorded on lavapipe too, which lets these tests
    // check the create infos of real objects.
    std::vector<qel::test::StandInCall> calls = VulkanStandIn::Get().Calls(name);
    return calls.empty() ? qel::test::StandInCall() : calls.back();
  }
};

// Pins down the format table on a real driver. It runs at scale 1 x 1, where no scaled pipeline
// may exist.
TEST_F(VulkanTextureCacheTest, LavapipeLacksOnlyThe422Formats) {
  ScopedSetting scale_x("draw_resolution_scale_x", "1");
  ScopedSetting scale_y("draw_resolution_scale_y", "1");
  LogCapture log;
  ASSERT_TRUE(processor_->SetupContext());
  // Counts the message in general. Together with the two exact lines below it proves that no third
  // format falls back.
  EXPECT_EQ(log.Count("is supported via a fallback format"), 2);
  // Format 37 is R8G8B8A8_UNORM; the preferred numbers are the two packed 4:2:2 formats of Vulkan.
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: Format k_Cr_Y1_Cb_Y0_REP (unsigned) is supported via a "
                      "fallback format (using the Vulkan format 37 instead of the preferred "
                      "1000156000)",
                      "gpu"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanTextureCache: Format k_Y1_Cr_Y0_Cb_REP (unsigned) is supported via a "
                      "fallback format (using the Vulkan format 37 instead of the preferred "
                      "1000156001)",
                      "gpu"),
            1);
  EXPECT_EQ(log.Count("is not supported by the device"), 0);

  struct Row {
    TextureFormat format;
    VkFormat unsigned_format, signed_format;
    // Three bits for each output component, red in the lowest: 0 to 3 name a host component. 0x688
    // is 0, 1, 2, 3, the identity; 0x488 is 0, 1, 2, 2, with blue repeated as alpha; 0x250 is 0,
    // 2, 1, 1; 0x248 is 0, 1, 1, 1; and 0x000 spreads red over all four.
    std::uint32_t swizzle;
    bool separate;
  };
  // An undefined signed format means that the format can't be read as signed. Of these rows
  // 10_11_11 alone keeps its signed version apart, as its texels are converted to 16 bits per
  // component differently for each half. In the last row k_32 has no host format at all.
  const Row rows[] = {
      {TextureFormat::k_8_8_8_8, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, 0x688, false},
      {TextureFormat::k_5_6_5, VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_UNDEFINED, 0x488, false},
      {TextureFormat::k_6_5_5, VK_FORMAT_R5G6B5_UNORM_PACK16, VK_FORMAT_UNDEFINED, 0x250, false},
      {TextureFormat::k_10_11_11, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
       0x488, true},
      {TextureFormat::k_16, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, 0x000, false},
      {TextureFormat::k_16_FLOAT, VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_SFLOAT, 0x000, false},
      {TextureFormat::k_DXT1, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_UNDEFINED, 0x688, false},
      {TextureFormat::k_DXN, VK_FORMAT_BC5_UNORM_BLOCK, VK_FORMAT_UNDEFINED, 0x248, false},
      {TextureFormat::k_Cr_Y1_Cb_Y0_REP, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, 0x488,
       false},
      {TextureFormat::k_32_32_32_32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT,
       VK_FORMAT_R32G32B32A32_SFLOAT, 0x688, false},
      {TextureFormat::k_32, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, 0x000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.format));
    const TextureCache::TextureKey key = Key(row.format, 16, 16);
    const auto& pair = cache().GetHostFormatPair(key);
    EXPECT_EQ(pair.format_unsigned.format, row.unsigned_format);
    EXPECT_EQ(pair.format_signed.format, row.signed_format);
    EXPECT_EQ(cache().GetHostFormatSwizzle(key), row.swizzle);
    EXPECT_EQ(cache().IsSignedVersionSeparateForFormat(key), row.separate);
    // A format without a host format has nothing to filter, so the flag is checked for the others.
    if (row.unsigned_format != VK_FORMAT_UNDEFINED) {
      EXPECT_TRUE(pair.format_unsigned.linear_filterable);
    }
  }
  // Every load shader a format or a replacement names has its pipeline; at
  // scale 1 x 1 none is scaled.
  for (std::uint32_t format = 0; format < VulkanTextureCache::kGuestFormatCount; ++format) {
    // Width 16 is aligned to blocks and takes the regular entry of the table; width 6 is not and
    // brings out the replacement for compressed formats, so both sets of load shaders are covered.
    for (std::uint32_t width : {16u, 6u}) {
      const auto& pair = cache().GetHostFormatPair(Key(TextureFormat(format), width, 16));
      for (auto load : {pair.format_unsigned.load_shader, pair.format_signed.load_shader}) {
        // A half without a host format names no shader and needs no pipeline.
        if (load == TextureCache::kLoadShaderIndexUnknown) continue;
        SCOPED_TRACE(testing::Message() << "format " << format << " load " << load);
        EXPECT_NE(cache().load_pipeline(load), VK_NULL_HANDLE);
      }
    }
  }
  for (std::uint32_t load = 0; load < TextureCache::kLoadShaderCount; ++load) {
    EXPECT_EQ(cache().load_pipeline_scaled(TextureCache::LoadShaderIndex(load)), VK_NULL_HANDLE);
  }
  // The same key is accepted when the scale is 2 x 2.
  EXPECT_FALSE(cache().IsScaledResolveSupportedForFormat(Key(TextureFormat::k_8_8_8_8, 8, 8)));
}

TEST_F(VulkanTextureCacheTest, ImagesPerDimensionAndFormat) {
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  ASSERT_TRUE(processor_->SetupContext());
  struct Row {
    const char* name;
    TextureCache::TextureKey key;
    bool scaled;
    // Usage and flags are in hexadecimal Vulkan bits. Usage 6 is transfer destination and sampled,
    // and e adds storage. Flag 8 lets views use another format, and 10 allows cube views, so a
    // cube with signed views has 18. Type 1 is a 2D image and type 2 a 3D one.
    std::string details;
    std::vector<std::uint64_t> view_formats;
    bool storage_capable;
  };
  const std::uint64_t unorm = VK_FORMAT_R8G8B8A8_UNORM, snorm = VK_FORMAT_R8G8B8A8_SNORM,
                      r32 = VK_FORMAT_R32_UINT;
  // The rows that can be storage images have one level, one layer and a 32-bit host format in a 2D
  // image, and they add R32_UINT to the view formats for that purpose. The view format list is
  // empty, and the mutable flag is off, where a single format serves every view, as with aligned
  // DXT1 and 16_FLOAT. A 1D texture is made as a 2D image of height 1. The last row is doubled in
  // both directions by the scale: 1280x720 becomes 2560x1440.
  const Row rows[] = {
      {"2D 8_8_8_8", Key(TextureFormat::k_8_8_8_8, 64, 32), false,
       "type 1 format 37 extent 64x32x1 mips 1 layers 1 samples 1 usage e flags 8",
       {unorm, snorm, r32}, true},
      {"cube 8_8_8_8", Key(TextureFormat::k_8_8_8_8, 32, 32, DataDimension::kCube, 6, 5), false,
       "type 1 format 37 extent 32x32x1 mips 6 layers 6 samples 1 usage 6 flags 18",
       {unorm, snorm}, false},
      {"2D array 8_8_8_8", Key(TextureFormat::k_8_8_8_8, 16, 16, DataDimension::k2D, 4), false,
       "type 1 format 37 extent 16x16x1 mips 1 layers 4 samples 1 usage 6 flags 8", {unorm, snorm},
       false},
      {"3D 8_8_8_8", Key(TextureFormat::k_8_8_8_8, 16, 8, DataDimension::k3D, 4, 2), false,
       "type 2 format 37 extent 16x8x4 mips 3 layers 1 samples 1 usage 6 flags 8", {unorm, snorm},
       false},
      {"1D 16_16", Key(TextureFormat::k_16_16, 64, 1, DataDimension::k1D), false,
       "type 1 format 77 extent 64x1x1 mips 1 layers 1 samples 1 usage e flags 8",
       {VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, r32}, true},
      {"2D DXT1", Key(TextureFormat::k_DXT1, 64, 64, DataDimension::k2D, 1, 6), false,
       "type 1 format 133 extent 64x64x1 mips 7 layers 1 samples 1 usage 6 flags 0", {}, false},
      {"2D DXT1 unaligned", Key(TextureFormat::k_DXT1, 6, 6), false,
       "type 1 format 37 extent 6x6x1 mips 1 layers 1 samples 1 usage e flags 8", {unorm, r32},
       true},
      {"2D 16_FLOAT", Key(TextureFormat::k_16_FLOAT, 8, 8), false,
       "type 1 format 76 extent 8x8x1 mips 1 layers 1 samples 1 usage 6 flags 0", {}, false},
      {"scaled 8_8_8_8", Key(TextureFormat::k_8_8_8_8, 1280, 720), true,
       "type 1 format 37 extent 2560x1440x1 mips 1 layers 1 samples 1 usage e flags 8",
       {unorm, snorm, r32}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextureCache::TextureKey key = row.key;
    key.scaled_resolve = row.scaled;
    // The total covers the textures of earlier rows too, so the check below uses the difference,
    // which must be exactly this texture's own size.
    const std::uint64_t usage_before = cache().textures_total_host_memory_usage();
    VulkanTexture* texture = Texture(key);
    ASSERT_NE(texture, nullptr);
    // Read straight after the creation, while the texture's image is still the last one made.
    const qel::test::StandInCall call = LastCall("vkCreateImage");
    EXPECT_EQ(call.details, row.details);
    EXPECT_EQ(call.values, row.view_formats);
    EXPECT_EQ(texture->storage_capable(), row.storage_capable);
    // A new image has no defined contents or layout, and the first transition starts from that
    // state.
    EXPECT_EQ(texture->usage(), VulkanTexture::Usage::kUndefined);
    EXPECT_GT(texture->GetHostMemoryUsage(), 0u);
    EXPECT_EQ(cache().textures_total_host_memory_usage() - usage_before,
              texture->GetHostMemoryUsage());
  }
}

TEST_F(VulkanTextureCacheTest, FormatsWithoutAHostFormatAreRefused) {
  ASSERT_TRUE(processor_->SetupContext());
  // Used twice: to show that the refused formats never reach the driver, and, since the count
  // therefore hasn't moved, to place the injected failure at the very next image.
  const std::uint32_t images = VulkanStandIn::Get().Uses("vkCreateImage");
  EXPECT_EQ(Texture(Key(TextureFormat::k_32, 8, 8)), nullptr);
  EXPECT_EQ(Texture(Key(TextureFormat::k_1, 8, 8)), nullptr);
  EXPECT_EQ(VulkanStandIn::Get().Uses("vkCreateImage"), images);
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32) & 1, 1);
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_1) & 1, 1);
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_8_8_8_8), 0);
  // An image the device refuses gives no texture.
  VulkanStandIn::Get().InjectResult("vkCreateImage", images + 1, VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // A failed creation must leave the memory total as it was.
  const std::uint64_t usage_before = cache().textures_total_host_memory_usage();
  EXPECT_EQ(Texture(Key(TextureFormat::k_8_8_8_8, 8, 8)), nullptr);
  EXPECT_EQ(cache().textures_total_host_memory_usage(), usage_before);
}

// Walks through what tells one view from another. Signedness, swizzle and the array bit form the
// key, and each of them is dropped where it makes no difference to the resulting view.
TEST_F(VulkanTextureCacheTest, ViewsAreSharedByKey) {
  ASSERT_TRUE(processor_->SetupContext());
  VulkanTexture* texture = Texture(Key(TextureFormat::k_8_8_8_8, 16, 16));
  ASSERT_NE(texture, nullptr);
  VkImageView first = texture->GetView(false, 0x688, true);
  ASSERT_NE(first, VK_NULL_HANDLE);
  // The recorded values are the view type, the first layer and the layer count. The array view
  // takes all remaining layers, even on this texture with one layer.
  EXPECT_EQ(LastCall("vkCreateImageView").values,
            (std::vector<std::uint64_t>{VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, VK_REMAINING_ARRAY_LAYERS}));
  EXPECT_EQ(texture->GetView(false, 0x688, true), first);
  EXPECT_EQ(texture->view_count(), 1u);

  // RBGG with constants: red from red (identity), green from blue, blue
  // the constant 0, alpha the constant 1.
  VkImageView swizzled = texture->GetView(false, 0 | (2 << 3) | (4 << 6) | (5 << 9), true);
  // The swizzle is 0 + 16 + 256 + 2560 = 0xB10. Index 2 is the blue component, and 4 and 5 are the
  // constants.
  ASSERT_NE(swizzled, VK_NULL_HANDLE);
  EXPECT_NE(swizzled, first);
  EXPECT_EQ(LastCall("vkCreateImageView").details,
            "format 37 swizzle 0 5 1 2");  // identity, B, zero, one
  // Signed view of the shared image, and a plain 2D view.
  VkImageView signed_view = texture->GetView(true, 0x688, true);
  EXPECT_NE(signed_view, first);
  // Format 38 is R8G8B8A8_SNORM. A swizzle that sends each component to itself is written as
  // identity in all four places, hence the zeros.
  EXPECT_EQ(LastCall("vkCreateImageView").details, "format 38 swizzle 0 0 0 0");
  VkImageView plain = texture->GetView(false, 0x688, false);
  EXPECT_NE(plain, first);
  // A plain 2D view covers exactly one layer.
  EXPECT_EQ(LastCall("vkCreateImageView").values,
            (std::vector<std::uint64_t>{VK_IMAGE_VIEW_TYPE_2D, 0, 1}));
  // One view each for the first, the swizzled, the signed and the plain request.
  EXPECT_EQ(texture->view_count(), 4u);

  // A 3D texture ignores the array bit.
  VulkanTexture* volume = Texture(Key(TextureFormat::k_8_8_8_8, 8, 8, DataDimension::k3D, 4));
  ASSERT_NE(volume, nullptr);
  VkImageView volume_view = volume->GetView(false, 0x688, true);
  ASSERT_NE(volume_view, VK_NULL_HANDLE);
  EXPECT_EQ(LastCall("vkCreateImageView").values,
            (std::vector<std::uint64_t>{VK_IMAGE_VIEW_TYPE_3D, 0, VK_REMAINING_ARRAY_LAYERS}));
  // Asked for without the array bit this time, the volume gives back the same view and doesn't
  // store a second one.
  EXPECT_EQ(volume->GetView(false, 0x688, false), volume_view);
  EXPECT_EQ(volume->view_count(), 1u);

  // Cubes are cube views over all six faces.
  VulkanTexture* cube = Texture(Key(TextureFormat::k_8_8_8_8, 8, 8, DataDimension::kCube, 6));
  ASSERT_NE(cube, nullptr);
  ASSERT_NE(cube->GetView(false, 0x688, true), VK_NULL_HANDLE);
  // The remaining layers from layer 0 are the six faces the key asked for.
  EXPECT_EQ(LastCall("vkCreateImageView").values,
            (std::vector<std::uint64_t>{VK_IMAGE_VIEW_TYPE_CUBE, 0, VK_REMAINING_ARRAY_LAYERS}));

  // Equal unsigned and signed formats share the view.
  VulkanTexture* half = Texture(Key(TextureFormat::k_16_FLOAT, 8, 8));
  ASSERT_NE(half, nullptr);
  VkImageView half_view = half->GetView(false, 0x000, true);
  ASSERT_NE(half_view, VK_NULL_HANDLE);
  // Both halves are R16_SFLOAT, so the signed request leads to the view already made for the
  // unsigned one.
  EXPECT_EQ(half->GetView(true, 0x000, true), half_view);
  EXPECT_EQ(half->view_count(), 1u);

  // Unsigned-only formats have no signed view.
  VulkanTexture* dxt = Texture(Key(TextureFormat::k_DXT1, 8, 8));
  ASSERT_NE(dxt, nullptr);
  // The signed half has no host format. The refusal doesn't affect the unsigned view requested
  // next.
  EXPECT_EQ(dxt->GetView(true, 0x688, true), VK_NULL_HANDLE);
  EXPECT_NE(dxt->GetView(false, 0x688, true), VK_NULL_HANDLE);
}

// A null view must not be stored under its key, or each later request would find it and a passing
// shortage would become permanent.
TEST_F(VulkanTextureCacheTest, AFailedViewIsLoggedAndNotKept) {
  ASSERT_TRUE(processor_->SetupContext());
  VulkanTexture* texture = Texture(Key(TextureFormat::k_8_8_8_8, 16, 16));
  ASSERT_NE(texture, nullptr);
  VulkanStandIn::Get().InjectResult("vkCreateImageView",
                                    VulkanStandIn::Get().Uses("vkCreateImageView") + 1,
                                    VK_ERROR_OUT_OF_HOST_MEMORY);
  LogCapture log;
  // Signedness and swizzle are both unlike the defaults, so that the message shows they were
  // passed on: format 38, signed, 0x488.
  EXPECT_EQ(texture->GetView(true, 0x488, true), VK_NULL_HANDLE);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "VulkanTextureCache: Failed to create an image view for Vulkan format 38 "
                      "(signed) with swizzle 0x488",
                      "gpu"),
            1);
  EXPECT_EQ(texture->view_count(), 0u);
  // The next request tries again.
  EXPECT_NE(texture->GetView(true, 0x488, true), VK_NULL_HANDLE);
}

// Storage sets are remembered by each texture, failures included, unlike the sampling views, which
// are tried again after a failure. The texture is then left without a set.
TEST_F(VulkanTextureCacheTest, StorageDescriptorSetsAreMadeOnce) {
  ASSERT_TRUE(processor_->SetupContext());
  ASSERT_NE(cache().storage_image_descriptor_pool(), nullptr);
  ASSERT_NE(cache().texel_buffer_descriptor_pool(), nullptr);
  VulkanStandIn& stand_in = VulkanStandIn::Get();

  VulkanTexture* texture = Texture(Key(TextureFormat::k_8_8_8_8, 16, 16));
  ASSERT_NE(texture, nullptr);
  // The base for the view counts below: one more after the first set, unchanged by the DXT1
  // texture, two more after the failed view and three more after the failed set.
  const std::uint32_t views = stand_in.Uses("vkCreateImageView");
  VkDescriptorSet set = texture->GetStorageDescriptorSet();
  ASSERT_NE(set, VK_NULL_HANDLE);
  // Format 98 is R32_UINT, the extra view format of storage capable images; the texels are written
  // as whole 32-bit values.
  EXPECT_EQ(LastCall("vkCreateImageView").details, "format 98 swizzle 0 0 0 0");
  EXPECT_EQ(LastCall("vkCreateImageView").values,
            (std::vector<std::uint64_t>{VK_IMAGE_VIEW_TYPE_2D, 0, 1}));
  // The handles in the text differ from run to run, so just its fixed parts are matched: the
  // beginning, and binding 0 with type 3, a storage image.
  EXPECT_EQ(LastCall("vkUpdateDescriptorSets").details.rfind("set ", 0), 0u);
  EXPECT_NE(LastCall("vkUpdateDescriptorSets").details.find("binding 0 type 3 view"),
            std::string::npos);
  EXPECT_EQ(texture->GetStorageDescriptorSet(), set);
  EXPECT_EQ(stand_in.Uses("vkCreateImageView"), views + 1);

  // Not storage capable: no set and no view.
  VulkanTexture* dxt = Texture(Key(TextureFormat::k_DXT1, 16, 16));
  ASSERT_NE(dxt, nullptr);
  EXPECT_EQ(dxt->GetStorageDescriptorSet(), VK_NULL_HANDLE);
  EXPECT_EQ(stand_in.Uses("vkCreateImageView"), views + 1);

  // A failed view is not retried.
  VulkanTexture* other = Texture(Key(TextureFormat::k_8_8_8_8, 32, 16));
  ASSERT_NE(other, nullptr);
  stand_in.InjectResult("vkCreateImageView", stand_in.Uses("vkCreateImageView") + 1,
                        VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(other->GetStorageDescriptorSet(), VK_NULL_HANDLE);
  // The second request returns null again without another view being tried, which the count below
  // confirms.
  EXPECT_EQ(other->GetStorageDescriptorSet(), VK_NULL_HANDLE);
  EXPECT_EQ(stand_in.Uses("vkCreateImageView"), views + 2);

  // A failed set frees its view and is not retried either.
  VulkanTexture* third = Texture(Key(TextureFormat::k_16_16, 32, 32));
  // 16_16 is a 32-bit format as well, so this texture is storage capable and gets as far as the
  // set allocation.
  ASSERT_NE(third, nullptr);
  // Failing the allocation alone could be overcome by making a new pool, so pool creation is made
  // to fail too, and both fail for good so that no retry gets through.
  stand_in.InjectResult("vkAllocateDescriptorSets", stand_in.Uses("vkAllocateDescriptorSets") + 1,
                        VK_ERROR_OUT_OF_POOL_MEMORY, VulkanStandIn::kAlways);
  stand_in.InjectResult("vkCreateDescriptorPool", stand_in.Uses("vkCreateDescriptorPool") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY, VulkanStandIn::kAlways);
  const std::uint32_t destroyed_views = stand_in.Uses("vkDestroyImageView");
  EXPECT_EQ(third->GetStorageDescriptorSet(), VK_NULL_HANDLE);
  // The view was made before the set was allocated, so the failure path has to destroy it.
  EXPECT_EQ(stand_in.Uses("vkDestroyImageView"), destroyed_views + 1);
  EXPECT_EQ(third->GetStorageDescriptorSet(), VK_NULL_HANDLE);
  EXPECT_EQ(stand_in.Uses("vkCreateImageView"), views + 3);
  // The permanent failures end here and don't reach what runs after this test.
  stand_in.Reset();
}

// Checks the name, access and layout of each usage, then follows one texture through real
// transitions.
TEST_F(VulkanTextureCacheTest, UsageTransitionsPushBarriers) {
  ASSERT_TRUE(processor_->SetupContext());
  using Usage = VulkanTexture::Usage;
  struct Row {
    Usage usage;
    const char* name;
    VkAccessFlags access;
    VkImageLayout layout;
  };
  const Row rows[] = {
      {Usage::kUndefined, "undefined", 0, VK_IMAGE_LAYOUT_UNDEFINED},
      {Usage::kTransferDst, "transfer-dst", VK_ACCESS_TRANSFER_WRITE_BIT,
       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
      {Usage::kStorageWrite, "storage-write", VK_ACCESS_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL},
      {Usage::kGuestSampled, "guest-sampled", VK_ACCESS_SHADER_READ_BIT,
       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {Usage::kSwapSampled, "swap-sampled", VK_ACCESS_SHADER_READ_BIT,
       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(VulkanTextureCache::DebugVulkanTextureUsageName(row.usage), row.name);
    const auto masks = cache().GetTextureUsageMasks(row.usage);
    EXPECT_EQ(masks.access, row.access);
    EXPECT_EQ(masks.layout, row.layout);
  }
  // A value outside the enumeration gets a name instead of reading past the known ones.
  EXPECT_STREQ(VulkanTextureCache::DebugVulkanTextureUsageName(Usage(9)), "unknown");
  // The compute stage is included, which the texel test below relies on when it reads a
  // swap-sampled texture from a compute shader.
  EXPECT_EQ(cache().GetTextureUsageMasks(Usage::kSwapSampled).stages,
            VkPipelineStageFlags(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT |
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
  // An undefined image has no earlier work to wait for.
  EXPECT_EQ(cache().GetTextureUsageMasks(Usage::kUndefined).stages, 0u);

  // Through a submission with validation on: each change one barrier.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  VulkanTexture* texture = Texture(Key(TextureFormat::k_8_8_8_8, 16, 16));
  ASSERT_NE(texture, nullptr);
  cache().TransitionTextureUsage(*texture, Usage::kTransferDst);
  EXPECT_EQ(texture->usage(), Usage::kTransferDst);
  // SubmitBarriers returns whether anything was pending, which shows whether the transition pushed
  // a barrier.
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  // The texture already has this usage, so nothing is pushed and the next submit finds nothing
  // pending.
  cache().TransitionTextureUsage(*texture, Usage::kTransferDst);
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  cache().TransitionTextureUsage(*texture, Usage::kSwapSampled);
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  EXPECT_EQ(texture->usage(), Usage::kSwapSampled);
  // The submission is ended and not dropped, so the recorded barriers go to the device.
  ASSERT_TRUE(processor_->EndSubmission(true));
}

// A k_8_8_8_8 texture filled by a copy and fetched through its views in a
// compute shader: each swizzle's components, constants included, and the
// signed view's values.
TEST_F(VulkanTextureCacheTest, ViewsReadTheSwizzledTexels) {
  // Uploads 4x4 known texels once, then for each row dispatches a shader that reads them through
  // one view into a buffer and compares the result with values worked out on the CPU.
  ASSERT_TRUE(processor_->SetupContext());
  const auto& vulkan_device = device();
  const auto& dfn = vulkan_device.functions();
  const VkDevice vk_device = vulkan_device.device();
  namespace util = qel::ui::vulkan::util;
  constexpr std::uint32_t kTexels = 16;

  VulkanTexture* texture = Texture(Key(TextureFormat::k_8_8_8_8, 4, 4));
  ASSERT_NE(texture, nullptr);
  // Each component follows its own pattern, so a swapped component shows up. Texel 8, for example,
  // is 128, 183, 136, 41.
  std::uint8_t bytes[kTexels * 4];
  for (std::uint32_t i = 0; i < kTexels; ++i) {
    // Both halves of the byte range, for the signed view.
    bytes[i * 4 + 0] = std::uint8_t(i * 16);
    bytes[i * 4 + 1] = std::uint8_t(255 - i * 9);
    bytes[i * 4 + 2] = std::uint8_t(0x80 + i);
    bytes[i * 4 + 3] = std::uint8_t(i * 5 + 1);
  }
  VkBuffer staging, output;
  VkDeviceMemory staging_memory, output_memory;
  std::uint32_t staging_type, output_type;
  VkDeviceSize staging_size, output_size;
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      &vulkan_device, sizeof(bytes), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, util::MemoryPurpose::kUpload,
      staging, staging_memory, &staging_type, &staging_size));
  // Four floats of four bytes for each texel, 256 bytes in all.
  ASSERT_TRUE(util::CreateDedicatedAllocationBuffer(
      &vulkan_device, kTexels * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
      util::MemoryPurpose::kReadback, output, output_memory, &output_type, &output_size));
  void* mapping;
  ASSERT_EQ(dfn.vkMapMemory(vk_device, staging_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
  std::memcpy(mapping, bytes, sizeof(bytes));
  // Host-visible memory need not be coherent, so the written bytes are flushed before the device
  // reads them. The memory type tells the helper what it is dealing with.
  util::FlushMappedMemoryRange(&vulkan_device, staging_memory, staging_type, 0, staging_size);
  dfn.vkUnmapMemory(vk_device, staging_memory);

  // Zeroed fields mean nearest filtering from level 0. The shader fetches texels directly, but a
  // combined image sampler descriptor still has to hold a valid sampler.
  VkSamplerCreateInfo sampler_info = {};
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler_info.maxLod = 0.0f;
  VkSampler sampler;
  ASSERT_EQ(dfn.vkCreateSampler(vk_device, &sampler_info, nullptr, &sampler), VK_SUCCESS);
  // Binding 0 is the texture and binding 1 the output, and both must agree with the compiled
  // shader.
  VkDescriptorSetLayoutBinding bindings[2] = {};
  bindings[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                 nullptr};
  bindings[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo set_layout_info = {};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = 2;
  set_layout_info.pBindings = bindings;
  VkDescriptorSetLayout set_layout;
  ASSERT_EQ(dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr, &set_layout),
            VK_SUCCESS);
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  const VkPipeline pipeline = util::CreateComputePipeline(
      &vulkan_device, pipeline_layout, sample_texels_spirv, sizeof(sample_texels_spirv));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  struct Row {
    const char* name;
    bool is_signed;
    std::uint32_t swizzle;
    // Per output component: host component 0-3, 4 the constant 0, 5 the 1.
    std::uint32_t sources[4];
  };
  // The sources repeat each swizzle in plain form, so the expected values don't depend on the
  // cache's own decoding. BGRA is 2 + 8 + 0 + 1536 = 0x60A and has the sources 2, 1, 0, 3.
  const Row rows[] = {
      {"RGBA", false, 0x688, {0, 1, 2, 3}},
      {"BGRA", false, 2 | (1 << 3) | (0 << 6) | (3 << 9), {2, 1, 0, 3}},
      {"R01A", false, 0 | (4 << 3) | (5 << 6) | (3 << 9), {0, 4, 5, 3}},
      {"AAAA", false, 3 | (3 << 3) | (3 << 6) | (3 << 9), {3, 3, 3, 3}},
      {"signed RGBA", true, 0x688, {0, 1, 2, 3}},
      {"signed GR10", true, 1 | (0 << 3) | (5 << 6) | (4 << 9), {1, 0, 5, 4}},
  };
  VkDescriptorPoolSize pool_sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Room for the one set of a row. Each row makes its own pool and destroys it when its work is
  // done.
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = pool_sizes;

  // The upload happens in the first row's submission; later rows find the texture filled and
  // already in its sampled state.
  bool filled = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VkImageView view = texture->GetView(row.is_signed, row.swizzle);
    ASSERT_NE(view, VK_NULL_HANDLE);
    VkDescriptorPool pool;
    ASSERT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = pool;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &set_layout;
    VkDescriptorSet set;
    ASSERT_EQ(dfn.vkAllocateDescriptorSets(vk_device, &allocate_info, &set), VK_SUCCESS);
    // The layout has to be the one the kSwapSampled usage leaves the image in.
    const VkDescriptorImageInfo image_info = {sampler, view,
                                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkDescriptorBufferInfo buffer_info = {output, 0, VK_WHOLE_SIZE};
    // Zeroed, so the first write aims at binding 0 without saying so.
    VkWriteDescriptorSet writes[2] = {};
    for (VkWriteDescriptorSet& write : writes) {
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = set;
      write.descriptorCount = 1;
    }
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[0].pImageInfo = &image_info;
    writes[1].dstBinding = 1;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);

    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    if (!filled) {
      // Makes the bytes written by the host visible to the copy.
      processor_->PushBufferMemoryBarrier(staging, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_HOST_BIT,
                                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_HOST_WRITE_BIT,
                                          VK_ACCESS_TRANSFER_READ_BIT);
      cache().TransitionTextureUsage(*texture, VulkanTexture::Usage::kTransferDst);
      // The pushed barriers are recorded here. They must come before the copy, which expects the
      // image in the transfer destination layout.
      processor_->SubmitBarriers(true);
      // A row length and image height of zero mean tightly packed texels, which is how the byte
      // array is laid out.
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {4, 4, 1};
      commands.CmdVkCopyBufferToImage(staging, texture->image(),
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      // Swap-sampled is used because its stages include compute shaders. The barrier is just
      // pushed here and recorded by the submit before the dispatch.
      cache().TransitionTextureUsage(*texture, VulkanTexture::Usage::kSwapSampled);
      filled = true;
    }
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set,
                                     0, nullptr);
    commands.CmdVkDispatch(1, 1, 1);
    // Makes the shader's writes available to the host, which maps the buffer below.
    processor_->PushBufferMemoryBarrier(output, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                        VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    // The pool and its set may still be in use by the device until this returns, and the results
    // aren't complete before it.
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);

    ASSERT_EQ(dfn.vkMapMemory(vk_device, output_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
              VK_SUCCESS);
    // The counterpart of the flush above: on memory that isn't coherent the host could otherwise
    // read stale values. It has to come before the copy.
    util::InvalidateMappedMemoryRange(&vulkan_device, output_memory, output_type, 0, output_size);
    float values[kTexels * 4];
    std::memcpy(values, mapping, sizeof(values));
    dfn.vkUnmapMemory(vk_device, output_memory);
    for (std::uint32_t texel = 0; texel < kTexels; ++texel) {
      for (std::uint32_t component = 0; component < 4; ++component) {
        const std::uint32_t source = row.sources[component];
        // Source 4 is the constant 0 and 5 the constant 1; real components replace this value
        // below.
        float expected = source == 4 ? 0.0f : 1.0f;
        if (source < 4) {
          const std::uint8_t byte = bytes[texel * 4 + source];
          // Signed normalized values divide by 127, and -128 is clamped, so both 0x80 and 0x81
          // read as -1. Byte 183 is -73 when signed, about -0.575, and about 0.718 when unsigned.
          expected = row.is_signed ? std::max(float(std::int8_t(byte)) / 127.0f, -1.0f)
                                   : float(byte) / 255.0f;
        }
        // The tolerance covers rounding and is far below one step of either format, about 0.004 or
        // 0.008.
        EXPECT_NEAR(values[texel * 4 + component], expected, 1e-5f)
            << "texel " << texel << " component " << component;
      }
    }
  }

  // Each row waited for the queue, so nothing here is still in use. The views came from the
  // texture, which keeps them for later requests, and are not destroyed here.
  dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
  dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
  dfn.vkDestroySampler(vk_device, sampler, nullptr);
  // The buffers go before the memory that is bound to them.
  for (VkBuffer buffer : {staging, output}) dfn.vkDestroyBuffer(vk_device, buffer, nullptr);
  for (VkDeviceMemory memory : {staging_memory, output_memory}) {
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  }
}

}  // namespace
