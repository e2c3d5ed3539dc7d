// The vertex stage run on lavapipe with its outputs captured per host
// vertex: rectangle lists expanded to four-vertex strips (the corner rule
// and the fourth corner, against a C++ reference), ordinary vertex shaders
// (index, position conventions, clip distances), and tessellation
// evaluation shaders fed by a control stage; the rectangle modules'
// control flow across program shapes, and modules with code after a jump.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "qel_test/alu_cases.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;
using SystemConstants = SpirvShaderTranslator::SystemConstants;
using Type = Shader::HostVertexShaderType;
using Captured = std::array<SpirvShaderRunner::CapturedVertex, SpirvShaderRunner::kCaptureSlots>;
using Float4 = std::array<float, 4>;

// Guest vertices, four floats each, from this word of guest memory on.
constexpr std::uint32_t kVertexWord = 16;
constexpr std::uint32_t kVertexFormat32x4Float = 38;

// Builds a whole-register move: all three operands get the same source, so max(a, a) returns a,
// and the full mask writes x, y, z and w. With to_export set, dest is an export number instead of
// a register; these programs use 62 for the position and 0 to 3 for o0 to o3.
ucode::Alu Move(std::uint32_t dest, ucode::AluOperand source, bool to_export) {
  ucode::Alu alu;
  alu.vector_opcode = 2;  // max of identical operands moves
  alu.is_export = to_export;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {source, source, source};
  return alu;
}

// Wraps the instructions into a single exec that also ends the program. Both lists must have the
// same length and order, since the count comes from instructions while the sequence comes from
// slots. One exec takes at most six instructions, so longer programs must be split as
// AccumulatingProgram does.
ucode::Program ExecOf(const std::vector<ucode::Slot>& slots,
                      const std::vector<ucode::Words>& instructions) {
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Two bits per instruction, the first one lowest: slot 2 lands in bits 4 and 5, and six slots
    // fill bits 0 to 11.
    sequence |= std::uint32_t(slots[i]) << (2 * i);
  }
  ucode::Program program;
  program.Add(ucode::Exec(
      {.first_instruction = 0, .count = std::uint32_t(instructions.size()), .sequence = sequence},
      true));
  for (const ucode::Words& words : instructions) {
    program.AddInstruction(words);
  }
  return program;
}

// r1 = the guest vertex r0.x selects (four floats, fetch constant 0);
// position = o0 = r1, o1 = r0, o2 = o3 = r1.
ucode::Program FetchedPositionProgram() {
  // The stride counts words, so index i reads words 4 * i to 4 * i + 3 past the address in fetch
  // constant 0, which is where InputsOf places vertex i.
  ucode::VertexFetch fetch;
  fetch.src = 0;
  fetch.dest = 1;
  fetch.format = kVertexFormat32x4Float;
  fetch.stride = 4;
  // The fetch has to come first and be serialized, because the moves after it read r1. The slot
  // list mirrors the instruction list one to one.
  return ExecOf({ucode::Slot::kFetchSerialize, ucode::Slot::kAlu, ucode::Slot::kAlu,
                 ucode::Slot::kAlu, ucode::Slot::kAlu, ucode::Slot::kAlu},
                {fetch.Encode(), Move(62, ucode::AluOperand::Register(1), true).Encode(),
                 Move(0, ucode::AluOperand::Register(1), true).Encode(),
                 Move(1, ucode::AluOperand::Register(0), true).Encode(),
                 Move(2, ucode::AluOperand::Register(1), true).Encode(),
                 Move(3, ucode::AluOperand::Register(1), true).Encode()});
}

// Neutral constants: unit scale and the w flag let positions reach the host as the guest wrote
// them, so the tests can compare them exactly. Tests then change single fields; the ordinary
// vertex test replaces the flags and so gets the reciprocal w.
SystemConstants PlainSystemConstants() {
  SystemConstants c = {};
  c.flags = SpirvShaderTranslator::sys_flag_w_not_reciprocal;
  for (int i = 0; i < 3; ++i) {
    c.ndc_scale[i] = 1.0f;
  }
  // The maximum is the largest 24-bit index, far above any index drawn here, and the closing index
  // is a value that none of these small draws reaches.
  c.vertex_index_max = 0xFFFFFF;
  c.line_loop_closing_index = 0xFFFFFFFF;
  // d0 = x, d1 = y + 0.5 w.
  c.user_clip_planes[0][0] = 1.0f;
  // The second plane mixes in w so that a distance computed from the wrong w shows up.
  // GuestVertexOf repeats this arithmetic and must change together with these planes.
  c.user_clip_planes[1][1] = 1.0f;
  c.user_clip_planes[1][3] = 0.5f;
  return c;
}

// Gathers what a draw reads: the system constants as raw bytes, packed float constants, fetch
// constant 0 and guest memory. The shader is needed because the float constants are packed by its
// own register map.
SpirvShaderInputs InputsOf(const SystemConstants& constants, const SpirvTranslated& shader,
                           const std::vector<Float4>& vertices) {
  SpirvShaderInputs inputs;
  inputs.system_constants.resize(sizeof(constants));
  std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
  inputs.float_constants = PackAluCaseConstants(AluCase{}, shader.shader->constant_register_map());
  // The word address sits above the two low bits, which are both set: word 16 becomes 64, and the
  // stored value is 67.
  inputs.fetch_constants[0] = (kVertexWord << 2) | 3;
  // Guest memory is 256 zeroed words. Vertices start at word 16 and the tests put indices at byte
  // 0x200, which is word 128, so up to 28 vertices fit before the two would overlap. The zero fill
  // also matters to the 16-bit indices, which are merged in with OR.
  inputs.shared_memory.assign(256, 0);
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    for (std::size_t c = 0; c < 4; ++c) {
      // The bits are copied unconverted, so the shader reads back exactly the floats the test
      // compares with.
      inputs.shared_memory[kVertexWord + 4 * i + c] = std::bit_cast<std::uint32_t>(vertices[i][c]);
    }
  }
  return inputs;
}

// What a guest vertex leaves in the outputs: position, clip distances d0
// and d1, and the interpolators of FetchedPositionProgram.
struct GuestVertex {
  // FetchedPositionProgram copies this into interpolators as well, so one value serves several
  // comparisons.
  Float4 position;
  std::array<float, 2> clip;
  // Kept as a float because the shader holds the index in r0.x as a float, and because the fourth
  // vertex of a rectangle extrapolates it like any other output.
  float index;
};

// Evaluates the two planes of PlainSystemConstants on the host side. For (0, 1, 0.5, 1) the
// distances are 0 and 1 + 0.5 * 1 = 1.5. The position's w must already be the real one, not its
// reciprocal.
GuestVertex GuestVertexOf(const Float4& position, float index) {
  float d0 = position[0];
  float d1 = position[1] + 0.5f * position[3];
  return {position, {d0, d1}, index};
}

// The corner rule: the vertex opposite the longest edge, ties to the
// higher index.
std::uint32_t ReferenceCorner(const std::array<Float4, 3>& p) {
  // Entry i is the squared length, in x and y alone, of the edge opposite vertex i. Squares keep
  // the order of the lengths, so no root is needed.
  float lengths[3];
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The two vertices other than i, in cyclic order: for i = 1 they are 2 and 0.
    std::uint32_t a = (i + 1) % 3, b = (i + 2) % 3;
    float dx = p[b][0] - p[a][0];
    float dy = p[b][1] - p[a][1];
    float dx2 = dx * dx;
    float dy2 = dy * dy;
    lengths[i] = dx2 + dy2;
  }
  // Strict comparisons make ties fall to the higher index. For (0, 0), (1, 0), (0.5, 2) the
  // squared lengths are 4.25, 4.25 and 1: vertex 0 fails against vertex 1, which then beats vertex
  // 2. With all lengths equal the result is 2.
  if (lengths[0] > lengths[2] && lengths[0] > lengths[1]) {
    return 0;
  }
  return lengths[1] > lengths[2] ? 1 : 2;
}

// Host vertex k of a rectangle of guest vertices g.
GuestVertex ReferenceRectangleVertex(const std::array<GuestVertex, 3>& g, std::uint32_t k) {
  std::uint32_t c = ReferenceCorner({g[0].position, g[1].position, g[2].position});
  // The other two vertices follow the corner cyclically, which keeps the winding: corner 1 gives
  // next 2 and prev 0.
  std::uint32_t next = (c + 1) % 3, prev = (c + 2) % 3;
  if (k < 3) {
    // Strip order is corner, next, prev, then the fourth vertex, so the strip's two triangles
    // share the edge from next to prev, the diagonal of the rectangle.
    return g[k == 0 ? c : k == 1 ? next : prev];
  }
  // Completes the parallelogram as next - corner + prev. For (1, 2), (2, 2), (2, 3) the corner is
  // vertex 1, and the fourth vertex is (2 - 2 + 1, 3 - 2 + 2) = (1, 3). The subtraction comes
  // first because the results are compared exactly and another order of float operations could
  // round differently.
  auto fourth = [](float vc, float vn, float vp) {
    float difference = vn - vc;
    return difference + vp;
  };
  GuestVertex v;
  for (std::uint32_t i = 0; i < 4; ++i) {
    v.position[i] = fourth(g[c].position[i], g[next].position[i], g[prev].position[i]);
  }
  // The distances are extrapolated from the three guest vertices, not computed again from the
  // fourth position.
  for (std::uint32_t i = 0; i < 2; ++i) {
    v.clip[i] = fourth(g[c].clip[i], g[next].clip[i], g[prev].clip[i]);
  }
  // Indices 0, 1, 2 with corner 0 give 1 - 0 + 2 = 3, a value none of the three guest vertices
  // has.
  v.index = fourth(g[c].index, g[next].index, g[prev].index);
  return v;
}

// Compares without any tolerance, so it suits inputs whose results are exact in float. It fits
// FetchedPositionProgram, where o0 and o3 repeat the position and o1 carries r0. The checks don't
// stop at the first mismatch, so one run reports them together.
void ExpectCaptured(const SpirvShaderRunner::CapturedVertex& captured,
                    const GuestVertex& expected) {
  EXPECT_EQ(captured.position, expected.position);
  EXPECT_EQ(captured.clip_distances[0], expected.clip[0]);
  EXPECT_EQ(captured.clip_distances[1], expected.clip[1]);
  EXPECT_EQ(captured.interpolators[0], expected.position);
  EXPECT_EQ(captured.interpolators[1][0], expected.index);
  // r0 holds only the index.
  EXPECT_EQ(captured.interpolators[1][1], 0.0f);
  EXPECT_EQ(captured.interpolators[3], expected.position);
}

// Holds the runner shared by the drawing tests. It can be null after SetUp, so each test checks it
// before anything else, CanCapture included, since that dereferences it.
class SpirvTranslatorVertexRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // The runner goes before the base class tears down, the reverse of the order in SetUp.
    runner_.reset();
    VulkanTest::TearDown();
  }
  // Outputs are captured through a geometry stage, so that feature is needed in both cases; the
  // tessellation stage is needed just for the domain shader test.
  bool CanCapture(bool tessellation) const {
    const auto& properties = runner_->device().properties();
    return properties.geometryShader && (!tessellation || properties.tessellationShader);
  }
  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Draws each case as points, four host vertices per rectangle, and compares every captured vertex
// with the C++ reference. The expected corners are written out in the table too, so the reference
// itself is checked against known answers.
TEST_F(SpirvTranslatorVertexRun, RectanglesOutputTheirCornerAndTheFourthVertex) {
  if (!runner_) {
    return;
  }
  if (!CanCapture(false)) {
    GTEST_SKIP() << "the device has no geometry stage for the capture";
  }
  constexpr std::uint32_t kLoad = SpirvShaderTranslator::sys_flag_vertex_index_load;
  struct Case {
    const char* name;
    // Guest vertices of the first rectangle (z 0.5, w 1), then the second.
    std::vector<std::array<float, 2>> positions;
    // Expected corner of each rectangle, checked against the reference.
    std::vector<std::uint32_t> corners;
    // 16-bit guest indices at byte 0x200 when loaded.
    std::vector<std::uint16_t> indices;
  } cases[] = {
      {"right angle at vertex 0, fourth at (1, 1)", {{0, 0}, {1, 0}, {0, 1}}, {0}, {}},
      {"right angle at vertex 1", {{1, 0}, {0, 0}, {0, 1}}, {1}, {}},
      {"right angle at vertex 2", {{1, 0}, {0, 1}, {0, 0}}, {2}, {}},
      {"equal edges (one point)", {{0.25f, 0.25f}, {0.25f, 0.25f}, {0.25f, 0.25f}}, {2}, {}},
      {"two longest edges tie", {{0, 0}, {1, 0}, {0.5f, 2}}, {1}, {}},
      {"two rectangles",
       {{0, 0}, {1, 0}, {0, 1}, {1, 2}, {2, 2}, {2, 3}},
       {0, 1},
       {}},
      {"indices from the guest index buffer",
       {{1, 0}, {0, 1}, {0, 0}},
       {0},
       {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemConstants constants = PlainSystemConstants();
    // Switches the shader to indices read from guest memory; without the flag the guest indices
    // run on from 0.
    if (!c.indices.empty()) {
      constants.flags |= kLoad;
      constants.vertex_index_load_address = 0x200;
    }
    std::vector<Float4> vertices;
    for (const auto& xy : c.positions) {
      vertices.push_back({xy[0], xy[1], 0.5f, 1.0f});
    }
    std::uint32_t rectangles = std::uint32_t(c.corners.size());
    // Guards the table: a case needs three positions per expected corner, or the loops below would
    // read past the vertices.
    ASSERT_EQ(vertices.size(), 3 * rectangles);

    SpirvProbeTranslator translator(SpirvFeatures(&runner_->device()));
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, FetchedPositionProgram(),
                       SpirvVertexKey{.interpolator_mask = 0xF,
                                      .clip_planes = 2,
                                      .host_type = Type::kRectangleListAsTriangleStrip}
                           .value());
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    SpirvShaderInputs inputs = InputsOf(constants, shader, vertices);
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      // Two indices share a word, the even one in the low half: {2, 0, 1} makes word 128 equal to
      // 2 and word 129 equal to 1.
      inputs.shared_memory[0x200 / 4 + i / 2] |= std::uint32_t(c.indices[i]) << (16 * (i & 1));
    }
    Captured captured;
    std::string error;
    // The draw count is in host vertices, four for every three guest vertices, so the shader has
    // to find the rectangle and the strip position from the host index itself.
    ASSERT_TRUE(runner_->DrawCapture(shader.words,
                                     SpirvShaderRunner::CaptureStage::kVertexPoints,
                                     4 * rectangles, translator.shared_memory_block_count(),
                                     inputs, captured, error))
        << error;
    for (std::uint32_t r = 0; r < rectangles; ++r) {
      std::array<GuestVertex, 3> guest;
      for (std::uint32_t g = 0; g < 3; ++g) {
        std::uint32_t index = 3 * r + g;
        // The expected index output is the loaded index, not the position in the draw. With
        // indices {2, 0, 1} the corner is guest vertex 0 with index 2, and the fourth vertex
        // carries 0 - 2 + 1 = -1.
        std::uint32_t vertex = c.indices.empty() ? index : c.indices[index];
        guest[g] = GuestVertexOf(vertices[vertex], float(vertex));
      }
      EXPECT_EQ(ReferenceCorner({guest[0].position, guest[1].position, guest[2].position}),
                c.corners[r]);
      for (std::uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(testing::Message() << "rectangle " << r << ", host vertex " << k);
        ExpectCaptured(captured[4 * r + k], ReferenceRectangleVertex(guest, k));
      }
    }
    // The slot after the last host vertex must still hold the clear value, which shows that the
    // draw wrote no extra vertex. The capture array therefore needs at least one slot more than
    // the draw uses.
    EXPECT_EQ(captured[4 * rectangles].position[0], SpirvShaderRunner::kDrawClearValue);
  }
  // The first case's fourth vertex, written out.
  std::array<GuestVertex, 3> guest = {GuestVertexOf({0, 0, 0.5f, 1}, 0),
                                      GuestVertexOf({1, 0, 0.5f, 1}, 1),
                                      GuestVertexOf({0, 1, 0.5f, 1}, 2)};
  EXPECT_EQ(ReferenceRectangleVertex(guest, 3).position, (Float4{1, 1, 0.5f, 1}));
}

// Like FetchedPositionProgram, with o1 = r2 after r2 += r0: r2 holds the
// index only when every guest vertex starts from zeroed registers. With
// `jump`, the program first jumps over an exec that would add r1 to r2.
ucode::Program AccumulatingProgram(bool jump) {
  ucode::VertexFetch fetch;
  fetch.src = 0;
  fetch.dest = 1;
  fetch.format = kVertexFormat32x4Float;
  fetch.stride = 4;
  ucode::Alu accumulate;
  accumulate.vector_opcode = 0;  // add
  accumulate.vector_dest = 2;
  accumulate.vector_mask = 0b1111;
  // Add uses the first two operands, r2 + r0; the third just fills its place. Reading r2 before
  // anything has written it is what exposes its starting value.
  accumulate.src = {ucode::AluOperand::Register(2), ucode::AluOperand::Register(0),
                    ucode::AluOperand::Register(0)};
  ucode::Alu corrupt = accumulate;
  corrupt.src[1] = ucode::AluOperand::Register(1);
  // The control flow ends where the first exec's instructions begin, so
  // without the jump there is no unused instruction either.
  std::vector<ucode::Words> instructions = {
      fetch.Encode(),
      accumulate.Encode(),
      Move(62, ucode::AluOperand::Register(1), true).Encode(),
      Move(0, ucode::AluOperand::Register(1), true).Encode(),
      Move(1, ucode::AluOperand::Register(2), true).Encode(),
      Move(2, ucode::AluOperand::Register(1), true).Encode(),
      Move(3, ucode::AluOperand::Register(1), true).Encode()};
  if (jump) {
    // Inserting at the front moves the other instructions up by one, which is why the later execs
    // count from first.
    instructions.insert(instructions.begin(), corrupt.Encode());
  }
  std::uint32_t first = jump ? 1 : 0;
  // At most six instructions an exec.
  ucode::Program program;
  if (jump) {
    // The target counts control flow entries, not instructions: 0 is this jump, 1 the exec it
    // skips and 2 the exec with the fetch.
    program.Add(ucode::Jump({.target = 2}));
    program.Add(ucode::Exec({.first_instruction = 0, .count = 1,
                             .sequence = ucode::Sequence({ucode::Slot::kAlu})}));
  }
  program.Add(ucode::Exec(
      {.first_instruction = first,
       .count = 3,
       .sequence = ucode::Sequence(
           {ucode::Slot::kFetchSerialize, ucode::Slot::kAlu, ucode::Slot::kAlu})}));
  // Seven instructions exceed one exec, so they are split three and four. This part starts at
  // instruction 3, or at 4 when the skipped instruction sits in front, and ends the program.
  program.Add(ucode::Exec(
      {.first_instruction = first + 3,
       .count = 4,
       .sequence = ucode::Sequence(
           {ucode::Slot::kAlu, ucode::Slot::kAlu, ucode::Slot::kAlu, ucode::Slot::kAlu})},
      true));
  for (const ucode::Words& words : instructions) {
    program.AddInstruction(words);
  }
  return program;
}

// One host invocation runs the guest program for several guest vertices, so registers left from
// one could leak into the next. If r2 carried over in the first rectangle, guest vertex 2 would
// export 0 + 1 + 2 = 3 instead of 2. The jump variant repeats the check with real control flow
// inside the program.
TEST_F(SpirvTranslatorVertexRun, RectangleGuestVerticesStartFromTheEntryState) {
  if (!runner_) {
    return;
  }
  if (!CanCapture(false)) {
    GTEST_SKIP() << "the device has no geometry stage for the capture";
  }
  const std::vector<Float4> vertices = {
      {0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}, {1, 2, 0.5f, 1}, {2, 2, 0.5f, 1},
      {2, 3, 0.5f, 1}};
  for (bool jump : {false, true}) {
    SCOPED_TRACE(jump ? "jumping over an exec" : "one exec");
    SpirvProbeTranslator translator(SpirvFeatures(&runner_->device()));
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, AccumulatingProgram(jump),
                       SpirvVertexKey{.interpolator_mask = 0xF,
                                      .clip_planes = 2,
                                      .host_type = Type::kRectangleListAsTriangleStrip}
                           .value());
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    SpirvShaderInputs inputs = InputsOf(PlainSystemConstants(), shader, vertices);
    Captured captured;
    std::string error;
    ASSERT_TRUE(runner_->DrawCapture(shader.words,
                                     SpirvShaderRunner::CaptureStage::kVertexPoints, 8,
                                     translator.shared_memory_block_count(), inputs, captured,
                                     error))
        << error;
    for (std::uint32_t r = 0; r < 2; ++r) {
      std::array<GuestVertex, 3> guest;
      for (std::uint32_t g = 0; g < 3; ++g) {
        // No index buffer here, so the guest index is simply the position in the draw, and the
        // second rectangle uses 3, 4 and 5.
        guest[g] = GuestVertexOf(vertices[3 * r + g], float(3 * r + g));
      }
      for (std::uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(testing::Message() << "rectangle " << r << ", host vertex " << k);
        GuestVertex expected = ReferenceRectangleVertex(guest, k);
        EXPECT_EQ(captured[4 * r + k].position, expected.position);
        // r2 = r0: the index in every component.
        EXPECT_EQ(captured[4 * r + k].interpolators[1],
                  (Float4{expected.index, 0.0f, 0.0f, 0.0f}));
      }
    }
  }
}

// Covers the plain vertex type, one guest vertex per host vertex: where the index comes from, the
// byte swap and 24-bit cut, and the w convention that the rectangle tests switch off.
TEST_F(SpirvTranslatorVertexRun, OrdinaryVerticesTakeTheirIndexAndPosition) {
  if (!runner_) {
    return;
  }
  if (!CanCapture(false)) {
    GTEST_SKIP() << "the device has no geometry stage for the capture";
  }
  constexpr std::uint32_t kLoad = SpirvShaderTranslator::sys_flag_vertex_index_32bit_in_shader;
  struct Case {
    const char* name;
    std::uint32_t flags;
    // Guest memory word 0x80 on: the 32-bit indices when loaded.
    std::vector<std::uint32_t> indices;
    // Goes straight into the system constants; 2 selects the 8-in-32 swap, which the expectation
    // below also tests for.
    std::uint32_t endian;
    // Expected guest vertex (its index) of host vertices 0-2.
    std::array<std::uint32_t, 3> expected;
  } cases[] = {
      {"host index", 0, {}, 0, {0, 1, 2}},
      {"32-bit index loaded", kLoad, {2, 0, 1}, 0, {2, 0, 1}},
      // A host-delivered index is swapped too.
      {"host index swapped 8-in-32", 0, {}, 2, {0, 1, 2}},
  };
  // Every w is a power of two, so its reciprocal is exact and the results can be compared for
  // equality.
  std::vector<Float4> vertices = {{0.25f, 0.5f, 0.5f, 0.5f},
                                  {-0.5f, 0.75f, 0.25f, 2.0f},
                                  {1.0f, -1.0f, 0.0f, 4.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemConstants constants = PlainSystemConstants();
    // w holds 1/w.
    constants.flags = c.flags;
    constants.vertex_index_load_address = 0x200;
    constants.vertex_index_endian = c.endian;
    SpirvFeatures features(&runner_->device());
    // Turned off whatever the device reports, so the module is translated the same way on each
    // device in this respect.
    features.full_draw_index_uint32 = false;
    SpirvProbeTranslator translator(features);
    SpirvTranslated shader = TranslateSpirv(
        translator, xenos::ShaderType::kVertex, FetchedPositionProgram(),
        SpirvVertexKey{.interpolator_mask = 0xF, .clip_planes = 2, .host_type = Type::kVertex}
            .value());
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    SpirvShaderInputs inputs = InputsOf(constants, shader, vertices);
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      // These indices are 32 bits wide and take a whole word each, so a plain store is enough.
      inputs.shared_memory[0x200 / 4 + i] = c.indices[i];
    }
    Captured captured;
    std::string error;
    ASSERT_TRUE(runner_->DrawCapture(shader.words,
                                     SpirvShaderRunner::CaptureStage::kVertexPoints, 3,
                                     translator.shared_memory_block_count(), inputs, captured,
                                     error))
        << error;
    for (std::uint32_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(testing::Message() << "host vertex " << k);
      std::uint32_t guest_index = c.expected[k];
      if (c.endian == 2) {
        // 0 stays 0; 1 and 2 swap to 0x01000000 and 0x02000000, which the
        // 24-bit cut makes 0.
        guest_index = 0;
      }
      const Float4& p = vertices[guest_index];
      // The guest's w is 1/w: the host's is its reciprocal.
      float w = 1.0f / p[3];
      Float4 position = {p[0], p[1], p[2], w};
      EXPECT_EQ(captured[k].position, position);
      EXPECT_EQ(captured[k].clip_distances[0], p[0]);
      // The planes are applied after w is inverted. Guest vertex 0 has w = 0.5, so the host's w is
      // 2 and this distance is 0.5 + 0.5 * 2 = 1.5.
      EXPECT_EQ(captured[k].clip_distances[1], p[1] + 0.5f * w);
      EXPECT_EQ(captured[k].interpolators[1][0], float(guest_index));
      // The interpolator carries the fetched value untouched, with w still as the guest stored it;
      // the conversion applies to the position export alone.
      EXPECT_EQ(captured[k].interpolators[0], p);
    }
  }
}

// Translates without a device and inspects the module's text. The programs differ in how they end
// or branch, since an end inside the guest program must lead on to the next guest vertex instead
// of leaving the shader.
TEST(SpirvTranslatorRectangleModule, EveryProgramShapeIsValid) {
  using Kind = SpirvCfProgram::Kind;
  ucode::Alu position = Move(62, ucode::AluOperand::Register(0), true);
  ucode::Alu interpolator = Move(0, ucode::AluOperand::Register(1), true);
  struct Case {
    const char* name;
    SpirvCfProgram program;
  } cases[] = {
      {"one exec that ends", SpirvCfProgram().Exec({.end = true}, {position, interpolator})},
      {"a conditional exec that ends, then another",
       SpirvCfProgram()
           .Exec({.kind = Kind::kCondExec, .bool_constant = 3, .end = true}, {position})
           .Exec({.end = true}, {interpolator})},
      {"a predicated exec that ends, then another",
       SpirvCfProgram()
           .Exec({.kind = Kind::kPredExec, .end = true}, {position})
           .Exec({.end = true}, {interpolator})},
      {"a jump over an exec",
       SpirvCfProgram()
           .Add(ucode::Jump({.target = 2}))
           .Exec({}, {interpolator})
           .Exec({.end = true}, {position})},
  };
  // Clip distances; planes and the kill vertex as cull distances.
  const SpirvVertexKey keys[] = {
      {.interpolator_mask = 0x1, .clip_planes = 1,
       .host_type = Type::kRectangleListAsTriangleStrip},
      {.interpolator_mask = 0x5, .clip_planes = 2, .clip_planes_as_cull = true,
       .kill_as_cull = true, .host_type = Type::kRectangleListAsTriangleStrip}};
  // Each program is translated under both keys, because clip and cull distances are kept in
  // different variables.
  for (const Case& c : cases) {
    for (const SpirvVertexKey& key : keys) {
      SCOPED_TRACE(testing::Message() << c.name << ", cull " << key.clip_planes_as_cull);
      SpirvProbeTranslator translator;
      SpirvTranslated shader = TranslateSpirv(
          translator, xenos::ShaderType::kVertex, c.program.program(), key.value());
      EXPECT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      // The switch over the program counter exists even without labels: the
      // next guest vertex starts again at 0.
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpSwitch"), 1u);
      // A single loop has to serve both the program's control flow and the repetition over guest
      // vertices; a second merge would mean a nested loop.
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoopMerge"), 1u);
      // The trailing equals sign matches the line that defines the variable, not the lines that
      // use it, so the count stays 1 however often it is read or written.
      EXPECT_EQ(CountSpirvLines(shader.disassembly, key.clip_planes_as_cull
                                                        ? "%pl_var_rectangle_cull_distances = "
                                                        : "%pl_var_rectangle_clip_distances = "),
                1u);
    }
  }
}

TEST(SpirvTranslatorDeadCode, CodeAfterAJumpLeavesNoDecorations) {
  // The exec after the jump is no label: its add (NoContraction) is in a
  // block nothing reaches, which the module leaves out.
  SpirvCfProgram program;
  // Control flow entry 1, the exec that writes r2, is jumped over, while the last exec still reads
  // r2. The register is thus in use although its write is unreachable.
  program.Add(ucode::Jump({.target = 2}))
      .Exec({}, {SpirvWriteRegister(2)})
      .Exec({.end = true}, {Move(62, ucode::AluOperand::Register(0), true),
                            Move(0, ucode::AluOperand::Register(2), true)});
  struct Case {
    const char* name;
    xenos::ShaderType type;
    std::uint64_t key;
  } cases[] = {
      {"vertex", xenos::ShaderType::kVertex,
       SpirvVertexKey{.interpolator_mask = 0x1}.value()},
      {"rectangle", xenos::ShaderType::kVertex,
       SpirvVertexKey{.interpolator_mask = 0x1, .host_type = Type::kRectangleListAsTriangleStrip}
           .value()},
      {"pixel", xenos::ShaderType::kPixel, SpirvPixelKey{.register_count = 4}.value()},
  };
  // The validator's message is the real check: a decoration left on an id whose instruction was
  // dropped would make the module invalid. The same program goes through the vertex, rectangle and
  // pixel paths.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvProbeTranslator translator;
    SpirvTranslated shader = TranslateSpirv(translator, c.type, program.program(), c.key);
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
  }
}

// Position = o0 = o2 = r0, o1 = o3 = r1.
ucode::Program TessellationRegistersProgram() {
  // There is no fetch, so the outputs show the registers exactly as the evaluation shader's entry
  // code set them up from the coordinates and patch indices.
  return ExecOf({ucode::Slot::kAlu, ucode::Slot::kAlu, ucode::Slot::kAlu, ucode::Slot::kAlu,
                 ucode::Slot::kAlu},
                {Move(62, ucode::AluOperand::Register(0), true).Encode(),
                 Move(0, ucode::AluOperand::Register(0), true).Encode(),
                 Move(1, ucode::AluOperand::Register(1), true).Encode(),
                 Move(2, ucode::AluOperand::Register(0), true).Encode(),
                 Move(3, ucode::AluOperand::Register(1), true).Encode()});
}

// Checks which registers receive the tessellation coordinates and which the patch's indices, for
// triangle and quad domains, each indexed by control point or by patch. The order of generated
// vertices is not assumed; their coordinates are collected in a set instead.
TEST_F(SpirvTranslatorVertexRun, TessellationRegistersFromCoordinatesAndPatch) {
  if (!runner_) {
    return;
  }
  if (!CanCapture(true)) {
    GTEST_SKIP() << "the device has no tessellation or geometry stage";
  }
  // The control stage subdivides the edge where the first coordinate is 0
  // into two: its midpoint is the one coordinate that is not symmetric.
  using Coordinates = std::set<std::tuple<float, float, float>>;
  struct Case {
    Type type;
    // r0.xyz of the edge midpoint; r0.w is 0.
    std::tuple<float, float, float> midpoint_r0;
    // r1.xyz of patch 0 (indices 1, 2, 3, 4).
    Float4 r1;
    // r0 components that hold coordinates (the rest hold patch indices).
    std::array<bool, 3> coordinate_components;
    // Read just for the components whose flag above is false. The control point indexed quad, for
    // example, has coordinates in x and y and expects z to be 1, the first index of the patch.
    Float4 r0_patch_part;
  } cases[] = {
      {Type::kTriangleDomainCPIndexed, {0.5f, 0.5f, 0.0f}, {1, 2, 3, 0}, {true, true, true}, {}},
      {Type::kTriangleDomainPatchIndexed, {0.5f, 0.5f, 0.0f}, {1, 0, 0, 0}, {true, true, true},
       {}},
      {Type::kQuadDomainCPIndexed, {0.0f, 0.5f, 1.0f}, {2, 3, 4, 0}, {true, true, false},
       {0, 0, 1, 0}},
      {Type::kQuadDomainPatchIndexed, {1.0f, 0.0f, 0.5f}, {0, 0, 0, 0}, {false, true, true},
       {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type));
    SpirvProbeTranslator translator(SpirvFeatures(&runner_->device()));
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, TessellationRegistersProgram(),
                       SpirvVertexKey{.interpolator_mask = 0xF, .host_type = c.type}.value());
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    SystemConstants constants = PlainSystemConstants();
    // No vertices are passed because the program fetches nothing.
    SpirvShaderInputs inputs = InputsOf(constants, shader, {});
    Captured captured;
    std::string error;
    ASSERT_TRUE(runner_->DrawCapture(shader.words,
                                     SpirvShaderRunner::CaptureStage::kTessellationTriangles, 1,
                                     translator.shared_memory_block_count(), inputs, captured,
                                     error))
        << error;
    // Neighbouring triangles repeat their shared vertices, so equal coordinates collapse to one
    // entry here while the counter below still counts every captured vertex.
    Coordinates r0_values;
    std::uint32_t vertices = 0;
    for (const SpirvShaderRunner::CapturedVertex& v : captured) {
      // Slots the draw didn't reach keep the clear value and are passed over. The position is a
      // copy of r0, whose x is expected to be a coordinate from 0 to 1 or a patch index.
      if (v.position[0] == SpirvShaderRunner::kDrawClearValue) {
        continue;
      }
      ++vertices;
      const Float4& r0 = v.interpolators[0];
      SCOPED_TRACE(testing::Message() << "r0 " << r0[0] << " " << r0[1] << " " << r0[2]);
      // r1 must be the same for all vertices of the patch, since it holds indices and no
      // coordinates.
      EXPECT_EQ(v.interpolators[1], c.r1);
      EXPECT_EQ(v.interpolators[2], r0);
      EXPECT_EQ(r0[3], 0.0f);
      for (std::uint32_t i = 0; i < 3; ++i) {
        if (c.coordinate_components[i]) {
          EXPECT_TRUE(r0[i] >= 0.0f && r0[i] <= 1.0f);
        } else {
          EXPECT_EQ(r0[i], c.r0_patch_part[i]);
        }
      }
      r0_values.insert({r0[0], r0[1], r0[2]});
    }
    EXPECT_GT(vertices, 0u);
    // The capture is made of whole triangles, three vertices each, so a remainder would mean that
    // part of one was lost.
    EXPECT_EQ(vertices % 3, 0u);
    // Fails if coordinates land in the wrong components. For the control point indexed quad the
    // midpoint is x = 0, y = 0.5; swapped registers would give x = 0.5, y = 0, and that edge is
    // not subdivided, so the expected entry would be absent.
    EXPECT_EQ(r0_values.count(c.midpoint_r0), 1u);
  }
}

}  // namespace
}  // namespace qel::test
