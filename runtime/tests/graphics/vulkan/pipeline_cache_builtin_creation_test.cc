// Pipelines that need the cache's built-in geometry and tessellation
// shaders, made on lavapipe with validation on: every stage and state must
// be accepted without a message.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/shader.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/graphics/register_file.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"
#include "vulkan_fixture.h"

namespace qel::test {
namespace {

using graphics::PrimitiveProcessor;
using graphics::Shader;
using graphics::SpirvShaderTranslator;
using graphics::vulkan::PipelineGeometryShader;
using graphics::vulkan::VulkanPipelineCache;
using graphics::vulkan::VulkanShader;
using graphics::xenos::PrimitiveType;
using graphics::xenos::ShaderType;

// r1 times c[constant] exported to `export_register`; the words in the
// guest's byte order.
std::vector<std::uint32_t> GuestExportProgram(std::uint32_t export_register,
                                              std::uint32_t constant) {
  // The clause covers one instruction, so its count has to grow with any instruction added below.
  // The tests here pass 0 as the export register and vary the constant index, which changes the
  // microcode words and gives each case a program of its own.
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  ucode::Alu multiply;
  multiply.vector_opcode = 1;  // mul
  // With is_export set, vector_dest names an export register and not a temporary. A multiply reads
  // two operands, so the third one below just fills its slot.
  multiply.is_export = true;
  multiply.vector_dest = export_register;
  multiply.vector_mask = 0b1111;
  multiply.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(constant),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(multiply.Encode());
  std::vector<std::uint32_t> words = program.Build();
  for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

// Fixture for making real pipelines: SetUp brings up the context and a base register state, and
// the tests then take each shader through loading, analysis, the choice of a modification,
// translation and ConfigurePipeline, in that order.
class VulkanBuiltinPipelineTest : public VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(processor_->SetupContext());
    cache_ = processor_->pipeline_cache();
    ASSERT_NE(cache_, nullptr);
    processor_->WriteRegister(graphics::RB_MODECONTROL, 4);
    processor_->WriteRegister(graphics::RB_SURFACE_INFO, 1280);
    processor_->WriteRegister(graphics::RB_BLENDCONTROL0, 0x00010001);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the processor may be null
    // here. The context goes first, while the base fixture still holds the processor.
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }

  // Loads, analyses and translates a program that exports to register 0. The modification is the
  // raw 64-bit value and the caller picks it; the constant index keeps the microcode of one case
  // apart from that of another.
  VulkanShader::VulkanTranslation* Translation(ShaderType type, std::uint64_t modification,
                                               std::uint32_t constant) {
    const std::vector<std::uint32_t> words = GuestExportProgram(0, constant);
    VulkanShader* shader = cache_->LoadShader(type, words.data(), std::uint32_t(words.size()));
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    // The cast down is unchecked: it relies on a VulkanShader handing out VulkanTranslation
    // objects.
    return static_cast<VulkanShader::VulkanTranslation*>(
        shader->GetOrCreateTranslation(modification));
  }

  // Borrowed from the processor, not owned, and fetched after SetupContext.
  VulkanPipelineCache* cache_ = nullptr;
};

TEST_F(VulkanBuiltinPipelineTest, GeometryShaderPipelinesBuildCleanly) {
  // Made at once, so the pipeline checked is the real one.
  ScopedSetting async("async_shader_compilation", "false");
  struct Row {
    const char* name;
    PrimitiveType primitive;
    PipelineGeometryShader geometry_shader;
  };
  const Row rows[] = {
      {"points", PrimitiveType::kPointList, PipelineGeometryShader::kPointList},
      {"rectangles", PrimitiveType::kRectangleList, PipelineGeometryShader::kRectangleList},
      {"quads", PrimitiveType::kQuadList, PipelineGeometryShader::kQuadList},
  };
  // Incremented before use, so the rows read c1, c2 and c3, with the vertex and pixel programs of
  // a row sharing the index.
  std::uint32_t constant = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++constant;
    processor_->WriteRegister(graphics::VGT_DRAW_INITIATOR, std::uint32_t(row.primitive));
    VulkanShader* vertex_shader = nullptr;
    {
      const std::vector<std::uint32_t> words = GuestExportProgram(0, constant);
      vertex_shader =
          cache_->LoadShader(ShaderType::kVertex, words.data(), std::uint32_t(words.size()));
      string::StringBuffer buffer;
      vertex_shader->AnalyzeUcode(buffer);
    }
    const SpirvShaderTranslator::Modification vertex_modification =
        cache_->GetCurrentVertexShaderModification(*vertex_shader,
                                                   Shader::HostVertexShaderType::kVertex, 0b1,
                                                   false);
    VulkanShader::VulkanTranslation* pixel = Translation(
        ShaderType::kPixel, cache_->shader_translator()->GetDefaultPixelShaderModification(0),
        constant);
    // Rebuilds the bit-field view from the value the translation was made with, so the geometry
    // shader key describes the very pixel shader that goes into the pipeline.
    const SpirvShaderTranslator::Modification pixel_modification(pixel->modification());
    VulkanPipelineCache::GeometryShaderKey key;
    const bool needs_geometry_shader = VulkanPipelineCache::GetGeometryShaderKey(
        row.geometry_shader, vertex_modification, pixel_modification, key);
    ASSERT_TRUE(needs_geometry_shader);
    // Asked for on its own first, so that a module that can't be made stops the test here and
    // isn't mistaken for a pipeline failure.
    ASSERT_NE(cache_->GetGeometryShader(key), VK_NULL_HANDLE);
    auto* vertex = static_cast<VulkanShader::VulkanTranslation*>(
        vertex_shader->GetOrCreateTranslation(vertex_modification.value));
    // Guest and host primitive are the same and the host vertex shader type is kVertex: the vertex
    // shader does no expansion, which leaves it to the geometry shader. With an expanding type
    // such as kPointListAsTriangleStrip there would be no geometry shader key.
    PrimitiveProcessor::ProcessingResult result = {};
    result.guest_primitive_type = row.primitive;
    result.host_primitive_type = row.primitive;
    result.host_vertex_shader_type = Shader::HostVertexShaderType::kVertex;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VulkanPipelineCache::PipelineLayoutProvider* layout = nullptr;
    // Pipeline and layout are outputs. Both start out null, so the checks below prove that the
    // call filled them in.
    EXPECT_TRUE(cache_->ConfigurePipeline(vertex, pixel, result, 0, 0xF, 1u << 3, pipeline,
                                          layout));
    EXPECT_NE(pipeline, VK_NULL_HANDLE);
    EXPECT_NE(layout, nullptr);
  }
}

TEST_F(VulkanBuiltinPipelineTest, TessellatedPipelinesBuildCleanly) {
  ScopedSetting async("async_shader_compilation", "false");
  ASSERT_NE(cache_->GetTessellationVertexShader(false), VK_NULL_HANDLE);
  struct Row {
    const char* name;
    Shader::HostVertexShaderType host_type;
    PrimitiveType primitive;
    // Kept as a number because it is used in two forms: written to VGT_HOS_CNTL as it is, and cast
    // to TessellationMode for the processing result. 0 is discrete, 1 continuous and 2 adaptive.
    std::uint32_t tessellation_mode;
  };
  const Row rows[] = {
      {"triangle patches, discrete", Shader::HostVertexShaderType::kTriangleDomainPatchIndexed,
       PrimitiveType::kTrianglePatch, 0},
      {"quad patches, continuous", Shader::HostVertexShaderType::kQuadDomainPatchIndexed,
       PrimitiveType::kQuadPatch, 1},
      // Adaptive patches read their edge factors per patch.
      {"triangle patches, adaptive", Shader::HostVertexShaderType::kTriangleDomainPatchIndexed,
       PrimitiveType::kTrianglePatch, 2},
      {"quad patches, adaptive", Shader::HostVertexShaderType::kQuadDomainPatchIndexed,
       PrimitiveType::kQuadPatch, 2},
      {"triangles, per control point, discrete",
       Shader::HostVertexShaderType::kTriangleDomainCPIndexed, PrimitiveType::kTriangleList, 0},
  };
  std::uint32_t constant = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++constant;
    // Has to come before the modification is asked for, since the tessellation mode in the
    // modification is taken from this register. Written later, a row would be built with the mode
    // of the row before it.
    processor_->WriteRegister(graphics::VGT_HOS_CNTL, row.tessellation_mode);
    const std::vector<std::uint32_t> words = GuestExportProgram(0, constant);
    VulkanShader* vertex_shader =
        cache_->LoadShader(ShaderType::kVertex, words.data(), std::uint32_t(words.size()));
    string::StringBuffer buffer;
    vertex_shader->AnalyzeUcode(buffer);
    const SpirvShaderTranslator::Modification modification =
        cache_->GetCurrentVertexShaderModification(*vertex_shader, row.host_type, 0b1, false);
    // Shows that the mode went from the register into the modification, for example 2 for the
    // adaptive rows. Without this a pipeline could build well, but for another mode than the row
    // names.
    ASSERT_EQ(modification.vertex.tessellation_mode, row.tessellation_mode);
    auto* vertex = static_cast<VulkanShader::VulkanTranslation*>(
        vertex_shader->GetOrCreateTranslation(modification.value));
    VulkanShader::VulkanTranslation* pixel = Translation(
        ShaderType::kPixel, cache_->shader_translator()->GetDefaultPixelShaderModification(0),
        constant);
    PrimitiveProcessor::ProcessingResult result = {};
    result.guest_primitive_type = row.primitive;
    result.host_primitive_type = row.primitive;
    result.host_vertex_shader_type = row.host_type;
    // The mode reaches ConfigurePipeline by two ways, in the vertex modification and in this
    // result, and the two have to agree.
    result.tessellation_mode = graphics::xenos::TessellationMode(row.tessellation_mode);
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VulkanPipelineCache::PipelineLayoutProvider* layout = nullptr;
    EXPECT_TRUE(cache_->ConfigurePipeline(vertex, pixel, result, 0, 0xF, 1u << 3, pipeline,
                                          layout));
    EXPECT_NE(pipeline, VK_NULL_HANDLE);
  }
}

}  // namespace
}  // namespace qel::test
