// Host textures of the Direct3D 12 texture cache: their resources, the 2D
// wrappers of 3D textures, and moving the textures a draw uses into the
// state shaders read them in.

#include <bit>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// A committed default-heap texture in COPY_DEST; null on failure.
ID3D12Resource* CreateTextureResource(const ui::d3d12::D3D12Provider& provider,
                                      const D3D12_RESOURCE_DESC& desc) {
  // The caller receives one reference and must release it. It must also hand COPY_DEST to the
  // D3D12Texture it builds, or the first barrier would name the wrong state before.
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* resource = nullptr;
  if (FAILED(provider.GetDevice()->CreateCommittedResource(
          &heap, provider.GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_COPY_DEST,
          nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource)))) {
    return nullptr;
  }
  return resource;
}

}  // namespace

D3D12TextureCache::D3D12Texture::D3D12Texture(D3D12TextureCache& texture_cache,
                                              const TextureKey& key, ID3D12Resource* resource,
                                              D3D12_RESOURCE_STATES resource_state,
                                              bool track_usage)
    : Texture(texture_cache, key, track_usage),
      resource_(resource),
      resource_state_(resource_state) {
  // The texture takes its own reference, so whoever created the resource still has to release
  // theirs. The resource must not be null.
  resource_->AddRef();
  const D3D12_RESOURCE_DESC desc = resource_->GetDesc();
  // Asks the device for the size because it includes the alignment and padding that the dimensions
  // alone don't show.
  const D3D12_RESOURCE_ALLOCATION_INFO allocation =
      texture_cache.command_processor().GetD3D12Provider()->GetDevice()->GetResourceAllocationInfo(
          0, 1, &desc);
  SetHostMemoryUsage(allocation.SizeInBytes);
}

D3D12TextureCache::D3D12Texture::~D3D12Texture() {
  D3D12TextureCache& cache = d3d12_texture_cache();
  for (const auto& descriptor : srv_descriptors_) {
    // UINT32_MAX marks an entry without a descriptor, so there is nothing to give back.
    if (descriptor.second != UINT32_MAX) cache.ReleaseTextureDescriptor(descriptor.second);
  }
  srv_descriptors_.clear();
  // The wrapper is a D3D12Texture too, and its destructor returns its own descriptors and
  // resource.
  wrapper_3d_as_2d_.reset();
  resource_->Release();
}

// Creates the wrapper on first use and keeps it for as long as this texture lives. Each successful
// call leaves it loaded and in the requested state; null means that the feature is off, the format
// has no host counterpart, or creation or loading failed.
ID3D12Resource* D3D12TextureCache::D3D12Texture::GetOrCreate3DAs2DResource(
    D3D12_RESOURCE_STATES state) {
  if (!QEL_FLAG(gpu_3d_to_2d_texture)) return nullptr;
  D3D12TextureCache& cache = d3d12_texture_cache();

  if (wrapper_3d_as_2d_) {
    // The guest may have replaced the slice the wrapper shows (its own
    // watch says so): load it again rather than keep stale texels.
    if (wrapper_3d_as_2d_->outdated_bits() && !cache.LoadTextureData(*wrapper_3d_as_2d_)) {
      QEL_LOG_ERROR(log::gpu(), "D3D12TextureCache: Failed to load 3D-as-2D wrapper data");
      // The wrapper is kept here, so the next call can try the load again.
      return nullptr;
    }
    cache.TransitionTexture(*wrapper_3d_as_2d_, state);
    return wrapper_3d_as_2d_->resource();
  }

  const DXGI_FORMAT format = cache.GetDXGIResourceFormat(key());
  if (format == DXGI_FORMAT_UNKNOWN) return nullptr;
  const ui::d3d12::D3D12Provider& provider = *cache.command_processor().GetD3D12Provider();
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Alignment = 0;
  desc.Width = key().GetWidth();
  desc.Height = key().GetHeight();
  // The wrapper holds a single slice and a single level, whatever the depth and mip count of the
  // 3D texture.
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  ID3D12Resource* resource = CreateTextureResource(provider, desc);
  if (!resource) {
    QEL_LOG_ERROR(log::gpu(), "D3D12TextureCache: Failed to create 3D-as-2D wrapper resource");
    return nullptr;
  }

  // The last argument turns off usage tracking: the wrapper is owned by this texture and goes away
  // with it.
  wrapper_3d_as_2d_ = std::make_unique<D3D12Texture>(cache, key().Get3DAs2DWrapperKey(), resource,
                                                     D3D12_RESOURCE_STATE_COPY_DEST, false);
  // The wrapper holds its own reference now.
  resource->Release();
  // Set before the load, so that LoadTextureData already sees a wrapper.
  wrapper_3d_as_2d_->set_is_3d_as_2d(true);
  if (!cache.LoadTextureData(*wrapper_3d_as_2d_)) {
    QEL_LOG_ERROR(log::gpu(), "D3D12TextureCache: Failed to load 3D-as-2D wrapper data");
    // A wrapper that was never filled is dropped, and the next call starts over with a new
    // resource.
    wrapper_3d_as_2d_.reset();
    return nullptr;
  }
  cache.TransitionTexture(*wrapper_3d_as_2d_, state);
  return wrapper_3d_as_2d_->resource();
}

std::unique_ptr<TextureCache::Texture> D3D12TextureCache::CreateTexture(TextureKey key) {
  const DXGI_FORMAT format = GetDXGIResourceFormat(key);
  if (format == DXGI_FORMAT_UNKNOWN) {
    // Records that the format has no host resource, besides failing this one request.
    MarkUnsupportedFormatFeatures(key.format, kUnsupportedResource);
    return nullptr;
  }
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  D3D12_RESOURCE_DESC desc = {};
  // 1D, 2D, stacked and cube textures are all 2D arrays on the host.
  desc.Dimension = key.GetDimension() == xenos::DataDimension::k3D
                       ? D3D12_RESOURCE_DIMENSION_TEXTURE3D
                       : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Alignment = 0;
  desc.Width = key.GetWidth();
  desc.Height = key.GetHeight();
  // Only width and height grow with the scale: 1280x720 at 2x2 becomes 2560x1440, while depth or
  // array size stays.
  if (key.scaled_resolve) {
    desc.Width *= draw_resolution_scale_x();
    desc.Height *= draw_resolution_scale_y();
  }
  desc.DepthOrArraySize = UINT16(key.GetDepthOrArraySize());
  // The key stores the index of the last level, so 0 means one level and 3 means four.
  desc.MipLevels = UINT16(key.mip_max_level + 1);
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  ID3D12Resource* resource = CreateTextureResource(provider, desc);
  if (!resource) return nullptr;
  auto texture =
      std::make_unique<D3D12Texture>(*this, key, resource, D3D12_RESOURCE_STATE_COPY_DEST, true);
  // The texture added its own reference in the constructor, so this leaves it as the only owner.
  resource->Release();
  return texture;
}

// SetResourceState stores the new state and hands back the old one for the barrier. A state change
// made elsewhere without updating the texture would give the next barrier a wrong state before.
void D3D12TextureCache::TransitionTexture(D3D12Texture& texture, D3D12_RESOURCE_STATES new_state) {
  const D3D12_RESOURCE_STATES old_state = texture.SetResourceState(new_state);
  command_processor_.PushTransitionBarrier(texture.resource(), old_state, new_state);
}

void D3D12TextureCache::RequestTextures(std::uint32_t used_texture_mask) {
  // The base class handles the request first, so the read state pushed below is the last one set
  // here.
  TextureCache::RequestTextures(used_texture_mask);

  // Done once: the null textures start as copy destinations and stay in the sampled state
  // afterwards. Repeating it would name a state they have already left.
  if (!null_textures_sampled_) {
    for (ID3D12Resource* texture : {null_texture_3d_, null_texture_cube_}) {
      if (texture) {
        command_processor_.PushTransitionBarrier(texture, D3D12_RESOURCE_STATE_COPY_DEST,
                                                 kSampledState);
      }
    }
    null_textures_sampled_ = true;
  }

  if (QEL_FLAG(gpu_3d_to_2d_texture)) {
    // Wrappers exist before the views of them are written.
    ForEachValidTextureBinding(used_texture_mask, [](std::uint32_t, const Binding& binding) {
      if (binding.key.GetDimension() != xenos::DataDimension::k3D) return;
      if (binding.texture) {
        // The result can be ignored: the call is made for its effect, and it also moves the
        // wrapper to the sampled state.
        static_cast<D3D12Texture*>(binding.texture)->GetOrCreate3DAs2DResource(kSampledState);
      }
      if (binding.texture_signed) {
        static_cast<D3D12Texture*>(binding.texture_signed)
            ->GetOrCreate3DAs2DResource(kSampledState);
      }
    });
  }

  // One combined read state for every shader stage.
  ForEachValidTextureBinding(used_texture_mask, [this](std::uint32_t, const Binding& binding) {
    // A binding may have just one of the two textures. 3D textures pass through here as well, so
    // the volume becomes readable along with its wrapper.
    for (Texture* texture : {binding.texture, binding.texture_signed}) {
      if (!texture) continue;
      texture->MarkAsUsed();
      TransitionTexture(*static_cast<D3D12Texture*>(texture), kSampledState);
    }
  });
}

}  // namespace qel::graphics::d3d12
