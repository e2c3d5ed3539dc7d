// Executable images (XEX2, and XEX1 headers) as a disc, a download or a
// title update supplies them: the header taken by the module, every record
// reader over its copy, then the image data read into guest memory (stored,
// basic blocks or the LZX block chain), through the module's memory seam
// over a host buffer that stands for the heap at 0x82000000. The input is
// the whole file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "qel_test/host_image_memory.h"
#include "system/xex/xex_module.h"
#include "xex_fuzz_checks.h"

namespace {

using qel::fuzz::Require;

constexpr std::uint32_t kHeapBase = 0x82000000;
// A few hundred pages: every seed's image, and room for a mutated one to fit
// or to be refused.
constexpr std::uint32_t kHeapSize = 0x100000;
constexpr std::uint32_t kPageSize = 0x1000;
constexpr std::uint8_t kMzSignature[4] = {0x4D, 0x5A, 0x90, 0x00};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::runtime::CheckXex2File({data, size});
  qel::test::HostImageMemory memory(kHeapBase, kHeapSize, kPageSize);
  qel::runtime::XexModule module(&memory);
  if (!module.ReadHeader(data, size)) {
    Require(
        module.xex_header().empty() && module.base_address() == 0 && module.security_layout() == 0,
        "a refused header changed the module");
    return 0;
  }
  Require(module.xex_header().size() <= size, "the header copy is longer than the file");
  Require(module.security_layout() == 1 || module.security_layout() == 2,
          "a module took a header without a security layout");
  qel::fuzz::CheckXexModuleHeader(module);

  const qel::runtime::LoadRefusal result = module.ReadImage(data, size);
  if (result == qel::runtime::LoadRefusal::kNone && !module.is_patch()) {
    std::span<std::uint8_t> signature =
        memory.Translate(module.base_address(), sizeof(kMzSignature));
    Require(signature.size() == sizeof(kMzSignature) &&
                std::memcmp(signature.data(), kMzSignature, sizeof(kMzSignature)) == 0,
            "an image was read without its signature at the base address");
  }
  if (result == qel::runtime::LoadRefusal::kNone && module.is_patch()) {
    Require(module.patch_data().size() == size - module.xex_header().size(),
            "a patch image kept other data than what follows its header");
  }
  return 0;
}
