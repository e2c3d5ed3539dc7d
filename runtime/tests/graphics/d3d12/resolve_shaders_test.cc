// The Direct3D 12 resolve copy and EDRAM clear compute shaders: their
// declared bindings, and their results on vkd3d and lavapipe over random
// EDRAM contents against the CPU EDRAM model.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "d3d12_shaders.h"
#include "graphics/util/draw.h"
#include "qel/graphics/dxbc_container.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/xenos.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/edram_model.h"

namespace {

namespace shaders = qel::ui::d3d12::shaders;
namespace draw_util = qel::graphics::draw_util;
namespace xenos = qel::graphics::xenos;
using draw_util::ResolveCopyShaderIndex;

// Checks the built-in resolve shaders in two ways. The parameterized test reads the containers and
// compares declared names, offsets, registers and thread group with what the host code binds. The
// run tests build a resolve description, let the draw utilities work out the group counts and, for
// copies, the shader and constants, then run the blob and compare its whole output buffer with a
// CPU model given the same constants. RunCopyCase is the shared path of three copy tests. The blob
// tables are picked by position, so their order must follow the shader index and the scaled flag.
struct Blob {
  const char* name;
  std::span<const std::uint32_t> container;
};

const Blob kClearBlobs[] = {
    {"32bpp", shaders::resolve_clear_32bpp_cs},
    {"32bpp scaled", shaders::resolve_clear_32bpp_scaled_cs},
    {"64bpp", shaders::resolve_clear_64bpp_cs},
    {"64bpp scaled", shaders::resolve_clear_64bpp_scaled_cs},
};

// By copy shader index, unscaled then scaled.
const Blob kCopyBlobs[][2] = {
    {{"fast 32bpp 1x/2x", shaders::resolve_fast_32bpp_1x2xmsaa_cs},
     {"fast 32bpp 1x/2x scaled", shaders::resolve_fast_32bpp_1x2xmsaa_scaled_cs}},
    {{"fast 32bpp 4x", shaders::resolve_fast_32bpp_4xmsaa_cs},
     {"fast 32bpp 4x scaled", shaders::resolve_fast_32bpp_4xmsaa_scaled_cs}},
    {{"fast 64bpp 1x/2x", shaders::resolve_fast_64bpp_1x2xmsaa_cs},
     {"fast 64bpp 1x/2x scaled", shaders::resolve_fast_64bpp_1x2xmsaa_scaled_cs}},
    {{"fast 64bpp 4x", shaders::resolve_fast_64bpp_4xmsaa_cs},
     {"fast 64bpp 4x scaled", shaders::resolve_fast_64bpp_4xmsaa_scaled_cs}},
    {{"full 8bpp", shaders::resolve_full_8bpp_cs},
     {"full 8bpp scaled", shaders::resolve_full_8bpp_scaled_cs}},
    {{"full 16bpp", shaders::resolve_full_16bpp_cs},
     {"full 16bpp scaled", shaders::resolve_full_16bpp_scaled_cs}},
    {{"full 32bpp", shaders::resolve_full_32bpp_cs},
     {"full 32bpp scaled", shaders::resolve_full_32bpp_scaled_cs}},
    {{"full 64bpp", shaders::resolve_full_64bpp_cs},
     {"full 64bpp scaled", shaders::resolve_full_64bpp_scaled_cs}},
    {{"full 128bpp", shaders::resolve_full_128bpp_cs},
     {"full 128bpp scaled", shaders::resolve_full_128bpp_scaled_cs}},
};

// --- Reading the resource definitions -----------------------------------

std::string StringAt(std::span<const std::uint32_t> chunk, std::uint32_t offset) {
  // The offset counts bytes from the start of the chunk. Reading ends at a zero byte or at the
  // chunk's end, so an offset outside the chunk gives an empty string, which then fails the name
  // comparison.
  std::string text;
  const auto* bytes = reinterpret_cast<const char*>(chunk.data());
  for (std::size_t i = offset; i < chunk.size_bytes() && bytes[i]; ++i) text += bytes[i];
  return text;
}

// Offset and size are in bytes inside the constant buffer, so the second 32-bit constant of a
// buffer has offset 4 and size 4.
struct DefinedVariable {
  std::string name;
  std::uint32_t offset;
  std::uint32_t size;
};
// The register is the pair of bind_point and space: u0 in space 0 has both at zero, and the type
// tells it apart from b0 or t0 with the same numbers.
struct DefinedBinding {
  std::string name;
  // 0 constant buffer, 2 texture, 3 sampler, 4 typed UAV, ...
  std::uint32_t type;
  std::uint32_t bind_point;
  std::uint32_t space;
};
// Both lists keep the order of the chunk, and the test relies on it when it compares entries by
// position. ReadDefinitions appends without clearing, so pass in an empty object.
struct Definitions {
  std::vector<DefinedVariable> variables;
  std::vector<DefinedBinding> bindings;
};

// The variables of every constant buffer and the bindings of the RDEF
// chunk (shader model 5.1 layout: 6-word buffers, 10-word variables and
// bindings).
bool ReadDefinitions(std::span<const std::uint32_t> container, Definitions& out) {
  std::span<const std::uint32_t> rdef =
      qel::test::FindDxbcChunk(container, qel::graphics::dxbc::kChunkRDEF);
  // The first four words are read by plain index below, so a missing or cut-off chunk has to be
  // turned away here.
  if (rdef.size() < 15) return false;
  // Offsets in the chunk count bytes while the span holds words, so byte 24 is word 6. An offset
  // past the end reads as 0 instead of running off the span.
  auto word = [&](std::uint32_t byte_offset) -> std::uint32_t {
    return byte_offset / 4 < rdef.size() ? rdef[byte_offset / 4] : 0;
  };
  // Word 0 is the number of constant buffers and word 1 the byte offset of their descriptions,
  // each 24 bytes long.
  for (std::uint32_t b = 0; b < rdef[0]; ++b) {
    const std::uint32_t buffer = rdef[1] + b * 24;
    // In a buffer's description, the second word is its variable count and the third the byte
    // offset of its variable table. The first, its name, isn't needed.
    const std::uint32_t count = word(buffer + 4), variables = word(buffer + 8);
    for (std::uint32_t v = 0; v < count; ++v) {
      const std::uint32_t at = variables + v * 40;
      // A variable's 40 bytes begin with the offset of its name, its place in the buffer and its
      // size; the rest, such as its type, is skipped.
      out.variables.push_back({StringAt(rdef, word(at)), word(at + 4), word(at + 8)});
    }
  }
  // Words 2 and 3 are the count and byte offset of the bindings. The stride of 40 bytes belongs to
  // shader model 5.1, which added the space and an identifier to the older 32-byte form.
  for (std::uint32_t i = 0; i < rdef[2]; ++i) {
    const std::uint32_t at = rdef[3] + i * 40;
    // Bytes 8 to 19 hold the return type, dimension and sample count, and 24 to 31 the bind count
    // and flags. That is why the register is read at 20 and the space at 32.
    out.bindings.push_back({StringAt(rdef, word(at)), word(at + 4), word(at + 20), word(at + 32)});
  }
  return true;
}

// Finds the thread group declaration in the shader's instructions and returns its x, y and z.
// Without one the result is empty, which fails the comparison with {8, 8, 1}.
std::vector<std::uint32_t> ThreadGroupOf(std::span<const std::uint32_t> container) {
  constexpr std::uint32_t kDclThreadGroup = 155;
  for (const qel::test::DxbcInstruction& instruction : qel::test::ReadDxbcProgram(
           qel::test::FindDxbcChunk(container, qel::graphics::dxbc::kChunkSHEX))) {
    // The declaration is four words long: the opcode word and then the three sizes. Checking the
    // length keeps the reads of words 1 to 3 in range.
    if (instruction.opcode == kDclThreadGroup && instruction.words.size() == 4) {
      return {instruction.words[1], instruction.words[2], instruction.words[3]};
    }
  }
  return {};
}

// One blob: a clear, or a copy unscaled or scaled.
struct BlobCase {
  // The name and container come from the blob tables; the flags choose which set of declarations
  // the test expects.
  Blob blob;
  bool is_clear;
  bool scaled;
  // The full copies read the EDRAM as a raw buffer.
  bool raw_source = false;
};

// Lists 4 clears and 9 x 2 copies, 22 cases in all. The test suite below is instantiated from this
// list, so a blob added to a table is picked up here.
std::vector<BlobCase> AllBlobs() {
  std::vector<BlobCase> blobs;
  for (std::size_t i = 0; i < std::size(kClearBlobs); ++i) {
    // The clear table alternates unscaled and scaled, so an odd index means scaled: index 3 is the
    // scaled 64bpp clear.
    blobs.push_back({kClearBlobs[i], true, (i & 1) != 0});
  }
  for (std::size_t i = 0; i < std::size(kCopyBlobs); ++i) {
    // Row i of the blob table and entry i of the draw utilities' table have to describe the same
    // shader. If the orders drift apart, the wrong kind of source binding is expected below.
    const bool full = draw_util::kResolveCopyShaderInfo[i].is_full_conversion;
    blobs.push_back({kCopyBlobs[i][0], false, false, full});
    blobs.push_back({kCopyBlobs[i][1], false, true, full});
  }
  return blobs;
}

class D3D12ResolveShaderBlob : public ::testing::TestWithParam<BlobCase> {};

TEST_P(D3D12ResolveShaderBlob, ConvertsAndDeclaresItsConstantsViewsAndGroup) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  const BlobCase& c = GetParam();
  // Resource type numbers as the RDEF chunk stores them. Type 7, a byte address buffer, is how the
  // full copies declare the EDRAM; the fast ones declare a typed buffer, which counts as a
  // texture.
  constexpr std::uint32_t kTexture = 2, kTypedUav = 4, kConstantBuffer = 0, kByteAddress = 7;
  EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(c.blob.container));
  EXPECT_EQ(ThreadGroupOf(c.blob.container), (std::vector<std::uint32_t>{8, 8, 1}));
  Definitions definitions;
  ASSERT_TRUE(ReadDefinitions(c.blob.container, definitions));
  // What vkd3d itself finds declared, all at register 0 of space 0: the
  // clears u0 and b0, the copies also t0.
  std::vector<qel::test::DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(qel::test::ScanDxbcDescriptors(c.blob.container, descriptors));
  // This count comes from vkd3d's own scan of the container, so it checks the bindings separately
  // from the RDEF reading below. A copy has its source on top of the two that a clear has.
  EXPECT_EQ(descriptors.size(), c.is_clear ? 2u : 3u);
  for (const qel::test::DxbcScannedDescriptor& d : descriptors) {
    EXPECT_EQ(d.register_index, 0u);
    EXPECT_EQ(d.register_space, 0u);
  }
  // The clear value is 64 bits wide and comes first, so the two packed words follow at bytes 8 and
  // 12. The run test passes its four root constants in this same order.
  if (c.is_clear) {
    ASSERT_EQ(definitions.variables.size(), 3u);
    EXPECT_EQ(definitions.variables[0].name, "pl_resolve_clear_value");
    EXPECT_EQ(definitions.variables[0].size, 8u);
    EXPECT_EQ(definitions.variables[1].name, "pl_resolve_edram_info");
    EXPECT_EQ(definitions.variables[1].offset, 8u);
    EXPECT_EQ(definitions.variables[2].name, "pl_resolve_coordinate_info");
    EXPECT_EQ(definitions.variables[2].offset, 12u);
    // Bindings are compared by position: the EDRAM view comes first and the constant buffer last,
    // which holds for the copies too.
    ASSERT_EQ(definitions.bindings.size(), 2u);
    EXPECT_EQ(definitions.bindings[0].name, "pl_resolve_edram");
    EXPECT_EQ(definitions.bindings[0].type, kTypedUav);
    EXPECT_EQ(definitions.bindings[0].bind_point, 0u);
    EXPECT_EQ(definitions.bindings[1].type, kConstantBuffer);
    EXPECT_EQ(definitions.bindings[1].bind_point, 0u);
    // What follows describes the copies, which have a destination view and another set of
    // constants.
    return;
  }
  // In the order in which RunCopyCase lays out its root constants. Scaled blobs end before the
  // last name, and the loop below runs over the variables found, so the fifth entry is compared
  // for unscaled blobs alone.
  const char* kCopyConstants[] = {"pl_resolve_edram_info", "pl_resolve_coordinate_info",
                                  "pl_resolve_dest_info", "pl_resolve_dest_coordinate_info",
                                  "pl_resolve_dest_base"};
  // Five root constants unscaled, four scaled (no destination base).
  ASSERT_EQ(definitions.variables.size(), c.scaled ? 4u : 5u);
  for (std::size_t v = 0; v < definitions.variables.size(); ++v) {
    EXPECT_EQ(definitions.variables[v].name, kCopyConstants[v]);
    // Each constant is one 32-bit word with no gaps, so the destination base, where present, sits
    // at byte 16.
    EXPECT_EQ(definitions.variables[v].offset, 4 * v);
    EXPECT_EQ(definitions.variables[v].size, 4u);
  }
  ASSERT_EQ(definitions.bindings.size(), 3u);
  EXPECT_EQ(definitions.bindings[0].name, "pl_resolve_edram");
  // The type decides which kind of view must be bound. RunCopyCase makes the same choice from the
  // same table when it sets the source element size.
  EXPECT_EQ(definitions.bindings[0].type, c.raw_source ? kByteAddress : kTexture);
  EXPECT_EQ(definitions.bindings[0].bind_point, 0u);
  EXPECT_EQ(definitions.bindings[1].name, "pl_resolve_dest");
  EXPECT_EQ(definitions.bindings[1].type, kTypedUav);
  EXPECT_EQ(definitions.bindings[1].bind_point, 0u);
  EXPECT_EQ(definitions.bindings[2].type, kConstantBuffer);
  for (const DefinedBinding& binding : definitions.bindings) {
    EXPECT_EQ(binding.space, 0u) << binding.name;
  }
}

INSTANTIATE_TEST_SUITE_P(All, D3D12ResolveShaderBlob, ::testing::ValuesIn(AllBlobs()),
                         [](const ::testing::TestParamInfo<BlobCase>& param_info) {
                           std::string name = param_info.param.is_clear ? "clear " : "copy ";
                           name += param_info.param.blob.name;
                           // Test names may hold only letters, digits and underscores, so "fast
                           // 32bpp 1x/2x" becomes copy_fast_32bpp_1x_2x.
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// --- Running them ---------------------------------------------------------

class D3D12ResolveShadersRunTest : public qel::test::DxbcRunnerTest {
 public:
  void SetUp() override {
    // Checked before the base SetUp, and the skip returns from this function, so no runner is made
    // when the tools are missing.
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  // Random words everywhere, so a write to the wrong place shows.
  static void Randomize(std::vector<std::uint32_t>& words, std::uint32_t seed) {
    // The standard fixes the output of mt19937 for a given seed, so a failing case shows the same
    // words on each run and with each standard library.
    std::mt19937 random(seed);
    for (std::uint32_t& w : words) w = random();
  }

  // The first differing words, for the failure message.
  static ::testing::AssertionResult SameWordsOf(const std::vector<std::uint32_t>& expected,
                                                const std::vector<std::uint32_t>& actual) {
    // The loop below indexes both vectors by the length of the first, so unequal sizes have to end
    // here.
    if (expected.size() != actual.size()) {
      return ::testing::AssertionFailure()
             << "sizes " << expected.size() << " and " << actual.size();
    }
    std::size_t differences = 0;
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] == actual[i]) continue;
      // The first 8 differences are written out while the counter goes on, so the message ends
      // with the full number.
      if (differences++ < 8) {
        result << fmt::format("word {}: expected 0x{:08X}, got 0x{:08X}\n", i, expected[i],
                              actual[i]);
      }
    }
    // The result is built as a failure from the start so that text can be gathered in it; with no
    // differences it is dropped for a success.
    if (!differences) return ::testing::AssertionSuccess();
    return result << differences << " words differ";
  }
};

::testing::AssertionResult SameWords(const std::vector<std::uint32_t>& expected,
                                     const std::vector<std::uint32_t>& actual) {
  // Gives RunCopyCase, which isn't a fixture member, the same comparison under a short name.
  return D3D12ResolveShadersRunTest::SameWordsOf(expected, actual);
}

// One clear rectangle. Base and pitch count tiles, the offsets and sizes count groups of 8 guest
// pixels, and the scales multiply them on the host.
struct ClearCase {
  const char* name;
  bool depth;
  bool is_64bpp;
  // 0, 1 and 2 stand for 1, 2 and 4 samples, so this is the base-2 logarithm of the sample count
  // and not the count itself.
  std::uint32_t msaa;
  // The EDRAM has 2048 tiles, and tiles past the end wrap to the start. With base 2040 and pitch
  // 6, the third tile row starts at 2040 + 12 = 2052, which is tile 4.
  std::uint32_t base_tiles;
  std::uint32_t pitch_tiles;
  std::uint32_t offset_x_div_8;
  std::uint32_t offset_y_div_8;
  std::uint32_t width_div_8;
  std::uint32_t height_div_8;
  std::uint32_t scale_x;
  std::uint32_t scale_y;
};

TEST_F(D3D12ResolveShadersRunTest, ClearsFillTheRectangleAsTheModelDoes) {
  const ClearCase kCases[] = {
      {"colour 32bpp 1x", false, false, 0, 10, 8, 3, 1, 20, 4, 1, 1},
      {"depth 32bpp 1x: halves exchanged", true, false, 0, 300, 5, 2, 0, 33, 3, 1, 1},
      {"depth 32bpp 4x", true, false, 2, 7, 10, 5, 1, 12, 2, 1, 1},
      {"colour 32bpp 2x wrapping past the last tile", false, false, 1, 2040, 6, 0, 0, 40, 6, 1, 1},
      {"colour 64bpp 1x", false, true, 0, 64, 16, 4, 1, 17, 3, 1, 1},
      {"colour 64bpp 4x wrapping", false, true, 2, 2030, 20, 1, 0, 30, 4, 1, 1},
      {"depth 32bpp 2x, scaled 2 x 2", true, false, 1, 90, 4, 1, 1, 14, 2, 2, 2},
      {"colour 64bpp 2x, scaled 3 x 1 wrapping", false, true, 1, 2044, 12, 3, 0, 25, 2, 3, 1},
      {"colour 32bpp 4x, scaled 3 x 1", false, false, 2, 500, 9, 9, 1, 11, 1, 3, 1},
  };
  std::uint32_t seed = 1;
  for (const ClearCase& c : kCases) {
    SCOPED_TRACE(c.name);
    draw_util::ResolveInfo info = {};
    draw_util::ResolveEdramInfo edram = {};
    edram.pitch_tiles = c.pitch_tiles;
    edram.msaa_samples = c.msaa;
    edram.is_depth = c.depth;
    edram.base_tiles = c.base_tiles;
    edram.format_is_64bpp = c.is_64bpp;
    (c.depth ? info.depth_edram_info : info.color_edram_info) = edram;
    // Source 4 in the copy control means depth. It has to agree with the line above, which fills
    // either the depth or the colour description and leaves the other zero.
    info.rb_copy_control = c.depth ? 0b100 : 0;
    info.coordinate_info.edram_offset_x_div_8 = c.offset_x_div_8;
    info.coordinate_info.edram_offset_y_div_8 = c.offset_y_div_8;
    info.coordinate_info.width_div_8 = c.width_div_8;
    info.coordinate_info.draw_resolution_scale_x = c.scale_x;
    info.coordinate_info.draw_resolution_scale_y = c.scale_y;
    info.height_div_8 = c.height_div_8;
    // The group counts are worked out from the rectangle and the control, so this has to come
    // after the fields above are filled.
    const auto [groups_x, groups_y] = info.GetClearShaderGroupCount(c.scale_x, c.scale_y);

    // The model holds scale_x x scale_y times the words of the unscaled EDRAM, so a scaled shader
    // has its full range to write to and to be compared over.
    qel::test::EdramModel model(c.scale_x, c.scale_y);
    Randomize(model.dwords(), seed++);
    // The values change with the seed, which has already moved on: the first case uses 0x1234567A
    // and 0x9ABCDEEE. The two words differ, so a shader that exchanged them would be noticed.
    const std::uint32_t low = 0x12345678 + seed, high = 0x9ABCDEF0 - seed;
    qel::test::DxbcRunner::ViewDispatch dispatch;
    dispatch.root_constants = {low, high, edram.packed, info.coordinate_info.packed};
    // Copied before the model clears its own words. After ResolveClear the shader would be handed
    // an already cleared buffer, and one that wrote nothing would pass.
    dispatch.destination = model.dwords();
    dispatch.destination_element_bytes = 16;
    dispatch.group_count_x = groups_x;
    dispatch.group_count_y = groups_y;
    // Gets the packed words that the shader gets, so both sides decode the same bits. The height
    // is passed apart because the shader receives it only through the number of groups.
    model.ResolveClear(c.is_64bpp, low, high, edram.packed, info.coordinate_info.packed,
                       c.height_div_8);
    const bool scaled = c.scale_x > 1 || c.scale_y > 1;
    // 64bpp adds 2 and scaling adds 1, so the 64bpp case at 3 x 1 takes entry 3. A scale above 1
    // on either axis is enough to need the scaled blob.
    const Blob& blob = kClearBlobs[(c.is_64bpp ? 2 : 0) + (scaled ? 1 : 0)];
    ASSERT_TRUE(runner_->RunComputeWithViews(blob.container, dispatch));
    // The whole EDRAM is compared, so a write outside the rectangle shows as well as a missing one
    // inside it.
    EXPECT_TRUE(SameWords(model.dwords(), dispatch.destination));
  }
}

// One copy, written as a positional row. The members after the destination offsets have defaults,
// so a row can stop there; a row that needs a later one has to spell out those before it.
struct CopyCase {
  const char* name;
  // What GetCopyShader has to choose for this row. A row that changes format, select or bias may
  // need another value here, since those decide between the fast and full shaders.
  ResolveCopyShaderIndex expected_shader;
  bool depth;
  xenos::ColorRenderTargetFormat source_format;
  xenos::TextureFormat dest_format;
  std::uint32_t msaa;
  // 0 to 3 name a single sample. The averages are 4 for samples 0 and 1, 5 for samples 2 and 3,
  // and 6 for all four.
  std::uint32_t select;
  // The guest byte order: 1 exchanges bytes in 16 bits, 2 reverses bytes in 32 bits, and 3
  // exchanges the halves of 32 bits. Values from 4 up concern wider texels.
  std::uint32_t endian;
  bool exchange_red_blue;
  bool is_3d;
  std::uint32_t base_tiles;
  std::uint32_t pitch_tiles;
  std::uint32_t offset_x_div_8;
  std::uint32_t offset_y_div_8;
  std::uint32_t width_div_8;
  std::uint32_t height_div_8;
  std::uint32_t dest_offset_x_div_8;
  std::uint32_t dest_offset_y_div_8;
  std::uint32_t scale_x = 1;
  std::uint32_t scale_y = 1;
  bool fill = false;
  // Goes into a signed 6-bit field, so the range is -32 to 31; the full copies are tried at both
  // ends.
  std::int32_t exponent_bias = 0;
  // A select the fast shaders get only from other callers than the draw
  // utilities (which send averaging selects to the full shaders): put into
  // the constants after the shader is chosen with `select`.
  std::int32_t forced_select = -1;
};

// Runs one copy case through GetCopyShader, the shader on vkd3d and the
// model, over random EDRAM words made by `fill_edram`, and compares the
// whole destination buffer.
void RunCopyCase(
    qel::test::DxbcRunner& runner, const CopyCase& c, std::uint32_t seed,
    const std::function<void(std::vector<std::uint32_t>&, std::mt19937&)>& fill_edram) {
  using C = xenos::ColorRenderTargetFormat;
  // The enumerator's number goes into the packed EDRAM description as it is. Depth rows also carry
  // a colour format to fill the position, and the lines below ignore it.
  const auto format_number = std::uint32_t(c.source_format);
  const bool is_64bpp =
      !c.depth && (format_number == 5 || format_number == 7 || c.source_format == C::k_32_32_FLOAT);
  draw_util::ResolveInfo info = {};
  draw_util::ResolveEdramInfo edram = {};
  edram.pitch_tiles = c.pitch_tiles;
  edram.msaa_samples = c.msaa;
  edram.is_depth = c.depth;
  edram.base_tiles = c.base_tiles;
  edram.format = c.depth ? 0 : format_number;
  edram.format_is_64bpp = is_64bpp;
  edram.fill_half_pixel_offset = c.fill;
  (c.depth ? info.depth_edram_info : info.color_edram_info) = edram;
  // The select is stored twice, in bits 4 and up of the copy control and in the destination
  // coordinates further down. The two have to agree when GetCopyShader is called.
  info.rb_copy_control = (c.depth ? 0b100 : 0) | (c.select << 4);
  info.coordinate_info.edram_offset_x_div_8 = c.offset_x_div_8;
  info.coordinate_info.edram_offset_y_div_8 = c.offset_y_div_8;
  info.coordinate_info.width_div_8 = c.width_div_8;
  info.coordinate_info.draw_resolution_scale_x = c.scale_x;
  info.coordinate_info.draw_resolution_scale_y = c.scale_y;
  info.height_div_8 = c.height_div_8;
  // Byte order in bits 0 to 2, 3D in bit 3, slice 5 from bit 4, format from bit 7, exponent bias
  // in bits 16 to 21 and the red and blue exchange in bit 24. The mask keeps a negative bias
  // inside its field: -1 becomes 0x3F and -32 becomes 0x20.
  info.copy_dest_info =
      c.endian | (c.is_3d ? 1u << 3 : 0) | (5u << 4) | (std::uint32_t(c.dest_format) << 7) |
      ((std::uint32_t(c.exponent_bias) & 0x3F) << 16) | (c.exchange_red_blue ? 1u << 24 : 0);
  // In units of 32 pixels, so the destination is 96 x 64. The widest row, 8 groups at offset 1,
  // ends at pixel 72 and still fits.
  info.copy_dest_coordinate_info.pitch_aligned_div_32 = 3;
  info.copy_dest_coordinate_info.height_aligned_div_32 = 2;
  info.copy_dest_coordinate_info.offset_x_div_8 = c.dest_offset_x_div_8;
  info.copy_dest_coordinate_info.offset_y_div_8 = c.dest_offset_y_div_8;
  info.copy_dest_coordinate_info.copy_sample_select = c.select;
  // A base other than zero leaves random bytes in front of the texture, so an unscaled shader that
  // ignored its base would write over them and fail.
  info.copy_dest_base = 0x3000;

  draw_util::ResolveCopyShaderConstants constants;
  std::uint32_t groups_x = 0, groups_y = 0;
  const ResolveCopyShaderIndex shader =
      info.GetCopyShader(c.scale_x, c.scale_y, constants, groups_x, groups_y);
  // The index looks up two tables below, so a wrong choice has to end the case here. The assertion
  // leaves this function alone, and the caller goes on with its next row.
  ASSERT_EQ(shader, c.expected_shader);
  // Changes the constants and not `info`, so the shader already chosen stays. The model reads the
  // same changed constants further down.
  if (c.forced_select >= 0) {
    constants.dest_coordinate_info.copy_sample_select = std::uint32_t(c.forced_select);
  }
  const draw_util::ResolveCopyShaderInfo& shader_info =
      draw_util::kResolveCopyShaderInfo[std::size_t(shader)];
  const bool scaled = c.scale_x > 1 || c.scale_y > 1;

  // One generator fills the EDRAM and then the destination, so the seed fixes both. Drawing more
  // or fewer numbers in fill_edram also changes the destination's contents.
  std::mt19937 random(seed);
  qel::test::EdramModel model(c.scale_x, c.scale_y);
  fill_edram(model.dwords(), random);
  // The destination: room for the texture past its base, at scale.
  const std::uint32_t dest_bytes = 0x3000 + (1u << 20) * c.scale_x * c.scale_y;
  std::vector<std::uint32_t> dest(dest_bytes / 4);
  for (std::uint32_t& w : dest) w = random();
  // Starts as the same random bytes as the shader's destination, so what the copy should leave
  // alone is compared too.
  std::vector<std::uint8_t> expected(dest.size() * 4);
  std::memcpy(expected.data(), dest.data(), expected.size());
  // Filled from GetCopyShader's constants and not from the row, so the model and the shader work
  // from the same packed words.
  qel::test::EdramResolveCopy copy;
  copy.edram_info = constants.edram_info.packed;
  copy.coordinate_info = constants.coordinate_info.packed;
  copy.dest_info = constants.dest_info;
  copy.dest_coordinate_info = constants.dest_coordinate_info.packed;
  copy.dest_base = constants.dest_base;
  copy.height_div_8 = c.height_div_8;
  // The table's flag picks the model's path: full copies decode and convert the texels, fast ones
  // move the stored bits. The same flag picks the kind of source view below.
  if (shader_info.is_full_conversion) {
    model.ResolveFullCopy(std::uint32_t(shader), copy, expected);
  } else {
    model.ResolveFastCopy(std::uint32_t(shader), copy, expected);
  }

  qel::test::DxbcRunner::ViewDispatch dispatch;
  dispatch.root_constants = {copy.edram_info, copy.coordinate_info, copy.dest_info,
                             copy.dest_coordinate_info};
  // The order is that of the shader's constant buffer. Scaled blobs declare four constants, so the
  // base is added for unscaled ones alone.
  if (!scaled) dispatch.root_constants.push_back(copy.dest_base);
  dispatch.source = model.dwords();
  // Full copies read the EDRAM raw (no element size), the others through
  // typed views of the table's element size.
  dispatch.source_element_bytes =
      shader_info.is_full_conversion ? 0 : 1u << shader_info.source_bpe_log2;
  dispatch.destination = dest;
  // The table holds base-2 logarithms of bytes, so 3 there means 8-byte elements. Elements can
  // span several texels, as for the 8bpp copies.
  dispatch.destination_element_bytes = 1u << shader_info.dest_bpe_log2;
  dispatch.group_count_x = groups_x;
  dispatch.group_count_y = groups_y;
  ASSERT_TRUE(runner.RunComputeWithViews(kCopyBlobs[std::size_t(shader)][scaled ? 1 : 0].container,
                                         dispatch));
  // The model writes bytes and the runner returns words, so the bytes are put into words in host
  // order before comparing.
  std::vector<std::uint32_t> expected_words(dest.size());
  std::memcpy(expected_words.data(), expected.data(), expected.size());
  // If the model left the destination as it was, an idle shader would match it. The random
  // contents make a chance match by a working copy all but impossible.
  ASSERT_NE(expected_words, dest) << "the model wrote nothing";
  EXPECT_TRUE(SameWords(expected_words, dispatch.destination));
}

TEST_F(D3D12ResolveShadersRunTest, FastCopiesWriteTheStoredSamplesAsTheModelDoes) {
  using C = xenos::ColorRenderTargetFormat;
  using T = xenos::TextureFormat;
  using S = ResolveCopyShaderIndex;
  // The values follow CopyCase's members in order. The first row reads 1 sample, select 0, byte
  // order 2, base 100 and pitch 4. It takes 3 x 2 groups, 24 x 16 pixels, from EDRAM pixel (24, 8)
  // to destination pixel (8, 16). Rows with a select of 4 or more end in a forced select and keep
  // 0 as their own, because an averaging select would choose a full shader.
  const CopyCase kCases[] = {
      {"8888 1x, 8-in-32 order", S::kFast32bpp1x2xMSAA, false, C::k_8_8_8_8, T::k_8_8_8_8, 0, 0, 2,
       false, false, 100, 4, 3, 1, 3, 2, 1, 2},
      {"2_10_10_10 2x sample 1, red and blue exchanged, halves exchanged", S::kFast32bpp1x2xMSAA,
       false, C::k_2_10_10_10, T::k_2_10_10_10, 1, 1, 3, true, false, 20, 6, 1, 0, 5, 3, 0, 1},
      {"8888 gamma 1x, red and blue exchanged, 8-in-16, 3D slice 5", S::kFast32bpp1x2xMSAA, false,
       C::k_8_8_8_8_GAMMA, T::k_8_8_8_8, 0, 0, 1, true, true, 33, 3, 0, 1, 2, 2, 1, 0},
      {"depth 2x sample 1 past the last tile: tile halves exchanged, bits kept",
       S::kFast32bpp1x2xMSAA, true, C::k_8_8_8_8, T::k_8_8_8_8, 1, 1, 2, true, false, 2044, 5, 4, 1,
       6, 2, 0, 0},
      {"8888 4x sample 3", S::kFast32bpp4xMSAA, false, C::k_8_8_8_8, T::k_8_8_8_8, 2, 3, 0, true,
       false, 70, 8, 2, 0, 4, 2, 3, 1},
      {"depth 4x sample 2 across a half-tile boundary", S::kFast32bpp4xMSAA, true, C::k_8_8_8_8,
       T::k_8_8_8_8, 2, 2, 2, false, false, 5, 7, 2, 1, 5, 2, 0, 0},
      {"8888 4x sample 1, 16-in-32, 3D", S::kFast32bpp4xMSAA, false, C::k_8_8_8_8, T::k_8_8_8_8, 2,
       1, 3, false, true, 12, 5, 1, 1, 3, 1, 0, 2},
      {"16_16_16_16 float 1x, red and blue exchanged, words exchanged", S::kFast64bpp1x2xMSAA,
       false, C::k_16_16_16_16_FLOAT, T::k_16_16_16_16_FLOAT, 0, 0, 4, true, false, 40, 10, 2, 1, 4,
       2, 1, 1},
      {"32_32 float 2x sample 1, 8-in-32", S::kFast64bpp1x2xMSAA, false, C::k_32_32_FLOAT,
       T::k_32_32_FLOAT, 1, 1, 2, false, true, 2040, 12, 0, 0, 3, 3, 0, 0},
      {"16_16_16_16 float 4x sample 3, 16-in-32", S::kFast64bpp4xMSAA, false,
       C::k_16_16_16_16_FLOAT, T::k_16_16_16_16_FLOAT, 2, 3, 3, true, false, 9, 16, 1, 0, 3, 2, 2,
       3},
      {"32_32 float 4x sample 2, 8-in-16, 3D", S::kFast64bpp4xMSAA, false, C::k_32_32_FLOAT,
       T::k_32_32_FLOAT, 2, 2, 1, false, true, 300, 20, 0, 1, 2, 1, 0, 0},
      {"8888 1x scaled 2 x 2 with the half-pixel fill",
       S::kFast32bpp1x2xMSAA,
       false,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       0,
       0,
       2,
       true,
       false,
       50,
       4,
       2,
       1,
       3,
       2,
       1,
       1,
       2,
       2,
       true},
      {"depth 4x scaled 3 x 1",
       S::kFast32bpp4xMSAA,
       true,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       2,
       1,
       0,
       false,
       false,
       2000,
       6,
       1,
       0,
       3,
       1,
       0,
       1,
       3,
       1},
      {"16_16_16_16 float 2x scaled 3 x 1 with the fill",
       S::kFast64bpp1x2xMSAA,
       false,
       C::k_16_16_16_16_FLOAT,
       T::k_16_16_16_16_FLOAT,
       1,
       1,
       4,
       true,
       true,
       80,
       10,
       1,
       1,
       2,
       2,
       0,
       0,
       3,
       1,
       true},
      {"8888 4x select 5: no average, column 0",
       S::kFast32bpp4xMSAA,
       false,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       2,
       0,
       0,
       false,
       false,
       160,
       4,
       1,
       1,
       2,
       2,
       0,
       0,
       1,
       1,
       false,
       0,
       5},
      {"32_32 float 4x select 5: no average, sample 2",
       S::kFast64bpp4xMSAA,
       false,
       C::k_32_32_FLOAT,
       T::k_32_32_FLOAT,
       2,
       0,
       0,
       false,
       false,
       161,
       8,
       1,
       1,
       2,
       2,
       0,
       0,
       1,
       1,
       false,
       0,
       5},
      {"8888 2x select 6: no average, sample 0",
       S::kFast32bpp1x2xMSAA,
       false,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       1,
       0,
       0,
       false,
       false,
       162,
       4,
       1,
       1,
       2,
       2,
       0,
       0,
       1,
       1,
       false,
       0,
       6},
      {"16_16_16_16 float 2x select 4: no average, sample 0",
       S::kFast64bpp1x2xMSAA,
       false,
       C::k_16_16_16_16_FLOAT,
       T::k_16_16_16_16_FLOAT,
       1,
       0,
       0,
       false,
       false,
       163,
       8,
       1,
       1,
       2,
       2,
       0,
       0,
       1,
       1,
       false,
       0,
       4},
      {"8888 1x scaled 3 x 3 with the fill",
       S::kFast32bpp1x2xMSAA,
       false,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       0,
       0,
       0,
       false,
       false,
       164,
       4,
       1,
       1,
       2,
       1,
       0,
       0,
       3,
       3,
       true},
      {"16_16_16_16 float 4x scaled 3 x 3 with the fill",
       S::kFast64bpp4xMSAA,
       false,
       C::k_16_16_16_16_FLOAT,
       T::k_16_16_16_16_FLOAT,
       2,
       1,
       2,
       false,
       false,
       165,
       8,
       1,
       0,
       1,
       1,
       0,
       0,
       3,
       3,
       true},
      {"16_16 float 2x sample 0, order 5", S::kFast32bpp1x2xMSAA, false, C::k_16_16_FLOAT,
       T::k_16_16_FLOAT, 1, 0, 5, true, false, 150, 4, 1, 1, 2, 2, 0, 0},
      {"32 float 4x sample 1, order 6", S::kFast32bpp4xMSAA, false, C::k_32_FLOAT, T::k_32_FLOAT, 2,
       1, 6, true, false, 151, 4, 1, 1, 2, 2, 0, 0},
      {"2_10_10_10 as 10_10_10_10, exchanged, order 7", S::kFast32bpp1x2xMSAA, false,
       C::k_2_10_10_10_AS_10_10_10_10, T::k_2_10_10_10, 0, 0, 7, true, true, 152, 4, 1, 1, 2, 2, 0,
       0},
      {"16_16_16_16 float 2x sample 0, order 5: unchanged", S::kFast64bpp1x2xMSAA, false,
       C::k_16_16_16_16_FLOAT, T::k_16_16_16_16_FLOAT, 1, 0, 5, false, false, 153, 8, 1, 1, 2, 2, 0,
       0},
      {"32_32 float 4x scaled 2 x 2",
       S::kFast64bpp4xMSAA,
       false,
       C::k_32_32_FLOAT,
       T::k_32_32_FLOAT,
       2,
       2,
       5,
       false,
       false,
       1000,
       16,
       1,
       0,
       2,
       2,
       1,
       0,
       2,
       2},
  };
  // Each row has its own seed, counted from 100; the other copy tests start at 500 and 1000, so
  // they draw other contents. Inserting a row shifts the seeds of the rows after it.
  std::uint32_t seed = 100;
  for (const CopyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCopyCase(*runner_, c, seed++, [](std::vector<std::uint32_t>& words, std::mt19937& random) {
      // Plain random bits will do, even patterns that are NaNs as floats, because the fast copies
      // do no arithmetic on them.
      for (std::uint32_t& w : words) w = random();
    });
  }
}

// EDRAM words a source format decodes to finite values: 32-bit floats in
// -3 to 3 and 16-bit floats below the infinities (the host's arithmetic
// decides NaN payloads and denormals); random bits for the other formats.
void FillEdramForFormat(xenos::ColorRenderTargetFormat format, std::vector<std::uint32_t>& words,
                        std::mt19937& random) {
  using C = xenos::ColorRenderTargetFormat;
  // The standard doesn't fix how this distribution uses the generator, so the floats may differ
  // between standard libraries. The shader and the model still see the same words.
  std::uniform_real_distribution<float> floats(-3.0f, 3.0f);
  for (std::uint32_t& w : words) {
    w = random();
    if (format == C::k_32_FLOAT || format == C::k_32_32_FLOAT) {
      // Replaces the random word drawn above by the bits of a float in range, so each word here
      // takes more than one draw from the generator.
      w = std::bit_cast<std::uint32_t>(floats(random));
    } else if (format == C::k_16_16_FLOAT || format == C::k_16_16_16_16_FLOAT) {
      // Exponents of 30 at most in both halves.
      if (((w >> 10) & 0x1F) == 0x1F) w &= ~(1u << 14);
      // Bits 26 to 30 are the upper half's exponent. Clearing the top one turns 31 into 15 and
      // keeps sign and mantissa, so minus infinity, 0xFC00, becomes 0xBC00, which is -1. The line
      // above does the same for the lower half: the NaN 0x7E00 becomes 0x3E00, which is 1.5.
      if (((w >> 26) & 0x1F) == 0x1F) w &= ~(1u << 30);
    }
  }
}

TEST_F(D3D12ResolveShadersRunTest, FullCopiesConvertAsTheModelDoes) {
  using C = xenos::ColorRenderTargetFormat;
  using T = xenos::TextureFormat;
  using S = ResolveCopyShaderIndex;
  // Name, shader, depth, source, destination, samples, select, order,
  // exchange, 3D, base, pitch, offsets, width, height, destination offsets,
  // scale, fill, exponent bias.
  const CopyCase kCases[] = {
      {"8888 to 8", S::kFull8bpp, false, C::k_8_8_8_8, T::k_8, 0, 0, 0, false, false, 30, 4, 1, 1,
       3, 2, 1, 0},
      {"16_16_16_16 4x average of 4 to 8, blue, bias 3",
       S::kFull8bpp,
       false,
       C::k_16_16_16_16,
       T::k_8,
       2,
       6,
       0,
       true,
       false,
       2040,
       8,
       0,
       0,
       2,
       2,
       0,
       1,
       1,
       1,
       false,
       3},
      {"32_32 float 2x average of 2 to 8, second value, scaled 2 x 2 with the fill",
       S::kFull8bpp,
       false,
       C::k_32_32_FLOAT,
       T::k_8,
       1,
       4,
       0,
       true,
       true,
       100,
       10,
       2,
       1,
       2,
       1,
       0,
       0,
       2,
       2,
       true},
      {"2_10_10_10 2x sample 1 to 5_6_5, 8-in-16", S::kFull16bpp, false, C::k_2_10_10_10,
       T::k_5_6_5, 1, 1, 1, false, false, 7, 6, 3, 0, 3, 2, 2, 1},
      {"7e3 4x samples 2 and 3 to 16 float, bias -1",
       S::kFull16bpp,
       false,
       C::k_2_10_10_10_FLOAT,
       T::k_16_FLOAT,
       2,
       5,
       0,
       false,
       true,
       400,
       9,
       1,
       1,
       2,
       2,
       0,
       0,
       1,
       1,
       false,
       -1},
      {"16_16 to 8_8, exchanged, scaled 3 x 1",
       S::kFull16bpp,
       false,
       C::k_16_16,
       T::k_8_8,
       0,
       0,
       1,
       true,
       false,
       55,
       5,
       0,
       1,
       2,
       2,
       1,
       1,
       3,
       1},
      {"8888 to 1_5_5_5", S::kFull16bpp, false, C::k_8_8_8_8, T::k_1_5_5_5, 0, 0, 0, false, false,
       12, 4, 0, 0, 2, 1, 0, 0},
      {"8888 gamma to 6_5_5, exchanged", S::kFull16bpp, false, C::k_8_8_8_8_GAMMA, T::k_6_5_5, 0, 0,
       0, true, false, 12, 4, 0, 0, 2, 1, 0, 0},
      {"2_10_10_10 to 4_4_4_4", S::kFull16bpp, false, C::k_2_10_10_10, T::k_4_4_4_4, 0, 0, 0, false,
       false, 12, 4, 0, 0, 2, 1, 0, 0},
      {"16_16_FLOAT to 16", S::kFull16bpp, false, C::k_16_16_FLOAT, T::k_16, 0, 0, 0, false, false,
       12, 4, 0, 0, 2, 1, 0, 0},
      {"8888 4x average of 4 to 8888, bias 1, 8-in-32",
       S::kFull32bpp,
       false,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       2,
       6,
       2,
       false,
       false,
       80,
       7,
       1,
       0,
       3,
       2,
       0,
       2,
       1,
       1,
       false,
       1},
      {"16_16 float to 16_16 float, bias -2, 16-in-32, 3D",
       S::kFull32bpp,
       false,
       C::k_16_16_FLOAT,
       T::k_16_16_FLOAT,
       0,
       0,
       3,
       false,
       true,
       3,
       4,
       0,
       1,
       3,
       2,
       1,
       1,
       1,
       1,
       false,
       -2},
      {"7e3 as 16 to 10_11_11, exchanged", S::kFull32bpp, false,
       C::k_2_10_10_10_FLOAT_AS_16_16_16_16, T::k_10_11_11, 1, 0, 0, true, false, 600, 5, 2, 1, 2,
       2, 0, 0},
      {"32 float to 32 float, bias 31, 8-in-32",
       S::kFull32bpp,
       false,
       C::k_32_FLOAT,
       T::k_32_FLOAT,
       0,
       0,
       2,
       false,
       false,
       2000,
       12,
       0,
       0,
       2,
       2,
       0,
       0,
       1,
       1,
       false,
       31},
      {"16_16_16_16 float 2x average to 11_11_10, scaled 2 x 2",
       S::kFull32bpp,
       false,
       C::k_16_16_16_16_FLOAT,
       T::k_11_11_10,
       1,
       4,
       0,
       false,
       false,
       20,
       10,
       1,
       0,
       2,
       1,
       0,
       1,
       2,
       2},
      {"16_16 to 16_16 unorm, bias 2",
       S::kFull32bpp,
       false,
       C::k_16_16,
       T::k_16_16,
       0,
       0,
       0,
       false,
       false,
       20,
       10,
       1,
       0,
       2,
       1,
       0,
       1,
       1,
       1,
       false,
       2},
      {"16_16_16_16 to 16_16_16_16, exchanged, words exchanged", S::kFull64bpp, false,
       C::k_16_16_16_16, T::k_16_16_16_16, 0, 0, 4, true, false, 300, 8, 1, 1, 2, 2, 1, 0},
      {"8888 to 16_16_16_16 float, bias -32, 3D",
       S::kFull64bpp,
       false,
       C::k_8_8_8_8,
       T::k_16_16_16_16_FLOAT,
       0,
       0,
       1,
       false,
       true,
       9,
       4,
       0,
       0,
       2,
       2,
       0,
       1,
       1,
       1,
       false,
       -32},
      {"32_32 float 4x average of 4 to 32_32 float, bias 2, scaled 3 x 1",
       S::kFull64bpp,
       false,
       C::k_32_32_FLOAT,
       T::k_32_32_FLOAT,
       2,
       6,
       4,
       false,
       false,
       1500,
       16,
       1,
       0,
       2,
       1,
       0,
       0,
       3,
       1,
       false,
       2},
      {"8888 gamma to 32_32_32_32 float, exchanged, words reversed", S::kFull128bpp, false,
       C::k_8_8_8_8_GAMMA, T::k_32_32_32_32_FLOAT, 0, 0, 5, true, false, 44, 6, 1, 1, 2, 2, 1, 1},
      {"8888 2x average to 8888, bias 1, scaled 3 x 3 with the fill",
       S::kFull32bpp,
       false,
       C::k_8_8_8_8,
       T::k_8_8_8_8,
       1,
       4,
       2,
       true,
       false,
       77,
       5,
       1,
       1,
       1,
       1,
       0,
       0,
       3,
       3,
       true,
       1},
      {"16_16 to 8, scaled 3 x 3 with the fill",
       S::kFull8bpp,
       false,
       C::k_16_16,
       T::k_8,
       0,
       0,
       0,
       false,
       false,
       78,
       5,
       1,
       1,
       1,
       1,
       0,
       0,
       3,
       3,
       true},
      // Runs of 8 pixels with 4 samples at 64bpp are 16 columns, which
      // cross from one 40-column tile into the next at odd scales.
      {"16_16_16_16 float 4x sample 1 to 8, blue, runs across tiles", S::kFull8bpp, false,
       C::k_16_16_16_16_FLOAT, T::k_8, 2, 1, 0, true, false, 2030, 5, 1, 0, 8, 2, 1, 0},
      {"32_32 float 4x average of 4 to 8, runs across tiles, scaled 3 x 1", S::kFull8bpp, false,
       C::k_32_32_FLOAT, T::k_8, 2, 6, 0, false, false, 70, 9, 0, 1, 6, 1, 0, 1, 3, 1},
      {"16_16_16_16 4x sample 2 to 16_16_16_16, runs across tiles, scaled 3 x 2", S::kFull64bpp,
       false, C::k_16_16_16_16, T::k_16_16_16_16, 2, 2, 2, false, false, 9, 9, 1, 0, 5, 1, 0, 0, 3,
       2},
      // The fill reaches past a run of 2: pixels 0 and 1 repeat pixel 2.
      {"8888 to 128, scaled 5 x 1 with the fill", S::kFull128bpp, false, C::k_8_8_8_8,
       T::k_32_32_32_32_FLOAT, 0, 0, 0, false, false, 3, 6, 1, 0, 2, 1, 0, 0, 5, 1, true},
      {"7e3 4x sample 3 to 128, pairs exchanged, scaled 2 x 2 with the fill",
       S::kFull128bpp,
       false,
       C::k_2_10_10_10_FLOAT,
       T::k_32_32_32_32_FLOAT,
       2,
       3,
       4,
       false,
       false,
       70,
       9,
       0,
       1,
       2,
       1,
       0,
       0,
       2,
       2,
       true},
  };
  // Counted apart from the fast rows' seeds, one for each row, so that a failing row can be run
  // again with the same EDRAM contents.
  std::uint32_t seed = 500;
  for (const CopyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCopyCase(*runner_, c, seed++, [&](std::vector<std::uint32_t>& words, std::mt19937& random) {
      // The words have to suit the format they are decoded from, so this goes by the row's source
      // format and not by its destination.
      FillEdramForFormat(c.source_format, words, random);
    });
  }
}

TEST_F(D3D12ResolveShadersRunTest, FullCopiesCoverEverySourceAndDestinationFormat) {
  using C = xenos::ColorRenderTargetFormat;
  using T = xenos::TextureFormat;
  using S = ResolveCopyShaderIndex;
  // These 12 sources and the 24 destinations below give 36 copies in place of the 288 possible
  // pairs.
  const C kSources[] = {C::k_8_8_8_8,
                        C::k_8_8_8_8_GAMMA,
                        C::k_2_10_10_10,
                        C::k_2_10_10_10_FLOAT,
                        C::k_16_16,
                        C::k_16_16_16_16,
                        C::k_16_16_FLOAT,
                        C::k_16_16_16_16_FLOAT,
                        C::k_2_10_10_10_AS_10_10_10_10,
                        C::k_2_10_10_10_FLOAT_AS_16_16_16_16,
                        C::k_32_FLOAT,
                        C::k_32_32_FLOAT};
  // The shader follows from the size of a destination texel alone: 8, 16, 32, 64 or 128 bits,
  // whatever the source is. The table's rows are grouped that way.
  struct Dest {
    T format;
    S shader;
  };
  const Dest kDests[] = {
      {T::k_8, S::kFull8bpp},
      {T::k_1_5_5_5, S::kFull16bpp},
      {T::k_5_6_5, S::kFull16bpp},
      {T::k_6_5_5, S::kFull16bpp},
      {T::k_8_8, S::kFull16bpp},
      {T::k_4_4_4_4, S::kFull16bpp},
      {T::k_16, S::kFull16bpp},
      {T::k_16_FLOAT, S::kFull16bpp},
      {T::k_8_8_8_8, S::kFull32bpp},
      {T::k_8_8_8_8_A, S::kFull32bpp},
      {T::k_8_8_8_8_AS_16_16_16_16, S::kFull32bpp},
      {T::k_2_10_10_10, S::kFull32bpp},
      {T::k_2_10_10_10_AS_16_16_16_16, S::kFull32bpp},
      {T::k_10_11_11, S::kFull32bpp},
      {T::k_10_11_11_AS_16_16_16_16, S::kFull32bpp},
      {T::k_11_11_10, S::kFull32bpp},
      {T::k_11_11_10_AS_16_16_16_16, S::kFull32bpp},
      {T::k_16_16, S::kFull32bpp},
      {T::k_16_16_FLOAT, S::kFull32bpp},
      {T::k_32_FLOAT, S::kFull32bpp},
      {T::k_16_16_16_16, S::kFull64bpp},
      {T::k_16_16_16_16_FLOAT, S::kFull64bpp},
      {T::k_32_32_FLOAT, S::kFull64bpp},
      {T::k_32_32_32_32_FLOAT, S::kFull128bpp},
  };
  // Every destination with a rotating source, then every source with a
  // rotating destination; the byte order, samples, select, scale, 3D and
  // the (never zero, so never fast) exponent bias rotate too.
  const std::uint32_t kSelects[3][3] = {{0, 0, 0}, {0, 1, 4}, {3, 5, 6}};
  // The length of 4 is tied to the i % 4 that picks from it below. A zero here could let
  // GetCopyShader choose a fast shader and fail the expected one.
  const std::int32_t kBiases[] = {1, -1, 2, -3};
  const std::size_t count = std::size(kDests) + std::size(kSources);
  for (std::size_t i = 0; i < count; ++i) {
    const bool by_dest = i < std::size(kDests);
    // Restarts the count for the second part: i = 24 is the first source, n = 0.
    const std::size_t n = by_dest ? i : i - std::size(kDests);
    // 7 shares no factor with 24, so the 12 sources meet 12 different destinations. For n = 4 this
    // is 28 % 24, destination 4.
    const Dest& dest = kDests[by_dest ? n : (n * 7) % std::size(kDests)];
    // 5 shares no factor with 12, so the 24 destinations go through the sources exactly twice. For
    // n = 3 this is 15 % 12, source 3.
    const C source = kSources[by_dest ? (n * 5) % std::size(kSources) : n];
    const std::string name = fmt::format("source format {}, destination format {}",
                                         std::uint32_t(source), std::uint32_t(dest.format));
    CopyCase c = {};
    // The case keeps a bare pointer into `name`, which is why the string is a local that lives
    // until the end of this iteration.
    c.name = name.c_str();
    c.expected_shader = dest.shader;
    c.source_format = source;
    c.dest_format = dest.format;
    c.msaa = std::uint32_t(i % 3);
    // The sample count changes at each step and the column every third step, so nine steps in a
    // row meet all nine entries. For i = 5 that is 4 samples and column 1, select 5.
    c.select = kSelects[c.msaa][(i / 3) % 3];
    c.endian = std::uint32_t(i % 8);
    c.exchange_red_blue = (i & 2) != 0;
    c.is_3d = i % 3 == 1;
    // Spreads the bases over the EDRAM and keeps them below 2048: i = 21 gives 2037, close enough
    // to the end to wrap, and i = 22 gives 2134 - 2048 = 86.
    c.base_tiles = std::uint32_t(97 * i % 2048);
    c.pitch_tiles = 6 + std::uint32_t(i % 5);
    c.offset_x_div_8 = std::uint32_t(i % 4);
    c.offset_y_div_8 = std::uint32_t(i % 2);
    c.width_div_8 = 2 + std::uint32_t(i % 2);
    c.height_div_8 = 1 + std::uint32_t(i % 2);
    c.dest_offset_x_div_8 = std::uint32_t(i % 3);
    c.dest_offset_y_div_8 = std::uint32_t(i % 2);
    c.scale_x = i % 4 == 3 ? 2 + std::uint32_t(i % 2) : 1;
    c.scale_y = i % 4 == 3 ? 2 - std::uint32_t(i % 2) : 1;
    // An index with i % 8 == 3 also has i % 4 == 3, so the half-pixel fill appears here only
    // together with a scale above 1.
    c.fill = i % 8 == 3;
    c.exponent_bias = kBiases[i % 4];
    SCOPED_TRACE(name);
    RunCopyCase(*runner_, c, std::uint32_t(1000 + i),
                [&](std::vector<std::uint32_t>& words, std::mt19937& random) {
                  // Uses the local `source`, the same value as the case's source_format, so float
                  // formats get finite values in this test as well.
                  FillEdramForFormat(source, words, random);
                });
  }
}

// At 8bpp a guest 16-byte group holds runs of 8 texels of two rows, so the
// scaled layout places each host texel by its run's guest address: every
// host texel of the rectangle gets a byte of its own.
TEST_F(D3D12ResolveShadersRunTest, ScaledEightBitCopiesGiveEveryHostTexelItsOwnByte) {
  struct Scale {
    std::uint32_t x, y;
  };
  // Each entry has an axis above 1, so the scaled blob and its four constants are right for all
  // three.
  const Scale kScales[] = {{2, 2}, {3, 1}, {1, 3}};
  for (const Scale& scale : kScales) {
    SCOPED_TRACE(fmt::format("{} x {}", scale.x, scale.y));
    draw_util::ResolveInfo info = {};
    info.color_edram_info.pitch_tiles = 4;
    info.color_edram_info.base_tiles = 8;
    // Four groups across and, further down, two groups high: a rectangle of 32 x 16 guest pixels,
    // which the count at the end relies on.
    info.coordinate_info.width_div_8 = 4;
    info.coordinate_info.draw_resolution_scale_x = scale.x;
    info.coordinate_info.draw_resolution_scale_y = scale.y;
    info.height_div_8 = 2;
    info.copy_dest_info = std::uint32_t(xenos::TextureFormat::k_8) << 7;
    // A destination of 64 x 32 pixels, so the 32 x 16 rectangle lies inside it with room to spare.
    info.copy_dest_coordinate_info.pitch_aligned_div_32 = 2;
    info.copy_dest_coordinate_info.height_aligned_div_32 = 1;
    draw_util::ResolveCopyShaderConstants constants;
    std::uint32_t groups_x = 0, groups_y = 0;
    ASSERT_EQ(info.GetCopyShader(scale.x, scale.y, constants, groups_x, groups_y),
              ResolveCopyShaderIndex::kFull8bpp);
    // Every sample white, so every written texel is 0xFF in a zeroed range.
    qel::test::DxbcRunner::ViewDispatch dispatch;
    // The destination base is left out, as for the other scaled copies; it is zero in this
    // description.
    dispatch.root_constants = {constants.edram_info.packed, constants.coordinate_info.packed,
                               constants.dest_info, constants.dest_coordinate_info.packed};
    // Sized for the scaled EDRAM. With all bits set, a sample converts to 0xFF whichever component
    // the 8-bit texel takes.
    dispatch.source = std::vector<std::uint32_t>(
        std::size_t(qel::test::kEdramModelDwords) * scale.x * scale.y, 0xFFFFFFFF);
    dispatch.source_element_bytes = 4;
    // 64 Ki words, 256 KiB, for each unit of the scale product. Zeroed and not random, because the
    // count below tells written bytes from unwritten ones by their value.
    dispatch.destination = std::vector<std::uint32_t>((64u << 10) * scale.x * scale.y, 0);
    dispatch.destination_element_bytes = 8;
    dispatch.group_count_x = groups_x;
    dispatch.group_count_y = groups_y;
    // Row 4 of the table is the full 8bpp copy and column 1 its scaled form, the shader asserted
    // above.
    ASSERT_TRUE(runner_->RunComputeWithViews(kCopyBlobs[4][1].container, dispatch));
    std::size_t written = 0;
    for (std::uint32_t word : dispatch.destination) {
      // Counts bytes, not writes: two host texels that landed on the same byte would add 1 and not
      // 2, and the total would fall short.
      for (std::uint32_t b = 0; b < 4; ++b) written += ((word >> (8 * b)) & 0xFF) == 0xFF;
    }
    // One byte for each host texel of the 32 x 16 rectangle: 64 x 32 = 2048 at 2 x 2, 96 x 16 =
    // 1536 at 3 x 1 and 32 x 48 = 1536 at 1 x 3.
    EXPECT_EQ(written, std::size_t(32 * scale.x) * (16 * scale.y));
  }
}

}  // namespace
