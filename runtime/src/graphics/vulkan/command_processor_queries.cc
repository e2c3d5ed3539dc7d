// Guest occlusion queries: each guest sample-count query maps onto one host
// occlusion query whose result is awaited at the guest's end event, scaled
// back to guest resolution and stored into the guest's record. Whenever a
// host query cannot serve (disabled, resources missing, mismatched begin and
// end, draws suppressed), the record gets the base's fake count.

#include <algorithm>
#include <cstring>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// Runs the guest's sample-count events through a host query pool.
// ExecutePacketType3_EVENT_WRITE_ZPD looks at the guest record to tell a begin from an end; the
// end copies the 64-bit count into a mapped readback buffer, waits for the GPU and stores the
// normalized value. One query at most is active, tracked by an address, index and flag that are
// set and cleared together. A failed or unmatched step yields a fake result, and a mismatch also
// turns host queries off until InitializeOcclusionQueryResources runs again.
constexpr std::uint32_t kPhysicalAddressMask = 0x1FFFFFFF;
// The record the guest points RB_SAMPLE_COUNT_ADDR at: eight u32 words.
constexpr std::uint32_t kSampleCountRecordSize = 32;
// Stored big-endian by the guest into words 4 and 5, or 2 and 3, to mark
// the event as a query's end.
constexpr std::uint8_t kSampleCountEndMarker[4] = {0xFF, 0xFF, 0xFE, 0xED};

// Writes the lowest byte first whatever the host's byte order, and needs no alignment: 0x12345678
// is stored as 78 56 34 12.
void StoreLittleEndian32(std::uint8_t* target, std::uint32_t value) {
  const std::uint8_t bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8),
                                 std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
  std::memcpy(target, bytes, 4);
}

}  // namespace

bool VulkanCommandProcessor::InitializeOcclusionQueryResources() {
  // Every handle is cleared before the first call that can fail, because the failure paths below
  // call ShutdownOcclusionQueryResources, which destroys whatever is not null.
  occlusion_query_pool_ = VK_NULL_HANDLE;
  occlusion_query_result_buffer_ = VK_NULL_HANDLE;
  occlusion_query_result_memory_ = VK_NULL_HANDLE;
  occlusion_query_result_memory_type_ = UINT32_MAX;
  occlusion_query_result_memory_size_ = 0;
  occlusion_query_result_mapping_ = nullptr;
  occlusion_query_next_ = 0;
  host_occlusion_queries_available_ = false;
  active_occlusion_query_address_ = 0;
  active_occlusion_query_index_ = UINT32_MAX;
  active_occlusion_query_ = false;

  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkQueryPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  pool_info.queryType = VK_QUERY_TYPE_OCCLUSION;
  pool_info.queryCount = kOcclusionQueryCount;
  if (dfn.vkCreateQueryPool(device, &pool_info, nullptr, &occlusion_query_pool_) != VK_SUCCESS) {
    occlusion_query_pool_ = VK_NULL_HANDLE;
    QEL_LOG_WARN(log::gpu(),
                 "VulkanCommandProcessor: Failed to create occlusion query pool, using fake "
                 "sample counts");
    return false;
  }
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, kOcclusionQueryResultBufferSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, occlusion_query_result_buffer_,
          occlusion_query_result_memory_, &occlusion_query_result_memory_type_,
          &occlusion_query_result_memory_size_)) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanCommandProcessor: Failed to create occlusion query readback buffer, using "
                 "fake sample counts");
    ShutdownOcclusionQueryResources();
    return false;
  }
  if (dfn.vkMapMemory(device, occlusion_query_result_memory_, 0, VK_WHOLE_SIZE, 0,
                      &occlusion_query_result_mapping_) != VK_SUCCESS) {
    occlusion_query_result_mapping_ = nullptr;
    QEL_LOG_WARN(log::gpu(),
                 "VulkanCommandProcessor: Failed to map occlusion query readback buffer, using "
                 "fake sample counts");
    ShutdownOcclusionQueryResources();
    return false;
  }
  // Set last, so that BeginGuestOcclusionQuery cannot pass its checks on a half-built set of
  // resources.
  host_occlusion_queries_available_ = true;
  return true;
}

// Also cleans up a partly finished initialization: each handle is tested before it is destroyed
// and nulled afterwards, so a second call finds nothing to free.
void VulkanCommandProcessor::ShutdownOcclusionQueryResources() {
  // Comes first because ending the query records a command against the pool destroyed below.
  EndActiveHostOcclusionQuery();
  occlusion_query_next_ = 0;
  host_occlusion_queries_available_ = false;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  if (occlusion_query_result_mapping_ != nullptr) {
    dfn.vkUnmapMemory(device, occlusion_query_result_memory_);
    occlusion_query_result_mapping_ = nullptr;
  }
  if (occlusion_query_result_buffer_ != VK_NULL_HANDLE) {
    dfn.vkDestroyBuffer(device, occlusion_query_result_buffer_, nullptr);
    occlusion_query_result_buffer_ = VK_NULL_HANDLE;
  }
  if (occlusion_query_result_memory_ != VK_NULL_HANDLE) {
    dfn.vkFreeMemory(device, occlusion_query_result_memory_, nullptr);
    occlusion_query_result_memory_ = VK_NULL_HANDLE;
  }
  if (occlusion_query_pool_ != VK_NULL_HANDLE) {
    dfn.vkDestroyQueryPool(device, occlusion_query_pool_, nullptr);
    occlusion_query_pool_ = VK_NULL_HANDLE;
  }
  occlusion_query_result_memory_type_ = UINT32_MAX;
  occlusion_query_result_memory_size_ = 0;
}

// Closes a query whose count is not wanted: the end is recorded, but no copy or wait follows.
void VulkanCommandProcessor::EndActiveHostOcclusionQuery() {
  if (!active_occlusion_query_) return;
  const std::uint32_t index = active_occlusion_query_index_;
  // The state is cleared before any submission call, so EndOcclusionQueryForSubmissionEnd, if
  // reached from one of them, finds nothing active and cannot end the same query twice.
  ForgetActiveOcclusionQuery();
  if (occlusion_query_pool_ == VK_NULL_HANDLE || !BeginSubmission(true)) return;
  EndRenderPass();
  deferred_command_buffer_.CmdVkEndQuery(occlusion_query_pool_, index);
  EndSubmission(false);
}

void VulkanCommandProcessor::ForgetActiveOcclusionQuery() {
  active_occlusion_query_address_ = 0;
  active_occlusion_query_index_ = UINT32_MAX;
  active_occlusion_query_ = false;
}

void VulkanCommandProcessor::EndOcclusionQueryForSubmissionEnd() {
  // A query may not span command buffers: it ends with the submission, and
  // the guest's end event that follows finds none active.
  if (!active_occlusion_query_) return;
  const std::uint32_t index = active_occlusion_query_index_;
  ForgetActiveOcclusionQuery();
  if (occlusion_query_pool_ != VK_NULL_HANDLE) {
    deferred_command_buffer_.CmdVkEndQuery(occlusion_query_pool_, index);
  }
}

// The pool and buffer stay allocated; with the flag clear, later sample-count packets go to the
// base class unless draws are suppressed.
void VulkanCommandProcessor::DisableHostOcclusionQueries() {
  EndActiveHostOcclusionQuery();
  occlusion_query_next_ = 0;
  host_occlusion_queries_available_ = false;
}

// Hands out indices in turn and wraps to 0 after kOcclusionQueryCount - 1. An index can be reused
// because BeginGuestOcclusionQuery resets it before each begin.
bool VulkanCommandProcessor::AcquireOcclusionQueryIndex(std::uint32_t& index_out) {
  index_out = occlusion_query_next_ < kOcclusionQueryCount ? occlusion_query_next_ : 0;
  occlusion_query_next_ = index_out + 1;
  return true;
}

// Divides the host count by the number of host pixels per guest pixel, rounding to nearest. At a 2
// x 2 scale the divisor is 4, so 10 samples give (10 + 2) / 4 = 3 and 9 give 2. Without a texture
// cache or scaling the count passes through unchanged.
std::uint64_t VulkanCommandProcessor::NormalizeOcclusionSamples(std::uint64_t samples) const {
  if (samples == 0 || !texture_cache_) return samples;
  const std::uint64_t scale = std::uint64_t(texture_cache_->draw_resolution_scale_x()) *
                              texture_cache_->draw_resolution_scale_y();
  if (scale < 2) return samples;
  return (samples + scale / 2) / scale;
}

bool VulkanCommandProcessor::CheckSampleCountRecord(std::uint32_t address) const {
  // A record crossing the end of physical memory is refused, as the base
  // refuses it, rather than written past the mapping.
  if (memory_ == nullptr) return false;
  // The sum is taken in 64 bits so that it cannot wrap. The last address accepted is 0x1FFFFFE0,
  // whose 32 bytes end exactly at 0x20000000.
  if (std::uint64_t(address) + kSampleCountRecordSize <= std::uint64_t(kPhysicalAddressMask) + 1) {
    return true;
  }
  QEL_LOG_ERROR(log::gpu(),
                "PM4_EVENT_WRITE_ZPD: 0x{:X} bytes at 0x{:08X} cross the end of physical memory; "
                "packet dropped",
                kSampleCountRecordSize, address);
  return false;
}

// Replaces the whole record, which also erases the end markers, so they cannot make a later event
// at this address look like an end.
void VulkanCommandProcessor::WriteGuestOcclusionResult(std::uint32_t address,
                                                       std::uint64_t samples) {
  address &= kPhysicalAddressMask;
  if (!CheckSampleCountRecord(address)) return;
  std::uint8_t* record = memory_->TranslatePhysical(address);
  std::memset(record, 0, kSampleCountRecordSize);
  // The record's words hold 32 bits, so a larger count is clamped to 0xFFFFFFFF; plain truncation
  // could turn a large count into 0.
  const auto count = std::uint32_t(std::min(samples, std::uint64_t(UINT32_MAX)));
  StoreLittleEndian32(record, count);
  StoreLittleEndian32(record + 16, count);
}

// Serves both kinds of event: a begin record is only zeroed, while an end record also gets the
// configured fake count in words 0 and 4.
void VulkanCommandProcessor::WriteFakeOcclusionResult(std::uint32_t address) {
  address &= kPhysicalAddressMask;
  if (!CheckSampleCountRecord(address)) return;
  std::uint8_t* record = memory_->TranslatePhysical(address);
  // Must be read before the memset below, which erases the markers.
  const bool is_end = IsSampleCountRecordEnd(record);
  std::memset(record, 0, kSampleCountRecordSize);
  if (is_end) {
    const auto fake = std::uint32_t(
        std::max(QEL_FLAG(query_occlusion_fake_sample_count).load(), std::int32_t(0)));
    StoreLittleEndian32(record, fake);
    StoreLittleEndian32(record + 16, fake);
  }
}

// Compares raw bytes, so host byte order does not matter. Both words of a pair must match; markers
// in words 2 and 4 alone are not an end.
bool VulkanCommandProcessor::IsSampleCountRecordEnd(const std::uint8_t* record) {
  auto marked = [&](std::uint32_t word) {
    return std::memcmp(record + 4 * word, kSampleCountEndMarker, 4) == 0;
  };
  return (marked(4) && marked(5)) || (marked(2) && marked(3));
}

// Returns false when no host query was started, and the caller then writes the fake result. The
// active state is set only after the commands are recorded, so a failed begin leaves no query
// marked active.
bool VulkanCommandProcessor::BeginGuestOcclusionQuery(std::uint32_t address) {
  if (!QEL_FLAG(occlusion_query_enable).load() || !host_occlusion_queries_available_ ||
      occlusion_query_pool_ == VK_NULL_HANDLE || occlusion_query_result_mapping_ == nullptr) {
    return false;
  }
  // Vulkan does not allow two occlusion queries to be active in one command buffer. This also
  // catches a repeated begin at the same address, which the caller lets through.
  if (active_occlusion_query_) {
    QEL_LOG_WARN(log::gpu(),
                 "VulkanCommandProcessor: Occlusion query begin issued while another query is "
                 "active");
    DisableHostOcclusionQueries();
    return false;
  }
  std::uint32_t index;
  if (!AcquireOcclusionQueryIndex(index)) return false;
  if (!BeginSubmission(true)) return false;
  EndRenderPass();
  // A query must be reset before it is begun again, and the reset is valid only outside a render
  // pass, which is why the pass is ended first.
  deferred_command_buffer_.CmdVkResetQueryPool(occlusion_query_pool_, index, 1);
  deferred_command_buffer_.CmdVkBeginQuery(occlusion_query_pool_, index, 0);
  active_occlusion_query_address_ = address;
  active_occlusion_query_index_ = index;
  active_occlusion_query_ = true;
  return true;
}

// Blocks until the GPU has finished, so the guest's record is filled when this returns true. On
// false the caller substitutes the fake count.
bool VulkanCommandProcessor::EndGuestOcclusionQuery(std::uint32_t address) {
  if (!QEL_FLAG(occlusion_query_enable).load() || !host_occlusion_queries_available_ ||
      !active_occlusion_query_ || occlusion_query_pool_ == VK_NULL_HANDLE ||
      occlusion_query_result_mapping_ == nullptr) {
    return false;
  }
  const std::uint32_t index = active_occlusion_query_index_;
  ForgetActiveOcclusionQuery();
  if (!BeginSubmission(true)) return false;
  EndRenderPass();
  deferred_command_buffer_.CmdVkEndQuery(occlusion_query_pool_, index);
  // Each index owns one 64-bit slot of the readback buffer: index 3 lands at byte 24.
  const VkDeviceSize offset = VkDeviceSize(index) * sizeof(std::uint64_t);
  // The wait flag makes the copy wait until the query's result is available, and the 64-bit flag
  // matches the eight-byte slot.
  deferred_command_buffer_.CmdVkCopyQueryPoolResults(
      occlusion_query_pool_, index, 1, occlusion_query_result_buffer_, offset,
      sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
  // The copy's writes are made available to the host before it reads them.
  PushBufferMemoryBarrier(occlusion_query_result_buffer_, offset, sizeof(std::uint64_t),
                          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
  SubmitBarriers(false);
  if (!EndSubmission(false) || !AwaitAllQueueOperationsCompletion()) return false;
  // Widened to the non-coherent atom and clamped to the allocation there.
  ui::vulkan::util::InvalidateMappedMemoryRange(
      GetVulkanDevice(), occlusion_query_result_memory_, occlusion_query_result_memory_type_, 0,
      occlusion_query_result_memory_size_, kOcclusionQueryResultBufferSize);
  std::uint64_t samples;
  std::memcpy(&samples, static_cast<const std::uint8_t*>(occlusion_query_result_mapping_) + offset,
              sizeof(samples));
  WriteGuestOcclusionResult(address, NormalizeOcclusionSamples(samples));
  return true;
}

// An end is matched to its begin by record address. Packets handled here return true even after a
// fallback, so a failed query does not stop packet processing.
bool VulkanCommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(memory::RingBuffer* reader,
                                                                std::uint32_t packet,
                                                                std::uint32_t count) {
  // Kept as a lambda because the event word may be consumed only on the paths handled here; the
  // base implementation gets the reader untouched.
  auto read_event = [&] {
    const std::uint32_t initiator =
        LoadBigEndian<std::uint32_t>(reader->buffer() + reader->read_offset());
    reader->AdvanceRead(4);
    WriteRegister(VGT_EVENT_INITIATOR, initiator & 0x3F);
  };
  if (ShouldSuppressEmulatedDraws()) {
    // The guest's draws are not executed: no host count means anything.
    EndActiveHostOcclusionQuery();
    read_event();
    WriteFakeOcclusionResult(register_file_->u32(RB_SAMPLE_COUNT_ADDR));
    return true;
  }
  if (!QEL_FLAG(occlusion_query_enable).load() || !host_occlusion_queries_available_) {
    return CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(reader, packet, count);
  }
  read_event();
  if (memory_ == nullptr) {
    DisableHostOcclusionQueries();
    return true;
  }
  const std::uint32_t address = register_file_->u32(RB_SAMPLE_COUNT_ADDR) & kPhysicalAddressMask;
  if (!CheckSampleCountRecord(address)) {
    // Nothing to write into; the query it belongs to cannot be matched.
    DisableHostOcclusionQueries();
    return true;
  }
  const bool is_end = IsSampleCountRecordEnd(memory_->TranslatePhysical(address));
  if (!is_end) {
    // A begin for another record has arrived before the open query's end, so begins and ends can
    // no longer be paired.
    if (active_occlusion_query_ && active_occlusion_query_address_ != address) {
      DisableHostOcclusionQueries();
      WriteFakeOcclusionResult(address);
    } else if (!BeginGuestOcclusionQuery(address)) {
      WriteFakeOcclusionResult(address);
    }
  } else if (active_occlusion_query_ && active_occlusion_query_address_ == address) {
    // A failed end leaves the markers in place, so the fake writer still recognizes the record as
    // an end and stores the count.
    if (!EndGuestOcclusionQuery(address)) WriteFakeOcclusionResult(address);
  } else {
    DisableHostOcclusionQueries();
    WriteFakeOcclusionResult(address);
  }
  return true;
}

}  // namespace qel::graphics::vulkan
