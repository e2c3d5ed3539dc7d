// Debug instrumentation of the texture cache for one investigation: a
// background texture of the game's team profile screen, the resolves into
// it and the scaled copies of resolved data. It records recent resolve
// readbacks and background resolves in two rings, recognises the background
// by its key and a fingerprint of its data, and logs warning lines in the
// "gpu" category under the budgets of the debug settings. Nothing here
// changes what the cache does.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include <xxhash.h>

#include "graphics/pipeline/texture/cache.h"
#include "qel/core/logging.h"

namespace qel::graphics {

namespace {

// These are the standard 64-bit FNV-1a parameters. The offset basis is also the hash the candidate
// log prints when no data was sampled, so there it goes with a sample length of 0.
constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325;
constexpr std::uint64_t kFnvPrime = 0x100000001B3;
// The first bytes of the background's base level and their fingerprint.
constexpr std::uint32_t kBackgroundSampleLength = 0x8000;
// Valid only for Fnv1a64 over exactly kBackgroundSampleLength bytes; changing the hash or the
// length means computing this value again. The length fits one tightly packed 128 x 256 level at
// 16 bytes per 4 x 4 block: 32 * 64 * 16 = 0x8000.
constexpr std::uint64_t kBackgroundFingerprint = 0x2C31D77D35F4EC6F;
// Binding lines a background resolve allows, and per value of the summary
// budget.
constexpr std::uint32_t kTeamProfileBindingLogBudget = 32;
constexpr std::uint32_t kMaxBindingLinesPerSummary = 64;

// Empty input returns the offset basis unchanged.
std::uint64_t Fnv1a64(const std::uint8_t* data, std::size_t length) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (std::size_t i = 0; i < length; ++i) {
    // The XOR comes before the multiplication, which is what makes this FNV-1a rather than FNV-1.
    // The product is meant to wrap modulo 2^64.
    hash = (hash ^ data[i]) * kFnvPrime;
  }
  return hash;
}

// Treats both ranges as half-open, so 0x1000+0x1000 and 0x2000+0x1000 only touch and don't
// overlap. A zero-length range strictly inside the other would count as overlapping, which is why
// callers reject empty ranges first.
bool RangesOverlap(std::uint64_t start_a, std::uint64_t length_a, std::uint64_t start_b,
                   std::uint64_t length_b) {
  // The 64-bit parameters keep the end of a 32-bit guest range from wrapping: 0xFFFFF000 + 0x2000
  // becomes 0x100001000 instead of 0x1000.
  return start_a < start_b + length_b && start_b < start_a + length_a;
}

// The guest range of a texture's base or mips; false for none or empty.
bool GetTexturePartRange(const TextureCache::Texture* texture, bool is_mips,
                         std::uint32_t& start_out, std::uint32_t& length_out) {
  if (!texture) {
    return false;
  }
  // For a non-null texture both outputs are written even when the part turns out to be empty, so
  // only the return value tells whether they describe a usable range.
  start_out = is_mips ? texture->key().GetMipAddress() : texture->key().GetBaseAddress();
  length_out = is_mips ? texture->GetGuestMipsSize() : texture->GetGuestBaseSize();
  return length_out != 0;
}

const char* ScaledName(bool found, bool scaled) {
  return !found ? "none" : scaled ? "scaled" : "1x";
}

}  // namespace

// What the two rings say about one part of a texture, its base or its mips. The serial, scaled and
// range fields have meaning only when the flag before them is set; otherwise they keep their zero
// defaults, which the binding line prints as "#0 none".
struct TextureCache::ResolveOverlaps {
  bool readback = false;
  std::uint32_t readback_serial = 0;
  bool readback_scaled = false;
  bool team_profile = false;
  std::uint32_t team_profile_serial = 0;
  bool team_profile_scaled = false;
  std::uint64_t team_profile_scaled_start = 0;
  std::uint64_t team_profile_scaled_length = 0;
};

bool TextureCache::IsFrameSummaryDue(std::int32_t remaining) {
  // Clamped to at least 1 because the value is used as a divisor below.
  const std::int32_t interval =
      std::max(QEL_FLAG(vulkan_debug_frame_summary_interval_frames).load(), 1);
  // With an interval of 60, a remaining count of 120 is due and 119 is not. Counts of 3600 and
  // 36000 are due whatever the interval, and 0 is never due although it divides evenly.
  return remaining > 0 && (remaining == 3600 || remaining == 36000 || remaining % interval == 0);
}

// Returns true for a valid key even if neither view has a texture; the sizes and the scaled flag
// then keep their defaults.
bool TextureCache::DebugGetActiveTextureBinding(std::uint32_t fetch_index,
                                                DebugActiveTextureBinding& binding_out) const {
  // Reset before the checks, so a false return never leaves data from an earlier query in the
  // output.
  binding_out = {};
  if (fetch_index >= kFetchConstantCount) {
    return false;
  }
  const Binding& binding = texture_bindings_[fetch_index];
  if (!binding.key.is_valid) {
    return false;
  }
  const TextureKey& key = binding.key;
  // Hashes the raw words of the binding's key, not those of the texture's own key, which can
  // differ in the scaled flag.
  binding_out.key_hash = XXH3_64bits(key.words, sizeof(key.words));
  binding_out.fetch_index = fetch_index;
  binding_out.base_address = key.GetBaseAddress();
  binding_out.mip_address = key.GetMipAddress();
  binding_out.width = key.GetWidth();
  binding_out.height = key.GetHeight();
  binding_out.depth = key.GetDepthOrArraySize();
  binding_out.format = key.format;
  // The unsigned view wins when both exist; the signed one supplies the sizes only when it is
  // alone.
  const Texture* texture = binding.texture ? binding.texture : binding.texture_signed;
  if (texture) {
    binding_out.base_size = texture->GetGuestBaseSize();
    binding_out.mips_size = texture->GetGuestMipsSize();
    // The scaled flag is the texture's: the binding keeps the guest's key.
    binding_out.scaled = texture->key().scaled_resolve != 0;
  }
  return true;
}

// Adds one guest range to the readback ring. Recording happens on every non-empty call, while the
// log line depends on the frame summary being due.
void TextureCache::DebugRecordResolveReadback(std::uint32_t address, std::uint32_t length,
                                              bool scaled) {
  if (!length) {
    return;
  }
  const std::uint32_t serial = ++recent_resolve_readback_serial_;
  recent_resolve_readbacks_[recent_resolve_readback_next_] = {address, length, serial, scaled};
  // The next index names the slot to write, which is the oldest entry once the ring is full. The
  // count below stops at the ring size, and together the two let a reader find the oldest entry.
  recent_resolve_readback_next_ = (recent_resolve_readback_next_ + 1) % kResolveReadbackRingSize;
  recent_resolve_readback_count_ =
      std::min(recent_resolve_readback_count_ + 1, kResolveReadbackRingSize);
  if (IsFrameSummaryDue(QEL_FLAG(vulkan_debug_log_frame_summaries_remaining))) {
    QEL_LOG_WARN(log::gpu(),
                 "Vulkan debug resolve readback full copy: serial={}, scaled={}, range={:08X}+{:X}",
                 serial, scaled, address, length);
  }
}

// The serial counter is left running, so entries recorded after a clear can't be confused with
// earlier ones in the log. The background resolve ring is not touched.
void TextureCache::DebugClearRecentResolveReadbacks() {
  // Resetting the indices alone would not be enough: DebugRangeOverlapsRecentScaledResolveReadback
  // scans every slot without looking at the count, and would still find the old ranges.
  std::fill(std::begin(recent_resolve_readbacks_), std::end(recent_resolve_readbacks_),
            ResolveReadback{});
  recent_resolve_readback_next_ = 0;
  recent_resolve_readback_count_ = 0;
}

// Besides storing the range, this opens the way for binding lines: DebugLogScaledTextureBindings
// may then report textures overlapping the background even when no frame summary is due.
void TextureCache::DebugRecordTeamProfileBackgroundResolveRange(std::uint32_t address,
                                                                std::uint32_t length, bool scaled,
                                                                std::uint64_t scaled_start,
                                                                std::uint64_t scaled_length) {
  if (!length) {
    return;
  }
  const std::uint32_t serial = ++recent_team_profile_resolve_serial_;
  recent_team_profile_resolves_[recent_team_profile_resolve_next_] = {
      address, length, serial, scaled, scaled_start, scaled_length};
  recent_team_profile_resolve_next_ =
      (recent_team_profile_resolve_next_ + 1) % kTeamProfileResolveRingSize;
  recent_team_profile_resolve_count_ =
      std::min(recent_team_profile_resolve_count_ + 1, kTeamProfileResolveRingSize);
  // Refilled only once it is used up. A resolve that arrives with 5 lines left leaves 5, so
  // frequent resolves don't keep raising the allowance.
  if (!team_profile_binding_log_budget_) {
    team_profile_binding_log_budget_ = kTeamProfileBindingLogBudget;
  }
  QEL_LOG_WARN(log::gpu(),
               "Team profile BG resolve range recorded: serial={}, scaled={}, range={:08X}+{:X}, "
               "scaled_range={:X}+{:X}",
               serial, scaled, address, length, scaled_start, scaled_length);
}

// Returns the first match, going from the lowest fetch index up and trying the unsigned view
// before the signed one. The outputs are left untouched when nothing matches. Each bit in the mask
// must be a valid index into the texture bindings.
bool TextureCache::DebugFindTeamProfileBackgroundBinding(std::uint32_t mask,
                                                         std::uint32_t& fetch_index_out,
                                                         bool& is_signed_out,
                                                         std::uint32_t* base_address_out,
                                                         std::uint32_t* base_size_out) const {
  // Clearing the lowest set bit each round visits just the set bits: 0b1010 gives index 1, then
  // 0b1000 gives index 3, then the loop ends.
  for (std::uint32_t remaining = mask; remaining; remaining &= remaining - 1) {
    const std::uint32_t index = std::uint32_t(std::countr_zero(remaining));
    const Binding& binding = texture_bindings_[index];
    if (!binding.key.is_valid) {
      continue;
    }
    // Either pointer may be null; DebugIsTeamProfileBackgroundTexture rejects that itself.
    for (const Texture* texture : {binding.texture, binding.texture_signed}) {
      if (!DebugIsTeamProfileBackgroundTexture(texture)) {
        continue;
      }
      fetch_index_out = index;
      // If both views share one texture, this reports signed, although the match was made through
      // the unsigned pointer.
      is_signed_out = texture == binding.texture_signed;
      if (base_address_out) {
        *base_address_out = texture->key().GetBaseAddress();
      }
      if (base_size_out) {
        *base_size_out = texture->GetGuestBaseSize();
      }
      return true;
    }
  }
  return false;
}

// Looks at the key alone, so other textures of the same shape can pass.
// DebugIsTeamProfileBackgroundTexture narrows this down with the data fingerprint, whereas the
// candidate log accepts the key match and prints the hash for comparison.
bool TextureCache::DebugIsTeamProfileBackgroundCandidateKey(const TextureKey& key) {
  // 2D, 128 x 256, one slice, k_DXT4_5, at any base page and mip range.
  return key.words[0] - 0x3FA0000 < 0x20000 && (key.words[1] & 0x1FFF) == 0xFF &&
         (key.words[2] & 0x1F8003FF) == 0xA000000;
}

// Runs the cheap key tests first and hashes guest memory last, since the hash can cover 0x8000
// bytes per call. Scaled textures are never accepted.
bool TextureCache::DebugIsTeamProfileBackgroundTexture(const Texture* texture) const {
  if (!texture || texture->key().scaled_resolve ||
      !DebugIsTeamProfileBackgroundCandidateKey(texture->key())) {
    return false;
  }
  // With all three budgets below 1, nothing is recognised as the background and no memory is read,
  // so the result depends on the settings as well as on the texture.
  if (QEL_FLAG(vulkan_debug_log_team_profile_background_candidates_remaining) < 1 &&
      QEL_FLAG(vulkan_debug_log_team_profile_background_bindings_remaining) < 1 &&
      cvar::Query<int>("vulkan_debug_log_team_profile_background_draws_remaining") < 1) {
    return false;
  }
  const memory::Memory& memory = shared_memory_.memory();
  // The inner minimum below keeps the subtraction from wrapping: a base 0x100 bytes before the end
  // of the buffer allows 0x100 bytes, and one at or past the end allows 0.
  const std::uint32_t base_address = texture->key().GetBaseAddress();
  // Within the guest's physical memory, whatever the key says.
  const std::uint32_t length =
      std::min({texture->GetGuestBaseSize(), kBackgroundSampleLength,
                SharedMemory::kBufferSize - std::min(base_address, SharedMemory::kBufferSize)});
  if (!length || !memory.physical_membase()) {
    return false;
  }
  // Hashes what guest memory holds at this moment, not what was uploaded to the host texture, so
  // the answer can change when the guest rewrites the data.
  return Fnv1a64(memory.TranslatePhysical(base_address), length) == kBackgroundFingerprint;
}

// If several readbacks overlap, the oldest is reported, unlike the background lookup, which
// reports the newest.
bool TextureCache::DebugTextureOverlapsRecentResolveReadback(const Texture* texture, bool is_mips,
                                                             std::uint32_t& serial_out,
                                                             bool& scaled_out) const {
  std::uint32_t start, length;
  if (!GetTexturePartRange(texture, is_mips, start, length)) {
    return false;
  }
  // Oldest first.
  for (std::uint32_t i = 0; i < recent_resolve_readback_count_; ++i) {
    // Adding the ring size before subtracting the count keeps the index from going below zero. For
    // illustration, a ring of 8 with next 2 and count 3 is read at slots 7, 0 and 1.
    const ResolveReadback& entry =
        recent_resolve_readbacks_[(recent_resolve_readback_next_ + kResolveReadbackRingSize -
                                   recent_resolve_readback_count_ + i) %
                                  kResolveReadbackRingSize];
    if (entry.length && RangesOverlap(start, length, entry.address, entry.length)) {
      serial_out = entry.serial;
      scaled_out = entry.scaled;
      return true;
    }
  }
  return false;
}

bool TextureCache::DebugRangeOverlapsRecentScaledResolveReadback(std::uint32_t start,
                                                                 std::uint32_t length) const {
  if (!length) {
    return false;
  }
  // Order doesn't matter for a yes or no answer, so all slots are scanned; cleared ones drop out
  // through their zero length.
  for (const ResolveReadback& entry : recent_resolve_readbacks_) {
    if (entry.length && entry.scaled && RangesOverlap(start, length, entry.address, entry.length)) {
      return true;
    }
  }
  return false;
}

bool TextureCache::DebugTextureOverlapsRecentTeamProfileBackgroundResolve(
    const Texture* texture, bool is_mips, std::uint32_t& serial_out, bool& scaled_out,
    std::uint64_t& scaled_start_out, std::uint64_t& scaled_length_out) const {
  std::uint32_t start, length;
  if (!GetTexturePartRange(texture, is_mips, start, length)) {
    return false;
  }
  const TeamProfileResolve* latest = nullptr;
  // Slots are scanned in storage order, and the highest serial decides which overlapping entry is
  // the newest. This needs neither the next index nor the count.
  for (const TeamProfileResolve& entry : recent_team_profile_resolves_) {
    if (entry.length && RangesOverlap(start, length, entry.address, entry.length) &&
        (!latest || entry.serial > latest->serial)) {
      latest = &entry;
    }
  }
  if (!latest) {
    return false;
  }
  serial_out = latest->serial;
  scaled_out = latest->scaled;
  scaled_start_out = latest->scaled_start;
  scaled_length_out = latest->scaled_length;
  return true;
}

// The action string selects the budget and the amount of work. Names starting with "bind" spend
// the bindings budget and skip sampling; others spend the candidates budget and read guest memory.
void TextureCache::DebugLogTeamProfileBackgroundTextureCandidate(const char* action,
                                                                 std::uint32_t fetch_index,
                                                                 const Texture* texture) const {
  // Checked before any budget is touched, so textures that don't match cost no log lines.
  if (!texture || !DebugIsTeamProfileBackgroundCandidateKey(texture->key())) {
    return;
  }
  const TextureKey& key = texture->key();
  std::uint32_t sample_length = 0;
  std::uint64_t hash = kFnvOffsetBasis;
  std::uint32_t nonzero = 0;
  std::uint8_t head[8] = {};
  if (std::string_view(action).starts_with("bind")) {
    auto& budget = QEL_FLAG(vulkan_debug_log_team_profile_background_bindings_remaining);
    const std::int32_t remaining = budget;
    if (remaining < 1) {
      return;
    }
    budget = remaining - 1;
  } else {
    auto& budget = QEL_FLAG(vulkan_debug_log_team_profile_background_candidates_remaining);
    const std::int32_t remaining = budget;
    if (remaining < 1) {
      return;
    }
    budget = remaining - 1;
    const memory::Memory& memory = shared_memory_.memory();
    const std::uint32_t base_address = key.GetBaseAddress();
    if (memory.physical_membase()) {
      sample_length = std::min(
          {texture->GetGuestBaseSize(), kBackgroundSampleLength,
           SharedMemory::kBufferSize - std::min(base_address, SharedMemory::kBufferSize)});
    }
    if (sample_length) {
      const std::uint8_t* sample = memory.TranslatePhysical(base_address);
      hash = Fnv1a64(sample, sample_length);
      // Counts the bytes that aren't zero; a result of 0 with a non-zero sample length means the
      // sampled memory is blank.
      nonzero = std::uint32_t(sample_length - std::count(sample, sample + sample_length, 0));
      // A sample shorter than 8 bytes leaves the rest of the head at zero.
      std::memcpy(head, sample, std::min(sample_length, 8u));
    }
  }
  // The pitch is shifted left by 5 for display, so a key value of 4 prints as 128.
  QEL_LOG_WARN(log::gpu(),
               "Team profile BG texture candidate: action={}, fetch={}, scaled={}, {} {}x{}x{} {}, "
               "base={:08X}+{:X}, mips={:08X}+{:X}, pitch={}, mip_max={}, packed_mips={}, "
               "sample_len={:X}, nonzero={}, hash={:016X}, "
               "head={:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
               action, fetch_index, key.scaled_resolve != 0, key.tiled ? "tiled" : "linear",
               key.GetWidth(), key.GetHeight(), key.GetDepthOrArraySize(),
               FormatInfo::Get(key.format)->name, key.GetBaseAddress(),
               texture->GetGuestBaseSize(), key.GetMipAddress(), texture->GetGuestMipsSize(),
               std::uint32_t(key.pitch) << 5, std::uint32_t(key.mip_max_level),
               key.packed_mips != 0, sample_length, nonzero, hash, head[0], head[1], head[2],
               head[3], head[4], head[5], head[6], head[7]);
}

// Combines two lookups with different choices: the oldest overlapping readback and the newest
// overlapping background resolve.
TextureCache::ResolveOverlaps TextureCache::GetResolveOverlaps(const Texture& texture,
                                                               bool is_mips) const {
  ResolveOverlaps overlaps;
  overlaps.readback = DebugTextureOverlapsRecentResolveReadback(
      &texture, is_mips, overlaps.readback_serial, overlaps.readback_scaled);
  overlaps.team_profile = DebugTextureOverlapsRecentTeamProfileBackgroundResolve(
      &texture, is_mips, overlaps.team_profile_serial, overlaps.team_profile_scaled,
      overlaps.team_profile_scaled_start, overlaps.team_profile_scaled_length);
  return overlaps;
}

// Works in two passes over the bound textures: candidate lines under their own budget, then
// detailed binding lines when a summary is due or background lines are still allowed.
void TextureCache::DebugLogScaledTextureBindings(std::uint32_t mask) {
  if (!mask) {
    return;
  }
  if (QEL_FLAG(vulkan_debug_log_team_profile_background_candidates_remaining) > 0 ||
      QEL_FLAG(vulkan_debug_log_team_profile_background_bindings_remaining) > 0) {
    for (std::uint32_t remaining = mask; remaining; remaining &= remaining - 1) {
      const std::uint32_t index = std::uint32_t(std::countr_zero(remaining));
      const Binding& binding = texture_bindings_[index];
      if (!binding.key.is_valid) {
        continue;
      }
      // Both action names start with "bind", so each matching view takes one line from the
      // bindings budget. Null views are ignored by the callee.
      DebugLogTeamProfileBackgroundTextureCandidate("bind", index, binding.texture);
      DebugLogTeamProfileBackgroundTextureCandidate("bind-signed", index, binding.texture_signed);
    }
  }

  const std::int32_t summaries_remaining = QEL_FLAG(vulkan_debug_log_frame_summaries_remaining);
  const bool summary_due = IsFrameSummaryDue(summaries_remaining);
  if (!team_profile_binding_log_budget_ && (summaries_remaining <= 0 || !summary_due)) {
    return;
  }
  // The line count belongs to one value of the remaining setting and adds up over several calls.
  // While that value stands still, even at 0, no more than 64 lines appear, however often the
  // background budget is refilled.
  if (summaries_remaining != debug_summary_remaining_seen_) {
    debug_summary_remaining_seen_ = summaries_remaining;
    debug_summary_bindings_logged_ = 0;
  } else if (debug_summary_bindings_logged_ >= kMaxBindingLinesPerSummary) {
    return;
  }

  for (std::uint32_t remaining = mask; remaining; remaining &= remaining - 1) {
    const std::uint32_t index = std::uint32_t(std::countr_zero(remaining));
    const Binding& binding = texture_bindings_[index];
    if (!binding.key.is_valid) {
      continue;
    }
    const std::pair<const char*, const Texture*> views[] = {{"unsigned", binding.texture},
                                                            {"signed", binding.texture_signed}};
    for (const auto& [view, texture] : views) {
      if (!texture) {
        continue;
      }
      // Tested again for each view because both counters change inside the loop.
      if (debug_summary_bindings_logged_ >= kMaxBindingLinesPerSummary ||
          (!summary_due && !team_profile_binding_log_budget_)) {
        return;
      }
      // Base and mips are looked up separately since they have separate guest addresses, and a
      // resolve may cover just one of them.
      const ResolveOverlaps base = GetResolveOverlaps(*texture, false);
      const ResolveOverlaps mips = GetResolveOverlaps(*texture, true);
      const TextureKey& key = texture->key();
      const bool team_profile = base.team_profile || mips.team_profile;
      // An overlap with a background resolve is enough by itself. A readback overlap or a scaled
      // texture counts only while a summary is due.
      if (!team_profile &&
          !(summary_due && (base.readback || mips.readback || key.scaled_resolve))) {
        continue;
      }
      const bool scaled = key.scaled_resolve != 0;
      // The host size applies the draw resolution scale only to scaled textures: 128x256 at a
      // scale of 2 by 2 prints 256x512, and an unscaled one prints its guest size.
      QEL_LOG_WARN(
          log::gpu(),
          "Vulkan debug texture binding: remaining={}, fetch={}, view={}, scaled={}, {} {}x{}x{} "
          "{}, base={:08X}+{:X}, mips={:08X}+{:X}, pitch={}, host={}x{}, readback_base=#{} {}, "
          "readback_mips=#{} {}, team_profile_base=#{} {} {:X}+{:X}, team_profile_mips=#{} {} "
          "{:X}+{:X}",
          summaries_remaining, index, view, scaled, key.tiled ? "tiled" : "linear",
          key.GetWidth(), key.GetHeight(), key.GetDepthOrArraySize(),
          FormatInfo::Get(key.format)->name, key.GetBaseAddress(), texture->GetGuestBaseSize(),
          key.GetMipAddress(), texture->GetGuestMipsSize(), std::uint32_t(key.pitch) << 5,
          key.GetWidth() * (scaled ? draw_resolution_scale_x_ : 1),
          key.GetHeight() * (scaled ? draw_resolution_scale_y_ : 1), base.readback_serial,
          ScaledName(base.readback, base.readback_scaled), mips.readback_serial,
          ScaledName(mips.readback, mips.readback_scaled), base.team_profile_serial,
          ScaledName(base.team_profile, base.team_profile_scaled),
          base.team_profile_scaled_start, base.team_profile_scaled_length,
          mips.team_profile_serial, ScaledName(mips.team_profile, mips.team_profile_scaled),
          mips.team_profile_scaled_start, mips.team_profile_scaled_length);
      ++debug_summary_bindings_logged_;
      // Only background lines use up this budget. During a due summary they continue after it
      // reaches zero, so the check keeps it from being decremented further.
      if (team_profile && team_profile_binding_log_budget_) {
        --team_profile_binding_log_budget_;
      }
    }
  }
}

}  // namespace qel::graphics
