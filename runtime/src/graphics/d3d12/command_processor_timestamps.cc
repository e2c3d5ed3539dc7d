// GPU timestamps of the Direct3D 12 command processor: per-frame timestamp
// queries around timed work, resolved into a mapped readback buffer when
// the frame's last submission runs, read once that submission completed,
// and fed to the presenter's frame statistics and a periodic profile line.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/graphics/graphics_system.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel/ui/presenter.h"

namespace qel::graphics::d3d12 {

// Builds the query heap and its mapped readback buffer from scratch, releasing any earlier ones
// first. Success is reported only by the return value: gpu_timestamps_initialized_ was cleared by
// the shutdown call and is not set here, and nothing is timed until it is.
bool D3D12CommandProcessor::InitializeGpuTimestampResources() {
  ShutdownGpuTimestampResources();
  ui::d3d12::D3D12Provider* provider = GetD3D12Provider();
  ID3D12Device* device = provider->GetDevice();
  std::uint64_t frequency = 0;
  // A zero frequency is refused as well, because ProcessGpuTimestampResults divides by it.
  if (FAILED(provider->GetDirectQueue()->GetTimestampFrequency(&frequency)) || !frequency) {
    QEL_LOG_WARN(log::gpu(), "D3D12CommandProcessor: GPU timestamp frequency is unavailable");
    return false;
  }
  D3D12_QUERY_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_QUERY_HEAP_TYPE_TIMESTAMP;
  heap_desc.Count = kGpuTimestampQueryCount;
  if (FAILED(device->CreateQueryHeap(&heap_desc, __uuidof(ID3D12QueryHeap),
                                     reinterpret_cast<void**>(&gpu_timestamp_query_heap_))) ||
      !gpu_timestamp_query_heap_) {
    gpu_timestamp_query_heap_ = nullptr;
    QEL_LOG_WARN(log::gpu(), "D3D12CommandProcessor: Failed to create GPU timestamp query heap");
    return false;
  }
  // Each resolved timestamp is a 64-bit value, hence eight bytes per query.
  constexpr std::uint64_t kReadbackSize = std::uint64_t(kGpuTimestampQueryCount) * 8;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_READBACK;
  // Buffers in a readback heap must be created in, and stay in, the copy destination state, which
  // is also the state ResolveQueryData requires.
  const D3D12_RESOURCE_DESC desc = ui::d3d12::util::BufferResourceDesc(kReadbackSize);
  if (FAILED(device->CreateCommittedResource(
          &heap, provider->GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_COPY_DEST,
          nullptr, __uuidof(ID3D12Resource),
          reinterpret_cast<void**>(&gpu_timestamp_readback_buffer_))) ||
      !gpu_timestamp_readback_buffer_) {
    // Cleared before the shutdown call, which would otherwise call Release on whatever a failed
    // creation left there. The call is still needed to free the query heap made above.
    gpu_timestamp_readback_buffer_ = nullptr;
    QEL_LOG_WARN(log::gpu(),
                 "D3D12CommandProcessor: Failed to allocate GPU timestamp readback buffer");
    ShutdownGpuTimestampResources();
    return false;
  }
  const D3D12_RANGE read_range = {0, SIZE_T(kReadbackSize)};
  void* mapping = nullptr;
  if (FAILED(gpu_timestamp_readback_buffer_->Map(0, &read_range, &mapping)) || !mapping) {
    QEL_LOG_WARN(log::gpu(), "D3D12CommandProcessor: Failed to map GPU timestamp readback buffer");
    ShutdownGpuTimestampResources();
    return false;
  }
  // The mapping is kept until shutdown, so results are read without mapping again for each frame.
  gpu_timestamp_mapping_ = static_cast<const std::uint64_t*>(mapping);
  gpu_timestamp_frequency_ = frequency;
  return true;
}

// Releases whatever exists, so it also serves a half-finished initialization and repeated calls.
// It does not wait for the GPU, so no submission still using the heap or buffer may be running.
void D3D12CommandProcessor::ShutdownGpuTimestampResources() {
  if (gpu_timestamp_readback_buffer_) {
    if (gpu_timestamp_mapping_) gpu_timestamp_readback_buffer_->Unmap(0, nullptr);
    gpu_timestamp_readback_buffer_->Release();
  }
  gpu_timestamp_readback_buffer_ = nullptr;
  gpu_timestamp_mapping_ = nullptr;
  if (gpu_timestamp_query_heap_) gpu_timestamp_query_heap_->Release();
  gpu_timestamp_query_heap_ = nullptr;
  gpu_timestamp_frequency_ = 0;
  gpu_timestamps_initialized_ = false;
  gpu_timestamps_enabled_this_frame_ = false;
  // Old records would otherwise refer to results in a buffer that is gone.
  for (GpuTimestampFrame& record : gpu_timestamp_frames_) record = GpuTimestampFrame();
}

void D3D12CommandProcessor::BeginGpuTimestampFrame() {
  // Fixed for the frame: turning the setting on mid-frame times nothing of
  // it.
  gpu_timestamps_enabled_this_frame_ = bool(QEL_FLAG(d3d12_gpu_timestamp_buckets));
  if (!gpu_timestamps_initialized_) return;
  // Frames kQueueFrames apart share a record and its block of queries. Resetting it drops any
  // results not yet processed, so ProcessGpuTimestampResults has to get to them before the slot
  // comes round again.
  GpuTimestampFrame& record = gpu_timestamp_frames_[frame_current_ % kQueueFrames];
  record = GpuTimestampFrame();
  // Marks the record as belonging to this frame; the draw and resolve methods compare it to avoid
  // touching a record left by another frame.
  record.frame = frame_current_;
  record.first_query = std::uint32_t(frame_current_ % kQueueFrames) * kGpuTimestampQueriesPerFrame;
  if (!gpu_timestamps_enabled_this_frame_ || !gpu_timestamp_query_heap_) return;
  // Query numbers inside a record are relative to first_query. Number 0 is the frame start, so
  // items begin at 1.
  record.frame_start_query = 0;
  record.queries_used = 1;
  // Timestamp queries have no begin; ending one records the time at which the GPU reaches that
  // point. Going through the deferred list keeps it in order with the draws.
  auto* query = static_cast<DeferredCommandList::QueryArguments*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kEndQuery, sizeof(DeferredCommandList::QueryArguments)));
  query->heap = gpu_timestamp_query_heap_;
  query->type = D3D12_QUERY_TYPE_TIMESTAMP;
  query->index = record.first_query;
}

// Reserves two neighbouring queries, writes the first and returns its index in the whole heap. The
// caller hands that value to EndGpuTimestampedDraw, which writes the one after it. kUntimed means
// nothing was reserved.
std::uint32_t D3D12CommandProcessor::BeginGpuTimestampedDraw(std::uint32_t bucket) {
  if (!gpu_timestamps_initialized_ || !gpu_timestamp_query_heap_ ||
      !gpu_timestamps_enabled_this_frame_ || !frame_open_) {
    return kUntimed;
  }
  GpuTimestampFrame& record = gpu_timestamp_frames_[frame_current_ % kQueueFrames];
  if (record.frame != frame_current_) return kUntimed;
  // With a share of 8, the start takes 0 and items take 1, 3 and 5; a fourth item finds 7 used and
  // goes untimed, which leaves query 7 for the frame end.
  const std::uint32_t used = record.queries_used;
  // The item's two queries must both stay within the frame's share.
  if (used > kGpuTimestampQueriesPerFrame - 2) return kUntimed;
  record.queries_used = used + 2;
  // The two vectors are parallel: entry i of one belongs to entry i of the other. The query is
  // stored relative to first_query, while the returned slot is absolute.
  record.item_buckets.push_back(std::uint8_t(bucket));
  record.item_queries.push_back(used);
  auto* query = static_cast<DeferredCommandList::QueryArguments*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kEndQuery, sizeof(DeferredCommandList::QueryArguments)));
  query->heap = gpu_timestamp_query_heap_;
  query->type = D3D12_QUERY_TYPE_TIMESTAMP;
  query->index = record.first_query + used;
  return record.first_query + used;
}

namespace {

// The end query of a slot (slot + 1) must lie in the heap: an index past it
// is invalid use of the device. Slots come from BeginGpuTimestampedDraw, so
// another value is a caller's fault, said once per call.
bool IsEndableSlot(std::uint32_t slot) {
  // The last accepted slot is the count less two, whose end query is the final one in the heap.
  if (slot < D3D12CommandProcessor::kGpuTimestampQueryCount - 1) return true;
  QEL_LOG_ERROR(log::gpu(),
                "D3D12CommandProcessor: GPU timestamp slot {} has no end query in the heap", slot);
  return false;
}

}  // namespace

// Does not look at the setting or the frame state: once a draw has been begun its end query must
// be written, because the resolve covers both queries and resolving one that was never ended is
// invalid.
void D3D12CommandProcessor::EndGpuTimestampedDraw(std::uint32_t slot) {
  if (slot == kUntimed || !gpu_timestamp_query_heap_ || !IsEndableSlot(slot)) return;
  auto* query = static_cast<DeferredCommandList::QueryArguments*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kEndQuery, sizeof(DeferredCommandList::QueryArguments)));
  query->heap = gpu_timestamp_query_heap_;
  query->type = D3D12_QUERY_TYPE_TIMESTAMP;
  query->index = slot + 1;
}

std::uint32_t D3D12CommandProcessor::BeginGpuTimestampedCounter(
    ID3D12GraphicsCommandList* /*command_list*/, std::uint32_t /*counter_bucket*/) {
  return kUntimed;
}

// Writes directly to the given command list, whereas EndGpuTimestampedDraw goes through the
// deferred one.
void D3D12CommandProcessor::EndGpuTimestampedCounter(ID3D12GraphicsCommandList* command_list,
                                                     std::uint32_t slot) {
  if (slot == kUntimed || !gpu_timestamp_query_heap_ || !command_list || !IsEndableSlot(slot)) {
    return;
  }
  command_list->EndQuery(gpu_timestamp_query_heap_, D3D12_QUERY_TYPE_TIMESTAMP, slot + 1);
}

// Closes the current frame's record and copies its queries to the readback buffer. It records
// directly into the command list, so the frame's deferred commands must already be in that list;
// otherwise the end timestamp would precede the work it should enclose.
void D3D12CommandProcessor::ResolveGpuTimestampFrame(ID3D12GraphicsCommandList* command_list) {
  if (!gpu_timestamps_initialized_ || !gpu_timestamp_query_heap_ ||
      !gpu_timestamp_readback_buffer_ || !command_list) {
    return;
  }
  GpuTimestampFrame& record = gpu_timestamp_frames_[frame_current_ % kQueueFrames];
  if (record.frame != frame_current_ || !record.queries_used) return;
  // The end query is written only if the share has room left. Without it frame_end_query stays
  // unset and the frame's span is reported as zero, though its items are still resolved.
  if (record.queries_used < kGpuTimestampQueriesPerFrame && record.frame_start_query != kUntimed) {
    command_list->EndQuery(gpu_timestamp_query_heap_, D3D12_QUERY_TYPE_TIMESTAMP,
                           record.first_query + record.queries_used);
    record.frame_end_query = record.queries_used;
    ++record.queries_used;
  }
  // The destination offset mirrors the heap position, eight bytes per query, so a heap index can
  // also be used to index the mapping.
  command_list->ResolveQueryData(gpu_timestamp_query_heap_, D3D12_QUERY_TYPE_TIMESTAMP,
                                 record.first_query, record.queries_used,
                                 gpu_timestamp_readback_buffer_,
                                 std::uint64_t(record.first_query) * 8);
  // Not enough on its own for the results to be read: ProcessGpuTimestampResults also waits for
  // closing_submission to be set and completed.
  record.resolved = true;
}

// Turns the timestamps of each finished frame into microseconds, passes them to the presenter if
// statistics are on, and adds them to the running profile, which is logged after every
// kGpuTimestampProfileFrames frames with a span.
void D3D12CommandProcessor::ProcessGpuTimestampResults() {
  if (!gpu_timestamps_initialized_ || !gpu_timestamp_mapping_ || !gpu_timestamp_frequency_) {
    return;
  }
  ui::Presenter* presenter = graphics_system_->presenter();
  const bool statistics = presenter && presenter->AreGuestFrameStatsEnabled();
  const std::uint64_t completed = GetCompletedSubmission();
  // Callers must make sure that end is later than start, since the unsigned difference would wrap.
  // At a frequency of 25000000, 50000 ticks give 2000 microseconds.
  auto microseconds = [this](std::uint64_t start, std::uint64_t end) {
    // In 128 bits: a long span times a million can pass 64 bits.
    return std::uint64_t((unsigned __int128)(end - start) * 1000000 / gpu_timestamp_frequency_);
  };
  for (GpuTimestampFrame& record : gpu_timestamp_frames_) {
    // Until the closing submission has completed, the GPU may not yet have written the buffer.
    // Such a record is left untouched for a later call.
    if (!record.resolved || !record.closing_submission || record.closing_submission > completed) {
      continue;
    }
    const std::uint64_t* t = gpu_timestamp_mapping_ + record.first_query;
    std::uint64_t span_us = 0;
    if (record.frame_start_query != kUntimed && record.frame_end_query != kUntimed &&
        t[record.frame_end_query] > t[record.frame_start_query]) {
      span_us = microseconds(t[record.frame_start_query], t[record.frame_end_query]);
    }
    std::uint64_t draw_us = 0, copy_us = 0;
    const std::size_t items = std::min(record.item_buckets.size(), record.item_queries.size());
    for (std::size_t i = 0; i < items; ++i) {
      const std::uint32_t q = record.item_queries[i];
      // Drops items whose end query lies outside the resolved range, as well as those whose end is
      // not later than their start.
      if (q + 1 >= record.queries_used || t[q + 1] <= t[q]) continue;
      const std::uint64_t us = microseconds(t[q], t[q + 1]);
      const std::uint8_t bucket = record.item_buckets[i];
      // The bucket comes from the caller, so it is checked before it indexes the array.
      if (bucket < perf::kDrawBucketCount) gpu_profile_bucket_us_[bucket] += us;
      // The presenter gets only draw and copy totals. Time in other buckets still counts in the
      // profile array above.
      switch (perf::DrawBucket(bucket)) {
        case perf::DrawBucket::kMain:
        case perf::DrawBucket::kDepth:
        case perf::DrawBucket::kMemExp:
        case perf::DrawBucket::kNoPS:
          draw_us += us;
          break;
        case perf::DrawBucket::kCopy:
          copy_us += us;
          break;
        default:
          break;
      }
    }
    if (statistics) presenter->SetGuestFrameGpuTimes(span_us, draw_us, copy_us, 0);
    if (span_us && QEL_FLAG(d3d12_gpu_timestamp_buckets)) {
      gpu_profile_span_sum_us_ += span_us;
      // Frames without a span are not counted, so they do not shorten the averaging window.
      if (++gpu_profile_frames_ >= kGpuTimestampProfileFrames) {
        std::string text;
        std::uint64_t buckets_us = 0;
        for (std::uint32_t b = 0; b < perf::kDrawBucketCount; ++b) {
          buckets_us += gpu_profile_bucket_us_[b];
          if (!gpu_profile_bucket_us_[b]) continue;
          text += fmt::format(" {}={}", perf::GetDrawBucketName(perf::DrawBucket(b)),
                              gpu_profile_bucket_us_[b] / gpu_profile_frames_);
        }
        const std::uint64_t average_buckets = buckets_us / gpu_profile_frames_;
        const std::uint64_t average_span = gpu_profile_span_sum_us_ / gpu_profile_frames_;
        // Clamped at zero because an unsigned subtraction would wrap: averages of 900 for the span
        // and 950 for the buckets report 0.
        const std::uint64_t untimed = average_span > average_buckets ? average_span - average_buckets : 0;
        QEL_LOG_INFO(log::gpu(),
                     "D3D12 GPU profile (avg us/frame over {} frames): span={} buckets={} "
                     "untimed={} |{}",
                     gpu_profile_frames_, average_span, average_buckets, untimed, text);
        // All three accumulators restart together; resetting only some would mix sums and frame
        // counts from different windows.
        std::fill(std::begin(gpu_profile_bucket_us_), std::end(gpu_profile_bucket_us_), 0);
        gpu_profile_frames_ = 0;
        gpu_profile_span_sum_us_ = 0;
      }
    }
    // Keeps the same results from being counted again on the next call, before the record is
    // reused.
    record.resolved = false;
    record.item_buckets.clear();
    record.item_queries.clear();
    record.counter_buckets.clear();
    record.counter_queries.clear();
  }
}

}  // namespace qel::graphics::d3d12
