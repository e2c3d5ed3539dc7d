// The fake Direct3D 12 device's descriptor heaps, views, pipelines, query
// heaps, clears and removal data: clears agree with vkd3d where both can
// run them; the rest answers what the test set.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "qel_test/fake_d3d12_device.h"

namespace qel::test {
namespace {

using FakeD3D12DeviceObjectsTest = D3D12Test;

// Creates a resource with no clear value and checks the result with EXPECT, because ASSERT cannot
// be used in a function that returns a value. On failure the test goes on with a null pointer. The
// caller owns the returned reference and must release it before the device.
ID3D12Resource* Committed(ID3D12Device* device, D3D12_HEAP_TYPE type,
                          const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state) {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = type;
  ID3D12Resource* resource = nullptr;
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&resource)),
            S_OK);
  return resource;
}

// Direct3D 12 accepts a buffer only with height, depth, mip count and sample count of 1, a
// row-major layout and an unknown format; the format comes from the zeroed description.
D3D12_RESOURCE_DESC Buffer(std::uint64_t size, D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = flags;
  return desc;
}

// The zeroed description leaves the layout unknown, so the device picks the texel arrangement.
// Texels must therefore go in and out through footprint copies, except where a test looks straight
// into the fake's memory.
D3D12_RESOURCE_DESC Texture(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                            D3D12_RESOURCE_FLAGS flags) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  return desc;
}

// A shader-visible heap has GPU handles as well as CPU ones. The caller owns the heap, and gets
// null after a recorded failure if the creation is refused.
ID3D12DescriptorHeap* DescriptorHeap(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type,
                                     UINT count, bool shader_visible) {
  D3D12_DESCRIPTOR_HEAP_DESC desc = {};
  desc.Type = type;
  desc.NumDescriptors = count;
  desc.Flags = shader_visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE
                              : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  ID3D12DescriptorHeap* heap = nullptr;
  EXPECT_EQ(device->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap),
                                         reinterpret_cast<void**>(&heap)),
            S_OK);
  return heap;
}

// Steps from the heap's start by the increment of the heap's own type, so the same helper serves
// view, sampler and render-target heaps. The index is not checked against the heap's size. On the
// fake, the increment query lands in the recorded calls, which a test reading that log has to
// filter out.
D3D12_CPU_DESCRIPTOR_HANDLE Cpu(ID3D12Device* device, ID3D12DescriptorHeap* heap, UINT index) {
  D3D12_CPU_DESCRIPTOR_HANDLE handle = heap->GetCPUDescriptorHandleForHeapStart();
  handle.ptr += index * device->GetDescriptorHandleIncrementSize(heap->GetDesc().Type);
  return handle;
}

// Same arithmetic as Cpu, but meaningful just for a shader-visible heap: the fake gives a start of
// 0 for the others, and the sum would then be a bare offset.
D3D12_GPU_DESCRIPTOR_HANDLE Gpu(ID3D12Device* device, ID3D12DescriptorHeap* heap, UINT index) {
  D3D12_GPU_DESCRIPTOR_HANDLE handle = heap->GetGPUDescriptorHandleForHeapStart();
  handle.ptr += index * device->GetDescriptorHandleIncrementSize(heap->GetDesc().Type);
  return handle;
}

// Moves the whole resource. The before state must be the one the resource is in when the list
// runs, so the calls for one resource have to chain from its creation state.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  list->ResourceBarrier(1, &barrier);
}

// An R32_UINT buffer of 256 elements and an R32_UINT 8x4 texture, filled
// with a byte pattern, cleared through unordered-access views, read back:
// the buffer at 0, the texture's rows at 2048 + 256 * row.
struct ClearScene {
  ID3D12Resource* upload = nullptr;
  ID3D12Resource* buffer = nullptr;
  ID3D12Resource* texture = nullptr;
  ID3D12Resource* readback = nullptr;
  // Both heaps hold the same two views, the buffer's in slot 0 and the texture's in slot 1.
  // Direct3D 12 wants an unordered-access clear to name its view twice: by a GPU handle in the
  // bound shader-visible heap and by a CPU handle in a heap that is not shader visible.
  ID3D12DescriptorHeap* cpu_heap = nullptr;
  ID3D12DescriptorHeap* visible_heap = nullptr;

  // Builds the same scene on whichever device it is given, real or fake, so that the results can
  // be compared byte by byte. The buffer and texture start as copy destinations because Record
  // begins by copying into them.
  explicit ClearScene(ID3D12Device* device) {
    upload = Committed(device, D3D12_HEAP_TYPE_UPLOAD, Buffer(8192, D3D12_RESOURCE_FLAG_NONE),
                       D3D12_RESOURCE_STATE_GENERIC_READ);
    readback = Committed(device, D3D12_HEAP_TYPE_READBACK,
                         Buffer(8192, D3D12_RESOURCE_FLAG_NONE), D3D12_RESOURCE_STATE_COPY_DEST);
    buffer = Committed(device, D3D12_HEAP_TYPE_DEFAULT,
                       Buffer(1024, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                       D3D12_RESOURCE_STATE_COPY_DEST);
    texture = Committed(device, D3D12_HEAP_TYPE_DEFAULT,
                        Texture(DXGI_FORMAT_R32_UINT, 8, 4,
                                D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS),
                        D3D12_RESOURCE_STATE_COPY_DEST);
    cpu_heap = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2, false);
    visible_heap = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2, true);
    void* mapping = nullptr;
    EXPECT_EQ(upload->Map(0, nullptr, &mapping), S_OK);
    // The pattern repeats after 256 bytes, since 5 is odd and the sum wraps at 8 bits. Bytes 60 to
    // 63, for example, are 45, 50, 55 and 60, so element 15 reads 0x3C37322D, which cannot be
    // mistaken for a clear value.
    for (int i = 0; i < 8192; ++i) static_cast<std::uint8_t*>(mapping)[i] = std::uint8_t(i * 5 + 1);
    upload->Unmap(0, nullptr);
    // Elements 16 to 79 of the buffer; the whole texture.
    D3D12_UNORDERED_ACCESS_VIEW_DESC buffer_view = {};
    buffer_view.Format = DXGI_FORMAT_R32_UINT;
    buffer_view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
    // Counted in elements of 4 bytes, so the view covers bytes 64 to 319 and leaves pattern on
    // both sides to show a clear that runs over.
    buffer_view.Buffer.FirstElement = 16;
    buffer_view.Buffer.NumElements = 64;
    D3D12_UNORDERED_ACCESS_VIEW_DESC texture_view = {};
    texture_view.Format = DXGI_FORMAT_R32_UINT;
    texture_view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    for (ID3D12DescriptorHeap* heap : {cpu_heap, visible_heap}) {
      device->CreateUnorderedAccessView(buffer, nullptr, &buffer_view, Cpu(device, heap, 0));
      device->CreateUnorderedAccessView(texture, nullptr, &texture_view, Cpu(device, heap, 1));
    }
  }
  // Command lists hold no references to what they use, so the scene must live until the recorded
  // work has finished. The null check covers a creation that failed in the constructor. The list's
  // type is spelled out because the pointers have different types with a common base.
  ~ClearScene() {
    for (ID3D12Pageable* object : std::initializer_list<ID3D12Pageable*>{
             upload, buffer, texture, readback, cpu_heap, visible_heap}) {
      if (object) object->Release();
    }
  }

  // Records upload, clears and readback in that order, with a barrier at each change of use. The
  // resources end as copy sources while the first copies need copy destinations, so a scene is
  // good for one recording. Nothing reaches the readback buffer until the list is executed.
  void Record(ID3D12Device* device, ID3D12GraphicsCommandList* list) const {
    list->CopyBufferRegion(buffer, 0, upload, 0, 1024);
    D3D12_TEXTURE_COPY_LOCATION to = {};
    to.pResource = texture;
    to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION from = {};
    from.pResource = upload;
    from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // The texture's source rows start right after the buffer's 1024 bytes. Direct3D 12 wants
    // placed offsets in multiples of 512 and row pitches in multiples of 256, so each row of 8
    // texels uses 32 bytes of its 256, and the last one ends at 1024 + 3 * 256 + 32 = 1824.
    from.PlacedFootprint = {1024, {DXGI_FORMAT_R32_UINT, 8, 4, 1, 256}};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
    // A clear through an unordered-access view needs the resource in this state; the copy before
    // it needed the other.
    Transition(list, buffer, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    Transition(list, texture, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    ID3D12DescriptorHeap* heaps[] = {visible_heap};
    // The GPU handles passed to the clears must lie in a heap bound to the list, so this has to
    // come before them.
    list->SetDescriptorHeaps(1, heaps);
    // A one-channel format takes just the first value. The 1, 2 and 3 are there to show up in the
    // readback if the other channels leaked into neighbouring elements.
    const UINT buffer_values[4] = {0xDEADBEEFu, 1, 2, 3};
    // With no rects the clear covers the whole view, here elements 16 to 79, not the whole buffer.
    list->ClearUnorderedAccessViewUint(Gpu(device, visible_heap, 0), Cpu(device, cpu_heap, 0),
                                       buffer, buffer_values, 0, nullptr);
    const UINT texture_values[4] = {0x12345678u, 0, 0, 0};
    list->ClearUnorderedAccessViewUint(Gpu(device, visible_heap, 1), Cpu(device, cpu_heap, 1),
                                       texture, texture_values, 0, nullptr);
    // Besides changing the state, this barrier puts the clear before the copy that reads its
    // result.
    Transition(list, buffer, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    Transition(list, texture, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    list->CopyBufferRegion(readback, 0, buffer, 0, 1024);
    D3D12_TEXTURE_COPY_LOCATION back = {};
    back.pResource = readback;
    back.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // Lies past the 1024 bytes copied from the buffer, so the two results do not overlap. The rows
    // land at 2048, 2304, 2560 and 2816.
    back.PlacedFootprint = {2048, {DXGI_FORMAT_R32_UINT, 8, 4, 1, 256}};
    // The location that was the upload's destination now serves as the source of the copy back.
    to.pResource = texture;
    list->CopyTextureRegion(&back, 0, 0, 0, &to, nullptr);
  }

  // Call this after the recorded work has finished; it does no waiting of its own. The bytes are
  // copied out, so the result outlives both the mapping and the scene.
  std::vector<std::uint8_t> Read() const {
    void* mapping = nullptr;
    const D3D12_RANGE range = {0, 8192};
    EXPECT_EQ(readback->Map(0, &range, &mapping), S_OK);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(mapping),
                                    static_cast<std::uint8_t*>(mapping) + 8192);
    readback->Unmap(0, nullptr);
    return bytes;
  }
};

// The offset is in bytes, so callers multiply an element index by 4. memcpy reads the word without
// any demand on alignment. The offset is not checked against the vector's size.
std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// Runs one ClearScene on the fixture's device and one on a fake device, then compares the readback
// bytes. The first run is checked against known values before it is used as the reference, so two
// runs that both cleared nothing could not pass as agreement.
TEST_F(FakeD3D12DeviceObjectsTest, UintUnorderedAccessClearsAgreeWithVkd3d) {
  std::vector<std::uint8_t> expected;
  {
    ClearScene real(device());
    RunCommands([&](ID3D12GraphicsCommandList* list) { real.Record(device(), list); });
    expected = real.Read();
  }
  // The view's range only: the pattern stays around it.
  ASSERT_EQ(WordAt(expected, 16 * 4), 0xDEADBEEFu);
  // Elements 16 and 79 are the first and last of the view; 15 and 80 are their neighbours just
  // outside, which must still hold the pattern.
  ASSERT_EQ(WordAt(expected, 79 * 4), 0xDEADBEEFu);
  ASSERT_NE(WordAt(expected, 15 * 4), 0xDEADBEEFu);
  ASSERT_NE(WordAt(expected, 80 * 4), 0xDEADBEEFu);
  // The last texel, row 3 and column 7, at byte 2048 + 768 + 28 = 2844. Finding the value there
  // shows that the clear reached the far corner.
  ASSERT_EQ(WordAt(expected, 2048 + 256 * 3 + 7 * 4), 0x12345678u);

  // The fake is reference counted like a real device: the test owns the first reference and gives
  // it up with Release, not delete. The inner block below makes the scene go before the device
  // does.
  auto* fake_device = new FakeD3D12Device();
  std::vector<std::uint8_t> actual;
  {
    ID3D12CommandQueue* queue = nullptr;
    // Zero is the direct queue type, which matches the type of the list created next.
    const D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    ASSERT_EQ(fake_device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                              reinterpret_cast<void**>(&queue)),
              S_OK);
    ID3D12GraphicsCommandList* list = nullptr;
    ASSERT_EQ(fake_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, nullptr, nullptr,
                                             __uuidof(ID3D12GraphicsCommandList),
                                             reinterpret_cast<void**>(&list)),
              S_OK);
    ClearScene fake(fake_device);
    fake.Record(fake_device, list);
    ID3D12CommandList* lists[] = {list};
    // No fence is waited on before Read, so the test relies on the fake having carried out the
    // list by the time this call returns.
    queue->ExecuteCommandLists(1, lists);
    actual = fake.Read();
    list->Release();
    queue->Release();
  }
  fake_device->Release();
  // Compares the full buffer but just the 32 used bytes of each texture row. The padding up to the
  // 256-byte pitch and the rest of the readback buffer are written by neither run, so their
  // content says nothing.
  std::vector<std::pair<std::size_t, std::size_t>> compared = {{0, 1024}};
  for (std::size_t row = 0; row < 4; ++row) compared.emplace_back(2048 + 256 * row, 32);
  for (const auto& [offset, size] : compared) {
    SCOPED_TRACE(testing::Message() << "bytes " << offset << " + " << size);
    EXPECT_EQ(std::vector<std::uint8_t>(actual.begin() + offset, actual.begin() + offset + size),
              std::vector<std::uint8_t>(expected.begin() + offset,
                                        expected.begin() + offset + size));
  }
}

// Clears vkd3d cannot show here: rects, float and render-target clears,
// and clears the fake must refuse.
TEST(FakeD3D12DeviceObjects, ClearsHonourRectsFormatsAndViews) {
  // Works on the fake alone and reads its memory directly, with no readback copy. The buffer has
  // 64 elements of 4 bytes. The clears below are expected to work although the resources carry no
  // usage flags and get no barriers.
  auto* device = new FakeD3D12Device();
  ID3D12Resource* buffer = Committed(device, D3D12_HEAP_TYPE_DEFAULT, Buffer(256, {}),
                                     D3D12_RESOURCE_STATE_COMMON);
  ID3D12Resource* target = Committed(device, D3D12_HEAP_TYPE_DEFAULT,
                                     Texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 2, {}),
                                     D3D12_RESOURCE_STATE_COMMON);
  // Slot 0 gets the uint view and slot 1 the float view. Slot 2 stays unwritten and serves as the
  // base of a handle that names no slot.
  ID3D12DescriptorHeap* views = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 3, false);
  ID3D12DescriptorHeap* rtvs = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1, false);
  D3D12_UNORDERED_ACCESS_VIEW_DESC uint_view = {};
  uint_view.Format = DXGI_FORMAT_R32_UINT;
  uint_view.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
  // The uint view covers elements 8 to 23 and the float view 32 to 47. As they do not overlap, a
  // wrong value can be traced to one of them.
  uint_view.Buffer.FirstElement = 8;
  uint_view.Buffer.NumElements = 16;
  device->CreateUnorderedAccessView(buffer, nullptr, &uint_view, Cpu(device, views, 0));
  D3D12_UNORDERED_ACCESS_VIEW_DESC float_view = uint_view;
  float_view.Format = DXGI_FORMAT_R32_FLOAT;
  float_view.Buffer.FirstElement = 32;
  device->CreateUnorderedAccessView(buffer, nullptr, &float_view, Cpu(device, views, 1));
  // With no description the view takes the format and extent of the resource itself.
  device->CreateRenderTargetView(target, nullptr, Cpu(device, rtvs, 0));

  ID3D12CommandQueue* queue = nullptr;
  const D3D12_COMMAND_QUEUE_DESC queue_desc = {};
  ASSERT_EQ(device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                       reinterpret_cast<void**>(&queue)),
            S_OK);
  ID3D12GraphicsCommandList* list = nullptr;
  ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, nullptr, nullptr,
                                      __uuidof(ID3D12GraphicsCommandList),
                                      reinterpret_cast<void**>(&list)),
            S_OK);
  // A zero GPU handle goes with every unordered-access clear here, so the writes expected below
  // can come about only if the fake finds the view by its CPU handle.
  const D3D12_GPU_DESCRIPTOR_HANDLE no_gpu = {0};
  // Elements 2 and 3, and 14 to 15 (the rect past the view is cut), of
  // the uint view.
  const UINT ones[4] = {0x01010101u, 0, 0, 0};
  // Rects count elements from the view's start, and the right edge is exclusive. Left 2 and right
  // 4 give buffer elements 8 + 2 = 10 and 11. Left 14 and right 40 are cut at the view's 16
  // elements and give 22 and 23.
  const D3D12_RECT element_rects[] = {{2, 0, 4, 1}, {14, 0, 40, 1}};
  list->ClearUnorderedAccessViewUint(no_gpu, Cpu(device, views, 0), buffer, ones, 2,
                                     element_rects);
  const float halves[4] = {0.5f, 0, 0, 0};
  list->ClearUnorderedAccessViewFloat(no_gpu, Cpu(device, views, 1), buffer, halves, 0, nullptr);
  // A float clear of a uint view, a clear naming another resource and a
  // handle outside every heap write nothing.
  list->ClearUnorderedAccessViewFloat(no_gpu, Cpu(device, views, 0), buffer, halves, 0, nullptr);
  // The view in slot 0 belongs to the buffer while the call names the texture. Had it been carried
  // out on the buffer, elements 9 and 12 would no longer be 0; on the texture, the pixels outside
  // the rect would show it.
  list->ClearUnorderedAccessViewUint(no_gpu, Cpu(device, views, 0), target, ones, 0, nullptr);
  D3D12_CPU_DESCRIPTOR_HANDLE stray = Cpu(device, views, 2);
  // One byte past the start of slot 2, so the handle does not match the start of a descriptor.
  stray.ptr += 1;
  list->ClearUnorderedAccessViewUint(no_gpu, stray, buffer, ones, 0, nullptr);
  const float color[4] = {1.0f, 0.5f, 0.0f, 0.25f};
  // Right and bottom are exclusive, so this covers the pixels (1,1) and (2,1).
  const D3D12_RECT pixel_rect = {1, 1, 3, 2};
  list->ClearRenderTargetView(Cpu(device, rtvs, 0), color, 1, &pixel_rect);
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);

  // The device lists resources in creation order: the buffer was made first and the texture
  // second. Changing the order of the creations above would swap these indexes.
  const FakeD3D12Resource* buffer_memory = device->resources().at(0);
  ASSERT_NE(buffer_memory->memory(), nullptr);
  // Takes an index from the start of the buffer, not from the start of a view.
  auto element = [&](std::size_t index) {
    std::uint32_t value;
    std::memcpy(&value, buffer_memory->memory() + index * 4, 4);
    return value;
  };
  struct Row {
    std::size_t element;
    std::uint32_t expected;
  };
  // The bits of 0.5f: sign 0, a biased exponent of 126 and an empty mantissa, so 126 << 23.
  const std::uint32_t half_bits = 0x3F000000u;
  // Tests each written range at its ends and at the elements next to it. Elements 9, 12 and 21 lie
  // inside the uint view but outside the rects, so their zeros also show that the refused clears
  // wrote nothing. Element 24 is the first past the view and shows that the second rect was cut.
  const Row rows[] = {{9, 0}, {10, 0x01010101u}, {11, 0x01010101u}, {12, 0}, {21, 0},
                      {22, 0x01010101u}, {23, 0x01010101u}, {24, 0}, {31, 0},
                      {32, half_bits}, {47, half_bits}, {48, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.element);
    EXPECT_EQ(element(row.element), row.expected);
  }
  const FakeD3D12Resource* target_memory = device->resources().at(1);
  ASSERT_NE(target_memory->memory(), nullptr);
  // The colour as 8-bit UNORM, rounded to nearest: 0.5 * 255 = 127.5 becomes 128, and 0.25 * 255 =
  // 63.75 becomes 64.
  const std::uint8_t cleared[4] = {255, 128, 0, 64};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const bool inside = y == 1 && x >= 1 && x < 3;
      // The fake's texture memory has rows 256 bytes apart, though 4 texels fill just 16 of them.
      const std::uint8_t* texel = target_memory->memory() + y * 256 + x * 4;
      for (int c = 0; c < 4; ++c) EXPECT_EQ(texel[c], inside ? cleared[c] : 0);
    }
  }
  list->Release();
  queue->Release();
  for (ID3D12Pageable* object : std::initializer_list<ID3D12Pageable*>{buffer, target, views, rtvs}) {
    object->Release();
  }
  device->Release();
}

// Follows descriptors from the call that writes them to the slot they end up in, through both the
// device's call log and DescriptorAt. A slot that exists but was not written gives a descriptor of
// kind kNone, while a handle that names no slot gives null.
TEST(FakeD3D12DeviceObjects, DescriptorHeapsHoldTheViewsWrittenAndCopied) {
  auto* device = new FakeD3D12Device();
  ID3D12DescriptorHeap* cpu = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 4, false);
  ID3D12DescriptorHeap* visible = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8, true);
  ID3D12DescriptorHeap* samplers = DescriptorHeap(device, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 2, true);
  // An RTV heap cannot be shader visible.
  D3D12_DESCRIPTOR_HEAP_DESC bad = {D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1,
                                    D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
  ID3D12DescriptorHeap* refused = nullptr;
  EXPECT_EQ(device->CreateDescriptorHeap(&bad, __uuidof(ID3D12DescriptorHeap),
                                         reinterpret_cast<void**>(&refused)),
            E_INVALIDARG);
  EXPECT_EQ(refused, nullptr);
  // A heap that shaders cannot see has no GPU address, and the fake reports that as 0.
  EXPECT_EQ(cpu->GetGPUDescriptorHandleForHeapStart().ptr, 0u);
  EXPECT_NE(visible->GetGPUDescriptorHandleForHeapStart().ptr, 0u);
  // The two starts must differ, otherwise a lookup by the wrong kind of handle would still find a
  // slot and the mistake would go unnoticed.
  EXPECT_NE(visible->GetGPUDescriptorHandleForHeapStart().ptr,
            std::uint64_t(visible->GetCPUDescriptorHandleForHeapStart().ptr));
  EXPECT_EQ(visible->GetDesc().NumDescriptors, 8u);

  ID3D12Resource* texture = Committed(device, D3D12_HEAP_TYPE_DEFAULT,
                                      Texture(DXGI_FORMAT_R8G8B8A8_UNORM, 4, 4, {}),
                                      D3D12_RESOURCE_STATE_COMMON);
  D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
  srv.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  srv.Texture2D.MipLevels = 1;
  // Drops the calls made while setting up, so that the first view creation below becomes entry 0
  // of the filtered log.
  device->ClearCalls();
  device->CreateShaderResourceView(texture, &srv, Cpu(device, cpu, 1));
  // No resource stands behind this address; the fake is expected just to keep it. It needs more
  // than 32 bits, so a truncated copy would fail the check further down.
  const D3D12_CONSTANT_BUFFER_VIEW_DESC cbv = {0x100010000ull, 256};
  device->CreateConstantBufferView(&cbv, Cpu(device, cpu, 2));
  D3D12_SAMPLER_DESC sampler = {};
  sampler.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
  sampler.MaxLOD = 3.0f;
  device->CreateSampler(&sampler, Cpu(device, samplers, 1));
  // A handle between slots writes nothing.
  D3D12_CPU_DESCRIPTOR_HANDLE between = Cpu(device, cpu, 3);
  // Four bytes past the start of slot 3. The call is still recorded even though it writes nothing,
  // which is why the copy after it is entry 4 and not entry 3.
  between.ptr += 4;
  device->CreateShaderResourceView(texture, &srv, between);
  // The destination comes before the source. Slots 0, 1 and 2 go to visible slots 5, 6 and 7, so
  // the shader resource view lands in 6 and the constant buffer view in 7.
  device->CopyDescriptorsSimple(3, Cpu(device, visible, 5), Cpu(device, cpu, 0),
                                D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);

  // The calls with their arguments and descriptions (the handle helpers'
  // increment queries aside).
  std::vector<FakeD3D12Call> recorded;
  // Copies the entries out, because the Cpu calls in the checks below add further increment
  // queries to the device's own log.
  for (const FakeD3D12Call& call : device->recorded_calls()) {
    if (call.name != "GetDescriptorHandleIncrementSize") recorded.push_back(call);
  }
  // Guards the fixed indexes below. The expected order is texture view, constant buffer view,
  // sampler, the view between slots, then the copy.
  ASSERT_GE(recorded.size(), 5u);
  EXPECT_EQ(recorded[0].name, "CreateShaderResourceView");
  // Arguments keep their position in the call: the resource is 0 and the destination handle 2. The
  // description is read back with DataAt, as a structure and not as a pointer.
  EXPECT_EQ(recorded[0].args.at(0), reinterpret_cast<std::uintptr_t>(texture));
  EXPECT_EQ(recorded[0].args.at(2), Cpu(device, cpu, 1).ptr);
  EXPECT_EQ(recorded[0].DataAt<D3D12_SHADER_RESOURCE_VIEW_DESC>(0).ViewDimension,
            D3D12_SRV_DIMENSION_TEXTURE2D);
  EXPECT_EQ(recorded[1].DataAt<D3D12_CONSTANT_BUFFER_VIEW_DESC>(0).SizeInBytes, 256u);
  EXPECT_EQ(recorded[2].DataAt<D3D12_SAMPLER_DESC>(0).MaxLOD, 3.0f);
  EXPECT_EQ(recorded[4].name, "CopyDescriptorsSimple");
  EXPECT_EQ(recorded[4].args.at(0), 3u);

  struct Slot {
    const char* name;
    D3D12_CPU_DESCRIPTOR_HANDLE handle;
    FakeD3D12DescriptorKind kind;
  };
  const Slot slots[] = {
      {"cpu 0 (never written)", Cpu(device, cpu, 0), FakeD3D12DescriptorKind::kNone},
      {"cpu 1", Cpu(device, cpu, 1), FakeD3D12DescriptorKind::kShaderResourceView},
      {"cpu 2", Cpu(device, cpu, 2), FakeD3D12DescriptorKind::kConstantBufferView},
      {"cpu 3 (between slots)", Cpu(device, cpu, 3), FakeD3D12DescriptorKind::kNone},
      {"visible 6 (copied)", Cpu(device, visible, 6), FakeD3D12DescriptorKind::kShaderResourceView},
      {"visible 7 (copied)", Cpu(device, visible, 7), FakeD3D12DescriptorKind::kConstantBufferView},
      {"sampler 1", Cpu(device, samplers, 1), FakeD3D12DescriptorKind::kSampler},
  };
  for (const Slot& slot : slots) {
    SCOPED_TRACE(slot.name);
    const FakeD3D12Descriptor* descriptor = device->DescriptorAt(slot.handle);
    // Holds for the unwritten slots too; the kind tells them apart, not a null pointer.
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->kind, slot.kind);
  }
  EXPECT_EQ(device->DescriptorAt(between), nullptr);
  // A copied slot carries the content of its source, here the resource pointer and the buffer
  // address, and not just its kind.
  EXPECT_EQ(device->DescriptorAt(Cpu(device, visible, 6))->resource, texture);
  EXPECT_EQ(device->DescriptorAt(Cpu(device, visible, 7))->constant_buffer.BufferLocation,
            0x100010000ull);
  // The GPU handle of a shader-visible slot reaches the same descriptor;
  // a non-visible heap has none.
  EXPECT_EQ(device->DescriptorAt(Gpu(device, visible, 6)), device->DescriptorAt(Cpu(device, visible, 6)));
  // Passes the address of a valid CPU slot as a GPU handle. The fake must not resolve it, since
  // that heap has no GPU handles.
  D3D12_GPU_DESCRIPTOR_HANDLE as_gpu = {Cpu(device, cpu, 1).ptr};
  EXPECT_EQ(device->DescriptorAt(as_gpu), nullptr);
  // The refused render-target heap is not on the list; the three that were made are.
  EXPECT_EQ(device->descriptor_heaps().size(), 3u);
  for (ID3D12Pageable* object : std::initializer_list<ID3D12Pageable*>{texture, cpu, visible, samplers}) {
    object->Release();
  }
  device->Release();
}

// Checks that created objects keep deep copies of their input, that failed creations leave no
// entry in the device's lists, and that those lists follow creation order, on which the at(0) and
// at(1) lookups depend.
TEST(FakeD3D12DeviceObjects, PipelinesRootSignaturesAndAllocatorsKeepWhatTheyWereMadeFrom) {
  auto* device = new FakeD3D12Device();
  // Arbitrary bytes after a four-letter tag. The fake must take them and hand back exactly the
  // same ones.
  const std::vector<std::uint8_t> blob = {'D', 'X', 'B', 'C', 1, 2, 3};
  ID3D12RootSignature* root_signature = nullptr;
  ASSERT_EQ(device->CreateRootSignature(0, blob.data(), blob.size(), __uuidof(ID3D12RootSignature),
                                        reinterpret_cast<void**>(&root_signature)),
            S_OK);
  EXPECT_EQ(device->root_signatures().at(0)->bytecode(), blob);
  // Starts out non-null, so the check after the call proves that a refused creation clears the
  // output pointer and does not merely leave it alone.
  ID3D12RootSignature* refused = root_signature;
  EXPECT_EQ(device->CreateRootSignature(0, nullptr, 0, __uuidof(ID3D12RootSignature),
                                        reinterpret_cast<void**>(&refused)),
            E_INVALIDARG);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(device->root_signatures().size(), 1u);

  // The shaders and input layout are the pipeline's own copies.
  ID3D12PipelineState* pipeline = nullptr;
  {
    std::vector<std::uint8_t> vertex = {1, 2, 3, 4}, pixel = {5, 6};
    std::string semantic = "POSITION";
    D3D12_INPUT_ELEMENT_DESC element = {semantic.c_str(), 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0,
                                        D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
    D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
    desc.pRootSignature = root_signature;
    desc.VS = {vertex.data(), vertex.size()};
    desc.PS = {pixel.data(), pixel.size()};
    desc.InputLayout = {&element, 1};
    desc.NumRenderTargets = 1;
    desc.RTVFormats[0] = DXGI_FORMAT_B8G8R8A8_UNORM;
    // Makes the first of the two attempts below fail with the given code. The second uses the same
    // description and succeeds, so a set failure does not stick.
    device->FailCall("CreateGraphicsPipelineState", 1, E_OUTOFMEMORY);
    EXPECT_EQ(device->CreateGraphicsPipelineState(&desc, __uuidof(ID3D12PipelineState),
                                                  reinterpret_cast<void**>(&pipeline)),
              E_OUTOFMEMORY);
    EXPECT_EQ(pipeline, nullptr);
    ASSERT_EQ(device->CreateGraphicsPipelineState(&desc, __uuidof(ID3D12PipelineState),
                                                  reinterpret_cast<void**>(&pipeline)),
              S_OK);
    // Overwrites the sources with the same number of bytes before they go out of scope. A pipeline
    // that had kept the pointers could not pass the checks on the shader bytes and semantic name
    // below.
    vertex.assign(4, 0);
    semantic = "XXXXXXXX";
  }
  // The injected failure added no entry, so the successful attempt is the first pipeline.
  const FakeD3D12PipelineState* made = device->pipelines().at(0);
  EXPECT_FALSE(made->is_compute());
  EXPECT_EQ(made->root_signature(), root_signature);
  const auto* vertex = static_cast<const std::uint8_t*>(made->graphics().VS.pShaderBytecode);
  EXPECT_EQ(std::vector<std::uint8_t>(vertex, vertex + made->graphics().VS.BytecodeLength),
            (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(made->graphics().PS.BytecodeLength, 2u);
  // A stage that the description left out stays null in the copy.
  EXPECT_EQ(made->graphics().GS.pShaderBytecode, nullptr);
  EXPECT_STREQ(made->graphics().InputLayout.pInputElementDescs[0].SemanticName, "POSITION");
  EXPECT_EQ(made->graphics().RTVFormats[0], DXGI_FORMAT_B8G8R8A8_UNORM);

  const std::uint8_t compute_code[] = {9, 9, 9};
  D3D12_COMPUTE_PIPELINE_STATE_DESC compute = {};
  compute.pRootSignature = root_signature;
  ID3D12PipelineState* compute_pipeline = nullptr;
  EXPECT_EQ(device->CreateComputePipelineState(&compute, __uuidof(ID3D12PipelineState),
                                               reinterpret_cast<void**>(&compute_pipeline)),
            E_INVALIDARG)
      << "no shader";
  // The same description is accepted once it has a shader, so the shader was the sole reason for
  // the refusal above.
  compute.CS = {compute_code, sizeof(compute_code)};
  ASSERT_EQ(device->CreateComputePipelineState(&compute, __uuidof(ID3D12PipelineState),
                                               reinterpret_cast<void**>(&compute_pipeline)),
            S_OK);
  // Graphics and compute pipelines share one list, so the compute one comes second.
  EXPECT_TRUE(device->pipelines().at(1)->is_compute());
  EXPECT_EQ(device->pipelines().at(1)->compute().CS.BytecodeLength, 3u);

  ID3D12CommandAllocator* allocator = nullptr;
  ASSERT_EQ(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                           __uuidof(ID3D12CommandAllocator),
                                           reinterpret_cast<void**>(&allocator)),
            S_OK);
  EXPECT_EQ(allocator->Reset(), S_OK);
  EXPECT_EQ(allocator->Reset(), S_OK);
  EXPECT_EQ(device->allocators().at(0)->resets(), 2u);
  EXPECT_EQ(allocator->SetName(L"frame 0"), S_OK);
  // The name is set as a wide string and read back as a narrow one.
  EXPECT_EQ(device->allocators().at(0)->name(), "frame 0");
  // The device keeps a reference to each object until it goes.
  EXPECT_EQ(allocator->Release(), 1u);
  EXPECT_EQ(compute_pipeline->Release(), 1u);
  EXPECT_EQ(pipeline->Release(), 1u);
  // Both pipelines still exist here, held by the device, so a remaining count of 1 also shows that
  // they add no reference of their own to the root signature.
  EXPECT_EQ(root_signature->Release(), 1u);
  device->Release();
}

// Results go in through the fake heaps' setters, and the recorded resolves copy them into a
// readback buffer when the list is executed. The device and queue come with the provider, so the
// test does not release them itself.
TEST(FakeD3D12DeviceObjects, ResolveQueryDataCopiesTheResultsTheTestSet) {
  FakeD3D12DeviceCaps caps;
  caps.timestamp_frequency = 19200000;
  FakeD3D12Provider made = CreateFakeD3D12Provider(caps);
  ASSERT_NE(made.provider, nullptr);
  FakeD3D12Device* device = made.device;
  UINT64 frequency = 0;
  ASSERT_EQ(made.provider->GetDirectQueue()->GetTimestampFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 19200000u);

  const D3D12_QUERY_HEAP_DESC timestamps_desc = {D3D12_QUERY_HEAP_TYPE_TIMESTAMP, 4, 0};
  const D3D12_QUERY_HEAP_DESC statistics_desc = {D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS, 2, 0};
  ID3D12QueryHeap* timestamps = nullptr;
  ID3D12QueryHeap* statistics = nullptr;
  ASSERT_EQ(device->CreateQueryHeap(&timestamps_desc, __uuidof(ID3D12QueryHeap),
                                    reinterpret_cast<void**>(&timestamps)),
            S_OK);
  ASSERT_EQ(device->CreateQueryHeap(&statistics_desc, __uuidof(ID3D12QueryHeap),
                                    reinterpret_cast<void**>(&statistics)),
            S_OK);
  // The interface pointers record the resolves; these fake objects, found by creation order, are
  // where the test puts the results.
  FakeD3D12QueryHeap* fake_timestamps = device->query_heaps().at(0);
  FakeD3D12QueryHeap* fake_statistics = device->query_heaps().at(1);
  // Sets slots 1 and 2 and leaves slot 0 unset, which must later resolve to 0.
  EXPECT_TRUE(fake_timestamps->SetValue(1, 1000));
  EXPECT_TRUE(fake_timestamps->SetValue(2, 2500));
  EXPECT_FALSE(fake_timestamps->SetValue(4, 1)) << "past the heap";
  D3D12_QUERY_DATA_PIPELINE_STATISTICS numbers = {};
  numbers.IAVertices = 3;
  numbers.PSInvocations = 77;
  // The size goes with the data because results differ by heap type: a timestamp is one 8-byte
  // number, while pipeline statistics are a structure of several counters.
  EXPECT_TRUE(fake_statistics->SetResult(1, &numbers, sizeof(numbers)));
  EXPECT_FALSE(fake_statistics->SetValue(0, 1)) << "a statistics result is not 8 bytes";

  ID3D12Resource* readback = Committed(device, D3D12_HEAP_TYPE_READBACK, Buffer(512, {}),
                                       D3D12_RESOURCE_STATE_COPY_DEST);
  ID3D12GraphicsCommandList* list = nullptr;
  ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, nullptr, nullptr,
                                      __uuidof(ID3D12GraphicsCommandList),
                                      reinterpret_cast<void**>(&list)),
            S_OK);
  // Three results from slot 0 on, written at byte 8. They fill words 1 to 3 with 0, 1000 and 2500,
  // while word 0 before them and word 4 after them must stay 0.
  list->ResolveQueryData(timestamps, D3D12_QUERY_TYPE_TIMESTAMP, 0, 3, readback, 8);
  list->ResolveQueryData(statistics, D3D12_QUERY_TYPE_PIPELINE_STATISTICS, 1, 1, readback, 256);
  // Past the heap, or past the buffer: nothing.
  list->ResolveQueryData(timestamps, D3D12_QUERY_TYPE_TIMESTAMP, 3, 2, readback, 0);
  // Four 8-byte results at 496 would end at 528, past the buffer's 512 bytes. The whole call must
  // be dropped: had the part that fits been written, the word at 504 would read 1000.
  list->ResolveQueryData(timestamps, D3D12_QUERY_TYPE_TIMESTAMP, 0, 4, readback, 496);
  ID3D12CommandList* lists[] = {list};
  made.queue->ExecuteCommandLists(1, lists);
  // The readback buffer is the only resource this test creates, and its memory is read straight
  // from the fake without mapping it.
  const std::uint8_t* bytes = device->resources().at(0)->memory();
  ASSERT_NE(bytes, nullptr);
  std::uint64_t words[5];
  std::memcpy(words, bytes, sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 1000u);
  EXPECT_EQ(words[3], 2500u);
  EXPECT_EQ(words[4], 0u);
  D3D12_QUERY_DATA_PIPELINE_STATISTICS read;
  std::memcpy(&read, bytes + 256, sizeof(read));
  EXPECT_EQ(read.IAVertices, 3u);
  EXPECT_EQ(read.PSInvocations, 77u);
  std::uint64_t tail[2];
  std::memcpy(tail, bytes + 496, sizeof(tail));
  EXPECT_EQ(tail[0], 0u);
  EXPECT_EQ(tail[1], 0u);
  list->Release();
  readback->Release();
  timestamps->Release();
  statistics->Release();
}

// Sets the removal data in the device's caps, then reads it back through the Direct3D interface as
// the linked nodes an application would get.
TEST(FakeD3D12DeviceObjects, RemovedDeviceDataIsWhatTheTestSet) {
  auto* device = new FakeD3D12Device();
  ID3D12DeviceRemovedExtendedData* data = nullptr;
  EXPECT_EQ(device->QueryInterface(__uuidof(ID3D12DeviceRemovedExtendedData),
                                   reinterpret_cast<void**>(&data)),
            E_NOINTERFACE)
      << "not unless the test turns it on";
  EXPECT_EQ(data, nullptr);

  // The literal does not fit a signed 32-bit value, hence the cast to HRESULT. Its top bit marks
  // it as a failure code.
  constexpr HRESULT kPageFault = static_cast<HRESULT>(0x887A0005);
  // A reference to the caps of the live device, so changes made after creation show in later
  // calls, as the second QueryInterface proves.
  FakeD3D12DeviceCaps& caps = device->caps();
  caps.removed_reason = kPageFault;
  caps.removed_extended_data = true;
  // Three operations with a last breadcrumb value of 1: one had completed, so the draw at index 1
  // is the first that had not.
  caps.breadcrumbs.push_back({"frame list", "direct queue", nullptr, nullptr,
                              {D3D12_AUTO_BREADCRUMB_OP_RESOURCEBARRIER,
                               D3D12_AUTO_BREADCRUMB_OP_DRAWINSTANCED,
                               D3D12_AUTO_BREADCRUMB_OP_COPYTEXTUREREGION},
                              1});
  caps.breadcrumbs.push_back({"", "", nullptr, nullptr, {D3D12_AUTO_BREADCRUMB_OP_DISPATCH}, 0});
  caps.page_fault_address = 0x123450000ull;
  caps.page_fault_existing = {{"shared memory", D3D12_DRED_ALLOCATION_TYPE_RESOURCE}};
  // The order matters: the nodes are linked in it, and the check on the second freed node expects
  // the descriptor heap there.
  caps.page_fault_freed = {{"old target", D3D12_DRED_ALLOCATION_TYPE_RESOURCE},
                           {"old heap", D3D12_DRED_ALLOCATION_TYPE_DESCRIPTOR_HEAP}};
  ASSERT_EQ(device->QueryInterface(__uuidof(ID3D12DeviceRemovedExtendedData),
                                   reinterpret_cast<void**>(&data)),
            S_OK);
  EXPECT_EQ(device->GetDeviceRemovedReason(), kPageFault);

  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT breadcrumbs = {};
  ASSERT_EQ(data->GetAutoBreadcrumbsOutput(&breadcrumbs), S_OK);
  // Nodes come in the order the breadcrumbs were added, and the last one's next pointer is null.
  const D3D12_AUTO_BREADCRUMB_NODE* node = breadcrumbs.pHeadAutoBreadcrumbNode;
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->pCommandListDebugNameA, "frame list");
  ASSERT_NE(node->pCommandQueueDebugNameW, nullptr);
  // Names given as narrow strings are offered in wide form too; comparing the first character is
  // enough to show the conversion.
  EXPECT_EQ(node->pCommandQueueDebugNameW[0], WCHAR('d'));
  // Fatal on purpose, as the history is indexed below and its length is known just from this
  // count.
  ASSERT_EQ(node->BreadcrumbCount, 3u);
  EXPECT_EQ(*node->pLastBreadcrumbValue, 1u);
  EXPECT_EQ(node->pCommandHistory[1], D3D12_AUTO_BREADCRUMB_OP_DRAWINSTANCED);
  node = node->pNext;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->pCommandListDebugNameA, nullptr);
  EXPECT_EQ(node->pCommandHistory[0], D3D12_AUTO_BREADCRUMB_OP_DISPATCH);
  EXPECT_EQ(node->pNext, nullptr);

  D3D12_DRED_PAGE_FAULT_OUTPUT fault = {};
  ASSERT_EQ(data->GetPageFaultAllocationOutput(&fault), S_OK);
  EXPECT_EQ(fault.PageFaultVA, 0x123450000ull);
  ASSERT_NE(fault.pHeadExistingAllocationNode, nullptr);
  EXPECT_STREQ(fault.pHeadExistingAllocationNode->ObjectNameA, "shared memory");
  EXPECT_EQ(fault.pHeadExistingAllocationNode->pNext, nullptr);
  ASSERT_NE(fault.pHeadRecentFreedAllocationNode, nullptr);
  ASSERT_NE(fault.pHeadRecentFreedAllocationNode->pNext, nullptr);
  EXPECT_EQ(fault.pHeadRecentFreedAllocationNode->pNext->AllocationType,
            D3D12_DRED_ALLOCATION_TYPE_DESCRIPTOR_HEAP);
  // The data interface is counted with the device.
  EXPECT_EQ(data->Release(), 1u);
  // The successful query added a reference to the device itself. Releasing the data interface
  // brings the count back to 1, and this call then ends the device, which also shows that the
  // refused query took no reference.
  EXPECT_EQ(device->Release(), 0u);
}

// Checks that the provider hands out the very device and queue the test can inspect, and that its
// capability getters answer from the caps given at creation.
TEST(FakeD3D12DeviceObjects, AProviderOverANewFakeDeviceReportsItsCaps) {
  FakeD3D12DeviceCaps caps;
  caps.resource_binding_tier = 2;
  caps.rasterizer_ordered_views = true;
  caps.options7 = true;
  FakeD3D12Provider made = CreateFakeD3D12Provider(caps, 0x8086);
  ASSERT_NE(made.provider, nullptr);
  ASSERT_NE(made.device, nullptr);
  EXPECT_EQ(made.provider->GetDevice(), made.device);
  EXPECT_EQ(made.provider->GetDirectQueue(), made.queue);
  EXPECT_EQ(made.provider->GetAdapterVendorID(), 0x8086u);
  EXPECT_EQ(made.provider->GetResourceBindingTier(), 2u);
  EXPECT_TRUE(made.provider->AreRasterizerOrderedViewsSupported());
  // The value of D3D12_HEAP_FLAG_CREATE_NOT_ZEROED, expected here with options7 turned on in the
  // caps.
  EXPECT_EQ(static_cast<std::uint32_t>(made.provider->GetHeapFlagCreateNotZeroed()), 0x1000u);
  EXPECT_EQ(static_cast<ID3D12CommandQueue*>(made.queue)->GetDesc().Type, D3D12_COMMAND_LIST_TYPE_DIRECT);
  // The queue's waits and signals are recorded, and complete nothing.
  ID3D12Fence* fence = nullptr;
  ASSERT_EQ(made.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                     reinterpret_cast<void**>(&fence)),
            S_OK);
  // Returns at once although the fence stands at 0 and the wait asks for 3. The signal to 4 does
  // not move the fence either, so the completed value is still 0 below.
  EXPECT_EQ(made.queue->Wait(fence, 3), S_OK);
  EXPECT_EQ(made.queue->Signal(fence, 4), S_OK);
  ASSERT_EQ(made.queue->waits().size(), 1u);
  EXPECT_EQ(made.queue->waits()[0].value, 3u);
  EXPECT_EQ(fence->GetCompletedValue(), 0u);
  fence->Release();
}

// Builds a new provider for each case and checks that the four tool entry points are either all
// there or all null. Where they are there, it calls the capture, disassembly and DXC ones.
TEST(FakeD3D12DeviceObjects, ToolStandInsComeWithTheProviderWhenAsked) {
  struct Case {
    const char* name;
    FakeD3D12Tools tools;
  };
  const Case cases[] = {{"without", FakeD3D12Tools::kNone}, {"with", FakeD3D12Tools::kPresent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeD3D12Provider made = CreateFakeD3D12Provider({}, 0x10DE, c.tools);
    ASSERT_NE(made.provider, nullptr);
    const bool present = c.tools == FakeD3D12Tools::kPresent;
    EXPECT_EQ(made.provider->GetGraphicsAnalysis() != nullptr, present);
    EXPECT_EQ(made.provider->GetD3DDisassembleFunction() != nullptr, present);
    EXPECT_EQ(made.provider->GetDxcCreateInstanceFunction() != nullptr, present);
    EXPECT_EQ(made.provider->GetDxbcConverterCreateInstanceFunction() != nullptr, present);
    // Without the tools the pointers are null, so the calls below must be skipped.
    if (!present) continue;
    made.provider->GetGraphicsAnalysis()->BeginCapture();
    made.provider->GetGraphicsAnalysis()->EndCapture();
    EXPECT_EQ(made.graphics_analysis->begun(), 1u);
    EXPECT_EQ(made.graphics_analysis->ended(), 1u);

    // The content plays no part; the expected text reports just the size, 12.
    const std::uint8_t code[12] = {};
    ID3DBlob* text = nullptr;
    ASSERT_EQ(made.provider->GetD3DDisassembleFunction()(code, sizeof(code), 0, nullptr, &text),
              S_OK);
    ASSERT_NE(text, nullptr);
    // Uses the blob's own size, so a terminating zero counted in the blob would fail the
    // comparison.
    EXPECT_EQ(std::string(static_cast<const char*>(text->GetBufferPointer()),
                          text->GetBufferSize()),
              "disassembly of 12 bytes");
    // The caller held the only reference. The pointer is then reused as the output of the refused
    // call, of which just the return code is checked.
    EXPECT_EQ(text->Release(), 0u);
    EXPECT_EQ(made.provider->GetD3DDisassembleFunction()(nullptr, 0, 0, nullptr, &text),
              E_INVALIDARG);

    // The list of classes asked for is reached through a free function, not through the provider.
    // Taking it here discards earlier requests, so the count of 1 below belongs to the call in
    // between.
    TakeFakeDxcClassesAsked();
    const GUID compiler_class = {0x73e22d93, 0xe6ce, 0x47f3, {1, 2, 3, 4, 5, 6, 7, 8}};
    IUnknown* object = nullptr;
    ASSERT_EQ(made.provider->GetDxcCreateInstanceFunction()(compiler_class, __uuidof(IUnknown),
                                                            reinterpret_cast<void**>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Release(), 0u);
    const std::vector<GUID> asked = TakeFakeDxcClassesAsked();
    ASSERT_EQ(asked.size(), 1u);
    // A GUID is 16 bytes with no padding, so comparing the raw bytes compares the whole value.
    EXPECT_EQ(std::memcmp(&asked[0], &compiler_class, sizeof(GUID)), 0);
  }
}

}  // namespace
}  // namespace qel::test
