#pragma once

// The Direct3D 12 side of the texture cache. The base finds textures by the
// guest fetch constants, tracks their memory and watches; this class maps
// the 64 guest formats to host formats, creates the host resources (and
// 2D wrappers of 3D textures), keeps the shader resource views of every
// texture and the null views, packs guest sampler state into samplers,
// backs the resolution-scaled copy of guest memory with reserved buffers
// and tile heaps, and hands the front buffer to the swap.
//
// Files: texture_cache.cc (lifecycle), _formats.cc (host formats),
// _textures.cc (resources and requests), _descriptors.cc (views),
// _samplers.cc, _scaled_resolve.cc (scaled memory and the swap texture),
// _load.cc (load pipelines, dispatches and copies).
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only. Textures
// and their views belong to the cache and go before it.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics/dxbc/shader.h"
#include "graphics/pipeline/texture/cache.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12 {
class D3D12Provider;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class D3D12TextureCache : public TextureCache {
 public:
  // The device's largest texture sides and array sizes.
  static constexpr std::uint32_t kMaxTexture2DSize = 16384;
  static constexpr std::uint32_t kMaxTexture3DSize = 2048;
  static constexpr std::uint32_t kMaxTextureArraySize = 2048;
  // Whole cubes of six faces within the array limit.
  static constexpr std::uint32_t kMaxTextureCubeArraySize = 2046;
  // Views per page of the bindful view cache.
  static constexpr std::uint32_t kSRVDescriptorCachePageSize = 65536;
  // The null views of the cache's own heap, by the fetch they serve.
  enum class NullSRVDescriptorIndex : std::uint32_t {
    k2DArray = 0,
    k3D = 1,
    kCube = 2,
    kCount = 3,
  };
  // Every component the constant 0, and the always-set bit.
  static constexpr std::uint32_t kNullViewComponentMapping = 0x1924;
  // The state textures are sampled in, from every shader stage.
  static constexpr D3D12_RESOURCE_STATES kSampledState =
      D3D12_RESOURCE_STATES(std::uint32_t(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE) |
                            std::uint32_t(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE));

  // The scaled resolve space: buffer i covers [i GiB, i GiB + 2 GiB), so
  // every range of up to 1 GiB lies whole inside one buffer; heaps of
  // 16 MiB back it where resolves land.
  static constexpr std::uint32_t kScaledResolveBufferSizeLog2 = 31;
  static constexpr std::uint32_t kScaledResolveBufferCount = 24;
  static constexpr std::uint32_t kScaledResolveGigabyteCount = 25;
  static constexpr std::uint32_t kScaledResolveHeapSizeLog2 = 24;
  static constexpr std::uint32_t kScaledResolveTileSizeLog2 = 16;
  static constexpr std::uint32_t kScaledResolveNoOwner = UINT32_MAX;

  // The host side of one guest format.
  struct HostFormat {
    // Typeless when the unsigned and the signed views differ.
    DXGI_FORMAT dxgi_format_resource;
    DXGI_FORMAT dxgi_format_unsigned;
    LoadShaderIndex load_shader;
    // UNKNOWN when there is no signed view.
    DXGI_FORMAT dxgi_format_signed;
    // A shader of its own for the separate signed version, or unknown.
    LoadShaderIndex load_shader_signed;
    bool block_compressed;
    // Used when the guest blocks cannot be kept; UNKNOWN when never.
    DXGI_FORMAT dxgi_format_uncompressed;
    LoadShaderIndex decompress_shader;
    // 3 bits per guest component (R in bits 0-2): the host component 0-3
    // it reads.
    std::uint32_t swizzle;
  };
  static const HostFormat& GetHostFormat(xenos::TextureFormat format) {
    return host_formats_[std::uint32_t(format) % kGuestFormatCount];
  }

  // What a bindful descriptor table was built from, per shader binding.
  struct TextureSRVKey {
    TextureKey key;
    std::uint32_t host_swizzle;
    std::uint8_t swizzled_signs;
  };

  class D3D12Texture final : public Texture {
   public:
    // One view of the texture.
    union SRVDescriptorKey {
      struct {
        std::uint32_t is_signed : 1;
        // The view's component mapping without the always-set bit.
        std::uint32_t host_swizzle : 12;
        // The xenos::DataDimension the view is made for.
        std::uint32_t dimension : 2;
        std::uint32_t : 17;
      };
      std::uint32_t key;

      SRVDescriptorKey() : key(0) {}
      struct Hasher {
        std::size_t operator()(const SRVDescriptorKey& k) const {
          return std::hash<std::uint32_t>{}(k.key);
        }
      };
      bool operator==(const SRVDescriptorKey& other) const { return key == other.key; }
    };

    // Takes a reference of the resource and reports its allocation size as
    // the texture's host memory.
    D3D12Texture(D3D12TextureCache& texture_cache, const TextureKey& key, ID3D12Resource* resource,
                 D3D12_RESOURCE_STATES resource_state, bool track_usage = true);
    // Returns its views' indices, then releases the wrapper and the
    // resource.
    ~D3D12Texture() override;

    ID3D12Resource* resource() const { return resource_; }
    D3D12_RESOURCE_STATES resource_state() const { return resource_state_; }
    // Records the new state and gives the old one.
    D3D12_RESOURCE_STATES SetResourceState(D3D12_RESOURCE_STATES new_state) {
      const D3D12_RESOURCE_STATES old_state = resource_state_;
      resource_state_ = new_state;
      return old_state;
    }
    // UINT32_MAX when the view is not cached.
    std::uint32_t GetSRVDescriptorIndex(SRVDescriptorKey descriptor_key) const {
      auto found = srv_descriptors_.find(descriptor_key);
      return found != srv_descriptors_.end() ? found->second : UINT32_MAX;
    }
    void AddSRVDescriptorIndex(SRVDescriptorKey descriptor_key, std::uint32_t index) {
      srv_descriptors_.emplace(descriptor_key, index);
    }
    std::size_t srv_descriptor_count() const { return srv_descriptors_.size(); }

    // For a 3D texture sampled by a 2D fetch: a 2D copy of slice 0 in
    // `state`, made and loaded on first use while gpu_3d_to_2d_texture is
    // on and loaded again once the guest data it shows was replaced; null
    // otherwise or on failure (logged).
    ID3D12Resource* GetOrCreate3DAs2DResource(D3D12_RESOURCE_STATES state);
    D3D12Texture* wrapper_3d_as_2d() const { return wrapper_3d_as_2d_.get(); }

   private:
    D3D12TextureCache& d3d12_texture_cache() const {
      return static_cast<D3D12TextureCache&>(texture_cache());
    }

    ID3D12Resource* resource_;
    D3D12_RESOURCE_STATES resource_state_;
    std::unique_ptr<D3D12Texture> wrapper_3d_as_2d_;
    std::unordered_map<SRVDescriptorKey, std::uint32_t, SRVDescriptorKey::Hasher> srv_descriptors_;
  };

  // One reserved buffer of the scaled resolve space.
  struct ScaledResolveBuffer {
    ID3D12Resource* resource = nullptr;
    D3D12_RESOURCE_STATES resource_state = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
    bool uav_barrier_pending = false;

    ScaledResolveBuffer() = default;
    ScaledResolveBuffer(const ScaledResolveBuffer&) = delete;
    ScaledResolveBuffer& operator=(const ScaledResolveBuffer&) = delete;
    ~ScaledResolveBuffer() {
      if (resource) resource->Release();
    }
  };

  // The view indices of one fetch constant; UINT32_MAX for none.
  struct D3D12TextureBinding {
    std::uint32_t descriptor_index;
    std::uint32_t descriptor_index_signed;
    void Reset() {
      descriptor_index = UINT32_MAX;
      descriptor_index_signed = UINT32_MAX;
    }
  };

  // Constructed and initialised; null after an error line.
  static std::unique_ptr<D3D12TextureCache> Create(const RegisterFile& register_file,
                                                   SharedMemory& shared_memory,
                                                   std::uint32_t draw_resolution_scale_x,
                                                   std::uint32_t draw_resolution_scale_y,
                                                   D3D12CommandProcessor& command_processor,
                                                   bool bindless_resources_used);
  ~D3D12TextureCache() override;

  // Lowers the scale until 512 MiB times its area fits the device's
  // virtual address bits per resource (a square scale loses horizontal
  // resolution first); without tiled resources, 1 by 1. True when nothing
  // was lowered.
  static bool ClampDrawResolutionScaleToMaxSupported(std::uint32_t& scale_x, std::uint32_t& scale_y,
                                                     const ui::d3d12::D3D12Provider& provider);

  bool bindless_resources_used() const { return bindless_resources_used_; }

  void ClearCache() override;
  void BeginSubmission(std::uint64_t new_submission_index) override;
  // Also moves the used textures (and their 2D wrappers) to kSampledState.
  void RequestTextures(std::uint32_t used_texture_mask) override;

  // Views of the current draw's bindings (bindful and bindless).
  bool AreActiveTextureSRVKeysUpToDate(const TextureSRVKey* keys,
                                       const DxbcShader::TextureBinding* host_shader_bindings,
                                       std::size_t host_shader_binding_count) const;
  void WriteActiveTextureSRVKeys(TextureSRVKey* keys,
                                 const DxbcShader::TextureBinding* host_shader_bindings,
                                 std::size_t host_shader_binding_count) const;
  void WriteActiveTextureBindfulSRV(const DxbcShader::TextureBinding& host_shader_binding,
                                    D3D12_CPU_DESCRIPTOR_HANDLE handle);
  std::uint32_t GetActiveTextureBindlessSRVIndex(
      const DxbcShader::TextureBinding& host_shader_binding);
  const D3D12TextureBinding& d3d12_texture_binding(std::uint32_t index) const {
    return d3d12_texture_bindings_[index % kFetchConstantCount];
  }
  // The bindful view pages.
  std::size_t srv_descriptor_cache_page_count() const { return srv_descriptor_cache_.size(); }
  std::uint32_t srv_descriptor_cache_allocated() const { return srv_descriptor_cache_allocated_; }
  ID3D12DescriptorHeap* null_srv_descriptor_heap() const { return null_srv_descriptor_heap_; }
  // A view of `dimension` (2D array, 3D or cube) that reads zeros. The 3D
  // and cube ones view small textures of the cache's own: vkd3d leaves a
  // null view of either dimension unwritten, and a draw would read an
  // invalid descriptor.
  void CreateNullSRV(D3D12_SRV_DIMENSION dimension, D3D12_CPU_DESCRIPTOR_HANDLE handle) const;
  // The texture such a view views (null for a 2D array).
  ID3D12Resource* null_srv_resource(D3D12_SRV_DIMENSION dimension) const {
    if (dimension == D3D12_SRV_DIMENSION_TEXTURE3D) return null_texture_3d_;
    if (dimension == D3D12_SRV_DIMENSION_TEXTURECUBE) return null_texture_cube_;
    return nullptr;
  }

  // Samplers.
  SamplerParameters GetSamplerParameters(const DxbcShader::SamplerBinding& binding) const;
  void WriteSampler(SamplerParameters parameters, D3D12_CPU_DESCRIPTOR_HANDLE handle) const;

  // The scaled resolve space (only with a raised draw resolution scale).
  bool EnsureScaledResolveMemoryCommitted(std::uint32_t start_unscaled,
                                          std::uint32_t length_unscaled,
                                          std::uint32_t length_scaled_alignment_log2) override;
  // One buffer through which the whole scaled range is seen, made the
  // owner of its gigabytes (with aliasing barriers); false when no single
  // buffer holds it.
  bool MakeScaledResolveRangeCurrent(std::uint32_t start_unscaled, std::uint32_t length_unscaled,
                                     std::uint32_t length_scaled_alignment_log2);
  // The barriers for the current range's buffer to be in `state`.
  void TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATES state);
  // After work wrote the current range through a UAV.
  void MarkScaledResolveUAVWritesPending();
  // Typed views of the current range, elements of 2^element_size_log2
  // bytes (0-4).
  void CreateCurrentScaledResolveRangeUintPow2SRV(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                  std::uint32_t element_size_bytes_log2);
  void CreateCurrentScaledResolveRangeUintPow2UAV(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                                  std::uint32_t element_size_bytes_log2);
  const ScaledResolveBuffer* scaled_resolve_buffer(std::uint32_t index) const {
    return index < kScaledResolveBufferCount ? scaled_resolve_buffers_[index].get() : nullptr;
  }
  std::uint32_t scaled_resolve_heap_count() const { return scaled_resolve_heap_count_; }
  std::size_t scaled_resolve_heap_slot_count() const { return scaled_resolve_heaps_.size(); }
  std::uint32_t scaled_resolve_gigabyte_owner(std::uint32_t gigabyte) const {
    return gigabyte < kScaledResolveGigabyteCount ? scaled_resolve_1gb_buffer_indices_[gigabyte]
                                                  : kScaledResolveNoOwner;
  }
  std::uint64_t scaled_resolve_current_range_start() const {
    return scaled_resolve_current_range_start_scaled_;
  }
  std::uint64_t scaled_resolve_current_range_length() const {
    return scaled_resolve_current_range_length_scaled_;
  }

  // The front buffer of fetch constant 0 in NON_PIXEL_SHADER_RESOURCE, with
  // its view description, guest format and size; null when it cannot be
  // shown.
  ID3D12Resource* RequestSwapTexture(D3D12_SHADER_RESOURCE_VIEW_DESC& srv_desc_out,
                                     xenos::TextureFormat& format_out,
                                     std::uint32_t* width_out = nullptr,
                                     std::uint32_t* height_out = nullptr);

 protected:
  D3D12TextureCache(const RegisterFile& register_file, SharedMemory& shared_memory,
                    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
                    D3D12CommandProcessor& command_processor, bool bindless_resources_used);
  bool Initialize();
  // Whether initialisation made the load pipeline of the kind (the
  // resolution-scaled one with `scaled`).
  bool IsLoadPipelineCreated(LoadShaderIndex index, bool scaled) const;

  bool IsSignedVersionSeparateForFormat(TextureKey key) const override;
  bool IsScaledResolveSupportedForFormat(TextureKey key) const override;
  std::uint32_t GetHostFormatSwizzle(TextureKey key) const override;
  std::uint32_t GetMaxHostTextureWidthHeight(xenos::DataDimension dimension) const override;
  std::uint32_t GetMaxHostTextureDepthOrArraySize(xenos::DataDimension dimension) const override;
  std::unique_ptr<Texture> CreateTexture(TextureKey key) override;
  bool LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                             bool load_mips) override;
  void UpdateTextureBindingsImpl(std::uint32_t fetch_constant_mask) override;

  // Whether the guest blocks of a texture of this size cannot be kept on
  // the host (width and height of the base level in texels).
  bool IsDecompressionNeeded(xenos::TextureFormat format, std::uint32_t width,
                             std::uint32_t height) const;
  // The format of the key's host resource.
  DXGI_FORMAT GetDXGIResourceFormat(TextureKey key) const;
  // The format of a view of the key's texture.
  DXGI_FORMAT GetDXGIUnsignedFormat(TextureKey key) const;
  LoadShaderIndex GetLoadShaderIndex(TextureKey key) const;

  // Records the new state of the texture and pushes the transition.
  void TransitionTexture(D3D12Texture& texture, D3D12_RESOURCE_STATES new_state);
  D3D12CommandProcessor& command_processor() const { return command_processor_; }

  // A cached view of the texture; UINT32_MAX when it cannot be made.
  std::uint32_t FindOrCreateTextureDescriptor(D3D12Texture& texture, xenos::DataDimension dimension,
                                              bool is_signed, std::uint32_t host_swizzle);
  D3D12_CPU_DESCRIPTOR_HANDLE GetTextureDescriptorCPUHandle(std::uint32_t index) const;
  void ReleaseTextureDescriptor(std::uint32_t index);
  static xenos::ClampMode NormalizeClampMode(xenos::ClampMode clamp_mode);

 private:
  // One page of the bindful view cache.
  struct SRVDescriptorCachePage {
    ID3D12DescriptorHeap* heap = nullptr;
    D3D12_CPU_DESCRIPTOR_HANDLE heap_start = {};
  };

  static const HostFormat host_formats_[kGuestFormatCount];

  void ReleaseSRVDescriptorCache();
  // Sets up the scaled resolve state for the scale; drops it otherwise.
  void InitializeScaledResolve();
  // The last buffer index of the scaled space.
  std::uint32_t GetScaledResolveLastBufferIndex() const;
  std::uint64_t GetScaledResolveSpaceSize() const;

  D3D12CommandProcessor& command_processor_;
  bool bindless_resources_used_;

  // The load root signature and pipelines (texture_cache_load.cc); a
  // kind without a shader of this backend keeps a null slot, and the
  // scaled slots stay null without a raised draw resolution scale.
  bool InitializeLoadPipelines();
  ID3D12RootSignature* load_root_signature_ = nullptr;
  std::array<ID3D12PipelineState*, kLoadShaderCount> load_pipelines_{};
  std::array<ID3D12PipelineState*, kLoadShaderCount> load_pipelines_scaled_{};

  std::vector<SRVDescriptorCachePage> srv_descriptor_cache_;
  std::uint32_t srv_descriptor_cache_allocated_ = 0;
  // Last in, first out.
  std::vector<std::uint32_t> srv_descriptor_cache_free_;

  ID3D12DescriptorHeap* null_srv_descriptor_heap_ = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE null_srv_descriptor_heap_start_ = {};
  // 1x1x1 and 1x1 with six faces; what they hold is never read. Made in
  // the copy destination state and moved to kSampledState by the first
  // draw: vkd3d gives an image its layout at its first barrier, and one
  // only ever seen through views would stay in an undefined layout.
  ID3D12Resource* null_texture_3d_ = nullptr;
  ID3D12Resource* null_texture_cube_ = nullptr;
  bool null_textures_sampled_ = false;

  std::array<D3D12TextureBinding, kFetchConstantCount> d3d12_texture_bindings_;

  std::unique_ptr<ScaledResolveBuffer> scaled_resolve_buffers_[kScaledResolveBufferCount];
  // One reference each; released after the buffers.
  std::vector<ID3D12Heap*> scaled_resolve_heaps_;
  std::uint32_t scaled_resolve_heap_count_ = 0;
  std::uint32_t scaled_resolve_1gb_buffer_indices_[kScaledResolveGigabyteCount];
  std::uint64_t scaled_resolve_current_range_start_scaled_ = 0;
  std::uint64_t scaled_resolve_current_range_length_scaled_ = 0;
};

}  // namespace qel::graphics::d3d12
