// The Vulkan texture cache's samplers and bindings: sampler state from
// fetch constants, the sampler cache's limit and eviction, border colours,
// null views and the swap texture over stand-in devices, and sampling
// read back on lavapipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/log_capture.h"
#include "qel_test/texture_fetch_builder.h"
#include "qel_test/vulkan_stand_in.h"
#include "sample_at_2d_spirv.h"
#include "sample_at_cube_spirv.h"
#include "sample_at_spirv.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::SHADER_CONSTANT_FETCH_00_0;
using qel::graphics::SpirvShader;
using qel::graphics::TextureCache;
using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::VulkanTextureCache;
using qel::graphics::xenos::ClampMode;
using qel::graphics::xenos::FetchOpDimension;
using qel::graphics::xenos::TextureFormat;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::test::StandInPhysicalDevice;
using qel::test::TestCommandProcessor;
using qel::test::TestGraphicsSystem;
using qel::test::TextureFetchBuilder;
using qel::test::VulkanStandIn;
using SamplerParameters = VulkanTextureCache::SamplerParameters;
using VulkanTexture = VulkanTextureCache::VulkanTexture;

// The mip address lies one mebibyte above the base, and both fall below the 4 MiB that the
// fixtures pass to CommitPhysicalWindow. Tests that need further textures add offsets such as
// 0x10000 or 0x40000 to the base, so an offset must not reach the mips at 0x200000. The identity
// swizzle packs one source component per three bits: 0 | (1 << 3) | (2 << 6) | (3 << 9) = 0x688.
constexpr std::uint32_t kBaseAddress = 0x100000;
constexpr std::uint32_t kMipAddress = 0x200000;
constexpr std::uint32_t kCommittedBytes = 4 * 1024 * 1024;
constexpr std::uint32_t kIdentitySwizzle = 0x688;

SpirvShader::SamplerBinding Binding(std::uint32_t fetch_constant, std::uint32_t mag,
                                    std::uint32_t min, std::uint32_t mip, std::uint32_t aniso) {
  // Value-initialised, so a field of the binding that is not set here is zero. The argument order
  // is mag, min, mip, aniso, and the tables below rely on it: Binding(0, 1, 1, 2, 0) asks for
  // linear mag and min with the base map mip filter.
  SpirvShader::SamplerBinding binding = {};
  binding.fetch_constant = fetch_constant;
  binding.mag_filter = mag;
  binding.min_filter = min;
  binding.mip_filter = mip;
  binding.aniso_filter = aniso;
  return binding;
}
// Every field from the fetch constant.
SpirvShader::SamplerBinding FromFetch(std::uint32_t fetch_constant) {
  return Binding(fetch_constant, 3, 3, 3, 7);
}

// The common starting point of the fetch constants here. It returns a builder by value, so a
// caller can chain further calls that replace a default, such as Format or BaseAddress. The pitch
// counts units of 32 texels, so Pitch(1) covers the widths up to 32 that the tests ask for, and a
// wider texture has to set its own.
TextureFetchBuilder Rgba8(std::uint32_t width = 4, std::uint32_t height = 4) {
  TextureFetchBuilder fetch;
  fetch.Format(TextureFormat::k_8_8_8_8)
      .Size2D(width, height)
      .Pitch(1)
      .Tiled(false)
      .BaseAddress(kBaseAddress)
      .Swizzle(kIdentitySwizzle);
  return fetch;
}

// Stores a fetch constant through the processor's register write. A texture fetch constant takes
// six registers, so constant n occupies 6n to 6n + 5 past the first one: index 7 writes offsets 42
// to 47. Callers pass a builder, which converts to the finished Fetch.
void WriteFetch(TestCommandProcessor& processor, std::uint32_t index,
                const TextureFetchBuilder::Fetch& fetch) {
  const std::uint32_t words[6] = {fetch.dword_0, fetch.dword_1, fetch.dword_2,
                                  fetch.dword_3, fetch.dword_4, fetch.dword_5};
  for (std::uint32_t i = 0; i < 6; ++i) {
    processor.WriteRegister(SHADER_CONSTANT_FETCH_00_0 + index * 6 + i, words[i]);
  }
}

// The stand-in's text of a sampler made from the parameters.
std::string ExpectedSamplerDetails(const SamplerParameters& parameters, int border_color) {
  // Maps the clamp value held in the sampler parameters to the Vulkan address mode. Values without
  // a case of their own, 2 among them, give clamp to edge. The clamp values (1, 2, 0) therefore
  // become mirrored repeat, clamp to edge and repeat.
  auto address = [](std::uint32_t clamp) {
    switch (clamp) {
      case 0:
        return VK_SAMPLER_ADDRESS_MODE_REPEAT;
      case 1:
        return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
      case 3:
        return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
      case 6:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
      default:
        return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
  };
  // A base map sampler is held to one level by a narrow LOD range instead of a separate mode. With
  // level 2 the range is 2..2.25, whose quarter leaves room for a LOD above the minimum, so that
  // the minification filter can still be chosen. Without the base map the range is open upwards,
  // as in 3..1000.
  const float min_lod = float(parameters.mip_min_level);
  std::ostringstream text;
  text << "filter " << int(parameters.mag_linear) << ' ' << int(parameters.min_linear)
       << " mipmap " << int(parameters.mip_linear) << " address " << address(parameters.clamp_x)
       << ' ' << address(parameters.clamp_y) << ' ' << address(parameters.clamp_z)
       << " lodBias " << 0.0f << " anisotropy " << (parameters.aniso_filter ? 1 : 0)
       << " compare 0 lod " << min_lod << ".."
       << (parameters.mip_base_map ? min_lod + 0.25f : 1000.0f) << " border " << border_color
       << " unnormalized 0 flags 0";
  return text.str();
}

// The processor over one stand-in device: no null descriptors, no mirror
// clamp to edge, no custom border colours.
class VulkanSamplerStandInTest : public qel::test::VulkanTest {
 protected:
  // Sets up the guest memory but no processor. Each test calls Start with the device it wants,
  // because the device's features and limits are what these tests vary, and cache() has nothing to
  // return before that.
  void SetUp() override {
    VulkanTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
  }
  void TearDown() override {
    Stop();
    VulkanTest::TearDown();
  }
  // Takes the context down in dependency order: close an open submission, wait for the queue, shut
  // the context down, then release the processor before the graphics system whose pointer it was
  // given. It does nothing when no processor was started, which lets both Start and TearDown call
  // it unconditionally.
  void Stop() {
    if (processor_) {
      if (processor_->submission_open()) processor_->EndSubmission(false);
      processor_->AwaitAllQueueOperationsCompletion();
      processor_->ShutdownContext();
    }
    processor_.reset();
    system_.reset();
  }
  // Describes a discrete GPU with anisotropy and BC textures. The sampler limit is a parameter
  // because the cache derives its own limit from it: the eviction tests pass 23 to get a cache of
  // 3, while the default of 4000 keeps eviction out of the way. Tests change the returned copy
  // further before handing it to Start.
  static StandInPhysicalDevice Device(std::uint32_t max_samplers = 4000) {
    StandInPhysicalDevice device =
        StandInPhysicalDevice::Capable("Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    device.features.samplerAnisotropy = VK_TRUE;
    device.features.textureCompressionBC = VK_TRUE;
    device.properties.limits.maxSamplerAllocationCount = max_samplers;
    // The cast comes before the shift because 4 << 30 does not fit a 32-bit integer. As a
    // VkDeviceSize it gives 4 GiB.
    device.memory_properties.memoryHeaps[0].size = VkDeviceSize(4) << 30;
    // Sampled, but without linear filtering. (Block-compressed formats
    // without it are decompressed instead, so a float format shows this.)
    device.optimal_tiling_features[VK_FORMAT_R32_SFLOAT] =
        ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
    return device;
  }
  void Start(const StandInPhysicalDevice& physical_device) {
    Stop();
    VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    ASSERT_TRUE(system_->MakeProvider());
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
    // The scale is pinned to 1 x 1 just while the context is set up, so that a value set elsewhere
    // does not change the textures. The previous values return when Start ends.
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }

  // The declaration order matters for destruction: members go in reverse, so the processor is
  // released before the system it points to, and the system before the guest memory it was built
  // over.
  qel::test::GuestMemory memory_;
  std::unique_ptr<TestGraphicsSystem> system_;
  std::unique_ptr<TestCommandProcessor> processor_;
};

// Decodes one fetch constant and sampler binding per row into SamplerParameters and compares the
// fields one by one. No sampler is created here. The checks ahead of the table pin the device
// traits that the expected values depend on: no mirror clamp to edge, an anisotropy value limited
// to 5, and a float format that cannot be filtered linearly.
TEST_F(VulkanSamplerStandInTest, SamplerParametersFollowTheFetchConstant) {
  Start(Device());
  ASSERT_FALSE(cache().vulkan_device().properties().samplerMirrorClampToEdge);
  ASSERT_EQ(cache().max_anisotropy(), 5u);
  TextureCache::TextureKey float_key;
  float_key.format = std::uint32_t(TextureFormat::k_32_FLOAT);
  const VulkanTextureCache::HostFormatPair& float_pair = cache().GetHostFormatPair(float_key);
  ASSERT_EQ(float_pair.format_unsigned.format, VK_FORMAT_R32_SFLOAT);
  ASSERT_FALSE(float_pair.format_unsigned.linear_filterable);
  // Filled by position in the rows: the three clamps and the border, then mag, min and mip linear,
  // the anisotropy value, the lowest mip level and the base map flag.
  struct Expected {
    std::uint32_t clamp_x, clamp_y, clamp_z, border;
    bool mag, min, mip;
    std::uint32_t aniso, mip_min_level;
    bool base_map;
  };
  struct Row {
    const char* name;
    std::function<TextureFetchBuilder()> fetch;
    SpirvShader::SamplerBinding binding;
    // Text of the anisotropic_override setting for the row. With "-1" the binding and the fetch
    // constant decide, while "0" and "4" replace their anisotropy under the conditions that the
    // rows spell out.
    const char* anisotropic_override;
    Expected expected;
  };
  // The textures in the table are 2D, and clamp_z is expected to be 2 whatever the fetch constant
  // says for Z. Fetch constants that differ in that unused axis alone thus give equal parameters
  // and share a sampler.
  const Row rows[] = {
      {"clamp 5 without mirror clamp to edge",
       [] {
         // Mirror clamp to halfway arrives as clamp 5. Without the device feature it becomes 1,
         // mirrored repeat, while the plain clamp to halfway on Y becomes 2, clamp to edge.
         return Rgba8().Clamp(ClampMode::kMirrorClampToHalfway, ClampMode::kClampToHalfway,
                              ClampMode::kRepeat);
       },
       Binding(0, 0, 0, 0, 0), "-1", {1, 2, 2, 0, false, false, false, 0, 0, false}},
      {"clamp 7 is mirrored repeat, so no border",
       [] {
         // Two steps are checked at once. The mirrored border clamp first falls back to 1, and as
         // no axis is then left at 6, the border colour 2 is reduced to 0. Testing the border
         // before the fallback would keep a colour that the sampler cannot show.
         return Rgba8()
             .Clamp(ClampMode::kMirrorClampToBorder, ClampMode::kRepeat, ClampMode::kRepeat)
             .BorderColor(2);
       },
       Binding(0, 0, 0, 0, 0), "-1", {1, 0, 2, 0, false, false, false, 0, 0, false}},
      {"border 2 without a border axis",
       [] {
         return Rgba8()
             .Clamp(ClampMode::kClampToEdge, ClampMode::kRepeat, ClampMode::kRepeat)
             .BorderColor(2);
       },
       Binding(0, 0, 0, 0, 0), "-1", {2, 0, 2, 0, false, false, false, 0, 0, false}},
      {"border 2 with a border axis",
       [] {
         // The counterpart of the two rows above: one axis that stays at clamp 6 is enough to keep
         // border colour 2, even when it is Y and not X.
         return Rgba8()
             .Clamp(ClampMode::kRepeat, ClampMode::kClampToBorder, ClampMode::kRepeat)
             .BorderColor(2);
       },
       Binding(0, 0, 0, 0, 0), "-1", {0, 6, 2, 2, false, false, false, 0, 0, false}},
      {"filters from the fetch on a filterable format",
       [] { return Rgba8().Filters(1, 1, 1).Aniso(0); }, FromFetch(0), "-1",
       {0, 0, 2, 0, true, true, true, 0, 0, false}},
      {"a format without linear filtering",
       [] {
         // The fetch constant asks for linear filters and anisotropy 3, yet the parameters come
         // out as point sampling with anisotropy 0, because the host format lacks linear
         // filtering. The binding takes its fields from the fetch constant, so the reduction has
         // to happen after they are resolved.
         return Rgba8(8, 8).Format(TextureFormat::k_32_FLOAT).Filters(1, 1, 1).Aniso(3);
       },
       FromFetch(0), "-1", {0, 0, 2, 0, false, false, false, 0, 0, false}},
      {"override 4 with two mip levels",
       [] { return Rgba8(8, 8).MipLevels(0, 1).MipAddress(kMipAddress); },
       Binding(0, 1, 1, 0, 0), "4", {0, 0, 2, 0, true, true, true, 4, 0, false}},
      {"override 4 with one mip level",
       [] { return Rgba8(8, 8).MipLevels(0, 0); }, Binding(0, 1, 1, 0, 0), "4",
       {0, 0, 2, 0, true, true, false, 0, 0, false}},
      {"override 4 ignored for point filters",
       [] { return Rgba8(8, 8).MipLevels(0, 1).MipAddress(kMipAddress); },
       Binding(0, 0, 1, 0, 0), "4", {0, 0, 2, 0, false, true, false, 0, 0, false}},
      {"override 0 turns anisotropy off",
       [] { return Rgba8(8, 8).MipLevels(0, 1).MipAddress(kMipAddress).Aniso(3); },
       Binding(0, 1, 1, 1, 7), "0", {0, 0, 2, 0, true, true, true, 0, 0, false}},
      {"anisotropy forces the linear filters",
       [] { return Rgba8().Filters(0, 0, 0).Aniso(2); }, FromFetch(0), "-1",
       {0, 0, 2, 0, true, true, true, 2, 0, false}},
      {"anisotropy above the device's is limited",
       [] { return Rgba8(); }, Binding(0, 0, 0, 0, 6), "-1",
       {0, 0, 2, 0, true, true, true, 5, 0, false}},
      {"base map from the lowest level",
       [] { return Rgba8(8, 8).MipLevels(1, 2).MipAddress(kMipAddress); },
       Binding(0, 1, 1, 2, 0), "-1", {0, 0, 2, 0, true, true, false, 0, 1, true}},
      {"another fetch constant",
       [] { return Rgba8().Clamp(ClampMode::kClampToBorder, ClampMode::kClampToEdge,
                                 ClampMode::kRepeat).BorderColor(1); },
       Binding(7, 0, 0, 0, 0), "-1", {6, 2, 2, 1, false, false, false, 0, 0, false}},
  };
  // The override rows show its conditions. The value 4 applies when mag and min are linear and the
  // texture has more than one mip level, and then makes mip linear as well. With a single level
  // the filters stay as asked and anisotropy is 0; with a point mag filter the override has no
  // effect. The value 0 removes an anisotropy of 3 that the fetch constant asked for, leaving the
  // filters linear.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting anisotropic_override("anisotropic_override", row.anisotropic_override);
    // A different constant elsewhere shows the binding's own is read.
    WriteFetch(*processor_, row.binding.fetch_constant == 0 ? 7 : 0,
               Rgba8().Clamp(ClampMode::kClampToBorder, ClampMode::kClampToBorder,
                             ClampMode::kClampToBorder).BorderColor(3).Filters(1, 1, 1));
    WriteFetch(*processor_, row.binding.fetch_constant, row.fetch());
    // The other constant was filled with border clamps, border colour 3 and linear filters, which
    // no row expects together. Reading the wrong constant would therefore show up in the clamp and
    // border checks.
    const SamplerParameters parameters = cache().GetSamplerParameters(row.binding);
    const Expected& expected = row.expected;
    EXPECT_EQ(parameters.clamp_x, expected.clamp_x);
    EXPECT_EQ(parameters.clamp_y, expected.clamp_y);
    EXPECT_EQ(parameters.clamp_z, expected.clamp_z);
    EXPECT_EQ(parameters.border_color, expected.border);
    EXPECT_EQ(bool(parameters.mag_linear), expected.mag);
    EXPECT_EQ(bool(parameters.min_linear), expected.min);
    EXPECT_EQ(bool(parameters.mip_linear), expected.mip);
    EXPECT_EQ(parameters.aniso_filter, expected.aniso);
    EXPECT_EQ(parameters.mip_min_level, expected.mip_min_level);
    EXPECT_EQ(bool(parameters.mip_base_map), expected.base_map);
    // The fields fill the low 22 bits of the packed value. A bit set above them would make two
    // equal sets of parameters differ wherever the value is compared as a whole.
    EXPECT_EQ(parameters.value >> 22, 0u);
  }
}

// Feeds hand-made parameters straight to UseSampler and checks the recorded vkCreateSampler call
// against ExpectedSamplerDetails. The fetch constant plays no part, so a failure here points at
// the creation of samplers and not at the decoding of parameters.
TEST_F(VulkanSamplerStandInTest, SamplersAreMadeAsTheParametersSay) {
  Start(Device());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto make = [](std::uint32_t clamp_x, std::uint32_t clamp_y, std::uint32_t clamp_z,
                 std::uint32_t border, bool mag, bool min, bool mip, std::uint32_t aniso,
                 std::uint32_t mip_min_level, bool base_map) {
    SamplerParameters parameters;
    parameters.clamp_x = clamp_x;
    parameters.clamp_y = clamp_y;
    parameters.clamp_z = clamp_z;
    parameters.border_color = border;
    parameters.mag_linear = mag;
    parameters.min_linear = min;
    parameters.mip_linear = mip;
    parameters.aniso_filter = aniso;
    parameters.mip_min_level = mip_min_level;
    parameters.mip_base_map = base_map;
    return parameters;
  };
  struct Row {
    const char* name;
    SamplerParameters parameters;
    int border_color;  // VkBorderColor
  };
  const Row rows[] = {
      {"point repeat", make(0, 0, 0, 0, false, false, false, 0, 0, false),
       VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
      {"linear, mirrored and edge", make(1, 2, 0, 0, true, true, false, 0, 3, false),
       VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
      {"white border, base map", make(6, 6, 2, 1, false, true, true, 0, 2, true),
       VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE},
      {"anisotropic", make(2, 2, 2, 0, true, true, true, 3, 0, false),
       VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
      {"YCbCr border without custom colours", make(6, 0, 0, 3, false, false, false, 0, 0, false),
       VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t before = VulkanStandIn::Get().Uses("vkCreateSampler");
    // Starts as true so that the check below proves that UseSampler writes false on success and
    // does not just leave the variable alone.
    bool overflow = true;
    const VkSampler sampler = cache().UseSampler(row.parameters, overflow);
    ASSERT_NE(sampler, VK_NULL_HANDLE);
    EXPECT_FALSE(overflow);
    ASSERT_EQ(VulkanStandIn::Get().Uses("vkCreateSampler"), before + 1);
    const qel::test::StandInCall call = VulkanStandIn::Get().Calls("vkCreateSampler").back();
    EXPECT_EQ(call.details, ExpectedSamplerDetails(row.parameters, row.border_color));
    ASSERT_FALSE(call.handles_out.empty());
    EXPECT_EQ(call.handles_out[0], std::uint64_t(sampler));
    // The same parameters give the same sampler without a new one.
    EXPECT_EQ(cache().UseSampler(row.parameters, overflow), sampler);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(VulkanStandIn::Get().Uses("vkCreateSampler"), before + 1);
  }
  // The rows' parameters differ from one another, so one sampler per row must remain. The repeated
  // request in each round adds none, and the YCbCr row counts as an ordinary sampler because its
  // border fell back to transparent black.
  EXPECT_EQ(cache().sampler_count(), std::size(rows));
  EXPECT_EQ(cache().custom_border_color_sampler_count(), 0u);
}

TEST_F(VulkanSamplerStandInTest, YCbCrBordersFallBackWithOneWarning) {
  Start(Device());
  // The warning is limited to once per run by state that is shared between caches. Without the
  // reset, a test that ran earlier in the same process could have used it up and the count below
  // would be 0.
  VulkanTextureCache::ResetCustomBorderColorFallbackWarning();
  ASSERT_TRUE(processor_->BeginSubmission(true));
  LogCapture log;
  for (std::uint32_t border : {2u, 3u, 2u}) {
    SCOPED_TRACE(border);
    SamplerParameters parameters;
    parameters.clamp_x = 6;
    // The sampler count is added so that the second use of border 2 does not hit the first one's
    // cache entry: the level is 2 + 0 = 2, then 3 + 1 = 4, then 2 + 2 = 4, and the pairs (2, 2),
    // (3, 4) and (2, 4) are distinct.
    parameters.border_color = border;
    // Each a new sampler.
    parameters.mip_min_level = border + cache().sampler_count();
    bool overflow = true;
    ASSERT_NE(cache().UseSampler(parameters, overflow), VK_NULL_HANDLE);
    // The space after the number is part of the search, so that a longer border value which merely
    // begins with the same digits is not accepted.
    EXPECT_NE(VulkanStandIn::Get().Calls("vkCreateSampler").back().details.find(
                  "border " + std::to_string(VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK) + " "),
              std::string::npos);
  }
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VulkanTextureCache: VK_EXT_custom_border_color support is unavailable; "
                      "falling back to transparent black for YCbCr border color sampling",
                      "gpu"),
            1);
  EXPECT_EQ(cache().custom_border_color_sampler_count(), 0u);
}

// Walks the least recently used order through a full cache: refusal while the samplers belong to
// the open submission, eviction once that submission completed, and refusal again when the new
// submission has used all three.
TEST_F(VulkanSamplerStandInTest, TheCacheEvictsOnlyCompletedSamplers) {
  // 23 samplers on the device, 20 kept for the host's own drawing.
  Start(Device(23));
  ASSERT_EQ(cache().max_sampler_count(), 3u);
  // The lowest mip level serves as an arbitrary distinguishing field: different n give different
  // parameters and so different samplers, with nothing else changed.
  auto parameters_of = [](std::uint32_t n) {
    SamplerParameters parameters;
    parameters.mip_min_level = n;
    return parameters;
  };
  bool overflow = false;
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const std::uint64_t first_submission = processor_->GetCurrentSubmission();
  VkSampler samplers[6] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    samplers[i] = cache().UseSampler(parameters_of(i), overflow);
    ASSERT_NE(samplers[i], VK_NULL_HANDLE);
    EXPECT_FALSE(overflow);
  }
  // At the limit, all used in the open submission.
  EXPECT_EQ(cache().UseSampler(parameters_of(3), overflow), VK_NULL_HANDLE);
  EXPECT_TRUE(overflow);
  // On overflow the caller learns which submission to wait for before room can be made. One
  // sampler's worth of room needs the first submission here, and asking for none returns 0,
  // meaning there is nothing to await.
  EXPECT_EQ(cache().GetSubmissionToAwaitOnSamplerOverflow(1), first_submission);
  EXPECT_EQ(cache().GetSubmissionToAwaitOnSamplerOverflow(0), 0u);
  const std::uint32_t destroyed_before = VulkanStandIn::Get().Uses("vkDestroySampler");

  // Ending the submission is not enough for eviction: its completion has to be observed as well. A
  // sampler may still be read by the GPU until then, so the await comes before the new submission
  // opens and before the cache is asked for more.
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const std::uint64_t second_submission = processor_->GetCurrentSubmission();
  ASSERT_GT(second_submission, first_submission);
  ASSERT_GE(processor_->GetCompletedSubmission(), first_submission);
  // Sampler 1 becomes the most recently used, so 0 and then 2 go.
  EXPECT_EQ(cache().UseSampler(parameters_of(1), overflow), samplers[1]);
  struct Row {
    std::uint32_t parameters;
    std::uint32_t evicted;
  };
  // After sampler 1 is used again the order from oldest is 0, 2, 1. Adding 3 evicts 0 and leaves
  // 2, 1, 3; adding 4 evicts 2 and leaves 1, 3, 4. Without the renewed use, 1 would have gone
  // second.
  const Row rows[] = {{3, 0}, {4, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parameters);
    samplers[row.parameters] = cache().UseSampler(parameters_of(row.parameters), overflow);
    EXPECT_NE(samplers[row.parameters], VK_NULL_HANDLE);
    EXPECT_FALSE(overflow);
    const qel::test::StandInCall destroyed = VulkanStandIn::Get().Calls("vkDestroySampler").back();
    ASSERT_GE(destroyed.handles_in.size(), 2u);
    // The first handle passed to vkDestroySampler is the device, so the sampler is the second one.
    EXPECT_EQ(destroyed.handles_in[1], std::uint64_t(samplers[row.evicted]));
    EXPECT_EQ(cache().sampler_count(), 3u);
  }
  // All three were used in the open submission now.
  EXPECT_EQ(cache().UseSampler(parameters_of(5), overflow), VK_NULL_HANDLE);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(cache().GetSubmissionToAwaitOnSamplerOverflow(1), second_submission);
  // Longer than the list: its last entry's.
  EXPECT_EQ(cache().GetSubmissionToAwaitOnSamplerOverflow(10), second_submission);
  // A cached one is still found at the limit.
  EXPECT_EQ(cache().UseSampler(parameters_of(1), overflow), samplers[1]);
  EXPECT_FALSE(overflow);
  // Two evictions in total: the refused requests and the cache hits must not destroy anything.
  EXPECT_EQ(VulkanStandIn::Get().Uses("vkDestroySampler"), destroyed_before + 2);
}

// The submission to wait for on an overflow of n samplers is the last use
// of the n-th least recently used one.
TEST_F(VulkanSamplerStandInTest, OverflowAwaitsTheNthLeastRecentlyUsedSampler) {
  Start(Device(23));
  ASSERT_EQ(cache().max_sampler_count(), 3u);
  std::uint64_t submissions[3] = {};
  // Sampler n last used in submission n; sampler 0 again in the last one.
  for (std::uint32_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    submissions[n] = processor_->GetCurrentSubmission();
    SamplerParameters parameters;
    parameters.mip_min_level = n;
    bool overflow = true;
    ASSERT_NE(cache().UseSampler(parameters, overflow), VK_NULL_HANDLE);
    // Default parameters have mip level 0 and therefore equal those of the first round, so this is
    // a cache hit. It moves sampler 0 from the oldest to the newest place and makes the third
    // submission its last use, giving the order 1, 2, 0.
    if (n == 2) {
      ASSERT_NE(cache().UseSampler(SamplerParameters(), overflow), VK_NULL_HANDLE);
    }
    ASSERT_TRUE(processor_->EndSubmission(false));
  }
  ASSERT_LT(submissions[0], submissions[1]);
  ASSERT_LT(submissions[1], submissions[2]);
  struct Row {
    std::uint32_t count;
    std::uint64_t expected;
  };
  // Least recently used first: sampler 1, then 2 and 0 of the last
  // submission.
  const Row rows[] = {
      {0, 0}, {1, submissions[1]}, {2, submissions[2]}, {3, submissions[2]}, {4, submissions[2]},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    EXPECT_EQ(cache().GetSubmissionToAwaitOnSamplerOverflow(row.count), row.expected);
  }
}

TEST_F(VulkanSamplerStandInTest, AFailedSamplerIsLoggedWithoutOverflow) {
  Start(Device());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  VulkanStandIn::Get().InjectResult("vkCreateSampler",
                                    VulkanStandIn::Get().Uses("vkCreateSampler") + 1,
                                    VK_ERROR_OUT_OF_DEVICE_MEMORY);
  SamplerParameters parameters;
  parameters.clamp_x = 2;
  parameters.mag_linear = 1;
  LogCapture log;
  bool overflow = true;
  EXPECT_EQ(cache().UseSampler(parameters, overflow), VK_NULL_HANDLE);
  // A null sampler has two meanings, and the flag tells them apart. With overflow the caller can
  // wait for a submission and try again; after a failed creation waiting would free nothing, so
  // the flag must be cleared.
  EXPECT_FALSE(overflow);
  std::ostringstream expected;
  expected << "VulkanTextureCache: Failed to create the sampler for parameters 0x" << std::hex
           << std::uppercase;
  // The width applies to the next value written and is then reset, so it is set after the message
  // text, directly before the number. The fill and the hexadecimal format persist. The result is
  // eight upper case digits with leading zeros.
  expected.width(8);
  expected.fill('0');
  expected << parameters.value;
  EXPECT_EQ(log.Count(spdlog::level::err, expected.str(), "gpu"), 1);
  EXPECT_EQ(cache().sampler_count(), 0u);
  // Nothing kept: the next use tries again.
  EXPECT_NE(cache().UseSampler(parameters, overflow), VK_NULL_HANDLE);
}

// The stand-in has no null descriptors: missing or mismatched bindings get
// the null images' views, cleared once in the first submission.
TEST_F(VulkanSamplerStandInTest, NullViewsWithoutNullDescriptors) {
  Start(Device());
  ASSERT_FALSE(cache().vulkan_device().properties().nullDescriptor);
  ASSERT_NE(cache().null_image_view_cube(), VK_NULL_HANDLE);
  EXPECT_FALSE(cache().null_images_cleared());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  EXPECT_TRUE(cache().null_images_cleared());
  {
    // The commands are read while the submission is still open, from the deferred buffer they are
    // recorded in. The clears have to be recorded before any guest draw could sample the null
    // images, and BeginSubmission alone is enough to put them there.
    const auto& words = processor_->deferred_command_buffer().words();
    const qel::test::DecodedDeferredCommands decoded = qel::test::DecodeDeferredCommands(
        std::span<const std::uint64_t>(words.data(), words.size()));
    int clears = 0;
    for (const auto& command : decoded.commands) {
      if (command.id == std::uint32_t(DeferredCommandBuffer::Command::kVkClearColorImage)) {
        ++clears;
      }
    }
    // Two images stand behind the three null views: the 2D array and cube views share one image,
    // and the 3D view has its own.
    EXPECT_EQ(clears, 2);
  }
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  {
    const auto& words = processor_->deferred_command_buffer().words();
    const qel::test::DecodedDeferredCommands decoded = qel::test::DecodeDeferredCommands(
        std::span<const std::uint64_t>(words.data(), words.size()));
    for (const auto& command : decoded.commands) {
      EXPECT_NE(command.id, std::uint32_t(DeferredCommandBuffer::Command::kVkClearColorImage));
    }
  }

  // Nothing bound, and a binding whose texture is absent.
  WriteFetch(*processor_, 0, Rgba8().BaseAddress(0));
  WriteFetch(*processor_, 1, Rgba8().Format(TextureFormat::k_Y1_Cr_Y0_Cb_REP));
  // Bit n of the mask asks for fetch constant n. Constant 0 has no base address and is bound to
  // nothing, while constant 1 gets a valid binding that has no texture. Both cases must end in a
  // null view, though the lookup takes different branches to get there.
  cache().RequestTextures(0b11);
  ASSERT_NE(cache().GetValidTextureBinding(1), nullptr);
  ASSERT_EQ(cache().GetValidTextureBinding(1)->texture, nullptr);
  struct Row {
    const char* name;
    std::uint32_t fetch_constant;
    FetchOpDimension dimension;
    VkImageView expected;
  };
  // A 1D fetch shares the 2D array view. For the absent texture, the view follows the dimension of
  // the fetch and not that of the texture in the fetch constant.
  const Row rows[] = {
      {"1D fetch of nothing", 0, FetchOpDimension::k1D, cache().null_image_view_2d_array()},
      {"2D fetch of nothing", 0, FetchOpDimension::k2D, cache().null_image_view_2d_array()},
      {"3D fetch of nothing", 0, FetchOpDimension::k3DOrStacked, cache().null_image_view_3d()},
      {"cube fetch of nothing", 0, FetchOpDimension::kCube, cache().null_image_view_cube()},
      {"2D fetch of an absent texture", 1, FetchOpDimension::k2D,
       cache().null_image_view_2d_array()},
      {"cube fetch of an absent texture", 1, FetchOpDimension::kCube,
       cache().null_image_view_cube()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.expected, VK_NULL_HANDLE);
    EXPECT_EQ(cache().GetActiveBindingOrNullImageView(row.fetch_constant, row.dimension, false),
              row.expected);
  }
}

TEST_F(VulkanSamplerStandInTest, EndFrameReportsUnsupportedFormatsOnce) {
  StandInPhysicalDevice device = Device();
  // No signed host format for k_8_8_8_8.
  device.optimal_tiling_features[VK_FORMAT_R8G8B8A8_SNORM] = 0;
  Start(device);
  TextureCache::TextureKey key;
  key.format = std::uint32_t(TextureFormat::k_8_8_8_8);
  ASSERT_EQ(cache().GetHostFormatPair(key).format_signed.format, VK_FORMAT_UNDEFINED);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  cache().BeginFrame();
  WriteFetch(*processor_, 0, Rgba8().Signs(1, 1, 0, 0));
  cache().RequestTextures(0b1);
  // Signs(1, 1, 0, 0) makes some components signed and leaves others unsigned. The unsigned side
  // has a host format, so just the signed flag, 4, is raised. The flags gather until EndFrame
  // writes them out and clears them.
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_8_8_8_8), 4u);
  {
    LogCapture log;
    cache().EndFrame();
    EXPECT_EQ(log.Count(spdlog::level::err, "Unsupported texture formats used in the frame:",
                        "gpu"),
              1);
    EXPECT_EQ(log.Count(spdlog::level::err, "* k_8_8_8_8 signed", "gpu"), 1);
  }
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_8_8_8_8), 0u);
  // A second frame without any request must not repeat the report, which shows that EndFrame
  // cleared the flags and did not merely read them.
  LogCapture log;
  cache().EndFrame();
  EXPECT_EQ(log.Count("Unsupported texture formats used in the frame:"), 0);
}

// Custom border colours up to the device's limit; past it the YCbCr blacks
// fall back to transparent black with one warning per run, and evicting a
// custom sampler frees its place for the next.
TEST_F(VulkanSamplerStandInTest, CustomBorderColorsStopAtTheDeviceLimit) {
  // Sets clamp 6 on X, the value that stands for a border axis, so that the border colour has a
  // meaning. The parameter n keeps the cache from returning a sampler made earlier in the row.
  auto border_sampler = [](std::uint32_t border, std::uint32_t n) {
    SamplerParameters parameters;
    parameters.clamp_x = 6;
    parameters.border_color = border;
    // Each a new sampler.
    parameters.mip_min_level = n;
    return parameters;
  };
  struct Row {
    const char* name;
    bool without_format;
    VkFormat format;
  };
  const Row rows[] = {
      {"without a format", true, VK_FORMAT_UNDEFINED},
      {"with a format", false, VK_FORMAT_R32G32B32A32_SFLOAT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 23 samplers on the device, 20 kept for the host's own drawing.
    StandInPhysicalDevice device = Device(23);
    device.extensions.push_back("VK_EXT_custom_border_color");
    device.custom_border_colors = true;
    device.custom_border_color_without_format = row.without_format;
    device.max_custom_border_color_samplers = 2;
    Start(device);
    const auto& properties = cache().vulkan_device().properties();
    ASSERT_TRUE(properties.customBorderColors);
    ASSERT_EQ(properties.customBorderColorWithoutFormat, row.without_format);
    ASSERT_EQ(properties.maxCustomBorderColorSamplers, 2u);
    ASSERT_EQ(cache().max_sampler_count(), 3u);
    // Reset for each device, since the count at the end of the row expects its own single warning.
    VulkanTextureCache::ResetCustomBorderColorFallbackWarning();
    LogCapture log;

    auto custom = [&](float r, float g, float b, float a) {
      std::ostringstream text;
      text << " custom " << r << ' ' << g << ' ' << b << ' ' << a << " format " << row.format;
      return text.str();
    };
    struct Use {
      std::uint32_t border;
      bool new_submission;
      // The sampler destroyed to make room (-1 none), by use.
      int evicted;
      bool expect_custom;
      std::uint32_t custom_count;
    };
    // The cache holds 3 samplers and the device 2 custom borders. Uses 0 and 1 take both custom
    // places and use 2 falls back. Use 3 evicts 0 and use 4 evicts 1, each freeing a custom place
    // that the new sampler takes at once. Use 5 evicts 2, which held no custom place, so the count
    // stays at 2 and it falls back too.
    const Use uses[] = {
        {3, false, -1, true, 1},
        {2, false, -1, true, 2},
        // The limit: the third falls back.
        {3, false, -1, false, 2},
        // Once the first submission completed, the oldest go: a custom one
        // frees a place for a custom one.
        {2, true, 0, true, 2},
        {3, false, 1, true, 2},
        // The fallen-back one gives no place.
        {2, false, 2, false, 2},
    };
    // Keeps the handles by use, so that a later row can name an evicted sampler by the index of
    // the use that created it.
    std::vector<VkSampler> samplers;
    for (std::uint32_t n = 0; n < std::size(uses); ++n) {
      const Use& use = uses[n];
      SCOPED_TRACE(n);
      if (use.new_submission) {
        ASSERT_TRUE(processor_->EndSubmission(false));
        ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      }
      // Called for each use, although a submission is already open for the ones that do not start
      // a new one. The call must return true in both cases.
      ASSERT_TRUE(processor_->BeginSubmission(true));
      const std::uint32_t destroyed_before = VulkanStandIn::Get().Uses("vkDestroySampler");
      const SamplerParameters parameters = border_sampler(use.border, n);
      bool overflow = true;
      samplers.push_back(cache().UseSampler(parameters, overflow));
      ASSERT_NE(samplers.back(), VK_NULL_HANDLE);
      EXPECT_FALSE(overflow);
      const qel::test::StandInCall call = VulkanStandIn::Get().Calls("vkCreateSampler").back();
      if (use.expect_custom) {
        // The custom text follows the ordinary description. Border 2 is expected as (0.5, 0, 0.5,
        // 0) and border 3 as (0, 0.5, 0.5, 0), so swapping the two colours would fail here even
        // though both use the same Vulkan border value.
        EXPECT_EQ(call.details,
                  ExpectedSamplerDetails(parameters, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT) +
                      (use.border == 2 ? custom(0.5f, 0.0f, 0.5f, 0.0f)
                                       : custom(0.0f, 0.5f, 0.5f, 0.0f)));
      } else {
        EXPECT_EQ(call.details,
                  ExpectedSamplerDetails(parameters, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK));
      }
      if (use.evicted < 0) {
        // An unchanged count is checked instead of the last destroyed handle, since the list may
        // still end with a destruction from before this use.
        EXPECT_EQ(VulkanStandIn::Get().Uses("vkDestroySampler"), destroyed_before);
      } else {
        ASSERT_EQ(VulkanStandIn::Get().Uses("vkDestroySampler"), destroyed_before + 1);
        const qel::test::StandInCall destroyed =
            VulkanStandIn::Get().Calls("vkDestroySampler").back();
        ASSERT_GE(destroyed.handles_in.size(), 2u);
        EXPECT_EQ(destroyed.handles_in[1], std::uint64_t(samplers[std::size_t(use.evicted)]));
      }
      EXPECT_EQ(cache().custom_border_color_sampler_count(), use.custom_count);
    }
    // Two of the six uses fall back, yet one line is expected. The other message must be absent
    // because the extension is present here and the limit is the cause.
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        "VulkanTextureCache: maxCustomBorderColorSamplers limit (2) reached; "
                        "falling back to transparent black for additional YCbCr border samplers",
                        "gpu"),
              1);
    EXPECT_EQ(log.Count("VK_EXT_custom_border_color support is unavailable"), 0);
  }

  // Both fallbacks share the once-per-run warning: a device without custom
  // border colours after the limit was reached says nothing more.
  Start(Device());
  ASSERT_FALSE(cache().vulkan_device().properties().customBorderColors);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  LogCapture log;
  bool overflow = true;
  ASSERT_NE(cache().UseSampler(border_sampler(3, 0), overflow), VK_NULL_HANDLE);
  EXPECT_NE(
      VulkanStandIn::Get()
          .Calls("vkCreateSampler")
          .back()
          .details.find("border " + std::to_string(VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK) + " "),
      std::string::npos);
  EXPECT_EQ(log.Count("falling back to transparent black"), 0);
}

// k_DXN on a device that cannot filter BC5 linearly is decompressed to
// R8G8; where that cannot be filtered linearly either, the fetch
// constant's linear filters and anisotropy give way to point sampling.
TEST_F(VulkanSamplerStandInTest, DxnWithoutLinearFilteringIsPointSampled) {
  // All feature bits except linear filtering, so the format still counts as usable for sampling
  // and just loses the one ability under test.
  const VkFormatFeatureFlags no_linear =
      ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  struct Row {
    const char* name;
    bool filterable;
    VkFormat host_format;
  };
  const Row rows[] = {
      {"BC5 filterable", true, VK_FORMAT_BC5_UNORM_BLOCK},
      {"BC5 and R8G8 without linear filtering", false, VK_FORMAT_R8G8_UNORM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInPhysicalDevice device = Device();
    if (!row.filterable) {
      // Both formats have to lose the feature. With BC5 alone restricted, the cache would
      // decompress to R8G8 and could go on filtering linearly.
      device.optimal_tiling_features[VK_FORMAT_BC5_UNORM_BLOCK] = no_linear;
      device.optimal_tiling_features[VK_FORMAT_R8G8_UNORM] = no_linear;
    }
    Start(device);
    TextureCache::TextureKey key;
    key.format = std::uint32_t(TextureFormat::k_DXN);
    // Whole blocks.
    key.width_minus_1 = 7;
    key.height_minus_1 = 7;
    const VulkanTextureCache::HostFormatPair& pair = cache().GetHostFormatPair(key);
    ASSERT_EQ(pair.format_unsigned.format, row.host_format);
    ASSERT_EQ(pair.format_unsigned.linear_filterable, row.filterable);
    // Written to constant 3 and read back through FromFetch(3), so the decoding has to find both
    // the filters and the format in that constant. In the filterable row anisotropy 3 passes
    // through unchanged; in the other row it drops to 0 together with the three linear flags.
    WriteFetch(*processor_, 3, Rgba8(8, 8).Format(TextureFormat::k_DXN).Filters(1, 1, 1).Aniso(3));
    const SamplerParameters parameters = cache().GetSamplerParameters(FromFetch(3));
    EXPECT_EQ(bool(parameters.mag_linear), row.filterable);
    EXPECT_EQ(bool(parameters.min_linear), row.filterable);
    EXPECT_EQ(bool(parameters.mip_linear), row.filterable);
    EXPECT_EQ(parameters.aniso_filter, row.filterable ? 3u : 0u);
  }
}

// Every flagged format gets its own line under one header, naming each
// failed part.
TEST_F(VulkanSamplerStandInTest, EndFrameNamesEachFlaggedFormat) {
  StandInPhysicalDevice device = Device();
  // No signed host format for k_8_8_8_8; k_32_32_32_32 has none at all.
  device.optimal_tiling_features[VK_FORMAT_R8G8B8A8_SNORM] = 0;
  // Room for textures, so that one of a format without a host format is
  // tried.
  device.properties.limits.maxImageDimension2D = 8192;
  device.properties.limits.maxImageArrayLayers = 2048;
  Start(device);
  TextureCache::TextureKey key;
  key.format = std::uint32_t(TextureFormat::k_32_32_32_32);
  ASSERT_EQ(cache().GetHostFormatPair(key).format_unsigned.format, VK_FORMAT_UNDEFINED);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  cache().BeginFrame();
  // Two different failures in one frame: a texture with a partly signed fetch whose signed format
  // is missing, and a format with no host format at all. The second has its own address so that it
  // is a separate texture.
  WriteFetch(*processor_, 0, Rgba8().Signs(1, 1, 0, 0));
  WriteFetch(*processor_, 1,
             Rgba8().Format(TextureFormat::k_32_32_32_32).BaseAddress(kBaseAddress + 0x10000));
  cache().RequestTextures(0b11);
  // The flags are a bit mask. The value 4 is printed as "signed", and 3 combines the two parts
  // printed as "resource unsigned".
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_8_8_8_8), 4u);
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32_32_32_32), 3u);
  LogCapture log;
  cache().EndFrame();
  EXPECT_EQ(log.Count(spdlog::level::err, "Unsupported texture formats used in the frame:", "gpu"),
            1);
  // Collects the item lines in the order they were logged, so the comparison below fixes the order
  // of the formats and rules out extra lines, which separate counts would not.
  std::vector<std::string> items;
  for (const qel::test::CapturedLine& line : log.lines()) {
    if (line.category == "gpu" && line.message.starts_with("* ")) items.push_back(line.message);
  }
  EXPECT_EQ(items,
            (std::vector<std::string>{"* k_8_8_8_8 signed", "* k_32_32_32_32 resource unsigned"}));
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32_32_32_32), 0u);
  // Flags from before a frame's start are not the frame's.
  WriteFetch(*processor_, 1,
             Rgba8().Format(TextureFormat::k_32_32_32_32).BaseAddress(kBaseAddress + 0x20000));
  cache().RequestTextures(0b10);
  ASSERT_EQ(cache().unsupported_format_features(TextureFormat::k_32_32_32_32), 3u);
  cache().BeginFrame();
  EXPECT_EQ(cache().unsupported_format_features(TextureFormat::k_32_32_32_32), 0u);
  log.Clear();
  cache().EndFrame();
  EXPECT_EQ(log.Count("Unsupported texture formats used in the frame:"), 0);
  EXPECT_EQ(log.Count("* k_32_32_32_32"), 0);
}

// On lavapipe, with validation and synchronisation checks on.
class VulkanSamplerTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  // Runs after the base class has made the processor. The resolution scale is pinned to 1 x 1 for
  // the length of SetupContext and then restored, so a test that wants another scale sets it and
  // calls Restart.
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(memory_.CommitPhysicalWindow(kCommittedBytes));
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  // Barriers still queued when a test ends are recorded before the submission is closed. The
  // processor is then idle before its context goes, and the base class releases the rest. The null
  // check covers a setup that failed before there was a processor.
  void TearDown() override {
    if (processor_) {
      if (processor_->submission_open()) {
        processor_->SubmitBarriers(true);
        processor_->EndSubmission(false);
      }
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  VulkanTextureCache& cache() { return *processor_->texture_cache(); }
  // Samples the view with the sampler at kSamplePoints coordinates (x, y)
  // by a compute shader in the open submission, which it ends and awaits;
  // 4 components per point, empty after a failure.
  static constexpr std::uint32_t kSamplePoints = 16;
  // Widens the 2D coordinates with z = 0 and leaves the work to SampleWith. The array flag has to
  // match the view: the binding views used here are 2D arrays, while the swap texture's view is a
  // plain 2D one.
  std::vector<float> Sample(VkImageView view, VkSampler sampler, bool array,
                            const float (&coordinates)[kSamplePoints][2]) {
    float coordinates_3[kSamplePoints][3] = {};
    for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
      coordinates_3[i][0] = coordinates[i][0];
      coordinates_3[i][1] = coordinates[i][1];
    }
    return SampleWith(view, sampler, array ? SampledView::k2DArray : SampledView::k2D,
                      coordinates_3);
  }
  enum class SampledView { k2D, k2DArray, kCube };
  // The same with a shader for the kind of view: (x, y) for 2D ones, a
  // direction (x, y, z) for a cube.
  std::vector<float> SampleWith(VkImageView view, VkSampler sampler, SampledView kind,
                                const float (&coordinates)[kSamplePoints][3]) {
    const auto& vulkan_device = device();
    const auto& dfn = vulkan_device.functions();
    const VkDevice vk_device = vulkan_device.device();
    namespace util = qel::ui::vulkan::util;
    std::vector<float> results;
    VkBuffer data;
    VkDeviceMemory data_memory;
    std::uint32_t data_type;
    VkDeviceSize data_size;
    // One buffer carries both directions: 16 points of 16 bytes for the coordinates, then 16 of 16
    // bytes for the results, 512 bytes in all. The memory type and size are kept because flushing
    // and invalidating the mapping need them.
    if (!util::CreateDedicatedAllocationBuffer(
            &vulkan_device, kSamplePoints * 2 * 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            util::MemoryPurpose::kReadback, data, data_memory, &data_type, &data_size)) {
      ADD_FAILURE() << "no data buffer";
      return results;
    }
    // Binding 0 is the image with its sampler and binding 1 the data buffer. The numbers must
    // agree with the shaders and with the descriptor writes further down.
    VkDescriptorSetLayoutBinding bindings[2] = {};
    bindings[0] = {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                   nullptr};
    bindings[1] = {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_layout_info = {};
    set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout_info.bindingCount = 2;
    set_layout_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    EXPECT_EQ(dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr, &set_layout),
              VK_SUCCESS);
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    EXPECT_EQ(dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout),
              VK_SUCCESS);
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Each kind of view needs a shader whose sampler is declared with the matching dimension. The
    // layout is the same for the three shaders, so everything else is shared.
    switch (kind) {
      case SampledView::k2D:
        pipeline = util::CreateComputePipeline(&vulkan_device, pipeline_layout, sample_at_2d_spirv,
                                               sizeof(sample_at_2d_spirv));
        break;
      case SampledView::k2DArray:
        pipeline = util::CreateComputePipeline(&vulkan_device, pipeline_layout, sample_at_spirv,
                                               sizeof(sample_at_spirv));
        break;
      case SampledView::kCube:
        pipeline = util::CreateComputePipeline(&vulkan_device, pipeline_layout,
                                               sample_at_cube_spirv, sizeof(sample_at_cube_spirv));
        break;
    }
    VkDescriptorPoolSize pool_sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    EXPECT_EQ(dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkDescriptorSet set = VK_NULL_HANDLE;
    // If the pipeline or the pool is missing, the set stays null and the code takes the failure
    // branch below. That way the objects that were created still reach the destruction at the end.
    if (pipeline && pool) {
      VkDescriptorSetAllocateInfo allocate_info = {};
      allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      allocate_info.descriptorPool = pool;
      allocate_info.descriptorSetCount = 1;
      allocate_info.pSetLayouts = &set_layout;
      EXPECT_EQ(dfn.vkAllocateDescriptorSets(vk_device, &allocate_info, &set), VK_SUCCESS);
    }
    void* mapping = nullptr;
    if (set && dfn.vkMapMemory(vk_device, data_memory, 0, VK_WHOLE_SIZE, 0, &mapping) ==
                   VK_SUCCESS) {
      // Four floats per point, with the fourth left at zero, so the coordinates have the 16-byte
      // stride of the results.
      float input[kSamplePoints * 4] = {};
      for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
        input[i * 4] = coordinates[i][0];
        input[i * 4 + 1] = coordinates[i][1];
        input[i * 4 + 2] = coordinates[i][2];
      }
      std::memcpy(mapping, input, sizeof(input));
      // Not a value any case expects.
      std::memset(static_cast<std::uint8_t*>(mapping) + sizeof(input), 0x7F, sizeof(input));
      // The memory may not be host coherent, so the written bytes are flushed explicitly before
      // the device reads them.
      util::FlushMappedMemoryRange(&vulkan_device, data_memory, data_type, 0, data_size);
      dfn.vkUnmapMemory(vk_device, data_memory);

      // The view's image must already be in the shader read layout and visible to compute shaders
      // when the dispatch runs. This method does not transition it; the callers do so beforehand.
      // A null view is accepted where the device takes null descriptors.
      const VkDescriptorImageInfo image_info = {sampler, view,
                                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      const VkDescriptorBufferInfo buffer_info = {data, 0, VK_WHOLE_SIZE};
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

      auto& commands = processor_->deferred_command_buffer();
      // Makes the host's coordinates visible to the shader. Pushing a barrier just queues it, so
      // SubmitBarriers follows to record it ahead of the dispatch.
      processor_->PushBufferMemoryBarrier(data, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_HOST_BIT,
                                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                          VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
      processor_->SubmitBarriers(true);
      processor_->BindExternalComputePipeline(pipeline);
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1,
                                       &set, 0, nullptr);
      commands.CmdVkDispatch(1, 1, 1);
      // The reverse direction: the shader's writes are made available to the host. It too has to
      // be recorded before the submission ends, or the later mapping could read results that are
      // not visible yet.
      processor_->PushBufferMemoryBarrier(data, 0, VK_WHOLE_SIZE,
                                          VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                          VK_ACCESS_HOST_READ_BIT);
      processor_->SubmitBarriers(true);
      // The await is needed twice over: the results are complete only after it, and the descriptor
      // set, pipeline and buffer destroyed below must no longer be in use. Callers that go on to
      // record work have to begin a new submission.
      EXPECT_TRUE(processor_->EndSubmission(false));
      EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
      if (dfn.vkMapMemory(vk_device, data_memory, 0, VK_WHOLE_SIZE, 0, &mapping) ==
          VK_SUCCESS) {
        // Drops stale host cache contents before reading, the counterpart of the flush above. The
        // results start right after the input half, at byte 256.
        util::InvalidateMappedMemoryRange(&vulkan_device, data_memory, data_type, 0, data_size);
        results.resize(kSamplePoints * 4);
        std::memcpy(results.data(), static_cast<const std::uint8_t*>(mapping) + sizeof(input),
                    results.size() * sizeof(float));
        dfn.vkUnmapMemory(vk_device, data_memory);
      }
    } else {
      // On this path the submission has not been ended, and the returned vector is empty. Callers
      // check the size before they index into it.
      ADD_FAILURE() << "no sampling pipeline or set";
    }
    // Destroying the pool also frees the set allocated from it, so the set needs no call of its
    // own. The handles that may have stayed null are tested first; the buffer and its memory exist
    // whenever this point is reached.
    if (pool) dfn.vkDestroyDescriptorPool(vk_device, pool, nullptr);
    if (pipeline) dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
    if (pipeline_layout) dfn.vkDestroyPipelineLayout(vk_device, pipeline_layout, nullptr);
    if (set_layout) dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
    dfn.vkDestroyBuffer(vk_device, data, nullptr);
    dfn.vkFreeMemory(vk_device, data_memory, nullptr);
    return results;
  }
  // Texel (x, y) of the grey test textures: the same byte in all four
  // components, so that the byte order of the guest words does not matter.
  static float Grey(std::uint32_t x, std::uint32_t y, std::uint32_t width) {
    // Steps of 16 with an offset of 8 give the 16 texels of a 4 x 4 texture distinct bytes from 8
    // to 248. Texel (1, 2) is number 9, so its byte is 9 * 16 + 8 = 152 and its value 152 / 255.
    // Beyond 16 texels the bytes repeat because of the mask.
    return float(((x + width * y) * 16 + 8) & 0xFF) / 255.0f;
  }
  // Writes the greys of a linear k_8_8_8_8 texture at the address.
  void WriteGreys(std::uint32_t address, std::uint32_t width, std::uint32_t height) {
    // The key is built solely to ask for the guest layout, so that the rows are written at the
    // pitch the cache will read. It must describe the same texture as the fetch constant the test
    // writes, including the linear layout.
    TextureCache::TextureKey key;
    key.base_page = address >> 12;
    key.dimension = std::uint32_t(qel::graphics::xenos::DataDimension::k2D);
    key.width_minus_1 = width - 1;
    key.height_minus_1 = height - 1;
    // Rounds up to units of 32 texels: a width of 4 gives 1, and 33 would give 2.
    key.pitch = (width + 31) / 32;
    key.format = std::uint32_t(TextureFormat::k_8_8_8_8);
    key.is_valid = 1;
    const auto layout = key.GetGuestLayout();
    std::uint8_t* base = memory_->TranslatePhysical(address);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Rounding undoes the division by 255, so the exact byte is recovered in spite of the
        // float. All four bytes of the texel get it.
        std::memset(base + y * layout.base.row_pitch_bytes + x * 4,
                    int(std::lround(Grey(x, y, width) * 255.0f)), 4);
      }
    }
  }
  // A new processor over the device as the settings now say.
  void Restart() {
    processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    system_ = std::make_unique<TestGraphicsSystem>(&memory_.memory());
    {
      // Validation is switched on just for the creation of the provider and returns to its former
      // value afterwards.
      ScopedSetting validation("vulkan_validation_enabled", "true");
      ASSERT_TRUE(system_->MakeProvider());
    }
    processor_ = std::make_unique<TestCommandProcessor>(system_.get(), nullptr);
    ASSERT_TRUE(processor_->SetupContext());
  }
};

TEST_F(VulkanSamplerTest, BindingsResolveToTheirViews) {
  ASSERT_TRUE(device().properties().nullDescriptor);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // Held in an optional so that it can be dropped in the middle of the test. The setting is back
  // to its original value before the second half sets it to true, and the two overrides do not
  // overlap.
  std::optional<ScopedSetting> no_wrapper;
  no_wrapper.emplace("gpu_3d_to_2d_texture", "false");
  WriteFetch(*processor_, 0, Rgba8());
  WriteFetch(*processor_, 2, Rgba8().Size3D(4, 4, 4).BaseAddress(kBaseAddress + 0x10000));
  // Asks for constants 0 to 2, though nothing was written to 1. That one provides the case of an
  // unbound constant.
  cache().RequestTextures(0b111);
  const VkImageView view_2d = cache().binding_view(0, false);
  ASSERT_NE(view_2d, VK_NULL_HANDLE);
  // The fetch has no signed components, so no signed view is made for it.
  EXPECT_EQ(cache().binding_view(0, true), VK_NULL_HANDLE);
  const VkImageView view_3d = cache().binding_view(2, false);
  ASSERT_NE(view_3d, VK_NULL_HANDLE);
  struct Row {
    const char* name;
    std::uint32_t fetch_constant;
    FetchOpDimension dimension;
    VkImageView expected;
  };
  const Row rows[] = {
      {"2D fetch of a 2D texture", 0, FetchOpDimension::k2D, view_2d},
      {"1D fetch of a 2D texture", 0, FetchOpDimension::k1D, view_2d},
      // With null descriptors the rest bind nothing.
      {"cube fetch of a 2D texture", 0, FetchOpDimension::kCube, VK_NULL_HANDLE},
      {"3D fetch of a 2D texture", 0, FetchOpDimension::k3DOrStacked, VK_NULL_HANDLE},
      {"2D fetch of nothing", 1, FetchOpDimension::k2D, VK_NULL_HANDLE},
      {"3D fetch of a 3D texture", 2, FetchOpDimension::k3DOrStacked, view_3d},
      {"2D fetch of a 3D texture without the wrapper", 2, FetchOpDimension::k2D,
       VK_NULL_HANDLE},
      {"cube fetch of a 3D texture", 2, FetchOpDimension::kCube, VK_NULL_HANDLE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cache().GetActiveBindingOrNullImageView(row.fetch_constant, row.dimension, false),
              row.expected);
  }
  // Unsigned components have no signed view.
  EXPECT_EQ(cache().GetActiveBindingOrNullImageView(0, FetchOpDimension::k2D, true),
            VK_NULL_HANDLE);

  // A 3D texture fetched as 2D gets its 2D wrapper's view.
  no_wrapper.reset();
  {
    ScopedSetting to_2d("gpu_3d_to_2d_texture", "true");
    // A different base address makes this a new texture, so that it is created while the wrapper
    // setting is on. Reusing the first address could find the texture from above, which was made
    // without a wrapper.
    WriteFetch(*processor_, 2, Rgba8().Size3D(4, 4, 4).BaseAddress(kBaseAddress + 0x20000));
    cache().RequestTextures(0b100);
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(2);
    ASSERT_NE(binding, nullptr);
    ASSERT_NE(binding->texture, nullptr);
    auto* texture = static_cast<VulkanTexture*>(binding->texture);
    ASSERT_NE(texture->wrapper_3d_as_2d(), nullptr);
    const VkImageView wrapper_view =
        cache().GetActiveBindingOrNullImageView(2, FetchOpDimension::k2D, false);
    EXPECT_NE(wrapper_view, VK_NULL_HANDLE);
    EXPECT_NE(wrapper_view, cache().null_image_view_2d_array());
    // The same request with the binding's swizzle must return the view already made, which proves
    // that the lookup went to the wrapper and not to a view of the 3D image.
    EXPECT_EQ(wrapper_view, texture->GetOrCreate3DAs2DImageView(false, binding->host_swizzle));
    EXPECT_EQ(texture->usage(), VulkanTexture::Usage::kGuestSampled);
  }
}

TEST_F(VulkanSamplerTest, ScaledSwapTextureReportsBothSizes) {
  // Both settings come before Restart, because the scale has to be in force when the new context
  // is set up. They stay in place until the test ends.
  ScopedSetting scale_x("draw_resolution_scale_x", "2");
  // 2 x 2 is the most the scaled copy of guest memory on lavapipe's heap allows.
  ScopedSetting scale_y("draw_resolution_scale_y", "2");
  Restart();
  ASSERT_TRUE(cache().IsDrawResolutionScaled());
  const TextureFetchBuilder fetch = Rgba8(32, 16).Tiled(true);
  // A resolve wrote the texture's range at the raised scale.
  cache().MarkRangeAsResolved(kBaseAddress, 32 * 32 * 4);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  WriteFetch(*processor_, 0, fetch);
  std::uint32_t width = 0, height = 0, unscaled_width = 0, unscaled_height = 0;
  // A format that the fetch does not use, so the later comparison shows that the output was
  // written.
  TextureFormat format = TextureFormat::k_1_REVERSE;
  VkImage image = VK_NULL_HANDLE;
  const VkImageView view = cache().RequestSwapTexture(width, height, format, &unscaled_width,
                                                      &unscaled_height, nullptr, &image);
  ASSERT_NE(view, VK_NULL_HANDLE);
  // The scaled size is the guest size times 2 in each direction, 32 x 16 becoming 64 x 32, while
  // the unscaled outputs keep the guest size.
  EXPECT_EQ(width, 64u);
  EXPECT_EQ(height, 32u);
  EXPECT_EQ(unscaled_width, 32u);
  EXPECT_EQ(unscaled_height, 16u);
  EXPECT_EQ(format, TextureFormat::k_8_8_8_8);
  EXPECT_NE(image, VK_NULL_HANDLE);
  // Without the scaled resolve only the guest size.
  WriteFetch(*processor_, 0, Rgba8(32, 16).Tiled(true).BaseAddress(kBaseAddress + 0x40000));
  ASSERT_NE(cache().RequestSwapTexture(width, height, format), VK_NULL_HANDLE);
  EXPECT_EQ(width, 32u);
  EXPECT_EQ(height, 16u);
}

TEST_F(VulkanSamplerTest, SwapTextureOfFetchConstantZero) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  struct Row {
    const char* name;
    TextureFetchBuilder fetch;
    bool expect_view;
    bool red_blue_swapped;
  };
  // Guest swizzle of red from blue, green, blue from red, alpha.
  const std::uint32_t bgra = 2 | (1 << 3) | (0 << 6) | (3 << 9);
  const Row rows[] = {
      {"2D", Rgba8(16, 8), true, false},
      {"2D with red and blue swapped", Rgba8(16, 8).Swizzle(bgra), true, true},
      {"3D", Rgba8().Size3D(4, 4, 4), false, false},
      {"base page 0", Rgba8().BaseAddress(0), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFetch(*processor_, 0, row.fetch);
    // The binding's texture is the one of the same key.
    cache().RequestTextures(0b1);
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
    // The binding may be null for the row with base page 0, so it is tested before its texture is
    // read. Rows that expect a view assert the texture later on.
    auto* texture = binding ? static_cast<VulkanTexture*>(binding->texture) : nullptr;
    std::uint32_t width = 0, height = 0, unscaled_width = 0, unscaled_height = 0;
    TextureFormat format = TextureFormat::k_1_REVERSE;
    // Starts as the opposite of the expected value, so the comparison fails if the request leaves
    // it untouched.
    bool swapped = !row.red_blue_swapped;
    VkImage image = VK_NULL_HANDLE;
    VkFormat vk_format = VK_FORMAT_UNDEFINED;
    const VkImageView view = cache().RequestSwapTexture(
        width, height, format, &unscaled_width, &unscaled_height, &swapped, &image, &vk_format);
    EXPECT_EQ(view != VK_NULL_HANDLE, row.expect_view);
    if (!row.expect_view) continue;
    // The fetch constant stores sizes minus one: a width of 16 is held as 15.
    EXPECT_EQ(width, row.fetch.fetch().size_2d_width() + 1);
    EXPECT_EQ(height, row.fetch.fetch().size_2d_height() + 1);
    EXPECT_EQ(unscaled_width, width);
    EXPECT_EQ(unscaled_height, height);
    EXPECT_EQ(format, TextureFormat::k_8_8_8_8);
    EXPECT_EQ(swapped, row.red_blue_swapped);
    EXPECT_EQ(vk_format, VK_FORMAT_R8G8B8A8_UNORM);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(image, texture->image());
    // The request also moves the texture to the swap usage, so the caller can sample the view
    // without a transition of its own. The view is the one cached in the texture for the binding's
    // swizzle.
    EXPECT_EQ(texture->usage(), VulkanTexture::Usage::kSwapSampled);
    EXPECT_EQ(view, texture->GetView(false, binding->host_swizzle, false));
  }
}

// A 4 x 4 texture of greys loaded from guest memory through
// RequestTextures, bound through GetActiveBindingOrNullImageView with
// UseSampler's sampler, and sampled by a compute shader along a row at
// coordinates from -0.44 to 1.44; the values are compared with a reference
// of the addressing and filtering.
TEST_F(VulkanSamplerTest, SampledTexelsFollowTheSampler) {
  ASSERT_TRUE(device().properties().nullDescriptor);
  VulkanTextureCache::ResetCustomBorderColorFallbackWarning();
  WriteGreys(kBaseAddress, 4, 4);
  constexpr std::uint32_t kRow = 2;
  float coordinates[kSamplePoints][2];
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    // The points are an eighth apart, half a texel, from -3.5 / 8 = -0.4375 to 11.5 / 8 = 1.4375.
    // In texels they are -1.75, -1.25 and so on, never on a texel boundary, which keeps nearest
    // filtering unambiguous. The y coordinate is a row's centre, so linear filtering does not
    // blend rows.
    coordinates[i][0] = (float(i) - 4.0f + 0.5f) / 8.0f;
    coordinates[i][1] = (float(kRow) + 0.5f) / 4.0f;
  }

  struct Row {
    const char* name;
    std::uint32_t fetch_constant;  // 1 is left unbound
    ClampMode clamp;
    std::uint32_t filter;  // of the fetch constant, for mag and min
    std::uint32_t border;
    std::array<float, 4> border_color;
  };
  const Row rows[] = {
      {"repeat, nearest", 0, ClampMode::kRepeat, 0, 0, {}},
      {"clamp to edge, nearest", 0, ClampMode::kClampToEdge, 0, 0, {}},
      {"repeat, linear", 0, ClampMode::kRepeat, 1, 0, {}},
      {"clamp to edge, linear", 0, ClampMode::kClampToEdge, 1, 0, {}},
      {"opaque white border", 0, ClampMode::kClampToBorder, 0, 1, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"YCbCr black border 3", 0, ClampMode::kClampToBorder, 0, 3, {0.0f, 0.5f, 0.5f, 0.0f}},
      {"YCbCr black border 2", 0, ClampMode::kClampToBorder, 0, 2, {0.5f, 0.0f, 0.5f, 0.0f}},
      {"a missing texture", 1, ClampMode::kRepeat, 0, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFetch(*processor_, 0,
               Rgba8()
                   .Clamp(row.clamp, row.clamp, row.clamp)
                   .Filters(row.filter, row.filter, 0)
                   .BorderColor(row.border));
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache().RequestTextures(0b11);
    const VkImageView view =
        cache().GetActiveBindingOrNullImageView(row.fetch_constant, FetchOpDimension::k2D, false);
    EXPECT_EQ(view == VK_NULL_HANDLE, row.fetch_constant == 1);
    // Fetch constant 0's state also serves the unbound one's sampler.
    bool overflow = true;
    // GetSamplerParameters and UseSampler are chained as in real use: the fetch constant's clamp,
    // filters and border decide which sampler is created or reused.
    const VkSampler sampler =
        cache().UseSampler(cache().GetSamplerParameters(FromFetch(0)), overflow);
    ASSERT_NE(sampler, VK_NULL_HANDLE);
    ASSERT_FALSE(overflow);
    if (row.fetch_constant == 0) {
      // Guest sampling is the vertex and pixel stages; this shader is a
      // compute one.
      const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
      ASSERT_NE(binding, nullptr);
      ASSERT_NE(binding->texture, nullptr);
      // Beyond the usage change, this provides the barrier that lets the compute stage read the
      // image. It is recorded in the open submission, before the dispatch in Sample.
      cache().TransitionTextureUsage(*static_cast<VulkanTexture*>(binding->texture),
                                     VulkanTexture::Usage::kSwapSampled);
    }
    const std::vector<float> results = Sample(view, sampler, true, coordinates);
    ASSERT_EQ(results.size(), kSamplePoints * 4);

    // The reference: texel x of the row, or the border colour outside.
    auto texel = [&](std::int32_t x, std::uint32_t component) {
      switch (row.clamp) {
        case ClampMode::kRepeat:
          // The remainder of a negative number is negative or zero in C++, so 4 is added before a
          // second remainder: x = -1 gives 3 and x = -2 gives 2.
          x = ((x % 4) + 4) % 4;
          break;
        case ClampMode::kClampToEdge:
          x = std::clamp(x, 0, 3);
          break;
        default:
          if (x < 0 || x > 3) return row.border_color[component];
          break;
      }
      return Grey(std::uint32_t(x), kRow, 4);
    };
    for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
      const float u = coordinates[i][0] * 4.0f;
      for (std::uint32_t component = 0; component < 4; ++component) {
        float expected = 0.0f;
        if (row.fetch_constant == 0) {
          // Reference for linear filtering between the two nearest texel centres. At i = 3, u is
          // -0.25 and x is -0.75, so x0 = -1 and the weight is 0.25. With repeat, that is three
          // quarters of texel 3 and one quarter of texel 0: (184 * 0.75 + 136 * 0.25) / 255, about
          // 0.675.
          if (row.filter == 1) {
            const float x = u - 0.5f;
            const float x0 = std::floor(x);
            const float weight = x - x0;
            expected = texel(std::int32_t(x0), component) * (1.0f - weight) +
                       texel(std::int32_t(x0) + 1, component) * weight;
          } else {
            expected = texel(std::int32_t(std::floor(u)), component);
          }
        }
        // Neighbouring greys differ by 16 / 255, about 0.063, so 0.01 still tells texels apart
        // while allowing for the limited precision of filter weights. For the unbound constant the
        // expected value stays 0 in all four components.
        EXPECT_NEAR(results[i * 4 + component], expected, 0.01f)
            << "u " << coordinates[i][0] << " component " << component;
      }
    }
  }
  // The two YCbCr rows count. Opaque white is a built-in Vulkan border colour and takes no custom
  // place.
  EXPECT_EQ(cache().custom_border_color_sampler_count(), 2u);
}

// The swap texture's view, sampled at each texel's centre, holds the guest
// texels.
TEST_F(VulkanSamplerTest, SwapTextureHoldsTheGuestTexels) {
  constexpr std::uint32_t kWidth = 4, kHeight = 4;
  WriteGreys(kBaseAddress, kWidth, kHeight);
  WriteFetch(*processor_, 0, Rgba8(kWidth, kHeight));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  std::uint32_t width = 0, height = 0;
  TextureFormat format;
  // No RequestTextures call comes first: the swap request finds and loads the texture of fetch
  // constant 0 by itself.
  const VkImageView view = cache().RequestSwapTexture(width, height, format);
  ASSERT_NE(view, VK_NULL_HANDLE);
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  bool overflow = true;
  SamplerParameters point;
  // Clamp to edge on the three axes, with the filters left at zero, which means nearest.
  point.clamp_x = point.clamp_y = point.clamp_z = 2;
  const VkSampler sampler = cache().UseSampler(point, overflow);
  ASSERT_NE(sampler, VK_NULL_HANDLE);
  float coordinates[kSamplePoints][2];
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    // Point i is the centre of texel (i % 4, i / 4). For i = 6 that is (2.5 / 4, 1.5 / 4) =
    // (0.625, 0.375).
    coordinates[i][0] = (float(i % kWidth) + 0.5f) / float(kWidth);
    coordinates[i][1] = (float(i / kWidth) + 0.5f) / float(kHeight);
  }
  const std::vector<float> results = Sample(view, sampler, false, coordinates);
  ASSERT_EQ(results.size(), kSamplePoints * 4);
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    for (std::uint32_t component = 0; component < 4; ++component) {
      // The tolerance is far tighter than in the filtering test, because nearest sampling at a
      // texel centre returns the stored byte over 255 without any blending.
      EXPECT_NEAR(results[i * 4 + component], Grey(i % kWidth, i / kWidth, kWidth), 1e-5f)
          << "texel " << i << " component " << component;
    }
  }
}

// With the device's custom border limit lowered to 1, the first YCbCr border
// sampler gets its custom colour and the next falls back to transparent
// black, as sampling past the texture's edge shows.
TEST_F(VulkanSamplerTest, YCbCrBordersPastTheCustomLimitSampleTransparentBlack) {
  qel::test::StandInRealDeviceOverrides overrides;
  overrides.max_custom_border_color_samplers = 1;
  // The overrides have to be in place before Restart, since the device's properties are read when
  // the provider is made. The two assertions after it confirm that the lowered limit arrived.
  VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
  Restart();
  ASSERT_TRUE(device().properties().customBorderColors);
  ASSERT_EQ(device().properties().maxCustomBorderColorSamplers, 1u);
  VulkanTextureCache::ResetCustomBorderColorFallbackWarning();
  WriteGreys(kBaseAddress, 4, 4);
  constexpr std::uint32_t kRow = 1;
  float coordinates[kSamplePoints][2];
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    coordinates[i][0] = (float(i) - 4.0f + 0.5f) / 8.0f;
    coordinates[i][1] = (float(kRow) + 0.5f) / 4.0f;
  }
  struct Row {
    const char* name;
    std::uint32_t border;
    std::array<float, 4> border_color;
  };
  // The order of the rows is essential: border 3 comes first and takes the single custom place.
  // Border 2 would otherwise show as (0.5, 0, 0.5, 0), so sampled zeros outside the texture prove
  // the fallback.
  const Row rows[] = {
      {"border 3 within the limit", 3, {0.0f, 0.5f, 0.5f, 0.0f}},
      {"border 2 past the limit", 2, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFetch(
        *processor_, 0,
        Rgba8()
            .Clamp(ClampMode::kClampToBorder, ClampMode::kClampToBorder, ClampMode::kClampToBorder)
            .BorderColor(row.border));
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache().RequestTextures(0b1);
    const VkImageView view =
        cache().GetActiveBindingOrNullImageView(0, FetchOpDimension::k2D, false);
    ASSERT_NE(view, VK_NULL_HANDLE);
    bool overflow = true;
    const VkSampler sampler =
        cache().UseSampler(cache().GetSamplerParameters(FromFetch(0)), overflow);
    ASSERT_NE(sampler, VK_NULL_HANDLE);
    ASSERT_FALSE(overflow);
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
    ASSERT_NE(binding, nullptr);
    ASSERT_NE(binding->texture, nullptr);
    cache().TransitionTextureUsage(*static_cast<VulkanTexture*>(binding->texture),
                                   VulkanTexture::Usage::kSwapSampled);
    const std::vector<float> results = Sample(view, sampler, true, coordinates);
    ASSERT_EQ(results.size(), kSamplePoints * 4);
    for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
      // The texel column under nearest filtering. Flooring, unlike a plain cast, sends -0.25 to -1
      // and so to the border rather than to column 0.
      const std::int32_t x = std::int32_t(std::floor(coordinates[i][0] * 4.0f));
      for (std::uint32_t component = 0; component < 4; ++component) {
        const float expected =
            x < 0 || x > 3 ? row.border_color[component] : Grey(std::uint32_t(x), kRow, 4);
        EXPECT_NEAR(results[i * 4 + component], expected, 0.01f)
            << "u " << coordinates[i][0] << " component " << component;
      }
    }
  }
  // The sampler that fell back is not counted, so the count stays at the limit.
  EXPECT_EQ(cache().custom_border_color_sampler_count(), 1u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VulkanTextureCache: maxCustomBorderColorSamplers limit (1) reached; "
                      "falling back to transparent black for additional YCbCr border samplers",
                      "gpu"),
            1);
}

// A cube fetch of a real 2D texture binds nothing of the texture: a null
// descriptor where the device takes them, else the null cube view, whose
// image the first submission cleared. Either samples zeros in every
// direction, while the texture's own 2D view samples its texels.
TEST_F(VulkanSamplerTest, ACubeFetchOfA2DTextureSamplesZeros) {
  struct Row {
    const char* name;
    bool hide_null_descriptor;
  };
  const Row rows[] = {
      {"with null descriptors", false},
      {"without null descriptors", true},
  };
  // Faces and their corners.
  float directions[kSamplePoints][3] = {
      {1, 0, 0},     {-1, 0, 0},   {0, 1, 0},     {0, -1, 0},    {0, 0, 1},     {0, 0, -1},
      {1, 1, 1},     {-1, -1, -1}, {1, -0.5f, 0}, {0.5f, 0, -1}, {0, 1, 0.25f}, {-1, 0.9f, 0.9f},
      {0.2f, -1, 0}, {0, 0.3f, 1}, {-0.6f, 0, 1}, {1, 1, -1},
  };
  float centres[kSamplePoints][2];
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    centres[i][0] = (float(i % 4) + 0.5f) / 4.0f;
    centres[i][1] = (float(i / 4) + 0.5f) / 4.0f;
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::StandInRealDeviceOverrides overrides;
    // Set for both rows, so the second run hides the feature and the first one clears whatever
    // override was left from before. Restart then applies it.
    overrides.hide_null_descriptor = row.hide_null_descriptor;
    VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
    Restart();
    ASSERT_EQ(device().properties().nullDescriptor, !row.hide_null_descriptor);
    WriteGreys(kBaseAddress, 4, 4);
    WriteFetch(*processor_, 0, Rgba8());
    ASSERT_TRUE(processor_->BeginSubmission(true));
    EXPECT_TRUE(cache().null_images_cleared());
    cache().RequestTextures(0b1);
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
    ASSERT_NE(binding, nullptr);
    ASSERT_NE(binding->texture, nullptr);
    ASSERT_EQ(binding->key.GetDimension(), qel::graphics::xenos::DataDimension::k2D);

    const VkImageView cube_view =
        cache().GetActiveBindingOrNullImageView(0, FetchOpDimension::kCube, false);
    if (row.hide_null_descriptor) {
      ASSERT_NE(cache().null_image_view_cube(), VK_NULL_HANDLE);
      EXPECT_EQ(cube_view, cache().null_image_view_cube());
      // The clear's barrier made the null image readable by guest shaders;
      // this shader is a compute one.
      processor_->SubmitBarriers(true);
      // Extends the visibility from the guest shader stages to the compute stage. The layout is
      // the same before and after, so this is a dependency alone and the image's contents are
      // kept.
      processor_->PushImageMemoryBarrier(
          cache().null_image_2d_array_cube(),
          {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS},
          processor_->guest_shader_pipeline_stages(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    } else {
      EXPECT_EQ(cube_view, VK_NULL_HANDLE);
    }
    SamplerParameters point;
    point.clamp_x = point.clamp_y = point.clamp_z = 2;
    bool overflow = true;
    const VkSampler sampler = cache().UseSampler(point, overflow);
    ASSERT_NE(sampler, VK_NULL_HANDLE);
    const std::vector<float> cube_results =
        SampleWith(cube_view, sampler, SampledView::kCube, directions);
    ASSERT_EQ(cube_results.size(), kSamplePoints * 4);
    for (std::uint32_t i = 0; i < kSamplePoints * 4; ++i) {
      EXPECT_EQ(cube_results[i], 0.0f) << "direction " << i / 4 << " component " << i % 4;
    }

    // The texture itself is there and holds its texels.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    const VkImageView view_2d =
        cache().GetActiveBindingOrNullImageView(0, FetchOpDimension::k2D, false);
    ASSERT_NE(view_2d, VK_NULL_HANDLE);
    EXPECT_NE(view_2d, cache().null_image_view_2d_array());
    cache().TransitionTextureUsage(*static_cast<VulkanTexture*>(binding->texture),
                                   VulkanTexture::Usage::kSwapSampled);
    const std::vector<float> results = Sample(view_2d, sampler, true, centres);
    ASSERT_EQ(results.size(), kSamplePoints * 4);
    for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
      for (std::uint32_t component = 0; component < 4; ++component) {
        EXPECT_NEAR(results[i * 4 + component], Grey(i % 4, i / 4, 4), 1e-5f)
            << "texel " << i << " component " << component;
      }
    }
  }
}

// A texture whose load failed holds whatever its memory held: its binding
// samples zeros through the null view until the texture first loads, which
// every binding of it then shows.
TEST_F(VulkanSamplerTest, ATextureSamplesZerosUntilItsFirstLoad) {
  ASSERT_TRUE(device().properties().nullDescriptor);
  float centres[kSamplePoints][2];
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    centres[i][0] = (float(i % 4) + 0.5f) / 4.0f;
    centres[i][1] = (float(i / 4) + 0.5f) / 4.0f;
  }
  SamplerParameters point;
  point.clamp_x = point.clamp_y = point.clamp_z = 2;
  bool overflow = true;
  const VkSampler sampler = cache().UseSampler(point, overflow);
  ASSERT_NE(sampler, VK_NULL_HANDLE);
  WriteGreys(kBaseAddress, 4, 4);
  WriteFetch(*processor_, 0, Rgba8());
  ASSERT_TRUE(processor_->BeginSubmission(true));
  {
    // The load finds the scratch buffer taken.
    const auto taken = processor_->AcquireScratchGpuBuffer(16, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                                           VK_ACCESS_SHADER_WRITE_BIT);
    ASSERT_NE(taken.buffer(), VK_NULL_HANDLE);
    cache().RequestTextures(0b1);
  }
  const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
  ASSERT_NE(binding, nullptr);
  ASSERT_NE(binding->texture, nullptr);
  // The binding has a texture here, unlike in the case of an absent one. It is the missing load
  // that must keep its view from being handed out.
  EXPECT_FALSE(binding->texture->data_loaded());
  EXPECT_EQ(cache().binding_view(0, false), VK_NULL_HANDLE);
  const VkImageView unloaded_view =
      cache().GetActiveBindingOrNullImageView(0, FetchOpDimension::k2D, false);
  EXPECT_EQ(unloaded_view, VK_NULL_HANDLE);
  const std::vector<float> zeros = Sample(unloaded_view, sampler, true, centres);
  ASSERT_EQ(zeros.size(), kSamplePoints * 4);
  for (std::uint32_t i = 0; i < kSamplePoints * 4; ++i) {
    EXPECT_EQ(zeros[i], 0.0f) << "texel " << i / 4 << " component " << i % 4;
  }

  // Another binding of the texture loads it; both show it now.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // An identical fetch constant has the same key and therefore finds the same texture object. This
  // gives the cache an occasion to load it without changing constant 0, whose binding must then
  // pick up the view as well.
  WriteFetch(*processor_, 1, Rgba8());
  cache().RequestTextures(0b11);
  EXPECT_TRUE(binding->texture->data_loaded());
  const VkImageView view = cache().GetActiveBindingOrNullImageView(0, FetchOpDimension::k2D, false);
  ASSERT_NE(view, VK_NULL_HANDLE);
  EXPECT_EQ(view, cache().binding_view(1, false));
  cache().TransitionTextureUsage(*static_cast<VulkanTexture*>(binding->texture),
                                 VulkanTexture::Usage::kSwapSampled);
  const std::vector<float> greys = Sample(view, sampler, true, centres);
  ASSERT_EQ(greys.size(), kSamplePoints * 4);
  for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
    for (std::uint32_t component = 0; component < 4; ++component) {
      EXPECT_NEAR(greys[i * 4 + component], Grey(i % 4, i / 4, 4), 1e-5f)
          << "texel " << i << " component " << component;
    }
  }
}

// The first 0x8000 bytes of the game's background under investigation are
// recognised by their hash: zeros, then these 16 bytes (found by lattice
// reduction of the hash's per-byte steps) carry it.
constexpr std::uint32_t kBackgroundSampleLength = 0x8000;
constexpr std::uint8_t kBackgroundTail[16] = {0x03, 0x0E, 0x1A, 0x02, 0x01, 0x01, 0x1C, 0x0F,
                                              0x05, 0x00, 0x09, 0x04, 0x0B, 0x00, 0x02, 0x1B};

// The background's key: 2D, 128 x 256, k_DXT4_5.
TextureFetchBuilder BackgroundCandidate(std::uint32_t base) {
  // At 16 bytes per 4 x 4 block, 128 x 256 texels are 32 * 64 * 16 = 0x8000 bytes, which is
  // exactly the length that is hashed. The pitch is 128 / 32 = 4 units.
  TextureFetchBuilder fetch;
  fetch.Size2D(128, 256)
      .Format(TextureFormat::k_DXT4_5)
      .Tiled(true)
      .Pitch(4)
      .BaseAddress(base)
      .Swizzle(kIdentitySwizzle);
  return fetch;
}

// The texture whose guest data matches the fingerprint traces its loads,
// views and bindings, each line naming the texture's range, image, view,
// usage and host formats; a texture of the same key with one byte changed
// traces nothing; each kind of line keeps to its budget.
TEST_F(VulkanSamplerTest, TheInvestigatedTextureTracesItsEvents) {
  constexpr std::uint32_t kBackground = kBaseAddress;
  constexpr std::uint32_t kLookalike = kBaseAddress + 0x10000;
  for (std::uint32_t base : {kBackground, kLookalike}) {
    // The tail goes at offset 0x7FF0, the last 16 bytes of the hashed range. The bytes before it
    // are left as the committed memory has them. The two textures are 0x10000 apart, so their
    // 0x8000 byte ranges do not overlap.
    std::memcpy(memory_->TranslatePhysical(base + kBackgroundSampleLength - 16), kBackgroundTail,
                sizeof(kBackgroundTail));
  }
  memory_->TranslatePhysical(kLookalike)[0x100] = 1;
  WriteFetch(*processor_, 0, BackgroundCandidate(kBackground));
  WriteFetch(*processor_, 1, BackgroundCandidate(kLookalike));

  auto trace_lines = [](const LogCapture& log) {
    std::vector<std::string> lines;
    for (const qel::test::CapturedLine& line : log.lines()) {
      if (line.category == "gpu" && line.level == spdlog::level::warn &&
          line.message.starts_with("Team profile BG Vulkan texture trace: ")) {
        lines.push_back(line.message);
      }
    }
    return lines;
  };
  // Builds a full trace line from the live texture, so it can be called only once the texture and
  // its image exist. A fetch of -1 stands for events that do not come from a binding, and load
  // lines have a null view and a swizzle of 0.
  auto expected_line = [&](const char* action, int fetch, bool signed_view,
                           const VulkanTexture& texture, VkImageView view, const char* usage,
                           std::uint32_t host_swizzle) {
    const TextureCache::TextureKey& key = texture.key();
    const VulkanTextureCache::HostFormatPair& pair = cache().GetHostFormatPair(key);
    return fmt::format(
        "Team profile BG Vulkan texture trace: action={}, fetch={}, signed_view={}, scaled=false, "
        "base={:08X}+{:X}, mips={:08X}+{:X}, image={:016X}, view={:016X}, usage={}, "
        "host_swizzle={:03X}, host_formats=({}, {}), host_swizzle_pair={:03X}",
        action, fetch, signed_view, key.GetBaseAddress(), texture.GetGuestBaseSize(),
        key.GetMipAddress(), texture.GetGuestMipsSize(), std::uint64_t(texture.image()),
        std::uint64_t(view), usage, host_swizzle, int(pair.format_unsigned.format),
        int(pair.format_signed.format), pair.swizzle);
  };

  // Optionals let the budgets be replaced later in the test: emplace first destroys the held
  // setting, which restores the old value, and then applies the new one. The value 100 is ample
  // for the four lines expected first.
  std::optional<ScopedSetting> candidates, bindings;
  candidates.emplace("vulkan_debug_log_team_profile_background_candidates_remaining", "100");
  bindings.emplace("vulkan_debug_log_team_profile_background_bindings_remaining", "100");
  ASSERT_TRUE(processor_->BeginSubmission(true));
  LogCapture log;
  cache().RequestTextures(0b11);
  const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
  ASSERT_NE(binding, nullptr);
  ASSERT_NE(binding->texture, nullptr);
  const auto& background = *static_cast<const VulkanTexture*>(binding->texture);
  ASSERT_GE(background.GetGuestBaseSize(), kBackgroundSampleLength);
  ASSERT_TRUE(cache().DebugIsTeamProfileBackgroundTexture(&background));
  const TextureCache::Binding* lookalike_binding = cache().GetValidTextureBinding(1);
  ASSERT_NE(lookalike_binding, nullptr);
  ASSERT_NE(lookalike_binding->texture, nullptr);
  ASSERT_EQ(lookalike_binding->texture->key().format, background.key().format);
  EXPECT_FALSE(cache().DebugIsTeamProfileBackgroundTexture(lookalike_binding->texture));
  const VkImageView binding_view = cache().binding_view(0, false);
  ASSERT_NE(binding_view, VK_NULL_HANDLE);
  const std::uint32_t host_swizzle = binding->host_swizzle;
  // The load writes the image from a compute shader; the binding's view is
  // made after it, before the texture moves to guest sampling.
  const char* loaded_usage = VulkanTextureCache::DebugVulkanTextureUsageName(
      background.storage_capable() ? VulkanTexture::Usage::kStorageWrite
                                   : VulkanTexture::Usage::kTransferDst);
  // The whole list is compared, so the order of events is fixed too: enter the load, leave it,
  // create the view, bind it. The usage column follows the image, from undefined to the one that
  // the load left.
  const std::vector<std::string> expected = {
      expected_line("load-enter", -1, false, background, VK_NULL_HANDLE, "undefined", 0),
      expected_line("load-exit", -1, false, background, VK_NULL_HANDLE, loaded_usage, 0),
      expected_line("view-create", -1, false, background, binding_view, loaded_usage, host_swizzle),
      expected_line("binding-unsigned", 0, false, background, binding_view, loaded_usage,
                    host_swizzle),
  };
  EXPECT_EQ(trace_lines(log), expected);
  // The move to guest sampling happens after the binding was traced, which is why the lines above
  // still show the load's usage.
  EXPECT_EQ(background.usage(), VulkanTexture::Usage::kGuestSampled);

  // Asked again, the view is reused.
  log.Clear();
  auto& texture = *static_cast<VulkanTexture*>(binding->texture);
  EXPECT_EQ(texture.GetView(false, host_swizzle), binding_view);
  EXPECT_EQ(trace_lines(log),
            std::vector<std::string>{expected_line("view-reuse", -1, false, background,
                                                   binding_view, "guest-sampled", host_swizzle)});

  // Budgets: "view" and "binding" lines spend one, load lines the other.
  struct Budget {
    const char* name;
    const char* candidates;
    const char* bindings;
    int view_lines;
    int load_lines;
  };
  const Budget budgets[] = {
      {"one view line", "0", "1", 1, 0},
      {"load lines only", "5", "0", 0, 2},
  };
  for (const Budget& budget : budgets) {
    SCOPED_TRACE(budget.name);
    candidates.emplace("vulkan_debug_log_team_profile_background_candidates_remaining",
                       budget.candidates);
    bindings.emplace("vulkan_debug_log_team_profile_background_bindings_remaining",
                     budget.bindings);
    log.Clear();
    // Two requests for the same view against a budget of one: the first is logged and spends it,
    // the second is silent. With a budget of zero neither is logged.
    texture.GetView(false, host_swizzle);
    texture.GetView(false, host_swizzle);
    // Loads the texture again directly. Each load can give two lines, enter and exit, which the
    // second row expects with a budget of 5. The load changes the texture's usage, so the next
    // line returns it to guest sampling.
    ASSERT_TRUE(cache().LoadTextureDataFromResidentMemoryImpl(texture, true, false));
    cache().TransitionTextureUsage(texture, VulkanTexture::Usage::kGuestSampled);
    EXPECT_EQ(log.Count(spdlog::level::warn, "action=view-reuse", "gpu"), budget.view_lines);
    EXPECT_EQ(log.Count(spdlog::level::warn, "action=load-enter", "gpu") +
                  log.Count(spdlog::level::warn, "action=load-exit", "gpu"),
              budget.load_lines);
    // The remaining count stops at 0 and does not go below it, whether it was spent here or
    // started there.
    EXPECT_EQ(FLAGS_vulkan_debug_log_team_profile_background_bindings_remaining_storage_().load(),
              0);
  }
}

// A 1D or 2D fetch of a 3D texture binds the wrapper view of the signedness
// asked, logs each binding within its budget, and samples slice 0.
TEST_F(VulkanSamplerTest, A2DFetchOfA3DTextureBindsItsWrapper) {
  ScopedSetting to_2d("gpu_3d_to_2d_texture", "true");
  constexpr std::uint32_t k3DBase = kBaseAddress + 0x40000;
  // Slice 0 of a linear 3D texture has the rows of a 2D one.
  WriteGreys(k3DBase, 4, 4);
  struct Row {
    const char* name;
    bool signed_components;
    FetchOpDimension dimension;
    bool ask_signed;
    bool expect_signed_wrapper;
  };
  const Row rows[] = {
      {"unsigned, 2D", false, FetchOpDimension::k2D, false, false},
      {"unsigned, 1D", false, FetchOpDimension::k1D, false, false},
      // Nothing signed to read: the unsigned wrapper.
      {"unsigned asked as signed", false, FetchOpDimension::k2D, true, false},
      {"signed", true, FetchOpDimension::k2D, true, true},
      {"signed asked as unsigned", true, FetchOpDimension::k2D, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextureFetchBuilder fetch = Rgba8().Size3D(4, 4, 4).BaseAddress(k3DBase);
    // The signs decide which views have anything to show. A fully unsigned fetch answers a signed
    // request with the unsigned wrapper, and a fully signed one answers an unsigned request with
    // the signed wrapper, as the last column of the table says.
    if (row.signed_components) fetch.Signs(1, 1, 1, 1);
    WriteFetch(*processor_, 2, fetch);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    cache().RequestTextures(0b100);
    const TextureCache::Binding* binding = cache().GetValidTextureBinding(2);
    ASSERT_NE(binding, nullptr);
    ASSERT_EQ(binding->key.GetDimension(), qel::graphics::xenos::DataDimension::k3D);
    // k_8_8_8_8's two views share one image here, so both wrappers are of
    // the binding's texture.
    ASSERT_FALSE(cache().IsSignedVersionSeparateForFormat(binding->key));
    ASSERT_NE(binding->texture, nullptr);
    auto& texture = *static_cast<VulkanTexture*>(binding->texture);
    ASSERT_NE(texture.wrapper_3d_as_2d(), nullptr);
    // Obtained directly from the texture as the reference. Both calls below must return this very
    // view, which shows that the binding path picks the same signedness and swizzle.
    const VkImageView expected_view =
        texture.GetOrCreate3DAs2DImageView(row.expect_signed_wrapper, binding->host_swizzle);
    ASSERT_NE(expected_view, VK_NULL_HANDLE);

    LogCapture log;
    std::optional<ScopedSetting> budget;
    // A budget of one against two identical requests: both return the view, but one line is
    // logged. The remaining count is read before the reset, because the reset restores the former
    // value.
    budget.emplace("vulkan_debug_log_3d_as_2d_remaining", "1");
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(cache().GetActiveBindingOrNullImageView(2, row.dimension, row.ask_signed),
                expected_view);
    }
    EXPECT_EQ(FLAGS_vulkan_debug_log_3d_as_2d_remaining_storage_().load(), 0);
    budget.reset();
    EXPECT_EQ(log.Count(spdlog::level::warn,
                        fmt::format("Vulkan 3D-as-2D binding: fetch=2, signed={}, scaled=false, "
                                    "4x4x4, format=k_8_8_8_8, view={:016X}",
                                    row.expect_signed_wrapper, std::uint64_t(expected_view)),
                        "gpu"),
              1);
    EXPECT_EQ(log.Count("Vulkan 3D-as-2D binding:"), 1);

    // The greys are written and compared as unsigned bytes. Read as signed, those above 127 would
    // come out negative, so the signed rows stop at the view check.
    if (row.signed_components) continue;
    // The wrapper holds slice 0.
    SamplerParameters point;
    point.clamp_x = point.clamp_y = point.clamp_z = 2;
    bool overflow = true;
    const VkSampler sampler = cache().UseSampler(point, overflow);
    ASSERT_NE(sampler, VK_NULL_HANDLE);
    // The wrapper is a texture of its own with its own image and usage, so it is the one to
    // transition, not the 3D texture it was made from.
    cache().TransitionTextureUsage(*texture.wrapper_3d_as_2d(), VulkanTexture::Usage::kSwapSampled);
    float centres[kSamplePoints][2];
    for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
      centres[i][0] = (float(i % 4) + 0.5f) / 4.0f;
      centres[i][1] = (float(i / 4) + 0.5f) / 4.0f;
    }
    const std::vector<float> results = Sample(expected_view, sampler, true, centres);
    ASSERT_EQ(results.size(), kSamplePoints * 4);
    for (std::uint32_t i = 0; i < kSamplePoints; ++i) {
      for (std::uint32_t component = 0; component < 4; ++component) {
        EXPECT_NEAR(results[i * 4 + component], Grey(i % 4, i / 4, 4), 1e-5f)
            << "texel " << i << " component " << component;
      }
    }
    // Puts the wrapper back to guest sampling before the next row fetches the same texture again.
    cache().TransitionTextureUsage(*texture.wrapper_3d_as_2d(),
                                   VulkanTexture::Usage::kGuestSampled);
  }
}

// Samplers are non-seamless for cubes only while the setting asks for it
// (lavapipe has the feature).
TEST_F(VulkanSamplerTest, SamplersAreNonSeamlessOnlyWithTheSetting) {
  ASSERT_TRUE(device().properties().nonSeamlessCubeMap);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  struct Row {
    const char* setting;
    std::string expected_flags;
  };
  const Row rows[] = {
      {"false", " flags 0"},
      {"true", " flags " + std::to_string(VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT)},
  };
  std::uint32_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    ScopedSetting non_seamless("non_seamless_cube_map", row.setting);
    // The lowest level takes the values 1 and 2. With equal parameters the second row would get
    // the cached sampler from the first one, and no creation with the changed setting would be
    // recorded.
    SamplerParameters parameters;
    // A new sampler each time.
    parameters.mip_min_level = ++n;
    bool overflow = true;
    ASSERT_NE(cache().UseSampler(parameters, overflow), VK_NULL_HANDLE);
    const std::string details = VulkanStandIn::Get().Calls("vkCreateSampler").back().details;
    // The flags are the last part of the text for a sampler without a custom border colour, so
    // comparing the end also excludes further digits after the value.
    EXPECT_TRUE(details.ends_with(row.expected_flags)) << details;
  }
}
}  // namespace
