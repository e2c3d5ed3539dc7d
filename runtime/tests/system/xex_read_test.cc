// Reading an image's data into guest memory: stored, basic-block and LZX
// bodies, patch images, and every refusal of a body that does not fit.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qel_test/host_image_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/xex_builder.h"
#include "system/xex/xex_module.h"
#include "xex_read_fixture.h"

namespace qel::runtime {
namespace {

using namespace xex_read_test;

// Builds executable files with stored, basic-block and LZX bodies, runs each through ReadHeader
// and then ReadImage, and checks the result, the guest memory or the log lines. Read uses a
// throwaway module unless a test passes its own. Accepted bodies must match byte for byte, and a
// damaged one must give the refusal that belongs to it. The LZX files here all end in a refusal,
// so no test in this group needs a decoded LZX image.
TEST_F(XexReadImage, PlainBodyFillsGuestMemoryByteExactly) {
  // Allocations from before the title are forgotten first.
  ASSERT_TRUE(memory_.AllocFixed(kBase + 0x20000, kPage));
  const Bytes image = test::MakePeImage(0x2345);
  // The page runs give 3 pages, yet a stored body is allocated by its own length, 0x2345, which is
  // no multiple of a page.
  XexFile file = XexBuilder().add_page_run(3, 1).SetPlainBody(image).Build();
  ASSERT_EQ(Read(file), LoadRefusal::kNone);
  // Reading an image resets guest memory once, so the page committed above must be gone.
  EXPECT_EQ(memory_.reset_count(), 1);
  EXPECT_FALSE(memory_.IsCommitted(kBase + 0x20000, kPage));
  ASSERT_EQ(memory_.allocations().back(), std::make_pair(kBase, 0x2345u));
  EXPECT_EQ(Memory(0x2345), image);
}

TEST_F(XexReadImage, BasicBlocksFillTheirDataAndZeroParts) {
  const Bytes image = test::MakePeImage(0x1800);
  // Data parts from the image; the zero parts are left out of the file.
  std::vector<test::XexBasicBlock> blocks = {
      {Bytes(image.begin(), image.begin() + 0x400), 0x200},
      {Bytes(image.begin() + 0x600, image.begin() + 0x900), 0},
      {Bytes(image.begin() + 0x900, image.begin() + 0x1000), 0x1000},  // ends past the data
  };
  // The blocks end at 0x400 + 0x200 = 0x600, then + 0x300 = 0x900, then + 0x700 + 0x1000 = 0x2000.
  // The page runs add up to 3 pages, so the last page is covered by no block and must still be
  // zero.
  XexFile file = XexBuilder().add_page_run(2, 1).add_page_run(1, 2).SetBasicBody(blocks).Build();
  ASSERT_EQ(Read(file), LoadRefusal::kNone);
  ASSERT_EQ(memory_.allocations().back(), std::make_pair(kBase, 3 * kPage));
  Bytes expected(3 * kPage, 0);
  std::memcpy(expected.data(), image.data(), 0x400);
  // The data of the second and third blocks is contiguous, 0x300 + 0x700 = 0xA00 bytes from 0x600.
  std::memcpy(expected.data() + 0x600, image.data() + 0x600, 0xA00);
  EXPECT_EQ(Memory(3 * kPage), expected);
}

// Having no blocks is no error for the block reader; the refusal comes from the MZ check on the
// zeroed pages, which stay committed.
TEST_F(XexReadImage, BasicBodyWithoutBlocksIsZeroedAndLacksItsSignature) {
  XexFile file = XexBuilder().add_page_run(2, 1).SetBasicBody({}).Build();
  EXPECT_EQ(Read(file), LoadRefusal::kMissingMz);
  EXPECT_TRUE(memory_.IsCommitted(kBase, 2 * kPage));
  EXPECT_EQ(Memory(2 * kPage), Bytes(2 * kPage, 0));
}

// Unlike a patch, where an empty first reference means no change to the image, an ordinary image
// without blocks is a failure. The page reads as zeros afterwards.
TEST_F(XexReadImage, LzxChainWithAnEmptyFirstReferenceDecodesNothing) {
  XexFile file = XexBuilder().add_page_run(1, 1).SetLzxBlocks({}, 0x8000).Build();
  EXPECT_EQ(Read(file), LoadRefusal::kDecodeFailed);
  EXPECT_EQ(Memory(kPage), Bytes(kPage, 0));
}

TEST_F(XexReadImage, ReaderRefusalsAreNamedInOneLoaderLine) {
  const Bytes image = test::MakePeImage(kPage);
  // With 0x400 bytes per chunk and one chunk per block, the 0x1000-byte image needs more than 3
  // blocks, so the third one, damaged below, exists.
  XexFile lzx_file = XexBuilder()
                         .add_page_run(1, 1)
                         .SetLzxBody(lzx::EncodeUncompressed(image), 0x8000, 0x400, 1)
                         .Build();
  struct Case {
    const char* name;
    XexFile file;
    LoadRefusal result;
    const char* line;
  } cases[] = {
      {"no format record", XexBuilder().add_page_run(1, 1).Build(), LoadRefusal::kNoFormatRecord,
       "XEX header has no usable file-format record (no format record)"},
      {"unknown compression kind",
       XexBuilder().add_page_run(1, 1).SetPlainBody(image).set_compression_kind(5).Build(),
       LoadRefusal::kUnknownCompression, "unknown compression kind 5 (unknown compression)"},
      {"digest of the first block differs",
       [&] {
         XexFile f = lzx_file;
         f.bytes[f.block_offsets[0] + 40] ^= 1;
         return f;
       }(),
       LoadRefusal::kDigestMismatch, "differs from its SHA-1 digest (digest mismatch)"},
      {"digest of a later block differs",
       [&] {
         XexFile f = lzx_file;
         f.bytes[f.block_offsets[2] + 30] ^= 1;
         return f;
       }(),
       LoadRefusal::kDigestMismatch, "differs from its SHA-1 digest (digest mismatch)"},
      {"stored image without MZ",
       XexBuilder().add_page_run(1, 1).SetPlainBody(Bytes(kPage, 0x4D)).Build(),
       LoadRefusal::kMissingMz, "does not start with MZ (missing MZ)"},
      {"signature MZ without 0x90 0x00",
       [&] {
         Bytes i = image;
         // MZ itself stays, so this shows that the check covers the bytes after it as well.
         i[2] = 0;
         return XexBuilder().add_page_run(1, 1).SetPlainBody(i).Build();
       }(),
       LoadRefusal::kMissingMz, "does not start with MZ (missing MZ)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_EQ(Read(c.file), c.result);
    EXPECT_EQ(log.Count(spdlog::level::err, "", "loader"), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "loader"), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, "", "core"), 0);
  }
}

TEST_F(XexReadImage, BaseAddressZeroFailsTheSignatureCheck) {
  // The fixture's memory starts at kBase, so address 0 needs a memory object of its own. The body
  // is a valid stored image, which leaves the base address as the one thing to refuse.
  test::HostImageMemory low(0, 0x10000, kPage);
  XexFile file = XexBuilder()
                     .set_load_address(0)
                     .add_page_run(1, 1)
                     .SetPlainBody(test::MakePeImage(kPage))
                     .Build();
  XexModule module(&low);
  ASSERT_TRUE(module.ReadHeader(file.bytes.data(), file.bytes.size()));
  EXPECT_EQ(module.ReadImage(file.bytes.data(), file.bytes.size()), LoadRefusal::kNoBaseAddress);
}

// The message shows what each reader asks for: one page for the stored and LZX bodies, and for
// basic blocks the sum of data and zeros, 0x1000 + 0x10 = 0x1010, not the 2 pages of the page run.
TEST_F(XexReadImage, AllocationFailuresGiveEachReadersResult) {
  const Bytes image = test::MakePeImage(kPage);
  struct Case {
    const char* name;
    XexFile file;
    LoadRefusal result;
    const char* line;
  } cases[] = {
      {"stored", XexBuilder().add_page_run(1, 1).SetPlainBody(image).Build(),
       LoadRefusal::kAllocationFailed, "Unable to allocate XEX memory at 82000000-00001000."},
      {"basic blocks", XexBuilder().add_page_run(2, 1).SetBasicBody({{image, 0x10}}).Build(),
       LoadRefusal::kAllocationFailed, "Unable to allocate XEX memory at 82000000-00001010."},
      {"LZX",
       XexBuilder().add_page_run(1, 1).SetLzxBody(lzx::EncodeUncompressed(image), 0x8000).Build(),
       LoadRefusal::kAllocationFailed, "Unable to allocate XEX memory at 82000000-00001000."},
  };
  memory_.set_fail_alloc(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_EQ(Read(c.file), c.result);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "loader"), 1);
  }
}

TEST_F(XexReadImage, BodiesReachingPastTheirBoundsAreRefused) {
  const Bytes image = test::MakePeImage(kPage);
  const Bytes stream = lzx::EncodeUncompressed(image);
  auto truncated = [](XexFile file, std::size_t bytes) {
    file.bytes.resize(file.bytes.size() - bytes);
    return file;
  };
  Bytes overlong_chunk;
  test::PutBe16(overlong_chunk, 0, 0x2000);
  overlong_chunk.resize(0x100, 0);
  // In the second case the first block ends at 0x1000 + 0x100 = 0x1100, so the 16 bytes of the
  // next one start beyond the one-page image.
  struct Case {
    const char* name;
    XexFile file;
    LoadRefusal result;
    const char* line;
  } cases[] = {
      {"basic block past the file",
       truncated(XexBuilder().add_page_run(1, 1).SetBasicBody({{image, 0}}).Build(), 16),
       LoadRefusal::kBlockPastFile, "reads 0x1000 bytes"},
      {"basic block past the image",
       XexBuilder().add_page_run(1, 1).SetBasicBody({{image, 0x100}, {Bytes(16, 1), 0}}).Build(),
       LoadRefusal::kBlockPastImage, "writes 0x10 bytes at 0x1100, past the 0x1000-byte image"},
      {"LZX block past the file",
       truncated(XexBuilder().add_page_run(1, 1).SetLzxBody(stream, 0x8000).Build(), 1),
       LoadRefusal::kBlockPastFile, "runs past the"},
      {"LZX block smaller than its reference",
       [&] {
         XexFile f = XexBuilder().add_page_run(1, 1).SetLzxBody(stream, 0x8000).Build();
         // Offset 12 of the record holds the first block's size. 8 is too small even for the
         // reference that starts a block, a 4-byte size and a 20-byte SHA-1 digest.
         test::PutBe32(f.bytes, f.record_offsets.at(0x3FF) + 12, 8);
         return f;
       }(),
       LoadRefusal::kBlockPastFile, "of 0x8 bytes runs past"},
      {"LZX chunk past its block",
       XexBuilder().add_page_run(1, 1).SetLzxBlocks({overlong_chunk}, 0x8000).Build(),
       LoadRefusal::kChunkPastBlock, "has a chunk of 0x2000 bytes past its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    EXPECT_EQ(Read(c.file), c.result);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "loader"), 1);
  }
}

TEST_F(XexReadImage, PatchImageKeepsItsDataOutOfGuestMemory) {
  std::vector<Bytes> blocks = {test::EncodeDeltaRecords(std::vector{test::DeltaZero(0, 4)})};
  XexFile file = XexBuilder().set_module_flags(0x10).SetPatchBody(blocks, 0x8000, 3).Build();
  XexModule module(&memory_);
  ASSERT_EQ(Read(file, &module), LoadRefusal::kNone);
  // A reset would throw away the base image that a patch is applied to.
  EXPECT_EQ(memory_.reset_count(), 0);
  EXPECT_TRUE(memory_.allocations().empty());
  // The patch data is everything after the header, still in its file form for ApplyPatch to
  // decode.
  EXPECT_EQ(module.patch_data(), Bytes(file.bytes.begin() + file.header_size, file.bytes.end()));
  EXPECT_TRUE(module.is_patch());
}

}  // namespace

}  // namespace qel::runtime
