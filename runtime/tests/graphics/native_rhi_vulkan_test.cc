// The Vulkan native device on lavapipe with the validation layer on (any
// message fails the test), the stand-in loader recording what reaches
// Vulkan: resources and memory counters, the retire list, pending view
// destroys, device destruction, sample counts and the VR binding's handles.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "native_rhi_vulkan_test_util.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel_test/log_capture.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_stand_in.h"

namespace {

using qel::graphics::nrhi::Backend;
using qel::graphics::nrhi::Buffer;
using qel::graphics::nrhi::BufferDesc;
using qel::graphics::nrhi::Format;
using qel::graphics::nrhi::MemoryKind;
using qel::graphics::nrhi::Texture;
using qel::graphics::nrhi::TextureDesc;
using qel::graphics::nrhi::TextureView;
using qel::graphics::nrhi::TextureViewDesc;
using qel::graphics::vulkan::CreateNativeRhiDevice;
using qel::graphics::vulkan::DestroyNativeRhiDevice;
using qel::graphics::vulkan::GetNativeRhiVulkanHandles;
using qel::graphics::vulkan::GetNativeRhiVulkanImage;
using qel::graphics::vulkan::GetNativeRhiVulkanMemoryCounters;
using qel::graphics::vulkan::NativeRhiVulkanHandles;
using qel::graphics::vulkan::NativeRhiVulkanImage;
using qel::graphics::vulkan::NativeRhiVulkanMemoryCounters;
using qel::graphics::vulkan::NrDeviceVulkan;
using qel::test::NativeRhiTestProcessor;
using qel::test::StandInCall;
using qel::test::VulkanStandIn;

// Far more than these tests ever have waiting at once, so a drain given this limit is held back by
// submission numbers alone. DrainKeepsOrderAndStopsAtItsLimit passes a limit of 2 instead, to see
// the cut-off itself.
constexpr std::uint64_t kDrainLimit = 256;

// A snapshot of the four memory counters. The accessor takes no device, so the tests compare a
// snapshot with an earlier one and never expect absolute values.
struct CounterValues {
  std::uint64_t upload_device_local, upload_host, default_device_local, default_host;
};

CounterValues ReadCounters() {
  NativeRhiVulkanMemoryCounters& c = GetNativeRhiVulkanMemoryCounters();
  return {c.upload_device_local.load(), c.upload_host.load(), c.default_device_local.load(),
          c.default_host.load()};
}

// The first handle a recorded call gave back, or 0 if it gave none. Creation calls return the new
// object there, which lets a test follow that object into later destroy calls.
std::uint64_t HandleOf(const StandInCall& call) {
  return call.handles_out.empty() ? 0 : call.handles_out[0];
}

// Whether a handle was passed to any call of that name.
bool WasPassedTo(VulkanStandIn& stand_in, const char* name, std::uint64_t handle) {
  // The search goes by value through the whole record of that name. False means the handle has not
  // been passed so far; true does not tell when it was, so the tests that care about timing ask
  // before and after each step.
  for (const StandInCall& call : stand_in.Calls(name)) {
    for (std::uint64_t in : call.handles_in) {
      if (in == handle) return true;
    }
  }
  return false;
}

// Each test gets a fresh processor and a native device built on it. The submission numbers that
// the device reports come from the processor, so a test can either set them by hand with
// SetSubmissionNumbers or let real submissions move them.
class NativeRhiVulkanTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    processor_ = std::make_unique<NativeRhiTestProcessor>();
    ASSERT_NE(processor_->device(), nullptr);
    // The cast from the interface gives the tests the members that only the Vulkan class has, such
    // as the allocator, the ring buffer, the retire list counts and the phase statistics.
    device_ = static_cast<NrDeviceVulkan*>(CreateNativeRhiDevice(processor_.get()));
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the processor or its device
    // may be missing here. The order matters: the processor finishes first, then the native device
    // goes, and only then the processor it was created from.
    if (processor_ && processor_->device()) processor_->Finish();
    DestroyNativeRhiDevice(device_);
    device_ = nullptr;
    processor_.reset();
    VulkanTest::TearDown();
  }

  VulkanStandIn& stand_in() { return VulkanStandIn::Get(); }

  // A member of the fixture, so it exists before SetUp runs and also catches what the device logs
  // while it is being created. The first test relies on that when it looks for a message about the
  // ring.
  qel::test::LogCapture capture_;
  std::unique_ptr<NativeRhiTestProcessor> processor_;
  NrDeviceVulkan* device_ = nullptr;
};

TEST_F(NativeRhiVulkanTest, DeviceHasItsRingAndCountsInProcessorSubmissions) {
  EXPECT_EQ(device_->GetBackend(), Backend::kVulkan);
  EXPECT_NE(device_->allocator(), nullptr);
  EXPECT_NE(device_->ring_buffer(), VK_NULL_HANDLE);
  EXPECT_NE(device_->ring_mapped(), nullptr);
  EXPECT_EQ(capture_.Count("root-constant ring"), 0);
  // The ring: eight 2 MiB regions and 64 KiB, uniform and storage.
  bool ring_seen = false;
  // The device makes its ring during SetUp, so the call is found by matching the handle, not by
  // taking the last one. The size is 8 * 2097152 + 65536 = 16842752, and the usage is printed in
  // hex: 0x10 uniform plus 0x20 storage.
  for (const StandInCall& call : stand_in().Calls("vkCreateBuffer")) {
    if (HandleOf(call) == reinterpret_cast<std::uint64_t>(device_->ring_buffer())) {
      EXPECT_EQ(call.details, "size 16842752 usage 30");
      ring_seen = true;
    }
  }
  EXPECT_TRUE(ring_seen);

  struct Row {
    std::uint64_t completed, in_flight, current;
  };
  // The current submission is the one being recorded: completed + in flight + 1. With 5 completed
  // and 3 in flight that is 9; with 100 and 2 it is 103.
  const Row rows[] = {{0, 0, 1}, {9, 0, 10}, {5, 3, 9}, {100, 2, 103}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.current);
    processor_->SetSubmissionNumbers(row.completed, row.in_flight);
    EXPECT_EQ(device_->GetCompletedSubmission(), row.completed);
    EXPECT_EQ(device_->GetCurrentSubmission(), row.current);
  }
  // The invented numbers go back to zero so that TearDown does not finish the processor on top of
  // them.
  processor_->SetSubmissionNumbers(0, 0);
}

// Checks three things that differ by memory kind: the size and usage that reach Vulkan, whether
// the buffer can be mapped, and which counter it is charged to. GetSize and the counters keep the
// requested size, while Vulkan may be asked for more.
TEST_F(NativeRhiVulkanTest, BufferSizesUsagesMappingAndCounters) {
  struct Row {
    const char* name;
    std::uint64_t size;
    MemoryKind memory;
    std::uint32_t usage;
    const char* vulkan;  // what vkCreateBuffer was asked
    bool mapped;
    int counter;  // 0 none, 1 default device-local, 2 upload device-local
  };
  // Usages are in hex. A vertex and index buffer gets 0xc3: vertex 0x80, index 0x40, copy
  // destination 0x02, copy source 0x01. General use adds uniform 0x10 and storage 0x20, giving
  // 0xf3, and 64 KiB of extra size: 1000 + 65536 = 66536. Upload buffers lack the copy destination
  // bit, hence 0xf1. Readback buffers are copy destinations only and get no extra size. Sizes
  // below 4, zero included, become 4.
  const Row rows[] = {
      {"empty vertex buffer", 0, MemoryKind::kDeviceLocal, BufferDesc::kUsageVertexIndex,
       "size 4 usage c3", false, 1},
      {"three-byte copy source", 3, MemoryKind::kUpload, BufferDesc::kUsageCopySource,
       "size 4 usage 1", true, 2},
      {"general default", 1000, MemoryKind::kDeviceLocal, BufferDesc::kUsageGeneral,
       "size 66536 usage f3", false, 1},
      {"general upload", 1000, MemoryKind::kUpload, BufferDesc::kUsageGeneral,
       "size 66536 usage f1", true, 2},
      {"readback", 1000, MemoryKind::kReadback, BufferDesc::kUsageGeneral, "size 1000 usage 2",
       true, 0},
      {"tiny readback", 2, MemoryKind::kReadback, BufferDesc::kUsageVertexIndex, "size 4 usage 2",
       true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CounterValues before = ReadCounters();
    BufferDesc desc;
    desc.size = row.size;
    desc.memory = row.memory;
    desc.usage = row.usage;
    Buffer* buffer = device_->CreateBuffer(desc);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetSize(), row.size);
    EXPECT_EQ(stand_in().Calls("vkCreateBuffer").back().details, row.vulkan);
    void* mapped = device_->MapBuffer(buffer);
    EXPECT_EQ(mapped != nullptr, row.mapped);
    // Mapping again gives the same pointer, and so does mapping after an unmap. For device-local
    // buffers that pointer is null each time, although Lavapipe's memory would allow mapping.
    EXPECT_EQ(device_->MapBuffer(buffer), mapped);
    // The whole allocation, at least four bytes, is writable.
    if (mapped) std::memset(mapped, 0xA5, 4);
    device_->UnmapBuffer(buffer);
    EXPECT_EQ(device_->MapBuffer(buffer), mapped);
    CounterValues after = ReadCounters();
    // Lavapipe's one memory type is device-local.
    EXPECT_EQ(after.default_device_local - before.default_device_local,
              row.counter == 1 ? row.size : 0);
    // The charge is the requested size, not the padded one: the general upload row adds 1000, not
    // 66536, and the empty buffer adds 0. Readback buffers leave all four counters alone.
    EXPECT_EQ(after.upload_device_local - before.upload_device_local,
              row.counter == 2 ? row.size : 0);
    EXPECT_EQ(after.default_host, before.default_host);
    EXPECT_EQ(after.upload_host, before.upload_host);
    // The counters drop as soon as the buffer is given up. No drain runs before the next snapshot,
    // so the Vulkan buffer may still be waiting in the retire list at that point.
    device_->DestroyBuffer(buffer);
    CounterValues destroyed = ReadCounters();
    EXPECT_EQ(destroyed.default_device_local, before.default_device_local);
    EXPECT_EQ(destroyed.upload_device_local, before.upload_device_local);
  }
  EXPECT_EQ(capture_.Count("landed in HOST memory"), 0);
}

// A buffer or texture larger than a block of the device's allocator has a
// VkDeviceMemory of its own, at offset 0, freed with it; small ones share.
TEST_F(NativeRhiVulkanTest, ResourcesLargerThanABlockGetMemoryOfTheirOwn) {
  VmaAllocator allocator = device_->allocator();
  const VkDeviceSize block = allocator->preferred_large_heap_block_size;
  // Counts the VkDeviceMemory objects in heap 0 that the allocator holds, shared blocks and
  // dedicated allocations alike. An allocation with memory of its own therefore raises it by
  // exactly one.
  auto memory_objects = [&] {
    VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
    vmaGetHeapBudgets(allocator, budgets);
    return budgets[0].statistics.blockCount;
  };
  auto info_of = [&](VmaAllocation allocation) {
    VmaAllocationInfo info;
    vmaGetAllocationInfo(allocator, allocation, &info);
    return info;
  };
  BufferDesc small_desc;
  small_desc.size = 256;
  small_desc.usage = BufferDesc::kUsageVertexIndex;
  // The two small buffers stay alive until after the loop. Their shared block then neither appears
  // nor vanishes between the counts below, and its handle remains a valid one to compare the large
  // allocations with.
  Buffer* small = device_->CreateBuffer(small_desc);
  Buffer* second_small = device_->CreateBuffer(small_desc);
  ASSERT_TRUE(small && second_small);
  const VmaAllocationInfo small_info =
      info_of(static_cast<qel::graphics::vulkan::NrBufferVulkan*>(small)->allocation);
  EXPECT_EQ(info_of(static_cast<qel::graphics::vulkan::NrBufferVulkan*>(second_small)->allocation)
                .deviceMemory,
            small_info.deviceMemory);

  BufferDesc large_buffer_desc;
  // One byte over the block size is the smallest request that cannot fit into a block.
  large_buffer_desc.size = block + 1;
  large_buffer_desc.usage = BufferDesc::kUsageVertexIndex;
  TextureDesc large_texture_desc;
  large_texture_desc.width = 4096;
  large_texture_desc.height = 4097;  // 64 MiB and a row
  large_texture_desc.format = Format::RGBA8_UNORM;
  struct Row {
    const char* name;
    bool texture;
  };
  for (const Row& row : {Row{"buffer", false}, Row{"texture", true}}) {
    SCOPED_TRACE(row.name);
    const std::uint32_t before = memory_objects();
    Buffer* buffer = row.texture ? nullptr : device_->CreateBuffer(large_buffer_desc);
    Texture* texture = row.texture ? device_->CreateTexture(large_texture_desc) : nullptr;
    ASSERT_TRUE(buffer || texture);
    VmaAllocation allocation =
        buffer ? static_cast<qel::graphics::vulkan::NrBufferVulkan*>(buffer)->allocation
               : static_cast<qel::graphics::vulkan::NrTextureVulkan*>(texture)->allocation;
    const VmaAllocationInfo info = info_of(allocation);
    EXPECT_EQ(memory_objects(), before + 1);
    EXPECT_EQ(info.offset, 0u);
    EXPECT_GT(info.size, block);
    EXPECT_NE(info.deviceMemory, small_info.deviceMemory);
    // The newest vkAllocateMemory call must be the one made for this resource, which ties the
    // allocator's answer to what Vulkan was really asked.
    EXPECT_EQ(stand_in().Calls("vkAllocateMemory").back().handles_out.at(0),
              reinterpret_cast<std::uint64_t>(info.deviceMemory));
    // One of the two pointers is null in each round, so both destroy calls are also used with null
    // here.
    device_->DestroyBuffer(buffer);
    device_->DestroyTexture(texture);
    // A retired object goes once the number passed to the drain is greater than the submission it
    // was retired in. Retired just now in submission N, it needs N + 1; with N alone the memory
    // would still be counted below.
    device_->DrainRetiredObjects(device_->GetCurrentSubmission() + 1, kDrainLimit);
    EXPECT_EQ(memory_objects(), before);
    EXPECT_TRUE(WasPassedTo(stand_in(), "vkFreeMemory",
                            reinterpret_cast<std::uint64_t>(info.deviceMemory)));
  }
  device_->DestroyBuffer(small);
  device_->DestroyBuffer(second_small);
}

TEST_F(NativeRhiVulkanTest, TexturesFollowTheirDescriptionAndCountNothing) {
  struct Row {
    const char* name;
    TextureDesc desc;
    const char* vulkan;
    VkFormat format;
  };
  // Fills in every field that the rows vary, so a row can set one that its kind should ignore: the
  // 2D render target passes depth 7 and still has to come out with extent 64x32x1 and one layer.
  auto make = [](std::uint32_t kind, std::uint32_t width, std::uint32_t height,
                 std::uint32_t depth, std::uint32_t mips, std::uint32_t samples, Format format,
                 std::uint32_t usage) {
    TextureDesc desc;
    desc.kind = kind;
    desc.width = width;
    desc.height = height;
    desc.depth = depth;
    desc.mip_count = mips;
    desc.sample_count = samples;
    desc.format = format;
    desc.usage = usage;
    return desc;
  };
  // Usages and flags are in hex. Every image can be sampled (0x4) and copied into (0x2), which
  // makes 6 for the plain cube. Usage 1 adds the colour attachment bit 0x10, usage 2 the
  // depth-stencil bit 0x20, and usage 4 the copy source bit 0x1. The cube becomes a 2D image with
  // 6 layers and the cube-compatible flag 0x10; only the 3D texture has image type 2 and keeps its
  // depth.
  const Row rows[] = {
      {"2D render target", make(TextureDesc::kKind2D, 64, 32, 7, 1, 1, Format::RGBA8_UNORM, 1),
       "type 1 format 37 extent 64x32x1 mips 1 layers 1 samples 1 usage 16 flags 0",
       VK_FORMAT_R8G8B8A8_UNORM},
      {"cube with mips", make(TextureDesc::kKindCube, 16, 16, 1, 5, 1, Format::BC1_UNORM, 0),
       "type 1 format 133 extent 16x16x1 mips 5 layers 6 samples 1 usage 6 flags 10",
       VK_FORMAT_BC1_RGBA_UNORM_BLOCK},
      {"3D copy source", make(TextureDesc::kKind3D, 8, 4, 3, 1, 1, Format::R32_FLOAT, 4),
       "type 2 format 100 extent 8x4x3 mips 1 layers 1 samples 1 usage 7 flags 0",
       VK_FORMAT_R32_SFLOAT},
      {"multisampled depth", make(TextureDesc::kKind2D, 32, 32, 1, 1, 4, Format::D32_FLOAT, 2),
       "type 1 format 126 extent 32x32x1 mips 1 layers 1 samples 4 usage 26 flags 0",
       VK_FORMAT_D32_SFLOAT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CounterValues before = ReadCounters();
    Texture* texture = device_->CreateTexture(row.desc);
    ASSERT_NE(texture, nullptr);
    const StandInCall created = stand_in().Calls("vkCreateImage").back();
    EXPECT_EQ(created.details, row.vulkan);
    EXPECT_EQ(texture->GetWidth(), row.desc.width);
    EXPECT_EQ(texture->GetHeight(), row.desc.height);
    EXPECT_EQ(texture->GetFormat(), row.desc.format);
    NativeRhiVulkanImage image;
    ASSERT_TRUE(GetNativeRhiVulkanImage(texture, &image));
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(image.image), HandleOf(created));
    EXPECT_EQ(image.format, row.format);
    // Nothing has been recorded for the image yet, so its layout is still undefined, and asking
    // for a bare texture gives no view.
    EXPECT_EQ(image.layout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(image.view, VK_NULL_HANDLE);
    CounterValues after = ReadCounters();
    // Unlike buffers, textures are not charged to the memory counters, though they are allocated
    // from the same allocator.
    EXPECT_EQ(after.default_device_local, before.default_device_local);
    EXPECT_EQ(after.upload_device_local, before.upload_device_local);
    device_->DestroyTexture(texture);
  }
}

TEST_F(NativeRhiVulkanTest, RefusedDescriptionsLogAndGiveNull) {
  struct Row {
    const char* name;
    TextureDesc desc;
    const char* line;
  };
  // Each description is derived from an earlier one and has a single fault: zero_width starts from
  // three_samples but puts the sample count back to 1. Otherwise a refusal could come from the
  // wrong field.
  TextureDesc no_format;
  no_format.width = 4;
  no_format.height = 4;
  TextureDesc three_samples = no_format;
  three_samples.format = Format::RGBA8_UNORM;
  three_samples.sample_count = 3;
  TextureDesc zero_width = three_samples;
  zero_width.sample_count = 1;
  zero_width.width = 0;
  TextureDesc unknown_format = no_format;
  unknown_format.format = static_cast<Format>(20);
  const Row rows[] = {
      {"format 0", no_format, "nrhi-vulkan: texture creation failed (4x4 fmt 0)"},
      {"3 samples", three_samples, "nrhi-vulkan: texture creation failed (4x4 fmt 1)"},
      {"zero width", zero_width, "nrhi-vulkan: texture creation failed (0x4 fmt 1)"},
      {"format 20", unknown_format, "nrhi-vulkan: texture creation failed (4x4 fmt 20)"},
  };
  std::uint32_t images = stand_in().Uses("vkCreateImage");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_.Clear();
    EXPECT_EQ(device_->CreateTexture(row.desc), nullptr);
    EXPECT_EQ(capture_.Count(spdlog::level::err, row.line, "core"), 1);
  }
  // The refusal has to come before vkCreateImage is called. If a bad description got through, the
  // validation layer could report it and fail the test for another reason.
  EXPECT_EQ(stand_in().Uses("vkCreateImage"), images);

  capture_.Clear();
  // Kind 3 lies outside the memory kinds used above, so the heap number in the message is the raw
  // value that was passed.
  BufferDesc bad_heap;
  bad_heap.size = 16;
  bad_heap.memory = static_cast<MemoryKind>(3);
  EXPECT_EQ(device_->CreateBuffer(bad_heap), nullptr);
  EXPECT_EQ(capture_.Count(spdlog::level::err,
                           "nrhi-vulkan: buffer creation failed (16 bytes, heap 3)", "core"),
            1);
}

TEST_F(NativeRhiVulkanTest, ViewsTakeFormatMipsAndSwizzles) {
  TextureDesc desc;
  desc.width = 32;
  desc.height = 32;
  desc.mip_count = 5;
  desc.format = Format::RGBA8_UNORM;
  Texture* texture = device_->CreateTexture(desc);
  ASSERT_NE(texture, nullptr);
  struct Row {
    const char* name;
    Format format;
    std::uint32_t first_mip, mip_count;
    std::uint8_t swizzle[4];
    const char* vulkan;  // nullptr: refused
  };
  // Swizzle inputs 0 to 3 pick red to alpha and print as Vulkan's 3 to 6; 4 is zero (1), and 5 or
  // anything above is one (2), so {4, 9, 0, 255} gives 1 2 3 2. Format::NONE takes the texture's
  // own format. The texture has mips 0 to 4: first mip 5 is already outside, and 2 + 4 = 6 goes
  // past 5, while kAllMips from mip 2 is accepted.
  const Row rows[] = {
      {"identity", Format::NONE, 0, TextureViewDesc::kAllMips, {0, 1, 2, 3},
       "format 37 swizzle 3 4 5 6"},
      {"alpha everywhere, one", Format::NONE, 2, TextureViewDesc::kAllMips, {3, 3, 3, 5},
       "format 37 swizzle 6 6 6 2"},
      {"zero and beyond", Format::RGBA8_UNORM, 4, 1, {4, 9, 0, 255},
       "format 37 swizzle 1 2 3 2"},
      {"first mip past the end", Format::NONE, 5, 1, {0, 1, 2, 3}, nullptr},
      {"too many mips", Format::NONE, 2, 4, {0, 1, 2, 3}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    capture_.Clear();
    TextureViewDesc view_desc;
    view_desc.format = row.format;
    view_desc.first_mip = row.first_mip;
    view_desc.mip_count = row.mip_count;
    std::memcpy(view_desc.swizzle, row.swizzle, 4);
    TextureView* view = device_->CreateTextureView(texture, view_desc);
    if (!row.vulkan) {
      EXPECT_EQ(view, nullptr);
      EXPECT_EQ(capture_.Count(spdlog::level::err, "nrhi-vulkan: texture view creation failed",
                               "core"),
                1);
      continue;
    }
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(stand_in().Calls("vkCreateImageView").back().details, row.vulkan);
    device_->DestroyTextureView(view);
  }
  EXPECT_EQ(device_->CreateTextureView(nullptr, TextureViewDesc()), nullptr);
  device_->DestroyTexture(texture);
  // Five rows and the call with a null texture make 6, so refused creations are timed as well.
  EXPECT_EQ(device_->phase_stats()
                .phases[static_cast<std::uint32_t>(qel::graphics::vulkan::FramePhase::kViewCreate)]
                .count,
            6u);
}

// A destroyed view stays usable until the pending-view step; its image view
// then waits in the retire list like any other object.
TEST_F(NativeRhiVulkanTest, DestroyedViewLivesUntilThePendingViewStep) {
  TextureDesc desc;
  desc.width = 8;
  desc.height = 8;
  desc.format = Format::RGBA8_UNORM;
  Texture* texture = device_->CreateTexture(desc);
  ASSERT_NE(texture, nullptr);
  TextureView* view = device_->CreateTextureView(texture, TextureViewDesc());
  ASSERT_NE(view, nullptr);
  std::uint64_t vk_view = HandleOf(stand_in().Calls("vkCreateImageView").back());
  // Taken before the view is given up, so the checks below measure the change and do not depend on
  // what the list held already.
  std::size_t retired = device_->RetiredObjectCount();

  // A view passes through two queues. This call only puts it in the pending one; the retire list
  // and Vulkan see nothing yet. ProcessPendingViewDestroys moves it on, and the drain finally
  // destroys the VkImageView.
  device_->DestroyTextureView(view);
  EXPECT_EQ(device_->PendingViewDestroyCount(), 1u);
  EXPECT_EQ(device_->RetiredObjectCount(), retired);
  EXPECT_FALSE(WasPassedTo(stand_in(), "vkDestroyImageView", vk_view));

  device_->ProcessPendingViewDestroys();
  EXPECT_EQ(device_->PendingViewDestroyCount(), 0u);
  EXPECT_EQ(device_->RetiredObjectCount(), retired + 1);
  EXPECT_FALSE(WasPassedTo(stand_in(), "vkDestroyImageView", vk_view));

  device_->DrainRetiredObjects(device_->GetCurrentSubmission() + 1, kDrainLimit);
  EXPECT_TRUE(WasPassedTo(stand_in(), "vkDestroyImageView", vk_view));
  EXPECT_EQ(device_->RetiredObjectCount(), 0u);
  // Nothing pending: the step does nothing and is not timed.
  std::uint32_t timed = device_->phase_stats()
                            .phases[static_cast<std::uint32_t>(
                                qel::graphics::vulkan::FramePhase::kViewDestroy)]
                            .count;
  device_->ProcessPendingViewDestroys();
  EXPECT_EQ(device_->phase_stats()
                .phases[static_cast<std::uint32_t>(
                    qel::graphics::vulkan::FramePhase::kViewDestroy)]
                .count,
            timed);
  device_->DestroyTexture(texture);
}

// Pins the exact boundary of the retire list: a record marked 10 stays while 9 or 10 is completed
// and goes at 11. The comparison is strict, so an object outlasts its own submission by one more.
TEST_F(NativeRhiVulkanTest, RecordRetiredInSubmissionTenGoesAtEleven) {
  processor_->SetSubmissionNumbers(9, 0);
  ASSERT_EQ(device_->GetCurrentSubmission(), 10u);
  BufferDesc desc;
  desc.size = 64;
  desc.usage = BufferDesc::kUsageVertexIndex;
  Buffer* buffer = device_->CreateBuffer(desc);
  ASSERT_NE(buffer, nullptr);
  std::uint64_t vk_buffer = HandleOf(stand_in().Calls("vkCreateBuffer").back());
  device_->DestroyBuffer(buffer);
  ASSERT_EQ(device_->RetiredObjectCount(), 1u);

  struct Step {
    std::uint64_t completed;
    bool destroyed;
  };
  const Step steps[] = {{9, false}, {10, false}, {11, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.completed);
    device_->DrainRetiredObjects(step.completed, kDrainLimit);
    EXPECT_EQ(WasPassedTo(stand_in(), "vkDestroyBuffer", vk_buffer), step.destroyed);
    EXPECT_EQ(device_->RetiredObjectCount(), step.destroyed ? 0u : 1u);
  }
  processor_->SetSubmissionNumbers(0, 0);
}

TEST_F(NativeRhiVulkanTest, DrainKeepsOrderAndStopsAtItsLimit) {
  std::vector<std::uint64_t> handles;
  // Setting submission - 1 as completed with none in flight makes the current submission equal to
  // the wanted number, and that number is stamped on the retired buffer. The 3 that comes after
  // the 4 shows the order: objects leave in the order they were retired, not sorted by submission,
  // or the third buffer would go before the second.
  for (std::uint64_t submission : {3, 4, 3, 5}) {
    processor_->SetSubmissionNumbers(submission - 1, 0);
    BufferDesc desc;
    desc.size = 16;
    desc.usage = BufferDesc::kUsageCopySource;
    Buffer* buffer = device_->CreateBuffer(desc);
    ASSERT_NE(buffer, nullptr);
    handles.push_back(HandleOf(stand_in().Calls("vkCreateBuffer").back()));
    device_->DestroyBuffer(buffer);
  }
  // Below 5: the first three are due; the limit takes only the first two.
  device_->DrainRetiredObjects(5, 2);
  EXPECT_TRUE(WasPassedTo(stand_in(), "vkDestroyBuffer", handles[0]));
  EXPECT_TRUE(WasPassedTo(stand_in(), "vkDestroyBuffer", handles[1]));
  EXPECT_FALSE(WasPassedTo(stand_in(), "vkDestroyBuffer", handles[2]));
  EXPECT_FALSE(WasPassedTo(stand_in(), "vkDestroyBuffer", handles[3]));
  // The second drain picks up where the limit stopped the first and takes the third buffer. The
  // fourth, retired in submission 5, stays although the limit has room, because 5 is not below 5.
  device_->DrainRetiredObjects(5, 2);
  EXPECT_TRUE(WasPassedTo(stand_in(), "vkDestroyBuffer", handles[2]));
  EXPECT_FALSE(WasPassedTo(stand_in(), "vkDestroyBuffer", handles[3]));
  EXPECT_EQ(device_->RetiredObjectCount(), 1u);
  processor_->SetSubmissionNumbers(0, 0);
}

// On the GPU: a buffer filled by a submission and given up while that
// submission is recorded is destroyed only after it completed (the
// validation layer reports a buffer destroyed while in use).
TEST_F(NativeRhiVulkanTest, BufferUsedBySubmissionOutlivesIt) {
  BufferDesc desc;
  desc.size = 4096;
  Buffer* buffer = device_->CreateBuffer(desc);
  ASSERT_NE(buffer, nullptr);
  // Kept apart because the native buffer is given up before the commands that use it are recorded;
  // from then on only this Vulkan handle may be used.
  VkBuffer vk_buffer = static_cast<qel::graphics::vulkan::NrBufferVulkan*>(buffer)->buffer;
  std::uint64_t recorded_in = device_->GetCurrentSubmission();
  EXPECT_EQ(recorded_in, 1u);
  device_->DestroyBuffer(buffer);
  const qel::ui::vulkan::VulkanDevice::Functions& f = processor_->device()->functions();
  processor_->Submit([&](VkCommandBuffer command_buffer) {
    // Copies the first 2048 bytes onto the second 2048. The halves must not overlap, as Vulkan
    // forbids that for a copy within one buffer.
    VkBufferCopy copy = {0, 2048, 2048};
    f.vkCmdCopyBuffer(command_buffer, vk_buffer, vk_buffer, 1, &copy);
  });
  // Holds whether or not the GPU is already done: 0 completed + 1 in flight + 1, or 1 completed +
  // 0 + 1. The drain that follows is just as independent of timing, since neither 0 nor 1 is
  // greater than the buffer's submission number 1.
  EXPECT_EQ(device_->GetCurrentSubmission(), 2u);
  device_->DrainRetiredObjects(device_->GetCompletedSubmission(), kDrainLimit);
  EXPECT_EQ(device_->RetiredObjectCount(), 1u);
  processor_->WaitIdle();
  EXPECT_EQ(device_->GetCompletedSubmission(), 1u);
  device_->DrainRetiredObjects(device_->GetCompletedSubmission(), kDrainLimit);
  EXPECT_EQ(device_->RetiredObjectCount(), 1u);
  // Completing submission 1 was not enough for the strict comparison. This empty submission exists
  // to raise the completed number to 2, at which the buffer may go.
  processor_->Submit();
  processor_->WaitIdle();
  device_->DrainRetiredObjects(device_->GetCompletedSubmission(), kDrainLimit);
  EXPECT_EQ(device_->RetiredObjectCount(), 0u);
}

TEST_F(NativeRhiVulkanTest, SampleCountsHalveUntilSupported) {
  // Lavapipe: 1 and 4, for framebuffers and sampled images alike.
  const qel::ui::vulkan::VulkanDevice::Properties& p = processor_->device()->properties();
  // The expected values below hold only for this set, so a driver with other counts stops the test
  // here. The mask keeps the seven count bits, 1 to 64.
  ASSERT_EQ(p.framebufferColorSampleCounts & 0x7F, VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT);
  ASSERT_EQ(p.sampledImageColorSampleCounts & 0x7F,
            VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT);
  struct Row {
    std::uint32_t requested, supported;
  };
  // 3 and 5 share a bit with the supported set but are no supported count.
  const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 4},
                      {5, 1}, {8, 4}, {16, 4}, {64, 4}, {0x80000000u, 4}};
  // The request is halved until it is a supported count, and 0 gives 1. So 8 goes to 4, 3 goes to
  // 1, and 5 goes to 2 and then 1. The top bit alone needs 29 halvings to reach 4, which covers
  // the far end of the range.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    EXPECT_EQ(device_->GetSupportedSampleCount(Format::RGBA8_UNORM, row.requested),
              row.supported);
  }
}

TEST_F(NativeRhiVulkanTest, HandlesAreTheProcessorsDevice) {
  NativeRhiVulkanHandles handles;
  ASSERT_TRUE(GetNativeRhiVulkanHandles(device_, &handles));
  const qel::ui::vulkan::VulkanDevice& vulkan = *processor_->device();
  EXPECT_EQ(handles.instance, vulkan.vulkan_instance()->instance());
  EXPECT_EQ(handles.physical_device, vulkan.physical_device());
  EXPECT_EQ(handles.device, vulkan.device());
  EXPECT_EQ(handles.queue_family_index, vulkan.queue_family_graphics_compute());
  EXPECT_EQ(handles.queue_index, 0u);
  {
    // The acquisition holds the queue's lock as long as it lives. The inner block ends it early,
    // so the lock is free again before TearDown finishes the processor.
    qel::ui::vulkan::VulkanDevice::Queue::Acquisition queue = handles.AcquireQueue();
    EXPECT_EQ(queue.queue,
              vulkan.queue_families()[handles.queue_family_index].queues[0]->queue);
    EXPECT_TRUE(queue.lock.owns_lock());
  }
  // On failure the output must stay as the caller left it. The marker values, 7 here and the R8
  // format below, would show a partial write.
  NativeRhiVulkanHandles untouched;
  untouched.queue_index = 7;
  EXPECT_FALSE(GetNativeRhiVulkanHandles(nullptr, &untouched));
  EXPECT_EQ(untouched.queue_index, 7u);
  NativeRhiVulkanImage image;
  image.format = VK_FORMAT_R8_UNORM;
  EXPECT_FALSE(GetNativeRhiVulkanImage(nullptr, &image));
  EXPECT_EQ(image.format, VK_FORMAT_R8_UNORM);
}

// The device destroyed with one object of each kind still held names them
// and gives every Vulkan object back.
TEST_F(NativeRhiVulkanTest, DestructionReleasesWhatTheProgramHeld) {
  CounterValues before = ReadCounters();
  BufferDesc buffer_desc;
  buffer_desc.size = 256;
  buffer_desc.memory = MemoryKind::kUpload;
  // The pointer is dropped on purpose: the buffer must still be held when the device is destroyed.
  // The same goes for the first view.
  ASSERT_NE(device_->CreateBuffer(buffer_desc), nullptr);
  TextureDesc texture_desc;
  texture_desc.width = 16;
  texture_desc.height = 16;
  texture_desc.format = Format::RGBA8_UNORM;
  texture_desc.usage = TextureDesc::kUsageRenderTarget;
  Texture* texture = device_->CreateTexture(texture_desc);
  ASSERT_NE(texture, nullptr);
  ASSERT_NE(device_->CreateTextureView(texture, TextureViewDesc()), nullptr);
  // A second view given up but never processed, and a retired buffer.
  TextureView* pending = device_->CreateTextureView(texture, TextureViewDesc());
  ASSERT_NE(pending, nullptr);
  device_->DestroyTextureView(pending);
  Buffer* retired = device_->CreateBuffer(buffer_desc);
  ASSERT_NE(retired, nullptr);
  device_->DestroyBuffer(retired);
  ASSERT_TRUE(qel::test::NativeRhiPipelineForTests(device_, texture_desc.format));
  // Only the held buffer still counts here, as the retired one was taken off when it was given up.
  EXPECT_NE(ReadCounters().upload_device_local, before.upload_device_local);

  // The message counts only what was never given up: the pending view and the retired buffer are
  // left out, though their Vulkan objects must be released too. The pipeline and the shader come
  // from the helper above. Clearing device_ afterwards keeps TearDown from destroying the device
  // twice.
  DestroyNativeRhiDevice(device_);
  device_ = nullptr;
  EXPECT_EQ(capture_.Count(spdlog::level::info,
                           "nrhi-vulkan: releasing app-held objects at device destruction "
                           "(buffers=1 textures=1 views=1 pipelines=1 shaders=1)",
                           "core"),
            1);
  const char* pairs[][2] = {
      {"vkCreateBuffer", "vkDestroyBuffer"},
      {"vkCreateImage", "vkDestroyImage"},
      {"vkCreateImageView", "vkDestroyImageView"},
      {"vkCreateGraphicsPipelines", "vkDestroyPipeline"},
      {"vkCreateShaderModule", "vkDestroyShaderModule"},
      {"vkCreateSampler", "vkDestroySampler"},
      {"vkCreateDescriptorSetLayout", "vkDestroyDescriptorSetLayout"},
      {"vkCreatePipelineLayout", "vkDestroyPipelineLayout"},
      {"vkCreateRenderPass", "vkDestroyRenderPass"},
      {"vkAllocateMemory", "vkFreeMemory"},
  };
  // Checked while the processor is still alive, so every release seen here happened by the time
  // the native device was gone and not in the processor's own teardown.
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair[0]);
    EXPECT_TRUE(stand_in().UndestroyedHandles(pair[0], pair[1]).empty());
  }
  CounterValues after = ReadCounters();
  EXPECT_EQ(after.upload_device_local, before.upload_device_local);
}

// The ring and whatever else the device makes for itself do not count as held by the program, so
// an unused device goes without the message. Destroying null is tried as well, and TearDown
// depends on it after device_ is cleared.
TEST_F(NativeRhiVulkanTest, NothingHeldLogsNothingAtDestruction) {
  DestroyNativeRhiDevice(device_);
  device_ = nullptr;
  DestroyNativeRhiDevice(nullptr);
  EXPECT_EQ(capture_.Count("releasing app-held objects"), 0);
}

}  // namespace
