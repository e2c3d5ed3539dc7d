// GPU timestamps of the Vulkan command processor: per frame a span and, when
// asked for, intervals per kind of work, read back once the frame's last
// submission has completed; and the backend's part of the window title.

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/graphics_system.h"
#include "qel/ui/presenter.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// Marks a query or interval that does not exist. Real query indices are stored relative to the
// frame's base_query, so they stay far below this value.
constexpr std::uint32_t kNone = UINT32_MAX;

// The statistics groups: 0 draws, 1 copies and resolves, 2 dumps, -1 none.
int StatisticsGroup(std::uint8_t bucket) {
  // The result doubles as an index into group_us in ProcessGpuTimestampResults, which is why -1
  // has to be tested before use. A byte that matches no listed bucket falls to the default and
  // gets -1 as well.
  switch (perf::DrawBucket(bucket)) {
    case perf::DrawBucket::kMain:
    case perf::DrawBucket::kDepth:
    case perf::DrawBucket::kMemExp:
    case perf::DrawBucket::kNoPS:
      return 0;
    case perf::DrawBucket::kCopy:
    case perf::DrawBucket::kCopyResolve:
    case perf::DrawBucket::kCopyResolveFast32:
    case perf::DrawBucket::kCopyResolveFull32:
    case perf::DrawBucket::kResolveDownscale:
      return 1;
    case perf::DrawBucket::kCopyDump:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

// Readies a record for reuse by a new frame. base is the first pool query that belongs to the
// slot; the query indices kept in the record are offsets from it, so base_query has to be added
// whenever a pool index is recorded.
void VulkanCommandProcessor::GpuTimestampFrame::Clear(std::uint32_t base) {
  frame = 0;
  last_submission = 0;
  first_submission = 0;
  base_query = base;
  queries_used = 0;
  frame_start_query = kNone;
  frame_end_query = kNone;
  ended = false;
  interval_open = false;
  open_bucket = 0;
  open_interval = kNone;
  interval_buckets.clear();
  interval_start_queries.clear();
  interval_end_queries.clear();
}

// timestampPeriod is the number of nanoseconds per tick. A period of zero would turn any tick
// difference into zero time, so it counts as no support.
bool VulkanCommandProcessor::DeviceHasTimestamps() const {
  const auto& properties = GetVulkanDevice()->properties();
  return properties.timestampComputeAndGraphics && properties.timestampPeriod > 0.0f;
}

// Builds the query pool, the readback buffer and its mapping in that order, and raises
// gpu_timestamps_available_ only when all three exist. It first releases what an earlier call
// made, so it may be called again. The later failure paths go through the shutdown to drop what
// was already created; a failed pool creation leaves nothing to drop.
bool VulkanCommandProcessor::InitializeGpuTimestampResources() {
  ShutdownGpuTimestampResources();
  if (!DeviceHasTimestamps()) {
    QEL_LOG_WARN(log::gpu(), "VulkanCommandProcessor: GPU timestamps are unavailable");
    return false;
  }
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  VkQueryPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  pool_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  pool_info.queryCount = kGpuTimestampQueryCount;
  if (dfn.vkCreateQueryPool(device, &pool_info, nullptr, &gpu_timestamp_query_pool_) !=
      VK_SUCCESS) {
    gpu_timestamp_query_pool_ = VK_NULL_HANDLE;
    QEL_LOG_WARN(log::gpu(), "VulkanCommandProcessor: Failed to create GPU timestamp query pool");
    return false;
  }
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          vulkan_device, kGpuTimestampResultBufferSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, gpu_timestamp_result_buffer_,
          gpu_timestamp_result_memory_, &gpu_timestamp_result_memory_type_,
          &gpu_timestamp_result_memory_size_)) {
    gpu_timestamp_result_buffer_ = VK_NULL_HANDLE;
    gpu_timestamp_result_memory_ = VK_NULL_HANDLE;
    QEL_LOG_WARN(log::gpu(),
                 "VulkanCommandProcessor: Failed to create GPU timestamp readback buffer");
    ShutdownGpuTimestampResources();
    return false;
  }
  // The mapping stays in place until shutdown, so results can be read each time without mapping
  // again.
  if (dfn.vkMapMemory(device, gpu_timestamp_result_memory_, 0, VK_WHOLE_SIZE, 0,
                      &gpu_timestamp_result_mapping_) != VK_SUCCESS) {
    gpu_timestamp_result_mapping_ = nullptr;
    QEL_LOG_WARN(log::gpu(),
                 "VulkanCommandProcessor: Failed to map GPU timestamp readback buffer");
    ShutdownGpuTimestampResources();
    return false;
  }
  gpu_timestamps_available_ = true;
  return true;
}

// Works from any partly built state, because each handle is tested before it is released and is
// nulled afterwards; a second call does nothing harmful to them. Nothing here waits for the GPU,
// so submissions that use the pool or the buffer must have completed before the call.
void VulkanCommandProcessor::ShutdownGpuTimestampResources() {
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const auto& dfn = vulkan_device->functions();
  const VkDevice device = vulkan_device->device();
  // Unmapping has to come before the memory is freed, as it needs a live memory handle.
  if (gpu_timestamp_result_mapping_) dfn.vkUnmapMemory(device, gpu_timestamp_result_memory_);
  gpu_timestamp_result_mapping_ = nullptr;
  if (gpu_timestamp_result_buffer_) {
    dfn.vkDestroyBuffer(device, gpu_timestamp_result_buffer_, nullptr);
  }
  gpu_timestamp_result_buffer_ = VK_NULL_HANDLE;
  if (gpu_timestamp_result_memory_) {
    dfn.vkFreeMemory(device, gpu_timestamp_result_memory_, nullptr);
  }
  gpu_timestamp_result_memory_ = VK_NULL_HANDLE;
  if (gpu_timestamp_query_pool_) {
    dfn.vkDestroyQueryPool(device, gpu_timestamp_query_pool_, nullptr);
  }
  gpu_timestamp_query_pool_ = VK_NULL_HANDLE;
  gpu_timestamp_result_memory_type_ = UINT32_MAX;
  gpu_timestamp_result_memory_size_ = 0;
  gpu_timestamps_available_ = false;
  gpu_timestamp_buckets_active_ = false;
  // Gives each slot its own stretch of the pool, starting at slot * kGpuTimestampQueriesPerFrame,
  // so frames in flight never write each other's queries. Records of frames not yet read back are
  // lost here.
  for (std::uint32_t slot = 0; slot < kMaxFramesInFlight; ++slot) {
    gpu_timestamp_frames_[slot].Clear(slot * kGpuTimestampQueriesPerFrame);
  }
}

// Decides whether the current frame is timed and, if so, records the query reset and the opening
// timestamp. A frame is timed when buckets are wanted or the presenter shows guest frame
// statistics. On an early return the slot keeps its old frame number, and the later steps compare
// that number with frame_current_ to skip an untimed frame.
void VulkanCommandProcessor::BeginGpuTimestampFrame() {
  // Sampled once per frame, so a flag changed in the middle of a frame cannot start or stop the
  // intervals until the next one.
  gpu_timestamp_buckets_active_ =
      QEL_FLAG(vulkan_gpu_timestamp_trace_frames) > 0 || QEL_FLAG(vulkan_gpu_timestamp_buckets);
  if (!gpu_timestamps_available_) return;
  const ui::Presenter* presenter = graphics_system_->presenter();
  if (!gpu_timestamp_buckets_active_ && !(presenter && presenter->AreGuestFrameStatsEnabled())) {
    return;
  }
  // Slots are reused in rotation: with three frames in flight, frame 7 takes slot 1, last held by
  // frame 4. The Clear below discards whatever that older frame left, so its results must have
  // been processed by now.
  const std::uint32_t slot = std::uint32_t(frame_current_ % kMaxFramesInFlight);
  GpuTimestampFrame& record = gpu_timestamp_frames_[slot];
  record.Clear(slot * kGpuTimestampQueriesPerFrame);
  record.frame = frame_current_;
  record.first_submission = GetCurrentSubmission();
  if (!DeviceHasTimestamps()) return;
  // Vulkan requires a query to be reset before it is written again. The reset goes into the
  // deferred stream ahead of the frame's first timestamp and covers the slot's whole range, since
  // the number of queries the frame will use is not known yet.
  deferred_command_buffer_.CmdVkResetQueryPool(gpu_timestamp_query_pool_, record.base_query,
                                               kGpuTimestampQueriesPerFrame);
  record.frame_start_query = record.queries_used++;
  // The top of the pipe is used for starts and the bottom for ends, so a pair spans the work
  // between them from its earliest start to its completion.
  deferred_command_buffer_.CmdVkWriteTimestamp(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                               gpu_timestamp_query_pool_,
                                               record.base_query + record.frame_start_query);
}

// Makes sure the work that follows is timed under the given bucket. Neighbouring work of one
// bucket shares an interval, and a change of bucket closes the old interval and opens another. For
// main, main, copy the queries are: 0 frame start, 1 main start, 2 main end, 3 copy start;
// EndGpuTimestampFrame then adds 4 copy end and 5 frame end. Returns the new start query relative
// to base_query, or kNone when no interval was opened.
std::uint32_t VulkanCommandProcessor::BeginGpuTimestampedDraw(perf::DrawBucket bucket) {
  if (!gpu_timestamps_available_ || !gpu_timestamp_buckets_active_ || !frame_open_) return kNone;
  GpuTimestampFrame& record = CurrentGpuTimestampFrame();
  if (record.frame != frame_current_ || record.ended) return kNone;
  const auto bucket_value = std::uint8_t(bucket);
  if (record.interval_open) {
    if (record.open_bucket == bucket_value) return kNone;
    // A switch takes two queries, one to end the old interval and one to start the next. With a
    // single query left neither is written, and the open interval stays open.
    if (record.queries_used >= kGpuTimestampQueriesPerFrame - 1) return kNone;
    const std::uint32_t end_query = record.queries_used++;
    record.interval_end_queries[record.open_interval] = end_query;
    deferred_command_buffer_.CmdVkWriteTimestamp(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                                 gpu_timestamp_query_pool_,
                                                 record.base_query + end_query);
    record.interval_open = false;
    record.open_interval = kNone;
  }
  if (record.queries_used >= kGpuTimestampQueriesPerFrame) return kNone;
  const std::uint32_t start_query = record.queries_used++;
  record.interval_open = true;
  record.open_bucket = bucket_value;
  // The index is taken before the push, so it names the entry about to be added. The three vectors
  // are parallel and must grow together; the end stays kNone until the interval is closed.
  record.open_interval = std::uint32_t(record.interval_buckets.size());
  record.interval_buckets.push_back(bucket_value);
  record.interval_start_queries.push_back(start_query);
  record.interval_end_queries.push_back(kNone);
  deferred_command_buffer_.CmdVkWriteTimestamp(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                               gpu_timestamp_query_pool_,
                                               record.base_query + start_query);
  return start_query;
}

// Closes the open interval and writes the frame's closing timestamp. It must run while
// frame_current_ still names the frame, and before ResolveGpuTimestampFrame, which ignores a
// record that has not ended.
void VulkanCommandProcessor::EndGpuTimestampFrame() {
  if (!gpu_timestamps_available_) return;
  GpuTimestampFrame& record = CurrentGpuTimestampFrame();
  if (record.frame != frame_current_ || !record.queries_used || record.ended) return;
  if (record.frame_start_query != kNone) {
    // Closing the interval must leave one query for the frame end, which matters more. With a
    // budget of 8 and 6 used, the interval ends at query 6 and the frame at 7; with 7 used, the
    // interval stays without an end and the frame end takes query 7.
    if (record.interval_open && record.queries_used <= kGpuTimestampQueriesPerFrame - 2) {
      const std::uint32_t end_query = record.queries_used++;
      record.interval_end_queries[record.open_interval] = end_query;
      deferred_command_buffer_.CmdVkWriteTimestamp(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                                   gpu_timestamp_query_pool_,
                                                   record.base_query + end_query);
    }
    record.interval_open = false;
    record.open_interval = kNone;
    if (record.queries_used <= kGpuTimestampQueriesPerFrame - 1) {
      record.frame_end_query = record.queries_used++;
      deferred_command_buffer_.CmdVkWriteTimestamp(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                                                   gpu_timestamp_query_pool_,
                                                   record.base_query + record.frame_end_query);
    }
  }
  // From here on BeginGpuTimestampedDraw refuses new intervals for this frame, so queries_used is
  // final when the copy is sized.
  record.ended = true;
}

// Copies the frame's query results into its part of the readback buffer. It records straight into
// command_buffer and not into the deferred stream, so the frame's deferred commands must already
// have been replayed there, or the copy would precede the timestamps.
void VulkanCommandProcessor::ResolveGpuTimestampFrame(VkCommandBuffer command_buffer) {
  if (!gpu_timestamps_available_ || !gpu_timestamp_result_buffer_) return;
  const GpuTimestampFrame& record = CurrentGpuTimestampFrame();
  if (record.frame != frame_current_ || !record.ended || !record.queries_used) return;
  const auto& dfn = GetVulkanDevice()->functions();
  // A result takes 16 bytes: a 64-bit tick value followed by a 64-bit availability word. A base
  // query of 256 therefore puts the frame's results at byte 4096.
  const VkDeviceSize offset = VkDeviceSize(record.base_query) * 16;
  // The frame's last timestamps are written at the bottom of the pipe: the
  // copy must wait for every earlier command, or it reads them as
  // unavailable (always so on lavapipe) and no span is ever reported.
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  // Only the queries handed out are copied; the rest of the range was reset but never written. No
  // wait flag is given, so a result that is not ready is marked by a zero availability word, which
  // the reader checks.
  dfn.vkCmdCopyQueryPoolResults(command_buffer, gpu_timestamp_query_pool_, record.base_query,
                                record.queries_used, gpu_timestamp_result_buffer_, offset, 16,
                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  // The host reads the results after the fence: make the copy's writes
  // visible to it, as every readback does.
  VkBufferMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.buffer = gpu_timestamp_result_buffer_;
  barrier.offset = offset;
  barrier.size = VkDeviceSize(record.queries_used) * 16;
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
}

// Reads back every frame whose last submission has completed, turns ticks into microseconds, and
// feeds the presenter, the trace log and the averaged profile. It never blocks: frames that are
// not ready are left for a later call.
void VulkanCommandProcessor::ProcessGpuTimestampResults() {
  if (!gpu_timestamps_available_ || !gpu_timestamp_result_mapping_) return;
  const ui::vulkan::VulkanDevice* vulkan_device = GetVulkanDevice();
  const double period_ns = vulkan_device->properties().timestampPeriod;
  if (!(period_ns > 0.0)) return;
  const std::uint64_t completed = GetCompletedSubmission();
  // A zero last_submission means the frame has no closing submission yet. With 12 completed, a
  // frame ending in submission 12 is ready and one ending in 13 is not.
  auto is_ready = [completed](const GpuTimestampFrame& record) {
    return record.ended && record.last_submission && record.last_submission <= completed;
  };
  bool any_ready = false;
  for (const GpuTimestampFrame& record : gpu_timestamp_frames_) any_ready |= is_ready(record);
  if (!any_ready) return;
  // Memory that is not host coherent must be invalidated before the CPU reads it, or stale cached
  // values could be seen. The type index is turned into a bit to test it against the mask. One
  // invalidation covers the whole buffer and so all slots.
  if (!(vulkan_device->memory_types().host_coherent &
        (std::uint32_t(1) << gpu_timestamp_result_memory_type_))) {
    ui::vulkan::util::InvalidateMappedMemoryRange(
        vulkan_device, gpu_timestamp_result_memory_, gpu_timestamp_result_memory_type_, 0,
        gpu_timestamp_result_memory_size_, kGpuTimestampResultBufferSize);
  }
  ui::Presenter* presenter = graphics_system_->presenter();
  for (GpuTimestampFrame& record : gpu_timestamp_frames_) {
    if (!is_ready(record)) continue;
    // The pointer counts 64-bit words, two per query, which matches the 16-byte stride of the
    // copy. The helpers below take queries relative to the frame.
    const auto* results = static_cast<const std::uint64_t*>(gpu_timestamp_result_mapping_) +
                          std::size_t(record.base_query) * 2;
    auto value = [&](std::uint32_t query) { return results[std::size_t(query) * 2]; };
    auto available = [&](std::uint32_t query) { return results[std::size_t(query) * 2 + 1] != 0; };
    // With a period of 1 ns, 50000 ticks give 50 us; fractions are cut off. The difference is
    // unsigned, so the span and the durations are computed only after checking that the end is
    // later than the start.
    auto microseconds = [&](std::uint64_t start, std::uint64_t end) {
      return std::uint64_t(double(end - start) * period_ns / 1000.0);
    };

    // Zero stands for no usable span, whether a query is missing, unavailable or out of order, or
    // the time is below one microsecond.
    std::uint64_t span_us = 0;
    if (record.frame_start_query != kNone && record.frame_end_query != kNone &&
        record.frame_start_query < record.queries_used &&
        record.frame_end_query < record.queries_used && available(record.frame_start_query) &&
        available(record.frame_end_query) &&
        value(record.frame_end_query) > value(record.frame_start_query)) {
      span_us = microseconds(value(record.frame_start_query), value(record.frame_end_query));
    }
    // The span goes to the presenter with the group times below.
    if (span_us && presenter) {
      if (!gpu_timestamp_span_logged_) {
        gpu_timestamp_span_logged_ = true;
        QEL_LOG_INFO(log::gpu(), "VulkanCommandProcessor: GPU frame span reporting active ({} us)",
                     span_us);
      }
    }

    const bool tracing = QEL_FLAG(vulkan_gpu_timestamp_trace_frames) > 0 && span_us;
    // The flag is a countdown that only frames with a usable span use up, so a value of 3 yields
    // three traced frames even if others in between report nothing.
    if (tracing) {
      QEL_FLAG(vulkan_gpu_timestamp_trace_frames) =
          QEL_FLAG(vulkan_gpu_timestamp_trace_frames) - 1;
      // Interval times in the trace are printed relative to the frame's start, as raw ticks have
      // no meaningful origin.
      gpu_timestamp_trace_origin_ = value(record.frame_start_query);
      QEL_LOG_INFO(log::gpu(), "GPU timestamp trace: frame={} queries={}/{} span_us={} intervals={}",
                   record.frame, record.queries_used, kGpuTimestampQueriesPerFrame, span_us,
                   record.interval_buckets.size());
    }
    std::uint64_t group_us[3] = {};
    for (std::size_t i = 0; i < record.interval_buckets.size(); ++i) {
      const std::uint8_t bucket = record.interval_buckets[i];
      const char* name = perf::GetDrawBucketName(perf::DrawBucket(bucket));
      const std::uint32_t start = record.interval_start_queries[i];
      const std::uint32_t end = record.interval_end_queries[i];
      // Without an end query there is nothing to measure, so the interval adds to neither the
      // groups nor the profile.
      if (end == kNone) {
        if (tracing) {
          QEL_LOG_INFO(log::gpu(),
                       "  [{}] {} START-ONLY (no end query - budget exhausted or frame end)", i,
                       name);
        }
        continue;
      }
      if (start >= record.queries_used || end >= record.queries_used) continue;
      const bool both_available = available(start) && available(end);
      const std::uint64_t duration =
          both_available && value(end) > value(start) ? microseconds(value(start), value(end)) : 0;
      if (tracing) {
        QEL_LOG_INFO(log::gpu(), "  [{}] {} start={} end={} dur={}{}", i, name,
                     microseconds(gpu_timestamp_trace_origin_, value(start)),
                     microseconds(gpu_timestamp_trace_origin_, value(end)), duration,
                     both_available ? "" : " UNAVAILABLE");
      }
      // Intervals that round down to zero add neither time nor count. The range check protects the
      // per-bucket arrays. A bucket with group -1 still counts in the profile, but not in the
      // times sent to the presenter.
      if (duration && bucket < perf::kDrawBucketCount) {
        gpu_profile_bucket_us_[bucket] += duration;
        ++gpu_profile_bucket_intervals_[bucket];
        const int group = StatisticsGroup(bucket);
        if (group >= 0) group_us[group] += duration;
      }
    }
    if (presenter && presenter->AreGuestFrameStatsEnabled()) {
      presenter->SetGuestFrameGpuTimes(span_us, group_us[0], group_us[1], group_us[2]);
    }

    if (span_us && QEL_FLAG(vulkan_gpu_timestamp_buckets)) {
      gpu_profile_span_us_ += span_us;
      if (record.last_submission >= record.first_submission) {
        // Both ends count: submissions 10 to 12 make 3.
        gpu_profile_submissions_ += record.last_submission - record.first_submission + 1;
      }
      if (++gpu_profile_frames_ >= kGpuTimestampProfileFrames) {
        const std::uint64_t frames = gpu_profile_frames_;
        std::string buckets_text;
        std::uint64_t buckets_us = 0;
        for (std::uint32_t bucket = 0; bucket < perf::kDrawBucketCount; ++bucket) {
          if (!gpu_profile_bucket_us_[bucket]) continue;
          buckets_us += gpu_profile_bucket_us_[bucket];
          buckets_text += fmt::format(" {}={}({})", perf::GetDrawBucketName(perf::DrawBucket(bucket)),
                                      gpu_profile_bucket_us_[bucket] / frames,
                                      gpu_profile_bucket_intervals_[bucket] / frames);
        }
        // Averages are whole microseconds. The bucket times are summed before dividing, so the
        // total is rounded only once. With a span of 9000 and buckets of 8200, 800 is untimed;
        // neighbouring intervals can overlap on the GPU and exceed the span, in which case 0 is
        // printed. The query count in the message is that of the latest frame, not an average.
        const std::uint64_t span_average = gpu_profile_span_us_ / frames;
        const std::uint64_t buckets_average = buckets_us / frames;
        QEL_LOG_INFO(log::gpu(),
                     "Vulkan GPU profile (avg us/frame over {} frames): span={} buckets={} "
                     "untimed={} submissions={} queries={}/{} |{}",
                     frames, span_average, buckets_average,
                     span_average > buckets_average ? span_average - buckets_average : 0,
                     gpu_profile_submissions_ / frames, record.queries_used,
                     kGpuTimestampQueriesPerFrame, buckets_text);
        std::fill(std::begin(gpu_profile_bucket_us_), std::end(gpu_profile_bucket_us_), 0);
        std::fill(std::begin(gpu_profile_bucket_intervals_),
                  std::end(gpu_profile_bucket_intervals_), 0);
        gpu_profile_span_us_ = 0;
        gpu_profile_submissions_ = 0;
        gpu_profile_frames_ = 0;
      }
    }

    // Clearing ended makes the record not ready, so its results are consumed once and a later call
    // does not count them again.
    record.ended = false;
    record.interval_open = false;
    record.open_interval = kNone;
    record.interval_buckets.clear();
    record.interval_start_queries.clear();
    record.interval_end_queries.clear();
  }
}

// Names the render target path and, when either axis is scaled, the resolution scale: 2 by 1
// appends " 2x1", while 1 by 1 appends nothing. Both parts are left out while there is no render
// target cache, and a missing texture cache counts as scale 1.
std::string VulkanCommandProcessor::GetWindowTitleText() const {
  std::string title = "Vulkan";
  if (render_target_cache_) {
    title += render_target_cache_->GetPath() == VulkanRenderTargetCache::Path::kPixelShaderInterlock
                 ? " - FSI"
                 : " - FBO";
    const std::uint32_t scale_x = texture_cache_ ? texture_cache_->draw_resolution_scale_x() : 1;
    const std::uint32_t scale_y = texture_cache_ ? texture_cache_->draw_resolution_scale_y() : 1;
    if (scale_x >= 2 || scale_y >= 2) title += fmt::format(" {}x{}", scale_x, scale_y);
  }
  title += " - HEAVILY INCOMPLETE, early development";
  return title;
}

}  // namespace qel::graphics::vulkan
