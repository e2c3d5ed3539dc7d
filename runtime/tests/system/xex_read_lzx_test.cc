// Executable image bodies compressed with LZX, which the loader decodes
// with libmspack (packaged for Linux only).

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

// A suite of its own: a fixture of the same name is in another file.
class XexReadImageLzx : public XexReadImage {};

// Builds three-page files with different chunk, block and window sizes; guest memory must match
// the image however the stream is cut up.
TEST_F(XexReadImageLzx, LzxBodiesFillGuestMemoryByteExactly) {
  const Bytes image = test::MakePeImage(3 * kPage);
  std::vector<lzx::Token> tokens = lzx::Literals(Bytes(image.begin(), image.begin() + 0x2000));
  // The last page is coded as matches 0x1000 back, 200 bytes at a time: 20 of them cover 4000
  // bytes and min cuts the last one to the remaining 96, so the stream ends exactly with the
  // image.
  for (std::uint32_t at = 0x2000; at < image.size(); at += 200) {
    tokens.push_back(lzx::Match(
        0x1000, std::min<std::uint32_t>(200, static_cast<std::uint32_t>(image.size()) - at)));
  }
  Bytes with_matches = test::MakePeImage(3 * kPage);
  // This is what that stream decodes to: the third page repeats the second.
  for (std::size_t i = 0x2000; i < with_matches.size(); ++i) {
    with_matches[i] = with_matches[i - 0x1000];
  }
  struct Case {
    const char* name;
    Bytes image;
    Bytes stream;
    // 0x18000 is 0x10000 + 0x8000, so the reader must cope with a window size that is no power of
    // two.
    std::uint32_t window_size;
    std::size_t chunk_size;
    std::size_t chunks_per_block;
  } cases[] = {
      {"uncompressed blocks, one chunk per block", image, lzx::EncodeUncompressed(image, 0x1000),
       0x8000, 0x8000, 1},
      {"small chunks, several per block", image, lzx::EncodeUncompressed(image, 0x700), 0x8000,
       0x333, 3},
      {"window size of two bits", image, lzx::EncodeUncompressed(image), 0x18000, 0x1000, 2},
      {"verbatim block with matches", with_matches, lzx::EncodeVerbatim(tokens), 0x8000, 0x800, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XexFile file = XexBuilder()
                       .add_page_run(1, 1)
                       .add_page_run(2, 2)
                       .SetLzxBody(c.stream, c.window_size, c.chunk_size, c.chunks_per_block)
                       .Build();
    ASSERT_EQ(Read(file), LoadRefusal::kNone);
    ASSERT_EQ(memory_.allocations().back(), std::make_pair(kBase, 3 * kPage));
    EXPECT_EQ(Memory(3 * kPage), c.image);
  }
}

// An empty block must not end the chain: the image sits in the second one, so stopping at the
// first would leave it undecoded.
TEST_F(XexReadImageLzx, LzxChainSkipsBlocksWithoutChunks) {
  const Bytes image = test::MakePeImage(kPage);
  const Bytes stream = lzx::EncodeUncompressed(image);
  Bytes empty_block(2, 0);  // a first chunk length of 0
  Bytes data_block;
  // A chunk is its length as a 16-bit big-endian number and then that many bytes.
  test::PutBe16(data_block, 0, static_cast<std::uint16_t>(stream.size()));
  data_block.insert(data_block.end(), stream.begin(), stream.end());
  data_block.resize(data_block.size() + 2 + 5, 0);  // ending length, then unused bytes
  XexFile file =
      XexBuilder().add_page_run(1, 1).SetLzxBlocks({empty_block, data_block}, 0x8000).Build();
  ASSERT_EQ(Read(file), LoadRefusal::kNone);
  EXPECT_EQ(Memory(kPage), image);
}

}  // namespace
}  // namespace qel::runtime
