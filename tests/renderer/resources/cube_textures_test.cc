// The guest cube decoder over a recording device: the RGBA path with its
// generated chain, the guest-format path with the guest's own mips, the
// refusals, unreadable levels, the fingerprint of six faces, and a
// deferred upload replaying equal to the immediate one.

#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "guest_texture_fixture.h"
#include "renderer/resources/cube_textures.h"
#include "renderer/resources/texture_decode.h"
#include "renderer/resources/texture_fingerprint.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
namespace xenos = qel::graphics::xenos;
using qel::test::TextureFetchBuilder;
using test::ExpectStaged;
using test::FetchWords;
using test::GuestSwap;
using test::WordsOf;
using xenos::TextureFormat;

// Test addresses. An object page holds the fetch words, and base and mip data start 0x00800000
// apart, so a base level under 8 MiB can't run into the mips.
constexpr std::uint32_t kObject = 0x40000000;
constexpr std::uint32_t kTexture = 0x01000000;
constexpr std::uint32_t kMips = 0x01800000;

// One face level's blocks, in row order.
using FaceBlocks = std::vector<std::uint8_t>;

// Fixture that plays the guest: it writes fetch words into an object and tiled, byte-swapped faces
// into memory, and keeps the plain blocks for the tests to compare with what the decoder staged.
class CubeTextureTest : public test::GuestTextureTest {
 protected:
  void SetUp() override {
    GuestTextureTest::SetUp();
    // Makes the page readable that holds the fetch words. Without it the decoder would refuse
    // every cube before reaching the texture data.
    space_.Commit(kObject, 4096);
  }
  void WriteObject(const FetchWords& words) {
    // The six fetch words sit at bytes 28 to 51 of the object, which is where these tests expect
    // the decoder to find them. A second call overwrites the first, so one object serves several
    // cases.
    for (int i = 0; i < 6; ++i) space_.Write32(kObject + 28 + 4 * i, words.w[i]);
  }
  // Writes the six faces of `level` (committing them unless `commit` is
  // false) and returns their blocks.
  std::vector<FaceBlocks> WriteFaces(const qel::graphics::TextureInfo& info, std::uint32_t level,
                                     bool commit = true) {
    const auto* format = info.format_info();
    const std::uint32_t bpb = format->bytes_per_block();
    // The tiling function takes the block size as a power of two: 8-byte k_DXT1 blocks give 3,
    // 16-byte k_DXN blocks give 4.
    const std::uint32_t log2 = static_cast<std::uint32_t>(std::countr_zero(bpb));
    const auto extent = level == 0 ? info.extent : info.GetMipExtent(level, true);
    // The stride from face to face counts the padded pitch and aligned height, not the visible
    // size. For 1024x1024 k_8_8_8_8 at a 1024-texel pitch it is 4 MiB.
    const std::uint32_t face_size = bpb * extent.pitch_blocks * extent.height_blocks_aligned;
    std::uint32_t ox, oy;
    // Faces are written through the 0xA0000000 view of the address, the same one the fingerprint
    // check below reads.
    const std::uint32_t mirror = info.GetMipLocation(level, &ox, &oy, true) | 0xA0000000u;
    if (commit) space_.Commit(mirror, face_size * 6);
    const std::uint32_t bw = format->block_width, bh = format->block_height;
    // Rounded up, so that a level smaller than a block still has one: a 1-texel level gives (1 +
    // 3) / 4 = 1.
    const std::uint32_t bpr = (std::max(1u, info.width() >> level) + bw - 1) / bw;
    const std::uint32_t rows = (std::max(1u, info.height() >> level) + bh - 1) / bh;
    std::vector<FaceBlocks> faces(6);
    for (std::uint32_t f = 0; f < 6; ++f) {
      faces[f].resize(std::size_t{bpr} * rows * bpb);
      for (std::size_t i = 0; i < faces[f].size(); ++i) {
        // The seed differs for each face and level (level 0 uses 1 to 6, level 1 uses 9 to 14), so
        // data taken from the wrong face or mip shows up as a mismatch.
        faces[f][i] = static_cast<std::uint8_t>(
            test::PatternByte(level * 8 + f + 1, static_cast<std::uint32_t>(i)));
      }
      // Without commit, guest memory stays untouched, but the expected blocks are still built and
      // returned.
      if (!commit) continue;
      for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < bpr; ++x) {
          // Both layouts step by the padded pitch, while the returned blocks are packed at bpr per
          // row. Hence the separate offsets for source and destination.
          const std::uint32_t offset =
              info.is_tiled
                  ? static_cast<std::uint32_t>(qel::graphics::texture_util::GetTiledOffset2D(
                        static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                        extent.pitch_blocks, log2))
                  : (y * extent.pitch_blocks + x) * bpb;
          std::uint8_t block[16];
          // The swap works on a copy, so the returned blocks stay in host order and can be
          // compared directly with staged data. Sixteen bytes hold the largest block used here.
          std::memcpy(block, &faces[f][(std::size_t{y} * bpr + x) * bpb], bpb);
          GuestSwap(block, bpb, static_cast<std::uint32_t>(info.endianness));
          std::memcpy(space_.at(mirror + f * face_size + offset), block, bpb);
        }
      }
    }
    return faces;
  }
  std::uint8_t* Mapped(nrhi::Buffer* buffer) {
    return static_cast<std::uint8_t*>(device_.MapBuffer(buffer));
  }
};

// A square k_DXT1 cube is decoded to RGBA8 and gets a full generated chain, although the guest
// supplies only level 0. The upload is deferred, so its layout is read from the DeferredUpload.
TEST_F(CubeTextureTest, SquareBc1CubeBecomesAnRgbaChain) {
  const FetchWords words = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_DXT1)
                                       .Endianness(xenos::Endian::k8in16)
                                       .SizeCube(256, 256)
                                       .Pitch(8)
                                       .Tiled(true)
                                       .BaseAddress(kTexture));
  WriteObject(words);
  const auto faces = WriteFaces(test::InfoOf(words), 0);
  DeferredUpload upload;
  TextureEntry entry;
  {
    // While this is in scope, the copies are described in upload instead of being recorded, which
    // is why the command list is empty afterwards.
    ScopedDeferredUpload installed(&upload);
    ASSERT_TRUE(EnsureGuestCubeTexture(Context(), space_.base(), kObject, entry));
  }
  EXPECT_TRUE(device_.cmd().commands().empty());
  const nrhi::TextureDesc& desc = device_.texture_descs().back();
  EXPECT_EQ(desc.kind, nrhi::TextureDesc::kKindCube);
  EXPECT_EQ(desc.format, nrhi::Format::RGBA8_UNORM);
  // 256 halves down to 1 in nine levels, and six faces of nine levels make the 54 subresources.
  EXPECT_EQ(desc.mip_count, 9u);
  EXPECT_EQ(upload.is_cube, 1);
  EXPECT_EQ(upload.levels_per_face, 9u);
  EXPECT_EQ(upload.subresource_count, 54u);
  // Level 0 of every face is libsquish's decode of the untiled blocks.
  const std::uint8_t* staged = Mapped(entry.upload_buffers[0]);
  for (std::uint32_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(f);
    // Subresources run through all levels of one face before the next, so level 0 of face 2 is at
    // index 18.
    const DeferredUpload::Subresource& sub = upload.subresources[f * 9];
    ASSERT_EQ(sub.width, 256u);
    // Steps of 9 and 7 check 80 of the 4096 blocks in a face. Both loops still reach 63, so the
    // last row and column are covered.
    for (std::uint32_t by = 0; by < 64; by += 9) {
      for (std::uint32_t bx = 0; bx < 64; bx += 7) {
        std::uint8_t texels[64];
        squish::Decompress(texels, &faces[f][(by * 64 + bx) * 8], squish::kDxt1);
        for (std::uint32_t t = 0; t < 16; ++t) {
          // Texel t of a block lies at row t / 4, column t % 4. For by = 9 and t = 6 that is image
          // row 37, column bx * 4 + 2.
          ASSERT_EQ(std::memcmp(staged + sub.buffer_offset + (by * 4 + t / 4) * sub.row_pitch +
                                    (bx * 4 + t % 4) * 4,
                                &texels[t * 4], 4),
                    0);
        }
      }
    }
    EXPECT_EQ(upload.subresources[f * 9 + 8].width, 1u);
  }
  // The fingerprint covers six level-0 faces, without samples.
  EXPECT_EQ(entry.payload_bytes, 256u * 256 / 2 * 6);
  EXPECT_EQ(entry.sample_count, 0);
  EXPECT_EQ(entry.fingerprint,
            FingerprintGuestRange(space_.base(), kTexture | 0xA0000000u, entry.payload_bytes));
  EXPECT_NE(entry.fingerprint, 0u);
  EXPECT_EQ(entry.level_count, 0u);
}

// Covers the path that keeps the guest's block format: k_DXN always, and k_DXT1 when the cube
// isn't square. Mips come from guest memory, so the chain ends at 32 texels or at the first
// unreadable level.
TEST_F(CubeTextureTest, GuestFormatCubesKeepTheirChainToThirtyTwo) {
  struct Case {
    const char* name;
    TextureFormat format;
    std::uint32_t width, height;
    bool chain;
    nrhi::Format host;
    // Compared with levels, this shows what ended the chain: 9 written but 4 kept (256, 128, 64,
    // 32) is the size limit, 2 and 2 is the unreadable level 2.
    std::uint32_t levels_written;  // levels whose faces are readable
    std::uint32_t levels;
    bool decoded;
  } cases[] = {
      {"256 k_DXN with chain", TextureFormat::k_DXN, 256, 256, true, nrhi::Format::BC5_UNORM, 9, 4,
       true},
      {"level 2 unreadable", TextureFormat::k_DXN, 256, 256, true, nrhi::Format::BC5_UNORM, 2, 2,
       true},
      {"level 0 unreadable", TextureFormat::k_DXN, 256, 256, true, nrhi::Format::BC5_UNORM, 0, 0,
       false},
      {"256x128 k_DXT1", TextureFormat::k_DXT1, 256, 128, false, nrhi::Format::BC1_UNORM, 1, 1,
       true},
  };
  std::uint32_t region = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in memory of its own: nothing readable but what it writes.
    const std::uint32_t offset = 0x01000000u * ++region;
    // The pitch is given in units of 32 texels, so a width of 256 needs 8.
    TextureFetchBuilder fetch;
    fetch.Format(c.format)
        .SizeCube(c.width, c.height)
        .Pitch(c.width / 32)
        .Tiled(true)
        .BaseAddress(kTexture + offset);
    if (c.chain) fetch.MipAddress(kMips + offset).MipLevels(0, 8);
    const FetchWords words = WordsOf(fetch);
    const qel::graphics::TextureInfo info = test::InfoOf(words);
    WriteObject(words);
    std::vector<std::vector<FaceBlocks>> levels;
    for (std::uint32_t k = 0; k < c.levels_written; ++k) levels.push_back(WriteFaces(info, k));
    // Records of the previous case would otherwise count towards the call and copy checks below.
    device_.ClearRecords();
    device_.cmd().Clear();
    TextureEntry entry;
    ASSERT_EQ(EnsureGuestCubeTexture(Context(), space_.base(), kObject, entry), c.decoded);
    if (!c.decoded) {
      // An unreadable level 0 must fail before anything is created on the device.
      EXPECT_EQ(device_.CallCount("CreateTexture") + device_.CallCount("CreateBuffer"), 0u);
      continue;
    }
    const nrhi::TextureDesc& desc = device_.texture_descs().back();
    EXPECT_EQ(desc.kind, nrhi::TextureDesc::kKindCube);
    EXPECT_EQ(desc.format, c.host);
    EXPECT_EQ(desc.mip_count, c.levels);
    const auto copies = device_.cmd().Of("CopyBufferToTexture");
    ASSERT_EQ(copies.size(), 6 * c.levels);
    const auto* staging = static_cast<nrhi::Buffer*>(const_cast<void*>(copies[0].objects[1]));
    const std::uint8_t* staged = Mapped(const_cast<nrhi::Buffer*>(staging));
    for (std::uint32_t f = 0; f < 6; ++f) {
      for (std::uint32_t k = 0; k < c.levels; ++k) {
        SCOPED_TRACE(f * 100 + k);
        // Copies go face by face, each with its mips in order: with four levels, face 1 mip 2 is
        // copy 6.
        const auto& copy = copies[f * c.levels + k];
        EXPECT_EQ(copy.args[0], k);  // mip
        EXPECT_EQ(copy.args[1], f);  // face
        EXPECT_EQ(copy.args[4], info.width() >> k);
        const std::uint32_t bpb = info.format_info()->bytes_per_block();
        // Plain division is enough, as these levels are at least 32 texels on each side. Level 3
        // of the k_DXN cube has 32 / 4 * 16 = 128 bytes in each of 8 rows.
        const std::uint32_t row_bytes = (info.width() >> k) / 4 * bpb;
        const std::uint32_t rows = (info.height() >> k) / 4;
        for (std::uint32_t y = 0; y < rows; ++y) {
          // Compared row by row because the staging pitch, args[3], may be wider than the row's
          // data. Equality means the blocks were untiled and swapped back but not decoded.
          ASSERT_EQ(std::memcmp(staged + copy.args[2] + y * copy.args[3],
                                &levels[k][f][y * row_bytes], row_bytes),
                    0);
        }
      }
    }
    EXPECT_EQ(device_.view_descs().back().desc.kind, nrhi::TextureViewDesc::kKindCube);
    EXPECT_EQ(device_.view_descs().back().desc.mip_count, c.levels);
    EXPECT_EQ(entry.valid, 1);
  }
}

TEST_F(CubeTextureTest, OversizedCubesAreRefused) {
  struct Case {
    const char* name;
    TextureFetchBuilder fetch;
  } cases[] = {
      {"1025 wide", TextureFetchBuilder()
                        .Format(TextureFormat::k_DXT1)
                        .SizeCube(1025, 1025)
                        .Pitch(33)
                        .BaseAddress(kTexture)},
      {"over 24 MiB", TextureFetchBuilder()
                          .Format(TextureFormat::k_8_8_8_8)
                          .SizeCube(1024, 1024)
                          .Pitch(40)
                          .BaseAddress(kTexture)},
      {"not a cube", TextureFetchBuilder()
                         .Format(TextureFormat::k_DXT1)
                         .Size2D(256, 256)
                         .Pitch(8)
                         .BaseAddress(kTexture)},
  };
  // Makes 32 MiB readable, enough for each case. The second needs 1280 * 1024 * 4 * 6 bytes, or 30
  // MiB, so it is refused for its size and not for missing memory.
  space_.Commit(kTexture | 0xA0000000u, 32u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteObject(WordsOf(c.fetch));
    device_.ClearRecords();
    TextureEntry entry;
    EXPECT_FALSE(EnsureGuestCubeTexture(Context(), space_.base(), kObject, entry));
    EXPECT_EQ(device_.CallCount("CreateTexture") + device_.CallCount("CreateBuffer"), 0u);
  }
  // An unreadable object is refused too.
  TextureEntry entry;
  // Nothing is committed at this address, so the fetch words themselves can't be read.
  EXPECT_FALSE(EnsureGuestCubeTexture(Context(), space_.base(), 0x50000000, entry));
}

// At a pitch of 32 this cube takes exactly 24 MiB, the largest payload still accepted; the refused
// case differs in its wider pitch. It is uploaded once directly and once through a DeferredUpload,
// and both must record the same commands.
TEST_F(CubeTextureTest, DeferredLargeCubeReplaysEqualToImmediate) {
  const FetchWords words = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_8_8_8_8)
                                       .SizeCube(1024, 1024)
                                       .Pitch(32)
                                       .BaseAddress(kTexture));
  WriteObject(words);
  WriteFaces(test::InfoOf(words), 0);

  TextureEntry immediate;
  ASSERT_TRUE(EnsureGuestCubeTexture(Context(), space_.base(), kObject, immediate));
  // Kept before the Clear, because the second upload records into the same command list.
  const auto immediate_commands = device_.cmd().commands();
  const auto immediate_view = device_.view_descs().back().desc;
  device_.cmd().Clear();

  DeferredUpload upload;
  TextureEntry deferred;
  {
    ScopedDeferredUpload installed(&upload);
    ASSERT_TRUE(EnsureGuestCubeTexture(Context(), space_.base(), kObject, deferred));
  }
  // Eleven levels, from 1024 down to 1, for each of six faces.
  ASSERT_EQ(upload.subresource_count, 66u);
  ASSERT_NE(UploadDecodedTexture(Context(), deferred, upload), nullptr);
  const auto replayed = device_.cmd().commands();
  ASSERT_EQ(replayed.size(), immediate_commands.size());
  ASSERT_EQ(replayed.size(), 67u);  // 66 copies and the transition
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replayed[i].op, immediate_commands[i].op);
    // Only operations and arguments are compared here. The two uploads belong to separate entries,
    // so their staging contents are checked through the buffers below.
    EXPECT_EQ(replayed[i].args, immediate_commands[i].args);
  }
  const auto staged_a =
      Mapped(static_cast<nrhi::Buffer*>(const_cast<void*>(immediate_commands[0].objects[1])));
  const auto staged_b =
      Mapped(static_cast<nrhi::Buffer*>(const_cast<void*>(replayed[0].objects[1])));
  // Compares the whole staging buffer, including any bytes between rows.
  EXPECT_EQ(std::memcmp(staged_a, staged_b, device_.buffer_descs().back().size), 0);
  const auto& view = device_.view_descs().back().desc;
  EXPECT_EQ(view.kind, immediate_view.kind);
  EXPECT_EQ(view.mip_count, immediate_view.mip_count);
  EXPECT_EQ(view.mip_count, 11u);
  EXPECT_EQ(std::memcmp(view.swizzle, immediate_view.swizzle, 4), 0);
  EXPECT_EQ(deferred.valid, 1);
}

}  // namespace
}  // namespace sorvane::native_scene
