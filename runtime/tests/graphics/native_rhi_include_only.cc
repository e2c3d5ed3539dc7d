// Built with nothing but the native rendering interface header, which
// backends and program code include without any graphics API header.

#include "qel/graphics/native_rhi.h"

#if defined(VULKAN_H_) || defined(VK_VERSION_1_0) || defined(__VKD3D_H) || \
    defined(__VKD3D_WINDOWS_H) || defined(__vkd3d_d3d12_h__) || defined(_WINDOWS_)
#error "the native rendering interface header pulls in a graphics API header"
#endif

namespace native_rhi_include_only {

namespace {

template <typename T, typename = void>
struct IsComplete {
  static constexpr bool value = false;
};
template <typename T>
struct IsComplete<T, decltype(void(sizeof(T)))> {
  static constexpr bool value = true;
};

// Declared for the context, never defined here.
static_assert(!IsComplete<ID3D12Device>::value);
static_assert(!IsComplete<ID3D12CommandQueue>::value);
static_assert(!IsComplete<ID3D12Resource>::value);
static_assert(IsComplete<qel::graphics::NativeGuestOutputRenderContext>::value);

}  // namespace

qel::graphics::nrhi::TextureDesc DefaultTextureDesc() { return {}; }

qel::graphics::NativeGuestOutputRenderContext DefaultContext() { return {}; }

}  // namespace native_rhi_include_only
