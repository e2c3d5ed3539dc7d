/*
 * Checks the texture cache against a fake backend that records created textures, loads and binding
 * updates. A test writes fetch constants and requests slots by bit mask. The cache then builds
 * keys, finds or creates the textures, asks the shared memory for the outdated ranges and loads
 * them. CPU stores and resolves outdate textures again, so much of what is tested is which request
 * reloads what. The records add up across requests, so tests take or clear them before the step
 * they measure.
 */
#include "graphics/pipeline/texture/cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "texture_cache_test_util.h"

namespace {

using namespace qel::test::texture_cache;
using qel::graphics::TextureCache;

// The error lines of the "gpu" category, in order.
std::vector<std::string> GpuErrors(const qel::test::LogCapture& log) {
  // Tests compare the whole list with the expected one, so an extra, missing or misplaced line
  // fails as well as a wrong text. Filtering by level and category keeps other output out of the
  // comparison.
  std::vector<std::string> errors;
  for (const qel::test::CapturedLine& line : log.lines()) {
    if (line.level == spdlog::level::err && line.category == "gpu") {
      errors.push_back(line.message);
    }
  }
  return errors;
}

// Packs a different value into nearly every field, so that a shifted or swapped field shows.
// Addresses are kept as 4 KB page numbers, 0x12345000 as 0x12345, and sizes less 1, 640 as 639.
// Since the key is compared and hashed as a whole, a field that spilled into its neighbour would
// make two textures look like one.
TEST(TextureKey, FieldsLieInTheirWords) {
  TextureFetchBuilder fetch;
  fetch.Size2D(640, 480)
      .Format(TextureFormat::k_DXT1)
      .Tiled(true)
      .Pitch(20)
      .Endianness(Endian::k8in32)
      .BaseAddress(0x12345000)
      .MipAddress(0x0ABCD000)
      .MipLevels(0, 9);
  const Key key = KeyOf(fetch);
  EXPECT_EQ(key.words[0], 0x12345u | (1u << 17) | (639u << 19));
  EXPECT_EQ(key.words[1], 479u | (1u << 13) | (0x0ABCDu << 15));
  // From the low bits up: the pitch of 20, the last mip level 9, the format code 18 and the
  // endianness code 2. The lowest ten bits stay 0.
  EXPECT_EQ(key.words[2], (20u << 10) | (9u << 19) | (18u << 23) | (2u << 29));
  EXPECT_EQ(key.words[3], 2u) << "valid, not scaled";
}

TEST(TextureKey, The3DAs2DWrapperKeyKeepsAllButTheDepthAndTheMips) {
  TextureFetchBuilder fetch;
  fetch.Size3D(64, 32, 16)
      .Format(TextureFormat::k_8_8_8_8)
      .Tiled(true)
      .Pitch(2)
      .BaseAddress(0x100000)
      .MipAddress(0x200000)
      .MipLevels(0, 5);
  const Key key = KeyOf(fetch);
  // The source must really have depth and mips, or the wrapper's cleared fields would prove
  // nothing.
  ASSERT_TRUE(key.is_valid);
  ASSERT_EQ(key.GetDepthOrArraySize(), 16u);
  ASSERT_EQ(key.mip_max_level, 5u);
  const Key wrapper = key.Get3DAs2DWrapperKey();
  EXPECT_EQ(wrapper.GetDepthOrArraySize(), 1u);
  EXPECT_EQ(wrapper.mip_max_level, 0u);
  EXPECT_NE(wrapper, key);
  // Everything else is the 3D texture's, so the wrapper reads its slice 0.
  Key expected = key;
  // The field holds the depth less 1, so 0 stands for one slice.
  expected.depth_or_array_size_minus_1 = 0;
  expected.mip_max_level = 0;
  EXPECT_EQ(wrapper, expected);
  // The dimension stays 3D although one slice is left, so the wrapper's key is not that of a plain
  // 2D texture of the same size. The mip address stays too, even with the last level at 0.
  EXPECT_EQ(wrapper.GetDimension(), DataDimension::k3D);
  EXPECT_EQ(wrapper.GetBaseAddress(), 0x100000u);
  EXPECT_EQ(wrapper.GetMipAddress(), 0x200000u);
  EXPECT_EQ(wrapper.GetWidth(), 64u);
  EXPECT_EQ(wrapper.GetHeight(), 32u);
}

// Guest formats that end up in the same host texture must give equal keys. Otherwise the cache,
// which finds textures by key, would make and load one copy for each guest format.
TEST(TextureKey, FormatsThatShareAHostTextureGiveOneKey) {
  struct Row {
    TextureFormat guest;
    TextureFormat host;
  };
  const Row rows[] = {
      {TextureFormat::k_16_EXPAND, TextureFormat::k_16_FLOAT},
      {TextureFormat::k_16_16_EXPAND, TextureFormat::k_16_16_FLOAT},
      {TextureFormat::k_16_16_16_16_EXPAND, TextureFormat::k_16_16_16_16_FLOAT},
      {TextureFormat::k_8_8_8_8_AS_16_16_16_16, TextureFormat::k_8_8_8_8},
      {TextureFormat::k_8_8_8_8_GAMMA_EDRAM, TextureFormat::k_8_8_8_8},
      {TextureFormat::k_DXT1_AS_16_16_16_16, TextureFormat::k_DXT1},
      {TextureFormat::k_DXT4_5_AS_16_16_16_16, TextureFormat::k_DXT4_5},
      {TextureFormat::k_11_11_10_AS_16_16_16_16, TextureFormat::k_11_11_10},
      {TextureFormat::k_DXT3A, TextureFormat::k_DXT3A},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "format " << std::uint32_t(row.guest));
    TextureFetchBuilder fetch = SmallTexture(0x100000, 0);
    EXPECT_EQ(KeyOf(fetch.Format(row.guest)), KeyOf(fetch.Format(row.host)));
  }
}

// Each row starts from a copy of one usable 2D texture and changes what is needed to break a
// single rule. The 1D rows about width and packed mips also turn tiling off, since a tiled 1D
// texture is refused for that alone. 8193 is one texel past the widest 1D texture.
TEST(TextureKey, UnusableFetchConstantsGiveAnInvalidKeyAndALogLine) {
  struct Row {
    const char* name;
    TextureFetchBuilder fetch;
    const char* message;
  };
  TextureFetchBuilder base = SmallTexture(0x100000, 0);
  const Row rows[] = {
      {"type 0", TextureFetchBuilder(base).Type(0), "has \"invalid\" type!"},
      {"type 1", TextureFetchBuilder(base).Type(1), "is completely invalid!"},
      {"type 3", TextureFetchBuilder(base).Type(3), "is completely invalid!"},
      {"1D of 8193", TextureFetchBuilder(base).Tiled(false).Size1D(8193),
       "1D texture is too wide (8193)"},
      {"tiled 1D", TextureFetchBuilder(base).Size1D(256), "1D texture has tiling enabled"},
      {"packed 1D", TextureFetchBuilder(base).Tiled(false).Size1D(256).PackedMips(true),
       "1D texture has packed mips enabled"},
      {"a cube of 64x32 faces", TextureFetchBuilder(base).SizeCube(64, 32, 6),
       "Cube texture of 64x32 faces is not square"},
      {"no data", SmallTexture(0, 0), nullptr},
  };
  // Pinned to false, as the row of type 0 is refused only under this setting.
  qel::test::ScopedSetting refuse("gpu_allow_invalid_fetch_constants", "false");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::LogCapture log;
    EXPECT_FALSE(KeyOf(row.fetch).is_valid);
    // The row without addresses has no message. Only its key is checked, whatever is logged.
    if (row.message) {
      EXPECT_EQ(log.Count(row.message), 1);
    }
  }
  // Square faces of the same base are accepted, so the cube row above failed for its shape and for
  // nothing else.
  EXPECT_TRUE(KeyOf(TextureFetchBuilder(base).SizeCube(64, 64, 6)).is_valid);
  // The setting lets type 0 through but not type 1.
  qel::test::ScopedSetting allow("gpu_allow_invalid_fetch_constants", "true");
  EXPECT_TRUE(KeyOf(TextureFetchBuilder(base).Type(0)).is_valid);
  EXPECT_FALSE(KeyOf(TextureFetchBuilder(base).Type(1)).is_valid) << "type 1 never binds";
}

TEST(TextureCache, GuestToHostSwizzleKeepsConstantsAndFollowsTheHostFormat) {
  struct Row {
    std::uint32_t guest;
    std::uint32_t host_format;
    std::uint32_t expected;
  };
  // Packs four selectors of 3 bits each, x lowest. (2, 1, 0, 3) gives 2 + 8 + 0 + 1536, or 0x60A.
  auto swizzle = [](std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w) {
    return x | (y << 3) | (z << 6) | (w << 9);
  };
  const Row rows[] = {
      // Selectors 4 and 6 are the constant 0, 5 and 7 the constant 1.
      {swizzle(4, 5, 6, 7), swizzle(2, 1, 0, 3), swizzle(4, 5, 4, 5)},
      {swizzle(0, 1, 2, 3), swizzle(2, 1, 0, 3), swizzle(2, 1, 0, 3)},
      {swizzle(3, 3, 0, 5), swizzle(0, 1, 2, 4), swizzle(4, 4, 0, 5)},
  };
  // A guest selector from 0 to 3 is looked up in the host format's swizzle, while a constant
  // passes by it. In the last row w is missing on the host, which gives 4 there, so the guest's
  // (3, 3, 0, 5) becomes (4, 4, 0, 5): both reads of w turn into the constant 0 and the constant 1
  // stays.
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.guest);
    EXPECT_EQ(TextureCache::GuestToHostSwizzle(row.guest, row.host_format), row.expected);
  }
}

TEST(TextureCache, LoadShaderRecordsMatchTheBackends) {
  // Source element bytes, host block bytes and guest blocks per invocation
  // as the backends' load shaders are written (destination elements are 16
  // bytes throughout).
  struct Row {
    std::uint32_t source_bytes;
    std::uint32_t host_block_bytes;
    std::uint32_t blocks_per_invocation;
  };
  // Rows follow the order of the load shader indices, so a shader put in the middle needs its row
  // in the same place. If the count grows without a new row, the missing entries are 0, which no
  // 1u << n below can equal, and the test fails.
  const Row rows[TextureCache::kLoadShaderCount] = {
      {8, 1, 16},  {16, 2, 16}, {16, 4, 8},  {16, 8, 4},  {16, 16, 2}, {16, 2, 16}, {16, 2, 16},
      {16, 2, 16}, {16, 2, 16}, {16, 2, 16}, {16, 4, 8},  {16, 8, 8},  {16, 4, 8},  {16, 8, 8},
      {16, 8, 8},  {16, 8, 8},  {16, 8, 8},  {16, 8, 8},  {16, 2, 16}, {16, 2, 16}, {16, 4, 8},
      {16, 4, 8},  {16, 8, 4},  {16, 8, 4},  {16, 4, 4},  {16, 4, 2},  {16, 4, 2},  {16, 2, 2},
      {16, 1, 4},  {16, 2, 4},  {16, 2, 4},  {16, 1, 4},  {16, 2, 4},  {16, 4, 8},  {16, 4, 8},
  };
  for (std::uint32_t i = 0; i < TextureCache::kLoadShaderCount; ++i) {
    SCOPED_TRACE(testing::Message() << "load shader " << i);
    const auto* info = TextureCache::GetLoadShaderInfo(TextureCache::LoadShaderIndex(i));
    ASSERT_NE(info, nullptr);
    // The record holds logarithms where the table holds plain sizes: 16 source bytes are stored as
    // 4, and 8 guest blocks as 3.
    EXPECT_EQ(1u << info->source_bpe_log2, rows[i].source_bytes);
    EXPECT_EQ(info->dest_bpe_log2, 4u);
    EXPECT_EQ(info->bytes_per_host_block, rows[i].host_block_bytes);
    EXPECT_EQ(1u << info->guest_x_blocks_per_thread_log2, rows[i].blocks_per_invocation);
  }
  // The index for an unknown shader has no record, so callers must be ready for a null pointer.
  EXPECT_EQ(TextureCache::GetLoadShaderInfo(TextureCache::kLoadShaderIndexUnknown), nullptr);
}

// The same faults as in the key test, seen from the cache: no texture is created, both slots stay
// unbound, and the swizzle of slot 0 is the unbound one.
TEST_F(TextureCacheTest, UnusableFetchConstantsBindNothing) {
  // Held by pointer so that it can be ended in the middle of the test, before the opposite value
  // is set. Two overlapping scopes of one setting would depend on the order in which they restore
  // it.
  auto refuse = std::make_unique<qel::test::ScopedSetting>("gpu_allow_invalid_fetch_constants",
                                                           "false");
  SetFetch(0, SmallTexture(0x100000, 0).Type(0));
  SetFetch(1, TextureFetchBuilder().Size1D(8193).BaseAddress(0x100000));
  cache_->RequestTextures(0b11);
  EXPECT_TRUE(cache_->created.empty());
  EXPECT_EQ(cache_->GetValidTextureBinding(0), nullptr);
  EXPECT_EQ(cache_->GetValidTextureBinding(1), nullptr);
  EXPECT_EQ(cache_->texture_binding(0).host_swizzle, TextureCache::kUnboundHostSwizzle);

  refuse.reset();
  qel::test::ScopedSetting allow("gpu_allow_invalid_fetch_constants", "true");
  SetFetch(0, SmallTexture(0x100000, 0).Type(0));
  cache_->RequestTextures(0b1);
  ASSERT_NE(cache_->GetValidTextureBinding(0), nullptr);
  EXPECT_NE(TextureOf(0), nullptr);
}

// The host takes 4096 texels a side and the guest texture has 8192. Level 1 is exactly 4096, so
// the cache makes a texture whose level 0 is the guest's level 1.
TEST_F(TextureCacheTest, TooLargeTexturesBindTheirLevel1OrNothing) {
  FakeTextureCache::Options options;
  options.max_width_height = 4096;
  MakeCache(options);
  TextureFetchBuilder big;
  big.Size2D(8192, 8192)
      .Format(TextureFormat::k_8_8_8_8)
      .Tiled(true)
      .Pitch(256)
      .BaseAddress(0x1000000)
      .MipAddress(0x5000000)
      .MipLevels(0, 13);
  SetFetch(0, big);
  cache_->RequestTextures(0b1);
  ASSERT_NE(TextureOf(0), nullptr);
  const Key& key = TextureOf(0)->key();
  EXPECT_EQ(key.GetWidth(), 4096u);
  EXPECT_EQ(key.GetHeight(), 4096u);
  // Level 1 begins at the guest's mip address, which becomes the base. No mips are kept, so the
  // mip page and the last level are 0. The pitch is that of the smaller level in units of 32
  // texels, 4096 / 32 = 128, where the guest's was 256.
  EXPECT_EQ(key.GetBaseAddress(), 0x5000000u);
  EXPECT_EQ(key.mip_page, 0u);
  EXPECT_EQ(key.mip_max_level, 0u);
  EXPECT_EQ(key.pitch, 4096u / 32);
  // The binding holds the key as the guest gave it, so it must not be used to look up the reduced
  // texture.
  EXPECT_EQ(cache_->texture_binding(0).key.GetWidth(), 8192u) << "the binding keeps the guest's";

  // Without mips there is no smaller level to fall back on. The binding is still valid, but it has
  // no texture, and nothing more is created. Code that reads a valid binding must check the
  // texture pointer as well.
  SetFetch(1, TextureFetchBuilder(big).MipAddress(0).MipLevels(0, 0));
  cache_->RequestTextures(0b10);
  EXPECT_NE(cache_->GetValidTextureBinding(1), nullptr);
  EXPECT_EQ(TextureOf(1), nullptr);
  EXPECT_EQ(cache_->created.size(), 1u);
}

// For a format that needs a separate signed version, the signs of the components decide which
// versions are bound. One signed component among unsigned ones asks for both.
TEST_F(TextureCacheTest, SignedSeparateFormatsBindTheVersionsTheSignsAsk) {
  FakeTextureCache::Options options;
  options.signed_separate_formats = {std::uint32_t(TextureFormat::k_8_8_8_8)};
  MakeCache(options);
  struct Row {
    const char* name;
    std::uint32_t signs;  // the same code for all four components
    std::uint32_t signed_w;
    bool unsigned_bound;
    bool signed_bound;
  };
  const Row rows[] = {
      {"unsigned", 0, 0, true, false},
      {"signed", 1, 1, false, true},
      {"mixed", 0, 1, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 0x688 is the selectors 0, 1, 2, 3 packed from the low bits up: 0 + 8 + 0x80 + 0x600. Each
    // component reads itself, so w, the only one whose sign differs in the mixed row, is really
    // used.
    SetFetch(0, SmallTexture(0x100000, 0).Signs(row.signs, row.signs, row.signs, row.signed_w)
                    .Swizzle(0x688));
    cache_->RequestTextures(0b1);
    const TextureCache::Binding& binding = cache_->texture_binding(0);
    ASSERT_EQ(binding.texture != nullptr, row.unsigned_bound);
    ASSERT_EQ(binding.texture_signed != nullptr, row.signed_bound);
    if (binding.texture) {
      EXPECT_FALSE(binding.texture->key().signed_separate);
    }
    if (binding.texture_signed) {
      EXPECT_TRUE(binding.texture_signed->key().signed_separate);
    }
  }
  // The mixed row finds the textures of the first two rows again, as only signed_separate tells
  // their keys apart.
  EXPECT_EQ(cache_->texture_count(), 2u) << "one texture of each version";
}

TEST_F(TextureCacheTest, ACpuStoreIntoTheBaseReloadsTheBaseOnly) {
  // Base and mips 256 KB apart: a CPU store invalidates the pages around it
  // within 64 pages.
  SetFetch(0, SmallTexture(0x100000, 0x140000));
  SetFetch(1, SmallTexture(0x100000, 0x140000));
  cache_->RequestTextures(0b11);
  std::vector<FakeTextureCache::Load> loads = cache_->TakeLoads();
  // The second slot finds the texture already waiting to load and does not add it again. Both
  // slots still appear in the one binding update.
  ASSERT_EQ(loads.size(), 1u) << "two bindings of one texture load it once";
  EXPECT_TRUE(loads[0].base && loads[0].mips);
  EXPECT_EQ(cache_->binding_updates, std::vector<std::uint32_t>{0b11});

  // Nothing changed since the last request, so the bindings are in sync and no load follows.
  cache_->RequestTextures(0b11);
  EXPECT_TRUE(cache_->TakeLoads().empty());

  GuestStore32(0x100010, 0x12345678);
  // Bit 0 stands for the base and bit 1 for the mips. The mips start 0x40000 bytes, or 64 pages,
  // further on and keep their data.
  EXPECT_EQ(TextureOf(0)->outdated_bits(), 1u);
  cache_->binding_updates.clear();
  // The revision rises with each binding update, here once for the reset of both slots and once
  // for binding slot 0 again, hence the 2 below.
  const std::uint64_t revision = cache_->texture_bindings_revision();
  cache_->RequestTextures(0b1);
  loads = cache_->TakeLoads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0].base);
  EXPECT_FALSE(loads[0].mips);
  // All bindings were reset, the used one bound again.
  EXPECT_EQ(cache_->binding_updates, (std::vector<std::uint32_t>{0b11, 0b1}));
  EXPECT_EQ(cache_->texture_bindings_revision(), revision + 2);
  // Slot 1 was reset with the others but was not asked for in this request, so it stays unbound
  // until it is.
  EXPECT_EQ(cache_->GetValidTextureBinding(1), nullptr);
  EXPECT_EQ(TextureOf(0)->outdated_bits(), 0u);
}

// A load must clear only the parts it was asked to load. Here the base loads, and a store hits the
// mips in the middle of it. If the load cleared both bits at its end, that store would be lost and
// the old mips would stay on screen.
TEST_F(TextureCacheTest, AStoreIntoTheMipsWhileTheBaseLoadsKeepsTheMipsOutdated) {
  SetFetch(0, SmallTexture(0x100000, 0x140000));
  cache_->RequestTextures(0b1);
  GuestStore32(0x100010, 1);
  cache_->on_load = [&](const Key&) {
    cache_->on_load = nullptr;
    GuestStore32(0x140010, 2);
  };
  cache_->TakeLoads();
  cache_->RequestTextures(0b1);
  ASSERT_EQ(cache_->TakeLoads().size(), 1u);
  // Only the bit of the mips is left. The request after it loads the mips alone and leaves the
  // base as it is.
  EXPECT_EQ(TextureOf(0)->outdated_bits(), 2u);
  cache_->RequestTextures(0b1);
  const std::vector<FakeTextureCache::Load> loads = cache_->TakeLoads();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_FALSE(loads[0].base);
  EXPECT_TRUE(loads[0].mips);
}

// A load that fails leaves its outdated bit set but is not retried at once, as the slot counts as
// in sync. The start of a frame resets the bindings, so the next request looks at the texture
// again. This keeps a failing texture from being tried at every request.
TEST_F(TextureCacheTest, AFailedLoadStaysOutdatedUntilTheNextBindingReset) {
  SetFetch(0, SmallTexture(0x100000, 0));
  cache_->failing_loads.push_back(KeyOf(SmallTexture(0x100000, 0)));
  cache_->RequestTextures(0b1);
  // The fake records the attempt, so a failed load counts here too.
  EXPECT_EQ(cache_->TakeLoads().size(), 1u);
  EXPECT_EQ(TextureOf(0)->outdated_bits(), 1u);
  cache_->failing_loads.clear();
  cache_->RequestTextures(0b1);
  EXPECT_TRUE(cache_->TakeLoads().empty()) << "the binding is in sync";
  cache_->BeginFrame();
  cache_->RequestTextures(0b1);
  EXPECT_EQ(cache_->TakeLoads().size(), 1u);
  EXPECT_EQ(TextureOf(0)->outdated_bits(), 0u);
}

// Ranges of several textures are asked for in one call to save uploads. When that call fails, each
// texture is asked for on its own, so that one bad range does not hold back the others. Only the
// first call is made to fail here, so both textures load in the end.
TEST_F(TextureCacheTest, AFailedRangeRequestLoadsEachTextureOnItsOwn) {
  SetFetch(0, SmallTexture(0x100000, 0));
  SetFetch(1, SmallTexture(0x200000, 0));
  shared_.fail_next_uploads = 1;
  cache_->RequestTextures(0b11);
  ASSERT_EQ(shared_.uploads.size(), 3u) << "one joint upload, then one per texture";
  EXPECT_EQ(shared_.uploads[0].size(), 2u);
  EXPECT_EQ(shared_.uploads[1].size(), 1u);
  EXPECT_EQ(shared_.uploads[2].size(), 1u);
  EXPECT_EQ(cache_->TakeLoads().size(), 2u);
  EXPECT_EQ(TextureOf(0)->outdated_bits() | TextureOf(1)->outdated_bits(), 0u);
}

// A texture is only shown once it was loaded: a binding whose texture has
// never loaded changes again when the texture first loads, through
// whichever binding asked for it.
TEST_F(TextureCacheTest, ABindingChangesWhenItsTextureFirstLoads) {
  // The load fails, so the slot is bound to a texture that has no data yet. The update for it is
  // sent all the same.
  SetFetch(0, SmallTexture(0x100000, 0x140000));
  cache_->failing_loads.push_back(KeyOf(SmallTexture(0x100000, 0x140000)));
  cache_->RequestTextures(0b1);
  ASSERT_NE(TextureOf(0), nullptr);
  EXPECT_FALSE(TextureOf(0)->data_loaded());
  EXPECT_EQ(cache_->binding_updates, std::vector<std::uint32_t>{0b1});

  cache_->failing_loads.clear();
  // A new constant in slot 1 makes the request look at the shared texture again, and this time it
  // loads. Slot 0 did not change itself, but what it shows did, so its bit must be in the same
  // update.
  SetFetch(1, SmallTexture(0x100000, 0x140000));
  cache_->binding_updates.clear();
  cache_->RequestTextures(0b11);
  EXPECT_TRUE(TextureOf(0)->data_loaded());
  EXPECT_EQ(cache_->binding_updates, std::vector<std::uint32_t>{0b11})
      << "binding 0 shows the texture now";

  // Later loads of a texture that was shown change nothing.
  GuestStore32(0x100010, 1);
  cache_->RequestTextures(0b1);
  // Drops the updates from the reset and rebinding that the store caused. What remains to be seen
  // is the effect of the next load alone.
  cache_->binding_updates.clear();
  SetFetch(1, SmallTexture(0x200000, 0));
  cache_->RequestTextures(0b11);
  EXPECT_EQ(cache_->binding_updates, std::vector<std::uint32_t>{0b10});
}

// Guest memory ends at 512 MiB: a texture running past it asks the shared
// memory for the part inside only, loads, is named in one warning when it
// is made, and is never scaled, as the scaled copy of guest memory ends
// there too.
TEST_F(TextureCacheTest, TexturesPastTheEndOfGuestMemoryRequestThePartInside) {
  // 0x20000000 bytes are 0x20000 pages, so the last page is 0x1FFFF. In the first row one page of
  // four lies inside. In the second the base is complete with four pages, and two of the six pages
  // of mips lie inside.
  constexpr std::uint32_t kEnd = 0x20000000;
  using Pages = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Row {
    const char* name;
    TextureFetchBuilder fetch;
    // The pages requested, (first, count).
    Pages pages;
  };
  // 64 x 64 tiled k_8_8_8_8: a base of 16 KiB and mips of 24 KiB.
  const Row rows[] = {
      {"base from the last page",
       SmallTexture(kEnd - 0x1000, 0).MipLevels(0, 0),
       {{(kEnd >> 12) - 1, 1}}},
      {"mips from two pages before the end",
       SmallTexture(0x100000, kEnd - 0x2000),
       {{0x100, 4}, {(kEnd >> 12) - 2, 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The shared memory outlives the cache made for each row. The last page, uploaded by the first
    // row, would otherwise still be valid in the second and be missing from its uploads.
    shared_.InvalidateAllPages();
    shared_.uploads.clear();
    MakeCache({});
    qel::test::LogCapture log;
    SetFetch(0, row.fetch);
    cache_->RequestTextures(0b1);
    const TextureCache::Texture* texture = TextureOf(0);
    ASSERT_NE(texture, nullptr);
    EXPECT_TRUE(texture->RunsPastGuestMemory());
    EXPECT_EQ(texture->outdated_bits(), 0u);
    EXPECT_TRUE(texture->data_loaded());
    // Joins the ranges of all uploads, so the test does not depend on whether they were asked for
    // in one call or in several.
    Pages pages;
    for (const auto& upload : shared_.uploads) {
      pages.insert(pages.end(), upload.begin(), upload.end());
    }
    EXPECT_EQ(pages, row.pages);
    // A new frame resets the bindings and the texture is bound again. It is not made again, so the
    // warning must not come a second time.
    cache_->BeginFrame();
    cache_->RequestTextures(0b1);
    EXPECT_EQ(log.Count(spdlog::level::warn, "runs past the end of guest memory"), 1);

    FakeTextureCache::Options options;
    options.draw_resolution_scale_x = 2;
    options.draw_resolution_scale_y = 2;
    options.scaled_resolve_supported = true;
    MakeCache(options);
    // Marks the pages where each row has its data. Without these marks the key would be unscaled
    // anyway, and the check below would say nothing about the end of memory.
    cache_->MarkRangeAsResolved(kEnd - 0x2000, 0x2000);
    cache_->MarkRangeAsResolved(0x100000, 0x4000);
    SetFetch(0, row.fetch);
    cache_->RequestTextures(0b1);
    ASSERT_NE(TextureOf(0), nullptr);
    EXPECT_FALSE(TextureOf(0)->key().scaled_resolve);
  }
}

// The list takes each texture once and has two limits, one for textures and one for ranges. With
// two ranges each, 64 textures reach both at the same time: 64 x 2 = 128.
TEST(TexturePendingLoads, EachTextureOnceUpToTheLimits) {
  TextureCache::PendingTextureLoads loads;
  using Result = TextureCache::PendingTextureLoads::AddResult;
  const qel::graphics::SharedMemory::Range ranges[2] = {{0x1000, 0x100}, {0x8000, 0x100}};
  // Textures are only compared, never used.
  auto texture = [](std::uintptr_t i) {
    // Made-up addresses, different for each number and never null. They must not be dereferenced.
    return reinterpret_cast<TextureCache::Texture*>(0x1000 + 0x100 * i);
  };
  for (std::uint32_t i = 0; i < TextureCache::kMaxPendingTextureLoads; ++i) {
    ASSERT_EQ(loads.Add({texture(i), true, true}, ranges, 2), Result::kAdded) << i;
  }
  // The list is full by now, yet a texture already in it is reported as pending. The search for
  // duplicates therefore comes before the limits, and a caller does not flush the list for a
  // texture it already holds.
  EXPECT_EQ(loads.Add({texture(3), true, false}, ranges, 1), Result::kAlreadyPending);
  EXPECT_EQ(loads.Add({texture(64), true, false}, ranges, 1), Result::kFull);
  EXPECT_EQ(loads.load_count(), TextureCache::kMaxPendingTextureLoads);
  EXPECT_EQ(loads.range_count(), TextureCache::kMaxPendingTextureRanges);
  EXPECT_EQ(loads.ranges()[127], ranges[1]);

  // 63 textures leave room for one more but for only two more ranges: 126 + 3 is 129. An entry
  // whose ranges do not fit is refused as a whole.
  TextureCache::PendingTextureLoads few_loads;
  for (std::uint32_t i = 0; i < 63; ++i) {
    ASSERT_EQ(few_loads.Add({texture(i), true, true}, ranges, 2), Result::kAdded);
  }
  const qel::graphics::SharedMemory::Range three[3] = {ranges[0], ranges[1], ranges[0]};
  EXPECT_EQ(few_loads.Add({texture(63), true, true}, three, 3), Result::kFull)
      << "129 ranges";
}

// Above the soft limit a texture goes only when it has been unused for long enough. Above the hard
// limit age no longer counts. The first row is past the lifetime and tests the soft limit; the
// second is just short of it and tests the hard one.
TEST_F(TextureCacheTest, EvictionAtScale2StartsAboveTheSoftLimitAndIsForcedAboveTheHard) {
  FakeTextureCache::Options options;
  options.draw_resolution_scale_x = 2;
  options.draw_resolution_scale_y = 2;
  struct Row {
    const char* name;
    std::uint64_t now_millis;  // textures were used at 0
    std::uint64_t limit_mb;
  };
  // 2048 + 128 x 3 and 4096 + 128 x 3.
  const Row rows[] = {{"old textures", 301000, 2432}, {"recent textures", 299000, 4480}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeCache(options);
    // The clock is static and keeps the value of the row before, so it is set back before any
    // texture is made.
    FakeTextureCache::now_millis = 0;
    cache_->BeginSubmission(1);
    // First a texture of 1 MB, then the rest up to the limit.
    std::vector<Key> keys;
    for (std::uint32_t i = 0; i < 3; ++i) {
      keys.push_back(KeyOf(SmallTexture(0x100000 * (i + 1), 0)));
    }
    // The first two textures add up to the limit exactly, 1 MB and the rest, and the third adds a
    // single byte. One eviction, of the oldest, is then enough: the total falls by 1 MB and the
    // eviction stops there.
    cache_->host_memory_usage[keys[0]] = kMB;
    cache_->host_memory_usage[keys[1]] = (row.limit_mb - 1) * kMB;
    cache_->host_memory_usage[keys[2]] = 1;
    ASSERT_NE(cache_->FindOrCreateTexture(keys[0]), nullptr);
    ASSERT_NE(cache_->FindOrCreateTexture(keys[1]), nullptr);
    // Moved after the first two textures are made, so their last use stays at 0. The third is made
    // at the new time.
    FakeTextureCache::now_millis = row.now_millis;
    cache_->CompletedSubmissionUpdated(1);
    EXPECT_EQ(cache_->live_textures, 2) << "at the limit";
    ASSERT_NE(cache_->FindOrCreateTexture(keys[2]), nullptr);
    cache_->CompletedSubmissionUpdated(1);
    EXPECT_EQ(cache_->live_textures, 2) << "one byte above: the oldest goes";
    EXPECT_EQ(cache_->textures_total_host_memory_usage(), (row.limit_mb - 1) * kMB + 1);
  }
  // Below the soft limit, age does not matter.
  MakeCache(options);
  cache_->BeginSubmission(1);
  const Key key = KeyOf(SmallTexture(0x100000, 0));
  // Exactly the soft limit. Only a total above it counts, so even a very old texture stays.
  cache_->host_memory_usage[key] = 2432 * kMB;
  ASSERT_NE(cache_->FindOrCreateTexture(key), nullptr);
  FakeTextureCache::now_millis = 1000000000;
  cache_->CompletedSubmissionUpdated(1);
  EXPECT_EQ(cache_->live_textures, 1);
}

// A texture may go only when the last submission that used it has completed, even if memory is
// short. Two of 3000 MB are above the hard limit together, and one alone is above the soft limit
// only.
TEST_F(TextureCacheTest, ATextureOfAPendingSubmissionIsNeverEvicted) {
  cache_->BeginSubmission(1);
  const Key first = KeyOf(SmallTexture(0x100000, 0));
  const Key second = KeyOf(SmallTexture(0x200000, 0));
  cache_->host_memory_usage[first] = 3000 * kMB;
  cache_->host_memory_usage[second] = 3000 * kMB;
  TextureCache::Texture* first_texture = cache_->FindOrCreateTexture(first);
  ASSERT_NE(first_texture, nullptr);
  ASSERT_NE(cache_->FindOrCreateTexture(second), nullptr);
  cache_->BeginSubmission(2);
  // Moves the first texture to submission 2 and makes the second the least recently used, although
  // it was created later.
  first_texture->MarkAsUsed();
  cache_->CompletedSubmissionUpdated(0);
  EXPECT_EQ(cache_->live_textures, 2) << "both used by pending submissions";
  cache_->CompletedSubmissionUpdated(1);
  ASSERT_EQ(cache_->live_textures, 1) << "the least recently used goes";
  EXPECT_NE(cache_->FindOrCreateTexture(first), nullptr);
  // Finding the first texture again creates nothing, which shows that it was the second that went.
  EXPECT_EQ(cache_->created.size(), 2u) << "the first one stayed";
  // Above the soft limit only once it has not been used for its lifetime.
  cache_->CompletedSubmissionUpdated(2);
  EXPECT_EQ(cache_->live_textures, 1);
  // Submission 2 had completed before, so only the time has changed. At 300000 ms the remaining
  // texture is past its lifetime, and the total above the soft limit is enough to evict it.
  FakeTextureCache::now_millis = 300000;
  cache_->CompletedSubmissionUpdated(2);
  EXPECT_EQ(cache_->live_textures, 0);
}

// A null entry means that the setting is left alone. With none set the scale is 2 x 2. A setting
// for one axis goes before the common one, so "3" with y at "1" gives 3 x 1. A value of 8 is cut
// to 7, and the false result tells the caller that the configured scale was not used as given.
TEST(TextureCacheScale, ConfigDrawResolutionScale) {
  struct Row {
    const char* resolution_scale;
    const char* x;
    const char* y;
    std::uint32_t expected_x;
    std::uint32_t expected_y;
    bool expected_result;
  };
  const Row rows[] = {
      {nullptr, nullptr, nullptr, 2, 2, true},
      {"3", nullptr, "1", 3, 1, true},
      {"8", nullptr, nullptr, 7, 7, false},
      {nullptr, "1", "8", 1, 7, false},
      {"1", "4", nullptr, 4, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.resolution_scale ? row.resolution_scale : "-") << " "
                                    << (row.x ? row.x : "-") << " " << (row.y ? row.y : "-"));
    // Holds the settings until the end of the row, so that the next one starts from the defaults
    // again.
    std::vector<std::unique_ptr<qel::test::ScopedSetting>> settings;
    if (row.resolution_scale) {
      settings.push_back(
          std::make_unique<qel::test::ScopedSetting>("resolution_scale", row.resolution_scale));
    }
    if (row.x) {
      settings.push_back(
          std::make_unique<qel::test::ScopedSetting>("draw_resolution_scale_x", row.x));
    }
    if (row.y) {
      settings.push_back(
          std::make_unique<qel::test::ScopedSetting>("draw_resolution_scale_y", row.y));
    }
    std::uint32_t x = 0, y = 0;
    EXPECT_EQ(TextureCache::GetConfigDrawResolutionScale(x, y), row.expected_result);
    EXPECT_EQ(x, row.expected_x);
    EXPECT_EQ(y, row.expected_y);
  }
}

// A store takes the mark from its own page and from no other, whichever way the setting stands.
// Taking more would make the cache drop scaled data that is still current.
TEST_F(TextureCacheTest, ACpuStoreInsideAScaledResolveKeepsTheMarksAroundIt) {
  for (const char* pre_mask : {"true", "false"}) {
    SCOPED_TRACE(testing::Message() << "pre_mask_resolve_l2_block " << pre_mask);
    qel::test::ScopedSetting setting("pre_mask_resolve_l2_block", pre_mask);
    FakeTextureCache::Options options;
    options.draw_resolution_scale_x = 2;
    options.draw_resolution_scale_y = 2;
    MakeCache(options);
    // Pages 0x100-0x13F: two 128 KB blocks.
    cache_->MarkRangeAsResolved(0x100000, 0x40000);
    EXPECT_TRUE(cache_->IsRangeFullyScaledResolved(0x100000, 0x40000));
    // The page just before the range is not marked, so the marks begin exactly where the resolve
    // does.
    EXPECT_FALSE(cache_->IsRangeScaledResolved(0xFF000, 0x1000));
    GuestStore32(0x110004, 7);
    EXPECT_FALSE(cache_->IsRangeScaledResolved(0x110000, 0x1000));
    EXPECT_TRUE(cache_->IsRangeScaledResolved(0x10F000, 0x1000));
    EXPECT_TRUE(cache_->IsRangeScaledResolved(0x111000, 0x1000));
    // The two queries differ. One asks whether any page of the range is marked, the other whether
    // all are. With page 0x110 gone, the 16 pages before it are still complete, while the 64 pages
    // as a whole are only partly marked.
    EXPECT_TRUE(cache_->IsRangeFullyScaledResolved(0x100000, 0x10000));
    EXPECT_FALSE(cache_->IsRangeFullyScaledResolved(0x100000, 0x40000));
    EXPECT_TRUE(cache_->IsRangeScaledResolved(0x100000, 0x40000));
  }
}

// A key is scaled only if its data came from a scaled resolve and the enlarged size fits the host.
// 64 x 3 is 192, too much for 128 but not for 8192.
TEST_F(TextureCacheTest, ScaledResolvedTiledTexturesGetScaledKeys) {
  FakeTextureCache::Options options;
  options.draw_resolution_scale_x = 3;
  options.draw_resolution_scale_y = 3;
  options.scaled_resolve_supported = true;
  options.max_width_height = 128;
  MakeCache(options);
  // Covers the first of the four pages of the texture. The second cache below shows that one
  // resolved page is enough for a scaled key.
  cache_->MarkRangeAsResolved(0x100000, 0x1000);
  SetFetch(0, SmallTexture(0x100000, 0));
  SetFetch(1, SmallTexture(0x200000, 0));
  cache_->RequestTextures(0b11);
  ASSERT_NE(TextureOf(0), nullptr);
  ASSERT_NE(TextureOf(1), nullptr);
  EXPECT_FALSE(TextureOf(0)->key().scaled_resolve) << "192 pixels exceed the host's 128";
  EXPECT_FALSE(TextureOf(1)->key().scaled_resolve);

  options.max_width_height = 8192;
  MakeCache(options);
  // The marks belong to the cache, so the new one is told of the resolve again before its first
  // request.
  cache_->MarkRangeAsResolved(0x100000, 0x1000);
  SetFetch(0, SmallTexture(0x100000, 0));
  cache_->RequestTextures(0b1);
  ASSERT_NE(TextureOf(0), nullptr);
  EXPECT_TRUE(TextureOf(0)->key().scaled_resolve);
}

// Without scaling there is no scaled copy to mark, but the GPU has still written the memory, so
// textures made from it are out of date.
TEST_F(TextureCacheTest, AtScale1AResolveMarksNothingButItsTexturesReload) {
  SetFetch(0, SmallTexture(0x100000, 0));
  cache_->RequestTextures(0b1);
  ASSERT_EQ(cache_->TakeLoads().size(), 1u);
  cache_->MarkRangeAsResolved(0x100000, 0x1000);
  EXPECT_FALSE(cache_->IsRangeScaledResolved(0x100000, 0x1000));
  EXPECT_EQ(TextureOf(0)->outdated_bits(), 1u) << "the resolve fired the texture's watch";
  // Cleared so that the last check sees only the uploads of the second request. The texture is
  // loaded again from pages the GPU wrote; an upload from guest memory would overwrite the result
  // of the resolve.
  shared_.uploads.clear();
  cache_->RequestTextures(0b1);
  EXPECT_EQ(cache_->TakeLoads().size(), 1u);
  EXPECT_TRUE(shared_.uploads.empty()) << "GPU-written pages stay valid";
}

// The names follow the order resource, unsigned, signed, whichever bits are set. Each row begins a
// frame first, so the marks of the row before cannot join its own.
TEST_F(TextureCacheTest, EachUnsupportedFeatureSetIsNamedInTheFrameReport) {
  struct Row {
    std::uint8_t features;
    const char* line;
  };
  const Row rows[] = {
      {TextureCache::kUnsupportedResource, "* k_DXT1 resource"},
      {TextureCache::kUnsupportedUnsignedView, "* k_DXT1 unsigned"},
      {TextureCache::kUnsupportedSignedView, "* k_DXT1 signed"},
      {TextureCache::kUnsupportedResource | TextureCache::kUnsupportedSignedView,
       "* k_DXT1 resource signed"},
      {TextureCache::kUnsupportedUnsignedView | TextureCache::kUnsupportedSignedView,
       "* k_DXT1 unsigned signed"},
      {TextureCache::kUnsupportedResource | TextureCache::kUnsupportedUnsignedView |
           TextureCache::kUnsupportedSignedView,
       "* k_DXT1 resource unsigned signed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    cache_->BeginFrame();
    cache_->MarkUnsupportedFormatFeatures(std::uint32_t(TextureFormat::k_DXT1), row.features);
    EXPECT_EQ(cache_->unsupported_format_features(TextureFormat::k_DXT1), row.features);
    qel::test::LogCapture log;
    cache_->EndFrame();
    // The heading comes once, then one line for each marked format.
    const std::vector<std::string> expected = {"Unsupported texture formats used in the frame:",
                                               row.line};
    EXPECT_EQ(GpuErrors(log), expected);
  }
}

TEST_F(TextureCacheTest, AFormatMarkedInAFrameIsReportedOnceThenForgotten) {
  cache_->BeginFrame();
  // Marked out of order and more than once: one line per format, lowest
  // format first, with the union of its marks.
  cache_->MarkUnsupportedFormatFeatures(std::uint32_t(TextureFormat::k_32),
                                        TextureCache::kUnsupportedResource);
  cache_->MarkUnsupportedFormatFeatures(std::uint32_t(TextureFormat::k_8_8_8_8),
                                        TextureCache::kUnsupportedSignedView);
  cache_->MarkUnsupportedFormatFeatures(std::uint32_t(TextureFormat::k_32),
                                        TextureCache::kUnsupportedResource);
  // The marks of a format are joined, so this one adds to the signed view marked above. k_32 is
  // marked twice with the same feature and still gets one line.
  cache_->MarkUnsupportedFormatFeatures(std::uint32_t(TextureFormat::k_8_8_8_8),
                                        TextureCache::kUnsupportedUnsignedView);
  // The format is the key's 6-bit field: a wider value wraps.
  cache_->MarkUnsupportedFormatFeatures(
      std::uint32_t(TextureFormat::k_1) + TextureCache::kGuestFormatCount,
      TextureCache::kUnsupportedSignedView);
  EXPECT_EQ(cache_->unsupported_format_features(TextureFormat::k_1),
            TextureCache::kUnsupportedSignedView);
  {
    qel::test::LogCapture log;
    cache_->EndFrame();
    const std::vector<std::string> expected = {
        "Unsupported texture formats used in the frame:", "* k_1 signed",
        "* k_8_8_8_8 unsigned signed", "* k_32 resource"};
    EXPECT_EQ(GpuErrors(log), expected);
  }
  // The report also clears the marks. The loop covers the whole range of formats, so a mark left
  // anywhere would show here and not as a false line in a later frame.
  for (std::uint32_t format = 0; format < TextureCache::kGuestFormatCount; ++format) {
    SCOPED_TRACE(format);
    EXPECT_EQ(cache_->unsupported_format_features(TextureFormat(format)), 0u);
  }
  // The next frame end, with nothing marked, says nothing.
  qel::test::LogCapture log;
  cache_->EndFrame();
  EXPECT_TRUE(GpuErrors(log).empty());
}

// A supported texture is bound in a whole frame first, so the report is quiet in normal use and
// not merely when nothing is drawn.
TEST_F(TextureCacheTest, AFrameWithoutUnsupportedFormatsReportsNothing) {
  {
    qel::test::LogCapture log;
    cache_->BeginFrame();
    SetFetch(0, SmallTexture(0x100000, 0));
    cache_->RequestTextures(0b1);
    ASSERT_NE(TextureOf(0), nullptr);
    cache_->EndFrame();
    EXPECT_EQ(log.Count(spdlog::level::err, "Unsupported texture formats", "gpu"), 0);
  }
  // A frame start forgets what was marked before it.
  cache_->MarkUnsupportedFormatFeatures(std::uint32_t(TextureFormat::k_32),
                                        TextureCache::kUnsupportedResource);
  cache_->BeginFrame();
  EXPECT_EQ(cache_->unsupported_format_features(TextureFormat::k_32), 0u);
  qel::test::LogCapture log;
  cache_->EndFrame();
  EXPECT_TRUE(GpuErrors(log).empty());
}

// The tail packs the smallest levels into one stored level. With 5 as the last level and the tail
// at 3, levels 3, 4 and 5 share stored level 3, so levels 0 to 5 need only the stored levels 0 to
// 3. If the tail would begin past the last level, nothing is packed and both ranges end alike.
TEST(TextureCache, LoadLevelsWalkThePackedTailAsOneStoredLevel) {
  struct Row {
    const char* name;
    std::uint32_t mip_max_level;
    std::uint32_t packed_level;
    bool load_base;
    bool load_mips;
    bool any;
    FakeTextureCache::LoadLevels levels;
  };
  // With the tail at 0 the base is packed as well, but base and mips have separate addresses. The
  // tail of the mips is then counted as stored level 1, so the whole chain gives 0 to 1 and the
  // mips alone 1 to 1.
  const Row rows[] = {
      {"whole chain, tail at 3", 5, 3, true, true, true, {0, 5, 0, 3}},
      {"mips only, tail at 3", 5, 3, false, true, true, {1, 5, 1, 3}},
      {"base only, tail at 3", 5, 3, true, false, true, {0, 0, 0, 0}},
      {"tail past the last level", 2, 5, true, true, true, {0, 2, 0, 2}},
      {"whole chain packed", 5, 0, true, true, true, {0, 5, 0, 1}},
      {"mips only, whole chain packed", 4, 0, false, true, true, {1, 4, 1, 1}},
      {"base only, whole chain packed", 4, 0, true, false, true, {0, 0, 0, 0}},
      {"mips of a texture without mips", 0, 0, false, true, false, {}},
      {"no part", 5, 3, false, false, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Key key;
    key.mip_max_level = row.mip_max_level;
    // Starts at values no row expects, so a field the function does not set is noticed.
    FakeTextureCache::LoadLevels levels = {99, 99, 99, 99};
    ASSERT_EQ(FakeTextureCache::GetLoadLevels(key, row.packed_level, row.load_base, row.load_mips,
                                              levels),
              row.any);
    // When there is nothing to load only the result counts, and the levels are not looked at.
    if (!row.any) continue;
    EXPECT_EQ(levels.level_first, row.levels.level_first);
    EXPECT_EQ(levels.level_last, row.levels.level_last);
    EXPECT_EQ(levels.stored_first, row.levels.stored_first);
    EXPECT_EQ(levels.stored_last, row.levels.stored_last);
  }
}

}  // namespace
