/*
 * Turns calls on a graphics command list into a log a test can inspect. Nearly every interface
 * method passes its name and argument words to Record, which counts the use and, while recording
 * is on, appends a FakeD3D12Call and hands back a pointer to it. Methods with arrays or structures
 * worth keeping then append their bytes through Capture, and Close, Reset and ClearState end by
 * asking Result whether this use was told to fail. The use counts and planned failures are
 * separate from the log, so clearing the log or switching recording off leaves them intact.
 */
#pragma once

// A recording stand-in for a Direct3D 12 graphics command list (with its
// ID3D12GraphicsCommandList1 methods), for tests of code that replays or
// records onto one: every call is kept with its arguments (integers,
// pointers, handles, float bit patterns, one 64-bit word each, in argument
// order) and copies of the arrays and structures its pointers reach, so a
// test can read them after the caller's temporaries are gone. Recording can
// be switched off; a method returning HRESULT answers S_OK unless a failure
// was set for its n-th call. Nothing is drawn or copied.
//
// One thread at a time. Reference counted like the real interface; the
// creator holds the first reference.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::test {

// One logged call. A method that makes no Capture call leaves data empty, and a null pointer adds
// no bytes, so check the matching word in args before relying on an offset into data.
struct FakeD3D12Call {
  // The interface method's bare name, exactly as its override passes it to Record.
  std::string name;
  // One word per parameter, so the index is the parameter's position. A pointer word is only the
  // address the caller passed: it serves for comparing identities, as nothing here keeps its
  // target alive.
  std::vector<std::uint64_t> args;
  // What the pointer arguments reached, in argument order.
  std::vector<std::uint8_t> data;

  // Reads a T that starts offset bytes into data. Captured blocks lie end to end without padding,
  // so the bytes may be misaligned for T, which is why they are copied out rather than cast. T
  // must be trivially copyable, and offset + sizeof(T) must not exceed data.size(), as nothing
  // checks it. With two viewports captured, the second is
  // DataAt<D3D12_VIEWPORT>(sizeof(D3D12_VIEWPORT)).
  template <typename T>
  T DataAt(std::size_t offset) const {
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
  }
  // Undoes what Word does to a float argument: the bits sit in the low 32 of the word, so
  // 0x3F800000 reads back as 1.0f. index must be below args.size(), and an integer argument would
  // be reinterpreted, not converted.
  float FloatArg(std::size_t index) const {
    const auto bits = static_cast<std::uint32_t>(args[index]);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
};

// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FakeD3D12CommandList final : public ID3D12GraphicsCommandList1 {
 public:
  // The object starts with one reference, so whoever creates it with new owes one Release().
  FakeD3D12CommandList() = default;
  // Copying is ruled out because the reference count belongs to one heap object and its holders.
  FakeD3D12CommandList(const FakeD3D12CommandList&) = delete;
  FakeD3D12CommandList& operator=(const FakeD3D12CommandList&) = delete;

  // Refers to the live log, not a snapshot. A later recorded call can reallocate the vector, so
  // don't hold a reference to a single element across further calls on the list.
  const std::vector<FakeD3D12Call>& calls() const { return calls_; }
  // Empties the log only. Use counts run on: after two Close() calls and a ClearCalls(), the next
  // Close() is still use 3 for FailCall.
  void ClearCalls() { calls_.clear(); }
  // While off, calls leave no entry but are still counted, and planned failures still fire.
  void set_recording(bool recording) { recording_ = recording; }
  // The use-th call (counting from 1) of the named method returns result.
  void FailCall(const std::string& name, std::uint32_t use, HRESULT result) {
    // Holds one planned failure per method name, so a second FailCall for the same name replaces
    // the first. The count runs from the object's construction, not from here: after two Reset()
    // calls, use 3 hits the next one, while use 1 or 2 has already passed and never fires. Only
    // methods that return through Result (Close, Reset, ClearState) are affected.
    failures_[name] = {use, result};
  }

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    // Checked before the reference is taken, so a null output pointer leaves the count unchanged.
    if (!object) return E_POINTER;
    // Accepts the IID of the most derived interface and of each of its bases. They form a single
    // inheritance chain, so the one pointer stored below serves for all of them.
    if (IsIid(riid, __uuidof(IUnknown)) || IsIid(riid, __uuidof(ID3D12Object)) ||
        IsIid(riid, __uuidof(ID3D12DeviceChild)) || IsIid(riid, __uuidof(ID3D12CommandList)) ||
        IsIid(riid, __uuidof(ID3D12GraphicsCommandList)) ||
        IsIid(riid, __uuidof(ID3D12GraphicsCommandList1))) {
      AddRef();
      *object = static_cast<ID3D12GraphicsCommandList1*>(this);
      // The caller now owns the reference added above and must give it back with Release().
      return S_OK;
    }
    *object = nullptr;
    // The output is nulled on failure, as COM requires, so a caller can't go on with a stale
    // pointer.
    return E_NOINTERFACE;
  }
  // Pre-increment gives the count after the change, the value COM callers expect.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is taken into a local because after delete this no member may be read; the return
    // below uses only that local.
    const ULONG left = --references_;
    // The sole place the object is destroyed. The last holder's call frees the log too, so a test
    // that wants to read calls() must still hold its own reference.
    if (!left) delete this;
    return left;
  }

  // The private data methods, SetName and GetDevice answer E_NOTIMPL without going through Record:
  // they leave no entry, are not counted, and FailCall can't change their answer.
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT * data_size, void * data) override {
    (void)guid; (void)data_size; (void)data;

    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void * data) override {
    (void)guid; (void)data_size; (void)data;

    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown * data) override {
    (void)guid; (void)data;

    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR * name) override {
    (void)name;

    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void ** device) override {
    (void)riid; (void)device;
    // Nulls the output so that a caller that ignores the result doesn't use an uninitialized
    // device pointer.
    if (device) *device = nullptr;
    return E_NOTIMPL;
  }
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override {
    // Queries are logged too, so a test comparing the exact number of entries has to allow for the
    // code under test calling GetType().
    FakeD3D12Call* call = Record("GetType", {});
    (void)call;
    return D3D12_COMMAND_LIST_TYPE_DIRECT;
  }
  // Keeps no open or closed state: calls after Close() are logged as before, and a second Close()
  // succeeds unless a failure is planned for it.
  HRESULT STDMETHODCALLTYPE Close() override {
    FakeD3D12Call* call = Record("Close", {});
    (void)call;
    // Must follow Record, which has just raised the count that Result compares. Asked first,
    // Result would see the previous use and a failure planned for use 1 would come one call late.
    return Result("Close");
  }
  // Does not clear the log, so the calls of several recording rounds follow one another, with the
  // Reset entry marking the boundary. The allocator and state are kept as addresses, with no
  // reference added.
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator * allocator, ID3D12PipelineState * initial_state) override {
    FakeD3D12Call* call = Record("Reset", {Word(allocator), Word(initial_state)});
    (void)call;
    return Result("Reset");
  }
  HRESULT STDMETHODCALLTYPE ClearState(ID3D12PipelineState * pipeline_state) override {
    FakeD3D12Call* call = Record("ClearState", {Word(pipeline_state)});
    (void)call;
    return Result("ClearState");
  }
  void STDMETHODCALLTYPE DrawInstanced(UINT vertex_count_per_instance, UINT instance_count, UINT start_vertex_location, UINT start_instance_location) override {
    FakeD3D12Call* call = Record("DrawInstanced", {Word(vertex_count_per_instance), Word(instance_count), Word(start_vertex_location), Word(start_instance_location)});
    (void)call;
  }
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT index_count_per_instance, UINT instance_count, UINT start_vertex_location, INT base_vertex_location, UINT start_instance_location) override {
    // base_vertex_location is signed and is sign-extended to 64 bits: -1 is stored as
    // 0xFFFFFFFFFFFFFFFF, so compare with a value widened the same way or cast the word back to
    // INT.
    FakeD3D12Call* call = Record("DrawIndexedInstanced", {Word(index_count_per_instance), Word(instance_count), Word(start_vertex_location), Word(base_vertex_location), Word(start_instance_location)});
    (void)call;
  }
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT u, UINT z) override {
    FakeD3D12Call* call = Record("Dispatch", {Word(x), Word(u), Word(z)});
    (void)call;
  }
  void STDMETHODCALLTYPE CopyBufferRegion(ID3D12Resource * dst_buffer, UINT64 dst_offset, ID3D12Resource * src_buffer, UINT64 src_offset, UINT64 byte_count) override {
    FakeD3D12Call* call = Record("CopyBufferRegion", {Word(dst_buffer), Word(dst_offset), Word(src_buffer), Word(src_offset), Word(byte_count)});
    (void)call;
  }
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION * dst, UINT dst_x, UINT dst_y, UINT dst_z, const D3D12_TEXTURE_COPY_LOCATION * src, const D3D12_BOX * src_box) override {
    FakeD3D12Call* call = Record("CopyTextureRegion", {Word(dst), Word(dst_x), Word(dst_y), Word(dst_z), Word(src), Word(src_box)});
    if (call) {
    // The bytes in data are the destination location, the source location and then the box if
    // there is one. With both locations present the box starts at 2 *
    // sizeof(D3D12_TEXTURE_COPY_LOCATION).
    Capture(call, dst, sizeof(*dst));
        Capture(call, src, sizeof(*src));
        // A null box means the whole source subresource in Direct3D 12; it adds nothing, and its
        // argument word is 0.
        Capture(call, src_box, src_box ? sizeof(*src_box) : 0);
    }
  }
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource * dst_resource, ID3D12Resource * src_resource) override {
    FakeD3D12Call* call = Record("CopyResource", {Word(dst_resource), Word(src_resource)});
    (void)call;
  }
  void STDMETHODCALLTYPE CopyTiles(ID3D12Resource * tiled_resource, const D3D12_TILED_RESOURCE_COORDINATE * tile_region_start_coordinate, const D3D12_TILE_REGION_SIZE * tile_region_size, ID3D12Resource * buffer, UINT64 buffer_offset, D3D12_TILE_COPY_FLAGS flags) override {
    FakeD3D12Call* call = Record("CopyTiles", {Word(tiled_resource), Word(tile_region_start_coordinate), Word(tile_region_size), Word(buffer), Word(buffer_offset), Word(flags)});
    (void)call;
  }
  void STDMETHODCALLTYPE ResolveSubresource(ID3D12Resource * dst_resource, UINT dst_sub_resource, ID3D12Resource * src_resource, UINT src_sub_resource, DXGI_FORMAT format) override {
    FakeD3D12Call* call = Record("ResolveSubresource", {Word(dst_resource), Word(dst_sub_resource), Word(src_resource), Word(src_sub_resource), Word(format)});
    (void)call;
  }
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY primitive_topology) override {
    FakeD3D12Call* call = Record("IASetPrimitiveTopology", {Word(primitive_topology)});
    (void)call;
  }
  void STDMETHODCALLTYPE RSSetViewports(UINT viewport_count, const D3D12_VIEWPORT * viewports) override {
    FakeD3D12Call* call = Record("RSSetViewports", {Word(viewport_count), Word(viewports)});
    if (call) {
    // sizeof(*viewports) looks only at the type, so a null array with a count of 0 is harmless
    // here.
    Capture(call, viewports, sizeof(*viewports) * viewport_count);
    }
  }
  void STDMETHODCALLTYPE RSSetScissorRects(UINT rect_count, const D3D12_RECT * rects) override {
    FakeD3D12Call* call = Record("RSSetScissorRects", {Word(rect_count), Word(rects)});
    if (call) {
    Capture(call, rects, sizeof(*rects) * rect_count);
    }
  }
  void STDMETHODCALLTYPE OMSetBlendFactor(const FLOAT* blend_factor) override {
    FakeD3D12Call* call = Record("OMSetBlendFactor", {Word(blend_factor)});
    if (call) {
    // Four floats of 4 bytes each, since the parameter's type is a bare pointer with no length.
    // Null, which Direct3D 12 takes as a factor of 1 in each channel, leaves data empty.
    Capture(call, blend_factor, 16);
    }
  }
  void STDMETHODCALLTYPE OMSetStencilRef(UINT stencil_ref) override {
    FakeD3D12Call* call = Record("OMSetStencilRef", {Word(stencil_ref)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState * pipeline_state) override {
    FakeD3D12Call* call = Record("SetPipelineState", {Word(pipeline_state)});
    (void)call;
  }
  void STDMETHODCALLTYPE ResourceBarrier(UINT barrier_count, const D3D12_RESOURCE_BARRIER * barriers) override {
    FakeD3D12Call* call = Record("ResourceBarrier", {Word(barrier_count), Word(barriers)});
    if (call) {
    // Copies the barrier structures themselves; resource pointers inside them stay plain
    // addresses.
    Capture(call, barriers, sizeof(*barriers) * barrier_count);
    }
  }
  void STDMETHODCALLTYPE ExecuteBundle(ID3D12GraphicsCommandList * command_list) override {
    FakeD3D12Call* call = Record("ExecuteBundle", {Word(command_list)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT heap_count, ID3D12DescriptorHeap *const * heaps) override {
    FakeD3D12Call* call = Record("SetDescriptorHeaps", {Word(heap_count), Word(heaps)});
    if (call) {
    // Copies the array of heap pointers, not the heaps, so read the elements back as
    // ID3D12DescriptorHeap*.
    Capture(call, heaps, sizeof(*heaps) * heap_count);
    }
  }
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature * root_signature) override {
    FakeD3D12Call* call = Record("SetComputeRootSignature", {Word(root_signature)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetGraphicsRootSignature(ID3D12RootSignature * root_signature) override {
    FakeD3D12Call* call = Record("SetGraphicsRootSignature", {Word(root_signature)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT root_parameter_index, D3D12_GPU_DESCRIPTOR_HANDLE base_descriptor) override {
    // The handle is stored as its ptr value, so a test compares args[1] with handle.ptr.
    FakeD3D12Call* call = Record("SetComputeRootDescriptorTable", {Word(root_parameter_index), Word(base_descriptor)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetGraphicsRootDescriptorTable(UINT root_parameter_index, D3D12_GPU_DESCRIPTOR_HANDLE base_descriptor) override {
    FakeD3D12Call* call = Record("SetGraphicsRootDescriptorTable", {Word(root_parameter_index), Word(base_descriptor)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT root_parameter_index, UINT data, UINT dst_offset) override {
    // The constant itself is args[1], so nothing needs capturing. If the caller put a float's bits
    // in it, FloatArg(1) gives the float back.
    FakeD3D12Call* call = Record("SetComputeRoot32BitConstant", {Word(root_parameter_index), Word(data), Word(dst_offset)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstant(UINT root_parameter_index, UINT data, UINT dst_offset) override {
    FakeD3D12Call* call = Record("SetGraphicsRoot32BitConstant", {Word(root_parameter_index), Word(data), Word(dst_offset)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT root_parameter_index, UINT constant_count, const void * data, UINT dst_offset) override {
    FakeD3D12Call* call = Record("SetComputeRoot32BitConstants", {Word(root_parameter_index), Word(constant_count), Word(data), Word(dst_offset)});
    if (call) {
    // The count is in 32-bit values, so 3 constants take 12 bytes. They are stored from offset 0
    // of data whatever dst_offset is; that offset is found only in args[3].
    Capture(call, data, sizeof(UINT) * constant_count);
    }
  }
  void STDMETHODCALLTYPE SetGraphicsRoot32BitConstants(UINT root_parameter_index, UINT constant_count, const void * data, UINT dst_offset) override {
    FakeD3D12Call* call = Record("SetGraphicsRoot32BitConstants", {Word(root_parameter_index), Word(constant_count), Word(data), Word(dst_offset)});
    if (call) {
    Capture(call, data, sizeof(UINT) * constant_count);
    }
  }
  void STDMETHODCALLTYPE SetComputeRootConstantBufferView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    FakeD3D12Call* call = Record("SetComputeRootConstantBufferView", {Word(root_parameter_index), Word(address)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetGraphicsRootConstantBufferView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    FakeD3D12Call* call = Record("SetGraphicsRootConstantBufferView", {Word(root_parameter_index), Word(address)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetComputeRootShaderResourceView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    FakeD3D12Call* call = Record("SetComputeRootShaderResourceView", {Word(root_parameter_index), Word(address)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetGraphicsRootShaderResourceView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    FakeD3D12Call* call = Record("SetGraphicsRootShaderResourceView", {Word(root_parameter_index), Word(address)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetComputeRootUnorderedAccessView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    FakeD3D12Call* call = Record("SetComputeRootUnorderedAccessView", {Word(root_parameter_index), Word(address)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetGraphicsRootUnorderedAccessView(UINT root_parameter_index, D3D12_GPU_VIRTUAL_ADDRESS address) override {
    FakeD3D12Call* call = Record("SetGraphicsRootUnorderedAccessView", {Word(root_parameter_index), Word(address)});
    (void)call;
  }
  void STDMETHODCALLTYPE IASetIndexBuffer(const D3D12_INDEX_BUFFER_VIEW * view) override {
    FakeD3D12Call* call = Record("IASetIndexBuffer", {Word(view)});
    if (call) {
    // A null view, which unbinds the index buffer, is recorded as argument word 0 with no data.
    Capture(call, view, view ? sizeof(*view) : 0);
    }
  }
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT start_slot, UINT view_count, const D3D12_VERTEX_BUFFER_VIEW * views) override {
    FakeD3D12Call* call = Record("IASetVertexBuffers", {Word(start_slot), Word(view_count), Word(views)});
    if (call) {
    // Element 0 of the copy belongs to start_slot, not to slot 0: with start_slot 2 and 3 views,
    // the copies describe slots 2, 3 and 4.
    Capture(call, views, sizeof(*views) * view_count);
    }
  }
  void STDMETHODCALLTYPE SOSetTargets(UINT start_slot, UINT view_count, const D3D12_STREAM_OUTPUT_BUFFER_VIEW * views) override {
    FakeD3D12Call* call = Record("SOSetTargets", {Word(start_slot), Word(view_count), Word(views)});
    (void)call;
  }
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT render_target_descriptor_count, const D3D12_CPU_DESCRIPTOR_HANDLE * render_target_descriptors, BOOL single_descriptor_handle, const D3D12_CPU_DESCRIPTOR_HANDLE * depth_stencil_descriptor) override {
    FakeD3D12Call* call = Record("OMSetRenderTargets", {Word(render_target_descriptor_count), Word(render_target_descriptors), Word(single_descriptor_handle), Word(depth_stencil_descriptor)});
    if (call) {
    // With single_descriptor_handle set, the caller passes one handle that starts a contiguous
    // range, so reading further would run past its array. For 4 targets, one handle is copied when
    // the flag is set and four when it is not; for 0 targets, none either way.
    Capture(call, render_target_descriptors,
                sizeof(D3D12_CPU_DESCRIPTOR_HANDLE) * (single_descriptor_handle ? (render_target_descriptor_count ? 1 : 0) : render_target_descriptor_count));
        // Follows the render target handles directly, so its offset is the number of handles
        // copied above times the handle size. A null pointer, meaning no depth target, adds
        // nothing.
        Capture(call, depth_stencil_descriptor, depth_stencil_descriptor ? sizeof(*depth_stencil_descriptor) : 0);
    }
  }
  void STDMETHODCALLTYPE ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE dsv, D3D12_CLEAR_FLAGS flags, FLOAT depth, UINT8 stencil, UINT rect_count, const D3D12_RECT * rects) override {
    // depth is kept as float bits, to be read with FloatArg(2); stencil is the plain integer in
    // args[3].
    FakeD3D12Call* call = Record("ClearDepthStencilView", {Word(dsv), Word(flags), Word(depth), Word(stencil), Word(rect_count), Word(rects)});
    if (call) {
    Capture(call, rects, sizeof(D3D12_RECT) * rect_count);
    }
  }
  void STDMETHODCALLTYPE ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE rtv, const FLOAT* color, UINT rect_count, const D3D12_RECT * rects) override {
    FakeD3D12Call* call = Record("ClearRenderTargetView", {Word(rtv), Word(color), Word(rect_count), Word(rects)});
    if (call) {
    // The color's four floats come first, so the rectangles begin at offset 16. With rect_count 0,
    // data holds the color alone.
    Capture(call, color, 16);
        Capture(call, rects, sizeof(D3D12_RECT) * rect_count);
    }
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(D3D12_GPU_DESCRIPTOR_HANDLE gpu_handle, D3D12_CPU_DESCRIPTOR_HANDLE cpu_handle, ID3D12Resource * resource, const UINT* values, UINT rect_count, const D3D12_RECT * rects) override {
    FakeD3D12Call* call = Record("ClearUnorderedAccessViewUint", {Word(gpu_handle), Word(cpu_handle), Word(resource), Word(values), Word(rect_count), Word(rects)});
    if (call) {
    // Four 32-bit values, then the rectangles from offset 16, the same layout as in the float
    // variant below.
    Capture(call, values, 16);
        Capture(call, rects, sizeof(D3D12_RECT) * rect_count);
    }
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE gpu_handle, D3D12_CPU_DESCRIPTOR_HANDLE cpu_handle, ID3D12Resource * resource, const float* values, UINT rect_count, const D3D12_RECT * rects) override {
    FakeD3D12Call* call = Record("ClearUnorderedAccessViewFloat", {Word(gpu_handle), Word(cpu_handle), Word(resource), Word(values), Word(rect_count), Word(rects)});
    if (call) {
    Capture(call, values, 16);
        Capture(call, rects, sizeof(D3D12_RECT) * rect_count);
    }
  }
  void STDMETHODCALLTYPE DiscardResource(ID3D12Resource * resource, const D3D12_DISCARD_REGION * region) override {
    FakeD3D12Call* call = Record("DiscardResource", {Word(resource), Word(region)});
    (void)call;
  }
  void STDMETHODCALLTYPE BeginQuery(ID3D12QueryHeap * heap, D3D12_QUERY_TYPE type, UINT index) override {
    FakeD3D12Call* call = Record("BeginQuery", {Word(heap), Word(type), Word(index)});
    (void)call;
  }
  void STDMETHODCALLTYPE EndQuery(ID3D12QueryHeap * heap, D3D12_QUERY_TYPE type, UINT index) override {
    FakeD3D12Call* call = Record("EndQuery", {Word(heap), Word(type), Word(index)});
    (void)call;
  }
  void STDMETHODCALLTYPE ResolveQueryData(ID3D12QueryHeap * heap, D3D12_QUERY_TYPE type, UINT start_index, UINT query_count, ID3D12Resource * dst_buffer, UINT64 aligned_dst_buffer_offset) override {
    FakeD3D12Call* call = Record("ResolveQueryData", {Word(heap), Word(type), Word(start_index), Word(query_count), Word(dst_buffer), Word(aligned_dst_buffer_offset)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetPredication(ID3D12Resource * buffer, UINT64 aligned_buffer_offset, D3D12_PREDICATION_OP operation) override {
    FakeD3D12Call* call = Record("SetPredication", {Word(buffer), Word(aligned_buffer_offset), Word(operation)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void * data, UINT size) override {
    FakeD3D12Call* call = Record("SetMarker", {Word(metadata), Word(data), Word(size)});
    if (call) {
    // size is in bytes and is taken as given. The copy gains no terminator, so a reader must bound
    // any text in it by data.size().
    Capture(call, data, size);
    }
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void * data, UINT size) override {
    FakeD3D12Call* call = Record("BeginEvent", {Word(metadata), Word(data), Word(size)});
    if (call) {
    Capture(call, data, size);
    }
  }
  void STDMETHODCALLTYPE EndEvent() override {
    FakeD3D12Call* call = Record("EndEvent", {});
    (void)call;
  }
  void STDMETHODCALLTYPE ExecuteIndirect(ID3D12CommandSignature * command_signature, UINT max_command_count, ID3D12Resource * arg_buffer, UINT64 arg_buffer_offset, ID3D12Resource * count_buffer, UINT64 count_buffer_offset) override {
    FakeD3D12Call* call = Record("ExecuteIndirect", {Word(command_signature), Word(max_command_count), Word(arg_buffer), Word(arg_buffer_offset), Word(count_buffer), Word(count_buffer_offset)});
    (void)call;
  }
  void STDMETHODCALLTYPE AtomicCopyBufferUINT(ID3D12Resource * dst_buffer, UINT64 dst_offset, ID3D12Resource * src_buffer, UINT64 src_offset, UINT dependent_resource_count, ID3D12Resource *const * dependent_resources, const D3D12_SUBRESOURCE_RANGE_UINT64 * dependent_sub_resource_ranges) override {
    FakeD3D12Call* call = Record("AtomicCopyBufferUINT", {Word(dst_buffer), Word(dst_offset), Word(src_buffer), Word(src_offset), Word(dependent_resource_count), Word(dependent_resources), Word(dependent_sub_resource_ranges)});
    (void)call;
  }
  void STDMETHODCALLTYPE AtomicCopyBufferUINT64(ID3D12Resource * dst_buffer, UINT64 dst_offset, ID3D12Resource * src_buffer, UINT64 src_offset, UINT dependent_resource_count, ID3D12Resource *const * dependent_resources, const D3D12_SUBRESOURCE_RANGE_UINT64 * dependent_sub_resource_ranges) override {
    FakeD3D12Call* call = Record("AtomicCopyBufferUINT64", {Word(dst_buffer), Word(dst_offset), Word(src_buffer), Word(src_offset), Word(dependent_resource_count), Word(dependent_resources), Word(dependent_sub_resource_ranges)});
    (void)call;
  }
  void STDMETHODCALLTYPE OMSetDepthBounds(FLOAT min, FLOAT max) override {
    // Both limits are float bits: read them with FloatArg(0) and FloatArg(1).
    FakeD3D12Call* call = Record("OMSetDepthBounds", {Word(min), Word(max)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetSamplePositions(UINT sample_count, UINT pixel_count, D3D12_SAMPLE_POSITION * sample_positions) override {
    FakeD3D12Call* call = Record("SetSamplePositions", {Word(sample_count), Word(pixel_count), Word(sample_positions)});
    if (call) {
    // The array holds sample_count positions for each pixel, so 4 samples over 4 pixels copy 16
    // positions. Starting the product with sizeof makes it a std::size_t calculation rather than a
    // 32-bit one.
    Capture(call, sample_positions, sizeof(D3D12_SAMPLE_POSITION) * sample_count * pixel_count);
    }
  }
  void STDMETHODCALLTYPE ResolveSubresourceRegion(ID3D12Resource * dst_resource, UINT dst_sub_resource_idx, UINT dst_x, UINT dst_y, ID3D12Resource * src_resource, UINT src_sub_resource_idx, D3D12_RECT * src_rect, DXGI_FORMAT format, D3D12_RESOLVE_MODE mode) override {
    FakeD3D12Call* call = Record("ResolveSubresourceRegion", {Word(dst_resource), Word(dst_sub_resource_idx), Word(dst_x), Word(dst_y), Word(src_resource), Word(src_sub_resource_idx), Word(src_rect), Word(format), Word(mode)});
    (void)call;
  }
  void STDMETHODCALLTYPE SetViewInstanceMask(UINT mask) override {
    FakeD3D12Call* call = Record("SetViewInstanceMask", {Word(mask)});
    (void)call;
  }

 private:
  // Private, so a list on the stack or a delete from outside does not compile; Release() is the
  // only way to end the object.
  ~FakeD3D12CommandList() = default;

  // Compares all bytes of the two identifiers, which needs no equality operator for IID.
  static bool IsIid(REFIID a, const IID& b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

  // Turns one argument into the 64-bit form kept in args. The branches must be if constexpr, since
  // a cast that fits one type would not compile for another, such as static_cast on a handle
  // structure. T is deduced by value, so top-level const is dropped and the is_same tests match.
  template <typename T>
  static std::uint64_t Word(T value) {
    if constexpr (std::is_pointer_v<T>) {
      return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
    } else if constexpr (std::is_same_v<T, float>) {
      // Keeps the exact bit pattern, so -0.0f and 0.0f stay distinct and fractions survive; the
      // integer cast at the end would turn 0.5f into 0.
      std::uint32_t bits;
      std::memcpy(&bits, &value, sizeof(bits));
      return bits;
    } else if constexpr (std::is_same_v<T, D3D12_CPU_DESCRIPTOR_HANDLE>) {
      return static_cast<std::uint64_t>(value.ptr);
    } else if constexpr (std::is_same_v<T, D3D12_GPU_DESCRIPTOR_HANDLE>) {
      return value.ptr;
    } else {
      // Integers and enumerations end here: unsigned ones are zero-extended and negative ones
      // sign-extended. A double would land here too and lose its fraction, so a method with such a
      // parameter needs its own branch.
      return static_cast<std::uint64_t>(value);
    }
  }

  // Logs one call and returns its entry for Capture to fill, or null while recording is off, which
  // is why the callers test the pointer before capturing. The entry lives in calls_, so the
  // pointer is good only until the next recorded call or ClearCalls().
  FakeD3D12Call* Record(const char* name, std::vector<std::uint64_t> args) {
    // Comes before the recording check so that use numbers don't depend on it. operator[] creates
    // a missing count as 0, making the first call use 1.
    ++uses_[name];
    if (!recording_) return nullptr;
    // The braces fill name, args and data by position, so the order of FakeD3D12Call's members
    // matters here.
    calls_.push_back({name, std::move(args), {}});
    return &calls_.back();
  }
  // Appends size bytes to the entry, after whatever earlier Capture calls put there. Call order
  // therefore fixes the offsets tests use with DataAt, and reordering the captures in a method
  // breaks those tests.
  static void Capture(FakeD3D12Call* call, const void* data, std::size_t size) {
    // Null or empty input adds nothing, not even a marker, so blocks captured later move forward.
    if (!data || !size) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    call->data.insert(call->data.end(), bytes, bytes + size);
  }
  // The answer for the use that Record has just counted. The match is exact: with a failure
  // planned for use 2, use 1 returns S_OK, use 2 the planned result and use 3 S_OK again. find is
  // used because operator[] would insert entries and can't be called in a const method.
  HRESULT Result(const char* name) const {
    auto failure = failures_.find(name);
    auto use = uses_.find(name);
    if (failure != failures_.end() && use != uses_.end() &&
        use->second == failure->second.first) {
      return failure->second.second;
    }
    return S_OK;
  }

  // Starts at 1 for the creator. Only this count is atomic; the log and the maps have no locking.
  std::atomic<ULONG> references_{1};
  bool recording_ = true;
  std::vector<FakeD3D12Call> calls_;
  // Uses per method name since construction. Nothing resets them.
  std::map<std::string, std::uint32_t> uses_;
  // Method name to the use number that fails and the result it returns. An entry stays after it
  // has fired, but the rising count has then moved past it.
  std::map<std::string, std::pair<std::uint32_t, HRESULT>> failures_;
};
#pragma GCC diagnostic pop

}  // namespace qel::test
