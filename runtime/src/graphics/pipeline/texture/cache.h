#pragma once

// The backend-independent half of the texture cache.
//
// At every draw the backend asks for the textures its shaders fetch
// (RequestTextures). The cache decodes each used texture fetch constant of
// the register file into a TextureKey, finds or creates the host texture of
// that key, has its guest data uploaded into the shared-memory mirror and
// loaded when the data is new or was overwritten, and watches the guest
// ranges so that a later write marks the texture outdated. It also tracks
// which guest pages resolves wrote at a raised draw resolution (scaled
// resolve), evicts the least recently used textures when their host memory
// passes the limits of the settings, names the backends' load shaders, and
// carries debug instrumentation for one investigation (the Debug* members,
// which change nothing the cache does).
//
// Ownership: each backend derives its cache from this one (and its textures
// from Texture), creates it after the shared memory and the register file
// with the scales GetConfigDrawResolutionScale settled, and destroys it
// before them. The cache owns its textures; bindings hold no ownership.
//
// Threads: everything runs on the GPU command thread, except the watch
// callbacks, which the shared memory calls with the global critical region
// held from whichever thread wrote guest memory. Hence the outdated flags,
// the watch handles and the scaled-resolve bitmap change only under that
// lock, and texture_became_outdated_ and Texture::outdated_bits_ are atomics
// that the command thread reads without it.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "graphics/shared_memory.h"
#include "qel/core/cvar.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_fetch.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"

QEL_DECLARE_INT32(texture_cache_memory_limit_render_to_texture);
QEL_DECLARE_INT32(texture_cache_memory_limit_soft);
QEL_DECLARE_INT32(texture_cache_memory_limit_hard);
QEL_DECLARE_INT32(texture_cache_memory_limit_soft_lifetime);
QEL_DECLARE_BOOL(gpu_3d_to_2d_texture);
QEL_DECLARE_INT32(anisotropic_override);
QEL_DECLARE_INT32(draw_resolution_scale_x);
QEL_DECLARE_INT32(draw_resolution_scale_y);
QEL_DECLARE_INT32(resolution_scale);
QEL_DECLARE_INT32(vulkan_debug_log_frame_summaries_remaining);
QEL_DECLARE_INT32(vulkan_debug_frame_summary_interval_frames);
QEL_DECLARE_INT32(vulkan_debug_log_team_profile_background_candidates_remaining);
QEL_DECLARE_INT32(vulkan_debug_log_team_profile_background_bindings_remaining);
QEL_DECLARE_BOOL(pre_mask_resolve_l2_block);

namespace qel::graphics {

class TextureCache {
 public:
  static constexpr std::uint32_t kFetchConstantCount = 32;
  // The guest's texture formats (a 6-bit field).
  static constexpr std::uint32_t kGuestFormatCount = 64;
  static constexpr std::uint32_t kMaxDrawResolutionScaleAlongAxis = 7;
  // Four selectors of the constant 0: the host swizzle of an unbound binding.
  static constexpr std::uint32_t kUnboundHostSwizzle = 0x924;
  // Host format swizzles (GetHostFormatSwizzle) of the backends' format
  // tables: the host component each of the guest X, Y, Z, W reads.
  static constexpr std::uint32_t kHostSwizzleRRRR = 0x000;
  static constexpr std::uint32_t kHostSwizzleRGGG = 0x248;
  static constexpr std::uint32_t kHostSwizzleRGBB = 0x488;
  static constexpr std::uint32_t kHostSwizzleRGBA = 0x688;
  static constexpr std::uint32_t kHostSwizzleRBGG = 0x250;
  // Loads and shared-memory ranges one RequestTextures call collects.
  static constexpr std::uint32_t kMaxPendingTextureLoads = 64;
  static constexpr std::uint32_t kMaxPendingTextureRanges = 128;
  // The fetch index of diagnostics that concern no binding.
  static constexpr std::uint32_t kNoFetchIndex = 0xFFFFFFFF;
  // What a frame needed of a guest format and the host lacks: the bits of
  // unsupported_format_features.
  static constexpr std::uint8_t kUnsupportedResource = 1;
  static constexpr std::uint8_t kUnsupportedUnsignedView = 2;
  static constexpr std::uint8_t kUnsupportedSignedView = 4;

  // The backends' texture load shaders, one per guest-to-host conversion.
  enum LoadShaderIndex : std::uint32_t {
    kLoad8bpb,
    kLoad16bpb,
    kLoad32bpb,
    kLoad64bpb,
    kLoad128bpb,
    kLoadR5G5B5A1ToB5G5R5A1,
    kLoadR5G6B5ToB5G6R5,
    kLoadR5G5B6ToB5G6R5Swizzled,
    kLoadRGBA4ToBGRA4,
    kLoadRGBA4ToARGB4,
    kLoadGBGR8ToGRGB8,
    kLoadGBGR8ToRGB8,
    kLoadBGRG8ToRGBG8,
    kLoadBGRG8ToRGB8,
    kLoadR10G11B11ToRGBA16,
    kLoadR10G11B11ToRGBA16Snorm,
    kLoadR11G11B10ToRGBA16,
    kLoadR11G11B10ToRGBA16Snorm,
    kLoadR16UnormToFloat,
    kLoadR16SnormToFloat,
    kLoadRG16UnormToFloat,
    kLoadRG16SnormToFloat,
    kLoadRGBA16UnormToFloat,
    kLoadRGBA16SnormToFloat,
    kLoadDXT1ToRGBA8,
    kLoadDXT3ToRGBA8,
    kLoadDXT5ToRGBA8,
    kLoadDXNToRG8,
    kLoadDXT3A,
    kLoadDXT3AAs1111ToBGRA4,
    kLoadDXT3AAs1111ToARGB4,
    kLoadDXT5AToR8,
    kLoadCTX1,
    kLoadDepthUnorm24,
    kLoadDepthFloat24,

    kLoadShaderCount,
    kLoadShaderIndexUnknown = kLoadShaderCount,
  };

  // What every backend's load shader of a kind reads, writes and covers.
  struct LoadShaderInfo {
    // log2 of the bytes of one element of the guest source view.
    std::uint32_t source_bpe_log2;
    // log2 of the bytes of one element of the destination view.
    std::uint32_t dest_bpe_log2;
    // Bytes of one host block written.
    std::uint32_t bytes_per_host_block;
    // log2 of the guest blocks one invocation converts along x.
    std::uint32_t guest_x_blocks_per_thread_log2;
  };
  // Null for kLoadShaderIndexUnknown and beyond.
  static const LoadShaderInfo* GetLoadShaderInfo(LoadShaderIndex index);

  // One host texture: 16 bytes, compared bytewise; all zero is invalid.
  union TextureKey {
    struct {
      // Guest physical address of level 0 in 4 KB pages; 0 = none.
      std::uint32_t base_page : 17;
      std::uint32_t dimension : 2;  // xenos::DataDimension; 1D stays 1D
      std::uint32_t width_minus_1 : 13;

      std::uint32_t height_minus_1 : 13;
      std::uint32_t tiled : 1;
      std::uint32_t packed_mips : 1;
      // The mip chain's address in 4 KB pages; 0 = none.
      std::uint32_t mip_page : 17;

      std::uint32_t depth_or_array_size_minus_1 : 10;
      std::uint32_t pitch : 9;  // in units of 32 texels
      std::uint32_t mip_max_level : 4;
      // The guest format after folding formats that share a host texture.
      std::uint32_t format : 6;
      std::uint32_t endianness : 2;  // xenos::Endian
      // The separate signed host version of the texture.
      std::uint32_t signed_separate : 1;

      // The data comes from resolves at the draw resolution scale.
      std::uint32_t scaled_resolve : 1;
      std::uint32_t is_valid : 1;
      std::uint32_t : 30;
    };
    std::uint32_t words[4];

    TextureKey() : words{} {}
    bool operator==(const TextureKey& other) const;
    bool operator!=(const TextureKey& other) const { return !(*this == other); }
    void MakeInvalid() { *this = TextureKey(); }

    xenos::DataDimension GetDimension() const { return xenos::DataDimension(dimension); }
    xenos::TextureFormat GetFormat() const { return xenos::TextureFormat(format); }
    std::uint32_t GetWidth() const { return width_minus_1 + 1; }
    std::uint32_t GetHeight() const { return height_minus_1 + 1; }
    std::uint32_t GetDepthOrArraySize() const { return depth_or_array_size_minus_1 + 1; }
    std::uint32_t GetBaseAddress() const { return std::uint32_t(base_page) << 12; }
    std::uint32_t GetMipAddress() const { return std::uint32_t(mip_page) << 12; }
    texture_util::TextureGuestLayout GetGuestLayout() const;
    // The key of the 2D wrapper that shows slice 0 and level 0 of a 3D
    // texture; the dimension stays 3D, as the slice keeps the 3D tiling.
    TextureKey Get3DAs2DWrapperKey() const {
      TextureKey wrapper_key = *this;
      wrapper_key.depth_or_array_size_minus_1 = 0;
      wrapper_key.mip_max_level = 0;
      return wrapper_key;
    }

    // "1D", "2D", "3D", "cube"; "unknown" above 3.
    static const char* GetLogDimensionName(xenos::DataDimension dimension);
    // One trace line in the "gpu" category: "<action> tiled 2D ... texture".
    void LogAction(const char* action) const;

    struct Hasher {
      std::size_t operator()(const TextureKey& key) const;
    };
  };
  static_assert(sizeof(TextureKey) == 16);

  // Guest sampler state as a host sampler needs it, packed so that the
  // whole value keys the backends' sampler caches.
  union SamplerParameters {
    struct {
      std::uint32_t clamp_x : 3;  // xenos::ClampMode as the backend normalised it
      std::uint32_t clamp_y : 3;
      std::uint32_t clamp_z : 3;
      // The fetch constant's border colour (0 transparent black, 1 opaque
      // white, 2 and 3 the two YCbCr blacks); 0 when no axis clamps to the
      // border.
      std::uint32_t border_color : 2;
      std::uint32_t mag_linear : 1;
      std::uint32_t min_linear : 1;
      std::uint32_t mip_linear : 1;
      // 0 off; n (1-5): at most 2^(n - 1) to 1, that is 1:1 to 16:1.
      std::uint32_t aniso_filter : 3;
      std::uint32_t mip_min_level : 4;
      // Only the minimum level is sampled.
      std::uint32_t mip_base_map : 1;
      std::uint32_t : 10;
    };
    std::uint32_t value;

    SamplerParameters() : value(0) {}
    bool operator==(const SamplerParameters& other) const { return value == other.value; }
  };
  static_assert(sizeof(SamplerParameters) == sizeof(std::uint32_t));

  class Texture;

  // What one fetch constant is bound to.
  struct Binding {
    TextureKey key;  // invalid when nothing is bound
    // Four 3-bit host selectors, X in bits 0-2: 0-3 a host component, 4 the
    // constant 0, 5 the constant 1.
    std::uint32_t host_swizzle = kUnboundHostSwizzle;
    std::uint8_t swizzled_signs = 0;  // texture_util::SwizzleSigns
    Texture* texture = nullptr;
    // The separate signed version, for backends that keep one.
    Texture* texture_signed = nullptr;

    void Reset() { *this = Binding(); }
  };

  // A host texture; the backends derive theirs from it.
  class Texture {
   public:
    // Unwatches the guest ranges, leaves the usage list and subtracts the
    // host memory usage from the cache's total.
    virtual ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    TextureCache& texture_cache() const { return texture_cache_; }
    const TextureKey& key() const { return key_; }
    const texture_util::TextureGuestLayout& guest_layout() const { return guest_layout_; }
    std::uint32_t GetGuestBaseSize() const { return guest_layout_.base.level_data_bytes; }
    std::uint32_t GetGuestMipsSize() const { return guest_layout_.mips_total_bytes; }
    std::uint64_t GetHostMemoryUsage() const { return host_memory_usage_; }
    std::uint64_t last_usage_submission_index() const { return last_usage_submission_index_; }
    std::uint64_t last_usage_time() const { return last_usage_time_; }
    bool track_usage() const { return track_usage_; }
    // Set on extra textures that present a 3D guest texture as 2D slices.
    bool is_3d_as_2d() const { return is_3d_as_2d_; }
    // Whether every part with guest data has been loaded at least once.
    // Until then the host texture holds whatever its memory held: the
    // backends bind their zero textures in its place.
    bool data_loaded() const { return data_loaded_; }
    // Whether the base or the mips run past the end of guest memory: only
    // the bytes inside are requested and loaded, the rest read as zeros.
    bool RunsPastGuestMemory() const;

    // Bit 0 base, bit 1 mips: parts that may need loading; read without the
    // lock, confirmed under it.
    std::uint32_t outdated_bits() const { return outdated_bits_.load(std::memory_order_acquire); }
    bool base_outdated(const std::unique_lock<std::recursive_mutex>& global_lock) const;
    bool mips_outdated(const std::unique_lock<std::recursive_mutex>& global_lock) const;

    // Makes a tracked texture the most recently used, once per submission.
    void MarkAsUsed();
    // One trace line in the "gpu" category, with the base and mips sizes.
    void LogAction(const char* action) const;

    // The loaded parts become up to date and watched (global lock held).
    void MakeUpToDateAndWatch(const std::unique_lock<std::recursive_mutex>& global_lock,
                              bool base_loaded, bool mips_loaded);
    // A watched part was written: it turns outdated and its watch is gone.
    void WatchCallback(std::unique_lock<std::recursive_mutex>& global_lock, bool is_mips,
                       bool invalidated_by_gpu);

   protected:
    // Tracked textures join the end of the usage list and may be evicted.
    Texture(TextureCache& texture_cache, const TextureKey& key, bool track_usage);

    // Reports the host memory the backend allocated for this texture.
    void SetHostMemoryUsage(std::uint64_t new_usage);
    void set_is_3d_as_2d(bool is_3d_as_2d) { is_3d_as_2d_ = is_3d_as_2d; }

   private:
    friend class TextureCache;

    static void WatchCallbackThunk(std::unique_lock<std::recursive_mutex>& global_lock,
                                   void* context, void* data, std::uint64_t argument,
                                   bool invalidated_by_gpu);

    TextureCache& texture_cache_;
    TextureKey key_;
    texture_util::TextureGuestLayout guest_layout_;
    std::uint64_t host_memory_usage_ = 0;
    std::uint64_t last_usage_submission_index_;
    std::uint64_t last_usage_time_;
    Texture* used_previous_ = nullptr;
    Texture* used_next_ = nullptr;
    bool track_usage_;
    bool is_3d_as_2d_ = false;
    // Command thread only: bit 0 base, bit 1 mips; the parts that hold
    // guest data and those loaded at least once.
    std::uint32_t parts_with_data_;
    std::uint32_t parts_loaded_ = 0;
    bool data_loaded_;
    // Guarded by the global critical region.
    bool base_outdated_;
    bool mips_outdated_;
    SharedMemory::WatchHandle base_watch_ = nullptr;
    SharedMemory::WatchHandle mips_watch_ = nullptr;
    // Mirrors the two flags for checks without the lock.
    std::atomic<std::uint32_t> outdated_bits_;
  };

  // The loads one RequestTextures call prepares, kept on the stack: each
  // texture once, at most kMaxPendingTextureLoads of them and
  // kMaxPendingTextureRanges shared-memory ranges in total.
  struct PendingTextureLoad {
    Texture* texture;
    bool load_base;
    bool load_mips;
  };
  class PendingTextureLoads {
   public:
    enum class AddResult { kAdded, kAlreadyPending, kFull };
    // Adds a load and its ranges (at most 2), unless its texture is
    // already pending or a limit would be passed.
    AddResult Add(const PendingTextureLoad& load, const SharedMemory::Range* ranges,
                  std::uint32_t range_count);
    std::uint32_t load_count() const { return load_count_; }
    std::uint32_t range_count() const { return range_count_; }
    const PendingTextureLoad& load(std::uint32_t index) const { return loads_[index]; }
    const SharedMemory::Range* ranges() const { return ranges_.data(); }

   private:
    std::array<PendingTextureLoad, kMaxPendingTextureLoads> loads_;
    std::array<SharedMemory::Range, kMaxPendingTextureRanges> ranges_;
    std::uint32_t load_count_ = 0;
    std::uint32_t range_count_ = 0;
  };

  // The diagnostics' view of one bound fetch constant.
  struct DebugActiveTextureBinding {
    std::uint64_t key_hash;
    std::uint32_t fetch_index;
    std::uint32_t base_address;
    std::uint32_t base_size;
    std::uint32_t mip_address;
    std::uint32_t mips_size;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth;
    std::uint32_t format;
    bool scaled;
  };

  // Destroys every texture without telling the backend, unregisters the
  // global watch and frees the scaled-resolve bitmap. Backends whose
  // textures need the derived cache destroy them first (DestroyAllTextures).
  virtual ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // Destroys every texture.
  virtual void ClearCache();
  // Evicts what the memory limits ask for among the textures no pending
  // submission uses.
  virtual void CompletedSubmissionUpdated(std::uint64_t completed_submission_index);
  virtual void BeginSubmission(std::uint64_t new_submission_index);
  // Every binding is requested again in the new frame, and the unsupported
  // formats the last frame recorded are forgotten.
  virtual void BeginFrame();
  // Logs the formats the frame needed without host support (a header line,
  // then one line per format, lowest first, naming what was lacking), then
  // forgets them; logs nothing when there were none.
  void EndFrame();
  // kUnsupported* bits: what this frame needed of the format and the host
  // lacks.
  std::uint8_t unsupported_format_features(xenos::TextureFormat format) const {
    return unsupported_format_features_used_[std::uint32_t(format) % kGuestFormatCount];
  }
  // The backend's scaled copy of a guest range; the base has none.
  virtual bool EnsureScaledResolveMemoryCommitted(std::uint32_t start_unscaled,
                                                  std::uint32_t length_unscaled,
                                                  std::uint32_t length_scaled_alignment_log2);
  virtual bool MaterializeScaledResolveToSharedMemory(std::uint32_t start_unscaled,
                                                      std::uint32_t length_unscaled,
                                                      std::uint32_t length_scaled_alignment_log2);
  // The per-draw entry: binds, creates and loads the used fetch constants'
  // textures.
  virtual void RequestTextures(std::uint32_t used_texture_mask);

  // The configured draw resolution scale, each axis 1 to 7; false when a
  // value had to be lowered to 7.
  static bool GetConfigDrawResolutionScale(std::uint32_t& x_out, std::uint32_t& y_out);
  // The guest swizzle applied on top of the host format's swizzle.
  static std::uint32_t GuestToHostSwizzle(std::uint32_t guest_swizzle,
                                          std::uint32_t host_format_swizzle);

  // A resolve wrote [start, start + length): at a raised scale its pages
  // are marked scaled-resolved; always the shared memory hears that the GPU
  // wrote it.
  void MarkRangeAsResolved(std::uint32_t start_unscaled, std::uint32_t length_unscaled);

  // The register-write path calls this for every write of one of the six
  // words of fetch constant `index` (0-31).
  void TextureFetchConstantWritten(std::uint32_t index) {
    if (index < kFetchConstantCount) {
      texture_bindings_in_sync_ &= ~(std::uint32_t(1) << index);
    }
  }
  std::uint32_t texture_bindings_in_sync() const { return texture_bindings_in_sync_; }
  std::uint64_t texture_bindings_revision() const { return texture_bindings_revision_; }
  const Binding& texture_binding(std::uint32_t index) const { return texture_bindings_[index]; }
  // Null when nothing is bound.
  const Binding* GetValidTextureBinding(std::uint32_t index) const {
    const Binding& binding = texture_bindings_[index];
    return binding.key.is_valid ? &binding : nullptr;
  }
  std::uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  std::uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }
  bool IsDrawResolutionScaled() const {
    return draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1;
  }
  std::uint64_t textures_total_host_memory_usage() const {
    return textures_total_host_memory_usage_;
  }
  std::size_t texture_count() const { return textures_.size(); }

  // Diagnostics.
  bool DebugGetActiveTextureBinding(std::uint32_t fetch_index,
                                    DebugActiveTextureBinding& binding_out) const;
  void DebugRecordResolveReadback(std::uint32_t address, std::uint32_t length, bool scaled);
  void DebugClearRecentResolveReadbacks();
  std::uint32_t debug_recent_resolve_readback_count() const {
    return recent_resolve_readback_count_;
  }
  void DebugRecordTeamProfileBackgroundResolveRange(std::uint32_t address, std::uint32_t length,
                                                    bool scaled, std::uint64_t scaled_start,
                                                    std::uint64_t scaled_length);
  std::uint32_t debug_team_profile_binding_log_budget() const {
    return team_profile_binding_log_budget_;
  }
  bool DebugFindTeamProfileBackgroundBinding(std::uint32_t mask, std::uint32_t& fetch_index_out,
                                             bool& is_signed_out,
                                             std::uint32_t* base_address_out = nullptr,
                                             std::uint32_t* base_size_out = nullptr) const;
  static bool DebugIsTeamProfileBackgroundCandidateKey(const TextureKey& key);
  bool DebugIsTeamProfileBackgroundTexture(const Texture* texture) const;
  bool DebugTextureOverlapsRecentResolveReadback(const Texture* texture, bool is_mips,
                                                 std::uint32_t& serial_out,
                                                 bool& scaled_out) const;
  bool DebugRangeOverlapsRecentScaledResolveReadback(std::uint32_t start,
                                                     std::uint32_t length) const;
  bool DebugTextureOverlapsRecentTeamProfileBackgroundResolve(
      const Texture* texture, bool is_mips, std::uint32_t& serial_out, bool& scaled_out,
      std::uint64_t& scaled_start_out, std::uint64_t& scaled_length_out) const;
  void DebugLogTeamProfileBackgroundTextureCandidate(const char* action, std::uint32_t fetch_index,
                                                     const Texture* texture) const;
  void DebugLogScaledTextureBindings(std::uint32_t mask);

 protected:
  TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
               std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y);

  // Whether the backend keeps a second host texture for signed sampling.
  virtual bool IsSignedVersionSeparateForFormat(TextureKey key) const;
  virtual bool IsScaledResolveSupportedForFormat(TextureKey key) const;
  // Where the guest components X, Y, Z, W lie in the key's host texture:
  // four 3-bit selectors, X in bits 0-2, 0-3 a component, 4 the constant 0,
  // 5 the constant 1.
  virtual std::uint32_t GetHostFormatSwizzle(TextureKey key) const = 0;
  virtual std::uint32_t GetMaxHostTextureWidthHeight(xenos::DataDimension dimension) const = 0;
  virtual std::uint32_t GetMaxHostTextureDepthOrArraySize(
      xenos::DataDimension dimension) const = 0;
  // A texture with track_usage set that has reported its host memory
  // usage; null on failure.
  virtual std::unique_ptr<Texture> CreateTexture(TextureKey key) = 0;
  // Uploads the requested parts from the shared memory, which holds them.
  virtual bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                     bool load_mips) = 0;
  // Bindings `texture_mask` changed.
  virtual void UpdateTextureBindingsImpl(std::uint32_t texture_mask);

  // Drops every texture, resetting the bindings first.
  void DestroyAllTextures(bool from_destructor = false);
  // Every valid binding becomes unbound; unless from the destructor, the
  // backend hears which.
  void ResetTextureBindings(bool from_destructor = false);
  // The key and signs of a fetch constant; an invalid key when it cannot be
  // bound (logged). signs_out may be null.
  static void BindingInfoFromFetchConstant(const xenos::pl_gpu_texture_fetch_t& fetch,
                                           TextureKey& key_out, std::uint8_t* signs_out);
  // The levels a load of the parts covers, and the stored levels it walks
  // for them: the levels before the packed tail one each, the tail (with
  // every level it holds) as one; with the whole chain packed (packed level
  // 0), 0 the base and 1 the tail of the mips.
  struct LoadLevels {
    std::uint32_t level_first;
    std::uint32_t level_last;
    std::uint32_t stored_first;
    std::uint32_t stored_last;
  };
  // False when the parts hold no level (the mips of a texture without any).
  static bool GetLoadLevels(const TextureKey& key, std::uint32_t packed_level, bool load_base,
                            bool load_mips, LoadLevels& levels_out);
  // The texture of the key, made to fit the host (scaling dropped, smaller
  // levels) or created; null when it cannot be used.
  Texture* FindOrCreateTexture(TextureKey key);
  // Makes the outdated parts resident and loads them; true when up to date.
  bool LoadTextureData(Texture& texture);
  // Records kUnsupported* bits of a guest format (the key's 6-bit field) for
  // the frame's report.
  void MarkUnsupportedFormatFeatures(std::uint32_t format, std::uint8_t features) {
    unsupported_format_features_used_[format % kGuestFormatCount] |= features;
  }
  // Calls fn(index, binding) for each valid binding among the mask's bits,
  // lowest first.
  template <typename Function>
  void ForEachValidTextureBinding(std::uint32_t mask, Function&& fn) const {
    while (mask) {
      const std::uint32_t index = std::uint32_t(std::countr_zero(mask));
      mask &= mask - 1;
      if (const Binding* binding = GetValidTextureBinding(index)) fn(index, *binding);
    }
  }
  // Adds the host memory a texture gained and lost to the total.
  void UpdateTexturesTotalHostMemoryUsage(std::uint64_t add, std::uint64_t subtract);

  bool IsRangeScaledResolved(std::uint32_t start_unscaled, std::uint32_t length_unscaled) const;
  bool IsRangeFullyScaledResolved(std::uint32_t start_unscaled,
                                  std::uint32_t length_unscaled) const;

  const RegisterFile& register_file() const { return register_file_; }
  SharedMemory& shared_memory() const { return shared_memory_; }
  std::uint64_t current_submission_index() const { return current_submission_index_; }
  std::uint64_t current_submission_time() const { return current_submission_time_; }

  // The host clock of submission times and eviction ages, in milliseconds.
  std::uint64_t (*host_uptime_millis_)();

 private:
  static constexpr std::uint32_t kScaledResolvePageWords = (SharedMemory::kBufferSize >> 12) / 32;
  static constexpr std::uint32_t kScaledResolveL2Words = kScaledResolvePageWords / 64;
  static constexpr std::uint32_t kResolveReadbackRingSize = 32;
  static constexpr std::uint32_t kTeamProfileResolveRingSize = 64;

  struct ResolveReadback {
    std::uint32_t address;
    std::uint32_t length;  // 0: empty
    std::uint32_t serial;
    bool scaled;
  };
  struct TeamProfileResolve {
    std::uint32_t address;
    std::uint32_t length;  // 0: empty
    std::uint32_t serial;
    bool scaled;
    std::uint64_t scaled_start;
    std::uint64_t scaled_length;
  };

  // [start, start + length) cut at the end of guest memory.
  static SharedMemory::Range RangeInsideGuestMemory(std::uint32_t start, std::uint32_t length);
  // Collects the parts of a texture to load into `loads`; false when
  // nothing is outdated or the list is full.
  bool PrepareTextureLoad(Texture& texture, PendingTextureLoads& loads);
  bool CommitPreparedTextureLoad(const PendingTextureLoad& load);
  // The texture's outdated parts and their ranges; false when none.
  bool GetOutdatedParts(Texture& texture, PendingTextureLoad& load_out,
                        SharedMemory::Range* ranges_out, std::uint32_t& range_count_out) const;
  // Unbinds every valid binding; returns their bits.
  std::uint32_t UnbindValidBindings();

  static void ScaledResolveGlobalWatchCallbackThunk(
      std::unique_lock<std::recursive_mutex>& global_lock, void* context,
      std::uint32_t address_first, std::uint32_t address_last, bool invalidated_by_gpu);
  void ScaledResolveGlobalWatchCallback(std::unique_lock<std::recursive_mutex>& global_lock,
                                        std::uint32_t address_first, std::uint32_t address_last,
                                        bool invalidated_by_gpu);

  // The overlap findings of one texture part for the binding lines.
  struct ResolveOverlaps;
  ResolveOverlaps GetResolveOverlaps(const Texture& texture, bool is_mips) const;
  // Whether the frame-summary budget logs this frame.
  static bool IsFrameSummaryDue(std::int32_t remaining);

  const RegisterFile& register_file_;
  SharedMemory& shared_memory_;
  std::uint32_t draw_resolution_scale_x_;
  std::uint32_t draw_resolution_scale_y_;

  // One bit per 4 KB page of guest physical memory, and its summary: one
  // bit per page word (128 KB). Only with a raised scale; guarded by the
  // global critical region.
  std::unique_ptr<std::uint32_t[]> scaled_resolve_pages_;
  std::uint64_t scaled_resolve_pages_l2_[kScaledResolveL2Words] = {};
  SharedMemory::GlobalWatchHandle scaled_resolve_global_watch_handle_ = nullptr;

  std::uint64_t current_submission_index_ = 0;
  std::uint64_t current_submission_time_ = 0;

  std::unordered_map<TextureKey, std::unique_ptr<Texture>, TextureKey::Hasher> textures_;
  std::uint64_t textures_total_host_memory_usage_ = 0;
  // The tracked textures, least recently used first.
  Texture* texture_used_first_ = nullptr;
  Texture* texture_used_last_ = nullptr;
  // Set by watch callbacks: the next request resets every binding.
  std::atomic<bool> texture_became_outdated_{false};

  std::array<Binding, kFetchConstantCount> texture_bindings_;
  // kUnsupported* bits per guest format since BeginFrame.
  std::uint8_t unsupported_format_features_used_[kGuestFormatCount] = {};
  // Bit i: binding i matches fetch constant i.
  std::uint32_t texture_bindings_in_sync_ = 0;
  std::uint64_t texture_bindings_revision_ = 1;

  // Diagnostics.
  std::int32_t debug_summary_remaining_seen_ = 0;
  std::uint32_t debug_summary_bindings_logged_ = 0;
  ResolveReadback recent_resolve_readbacks_[kResolveReadbackRingSize] = {};
  std::uint32_t recent_resolve_readback_next_ = 0;
  std::uint32_t recent_resolve_readback_count_ = 0;
  std::uint32_t recent_resolve_readback_serial_ = 0;
  TeamProfileResolve recent_team_profile_resolves_[kTeamProfileResolveRingSize] = {};
  std::uint32_t recent_team_profile_resolve_next_ = 0;
  std::uint32_t recent_team_profile_resolve_count_ = 0;
  std::uint32_t recent_team_profile_resolve_serial_ = 0;
  std::uint32_t team_profile_binding_log_budget_ = 0;
};

}  // namespace qel::graphics
