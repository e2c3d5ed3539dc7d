// Shader resource views of the Direct3D 12 texture cache: the views cached
// per texture (in the bindless view heap or in the cache's own pages), the
// view indices of the 32 fetch constants, and the views the binding code
// copies or indexes for a draw, with the null views where nothing fits.

#include <bit>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// Two bits per component, 1 meaning signed.
bool AreAllSignsSigned(std::uint8_t signs) { return signs == 0x55; }

// True if at least one component is signed. With 0x04, the shift for i = 1 gives 1, so the result
// is true. With 0xAA every pair is 2, so the result is false, because only the value 1 counts as
// signed.
bool IsAnySignSigned(std::uint8_t signs) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (((signs >> (2 * i)) & 3) == 1) return true;
  }
  return false;
}

// Whether a fetch of the dimension can read a texture of the dimension.
bool IsFetchCompatible(xenos::FetchOpDimension fetch, xenos::DataDimension texture) {
  switch (fetch) {
    case xenos::FetchOpDimension::k1D:
    case xenos::FetchOpDimension::k2D:
      // A 3D texture passes for 1D and 2D fetches because FindOrCreateTextureDescriptor can view
      // it through a 2D wrapper resource. Only cube textures are refused.
      return texture != xenos::DataDimension::kCube;
    case xenos::FetchOpDimension::k3DOrStacked:
      // A 2D array texture is refused here, so such a fetch ends up with the null 3D view.
      return texture == xenos::DataDimension::k3D;
    case xenos::FetchOpDimension::kCube:
      return texture == xenos::DataDimension::kCube;
  }
  return false;
}

// A texture never loaded holds whatever its memory held: until its first
// load the null view (zeros) stands in for it.
D3D12TextureCache::D3D12Texture* IfLoaded(TextureCache::Texture* texture) {
  // A null pointer and a texture without loaded data both give null, so callers need a single
  // test.
  return texture && texture->data_loaded() ? static_cast<D3D12TextureCache::D3D12Texture*>(texture)
                                           : nullptr;
}

}  // namespace

// Returns the index of a view of the texture for this dimension, signedness and swizzle, creating
// it on first use. UINT32_MAX means there is no such view, and the binding code then falls back to
// a null view. Each failure returns before the index is stored in the texture, so nothing is
// cached for it and a later call tries again.
std::uint32_t D3D12TextureCache::FindOrCreateTextureDescriptor(D3D12Texture& texture,
                                                               xenos::DataDimension dimension,
                                                               bool is_signed,
                                                               std::uint32_t host_swizzle) {
  D3D12Texture::SRVDescriptorKey descriptor_key;
  descriptor_key.is_signed = is_signed ? 1 : 0;
  // The same 12 bits go into Shader4ComponentMapping below, so two requests that differ only in
  // higher bits share one view.
  descriptor_key.host_swizzle = host_swizzle & 0xFFF;
  descriptor_key.dimension = std::uint32_t(dimension) & 3;
  const std::uint32_t cached = texture.GetSRVDescriptorIndex(descriptor_key);
  if (cached != UINT32_MAX) return cached;

  // From here on the view has to be created. Anything that can fail is checked before an index is
  // taken, so a refused request does not use up a descriptor.
  const TextureKey& key = texture.key();
  // The separate versions each have one signedness.
  if (IsSignedVersionSeparateForFormat(key) && bool(key.signed_separate) != is_signed) {
    return UINT32_MAX;
  }
  const HostFormat& host_format = GetHostFormat(key.GetFormat());
  const DXGI_FORMAT format =
      is_signed ? host_format.dxgi_format_signed : GetDXGIUnsignedFormat(key);
  if (format == DXGI_FORMAT_UNKNOWN) {
    // Records which signedness the format could not provide, separately for signed and unsigned
    // requests.
    MarkUnsupportedFormatFeatures(key.format,
                                  is_signed ? kUnsupportedSignedView : kUnsupportedUnsignedView);
    return UINT32_MAX;
  }

  // The default is the texture's own resource. Only the 3D-as-2D case below replaces it.
  ID3D12Resource* resource = texture.resource();
  D3D12_SHADER_RESOURCE_VIEW_DESC desc = {};
  desc.Format = format;
  const std::uint32_t mip_levels = key.mip_max_level + 1;
  switch (dimension) {
    case xenos::DataDimension::k1D:
    case xenos::DataDimension::k2D:
      // 1D and 2D textures are both viewed as a 2D array, even with a single slice, so the null
      // view for these fetches has to be a 2D array as well.
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
      desc.Texture2DArray.MostDetailedMip = 0;
      desc.Texture2DArray.FirstArraySlice = 0;
      desc.Texture2DArray.PlaneSlice = 0;
      desc.Texture2DArray.ResourceMinLODClamp = 0.0f;
      if (key.GetDimension() == xenos::DataDimension::k3D) {
        // Direct3D 12 cannot view a 3D resource as a 2D array, so a separate 2D resource stands in
        // for it. It is requested in the sampled state because the view is for shader reads.
        resource = texture.GetOrCreate3DAs2DResource(kSampledState);
        if (!resource) return UINT32_MAX;
        // The wrapper is viewed as one mip and one slice. The key's mip count and depth describe
        // the 3D texture, so they are not used here.
        desc.Texture2DArray.MipLevels = 1;
        desc.Texture2DArray.ArraySize = 1;
      } else {
        desc.Texture2DArray.MipLevels = mip_levels;
        desc.Texture2DArray.ArraySize = key.GetDepthOrArraySize();
      }
      break;
    case xenos::DataDimension::k3D:
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
      desc.Texture3D.MostDetailedMip = 0;
      desc.Texture3D.MipLevels = mip_levels;
      desc.Texture3D.ResourceMinLODClamp = 0.0f;
      break;
    case xenos::DataDimension::kCube:
      desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
      desc.TextureCube.MostDetailedMip = 0;
      desc.TextureCube.MipLevels = mip_levels;
      desc.TextureCube.ResourceMinLODClamp = 0.0f;
      break;
    default:
      return UINT32_MAX;
  }
  // The swizzle takes three bits for each of four components, and the constant sets the bit above
  // them. An identity swizzle of 0x688 becomes 0x1688.
  desc.Shader4ComponentMapping =
      (host_swizzle & 0xFFF) |
      D3D12_SHADER_COMPONENT_MAPPING_ALWAYS_SET_BIT_AVOIDING_ZEROMEM_MISTAKES;

  std::uint32_t index;
  // With bindless resources the index is a slot in the shared view heap, which shaders index
  // directly. Otherwise it is a slot in the cache's own pages, from which descriptors are copied
  // for each draw.
  if (bindless_resources_used_) {
    index = command_processor_.RequestPersistentViewBindlessDescriptor();
    if (index == UINT32_MAX) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create a texture descriptor - no free bindless view descriptors");
      return UINT32_MAX;
    }
  } else if (!srv_descriptor_cache_free_.empty()) {
    // Released slots are reused, latest first, before the pages grow. Their page already exists,
    // so this path cannot fail.
    index = srv_descriptor_cache_free_.back();
    srv_descriptor_cache_free_.pop_back();
  } else {
    index = srv_descriptor_cache_allocated_;
    ID3D12Device* device = command_processor_.GetD3D12Provider()->GetDevice();
    // Adds a page when the index falls just past the existing ones. With no pages, index 0 gives 0
    // <= 0 and creates the first. Index kSRVDescriptorCachePageSize creates the second.
    while (srv_descriptor_cache_.size() <= index / kSRVDescriptorCachePageSize) {
      D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
      heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
      heap_desc.NumDescriptors = kSRVDescriptorCachePageSize;
      // The pages are not shader-visible: they serve as the source of CopyDescriptorsSimple, which
      // must be a heap the CPU can read.
      heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
      heap_desc.NodeMask = 0;
      SRVDescriptorCachePage page;
      if (FAILED(device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                              reinterpret_cast<void**>(&page.heap))) ||
          !page.heap) {
        QEL_LOG_ERROR(log::gpu(),
                      "D3D12TextureCache: Failed to create a texture descriptor - couldn't "
                      "create a descriptor cache heap");
        return UINT32_MAX;
      }
      // The start handle is kept with the page so that GetTextureDescriptorCPUHandle only has to
      // add an offset.
      page.heap_start = page.heap->GetCPUDescriptorHandleForHeapStart();
      srv_descriptor_cache_.push_back(page);
    }
    // Advanced only once the page exists. If heap creation fails, the counter stays put and the
    // same index is tried next time.
    ++srv_descriptor_cache_allocated_;
  }

  command_processor_.GetD3D12Provider()->GetDevice()->CreateShaderResourceView(
      resource, &desc, GetTextureDescriptorCPUHandle(index));
  // The texture remembers the index under its key, which is what the lookup at the top of this
  // method finds on the next request.
  texture.AddSRVDescriptorIndex(descriptor_key, index);
  return index;
}

// Turns an index from FindOrCreateTextureDescriptor into a CPU handle. The index must be a real
// one: UINT32_MAX is not checked and would point far outside the heap or the page list.
D3D12_CPU_DESCRIPTOR_HANDLE D3D12TextureCache::GetTextureDescriptorCPUHandle(
    std::uint32_t index) const {
  const std::uint32_t increment = command_processor_.GetD3D12Provider()->GetViewDescriptorSize();
  D3D12_CPU_DESCRIPTOR_HANDLE handle;
  if (bindless_resources_used_) {
    handle = command_processor_.view_bindless_heap()->GetCPUDescriptorHandleForHeapStart();
    handle.ptr += std::size_t(index) * increment;
    return handle;
  }
  // The quotient selects the page and the remainder the slot in it. Index
  // kSRVDescriptorCachePageSize + 3 is slot 3 of page 1.
  handle = srv_descriptor_cache_[index / kSRVDescriptorCachePageSize].heap_start;
  handle.ptr += std::size_t(index % kSRVDescriptorCachePageSize) * increment;
  return handle;
}

// Gives an index back for reuse. The caller must no longer hold it anywhere, since the next view
// created may overwrite the slot. In the bindless case the slot is released at once, so GPU work
// that reads it must have finished.
void D3D12TextureCache::ReleaseTextureDescriptor(std::uint32_t index) {
  if (bindless_resources_used_) {
    command_processor_.ReleaseViewBindlessDescriptorImmediately(index);
  } else {
    srv_descriptor_cache_free_.push_back(index);
  }
}

// Refreshes the cached view indices of the fetch constants whose bits are set in the mask. The
// views made here have the texture's own dimension. 2D views of 3D textures depend on the shader's
// fetch, so they are requested when a draw needs them.
void D3D12TextureCache::UpdateTextureBindingsImpl(std::uint32_t fetch_constant_mask) {
  std::uint32_t remaining = fetch_constant_mask;
  while (remaining) {
    const std::uint32_t index = std::uint32_t(std::countr_zero(remaining));
    // Clears the lowest set bit. A mask of 0b10100 visits constant 2, becomes 0b10000, then visits
    // constant 4 and ends.
    remaining &= remaining - 1;
    D3D12TextureBinding& d3d12_binding = d3d12_texture_bindings_[index];
    // Done before the validity check so that a constant that lost its texture does not keep the
    // indices of the previous one.
    d3d12_binding.Reset();
    const Binding* binding = GetValidTextureBinding(index);
    if (!binding) continue;
    const xenos::DataDimension dimension = binding->key.GetDimension();
    // Mixed signs need both views. Signs of 0x55 need only the signed view, 0x00 only the unsigned
    // one, and 0x01 needs both.
    const bool all_signed = AreAllSignsSigned(binding->swizzled_signs);
    const bool any_signed = IsAnySignSigned(binding->swizzled_signs);
    if (IsSignedVersionSeparateForFormat(binding->key)) {
      // The two versions are separate textures that load independently, so one may get its view
      // while the other is still left to the null view.
      if (D3D12Texture* texture = IfLoaded(binding->texture); texture && !all_signed) {
        d3d12_binding.descriptor_index =
            FindOrCreateTextureDescriptor(*texture, dimension, false, binding->host_swizzle);
      }
      if (D3D12Texture* texture = IfLoaded(binding->texture_signed); texture && any_signed) {
        d3d12_binding.descriptor_index_signed =
            FindOrCreateTextureDescriptor(*texture, dimension, true, binding->host_swizzle);
      }
      continue;
    }
    D3D12Texture* loaded = IfLoaded(binding->texture);
    if (!loaded) continue;
    D3D12Texture& texture = *loaded;
    if (!all_signed) {
      d3d12_binding.descriptor_index =
          FindOrCreateTextureDescriptor(texture, dimension, false, binding->host_swizzle);
    }
    if (any_signed) {
      d3d12_binding.descriptor_index_signed =
          FindOrCreateTextureDescriptor(texture, dimension, true, binding->host_swizzle);
    }
  }
}

// Tells whether keys saved by WriteActiveTextureSRVKeys still describe the current bindings. The
// keys run parallel to the shader bindings, so both calls need the same binding list in the same
// order.
bool D3D12TextureCache::AreActiveTextureSRVKeysUpToDate(
    const TextureSRVKey* keys, const DxbcShader::TextureBinding* host_shader_bindings,
    std::size_t host_shader_binding_count) const {
  for (std::size_t i = 0; i < host_shader_binding_count; ++i) {
    const TextureSRVKey& key = keys[i];
    const Binding* binding = GetValidTextureBinding(host_shader_bindings[i].fetch_constant);
    if (!binding) {
      // Unbound then and unbound now counts as a match. The swizzle and signs are not compared in
      // that case.
      if (key.key.is_valid) return false;
      continue;
    }
    if (key.key != binding->key || key.host_swizzle != binding->host_swizzle ||
        key.swizzled_signs != binding->swizzled_signs) {
      return false;
    }
  }
  return true;
}

void D3D12TextureCache::WriteActiveTextureSRVKeys(
    TextureSRVKey* keys, const DxbcShader::TextureBinding* host_shader_bindings,
    std::size_t host_shader_binding_count) const {
  for (std::size_t i = 0; i < host_shader_binding_count; ++i) {
    TextureSRVKey& key = keys[i];
    const Binding* binding = GetValidTextureBinding(host_shader_bindings[i].fetch_constant);
    if (!binding) {
      // The invalid key is what the comparison above looks for when a constant has no binding. The
      // other two fields get fixed values so that no old data stays in them.
      key.key.MakeInvalid();
      key.host_swizzle = kUnboundHostSwizzle;
      key.swizzled_signs = 0;
      continue;
    }
    key.key = binding->key;
    key.host_swizzle = binding->host_swizzle;
    key.swizzled_signs = binding->swizzled_signs;
  }
}

// Copies one view into the given descriptor slot. The slot is always written, with either the
// texture's view or a null view, so the shader never reads an undefined descriptor.
void D3D12TextureCache::WriteActiveTextureBindfulSRV(
    const DxbcShader::TextureBinding& host_shader_binding, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  // Keeps the index inside the array of per-constant bindings.
  const std::uint32_t fetch_constant = host_shader_binding.fetch_constant % kFetchConstantCount;
  const Binding* binding = GetValidTextureBinding(fetch_constant);
  if (binding && IsFetchCompatible(host_shader_binding.dimension, binding->key.GetDimension())) {
    const D3D12TextureBinding& d3d12_binding = d3d12_texture_bindings_[fetch_constant];
    // For this combination the indices cached by UpdateTextureBindingsImpl belong to 3D views,
    // which do not fit a shader that declares a 2D array.
    const bool is_3d_as_2d = (host_shader_binding.dimension == xenos::FetchOpDimension::k1D ||
                              host_shader_binding.dimension == xenos::FetchOpDimension::k2D) &&
                             binding->key.GetDimension() == xenos::DataDimension::k3D;
    std::uint32_t index = UINT32_MAX;
    Texture* texture = nullptr;
    if (host_shader_binding.is_signed) {
      // When no component is signed, the signed binding keeps UINT32_MAX and gets the null view.
      // The unsigned branch does the same when all four are signed.
      if (IsAnySignSigned(binding->swizzled_signs)) {
        texture = IsSignedVersionSeparateForFormat(binding->key) ? binding->texture_signed
                                                                 : binding->texture;
        if (is_3d_as_2d) {
          if (texture) {
            index = FindOrCreateTextureDescriptor(*static_cast<D3D12Texture*>(texture),
                                                  xenos::DataDimension::k2D, true,
                                                  binding->host_swizzle);
          }
        } else {
          index = d3d12_binding.descriptor_index_signed;
        }
      }
    } else if (!AreAllSignsSigned(binding->swizzled_signs)) {
      texture = binding->texture;
      if (is_3d_as_2d) {
        if (texture) {
          index = FindOrCreateTextureDescriptor(*static_cast<D3D12Texture*>(texture),
                                                xenos::DataDimension::k2D, false,
                                                binding->host_swizzle);
        }
      } else {
        index = d3d12_binding.descriptor_index;
      }
    }
    if (index != UINT32_MAX) {
      if (texture) texture->MarkAsUsed();
      device->CopyDescriptorsSimple(1, handle, GetTextureDescriptorCPUHandle(index),
                                    D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
      return;
    }
  }
  NullSRVDescriptorIndex null_index;
  // The null view must have the dimension the shader declares. 1D and 2D fetches share the 2D
  // array one, matching the views created for real textures.
  switch (host_shader_binding.dimension) {
    case xenos::FetchOpDimension::k3DOrStacked:
      null_index = NullSRVDescriptorIndex::k3D;
      break;
    case xenos::FetchOpDimension::kCube:
      null_index = NullSRVDescriptorIndex::kCube;
      break;
    default:
      null_index = NullSRVDescriptorIndex::k2DArray;
      break;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE source = null_srv_descriptor_heap_start_;
  // The enum value is the slot number, so the null view heap must be filled in the order of
  // NullSRVDescriptorIndex.
  source.ptr += std::size_t(null_index) * provider.GetViewDescriptorSize();
  device->CopyDescriptorsSimple(1, handle, source, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

// Bindless counterpart of WriteActiveTextureBindfulSRV: nothing is copied, and the result is an
// index into the view heap for the shader to use. It never returns UINT32_MAX, because every path
// without a usable view ends at a null view index.
std::uint32_t D3D12TextureCache::GetActiveTextureBindlessSRVIndex(
    const DxbcShader::TextureBinding& host_shader_binding) {
  const std::uint32_t fetch_constant = host_shader_binding.fetch_constant % kFetchConstantCount;
  const Binding* binding = GetValidTextureBinding(fetch_constant);
  if (binding) {
    const D3D12TextureBinding& d3d12_binding = d3d12_texture_bindings_[fetch_constant];
    const xenos::DataDimension texture_dimension = binding->key.GetDimension();
    // UINT32_MAX here means that UpdateTextureBindingsImpl made no view of this signedness, for
    // instance because the texture was not loaded or the signs did not call for it.
    const std::uint32_t bound_index = host_shader_binding.is_signed
                                          ? d3d12_binding.descriptor_index_signed
                                          : d3d12_binding.descriptor_index;
    switch (host_shader_binding.dimension) {
      case xenos::FetchOpDimension::k3DOrStacked:
      case xenos::FetchOpDimension::kCube:
        if (IsFetchCompatible(host_shader_binding.dimension, texture_dimension) &&
            bound_index != UINT32_MAX) {
          return bound_index;
        }
        break;
      case xenos::FetchOpDimension::k1D:
      case xenos::FetchOpDimension::k2D:
        if (texture_dimension == xenos::DataDimension::kCube) break;
        // Textures other than 3D ones already have a 2D array view in the cached index. Only 3D
        // textures need the wrapper view below.
        if (texture_dimension != xenos::DataDimension::k3D) {
          if (bound_index != UINT32_MAX) return bound_index;
          break;
        }
        {
          // Through the 2D wrapper of the 3D texture.
          Texture* texture;
          bool is_signed;
          if (host_shader_binding.is_signed && IsAnySignSigned(binding->swizzled_signs)) {
            texture = IsSignedVersionSeparateForFormat(binding->key) ? binding->texture_signed
                                                                     : binding->texture;
            is_signed = true;
          } else {
            texture = binding->texture;
            is_signed = false;
          }
          if (texture) {
            // The first request creates the view, and later ones find it in the texture's own
            // cache, so repeated draws do not take new heap slots.
            const std::uint32_t index = FindOrCreateTextureDescriptor(
                *static_cast<D3D12Texture*>(texture), xenos::DataDimension::k2D, is_signed,
                binding->host_swizzle);
            if (index != UINT32_MAX) return index;
          }
        }
        break;
    }
  }
  // The null views are system views in the same bindless heap, so their enum values serve directly
  // as indices.
  switch (host_shader_binding.dimension) {
    case xenos::FetchOpDimension::k3DOrStacked:
      return std::uint32_t(D3D12CommandProcessor::SystemBindlessView::kNullTexture3D);
    case xenos::FetchOpDimension::kCube:
      return std::uint32_t(D3D12CommandProcessor::SystemBindlessView::kNullTextureCube);
    default:
      return std::uint32_t(D3D12CommandProcessor::SystemBindlessView::kNullTexture2DArray);
  }
}

}  // namespace qel::graphics::d3d12
