#include "d3d12_test_fixture.h"

#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"

namespace qel::test {

void D3D12Test::SetUp() {
  VulkanEnvironment::Get().EnableValidationForEveryInstance();
  VulkanTest::SetUp();
  software_adapter_ = std::make_unique<ScopedSetting>("d3d12_adapter", "-2");
  provider_ = ui::d3d12::D3D12Provider::Create();
  ASSERT_NE(provider_, nullptr);
}

void D3D12Test::TearDown() {
  provider_.reset();
  software_adapter_.reset();
  EXPECT_EQ(ui::d3d12::layer::GetLiveObjects().adapters, 0u);
  VulkanTest::TearDown();
}

ID3D12Resource* D3D12Test::CreateBuffer(D3D12_HEAP_TYPE heap_type, std::uint64_t size,
                                        D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags) {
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
  EXPECT_EQ(device()->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                              __uuidof(ID3D12Resource),
                                              reinterpret_cast<void**>(&buffer)),
            S_OK);
  return buffer;
}

void D3D12Test::RunCommands(const std::function<void(ID3D12GraphicsCommandList*)>& record) {
  ID3D12CommandAllocator* allocator = nullptr;
  ASSERT_EQ(device()->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                             __uuidof(ID3D12CommandAllocator),
                                             reinterpret_cast<void**>(&allocator)),
            S_OK);
  ID3D12GraphicsCommandList* list = nullptr;
  ASSERT_EQ(device()->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                        __uuidof(ID3D12GraphicsCommandList),
                                        reinterpret_cast<void**>(&list)),
            S_OK);
  record(list);
  ASSERT_EQ(list->Close(), S_OK);
  ID3D12CommandList* lists[] = {list};
  queue()->ExecuteCommandLists(1, lists);
  ID3D12Fence* fence = nullptr;
  ASSERT_EQ(device()->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                  reinterpret_cast<void**>(&fence)),
            S_OK);
  ASSERT_EQ(queue()->Signal(fence, 1), S_OK);
  std::unique_ptr<thread::Event> done = thread::Event::CreateAutoResetEvent(false);
  ASSERT_EQ(fence->SetEventOnCompletion(1, ui::d3d12::layer::EventHandle(*done)), S_OK);
  EXPECT_EQ(thread::Wait(done.get(), false), thread::WaitResult::kSuccess);
  fence->Release();
  list->Release();
  allocator->Release();
}

}  // namespace qel::test
