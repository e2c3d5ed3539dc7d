/*
 * Tracks which render target owns which EDRAM tiles, and works out what must be copied when
 * ownership moves. Update turns register state into up to five slots, depth first and then four
 * colours, gets a target for each used slot on the host path, and passes the tile spans to
 * ChangeOwnership, which edits the shared range map and appends transfers. InitializeCommon must
 * run first, because an empty map makes ownership calls do nothing. Transfer::GetRangeRectangles
 * later turns a tile range into pixel rectangles. A revision counter lets Update skip repeated
 * work when neither its inputs nor the tracked state have changed.
 */
#include "graphics/pipeline/render_target/cache.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

#include "qel/core/logging.h"

QEL_DEFINE_BOOL(mrt_edram_used_range_clamp_to_min, true, "GPU",
                "Clamp MRT EDRAM used range to minimum");
QEL_DEFINE_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend, true, "GPU",
                "Execute unclipped draw VS on CPU for PSI render backend");
QEL_DEFINE_BOOL(snorm16_render_target_full_range, true, "GPU",
                "Use full range for SNORM16 render targets");
QEL_DEFINE_BOOL(direct_host_resolve, true, "GPU",
                "Resolve from host render targets directly to shared memory when possible");

namespace qel::graphics {

namespace {

// Tile addresses wrap at this count, so a span that runs past the end continues from tile 0.
constexpr std::uint32_t kTiles = RenderTargetCache::kEdramTileCount;

bool IsColorFormat64bpp(std::uint32_t guest_format) {
  return guest_format == 5 || guest_format == 7 || guest_format == 15;
}

// The one or two absolute parts of a span.
struct SpanParts {
  std::uint32_t start[2];
  std::uint32_t end[2];
  std::uint32_t count = 0;
};

// Splits a wrapping span into ascending pieces with exclusive ends. A start of kTiles - 10 with 30
// tiles gives [kTiles - 10, kTiles) and [0, 20). A zero count gives no parts.
SpanParts GetSpanParts(std::uint32_t base_tiles, std::uint32_t start_tiles_base_relative,
                       std::uint32_t tile_count) {
  SpanParts parts;
  if (!tile_count) return parts;
  const std::uint32_t s = (base_tiles + start_tiles_base_relative) % kTiles;
  parts.start[0] = s;
  parts.end[0] = std::min(s + tile_count, kTiles);
  parts.count = 1;
  if (s + tile_count > kTiles) {
    parts.start[1] = 0;
    // Capping the second part at s keeps a span longer than the whole EDRAM from visiting a tile
    // twice. With s at 0 this part is empty, and loops that test against its end simply skip it.
    parts.end[1] = std::min(s, s + tile_count - kTiles);
    parts.count = 2;
  }
  return parts;
}

}  // namespace

const char* RenderTargetCache::RenderTargetKey::GetFormatName() const {
  return is_depth ? xenos::GetDepthRenderTargetFormatName(
                        xenos::DepthRenderTargetFormat(resource_format))
                  : xenos::GetColorRenderTargetFormatName(
                        xenos::ColorRenderTargetFormat(resource_format));
}

// Pitch is stored as if for 32 bits per pixel, so a 64bpp target shows twice the stored number of
// tiles. The sample count is a shift: 0, 1 and 2 print as 1, 2 and 4.
std::string RenderTargetCache::RenderTargetKey::GetDebugName() const {
  return fmt::format("RT @ {}t, <{}t>, {}xMSAA, {}", std::uint32_t(base_tiles),
                     std::uint32_t(pitch_tiles_at_32bpp) << (is_64bpp() ? 1 : 0),
                     1u << msaa_samples, GetFormatName());
}

RenderTargetCache::RenderTargetCache(const RegisterFile& register_file,
                                     const memory::Memory& memory, TraceWriter* trace_writer,
                                     std::uint32_t draw_resolution_scale_x,
                                     std::uint32_t draw_resolution_scale_y)
    : register_file_(register_file),
      draw_resolution_scale_x_(std::max(draw_resolution_scale_x, 1u)),
      draw_resolution_scale_y_(std::max(draw_resolution_scale_y, 1u)),
      draw_extent_estimator_(register_file, memory, trace_writer) {}

RenderTargetCache::~RenderTargetCache() { DestroyAllRenderTargets(true); }

void RenderTargetCache::InitializeCommon() { ResetOwnership(RenderTargetKey()); }

void RenderTargetCache::ShutdownCommon() { DestroyAllRenderTargets(true); }

// Restores the map to one range over the whole EDRAM. From here on the ranges stay contiguous,
// sorted by start tile, and begin at tile 0. Lookups with std::prev(upper_bound(x)) depend on
// that: without a range at 0, std::prev could step before the beginning. A zero key means that
// nobody owns the tiles.
void RenderTargetCache::ResetOwnership(RenderTargetKey owner) {
  StateChanged();
  ownership_ranges_.clear();
  ownership_ranges_.emplace(0, OwnershipRange{kTiles, owner, {}, {}});
}

// Clears the raw pointers to a target that is about to be deleted. Losing an accumulated target
// also invalidates that set, so the next Update that uses any slot rebuilds it instead of matching
// against a set with a hole.
void RenderTargetCache::ForgetBoundRenderTarget(const RenderTarget* render_target) {
  StateChanged();
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    if (update_render_targets_[i] == render_target) update_render_targets_[i] = nullptr;
    if (accumulated_render_targets_[i] == render_target) {
      accumulated_render_targets_[i] = nullptr;
      accumulated_render_targets_valid_ = false;
    }
  }
}

// On shutdown the map stays empty, which turns later ownership calls into no-ops. Otherwise it
// goes back to a single unowned range, so no range names a deleted target. Running it twice is
// harmless, since the second call finds no targets left.
void RenderTargetCache::DestroyAllRenderTargets(bool shutting_down) {
  StateChanged();
  ownership_ranges_.clear();
  if (!shutting_down) {
    ResetOwnership(RenderTargetKey());
  }
  for (auto& [key, render_target] : render_targets_) {
    if (render_target) {
      ForgetBoundRenderTarget(render_target);
      delete render_target;
    }
  }
  render_targets_.clear();
}

// Deletes the targets that no ownership range names. Those still named as owner, or as either host
// depth owner, hold contents that a later transfer may read, so they stay.
void RenderTargetCache::ClearCache() {
  if (render_targets_.empty()) {
    return;
  }
  StateChanged();
  std::unordered_set<std::uint32_t> referenced;
  for (const auto& [start, range] : ownership_ranges_) {
    for (RenderTargetKey key :
         {range.owner, range.depth_unorm24_owner, range.depth_float24_owner}) {
      if (key.key) referenced.insert(key.key);
    }
  }
  for (auto it = render_targets_.begin(); it != render_targets_.end();) {
    // A null entry records a failed creation. Dropping it lets GetOrCreateRenderTarget try that
    // key again.
    if (it->second == nullptr) {
      it = render_targets_.erase(it);
    } else if (!referenced.count(it->first.key)) {
      ForgetBoundRenderTarget(it->second);
      delete it->second;
      it = render_targets_.erase(it);
    } else {
      ++it;
    }
  }
}

void RenderTargetCache::BeginFrame() {
  StateChanged();
  accumulated_render_targets_valid_ = false;
}

// Gives the height in guest pixels, without resolution scale: the tile rows that fit the host
// limit, capped by the rows needed to cover the EDRAM at this pitch. With MSAA a tile row covers 8
// pixels instead of 16, so 45 rows mean 360 pixels rather than 720.
std::uint32_t RenderTargetCache::GetRenderTargetHeight(std::uint32_t pitch_tiles_at_32bpp,
                                                       xenos::MsaaSamples msaa_samples) const {
  if (!pitch_tiles_at_32bpp) {
    return 0;
  }
  const bool msaa = msaa_samples != xenos::MsaaSamples::k1X;
  const std::uint32_t host_rows =
      (std::min(GetMaxRenderTargetHeight(), kMaxSurfacePitch * draw_resolution_scale_y_) *
       (msaa ? 2 : 1)) /
      (kEdramTileHeightSamples * draw_resolution_scale_y_);
  const std::uint32_t rows =
      std::min(host_rows, (kTiles + pitch_tiles_at_32bpp - 1) / pitch_tiles_at_32bpp);
  return rows * (msaa ? 8 : 16);
}

// Folds guest formats that share host storage into one value. Since the result goes into the key,
// switching between such formats at the same base, pitch and sample count finds the same target
// and needs no ownership transfer.
std::uint32_t RenderTargetCache::GetHostColorResourceFormat(
    xenos::ColorRenderTargetFormat format) const {
  switch (std::uint32_t(format)) {
    case 1:
      return IsGammaFormatHostStorageSeparate() ? 1 : 0;
    case 10:
      return 2;
    case 12:
      return 3;
    default:
      return std::uint32_t(format);
  }
}

// Returns null if creation failed. The failure is cached too, so later calls with the same key
// return null at once and do not repeat the attempt or the log message.
RenderTargetCache::RenderTarget* RenderTargetCache::GetOrCreateRenderTarget(RenderTargetKey key) {
  auto found = render_targets_.find(key);
  if (found != render_targets_.end()) {
    return found->second;
  }
  StateChanged();
  RenderTarget* render_target = CreateRenderTarget(key);
  const std::uint32_t width = key.GetWidth();
  const std::uint32_t height =
      GetRenderTargetHeight(key.pitch_tiles_at_32bpp, xenos::MsaaSamples(key.msaa_samples));
  if (render_target) {
    QEL_LOG_DEBUG(log::gpu(),
                  "Created a {}x{} {}xMSAA {} render target with guest format {} at EDRAM base {}",
                  width, height, 1u << key.msaa_samples, key.is_depth ? "depth" : "color",
                  std::uint32_t(key.resource_format), std::uint32_t(key.base_tiles));
  } else {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to create a {}x{} {}xMSAA {} render target with guest format {} at EDRAM "
                  "base {}",
                  width, height, 1u << key.msaa_samples, key.is_depth ? "depth" : "color",
                  std::uint32_t(key.resource_format), std::uint32_t(key.base_tiles));
  }
  render_targets_.emplace(key, render_target);
  return render_target;
}

// Must come after all the changes an Update makes. The revision saved here then includes that
// Update's own ownership edits, which would otherwise block reuse by the next identical draw.
void RenderTargetCache::RememberUpdate(const UpdateInputs& inputs, std::uint32_t used_count,
                                       std::uint32_t estimate) {
  last_update_valid_ = update_reuse_enabled_;
  last_update_revision_ = state_revision_;
  last_update_inputs_ = inputs;
  last_update_used_count_ = used_count;
  last_update_estimate_ = estimate;
}

// Returns false for a guest setup that cannot be represented or a target that cannot be created.
// Both are detected before any ownership changes, so a failed call leaves the range map as it was.
bool RenderTargetCache::Update(bool is_rasterization_done, std::uint32_t normalized_depth_control,
                               std::uint32_t normalized_color_mask, const Shader& vertex_shader) {
  const Path path = GetPath();
  static const Register kColorInfo[4] = {RB_COLOR_INFO, RB_COLOR1_INFO, RB_COLOR2_INFO,
                                         RB_COLOR3_INFO};
  // Anything that can alter the result, apart from the extent estimate, has to be in this
  // structure, because comparing it is what decides on reuse. A new setting read further down
  // needs a field or a flag bit here.
  UpdateInputs inputs;
  inputs.surface_info = register_file_[RB_SURFACE_INFO];
  inputs.depth_info = register_file_[RB_DEPTH_INFO];
  for (std::uint32_t i = 0; i < 4; ++i) inputs.color_info[i] = register_file_[kColorInfo[i]];
  inputs.normalized_depth_control = normalized_depth_control & 0b11;
  inputs.normalized_color_mask = normalized_color_mask;
  // The width limit is checked only on the host path, so a constant 0 on the other path keeps it
  // from affecting the comparison.
  inputs.max_width = path == Path::kHostRenderTargets ? GetMaxRenderTargetWidth() : 0;
  inputs.max_height = GetMaxRenderTargetHeight();
  inputs.flags = std::uint32_t(path) | (is_rasterization_done ? 2u : 0u) |
                 (IsGammaFormatHostStorageSeparate() ? 4u : 0u) |
                 (QEL_FLAG(mrt_edram_used_range_clamp_to_min) ? 8u : 0u);
  const bool try_vertex_max_y =
      path == Path::kPixelShaderInterlock
          ? bool(QEL_FLAG(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend))
          : true;

  // The same inputs over the same ownership and targets as the previous
  // successful Update: doing it again would bind the same targets, keep the
  // accumulated set and change no ownership, so transfer nothing.
  bool estimate_known = false;
  std::uint32_t estimate = 0;
  if (last_update_valid_ && last_update_revision_ == state_revision_ &&
      inputs == last_update_inputs_) {
    // The estimate is not covered by the inputs, so it is computed again before reuse is allowed.
    // When the last Update used no slots, the estimate played no part and can be skipped.
    if (last_update_used_count_) {
      estimate = draw_extent_estimator_.EstimateMaxY(try_vertex_max_y, vertex_shader);
      estimate_known = true;
    }
    if (!last_update_used_count_ || estimate == last_update_estimate_) {
      if (path == Path::kHostRenderTargets) {
        // The lists still hold the transfers of the earlier Update. Leaving them would report the
        // same copies again for this draw.
        for (std::vector<Transfer>& transfers : update_transfers_) transfers.clear();
      }
      ++update_reuse_count_;
      return true;
    }
  }
  // Cleared before the checks below, so a return with false leaves nothing for the next call to
  // reuse.
  last_update_valid_ = false;

  const std::uint32_t surface_info = inputs.surface_info;
  const std::uint32_t msaa_value = (surface_info >> 16) & 3;
  const std::uint32_t surface_pitch = surface_info & 0x3FFF;
  if (msaa_value == 3) {
    QEL_LOG_ERROR(log::gpu(), "{}x MSAA requested by the guest, Xenos only supports up to 4x", 8);
    return false;
  }
  const auto msaa = xenos::MsaaSamples(msaa_value);
  if (surface_pitch == 0) {
    // A zero pitch is not an error, but it must not reach the slots: it would give keys with a
    // pitch of 0 and a division by zero in the height calculation.
    is_rasterization_done = false;
  } else if (surface_pitch > kMaxSurfacePitch) {
    QEL_LOG_ERROR(log::gpu(),
                  "Surface pitch {} larger than the maximum texture width {} specified by the "
                  "guest",
                  surface_pitch, kMaxSurfacePitch);
    return false;
  }
  const bool msaa_4x = msaa == xenos::MsaaSamples::k4X;
  // Only 4X doubles the samples across; 2X adds rows alone. With 80-sample tiles, a pitch of 1280
  // takes 16 tiles at 1X or 2X and 32 at 4X.
  const std::uint32_t pitch_tiles =
      ((surface_pitch << (msaa_4x ? 1 : 0)) + kEdramTileWidthSamples - 1) / kEdramTileWidthSamples;
  if (path == Path::kHostRenderTargets) {
    // Tile rounding can make the host target wider than the guest pitch, so the limit is tested on
    // the rounded width. At 1X a pitch of 1300 becomes 17 tiles, or 1360 pixels before scaling.
    const std::uint32_t width = (msaa_4x ? 40 : 80) * pitch_tiles * draw_resolution_scale_x_;
    if (width > inputs.max_width) {
      QEL_LOG_ERROR(log::gpu(),
                    "Surface pitch aligned to EDRAM tiles and resolution-scaled {} larger than "
                    "the maximum host render target width {}",
                    width, inputs.max_width);
      return false;
    }
  }

  // The used slots: base tiles, resource format, 64 bits per sample.
  struct Slot {
    std::uint32_t index;
    std::uint32_t base;
    std::uint32_t resource_format;
    bool is_64bpp;
  };
  bool used[kSlotCount] = {};
  Slot slots[kSlotCount] = {};
  if (is_rasterization_done) {
    if (normalized_depth_control & 0b11) {
      const std::uint32_t depth_info = inputs.depth_info;
      used[0] = true;
      slots[0] = {0, depth_info & 0x7FF,
                  path == Path::kHostRenderTargets ? (depth_info >> 16) & 1 : 0u, false};
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
      // The mask holds four bits per colour target; a target with none of its bits set takes no
      // slot.
      if (!((normalized_color_mask >> (4 * i)) & 0xF)) continue;
      const std::uint32_t color_info = inputs.color_info[i];
      const std::uint32_t guest_format = (color_info >> 16) & 0xF;
      const bool is_64bpp = IsColorFormat64bpp(guest_format);
      std::uint32_t resource_format;
      if (path == Path::kPixelShaderInterlock) {
        // Only the sample size matters on the interlock path, so all 64bpp formats share one value
        // and all others share another. Switching within a group keeps the same owner and asks for
        // no barrier.
        resource_format = is_64bpp ? 5 : 0;
      } else {
        resource_format = GetHostColorResourceFormat(xenos::ColorRenderTargetFormat(guest_format));
      }
      used[1 + i] = true;
      slots[1 + i] = {1 + i, color_info & 0x7FF, resource_format, is_64bpp};
    }
    // An earlier colour target wins over a later one and over depth.
    for (std::uint32_t i = 1; i < kSlotCount; ++i) {
      if (!used[i]) continue;
      for (std::uint32_t j = 0; j < kSlotCount; ++j) {
        if ((j == 0 || j > i) && used[j] && slots[j].base == slots[i].base) used[j] = false;
      }
    }
  }

  if (path == Path::kHostRenderTargets) {
    for (std::vector<Transfer>& transfers : update_transfers_) transfers.clear();
  }
  Slot ordered[kSlotCount];
  std::uint32_t used_count = 0;
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    if (used[i]) ordered[used_count++] = slots[i];
  }

  if (used_count == 0) {
    std::fill(std::begin(update_render_targets_), std::end(update_render_targets_), nullptr);
    // A draw that uses no slots keeps the accumulated set as long as its pitch and sample count
    // still match, so the next normal draw may continue with it.
    bool keep = accumulated_render_targets_valid_;
    for (RenderTarget* accumulated : accumulated_render_targets_) {
      if (accumulated && (accumulated->key().pitch_tiles_at_32bpp != pitch_tiles ||
                          accumulated->key().msaa_samples != msaa_value)) {
        keep = false;
      }
    }
    if (!keep) {
      std::fill(std::begin(accumulated_render_targets_), std::end(accumulated_render_targets_),
                nullptr);
      accumulated_render_targets_valid_ = false;
    }
    RememberUpdate(inputs, 0, 0);
    return true;
  }

  if (!estimate_known) {
    estimate = draw_extent_estimator_.EstimateMaxY(try_vertex_max_y, vertex_shader);
  }
  const bool msaa_rows = msaa != xenos::MsaaSamples::k1X;
  // The estimate can only shrink the claimed area. At 1X with 16 tiles of pitch and an estimate of
  // 720, this is 45 tile rows, or 720 tiles. Claiming fewer tiles leaves the contents below the
  // draw with their current owner.
  const std::uint32_t used_height = std::min(GetRenderTargetHeight(pitch_tiles, msaa), estimate);
  const std::uint32_t used_tiles =
      ((used_height << (msaa_rows ? 1 : 0)) + kEdramTileHeightSamples - 1) /
      kEdramTileHeightSamples * pitch_tiles;

  // By base, equal bases keeping slot order: an insertion sort of at most
  // five slots, which unlike std::stable_sort takes no heap buffer per draw.
  for (std::uint32_t i = 1; i < used_count; ++i) {
    const Slot slot = ordered[i];
    std::uint32_t j = i;
    for (; j && ordered[j - 1].base > slot.base; --j) ordered[j] = ordered[j - 1];
    ordered[j] = slot;
  }
  // The last slot is measured around the wrap to the first one. A lone slot is therefore its own
  // neighbour and may use the whole EDRAM.
  auto next_base = [&](std::uint32_t i) {
    return i + 1 < used_count ? ordered[i + 1].base : ordered[0].base + kTiles;
  };
  // Holds the smallest gap between slots, counted in 64bpp tiles so that it means the same number
  // of rows for both sample sizes. A 32bpp gap of 100 tiles counts as 200, which later allows 100
  // tiles to a 32bpp slot and 200 to a 64bpp one.
  std::uint32_t distance_limit = 4096;
  if (used_count >= 2 && (inputs.flags & 8)) {
    for (std::uint32_t i = 0; i < used_count; ++i) {
      distance_limit = std::min(distance_limit,
                                (next_base(i) - ordered[i].base) * (ordered[i].is_64bpp ? 1 : 2));
    }
  }

  RenderTargetKey keys[kSlotCount];
  RenderTarget* render_targets[kSlotCount] = {};
  std::uint32_t tile_counts[kSlotCount];
  for (std::uint32_t i = 0; i < used_count; ++i) {
    const Slot& slot = ordered[i];
    RenderTargetKey key;
    key.base_tiles = slot.base;
    key.pitch_tiles_at_32bpp = pitch_tiles;
    key.msaa_samples = msaa_value;
    key.is_depth = slot.index == 0;
    key.resource_format = slot.resource_format;
    keys[i] = key;
    if (path == Path::kHostRenderTargets) {
      // Every target is obtained before the first ownership change, so a failure here cannot leave
      // the map half updated.
      render_targets[i] = GetOrCreateRenderTarget(key);
      if (!render_targets[i]) {
        return false;
      }
    }
    // Takes the least of the area drawn, the shared gap limit and the distance to the next base.
    // The last bound keeps the slots' spans from overlapping, so no slot takes tiles from another
    // within one Update.
    tile_counts[i] = std::min({used_tiles << (slot.is_64bpp ? 1 : 0),
                               distance_limit / (slot.is_64bpp ? 1 : 2), next_base(i) - slot.base});
  }

  if (path == Path::kPixelShaderInterlock) {
    for (std::uint32_t i = 0; i < used_count; ++i) {
      // This has to precede the ownership changes: afterwards the slots already own their tiles
      // and the test would find nothing. One barrier serves all slots, hence the break.
      if (tile_counts[i] && WouldOwnershipChangeRequireTransfers(keys[i], 0, tile_counts[i])) {
        RequestPixelShaderInterlockBarrier();
        break;
      }
    }
  }
  for (std::uint32_t i = 0; i < used_count; ++i) {
    ChangeOwnership(
        keys[i], 0, tile_counts[i],
        path == Path::kHostRenderTargets ? &update_transfers_[ordered[i].index] : nullptr);
  }
  if (path == Path::kPixelShaderInterlock) {
    RememberUpdate(inputs, used_count, estimate);
    return true;
  }

  std::fill(std::begin(update_render_targets_), std::end(update_render_targets_), nullptr);
  for (std::uint32_t i = 0; i < used_count; ++i) {
    update_render_targets_[ordered[i].index] = render_targets[i];
  }
  // The accumulated set may hold more than this draw binds. After a draw with depth and colour 0,
  // one with colour 0 alone keeps both, provided pitch and sample count match. A newly bound slot
  // that the set lacks, or a different target in a slot, replaces the whole set with this draw's
  // targets.
  bool keep = accumulated_render_targets_valid_;
  for (std::uint32_t i = 0; keep && i < kSlotCount; ++i) {
    RenderTarget* accumulated = accumulated_render_targets_[i];
    if (update_render_targets_[i]) {
      keep = accumulated == update_render_targets_[i];
    } else if (accumulated) {
      keep = accumulated->key().pitch_tiles_at_32bpp == pitch_tiles &&
             accumulated->key().msaa_samples == msaa_value;
    }
    for (std::uint32_t j = 0; keep && j < i; ++j) {
      keep = !accumulated || accumulated_render_targets_[j] != accumulated;
    }
  }
  if (!keep) {
    std::copy(std::begin(update_render_targets_), std::end(update_render_targets_),
              accumulated_render_targets_);
    accumulated_render_targets_valid_ = true;
  }
  RememberUpdate(inputs, used_count, estimate);
  return true;
}

// Reports the accumulated set, which can be larger than what the last draw used. Bit 0 is depth
// and bits 1 to 4 are colours. If given, formats_out needs room for kSlotCount values; a 0 there
// also stands for an empty slot, so the mask must be checked.
std::uint32_t RenderTargetCache::GetLastUpdateBoundRenderTargets(std::uint32_t* formats_out) const {
  if (GetPath() != Path::kHostRenderTargets) {
    if (formats_out) std::fill(formats_out, formats_out + kSlotCount, 0);
    return 0;
  }
  std::uint32_t mask = 0;
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    const RenderTarget* render_target = accumulated_render_targets_[i];
    if (render_target) mask |= 1u << i;
    if (formats_out) formats_out[i] = render_target ? render_target->key().resource_format : 0;
  }
  return mask;
}

// Where the host stores depth in a different encoding from the guest, ranges also remember which
// target last held the host depth, separately for each of the two depth formats.
bool RenderTargetCache::IsHostDepthTracked(RenderTargetKey key) const {
  return key.is_depth && GetPath() == Path::kHostRenderTargets &&
         IsHostDepthEncodingDifferent(xenos::DepthRenderTargetFormat(key.resource_format));
}

// Returns true as soon as a tile in the span belongs to another target. Unowned tiles do not
// count, as there is nothing to bring over.
bool RenderTargetCache::WouldOwnershipChangeRequireTransfers(
    RenderTargetKey dest, std::uint32_t start_tiles_base_relative, std::uint32_t tile_count) const {
  if (ownership_ranges_.empty()) {
    return false;
  }
  const SpanParts parts = GetSpanParts(dest.base_tiles, start_tiles_base_relative, tile_count);
  for (std::uint32_t p = 0; p < parts.count; ++p) {
    auto it = std::prev(ownership_ranges_.upper_bound(parts.start[p]));
    for (; it != ownership_ranges_.end() && it->first < parts.end[p]; ++it) {
      const RenderTargetKey owner = it->second.owner;
      if (owner.key && !(owner == dest)) return true;
    }
  }
  return false;
}

// Makes dest the owner of the span, splitting ranges at its edges and merging equal neighbours
// afterwards. With an output list it also appends the copies needed from previous owners.
// Ownership moves even where no copy is made.
void RenderTargetCache::ChangeOwnership(RenderTargetKey dest,
                                        std::uint32_t start_tiles_base_relative,
                                        std::uint32_t tile_count,
                                        std::vector<Transfer>* transfers_append_out,
                                        const Transfer::Rectangle* resolve_clear_cutout) {
  if (ownership_ranges_.empty()) {
    return;  // before InitializeCommon
  }
  StateChanged();
  const SpanParts parts = GetSpanParts(dest.base_tiles, start_tiles_base_relative, tile_count);
  const bool is_64bpp = dest.is_64bpp();
  const std::uint32_t rectangle_pitch = std::uint32_t(dest.pitch_tiles_at_32bpp)
                                        << (is_64bpp ? 1 : 0);
  const bool host_depth = IsHostDepthTracked(dest);
  auto host_depth_owner = [&](OwnershipRange& range) -> RenderTargetKey& {
    return dest.resource_format ? range.depth_float24_owner : range.depth_unorm24_owner;
  };
  for (std::uint32_t p = 0; p < parts.count; ++p) {
    const std::uint32_t s = parts.start[p], e = parts.end[p];
    auto it = std::prev(ownership_ranges_.upper_bound(s));
    // Cuts off the part before the span so that it keeps its old owner. If [0, 100) belongs to
    // another target and s is 40, it becomes [0, 40) and [40, 100). A range that dest already owns
    // needs no cut.
    if (it->first < s && it->second.end_tile > s && !(it->second.owner == dest)) {
      OwnershipRange tail = it->second;
      it->second.end_tile = s;
      it = ownership_ranges_.emplace_hint(std::next(it), s, tail);
    }
    while (it != ownership_ranges_.end() && it->first < e) {
      OwnershipRange& range = it->second;
      if (range.owner == dest) {
        ++it;
        continue;
      }
      // The same cut at the far edge; the tail keeps its previous owners.
      if (range.end_tile > e) {
        OwnershipRange tail = range;
        range.end_tile = e;
        ownership_ranges_.emplace_hint(std::next(it), e, tail);
      }
      if (transfers_append_out && range.owner.key) {
        const std::uint32_t clipped_end = std::min(range.end_tile, e);
        bool transfer = true;
        // A count of zero rectangles means the cutout covers the whole range, so no old contents
        // are needed from it.
        if (resolve_clear_cutout &&
            !Transfer::GetRangeRectangles(it->first, clipped_end, dest.base_tiles, rectangle_pitch,
                                          xenos::MsaaSamples(dest.msaa_samples), is_64bpp, nullptr,
                                          resolve_clear_cutout)) {
          transfer = false;
        }
        if (transfer) {
          RenderTargetKey host_depth_key;
          if (host_depth) {
            host_depth_key = host_depth_owner(range);
            // If the previous owner also holds the host depth, the main source already supplies it
            // and no second source is named.
            if (host_depth_key == range.owner) host_depth_key = RenderTargetKey();
          }
          Transfer* last = transfers_append_out->empty() ? nullptr : &transfers_append_out->back();
          // Adjacent tiles with the same sources extend the previous transfer instead of starting
          // another. Pieces on either side of the EDRAM wrap stay separate, because the end is
          // kTiles and the next start is 0.
          if (last && last->end_tiles == it->first && last->source->key() == range.owner &&
              (last->host_depth_source ? last->host_depth_source->key() == host_depth_key
                                       : host_depth_key.key == 0)) {
            last->end_tiles = clipped_end;
          } else {
            auto source = render_targets_.find(range.owner);
            RenderTarget* host_depth_source = nullptr;
            bool found = source != render_targets_.end() && source->second;
            if (found && host_depth_key.key) {
              auto depth = render_targets_.find(host_depth_key);
              found = depth != render_targets_.end() && depth->second;
              if (found) host_depth_source = depth->second;
            }
            // An owner whose target no longer exists, or was never created, gives no transfer, yet
            // its tiles still pass to dest below.
            if (found) {
              transfers_append_out->push_back(
                  {it->first, clipped_end, source->second, host_depth_source});
            }
          }
        }
      }
      // Overwritten only now, since the transfer above had to read the old owners.
      range.owner = dest;
      // A colour target does not touch the host depth owners, so when depth returns to these
      // tiles, its earlier host depth can still be found.
      if (host_depth) host_depth_owner(range) = dest;
      auto next = std::next(it);
      // Merging keeps the map small and must compare all owners, because ranges with the same
      // owner can differ in host depth history. The merged range may reach past e, which is fine
      // as its added tiles already had these owners.
      if (next != ownership_ranges_.end() && next->second.AreOwnersEqual(range)) {
        range.end_tile = next->second.end_tile;
        ownership_ranges_.erase(next);
      }
      if (it != ownership_ranges_.begin()) {
        auto previous = std::prev(it);
        if (previous->second.AreOwnersEqual(range)) {
          previous->second.end_tile = range.end_tile;
          // The range reference is dead after this erase, so the iterator moves to the surviving
          // node before the loop advances.
          ownership_ranges_.erase(it);
          it = previous;
        }
      }
      ++it;
    }
  }
}

// Tells whether everything dest holds, including host depth it still keeps under another owner,
// lies inside the span. It is also true when dest holds nothing, but false for a zero key.
bool RenderTargetCache::IsOwnershipConfinedToRange(RenderTargetKey dest,
                                                   std::uint32_t start_tiles_base_relative,
                                                   std::uint32_t tile_count) const {
  if (!dest.key) {
    return false;
  }
  const bool host_depth = IsHostDepthTracked(dest);
  const SpanParts parts = GetSpanParts(dest.base_tiles, start_tiles_base_relative, tile_count);
  for (const auto& [start, range] : ownership_ranges_) {
    const RenderTargetKey host_depth_owner =
        dest.resource_format ? range.depth_float24_owner : range.depth_unorm24_owner;
    if (!(range.owner == dest) && !(host_depth && host_depth_owner == dest)) continue;
    bool contained = false;
    for (std::uint32_t p = 0; p < parts.count; ++p) {
      contained |= start >= parts.start[p] && range.end_tile <= parts.end[p];
    }
    if (!contained) return false;
  }
  return true;
}

// Converts absolute tiles into at most three rectangles relative to the target: a partial first
// row, full middle rows and a partial last row. At 1X, 32bpp, pitch 16 and base 0, tiles [20, 70)
// give 960x16 at (320, 16), 1280x32 at (0, 32) and 480x16 at (0, 64). Without an output array it
// only counts. A cutout can split each rectangle into four, so the array may need 12 entries.
std::uint32_t RenderTargetCache::Transfer::GetRangeRectangles(
    std::uint32_t start_tiles, std::uint32_t end_tiles, std::uint32_t base_tiles,
    std::uint32_t pitch_tiles, xenos::MsaaSamples msaa_samples, bool is_64bpp,
    Rectangle* rectangles_out, const Rectangle* cutout) {
  if (start_tiles == end_tiles || pitch_tiles == 0) {
    return 0;
  }
  // Tiles below the base belong to the part of the target that wrapped past the end of EDRAM.
  const std::uint32_t wrap = start_tiles < base_tiles ? kTiles : 0;
  const std::uint32_t a = start_tiles + wrap - base_tiles;
  const std::uint32_t b = end_tiles + wrap - base_tiles;
  const std::uint32_t first_row = a / pitch_tiles;
  const std::uint32_t first_column = a % pitch_tiles;
  const std::uint32_t end_row = (b + pitch_tiles - 1) / pitch_tiles;
  // Ranges from 1 to pitch_tiles; a full last row gives pitch_tiles, not 0, and is then counted
  // among the middle rows.
  const std::uint32_t last_column_end = b - pitch_tiles * (end_row - 1);
  const std::uint32_t rows = end_row - first_row;
  const std::uint32_t tile_height = msaa_samples == xenos::MsaaSamples::k1X ? 16 : 8;
  const std::uint32_t tile_width =
      80 >> ((msaa_samples == xenos::MsaaSamples::k4X ? 1 : 0) + (is_64bpp ? 1 : 0));
  std::uint32_t count = 0;
  auto add = [&](const Rectangle& rectangle) {
    count += AddRectangle(rectangle, rectangles_out ? rectangles_out + count : nullptr, cutout);
  };
  if (first_column != 0 || rows == 1) {
    add({first_column * tile_width, first_row * tile_height,
         ((rows == 1 ? last_column_end : pitch_tiles) - first_column) * tile_width, tile_height});
    if (rows == 1) return count;
  }
  const std::int32_t middle_rows =
      std::int32_t(rows) - (first_column != 0 ? 1 : 0) - (last_column_end != pitch_tiles ? 1 : 0);
  if (middle_rows > 0) {
    add({0, (first_row + (first_column != 0 ? 1 : 0)) * tile_height, pitch_tiles * tile_width,
         std::uint32_t(middle_rows) * tile_height});
  }
  if (last_column_end != pitch_tiles) {
    add({0, (end_row - 1) * tile_height, last_column_end * tile_width, tile_height});
  }
  return count;
}

// Writes what remains of the rectangle outside the cutout and returns the number of pieces, 0 if
// it is fully covered. Cutting 300x50 at (100, 200) out of 1280x720 leaves 1280x200 above, 100x50
// on the left, 880x50 on the right and 1280x470 below.
std::uint32_t RenderTargetCache::Transfer::AddRectangle(const Rectangle& rectangle,
                                                        Rectangle* rectangles_out,
                                                        const Rectangle* cutout) {
  auto emit = [&](std::uint32_t index, const Rectangle& part) {
    if (rectangles_out) rectangles_out[index] = part;
  };
  const std::uint32_t r_right = rectangle.x_pixels + rectangle.width_pixels;
  const std::uint32_t r_bottom = rectangle.y_pixels + rectangle.height_pixels;
  if (!cutout || !cutout->width_pixels || !cutout->height_pixels) {
    emit(0, rectangle);
    return 1;
  }
  const std::uint32_t c_right = cutout->x_pixels + cutout->width_pixels;
  const std::uint32_t c_bottom = cutout->y_pixels + cutout->height_pixels;
  if (cutout->x_pixels >= r_right || c_right <= rectangle.x_pixels ||
      cutout->y_pixels >= r_bottom || c_bottom <= rectangle.y_pixels) {
    emit(0, rectangle);
    return 1;
  }
  std::uint32_t count = 0;
  if (cutout->y_pixels > rectangle.y_pixels) {
    emit(count++, {rectangle.x_pixels, rectangle.y_pixels, rectangle.width_pixels,
                   cutout->y_pixels - rectangle.y_pixels});
  }
  // The side pieces span only the rows shared with the cutout, because the pieces above and below
  // take the full width. This keeps the pieces from overlapping.
  const std::uint32_t band_top = std::max(rectangle.y_pixels, cutout->y_pixels);
  const std::uint32_t band_bottom = std::min(r_bottom, c_bottom);
  if (cutout->x_pixels > rectangle.x_pixels) {
    emit(count++, {rectangle.x_pixels, band_top, cutout->x_pixels - rectangle.x_pixels,
                   band_bottom - band_top});
  }
  if (c_right < r_right) {
    emit(count++, {c_right, band_top, r_right - c_right, band_bottom - band_top});
  }
  if (c_bottom < r_bottom) {
    emit(count++, {rectangle.x_pixels, c_bottom, rectangle.width_pixels, r_bottom - c_bottom});
  }
  return count;
}

}  // namespace qel::graphics
