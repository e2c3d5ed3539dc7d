/*
 * Checks MappedMemory views and ChunkedMappedMemoryWriter chunk files by comparing what the mapped
 * pointers show with what the files hold on disk. Each file-backed test writes or names a file in
 * the fixture's dir_, opens it through a static Open that reports failure as null, and then reads
 * or writes through data() or Allocate. Views start on a granule boundary, not at the requested
 * offset, so the tests index from that lower start. File sizes are read back at several points,
 * since opening, closing and destroying a view have different effects on them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qel/core/mapped_memory.h"
#include "qel/core/memory.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::memory::ChunkedMappedMemoryWriter;
using qel::memory::MappedMemory;
using Mode = MappedMemory::Mode;

// Byte i of the pattern file is a function of i, so any view can be checked.
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  // Adding i >> 8 makes neighbouring 256-byte blocks differ, as i * 31 alone would repeat every
  // 256 bytes. Byte 0 is 0, while byte 256 is (7936 + 1) & 0xFF = 1.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + (i >> 8)) & 0xFF);
  return s;
}

class MappedMemoryTest : public ::testing::Test {
 protected:
  qel::test::TempDir dir_;
};

TEST_F(MappedMemoryTest, MissingFileIsNotCreated) {
  for (Mode mode : {Mode::kRead, Mode::kReadWrite}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(MappedMemory::Open(dir_ / "missing.bin", mode), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.bin"));
  }
  EXPECT_EQ(MappedMemory::Open(dir_ / "missing.bin", static_cast<Mode>(2)), nullptr);
}

TEST_F(MappedMemoryTest, EmptyFileOrFolderCannotBeMapped) {
  auto empty = dir_.WriteFile("empty.bin", "");
  EXPECT_EQ(MappedMemory::Open(empty, Mode::kRead), nullptr);
  EXPECT_EQ(MappedMemory::Open(dir_.path(), Mode::kRead), nullptr);
}

TEST_F(MappedMemoryTest, ViewsStartAtTheGranuleBelowTheOffset) {
  const std::string data = Pattern(0x30000);
  auto path = dir_.WriteFile("image.iso", data);
  // For offset 0x12345 the granule below is 0x10000, so the requested byte lies 0x2345 into the
  // view and a length of 0x100 gives a size of 0x2345 + 0x100 = 0x2445. Length 0 means up to the
  // end of the file.
  struct Case {
    std::size_t offset, length;
    std::size_t size;        // bytes from data() on
    std::size_t first_byte;  // where the requested offset lies in the view
  } cases[] = {
      {0, 0, 0x30000, 0},
      {0x12345, 0x100, 0x2445, 0x2345},
      {0x12345, 0, 0x30000 - 0x10000, 0x2345},
      {0x20000, 0x10, 0x10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.offset << "+" << c.length);
    auto mapped = MappedMemory::Open(path, Mode::kRead, c.offset, c.length);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->size(), c.size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapped->data()) % qel::memory::page_size(), 0u);
    const std::size_t view_start = c.offset - c.first_byte;
    // The first, the requested and the last byte are compared; the last one shows that the whole
    // reported size can be read.
    for (std::size_t i : {std::size_t{0}, c.first_byte, c.size - 1}) {
      ASSERT_EQ(static_cast<char>(mapped->data()[i]), data[view_start + i]);
    }
  }
  // Read views never grow the file.
  EXPECT_EQ(MappedMemory::Open(path, Mode::kRead, 0x2FFF0, 0x100), nullptr);
  EXPECT_EQ(std::filesystem::file_size(path), 0x30000u);
}

TEST_F(MappedMemoryTest, ReadWriteViewWritesTheFile) {
  auto path = dir_.WriteFile("save.bin", Pattern(0x20000));
  auto mapped = MappedMemory::Open(path, Mode::kReadWrite, 0x10010, 0x10);
  ASSERT_NE(mapped, nullptr);
  // The view starts at 0x10000, so index 0x10 is file byte 0x10010.
  mapped->data()[0x10] = 'Q';
  mapped->Flush();
  // The file is read while the view is still open, so the write has to show after Flush, without
  // the help of Close.
  EXPECT_EQ(qel::test::TempDir::ReadFile(path)[0x10010], 'Q');
  mapped->Close();
  mapped->Close();  // again: nothing more
  EXPECT_EQ(mapped->data(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(path), 0x20000u);
}

TEST_F(MappedMemoryTest, CloseTruncatesOrExtends) {
  auto path = dir_.WriteFile("big.bin", Pattern(0x20000));
  auto mapped = MappedMemory::Open(path, Mode::kReadWrite);
  ASSERT_NE(mapped, nullptr);
  // The argument is the final file size: 0x20000 bytes are cut to 4096.
  mapped->Close(4096);
  EXPECT_EQ(std::filesystem::file_size(path), 4096u);

  // Read-write views reach past the end by growing the file.
  auto grown = MappedMemory::Open(path, Mode::kReadWrite, 0, 0x18000);
  // The file has only 4096 bytes at this point, so it must already have grown to 0x18000 when Open
  // returns, before anything is written.
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::filesystem::file_size(path), 0x18000u);
  grown->data()[0x17FFF] = 1;
  grown.reset();  // destruction does not truncate
  EXPECT_EQ(std::filesystem::file_size(path), 0x18000u);
  EXPECT_EQ(qel::test::TempDir::ReadFile(path)[0x17FFF], 1);
}

TEST_F(MappedMemoryTest, RemapStaysInsideTheOpenedExtent) {
  const std::string data = Pattern(0x40000);
  auto path = dir_.WriteFile("disc.iso", data);
  auto mapped = MappedMemory::Open(path, Mode::kRead, 0, 0x30000);
  ASSERT_NE(mapped, nullptr);
  // 0x21000 rounds down to granule 0x20000, so the requested byte sits at index 0x1000 and the
  // size is 0x1000 + 0x100.
  ASSERT_TRUE(mapped->Remap(0x21000, 0x100));
  EXPECT_EQ(mapped->size(), 0x1100u);
  EXPECT_EQ(static_cast<char>(mapped->data()[0x1000]), data[0x21000]);
  std::size_t size_before = mapped->size();
  // 0x38000 is inside the 0x40000-byte file but past the 0x30000 bytes given to Open. The failed
  // call drops the old view yet keeps the old size, so a caller must go by the result or data(),
  // not size(). The object can still be remapped afterwards.
  EXPECT_FALSE(mapped->Remap(0x38000, 0x100));  // beyond the extent of Open
  EXPECT_EQ(mapped->data(), nullptr);
  EXPECT_EQ(mapped->size(), size_before);
  ASSERT_TRUE(mapped->Remap(0x10000, 0));  // to the end of the extent
  EXPECT_EQ(mapped->size(), 0x20000u);
}

TEST(MappedMemoryView, PlainViewOwnsNothing) {
  std::uint8_t bytes[16] = {1, 2, 3};
  // The view wraps the caller's array. Remap is refused, and Flush and Close(1) leave both the
  // pointer and the bytes as they were.
  MappedMemory view(bytes, sizeof(bytes));
  EXPECT_EQ(view.data(), bytes);
  EXPECT_EQ(view.size(), 16u);
  EXPECT_FALSE(view.Remap(0, 4));
  view.Flush();
  view.Close(1);
  EXPECT_EQ(view.data(), bytes);
  EXPECT_EQ(bytes[2], 3);
}

class ChunkedWriterTest : public ::testing::Test {
 protected:
  qel::test::TempDir dir_;
};

TEST_F(ChunkedWriterTest, ChunkSizeRoundsUpToTheGranularity) {
  // One byte over a granule costs a whole further one: 0x10001 becomes 0x20000. A request for 0
  // still gets one granule.
  struct Case {
    std::size_t asked, chunk;
  } cases[] = {{0, 0x10000}, {1, 0x10000}, {0x10000, 0x10000}, {0x10001, 0x20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto writer = ChunkedMappedMemoryWriter::Open(dir_ / "trace.bin", c.asked, false);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->chunk_size(), c.chunk);
  }
}

TEST_F(ChunkedWriterTest, AllocatesInNumberedChunkFiles) {
  auto writer = ChunkedMappedMemoryWriter::Open(dir_ / "trace.bin", 1, false);
  std::uint8_t* a = writer->Allocate(100);
  std::uint8_t* b = writer->Allocate(100);
  ASSERT_NE(a, nullptr);
  // Requests are packed back to back with no padding, so callers that need alignment must ask for
  // suitable sizes.
  EXPECT_EQ(b, a + 100);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(b[99], 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "trace.0"));

  // Larger than a chunk: refused, and chunk 1 is made for the next request.
  EXPECT_EQ(writer->Allocate(70000), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "trace.1"));
  std::uint8_t* c = writer->Allocate(100);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b + 100);
  // The refused request had already moved the writer on to chunk 1, so these 100 bytes fit there
  // and no third file is needed.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "trace.2"));

  a[0] = 'A';
  b[0] = 'B';
  c[0] = 'C';
  writer->Flush();
  writer->FlushNew();
  // A second FlushNew with nothing allocated in between has to be harmless.
  writer->FlushNew();
  // The files are read after the writer is gone: its destruction must keep the data and must not
  // trim chunk 0 to the 200 bytes handed out.
  writer.reset();
  std::string chunk0 = qel::test::TempDir::ReadFile(dir_ / "trace.0");
  std::string chunk1 = qel::test::TempDir::ReadFile(dir_ / "trace.1");
  ASSERT_EQ(chunk0.size(), 0x10000u);  // each file as long as one chunk
  ASSERT_EQ(chunk1.size(), 0x10000u);
  EXPECT_EQ(chunk0[0], 'A');
  EXPECT_EQ(chunk0[100], 'B');
  EXPECT_EQ(chunk1[0], 'C');
}

TEST_F(ChunkedWriterTest, LowAddressChunksLieBelowFourGigabytes) {
  // The last argument asks for chunks at low addresses, so that a pointer into one fits in 32
  // bits.
  auto writer = ChunkedMappedMemoryWriter::Open(dir_ / "low.bin", 0, true);
  std::uint8_t* p = writer->Allocate(16);
  ASSERT_NE(p, nullptr);
  auto address = reinterpret_cast<std::uintptr_t>(p);
  EXPECT_GE(address, 0x10000000u);
  EXPECT_LT(address, 0x100000000u);
  p[15] = 1;
}

TEST_F(ChunkedWriterTest, UnwritableFolderGivesNull) {
  auto writer = ChunkedMappedMemoryWriter::Open(dir_ / "missing" / "trace.bin", 0, false);
  // Open succeeds even though the folder does not exist; the failure first shows in Allocate, so
  // each allocation has to be checked for null.
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->Allocate(16), nullptr);
}

}  // namespace
