// Mesh decoding: the vertex layout, buffers, bounding box, material textures,
// values and classes of a mesh, its refusals and their statistics, the
// content fingerprint, the texture handle map and the guest string reader.

#include "capture/stores/mesh_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stats.h"
#include "capture/guest/guest_string.h"
#include "capture/stores/texture_handle_map.h"
#include "capture_state_fixture.h"

namespace sorvane::native_scene {
namespace {

using test::ElementSpec;
using test::MeshObjects;
using test::MeshSpec;
using test::ParameterSpec;

// Deltas of the three decode statistics.
struct Counts {
  // Reads that failed because a pointer was too low or led to memory that is not committed.
  std::uint64_t chain = 0;
  // Meshes that could be read but hold unusable values, such as a zero stride or no indices.
  std::uint64_t decode = 0;
  // Bounding boxes that are too wide or contain NaN.
  std::uint64_t bounds = 0;
  // Lets EXPECT_EQ compare all three counts at once, so a refusal that bumps a second statistic
  // fails as well.
  bool operator==(const Counts&) const = default;
};
// The statistics keep growing over the process, so a test takes a reading first and checks the
// difference through Since.
Counts Now() {
  const CaptureStats& s = capture_stats();
  return {s.pointer_chain_failures.load(), s.decode_failures.load(), s.bounds_failures.load()};
}
Counts Since(const Counts& before) {
  const Counts now = Now();
  return {now.chain - before.chain, now.decode - before.decode, now.bounds - before.bounds};
}
// Found by gtest through the namespace of Counts, so a failed comparison prints the counts by name
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{chain " << c.chain << ", decode " << c.decode << ", bounds " << c.bounds << "}";
}

// Tests write a mesh into the guest image, load it, decode it into a fresh item and compare
// fields. Changes to image_ count only if made before the load; later ones go into space_.
class MeshDecoderTest : public test::CaptureStateTest {
 protected:
  // Decodes `mesh` into a fresh item.
  bool Decode(std::uint32_t mesh, CapturedItem& item) {
    return DecodeMeshContext(base(), mesh, item);
  }
  // A plain mesh with `material`, loaded.
  MeshObjects LoadMesh(std::uint32_t material = 0) {
    // Loads the image too, so the material and its textures must already be written. Material 0 is
    // a mesh without one.
    MeshSpec spec;
    spec.material = material;
    const MeshObjects objects = test::WriteMesh(image_, spec);
    Load(image_);
    return objects;
  }
};

// The layout is built from the stream-0 elements in order. The first usable element of a usage
// wins, an unsuitable format is passed over without blocking a later one, and two texture
// coordinates are kept.
TEST_F(MeshDecoderTest, DecodesTheLayoutBuffersAndBoxOfStreamZero) {
  MeshSpec spec;
  spec.stride = 48;
  spec.elements = {
      {0, 0x80 | test::kFormatFloat3, test::kUsagePosition},  // high type bits ignored
      {0, test::kFormatFloat3, test::kUsagePosition, 1},      // another stream
      {4, test::kFormatFloat3, test::kUsagePosition},         // a second position
      {12, test::kFormatBytes, test::kUsageBlendWeight},
      {16, test::kFormatBytes, test::kUsageBlendIndices},
      {20, test::kFormatHalf4, test::kUsageNormal},  // not packed: passed over
      {24, test::kFormatPacked, test::kUsageNormal},
      {28, test::kFormatHalf2, test::kUsageTexCoord},
      {32, test::kFormatHalf2, test::kUsageTexCoord},
      {36, test::kFormatHalf2, test::kUsageTexCoord},  // a third: ignored
      {40, test::kFormatPacked, test::kUsageTangent},
      {44, test::kFormatPacked, test::kUsageBinormal},
      {2, test::kFormatPacked, 4},  // an unknown usage
  };
  spec.vertex_count = 5;
  spec.index_count = 9;
  const MeshObjects objects = test::WriteMesh(image_, spec);
  Load(image_);

  CapturedItem item;
  ASSERT_TRUE(Decode(objects.mesh, item));
  EXPECT_EQ(item.mesh, objects.mesh);
  EXPECT_EQ(item.vb_obj, objects.vertex_buffer);
  EXPECT_EQ(item.ib_obj, objects.index_buffer);
  EXPECT_EQ(item.vb_addr, objects.vertex_data);  // the low bits masked off
  EXPECT_EQ(item.ib_addr, objects.index_data);
  EXPECT_EQ(item.vb_bytes, 5u * 48u);
  EXPECT_EQ(item.ib_count, 9u);
  EXPECT_EQ(item.stride, 48);
  // The first stream-0 position wins; the second one at offset 4 is ignored.
  EXPECT_EQ(item.pos_off, 0);
  EXPECT_EQ(item.pos_fmt, test::kFormatFloat3);
  EXPECT_EQ(item.bw_off, 12);
  EXPECT_EQ(item.bi_off, 16);
  EXPECT_EQ(item.skinned, 1);
  // The element at 20 has the wrong format for a normal, so the packed one at 24 is taken.
  EXPECT_EQ(item.normal_off, 24);
  EXPECT_EQ(item.normal_fmt, 16);
  EXPECT_EQ(item.tc0_off, 28);
  EXPECT_EQ(item.tc0_fmt, test::kFormatHalf2);
  // Filled by the second texture coordinate; the third, at 36, has nowhere to go.
  EXPECT_EQ(item.tc1_off, 32);
  EXPECT_EQ(item.tc1_fmt, test::kFormatHalf2);
  EXPECT_EQ(item.tangent_off, 40);
  EXPECT_EQ(item.tangent_fmt, 16);
  EXPECT_EQ(item.binormal_off, 44);
  EXPECT_EQ(item.binormal_fmt, 16);
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(item.bounds_min[axis], spec.min[axis]);
    EXPECT_EQ(item.bounds_max[axis], spec.max[axis]);
  }
  // The decoder sets the world to the identity and does not look for a placement.
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(item.world[i], identity[i]) << i;
  // Without a material: the reset values.
  EXPECT_EQ(item.macro_uv_scale, 1.0f);
  EXPECT_EQ(item.macro_opacity, 1.0f);
  EXPECT_EQ(item.diffuse, 0u);
  // What the decoder leaves alone.
  EXPECT_EQ(item.ctx, 0u);
  // -1 is the value of a fresh item, so an item that has only been decoded carries no fade yet.
  EXPECT_EQ(item.fade, -1.0f);
}

// A mesh counts as skinned only with weights and indices both in the byte format. A binormal is of
// no use without its tangent and is dropped, while a tangent alone is kept.
TEST_F(MeshDecoderTest, SkinningNeedsByteWeightsAndIndicesAndABinormalNeedsATangent) {
  struct Case {
    const char* name;
    std::vector<ElementSpec> extra;
    // For the two formats below, 0 means the element is absent.
    std::uint8_t skinned;
    std::uint8_t tangent_fmt;
    std::uint8_t binormal_fmt;
  } cases[] = {
      {"weights only", {{12, test::kFormatBytes, test::kUsageBlendWeight}}, 0, 0, 0},
      {"half-float indices",
       {{12, test::kFormatBytes, test::kUsageBlendWeight},
        {16, test::kFormatHalf2, test::kUsageBlendIndices}},
       0,
       0,
       0},
      {"binormal without tangent", {{12, test::kFormatPacked, test::kUsageBinormal}}, 0, 0, 0},
      {"tangent without binormal", {{12, test::kFormatPacked, test::kUsageTangent}}, 0, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshSpec spec;
    spec.stride = 20;
    // Added after the default position, whose three floats fill bytes 0 to 11; that is why the
    // extra elements start at 12 and a stride of 20 holds them all.
    spec.elements.insert(spec.elements.end(), c.extra.begin(), c.extra.end());
    const MeshObjects objects = test::WriteMesh(image_, spec);
    Load(image_);
    CapturedItem item;
    ASSERT_TRUE(Decode(objects.mesh, item));
    EXPECT_EQ(item.skinned, c.skinned);
    EXPECT_EQ(item.tangent_fmt, c.tangent_fmt);
    EXPECT_EQ(item.binormal_fmt, c.binormal_fmt);
  }
}

// The element count is the upper half of the word at declaration +8: 0x0020FFFF >> 16 is 32 and
// decodes, 0x00210000 >> 16 is 33 and does not.
TEST_F(MeshDecoderTest, DeclarationsWithoutOneToThirtyTwoElementsFailUncounted) {
  struct Case {
    std::uint32_t count_word;
    std::uint32_t elements;
    bool decodes;
  } cases[] = {
      {0x00000000, 1, false},  // count 0
      {0x0000FFFF, 1, false},  {0x00010000, 1, true},
      {0x0020FFFF, 32, true},   // count 32, whatever the lower half
      {0x00210000, 33, false},  // count 33
      {0xFFFF0000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.count_word);
    MeshSpec spec;
    // Writes as many real elements as the case asks for, so the accepted counts of 1 and 32 have
    // valid data behind them.
    spec.elements.resize(c.elements, {0, test::kFormatFloat3, test::kUsagePosition});
    const MeshObjects objects = test::WriteMesh(image_, spec);
    // Replaces the count word that WriteMesh wrote, and must come before the load.
    image_.Write32(objects.declaration + 8, c.count_word);
    Load(image_);
    const Counts before = Now();
    CapturedItem item;
    EXPECT_EQ(Decode(objects.mesh, item), c.decodes);
    // A declaration refused for its count leaves all three statistics alone, unlike the refusals
    // in the next test.
    EXPECT_EQ(Since(before), Counts{});
  }
}

// A refusal adds to exactly one statistic: chain for memory that cannot be read, decode for
// unusable values, bounds for a bad box. Comparing the whole Counts also proves that the other two
// stay put.
TEST_F(MeshDecoderTest, RefusalsCountTheirStatistic) {
  struct Case {
    const char* name;
    // Spoils one field of a valid mesh in the image, before it is loaded.
    std::function<void(test::GuestImage&, const MeshObjects&)> change;
    bool decodes;
    Counts counted;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"no stream-0 position",
       [](test::GuestImage& image, const MeshObjects& m) {
         // Changes the stream of the first element, the only position of the default mesh.
         image.Write16(m.declaration + 0x10, 1);  // the position moves to stream 1
       },
       false,
       {0, 1, 0}},
      {"zero stride",
       [](test::GuestImage& image, const MeshObjects& m) { image.Write8(m.declaration + 0x20, 0); },
       false,
       {0, 1, 0}},
      {"vertex bytes not a multiple of the stride",
       [](test::GuestImage& image, const MeshObjects& m) {
         // 52 bytes at a stride of 12 leave a remainder of 4.
         image.Write32(m.vertex_buffer + 0x20, 4 * 12 + 4);
       },
       false,
       {0, 1, 0}},
      {"no indices",
       [](test::GuestImage& image, const MeshObjects& m) {
         image.Write32(m.index_buffer + 0x20, 0);
       },
       false,
       {0, 1, 0}},
      {"no vertex data address",
       [](test::GuestImage& image, const MeshObjects& m) {
         // The low two bits are masked off the address, so 3 becomes 0, the same as no address.
         image.Write32(m.vertex_buffer + 0x18, 3);
       },
       false,
       {0, 1, 0}},
      {"a box 50000 wide on y",
       [](test::GuestImage& image, const MeshObjects& m) {
         // The minimum corner starts at mesh +0x00 and the maximum at +0x10, so these are the two
         // y values. Their distance of exactly 50000 is already too wide.
         image.WriteFloat(m.mesh + 0x04, -25000.0f);
         image.WriteFloat(m.mesh + 0x14, 25000.0f);
       },
       false,
       {0, 0, 1}},
      {"a box just under 50000 wide",
       [](test::GuestImage& image, const MeshObjects& m) {
         // The same test on z: 49999 - 0 stays under the limit.
         image.WriteFloat(m.mesh + 0x08, 0.0f);
         image.WriteFloat(m.mesh + 0x18, 49999.0f);
       },
       true,
       {0, 0, 0}},
      {"a NaN in the box",
       [nan](test::GuestImage& image, const MeshObjects& m) {
         image.WriteFloat(m.mesh + 0x10, nan);
       },
       false,
       {0, 0, 1}},
      {"min above max on every axis",
       [](test::GuestImage& image, const MeshObjects& m) {
         // The extent is 100 to -100 on each axis. Negative extents are not too wide, so such a
         // box is accepted.
         for (int axis = 0; axis < 3; ++axis) {
           image.WriteFloat(m.mesh + 4 * axis, 100.0f);
           image.WriteFloat(m.mesh + 0x10 + 4 * axis, -100.0f);
         }
       },
       true,
       {0, 0, 0}},
      {"a declaration pointer below 0x10000",
       [](test::GuestImage& image, const MeshObjects& m) { image.Write32(m.mesh + 0x28, 0xFFF0); },
       false,
       {1, 0, 0}},
      {"an index buffer object never committed",
       [](test::GuestImage& image, const MeshObjects& m) {
         image.Write32(m.mesh + 0x30, 0x50000000);
       },
       false,
       {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mesh for each case, so one case's damage does not reach the next.
    const MeshObjects objects = test::WriteMesh(image_, MeshSpec{});
    c.change(image_, objects);
    Load(image_);
    const Counts before = Now();
    CapturedItem item;
    EXPECT_EQ(Decode(objects.mesh, item), c.decodes);
    EXPECT_EQ(Since(before), c.counted);
  }
}

// A queued mesh may be freed before a prewarm worker or the VR body decodes
// it: every read of it, its record first, is guarded.
TEST_F(MeshDecoderTest, AMeshThatCannotBeReadCountsAChainFailure) {
  // The image ends at a page edge, with nothing committed after it.
  const MeshObjects objects = test::WriteMesh(image_, MeshSpec{});
  // A mesh whose record runs off the page, and a declaration whose header
  // fits but whose elements do not.
  const std::uint32_t straddling = test::kImageBase + 0x1000 - 0x30;
  // Places the 16-byte declaration header in the last bytes of the page. Its count says one
  // element, and that element would start on the next page.
  image_.SkipTo(0x1000 - 0x10);
  const std::uint32_t declaration = image_.Alloc(0x10);
  image_.Write32(declaration + 8, 0x00010000);
  Load(image_);
  // The cases depend on the image ending exactly at the page edge; if the helpers wrote more, the
  // holes would be filled.
  ASSERT_EQ(image_.bytes().size(), 0x1000u);

  struct Case {
    const char* name;
    std::uint32_t mesh;
    std::uint32_t declaration;  // 0: the mesh's own
  } cases[] = {
      {"a freed mesh", 0x50000000, 0},
      {"a mesh below 0x10000", 0x8000, 0},
      {"a record that runs into a hole", straddling, 0},
      {"elements that run into a hole", objects.mesh, declaration},
      {"a declaration in a hole", objects.mesh, test::kImageBase + 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in the loaded mesh for later cases, which is harmless here since the cases that need
    // the mesh's own declaration come first.
    if (c.declaration != 0) space_.Write32(objects.mesh + 0x28, c.declaration);
    const Counts before = Now();
    CapturedItem item;
    EXPECT_FALSE(Decode(c.mesh, item));
    EXPECT_EQ(Since(before), (Counts{1, 0, 0}));
  }
}

// Parameters are tried in order until one gives a texture. An entry that resolves neither through
// its holder nor through its handle leaves the field open for the next one of the same name.
TEST_F(MeshDecoderTest, TheFirstDiffuseThatResolvesFillsIt) {
  // Written with a 0 in place of the default argument, which makes the object fail the texture
  // test.
  const test::TextureObjects not_a_texture = test::WriteTexture(image_, 0);
  const test::TextureObjects handled = test::WriteTexture(image_);
  const test::TextureObjects held = test::WriteTexture(image_);
  const test::TextureObjects lightmap = test::WriteTexture(image_);
  constexpr std::uint64_t kHandle = 0x0123456789ABCDEFull;
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
  // Recorded without the top bit while the material carries the handle with it, so the match
  // depends on both being reduced to the same key.
  RecordPointerPair(kHandle, handled.texture);
  const std::uint32_t material =
      test::WriteMaterial(image_, {
                                      // A holder whose object is no texture, and no known handle.
                                      {"diffuse", not_a_texture.holder, 0x42},
                                      // The handle, marked in its top bit as the game marks it.
                                      {"diffuse", 0, kHandle | kTopBit},
                                      {"diffuse", held.holder},  // too late
                                      {"lightmap", lightmap.holder},
                                      {"", held.holder},  // no name: skipped
                                  });
  const MeshObjects objects = LoadMesh(material);

  CapturedItem item;
  ASSERT_TRUE(Decode(objects.mesh, item));
  // The first diffuse fails both ways, the second resolves through its handle, and the third comes
  // too late.
  EXPECT_EQ(item.diffuse, handled.texture);
  EXPECT_EQ(item.lightmap, lightmap.texture);
}

// Bit 63 is removed when a handle is recorded and when it is looked up, so kTopBit | 7 and 7 are
// one entry. Object 0 does not erase an entry, and an unknown handle gives 0.
TEST_F(MeshDecoderTest, HandlesAreKeyedWithoutTheirTopBitAndTheNewestObjectWins) {
  constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;
  RecordPointerPair(kTopBit | 7, 0x40200000);
  EXPECT_EQ(LookupTextureHandle(7), 0x40200000u);
  RecordPointerPair(7, 0x40300000);
  EXPECT_EQ(LookupTextureHandle(kTopBit | 7), 0x40300000u);
  RecordPointerPair(7, 0);  // ignored
  EXPECT_EQ(LookupTextureHandle(7), 0x40300000u);
  EXPECT_EQ(LookupTextureHandle(8), 0u);
}

// Texture names map to item fields, and the first value that passes its check fills a field. A
// value that is out of range leaves the field at its reset value, so a later parameter may still
// fill it.
TEST_F(MeshDecoderTest, TexturesAndValuesFillTheirFields) {
  struct Slot {
    const char* name;
    // A pointer to the member, so one loop can check all ten fields against their own textures.
    std::uint32_t CapturedItem::*field;
  } slots[] = {
      {"diffuse", &CapturedItem::diffuse},    {"lightmap", &CapturedItem::lightmap},
      {"macrooverlay", &CapturedItem::macro}, {"decal", &CapturedItem::decal_art},
      {"normal", &CapturedItem::normal_tex},  {"normal2", &CapturedItem::normal2_tex},
      {"alpha", &CapturedItem::alpha_tex},    {"environment", &CapturedItem::env_tex},
      {"detail", &CapturedItem::detail_tex},  {"noise", &CapturedItem::specular_tex},
  };
  std::vector<ParameterSpec> parameters;
  std::vector<std::uint32_t> textures;
  for (const Slot& slot : slots) {
    // A separate texture per name, so two names swapped in the decoder would show up as a
    // mismatch.
    const test::TextureObjects t = test::WriteTexture(image_);
    parameters.push_back({slot.name, t.holder});
    textures.push_back(t.texture);
  }
  // Has the same target field as "noise", which came first, so this texture must not appear in the
  // item.
  parameters.push_back({"specular", test::WriteTexture(image_).holder});     // after "noise"
  parameters.push_back({"detailNormalUVScale", 0, test::FloatValue(0.0f)});  // not above 0
  // The 0 before it was rejected and left the field open, so this 4 is the value that counts.
  parameters.push_back({"detailNormalUVScale", 0, test::FloatValue(4.0f)});
  // Speeds may be negative, unlike the detail scale, which must be above 0.
  parameters.push_back({"uAnimationSpeed", 0, test::FloatValue(-5.0f)});
  parameters.push_back({"vAnimationSpeed", 0, test::FloatValue(-2e6f)});     // out of range
  parameters.push_back({"macroOverlayUVScale", 0, test::FloatValue(2e6f)});  // out of range
  parameters.push_back({"macroOverlayOpacity", 0, test::FloatValue(0.5f)});
  // The decoder ignores a material with more than 32 parameters, and then none of the fields would
  // be filled. There are 17 here.
  ASSERT_LE(parameters.size(), 32u);
  const MeshObjects objects = LoadMesh(test::WriteMaterial(image_, parameters));

  CapturedItem item;
  ASSERT_TRUE(Decode(objects.mesh, item));
  for (std::size_t i = 0; i < std::size(slots); ++i) {
    EXPECT_EQ(item.*slots[i].field, textures[i]) << slots[i].name;
  }
  EXPECT_EQ(item.detail_normal_uv_scale, 4.0f);
  EXPECT_EQ(item.u_anim_speed, -5.0f);
  EXPECT_EQ(item.v_anim_speed, 0.0f);
  // The rejected 2e6 leaves the reset value of 1, not 0.
  EXPECT_EQ(item.macro_uv_scale, 1.0f);
  EXPECT_EQ(item.macro_opacity, 0.5f);
}

// The material is optional to the decode: if its parameters cannot be used, the mesh still decodes
// and the material fields keep their reset values.
TEST_F(MeshDecoderTest, AnUnusableMaterialIsNoFailure) {
  struct Case {
    const char* name;
    std::uint32_t count;
    std::uint32_t array;  // 0: the material's own
  } cases[] = {
      {"no parameters", 0, 0},
      {"33 parameters", 33, 0},
      {"an array below 0x10000", 1, 0x100},
      {"an array in a hole", 1, 0x50000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t material =
        test::WriteMaterial(image_, {{"diffuse", test::WriteTexture(image_).holder, 0, "sky.x"}});
    // The first word of the material is the parameter count. The 33 is refused for the number
    // itself, as the array has one real entry.
    image_.Write32(material, c.count);
    // The pointer to the parameter array lies at +8.
    if (c.array != 0) image_.Write32(material + 8, c.array);
    const MeshObjects objects = LoadMesh(material);
    CapturedItem item;
    ASSERT_TRUE(Decode(objects.mesh, item));
    EXPECT_EQ(item.diffuse, 0u);
    EXPECT_EQ(item.sky, 0);
  }
}

// Attribute texts are matched partly by prefix and partly in full. "environment.decal_x" sets
// decal but no env_kind, while "dynamicobjectx" still gets dynobj_kind 1.
TEST_F(MeshDecoderTest, AttributeTextsSetTheMaterialClass) {
  struct Expect {
    // Everything defaults to 0 and all fields are checked, so a case also proves that its text
    // sets nothing beyond what it names.
    std::uint8_t ropa = 0, fam = 0, hair = 0, alpha_layer = 0, sky = 0;
    std::uint8_t decal = 0, decal_tileable = 0, transparent = 0;
    std::uint8_t water = 0, water_flowing = 0, ocean_kind = 0, env_kind = 0, dynobj_kind = 0;
  };
  struct Case {
    std::vector<std::string> texts;
    Expect expect;
  };
  // Turns a few assignments into a full Expect, so that a case mentions just the fields that
  // differ from 0.
  const auto expect = [](auto&& set) {
    Expect e;
    set(e);
    return e;
  };
  // Where one name contains another, the longer has to win: "character.vorozererev_vehicles_glass"
  // is fam 7, not the 6 of "character.vorozererev_vehicles". "characters.default" shows that the
  // dot is part of the prefix.
  const Case cases[] = {
      {{"character.default_ropa"}, expect([](Expect& e) { e.ropa = 1, e.fam = 1; })},
      {{"character.default_hair"}, expect([](Expect& e) { e.fam = 5; })},
      {{"character.default_hair_ropa"}, expect([](Expect& e) { e.ropa = 1, e.fam = 5; })},
      {{"character.hair"}, expect([](Expect& e) { e.fam = 4, e.hair = 1; })},
      {{"character.alpha"}, expect([](Expect& e) { e.fam = 2, e.alpha_layer = 1; })},
      {{"character.vorozererev_vehicles_glass"}, expect([](Expect& e) { e.fam = 7; })},
      {{"character.vorozererev_vehicles"}, expect([](Expect& e) { e.fam = 6; })},
      {{"character.vorozererev_rider"}, expect([](Expect& e) { e.fam = 3; })},
      {{"characters.default"}, Expect{}},
      {{"environment.decal_tileable_x"},
       expect([](Expect& e) { e.env_kind = 4, e.decal = 1, e.decal_tileable = 1; })},
      {{"environment.decal"}, expect([](Expect& e) { e.env_kind = 3, e.decal = 1; })},
      {{"environment.decal_x"}, expect([](Expect& e) { e.decal = 1; })},
      {{"environment.reflective_trans"}, expect([](Expect& e) { e.env_kind = 13; })},
      {{"environment.transparent.glass"}, expect([](Expect& e) { e.transparent = 1; })},
      {{"proxyworld.far"}, expect([](Expect& e) { e.env_kind = 11; })},
      {{"incandescent.backlituvscroll"}, expect([](Expect& e) { e.env_kind = 14; })},
      {{"sky.dome"}, expect([](Expect& e) { e.sky = 1; })},
      {{"ocean.reflection"}, expect([](Expect& e) { e.water = 1, e.ocean_kind = 2; })},
      {{"dynamicobject.alphatest"}, expect([](Expect& e) { e.dynobj_kind = 2; })},
      {{"dynamicobjectx"}, expect([](Expect& e) { e.dynobj_kind = 1; })},
      // A second attribute runs the tests again over the first's results.
      {{"ocean.default", "water.flowing"},
       expect([](Expect& e) { e.water = 1, e.water_flowing = 1, e.ocean_kind = 1; })},
      {{"character.default_ropa", "environment.default"},
       expect([](Expect& e) { e.fam = 1, e.env_kind = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts[0] + (c.texts.size() > 1 ? " + " + c.texts[1] : ""));
    std::vector<ParameterSpec> parameters;
    // Each text becomes a parameter of its own, in order. With "character.default_ropa" and then
    // "environment.default", the second pass puts ropa back to 0 but leaves fam at 1, so the order
    // of attributes matters.
    for (const std::string& text : c.texts) parameters.push_back({"Attribul_x", 0, 0, text});
    const MeshObjects objects = LoadMesh(test::WriteMaterial(image_, parameters));
    CapturedItem item;
    ASSERT_TRUE(Decode(objects.mesh, item));
    const Expect& e = c.expect;
    EXPECT_EQ(item.ropa, e.ropa);
    EXPECT_EQ(item.fam, e.fam);
    EXPECT_EQ(item.hair, e.hair);
    EXPECT_EQ(item.alpha_layer, e.alpha_layer);
    EXPECT_EQ(item.sky, e.sky);
    EXPECT_EQ(item.decal, e.decal);
    EXPECT_EQ(item.decal_tileable, e.decal_tileable);
    EXPECT_EQ(item.transparent, e.transparent);
    EXPECT_EQ(item.water, e.water);
    EXPECT_EQ(item.water_flowing, e.water_flowing);
    EXPECT_EQ(item.ocean_kind, e.ocean_kind);
    EXPECT_EQ(item.env_kind, e.env_kind);
    EXPECT_EQ(item.dynobj_kind, e.dynobj_kind);
  }
}

// The decode already computes the fingerprint. Computing it again on the same item shows whether a
// change in guest memory lies under a sample.
TEST_F(MeshDecoderTest, FingerprintSamplesTheDataFromFourIndicesOn) {
  const MeshObjects objects = LoadMesh();
  CapturedItem item;
  ASSERT_TRUE(Decode(objects.mesh, item));
  const std::uint64_t decoded = item.fp;

  // Six indices are 12 bytes: every sample of them is the first 8 bytes.
  space_.Write16(objects.index_data + 2 * 5, 0x7777);
  ASSERT_TRUE(ComputeItemFingerprint(base(), item));
  EXPECT_EQ(item.fp, decoded);
  // Index 1 covers bytes 2 and 3, inside the sampled eight.
  space_.Write16(objects.index_data + 2 * 1, 0x7777);
  ASSERT_TRUE(ComputeItemFingerprint(base(), item));
  EXPECT_NE(item.fp, decoded);
  // The last vertex sample is the 8 bytes before the end.
  const std::uint64_t indices_changed = item.fp;
  // The 48 vertex bytes put the last sample at 15 * 40 / 120 * 8 = 40, so it reads bytes 40 to 47,
  // and this write changes 44 to 47.
  space_.Write32(objects.vertex_data + 4 * 12 - 4, 0x12345678);
  ASSERT_TRUE(ComputeItemFingerprint(base(), item));
  EXPECT_NE(item.fp, indices_changed);

  // Data that can no longer be read fails, the fingerprint kept.
  const std::uint64_t kept = item.fp;
  // An address in a hole stands for a buffer freed after the decode. The item must keep its old
  // fingerprint, not a half-mixed one.
  item.vb_addr = 0x50000000;
  EXPECT_FALSE(ComputeItemFingerprint(base(), item));
  EXPECT_EQ(item.fp, kept);
}

// The fingerprint reads only its 32 samples: bytes between them or past
// the last may lie on pages that fault, for a small buffer (whose samples
// span one page or two) as for a large one; a fault under a sample fails.
TEST_F(MeshDecoderTest, TheFingerprintReadsOnlyItsSamples) {
  struct Case {
    const char* name;
    // Offsets from the case's own 128 KiB of guest memory.
    std::uint32_t vertices, vertex_bytes, indices, index_count;
    // Offset of the page. With 0x18008 bytes, samples 1 and 2 lie at 0x1998 and 0x3330, so a hole
    // at 0x2000 goes unnoticed and one at 0x3000 makes the read fail. 0xC004 indices of two bytes
    // give the same offsets.
    std::uint32_t hole;  // a page left uncommitted; 0 for none
    bool read;
  } cases[] = {
      // The last vertex sample ends 4 bytes before the page that faults.
      {"small, its tail on a hole", 0x0F00, 0x104, 0x2000, 24, 0x1000, true},
      {"small, across two pages", 0x0F80, 0x100, 0x2FF0, 8, 0, true},
      {"one page exactly", 0x0000, 0x1000, 0x2000, 0x800, 0, true},
      // Samples 0x1998 bytes apart: none on the page at 0x2000.
      {"large, a hole between samples", 0x0000, 0x18008, 0x1C000, 24, 0x2000, true},
      {"large indices, a hole between", 0x1C000, 0x40, 0x0000, 0xC004, 0x2000, true},
      {"small, a hole under its first sample", 0x1000, 0x100, 0x1C000, 24, 0x1000, false},
      {"large, a hole under a sample", 0x0000, 0x18008, 0x1C000, 24, 0x3000, false},
  };
  std::uint32_t region = 0x40400000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Moves on by 128 KiB, so pages committed for an earlier case cannot fill this case's hole.
    region += 0x20000;
    for (std::uint32_t page = 0; page < 0x20000; page += 0x1000) {
      if (c.hole != 0 && page == c.hole) continue;
      space_.Commit(region + page, 0x1000);
      for (std::uint32_t a = 0; a < 0x1000; a += 4) {
        // Multiplying by an odd number modulo 2^32 keeps distinct offsets distinct, so no two
        // words of the region are equal and a sample taken at the wrong word changes the
        // fingerprint.
        space_.Write32(region + page + a, (page + a) * 2654435761u);
      }
    }
    CapturedItem item;
    item.vb_addr = region + c.vertices;
    item.vb_bytes = c.vertex_bytes;
    item.ib_addr = region + c.indices;
    item.ib_count = c.index_count;
    // A sentinel that shows whether a failed read left the old fingerprint in place.
    item.fp = 7;
    ASSERT_EQ(ComputeItemFingerprint(base(), item), c.read);
    if (!c.read) {
      EXPECT_EQ(item.fp, 7u);
      continue;
    }
    // Sample i of 16 of `bytes` at `at`: i / 15 of the way, on 8 bytes.
    const auto sample = [this](std::uint32_t at, std::uint64_t bytes, std::uint64_t i) {
      // The division comes before the multiplication by 8, which rounds the offset down to a
      // multiple of 8. For 0x104 bytes, sample 15 is at 15 * 252 / 120 = 31, times 8 = 248, and so
      // ends at byte 255.
      const std::uint64_t offset = i * (bytes - 8) / 120 * 8;
      std::uint64_t value = 0;
      // Puts the eight bytes together with the first as the highest, independent of the byte order
      // of the host.
      for (int k = 0; k < 8; ++k) value = value << 8 | *space_.at(std::uint32_t(at + offset + k));
      return value;
    };
    std::uint64_t h = 0x14650FB0739D0383ull;
    // Xor followed by a multiplication depends on order, so the words and samples below must be
    // mixed in the decoder's sequence.
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
    for (std::uint64_t word : {item.vb_addr, item.ib_addr, item.vb_bytes, item.ib_count}) {
      mix(word);
    }
    for (std::uint64_t i = 0; i < 16; ++i) {
      mix(sample(item.vb_addr, item.vb_bytes, i));
      // Index samples alternate with vertex samples; an index is two bytes, hence the factor.
      mix(sample(item.ib_addr, 2ull * item.ib_count, i));
    }
    EXPECT_EQ(item.fp, h);
  }
}

// Three indices are 6 bytes, less than one 8-byte sample, so no data is read, not even from the
// vertex buffer. Four indices make exactly 8 bytes and switch the sampling on.
TEST_F(MeshDecoderTest, UnderFourIndicesTheFingerprintUsesAddressesAndSizesOnly) {
  // Neither buffer can be read: only the four words count.
  CapturedItem item;
  item.vb_addr = 0x50000000;
  item.ib_addr = 0x50010000;
  item.vb_bytes = 96;
  item.ib_count = 3;
  ASSERT_TRUE(ComputeItemFingerprint(base(), item));
  std::uint64_t h = 0x14650FB0739D0383ull;
  // The same order as for larger meshes: vertex address, index address, vertex bytes, index count.
  for (std::uint64_t word : {0x50000000ull, 0x50010000ull, 96ull, 3ull}) {
    h = (h ^ word) * 0x100000001B3ull;
  }
  EXPECT_EQ(item.fp, h);
  // The same unreadable addresses now fail, which proves that the first call did not touch them.
  item.ib_count = 4;
  EXPECT_FALSE(ComputeItemFingerprint(base(), item));
}

// A string is read up to its NUL, the buffer size or the first page that cannot be read, whichever
// comes first. What was read up to that point is kept, and the rest of the buffer is filled with
// zeros.
TEST_F(MeshDecoderTest, StringsReadWholeUpToAnUncommittedPage) {
  // Two committed pages, each followed by a hole.
  constexpr std::uint32_t kPage = 0x40200000;
  constexpr std::uint32_t kOtherPage = 0x40202000;
  space_.Commit(kPage, 0x1000);
  space_.Commit(kOtherPage, 0x1000);
  // "character.hair" ends with its NUL on the page's last byte; a text
  // without NUL runs into the hole.
  const std::string hair = "character.hair";
  // The text has 14 characters and a NUL, so it starts at 0x40200FF1 and the NUL lies at
  // 0x40200FFF. A reader that fetched blocks past the NUL would run into the hole.
  const std::uint32_t at_edge = kPage + 0x1000 - std::uint32_t(hair.size()) - 1;
  std::memcpy(space_.at(at_edge), hair.c_str(), hair.size() + 1);
  // Six bytes before the edge, filled exactly by the six characters with no NUL.
  const std::uint32_t into_hole = kOtherPage + 0x1000 - 6;
  std::memcpy(space_.at(into_hole), "abcdef", 6);
  // Eleven bytes, so the NUL is copied too.
  std::memcpy(space_.at(kPage), "0123456789", 11);

  struct Case {
    std::uint32_t address;
    std::size_t size;
    std::string expected;
  } cases[] = {
      {at_edge, 40, hair},  {into_hole, 40, "abcdef"}, {kPage, 40, "0123456789"},
      {kPage, 5, "0123"},                      // at most size - 1 characters
      {kPage, 1, ""},       {0xFFFF, 40, ""},  // below the floor
      {0x50000000, 40, ""},                    // nothing committed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " " << c.size);
    char buffer[40];
    // Filled with a nonzero byte so that the check for zeros after the text cannot pass by
    // accident.
    std::memset(buffer, 'x', sizeof(buffer));
    ReadGuestString(base(), c.address, buffer, c.size);
    EXPECT_EQ(std::string(buffer), c.expected);
    for (std::size_t i = c.expected.size(); i < c.size; ++i) EXPECT_EQ(buffer[i], 0) << i;
  }

  // The decoder classes a material whose attribute text ends at the edge.
  const std::uint32_t material = test::WriteMaterial(image_, {{"Attribul", 0, 0, "x"}});
  const MeshObjects objects = LoadMesh(material);
  const std::uint32_t array = space_.Read32(material + 8);
  // The attribute text pointer of the first parameter is at +0x18. It is changed in loaded memory
  // because the text lies outside the image.
  space_.Write32(array + 0x18, at_edge);
  CapturedItem item;
  ASSERT_TRUE(Decode(objects.mesh, item));
  // The same class that "character.hair" gives in the attribute test, so the whole text arrived.
  EXPECT_EQ(item.hair, 1);
  EXPECT_EQ(item.fam, 4);
}

// The render thread, the prewarm workers and the VR body decode at once,
// while the game records texture handles.
TEST_F(MeshDecoderTest, DecodesRunOnManyThreadsAtOnce) {
  constexpr std::uint64_t kHandle = 0x55;
  const test::TextureObjects texture = test::WriteTexture(image_);
  const MeshObjects objects = LoadMesh(test::WriteMaterial(image_, {{"diffuse", 0, kHandle}}));
  CapturedItem reference;
  // Decoded before the threads start; its fingerprint does not depend on the handle, so it holds
  // for all rounds.
  ASSERT_TRUE(Decode(objects.mesh, reference));

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Sized before the threads start, with one element per thread, so the counts need no lock.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the rest outlives
    // the threads through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        CapturedItem item;
        if (!DecodeMeshContext(base(), objects.mesh, item) || item.fp != reference.fp ||
            (item.diffuse != 0 && item.diffuse != texture.texture)) {
          ++mismatches[t];
        }
      }
    });
  }
  // Runs on the test's own thread during the decodes, so lookups and records meet in the handle
  // map.
  for (int i = 0; i < kRounds; ++i) RecordPointerPair(kHandle, texture.texture);
  // The mismatch counts may be read only after all threads have finished.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
  EXPECT_EQ(LookupTextureHandle(kHandle), texture.texture);
}

}  // namespace
}  // namespace sorvane::native_scene
