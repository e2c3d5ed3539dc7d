#include "qel_test/dxbc_runner.h"

#include <cstring>
#include <string>

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {

namespace {

// Releases the objects a run made, whichever way it ends.
class Releaser {
 public:
  ~Releaser() {
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) (*it)->Release();
  }
  template <typename T>
  T* Keep(T* object) {
    if (object) objects_.push_back(object);
    return object;
  }

 private:
  std::vector<IUnknown*> objects_;
};

ID3D12Resource* CreateBuffer(ID3D12Device* device, D3D12_HEAP_TYPE heap_type,
                             std::uint64_t size, D3D12_RESOURCE_STATES state,
                             D3D12_RESOURCE_FLAGS flags) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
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

}  // namespace

std::unique_ptr<DxbcRunner> DxbcRunner::Create() {
  std::unique_ptr<DxbcRunner> runner(new DxbcRunner);
  // -2 picks the software adapter whatever else the machine has.
  runner->software_adapter_ = std::make_unique<ScopedSetting>("d3d12_adapter", "-2");
  runner->provider_ = ui::d3d12::D3D12Provider::Create();
  EXPECT_NE(runner->provider_, nullptr) << "No Direct3D 12 device on the software adapter";
  if (!runner->provider_) return nullptr;
  return runner;
}

DxbcRunner::~DxbcRunner() {
  provider_.reset();
  software_adapter_.reset();
}

::testing::AssertionResult DxbcRunner::RunCompute(std::span<const std::uint32_t> container,
                                                  std::uint32_t group_count_x,
                                                  std::vector<std::uint32_t>& shared_memory) {
  if (shared_memory.empty() || !group_count_x) {
    return ::testing::AssertionFailure() << "Nothing to run: no words or no groups";
  }
  if (group_count_x > kMaxGroupCount) {
    return ::testing::AssertionFailure()
           << group_count_x << " groups are more than a dispatch has (" << kMaxGroupCount << ")";
  }
  if (shared_memory.size() > UINT32_MAX / sizeof(std::uint32_t)) {
    return ::testing::AssertionFailure() << "More words than a buffer view covers";
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(container); !valid) {
    return valid;
  }
  ID3D12Device* device = provider_->GetDevice();
  Releaser objects;
  const std::uint32_t bytes = std::uint32_t(shared_memory.size() * sizeof(std::uint32_t));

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
  if (!buffer || !upload || !readback) return ::testing::AssertionFailure() << "No buffers";
  void* mapped = nullptr;
  D3D12_RANGE nothing_read = {0, 0};
  if (upload->Map(0, &nothing_read, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the upload buffer";
  }
  std::memcpy(mapped, shared_memory.data(), bytes);
  upload->Unmap(0, nullptr);

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = 1;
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
  if (device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, pipeline,
                                __uuidof(ID3D12GraphicsCommandList),
                                reinterpret_cast<void**>(&list)) != S_OK) {
    return ::testing::AssertionFailure() << "No command list";
  }
  objects.Keep(list);
  list->CopyBufferRegion(buffer, 0, upload, 0, bytes);
  Transition(list, buffer, D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ID3D12DescriptorHeap* heaps[] = {heap};
  list->SetDescriptorHeaps(1, heaps);
  list->SetComputeRootSignature(root_signature);
  list->SetComputeRootDescriptorTable(0, heap->GetGPUDescriptorHandleForHeapStart());
  list->Dispatch(group_count_x, 1, 1);
  Transition(list, buffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
  list->CopyBufferRegion(readback, 0, buffer, 0, bytes);
  if (list->Close() != S_OK) return ::testing::AssertionFailure() << "Command list not closed";
  ID3D12CommandList* lists[] = {list};
  provider_->GetDirectQueue()->ExecuteCommandLists(1, lists);

  ID3D12Fence* fence = nullptr;
  if (device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                          reinterpret_cast<void**>(&fence)) != S_OK) {
    return ::testing::AssertionFailure() << "No fence";
  }
  objects.Keep(fence);
  if (provider_->GetDirectQueue()->Signal(fence, 1) != S_OK) {
    return ::testing::AssertionFailure() << "The queue refused the fence signal";
  }
  std::unique_ptr<thread::Event> done = thread::Event::CreateAutoResetEvent(false);
  if (fence->SetEventOnCompletion(1, ui::d3d12::layer::EventHandle(*done)) != S_OK ||
      thread::Wait(done.get(), false) != thread::WaitResult::kSuccess) {
    return ::testing::AssertionFailure() << "The dispatch did not complete";
  }

  D3D12_RANGE read_range = {0, bytes};
  if (readback->Map(0, &read_range, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the readback buffer";
  }
  std::memcpy(shared_memory.data(), mapped, bytes);
  readback->Unmap(0, &nothing_read);
  return ::testing::AssertionSuccess();
}

void DxbcRunnerTest::SetUp() {
  VulkanEnvironment::Get().EnableValidationForEveryInstance();
  VulkanTest::SetUp();
  runner_ = DxbcRunner::Create();
  ASSERT_NE(runner_, nullptr);
}

void DxbcRunnerTest::TearDown() {
  runner_.reset();
  VulkanTest::TearDown();
}

}  // namespace qel::test
