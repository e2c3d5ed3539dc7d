#pragma once

// A recording fake of the Direct3D 12 device for tests of what vkd3d on
// the software driver cannot show. This part holds the device's resource,
// fence and footprint side:
//   - committed resources are host memory, reserved zeroed and committed by
//     the host on first touch (an untouched 2 GB buffer costs nothing); Map
//     gives that memory and GetGPUVirtualAddress a fake address of its own;
//   - GetCopyableFootprints follows Direct3D 12's layout rules (rows of
//     256-byte pitch, subresources at 512-byte offsets, blocks of 4x4 for
//     the BC formats);
//   - a fence's value completes only when the test says so, or when code
//     asks to be woken at it (SetEventOnCompletion, recorded, completes it
//     and sets the event);
//   - the n-th call of a method fails on request; the feature answers the
//     device gives are the test's;
//   - every call is recorded by name (switchable off); command lists are
//     FakeD3D12CommandList, and the queue runs their copies on the CPU.
// Methods not listed here answer E_NOTIMPL (or nothing) and are recorded.
//
// One thread at a time, but for the fences, which any thread may wait on,
// and for the creation of objects (root signatures and pipeline states above
// all, which the pipeline cache's threads make while the GPU thread records),
// whose bookkeeping is locked: as on a real device, any thread may create.
// The lists and counts are read by the test once that work is done.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/fake_d3d12_command_list.h"

namespace qel::test {

class FakeD3D12Device;

// Reference counting and interface answers shared by the fake objects.
// A COM object, destroyed by its own Release(): its interfaces keep the
// fixed COM vtable layout, so none has a virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Interface>
class FakeD3D12Object : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (std::memcmp(&riid, &__uuidof(IUnknown), sizeof(IID)) == 0 ||
        std::memcmp(&riid, &__uuidof(Interface), sizeof(IID)) == 0) {
      this->AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (!left) delete this;
    return left;
  }
  ULONG references() const { return references_; }

 protected:
  virtual ~FakeD3D12Object() = default;
  void Record(const char* /*name*/) {}

 private:
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

class FakeD3D12Resource final : public FakeD3D12Object<ID3D12Resource> {
 public:
  FakeD3D12Resource(const D3D12_RESOURCE_DESC& desc, const D3D12_HEAP_PROPERTIES& heap,
                    std::uint64_t size, D3D12_GPU_VIRTUAL_ADDRESS address)
      : desc_(desc), heap_(heap), size_(size), address_(address) {}

  // Null until something touched the memory.
  const std::uint8_t* memory() const { return memory_; }
  // The optimized clear value it was created with, if any.
  bool has_clear_value() const { return has_clear_value_; }
  const D3D12_CLEAR_VALUE& clear_value() const { return clear_value_; }
  void set_clear_value(const D3D12_CLEAR_VALUE& clear_value) {
    clear_value_ = clear_value;
    has_clear_value_ = true;
  }
  std::uint64_t size() const { return size_; }
  // The memory, reserved (zeroed, committed by the host page by page as it
  // is written) on first use.
  std::uint8_t* Touch() {
    if (!memory_) memory_ = static_cast<std::uint8_t*>(std::calloc(size_ ? size_ : 1, 1));
    return memory_;
  }

  // The next Map fails with result.
  void FailNextMap(HRESULT result) { map_failure_ = result; }

  HRESULT STDMETHODCALLTYPE Map(UINT sub_resource, const D3D12_RANGE* /*read_range*/,
                                void** data) override {
    if (FAILED(map_failure_)) {
      const HRESULT failure = map_failure_;
      map_failure_ = S_OK;
      return failure;
    }
    if (sub_resource != 0 || heap_.Type == D3D12_HEAP_TYPE_DEFAULT) return E_INVALIDARG;
    std::uint8_t* memory = Touch();
    if (!memory) return E_OUTOFMEMORY;
    if (data) *data = memory;
    ++maps_;
    return S_OK;
  }
  void STDMETHODCALLTYPE Unmap(UINT /*sub_resource*/, const D3D12_RANGE* /*written_range*/) override {
    if (maps_) --maps_;
  }
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* out) override {
    *out = desc_;
    return out;
  }
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override {
    return desc_.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER ? address_ : 0;
  }
  HRESULT STDMETHODCALLTYPE GetHeapProperties(D3D12_HEAP_PROPERTIES* heap,
                                              D3D12_HEAP_FLAGS* flags) override {
    if (heap) *heap = heap_;
    if (flags) *flags = D3D12_HEAP_FLAG_NONE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT * data_size, void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("GetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("SetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown * data) override {
    (void)guid; (void)data;
    Record("SetPrivateDataInterface");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR * name) override {
    (void)name;
    Record("SetName");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void ** device) override {
    (void)riid; (void)device;
    Record("GetDevice");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteToSubresource(UINT dst_sub_resource, const D3D12_BOX * dst_box, const void * src_data, UINT src_row_pitch, UINT src_slice_pitch) override {
    (void)dst_sub_resource; (void)dst_box; (void)src_data; (void)src_row_pitch; (void)src_slice_pitch;
    Record("WriteToSubresource");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReadFromSubresource(void * dst_data, UINT dst_row_pitch, UINT dst_slice_pitch, UINT src_sub_resource, const D3D12_BOX * src_box) override {
    (void)dst_data; (void)dst_row_pitch; (void)dst_slice_pitch; (void)src_sub_resource; (void)src_box;
    Record("ReadFromSubresource");
    return E_NOTIMPL;
  }

 private:
  ~FakeD3D12Resource() override { std::free(memory_); }

  D3D12_RESOURCE_DESC desc_;
  D3D12_HEAP_PROPERTIES heap_;
  std::uint64_t size_;
  D3D12_GPU_VIRTUAL_ADDRESS address_;
  std::uint8_t* memory_ = nullptr;
  std::uint32_t maps_ = 0;
  HRESULT map_failure_ = S_OK;
  bool has_clear_value_ = false;
  D3D12_CLEAR_VALUE clear_value_ = {};
};

class FakeD3D12Fence final : public FakeD3D12Object<ID3D12Fence> {
 public:
  explicit FakeD3D12Fence(std::uint64_t value) : completed_(value) {}

  // Completes every value up to `value`, setting the events waiting on them.
  void Complete(std::uint64_t value) {
    std::vector<HANDLE> events;
    {
      std::lock_guard lock(mutex_);
      if (value > completed_) completed_ = value;
      for (auto it = waits_.begin(); it != waits_.end();) {
        if (it->first <= completed_) {
          events.push_back(it->second);
          it = waits_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (HANDLE event : events) {
      if (event) static_cast<thread::Event*>(event)->Set();
    }
  }
  // The values code asked to be woken at, in order.
  std::vector<std::uint64_t> woken_at() const {
    std::lock_guard lock(mutex_);
    return woken_at_;
  }
  // Whether asking to be woken completes the value (the default).
  void set_complete_when_waited(bool complete) {
    std::lock_guard lock(mutex_);
    complete_when_waited_ = complete;
  }

  UINT64 STDMETHODCALLTYPE GetCompletedValue() override {
    std::lock_guard lock(mutex_);
    return completed_;
  }
  HRESULT STDMETHODCALLTYPE SetEventOnCompletion(UINT64 value, HANDLE event) override {
    bool complete;
    {
      std::lock_guard lock(mutex_);
      woken_at_.push_back(value);
      waits_.emplace(value, event);
      complete = complete_when_waited_;
    }
    if (complete) {
      Complete(value);
    } else {
      Complete(0);  // sets the event when the value is already done
    }
    return S_OK;
  }
  // A CPU-side signal.
  HRESULT STDMETHODCALLTYPE Signal(UINT64 value) override {
    Complete(value);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT * data_size, void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("GetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("SetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown * data) override {
    (void)guid; (void)data;
    Record("SetPrivateDataInterface");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR * name) override {
    (void)name;
    Record("SetName");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void ** device) override {
    (void)riid; (void)device;
    Record("GetDevice");
    return E_NOTIMPL;
  }

 private:
  ~FakeD3D12Fence() override = default;

  mutable std::mutex mutex_;
  std::uint64_t completed_;
  bool complete_when_waited_ = true;
  std::multimap<std::uint64_t, HANDLE> waits_;
  std::vector<std::uint64_t> woken_at_;
};

// ID3D12Object and ID3D12DeviceChild for the fake objects: names are kept,
// private data is not.
template <typename Interface>
class FakeD3D12Child : public FakeD3D12Object<Interface> {
 public:
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID /*guid*/, UINT* /*data_size*/,
                                           void* /*data*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID /*guid*/, UINT /*data_size*/,
                                           const void* /*data*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID /*guid*/,
                                                    const IUnknown* /*data*/) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR* name) override {
    name_.clear();
    for (; name && *name; ++name) name_.push_back(static_cast<char>(*name));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID /*riid*/, void** device) override {
    if (device) *device = nullptr;
    return E_NOTIMPL;
  }
  // The name given with SetName, narrowed to bytes.
  const std::string& name() const { return name_; }

 protected:
  ~FakeD3D12Child() override = default;

 private:
  std::string name_;
};

enum class FakeD3D12DescriptorKind : std::uint32_t {
  kNone,
  kConstantBufferView,
  kShaderResourceView,
  kUnorderedAccessView,
  kRenderTargetView,
  kDepthStencilView,
  kSampler,
};

// What a Create*View, CreateSampler or CopyDescriptors wrote into a slot.
// The resource is not referenced, as in Direct3D 12. Without a description
// (has_desc false) the view is of the resource's own format and extent.
struct FakeD3D12Descriptor {
  FakeD3D12DescriptorKind kind = FakeD3D12DescriptorKind::kNone;
  ID3D12Resource* resource = nullptr;
  ID3D12Resource* counter = nullptr;
  bool has_desc = false;
  D3D12_CONSTANT_BUFFER_VIEW_DESC constant_buffer = {};
  D3D12_SHADER_RESOURCE_VIEW_DESC shader_resource = {};
  D3D12_UNORDERED_ACCESS_VIEW_DESC unordered_access = {};
  D3D12_RENDER_TARGET_VIEW_DESC render_target = {};
  D3D12_DEPTH_STENCIL_VIEW_DESC depth_stencil = {};
  D3D12_SAMPLER_DESC sampler = {};
};

// Slots of descriptors at handles of its own: CPU handles from cpu_base,
// and, when shader visible, GPU handles from gpu_base, increment apart.
class FakeD3D12DescriptorHeap final : public FakeD3D12Child<ID3D12DescriptorHeap> {
 public:
  FakeD3D12DescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC& desc, std::uint32_t increment,
                          std::uint64_t cpu_base, std::uint64_t gpu_base)
      : desc_(desc),
        increment_(increment),
        cpu_base_(cpu_base),
        gpu_base_(gpu_base),
        slots_(desc.NumDescriptors) {}

  const D3D12_DESCRIPTOR_HEAP_DESC& desc() const { return desc_; }
  bool shader_visible() const {
    return (desc_.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) != 0;
  }
  FakeD3D12Descriptor& slot(std::uint32_t index) { return slots_.at(index); }
  // The slot at the handle; null outside the heap or between slots.
  FakeD3D12Descriptor* AtCpu(std::uint64_t handle) { return At(handle, cpu_base_); }
  FakeD3D12Descriptor* AtGpu(std::uint64_t handle) {
    return shader_visible() ? At(handle, gpu_base_) : nullptr;
  }

  D3D12_DESCRIPTOR_HEAP_DESC* STDMETHODCALLTYPE GetDesc(D3D12_DESCRIPTOR_HEAP_DESC* out) override {
    *out = desc_;
    return out;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE* STDMETHODCALLTYPE
  GetCPUDescriptorHandleForHeapStart(D3D12_CPU_DESCRIPTOR_HANDLE* out) override {
    out->ptr = static_cast<SIZE_T>(cpu_base_);
    return out;
  }
  // Zero for a heap that shaders cannot see, as in Direct3D 12.
  D3D12_GPU_DESCRIPTOR_HANDLE* STDMETHODCALLTYPE
  GetGPUDescriptorHandleForHeapStart(D3D12_GPU_DESCRIPTOR_HANDLE* out) override {
    out->ptr = shader_visible() ? gpu_base_ : 0;
    return out;
  }

 private:
  ~FakeD3D12DescriptorHeap() override = default;

  FakeD3D12Descriptor* At(std::uint64_t handle, std::uint64_t base) {
    if (handle < base) return nullptr;
    const std::uint64_t offset = handle - base;
    if (offset % increment_ || offset / increment_ >= slots_.size()) return nullptr;
    return &slots_[offset / increment_];
  }

  D3D12_DESCRIPTOR_HEAP_DESC desc_;
  std::uint32_t increment_;
  std::uint64_t cpu_base_;
  std::uint64_t gpu_base_;
  std::vector<FakeD3D12Descriptor> slots_;
};

// Keeps the serialised description it was made from.
// A heap of tiles for reserved resources; holds no memory of its own.
class FakeD3D12Heap final : public FakeD3D12Child<ID3D12Heap> {
 public:
  explicit FakeD3D12Heap(const D3D12_HEAP_DESC& desc) : desc_(desc) {}
  const D3D12_HEAP_DESC& desc() const { return desc_; }
  D3D12_HEAP_DESC* STDMETHODCALLTYPE GetDesc(D3D12_HEAP_DESC* out) override {
    *out = desc_;
    return out;
  }

 private:
  ~FakeD3D12Heap() override = default;

  D3D12_HEAP_DESC desc_;
};

class FakeD3D12RootSignature final : public FakeD3D12Child<ID3D12RootSignature> {
 public:
  FakeD3D12RootSignature(const void* bytecode, std::size_t size)
      : bytecode_(static_cast<const std::uint8_t*>(bytecode),
                  static_cast<const std::uint8_t*>(bytecode) + size) {}
  const std::vector<std::uint8_t>& bytecode() const { return bytecode_; }

 private:
  ~FakeD3D12RootSignature() override = default;

  std::vector<std::uint8_t> bytecode_;
};

// A copy of the description a pipeline was made from: its shaders'
// bytecode and input layout are the pipeline's own copies (the desc's
// pointers lead to them), so they outlive the caller's.
class FakeD3D12PipelineState final : public FakeD3D12Child<ID3D12PipelineState> {
 public:
  explicit FakeD3D12PipelineState(const D3D12_GRAPHICS_PIPELINE_STATE_DESC& desc);
  explicit FakeD3D12PipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC& desc);

  bool is_compute() const { return compute_; }
  const D3D12_GRAPHICS_PIPELINE_STATE_DESC& graphics() const { return graphics_; }
  const D3D12_COMPUTE_PIPELINE_STATE_DESC& compute() const { return compute_desc_; }
  ID3D12RootSignature* root_signature() const {
    return compute_ ? compute_desc_.pRootSignature : graphics_.pRootSignature;
  }

  HRESULT STDMETHODCALLTYPE GetCachedBlob(ID3DBlob** blob) override {
    if (blob) *blob = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~FakeD3D12PipelineState() override = default;

  D3D12_SHADER_BYTECODE Keep(const D3D12_SHADER_BYTECODE& shader);

  bool compute_ = false;
  D3D12_GRAPHICS_PIPELINE_STATE_DESC graphics_ = {};
  D3D12_COMPUTE_PIPELINE_STATE_DESC compute_desc_ = {};
  std::vector<std::vector<std::uint8_t>> bytecode_;
  std::vector<D3D12_INPUT_ELEMENT_DESC> input_elements_;
  std::vector<std::string> semantic_names_;
};

class FakeD3D12CommandAllocator final : public FakeD3D12Child<ID3D12CommandAllocator> {
 public:
  explicit FakeD3D12CommandAllocator(D3D12_COMMAND_LIST_TYPE type) : type_(type) {}
  D3D12_COMMAND_LIST_TYPE type() const { return type_; }
  std::uint32_t resets() const { return resets_; }
  HRESULT STDMETHODCALLTYPE Reset() override {
    ++resets_;
    return S_OK;
  }

 private:
  ~FakeD3D12CommandAllocator() override = default;

  D3D12_COMMAND_LIST_TYPE type_;
  std::uint32_t resets_ = 0;
};

// The results ResolveQueryData copies out: what the test set, zero for the
// rest. A query's result is 8 bytes (a D3D12_QUERY_DATA_PIPELINE_STATISTICS
// for a statistics heap, a D3D12_QUERY_DATA_SO_STATISTICS for a
// stream-output one).
class FakeD3D12QueryHeap final : public FakeD3D12Child<ID3D12QueryHeap> {
 public:
  explicit FakeD3D12QueryHeap(const D3D12_QUERY_HEAP_DESC& desc)
      : desc_(desc), results_(std::size_t(desc.Count) * result_size()) {}

  const D3D12_QUERY_HEAP_DESC& desc() const { return desc_; }
  std::size_t result_size() const {
    switch (desc_.Type) {
      case D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS:
        return sizeof(D3D12_QUERY_DATA_PIPELINE_STATISTICS);
      case D3D12_QUERY_HEAP_TYPE_SO_STATISTICS:
        return sizeof(D3D12_QUERY_DATA_SO_STATISTICS);
      default:
        return sizeof(std::uint64_t);
    }
  }
  // False for an index past the heap or a result of another size.
  bool SetResult(std::uint32_t index, const void* result, std::size_t size) {
    if (index >= desc_.Count || size != result_size()) return false;
    std::memcpy(results_.data() + index * size, result, size);
    return true;
  }
  bool SetValue(std::uint32_t index, std::uint64_t value) {
    return SetResult(index, &value, sizeof(value));
  }
  const std::vector<std::uint8_t>& results() const { return results_; }

 private:
  ~FakeD3D12QueryHeap() override = default;

  D3D12_QUERY_HEAP_DESC desc_;
  std::vector<std::uint8_t> results_;
};

// The direct queue: ExecuteCommandLists runs on the CPU, in order, what
// fake command lists recorded of copies (CopyBufferRegion,
// CopyTextureRegion, CopyResource of buffers), clears (unordered-access
// views of 32-bit formats, render-target views of the formats the fake
// knows, through the descriptors in the device's heaps) and
// ResolveQueryData (the query heap's results as the test set them);
// everything else they recorded has no effect here. Signal and Wait are
// recorded and complete nothing: values complete as the fences say. Keeps
// a reference to its device.
class FakeD3D12CommandQueue final : public FakeD3D12Object<ID3D12CommandQueue> {
 public:
  struct SignalCall {
    ID3D12Fence* fence;
    std::uint64_t value;
  };

  FakeD3D12CommandQueue(FakeD3D12Device* device, const D3D12_COMMAND_QUEUE_DESC& desc);

  // One UpdateTileMappings call, its arrays copied.
  struct TileMappingCall {
    ID3D12Resource* resource;
    std::uint32_t region_count;
    std::vector<D3D12_TILED_RESOURCE_COORDINATE> region_starts;
    std::vector<D3D12_TILE_REGION_SIZE> region_sizes;
    std::uint32_t range_count;
    std::vector<D3D12_TILE_RANGE_FLAGS> range_flags;
    std::vector<std::uint32_t> heap_range_offsets;
    std::vector<std::uint32_t> range_tile_counts;
    D3D12_TILE_MAPPING_FLAGS flags;
  };

  std::uint32_t executed_lists() const { return executed_lists_; }
  const std::vector<TileMappingCall>& tile_mappings() const { return tile_mappings_; }
  const std::vector<SignalCall>& signals() const { return signals_; }
  const std::vector<SignalCall>& waits() const { return waits_; }

  void STDMETHODCALLTYPE ExecuteCommandLists(UINT count,
                                             ID3D12CommandList* const* lists) override;
  HRESULT STDMETHODCALLTYPE Signal(ID3D12Fence* fence, UINT64 value) override {
    signals_.push_back({fence, value});
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT * data_size, void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("GetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("SetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown * data) override {
    (void)guid; (void)data;
    Record("SetPrivateDataInterface");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR * name) override {
    (void)name;
    Record("SetName");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void ** device) override {
    (void)riid; (void)device;
    Record("GetDevice");
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE UpdateTileMappings(ID3D12Resource * resource, UINT region_count, const D3D12_TILED_RESOURCE_COORDINATE * region_start_coordinates, const D3D12_TILE_REGION_SIZE * region_sizes, UINT range_count, const D3D12_TILE_RANGE_FLAGS * range_flags, UINT * heap_range_offsets, UINT * range_tile_counts, D3D12_TILE_MAPPING_FLAGS flags) override {
    TileMappingCall call = {resource, region_count, {}, {}, range_count, {}, {}, {}, flags};
    for (UINT i = 0; region_start_coordinates && i < region_count; ++i) {
      call.region_starts.push_back(region_start_coordinates[i]);
    }
    for (UINT i = 0; region_sizes && i < region_count; ++i) call.region_sizes.push_back(region_sizes[i]);
    for (UINT i = 0; i < range_count; ++i) {
      call.range_flags.push_back(range_flags ? range_flags[i] : D3D12_TILE_RANGE_FLAG_NONE);
      call.heap_range_offsets.push_back(heap_range_offsets ? heap_range_offsets[i] : 0);
      call.range_tile_counts.push_back(range_tile_counts ? range_tile_counts[i] : 0);
    }
    tile_mappings_.push_back(std::move(call));
  }
  void STDMETHODCALLTYPE CopyTileMappings(ID3D12Resource * dst_resource, const D3D12_TILED_RESOURCE_COORDINATE * dst_region_start_coordinate, ID3D12Resource * src_resource, const D3D12_TILED_RESOURCE_COORDINATE * src_region_start_coordinate, const D3D12_TILE_REGION_SIZE * region_size, D3D12_TILE_MAPPING_FLAGS flags) override {
    (void)dst_resource; (void)dst_region_start_coordinate; (void)src_resource; (void)src_region_start_coordinate; (void)region_size; (void)flags;
    Record("CopyTileMappings");
  }
  void STDMETHODCALLTYPE SetMarker(UINT metadata, const void * data, UINT size) override {
    (void)metadata; (void)data; (void)size;
    Record("SetMarker");
  }
  void STDMETHODCALLTYPE BeginEvent(UINT metadata, const void * data, UINT size) override {
    (void)metadata; (void)data; (void)size;
    Record("BeginEvent");
  }
  void STDMETHODCALLTYPE EndEvent() override {
    Record("EndEvent");
  }
  HRESULT STDMETHODCALLTYPE Wait(ID3D12Fence* fence, UINT64 value) override {
    waits_.push_back({fence, value});
    return S_OK;
  }
  // The device's timestamp frequency, as the test set it.
  HRESULT STDMETHODCALLTYPE GetTimestampFrequency(UINT64* frequency) override;
  HRESULT STDMETHODCALLTYPE GetClockCalibration(UINT64 * gpu_timestamp, UINT64 * cpu_timestamp) override {
    (void)gpu_timestamp; (void)cpu_timestamp;
    Record("GetClockCalibration");
    return E_NOTIMPL;
  }
  D3D12_COMMAND_QUEUE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_COMMAND_QUEUE_DESC* out) override {
    *out = desc_;
    return out;
  }

 private:
  ~FakeD3D12CommandQueue() override;

  void Clear(const FakeD3D12Call& call);
  void ResolveQueryData(const FakeD3D12Call& call);

  FakeD3D12Device* device_;
  D3D12_COMMAND_QUEUE_DESC desc_;
  std::uint32_t executed_lists_ = 0;
  std::vector<SignalCall> signals_;
  std::vector<SignalCall> waits_;
  std::vector<TileMappingCall> tile_mappings_;
};

// What the fake device answers about itself.
struct FakeD3D12DeviceCaps {
  std::uint32_t resource_binding_tier = D3D12_RESOURCE_BINDING_TIER_3;
  std::uint32_t tiled_resources_tier = 0;
  bool rasterizer_ordered_views = false;
  bool ps_specified_stencil_reference = false;
  std::uint32_t virtual_address_bits_per_resource = 40;
  std::uint32_t programmable_sample_positions_tier = 0;
  bool unaligned_block_textures = false;
  // Whether the device answers the OPTIONS7 query (so non-zeroed heaps).
  bool options7 = false;
  // Whether the provider is told the device draws lines with adjacency
  // (vkd3d 1.2 does not).
  bool lines_with_adjacency = true;
  // Sample counts with at least one quality level, any format.
  std::vector<std::uint32_t> sample_counts = {1, 4};
  HRESULT removed_reason = S_OK;
  LUID adapter_luid = {7, 0};
  std::uint64_t timestamp_frequency = 1000000000;
  // Whether the device answers ID3D12DeviceRemovedExtendedData, and what
  // it says: one node per list of breadcrumbs, in order, and the page fault.
  bool removed_extended_data = false;
  struct Breadcrumbs {
    std::string command_list_name;
    std::string command_queue_name;
    ID3D12GraphicsCommandList* command_list = nullptr;
    ID3D12CommandQueue* command_queue = nullptr;
    std::vector<D3D12_AUTO_BREADCRUMB_OP> history;
    // How many operations of the history completed.
    std::uint32_t last_value = 0;
  };
  std::vector<Breadcrumbs> breadcrumbs;
  struct Allocation {
    std::string name;
    D3D12_DRED_ALLOCATION_TYPE type;
  };
  D3D12_GPU_VIRTUAL_ADDRESS page_fault_address = 0;
  std::vector<Allocation> page_fault_existing;
  std::vector<Allocation> page_fault_freed;
};

class FakeD3D12Device final : public FakeD3D12Object<ID3D12Device> {
 public:
  FakeD3D12Device() = default;

  FakeD3D12DeviceCaps& caps() { return caps_; }
  // The names of the calls made, in order (while recording).
  const std::vector<std::string>& calls() const { return calls_; }
  // The same calls with their arguments, as the command list records them
  // (one word per argument; what description pointers reach, copied), for
  // the methods that create objects, views and samplers or copy
  // descriptors; the other methods record their name alone.
  const std::vector<FakeD3D12Call>& recorded_calls() const { return recorded_; }
  void ClearCalls() {
    calls_.clear();
    recorded_.clear();
  }
  void set_recording(bool recording) { recording_ = recording; }
  // The use-th call (counting from 1) of the named method fails with result.
  void FailCall(const std::string& name, std::uint32_t use, HRESULT result) {
    failures_[name] = {use, result};
  }
  // The first Map of the committed resource that will be resources()[index]
  // fails with result.
  void FailMapOfResource(std::size_t index, HRESULT result) {
    map_failure_index_ = index;
    map_failure_result_ = result;
  }
  // How many times the named method was called so far.
  std::uint32_t uses(const std::string& name) const {
    auto use = uses_.find(name);
    return use != uses_.end() ? use->second : 0;
  }
  // The resources and fences made, in order; the device keeps a reference
  // to each until it goes.
  const std::vector<FakeD3D12Resource*>& resources() const { return resources_; }
  const std::vector<FakeD3D12Fence*>& fences() const { return fences_; }
  const std::vector<FakeD3D12DescriptorHeap*>& descriptor_heaps() const { return heaps_; }
  const std::vector<FakeD3D12RootSignature*>& root_signatures() const {
    return root_signatures_;
  }
  const std::vector<FakeD3D12PipelineState*>& pipelines() const { return pipelines_; }
  const std::vector<FakeD3D12CommandAllocator*>& allocators() const { return allocators_; }
  const std::vector<FakeD3D12QueryHeap*>& query_heaps() const { return query_heaps_; }
  const std::vector<FakeD3D12Heap*>& tile_heaps() const { return tile_heaps_; }
  // The descriptor at a CPU (or GPU) handle of one of the device's heaps;
  // null for any other handle.
  FakeD3D12Descriptor* DescriptorAt(D3D12_CPU_DESCRIPTOR_HANDLE handle) const;
  FakeD3D12Descriptor* DescriptorAt(D3D12_GPU_DESCRIPTOR_HANDLE handle) const;

  // Answers ID3D12DeviceRemovedExtendedData when the test set
  // caps().removed_extended_data.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;

  // Direct3D 12's layout of copyable subresources.
  static void Footprints(const D3D12_RESOURCE_DESC& desc, UINT first, UINT count,
                         UINT64 base_offset, D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                         UINT* row_counts, UINT64* row_sizes, UINT64* total_bytes);

  UINT STDMETHODCALLTYPE GetNodeCount() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateCommandQueue(const D3D12_COMMAND_QUEUE_DESC* desc, REFIID riid,
                                               void** queue) override;
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT node_mask, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator* allocator,
                                              ID3D12PipelineState* initial_state, REFIID riid,
                                              void** command_list) override;
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE feature, void* data,
                                                UINT data_size) override;
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap,
                                                    D3D12_HEAP_FLAGS heap_flags,
                                                    const D3D12_RESOURCE_DESC* desc,
                                                    D3D12_RESOURCE_STATES initial_state,
                                                    const D3D12_CLEAR_VALUE* clear_value,
                                                    REFIID riid, void** resource) override;
  HRESULT STDMETHODCALLTYPE CreateFence(UINT64 initial_value, D3D12_FENCE_FLAGS flags,
                                        REFIID riid, void** fence) override;
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    Record("GetDeviceRemovedReason");
    return caps_.removed_reason;
  }
  void STDMETHODCALLTYPE GetCopyableFootprints(const D3D12_RESOURCE_DESC* desc, UINT first,
                                               UINT count, UINT64 base_offset,
                                               D3D12_PLACED_SUBRESOURCE_FOOTPRINT* layouts,
                                               UINT* row_counts, UINT64* row_sizes,
                                               UINT64* total_bytes) override {
    Record("GetCopyableFootprints");
    Footprints(*desc, first, count, base_offset, layouts, row_counts, row_sizes, total_bytes);
  }
  LUID* STDMETHODCALLTYPE GetAdapterLuid(LUID* out) override {
    *out = caps_.adapter_luid;
    return out;
  }

  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid,
                                                   void** command_allocator) override;
  HRESULT STDMETHODCALLTYPE CreateGraphicsPipelineState(
      const D3D12_GRAPHICS_PIPELINE_STATE_DESC* desc, REFIID riid,
      void** pipeline_state) override;
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(
      const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
      void** pipeline_state) override;
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc,
                                                 REFIID riid, void** descriptor_heap) override;
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node_mask, const void* bytecode,
                                                SIZE_T bytecode_length, REFIID riid,
                                                void** root_signature) override;
  HRESULT STDMETHODCALLTYPE CreateQueryHeap(const D3D12_QUERY_HEAP_DESC* desc, REFIID riid,
                                            void** heap) override;
  // Views and samplers are written into the slot at the handle; a handle
  // outside every heap is recorded and writes nothing.
  void STDMETHODCALLTYPE CreateConstantBufferView(const D3D12_CONSTANT_BUFFER_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override;
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource,
                                                  const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override;
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource,
                                                   ID3D12Resource* counter_resource,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override;
  void STDMETHODCALLTYPE CreateRenderTargetView(ID3D12Resource* resource,
                                                const D3D12_RENDER_TARGET_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override;
  void STDMETHODCALLTYPE CreateDepthStencilView(ID3D12Resource* resource,
                                                const D3D12_DEPTH_STENCIL_VIEW_DESC* desc,
                                                D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override;
  void STDMETHODCALLTYPE CreateSampler(const D3D12_SAMPLER_DESC* desc,
                                       D3D12_CPU_DESCRIPTOR_HANDLE descriptor) override;
  void STDMETHODCALLTYPE CopyDescriptors(UINT dst_range_count,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* dst_range_starts,
                                         const UINT* dst_range_sizes, UINT src_range_count,
                                         const D3D12_CPU_DESCRIPTOR_HANDLE* src_range_starts,
                                         const UINT* src_range_sizes,
                                         D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT count,
                                               D3D12_CPU_DESCRIPTOR_HANDLE dst_start,
                                               D3D12_CPU_DESCRIPTOR_HANDLE src_start,
                                               D3D12_DESCRIPTOR_HEAP_TYPE type) override;

  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT * data_size, void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("GetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void * data) override {
    (void)guid; (void)data_size; (void)data;
    Record("SetPrivateData");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown * data) override {
    (void)guid; (void)data;
    Record("SetPrivateDataInterface");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR * name) override {
    (void)name;
    Record("SetName");
    return E_NOTIMPL;
  }
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(D3D12_RESOURCE_ALLOCATION_INFO * __ret, UINT visible_mask, UINT reource_desc_count, const D3D12_RESOURCE_DESC * resource_descs) override {
    (void)visible_mask; (void)reource_desc_count; (void)resource_descs;
    Record("GetResourceAllocationInfo");
    *__ret = {};
    return __ret;
  }
  D3D12_HEAP_PROPERTIES* STDMETHODCALLTYPE GetCustomHeapProperties(D3D12_HEAP_PROPERTIES * __ret, UINT node_mask, D3D12_HEAP_TYPE heap_type) override {
    (void)node_mask; (void)heap_type;
    Record("GetCustomHeapProperties");
    *__ret = {};
    return __ret;
  }
  // Heaps of tiles; kept in tile_heaps() with a reference of the device's.
  HRESULT STDMETHODCALLTYPE CreateHeap(const D3D12_HEAP_DESC* desc, REFIID riid,
                                       void** heap) override;
  HRESULT STDMETHODCALLTYPE CreatePlacedResource(ID3D12Heap * heap, UINT64 heap_offset, const D3D12_RESOURCE_DESC * desc, D3D12_RESOURCE_STATES initial_state, const D3D12_CLEAR_VALUE * optimized_clear_value, REFIID riid, void ** resource) override {
    (void)heap; (void)heap_offset; (void)desc; (void)initial_state; (void)optimized_clear_value; (void)riid; (void)resource;
    Record("CreatePlacedResource");
    return E_NOTIMPL;
  }
  // Buffers only, kept in resources() like committed ones.
  HRESULT STDMETHODCALLTYPE CreateReservedResource(const D3D12_RESOURCE_DESC* desc,
                                                   D3D12_RESOURCE_STATES initial_state,
                                                   const D3D12_CLEAR_VALUE* clear_value,
                                                   REFIID riid, void** resource) override;
  HRESULT STDMETHODCALLTYPE CreateSharedHandle(ID3D12DeviceChild * object, const SECURITY_ATTRIBUTES * attributes, DWORD access, const WCHAR * name, HANDLE * handle) override {
    (void)object; (void)attributes; (void)access; (void)name; (void)handle;
    Record("CreateSharedHandle");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandle(HANDLE handle, REFIID riid, void ** object) override {
    (void)handle; (void)riid; (void)object;
    Record("OpenSharedHandle");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenSharedHandleByName(const WCHAR * name, DWORD access, HANDLE * handle) override {
    (void)name; (void)access; (void)handle;
    Record("OpenSharedHandleByName");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MakeResident(UINT object_count, ID3D12Pageable *const * objects) override {
    (void)object_count; (void)objects;
    Record("MakeResident");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Evict(UINT object_count, ID3D12Pageable *const * objects) override {
    (void)object_count; (void)objects;
    Record("Evict");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetStablePowerState(BOOL enable) override {
    (void)enable;
    Record("SetStablePowerState");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCommandSignature(const D3D12_COMMAND_SIGNATURE_DESC * desc, ID3D12RootSignature * root_signature, REFIID riid, void ** command_signature) override {
    (void)desc; (void)root_signature; (void)riid; (void)command_signature;
    Record("CreateCommandSignature");
    return E_NOTIMPL;
  }
  void STDMETHODCALLTYPE GetResourceTiling(ID3D12Resource * resource, UINT * total_tile_count, D3D12_PACKED_MIP_INFO * packed_mip_info, D3D12_TILE_SHAPE * standard_tile_shape, UINT * sub_resource_tiling_count, UINT first_sub_resource_tiling, D3D12_SUBRESOURCE_TILING * sub_resource_tilings) override {
    (void)resource; (void)total_tile_count; (void)packed_mip_info; (void)standard_tile_shape; (void)sub_resource_tiling_count; (void)first_sub_resource_tiling; (void)sub_resource_tilings;
    Record("GetResourceTiling");
  }

 private:
  ~FakeD3D12Device() override;

  // A COM object too, destroyed through Release(): no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
  // The device-removal data over the device's caps; counted with the
  // device.
  class RemovedData final : public ID3D12DeviceRemovedExtendedData {
   public:
    explicit RemovedData(FakeD3D12Device& device) : device_(device) {}
    virtual ~RemovedData() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
      return device_.QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return device_.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return device_.Release(); }
    HRESULT STDMETHODCALLTYPE
    GetAutoBreadcrumbsOutput(D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT* output) override;
    HRESULT STDMETHODCALLTYPE
    GetPageFaultAllocationOutput(D3D12_DRED_PAGE_FAULT_OUTPUT* output) override;

   private:
    FakeD3D12Device& device_;
    std::vector<D3D12_AUTO_BREADCRUMB_NODE> breadcrumb_nodes_;
    std::vector<std::vector<WCHAR>> wide_names_;
    std::vector<D3D12_DRED_ALLOCATION_NODE> existing_nodes_;
    std::vector<D3D12_DRED_ALLOCATION_NODE> freed_nodes_;
  };
#pragma GCC diagnostic pop

  void Record(const char* name, std::vector<std::uint64_t> args = {},
              const void* data = nullptr, std::size_t size = 0);
  // The result injected for this use of the method, S_OK otherwise.
  HRESULT Injected(const char* name) const;
  // Keeps made (the device's reference) and hands out the asked interface.
  template <typename Object>
  HRESULT HandOut(Object* made, std::vector<Object*>& kept, REFIID riid, void** object);
  FakeD3D12DescriptorHeap* HeapOf(std::uint64_t cpu_handle) const;

  FakeD3D12DeviceCaps caps_;
  RemovedData removed_data_{*this};
  // Guards the calls, uses and kept objects below against creating threads.
  mutable std::mutex bookkeeping_mutex_;
  bool recording_ = true;
  std::vector<std::string> calls_;
  std::vector<FakeD3D12Call> recorded_;
  std::map<std::string, std::uint32_t> uses_;
  std::size_t map_failure_index_ = SIZE_MAX;
  HRESULT map_failure_result_ = S_OK;
  std::map<std::string, std::pair<std::uint32_t, HRESULT>> failures_;
  std::vector<FakeD3D12Resource*> resources_;
  std::vector<FakeD3D12Fence*> fences_;
  std::vector<FakeD3D12DescriptorHeap*> heaps_;
  std::vector<FakeD3D12RootSignature*> root_signatures_;
  std::vector<FakeD3D12PipelineState*> pipelines_;
  std::vector<FakeD3D12CommandAllocator*> allocators_;
  std::vector<FakeD3D12QueryHeap*> query_heaps_;
  std::vector<FakeD3D12Heap*> tile_heaps_;
  D3D12_GPU_VIRTUAL_ADDRESS next_address_ = 0x100000000ull;
  // Descriptor handles: CPU ones from here, GPU ones kGpuDescriptorOffset
  // above, so that a handle of one kind never passes for the other.
  std::uint64_t next_descriptor_handle_ = 0x10000000000ull;
  static constexpr std::uint64_t kGpuDescriptorOffset = 0x400000000000ull;
};

// Stand-ins for the tools a Windows host may have: a graphics debugger's
// capture interface counting its captures, a disassembler writing
// "disassembly of <n> bytes" into a blob, and a DXC entry that hands out
// a plain object (answering IUnknown only) and records the class asked for.
class FakeGraphicsAnalysis final : public FakeD3D12Object<IDXGraphicsAnalysis> {
 public:
  std::uint32_t begun() const { return begun_; }
  std::uint32_t ended() const { return ended_; }
  void STDMETHODCALLTYPE BeginCapture() override { ++begun_; }
  void STDMETHODCALLTYPE EndCapture() override { ++ended_; }

 private:
  ~FakeGraphicsAnalysis() override = default;

  std::uint32_t begun_ = 0;
  std::uint32_t ended_ = 0;
};

class FakeD3DBlob final : public FakeD3D12Object<ID3DBlob> {
 public:
  explicit FakeD3DBlob(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void* STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  ~FakeD3DBlob() override = default;

  std::vector<std::uint8_t> bytes_;
};

// A root-signature serialiser whose blob is a flat copy of the description,
// which DecodeFakeRootSignature reads back: tests of the fake see the
// parameters a root signature was made with. Version 1.0 only.
HRESULT WINAPI FakeSerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC* desc,
                                          D3D_ROOT_SIGNATURE_VERSION version, ID3DBlob** blob,
                                          ID3DBlob** error_blob);
struct FakeRootParameter {
  D3D12_ROOT_PARAMETER_TYPE type;
  D3D12_SHADER_VISIBILITY visibility;
  // Root descriptors and constants.
  std::uint32_t shader_register = 0;
  std::uint32_t register_space = 0;
  std::uint32_t constant_count = 0;
  // Tables.
  std::vector<D3D12_DESCRIPTOR_RANGE> ranges;
};
struct FakeRootSignatureDesc {
  D3D12_ROOT_SIGNATURE_FLAGS flags;
  std::uint32_t static_sampler_count;
  std::vector<FakeRootParameter> parameters;
};
// Empty parameters and flags for bytes FakeSerializeRootSignature did not
// make.
FakeRootSignatureDesc DecodeFakeRootSignature(const std::vector<std::uint8_t>& bytes);

HRESULT WINAPI FakeD3DDisassemble(const void* data, SIZE_T data_size, UINT flags,
                                  const char* comments, ID3DBlob** disassembly);
HRESULT WINAPI FakeDxcCreateInstance(REFGUID class_id, REFIID riid, void** object);
// The classes FakeDxcCreateInstance was asked for, in order, since the
// last call of this (which clears them).
std::vector<GUID> TakeFakeDxcClassesAsked();

// A provider over a fake device of these caps and its direct queue, which
// it makes itself: for backend tests that need no vkd3d. The provider holds
// the only references; the pointers beside it are valid while it lives.
// With tools, the provider also carries a FakeGraphicsAnalysis and the
// fake disassembler and DXC entries.
enum class FakeD3D12Tools { kNone, kPresent };
struct FakeD3D12Provider {
  std::unique_ptr<ui::d3d12::D3D12Provider> provider;
  FakeD3D12Device* device = nullptr;
  FakeD3D12CommandQueue* queue = nullptr;
  FakeGraphicsAnalysis* graphics_analysis = nullptr;
};
FakeD3D12Provider CreateFakeD3D12Provider(const FakeD3D12DeviceCaps& caps = {},
                                          std::uint32_t adapter_vendor_id = 0x10DE,
                                          FakeD3D12Tools tools = FakeD3D12Tools::kNone);

}  // namespace qel::test
