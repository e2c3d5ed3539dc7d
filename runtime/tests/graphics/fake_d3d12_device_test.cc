// The fake Direct3D 12 device of the test support: it must agree with
// vkd3d where both can answer, and do what tests script where vkd3d cannot.

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "../ui/d3d12/d3d12_test_fixture.h"
#include "qel/core/wait_handle.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::test {
namespace {

// The exemption handed to the base fixture matters in the boxed copy case: each mip is written
// whole and then in part, with no barrier between the two writes. The tests that need no real
// device use plain TEST instead.
class FakeD3D12DeviceTest : public D3D12Test {
 protected:
  FakeD3D12DeviceTest()
      : D3D12Test(SynchronizationValidationExemption{
            "the copy cases write one subresource twice in a row, which Direct3D 12 does "
            "without a barrier and vkd3d 1.2 records without one of its own"}) {}
};

// Serves buffers as well as textures. Direct3D 12 wants a buffer described with an unknown format
// and with height, depth and mips of 1, so callers pass just those. Fields not set here stay zero
// from the initialiser: default alignment, no flags, sample quality 0.
D3D12_RESOURCE_DESC TextureDesc(D3D12_RESOURCE_DIMENSION dimension, DXGI_FORMAT format,
                                std::uint64_t width, std::uint32_t height,
                                std::uint16_t depth_or_array_size, std::uint16_t mips) {
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = dimension;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = depth_or_array_size;
  desc.MipLevels = mips;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  // A buffer is valid only with the row-major layout, while a texture leaves its layout to the
  // device.
  desc.Layout = dimension == D3D12_RESOURCE_DIMENSION_BUFFER ? D3D12_TEXTURE_LAYOUT_ROW_MAJOR
                                                             : D3D12_TEXTURE_LAYOUT_UNKNOWN;
  return desc;
}

// Both sides get the same description and arguments, and what vkd3d answers is the expectation. No
// numbers are written down here, so a new case needs only a description and a subresource range.
TEST_F(FakeD3D12DeviceTest, FootprintsAgreeWithVkd3d) {
  struct Case {
    const char* name;
    D3D12_RESOURCE_DESC desc;
    // A subresource index is mip + slice * mips. In the array case, with two mips, index 2 is mip
    // 0 of slice 1, and the count of 4 runs to index 5, the last mip of slice 2.
    UINT first;
    UINT count;
    UINT64 base_offset;
  };
  // The shapes aim at rounding. The 5x3 chain shrinks to 2x1 and 1x1, the 3D depths go 5, 2, 1,
  // and the 12x8 BC1 texture has mips of 6x4 and 3x2 that do not fill whole 4x4 blocks. The wide
  // R32 rows hold 400 bytes, which the 256-byte pitch alignment raises to 512.
  const Case cases[] = {
      {"buffer", TextureDesc(D3D12_RESOURCE_DIMENSION_BUFFER, DXGI_FORMAT_UNKNOWN, 1000, 1, 1, 1),
       0, 1, 0},
      {"2D mip chain", TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE2D,
                                   DXGI_FORMAT_R8G8B8A8_UNORM, 5, 3, 1, 3),
       0, 3, 0},
      {"2D array, from slice 1", TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE2D,
                                             DXGI_FORMAT_R16G16B16A16_FLOAT, 4, 4, 3, 2),
       2, 4, 0},
      {"3D", TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE3D, DXGI_FORMAT_R8_UNORM, 8, 4, 5, 3), 0,
       3, 0},
      {"BC1 with a partial block", TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE2D,
                                               DXGI_FORMAT_BC1_UNORM, 12, 8, 1, 3),
       0, 3, 0},
      {"BC3 at an offset", TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE2D, DXGI_FORMAT_BC3_UNORM,
                                       16, 16, 1, 5),
       1, 4, 1024},
      {"wide R32", TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE2D, DXGI_FORMAT_R32_FLOAT, 100, 2,
                               1, 1),
       0, 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> real(c.count), fake(c.count);
    std::vector<UINT> real_rows(c.count), fake_rows(c.count);
    // Fixed arrays of eight, unlike the vectors around them, so a case may not ask for more than
    // eight subresources.
    UINT64 real_sizes[8] = {}, fake_sizes[8] = {};
    // Has to stand before the two calls, which write c.count entries into the size arrays.
    ASSERT_LE(c.count, 8u);
    UINT64 real_total = 0, fake_total = 0;
    device()->GetCopyableFootprints(&c.desc, c.first, c.count, c.base_offset, real.data(),
                                    real_rows.data(), real_sizes, &real_total);
    // A static function working from the description alone, so no fake device has to be created
    // for the comparison.
    FakeD3D12Device::Footprints(c.desc, c.first, c.count, c.base_offset, fake.data(),
                                fake_rows.data(), fake_sizes, &fake_total);
    // The total covers the whole range asked for, so it is compared once and not per subresource.
    EXPECT_EQ(fake_total, real_total);
    for (UINT i = 0; i < c.count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fake[i].Offset, real[i].Offset);
      EXPECT_EQ(fake[i].Footprint.Format, real[i].Footprint.Format);
      EXPECT_EQ(fake[i].Footprint.Width, real[i].Footprint.Width);
      EXPECT_EQ(fake[i].Footprint.Height, real[i].Footprint.Height);
      EXPECT_EQ(fake[i].Footprint.Depth, real[i].Footprint.Depth);
      EXPECT_EQ(fake[i].Footprint.RowPitch, real[i].Footprint.RowPitch);
      // Rows are counted in blocks for BC formats: an 8-texel-high BC1 mip has 2 rows.
      EXPECT_EQ(fake_rows[i], real_rows[i]);
      // The unpadded length of a row, as opposed to RowPitch: 400 against 512 in the wide R32
      // case.
      EXPECT_EQ(fake_sizes[i], real_sizes[i]);
    }
  }
}

// The same copies on vkd3d and on the fake: an upload buffer of a byte
// pattern, an 8x4 RGBA8 texture of two mips and a readback buffer.
struct CopyScene {
  // Each pointer owns one reference, which ReleaseScene gives back. They start null so that it can
  // tell what was never created.
  ID3D12Resource* upload = nullptr;
  ID3D12Resource* texture = nullptr;
  ID3D12Resource* readback = nullptr;
};

// The scene's texture has a single slice, so the index is simply the mip level.
D3D12_TEXTURE_COPY_LOCATION Subresource(ID3D12Resource* texture, UINT index) {
  D3D12_TEXTURE_COPY_LOCATION location = {};
  location.pResource = texture;
  location.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  location.SubresourceIndex = index;
  return location;
}

D3D12_TEXTURE_COPY_LOCATION Placed(ID3D12Resource* buffer, UINT64 offset, UINT width,
                                   UINT height) {
  D3D12_TEXTURE_COPY_LOCATION location = {};
  location.pResource = buffer;
  location.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  location.PlacedFootprint.Offset = offset;
  // Depth 1 and a row pitch of 256, the smallest that Direct3D 12 allows. A row of 8 RGBA8 texels
  // fills 32 of those bytes, and the next row starts 256 bytes further on.
  location.PlacedFootprint.Footprint = {DXGI_FORMAT_R8G8B8A8_UNORM, width, height, 1, 256};
  return location;
}

void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  // Moves both mips of the scene's texture at once. The state in before has to be the one the
  // resource is really in, as set at its creation or by the last transition.
  barrier.Transition = {resource, D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES, before, after};
  list->ResourceBarrier(1, &barrier);
}

// CopyTextureRegion with its locations by value.
void CopyTexture(ID3D12GraphicsCommandList* list, const D3D12_TEXTURE_COPY_LOCATION& destination,
                 UINT x, UINT y, const D3D12_TEXTURE_COPY_LOCATION& source,
                 const D3D12_BOX* box = nullptr) {
  // The 0 is the destination z, as the scene has no 3D texture. A null box copies the whole
  // source. The references may bind to temporaries, since those live until the call returns.
  list->CopyTextureRegion(&destination, x, y, 0, &source, box);
}

// Takes any ID3D12Device, so the real and the fake scene are built by the same calls. The checks
// are EXPECT because ASSERT cannot be used in a function that returns a value.
CopyScene MakeCopyScene(ID3D12Device* device) {
  CopyScene scene;
  D3D12_HEAP_PROPERTIES heap = {};
  // 8192 bytes hold each placement that the cases use. The furthest starts at 6144 and has two
  // rows of 16 bytes, so it ends at 6144 + 256 + 16 = 6416.
  const D3D12_RESOURCE_DESC buffer =
      TextureDesc(D3D12_RESOURCE_DIMENSION_BUFFER, DXGI_FORMAT_UNKNOWN, 8192, 1, 1, 1);
  // Direct3D 12 ties the initial state to the heap type: upload resources start as GENERIC_READ,
  // readback ones as COPY_DEST.
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer,
                                            D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&scene.upload)),
            S_OK);
  heap.Type = D3D12_HEAP_TYPE_READBACK;
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer,
                                            D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&scene.readback)),
            S_OK);
  // The texture starts as COPY_DEST, so the first copies into it need no barrier. The transition
  // in fill_and_read names this state as its before state.
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  const D3D12_RESOURCE_DESC texture =
      TextureDesc(D3D12_RESOURCE_DIMENSION_TEXTURE2D, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 4, 1, 2);
  EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &texture,
                                            D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&scene.texture)),
            S_OK);
  void* mapping = nullptr;
  EXPECT_EQ(scene.upload->Map(0, nullptr, &mapping), S_OK);
  // The cast keeps the low eight bits: byte 0 is 3, byte 36 is 255 and byte 37 wraps from 262 to
  // 6. The pattern depends on nothing but the index, so both devices start from equal data.
  for (int i = 0; i < 8192; ++i) static_cast<std::uint8_t*>(mapping)[i] = std::uint8_t(i * 7 + 3);
  scene.upload->Unmap(0, nullptr);
  return scene;
}

// Returns a copy of the readback buffer, which outlives the unmapping and the scene's release. The
// copies into the buffer must have finished before this is called.
std::vector<std::uint8_t> ReadScene(const CopyScene& scene) {
  void* mapping = nullptr;
  // Declares to the device which bytes the CPU is going to read, here the whole buffer.
  const D3D12_RANGE range = {0, 8192};
  EXPECT_EQ(scene.readback->Map(0, &range, &mapping), S_OK);
  std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(mapping),
                                  static_cast<std::uint8_t*>(mapping) + 8192);
  scene.readback->Unmap(0, nullptr);
  return bytes;
}

// Drops the references but leaves the pointers in place, so a scene is released once and not used
// afterwards.
void ReleaseScene(CopyScene& scene) {
  for (ID3D12Resource* resource : {scene.upload, scene.texture, scene.readback}) {
    if (resource) resource->Release();
  }
}

// Each case is recorded twice through the same function, first on vkd3d, whose bytes become the
// expectation, and then on the fake.
TEST_F(FakeD3D12DeviceTest, CopiesAgreeWithVkd3d) {
  struct Case {
    const char* name;
    // Must work only through the list and the scene it is given, since it runs against two
    // different devices.
    std::function<void(ID3D12GraphicsCommandList*, const CopyScene&)> record;
    // The readback bytes that the case defines: (offset, size) ranges.
    std::vector<std::pair<std::size_t, std::size_t>> compared;
  };
  // Both mips filled from the upload buffer, then read back into rows of
  // 256 bytes: mip 0 at 0 (8 texels wide), mip 1 at 2048 (4 wide).
  auto fill_and_read = [](ID3D12GraphicsCommandList* list, const CopyScene& scene,
                          const std::function<void()>& between) {
    // The whole mips are filled first, so that boxes copied by the between step land on known
    // texels and the texels around them stay defined.
    CopyTexture(list, Subresource(scene.texture, 0), 0, 0, Placed(scene.upload, 0, 8, 4), nullptr);
    CopyTexture(list, Subresource(scene.texture, 1), 0, 0, Placed(scene.upload, 4096, 4, 2), nullptr);
    // Runs while the texture is still in COPY_DEST, so extra copies into it need no transition. An
    // empty function skips the step.
    if (between) between();
    // Reading the texture back needs the COPY_SOURCE state. Nothing may write to the texture after
    // this point.
    Transition(list, scene.texture, D3D12_RESOURCE_STATE_COPY_DEST,
               D3D12_RESOURCE_STATE_COPY_SOURCE);
    CopyTexture(list, Placed(scene.readback, 0, 8, 4), 0, 0, Subresource(scene.texture, 0), nullptr);
    CopyTexture(list, Placed(scene.readback, 2048, 4, 2), 0, 0, Subresource(scene.texture, 1), nullptr);
  };
  // Only the texels of each row are compared, not the padding up to the 256-byte pitch, which no
  // copy defines. Mip 0 gives 32 bytes at 0, 256, 512 and 768, mip 1 gives 16 bytes at 2048 and
  // 2304.
  std::vector<std::pair<std::size_t, std::size_t>> texture_rows;
  for (std::size_t row = 0; row < 4; ++row) texture_rows.emplace_back(256 * row, 32);
  for (std::size_t row = 0; row < 2; ++row) texture_rows.emplace_back(2048 + 256 * row, 16);
  const Case cases[] = {
      {"buffer region",
       [](ID3D12GraphicsCommandList* list, const CopyScene& scene) {
         // The offsets differ, so mixing up source and destination shows. Readback byte 100 must
         // be upload byte 20, which is 20 * 7 + 3 = 143.
         list->CopyBufferRegion(scene.readback, 100, scene.upload, 20, 300);
       },
       {{100, 300}}},
      {"texture both ways without a box",
       [&](ID3D12GraphicsCommandList* list, const CopyScene& scene) {
         fill_and_read(list, scene, nullptr);
       },
       texture_rows},
      {"a box into the texture at an offset",
       [&](ID3D12GraphicsCommandList* list, const CopyScene& scene) {
         fill_and_read(list, scene, [&] {
           // Left, top, front, then right, bottom, back, with the far edges exclusive: 3x2 texels
           // starting at (1, 1). The first one lies at 1024 + 256 + 4 = 1284 in the upload buffer,
           // and they land on x 4 to 6, y 1 to 2 of mip 0.
           const D3D12_BOX box = {1, 1, 0, 4, 3, 1};
           CopyTexture(list, Subresource(scene.texture, 0), 4, 1, Placed(scene.upload, 1024, 8, 4), &box);
           // Two texels of one row, put at (2, 1) in the 4x2 mip, so they fill its last row up to
           // the right edge. They are read back from byte 2048 + 256 + 8 = 2312.
           const D3D12_BOX small = {0, 0, 0, 2, 1, 1};
           CopyTexture(list, Subresource(scene.texture, 1), 2, 1, Placed(scene.upload, 6144, 4, 2), &small);
         });
       },
       texture_rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyScene real = MakeCopyScene(device());
    // The buffer is read right after this, so the commands have to be finished when RunCommands
    // returns.
    RunCommands([&](ID3D12GraphicsCommandList* list) { c.record(list, real); });
    const std::vector<std::uint8_t> expected = ReadScene(real);
    ReleaseScene(real);

    // Reference counted like any COM object: it starts with one reference and goes away through
    // Release, never through delete.
    auto* fake_device = new FakeD3D12Device();
    ID3D12CommandQueue* fake_queue = nullptr;
    const D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    ASSERT_EQ(fake_device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                              reinterpret_cast<void**>(&fake_queue)),
              S_OK);
    ID3D12GraphicsCommandList* fake_list = nullptr;
    ASSERT_EQ(fake_device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, nullptr, nullptr,
                                             __uuidof(ID3D12GraphicsCommandList),
                                             reinterpret_cast<void**>(&fake_list)),
              S_OK);
    CopyScene fake = MakeCopyScene(fake_device);
    c.record(fake_list, fake);
    ID3D12CommandList* lists[] = {fake_list};
    // No fence is waited on before ReadScene, so the fake has to carry out the recorded copies
    // within this call.
    fake_queue->ExecuteCommandLists(1, lists);
    const std::vector<std::uint8_t> actual = ReadScene(fake);
    // Bytes outside these ranges are left out, because the case never writes them and the two
    // devices need not agree there.
    for (const auto& [offset, size] : c.compared) {
      SCOPED_TRACE(testing::Message() << "bytes " << offset << " + " << size);
      EXPECT_EQ(std::vector<std::uint8_t>(actual.begin() + offset, actual.begin() + offset + size),
                std::vector<std::uint8_t>(expected.begin() + offset,
                                          expected.begin() + offset + size));
    }
    ReleaseScene(fake);
    fake_list->Release();
    fake_queue->Release();
    // The device goes last, after the scene, the list and the queue that were created from it.
    fake_device->Release();
  }
}

// Follows one fence from its initial value of 2 through both ways of advancing it: Complete called
// by the test, and a wait request that completes itself unless the test has switched that off.
TEST(FakeD3D12Device, FenceValuesCompleteOnlyAsTheTestSaysOrWhenWaitedOn) {
  auto* device = new FakeD3D12Device();
  ID3D12Fence* fence = nullptr;
  ASSERT_EQ(device->CreateFence(2, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence),
                                reinterpret_cast<void**>(&fence)),
            S_OK);
  // The same fence object seen through its test interface. It is a borrowed pointer, valid as long
  // as the device or the test holds a reference.
  FakeD3D12Fence* fake = device->fences().at(0);
  EXPECT_EQ(fence->GetCompletedValue(), 2u);
  fake->Complete(3);
  EXPECT_EQ(fence->GetCompletedValue(), 3u);
  // A lower value is ignored, so the fence stays at 3.
  fake->Complete(1);  // never backwards
  EXPECT_EQ(fence->GetCompletedValue(), 3u);

  // Asking to be woken at a value completes it, and is recorded.
  std::unique_ptr<thread::Event> event = thread::Event::CreateManualResetEvent(false);
  ASSERT_EQ(fence->SetEventOnCompletion(5, ui::d3d12::layer::EventHandle(*event)), S_OK);
  EXPECT_EQ(fence->GetCompletedValue(), 5u);
  // A timeout of zero polls the event, so a failure shows as a wrong result and not as a hang.
  EXPECT_EQ(thread::Wait(event.get(), false, std::chrono::milliseconds(0)),
            thread::WaitResult::kSuccess);
  // Unless the test holds it back: then only Complete sets the event.
  fake->set_complete_when_waited(false);
  // A manual-reset event stays set after a successful wait. Without the reset, the signal from
  // value 5 would be taken for one from value 7 below.
  event->Reset();
  ASSERT_EQ(fence->SetEventOnCompletion(7, ui::d3d12::layer::EventHandle(*event)), S_OK);
  // The request for 7 is pending: neither the completed value nor the event has moved.
  EXPECT_EQ(fence->GetCompletedValue(), 5u);
  EXPECT_EQ(thread::Wait(event.get(), false, std::chrono::milliseconds(0)),
            thread::WaitResult::kTimeout);
  fake->Complete(7);
  EXPECT_EQ(thread::Wait(event.get(), false, std::chrono::milliseconds(0)),
            thread::WaitResult::kSuccess);
  // The held-back request is listed too, and at the time it was made with its own value. The
  // values 3 and 1 passed to Complete are not wait requests and do not appear.
  EXPECT_EQ(fake->woken_at(), (std::vector<std::uint64_t>{5, 7}));
  EXPECT_EQ(fence->Release(), 1u);  // the device keeps its own
  device->Release();
}

// The failure count runs per method name and starts at 1, and the failure happens once: with 2
// asked for, the first and third creations succeed.
TEST(FakeD3D12Device, TheNthCallFailsOnRequest) {
  auto* device = new FakeD3D12Device();
  device->FailCall("CreateCommittedResource", 2, E_OUTOFMEMORY);
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  const D3D12_RESOURCE_DESC desc =
      TextureDesc(D3D12_RESOURCE_DIMENSION_BUFFER, DXGI_FORMAT_UNKNOWN, 256, 1, 1, 1);
  const HRESULT expected[] = {S_OK, E_OUTOFMEMORY, S_OK};
  for (HRESULT result : expected) {
    SCOPED_TRACE(result);
    ID3D12Resource* resource = nullptr;
    EXPECT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc,
                                              D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                              __uuidof(ID3D12Resource),
                                              reinterpret_cast<void**>(&resource)),
              result);
    // The pointer starts null for each call, so this shows that the failing one hands out no
    // resource.
    EXPECT_EQ(resource != nullptr, result == S_OK);
    if (resource) resource->Release();
  }
  // Two, not three: the failed call adds no entry. The entries also stay after the caller has
  // released its reference, so the list shows what was created, not what is still in use.
  EXPECT_EQ(device->resources().size(), 2u);
  // The failed call is recorded as well, and asking for the failure is not.
  EXPECT_EQ(device->calls(), (std::vector<std::string>(3, "CreateCommittedResource")));
  // With recording off the two queries below still run but leave the list at its three entries.
  device->set_recording(false);
  device->GetNodeCount();
  device->GetDeviceRemovedReason();
  EXPECT_EQ(device->calls().size(), 3u);
  device->Release();
}

// Host memory appears at the first Map. Until then a resource has a size and no storage.
TEST(FakeD3D12Device, ResourcesAreHostMemoryTouchedOnlyWhenUsed) {
  auto* device = new FakeD3D12Device();
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  // An untouched 2 GB reservation costs nothing.
  const D3D12_RESOURCE_DESC huge =
      TextureDesc(D3D12_RESOURCE_DIMENSION_BUFFER, DXGI_FORMAT_UNKNOWN, 2ull << 30, 1, 1, 1);
  // With no output pointer Direct3D 12 answers S_FALSE and returns no object. The fake still keeps
  // the resource, so the test can reach it through resources().
  ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &huge,
                                            D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                            __uuidof(ID3D12Resource), nullptr),
            S_FALSE);
  EXPECT_EQ(device->resources().at(0)->memory(), nullptr);
  EXPECT_EQ(device->resources().at(0)->size(), 2ull << 30);

  const D3D12_RESOURCE_DESC small =
      TextureDesc(D3D12_RESOURCE_DIMENSION_BUFFER, DXGI_FORMAT_UNKNOWN, 4096, 1, 1, 1);
  ID3D12Resource* buffer = nullptr;
  ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &small,
                                            D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&buffer)),
            S_OK);
  void* mapping = nullptr;
  // This call brings the memory into being, and the pointer returned is the one memory() reports
  // from then on.
  ASSERT_EQ(buffer->Map(0, nullptr, &mapping), S_OK);
  ASSERT_NE(mapping, nullptr);
  // The last byte of 4096, so the access also covers the end of the buffer.
  EXPECT_EQ(static_cast<std::uint8_t*>(mapping)[4095], 0u) << "zeroed";
  // Index 1, because the huge buffer holds index 0.
  EXPECT_EQ(device->resources().at(1)->memory(), mapping);
  // Buffers have their own addresses, 64 KiB apart at least.
  const D3D12_GPU_VIRTUAL_ADDRESS address = buffer->GetGPUVirtualAddress();
  EXPECT_NE(address, 0u);
  EXPECT_EQ(address % 65536, 0u);
  EXPECT_EQ(buffer->GetDesc().Width, 4096u);
  // Default-heap memory has no CPU address.
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* local = nullptr;
  ASSERT_EQ(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &small,
                                            D3D12_RESOURCE_STATE_COMMON, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&local)),
            S_OK);
  // The failure depends on the heap type alone, as the same description could be mapped on the
  // upload heap.
  EXPECT_EQ(local->Map(0, nullptr, &mapping), E_INVALIDARG);
  local->Release();
  buffer->Release();
  device->Release();
}

// The values in caps() are set first and then asked for through the ordinary Direct3D 12 calls, to
// show that each one reaches the field where a caller looks for it.
TEST(FakeD3D12Device, AnswersWhatTheTestSet) {
  auto* device = new FakeD3D12Device();
  device->caps().resource_binding_tier = 2;
  device->caps().rasterizer_ordered_views = true;
  device->caps().ps_specified_stencil_reference = true;
  device->caps().tiled_resources_tier = 3;
  device->caps().virtual_address_bits_per_resource = 38;
  // 4 is left out on purpose for the loop below, which asks for it as an unsupported count.
  device->caps().sample_counts = {1, 2, 8};
  // The literal does not fit a signed 32-bit HRESULT, hence the cast. It turns negative, which
  // marks a failure.
  constexpr HRESULT kDeviceHung = static_cast<HRESULT>(0x887A0006);
  // A removed device still answers feature queries here: the checks below expect S_OK with this
  // reason in place.
  device->caps().removed_reason = kDeviceHung;
  D3D12_FEATURE_DATA_D3D12_OPTIONS options = {};
  ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_D3D12_OPTIONS, &options, sizeof(options)),
            S_OK);
  EXPECT_EQ(options.ResourceBindingTier, D3D12_RESOURCE_BINDING_TIER_2);
  EXPECT_TRUE(options.ROVsSupported);
  EXPECT_TRUE(options.PSSpecifiedStencilRefSupported);
  EXPECT_EQ(options.TiledResourcesTier, D3D12_TILED_RESOURCES_TIER_3);
  EXPECT_EQ(options.MaxGPUVirtualAddressBitsPerResource, 38u);
  for (UINT count : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(count);
    // The format and sample count are inputs. The last field is the output, so its 0 is only a
    // starting value.
    D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels = {DXGI_FORMAT_R8G8B8A8_UNORM, count,
                                                            D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE,
                                                            0};
    ASSERT_EQ(device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS, &levels,
                                          sizeof(levels)),
              S_OK);
    // An unsupported count is no error: the call succeeds and reports zero quality levels.
    EXPECT_EQ(levels.NumQualityLevels, count == 4 ? 0u : 1u);
  }
  EXPECT_EQ(device->GetDeviceRemovedReason(), kDeviceHung);
  EXPECT_EQ(static_cast<ID3D12Device*>(device)->GetAdapterLuid().LowPart, 7u);
  // Command lists are recording ones.
  ID3D12GraphicsCommandList1* list = nullptr;
  ASSERT_EQ(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, nullptr, nullptr,
                                      __uuidof(ID3D12GraphicsCommandList1),
                                      reinterpret_cast<void**>(&list)),
            S_OK);
  list->DrawInstanced(3, 1, 0, 0);
  // The downcast relies on the fake device creating its lists as FakeD3D12CommandList.
  EXPECT_EQ(static_cast<FakeD3D12CommandList*>(list)->calls().at(0).name, "DrawInstanced");
  // Zero, unlike the fence above: the device keeps no reference to its command lists, so the
  // recorded calls must be read before this.
  EXPECT_EQ(list->Release(), 0u);
  device->Release();
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Builds a provider on a fake device and checks that its getters return the caps of the case, so
// the two sets of caps must differ for a stuck getter to show.
TEST(FakeD3D12Device, AProviderOverItReportsWhatTheTestSet) {
  struct Case {
    const char* name;
    FakeD3D12DeviceCaps caps;
    std::uint32_t vendor;
  };
  FakeD3D12DeviceCaps capable;
  capable.resource_binding_tier = 3;
  capable.tiled_resources_tier = 2;
  capable.rasterizer_ordered_views = true;
  capable.ps_specified_stencil_reference = true;
  capable.virtual_address_bits_per_resource = 44;
  capable.programmable_sample_positions_tier = 2;
  capable.unaligned_block_textures = true;
  capable.options7 = true;
  // Only two fields are set, the rest keep the defaults of FakeD3D12DeviceCaps.
  FakeD3D12DeviceCaps plain;
  plain.resource_binding_tier = 1;
  plain.virtual_address_bits_per_resource = 31;
  const Case cases[] = {{"capable", capable, 0x8086}, {"plain", plain, 0x10DE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* device = new FakeD3D12Device();
    // Set before the provider is created, so that anything it asks while starting up already gets
    // these answers.
    device->caps() = c.caps;
    ID3D12CommandQueue* queue = nullptr;
    const D3D12_COMMAND_QUEUE_DESC queue_desc = {};
    ASSERT_EQ(device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue),
                                         reinterpret_cast<void**>(&queue)),
              S_OK);
    std::unique_ptr<ui::d3d12::D3D12Provider> provider =
        ui::d3d12::D3D12Provider::CreateOverDevice(device, queue, c.vendor);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->GetDevice(), device);
    EXPECT_EQ(provider->GetDirectQueue(), queue);
    // The device and queue were handed in ready made, so there is no factory to report.
    EXPECT_EQ(provider->GetDXGIFactory(), nullptr);
    EXPECT_EQ(provider->GetAdapterVendorID(), c.vendor);
    EXPECT_EQ(provider->GetResourceBindingTier(), c.caps.resource_binding_tier);
    EXPECT_EQ(provider->GetTiledResourcesTier(), c.caps.tiled_resources_tier);
    EXPECT_EQ(provider->AreRasterizerOrderedViewsSupported(), c.caps.rasterizer_ordered_views);
    EXPECT_EQ(provider->IsPSSpecifiedStencilReferenceSupported(),
              c.caps.ps_specified_stencil_reference);
    EXPECT_EQ(provider->GetVirtualAddressBitsPerResource(),
              c.caps.virtual_address_bits_per_resource);
    EXPECT_EQ(provider->GetProgrammableSamplePositionsTier(),
              c.caps.programmable_sample_positions_tier);
    EXPECT_EQ(provider->AreUnalignedBlockTexturesSupported(), c.caps.unaligned_block_textures);
    // 0x1000 is the Direct3D 12 heap flag for memory that is not zeroed. It is offered only when
    // the device answers the OPTIONS7 query.
    EXPECT_EQ(static_cast<std::uint32_t>(provider->GetHeapFlagCreateNotZeroed()),
              c.caps.options7 ? 0x1000u : 0u);
    // The descriptor sizes are the fake's own and the same in both cases.
    EXPECT_EQ(provider->GetRTVDescriptorSize(), 32u);
    EXPECT_EQ(provider->GetSamplerDescriptorSize(), 16u);
    // Has to come before the two releases, since a reference still held by the provider would keep
    // their counts above zero.
    provider.reset();
    // The provider gave its references back.
    EXPECT_EQ(queue->Release(), 0u);
    EXPECT_EQ(device->Release(), 0u);
  }
}

}  // namespace
}  // namespace qel::test
