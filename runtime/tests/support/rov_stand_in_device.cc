/*
 * Wraps a D3D12 device so that it reports rasterizer-ordered views as supported, and builds a
 * provider over the wrapper. Calls are forwarded to the real device except where the answer or the
 * input has to change: interface queries, the options feature query and graphics pipeline
 * creation. What is created through the wrapper belongs to the real device. The wrapper counts its
 * own references and holds one on the real device for as long as it lives.
 */
#include "qel_test/rov_stand_in_device.h"

#include <atomic>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "qel_test/ordering_strip.h"

namespace qel::test {

namespace {

// An interface ID is 16 bytes without padding, so comparing the bytes compares the values.
bool SameIid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

// A COM object destroyed by its own Release(); its interface keeps the
// fixed vtable layout, so it has no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RovStandInDevice final : public ID3D12Device {
 public:
  // Takes a reference of its own, given back in the destructor, so the real device cannot go away
  // while the wrapper is in use.
  explicit RovStandInDevice(ID3D12Device* real) : real_(real) { real_->AddRef(); }

  // For the three interfaces it implements the wrapper returns itself, so callers stay on the
  // changed methods. Other interfaces come from the real device, and calls made through those do
  // not pass through this class.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (SameIid(riid, __uuidof(IUnknown)) || SameIid(riid, __uuidof(ID3D12Object)) ||
        SameIid(riid, __uuidof(ID3D12Device))) {
      // By COM rules the returned pointer carries a reference, which the caller has to release.
      AddRef();
      *object = static_cast<ID3D12Device*>(this);
      return S_OK;
    }
    return real_->QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the atomic decrement is kept in a local. Once the count has dropped, another
    // thread may destroy the object, so no member may be read after this line, and the return
    // value must not come from references_.
    const ULONG left = --references_;
    if (!left) delete this;
    return left;
  }

  // Private data lives on the real device, so it is shared with whoever uses that device directly.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* data_size, void* data) override {
    return real_->GetPrivateData(guid, data_size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size,
                                           const void* data) override {
    return real_->SetPrivateData(guid, data_size, data);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* data) override {
    return real_->SetPrivateDataInterface(guid, data);
  }
  // Names the real device, as the wrapper keeps no name of its own.
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR* name) override { return real_->SetName(name); }

  UINT STDMETHODCALLTYPE GetNodeCount() override { return real_->GetNodeCount(); }
  // The queue belongs to the real device, like the other objects created below. They can therefore
  // be used together with objects made on the real device directly, such as the direct queue
  // passed on at the end.
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                               void** queue) override {
    return real_->CreateCommandQueue(desc, riid, queue);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid,
                                                   void** allocator) override {
    return real_->CreateCommandAllocator(type, riid, allocator);
  }
  // What vkd3d is given differently: pixel shaders without their
  // rasterizer-ordered flags, and the forced sample count of a pipeline
  // without attachments (which vkd3d ignores) as its sample count, which
  // rasterizes the same way there.
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc,
                                                        REFIID riid, void** state) override {
    // A null descriptor cannot be copied, so the real device gets it and decides on the error.
    if (!desc) return real_->CreateGraphicsPipelineState(desc, riid, state);
    // The caller's descriptor is const and stays as it was. The copy is shallow: input layout,
    // root signature and the other shaders still point to the caller's data.
    D3D12_GRAPHICS_PIPELINE_STATE_DESC copy = *desc;
    // Declared outside the block below because the copy may point into it until the real device
    // has been called.
    std::vector<std::uint32_t> cleared;
    // The bytecode is handled as 32-bit words, so a length that is not a multiple of 4 skips the
    // change and is forwarded as it is. A shader of 1024 bytes is passed on as 256 words.
    if (desc->PS.pShaderBytecode && !(desc->PS.BytecodeLength % 4)) {
      cleared = ClearDxbcRasterizerOrdered(std::span<const std::uint32_t>(
          static_cast<const std::uint32_t*>(desc->PS.pShaderBytecode),
          desc->PS.BytecodeLength / 4));
      // A malformed container goes to vkd3d as it is, to be refused there.
      if (!cleared.empty()) {
        // Pointer and length are replaced together, the length turned back from words into bytes:
        // 256 words give 1024.
        copy.PS.pShaderBytecode = cleared.data();
        copy.PS.BytecodeLength = cleared.size() * 4;
      }
    }
    // Each condition matters. A count of 0 or 1 needs no change, a pipeline with a color or depth
    // attachment must keep the sample count of its targets, and a sample count already above 1 is
    // the caller's own choice.
    if (copy.RasterizerState.ForcedSampleCount > 1 && !copy.NumRenderTargets &&
        copy.DSVFormat == DXGI_FORMAT_UNKNOWN && copy.SampleDesc.Count == 1) {
      // The forced count is moved, not copied: 4 forced with a sample count of 1 becomes a sample
      // count of 4 with nothing forced. It has to be read before the next line sets it to 0.
      copy.SampleDesc.Count = copy.RasterizerState.ForcedSampleCount;
      copy.RasterizerState.ForcedSampleCount = 0;
    }
    // The real device gets the copy even if nothing in it was changed.
    return real_->CreateGraphicsPipelineState(&copy, riid, state);
  }
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                                       REFIID riid, void** state) override {
    // No change is needed here, since rasterizer-ordered views exist only in pixel shaders.
    return real_->CreateComputePipelineState(desc, riid, state);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator* allocator,
                                              ID3D12PipelineState* initial_state, REFIID riid,
                                              void** list) override {
    // The list comes from the real device, so its commands are recorded without passing through
    // this class.
    return real_->CreateCommandList(node_mask, type, allocator, initial_state, riid, list);
  }
  // The other change: rasterizer-ordered views are supported. The feature
  // is read as its bits: callers pass numbers beyond vkd3d's enumeration.
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE feature, void* data,
                                                UINT size) override {
    std::underlying_type_t<D3D12_FEATURE> number;
    // The copy below takes its length from number, so both sizes must agree for the whole value to
    // be read.
    static_assert(sizeof(number) == sizeof(feature));
    std::memcpy(&number, &feature, sizeof(number));
    // The real query has to run first: it fills the whole structure and would overwrite a flag set
    // before it.
    const HRESULT result =
        real_->CheckFeatureSupport(static_cast<D3D12_FEATURE>(number), data, size);
    // Data is written only after a successful query for the options structure, and only if the
    // caller's buffer is large enough to hold it. Other queries and failures are returned as the
    // real device gave them.
    if (SUCCEEDED(result) && number == D3D12_FEATURE_D3D12_OPTIONS &&
        size >= sizeof(D3D12_FEATURE_DATA_D3D12_OPTIONS)) {
      // One field is changed; the remaining options are the real device's own and still describe
      // what it can do.
      static_cast<D3D12_FEATURE_DATA_D3D12_OPTIONS*>(data)->ROVsSupported = TRUE;
    }
    return result;
  }
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc,
                                                 REFIID riid, void** heap) override {
    return real_->CreateDescriptorHeap(desc, riid, heap);
  }
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override {
    // Heaps are the real device's, so stepping through their descriptors needs its increment and
    // no other.
    return real_->GetDescriptorHandleIncrementSize(type);
  }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void* bytecode,
                                                SIZE_T length, REFIID riid,
                                                void** signature) override {
    // Root signatures pass unchanged because a rasterizer-ordered view is bound like any other
    // unordered access view.
    return real_->CreateRootSignature(node_mask, bytecode, length, riid, signature);
  }
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    real_->CreateConstantBufferView(desc, descriptor);
  }
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    real_->CreateShaderResourceView(resource, desc, descriptor);
  }
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource,
                                                   ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    // Direct3D 12 has no separate descriptor for rasterizer-ordered views. The ordering is
    // declared in the shader, so a plain unordered access view serves here.
    real_->CreateUnorderedAccessView(resource, counter, desc, descriptor);
  }
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource* resource,
                                                const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    real_->CreateRenderTargetView(resource, desc, descriptor);
  }
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource* resource,
                                                const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    real_->CreateDepthStencilView(resource, desc, descriptor);
  }
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC* desc,
                                       D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override {
    real_->CreateSampler(desc, descriptor);
  }
  void STDMETHODCALLTYPE CopyDescriptors(UINT dst_count, const D3D12_CPU_DESCRIPTOR_HANDLE* dst,
                                         const UINT* dst_sizes, UINT src_count,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* src,
                                         const UINT* src_sizes,
                                         D3D12_DESCRIPTOR_HEAP_TYPE type) override {
    // Source and destination handles point into the real device's heaps, so they need no
    // translation.
    real_->CopyDescriptors(dst_count, dst, dst_sizes, src_count, src, src_sizes, type);
  }
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT count, const D3D12_CPU_DESCRIPTOR_HANDLE dst,
                                               const D3D12_CPU_DESCRIPTOR_HANDLE src,
                                               D3D12_DESCRIPTOR_HEAP_TYPE type) override {
    real_->CopyDescriptorsSimple(count, dst, src, type);
  }
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(
      D3D12_RESOURCE_ALLOCATION_INFO* result, UINT visible_mask, UINT count,
      const D3D12_RESOURCE_DESC* descs) override {
    // The override has to match the header's declaration, where a structure is returned through an
    // explicit result pointer that is also the return value. GetCustomHeapProperties and
    // GetAdapterLuid have the same shape.
    return real_->GetResourceAllocationInfo(result, visible_mask, count, descs);
  }
  D3D12_HEAP_PROPERTIES* STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES* result,
                                                                   UINT node_mask,
                                                                   D3D12_HEAP_TYPE type) override {
    return real_->GetCustomHeapProperties(result, node_mask, type);
  }
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap,
                                                    D3D12_HEAP_FLAGS flags,
                                                    const D3D12_RESOURCE_DESC* desc,
                                                    D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                    void** resource) override {
    // The resource is the real device's own, so its states and its memory are handled there.
    return real_->CreateCommittedResource(heap, flags, desc, state, clear, riid, resource);
  }
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid,
                                       void** heap) override {
    return real_->CreateHeap(desc, riid, heap);
  }
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap* heap, UINT64 offset,
                                                 const D3D12_RESOURCE_DESC* desc,
                                                 D3D12_RESOURCE_STATES state,
                                                 const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                 void** resource) override {
    return real_->CreatePlacedResource(heap, offset, desc, state, clear, riid, resource);
  }
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC* desc,
                                                   D3D12_RESOURCE_STATES state,
                                                   const D3D12_CLEAR_VALUE* clear, REFIID riid,
                                                   void** resource) override {
    return real_->CreateReservedResource(desc, state, clear, riid, resource);
  }
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild* object,
                                               const SECURITY_ATTRIBUTES* attributes,
                                               DWORD access, const WCHAR* name,
                                               HANDLE* handle) override {
    // The object was itself created by the real device, which is why it can be handed over as it
    // is.
    return real_->CreateSharedHandle(object, attributes, access, name, handle);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE handle, REFIID riid, void** object) override {
    return real_->OpenSharedHandle(handle, riid, object);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(const WCHAR* name, DWORD access,
                                                   HANDLE* handle) override {
    return real_->OpenSharedHandleByName(name, access, handle);
  }
  HRESULT STDMETHODCALLTYPE MakeResident(UINT count, ID3D12Pageable* const* objects) override {
    // The array holds the real device's objects, so it is passed on without unwrapping any
    // element.
    return real_->MakeResident(count, objects);
  }
  HRESULT STDMETHODCALLTYPE Evict(UINT count, ID3D12Pageable* const* objects) override {
    return real_->Evict(count, objects);
  }
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 value, D3D12_FENCE_FLAGS flags, REFIID riid,
                                        void** fence) override {
    // A fence made here can be signaled on the real device's queues, since both come from the same
    // device.
    return real_->CreateFence(value, flags, riid, fence);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    // The wrapper has no removal state of its own; losing the real device is what a caller gets to
    // see.
    return real_->GetDeviceRemovedReason();
  }
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first,
                                               UINT count, UINT64 base_offset,
                                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                                               UINT* row_count, UINT64* row_size,
                                               UINT64* total_bytes) override {
    // The layout is worked out by the device that will hold the resource, so the offsets and
    // pitches fit its copy commands.
    real_->GetCopyableFootprints(desc, first, count, base_offset, layouts, row_count, row_size,
                                 total_bytes);
  }
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid,
                                            void** heap) override {
    return real_->CreateQueryHeap(desc, riid, heap);
  }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(BOOL enable) override {
    return real_->SetStablePowerState(enable);
  }
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC* desc,
                                                   ID3D12RootSignature* root_signature,
                                                   REFIID riid, void** signature) override {
    // The root signature argument is an object of the real device too and needs no unwrapping.
    return real_->CreateCommandSignature(desc, root_signature, riid, signature);
  }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource* resource, UINT* total_tile_count,
                                           D3D12_PACKED_MIP_INFO* packed_mip_info,
                                           D3D12_TILE_SHAPE* standard_tile_shape,
                                           UINT* sub_resource_tiling_count,
                                           UINT first_sub_resource_tiling,
                                           D3D12_SUBRESOURCE_TILING* tilings) override {
    real_->GetResourceTiling(resource, total_tile_count, packed_mip_info, standard_tile_shape,
                             sub_resource_tiling_count, first_sub_resource_tiling, tilings);
  }
  LUID* STDMETHODCALLTYPE GetAdapterLuid(LUID* result) override {
    return real_->GetAdapterLuid(result);
  }

 private:
  // Private, so that the object can end only through Release: a stack instance or a delete from
  // outside does not compile. It gives back the reference taken in the constructor.
  ~RovStandInDevice() { real_->Release(); }

  // Never null, as the constructor already calls AddRef through it, and never changed afterwards.
  ID3D12Device* real_;
  // Starts at 1 for whoever created the object, so new must be paired with a Release and not
  // followed by an extra AddRef.
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

}  // namespace

// Builds a second provider that works on the real one's device and direct queue but sees the
// wrapper as its device. Work submitted through either provider goes to the same queue.
std::unique_ptr<ui::d3d12::D3D12Provider> CreateRovStandInProvider(
    const ui::d3d12::D3D12Provider& real) {
  // Comes with one reference, which this function holds while the provider is being built and
  // drops below whether or not that worked.
  auto* device = new RovStandInDevice(real.GetDevice());
  ui::d3d12::D3D12DeviceTools tools;
  // Taken from the real provider, so both serialize root signatures through the same function. The
  // other tools keep their defaults.
  tools.serialize_root_signature = real.GetD3D12SerializeRootSignatureFunction();
  std::unique_ptr<ui::d3d12::D3D12Provider> provider = ui::d3d12::D3D12Provider::CreateOverDevice(
      device, real.GetDirectQueue(), real.GetAdapterVendorID(), tools);
  // The provider holds a reference of its own.
  device->Release();
  return provider;
}

}  // namespace qel::test
