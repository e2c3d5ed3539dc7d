// The guest 2D texture decoder over a recording device: which fetch
// constants are refused, how many levels and which host format a texture
// gets, the staged bytes (untiling, byte order, 5:6:5 exchange, BC1 next
// to libsquish, zero-filled unreadable tails), deferred uploads and the
// in-place update with its staging-buffer reuse rule.

#include <gtest/gtest.h>
#include <squish.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "guest_texture_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/resources/texture_decode.h"
#include "renderer/resources/texture_fingerprint.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::TextureFetchBuilder;
using test::ExpectStaged;
using test::FetchWords;
using test::GuestSwap;
using test::LevelBlocks;
using test::WordsOf;
namespace xenos = qel::graphics::xenos;
using xenos::TextureFormat;

// The bases are 32 MiB apart, which is exactly what the largest level written here needs: 8192 x
// 8192 k_DXT1 is 2048 x 2048 blocks of 8 bytes.
constexpr std::uint32_t kTexture = 0x01000000;
constexpr std::uint32_t kMips = 0x03000000;

class TextureDecodeTest : public test::GuestTextureTest {
 protected:
  std::uint8_t* Mapped(nrhi::Buffer* buffer) {
    return static_cast<std::uint8_t*>(device_.MapBuffer(buffer));
  }
  // Sums the creation calls recorded since the last ClearRecords, so a zero rules out textures,
  // buffers and views at once.
  std::uint32_t Creations() {
    return device_.CallCount("CreateTexture") + device_.CallCount("CreateBuffer") +
           device_.CallCount("CreateTextureView");
  }
};

TEST_F(TextureDecodeTest, RefusedFetchConstantsCreateNothing) {
  // Backs the base address with readable memory, so that the small cases are refused for their
  // fetch words and not because their texels cannot be read.
  space_.Commit(kTexture | 0xA0000000u, 1u << 20);
  struct Case {
    const char* name;
    // Most cases are a plain 64 x 64 texture with one property changed. The 8192 square one would
    // need 256 MiB at 4 bytes per texel; the same size in k_DXT1 needs 32 MiB and is accepted by
    // the next test, so the side length alone is not the reason.
    TextureFetchBuilder fetch;
  } cases[] = {
      {"type 1", TextureFetchBuilder()
                     .Type(1)
                     .Format(TextureFormat::k_8_8_8_8)
                     .Size2D(64, 64)
                     .Pitch(2)
                     .BaseAddress(kTexture)},
      {"type 3", TextureFetchBuilder()
                     .Type(3)
                     .Format(TextureFormat::k_8_8_8_8)
                     .Size2D(64, 64)
                     .Pitch(2)
                     .BaseAddress(kTexture)},
      {"no base address", TextureFetchBuilder()
                              .Format(TextureFormat::k_8_8_8_8)
                              .Size2D(64, 64)
                              .Pitch(2)
                              .BaseAddress(0)},
      {"k_16_16", TextureFetchBuilder()
                      .Format(TextureFormat::k_16_16)
                      .Size2D(64, 64)
                      .Pitch(2)
                      .BaseAddress(kTexture)},
      {"8192 square k_8_8_8_8", TextureFetchBuilder()
                                    .Format(TextureFormat::k_8_8_8_8)
                                    .Size2D(8192, 8192)
                                    .Pitch(256)
                                    .BaseAddress(kTexture)},
      {"1D over 8192", TextureFetchBuilder()
                           .Format(TextureFormat::k_8)
                           .Size1D(8200)
                           .Pitch(257)
                           .BaseAddress(kTexture)},
      {"stacked", TextureFetchBuilder()
                      .Format(TextureFormat::k_8_8_8_8)
                      .Size2D(64, 64, 4)
                      .Stacked(true)
                      .Pitch(2)
                      .BaseAddress(kTexture)},
      {"3D", TextureFetchBuilder()
                 .Format(TextureFormat::k_8_8_8_8)
                 .Size3D(16, 16, 4)
                 .Pitch(1)
                 .BaseAddress(kTexture)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.ClearRecords();
    TextureEntry entry;
    const FetchWords words = WordsOf(c.fetch);
    EXPECT_FALSE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
    EXPECT_EQ(Creations(), 0u);
    EXPECT_TRUE(device_.cmd().commands().empty());
    // Even a refused decode stores the words it was given in the entry.
    EXPECT_EQ(std::memcmp(entry.words, words.w, sizeof(words.w)), 0);
  }
}

// Covers how the level count and format are chosen. A guest chain stays BC1 down to its 4 x 4
// level. Without one, a 256 square k_DXT1 is decoded to RGBA8 and gets 9 generated levels, 256
// down to 1. With mips off, with sides that are not powers of two, or at the larger sizes of 1024
// and 8192, the texture keeps one level in its direct host format.
TEST_F(TextureDecodeTest, LevelsAndHostFormat) {
  struct Case {
    const char* name;
    TextureFetchBuilder fetch;
    bool tex_mips;
    nrhi::Format format;
    std::uint32_t levels;
    std::uint32_t width, height;
  } cases[] = {
      {"640x480 k_DXT1",
       TextureFetchBuilder()
           .Format(TextureFormat::k_DXT1)
           .Size2D(640, 480)
           .Pitch(20)
           .Tiled(true)
           .BaseAddress(kTexture),
       true, nrhi::Format::BC1_UNORM, 1, 640, 480},
      {"256 k_DXT1 with chain",
       TextureFetchBuilder()
           .Format(TextureFormat::k_DXT1)
           .Size2D(256, 256)
           .Pitch(8)
           .Tiled(true)
           .BaseAddress(kTexture)
           .MipAddress(kMips)
           .MipLevels(0, 8),
       true, nrhi::Format::BC1_UNORM, 7, 256, 256},
      {"256 k_DXT1 without chain",
       TextureFetchBuilder()
           .Format(TextureFormat::k_DXT1)
           .Size2D(256, 256)
           .Pitch(8)
           .Tiled(true)
           .BaseAddress(kTexture),
       true, nrhi::Format::RGBA8_UNORM, 9, 256, 256},
      {"256 k_DXT1, mips off",
       TextureFetchBuilder()
           .Format(TextureFormat::k_DXT1)
           .Size2D(256, 256)
           .Pitch(8)
           .Tiled(true)
           .BaseAddress(kTexture),
       false, nrhi::Format::BC1_UNORM, 1, 256, 256},
      {"1024 k_8_8_8_8 without chain",
       TextureFetchBuilder()
           .Format(TextureFormat::k_8_8_8_8)
           .Size2D(1024, 1024)
           .Pitch(32)
           .BaseAddress(kTexture),
       true, nrhi::Format::RGBA8_UNORM, 1, 1024, 1024},
      {"8192 k_DXT1",
       TextureFetchBuilder()
           .Format(TextureFormat::k_DXT1)
           .Size2D(8192, 8192)
           .Pitch(256)
           .BaseAddress(kTexture),
       true, nrhi::Format::BC1_UNORM, 1, 8192, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the mips-off case does not carry its setting over to the cases
    // after it.
    qel::test::ScopedSetting mips("sorvane_native_render_scene_tex_mips",
                                  c.tex_mips ? "true" : "false");
    const FetchWords words = WordsOf(c.fetch);
    const qel::graphics::TextureInfo info = test::InfoOf(words);
    ASSERT_TRUE(info.is_valid);
    // A 256 square chain has 9 levels down to 1 x 1. All are written, although only 7 are expected
    // on the host; without a mip address there is just the base level.
    for (std::uint32_t l = 0; l < (info.memory.mip_address ? 9u : 1u); ++l) {
      WriteLevel(info, l, l + 1);
    }
    // The device's records and the command list are cleared separately. Both have to go, or the
    // copy and transition counts below would include the previous case.
    device_.ClearRecords();
    device_.cmd().Clear();
    TextureEntry entry;
    ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
    ASSERT_FALSE(device_.texture_descs().empty());
    const nrhi::TextureDesc& desc = device_.texture_descs().back();
    EXPECT_EQ(desc.format, c.format);
    EXPECT_EQ(desc.mip_count, c.levels);
    EXPECT_EQ(desc.width, c.width);
    EXPECT_EQ(desc.height, c.height);
    // Because the texture is created as a copy destination, the upload needs no transition before
    // its copies, which is why a single one is expected further down.
    EXPECT_EQ(desc.initial_state, nrhi::ResourceState::kCopyDest);
    EXPECT_EQ(entry.level_count, c.levels);
    EXPECT_EQ(entry.view_format, static_cast<std::uint32_t>(c.format));
    EXPECT_EQ(entry.valid, 1);
    // An immediate upload leaves no staging buffer in the entry, unlike the deferred path, where
    // the entry holds it until the replay.
    EXPECT_EQ(entry.upload_buffers[0], nullptr);
    EXPECT_EQ(entry.guest_base, kTexture | 0xA0000000u);
    EXPECT_NE(entry.fingerprint, 0u);
    const auto copies = device_.cmd().Of("CopyBufferToTexture");
    ASSERT_EQ(copies.size(), c.levels);
    for (std::uint32_t l = 0; l < c.levels; ++l) {
      // In a recorded copy, argument 0 is the mip, 2 the buffer offset, 3 the row pitch and 4 the
      // width in texels. Offset and pitch must be multiples of 512 and 256, as Direct3D 12
      // requires.
      EXPECT_EQ(copies[l].args[0], l);
      EXPECT_EQ(copies[l].args[4], std::max(1u, c.width >> l));
      EXPECT_EQ(copies[l].args[3] % 256, 0u);
      EXPECT_EQ(copies[l].args[2] % 512, 0u);
    }
    EXPECT_EQ(device_.cmd().Of("TransitionTexture").size(), 1u);
    ASSERT_FALSE(device_.view_descs().empty());
    EXPECT_EQ(device_.view_descs().back().desc.mip_count, c.levels);
    ReleaseTextureEntry(&device_, entry);
  }
}

// Splits a decode into its two halves. With a deferred upload installed, the decode only fills a
// staging buffer and describes the copies; UploadDecodedTexture later records them and creates
// what sampling needs.
TEST_F(TextureDecodeTest, TiledChainStagesLinearAndDeferredRecordsNothing) {
  const FetchWords words = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_DXT1)
                                       .Endianness(xenos::Endian::k8in16)
                                       .Size2D(256, 256)
                                       .Pitch(8)
                                       .Tiled(true)
                                       .BaseAddress(kTexture)
                                       .MipAddress(kMips)
                                       .MipLevels(0, 8));
  const qel::graphics::TextureInfo info = test::InfoOf(words);
  std::vector<LevelBlocks> levels;
  for (std::uint32_t l = 0; l < 7; ++l) levels.push_back(WriteLevel(info, l, 40 + l));

  DeferredUpload upload;
  TextureEntry entry;
  {
    // The inner scope removes the deferred upload before the replay below, so that the replay runs
    // with none installed.
    ScopedDeferredUpload installed(&upload);
    ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
  }
  EXPECT_TRUE(device_.cmd().commands().empty());
  EXPECT_EQ(device_.CallCount("CreateTextureView"), 0u);
  // A true result from a deferred decode means staged, not ready to draw: valid stays 0 and no
  // view exists until the replay.
  EXPECT_EQ(entry.valid, 0);
  ASSERT_NE(entry.upload_buffers[0], nullptr);
  EXPECT_EQ(upload.format, static_cast<std::uint32_t>(nrhi::Format::BC1_UNORM));
  EXPECT_EQ(upload.is_cube, 0);
  ASSERT_EQ(upload.subresource_count, 7u);
  std::uint8_t* staged = Mapped(entry.upload_buffers[0]);
  std::uint32_t end = 0;
  for (std::uint32_t l = 0; l < 7; ++l) {
    SCOPED_TRACE(l);
    const DeferredUpload::Subresource& sub = upload.subresources[l];
    // Levels are packed in order, each offset rounded up to 512. Level 0 has 64 block rows of 512
    // bytes and ends at 32768; level 1 starts there with 32 rows of 256 and ends at 40960.
    EXPECT_EQ(sub.buffer_offset, (end + 511) / 512 * 512);
    EXPECT_EQ(sub.row_pitch, std::max(256u, (levels[l].blocks_per_row * 8 + 255) / 256 * 256));
    EXPECT_EQ(sub.width, 256u >> l);
    ExpectStaged(staged + sub.buffer_offset, sub.row_pitch, levels[l]);
    // Advances by block rows, not texel rows; counting texels would put the next level four times
    // too far along.
    end = sub.buffer_offset + sub.row_pitch * levels[l].block_rows;
  }
  // The buffer ends with the last level's rows and is not rounded up. Here that is 48896 bytes,
  // the last 256 of them for the single block row of the 4 x 4 level.
  EXPECT_EQ(device_.buffer_descs().back().size, end);
  EXPECT_EQ(entry.incomplete, 0);

  // The render thread's replay makes the entry valid.
  ASSERT_NE(UploadDecodedTexture(Context(), entry, upload), nullptr);
  EXPECT_EQ(entry.valid, 1);
  EXPECT_EQ(entry.level_count, 7u);
  EXPECT_EQ(device_.cmd().Of("CopyBufferToTexture").size(), 7u);
}

TEST_F(TextureDecodeTest, ByteOrderAnd565Exchange) {
  // 40 x 8 texels: not a power of two, so the GPU path with one level.
  struct Case {
    const char* name;
    TextureFormat format;
    xenos::Endian endian;
    // Counted in units of 32 texels, so 2 gives rows of 64 texels, enough for a width of 40.
    std::uint32_t pitch;
  } cases[] = {
      {"k_8_8_8_8 none", TextureFormat::k_8_8_8_8, xenos::Endian::kNone, 2},
      {"k_8_8_8_8 8in16", TextureFormat::k_8_8_8_8, xenos::Endian::k8in16, 2},
      {"k_8_8_8_8 8in32", TextureFormat::k_8_8_8_8, xenos::Endian::k8in32, 2},
      {"k_8_8_8_8 16in32", TextureFormat::k_8_8_8_8, xenos::Endian::k16in32, 2},
      {"k_8_8 8in16", TextureFormat::k_8_8, xenos::Endian::k8in16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FetchWords words = WordsOf(TextureFetchBuilder()
                                         .Format(c.format)
                                         .Endianness(c.endian)
                                         .Size2D(40, 8)
                                         .Pitch(c.pitch)
                                         .BaseAddress(kTexture));
    const LevelBlocks level = WriteLevel(test::InfoOf(words), 0, 7);
    DeferredUpload upload;
    TextureEntry entry;
    // Declared after upload and therefore destroyed before it, so the installed pointer does not
    // outlive the object it refers to.
    ScopedDeferredUpload installed(&upload);
    ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
    ExpectStaged(Mapped(entry.upload_buffers[0]), upload.subresources[0].row_pitch, level);
  }

  // 0x001F becomes 0xF800; 0x07E0 stays.
  const FetchWords words = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_5_6_5)
                                       .Size2D(12, 4)
                                       .Pitch(1)
                                       .BaseAddress(kTexture));
  space_.Commit(kTexture | 0xA0000000u, 4096);
  // The texels are copied in host order and the fetch constant asks for no byte swap, so the
  // exchange of the two 5-bit fields is the only change the check can see. The texture is linear,
  // so the three values are simply the start of its first row.
  const std::uint16_t texels[] = {0x001F, 0x07E0, 0x1234};
  std::memcpy(space_.at(kTexture | 0xA0000000u), texels, sizeof(texels));
  DeferredUpload upload;
  TextureEntry entry;
  ScopedDeferredUpload installed(&upload);
  ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
  EXPECT_EQ(upload.format, static_cast<std::uint32_t>(nrhi::Format::B5G6R5_UNORM));
  std::uint16_t staged[3];
  std::memcpy(staged, Mapped(entry.upload_buffers[0]), sizeof(staged));
  EXPECT_EQ(staged[0], 0xF800);
  EXPECT_EQ(staged[1], 0x07E0);
  EXPECT_EQ(staged[2], 0xA222);  // 0x1234: fields 2, 0x11, 0x14 become 0x14, 0x11, 2
}

TEST(ViewSwizzleTest, ConstantsStayAndChannelsGoThroughTheDefault) {
  // Packs four 3-bit selectors with R in the lowest bits. Values 0 to 3 name a channel, 4 and 5
  // the constants zero and one. selectors(3, 0, 1, 2) is 3 + 0 + 64 + 1024 = 0x443.
  auto selectors = [](std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | (g << 3) | (b << 6) | (a << 9);
  };
  struct Case {
    const char* name;
    std::uint32_t guest_format;
    std::uint32_t guest_swizzle;
    std::array<std::uint8_t, 4> view;
  } cases[] = {
      {"k_8: any channel is the first", 2, selectors(1, 2, 3, 0), {0, 0, 0, 0}},
      {"k_5_6_5: W is the third", 4, selectors(3, 0, 1, 2), {2, 0, 1, 2}},
      {"k_8_8_8_8: constants pass", 6, selectors(4, 5, 2, 3), {4, 5, 2, 3}},
      {"k_DXN: two channels", 49, selectors(0, 1, 2, 3), {0, 1, 1, 1}},
      {"k_DXT1_AS_16_16_16_16", 51, selectors(3, 2, 1, 0), {3, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestFormatMapping mapping;
    ASSERT_TRUE(MapGuestTextureFormat(c.guest_format, &mapping));
    // A channel selector is looked up in the format's default swizzle, while 4 and 5 pass through
    // unchanged. For k_DXN the default sends Z and W to channel 1, so the selectors 0, 1, 2, 3
    // come out as 0, 1, 1, 1.
    EXPECT_EQ(ComposeViewSwizzle(c.guest_swizzle, mapping.default_swizzle), c.view);
  }
  GuestFormatMapping mapping;
  // A format without a host mapping is reported by a false result, in line with the k_16_16 case
  // that RefusedFetchConstantsCreateNothing expects to be refused.
  EXPECT_FALSE(MapGuestTextureFormat(static_cast<std::uint32_t>(TextureFormat::k_16_16), &mapping));
}

// BC1 picks its palette by comparing the two endpoints: c0 > c1 gives four colours, anything else
// three colours plus transparent black. The equal pair tests the boundary, where a >= in the
// decoder would choose the wrong palette.
TEST(Bc1BlockTest, MatchesLibsquish) {
  struct Case {
    const char* name;
    std::uint8_t block[8];
  } cases[] = {
      {"c0 > c1", {0x1F, 0xF8, 0xE0, 0x07, 0xE4, 0x1B, 0x4E, 0xB1}},
      {"c0 < c1", {0xE0, 0x07, 0x1F, 0xF8, 0xE4, 0x1B, 0x4E, 0xB1}},
      {"c0 = c1", {0x34, 0x12, 0x34, 0x12, 0xFF, 0xAA, 0x55, 0x00}},
      {"black and white", {0xFF, 0xFF, 0x00, 0x00, 0x1B, 0xE4, 0xB1, 0x4E}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t ours[64];
    std::uint8_t reference[64];
    DecodeBc1Block(c.block, ours);
    squish::Decompress(reference, c.block, squish::kDxt1);
    // The match has to be exact over all 16 RGBA texels, so the rounding of the interpolated
    // colours counts too. Other tests rely on this when they use libsquish as the reference for
    // decoded levels.
    EXPECT_EQ(std::memcmp(ours, reference, sizeof(ours)), 0);
  }
  // Index 3 of the three-colour palette is transparent black.
  const std::uint8_t block[8] = {0x34, 0x12, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint8_t texels[64];
  DecodeBc1Block(block, texels);
  // Alpha is among the bytes checked; it is what tells transparent black from an opaque black
  // texel.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(texels[i], 0) << i;
}

// Both sides are powers of two and there is no mip address, so the decoder has to take the CPU
// path: untile, decode to RGBA8 and filter down to 1 x 1. The sides differ on purpose of coverage:
// height reaches 1 one level before width does.
TEST_F(TextureDecodeTest, CpuPathDecodesBc1AndBuildsTheChain) {
  const FetchWords words = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_DXT1)
                                       .Endianness(xenos::Endian::k8in16)
                                       .Size2D(16, 8)
                                       .Pitch(1)
                                       .Tiled(true)
                                       .BaseAddress(kTexture)
                                       .Swizzle((0x688 & ~7u) | 5));  // R forced to 1
  const LevelBlocks level = WriteLevel(test::InfoOf(words), 0, 3);
  // The reference image: libsquish's decode of the untiled blocks.
  std::vector<std::uint8_t> image(16 * 8 * 4);
  // The 16 x 8 image is 2 block rows of 4 blocks. The 4 in the source index is blocks per row, the
  // one in the target index the height of a block: for by = 1, bx = 3, t = 5, the block at byte 56
  // supplies the texel at row 5, column 13, byte 372.
  for (std::uint32_t by = 0; by < 2; ++by) {
    for (std::uint32_t bx = 0; bx < 4; ++bx) {
      std::uint8_t texels[64];
      squish::Decompress(texels, &level.bytes[(by * 4 + bx) * 8], squish::kDxt1);
      for (std::uint32_t t = 0; t < 16; ++t) {
        std::memcpy(&image[((by * 4 + t / 4) * 16 + bx * 4 + t % 4) * 4], &texels[t * 4], 4);
      }
    }
  }
  DeferredUpload upload;
  TextureEntry entry;
  {
    ScopedDeferredUpload installed(&upload);
    ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
  }
  EXPECT_EQ(upload.format, static_cast<std::uint32_t>(nrhi::Format::RGBA8_UNORM));
  // The swizzle word is 0x68D, the identity 0x688 with its lowest selector set to 5. The forced
  // red belongs to the view only: the row comparisons below expect the staged texels to keep their
  // decoded red.
  EXPECT_EQ(upload.swizzle[0], 5);
  EXPECT_EQ(upload.swizzle[3], 3);
  ASSERT_EQ(upload.subresource_count, 5u);  // 16x8, 8x4, 4x2, 2x1, 1x1
  const std::uint8_t* staged = Mapped(entry.upload_buffers[0]);
  std::uint32_t w = 16, h = 8;
  for (std::uint32_t l = 0; l < 5; ++l) {
    SCOPED_TRACE(l);
    const DeferredUpload::Subresource& sub = upload.subresources[l];
    ASSERT_EQ(sub.width, w);
    ASSERT_EQ(sub.height, h);
    // Only the w * 4 texel bytes of a row are compared, because row_pitch can be larger and the
    // padding is not part of the image.
    for (std::uint32_t y = 0; y < h; ++y) {
      ASSERT_EQ(
          std::memcmp(staged + sub.buffer_offset + y * sub.row_pitch, &image[y * w * 4], w * 4), 0);
    }
    // The next level: per channel (a + b + c + d + 2) >> 2, edges clamped.
    const std::uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
    std::vector<std::uint8_t> next(nw * nh * 4);
    for (std::uint32_t y = 0; y < nh; ++y) {
      for (std::uint32_t x = 0; x < nw; ++x) {
        for (std::uint32_t ch = 0; ch < 4; ++ch) {
          // Clamping matters from the 2 x 1 level on, which has no second row: texels 1 and 2 give
          // (1 + 2 + 1 + 2 + 2) >> 2 = 2.
          auto at = [&](std::uint32_t sx, std::uint32_t sy) {
            return image[(std::min(sy, h - 1) * w + std::min(sx, w - 1)) * 4 + ch];
          };
          next[(y * nw + x) * 4 + ch] =
              static_cast<std::uint8_t>((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) +
                                         at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1) + 2) >>
                                        2);
        }
      }
    }
    // The next level is filtered from this rounded reference, never from the staged bytes, so an
    // error in one staged level cannot leak into what the following levels are compared with.
    image.swap(next);
    w = nw;
    h = nh;
  }
}

TEST_F(TextureDecodeTest, LevelReadableToItsMinimumSizeIsIncomplete) {
  // A tiled size whose tiling upper bound passes the level's size.
  FetchWords words{};
  qel::graphics::TextureInfo info{};
  bool found = false;
  // Candidate sizes, tried in order until one has a tiled address bound beyond its base_size.
  // Searching keeps the test independent of which size that is, and the assertion after the loop
  // fails if none qualifies.
  const std::uint32_t sizes[][2] = {{100, 40}, {48, 8}, {33, 33}, {720, 20}, {200, 70}, {40, 100}};
  for (const auto& size : sizes) {
    words = WordsOf(TextureFetchBuilder()
                        .Format(TextureFormat::k_8_8_8_8)
                        .Size2D(size[0], size[1])
                        .Pitch((size[0] + 31) / 32)
                        .Tiled(true)
                        .BaseAddress(kTexture));
    info = test::InfoOf(words);
    const std::uint32_t bound = qel::graphics::texture_util::GetTiledAddressUpperBound2D(
        size[0], size[1], info.extent.pitch_blocks, 2);
    // Tiling scatters blocks, so some can lie past the byte count given as the level's size. Only
    // such a texture can be readable up to base_size and still miss blocks.
    if (bound > info.memory.base_size) {
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  // The last argument limits how much of the level is readable. The returned blocks are the
  // expected result, with zeros for those beyond the limit.
  const LevelBlocks level = WriteLevel(info, 0, 9, info.memory.base_size);
  // Has to exist before the decode so that it catches the message checked below.
  qel::test::LogCapture log;
  DeferredUpload upload;
  TextureEntry entry;
  ScopedDeferredUpload installed(&upload);
  ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, entry));
  EXPECT_EQ(entry.incomplete, 1);
  // The payload is counted as base_size, not as the larger tiled bound.
  EXPECT_EQ(entry.payload_bytes, info.memory.base_size);
  ExpectStaged(Mapped(entry.upload_buffers[0]), upload.subresources[0].row_pitch, level);
  EXPECT_TRUE(log.Contains("native-scene: texture decode INCOMPLETE"));
  // Some blocks lay beyond the readable size: they staged as zeros.
  std::uint32_t zero_blocks = 0;
  // Makes sure the setup really cut something off. Without at least one zero texel in the expected
  // bytes, the comparison above would pass without having tested the zero fill.
  for (std::size_t at = 0; at < level.bytes.size(); at += 4) {
    const std::uint8_t zero[4] = {};
    zero_blocks += std::memcmp(&level.bytes[at], zero, 4) == 0;
  }
  EXPECT_GT(zero_blocks, 0u);

  // Once it all reads, a fresh decode of the same words is complete.
  const LevelBlocks whole = WriteLevel(info, 0, 9);
  TextureEntry again;
  // The deferred upload is still installed, so this decode overwrites upload, and the row pitch
  // read below is that of the new staging buffer.
  ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, again));
  EXPECT_EQ(again.incomplete, 0);
  ExpectStaged(Mapped(again.upload_buffers[0]), upload.subresources[0].row_pitch, whole);
}

// An entry qualifies for an in-place update only if it is valid, complete, single-level and still
// matches what its words would decode to. Such an update reuses the texture and records a fresh
// copy, alternating between two staging buffers.
TEST_F(TextureDecodeTest, InPlaceUpdateQualifiesRecordsAndNeverRewritesAPendingBuffer) {
  // 40 x 24 k_8_8_8_8: not a power of two, one level.
  const FetchWords words = WordsOf(TextureFetchBuilder()
                                       .Format(TextureFormat::k_8_8_8_8)
                                       .Size2D(40, 24)
                                       .Pitch(2)
                                       .Tiled(true)
                                       .BaseAddress(kTexture));
  const qel::graphics::TextureInfo info = test::InfoOf(words);
  WriteLevel(info, 0, 1);
  // No deferred upload is installed in this test, so the entry is valid at once and serves as the
  // template for the cases below. The copies share its texture pointer, which is why only one of
  // them is released at the end.
  TextureEntry decoded;
  ASSERT_TRUE(EnsureGuestTextureFromWords(Context(), space_.base(), words.w, decoded));
  ASSERT_EQ(decoded.valid, 1);

  // Entries that do not qualify: nothing recorded, nothing changed.
  TextureEntry pow2 = decoded;
  const FetchWords square = WordsOf(TextureFetchBuilder()
                                        .Format(TextureFormat::k_8_8_8_8)
                                        .Size2D(64, 32)
                                        .Pitch(2)
                                        .Tiled(true)
                                        .BaseAddress(kTexture));
  // Only the words change: 64 x 32 has power-of-two sides, for which the update is refused even
  // though the rest of the entry qualifies.
  std::memcpy(pow2.words, square.w, sizeof(square.w));
  struct Case {
    const char* name;
    TextureEntry entry;
  } refused[] = {
      {"invalid", decoded},       {"incomplete", decoded},        {"two levels", decoded},
      {"no texture", decoded},    {"other view format", decoded}, {"power of two", pow2},
      {"refused words", decoded},
  };
  // The indices follow the order of the names above, so a case inserted in that list shifts them.
  refused[0].entry.valid = 0;
  refused[1].entry.incomplete = 1;
  refused[2].entry.level_count = 2;
  refused[3].entry.texture = nullptr;
  refused[4].entry.view_format = static_cast<std::uint32_t>(nrhi::Format::BC1_UNORM);
  // The low two bits of the first word are the fetch type; 1 is the type that the refusal test
  // rejects as well.
  refused[6].entry.words[0] = (refused[6].entry.words[0] & ~3u) | 1u;
  for (Case& c : refused) {
    SCOPED_TRACE(c.name);
    device_.ClearRecords();
    device_.cmd().Clear();
    const TextureEntry before = c.entry;
    EXPECT_FALSE(UpdateGuestTextureInPlace(Context(), space_.base(), c.entry));
    EXPECT_TRUE(device_.cmd().commands().empty());
    // Refusal has to come before any call to the device, including the creation or mapping of a
    // staging buffer.
    EXPECT_TRUE(device_.calls().empty());
    EXPECT_EQ(c.entry.upload_buffers[0], before.upload_buffers[0]);
    EXPECT_EQ(c.entry.upload_buffers[1], before.upload_buffers[1]);
    EXPECT_EQ(c.entry.upload_slot, before.upload_slot);
    EXPECT_EQ(c.entry.fingerprint, before.fingerprint);
  }

  // Eight frames in flight, none completed: every update stages into a
  // buffer no pending copy reads.
  device_.SetCurrentSubmission(5);
  device_.SetCompletedSubmission(0);
  std::set<const void*> pending;
  TextureEntry entry = decoded;
  // Four updates over two slots visit each slot twice. On the second visit the slot's buffer is
  // still pending, so the update must stage into another one instead of overwriting it.
  for (std::uint32_t update = 0; update < 4; ++update) {
    SCOPED_TRACE(update);
    const LevelBlocks level = WriteLevel(info, 0, 100 + update);
    device_.cmd().Clear();
    ASSERT_TRUE(UpdateGuestTextureInPlace(Context(), space_.base(), entry));
    const auto& commands = device_.cmd().commands();
    // The texture is being sampled between updates, so it has to be made a copy destination before
    // the copy and returned afterwards, with the barriers flushed each time.
    const char* order[] = {"TransitionTexture", "FlushBarriers", "CopyBufferToTexture",
                           "TransitionTexture", "FlushBarriers"};
    ASSERT_EQ(commands.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(commands[i].op, order[i]);
    EXPECT_EQ(commands[0].args[0],
              static_cast<std::uint64_t>(nrhi::ResourceState::kPixelShaderRead));
    EXPECT_EQ(commands[0].args[1], static_cast<std::uint64_t>(nrhi::ResourceState::kCopyDest));
    const qel::test::NrhiCommand& copy = commands[2];
    EXPECT_EQ(copy.args[4], 40u);
    EXPECT_EQ(copy.args[5], 24u);
    const void* source = commands[2].objects[1];
    EXPECT_EQ(pending.count(source), 0u) << "a pending copy's buffer was rewritten";
    pending.insert(source);
    auto* buffer = static_cast<nrhi::Buffer*>(const_cast<void*>(source));
    // Reads the bytes through the buffer named by the recorded copy, which shows that the copy's
    // source is the one holding the new texels.
    ExpectStaged(Mapped(buffer), static_cast<std::uint32_t>(copy.args[3]), level);
    // The slot flips with each update, 1, 0, 1, 0, and so names the buffer the next update will
    // try first.
    EXPECT_EQ(entry.upload_slot, (update + 1) % 2);
    // The fingerprint must follow the new guest bytes; a stale one would still describe the
    // previous contents.
    EXPECT_EQ(entry.fingerprint, FingerprintGuestPayload(space_.base(), entry));
    EXPECT_NE(entry.fingerprint, 0u);
  }
  // Once the copies completed, the slot's buffer is reused.
  device_.SetCompletedSubmission(5);
  device_.ClearRecords();
  device_.cmd().Clear();
  // Read before the update, because the update flips upload_slot and the same expression would
  // then name the other buffer.
  nrhi::Buffer* reused = entry.upload_buffers[entry.upload_slot];
  ASSERT_TRUE(UpdateGuestTextureInPlace(Context(), space_.base(), entry));
  EXPECT_EQ(device_.CallCount("CreateBuffer"), 0u);
  EXPECT_EQ(device_.cmd().Of("CopyBufferToTexture")[0].objects[1], reused);
  ReleaseTextureEntry(&device_, entry);
}

}  // namespace
}  // namespace sorvane::native_scene
