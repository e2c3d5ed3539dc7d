// The PM4 packet disassembler: the cases of its tables, the length check of
// recorded streams, and every kind of packet the test-support builder
// writes, decoded back to what the builder meant.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/graphics/packet_disassembler.h"
#include "qel_test/pm4_builder.h"

namespace {

using qel::graphics::PacketAction;
using qel::graphics::PacketCategory;
using qel::graphics::PacketDisassembler;
using qel::graphics::PacketInfo;
using qel::test::Pm4Builder;
namespace pm4 = qel::test::pm4;

// Big-endian dwords, as packets lie in guest memory.
std::vector<std::uint8_t> Stream(std::initializer_list<std::uint32_t> dwords) {
  // Sized in full beforehand, because the loop stores through a raw pointer and cannot grow the
  // vector.
  std::vector<std::uint8_t> bytes(dwords.size() * 4);
  std::size_t i = 0;
  // The store fixes the byte order whatever the host's: 0x00012000 becomes the bytes 00 01 20 00.
  // The index steps on after use, so dword 0 lands at byte 0 and dword 1 at byte 4.
  for (std::uint32_t dword : dwords) qel::StoreBigEndian<std::uint32_t>(bytes.data() + 4 * i++, dword);
  return bytes;
}

// Shorthand for the expected entries. The index is a register number, not a byte address, so
// neighbouring registers differ by 1.
PacketAction Write(std::uint32_t index, std::uint32_t value) {
  return PacketAction::RegisterWrite(index, value);
}

TEST(PacketDisassembler, CasesOfTheTables) {
  // One packet and all that must be reported for it. A row whose result is false still expects a
  // type name, a category and a length.
  struct Row {
    const char* name;
    std::vector<std::uint8_t> packet;
    // False for an opcode without a table entry (0x12) and for SET_CONSTANT with type 7.
    // LOAD_ALU_CONSTANT with type 5 behaves differently: it is accepted and yields no writes.
    bool result;
    const char* type_name;
    PacketCategory category;
    // The whole packet in dwords, header included. Bits 16 to 29 of a type 0 or type 3 header hold
    // the payload length less one: the swap header 0xC0036400 has 3 there, so four payload dwords
    // follow and the count is 5. Type 1 has two values and counts 3; type 2 is a lone header and
    // counts 1.
    std::uint32_t count;
    // Bit 0 of a type 3 header: 0xC0012201 is opcode 0x22 with that bit set.
    bool predicated;
    // Compared in order and in full. SET_CONSTANT adds its offset to a base chosen by the type:
    // 0x00010006 is type 1, offset 6, so the writes start at 0x4800 + 6 = 0x4806. Type 7 has no
    // base, and its write is expected at the bare offset 6 even though the result is false.
    std::vector<PacketAction> actions;
  };
  // The top two bits of a header select the packet type. Type 0 header 0x00012000 writes registers
  // 0x2000 and 0x2001, while bit 15, set in 0x0001A000, sends both values to 0x2000. Type 1 packs
  // two 11-bit register numbers, and the low one is written first. LOAD_ALU_CONSTANT carries an
  // address instead of values, so its writes are expected with the filler 0xDEADBEEF: type 2,
  // offset 3 and size 2 give 0x4903 and 0x4904, and size 0 gives none.
  const Row rows[] = {
      {"type 0, two registers", Stream({0x00012000, 5, 6}), true, "PM4_TYPE0",
       PacketCategory::kGeneric, 3, false, {Write(0x2000, 5), Write(0x2001, 6)}},
      {"type 0, one register", Stream({0x0001A000, 5, 6}), true, "PM4_TYPE0",
       PacketCategory::kGeneric, 3, false, {Write(0x2000, 5), Write(0x2000, 6)}},
      {"type 1", Stream({0x40000000 | (0x123 << 11) | 0x456, 7, 8}), true, "PM4_TYPE1",
       PacketCategory::kGeneric, 3, false, {Write(0x456, 7), Write(0x123, 8)}},
      {"type 2", Stream({0x80000000}), true, "PM4_TYPE2", PacketCategory::kGeneric, 1, false, {}},
      {"swap", Stream({0xC0036400, 0x53574150, 0x1000, 1280, 720}), true, "PM4_PL_SWAP",
       PacketCategory::kSwap, 5, false, {}},
      {"predicated draw", Stream({0xC0012201, 0, 0x00030084}), true, "PM4_DRAW_INDX",
       PacketCategory::kDraw, 3, true, {}},
      {"unknown opcode 0x12", Stream({0xC0001200, 0}), false, "PM4_TYPE3_UNKNOWN",
       PacketCategory::kGeneric, 2, false, {}},
      {"SET_CONSTANT fetch offset 6", Stream({0xC0022D00, 0x00010006, 0xA, 0xB}), true,
       "PM4_SET_CONSTANT", PacketCategory::kGeneric, 4, false,
       {Write(0x4806, 0xA), Write(0x4807, 0xB)}},
      {"SET_CONSTANT type 7", Stream({0xC0012D00, 0x00070006, 0xA}), false, "PM4_SET_CONSTANT",
       PacketCategory::kGeneric, 3, false, {Write(6, 0xA)}},
      {"LOAD_ALU_CONSTANT of size 0", Stream({0xC0022F00, 0x1000, 0x00000004, 0}), true,
       "PM4_LOAD_ALU_CONSTANT", PacketCategory::kGeneric, 4, false, {}},
      {"LOAD_ALU_CONSTANT of 2 booleans", Stream({0xC0022F00, 0x1000, 0x00020003, 2}), true,
       "PM4_LOAD_ALU_CONSTANT", PacketCategory::kGeneric, 4, false,
       {Write(0x4903, 0xDEADBEEF), Write(0x4904, 0xDEADBEEF)}},
      {"LOAD_ALU_CONSTANT of type 5", Stream({0xC0022F00, 0x1000, 0x00050003, 2}), true,
       "PM4_LOAD_ALU_CONSTANT", PacketCategory::kGeneric, 4, false, {}},
      {"SET_CONSTANT2", Stream({0xC0025500, 0x00012100, 1, 2}), true, "PM4_SET_CONSTANT2",
       PacketCategory::kGeneric, 4, false, {Write(0x2100, 1), Write(0x2101, 2)}},
      {"bin mask", Stream({0xC0006000, 0xF0F0F0F0}), true, "PM4_SET_BIN_MASK_LO",
       PacketCategory::kGeneric, 2, false, {PacketAction::SetBinMask(0xF0F0F0F0)}},
      {"bin select", Stream({0xC0006200, 3}), true, "PM4_SET_BIN_SELECT_LO",
       PacketCategory::kGeneric, 2, false, {PacketAction::SetBinSelect(3)}},
      {"indirect buffer 0x37", Stream({0xC0013700, 0x1000, 4}), true, "PM4_INDIRECT_BUFFER",
       PacketCategory::kGeneric, 3, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh for each row: decoding appends to the actions, so those of earlier rows would
    // otherwise remain and break the comparison.
    PacketInfo info;
    EXPECT_EQ(PacketDisassembler::DisasmPacket(row.packet.data(), &info), row.result);
    // Fatal because the next lines dereference the pointer. A null here ends the whole test, so
    // the rows after it do not run.
    ASSERT_NE(info.type_info, nullptr);
    EXPECT_STREQ(info.type_info->name, row.type_name);
    EXPECT_EQ(info.type_info->category, row.category);
    // This lookup takes the packet alone, without a PacketInfo, so it is checked separately to
    // keep it in agreement with the full decode.
    EXPECT_EQ(PacketDisassembler::GetPacketCategory(row.packet.data()), row.category);
    EXPECT_EQ(info.count, row.count);
    EXPECT_EQ(info.predicated, row.predicated);
    EXPECT_EQ(info.actions, row.actions);
  }
}

TEST(PacketDisassembler, ActionsAreAppended) {
  // A length field of 0 still means one value, so this packet writes 9 to register 0x2000.
  const auto packet = Stream({0x00002000, 9});
  PacketInfo info;
  ASSERT_TRUE(PacketDisassembler::DisasmPacket(packet.data(), &info));
  // The same info goes in again: a caller that reuses one must clear the actions itself, or it
  // also sees those of the earlier packet.
  ASSERT_TRUE(PacketDisassembler::DisasmPacket(packet.data(), &info));
  EXPECT_EQ(info.actions, (std::vector<PacketAction>{Write(0x2000, 9), Write(0x2000, 9)}));
}

TEST(PacketDisassembler, RecordedStreamsAreNotReadPastTheirEnd) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> packet;
    // How many dwords may be read, given apart from the vector's size: the row with nothing
    // available does hold a header, but offers 0 dwords, so even that header is out of bounds.
    std::uint32_t available;
    bool result;
  };
  // The length announced by the header is held against what is available: 0x00032000 needs 1 + 4 =
  // 5 dwords and 0xC0052D00 needs 1 + 6 = 7, yet each is offered 3. The last row is another case:
  // 0xC0002F00 announces 2 dwords and has both, but the type, offset and size that
  // LOAD_ALU_CONSTANT reads would lie beyond them.
  const Row rows[] = {
      {"type 0 whose values are cut off", Stream({0x00032000, 1, 2}), 3, false},
      {"type 0, complete", Stream({0x00012000, 1, 2}), 3, true},
      {"type 1 cut off", Stream({0x40000000, 1}), 2, false},
      {"type 3 cut off", Stream({0xC0052D00, 0x00010006, 1}), 3, false},
      {"type 2", Stream({0x80000000}), 1, true},
      {"nothing available", Stream({0x80000000}), 0, false},
      {"LOAD_ALU_CONSTANT without its fields", Stream({0xC0002F00, 0x1000}), 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PacketInfo info;
    EXPECT_EQ(PacketDisassembler::DisasmPacket(row.packet.data(), row.available, &info),
              row.result);
    // A refused packet must not leave partial writes: the cut-off type 0 row has the values 1 and
    // 2 at hand, and neither may be reported.
    if (!row.result) {
      EXPECT_TRUE(info.actions.empty());
    }
  }
}

// Each builder kind, decoded: the packet's length is what the builder wrote.
TEST(PacketDisassembler, EveryBuilderKindDecodesToWhatTheBuilderMeant) {
  struct Row {
    const char* name;
    // Called in the loop below with a new builder, so each packet starts at the beginning of its
    // block.
    std::function<void(Pm4Builder&)> build;
    // Opcodes the disassembler does not recognise, such as those of VIZ_QUERY and MEM_WRITE, are
    // pinned as PM4_TYPE3_UNKNOWN with a false result; teaching it one of them means changing that
    // row.
    const char* type_name;
    bool predicated;
    std::vector<PacketAction> actions;
    // Last and defaulted, so only the rows for unrecognised opcodes need to spell out false.
    bool result = true;
  };
  // Lambdas below capture these arrays by reference and run only in the loop, so the arrays must
  // live in the same scope as the rows.
  const std::uint32_t values[] = {0x11, 0x22, 0x33};
  const std::uint32_t ucode[] = {1, 2, 3, 4, 5, 6};
  // Each constant type has its own register base: ALU offset 8 gives 0x4008, fetch 2 gives 0x4802,
  // loop 1 gives 0x4909 and registers 0x81 gives 0x2081. SET_CONSTANT2 and SET_SHADER_CONSTANTS
  // name the register directly. Of the bin packets, only the two LO forms yield actions; the HI
  // forms and opcodes 0x50 and 0x51 are recognised but report none.
  const std::vector<Row> rows = {
      {"type 0", [&](Pm4Builder& b) { b.Type0(0x2000, values); }, "PM4_TYPE0", false,
       {Write(0x2000, 0x11), Write(0x2001, 0x22), Write(0x2002, 0x33)}},
      {"type 0, one register", [&](Pm4Builder& b) { b.Type0(0x2000, values, true); },
       "PM4_TYPE0", false, {Write(0x2000, 0x11), Write(0x2000, 0x22), Write(0x2000, 0x33)}},
      {"type 1", [](Pm4Builder& b) { b.Type1(0x10, 1, 0x7FF, 2); }, "PM4_TYPE1", false,
       {Write(0x10, 1), Write(0x7FF, 2)}},
      {"type 2", [](Pm4Builder& b) { b.Type2(); }, "PM4_TYPE2", false, {}},
      {"NOP", [](Pm4Builder& b) { b.Nop(3); }, "PM4_NOP", false, {}},
      {"predicated NOP", [](Pm4Builder& b) { b.Predicated().Nop(1); }, "PM4_NOP", true, {}},
      {"ME_INIT", [&](Pm4Builder& b) { b.MeInit(values); }, "PM4_ME_INIT", false, {}},
      {"REG_RMW", [](Pm4Builder& b) { b.RegRmw(0x2000, 0xFF, 1, true); }, "PM4_REG_RMW", false,
       {}},
      {"DRAW_INDX auto", [](Pm4Builder& b) { b.DrawIndx({.index_count = 3}); }, "PM4_DRAW_INDX",
       false, {}},
      {"DRAW_INDX DMA",
       [](Pm4Builder& b) {
         // Unlike the auto row, this one passes an index address and an endianness, so the same
         // opcode is also checked in its longer form.
         b.DrawIndx({.source_select = 0, .index_32bit = true, .index_count = 6}, 0x1000, 6,
                    pm4::Endian::k8in32);
       },
       "PM4_DRAW_INDX", false, {}},
      {"DRAW_INDX_2", [](Pm4Builder& b) { b.DrawIndx2({.index_count = 4}); }, "PM4_DRAW_INDX_2",
       false, {}},
      {"VIZ_QUERY", [](Pm4Builder& b) { b.VizQuery(5, true); }, "PM4_TYPE3_UNKNOWN", false, {},
       false},
      {"WAIT_FOR_IDLE", [](Pm4Builder& b) { b.WaitForIdle(); }, "PM4_TYPE3_UNKNOWN", false, {},
       false},
      {"IM_LOAD", [](Pm4Builder& b) { b.ImLoad(1, 0x1000, 6); }, "PM4_IM_LOAD", false, {}},
      {"IM_LOAD_IMMEDIATE", [&](Pm4Builder& b) { b.ImLoadImmediate(0, ucode); },
       "PM4_IM_LOAD_IMMEDIATE", false, {}},
      {"SET_CONSTANT ALU",
       [&](Pm4Builder& b) { b.SetConstant(pm4::ConstantType::kAlu, 8, values); },
       "PM4_SET_CONSTANT", false,
       {Write(0x4008, 0x11), Write(0x4009, 0x22), Write(0x400A, 0x33)}},
      {"SET_CONSTANT loop", [](Pm4Builder& b) { b.SetConstant(pm4::ConstantType::kLoop, 1, {7}); },
       "PM4_SET_CONSTANT", false, {Write(0x4909, 7)}},
      {"SET_CONSTANT registers",
       [](Pm4Builder& b) { b.SetConstant(pm4::ConstantType::kRegisters, 0x81, {7}); },
       "PM4_SET_CONSTANT", false, {Write(0x2081, 7)}},
      {"LOAD_ALU_CONSTANT",
       [](Pm4Builder& b) { b.LoadAluConstant(0x1000, pm4::ConstantType::kFetch, 2, 2); },
       "PM4_LOAD_ALU_CONSTANT", false, {Write(0x4802, 0xDEADBEEF), Write(0x4803, 0xDEADBEEF)}},
      {"INDIRECT_BUFFER", [](Pm4Builder& b) { b.IndirectBuffer(0x1000, 8); },
       "PM4_INDIRECT_BUFFER", false, {}},
      {"INDIRECT_BUFFER prefetch", [](Pm4Builder& b) { b.IndirectBuffer(0x1000, 8, true); },
       "PM4_INDIRECT_BUFFER", false, {}},
      {"INVALIDATE_STATE", [](Pm4Builder& b) { b.InvalidateState(); }, "PM4_INVALIDATE_STATE",
       false, {}},
      {"WAIT_REG_MEM",
       [](Pm4Builder& b) { b.WaitRegMem(true, pm4::Compare::kEqual, 0x1000, 1, 0xFF, 0x100); },
       "PM4_WAIT_REG_MEM", false, {}},
      {"MEM_WRITE", [&](Pm4Builder& b) { b.MemWrite(0x1000, pm4::Endian::k8in32, values); },
       "PM4_TYPE3_UNKNOWN", false, {}, false},
      {"REG_TO_MEM", [](Pm4Builder& b) { b.RegToMem(0x2000, 0x1000, pm4::Endian::kNone); },
       "PM4_TYPE3_UNKNOWN", false, {}, false},
      {"COND_WRITE",
       [](Pm4Builder& b) { b.CondWrite(false, pm4::Compare::kAlways, 0x2000, 0, 0, true, 0x1000, 5); },
       "PM4_COND_WRITE", false, {}},
      {"EVENT_WRITE", [](Pm4Builder& b) { b.EventWrite(0x16); }, "PM4_EVENT_WRITE", false, {}},
      {"EVENT_WRITE_SHD",
       [](Pm4Builder& b) { b.EventWriteShd(0x16, 0x1000, pm4::Endian::k8in32, 0, true); },
       "PM4_EVENT_WRITE_SHD", false, {}},
      {"EVENT_WRITE_EXT", [](Pm4Builder& b) { b.EventWriteExt(0x16, 0x1000); },
       "PM4_EVENT_WRITE_EXT", false, {}},
      {"EVENT_WRITE_ZPD", [](Pm4Builder& b) { b.EventWriteZpd(0x16); }, "PM4_TYPE3_UNKNOWN",
       false, {}, false},
      {"INTERRUPT", [](Pm4Builder& b) { b.Interrupt(0x21); }, "PM4_INTERRUPT", false, {}},
      {"SET_CONSTANT2", [&](Pm4Builder& b) { b.SetConstant2(0x2100, values); },
       "PM4_SET_CONSTANT2", false, {Write(0x2100, 0x11), Write(0x2101, 0x22), Write(0x2102, 0x33)}},
      {"SET_SHADER_CONSTANTS", [&](Pm4Builder& b) { b.SetShaderConstants(0x4000, values); },
       "PM4_SET_SHADER_CONSTANTS", false,
       {Write(0x4000, 0x11), Write(0x4001, 0x22), Write(0x4002, 0x33)}},
      {"CONTEXT_UPDATE", [](Pm4Builder& b) { b.ContextUpdate(1); }, "PM4_TYPE3_UNKNOWN", false,
       {}, false},
      {"bin mask 0x50", [](Pm4Builder& b) { b.SetBinMask(0x1'00000002); }, "PM4_TYPE3_0x50",
       false, {}},
      {"bin select 0x51", [](Pm4Builder& b) { b.SetBinSelect(3); }, "PM4_TYPE3_0x51", false, {}},
      {"SET_BIN_MASK_LO", [](Pm4Builder& b) { b.SetBinMaskLo(0xF); }, "PM4_SET_BIN_MASK_LO",
       false, {PacketAction::SetBinMask(0xF)}},
      {"SET_BIN_MASK_HI", [](Pm4Builder& b) { b.SetBinMaskHi(0xF); }, "PM4_SET_BIN_MASK_HI",
       false, {}},
      {"SET_BIN_SELECT_LO", [](Pm4Builder& b) { b.SetBinSelectLo(2); }, "PM4_SET_BIN_SELECT_LO",
       false, {PacketAction::SetBinSelect(2)}},
      {"SET_BIN_SELECT_HI", [](Pm4Builder& b) { b.SetBinSelectHi(2); }, "PM4_SET_BIN_SELECT_HI",
       false, {}},
      {"swap", [](Pm4Builder& b) { b.Swap(0x1000, 1280, 720); }, "PM4_PL_SWAP", false, {}},
      {"predicated swap", [](Pm4Builder& b) { b.Predicated().Swap(0x1000, 1280, 720, {{9}}); },
       "PM4_PL_SWAP", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The vector is sized in bytes and the builder's capacity in dwords, hence the factor of 4
    // here alone.
    std::vector<std::uint8_t> block(256 * 4);
    Pm4Builder builder(block.data(), 0x1000, 256);
    row.build(builder);
    PacketInfo info;
    // Offering exactly what was written ties header to payload: if a recognised packet announces
    // more dwords than the builder wrote, it is refused as cut off. One that announces fewer is
    // caught by the count check below.
    EXPECT_EQ(PacketDisassembler::DisasmPacket(block.data(), builder.written(), &info),
              row.result);
    ASSERT_NE(info.type_info, nullptr);
    EXPECT_STREQ(info.type_info->name, row.type_name);
    // Holds for unrecognised opcodes too, so their length has to come from the header and not from
    // a table entry.
    EXPECT_EQ(info.count, builder.written());
    EXPECT_EQ(info.predicated, row.predicated);
    EXPECT_EQ(info.actions, row.actions);
  }
}

TEST(Pm4Builder, WrapsAtTheEndOfARing) {
  std::vector<std::uint8_t> block(8 * 4);
  // The ring is the block's eight dwords and writing starts at index 6, so a packet of four dwords
  // must cross the end. Without the wrap it would run past the vector.
  Pm4Builder builder(block.data(), 0x1000, 8, 6);
  // The header and three values take indices 6, 7, 0 and 1; the returned 2 is the next index to
  // write, (6 + 4) mod 8.
  EXPECT_EQ(builder.Type0(0x2000, {1, 2, 3}), 2u);
  // Three values are stored as 2 in the length field, which sits above the register number 0x2000.
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(block.data() + 6 * 4), 0x00022000u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(block.data() + 7 * 4), 1u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(block.data() + 0 * 4), 2u);
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(block.data() + 1 * 4), 3u);
  // The address wraps along with the index: 0x1000 + 2 * 4 = 0x1008, where an unwrapped index of
  // 10 would give 0x1028.
  EXPECT_EQ(builder.guest_address(), 0x1008u);
}

}  // namespace
