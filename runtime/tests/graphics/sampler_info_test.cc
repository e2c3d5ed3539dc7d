/*
 * Checks how SamplerInfo::Prepare merges a texture fetch constant with a fetch instruction into
 * one sampler description. DeferringFetch supplies an instruction that leaves its filters to the
 * constant, a TextureFetchBuilder supplies the constant, and Prepared runs the merge; a test then
 * overrides what it is about on either side. The last test calls Prepare directly, because it
 * needs control over the memory that receives the result.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/sampler_info.h"
#include "qel_test/texture_fetch_builder.h"

namespace {

using qel::graphics::ParsedTextureFetchInstruction;
using qel::graphics::SamplerInfo;
using qel::graphics::xenos::AnisoFilter;
using qel::graphics::xenos::ClampMode;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::TextureFilter;
using qel::test::TextureFetchBuilder;

// A texture fetch whose filter attributes all defer to the fetch constant.
ParsedTextureFetchInstruction DeferringFetch() {
  // The filters have to be set to defer explicitly: another value counts as the instruction's own
  // choice and hides the fetch constant.
  ParsedTextureFetchInstruction instruction{};
  instruction.attributes.mag_filter = TextureFilter::kUseFetchConst;
  instruction.attributes.min_filter = TextureFilter::kUseFetchConst;
  instruction.attributes.mip_filter = TextureFilter::kUseFetchConst;
  instruction.attributes.aniso_filter = AnisoFilter::kUseFetchConst;
  return instruction;
}

SamplerInfo Prepared(const TextureFetchBuilder& fetch,
                     const ParsedTextureFetchInstruction& instruction) {
  SamplerInfo info;
  // Not fatal, since a fatal GoogleTest assertion cannot be used in a function that returns a
  // value; a failed Prepare still fails the test.
  EXPECT_TRUE(SamplerInfo::Prepare(fetch, instruction, &info));
  return info;
}

TEST(SamplerInfo, InstructionFiltersWinUnlessTheyDefer) {
  struct Case {
    const char* what;
    TextureFilter instruction_mag;
    // Raw filter value in the constant: 0 is point, 1 linear, 2 basemap.
    std::uint32_t fetch_mag;
    TextureFilter expected;
  } cases[] = {
      {"instruction linear over fetch point", TextureFilter::kLinear, 0, TextureFilter::kLinear},
      {"deferring to fetch point", TextureFilter::kUseFetchConst, 0, TextureFilter::kPoint},
      {"deferring to fetch basemap", TextureFilter::kUseFetchConst, 2, TextureFilter::kBaseMap},
      {"instruction point over fetch linear", TextureFilter::kPoint, 1, TextureFilter::kPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedTextureFetchInstruction instruction = DeferringFetch();
    instruction.attributes.mag_filter = c.instruction_mag;
    // Filters takes mag, min and mip in that order, so min is linear and mip basemap in every row.
    const SamplerInfo info = Prepared(TextureFetchBuilder().Filters(c.fetch_mag, 1, 2),
                                      instruction);
    EXPECT_EQ(info.mag_filter, c.expected);
    // The other filters still come from the fetch constant.
    EXPECT_EQ(info.min_filter, TextureFilter::kLinear);
    EXPECT_EQ(info.mip_filter, TextureFilter::kBaseMap);
  }

  // The same for min and mip at once: both differ from the constant's linear and basemap, while
  // mag still defers.
  ParsedTextureFetchInstruction instruction = DeferringFetch();
  instruction.attributes.min_filter = TextureFilter::kPoint;
  instruction.attributes.mip_filter = TextureFilter::kLinear;
  const SamplerInfo info = Prepared(TextureFetchBuilder().Filters(1, 1, 2), instruction);
  EXPECT_EQ(info.mag_filter, TextureFilter::kLinear);
  EXPECT_EQ(info.min_filter, TextureFilter::kPoint);
  EXPECT_EQ(info.mip_filter, TextureFilter::kLinear);
}

// kDisabled in an instruction is a choice of its own, not a request to defer: it wins over the
// constant's 4. A constant's 5 stands for 16:1.
TEST(SamplerInfo, AnisotropyDefersOnlyOnSeven) {
  struct Case {
    AnisoFilter instruction;
    std::uint32_t fetch;
    AnisoFilter expected;
  } cases[] = {
      {AnisoFilter::kUseFetchConst, 5, AnisoFilter::kMax_16_1},
      {AnisoFilter::kUseFetchConst, 0, AnisoFilter::kDisabled},
      {AnisoFilter::kMax_2_1, 5, AnisoFilter::kMax_2_1},
      {AnisoFilter::kDisabled, 4, AnisoFilter::kDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::uint32_t(c.instruction));
    ParsedTextureFetchInstruction instruction = DeferringFetch();
    instruction.attributes.aniso_filter = c.instruction;
    EXPECT_EQ(Prepared(TextureFetchBuilder().Aniso(c.fetch), instruction).aniso_filter,
              c.expected);
  }
}

TEST(SamplerInfo, ClampModesOfAllAxesForEveryDimension) {
  for (DataDimension dimension : {DataDimension::k1D, DataDimension::k2D, DataDimension::k3D,
                                  DataDimension::kCube}) {
    SCOPED_TRACE(GetDataDimensionName(dimension));
    // Three different modes expose a mix-up of axes. The v and w modes are kept even for a 1D
    // texture, which has no such axes.
    const SamplerInfo info =
        Prepared(TextureFetchBuilder()
                     .Clamp(ClampMode::kMirroredRepeat, ClampMode::kClampToBorder,
                            ClampMode::kMirrorClampToHalfway)
                     .Dimension(dimension),
                 DeferringFetch());
    EXPECT_EQ(info.clamp_u, ClampMode::kMirroredRepeat);
    EXPECT_EQ(info.clamp_v, ClampMode::kClampToBorder);
    EXPECT_EQ(info.clamp_w, ClampMode::kMirrorClampToHalfway);
  }
}

TEST(SamplerInfo, LodBiasIsASigned10BitValueIn32nds) {
  struct Case {
    std::uint32_t bits;
    float bias;
  } cases[] = {
      {0x000, 0.0f},         {0x001, 1.0f / 32},    {0x3FF, -1.0f / 32},
      {0x1FF, 511.0f / 32},  {0x200, -512.0f / 32}, {0x020, 1.0f},
  };
  // 0x3FF is 1023 - 1024 = -1, and 0x200 is 512 - 1024 = -512, or -16 levels. Exact comparison
  // works because dividing such small integers by 32 loses no bits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(Prepared(TextureFetchBuilder().LodBiasBits(c.bits), DeferringFetch()).lod_bias,
              c.bias);
  }
}

TEST(SamplerInfo, BorderAndMipRangeAsStored) {
  const SamplerInfo info =
      Prepared(TextureFetchBuilder().BorderColor(3).MipLevels(9, 2).Size2D(4, 4),
               DeferringFetch());
  EXPECT_EQ(info.border_color, 3u);
  // The minimum 9 is above the maximum 2 and beyond the levels of a 4 x 4 texture, 0 to 2; Prepare
  // passes both on without reordering or clamping.
  EXPECT_EQ(info.mip_min_level, 9u);
  EXPECT_EQ(info.mip_max_level, 2u);
}

TEST(SamplerInfo, EqualInputsHashEqually) {
  const TextureFetchBuilder fetch = TextureFetchBuilder()
                                        .Filters(1, 0, 1)
                                        .Aniso(3)
                                        .LodBiasBits(0x3F0)
                                        .Clamp(ClampMode::kRepeat, ClampMode::kClampToEdge,
                                               ClampMode::kRepeat);
  ParsedTextureFetchInstruction instruction = DeferringFetch();
  instruction.attributes.min_filter = TextureFilter::kLinear;
  SamplerInfo a, b;
  // Fills b with a pattern first, so that a byte Prepare left unset, padding included, would show
  // up in the memcmp below.
  std::memset(&b, 0xCD, sizeof(b));
  SamplerInfo::Prepare(fetch, instruction, &a);
  SamplerInfo::Prepare(fetch, instruction, &b);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
  EXPECT_EQ(a.hash(), b.hash());
  instruction.attributes.min_filter = TextureFilter::kPoint;
  // b still holds the linear filter from the call before; changing this one filter has to change
  // the hash.
  SamplerInfo::Prepare(fetch, instruction, &b);
  EXPECT_NE(a.hash(), b.hash());
}

}  // namespace
