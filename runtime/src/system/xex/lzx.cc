/*
 * Applies a run of delta-patch records in place to one buffer, walking the run with a byte offset.
 * ReadDeltaPatch decodes each record's fixed part, the ranges the record touches are checked
 * against the buffer, and its compressed length then selects zero fill, copy or a call to
 * lzx_decompress. Records act in order on the same buffer, so a later one sees the bytes earlier
 * ones wrote, and a failure leaves those earlier writes in place.
 */
#include "system/xex/lzx.h"

#include <cstring>

#include "qel/core/logging.h"
#include "qel/system/xex2_info.h"

namespace qel::runtime {

namespace {

bool RangeInside(std::uint64_t offset, std::uint64_t length, std::size_t size) {
  // Subtracting only after offset is known to be within size keeps the test free of a sum that
  // could wrap.
  return offset <= size && length <= size - offset;
}

}  // namespace

int lzxdelta_apply_patch(std::span<const std::uint8_t> records, std::uint32_t window_size,
                         std::span<std::uint8_t> buffer) {
  std::size_t offset = 0;
  while (offset < records.size()) {
    if (records.size() - offset < xex2::kDeltaPatchSize) {
      QEL_LOG_ERROR(log::core(), "XEX delta patch record at offset {:#x} is truncated", offset);
      return kLzxErrorDataFormat;
    }
    const xex2_delta_patch patch = ReadDeltaPatch(records.data() + offset);
    const std::uint32_t length = patch.uncompressed_length;
    if (patch.compressed_length == 0 && patch.old_address == 0 && patch.new_address == 0 &&
        length == 0) {
      return kLzxOk;
    }
    if (!RangeInside(patch.new_address, length, buffer.size())) {
      QEL_LOG_ERROR(log::core(),
                    "XEX delta patch record at offset {:#x} writes {:#x} bytes at {:#x}, outside "
                    "the {:#x}-byte buffer",
                    offset, length, patch.new_address, buffer.size());
      return kLzxErrorDataFormat;
    }
    // Copies and LZX records read the old bytes at old address.
    if (patch.compressed_length != 0 && !RangeInside(patch.old_address, length, buffer.size())) {
      QEL_LOG_ERROR(log::core(),
                    "XEX delta patch record at offset {:#x} reads {:#x} bytes at {:#x}, outside "
                    "the {:#x}-byte buffer",
                    offset, length, patch.old_address, buffer.size());
      return kLzxErrorDataFormat;
    }
    std::uint8_t* target = buffer.data() + patch.new_address;
    switch (patch.compressed_length) {
      case 0:
        std::memset(target, 0, length);
        offset += xex2::kDeltaPatchSize;
        break;
      case 1:
        // Source and target may overlap inside the buffer.
        std::memmove(target, buffer.data() + patch.old_address, length);
        offset += xex2::kDeltaPatchSize;
        break;
      default: {
        const std::size_t data_offset = offset + xex2::kDeltaPatchSize;
        // The check at the top of the loop left at least kDeltaPatchSize bytes after offset, so
        // this subtraction cannot wrap.
        if (records.size() - data_offset < patch.compressed_length) {
          QEL_LOG_ERROR(log::core(),
                        "XEX delta patch record at offset {:#x} has {:#x} bytes of LZX data, "
                        "past the end of its run",
                        offset, patch.compressed_length);
          return kLzxErrorDataFormat;
        }
        // The old bytes are given the same length as the output, so a record longer than the
        // decoder's window is refused by lzx_decompress.
        int result = lzx_decompress(records.data() + data_offset, patch.compressed_length, target,
                                    length, window_size, buffer.data() + patch.old_address, length);
        if (result != kLzxOk) {
          return result;
        }
        // The next record follows the LZX data directly, with no padding.
        offset = data_offset + patch.compressed_length;
        break;
      }
    }
  }
  return kLzxOk;
}

}  // namespace qel::runtime
