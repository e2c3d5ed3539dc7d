#include "qel_test/dxbc_runner.h"

#include <climits>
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

ID3D12Resource* CreateTexture(ID3D12Device* device, DXGI_FORMAT format, std::uint32_t width,
                              std::uint32_t height, D3D12_RESOURCE_FLAGS flags,
                              D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE& clear) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  ID3D12Resource* texture = nullptr;
  if (device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, &clear,
                                      __uuidof(ID3D12Resource),
                                      reinterpret_cast<void**>(&texture)) != S_OK) {
    return nullptr;
  }
  return texture;
}

// Executes the closed list and waits for the queue to pass it.
::testing::AssertionResult Submit(ID3D12Device* device, ID3D12CommandQueue* queue,
                                  ID3D12GraphicsCommandList* list, Releaser& objects) {
  if (list->Close() != S_OK) return ::testing::AssertionFailure() << "Command list not closed";
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  ID3D12Fence* fence = nullptr;
  if (device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                          reinterpret_cast<void**>(&fence)) != S_OK) {
    return ::testing::AssertionFailure() << "No fence";
  }
  objects.Keep(fence);
  if (queue->Signal(fence, 1) != S_OK) {
    return ::testing::AssertionFailure() << "The queue refused the fence signal";
  }
  std::unique_ptr<thread::Event> done = thread::Event::CreateAutoResetEvent(false);
  if (fence->SetEventOnCompletion(1, ui::d3d12::layer::EventHandle(*done)) != S_OK ||
      thread::Wait(done.get(), false) != thread::WaitResult::kSuccess) {
    return ::testing::AssertionFailure() << "The GPU work did not complete";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReadBack(ID3D12Resource* readback, void* out, std::size_t bytes) {
  void* mapped = nullptr;
  D3D12_RANGE read_range = {0, bytes};
  if (readback->Map(0, &read_range, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the readback buffer";
  }
  std::memcpy(out, mapped, bytes);
  D3D12_RANGE nothing_written = {0, 0};
  readback->Unmap(0, &nothing_written);
  return ::testing::AssertionSuccess();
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
  if (::testing::AssertionResult done = Submit(device, provider_->GetDirectQueue(), list, objects);
      !done) {
    return done;
  }
  return ReadBack(readback, shared_memory.data(), bytes);
}

::testing::AssertionResult DxbcRunner::RunDraw(Draw& draw) {
  if (draw.shared_memory.empty() || draw.edram.empty() || !draw.width || !draw.height ||
      draw.width > 256 || draw.height > 256) {
    return ::testing::AssertionFailure()
           << "A draw needs 1 to 256 pixels a side and at least one word of each buffer";
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(draw.vertex_shader); !valid) {
    return valid;
  }
  if (::testing::AssertionResult valid = DxbcConvertsToValidSpirv(draw.pixel_shader); !valid) {
    return valid;
  }
  ID3D12Device* device = provider_->GetDevice();
  Releaser objects;

  D3D12_DESCRIPTOR_RANGE ranges[1] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[0].NumDescriptors = 2;
  D3D12_ROOT_PARAMETER table = {};
  table.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  table.DescriptorTable.NumDescriptorRanges = 1;
  table.DescriptorTable.pDescriptorRanges = ranges;
  table.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = 1;
  root_desc.pParameters = &table;
  ID3D12RootSignature* root_signature =
      objects.Keep(ui::d3d12::util::CreateRootSignature(*provider_, root_desc));
  if (!root_signature) return ::testing::AssertionFailure() << "No root signature";

  D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc = {};
  pipeline_desc.pRootSignature = root_signature;
  pipeline_desc.VS.pShaderBytecode = draw.vertex_shader.data();
  pipeline_desc.VS.BytecodeLength = draw.vertex_shader.size_bytes();
  pipeline_desc.PS.pShaderBytecode = draw.pixel_shader.data();
  pipeline_desc.PS.BytecodeLength = draw.pixel_shader.size_bytes();
  pipeline_desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  pipeline_desc.SampleMask = UINT_MAX;
  pipeline_desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  pipeline_desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  pipeline_desc.RasterizerState.DepthClipEnable = TRUE;
  pipeline_desc.DepthStencilState.DepthEnable = TRUE;
  pipeline_desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
  pipeline_desc.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
  pipeline_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pipeline_desc.NumRenderTargets = 1;
  pipeline_desc.RTVFormats[0] = DXGI_FORMAT_R32G32B32A32_FLOAT;
  pipeline_desc.DSVFormat = DXGI_FORMAT_D32_FLOAT;
  pipeline_desc.SampleDesc.Count = 1;
  ID3D12PipelineState* pipeline = nullptr;
  if (device->CreateGraphicsPipelineState(&pipeline_desc, __uuidof(ID3D12PipelineState),
                                          reinterpret_cast<void**>(&pipeline)) != S_OK) {
    return ::testing::AssertionFailure() << "vkd3d refused the graphics pipeline";
  }
  objects.Keep(pipeline);

  D3D12_CLEAR_VALUE color_clear = {};
  color_clear.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
  std::memcpy(color_clear.Color, draw.clear_color, sizeof(color_clear.Color));
  ID3D12Resource* color = objects.Keep(CreateTexture(
      device, DXGI_FORMAT_R32G32B32A32_FLOAT, draw.width, draw.height,
      D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET, D3D12_RESOURCE_STATE_RENDER_TARGET, color_clear));
  D3D12_CLEAR_VALUE depth_clear = {};
  depth_clear.Format = DXGI_FORMAT_D32_FLOAT;
  depth_clear.DepthStencil.Depth = draw.clear_depth;
  ID3D12Resource* depth = objects.Keep(CreateTexture(
      device, DXGI_FORMAT_D32_FLOAT, draw.width, draw.height,
      D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, D3D12_RESOURCE_STATE_DEPTH_WRITE, depth_clear));
  // Rows of the readback are 256-byte aligned: 16 bytes a pixel, at most 256.
  const std::uint32_t color_pitch = draw.width * 16 <= 256 ? 256 : (draw.width * 16 + 255) & ~255u;
  const std::uint32_t depth_pitch = (draw.width * 4 + 255) & ~255u;
  const std::uint32_t color_bytes = color_pitch * draw.height;
  const std::uint32_t depth_bytes = depth_pitch * draw.height;
  const std::uint32_t shared_bytes = std::uint32_t(draw.shared_memory.size() * 4);
  const std::uint32_t edram_bytes = std::uint32_t(draw.edram.size() * 4);
  const std::uint32_t depth_offset = color_bytes;
  const std::uint32_t shared_offset = depth_offset + depth_bytes;
  const std::uint32_t edram_offset = shared_offset + shared_bytes;
  const std::uint32_t total_bytes = edram_offset + edram_bytes;
  ID3D12Resource* shared = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, shared_bytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  ID3D12Resource* edram = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_DEFAULT, edram_bytes, D3D12_RESOURCE_STATE_COPY_DEST,
                   D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  ID3D12Resource* upload = objects.Keep(
      CreateBuffer(device, D3D12_HEAP_TYPE_UPLOAD, shared_bytes + edram_bytes,
                   D3D12_RESOURCE_STATE_GENERIC_READ, D3D12_RESOURCE_FLAG_NONE));
  ID3D12Resource* readback =
      objects.Keep(CreateBuffer(device, D3D12_HEAP_TYPE_READBACK, total_bytes,
                                D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE));
  if (!color || !depth || !shared || !edram || !upload || !readback) {
    return ::testing::AssertionFailure() << "No targets or buffers";
  }
  void* mapped = nullptr;
  D3D12_RANGE nothing_read = {0, 0};
  if (upload->Map(0, &nothing_read, &mapped) != S_OK) {
    return ::testing::AssertionFailure() << "Cannot map the upload buffer";
  }
  std::memcpy(mapped, draw.shared_memory.data(), shared_bytes);
  std::memcpy(static_cast<char*>(mapped) + shared_bytes, draw.edram.data(), edram_bytes);
  upload->Unmap(0, nullptr);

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
  ID3D12DescriptorHeap* view_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, true, 2);
  ID3D12DescriptorHeap* rtv_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_RTV, false, 1);
  ID3D12DescriptorHeap* dsv_heap = make_heap(D3D12_DESCRIPTOR_HEAP_TYPE_DSV, false, 1);
  if (!view_heap || !rtv_heap || !dsv_heap) {
    return ::testing::AssertionFailure() << "No descriptor heaps";
  }
  D3D12_CPU_DESCRIPTOR_HANDLE view = view_heap->GetCPUDescriptorHandleForHeapStart();
  ui::d3d12::util::CreateBufferRawUAV(device, view, shared, shared_bytes);
  view.ptr += provider_->GetViewDescriptorSize();
  ui::d3d12::util::CreateBufferTypedUAV(device, view, edram, DXGI_FORMAT_R32_UINT,
                                        std::uint32_t(draw.edram.size()));
  const D3D12_CPU_DESCRIPTOR_HANDLE rtv = rtv_heap->GetCPUDescriptorHandleForHeapStart();
  device->CreateRenderTargetView(color, nullptr, rtv);
  const D3D12_CPU_DESCRIPTOR_HANDLE dsv = dsv_heap->GetCPUDescriptorHandleForHeapStart();
  device->CreateDepthStencilView(depth, nullptr, dsv);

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
  list->CopyBufferRegion(shared, 0, upload, 0, shared_bytes);
  list->CopyBufferRegion(edram, 0, upload, shared_bytes, edram_bytes);
  Transition(list, shared, D3D12_RESOURCE_STATE_COPY_DEST,
             D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  Transition(list, edram, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  list->ClearRenderTargetView(rtv, draw.clear_color, 0, nullptr);
  list->ClearDepthStencilView(dsv, D3D12_CLEAR_FLAG_DEPTH, draw.clear_depth, 0, 0, nullptr);
  list->OMSetRenderTargets(1, &rtv, FALSE, &dsv);
  ID3D12DescriptorHeap* heaps[] = {view_heap};
  list->SetDescriptorHeaps(1, heaps);
  list->SetGraphicsRootSignature(root_signature);
  list->SetGraphicsRootDescriptorTable(0, view_heap->GetGPUDescriptorHandleForHeapStart());
  D3D12_VIEWPORT viewport = {0.0f, 0.0f, float(draw.width), float(draw.height), 0.0f, 1.0f};
  list->RSSetViewports(1, &viewport);
  D3D12_RECT scissor = {0, 0, LONG(draw.width), LONG(draw.height)};
  list->RSSetScissorRects(1, &scissor);
  list->IASetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  list->DrawInstanced(draw.vertex_count, 1, 0, 0);
  Transition(list, color, D3D12_RESOURCE_STATE_RENDER_TARGET, D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(list, depth, D3D12_RESOURCE_STATE_DEPTH_WRITE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(list, shared, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(list, edram, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
             D3D12_RESOURCE_STATE_COPY_SOURCE);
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
  copy_texture(color, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, color_pitch);
  copy_texture(depth, DXGI_FORMAT_D32_FLOAT, depth_offset, depth_pitch);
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
  draw.color.resize(std::size_t(draw.width) * draw.height * 4);
  draw.depth.resize(std::size_t(draw.width) * draw.height);
  for (std::uint32_t y = 0; y < draw.height; ++y) {
    std::memcpy(&draw.color[std::size_t(y) * draw.width * 4], &bytes[std::size_t(y) * color_pitch],
                draw.width * 16);
    std::memcpy(&draw.depth[std::size_t(y) * draw.width],
                &bytes[depth_offset + std::size_t(y) * depth_pitch], draw.width * 4);
  }
  std::memcpy(draw.shared_memory.data(), &bytes[shared_offset], shared_bytes);
  std::memcpy(draw.edram.data(), &bytes[edram_offset], edram_bytes);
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
