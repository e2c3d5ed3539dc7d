// LZX decoding in the Windows build: libmspack, whose decoder the image
// loader uses, is packaged for Linux only, so LZX-compressed images and
// delta patches with LZX records are refused here, with an error line.

#include "qel/core/logging.h"
#include "system/xex/lzx.h"

namespace qel::runtime {

int lzx_decompress(const void*, std::size_t source_length, void*, std::size_t destination_length,
                   std::uint32_t, const void*, std::size_t) {
  QEL_LOG_ERROR(log::core(),
                "LZX data of {:#x} bytes into {:#x} bytes cannot be decoded: this build has no "
                "LZX decoder",
                source_length, destination_length);
  return kLzxErrorArgs;
}

}  // namespace qel::runtime
