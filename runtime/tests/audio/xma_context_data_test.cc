// The XMA context record's fields at their bits, its byte order, the sample
// rates and the names of the decoder's registers.

#include "qel/audio/xma_context_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "qel/audio/xma_register_file.h"
#include "qel/core/byte_order.h"

namespace {

using qel::audio::XMA_CONTEXT_DATA;

// Each case sets one field in an all-zero record and compares the full set of words, so a field
// that overlaps a neighbour or lands in another word fails as surely as one at the wrong shift.
// Apart from the four addresses, a field is filled with ones to show its width: loop_count = 0xFF
// gives 0x000FF000, bits 12 to 19 of word 0.
TEST(XmaContextData, EachFieldSitsAtItsBits) {
  struct Case {
    const char* field;
    std::function<void(XMA_CONTEXT_DATA&)> set;
    // Counts 32-bit words, so word 7 lies at byte 28 of the record in guest memory.
    std::size_t word;
    std::uint32_t value;
  } cases[] = {
      {"input_buffer_0_packet_count", [](auto& d) { d.input_buffer_0_packet_count = 0xFFF; }, 0, 0x00000FFF},
      {"loop_count", [](auto& d) { d.loop_count = 0xFF; }, 0, 0x000FF000},
      {"input_buffer_0_valid", [](auto& d) { d.input_buffer_0_valid = 1; }, 0, 1u << 20},
      {"input_buffer_1_valid", [](auto& d) { d.input_buffer_1_valid = 1; }, 0, 1u << 21},
      {"output_buffer_block_count", [](auto& d) { d.output_buffer_block_count = 31; }, 0, 0x07C00000},
      {"output_buffer_write_offset", [](auto& d) { d.output_buffer_write_offset = 31; }, 0, 0xF8000000},
      {"input_buffer_1_packet_count", [](auto& d) { d.input_buffer_1_packet_count = 0xFFF; }, 1, 0x00000FFF},
      {"loop_frame_last_subframe", [](auto& d) { d.loop_frame_last_subframe = 7; }, 1, 0x0001C000},
      {"loop_frame_first_subframe", [](auto& d) { d.loop_frame_first_subframe = 7; }, 1, 0x000E0000},
      {"output_subframes_per_step", [](auto& d) { d.output_subframes_per_step = 15; }, 1, 0x00F00000},
      {"frame_end_skip_blocks", [](auto& d) { d.frame_end_skip_blocks = 7; }, 1, 0x07000000},
      {"sample_rate_index", [](auto& d) { d.sample_rate_index = 3; }, 1, 0x18000000},
      {"stereo", [](auto& d) { d.stereo = 1; }, 1, 1u << 29},
      {"output_buffer_valid", [](auto& d) { d.output_buffer_valid = 1; }, 1, 1u << 31},
      {"input_buffer_read_offset", [](auto& d) { d.input_buffer_read_offset = 0x3FFFFFF; }, 2, 0x03FFFFFF},
      {"decoder_status", [](auto& d) { d.decoder_status = 31; }, 2, 0x7C000000},
      {"loop_start", [](auto& d) { d.loop_start = 0x3FFFFFF; }, 3, 0x03FFFFFF},
      {"frame_decoder_status", [](auto& d) { d.frame_decoder_status = 31; }, 3, 0x7C000000},
      {"loop_end", [](auto& d) { d.loop_end = 0x3FFFFFF; }, 4, 0x03FFFFFF},
      {"packet_metadata", [](auto& d) { d.packet_metadata = 31; }, 4, 0x7C000000},
      {"current_input_buffer", [](auto& d) { d.current_input_buffer = 1; }, 4, 1u << 31},
      {"input_buffer_0_address", [](auto& d) { d.input_buffer_0_address = 0x12345678; }, 5, 0x12345678},
      {"input_buffer_1_address", [](auto& d) { d.input_buffer_1_address = 0x12345678; }, 6, 0x12345678},
      {"output_buffer_address", [](auto& d) { d.output_buffer_address = 0x12345678; }, 7, 0x12345678},
      {"work_buffer_address", [](auto& d) { d.work_buffer_address = 0x12345678; }, 8, 0x12345678},
      {"output_buffer_read_offset", [](auto& d) { d.output_buffer_read_offset = 31; }, 9, 0x0000001F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    XMA_CONTEXT_DATA data = XMA_CONTEXT_DATA::FromWords({});
    c.set(data);
    // The braces zero the array, so words the case doesn't name are required to stay zero.
    XMA_CONTEXT_DATA::Words expected{};
    expected[c.word] = c.value;
    EXPECT_EQ(data.words(), expected);
  }
}

// Fills words 1 and 7 by hand, loads the record, changes a field in word 0 and stores it
// elsewhere. This checks both directions of the byte swap and that untouched words survive a round
// trip.
TEST(XmaContextData, TheRecordIsBigEndianInGuestMemory) {
  std::uint8_t guest[64] = {};
  // 0x38000000 is bit 29 (stereo) plus 3 << 27 (the rate index).
  qel::StoreBigEndian<std::uint32_t>(guest + 4, 0x38000000);  // stereo, 48 kHz
  qel::StoreBigEndian<std::uint32_t>(guest + 28, 0x00C01000);
  XMA_CONTEXT_DATA data = XMA_CONTEXT_DATA::Load(guest);
  EXPECT_EQ(data.stereo, 1u);
  EXPECT_EQ(data.sample_rate_index, 3u);
  EXPECT_EQ(data.output_buffer_address, 0x00C01000u);
  data.loop_count = 2;
  std::uint8_t stored[64] = {};
  data.Store(stored);
  // loop_count starts at bit 12, so 2 becomes 0x2000, and the rest of word 0 was zero in the
  // source.
  EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(stored), 0x00002000u);
  EXPECT_EQ(std::memcmp(stored + 4, guest + 4, 60), 0);
}

// The index field is two bits wide, so 0 to 3 covers all the values a record can hold.
TEST(XmaContextData, SampleRateIndicesSelectTheFourRates) {
  const std::uint32_t expected[] = {24000, 32000, 44100, 48000};
  for (std::uint32_t index = 0; index < 4; ++index) {
    EXPECT_EQ(qel::audio::XmaSampleRate(index), expected[index]) << index;
  }
}

// Registers are looked up by index, which is the byte offset divided by 4: 0x1940 / 4 = 0x650. A
// context number picks a register by number / 32 and a bit by number % 32, so context 37 gives
// 0x650 + 1 and bit 5.
TEST(XmaRegisterFile, RegistersAreNamedAndContextsAreBits) {
  using qel::audio::XmaRegisterFile;
  struct Case {
    std::uint32_t index;
    const char* name;
  } cases[] = {{0x1940 / 4, "Context0Kick"},         {0x651, "Context1Kick"},
               {0x600, "ContextArrayAddress"},       {0x606, "CurrentContextIndex"},
               {0x607, "NextContextIndex"},          {0x619, "Context9Unknown610"},
               {0x660, "Context0Unknown660"},        {0x699, "Context9Lock"},
               {0x6A0, "Context0Clear"},             {0x6A9, "Context9Clear"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* info = XmaRegisterFile::GetRegisterInfo(c.index);
    // The name is read through this pointer next, so a null has to end the test here.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->name), c.name);
  }
  // 0x65A is ten past Context0Kick, while the numbered names checked above stop at 9.
  for (std::uint32_t unnamed : {0x601u, 0x65Au, 0x0u, 0x3FFFu}) {
    EXPECT_EQ(XmaRegisterFile::GetRegisterInfo(unnamed), nullptr) << unnamed;
  }
  // Context 37 is bit 5 of the second kick register.
  EXPECT_EQ(qel::audio::XmaContextRegister(qel::audio::XmaRegister::Context0Kick, 37), 0x651u);
  EXPECT_EQ(qel::audio::XmaContextBit(37), 1u << 5);

  // Unnamed registers still keep their values.
  XmaRegisterFile file;
  // The neighbour read below shows that the write touches one register and that a new file starts
  // at zero.
  file[0x123] = 7;
  EXPECT_EQ(file[0x123], 7u);
  EXPECT_EQ(file[0x124], 0u);
}

}  // namespace
