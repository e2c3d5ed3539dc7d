// The readback of a resolve into guest memory: which mode applies, the
// targeted and forced windows, the length and address filters, the fill of
// the key's readback slot (downscaled first when the resolve was scaled),
// the choice between this use's and the previous use's data, the copy of
// only the resolved rectangle's bytes into guest memory, and the decision
// log.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/ui/vulkan/vulkan_util.h"

namespace qel::graphics::vulkan {

namespace {

// The one resolve the investigated screen reads back outside gameplay.
constexpr std::uint32_t kTargetedResolveAddress = 0x04911000;
constexpr std::uint32_t kTargetedResolveLength = 0x2D0000;
// The user context whose value 1 IsInGameplay takes as gameplay.
constexpr std::uint32_t kGameplayContext = 0x8001;

const char* ReadbackModeName(CommandProcessor::ReadbackResolveMode mode) {
  switch (mode) {
    case CommandProcessor::ReadbackResolveMode::kNone:
      return "none";
    case CommandProcessor::ReadbackResolveMode::kFast:
      return "fast";
    case CommandProcessor::ReadbackResolveMode::kSome:
      return "some";
    case CommandProcessor::ReadbackResolveMode::kFull:
      return "full";
    case CommandProcessor::ReadbackResolveMode::kAuto:
      return "auto";
  }
  return "unknown";
}

}  // namespace

std::uint64_t VulkanCommandProcessor::QueryReadbackHostUptimeMillis() const {
  return chrono::Clock::QueryHostUptimeMillis();
}

// No kernel state or an unset context counts as outside gameplay, which leaves the targeted window
// of ReadbackResolvedRange open.
bool VulkanCommandProcessor::IsInGameplay() const {
  if (!kernel_state_) return false;
  const std::optional<std::uint32_t> value = kernel_state_->GetUserContext(0, kGameplayContext);
  return value && *value == 1;
}

// Turns kAuto into a mode that can be acted on, so callers don't see kAuto. A mode set explicitly
// is returned as it is. Under kAuto, gameplay or a nonzero context 0 gives kNone; otherwise, or
// without kernel state, it gives kFull.
CommandProcessor::ReadbackResolveMode VulkanCommandProcessor::GetConcreteReadbackResolveMode()
    const {
  const ReadbackResolveMode mode = GetReadbackResolveMode(QEL_FLAG(vulkan_readback_resolve));
  if (mode != ReadbackResolveMode::kAuto) return mode;
  if (!kernel_state_) return ReadbackResolveMode::kFull;
  const std::optional<std::uint32_t> context_0 = kernel_state_->GetUserContext(0, 0);
  if (IsInGameplay() || (context_0 && *context_0 != 0)) return ReadbackResolveMode::kNone;
  return ReadbackResolveMode::kFull;
}

// Answers before the address and length of a resolve are known, so it is broader than the tests in
// ReadbackResolvedRange: a true here can still end in no copy.
bool VulkanCommandProcessor::IsResolveReadbackPathNeeded() const {
  if (GetConcreteReadbackResolveMode() != ReadbackResolveMode::kNone ||
      QEL_FLAG(native_render_force_resolve_readback_max_length) > 0) {
    return true;
  }
  // Outside gameplay a scaled resolve may be the targeted one.
  const bool scaled = texture_cache_ && texture_cache_->IsDrawResolutionScaled();
  return !IsInGameplay() && scaled;
}

void VulkanCommandProcessor::DebugRecordResolve(std::uint32_t address, std::uint32_t length,
                                                bool scaled) {
  if (!length || QEL_FLAG(vulkan_debug_log_frame_summaries_remaining) <= 0) return;
  // Only the first kDebugResolveRecordCount resolves are kept in the array, but the counters go
  // on. The count can therefore exceed the number of stored records, and a reader has to clamp it.
  if (debug_frame_resolve_count_ < kDebugResolveRecordCount) {
    debug_frame_resolves_[debug_frame_resolve_count_] = {address, length, scaled};
  }
  ++debug_frame_resolve_count_;
  if (scaled) ++debug_frame_scaled_resolve_count_;
  debug_frame_resolve_bytes_ += length;
}

// Hashes at most 4096 words spread evenly over the data, and gives the percentage of those samples
// that are zero. Both values describe the samples, not every word, and up to three bytes after the
// last whole word are left out.
std::pair<std::uint64_t, std::uint32_t> VulkanCommandProcessor::ReadbackContentFingerprint(
    const std::uint8_t* data, std::uint32_t length) {
  std::uint64_t hash = 0x14650FB0739D0383;
  const std::uint32_t words = length / 4;
  // Under four bytes there is no word to sample. This reports the starting hash and 100 percent
  // zeros, and keeps the division at the end from dividing by zero.
  if (!words) return {hash, 100};
  const std::uint32_t samples = std::min<std::uint32_t>(words, 4096);
  std::uint32_t zeros = 0;
  for (std::uint32_t i = 0; i < samples; ++i) {
    // The first and last words are both sampled. For 0x2D0000 bytes there are 737280 words, so
    // sample 1 reads word 180 and sample 4095 reads word 737279. The product needs 64 bits, and
    // the maximum keeps a single-word input from dividing by zero. Up to 4096 words, the index is
    // simply i.
    const std::uint64_t index =
        std::uint64_t(i) * (words - 1) / std::max<std::uint32_t>(samples - 1, 1);
    std::uint32_t word;
    // Copying the word out makes no demand on the alignment of data.
    std::memcpy(&word, data + index * 4, sizeof(word));
    // The xor before the multiply makes the hash depend on the order of the words as well as their
    // values.
    hash = (hash ^ word) * 0x100000001B3;
    if (!word) ++zeros;
  }
  return {hash, 100 * zeros / samples};
}

// Writes one line per call until the flag's budget runs out, then stays silent. The extra value is
// the number behind the decision, such as the limit that a filter applied or the length copied.
void VulkanCommandProcessor::LogResolveDecision(const char* decision, ReadbackResolveMode mode,
                                                std::uint32_t address, std::uint32_t length,
                                                bool scaled, bool cache_miss, bool should_copy,
                                                std::uint64_t extra) {
  auto& remaining = QEL_FLAG(vulkan_debug_log_resolve_decisions_remaining);
  if (remaining <= 0) return;
  remaining = remaining - 1;
  QEL_LOG_WARN(log::gpu(),
               "Vulkan resolve diagnostic: frame={}, mode={}, path=readback, decision={}, "
               "address={:08X}, length={:X}, scaled={}, cache_miss={}, should_copy={}, extra={:X}",
               frame_current_, ReadbackModeName(mode), decision, address, length, scaled,
               cache_miss, should_copy, extra);
}

// Only records the copy into the slot: the bytes are there once the submission stored in
// filled_submission has completed. The caller has opened a submission and made the slot large
// enough. On false the slot's filled fields keep their old values, so it isn't taken for newly
// filled.
bool VulkanCommandProcessor::RecordResolveReadbackFill(ReadbackBuffer::Slot& slot,
                                                       std::uint32_t address,
                                                       std::uint32_t length, bool scaled) {
  if (!scaled) {
    // The barrier for the change of use has to be recorded ahead of the copy command, or the copy
    // could read before earlier GPU writes are visible.
    shared_memory_->Use(VulkanSharedMemory::Usage::kGpuRead);
    SubmitBarriers(true);
    // The low 29 bits are the offset in the 512 MiB buffer: 0xA4911000 becomes 0x04911000. The
    // slot is filled from its start, so byte 0 of the slot is the byte at address.
    const VkBufferCopy region = {address & 0x1FFFFFFF, 0, length};
    deferred_command_buffer_.CmdVkCopyBuffer(shared_memory_->buffer(), slot.buffer, 1, &region);
  } else {
    if (!resolve_downscale_pipeline_ || !resolve_downscale_pipeline_layout_ || !texture_cache_) {
      return false;
    }
    // The format is read from the live register, bits 7 to 12, and not passed in. The register
    // must therefore still describe this resolve when the fill is recorded.
    const std::uint32_t format =
        (register_file_->values()[RB_COPY_DEST_INFO] >> 7) & 63;
    const std::uint32_t bits = FormatInfo::Get(format)->bits_per_pixel;
    // Only pixels of 1, 2, 4 or 8 bytes go on, which makes the logarithm below exact: 32 bits are
    // 4 bytes and give 2.
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return false;
    const std::uint32_t pixel_size_log2 = std::uint32_t(std::countr_zero(bits >> 3));
    // A tile holds 1024 pixels, so at 4 bytes per pixel the shift is 12 and a tile takes 4096
    // bytes. A range shorter than one whole tile is refused.
    const std::uint32_t tile_shift = pixel_size_log2 + 10;
    if (!(length >> tile_shift)) return false;
    // A trailing part of a tile is downscaled with its whole tile: every
    // byte copied out must come from the scaled resolve, not from whatever
    // the downscale buffer held before.
    const std::uint64_t tiles = (std::uint64_t(length) + (std::uint64_t(1) << tile_shift) - 1) >>
                                tile_shift;
    // With 4096-byte tiles, a length of 0x1800 rounds up to 2 tiles and 0x2000 bytes.
    const std::uint64_t downscaled_length = tiles << tile_shift;
    if (downscaled_length > UINT32_MAX) return false;
    const auto tile_count = std::uint32_t(tiles);
    std::uint64_t scaled_offset = 0, scaled_length = 0;
    // The range is committed before its place in the scaled buffer is asked for. Both calls take
    // the rounded length, so the trailing tile is covered too.
    if (!texture_cache_->EnsureScaledResolveMemoryCommitted(
            address, std::uint32_t(downscaled_length), 0) ||
        !texture_cache_->GetScaledResolveRange(address, std::uint32_t(downscaled_length), 0,
                                               scaled_offset, scaled_length) ||
        !scaled_length || !texture_cache_->scaled_resolve_buffer()) {
      return false;
    }
    // BeginSubmission returns at once if the submission is still open, and opens a new one if a
    // call before it ended the old one. The downscale has to be recorded into an open submission.
    if (!EnsureResolveDownscaleBuffer(std::uint32_t(downscaled_length)) ||
        !BeginSubmission(true) ||
        !RecordResolveDownscale(scaled_offset, scaled_length, std::uint32_t(downscaled_length),
                                pixel_size_log2, tile_count)) {
      return false;
    }
    SubmitBarriers(true);
    // Only the requested bytes leave the downscale buffer: 0x1800 of the 0x2000 in the example
    // above. The slot needs no room for the rounded part.
    const VkBufferCopy region = {0, 0, length};
    deferred_command_buffer_.CmdVkCopyBuffer(resolve_downscale_buffer_, slot.buffer, 1, &region);
  }
  // Waiting for a fence doesn't by itself make transfer writes visible to the CPU; this barrier to
  // the host stage does.
  PushBufferMemoryBarrier(slot.buffer, 0, length, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_HOST_READ_BIT);
  SubmitBarriers(true);
  // Taken after the copy is recorded, so it names the submission that really holds it. The fast
  // modes compare it with the completed number to tell when the data can be read.
  slot.filled_submission = GetCurrentSubmission();
  slot.filled_length = length;
  return true;
}

// Writes just the runs of the resolved rectangle. The data pointer stands for address, so each run
// is read at its distance from there. Returns true only if there was at least one run and every
// copy succeeded.
bool VulkanCommandProcessor::CopyResolvedBytesToGuestMemory(const draw_util::ResolveInfo& copy,
                                                            std::uint32_t address,
                                                            const std::uint8_t* data,
                                                            std::uint32_t length) {
  // The readback holds the whole range, but outside the rectangle only what
  // the shared memory or the scaled resolve buffer had there: for a scaled
  // resolve that is not the guest's data. All runs are checked before any
  // byte is written.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  bool inside = true;
  draw_util::ForEachResolveCopyDestRun(
      copy, [&](std::uint32_t run_address, std::uint32_t run_length) {
        // The comparisons are ordered so that no unsigned subtraction wraps. For a range of 0x100
        // bytes at 0x1000, a run of 0x20 bytes at 0x10F0 starts 0xF0 in, has 0x10 bytes left and
        // is refused.
        if (run_address < address || run_address - address > length ||
            run_length > length - (run_address - address)) {
          inside = false;
        }
        runs.emplace_back(run_address, run_length);
      });
  if (!inside) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanCommandProcessor: Refused the readback of a resolve whose rectangle "
                  "leaves its range at 0x{:08X} (0x{:X} bytes)",
                  address, length);
    return false;
  }
  // With no runs the result is false, and the caller then skips its records and dump. A failed run
  // doesn't stop the later ones, but it makes the result false.
  bool copied = !runs.empty();
  for (const auto& [run_address, run_length] : runs) {
    copied &= CopyReadbackToGuestMemory(run_address, data + (run_address - address), run_length);
  }
  return copied;
}

// Checks the range, settles the mode, applies the filters, fills one of the key's two slots and
// copies from a finished one. Without a ResolveInfo the whole range is copied; with one, only its
// rectangle.
void VulkanCommandProcessor::ReadbackResolvedRange(std::uint32_t address, std::uint32_t length,
                                                   bool scaled,
                                                   const draw_util::ResolveInfo* copy) {
  // Recorded ahead of the checks, so the frame summary also counts resolves that are then refused
  // or filtered out.
  DebugRecordResolve(address, length, scaled);
  if (!length) {
    LogResolveDecision("empty-range", ReadbackResolveMode::kNone, address, length, scaled, false,
                       false, 0);
    return;
  }
  if (!memory_ || !memory_->physical_membase()) {
    LogResolveDecision("unmapped-destination", ReadbackResolveMode::kNone, address, length,
                       scaled, false, false, 0);
    return;
  }
  // The shared memory buffer and guest memory both end at 512 MiB.
  if ((address & 0x1FFFFFFF) + std::uint64_t(length) > 0x20000000) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanCommandProcessor: Refused the readback of a resolve of 0x{:X} bytes to "
                  "0x{:08X}, past the end of guest physical memory",
                  length, address);
    return;
  }
  ReadbackResolveMode mode = GetConcreteReadbackResolveMode();
  bool targeted = false, forced = false;
  // The mode kNone isn't final here: either of two windows can still raise this one resolve to a
  // full readback.
  if (mode == ReadbackResolveMode::kNone) {
    if (!IsInGameplay() && scaled && address == kTargetedResolveAddress &&
        length == kTargetedResolveLength) {
      targeted = true;
      const std::int32_t interval = QEL_FLAG(native_render_targeted_readback_min_interval_ms);
      if (interval > 0) {
        const std::uint64_t now = QueryReadbackHostUptimeMillis();
        // The flag lets the first targeted readback through whatever the clock says. With an
        // interval of 500 ms and the last one at 10000, a resolve at 10400 is held back and one at
        // 10500 passes. An interval of zero or less sets no limit.
        targeted = !targeted_readback_done_ ||
                   now - last_targeted_readback_millis_ >= std::uint64_t(interval);
        if (targeted) {
          last_targeted_readback_millis_ = now;
          targeted_readback_done_ = true;
        }
      }
    }
    // The forced window looks only at the length and applies in and out of gameplay.
    const std::int32_t forced_max = QEL_FLAG(native_render_force_resolve_readback_max_length);
    forced = forced_max > 0 && length <= std::uint32_t(forced_max);
    if (!targeted && !forced) {
      LogResolveDecision("disabled-after-resolve", mode, address, length, scaled, false, false,
                         0);
      return;
    }
    LogResolveDecision(targeted ? "targeted-scaled-resolve-full" : "forced-window-full",
                       ReadbackResolveMode::kFull, address, length, scaled, false, true,
                       targeted ? kTargetedResolveLength : std::uint32_t(forced_max));
    QEL_LOG_INFO(log::core(), "readback-window: resolve dest=0x{:08X} len=0x{:X} -> CPU copy (kFull{})",
                 address, length, targeted ? ", targeted" : ", forced window");
    // From here the resolve is handled like a configured full readback, so the filters below can
    // still drop it.
    mode = ReadbackResolveMode::kFull;
  }

  const std::int32_t max_length = QEL_FLAG(vulkan_readback_resolve_max_length);
  const bool summaries = QEL_FLAG(vulkan_debug_log_frame_summaries_remaining) > 0;
  // A limit of zero or less turns the filter off, and a length equal to the limit passes.
  if (max_length > 0 && length > std::uint32_t(max_length)) {
    LogResolveDecision("length-filter", mode, address, length, scaled, false, false,
                       std::uint32_t(max_length));
    if (summaries) {
      QEL_LOG_WARN(log::gpu(),
                   "Vulkan resolve readback skipped by length filter: address={:08X}, "
                   "length={:X}, max={:X}",
                   address, length, max_length);
    }
    return;
  }
  const std::int32_t max_address = QEL_FLAG(vulkan_readback_resolve_max_address);
  if (max_address > 0) {
    // The minimum counts only when a maximum is set, and a negative one is taken as 0. The range
    // must fit whole: 0x2D0000 bytes at 0x04911000 end at 0x04BE1000, which passes with that value
    // as the maximum.
    const std::uint64_t min_address =
        std::uint64_t(std::max<std::int32_t>(QEL_FLAG(vulkan_readback_resolve_min_address), 0));
    if (address < min_address || std::uint64_t(address) + length > std::uint64_t(max_address)) {
      LogResolveDecision("address-filter", mode, address, length, scaled, false, false,
                         std::uint32_t(max_address));
      if (summaries) {
        QEL_LOG_WARN(log::gpu(),
                     "Vulkan resolve readback skipped by address filter: address={:08X}, "
                     "length={:X}, window={:08X}-{:08X}",
                     address, length, min_address, max_address);
      }
      return;
    }
  }

  // The first use of an (address, length) pair creates its entry here. Resolves to the same
  // address with another length have their own slots.
  ReadbackBuffer& readback =
      resolve_readback_buffers_[(std::uint64_t(address) << 32) | length];
  // Stamped ahead of BeginSubmission, which runs EvictOldReadbackBuffers over this map when it
  // opens a frame, while the references below still point into the entry.
  readback.last_use_frame = frame_current_;
  const std::uint32_t slot_index = readback.current_slot & 1;
  ReadbackBuffer::Slot& slot = readback.slots[slot_index];
  // A failure at any of the three steps returns without switching slots, so the next use tries the
  // same slot again.
  if (!PrepareReadbackSlot(slot, length) || !BeginSubmission(true) ||
      !RecordResolveReadbackFill(slot, address, length, scaled)) {
    return;
  }

  bool cache_miss = false;
  std::uint32_t read_index = slot_index;
  if (mode == ReadbackResolveMode::kFast || mode == ReadbackResolveMode::kSome) {
    // The other slot was filled by the previous use, if there was one. It must have been filled
    // with at least this many bytes; a large enough buffer alone proves nothing about its
    // contents.
    const ReadbackBuffer::Slot& other = readback.slots[slot_index ^ 1];
    bool other_ready =
        other.buffer && other.mapping && other.size >= length && other.filled_length >= length;
    if (other_ready && other.filled_submission > GetCompletedSubmission()) {
      // Only the previous use's own work is awaited, usually long done.
      CheckSubmissionFenceAndDeviceLoss(other.filled_submission);
      other_ready = other.filled_submission <= GetCompletedSubmission();
    }
    if (other_ready) {
      // The previous use's data, one use late.
      read_index = slot_index ^ 1;
    } else {
      // Without earlier data, this use's own fill is awaited. The call submits the open submission
      // that holds it, and read_index still names the slot just filled.
      if (!AwaitAllQueueOperationsCompletion()) return;
      cache_miss = true;
    }
  } else {
    // A full readback waits for the fill recorded above, so guest memory gets this resolve's bytes
    // at the cost of a stall.
    if (!AwaitAllQueueOperationsCompletion()) return;
  }
  // The mode kSome writes guest memory only on a miss; when the previous data is ready, it leaves
  // guest memory as it is. The other modes copy each time.
  const bool should_copy = mode != ReadbackResolveMode::kSome || cache_miss;
  LogResolveDecision(should_copy ? "copy-guest-memory" : "cache-hit-skip", mode, address, length,
                     scaled, cache_miss, should_copy, length);

  ReadbackBuffer::Slot& read = readback.slots[read_index];
  if (should_copy && read.buffer && read.mapping && read.size >= length) {
    // Where the mapped memory isn't host coherent, the CPU could otherwise read stale cached
    // bytes.
    ui::vulkan::util::InvalidateMappedMemoryRange(GetVulkanDevice(), read.memory, read.memory_type,
                                                  0, read.memory_size);
    const auto* data = static_cast<const std::uint8_t*>(read.mapping);
    if (copy ? CopyResolvedBytesToGuestMemory(*copy, address, data, length)
             : CopyReadbackToGuestMemory(address, data, length)) {
      // Only in full mode is the data known to be this resolve's own, not that of the use before.
      // Targeted and forced readbacks are included, as their mode was raised to kFull.
      if (mode == ReadbackResolveMode::kFull && texture_cache_) {
        texture_cache_->DebugRecordResolveReadback(address, length, scaled);
      }
      if (mode == ReadbackResolveMode::kFull) {
        DebugDumpResolveReadback(address, data, length, scaled);
      }
      if (targeted || forced) {
        const auto [hash, zero_percent] = ReadbackContentFingerprint(data, length);
        QEL_LOG_INFO(log::core(),
                     "readback-window: content dest=0x{:08X} len=0x{:X} hash={:016X} zero={}%",
                     address, length, hash, zero_percent);
      }
    }
  }
  // The next use fills the other slot and finds this one as the previous data. In fast mode, use 1
  // fills and reads slot 0, use 2 fills slot 1 and reads slot 0, and use 3 fills slot 0 and reads
  // slot 1.
  readback.current_slot = slot_index ^ 1;
}

}  // namespace qel::graphics::vulkan
