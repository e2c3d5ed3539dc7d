#pragma once

// What the title-update patch tests share: a base image read into guest
// memory and the patch files, descriptors and header deltas made over it.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "qel_test/host_image_memory.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/xex_builder.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {
namespace xex_patch_test {

using test::Bytes;
using test::XexBuilder;
using test::XexFile;
namespace lzx = test::lzx;

constexpr std::uint32_t kBase = 0x82000000;
constexpr std::uint32_t kPage = 0x1000;
constexpr std::uint32_t kImageSize = 3 * kPage;
constexpr std::uint32_t kBaseVersion = 0x04000321;  // 1.2.3.4
constexpr std::uint32_t kNewVersion = 0x08000765;   // 5.6.7.8
constexpr std::uint32_t kWindow = 0x8000;

class XexPatch : public testing::Test {
 protected:
  XexPatch() : memory_(kBase, 0x40000, kPage), base_(&memory_) {
    image_ = test::MakePeImage(kImageSize);
    base_file_ = XexBuilder()
                     .AddValue(xex2_key_entry_point, 0x82000100)
                     .add_page_run(2, 1)
                     .add_page_run(1, 2)
                     .SetPlainBody(image_)
                     .Build();
    EXPECT_TRUE(base_.ReadHeader(base_file_.bytes.data(), base_file_.bytes.size()));
    EXPECT_EQ(base_.ReadImage(base_file_.bytes.data(), base_file_.bytes.size()),
              LoadRefusal::kNone);
  }

  // A descriptor that moves nothing, keeps the header size and the whole image.
  test::XexPatchDescriptor Descriptor() const {
    test::XexPatchDescriptor descriptor;
    descriptor.new_version = kNewVersion;
    descriptor.base_version = kBaseVersion;
    Bytes identity(base_.identity_block().begin(), base_.identity_block().end());
    descriptor.base_identity_digest = test::Sha1Of(identity);
    descriptor.patched_header_size = base_file_.header_size;
    descriptor.image_source_size = kImageSize;
    return descriptor;
  }

  XexFile PatchFile(const test::XexPatchDescriptor& descriptor, std::vector<Bytes> blocks,
                    std::uint32_t flags = 0x10) const {
    return XexBuilder()
        .set_module_flags(flags)
        .AddRecord(xex2_key_patch_descriptor, test::EncodePatchDescriptor(descriptor))
        .SetPatchBody(std::move(blocks), kWindow, 3)
        .Build();
  }

  // A window size of 0 makes the decoder refuse its arguments (code 1).
  XexFile WindowlessPatch(const test::XexPatchDescriptor& descriptor) const {
    return XexBuilder()
        .set_module_flags(0x10)
        .AddRecord(xex2_key_patch_descriptor, test::EncodePatchDescriptor(descriptor))
        .SetPatchBody({}, 0, 3)
        .Build();
  }

  LoadRefusal Apply(const XexFile& patch_file) {
    // As the load sequence does: Load only (a module without the patch flag
    // is not read further here, having no image of its own).
    XexModule patch(&memory_);
    if (!patch.ReadHeader(patch_file.bytes.data(), patch_file.bytes.size()) ||
        (patch.is_patch() &&
         patch.ReadImage(patch_file.bytes.data(), patch_file.bytes.size()) != LoadRefusal::kNone)) {
      ADD_FAILURE() << "patch image not read";
      return LoadRefusal::kNotAPatch;
    }
    return patch.ApplyPatch(&base_);
  }
  LoadRefusal Apply(const test::XexPatchDescriptor& descriptor, std::vector<Bytes> blocks) {
    return Apply(PatchFile(descriptor, std::move(blocks)));
  }

  Bytes Image(std::uint32_t size = kImageSize) {
    std::span<std::uint8_t> raw = memory_.Raw(kBase, size);
    return Bytes(raw.begin(), raw.end());
  }
  Bytes Header() const { return Bytes(base_.xex_header().begin(), base_.xex_header().end()); }

  // The header delta that writes `bytes` at `offset` of the base header.
  static test::XexDeltaRecord HeaderWrite(std::uint32_t offset, const Bytes& bytes) {
    return test::DeltaLzx(offset, offset, static_cast<std::uint16_t>(bytes.size()),
                          lzx::EncodeUncompressed(bytes));
  }
  std::uint32_t FirstPageRunOffset() const { return base_file_.security_offset + 0x184; }

  test::HostImageMemory memory_;
  XexModule base_;
  Bytes image_;
  XexFile base_file_;
};

inline Bytes Records(std::vector<test::XexDeltaRecord> records) {
  return test::EncodeDeltaRecords(records);
}

}  // namespace xex_patch_test
}  // namespace qel::runtime
