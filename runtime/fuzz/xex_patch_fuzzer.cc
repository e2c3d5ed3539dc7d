// Title updates: a patch image (the input, a whole file) taken and applied
// to a base image read fresh into guest memory for every input, so that the
// header move, the header delta, the image growth and the SHA-1-checked
// delta blocks all read the patch's values. Guest memory is the module's
// memory seam over a host buffer. A refusal by the checks before any change
// (results 1 to 5 without a decoder's "application failed" line) must leave
// the base as it was.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "qel_test/host_image_memory.h"
#include "qel_test/log_capture.h"
#include "system/xex/xex_module.h"
#include "xex_fuzz_checks.h"
#include "xex_patch_base.h"

namespace {

using qel::fuzz::Require;
using qel::runtime::LoadRefusal;
using qel::runtime::XexModule;

// The refusals that come before the base header or image is touched.
bool RefusedBeforeChange(LoadRefusal refusal) {
  switch (refusal) {
    case LoadRefusal::kNotAPatch:
    case LoadRefusal::kNoBaseImage:
    case LoadRefusal::kNoPatchDescriptor:
    case LoadRefusal::kNoFormatRecord:
    case LoadRefusal::kHeaderSourceOutside:
    case LoadRefusal::kHeaderSourceTooLarge:
    case LoadRefusal::kHeaderTargetOutside:
    case LoadRefusal::kNoRoomAfterTarget:
    case LoadRefusal::kPatchedHeaderSize:
      return true;
    default:
      return false;
  }
}

const std::vector<std::uint8_t>* base_file = nullptr;
// Lives for the whole run: it opens every level as InitFuzzTarget does.
qel::test::LogCapture* log_lines = nullptr;

std::vector<std::uint8_t> Copy(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static const std::vector<std::uint8_t> bytes = qel::fuzz::BuildPatchBase().bytes;
  base_file = &bytes;
  static qel::test::LogCapture capture;
  log_lines = &capture;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::test::HostImageMemory memory(qel::fuzz::kPatchBaseAddress, qel::fuzz::kPatchBaseMemorySize,
                                    qel::fuzz::kPatchBasePageSize);
  XexModule base(&memory);
  Require(base.ReadHeader(base_file->data(), base_file->size()) &&
              base.ReadImage(base_file->data(), base_file->size()) == LoadRefusal::kNone,
          "the base image cannot be read");

  XexModule patch(&memory);
  if (!patch.ReadHeader(data, size)) return 0;
  qel::fuzz::CheckXexModuleHeader(patch);
  // As the load sequence does: a module without the patch flag has no data
  // to keep and is refused by ApplyPatch.
  if (patch.is_patch() && patch.ReadImage(data, size) != LoadRefusal::kNone) return 0;

  const std::vector<std::uint8_t> header_before = Copy(base.xex_header());
  const std::vector<std::uint8_t> image_before =
      Copy(memory.Raw(qel::fuzz::kPatchBaseAddress, qel::fuzz::kPatchBaseMemorySize));
  const LoadRefusal result = patch.ApplyPatch(&base);
  if (RefusedBeforeChange(result)) {
    Require(Copy(base.xex_header()) == header_before, "a refused patch changed the base header");
    Require(Copy(memory.Raw(qel::fuzz::kPatchBaseAddress, qel::fuzz::kPatchBaseMemorySize)) ==
                image_before,
            "a refused patch changed the base image");
  }
  if (result == LoadRefusal::kNone) {
    qel::fuzz::CheckXexModuleHeader(base);
    if (base.image_size() != 0) {
      Require(!memory.Translate(base.base_address(), base.image_size()).empty(),
              "a patched image is not wholly in guest memory");
    }
  }
  return 0;
}
