// The lifetime helpers over a recording device: the retired-buffer pool's
// bound, its reuse against the completed submission and its lock, texture
// entry release, the upload's copies and views, and the deadline test.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel_test/recording_nrhi_device.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::RecordingNrhiDevice;

// Renderer state and the store clock outlive a single test, so the state is reset on both sides
// and the clock is restored afterwards. The recording device belongs to the fixture, which gives
// each test an empty call history.
class TextureLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRendererStateForTesting(); }
  void TearDown() override {
    ResetRendererStateForTesting();
    SetStoreClockForTesting(nullptr);
  }

  nrhi::Buffer* Buffer(std::uint64_t size) {
    nrhi::BufferDesc desc;
    desc.size = size;
    desc.memory = nrhi::MemoryKind::kUpload;
    return device_.CreateBuffer(desc);
  }
  nrhi::Texture* Texture(std::uint32_t kind, std::uint32_t mips) {
    nrhi::TextureDesc desc;
    desc.kind = kind;
    desc.width = 4;
    desc.height = 4;
    desc.mip_count = mips;
    desc.format = nrhi::Format::RGBA8_UNORM;
    return device_.CreateTexture(desc);
  }
  qel::graphics::NativeGuestOutputRenderContext Context() {
    qel::graphics::NativeGuestOutputRenderContext context;
    context.api = qel::graphics::NativeGuestOutputRenderContext::kApiVulkan;
    context.device = &device_;
    context.cmd = &device_.cmd();
    return context;
  }

  RecordingNrhiDevice device_;
};

TEST_F(TextureLifetimeTest, RetiringNullTakesNoLockAndChangesNothing) {
  // Compared as a difference, so the test does not depend on the counter starting at 0.
  const std::uint64_t locks = RetiredPoolLockCountForTesting();
  RetireBuffer(&device_, nullptr);
  EXPECT_EQ(RetiredPoolLockCountForTesting(), locks);
  EXPECT_EQ(RetiredBufferCount(), 0u);
  EXPECT_EQ(device_.CallCount("DestroyBuffer"), 0u);
}

TEST_F(TextureLifetimeTest, APoolOf96DestroysItsOldestOnTheNextRetirement) {
  std::vector<nrhi::Buffer*> buffers;
  // One more than the pool holds, all created up front so that the retirements below are the only
  // calls that can destroy one.
  for (int i = 0; i < 97; ++i) buffers.push_back(Buffer(64));
  for (int i = 0; i < 96; ++i) RetireBuffer(&device_, buffers[i]);
  EXPECT_EQ(RetiredBufferCount(), 96u);
  // 96 is still within the bound; reaching it destroys nothing.
  EXPECT_TRUE(device_.destroyed().empty());
  // The 97th retirement pushes out the first buffer retired, so the count stays at 96 instead of
  // growing.
  RetireBuffer(&device_, buffers[96]);
  EXPECT_EQ(RetiredBufferCount(), 96u);
  ASSERT_EQ(device_.destroyed().size(), 1u);
  EXPECT_EQ(device_.destroyed()[0], buffers[0]);
}

TEST_F(TextureLifetimeTest, ARetiredBufferIsReusedOnlyAfterItsSubmissionCompleted) {
  // The retirement below happens during submission 5, and that number decides when the buffer may
  // be used again.
  device_.SetCurrentSubmission(5);
  nrhi::Buffer* retired = Buffer(256);
  RetireBuffer(&device_, retired);
  // Retired in the same submission, so only its size of 128 keeps it from answering a request for
  // 256.
  nrhi::Buffer* other_size = Buffer(128);
  RetireBuffer(&device_, other_size);

  struct Case {
    std::uint64_t completed;
    bool reused;
  };
  // The completed number must exceed 5; equal is not enough. The reusing case has to come last
  // because it takes the buffer out of the pool.
  const Case cases[] = {{4, false}, {5, false}, {6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completed);
    device_.SetCompletedSubmission(c.completed);
    nrhi::Buffer* got = AcquireMeshBuffer(&device_, 256);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got == retired, c.reused);
    EXPECT_NE(got, other_size);
    // Destroyed directly instead of retired: in the pool it would become a second 256-byte
    // candidate for the next case.
    if (!c.reused) device_.DestroyBuffer(got);
  }
  // The new buffers are vertex/index buffers in upload memory.
  ASSERT_GE(device_.buffer_descs().size(), 4u);
  // Descriptions are kept in creation order: 0 and 1 are the two retired buffers, 2 and 3 come
  // from the requests that found nothing to reuse. The third request creates none.
  const nrhi::BufferDesc& made = device_.buffer_descs()[2];
  EXPECT_EQ(made.size, 256u);
  EXPECT_EQ(made.memory, nrhi::MemoryKind::kUpload);
  EXPECT_EQ(made.usage, nrhi::BufferDesc::kUsageVertexIndex);
  // Two were retired and one was taken back, leaving the 128-byte buffer.
  EXPECT_EQ(RetiredBufferCount(), 1u);
}

TEST_F(TextureLifetimeTest, ReleaseDestroysTextureBuffersAndViewInOrder) {
  TextureEntry entry;
  entry.texture = Texture(nrhi::TextureDesc::kKind2D, 1);
  entry.upload_buffers[0] = Buffer(16);
  entry.upload_buffers[1] = Buffer(16);
  entry.view = device_.CreateTextureView(entry.texture, {});
  // Drops the records of the setup so that the list compared below comes from the release alone.
  device_.ClearRecords();
  ReleaseTextureEntry(&device_, entry);
  // Built from the entry after the release, so the comparison also depends on the release leaving
  // the entry's pointers as they were. The order runs from the texture through both buffers to the
  // view.
  const std::vector<const void*> expected = {entry.texture, entry.upload_buffers[0],
                                             entry.upload_buffers[1], entry.view};
  EXPECT_EQ(device_.destroyed(), expected);
}

TEST_F(TextureLifetimeTest, UploadsCopyEachSubresourceAndMakeTheView) {
  struct Case {
    const char* name;
    bool cube;
    std::uint32_t copies;
    // Mip levels of one cube face; 0 for a 2D texture, whose copies are its mips.
    std::uint32_t per_face;
    bool view_fails;
  };
  const Case cases[] = {
      {"cube 6x3", true, 18, 3, false},
      {"2D 5 mips", false, 5, 0, false},
      {"failed view", false, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device per case keeps the recorded copies, views and destroyed objects of one case out of
    // the counts of the next.
    RecordingNrhiDevice device;
    if (c.view_fails) device.FailCreation(qel::test::NrhiObject::kTextureView, 0);
    nrhi::TextureDesc texture_desc;
    texture_desc.kind = c.cube ? nrhi::TextureDesc::kKindCube : nrhi::TextureDesc::kKind2D;
    texture_desc.mip_count = c.cube ? c.per_face : c.copies;
    texture_desc.format = nrhi::Format::BC1_UNORM;
    nrhi::BufferDesc staging_desc;
    staging_desc.size = 4096;
    staging_desc.memory = nrhi::MemoryKind::kUpload;
    TextureEntry entry;
    entry.texture = device.CreateTexture(texture_desc);
    entry.upload_buffers[0] = device.CreateBuffer(staging_desc);
    // Remembered here because the upload clears the entry's pointer, and the checks below still
    // need to identify the buffer.
    nrhi::Buffer* staging = entry.upload_buffers[0];
    // Marker values for format and level count: the cube case must leave them in place, the 2D
    // cases must overwrite them.
    entry.view_format = 7;
    entry.level_count = 9;

    DeferredUpload upload;
    upload.format = static_cast<std::uint32_t>(nrhi::Format::BC1_UNORM);
    upload.view_format = upload.format;
    // Only components 0 and 3 are changed. The check that component 1 is still 1 in the view shows
    // that the untouched ones are passed on too.
    upload.swizzle[0] = 2;
    upload.swizzle[3] = 5;
    upload.subresource_count = c.copies;
    upload.is_cube = c.cube ? 1 : 0;
    upload.levels_per_face = c.per_face;
    // Offset, width and height differ for every subresource, so a swapped or repeated copy is
    // noticed. Subresource 4 starts at 400 and measures 8 x 12.
    for (std::uint32_t i = 0; i < c.copies; ++i)
      upload.subresources[i] = {i * 100, 256, 4 + i, 8 + i};

    qel::graphics::NativeGuestOutputRenderContext context;
    context.device = &device;
    context.cmd = &device.cmd();
    nrhi::TextureView* view = UploadDecodedTexture(context, entry, upload);

    const auto copies = device.cmd().Of("CopyBufferToTexture");
    ASSERT_EQ(copies.size(), c.copies);
    for (std::uint32_t i = 0; i < c.copies; ++i) {
      // mip, layer, offset, pitch, width, height, depth
      const std::uint32_t mip = c.cube ? i % c.per_face : i;
      const std::uint32_t layer = c.cube ? i / c.per_face : 0;
      const std::vector<std::uint64_t> args = {mip, layer, i * 100u, 256, 4 + i, 8 + i, 1};
      EXPECT_EQ(copies[i].args, args) << "copy " << i;
      EXPECT_EQ(copies[i].objects[0], entry.texture);
      EXPECT_EQ(copies[i].objects[1], staging);
    }
    if (c.cube) {
      // Copies 4 and 17 again in plain numbers, so the order does not rest only on the formula
      // above: 4 is mip 1 of face 1, and 17 is mip 2 of face 5.
      EXPECT_EQ(copies[4].args[0], 1u);
      EXPECT_EQ(copies[4].args[1], 1u);
      EXPECT_EQ(copies[17].args[0], 2u);
      EXPECT_EQ(copies[17].args[1], 5u);
    }
    const auto transitions = device.cmd().Of("TransitionTexture");
    // One transition covers the whole texture, however many subresources were copied.
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].args, (std::vector<std::uint64_t>{5, 3}));
    EXPECT_EQ(entry.upload_buffers[0], nullptr);
    // The staging buffer is the only object destroyed, even when the view fails.
    ASSERT_EQ(device.destroyed().size(), 1u);
    EXPECT_EQ(device.destroyed()[0], staging);

    // A view creation that fails is recorded as well, so its description can be checked in every
    // case.
    ASSERT_EQ(device.view_descs().size(), 1u);
    const nrhi::TextureViewDesc& desc = device.view_descs()[0].desc;
    EXPECT_EQ(desc.kind,
              c.cube ? nrhi::TextureViewDesc::kKindCube : nrhi::TextureViewDesc::kKind2D);
    EXPECT_EQ(desc.mip_count, c.cube ? c.per_face : c.copies);
    EXPECT_EQ(desc.first_mip, 0u);
    EXPECT_EQ(desc.format, nrhi::Format::BC1_UNORM);
    EXPECT_EQ(desc.swizzle[0], 2);
    EXPECT_EQ(desc.swizzle[1], 1);
    EXPECT_EQ(desc.swizzle[3], 5);
    // A cube leaves the entry's format and mip count alone.
    EXPECT_EQ(entry.view_format, c.cube ? 7u : upload.format);
    // The failed 2D case also expects the new format and level count; only the view and valid show
    // the failure.
    EXPECT_EQ(entry.level_count, c.cube ? 9u : c.copies);
    EXPECT_EQ(view, entry.view);
    EXPECT_EQ(entry.valid, c.view_fails ? 0 : 1);
    EXPECT_EQ(view == nullptr, c.view_fails);
    // The texture survives a failed view, so the entry still owns it and a later release has to
    // destroy it.
    EXPECT_NE(entry.texture, nullptr);
  }
}

// Lets the deadline test choose the time; FakeClock returns whatever was last stored here.
std::int64_t clock_now = 0;
std::int64_t FakeClock() { return clock_now; }

TEST_F(TextureLifetimeTest, BeforeDeadlineIsStrict) {
  SetStoreClockForTesting(&FakeClock);
  clock_now = 1000;
  EXPECT_TRUE(BeforeDeadline(1001));
  // At exactly the deadline the time is already up: 1000 is not before 1000.
  EXPECT_FALSE(BeforeDeadline(1000));
  EXPECT_FALSE(BeforeDeadline(999));
}

}  // namespace
}  // namespace sorvane::native_scene
