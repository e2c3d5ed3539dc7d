// A decoded 3-mip 4x4 texture uploaded through UploadDecodedTexture on both
// native devices (Vulkan on lavapipe, Direct3D 12 on vkd3d, validation on):
// every mip reads back exactly as staged.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// Row pitch of staging and readback copies (the Direct3D 12 alignment).
constexpr std::uint32_t kPitch = 256;
// Mip 0 is 4x4, mip 1 is 2x2 and mip 2 is 1x1, the whole chain of this texture.
constexpr std::uint32_t kMips = 3;

// Runs the test body once per backend: SetUp builds a harness for the parameter and stops when it
// has no device. TearDown drops the harness before the base class tears down, the reverse of
// SetUp.
class TextureUploadDeviceTest : public qel::test::VulkanTest,
                                public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    ASSERT_NE(harness_->device(), nullptr);
  }
  void TearDown() override {
    harness_.reset();
    VulkanTest::TearDown();
  }

  std::unique_ptr<NativeFrameHarness> harness_;
};

// Gives each byte of the mip chain its own value, so a swapped mip, row or channel shows up. Mip 0
// spans 1 to 64, mip 1 lies within 65 to 88 and mip 2 is 129 to 132, so nothing overflows a byte.
// The + 1 keeps 0 out, which lets untouched zero memory count as a mismatch.
std::uint8_t Texel(std::uint32_t mip, std::uint32_t x, std::uint32_t y, std::uint32_t c) {
  return static_cast<std::uint8_t>(mip * 64 + y * 16 + x * 4 + c + 1);
}

TEST_P(TextureUploadDeviceTest, ThreeMipTextureReadsBackExactly) {
  nrhi::Device* device = harness_->device();
  const auto* context = harness_->BeginFrame(4, 4);
  ASSERT_NE(context, nullptr);

  nrhi::TextureDesc texture_desc;
  texture_desc.width = 4;
  texture_desc.height = 4;
  texture_desc.mip_count = kMips;
  texture_desc.format = nrhi::Format::RGBA8_UNORM;
  // The test itself copies out of the texture later, so it needs the copy-source usage besides
  // being an upload target.
  texture_desc.usage = nrhi::TextureDesc::kUsageCopySource;
  texture_desc.initial_state = nrhi::ResourceState::kCopyDest;

  nrhi::BufferDesc staging_desc;
  // Every mip gets a slot of four rows, the height of mip 0: 256 * 4 * 3 = 3072 bytes. The smaller
  // mips leave the rest of their slot unused.
  staging_desc.size = kPitch * 4 * kMips;
  staging_desc.memory = nrhi::MemoryKind::kUpload;
  staging_desc.usage = nrhi::BufferDesc::kUsageCopySource;

  TextureEntry entry;
  entry.texture = device->CreateTexture(texture_desc);
  entry.upload_buffers[0] = device->CreateBuffer(staging_desc);
  ASSERT_NE(entry.texture, nullptr);
  ASSERT_NE(entry.upload_buffers[0], nullptr);

  DeferredUpload upload;
  upload.format = static_cast<std::uint32_t>(nrhi::Format::RGBA8_UNORM);
  upload.view_format = upload.format;
  upload.subresource_count = kMips;
  auto* staging = static_cast<std::uint8_t*>(device->MapBuffer(entry.upload_buffers[0]));
  ASSERT_NE(staging, nullptr);
  for (std::uint32_t mip = 0; mip < kMips; ++mip) {
    const std::uint32_t size = 4u >> mip;
    // Slots start at 0, 1024 and 2048. The readback copy and the final comparison repeat this
    // formula, so all three must change together.
    const std::uint32_t offset = mip * kPitch * 4;
    upload.subresources[mip] = {offset, kPitch, size, size};
    for (std::uint32_t y = 0; y < size; ++y) {
      for (std::uint32_t x = 0; x < size; ++x) {
        for (std::uint32_t c = 0; c < 4; ++c) {
          staging[offset + y * kPitch + x * 4 + c] = Texel(mip, x, y, c);
        }
      }
    }
  }
  device->UnmapBuffer(entry.upload_buffers[0]);

  // The upload is only recorded into the open frame here. It has to leave the texture in
  // kPixelShaderRead, since the first transition below names that as its starting state.
  nrhi::TextureView* view = UploadDecodedTexture(*context, entry, upload);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(entry.valid, 1);
  EXPECT_EQ(entry.level_count, kMips);
  // The entry must give up its staging buffer during the upload, so the test does not destroy that
  // buffer itself.
  EXPECT_EQ(entry.upload_buffers[0], nullptr);

  nrhi::BufferDesc readback_desc;
  readback_desc.size = kPitch * 4 * kMips;
  readback_desc.memory = nrhi::MemoryKind::kReadback;
  nrhi::Buffer* readback = device->CreateBuffer(readback_desc);
  ASSERT_NE(readback, nullptr);
  context->cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kPixelShaderRead,
                                  nrhi::ResourceState::kCopySource);
  // Barriers are batched until flushed, as the commit does after its uploads.
  context->cmd->FlushBarriers();
  for (std::uint32_t mip = 0; mip < kMips; ++mip) {
    const std::uint32_t size = 4u >> mip;
    context->cmd->CopyTextureToBuffer(readback, mip * kPitch * 4, kPitch, entry.texture, mip, size,
                                      size);
  }
  context->cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kCopySource,
                                  nrhi::ResourceState::kPixelShaderRead);
  context->cmd->FlushBarriers();
  harness_->EndFrame();
  ASSERT_FALSE(HasFailure());

  // The copies have run only once the frame has ended, so the mapping is read after EndFrame.
  // Invalidating first makes device writes visible to the CPU where the memory is not coherent.
  device->InvalidateBufferRange(readback, 0, readback_desc.size);
  const auto* texels = static_cast<const std::uint8_t*>(device->MapBuffer(readback));
  ASSERT_NE(texels, nullptr);
  int mismatches = 0;
  for (std::uint32_t mip = 0; mip < kMips; ++mip) {
    const std::uint32_t size = 4u >> mip;
    for (std::uint32_t y = 0; y < size; ++y) {
      for (std::uint32_t x = 0; x < size; ++x) {
        for (std::uint32_t c = 0; c < 4; ++c) {
          const std::uint8_t got = texels[mip * kPitch * 4 + y * kPitch + x * 4 + c];
          // The count rises only for a wrong byte, because && tests the comparison first. Details
          // are printed for the first seven; the rest of the 84 compared bytes are still counted.
          if (got != Texel(mip, x, y, c) && ++mismatches < 8) {
            ADD_FAILURE() << "mip " << mip << " texel " << x << "," << y << " channel " << c << ": "
                          << int(got) << " != " << int(Texel(mip, x, y, c));
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  device->UnmapBuffer(readback);
  device->DestroyBuffer(readback);
  ReleaseTextureEntry(device, entry);
}

INSTANTIATE_TEST_SUITE_P(Backends, TextureUploadDeviceTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // The returned text becomes the suffix of the test name, where gtest
                           // accepts only letters, digits and underscores.
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
