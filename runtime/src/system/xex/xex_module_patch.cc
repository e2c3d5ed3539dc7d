// Title updates: a patch image rewrites its base's header copy and the base
// image already in guest memory, block by SHA-1-checked block of delta
// records.

#include <algorithm>
#include <cstring>
#include <string>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/sha1.h"
#include "qel/system/load_refusal.h"
#include "system/xex/image_memory.h"
#include "system/xex/lzx.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {

namespace {

// No console header comes near this; a descriptor asking for more is corrupt
// and must not make the loader allocate it.
constexpr std::uint32_t kMaxPatchedHeaderSize = 0x01000000;

// The result a block whose SHA-1 differs reports in the application-failed
// line (the decoder library's checksum error).
constexpr int kBlockDigestMismatchResult = 9;

void LogPatchRefusal(LoadRefusal refusal, fmt::string_view sentence, fmt::format_args args) {
  if (!ShouldLog(log::loader(), LogLevel::err)) return;
  const std::string text = fmt::vformat(sentence, args);
  QEL_LOG_ERROR(log::loader(), "{}", text);
  QEL_LOG_ERROR(log::loader(), "XEX patch not applied ({})", LoadRefusalName(refusal));
}

// A patch refusal writes its sentence on a line of its own, word for word
// (what people and tools search the log for), and the refusal's name on the
// line after it.
template <typename... Args>
LoadRefusal RefusePatch(LoadRefusal refusal, fmt::format_string<Args...> sentence, Args&&... args) {
  LogPatchRefusal(refusal, sentence, fmt::make_format_args(args...));
  return refusal;
}

}  // namespace

LoadRefusal XexModule::ApplyPatch(XexModule* base) {
  if (xex_header_mem_.empty() || !is_patch()) {
    return RefusePatch(LoadRefusal::kNotAPatch, "XEX image is not a patch image");
  }
  if (base == nullptr || base->xex_header_mem_.empty() || base->memory_ == nullptr) {
    return RefusePatch(LoadRefusal::kNoBaseImage, "XEX patch has no loaded base image to apply to");
  }
  std::optional<xex2_patch_descriptor> descriptor = ReadPatchDescriptor(xex_header_mem_);
  if (!descriptor) {
    return RefusePatch(LoadRefusal::kNoPatchDescriptor,
                       "XEX patch image has no usable delta-patch descriptor");
  }
  std::optional<xex2_format_record> format = ReadFormatRecord(xex_header_mem_, true);
  if (!format) {
    return RefusePatch(LoadRefusal::kNoFormatRecord,
                       "XEX patch image has no usable file-format record");
  }

  const sha1::Digest identity = sha1::Sha1Digest(base->identity_block());
  if (identity != descriptor->base_identity_digest) {
    QEL_LOG_WARN(log::core(),
                 "XEX patch signature hash doesn't match base XEX signature hash, patch will "
                 "likely fail!");
  }

  // The header move, checked against the header size the base states.
  std::vector<std::uint8_t>& header = base->xex_header_mem_;
  const std::uint32_t stated_size =
      LoadBigEndian<std::uint32_t>(header.data() + xex2::kHeaderSizeOffset);
  const std::uint32_t source_offset = descriptor->header_source_offset;
  const std::uint32_t source_size = descriptor->header_source_size;
  const std::uint32_t target_offset = descriptor->header_target_offset;
  const std::uint32_t patched_size = descriptor->patched_header_size;
  if (source_offset > stated_size) {
    return RefusePatch(LoadRefusal::kHeaderSourceOutside,
                       "XEX header patch source is outside base XEX header area");
  }
  if (source_size > stated_size - source_offset) {
    return RefusePatch(LoadRefusal::kHeaderSourceTooLarge, "XEX header patch source is too large");
  }
  if (patched_size < target_offset) {
    return RefusePatch(LoadRefusal::kHeaderTargetOutside,
                       "XEX header patch target is outside base XEX header area");
  }
  if (source_size > patched_size - target_offset) {
    return RefusePatch(LoadRefusal::kNoRoomAfterTarget,
                       "XEX header patch moves {:#x} bytes to {:#x} of a {:#x}-byte header",
                       source_size, target_offset, patched_size);
  }
  // The stated size may exceed the copy only in a header this loader never
  // took in; the moved bytes must come from the copy.
  if (source_offset != 0 && std::uint64_t{source_offset} + source_size > header.size()) {
    return RefusePatch(LoadRefusal::kHeaderSourceOutside,
                       "XEX header patch source is outside base XEX header area");
  }
  const std::uint64_t new_header_size =
      patched_size != 0 ? std::uint64_t{patched_size} : std::uint64_t{source_size} + target_offset;
  if (new_header_size < xex2::kMainHeaderSize || new_header_size > kMaxPatchedHeaderSize) {
    return RefusePatch(LoadRefusal::kPatchedHeaderSize,
                       "XEX header patch makes a header of {:#x} bytes, which cannot be one",
                       new_header_size);
  }

  const std::uint64_t old_size = base->ImageSize64();

  if (header.size() < new_header_size) {
    header.resize(new_header_size, 0);
  }
  if (source_offset != 0) {
    std::memmove(header.data() + target_offset, header.data() + source_offset, source_size);
  }
  if (header.size() > new_header_size) {
    std::fill(header.begin() + static_cast<std::ptrdiff_t>(new_header_size), header.end(), 0);
  }

  std::span<const std::uint8_t> header_delta =
      std::span<const std::uint8_t>(xex_header_mem_)
          .subspan(descriptor->header_delta_offset, descriptor->header_delta_length);
  int result = lzxdelta_apply_patch(header_delta, format->window_size, header);
  if (result != 0) {
    return RefusePatch(LoadRefusal::kDeltaFailed,
                       "XEX header patch application failed, error code {}", result);
  }
  if (header.size() > new_header_size) {
    header.resize(new_header_size);
  }

  if (!base->ReadSecurityInfo()) {
    return RefusePatch(LoadRefusal::kPatchedHeaderInvalid,
                       "XEX header patch left a header without its security block");
  }

  // The image: grow first, so the delta blocks can write the new pages.
  const std::uint32_t base_address = base->base_address_;
  ImageMemory* memory = base->memory_;
  const std::uint64_t new_size = base->ImageSize64();
  if (new_size > old_size) {
    const std::uint64_t grown = new_size - old_size;
    if (new_size > std::uint64_t{0x100000000} - base_address ||
        !memory->AllocFixed(base_address + static_cast<std::uint32_t>(old_size),
                            static_cast<std::uint32_t>(grown))) {
      return RefusePatch(LoadRefusal::kImageGrowFailed,
                         "Unable to allocate XEX memory at {:08X}-{:08X}.", base_address + old_size,
                         grown);
    }
  }

  const std::uint64_t image_span = std::max(old_size, new_size);
  std::span<std::uint8_t> image;
  if (image_span != 0) {
    image = memory->Translate(base_address, static_cast<std::uint32_t>(image_span));
    if (image.empty()) {
      return RefusePatch(LoadRefusal::kImageGrowFailed,
                         "XEX patch base image at {:08X} ({:#x} bytes) is not in memory",
                         base_address, image_span);
    }
  }

  const std::uint32_t image_source = descriptor->image_source_offset;
  const std::uint32_t image_source_size = descriptor->image_source_size;
  const std::uint32_t image_target = descriptor->image_target_offset;
  if (image_source != 0) {
    if (std::uint64_t{image_source} + image_source_size > image.size() ||
        std::uint64_t{image_target} + image_source_size > image.size()) {
      return RefusePatch(LoadRefusal::kImageMoveOutside,
                         "XEX image patch moves {:#x} bytes from {:#x} to {:#x}, outside the "
                         "{:#x}-byte image",
                         image_source_size, image_source, image_target, image.size());
    }
    std::memmove(image.data() + image_target, image.data() + image_source, image_source_size);
  }
  const std::uint64_t moved_end = std::uint64_t{image_source_size} + image_target;
  if (old_size > moved_end) {
    std::memset(image.data() + moved_end, 0, old_size - moved_end);
  }

  xex2_block_ref ref = format->first_block;
  std::size_t block = 0;
  LoadRefusal refusal = LoadRefusal::kDeltaFailed;
  while (ref.size != 0) {
    if (ref.size < xex2::kBlockRefSize || ref.size > patch_data_.size() - block) {
      return RefusePatch(
          LoadRefusal::kBlockPastFile,
          "XEX patch block at {:#x} of {:#x} bytes runs past the {:#x}-byte patch data", block,
          ref.size, patch_data_.size());
    }
    std::span<const std::uint8_t> bytes(patch_data_.data() + block, ref.size);
    if (sha1::Sha1Digest(bytes) != ref.digest) {
      QEL_LOG_ERROR(log::loader(), "XEX patch block hash doesn't match hash inside block info!");
      result = kBlockDigestMismatchResult;
      refusal = LoadRefusal::kDigestMismatch;
      break;
    }
    // Offsets are relative to the base address; the records may reach the
    // whole range the image held before or holds after the patch.
    result = lzxdelta_apply_patch(bytes.subspan(xex2::kBlockRefSize), format->window_size, image);
    if (result != 0) {
      break;
    }
    const std::uint32_t current_size = ref.size;
    ref = ReadBlockRef(bytes.data());
    block += current_size;
  }
  if (result != 0) {
    return RefusePatch(refusal, "XEX patch application failed, error code {}", result);
  }

  if (old_size > new_size) {
    const std::uint64_t shrunk = old_size - new_size;
    if (!memory->Decommit(base_address + static_cast<std::uint32_t>(new_size),
                          static_cast<std::uint32_t>(shrunk))) {
      QEL_LOG_ERROR(log::core(), "Unable to decommit XEX memory at {:08X}-{:08X}.",
                    base_address + new_size, shrunk);
    }
  }

  QEL_LOG_INFO(log::core(), "XEX patch applied successfully: base version: {}, new version: {}",
               FormatXexVersion(descriptor->base_version),
               FormatXexVersion(descriptor->new_version));
  return LoadRefusal::kNone;
}

}  // namespace qel::runtime
