#pragma once

// The backend-independent half of the EDRAM emulation.
//
// The console renders into EDRAM, 2048 tiles of 80 x 16 32-bit samples; a
// colour or depth buffer is nothing but a range of tiles, and buffers of
// different formats may use the same tiles one after another. This cache
// turns the render-target registers into host render targets named by a
// RenderTargetKey, keeps a map of which key owns which tiles (the map always
// covers tiles 0-2047 in contiguous ranges, neighbours with equal owners
// merged), and at every draw decides which render targets to bind, how many
// EDRAM rows each may touch and which tile ranges must be copied from one
// host render target to another first (ownership transfers). It also
// prepares resolve clears, EDRAM dumps, snapshot restoration and host depth
// stores for the backends.
//
// Two paths, chosen by the backend: host render targets, or one EDRAM buffer
// written by pixel shaders under interlock (ownership then only decides
// where barriers are needed).
//
// Ownership and threads: each backend's render-target cache derives from
// it, creates the host objects and performs what it describes; everything
// runs on the GPU command thread and takes no lock.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphics/draw_extent_estimator.h"
#include "graphics/util/draw.h"
#include "qel/core/cvar.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/shader.h"
#include "qel/graphics/xenos.h"

QEL_DECLARE_BOOL(mrt_edram_used_range_clamp_to_min);
QEL_DECLARE_BOOL(execute_unclipped_draw_vs_on_cpu_for_psi_render_backend);
QEL_DECLARE_BOOL(snorm16_render_target_full_range);
QEL_DECLARE_BOOL(direct_host_resolve);

namespace qel::graphics {

class RenderTargetCache {
 public:
  static constexpr std::uint32_t kEdramTileCount = 2048;
  static constexpr std::uint32_t kEdramTileWidthSamples = 80;
  static constexpr std::uint32_t kEdramTileHeightSamples = 16;
  static constexpr std::uint32_t kMaxSurfacePitch = 8192;
  // Slots: depth, then colour 0-3.
  static constexpr std::uint32_t kSlotCount = 5;

  enum class Path : std::uint32_t {
    kHostRenderTargets = 0,
    kPixelShaderInterlock = 1,
  };

  // One host render target; equal keys mean the same target, 0 none.
  union RenderTargetKey {
    struct {
      std::uint32_t base_tiles : 11;
      std::uint32_t pitch_tiles_at_32bpp : 8;
      std::uint32_t msaa_samples : 2;  // xenos::MsaaSamples
      std::uint32_t is_depth : 1;
      // DepthRenderTargetFormat for depth, else the colour format as the
      // host stores it.
      std::uint32_t resource_format : 4;
      std::uint32_t : 6;
    };
    std::uint32_t key = 0;

    bool operator==(const RenderTargetKey& other) const { return key == other.key; }
    bool is_64bpp() const {
      return !is_depth && (resource_format == 5 || resource_format == 7 || resource_format == 15);
    }
    // Guest pixels.
    std::uint32_t GetWidth() const { return pitch_tiles_at_32bpp * (msaa_samples >= 2 ? 40 : 80); }
    const char* GetFormatName() const;
    // "RT @ {base}t, <{pitch}t>, {samples}xMSAA, {format}".
    std::string GetDebugName() const;
    struct Hasher {
      std::size_t operator()(const RenderTargetKey& target_key) const {
        return std::hash<std::uint32_t>()(target_key.key);
      }
    };
  };
  static_assert(sizeof(RenderTargetKey) == 4);

  // A host render target; the backends derive theirs from it.
  class RenderTarget {
   public:
    explicit RenderTarget(RenderTargetKey key) : key_(key) {}
    virtual ~RenderTarget() = default;
    RenderTargetKey key() const { return key_; }

   private:
    RenderTargetKey key_;
  };

  struct OwnershipRange {
    std::uint32_t end_tile;  // exclusive
    // Whose host render target holds the current contents.
    RenderTargetKey owner;
    // Whose host depth is current when read as kD24S8 / kD24FS8, for hosts
    // that store the two in different encodings.
    RenderTargetKey depth_unorm24_owner;
    RenderTargetKey depth_float24_owner;
    bool AreOwnersEqual(const OwnershipRange& other) const {
      return owner == other.owner && depth_unorm24_owner == other.depth_unorm24_owner &&
             depth_float24_owner == other.depth_float24_owner;
    }
  };

  // A copy the backend performs before drawing.
  struct Transfer {
    // Absolute EDRAM tiles, end exclusive; one transfer never wraps.
    std::uint32_t start_tiles;
    std::uint32_t end_tiles;
    RenderTarget* source;
    // A target whose host depth for the destination's format is current,
    // when it is not the source.
    RenderTarget* host_depth_source;

    // Guest pixels relative to the render target's corner, not scaled.
    struct Rectangle {
      std::uint32_t x_pixels;
      std::uint32_t y_pixels;
      std::uint32_t width_pixels;
      std::uint32_t height_pixels;
    };
    // Rectangles of [start, end) minus the cutout, at most 3 x 4.
    static constexpr std::uint32_t kMaxRectanglesWithCutout = 12;

    // The pixel rectangles of a render target (base, pitch in tiles per row)
    // covering tiles [start, end), each minus the cutout; the count written
    // (or that would be, with out null).
    static std::uint32_t GetRangeRectangles(std::uint32_t start_tiles, std::uint32_t end_tiles,
                                            std::uint32_t base_tiles, std::uint32_t pitch_tiles,
                                            xenos::MsaaSamples msaa_samples, bool is_64bpp,
                                            Rectangle* rectangles_out,
                                            const Rectangle* cutout = nullptr);

   private:
    static std::uint32_t AddRectangle(const Rectangle& rectangle, Rectangle* rectangles_out,
                                      const Rectangle* cutout);
  };

  // One owner's share of a resolve area; tiles relative to the area's base,
  // rows of `pitch` tiles.
  struct ResolveCopyDumpRectangle {
    struct Dispatch {
      std::uint32_t offset_tiles;
      std::uint32_t width_tiles;
      std::uint32_t height_rows;
    };
    static constexpr std::uint32_t kMaxDispatches = 3;

    RenderTarget* render_target;
    std::uint32_t first_row;
    std::uint32_t row_count;
    // First tile column used in the first row, end of those of the last.
    std::uint32_t first_row_start;
    std::uint32_t last_row_end;

    std::uint32_t GetDispatches(std::uint32_t pitch_tiles, std::uint32_t row_length_tiles,
                                Dispatch* dispatches_out) const;
  };
  struct ResolveCopyDispatch {
    std::uint32_t rectangle_index;
    ResolveCopyDumpRectangle::Dispatch dispatch;
  };

  // The constant of the host-depth store compute shader.
  union HostDepthStoreRectangleConstant {
    struct {
      std::uint32_t x_pixels_div_8 : 10;
      std::uint32_t y_pixels_div_8 : 10;
      std::uint32_t width_pixels_div_8_minus_1 : 10;
      std::uint32_t : 2;
    };
    std::uint32_t constant = 0;
  };

  virtual ~RenderTargetCache();
  RenderTargetCache(const RenderTargetCache&) = delete;
  RenderTargetCache& operator=(const RenderTargetCache&) = delete;

  virtual Path GetPath() const = 0;
  // Destroys the render targets no ownership range refers to.
  virtual void ClearCache();
  virtual void BeginFrame();
  // Binds the draw's render targets; false when the draw must be dropped.
  // normalized_color_mask holds a nibble per colour target (non-zero:
  // written); normalized_depth_control bits 0-1 tell whether depth or
  // stencil is used.
  virtual bool Update(bool is_rasterization_done, std::uint32_t normalized_depth_control,
                      std::uint32_t normalized_color_mask, const Shader& vertex_shader);

  // The targets bound since the accumulated set was last replaced: bit 0
  // depth, bit 1 + i colour i; their resource formats into formats_out[5].
  // Always 0 on the interlock path.
  std::uint32_t GetLastUpdateBoundRenderTargets(std::uint32_t* formats_out = nullptr) const;

  // The colour clamping range of a format, and the bits of a packed sample
  // to keep for the components a draw does not write.
  static void GetPSIColorFormatInfo(xenos::ColorRenderTargetFormat format, std::uint32_t write_mask,
                                    float& clamp_rgb_low, float& clamp_alpha_low,
                                    float& clamp_rgb_high, float& clamp_alpha_high,
                                    std::uint32_t& keep_mask_low, std::uint32_t& keep_mask_high);

  // Updates that found every input of the previous successful one unchanged
  // and nothing else changed since, and so kept its result.
  std::uint64_t update_reuse_count() const { return update_reuse_count_; }
  // With reuse off every Update recomputes its result (tests compare both).
  void set_update_reuse_enabled(bool enabled) {
    update_reuse_enabled_ = enabled;
    last_update_valid_ = false;
  }

  // Moves whenever ownership, the targets or the bound sets change outside
  // Update, and when an Update changes them.
  std::uint64_t state_revision() const { return state_revision_; }
  // Whether the latest draw-extent estimate ran the vertex shader on the
  // CPU, which makes it depend on more than the registers.
  bool last_estimate_read_vertices() const {
    return draw_extent_estimator_.last_estimate_read_vertices();
  }

  std::uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  std::uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }
  // The latest Update's render targets and transfers, by slot.
  RenderTarget* const* last_update_render_targets() const { return update_render_targets_; }
  const std::vector<Transfer>* last_update_transfers() const { return update_transfers_; }
  const std::map<std::uint32_t, OwnershipRange>& ownership_ranges() const {
    return ownership_ranges_;
  }
  const std::unordered_map<RenderTargetKey, RenderTarget*, RenderTargetKey::Hasher>&
  render_targets() const {
    return render_targets_;
  }

 protected:
  RenderTargetCache(const RegisterFile& register_file, const memory::Memory& memory,
                    TraceWriter* trace_writer, std::uint32_t draw_resolution_scale_x,
                    std::uint32_t draw_resolution_scale_y);

  void InitializeCommon();
  void ShutdownCommon();
  // Drops every render target and ownership; unless shutting down, the
  // whole EDRAM belongs to no one again.
  void DestroyAllRenderTargets(bool shutting_down);

  virtual bool IsGammaFormatHostStorageSeparate() const = 0;
  // Host pixels.
  virtual std::uint32_t GetMaxRenderTargetWidth() const = 0;
  virtual std::uint32_t GetMaxRenderTargetHeight() const = 0;
  // The host object of the key at its full (scaled) size; null on failure.
  virtual RenderTarget* CreateRenderTarget(RenderTargetKey key) = 0;
  virtual bool IsHostDepthEncodingDifferent(xenos::DepthRenderTargetFormat format) const = 0;
  virtual void RequestPixelShaderInterlockBarrier() {}

  RenderTarget* GetOrCreateRenderTarget(RenderTargetKey key);
  // Guest pixels of a render target of that pitch.
  std::uint32_t GetRenderTargetHeight(std::uint32_t pitch_tiles_at_32bpp,
                                      xenos::MsaaSamples msaa_samples) const;
  // The colour format as the host stores it.
  std::uint32_t GetHostColorResourceFormat(xenos::ColorRenderTargetFormat format) const;

  // Spans: tile_count tiles from (dest base + start) mod 2048, wrapping.
  bool WouldOwnershipChangeRequireTransfers(RenderTargetKey dest,
                                            std::uint32_t start_tiles_base_relative,
                                            std::uint32_t tile_count) const;
  // Gives the span to dest; with a list, appends the copies needed from the
  // old owners (merged per source), none for tiles inside the cutout.
  void ChangeOwnership(RenderTargetKey dest, std::uint32_t start_tiles_base_relative,
                       std::uint32_t tile_count, std::vector<Transfer>* transfers_append_out,
                       const Transfer::Rectangle* resolve_clear_cutout = nullptr);
  bool IsOwnershipConfinedToRange(RenderTargetKey dest, std::uint32_t start_tiles_base_relative,
                                  std::uint32_t tile_count) const;

  // EDRAM helpers for resolves, dumps, snapshots and host depth.
  void GetHostDepthStoreRectangleInfo(const Transfer::Rectangle& rectangle,
                                      xenos::MsaaSamples msaa_samples,
                                      HostDepthStoreRectangleConstant& constant_out,
                                      std::uint32_t& group_count_x_out,
                                      std::uint32_t& group_count_y_out) const;
  bool PrepareHostRenderTargetsResolveClear(const draw_util::ResolveInfo& resolve_info,
                                            Transfer::Rectangle& clear_rectangle_out,
                                            RenderTarget*& depth_render_target_out,
                                            std::vector<Transfer>& depth_transfers_out,
                                            RenderTarget*& color_render_target_out,
                                            std::vector<Transfer>& color_transfers_out);
  RenderTarget* PrepareFullEdram1280xRenderTargetForSnapshotRestoration(
      xenos::ColorRenderTargetFormat color_format);
  void PixelShaderInterlockFullEdramBarrierPlaced();
  void GetResolveCopyRectanglesToDump(std::uint32_t base, std::uint32_t row_length,
                                      std::uint32_t rows, std::uint32_t pitch,
                                      std::vector<ResolveCopyDumpRectangle>& rectangles_out) const;
  void GetResolveCopyDispatchesToDump(std::uint32_t base, std::uint32_t row_length,
                                      std::uint32_t rows, std::uint32_t pitch,
                                      std::vector<ResolveCopyDumpRectangle>& rectangles_out,
                                      std::vector<ResolveCopyDispatch>& dispatches_out) const;

  const RegisterFile& register_file_;

 private:
  // Everything Update reads besides the draw-extent estimate and the state
  // below, for the repeated-draw fast path.
  struct UpdateInputs {
    std::uint32_t surface_info;
    std::uint32_t depth_info;
    std::uint32_t color_info[4];
    std::uint32_t normalized_depth_control;  // bits 0-1
    std::uint32_t normalized_color_mask;
    std::uint32_t max_width;
    std::uint32_t max_height;
    // Path, rasterization, gamma storage, the used-range clamp.
    std::uint32_t flags;
    // Words only, so no padding: compared as bytes, a few wide compares.
    bool operator==(const UpdateInputs& other) const {
      return std::memcmp(this, &other, sizeof(*this)) == 0;
    }
  };
  static_assert(sizeof(UpdateInputs) == 11 * sizeof(std::uint32_t));

  // Called wherever the ownership ranges, the render targets or the bound
  // sets change outside Update, so that Update recomputes.
  void StateChanged() { ++state_revision_; }
  void RememberUpdate(const UpdateInputs& inputs, std::uint32_t used_count, std::uint32_t estimate);
  bool IsHostDepthTracked(RenderTargetKey key) const;
  // Forgets a render target about to be destroyed in the update and
  // accumulated sets.
  void ForgetBoundRenderTarget(const RenderTarget* render_target);
  // The whole EDRAM as one range of the given owner.
  void ResetOwnership(RenderTargetKey owner);

  std::uint32_t draw_resolution_scale_x_;
  std::uint32_t draw_resolution_scale_y_;
  DrawExtentEstimator draw_extent_estimator_;

  // Owning; a null value records a key whose creation failed.
  std::unordered_map<RenderTargetKey, RenderTarget*, RenderTargetKey::Hasher> render_targets_;
  // By start tile.
  std::map<std::uint32_t, OwnershipRange> ownership_ranges_;

  RenderTarget* update_render_targets_[kSlotCount] = {};
  RenderTarget* accumulated_render_targets_[kSlotCount] = {};
  bool accumulated_render_targets_valid_ = false;
  std::vector<Transfer> update_transfers_[kSlotCount];

  // The previous successful Update, valid while state_revision_ is what it
  // was at its end.
  std::uint64_t state_revision_ = 0;
  bool update_reuse_enabled_ = true;
  bool last_update_valid_ = false;
  std::uint64_t last_update_revision_ = 0;
  UpdateInputs last_update_inputs_ = {};
  std::uint32_t last_update_used_count_ = 0;
  // Read only with a non-zero used count.
  std::uint32_t last_update_estimate_ = 0;
  std::uint64_t update_reuse_count_ = 0;
};

}  // namespace qel::graphics
