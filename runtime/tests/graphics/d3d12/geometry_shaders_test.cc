// The generated geometry shaders that expand points, rectangles and quads:
// their containers read back word by word, cross-checked with
// libvkd3d-shader and converted by vkd3d-compiler, and their pipelines made
// by the pipeline cache on vkd3d and lavapipe with the validation layer on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "pipeline_cache_test_util.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using Key = PipelineCache::GeometryShaderKey;
using Expansion = PipelineCache::PipelineGeometryShader;
namespace dxbc = graphics::dxbc;

// The defaults describe a plain point list with every option off, so a table row names just the
// fields it changes. The rows use designated initializers, which C++ accepts only in declaration
// order: a field moved here breaks rows that name it in the old order.
struct KeyFields {
  Expansion expansion = Expansion::kPointList;
  std::uint32_t interpolators = 0;
  std::uint32_t planes = 0;
  bool cull = false;
  bool kill = false;
  bool point_size = false;
  bool point_coordinates = false;
  std::uint32_t clip_mode = 0;
};

// Nothing is range checked on the way into the key. OutOfRangeCountsAreClamped depends on that,
// since it sends counts of 31 and 7 through here to see what the generator makes of them.
Key MakeKey(const KeyFields& f) {
  Key key;
  // Clears the bits that no field below sets, so that equal fields give equal keys.
  std::memset(&key, 0, sizeof(key));
  key.expansion = std::uint32_t(f.expansion);
  key.interpolator_count = f.interpolators;
  key.user_clip_plane_count = f.planes;
  key.user_clip_plane_cull = f.cull;
  key.vertex_kill_and = f.kill;
  key.point_size_output = f.point_size;
  key.point_coordinates = f.point_coordinates;
  key.point_clip_mode = f.clip_mode;
  return key;
}

std::vector<std::uint32_t> Generate(const KeyFields& fields) {
  // The vector starts with a junk word on purpose. A generator that appended instead of replacing
  // would leave it in code[0], where the header test expects the container's FourCC.
  std::vector<std::uint32_t> code = {0xDEADBEEF};
  PipelineCacheTestAccess::CreateGeometryShader(MakeKey(fields), code);
  return code;
}

// The offset counts bytes from the start of the chunk, as the containers store it, not words.
// Reading stops at the terminator or at the end of the chunk, so an offset past the end gives an
// empty string.
std::string ReadString(std::span<const std::uint32_t> chunk, std::uint32_t offset) {
  const auto* bytes = reinterpret_cast<const char*>(chunk.data());
  const std::size_t size = chunk.size_bytes();
  std::string text;
  while (offset < size && bytes[offset]) text += bytes[offset++];
  return text;
}

// The bytes after a string's terminator up to the next word.
bool PaddedWithAB(std::span<const std::uint32_t> chunk, std::uint32_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
  // The first byte after the terminator. For "Pellin" at 0x3C that is 60 + 6 + 1 = 67, so byte 67
  // alone is tested and the loop ends at 68. A terminator that fills its word leaves nothing to
  // test. The terminator must lie inside the chunk; as chunks are whole words, rounding up then
  // stays inside too.
  std::uint32_t end = offset + std::uint32_t(ReadString(chunk, offset).size()) + 1;
  for (; end % 4; ++end) {
    if (bytes[end] != 0xAB) return false;
  }
  return true;
}

// One signature element with its semantic name resolved. The meaning of second_mask depends on the
// direction: for inputs it holds the components the shader reads, for outputs the components it
// does not write, so an output with mask 0x3 has 0xC here.
struct Element {
  std::string name;
  std::uint32_t index, system_value, component_type, reg, mask, second_mask;
  // Lets a whole signature be compared as one vector, names included; the stream operator below
  // makes a mismatch readable in the test log.
  bool operator==(const Element&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Element& e) {
  return out << e.name << e.index << " sv" << e.system_value << " t" << e.component_type << " r"
             << e.reg << " mask " << e.mask << "/" << e.second_mask;
}

// Reads a signature chunk as the published layout defines it; also checks
// that each semantic name is stored once.
std::vector<Element> ReadSignature(std::span<const std::uint32_t> chunk, bool with_stream) {
  std::vector<Element> elements;
  if (chunk.size() < 2) {
    // The ASSERT macros return without a value and so can't be used in a function that returns a
    // vector. The failure is recorded by hand and the caller gets an empty signature.
    ADD_FAILURE() << "signature chunk too short";
    return elements;
  }
  // Word 0 counts the elements and word 1 is the byte offset of the first one, directly after
  // these two words.
  EXPECT_EQ(chunk[1], 8u);
  // The output elements begin with an extra word, the stream number, which makes them 28 bytes
  // instead of 24.
  const std::uint32_t words = with_stream ? 7 : 6;
  std::vector<std::pair<std::string, std::uint32_t>> names;
  for (std::uint32_t i = 0; i < chunk[0]; ++i) {
    // With streams, element 1 starts at word 2 + 1 * 7 = 9; without them, at word 8.
    const std::uint32_t* e = chunk.data() + 2 + i * words;
    if (with_stream) {
      EXPECT_EQ(e[0], 0u);
      // Steps over the stream word so that the indices below fit both layouts.
      ++e;
    }
    // The last word packs both masks: 0x0C03 gives mask 0x3 and second mask 0xC. The upper 16 bits
    // have to be zero, which is checked next.
    Element element{ReadString(chunk, e[0]), e[1], e[2], e[3], e[4], e[5] & 0xFF,
                    (e[5] >> 8) & 0xFF};
    EXPECT_EQ(e[5] >> 16, 0u);
    EXPECT_TRUE(PaddedWithAB(chunk, e[0])) << element.name;
    // Elements that share a name, such as TEXCOORD 0 and 1, must point at the same bytes. The
    // offsets are compared, because two separate copies would read back as equal text.
    for (const auto& [name, offset] : names) {
      if (name == element.name) {
        EXPECT_EQ(offset, e[0]) << element.name << " stored twice";
      }
    }
    names.emplace_back(element.name, e[0]);
    elements.push_back(element);
  }
  return elements;
}

// The numbers as the signature elements store them. kSvCull and kFloat are both 3 but belong to
// different words of an element, the system value and the component type.
constexpr std::uint32_t kSvPosition = 1, kSvClip = 2, kSvCull = 3, kFloat = 3;

TEST(D3D12GeometryShaders, ContainerHeaderChunksAndChecksum) {
  for (Expansion expansion :
       {Expansion::kPointList, Expansion::kRectangleList, Expansion::kQuadList}) {
    SCOPED_TRACE(std::uint32_t(expansion));
    const std::vector<std::uint32_t> code = Generate({.expansion = expansion, .interpolators = 2});
    // The header takes 8 words and the offsets of the five chunks another 5, so a container with
    // any content is longer than 13 words. The assertion also guards the fixed indices below.
    ASSERT_GT(code.size(), 13u);
    EXPECT_EQ(code[0], dxbc::kContainerFourCC);
    EXPECT_EQ(code[5], 1u);
    EXPECT_EQ(code[6], code.size() * 4);
    EXPECT_EQ(code[7], 5u);
    EXPECT_EQ(DxbcChunkFourCCs(code),
              (std::vector<std::uint32_t>{dxbc::kChunkRDEF, dxbc::kChunkISGN, dxbc::kChunkOSG5,
                                          dxbc::kChunkSHEX, dxbc::kChunkSTAT}));
    std::uint32_t checksum[4];
    // The checksum occupies words 1 to 4, and the calculation leaves out the start of the
    // container where it is stored. That is why it can be repeated over the finished code and
    // compared.
    graphics::CalculateDXBCChecksum(code.data(), code.size() * 4, checksum);
    EXPECT_EQ(std::memcmp(checksum, &code[1], sizeof(checksum)), 0);
    // The same key gives the same bytes; the vector's old contents are gone.
    EXPECT_EQ(Generate({.expansion = expansion, .interpolators = 2}), code);

    const std::span<const std::uint32_t> shex = FindDxbcChunk(code, dxbc::kChunkSHEX);
    ASSERT_GE(shex.size(), 2u);
    EXPECT_EQ(shex[0], 0x00020051u);
    // The program's second word is its length in words, counting itself and the version word
    // before it.
    EXPECT_EQ(shex[1], shex.size());

    const std::span<const std::uint32_t> stat = FindDxbcChunk(code, dxbc::kChunkSTAT);
    // 148 bytes are 37 words, which covers every index read below.
    ASSERT_EQ(stat.size_bytes(), 148u);
    // The input primitive: points come in as points, rectangles as triangles with three of their
    // corners, and quads as lines with adjacency, the primitive that carries four vertices.
    const std::uint32_t primitive = expansion == Expansion::kPointList       ? 1
                                    : expansion == Expansion::kRectangleList ? 3
                                                                             : 6;
    EXPECT_EQ(stat[23], primitive);
    // The output is a triangle strip of at most four vertices for all three expansions.
    EXPECT_EQ(stat[24], 5u);
    EXPECT_EQ(stat[25], 4u);
    // Rectangles emit in each of the three vertex orders.
    EXPECT_EQ(stat[13], expansion == Expansion::kRectangleList ? 12u : 4u) << "emit count";
    EXPECT_EQ(stat[12], 1u) << "cut count";
    EXPECT_GT(stat[0], 0u);
    EXPECT_GT(stat[3], 0u);
  }
}

// Keys are 32-bit values that may come from anywhere: counts past what the
// guest has are taken as the largest ones instead of overrunning registers.
TEST(D3D12GeometryShaders, OutOfRangeCountsAreClamped) {
  for (Expansion expansion :
       {Expansion::kPointList, Expansion::kRectangleList, Expansion::kQuadList}) {
    SCOPED_TRACE(std::uint32_t(expansion));
    const std::vector<std::uint32_t> largest =
        Generate({.expansion = expansion, .interpolators = 16, .planes = 6});
    // Both counts are above their limits of 16 and 6, and the result must match the largest valid
    // key word for word, checksum included.
    EXPECT_EQ(Generate({.expansion = expansion, .interpolators = 31, .planes = 7}), largest);
    // One step below each limit has to give different code. Without these two checks, a generator
    // that ignored the counts altogether would pass the comparison above.
    EXPECT_NE(Generate({.expansion = expansion, .interpolators = 15, .planes = 6}), largest);
    EXPECT_NE(Generate({.expansion = expansion, .interpolators = 16, .planes = 5}), largest);
  }
}

TEST(D3D12GeometryShaders, ResourceDefinitionBytes) {
  // Rectangles and quads use no constant buffer, so their resource definitions are the same fixed
  // bytes: 15 header words, then the creator string at byte 60 with its terminator and one byte of
  // padding, 68 in all.
  for (Expansion expansion : {Expansion::kRectangleList, Expansion::kQuadList}) {
    SCOPED_TRACE(std::uint32_t(expansion));
    const std::vector<std::uint32_t> code = Generate({.expansion = expansion});
    const std::span<const std::uint32_t> rdef = FindDxbcChunk(code, dxbc::kChunkRDEF);
    ASSERT_EQ(rdef.size_bytes(), 68u);
    const std::uint32_t expected[15] = {0,  0,  0,  0,  0x47530501, 0x00202500, 0x3C, 0x25441313,
                                        60, 24, 40, 40, 36,         12,         0};
    for (std::uint32_t i = 0; i < 15; ++i) EXPECT_EQ(rdef[i], expected[i]) << i;
    EXPECT_EQ(ReadString(rdef, 0x3C), "Pellin");
    EXPECT_TRUE(PaddedWithAB(rdef, 0x3C));
  }

  const std::vector<std::uint32_t> code = Generate({.expansion = Expansion::kPointList});
  const std::span<const std::uint32_t> rdef = FindDxbcChunk(code, dxbc::kChunkRDEF);
  ASSERT_EQ(rdef.size_bytes(), 344u);
  EXPECT_EQ(rdef[0], 1u);
  EXPECT_EQ(rdef[2], 1u);
  EXPECT_EQ(rdef[4], 0x47530501u);
  EXPECT_EQ(rdef[6], 0x3Cu);
  EXPECT_EQ(ReadString(rdef, 0x3C), "Pellin");
  EXPECT_TRUE(PaddedWithAB(rdef, 0x3C));
  // The buffer: name, two variables, 176 bytes.
  const std::uint32_t* buffer = rdef.data() + rdef[1] / 4;
  EXPECT_EQ(ReadString(rdef, buffer[0]), "pl_system_cbuffer");
  EXPECT_TRUE(PaddedWithAB(rdef, buffer[0]));
  EXPECT_EQ(buffer[1], 2u);
  EXPECT_EQ(buffer[3], 176u);
  EXPECT_EQ(buffer[4], 0u);
  EXPECT_EQ(buffer[5], 0u);
  // The binding: b0, space 0, one register.
  const std::uint32_t* binding = rdef.data() + rdef[3] / 4;
  // The binding must reuse the buffer's own name offset, so the name is stored once for both.
  const std::uint32_t binding_expected[10] = {buffer[0], 0, 0, 0, 0, 0, 1, 1, 0, 0};
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(binding[i], binding_expected[i]) << i;
  struct Row {
    const char* name;
    std::uint32_t start;
  };
  // Each variable is 8 bytes long: the first covers bytes 160 to 167, the second 168 to 175, which
  // ends exactly at the buffer's size of 176. These offsets have to follow the layout of the
  // system constants.
  const Row rows[] = {{"pl_point_constant_diameter", 160},
                      {"pl_point_screen_diameter_to_ndc_radius", 168}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(rows[i].name);
    // The variable records are 10 words each and lie one after another from the offset in
    // buffer[2].
    const std::uint32_t* variable = rdef.data() + buffer[2] / 4 + i * 10;
    EXPECT_EQ(ReadString(rdef, variable[0]), rows[i].name);
    EXPECT_TRUE(PaddedWithAB(rdef, variable[0]));
    // Words 0 and 4 are offsets and are compared with themselves, so the test does not fix where
    // the name and the type are placed. What they point to is checked instead. The same holds for
    // word 8 of the type below.
    const std::uint32_t expected[10] = {variable[0], rows[i].start, 8, 2,          variable[4],
                                        0,           0xFFFFFFFF,    0, 0xFFFFFFFF, 0};
    for (std::uint32_t w = 0; w < 10; ++w) EXPECT_EQ(variable[w], expected[w]) << w;
    // float2: class vector, type float, 1 x 2.
    const std::uint32_t* type = rdef.data() + variable[4] / 4;
    // Two 16-bit values share each of the first two words, the first one in the low half: class 1
    // with type 3, then 1 row with 2 columns.
    const std::uint32_t type_expected[9] = {1 | 3u << 16, 1 | 2u << 16, 0, 0, 0, 0, 0, 0, type[8]};
    for (std::uint32_t w = 0; w < 9; ++w) EXPECT_EQ(type[w], type_expected[w]) << w;
    EXPECT_EQ(ReadString(rdef, type[8]), "float2");
  }

  // libvkd3d-shader finds the one constant buffer at b0.
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // The scan comes last so that the byte checks above still run on a machine without the tools.
  std::vector<DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(ScanDxbcDescriptors(code, descriptors));
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_EQ(descriptors[0].type, 2u);
  EXPECT_EQ(descriptors[0].register_index, 0u);
  EXPECT_EQ(descriptors[0].register_space, 0u);
}

TEST(D3D12GeometryShaders, Signatures) {
  struct Row {
    const char* name;
    KeyFields key;
    std::vector<Element> inputs;
    std::vector<Element> outputs;
  };
  // Input registers run in the order interpolators, position, distances, point size. Distances are
  // packed four to a register: with six clip planes and kill, planes 0 to 3 fill r2, planes 4 and
  // 5 take x and y of r3 (0x3), and kill follows in z (0x4) as a cull distance. Only clip
  // distances reach the output. Sprite coordinates go before the output position, so its register
  // can differ from the input one: r3 against r2 in the third row.
  const Row rows[] = {
      {"no interpolators, no distances",
       {.expansion = Expansion::kQuadList},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0xF}},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0}}},
      {"six clip planes and kill",
       {.expansion = Expansion::kRectangleList, .interpolators = 1, .planes = 6, .kill = true},
       {{"TEXCOORD", 0, 0, kFloat, 0, 0xF, 0xF},
        {"SV_Position", 0, kSvPosition, kFloat, 1, 0xF, 0xF},
        {"SV_ClipDistance", 0, kSvClip, kFloat, 2, 0xF, 0xF},
        {"SV_ClipDistance", 1, kSvClip, kFloat, 3, 0x3, 0x3},
        {"SV_CullDistance", 0, kSvCull, kFloat, 3, 0x4, 0x4}},
       {{"TEXCOORD", 0, 0, kFloat, 0, 0xF, 0},
        {"SV_Position", 0, kSvPosition, kFloat, 1, 0xF, 0},
        {"SV_ClipDistance", 0, kSvClip, kFloat, 2, 0xF, 0},
        {"SV_ClipDistance", 1, kSvClip, kFloat, 3, 0x3, 0xC}}},
      {"three planes, point size and coordinates on rectangles",
       {.expansion = Expansion::kRectangleList,
        .interpolators = 2,
        .planes = 3,
        .point_size = true,
        .point_coordinates = true},
       {{"TEXCOORD", 0, 0, kFloat, 0, 0xF, 0xF},
        {"TEXCOORD", 1, 0, kFloat, 1, 0xF, 0xF},
        {"SV_Position", 0, kSvPosition, kFloat, 2, 0xF, 0xF},
        {"SV_ClipDistance", 0, kSvClip, kFloat, 3, 0x7, 0x7},
        {"PLPSIZE", 0, 0, kFloat, 4, 0x1, 0}},
       {{"TEXCOORD", 0, 0, kFloat, 0, 0xF, 0},
        {"TEXCOORD", 1, 0, kFloat, 1, 0xF, 0},
        {"PLSPRITETEXCOORD", 0, 0, kFloat, 2, 0x3, 0xC},
        {"SV_Position", 0, kSvPosition, kFloat, 3, 0xF, 0},
        {"SV_ClipDistance", 0, kSvClip, kFloat, 4, 0x7, 0x8}}},
      {"point size on quads is not read",
       {.expansion = Expansion::kQuadList, .point_size = true},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0xF}, {"PLPSIZE", 0, 0, kFloat, 1, 0x1, 0}},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0}}},
      {"points: five planes, size read",
       {.expansion = Expansion::kPointList, .planes = 5, .point_size = true},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0xF},
        {"SV_ClipDistance", 0, kSvClip, kFloat, 1, 0xF, 0xF},
        {"SV_ClipDistance", 1, kSvClip, kFloat, 2, 0x1, 0x1},
        {"PLPSIZE", 0, 0, kFloat, 3, 0x1, 0x1}},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0},
        {"SV_ClipDistance", 0, kSvClip, kFloat, 1, 0xF, 0},
        {"SV_ClipDistance", 1, kSvClip, kFloat, 2, 0x1, 0xE}}},
      {"points: four cull planes and kill are not passed on",
       {.expansion = Expansion::kPointList, .planes = 4, .cull = true, .kill = true},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0xF},
        {"SV_CullDistance", 0, kSvCull, kFloat, 1, 0xF, 0xF},
        {"SV_CullDistance", 1, kSvCull, kFloat, 2, 0x1, 0x1}},
       {{"SV_Position", 0, kSvPosition, kFloat, 0, 0xF, 0}}},
  };
  // A flag instead of a skip: without the tools, the signatures are still checked against the rows
  // and just the cross-check is left out.
  const bool tools = MissingDxbcTools().empty();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint32_t> code = Generate(row.key);
    const std::span<const std::uint32_t> isgn = FindDxbcChunk(code, dxbc::kChunkISGN);
    const std::span<const std::uint32_t> osg5 = FindDxbcChunk(code, dxbc::kChunkOSG5);
    EXPECT_EQ(ReadSignature(isgn, false), row.inputs);
    EXPECT_EQ(ReadSignature(osg5, true), row.outputs);
    // 24-byte input and 28-byte output elements before the names.
    EXPECT_EQ(ReadString(isgn, 8 + 24 * std::uint32_t(row.inputs.size())), row.inputs[0].name);
    EXPECT_EQ(ReadString(osg5, 8 + 28 * std::uint32_t(row.outputs.size())), row.outputs[0].name);
    if (!tools) continue;
    std::vector<DxbcScannedSignatureElement> scanned;
    ASSERT_TRUE(ParseDxbcInputSignature(code, scanned));
    // Has to stop the test on a mismatch, as the loop indexes row.inputs by the scanned position.
    // The elements must also come in the same order.
    ASSERT_EQ(scanned.size(), row.inputs.size());
    for (std::size_t i = 0; i < scanned.size(); ++i) {
      EXPECT_EQ(scanned[i].semantic_name, row.inputs[i].name);
      EXPECT_EQ(scanned[i].semantic_index, row.inputs[i].index);
      EXPECT_EQ(scanned[i].register_index, row.inputs[i].reg);
      EXPECT_EQ(scanned[i].mask, row.inputs[i].mask);
      EXPECT_EQ(scanned[i].used_mask, row.inputs[i].second_mask);
    }
  }
}

// The temporaries the key needs, as the program declares them.
std::uint32_t DeclaredTemps(std::span<const std::uint32_t> code) {
  for (const DxbcInstruction& instruction :
       ReadDxbcProgram(FindDxbcChunk(code, dxbc::kChunkSHEX))) {
    // The declaration is the opcode word followed by the count.
    if (instruction.opcode == std::uint32_t(dxbc::Opcode::kDclTemps)) return instruction.words[1];
  }
  // No row expects this value, so a program that declares no temporaries fails the comparison
  // instead of passing as zero.
  return UINT32_MAX;
}

TEST(D3D12GeometryShaders, KeyTableConvertsToValidSpirv) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Row {
    const char* name;
    KeyFields key;
    std::uint32_t temps;
  };
  // Rectangles need two temporaries and quads one, whatever else is set. For points the clip mode
  // matters only together with planes: modes 2 and 3 raise the count to 2 with clip planes, and
  // mode 3 to 4 with cull planes. Mode 2 with cull planes, or mode 3 with kill alone, stays at 1.
  const Row rows[] = {
      {"points", {.expansion = Expansion::kPointList}, 1},
      {"rectangles", {.expansion = Expansion::kRectangleList}, 2},
      {"quads", {.expansion = Expansion::kQuadList}, 1},
      {"points, 1 interpolator", {.expansion = Expansion::kPointList, .interpolators = 1}, 1},
      {"rectangles, 16 interpolators",
       {.expansion = Expansion::kRectangleList, .interpolators = 16},
       2},
      {"quads, 16 interpolators", {.expansion = Expansion::kQuadList, .interpolators = 16}, 1},
      {"points, 4 clip planes", {.expansion = Expansion::kPointList, .planes = 4}, 1},
      {"points, 6 cull planes", {.expansion = Expansion::kPointList, .planes = 6, .cull = true}, 1},
      {"rectangles, 6 clip planes", {.expansion = Expansion::kRectangleList, .planes = 6}, 2},
      {"rectangles, 4 cull planes and kill",
       {.expansion = Expansion::kRectangleList, .planes = 4, .cull = true, .kill = true},
       2},
      {"quads, 6 cull planes and kill",
       {.expansion = Expansion::kQuadList, .planes = 6, .cull = true, .kill = true},
       1},
      {"quads, kill", {.expansion = Expansion::kQuadList, .kill = true}, 1},
      {"points, kill", {.expansion = Expansion::kPointList, .kill = true}, 1},
      {"points, size", {.expansion = Expansion::kPointList, .point_size = true}, 1},
      {"rectangles, size and coordinates",
       {.expansion = Expansion::kRectangleList, .point_size = true, .point_coordinates = true},
       2},
      {"points, coordinates", {.expansion = Expansion::kPointList, .point_coordinates = true}, 1},
      {"points, 6 clip planes, mode 1",
       {.expansion = Expansion::kPointList, .planes = 6, .clip_mode = 1},
       1},
      {"points, 6 clip planes, mode 2",
       {.expansion = Expansion::kPointList, .planes = 6, .clip_mode = 2},
       2},
      {"points, 4 clip planes and kill, mode 3",
       {.expansion = Expansion::kPointList, .planes = 4, .kill = true, .clip_mode = 3},
       2},
      {"points, 4 cull planes, mode 3",
       {.expansion = Expansion::kPointList, .planes = 4, .cull = true, .clip_mode = 3},
       4},
      {"points, 6 cull planes and kill, mode 3, everything",
       {.expansion = Expansion::kPointList,
        .interpolators = 16,
        .planes = 6,
        .cull = true,
        .kill = true,
        .point_size = true,
        .point_coordinates = true,
        .clip_mode = 3},
       4},
      {"points, kill only, mode 3",
       {.expansion = Expansion::kPointList, .kill = true, .clip_mode = 3},
       1},
      {"points, cull planes, mode 2",
       {.expansion = Expansion::kPointList, .planes = 2, .cull = true, .clip_mode = 2},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint32_t> code = Generate(row.key);
    EXPECT_TRUE(DxbcConvertsToValidSpirv(code));
    EXPECT_EQ(DeclaredTemps(code), row.temps);
    const std::span<const std::uint32_t> stat = FindDxbcChunk(code, dxbc::kChunkSTAT);
    ASSERT_EQ(stat.size(), 37u);
    // The statistics must repeat the count that the program itself declares; the two are written
    // to different chunks and could drift apart.
    EXPECT_EQ(stat[1], row.temps);
  }
}

// vkd3d 1.2 cannot draw lines with adjacency, so the quad's vertex order
// and its early returns are read from the tokens.
TEST(D3D12GeometryShaders, QuadsEmitZeroOneThreeTwoAfterTheirTests) {
  struct Row {
    const char* name;
    KeyFields key;
    // NaN tests of the four positions, then one per cull distance.
    std::uint32_t returns;
  };
  // Each test is one conditional return: four for the positions, plus one for each cull plane and
  // one for kill, so two cull planes and kill give 4 + 2 + 1 = 7. Every row keeps two
  // interpolators, because the loop below looks for the position in register 2.
  const Row rows[] = {
      {"plain", {.expansion = Expansion::kQuadList, .interpolators = 2}, 4},
      {"two cull planes and kill",
       {.expansion = Expansion::kQuadList,
        .interpolators = 2,
        .planes = 2,
        .cull = true,
        .kill = true},
       7},
      {"clip planes are not tested",
       {.expansion = Expansion::kQuadList, .interpolators = 2, .planes = 2},
       4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint32_t> code = Generate(row.key);
    std::vector<std::uint32_t> position_sources;
    std::uint32_t returns = 0, emits = 0, cuts = 0;
    bool emitted = false;
    for (const DxbcInstruction& instruction :
         ReadDxbcProgram(FindDxbcChunk(code, dxbc::kChunkSHEX))) {
      switch (dxbc::Opcode(instruction.opcode)) {
        case dxbc::Opcode::kRetC:
          // A return after the first emit would leave part of the quad in the stream, so all tests
          // have to come before any output.
          EXPECT_FALSE(emitted) << "a test after an emit";
          ++returns;
          break;
        case dxbc::Opcode::kEmitStream:
          emitted = true;
          ++emits;
          break;
        case dxbc::Opcode::kCutStream:
          ++cuts;
          break;
        case dxbc::Opcode::kMov: {
          std::vector<DxbcOperand> operands;
          ASSERT_TRUE(DecodeDxbcOperands(instruction, operands));
          ASSERT_EQ(operands.size(), 2u);
          // o2 is the position after two interpolators.
          if (operands[0].type == 2 && operands[0].indices[0].immediate == 2) {
            ASSERT_EQ(operands[1].type, 1u);
            // Geometry shader inputs have two indices, the vertex and then the register. The
            // register must be 2, the position again, and the vertex number is collected to show
            // the order of emission.
            ASSERT_EQ(operands[1].index_dimension, 2u);
            EXPECT_EQ(operands[1].indices[1].immediate, 2u);
            position_sources.push_back(operands[1].indices[0].immediate);
          }
        } break;
        default:
          break;
      }
    }
    // A strip of 0, 1, 3, 2 makes the triangles 0-1-3 and 1-3-2, which together cover a quad whose
    // corners are numbered around its edge. In plain order the triangles 0-1-2 and 1-2-3 would
    // overlap and leave a part uncovered.
    EXPECT_EQ(position_sources, (std::vector<std::uint32_t>{0, 1, 3, 2}));
    EXPECT_EQ(returns, row.returns);
    EXPECT_EQ(emits, 4u);
    EXPECT_EQ(cuts, 1u);
  }
}

// On vkd3d and lavapipe, validation on.
class D3D12GeometryShadersVkd3dTest : public D3D12Test {};

TEST_F(D3D12GeometryShadersVkd3dTest, ThePipelineCacheCreatesTheThreeExpansions) {
  // The provider made by the base fixture is moved into the backend, so provider_ must not be used
  // after this line.
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12BackendCommandProcessor& processor = backend->processor();
  // A failed ASSERT inside the lambda returns from the lambda alone, and the test body goes on to
  // destroy the backend.
  backend->OnGpuThread([&] {
    PipelineCache& cache = *processor.pipeline_cache();
    processor.WriteRegister(graphics::RB_MODECONTROL, 4);
    processor.WriteRegister(graphics::RB_SURFACE_INFO, 1280);
    // The flag selects the program: true for the one loaded as the vertex shader, false for the
    // pixel shader. Both are loaded once and shared by every row, so the pipelines differ only in
    // primitive type and vertex modification.
    const std::vector<std::uint32_t> vs_words = BigEndian(GuestProgram(true));
    const std::vector<std::uint32_t> ps_words = BigEndian(GuestProgram(false));
    D3D12Shader* vs = cache.LoadShader(graphics::xenos::ShaderType::kVertex, vs_words.data(),
                                       std::uint32_t(vs_words.size()));
    D3D12Shader* ps = cache.LoadShader(graphics::xenos::ShaderType::kPixel, ps_words.data(),
                                       std::uint32_t(ps_words.size()));
    // The same primitive in two forms: guest_type is the number written to the draw register,
    // host_type the value placed in the processing result.
    struct Row {
      const char* name;
      std::uint32_t guest_type;
      graphics::xenos::PrimitiveType host_type;
    };
    const Row rows[] = {
        {"points", 1, graphics::xenos::PrimitiveType::kPointList},
        {"rectangles", 8, graphics::xenos::PrimitiveType::kRectangleList},
        {"quads", 13, graphics::xenos::PrimitiveType::kQuadList},
    };
    // Without distances, and with two clip planes and a point size.
    for (const Row& row : rows) {
      for (const std::uint32_t planes : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << row.name << ", " << planes << " planes");
        processor.WriteRegister(graphics::VGT_DRAW_INITIATOR, row.guest_type);
        // Starts from the default in every pass, so the plane count and point size of one pass do
        // not carry over to the next.
        Modification modification(cache.shader_translator().GetDefaultVertexShaderModification(0));
        modification.vertex.user_clip_plane_count = planes;
        modification.vertex.output_point_size = planes != 0;
        auto* vertex = static_cast<Translation*>(vs->GetOrCreateTranslation(modification.value));
        auto* pixel = static_cast<Translation*>(ps->GetOrCreateTranslation(
            cache.shader_translator().GetDefaultPixelShaderModification(0)));
        graphics::PrimitiveProcessor::ProcessingResult result = TriangleListResult();
        // The helper's result describes a triangle list, so both types are replaced to ask for the
        // expansion.
        result.guest_primitive_type = row.host_type;
        result.host_primitive_type = row.host_type;
        const std::uint32_t formats[5] = {};
        void* handle = nullptr;
        ID3D12RootSignature* root_signature = nullptr;
        // A new capture for each pass, made right before the pipeline is configured, ties a logged
        // error to the row and plane count in the trace.
        LogCapture log;
        ASSERT_TRUE(cache.ConfigurePipeline(vertex, pixel, result, 0, 0xF, 0b10, formats, &handle,
                                            &root_signature));
        EXPECT_NE(root_signature, nullptr);
        EXPECT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
        EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
      }
    }
    // Three primitives times two plane counts make six different keys. Fewer shaders would mean
    // that two keys were taken for one, more that a key was generated twice.
    EXPECT_EQ(PipelineCacheTestAccess::geometry_shader_count(cache), 6u);
  });
  // Destroyed here, after the last use of the processor reference, which points into the backend.
  backend.reset();
}

}  // namespace
}  // namespace qel::test
