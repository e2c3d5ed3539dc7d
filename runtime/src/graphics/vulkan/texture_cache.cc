/*
 * Decides which Vulkan format and load shader stand in for a guest texture format, and prepares
 * the GPU objects that loading and sampling rely on. Create builds the cache and runs Initialize,
 * which fits the preferred format table to the device, makes load pipelines for the shaders that
 * table needs, then sets up optional load paths, null images and sampler limits. The pipeline step
 * reads the finished table, so the order matters. Lookups by texture key then go through one pair
 * getter, which swaps in a decompressing pair for unaligned sizes. The destructor releases
 * whatever a full or partial Initialize left.
 */
#include "graphics/vulkan/texture_cache.h"

#include <algorithm>
#include <cmath>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_mem_alloc.h"
#include "qel/ui/vulkan/vulkan_util.h"

QEL_DEFINE_BOOL(non_seamless_cube_map, false, "GPU", "Use non-seamless cube map sampling");
QEL_DEFINE_BOOL(vulkan_scaled_resolve_write_barrier_overlap_only, false, "GPU/Vulkan",
                "Skip consecutive scaled resolve write barriers when destination ranges do not "
                "overlap");
QEL_DEFINE_INT32(vulkan_debug_log_3d_as_2d_remaining, 0, "GPU/Vulkan",
                 "Log scaled 3D-as-2D texture wrapper usage")
    .range(0, 10000)
    .debug_only();
QEL_DEFINE_BOOL(vulkan_texel_buffer_texture_loads, false, "GPU/Vulkan",
                "Read guest texture data through uniform texel buffers instead of raw storage "
                "buffer loads where a texel-buffer variant of the load shader is available - much "
                "faster for the tiled access pattern on some hosts, but reported to regress badly "
                "on others; off by default");
QEL_DEFINE_BOOL(vulkan_storage_image_texture_loads, false, "GPU/Vulkan",
                "Write guest texture data directly from the load shader through a storage image "
                "where a variant of the load shader is available, instead of going through an "
                "intermediate buffer and a buffer-to-image copy - the copy is several times slower "
                "than device bandwidth on some hosts, but reported to regress badly on others; off "
                "by default");

namespace qel::graphics::vulkan {

namespace {

using HostFormat = VulkanTextureCache::HostFormat;
using HostFormatPair = VulkanTextureCache::HostFormatPair;

constexpr std::uint32_t kSwizzleRRRR = TextureCache::kHostSwizzleRRRR;
constexpr std::uint32_t kSwizzleRGGG = TextureCache::kHostSwizzleRGGG;
constexpr std::uint32_t kSwizzleRGBB = TextureCache::kHostSwizzleRGBB;
constexpr std::uint32_t kSwizzleRGBA = TextureCache::kHostSwizzleRGBA;
constexpr std::uint32_t kSwizzleRBGG = TextureCache::kHostSwizzleRBGG;

// Stands for an absent half of a pair. Code in this class tells absence by VK_FORMAT_UNDEFINED,
// and check_half in InitializeHostFormats gives halves that start out undefined the load shader
// kLoadShaderIndexUnknown.
constexpr HostFormat kNone = {};
// The two trailing flags say that the host format is not block-compressed and not yet known to
// filter linearly. The second is filled in from the device's features by InitializeHostFormats.
constexpr HostFormat Fmt(TextureCache::LoadShaderIndex load, VkFormat format) {
  return {load, format, false, false};
}
// Same as Fmt but flagged block-compressed, which makes GetHostFormatPair check the texture size
// against the block size and look for a decompressing replacement.
constexpr HostFormat Bc(TextureCache::LoadShaderIndex load, VkFormat format) {
  return {load, format, true, false};
}
// With shares set, one host image serves both signed and unsigned sampling, which works where both
// halves are loaded by the same shader, as with k_8 in R8_UNORM and R8_SNORM. The flag is a first
// choice: InitializeHostFormats settles it once the device's fallbacks are known.
constexpr HostFormatPair Pair(HostFormat unsigned_format, HostFormat signed_format,
                              std::uint32_t swizzle, bool shares) {
  return {unsigned_format, signed_format, swizzle, shares};
}
constexpr HostFormatPair None(std::uint32_t swizzle) { return {kNone, kNone, swizzle, false}; }

using T = TextureCache;

// The preferred host format of each guest format, before the device's
// fallbacks.
constexpr HostFormatPair kBestHostFormats[VulkanTextureCache::kGuestFormatCount] = {
    None(kSwizzleRRRR),  // k_1_REVERSE
    None(kSwizzleRRRR),  // k_1
    Pair(Fmt(T::kLoad8bpb, VK_FORMAT_R8_UNORM), Fmt(T::kLoad8bpb, VK_FORMAT_R8_SNORM),
         kSwizzleRRRR, true),  // k_8
    Pair(Fmt(T::kLoadR5G5B5A1ToB5G5R5A1, VK_FORMAT_A1R5G5B5_UNORM_PACK16), kNone, kSwizzleRGBA,
         false),  // k_1_5_5_5
    Pair(Fmt(T::kLoadR5G6B5ToB5G6R5, VK_FORMAT_R5G6B5_UNORM_PACK16), kNone, kSwizzleRGBB,
         false),  // k_5_6_5
    Pair(Fmt(T::kLoadR5G5B6ToB5G6R5Swizzled, VK_FORMAT_R5G6B5_UNORM_PACK16), kNone, kSwizzleRBGG,
         false),  // k_6_5_5
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_R8G8B8A8_UNORM), Fmt(T::kLoad32bpb, VK_FORMAT_R8G8B8A8_SNORM),
         kSwizzleRGBA, true),  // k_8_8_8_8
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_A2B10G10R10_UNORM_PACK32), kNone, kSwizzleRGBA,
         false),  // k_2_10_10_10
    Pair(Fmt(T::kLoad8bpb, VK_FORMAT_R8_UNORM), Fmt(T::kLoad8bpb, VK_FORMAT_R8_SNORM),
         kSwizzleRRRR, true),  // k_8_A
    None(kSwizzleRRRR),        // k_8_B
    Pair(Fmt(T::kLoad16bpb, VK_FORMAT_R8G8_UNORM), Fmt(T::kLoad16bpb, VK_FORMAT_R8G8_SNORM),
         kSwizzleRGGG, true),  // k_8_8
    Pair(Bc(T::kLoad32bpb, VK_FORMAT_G8B8G8R8_422_UNORM), kNone, kSwizzleRGBB,
         false),  // k_Cr_Y1_Cb_Y0_REP
    Pair(Bc(T::kLoad32bpb, VK_FORMAT_B8G8R8G8_422_UNORM), kNone, kSwizzleRGBB,
         false),       // k_Y1_Cr_Y0_Cb_REP
    None(kSwizzleRGGG),  // k_16_16_EDRAM
    None(kSwizzleRGBA),  // k_8_8_8_8_A
    Pair(Fmt(T::kLoadRGBA4ToARGB4, VK_FORMAT_B4G4R4A4_UNORM_PACK16), kNone, kSwizzleRGBA,
         false),  // k_4_4_4_4
    Pair(Fmt(T::kLoadR11G11B10ToRGBA16, VK_FORMAT_R16G16B16A16_UNORM),
         Fmt(T::kLoadR11G11B10ToRGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kSwizzleRGBB,
         false),  // k_10_11_11
    Pair(Fmt(T::kLoadR10G11B11ToRGBA16, VK_FORMAT_R16G16B16A16_UNORM),
         Fmt(T::kLoadR10G11B11ToRGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kSwizzleRGBB,
         false),  // k_11_11_10
    Pair(Bc(T::kLoad64bpb, VK_FORMAT_BC1_RGBA_UNORM_BLOCK), kNone, kSwizzleRGBA,
         false),  // k_DXT1
    Pair(Bc(T::kLoad128bpb, VK_FORMAT_BC2_UNORM_BLOCK), kNone, kSwizzleRGBA,
         false),  // k_DXT2_3
    Pair(Bc(T::kLoad128bpb, VK_FORMAT_BC3_UNORM_BLOCK), kNone, kSwizzleRGBA,
         false),       // k_DXT4_5
    None(kSwizzleRGBA),  // k_16_16_16_16_EDRAM
    Pair(Fmt(T::kLoadDepthUnorm24, VK_FORMAT_R32_SFLOAT),
         Fmt(T::kLoadDepthUnorm24, VK_FORMAT_R32_SFLOAT), kSwizzleRRRR, true),  // k_24_8
    Pair(Fmt(T::kLoadDepthFloat24, VK_FORMAT_R32_SFLOAT),
         Fmt(T::kLoadDepthFloat24, VK_FORMAT_R32_SFLOAT), kSwizzleRRRR, true),  // k_24_8_FLOAT
    Pair(Fmt(T::kLoad16bpb, VK_FORMAT_R16_UNORM), Fmt(T::kLoad16bpb, VK_FORMAT_R16_SNORM),
         kSwizzleRRRR, true),  // k_16
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_R16G16_UNORM), Fmt(T::kLoad32bpb, VK_FORMAT_R16G16_SNORM),
         kSwizzleRGGG, true),  // k_16_16
    Pair(Fmt(T::kLoad64bpb, VK_FORMAT_R16G16B16A16_UNORM),
         Fmt(T::kLoad64bpb, VK_FORMAT_R16G16B16A16_SNORM), kSwizzleRGBA, true),  // k_16_16_16_16
    Pair(Fmt(T::kLoad16bpb, VK_FORMAT_R16_SFLOAT), Fmt(T::kLoad16bpb, VK_FORMAT_R16_SFLOAT),
         kSwizzleRRRR, true),  // k_16_EXPAND
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_R16G16_SFLOAT), Fmt(T::kLoad32bpb, VK_FORMAT_R16G16_SFLOAT),
         kSwizzleRGGG, true),  // k_16_16_EXPAND
    Pair(Fmt(T::kLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT),
         Fmt(T::kLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT), kSwizzleRGBA,
         true),  // k_16_16_16_16_EXPAND
    Pair(Fmt(T::kLoad16bpb, VK_FORMAT_R16_SFLOAT), Fmt(T::kLoad16bpb, VK_FORMAT_R16_SFLOAT),
         kSwizzleRRRR, true),  // k_16_FLOAT
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_R16G16_SFLOAT), Fmt(T::kLoad32bpb, VK_FORMAT_R16G16_SFLOAT),
         kSwizzleRGGG, true),  // k_16_16_FLOAT
    Pair(Fmt(T::kLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT),
         Fmt(T::kLoad64bpb, VK_FORMAT_R16G16B16A16_SFLOAT), kSwizzleRGBA,
         true),          // k_16_16_16_16_FLOAT
    None(kSwizzleRRRR),  // k_32
    None(kSwizzleRGGG),  // k_32_32
    None(kSwizzleRGBA),  // k_32_32_32_32
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_R32_SFLOAT), Fmt(T::kLoad32bpb, VK_FORMAT_R32_SFLOAT),
         kSwizzleRRRR, true),  // k_32_FLOAT
    Pair(Fmt(T::kLoad64bpb, VK_FORMAT_R32G32_SFLOAT), Fmt(T::kLoad64bpb, VK_FORMAT_R32G32_SFLOAT),
         kSwizzleRGGG, true),  // k_32_32_FLOAT
    Pair(Fmt(T::kLoad128bpb, VK_FORMAT_R32G32B32A32_SFLOAT),
         Fmt(T::kLoad128bpb, VK_FORMAT_R32G32B32A32_SFLOAT), kSwizzleRGBA,
         true),          // k_32_32_32_32_FLOAT
    None(kSwizzleRRRR),  // k_32_AS_8
    None(kSwizzleRGGG),  // k_32_AS_8_8
    None(kSwizzleRRRR),  // k_16_MPEG
    None(kSwizzleRGGG),  // k_16_16_MPEG
    None(kSwizzleRRRR),  // k_8_INTERLACED
    None(kSwizzleRRRR),  // k_32_AS_8_INTERLACED
    None(kSwizzleRGGG),  // k_32_AS_8_8_INTERLACED
    None(kSwizzleRRRR),  // k_16_INTERLACED
    None(kSwizzleRRRR),  // k_16_MPEG_INTERLACED
    None(kSwizzleRGGG),  // k_16_16_MPEG_INTERLACED
    Pair(Bc(T::kLoad128bpb, VK_FORMAT_BC5_UNORM_BLOCK), kNone, kSwizzleRGGG, false),  // k_DXN
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_R8G8B8A8_UNORM), Fmt(T::kLoad32bpb, VK_FORMAT_R8G8B8A8_SNORM),
         kSwizzleRGBA, true),  // k_8_8_8_8_AS_16_16_16_16
    Pair(Bc(T::kLoad64bpb, VK_FORMAT_BC1_RGBA_UNORM_BLOCK), kNone, kSwizzleRGBA,
         false),  // k_DXT1_AS_16_16_16_16
    Pair(Bc(T::kLoad128bpb, VK_FORMAT_BC2_UNORM_BLOCK), kNone, kSwizzleRGBA,
         false),  // k_DXT2_3_AS_16_16_16_16
    Pair(Bc(T::kLoad128bpb, VK_FORMAT_BC3_UNORM_BLOCK), kNone, kSwizzleRGBA,
         false),  // k_DXT4_5_AS_16_16_16_16
    Pair(Fmt(T::kLoad32bpb, VK_FORMAT_A2B10G10R10_UNORM_PACK32), kNone, kSwizzleRGBA,
         false),  // k_2_10_10_10_AS_16_16_16_16
    Pair(Fmt(T::kLoadR11G11B10ToRGBA16, VK_FORMAT_R16G16B16A16_UNORM),
         Fmt(T::kLoadR11G11B10ToRGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kSwizzleRGBB,
         false),  // k_10_11_11_AS_16_16_16_16
    Pair(Fmt(T::kLoadR10G11B11ToRGBA16, VK_FORMAT_R16G16B16A16_UNORM),
         Fmt(T::kLoadR10G11B11ToRGBA16Snorm, VK_FORMAT_R16G16B16A16_SNORM), kSwizzleRGBB,
         false),         // k_11_11_10_AS_16_16_16_16
    None(kSwizzleRGBB),  // k_32_32_32_FLOAT
    Pair(Fmt(T::kLoadDXT3A, VK_FORMAT_R8_UNORM), kNone, kSwizzleRRRR, false),  // k_DXT3A
    Pair(Bc(T::kLoad64bpb, VK_FORMAT_BC4_UNORM_BLOCK), kNone, kSwizzleRRRR, false),  // k_DXT5A
    Pair(Fmt(T::kLoadCTX1, VK_FORMAT_R8G8_UNORM), kNone, kSwizzleRGGG, false),       // k_CTX1
    Pair(Fmt(T::kLoadDXT3AAs1111ToARGB4, VK_FORMAT_B4G4R4A4_UNORM_PACK16), kNone, kSwizzleRGBA,
         false),         // k_DXT3A_AS_1_1_1_1
    None(kSwizzleRGBA),  // k_8_8_8_8_GAMMA_EDRAM
    None(kSwizzleRGBA),  // k_2_10_10_10_FLOAT_EDRAM
};

// Decompressing replacements for block-compressed textures whose size is
// not a multiple of the block: a host image of such a format would be
// larger than the texture.
constexpr HostFormat Decompressed(TextureCache::LoadShaderIndex load, VkFormat format) {
  // These pairs are constants outside host_formats_, so the device check in InitializeHostFormats
  // does not reach them and the linear filtering flag is set here by hand. That holds because
  // Vulkan requires sampling with linear filtering for R8, R8G8 and R8G8B8A8 UNORM, the three
  // formats used below.
  return {load, format, false, true};
}
// Each replacement keeps the swizzle of the table entry it stands in for, here RGBB, so a shader
// sees the same component order whether or not the texture size is aligned to the block.
constexpr HostFormatPair kHostFormatGBGRUnaligned = {
    Decompressed(T::kLoadGBGR8ToRGB8, VK_FORMAT_R8G8B8A8_UNORM), kNone, kSwizzleRGBB, false};
constexpr HostFormatPair kHostFormatBGRGUnaligned = {
    Decompressed(T::kLoadBGRG8ToRGB8, VK_FORMAT_R8G8B8A8_UNORM), kNone, kSwizzleRGBB, false};
constexpr HostFormatPair kHostFormatDXT1Unaligned = {
    Decompressed(T::kLoadDXT1ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM), kNone, kSwizzleRGBA, false};
constexpr HostFormatPair kHostFormatDXT2And3Unaligned = {
    Decompressed(T::kLoadDXT3ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM), kNone, kSwizzleRGBA, false};
constexpr HostFormatPair kHostFormatDXT4And5Unaligned = {
    Decompressed(T::kLoadDXT5ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM), kNone, kSwizzleRGBA, false};
constexpr HostFormatPair kHostFormatDXNUnaligned = {
    Decompressed(T::kLoadDXNToRG8, VK_FORMAT_R8G8_UNORM), kNone, kSwizzleRGGG, false};
constexpr HostFormatPair kHostFormatDXT5AUnaligned = {
    Decompressed(T::kLoadDXT5AToR8, VK_FORMAT_R8_UNORM), kNone, kSwizzleRRRR, false};

// Returns a pointer to a static constant, or null for formats that have no replacement. The
// _AS_16_16_16_16 variants of the DXT formats share the pair of the plain format, as their table
// entries use the same load shaders. k_DXT3A and k_CTX1 need no case, since their entries already
// load into uncompressed formats.
const HostFormatPair* GetUnalignedReplacement(xenos::TextureFormat format) {
  switch (format) {
    case xenos::TextureFormat::k_Cr_Y1_Cb_Y0_REP:
      return &kHostFormatGBGRUnaligned;
    case xenos::TextureFormat::k_Y1_Cr_Y0_Cb_REP:
      return &kHostFormatBGRGUnaligned;
    case xenos::TextureFormat::k_DXT1:
    case xenos::TextureFormat::k_DXT1_AS_16_16_16_16:
      return &kHostFormatDXT1Unaligned;
    case xenos::TextureFormat::k_DXT2_3:
    case xenos::TextureFormat::k_DXT2_3_AS_16_16_16_16:
      return &kHostFormatDXT2And3Unaligned;
    case xenos::TextureFormat::k_DXT4_5:
    case xenos::TextureFormat::k_DXT4_5_AS_16_16_16_16:
      return &kHostFormatDXT4And5Unaligned;
    case xenos::TextureFormat::k_DXN:
      return &kHostFormatDXNUnaligned;
    case xenos::TextureFormat::k_DXT5A:
      return &kHostFormatDXT5AUnaligned;
    default:
      return nullptr;
  }
}

// The guest formats without a signed host format.
constexpr std::uint32_t kUnsignedOnlyFormats[] = {3,  4,  5,  7,  11, 12, 15, 18, 19, 20,
                                                  49, 51, 52, 53, 54, 58, 59, 60, 61};

}  // namespace

// Hands out a cache that is fully set up, or null if a required step of Initialize failed. In the
// failing case the unique_ptr destroys the half-built object, so the destructor has to cope with
// handles that are still null.
std::unique_ptr<VulkanTextureCache> VulkanTextureCache::Create(
    const RegisterFile& register_file, VulkanSharedMemory& shared_memory,
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
    VulkanCommandProcessor& command_processor, VkPipelineStageFlags guest_shader_pipeline_stages) {
  std::unique_ptr<VulkanTextureCache> cache(
      new VulkanTextureCache(register_file, shared_memory, draw_resolution_scale_x,
                             draw_resolution_scale_y, command_processor,
                             guest_shader_pipeline_stages));
  if (!cache->Initialize()) return nullptr;
  return cache;
}

// The destructor still asks the command processor for the device, so the command processor must
// outlive this object. No Vulkan object is made in this body; that is left to Initialize, which
// can report failure.
VulkanTextureCache::VulkanTextureCache(const RegisterFile& register_file,
                                       VulkanSharedMemory& shared_memory,
                                       std::uint32_t draw_resolution_scale_x,
                                       std::uint32_t draw_resolution_scale_y,
                                       VulkanCommandProcessor& command_processor,
                                       VkPipelineStageFlags guest_shader_pipeline_stages)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      command_processor_(command_processor),
      guest_shader_pipeline_stages_(guest_shader_pipeline_stages) {
  std::copy(std::begin(kBestHostFormats), std::end(kBestHostFormats), host_formats_.begin());
}

// Nothing here waits for the GPU, so submissions that use these objects must have completed by
// now; Vulkan forbids destroying objects still in use. The null checks cover an Initialize that
// stopped partway.
VulkanTextureCache::~VulkanTextureCache() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  // Textures first: their images come from the allocator.
  DestroyAllTextures(true);
  DestroySamplers();

  // Views go before the images they look at, and the images before the memory bound to them.
  if (null_image_view_3d_) dfn.vkDestroyImageView(vk_device, null_image_view_3d_, nullptr);
  if (null_image_view_cube_) dfn.vkDestroyImageView(vk_device, null_image_view_cube_, nullptr);
  if (null_image_view_2d_array_) {
    dfn.vkDestroyImageView(vk_device, null_image_view_2d_array_, nullptr);
  }
  if (null_image_3d_) dfn.vkDestroyImage(vk_device, null_image_3d_, nullptr);
  if (null_image_2d_array_cube_) dfn.vkDestroyImage(vk_device, null_image_2d_array_cube_, nullptr);
  for (VkDeviceMemory memory : null_images_memory_) {
    if (memory) dfn.vkFreeMemory(vk_device, memory, nullptr);
  }

  ShutdownScaledResolveBuffer();
  if (zero_buffer_) dfn.vkDestroyBuffer(vk_device, zero_buffer_, nullptr);
  if (zero_buffer_memory_) dfn.vkFreeMemory(vk_device, zero_buffer_memory_, nullptr);
  for (const auto& binding : load_source_texel_bindings_) {
    dfn.vkDestroyBufferView(vk_device, binding.second.buffer_view, nullptr);
  }
  load_source_texel_bindings_.clear();
  for (const auto* pipelines :
       {&load_pipelines_scaled_texel_buffer_, &load_pipelines_scaled_storage_dest_}) {
    for (VkPipeline pipeline : *pipelines) {
      if (pipeline) dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
    }
  }
  for (VkPipeline pipeline : load_pipelines_scaled_) {
    if (pipeline) dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  }
  for (VkPipeline pipeline : load_pipelines_) {
    if (pipeline) dfn.vkDestroyPipeline(vk_device, pipeline, nullptr);
  }
  if (load_pipeline_layout_) {
    dfn.vkDestroyPipelineLayout(vk_device, load_pipeline_layout_, nullptr);
  }
  // The pool was built with the set layout destroyed below, so it goes first. The storage image
  // objects follow the same rule.
  texel_buffer_descriptor_pool_.reset();
  if (texel_buffer_pipeline_layout_) {
    dfn.vkDestroyPipelineLayout(vk_device, texel_buffer_pipeline_layout_, nullptr);
  }
  if (texel_buffer_descriptor_set_layout_) {
    dfn.vkDestroyDescriptorSetLayout(vk_device, texel_buffer_descriptor_set_layout_, nullptr);
  }
  if (storage_image_pipeline_layout_) {
    dfn.vkDestroyPipelineLayout(vk_device, storage_image_pipeline_layout_, nullptr);
  }
  storage_image_descriptor_pool_.reset();
  if (storage_image_descriptor_set_layout_) {
    dfn.vkDestroyDescriptorSetLayout(vk_device, storage_image_descriptor_set_layout_, nullptr);
  }
  // Last, because VMA requires the images and buffers allocated through it to be freed before the
  // allocator itself goes.
  if (vma_allocator_) vmaDestroyAllocator(vma_allocator_);
}

const ui::vulkan::VulkanDevice& VulkanTextureCache::vulkan_device() const {
  return *command_processor_.GetVulkanDevice();
}

// A false return leaves the objects made so far in place for the destructor. InitializeHostFormats
// has to come before InitializeLoadPipelines, which picks the load shaders to build from
// host_formats_.
bool VulkanTextureCache::Initialize() {
  vma_allocator_ = ui::vulkan::CreateVmaAllocator(&vulkan_device(), true);
  if (!vma_allocator_) {
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create the memory allocator");
    return false;
  }
  if (!InitializeHostFormats()) return false;
  if (!InitializeLoadPipelines()) return false;
  InitializeOptionalLoadPaths();
  if (!InitializeNullImages()) return false;

  // A device limit of 4000 samplers leaves 3980 for the cache, while a limit of 20 or less gives 0
  // instead of wrapping the unsigned subtraction.
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device().properties();
  // A few samplers stay for the host's own drawing.
  max_sampler_count_ =
      properties.maxSamplerAllocationCount > 20 ? properties.maxSamplerAllocationCount - 20 : 0;
  // The limit is stored as the whole base-2 logarithm of the ratio plus one, leaving 0 to mean no
  // anisotropic filtering. A device maximum of 16 gives 5, 12 rounds down to 8 and gives 4, and 1
  // gives 1. The clamp keeps the result between 1 and 5 whatever the driver reports.
  if (properties.samplerAnisotropy) {
    float anisotropy = std::clamp(properties.maxSamplerAnisotropy, 1.0f, 16.0f);
    std::uint32_t whole = std::uint32_t(anisotropy);
    std::uint32_t log2 = 0;
    while ((2u << log2) <= whole) ++log2;
    max_anisotropy_ = log2 + 1;
  } else {
    max_anisotropy_ = 0;
  }
  if (IsDrawResolutionScaled() && !InitializeScaledResolveBuffer()) return false;
  return true;
}

// Starts from the preferred table and works in passes: replace formats the device can't filter,
// clear signed halves that have no host format, choose fallbacks for the 16-bit normalized
// formats, then check the result against the device and settle which pairs share an image. Later
// passes rely on earlier ones, so their order matters. The one case that returns false is RGBA16
// having neither a filterable normalized form nor a filterable float one.
bool VulkanTextureCache::InitializeHostFormats() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanInstance::Functions& ifn = device.vulkan_instance()->functions();
  VkPhysicalDevice physical_device = device.physical_device();
  auto optimal_features = [&](VkFormat format) {
    VkFormatProperties format_properties = {};
    ifn.vkGetPhysicalDeviceFormatProperties(physical_device, format, &format_properties);
    return format_properties.optimalTilingFeatures;
  };
  // Asks for linear filtering as well as sampling, so a format the device can sample but not
  // filter also moves to its fallback. The last pass is more lenient and drops a format just when
  // it can't be sampled.
  auto usable = [&](VkFormat format) {
    constexpr VkFormatFeatureFlags kNeeded =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    return (optimal_features(format) & kNeeded) == kNeeded;
  };
  auto entry = [&](xenos::TextureFormat format) -> HostFormatPair& {
    return host_formats_[std::uint32_t(format)];
  };
  using F = xenos::TextureFormat;

  std::copy(std::begin(kBestHostFormats), std::end(kBestHostFormats), host_formats_.begin());

  // Fmt leaves the block-compressed flag off, so after this fallback GetHostFormatPair no longer
  // looks for a replacement at odd sizes: aligned and unaligned textures go through the same
  // shader.
  if (!usable(VK_FORMAT_G8B8G8R8_422_UNORM)) {
    HostFormatPair& pair = entry(F::k_Cr_Y1_Cb_Y0_REP);
    pair.format_unsigned = Fmt(kLoadGBGR8ToRGB8, VK_FORMAT_R8G8B8A8_UNORM);
    pair.signed_shares_image = false;
  }
  if (!usable(VK_FORMAT_B8G8R8G8_422_UNORM)) {
    HostFormatPair& pair = entry(F::k_Y1_Cr_Y0_Cb_REP);
    pair.format_unsigned = Fmt(kLoadBGRG8ToRGB8, VK_FORMAT_R8G8B8A8_UNORM);
    pair.signed_shares_image = false;
  }
  // One missing format of the two moves both halves to float, so the signed and unsigned versions
  // stay the same kind of image.
  if (!usable(VK_FORMAT_R16G16B16A16_UNORM) || !usable(VK_FORMAT_R16G16B16A16_SNORM)) {
    if (!usable(VK_FORMAT_R16G16B16A16_SFLOAT)) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Neither normalized nor float16 RGBA16 formats are "
                    "linearly filterable for 10_11_11/11_11_10 texture fallback");
      return false;
    }
    QEL_LOG_WARN(log::gpu(),
                 "VulkanTextureCache: Using RGBA16 float fallback for 10_11_11 / 11_11_10 "
                 "textures");
    for (F format : {F::k_10_11_11, F::k_11_11_10, F::k_10_11_11_AS_16_16_16_16,
                     F::k_11_11_10_AS_16_16_16_16}) {
      // The load shader is left as it was and still writes normalized 16-bit values;
      // InitializeLoadPipelines adds the RGBA16-to-float shaders that convert them in a second
      // pass. Although both halves now name the same Vulkan format, they come from different
      // shaders and hold different numbers, so they can't share an image.
      HostFormatPair& pair = entry(format);
      pair.format_unsigned.format = VK_FORMAT_R16G16B16A16_SFLOAT;
      pair.format_signed.format = VK_FORMAT_R16G16B16A16_SFLOAT;
      pair.signed_shares_image = false;
    }
  }
  struct Decompression {
    VkFormat block_format;
    F format;
    LoadShaderIndex load_shader;
    VkFormat decompressed_format;
    F copy_to;  // the same format when there is no twin
  };
  const Decompression decompressions[] = {
      {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, F::k_DXT1, kLoadDXT1ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM,
       F::k_DXT1_AS_16_16_16_16},
      {VK_FORMAT_BC2_UNORM_BLOCK, F::k_DXT2_3, kLoadDXT3ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM,
       F::k_DXT2_3_AS_16_16_16_16},
      {VK_FORMAT_BC3_UNORM_BLOCK, F::k_DXT4_5, kLoadDXT5ToRGBA8, VK_FORMAT_R8G8B8A8_UNORM,
       F::k_DXT4_5_AS_16_16_16_16},
      {VK_FORMAT_BC5_UNORM_BLOCK, F::k_DXN, kLoadDXNToRG8, VK_FORMAT_R8G8_UNORM, F::k_DXN},
      {VK_FORMAT_BC4_UNORM_BLOCK, F::k_DXT5A, kLoadDXT5AToR8, VK_FORMAT_R8_UNORM, F::k_DXT5A},
  };
  // If BC1 can't be filtered, for example, k_DXT1 switches to kLoadDXT1ToRGBA8 with R8G8B8A8_UNORM
  // and k_DXT1_AS_16_16_16_16 gets a copy of that pair. For k_DXN and k_DXT5A the copy goes onto
  // itself and changes nothing.
  for (const Decompression& decompression : decompressions) {
    if (usable(decompression.block_format)) continue;
    HostFormatPair& pair = entry(decompression.format);
    pair.format_unsigned = Fmt(decompression.load_shader, decompression.decompressed_format);
    entry(decompression.copy_to) = pair;
  }

  // The list holds guest format numbers that also index host_formats_: 3 is k_1_5_5_5 and 49 is
  // k_DXN. This runs after the block format fallbacks so that no replaced pair keeps a signed half
  // or a sharing flag.
  for (std::uint32_t format : kUnsignedOnlyFormats) {
    host_formats_[format].format_signed = kNone;
    host_formats_[format].signed_shares_image = false;
  }

  struct Normalized16 {
    F format;
    VkFormat unorm, snorm, sfloat;
    LoadShaderIndex unorm_to_float, snorm_to_float;
  };
  const Normalized16 normalized16[] = {
      {F::k_16, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_SFLOAT,
       kLoadR16UnormToFloat, kLoadR16SnormToFloat},
      {F::k_16_16, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_SFLOAT,
       kLoadRG16UnormToFloat, kLoadRG16SnormToFloat},
      {F::k_16_16_16_16, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
       VK_FORMAT_R16G16B16A16_SFLOAT, kLoadRGBA16UnormToFloat, kLoadRGBA16SnormToFloat},
  };
  // Each half falls back by itself. With R16_UNORM usable and R16_SNORM not, k_16 ends up as
  // R16_UNORM plus R16_SFLOAT and needs two images.
  for (const Normalized16& n : normalized16) {
    HostFormatPair& pair = entry(n.format);
    if (!usable(n.unorm)) pair.format_unsigned = Fmt(n.unorm_to_float, n.sfloat);
    if (!usable(n.snorm)) pair.format_signed = Fmt(n.snorm_to_float, n.sfloat);
    VkFormat u = pair.format_unsigned.format, s = pair.format_signed.format;
    // Mixed results, one half normalized and the other float, can't share. The final pass has the
    // last word and also withdraws sharing where the load shaders differ, as the two float
    // conversions do.
    pair.signed_shares_image = (u == n.unorm && s == n.snorm) || (u == n.sfloat && s == n.sfloat);
  }

  // After this pass a half with a defined format can be sampled on this device and has its
  // filtering flag set from the device's features, so the lookups need not ask the device again.
  for (std::uint32_t i = 0; i < kGuestFormatCount; ++i) {
    HostFormatPair& pair = host_formats_[i];
    const HostFormatPair& preferred = kBestHostFormats[i];
    const char* name = FormatInfo::Get(i)->name;
    auto check_half = [&](HostFormat& half, VkFormat preferred_format, const char* signedness) {
      // A half is usable just with both a format and a real load shader, so if one is missing the
      // other is cleared too.
      if (half.format == VK_FORMAT_UNDEFINED || half.load_shader >= kLoadShaderCount) {
        half.load_shader = kLoadShaderIndexUnknown;
        half.format = VK_FORMAT_UNDEFINED;
      }
      half.linear_filterable = false;
      if (half.format != VK_FORMAT_UNDEFINED) {
        VkFormatFeatureFlags features = optimal_features(half.format);
        // A format that can't even be sampled is dropped altogether; one that merely lacks
        // filtering is kept with the flag off.
        if (!(features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT)) {
          half = kNone;
        } else {
          half.linear_filterable = (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
        }
      }
      if (preferred_format == VK_FORMAT_UNDEFINED) return;
      if (half.format == VK_FORMAT_UNDEFINED) {
        QEL_LOG_INFO(log::gpu(),
                     "VulkanTextureCache: Format {} ({}) is not supported by the device "
                     "(preferred Vulkan format is {})",
                     name, signedness, std::uint32_t(preferred_format));
      } else if (half.format != preferred_format) {
        QEL_LOG_INFO(log::gpu(),
                     "VulkanTextureCache: Format {} ({}) is supported via a fallback format "
                     "(using the Vulkan format {} instead of the preferred {})",
                     name, signedness, std::uint32_t(half.format),
                     std::uint32_t(preferred_format));
      }
    };
    check_half(pair.format_unsigned, preferred.format_unsigned.format, "unsigned");
    check_half(pair.format_signed, preferred.format_signed.format, "signed");

    // An image can be shared just when both halves exist and one load shader fills it, since the
    // texel data must be the same for both.
    if (pair.format_unsigned.format == VK_FORMAT_UNDEFINED ||
        pair.format_signed.format == VK_FORMAT_UNDEFINED ||
        pair.format_unsigned.load_shader != pair.format_signed.load_shader) {
      pair.signed_shares_image = false;
    } else {
      // Equal formats loaded by one shader give identical images, so a second copy would be waste.
      // If the formats differ, as with R8_UNORM and R8_SNORM for k_8, the flag from the earlier
      // passes stands.
      if (pair.format_unsigned.format == pair.format_signed.format) {
        pair.signed_shares_image = true;
      }
      if (pair.format_unsigned.block_compressed != pair.format_signed.block_compressed) {
        pair.signed_shares_image = false;
      }
    }
  }
  return true;
}

// Builds the layout shared by the load shaders, works out which shaders the chosen host formats
// can call for, and creates a pipeline for them, plus a scaled one where draw resolution is
// scaled. Any creation failure fails the whole cache, so after success a load shader named in
// host_formats_ has an unscaled pipeline.
bool VulkanTextureCache::InitializeLoadPipelines() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();

  // Belongs to the command processor, which is why the destructor does not destroy it. It appears
  // twice because both the destination (set 0) and the source (set 1) are storage buffers.
  VkDescriptorSetLayout storage_buffer_layout = command_processor_.GetSingleTransientDescriptorLayout(
      VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
  VkDescriptorSetLayout set_layouts[2] = {storage_buffer_layout, storage_buffer_layout};
  VkPushConstantRange push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                        sizeof(PlTextureLoadConstants)};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 2;
  layout_info.pSetLayouts = set_layouts;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_constants;
  if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &load_pipeline_layout_) !=
      VK_SUCCESS) {
    // Vulkan may leave the output handle undefined on failure, so it is set back to null for the
    // destructor's check.
    load_pipeline_layout_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(), "VulkanTexture: Failed to create the texture load pipeline layout");
    return false;
  }

  // Marks shaders rather than formats, as many guest formats use the same one. The range checks
  // keep an unknown shader index from writing past the array.
  bool needed[kLoadShaderCount] = {};
  for (const HostFormatPair& pair : host_formats_) {
    if (pair.format_unsigned.load_shader < kLoadShaderCount) {
      needed[pair.format_unsigned.load_shader] = true;
    }
    if (pair.format_signed.load_shader < kLoadShaderCount) {
      needed[pair.format_signed.load_shader] = true;
    }
    // The float fallback of the 10:11:11 formats converts to half floats
    // in a second pass.
    for (const HostFormat* half : {&pair.format_unsigned, &pair.format_signed}) {
      // The guest float formats such as k_16_16_16_16_FLOAT use this Vulkan format too, so the
      // load shader is checked as well to single out the 10:11:11 fallback.
      if (half->format != VK_FORMAT_R16G16B16A16_SFLOAT) continue;
      if (half->load_shader == kLoadR10G11B11ToRGBA16 ||
          half->load_shader == kLoadR11G11B10ToRGBA16) {
        needed[kLoadRGBA16UnormToFloat] = true;
      } else if (half->load_shader == kLoadR10G11B11ToRGBA16Snorm ||
                 half->load_shader == kLoadR11G11B10ToRGBA16Snorm) {
        needed[kLoadRGBA16SnormToFloat] = true;
      }
    }
  }
  // GetHostFormatPair can pick these from a texture's size at run time, even on devices that
  // support the block formats, so they are built regardless of the table.
  for (LoadShaderIndex replacement : {kLoadGBGR8ToRGB8, kLoadBGRG8ToRGB8, kLoadDXT1ToRGBA8,
                                      kLoadDXT3ToRGBA8, kLoadDXT5ToRGBA8, kLoadDXNToRG8,
                                      kLoadDXT5AToR8}) {
    needed[replacement] = true;
  }
  for (std::uint32_t i = 0; i < kLoadShaderCount; ++i) {
    if (!needed[i]) continue;
    LoadShaderIndex index = LoadShaderIndex(i);
    // No code for a needed shader counts as a failure, just like a failed creation, since nothing
    // could load the textures that use it.
    std::span<const std::uint32_t> code =
        GetTextureLoadShaderCode(index, TextureLoadShaderVariant::kUnscaled);
    load_pipelines_[i] =
        code.empty() ? VK_NULL_HANDLE
                     : ui::vulkan::util::CreateComputePipeline(&device, load_pipeline_layout_,
                                                                code.data(), code.size_bytes());
    if (!load_pipelines_[i]) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Failed to create the texture loading pipeline for "
                    "shader {}",
                    i);
      return false;
    }
    if (!IsDrawResolutionScaled()) continue;
    std::span<const std::uint32_t> scaled_code =
        GetTextureLoadShaderCode(index, TextureLoadShaderVariant::kScaled);
    // A missing scaled variant is allowed: the entry stays null, and
    // IsScaledResolveSupportedForFormat then reports false for formats that use this shader.
    // Failing to create one whose code exists is an error.
    if (scaled_code.empty()) continue;
    load_pipelines_scaled_[i] = ui::vulkan::util::CreateComputePipeline(
        &device, load_pipeline_layout_, scaled_code.data(), scaled_code.size_bytes());
    if (!load_pipelines_scaled_[i]) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Failed to create the resolution-scaled texture loading "
                    "pipeline for shader {}",
                    i);
      return false;
    }
  }
  return true;
}

// Sets up layouts and descriptor pools for reading the source through a uniform texel buffer and
// for writing straight into a storage image, whatever the two settings say. The paths are
// independent, and a layout failure in one costs a warning and leaves that path's handles null. No
// pipeline is created here.
void VulkanTextureCache::InitializeOptionalLoadPaths() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();
  VkDescriptorSetLayout storage_buffer_layout =
      command_processor_.GetSingleTransientDescriptorLayout(
          VulkanCommandProcessor::SingleTransientDescriptorLayout::kStorageBufferCompute);
  VkPushConstantRange push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                        sizeof(PlTextureLoadConstants)};

  // One descriptor of the type for the compute stage, and a pipeline layout
  // with it as the source (set 1) or the destination (set 0).
  auto make = [&](VkDescriptorType type, bool as_destination, VkDescriptorSetLayout& set_layout,
                  VkPipelineLayout& pipeline_layout, const char* set_layout_error,
                  const char* pipeline_layout_error) {
    VkDescriptorSetLayoutBinding binding = {};
    binding.binding = 0;
    binding.descriptorType = type;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    VkDescriptorSetLayoutCreateInfo set_layout_info = {};
    set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout_info.bindingCount = 1;
    set_layout_info.pBindings = &binding;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &set_layout_info, nullptr, &set_layout) !=
        VK_SUCCESS) {
      set_layout = VK_NULL_HANDLE;
      QEL_LOG_WARN(log::gpu(), "{}", set_layout_error);
      return false;
    }
    // For the storage image the order is {image, buffer}, for the texel buffer {buffer, texel
    // buffer}. Keeping the destination at set 0 and the source at set 1 matches the layout in
    // InitializeLoadPipelines.
    VkDescriptorSetLayout set_layouts[2] = {as_destination ? set_layout : storage_buffer_layout,
                                            as_destination ? storage_buffer_layout : set_layout};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 2;
    layout_info.pSetLayouts = set_layouts;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_constants;
    if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout) !=
        VK_SUCCESS) {
      pipeline_layout = VK_NULL_HANDLE;
      QEL_LOG_WARN(log::gpu(), "{}", pipeline_layout_error);
      // Undoes the first step so that a path has either both of its layouts or neither.
      dfn.vkDestroyDescriptorSetLayout(vk_device, set_layout, nullptr);
      set_layout = VK_NULL_HANDLE;
      return false;
    }
    return true;
  };
  if (make(VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, false, texel_buffer_descriptor_set_layout_,
           texel_buffer_pipeline_layout_,
           "VulkanTextureCache: Failed to create the texel-buffer load descriptor set layout - "
           "using storage buffer texture loads",
           "VulkanTextureCache: Failed to create the texel-buffer load pipeline layout - using "
           "storage buffer texture loads")) {
    // The pool is created after both layouts exist, so a non-null pool means that the path's
    // layouts can be used. The pool size of one descriptor matches the layout's single binding.
    VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 1};
    texel_buffer_descriptor_pool_ = std::make_unique<ui::vulkan::SingleLayoutDescriptorSetPool>(
        &device, 256, 1, &pool_size, texel_buffer_descriptor_set_layout_);
  }
  if (make(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, true, storage_image_descriptor_set_layout_,
           storage_image_pipeline_layout_,
           "VulkanTextureCache: Failed to create the storage-image load descriptor set layout - "
           "using buffer texture loads",
           "VulkanTextureCache: Failed to create the storage-image load pipeline layout - using "
           "buffer texture loads")) {
    VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1};
    storage_image_descriptor_pool_ = std::make_unique<ui::vulkan::SingleLayoutDescriptorSetPool>(
        &device, 256, 1, &pool_size, storage_image_descriptor_set_layout_);
  }
}

// Gives the stages, access and layout of a usage, and is asked for both the old and the new side
// of a barrier. kUndefined yields empty masks and an undefined layout, which fits the old side,
// where it lets the driver discard the contents; Vulkan does not accept an undefined layout as the
// new one.
VulkanTextureCache::UsageMasks VulkanTextureCache::GetTextureUsageMasks(
    VulkanTexture::Usage usage) const {
  switch (usage) {
    case VulkanTexture::Usage::kUndefined:
      break;
    case VulkanTexture::Usage::kTransferDst:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    case VulkanTexture::Usage::kStorageWrite:
      return {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
              VK_IMAGE_LAYOUT_GENERAL};
    // Sampling in guest draws waits in the stages passed to Create. kSwapSampled has the same
    // access and layout but its own stages, so moving between the two still queues a barrier.
    case VulkanTexture::Usage::kGuestSampled:
      return {guest_shader_pipeline_stages_, VK_ACCESS_SHADER_READ_BIT,
              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    case VulkanTexture::Usage::kSwapSampled:
      return {VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  }
  return {0, 0, VK_IMAGE_LAYOUT_UNDEFINED};
}

const char* VulkanTextureCache::DebugVulkanTextureUsageName(VulkanTexture::Usage usage) {
  switch (usage) {
    case VulkanTexture::Usage::kUndefined:
      return "undefined";
    case VulkanTexture::Usage::kTransferDst:
      return "transfer-dst";
    case VulkanTexture::Usage::kStorageWrite:
      return "storage-write";
    case VulkanTexture::Usage::kGuestSampled:
      return "guest-sampled";
    case VulkanTexture::Usage::kSwapSampled:
      return "swap-sampled";
  }
  return "unknown";
}

// Has to be called before the commands that use the texture in the new way are recorded, because
// the usage stored in the texture follows recording order and tells the next call which access to
// wait for.
void VulkanTextureCache::TransitionTextureUsage(VulkanTexture& texture,
                                                VulkanTexture::Usage new_usage) {
  texture.MarkAsUsed();
  const VulkanTexture::Usage old_usage = texture.usage();
  texture.set_usage(new_usage);
  // An unchanged usage queues nothing, so this call does not order two transfers or two storage
  // writes to one texture against each other.
  if (old_usage == new_usage) return;
  const UsageMasks from = GetTextureUsageMasks(old_usage);
  const UsageMasks to = GetTextureUsageMasks(new_usage);
  // The barrier covers the whole image, with all mip levels and array layers, because one usage is
  // tracked per texture. From kTransferDst to kGuestSampled it makes transfer writes visible to
  // shader reads and moves the layout from TRANSFER_DST_OPTIMAL to SHADER_READ_ONLY_OPTIMAL.
  command_processor_.PushImageMemoryBarrier(
      texture.image(),
      {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS},
      from.stages, to.stages, from.access, to.access, from.layout, to.layout);
}

// Makes 1x1 images and views for bindings without a texture, needed where the device lacks null
// descriptors. Two images are enough for three views, because a cube-compatible 2D image with six
// layers can be viewed both as an array and as a cube. On failure the handles made so far are left
// to the destructor.
bool VulkanTextureCache::InitializeNullImages() {
  const ui::vulkan::VulkanDevice& device = vulkan_device();
  if (device.properties().nullDescriptor) {
    // Unbound bindings use null descriptors.
    null_images_cleared_ = true;
    return true;
  }
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkDevice vk_device = device.device();

  VkImageCreateInfo image_info = {};

  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {1, 1, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 6;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (dfn.vkCreateImage(vk_device, &image_info, nullptr, &null_image_2d_array_cube_) !=
      VK_SUCCESS) {
    null_image_2d_array_cube_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanTextureCache: Failed to create the null 2D array and cube image");
    return false;
  }
  // The rest of the structure is reused. A 3D image may have neither the cube flag nor more than
  // one array layer.
  image_info.flags = 0;
  image_info.imageType = VK_IMAGE_TYPE_3D;
  image_info.arrayLayers = 1;
  if (dfn.vkCreateImage(vk_device, &image_info, nullptr, &null_image_3d_) != VK_SUCCESS) {
    null_image_3d_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create the null 3D image");
    return false;
  }

  VkMemoryRequirements requirements[2];
  dfn.vkGetImageMemoryRequirements(vk_device, null_image_2d_array_cube_, &requirements[0]);
  dfn.vkGetImageMemoryRequirements(vk_device, null_image_3d_, &requirements[1]);
  // Intersecting the two masks looks for a memory type that suits both images, so that one
  // allocation can hold them; UINT32_MAX means there is none, and the images then get an
  // allocation each.
  std::uint32_t shared_type = ui::vulkan::util::ChooseMemoryType(
      device.memory_types(), requirements[0].memoryTypeBits & requirements[1].memoryTypeBits,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal);
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  if (shared_type != UINT32_MAX) {
    // The 3D image starts at the first multiple of its alignment after the 2D image: a size of
    // 5000 with alignment 4096 gives offset 8192. Both images use optimal tiling, so
    // bufferImageGranularity adds no further gap, and the max avoids division by zero.
    VkDeviceSize alignment = std::max<VkDeviceSize>(requirements[1].alignment, 1);
    VkDeviceSize offset_3d = (requirements[0].size + alignment - 1) / alignment * alignment;
    allocate_info.allocationSize = offset_3d + requirements[1].size;
    allocate_info.memoryTypeIndex = shared_type;
    if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &null_images_memory_[0]) !=
        VK_SUCCESS) {
      null_images_memory_[0] = VK_NULL_HANDLE;
      QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to allocate the memory for the null "
                                "images");
      return false;
    }
    if (dfn.vkBindImageMemory(vk_device, null_image_2d_array_cube_, null_images_memory_[0], 0) !=
        VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to bind the memory to the null 2D "
                                "array and cube image");
      return false;
    }
    if (dfn.vkBindImageMemory(vk_device, null_image_3d_, null_images_memory_[0], offset_3d) !=
        VK_SUCCESS) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Failed to bind the memory to the null 3D image");
      return false;
    }
  } else {
    std::uint32_t types[2];
    for (std::uint32_t i = 0; i < 2; ++i) {
      types[i] = ui::vulkan::util::ChooseMemoryType(device.memory_types(),
                                                    requirements[i].memoryTypeBits,
                                                    ui::vulkan::util::MemoryPurpose::kDeviceLocal);
    }
    if (types[0] == UINT32_MAX || types[1] == UINT32_MAX) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanTextureCache: Failed to get the memory types for the null images");
      return false;
    }
    // The dedicated allocation structure may be chained just when the extension or Vulkan 1.1
    // provides it; otherwise pNext stays null and a plain allocation is made.
    const bool dedicated = device.extensions().khr_dedicated_allocation ||
                           device.properties().apiVersion >= VK_API_VERSION_1_1;
    VkImage images[2] = {null_image_2d_array_cube_, null_image_3d_};
    const char* allocate_errors[2] = {
        "VulkanTextureCache: Failed to allocate the memory for the null 2D array and cube image",
        "VulkanTextureCache: Failed to allocate the memory for the null 3D image"};
    const char* bind_errors[2] = {
        "VulkanTextureCache: Failed to bind the memory to the null 2D array and cube image",
        "VulkanTextureCache: Failed to bind the memory to the null 3D image"};
    for (std::uint32_t i = 0; i < 2; ++i) {
      VkMemoryDedicatedAllocateInfo dedicated_info = {};
      dedicated_info.sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO;
      dedicated_info.image = images[i];
      allocate_info.pNext = dedicated ? &dedicated_info : nullptr;
      allocate_info.allocationSize = requirements[i].size;
      allocate_info.memoryTypeIndex = types[i];
      if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &null_images_memory_[i]) !=
          VK_SUCCESS) {
        null_images_memory_[i] = VK_NULL_HANDLE;
        QEL_LOG_ERROR(log::gpu(), "{}", allocate_errors[i]);
        return false;
      }
      if (dfn.vkBindImageMemory(vk_device, images[i], null_images_memory_[i], 0) != VK_SUCCESS) {
        QEL_LOG_ERROR(log::gpu(), "{}", bind_errors[i]);
        return false;
      }
    }
  }

  VkImageViewCreateInfo view_info = {};

  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = null_image_2d_array_cube_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  // Zero swizzles make the view read as zero in all four components. Some portability devices
  // can't swizzle views, and there the default identity mapping is kept and the cleared contents
  // supply the zeros.
  if (device.properties().imageViewFormatSwizzle) {
    view_info.components = {VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO,
                            VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO};
  }
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &null_image_view_2d_array_) !=
      VK_SUCCESS) {
    null_image_view_2d_array_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create the null 2D array image view");
    return false;
  }
  view_info.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
  view_info.subresourceRange.layerCount = 6;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &null_image_view_cube_) !=
      VK_SUCCESS) {
    null_image_view_cube_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create the null cube image view");
    return false;
  }
  // A 3D view must name exactly one layer, so the count is set back from 6.
  view_info.image = null_image_3d_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_3D;
  view_info.subresourceRange.layerCount = 1;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &null_image_view_3d_) != VK_SUCCESS) {
    null_image_view_3d_ = VK_NULL_HANDLE;
    QEL_LOG_ERROR(log::gpu(), "VulkanTextureCache: Failed to create the null 3D image view");
    return false;
  }
  // Cleared to zero in the first submission.
  null_images_cleared_ = false;
  return true;
}

// Looks up the pair for the key's guest format, except that a block-compressed pair is exchanged
// for a decompressing one when the width or height is not a whole number of blocks. The other
// key-based getters go through here, so they agree on this choice. The reference points into
// host_formats_ or to a static constant, hence is valid while the cache lives.
const VulkanTextureCache::HostFormatPair& VulkanTextureCache::GetHostFormatPair(
    TextureKey key) const {
  const HostFormatPair& pair = host_formats_[std::uint32_t(key.GetFormat()) & 63];
  if (pair.format_unsigned.block_compressed || pair.format_signed.block_compressed) {
    const FormatInfo* info = FormatInfo::Get(key.GetFormat());
    // Block dimensions are powers of two, so the mask gives the remainder: with 4-texel blocks a
    // width of 130 leaves 2 and needs the replacement, while 128 leaves 0 and keeps the compressed
    // format.
    if ((key.GetWidth() & (info->block_width - 1)) || (key.GetHeight() & (info->block_height - 1))) {
      if (const HostFormatPair* replacement = GetUnalignedReplacement(key.GetFormat())) {
        return *replacement;
      }
    }
  }
  return pair;
}

// If the signed and unsigned versions live in separate images, signed_separate in the key picks
// between them. Otherwise one image serves the key, and the unsigned format is used unless its
// load shader is unknown.
const VulkanTextureCache::HostFormat& VulkanTextureCache::GetHostFormatOfKey(
    TextureKey key) const {
  const HostFormatPair& pair = GetHostFormatPair(key);
  if (pair.format_unsigned.format != VK_FORMAT_UNDEFINED &&
      pair.format_signed.format != VK_FORMAT_UNDEFINED && !pair.signed_shares_image) {
    return key.signed_separate ? pair.format_signed : pair.format_unsigned;
  }
  return pair.format_unsigned.load_shader == kLoadShaderIndexUnknown ? pair.format_signed
                                                                      : pair.format_unsigned;
}

// The condition is the same as the first test in GetHostFormatOfKey and has to stay so, or keys
// would ask for a signed image that the other method does not pick. It is true for k_10_11_11,
// whose halves use different load shaders, and false for k_8, whose halves share an image.
bool VulkanTextureCache::IsSignedVersionSeparateForFormat(TextureKey key) const {
  const HostFormatPair& pair = GetHostFormatPair(key);
  return pair.format_unsigned.format != VK_FORMAT_UNDEFINED &&
         pair.format_signed.format != VK_FORMAT_UNDEFINED && !pair.signed_shares_image;
}

// Support depends on whether InitializeLoadPipelines found a scaled variant of the key's load
// shader. The unknown index is ruled out before it is used on the array.
bool VulkanTextureCache::IsScaledResolveSupportedForFormat(TextureKey key) const {
  if (!IsDrawResolutionScaled()) return false;
  LoadShaderIndex load_shader = GetHostFormatOfKey(key).load_shader;
  return load_shader != kLoadShaderIndexUnknown && load_pipelines_scaled_[load_shader];
}

std::uint32_t VulkanTextureCache::GetHostFormatSwizzle(TextureKey key) const {
  return GetHostFormatPair(key).swizzle;
}

// 1D textures take the 2D limit here and in the depth or array getter. A dimension outside the
// enum gives 0.
std::uint32_t VulkanTextureCache::GetMaxHostTextureWidthHeight(
    xenos::DataDimension dimension) const {
  const auto& properties = vulkan_device().properties();
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      return properties.maxImageDimension2D;
    case xenos::DataDimension::k3D:
      return properties.maxImageDimension3D;
    case xenos::DataDimension::kCube:
      return properties.maxImageDimensionCube;
  }
  return 0;
}

// The second size means array layers for 1D and 2D, depth for 3D, and the fixed six faces for a
// cube, whatever layer count the device allows.
std::uint32_t VulkanTextureCache::GetMaxHostTextureDepthOrArraySize(
    xenos::DataDimension dimension) const {
  const auto& properties = vulkan_device().properties();
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      return properties.maxImageArrayLayers;
    case xenos::DataDimension::k3D:
      return properties.maxImageDimension3D;
    case xenos::DataDimension::kCube:
      return 6;
  }
  return 0;
}

}  // namespace qel::graphics::vulkan
