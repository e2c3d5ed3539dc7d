/*
 * Builds two guest command streams in one guest memory, a setup stream and a ring of draws, and
 * runs them through a Vulkan command processor and, on request, a null one. VulkanHandDrawnRing
 * then decodes what the Vulkan processor recorded for one ring and issues the same calls straight
 * to the API. The order matters: construct the ring and check that it worked, execute it once, and
 * only then call Create, which reads that recording together with the processor's registers. After
 * that, each side alternates between submitting and waiting for the GPU. The hand-drawn side
 * borrows the processor's pipeline, layout and shared memory set, so it relies on the ring staying
 * alive.
 */
#include "qel_bench/vulkan_draw_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/ucode.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/guest_memory.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_environment.h"

namespace qel::bench {

namespace gpu = graphics;
namespace ucode = test::ucode;
namespace pm4 = test::pm4;

namespace {

// The setup stream, the measured stream and the vertices lie apart in guest physical memory. Each
// stream may take 0x4000 dwords, which is 0x10000 bytes, so the setup area ends exactly where the
// measured stream begins.
constexpr std::uint32_t kSetupAddress = 0x10000;
constexpr std::uint32_t kStreamAddress = 0x20000;
// Also bounds the measured stream: 16,384 dwords over 1,000 draws leave 16 dwords for the constant
// write and draw packets of each.
constexpr std::uint32_t kStreamDwords = 0x4000;
constexpr std::uint32_t kVertexAddress = 0x40000;
constexpr std::uint32_t kSize = 64;

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Position = the fetched (x, y, 0, 1) + c0.
std::vector<std::uint32_t> VertexShader() {
  // The fetch puts (x, y, 0, 1) in register 1 and the ALU instruction adds constant 0 to it. The
  // ring writes only the x of that constant and leaves the rest 0, so w stays 1 and each draw
  // merely slides sideways.
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
                          true));
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
  fetch.format = std::uint32_t(gpu::xenos::VertexFormat::k_32_32_FLOAT);
  // In dwords: two 32-bit floats per vertex, matching the six floats that WriteSetup stores for
  // three vertices.
  fetch.stride = 2;
  program.AddInstruction(fetch.Encode());
  ucode::Alu position;
  position.vector_opcode = 0;  // add
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(0),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(position.Encode());
  return program.Build();
}

// Colour 0 = pixel constant 0.
std::vector<std::uint32_t> PixelShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  ucode::Alu color;
  color.vector_opcode = 2;
  color.is_export = true;
  color.vector_mask = 0b1111;
  color.src = {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
               ucode::AluOperand::Constant(0)};
  program.AddInstruction(color.Encode());
  return program.Build();
}

// The state of a 64 x 64 k_8_8_8_8 target, the shaders, a triangle's
// vertices and the pixel colour.
std::uint32_t WriteSetup(memory::Memory& memory) {
  // Clears the whole area, not just the part about to be written, so nothing stale follows the
  // packets.
  std::memset(memory.TranslatePhysical(kSetupAddress), 0, kStreamDwords * 4);
  test::Pm4Builder stream(memory.TranslatePhysical(kSetupAddress), kSetupAddress, kStreamDwords);
  // Half the target, 32. The viewport maps x to 32x + 32 and y to -32y + 32, so the vertex (-0.75,
  // 0.75) lands on pixel (8, 8) and the triangle spans 8 to 56 on both axes.
  const std::uint32_t half = FloatBits(float(kSize) * 0.5f);
  stream.Type0(gpu::RB_MODECONTROL, {4});
  stream.Type0(gpu::RB_SURFACE_INFO, {kSize});
  stream.Type0(gpu::RB_COLOR_INFO, {0});
  stream.Type0(gpu::RB_COLOR_MASK, {0xF});
  stream.Type0(gpu::RB_BLENDCONTROL0, {0x00010001});
  stream.Type0(gpu::PA_SU_VTX_CNTL, {1});
  stream.Type0(gpu::PA_CL_VTE_CNTL, {0x3F});
  stream.Type0(gpu::PA_CL_VPORT_XSCALE, {half, half, FloatBits(-float(kSize) * 0.5f), half,
                                         FloatBits(0.5f), FloatBits(0.5f)});
  stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_TL, {1u << 31});
  // Width in the low half and height in the high half: 64 | (64 << 16) is 0x00400040.
  stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {kSize | (kSize << 16)});
  stream.Type0(gpu::PA_SC_SCREEN_SCISSOR_BR, {kSize | (kSize << 16)});
  stream.Type0(gpu::VGT_MAX_VTX_INDX, {0xFFFFFF, 0, 0});
  stream.ImLoadImmediate(0, VertexShader());
  stream.ImLoadImmediate(1, PixelShader());
  const float vertices[6] = {-0.75f, 0.75f, 0.75f, 0.75f, -0.75f, -0.75f};
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Guest memory is big-endian, so the host's float bits are swapped on the way in.
    StoreBigEndian(memory.TranslatePhysical(kVertexAddress + 4 * i), FloatBits(vertices[i]));
  }
  // The vertex address is dword-aligned, which leaves its low two bits free for other fields. The
  // 6 is the length in dwords, three vertices of two floats, and has to follow the vertex array if
  // that changes.
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress | 3, (6u << 2) | 2});
  // Constants are addressed by component, four to a constant, so pixel constant 0 is at 256 * 4,
  // behind the 256 vertex constants.
  stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                     {FloatBits(1.0f), FloatBits(0.5f), 0, FloatBits(1.0f)});
  // One draw of the ring, which makes the pipeline and uploads the
  // vertices before the first ring.
  stream.SetConstant(pm4::ConstantType::kAlu, 0, {0, 0, 0, 0});
  stream.DrawIndx({.primitive_type = 4, .source_select = 2, .index_count = 3});
  return stream.write_index();
}

// The x offset of draw i, in vertex constant 0.
float DrawOffset(std::uint32_t i) { return float(i % 16) * (1.0f / 64.0f); }

// The measured stream: each draw after a new value of vertex constant 0.
std::uint32_t WriteDraws(memory::Memory& memory) {
  std::memset(memory.TranslatePhysical(kStreamAddress), 0, kStreamDwords * 4);
  test::Pm4Builder stream(memory.TranslatePhysical(kStreamAddress), kStreamAddress, kStreamDwords);
  // The same for each draw, so that only the constant differs between them.
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 4;
  initiator.source_select = 2;
  initiator.index_count = 3;
  for (std::uint32_t i = 0; i < VulkanDrawRing::kDraws; ++i) {
    stream.SetConstant(pm4::ConstantType::kAlu, 0, {FloatBits(DrawOffset(i)), 0, 0, 0});
    stream.DrawIndx(initiator);
  }
  // The number of dwords written, which ExecuteRing passes on as the length of the packet.
  return stream.write_index();
}

}  // namespace

// A graphics system reduced to what the processor is built on here: the guest memory, assigned
// straight to the base's member, and a provider.
class VulkanDrawRing::System : public gpu::vulkan::VulkanGraphicsSystem {
 public:
  explicit System(memory::Memory* memory) { memory_ = memory; }
  // CreateProvider reports nothing that is used here; success is read from whether provider_ has
  // been filled in.
  bool MakeProvider() {
    CreateProvider(false);
    return provider_ != nullptr;
  }
  void OnHostGpuLossFromAnyThread(bool /*is_responsible*/) override {}
};

// Makes protected steps of the command processor callable, so that the ring can drive context,
// packets and submissions itself on the calling thread.
class VulkanDrawRing::Processor : public gpu::vulkan::VulkanCommandProcessor {
 public:
  using VulkanCommandProcessor::EndSubmission;
  using VulkanCommandProcessor::SetupContext;
  using VulkanCommandProcessor::ShutdownContext;
  using VulkanCommandProcessor::VulkanCommandProcessor;

  // Copies what the uniform buffer at this binding holds, taken from the register file as it
  // stands at the call. After a ring, binding 1 therefore carries the last draw's vertex constant.
  // Register indices count dwords, hence the factor 4 on a byte pointer.
  std::vector<std::uint8_t> ConstantBufferBytes(std::uint32_t binding) const {
    const auto* values = reinterpret_cast<const std::uint8_t*>(register_file_->values().data());
    switch (binding) {
      case 0: {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&system_constants_);
        return {bytes, bytes + kSystemConstantsSize};
      }
      // One constant of 16 bytes for each stage, since each of the two shaders reads only its
      // constant 0.
      case 1:
        return {values + 4 * gpu::SHADER_CONSTANT_000_X,
                values + 4 * gpu::SHADER_CONSTANT_000_X + 16};
      case 2:
        return {values + 4 * gpu::SHADER_CONSTANT_256_X,
                values + 4 * gpu::SHADER_CONSTANT_256_X + 16};
      // 8 dwords of bool constants and the 32 loop constants behind them, 160 bytes.
      case 3:
        return {values + 4 * gpu::SHADER_CONSTANT_BOOL_000_031,
                values + 4 * gpu::SHADER_CONSTANT_BOOL_000_031 + (8 + 32) * 4};
      // The remaining binding, the fetch constants: 32 of 6 dwords, 768 bytes.
      default:
        return {values + 4 * gpu::SHADER_CONSTANT_FETCH_00_0,
                values + 4 * gpu::SHADER_CONSTANT_FETCH_00_0 + 32 * 6 * 4};
    }
  }
  const VkAllocationCallbacks* command_pool_callbacks() const {
    return command_pool_allocator_.callbacks();
  }
};

// The null counterpart of System: it needs the guest memory and no provider.
class VulkanDrawRing::NullSystem : public gpu::null::NullGraphicsSystem {
 public:
  explicit NullSystem(memory::Memory* memory) { memory_ = memory; }
};

// Each early return leaves ok_ false. The null side is set up before any Vulkan object of the
// ring, so null_processor() can be usable even when the Vulkan side failed. Both processors run
// the same setup stream, which gives them the same register state before the first ring.
VulkanDrawRing::VulkanDrawRing(bool with_null) {
  test::VulkanEnvironment::Get();
  memory_ = std::make_unique<test::GuestMemory>();
  if (!memory_->ok()) return;
  const std::uint32_t setup_dwords = WriteSetup(memory_->memory());
  ring_dwords_ = WriteDraws(memory_->memory());
  if (with_null) {
    null_system_ = std::make_unique<NullSystem>(&memory_->memory());
    null_ = std::make_unique<gpu::null::NullCommandProcessor>(null_system_.get(), nullptr);
    null_->ExecutePacket(kSetupAddress, setup_dwords);
  }
  system_ = std::make_unique<System>(&memory_->memory());
  if (!system_->MakeProvider()) return;
  processor_ = std::make_unique<Processor>(system_.get(), nullptr);
  if (!processor_->SetupContext()) return;
  // Recorded as soon as the context exists, so the destructor shuts it down even if a later step
  // fails, and leaves it alone if SetupContext itself failed.
  context_ = true;
  // Has to be in force before the setup stream runs, because the draw at its end makes the
  // pipeline. Kept as a member, so the setting holds for later rings too.
  synchronous_pipelines_ =
      std::make_unique<test::ScopedSetting>("async_shader_compilation", "false");
  processor_->ExecutePacket(kSetupAddress, setup_dwords);
  // Submits the setup draw and waits for it, so that its work is neither part of the first ring's
  // submission nor still running when timing starts.
  ok_ = processor_->EndSubmission(true) && processor_->AwaitAllQueueOperationsCompletion();
}

VulkanDrawRing::~VulkanDrawRing() {
  if (context_) processor_->ShutdownContext();
}

// Dereferences the processor, so it may be called only once the constructor has got as far as
// making it; ok() covers that.
gpu::vulkan::VulkanCommandProcessor& VulkanDrawRing::processor() { return *processor_; }
gpu::null::NullCommandProcessor* VulkanDrawRing::null_processor() { return null_.get(); }
const ui::vulkan::VulkanDevice& VulkanDrawRing::device() { return *processor_->GetVulkanDevice(); }

// Can be repeated at will: the stream in guest memory is written once and only read from here on.
// The commands are recorded, and go to the GPU with EndSubmission.
void VulkanDrawRing::ExecuteRing() { processor_->ExecutePacket(kStreamAddress, ring_dwords_); }

// Requires a ring constructed with with_null set; otherwise null_ is empty.
void VulkanDrawRing::ExecuteRingOnNull() { null_->ExecutePacket(kStreamAddress, ring_dwords_); }

bool VulkanDrawRing::EndSubmission() { return processor_->EndSubmission(true); }

bool VulkanDrawRing::AwaitGpu() { return processor_->AwaitAllQueueOperationsCompletion(); }

std::vector<std::uint8_t> VulkanDrawRing::ConstantBufferBytes(std::uint32_t binding) const {
  return processor_->ConstantBufferBytes(binding);
}

const VkAllocationCallbacks* VulkanDrawRing::command_pool_callbacks() const {
  return processor_->command_pool_callbacks();
}

// The values WriteDraws put in the stream, four dwords per draw and from the same DrawOffset, but
// in host byte order, ready to be copied into a uniform buffer.
std::vector<std::uint32_t> VulkanDrawRing::RingVertexConstants() const {
  std::vector<std::uint32_t> constants;
  constants.reserve(4 * kDraws);
  for (std::uint32_t i = 0; i < kDraws; ++i) {
    constants.insert(constants.end(), {FloatBits(DrawOffset(i)), 0, 0, 0});
  }
  return constants;
}

namespace {

using Command = gpu::vulkan::DeferredCommandBuffer::Command;
using Buffer = gpu::vulkan::DeferredCommandBuffer;

// The argument bytes of a recorded command at a byte offset.
template <typename T> T ArgumentAt(const test::DeferredCommand& command, std::size_t offset = 0) {
  return command.At<T>(offset);
}

constexpr std::size_t kWord = sizeof(std::uint64_t);
// Rounds a byte count up to whole 8-byte words: 20 becomes 24 and 16 stays 16. Arrays recorded
// behind a command's arguments begin at such a boundary.
constexpr std::size_t WordsOf(std::size_t bytes) { return (bytes + kWord - 1) / kWord * kWord; }

}  // namespace

// Expects a ring that is ok() and has just executed once, with its recording still in the deferred
// command buffer. Returns null if the recording has another shape than Record reproduces, or if a
// Vulkan call fails. The early returns need no clean-up of their own, as the destructor releases
// the handles made so far.
std::unique_ptr<VulkanHandDrawnRing> VulkanHandDrawnRing::Create(VulkanDrawRing& ring) {
  const ui::vulkan::VulkanDevice& device = ring.device();
  std::unique_ptr<VulkanHandDrawnRing> hand(new VulkanHandDrawnRing(device));
  const test::DecodedDeferredCommands recorded =
      test::DecodeDeferredCommands(ring.processor().deferred_command_buffer().words());
  if (recorded.truncated) return nullptr;
  std::size_t command_count = recorded.commands.size();
  // Closed by the submission's end, when it has ended.
  if (command_count && recorded.commands.back().id == std::uint32_t(Command::kVkEndRendering)) {
    --command_count;
  }

  // What the first draw was recorded with: every command before it, once
  // each.
  std::size_t index = 0;
  bool found_pipeline = false, found_sets = false, found_rendering = false;
  // One bit per piece of dynamic state: 1 viewport, 2 scissor, 4 depth bias, 8 blend constants,
  // then 16, 32 and 64 for the stencil compare mask, write mask and reference. Together they are
  // 0x7F, which is required below.
  std::uint32_t found_state = 0;
  for (; index < recorded.commands.size(); ++index) {
    const test::DeferredCommand& command = recorded.commands[index];
    // A recognised command continues the loop. Any other leaves the switch and then the loop, so
    // index stops at the first command that is not set-up, which must turn out to be the first
    // draw.
    switch (Command(command.id)) {
      case Command::kVkBindPipeline:
        hand->pipeline_ = ArgumentAt<Buffer::ArgsVkBindPipeline>(command).pipeline;
        found_pipeline = true;
        continue;
      case Command::kVkSetViewport:
        // The viewport itself follows the argument struct, starting at the next whole word; the
        // scissor is stored the same way.
        hand->viewport_ =
            ArgumentAt<VkViewport>(command, WordsOf(sizeof(Buffer::ArgsVkSetViewport)));
        found_state |= 1;
        continue;
      case Command::kVkSetScissor:
        hand->scissor_ = ArgumentAt<VkRect2D>(command, WordsOf(sizeof(Buffer::ArgsVkSetScissor)));
        found_state |= 2;
        continue;
      case Command::kVkSetDepthBias: {
        const auto bias = ArgumentAt<Buffer::ArgsVkSetDepthBias>(command);
        hand->depth_bias_[0] = bias.depth_bias_constant_factor;
        hand->depth_bias_[1] = bias.depth_bias_clamp;
        hand->depth_bias_[2] = bias.depth_bias_slope_factor;
        found_state |= 4;
        continue;
      }
      case Command::kVkSetBlendConstants: {
        const auto blend = ArgumentAt<Buffer::ArgsVkSetBlendConstants>(command);
        std::memcpy(hand->blend_constants_, blend.blend_constants, sizeof(blend.blend_constants));
        found_state |= 8;
        continue;
      }
      case Command::kVkSetStencilCompareMask:
      case Command::kVkSetStencilWriteMask:
      case Command::kVkSetStencilReference: {
        // The slot Record reads back: 0 for the compare mask, 1 for the write mask, 2 for the
        // reference.
        const std::uint32_t which =
            command.id == std::uint32_t(Command::kVkSetStencilCompareMask) ? 0
            : command.id == std::uint32_t(Command::kVkSetStencilWriteMask) ? 1
                                                                           : 2;
        const auto stencil = ArgumentAt<Buffer::ArgsStencilMaskReference>(command);
        hand->stencil_faces_[which] = stencil.face_mask;
        hand->stencil_values_[which] = stencil.value;
        found_state |= 16u << which;
        continue;
      }
      case Command::kVkBindDescriptorSets: {
        const auto sets = ArgumentAt<Buffer::ArgsVkBindDescriptorSets>(command);
        // The first bind must cover sets 0 and 1 at once and use no dynamic offsets, because that
        // is the call Record makes. Only set 0, the shared memory, is kept; the constant sets are
        // replaced by the baseline's own.
        if (sets.first_set != 0 || sets.descriptor_set_count != 2 || sets.dynamic_offset_count) {
          return nullptr;
        }
        hand->layout_ = sets.layout;
        hand->shared_memory_set_ =
            ArgumentAt<VkDescriptorSet>(command, WordsOf(sizeof(Buffer::ArgsVkBindDescriptorSets)));
        found_sets = true;
        continue;
      }
      case Command::kVkBeginRendering: {
        const auto rendering = ArgumentAt<Buffer::ArgsVkBeginRendering>(command);
        // The two flags count as 0 or 1, so one colour and one depth attachment give 2.
        const std::uint32_t count = rendering.color_attachment_count +
                                    rendering.has_depth_attachment +
                                    rendering.has_stencil_attachment;
        // Sized once, before pointers into it are taken: rendering_ points at these elements until
        // the object is destroyed, so the vector must not be resized later.
        hand->attachments_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          hand->attachments_[i] = ArgumentAt<VkRenderingAttachmentInfo>(
              command,
              Buffer::kBeginRenderingAttachmentsOffset + i * sizeof(VkRenderingAttachmentInfo));
        }
        VkRenderingInfo& info = hand->rendering_;
        info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        info.flags = rendering.flags;
        info.renderArea = rendering.render_area;
        info.layerCount = rendering.layer_count;
        info.viewMask = rendering.view_mask;
        info.colorAttachmentCount = rendering.color_attachment_count;
        // Walks the array in its recorded order: the colour attachments, then depth, then stencil,
        // with an absent one taking no place.
        const VkRenderingAttachmentInfo* next = hand->attachments_.data();
        info.pColorAttachments = rendering.color_attachment_count ? next : nullptr;
        next += rendering.color_attachment_count;
        if (rendering.has_depth_attachment) info.pDepthAttachment = next++;
        if (rendering.has_stencil_attachment) info.pStencilAttachment = next;
        found_rendering = true;
        continue;
      }
      default:
        break;
    }
    break;
  }
  // Then one draw each, and a constant set bound before each but the first.
  if (!found_pipeline || !found_sets || !found_rendering || found_state != 0x7F ||
      command_count != index + 2 * VulkanDrawRing::kDraws - 1) {
    return nullptr;
  }
  for (std::uint32_t draw = 0; draw < VulkanDrawRing::kDraws; ++draw) {
    // Draw 0 is at index itself. Draw 1 has its bind at index + 1 and its draw at index + 2, draw
    // 2 has them at index + 3 and index + 4, and the last draw is at index + 1998, the final
    // command counted.
    const std::size_t at = index + 2 * std::size_t(draw) - (draw ? 1 : 0);
    if (draw && recorded.commands[at].id != std::uint32_t(Command::kVkBindDescriptorSets)) {
      return nullptr;
    }
    const test::DeferredCommand& command = recorded.commands[at + (draw ? 1 : 0)];
    if (command.id != std::uint32_t(Command::kVkDraw) ||
        ArgumentAt<Buffer::ArgsVkDraw>(command).vertex_count != 3) {
      return nullptr;
    }
  }

  for (std::uint32_t binding = 0; binding < kBufferCount; ++binding) {
    // Taken after the ring has executed, so these are the constants its draws ran with. For
    // binding 1 only the size is used, as Record supplies the contents per draw.
    hand->buffer_contents_[binding] = ring.ConstantBufferBytes(binding);
  }
  hand->vertex_constants_ = ring.RingVertexConstants();
  // Gives this command pool the same allocation callbacks as the processor's pool, so that host
  // allocations for commands are handled alike on both sides.
  hand->pool_callbacks_ = ring.command_pool_callbacks();

  const ui::vulkan::VulkanDevice::Functions& fn = device.functions();
  const VkDevice vk_device = device.device();
  const std::uint32_t draws = VulkanDrawRing::kDraws;

  // The sets of one ring, of the processor's constant set layout.
  const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kBufferCount * draws};
  // Without the flag for freeing single sets: they are allocated once, rewritten for every ring,
  // and go with the pool.
  VkDescriptorPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = draws;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  if (fn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &hand->descriptor_pool_) !=
      VK_SUCCESS) {
    return nullptr;
  }
  hand->constant_sets_.resize(draws);
  // Vulkan takes one layout per set, so the same layout is repeated for each draw.
  const std::vector<VkDescriptorSetLayout> layouts(
      draws, ring.processor().descriptor_set_layout_constants());
  VkDescriptorSetAllocateInfo set_info = {};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = hand->descriptor_pool_;
  set_info.descriptorSetCount = draws;
  set_info.pSetLayouts = layouts.data();
  if (fn.vkAllocateDescriptorSets(vk_device, &set_info, hand->constant_sets_.data()) !=
      VK_SUCCESS) {
    return nullptr;
  }

  // The constant buffer: the four other buffers, then each draw's vertex
  // constant at its own offset.
  hand->constant_alignment_ =
      std::max<VkDeviceSize>(device.properties().minUniformBufferOffsetAlignment, 1);
  // Rounds up to the device's offset alignment. With 64, the 160 bytes of binding 3 take 192 and a
  // 16-byte constant takes 64. The lower bound of 1 above keeps the division valid.
  const auto aligned = [&](VkDeviceSize size) {
    return (size + hand->constant_alignment_ - 1) / hand->constant_alignment_ *
           hand->constant_alignment_;
  };
  // Must add up exactly as Record advances its offset: a slot for every binding, including binding
  // 1's, which stays unwritten, and then one aligned slot per draw. With an alignment of 64 the
  // draws alone take 64,000 bytes.
  VkDeviceSize size = 0;
  for (std::uint32_t binding = 0; binding < kBufferCount; ++binding) {
    size += aligned(hand->buffer_contents_[binding].size());
  }
  size += aligned(16) * draws;
  hand->constant_buffer_size_ = size;
  VkBufferCreateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = size;
  buffer_info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (fn.vkCreateBuffer(vk_device, &buffer_info, nullptr, &hand->constant_buffer_) != VK_SUCCESS) {
    return nullptr;
  }
  VkMemoryRequirements requirements;
  fn.vkGetBufferMemoryRequirements(vk_device, hand->constant_buffer_, &requirements);
  // Prefers the memory type of the processor's own upload pool, so that writing constants costs
  // the same on both sides. The range test comes first because a shift by 32 or more is undefined.
  std::uint32_t memory_type = ring.processor().constant_upload_pool()->memory_type();
  if (memory_type >= 32 || !(requirements.memoryTypeBits & (1u << memory_type))) {
    const std::uint32_t host_visible =
        requirements.memoryTypeBits & device.memory_types().host_visible;
    if (!host_visible) return nullptr;
    // The lowest host-visible type the buffer allows; a mask of 0b0110 gives type 1. The mask is
    // known to be nonzero here.
    memory_type = std::uint32_t(std::countr_zero(host_visible));
  }
  // Tells Submit whether the writes need an explicit flush.
  hand->constant_memory_coherent_ = (device.memory_types().host_coherent >> memory_type) & 1;
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = requirements.size;
  allocate_info.memoryTypeIndex = memory_type;
  void* mapping = nullptr;
  // Evaluated left to right and stopped at the first failure, so memory is bound and mapped only
  // once it exists. The mapping is kept for the object's life and ends when the memory is freed.
  if (fn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &hand->constant_memory_) !=
          VK_SUCCESS ||
      fn.vkBindBufferMemory(vk_device, hand->constant_buffer_, hand->constant_memory_, 0) !=
          VK_SUCCESS ||
      fn.vkMapMemory(vk_device, hand->constant_memory_, 0, VK_WHOLE_SIZE, 0, &mapping) !=
          VK_SUCCESS) {
    return nullptr;
  }
  hand->constant_mapping_ = static_cast<std::uint8_t*>(mapping);

  VkCommandPoolCreateInfo command_pool_info = {};
  command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  command_pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  command_pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
  if (fn.vkCreateCommandPool(vk_device, &command_pool_info, hand->pool_callbacks_,
                             &hand->command_pool_) != VK_SUCCESS) {
    return nullptr;
  }
  VkCommandBufferAllocateInfo command_buffer_info = {};
  command_buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command_buffer_info.commandPool = hand->command_pool_;
  command_buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_buffer_info.commandBufferCount = 1;
  VkFenceCreateInfo fence_info = {};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Starts signalled, so that waiting before the first Submit, in AwaitGpu or in the destructor,
  // returns at once instead of forever.
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (fn.vkAllocateCommandBuffers(vk_device, &command_buffer_info, &hand->command_buffer_) !=
          VK_SUCCESS ||
      fn.vkCreateFence(vk_device, &fence_info, nullptr, &hand->fence_) != VK_SUCCESS) {
    return nullptr;
  }
  return hand;
}

// Waits for the last ring first, since the GPU may still be reading the buffers and sets.
// Destroying the two pools also frees the command buffer and the descriptor sets. The pipeline,
// its layout and the shared memory set belong to the processor and are left alone.
VulkanHandDrawnRing::~VulkanHandDrawnRing() {
  const ui::vulkan::VulkanDevice::Functions& fn = device_.functions();
  const VkDevice device = device_.device();
  if (fence_ != VK_NULL_HANDLE) {
    fn.vkWaitForFences(device, 1, &fence_, VK_TRUE, UINT64_MAX);
    fn.vkDestroyFence(device, fence_, nullptr);
  }
  if (command_pool_ != VK_NULL_HANDLE) {
    // Needs the callbacks the pool was created with, as Vulkan requires them to match.
    fn.vkDestroyCommandPool(device, command_pool_, pool_callbacks_);
  }
  if (constant_buffer_ != VK_NULL_HANDLE) fn.vkDestroyBuffer(device, constant_buffer_, nullptr);
  if (constant_memory_ != VK_NULL_HANDLE) fn.vkFreeMemory(device, constant_memory_, nullptr);
  if (descriptor_pool_ != VK_NULL_HANDLE) {
    fn.vkDestroyDescriptorPool(device, descriptor_pool_, nullptr);
  }
}

// Rewrites the mapped buffer and every constant set in place, so the GPU must have finished the
// previous ring. The order of calls follows the recording that Create checked.
void VulkanHandDrawnRing::Record(const ui::vulkan::VulkanDevice::Functions& fn,
                                 VkCommandBuffer command_buffer) {
  const VkDevice device = device_.device();
  const VkDeviceSize alignment = constant_alignment_;
  const auto aligned = [alignment](VkDeviceSize size) {
    return (size + alignment - 1) / alignment * alignment;
  };

  // Once: the pipeline, the dynamic state, the shared memory and the first
  // draw's constants, and the rendering.
  fn.vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
  fn.vkCmdSetViewport(command_buffer, 0, 1, &viewport_);
  fn.vkCmdSetScissor(command_buffer, 0, 1, &scissor_);
  fn.vkCmdSetDepthBias(command_buffer, depth_bias_[0], depth_bias_[1], depth_bias_[2]);
  fn.vkCmdSetBlendConstants(command_buffer, blend_constants_);
  fn.vkCmdSetStencilCompareMask(command_buffer, stencil_faces_[0], stencil_values_[0]);
  fn.vkCmdSetStencilWriteMask(command_buffer, stencil_faces_[1], stencil_values_[1]);
  fn.vkCmdSetStencilReference(command_buffer, stencil_faces_[2], stencil_values_[2]);

  // Once per ring: the four constant buffers that do not change.
  VkDescriptorBufferInfo infos[kBufferCount];
  VkDeviceSize offset = 0;
  for (std::uint32_t binding = 0; binding < kBufferCount; ++binding) {
    const std::vector<std::uint8_t>& contents = buffer_contents_[binding];
    // Binding 1 is written per draw further down; its slot is still stepped over, to stay in line
    // with the size computed in Create.
    if (binding != 1) std::memcpy(constant_mapping_ + offset, contents.data(), contents.size());
    infos[binding] = {constant_buffer_, offset, VkDeviceSize(contents.size())};
    offset += aligned(contents.size());
  }
  VkWriteDescriptorSet writes[kBufferCount];
  for (std::uint32_t binding = 0; binding < kBufferCount; ++binding) {
    VkWriteDescriptorSet& write = writes[binding];
    write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // Points at the entry in infos, so moving infos[1].offset in the loop below is enough to
    // redirect the write for the next draw.
    write.pBufferInfo = &infos[binding];
  }

  const std::uint32_t* constant = vertex_constants_.data();
  const VkDeviceSize constant_step = aligned(16);
  for (std::uint32_t draw = 0; draw < VulkanDrawRing::kDraws; ++draw) {
    // The draw's vertex constant in a new place, and a set naming it.
    std::memcpy(constant_mapping_ + offset, constant, 16);
    constant += 4;
    infos[1].offset = offset;
    offset += constant_step;
    const VkDescriptorSet set = constant_sets_[draw];
    // Each draw has a set of its own, so all bindings are written each time, though only binding 1
    // differs from the set before.
    for (VkWriteDescriptorSet& write : writes) write.dstSet = set;
    fn.vkUpdateDescriptorSets(device, kBufferCount, writes, 0, nullptr);
    // Later draws replace set 1 alone; set 0 stays bound from the first draw, as the layout is the
    // same.
    if (draw) {
      fn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 1, 1,
                                 &set, 0, nullptr);
    } else {
      const VkDescriptorSet sets[2] = {shared_memory_set_, set};
      fn.vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 2,
                                 sets, 0, nullptr);
      // Begun once, after the first draw's sets are bound, so that all draws share one rendering.
      fn.vkCmdBeginRendering(command_buffer, &rendering_);
    }
    fn.vkCmdDraw(command_buffer, 3, 1, 0, 0);
  }
  fn.vkCmdEndRendering(command_buffer);
}

// Records the ring afresh and submits it. AwaitGpu must have succeeded since the previous call,
// because resetting the pool and rewriting the sets are not allowed while the GPU uses them.
bool VulkanHandDrawnRing::Submit() {
  const ui::vulkan::VulkanDevice::Functions& fn = device_.functions();
  const VkDevice device = device_.device();
  if (fn.vkResetCommandPool(device, command_pool_, 0) != VK_SUCCESS) return false;
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (fn.vkBeginCommandBuffer(command_buffer_, &begin_info) != VK_SUCCESS) return false;
  Record(fn, command_buffer_);
  if (fn.vkEndCommandBuffer(command_buffer_) != VK_SUCCESS) return false;
  // Non-coherent memory needs its writes flushed before the submission, or the GPU may read old
  // constants. The range starts at 0 and covers the whole allocation.
  if (!constant_memory_coherent_) {
    VkMappedMemoryRange range = {};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = constant_memory_;
    range.size = VK_WHOLE_SIZE;
    if (fn.vkFlushMappedMemoryRanges(device, 1, &range) != VK_SUCCESS) return false;
  }
  // Left until recording has succeeded: a failure further up returns with the fence still
  // signalled, and a later wait does not hang on it.
  if (fn.vkResetFences(device, 1, &fence_) != VK_SUCCESS) return false;
  VkSubmitInfo submit_info = {};
  submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &command_buffer_;
  // A named local, so the acquisition lasts until after the submit; Vulkan requires access to a
  // queue to be externally synchronised.
  ui::vulkan::VulkanDevice::Queue::Acquisition queue =
      device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
  return fn.vkQueueSubmit(queue.queue, 1, &submit_info, fence_) == VK_SUCCESS;
}

bool VulkanHandDrawnRing::AwaitGpu() {
  const ui::vulkan::VulkanDevice::Functions& fn = device_.functions();
  // Waits without a practical time limit, so false means an error such as a lost device, not a
  // slow ring.
  return fn.vkWaitForFences(device_.device(), 1, &fence_, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

}  // namespace qel::bench
