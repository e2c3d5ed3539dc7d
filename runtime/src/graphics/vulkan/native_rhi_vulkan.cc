// The Vulkan native device: creation and destruction, buffers, textures and
// views, the live-object registry, the retire list and its drain.

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <unordered_set>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_mem_alloc.h"

namespace qel::graphics::vulkan {

namespace {

// block_bytes counts one texel for plain formats and one 4x4 block for the BC formats, so BC1 has
// 8 where R8G8B8A8 has 4.
struct FormatInfo {
  VkFormat format;
  std::uint32_t block_bytes;
};

// Indexed by the interface's format number.
constexpr FormatInfo kFormats[nrhi::kLastFormat + 1] = {
    {VK_FORMAT_UNDEFINED, 4},
    {VK_FORMAT_R8G8B8A8_UNORM, 4},
    {VK_FORMAT_R8G8B8A8_UINT, 4},
    {VK_FORMAT_R8_UNORM, 1},
    {VK_FORMAT_R8G8_UNORM, 2},
    {VK_FORMAT_R5G6B5_UNORM_PACK16, 2},
    {VK_FORMAT_R16G16_UNORM, 4},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4},
    {VK_FORMAT_R32_SFLOAT, 4},
    {VK_FORMAT_R32G32_SFLOAT, 8},
    {VK_FORMAT_R32G32B32_SFLOAT, 12},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
    {VK_FORMAT_D32_SFLOAT, 4},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8},
    {VK_FORMAT_BC2_UNORM_BLOCK, 16},
    {VK_FORMAT_BC3_UNORM_BLOCK, 16},
    {VK_FORMAT_BC4_UNORM_BLOCK, 8},
    {VK_FORMAT_BC5_UNORM_BLOCK, 16},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4},
};

// Makes a number from outside the table usable as an index: anything above kLastFormat becomes 0,
// the VK_FORMAT_UNDEFINED row. CreateTexture and CreateTextureView test for that value and refuse,
// so an unknown format ends as a failed create and not as a read past kFormats.
std::uint32_t FormatIndex(nrhi::Format format) {
  auto number = static_cast<std::uint32_t>(format);
  return number > nrhi::kLastFormat ? 0 : number;
}

// Selectors 0 to 3 pick a channel and 4 gives constant zero. Every other value gives constant one,
// so an out-of-range selector still makes a valid swizzle.
VkComponentSwizzle Swizzle(std::uint8_t selector) {
  switch (selector) {
    case 0:
      return VK_COMPONENT_SWIZZLE_R;
    case 1:
      return VK_COMPONENT_SWIZZLE_G;
    case 2:
      return VK_COMPONENT_SWIZZLE_B;
    case 3:
      return VK_COMPONENT_SWIZZLE_A;
    case 4:
      return VK_COMPONENT_SWIZZLE_ZERO;
    default:
      return VK_COMPONENT_SWIZZLE_ONE;
  }
}

// Whether a sample count is one of those in `counts`: a single supported
// count, never any overlap of bits (3 is not "1 or 2").
bool IsSampleCountIn(std::uint32_t count, VkSampleCountFlags counts) {
  // Vulkan's sample count bits have the value of the count they stand for (4 samples is bit 4), so
  // the count can be tested against the mask directly. Zero has no bit set and fails the first
  // test.
  return std::has_single_bit(count) && (counts & count) == count;
}

}  // namespace

VkFormat NativeFormatToVulkan(nrhi::Format format) { return kFormats[FormatIndex(format)].format; }

std::uint32_t NativeFormatBlockBytes(nrhi::Format format) {
  return kFormats[FormatIndex(format)].block_bytes;
}

// A range test, so the BC formats must stay next to each other in the enum, with BC1 first and BC5
// last. An unknown format has index 0 by now and gives false.
bool NativeFormatIsBlockCompressed(nrhi::Format format) {
  std::uint32_t index = FormatIndex(format);
  return index >= static_cast<std::uint32_t>(nrhi::Format::BC1_UNORM) &&
         index <= static_cast<std::uint32_t>(nrhi::Format::BC5_UNORM);
}

// One set of counters for the whole process, shared by all devices. The function-local static is
// constructed on first use, and C++ makes that construction thread-safe.
NativeRhiVulkanMemoryCounters& GetNativeRhiVulkanMemoryCounters() {
  static NativeRhiVulkanMemoryCounters counters;
  return counters;
}

namespace {

// Picks the counter by the heap that was asked for and by where the memory really landed. Other
// heap kinds, readback among them, get null and are not counted, so callers must test the result.
// Create and destroy have to pass the same pair, or one counter drifts up while another wraps
// below zero.
std::atomic<std::uint64_t>* CounterOf(std::uint32_t heap_kind, bool device_local) {
  NativeRhiVulkanMemoryCounters& counters = GetNativeRhiVulkanMemoryCounters();
  switch (heap_kind) {
    case 0:
      return device_local ? &counters.default_device_local : &counters.default_host;
    case 1:
      return device_local ? &counters.upload_device_local : &counters.upload_host;
    default:
      return nullptr;
  }
}

}  // namespace

// Construction has no way to report failure: without an allocator or a ring the device still
// exists and only the log tells. The processor must outlive the device, because the destructor
// still reads submission numbers from it.
NrDeviceVulkan::NrDeviceVulkan(NativeRhiVulkanProcessor* processor)
    : processor_(processor), vulkan_device_(processor->GetNativeRhiVulkanDevice()) {
  // Creates happen beside recording and on the program's workers.
  allocator_ = ui::vulkan::CreateVmaAllocator(vulkan_device_, false);
  if (allocator_) {
    VkBufferCreateInfo buffer_info = {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = kRingBytes;
    buffer_info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo allocation_info;
    // The ring stays mapped for its whole life and its memory must be host coherent, so writes
    // through ring_mapped_ need no flush. Sequential write access means the CPU should only write
    // here, since reading back may be very slow.
    allocation_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    allocation_info.requiredFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VmaAllocationInfo allocated;
    if (vmaCreateBuffer(allocator_, &buffer_info, &allocation_info, &ring_buffer_,
                        &ring_allocation_, &allocated) == VK_SUCCESS) {
      ring_mapped_ = allocated.pMappedData;
    }
  }
  // Covers both failures at once: no allocator, so the create was never tried, or a create that
  // failed.
  if (!ring_buffer_) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: root-constant ring UBO creation failed");
  }
}

// The constructor dereferences the processor straight away, so both null cases have to be caught
// here. The caller owns the result and gives it back through DestroyNativeRhiDevice.
nrhi::Device* CreateNativeRhiDevice(NativeRhiVulkanProcessor* processor) {
  if (!processor || !processor->GetNativeRhiVulkanDevice()) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: no Vulkan device to make the native device on");
    return nullptr;
  }
  return new NrDeviceVulkan(processor);
}

// The cast is unchecked, so the pointer must come from CreateNativeRhiDevice. Null is allowed, as
// deleting null does nothing.
void DestroyNativeRhiDevice(nrhi::Device* device) { delete static_cast<NrDeviceVulkan*>(device); }

// The dynamic_cast turns both a null device and a device of another backend into null, which gives
// false with the handles left untouched. The handles are borrowed: they still belong to the
// provider device.
bool GetNativeRhiVulkanHandles(nrhi::Device* device, NativeRhiVulkanHandles* handles) {
  auto* vulkan = dynamic_cast<NrDeviceVulkan*>(device);
  if (!vulkan || !handles) return false;
  const ui::vulkan::VulkanDevice* provider_device = vulkan->vulkan_device();
  handles->instance = provider_device->vulkan_instance()->instance();
  handles->physical_device = provider_device->physical_device();
  handles->device = provider_device->device();
  handles->queue_family_index = provider_device->queue_family_graphics_compute();
  handles->queue_index = 0;
  handles->vulkan_device = provider_device;
  return true;
}

// Copies the texture's fields as they are now. A later change of its layout does not reach the
// caller's copy, so ask again when the current layout matters.
bool GetNativeRhiVulkanImage(nrhi::Texture* texture, NativeRhiVulkanImage* image) {
  auto* vulkan = dynamic_cast<NrTextureVulkan*>(texture);
  if (!vulkan || !image) return false;
  image->image = vulkan->image;
  image->view = vulkan->attachment_view;
  image->format = vulkan->format;
  image->layout = vulkan->layout;
  return true;
}

// Chooses usage flags and memory properties from the description, creates the buffer outside the
// lock, then registers the wrapper in live_buffers_. The registry is what lets the destructor
// release buffers the program never destroyed.
nrhi::Buffer* NrDeviceVulkan::CreateBuffer(const nrhi::BufferDesc& desc) {
  auto heap = static_cast<std::uint32_t>(desc.memory);
  VkBufferCreateInfo buffer_info = {};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkDeviceSize allocated_size = desc.size;
  VmaAllocationCreateInfo allocation_info;
  allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
  // Readback memory is only a copy target, whatever usage was asked for. Cached memory is
  // preferred because the CPU reads it, but coherence is not required, so the program must call
  // InvalidateBufferRange before it reads what the GPU wrote.
  if (desc.memory == nrhi::MemoryKind::kReadback) {
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    allocation_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    allocation_info.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    allocation_info.preferredFlags = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  } else {
    switch (desc.usage) {
      case nrhi::BufferDesc::kUsageGeneral:
        buffer_info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        // Bound with dynamic offsets: the whole bound range must lie inside
        // the buffer whatever offset the program picks within its size.
        allocated_size += kGeneralBufferSlack;
        break;
      case nrhi::BufferDesc::kUsageVertexIndex:
        buffer_info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        break;
      // Any other usage value ends up as a plain copy source. The transfer destination bit is
      // added below if the buffer is not an upload buffer.
      default:
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        break;
    }
    // Upload memory is mapped and coherent, so CPU writes need no flush. The other branch asks for
    // no mapping: such a buffer has a null mapped pointer and is filled by GPU copies, hence the
    // transfer destination bit.
    if (desc.memory == nrhi::MemoryKind::kUpload) {
      allocation_info.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                              VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
      allocation_info.requiredFlags =
          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    } else {
      buffer_info.usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    }
  }
  // Vulkan does not allow a buffer of size zero, so a vertex buffer with desc.size 0 is made with
  // 4 bytes. The wrapper and the counters keep desc.size, without this minimum or the slack.
  buffer_info.size = std::max<VkDeviceSize>(allocated_size, 4);

  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  VmaAllocationInfo allocated;
  // An unknown heap kind is refused rather than guessed at; without an
  // allocator every create fails here instead of calling through null.
  bool known_heap = heap <= static_cast<std::uint32_t>(nrhi::MemoryKind::kReadback);
  // The order of the tests matters: vmaCreateBuffer runs only when there is an allocator and the
  // heap kind is known. An unknown kind has gone through the device-local branch above, which does
  // no harm because nothing has been created yet.
  if (!allocator_ || !known_heap ||
      vmaCreateBuffer(allocator_, &buffer_info, &allocation_info, &buffer, &allocation,
                      &allocated) != VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: buffer creation failed ({} bytes, heap {})",
                  desc.size, heap);
    return nullptr;
  }
  // VMA treats the device preference as a wish and may fall back to another memory type, so the
  // real properties are read back from the allocation.
  VkMemoryPropertyFlags flags = 0;
  vmaGetAllocationMemoryProperties(allocator_, allocation, &flags);
  bool device_local = flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  // Only a warning: a buffer in host memory works but may be slow for the GPU, and it is still
  // returned.
  if (desc.memory == nrhi::MemoryKind::kDeviceLocal && !device_local) {
    QEL_LOG_WARN(log::core(),
                 "nrhi-vulkan: DEFAULT-heap buffer ({} bytes) landed in HOST memory (flags {:#x})",
                 desc.size, flags);
  }
  if (std::atomic<std::uint64_t>* counter = CounterOf(heap, device_local)) {
    counter->fetch_add(desc.size, std::memory_order_relaxed);
  }
  // heap_kind, device_local and size are kept so that DestroyBuffer and the destructor can take
  // exactly this amount off the same counter.
  auto* created = new NrBufferVulkan();
  created->buffer = buffer;
  created->allocation = allocation;
  created->mapped = allocated.pMappedData;
  created->size = desc.size;
  created->heap_kind = heap;
  created->usage_kind = desc.usage;
  created->device_local = device_local;
  std::lock_guard lock(mutex_);
  live_buffers_.insert(created);
  return created;
}

// Collects all checks in `valid` while it fills the create info, and tests them once just before
// vmaCreateImage. A bad description therefore costs a log line and a null result, never a Vulkan
// call.
nrhi::Texture* NrDeviceVulkan::CreateTexture(const nrhi::TextureDesc& desc) {
  VkFormat format = NativeFormatToVulkan(desc.format);
  const ui::vulkan::VulkanDevice::Properties& limits = vulkan_device_->properties();
  // Descriptions Vulkan would reject (or a driver would crash on) are
  // refused here with the creation line.
  bool valid = format != VK_FORMAT_UNDEFINED && desc.width && desc.height && desc.mip_count &&
               std::has_single_bit(desc.sample_count) && desc.kind <= nrhi::TextureDesc::kKind3D &&
               (desc.kind != nrhi::TextureDesc::kKind3D || desc.depth);
  VkImageCreateInfo image_info = {};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  if (desc.kind == nrhi::TextureDesc::kKind3D) {
    image_info.imageType = VK_IMAGE_TYPE_3D;
    image_info.extent = {desc.width, desc.height, desc.depth};
    valid = valid && desc.width <= limits.maxImageDimension3D &&
            desc.height <= limits.maxImageDimension3D && desc.depth <= limits.maxImageDimension3D;
  } else {
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.extent = {desc.width, desc.height, 1};
    valid = valid && desc.width <= limits.maxImageDimension2D &&
            desc.height <= limits.maxImageDimension2D;
  }
  // A cube is a 2D image with six layers, one per face, and needs the cube-compatible flag before
  // a cube view can be made on it. Every other kind has a single layer.
  if (desc.kind == nrhi::TextureDesc::kKindCube) {
    image_info.arrayLayers = 6;
    image_info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  } else {
    image_info.arrayLayers = 1;
  }
  image_info.mipLevels = desc.mip_count;
  // The cast only makes sense for a single bit, which `valid` has already required: 4 becomes
  // VK_SAMPLE_COUNT_4_BIT, while 3 is refused.
  image_info.samples = static_cast<VkSampleCountFlagBits>(desc.sample_count);
  image_info.format = format;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Every texture can be sampled and copied into. The other uses are added only when the
  // description asks for them, so a texture without kUsageCopySource cannot be copied from.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  if (desc.usage & nrhi::TextureDesc::kUsageRenderTarget) {
    image_info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  if (desc.usage & nrhi::TextureDesc::kUsageDepthStencil) {
    image_info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  }
  if (desc.usage & nrhi::TextureDesc::kUsageCopySource) {
    image_info.usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  }
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The image starts with undefined contents and has to be moved to a real layout before its first
  // use.
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo allocation_info;
  allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  if (!allocator_ || !valid ||
      vmaCreateImage(allocator_, &image_info, &allocation_info, &image, &allocation, nullptr) !=
          VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: texture creation failed ({}x{} fmt {})", desc.width,
                  desc.height, static_cast<std::uint32_t>(desc.format));
    return nullptr;
  }
  VkMemoryPropertyFlags flags = 0;
  vmaGetAllocationMemoryProperties(allocator_, allocation, &flags);
  if (!(flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
    QEL_LOG_WARN(log::core(),
                 "nrhi-vulkan: texture ({}x{} fmt {} samples {}) landed in HOST memory (flags "
                 "{:#x})",
                 desc.width, desc.height, static_cast<std::uint32_t>(desc.format),
                 desc.sample_count, flags);
  }
  auto* created = new NrTextureVulkan();
  created->image = image;
  created->allocation = allocation;
  created->desc = desc;
  created->format = format;
  // D32_FLOAT is the only depth format in kFormats, so everything else is colour. Views take their
  // aspect from here; a new depth format must be added to this test as well.
  created->aspect = desc.format == nrhi::Format::D32_FLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                           : VK_IMAGE_ASPECT_COLOR_BIT;
  std::lock_guard lock(mutex_);
  live_textures_.insert(created);
  return created;
}

// Returns the pointer VMA mapped at creation, so mapping costs nothing and can be repeated. It is
// null for buffers made without a mapping, such as device-local ones.
void* NrDeviceVulkan::MapBuffer(nrhi::Buffer* buffer) {
  return buffer ? static_cast<NrBufferVulkan*>(buffer)->mapped : nullptr;
}

// Nothing to undo: the mapping lasts until the buffer's memory is freed.
void NrDeviceVulkan::UnmapBuffer(nrhi::Buffer*) {}

// Makes GPU writes visible to the CPU for a range counted from the start of the buffer. VMA widens
// the range to the device's atom size and does nothing on coherent memory, so calling it for any
// buffer is harmless.
void NrDeviceVulkan::InvalidateBufferRange(nrhi::Buffer* buffer, std::uint64_t offset,
                                           std::uint64_t size) {
  if (!buffer || !allocator_) return;
  vmaInvalidateAllocation(allocator_, static_cast<NrBufferVulkan*>(buffer)->allocation, offset,
                          size);
}

nrhi::TextureView* NrDeviceVulkan::CreateTextureView(nrhi::Texture* texture,
                                                     const nrhi::TextureViewDesc& desc) {
  // Views are made on workers too; only the recording thread's count in its
  // frame's statistics, which no other thread writes.
  std::optional<ScopedPhaseTimer> timer;
  if (OnRecordingThread()) timer.emplace(phase_stats_, FramePhase::kViewCreate);
  auto* source = static_cast<NrTextureVulkan*>(texture);
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  switch (desc.kind) {
    case nrhi::TextureViewDesc::kKindCube:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
      break;
    case nrhi::TextureViewDesc::kKind3D:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_3D;
      break;
    default:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
      break;
  }
  VkImageView view = VK_NULL_HANDLE;
  // A null texture skips this block and then fails the `valid` test below, which checks `source`
  // before it reads any of its fields.
  if (source) {
    view_info.image = source->image;
    view_info.format =
        desc.format == nrhi::Format::NONE ? source->format : NativeFormatToVulkan(desc.format);
    view_info.components = {Swizzle(desc.swizzle[0]), Swizzle(desc.swizzle[1]),
                            Swizzle(desc.swizzle[2]), Swizzle(desc.swizzle[3])};
    view_info.subresourceRange.aspectMask = source->aspect;
    view_info.subresourceRange.baseMipLevel = desc.first_mip;
    // The count goes to Vulkan unchanged, so kAllMips has to have the value Vulkan reads as all
    // remaining levels.
    view_info.subresourceRange.levelCount = desc.mip_count;
    view_info.subresourceRange.baseArrayLayer = 0;
    view_info.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
  }
  // A view outside the texture's mips, or of a format the table does not
  // know, is refused before Vulkan sees it.
  bool valid = source && view_info.format != VK_FORMAT_UNDEFINED &&
               desc.first_mip < source->desc.mip_count &&
               (desc.mip_count == nrhi::TextureViewDesc::kAllMips ||
                (desc.mip_count && desc.mip_count <= source->desc.mip_count - desc.first_mip));
  // The mip test above cannot wrap, because first_mip is known to be below the texture's mip count
  // before the subtraction. With 10 mips and first_mip 3, counts from 1 to 7 pass and 8 is
  // refused.
  const ui::vulkan::VulkanDevice::Functions& f = vulkan_device_->functions();
  if (!valid || f.vkCreateImageView(vulkan_device_->device(), &view_info, nullptr, &view) !=
                    VK_SUCCESS) {
    QEL_LOG_ERROR(log::core(), "nrhi-vulkan: texture view creation failed");
    return nullptr;
  }
  auto* created = new NrTextureViewVulkan();
  created->view = view;
  // A plain pointer with no reference count: the view does not keep its texture alive.
  created->texture = source;
  std::lock_guard lock(mutex_);
  live_views_.insert(created);
  return created;
}

// Halves the request until both rendering and sampling support it. With 1 and 4 supported, 8
// becomes 4. A count that is not a power of two never matches on the way: 6 goes to 3, then 1. A
// request of 0 also gives 1. The format plays no part.
std::uint32_t NrDeviceVulkan::GetSupportedSampleCount(nrhi::Format, std::uint32_t requested) {
  const ui::vulkan::VulkanDevice::Properties& properties = vulkan_device_->properties();
  std::uint32_t count = requested;
  while (count >= 2 && !(IsSampleCountIn(count, properties.framebufferColorSampleCounts) &&
                         IsSampleCountIn(count, properties.sampledImageColorSampleCounts))) {
    count /= 2;
  }
  return std::max<std::uint32_t>(count, 1);
}

std::uint64_t NrDeviceVulkan::GetCurrentSubmission() {
  // In flight first: a submission completing between the two reads then
  // makes the sum one too high, which only keeps objects a submission
  // longer, never too low.
  std::uint64_t in_flight = processor_->GetSubmissionsInFlight();
  std::uint64_t completed = processor_->GetCompletedSubmission();
  // With 5 submissions completed and 2 in flight this gives 8, the one now being recorded. If one
  // completes between the reads, the sum is 2 + 6 + 1 = 9.
  return completed + in_flight + 1;
}

std::uint64_t NrDeviceVulkan::GetCompletedSubmission() {
  return processor_->GetCompletedSubmission();
}

// Sets the submission itself, overwriting what the caller put there, and takes the lock itself.
// The destroy methods that also leave a live registry fill their record by hand instead, so that
// both changes happen under one lock.
void NrDeviceVulkan::RetireObject(RetiredObject record) {
  record.submission = GetCurrentSubmission();
  std::lock_guard lock(mutex_);
  retired_.push_back(record);
}

void NrDeviceVulkan::DestroyShader(nrhi::Shader* shader) {
  if (!shader) return;
  auto* vulkan = static_cast<NrShaderVulkan*>(shader);
  // Off the recording thread the shader is only queued. It stays in live_shaders_ until
  // CarryOutDeferredDestroys calls this method again on the recording thread.
  if (!OnRecordingThread()) {
    std::lock_guard lock(mutex_);
    destroy_inbox_.push_back({.shader = vulkan});
    return;
  }
  RetiredObject record;
  record.shader_module = vulkan->module;
  record.submission = GetCurrentSubmission();
  {
    // Leaving the registry and joining the retire list happen under one lock, so no other thread
    // sees the module in both or in neither.
    std::lock_guard lock(mutex_);
    live_shaders_.erase(vulkan);
    retired_.push_back(record);
  }
  // Only the wrapper goes now. The Vulkan module lives on in the record until DrainRetiredObjects
  // releases it.
  delete vulkan;
}

void NrDeviceVulkan::DestroyPipeline(nrhi::Pipeline* pipeline) {
  if (!pipeline) return;
  auto* vulkan = static_cast<NrPipelineVulkan*>(pipeline);
  // The command list may have it set: another thread leaves it to the next
  // frame begin, when the list starts empty.
  if (!OnRecordingThread()) {
    std::lock_guard lock(mutex_);
    destroy_inbox_.push_back({.pipeline = vulkan});
    return;
  }
  // The command list must drop its pointer before the wrapper is deleted below, or it would
  // compare or bind freed memory.
  cmd_.ForgetPipeline(vulkan);
  RetiredObject record;
  record.list_pipeline = vulkan->list_pipeline;
  record.strip_pipeline = vulkan->strip_pipeline;
  record.submission = GetCurrentSubmission();
  {
    std::lock_guard lock(mutex_);
    live_pipelines_.erase(vulkan);
    retired_.push_back(record);
  }
  delete vulkan;
}

// Works on any thread, as it touches only members guarded by the lock. The wrapper is not deleted
// yet, because keys in table_sets_ may still hold its address; ProcessPendingViewDestroys removes
// those first.
void NrDeviceVulkan::DestroyTextureView(nrhi::TextureView* view) {
  if (!view) return;
  auto* vulkan = static_cast<NrTextureViewVulkan*>(view);
  std::lock_guard lock(mutex_);
  live_views_.erase(vulkan);
  pending_view_destroys_.push_back(vulkan);
}

void NrDeviceVulkan::ForgetFramebuffersOfView(VkImageView view) {
  // Without this test a null view would match every framebuffer whose colour or depth entry is
  // null, and retire them all.
  if (!view) return;
  for (auto it = framebuffers_.begin(); it != framebuffers_.end();) {
    if (it->first.color == view || it->first.depth == view) {
      RetiredObject record;
      record.framebuffer = it->second;
      // The framebuffer is retired and not destroyed at once, since submitted work may still use
      // it.
      RetireObject(record);
      it = framebuffers_.erase(it);
    } else {
      ++it;
    }
  }
}

void NrDeviceVulkan::DestroyTexture(nrhi::Texture* texture) {
  if (!texture) return;
  auto* vulkan = static_cast<NrTextureVulkan*>(texture);
  // Output textures wrap the presenter's image; the device lets them go
  // itself.
  if (vulkan->external) return;
  if (!OnRecordingThread()) {
    std::lock_guard lock(mutex_);
    destroy_inbox_.push_back({.texture = vulkan});
    return;
  }
  // Everything that refers to the texture by handle or pointer has to let go before the wrapper is
  // deleted: cached framebuffers, the command list's target and the list of pending clears. The
  // framebuffers also join the retire list ahead of the view they were built on.
  ForgetFramebuffersOfView(vulkan->attachment_view);
  cmd_.ForgetTarget(vulkan);
  pending_clears_.erase(std::remove(pending_clears_.begin(), pending_clears_.end(), vulkan),
                        pending_clears_.end());
  RetiredObject record;
  record.image = vulkan->image;
  record.image_allocation = vulkan->allocation;
  // A view the texture does not own is left out of the record, so the drain does not destroy it.
  if (vulkan->owns_view) record.image_view = vulkan->attachment_view;
  record.submission = GetCurrentSubmission();
  {
    std::lock_guard lock(mutex_);
    live_textures_.erase(vulkan);
    retired_.push_back(record);
  }
  delete vulkan;
}

void NrDeviceVulkan::DestroyBuffer(nrhi::Buffer* buffer) {
  if (!buffer) return;
  auto* vulkan = static_cast<NrBufferVulkan*>(buffer);
  if (!OnRecordingThread()) {
    std::lock_guard lock(mutex_);
    destroy_inbox_.push_back({.buffer = vulkan});
    return;
  }
  // Cached sets are keyed by buffer handles. They must leave the cache with the buffer, since
  // Vulkan may give the same handle to a later buffer, which would then find a set written for the
  // old one. Only general buffers are looked up here, which spares the others the scan.
  if (vulkan->usage_kind == nrhi::BufferDesc::kUsageGeneral) {
    for (auto it = set0_sets_.begin(); it != set0_sets_.end();) {
      const std::vector<VkBuffer>& buffers = it->first.buffers;
      if (std::find(buffers.begin(), buffers.end(), vulkan->buffer) != buffers.end()) {
        RetiredObject record;
        record.descriptor_set = it->second.set;
        record.descriptor_pool = it->second.pool;
        RetireObject(record);
        it = set0_sets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The counter drops when the destroy is carried out, not when the memory is freed, so for some
  // submissions the real use is higher than the counter says.
  if (std::atomic<std::uint64_t>* counter = CounterOf(vulkan->heap_kind, vulkan->device_local)) {
    counter->fetch_sub(vulkan->size, std::memory_order_relaxed);
  }
  RetiredObject record;
  record.buffer = vulkan->buffer;
  record.buffer_allocation = vulkan->allocation;
  record.submission = GetCurrentSubmission();
  {
    std::lock_guard lock(mutex_);
    live_buffers_.erase(vulkan);
    retired_.push_back(record);
  }
  delete vulkan;
}

std::size_t NrDeviceVulkan::DestroyInboxCount() const {
  std::lock_guard lock(mutex_);
  return destroy_inbox_.size();
}

// Must run on the recording thread; on any other the destroy methods would put each object
// straight back into the inbox. Swapping the list out keeps the lock free for those methods, which
// take it themselves, and lets other threads queue more meanwhile.
void NrDeviceVulkan::CarryOutDeferredDestroys() {
  std::vector<DeferredDestroy> inbox;
  {
    std::lock_guard lock(mutex_);
    inbox.swap(destroy_inbox_);
  }
  // On the recording thread now: the slots take their direct path.
  for (const DeferredDestroy& destroy : inbox) {
    if (destroy.texture) DestroyTexture(destroy.texture);
    if (destroy.buffer) DestroyBuffer(destroy.buffer);
    if (destroy.pipeline) DestroyPipeline(destroy.pipeline);
    if (destroy.shader) DestroyShader(destroy.shader);
  }
}

// Drops every cached descriptor set that names a dying view, then retires the views and deletes
// their wrappers. The order matters: a key left behind would hold a freed address, which a new
// view could be given and so match the old set.
void NrDeviceVulkan::ProcessPendingViewDestroys() {
  std::vector<NrTextureViewVulkan*> pending;
  {
    std::lock_guard lock(mutex_);
    if (pending_view_destroys_.empty()) return;
    pending.swap(pending_view_destroys_);
  }
  ScopedPhaseTimer timer(phase_stats_, FramePhase::kViewDestroy);
  std::unordered_set<const NrTextureViewVulkan*> gone(pending.begin(), pending.end());
  for (auto it = table_sets_.begin(); it != table_sets_.end();) {
    const std::vector<const NrTextureViewVulkan*>& views = it->first.views;
    bool names_one = std::any_of(views.begin(), views.end(),
                                 [&](const NrTextureViewVulkan* view) { return gone.count(view); });
    if (names_one) {
      RetiredObject record;
      record.descriptor_set = it->second.set;
      record.descriptor_pool = it->second.pool;
      RetireObject(record);
      it = table_sets_.erase(it);
    } else {
      ++it;
    }
  }
  // Read once before the lock, so all views of this batch carry the same submission.
  std::uint64_t submission = GetCurrentSubmission();
  std::lock_guard lock(mutex_);
  for (NrTextureViewVulkan* view : pending) {
    RetiredObject record;
    record.image_view = view->view;
    record.submission = submission;
    retired_.push_back(record);
    delete view;
  }
}

// Moves at most `limit` records out of the list, then destroys them outside the lock so that other
// threads are not held up by driver calls. A record stamped 8 is due once `completed` is 9.
// Records that are too young or over the limit keep their order and wait for a later call.
void NrDeviceVulkan::DrainRetiredObjects(std::uint64_t completed, std::uint64_t limit) {
  ScopedPhaseTimer timer(phase_stats_, FramePhase::kDrain);
  std::vector<RetiredObject> due;
  {
    std::lock_guard lock(mutex_);
    std::vector<RetiredObject> kept;
    kept.reserve(retired_.size());
    for (const RetiredObject& record : retired_) {
      if (record.submission < completed && due.size() < limit) {
        due.push_back(record);
      } else {
        kept.push_back(record);
      }
    }
    retired_.swap(kept);
  }
  for (const RetiredObject& record : due) DestroyRecord(record);
}

// Null fields are skipped, so one record may hold a single handle or several. Users go before what
// they use: framebuffer before view, view before image.
void NrDeviceVulkan::DestroyRecord(const RetiredObject& record) {
  VkDevice device = vulkan_device_->device();
  const ui::vulkan::VulkanDevice::Functions& f = vulkan_device_->functions();
  if (record.framebuffer) f.vkDestroyFramebuffer(device, record.framebuffer, nullptr);
  if (record.image_view) f.vkDestroyImageView(device, record.image_view, nullptr);
  if (record.list_pipeline) f.vkDestroyPipeline(device, record.list_pipeline, nullptr);
  if (record.strip_pipeline) f.vkDestroyPipeline(device, record.strip_pipeline, nullptr);
  if (record.shader_module) f.vkDestroyShaderModule(device, record.shader_module, nullptr);
  // A set can be freed only to the pool it came from, which is why each record carries both.
  if (record.descriptor_set && record.descriptor_pool) {
    f.vkFreeDescriptorSets(device, record.descriptor_pool, 1, &record.descriptor_set);
  }
  if (record.image || record.image_allocation) {
    vmaDestroyImage(allocator_, record.image, record.image_allocation);
  }
  if (record.buffer || record.buffer_allocation) {
    vmaDestroyBuffer(allocator_, record.buffer, record.buffer_allocation);
  }
}

std::size_t NrDeviceVulkan::RetiredObjectCount() const {
  std::lock_guard lock(mutex_);
  return retired_.size();
}

std::size_t NrDeviceVulkan::PendingViewDestroyCount() const {
  std::lock_guard lock(mutex_);
  return pending_view_destroys_.size();
}

// Objects waiting in the destroy inbox still count, as they leave the registry only when their
// destroy is carried out.
std::size_t NrDeviceVulkan::LivePipelineAndShaderCount() const {
  std::lock_guard lock(mutex_);
  return live_pipelines_.size() + live_shaders_.size();
}

// Nothing here waits for the GPU, so all submitted work must have finished before the device is
// deleted, and no other thread may still use it.
NrDeviceVulkan::~NrDeviceVulkan() {
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // Makes the deleting thread the recording thread, so the deferred destroys below take their
  // direct path. They come first, then the pending views, since both add to the retire list that
  // the drain empties. With kAll as both arguments, neither age nor number holds a record back.
  recording_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  CarryOutDeferredDestroys();
  ProcessPendingViewDestroys();
  DrainRetiredObjects(kAll, kAll);

  VkDevice device = vulkan_device_->device();
  const ui::vulkan::VulkanDevice::Functions& f = vulkan_device_->functions();
  // The sets still cached go back while their pools exist; the pools themselves are destroyed
  // further down.
  for (const auto& [key, cached] : set0_sets_) {
    f.vkFreeDescriptorSets(device, cached.pool, 1, &cached.set);
  }
  for (const auto& [key, cached] : table_sets_) {
    f.vkFreeDescriptorSets(device, cached.pool, 1, &cached.set);
  }
  for (const auto& [key, framebuffer] : framebuffers_) {
    f.vkDestroyFramebuffer(device, framebuffer, nullptr);
  }
  for (const auto& [key, render_pass] : render_passes_) {
    f.vkDestroyRenderPass(device, render_pass, nullptr);
  }
  for (VkDescriptorPool pool : descriptor_pools_) f.vkDestroyDescriptorPool(device, pool, nullptr);

  // What is still registered here was never destroyed by the program. That is allowed, so it is
  // logged as information and released below.
  if (!live_buffers_.empty() || !live_textures_.empty() || !live_views_.empty() ||
      !live_pipelines_.empty() || !live_shaders_.empty()) {
    QEL_LOG_INFO(log::core(),
                 "nrhi-vulkan: releasing app-held objects at device destruction (buffers={} "
                 "textures={} views={} pipelines={} shaders={})",
                 live_buffers_.size(), live_textures_.size(), live_views_.size(),
                 live_pipelines_.size(), live_shaders_.size());
  }
  // From here handles are destroyed directly instead of being retired, as no later drain would
  // release them. Views go before the textures they look at.
  for (NrTextureViewVulkan* view : live_views_) {
    f.vkDestroyImageView(device, view->view, nullptr);
    delete view;
  }
  for (NrPipelineVulkan* pipeline : live_pipelines_) {
    if (pipeline->list_pipeline) f.vkDestroyPipeline(device, pipeline->list_pipeline, nullptr);
    if (pipeline->strip_pipeline) f.vkDestroyPipeline(device, pipeline->strip_pipeline, nullptr);
    delete pipeline;
  }
  for (NrShaderVulkan* shader : live_shaders_) {
    f.vkDestroyShaderModule(device, shader->module, nullptr);
    delete shader;
  }
  for (NrTextureVulkan* texture : live_textures_) {
    if (texture->owns_view && texture->attachment_view) {
      f.vkDestroyImageView(device, texture->attachment_view, nullptr);
    }
    vmaDestroyImage(allocator_, texture->image, texture->allocation);
    delete texture;
  }
  // The counters belong to the process and outlive this device, so its remaining buffers have to
  // be taken off them here too.
  for (NrBufferVulkan* buffer : live_buffers_) {
    if (std::atomic<std::uint64_t>* counter = CounterOf(buffer->heap_kind, buffer->device_local)) {
      counter->fetch_sub(buffer->size, std::memory_order_relaxed);
    }
    vmaDestroyBuffer(allocator_, buffer->buffer, buffer->allocation);
    delete buffer;
  }
  for (NrBindingLayoutVulkan* layout : binding_layouts_) DestroyBindingLayout(layout);

  // Output textures wrap the presenter's images and views.
  for (const auto& [image, texture] : output_textures_) delete texture;
  // Each of these may be missing if its creation failed or never happened. The view goes before
  // its image.
  if (white_view_) f.vkDestroyImageView(device, white_view_, nullptr);
  if (white_image_) vmaDestroyImage(allocator_, white_image_, white_allocation_);
  if (white_staging_) vmaDestroyBuffer(allocator_, white_staging_, white_staging_allocation_);
  if (ring_buffer_) vmaDestroyBuffer(allocator_, ring_buffer_, ring_allocation_);
  // The allocator goes last, because every vmaDestroy call above needs it and VMA expects all its
  // allocations to be freed by then.
  if (allocator_) vmaDestroyAllocator(allocator_);
}

}  // namespace qel::graphics::vulkan
