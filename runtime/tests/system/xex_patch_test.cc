// Title-update patches applied to a base image read into guest memory: the
// header move and delta, image growth and shrinking, SHA-1-checked delta
// blocks, every result code and the refusal of parts that do not fit.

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

// Applies patch files to a base image in guest memory and checks the base's header copy and image
// bytes against copies changed the same way by hand. Apply works on the fixture's shared base_,
// while the header move test reads a new base for each case because a successful patch changes it.
// The move checks come before any change to the header, and the image is moved and zeroed before
// its deltas run. A refusal by one of those checks leaves the base as it was; a decoder failure
// can leave the header changed.
TEST_F(XexPatch, IdentityDigestMismatchOnlyWarns) {
  test::XexPatchDescriptor descriptor = Descriptor();
  // One wrong byte is enough for the warning, but the digest is only advisory: the zero record
  // below must still reach the image.
  descriptor.base_identity_digest[0] ^= 0xFF;
  test::LogCapture log;
  EXPECT_EQ(Apply(descriptor, {Records({test::DeltaZero(0x10, 4)})}), LoadRefusal::kNone);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "XEX patch signature hash doesn't match base XEX signature hash, patch will "
                      "likely fail!",
                      "core"),
            1);
  Bytes expected = image_;
  std::memset(expected.data() + 0x10, 0, 4);
  EXPECT_EQ(Image(), expected);
}

// Target and size are checked against the patched size: hs - 0x3F + 0x40 = hs + 1 is one byte too
// many. With a patched size of 0, a target of 0x10 fails the target check, a source size of 0x10
// the room check, and all zeros pass both and fall to the size check.
TEST_F(XexPatch, HeaderMoveChecksLeaveTheBaseUnchanged) {
  const std::uint32_t hs = base_file_.header_size;
  struct Case {
    const char* name;
    std::uint32_t patched_size, source_offset, source_size, target_offset;
    LoadRefusal result;
  } cases[] = {
      {"source offset past the header", hs, hs + 1, 0, 0, LoadRefusal::kHeaderSourceOutside},
      {"source size past the header", hs, 0x10, hs - 0x0F, 0, LoadRefusal::kHeaderSourceTooLarge},
      {"target past the patched size", hs, 0, 0, hs + 4, LoadRefusal::kHeaderTargetOutside},
      {"no room after the target", hs, 0x20, 0x40, hs - 0x3F, LoadRefusal::kNoRoomAfterTarget},
      {"patched size 0 with a target", 0, 0, 0, 0x10, LoadRefusal::kHeaderTargetOutside},
      {"patched size 0 with a source size", 0, 0, 0x10, 0, LoadRefusal::kNoRoomAfterTarget},
      {"all three 0", 0, 0, 0, 0, LoadRefusal::kPatchedHeaderSize},
      {"patched size beyond any header", 0x7FFFFFFF, 0, 0, 0, LoadRefusal::kPatchedHeaderSize},
  };
  // One copy serves all the cases, since base_ is shared and each refusal must hand it on
  // unchanged.
  const Bytes header = Header();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::XexPatchDescriptor descriptor = Descriptor();
    descriptor.patched_header_size = c.patched_size;
    descriptor.header_source_offset = c.source_offset;
    descriptor.header_source_size = c.source_size;
    descriptor.header_target_offset = c.target_offset;
    // The deltas are there so that work done before a refusal could show in the comparisons below.
    descriptor.header_delta = test::DeltaZero(0x30, 4);
    EXPECT_EQ(Apply(descriptor, {Records({test::DeltaZero(0, 0x100)})}), c.result);
    EXPECT_EQ(Header(), header);
    EXPECT_EQ(Image(), image_);
  }
}

// In the overlapping cases source and target are 0x20 long and 8 bytes apart, so they share 0x18
// bytes and the move must behave like memmove in both directions.
TEST_F(XexPatch, HeaderMoveShiftsBytesInsideTheHeader) {
  const std::uint32_t identity = base_file_.security_offset + 8;
  struct Case {
    const char* name;
    std::uint32_t source_offset, source_size, target_offset;
  } cases[] = {
      {"overlapping forward", identity, 0x20, identity + 8},
      {"overlapping backward", identity + 8, 0x20, identity},
      {"source offset 0 moves nothing", 0, 0x20, identity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XexModule base(&memory_);
    ASSERT_TRUE(base.ReadHeader(base_file_.bytes.data(), base_file_.bytes.size()));
    ASSERT_EQ(base.ReadImage(base_file_.bytes.data(), base_file_.bytes.size()), LoadRefusal::kNone);
    test::XexPatchDescriptor descriptor = Descriptor();
    descriptor.header_source_offset = c.source_offset;
    descriptor.header_source_size = c.source_size;
    descriptor.header_target_offset = c.target_offset;
    XexModule patch(&memory_);
    XexFile file = PatchFile(descriptor, {});
    ASSERT_TRUE(patch.ReadHeader(file.bytes.data(), file.bytes.size()));
    ASSERT_EQ(patch.ReadImage(file.bytes.data(), file.bytes.size()), LoadRefusal::kNone);
    ASSERT_EQ(patch.ApplyPatch(&base), LoadRefusal::kNone);
    Bytes expected(base_file_.bytes.begin(), base_file_.bytes.begin() + base_file_.header_size);
    // A source offset of 0 turns the move off even with a size of 0x20, so the header is expected
    // back unchanged.
    if (c.source_offset != 0) {
      std::memmove(expected.data() + c.target_offset, expected.data() + c.source_offset,
                   c.source_size);
    }
    EXPECT_EQ(Bytes(base.xex_header().begin(), base.xex_header().end()), expected);
  }
}

// 0x1000 to 0x17ff moves to 0x400 and ends at 0x400 + 0x800 = 0xC00. The image from there on is
// cleared, while the first 0x400 bytes stay.
TEST_F(XexPatch, ImageBeyondTheKeptPartIsZeroedBeforeTheDeltas) {
  test::XexPatchDescriptor descriptor = Descriptor();
  descriptor.image_source_offset = 0x1000;
  descriptor.image_source_size = 0x800;
  descriptor.image_target_offset = 0x400;
  // The copy lands in the cleared part, so it would be lost if the zeroing came after the deltas.
  ASSERT_EQ(Apply(descriptor, {Records({test::DeltaCopy(0x0, 0x2000, 0x10)})}), LoadRefusal::kNone);
  Bytes expected = image_;
  std::memmove(expected.data() + 0x400, image_.data() + 0x1000, 0x800);
  std::memset(expected.data() + 0xC00, 0, kImageSize - 0xC00);
  std::memcpy(expected.data() + 0x2000, expected.data(), 0x10);
  EXPECT_EQ(Image(), expected);
}

TEST_F(XexPatch, NotAUsablePatchLeavesTheBaseUnchanged) {
  test::XexPatchDescriptor descriptor = Descriptor();
  struct Case {
    const char* name;
    XexFile file;
    LoadRefusal result;
  } cases[] = {
      {"no patch flag", PatchFile(descriptor, {}, 0x1), LoadRefusal::kNotAPatch},
      {"no descriptor", XexBuilder().set_module_flags(0x20).SetPatchBody({}, kWindow).Build(),
       LoadRefusal::kNoPatchDescriptor},
      {"header delta past the patch header",
       [&] {
         test::XexPatchDescriptor d = descriptor;
         d.header_delta = test::DeltaLzx(0, 0, 4, Bytes{1, 2});
         d.header_delta.compressed_length = 0x4000;
         return PatchFile(d, {}, 0x40);
       }(),
       LoadRefusal::kNoPatchDescriptor},
  };
  const Bytes header = Header();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c.file), c.result);
    EXPECT_EQ(Header(), header);
  }

  // This module exists but has read nothing. ApplyPatch must treat it like a null pointer, so a
  // base needs more than a valid address.
  XexModule unread(&memory_);
  XexModule patch(&memory_);
  XexFile file = PatchFile(descriptor, {});
  ASSERT_TRUE(patch.ReadHeader(file.bytes.data(), file.bytes.size()));
  ASSERT_EQ(patch.ReadImage(file.bytes.data(), file.bytes.size()), LoadRefusal::kNone);
  EXPECT_EQ(patch.ApplyPatch(&unread), LoadRefusal::kNoBaseImage);
  EXPECT_EQ(patch.ApplyPatch(nullptr), LoadRefusal::kNoBaseImage);
}

// A decoder's code 1 is no check's refusal: the header copy has already
// changed, and the refusal says so.
TEST_F(XexPatch, DecoderErrorsAfterTheHeaderChangedAreNotCheckRefusals) {
  test::XexPatchDescriptor descriptor = Descriptor();
  descriptor.patched_header_size = base_file_.header_size + 0x40;
  descriptor.header_delta = HeaderWrite(24 + 4, Bytes{0x82, 0x00, 0x02, 0x00});
  EXPECT_EQ(Apply(WindowlessPatch(descriptor)), LoadRefusal::kDeltaFailed);
  // The header has already grown by 0x40 when the decoder gives up, and nothing undoes it, so a
  // caller cannot take this result for an untouched base.
  EXPECT_EQ(base_.xex_header().size(), base_file_.header_size + 0x40u);
}

}  // namespace

}  // namespace qel::runtime
