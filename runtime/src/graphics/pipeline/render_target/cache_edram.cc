// The EDRAM helpers of RenderTargetCache: resolve clears, dumps of host
// render targets into the EDRAM buffer, snapshot restoration, the reset
// after a full interlock barrier, host depth stores and the interlock colour
// packing facts.

#include <algorithm>
#include <bit>
#include <cmath>

#include "graphics/pipeline/render_target/cache.h"
#include "qel/core/logging.h"

namespace qel::graphics {

namespace {

// Must stay a power of two: masking with kTiles - 1 below is what wraps tile differences within
// the EDRAM.
constexpr std::uint32_t kTiles = RenderTargetCache::kEdramTileCount;

}  // namespace

// Bit i of write_mask stands for component i. The keep masks come out as the union of the bit
// fields of the unwritten components, so for an 8-bit-per-channel format a write_mask of 0b0101
// gives a low keep mask of 0xFF00FF00 and a high one of 0. An unknown format keeps the whole
// sample and leaves the four clamp outputs unassigned, so the caller can't read them in that case.
void RenderTargetCache::GetPSIColorFormatInfo(xenos::ColorRenderTargetFormat format,
                                              std::uint32_t write_mask, float& clamp_rgb_low,
                                              float& clamp_alpha_low, float& clamp_rgb_high,
                                              float& clamp_alpha_high, std::uint32_t& keep_mask_low,
                                              std::uint32_t& keep_mask_high) {
  keep_mask_low = 0;
  keep_mask_high = 0;
  auto set_clamps = [&](float rgb_low, float alpha_low, float rgb_high, float alpha_high) {
    clamp_rgb_low = rgb_low;
    clamp_alpha_low = alpha_low;
    clamp_rgb_high = rgb_high;
    clamp_alpha_high = alpha_high;
  };
  // Per component not written: the bits of the low and high words it uses.
  auto keep = [&](const std::uint32_t(&low)[4], const std::uint32_t(&high)[4],
                  std::uint32_t components) {
    // Only the components the format has are tested: a two-component format with write_mask 0b1100
    // counts as not written at all. Both words are then set to all ones, even for formats that use
    // only the low one, so "nothing is written" looks the same for every format.
    if (!(write_mask & ((1u << components) - 1))) {
      keep_mask_low = keep_mask_high = 0xFFFFFFFF;
      return;
    }
    for (std::uint32_t i = 0; i < components; ++i) {
      if (!(write_mask & (1u << i))) {
        keep_mask_low |= low[i];
        keep_mask_high |= high[i];
      }
    }
  };
  static constexpr std::uint32_t kNone[4] = {};
  static constexpr std::uint32_t k8888[4] = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
  static constexpr std::uint32_t k2101010[4] = {0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000};
  static constexpr std::uint32_t k1616[4] = {0xFFFF, 0xFFFF0000, 0, 0};
  static constexpr std::uint32_t k1616High[4] = {0, 0, 0xFFFF, 0xFFFF0000};
  static constexpr std::uint32_t k32Low[4] = {0xFFFFFFFF, 0, 0, 0};
  static constexpr std::uint32_t k32High[4] = {0, 0xFFFFFFFF, 0, 0};
  // Stands in for a bound in the formats that have no clamping range. Every ordered comparison
  // with it is false.
  const float nan = std::bit_cast<float>(std::uint32_t(0x7FC00000));
  switch (std::uint32_t(format)) {
    case 0:
    case 1:
      set_clamps(0, 0, 1, 1);
      keep(k8888, kNone, 4);
      break;
    case 2:
    case 10:
      set_clamps(0, 0, 1, 1);
      keep(k2101010, kNone, 4);
      break;
    case 3:
    case 12:
      set_clamps(0, 0, 31.875f, 1);
      keep(k2101010, kNone, 4);
      break;
    case 4:
      set_clamps(-32, -32, 32, 32);
      keep(k1616, kNone, 2);
      break;
    case 5:
      set_clamps(-32, -32, 32, 32);
      keep(k1616, k1616High, 4);
      break;
    case 6:
      set_clamps(-65504, -65504, 65504, 65504);
      keep(k1616, kNone, 2);
      break;
    case 7:
      set_clamps(-65504, -65504, 65504, 65504);
      keep(k1616, k1616High, 4);
      break;
    case 14:
      set_clamps(nan, nan, nan, nan);
      // The one component fills the whole word, so there is no partial mask: either it is written
      // and nothing is kept, or the early exit in the lambda keeps everything.
      keep(kNone, kNone, 1);
      break;
    case 15:
      set_clamps(nan, nan, nan, nan);
      keep(k32Low, k32High, 2);
      break;
    default:
      keep_mask_low = keep_mask_high = 0xFFFFFFFF;
      break;
  }
}

// The constant is in unscaled guest pixels, while the group counts are in host samples, with
// resolution scale and MSAA applied. Rectangles are expected on an 8-pixel grid, since the
// divisions drop any remainder.
void RenderTargetCache::GetHostDepthStoreRectangleInfo(
    const Transfer::Rectangle& rectangle, xenos::MsaaSamples msaa_samples,
    HostDepthStoreRectangleConstant& constant_out, std::uint32_t& group_count_x_out,
    std::uint32_t& group_count_y_out) const {
  HostDepthStoreRectangleConstant constant;
  constant.x_pixels_div_8 = rectangle.x_pixels / 8;
  constant.y_pixels_div_8 = rectangle.y_pixels / 8;
  // Storing the width minus one lets the 10-bit field reach the full 8192 pixels, as 1023. A width
  // below 8 would wrap to that same 1023, so the rectangle must not be empty.
  constant.width_pixels_div_8_minus_1 = (rectangle.width_pixels / 8 - 1) & 0x3FF;
  constant_out = constant;
  // A group spans 64 samples across, rounded up, and 8 down. At scale 1 with 4x MSAA, 80 x 8
  // pixels are 160 x 16 samples, giving 3 x 2 groups. 2x MSAA doubles only the rows.
  group_count_x_out =
      (draw_resolution_scale_x() * (msaa_samples == xenos::MsaaSamples::k4X ? 2 : 1) *
           rectangle.width_pixels +
       63) /
      64;
  group_count_y_out =
      (draw_resolution_scale_y() * (msaa_samples != xenos::MsaaSamples::k1X ? 2 : 1) *
       rectangle.height_pixels) /
      8;
}

// Works out one pixel rectangle shared by the depth and colour clears, converts it to tile spans,
// and hands those spans to the cleared targets. Every return of false comes before the outputs are
// written and before ownership changes, so the caller can simply skip the clear.
bool RenderTargetCache::PrepareHostRenderTargetsResolveClear(
    const draw_util::ResolveInfo& resolve_info, Transfer::Rectangle& clear_rectangle_out,
    RenderTarget*& depth_render_target_out, std::vector<Transfer>& depth_transfers_out,
    RenderTarget*& color_render_target_out, std::vector<Transfer>& color_transfers_out) {
  const std::uint32_t copy_control = resolve_info.rb_copy_control;
  const bool clear_depth = (copy_control & (1u << 9)) != 0;
  // Bit 2 of the copy control suppresses the colour clear even when its enable bit is set.
  const bool clear_color = (copy_control & (1u << 8)) != 0 && !(copy_control & (1u << 2));
  draw_util::ResolveEdramInfo edram;
  std::uint32_t offset;
  // When both clears are requested, the depth buffer alone supplies the pitch, sample count and
  // offset, and the colour target is then keyed with the same pitch and sample count.
  if (clear_depth) {
    edram = resolve_info.depth_edram_info;
    offset = edram.base_tiles - resolve_info.depth_target_base;
  } else if (clear_color) {
    edram = resolve_info.color_edram_info;
    offset = edram.base_tiles - resolve_info.color_target_base;
  } else {
    return false;
  }
  // The base difference wraps within the EDRAM.
  offset &= kTiles - 1;
  std::uint32_t pitch = edram.pitch_tiles;
  // A 64bpp tile column takes two EDRAM tiles, so halving yields columns of 80 samples. The colour
  // span is doubled again further down.
  if (!clear_depth && edram.format_is_64bpp) {
    pitch >>= 1;
    offset >>= 1;
  }
  // Guards the divisions by pitch below, including a 64bpp pitch of 1 that was just halved to 0.
  if (!pitch) {
    return false;
  }
  const auto msaa = xenos::MsaaSamples(edram.msaa_samples);
  const bool msaa_4x = msaa == xenos::MsaaSamples::k4X;
  const bool msaa_rows = msaa != xenos::MsaaSamples::k1X;
  // Comes to 103 tiles, or 205 at 4x MSAA, both of which fit the 8-bit pitch field of the key.
  const std::uint32_t max_pitch =
      ((kMaxSurfacePitch << (msaa_4x ? 1 : 0)) + kEdramTileWidthSamples - 1) /
      kEdramTileWidthSamples;
  if (pitch > max_pitch) {
    QEL_LOG_ERROR(log::gpu(),
                  "Surface pitch in 80-sample groups {} at {}x MSAA larger than the maximum "
                  "texture width {} specified by the guest in a resolve",
                  pitch, 1u << std::uint32_t(msaa), kMaxSurfacePitch);
    return false;
  }
  const std::uint32_t tile_width = msaa_4x ? 40 : 80;
  const std::uint32_t row_width = tile_width * pitch;
  if (row_width * draw_resolution_scale_x() > GetMaxRenderTargetWidth()) {
    QEL_LOG_ERROR(log::gpu(),
                  "Surface pitch aligned to EDRAM tiles and resolution-scaled {} larger than the "
                  "maximum host render target width {} in a resolve",
                  row_width * draw_resolution_scale_x(), GetMaxRenderTargetWidth());
    return false;
  }
  const std::uint32_t height_limit = GetRenderTargetHeight(pitch, msaa);
  const draw_util::ResolveCoordinateInfo coordinates = resolve_info.coordinate_info;
  // Clamping x to the row width, and y to the height limit, keeps the unsigned subtractions for
  // the width and height from wrapping.
  const std::uint32_t x =
      std::min(row_width,
               (offset % pitch) * tile_width + std::uint32_t(coordinates.edram_offset_x_div_8) * 8);
  const std::uint32_t y = std::min(
      height_limit, (offset / pitch) * (msaa_rows ? 8 : 16) + coordinates.edram_offset_y_div_8 * 8);
  const std::uint32_t width = std::min(row_width - x, std::uint32_t(coordinates.width_div_8) * 8);
  const std::uint32_t height = std::min(height_limit - y, resolve_info.height_div_8 * 8);
  if (!width || !height) {
    return false;
  }
  // The span runs from the tile of the top left corner through that of the bottom right one. At 1x
  // with a pitch of 10, a rectangle at (80, 16) of 160 x 32 pixels gives tiles 11 to 23, end
  // exclusive. It includes tiles left and right of the rectangle, whose contents still have to be
  // transferred.
  const std::uint32_t start =
      pitch * ((y << (msaa_rows ? 1 : 0)) / 16) + (x << (msaa_4x ? 1 : 0)) / kEdramTileWidthSamples;
  const std::uint32_t end = pitch * (((y + height - 1) << (msaa_rows ? 1 : 0)) / 16) +
                            ((x + width - 1) << (msaa_4x ? 1 : 0)) / kEdramTileWidthSamples + 1;

  std::uint32_t depth_start = 0, depth_count = 0;
  if (clear_depth) {
    depth_start = std::min(start, kTiles);
    depth_count = std::min(end, kTiles) - depth_start;
  }
  std::uint32_t color_start = 0, color_count = 0;
  if (clear_color) {
    const std::uint32_t shift = resolve_info.color_edram_info.format_is_64bpp ? 1 : 0;
    color_start = std::min(start << shift, kTiles);
    color_count = std::min(end << shift, kTiles) - color_start;
  }
  if (depth_count && color_count) {
    // The two clears must not overlap: each stops where the other begins.
    const std::uint32_t d = (resolve_info.depth_target_base + depth_start) % kTiles;
    const std::uint32_t c = (resolve_info.color_target_base + color_start) % kTiles;
    // The masked difference is the distance forward from one start to the other, also across the
    // wrap: with d = 2000 and c = 100 the depth span is cut to at most 148 tiles.
    depth_count = std::min(depth_count, (c - d) & (kTiles - 1));
    color_count = std::min(color_count, (d - c) & (kTiles - 1));
  }

  RenderTargetKey depth_key, color_key;
  RenderTarget* depth_render_target = nullptr;
  RenderTarget* color_render_target = nullptr;
  if (depth_count) {
    depth_key.base_tiles = resolve_info.depth_target_base;
    depth_key.pitch_tiles_at_32bpp = pitch;
    depth_key.msaa_samples = std::uint32_t(msaa);
    depth_key.is_depth = 1;
    depth_key.resource_format = resolve_info.depth_edram_info.format;
    depth_render_target = GetOrCreateRenderTarget(depth_key);
    // A target that can't be created only drops its own clear; the other one still goes ahead.
    if (!depth_render_target) depth_count = 0;
  }
  if (color_count) {
    color_key.base_tiles = resolve_info.color_target_base;
    color_key.pitch_tiles_at_32bpp = pitch;
    color_key.msaa_samples = std::uint32_t(msaa);
    color_key.resource_format = GetHostColorResourceFormat(
        xenos::ColorRenderTargetFormat(resolve_info.color_edram_info.format));
    color_render_target = GetOrCreateRenderTarget(color_key);
    if (!color_render_target) color_count = 0;
  }
  if (!depth_count && !color_count) {
    return false;
  }
  clear_rectangle_out = {x, y, width, height};
  depth_render_target_out = depth_count ? depth_render_target : nullptr;
  color_render_target_out = color_count ? color_render_target : nullptr;
  // ChangeOwnership appends, so leftovers from an earlier call must go first.
  depth_transfers_out.clear();
  color_transfers_out.clear();
  // Ownership moves only once the targets are known to exist. The clear rectangle is the cutout,
  // as copying pixels about to be cleared would be wasted.
  if (depth_count) {
    ChangeOwnership(depth_key, depth_start, depth_count, &depth_transfers_out,
                    &clear_rectangle_out);
  }
  if (color_count) {
    ChangeOwnership(color_key, color_start, color_count, &color_transfers_out,
                    &clear_rectangle_out);
  }
  return true;
}

RenderTargetCache::RenderTarget*
RenderTargetCache::PrepareFullEdram1280xRenderTargetForSnapshotRestoration(
    xenos::ColorRenderTargetFormat color_format) {
  // The full 1280 x 2048 surface must fit the host limits after scaling.
  if (GetMaxRenderTargetWidth() < 1280 * draw_resolution_scale_x() ||
      GetMaxRenderTargetHeight() < 2048 * draw_resolution_scale_y()) {
    return nullptr;
  }
  RenderTargetKey key;
  key.pitch_tiles_at_32bpp = 16;  // 1280 pixels: 16 x 128 rows are all of EDRAM
  key.resource_format = GetHostColorResourceFormat(color_format);
  RenderTarget* render_target = GetOrCreateRenderTarget(key);
  if (!render_target) {
    return nullptr;
  }
  // Done last, so that a failure above leaves the ownership map as it was. No transfers are
  // produced: whatever other targets held is given up.
  ResetOwnership(key);
  return render_target;
}

// Leaves all of EDRAM without an owner. As the map always covers every tile, a single range must
// be the whole EDRAM and can be overwritten in place.
void RenderTargetCache::PixelShaderInterlockFullEdramBarrierPlaced() {
  StateChanged();
  if (ownership_ranges_.size() == 1) {
    ownership_ranges_.begin()->second = OwnershipRange{kTiles, {}, {}, {}};
  } else {
    ResetOwnership(RenderTargetKey());
  }
}

// Walks the ownership map over the area and emits one rectangle per run of tiles with the same
// owner. An owner whose tiles are not consecutive, or that continue past the wrap, gets several.
void RenderTargetCache::GetResolveCopyRectanglesToDump(
    std::uint32_t base, std::uint32_t row_length, std::uint32_t rows, std::uint32_t pitch,
    std::vector<ResolveCopyDumpRectangle>& rectangles_out) const {
  rectangles_out.clear();
  // Also turns a zero pitch into an empty area, before anything is divided by it.
  row_length = std::min(row_length, pitch);
  if (!row_length || !rows) {
    return;
  }
  const std::uint32_t total_end = base + row_length + pitch * (rows - 1);
  struct Visit {
    std::uint32_t start, end, wrap_offset;
  };
  Visit visits[2] = {{base, std::min(total_end, kTiles), 0}, {}};
  std::uint32_t visit_count = 1;
  if (total_end > kTiles) {
    // The part past the end of EDRAM continues from tile 0 and stops at base, so no tile is
    // visited twice. With base 2000, pitch 20, row length 10 and 5 rows, the visits are 2000-2048
    // and 0-42; the offset of 2048 keeps positions relative to base increasing.
    visits[visit_count++] = {0, std::min(base, total_end - kTiles), kTiles};
  }
  for (std::uint32_t v = 0; v < visit_count; ++v) {
    const auto [s, e, wrap_offset] = visits[v];
    if (s >= e || ownership_ranges_.empty()) continue;
    // Finds the range containing s, which exists because the map starts at tile 0.
    auto it = std::prev(ownership_ranges_.upper_bound(s));
    while (it != ownership_ranges_.end()) {
      const std::uint32_t first = std::max(it->first, s);
      if (first >= e) break;
      const RenderTargetKey owner = it->second.owner;
      if (!owner.key) {
        ++it;
        continue;
      }
      std::uint32_t last_end = it->second.end_tile;
      // Neighbours can share an owner and still be separate ranges when their host depth owners
      // differ. This loop also advances the iterator, which the continue statements below depend
      // on.
      for (++it; it != ownership_ranges_.end() && it->first < e && it->second.owner == owner;
           ++it) {
        last_end = it->second.end_tile;
      }
      const std::uint32_t a = first + wrap_offset - base;
      std::uint32_t first_row = a / pitch;
      std::uint32_t first_row_start = a % pitch;
      const std::uint32_t b = wrap_offset + std::min(last_end, e) - base;
      const std::uint32_t row_end = (b + pitch - 1) / pitch;
      // The run begins in the gap between the row length and the pitch, so its first useful tile
      // is in the next row, if it reaches that far. In the example above, tile 2 is at 50, row 2
      // column 10, and moves to row 3 column 0.
      if (first_row_start >= row_length) {
        if (++first_row >= row_end) continue;
        first_row_start = 0;
      }
      auto render_target = render_targets_.find(owner);
      // A null entry is a target whose creation failed, so there is nothing to dump from.
      if (render_target == render_targets_.end() || !render_target->second) continue;
      rectangles_out.push_back({render_target->second, first_row, row_end - first_row,
                                first_row_start, std::min(row_length, b - pitch * (row_end - 1))});
    }
  }
}

void RenderTargetCache::GetResolveCopyDispatchesToDump(
    std::uint32_t base, std::uint32_t row_length, std::uint32_t rows, std::uint32_t pitch,
    std::vector<ResolveCopyDumpRectangle>& rectangles_out,
    std::vector<ResolveCopyDispatch>& dispatches_out) const {
  GetResolveCopyRectanglesToDump(base, row_length, rows, pitch, rectangles_out);
  dispatches_out.clear();
  // Must match the clamp applied to the rectangles, because GetDispatches compares their last row
  // end with this length to tell whether the last row is full.
  row_length = std::min(row_length, pitch);
  for (std::size_t k = 0; k < rectangles_out.size(); ++k) {
    ResolveCopyDumpRectangle::Dispatch dispatches[ResolveCopyDumpRectangle::kMaxDispatches];
    const std::uint32_t count = rectangles_out[k].GetDispatches(pitch, row_length, dispatches);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Refers to its rectangle by index, so the two lists are only meaningful together.
      dispatches_out.push_back({std::uint32_t(k), dispatches[i]});
    }
  }
}

// Splits the run into a partial first row, a block of full rows and a partial last row, leaving
// out those that are empty. With pitch 20, row length 10, first row 1, 4 rows, first start 4 and
// last end 6, the offset, width and height are 24, 6, 1, then 40, 10, 2, then 80, 6, 1.
std::uint32_t RenderTargetCache::ResolveCopyDumpRectangle::GetDispatches(
    std::uint32_t pitch_tiles, std::uint32_t row_length_tiles, Dispatch* dispatches_out) const {
  if (!row_count) {
    return 0;
  }
  std::uint32_t count = 0;
  // A single row may be cut at both ends, so it is always handled here and ends the split.
  const bool first_row_separate = row_count == 1 || first_row_start != 0;
  if (first_row_separate) {
    dispatches_out[count++] = {first_row_start + pitch_tiles * first_row,
                               (row_count == 1 ? last_row_end : row_length_tiles) - first_row_start,
                               1};
    if (row_count == 1) return count;
  }
  // At least two rows remain possible here, so the subtraction reaches 0 at the lowest.
  const std::uint32_t middle_rows =
      row_count - (first_row_separate ? 1 : 0) - (last_row_end != row_length_tiles ? 1 : 0);
  if (middle_rows) {
    dispatches_out[count++] = {pitch_tiles * (first_row + (first_row_separate ? 1 : 0)),
                               row_length_tiles, middle_rows};
  }
  if (last_row_end != row_length_tiles) {
    dispatches_out[count++] = {pitch_tiles * (first_row + row_count - 1), last_row_end, 1};
  }
  return count;
}

}  // namespace qel::graphics
