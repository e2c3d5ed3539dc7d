// The DXBC vertex fetch translation's code: which words it loads and how,
// what a fetch of constants alone emits, and the container it leaves; and
// the container of a vertex shader that exports to memory. The fetched and
// exported values themselves are checked on lavapipe (dxbc_translator_run).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace xenos = graphics::xenos;
using F = xenos::VertexFormat;

constexpr std::uint32_t kOpIAdd = 30, kOpLdRaw = 165, kOpMov = 54, kOpIf = 31, kOpIMAd = 35;
constexpr std::uint32_t kOperandTemp = 0, kOperandImmediate32 = 4;

ucode::VertexFetch Fetch(F format, const char* swizzle, bool mini = false) {
  ucode::VertexFetch fetch;
  fetch.format = std::uint32_t(format);
  fetch.dest_swizzle = ucode::FetchDestSwizzle(swizzle);
  fetch.stride = 4;
  fetch.dest = 1;
  fetch.mini = mini;
  return fetch;
}

// One exec of the fetches (in order), then an export of r1 to interpolator
// 0 so the result is used.
ucode::Program FetchProgram(const std::vector<ucode::VertexFetch>& fetches) {
  ucode::Program program;
  std::vector<ucode::Slot> slots(fetches.size(), ucode::Slot::kFetch);
  slots.push_back(ucode::Slot::kAlu);
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    sequence |= std::uint32_t(slots[i]) << (2 * i);
  }
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = std::uint32_t(slots.size()),
                           .sequence = sequence},
                          true));
  for (const ucode::VertexFetch& fetch : fetches) {
    program.AddInstruction(fetch.Encode());
  }
  ucode::Alu pass;
  pass.vector_opcode = 2;
  pass.is_export = true;
  pass.vector_dest = 0;
  pass.vector_mask = 0b1111;
  pass.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
              ucode::AluOperand::Register(1)};
  program.AddInstruction(pass.Encode());
  return program;
}

DxbcTranslated TranslateFetches(const std::vector<ucode::VertexFetch>& fetches) {
  ProbeTranslator t;
  t.translate_alu = true;
  return TranslateDxbc(t, xenos::ShaderType::kVertex, FetchProgram(fetches),
                       VertexKey{.interpolator_mask = 0x1}.value());
}

std::vector<DxbcInstruction> Of(const std::vector<DxbcInstruction>& code, std::uint32_t opcode) {
  std::vector<DxbcInstruction> found;
  std::copy_if(code.begin(), code.end(), std::back_inserter(found),
               [opcode](const DxbcInstruction& i) { return i.opcode == opcode; });
  return found;
}

// The immediate second source of each iadd.
std::vector<std::uint32_t> IAddImmediates(const std::vector<DxbcInstruction>& code) {
  std::vector<std::uint32_t> values;
  for (const DxbcInstruction& i : Of(code, kOpIAdd)) {
    std::vector<DxbcOperand> operands = OperandsOf(i);
    if (operands.size() == 3 && operands[2].type == kOperandImmediate32) {
      values.push_back(operands[2].immediate[0]);
    }
  }
  return values;
}

TEST(DxbcTranslatorVertexFetch, ConstantsOnlyLoadNothing) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  DxbcTranslated plain = TranslateFetches({Fetch(F::k_32_32_32_32_FLOAT, "xyzw")});
  DxbcTranslated constants = TranslateFetches({Fetch(F::k_32_32_32_32_FLOAT, "0101")});
  ASSERT_TRUE(plain.valid);
  ASSERT_TRUE(constants.valid);
  EXPECT_EQ(Of(plain.Code(), kOpLdRaw).size(), 2u);
  EXPECT_TRUE(Of(constants.Code(), kOpLdRaw).empty());
  // A mini fetch of constants after it: nothing but the store of zeros
  // (one mov into r1 and its swizzled constants).
  DxbcTranslated with_mini = TranslateFetches(
      {Fetch(F::k_32_32_32_32_FLOAT, "0101"), Fetch(F::k_32_32_32_32_FLOAT, "0101", true)});
  ASSERT_TRUE(with_mini.valid);
  std::vector<std::uint32_t> a = OpcodesOf(constants.Code());
  std::vector<std::uint32_t> b = OpcodesOf(with_mini.Code());
  ASSERT_GT(b.size(), a.size());
  std::vector<std::uint32_t> added;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  for (std::uint32_t opcode : added) {
    EXPECT_EQ(opcode, kOpMov);
  }
  EXPECT_TRUE(Of(with_mini.Code(), kOpLdRaw).empty());
  EXPECT_EQ(Of(with_mini.Code(), kOpIMAd).size(), Of(constants.Code(), kOpIMAd).size());
  EXPECT_TRUE(DxbcConvertsToValidSpirv(with_mini.container));
}

TEST(DxbcTranslatorVertexFetch, OnlyTheNeededWordsAreLoaded) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Case {
    std::string name;
    F format;
    const char* swizzle;
    std::int32_t offset;
    // Per branch (SRV, then UAV).
    std::size_t loads;
    // The dword steps of the address: word f's offset, once, then between
    // runs in each branch.
    std::vector<std::uint32_t> steps;
    // A run moved through a temporary into these components.
    std::uint32_t moved_mask;
  };
  const std::vector<Case> cases = {
      {"32_32_32_32_FLOAT x and z", F::k_32_32_32_32_FLOAT, "x_z_", 0, 2, {2, 2}, 0},
      {"32_32_32_32_FLOAT y and z", F::k_32_32_32_32_FLOAT, "_yz_", 0, 1, {1}, 0b0110},
      {"32_32_32_32_FLOAT all", F::k_32_32_32_32_FLOAT, "xyzw", 0, 1, {}, 0},
      {"16_16_16_16 z and w, offset 3", F::k_16_16_16_16, "__zw", 3, 1, {4}, 0},
      {"8_8_8_8 w, offset 2", F::k_8_8_8_8, "___w", 2, 1, {2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::VertexFetch fetch = Fetch(c.format, c.swizzle);
    fetch.offset = c.offset;
    DxbcTranslated shader = TranslateFetches({fetch});
    ASSERT_TRUE(shader.valid);
    std::vector<DxbcInstruction> code = shader.Code();
    std::vector<DxbcInstruction> loads = Of(code, kOpLdRaw);
    EXPECT_EQ(loads.size(), 2 * c.loads);
    EXPECT_EQ(IAddImmediates(code), c.steps);
    // Every load writes a temporary; with a moved run, from x on.
    for (const DxbcInstruction& load : loads) {
      std::vector<DxbcOperand> operands;
      ASSERT_TRUE(DecodeDxbcOperands(load, operands));
      EXPECT_EQ(operands[0].type, kOperandTemp);
    }
    if (c.moved_mask) {
      // The run's mov: .yz from .xxy of the temporary.
      std::size_t moves = 0;
      for (const DxbcInstruction& mov : Of(code, kOpMov)) {
        std::vector<DxbcOperand> operands = OperandsOf(mov);
        if (operands.size() == 2 && operands[0].selection == c.moved_mask &&
            operands[1].type == kOperandTemp && (operands[1].Swizzle() & 0x3C) == 0x10) {
          ++moves;
        }
      }
      EXPECT_EQ(moves, 2u);
    }
    EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
  }
}

TEST(DxbcTranslatorVertexFetch, SourceChosenAtRunTimeAndUAVsFlagged) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  DxbcTranslated shader = TranslateFetches({Fetch(F::k_32_FLOAT, "x000")});
  ASSERT_TRUE(shader.valid);
  std::vector<DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(ScanDxbcDescriptors(shader.container, descriptors));
  bool srv = false, uav = false, fetch_constants = false;
  for (const DxbcScannedDescriptor& d : descriptors) {
    srv |= d.type == 0 && d.register_index == 0;
    uav |= d.type == 1 && d.register_index == 0;
    fetch_constants |= d.type == 2 && d.register_index == 3;
  }
  EXPECT_TRUE(srv);
  EXPECT_TRUE(uav);
  EXPECT_TRUE(fetch_constants);
  // A vertex shader with a UAV needs UAVs at every stage.
  std::span<const std::uint32_t> sfi0 = shader.Chunk(graphics::dxbc::kChunkSFI0);
  ASSERT_EQ(sfi0.size(), 2u);
  EXPECT_EQ(sfi0[0] & 0x4, 0x4u);
  // The choice is an if on pl_flags: at least one more if than a shader
  // without the fetch.
  ProbeTranslator t;
  t.translate_alu = true;
  DxbcTranslated without = TranslateDxbc(t, xenos::ShaderType::kVertex, FetchProgram({}),
                                         VertexKey{.interpolator_mask = 0x1}.value());
  ASSERT_TRUE(without.valid);
  EXPECT_GT(Of(shader.Code(), kOpIf).size(), Of(without.Code(), kOpIf).size());
}

TEST(DxbcTranslatorMemExport, VertexShaderExportsThroughTheUAV) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  constexpr std::uint32_t kOpStoreRaw = 166, kOpAtomicAnd = 169, kOpAtomicOr = 170;
  ProbeTranslator t;
  t.translate_alu = true;
  DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex, ProgramOf(MemExport(0)),
                                        VertexKey{}.value());
  ASSERT_TRUE(shader.valid);
  std::vector<DxbcInstruction> code = shader.Code();
  // Whole dwords are stored, smaller elements and-ed and or-ed in; an
  // element of 2 or 4 dwords crossing the end of memory dword by dword.
  EXPECT_EQ(Of(code, kOpStoreRaw).size(), 1u + (1 + 2) + (1 + 4));
  EXPECT_EQ(Of(code, kOpAtomicAnd).size(), 2u);
  EXPECT_EQ(Of(code, kOpAtomicOr).size(), 2u);
  std::span<const std::uint32_t> sfi0 = shader.Chunk(graphics::dxbc::kChunkSFI0);
  ASSERT_EQ(sfi0.size(), 2u);
  EXPECT_EQ(sfi0[0] & 0x4, 0x4u);
  EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
  // eA alone, no eM: nothing to export.
  ProbeTranslator t2;
  t2.translate_alu = true;
  DxbcTranslated address_only = TranslateDxbc(t2, xenos::ShaderType::kVertex,
                                              ProgramOf({MemExport(0)[0]}), VertexKey{}.value());
  ASSERT_TRUE(address_only.valid);
  EXPECT_TRUE(Of(address_only.Code(), kOpStoreRaw).empty());
  EXPECT_TRUE(Of(address_only.Code(), kOpAtomicOr).empty());
}

}  // namespace
}  // namespace qel::test
