// Loading guest texture data into host images: compute dispatches of the
// texture's load shader over the guest data in the shared memory (or, for
// resolution-scaled textures, the scaled resolve buffer), writing either a
// scratch buffer that is then copied into the image or, where allowed, the
// image itself. A source running past the end of guest memory is read from
// a copy in the scratch buffer with zeros beyond that end.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "qel/core/logging.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// Only the command processor's thread loads; these last for the process.
std::int32_t storage_image_fallback_log_budget = 8;
// Indexed by guest format and then by signedness (1 for signed), so each combination is announced
// once.
bool two_pass_float_logged[VulkanTextureCache::kGuestFormatCount][2] = {};

// Sizes the per-level arrays of a load, which checks its last stored level against this before
// indexing them.
constexpr std::uint32_t kMaxStoredLevels = texture_util::kMaxMipLevelCount;

// Rounds up through the added divisor - 1: 100 by 8 is 107 / 8 = 13. The divisor must not be zero,
// and the sum must fit in 32 bits.
std::uint32_t DivideRoundUp(std::uint32_t value, std::uint32_t divisor) {
  return (value + divisor - 1) / divisor;
}
// The next multiple at or above the value: 100 to a multiple of 8 gives 104, and 104 stays 104.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  return DivideRoundUp(value, multiple) * multiple;
}

// A pipeline of the two run-time forms of the 32-bit load shader.
VkPipeline CreateRunTimeLoadPipeline(VulkanCommandProcessor& command_processor,
                                     VkPipelineLayout layout, const char* source,
                                     TextureCache::LoadShaderIndex index, const char* kind,
                                     const char* kind_capitalized) {
  std::vector<std::uint32_t> spirv;
  std::string error;
  // A failure is logged and returned as null, which the callers store, so that loads fall back to
  // another path instead of stopping.
  if (!command_processor.CompileGlslToSpirv(VK_SHADER_STAGE_COMPUTE_BIT, source, spirv, error)) {
    QEL_LOG_WARN(log::gpu(), "VulkanTextureCache: Failed to compile the {} load shader (index {}): {}",
                 kind, std::uint32_t(index), error);
    return VK_NULL_HANDLE;
  }
  const ui::vulkan::VulkanDevice* device = command_processor.GetVulkanDevice();
  // The size is wanted in bytes, while the vector counts 32-bit words: 100 words are 400 bytes.
  VkPipeline pipeline = ui::vulkan::util::CreateComputePipeline(
      device, layout, spirv.data(), spirv.size() * sizeof(std::uint32_t));
  if (!pipeline) {
    QEL_LOG_WARN(log::gpu(), "VulkanTextureCache: Failed to create the {} load pipeline (index {})",
                 kind, std::uint32_t(index));
    return VK_NULL_HANDLE;
  }
  QEL_LOG_INFO(log::gpu(), "VulkanTextureCache: {} load pipeline created (index {})",
               kind_capitalized, std::uint32_t(index));
  return pipeline;
}

}  // namespace

VkPipeline VulkanTextureCache::GetLoadPipelineScaledTexelBuffer(LoadShaderIndex index) {
  // Tested before the attempt is noted, so a call made without the layout or the pool does not use
  // up the index's one attempt.
  if (!texel_buffer_pipeline_layout_ || !texel_buffer_descriptor_pool_ ||
      index >= kLoadShaderCount) {
    return VK_NULL_HANDLE;
  }
  // The result of the first attempt is final, null included. A shader that fails to compile is
  // therefore not compiled again at each load.
  if (load_pipelines_scaled_texel_buffer_attempted_[index]) {
    return load_pipelines_scaled_texel_buffer_[index];
  }
  load_pipelines_scaled_texel_buffer_attempted_[index] = true;
  // Other load shaders have no texel-buffer form; null sends them to the storage-buffer pipeline.
  if (index != kLoad32bpb) return VK_NULL_HANDLE;
  load_pipelines_scaled_texel_buffer_[index] =
      CreateRunTimeLoadPipeline(command_processor_, texel_buffer_pipeline_layout_,
                                kTextureLoad32bpbScaledTexelBufferGlsl, index, "texel-buffer", "Texel-buffer");
  return load_pipelines_scaled_texel_buffer_[index];
}

// Works like GetLoadPipelineScaledTexelBuffer, with one attempt per index, but for the pipeline
// whose destination is the image itself.
VkPipeline VulkanTextureCache::GetLoadPipelineScaledStorageDest(LoadShaderIndex index) {
  if (!storage_image_pipeline_layout_ || !storage_image_descriptor_pool_ ||
      index >= kLoadShaderCount) {
    return VK_NULL_HANDLE;
  }
  if (load_pipelines_scaled_storage_dest_attempted_[index]) {
    return load_pipelines_scaled_storage_dest_[index];
  }
  load_pipelines_scaled_storage_dest_attempted_[index] = true;
  // For other shaders the caller reports that there is no variant and goes through the scratch
  // buffer.
  if (index != kLoad32bpb) return VK_NULL_HANDLE;
  load_pipelines_scaled_storage_dest_[index] =
      CreateRunTimeLoadPipeline(command_processor_, storage_image_pipeline_layout_,
                                kTextureLoad32bpbScaledStorageImageGlsl, index, "storage-image", "Storage-image");
  return load_pipelines_scaled_storage_dest_[index];
}

// Returns a lasting descriptor set for one exact range of a buffer, making its view and set at
// first use. Null means that the caller has to use storage buffers instead.
VkDescriptorSet VulkanTextureCache::GetLoadSourceTexelBufferDescriptorSet(VkBuffer buffer,
                                                                          VkDeviceSize offset,
                                                                          VkDeviceSize size) {
  if (!texel_buffer_descriptor_pool_) return VK_NULL_HANDLE;
  // The buffer's handle is part of the key, so an entry is good for as long as that buffer exists.
  const auto key = std::make_tuple(buffer, offset, size);
  auto found = load_source_texel_bindings_.find(key);
  if (found != load_source_texel_bindings_.end()) {
    return texel_buffer_descriptor_pool_->GetSet(found->second.descriptor_set_index);
  }
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkBufferViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
  view_info.buffer = buffer;
  // A texel of this format is 16 bytes, so the caller passes a size that is a multiple of 16 and
  // an offset aligned for texel buffers.
  view_info.format = VK_FORMAT_R32G32B32A32_UINT;
  view_info.offset = offset;
  view_info.range = size;
  VkBufferView view;
  if (dfn.vkCreateBufferView(device.device(), &view_info, nullptr, &view) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  const std::size_t index = texel_buffer_descriptor_pool_->Allocate();
  // The pool has no set left. Nothing else holds the view yet, so it is destroyed here.
  if (index == SIZE_MAX) {
    dfn.vkDestroyBufferView(device.device(), view, nullptr);
    return VK_NULL_HANDLE;
  }
  VkDescriptorSet set = texel_buffer_descriptor_pool_->GetSet(index);
  VkWriteDescriptorSet write = {};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
  write.pTexelBufferView = &view;
  dfn.vkUpdateDescriptorSets(device.device(), 1, &write, 0, nullptr);
  // The map keeps the view along with the set's index, since the set refers to the view whenever
  // it is used.
  load_source_texel_bindings_.emplace(key, LoadSourceTexelBinding{view, index});
  return set;
}

// Makes the source of the zeros that pad staged textures. It is filled once through a mapping and
// afterwards only copied from.
VkBuffer VulkanTextureCache::GetZeroBuffer() {
  if (zero_buffer_attempted_) return zero_buffer_;
  // Noted before the work, so a failure is remembered and later calls return null at once.
  zero_buffer_attempted_ = true;
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  std::uint32_t memory_type;
  VkDeviceSize memory_size;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          &device, kZeroBufferSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
          ui::vulkan::util::MemoryPurpose::kUpload, zero_buffer_, zero_buffer_memory_, &memory_type,
          &memory_size)) {
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create the zero buffer");
    zero_buffer_ = VK_NULL_HANDLE;
    zero_buffer_memory_ = VK_NULL_HANDLE;
    return VK_NULL_HANDLE;
  }
  void* mapping;
  if (dfn.vkMapMemory(device.device(), zero_buffer_memory_, 0, VK_WHOLE_SIZE, 0, &mapping) !=
      VK_SUCCESS) {
    // Without its contents the buffer is useless, so both it and its memory are released and the
    // handles cleared for later callers.
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to map the zero buffer");
    dfn.vkDestroyBuffer(device.device(), zero_buffer_, nullptr);
    dfn.vkFreeMemory(device.device(), zero_buffer_memory_, nullptr);
    zero_buffer_ = VK_NULL_HANDLE;
    zero_buffer_memory_ = VK_NULL_HANDLE;
    return VK_NULL_HANDLE;
  }
  std::memset(mapping, 0, std::size_t(kZeroBufferSize));
  // The memory may not be host-coherent, so the zeros are flushed while it is still mapped, for
  // the GPU to see them.
  ui::vulkan::util::FlushMappedMemoryRange(&device, zero_buffer_memory_, memory_type, 0,
                                           memory_size);
  dfn.vkUnmapMemory(device.device(), zero_buffer_memory_);
  return zero_buffer_;
}

// Records the load of the base, the mips or both. The checks that can refuse this texture come
// before its first dispatch; after that, only the load of a 2D wrapper can still fail.
bool VulkanTextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                               bool load_mips) {
  VulkanTexture& vulkan_texture = static_cast<VulkanTexture&>(texture);
  DebugLogTeamProfileBackgroundGpuEvent("load-enter", -1, &vulkan_texture, false, 0,
                                        VK_NULL_HANDLE);
  const TextureKey key = texture.key();
  const HostFormat& host_format = GetHostFormatOfKey(key);
  const LoadShaderIndex load_shader = host_format.load_shader;
  const LoadShaderInfo* load_shader_info = GetLoadShaderInfo(load_shader);
  if (!load_shader_info) return false;
  const bool scaled = key.scaled_resolve != 0;

  // Required even when a run-time pipeline is used later, as this is the one taken when those
  // cannot be.
  VkPipeline pipeline = scaled ? load_pipelines_scaled_[load_shader] : load_pipelines_[load_shader];
  if (!pipeline) return false;
  VkPipeline pipeline_texel_buffer = VK_NULL_HANDLE;
  if (scaled && FLAGS_vulkan_texel_buffer_texture_loads_storage_()) {
    pipeline_texel_buffer = GetLoadPipelineScaledTexelBuffer(load_shader);
  }

  // The float fallback of 10:11:11 and 11:10:10 widens to 16-bit
  // normalized values first, then converts them to half floats in place.
  LoadShaderIndex second_shader = kLoadShaderIndexUnknown;
  if (host_format.format == VK_FORMAT_R16G16B16A16_SFLOAT) {
    if (load_shader == kLoadR10G11B11ToRGBA16 || load_shader == kLoadR11G11B10ToRGBA16) {
      second_shader = kLoadRGBA16UnormToFloat;
    } else if (load_shader == kLoadR10G11B11ToRGBA16Snorm ||
               load_shader == kLoadR11G11B10ToRGBA16Snorm) {
      second_shader = kLoadRGBA16SnormToFloat;
    }
  }
  VkPipeline second_pipeline = VK_NULL_HANDLE;
  if (second_shader != kLoadShaderIndexUnknown) {
    second_pipeline =
        scaled ? load_pipelines_scaled_[second_shader] : load_pipelines_[second_shader];
    // Without the second pass the image would read normalized integers as half floats, so the load
    // is refused.
    if (!second_pipeline) return false;
  }

  // Geometry.
  const bool is_3d = key.GetDimension() == xenos::DataDimension::k3D;
  const std::uint32_t width = key.GetWidth();
  const std::uint32_t height = key.GetHeight();
  // Slices of a 3D texture are depth, those of others are array layers: 3D 64x64x16 gives depth 16
  // and 1 layer, a 2D array of 6 gives depth 1 and 6 layers.
  const std::uint32_t depth = is_3d ? key.GetDepthOrArraySize() : 1;
  const std::uint32_t array_layers = is_3d ? 1 : key.GetDepthOrArraySize();
  const FormatInfo* guest_format_info = FormatInfo::Get(key.GetFormat());
  const std::uint32_t guest_block_width = guest_format_info->block_width;
  const std::uint32_t guest_block_height = guest_format_info->block_height;
  // At least 1, because the pitch of tiled data is divided by it below.
  const std::uint32_t guest_bytes_per_block = std::max(guest_format_info->bytes_per_block(), 1u);
  const std::uint32_t scale_x = scaled ? draw_resolution_scale_x() : 1;
  const std::uint32_t scale_y = scaled ? draw_resolution_scale_y() : 1;

  // Levels.
  const texture_util::TextureGuestLayout& guest_layout = texture.guest_layout();
  const std::uint32_t packed_level = guest_layout.packed_level;
  LoadLevels levels;
  if (!GetLoadLevels(key, packed_level, load_base, load_mips, levels)) return false;
  const std::uint32_t level_first = levels.level_first;
  const std::uint32_t level_last = levels.level_last;
  const std::uint32_t stored_first = levels.stored_first;
  const std::uint32_t stored_last = levels.stored_last;
  // Stored levels index the fixed arrays below, so a longer chain is refused.
  if (stored_last >= kMaxStoredLevels) return false;
  // Stored level 0 is the base at the base address; the others lie at the
  // mip address. With the whole chain packed (P = 0), stored level 1 is the
  // tail of levels 1 and smaller there, which the layout's entry 0 of the
  // mips describes.
  auto stored_layout_index = [&](std::uint32_t level) { return packed_level == 0 ? 0 : level; };
  auto stored_layout = [&](std::uint32_t level) -> const texture_util::TextureGuestLayout::Level& {
    return level ? guest_layout.mips[stored_layout_index(level)] : guest_layout.base;
  };

  // Host layout of the stored levels.
  const bool host_block_compressed = host_format.block_compressed;
  // A host format that stays compressed is measured in the guest's blocks; one that is
  // decompressed is measured in texels, as blocks of 1x1.
  const std::uint32_t host_block_width = host_block_compressed ? guest_block_width : 1;
  const std::uint32_t host_block_height = host_block_compressed ? guest_block_height : 1;
  // Host blocks written across by one shader invocation. With 4x4 guest blocks and a log2 of 1,
  // this is 4 << 1 = 8 when decompressing and 1 << 1 = 2 when staying compressed.
  const std::uint32_t host_blocks_per_invocation =
      (host_block_compressed ? 1 : guest_block_width)
      << load_shader_info->guest_x_blocks_per_thread_log2;
  // The 4:2:2 expansions write two texels of 4 bytes per guest block.
  const std::uint32_t host_bytes_per_block =
      (load_shader == kLoadGBGR8ToRGB8 || load_shader == kLoadBGRG8ToRGB8)
          ? 4
          : load_shader_info->bytes_per_host_block;
  std::array<std::uint64_t, kMaxStoredLevels> host_offsets = {};
  std::array<std::uint32_t, kMaxStoredLevels> row_lengths = {};
  std::array<std::uint32_t, kMaxStoredLevels> rows = {};
  std::array<std::uint64_t, kMaxStoredLevels> slice_sizes = {};
  std::array<std::uint32_t, kMaxStoredLevels> extent_widths = {};
  std::array<std::uint32_t, kMaxStoredLevels> extent_heights = {};
  std::array<std::uint32_t, kMaxStoredLevels> extent_depths = {};
  std::uint64_t total_size = 0;
  for (std::uint32_t level = stored_first; level <= stored_last; ++level) {
    const texture_util::TextureGuestLayout::Level& level_layout = stored_layout(level);
    // A packed tail holds several levels, so its extent comes from the guest layout instead of
    // from the size of a single level.
    if (level == packed_level || packed_level == 0) {
      extent_widths[level] = level_layout.extent_x_blocks * guest_block_width;
      extent_heights[level] = level_layout.extent_y_blocks * guest_block_height;
      extent_depths[level] = level_layout.extent_z;
    } else {
      extent_widths[level] = std::max(width >> level, 1u);
      extent_heights[level] = std::max(height >> level, 1u);
      extent_depths[level] = std::max(depth >> level, 1u);
    }
    // In host blocks, rounded up so that an invocation's whole run stays within its row: 100
    // texels at scale 1 with 8 per invocation become 104. The outer maximum keeps an empty extent
    // from giving a zero pitch.
    row_lengths[level] =
        std::max(RoundUp(DivideRoundUp(extent_widths[level] * scale_x, host_block_width),
                         host_blocks_per_invocation),
                 host_blocks_per_invocation);
    rows[level] = DivideRoundUp(extent_heights[level] * scale_y, host_block_height);
    // Bytes of one array layer with all its depth slices: depth 1, 104 blocks of 4 bytes and 50
    // rows make 20800. The first factor is widened so that the product is formed in 64 bits.
    slice_sizes[level] = std::uint64_t(extent_depths[level]) * row_lengths[level] *
                         host_bytes_per_block * rows[level];
    // Levels lie one after another in the scratch buffer, and the layers of a level lie together
    // inside it.
    host_offsets[level] = total_size;
    total_size += slice_sizes[level] * array_layers;
  }
  if (!total_size) return false;

  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  // The host data and the guest's are bound as storage buffers, which
  // reach no further than the device allows.
  const VkDeviceSize max_binding = device.properties().maxStorageBufferRange;
  // The device's limit is a 32-bit value, so passing this also means that the host offsets fit the
  // shader's 32-bit constants.
  if (total_size > max_binding || texture.GetGuestBaseSize() > max_binding ||
      texture.GetGuestMipsSize() > max_binding) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanTextureCache: {}x{}x{} texture of {} host bytes (guest {} + {}) passes "
                  "the device's {}-byte storage buffers; not loaded",
                  width, height, depth, total_size, texture.GetGuestBaseSize(),
                  texture.GetGuestMipsSize(), max_binding);
    return false;
  }

  // Sources: the base and the mips.
  const std::uint32_t source_element_log2 = load_shader_info->source_bpe_log2;
  const std::uint32_t source_element_size = std::uint32_t(1) << source_element_log2;
  // One guest range to read: entry 0 is the base and entry 1 the mips. The set is what the shader
  // reads through as descriptor set 1.
  struct Source {
    bool used = false;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Bytes between the start of the binding and the data, nonzero only when a texel buffer view
    // had to begin earlier.
    std::uint32_t guest_offset = 0;
    // Staged in the scratch buffer at this offset.
    bool staged = false;
    VkDeviceSize staging_offset = 0;
  };
  Source sources[2];
  sources[0].used = level_first == 0;
  sources[0].address = key.GetBaseAddress();
  sources[0].length = texture.GetGuestBaseSize();
  // Any level above 0 comes from the mip address, even when the whole chain is packed.
  sources[1].used = level_last != 0;
  sources[1].address = key.GetMipAddress();
  sources[1].length = texture.GetGuestMipsSize();

  // A source running past the end of guest memory is read from a copy
  // after the host data in the scratch buffer: the bytes inside guest
  // memory, then zeros, so that what lies beyond never depends on what the
  // buffers held.
  VkDeviceSize scratch_size = total_size;
  bool staging = false;
  if (!scaled) {
    // A staged copy is bound by its offset in the scratch buffer, which has to meet the device's
    // alignment for storage buffers.
    const VkDeviceSize alignment =
        std::max<VkDeviceSize>(16, device.properties().minStorageBufferOffsetAlignment);
    for (Source& source : sources) {
      if (!source.used) continue;
      const VkDeviceSize length = RoundUp(source.length, source_element_size);
      // The length is 64-bit, so the sum cannot wrap round and hide an overrun.
      if (source.address + length <= SharedMemory::kBufferSize) continue;
      source.staged = true;
      // Rounded up past what is already placed: after 20800 bytes, an alignment of 256 puts the
      // copy at 20992.
      source.staging_offset = (scratch_size + alignment - 1) / alignment * alignment;
      scratch_size = source.staging_offset + length;
      staging = true;
    }
  }
  // Looked up before anything is recorded, so that a failure can still refuse the load.
  const VkBuffer zero_buffer = staging ? GetZeroBuffer() : VK_NULL_HANDLE;
  if (staging && !zero_buffer) return false;

  // Scratch buffer.
  VulkanCommandProcessor::ScratchBufferAcquisition scratch =
      command_processor_.AcquireScratchGpuBuffer(
          scratch_size,
          staging ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          staging ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_SHADER_WRITE_BIT);
  // The acquisition was given the buffer's first use: a transfer write when staging fills it
  // first, otherwise the shader's write. Later barriers take their source masks from it.
  if (!scratch.buffer()) return false;

  // The direct image write of scaled single-level textures.
  VkPipeline pipeline_storage_image = VK_NULL_HANDLE;
  VkDescriptorSet storage_image_set = VK_NULL_HANDLE;
  if (scaled && FLAGS_vulkan_storage_image_texture_loads_storage_()) {
    const char* reason = nullptr;
    // The first condition that fails gives the logged reason and leaves the load on the scratch
    // buffer path. Later tests also fetch the pipeline and the set, so their order matters.
    if (!vulkan_texture.storage_capable()) {
      reason = "image-not-storage-capable";
    } else if (level_first != 0 || level_last != 0 || packed_level == 0) {
      // The direct write fills one whole image level. A packed base has to be cut out of its tail,
      // which the buffer copy does.
      reason = "levels";
    } else if (array_layers != 1) {
      reason = "array";
    } else if (!(pipeline_storage_image = GetLoadPipelineScaledStorageDest(load_shader))) {
      reason = "no-shader-variant";
    } else if (!(storage_image_set = vulkan_texture.GetStorageDescriptorSet())) {
      reason = "storage-binding";
      // The test before this one has already stored the pipeline; it must be cleared, or the
      // direct path would be chosen without a set to bind.
      pipeline_storage_image = VK_NULL_HANDLE;
    }
    if (reason && storage_image_fallback_log_budget > 0) {
      --storage_image_fallback_log_budget;
      QEL_LOG_INFO(log::gpu(),
                   "VulkanTextureCache: storage-image load fallback ({}): load_shader={}, "
                   "storage_capable={}, levels={}..{}, packed={}, array={}, {} more logs",
                   reason, std::uint32_t(load_shader), vulkan_texture.storage_capable(),
                   level_first, level_last, std::int32_t(packed_level), array_layers,
                   storage_image_fallback_log_budget);
    }
  }
  const bool storage_image_path = pipeline_storage_image != VK_NULL_HANDLE;

  std::array<VkWriteDescriptorSet, 3> writes = {};
  std::array<VkDescriptorBufferInfo, 3> buffer_infos = {};
  std::uint32_t write_count = 0;
  // Queues one storage buffer write for a single update call. There is room for three, the
  // destination and two sources, and the fixed arrays keep the stored pointers valid until that
  // call.
  auto write_storage_buffer = [&](VkDescriptorSet set, VkBuffer buffer, VkDeviceSize offset,
                                  VkDeviceSize range) {
    buffer_infos[write_count] = {buffer, offset, range};
    VkWriteDescriptorSet& write = writes[write_count];
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_infos[write_count];
    ++write_count;
  };

  // Destination.
  VkDescriptorSet scratch_set = VK_NULL_HANDLE;
  // The second pass reads and writes the scratch buffer through this set, so it is needed for that
  // pass as well.
  if (!storage_image_path || second_pipeline) {
    scratch_set = command_processor_.AllocateSingleTransientDescriptor(
        VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
    if (!scratch_set) return false;
    // The range ends with the host data; staged source bytes beyond it are reached through their
    // own sets.
    write_storage_buffer(scratch_set, scratch.buffer(), 0, total_size);
  }

  if (pipeline_texel_buffer) {
    const VkDeviceSize alignment =
        std::max<VkDeviceSize>(16, device.properties().minTexelBufferOffsetAlignment);
    // The limit counts texels, and each is 16 bytes.
    const VkDeviceSize max_size = VkDeviceSize(16) * device.properties().maxTexelBufferElements;
    for (Source& source : sources) {
      if (!source.used) continue;
      std::uint64_t offset, length;
      if (!GetScaledResolveRange(source.address, source.length, source_element_log2, offset,
                                 length)) {
        // One source that does not fit drops the texel-buffer path for both, since a single
        // pipeline serves all levels. The block below then binds them again as storage buffers.
        pipeline_texel_buffer = VK_NULL_HANDLE;
        break;
      }
      // The view starts at the aligned offset below the data and covers whole texels. Offset 1040
      // with alignment 256 gives a view at 1024 and a remainder of 16; 100 bytes of data then need
      // (16 + 100 + 15) / 16 * 16 = 128.
      const VkDeviceSize view_offset = offset / alignment * alignment;
      const VkDeviceSize remainder = offset - view_offset;
      const VkDeviceSize view_size = (remainder + length + 15) / 16 * 16;
      // The data has to begin on a whole 16-byte texel, and the view has to stay within the
      // device's limit.
      if ((remainder & 15) || view_size > max_size) {
        pipeline_texel_buffer = VK_NULL_HANDLE;
        break;
      }
      source.set =
          GetLoadSourceTexelBufferDescriptorSet(scaled_resolve_buffer_, view_offset, view_size);
      if (!source.set) {
        pipeline_texel_buffer = VK_NULL_HANDLE;
        break;
      }
      // The shader adds the skipped bytes back through its guest offset.
      source.guest_offset = std::uint32_t(remainder);
    }
  }
  if (!pipeline_texel_buffer) {
    for (Source& source : sources) {
      if (!source.used) continue;
      // Cleared because an abandoned texel-buffer attempt may have set it, while a storage buffer
      // binding starts right at the data.
      source.guest_offset = 0;
      source.set = command_processor_.AllocateSingleTransientDescriptor(
          VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
      if (!source.set) return false;
      if (scaled) {
        std::uint64_t offset, length;
        if (!GetScaledResolveRange(source.address, source.length, source_element_log2, offset,
                                   length)) {
          return false;
        }
        write_storage_buffer(source.set, scaled_resolve_buffer_, offset, length);
      } else if (source.staged) {
        write_storage_buffer(source.set, scratch.buffer(), source.staging_offset,
                             RoundUp(source.length, source_element_size));
      } else {
        // The binding starts at the guest address itself, so offsets given to the shader count
        // from the texture's base or mip address.
        write_storage_buffer(source.set, static_cast<VulkanSharedMemory&>(shared_memory()).buffer(),
                             source.address, RoundUp(source.length, source_element_size));
      }
    }
  }
  // The count is zero when neither the destination nor a source is a storage buffer. The sets have
  // to be written before they are bound below.
  if (write_count) {
    dfn.vkUpdateDescriptorSets(device.device(), write_count, writes.data(), 0, nullptr);
  }

  command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kTexUpload);

  // The source's writers finish first.
  if (scaled) {
    UseScaledResolveBufferForRead();
  } else {
    static_cast<VulkanSharedMemory&>(shared_memory()).Use(VulkanSharedMemory::Usage::kGpuRead);
  }

  DeferredCommandBuffer& commands = command_processor_.deferred_command_buffer();
  if (staging) {
    // Records the pending barrier on the shared memory before the copies read it.
    command_processor_.SubmitBarriers(true);
    const VkBuffer shared_memory_buffer =
        static_cast<VulkanSharedMemory&>(shared_memory()).buffer();
    std::vector<VkBufferCopy> zero_regions;
    for (const Source& source : sources) {
      if (!source.staged) continue;
      const VkDeviceSize length = RoundUp(source.length, source_element_size);
      // A source of 0x3000 bytes that starts 0x1000 before the end of guest memory copies 0x1000
      // bytes and leaves 0x2000 to be zeroed.
      const VkDeviceSize inside =
          std::min<VkDeviceSize>(length, SharedMemory::kBufferSize - source.address);
      // Vulkan does not allow a copy region of zero size.
      if (inside) {
        const VkBufferCopy region = {source.address, source.staging_offset, inside};
        commands.CmdVkCopyBuffer(shared_memory_buffer, scratch.buffer(), 1, &region);
      }
      // The zero buffer may be shorter than the gap, so each piece reads it again from offset 0
      // and moves on by its size in the destination.
      for (VkDeviceSize done = inside; done < length; done += kZeroBufferSize) {
        zero_regions.push_back(
            {0, source.staging_offset + done, std::min(kZeroBufferSize, length - done)});
      }
    }
    if (!zero_regions.empty()) {
      commands.CmdVkCopyBuffer(zero_buffer, scratch.buffer(), std::uint32_t(zero_regions.size()),
                               zero_regions.data());
    }
    // The dispatches read the staged source and write the host data in this same buffer, so the
    // barrier has to allow both accesses.
    constexpr VkAccessFlags kReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    command_processor_.PushBufferMemoryBarrier(
        scratch.buffer(), 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, kReadWrite);
    // The masks must follow each barrier, as the next one uses them as its source.
    scratch.SetStageMask(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    scratch.SetAccessMask(kReadWrite);
  }

  VkPipelineLayout pipeline_layout;
  if (storage_image_path) {
    // Pushes the image's barrier, which the submission before the first dispatch records.
    TransitionTextureUsage(vulkan_texture, VulkanTexture::Usage::kStorageWrite);
    pipeline_layout = storage_image_pipeline_layout_;
    command_processor_.BindExternalComputePipeline(pipeline_storage_image);
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1,
                                     &storage_image_set, 0, nullptr);
  } else {
    // Set 0 is the destination and set 1 the source. The two source kinds have different
    // descriptor types, hence a layout for each.
    pipeline_layout = pipeline_texel_buffer ? texel_buffer_pipeline_layout_ : load_pipeline_layout_;
    command_processor_.BindExternalComputePipeline(pipeline_texel_buffer ? pipeline_texel_buffer
                                                                         : pipeline);
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1,
                                     &scratch_set, 0, nullptr);
  }

  VkDescriptorSet bound_source = VK_NULL_HANDLE;
  for (std::uint32_t level = stored_first; level <= stored_last; ++level) {
    const Source& source = sources[level ? 1 : 0];
    // Mips share one set, so at most two binds are recorded: one for the base and one for the
    // mips.
    if (source.set != bound_source) {
      commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 1, 1,
                                       &source.set, 0, nullptr);
      bound_source = source.set;
    }
    const texture_util::TextureGuestLayout::Level& level_layout = stored_layout(level);
    PlTextureLoadConstants constants = {};
    // Bit 0 is tiling, bit 1 3D addressing, bits 2 and up the endianness, bits 4 to 6 the X scale
    // and bits 7 to 9 the Y scale. Tiled 2D with endianness 2 at 2x2 gives 1 + 8 + 32 + 256 =
    // 0x129. A 2D wrapper reads 3D guest data, so it sets bit 1 too.
    constants.info = (key.tiled ? 1u : 0u) | ((is_3d || texture.is_3d_as_2d()) ? 2u : 0u) |
                     (std::uint32_t(key.endianness) << 2) | (scale_x << 4) | (scale_y << 7);
    // Scaled data takes scale_x * scale_y times the guest's bytes, so offsets grow alike: a mip at
    // 0x1000 lies at 0x4000 with 2x2.
    std::uint64_t guest_offset =
        level ? std::uint64_t(scale_x) * scale_y *
                        guest_layout.mip_offsets[stored_layout_index(level)] +
                    source.guest_offset
              : source.guest_offset;
    // The shader takes the pitch in blocks for tiled data and in bytes for linear data.
    constants.guest_pitch_aligned = key.tiled
                                        ? level_layout.row_pitch_bytes / guest_bytes_per_block
                                        : level_layout.row_pitch_bytes;
    constants.guest_z_stride_block_rows_aligned = level_layout.slice_stride_rows;
    constants.size_blocks[0] = scale_x * DivideRoundUp(extent_widths[level], guest_block_width);
    constants.size_blocks[1] = scale_y * DivideRoundUp(extent_heights[level], guest_block_height);
    constants.size_blocks[2] = extent_depths[level];
    std::uint64_t host_offset = host_offsets[level];
    constants.host_pitch = row_lengths[level] * host_bytes_per_block;
    constants.height_texels = extent_heights[level];
    // Layer 0 pushes the whole block. Push constants keep their values between dispatches, so
    // later layers replace just the two offsets.
    for (std::uint32_t layer = 0; layer < array_layers; ++layer) {
      constants.guest_offset = std::uint32_t(guest_offset);
      constants.host_offset = std::uint32_t(host_offset);
      if (!layer) {
        commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                    sizeof(constants), &constants);
      } else {
        commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT,
                                    offsetof(PlTextureLoadConstants, guest_offset),
                                    sizeof(std::uint32_t), &constants.guest_offset);
        commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT,
                                    offsetof(PlTextureLoadConstants, host_offset),
                                    sizeof(std::uint32_t), &constants.host_offset);
      }
      // Has to come after the barriers pushed above and before the dispatch that depends on them.
      command_processor_.SubmitBarriers(true);
      // A group spans its threads times the blocks each takes in X. If that were 32 blocks, a
      // width of 100 would take 4 groups, the last partly outside the size.
      commands.CmdVkDispatch(
          DivideRoundUp(constants.size_blocks[0],
                        kTextureLoadGroupSizeX << load_shader_info->guest_x_blocks_per_thread_log2),
          DivideRoundUp(constants.size_blocks[1], kTextureLoadGroupSizeY),
          constants.size_blocks[2]);
      guest_offset += std::uint64_t(scale_x) * scale_y * level_layout.array_stride_bytes;
      // Layers and levels write separate ranges of the buffer, so these dispatches need no
      // barriers between them.
      host_offset += slice_sizes[level];
    }
  }

  if (second_pipeline) {
    const std::uint32_t signedness = second_shader == kLoadRGBA16SnormToFloat ? 1 : 0;
    // The mask keeps the format within 64 entries.
    bool& logged = two_pass_float_logged[std::uint32_t(key.GetFormat()) & 63][signedness];
    if (!logged) {
      logged = true;
      QEL_LOG_INFO(log::gpu(), "VulkanTextureCache: Using two-pass float fallback for format {} ({})",
                   guest_format_info->name, signedness ? "signed" : "unsigned");
    }
    constexpr VkAccessFlags kReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
    // The second pass reads what the first wrote in the same buffer, so those writes have to
    // finish and become visible first.
    command_processor_.PushBufferMemoryBarrier(scratch.buffer(), 0, VK_WHOLE_SIZE,
                                               scratch.GetStageMask(),
                                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                               scratch.GetAccessMask(), kReadWrite);
    scratch.SetStageMask(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    scratch.SetAccessMask(kReadWrite);
    command_processor_.BindExternalComputePipeline(second_pipeline);
    // One set serves as destination and source, which makes the conversion work in place.
    const VkDescriptorSet sets[2] = {scratch_set, scratch_set};
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, load_pipeline_layout_, 0, 2,
                                     sets, 0, nullptr);
    const LoadShaderInfo* second_info = GetLoadShaderInfo(second_shader);
    for (std::uint32_t level = stored_first; level <= stored_last; ++level) {
      PlTextureLoadConstants constants = {};
      // The first pass has already untiled, swapped and scaled the data, so this describes linear
      // input at scale 1x1: 0x10 and 0x80 are the two scales, and 0x02 adds 3D.
      constants.info = is_3d ? 0x92 : 0x90;
      // Input and output have the same pitch, in bytes because the data is linear. Equal pitches
      // and offsets keep every texel in its place.
      constants.guest_pitch_aligned = row_lengths[level] * second_info->bytes_per_host_block;
      constants.host_pitch = constants.guest_pitch_aligned;
      constants.guest_z_stride_block_rows_aligned = rows[level];
      // The sizes still carry the scale, since all the scaled texels need converting even though
      // the shader is told 1x1.
      constants.size_blocks[0] = scale_x * DivideRoundUp(extent_widths[level], guest_block_width);
      constants.size_blocks[1] = scale_y * DivideRoundUp(extent_heights[level], guest_block_height);
      constants.size_blocks[2] = extent_depths[level];
      constants.height_texels = extent_heights[level];
      std::uint64_t offset = host_offsets[level];
      for (std::uint32_t layer = 0; layer < array_layers; ++layer) {
        constants.guest_offset = std::uint32_t(offset);
        constants.host_offset = std::uint32_t(offset);
        if (!layer) {
          commands.CmdVkPushConstants(load_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                      sizeof(constants), &constants);
        } else {
          commands.CmdVkPushConstants(load_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT,
                                      offsetof(PlTextureLoadConstants, guest_offset),
                                      sizeof(std::uint32_t), &constants.guest_offset);
          commands.CmdVkPushConstants(load_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT,
                                      offsetof(PlTextureLoadConstants, host_offset),
                                      sizeof(std::uint32_t), &constants.host_offset);
        }
        command_processor_.SubmitBarriers(true);
        commands.CmdVkDispatch(
            DivideRoundUp(constants.size_blocks[0],
                          kTextureLoadGroupSizeX << second_info->guest_x_blocks_per_thread_log2),
            DivideRoundUp(constants.size_blocks[1], kTextureLoadGroupSizeY),
            constants.size_blocks[2]);
        offset += slice_sizes[level];
      }
    }
  }

  if (!storage_image_path) {
    command_processor_.BeginGpuTimestampedDraw(perf::DrawBucket::kTexUpCopy);
    // The source masks come from the acquisition, so this waits for whichever pass wrote the
    // buffer last.
    command_processor_.PushBufferMemoryBarrier(scratch.buffer(), 0, VK_WHOLE_SIZE,
                                               scratch.GetStageMask(),
                                               VK_PIPELINE_STAGE_TRANSFER_BIT,
                                               scratch.GetAccessMask(), VK_ACCESS_TRANSFER_READ_BIT);
    scratch.SetStageMask(VK_PIPELINE_STAGE_TRANSFER_BIT);
    scratch.SetAccessMask(VK_ACCESS_TRANSFER_READ_BIT);
    TransitionTextureUsage(vulkan_texture, VulkanTexture::Usage::kTransferDst);
    command_processor_.SubmitBarriers(true);
    // Packed offsets are counted in guest blocks; for a decompressed format these turn them into
    // texels.
    const std::uint32_t packed_w = host_block_compressed ? 1 : guest_block_width;
    const std::uint32_t packed_h = host_block_compressed ? 1 : guest_block_height;
    std::array<VkBufferImageCopy, kMaxStoredLevels> regions = {};
    std::uint32_t region_count = 0;
    // Goes over the image's levels, not the stored ones, as several may be cut from one packed
    // tail. With a packed level of 3, levels 3, 4 and 5 all read stored level 3.
    for (std::uint32_t level = level_first; level <= level_last; ++level) {
      // Every level above 0 of a fully packed chain is in the mips' tail.
      const std::uint32_t stored =
          packed_level == 0 ? std::min(level, 1u) : std::min(level, packed_level);
      VkBufferImageCopy& region = regions[region_count++];
      VkDeviceSize buffer_offset = host_offsets[stored];
      // Moves to the level's place inside the tail. With x = 4, y = z = 0, scale 2, packed_w 1 and
      // 4 bytes per block, it lies 4 * 2 * 4 = 32 bytes in.
      if (packed_level != texture_util::kNoPackedLevel && level >= packed_level) {
        std::uint32_t x = 0, y = 0, z = 0;
        texture_util::GetPackedMipOffset(width, height, depth, key.GetFormat(), level, &x, &y,
                                         &z);
        buffer_offset += ((std::uint64_t(z) * rows[stored] + std::uint64_t(y) * scale_y * packed_h) *
                              row_lengths[stored] +
                          std::uint64_t(x) * scale_x * packed_w) *
                         host_bytes_per_block;
      }
      region.bufferOffset = buffer_offset;
      // Vulkan takes the row length and image height in texels, so counts of blocks are multiplied
      // by the block size.
      region.bufferRowLength = row_lengths[stored] * host_block_width;
      region.bufferImageHeight = rows[stored] * host_block_height;
      // One region copies all layers, which works because they are spaced in the buffer by exactly
      // the row length and image height given here.
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, array_layers};
      // The size is scaled before it is shifted, as the levels of the scaled image are: width 5 at
      // scale 2 gives 10 >> 1 = 5 for level 1, where scaling afterwards would give 4.
      region.imageExtent = {std::max((scale_x * width) >> level, 1u),
                            std::max((scale_y * height) >> level, 1u),
                            std::max(depth >> level, 1u)};
    }
    commands.CmdVkCopyBufferToImage(scratch.buffer(), vulkan_texture.image(),
                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, region_count,
                                    regions.data());
  }

  // A 2D wrapper of slice 0 follows its 3D texture's data.
  if (VulkanTexture* wrapper = vulkan_texture.wrapper_3d_as_2d(); wrapper && load_base) {
    // Gives up this load's scratch buffer first, because the nested load acquires one of its own.
    scratch = VulkanCommandProcessor::ScratchBufferAcquisition();
    if (!LoadTextureDataFromResidentMemoryImpl(*wrapper, true, false)) return false;
    // RequestTextures moves just the bound textures to the sampled usage, so the wrapper is moved
    // here.
    TransitionTextureUsage(*wrapper, VulkanTexture::Usage::kGuestSampled);
  }
  DebugLogTeamProfileBackgroundGpuEvent("load-exit", -1, &vulkan_texture, false, 0,
                                        VK_NULL_HANDLE);
  // The image itself is still in its write usage; the caller has to transition it before sampling.
  return true;
}

}  // namespace qel::graphics::vulkan
