/*
 * Records short traces with TraceWriter and compares the finished files with what was written,
 * either byte by byte or through the records that ReadTraceFile parses. The fixture supplies guest
 * memory with known contents and a temporary folder. A test opens the writer, issues records and
 * closes it before reading, because output may still be buffered until then. The writer also
 * carries state between calls, namely whether a file is open and which cached reads it has seen,
 * and the later tests cover how opening, closing and failed writes change it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <snappy.h>

#include "qel/graphics/register_file.h"
#include "qel/graphics/registers.h"
#include "qel/graphics/trace_writer.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/trace_reader.h"

namespace {

using qel::graphics::EventCommand;
using qel::graphics::TraceCommandType;
using qel::graphics::TraceWriter;
using qel::test::ReadTraceFile;
using qel::test::TraceFile;
using qel::test::TraceRecord;

constexpr std::uint32_t kType(TraceCommandType type) { return static_cast<std::uint32_t>(type); }

// A small guest physical memory with a pattern that compresses somewhat but
// not to nothing, so compressed and stored sizes differ visibly.
class TraceWriterTest : public ::testing::Test {
 protected:
  // The writer is given a bare pointer and no size, so addresses and lengths in these tests must
  // stay below 1 MiB by themselves. The largest read ends at 0x6100 + 0x10000 = 0x16100.
  static constexpr std::size_t kMemorySize = 1 << 20;

  TraceWriterTest() : memory_(kMemorySize) {
    // Runs of eight equal bytes, varied per 256-byte block.
    std::uint32_t x = 0x12345678;
    // The upper byte of x changes the pattern at each 256-byte block, including the first, so
    // blocks at different addresses differ and a read from the wrong place is noticed. The upper
    // bits are taken because the low bits of such a generator repeat after a short period.
    for (std::size_t i = 0; i < memory_.size(); ++i) {
      if (i % 256 == 0) {
        x = x * 1664525u + 1013904223u;
      }
      memory_[i] = static_cast<std::uint8_t>(((i >> 3) * 13) ^ (x >> 24));
    }
  }

  // Copies the expected bytes out of guest memory for comparison with a decoded record. A length
  // of 0 gives an empty vector. The range is not checked.
  std::vector<std::uint8_t> Guest(std::uint32_t address, std::size_t length) const {
    return {memory_.begin() + address, memory_.begin() + address + length};
  }

  std::filesystem::path TracePath(const char* name = "trace.qtr") const { return dir_ / name; }

  // Writers keep a pointer into this vector, so it must not be resized once one has been built.
  // Changing bytes in place before a write is fine.
  std::vector<std::uint8_t> memory_;
  qel::test::TempDir dir_;
};

// Returns the whole file as unsigned bytes, so values from 0x80 up compare equal to the literals
// in the tests whether or not char is signed.
std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
  std::string text = qel::test::TempDir::ReadFile(path);
  return {text.begin(), text.end()};
}

// Checks the file header byte by byte and the log lines around it. The folders sub/dir do not
// exist beforehand, so opening has to create them. The capture is set up before the writer in
// order to see its first message.
TEST_F(TraceWriterTest, OpenWritesTheHeaderAndLogs) {
  qel::test::LogCapture capture;
  TraceWriter writer(memory_.data());
  EXPECT_FALSE(writer.is_open());
  EXPECT_TRUE(writer.compress_output());
  EXPECT_EQ(writer.compression_threshold(), 1024u);

  ASSERT_TRUE(writer.Open(TracePath("sub/dir/4D5307E6_stream.qtr"), 0x4D5307E6));
  EXPECT_TRUE(writer.is_open());
  writer.Close();
  EXPECT_FALSE(writer.is_open());

  std::vector<std::uint8_t> bytes = FileBytes(TracePath("sub/dir/4D5307E6_stream.qtr"));
  std::vector<std::uint8_t> expected = {0x01, 0x00, 0x00, 0x00};
  for (char c : std::string("qelglue-dev")) {
    expected.push_back(static_cast<std::uint8_t>(c));
  }
  // The text takes 11 bytes, and 29 zeros fill its field up to 40. The title id follows with its
  // lowest byte first, so the header of a trace without records is 4 + 40 + 4 = 48 bytes.
  expected.resize(expected.size() + 29, 0);
  for (std::uint8_t b : {0xE6, 0x07, 0x53, 0x4D}) {
    expected.push_back(b);
  }
  EXPECT_EQ(bytes, expected);

  std::string absolute = std::filesystem::absolute(TracePath("sub/dir/4D5307E6_stream.qtr")).string();
  EXPECT_EQ(capture.Count(spdlog::level::info, "TraceWriter: Opened trace file: " + absolute, "gpu"),
            1);
  EXPECT_EQ(capture.Count(spdlog::level::info, "TraceWriter: Closed trace file", "gpu"), 1);

  // Closing again is silent.
  capture.Clear();
  writer.Close();
  EXPECT_TRUE(capture.lines().empty());
}

// The threshold is exclusive: 1024 bytes are stored as they are, 1025 are compressed. A read of
// length 0 still leaves a record, just without data. The ranges of the larger cases overlap, which
// does no harm because uncached reads are written regardless of earlier ones.
TEST_F(TraceWriterTest, MemoryReadsAreCompressedOnlyAboveTheThreshold) {
  struct Case {
    std::uint64_t length;
    std::uint32_t encoding;
  } cases[] = {{0, 0}, {1, 0}, {1023, 0}, {1024, 0}, {1025, 1}, {4096, 1}, {65536, 1}};
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  std::uint32_t address = 0x100;
  for (const Case& c : cases) {
    writer.WriteMemoryRead(address, c.length);
    writer.WritePacketEnd();  // a marker: the next record must start right after
    address += 0x1000;
  }
  writer.Close();

  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  // Each case wrote a read and a marker, so the read of case i is record 2 * i and its marker
  // follows. Without this count the indexing below could run past the end.
  ASSERT_EQ(trace.records.size(), 2 * std::size(cases));
  address = 0x100;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("length {}", c.length));
    const TraceRecord& r = trace.records[2 * i];
    EXPECT_EQ(r.type, kType(TraceCommandType::kMemoryRead));
    // Word takes a byte offset into the record: address at 4, encoding at 8, stored size at 12,
    // decoded size at 16. The data starts at 20.
    EXPECT_EQ(r.Word(4), address);
    EXPECT_EQ(r.Word(8), c.encoding);
    EXPECT_EQ(r.Word(16), c.length);
    std::vector<std::uint8_t> data = Guest(address, c.length);
    EXPECT_EQ(r.decoded, data);
    if (c.encoding == 0) {
      EXPECT_EQ(r.Word(12), c.length);
      EXPECT_EQ(r.stored, data);
    } else {
      // The header was rewritten with the size of the raw snappy stream.
      std::string compressed;
      // Compressing the same bytes with the same library gives the same stream, so size and
      // contents can be compared exactly.
      snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &compressed);
      EXPECT_EQ(r.Word(12), compressed.size());
      EXPECT_LT(r.Word(12), c.length);
      EXPECT_EQ(std::string(r.stored.begin(), r.stored.end()), compressed);
    }
    EXPECT_EQ(trace.records[2 * i + 1].type, kType(TraceCommandType::kPacketEnd));
    // The compressed size is known only after the data is out, so the writer goes back to fill it
    // in. It must then return to the end of the data, or the marker would not start at the
    // record's offset plus 20 plus the stored size.
    EXPECT_EQ(trace.records[2 * i + 1].offset, r.offset + 20 + r.Word(12));
    address += 0x1000;
  }
}

// The compressed block is a plain snappy stream that an independent decoder
// reads: Debian's python3-snappy.
TEST_F(TraceWriterTest, CompressedBlockDecodesWithPythonSnappy) {
  const char* python = "/usr/bin/python3";
  // The file check comes first so that no shell is started without an interpreter. A failed import
  // ends in a skip, because the module is a tool of the host and not part of what is tested.
  if (!std::filesystem::exists(python) ||
      std::system(fmt::format("{} -c 'import snappy' 2>/dev/null", python).c_str()) != 0) {
    GTEST_SKIP() << "python3-snappy is not installed (scripts/setup.sh installs it)";
  }
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  // 1025 bytes is the shortest length that gets compressed.
  writer.WriteMemoryWrite(0x2000, 1025);
  writer.Close();
  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  ASSERT_EQ(trace.records.size(), 1u);
  const TraceRecord& r = trace.records[0];
  EXPECT_EQ(r.type, kType(TraceCommandType::kMemoryWrite));
  // Must hold before going on: bytes stored as they are would not be a snappy stream, and the
  // decoder's failure would hide the reason.
  ASSERT_EQ(r.encoding, 1u);

  std::filesystem::path block = dir_ / "block.snappy";
  std::filesystem::path out = dir_ / "block.raw";
  {
    // The inner scope closes the file, and so writes it out, before the other process opens it.
    std::ofstream f(block, std::ios::binary);
    f.write(reinterpret_cast<const char*>(r.stored.data()),
            static_cast<std::streamsize>(r.stored.size()));
  }
  // The command goes through fmt, so the Python code in it must not contain braces of its own. The
  // paths are passed as arguments in single quotes, which keeps spaces in them intact.
  std::string command = fmt::format(
      "{} -c 'import snappy,sys; open(sys.argv[2],\"wb\").write(snappy.uncompress(open(sys.argv[1],"
      "\"rb\").read()))' '{}' '{}'",
      python, block.string(), out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(FileBytes(out), Guest(0x2000, 1025));
}

TEST_F(TraceWriterTest, BufferPacketAndEventRecordsAreExact) {
  // A packet's dwords are copied in guest byte order.
  const std::uint8_t packet[] = {0xC0, 0x01, 0x2D, 0x00, 0x11, 0x22, 0x33, 0x44};
  // Changes guest memory for this test alone, since gtest builds a new fixture for each one.
  std::memcpy(&memory_[0x400], packet, sizeof(packet));
  const std::uint8_t host_data[] = {9, 8, 7};

  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 0xAABBCCDD));
  // The counts 77 and 5 are given to the two buffer starts, and both records are expected to hold
  // 0 in that place.
  writer.WritePrimaryBufferStart(0x1000, 77);
  writer.WriteIndirectBufferStart(0x2000, 5);
  writer.WritePacketStart(0x400, 2);
  writer.WritePacketEnd();
  writer.WriteIndirectBufferEnd();
  writer.WritePrimaryBufferEnd();
  // With a host pointer the data comes from there and not from guest memory: the record carries
  // address 0x9000 but the bytes 9, 8, 7.
  writer.WriteMemoryWrite(0x9000, 3, host_data);
  writer.WriteEvent(EventCommand::Type::kSwap);
  writer.Close();

  std::vector<std::uint8_t> bytes = FileBytes(TracePath());
  // Guards the iterator arithmetic on the next line, which would be undefined for a file shorter
  // than the header.
  ASSERT_GE(bytes.size(), TraceWriter::kHeaderSize);
  std::vector<std::uint8_t> records(bytes.begin() + TraceWriter::kHeaderSize, bytes.end());
  // Record fields are little-endian, so address 0x1000 reads 00 10 00 00, while the packet's own
  // bytes appear in the order they have in memory. Compared as raw bytes, this fixes the layout
  // without help from the parser used elsewhere.
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0,  // primary start, count 0
      2, 0, 0, 0, 0x00, 0x20, 0, 0, 0, 0, 0, 0,  // indirect start, count 0
      4, 0, 0, 0, 0x00, 0x04, 0, 0, 2, 0, 0, 0,  // packet start, 2 dwords
      0xC0, 0x01, 0x2D, 0x00, 0x11, 0x22, 0x33, 0x44,
      5, 0, 0, 0,                                // packet end
      3, 0, 0, 0,                                // indirect end
      1, 0, 0, 0,                                // primary end
      7, 0, 0, 0, 0x00, 0x90, 0, 0,              // memory write at 0x9000
      0, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0,        // stored, 3 bytes of 3
      9, 8, 7,
      9, 0, 0, 0, 0, 0, 0, 0,                    // event: swap
  };
  EXPECT_EQ(records, expected);
}

TEST_F(TraceWriterTest, RegisterRecordHoldsTheWholeFile) {
  auto regs = std::make_unique<qel::graphics::RegisterFile>();
  // The multiplier is odd, so different indices give different values modulo 2^32. A register
  // written at the wrong place therefore cannot match by chance.
  for (std::uint32_t i = 0; i < qel::graphics::RegisterFile::kRegisterCount; ++i) {
    (*regs)[i] = i * 0x9E3779B9u;
  }
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  writer.WriteRegisters(0, regs->values().data(), qel::graphics::RegisterFile::kRegisterCount,
                        false);
  // The first index goes into the record only. The pointer has to be advanced to that register by
  // the caller, as done here. Four registers are 16 bytes, far below the threshold.
  writer.WriteRegisters(0x4000, regs->values().data() + 0x4000, 4, true);
  writer.Close();

  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  ASSERT_EQ(trace.records.size(), 2u);
  const TraceRecord& all = trace.records[0];
  EXPECT_EQ(all.type, kType(TraceCommandType::kRegisters));
  EXPECT_EQ(all.Word(4), 0u);
  EXPECT_EQ(all.Word(8), 0x5003u);
  EXPECT_EQ(all.Word(12), 0u);  // flag false, three zero bytes
  EXPECT_EQ(all.encoding, 1u);
  // 0x5003 is 20483 registers of 4 bytes, 81932 in all. The size is asserted because the loop
  // below indexes by it.
  ASSERT_EQ(all.decoded.size(), 81932u);
  for (std::uint32_t i = 0; i < 0x5003; ++i) {
    std::uint32_t value;
    std::memcpy(&value, &all.decoded[i * 4], 4);
    ASSERT_EQ(value, (*regs)[i]) << i;
  }
  const TraceRecord& some = trace.records[1];
  EXPECT_EQ(some.Word(4), 0x4000u);
  EXPECT_EQ(some.Word(8), 4u);
  EXPECT_EQ(some.Word(12), 1u);  // flag true
  EXPECT_EQ(some.decoded.size(), 16u);
}

// The two tables are separate arrays in memory but share one payload: 256 x 4 = 1024 bytes of
// table, then 384 x 4 = 1536 bytes of ramp. The sum of 2560 exceeds the threshold, so the record
// is compressed as a whole.
TEST_F(TraceWriterTest, GammaRampIsOneStreamOfTableThenRamp) {
  std::vector<qel::graphics::reg::DC_LUT_30_COLOR> table(256);
  std::vector<qel::graphics::reg::DC_LUT_PWL_DATA> pwl(384);
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The factor has bits 0, 10 and 20 set, which puts i into three ten-bit fields at once. With i
    // up to 255 they do not overlap.
    table[i].value = i * 0x00100401u;
  }
  for (std::uint32_t i = 0; i < 384; ++i) {
    pwl[i].value = (i * 0x01230040u) & 0xFFC0FFC0u;
  }
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  // The last argument is wider than a byte so that the check below shows what is kept: of 0x102
  // just 0x02 is stored.
  writer.WriteGammaRamp(table.data(), pwl.data(), 0x102);
  writer.Close();

  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  ASSERT_EQ(trace.records.size(), 1u);
  const TraceRecord& r = trace.records[0];
  EXPECT_EQ(r.type, kType(TraceCommandType::kGammaRamp));
  EXPECT_EQ(r.Word(4), 0x02u);  // the low byte only, then three zero bytes
  EXPECT_EQ(r.encoding, 1u);
  ASSERT_EQ(r.decoded.size(), 2560u);
  EXPECT_EQ(std::memcmp(r.decoded.data(), table.data(), 1024), 0);
  EXPECT_EQ(std::memcmp(r.decoded.data() + 1024, pwl.data(), 1536), 0);
}

TEST_F(TraceWriterTest, EdramSnapshotCoversTheWholeEdram) {
  std::vector<std::uint8_t> edram(TraceWriter::kEdramSnapshotSize);
  for (std::size_t i = 0; i < edram.size(); ++i) {
    // Rises by one about every 132 bytes (4096 / 31) and wraps at 256, so it compresses well and
    // still shows data that was moved or cut.
    edram[i] = static_cast<std::uint8_t>(i * 31 / 4096);
  }
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  writer.WriteEdramSnapshot(edram.data());
  // Follows the snapshot to prove that the next record is found right after a payload whose size
  // was filled in later.
  writer.WriteEvent(EventCommand::Type::kSwap);
  writer.Close();

  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  ASSERT_EQ(trace.records.size(), 2u);
  const TraceRecord& r = trace.records[0];
  EXPECT_EQ(r.type, kType(TraceCommandType::kEdramSnapshot));
  EXPECT_EQ(r.encoding, 1u);
  // The stored size is at byte 8 here, not at 12 as in a memory record.
  EXPECT_EQ(r.Word(8), r.stored.size());
  EXPECT_LT(r.stored.size(), edram.size());
  EXPECT_EQ(r.decoded, edram);
  EXPECT_EQ(trace.records[1].type, kType(TraceCommandType::kEvent));
}

// The cache key is the pair of address and length, so a shorter read at a known address is written
// again, although its bytes are already in the trace. The nop variant enters a key without
// writing. Of the six calls, three leave records: 64, 32 and 64 bytes, all at 0x100.
TEST_F(TraceWriterTest, CachedReadsAreWrittenOncePerAddressAndLength) {
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  writer.WriteMemoryReadCached(0x100, 64);
  writer.WriteMemoryReadCached(0x100, 64);   // same key: nothing
  writer.WriteMemoryReadCached(0x100, 32);   // other length: written
  writer.WriteMemoryReadCachedNop(0x200, 16);
  writer.WriteMemoryReadCached(0x200, 16);   // marked by the nop: nothing
  writer.WriteMemoryRead(0x100, 64);         // uncached reads always write
  writer.Close();

  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  ASSERT_EQ(trace.records.size(), 3u);
  EXPECT_EQ(trace.records[0].Word(16), 64u);
  EXPECT_EQ(trace.records[1].Word(16), 32u);
  EXPECT_EQ(trace.records[2].Word(16), 64u);
  for (const TraceRecord& r : trace.records) {
    EXPECT_EQ(r.type, kType(TraceCommandType::kMemoryRead));
    EXPECT_EQ(r.decoded, Guest(0x100, r.Word(16)));
  }

  // A new trace starts with an empty cache.
  ASSERT_TRUE(writer.Open(TracePath("second.qtr"), 1));
  writer.WriteMemoryReadCached(0x100, 64);
  writer.Close();
  trace = ReadTraceFile(TracePath("second.qtr"));
  ASSERT_TRUE(trace.ok) << trace.error;
  EXPECT_EQ(trace.records.size(), 1u);
}

// Calls without an open file must neither write, log nor leave traces in the writer's state. The
// two cached calls matter most: had they entered their keys, the reads of 16 and 32 bytes after
// Open would be left out of the file, and its two records would be fewer.
TEST_F(TraceWriterTest, WritesWhileClosedDoNothing) {
  qel::test::LogCapture capture;
  auto regs = std::make_unique<qel::graphics::RegisterFile>();
  std::vector<qel::graphics::reg::DC_LUT_30_COLOR> table(256);
  std::vector<qel::graphics::reg::DC_LUT_PWL_DATA> pwl(384);
  std::vector<std::uint8_t> edram(TraceWriter::kEdramSnapshotSize);
  TraceWriter writer(memory_.data());
  writer.WritePrimaryBufferStart(0, 0);
  writer.WritePacketStart(0, 4);
  writer.WriteMemoryRead(0, 4096);
  writer.WriteMemoryReadCached(0, 16);
  writer.WriteMemoryReadCachedNop(0, 32);
  writer.WriteEvent(EventCommand::Type::kSwap);
  writer.WriteRegisters(0, regs->values().data(), 0x5003, false);
  writer.WriteGammaRamp(table.data(), pwl.data(), 0);
  writer.WriteEdramSnapshot(edram.data());
  writer.Flush();
  writer.Close();
  EXPECT_FALSE(writer.is_open());
  EXPECT_TRUE(capture.lines().empty());

  // Reads marked while closed are not remembered into the next trace.
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  writer.WriteMemoryReadCached(0, 16);
  writer.WriteMemoryReadCached(0, 32);
  writer.Close();
  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  EXPECT_EQ(trace.records.size(), 2u);
}

// No Close comes between the two files, so the second Open has to finish the first one. Its
// 2048-byte read is compressed, which means the file decodes only if the size was filled in and
// the data flushed. Each file keeps its own title id.
TEST_F(TraceWriterTest, OpeningAnotherFileFinishesTheFirst) {
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath("a.qtr"), 1));
  writer.WriteMemoryRead(0, 2048);
  ASSERT_TRUE(writer.Open(TracePath("b.qtr"), 2));
  writer.WriteEvent(EventCommand::Type::kSwap);
  writer.Close();

  TraceFile a = ReadTraceFile(TracePath("a.qtr"));
  TraceFile b = ReadTraceFile(TracePath("b.qtr"));
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_EQ(a.title_id, 1u);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].decoded, Guest(0, 2048));
  EXPECT_EQ(b.title_id, 2u);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0].type, kType(TraceCommandType::kEvent));
}

// Covers both steps that can fail: creating the parent folders, where a plain file is in the way,
// and opening the file itself, where the path is a folder.
TEST_F(TraceWriterTest, OpenFailuresAreLoggedAndLeaveTracingOff) {
  dir_.WriteFile("plain_file", "x");
  std::filesystem::create_directories(dir_ / "a_folder");
  struct Case {
    const char* what;
    std::filesystem::path path;
  } cases[] = {
      {"parent is a file", dir_ / "plain_file" / "sub" / "trace.qtr"},
      {"path is a folder", dir_ / "a_folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::LogCapture capture;
    TraceWriter writer(memory_.data());
    // Starts as true, so an Open that throws before assigning a result fails the next check as
    // well.
    bool opened = true;
    EXPECT_NO_THROW(opened = writer.Open(c.path, 1));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(capture.Count(spdlog::level::err, "TraceWriter: Failed to open trace file: ", "gpu"),
              1);
    writer.WriteMemoryRead(0, 4096);  // harmless
  }
}

// The old trace is closed before the new path is tried, so a failed Open leaves nothing open, not
// the previous file. That file is complete and can be read without a further Close.
TEST_F(TraceWriterTest, OpenFailureAfterATraceClosesThatTrace) {
  TraceWriter writer(memory_.data());
  ASSERT_TRUE(writer.Open(TracePath(), 1));
  writer.WriteEvent(EventCommand::Type::kSwap);
  EXPECT_FALSE(writer.Open(dir_.path(), 1));
  EXPECT_FALSE(writer.is_open());
  TraceFile trace = ReadTraceFile(TracePath());
  ASSERT_TRUE(trace.ok) << trace.error;
  EXPECT_EQ(trace.records.size(), 1u);
}

// /dev/full accepts the open and fails every write with "no space".
TEST_F(TraceWriterTest, WriteErrorsEndTheTraceCleanly) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full on this host";
  }
  struct Case {
    const char* what;
    // A plain function pointer accepts lambdas only if they capture nothing, which is why the
    // snapshot is passed in as an argument.
    void (*provoke)(TraceWriter&, const std::vector<std::uint8_t>&);
  } cases[] = {
      {"large stored payload",
       [](TraceWriter& w, const std::vector<std::uint8_t>&) { w.WriteMemoryRead(0, 1024); }},
      {"compressed payload",
       [](TraceWriter& w, const std::vector<std::uint8_t>& edram) {
         w.WriteEdramSnapshot(edram.data());
       }},
      {"flush",
       [](TraceWriter& w, const std::vector<std::uint8_t>&) {
         // An event is 8 bytes and would stay in the buffer, so the error appears with the Flush
         // that follows it.
         w.WriteEvent(EventCommand::Type::kSwap);
         w.Flush();
       }},
  };
  std::vector<std::uint8_t> edram(TraceWriter::kEdramSnapshotSize, 0x5A);
  auto regs = std::make_unique<qel::graphics::RegisterFile>();
  std::vector<qel::graphics::reg::DC_LUT_30_COLOR> table(256);
  std::vector<qel::graphics::reg::DC_LUT_PWL_DATA> pwl(384);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::LogCapture capture;
    TraceWriter writer(memory_.data());
    // Opening succeeds even here, because the short header is still in the buffer and nothing has
    // reached the device.
    ASSERT_TRUE(writer.Open("/dev/full", 1));
    // Fill past the stdio buffer so the failure shows now, not at close.
    for (int i = 0; i < 8 && writer.is_open() && std::string(c.what) != "flush"; ++i) {
      c.provoke(writer, edram);
    }
    if (std::string(c.what) == "flush") {
      c.provoke(writer, edram);
    }
    // The writer gives up the file on its own after a failed write: at least one error is logged,
    // and the closing message appears exactly once.
    EXPECT_FALSE(writer.is_open());
    EXPECT_GE(capture.Count(spdlog::level::err, "TraceWriter: ", "gpu"), 1);
    EXPECT_EQ(capture.Count(spdlog::level::info, "TraceWriter: Closed trace file", "gpu"), 1);
    // What the command processor writes next must stay harmless.
    writer.WriteRegisters(0, regs->values().data(), 0x5003, false);
    writer.WriteGammaRamp(table.data(), pwl.data(), 0);
    writer.WriteEdramSnapshot(edram.data());
    writer.Close();
    // Still one: the explicit Close found nothing open, and the writes before it did not open or
    // close anything.
    EXPECT_EQ(capture.Count(spdlog::level::info, "TraceWriter: Closed trace file", "gpu"), 1);
  }
}

}  // namespace
