// The draw's descriptor sets on lavapipe with validation on: constant
// buffer uploads, transient constants and texture sets, their reuse within
// a frame, push descriptors and the bind commands.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/shader.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/scoped_setting.h"
#include "vulkan_fixture.h"

namespace {

namespace gpu = qel::graphics;
using gpu::SpirvShader;
using gpu::vulkan::DeferredCommandBuffer;
using gpu::vulkan::VulkanShader;
using qel::test::DecodeDeferredCommands;
using qel::test::DeferredCommand;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;

constexpr std::uint32_t Id(Command command) { return std::uint32_t(command); }

// A bind command: first set and set count.
struct Bind {
  std::uint32_t first;
  std::uint32_t count;
  bool operator==(const Bind&) const = default;
};

// Walks the recorded word stream in order and keeps only the descriptor set binds, so the result
// compares both the ranges and their order. The offsets come from the argument struct itself, so a
// reordered field does not break the decoding.
std::vector<Bind> Binds(const DeferredCommandBuffer& buffer) {
  std::vector<Bind> binds;
  for (const DeferredCommand& command : DecodeDeferredCommands(buffer.words()).commands) {
    if (command.id != Id(Command::kVkBindDescriptorSets)) continue;
    using Args = DeferredCommandBuffer::ArgsVkBindDescriptorSets;
    binds.push_back({command.At<std::uint32_t>(offsetof(Args, first_set)),
                     command.At<std::uint32_t>(offsetof(Args, descriptor_set_count))});
  }
  return binds;
}

// Adds the comparison as 0 or 1 for each decoded command; an empty buffer gives 0.
std::size_t CountCommands(const DeferredCommandBuffer& buffer, Command id) {
  std::size_t count = 0;
  for (const DeferredCommand& command : DecodeDeferredCommands(buffer.words()).commands) {
    count += command.id == Id(id);
  }
  return count;
}

// The tests call UpdateBindings directly, without PM4 packets or a real draw, and then inspect the
// deferred command buffer and the processor's counters. A test calls Start, makes shaders and
// samplers, makes a layout current with UseLayout and then updates. The counts given to UseLayout
// have to match those the shaders were made with.
class DrawBindingsTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  // The order matters. The recorded commands are dropped before the submission ends, so nothing
  // that names a test's samplers is executed. The queue is then awaited, the samplers are
  // destroyed while the device still exists, and only then does the context go. The looped tests
  // have already shut their context down by this point, but their samplers are still destroyed
  // here.
  void TearDown() override {
    if (processor_ && processor_->GetVulkanDevice()) {
      if (processor_->shared_memory()) {
        processor_->deferred_command_buffer().Reset();
        if (processor_->submission_open()) processor_->EndSubmission(true);
        processor_->AwaitAllQueueOperationsCompletion();
      }
      const auto& device = *processor_->GetVulkanDevice();
      for (VkSampler sampler : samplers_) {
        device.functions().vkDestroySampler(device.device(), sampler, nullptr);
      }
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }
  // The final reset drops whatever the setup recorded, so that later checks for an empty buffer or
  // an exact list of binds see only what the test caused. A failed ASSERT here returns from Start
  // alone, not from the test that called it.
  void Start() {
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_TRUE(processor_->BeginSubmission(true));
    processor_->deferred_command_buffer().Reset();
  }
  // A shader of its own ucode (distinct seeds give distinct shaders) with
  // the given number of 2D texture bindings, fetch constants 0, 1, ...
  VulkanShader* MakeShader(gpu::xenos::ShaderType type, std::uint32_t seed,
                           std::uint32_t texture_count, std::uint32_t sampler_count = 0) {
    // The seed changes the first two words: seed 2 gives {2, 0x1236, 0x5678}. Two shaders of one
    // test therefore need different seeds.
    const std::uint32_t ucode[3] = {seed, 0x1234 + seed, 0x5678};
    auto* shader = static_cast<VulkanShader*>(processor_->LoadShader(type, 0x1000, ucode, 3));
    // Callers assert on the pointer, as a null shader would otherwise be dereferenced further on.
    if (!shader) return nullptr;
    std::vector<SpirvShader::TextureBinding> textures;
    for (std::uint32_t i = 0; i < texture_count; ++i) {
      SpirvShader::TextureBinding binding = {};
      binding.fetch_constant = i;
      binding.dimension = std::uint32_t(gpu::xenos::FetchOpDimension::k2D);
      textures.push_back(binding);
    }
    // Samplers use fetch constants 0, 1, ... like the textures, so sampler i belongs to the same
    // fetch constant as texture i.
    std::vector<SpirvShader::SamplerBinding> samplers(sampler_count);
    for (std::uint32_t i = 0; i < sampler_count; ++i) samplers[i].fetch_constant = i;
    // The bindings are handed to the shader directly instead of coming from its ucode, which is
    // why the ucode words need not form a meaningful program.
    shader->PublishBindings(std::move(textures), std::move(samplers));
    return shader;
  }
  // Tests that need two distinct samplers pass different biases: Vulkan may return the same handle
  // for two samplers with equal create infos, which would make a comparison of bindings
  // meaningless.
  VkSampler MakeSampler(float lod_bias) {
    const auto& device = *processor_->GetVulkanDevice();
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.mipLodBias = lod_bias;
    VkSampler sampler = VK_NULL_HANDLE;
    EXPECT_EQ(device.functions().vkCreateSampler(device.device(), &info, nullptr, &sampler),
              VK_SUCCESS);
    // Stored even when creation failed; destroying a null handle does nothing in Vulkan.
    samplers_.push_back(sampler);
    return sampler;
  }
  // Makes the layout of the counts current.
  void UseLayout(std::uint32_t pixel_textures, std::uint32_t pixel_samplers,
                 std::uint32_t vertex_textures, std::uint32_t vertex_samplers) {
    // The pixel counts come before the vertex counts, the reverse of the shader order in
    // UpdateBindings.
    const auto* layout = processor_->GetPipelineLayout(pixel_textures, pixel_samplers,
                                                       vertex_textures, vertex_samplers);
    ASSERT_NE(layout, nullptr);
    // No pipeline is needed, since the tests stop at the bindings and never record a draw; only
    // the layout matters.
    processor_->BindGuestGraphicsPipeline(VK_NULL_HANDLE, layout);
  }

  // Owned by the fixture and kept until TearDown, because descriptor sets of the open submission
  // may still refer to them.
  std::vector<VkSampler> samplers_;
};

TEST_F(DrawBindingsTest, ARepeatedDrawUploadsWritesAndBindsNothing) {
  // Without reuse every draw with textures writes new texture sets.
  ScopedSetting reuse("vulkan_reuse_transient_texture_descriptors", "true");
  Start();
  VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 1, 0);
  VulkanShader* pixel = MakeShader(gpu::xenos::ShaderType::kPixel, 2, 1, 1);
  ASSERT_TRUE(vertex && pixel);
  // False selects the pixel stage, the only one with a sampler here.
  processor_->SetCurrentSamplers(false, {MakeSampler(0.0f)});
  UseLayout(1, 1, 0, 0);
  auto& buffer = processor_->deferred_command_buffer();
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  // One bit for each of the five constant buffers, bindings 0 to 4.
  EXPECT_EQ(processor_->constant_buffers_up_to_date(), 0x1Fu);
  const std::uint64_t writes = processor_->draw_descriptor_update_calls();
  EXPECT_EQ(writes, 1u);
  EXPECT_FALSE(Binds(buffer).empty());
  // Copies, not references, so the ranges of the first draw can be compared after later updates.
  // Buffer 4 is the one made stale below, and buffer 0 is the control that must stay where it is.
  const VkDescriptorBufferInfo infos[2] = {processor_->constant_buffer_info(0),
                                           processor_->constant_buffer_info(4)};
  buffer.Reset();
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(processor_->draw_descriptor_update_calls(), writes);
  // No new upload: the same buffer ranges.
  EXPECT_EQ(processor_->constant_buffer_info(0).offset, infos[0].offset);
  EXPECT_EQ(processor_->constant_buffer_info(4).offset, infos[1].offset);
  // A stale fetch constant buffer: one upload, a new constants set, its bind.
  processor_->SetUpToDate(0x0F);
  // 0x0F is 0x1F without bit 4, so only buffer 4 has to be uploaded again, while buffers 0 to 3
  // still count as current.
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  EXPECT_EQ(processor_->draw_descriptor_update_calls(), writes + 1);
  EXPECT_NE(processor_->constant_buffer_info(4).offset, infos[1].offset);
  EXPECT_EQ(processor_->constant_buffer_info(0).offset, infos[0].offset);
  // With push descriptors the constants go through a push command, so there would be no bind of
  // set 1 to look for.
  if (!processor_->uses_push_descriptors()) {
    EXPECT_EQ(Binds(buffer), (std::vector<Bind>{{1, 1}}));
  }
}

TEST_F(DrawBindingsTest, BufferSizesAndAVertexShaderWithoutFloatConstants) {
  Start();
  VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 3, 0);
  ASSERT_NE(vertex, nullptr);
  // A precondition of the sizes below: the shader must really have no float constants.
  ASSERT_EQ(vertex->constant_register_map().float_count, 0u);
  UseLayout(0, 0, 0, 0);
  ASSERT_TRUE(processor_->UpdateBindings(vertex, nullptr));
  // Bindings 1 and 2 keep 16 bytes, the size of one four-float constant, though the vertex shader
  // reads none and there is no pixel shader; a Vulkan buffer descriptor needs a range above zero.
  // The last size is the fetch constants: 96 vertex fetch constants of two dwords, 96 * 2 * 4 =
  // 768 bytes.
  const VkDeviceSize expected[5] = {512, 16, 16, 160, 768};
  for (std::uint32_t binding = 0; binding < 5; ++binding) {
    SCOPED_TRACE(binding);
    EXPECT_EQ(processor_->constant_buffer_info(binding).range, expected[binding]);
    EXPECT_NE(processor_->constant_buffer_info(binding).buffer, VkBuffer(VK_NULL_HANDLE));
  }
  // Without textures only sets 0 and 1 are needed.
  EXPECT_EQ(processor_->descriptor_sets_bound(), 0b11u);
}

TEST_F(DrawBindingsTest, PixelOnlyTexturesBindTwoRuns) {
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "sets");
    // Set before Start, because the context is created anew in each round and has to see the
    // setting then.
    ScopedSetting setting("vulkan_push_constants_descriptors", push ? "true" : "false");
    Start();
    ASSERT_EQ(processor_->uses_push_descriptors(), push);
    VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 4, 0);
    VulkanShader* pixel = MakeShader(gpu::xenos::ShaderType::kPixel, 5, 2, 1);
    ASSERT_TRUE(vertex && pixel);
    processor_->SetCurrentSamplers(false, {MakeSampler(0.0f)});
    UseLayout(2, 1, 0, 0);
    ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
    const auto& buffer = processor_->deferred_command_buffer();
    // Pushed, set 1 leaves sets 0 and 3 to bind apart.
    EXPECT_EQ(CountCommands(buffer, Command::kVkPushDescriptorSet), push ? 1u : 0u);
    // Nothing uses set 2, as the vertex shader has no textures, and that gap splits the binds.
    // Without push the runs are sets 0-1 and set 3, {0, 2} and {3, 1}; with push the first shrinks
    // to {0, 1}.
    const std::vector<Bind> expected = {{0, push ? 1u : 2u}, {3, 1}};
    EXPECT_EQ(Binds(buffer), expected);
    // Bits 0, 1 and 3. A pushed set 1 counts as bound too, so the mask is the same in both rounds.
    EXPECT_EQ(processor_->descriptor_sets_bound(), 0b1011u);
    EXPECT_NE(processor_->current_graphics_descriptor_set(3), VkDescriptorSet(VK_NULL_HANDLE));
    // The recorded binds are discarded before the submission ends, and the context is shut down so
    // that the next round can set it up with the other setting.
    processor_->deferred_command_buffer().Reset();
    ASSERT_TRUE(processor_->EndSubmission(true));
    processor_->ShutdownContext();
  }
}

TEST_F(DrawBindingsTest, PushDescriptorsAllocateNoConstantsSet) {
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "sets");
    ScopedSetting setting("vulkan_push_constants_descriptors", push ? "true" : "false");
    Start();
    ASSERT_EQ(processor_->uses_push_descriptors(), push);
    VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 6, 0);
    ASSERT_NE(vertex, nullptr);
    UseLayout(0, 0, 0, 0);
    // The counter is read as a baseline and only its growth is checked.
    const std::uint64_t allocated = processor_->constants_descriptor_sets_allocated();
    ASSERT_TRUE(processor_->UpdateBindings(vertex, nullptr));
    const auto& buffer = processor_->deferred_command_buffer();
    EXPECT_EQ(processor_->constants_descriptor_sets_allocated() - allocated, push ? 0u : 1u);
    EXPECT_EQ(CountCommands(buffer, Command::kVkPushDescriptorSet), push ? 1u : 0u);
    // Without textures there is no set 3, so a single run is left.
    const std::vector<Bind> expected_binds = {{0, push ? 1u : 2u}};
    EXPECT_EQ(Binds(buffer), expected_binds);
    processor_->deferred_command_buffer().Reset();
    ASSERT_TRUE(processor_->EndSubmission(true));
    processor_->ShutdownContext();
  }
}

TEST_F(DrawBindingsTest, WithoutReuseEveryDrawWritesItsTextureSets) {
  ScopedSetting reuse("vulkan_reuse_transient_texture_descriptors", "false");
  Start();
  VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 9, 0);
  VulkanShader* pixel = MakeShader(gpu::xenos::ShaderType::kPixel, 10, 1, 1);
  ASSERT_TRUE(vertex && pixel);
  processor_->SetCurrentSamplers(false, {MakeSampler(0.0f)});
  UseLayout(1, 1, 0, 0);
  auto& buffer = processor_->deferred_command_buffer();
  for (std::uint64_t draw = 1; draw <= 3; ++draw) {
    SCOPED_TRACE(draw);
    buffer.Reset();
    const VkDescriptorSet before = processor_->current_graphics_descriptor_set(3);
    ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
    // The first draw writes its constants and textures in one call and the later ones only their
    // textures, so the total equals the draw number: 1, 2, 3.
    EXPECT_EQ(processor_->draw_descriptor_update_calls(), draw);
    EXPECT_NE(processor_->current_graphics_descriptor_set(3), before);
    // The first draw also binds sets 0 and 1. From the second on the constants are still current,
    // so only the new texture set is bound.
    if (draw > 1) {
      EXPECT_EQ(Binds(buffer), (std::vector<Bind>{{3, 1}}));
    }
  }
}

TEST_F(DrawBindingsTest, MissingLayoutOrSamplersFailWithoutWriting) {
  Start();
  VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 11, 0);
  VulkanShader* pixel = MakeShader(gpu::xenos::ShaderType::kPixel, 12, 1, 2);
  ASSERT_TRUE(vertex && pixel);
  // No guest pipeline layout current yet.
  EXPECT_FALSE(processor_->UpdateBindings(vertex, pixel));
  UseLayout(1, 2, 0, 0);
  // One sampler for two sampler bindings.
  processor_->SetCurrentSamplers(false, {MakeSampler(0.0f)});
  EXPECT_FALSE(processor_->UpdateBindings(vertex, pixel));
  // Both failures must come before any descriptor write or recorded command, leaving nothing half
  // done for the next draw.
  EXPECT_EQ(processor_->draw_descriptor_update_calls(), 0u);
  EXPECT_TRUE(processor_->deferred_command_buffer().empty());
  processor_->SetCurrentSamplers(false, {MakeSampler(0.0f), MakeSampler(1.0f)});
  // The same shaders and layout succeed once both samplers are there, so an earlier failure does
  // not stick.
  EXPECT_TRUE(processor_->UpdateBindings(vertex, pixel));
  EXPECT_EQ(processor_->draw_descriptor_update_calls(), 1u);
}

TEST_F(DrawBindingsTest, EqualTextureBindingsRebindTheSetOfTheFrame) {
  ScopedSetting reuse("vulkan_reuse_transient_texture_descriptors", "true");
  Start();
  VulkanShader* vertex = MakeShader(gpu::xenos::ShaderType::kVertex, 7, 0);
  VulkanShader* pixel = MakeShader(gpu::xenos::ShaderType::kPixel, 8, 1, 1);
  ASSERT_TRUE(vertex && pixel);
  UseLayout(1, 1, 0, 0);
  const VkSampler sampler_a = MakeSampler(0.0f);
  const VkSampler sampler_b = MakeSampler(1.0f);
  auto& buffer = processor_->deferred_command_buffer();
  // A, B, A'.
  processor_->SetCurrentSamplers(false, {sampler_a});
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  const VkDescriptorSet set_a = processor_->current_graphics_descriptor_set(3);
  const std::uint64_t writes_a = processor_->draw_descriptor_update_calls();
  processor_->SetCurrentSamplers(false, {sampler_b});
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  const VkDescriptorSet set_b = processor_->current_graphics_descriptor_set(3);
  EXPECT_NE(set_b, set_a);
  // Only the texture set is written for B; the constants have not changed since A.
  EXPECT_EQ(processor_->draw_descriptor_update_calls(), writes_a + 1);
  buffer.Reset();
  processor_->SetCurrentSamplers(false, {sampler_a});
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  EXPECT_EQ(processor_->current_graphics_descriptor_set(3), set_a);
  EXPECT_EQ(processor_->draw_descriptor_update_calls(), writes_a + 1);
  // The set is not written again, but it has to be bound again, since B's set was the one bound
  // last.
  EXPECT_EQ(Binds(buffer), (std::vector<Bind>{{3, 1}}));
  // The next frame forgets the sets: a new write.
  buffer.Reset();
  ASSERT_TRUE(processor_->EndSubmission(true));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // The layout is made current again for the new submission. The samplers are not set again, so
  // this is still A, and only the frame's end can explain the new write.
  UseLayout(1, 1, 0, 0);
  ASSERT_TRUE(processor_->UpdateBindings(vertex, pixel));
  EXPECT_GT(processor_->draw_descriptor_update_calls(), writes_a + 1);
}

}  // namespace
