// The Vulkan pipeline cache's pipelines on lavapipe with validation on:
// lookup and the fast path, synchronous and placeholder creation, the
// creation queue's priorities, retiring replaced placeholders, dynamic
// rendering formats, the creation thread count and the persistent storage.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/pipeline_storage_format.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shader.h"
#include "pipeline_cache_test_access.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/primitive_processor.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/pipeline_storage_builder.h"
#include "vulkan_fixture.h"

namespace qel::test {
namespace {

using graphics::PrimitiveProcessor;
using graphics::Shader;
using graphics::vulkan::PipelineDescription;
using graphics::vulkan::VulkanPipelineCache;
using graphics::vulkan::VulkanPipelineCacheTestAccess;
using graphics::vulkan::VulkanRenderTargetCache;
using graphics::vulkan::VulkanShader;
using graphics::xenos::ShaderType;
using Access = VulkanPipelineCacheTestAccess;
using Bytes = std::vector<std::uint8_t>;

// The placeholder fragment shader's text, as the cache's setup compiles it.
constexpr char kPlaceholderGlsl[] =
    "#version 460\nlayout(location = 0) out vec4 oC0;\nvoid main() {\n  // Avoid full-screen "
    "black flashes while async pipelines are warming up.\n  discard;\n}\n";

// Guest export registers of a pixel shader.
constexpr std::uint32_t kExportColor0 = 0;
constexpr std::uint32_t kExportColor1 = 1;
// ExportProgram given this register yields a pixel shader whose writes_depth() is true, which
// QueuedPipelinesAreCreatedByPriority asserts before it relies on it.
constexpr std::uint32_t kExportDepth = 61;

// One exec exporting r1 multiplied by c[constant] to each export register.
std::vector<std::uint32_t> ExportProgram(std::vector<std::uint32_t> export_registers,
                                         std::uint32_t constant = 0) {
  // Every constant index gives different instruction words and so a different shader. Tests pass
  // 1, 2, 3 and so on to get separate pipelines out of otherwise equal draws. The exec's count is
  // taken from the register list, so it matches the instructions that the loop adds.
  ucode::Program program;
  program.Add(ucode::Exec(
      {.first_instruction = 0, .count = std::uint32_t(export_registers.size()), .sequence = 0},
      true));
  for (std::uint32_t export_register : export_registers) {
    ucode::Alu multiply;
    multiply.vector_opcode = 1;  // mul
    multiply.is_export = true;
    multiply.vector_dest = export_register;
    multiply.vector_mask = 0b1111;
    // A multiply reads two operands; the third entry just fills the array of three.
    multiply.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(constant),
                    ucode::AluOperand::Register(1)};
    program.AddInstruction(multiply.Encode());
  }
  return program.Build();
}
std::vector<std::uint32_t> ExportProgram(std::uint32_t export_register,
                                         std::uint32_t constant = 0) {
  // The explicit vector selects the overload above; passing the bare register on would call this
  // function again.
  return ExportProgram(std::vector<std::uint32_t>{export_register}, constant);
}

// The operand array has three entries whatever the opcode reads. Callers repeat an operand in the
// entries that a one- or two-operand opcode ignores.
ucode::Alu VectorOp(std::uint32_t opcode, std::uint32_t dest, std::uint32_t mask,
                    std::array<ucode::AluOperand, 3> src, bool is_export = false) {
  ucode::Alu alu;
  alu.vector_opcode = opcode;
  alu.vector_dest = dest;
  alu.vector_mask = mask;
  alu.is_export = is_export;
  alu.src = src;
  return alu;
}

// A vertex shader drawing a quad over the whole target as a strip of four:
// from the vertex index i in r0.x, position (4 frac(i / 2) - 1,
// 2 floor(i / 2) - 1, 0, 1), with c0 = 0.5, c1 = (4, 2, 0, 0) and
// c2 = (-1, -1, 0, 1).
std::vector<std::uint32_t> QuadVertexProgram() {
  using ucode::AluOperand;
  // kMax serves as a move: the maximum of a value and itself is the value. With masks 0b0001 and
  // 0b0010 it gathers r3.x and r4.y into r7.xy, so that one multiply-add can produce the whole
  // position.
  constexpr std::uint32_t kMul = 1, kMax = 2, kFrc = 8, kFloor = 10, kMad = 11;
  // Traced by index, r2 = i * 0.5 is 0, 0.5, 1, 1.5; its fraction is 0, 0.5, 0, 0.5 and its floor
  // 0, 0, 1, 1. The exports are therefore (-1, -1), (1, -1), (-1, 1) and (1, 1), the corners in
  // strip order. c1 is zero in z and w, so these come from c2 as 0 and 1.
  const std::vector<ucode::Alu> alus = {
      VectorOp(kMul, 2, 0xF, {AluOperand::Register(0, "xxxx"), AluOperand::Constant(0),
                              AluOperand::Register(0)}),
      VectorOp(kFrc, 3, 0xF, {AluOperand::Register(2), AluOperand::Register(2),
                              AluOperand::Register(2)}),
      VectorOp(kFloor, 4, 0xF, {AluOperand::Register(2), AluOperand::Register(2),
                                AluOperand::Register(2)}),
      VectorOp(kMax, 7, 0b0001, {AluOperand::Register(3), AluOperand::Register(3),
                                 AluOperand::Register(3)}),
      VectorOp(kMax, 7, 0b0010, {AluOperand::Register(4), AluOperand::Register(4),
                                 AluOperand::Register(4)}),
      VectorOp(kMad, 62, 0xF,
               {AluOperand::Register(7), AluOperand::Constant(1), AluOperand::Constant(2)}, true),
  };
  ucode::Program program;
  program.Add(
      ucode::Exec({.first_instruction = 0, .count = std::uint32_t(alus.size()), .sequence = 0},
                  true));
  for (const ucode::Alu& alu : alus) program.AddInstruction(alu.Encode());
  return program.Build();
}

// A pixel shader writing c0 to colour target 0.
std::vector<std::uint32_t> ConstantColorProgram() {
  using ucode::AluOperand;
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  // Opcode 2 is the maximum, used here as a move from c0 to export register 0. The shader reads no
  // register written by the vertex stage, so the drawn colour depends on the pixel constants
  // alone.
  program.AddInstruction(VectorOp(2, 0, 0xF,
                                  {AluOperand::Constant(0), AluOperand::Constant(0),
                                   AluOperand::Constant(0)},
                                  true)
                             .Encode());
  return program.Build();
}

// Converts host-order words to the big-endian order in which the tests hand microcode to
// LoadShader. The parameter is a copy, so the caller's words stay in host order.
std::vector<std::uint32_t> BigEndian(std::vector<std::uint32_t> words) {
  for (std::uint32_t& word : words) word = __builtin_bswap32(word);
  return words;
}

// Turns each char into an unsigned byte, so that a file's content compares directly with what the
// storage builders return.
Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string text = TempDir::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// Creates the parent folders first, because tests place storage files before the cache has had a
// chance to make its own folder. The ASSERT macros need a void function, and a failure returns
// from this helper, not from the calling test.
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// An error, such as the file not existing yet, counts as size 0, so AwaitFileSize keeps polling
// until the writer has created the file.
std::uintmax_t FileSize(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// The writer thread appends in the background: waits until the file holds
// `size` bytes, failing after a long bound.
bool AwaitFileSize(const std::filesystem::path& path, std::uintmax_t size) {
  // 20000 sleeps of at least 1 ms bound the wait at no less than 20 seconds. The loop ends as soon
  // as the size is reached, so a working writer costs little time.
  for (int i = 0; i < 20000; ++i) {
    // A file larger than expected also ends the wait; the byte comparison that the caller makes
    // next is what reveals surplus data.
    if (FileSize(path) >= size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The cache takes a plain function pointer, which cannot capture a table row, so the simulated
// processor count travels through this variable. It must be set before the Initialize that reads
// it.
std::uint32_t processor_count_for_test = 8;
std::uint32_t TestProcessorCount() { return processor_count_for_test; }

// Fixture for a pipeline cache inside a set-up command processor. Tests that depend on the
// creation threads change the settings first and then call Reinitialize, since the thread count is
// fixed by Initialize. Shaders, pipelines and handles obtained before a Reinitialize belong to the
// old cache state and must be fetched again.
class VulkanPipelineCreationTest : public VulkanCommandProcessorTest {
 protected:
  // In a render pass key, bit 2 stands for depth and bits 3, 4 and 5 for colour targets 0, 1 and
  // 2, as the rows of DynamicRenderingFormatsSkipUnusedTargets show.
  static constexpr std::uint32_t kColor0Key = 1u << 3;

  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    ASSERT_TRUE(processor_->SetupContext());
    cache_ = processor_->pipeline_cache();
    ASSERT_NE(cache_, nullptr);
    // Must run before the first draw with a pixel shader, because a placeholder pipeline is built
    // from this module.
    EnsurePlaceholder();
    // Colour and depth drawn (not a depth-only or discarded draw), one and
    // zero blending on the first two targets.
    processor_->WriteRegister(graphics::RB_MODECONTROL, 4);
    // The value has to be nonzero: the "no surface pitch" row of the description test writes 0
    // here and expects a different description.
    processor_->WriteRegister(graphics::RB_SURFACE_INFO, 1280);
    processor_->WriteRegister(graphics::RB_BLENDCONTROL0, 0x00010001);
    processor_->WriteRegister(graphics::RB_BLENDCONTROL1, 0x00010001);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the processor may not exist. If it exists
    // but the cache was not found, ReleaseOwnPlaceholder returns before it touches cache_, because
    // no module was made.
    if (processor_) {
      // The module goes while the device that made it still exists, and the cache's slot is
      // cleared before the context is shut down.
      ReleaseOwnPlaceholder();
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }

  // The module the cache's setup makes from the placeholder text, made here
  // when the setup has none.
  void EnsurePlaceholder() {
    // This is a reference to the cache's own slot, so the vkCreateShaderModule call below stores
    // the new handle straight into the cache. own_placeholder_ keeps a second copy, which records
    // that the fixture has to destroy it.
    VkShaderModule& module = Access::placeholder_pixel_shader(*cache_);
    if (module != VK_NULL_HANDLE) return;
    std::vector<std::uint32_t> spirv;
    std::string error;
    ASSERT_TRUE(processor_->CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT, kPlaceholderGlsl,
                                               spirv, error))
        << error;
    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the code size in bytes, and a SPIR-V word has 4.
    info.codeSize = spirv.size() * 4;
    info.pCode = spirv.data();
    ASSERT_EQ(device().functions().vkCreateShaderModule(device().device(), &info, nullptr,
                                                         &module),
              VK_SUCCESS);
    own_placeholder_ = module;
  }
  // Clears the cache's slot if it still holds this fixture's module, then destroys the module, so
  // the cache is not left with a handle to a destroyed object. Calling it twice is harmless: the
  // second call finds the null handle and returns.
  void ReleaseOwnPlaceholder() {
    if (own_placeholder_ == VK_NULL_HANDLE) return;
    VkShaderModule& module = Access::placeholder_pixel_shader(*cache_);
    if (module == own_placeholder_) module = VK_NULL_HANDLE;
    device().functions().vkDestroyShaderModule(device().device(), own_placeholder_, nullptr);
    own_placeholder_ = VK_NULL_HANDLE;
  }
  // Shutdown and Initialize again, as a new context would.
  void Reinitialize() {
    // The order matters: the fixture's module leaves the slot before Shutdown, and
    // EnsurePlaceholder looks at the slot after Initialize, making a module if it is still empty.
    ReleaseOwnPlaceholder();
    cache_->Shutdown();
    ASSERT_TRUE(cache_->Initialize());
    EnsurePlaceholder();
  }

  // Takes host-order words to the translation that Configure needs: swap the bytes, load the
  // shader, analyse it, work out the modification, then find or create the translation under the
  // modification's value. Pixel, QuadVertex and ColorPixel follow the same steps with other
  // arguments.
  VulkanShader::VulkanTranslation* Vertex(const std::vector<std::uint32_t>& host_words) {
    const std::vector<std::uint32_t> words = BigEndian(host_words);
    VulkanShader* shader =
        cache_->LoadShader(ShaderType::kVertex, words.data(), std::uint32_t(words.size()));
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    const auto modification = cache_->GetCurrentVertexShaderModification(
        *shader, Shader::HostVertexShaderType::kVertex, 0b1, false);
    return static_cast<VulkanShader::VulkanTranslation*>(
        shader->GetOrCreateTranslation(modification.value));
  }
  VulkanShader::VulkanTranslation* Pixel(const std::vector<std::uint32_t>& host_words) {
    const std::vector<std::uint32_t> words = BigEndian(host_words);
    VulkanShader* shader =
        cache_->LoadShader(ShaderType::kPixel, words.data(), std::uint32_t(words.size()));
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    const auto modification = cache_->GetCurrentPixelShaderModification(*shader, 0b1, 16, 0);
    return static_cast<VulkanShader::VulkanTranslation*>(
        shader->GetOrCreateTranslation(modification.value));
  }
  // Guest and host primitive types are equal, which describes a draw that needs no primitive
  // conversion. The host vertex shader type must agree with the one Vertex and QuadVertex use for
  // the modification. The other fields stay zero.
  static PrimitiveProcessor::ProcessingResult Triangles(
      graphics::xenos::PrimitiveType type = graphics::xenos::PrimitiveType::kTriangleList) {
    PrimitiveProcessor::ProcessingResult result = {};
    result.guest_primitive_type = type;
    result.host_primitive_type = type;
    result.host_vertex_shader_type = Shader::HostVertexShaderType::kVertex;
    return result;
  }

  // Result of one ConfigurePipeline call. The defaults are what a refused draw shows:
  // UnbuildableDrawsAreRefused expects a null pipeline and a null handle.
  struct Configured {
    bool ok = false;
    // The pipeline as it was when the draw was configured. If it was a placeholder it is later
    // retired, so code that runs after the replacement asks CurrentPipeline with the handle
    // instead.
    VkPipeline pipeline = VK_NULL_HANDLE;
    const VulkanPipelineCache::PipelineLayoutProvider* layout = nullptr;
    const void* handle = nullptr;
  };
  // color_mask has four bits for each target: 0xF writes all of target 0, 0xF0 all of target 1 and
  // 0x3 two components of target 0. The registers in force at the call are part of the state as
  // well.
  Configured Configure(VulkanShader::VulkanTranslation* vertex,
                       VulkanShader::VulkanTranslation* pixel, std::uint32_t color_mask = 0xF,
                       std::uint32_t render_pass_key = kColor0Key,
                       graphics::xenos::PrimitiveType type =
                           graphics::xenos::PrimitiveType::kTriangleList) {
    Configured configured;
    configured.ok = cache_->ConfigurePipeline(vertex, pixel, Triangles(type), 0, color_mask,
                                              render_pass_key, configured.pipeline,
                                              configured.layout, &configured.handle);
    return configured;
  }
  // Asks the cache afresh at each call, so polling it with one handle shows the moment when the
  // real pipeline takes the placeholder's place.
  bool IsPlaceholder(const void* handle) {
    VkPipeline pipeline;
    const VulkanPipelineCache::PipelineLayoutProvider* layout;
    bool placeholder = false;
    cache_->GetPipelineAndLayoutByHandle(handle, pipeline, layout, &placeholder);
    return placeholder;
  }
  VkPipeline CurrentPipeline(const void* handle) {
    VkPipeline pipeline;
    const VulkanPipelineCache::PipelineLayoutProvider* layout;
    cache_->GetPipelineAndLayoutByHandle(handle, pipeline, layout);
    return pipeline;
  }
  // The description Configure's state gives.
  PipelineDescription Describe(VulkanShader::VulkanTranslation* vertex,
                               VulkanShader::VulkanTranslation* pixel,
                               std::uint32_t color_mask = 0xF,
                               std::uint32_t render_pass_key = kColor0Key,
                               graphics::xenos::PrimitiveType type =
                                   graphics::xenos::PrimitiveType::kTriangleList) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; DrawQuad does
    // so for the same reason. The description follows the current registers, so it matches a
    // Configure call only if no register changed in between.
    PipelineDescription description;
    EXPECT_TRUE(cache_->GetCurrentStateDescription(vertex, pixel, Triangles(type), 0, color_mask,
                                                   render_pass_key, description));
    return description;
  }

  // Draws the quad of QuadVertexProgram with the handle's current pipeline
  // (made for dynamic rendering, colour target 0 in 8_8_8_8) into an 8x8
  // target cleared to kClearPixel, with c0 of the pixel stage the colour,
  // and reads the target back.
  static constexpr std::uint32_t kDrawSize = 8;
  static constexpr std::uint32_t kClearPixel = 0xFF404040;  // ABGR
  std::vector<std::uint32_t> DrawQuad(const void* handle, const std::array<float, 4>& color) {
    const ui::vulkan::VulkanDevice& vk = device();
    const ui::vulkan::VulkanDevice::Functions& dfn = vk.functions();
    const VkDevice dev = vk.device();
    std::vector<std::uint32_t> pixels;
    VkPipeline pipeline;
    const VulkanPipelineCache::PipelineLayoutProvider* layout;
    cache_->GetPipelineAndLayoutByHandle(handle, pipeline, layout);
    EXPECT_NE(pipeline, VK_NULL_HANDLE);
    // With nothing to bind, the empty vector makes the caller's comparison with 64 pixels fail
    // without recording any commands.
    if (pipeline == VK_NULL_HANDLE || !layout) return pixels;

    VkImageCreateInfo image_info = {};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {kDrawSize, kDrawSize, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Drawn to first and then copied to the readback buffer, which needs the transfer source
    // usage.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image;
    VkDeviceMemory image_memory;
    EXPECT_TRUE(ui::vulkan::util::CreateDedicatedAllocationImage(
        &vk, image_info, ui::vulkan::util::MemoryPurpose::kDeviceLocal, image, image_memory));
    VkImageViewCreateInfo view_info = {};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = image_info.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    EXPECT_EQ(dfn.vkCreateImageView(dev, &view_info, nullptr, &view), VK_SUCCESS);

    // Constants: system, vertex float, pixel float, bool and loop, fetch.
    constexpr VkDeviceSize kSlot = 4096;
    // One buffer serves five bindings: slot i begins at 4096 * i and is bound at binding i, so the
    // vertex floats start at 4096 and the pixel floats at 8192. Vulkan allows a device to require
    // at most 256 bytes of uniform offset alignment, which 4096 satisfies.
    VkBuffer constants;
    VkDeviceMemory constants_memory;
    std::uint32_t constants_type;
    EXPECT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
        &vk, kSlot * 5, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, ui::vulkan::util::MemoryPurpose::kUpload,
        constants, constants_memory, &constants_type));
    void* mapping;
    EXPECT_EQ(dfn.vkMapMemory(dev, constants_memory, 0, VK_WHOLE_SIZE, 0, &mapping), VK_SUCCESS);
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    // Newly allocated device memory has undefined content. Zeroing all five slots gives every
    // constant that is not set below a known value, including the whole of the last two slots.
    std::memset(bytes, 0, kSlot * 5);
    using Translator = graphics::SpirvShaderTranslator;
    // Writes one system constant into slot 0 at the translator's own offset, so the test does not
    // repeat the layout of that block.
    auto put = [&](std::uint32_t index, const void* data, std::size_t size) {
      std::memcpy(bytes + Translator::kSystemConstantOffsets[index], data, size);
    };
    // The draw uses indices 0 to 3, all far below the maximum and none equal to the closing index.
    const std::uint32_t no_closing_index = 0xFFFFFFFF, index_max = 0xFFFFFF;
    // The scale has to be set explicitly: the zeros left by the memset would collapse the quad to
    // a point, while 1 keeps the corners where the vertex program puts them.
    const float ndc_scale[3] = {1.0f, 1.0f, 1.0f};
    put(Translator::kSystemConstantLineLoopClosingIndex, &no_closing_index, 4);
    put(Translator::kSystemConstantVertexIndexMax, &index_max, 4);
    put(Translator::kSystemConstantNdcScale, ndc_scale, sizeof(ndc_scale));
    // Colour outputs are scaled by their exponent bias: 1 keeps them.
    const float color_exp_bias[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    put(Translator::kSystemConstantColorExpBias, color_exp_bias, sizeof(color_exp_bias));
    // c0, c1 and c2 of QuadVertexProgram, four floats each. The program and these values produce
    // the corners together, so a change to one needs a change to the other.
    const float vertex_constants[12] = {0.5f, 0.5f, 0.5f, 0.5f, 4.0f, 2.0f, 0.0f, 0.0f,
                                        -1.0f, -1.0f, 0.0f, 1.0f};
    std::memcpy(bytes + kSlot, vertex_constants, sizeof(vertex_constants));
    std::memcpy(bytes + 2 * kSlot, color.data(), sizeof(float) * 4);
    // Upload memory need not be host coherent, so the writes are flushed before the submission.
    // vkQueueSubmit then makes them visible to the device without a barrier.
    ui::vulkan::util::FlushMappedMemoryRange(&vk, constants_memory, constants_type, 0,
                                             kSlot * 5);

    VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 5};
    VkDescriptorPoolCreateInfo pool_info = {};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool pool;
    EXPECT_EQ(dfn.vkCreateDescriptorPool(dev, &pool_info, nullptr, &pool), VK_SUCCESS);
    const VkDescriptorSetLayout constants_layout = processor_->descriptor_set_layout_constants();
    VkDescriptorSetAllocateInfo allocate_info = {};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = pool;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &constants_layout;
    VkDescriptorSet constants_set;
    EXPECT_EQ(dfn.vkAllocateDescriptorSets(dev, &allocate_info, &constants_set), VK_SUCCESS);
    // One write per binding: the bindings' stages differ.
    VkDescriptorBufferInfo buffer_infos[5];
    VkWriteDescriptorSet writes[5] = {};
    for (std::uint32_t i = 0; i < 5; ++i) {
      buffer_infos[i] = {constants, kSlot * i, kSlot};
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = constants_set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      // The write keeps a pointer into buffer_infos, which is why the infos live in an array
      // outside the loop until vkUpdateDescriptorSets has read them.
      writes[i].pBufferInfo = &buffer_infos[i];
    }
    // The set must be filled before vkCmdBindDescriptorSets is recorded: updating an ordinary
    // descriptor set that a command buffer has already bound invalidates that command buffer.
    dfn.vkUpdateDescriptorSets(dev, 5, writes, 0, nullptr);

    VkBuffer readback;
    VkDeviceMemory readback_memory;
    std::uint32_t readback_type;
    EXPECT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
        &vk, kDrawSize * kDrawSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type));

    VkCommandPoolCreateInfo command_pool_info = {};
    command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    command_pool_info.queueFamilyIndex = vk.queue_family_graphics_compute();
    VkCommandPool command_pool;
    EXPECT_EQ(dfn.vkCreateCommandPool(dev, &command_pool_info, nullptr, &command_pool),
              VK_SUCCESS);
    VkCommandBufferAllocateInfo command_info = {};
    command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    command_info.commandPool = command_pool;
    command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    command_info.commandBufferCount = 1;
    VkCommandBuffer cb;
    EXPECT_EQ(dfn.vkAllocateCommandBuffers(dev, &command_info, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    dfn.vkBeginCommandBuffer(cb, &begin);

    VkImageMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // An undefined old layout lets the driver drop the image's content, which costs nothing here
    // because the image is new and the attachment is cleared on load.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = view_info.subresourceRange;
    dfn.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
    VkRenderingAttachmentInfo attachment = {};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // 0.25 * 255 = 63.75 is stored as 64 = 0x40 and alpha 1 as 0xFF, which gives kClearPixel. The
    // two must change together.
    attachment.clearValue.color = {{0.25f, 0.25f, 0.25f, 1.0f}};
    VkRenderingInfo rendering = {};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {kDrawSize, kDrawSize}};
    rendering.layerCount = 1;
    // Dynamic rendering requires the attachments to agree with the formats the pipeline was made
    // with: colour target 0 alone and no depth, which is what kColor0Key selects.
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    dfn.vkCmdBeginRendering(cb, &rendering);
    dfn.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The position in the array is the set number: the shared memory and EDRAM set is set 0 and
    // the constants are set 1. Both are bound through the layout that the cache returned with the
    // pipeline.
    const VkDescriptorSet sets[2] = {processor_->shared_memory_and_edram_descriptor_set(),
                                     constants_set};
    dfn.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                layout->GetPipelineLayout(), 0, 2, sets, 0, nullptr);
    const VkViewport viewport = {0.0f, 0.0f, float(kDrawSize), float(kDrawSize), 0.0f, 1.0f};
    const VkRect2D scissor = {{0, 0}, {kDrawSize, kDrawSize}};
    // Dynamic state has no default in a command buffer. Whatever the pipeline leaves dynamic must
    // be recorded before the draw, even where, as with depth bias or stencil, the value makes no
    // difference to this quad.
    dfn.vkCmdSetViewport(cb, 0, 1, &viewport);
    dfn.vkCmdSetScissor(cb, 0, 1, &scissor);
    dfn.vkCmdSetDepthBias(cb, 0.0f, 0.0f, 0.0f);
    const float blend_constants[4] = {};
    dfn.vkCmdSetBlendConstants(cb, blend_constants);
    dfn.vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    dfn.vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    dfn.vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    // Four vertices as a strip make two triangles over the whole target, so the pipeline has to be
    // configured for strips, as ConfigureQuad does.
    dfn.vkCmdDraw(cb, 4, 1, 0, 0);
    dfn.vkCmdEndRendering(cb);
    // The same barrier structure is reused for the second transition. It makes the copy wait for
    // the colour writes and moves the image to the layout that the copy names.
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    dfn.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
    // The buffer row length and image height stay 0, which means tightly packed: 8 * 8 pixels of 4
    // bytes, exactly the 256 bytes of the readback buffer.
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = image_info.extent;
    dfn.vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1,
                               &copy);
    // Waiting for the fence does not by itself make device writes available to the host. This
    // barrier does so for the copied pixels.
    VkBufferMemoryBarrier host_barrier = {};
    host_barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    host_barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host_barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    host_barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host_barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host_barrier.buffer = readback;
    host_barrier.size = VK_WHOLE_SIZE;
    dfn.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                             0, nullptr, 1, &host_barrier, 0, nullptr);
    dfn.vkEndCommandBuffer(cb);

    VkFenceCreateInfo fence_info = {};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    EXPECT_EQ(dfn.vkCreateFence(dev, &fence_info, nullptr, &fence), VK_SUCCESS);
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    {
      // The enclosing scope ends the acquisition right after the submission, so the queue is not
      // held during the fence wait.
      ui::vulkan::VulkanDevice::Queue::Acquisition queue =
          vk.AcquireQueue(vk.queue_family_graphics_compute(), 0);
      EXPECT_EQ(dfn.vkQueueSubmit(queue.queue, 1, &submit, fence), VK_SUCCESS);
    }
    EXPECT_EQ(dfn.vkWaitForFences(dev, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    void* readback_mapping;
    EXPECT_EQ(dfn.vkMapMemory(dev, readback_memory, 0, VK_WHOLE_SIZE, 0, &readback_mapping),
              VK_SUCCESS);
    // Readback memory need not be coherent either. Invalidating after the fence and before the
    // memcpy makes the host see what the device wrote.
    ui::vulkan::util::InvalidateMappedMemoryRange(&vk, readback_memory, readback_type, 0,
                                                  kDrawSize * kDrawSize * 4);
    pixels.resize(kDrawSize * kDrawSize);
    std::memcpy(pixels.data(), readback_mapping, pixels.size() * 4);

    // The fence has signalled, so the device no longer uses any of these objects. Destroying the
    // pools also frees the command buffer and the descriptor set, the view goes before its image,
    // and freeing memory that is still mapped unmaps it.
    dfn.vkDestroyFence(dev, fence, nullptr);
    dfn.vkDestroyCommandPool(dev, command_pool, nullptr);
    dfn.vkDestroyBuffer(dev, readback, nullptr);
    dfn.vkFreeMemory(dev, readback_memory, nullptr);
    dfn.vkDestroyDescriptorPool(dev, pool, nullptr);
    dfn.vkDestroyBuffer(dev, constants, nullptr);
    dfn.vkFreeMemory(dev, constants_memory, nullptr);
    dfn.vkDestroyImageView(dev, view, nullptr);
    dfn.vkDestroyImage(dev, image, nullptr);
    dfn.vkFreeMemory(dev, image_memory, nullptr);
    return pixels;
  }
  // The quad's state: a strip, colour target 0 (8_8_8_8) written.
  Configured ConfigureQuad(VulkanShader::VulkanTranslation* vertex,
                           VulkanShader::VulkanTranslation* pixel) {
    return Configure(vertex, pixel, 0xF, kColor0Key, graphics::xenos::PrimitiveType::kTriangleStrip);
  }
  // Unlike Vertex it passes 0 instead of 0b1 to the modification call, and ColorPixel does the
  // same on the pixel side. The quad's program exports to register 62 alone and the colour program
  // reads just c0, so nothing passes from one stage to the other.
  VulkanShader::VulkanTranslation* QuadVertex() {
    const std::vector<std::uint32_t> words = BigEndian(QuadVertexProgram());
    VulkanShader* shader =
        cache_->LoadShader(ShaderType::kVertex, words.data(), std::uint32_t(words.size()));
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    const auto modification = cache_->GetCurrentVertexShaderModification(
        *shader, Shader::HostVertexShaderType::kVertex, 0, false);
    return static_cast<VulkanShader::VulkanTranslation*>(
        shader->GetOrCreateTranslation(modification.value));
  }
  VulkanShader::VulkanTranslation* ColorPixel() {
    const std::vector<std::uint32_t> words = BigEndian(ConstantColorProgram());
    VulkanShader* shader =
        cache_->LoadShader(ShaderType::kPixel, words.data(), std::uint32_t(words.size()));
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    const auto modification = cache_->GetCurrentPixelShaderModification(*shader, 0, 16, 0);
    return static_cast<VulkanShader::VulkanTranslation*>(
        shader->GetOrCreateTranslation(modification.value));
  }

  VulkanPipelineCache* cache_ = nullptr;
  // Not null exactly while a module made by EnsurePlaceholder is alive; a module made by the cache
  // itself is not recorded here.
  VkShaderModule own_placeholder_ = VK_NULL_HANDLE;
};

// Orange: (1, 0.5, 0, 1) as stored in 8_8_8_8 (ABGR).
constexpr std::array<float, 4> kOrange = {1.0f, 0.5f, 0.0f, 1.0f};
// Read from the top byte down: alpha 0xFF, blue 0x00, green 0x80 and red 0xFF. Green is 0.5 * 255
// = 127.5, expected as 128.
constexpr std::uint32_t kOrangePixel = 0xFF0080FF;

// Draws through one handle twice, before and after the replacement, and compares every pixel. The
// first half holds the creation back and lets EndSubmission do it; the second half leaves it to a
// running creation thread.
TEST_F(VulkanPipelineCreationTest, PlaceholderDrawsNothingThenTheRealPipelineDraws) {
  ScopedSetting async("async_shader_compilation", "true");
  ScopedSetting threads("vulkan_pipeline_creation_threads", "1");
  ScopedSetting dynamic_rendering("vulkan_dynamic_rendering", "true");
  ASSERT_TRUE(processor_->UsesDynamicRendering());
  Reinitialize();
  // The placeholder stays until the submission ends.
  Access::EndCreationThreadsKeepingThem(*cache_);
  // With the threads ended but kept, the cache still answers with a placeholder and queues the
  // real pipeline, yet nothing takes it off the queue until EndSubmission. That makes the
  // placeholder certain to be seen.
  const Configured configured = ConfigureQuad(QuadVertex(), ColorPixel());
  ASSERT_TRUE(configured.ok);
  ASSERT_TRUE(IsPlaceholder(configured.handle));
  const std::vector<std::uint32_t> before = DrawQuad(configured.handle, kOrange);
  // The placeholder's fragment shader discards every fragment, so all 64 pixels must still have
  // the clear colour.
  EXPECT_EQ(before, std::vector<std::uint32_t>(kDrawSize * kDrawSize, kClearPixel));
  cache_->EndSubmission();
  ASSERT_FALSE(IsPlaceholder(configured.handle));
  const std::vector<std::uint32_t> after = DrawQuad(configured.handle, kOrange);
  EXPECT_EQ(after, std::vector<std::uint32_t>(kDrawSize * kDrawSize, kOrangePixel));

  // With the creation thread running, it replaces the placeholder on its
  // own: this thread ends no submission while it waits.
  Reinitialize();
  ASSERT_EQ(cache_->creation_thread_count(), 1u);
  const Configured threaded = ConfigureQuad(QuadVertex(), ColorPixel());
  ASSERT_TRUE(threaded.ok);
  bool replaced = false;
  for (int i = 0; i < 20000 && !replaced; ++i) {
    // Both conditions are needed: the handle must have its real pipeline, and the cache must
    // report that no creation is still going on.
    replaced = !IsPlaceholder(threaded.handle) && !cache_->IsCreatingPipelines();
    if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(replaced);
  EXPECT_EQ(DrawQuad(threaded.handle, kOrange),
            std::vector<std::uint32_t>(kDrawSize * kDrawSize, kOrangePixel));
  cache_->EndSubmission();
}

TEST_F(VulkanPipelineCreationTest, SynchronousOrPlaceholderByDrawAndSettings) {
  struct Row {
    const char* name;
    bool async;
    const char* threads;
    bool with_pixel_shader;
    bool placeholder;
  };
  // A placeholder needs three things at once: a pixel shader, async compilation switched on and at
  // least one creation thread. Each of the first three rows takes one of them away and must be
  // created synchronously.
  const Row rows[] = {
      {"no pixel shader with async on", true, "-1", false, false},
      {"async off", false, "-1", true, false},
      {"async on without creation threads", true, "0", true, false},
      {"async on with creation threads", true, "2", true, true},
  };
  std::uint32_t constant = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting async("async_shader_compilation", row.async ? "true" : "false");
    ScopedSetting threads("vulkan_pipeline_creation_threads", row.threads);
    Reinitialize();
    // Held so that the placeholder is seen before a thread replaces it.
    Access::EndCreationThreadsKeepingThem(*cache_);
    ++constant;
    VulkanShader::VulkanTranslation* vertex = Vertex(ExportProgram(0, constant));
    VulkanShader::VulkanTranslation* pixel =
        row.with_pixel_shader ? Pixel(ExportProgram(kExportColor0, constant)) : nullptr;
    const Configured configured = Configure(vertex, pixel);
    ASSERT_TRUE(configured.ok);
    ASSERT_NE(configured.pipeline, VK_NULL_HANDLE);
    ASSERT_NE(configured.layout, nullptr);
    EXPECT_EQ(IsPlaceholder(configured.handle), row.placeholder);
    // The ended threads cannot drain the queue, so its size tells exactly whether this draw was
    // deferred.
    EXPECT_EQ(Access::creation_queue_size(*cache_), row.placeholder ? 1u : 0u);
    EXPECT_EQ(cache_->IsCreatingPipelines(), row.placeholder);
    cache_->EndSubmission();
    // After the submission ends the real pipeline is in place either way.
    EXPECT_FALSE(IsPlaceholder(configured.handle));
    EXPECT_FALSE(cache_->IsCreatingPipelines());
    EXPECT_NE(CurrentPipeline(configured.handle), VK_NULL_HANDLE);
    // A deferred draw must end with another pipeline than the one it was first given, while a
    // synchronous one keeps the same pipeline.
    EXPECT_EQ(CurrentPipeline(configured.handle) != configured.pipeline, row.placeholder);
  }
}

TEST_F(VulkanPipelineCreationTest, CreationThreadsReplaceThePlaceholder) {
  ScopedSetting async("async_shader_compilation", "true");
  ScopedSetting threads("vulkan_pipeline_creation_threads", "2");
  Reinitialize();
  ASSERT_EQ(cache_->creation_thread_count(), 2u);
  std::vector<Configured> configured;
  // Many draws queued at once keep the threads and the queue busy together.
  for (std::uint32_t i = 1; i <= 12; ++i) {
    // Each i selects another constant in both programs, which gives 12 different shader pairs and
    // so the 12 pipelines counted at the end.
    configured.push_back(Configure(Vertex(ExportProgram(0, i)), Pixel(ExportProgram(0, i))));
    ASSERT_TRUE(configured.back().ok);
  }
  Frame();
  for (const Configured& entry : configured) {
    EXPECT_FALSE(IsPlaceholder(entry.handle));
    EXPECT_NE(CurrentPipeline(entry.handle), VK_NULL_HANDLE);
  }
  EXPECT_FALSE(cache_->IsCreatingPipelines());
  EXPECT_EQ(cache_->pipeline_count(), configured.size());
}

// Uses the lookup counter to tell the fast path from a search in the map. Repeating the previous
// draw leaves the counter alone, while returning to an older state costs a lookup but no new
// pipeline.
TEST_F(VulkanPipelineCreationTest, SameStateTwiceTakesTheFastPath) {
  ScopedSetting async("async_shader_compilation", "false");
  VulkanShader::VulkanTranslation* vertex = Vertex(ExportProgram(0, 1));
  VulkanShader::VulkanTranslation* pixel = Pixel(ExportProgram(kExportColor0, 1));
  const Configured first = Configure(vertex, pixel);
  ASSERT_TRUE(first.ok);
  const std::uint64_t lookups = cache_->pipeline_lookup_count();
  EXPECT_EQ(lookups, 1u);
  const Configured second = Configure(vertex, pixel);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(cache_->pipeline_lookup_count(), lookups);
  EXPECT_EQ(second.pipeline, first.pipeline);
  EXPECT_EQ(second.layout, first.layout);
  EXPECT_EQ(second.handle, first.handle);
  EXPECT_EQ(cache_->pipeline_count(), 1u);
  // Another state, then the first again: found in the map, not made anew.
  const Configured other = Configure(vertex, pixel, 0x3);
  ASSERT_TRUE(other.ok);
  EXPECT_NE(other.pipeline, first.pipeline);
  // The fast path compares with the previous draw, which was the one with mask 0x3, so this goes
  // through the map. The counter rises from 1 to 2 for the other state and to 3 here, while the
  // pipeline count stays at 2.
  const Configured again = Configure(vertex, pixel);
  EXPECT_EQ(again.pipeline, first.pipeline);
  EXPECT_EQ(cache_->pipeline_lookup_count(), lookups + 2);
  EXPECT_EQ(cache_->pipeline_count(), 2u);
}

// The description of a draw whose inputs equal the previous draw's is the
// previous one; a change of each kind of input between two draws is seen.
TEST_F(VulkanPipelineCreationTest, RepeatedStateReusesTheDescriptionUntilAnInputChanges) {
  ScopedSetting async("async_shader_compilation", "false");
  // Clockwise triangles: the face registers count.
  processor_->WriteRegister(graphics::VGT_DRAW_INITIATOR, 4);
  processor_->WriteRegister(graphics::PA_SU_SC_MODE_CNTL, 4);
  VulkanShader::VulkanTranslation* vertex = Vertex(ExportProgram(0, 1));
  VulkanShader::VulkanTranslation* pixel = Pixel(ExportProgram(kExportColor0, 1));
  VulkanShader::VulkanTranslation* other_pixel = Pixel(ExportProgram(kExportColor0, 2));
  // Kept for comparison with each row's description. Describe does not count as a draw: the
  // Configure that follows it must not report a reuse.
  const PipelineDescription base_description = Describe(vertex, pixel);
  const Configured base = Configure(vertex, pixel);
  ASSERT_TRUE(base.ok);
  const std::uint64_t reuses = cache_->state_description_reuse_count();
  const Configured repeated = Configure(vertex, pixel);
  ASSERT_TRUE(repeated.ok);
  EXPECT_EQ(cache_->state_description_reuse_count(), reuses + 1);
  EXPECT_EQ(repeated.handle, base.handle);

  struct Row {
    const char* name;
    graphics::Register reg;  // written with value, unless reg is 0
    std::uint32_t value;
    std::uint32_t color_mask;
    graphics::xenos::PrimitiveType type;
    bool other_pixel_shader;
  };
  using graphics::xenos::PrimitiveType;
  const Row rows[] = {
      {"cull front", graphics::PA_SU_SC_MODE_CNTL, 5, 0xF, PrimitiveType::kTriangleList, false},
      {"counter-clockwise", graphics::PA_SU_SC_MODE_CNTL, 0, 0xF, PrimitiveType::kTriangleList,
       false},
      {"depth clamp", graphics::PA_CL_CLIP_CNTL, 1u << 16, 0xF, PrimitiveType::kTriangleList,
       false},
      {"blend", graphics::RB_BLENDCONTROL0, 0x00010004, 0xF, PrimitiveType::kTriangleList, false},
      {"not polygonal", graphics::VGT_DRAW_INITIATOR, 1, 0xF, PrimitiveType::kTriangleList, false},
      {"no surface pitch", graphics::RB_SURFACE_INFO, 0, 0xF, PrimitiveType::kTriangleList, false},
      {"write mask", graphics::Register(0), 0, 0x3, PrimitiveType::kTriangleList, false},
      {"topology", graphics::Register(0), 0, 0xF, PrimitiveType::kTriangleStrip, false},
      {"pixel shader", graphics::Register(0), 0, 0xF, PrimitiveType::kTriangleList, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    graphics::RegisterFile& regs = processor_->writable_registers();
    // The value is put back at the end of the row, so each row differs from the base state in a
    // single input.
    const std::uint32_t saved = row.reg ? regs[row.reg] : 0;
    // Written straight into the register file, as a test or a restored
    // snapshot may do.
    if (row.reg) regs[row.reg] = row.value;
    VulkanShader::VulkanTranslation* row_pixel = row.other_pixel_shader ? other_pixel : pixel;
    const PipelineDescription changed_description =
        Describe(vertex, row_pixel, row.color_mask, kColor0Key, row.type);
    // Makes sure the row really changes the description; otherwise the reuse checks below would
    // prove nothing about this input.
    ASSERT_FALSE(changed_description == base_description);
    const std::uint64_t before = cache_->state_description_reuse_count();
    const Configured changed = Configure(vertex, row_pixel, row.color_mask, kColor0Key, row.type);
    ASSERT_TRUE(changed.ok);
    EXPECT_EQ(cache_->state_description_reuse_count(), before);
    EXPECT_NE(changed.handle, base.handle);
    const Configured again = Configure(vertex, row_pixel, row.color_mask, kColor0Key, row.type);
    // The changed state is now the previous draw's, so repeating it counts one reuse and gives the
    // same handle.
    EXPECT_EQ(cache_->state_description_reuse_count(), before + 1);
    EXPECT_EQ(again.handle, changed.handle);
    // Back to the first state: its own pipeline again.
    if (row.reg) regs[row.reg] = saved;
    const Configured back = Configure(vertex, pixel);
    // Returning to the base state is a change again, so the counter stays where it was. The handle
    // still equals the first one, because the pipeline is found among those already made.
    EXPECT_EQ(cache_->state_description_reuse_count(), before + 1);
    EXPECT_EQ(back.handle, base.handle);
  }
}

TEST_F(VulkanPipelineCreationTest, UnbuildableDrawsAreRefused) {
  LogCapture log;
  VulkanShader::VulkanTranslation* vertex = Vertex(ExportProgram(0, 1));
  VulkanShader::VulkanTranslation* pixel = Pixel(ExportProgram(kExportColor0, 1));
  const Configured fan = Configure(vertex, pixel, 0xF, kColor0Key,
                                   graphics::xenos::PrimitiveType::kTriangleFan);
  EXPECT_FALSE(fan.ok);
  EXPECT_EQ(fan.pipeline, VK_NULL_HANDLE);
  EXPECT_EQ(fan.handle, nullptr);
  EXPECT_EQ(cache_->pipeline_count(), 0u);
  // Either message is accepted, but together they must appear exactly once, so a refused draw is
  // reported and not reported twice.
  EXPECT_EQ(log.Count(spdlog::level::err, "GetCurrentStateDescription failed") +
                log.Count(spdlog::level::err, "pipeline_requirements_not_met"),
            1);
  // No vertex shader.
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VulkanPipelineCache::PipelineLayoutProvider* layout = nullptr;
  // Calls the cache directly and leaves out the handle argument, which ConfigurePipeline allows.
  // The outputs start as null and must still be null after the refusal.
  EXPECT_FALSE(cache_->ConfigurePipeline(nullptr, pixel, Triangles(), 0, 0xF, kColor0Key,
                                         pipeline, layout));
  EXPECT_EQ(pipeline, VK_NULL_HANDLE);
  EXPECT_EQ(cache_->pipeline_count(), 0u);
}

TEST_F(VulkanPipelineCreationTest, QueuedPipelinesAreCreatedByPriority) {
  ScopedSetting async("async_shader_compilation", "true");
  ScopedSetting threads("vulkan_pipeline_creation_threads", "1");
  Reinitialize();
  Access::EndCreationThreadsKeepingThem(*cache_);
  // Bits 3 and 4 of the key: colour targets 0 and 1.
  constexpr std::uint32_t kTwoTargetsKey = (1u << 3) | (1u << 4);
  struct Row {
    const char* name;
    std::vector<std::uint32_t> exports;
    std::uint32_t color_mask;
    std::uint32_t priority;
  };
  // Every shader writes both targets of the render pass. Queued lowest
  // first, so the order of creation is the queue's own.
  const Row rows[] = {
      {"targets masked", {kExportColor0, kExportColor1}, 0x00, 0},
      {"targets masked, depth written", {kExportColor0, kExportColor1, kExportDepth}, 0x00, 1},
      {"target 1 written", {kExportColor0, kExportColor1}, 0xF0, 2},
      {"target 0 written", {kExportColor0, kExportColor1}, 0xFF, 3},
  };
  // Indexed by priority rather than by the order of queueing, so that the expected order can be
  // read backwards from this vector.
  std::vector<VkPipeline> placeholders(4);
  VulkanShader::VulkanTranslation* vertex = Vertex(ExportProgram(0, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VulkanShader::VulkanTranslation* pixel = Pixel(ExportProgram(row.exports, 1));
    // Checks the shader traits behind the row: depth is written in the row of priority 1 and both
    // targets are exported in every row. What separates the remaining rows is the colour mask.
    ASSERT_EQ(pixel->shader().writes_depth(), row.priority == 1);
    ASSERT_EQ(pixel->shader().writes_color_targets(), 0b11u);
    const Configured configured = Configure(vertex, pixel, row.color_mask, kTwoTargetsKey);
    ASSERT_TRUE(configured.ok);
    ASSERT_TRUE(IsPlaceholder(configured.handle));
    placeholders[row.priority] = configured.pipeline;
  }
  ASSERT_EQ(Access::creation_queue_size(*cache_), 4u);
  // The creation threads have ended, so the queue is emptied here one pipeline at a time and the
  // order of creation is repeatable.
  cache_->EndSubmission();
  // Each real pipeline retires its placeholder as it is made.
  const auto retired = Access::retired_pipelines(*cache_);
  ASSERT_EQ(retired.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Priority 3 must come out first: retired[0] is placeholders[3], retired[1] is placeholders[2]
    // and so on down to placeholders[0].
    EXPECT_EQ(retired[i].second, placeholders[3 - i]);
  }
}

TEST_F(VulkanPipelineCreationTest, ReplacedPlaceholdersGoOnceTheirSubmissionCompleted) {
  ScopedSetting async("async_shader_compilation", "true");
  ScopedSetting threads("vulkan_pipeline_creation_threads", "1");
  Reinitialize();
  // An open submission is needed so that the retired placeholder has a submission number to be
  // tagged with; first holds that number and second the pipeline.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const std::uint64_t submission = processor_->GetCurrentSubmission();
  const Configured first = Configure(Vertex(ExportProgram(0, 1)), Pixel(ExportProgram(0, 1)));
  ASSERT_TRUE(first.ok);
  // The pipeline cache's part of ending the submission waits for the
  // creation, which retires the placeholder with this submission's number.
  ASSERT_TRUE(processor_->EndSubmission(false));
  EXPECT_FALSE(IsPlaceholder(first.handle));
  auto retired = Access::retired_pipelines(*cache_);
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].first, submission);
  // A fast creation thread may have replaced it before the draw was given
  // its pipeline; either way the retired one is not the current one.
  EXPECT_NE(retired[0].second, VK_NULL_HANDLE);
  EXPECT_NE(retired[0].second, CurrentPipeline(first.handle));

  // It outlived the end of the submission that tagged it (N had not been
  // submitted then, let alone completed); once N is known complete the next
  // end destroys it.
  processor_->CheckSubmissionFenceAndDeviceLoss(submission);
  ASSERT_GE(processor_->GetCompletedSubmission(), submission);
  // Knowing that the submission completed destroys nothing by itself; the entry goes when Frame
  // ends the next submission.
  EXPECT_EQ(Access::retired_pipelines(*cache_).size(), 1u);
  Frame();
  EXPECT_TRUE(Access::retired_pipelines(*cache_).empty());

  // One replaced and never completed goes at Shutdown (validation reports a
  // pipeline left behind when the device is destroyed).
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const Configured second = Configure(Vertex(ExportProgram(0, 2)), Pixel(ExportProgram(0, 2)));
  ASSERT_TRUE(second.ok);
  // Ends the submission for the cache alone. The processor's submission stays open and cannot
  // complete, so the placeholder is still retired when Shutdown comes.
  cache_->EndSubmission();
  ASSERT_EQ(Access::retired_pipelines(*cache_).size(), 1u);
  // These are the first steps of Reinitialize done by hand, so that the state between Shutdown and
  // Initialize can be examined. The last Initialize gives TearDown an initialized cache again.
  ReleaseOwnPlaceholder();
  cache_->Shutdown();
  EXPECT_TRUE(Access::retired_pipelines(*cache_).empty());
  EXPECT_EQ(cache_->pipeline_count(), 0u);
  ASSERT_TRUE(cache_->Initialize());
}

TEST_F(VulkanPipelineCreationTest, DynamicRenderingFormatsSkipUnusedTargets) {
  const VulkanRenderTargetCache& targets = *processor_->render_target_cache();
  ASSERT_EQ(targets.GetPath(), VulkanRenderTargetCache::Path::kHostRenderTargets);
  using graphics::xenos::ColorRenderTargetFormat;
  struct Row {
    const char* name;
    std::uint32_t key;
    // One more than the highest target in use, with gaps given as VK_FORMAT_UNDEFINED. In the last
    // row bits 3 and 5 name targets 0 and 2, so the count is 3 and color[1] is undefined.
    std::uint32_t color_count;
    VkFormat color[4];
    bool depth;
  };
  // The format of target 1 begins at bit 12 of the key. Keys without format bits, as in the last
  // row, give VK_FORMAT_R8G8B8A8_UNORM for their targets.
  const std::uint32_t float16_in_1 = std::uint32_t(ColorRenderTargetFormat::k_16_16_16_16_FLOAT)
                                     << 12;
  const Row rows[] = {
      {"nothing", 0, 0, {}, false},
      {"only target 1", (1u << 4) | float16_in_1, 2,
       {VK_FORMAT_UNDEFINED, VK_FORMAT_R16G16B16A16_SFLOAT}, false},
      {"targets 0 and 2 with depth", (1u << 2) | (1u << 3) | (1u << 5), 3,
       {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UNORM}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto formats = graphics::vulkan::internal::GetPipelineRenderingFormats(row.key, targets);
    ASSERT_EQ(formats.color_count, row.color_count);
    for (std::uint32_t i = 0; i < row.color_count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(formats.color[i], row.color[i]);
    }
    EXPECT_EQ(formats.depth_stencil != VK_FORMAT_UNDEFINED, row.depth);
  }

  // A pipeline for only target 1 is made without a render pass; the
  // validation layer checks its formats against its blend state and its
  // shader's outputs (made at once: the placeholder writes target 0).
  ScopedSetting dynamic_rendering("vulkan_dynamic_rendering", "true");
  ScopedSetting async("async_shader_compilation", "false");
  ASSERT_TRUE(device().properties().dynamicRendering);
  ASSERT_TRUE(processor_->UsesDynamicRendering());
  // The shader's export, the write mask 0xF0 and bit 4 of the key all name target 1, leaving
  // target 0 as an unused gap before it.
  const Configured configured =
      Configure(Vertex(ExportProgram(0, 1)), Pixel(ExportProgram(kExportColor1, 1)), 0xF0,
                (1u << 4) | float16_in_1);
  EXPECT_TRUE(configured.ok);
  EXPECT_NE(configured.pipeline, VK_NULL_HANDLE);
}

TEST_F(VulkanPipelineCreationTest, CreationThreadCountFollowsTheSettingAndProcessors) {
  struct Row {
    const char* name;
    const char* setting;
    std::uint32_t processors;
    std::size_t threads;
  };
  // A setting above the processor count is cut to it: 20 on eight gives 8. A setting of -1 derives
  // the number from the processors: 8 give 6, 1 still gives 1, and an unknown count, reported as
  // 0, gives 4.
  const Row rows[] = {
      {"none", "0", 8, 0},          {"five on eight", "5", 8, 5}, {"twenty on eight", "20", 8, 8},
      {"auto on eight", "-1", 8, 6}, {"auto on one", "-1", 1, 1}, {"auto on unknown", "-1", 0, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting threads("vulkan_pipeline_creation_threads", row.setting);
    // Set before Reinitialize, because Initialize is where the cache asks for the count and starts
    // its threads.
    processor_count_for_test = row.processors;
    Access::SetLogicalProcessorCount(*cache_, &TestProcessorCount);
    Reinitialize();
    EXPECT_EQ(cache_->creation_thread_count(), row.threads);
  }
}

// Adds the persistent storage below a temporary folder. Tests write or read the two files with the
// builders, and compare whole files byte for byte after the storage is shut down or the writer is
// known to have caught up.
class VulkanPipelineStorageTest : public VulkanPipelineCreationTest {
 protected:
  static constexpr std::uint32_t kTitle = 0x5A5A0001;
  std::filesystem::path Folder() const { return temp_.path() / "shaders" / "shareable"; }
  // The storage for the other render target path has a different file name, which interlock
  // selects; both files share the folder and the title.
  std::filesystem::path PipelineFile(bool interlock = false) const {
    return Folder() / graphics::vulkan::internal::GetPipelineStorageFileName(kTitle, interlock);
  }
  std::filesystem::path ShaderFile() const {
    return Folder() / graphics::vulkan::internal::GetShaderStorageFileName(kTitle);
  }
  // Tests read the shader and pipeline counts straight after this call, so they rely on the stored
  // content having been loaded by the time it returns.
  void Open() { cache_->InitializeShaderStorage(temp_.path(), kTitle, true); }
  // Copies the description's raw bytes as they appear in a stored record. A description compared
  // this way must have a known value in every byte.
  static PipelineStorageBuilder::VulkanDescription Bytes60(const PipelineDescription& d) {
    PipelineStorageBuilder::VulkanDescription bytes;
    std::memcpy(bytes.data(), &d, sizeof(d));
    return bytes;
  }
  static PipelineDescription UnknownShaders(std::uint64_t vertex_hash) {
    PipelineDescription description;
    // The whole object is cleared rather than just its members, because its raw bytes end up in
    // the expected file.
    std::memset(&description, 0, sizeof(description));
    // The hash belongs to no loaded shader, so the record is valid in the file but no pipeline can
    // be made from it.
    description.vertex_shader_hash = vertex_hash;
    description.render_pass_key = kColor0Key;
    description.primitive_topology = 3;
    return description;
  }

  // Destroyed with the fixture object, hence after TearDown has shut the cache down.
  TempDir temp_;
};

TEST_F(VulkanPipelineStorageTest, FilesAreStartedAnewOrCutAfterTheirLastGoodRecord) {
  ASSERT_EQ(processor_->render_target_cache()->GetPath(),
            VulkanRenderTargetCache::Path::kHostRenderTargets);
  const PipelineDescription a = UnknownShaders(0xA), b = UnknownShaders(0xB),
                            c = UnknownShaders(0xC);
  // This description and the next are intact records with a state the cache counts as unsupported.
  // They must stay in the file, without any attempt to create them.
  PipelineDescription unsupported = UnknownShaders(0xD);
  unsupported.polygon_mode = 3;
  PipelineDescription memexport = UnknownShaders(0xE);
  memexport.vertex_shader_modification = std::uint64_t(8) << 32;
  const Bytes fresh = PipelineStorageBuilder::Vulkan(0).Build();
  const Bytes three = PipelineStorageBuilder::Vulkan(0).Add(Bytes60(a)).Add(Bytes60(b)).Add(Bytes60(c)).Build();
  // written is put in the file before opening and expected is what must remain after closing. A
  // null filtering_line means that no filtering message may be logged, which holds for a fresh
  // start and for a torn tail of 10 bytes.
  struct Row {
    const char* name;
    bool write;
    Bytes written;
    Bytes expected;
    const char* filtering_line;
  };
  // Reading ends at the first record with a wrong hash. In the row with the bad record in the
  // middle, a is kept, while b and the intact c after it are both dropped, hence 1 kept and 2
  // corrupted.
  const Row rows[] = {
      {"missing file", false, {}, fresh, nullptr},
      {"header alone", true, fresh, fresh, nullptr},
      {"three records and a torn tail", true,
       PipelineStorageBuilder::Vulkan(0).Add(Bytes60(a)).Add(Bytes60(b)).Add(Bytes60(c)).Build(
           Bytes(10, 0xEE)),
       three, nullptr},
      {"other path", true, PipelineStorageBuilder::Vulkan(1).Add(Bytes60(a)).Build(), fresh,
       nullptr},
      {"other version", true, PipelineStorageBuilder::Vulkan(0, 1).Add(Bytes60(a)).Build(), fresh,
       nullptr},
      {"wrong hash in the middle", true,
       PipelineStorageBuilder::Vulkan(0).Add(Bytes60(a)).Add(Bytes60(b), true).Add(Bytes60(c)).Build(),
       PipelineStorageBuilder::Vulkan(0).Add(Bytes60(a)).Build(),
       "kept 1 descriptions (skipped 0 unsupported, 2 corrupted)"},
      {"unsupported records stay", true,
       PipelineStorageBuilder::Vulkan(0).Add(Bytes60(unsupported)).Add(Bytes60(memexport)).Build(),
       PipelineStorageBuilder::Vulkan(0).Add(Bytes60(unsupported)).Add(Bytes60(memexport)).Build(),
       "kept 0 descriptions (skipped 2 unsupported, 0 corrupted)"},
  };
  // A file of the other path beside it is never opened.
  const Bytes interlock_file = PipelineStorageBuilder::Vulkan(1).Add(Bytes60(a)).Build(Bytes(3, 1));
  WriteBytes(PipelineFile(true), interlock_file);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(PipelineFile());
    if (row.write) WriteBytes(PipelineFile(), row.written);
    LogCapture log;
    Open();
    ASSERT_TRUE(cache_->is_shader_storage_open());
    // Closing the storage first means that the files are complete when they are compared.
    cache_->ShutdownShaderStorage();
    EXPECT_EQ(ReadBytes(PipelineFile()), row.expected);
    EXPECT_EQ(ReadBytes(ShaderFile()), ShaderStorageBuilder().Build());
    if (row.filtering_line) {
      EXPECT_EQ(log.Count(row.filtering_line), 1);
    } else {
      EXPECT_EQ(log.Count("Pipeline storage filtering"), 0);
    }
    // Records naming no loaded shader are not created; unsupported ones are
    // not even tried.
    EXPECT_EQ(log.Count("Creating graphics pipeline state"), 0);
    // The hashes are logged as 16 hexadecimal digits; D and E are those of the two unsupported
    // records.
    EXPECT_EQ(log.Count("vertex_shader_not_found (vs=000000000000000D"), 0);
    EXPECT_EQ(log.Count("vertex_shader_not_found (vs=000000000000000E"), 0);
    EXPECT_EQ(cache_->pipeline_count(), 0u);
  }
  // This file ends in 3 stray bytes, which opening it would have cut off, so equality shows that
  // it was left alone.
  EXPECT_EQ(ReadBytes(PipelineFile(true)), interlock_file);
}

TEST_F(VulkanPipelineStorageTest, StoredShadersLoadUntilTheFirstBadRecord) {
  const std::vector<std::uint32_t> vertex = ExportProgram(0, 1);
  const std::vector<std::uint32_t> pixel = ExportProgram(kExportColor0, 1);
  // Three records but two different shaders: the flag is false for a vertex shader and true for a
  // pixel shader.
  ShaderStorageBuilder twice;
  twice.Add(false, vertex).Add(false, vertex).Add(true, pixel);
  const Bytes whole = twice.Build();
  struct Row {
    const char* name;
    Bytes written;
    std::size_t shaders;
    Bytes expected;
  };
  // A repeated record stays in the file and is loaded once, so the whole file gives 2 shaders.
  // Without its last 2 bytes the pixel record is dropped entirely, leaving two vertex records and
  // 1 shader. A header that is not recognized starts the file anew with no shaders.
  const Row rows[] = {
      {"two records of one shader", whole, 2, whole},
      {"short last record", Bytes(whole.begin(), whole.end() - 2), 1,
       ShaderStorageBuilder().Add(false, vertex).Add(false, vertex).Build()},
      {"foreign header", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, ShaderStorageBuilder().Build()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the shaders of the previous row, which would otherwise be included in shader_count.
    Reinitialize();
    WriteBytes(ShaderFile(), row.written);
    Open();
    cache_->ShutdownShaderStorage();
    EXPECT_EQ(cache_->shader_count(), row.shaders);
    EXPECT_EQ(ReadBytes(ShaderFile()), row.expected);
  }
}

TEST_F(VulkanPipelineStorageTest, FolderThatCannotBeMadeLeavesStorageClosed) {
  LogCapture log;
  // A file where the folder should be.
  WriteBytes(temp_.path() / "shaders", Bytes{1});
  Open();
  EXPECT_FALSE(cache_->is_shader_storage_open());
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Failed to create the shareable shader storage directory, persistent "
                      "shader storage will be disabled"),
            1);
  // The cache works on without storage.
  const Configured configured = Configure(Vertex(ExportProgram(0, 1)), nullptr);
  // A draw without a pixel shader is created synchronously, so success here means that a pipeline
  // was really made while the storage was closed.
  EXPECT_TRUE(configured.ok);
}

TEST_F(VulkanPipelineStorageTest, WrittenAsUsedAndCreatedAgainOnReopening) {
  using graphics::xenos::PrimitiveType;
  struct Row {
    const char* name;
    const char* threads;
  };
  const Row rows[] = {{"creation threads", "3"}, {"no creation thread", "0"}};
  // DrawQuad renders without a render pass object, so the pipelines it is given must be made for
  // dynamic rendering.
  ScopedSetting dynamic_rendering("vulkan_dynamic_rendering", "true");
  ASSERT_TRUE(processor_->UsesDynamicRendering());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting threads("vulkan_pipeline_creation_threads", row.threads);
    ScopedSetting async("async_shader_compilation", "true");
    Reinitialize();
    // Each row starts without files; the previous row closed its storage at its end.
    std::filesystem::remove_all(temp_.path() / "shaders");
    Open();
    ASSERT_TRUE(cache_->is_shader_storage_open());
    VulkanShader::VulkanTranslation* vertex = QuadVertex();
    VulkanShader::VulkanTranslation* pixel = ColorPixel();
    // Four draws follow with two different states: mask 0xF twice, then 0x3, then 0xF again. The
    // last one is not the previous draw's state, so it checks that a pipeline found in the map is
    // not stored a second time.
    const Configured first = ConfigureQuad(vertex, pixel);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(ConfigureQuad(vertex, pixel).ok);
    ASSERT_TRUE(
        Configure(vertex, pixel, 0x3, kColor0Key, PrimitiveType::kTriangleStrip).ok);
    ASSERT_TRUE(ConfigureQuad(vertex, pixel).ok);
    // Lets the deferred pipelines be created, so that the handle gives the real pipeline for the
    // reference image below.
    Frame();
    const std::vector<std::uint32_t> image = DrawQuad(first.handle, kOrange);
    ASSERT_EQ(image, std::vector<std::uint32_t>(kDrawSize * kDrawSize, kOrangePixel));

    // Each shader once, in the guest's byte order; each new description
    // once, whether made at once or with a placeholder.
    const Bytes shaders = ShaderStorageBuilder()
                              .Add(false, QuadVertexProgram())
                              .Add(true, ConstantColorProgram())
                              .Build();
    // The records are expected in the order of first use: mask 0xF, then 0x3.
    const Bytes pipelines =
        PipelineStorageBuilder::Vulkan(0)
            .Add(Bytes60(Describe(vertex, pixel, 0xF, kColor0Key, PrimitiveType::kTriangleStrip)))
            .Add(Bytes60(Describe(vertex, pixel, 0x3, kColor0Key, PrimitiveType::kTriangleStrip)))
            .Build();
    // The storage is still open and its writer works in the background, so the test waits for the
    // full sizes before it reads.
    ASSERT_TRUE(AwaitFileSize(ShaderFile(), shaders.size()));
    ASSERT_TRUE(AwaitFileSize(PipelineFile(), pipelines.size()));
    EXPECT_EQ(ReadBytes(ShaderFile()), shaders);
    EXPECT_EQ(ReadBytes(PipelineFile()), pipelines);

    // A new context opening the storage makes both pipelines before any
    // draw, and the draw finds its pipeline ready and draws the same image.
    Reinitialize();
    ASSERT_EQ(cache_->pipeline_count(), 0u);
    LogCapture log;
    Open();
    EXPECT_EQ(log.Count(spdlog::level::info,
                        "Created 2 graphics pipelines from Vulkan storage (2 requested)"),
              1);
    EXPECT_EQ(cache_->shader_count(), 2u);
    EXPECT_EQ(cache_->pipeline_count(), 2u);
    EXPECT_FALSE(cache_->IsCreatingPipelines());
    // Drops the messages of the creations made while opening, so that the count below concerns the
    // draw alone.
    log.Clear();
    // The shaders are requested again because the earlier translations went with the Reinitialize.
    // The same microcode leads to the stored pipeline, so even with async compilation on there is
    // no placeholder and nothing is queued.
    const Configured reopened = ConfigureQuad(QuadVertex(), ColorPixel());
    ASSERT_TRUE(reopened.ok);
    EXPECT_FALSE(IsPlaceholder(reopened.handle));
    EXPECT_EQ(log.Count("Creating graphics pipeline state"), 0);
    EXPECT_EQ(Access::creation_queue_size(*cache_), 0u);
    EXPECT_EQ(cache_->pipeline_count(), 2u);
    EXPECT_EQ(DrawQuad(reopened.handle, kOrange), image);
    Frame();
    cache_->ShutdownShaderStorage();
    // Loaded from the reopened file: nothing is written again.
    EXPECT_EQ(ReadBytes(ShaderFile()), shaders);
    EXPECT_EQ(ReadBytes(PipelineFile()), pipelines);
  }
}

}  // namespace
}  // namespace qel::test
