// Reading an image's data into guest memory: stored as is, in basic blocks,
// or as an LZX stream over a SHA-1-checked block chain.

#include <cstring>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/sha1.h"
#include "qel/system/load_refusal.h"
#include "system/xex/image_memory.h"
#include "system/xex/lzx.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {

namespace {

constexpr std::uint8_t kMzSignature[4] = {0x4D, 0x5A, 0x90, 0x00};

// The whole range lies below 4 GiB.
bool FitsAddressSpace(std::uint32_t base, std::uint64_t size) {
  return size <= std::uint64_t{0x100000000} - base;
}

}  // namespace

LoadRefusal XexModule::ReadImage(const std::uint8_t* data, std::size_t size) {
  if (xex_header_mem_.empty() || size < xex_header_mem_.size()) {
    return Refuse(LoadRefusal::kHeaderOutsideFile,
                  "XEX header of {:#x} bytes does not lie in the {:#x}-byte file",
                  xex_header_mem_.size(), size);
  }
  std::optional<xex2_format_record> format = ReadFormatRecord(xex_header_mem_, is_patch());
  if (!format) {
    return Refuse(LoadRefusal::kNoFormatRecord, "XEX header has no usable file-format record");
  }

  const std::size_t header_size = xex_header_mem_.size();
  if (is_patch()) {
    // A title update's data is its chain of delta blocks, applied later to
    // the base image; nothing goes into guest memory.
    patch_data_.assign(data + header_size, data + size);
    return LoadRefusal::kNone;
  }

  // The title starts from an empty heap; an image loaded beside the title
  // must leave the title's allocations alone.
  if (IsTitleImage()) {
    memory_->ResetHeap(base_address_);
  }

  LoadRefusal result = LoadRefusal::kNone;
  switch (static_cast<xex2_compression>(format->compression)) {
    case xex2_compression::kLzx:
      result = ReadImageCompressed(data, size, *format);
      break;
    case xex2_compression::kBasic:
      result = ReadImageBasicCompressed(data, size, *format);
      break;
    case xex2_compression::kNone:
      result = ReadImageUncompressed(data, size);
      break;
    default:
      return Refuse(LoadRefusal::kUnknownCompression, "XEX image has unknown compression kind {}",
                    format->compression);
  }
  if (result != LoadRefusal::kNone) {
    return result;
  }

  if (base_address_ == 0) {
    return Refuse(LoadRefusal::kNoBaseAddress, "XEX image has base address 0");
  }
  std::span<std::uint8_t> signature = memory_->Translate(base_address_, sizeof(kMzSignature));
  if (signature.empty() || std::memcmp(signature.data(), kMzSignature, sizeof(kMzSignature)) != 0) {
    return Refuse(LoadRefusal::kMissingMz, "XEX image at {:08X} does not start with MZ",
                  base_address_);
  }
  return LoadRefusal::kNone;
}

LoadRefusal XexModule::ReadImageUncompressed(const std::uint8_t* data, std::size_t size) {
  const std::size_t header_size = xex_header_mem_.size();
  const std::uint64_t length = size - header_size;
  if (!FitsAddressSpace(base_address_, length) ||
      !AllocateImage(static_cast<std::uint32_t>(length))) {
    return Refuse(LoadRefusal::kAllocationFailed, "Unable to allocate XEX memory at {:08X}-{:08X}.",
                  base_address_, length);
  }
  if (length == 0) {
    return LoadRefusal::kNone;
  }
  std::span<std::uint8_t> image =
      memory_->Translate(base_address_, static_cast<std::uint32_t>(length));
  if (image.empty()) {
    return Refuse(LoadRefusal::kImageNotInMemory,
                  "XEX image range at {:08X} ({:#x} bytes) is not in memory", base_address_,
                  length);
  }
  std::memcpy(image.data(), data + header_size, image.size());
  return LoadRefusal::kNone;
}

LoadRefusal XexModule::AllocateZeroedImage(std::uint64_t logged_end,
                                           std::span<std::uint8_t>* image) {
  const std::uint64_t image_size = ImageSize64();
  if (!FitsAddressSpace(base_address_, image_size) ||
      !AllocateImage(static_cast<std::uint32_t>(image_size))) {
    return Refuse(LoadRefusal::kAllocationFailed, "Unable to allocate XEX memory at {:08X}-{:08X}.",
                  base_address_, logged_end);
  }
  *image = {};
  if (image_size != 0) {
    *image = memory_->Translate(base_address_, static_cast<std::uint32_t>(image_size));
    if (image->empty()) {
      return Refuse(LoadRefusal::kImageNotInMemory,
                    "XEX image range at {:08X} ({:#x} bytes) is not in memory", base_address_,
                    image_size);
    }
    std::memset(image->data(), 0, image->size());
  }
  return LoadRefusal::kNone;
}

LoadRefusal XexModule::ReadImageBasicCompressed(const std::uint8_t* data, std::size_t size,
                                                const xex2_format_record& format) {
  std::uint64_t total = 0;
  for (const xex2_basic_block& block : format.basic_blocks) {
    total += std::uint64_t{block.data_size} + block.zero_size;
  }

  std::span<std::uint8_t> image;
  if (LoadRefusal refusal = AllocateZeroedImage(total, &image); refusal != LoadRefusal::kNone) {
    return refusal;
  }

  // The zero parts need no write: the whole range was zeroed.
  std::size_t source = xex_header_mem_.size();
  std::uint64_t destination = 0;
  for (std::size_t i = 0; i < format.basic_blocks.size(); ++i) {
    const xex2_basic_block& block = format.basic_blocks[i];
    if (block.data_size > size - source) {
      return Refuse(LoadRefusal::kBlockPastFile,
                    "XEX basic block {} reads {:#x} bytes at {:#x}, past the {:#x}-byte file", i,
                    block.data_size, source, size);
    }
    if (total - destination < block.data_size || destination > image.size() ||
        block.data_size > image.size() - destination) {
      return Refuse(LoadRefusal::kBlockPastImage,
                    "XEX basic block {} writes {:#x} bytes at {:#x}, past the {:#x}-byte image", i,
                    block.data_size, destination, image.size());
    }
    if (block.data_size != 0) {
      std::memcpy(image.data() + destination, data + source, block.data_size);
    }
    destination += std::uint64_t{block.data_size} + block.zero_size;
    source += block.data_size;
  }
  return LoadRefusal::kNone;
}

LoadRefusal XexModule::ReadImageCompressed(const std::uint8_t* data, std::size_t size,
                                           const xex2_format_record& format) {
  const std::size_t header_size = xex_header_mem_.size();
  // The joined stream is never longer than the file's data.
  std::vector<std::uint8_t> stream;
  stream.reserve(size - header_size);

  xex2_block_ref ref = format.first_block;
  std::size_t block = header_size;
  while (ref.size != 0) {
    if (ref.size < xex2::kBlockRefSize || ref.size > size - block) {
      return Refuse(LoadRefusal::kBlockPastFile,
                    "XEX compressed block at {:#x} of {:#x} bytes runs past the {:#x}-byte file",
                    block, ref.size, size);
    }
    const std::uint8_t* bytes = data + block;
    if (sha1::Sha1Digest({bytes, ref.size}) != ref.digest) {
      return Refuse(LoadRefusal::kDigestMismatch,
                    "XEX compressed block at {:#x} of {:#x} bytes differs from its SHA-1 digest",
                    block, ref.size);
    }
    std::size_t position = xex2::kBlockRefSize;
    while (ref.size - position >= 2) {
      const std::uint16_t chunk = LoadBigEndian<std::uint16_t>(bytes + position);
      position += 2;
      if (chunk == 0) {
        break;
      }
      if (chunk > ref.size - position) {
        return Refuse(LoadRefusal::kChunkPastBlock,
                      "XEX compressed block at {:#x} has a chunk of {:#x} bytes past its end",
                      block, chunk);
      }
      stream.insert(stream.end(), bytes + position, bytes + position + chunk);
      position += chunk;
    }
    const std::uint32_t current_size = ref.size;
    ref = ReadBlockRef(bytes);
    block += current_size;
  }

  std::span<std::uint8_t> image;
  if (LoadRefusal refusal = AllocateZeroedImage(ImageSize64(), &image);
      refusal != LoadRefusal::kNone) {
    return refusal;
  }
  const int decoded = lzx_decompress(stream.data(), stream.size(), image.data(), image.size(),
                                     format.window_size, nullptr, 0);
  if (decoded != 0) {
    return Refuse(LoadRefusal::kDecodeFailed,
                  "XEX image stream of {:#x} bytes fails to decode, LZX error {}", stream.size(),
                  decoded);
  }
  return LoadRefusal::kNone;
}

}  // namespace qel::runtime
