// The Vulkan pipeline cache's shaders, translations, texture binding layouts
// and modification keys, on lavapipe with validation on.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shader.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/register_file.h"
#include "qel_test/log_capture.h"
#include "qel_test/spirv_check.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_stand_in.h"
#include "pipeline_cache_test_access.h"
#include "vulkan_fixture.h"

namespace qel::test {
namespace {

using graphics::Shader;
using graphics::SpirvShaderTranslator;
using graphics::vulkan::VulkanPipelineCache;
using graphics::vulkan::VulkanPipelineCacheTestAccess;
using graphics::vulkan::VulkanShader;
using qel::test::VulkanStandIn;
using graphics::xenos::ShaderType;
using Modification = SpirvShaderTranslator::Modification;

// The guest's word order, as LoadShader takes it.
std::vector<std::uint32_t> BigEndian(std::vector<std::uint32_t> words) {
  // The vector is taken by value, so the caller's host-order words stay intact and can still be
  // compared with what a shader stores. Each 32-bit word is reversed by itself: 0x00000102 becomes
  // 0x02010000, and the order of the words does not change.
  for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

// Every fetch writes r1, the register that the kill and the export in Program read. With several
// fetches in one program the last one decides the value of r1, yet each still counts as a fetch
// when texture bindings are collected.
ucode::TextureFetch Fetch(std::uint32_t fetch_constant, std::uint32_t dimension = 1) {
  ucode::TextureFetch fetch;
  fetch.dimension = dimension;
  fetch.dest = 1;
  fetch.fetch_constant = fetch_constant;
  return fetch;
}

// One exec: the fetches, an optional kill, then r1 exported (colour 0 of a
// pixel shader, interpolator 0 of a vertex shader), r1 multiplied by c[k]
// so that `constant` changes the microcode and nothing else.
std::vector<std::uint32_t> Program(const std::vector<ucode::TextureFetch>& fetches,
                                   std::uint32_t constant = 0, bool kill = false) {
  ucode::Program program;
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    // The sequence holds two bits per instruction, so fetch i takes bits 2i and 2i+1. The ALU
    // instructions after the fetches leave their bits at zero. Two fetches therefore fill bits 0
    // to 3.
    sequence |= std::uint32_t(ucode::Slot::kFetch) << (2 * i);
  }
  // The multiply is always present and the kill adds one more. The exec's count has to match what
  // is appended afterwards: two fetches with a kill give 2 + 2 = 4 instructions.
  const std::uint32_t alu_count = kill ? 2 : 1;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = std::uint32_t(fetches.size() + alu_count),
                           .sequence = sequence},
                          true));
  // Instructions are added in the order that the sequence describes, fetches first and then ALU.
  // Moving an ALU instruction ahead of a fetch would make its sequence bits describe the wrong
  // kind.
  for (const ucode::TextureFetch& fetch : fetches) program.AddInstruction(fetch.Encode());
  if (kill) {
    ucode::Alu kill_ne;
    kill_ne.scalar_opcode = 38;
    // The scalar result goes to register 2, which leaves r1 as the fetches wrote it for the
    // multiply that follows.
    kill_ne.scalar_dest = 2;
    kill_ne.scalar_mask = 0b0001;
    kill_ne.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                   ucode::AluOperand::Register(1, "x")};
    program.AddInstruction(kill_ne.Encode());
  }
  ucode::Alu multiply;
  multiply.vector_opcode = 1;  // mul
  multiply.is_export = true;
  multiply.vector_dest = 0;
  multiply.vector_mask = 0b1111;
  // The constant index is the only part of the program that `constant` reaches. Tests use it to
  // get a different microcode hash while the fetch list, and with it the texture bindings, stays
  // equal.
  multiply.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(constant),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(multiply.Encode());
  return program.Build();
}

// Fixture for tests that need a real device. It brings up a whole command processor context and
// borrows that processor's pipeline cache, so each test starts with an initialized cache and a
// live translator. Tests that shut the cache down initialize it again before they end.
class VulkanPipelineCacheTest : public VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because processor_ is used right after it. A failed ASSERT
    // here ends SetUp and gtest skips the test body, so the tests can use cache_ and its
    // translator without checking them.
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(processor_->SetupContext());
    cache_ = processor_->pipeline_cache();
    ASSERT_NE(cache_, nullptr);
    ASSERT_NE(cache_->shader_translator(), nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when processor_ may still be null. The context
    // is shut down before the base class takes down what lies beneath it.
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }

  VulkanShader* Load(ShaderType type, const std::vector<std::uint32_t>& host_words) {
    // The swapped copy dies when this method returns, so a shader may not keep a pointer to it.
    // OneShaderPerMicrocodeHash reads ucode_dwords() after that point.
    const std::vector<std::uint32_t> words = BigEndian(host_words);
    return cache_->LoadShader(type, words.data(), std::uint32_t(words.size()));
  }
  VulkanShader::VulkanTranslation* Translation(VulkanShader* shader, std::uint64_t modification) {
    // This only finds or creates the translation object for the key and translates nothing. A new
    // one has a null module until EnsureShadersTranslated or the translator has worked on it. The
    // downcast relies on a VulkanShader creating VulkanTranslation objects.
    return static_cast<VulkanShader::VulkanTranslation*>(
        shader->GetOrCreateTranslation(modification));
  }
  // The default modification of a pixel shader on this translator.
  std::uint64_t PixelDefault() const {
    // This goes through the cache's translator, which is null after cache_->Shutdown(), so neither
    // default may be asked for between Shutdown and a successful Initialize.
    return cache_->shader_translator()->GetDefaultPixelShaderModification(0);
  }
  std::uint64_t VertexDefault() const {
    return cache_->shader_translator()->GetDefaultVertexShaderModification(0);
  }

  // Borrowed from processor_ in SetUp and not deleted here. The pointer stays the same when a test
  // calls Shutdown and Initialize on the cache.
  VulkanPipelineCache* cache_ = nullptr;
};

TEST_F(VulkanPipelineCacheTest, OneShaderPerMicrocodeHash) {
  const std::vector<std::uint32_t> words = Program({Fetch(5)});
  VulkanShader* first = Load(ShaderType::kPixel, words);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type(), ShaderType::kPixel);
  // The shader keeps the words in host order.
  ASSERT_EQ(first->ucode_dword_count(), words.size());
  EXPECT_EQ(first->ucode_dwords()[0], words[0]);
  // Loading equal words again returns the same object, so pointer comparison is enough to tell
  // whether two loads share a shader.
  EXPECT_EQ(Load(ShaderType::kPixel, words), first);
  // The same words for the other stage are a shader of that stage.
  VulkanShader* vertex = Load(ShaderType::kVertex, words);
  EXPECT_NE(vertex, first);
  EXPECT_EQ(vertex->type(), ShaderType::kVertex);
  // Only the constant index differs from the first program, 7 instead of 0, which is enough to
  // make another hash and another shader.
  const std::vector<std::uint32_t> other = Program({Fetch(5)}, 7);
  VulkanShader* second = Load(ShaderType::kPixel, other);
  EXPECT_NE(second, first);
  // Other words given an existing hash: the shader of that hash, unread.
  EXPECT_EQ(VulkanPipelineCacheTestAccess::LoadShaderWithHash(
                *cache_, ShaderType::kPixel, BigEndian(Program({}, 9)), first->ucode_data_hash()),
            first);
  EXPECT_EQ(first->ucode_dwords()[0], words[0]);
  // Five loads leave three shaders: the pixel shader, the vertex shader with the same words and
  // the pixel shader with constant 7. The repeated load and the load under an existing hash add
  // none.
  EXPECT_EQ(cache_->shader_count(), 3u);
}

TEST_F(VulkanPipelineCacheTest, TranslationsAreMadeOncePerModificationAndReused) {
  VulkanShader* vertex = Load(ShaderType::kVertex, Program({}, 1));
  VulkanShader* pixel = Load(ShaderType::kPixel, Program({Fetch(5)}));
  VulkanShader::VulkanTranslation* vt = Translation(vertex, VertexDefault());
  VulkanShader::VulkanTranslation* pt = Translation(pixel, PixelDefault());
  // Asking for a translation does not start one, so the module is still null here and everything
  // checked further down comes from EnsureShadersTranslated.
  EXPECT_EQ(vt->shader_module(), VK_NULL_HANDLE);
  ASSERT_TRUE(cache_->EnsureShadersTranslated(vt, pt));
  ASSERT_TRUE(vt->is_translated());
  ASSERT_TRUE(pt->is_valid());
  const VkShaderModule vertex_module = vt->shader_module();
  const VkShaderModule pixel_module = pt->shader_module();
  ASSERT_NE(vertex_module, VK_NULL_HANDLE);
  ASSERT_NE(pixel_module, VK_NULL_HANDLE);
  EXPECT_EQ(ValidateSpirv(pt->translated_binary()), "");
  // This is a copy, not a reference. Comparing with a reference after the second call would
  // compare the binary with itself and could not show a change.
  const std::vector<std::uint8_t> binary = pt->translated_binary();

  // Again: no new translation, the same modules.
  ASSERT_TRUE(cache_->EnsureShadersTranslated(vt, pt));
  EXPECT_EQ(vt->shader_module(), vertex_module);
  EXPECT_EQ(pt->GetOrCreateShaderModule(), pixel_module);
  EXPECT_EQ(pt->translated_binary(), binary);
  EXPECT_EQ(Translation(pixel, PixelDefault()), pt);

  // Another modification is another translation with its own module.
  Modification early(PixelDefault());
  // Starting from the default key and changing one field gives a key that differs in nothing else,
  // so the new translation and its module are due to that field alone.
  early.pixel.depth_stencil_mode = 1;
  VulkanShader::VulkanTranslation* pt_early = Translation(pixel, early.value);
  ASSERT_NE(pt_early, pt);
  // The vertex translation is already done, so only the pixel side has work to do in this call.
  ASSERT_TRUE(cache_->EnsureShadersTranslated(vt, pt_early));
  EXPECT_NE(pt_early->shader_module(), VK_NULL_HANDLE);
  EXPECT_NE(pt_early->shader_module(), pixel_module);
  // A vertex shader alone is enough.
  EXPECT_TRUE(cache_->EnsureShadersTranslated(vt, nullptr));
  // A vertex translation is required. The call is refused even though pt is already translated and
  // valid.
  EXPECT_FALSE(cache_->EnsureShadersTranslated(nullptr, pt));
}

// Identifiers are handed out in the order in which layouts first appear, and the cache lives
// through the whole loop, so the rows depend on their order. Zero stands for no bindings. Textures
// and samplers are numbered apart: Fetch(5) and Fetch(2, 2) are texture layouts 1 and 2 but share
// sampler layout 1, while the pair of fetches is texture layout 3 and sampler layout 2. Two
// fetches of constant 5 fold into one binding and so get layout 1 again.
TEST_F(VulkanPipelineCacheTest, TextureBindingLayoutsAreNumberedOnceEach) {
  struct Row {
    const char* name;
    std::vector<ucode::TextureFetch> fetches;
    std::uint32_t constant;
    std::uint64_t texture_uid;
    std::uint64_t sampler_uid;
  };
  const Row rows[] = {
      {"no textures", {}, 0, 0, 0},
      {"first layout", {Fetch(5)}, 0, 1, 1},
      {"byte-equal list, other microcode", {Fetch(5)}, 3, 1, 1},
      {"second layout", {Fetch(2, 2)}, 0, 2, 1},
      {"third layout: two bindings", {Fetch(2, 2), Fetch(6)}, 0, 3, 2},
      {"first again", {Fetch(5), Fetch(5)}, 4, 1, 1},
      {"no textures again", {}, 5, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The constant keeps the microcode of rows with equal fetches apart. Without it Load would
    // return the earlier shader, whose identifiers are already set, and the row would not show
    // that a new shader finds an existing layout.
    VulkanShader* shader = Load(ShaderType::kPixel, Program(row.fetches, row.constant));
    VulkanShader::VulkanTranslation* translation = Translation(shader, PixelDefault());
    // The vertex shader is the same in each pass, so after the first one Load returns the existing
    // object. It fetches no textures and therefore uses up no layout number: the first pixel
    // layout still gets 1.
    ASSERT_TRUE(cache_->EnsureShadersTranslated(
        Translation(Load(ShaderType::kVertex, Program({}, 100)), VertexDefault()), translation));
    EXPECT_EQ(shader->GetTextureBindingLayoutUserUID(), row.texture_uid);
    EXPECT_EQ(shader->GetSamplerBindingLayoutUserUID(), row.sampler_uid);
    // A second modification keeps the identifiers.
    Modification early(PixelDefault());
    early.pixel.depth_stencil_mode = 1;
    ASSERT_TRUE(cache_->EnsureShadersTranslated(
        Translation(Load(ShaderType::kVertex, Program({}, 100)), VertexDefault()),
        Translation(shader, early.value)));
    EXPECT_EQ(shader->GetTextureBindingLayoutUserUID(), row.texture_uid);
  }
}

TEST_F(VulkanPipelineCacheTest, AFailedModuleLeavesTheTranslationInvalidAfterOneLine) {
  // A shader on no device: the translation succeeds, its module cannot be
  // made.
  const std::vector<std::uint32_t> words = Program({Fetch(5)});
  // The words are passed in host order with std::endian::native, so BigEndian is not needed. The
  // shader is built outside the cache with a null device and a made-up hash, 0x1234, which the
  // expected message prints as 16 hexadecimal digits.
  VulkanShader shader(nullptr, ShaderType::kPixel, 0x1234, words.data(), words.size(),
                      std::endian::native);
  string::StringBuffer buffer;
  // The translator is called directly further down and expects an analyzed shader.
  // EnsureShadersTranslated is not involved here, so the test has to run the analysis itself.
  shader.AnalyzeUcode(buffer);
  auto* translation =
      static_cast<VulkanShader::VulkanTranslation*>(shader.GetOrCreateTranslation(PixelDefault()));
  // Never translated: null, nothing logged.
  LogCapture log;
  EXPECT_EQ(translation->GetOrCreateShaderModule(), VK_NULL_HANDLE);
  EXPECT_TRUE(log.lines().empty());
  ASSERT_TRUE(cache_->shader_translator()->TranslateAnalyzedShader(*translation));
  ASSERT_TRUE(translation->is_valid());
  EXPECT_EQ(translation->GetOrCreateShaderModule(), VK_NULL_HANDLE);
  // The failed module clears is_valid but not is_translated. Together they mean that the work was
  // tried and must not be used, which differs from a translation that was never started.
  EXPECT_FALSE(translation->is_valid());
  EXPECT_TRUE(translation->is_translated());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "VulkanShader::VulkanTranslation: Failed to create a Vulkan shader module "
                      "for shader 0000000000001234 modification " +
                          fmt::format("{:016X}", PixelDefault())),
            1);
  EXPECT_EQ(translation->GetOrCreateShaderModule(), VK_NULL_HANDLE);
  // This counts all lines since the capture began, so the third request for the module returned
  // null without logging again.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(VulkanPipelineCacheTest, AFailedTranslationIsRefusedWithoutRetrying) {
  // An exec reaching past the end of the program cannot be translated.
  ucode::Program program;
  // The exec claims six instructions but none are added, so the program ends before the first of
  // them.
  program.Add(ucode::Exec({.first_instruction = 0, .count = 6, .sequence = 0}, true));
  const std::vector<std::uint32_t> words = program.Build();
  // Loading does not look for this error: the shader is created as usual and the failure only
  // shows when it is translated.
  VulkanShader* vertex = Load(ShaderType::kVertex, words);
  VulkanShader::VulkanTranslation* vt = Translation(vertex, VertexDefault());
  LogCapture log;
  ASSERT_FALSE(cache_->EnsureShadersTranslated(vt, nullptr));
  // A failed attempt still counts as translated. That state is what lets the later call refuse at
  // once instead of translating again.
  EXPECT_TRUE(vt->is_translated());
  EXPECT_FALSE(vt->is_valid());
  EXPECT_EQ(vt->shader_module(), VK_NULL_HANDLE);
  EXPECT_TRUE(log.Contains(fmt::format("Shader {:016X} translation failed; marking as ignored",
                                       vertex->ucode_data_hash())));
  EXPECT_TRUE(log.Contains("Failed to translate the vertex shader!"));
  // Clearing the capture separates the two calls. An empty log after the second one shows that
  // neither the translator's message nor the cache's is repeated.
  log.Clear();
  EXPECT_FALSE(cache_->EnsureShadersTranslated(vt, nullptr));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(VulkanPipelineCacheTest, DescribesADrawFromTheProcessorsRegisters) {
  VulkanShader* vertex = Load(ShaderType::kVertex, Program({}, 1));
  VulkanShader* pixel = Load(ShaderType::kPixel, Program({Fetch(5)}));
  string::StringBuffer buffer;
  // This test never calls EnsureShadersTranslated, so it analyzes both shaders itself before their
  // modifications are worked out from them.
  vertex->AnalyzeUcode(buffer);
  pixel->AnalyzeUcode(buffer);
  // Two plane bits are set and the cull-only bit 17 is clear, so the vertex key is expected to
  // have two planes used for clipping and none as cull distances.
  processor_->WriteRegister(graphics::PA_CL_CLIP_CNTL, 0b11);
  processor_->WriteRegister(graphics::RB_MODECONTROL, 4);
  processor_->WriteRegister(graphics::RB_SURFACE_INFO, 1280);
  processor_->WriteRegister(graphics::VGT_DRAW_INITIATOR, 13);  // quad list
  processor_->WriteRegister(graphics::RB_BLENDCONTROL0, 0x00010001);
  // The interpolator mask 0b1 is given to both stages, so the vertex shader exports exactly what
  // the pixel shader reads.
  const Modification vertex_modification = cache_->GetCurrentVertexShaderModification(
      *vertex, Shader::HostVertexShaderType::kVertex, 0b1, false);
  // lavapipe has clip distances.
  EXPECT_EQ(vertex_modification.vertex.user_clip_plane_count, 2u);
  EXPECT_EQ(vertex_modification.vertex.user_clip_planes_as_cull, 0u);
  const Modification pixel_modification =
      cache_->GetCurrentPixelShaderModification(*pixel, 0b1, 16, 0);
  // The pixel shader does not kill and alpha test is not enabled, so nothing in it stands in the
  // way of mode 1. The 16 passed as the parameter register means that none is used.
  EXPECT_EQ(pixel_modification.pixel.depth_stencil_mode, 1u);

  // No primitive processor runs in this test. The result is zeroed and only the fields that
  // describe an unconverted quad list are filled in.
  graphics::PrimitiveProcessor::ProcessingResult result = {};
  result.guest_primitive_type = graphics::xenos::PrimitiveType::kQuadList;
  result.host_primitive_type = graphics::xenos::PrimitiveType::kQuadList;
  result.host_vertex_shader_type = Shader::HostVertexShaderType::kVertex;
  graphics::vulkan::PipelineDescription description;
  ASSERT_TRUE(cache_->GetCurrentStateDescription(
      Translation(vertex, vertex_modification.value), Translation(pixel, pixel_modification.value),
      result, 0, 0xF, 1u << 3, description));
  EXPECT_EQ(description.primitive_topology, 6u);
  EXPECT_EQ(description.geometry_shader, 3u);
  EXPECT_EQ(description.vertex_shader_modification, vertex_modification.value);
  // Source one for colour and alpha, destination zero, all channels.
  EXPECT_EQ(description.render_targets[0].value, 1u | (1u << 11) | (0xFu << 22));
  // lavapipe builds geometry shaders; a triangle fan is never built.
  EXPECT_TRUE(cache_->ArePipelineRequirementsMet(description));
  // Only the topology changes in a description that has just been accepted, so the refusal can
  // have no other cause.
  description.primitive_topology = 5;
  EXPECT_FALSE(cache_->ArePipelineRequirementsMet(description));
  // Without a vertex translation there is no pipeline to describe, and the call reports failure
  // instead of using the null pointer.
  EXPECT_FALSE(cache_->GetCurrentStateDescription(nullptr, nullptr, result, 0, 0xF, 0,
                                                  description));
}

TEST_F(VulkanPipelineCacheTest, InitializeMakesTheBuiltInModulesOfThePath) {
  using Access = VulkanPipelineCacheTestAccess;
  // lavapipe has no fragment shader interlock: host render targets.
  ASSERT_EQ(processor_->render_target_cache()->GetPath(),
            graphics::vulkan::VulkanRenderTargetCache::Path::kHostRenderTargets);
  EXPECT_EQ(Access::depth_only_fragment_shader(*cache_), VK_NULL_HANDLE);
  // The flag selects the variant: false is truncating and true is rounding. They have to be
  // separate modules because they convert depth differently.
  const VkShaderModule truncating = Access::depth_float24_fragment_shader(*cache_, false);
  const VkShaderModule rounding = Access::depth_float24_fragment_shader(*cache_, true);
  EXPECT_NE(truncating, VK_NULL_HANDLE);
  EXPECT_NE(rounding, VK_NULL_HANDLE);
  EXPECT_NE(truncating, rounding);
  EXPECT_NE(Access::placeholder_pixel_shader(*cache_), VK_NULL_HANDLE);
  // The depth-only shaders it made them from are valid modules of their
  // own.
  for (auto mode : {Modification::DepthStencilMode::kFloat24Truncating,
                    Modification::DepthStencilMode::kFloat24Rounding}) {
    SCOPED_TRACE(std::uint32_t(mode));
    EXPECT_EQ(ValidateSpirv(cache_->shader_translator()->CreateDepthOnlyFragmentShader(mode)), "");
  }

  // Shutdown has to reset the handles to null as well as release them, or a later Initialize that
  // fails partway would leave stale handles behind.
  cache_->Shutdown();
  EXPECT_EQ(Access::depth_float24_fragment_shader(*cache_, false), VK_NULL_HANDLE);
  EXPECT_EQ(Access::depth_float24_fragment_shader(*cache_, true), VK_NULL_HANDLE);
  EXPECT_EQ(Access::placeholder_pixel_shader(*cache_), VK_NULL_HANDLE);
  EXPECT_EQ(cache_->shader_translator(), nullptr);
  // The cache can be started again after Shutdown. This also gives TearDown an initialized cache,
  // as SetUp left it.
  ASSERT_TRUE(cache_->Initialize());
  EXPECT_NE(Access::placeholder_pixel_shader(*cache_), VK_NULL_HANDLE);
}

// Initialize creates three modules in a fixed order, and each row makes one of those creations
// fail. The float24 modules are required, so Initialize fails and releases what it made. The
// placeholder is optional, so the cache comes up without it and logs a warning instead of an
// error.
TEST_F(VulkanPipelineCacheTest, FailedBuiltInModulesFailInitializeOrAreLeftOut) {
  using Access = VulkanPipelineCacheTestAccess;
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  struct Row {
    const char* name;
    // Which vkCreateShaderModule of Initialize fails.
    std::uint32_t failing_use;
    bool initialized;
    const char* message;
    spdlog::level::level_enum level;
  };
  const Row rows[] = {
      {"float24 truncating", 1, false,
       "VulkanPipelineCache: Failed to create the float24 truncating depth-only fragment shader",
       spdlog::level::err},
      {"float24 rounding", 2, false,
       "VulkanPipelineCache: Failed to create the float24 rounding depth-only fragment shader",
       spdlog::level::err},
      {"placeholder", 3, true,
       "VulkanPipelineCache: Failed to create placeholder pixel shader - async placeholder "
       "hot-swap will be unavailable",
       spdlog::level::warn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Initialize must start from a stopped cache. After a row that failed, the cache is already
    // released, so Shutdown also has to cope with having nothing to do.
    cache_->Shutdown();
    // The use count runs on from earlier calls, so the failing call is given relative to it. If
    // seven modules have been created so far, the rounding row makes the ninth call fail.
    stand_in.InjectResult("vkCreateShaderModule",
                          stand_in.Uses("vkCreateShaderModule") + row.failing_use,
                          VK_ERROR_OUT_OF_HOST_MEMORY);
    LogCapture log;
    EXPECT_EQ(cache_->Initialize(), row.initialized);
    EXPECT_EQ(log.Count(row.level, row.message, "gpu"), 1);
    // Together with the count above, this rules out any second message, for example one from a
    // caller higher up.
    EXPECT_EQ(log.lines().size(), 1u);
    if (row.initialized) {
      EXPECT_EQ(Access::placeholder_pixel_shader(*cache_), VK_NULL_HANDLE);
      // The float24 modules are made before the placeholder, so its failure must leave them in
      // place.
      EXPECT_NE(Access::depth_float24_fragment_shader(*cache_, true), VK_NULL_HANDLE);
    } else {
      // What it had made is released again.
      EXPECT_EQ(Access::depth_float24_fragment_shader(*cache_, false), VK_NULL_HANDLE);
      EXPECT_EQ(Access::placeholder_pixel_shader(*cache_), VK_NULL_HANDLE);
      EXPECT_EQ(cache_->shader_translator(), nullptr);
    }
    // The injected result is dropped at the end of each row so that it cannot reach the next one.
    // The checks in the loop are EXPECT, not ASSERT, so a failed check does not skip this line.
    stand_in.Reset();
  }
  // The last row leaves the cache running without a placeholder. Restarting it with nothing
  // injected shows that an earlier failure does not last and leaves a complete cache for TearDown.
  cache_->Shutdown();
  ASSERT_TRUE(cache_->Initialize());
}

TEST_F(VulkanPipelineCacheTest, AFailedBuiltInShaderStaysNullWithoutAnotherAttempt) {
  VulkanStandIn& stand_in = VulkanStandIn::Get();
  // The fields are packed into key.key, which is the number that the expected message prints in
  // hexadecimal.
  VulkanPipelineCache::GeometryShaderKey key;
  key.kind = 2;
  key.interpolator_count = 3;
  struct Row {
    const char* name;
    // The getter is stored and not called while the table is built. It has to run inside the loop,
    // once with the failure in place and once more afterwards.
    std::function<VkShaderModule()> get;
    std::string message;
  };
  const Row rows[] = {
      {"geometry", [&] { return cache_->GetGeometryShader(key); },
       fmt::format("VulkanPipelineCache: Failed to create the primitive type geometry shader "
                   "0x{:08X}",
                   key.key)},
      {"tessellation vertex",
       [&] { return cache_->GetTessellationVertexShader(true); },
       "VulkanPipelineCache: Failed to create tessellation adaptive vertex shader module"},
      {"tessellation control",
       [&] {
         return cache_->GetTessellationControlShader(
             Shader::HostVertexShaderType::kQuadDomainCPIndexed,
             graphics::xenos::TessellationMode::kContinuous);
       },
       "VulkanPipelineCache: Failed to create tessellation control shader module 0x00000015"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t uses = stand_in.Uses("vkCreateShaderModule");
    // The failure is set for one call only, the next one. If the cache tried again on the second
    // request, that creation would no longer be told to fail, so a second null together with an
    // unchanged use count shows that the failure is remembered.
    stand_in.InjectResult("vkCreateShaderModule", uses + 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    LogCapture log;
    EXPECT_EQ(row.get(), VK_NULL_HANDLE);
    EXPECT_EQ(log.Count(spdlog::level::err, row.message, "gpu"), 1);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(stand_in.Uses("vkCreateShaderModule"), uses + 1);
    // Remembered: no second attempt, no second line.
    log.Clear();
    EXPECT_EQ(row.get(), VK_NULL_HANDLE);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(stand_in.Uses("vkCreateShaderModule"), uses + 1);
  }
}

// The modification keys, from registers set by name.
class PipelineCacheModificationTest : public ::testing::Test {
 protected:
  PipelineCacheModificationTest()
      : features_(true), translator_(features_, true, true, false) {}

  // Makes an analyzed shader with no device and no cache. The hash can be 1 for every shader
  // because nothing looks them up by it, and the words are already in host order.
  std::unique_ptr<VulkanShader> MakeShader(ShaderType type,
                                           const std::vector<std::uint32_t>& words) {
    auto shader = std::make_unique<VulkanShader>(nullptr, type, 1, words.data(), words.size(),
                                                 std::endian::native);
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    return shader;
  }
  Modification Vertex(const Shader& shader, std::uint32_t interpolators = 0,
                      Shader::HostVertexShaderType type = Shader::HostVertexShaderType::kVertex,
                      bool param_gen = false) {
    // The features are passed on each call, so a test can change features_ between calls and see
    // the effect without building a new translator.
    return Modification(graphics::vulkan::internal::GetVertexShaderModification(
        regs_, features_, translator_, shader, type, interpolators, param_gen));
  }
  // The defaults describe the plainest draw: no interpolators, no parameter register (16), no
  // interlock, no depth test and no float24 conversion. Depth control is an argument here and is
  // not read from regs_, so writing that register would have no effect on the key.
  Modification Pixel(const Shader& shader, std::uint32_t interpolators = 0,
                     std::uint32_t param_gen = 16, bool interlock = false,
                     std::uint32_t depth_control = 0, bool float24_convert = false,
                     bool float24_round = false) {
    // The order differs from this helper's own parameters: depth_control goes before interlock.
    // Both convert to each other silently, so a swap would still compile.
    return Modification(graphics::vulkan::internal::GetPixelShaderModification(
        regs_, translator_, shader, interpolators, param_gen, depth_control, interlock,
        float24_convert, float24_round));
  }

  graphics::RegisterFile regs_;
  SpirvShaderTranslator::Features features_;
  SpirvShaderTranslator translator_;
};

// Bits 0 to 5 of the register enable planes, bit 16 turns clipping off and bit 17 asks for culling
// only. The count is the number of enabled planes, so 0b1011 gives 3. Cull distances are used when
// asked for or when clip distances are missing. If culling is asked for without cull distances,
// the planes fall back to clip distances. With neither feature the count is 0.
TEST_F(PipelineCacheModificationTest, UserClipPlanesFollowClippingAndTheDevice) {
  std::unique_ptr<VulkanShader> shader = MakeShader(ShaderType::kVertex, Program({}, 1));
  struct Row {
    const char* name;
    std::uint32_t clip_cntl;
    bool clip_distance;
    bool cull_distance;
    std::uint32_t count;
    std::uint32_t as_cull;
  };
  const Row rows[] = {
      {"three planes clip", 0b1011, true, true, 3, 0},
      {"clipping disabled", 0b111111 | (1u << 16), true, true, 0, 0},
      {"cull only", 0b11 | (1u << 17), true, true, 2, 1},
      {"cull only without cull distances", 0b11 | (1u << 17), true, false, 2, 0},
      {"only cull distances", 0b1, false, true, 1, 1},
      {"neither", 0b111, false, false, 0, 0},
      {"no planes", 0, true, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row also carries 2 in the mode field at bit 14. The key is expected to hold it even
    // where clipping is off or no plane is enabled.
    regs_[graphics::PA_CL_CLIP_CNTL] = row.clip_cntl | (2u << 14);
    features_.clip_distance = row.clip_distance;
    features_.cull_distance = row.cull_distance;
    // 0x8001 sets the lowest and the highest of 16 interpolator bits, so a mask that is cut short
    // or shifted would show.
    const Modification m = Vertex(*shader, 0x8001);
    EXPECT_EQ(m.vertex.user_clip_plane_count, row.count);
    EXPECT_EQ(m.vertex.user_clip_planes_as_cull, row.as_cull);
    EXPECT_EQ(m.vertex.clip_plane_mode_bits, 2u);
    EXPECT_EQ(m.vertex.interpolator_mask, 0x8001u);
    EXPECT_EQ(m.vertex.host_vertex_shader_type, 0u);
  }
}

TEST_F(PipelineCacheModificationTest, TessellationModeOnlyForDomainTypes) {
  std::unique_ptr<VulkanShader> shader = MakeShader(ShaderType::kVertex, Program({}, 1));
  regs_[graphics::VGT_HOS_CNTL] = 2;
  for (std::uint32_t type : {0u, 1u, 4u, 6u, 9u, 10u}) {
    SCOPED_TRACE(type);
    const Modification m = Vertex(*shader, 0, Shader::HostVertexShaderType(type), true);
    EXPECT_EQ(m.vertex.host_vertex_shader_type, type);
    // The register asks for mode 2 throughout, but it enters the key only for types 1 to 6. Zero
    // elsewhere keeps draws without tessellation from getting separate keys for a register they do
    // not use.
    EXPECT_EQ(m.vertex.tessellation_mode, (type >= 1 && type <= 6) ? 2u : 0u);
    // Point parameters: for type 9 whether the pixel shader uses them.
    EXPECT_EQ(m.vertex.export_point_parameters, type == 9 ? 1u : 0u);
  }
}

TEST_F(PipelineCacheModificationTest, CentroidMaskNeedsMsaa) {
  std::unique_ptr<VulkanShader> shader = MakeShader(ShaderType::kPixel, Program({}, 1));
  struct Row {
    const char* name;
    std::uint32_t msaa;
    std::uint32_t context_misc_mode;
    std::uint32_t interpolator_cntl_high;
    std::uint32_t centroid;
  };
  // With MSAA on, mode 0 selects each used interpolator and ignores the control bits, so 0xFFFF
  // still gives 0x0F0F. Mode 1 selects none. Mode 2 takes the used interpolators whose control bit
  // is zero: 0x0F0F & ~0x0F00 = 0x000F. With MSAA off the mask is 0 whatever the mode.
  const Row rows[] = {
      {"MSAA off, all asked", 0, 0, 0, 0},
      {"MSAA off, by control", 0, 2, 0, 0},
      {"4x, all", 2, 0, 0xFFFF, 0x0F0F},
      {"4x, none", 2, 1, 0, 0},
      {"2x, by control: zero bits ask", 1, 2, 0x0F00, 0x000F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    regs_[graphics::RB_SURFACE_INFO] = row.msaa << 16;
    regs_[graphics::SQ_CONTEXT_MISC] = row.context_misc_mode << 2;
    regs_[graphics::SQ_INTERPOLATOR_CNTL] = row.interpolator_cntl_high << 16;
    const Modification m = Pixel(*shader, 0x0F0F);
    EXPECT_EQ(m.pixel.interpolator_mask, 0x0F0Fu);
    EXPECT_EQ(m.pixel.centroid_interpolator_mask, row.centroid);
  }
}

TEST_F(PipelineCacheModificationTest, PointSpriteParametersAndDepthStencilMode) {
  std::unique_ptr<VulkanShader> plain = MakeShader(ShaderType::kPixel, Program({}, 1));
  std::unique_ptr<VulkanShader> killing = MakeShader(ShaderType::kPixel, Program({}, 1, true));
  // The zero mode expected for this shader only means something if the analysis has seen the kill,
  // so that is checked first.
  ASSERT_TRUE(killing->kills_pixels());
  regs_[graphics::VGT_DRAW_INITIATOR] = 1;  // point list
  Modification m = Pixel(*plain, 0b111, 3);
  EXPECT_EQ(m.pixel.param_gen_used, 1u);
  EXPECT_EQ(m.pixel.param_gen_register, 3u);
  EXPECT_EQ(m.pixel.param_gen_is_point, 1u);
  EXPECT_EQ(m.pixel.depth_stencil_mode, 1u);
  // Registers 0 to 15 can receive the parameters, and 16 means none. The draw is still a point
  // list, but param_gen_is_point must stay 0 so that unused state does not split the keys.
  m = Pixel(*plain, 0b111, 16);
  EXPECT_EQ(m.pixel.param_gen_used, 0u);
  EXPECT_EQ(m.pixel.param_gen_is_point, 0u);
  EXPECT_EQ(Pixel(*killing).pixel.depth_stencil_mode, 0u);
  // Alpha test with a function other than "always" on colour 0.
  regs_[graphics::RB_COLORCONTROL] = (1u << 3) | 4;
  EXPECT_EQ(Pixel(*plain).pixel.depth_stencil_mode, 0u);
  regs_[graphics::RB_COLORCONTROL] = (1u << 3) | 7;
  EXPECT_EQ(Pixel(*plain).pixel.depth_stencil_mode, 1u);
  regs_[graphics::RB_COLORCONTROL] = 1u << 4;  // alpha to coverage
  EXPECT_EQ(Pixel(*plain).pixel.depth_stencil_mode, 0u);
  // This returns to the state in which the plain shader got mode 1, so the zero that follows can
  // only come from the interlock flag.
  regs_[graphics::RB_COLORCONTROL] = 0;
  // The interlock path does depth in the shader: never a mode.
  EXPECT_EQ(Pixel(*plain, 0, 16, true).pixel.depth_stencil_mode, 0u);
}

TEST_F(PipelineCacheModificationTest, Float24DepthIsConvertedOnlyWhenTestedAndFloat24) {
  std::unique_ptr<VulkanShader> killing = MakeShader(ShaderType::kPixel, Program({}, 1, true));
  struct Row {
    const char* name;
    std::uint32_t depth_control;
    std::uint32_t depth_info;
    bool convert;
    bool round;
    bool interlock;
    std::uint32_t mode;
  };
  // A pixel-killing shader: without conversion its mode is 0, so 2 and 3
  // can only come from the float24 rule, which comes first.
  const Row rows[] = {
      {"tested float24, truncating", 0b10, 1u << 16, true, false, false, 2},
      {"tested float24, rounding", 0b10, 1u << 16, true, true, false, 3},
      {"not converted by the cache", 0b10, 1u << 16, false, true, false, 0},
      {"depth test off", 0b01, 1u << 16, true, true, false, 0},
      {"unorm24 depth", 0b10, 0, true, true, false, 0},
      {"interlock path", 0b10, 1u << 16, true, true, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    regs_[graphics::RB_DEPTH_INFO] = row.depth_info;
    // The depth format comes from regs_, while depth control and the conversion flags are
    // arguments. All of them are set again in each pass, so no row depends on the one before it.
    EXPECT_EQ(Pixel(*killing, 0, 16, row.interlock, row.depth_control, row.convert, row.round)
                  .pixel.depth_stencil_mode,
              row.mode);
  }
}

}  // namespace
}  // namespace qel::test
