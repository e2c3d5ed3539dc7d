/*
 * Keeps host textures for guest textures, finds or creates them by key, and reloads them when
 * guest memory under them changes. For each draw, RequestTextures decodes the fetch constants into
 * keys, looks the textures up, gathers their outdated parts, makes the memory resident and commits
 * the loads. Memory watches run the other way: they mark a part outdated under the global lock and
 * raise one cache-wide flag, which makes the next request rebind everything. Textures also sit in
 * a list ordered by last use, from whose old end CompletedSubmissionUpdated evicts. Bindings hold
 * plain pointers to textures, so they are reset before any texture is destroyed.
 */
#include "graphics/pipeline/texture/cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include <xxhash.h>

#include "graphics/texture_math.h"
#include "qel/core/bit_math.h"
#include "qel/core/clock.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"

// Counts once for each additional multiple of the unscaled pixel count and is added to both limits
// below; at a scale of 1x1 it adds nothing.
QEL_DEFINE_INT32(texture_cache_memory_limit_render_to_texture, 128, "GPU",
                 "Texture cache memory limit for render-to-texture (MB)")
    .range(1, 256)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
// Above this, only textures unused for the soft lifetime are evicted.
QEL_DEFINE_INT32(texture_cache_memory_limit_soft, 2048, "GPU",
                 "Soft texture cache memory limit (MB)")
    .range(64, 4096)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
// Above this, textures are evicted however recently they were used, as long as their last
// submission has completed.
QEL_DEFINE_INT32(texture_cache_memory_limit_hard, 4096, "GPU",
                 "Hard texture cache memory limit (MB)")
    .range(128, 8192)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(texture_cache_memory_limit_soft_lifetime, 300, "GPU",
                 "Soft texture cache memory limit lifetime (seconds)")
    .range(1, 3600);
QEL_DEFINE_BOOL(gpu_3d_to_2d_texture, true, "GPU",
                "Sample problematic 3D textures through 2D-compatible wrappers");
QEL_DEFINE_INT32(anisotropic_override, -1, "GPU",
                 "Forces anisotropic filtering for eligible textures.\n"
                 "Higher values keep textures sharper at oblique angles, but increase texture "
                 "sampling cost.\n"
                 " -1 = No override\n"
                 "  0 = Disable anisotropic filtering\n"
                 "  1 = Force 1x anisotropic filtering\n"
                 "  2 = Force 2x anisotropic filtering\n"
                 "  3 = Force 4x anisotropic filtering\n"
                 "  4 = Force 8x anisotropic filtering\n"
                 "  5 = Force 16x anisotropic filtering")
    .range(-1, 5);
QEL_DEFINE_INT32(draw_resolution_scale_x, 2, "GPU", "Draw resolution scale X (1 = no scaling)")
    .range(1, 8)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(draw_resolution_scale_y, 2, "GPU", "Draw resolution scale Y (1 = no scaling)")
    .range(1, 8)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(resolution_scale, 2, "GPU",
                 "Draw resolution scale for both X and Y axes (same as setting "
                 "draw_resolution_scale_x and draw_resolution_scale_y)")
    .range(1, 8)
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_INT32(vulkan_debug_log_frame_summaries_remaining, 0, "GPU/Vulkan",
                 "Track Vulkan per-frame draw summaries for this many frames")
    .range(0, 36000)
    .debug_only();
QEL_DEFINE_INT32(vulkan_debug_frame_summary_interval_frames, 30, "GPU/Vulkan",
                 "Frame interval for Vulkan debug frame summary logging")
    .range(1, 600)
    .debug_only();
QEL_DEFINE_INT32(vulkan_debug_log_team_profile_background_candidates_remaining, 0, "GPU/Vulkan",
                 "Log this many lifecycle events of textures that may be the team profile "
                 "background")
    .range(0, 10000)
    .debug_only();
QEL_DEFINE_INT32(vulkan_debug_log_team_profile_background_bindings_remaining, 0, "GPU/Vulkan",
                 "Log this many bindings of textures that may be the team profile background")
    .range(0, 10000)
    .debug_only();
QEL_DEFINE_BOOL(pre_mask_resolve_l2_block, true, "GPU",
                "Pre-mask scaled resolve L2 blocks to the write range before iterating");

namespace qel::graphics {

namespace {

using Range = SharedMemory::Range;

// GetLoadShaderInfo indexes this table directly, so the rows have to stay in the order of the load
// shader enumeration. A missing row would not stop the build: the rest of the array would be
// zeros.
constexpr TextureCache::LoadShaderInfo kLoadShaderInfo[TextureCache::kLoadShaderCount] = {
    {3, 4, 1, 4},   // kLoad8bpb
    {4, 4, 2, 4},   // kLoad16bpb
    {4, 4, 4, 3},   // kLoad32bpb
    {4, 4, 8, 2},   // kLoad64bpb
    {4, 4, 16, 1},  // kLoad128bpb
    {4, 4, 2, 4},   // kLoadR5G5B5A1ToB5G5R5A1
    {4, 4, 2, 4},   // kLoadR5G6B5ToB5G6R5
    {4, 4, 2, 4},   // kLoadR5G5B6ToB5G6R5Swizzled
    {4, 4, 2, 4},   // kLoadRGBA4ToBGRA4
    {4, 4, 2, 4},   // kLoadRGBA4ToARGB4
    {4, 4, 4, 3},   // kLoadGBGR8ToGRGB8
    {4, 4, 8, 3},   // kLoadGBGR8ToRGB8
    {4, 4, 4, 3},   // kLoadBGRG8ToRGBG8
    {4, 4, 8, 3},   // kLoadBGRG8ToRGB8
    {4, 4, 8, 3},   // kLoadR10G11B11ToRGBA16
    {4, 4, 8, 3},   // kLoadR10G11B11ToRGBA16Snorm
    {4, 4, 8, 3},   // kLoadR11G11B10ToRGBA16
    {4, 4, 8, 3},   // kLoadR11G11B10ToRGBA16Snorm
    {4, 4, 2, 4},   // kLoadR16UnormToFloat
    {4, 4, 2, 4},   // kLoadR16SnormToFloat
    {4, 4, 4, 3},   // kLoadRG16UnormToFloat
    {4, 4, 4, 3},   // kLoadRG16SnormToFloat
    {4, 4, 8, 2},   // kLoadRGBA16UnormToFloat
    {4, 4, 8, 2},   // kLoadRGBA16SnormToFloat
    {4, 4, 4, 2},   // kLoadDXT1ToRGBA8
    {4, 4, 4, 1},   // kLoadDXT3ToRGBA8
    {4, 4, 4, 1},   // kLoadDXT5ToRGBA8
    {4, 4, 2, 1},   // kLoadDXNToRG8
    {4, 4, 1, 2},   // kLoadDXT3A
    {4, 4, 2, 2},   // kLoadDXT3AAs1111ToBGRA4
    {4, 4, 2, 2},   // kLoadDXT3AAs1111ToARGB4
    {4, 4, 1, 2},   // kLoadDXT5AToR8
    {4, 4, 2, 2},   // kLoadCTX1
    {4, 4, 4, 3},   // kLoadDepthUnorm24
    {4, 4, 4, 3},   // kLoadDepthFloat24
};

// Guest formats read through the host texture of another format: the
// expanded 16-bit formats as their float twins, the "as 16_16_16_16"
// variants and the gamma EDRAM format as their plain formats.
std::uint32_t RemapGuestFormat(xenos::TextureFormat format) {
  using F = xenos::TextureFormat;
  // The result goes into the texture key, so textures that differ only in such a variant share one
  // host texture. Formats not listed keep their own number, cut to six bits.
  switch (format) {
    case F::k_16_EXPAND:
      return std::uint32_t(F::k_16_FLOAT);
    case F::k_16_16_EXPAND:
      return std::uint32_t(F::k_16_16_FLOAT);
    case F::k_16_16_16_16_EXPAND:
      return std::uint32_t(F::k_16_16_16_16_FLOAT);
    case F::k_8_8_8_8_AS_16_16_16_16:
    case F::k_8_8_8_8_GAMMA_EDRAM:
      return std::uint32_t(F::k_8_8_8_8);
    case F::k_DXT1_AS_16_16_16_16:
      return std::uint32_t(F::k_DXT1);
    case F::k_DXT2_3_AS_16_16_16_16:
      return std::uint32_t(F::k_DXT2_3);
    case F::k_DXT4_5_AS_16_16_16_16:
      return std::uint32_t(F::k_DXT4_5);
    case F::k_2_10_10_10_AS_16_16_16_16:
      return std::uint32_t(F::k_2_10_10_10);
    case F::k_10_11_11_AS_16_16_16_16:
      return std::uint32_t(F::k_10_11_11);
    case F::k_11_11_10_AS_16_16_16_16:
      return std::uint32_t(F::k_11_11_10);
    default:
      return std::uint32_t(format) & 0x3F;
  }
}

// Four two-bit signs, each of them 1: 0x55 is 01 01 01 01 in binary.
bool AreAllSwizzledSignsSigned(std::uint8_t signs) { return signs == 0x55; }

// Whether [start, start + length) runs past the end of guest memory.
bool RangeRunsPastGuestMemory(std::uint32_t start, std::uint32_t length) {
  // Added in 64 bits, so that a range near the top of the 32-bit address space cannot wrap round
  // and seem to fit. A range ending exactly at the end is inside.
  return std::uint64_t(start) + length > SharedMemory::kBufferSize;
}

// Only the value 1 counts as signed; 0, 2 and 3 do not. Signs of 0x04 give true through the second
// component, 0x02 gives false.
bool IsAnySwizzledSignSigned(std::uint8_t signs) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (((signs >> (2 * i)) & 3) == 1) {
      return true;
    }
  }
  return false;
}

// The row pitch (in units of 32 texels) of level 1 of a texture `width`
// texels wide: half the power of two at or above the width, in whole
// blocks, and for linear textures in whole 256-byte rows.
std::uint32_t GetLevel1Pitch(std::uint32_t width, const FormatInfo& format, bool tiled) {
  // A tiled texture 100 texels wide goes to 128, then to 64 for level 1, which is a pitch of 2.
  std::uint32_t row_texels = std::max(internal::NextPow2(width) >> 1, 1u);
  row_texels = RoundUp(RoundUp(row_texels, format.block_width), 32u);
  // Linear rows are padded in bytes, so small formats gain the most texels. At 8 bits per texel, a
  // width of 40 gives a 32-texel row of 32 bytes, which grows to 256 bytes, or 256 texels and a
  // pitch of 8.
  if (!tiled) {
    const std::uint64_t row_bits =
        std::uint64_t(row_texels / format.block_width) * format.bits_per_block();
    const std::uint64_t row_bytes = RoundUp<std::uint64_t>((row_bits + 7) / 8, 256);
    row_texels = std::uint32_t(row_bytes * 8 / format.bits_per_block() * format.block_width);
  }
  return std::max(row_texels / 32, 1u);
}

}  // namespace

// Null for an index past the table.
const TextureCache::LoadShaderInfo* TextureCache::GetLoadShaderInfo(LoadShaderIndex index) {
  return index < kLoadShaderCount ? &kLoadShaderInfo[index] : nullptr;
}

// Keys.

bool TextureCache::TextureKey::operator==(const TextureKey& other) const {
  // Compares the raw words, so each stored bit takes part, also one that no field covers. Keys
  // have to be built from a fully set state, as BindingInfoFromFetchConstant does by calling
  // MakeInvalid first.
  return std::memcmp(words, other.words, sizeof(words)) == 0;
}

// Hashes the same words that operator== compares, so equal keys always get equal hashes, as the
// map requires.
std::size_t TextureCache::TextureKey::Hasher::operator()(const TextureKey& key) const {
  return std::size_t(XXH3_64bits(key.words, sizeof(key.words)));
}

// Worked out from the key alone. When FindOrCreateTexture has put level 1 in place of the base,
// the layout is therefore that of the smaller texture.
texture_util::TextureGuestLayout TextureCache::TextureKey::GetGuestLayout() const {
  return texture_util::GetGuestTextureLayout(GetDimension(), pitch, GetWidth(), GetHeight(),
                                             GetDepthOrArraySize(), tiled != 0, GetFormat(),
                                             packed_mips != 0, base_page != 0, mip_max_level);
}

const char* TextureCache::TextureKey::GetLogDimensionName(xenos::DataDimension dimension) {
  return xenos::GetDataDimensionName(dimension);
}

// For when there is a key but no texture, as after a failed creation; it therefore gives no sizes.
// The pitch is stored in units of 32 texels, hence the shift.
void TextureCache::TextureKey::LogAction(const char* action) const {
  QEL_LOG_TRACE(log::gpu(),
                "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} "
                "(pitch {}), mips at 0x{:08X}",
                action, tiled ? "tiled" : "linear", scaled_resolve ? "scaled " : "", GetWidth(),
                GetHeight(), GetDepthOrArraySize(), GetLogDimensionName(GetDimension()),
                FormatInfo::Get(format)->name, mip_max_level + 1, packed_mips ? "" : "un",
                mip_max_level != 0 ? "s" : "", GetBaseAddress(), std::uint32_t(pitch) << 5,
                GetMipAddress());
}

// Textures.

TextureCache::Texture::Texture(TextureCache& texture_cache, const TextureKey& key, bool track_usage)
    : texture_cache_(texture_cache),
      key_(key),
      guest_layout_(key.GetGuestLayout()),
      last_usage_submission_index_(texture_cache.current_submission_index_),
      last_usage_time_(texture_cache.current_submission_time_),
      track_usage_(track_usage),
      parts_with_data_((guest_layout_.base.level_data_bytes ? 1u : 0u) |
                       (guest_layout_.mips_total_bytes ? 2u : 0u)),
      data_loaded_(parts_with_data_ == 0),
      base_outdated_((parts_with_data_ & 1) != 0),
      mips_outdated_((parts_with_data_ & 2) != 0),
      outdated_bits_(parts_with_data_) {
  // New textures join at the end, the most recently used side. They have just taken the current
  // submission's index and time, so the list stays in order of use.
  if (track_usage_) {
    used_previous_ = texture_cache_.texture_used_last_;
    if (used_previous_) {
      used_previous_->used_next_ = this;
    } else {
      texture_cache_.texture_used_first_ = this;
    }
    texture_cache_.texture_used_last_ = this;
  }
}

// Removes the watches before anything else, since their callbacks hold a plain pointer to this
// object. Then the texture leaves the usage list and its memory leaves the cache's total.
TextureCache::Texture::~Texture() {
  {
    // A watch may fire on a guest thread until it is removed.
    auto global_lock = thread::global_critical_region::AcquireDirect();
    // A watch that has fired is already null here, because WatchCallback cleared it; only live
    // ones are handed back.
    if (mips_watch_) {
      texture_cache_.shared_memory_.UnwatchMemoryRange(mips_watch_);
      mips_watch_ = nullptr;
    }
    if (base_watch_) {
      texture_cache_.shared_memory_.UnwatchMemoryRange(base_watch_);
      base_watch_ = nullptr;
    }
  }
  // At either end of the list there is no neighbour to update, so the cache's own first or last
  // pointer is changed instead.
  if (track_usage_) {
    (used_previous_ ? used_previous_->used_next_ : texture_cache_.texture_used_first_) =
        used_next_;
    (used_next_ ? used_next_->used_previous_ : texture_cache_.texture_used_last_) =
        used_previous_;
  }
  texture_cache_.UpdateTexturesTotalHostMemoryUsage(0, host_memory_usage_);
}

// Either part is enough. Creation goes ahead all the same, and RangeInsideGuestMemory later trims
// what is requested.
bool TextureCache::Texture::RunsPastGuestMemory() const {
  return RangeRunsPastGuestMemory(key_.GetBaseAddress(), GetGuestBaseSize()) ||
         RangeRunsPastGuestMemory(key_.GetMipAddress(), GetGuestMipsSize());
}

// The lock is not used; asking for it makes the caller show that it holds the global lock, under
// which the watch callbacks write this flag.
bool TextureCache::Texture::base_outdated(const std::unique_lock<std::recursive_mutex>&) const {
  return base_outdated_;
}

bool TextureCache::Texture::mips_outdated(const std::unique_lock<std::recursive_mutex>&) const {
  return mips_outdated_;
}

// Moves the texture to the recently used end, at most once per submission. Eviction relies on this
// order: it stops at the first texture that is still too recent and looks no further.
void TextureCache::Texture::MarkAsUsed() {
  if (!track_usage_ || last_usage_submission_index_ >= texture_cache_.current_submission_index_) {
    return;
  }
  last_usage_submission_index_ = texture_cache_.current_submission_index_;
  last_usage_time_ = texture_cache_.current_submission_time_;
  // Already last, so the new index and time are enough.
  if (!used_next_) {
    return;
  }
  // Out of the list, then in again at its end.
  (used_previous_ ? used_previous_->used_next_ : texture_cache_.texture_used_first_) = used_next_;
  used_next_->used_previous_ = used_previous_;
  // With A, B, C in the list and A marked, B becomes the first and A follows C. The last pointer
  // cannot be null or this texture, because a next texture was found above.
  used_previous_ = texture_cache_.texture_used_last_;
  used_next_ = nullptr;
  used_previous_->used_next_ = this;
  texture_cache_.texture_used_last_ = this;
}

void TextureCache::Texture::LogAction(const char* action) const {
  QEL_LOG_TRACE(log::gpu(),
                "{} {} {}{}x{}x{} {} {} texture with {} {}packed mip level{}, base at 0x{:08X} "
                "(pitch {}, size 0x{:08X}), mips at 0x{:08X} (size 0x{:08X})",
                action, key_.tiled ? "tiled" : "linear", key_.scaled_resolve ? "scaled " : "",
                key_.GetWidth(), key_.GetHeight(), key_.GetDepthOrArraySize(),
                TextureKey::GetLogDimensionName(key_.GetDimension()),
                FormatInfo::Get(key_.format)->name, key_.mip_max_level + 1,
                key_.packed_mips ? "" : "un", key_.mip_max_level != 0 ? "s" : "",
                key_.GetBaseAddress(), std::uint32_t(key_.pitch) << 5, GetGuestBaseSize(),
                key_.GetMipAddress(), GetGuestMipsSize());
}

// Runs after a successful load, with the global lock held by the caller. The plain flags are the
// state proper under that lock; outdated_bits_ repeats them so that GetOutdatedParts can see
// without locking that there is nothing to do.
void TextureCache::Texture::MakeUpToDateAndWatch(const std::unique_lock<std::recursive_mutex>&,
                                                 bool base_loaded, bool mips_loaded) {
  // Only the parts just loaded: a part that turned outdated while the other
  // was loading stays outdated.
  SharedMemory& shared_memory = texture_cache_.shared_memory_;
  if (base_loaded && base_outdated_) {
    base_outdated_ = false;
    // The last argument comes back to WatchCallbackThunk and tells the parts apart: 0 for the
    // base, 1 for the mips.
    base_watch_ = shared_memory.WatchMemoryRange(key_.GetBaseAddress(), GetGuestBaseSize(),
                                                 WatchCallbackThunk, this, nullptr, 0);
    outdated_bits_.fetch_and(~1u, std::memory_order_release);
  }
  if (mips_loaded && mips_outdated_) {
    mips_outdated_ = false;
    mips_watch_ = shared_memory.WatchMemoryRange(key_.GetMipAddress(), GetGuestMipsSize(),
                                                 WatchCallbackThunk, this, nullptr, 1);
    outdated_bits_.fetch_and(~2u, std::memory_order_release);
  }
}

// Called with the global lock held, possibly on a guest thread, so it only sets flags; the reload
// waits for a later RequestTextures. Base and mips are marked apart, so a write to one does not
// reload the other.
void TextureCache::Texture::WatchCallback(std::unique_lock<std::recursive_mutex>&, bool is_mips,
                                          bool invalidated_by_gpu) {
  static constexpr const char* kActions[2][2] = {
      {"invalidate-cpu-base", "invalidate-cpu-mips"},
      {"invalidate-gpu-base", "invalidate-gpu-mips"},
  };
  texture_cache_.DebugLogTeamProfileBackgroundTextureCandidate(
      kActions[invalidated_by_gpu][is_mips], kNoFetchIndex, this);
  // The shared memory drops a watch once it has fired.
  if (is_mips) {
    mips_outdated_ = true;
    // Cleared so that the destructor does not hand back a watch that no longer exists.
    mips_watch_ = nullptr;
    outdated_bits_.fetch_or(2u, std::memory_order_release);
  } else {
    base_outdated_ = true;
    base_watch_ = nullptr;
    outdated_bits_.fetch_or(1u, std::memory_order_release);
  }
}

void TextureCache::Texture::WatchCallbackThunk(std::unique_lock<std::recursive_mutex>& global_lock,
                                               void* context, void*, std::uint64_t argument,
                                               bool invalidated_by_gpu) {
  auto* texture = static_cast<Texture*>(context);
  texture->WatchCallback(global_lock, argument != 0, invalidated_by_gpu);
  // Stored after the texture's own bits and with release order. A RequestTextures that sees this
  // flag through its acquire read therefore sees the bits as well.
  texture->texture_cache_.texture_became_outdated_.store(true, std::memory_order_release);
}

// Passes the old figure as the amount to take off. Going from 4 MB to 6 MB raises the total by 2
// MB, and the destructor later takes off the 6.
void TextureCache::Texture::SetHostMemoryUsage(std::uint64_t new_usage) {
  texture_cache_.UpdateTexturesTotalHostMemoryUsage(new_usage, host_memory_usage_);
  host_memory_usage_ = new_usage;
}

// Pending loads.

TextureCache::PendingTextureLoads::AddResult TextureCache::PendingTextureLoads::Add(
    const PendingTextureLoad& load, const Range* ranges, std::uint32_t range_count) {
  // One texture may be bound through several fetch constants of a draw; it is loaded once, and a
  // repeat is no failure.
  for (std::uint32_t i = 0; i < load_count_; ++i) {
    if (loads_[i].texture == load.texture) {
      return AddResult::kAlreadyPending;
    }
  }
  // Both limits are checked before anything is stored, so a load never gets in without its ranges.
  if (load_count_ >= kMaxPendingTextureLoads ||
      range_count_ + range_count > kMaxPendingTextureRanges) {
    return AddResult::kFull;
  }
  loads_[load_count_++] = load;
  for (std::uint32_t i = 0; i < range_count; ++i) {
    ranges_[range_count_++] = ranges[i];
  }
  return AddResult::kAdded;
}

// The cache.

TextureCache::TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                           std::uint32_t draw_resolution_scale_x,
                           std::uint32_t draw_resolution_scale_y)
    : host_uptime_millis_(&chrono::Clock::QueryHostUptimeMillis),
      register_file_(register_file),
      shared_memory_(shared_memory),
      draw_resolution_scale_x_(
          std::clamp(draw_resolution_scale_x, 1u, kMaxDrawResolutionScaleAlongAxis)),
      draw_resolution_scale_y_(
          std::clamp(draw_resolution_scale_y, 1u, kMaxDrawResolutionScaleAlongAxis)),
      textures_(8) {
  textures_.max_load_factor(1.0f);
  // Without scaling there is neither a page table nor a global watch, and the destructor has no
  // watch to remove.
  if (IsDrawResolutionScaled()) {
    // The words start at zero, so no page is marked before something sets it.
    scaled_resolve_pages_ = std::make_unique<std::uint32_t[]>(kScaledResolvePageWords);
    scaled_resolve_global_watch_handle_ =
        shared_memory_.RegisterGlobalWatch(ScaledResolveGlobalWatchCallbackThunk, this);
  }
}

// Textures go first, while the usage list, the memory total and the shared memory that their
// destructors use are still there. The shared memory has to outlive the cache.
TextureCache::~TextureCache() {
  DestroyAllTextures(true);
  if (scaled_resolve_global_watch_handle_) {
    shared_memory_.UnregisterGlobalWatch(scaled_resolve_global_watch_handle_);
  }
}

// Destroys every texture without the test for completed submissions that eviction makes. The
// backend is told that the bindings are gone.
void TextureCache::ClearCache() { DestroyAllTextures(false); }

// Evicts from the least recently used end until the total is within both limits or the next
// texture has to stay. Each erase runs the texture's destructor, which moves the first pointer on
// and lowers the total, and so drives the loop.
void TextureCache::CompletedSubmissionUpdated(std::uint64_t completed_submission_index) {
  // Raised resolution: render-to-texture targets take scale x scale times
  // their memory, which the limits allow for.
  const std::uint64_t extra_mb =
      std::uint64_t(std::max(QEL_FLAG(texture_cache_memory_limit_render_to_texture).load(), 0)) *
      (std::uint64_t(draw_resolution_scale_x_) * draw_resolution_scale_y_ - 1);
  // At a scale of 2x2 with the default settings, the extra is 128 x 3 = 384 MB, which makes the
  // limits 2432 and 4480 MB.
  const std::uint64_t soft_mb =
      std::uint64_t(std::max(QEL_FLAG(texture_cache_memory_limit_soft).load(), 0)) + extra_mb;
  const std::uint64_t hard_mb =
      std::uint64_t(std::max(QEL_FLAG(texture_cache_memory_limit_hard).load(), 0)) + extra_mb;
  const std::uint64_t lifetime_ms =
      std::uint64_t(std::max(QEL_FLAG(texture_cache_memory_limit_soft_lifetime).load(), 0)) *
      1000;
  const std::uint64_t now = host_uptime_millis_();
  bool bindings_reset = false;
  while (Texture* texture = texture_used_first_) {
    // Rounded up to whole megabytes, so a total one byte over a limit counts as over it.
    const std::uint64_t total_mb = (textures_total_host_memory_usage_ + 0xFFFFF) >> 20;
    if (total_mb <= soft_mb && total_mb <= hard_mb) {
      break;
    }
    // The GPU may still be using this texture. Those behind it were used in the same submission or
    // later, so there is no point in looking further.
    if (texture->last_usage_submission_index_ > completed_submission_index) {
      break;
    }
    // Between the two limits only age allows eviction; over the hard one this test is skipped.
    if (total_mb <= hard_mb && now < texture->last_usage_time_ + lifetime_ms) {
      break;
    }
    // Once per call is enough, as nothing in this loop binds a texture again.
    if (!bindings_reset) {
      // The bindings may point at the textures about to go.
      ResetTextureBindings();
      bindings_reset = true;
    }
    // A copy: the texture, and its key with it, goes during the erase.
    const TextureKey key = texture->key();
    // The key in the map has to equal the texture's own. If it did not, nothing would be erased
    // and the loop would meet the same texture for ever.
    textures_.erase(key);
  }
}

// The time is read once here and shared by all textures used in the submission. Indices have to
// rise: MarkAsUsed ignores a texture whose last index is not below the current one.
void TextureCache::BeginSubmission(std::uint64_t new_submission_index) {
  current_submission_index_ = new_submission_index;
  current_submission_time_ = host_uptime_millis_();
}

// Rebinding everything each frame also gives another chance to textures whose creation or load
// failed, since their bindings count as in sync until they are reset.
void TextureCache::BeginFrame() {
  ResetTextureBindings();
  std::fill(std::begin(unsupported_format_features_used_),
            std::end(unsupported_format_features_used_), std::uint8_t(0));
}

// Logs one line per affected format, with the heading only before the first, and clears the record
// as it goes.
void TextureCache::EndFrame() {
  bool header_logged = false;
  for (std::uint32_t format = 0; format < kGuestFormatCount; ++format) {
    const std::uint8_t features = unsupported_format_features_used_[format];
    if (!features) continue;
    if (!header_logged) {
      QEL_LOG_ERROR(log::gpu(), "Unsupported texture formats used in the frame:");
      header_logged = true;
    }
    QEL_LOG_ERROR(log::gpu(), "* {}{}{}{}", FormatInfo::Get(format)->name,
                  (features & kUnsupportedResource) ? " resource" : "",
                  (features & kUnsupportedUnsignedView) ? " unsigned" : "",
                  (features & kUnsupportedSignedView) ? " signed" : "");
    unsupported_format_features_used_[format] = 0;
  }
}

// With this answer CommitPreparedTextureLoad refuses a scaled texture before anything is loaded,
// so a backend that accepts formats for scaling has to replace this as well.
bool TextureCache::EnsureScaledResolveMemoryCommitted(std::uint32_t, std::uint32_t,
                                                      std::uint32_t) {
  return false;
}

bool TextureCache::MaterializeScaledResolveToSharedMemory(std::uint32_t, std::uint32_t,
                                                          std::uint32_t) {
  return false;
}

// With false, RequestTextures binds one texture for both signs and leaves texture_signed null.
bool TextureCache::IsSignedVersionSeparateForFormat(TextureKey) const { return false; }

// With false, FindOrCreateTexture never marks a key as scaled, whatever the resolution scale is.
bool TextureCache::IsScaledResolveSupportedForFormat(TextureKey) const { return false; }

void TextureCache::UpdateTextureBindingsImpl(std::uint32_t) {}

// Brings the bindings of the textures a draw uses up to date, in three steps: decode the constants
// and find the textures, load what is outdated in one batch, then tell the backend which bindings
// changed. Only bindings in the mask that are not yet in sync are looked at, so a repeated draw
// leaves early.
void TextureCache::RequestTextures(std::uint32_t used_texture_mask) {
  // Looked at before it is exchanged: a draw that finds nothing outdated
  // (nearly all) pays no locked instruction.
  if (texture_became_outdated_.load(std::memory_order_acquire) &&
      texture_became_outdated_.exchange(false, std::memory_order_acq_rel)) {
    // Some texture was written: rebinding every used texture reloads it.
    ResetTextureBindings();
  }

  std::uint32_t textures_remaining = used_texture_mask & ~texture_bindings_in_sync_;
  if (!textures_remaining) {
    DebugLogScaledTextureBindings(used_texture_mask);
    return;
  }

  PendingTextureLoads pending_loads;
  std::uint32_t bindings_changed = 0;
  while (textures_remaining) {
    const std::uint32_t index = std::uint32_t(std::countr_zero(textures_remaining));
    // Clears the lowest set bit: from 1010 in binary, index 1 is handled and 1000 is left, then
    // index 3.
    textures_remaining &= textures_remaining - 1;
    const std::uint32_t index_bit = std::uint32_t(1) << index;
    Binding& binding = texture_bindings_[index];
    xenos::pl_gpu_texture_fetch_t fetch;
    // Each fetch constant takes six registers, so number 3 starts 18 registers in.
    std::memcpy(&fetch, &register_file_.values()[SHADER_CONSTANT_FETCH_00_0 + 6 * index],
                sizeof(fetch));
    const TextureKey old_key = binding.key;
    const std::uint8_t old_signs = binding.swizzled_signs;
    BindingInfoFromFetchConstant(fetch, binding.key, &binding.swizzled_signs);
    // Set before the outcome is known, so an invalid constant or a failed creation is not tried
    // again for each draw, only after the binding leaves sync.
    texture_bindings_in_sync_ |= index_bit;

    // The backend hears of it only if a valid binding was there before; going from invalid to
    // invalid changes nothing.
    if (!binding.key.is_valid) {
      if (old_key.is_valid) {
        bindings_changed |= index_bit;
      }
      binding.Reset();
      continue;
    }

    // The swizzle is not part of the key. A change in it alone has to reach the backend but needs
    // no other texture.
    const std::uint32_t old_host_swizzle = binding.host_swizzle;
    binding.host_swizzle = GuestToHostSwizzle(fetch.swizzle(), GetHostFormatSwizzle(binding.key));
    const bool key_changed = binding.key != old_key;
    // Which components are signed does not matter here, only whether all or any are, because that
    // decides which of the two textures is needed. Signs of 0x00 need only the unsigned one, 0x55
    // only the signed one, and 0x01 both.
    const bool all_signed = AreAllSwizzledSignsSigned(binding.swizzled_signs);
    const bool old_all_signed = AreAllSwizzledSignsSigned(old_signs);
    const bool any_signed = IsAnySwizzledSignSigned(binding.swizzled_signs);
    const bool old_any_signed = IsAnySwizzledSignSigned(old_signs);
    if (key_changed || binding.host_swizzle != old_host_swizzle ||
        all_signed != old_all_signed || any_signed != old_any_signed) {
      bindings_changed |= index_bit;
    }

    if (!IsSignedVersionSeparateForFormat(binding.key)) {
      binding.texture_signed = nullptr;
      // An unchanged key keeps its texture without a check for outdated data. That works because a
      // write to any texture has reset the bindings at the top, which makes the old key invalid
      // and so different.
      if (key_changed) {
        binding.texture = FindOrCreateTexture(binding.key);
        if (binding.texture) {
          PrepareTextureLoad(*binding.texture, pending_loads);
        }
      }
      continue;
    }
    if (all_signed) {
      // Dropped when nothing reads it as unsigned; this is why old_all_signed below forces a new
      // lookup even under the same key.
      binding.texture = nullptr;
    } else if (key_changed || old_all_signed) {
      binding.texture = FindOrCreateTexture(binding.key);
      if (binding.texture) {
        PrepareTextureLoad(*binding.texture, pending_loads);
      }
    }
    if (!any_signed) {
      binding.texture_signed = nullptr;
    } else if (key_changed || !old_any_signed) {
      TextureKey signed_key = binding.key;
      // Makes a different key, so the signed version is a texture of its own, with its own watches
      // and loads. The binding's key stays without the mark and remains comparable with the next
      // decoded one.
      signed_key.signed_separate = 1;
      binding.texture_signed = FindOrCreateTexture(signed_key);
      if (binding.texture_signed) {
        PrepareTextureLoad(*binding.texture_signed, pending_loads);
      }
    }
  }

  // The backends bind zero textures for textures never loaded; those
  // loaded for the first time now change their bindings.
  bool loaded_before[kMaxPendingTextureLoads];
  for (std::uint32_t i = 0; i < pending_loads.load_count(); ++i) {
    loaded_before[i] = pending_loads.load(i).texture->data_loaded();
  }

  // All ranges of the draw in one request; when that fails, each texture
  // on its own, so that one bad range does not keep the others unloaded.
  if (pending_loads.range_count() &&
      !shared_memory_.RequestRanges(pending_loads.ranges(), pending_loads.range_count())) {
    for (std::uint32_t i = 0; i < pending_loads.load_count(); ++i) {
      // Requests this texture's own ranges again and commits only if that works; a texture that
      // fails stays outdated.
      LoadTextureData(*pending_loads.load(i).texture);
    }
  } else {
    for (std::uint32_t i = 0; i < pending_loads.load_count(); ++i) {
      const PendingTextureLoad& load = pending_loads.load(i);
      DebugLogTeamProfileBackgroundTextureCandidate("commit-load", kNoFetchIndex, load.texture);
      CommitPreparedTextureLoad(load);
    }
  }

  for (std::uint32_t i = 0; i < pending_loads.load_count(); ++i) {
    const Texture* texture = pending_loads.load(i).texture;
    if (loaded_before[i] || !texture->data_loaded()) continue;
    // All bindings are searched, because the pending list holds a texture once however many
    // bindings share it.
    for (std::uint32_t index = 0; index < kFetchConstantCount; ++index) {
      const Binding& binding = texture_bindings_[index];
      if (binding.key.is_valid &&
          (binding.texture == texture || binding.texture_signed == texture)) {
        bindings_changed |= std::uint32_t(1) << index;
      }
    }
  }

  if (bindings_changed) {
    // Goes up with each set of changes, here and in ResetTextureBindings, so comparing two values
    // shows whether the bindings changed in between.
    ++texture_bindings_revision_;
    UpdateTextureBindingsImpl(bindings_changed);
  }
  DebugLogScaledTextureBindings(used_texture_mask);
}

// Sends each of the four 3-bit guest selectors through the host format's own swizzle. The identity
// 0x688, which selects 0, 1, 2, 3, gives back the host format swizzle as it is; a guest selector
// of 2 takes that swizzle's third field.
std::uint32_t TextureCache::GuestToHostSwizzle(std::uint32_t guest_swizzle,
                                               std::uint32_t host_format_swizzle) {
  std::uint32_t host_swizzle = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t selector = (guest_swizzle >> (3 * i)) & 7;
    // 4 and 6 are the constant 0, 5 and 7 the constant 1.
    const std::uint32_t host_selector =
        selector >= 4 ? (selector & 5) : (host_format_swizzle >> (3 * selector)) & 7;
    host_swizzle |= host_selector << (3 * i);
  }
  return host_swizzle;
}

// Bindings first, since they point at the textures being destroyed.
void TextureCache::DestroyAllTextures(bool from_destructor) {
  ResetTextureBindings(from_destructor);
  textures_.clear();
}

// Returns a mask of the bindings that really were valid, so callers can tell whether anything
// changed and tell the backend of just those.
std::uint32_t TextureCache::UnbindValidBindings() {
  std::uint32_t unbound = 0;
  for (std::uint32_t i = 0; i < kFetchConstantCount; ++i) {
    Binding& binding = texture_bindings_[i];
    if (binding.key.is_valid) {
      binding.Reset();
      unbound |= std::uint32_t(1) << i;
    }
  }
  return unbound;
}

void TextureCache::ResetTextureBindings(bool from_destructor) {
  const std::uint32_t unbound = UnbindValidBindings();
  // Invalid bindings stay in sync: they hold no texture, so a memory write gives them nothing to
  // reload.
  texture_bindings_in_sync_ &= ~unbound;
  if (!unbound) {
    return;
  }
  ++texture_bindings_revision_;
  // During the base destructor the derived backend has already been destroyed, so there is nobody
  // left to tell.
  if (!from_destructor) {
    UpdateTextureBindingsImpl(unbound);
  }
}

// Decodes a fetch constant into a key and, if asked, the component signs. The outputs are cleared
// first, so each early return leaves an invalid key and zero signs, which RequestTextures treats
// as nothing bound.
void TextureCache::BindingInfoFromFetchConstant(const xenos::pl_gpu_texture_fetch_t& fetch,
                                                TextureKey& key_out, std::uint8_t* signs_out) {
  key_out.MakeInvalid();
  if (signs_out) {
    *signs_out = 0;
  }
  switch (fetch.type()) {
    case 2:
      break;
    case 0:
      // Type 0 is decoded like type 2 when the flag allows it; otherwise it is logged and refused,
      // as the other types always are.
      if (QEL_FLAG(gpu_allow_invalid_fetch_constants)) {
        break;
      }
      QEL_LOG_WARN(log::gpu(),
                   "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) has "
                   "\"invalid\" type! This is incorrect behavior, but you can try bypassing this "
                   "by launching Pellin with --gpu_allow_invalid_fetch_constants=true.",
                   fetch.dword_0, fetch.dword_1, fetch.dword_2, fetch.dword_3, fetch.dword_4,
                   fetch.dword_5);
      return;
    default:
      QEL_LOG_WARN(log::gpu(),
                   "Texture fetch constant ({:08X} {:08X} {:08X} {:08X} {:08X} {:08X}) is "
                   "completely invalid!",
                   fetch.dword_0, fetch.dword_1, fetch.dword_2, fetch.dword_3, fetch.dword_4,
                   fetch.dword_5);
      return;
  }

  std::uint32_t width_minus_1, height_minus_1, depth_or_array_size_minus_1;
  std::uint32_t base_page, mip_page, mip_max_level;
  texture_util::GetSubresourcesFromFetchConstant(fetch, &width_minus_1, &height_minus_1,
                                                 &depth_or_array_size_minus_1, &base_page,
                                                 &mip_page, nullptr, &mip_max_level);
  // With neither a base nor a mip address there is no memory to load from. One of the two is
  // enough.
  if (!base_page && !mip_page) {
    return;
  }

  const xenos::DataDimension dimension = fetch.dimension();
  if (dimension == xenos::DataDimension::k1D) {
    // Collects the result instead of returning at once, so that several faults of one constant are
    // all logged. The packed mip test comes last and can return directly.
    bool unusable = false;
    if (width_minus_1 > 8191) {
      QEL_LOG_ERROR(log::gpu(),
                    "1D texture is too wide ({}) - ignoring! Report the game to Pellin developers",
                    width_minus_1 + 1);
      unusable = true;
    }
    if (fetch.tiled()) {
      QEL_LOG_ERROR(log::gpu(),
                    "1D texture has tiling enabled in the fetch constant, but this appears to be "
                    "completely wrong - ignoring! Report the game to Pellin developers");
      unusable = true;
    }
    if (fetch.packed_mips()) {
      QEL_LOG_ERROR(log::gpu(),
                    "1D texture has packed mips enabled in the fetch constant, but this appears "
                    "to be completely wrong - ignoring! Report the game to Pellin developers");
      return;
    }
    if (unusable) {
      return;
    }
  }

  // The faces of a cube are squares: no host can make one of another shape.
  if (dimension == xenos::DataDimension::kCube && width_minus_1 != height_minus_1) {
    QEL_LOG_ERROR(log::gpu(), "Cube texture of {}x{} faces is not square - ignoring",
                  width_minus_1 + 1, height_minus_1 + 1);
    return;
  }

  // From here on nothing fails. Swizzle and signs are left out of the key, so bindings that differ
  // only in those can share a texture.
  key_out.base_page = base_page;
  key_out.dimension = std::uint32_t(dimension);
  // Sizes are stored less one: a width of 1280 is 1279 here.
  key_out.width_minus_1 = width_minus_1;
  key_out.height_minus_1 = height_minus_1;
  key_out.tiled = fetch.tiled();
  key_out.packed_mips = fetch.packed_mips();
  key_out.mip_page = mip_page;
  key_out.depth_or_array_size_minus_1 = depth_or_array_size_minus_1;
  key_out.pitch = fetch.pitch();
  key_out.mip_max_level = mip_max_level;
  key_out.format = RemapGuestFormat(fetch.format());
  key_out.endianness = std::uint32_t(fetch.endianness());
  key_out.is_valid = 1;
  if (signs_out) {
    *signs_out = texture_util::SwizzleSigns(fetch);
  }
}

// Works out which levels to load and which stored levels they are read from. These differ once
// levels are packed, because all levels from packed_level on share one stored level. Returns false
// when there is nothing to load, as for mips of a texture that has only a base.
bool TextureCache::GetLoadLevels(const TextureKey& key, std::uint32_t packed_level, bool load_base,
                                 bool load_mips, LoadLevels& levels_out) {
  const std::uint32_t level_first = load_base ? 0 : 1;
  const std::uint32_t level_last = load_mips ? key.mip_max_level : 0;
  if (level_first > level_last) return false;
  levels_out.level_first = level_first;
  levels_out.level_last = level_last;
  // When even the base is packed, base and mips still lie in separate places, so they are stored
  // levels 0 and 1. Loading only the mips of a texture with a last level of 4 gives levels 1 to 4,
  // all from stored level 1.
  if (packed_level == 0) {
    levels_out.stored_first = level_first;
    levels_out.stored_last = level_last ? 1 : 0;
  } else {
    // With a last level of 8 and packed level 5, a full load covers levels 0 to 8 but reads only
    // stored levels 0 to 5.
    levels_out.stored_first = std::min(level_first, packed_level);
    levels_out.stored_last = std::min(level_last, packed_level);
  }
  return true;
}

// Takes the key by value, since scaling and size limits may change it before the lookup; the
// caller's key stays as the guest gave it. Null means that the host cannot hold the texture or
// that its creation failed.
TextureCache::Texture* TextureCache::FindOrCreateTexture(TextureKey key) {
  if (IsDrawResolutionScaled() && key.tiled && IsScaledResolveSupportedForFormat(key)) {
    const texture_util::TextureGuestLayout layout = key.GetGuestLayout();
    // The scaled copy of guest memory ends where guest memory ends: a
    // texture running past it is loaded unscaled.
    const bool inside_guest_memory =
        !RangeRunsPastGuestMemory(key.GetBaseAddress(), layout.base.level_data_bytes) &&
        !RangeRunsPastGuestMemory(key.GetMipAddress(), layout.mips_total_bytes);
    // Scaled data in either the base or the mips makes the whole texture scaled. A part without
    // bytes is not asked about.
    if (inside_guest_memory &&
        ((layout.base.level_data_bytes &&
          IsRangeScaledResolved(key.GetBaseAddress(), layout.base.level_data_bytes)) ||
         (layout.mips_total_bytes &&
          IsRangeScaledResolved(key.GetMipAddress(), layout.mips_total_bytes)))) {
      key.scaled_resolve = 1;
    }
  }

  // Too big for the host: first without scaling, then level 1 in place of
  // the base, as long as there are levels to fall back to.
  const xenos::DataDimension dimension = key.GetDimension();
  const std::uint64_t size_limit = GetMaxHostTextureWidthHeight(dimension);
  const std::uint32_t depth_limit = GetMaxHostTextureDepthOrArraySize(dimension);
  // Each pass gives up one thing and tests again. If the limit is 4096 and the scale 2, a scaled
  // texture 3000 wide would need 6000, so scaling is dropped and 3000 fits on the second pass.
  for (;;) {
    const std::uint64_t scale_x = key.scaled_resolve ? draw_resolution_scale_x_ : 1;
    const std::uint64_t scale_y = key.scaled_resolve ? draw_resolution_scale_y_ : 1;
    const bool size_too_big =
        size_limit < scale_y * key.GetHeight() || size_limit < scale_x * key.GetWidth();
    // Compares the size less one, so a depth equal to the limit still fits.
    const bool depth_too_big = key.depth_or_array_size_minus_1 >= depth_limit;
    if (!size_too_big && !depth_too_big) {
      break;
    }
    if (key.scaled_resolve) {
      key.scaled_resolve = 0;
      continue;
    }
    // Smaller levels of an array have just as many layers, so only a 3D texture can get under the
    // depth limit this way.
    if (!size_too_big && dimension != xenos::DataDimension::k3D) {
      return nullptr;
    }
    // Level 1 can stand in only if the texture has levels past the base and an address for them.
    if (!key.mip_page || !key.mip_max_level) {
      return nullptr;
    }
    const std::uint32_t width = std::max(key.GetWidth() >> 1, 1u);
    const std::uint32_t height = std::max(key.GetHeight() >> 1, 1u);
    const std::uint32_t depth = dimension == xenos::DataDimension::k3D
                                    ? std::max(key.GetDepthOrArraySize() >> 1, 1u)
                                    : key.GetDepthOrArraySize();
    if (width == key.GetWidth() && height == key.GetHeight() &&
        depth == key.GetDepthOrArraySize()) {
      return nullptr;
    }
    // Taken from the full width, so it has to come before the key's sizes are halved.
    const std::uint32_t pitch = GetLevel1Pitch(key.GetWidth(), *FormatInfo::Get(key.format),
                                               key.tiled != 0);
    if (pitch > 511) {
      return nullptr;
    }
    key.width_minus_1 = width - 1;
    key.height_minus_1 = height - 1;
    key.depth_or_array_size_minus_1 = depth - 1;
    // The key now describes level 1 as a texture with no further levels. With mip_page at 0, a
    // second fallback is refused above, so the loop ends even if level 1 is also too big.
    key.base_page = key.mip_page;
    key.mip_page = 0;
    key.packed_mips = 0;
    key.mip_max_level = 0;
    key.pitch = pitch;
  }

  // Looked up only after all changes to the key, so guest textures that end in the same host form
  // share one texture.
  auto found = textures_.find(key);
  if (found != textures_.end()) {
    DebugLogTeamProfileBackgroundTextureCandidate("reuse", kNoFetchIndex, found->second.get());
    return found->second.get();
  }
  // A failed creation leaves nothing in the map, so a later request under the same key tries
  // again.
  std::unique_ptr<Texture> created = CreateTexture(key);
  if (!created) {
    key.LogAction("Failed to create");
    return nullptr;
  }
  Texture* texture = created.get();
  textures_.emplace(key, std::move(created));
  texture->LogAction("Created");
  if (texture->RunsPastGuestMemory()) {
    QEL_LOG_WARN(log::gpu(),
                 "{}x{}x{} {} {} texture with base at 0x{:08X} (size 0x{:08X}) and mips at "
                 "0x{:08X} (size 0x{:08X}) runs past the end of guest memory; what lies beyond "
                 "reads as zeros",
                 key.GetWidth(), key.GetHeight(), key.GetDepthOrArraySize(),
                 TextureKey::GetLogDimensionName(key.GetDimension()),
                 FormatInfo::Get(key.format)->name, key.GetBaseAddress(),
                 texture->GetGuestBaseSize(), key.GetMipAddress(), texture->GetGuestMipsSize());
  }
  DebugLogTeamProfileBackgroundTextureCandidate("create", kNoFetchIndex, texture);
  return texture;
}

// Trims a range to guest memory. One that starts 0x1000 bytes before the end and asks for 0x3000
// gets 0x1000; one that starts at or past the end gets length 0 and no wrapped difference.
SharedMemory::Range TextureCache::RangeInsideGuestMemory(std::uint32_t start,
                                                         std::uint32_t length) {
  if (start >= SharedMemory::kBufferSize) return {start, 0};
  return {start, std::min(length, SharedMemory::kBufferSize - start)};
}

// Fills in which parts need loading and the memory they need, up to two ranges, so ranges_out
// needs room for two. When it returns false at the first test, the outputs have not been written.
bool TextureCache::GetOutdatedParts(Texture& texture, PendingTextureLoad& load_out,
                                    Range* ranges_out, std::uint32_t& range_count_out) const {
  // Read without the lock, so a texture that is up to date costs no locking.
  const std::uint32_t outdated_bits = texture.outdated_bits();
  if (!outdated_bits) {
    return false;
  }
  load_out.texture = &texture;
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    // Both the earlier bits and the flag under the lock have to agree. A part that turned outdated
    // in between is left for a later request.
    load_out.load_base = texture.base_outdated_ && (outdated_bits & 1);
    load_out.load_mips = texture.mips_outdated_ && (outdated_bits & 2);
  }
  range_count_out = 0;
  if (load_out.load_base) {
    // Rounded up to 16 bytes before the trimming, so that the rounding cannot carry the range past
    // the end: 0x1001 bytes become 0x1010.
    ranges_out[range_count_out++] = RangeInsideGuestMemory(
        texture.key().GetBaseAddress(), RoundUp(texture.GetGuestBaseSize(), 16u));
  }
  if (load_out.load_mips) {
    ranges_out[range_count_out++] = RangeInsideGuestMemory(
        texture.key().GetMipAddress(), RoundUp(texture.GetGuestMipsSize(), 16u));
  }
  return range_count_out != 0;
}

// False covers three cases: nothing outdated, already pending, and no room. RequestTextures
// ignores the result, because none of them should stop the draw.
bool TextureCache::PrepareTextureLoad(Texture& texture, PendingTextureLoads& loads) {
  PendingTextureLoad load;
  Range ranges[2];
  std::uint32_t range_count;
  if (!GetOutdatedParts(texture, load, ranges, range_count)) {
    return false;
  }
  // A load that does not fit stays outdated until its binding is requested
  // again, at the latest after the next frame's binding reset.
  return loads.Add(load, ranges, range_count) == PendingTextureLoads::AddResult::kAdded;
}

// Loads one texture by itself, in the order that the commit depends on: find the outdated parts,
// make their memory resident, then load. True also when nothing was outdated.
bool TextureCache::LoadTextureData(Texture& texture) {
  PendingTextureLoad load;
  Range ranges[2];
  std::uint32_t range_count;
  if (!GetOutdatedParts(texture, load, ranges, range_count)) {
    return true;
  }
  if (!shared_memory_.RequestRanges(ranges, range_count)) {
    return false;
  }
  DebugLogTeamProfileBackgroundTextureCandidate("load", kNoFetchIndex, &texture);
  return CommitPreparedTextureLoad(load);
}

// Expects the ranges of the load to have been requested already. On each failure it returns before
// the flags are touched, so the texture stays outdated and can be tried again.
bool TextureCache::CommitPreparedTextureLoad(const PendingTextureLoad& load) {
  Texture& texture = *load.texture;
  if (!load.load_base && !load.load_mips) {
    return true;
  }
  const TextureKey& key = texture.key();
  if (key.scaled_resolve) {
    if (load.load_base &&
        !EnsureScaledResolveMemoryCommitted(key.GetBaseAddress(), texture.GetGuestBaseSize(), 4)) {
      return false;
    }
    if (load.load_mips &&
        !EnsureScaledResolveMemoryCommitted(key.GetMipAddress(), texture.GetGuestMipsSize(), 4)) {
      return false;
    }
  }
  if (!LoadTextureDataFromResidentMemoryImpl(texture, load.load_base, load.load_mips)) {
    return false;
  }
  {
    auto global_lock = thread::global_critical_region::AcquireDirect();
    // Only the parts that were loaded are cleared and watched.
    texture.MakeUpToDateAndWatch(global_lock, load.load_base, load.load_mips);
  }
  // Adds up over several loads. If both parts have data and only the base has come in, the mask is
  // 1 of 3 and the texture does not yet count as loaded; once the mips follow, it does.
  texture.parts_loaded_ |= (load.load_base ? 1u : 0u) | (load.load_mips ? 2u : 0u);
  if ((texture.parts_loaded_ & texture.parts_with_data_) == texture.parts_with_data_) {
    // Stays set when a part later turns outdated, so a reload is not taken for a first load in
    // RequestTextures.
    texture.data_loaded_ = true;
  }
  texture.LogAction("Loaded");
  DebugLogTeamProfileBackgroundTextureCandidate("loaded", kNoFetchIndex, &texture);
  return true;
}

void TextureCache::UpdateTexturesTotalHostMemoryUsage(std::uint64_t add, std::uint64_t subtract) {
  // The amount taken off must have been counted before, or the unsigned total would wrap and
  // eviction would see a huge figure.
  textures_total_host_memory_usage_ = textures_total_host_memory_usage_ + add - subtract;
}

}  // namespace qel::graphics
