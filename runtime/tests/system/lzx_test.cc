// The LZX decoder binding (libmspack's internal decoder over in-memory files)
// and delta-patch records, against streams made by the test encoder.

#include "system/xex/lzx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/xex_builder.h"
#include "system/xex/lzxd_binding.h"
#include "system/xex/mspack_memory.h"

namespace qel::runtime {
namespace {

using test::Bytes;
namespace lzx = test::lzx;

// A linear congruential generator with 32-bit wraparound: equal seeds give equal bytes on every
// run, so failures repeat. Bits 16 to 23 are taken because the lowest bits of such a generator
// cycle quickly.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

// What a token list decodes to, with `reference` just before the output.
Bytes Expand(const std::vector<lzx::Token>& tokens, const Bytes& reference = {}) {
  // The reference is placed in front of the output, so a match offset larger than the output so
  // far simply lands in it. Offsets must be between 1 and the bytes present.
  Bytes all = reference;
  for (const lzx::Token& token : tokens) {
    if (!token.is_match) {
      all.push_back(token.literal);
      continue;
    }
    for (std::uint32_t i = 0; i < token.length; ++i) {
      // The vector grows with each byte, so the source moves along by itself and may run into
      // bytes this same match wrote. Offset 3 with length 40 repeats the last three bytes thirteen
      // times and then adds one more.
      all.push_back(all[all.size() - token.offset]);
    }
  }
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(reference.size()), all.end());
}

// The size of out tells the decoder how much to produce, so callers must size it to the expected
// length first. Without a reference the decoder gets a null pointer and length 0.
int Decode(const Bytes& stream, Bytes& out, std::uint32_t window_size,
           const Bytes* reference = nullptr) {
  return lzx_decompress(stream.data(), stream.size(), out.data(), out.size(), window_size,
                        reference ? reference->data() : nullptr, reference ? reference->size() : 0);
}

TEST(LzxBinding, DecoderStateHasTheFieldsTheLoaderUses) {
  // These are the window sizes libmspack accepts for plain LZX, from 32 KiB to 2 MiB.
  for (int bits = 15; bits <= 21; ++bits) {
    SCOPED_TRACE(bits);
    Bytes in(16, 0);
    Bytes out(1234, 0);
    mspack_system* system = mspack_memory_sys_create();
    ASSERT_NE(system, nullptr);
    mspack_memory_file* input = mspack_memory_open(system, in.data(), in.size());
    mspack_memory_file* output = mspack_memory_open(system, out.data(), out.size());
    // The arguments after the window bits are the reset interval (0 for none), the input buffer
    // size, the output length and the delta flag, which is off.
    lzxd_stream* stream = lzxd_init(system, reinterpret_cast<mspack_file*>(input),
                                    reinterpret_cast<mspack_file*>(output), bits, 0, 32768,
                                    static_cast<off_t>(out.size()), 0);
    ASSERT_NE(stream, nullptr);
    // LzxdStreamHead is laid over the library's own state, so it has to match that layout field
    // for field. Each value checked below was passed in or follows from an argument, and a shifted
    // field would show a wrong one.
    internal::LzxdStreamHead* head = internal::Head(stream);
    EXPECT_EQ(head->sys, system);
    EXPECT_EQ(head->input, reinterpret_cast<mspack_file*>(input));
    EXPECT_EQ(head->output, reinterpret_cast<mspack_file*>(output));
    EXPECT_EQ(head->offset, 0);
    EXPECT_EQ(head->length, static_cast<off_t>(out.size()));
    EXPECT_NE(head->window, nullptr);
    EXPECT_EQ(head->window_size, 1u << bits);
    EXPECT_EQ(head->ref_data_size, 0u);
    // The stream goes first because freeing it calls back into the system object; the system goes
    // last because the files were opened on it.
    lzxd_free(stream);
    mspack_memory_close(input);
    mspack_memory_close(output);
    mspack_memory_sys_destroy(system);
  }
}

TEST(LzxBinding, MemoryFilesStayInsideTheirBuffers) {
  mspack_system* system = mspack_memory_sys_create();
  ASSERT_NE(system, nullptr);
  // These callbacks are left null because files are made by mspack_memory_open and are only read
  // or written in sequence.
  EXPECT_EQ(system->open, nullptr);
  EXPECT_EQ(system->close, nullptr);
  EXPECT_EQ(system->seek, nullptr);
  EXPECT_EQ(system->tell, nullptr);
  EXPECT_EQ(system->message, nullptr);

  Bytes source = Pattern(10, 1);
  mspack_memory_file* file = mspack_memory_open(system, source.data(), source.size());
  ASSERT_NE(file, nullptr);
  auto* as_file = reinterpret_cast<mspack_file*>(file);
  Bytes read(32, 0);
  EXPECT_EQ(system->read(as_file, read.data(), 4), 4);
  // Only 6 of the 10 source bytes are left after the first read, so a request for 100 returns 6,
  // and the next one returns 0 for end of file.
  EXPECT_EQ(system->read(as_file, read.data() + 4, 100), 6);
  EXPECT_EQ(system->read(as_file, read.data(), 100), 0);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), read.begin()));
  mspack_memory_close(file);

  Bytes target(6, 0);
  file = mspack_memory_open(system, target.data(), target.size());
  as_file = reinterpret_cast<mspack_file*>(file);
  Bytes data = Pattern(9, 2);
  // Writes are cut short in the same way: 6 of 9 bytes fit, then none.
  EXPECT_EQ(system->write(as_file, data.data(), 9), 6);
  EXPECT_EQ(system->write(as_file, data.data(), 9), 0);
  EXPECT_TRUE(std::equal(target.begin(), target.end(), data.begin()));
  mspack_memory_close(file);

  // The stated size alone is refused here, one above the 0x7FFFFFFE limit that lzx_decompress also
  // keeps.
  EXPECT_EQ(mspack_memory_open(system, target.data(), 0x7FFFFFFF), nullptr);
  mspack_memory_sys_destroy(system);
}

// The sizes sit on edges: a single byte, a full 32 KiB window, a full 64 KiB window, and 999 bytes
// in blocks of 100, which leaves a last block of 99. LZX pads an uncompressed block of odd length
// to an even one, so odd blocks also test the realignment.
TEST(LzxDecompress, UncompressedBlocksDecodeByteExactly) {
  struct Case {
    std::size_t size;
    std::size_t max_block;
    std::uint32_t window_size;
  } cases[] = {
      {1, 32768, 0x8000}, {1000, 32768, 0x8000},   {32768, 32768, 0x8000},
      {999, 100, 0x8000}, {70001, 20000, 0x20000}, {65536, 32768, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, blocks of " << c.max_block);
    Bytes data = Pattern(c.size, static_cast<std::uint32_t>(c.size));
    Bytes stream = lzx::EncodeUncompressed(data, c.max_block);
    // The filler makes bytes the decoder never wrote show up in the comparison.
    Bytes out(c.size, 0xEE);
    EXPECT_EQ(Decode(stream, out, c.window_size), 0);
    EXPECT_EQ(out, data);
  }
}

TEST(LzxDecompress, VerbatimMatchesDecodeByteExactly) {
  // The literals come first so that the matches have something to reach back to. By the last match
  // 300 + 2 + 40 + 257 + 1 = 600 bytes exist, enough for its offset of 500.
  std::vector<lzx::Token> tokens = lzx::Literals(Pattern(300, 9));
  tokens.push_back(lzx::Match(1, 2));      // shortest, nearest
  tokens.push_back(lzx::Match(3, 40));     // overlapping its own output
  tokens.push_back(lzx::Match(250, 257));  // longest: a length-tree footer
  tokens.push_back(lzx::Literal('x'));
  tokens.push_back(lzx::Match(500, 9));
  const Bytes expected = Expand(tokens);
  Bytes stream = lzx::EncodeVerbatim(tokens);
  Bytes out(expected.size(), 0);
  EXPECT_EQ(Decode(stream, out, 0x8000), 0);
  EXPECT_EQ(out, expected);
}

TEST(LzxDecompress, MatchesReachIntoTheReferenceData) {
  const Bytes reference = Pattern(600, 77);
  // A match at output position p with offset p + 600 - k starts at
  // reference byte k.
  std::vector<lzx::Token> tokens = {
      lzx::Match(0 + 600 - 0, 50),                         // reference bytes 0..49
      lzx::Literal(0x11), lzx::Match(51 + 600 - 500, 20),  // reference bytes 500..519
      lzx::Match(71 + 600 - 590, 10),                      // its last ten bytes
  };
  const Bytes expected = Expand(tokens, reference);
  // 50 + 1 + 20 + 10 bytes. The second match stands at position 51 with offset 151, which is 100
  // bytes before the reference's end, so it starts at byte 500.
  ASSERT_EQ(expected.size(), 81u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 50, reference.begin()));
  Bytes stream = lzx::EncodeVerbatim(tokens);
  Bytes out(expected.size(), 0);
  EXPECT_EQ(Decode(stream, out, 0x8000, &reference), 0);
  EXPECT_EQ(out, expected);

  // Without the reference the same stream reaches before its start.
  Bytes unreferenced(expected.size(), 0);
  // The very first token has offset 600 while nothing has been written yet, so the decoder must
  // report an error.
  EXPECT_NE(Decode(stream, unreferenced, 0x8000), 0);
}

TEST(LzxDecompress, WindowBitsComeFromTheLowestSetBit) {
  // The main tree's size depends on the window, so a stream made for a
  // 32 KiB window decodes only with window bits 15.
  std::vector<lzx::Token> tokens = lzx::Literals(Pattern(200, 5));
  tokens.push_back(lzx::Match(100, 30));
  const Bytes expected = Expand(tokens);
  Bytes stream = lzx::EncodeVerbatim(tokens, 15);
  struct Case {
    // 0x18000 has bits 15 and 16 set, and the lower one counts, so it decodes like 0x8000. 0x10000
    // and 0x20000 give 16 and 17.
    std::uint32_t window_size;
    bool decodes;
  } cases[] = {{0x8000, true}, {0x18000, true}, {0x10000, false}, {0x20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.window_size);
    Bytes out(expected.size(), 0);
    int result = Decode(stream, out, c.window_size);
    // A stream read with the wrong tree size may fail or may yield wrong bytes without an error;
    // either counts as not decoding.
    EXPECT_EQ(result == 0 && out == expected, c.decodes);
  }
}

TEST(LzxDecompress, RefusesCallsOutsideItsLimits) {
  test::LogCapture log;
  Bytes data = Pattern(64, 3);
  Bytes stream = lzx::EncodeUncompressed(data);
  Bytes out(data.size(), 0);
  // One byte more than 0x8000. It is paired with window size 0x18000 below, whose lowest set bit
  // allows only 0x8000, so the limit must come from the effective window and not from the number
  // passed.
  const Bytes big_reference(0x8001, 0);
  struct Case {
    const char* name;
    // The lengths are given apart from the buffers because two cases claim 0x7FFFFFFF bytes over
    // 64-byte data. Such calls have to be refused before any byte is touched.
    std::size_t source_length;
    std::size_t destination_length;
    std::uint32_t window_size;
    const Bytes* reference;
  } cases[] = {
      {"window size 0", stream.size(), out.size(), 0, nullptr},
      {"window beyond the decoder's 21 bits", stream.size(), out.size(), 0x400000, nullptr},
      {"window below the decoder's 15 bits", stream.size(), out.size(), 0x4000, nullptr},
      {"source over 0x7FFFFFFE", 0x7FFFFFFF, out.size(), 0x8000, nullptr},
      {"destination over 0x7FFFFFFE", stream.size(), 0x7FFFFFFF, 0x8000, nullptr},
      {"reference longer than the window", stream.size(), out.size(), 0x18000, &big_reference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lzx_decompress(stream.data(), c.source_length, out.data(), c.destination_length,
                             c.window_size, c.reference ? c.reference->data() : nullptr,
                             c.reference ? c.reference->size() : 0),
              kLzxErrorArgs);
  }
  // Counted over all the cases together: only the oversized reference produces this line.
  EXPECT_EQ(log.Count(spdlog::level::err, "exceeds the 0x8000-byte window", "core"), 1);
}

TEST(LzxDecompress, CorruptStreamsFailWithoutOverrunningTheirBuffers) {
  Bytes data = Pattern(5000, 8);
  Bytes good = lzx::EncodeUncompressed(data);
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"truncated uncompressed block", Bytes(good.begin(), good.begin() + 100)},
      {"empty stream", Bytes{}},
      {"unknown block type 0", Bytes{0x00, 0x00, 0x00, 0x00}},
      {"noise", Pattern(300, 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(data.size(), 0);
    // Any nonzero code will do, since which error the decoder meets first depends on the bytes.
    // The noise has a fixed seed and so fails the same way each time.
    EXPECT_NE(Decode(c.stream, out, 0x8000), 0);
  }
}

TEST(LzxDelta, CopyZeroAndReferencedLzxRecordsApply) {
  Bytes buffer = Pattern(256, 4);
  const Bytes original = buffer;
  // New bytes 0x80..0x9F as a change of the old bytes at 0x40: half of them
  // copied from the reference, half literal.
  std::vector<lzx::Token> tokens;
  for (int i = 0; i < 16; ++i) {
    tokens.push_back(lzx::Literal(static_cast<std::uint8_t>(0xF0 + i)));
  }
  // At output position 16, offset 16 + 32 reaches the 32-byte reference's start.
  tokens.push_back(lzx::Match(16 + 32, 16));
  Bytes stream = lzx::EncodeVerbatim(tokens);
  // The records touch separate ranges, so the result does not depend on one reading what another
  // has written.
  std::vector<test::XexDeltaRecord> records = {
      test::DeltaCopy(0x00, 0x10, 8),
      test::DeltaZero(0x20, 6),
      test::DeltaLzx(0x40, 0x80, 32, stream),
      test::DeltaEnd(),
  };
  Bytes run = test::EncodeDeltaRecords(records);
  ASSERT_EQ(lzxdelta_apply_patch(run, 0x8000, buffer), 0);

  Bytes expected = original;
  std::memmove(expected.data() + 0x10, original.data() + 0x00, 8);
  std::memset(expected.data() + 0x20, 0, 6);
  for (int i = 0; i < 16; ++i) {
    expected[0x80 + i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  // Output position 16 is address 0x90, and the match starts at the reference's first byte, 0x40.
  std::memcpy(expected.data() + 0x90, original.data() + 0x40, 16);
  EXPECT_EQ(buffer, expected);
}

TEST(LzxDelta, CopyAndZeroRecordsOccupyTwelveBytes) {
  // Runs of short records one after another: each record after a copy or a
  // zero fill is read from 12 bytes further, never from inside the previous.
  Bytes buffer(64, 0x55);
  // There is no end record here: the run finishes when its bytes are used up.
  std::vector<test::XexDeltaRecord> records = {
      test::DeltaCopy(0, 8, 1),  test::DeltaCopy(0, 9, 1), test::DeltaZero(10, 2),
      test::DeltaCopy(0, 12, 1), test::DeltaZero(13, 1),
  };
  // Differs from the 0x55 fill, so each one-byte copy leaves a visible mark.
  buffer[0] = 0x01;
  Bytes run = test::EncodeDeltaRecords(records);
  ASSERT_EQ(lzxdelta_apply_patch(run, 0x8000, buffer), 0);
  Bytes expected(64, 0x55);
  expected[0] = 0x01;
  expected[8] = 0x01;
  expected[9] = 0x01;
  expected[10] = 0;
  expected[11] = 0;
  expected[12] = 0x01;
  expected[13] = 0;
  EXPECT_EQ(buffer, expected);
}

TEST(LzxDelta, OverlappingCopiesMoveLikeMemmove) {
  // The ranges overlap in both directions. Copying 0 to 4 byte by byte from the front would repeat
  // the first four bytes, while 4 to 0 would go wrong when copied from the back.
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
    std::uint16_t length;
  } cases[] = {{0, 4, 8}, {4, 0, 8}, {2, 3, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    Bytes buffer = Pattern(16, 6);
    Bytes expected = buffer;
    std::memmove(expected.data() + c.to, expected.data() + c.from, c.length);
    test::XexDeltaRecord record = test::DeltaCopy(c.from, c.to, c.length);
    ASSERT_EQ(lzxdelta_apply_patch(test::EncodeDeltaRecords({&record, 1}), 0x8000, buffer), 0);
    EXPECT_EQ(buffer, expected);
  }
}

TEST(LzxDelta, AllZeroRecordEndsTheRun) {
  Bytes buffer(32, 0x77);
  // The zero fill after the end record must not be applied, so bytes 8 to 11 have to keep 0x77.
  std::vector<test::XexDeltaRecord> records = {test::DeltaZero(0, 4), test::DeltaEnd(),
                                               test::DeltaZero(8, 4)};
  Bytes run = test::EncodeDeltaRecords(records);
  ASSERT_EQ(lzxdelta_apply_patch(run, 0x8000, buffer), 0);
  Bytes expected(32, 0x77);
  std::memset(expected.data(), 0, 4);
  EXPECT_EQ(buffer, expected);
  // An empty run is a success with nothing to do.
  EXPECT_EQ(lzxdelta_apply_patch({}, 0x8000, buffer), 0);
}

TEST(LzxDelta, RecordsOutsideTheirBuffersAreRefused) {
  Bytes lzx_data = lzx::EncodeUncompressed(Pattern(8, 1));
  // Each run breaks one bound of the 64-byte buffer or of the run itself. A copy of 8 bytes to 60
  // would end at 68. The source 0xFFFFFFF0 plus 0x20 wraps to 0x10 in 32 bits, so a sum taken at
  // that width would look in range.
  struct Case {
    const char* name;
    Bytes run;
    const char* line;
  } cases[] = {
      {"truncated record", Bytes(5, 0x01), "is truncated"},
      {"copy target past the end", test::EncodeDeltaRecords(std::vector{test::DeltaCopy(0, 60, 8)}),
       "writes 0x8 bytes at 0x3c"},
      {"copy source past the end",
       test::EncodeDeltaRecords(std::vector{test::DeltaCopy(0xFFFFFFF0, 0, 0x20)}),
       "reads 0x20 bytes at 0xfffffff0"},
      {"zero fill past the end", test::EncodeDeltaRecords(std::vector{test::DeltaZero(0x40, 1)}),
       "writes 0x1 bytes at 0x40"},
      {"reference past the end",
       test::EncodeDeltaRecords(std::vector{test::DeltaLzx(62, 0, 8, lzx_data)}),
       "reads 0x8 bytes"},
      {"LZX data past the run",
       [&] {
         Bytes run = test::EncodeDeltaRecords(std::vector{test::DeltaLzx(0, 0, 8, lzx_data)});
         // The record's header still states the full data length, while the last three bytes of
         // that data are gone.
         run.resize(run.size() - 3);
         return run;
       }(),
       "past the end of its run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    Bytes buffer(64, 0x33);
    EXPECT_EQ(lzxdelta_apply_patch(c.run, 0x8000, buffer), kLzxErrorDataFormat);
    // A refused record must leave the buffer as it was, so the bounds are checked before anything
    // is written.
    EXPECT_EQ(buffer, Bytes(64, 0x33));
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "core"), 1);
  }
}

}  // namespace
}  // namespace qel::runtime
