/*
 * Runs raw x86-64 instruction bytes through MMIOHandler::TryDecodeLoadStore and compares the
 * result with a hand-written table. A row holds the bytes, whether the decoder must accept them
 * and, if so, the fields it must report; one loop pads the bytes, decodes them and compares field
 * by field. The bytes are only read as data and never executed, so no handler is installed and no
 * memory faults.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel/memory/mmio_handler.h"

namespace {

using qel::runtime::MMIOHandler;

// Rows are filled by position, so the member order is part of the table format and trailing
// members left out take the defaults here. The r15d row reads as length 4, load, no swap, value
// register 15, base 13, no index (false, 0), displacement 0x10.
struct DecodeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool decodable;
  std::size_t length = 0;
  bool is_load = false;
  bool byte_swap = false;
  // Register numbers include the REX extension bit: 44 8B 01 has 0 in the ModRM reg field, and
  // REX.R adds 8, giving r8d.
  std::uint8_t value_reg = 0;
  std::uint8_t base_reg = 0;
  // A SIB byte does not imply an index. In 8B 04 24 the index field is 4, which means none, so
  // [rsp] expects false here.
  bool has_index = false;
  std::uint8_t index_reg = 0;
  // Signed, because both encodings are sign-extended: the single byte F8 gives -8 and the four
  // bytes 00 FF FF FF give -0x100.
  std::int64_t displacement = 0;
  bool is_constant = false;
  // The immediate as a little-endian number: EF BE AD DE is expected as 0xDEADBEEF, with no swap
  // to guest order at this stage.
  std::uint32_t constant = 0;
};

TEST(MMIODecoder, DecodesTheEmulatedMovesAndRefusesTheRest) {
  const DecodeCase cases[] = {
      {"mov eax,[rcx]", {0x8B, 0x01}, true, 2, true, false, 0, 1},
      {"mov [rcx],eax", {0x89, 0x01}, true, 2, false, false, 0, 1},
      {"mov [rdi],edx", {0x89, 0x17}, true, 2, false, false, 2, 7},
      // The W bit is ignored: a 64-bit move is emulated as 32 bits wide.
      {"mov rax,[rcx]", {0x48, 0x8B, 0x01}, true, 3, true, false, 0, 1},
      {"mov [rcx],rax", {0x48, 0x89, 0x01}, true, 3, false, false, 0, 1},
      {"mov r8d,[rcx]", {0x44, 0x8B, 0x01}, true, 3, true, false, 8, 1},
      {"mov eax,[r8]", {0x41, 0x8B, 0x00}, true, 3, true, false, 0, 8},
      {"mov r15d,[r13+0x10]", {0x45, 0x8B, 0x7D, 0x10}, true, 4, true, false, 15, 13, false, 0, 0x10},
      {"mov eax,[rcx+8]", {0x8B, 0x41, 0x08}, true, 3, true, false, 0, 1, false, 0, 8},
      {"mov eax,[rcx-8]", {0x8B, 0x41, 0xF8}, true, 3, true, false, 0, 1, false, 0, -8},
      {"mov eax,[rbp+8]", {0x8B, 0x45, 0x08}, true, 3, true, false, 0, 5, false, 0, 8},
      {"mov eax,[rcx+0x12345678]",
       {0x8B, 0x81, 0x78, 0x56, 0x34, 0x12}, true, 6, true, false, 0, 1, false, 0, 0x12345678},
      {"mov eax,[rcx-0x100]",
       {0x8B, 0x81, 0x00, 0xFF, 0xFF, 0xFF}, true, 6, true, false, 0, 1, false, 0, -0x100},
      {"mov eax,[rcx+rdx]", {0x8B, 0x04, 0x11}, true, 3, true, false, 0, 1, true, 2},
      {"mov eax,[rcx+r9]", {0x42, 0x8B, 0x04, 0x09}, true, 4, true, false, 0, 1, true, 9},
      {"mov eax,[rsp]", {0x8B, 0x04, 0x24}, true, 3, true, false, 0, 4},
      {"mov eax,[r12+8]", {0x41, 0x8B, 0x44, 0x24, 0x08}, true, 5, true, false, 0, 12, false, 0, 8},
      {"mov dword [rcx+8],0x12345678",
       {0xC7, 0x41, 0x08, 0x78, 0x56, 0x34, 0x12}, true, 7, false, false, 0, 1, false, 0, 8, true,
       0x12345678},
      {"mov dword [rcx],0xDEADBEEF",
       {0xC7, 0x01, 0xEF, 0xBE, 0xAD, 0xDE}, true, 6, false, false, 0, 1, false, 0, 0, true,
       0xDEADBEEF},
      {"movbe eax,[rcx]", {0x0F, 0x38, 0xF0, 0x01}, true, 4, true, true, 0, 1},
      {"movbe [rcx],eax", {0x0F, 0x38, 0xF1, 0x01}, true, 4, false, true, 0, 1},
      {"movbe [rcx+0x10],r8d",
       {0x44, 0x0F, 0x38, 0xF1, 0x41, 0x10}, true, 6, false, true, 8, 1, false, 0, 0x10},
      // Refused: RIP-relative operands, a SIB base of 5, and every move that
      // is not 32 bits wide or not one of the five opcodes.
      {"mov eax,[rip+0]", {0x8B, 0x05, 0x00, 0x00, 0x00, 0x00}, false},
      {"mov [rip+0],eax", {0x89, 0x05, 0x00, 0x00, 0x00, 0x00}, false},
      {"mov eax,[disp32] (SIB base 5)", {0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00}, false},
      {"mov eax,[rbp+rcx] (SIB base 5)", {0x8B, 0x44, 0x0D, 0x08}, false},
      {"mov ax,[rcx]", {0x66, 0x8B, 0x01}, false},
      {"mov [rcx],ax", {0x66, 0x89, 0x01}, false},
      {"mov al,[rcx]", {0x8A, 0x01}, false},
      {"mov [rcx],al", {0x88, 0x01}, false},
      {"mov byte [rcx],1", {0xC6, 0x01, 0x01}, false},
      {"movzx eax,byte [rcx]", {0x0F, 0xB6, 0x01}, false},
      {"movbe ax,[rcx]", {0x66, 0x0F, 0x38, 0xF0, 0x01}, false},
      {"crc32 (0F 38 F2)", {0x0F, 0x38, 0xF2, 0x01}, false},
      {"movdqu xmm0,[rcx]", {0xF3, 0x0F, 0x6F, 0x01}, false},
      {"lock add [rcx],eax", {0xF0, 0x01, 0x01}, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = c.bytes;
    bytes.resize(16, 0x90);  // the decoder may look past a short instruction
    MMIOHandler::DecodedLoadStore decoded;
    ASSERT_EQ(MMIOHandler::TryDecodeLoadStore(bytes.data(), decoded), c.decodable);
    // Refused rows carry no expected fields, so the contents of decoded are not looked at after a
    // refusal.
    if (!c.decodable) continue;
    EXPECT_EQ(decoded.length, c.length);
    EXPECT_EQ(decoded.is_load, c.is_load);
    EXPECT_EQ(decoded.byte_swap, c.byte_swap);
    EXPECT_EQ(decoded.value_reg, c.value_reg);
    EXPECT_TRUE(decoded.mem_has_base);
    EXPECT_EQ(decoded.mem_base_reg, c.base_reg);
    EXPECT_EQ(decoded.mem_has_index, c.has_index);
    // Without an index the register, size and scale are not compared, so the decoder may leave
    // them at any value.
    if (c.has_index) {
      EXPECT_EQ(decoded.mem_index_reg, c.index_reg);
      EXPECT_EQ(decoded.mem_index_size, 8);
      // Both indexed rows have SIB bytes (0x11 and 0x09) whose top two bits are zero, hence scale
      // 1. A row with a scaled index would need its own column.
      EXPECT_EQ(decoded.mem_scale, 1);
    }
    EXPECT_EQ(decoded.mem_displacement, c.displacement);
    EXPECT_EQ(decoded.is_constant, c.is_constant);
    // Checked for register moves too, so the decoder has to leave the constant at 0 when there is
    // no immediate.
    EXPECT_EQ(decoded.constant, c.constant);
  }
}

}  // namespace
