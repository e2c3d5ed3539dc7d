// The Direct3D 12 native device on vkd3d: resources, views and their
// descriptors, deferred release, and the frame begin's maintenance.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "native_rhi_d3d12_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/vulkan_stand_in.h"

namespace qel::test {
namespace {

namespace d3d12 = graphics::d3d12;
namespace internal = graphics::d3d12::internal;

using NativeRhiD3D12DeviceTest = NativeRhiD3D12Test;

// Shared description of a small render target. While the descriptor heap has room, a texture made
// from it takes one render target descriptor, which is what the tests that count descriptors or
// watch references rely on.
nrhi::TextureDesc RenderTargetDesc() {
  nrhi::TextureDesc desc;
  desc.width = 4;
  desc.height = 4;
  desc.format = nrhi::Format::RGBA8_UNORM;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  desc.initial_state = nrhi::ResourceState::kRenderTarget;
  return desc;
}

// The device keeps pace with the processor's numbering: a fresh one is in submission 1 with 0
// completed, and one EndSubmission moves the pair to 2 and 1. Later tests derive their release
// points from this start.
TEST_F(NativeRhiD3D12DeviceTest, ReportsItselfAndTheProcessorsSubmissions) {
  EXPECT_EQ(device_->GetBackend(), nrhi::Backend::kD3D12);
  EXPECT_EQ(device_->GetCurrentSubmission(), 1u);
  EXPECT_EQ(device_->GetCompletedSubmission(), 0u);
  ASSERT_TRUE(processor_->EndSubmission());
  EXPECT_EQ(device_->GetCurrentSubmission(), 2u);
  EXPECT_EQ(device_->GetCompletedSubmission(), 1u);
  // The factory's adapter was found for the memory report.
  EXPECT_TRUE(internal::GetNativeRhiCounts(device_).has_adapter);
}

TEST_F(NativeRhiD3D12DeviceTest, UploadBuffersMapToOnePointerAndMapAgainAfterUnmap) {
  nrhi::BufferDesc desc;
  desc.size = 256;
  desc.memory = nrhi::MemoryKind::kUpload;
  nrhi::Buffer* upload = device_->CreateBuffer(desc);
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->GetSize(), 256u);
  void* first = device_->MapBuffer(upload);
  ASSERT_NE(first, nullptr);
  // Mapping a mapped buffer gives the same pointer and doesn't nest, so the single unmap below is
  // enough to undo both calls.
  EXPECT_EQ(device_->MapBuffer(upload), first);
  std::memset(first, 0x5A, 256);
  device_->UnmapBuffer(upload);
  device_->UnmapBuffer(upload);  // unmapped already: nothing
  // The new mapping must show the bytes written through the old one. The pointer itself is not
  // compared with `first`, only the first and last byte of the 256.
  auto* again = static_cast<std::uint8_t*>(device_->MapBuffer(upload));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 0x5A);
  EXPECT_EQ(again[255], 0x5A);

  // The description is reused with only the memory kind changed, so the size stays 256 for the
  // readback and device-local buffers too.
  desc.memory = nrhi::MemoryKind::kReadback;
  nrhi::Buffer* readback = device_->CreateBuffer(desc);
  ASSERT_NE(readback, nullptr);
  EXPECT_NE(device_->MapBuffer(readback), nullptr);
  D3D12_RESOURCE_DESC readback_desc = d3d12::GetNativeRhiD3D12Resource(readback)->GetDesc();
  EXPECT_EQ(readback_desc.Dimension, D3D12_RESOURCE_DIMENSION_BUFFER);
  // For a buffer, Direct3D 12 carries the byte size in Width.
  EXPECT_EQ(readback_desc.Width, 256u);

  desc.memory = nrhi::MemoryKind::kDeviceLocal;
  nrhi::Buffer* local = device_->CreateBuffer(desc);
  ASSERT_NE(local, nullptr);
  // Device-local memory has no CPU address. The map answers null, and callers have to check for
  // it.
  EXPECT_EQ(device_->MapBuffer(local), nullptr);

  device_->DestroyBuffer(upload);
  device_->DestroyBuffer(readback);
  device_->DestroyBuffer(local);
  // Destroying null is accepted, so cleanup code needs no check of its own.
  device_->DestroyBuffer(nullptr);
}

TEST_F(NativeRhiD3D12DeviceTest, FailedCreationsLogAndReturnNull) {
  LogCapture log;
  nrhi::BufferDesc buffer;
  // A size of zero is refused before any resource exists, and the byte count appears in the logged
  // line.
  buffer.size = 0;
  buffer.memory = nrhi::MemoryKind::kUpload;
  EXPECT_EQ(device_->CreateBuffer(buffer), nullptr);
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: buffer creation failed (0 bytes)"), 1);

  // Descriptions the driver would crash on, or that Direct3D 12 refuses.
  struct Case {
    const char* name;
    // The kind is a raw number so that the table can hold 3, which names no kind. The values
    // follow the order of these fields: kind, width, height, depth, mips, samples.
    std::uint32_t kind, width, height, depth, mips, samples;
    nrhi::Format format;
    // The logged line carries only width, height and the format's number. Cases that fail for
    // their mips, samples, depth or kind therefore share the text "(4x4 fmt 1)".
    const char* line;
  };
  // The limits are probed just past their edge where there is one. 16385 is one above Direct3D
  // 12's largest 2D texture side of 16384, and an 8x8 texture has four levels (8, 4, 2, 1), so
  // five mips are one too many.
  const Case cases[] = {
      {"zero width", 0, 0, 4, 1, 1, 1, nrhi::Format::RGBA8_UNORM, "(0x4 fmt 1)"},
      {"zero height", 0, 4, 0, 1, 1, 1, nrhi::Format::RGBA8_UNORM, "(4x0 fmt 1)"},
      {"too wide", 0, 16385, 4, 1, 1, 1, nrhi::Format::RGBA8_UNORM, "(16385x4 fmt 1)"},
      {"no format", 0, 4, 4, 1, 1, 1, nrhi::Format::NONE, "(4x4 fmt 0)"},
      {"format past the table", 0, 4, 4, 1, 1, 1, nrhi::Format(20), "(4x4 fmt 20)"},
      {"no mips", 0, 4, 4, 1, 0, 1, nrhi::Format::RGBA8_UNORM, "(4x4 fmt 1)"},
      {"more mips than the chain", 0, 8, 8, 1, 5, 1, nrhi::Format::RGBA8_UNORM, "(8x8 fmt 1)"},
      {"no samples", 0, 4, 4, 1, 1, 0, nrhi::Format::RGBA8_UNORM, "(4x4 fmt 1)"},
      {"3 samples", 0, 4, 4, 1, 1, 3, nrhi::Format::RGBA8_UNORM, "(4x4 fmt 1)"},
      {"3D of depth 0", 2, 4, 4, 0, 1, 1, nrhi::Format::RGBA8_UNORM, "(4x4 fmt 1)"},
      {"non-square cube", 1, 8, 4, 1, 1, 1, nrhi::Format::RGBA8_UNORM, "(8x4 fmt 1)"},
      {"unknown kind", 3, 4, 4, 1, 1, 1, nrhi::Format::RGBA8_UNORM, "(4x4 fmt 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the counts would add up across cases: "no mips" and "no samples" log the same
    // text, and the second would find two lines instead of one.
    log.Clear();
    nrhi::TextureDesc texture;
    texture.kind = c.kind;
    texture.width = c.width;
    texture.height = c.height;
    texture.depth = c.depth;
    texture.mip_count = c.mips;
    texture.sample_count = c.samples;
    texture.format = c.format;
    EXPECT_EQ(device_->CreateTexture(texture), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        std::string("nrhi-d3d12: texture creation failed ") + c.line),
              1);
  }

  // The device stays usable.
  nrhi::TextureDesc texture;
  texture.width = 4;
  texture.height = 4;
  // Three levels are the complete chain of a 4x4 texture (4, 2, 1), so this also shows that the
  // mip limit itself is accepted.
  texture.mip_count = 3;
  texture.format = nrhi::Format::RGBA8_UNORM;
  nrhi::Texture* made = device_->CreateTexture(texture);
  ASSERT_NE(made, nullptr);
  device_->DestroyTexture(made);
}

TEST_F(NativeRhiD3D12DeviceTest, TextureKindsGiveTheirDimensionsAndSlices) {
  struct Case {
    const char* name;
    std::uint32_t kind;
    // The requested depth counts only for 3D textures. The 2D case asks for 7 and must still get
    // an array size of 1, the cube gets its 6 faces whatever is asked, and the 3D case keeps its
    // 5.
    std::uint32_t depth;
    nrhi::Format format;
    std::uint32_t usage;
    D3D12_RESOURCE_DIMENSION dimension;
    std::uint32_t depth_or_array_size;
    // The format the resource itself is created with. Depth differs from the rest: it is typeless,
    // because a resource typed D32_FLOAT could not also be viewed as R32_FLOAT for reading.
    DXGI_FORMAT resource_format;
  };
  const Case cases[] = {
      {"2D", nrhi::TextureDesc::kKind2D, 7, nrhi::Format::RGBA8_UNORM, 0,
       D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1, DXGI_FORMAT_R8G8B8A8_UNORM},
      {"cube", nrhi::TextureDesc::kKindCube, 1, nrhi::Format::RGBA16_FLOAT, 0,
       D3D12_RESOURCE_DIMENSION_TEXTURE2D, 6, DXGI_FORMAT_R16G16B16A16_FLOAT},
      {"3D", nrhi::TextureDesc::kKind3D, 5, nrhi::Format::R8_UNORM, 0,
       D3D12_RESOURCE_DIMENSION_TEXTURE3D, 5, DXGI_FORMAT_R8_UNORM},
      {"depth", nrhi::TextureDesc::kKind2D, 1, nrhi::Format::D32_FLOAT,
       nrhi::TextureDesc::kUsageDepthStencil, D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1,
       DXGI_FORMAT_R32_TYPELESS},
      {"BC1", nrhi::TextureDesc::kKind2D, 1, nrhi::Format::BC1_UNORM, 0,
       D3D12_RESOURCE_DIMENSION_TEXTURE2D, 1, DXGI_FORMAT_BC1_UNORM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nrhi::TextureDesc desc;
    desc.kind = c.kind;
    desc.width = 8;
    desc.height = 8;
    desc.depth = c.depth;
    desc.mip_count = 2;
    desc.format = c.format;
    desc.usage = c.usage;
    // A depth texture starts in the depth-write state. The other cases keep the description's
    // default state.
    if (c.usage & nrhi::TextureDesc::kUsageDepthStencil) {
      desc.initial_state = nrhi::ResourceState::kDepthWrite;
    }
    nrhi::Texture* texture = device_->CreateTexture(desc);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetWidth(), 8u);
    EXPECT_EQ(texture->GetHeight(), 8u);
    EXPECT_EQ(texture->GetFormat(), c.format);
    D3D12_RESOURCE_DESC resource = d3d12::GetNativeRhiD3D12Resource(texture)->GetDesc();
    EXPECT_EQ(resource.Dimension, c.dimension);
    EXPECT_EQ(resource.DepthOrArraySize, c.depth_or_array_size);
    EXPECT_EQ(resource.MipLevels, 2u);
    EXPECT_EQ(resource.Format, c.resource_format);
    const bool depth = (c.usage & nrhi::TextureDesc::kUsageDepthStencil) != 0;
    // The usage flags decide which descriptors a texture takes: only the depth case may have a
    // depth-stencil index. No case asks for render target usage, hence the -1 on the next line for
    // all of them.
    EXPECT_EQ(internal::GetDepthStencilDescriptorIndex(texture) >= 0, depth);
    EXPECT_EQ(internal::GetRenderTargetDescriptorIndex(texture), -1);
    // A view of the texture's own format; depth is read as R32_FLOAT.
    nrhi::TextureViewDesc view_desc;
    // The view kind is chosen to match the texture's: a cube gets a cube view, a 3D texture a 3D
    // view, and the 2D, depth and BC1 cases a 2D view.
    view_desc.kind = c.kind == nrhi::TextureDesc::kKindCube ? nrhi::TextureViewDesc::kKindCube
                     : c.kind == nrhi::TextureDesc::kKind3D ? nrhi::TextureViewDesc::kKind3D
                                                            : nrhi::TextureViewDesc::kKind2D;
    nrhi::TextureView* view = device_->CreateTextureView(texture, view_desc);
    EXPECT_NE(view, nullptr);
    device_->DestroyTextureView(view);
    device_->DestroyTexture(texture);
  }
}

// An unsupported count is halved with integer division until a supported one is reached. 16 goes
// to 8 and then 4, while 3 goes straight to 1 and never up to 4. A request for 0 is answered with
// 1, so the result is a usable count in every case here.
TEST_F(NativeRhiD3D12DeviceTest, SampleCountsHalveUntilTheDeviceSupportsThem) {
  // lavapipe: 1 and 4 samples.
  struct Case {
    nrhi::Format format;
    std::uint32_t requested;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {nrhi::Format::RGBA8_UNORM, 8, 4}, {nrhi::Format::RGBA8_UNORM, 4, 4},
      {nrhi::Format::RGBA8_UNORM, 3, 1}, {nrhi::Format::RGBA8_UNORM, 2, 1},
      {nrhi::Format::RGBA8_UNORM, 1, 1}, {nrhi::Format::RGBA8_UNORM, 0, 1},
      {nrhi::Format::D32_FLOAT, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<std::uint32_t>(c.format)
                                    << " requested " << c.requested);
    EXPECT_EQ(device_->GetSupportedSampleCount(c.format, c.requested), c.expected);
  }
}

TEST_F(NativeRhiD3D12DeviceTest, StagingViewHeapExhaustsAt16384AndReusesAfterCompletion) {
  nrhi::TextureDesc desc;
  desc.format = nrhi::Format::RGBA8_UNORM;
  nrhi::Texture* texture = device_->CreateTexture(desc);
  ASSERT_NE(texture, nullptr);
  std::vector<nrhi::TextureView*> views;
  views.reserve(16384);
  // One texture is enough to fill the heap, since every view takes a staging descriptor of its
  // own. Creation number 16384 must still succeed.
  for (int i = 0; i < 16384; ++i) {
    nrhi::TextureView* view = device_->CreateTextureView(texture, {});
    ASSERT_NE(view, nullptr) << i;
    views.push_back(view);
  }
  LogCapture log;
  // The next view finds no free descriptor: the call returns null and logs once, and the views
  // already made stay valid.
  EXPECT_EQ(device_->CreateTextureView(texture, {}), nullptr);
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: staging view heap exhausted"), 1);

  // The index is read before the view is destroyed, because the pointer must not be used
  // afterwards.
  const std::int32_t freed = internal::GetStagingDescriptorIndex(views[100]);
  // Destroying a view doesn't free its descriptor at once. The view waits for a frame begin to
  // take it up, and the descriptor then waits for submissions that might still use it.
  device_->DestroyTextureView(views[100]);
  ID3D12Resource* output = CreateOutputResource(8, 8);
  ASSERT_NE(output, nullptr);
  nrhi::Texture* output_texture = nullptr;
  // Dissolved at this frame begin, retired with submission 1, not yet free.
  BeginFrame(output, 8, 8, &output_texture);
  EXPECT_EQ(device_->CreateTextureView(texture, {}), nullptr);
  // Submission 1 completed: not yet past it.
  ASSERT_TRUE(processor_->EndSubmission());
  // Completed is now 1 and the descriptor was retired with submission 1. The number has to be
  // passed, not just reached, so the heap still counts as full.
  BeginFrame(output, 8, 8, &output_texture);
  EXPECT_EQ(device_->CreateTextureView(texture, {}), nullptr);
  ASSERT_TRUE(processor_->EndSubmission());
  // Completed is now 2, which is past 1, and this frame begin returns the descriptor to the heap.
  BeginFrame(output, 8, 8, &output_texture);
  nrhi::TextureView* reused = device_->CreateTextureView(texture, {});
  ASSERT_NE(reused, nullptr);
  // Every other descriptor is still held by a live view, so the only one that can be handed out is
  // the one given back.
  EXPECT_EQ(internal::GetStagingDescriptorIndex(reused), freed);
  // The new view takes the destroyed one's place in the list, so the loop below destroys each live
  // view once and never the old pointer again.
  views[100] = reused;
  for (nrhi::TextureView* view : views) device_->DestroyTextureView(view);
  device_->DestroyTexture(texture);
  output->Release();
}

TEST_F(NativeRhiD3D12DeviceTest, SixtyFourTargetDescriptorsLeaveTheNextTargetWithout) {
  ID3D12Resource* output = CreateOutputResource(8, 8);
  ASSERT_NE(output, nullptr);
  nrhi::Texture* output_texture = nullptr;
  ASSERT_NE(BeginFrame(output, 8, 8, &output_texture), nullptr);
  // The output texture holds one of the 64.
  EXPECT_GE(internal::GetRenderTargetDescriptorIndex(output_texture), 0);
  std::vector<nrhi::Texture*> targets;
  // 63 targets and the output texture's own descriptor make 64, which fills the render target heap
  // exactly.
  for (int i = 0; i < 63; ++i) {
    nrhi::Texture* target = device_->CreateTexture(RenderTargetDesc());
    ASSERT_NE(target, nullptr);
    EXPECT_GE(internal::GetRenderTargetDescriptorIndex(target), 0) << i;
    targets.push_back(target);
  }
  // Running out of target descriptors doesn't fail the creation, unlike the staging heap for
  // views. The texture exists with an index of -1, so code that binds a target has to look at the
  // index.
  nrhi::Texture* without = device_->CreateTexture(RenderTargetDesc());
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(internal::GetRenderTargetDescriptorIndex(without), -1);

  // A destroyed target's descriptor comes back once its submission has
  // completed and a frame begin has seen it.
  const std::int32_t freed = internal::GetRenderTargetDescriptorIndex(targets[5]);
  device_->DestroyTexture(targets[5]);
  // Taken out of the list so that the cleanup loop doesn't destroy it a second time.
  targets.erase(targets.begin() + 5);
  // No submission has completed since the target was destroyed, so this frame begin must leave its
  // descriptor in use.
  BeginFrame(output, 8, 8, &output_texture);
  nrhi::Texture* still_without = device_->CreateTexture(RenderTargetDesc());
  EXPECT_EQ(internal::GetRenderTargetDescriptorIndex(still_without), -1);
  ASSERT_TRUE(processor_->EndSubmission());
  ASSERT_TRUE(processor_->EndSubmission());
  // The target was given up in submission 1, and two ends bring the completed number to 2. This is
  // the first frame begin that may hand the descriptor back.
  BeginFrame(output, 8, 8, &output_texture);
  nrhi::Texture* with = device_->CreateTexture(RenderTargetDesc());
  // Only the freed descriptor is available, so the index must match. `still_without` doesn't gain
  // one afterwards: a texture gets its descriptor when it is created or not at all.
  EXPECT_EQ(internal::GetRenderTargetDescriptorIndex(with), freed);
  for (nrhi::Texture* target : targets) device_->DestroyTexture(target);
  for (nrhi::Texture* target : {without, still_without, with}) device_->DestroyTexture(target);
  output->Release();
}

TEST_F(NativeRhiD3D12DeviceTest, DestroyedTexturesAreReleasedByTheWorkerAfterCompletion) {
  nrhi::Texture* texture = device_->CreateTexture(RenderTargetDesc());
  ASSERT_NE(texture, nullptr);
  ID3D12Resource* resource = d3d12::GetNativeRhiD3D12Resource(texture);
  resource->AddRef();  // the test's own, to watch the device's go
  // One reference is the device's and one the test's. The second keeps the resource alive, so its
  // count can still be read after the device has let go.
  ASSERT_EQ(ReferenceCount(resource), 2u);
  nrhi::BufferDesc buffer_desc;
  buffer_desc.size = 64;
  nrhi::Buffer* buffer = device_->CreateBuffer(buffer_desc);
  ASSERT_NE(buffer, nullptr);
  ID3D12Resource* buffer_resource = d3d12::GetNativeRhiD3D12Resource(buffer);
  buffer_resource->AddRef();

  device_->DestroyTexture(texture);
  device_->DestroyBuffer(buffer);
  // Both objects are queued as soon as they are destroyed, without a frame begin in between.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 2u);
  ID3D12Resource* output = CreateOutputResource(8, 8);
  ASSERT_NE(output, nullptr);
  nrhi::Texture* output_texture = nullptr;

  // Destroyed in submission 1: a completed number of 1 does not pass it.
  processor_->SetSubmissions(2, 1);
  BeginFrame(output, 8, 8, &output_texture);
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 2u);
  EXPECT_EQ(ReferenceCount(resource), 2u);
  EXPECT_EQ(ReferenceCount(buffer_resource), 2u);

  // With 2 completed, submission 1 is passed and the next frame begin takes both entries off the
  // queue.
  processor_->SetSubmissions(3, 2);
  BeginFrame(output, 8, 8, &output_texture);
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 0u);
  // The queue is empty already, but the release itself runs on the worker thread a little later.
  // The count has to be polled, as reading it once would race with the worker.
  EXPECT_TRUE(PollUntil([&] { return ReferenceCount(resource) == 1; }));
  EXPECT_TRUE(PollUntil([&] { return ReferenceCount(buffer_resource) == 1; }));
  DestroyDevice();
  // A result of 0 shows that the test held the last reference: the device neither leaked one nor
  // released one too many.
  EXPECT_EQ(resource->Release(), 0u);
  EXPECT_EQ(buffer_resource->Release(), 0u);
  output->Release();
}

TEST_F(NativeRhiD3D12DeviceTest, DeviceDestructionHandsEverythingOverAndJoinsTheWorker) {
  nrhi::Texture* texture = device_->CreateTexture(RenderTargetDesc());
  ASSERT_NE(texture, nullptr);
  ID3D12Resource* resource = d3d12::GetNativeRhiD3D12Resource(texture);
  resource->AddRef();
  nrhi::TextureView* view = device_->CreateTextureView(texture, {});
  ASSERT_NE(view, nullptr);
  ID3D12Resource* output = CreateOutputResource(8, 8);
  ASSERT_NE(output, nullptr);
  nrhi::Texture* output_texture = nullptr;
  // This gives the device an output texture to hold at destruction, next to the objects destroyed
  // below. It comes before those calls, so no frame begin has taken up the view or the texture
  // when the device goes.
  BeginFrame(output, 8, 8, &output_texture);
  EXPECT_EQ(ReferenceCount(output), 2u);  // the output texture's

  device_->DestroyTextureView(view);
  device_->DestroyTexture(texture);
  // No submission completed: only destruction lets them go, at once.
  d3d12::DestroyNativeRhiDevice(device_);
  // The device is gone, so the fixture's pointer must not keep pointing at it.
  device_ = nullptr;
  // Read once, without polling: destruction returns only after the worker has finished, so the
  // references must already be gone here.
  EXPECT_EQ(ReferenceCount(resource), 1u);
  EXPECT_EQ(ReferenceCount(output), 1u);
  EXPECT_EQ(resource->Release(), 0u);
  output->Release();
}

TEST_F(NativeRhiD3D12DeviceTest, DestroyingFromAnotherThreadIsSafe) {
  // The program's workers give resources back while the "GPU Commands"
  // thread begins frames.
  std::vector<nrhi::Texture*> textures;
  std::vector<nrhi::TextureView*> views;
  // Everything is created before the worker starts. From then on the two vectors are only read, so
  // they need no lock, and the calls under test are the ones that meet on the device.
  for (int i = 0; i < 32; ++i) {
    nrhi::TextureDesc desc;
    desc.format = nrhi::Format::RGBA8_UNORM;
    textures.push_back(device_->CreateTexture(desc));
    ASSERT_NE(textures.back(), nullptr);
    views.push_back(device_->CreateTextureView(textures.back(), {}));
    ASSERT_NE(views.back(), nullptr);
  }
  ID3D12Resource* output = CreateOutputResource(8, 8);
  ASSERT_NE(output, nullptr);
  std::thread worker([&] {
    for (int i = 0; i < 32; ++i) {
      // The view goes before the texture it looks at, as in the other tests.
      device_->DestroyTextureView(views[i]);
      device_->DestroyTexture(textures[i]);
      (void)device_->GetCurrentSubmission();
    }
  });
  nrhi::Texture* output_texture = nullptr;
  // Frame begins take up pending views and drain releases while the worker is still adding to
  // both, and each round ends a submission so that entries really do come due during the race.
  for (int frame = 0; frame < 20; ++frame) {
    BeginFrame(output, 8, 8, &output_texture);
    ASSERT_TRUE(processor_->EndSubmission());
  }
  // Joined before the last frame begins, so that nothing can be added after them and the counts
  // below are final.
  worker.join();
  // The last ones were given up in the current submission at the latest:
  // two more complete them.
  BeginFrame(output, 8, 8, &output_texture);
  ASSERT_TRUE(processor_->EndSubmission());
  ASSERT_TRUE(processor_->EndSubmission());
  BeginFrame(output, 8, 8, &output_texture);
  // Both must be zero: an entry lost or left behind by the two threads would show up as a
  // remaining view or release.
  const internal::NativeRhiCounts counts = internal::GetNativeRhiCounts(device_);
  EXPECT_EQ(counts.pending_views, 0u);
  EXPECT_EQ(counts.deferred_releases, 0u);
  output->Release();
}

// ---------------------------------------------------------------------------
// Frame begin.

TEST_F(NativeRhiD3D12DeviceTest, FrameBeginKeepsTheWrapperOfOneResourceAndSize) {
  ID3D12Resource* output = CreateOutputResource(16, 8);
  ASSERT_NE(output, nullptr);
  nrhi::Texture* first = nullptr;
  nrhi::Cmd* cmd = BeginFrame(output, 16, 8, &first);
  ASSERT_NE(cmd, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetWidth(), 16u);
  EXPECT_EQ(first->GetHeight(), 8u);
  EXPECT_EQ(first->GetFormat(), nrhi::Format::RGB10A2_UNORM);
  // The wrapper refers to the caller's resource itself, not to a copy, and holds a reference of
  // its own: the count of 2 below is the test's plus the wrapper's.
  EXPECT_EQ(d3d12::GetNativeRhiD3D12Resource(first), output);
  const std::int32_t descriptor = internal::GetRenderTargetDescriptorIndex(first);
  EXPECT_GE(descriptor, 0);
  EXPECT_EQ(ReferenceCount(output), 2u);

  nrhi::Texture* second = nullptr;
  EXPECT_EQ(BeginFrame(output, 16, 8, &second), cmd);
  // The same resource at the same size gives the same wrapper, with its descriptor and without a
  // further reference. Callers may keep using the texture from one frame to the next.
  EXPECT_EQ(second, first);
  EXPECT_EQ(internal::GetRenderTargetDescriptorIndex(second), descriptor);
  EXPECT_EQ(ReferenceCount(output), 2u);

  // A new size: a new wrapper; the old one's reference goes once its
  // submission has completed.
  nrhi::Texture* resized = nullptr;
  EXPECT_EQ(BeginFrame(output, 8, 8, &resized), cmd);
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(resized->GetWidth(), 8u);
  // Three references: the test's, the new wrapper's and that of the old wrapper, which waits for
  // its submission to complete.
  EXPECT_EQ(ReferenceCount(output), 3u);
  // The new wrapper replaces the old one under the same resource. The map doesn't grow with a
  // resize.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).output_textures, 1u);
  ASSERT_TRUE(processor_->EndSubmission());
  ASSERT_TRUE(processor_->EndSubmission());
  nrhi::Texture* again = nullptr;
  BeginFrame(output, 8, 8, &again);
  EXPECT_EQ(again, resized);
  // The old wrapper was retired in submission 1 and 2 have completed, so its reference goes. The
  // test's and the current wrapper's remain.
  EXPECT_TRUE(PollUntil([&] { return ReferenceCount(output) == 2; }));
  DestroyDevice();
  EXPECT_EQ(output->Release(), 0u);
}

TEST_F(NativeRhiD3D12DeviceTest, FrameBeginGivesOtherFormatsTheirNumbers) {
  struct Case {
    DXGI_FORMAT format;
    nrhi::Format expected;
  };
  // A format without a number of its own is reported as NONE, but the frame still begins and the
  // texture is made. NONE here is no sign of failure.
  const Case cases[] = {
      {DXGI_FORMAT_R8G8B8A8_UNORM, nrhi::Format::RGBA8_UNORM},
      {DXGI_FORMAT_R10G10B10A2_UNORM, nrhi::Format::RGB10A2_UNORM},
      {DXGI_FORMAT_B8G8R8A8_UNORM, nrhi::Format::NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    ID3D12Resource* output = CreateOutputResource(4, 4);
    ASSERT_NE(output, nullptr);
    nrhi::Texture* texture = nullptr;
    // Called directly because the fixture's BeginFrame takes no format.
    d3d12::NativeRhiBeginFrame(device_, output, c.format,
                               D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, 4, 4, &texture);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetFormat(), c.expected);
    output->Release();  // the device keeps its own until pruned or destroyed
  }
}

TEST_F(NativeRhiD3D12DeviceTest, SeventhOutputResourcePrunesTheMapToItself) {
  std::vector<ID3D12Resource*> outputs;
  // All seven are created up front and kept, so no address can be reused and pass for a resource
  // the device already knows.
  for (int i = 0; i < 7; ++i) {
    outputs.push_back(CreateOutputResource(4, 4));
    ASSERT_NE(outputs.back(), nullptr);
  }
  nrhi::Texture* texture = nullptr;
  for (int i = 0; i < 6; ++i) {
    BeginFrame(outputs[i], 4, 4, &texture);
    EXPECT_EQ(internal::GetNativeRhiCounts(device_).output_textures, std::size_t(i + 1));
  }
  // Up to six resources are kept side by side. The seventh drops all the earlier ones rather than
  // only the oldest, which leaves the map with the resource of the current frame.
  BeginFrame(outputs[6], 4, 4, &texture);
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).output_textures, 1u);
  EXPECT_EQ(d3d12::GetNativeRhiD3D12Resource(texture), outputs[6]);
  // The six dropped wrappers are queued like any destroyed texture, because the frame that last
  // used them may still be running.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 6u);
  ASSERT_TRUE(processor_->EndSubmission());
  ASSERT_TRUE(processor_->EndSubmission());
  BeginFrame(outputs[6], 4, 4, &texture);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(PollUntil([&] { return ReferenceCount(outputs[i]) == 1; })) << i;
  }
  // The resource in use keeps both references, the test's and its wrapper's.
  EXPECT_EQ(ReferenceCount(outputs[6]), 2u);
  DestroyDevice();
  for (ID3D12Resource* output : outputs) EXPECT_EQ(output->Release(), 0u);
}

TEST_F(NativeRhiD3D12DeviceTest, VideoMemoryIsReportedEvery600Frames) {
  // The stand-in adds VK_EXT_memory_budget to lavapipe, with its answer.
  StandInRealDeviceOverrides overrides;
  overrides.extra_extensions = {"VK_EXT_memory_budget"};
  overrides.heap_budgets = std::vector<VkDeviceSize>{VkDeviceSize(1536) << 20};
  // The odd 12345 bytes check the rounding: usage is cut down to whole megabytes, so the line must
  // say 300.
  overrides.heap_usages = {(VkDeviceSize(300) << 20) + 12345};
  VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
  ID3D12Resource* output = CreateOutputResource(4, 4);
  ASSERT_NE(output, nullptr);
  nrhi::TextureDesc desc;
  desc.format = nrhi::Format::RGBA8_UNORM;
  // No submission completes in this test, so the release stays queued through all the frames and
  // gives the report its "retired=1".
  device_->DestroyTexture(device_->CreateTexture(desc));  // one release still waiting
  nrhi::Texture* texture = nullptr;
  LogCapture log;
  BeginFrame(output, 4, 4, &texture);
  EXPECT_EQ(log.Count("nrhi-d3d12 mem:"), 0) << "frame 1";
  // Frames 2 to 599. One more begin makes the 600th, the first that may report.
  for (int frame = 2; frame < 600; ++frame) BeginFrame(output, 4, 4, &texture);
  EXPECT_EQ(log.Count("nrhi-d3d12 mem:"), 0) << "frame 599";
  BeginFrame(output, 4, 4, &texture);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "nrhi-d3d12 mem: local use=300MB budget=1536MB | nonlocal use=0MB "
                      "budget=0MB | retired=1"),
            1)
      << "frame 600";
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).frames, 600u);

  // Without the extension the adapter refuses and nothing is logged.
  VulkanStandIn::Get().SetRealDeviceOverrides({});
  log.Clear();
  // This range includes frame 1200, where the next report would be due, so the silence comes from
  // the refused query and not from the interval.
  for (int frame = 601; frame <= 1200; ++frame) BeginFrame(output, 4, 4, &texture);
  EXPECT_EQ(log.Count("nrhi-d3d12 mem:"), 0);
  output->Release();
}

// Frame maintenance is measured with three clock readings per frame begin.
std::deque<std::uint64_t> scripted_clock;
// Hands out the scripted readings in order, one per call, and 0 once they are used up, so a frame
// begin outside Frame still gets an answer.
std::uint64_t ScriptedClock() {
  if (scripted_clock.empty()) return 0;
  const std::uint64_t now = scripted_clock.front();
  scripted_clock.pop_front();
  return now;
}

// Replaces the device's clock with scripted readings, so that durations are exact and no test has
// to wait.
class NativeRhiD3D12MaintenanceTest : public NativeRhiD3D12Test {
 protected:
  void SetUp() override {
    NativeRhiD3D12Test::SetUp();
    internal::SetNativeRhiClock(&ScriptedClock);
  }
  void TearDown() override {
    // The clock is set without naming a device, so it would stay in place for the tests that
    // follow. It is taken out here before the readings are cleared.
    internal::SetNativeRhiClock(nullptr);
    scripted_clock.clear();
    NativeRhiD3D12Test::TearDown();
  }
  // A frame begin whose maintenance starts at `start` and takes `length`.
  void Frame(ID3D12Resource* output, std::uint64_t start, std::uint64_t length) {
    // The middle reading splits the time: the first half is reported as dissolve and the second as
    // drain. A length of 2000000 ns gives 1000us for each.
    scripted_clock = {start, start + length / 2, start + length};
    nrhi::Texture* texture = nullptr;
    BeginFrame(output, 4, 4, &texture);
    // Leftover readings would mean that the frame begin read the clock fewer than three times, and
    // the split above would no longer hold.
    EXPECT_TRUE(scripted_clock.empty());
  }
};

TEST_F(NativeRhiD3D12MaintenanceTest, SlowMaintenanceIsLoggedFromTwoMilliseconds) {
  ID3D12Resource* output = CreateOutputResource(4, 4);
  ASSERT_NE(output, nullptr);
  LogCapture log;
  constexpr std::uint64_t kBase = 1000000000000ull;
  // One nanosecond short of the limit, so nothing is logged. The next frame takes exactly 2000000
  // ns and is, which makes the limit inclusive.
  Frame(output, kBase, 1999999);
  EXPECT_EQ(log.Count("SLOW frame maintenance"), 0);
  Frame(output, kBase + 10000000, 2000000);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "nrhi-d3d12: SLOW frame maintenance 2000us: dissolve=1000us/0 "
                      "drain=1000us/0 backlog=0"),
            1);
  output->Release();
}

TEST_F(NativeRhiD3D12MaintenanceTest, SlowLinesAreLimitedToEightPerFiveSeconds) {
  ID3D12Resource* output = CreateOutputResource(4, 4);
  ASSERT_NE(output, nullptr);
  LogCapture log;
  constexpr std::uint64_t kBase = 2000000000000ull;
  // The window starts at the first slow frame's end.
  for (int i = 0; i < 9; ++i) Frame(output, kBase + i * 100000000ull, 3000000);
  EXPECT_EQ(log.Count("nrhi-d3d12: SLOW frame maintenance"), 8);
  // Still within 5 s of the window's start: skipped.
  Frame(output, kBase + 3000000 + 4999999000ull - 3000000, 3000000);
  // That frame ended 4999999000 ns after the window's start, 1000 ns before the five seconds were
  // up.
  EXPECT_EQ(log.Count("nrhi-d3d12: SLOW frame maintenance"), 8);
  // The first slow frame past the window starts a new one.
  Frame(output, kBase + 3000000 + 5000000001ull, 3000000);
  // This frame ends just over 5 s after the first slow frame. Logging it shows that the skipped
  // frames didn't move the window's start: counted from the ninth frame, only about 4.2 s would
  // have passed.
  EXPECT_EQ(log.Count("nrhi-d3d12: SLOW frame maintenance"), 9);
  output->Release();
}

TEST_F(NativeRhiD3D12MaintenanceTest, MaintenanceReportsTheDissolvedBacklogAndDrain) {
  ID3D12Resource* output = CreateOutputResource(4, 4);
  ASSERT_NE(output, nullptr);
  nrhi::TextureDesc desc;
  desc.format = nrhi::Format::RGBA8_UNORM;
  nrhi::Texture* texture = device_->CreateTexture(desc);
  ASSERT_NE(texture, nullptr);
  // The view is given up at once, but it stays pending until a frame begin takes it up. Two of
  // these make the count of 2 in the dissolve part.
  device_->DestroyTextureView(device_->CreateTextureView(texture, {}));
  device_->DestroyTextureView(device_->CreateTextureView(texture, {}));
  device_->DestroyTexture(texture);
  // The texture was given up in submission 1, so a completed number of 4 is well past it and the
  // next frame begin can drain it.
  processor_->SetSubmissions(5, 4);
  LogCapture log;
  Frame(output, 3000000000000ull, 4000000);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "nrhi-d3d12: SLOW frame maintenance 4000us: dissolve=2000us/2 "
                      "drain=2000us/1 backlog=0"),
            1)
      << "the backlog of 2 views, the texture drained, nothing left";
  output->Release();
}

}  // namespace
}  // namespace qel::test
