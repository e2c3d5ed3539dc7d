#pragma once

// The Direct3D 12 graphics provider: the DXGI factory, the chosen adapter's
// device of feature level 11_0, its one direct queue, the descriptor
// increment sizes and the capability facts the backend and the presenter
// consult. Direct3D 12 here is vkd3d under our DXGI-like layer
// (d3d12_layer.h), whose two libraries this provider loads and frees.
//
// Created and owned by the Direct3D 12 graphics system, on the thread that
// sets it up; presenters and immediate drawers keep a reference and are
// destroyed first. After Create the members are only read, from any thread
// (Direct3D 12 devices and queues are free-threaded). The interfaces handed
// out carry no extra reference: they stay owned by the provider.

#include <cstdint>
#include <memory>

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/graphics_provider.h"

namespace qel::ui::d3d12 {

namespace layer {
class Library;
}  // namespace layer

// What a host with the tools would add to a provider: a graphics
// debugger's capture interface, the disassembler and the DXC entries.
struct D3D12DeviceTools {
  IDXGraphicsAnalysis* graphics_analysis = nullptr;
  PFN_D3D_DISASSEMBLE disassemble = nullptr;
  PFN_DXC_CREATE_INSTANCE dxbc_converter_create_instance = nullptr;
  PFN_DXC_CREATE_INSTANCE dxc_create_instance = nullptr;
  // The root-signature serialiser of a test's device, when it has one.
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE serialize_root_signature = nullptr;
};

// What a device draws that no feature query of Direct3D 12 tells. A device
// made through our layer is vkd3d 1.2's.
struct D3D12DeviceDrawing {
  // The line-list-with-adjacency topology: vkd3d 1.2 has no Vulkan topology
  // for it and draws nothing.
  bool lines_with_adjacency = true;
};

class D3D12Provider : public GraphicsProvider {
 public:
  // Whether the Direct3D 12 library (vkd3d) can be loaded.
  static bool IsD3D12APIAvailable();

  // Null after logging why and the fatal text, so that the application can
  // try the other backend; nothing stays loaded then.
  static std::unique_ptr<D3D12Provider> Create();

  // A test seam: a provider over a device and queue made elsewhere (a fake
  // device), each given a reference of its own (so is the capture
  // interface, when given); no libraries are loaded, so no factory comes
  // with it, and a root-signature serialiser only when the tools give one.
  // The device draws what `drawing` says.
  static std::unique_ptr<D3D12Provider> CreateOverDevice(ID3D12Device* device,
                                                         ID3D12CommandQueue* direct_queue,
                                                         std::uint32_t adapter_vendor_id,
                                                         const D3D12DeviceTools& tools = {},
                                                         const D3D12DeviceDrawing& drawing = {});

  ~D3D12Provider() override;

  std::unique_ptr<Presenter> CreatePresenter(
      Presenter::HostGpuLossCallback host_gpu_loss_callback =
          Presenter::FatalErrorHostGpuLossCallback) override;
  std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() override;

  IDXGIFactory2* GetDXGIFactory() const { return dxgi_factory_; }
  ID3D12Device* GetDevice() const { return device_; }
  ID3D12CommandQueue* GetDirectQueue() const { return direct_queue_; }
  // Null unless a graphics debugger supplies it.
  IDXGraphicsAnalysis* GetGraphicsAnalysis() const { return graphics_analysis_; }

  std::uint32_t GetViewDescriptorSize() const { return descriptor_size_view_; }
  std::uint32_t GetSamplerDescriptorSize() const { return descriptor_size_sampler_; }
  std::uint32_t GetRTVDescriptorSize() const { return descriptor_size_rtv_; }
  std::uint32_t GetDSVDescriptorSize() const { return descriptor_size_dsv_; }
  // The increment of the heap type (CBV/SRV/UAV, sampler, RTV or DSV).
  std::uint32_t GetDescriptorSize(D3D12_DESCRIPTOR_HEAP_TYPE type) const;

  std::uint32_t GetAdapterVendorID() const { return adapter_vendor_id_; }
  // kD3D12HeapFlagCreateNotZeroed when the device supports it, else 0: for
  // committed resources whose initial contents do not matter.
  D3D12_HEAP_FLAGS GetHeapFlagCreateNotZeroed() const {
    return static_cast<D3D12_HEAP_FLAGS>(heap_flag_create_not_zeroed_);
  }
  std::uint32_t GetProgrammableSamplePositionsTier() const {
    return programmable_sample_positions_tier_;
  }
  std::uint32_t GetResourceBindingTier() const { return resource_binding_tier_; }
  std::uint32_t GetTiledResourcesTier() const { return tiled_resources_tier_; }
  std::uint32_t GetVirtualAddressBitsPerResource() const {
    return virtual_address_bits_per_resource_;
  }
  bool IsPSSpecifiedStencilReferenceSupported() const {
    return ps_specified_stencil_reference_supported_;
  }
  bool AreRasterizerOrderedViewsSupported() const { return rasterizer_ordered_views_supported_; }
  bool AreUnalignedBlockTexturesSupported() const { return unaligned_block_textures_supported_; }
  // False on vkd3d 1.2: the geometry-shader expansion of quad lists, which
  // reads lines with adjacency, draws nothing there.
  bool AreLinesWithAdjacencyDrawn() const { return drawing_.lines_with_adjacency; }

  // Root signatures are serialised with version 1.0.
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE GetD3D12SerializeRootSignatureFunction() const {
    return d3d12_serialize_root_signature_;
  }
  // Shader tools: null on this host.
  PFN_D3D_DISASSEMBLE GetD3DDisassembleFunction() const { return d3d_disassemble_; }
  PFN_DXC_CREATE_INSTANCE GetDxbcConverterCreateInstanceFunction() const {
    return dxbc_converter_create_instance_;
  }
  PFN_DXC_CREATE_INSTANCE GetDxcCreateInstanceFunction() const { return dxc_create_instance_; }

 private:
  D3D12Provider() = default;

  bool Initialize();
  // Keeps the device and queue (their references become the provider's) and
  // reads their descriptor sizes and capability facts.
  void AdoptDevice(ID3D12Device* device, ID3D12CommandQueue* direct_queue);
  // Raising the process's base priority is a Windows privilege; there is
  // none to grant here.
  static bool EnableIncreaseBasePriorityPrivilege() { return false; }

  std::unique_ptr<layer::Library> dxgi_library_;
  PFN_CREATE_DXGI_FACTORY2 create_dxgi_factory2_ = nullptr;
  PFN_DXGI_GET_DEBUG_INTERFACE1 dxgi_get_debug_interface1_ = nullptr;
  std::unique_ptr<layer::Library> d3d12_library_;
  PFN_D3D12_GET_DEBUG_INTERFACE d3d12_get_debug_interface_ = nullptr;
  PFN_D3D12_CREATE_DEVICE d3d12_create_device_ = nullptr;
  PFN_D3D12_SERIALIZE_ROOT_SIGNATURE d3d12_serialize_root_signature_ = nullptr;
  PFN_D3D_DISASSEMBLE d3d_disassemble_ = nullptr;
  PFN_DXC_CREATE_INSTANCE dxbc_converter_create_instance_ = nullptr;
  PFN_DXC_CREATE_INSTANCE dxc_create_instance_ = nullptr;

  // Owned references, released in reverse order of creation.
  IDXGIFactory2* dxgi_factory_ = nullptr;
  ID3D12Device* device_ = nullptr;
  ID3D12CommandQueue* direct_queue_ = nullptr;
  IDXGraphicsAnalysis* graphics_analysis_ = nullptr;

  std::uint32_t descriptor_size_view_ = 0;
  std::uint32_t descriptor_size_sampler_ = 0;
  std::uint32_t descriptor_size_rtv_ = 0;
  std::uint32_t descriptor_size_dsv_ = 0;

  std::uint32_t adapter_vendor_id_ = 0;
  // Kept as bits: the flag is newer than vkd3d's enumeration, whose range
  // it lies outside.
  std::uint32_t heap_flag_create_not_zeroed_ = 0;
  std::uint32_t programmable_sample_positions_tier_ = 0;
  std::uint32_t resource_binding_tier_ = 1;
  std::uint32_t tiled_resources_tier_ = 0;
  std::uint32_t virtual_address_bits_per_resource_ = 0;
  bool ps_specified_stencil_reference_supported_ = false;
  bool rasterizer_ordered_views_supported_ = false;
  bool unaligned_block_textures_supported_ = false;
  D3D12DeviceDrawing drawing_;
};

}  // namespace qel::ui::d3d12
