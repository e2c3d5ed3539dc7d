// The pipeline cache's built-in shaders run on vkd3d and lavapipe and
// compared with C++ models of what the guest GPU does: the tessellation
// vertex and hull shaders before a test domain shader that passes the
// factors and control points it receives on to the pixels, and the float24
// depth pixel shaders over a ramp of depths.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "d3d12_shaders.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/xenos.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"

namespace {

namespace dxbc = qel::graphics::dxbc;
namespace shaders = qel::ui::d3d12::shaders;
namespace xenos = qel::graphics::xenos;
using dxbc::Dest;
using dxbc::Src;
using SV = dxbc::SignatureSystemValue;
using CT = dxbc::SignatureComponentType;
using SystemConstants = qel::graphics::DxbcShaderTranslator::SystemConstants;

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The models.

std::uint32_t SwapByEndian(std::uint32_t value, std::uint32_t endian) {
  if (endian == 1 || endian == 2) {
    value = ((value & 0x00FF00FFu) << 8) | ((value >> 8) & 0x00FF00FFu);
  }
  if (endian == 2 || endian == 3) {
    value = (value << 16) | (value >> 16);
  }
  return value;
}

struct IndexState {
  std::uint32_t endian = 0;
  std::uint32_t offset = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0xFFFFFF;
};

float IndexModel(std::uint32_t swapped, const IndexState& state) {
  std::uint32_t index = (swapped + state.offset) & 0xFFFFFF;
  index = std::min(std::max(index, state.min), state.max);
  return float(index);
}

// max(f, low) then min(f, high), NaN giving the low end as the GPU's max
// does.
float ClampFactor(float factor, float low, float high) {
  factor = factor >= low ? factor : low;
  return factor <= high ? factor : high;
}

float AdaptiveFactorModel(std::uint32_t index, std::uint32_t endian, float low, float high) {
  return ClampFactor(std::bit_cast<float>(SwapByEndian(index, endian)) + 1.0f, low, high);
}

float Float24DepthModel(float depth, bool round_to_nearest_even) {
  float doubled = depth * 2.0f;
  doubled = doubled >= 0.0f ? doubled : 0.0f;
  doubled = doubled <= 1.0f ? doubled : 1.0f;
  return xenos::Float20e4To32(xenos::Float32To20e4(doubled, round_to_nearest_even)) * 0.5f;
}

std::vector<std::uint32_t> SystemConstantWords(const IndexState& index, float factor_min,
                                               float factor_max) {
  SystemConstants constants = {};
  constants.vertex_index_endian = index.endian;
  constants.vertex_index_offset = index.offset;
  constants.vertex_index_min_max[0] = index.min;
  constants.vertex_index_min_max[1] = index.max;
  constants.tessellation_factor_range[0] = factor_min;
  constants.tessellation_factor_range[1] = factor_max;
  std::vector<std::uint32_t> words(sizeof(constants) / 4);
  std::memcpy(words.data(), &constants, sizeof(constants));
  return words;
}

// The test stages after the hull shader.

enum class Domain { kTriangle, kQuad };

// Bitmaps, in the shared memory, of where the tessellator put the domain
// points: for each edge (0 to 3, in the order of the edge factors) bit
// round(64 t) of each point's position t along it, and for quads, of the
// u and of the v of the points inside. vkd3d 1.2 gives domain shaders no
// usable factor inputs (each one becomes an array loaded as a float), so
// the factors are read back from the points: an integer (or even) factor n
// puts n + 1 points on an edge, and n - 1 rows and columns inside a quad.
constexpr std::uint32_t kBitmapWords = 3;
constexpr std::uint32_t kInsideBitmap = 4 * kBitmapWords;
constexpr std::uint32_t kPointBitmapsWords = kInsideBitmap + 2 * kBitmapWords;

// Receives `control_points` points of "PLVERTEXID", writes them into
// TEXCOORD0 (zeros after them) at a position that covers the viewport
// wherever the domain point is, and marks the point in the bitmaps.
std::vector<std::uint32_t> ControlPointsDomainShader(Domain domain,
                                                     std::uint32_t control_points) {
  const bool triangle = domain == Domain::kTriangle;
  const std::uint32_t edges = triangle ? 3 : 4, insides = triangle ? 1 : 2;
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kDomain;
  parts.inputs = {{"PLVERTEXID", 0, SV::kUndefined, CT::kFloat32, 0, 0b0001, 0b0001}};
  for (std::uint32_t i = 0; i < edges + insides; ++i) {
    const bool edge = i < edges;
    SV value = triangle ? (edge ? SV::kFinalTriEdgeTessFactor : SV::kFinalTriInsideTessFactor)
                        : (edge ? SV::kFinalQuadEdgeTessFactor : SV::kFinalQuadInsideTessFactor);
    parts.patch_constants.push_back({edge ? "SV_TessFactor" : "SV_InsideTessFactor",
                                     edge ? i : i - edges, value, CT::kFloat32, i, 0b0001, 0});
  }
  parts.outputs = {{"TEXCOORD", 0, SV::kUndefined, CT::kFloat32, 0, 0b1111, 0},
                   {"SV_Position", 0, SV::kPosition, CT::kFloat32, 1, 0b1111, 0}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputControlPointCount(control_points);
  a.OpDclTessellatorDomain(triangle ? dxbc::TessellatorDomain::kTriangle
                                    : dxbc::TessellatorDomain::kQuad);
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VDomain(triangle ? 0b0111 : 0b0011));
  a.OpDclInput(Dest::VICP(control_points, 0, 0b0001));
  a.OpDclOutput(Dest::O(0));
  a.OpDclOutputSIV(Dest::O(1), dxbc::Name::kPosition);
  a.OpDclTemps(2);
  a.OpMov(Dest::O(0), Src::LF(0.0f));
  for (std::uint32_t i = 0; i < control_points; ++i) {
    a.OpMov(Dest::O(0, 1u << i), Src::VICP(i, 0, dxbc::kSwizzleXXXX));
  }
  if (triangle) {
    // Corners (-1, -1), (3, -1), (-1, 3): the triangle holds the viewport.
    a.OpMul(Dest::R(0, 0b0011), Src::VDomain(dxbc::kSwizzleXXXX), Src::LF(-1.0f, -1.0f, 0, 0));
    a.OpMAd(Dest::R(0, 0b0011), Src::VDomain(dxbc::kSwizzleYYYY), Src::LF(3.0f, -1.0f, 0, 0),
            Src::R(0));
    a.OpMAd(Dest::O(1, 0b0011), Src::VDomain(dxbc::kSwizzleZZZZ), Src::LF(-1.0f, 3.0f, 0, 0),
            Src::R(0));
  } else {
    a.OpMAd(Dest::O(1, 0b0011), Src::VDomain(), Src::LF(2.0f), Src::LF(-1.0f));
  }
  a.OpMov(Dest::O(1, 0b1100), Src::LF(0.0f, 0.0f, 0.5f, 1.0f));

  // Sets bit round(64 t) of the bitmap at `first_word` for the t in
  // r0.<component>; r1 is scratch.
  auto mark = [&](std::uint32_t component, std::uint32_t first_word) {
    a.OpMul(Dest::R(1, 0b0001), Src::R(0).Select(component), Src::LF(64.0f));
    a.OpRoundNE(Dest::R(1, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
    a.OpFToU(Dest::R(1, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
    // y = byte address of the word, z = the bit.
    a.OpUShR(Dest::R(1, 0b0010), Src::R(1, dxbc::kSwizzleXXXX), Src::LU(5));
    a.OpIMAd(Dest::R(1, 0b0010), Src::R(1, dxbc::kSwizzleYYYY), Src::LU(4),
             Src::LU(first_word * 4));
    a.OpAnd(Dest::R(1, 0b0100), Src::R(1, dxbc::kSwizzleXXXX), Src::LU(31));
    a.OpIShL(Dest::R(1, 0b0100), Src::LU(1), Src::R(1, dxbc::kSwizzleZZZZ));
    a.OpAtomicOr(Dest::U(0, 0, 0b0001), Src::R(1, dxbc::kSwizzleYYYY), 1,
                 Src::R(1, dxbc::kSwizzleZZZZ));
  };
  a.OpMov(Dest::R(0, triangle ? 0b0111 : 0b0011), Src::VDomain());
  for (std::uint32_t e = 0; e < edges; ++e) {
    // Triangles: edge e is where coordinate e is 0, along the next one.
    // Quads: u = 0, v = 0, u = 1, v = 1, along the other coordinate.
    const std::uint32_t fixed = triangle ? e : e & 1;
    const std::uint32_t along = triangle ? (e + 1) % 3 : 1 - (e & 1);
    a.OpEq(Dest::R(1, 0b0001), Src::R(0).Select(fixed), Src::LF(triangle || e < 2 ? 0.0f : 1.0f));
    a.OpIf(true, Src::R(1, dxbc::kSwizzleXXXX));
    mark(along, e * kBitmapWords);
    a.OpEndIf();
  }
  if (!triangle) {
    // Inside: 0 < u, v < 1.
    a.OpLT(Dest::R(1, 0b0011), Src::LF(0.0f), Src::R(0));
    a.OpLT(Dest::R(1, 0b1100), Src::R(0, dxbc::MakeSwizzle(0, 0, 0, 1)), Src::LF(1.0f));
    a.OpAnd(Dest::R(1, 0b0011), Src::R(1), Src::R(1, dxbc::MakeSwizzle(2, 3, 2, 3)));
    a.OpAnd(Dest::R(1, 0b0001), Src::R(1, dxbc::kSwizzleXXXX), Src::R(1, dxbc::kSwizzleYYYY));
    a.OpIf(true, Src::R(1, dxbc::kSwizzleXXXX));
    mark(0, kInsideBitmap);
    mark(1, kInsideBitmap + kBitmapWords);
    a.OpEndIf();
  }
  a.OpRet();
  return qel::test::BuildDxbcContainer(parts);
}

// TEXCOORD0, constant across the primitive, into target 0.
std::vector<std::uint32_t> PassThroughPixelShader() {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.inputs = {{"TEXCOORD", 0, SV::kUndefined, CT::kFloat32, 0, 0b1111, 0b1111}};
  parts.outputs = {{"SV_Target", 0, SV::kUndefined, CT::kFloat32, 0, 0b1111, 0}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputPS(dxbc::InterpolationMode::kConstant, Dest::V1D(0));
  a.OpDclOutput(Dest::O(0));
  a.OpMov(Dest::O(0), Src::V1D(0));
  a.OpRet();
  return qel::test::BuildDxbcContainer(parts);
}

std::uint32_t PointCount(std::span<const std::uint32_t> words, std::uint32_t first) {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < kBitmapWords; ++i) count += std::popcount(words[first + i]);
  return count;
}

class D3D12PipelineShadersRun : public qel::test::DxbcRunnerTest {
 protected:
  void SetUp() override {
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  // What the tessellator made of one patch: the factors as counted from
  // the points, and the control points.
  struct Patch {
    std::array<float, 4> edges;
    std::array<float, 2> insides;
    std::array<float, 4> control_points;
  };

  // Draws the patches of `indices` through the tessellation stages; every
  // pixel must show the same, last, patch, whose control points are
  // returned with the factors of all patches.
  bool DrawPatches(std::span<const std::uint32_t> vertex_shader,
                   std::span<const std::uint32_t> hull_shader, Domain domain,
                   std::uint32_t input_control_points, std::uint32_t output_control_points,
                   std::vector<std::uint32_t> indices, std::vector<std::uint32_t> constants,
                   Patch& patch) {
    std::vector<std::uint32_t> ds = ControlPointsDomainShader(domain, output_control_points);
    std::vector<std::uint32_t> ps = PassThroughPixelShader();
    qel::test::DxbcRunner::Draw draw;
    draw.vertex_shader = vertex_shader;
    draw.hull_shader = hull_shader;
    draw.domain_shader = ds;
    draw.pixel_shader = ps;
    draw.patch_control_points = input_control_points;
    draw.vertex_count = std::uint32_t(indices.size());
    draw.indices = std::move(indices);
    draw.constant_buffers[0] = std::move(constants);
    draw.shared_memory.assign(kPointBitmapsWords, 0);
    draw.clear_color[0] = draw.clear_color[1] = draw.clear_color[2] = draw.clear_color[3] =
        -7.0f;
    ::testing::AssertionResult ran = runner_->RunDraw(draw);
    EXPECT_TRUE(ran);
    if (!ran) return false;
    const std::size_t pixels = std::size_t(draw.width) * draw.height;
    std::memcpy(patch.control_points.data(), draw.color.data(), 16);
    for (std::size_t pixel = 1; pixel < pixels; ++pixel) {
      if (std::memcmp(draw.color.data(), &draw.color[pixel * 4], 16) != 0) {
        ADD_FAILURE() << "Pixel " << pixel
                      << " differs from pixel 0: the patch did not cover the viewport once";
        return false;
      }
    }
    for (std::uint32_t e = 0; e < 4; ++e) {
      patch.edges[e] = float(PointCount(draw.shared_memory, e * kBitmapWords)) - 1.0f;
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
      patch.insides[i] =
          float(PointCount(draw.shared_memory, kInsideBitmap + i * kBitmapWords)) + 1.0f;
    }
    return true;
  }
};

TEST_F(D3D12PipelineShadersRun, IndexedVertexShaderSwapsOffsetsMasksAndClamps) {
  struct Case {
    const char* name;
    std::uint32_t index;
    IndexState state;
  };
  const Case cases[] = {
      {"as is", 0x00000001, {}},
      {"bytes in halves", 0x00000001, {1}},
      {"bytes in halves and halves", 0x00000001, {2}},
      {"halves", 0x00000001, {3}},
      {"bytes in halves, all bytes", 0x12345678, {1}},
      {"bytes in halves and halves, all bytes", 0x12345678, {2}},
      {"halves, all bytes", 0x12345678, {3}},
      {"offset", 5, {0, 10}},
      {"offset past 24 bits", 0xFFFFFF, {0, 2}},
      {"offset swapped", 0x00000100, {1, 7}},
      {"below the minimum", 3, {0, 0, 10, 100}},
      {"above the maximum", 300, {0, 0, 10, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patch patch;
    ASSERT_TRUE(DrawPatches(shaders::tessellation_indexed_vs,
                            shaders::tessellation_discrete_triangle_1cp_hs, Domain::kTriangle, 1,
                            1, {c.index}, SystemConstantWords(c.state, 1.0f, 3.0f), patch));
    EXPECT_EQ(patch.control_points[0], IndexModel(SwapByEndian(c.index, c.state.endian), c.state));
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(patch.edges[i], 3.0f) << i;
  }
}

TEST_F(D3D12PipelineShadersRun, DiscreteAndContinuousFactorsAreTheRangeMaximum) {
  struct Case {
    const char* name;
    std::span<const std::uint32_t> hull_shader;
    Domain domain;
    std::uint32_t control_points;
  };
  const Case cases[] = {
      {"discrete, triangles of 3", shaders::tessellation_discrete_triangle_3cp_hs,
       Domain::kTriangle, 3},
      {"discrete, triangles of 1", shaders::tessellation_discrete_triangle_1cp_hs,
       Domain::kTriangle, 1},
      {"discrete, quads of 4", shaders::tessellation_discrete_quad_4cp_hs, Domain::kQuad, 4},
      {"discrete, quads of 1", shaders::tessellation_discrete_quad_1cp_hs, Domain::kQuad, 1},
      {"continuous, triangles of 3", shaders::tessellation_continuous_triangle_3cp_hs,
       Domain::kTriangle, 3},
      {"continuous, triangles of 1", shaders::tessellation_continuous_triangle_1cp_hs,
       Domain::kTriangle, 1},
      {"continuous, quads of 4", shaders::tessellation_continuous_quad_4cp_hs, Domain::kQuad, 4},
      {"continuous, quads of 1", shaders::tessellation_continuous_quad_1cp_hs, Domain::kQuad, 1},
  };
  // Even integer maxima: as many segments per edge for both partitionings.
  const float ranges[][2] = {{1.0f, 4.0f}, {2.0f, 6.0f}};
  const IndexState state = {1, 3, 0, 0xFFFFFF};
  for (const Case& c : cases) {
    for (const auto& range : ranges) {
      SCOPED_TRACE(::testing::Message() << c.name << ", range " << range[0] << "-" << range[1]);
      std::vector<std::uint32_t> indices;
      for (std::uint32_t i = 0; i < c.control_points; ++i) indices.push_back((i + 2) << 8);
      Patch patch;
      ASSERT_TRUE(DrawPatches(shaders::tessellation_indexed_vs, c.hull_shader, c.domain,
                              c.control_points, c.control_points, indices,
                              SystemConstantWords(state, range[0], range[1]), patch));
      const std::uint32_t edges = c.domain == Domain::kTriangle ? 3 : 4;
      const std::uint32_t insides = c.domain == Domain::kTriangle ? 1 : 2;
      for (std::uint32_t i = 0; i < edges; ++i) EXPECT_EQ(patch.edges[i], range[1]) << i;
      // The inside of a triangle has no rows to count.
      if (c.domain == Domain::kQuad) {
        for (std::uint32_t i = 0; i < insides; ++i) EXPECT_EQ(patch.insides[i], range[1]) << i;
      }
      for (std::uint32_t i = 0; i < c.control_points; ++i) {
        EXPECT_EQ(patch.control_points[i],
                  IndexModel(SwapByEndian(indices[i], state.endian), state))
            << i;
      }
    }
  }
}

TEST_F(D3D12PipelineShadersRun, AdaptiveFactorsComeFromTheNeighbouringControlPoints) {
  struct Case {
    const char* name;
    Domain domain;
    // Of the index buffer, before swapping, as floats one below the factor.
    std::array<float, 4> raw;
    IndexState state;
    float low;
    float high;
  };
  const Case cases[] = {
      // Factors that come out even integers, which the fractional-even
      // tessellator splits into as many equal segments.
      {"triangle, 1.0 becomes 2.0", Domain::kTriangle, {1.0f, 1.0f, 1.0f}, {0}, 1.0f, 64.0f},
      {"triangle, distinct", Domain::kTriangle, {1.0f, 3.0f, 5.0f}, {1, 4}, 1.0f, 64.0f},
      {"triangle, clamped", Domain::kTriangle, {-5.0f, 3.0f, 100.0f}, {2, 0, 2, 9}, 2.0f, 8.0f},
      {"triangle, halves swapped", Domain::kTriangle, {7.0f, 1.0f, 3.0f}, {3, 0x1000005}, 1.0f,
       64.0f},
      {"quad, 1.0 becomes 2.0", Domain::kQuad, {1.0f, 1.0f, 1.0f, 1.0f}, {1}, 1.0f, 64.0f},
      {"quad, distinct", Domain::kQuad, {1.0f, 3.0f, 5.0f, 7.0f}, {2, 6}, 1.0f, 64.0f},
      {"quad, clamped", Domain::kQuad, {-3.0f, 20.0f, 0.25f, 3.0f}, {0, 0, 4, 9}, 2.0f, 16.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool triangle = c.domain == Domain::kTriangle;
    const std::uint32_t points = triangle ? 3 : 4;
    // Two patches; the second, primitive 1, is drawn last.
    std::vector<std::uint32_t> indices;
    for (std::uint32_t patch = 0; patch < 2; ++patch) {
      for (std::uint32_t i = 0; i < points; ++i) {
        indices.push_back(SwapByEndian(Bits(c.raw[i]), c.state.endian));
      }
    }
    Patch patch;
    ASSERT_TRUE(DrawPatches(shaders::tessellation_adaptive_vs,
                            triangle ? std::span<const std::uint32_t>(
                                           shaders::tessellation_adaptive_triangle_hs)
                                     : std::span<const std::uint32_t>(
                                           shaders::tessellation_adaptive_quad_hs),
                            c.domain, points, 1, indices,
                            SystemConstantWords(c.state, c.low, c.high), patch));
    float factors[4] = {};
    for (std::uint32_t i = 0; i < points; ++i) {
      factors[i] = AdaptiveFactorModel(indices[points + i], c.state.endian, c.low, c.high);
    }
    if (triangle) {
      for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(patch.edges[i], factors[(i + 1) % 3]) << i;
      }
      // The inside of a triangle has no rows to count.
    } else {
      for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(patch.edges[i], factors[(i + 3) % 4]) << i;
      }
      EXPECT_EQ(patch.insides[0], std::min(factors[0], factors[2]));
      EXPECT_EQ(patch.insides[1], std::min(factors[1], factors[3]));
    }
    EXPECT_EQ(patch.control_points[0], IndexModel(1, c.state));
  }
}

// Pixels of a width x height target, each covered by a small triangle of
// its own at the depth cb0[pixel].x, written through SV_Position only.
std::vector<std::uint32_t> PixelDepthsVertexShader(std::uint32_t width, std::uint32_t height) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kVertex;
  parts.inputs = {{"SV_VertexID", 0, SV::kVertexID, CT::kUInt32, 0, 0b0001, 0b0001}};
  parts.outputs = {{"SV_Position", 0, SV::kPosition, CT::kFloat32, 0, 0b1111, 0}};
  dxbc::Assembler a(parts.code, parts.stat);
  // Corner offsets in quarter pixels around the centre: the triangle holds
  // the centre of its pixel and of no other.
  const std::uint32_t corners[12] = {Bits(-1.0f), Bits(-1.0f), 0, 0, Bits(3.0f), Bits(-1.0f),
                                     0,           0,           Bits(-1.0f), Bits(3.0f), 0, 0};
  a.OpDclImmediateConstantBuffer(corners, 12);
  a.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, 0, 0, 0), width * height,
                        dxbc::ConstantBufferAccessPattern::kDynamicIndexed);
  a.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
  a.OpDclOutputSIV(Dest::O(0), dxbc::Name::kPosition);
  a.OpDclTemps(2);
  // r0.x pixel, r0.y corner, r0.z row, r0.w column.
  a.OpUDiv(Dest::R(0, 0b0001), Dest::R(0, 0b0010), Src::V1D(0, dxbc::kSwizzleXXXX), Src::LU(3));
  a.OpUDiv(Dest::R(0, 0b0100), Dest::R(0, 0b1000), Src::R(0, dxbc::kSwizzleXXXX),
           Src::LU(width));
  a.OpUToF(Dest::R(1, 0b0011), Src::R(0, dxbc::MakeSwizzle(3, 2, 3, 2)));
  const float w = float(width), h = float(height);
  a.OpMAd(Dest::R(1, 0b0011), Src::R(1), Src::LF(2.0f / w, -2.0f / h, 0, 0),
          Src::LF(1.0f / w - 1.0f, 1.0f - 1.0f / h, 0, 0));
  a.OpMAd(Dest::O(0, 0b0011), Src::ICB(dxbc::Index::Relative(0, 1)),
          Src::LF(0.5f / w, 0.5f / h, 0, 0), Src::R(1));
  a.OpMov(Dest::O(0, 0b0100), Src::CB(0, 0, dxbc::Index::Relative(0, 0), dxbc::kSwizzleXXXX));
  a.OpMov(Dest::O(0, 0b1000), Src::LF(1.0f));
  a.OpRet();
  return qel::test::BuildDxbcContainer(parts);
}

// The depth the rasterizer gives each pixel, as a colour.
std::vector<std::uint32_t> DepthAsColorPixelShader() {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kPixel;
  parts.inputs = {{"SV_Position", 0, SV::kPosition, CT::kFloat32, 0, 0b1111, 0b0100}};
  parts.outputs = {{"SV_Target", 0, SV::kUndefined, CT::kFloat32, 0, 0b1111, 0}};
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclInputPSSIV(dxbc::InterpolationMode::kLinearNoPerspective, Dest::V1D(0, 0b0100),
                    dxbc::Name::kPosition);
  a.OpDclOutput(Dest::O(0));
  a.OpMov(Dest::O(0, 0b0001), Src::V1D(0, dxbc::kSwizzleZZZZ));
  a.OpMov(Dest::O(0, 0b1110), Src::LF(0.0f, 0.0f, 0.0f, 1.0f));
  a.OpRet();
  return qel::test::BuildDxbcContainer(parts);
}

TEST_F(D3D12PipelineShadersRun, Float24DepthShadersWriteTheGuestDepth) {
  constexpr std::uint32_t kWidth = 16, kHeight = 8, kPixels = kWidth * kHeight;
  // Zero, one, values around the smallest 20e4 steps (2^-35 halved is
  // 2^-36), ties and neighbours of the 20-bit mantissa at several
  // exponents, then a ramp.
  std::vector<float> depths = {0.0f,
                               1.0f,
                               0.5f,
                               std::ldexp(1.0f, -40),
                               std::ldexp(1.0f, -37),
                               std::ldexp(1.0f, -36),
                               std::ldexp(1.5f, -36),
                               std::ldexp(1.0f, -35),
                               std::ldexp(1.0f, -34),
                               std::ldexp(1.75f, -34),
                               std::ldexp(1.0f, -16),
                               std::ldexp(1.0f, -15),
                               std::ldexp(1.0f, -14),
                               1.0f / 3.0f,
                               0.7f,
                               0.999999f};
  for (std::uint32_t k = 0; k < 8; ++k) {
    // Doubled: 0.5 + (2k + 1) * 2^-22, exactly between two 20e4 values, and
    // its neighbours.
    const float tie = 0.25f + float(2 * k + 1) * std::ldexp(1.0f, -23);
    depths.push_back(tie);
    depths.push_back(std::nextafter(tie, 0.0f));
    depths.push_back(std::nextafter(tie, 1.0f));
    depths.push_back(std::ldexp(tie, -9));
  }
  while (depths.size() < kPixels) {
    depths.push_back(float(depths.size() - 48) / float(kPixels - 48));
  }
  std::vector<std::uint32_t> constants(kPixels * 4, 0);
  for (std::uint32_t i = 0; i < kPixels; ++i) constants[i * 4] = Bits(depths[i]);
  std::vector<std::uint32_t> vs = PixelDepthsVertexShader(kWidth, kHeight);

  std::vector<std::uint32_t> reference_ps = DepthAsColorPixelShader();
  auto draw_with = [&](std::span<const std::uint32_t> pixel_shader,
                       qel::test::DxbcRunner::Draw& draw) {
    draw.vertex_shader = vs;
    draw.pixel_shader = pixel_shader;
    draw.width = kWidth;
    draw.height = kHeight;
    draw.vertex_count = kPixels * 3;
    draw.constant_buffers[0] = constants;
    draw.clear_color[0] = -1.0f;
    draw.clear_depth = 0.75f;
    // The depth shaders write no colour.
    draw.color_targets_written = pixel_shader.data() == reference_ps.data() ? 1 : 0;
    return runner_->RunDraw(draw);
  };
  // The rasterizer's depths, which the depth shaders read.
  qel::test::DxbcRunner::Draw reference;
  ASSERT_TRUE(draw_with(reference_ps, reference));
  std::vector<float> rasterized(kPixels);
  for (std::uint32_t i = 0; i < kPixels; ++i) {
    SCOPED_TRACE(::testing::Message() << "pixel " << i << " at depth " << depths[i]);
    rasterized[i] = reference.color[i * 4];
    EXPECT_EQ(rasterized[i], depths[i]);
  }

  struct Case {
    const char* name;
    std::span<const std::uint32_t> pixel_shader;
    bool round_to_nearest_even;
  };
  const Case cases[] = {
      {"rounding", shaders::float24_rounding_ps, true},
      {"truncating", shaders::float24_truncating_ps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::DxbcRunner::Draw draw;
    ASSERT_TRUE(draw_with(c.pixel_shader, draw));
    for (std::uint32_t i = 0; i < kPixels; ++i) {
      SCOPED_TRACE(::testing::Message() << "pixel " << i << " at depth " << rasterized[i]);
      const float expected = Float24DepthModel(rasterized[i], c.round_to_nearest_even);
      EXPECT_EQ(Bits(draw.depth[i]), Bits(expected));
      if (!c.round_to_nearest_even) {
        // Truncation never raises the depth.
        EXPECT_LE(draw.depth[i], rasterized[i]);
      }
    }
  }
}

}  // namespace
