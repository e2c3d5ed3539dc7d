// Executable image patches whose deltas are LZX, which the loader decodes
// with libmspack (packaged for Linux only).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel_test/host_image_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/xex_builder.h"
#include "system/xex/xex_module.h"
#include "xex_patch_fixture.h"

namespace qel::runtime {
namespace {

using namespace xex_patch_test;

// Every line at error level or above, as "<category>: <message>".
std::vector<std::string> ErrorLines(const test::LogCapture& log) {
  std::vector<std::string> lines;
  for (const test::CapturedLine& line : log.lines()) {
    // Critical lines pass too, since spdlog orders its levels by severity. Joining the category to
    // the message lets one string comparison check which component wrote a line as well as its
    // text, and the vector keeps the order of logging.
    if (line.level >= spdlog::level::err) lines.push_back(line.category + ": " + line.message);
  }
  return lines;
}

// A suite of its own: a fixture of the same name is in another file.
class XexPatchLzx : public XexPatch {};

// Runs a header delta and two image blocks in one patch, then compares the complete image, so that
// a stray write outside the expected ranges shows up too.
TEST_F(XexPatchLzx, HeaderAndImageDeltasApply) {
  test::XexPatchDescriptor descriptor = Descriptor();
  // The entry point (directory entry 0's value word) becomes 0x82000200.
  descriptor.header_delta = HeaderWrite(24 + 4, Bytes{0x82, 0x00, 0x02, 0x00});

  // 32 new bytes at 0x1800 coded against the old bytes at 0x1000.
  std::vector<lzx::Token> tokens = lzx::Literals(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  // The reference counts as lying directly before the output. After 8 literals the output position
  // is 8, so a distance of 8 + 32 = 40 leads to -32, the first reference byte at 0x1000. The 24
  // matched bytes and the 8 literals make up the 32 bytes the record announces.
  tokens.push_back(lzx::Match(8 + 32, 24));  // the reference's first 24 bytes
  // Copy and LZX records take source, target and size in that order, zero records target and size.
  // The end record sits in the middle of the second block, so a decoder running past it would wipe
  // the first page and fail the comparison.
  std::vector<Bytes> blocks = {
      Records({test::DeltaCopy(0x100, 0x2000, 0x80), test::DeltaZero(0x2100, 0x40),
               test::DeltaLzx(0x1000, 0x1800, 32, lzx::EncodeVerbatim(tokens))}),
      Records({test::DeltaCopy(0x2400, 0x2410, 0x40), test::DeltaEnd(),
               test::DeltaZero(0, 0x1000)}),  // after the end: never applied
  };
  test::LogCapture log;
  ASSERT_EQ(Apply(descriptor, blocks), LoadRefusal::kNone);

  Bytes expected = image_;
  std::memmove(expected.data() + 0x2000, image_.data() + 0x100, 0x80);
  std::memset(expected.data() + 0x2100, 0, 0x40);
  const Bytes literals = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(expected.data() + 0x1800, literals.data(), 8);
  std::memcpy(expected.data() + 0x1808, image_.data() + 0x1000, 24);
  // 0x2400 to 0x243f and 0x2410 to 0x244f share 0x30 bytes, so a copy that reads bytes it has just
  // written would repeat the first 0x10 instead of shifting the range.
  std::memmove(expected.data() + 0x2410, expected.data() + 0x2400, 0x40);  // overlapping
  EXPECT_EQ(Image(), expected);
  EXPECT_EQ(base_.GetOptHeaderValue(xex2_key_entry_point), 0x82000200u);
  EXPECT_EQ(base_.image_size(), kImageSize);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "XEX patch applied successfully: base version: 1.2.3.4, new version: 5.6.7.8",
                      "core"),
            1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "", "core"), 0);
}

// ApplyPatch must leave a header of exactly the patched size: growth adds zero bytes at the end,
// shrinking cuts bytes off there. No image blocks are given, so the header alone changes.
TEST_F(XexPatchLzx, HeaderGrowsAndShrinksToThePatchedSize) {
  struct Case {
    std::uint32_t patched_size;
  } cases[] = {{base_file_.header_size + 0x40},
               {base_file_.header_size - 8}};  // keeps the page runs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patched_size);
    XexModule base(&memory_);
    ASSERT_TRUE(base.ReadHeader(base_file_.bytes.data(), base_file_.bytes.size()));
    ASSERT_EQ(base.ReadImage(base_file_.bytes.data(), base_file_.bytes.size()), LoadRefusal::kNone);
    test::XexPatchDescriptor descriptor = Descriptor();
    descriptor.patched_header_size = c.patched_size;
    // The header states its new size (offset 8).
    Bytes size(4);
    test::PutBe32(size, 0, c.patched_size);
    descriptor.header_delta = HeaderWrite(8, size);
    XexModule patch(&memory_);
    XexFile file = PatchFile(descriptor, {});
    ASSERT_TRUE(patch.ReadHeader(file.bytes.data(), file.bytes.size()));
    ASSERT_EQ(patch.ReadImage(file.bytes.data(), file.bytes.size()), LoadRefusal::kNone);
    ASSERT_EQ(patch.ApplyPatch(&base), LoadRefusal::kNone);
    Bytes expected(base_file_.bytes.begin(), base_file_.bytes.begin() + base_file_.header_size);
    expected.resize(c.patched_size, 0);
    test::PutBe32(expected, 8, c.patched_size);
    EXPECT_EQ(Bytes(base.xex_header().begin(), base.xex_header().end()), expected);
  }
}

// A delta that writes into a page the base never had can work only if the page is committed first,
// and the new page count is known only from the patched header. So the order under test is header
// delta, growth, image deltas.
TEST_F(XexPatchLzx, GrowingImageGetsItsPagesBeforeTheDeltas) {
  // The page run word keeps its page count above the low 4 bits: 0x32 is 3 pages with 2 in the low
  // bits. Runs are 24 bytes apart, so the second word lies at the first one's offset + 24.
  test::XexPatchDescriptor descriptor = Descriptor();
  // The second page run (1 data page) becomes 3 data pages: 5 pages in all.
  descriptor.header_delta = HeaderWrite(FirstPageRunOffset() + 24, Bytes{0, 0, 0, 0x32});
  // The target 0x4800 to 0x48ff lies in the fifth page, past the old end at 0x3000.
  ASSERT_EQ(Apply(descriptor, {Records({test::DeltaCopy(0, 0x4800, 0x100)})}), LoadRefusal::kNone);
  EXPECT_EQ(base_.image_size(), 5 * kPage);
  EXPECT_EQ(memory_.allocations().back(), std::make_pair(kBase + kImageSize, 2 * kPage));
  Bytes grown = Image(5 * kPage);
  EXPECT_TRUE(std::equal(grown.begin(), grown.begin() + kImageSize, image_.begin()));
  EXPECT_TRUE(std::equal(grown.begin() + 0x4800, grown.begin() + 0x4900, image_.begin()));
  EXPECT_TRUE(memory_.decommits().empty());
}

// Here the order is reversed: the header already says 2 pages while the third must stay readable
// until the deltas are done. A failing decommit is logged but does not fail the patch.
TEST_F(XexPatchLzx, ShrinkingImageLosesItsPagesAfterTheDeltas) {
  struct Case {
    bool decommit_fails;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decommit_fails);
    XexModule base(&memory_);
    ASSERT_TRUE(base.ReadHeader(base_file_.bytes.data(), base_file_.bytes.size()));
    ASSERT_EQ(base.ReadImage(base_file_.bytes.data(), base_file_.bytes.size()), LoadRefusal::kNone);
    memory_.set_fail_decommit(c.decommit_fails);
    test::XexPatchDescriptor descriptor = Descriptor();
    // The data page run goes: 2 pages remain. The delta still reads the last page.
    descriptor.header_delta = HeaderWrite(FirstPageRunOffset() + 24, Bytes{0, 0, 0, 0x02});
    XexModule patch(&memory_);
    // The source 0x2000 is the first byte of the page that goes away. Giving it up before the
    // delta ran would leave nothing to copy to 0x1000.
    XexFile file = PatchFile(descriptor, {Records({test::DeltaCopy(0x2000, 0x1000, 0x20)})});
    ASSERT_TRUE(patch.ReadHeader(file.bytes.data(), file.bytes.size()));
    ASSERT_EQ(patch.ReadImage(file.bytes.data(), file.bytes.size()), LoadRefusal::kNone);
    test::LogCapture log;
    ASSERT_EQ(patch.ApplyPatch(&base), LoadRefusal::kNone);
    EXPECT_EQ(base.image_size(), 2 * kPage);
    EXPECT_EQ(memory_.decommits().back(), std::make_pair(kBase + 2 * kPage, kPage));
    EXPECT_TRUE(std::equal(image_.begin() + 0x2000, image_.begin() + 0x2020,
                           memory_.Raw(kBase + 0x1000, 0x20).begin()));
    EXPECT_EQ(log.Count(spdlog::level::err, "Unable to decommit XEX memory at 82002000-00001000.",
                        "core"),
              c.decommit_fails ? 1 : 0);
  }
}

// Without blocks the patch has nothing to do to the image, and that counts as success, not as a
// missing body. The header delta still takes effect, as the changed entry point shows.
TEST_F(XexPatchLzx, EmptyFirstBlockReferenceAppliesNoImageDelta) {
  test::XexPatchDescriptor descriptor = Descriptor();
  descriptor.header_delta = HeaderWrite(24 + 4, Bytes{0x82, 0x00, 0x03, 0x00});
  EXPECT_EQ(Apply(descriptor, {}), LoadRefusal::kNone);
  EXPECT_EQ(Image(), image_);
  EXPECT_EQ(base_.GetOptHeaderValue(xex2_key_entry_point), 0x82000300u);
}

// Each refusal writes its sentence alone on its line, word for word, then
// the refusal's name on the next one; no other error line.
TEST_F(XexPatchLzx, EachRefusalLogsItsSentenceThenItsName) {
  const std::uint32_t hs = base_file_.header_size;
  const Bytes noise = {0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78};
  // Builds an edit that sets the four header move fields. In the source size case 0x10 + (hs -
  // 0x0F) = hs + 1, so the source ends a single byte past the header, right at the limit.
  auto header_move = [](std::uint32_t patched_size, std::uint32_t source_offset,
                        std::uint32_t source_size, std::uint32_t target_offset) {
    // The inner lambda captures by value because it runs after header_move has returned and its
    // parameters are gone.
    return [=](test::XexPatchDescriptor d) {
      d.patched_header_size = patched_size;
      d.header_source_offset = source_offset;
      d.header_source_size = source_size;
      d.header_target_offset = target_offset;
      return d;
    };
  };
  using Edit = std::function<test::XexPatchDescriptor(test::XexPatchDescriptor)>;
  // Each edit starts from a fresh Descriptor(), so a case differs from a working patch only in
  // what its edit or its blocks change.
  auto patch = [&](Edit edit, std::vector<Bytes> blocks = {}) {
    return PatchFile(edit(Descriptor()), std::move(blocks));
  };
  auto same = [](test::XexPatchDescriptor d) { return d; };

  XexFile bad_block =
      PatchFile(Descriptor(), {Records({test::DeltaZero(0, 8)}), Records({test::DeltaZero(8, 8)})});
  // The bit is flipped after building, so the digest recorded for the second block no longer fits
  // its bytes. The first block still matches, which puts the refusal at the second.
  bad_block.bytes[bad_block.block_offsets[1] + 30] ^= 0x01;
  XexFile short_block = PatchFile(Descriptor(), {Records({test::DeltaZero(0, 8)})});
  // Cutting one byte leaves the last block one short. Its recorded size stays the full one, which
  // the message reports as short_data + 1 against the short_data bytes there are.
  short_block.bytes.resize(short_block.bytes.size() - 1);
  const std::size_t short_data = short_block.bytes.size() - short_block.header_size;
  XexFile long_delta = [&] {
    test::XexPatchDescriptor d = Descriptor();
    d.header_delta = test::DeltaLzx(0, 0, 4, Bytes{1, 2});
    // The record carries 2 bytes but claims 0x4000. With the record's own 12 bytes of fields that
    // makes 0x400c, the size in the expected line.
    d.header_delta.compressed_length = 0x4000;
    return PatchFile(d, {}, 0x40);
  }();

  enum class Base { kRead, kNone };
  // A row holds a patch file, the result ApplyPatch must give and the error lines it must log, in
  // order. Where a core line is expected, it carries the details and comes before those of the
  // loader.
  struct Case {
    const char* name;
    XexFile file;
    LoadRefusal result;
    std::vector<std::string> lines;
    bool fail_alloc = false;
    // Base::kNone hands ApplyPatch a null pointer instead of the base that was read.
    Base base = Base::kRead;
  } cases[] = {
      {"no patch flag",
       PatchFile(Descriptor(), {}, 0x1),
       LoadRefusal::kNotAPatch,
       {"loader: XEX image is not a patch image", "loader: XEX patch not applied (not a patch)"}},
      {"no base image",
       patch(same),
       LoadRefusal::kNoBaseImage,
       {"loader: XEX patch has no loaded base image to apply to",
        "loader: XEX patch not applied (no base image)"},
       false,
       Base::kNone},
      {"no descriptor",
       XexBuilder().set_module_flags(0x20).SetPatchBody({}, kWindow).Build(),
       LoadRefusal::kNoPatchDescriptor,
       {"loader: XEX patch image has no usable delta-patch descriptor",
        "loader: XEX patch not applied (no patch descriptor)"}},
      {"header delta past the patch header",
       long_delta,
       LoadRefusal::kNoPatchDescriptor,
       {fmt::format("core: XEX patch descriptor's header delta of 0x400c bytes runs past the "
                    "{:#x}-byte header",
                    long_delta.header_size),
        "loader: XEX patch image has no usable delta-patch descriptor",
        "loader: XEX patch not applied (no patch descriptor)"}},
      {"source offset past the header",
       patch(header_move(hs, hs + 1, 0, 0)),
       LoadRefusal::kHeaderSourceOutside,
       {"loader: XEX header patch source is outside base XEX header area",
        "loader: XEX patch not applied (header source outside the base header)"}},
      {"source size past the header",
       patch(header_move(hs, 0x10, hs - 0x0F, 0)),
       LoadRefusal::kHeaderSourceTooLarge,
       {"loader: XEX header patch source is too large",
        "loader: XEX patch not applied (header source too large)"}},
      {"target past the patched size",
       patch(header_move(hs, 0, 0, hs + 4)),
       LoadRefusal::kHeaderTargetOutside,
       {"loader: XEX header patch target is outside base XEX header area",
        "loader: XEX patch not applied (header target outside the header)"}},
      {"no room after the target",
       patch(header_move(hs, 0x20, 0x40, hs - 0x3F)),
       LoadRefusal::kNoRoomAfterTarget,
       {fmt::format("loader: XEX header patch moves 0x40 bytes to {:#x} of a {:#x}-byte header",
                    hs - 0x3F, hs),
        "loader: XEX patch not applied (no room after the header target)"}},
      {"patched size 0 with a source size",
       patch(header_move(0, 0, 0x10, 0)),
       LoadRefusal::kNoRoomAfterTarget,
       {"loader: XEX header patch moves 0x10 bytes to 0x0 of a 0x0-byte header",
        "loader: XEX patch not applied (no room after the header target)"}},
      {"a header of no size",
       patch(header_move(0, 0, 0, 0)),
       LoadRefusal::kPatchedHeaderSize,
       {"loader: XEX header patch makes a header of 0x0 bytes, which cannot be one",
        "loader: XEX patch not applied (patched header size)"}},
      {"patched size beyond any header",
       patch(header_move(0x7FFFFFFF, 0, 0, 0)),
       LoadRefusal::kPatchedHeaderSize,
       {"loader: XEX header patch makes a header of 0x7fffffff bytes, which cannot be one",
        "loader: XEX patch not applied (patched header size)"}},
      {"header delta the decoder refuses",
       patch([&](test::XexPatchDescriptor d) {
         d.header_delta = test::DeltaLzx(0x20, 0x20, 16, noise);
         return d;
       }),
       LoadRefusal::kDeltaFailed,
       {"loader: XEX header patch application failed, error code 3",
        "loader: XEX patch not applied (delta failed)"}},
      {"header delta with no window",
       WindowlessPatch([&] {
         test::XexPatchDescriptor d = Descriptor();
         d.header_delta = HeaderWrite(24 + 4, Bytes{0x82, 0x00, 0x02, 0x00});
         return d;
       }()),
       LoadRefusal::kDeltaFailed,
       {"loader: XEX header patch application failed, error code 1",
        "loader: XEX patch not applied (delta failed)"}},
      {"header delta outside the header",
       patch([&](test::XexPatchDescriptor d) {
         // Valid offsets end at hs - 1, so a single byte at hs is the smallest write outside. The
         // record check logs it under core and the loader adds code 8.
         d.header_delta = test::DeltaZero(hs, 1);
         return d;
       }),
       LoadRefusal::kDeltaFailed,
       {fmt::format("core: XEX delta patch record at offset 0x0 writes 0x1 bytes at {0:#x}, "
                    "outside the {0:#x}-byte buffer",
                    hs),
        "loader: XEX header patch application failed, error code 8",
        "loader: XEX patch not applied (delta failed)"}},
      {"patched header without its security block",
       patch([&](test::XexPatchDescriptor d) {
         // The delta itself succeeds: it replaces the word at offset 16, which says where the
         // security block is. Only the check of the resulting header finds 0x7ffffff0 beyond its
         // end.
         d.header_delta = HeaderWrite(16, Bytes{0x7F, 0xFF, 0xFF, 0xF0});
         return d;
       }),
       LoadRefusal::kPatchedHeaderInvalid,
       {fmt::format("core: XEX security block at 0x7ffffff0 runs past the {:#x}-byte header", hs),
        "loader: XEX header patch left a header without its security block",
        "loader: XEX patch not applied (patched header invalid)"}},
      {"growth refused",
       patch([&](test::XexPatchDescriptor d) {
         // Three data pages in place of one ask for 2 more pages at 0x82003000, the end of the
         // 3-page image, and fail_alloc makes that request fail.
         d.header_delta = HeaderWrite(FirstPageRunOffset() + 24, Bytes{0, 0, 0, 0x32});
         return d;
       }),
       LoadRefusal::kImageGrowFailed,
       {"loader: Unable to allocate XEX memory at 82003000-00002000.",
        "loader: XEX patch not applied (image grow failed)"},
       true},
      {"image move outside the image",
       patch([](test::XexPatchDescriptor d) {
         // 0x1000 + 0x3000 = 0x4000 reaches past the 0x3000-byte image; the target offset is not
         // set here and shows as 0x0 in the line.
         d.image_source_offset = 0x1000;
         d.image_source_size = kImageSize;
         return d;
       }),
       LoadRefusal::kImageMoveOutside,
       {"loader: XEX image patch moves 0x3000 bytes from 0x1000 to 0x0, outside the "
        "0x3000-byte image",
        "loader: XEX patch not applied (image move outside the image)"}},
      {"patch block past the patch data",
       short_block,
       LoadRefusal::kBlockPastFile,
       {fmt::format("loader: XEX patch block at 0x0 of {:#x} bytes runs past the {:#x}-byte "
                    "patch data",
                    short_data + 1, short_data),
        "loader: XEX patch not applied (block past the file)"}},
      {"block digest mismatch",
       bad_block,
       LoadRefusal::kDigestMismatch,
       {"loader: XEX patch block hash doesn't match hash inside block info!",
        "loader: XEX patch application failed, error code 9",
        "loader: XEX patch not applied (digest mismatch)"}},
      {"image delta the decoder refuses",
       patch(same, {Records({test::DeltaLzx(0x100, 0x200, 64, noise)})}),
       LoadRefusal::kDeltaFailed,
       {"loader: XEX patch application failed, error code 3",
        "loader: XEX patch not applied (delta failed)"}},
      {"image delta outside the image",
       patch(same, {Records({test::DeltaZero(kImageSize - 2, 4)})}),
       LoadRefusal::kDeltaFailed,
       {"core: XEX delta patch record at offset 0x0 writes 0x4 bytes at 0x2ffe, outside the "
        "0x3000-byte buffer",
        "loader: XEX patch application failed, error code 8",
        "loader: XEX patch not applied (delta failed)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal that comes after the header has changed leaves the base altered, so the next case
    // cannot reuse it.
    XexModule base(&memory_);
    ASSERT_TRUE(base.ReadHeader(base_file_.bytes.data(), base_file_.bytes.size()));
    ASSERT_EQ(base.ReadImage(base_file_.bytes.data(), base_file_.bytes.size()), LoadRefusal::kNone);
    XexModule patch_module(&memory_);
    ASSERT_TRUE(patch_module.ReadHeader(c.file.bytes.data(), c.file.bytes.size()));
    // The file without a patch flag would have its body read as an ordinary image, so ReadImage is
    // left out for it and ApplyPatch must refuse it on the header alone.
    if (patch_module.is_patch()) {
      ASSERT_EQ(patch_module.ReadImage(c.file.bytes.data(), c.file.bytes.size()),
                LoadRefusal::kNone);
    }
    // Reading the base allocates guest memory, so the failure is switched on only now and off
    // again before the next case reads its own.
    memory_.set_fail_alloc(c.fail_alloc);
    // Capturing starts after the setup, so the list holds lines from ApplyPatch alone.
    test::LogCapture log;
    EXPECT_EQ(patch_module.ApplyPatch(c.base == Base::kRead ? &base : nullptr), c.result);
    memory_.set_fail_alloc(false);
    EXPECT_EQ(ErrorLines(log), c.lines);
  }
}

}  // namespace

}  // namespace qel::runtime
