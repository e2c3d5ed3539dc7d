#pragma once

// The Vulkan texture cache over the backend-independent cache: the mapping
// of the 64 guest texture formats to Vulkan formats with the device's
// fallbacks, the texture load pipelines, the host images and their views.
// Loading the data into the images is still to come: loads fail.
//
// Owned by the VulkanCommandProcessor (made in SetupContext, destroyed in
// ShutdownContext); only its "GPU Commands" thread calls it. Textures and
// their views belong to the cache and die with it.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "graphics/pipeline/texture/cache.h"
#include "qel/graphics/texture_format.h"
#include "qel/ui/vulkan/single_layout_descriptor_set_pool.h"
#include "qel/ui/vulkan/vma.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

class VulkanCommandProcessor;
class VulkanSharedMemory;

class VulkanTextureCache : public TextureCache {
 public:
  static constexpr std::uint32_t kGuestFormatCount = 64;
  // Red, green, blue, alpha from host components 0-3.
  static constexpr std::uint32_t kIdentityHostSwizzle = 0x688;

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

  void EndFrame() {}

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
  // Bit 0 no host format, bit 1 unsigned view, bit 2 signed view failed.
  std::uint8_t unsupported_format_flags(xenos::TextureFormat format) const {
    return unsupported_format_features_used_[std::uint32_t(format) & 63];
  }

  // Public for the tests of the format table and the backends' suite.
  using TextureCache::FindOrCreateTexture;
  bool IsSignedVersionSeparateForFormat(TextureKey key) const override;
  bool IsScaledResolveSupportedForFormat(TextureKey key) const override;
  std::uint32_t GetHostFormatSwizzle(TextureKey key) const override;
  std::uint32_t GetMaxHostTextureWidthHeight(xenos::DataDimension dimension) const override;
  std::uint32_t GetMaxHostTextureDepthOrArraySize(xenos::DataDimension dimension) const override;

 protected:
  std::unique_ptr<Texture> CreateTexture(TextureKey key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;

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

  // The second memory only when the two images need different types.
  VkDeviceMemory null_images_memory_[2] = {};
  VkImage null_image_2d_array_cube_ = VK_NULL_HANDLE;
  VkImage null_image_3d_ = VK_NULL_HANDLE;
  VkImageView null_image_view_2d_array_ = VK_NULL_HANDLE;
  VkImageView null_image_view_cube_ = VK_NULL_HANDLE;
  VkImageView null_image_view_3d_ = VK_NULL_HANDLE;
  bool null_images_cleared_ = false;

  std::uint8_t unsupported_format_features_used_[kGuestFormatCount] = {};

  std::uint32_t max_sampler_count_ = 0;
  std::uint32_t max_anisotropy_ = 0;
};

}  // namespace qel::graphics::vulkan
