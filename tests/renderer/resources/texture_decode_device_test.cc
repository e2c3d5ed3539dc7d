// Guest textures decoded and uploaded on both native devices (Vulkan on
// lavapipe, Direct3D 12 on vkd3d, validation on): a tiled BC1 chain, a
// CPU-path RGBA8 chain and an RGBA cube read back level by level equal to
// an independent untiling, libsquish decode and box filter of the guest
// bytes.

#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "guest_texture_fixture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/resources/cube_textures.h"
#include "renderer/resources/texture_decode.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
namespace xenos = qel::graphics::xenos;
using qel::test::NativeFrameHarness;
using qel::test::TextureFetchBuilder;
using test::FetchWords;
using test::LevelBlocks;
using test::WordsOf;
using xenos::TextureFormat;
using Backend = NativeFrameHarness::Backend;

// The four texture bases lie 1 MiB apart, which leaves room for each payload: the largest, the 256
// x 256 BC1 base level, takes 64 x 64 blocks of 8 bytes, or 32 KiB. kCubeObject is not texel data
// but the guest object that holds the cube's fetch words.
constexpr std::uint32_t kChain = 0x01000000;
constexpr std::uint32_t kChainMips = 0x01100000;
constexpr std::uint32_t kCpu = 0x01200000;
constexpr std::uint32_t kCube = 0x01300000;
constexpr std::uint32_t kCubeObject = 0x40000000;

using Image = std::vector<std::uint8_t>;  // RGBA8 rows, tightly packed

// Halves a level with rounding to nearest: each output channel is (a + b + c + d + 2) >> 2 over a
// 2 x 2 square. Two texels 10 and 13 side by side in a one-row image give (10 + 13 + 10 + 13 + 2)
// >> 2 = 12. A side of 1 stays 1.
Image BoxDown(const Image& source, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
  Image out(std::size_t{nw} * nh * 4);
  for (std::uint32_t y = 0; y < nh; ++y) {
    for (std::uint32_t x = 0; x < nw; ++x) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // Clamping to the last row and column keeps the read inside the image when a side is 1,
        // where 2 * x + 1 would otherwise step past the end.
        auto at = [&](std::uint32_t sx, std::uint32_t sy) -> std::uint32_t {
          return source[(std::min(sy, h - 1) * w + std::min(sx, w - 1)) * 4 + c];
        };
        out[(y * nw + x) * 4 + c] =
            static_cast<std::uint8_t>((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                       at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) >>
                                      2);
      }
    }
  }
  return out;
}

// One level to read back: its bytes per row (tight) and rows.
struct Expected {
  // Stays null for the BC1 chain until its decode has created the texture, because those levels
  // are listed while the guest bytes are being written.
  nrhi::Texture* texture = nullptr;
  std::uint32_t mip = 0;
  // Width and height count texels while rows counts block rows, so the two differ for BC1: a 256 x
  // 256 level has 64 rows of 512 bytes.
  std::uint32_t width = 0, height = 0;  // texels copied
  std::uint32_t row_bytes = 0, rows = 0;
  std::vector<std::uint8_t> bytes;  // rows x row_bytes
  // Offset and pitch are filled in once all levels are known, just before the readback buffer is
  // created.
  std::uint32_t offset = 0;         // in the readback buffer
  std::uint32_t pitch = 0;
};

class TextureDecodeDeviceTest : public qel::test::VulkanTest,
                                public ::testing::WithParamInterface<Backend> {
 protected:
  // The guarded read handler goes in before the harness exists. A failed assertion here skips the
  // test body, but gtest still runs TearDown, which undoes the steps in reverse order.
  void SetUp() override {
    VulkanTest::SetUp();
    InstallGuardedReadHandler();
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    ASSERT_NE(harness_->device(), nullptr);
  }
  void TearDown() override {
    harness_.reset();
    UninstallGuardedReadHandler();
    VulkanTest::TearDown();
  }

  // Owns the device that the test borrows as a raw pointer, so textures and buffers have to be
  // released in the test body, before TearDown resets the harness.
  std::unique_ptr<NativeFrameHarness> harness_;
  qel::test::GuestAddressSpace space_;
};

TEST_P(TextureDecodeDeviceTest, DecodedLevelsReadBackAsTheGuestBytes) {
  nrhi::Device* device = harness_->device();
  const auto* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  std::vector<Expected> expected;
  std::vector<TextureEntry> entries;

  // A tiled 256 x 256 BC1 texture with its guest chain: 7 BC1 levels.
  const FetchWords chain = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_DXT1)
                                       .Endianness(xenos::Endian::k8in16)
                                       .Size2D(256, 256)
                                       .Pitch(8)
                                       .Tiled(true)
                                       .BaseAddress(kChain)
                                       .MipAddress(kChainMips)
                                       .MipLevels(0, 8));
  const qel::graphics::TextureInfo chain_info = test::InfoOf(chain);
  entries.emplace_back();
  // Seven levels although the fetch constant allows mips up to 8: 256 >> 6 is 4, the last size
  // that still fills a whole 4 x 4 BC1 block. A different last argument per level keeps one level
  // from passing for another.
  for (std::uint32_t l = 0; l < 7; ++l) {
    const LevelBlocks level = test::WriteLevel(space_, chain_info, l, 20 + l);
    expected.push_back({nullptr, l, 256u >> l, 256u >> l, level.blocks_per_row * 8,
                        level.block_rows, level.bytes});
  }
  ASSERT_TRUE(EnsureGuestTextureFromWords(*context, space_.base(), chain.w, entries.back()));
  // Must run before the other textures add their levels, since it points everything listed so far
  // at the chain's texture. The pointer is copied out, so later growth of entries does not disturb
  // it.
  for (Expected& e : expected) e.texture = entries.back().texture;

  // A tiled 64 x 64 BC1 texture without a chain: RGBA8 with 7 generated levels.
  const FetchWords cpu = WordsOf(TextureFetchBuilder()
                                     .Format(TextureFormat::k_DXT1)
                                     .Endianness(xenos::Endian::k8in16)
                                     .Size2D(64, 64)
                                     .Pitch(2)
                                     .Tiled(true)
                                     .BaseAddress(kCpu));
  const LevelBlocks cpu_blocks = test::WriteLevel(space_, test::InfoOf(cpu), 0, 77);
  entries.emplace_back();
  ASSERT_TRUE(EnsureGuestTextureFromWords(*context, space_.base(), cpu.w, entries.back()));
  Image image(64 * 64 * 4);
  // Builds the reference for the CPU path from the untiled blocks, 16 x 16 of them at 8 bytes
  // each, without calling the decoder under test.
  for (std::uint32_t by = 0; by < 16; ++by) {
    for (std::uint32_t bx = 0; bx < 16; ++bx) {
      std::uint8_t texels[64];
      squish::Decompress(texels, &cpu_blocks.bytes[(by * 16 + bx) * 8], squish::kDxt1);
      for (std::uint32_t t = 0; t < 16; ++t) {
        // Texel t of a block goes to row by * 4 + t / 4 and column bx * 4 + t % 4. For by = 1, bx
        // = 2, t = 6 that is row 5, column 10, byte (5 * 64 + 10) * 4 = 1320.
        std::memcpy(&image[((by * 4 + t / 4) * 64 + bx * 4 + t % 4) * 4], &texels[t * 4], 4);
      }
    }
  }
  // The image is copied into the list before it is halved, so each level is filtered from the
  // rounded level above it. The sides run 64, 32, 16, 8, 4, 2, 1, and the halving after the 1 x 1
  // level goes unused.
  for (std::uint32_t l = 0, s = 64; l < 7; ++l, s /= 2) {
    expected.push_back({entries.back().texture, l, s, s, s * 4, s, image});
    image = BoxDown(image, s, s);
  }

  // A linear 32 x 32 RGBA8 cube: face 0 and its 6 generated levels.
  const FetchWords cube = WordsOf(TextureFetchBuilder()
                                      .Format(TextureFormat::k_8_8_8_8)
                                      .Endianness(xenos::Endian::k8in32)
                                      .SizeCube(32, 32)
                                      .Pitch(1)
                                      .BaseAddress(kCube));
  const qel::graphics::TextureInfo cube_info = test::InfoOf(cube);
  // The distance between faces uses the padded pitch and aligned height from the texture info
  // rather than 32 x 32, so the faces are written where the guest layout has them.
  const std::uint32_t face_size =
      4 * cube_info.extent.pitch_blocks * cube_info.extent.height_blocks_aligned;
  space_.Commit(kCube | 0xA0000000u, face_size * 6);
  space_.Commit(kCubeObject, 4096);
  // EnsureGuestCubeTexture is given the object's address, not the words, so the six fetch words
  // are stored at byte 28 of the object.
  for (int i = 0; i < 6; ++i) space_.Write32(kCubeObject + 28 + 4 * i, cube.w[i]);
  Image face(32 * 32 * 4);
  // All six faces are filled, each with its own pattern, but only face 0 is kept as the reference.
  // A decode that mixed up the faces would then fail the comparison.
  for (std::uint32_t f = 0; f < 6; ++f) {
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) {
        std::uint8_t texel[4];
        for (std::uint32_t c = 0; c < 4; ++c) {
          texel[c] = static_cast<std::uint8_t>(test::PatternByte(f + 90, (y * 32 + x) * 4 + c));
        }
        if (f == 0) std::memcpy(&face[(y * 32 + x) * 4], texel, 4);
        // The swap comes after the copy into face: the reference keeps the byte order expected
        // from the decoded texture, while guest memory receives the swapped bytes.
        test::GuestSwap(texel, 4, 2);
        std::memcpy(space_.at((kCube | 0xA0000000u) + f * face_size +
                              (y * cube_info.extent.pitch_blocks + x) * 4),
                    texel, 4);
      }
    }
  }
  entries.emplace_back();
  ASSERT_TRUE(EnsureGuestCubeTexture(*context, space_.base(), kCubeObject, entries.back()));
  for (std::uint32_t l = 0, s = 32; l < 6; ++l, s /= 2) {
    expected.push_back({entries.back().texture, l, s, s, s * 4, s, face});
    face = BoxDown(face, s, s);
  }
  for (const TextureEntry& entry : entries) {
    ASSERT_EQ(entry.valid, 1);
    ASSERT_NE(entry.view, nullptr);
  }

  // Every level into one readback buffer.
  std::uint32_t end = 0;
  for (Expected& e : expected) {
    // Offsets are rounded up to 512 and pitches to 256, the alignments Direct3D 12 demands for
    // buffer copies. A 1 x 1 RGBA8 level has 4 bytes per row, takes a 256-byte pitch, and if it
    // starts at 0 the next level starts at 512.
    e.offset = (end + 511) / 512 * 512;
    e.pitch = (e.row_bytes + 255) / 256 * 256;
    // Room for a texel row count of rows: the Vulkan copy's barrier spans
    // pitch x texel height even for block formats.
    end = e.offset + e.pitch * e.height;
  }
  nrhi::BufferDesc readback_desc;
  readback_desc.size = end;
  readback_desc.memory = nrhi::MemoryKind::kReadback;
  nrhi::Buffer* readback = device->CreateBuffer(readback_desc);
  ASSERT_NE(readback, nullptr);
  for (const TextureEntry& entry : entries) {
    // The decoder leaves its textures ready for sampling, so they have to become copy sources, and
    // the barriers have to be flushed, before the first copy is recorded.
    context->cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kPixelShaderRead,
                                    nrhi::ResourceState::kCopySource);
  }
  context->cmd->FlushBarriers();
  for (const Expected& e : expected) {
    context->cmd->CopyTextureToBuffer(readback, e.offset, e.pitch, e.texture, e.mip, e.width,
                                      e.height);
  }
  for (const TextureEntry& entry : entries) {
    context->cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kCopySource,
                                    nrhi::ResourceState::kPixelShaderRead);
  }
  context->cmd->FlushBarriers();
  harness_->EndFrame();
  // Also stops on non-fatal failures reported so far, so the bytes are not compared after a frame
  // that already went wrong.
  ASSERT_FALSE(HasFailure());

  // Makes the GPU's writes visible to the CPU before the buffer is read, which memory that is not
  // host-coherent needs.
  device->InvalidateBufferRange(readback, 0, readback_desc.size);
  const auto* bytes = static_cast<const std::uint8_t*>(device->MapBuffer(readback));
  ASSERT_NE(bytes, nullptr);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    // The index tells which texture failed: 0 to 6 is the BC1 chain, 7 to 13 the CPU-path texture
    // and 14 to 19 the cube.
    SCOPED_TRACE(testing::Message() << "level " << i << " (mip " << e.mip << ")");
    // Rows are compared one at a time because the pitch can exceed row_bytes; the padding between
    // them is not checked.
    for (std::uint32_t y = 0; y < e.rows; ++y) {
      ASSERT_EQ(std::memcmp(bytes + e.offset + std::size_t{y} * e.pitch,
                            e.bytes.data() + std::size_t{y} * e.row_bytes, e.row_bytes),
                0)
          << "row " << y;
    }
  }
  device->UnmapBuffer(readback);
  device->DestroyBuffer(readback);
  for (const TextureEntry& entry : entries) ReleaseTextureEntry(device, entry);
}

INSTANTIATE_TEST_SUITE_P(Backends, TextureDecodeDeviceTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
