/*
 * Runs DXBC shaders on a Direct3D 12 device and hands the memory and images they wrote back to the
 * test. Each run checks its request and converts the shaders to SPIR-V before it creates any
 * device object, then uploads the inputs, records one command list, submits it, waits on a fence
 * and copies a readback buffer into the caller's vectors. Resources move through explicit states,
 * so the order of copies, barriers and draws or dispatches matters. What a run creates belongs to
 * a local Releaser and goes away when the run returns. The test fixture at the end owns one runner
 * per test.
 */
#include "qel_test/dxbc_runner.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel/graphics/dxbc.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {

namespace {

// Releases the objects a run made, whichever way it ends.
class Releaser {
 public:
  // Releases in the reverse order of Keep, so a command list goes before its allocator and views'
  // heaps go before the buffers made ahead of them. A return expression such as ReadBack(...) is
  // evaluated before this destructor runs, so the buffer it maps still exists.
  ~Releaser() {
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) (*it)->Release();
  }
  template <typename T>
  T* Keep(T* object) {
    // Takes over the caller's reference, which must not be released elsewhere. Null passes through
    // without being stored, so a creation call can be wrapped directly and its result tested
    // afterwards.
    if (object) objects_.push_back(object);
    return object;
  }

 private:
  std::vector<IUnknown*> objects_;
};

// Returns a new reference for the caller to keep, or null on failure. Direct3D 12 ties the state
// to the heap type: upload buffers must start in GENERIC_READ and readback buffers in COPY_DEST,
// and both stay there. Default heap buffers may start in the state of their first use.
ID3D12Resource* CreateBuffer(ID3D12Device* device, D3D12_HEAP_TYPE heap_type,
                             std::uint64_t size, D3D12_RESOURCE_STATES state,
                             D3D12_RESOURCE_FLAGS flags) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  // A buffer is described as a single row with one level, one sample, no format and row-major
  // layout; Direct3D 12 rejects other values for this dimension.
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = flags;
  ID3D12Resource* buffer = nullptr;
  if (device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                      __uuidof(ID3D12Resource),
                                      reinterpret_cast<void**>(&buffer)) != S_OK) {
    return nullptr;
  }
  return buffer;
}

// The before state must be the one the resource is really in at this point of the list, since
// nothing here tracks it. Besides changing the state, the barrier makes earlier writes visible to
// the commands recorded after it.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

// The depth_or_layers argument means slices for a 3D texture and array layers for a 2D one, and is
// narrowed to 16 bits. A clear value may be given only with a render target or depth-stencil flag,
// so sampled textures pass null. Returns a new reference, or null on failure.
ID3D12Resource* CreateTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t width,
                              std::uint32_t height, std::uint32_t depth_or_layers,
                              std::uint32_t sample_count, D3D12_RESOURCE_DIMENSION dimension,
                              D3D12_RESOURCE_FLAGS flags, D3D12_RESOURCE_STATES state,
                              const D3D12_CLEAR_VALUE* clear, std::uint16_t mip_levels = 1) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = dimension;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = std::uint16_t(depth_or_layers);
  desc.MipLevels = mip_levels;
  desc.Format = format;
  desc.SampleDesc.Count = sample_count;
  desc.Flags = flags;
  ID3D12Resource* texture = nullptr;
  if (device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, clear,
                                      __uuidof(ID3D12Resource),
                                      reinterpret_cast<void**>(&texture)) != S_OK) {
    return nullptr;
  }
  return texture;
}

// Executes the closed list and waits for the queue to pass it.
::testing::AssertionResult Submit(ID3D12Device* device, ID3D12CommandQueue* queue,
                                  ID3D12GraphicsCommandList* list, Releaser& objects) {
  // Closing happens here, so callers record their last command before the call and nothing after
  // it. Errors made while recording also surface at this point, as a failed Close.
  if (list->Close() != S_OK) return ::testing::AssertionFailure() << "Command list not closed";
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  ID3D12Fence* fence = nullptr;
  // The fence starts at 0 and the queue sets it to 1 after the list submitted just before.
  // Reaching 1 therefore means that the list's copies into the readback buffer have finished.
  if (device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                          reinterpret_cast<void**>(&fence)) != S_OK) {
    return ::testing::AssertionFailure() << "No fence";
  }
  // The fence joins the caller's objects, so it lives until the whole run ends and not just until
  // this function returns.
  objects.Keep(fence);
  if (queue->Signal(fence, 1) != S_OK) {
    return ::testing::AssertionFailure() << "The queue refused the fence signal";
  }
  std::unique_ptr<thread::Event> done = thread::Event::CreateAutoResetEvent(false);
  // If the fence has already reached 1, the event is signalled at once, so a fast GPU cannot
  // finish unnoticed between Signal and this call.
  if (fence->SetEventOnCompletion(1, ui::d3d12::layer::EventHandle(*done)) != S_OK ||
      thread::Wait(done.get(), false) != thread::WaitResult::kSuccess) {
    return ::testing::AssertionFailure() << "The GPU work did not complete";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReadBack(ID3D12Resource* readback, void* out, std::size_t bytes) {
  void* mapped = nullptr;
  // The range names the bytes the CPU will read. This must follow a successful Submit, as before
  // that the buffer does not hold the results yet.
  D3D12_RANGE read_range = {0, bytes};
  if (readback->Map(0, &read_range, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the readback buffer";
  }
  std::memcpy(out, mapped, bytes);
  // An empty range on Unmap says the CPU changed nothing. Passing null would instead mean that the
  // whole buffer may have been written.
  D3D12_RANGE nothing_written = {0, 0};
  readback->Unmap(0, &nothing_written);
  return ::testing::AssertionSuccess();
}

}  // namespace

// Gives a runner ready for use, or null after recording a test failure. On failure the half-built
// runner is destroyed on return, which also drops its adapter setting.
std::unique_ptr<DxbcRunner> DxbcRunner::Create() {
  std::unique_ptr<DxbcRunner> runner(new DxbcRunner);
  // -2 picks the software adapter whatever else the machine has.
  runner->software_adapter_ = std::make_unique<ScopedSetting>("d3d12_adapter", "-2");
  // The adapter setting has to be in place by now, because the provider is created under it.
  runner->provider_ = ui::d3d12::D3D12Provider::Create();
  EXPECT_NE(runner->provider_, nullptr) << "No Direct3D 12 device on the software adapter";
  if (!runner->provider_) return nullptr;
  return runner;
}

// The provider goes first, so it does not outlive the setting it was created under. The explicit
// resets keep this order independent of how the members are declared.
DxbcRunner::~DxbcRunner() {
  provider_.reset();
  software_adapter_.reset();
}

::testing::AssertionResult DxbcRunner::RunCompute(std::span<const std::uint32_t> container,
                                                  std::uint32_t group_count_x,
                                                  std::vector<std::uint32_t>& shared_memory) {
  // The words serve as both input and output: they fill the buffer bound at u0, and the buffer's
  // final contents replace them. A run that fails leaves them as they were. Zero groups would
  // dispatch nothing, and a buffer cannot have zero size.
  if (shared_memory.empty() || !group_count_x) {
    return ::testing::AssertionFailure() << "Nothing to run: no words or no groups";
  }
  if (group_count_x > kMaxGroupCount) {
    return ::testing::AssertionFailure()
           << group_count_x << " groups are more than a dispatch has (" << kMaxGroupCount << ")";
  }
  // Keeps the byte count computed below within 32 bits: at four bytes a word, 0x40000000 words
  // would wrap round to 0.
  if (shared_memory.size() > UINT32_MAX / sizeof(std::uint32_t)) {
    return ::testing::AssertionFailure() << "More words than a buffer view covers";
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(container); !valid) {
    return valid;
  }
  ID3D12Device* device = provider_->GetDevice();
  Releaser objects;
  const std::uint32_t bytes = std::uint32_t(shared_memory.size() * sizeof(std::uint32_t));

  // The register, space and table offset stay zero, so this single range is u0 in space 0 at the
  // start of the table.
  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  range.NumDescriptors = 1;
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable.NumDescriptorRanges = 1;
  table.DescriptorTable.pDescriptorRanges = &range;
  table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = 1;
  root_desc.pParameters = &table;
  ID3D12RootSignature* root_signature =
      objects.Keep(ui::d3d12::util::CreateRootSignature(*provider_, root_desc));
  if (!root_signature) return ::testing::AssertionFailure() << "No root signature";
  ID3D12PipelineState* pipeline = objects.Keep(ui::d3d12::util::CreateComputePipeline(
      device, container.data(), container.size_bytes(), root_signature));
  if (!pipeline) return ::testing::AssertionFailure() << "vkd3d refused the compute pipeline";

  ID3D12Resource* buffer = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, bytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  ID3D12Resource* upload =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, bytes,
                                D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
  ID3D12Resource* readback =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_READBACK, bytes,
                                D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE));
  // The creation calls above pass null on instead of returning early, so one test covers all three
  // buffers before any is used.
  if (!buffer || !upload || !readback) return ::testing::AssertionFailure() << "No buffers";
  void* mapped = nullptr;
  // An empty read range says the CPU will only write. The Unmap below passes null, which counts
  // the whole buffer as written.
  D3D12_RANGE nothing_read = {0, 0};
  if (upload->Map(0, &nothing_read, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the upload buffer";
  }
  std::memcpy(mapped, shared_memory.data(), bytes);
  upload->Unmap(0, nullptr);

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = 1;
  // The shader can reach descriptors only through a shader-visible heap. The view is written
  // through the heap's CPU handle and bound further down through its GPU handle; both name the
  // same slot 0.
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  ID3D12DescriptorHeap* heap = nullptr;
  if (device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                   reinterpret_cast<void**>(&heap)) != S_OK) {
    return ::testing::AssertionFailure() << "No descriptor heap";
  }
  objects.Keep(heap);
  ui::d3d12::util::CreateBufferRawUAV(device, heap->GetCPUDescriptorHandleForHeapStart(), buffer,
                                      bytes);

  ID3D12CommandAllocator* allocator = nullptr;
  if (device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                     __uuidof(ID3D12CommandAllocator),
                                     reinterpret_cast<void**>(&allocator)) != S_OK) {
    return ::testing::AssertionFailure() << "No command allocator";
  }
  objects.Keep(allocator);
  ID3D12GraphicsCommandList* list = nullptr;
  // The pipeline is given as the list's initial state, so no SetPipelineState is needed before the
  // dispatch.
  if (device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, pipeline,
                                __uuidof(ID3D12GraphicsCommandList),
                                reinterpret_cast<void**>(&list)) != S_OK) {
    return ::testing::AssertionFailure() << "No command list";
  }
  objects.Keep(list);
  list->CopyBufferRegion(buffer, 0, upload, 0, bytes);
  // The buffer starts as a copy destination. This barrier makes the uploaded words visible to the
  // shader, and the one after the dispatch makes the shader's writes visible to the readback copy.
  Transition(list, buffer, D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ID3D12DescriptorHeap* heaps[] = {heap};
  list->SetDescriptorHeaps(1, heaps);
  // The root signature must be set before the table, because changing it discards root arguments
  // that are already bound.
  list->SetComputeRootSignature(root_signature);
  list->SetComputeRootDescriptorTable(0, heap->GetGPUDescriptorHandleForHeapStart());
  list->Dispatch(group_count_x, 1, 1);
  Transition(list, buffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
  list->CopyBufferRegion(readback, 0, buffer, 0, bytes);
  if (::testing::AssertionResult done = Submit(device, provider_->GetDirectQueue(), list, objects);
      !done) {
    return done;
  }
  // Reached only when the GPU has finished, so the caller's words are replaced in one go by the
  // final contents.
  return ReadBack(readback, shared_memory.data(), bytes);
}

namespace {

// The typed view format of a buffer of uint elements, or unknown for raw.
DXGI_FORMAT UintViewFormat(std::uint32_t element_bytes) {
  // Elements of 4, 8 and 16 bytes become one, two and four 32-bit channels. Callers handle 0, a
  // raw view, by a separate path, and CheckViewBuffer has refused other sizes by then.
  switch (element_bytes) {
    case 4:
      return DXGI_FORMAT_R32_UINT;
    case 8:
      return DXGI_FORMAT_R32G32_UINT;
    case 16:
      return DXGI_FORMAT_R32G32B32A32_UINT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

::testing::AssertionResult CheckViewBuffer(const char* name, std::size_t words,
                                           std::uint32_t element_bytes) {
  // An element size of 0 asks for a raw view; the other three match the formats UintViewFormat
  // knows.
  if (element_bytes != 0 && element_bytes != 4 && element_bytes != 8 && element_bytes != 16) {
    return ::testing::AssertionFailure()
           << "The " << name << " view has " << element_bytes << "-byte elements";
  }
  // The limit is 256 MiB, so byte counts fit 32 bits. The max keeps a raw view's 0 from being a
  // divisor and asks only for whole words there. Six words are 24 bytes: whole elements of 8
  // bytes, but not of 16, where 24 % 16 leaves 8.
  if (!words || words > (256u << 20) / 4 || (words * 4) % std::max(element_bytes, 4u)) {
    return ::testing::AssertionFailure() << "The " << name << " buffer of " << words
                                         << " words is empty, too long or not whole elements";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult DxbcRunner::RunComputeWithViews(
    std::span<const std::uint32_t> container, ViewDispatch& dispatch) {
  // An empty source means that the shader reads no buffer. The root signature, the copies and the
  // bindings below all follow this flag and have to agree on it. The destination is both input and
  // output, as its words are uploaded before the dispatch and replaced afterwards.
  const bool has_source = !dispatch.source.empty();
  if (::testing::AssertionResult ok = CheckViewBuffer("destination", dispatch.destination.size(),
                                                      dispatch.destination_element_bytes);
      !ok) {
    return ok;
  }
  if (has_source) {
    if (::testing::AssertionResult ok =
            CheckViewBuffer("source", dispatch.source.size(), dispatch.source_element_bytes);
        !ok) {
      return ok;
    }
  }
  if (!dispatch.group_count_x || !dispatch.group_count_y || !dispatch.group_count_z ||
      dispatch.group_count_x > kMaxGroupCount || dispatch.group_count_y > kMaxGroupCount ||
      dispatch.group_count_z > kMaxGroupCount) {
    return ::testing::AssertionFailure()
           << "Groups " << dispatch.group_count_x << " x " << dispatch.group_count_y << " x "
           << dispatch.group_count_z << " are not 1 to " << kMaxGroupCount << " a dimension";
  }
  // A root signature holds at most 64 words. Sixty constants plus one word for each of two tables
  // make 62, while 61 constants would be rounded up to 64 below and leave no room for the tables.
  if (dispatch.root_constants.empty() || dispatch.root_constants.size() > 60) {
    return ::testing::AssertionFailure()
           << "1 to 60 root constants, not " << dispatch.root_constants.size();
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(container); !valid) {
    return valid;
  }
  ID3D12Device* device = provider_->GetDevice();
  Releaser objects;

  // Registers stay zero, so the ranges are u0 and t0. Each gets a table of its own, which lets the
  // source be left out without disturbing the destination.
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[0].NumDescriptors = 1;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[1].NumDescriptors = 1;
  D3D12_ROOT_PARAMETER parameters[3] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // vkd3d 1.2 gives the shader a push-constant block of whole 16-byte rows
  // of its constant buffer, which the pipeline layout must cover: five
  // constants take eight.
  parameters[0].Constants.Num32BitValues =
      (std::uint32_t(dispatch.root_constants.size()) + 3) & ~3u;
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  // Root parameter 0 holds the constants, 1 the destination's table and 2 the source's. The Set
  // calls on the command list use the same numbers.
  for (std::uint32_t i = 0; i < 2; ++i) {
    parameters[1 + i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[1 + i].DescriptorTable.NumDescriptorRanges = 1;
    parameters[1 + i].DescriptorTable.pDescriptorRanges = &ranges[i];
    parameters[1 + i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  // The source table comes last, so dropping it only takes a smaller count. Left declared, it
  // would be a table with nothing bound to it.
  root_desc.NumParameters = has_source ? 3 : 2;
  root_desc.pParameters = parameters;
  ID3D12RootSignature* root_signature =
      objects.Keep(ui::d3d12::util::CreateRootSignature(*provider_, root_desc));
  if (!root_signature) return ::testing::AssertionFailure() << "No root signature";
  ID3D12PipelineState* pipeline = objects.Keep(ui::d3d12::util::CreateComputePipeline(
      device, container.data(), container.size_bytes(), root_signature));
  if (!pipeline) return ::testing::AssertionFailure() << "vkd3d refused the compute pipeline";

  const std::uint32_t dest_bytes = std::uint32_t(dispatch.destination.size() * 4);
  const std::uint32_t source_bytes = std::uint32_t(dispatch.source.size() * 4);
  ID3D12Resource* dest = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, dest_bytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  ID3D12Resource* source =
      has_source ? objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, source_bytes,
                                             D3D12_RESOURCE_STATE_COPY_DEST,
                                             D3D12_RESOURCE_FLAG_NONE))
                 : nullptr;
  // One upload buffer serves both: the destination's words first, then the source's from byte
  // dest_bytes on. The sum is formed in 64 bits. Without a source, source_bytes is 0 and only the
  // first part exists.
  ID3D12Resource* upload = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, std::uint64_t(dest_bytes) + source_bytes,
                   D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
  ID3D12Resource* readback =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_READBACK, dest_bytes,
                                D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE));
  if (!dest || (has_source && !source) || !upload || !readback) {
    return ::testing::AssertionFailure() << "No buffers";
  }
  void* mapped = nullptr;
  D3D12_RANGE nothing_read = {0, 0};
  if (upload->Map(0, &nothing_read, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the upload buffer";
  }
  std::memcpy(mapped, dispatch.destination.data(), dest_bytes);
  if (has_source) {
    std::memcpy(static_cast<char*>(mapped) + dest_bytes, dispatch.source.data(), source_bytes);
  }
  upload->Unmap(0, nullptr);

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  // The heap has two slots in either case, the destination's and then the source's. Without a
  // source, the second is neither written nor bound.
  heap_desc.NumDescriptors = 2;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  ID3D12DescriptorHeap* heap = nullptr;
  if (device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                   reinterpret_cast<void**>(&heap)) != S_OK) {
    return ::testing::AssertionFailure() << "No descriptor heap";
  }
  objects.Keep(heap);
  // Descriptor sizes depend on the device, so the second slot is found by adding this increment to
  // the CPU handle here and to the GPU handle when binding.
  const std::uint32_t increment =
      device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_CPU_DESCRIPTOR_HANDLE dest_view = heap->GetCPUDescriptorHandleForHeapStart();
  D3D12_CPU_DESCRIPTOR_HANDLE source_view = {dest_view.ptr + increment};
  if (dispatch.destination_element_bytes) {
    // A typed view is sized in elements, not bytes: 64 bytes of 16-byte elements make 4.
    // CheckViewBuffer has made sure that this division leaves no remainder.
    ui::d3d12::util::CreateBufferTypedUAV(device, dest_view, dest,
                                          UintViewFormat(dispatch.destination_element_bytes),
                                          dest_bytes / dispatch.destination_element_bytes);
  } else {
    ui::d3d12::util::CreateBufferRawUAV(device, dest_view, dest, dest_bytes);
  }
  if (has_source && dispatch.source_element_bytes) {
    ui::d3d12::util::CreateBufferTypedSRV(device, source_view, source,
                                          UintViewFormat(dispatch.source_element_bytes),
                                          source_bytes / dispatch.source_element_bytes);
  } else if (has_source) {
    ui::d3d12::util::CreateBufferRawSRV(device, source_view, source, source_bytes);
  }

  ID3D12CommandAllocator* allocator = nullptr;
  if (device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                     __uuidof(ID3D12CommandAllocator),
                                     reinterpret_cast<void**>(&allocator)) != S_OK) {
    return ::testing::AssertionFailure() << "No command allocator";
  }
  objects.Keep(allocator);
  ID3D12GraphicsCommandList* list = nullptr;
  if (device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, pipeline,
                                __uuidof(ID3D12GraphicsCommandList),
                                reinterpret_cast<void**>(&list)) != S_OK) {
    return ::testing::AssertionFailure() << "No command list";
  }
  objects.Keep(list);
  list->CopyBufferRegion(dest, 0, upload, 0, dest_bytes);
  Transition(list, dest, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  if (has_source) {
    list->CopyBufferRegion(source, 0, upload, dest_bytes, source_bytes);
    // Only the compute stage reads the source, so the non-pixel shader state is enough.
    Transition(list, source, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  }
  ID3D12DescriptorHeap* heaps[] = {heap};
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(root_signature);
  // Just the given constants are set. With five of them, the three that pad the declared eight are
  // left unset, so a shader should not rely on their values.
  list->SetComputeRoot32BitConstants(0, std::uint32_t(dispatch.root_constants.size()),
                                     dispatch.root_constants.data(), 0);
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_views = heap->GetGPUDescriptorHandleForHeapStart();
  list->SetComputeRootDescriptorTable(1, gpu_views);
  if (has_source) list->SetComputeRootDescriptorTable(2, {gpu_views.ptr + increment});
  list->Dispatch(dispatch.group_count_x, dispatch.group_count_y, dispatch.group_count_z);
  Transition(list, dest, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  // Only the destination is read back; the shader has no way to write the source through its view.
  list->CopyBufferRegion(readback, 0, dest, 0, dest_bytes);
  if (::testing::AssertionResult done = Submit(device, provider_->GetDirectQueue(), list, objects);
      !done) {
    return done;
  }
  return ReadBack(readback, dispatch.destination.data(), dest_bytes);
}

namespace {

constexpr std::uint32_t kMaxDrawTextures = 32;
constexpr std::uint32_t kMaxDrawSamplers = 16;

// A cube has six faces whatever its depth field says. For a 3D texture the result is the slice
// count of level 0, and for an array the layer count.
std::uint32_t TextureLayerCount(const DxbcRunner::Texture& texture) {
  return texture.dimension == DxbcRunner::Texture::Dimension::kCube ? 6 : texture.depth;
}

// Texels of every level of a texture.
std::size_t TextureTexelCount(const DxbcRunner::Texture& texture) {
  const bool is_3d = texture.dimension == DxbcRunner::Texture::Dimension::k3D;
  std::size_t count = 0;
  // Each level halves width and height, rounding down but not below 1. Layers stay the same at
  // every level, while 3D slices halve too. With two levels, a 4x4 array of 2 layers has 32 + 8 =
  // 40 texels, and a 4x4x4 volume has 64 + 8 = 72.
  std::uint32_t w = texture.width, h = texture.height, d = TextureLayerCount(texture);
  for (std::uint32_t level = 0; level < texture.mip_levels; ++level) {
    count += std::size_t(w) * h * d;
    w = std::max(w / 2, 1u);
    h = std::max(h / 2, 1u);
    if (is_3d) d = std::max(d / 2, 1u);
  }
  return count;
}

::testing::AssertionResult CheckDraw(const DxbcRunner::Draw& draw) {
  // RunDraw relies on these limits without testing them again: its 32-bit byte counts, fixed-size
  // arrays and copies out of the caller's vectors are all sized on the strength of them.
  if (draw.shared_memory.empty() || draw.edram.empty() || !draw.width || !draw.height ||
      draw.width > 256 || draw.height > 256) {
    return ::testing::AssertionFailure()
           << "A draw needs 1 to 256 pixels a side and at least one word of each buffer";
  }
  // The first comparison fails when exactly one of the two shaders is given. The control points
  // matter only when both are present, so an ordinary draw may leave them at any value.
  if (draw.hull_shader.empty() != draw.domain_shader.empty() ||
      (!draw.hull_shader.empty() &&
       (!draw.patch_control_points || draw.patch_control_points > 32))) {
    return ::testing::AssertionFailure()
           << "Tessellation needs both a hull and a domain shader and 1 to 32 control points";
  }
  // An empty index list means a draw without indices. Otherwise vertex_count is the number of
  // indices read, so surplus ones are allowed but missing ones are not.
  if (!draw.indices.empty() && draw.indices.size() < draw.vertex_count) {
    return ::testing::AssertionFailure() << "Fewer indices than vertices drawn";
  }
  if (draw.sample_count != 1 && draw.sample_count != 4) {
    return ::testing::AssertionFailure()
           << draw.sample_count << " samples: the software adapter has 1 or 4";
  }
  // The pass that reads samples has views for one colour target only, so several targets are
  // limited to one sample a pixel. The upper limit also matches the arrays of four in RunDraw.
  if (!draw.color_target_count || draw.color_target_count > 4 ||
      (draw.color_target_count > 1 && draw.sample_count > 1)) {
    return ::testing::AssertionFailure()
           << draw.color_target_count << " colour targets: 1 to 4, more than one only with "
           << "one sample";
  }
  // Each buffer may have 64 Mi words, or 256 MiB. Both of them together with the images still fit
  // the 32-bit offsets of the readback buffer.
  if (draw.shared_memory.size() > (64u << 20) || draw.edram.size() > (64u << 20)) {
    return ::testing::AssertionFailure() << "More buffer words than a draw takes";
  }
  for (std::uint32_t i = 0; i < DxbcRunner::kConstantBufferCount; ++i) {
    // Every constant buffer has a fixed slot in one upload buffer, so a longer one would run into
    // its neighbour's slot.
    if (draw.constant_buffers[i].size() > DxbcRunner::kConstantBufferBytes / 4) {
      return ::testing::AssertionFailure() << "Constant buffer b" << i << " is too long";
    }
  }
  if (draw.pixel_float_constants.size() > DxbcRunner::kConstantBufferBytes / 4) {
    return ::testing::AssertionFailure() << "The pixel shader's b1 is too long";
  }
  if (draw.textures.size() > kMaxDrawTextures || draw.samplers.size() > kMaxDrawSamplers) {
    return ::testing::AssertionFailure() << "More textures or samplers than a draw takes";
  }
  for (std::size_t i = 0; i < draw.textures.size(); ++i) {
    const DxbcRunner::Texture& texture = draw.textures[i];
    if (!texture.width || !texture.height || !texture.depth || texture.width > 256 ||
        texture.height > 256 || texture.depth > 256 ||
        (texture.dimension == DxbcRunner::Texture::Dimension::kCube &&
         texture.width != texture.height)) {
      return ::testing::AssertionFailure() << "Texture " << i << " has a wrong size";
    }
    // Nine levels take the largest side, 256, down to 1.
    if (!texture.mip_levels || texture.mip_levels > 9 ||
        (texture.depth_format && texture.dimension != DxbcRunner::Texture::Dimension::k2DArray)) {
      return ::testing::AssertionFailure()
             << "Texture " << i << ": 1 to 9 levels, depth formats for 2D arrays only";
    }
    // A depth texel is one float and a colour texel four. The count has to match exactly, because
    // the upload copies rows from positions worked out from the size alone and does not check them
    // against the vector.
    const std::size_t floats = TextureTexelCount(texture) * (texture.depth_format ? 1 : 4);
    if (texture.texels.size() != floats) {
      return ::testing::AssertionFailure() << "Texture " << i << " has " << texture.texels.size()
                                           << " floats, not the " << floats << " of its size";
    }
  }
  return ::testing::AssertionSuccess();
}

// Reads every sample of a multisampled colour (t0) and depth (t1) target
// into the raw u0: colour at 16 bytes a sample, then depth at 4, in the
// order of Draw::color. One thread a sample: groups (x, y, sample).
std::vector<std::uint32_t> SampleReadShader(std::uint32_t width, std::uint32_t sample_count,
                                            std::uint32_t color_bytes) {
  namespace dxbc = graphics::dxbc;
  using dxbc::Dest;
  using dxbc::Src;
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  dxbc::Assembler a(parts.code, parts.stat);
  const std::uint32_t float_return =
      dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat);
  // Declares t0 for colour and t1 for depth. The index of the declaration's first token is taken
  // before it is emitted, so that the sample count can be added to that token afterwards.
  for (std::uint32_t t = 0; t < 2; ++t) {
    const std::size_t token = parts.code.size();
    a.OpDclResource(dxbc::ResourceDimension::kTexture2DMS, float_return,
                    Src::Range(dxbc::OperandType::kResource, t, t, t));
    // The sample count sits in bits 16-22 of the declaration's opcode.
    parts.code[token] |= sample_count << 16;
  }
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VThreadID(0b0111));
  a.OpDclTemps(3);
  a.OpDclThreadGroup(1, 1, 1);
  // r0.xy holds the pixel and r0.zw zeros, r2.x the sample. From here on r1 holds the loaded
  // value, r2.y the sample's index and r2.z a byte address.
  a.OpMov(Dest::R(0, 0b0011), Src::VThreadID());
  a.OpMov(Dest::R(0, 0b1100), Src::LU(0));
  a.OpMov(Dest::R(2, 0b0001), Src::VThreadID(dxbc::kSwizzleZZZZ));
  a.OpLdMS(Dest::R(1), Src::R(0), 0b0011, Src::T(0, 0), Src::R(2, dxbc::kSwizzleXXXX));
  // The sample's index in the order of Draw::color.
  a.OpIMAd(Dest::R(2, 0b0010), Src::VThreadID(dxbc::kSwizzleYYYY), Src::LU(width),
           Src::VThreadID(dxbc::kSwizzleXXXX));
  // The index is (y * width + x) * sample_count + sample. At a width of 8 with 4 samples, sample 1
  // of pixel (3, 2) gets (2 * 8 + 3) * 4 + 1 = 77.
  a.OpIMAd(Dest::R(2, 0b0010), Src::R(2, dxbc::kSwizzleYYYY), Src::LU(sample_count),
           Src::R(2, dxbc::kSwizzleXXXX));
  // Shifting by 4 gives 16 bytes a sample, so index 77 has its colour at byte 1232.
  a.OpIShL(Dest::R(2, 0b0100), Src::R(2, dxbc::kSwizzleYYYY), Src::LU(4));
  a.OpStoreRaw(Dest::U(0, 0), Src::R(2, dxbc::kSwizzleZZZZ), Src::R(1));
  // r1 can be reused for the depth because the colour has already been stored.
  a.OpLdMS(Dest::R(1, 0b0001), Src::R(0), 0b0011, Src::T(1, 1, dxbc::kSwizzleXXXX),
           Src::R(2, dxbc::kSwizzleXXXX));
  // The address is worked out again from the untouched index, now at 4 bytes a sample: index 77
  // gives 308, to which the size of the whole colour part is added.
  a.OpIShL(Dest::R(2, 0b0100), Src::R(2, dxbc::kSwizzleYYYY), Src::LU(2));
  // The depth follows the colour of every sample.
  a.OpIAdd(Dest::R(2, 0b0100), Src::R(2, dxbc::kSwizzleZZZZ), Src::LU(color_bytes));
  a.OpStoreRaw(Dest::U(0, 0, 0b0001), Src::R(2, dxbc::kSwizzleZZZZ),
               Src::R(1, dxbc::kSwizzleXXXX));
  a.OpRet();
  return BuildDxbcContainer(parts);
}

}  // namespace

::testing::AssertionResult DxbcRunner::RunDraw(Draw& draw) {
  // Draws once into fresh targets and fills draw.color and draw.depth. The shared memory and EDRAM
  // words are both input and output: they are uploaded first and replaced by what the shaders
  // left. These four vectors change only at the end, after the readback has succeeded.
  if (::testing::AssertionResult valid = CheckDraw(draw); !valid) {
    return valid;
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(draw.vertex_shader); !valid) {
    return valid;
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(draw.pixel_shader); !valid) {
    return valid;
  }
  const bool tessellated = !draw.hull_shader.empty();
  if (tessellated) {
    for (std::span<const std::uint32_t> stage : {draw.hull_shader, draw.domain_shader}) {
      if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(stage); !valid) {
        return valid;
      }
    }
  }
  ID3D12Device* device = provider_->GetDevice();
  Releaser objects;
  const bool multisampled = draw.sample_count > 1;
  const std::uint32_t texture_count = std::uint32_t(draw.textures.size());
  const std::uint32_t sampler_count = std::uint32_t(draw.samplers.size());

  // One table of views for both stages: b0, b2-b4, t0 and the textures,
  // u0-u1; one table for each stage's b1; then the samplers' table when
  // there are samplers. Heap: the shared table, b1 of the vertex and of the
  // pixel shader.
  D3D12_DESCRIPTOR_RANGE ranges[4] = {};
  // The ranges' offsets must match the order in which the views are written to the heap further
  // down. With five constant buffers and two textures, b0 is slot 0, b2-b4 are 1-3, t0 is 4, the
  // textures are 5-6 and u0-u1 are 7-8. That makes 9 shared views, and 11 with the two b1 views.
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
  ranges[0].NumDescriptors = 1;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
  ranges[1].NumDescriptors = kConstantBufferCount - 2;
  ranges[1].BaseShaderRegister = 2;
  ranges[1].OffsetInDescriptorsFromTableStart = 1;
  ranges[2].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[2].NumDescriptors = 1 + texture_count;
  ranges[2].OffsetInDescriptorsFromTableStart = kConstantBufferCount - 1;
  ranges[3].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[3].NumDescriptors = 2;
  ranges[3].OffsetInDescriptorsFromTableStart = kConstantBufferCount + texture_count;
  const std::uint32_t shared_view_count = kConstantBufferCount - 1 + 1 + texture_count + 2;
  const std::uint32_t view_count = shared_view_count + 2;
  // Both b1 tables share this range, and their visibility tells them apart: the vertex and the
  // pixel stage each see a different buffer at the same register. The shared table skips b1
  // because it is visible to all stages and would overlap.
  D3D12_DESCRIPTOR_RANGE float_range = {};
  float_range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
  float_range.NumDescriptors = 1;
  float_range.BaseShaderRegister = 1;
  D3D12_DESCRIPTOR_RANGE sampler_range = {};
  sampler_range.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
  sampler_range.NumDescriptors = sampler_count;
  D3D12_ROOT_PARAMETER tables[4] = {};
  for (D3D12_ROOT_PARAMETER& table : tables) {
    table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    table.DescriptorTable.NumDescriptorRanges = 1;
    table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  tables[0].DescriptorTable.NumDescriptorRanges = 4;
  tables[0].DescriptorTable.pDescriptorRanges = ranges;
  tables[1].DescriptorTable.pDescriptorRanges = &float_range;
  tables[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
  tables[2].DescriptorTable.pDescriptorRanges = &float_range;
  tables[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  tables[3].DescriptorTable.pDescriptorRanges = &sampler_range;
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  // The sampler table is the last parameter, so a draw without samplers just declares one fewer
  // and no empty range is passed on.
  root_desc.NumParameters = sampler_count ? 4 : 3;
  root_desc.pParameters = tables;
  ID3D12RootSignature* root_signature =
      objects.Keep(ui::d3d12::util::CreateRootSignature(*provider_, root_desc));
  if (!root_signature) return ::testing::AssertionFailure() << "No root signature";

  D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc = {};
  pipeline_desc.pRootSignature = root_signature;
  // Without tessellation the hull and domain spans are empty, and a length of zero leaves those
  // stages out of the pipeline.
  pipeline_desc.VS.pShaderBytecode = draw.vertex_shader.data();
  pipeline_desc.VS.BytecodeLength = draw.vertex_shader.size_bytes();
  pipeline_desc.PS.pShaderBytecode = draw.pixel_shader.data();
  pipeline_desc.PS.BytecodeLength = draw.pixel_shader.size_bytes();
  pipeline_desc.HS.pShaderBytecode = draw.hull_shader.data();
  pipeline_desc.HS.BytecodeLength = draw.hull_shader.size_bytes();
  pipeline_desc.DS.pShaderBytecode = draw.domain_shader.data();
  pipeline_desc.DS.BytecodeLength = draw.domain_shader.size_bytes();
  // Each target's own write mask.
  pipeline_desc.BlendState.IndependentBlendEnable = TRUE;
  // A bit in color_targets_written enables one target. With 0b101 and three targets, 0 and 2 take
  // the shader's output, while 1 is bound too but keeps its clear colour.
  for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
    pipeline_desc.BlendState.RenderTarget[i].RenderTargetWriteMask =
        ((draw.color_targets_written >> i) & 1) ? D3D12_COLOR_WRITE_ENABLE_ALL : 0;
    pipeline_desc.RTVFormats[i] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  }
  pipeline_desc.SampleMask = UINT_MAX;
  pipeline_desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  // No culling, so a test's triangles are drawn whichever way they wind.
  pipeline_desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  pipeline_desc.RasterizerState.DepthClipEnable = TRUE;
  // Depth testing must be enabled for depth to be written at all. The ALWAYS comparison then lets
  // each fragment through, so the target records the last depth written and not the nearest.
  pipeline_desc.DepthStencilState.DepthEnable = TRUE;
  pipeline_desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
  pipeline_desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  pipeline_desc.PrimitiveTopologyType = tessellated ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH
                                                    : D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pipeline_desc.NumRenderTargets = draw.color_target_count;
  pipeline_desc.DSVFormat = DXGI_FORMAT_D32_FLOAT;
  pipeline_desc.SampleDesc.Count = draw.sample_count;
  ID3D12PipelineState* pipeline = nullptr;
  if (device->CreateGraphicsPipelineState(&pipeline_desc, __uuidof(ID3D12PipelineState),
                                          reinterpret_cast<void**>(&pipeline)) != S_OK) {
    return ::testing::AssertionFailure() << "vkd3d refused the graphics pipeline";
  }
  objects.Keep(pipeline);

  // Multisampled targets cannot be copied into buffers: a compute pass reads
  // their samples through views, so the depth buffer is typeless there.
  ID3D12RootSignature* sample_read_root_signature = nullptr;
  ID3D12PipelineState* sample_read_pipeline = nullptr;
  std::vector<std::uint32_t> sample_read_shader;
  if (multisampled) {
    // One table holds t0 and t1, colour and depth, followed by u0 at offset 2. It matches both the
    // registers of SampleReadShader and the three views appended to the heap below.
    D3D12_DESCRIPTOR_RANGE read_ranges[2] = {};
    read_ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
    read_ranges[0].NumDescriptors = 2;
    read_ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    read_ranges[1].NumDescriptors = 1;
    read_ranges[1].OffsetInDescriptorsFromTableStart = 2;
    D3D12_ROOT_PARAMETER read_table = {};
    read_table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    read_table.DescriptorTable.NumDescriptorRanges = 2;
    read_table.DescriptorTable.pDescriptorRanges = read_ranges;
    read_table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
    D3D12_ROOT_SIGNATURE_DESC read_root_desc = {};
    read_root_desc.NumParameters = 1;
    read_root_desc.pParameters = &read_table;
    sample_read_root_signature =
        objects.Keep(ui::d3d12::util::CreateRootSignature(*provider_, read_root_desc));
    if (!sample_read_root_signature) {
      return ::testing::AssertionFailure() << "No root signature for reading samples";
    }
  }

  const std::uint32_t pixel_count = draw.width * draw.height;
  const std::uint32_t sample_total = pixel_count * draw.sample_count;
  // The clear values given at creation are the same ones the clear commands use later, as Direct3D
  // 12 expects for its optimised clears.
  D3D12_CLEAR_VALUE color_clear = {};
  color_clear.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
  std::memcpy(color_clear.Color, draw.clear_color, sizeof(color_clear.Color));
  ID3D12Resource* colors[4] = {};
  for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
    colors[i] = objects.Keep(CreateTexture(
        device, DXGI_FORMAT_R32G32B32A32_FLOAT, draw.width, draw.height, 1, draw.sample_count,
        D3D12_RESOURCE_DIMENSION_TEXTURE2D, D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
        D3D12_RESOURCE_STATE_RENDER_TARGET, &color_clear));
    if (!colors[i]) return ::testing::AssertionFailure() << "No colour target";
  }
  // The first target stands for all of them in the multisampled path, where CheckDraw permits no
  // others.
  ID3D12Resource* color = colors[0];
  D3D12_CLEAR_VALUE depth_clear = {};
  depth_clear.Format = DXGI_FORMAT_D32_FLOAT;
  depth_clear.DepthStencil.Depth = draw.clear_depth;
  ID3D12Resource* depth = objects.Keep(CreateTexture(
      device, multisampled ? DXGI_FORMAT_R32_TYPELESS : DXGI_FORMAT_D32_FLOAT, draw.width,
      draw.height, 1, draw.sample_count, D3D12_RESOURCE_DIMENSION_TEXTURE2D,
      D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, D3D12_RESOURCE_STATE_DEPTH_WRITE, &depth_clear));
  // Readback: the targets (rows 256-byte aligned, or the samples as the
  // compute pass packs them), then the shared memory and the EDRAM.
  const std::uint32_t color_pitch = (draw.width * 16 + 255) & ~255u;
  // Rounds rows up to 256 bytes, the pitch that texture copies need. Twenty pixels take 320 bytes
  // of colour, so the pitch is 512, and 80 bytes of depth, so it is 256.
  const std::uint32_t depth_pitch = (draw.width * 4 + 255) & ~255u;
  const std::uint32_t color_target_bytes = color_pitch * draw.height;
  // The two paths lay out the images differently. With one sample a pixel, the targets follow one
  // another with padded rows; with several, the compute pass writes samples without gaps. The
  // offsets below are built from these sizes, so both paths can share the code that reads the
  // buffers back.
  const std::uint32_t color_bytes =
      multisampled ? sample_total * 16 : color_target_bytes * draw.color_target_count;
  const std::uint32_t depth_bytes = multisampled ? sample_total * 4 : depth_pitch * draw.height;
  const std::uint32_t shared_bytes = std::uint32_t(draw.shared_memory.size() * 4);
  const std::uint32_t edram_bytes = std::uint32_t(draw.edram.size() * 4);
  const std::uint32_t depth_offset = color_bytes;
  const std::uint32_t shared_offset = depth_offset + depth_bytes;
  const std::uint32_t edram_offset = shared_offset + shared_bytes;
  const std::uint32_t total_bytes = edram_offset + edram_bytes;
  if (multisampled) {
    // The shader can be built only now, because the address where depth begins, color_bytes, is
    // compiled into it as a constant.
    sample_read_shader = SampleReadShader(draw.width, draw.sample_count, color_bytes);
    sample_read_pipeline = objects.Keep(ui::d3d12::util::CreateComputePipeline(
        device, sample_read_shader.data(), sample_read_shader.size() * 4,
        sample_read_root_signature));
    if (!sample_read_pipeline) {
      return ::testing::AssertionFailure() << "vkd3d refused the pipeline reading samples";
    }
  }
  // The words are kept in two buffers: shared is written through u0, while shared_copy is read
  // through t0. A single buffer could not be in the writable and the read-only state at once. As a
  // result, reads through t0 see the words as uploaded, without this draw's own writes.
  ID3D12Resource* shared = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, shared_bytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  ID3D12Resource* shared_copy =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, shared_bytes,
                                D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE));
  ID3D12Resource* edram = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, edram_bytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  // b0-b4 as given, then the pixel shader's b1.
  const std::uint32_t constants_bytes = (kConstantBufferCount + 1) * kConstantBufferBytes;
  // Constant buffers are read where they are uploaded.
  ID3D12Resource* constants =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, constants_bytes,
                                D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
  // Holds the shared memory words first and the EDRAM words from byte shared_bytes on.
  ID3D12Resource* upload = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, shared_bytes + edram_bytes,
                   D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
  ID3D12Resource* readback =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_READBACK, total_bytes,
                                D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE));
  ID3D12Resource* samples = nullptr;
  if (multisampled) {
    // Nothing is uploaded to this buffer, so it can start in the state in which the compute pass
    // writes it.
    samples = objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, color_bytes + depth_bytes,
                                        D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                        D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  }
  if (!color || !depth || !shared || !shared_copy || !edram || !constants || !upload ||
      !readback || (multisampled && !samples)) {
    return ::testing::AssertionFailure() << "No targets or buffers";
  }
  void* mapped = nullptr;
  D3D12_RANGE nothing_read = {0, 0};
  if (constants->Map(0, &nothing_read, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the constant buffers";
  }
  // Buffers may be shorter than their slots or empty, so the rest must read as zero and not as
  // leftover memory.
  std::memset(mapped, 0, constants_bytes);
  // An empty vector's data may be null, which memcpy must not be given.
  auto copy_words = [&](std::uint32_t slot, const std::vector<std::uint32_t>& words) {
    if (!words.empty()) {
      std::memcpy(static_cast<char*>(mapped) + slot * kConstantBufferBytes, words.data(),
                  words.size() * 4);
    }
  };
  for (std::uint32_t i = 0; i < kConstantBufferCount; ++i) {
    copy_words(i, draw.constant_buffers[i]);
  }
  // The pixel shader's b1 takes the slot after the numbered buffers, while slot 1 holds the vertex
  // shader's.
  copy_words(kConstantBufferCount, draw.pixel_float_constants);
  constants->Unmap(0, nullptr);
  if (upload->Map(0, &nothing_read, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the upload buffer";
  }
  std::memcpy(mapped, draw.shared_memory.data(), shared_bytes);
  std::memcpy(static_cast<char*>(mapped) + shared_bytes, draw.edram.data(), edram_bytes);
  upload->Unmap(0, nullptr);

  ID3D12Resource* index_buffer = nullptr;
  if (!draw.indices.empty()) {
    // The indices stay in the upload heap and the GPU fetches them from there, so they need
    // neither a copy nor a barrier.
    index_buffer = objects.Keep(CreateBuffer(
        device, D3D12_HEAP_TYPE_UPLOAD, draw.indices.size() * 4,
        D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
    if (!index_buffer || index_buffer->Map(0, &nothing_read, &mapped) != S_OK) {
      return ::testing::AssertionFailure() << "No index buffer";
    }
    std::memcpy(mapped, draw.indices.data(), draw.indices.size() * 4);
    index_buffer->Unmap(0, nullptr);
  }

  // Textures, each with an upload buffer of its subresources (a level of a
  // layer; a level of a 3D texture) at the copy alignments (rows of 256
  // bytes, subresources at 512). Depth textures are typeless R32 with depth
  // allowed, so that vkd3d makes them depth images that compare.
  std::vector<ID3D12Resource*> textures;
  std::vector<ID3D12Resource*> texture_uploads;
  std::vector<std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT>> texture_footprints;
  for (const Texture& texture : draw.textures) {
    const bool is_3d = texture.dimension == Texture::Dimension::k3D;
    const std::uint32_t layers = TextureLayerCount(texture);
    const std::uint32_t texel_bytes = texture.depth_format ? 4 : 16;
    const DXGI_FORMAT format =
        texture.depth_format ? DXGI_FORMAT_R32_TYPELESS : DXGI_FORMAT_R32G32B32A32_FLOAT;
    // A depth texture is typeless so that it can carry the depth flag and still be read as
    // R32_FLOAT through its view. No clear value is given, as these textures are filled by copies
    // alone.
    ID3D12Resource* resource = objects.Keep(CreateTexture(
        device, format, texture.width, texture.height, layers, 1,
        is_3d ? D3D12_RESOURCE_DIMENSION_TEXTURE3D : D3D12_RESOURCE_DIMENSION_TEXTURE2D,
        texture.depth_format ? D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL : D3D12_RESOURCE_FLAG_NONE,
        D3D12_RESOURCE_STATE_COPY_DEST, nullptr, std::uint16_t(texture.mip_levels)));
    // Subresource s = level + layer * levels; a 3D level holds its slices.
    const std::uint32_t subresources = texture.mip_levels * (is_3d ? 1 : layers);
    // Two tables are filled, both indexed by subresource: where it lies in the padded upload
    // buffer, and which texel of the caller's tightly packed data it starts at.
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> footprints(subresources);
    std::vector<std::size_t> first_texel(subresources);
    std::uint64_t upload_bytes = 0;
    std::size_t texel = 0;
    std::uint32_t w = texture.width, h = texture.height, d = layers;
    for (std::uint32_t level = 0; level < texture.mip_levels; ++level) {
      for (std::uint32_t layer = 0; layer < (is_3d ? 1 : layers); ++layer) {
        // The caller's texels run level by level with all layers of a level together, but Direct3D
        // 12 numbers all levels of a layer together. With 2 levels and 3 layers, the loops visit
        // subresources 0, 2, 4, 1, 3, 5. In a 4x4 cube with two levels, face 0 of level 1 starts
        // at texel 96.
        const std::uint32_t s = level + layer * texture.mip_levels;
        const std::uint32_t slices = is_3d ? d : 1;
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT& footprint = footprints[s];
        footprint.Offset = upload_bytes;
        footprint.Footprint.Format =
            texture.depth_format ? DXGI_FORMAT_R32_TYPELESS : DXGI_FORMAT_R32G32B32A32_FLOAT;
        footprint.Footprint.Width = w;
        footprint.Footprint.Height = h;
        footprint.Footprint.Depth = slices;
        // Four colour texels take 64 bytes and get a pitch of 256. Four such rows make 1024 bytes,
        // already a multiple of 512, while a single row of 256 bytes is rounded up to 512 so that
        // the next subresource starts aligned.
        footprint.Footprint.RowPitch = (w * texel_bytes + 255) & ~255u;
        upload_bytes += (std::uint64_t(footprint.Footprint.RowPitch) * h * slices + 511) & ~511u;
        first_texel[s] = texel;
        texel += std::size_t(w) * h * slices;
      }
      // These steps have to match TextureTexelCount, which CheckDraw used to accept the size of
      // the texel data.
      w = std::max(w / 2, 1u);
      h = std::max(h / 2, 1u);
      if (is_3d) d = std::max(d / 2, 1u);
    }
    ID3D12Resource* texture_upload =
        objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, upload_bytes,
                                  D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
    if (!resource || !texture_upload) return ::testing::AssertionFailure() << "No textures";
    if (texture_upload->Map(0, &nothing_read, &mapped) != S_OK) {
      return ::testing::AssertionFailure() << "Cannot map a texture's upload buffer";
    }
    const std::uint32_t floats_per_texel = texel_bytes / 4;
    for (std::uint32_t s = 0; s < subresources; ++s) {
      const D3D12_SUBRESOURCE_FOOTPRINT& footprint = footprints[s].Footprint;
      // The slices of a 3D level follow one another at the same pitch, so they can be copied as
      // one tall image of Height * Depth rows. Each row is copied by itself because the source has
      // no padding and the upload buffer does.
      for (std::uint32_t row = 0; row < footprint.Height * footprint.Depth; ++row) {
        std::memcpy(
            static_cast<char*>(mapped) + footprints[s].Offset +
                std::size_t(row) * footprint.RowPitch,
            &texture
                 .texels[(first_texel[s] + std::size_t(row) * footprint.Width) * floats_per_texel],
            std::size_t(footprint.Width) * texel_bytes);
      }
    }
    texture_upload->Unmap(0, nullptr);
    textures.push_back(resource);
    texture_uploads.push_back(texture_upload);
    // The footprints are needed again when the copies are recorded; the move empties the local
    // vector, which is not used after this.
    texture_footprints.push_back(std::move(footprints));
  }

  // Returns a heap already handed to objects, or null for the caller to test. Heaps for shaders
  // must be shader visible, whereas render target and depth views are used through CPU handles and
  // must not be.
  auto make_heap = [&](D3D12_DESCRIPTOR_HEAP_TYPE type, bool shader_visible,
                       std::uint32_t count) -> ID3D12DescriptorHeap* {
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = type;
    heap_desc.NumDescriptors = count;
    heap_desc.Flags = shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE
                                     : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    ID3D12DescriptorHeap* heap = nullptr;
    if (device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                                     reinterpret_cast<void**>(&heap)) != S_OK) {
      return nullptr;
    }
    return objects.Keep(heap);
  };
  // The sample reading pass's views follow the draw's.
  ID3D12DescriptorHeap* view_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, true,
                                              view_count + (multisampled ? 3 : 0));
  // A heap cannot have zero descriptors, so without samplers none is made and the pointer stays
  // null.
  ID3D12DescriptorHeap* sampler_heap =
      sampler_count ? make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, true, sampler_count)
                    : nullptr;
  ID3D12DescriptorHeap* rtv_heap =
      make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_RTV, false, draw.color_target_count);
  ID3D12DescriptorHeap* dsv_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_DSV, false, 1);
  if (!view_heap || !rtv_heap || !dsv_heap || (sampler_count && !sampler_heap)) {
    return ::testing::AssertionFailure() << "No descriptor heaps";
  }
  const std::uint32_t view_size = provider_->GetViewDescriptorSize();
  D3D12_CPU_DESCRIPTOR_HANDLE view = view_heap->GetCPUDescriptorHandleForHeapStart();
  auto constant_buffer_view = [&](std::uint32_t slot, D3D12_CPU_DESCRIPTOR_HANDLE handle) {
    D3D12_CONSTANT_BUFFER_VIEW_DESC cbv = {};
    // Direct3D 12 wants the address and the size of a constant buffer view to be multiples of 256,
    // so the slot size has to remain one.
    cbv.BufferLocation = constants->GetGPUVirtualAddress() + slot * kConstantBufferBytes;
    cbv.SizeInBytes = kConstantBufferBytes;
    device->CreateConstantBufferView(&cbv, handle);
  };
  // From here on the view handle walks the heap, and the order of writes defines the slots that
  // the root signature's ranges expect. Buffer 1 is skipped because both b1 views come after the
  // shared table.
  for (std::uint32_t i = 0; i < kConstantBufferCount; ++i) {
    if (i != 1) {
      constant_buffer_view(i, view);
      view.ptr += view_size;
    }
  }
  ui::d3d12::util::CreateBufferRawSRV(device, view, shared_copy, shared_bytes);
  view.ptr += view_size;
  for (std::uint32_t i = 0; i < texture_count; ++i) {
    const Texture& texture = draw.textures[i];
    D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
    srv.Format = texture.depth_format ? DXGI_FORMAT_R32_FLOAT : DXGI_FORMAT_R32G32B32A32_FLOAT;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    // An array is viewed as one even if it has a single layer, so its shader must declare a 2D
    // array. The cube view needs no layer count, as it covers the six faces.
    switch (texture.dimension) {
      case Texture::Dimension::k2DArray:
        srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
        srv.Texture2DArray.MipLevels = texture.mip_levels;
        srv.Texture2DArray.ArraySize = texture.depth;
        break;
      case Texture::Dimension::k3D:
        srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE3D;
        srv.Texture3D.MipLevels = texture.mip_levels;
        break;
      case Texture::Dimension::kCube:
        srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURECUBE;
        srv.TextureCube.MipLevels = texture.mip_levels;
        break;
    }
    device->CreateShaderResourceView(textures[i], &srv, view);
    view.ptr += view_size;
  }
  // u0 is the shared memory as raw bytes; the view after it, u1, is the EDRAM as typed elements of
  // one uint, with one element for each word.
  ui::d3d12::util::CreateBufferRawUAV(device, view, shared, shared_bytes);
  view.ptr += view_size;
  ui::d3d12::util::CreateBufferTypedUAV(device, view, edram, DXGI_FORMAT_R32_UINT,
                                        std::uint32_t(draw.edram.size()));
  view.ptr += view_size;
  // These two views lie just past the shared table, first the vertex shader's b1 and then the
  // pixel shader's. Root tables 1 and 2 are pointed at them in that order.
  constant_buffer_view(1, view);
  view.ptr += view_size;
  constant_buffer_view(kConstantBufferCount, view);
  view.ptr += view_size;
  if (multisampled) {
    // These three views start at slot view_count, where the sample reading pass binds its table.
    // The depth target was created typeless, which is what allows the R32_FLOAT view of it.
    D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
    srv.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    device->CreateShaderResourceView(color, &srv, view);
    view.ptr += view_size;
    srv.Format = DXGI_FORMAT_R32_FLOAT;
    device->CreateShaderResourceView(depth, &srv, view);
    view.ptr += view_size;
    ui::d3d12::util::CreateBufferRawUAV(device, view, samples, color_bytes + depth_bytes);
  }
  if (sampler_count) {
    D3D12_CPU_DESCRIPTOR_HANDLE sampler_handle = sampler_heap->GetCPUDescriptorHandleForHeapStart();
    for (const Sampler& sampler : draw.samplers) {
      D3D12_SAMPLER_DESC sampler_desc = {};
      if (sampler.compare_less_equal) {
        sampler_desc.Filter = sampler.linear ? D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR
                                             : D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT;
      } else {
        sampler_desc.Filter =
            sampler.linear ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
      }
      const D3D12_TEXTURE_ADDRESS_MODE mode =
          sampler.wrap ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
      sampler_desc.AddressU = sampler_desc.AddressV = sampler_desc.AddressW = mode;
      sampler_desc.MaxAnisotropy = 1;
      // Comparison filters use this function to compare the shader's reference with the texel, so
      // a reference not above the stored depth passes. Ordinary filters ignore it.
      sampler_desc.ComparisonFunc = sampler.compare_less_equal ? D3D12_COMPARISON_FUNC_LESS_EQUAL
                                                               : D3D12_COMPARISON_FUNC_NEVER;
      // A zeroed description would have MaxLOD 0 and hold sampling to level 0. A large value
      // leaves every level reachable.
      sampler_desc.MaxLOD = 1000.0f;
      device->CreateSampler(&sampler_desc, sampler_handle);
      sampler_handle.ptr += provider_->GetSamplerDescriptorSize();
    }
  }
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
  D3D12_CPU_DESCRIPTOR_HANDLE rtvs[4] = {};
  for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
    rtvs[i].ptr = rtv.ptr + std::size_t(i) * provider_->GetRTVDescriptorSize();
    // A null description takes the format and dimension from the resource. The depth view below
    // cannot do this when multisampled, because its resource is typeless, so it spells out both.
    device->CreateRenderTargetView(colors[i], nullptr, rtvs[i]);
  }
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = dsv_heap->GetCPUDescriptorHandleForHeapStart();
  D3D12_DEPTH_STENCIL_VIEW_DESC dsv_desc = {};
  dsv_desc.Format = DXGI_FORMAT_D32_FLOAT;
  dsv_desc.ViewDimension =
      multisampled ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D;
  device->CreateDepthStencilView(depth, &dsv_desc, dsv);

  ID3D12CommandAllocator* allocator = nullptr;
  if (device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                     __uuidof(ID3D12CommandAllocator),
                                     reinterpret_cast<void**>(&allocator)) != S_OK) {
    return ::testing::AssertionFailure() << "No command allocator";
  }
  objects.Keep(allocator);
  ID3D12GraphicsCommandList* list = nullptr;
  if (device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, pipeline,
                                __uuidof(ID3D12GraphicsCommandList),
                                reinterpret_cast<void**>(&list)) != S_OK) {
    return ::testing::AssertionFailure() << "No command list";
  }
  objects.Keep(list);
  // The shared table is visible to all stages, so the read-only resources need both the pixel and
  // the non-pixel state.
  const D3D12_RESOURCE_STATES shader_resource =
      D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE | D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  list->CopyBufferRegion(shared, 0, upload, 0, shared_bytes);
  // The same uploaded bytes go into both copies, so the read-only and the writable view start out
  // equal.
  list->CopyBufferRegion(shared_copy, 0, upload, 0, shared_bytes);
  list->CopyBufferRegion(edram, 0, upload, shared_bytes, edram_bytes);
  for (std::uint32_t i = 0; i < texture_count; ++i) {
    for (std::uint32_t s = 0; s < std::uint32_t(texture_footprints[i].size()); ++s) {
      // Each subresource is copied whole from its place in the upload buffer to the matching index
      // in the texture. The barrier waits until the texture's last copy, since it moves all
      // subresources at once.
      D3D12_TEXTURE_COPY_LOCATION source = {};
      source.pResource = texture_uploads[i];
      source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      source.PlacedFootprint = texture_footprints[i][s];
      D3D12_TEXTURE_COPY_LOCATION dest = {};
      dest.pResource = textures[i];
      dest.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      dest.SubresourceIndex = s;
      list->CopyTextureRegion(&dest, 0, 0, 0, &source, nullptr);
    }
    Transition(list, textures[i], D3D12_RESOURCE_STATE_COPY_DEST, shader_resource);
  }
  Transition(list, shared, D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  Transition(list, shared_copy, D3D12_RESOURCE_STATE_COPY_DEST, shader_resource);
  Transition(list, edram, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
    // The clears need no barrier before them, as the targets were created in the render target and
    // depth write states.
    list->ClearRenderTargetView(rtvs[i], draw.clear_color, 0, nullptr);
  }
  list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH, draw.clear_depth, 0, 0, nullptr);
  list->OMSetRenderTargets(draw.color_target_count, rtvs, FALSE, &dsv);
  ID3D12DescriptorHeap* heaps[] = {view_heap, sampler_heap};
  // Without samplers the second pointer is null, and the count of 1 keeps it from being looked at.
  // At most one heap of each of the two types can be bound at a time.
  list->SetDescriptorHeaps(sampler_count ? 2 : 1, heaps);
  list->SetGraphicsRootSignature(root_signature);
  D3D12_GPU_DESCRIPTOR_HANDLE views = view_heap->GetGPUDescriptorHandleForHeapStart();
  list->SetGraphicsRootDescriptorTable(0, views);
  // Skips the shared table to reach the vertex shader's b1; one more step below reaches the pixel
  // shader's.
  views.ptr += std::uint64_t(shared_view_count) * view_size;
  list->SetGraphicsRootDescriptorTable(1, views);
  views.ptr += view_size;
  list->SetGraphicsRootDescriptorTable(2, views);
  if (sampler_count) {
    list->SetGraphicsRootDescriptorTable(3, sampler_heap->GetGPUDescriptorHandleForHeapStart());
  }
  D3D12_VIEWPORT viewport = {0.0f, 0.0f, float(draw.width), float(draw.height), 0.0f, 1.0f};
  list->RSSetViewports(1, &viewport);
  // Direct3D 12 has the scissor test on at all times, so a list that set no rectangle would draw
  // nothing.
  D3D12_RECT scissor = {0, 0, LONG(draw.width), LONG(draw.height)};
  list->RSSetScissorRects(1, &scissor);
  // The patch list topologies are consecutive values, so three control points give the first one
  // plus 2, the list of three-point patches.
  list->IASetPrimitiveTopology(
      tessellated ? D3D_PRIMITIVE_TOPOLOGY(D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST +
                                           draw.patch_control_points - 1)
                  : D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  if (index_buffer) {
    D3D12_INDEX_BUFFER_VIEW index_view = {};
    index_view.BufferLocation = index_buffer->GetGPUVirtualAddress();
    index_view.SizeInBytes = std::uint32_t(draw.indices.size() * 4);
    index_view.Format = DXGI_FORMAT_R32_UINT;
    list->IASetIndexBuffer(&index_view);
    // Here vertex_count counts indices, starting from the first one. CheckDraw has made sure that
    // there are enough.
    list->DrawIndexedInstanced(draw.vertex_count, 1, 0, 0, 0);
  } else {
    list->DrawInstanced(draw.vertex_count, 1, 0, 0);
  }
  // Both paths below copy these buffers at their end, so the shaders' writes have to be finished
  // and visible first.
  Transition(list, shared, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(list, edram, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
  if (multisampled) {
    Transition(list, color, D3D12_RESOURCE_STATE_RENDER_TARGET,
               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    Transition(list, depth, D3D12_RESOURCE_STATE_DEPTH_WRITE,
               D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    // The compute pass goes into the same list, after the draw. The view heap stays bound across
    // the switch, so only the pipeline, the root signature and the table change.
    list->SetPipelineState(sample_read_pipeline);
    list->SetComputeRootSignature(sample_read_root_signature);
    D3D12_GPU_DESCRIPTOR_HANDLE read_views = view_heap->GetGPUDescriptorHandleForHeapStart();
    read_views.ptr += std::uint64_t(view_count) * view_size;
    list->SetComputeRootDescriptorTable(0, read_views);
    // Each group is a single thread, so the group counts equal the thread counts and the thread ID
    // is (x, y, sample).
    list->Dispatch(draw.width, draw.height, draw.sample_count);
    Transition(list, samples, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->CopyBufferRegion(readback, 0, samples, 0, color_bytes + depth_bytes);
  } else {
    for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
      Transition(list, colors[i], D3D12_RESOURCE_STATE_RENDER_TARGET,
                 D3D12_RESOURCE_STATE_COPY_SOURCE);
    }
    Transition(list, depth, D3D12_RESOURCE_STATE_DEPTH_WRITE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    // Copies one target into the readback buffer as a placed image with the given offset and
    // pitch. Offsets and pitches come from the layout worked out above, which the unpacking at the
    // end uses again.
    auto copy_texture = [&](ID3D12Resource* texture, DXGI_FORMAT format, std::uint32_t offset,
                            std::uint32_t pitch) {
      D3D12_TEXTURE_COPY_LOCATION source = {};
      source.pResource = texture;
      source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      source.SubresourceIndex = 0;
      D3D12_TEXTURE_COPY_LOCATION dest = {};
      dest.pResource = readback;
      dest.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      dest.PlacedFootprint.Offset = offset;
      dest.PlacedFootprint.Footprint.Format = format;
      dest.PlacedFootprint.Footprint.Width = draw.width;
      dest.PlacedFootprint.Footprint.Height = draw.height;
      dest.PlacedFootprint.Footprint.Depth = 1;
      dest.PlacedFootprint.Footprint.RowPitch = pitch;
      list->CopyTextureRegion(&dest, 0, 0, 0, &source, nullptr);
    };
    for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
      copy_texture(colors[i], DXGI_FORMAT_R32G32B32A32_FLOAT, i * color_target_bytes,
                   color_pitch);
    }
    copy_texture(depth, DXGI_FORMAT_D32_FLOAT, depth_offset, depth_pitch);
  }
  // Both paths have filled the buffer up to shared_offset, and these two copies fill the rest.
  list->CopyBufferRegion(readback, shared_offset, shared, 0, shared_bytes);
  list->CopyBufferRegion(readback, edram_offset, edram, 0, edram_bytes);
  if (::testing::AssertionResult done = Submit(device, provider_->GetDirectQueue(), list, objects);
      !done) {
    return done;
  }
  std::vector<std::uint8_t> bytes(total_bytes);
  if (::testing::AssertionResult read = ReadBack(readback, bytes.data(), total_bytes); !read) {
    return read;
  }
  // Four floats a sample for every colour target, and one float a sample for depth. Old contents
  // of the vectors are overwritten in full.
  draw.color.resize(std::size_t(sample_total) * 4 * draw.color_target_count);
  draw.depth.resize(sample_total);
  if (multisampled) {
    // The compute pass packed the samples without gaps and in the order of these vectors, so whole
    // blocks can be copied.
    std::memcpy(draw.color.data(), bytes.data(), color_bytes);
    std::memcpy(draw.depth.data(), &bytes[depth_offset], depth_bytes);
  } else {
    for (std::uint32_t i = 0; i < draw.color_target_count; ++i) {
      for (std::uint32_t y = 0; y < draw.height; ++y) {
        // Strips the row padding. For 20x10 targets, row 2 of target 1 comes from byte 5120 + 2 *
        // 512 = 6144 and goes to float (10 + 2) * 20 * 4 = 960; 320 of the row's 512 bytes are
        // copied.
        std::memcpy(&draw.color[(std::size_t(i) * draw.height + y) * draw.width * 4],
                    &bytes[std::size_t(i) * color_target_bytes + std::size_t(y) * color_pitch],
                    draw.width * 16);
      }
    }
    for (std::uint32_t y = 0; y < draw.height; ++y) {
      // Depth rows are unpacked in the same way, from depth_offset on with their own pitch and one
      // float a pixel.
      std::memcpy(&draw.depth[std::size_t(y) * draw.width],
                  &bytes[depth_offset + std::size_t(y) * depth_pitch], draw.width * 4);
    }
  }
  // The sizes cannot have changed since the upload, so the words go back into the same vectors
  // without a resize.
  std::memcpy(draw.shared_memory.data(), &bytes[shared_offset], shared_bytes);
  std::memcpy(draw.edram.data(), &bytes[edram_offset], edram_bytes);
  return ::testing::AssertionSuccess();
}

// Validation is switched on before the base class sets up and before the runner creates its
// device, so that it covers instances made from then on. The assertion stops a test that has no
// runner before its body can use one.
void DxbcRunnerTest::SetUp() {
  VulkanEnvironment::Get().EnableValidationForEveryInstance();
  VulkanTest::SetUp();
  runner_ = DxbcRunner::Create();
  ASSERT_NE(runner_, nullptr);
}

// Undoes SetUp in reverse: the runner and its device go while the base class's environment is
// still up. Resetting is harmless if SetUp failed and left no runner.
void DxbcRunnerTest::TearDown() {
  runner_.reset();
  VulkanTest::TearDown();
}

}  // namespace qel::test
