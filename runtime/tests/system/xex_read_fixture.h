#pragma once

// What the image reading tests share: guest memory for the image and the
// load sequence's header intake and image read.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>

#include "qel_test/host_image_memory.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/xex_builder.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {
namespace xex_read_test {

using test::Bytes;
using test::XexBuilder;
using test::XexFile;
namespace lzx = test::lzx;

constexpr std::uint32_t kBase = 0x82000000;
constexpr std::uint32_t kPage = 0x1000;

class XexReadImage : public testing::Test {
 protected:
  XexReadImage() : memory_(kBase, 0x40000, kPage) {}

  // Header intake and image reading as the load sequence runs them.
  LoadRefusal Read(const XexFile& file, XexModule* module = nullptr) {
    std::optional<XexModule> local;
    if (module == nullptr) {
      local.emplace(&memory_);
      module = &*local;
    }
    if (!module->ReadHeader(file.bytes.data(), file.bytes.size())) {
      ADD_FAILURE() << "header refused";
      return LoadRefusal::kHeaderOutsideFile;
    }
    return module->ReadImage(file.bytes.data(), file.bytes.size());
  }

  Bytes Memory(std::uint32_t size) {
    std::span<std::uint8_t> raw = memory_.Raw(kBase, size);
    return Bytes(raw.begin(), raw.end());
  }

  test::HostImageMemory memory_;
};

}  // namespace xex_read_test
}  // namespace qel::runtime
