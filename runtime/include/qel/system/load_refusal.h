#pragma once

// Why the XEX reader, the title-update patch reader and the ELF reader
// refuse an image: one name per refusal. The reader returns it and writes
// one error line to the "loader" category that ends with the name, so a user
// reads "(digest mismatch)" instead of a bare number. Any thread.

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace qel::runtime {

enum class LoadRefusal : std::uint8_t {
  kNone,  // accepted
  // XEX image data.
  kNoFormatRecord,
  kHeaderOutsideFile,
  kUnknownCompression,
  kAllocationFailed,
  kImageNotInMemory,
  kBlockPastFile,
  kBlockPastImage,
  kChunkPastBlock,
  kDigestMismatch,
  kNoBaseAddress,
  kMissingMz,
  kDecodeFailed,
  // Title-update patches.
  kNotAPatch,
  kNoBaseImage,
  kNoPatchDescriptor,
  kHeaderSourceOutside,
  kHeaderSourceTooLarge,
  kHeaderTargetOutside,
  kNoRoomAfterTarget,
  kPatchedHeaderSize,
  kPatchedHeaderInvalid,
  kImageGrowFailed,
  kImageMoveOutside,
  kDeltaFailed,
  // ELF images. kNotElf (no 7F 45 4C 46 at the start) is the one refusal
  // without a line: the caller is probing the format.
  kNotElf,
  kElfHeaderShort,
  kElfNotExecutable,
  kElfNotPowerPc,
  kElfNoProgramHeader,
  kElfNoEntryPoint,
  kElfHeaderSize,
  kElfProgramHeadersOutside,
  kElfSegmentOutsideHeaps,
  kElfSegmentFileBytes,
  kElfSegmentOutsideFile,
  kElfSegmentAlignment,
  kElfNoGuestMemory,
  kElfSegmentNotCommitted,
};

// The name the refusal line ends with: "digest mismatch", "missing MZ", ...
std::string_view LoadRefusalName(LoadRefusal refusal);

// Writes "<detail> (<name>)" at error level to the "loader" category.
void LogLoadRefusal(LoadRefusal refusal, fmt::string_view detail, fmt::format_args args);

// Logs the refusal with its detail and returns it: `return Refuse(...)`.
template <typename... Args>
LoadRefusal Refuse(LoadRefusal refusal, fmt::format_string<Args...> detail, Args&&... args) {
  LogLoadRefusal(refusal, detail, fmt::make_format_args(args...));
  return refusal;
}

}  // namespace qel::runtime
