// The SPIR-V translator object: features from devices, keys, the
// depth-only fragment shader, and the binding hand-over to SpirvShader.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qel_test/spirv_check.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_objects.h"
#include "qel_test/vulkan_stand_in.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;
using graphics::SpirvShader;
using Modification = SpirvShaderTranslator::Modification;

// The member is a reference to the object that Get() returns, so what a test sets through it acts
// on that object and not on a copy.
class SpirvTranslatorDeviceTest : public VulkanTest {
 protected:
  VulkanStandIn& stand_in_ = VulkanStandIn::Get();
};

// Features built from a real device must mirror its properties. The storage buffer range is pinned
// to 128 MiB, or 0x08000000, the same figure the all-off features use.
TEST_F(SpirvTranslatorDeviceTest, LavapipeFeatures) {
  VulkanTestDevice device = CreateVulkanTestDevice(true, false);
  ASSERT_NE(device.device, nullptr);
  SpirvFeatures features(device.device.get());
  EXPECT_EQ(features.spirv_version, 0x00010500u);
  EXPECT_EQ(features.max_storage_buffer_range, 128u * 1024 * 1024);
  // These flags are compared with what the device reports and not with fixed values, so the test
  // holds whether the driver supports them or not.
  const auto& properties = device.device->properties();
  EXPECT_EQ(features.full_draw_index_uint32, properties.fullDrawIndexUint32);
  EXPECT_EQ(features.vertex_pipeline_stores_and_atomics,
            properties.vertexPipelineStoresAndAtomics);
  EXPECT_EQ(features.clip_distance, properties.shaderClipDistance);
  EXPECT_EQ(features.signed_zero_inf_nan_preserve_float32,
            properties.shaderSignedZeroInfNanPreserveFloat32);
  EXPECT_EQ(features.demote_to_helper_invocation, properties.shaderDemoteToHelperInvocation);
  EXPECT_TRUE(features.image_view_format_swizzle);
}

// The SPIR-V version is derived from the Vulkan API version and can be raised by an extension. The
// two 1.1 rows differ only in VK_KHR_spirv_1_4, which lifts the result from 1.3 to 1.4.
TEST_F(SpirvTranslatorDeviceTest, SpirvVersionFollowsTheDevice) {
  struct Case {
    const char* name;
    std::uint32_t api_version;
    std::vector<std::string> extensions;
    std::uint32_t spirv_version;
  } cases[] = {
      {"1.0", VK_MAKE_API_VERSION(0, 1, 0, 0), {}, 0x00010000},
      {"1.1", VK_MAKE_API_VERSION(0, 1, 1, 0), {}, 0x00010300},
      {"1.1 with VK_KHR_spirv_1_4", VK_MAKE_API_VERSION(0, 1, 1, 0), {"VK_KHR_spirv_1_4"},
       0x00010400},
      {"1.2", VK_MAKE_API_VERSION(0, 1, 2, 0), {}, 0x00010500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in_.Reset();
    StandInPhysicalDevice physical = StandInPhysicalDevice::Capable(
        "stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, c.api_version);
    // This replaces the whole list that Capable set up, so the extensions in the row are the only
    // ones the device has.
    physical.extensions = c.extensions;
    stand_in_.SetDevices({physical});
    VulkanTestDevice device = CreateVulkanTestDevice(true, false);
    ASSERT_NE(device.device, nullptr);
    SpirvFeatures features(device.device.get());
    EXPECT_EQ(features.spirv_version, c.spirv_version);
    // Its modules carry that version and validate in its environment.
    SpirvProbeTranslator translator(features);
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex,
                       SpirvProgramOf({SpirvWriteRegister(0)}), SpirvVertexKey{}.value());
    EXPECT_TRUE(shader.valid);
    // Word 1 is read next, so a module without a full header must stop the test here.
    ASSERT_GE(shader.words.size(), 5u);
    EXPECT_EQ(shader.words[1], c.spirv_version);
    EXPECT_EQ(shader.validation, "");
  }
}

TEST(SpirvTranslatorFeatures, AllOnAndAllOff) {
  SpirvFeatures on(true);
  EXPECT_EQ(on.spirv_version, 0x00010500u);
  EXPECT_EQ(on.max_storage_buffer_range, 0xFFFFFFFFu);
  SpirvFeatures off(false);
  EXPECT_EQ(off.spirv_version, 0x00010000u);
  EXPECT_EQ(off.max_storage_buffer_range, 0x08000000u);
  // Pointers to members let one loop check the same flag on both objects. The list is kept by
  // hand: a flag added to SpirvFeatures is not covered until it is entered here.
  const bool SpirvFeatures::*flags[] = {
      &SpirvFeatures::full_draw_index_uint32,
      &SpirvFeatures::vertex_pipeline_stores_and_atomics,
      &SpirvFeatures::fragment_stores_and_atomics,
      &SpirvFeatures::clip_distance,
      &SpirvFeatures::cull_distance,
      &SpirvFeatures::image_view_format_swizzle,
      &SpirvFeatures::signed_zero_inf_nan_preserve_float32,
      &SpirvFeatures::denorm_flush_to_zero_float32,
      &SpirvFeatures::rounding_mode_rte_float32,
      &SpirvFeatures::fragment_shader_sample_interlock,
      &SpirvFeatures::demote_to_helper_invocation,
      &SpirvFeatures::sample_rate_shading,
  };
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    // The trace shows the index, so a failure is matched to its flag by position in the list
    // above.
    SCOPED_TRACE(i);
    EXPECT_TRUE(on.*flags[i]);
    EXPECT_FALSE(off.*flags[i]);
  }
}

// Register counts are cut to 8 bits before they are packed. 300 is 256 + 44, so 44 remains in the
// vertex field at bit 17, with the host type in the four bits from 32.
TEST(SpirvTranslatorKeys, DefaultModificationsKeepTheLowBits) {
  SpirvProbeTranslator translator;
  std::uint64_t vertex = translator.GetDefaultVertexShaderModification(
      300, Shader::HostVertexShaderType::kRectangleListAsTriangleStrip);
  EXPECT_EQ((vertex >> 17) & 0xFF, 44u);
  EXPECT_EQ((vertex >> 32) & 0xF, 10u);
  // Nothing may be set outside the two fields. Without the cut, the 256 in 300 would land on bit
  // 25, the lowest bit of the clip plane count.
  EXPECT_EQ(vertex & ~((0xFFull << 17) | (0xFull << 32)), 0u);
  Modification modification(vertex);
  EXPECT_EQ(modification.host_vertex_shader_type(),
            Shader::HostVertexShaderType::kRectangleListAsTriangleStrip);
  EXPECT_EQ(modification.vertex.dynamic_register_count, 44u);

  // The pixel count sits at bit 32 instead. The ninth bit of 0x1FF would fall on bit 40, the param
  // gen flag, so only 0xFF may be left.
  std::uint64_t pixel = translator.GetDefaultPixelShaderModification(0x1FF);
  EXPECT_EQ(pixel, 0xFFull << 32);
}

// Pins the key layout field by field. Vertex and pixel fields overlay the same 64 bits: bit 16 is
// the point parameters flag in a vertex key and the first centroid bit in a pixel key.
TEST(SpirvTranslatorKeys, BitPositions) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*set)(Modification&);
    std::uint64_t value;
  } cases[] = {
      {"interpolators", [](Modification& m) { m.vertex.interpolator_mask = 0x8001; }, 0x8001},
      {"point parameters", [](Modification& m) { m.vertex.export_point_parameters = 1; },
       1ull << 16},
      {"clip planes", [](Modification& m) { m.vertex.user_clip_plane_count = 6; }, 6ull << 25},
      {"planes as cull", [](Modification& m) { m.vertex.user_clip_planes_as_cull = 1; },
       1ull << 28},
      {"kill as cull", [](Modification& m) { m.vertex.kill_vertex_cull_distance = 1; },
       1ull << 29},
      {"clip mode", [](Modification& m) { m.vertex.clip_plane_mode_bits = 3; }, 3ull << 30},
      {"tessellation", [](Modification& m) { m.vertex.tessellation_mode = 2; }, 2ull << 36},
      {"centroid", [](Modification& m) { m.pixel.centroid_interpolator_mask = 1; }, 1ull << 16},
      {"param gen", [](Modification& m) { m.pixel.param_gen_used = 1; }, 1ull << 40},
      {"param gen register", [](Modification& m) { m.pixel.param_gen_register = 15; },
       15ull << 41},
      {"param gen point", [](Modification& m) { m.pixel.param_gen_is_point = 1; }, 1ull << 45},
      {"depth mode", [](Modification& m) { m.pixel.depth_stencil_mode = 7; }, 7ull << 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Modification m;
    c.set(m);
    // The whole word is compared, so a setter that touched a neighbouring field would fail as
    // well. This relies on a new Modification being zero.
    EXPECT_EQ(m.value, c.value);
  }
}

TEST(SpirvTranslatorKeys, RegisterCountComesFromTheStagesField) {
  // Bits 17-24 and 32-39 both set to different counts: each stage reads
  // its own field.
  std::uint64_t key = (5ull << 17) | (9ull << 32);
  // A relative destination makes the program address registers dynamically, which is the use the
  // count in the key is for.
  ucode::Alu relative = SpirvWriteRegister(0);
  relative.vector_dest_relative = true;
  // Both rows pass the same key. For the vertex row the 9 at bit 32 falls in the host type field,
  // so it must not turn up as the register count.
  struct Case {
    xenos::ShaderType type;
    std::uint64_t key;
    std::uint32_t registers;
  } cases[] = {{xenos::ShaderType::kVertex, key, 5}, {xenos::ShaderType::kPixel, key, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    SpirvProbeTranslator translator;
    SpirvTranslated shader =
        TranslateSpirv(translator, c.type, SpirvProgramOf({relative}), c.key);
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(translator.register_count(), c.registers);
    EXPECT_EQ(shader.validation, "");
  }
}

// The depth-only shader comes from no guest program, so the main loop, the switch, float
// constants, shared memory and guest variables must be absent. The entry point and the system
// constants block remain.
TEST(SpirvTranslatorDepthOnly, ModuleWithoutGuestMachinery) {
  for (std::uint32_t mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(mode);
    SpirvProbeTranslator translator;
    std::vector<std::uint8_t> bytes = translator.CreateDepthOnlyFragmentShader(
        Modification::DepthStencilMode(mode));
    // The flag that marks a depth-only translation must be cleared again when the call returns,
    // since the translator object can go on to translate guest shaders.
    EXPECT_FALSE(translator.translating_depth_only_fragment_shader());
    ASSERT_EQ(translator.started_keys.size(), 1u);
    // The key holds the depth mode alone, from bit 46 up. Mode 3, for example, gives 3 << 46 and
    // leaves the register count at zero.
    EXPECT_EQ(translator.started_keys[0], std::uint64_t(mode) << 46);
    std::vector<std::uint32_t> words = SpirvWords(bytes);
    EXPECT_EQ(ValidateSpirv(words), "");
    std::string text = DisassembleSpirv(words);
    EXPECT_EQ(CountSpirvLines(text, "OpLoopMerge"), 0u);
    EXPECT_EQ(CountSpirvLines(text, "OpSwitch"), 0u);
    EXPECT_EQ(CountSpirvLines(text, "pl_uniform_float_constants"), 0u);
    EXPECT_EQ(CountSpirvLines(text, "pl_shared_memory"), 0u);
    // The search is for the shared name prefix, so one check covers all variables named that way.
    EXPECT_EQ(CountSpirvLines(text, "pl_var_"), 0u);
    EXPECT_EQ(CountSpirvLines(text, "OpEntryPoint Fragment %main \"main\""), 1u);
    EXPECT_EQ(CountSpirvLines(text, "OpVariable %_ptr_Uniform_PlSystemConstants Uniform"), 1u);
    // The device's float controls stay.
    EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main SignedZeroInfNanPreserve 32"), 1u);
  }
}

// A valid translation publishes its binding lists, even when they are empty as here, and that
// closes the shader to later lists.
TEST(SpirvTranslatorBindings, FirstValidTranslationPublishesOnce) {
  SpirvProbeTranslator translator;
  SpirvTranslated shader =
      TranslateSpirv(translator, xenos::ShaderType::kPixel,
                     SpirvProgramOf({SpirvWriteRegister(0)}), SpirvPixelKey{}.value());
  EXPECT_TRUE(shader.valid);
  EXPECT_TRUE(shader.shader->bindings_published());
  // Later lists are refused.
  SpirvShader::TextureBinding binding = {};
  // If the late list were accepted, constant 3 would set bit 3 and the mask would be 8. The zero
  // mask and the empty list below show that the refused call left nothing behind.
  binding.fetch_constant = 3;
  EXPECT_FALSE(shader.shader->PublishBindings({binding}, {}));
  EXPECT_TRUE(shader.shader->GetTextureBindingsAfterTranslation().empty());
  EXPECT_EQ(shader.shader->GetUsedTextureMaskAfterTranslation(), 0u);
}

TEST(SpirvTranslatorBindings, InvalidTranslationPublishesNothing) {
  // A jump outside the control flow is a fatal error of the walk.
  ucode::Program program;
  program.Add(ucode::Jump({.target = 40}));
  // The program still has a proper end, so the jump to 40, far past these two instructions, is
  // what makes the translation fail.
  program.Add(ucode::Exec({.count = 0}, true));
  SpirvProbeTranslator translator;
  SpirvTranslated shader =
      TranslateSpirv(translator, xenos::ShaderType::kPixel, program, SpirvPixelKey{}.value());
  EXPECT_FALSE(shader.valid);
  EXPECT_FALSE(shader.shader->bindings_published());
}

// Eight threads offer different lists to one shader. Exactly one may win, and losers must see the
// winner's complete lists as soon as their own call returns.
TEST(SpirvTranslatorBindings, ConcurrentPublishersLeaveTheFirstListsWhole) {
  graphics::SpirvShader shader(xenos::ShaderType::kPixel, 1, nullptr, 0);
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it. The shader and the counter are
    // captured by reference and stay alive until the joins below.
    threads.emplace_back([&shader, &winners, i] {
      std::vector<SpirvShader::TextureBinding> textures(64);
      // All 64 entries carry the thread's own index, so a list mixed from two threads would show
      // unequal constants.
      for (auto& texture : textures) {
        texture.fetch_constant = std::uint32_t(i);
      }
      if (shader.PublishBindings(std::move(textures), {})) {
        winners.fetch_add(1);
      }
      // Whoever sees the flag sees complete lists.
      ASSERT_TRUE(shader.bindings_published());
      const auto& published = shader.GetTextureBindingsAfterTranslation();
      // A failed ASSERT in here leaves only this thread's lambda, and the joins still run.
      ASSERT_EQ(published.size(), 64u);
      for (const auto& texture : published) {
        ASSERT_EQ(texture.fetch_constant, published[0].fetch_constant);
      }
      // The 64 bindings share one constant and so set a single mask bit. If thread 5 wins, the
      // mask is 1 << 5, or 32.
      ASSERT_EQ(shader.GetUsedTextureMaskAfterTranslation(), 1u << published[0].fetch_constant);
    });
  }
  // All threads must be joined before the count is read and before the locals they refer to go
  // away.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(winners.load(), 1);
}

// FromShader gives back the same object for a SPIR-V shader and null for a plain one, so callers
// can tell the two apart by the result.
TEST(SpirvShader, TranslationsAndTypeTag) {
  graphics::SpirvShader spirv(xenos::ShaderType::kVertex, 1, nullptr, 0);
  Shader plain(xenos::ShaderType::kVertex, 1, nullptr, 0);
  EXPECT_EQ(SpirvShader::FromShader(spirv), &spirv);
  EXPECT_EQ(SpirvShader::FromShader(plain), nullptr);
  // Asking for a translation only creates its entry under the key 42. Until a translator runs, it
  // is neither translated nor valid and its binary is empty.
  Shader::Translation* translation = spirv.GetOrCreateTranslation(42);
  ASSERT_NE(translation, nullptr);
  EXPECT_EQ(translation->modification(), 42u);
  EXPECT_FALSE(translation->is_valid());
  EXPECT_FALSE(translation->is_translated());
  EXPECT_TRUE(translation->translated_binary().empty());
  // The pointer has the base type, so the cast checks that the shader created its own SPIR-V kind
  // of translation.
  EXPECT_NE(dynamic_cast<SpirvShader::SpirvTranslation*>(translation), nullptr);
}

}  // namespace
}  // namespace qel::test
