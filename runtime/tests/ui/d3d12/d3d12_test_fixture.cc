/*
 * Gives Direct3D 12 tests a provider on the software adapter, helpers that create buffers and run
 * one command list to its end, and a writer that fills guest output textures. SetUp and TearDown
 * bracket each test: the adapter setting goes in before the provider is created and comes out
 * after it is destroyed. Both the fixture's RunCommands and the guest output writer go through
 * RunD3D12Commands, which blocks on a fence, so resources used by the recorded commands can be
 * read or released when it returns normally. Buffers are handed out as raw COM pointers that the
 * caller releases.
 */
#include "d3d12_test_fixture.h"

#include <utility>
#include <vector>

#include "qel/core/sanitizer_build.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel_test/vulkan_guest_output.h"

namespace qel::test {

::testing::AssertionResult Vkd3dUnloaded() {
  // The layer's own hold is tested first, so the message tells a reference the layer still keeps
  // from a library that merely remains in the process.
  if (ui::d3d12::layer::HoldsVkd3d()) {
    return ::testing::AssertionFailure() << "the Direct3D 12 layer holds vkd3d";
  }
#if !defined(QEL_ADDRESS_SANITIZER) && !defined(QEL_THREAD_SANITIZER)
  if (ui::d3d12::layer::IsVkd3dResident()) {
    return ::testing::AssertionFailure() << "vkd3d is still loaded";
  }
#endif
  return ::testing::AssertionSuccess();
}

void D3D12Test::SetUp() {
  // Comes before both the base set-up and the provider, so instances created by either are made
  // with the switch already on.
  VulkanEnvironment::Get().EnableValidationForEveryInstance();
  VulkanTest::SetUp();
  software_adapter_ = std::make_unique<ScopedSetting>("d3d12_adapter", "-2");
  provider_ = ui::d3d12::D3D12Provider::Create();
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, where
  // resetting a null provider does nothing.
  ASSERT_NE(provider_, nullptr);
}

void D3D12Test::TearDown() {
  // The provider must go before the adapters are counted, since the check expects no adapter
  // object to outlive it. The setting is restored between the two, once no provider depends on it.
  provider_.reset();
  software_adapter_.reset();
  EXPECT_EQ(ui::d3d12::layer::GetLiveObjects().adapters, 0u);
  VulkanTest::TearDown();
}

ID3D12Resource* CreateD3D12Buffer(ID3D12Device* device, D3D12_HEAP_TYPE heap_type,
                                  std::uint64_t size, D3D12_RESOURCE_STATES state,
                                  D3D12_RESOURCE_FLAGS flags) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = heap_type;
  // Direct3D 12 fixes most of a buffer's description: height, depth and mip count are 1, the
  // layout is row major, and the format stays DXGI_FORMAT_UNKNOWN through the zero initialisation.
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
  // EXPECT is used because the ASSERT macros need a function returning void. After a failure the
  // pointer is still null, which callers test for.
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&buffer)),
            S_OK);
  return buffer;
}

ID3D12Resource* D3D12Test::CreateBuffer(D3D12_HEAP_TYPE heap_type, std::uint64_t size,
                                        D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags) {
  return CreateD3D12Buffer(device(), heap_type, size, state, flags);
}

void RunD3D12Commands(const ui::d3d12::D3D12Provider& provider,
                      const std::function<void(ID3D12GraphicsCommandList*)>& record) {
  ID3D12Device* device = provider.GetDevice();
  ID3D12CommandQueue* queue = provider.GetDirectQueue();
  ID3D12CommandAllocator* allocator = nullptr;
  ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                             __uuidof(ID3D12CommandAllocator),
                                             reinterpret_cast<void**>(&allocator)),
            S_OK);
  ID3D12GraphicsCommandList* list = nullptr;
  // The list starts in the recording state with no pipeline, so record has to set one before it
  // dispatches or draws, and must leave the list open for the Close below.
  ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                        __uuidof(ID3D12GraphicsCommandList),
                                        reinterpret_cast<void**>(&list)),
            S_OK);
  record(list);
  ASSERT_EQ(list->Close(), S_OK);
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  ID3D12Fence* fence = nullptr;
  ASSERT_EQ(device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                  reinterpret_cast<void**>(&fence)),
            S_OK);
  // The fence starts at 0 and the queue raises it to 1 only after the list submitted before it has
  // finished. If that has already happened when the event is registered, the event is set at once,
  // so the wait can't miss it.
  ASSERT_EQ(queue->Signal(fence, 1), S_OK);
  std::unique_ptr<thread::Event> done = thread::Event::CreateAutoResetEvent(false);
  ASSERT_EQ(fence->SetEventOnCompletion(1, ui::d3d12::layer::EventHandle(*done)), S_OK);
  EXPECT_EQ(thread::Wait(done.get(), false), thread::WaitResult::kSuccess);
  // The allocator holds the memory of the recorded commands, so it is released only after the
  // wait.
  fence->Release();
  list->Release();
  allocator->Release();
}


GuestOutputWriter D3D12GuestOutputWriter(const ui::d3d12::D3D12Provider& provider) {
  // The provider is captured by reference and must outlive the returned writer.
  return [&provider](ui::Presenter::GuestOutputRefreshContext& base, std::uint32_t width,
                     std::uint32_t height, const std::vector<std::uint32_t>& pixels) {
    auto& context = static_cast<ui::d3d12::D3D12Presenter::D3D12GuestOutputRefreshContext&>(base);
    ID3D12Resource* texture = context.GetResource();
    D3D12_RESOURCE_DESC desc = texture->GetDesc();
    if (desc.Width != width || desc.Height != height) return false;
    ID3D12Device* device = provider.GetDevice();
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total = 0;
    // Rows in the upload buffer are padded to 256 bytes: 100 four-byte pixels take 400 bytes but a
    // RowPitch of 512. The loop below therefore steps by RowPitch, while pixels is packed at width
    // entries per row.
    device->GetCopyableFootprints(&desc, 0, 1, 0, &footprint, nullptr, nullptr, &total);
    D3D12_HEAP_PROPERTIES heap = {};
    heap.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_RESOURCE_DESC buffer_desc = {};
    buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    buffer_desc.Width = total;
    buffer_desc.Height = 1;
    buffer_desc.DepthOrArraySize = 1;
    buffer_desc.MipLevels = 1;
    buffer_desc.SampleDesc.Count = 1;
    buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    ID3D12Resource* upload = nullptr;
    // Resources in an upload heap have to be created in the GENERIC_READ state.
    if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                               D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                               __uuidof(ID3D12Resource),
                                               reinterpret_cast<void**>(&upload)))) {
      return false;
    }
    void* mapping = nullptr;
    upload->Map(0, nullptr, &mapping);
    // Scales 0..255 to 0..1023, with 127 added to round to nearest: 128 gives 131071 / 255 = 514,
    // and 255 gives exactly 1023.
    auto widen = [](std::uint32_t component) { return (component * 1023 + 127) / 255; };
    for (std::uint32_t y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mapping) +
                                                   footprint.Offset +
                                                   std::size_t(y) * footprint.Footprint.RowPitch);
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t rgb = pixels[std::size_t(y) * width + x];
        row[x] = GuestOutputPixel(widen((rgb >> 16) & 0xFF), widen((rgb >> 8) & 0xFF),
                                  widen(rgb & 0xFF));
      }
    }
    upload->Unmap(0, nullptr);
    RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
      // The texture is taken to be in the pixel shader resource state on entry. Swapping the two
      // states after the copy reuses the same barrier to put it back.
      D3D12_RESOURCE_BARRIER barrier = {};
      barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barrier.Transition.pResource = texture;
      barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
      barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
      list->ResourceBarrier(1, &barrier);
      D3D12_TEXTURE_COPY_LOCATION destination = {};
      destination.pResource = texture;
      destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      D3D12_TEXTURE_COPY_LOCATION source = {};
      source.pResource = upload;
      source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      source.PlacedFootprint = footprint;
      list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
      std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
      list->ResourceBarrier(1, &barrier);
    });
    upload->Release();
    return true;
  };
}

void D3D12Test::RunCommands(const std::function<void(ID3D12GraphicsCommandList*)>& record) {
  RunD3D12Commands(*provider_, record);
}

}  // namespace qel::test
