#pragma once

// The Vulkan texture cache over the backend-independent cache: the mapping
// of the 64 guest texture formats to Vulkan formats with the device's
// fallbacks, the texture load pipelines, the host images and their views,
// the loading of guest data into the images with compute dispatches, and
// the buffer that holds resolution-scaled resolve results.
//
// Owned by the VulkanCommandProcessor (made in SetupContext, destroyed in
// ShutdownContext); only its "GPU Commands" thread calls it. Textures and
// their views belong to the cache and die with it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "graphics/pipeline/texture/cache.h"
#include "graphics/spirv/shader.h"
#include "qel/core/cvar.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/ucode.h"
#include "qel/ui/vulkan/single_layout_descriptor_set_pool.h"
#include "qel/ui/vulkan/vma.h"
#include "qel/ui/vulkan/vulkan_device.h"

QEL_DECLARE_BOOL(vulkan_scaled_resolve_write_barrier_overlap_only);
QEL_DECLARE_INT32(vulkan_debug_log_3d_as_2d_remaining);
QEL_DECLARE_BOOL(vulkan_texel_buffer_texture_loads);
QEL_DECLARE_BOOL(vulkan_storage_image_texture_loads);

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;
class VulkanSharedMemory;

class VulkanTextureCache : public TextureCache {
 public:
  // Red, green, blue, alpha from host components 0-3.
  static constexpr std::uint32_t kIdentityHostSwizzle = kHostSwizzleRGBA;

  struct HostFormat {
    LoadShaderIndex load_shader = kLoadShaderIndexUnknown;
    // VK_FORMAT_UNDEFINED: unsupported.
    VkFormat format = VK_FORMAT_UNDEFINED;
    // The host image keeps the guest's blocks.
    bool block_compressed = false;
    // Linear filtering with optimal tiling (filled by Initialize).
    bool linear_filterable = false;
  };
  struct HostFormatPair {
    HostFormat format_unsigned;
    HostFormat format_signed;
    // 3 bits per guest component (red in bits 0-2): host component 0-3, 4
    // the constant 0, 5 the constant 1.
    std::uint32_t swizzle = kIdentityHostSwizzle;
    // One host image with an unsigned and a signed view serves both.
    bool signed_shares_image = false;
  };

  // A cached guest texture: one image with its memory and the views made
  // of it.
  class VulkanTexture final : public Texture {
   public:
    enum class Usage : std::uint32_t {
      kUndefined,
      kTransferDst,
      kStorageWrite,
      kGuestSampled,
      kSwapSampled,
    };

    // Packed into 32 bits: bit 0 the separate signed format, bits 1-12 the
    // host swizzle, bit 13 an array view (1D and 2D only).
    union ViewKey {
      struct {
        std::uint32_t is_signed_separate_view : 1;
        std::uint32_t host_swizzle : 12;
        std::uint32_t is_array : 1;
        std::uint32_t : 18;
      };
      std::uint32_t key;

      ViewKey() : key(0) {}
      bool operator==(const ViewKey& other) const { return key == other.key; }
      struct Hasher {
        std::size_t operator()(const ViewKey& view_key) const {
          return std::hash<std::uint32_t>{}(view_key.key);
        }
      };
    };

    // Takes ownership of the image and its allocation and counts the
    // allocation's size as the texture's host memory.
    VulkanTexture(VulkanTextureCache& texture_cache, const TextureKey& key, VkImage image,
                  VmaAllocation allocation, bool track_usage = true);
    ~VulkanTexture() override;

    VkImage image() const { return image_; }
    Usage usage() const { return usage_; }
    void set_usage(Usage usage) { usage_ = usage; }
    bool storage_capable() const { return storage_capable_; }
    void set_storage_capable(bool storage_capable) { storage_capable_ = storage_capable; }
    std::size_t view_count() const { return views_.size(); }

    // Null on failure (logged).
    VkImageView GetView(bool is_signed, std::uint32_t host_swizzle, bool is_array = true);
    // The set of the R32_UINT storage view of mip 0 for the direct-write
    // load path; null when the texture cannot have one. Made at most once:
    // a failure keeps the texture on the buffer path for its life.
    VkDescriptorSet GetStorageDescriptorSet();
    // A 2D copy of slice 0 of a 3D texture for 1D and 2D fetches, made and
    // loaded at the first request while gpu_3d_to_2d_texture is on; null
    // otherwise or on failure (logged). Reloaded with the texture; views
    // are kept per signedness and swizzle.
    VkImageView GetOrCreate3DAs2DImageView(bool is_signed, std::uint32_t host_swizzle);
    VulkanTexture* wrapper_3d_as_2d() const { return wrapper_3d_as_2d_.get(); }
    std::size_t wrapper_3d_as_2d_view_count() const { return wrapper_3d_as_2d_views_.size(); }

   private:
    VulkanTextureCache& vulkan_texture_cache() const {
      return static_cast<VulkanTextureCache&>(texture_cache());
    }

    VkImage image_;
    VmaAllocation allocation_;
    Usage usage_ = Usage::kUndefined;
    std::unordered_map<ViewKey, VkImageView, ViewKey::Hasher> views_;
    bool storage_capable_ = false;
    VkImageView storage_view_ = VK_NULL_HANDLE;
    // In the cache's storage-image pool; SIZE_MAX when none.
    std::size_t storage_descriptor_set_index_ = SIZE_MAX;
    bool storage_descriptor_set_attempted_ = false;
    std::unique_ptr<VulkanTexture> wrapper_3d_as_2d_;
    std::unordered_map<ViewKey, VkImageView, ViewKey::Hasher> wrapper_3d_as_2d_views_;
  };

  // What a barrier out of or into a usage covers.
  struct UsageMasks {
    VkPipelineStageFlags stages;
    VkAccessFlags access;
    VkImageLayout layout;
  };
  UsageMasks GetTextureUsageMasks(VulkanTexture::Usage usage) const;
  // "undefined", "transfer-dst", ...; "unknown" for other values.
  static const char* DebugVulkanTextureUsageName(VulkanTexture::Usage usage);
  // Marks the texture used and moves it to new_usage, with a barrier over
  // the whole image unless the usage stays the same.
  void TransitionTextureUsage(VulkanTexture& texture, VulkanTexture::Usage new_usage);

  // Null after an error line.
  static std::unique_ptr<VulkanTextureCache> Create(
      const RegisterFile& register_file, VulkanSharedMemory& shared_memory,
      std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
      VulkanCommandProcessor& command_processor, VkPipelineStageFlags guest_shader_pipeline_stages);
  ~VulkanTextureCache() override;

  // Per submission (texture_cache_bindings.cc): the first submission clears
  // the null images.
  void BeginSubmission(std::uint64_t new_submission_index) override;

  // The draw path: loads the used fetch constants' textures and moves them
  // to guest sampling.
  void RequestTextures(std::uint32_t used_texture_mask) override;
  // The view a draw binds for a fetch of the dimension; null when the
  // device takes null descriptors and nothing fits, else a null image's
  // view.
  VkImageView GetActiveBindingOrNullImageView(std::uint32_t fetch_constant_index,
                                              xenos::FetchOpDimension dimension,
                                              bool is_signed) const;
  VkImageView binding_view(std::uint32_t fetch_constant_index, bool is_signed) const {
    const BindingViews& views = binding_views_[fetch_constant_index & 31];
    return is_signed ? views.view_signed : views.view_unsigned;
  }
  // The image behind the 2D array and cube null views.
  VkImage null_image_2d_array_cube() const { return null_image_2d_array_cube_; }
  VkImageView null_image_view_2d_array() const { return null_image_view_2d_array_; }
  VkImageView null_image_view_cube() const { return null_image_view_cube_; }
  VkImageView null_image_view_3d() const { return null_image_view_3d_; }
  bool null_images_cleared() const { return null_images_cleared_; }

  // Samplers, cached by the base's SamplerParameters.
  // Mirror clamps the device lacks become mirrored repeat; halfway clamps
  // become clamp to edge.
  xenos::ClampMode NormalizeClampMode(xenos::ClampMode clamp_mode) const;
  SamplerParameters GetSamplerParameters(const SpirvShader::SamplerBinding& binding) const;
  // The cached or new sampler of the parameters, made the most recently
  // used. Null with overflow set when the limit is reached and the least
  // recently used sampler may still be in use: the caller waits for
  // GetSubmissionToAwaitOnSamplerOverflow and tries again. Null without
  // overflow when creation failed (logged).
  VkSampler UseSampler(SamplerParameters parameters, bool& has_overflowed);
  // The submission after whose completion `overflowed_sampler_count`
  // samplers can be evicted; 0 when there is nothing to wait for.
  std::uint64_t GetSubmissionToAwaitOnSamplerOverflow(
      std::uint32_t overflowed_sampler_count) const;
  std::size_t sampler_count() const { return samplers_.size(); }
  std::uint32_t custom_border_color_sampler_count() const {
    return custom_border_color_sampler_count_;
  }
  // The fallback warning about custom border colours is logged once per
  // process; tests start it anew.
  static void ResetCustomBorderColorFallbackWarning();

  // The texture presentation shows: fetch constant 0 as a loaded 2D
  // texture moved to swap sampling; null when it is none.
  VkImageView RequestSwapTexture(std::uint32_t& width_scaled_out,
                                 std::uint32_t& height_scaled_out,
                                 xenos::TextureFormat& format_out,
                                 std::uint32_t* width_unscaled_out = nullptr,
                                 std::uint32_t* height_unscaled_out = nullptr,
                                 bool* red_blue_swapped_out = nullptr,
                                 VkImage* image_out = nullptr, VkFormat* vk_format_out = nullptr);

  // One warning line about the texture under investigation, within the
  // budget of its kind ("binding-*" and "view-*" actions, or the others).
  void DebugLogTeamProfileBackgroundGpuEvent(const char* action, std::int32_t fetch_constant,
                                             const VulkanTexture* texture, bool signed_view,
                                             std::uint32_t host_swizzle, VkImageView view) const;

  // The pair that serves the key: the table entry of its format, or the
  // decompressing replacement when a block-compressed texture's size is not
  // a multiple of the guest block.
  const HostFormatPair& GetHostFormatPair(TextureKey key) const;
  // The format the key uses: the signed one for the signed version of a
  // separately signed pair or where the unsigned one is missing.
  const HostFormat& GetHostFormatOfKey(TextureKey key) const;

  VmaAllocator vma_allocator() const { return vma_allocator_; }
  const ui::vulkan::VulkanDevice& vulkan_device() const;
  VkPipeline load_pipeline(LoadShaderIndex index) const {
    return index < kLoadShaderCount ? load_pipelines_[index] : VK_NULL_HANDLE;
  }
  VkPipeline load_pipeline_scaled(LoadShaderIndex index) const {
    return index < kLoadShaderCount ? load_pipelines_scaled_[index] : VK_NULL_HANDLE;
  }
  // Live samplers allowed; the anisotropy as log2 + 1 (0: none).
  std::uint32_t max_sampler_count() const { return max_sampler_count_; }
  std::uint32_t max_anisotropy() const { return max_anisotropy_; }
  // Absent when its layout could not be made (the buffer paths serve).
  ui::vulkan::SingleLayoutDescriptorSetPool* storage_image_descriptor_pool() const {
    return storage_image_descriptor_pool_.get();
  }
  ui::vulkan::SingleLayoutDescriptorSetPool* texel_buffer_descriptor_pool() const {
    return texel_buffer_descriptor_pool_.get();
  }

  // The resolution-scaled resolve buffer: guest physical memory times the
  // scale area, written by resolves and read by loads and downscales. Null
  // without a raised scale.
  VkBuffer scaled_resolve_buffer() const { return scaled_resolve_buffer_; }
  VkDeviceSize scaled_resolve_buffer_size() const { return scaled_resolve_buffer_size_; }
  bool scaled_resolve_buffer_sparse() const { return scaled_resolve_buffer_sparse_; }
  // -1 when not sparse.
  std::int32_t scaled_resolve_page_size_log2() const { return scaled_resolve_page_size_log2_; }
  std::size_t scaled_resolve_page_bitmap_words() const {
    return scaled_resolve_page_bitmap_.size();
  }
  std::size_t scaled_resolve_allocation_count() const {
    return scaled_resolve_allocations_.size();
  }
  // Where a guest range lies in the buffer, the length rounded up to the
  // alignment; false without a raised scale or when it does not fit.
  bool GetScaledResolveRange(std::uint32_t start_unscaled, std::uint32_t length_unscaled,
                             std::uint32_t length_scaled_alignment_log2,
                             std::uint64_t& offset_out, std::uint64_t& length_out) const;
  bool EnsureScaledResolveMemoryCommitted(std::uint32_t start_unscaled,
                                          std::uint32_t length_unscaled,
                                          std::uint32_t length_scaled_alignment_log2) override;
  // Forwards to the command processor's downscale of the range into the
  // shared memory buffer.
  bool MaterializeScaledResolveToSharedMemory(std::uint32_t start_unscaled,
                                              std::uint32_t length_unscaled,
                                              std::uint32_t pixel_size_log2) override;
  // Barriers between resolve writes and shader reads of the buffer.
  void UseScaledResolveBufferForRead();
  void UseScaledResolveBufferForWrite(std::uint64_t offset, std::uint64_t length);
  void GetScaledResolveUsageMasks(VkPipelineStageFlags& stage_mask, VkAccessFlags& access_mask,
                                  bool written) const;
  // The texel-buffer views of load sources made so far (kept by range).
  std::size_t load_source_texel_binding_count() const {
    return load_source_texel_bindings_.size();
  }
  // Whether writes are pending a barrier before the next read, and where.
  bool scaled_resolve_written() const { return scaled_resolve_written_; }
  std::pair<std::uint64_t, std::uint64_t> scaled_resolve_pending_range() const {
    return {scaled_resolve_pending_offset_, scaled_resolve_pending_length_};
  }

  // Public for the tests of the format table and the backends' suite.
  using TextureCache::FindOrCreateTexture;
  using TextureCache::LoadTextureData;
  // Records the load of the texture's base and/or mips from the guest data
  // in the shared memory (or the scaled resolve buffer); false when nothing
  // could be recorded. Public for the loading benchmark.
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;
  bool IsSignedVersionSeparateForFormat(TextureKey key) const override;
  bool IsScaledResolveSupportedForFormat(TextureKey key) const override;
  std::uint32_t GetHostFormatSwizzle(TextureKey key) const override;
  std::uint32_t GetMaxHostTextureWidthHeight(xenos::DataDimension dimension) const override;
  std::uint32_t GetMaxHostTextureDepthOrArraySize(xenos::DataDimension dimension) const override;

 protected:
  std::unique_ptr<Texture> CreateTexture(TextureKey key) override;
  void UpdateTextureBindingsImpl(std::uint32_t fetch_constant_mask) override;

 private:
  VulkanTextureCache(const RegisterFile& register_file, VulkanSharedMemory& shared_memory,
                     std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
                     VulkanCommandProcessor& command_processor,
                     VkPipelineStageFlags guest_shader_pipeline_stages);

  bool Initialize();
  bool InitializeHostFormats();
  bool InitializeLoadPipelines();
  void InitializeOptionalLoadPaths();
  bool InitializeNullImages();

  // Loading (texture_cache_load.cc).
  VkPipeline GetLoadPipelineScaledTexelBuffer(LoadShaderIndex index);
  VkPipeline GetLoadPipelineScaledStorageDest(LoadShaderIndex index);
  VkDescriptorSet GetLoadSourceTexelBufferDescriptorSet(VkBuffer buffer, VkDeviceSize offset,
                                                        VkDeviceSize size);
  // kZeroBufferSize zero bytes for transfers, made at the first use; null
  // when that failed (logged once).
  VkBuffer GetZeroBuffer();
  // The buffer of the scaled resolves (texture_cache_scaled_resolve.cc).
  bool InitializeScaledResolveBuffer();
  void ShutdownScaledResolveBuffer();
  bool EnsureScaledResolveBufferAllocated(std::uint64_t offset, std::uint64_t length);

  VulkanCommandProcessor& command_processor_;
  [[maybe_unused]] VkPipelineStageFlags guest_shader_pipeline_stages_;

  VmaAllocator vma_allocator_ = nullptr;

  std::array<HostFormatPair, kGuestFormatCount> host_formats_;

  VkPipelineLayout load_pipeline_layout_ = VK_NULL_HANDLE;
  std::array<VkPipeline, kLoadShaderCount> load_pipelines_ = {};
  std::array<VkPipeline, kLoadShaderCount> load_pipelines_scaled_ = {};
  // The optional load paths' layouts; their pipelines come with loading.
  VkDescriptorSetLayout texel_buffer_descriptor_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout texel_buffer_pipeline_layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout storage_image_descriptor_set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout storage_image_pipeline_layout_ = VK_NULL_HANDLE;
  std::unique_ptr<ui::vulkan::SingleLayoutDescriptorSetPool> storage_image_descriptor_pool_;
  std::unique_ptr<ui::vulkan::SingleLayoutDescriptorSetPool> texel_buffer_descriptor_pool_;
  std::array<VkPipeline, kLoadShaderCount> load_pipelines_scaled_texel_buffer_ = {};
  std::array<bool, kLoadShaderCount> load_pipelines_scaled_texel_buffer_attempted_ = {};
  std::array<VkPipeline, kLoadShaderCount> load_pipelines_scaled_storage_dest_ = {};
  std::array<bool, kLoadShaderCount> load_pipelines_scaled_storage_dest_attempted_ = {};
  struct LoadSourceTexelBinding {
    VkBufferView buffer_view;
    std::size_t descriptor_set_index;
  };
  std::map<std::tuple<VkBuffer, VkDeviceSize, VkDeviceSize>, LoadSourceTexelBinding>
      load_source_texel_bindings_;
  // What a load copies in where its source runs past the end of guest
  // memory.
  static constexpr VkDeviceSize kZeroBufferSize = VkDeviceSize(1) << 20;
  VkBuffer zero_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory zero_buffer_memory_ = VK_NULL_HANDLE;
  bool zero_buffer_attempted_ = false;

  // The second memory only when the two images need different types.
  VkDeviceMemory null_images_memory_[2] = {};
  VkImage null_image_2d_array_cube_ = VK_NULL_HANDLE;
  VkImage null_image_3d_ = VK_NULL_HANDLE;
  VkImageView null_image_view_2d_array_ = VK_NULL_HANDLE;
  VkImageView null_image_view_cube_ = VK_NULL_HANDLE;
  VkImageView null_image_view_3d_ = VK_NULL_HANDLE;
  bool null_images_cleared_ = false;

  // Mirrors of the base's bindings: the views draws bind.
  struct BindingViews {
    VkImageView view_unsigned = VK_NULL_HANDLE;
    VkImageView view_signed = VK_NULL_HANDLE;
  };
  std::array<BindingViews, kFetchConstantCount> binding_views_ = {};

  // A cached sampler, linked into the least-recently-used list (head the
  // oldest).
  struct Sampler {
    VkSampler sampler = VK_NULL_HANDLE;
    bool custom_border_color = false;
    std::uint64_t last_usage_submission = 0;
    Sampler* used_previous = nullptr;
    Sampler* used_next = nullptr;
    SamplerParameters parameters;
  };
  // Nodes keep their address, so the list links point into the map.
  std::unordered_map<std::uint32_t, Sampler> samplers_;
  Sampler* sampler_used_first_ = nullptr;
  Sampler* sampler_used_last_ = nullptr;
  std::uint32_t custom_border_color_sampler_count_ = 0;
  void UnlinkSampler(Sampler& sampler);
  void LinkSamplerAsLast(Sampler& sampler);
  void DestroySamplers();

  std::uint32_t max_sampler_count_ = 0;
  std::uint32_t max_anisotropy_ = 0;

  VkBuffer scaled_resolve_buffer_ = VK_NULL_HANDLE;
  VkDeviceSize scaled_resolve_buffer_size_ = 0;
  bool scaled_resolve_buffer_sparse_ = false;
  std::uint32_t scaled_resolve_memory_type_ = UINT32_MAX;
  std::vector<VkDeviceMemory> scaled_resolve_allocations_;
  std::int32_t scaled_resolve_page_size_log2_ = -1;
  // One bit per sparse page, set once the page is bound.
  std::vector<std::uint64_t> scaled_resolve_page_bitmap_;
  bool scaled_resolve_written_ = false;
  std::uint64_t scaled_resolve_pending_offset_ = 0;
  std::uint64_t scaled_resolve_pending_length_ = 0;
};

}  // namespace qel::graphics::vulkan
