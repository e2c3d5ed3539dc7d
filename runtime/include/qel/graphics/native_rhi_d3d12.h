#pragma once

// The Direct3D 12 implementation of the native rendering interface
// (native_rhi.h): its entry points, called by the Direct3D 12 backend, and
// the Direct3D 12 objects behind its buffers and textures for code that
// hands them to other Direct3D 12 users (the headset binding).
//
// The device lives beside the backend's command processor: it records into
// the processor's deferred command list, queues its barriers through it and
// counts time in its submission numbers. Nothing the program gives up is
// released at once: destroyed objects wait for their submission to
// complete, and a release worker thread of the device makes the Release
// calls. Everything but the worker runs on the "GPU Commands" thread.

#include "qel/graphics/native_rhi.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

// The device over the processor's provider, or null after an error line
// (the processor has no provider, or a descriptor heap cannot be made).
nrhi::Device* CreateNativeRhiDevice(D3D12CommandProcessor* command_processor);
// Null is ignored. Call with the GPU idle: everything still held is released.
void DestroyNativeRhiDevice(nrhi::Device* device);
// Opens a native frame on the guest output resource (format and the state
// it rests in, size): the per-frame maintenance, then the output's texture
// (stored through output_texture) and the device's one command list.
nrhi::Cmd* NativeRhiBeginFrame(nrhi::Device* device, ID3D12Resource* output, DXGI_FORMAT format,
                               D3D12_RESOURCE_STATES state, std::uint32_t width,
                               std::uint32_t height, nrhi::Texture** output_texture);

// The committed resource behind a buffer or texture of a Direct3D 12 native
// device (no reference added); null for null.
ID3D12Resource* GetNativeRhiD3D12Resource(nrhi::Buffer* buffer);
ID3D12Resource* GetNativeRhiD3D12Resource(nrhi::Texture* texture);

}  // namespace qel::graphics::d3d12
