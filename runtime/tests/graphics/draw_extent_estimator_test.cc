/*
 * Checks the lowest line a draw can reach, using small hand-built vertex shaders and register
 * states. The fixture sets up an unclipped draw of three vertices, and a test then changes the
 * registers it is about. Estimate goes through EstimateMaxY, which weighs viewport, scissor and
 * settings, while direct calls to EstimateVertexMaxY run the shader over the vertices. The
 * estimator works on the same regs_ and guest memory that the tests write, so changes within a
 * test add up and the order of writes and estimates matters.
 */
#include "graphics/draw_extent_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/guest_memory.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace graphics = qel::graphics;
namespace build = qel::test::ucode;
using build::Slot;
using graphics::DrawExtentEstimator;

constexpr std::uint32_t kIndexBase = 0x6000;

// Scissor corners (x, y) packed as the registers hold them.
std::uint32_t Corner(std::uint32_t x, std::uint32_t y) { return x | (y << 16); }

// An export of constant `constant` to position (62) or point size, edge
// flag and kill (63).
build::Alu ExportConstant(std::uint32_t export_register, std::uint32_t constant,
                          std::uint32_t mask = 0b1111) {
  build::Alu alu;
  alu.is_export = true;
  alu.vector_dest = export_register;
  alu.vector_opcode = 2;  // max c, c
  alu.vector_mask = mask;
  alu.src = {build::AluOperand::Constant(constant), build::AluOperand::Constant(constant)};
  return alu;
}

// Exports position (r0.x, r0.x, r0.x, r0.x): y is the vertex index.
build::Alu ExportIndexAsPosition() {
  build::Alu alu;
  alu.is_export = true;
  alu.vector_dest = 62;
  alu.vector_opcode = 2;
  alu.vector_mask = 0b1111;
  alu.src = {build::AluOperand::Register(0, "xxxx"), build::AluOperand::Register(0, "xxxx")};
  return alu;
}

// One exec covers the whole list, so its count has to equal the number of instructions added after
// it.
std::unique_ptr<graphics::Shader> AluShader(const std::vector<build::Alu>& instructions) {
  build::Program program;
  program.Add(build::Exec(
      {.first_instruction = 0, .count = std::uint32_t(instructions.size()), .sequence = 0}, true));
  for (const build::Alu& alu : instructions) program.AddInstruction(alu.Encode());
  return qel::test::MakeAnalyzedShader(program.Build());
}

class DrawExtentEstimatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // The low bits are zero, so constant n of a shader comes from the registers that
    // SetConstant(n) fills.
    regs_[graphics::SQ_VS_CONST] = 511u << 12;
    regs_[graphics::VGT_MAX_VTX_INDX] = 0xFFFFFF;
    regs_[graphics::PA_SU_VTX_CNTL] = 1;  // pixel centres at integers
    // Bits 2 and 3 apply the y scale and offset. Bit 8 stays clear, so positions still have to be
    // divided by w.
    regs_[graphics::PA_CL_VTE_CNTL] = (1u << 2) | (1u << 3);
    regs_.set_f32(graphics::PA_CL_VPORT_YSCALE, -360.0f);
    regs_.set_f32(graphics::PA_CL_VPORT_YOFFSET, 360.0f);
    SetScissor(8192, 8192);
    Unclipped();
    AutoDraw(3);
  }
  // Bit 31 of the top-left word keeps the window offset off the scissor, so a test that moves the
  // window moves the viewport alone.
  void SetScissor(std::uint32_t right, std::uint32_t bottom) {
    regs_[graphics::PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
    regs_[graphics::PA_SC_WINDOW_SCISSOR_BR] = Corner(right, bottom);
    regs_[graphics::PA_SC_SCREEN_SCISSOR_BR] = Corner(right, bottom);
  }
  void Unclipped() { regs_[graphics::PA_CL_CLIP_CNTL] = 1u << 16; }
  // Source 2 in bits 6 and 7 numbers the vertices without an index buffer. The count sits in the
  // top 16 bits, so it must stay below 65536.
  void AutoDraw(std::uint32_t count) {
    regs_[graphics::VGT_DRAW_INITIATOR] = 4 | (2u << 6) | (count << 16);
  }
  // Stores each index as a big-endian halfword, 300 as the bytes 01 2C. Source 0 in the initiator
  // selects the buffer in guest memory, and endian takes the top two bits of the size word.
  void IndexedDraw16(const std::vector<std::uint16_t>& indices, std::uint32_t endian) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
      qel::StoreBigEndian(guest_->TranslatePhysical(kIndexBase + std::uint32_t(2 * i)), indices[i]);
    }
    regs_[graphics::VGT_DRAW_INITIATOR] = 4 | (std::uint32_t(indices.size()) << 16);
    regs_[graphics::VGT_DMA_BASE] = kIndexBase;
    regs_[graphics::VGT_DMA_SIZE] = std::uint32_t(indices.size()) | (endian << 30);
  }
  void SetConstant(std::uint32_t index, float x, float y, float z, float w) {
    const float values[4] = {x, y, z, w};
    for (std::uint32_t i = 0; i < 4; ++i) {
      regs_.set_f32(graphics::SHADER_CONSTANT_000_X + 4 * index + i, values[i]);
    }
  }
  std::uint32_t Estimate(const graphics::Shader& shader, bool try_vertex = true) {
    return estimator_.EstimateMaxY(try_vertex, shader);
  }

  qel::test::GuestMemory guest_;
  graphics::RegisterFile regs_;
  // Declared last because its initialiser uses regs_ and guest_. Register writes made after
  // construction must still be seen by the next estimate.
  DrawExtentEstimator estimator_{regs_, guest_.memory(), nullptr};
};

TEST_F(DrawExtentEstimatorTest, ClippedDrawsAreBoundByTheViewport) {
  auto shader = AluShader({ExportConstant(62, 0)});
  regs_[graphics::PA_CL_CLIP_CNTL] = 0;
  regs_[graphics::PA_SU_VTX_CNTL] = 0;
  regs_.set_f32(graphics::PA_CL_VPORT_YOFFSET, 100.0f);
  regs_.set_f32(graphics::PA_CL_VPORT_YSCALE, -200.0f);
  SetScissor(1280, 720);
  EXPECT_EQ(Estimate(*shader), 300u);  // 0.5 + 100 + 200
  SetScissor(1280, 250);
  EXPECT_EQ(Estimate(*shader), 250u);
  regs_[graphics::PA_SU_SC_MODE_CNTL] = 1u << 16;
  // The offset is a signed 15-bit field, hence the mask. It moves 300.5 to -99.5, which must
  // become 0 and not wrap to a huge unsigned line.
  regs_[graphics::PA_SC_WINDOW_OFFSET] = std::uint32_t(-400 & 0x7FFF) << 16;
  SetScissor(1280, 720);
  EXPECT_EQ(Estimate(*shader), 0u) << "a draw above the target";
}

TEST_F(DrawExtentEstimatorTest, UnclippedDrawsRunTheShaderOnlyWithoutAScissorLimit) {
  // y 0.499: 180.36, 180 at 1x, 181 with MSAA's half pixel.
  SetConstant(0, 0, 0.499f, 0, 1);
  auto shader = AluShader({ExportConstant(62, 0)});
  EXPECT_EQ(Estimate(*shader), 180u);
  EXPECT_TRUE(estimator_.last_estimate_read_vertices());
  regs_[graphics::RB_SURFACE_INFO] = 2u << 16;  // 4x MSAA: half a pixel lower
  EXPECT_EQ(Estimate(*shader), 181u);
  regs_[graphics::RB_SURFACE_INFO] = 0;

  SetScissor(8192, 720);
  EXPECT_EQ(Estimate(*shader), 720u);
  EXPECT_FALSE(estimator_.last_estimate_read_vertices()) << "bound by the scissor alone";
  SetScissor(1280, 8192);
  EXPECT_EQ(Estimate(*shader), 8192u) << "a scissor right edge also stops the run";
  {
    // Allows the run despite a scissor limit; the vertices end at 180, above the scissor's 720,
    // and decide the result. The block's end restores the setting for the checks that follow.
    qel::test::ScopedSetting with_scissor("execute_unclipped_draw_vs_on_cpu_with_scissor", "true");
    SetScissor(1280, 720);
    EXPECT_EQ(Estimate(*shader), 180u);
  }
  SetScissor(8192, 8192);
  qel::test::ScopedSetting off("execute_unclipped_draw_vs_on_cpu", "false");
  EXPECT_EQ(Estimate(*shader), 8192u);
  EXPECT_FALSE(estimator_.last_estimate_read_vertices());
  // The setting governs EstimateMaxY alone; asked directly, the vertex estimate still gives 180.
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), 180u);
}

TEST_F(DrawExtentEstimatorTest, KilledAndPositionlessVerticesAreSkipped) {
  SetConstant(0, 0, 0.5f, 0, 1);
  struct Case {
    const char* name;
    float kill;
    std::uint32_t expected;
  };
  const Case cases[] = {{"-0 keeps the vertex", -0.0f, 180}, {"1 kills it", 1.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kill value sits in z, the component that mask 0b0100 exports. -0.0 has a nonzero bit
    // pattern but equals zero, so the comparison has to be made as a float.
    SetConstant(1, 0, 0, c.kill, 0);
    auto shader = AluShader({ExportConstant(62, 0), ExportConstant(63, 1, 0b0100)});
    EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), c.expected);
  }
  // Only x and y are exported. Without w the position cannot be divided, so the vertex is skipped
  // and the estimate stays 0 until bit 8 makes w unnecessary.
  auto no_w = AluShader({ExportConstant(62, 0, 0b0011)});
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*no_w), 0u);
  regs_[graphics::PA_CL_VTE_CNTL] |= 1u << 8;  // already divided by w
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*no_w), 180u);
  regs_[graphics::VGT_DRAW_INITIATOR] &= 0xFFFF;
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*no_w), 0u) << "no indices";
}

TEST_F(DrawExtentEstimatorTest, PointSizesWidenPointLists) {
  SetConstant(0, 0, 0.5f, 0, 1);
  regs_[graphics::VGT_DRAW_INITIATOR] = 1 | (2u << 6) | (1u << 16);  // one point
  // The registers hold half sizes in sixteenths of a pixel, while a shader exports the full size.
  regs_[graphics::PA_SU_POINT_SIZE] = 16 * 6;                        // half size 6
  regs_[graphics::PA_SU_POINT_MINMAX] = 8 * 2 | ((8 * 40) << 16);    // 2 to 40
  auto default_size = AluShader({ExportConstant(62, 0)});
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*default_size), 186u);
  for (auto [size, expected] : {std::pair{100.0f, 200u}, {-5.0f, 181u}, {10.0f, 185u}}) {
    SCOPED_TRACE(size);
    SetConstant(1, size, 0, 0, 0);
    auto exported = AluShader({ExportConstant(62, 0), ExportConstant(63, 1, 0b0001)});
    EXPECT_EQ(estimator_.EstimateVertexMaxY(*exported), expected);
  }
}

TEST_F(DrawExtentEstimatorTest, IndexedDrawsReadTheGuestIndices) {
  // Scale 1, offset 0 and no division by w make the line equal to the vertex index, so the result
  // names the highest index used.
  regs_[graphics::PA_CL_VTE_CNTL] = (1u << 2) | (1u << 3) | (1u << 8);
  regs_.set_f32(graphics::PA_CL_VPORT_YSCALE, 1.0f);
  regs_.set_f32(graphics::PA_CL_VPORT_YOFFSET, 0.0f);
  auto shader = AluShader({ExportIndexAsPosition()});
  // Big-endian 16-bit indices: 8-in-16, and 8-in-32 read as 8-in-16.
  for (std::uint32_t endian : {1u, 2u}) {
    SCOPED_TRACE(endian);
    IndexedDraw16({5, 300, 7}, endian);
    EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), 300u);
  }
  // A reset index is no vertex; the offset and the index limits apply.
  regs_[graphics::PA_SU_SC_MODE_CNTL] = 1u << 21;
  // The reset value is compared before the offset is added: with offset 10 the answer is 7 + 10 =
  // 17, not 310. The limit then clamps 15 and 17 to 12 and drops neither.
  regs_[graphics::VGT_MULTI_PRIM_IB_RESET_INDX] = 300;
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), 7u);
  regs_[graphics::VGT_INDX_OFFSET] = 10;
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), 17u);
  regs_[graphics::VGT_MAX_VTX_INDX] = 12;
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), 12u);

  // Indices that would run past the physical memory are not read.
  regs_[graphics::VGT_DMA_BASE] = 0x1FFFFFFC;
  // Three indices need 6 bytes and only 4 are left before 0x20000000.
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), DrawExtentEstimator::kMaxY);
}

TEST_F(DrawExtentEstimatorTest, DrawsThatCannotBeExaminedGiveTheMaximum) {
  SetConstant(0, 0, 0.5f, 0, 1);
  auto shader = AluShader({ExportConstant(62, 0)});
  // A texture fetch whose result the position uses.
  build::TextureFetch fetch;
  fetch.dest = 1;
  build::Alu position;
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {build::AluOperand::Register(1), build::AluOperand::Register(1)};
  build::Program textured;
  textured.Add(build::Exec(
      {.first_instruction = 0, .count = 2, .sequence = build::Sequence({Slot::kFetch, Slot::kAlu})},
      true));
  textured.AddInstruction(fetch.Encode());
  textured.AddInstruction(position.Encode());
  auto textured_shader = qel::test::MakeAnalyzedShader(textured.Build());
  ASSERT_TRUE(textured_shader->uses_texture_fetch_instruction_results());
  EXPECT_EQ(Estimate(*textured_shader), 8192u);
  SetScissor(8192, 16000);
  EXPECT_EQ(Estimate(*textured_shader), 8192u) << "before the scissor limit";

  build::Program forever;
  // The jump targets itself, so the estimator has to stop on its own and answer with the maximum.
  forever.Add(build::Jump({.target = 0}));
  auto endless = qel::test::MakeAnalyzedShader(forever.Build());
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*endless), DrawExtentEstimator::kMaxY);

  regs_[graphics::VGT_DRAW_INITIATOR] = 4 | (1u << 6) | (3u << 16);  // immediate
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), DrawExtentEstimator::kMaxY);
  regs_[graphics::VGT_DRAW_INITIATOR] = 17 | (2u << 6) | (1u << 8) | (3u << 16);
  regs_[graphics::VGT_OUTPUT_PATH_CNTL] = 1;  // tessellated
  EXPECT_EQ(estimator_.EstimateVertexMaxY(*shader), DrawExtentEstimator::kMaxY);
}

}  // namespace
