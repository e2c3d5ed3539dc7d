// The descriptor sets of a guest draw: the five constant buffers uploaded
// when stale, transient constants and texture sets written only when their
// contents change (texture sets found again by a hash of their contents
// within a frame), and consecutive unbound sets bound with one command.

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shader.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "qel/ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qel::graphics::vulkan {

namespace {

// The set numbers serve three uses at once: the set index passed to Vulkan, the index into
// current_graphics_descriptor_sets_, and the bit position in descriptor_sets_up_to_date_ and
// descriptor_sets_bound_. Changing one also breaks the literal masks 0b11 and 0b111 in
// BindGuestGraphicsPipeline.
constexpr std::uint32_t kSetSharedMemoryAndEdram = 0;
constexpr std::uint32_t kSetConstants = 1;
constexpr std::uint32_t kSetTexturesVertex = 2;
constexpr std::uint32_t kSetTexturesPixel = 3;
constexpr std::uint32_t kSetCount = 4;
// The sets bound at once are found as bit runs of one word.
static_assert(kSetCount <= 32);

// Sizes in bytes of 32-bit registers copied as one block: 40 registers make 160 bytes here, and 32
// * 6 = 192 registers make 768 bytes for the fetch constants.
constexpr std::uint32_t kBoolLoopConstantsSize = (8 + 32) * 4;
constexpr std::uint32_t kFetchConstantsSize = 32 * 6 * 4;

// The same key as the texture set layouts'.
std::uint32_t TextureSetKey(bool is_vertex, std::uint32_t texture_count,
                            std::uint32_t sampler_count) {
  // Textures take bits 0 to 15, samplers bits 16 to 30 and the stage bit 31. A vertex set with 3
  // textures and 2 samplers gives 0x80020003. Sets with equal keys share one free list, so the key
  // has to separate every shape that needs its own layout.
  return (texture_count & 0xFFFF) | ((sampler_count & 0x7FFF) << 16) |
         (is_vertex ? 0x80000000u : 0);
}

// Hashes the image view and sampler handles in binding order. The image layout is left out because
// UpdateBindings derives it from whether the view is null, so it adds nothing to the identity of
// the contents.
std::uint64_t TextureSetHash(bool is_vertex, std::uint32_t texture_count,
                             std::uint32_t sampler_count, const VkDescriptorImageInfo* textures,
                             const VkDescriptorImageInfo* samplers) {
  // The stage and both counts go in ahead of the handles. Without them, two textures and one
  // sampler could hash the same as one texture and two samplers with equal handle values, though
  // the sets need different layouts.
  const std::uint32_t head[3] = {is_vertex ? 1u : 0u, texture_count, sampler_count};
  std::uint8_t bytes[12];
  std::memcpy(bytes, head, sizeof(bytes));
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, bytes, sizeof(bytes));
  for (std::uint32_t i = 0; i < texture_count; ++i) {
    // Widening to 64 bits feeds the same number of bytes per handle whether the platform defines
    // Vulkan handles as pointers or as integers.
    const std::uint64_t handle = std::uint64_t(textures[i].imageView);
    XXH3_64bits_update(state, &handle, sizeof(handle));
  }
  for (std::uint32_t i = 0; i < sampler_count; ++i) {
    const std::uint64_t handle = std::uint64_t(samplers[i].sampler);
    XXH3_64bits_update(state, &handle, sizeof(handle));
  }
  const std::uint64_t hash = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return hash;
}

}  // namespace

// Returns sets of completed frames to the free lists and forgets everything remembered about the
// previous frame's bindings. Sets are appended with the frame that acquired them, so the oldest
// are at the front and each loop can stop at the first one the GPU may still be reading.
void VulkanCommandProcessor::BeginDrawBindingsFrame() {
  while (!constants_descriptor_sets_used_.empty() &&
         constants_descriptor_sets_used_.front().first <= frame_completed_) {
    constants_descriptor_sets_free_.push_back(constants_descriptor_sets_used_.front().second);
    constants_descriptor_sets_used_.pop_front();
  }
  while (!texture_descriptor_sets_used_.empty() &&
         texture_descriptor_sets_used_.front().frame <= frame_completed_) {
    // The reference points into the front element, so the set must be copied to its free list
    // before the pop destroys that element.
    const UsedTextureDescriptorSet& used = texture_descriptor_sets_used_.front();
    texture_descriptor_sets_free_[used.layout_key].push_back(used.set);
    texture_descriptor_sets_used_.pop_front();
  }
  for (VkDescriptorSet& set : current_graphics_descriptor_sets_) set = VK_NULL_HANDLE;
  // Set 0 is one long-lived set that is not taken from the recycled lists, so it is put back at
  // once and is the only one marked up to date. The constants and texture sets have to be acquired
  // again by the frame's first draws that need them.
  current_graphics_descriptor_sets_[kSetSharedMemoryAndEdram] =
      shared_memory_and_edram_descriptor_set_;
  descriptor_sets_up_to_date_ = 1u << kSetSharedMemoryAndEdram;
  // The map refers to sets that may now be in a free list and be rewritten with other contents. An
  // entry kept across frames could hand a draw a set that no longer matches its hash.
  texture_descriptor_sets_reuse_.clear();
  // A match with the last hash keeps whatever handle is in current_graphics_descriptor_sets_, and
  // those handles were just nulled. The hashes must therefore lose their validity together with
  // the handles.
  last_texture_hashes_valid_[0] = false;
  last_texture_hashes_valid_[1] = false;
}

// Drops every remembered handle without making any Vulkan call, whether or not its frame has
// completed. Unlike BeginDrawBindingsFrame it does not restore set 0, so that set stays null and
// not up to date until a frame is begun again.
void VulkanCommandProcessor::ClearDrawBindingsDescriptors() {
  constants_descriptor_sets_free_.clear();
  constants_descriptor_sets_used_.clear();
  texture_descriptor_sets_free_.clear();
  texture_descriptor_sets_used_.clear();
  texture_descriptor_sets_reuse_.clear();
  last_texture_hashes_valid_[0] = false;
  last_texture_hashes_valid_[1] = false;
  for (VkDescriptorSet& set : current_graphics_descriptor_sets_) set = VK_NULL_HANDLE;
  descriptor_sets_up_to_date_ = 0;
  descriptor_sets_bound_ = 0;
  textures_unchanged_ = false;
  draw_bindings_state_valid_ = false;
  repeated_draw_.valid = false;
}

// Records the pipeline if it changed, then works out which bound sets survive the change of
// layout. UpdateBindings takes its texture set layouts from the layout stored here, so this has to
// run first for a draw.
void VulkanCommandProcessor::BindGuestGraphicsPipeline(
    VkPipeline pipeline, const VulkanPipelineCache::PipelineLayoutProvider* layout_provider) {
  if (pipeline != current_guest_graphics_pipeline_) {
    deferred_command_buffer_.CmdVkBindPipeline(VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    current_guest_graphics_pipeline_ = pipeline;
    // The guest pipeline now occupies the graphics bind point, so a later external pipeline must
    // not be taken for one that is still bound.
    current_external_graphics_pipeline_ = VK_NULL_HANDLE;
  }
  // Every layout the provider hands out is one of ours.
  const auto* layout = static_cast<const PipelineLayout*>(layout_provider);
  if (layout == current_guest_graphics_pipeline_layout_) return;
  if (!current_guest_graphics_pipeline_layout_) {
    // With no earlier guest layout there is nothing to compare against, so no set is assumed to be
    // bound.
    descriptor_sets_bound_ = 0;
  } else if (layout->descriptor_set_layout_textures_vertex_ref() !=
             current_guest_graphics_pipeline_layout_->descriptor_set_layout_textures_vertex_ref()) {
    // Sets 0 and 1 have the same layouts in every guest pipeline layout.
    descriptor_sets_bound_ &= 0b11;
  } else if (layout->descriptor_set_layout_textures_pixel_ref() !=
             current_guest_graphics_pipeline_layout_->descriptor_set_layout_textures_pixel_ref()) {
    // Vulkan keeps bound sets valid up to the first set whose layout differs. If only the pixel
    // texture layout changes, a bound mask of 0b1111 becomes 0b0111 and BindDescriptorSets rebinds
    // set 3 alone. A different vertex texture layout loses set 3 as well, which is why it is
    // tested first.
    descriptor_sets_bound_ &= 0b111;
  }
  current_guest_graphics_pipeline_layout_ = layout;
}

// Takes a set of the right shape and fills one or two writes for it, but leaves the
// vkUpdateDescriptorSets call to the caller so that it can be batched. The writes point into the
// given info arrays, which must stay in place until that call. Zero means that there was nothing
// to bind or that allocation failed; UpdateBindings calls it only with bindings present, so there
// zero is a failure.
std::uint32_t VulkanCommandProcessor::WriteTransientTextureBindings(
    bool is_vertex, std::uint32_t texture_count, std::uint32_t sampler_count,
    VkDescriptorSetLayout layout, const VkDescriptorImageInfo* texture_infos,
    const VkDescriptorImageInfo* sampler_infos, VkWriteDescriptorSet* writes_out) {
  if (!texture_count && !sampler_count) return 0;
  const std::uint32_t key = TextureSetKey(is_vertex, texture_count, sampler_count);
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet>& free_sets = texture_descriptor_sets_free_[key];
  if (!free_sets.empty()) {
    set = free_sets.back();
    free_sets.pop_back();
  } else {
    // Vulkan does not accept a pool size with a zero descriptor count, so only the types actually
    // used are listed.
    VkDescriptorPoolSize pool_sizes[2];
    std::uint32_t pool_size_count = 0;
    if (texture_count) {
      pool_sizes[pool_size_count++] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, texture_count};
    }
    if (sampler_count) {
      pool_sizes[pool_size_count++] = {VK_DESCRIPTOR_TYPE_SAMPLER, sampler_count};
    }
    set = texture_sampler_pool_
              ? texture_sampler_pool_->Allocate(layout, pool_sizes, pool_size_count)
              : VK_NULL_HANDLE;
    if (set == VK_NULL_HANDLE) return 0;
  }
  // Tagged with the current frame so that BeginDrawBindingsFrame gives the set back only after
  // that frame has completed. Until then recorded draws may refer to it, and it must not be
  // rewritten.
  texture_descriptor_sets_used_.push_back({frame_current_, key, set});
  std::uint32_t write_count = 0;
  if (texture_count) {
    VkWriteDescriptorSet& write = writes_out[write_count++];
    write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = texture_count;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = texture_infos;
  }
  if (sampler_count) {
    VkWriteDescriptorSet& write = writes_out[write_count++];
    write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    // Samplers begin at the binding right after the textures: with 3 textures and 2 samplers the
    // first write starts at binding 0 and this one at binding 3. Without textures the samplers
    // start at binding 0.
    write.dstBinding = texture_count;
    write.descriptorCount = sampler_count;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    write.pImageInfo = sampler_infos;
  }
  return write_count;
}

// Copies each stale buffer into fresh upload memory and marks it up to date one at a time. If a
// request fails midway, the buffers already copied stay valid and the rest stay stale for the next
// attempt. The callers clear the constants set's bit beforehand, because the new buffers and
// offsets make the old set's contents outdated.
bool VulkanCommandProcessor::UploadStaleConstantBuffers(std::uint32_t vertex_float_count,
                                                        std::uint32_t pixel_float_count) {
  const RegisterFile& regs = *register_file_;
  const std::size_t alignment = constant_buffer_alignment_;
  // Only the stale buffers, lowest first; most draws restage one.
  for (std::uint32_t stale = ~current_constant_buffers_up_to_date_ & 0x1F; stale;
       stale &= stale - 1) {
    // The lowest set bit is the binding number, and the loop step clears that bit. An up-to-date
    // mask of 0b10101 leaves 0b01010 stale, so binding 1 is handled and then binding 3.
    const std::uint32_t binding = std::uint32_t(std::countr_zero(stale));
    std::size_t size = 0;
    switch (binding) {
      case 0:
        size = kSystemConstantsSize;
        break;
      case 1:
        // A float constant is four 32-bit registers, or 16 bytes. A shader that reads none still
        // gets room for one, because a uniform buffer range may not be empty; 5 constants take 80
        // bytes and 0 take 16.
        size = 16 * std::max<std::size_t>(vertex_float_count, 1);
        break;
      case 2:
        size = 16 * std::max<std::size_t>(pixel_float_count, 1);
        break;
      case 3:
        size = kBoolLoopConstantsSize;
        break;
      default:
        size = kFetchConstantsSize;
        break;
    }
    VkBuffer buffer;
    VkDeviceSize offset;
    std::uint8_t* mapping =
        constant_upload_pool_
            ? constant_upload_pool_->Request(frame_current_, size, alignment, buffer, offset)
            : nullptr;
    if (!mapping) return false;
    // The range is the exact size requested, without alignment padding. BindDescriptorSets passes
    // these infos on directly when constants are pushed instead of written to a set.
    current_constant_buffer_infos_[binding] = {buffer, offset, VkDeviceSize(size)};
    switch (binding) {
      case 0:
        std::memcpy(mapping, &system_constants_, kSystemConstantsSize);
        break;
      case 1:
      case 2: {
        // Only the constants the shader reads are copied, packed in ascending order. With bits 0,
        // 5 and 66 set, constant 66 is bit 2 of word 1, and the three land at byte offsets 0, 16
        // and 32. The buffer therefore depends on the map as well as on the register values.
        const std::uint64_t* map =
            binding == 1 ? current_float_constant_map_vertex_ : current_float_constant_map_pixel_;
        const std::uint32_t base =
            binding == 1 ? std::uint32_t(SHADER_CONSTANT_000_X) : SHADER_CONSTANT_256_X;
        // The walk ends once the shader's count is copied (most read the
        // first few), and never writes past the buffer sized for it.
        std::uint32_t left = binding == 1 ? vertex_float_count : pixel_float_count;
        for (std::uint32_t word = 0; left && word < 4; ++word) {
          for (std::uint64_t bits = map[word]; bits && left; bits &= bits - 1, --left) {
            const std::uint32_t constant = word * 64 + std::uint32_t(std::countr_zero(bits));
            std::memcpy(mapping, regs.values().data() + base + constant * 4, 16);
            mapping += 16;
          }
        }
        break;
      }
      case 3:
        std::memcpy(mapping, regs.values().data() + SHADER_CONSTANT_BOOL_000_031,
                    kBoolLoopConstantsSize);
        break;
      default:
        std::memcpy(mapping, regs.values().data() + SHADER_CONSTANT_FETCH_00_0,
                    kFetchConstantsSize);
        break;
    }
    current_constant_buffers_up_to_date_ |= 1u << binding;
  }
  return true;
}

// Prefers a recycled set and allocates only when none is free. The contents are left over or
// undefined, so the caller has to write all the constant buffers before binding it. A new set is
// taken for every change rather than updating the current one, since draws already recorded in
// this frame may still use the old contents.
VkDescriptorSet VulkanCommandProcessor::AcquireConstantsDescriptorSet() {
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (!constants_descriptor_sets_free_.empty()) {
    set = constants_descriptor_sets_free_.back();
    constants_descriptor_sets_free_.pop_back();
  } else {
    const VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                            kConstantBufferCount};
    set = uniform_buffer_pool_
              ? uniform_buffer_pool_->Allocate(descriptor_set_layout_constants_, &pool_size, 1)
              : VK_NULL_HANDLE;
    if (set == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    // Counts fresh allocations only; a set taken from the free list does not raise it.
    ++constants_descriptor_sets_allocated_;
  }
  constants_descriptor_sets_used_.emplace_back(frame_current_, set);
  return set;
}

// What UpdateBindings does for shaders without textures or samplers whose
// float constant maps are already the current ones: the texture sets are
// not needed, so only the constants set is restaged, written and bound.
bool VulkanCommandProcessor::UpdateConstantOnlyBindings(std::uint32_t vertex_float_count,
                                                        std::uint32_t pixel_float_count) {
  // BindDescriptorSets reads the pipeline layout without checking it, so a missing layout has to
  // be turned away here.
  if (!current_guest_graphics_pipeline_layout_) return false;
  if ((current_constant_buffers_up_to_date_ & 0x1F) != 0x1F) {
    // Cleared before the upload so that a failed request leaves the set marked for rewriting.
    descriptor_sets_up_to_date_ &= ~(1u << kSetConstants);
    if (!UploadStaleConstantBuffers(vertex_float_count, pixel_float_count)) return false;
  }
  // With reuse turned off, a later draw must not recognise an earlier texture set by its hash.
  if (!QEL_FLAG(vulkan_reuse_transient_texture_descriptors)) {
    last_texture_hashes_valid_[0] = false;
    last_texture_hashes_valid_[1] = false;
  }
  // Only the bits are cleared; with reuse on, the texture set handles and their last hashes stay.
  // When a later draw uses the same textures, UpdateBindings matches the hash, sets the bit again
  // and binds the old handle without a new write.
  descriptor_sets_up_to_date_ &= ~((1u << kSetTexturesVertex) | (1u << kSetTexturesPixel));
  // A set may count as bound only while it is up to date. This has to come before the constants
  // bit is set again below, or new constants would appear to be bound already and be neither
  // pushed nor bound.
  descriptor_sets_bound_ &= descriptor_sets_up_to_date_;
  if (push_descriptors_for_constants_) {
    descriptor_sets_up_to_date_ |= 1u << kSetConstants;
  } else if (!(descriptor_sets_up_to_date_ & (1u << kSetConstants))) {
    const VkDescriptorSet set = AcquireConstantsDescriptorSet();
    if (set == VK_NULL_HANDLE) return false;
    // The five writes are kept between draws, and only their destination changes with each new
    // set.
    for (VkWriteDescriptorSet& write : constant_buffer_writes_) write.dstSet = set;
    current_graphics_descriptor_sets_[kSetConstants] = set;
    constants_update_device_->functions().vkUpdateDescriptorSets(
        constants_update_device_->device(), kConstantBufferCount, constant_buffer_writes_, 0,
        nullptr);
    ++draw_descriptor_update_calls_;
    descriptor_sets_up_to_date_ |= 1u << kSetConstants;
  }
  BindDescriptorSets((1u << kSetSharedMemoryAndEdram) | (1u << kSetConstants));
  return true;
}

// A shortcut for draws where at most the two float constant buffers changed and set 0 is still
// bound. It then needs at most two uploads, one descriptor update and one bind. It relies on the
// current float constant maps already being those of the shaders in use, since it does not compare
// them.
bool VulkanCommandProcessor::UpdateFloatConstantDrawBindings(std::uint32_t vertex_float_count,
                                                              std::uint32_t pixel_float_count) {
  constexpr std::uint32_t kFloatBuffers = 0b110;
  const std::uint32_t stale = ~current_constant_buffers_up_to_date_ & 0x1F;
  // Anything else is the general binding's to handle.
  if ((stale & ~kFloatBuffers) || push_descriptors_for_constants_ || !constant_upload_pool_ ||
      !current_guest_graphics_pipeline_layout_ ||
      (descriptor_sets_bound_ & (1u << kSetSharedMemoryAndEdram)) == 0) {
    return UpdateConstantOnlyBindings(vertex_float_count, pixel_float_count);
  }
  // Nothing is stale and the constants set is both written and bound, so the draw can go ahead
  // with no upload, update or command.
  if (!stale && (descriptor_sets_up_to_date_ & (1u << kSetConstants)) &&
      (descriptor_sets_bound_ & (1u << kSetConstants))) {
    return true;
  }
  if (stale) {
    const RegisterFile& regs = *register_file_;
    for (std::uint32_t binding = 1; binding <= 2; ++binding) {
      if (!(stale & (1u << binding))) continue;
      const std::uint32_t count = binding == 1 ? vertex_float_count : pixel_float_count;
      const std::size_t size = 16 * std::size_t(std::max<std::uint32_t>(count, 1));
      VkBuffer buffer;
      VkDeviceSize offset;
      std::uint8_t* mapping = constant_upload_pool_->Request(
          frame_current_, size, constant_buffer_alignment_, buffer, offset);
      // Neither float bit has been set yet, so after a failure every buffer that was stale is
      // staged again, even if the first one was already copied.
      if (!mapping) return false;
      current_constant_buffer_infos_[binding] = {buffer, offset, VkDeviceSize(size)};
      const std::uint64_t* map =
          binding == 1 ? current_float_constant_map_vertex_ : current_float_constant_map_pixel_;
      const std::uint32_t* values =
          regs.values().data() +
          (binding == 1 ? std::uint32_t(SHADER_CONSTANT_000_X) : SHADER_CONSTANT_256_X);
      // Most shaders read their first constants, as one block.
      if (count && count < 64 && map[0] == (std::uint64_t(1) << count) - 1 &&
          !(map[1] | map[2] | map[3])) {
        // A map of consecutive constants from 0 is copied at once: for a count of 5 the mask is (1
        // << 5) - 1 = 0x1F, and 80 bytes are copied. The count must stay below 64 because shifting
        // a 64-bit value by 64 is undefined; larger counts take the bit walk below.
        std::memcpy(mapping, values, 16 * std::size_t(count));
        continue;
      }
      // Same packing as in UploadStaleConstantBuffers: set bits in ascending order, 16 bytes each,
      // stopping at the count the buffer was sized for.
      std::uint32_t left = count;
      for (std::uint32_t word = 0; left && word < 4; ++word) {
        for (std::uint64_t bits = map[word]; bits && left; bits &= bits - 1, --left) {
          const std::uint32_t constant = word * 64 + std::uint32_t(std::countr_zero(bits));
          std::memcpy(mapping, values + constant * 4, 16);
          mapping += 16;
        }
      }
    }
    // Setting both bits is right even if only one was stale, because the other was already set.
    // The constants set must then be rewritten, as it still describes the previous buffer ranges.
    current_constant_buffers_up_to_date_ |= kFloatBuffers;
    descriptor_sets_up_to_date_ &= ~(1u << kSetConstants);
  }
  if (!(descriptor_sets_up_to_date_ & (1u << kSetConstants))) {
    const VkDescriptorSet set = AcquireConstantsDescriptorSet();
    if (set == VK_NULL_HANDLE) return false;
    // Five stores; the loop over the writes' stride is not unrolled.
    static_assert(kConstantBufferCount == 5);
    constant_buffer_writes_[0].dstSet = set;
    constant_buffer_writes_[1].dstSet = set;
    constant_buffer_writes_[2].dstSet = set;
    constant_buffer_writes_[3].dstSet = set;
    constant_buffer_writes_[4].dstSet = set;
    current_graphics_descriptor_sets_[kSetConstants] = set;
    constants_update_device_->functions().vkUpdateDescriptorSets(
        constants_update_device_->device(), kConstantBufferCount, constant_buffer_writes_, 0,
        nullptr);
    ++draw_descriptor_update_calls_;
    descriptor_sets_up_to_date_ |= 1u << kSetConstants;
    // The handle has changed, so whatever is bound at set 1 is the previous set. The bits of the
    // other sets are left alone.
    descriptor_sets_bound_ &= ~(1u << kSetConstants);
  }
  if (!(descriptor_sets_bound_ & (1u << kSetConstants))) {
    // Set 0 is known to be bound from the test at the top and no texture set is needed, so the
    // search for runs in BindDescriptorSets can be skipped.
    deferred_command_buffer_.CmdVkBindDescriptorSet(
        VK_PIPELINE_BIND_POINT_GRAPHICS,
        current_guest_graphics_pipeline_layout_->GetPipelineLayout(), kSetConstants,
        current_graphics_descriptor_sets_[kSetConstants]);
    descriptor_sets_bound_ |= 1u << kSetConstants;
  }
  return true;
}

// The general path, in four steps: upload stale constants, decide for each stage whether a texture
// set can be kept or found again, write all new sets in one update, and bind what is missing. A
// pixel shader is optional and counts as having no constants, textures or samplers when absent. A
// false result means that the bindings are not ready for drawing.
bool VulkanCommandProcessor::UpdateBindings(const VulkanShader* vertex_shader,
                                            const VulkanShader* pixel_shader) {
  if (!vertex_shader || !current_guest_graphics_pipeline_layout_) return false;
  // Looked up only when something is written.
  const ui::vulkan::VulkanDevice* vulkan_device = nullptr;

  // Used float constants: a change of the set read restages the buffer.
  static constexpr std::uint64_t kNoFloatConstants[4] = {};
  static_assert(sizeof(current_float_constant_map_vertex_) == sizeof(kNoFloatConstants));
  const Shader::ConstantRegisterMap& vertex_map = vertex_shader->constant_register_map();
  if (std::memcmp(current_float_constant_map_vertex_, vertex_map.float_bitmap,
                  sizeof(kNoFloatConstants))) {
    // The map is stored because the upload functions read it from the member when packing the
    // buffer.
    std::memcpy(current_float_constant_map_vertex_, vertex_map.float_bitmap,
                sizeof(kNoFloatConstants));
    // Mask ~2u marks binding 1 stale, and ~4u below marks binding 2. A shader with no float
    // constants reads nothing from the buffer, so no upload is forced, but its empty map is still
    // stored. The next shader that does read some then differs from it and restages.
    if (vertex_map.float_count) current_constant_buffers_up_to_date_ &= ~2u;
  }
  std::uint32_t pixel_float_count = 0;
  const std::uint64_t* pixel_bitmap = kNoFloatConstants;
  if (pixel_shader) {
    const Shader::ConstantRegisterMap& pixel_map = pixel_shader->constant_register_map();
    pixel_float_count = pixel_map.float_count;
    pixel_bitmap = pixel_map.float_bitmap;
  }
  if (std::memcmp(current_float_constant_map_pixel_, pixel_bitmap, sizeof(kNoFloatConstants))) {
    std::memcpy(current_float_constant_map_pixel_, pixel_bitmap, sizeof(kNoFloatConstants));
    if (pixel_float_count) current_constant_buffers_up_to_date_ &= ~4u;
  }

  // Has to follow both map comparisons, since either may have just marked a float buffer stale.
  if ((current_constant_buffers_up_to_date_ & 0x1F) != 0x1F) {
    descriptor_sets_up_to_date_ &= ~(1u << kSetConstants);
    if (!UploadStaleConstantBuffers(vertex_map.float_count, pixel_float_count)) return false;
  }

  const std::uint32_t texture_count_vertex =
      std::uint32_t(vertex_shader->GetTextureBindingsAfterTranslation().size());
  const std::uint32_t sampler_count_vertex =
      std::uint32_t(vertex_shader->GetSamplerBindingsAfterTranslation().size());
  const std::uint32_t texture_count_pixel =
      pixel_shader ? std::uint32_t(pixel_shader->GetTextureBindingsAfterTranslation().size()) : 0;
  const std::uint32_t sampler_count_pixel =
      pixel_shader ? std::uint32_t(pixel_shader->GetSamplerBindingsAfterTranslation().size()) : 0;
  // The draw acquires one sampler per binding; a shorter list would leave
  // descriptors unwritten.
  if (current_samplers_vertex_.size() < sampler_count_vertex ||
      current_samplers_pixel_.size() < sampler_count_pixel) {
    return false;
  }
  const bool vertex_has_bindings = texture_count_vertex || sampler_count_vertex;
  const bool pixel_has_bindings = texture_count_pixel || sampler_count_pixel;
  const bool reuse = QEL_FLAG(vulkan_reuse_transient_texture_descriptors);

  std::uint64_t stage_hashes[2] = {};
  // When the textures are unchanged, gathering and hashing can be skipped, provided each stage
  // with bindings still has a valid hash and an up-to-date set. The image infos then keep older
  // contents, which does no harm because no texture write follows.
  const bool fast_path =
      textures_unchanged_ && reuse &&
      (!vertex_has_bindings || (last_texture_hashes_valid_[0] &&
                                (descriptor_sets_up_to_date_ & (1u << kSetTexturesVertex)))) &&
      (!pixel_has_bindings || (last_texture_hashes_valid_[1] &&
                               (descriptor_sets_up_to_date_ & (1u << kSetTexturesPixel))));
  if (fast_path) {
    const auto set_bit = [this](std::uint32_t set, bool on) {
      if (on) {
        descriptor_sets_up_to_date_ |= 1u << set;
      } else {
        descriptor_sets_up_to_date_ &= ~(1u << set);
      }
    };
    // The bit of a stage with bindings is already on by the condition above, so the effect here is
    // to turn off the bit of a stage without any.
    set_bit(kSetTexturesVertex, vertex_has_bindings);
    set_bit(kSetTexturesPixel, pixel_has_bindings);
  } else if (!vertex_has_bindings && !pixel_has_bindings) {
    // Neither texture set is used: nothing to gather, hash or look up.
    descriptor_write_image_infos_.clear();
    if (!reuse) {
      last_texture_hashes_valid_[0] = false;
      last_texture_hashes_valid_[1] = false;
    }
    descriptor_sets_up_to_date_ &= ~((1u << kSetTexturesVertex) | (1u << kSetTexturesPixel));
  } else {
    descriptor_write_image_infos_.clear();
    // The list is laid out as vertex textures, vertex samplers, pixel textures, pixel samplers.
    // With counts of 2, 1, 3 and 1, the pixel textures start at index 3 and the pixel samplers at
    // index 6. The offsets used for hashing and writing below depend on this order.
    descriptor_write_image_infos_.reserve(texture_count_vertex + sampler_count_vertex +
                                          texture_count_pixel + sampler_count_pixel);
    const auto add_textures = [this](const VulkanShader& shader) {
      for (const SpirvShader::TextureBinding& binding :
           shader.GetTextureBindingsAfterTranslation()) {
        VkDescriptorImageInfo& info = descriptor_write_image_infos_.emplace_back();
        info.sampler = VK_NULL_HANDLE;
        info.imageView =
            texture_cache_ ? texture_cache_->GetActiveBindingOrNullImageView(
                                 binding.fetch_constant, xenos::FetchOpDimension(binding.dimension),
                                 binding.is_signed != 0)
                           : VK_NULL_HANDLE;
        // A null view has no image whose layout could be named, so it is paired with the undefined
        // layout.
        info.imageLayout = info.imageView != VK_NULL_HANDLE
                               ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                               : VK_IMAGE_LAYOUT_UNDEFINED;
      }
    };
    const auto add_samplers = [this](const std::vector<VkSampler>& samplers, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) {
        VkDescriptorImageInfo& info = descriptor_write_image_infos_.emplace_back();
        // The list may be longer than the shader needs, so only the first count samplers are
        // taken; a shorter list was rejected above.
        info.sampler = samplers[i];
        info.imageView = VK_NULL_HANDLE;
        info.imageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      }
    };
    add_textures(*vertex_shader);
    add_samplers(current_samplers_vertex_, sampler_count_vertex);
    if (pixel_shader) {
      add_textures(*pixel_shader);
      add_samplers(current_samplers_pixel_, sampler_count_pixel);
    }
    if (!reuse) {
      // Without reuse, every draw that has textures or samplers gets newly written sets.
      last_texture_hashes_valid_[0] = false;
      last_texture_hashes_valid_[1] = false;
      descriptor_sets_up_to_date_ &= ~((1u << kSetTexturesVertex) | (1u << kSetTexturesPixel));
    } else {
      const VkDescriptorImageInfo* infos = descriptor_write_image_infos_.data();
      const struct {
        bool has_bindings;
        std::uint32_t texture_count, sampler_count;
        const VkDescriptorImageInfo* textures;
        std::uint32_t set;
      } stages[2] = {{vertex_has_bindings, texture_count_vertex, sampler_count_vertex, infos,
                      kSetTexturesVertex},
                     {pixel_has_bindings, texture_count_pixel, sampler_count_pixel,
                      infos + texture_count_vertex + sampler_count_vertex, kSetTexturesPixel}};
      // Each stage ends in one of three ways: its contents equal the last set's, they match
      // another set written in this frame, or they are new and the cleared bit has a set written
      // further down.
      for (std::uint32_t stage = 0; stage < 2; ++stage) {
        const auto& s = stages[stage];
        const std::uint32_t bit = 1u << s.set;
        if (!s.has_bindings) {
          descriptor_sets_up_to_date_ &= ~bit;
          continue;
        }
        const std::uint64_t hash = TextureSetHash(stage == 0, s.texture_count, s.sampler_count,
                                                  s.textures, s.textures + s.texture_count);
        stage_hashes[stage] = hash;
        if (last_texture_hashes_valid_[stage] && last_texture_hashes_[stage] == hash) {
          // The handle stays as it is, so a set that is still bound needs no new bind.
          descriptor_sets_up_to_date_ |= bit;
          continue;
        }
        const auto found = texture_descriptor_sets_reuse_.find(hash);
        if (found != texture_descriptor_sets_reuse_.end()) {
          current_graphics_descriptor_sets_[s.set] = found->second;
          // The set already holds the right contents but is a different handle from the one last
          // made current, so it needs a bind and no write.
          descriptor_sets_bound_ &= ~bit;
          descriptor_sets_up_to_date_ |= bit;
          last_texture_hashes_[stage] = hash;
          last_texture_hashes_valid_[stage] = true;
          continue;
        }
        descriptor_sets_up_to_date_ &= ~bit;
      }
    }
  }

  // Every set about to be replaced loses its bound bit here. The bits of newly written sets are
  // added to the up-to-date mask only later, so BindDescriptorSets sees those sets as unbound.
  descriptor_sets_bound_ &= descriptor_sets_up_to_date_;

  // Room for the largest case: the five constant buffers plus a texture write and a sampler write
  // for each of the two stages, nine in all.
  VkWriteDescriptorSet writes[kConstantBufferCount + 4];
  std::uint32_t write_count = 0;
  std::uint32_t sets_written = 0;
  if (push_descriptors_for_constants_) {
    descriptor_sets_up_to_date_ |= 1u << kSetConstants;
  } else if (!(descriptor_sets_up_to_date_ & (1u << kSetConstants))) {
    const VkDescriptorSet set = AcquireConstantsDescriptorSet();
    if (set == VK_NULL_HANDLE) return false;
    for (VkWriteDescriptorSet& write : constant_buffer_writes_) write.dstSet = set;
    // Copied to the front of writes only when texture writes follow.
    write_count = kConstantBufferCount;
    current_graphics_descriptor_sets_[kSetConstants] = set;
    sets_written |= 1u << kSetConstants;
  }

  const VkDescriptorImageInfo* infos = descriptor_write_image_infos_.data();
  if (vertex_has_bindings && !(descriptor_sets_up_to_date_ & (1u << kSetTexturesVertex))) {
    const std::uint32_t count = WriteTransientTextureBindings(
        true, texture_count_vertex, sampler_count_vertex,
        current_guest_graphics_pipeline_layout_->descriptor_set_layout_textures_vertex_ref(), infos,
        infos + texture_count_vertex, writes + write_count);
    if (!count) return false;
    // The helper returns only a count, so the set it chose is read back from its first write.
    current_graphics_descriptor_sets_[kSetTexturesVertex] = writes[write_count].dstSet;
    write_count += count;
    sets_written |= 1u << kSetTexturesVertex;
  }
  if (pixel_has_bindings && !(descriptor_sets_up_to_date_ & (1u << kSetTexturesPixel))) {
    const VkDescriptorImageInfo* pixel_infos = infos + texture_count_vertex + sampler_count_vertex;
    const std::uint32_t count = WriteTransientTextureBindings(
        false, texture_count_pixel, sampler_count_pixel,
        current_guest_graphics_pipeline_layout_->descriptor_set_layout_textures_pixel_ref(),
        pixel_infos, pixel_infos + texture_count_pixel, writes + write_count);
    if (!count) return false;
    current_graphics_descriptor_sets_[kSetTexturesPixel] = writes[write_count].dstSet;
    write_count += count;
    sets_written |= 1u << kSetTexturesPixel;
  }

  if (write_count) {
    const VkWriteDescriptorSet* all_writes = writes;
    if (sets_written & (1u << kSetConstants)) {
      // If the count is still five, no texture writes were added and the kept constant writes can
      // be passed as they are. Otherwise they are copied into the reserved front slots so that one
      // call covers everything.
      if (write_count == kConstantBufferCount) {
        all_writes = constant_buffer_writes_;
      } else {
        std::copy(std::begin(constant_buffer_writes_), std::end(constant_buffer_writes_), writes);
      }
    }
    if (!vulkan_device) vulkan_device = GetVulkanDevice();
    vulkan_device->functions().vkUpdateDescriptorSets(vulkan_device->device(), write_count,
                                                      all_writes, 0, nullptr);
    ++draw_descriptor_update_calls_;
  }
  // Marked only after the update has filled the sets.
  descriptor_sets_up_to_date_ |= sets_written;
  if (reuse) {
    for (std::uint32_t stage = 0; stage < 2; ++stage) {
      const std::uint32_t set = stage ? kSetTexturesPixel : kSetTexturesVertex;
      if (!(sets_written & (1u << set))) continue;
      // Remembers the new set both as the stage's last one and in the frame's map, so that going
      // from textures A to B and back to A finds the first set again. Stages that were matched
      // rather than written have no bit in sets_written and are skipped.
      last_texture_hashes_[stage] = stage_hashes[stage];
      last_texture_hashes_valid_[stage] = true;
      texture_descriptor_sets_reuse_.emplace(stage_hashes[stage],
                                             current_graphics_descriptor_sets_[set]);
    }
  }

  // A texture set that neither shader uses is left out, so its handle may be null or outdated
  // without being bound.
  std::uint32_t needed = (1u << kSetSharedMemoryAndEdram) | (1u << kSetConstants);
  if (vertex_has_bindings) needed |= 1u << kSetTexturesVertex;
  if (pixel_has_bindings) needed |= 1u << kSetTexturesPixel;

  BindDescriptorSets(needed);
  return true;
}

// Binds the needed sets whose bound bit is clear. The caller must have a current pipeline layout
// and a written set for each needed bit, apart from the constants when they are pushed.
void VulkanCommandProcessor::BindDescriptorSets(std::uint32_t needed) {
  const VkPipelineLayout pipeline_layout =
      current_guest_graphics_pipeline_layout_->GetPipelineLayout();
  // Pushed constants have no descriptor set to bind. Setting the bit here keeps set 1 out of the
  // runs below, where its handle would otherwise be used.
  if (push_descriptors_for_constants_ && !(descriptor_sets_bound_ & (1u << kSetConstants))) {
    deferred_command_buffer_.CmdVkPushDescriptorSet(
        VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, kSetConstants, kConstantBufferCount,
        current_constant_buffer_infos_);
    descriptor_sets_bound_ |= 1u << kSetConstants;
  }
  // One bind per run of consecutive sets, found a run at a time.
  for (std::uint32_t to_bind = needed & ~descriptor_sets_bound_; to_bind;) {
    // With all four sets needed and only set 1 bound, to_bind is 0b1101. The first pass finds set
    // 0 with length 1, leaving 0b1100, and the second finds set 2 with length 2, so two commands
    // bind three sets.
    const std::uint32_t first = std::uint32_t(std::countr_zero(to_bind));
    const std::uint32_t length = std::uint32_t(std::countr_one(to_bind >> first));
    deferred_command_buffer_.CmdVkBindDescriptorSets(
        VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, first, length,
        current_graphics_descriptor_sets_ + first, 0, nullptr);
    to_bind &= ~(((1u << length) - 1) << first);
  }
  descriptor_sets_bound_ |= needed;
}

}  // namespace qel::graphics::vulkan
