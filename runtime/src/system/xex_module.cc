/*
 * Takes the header of a XEX file and answers questions about it: module flags, image size, page
 * runs, the identity block and optional-header entries. ReadHeader must succeed first; it copies
 * the header and fills the security values and base address, which the accessors then read.
 * Offsets in the file are resolved against that copy, so the caller's buffer is not needed for
 * later lookups. Before a header is taken, the size, flag and block accessors return zero or
 * empty.
 */
#include "system/xex_module.h"

#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "system/util/image_memory.h"

namespace qel::runtime {

XexModule::XexModule(ImageMemory* memory) : memory_(memory) {}

XexModule::~XexModule() = default;

bool XexModule::ReadHeader(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  std::optional<xex2_header> header = CheckXex2File(file);
  if (!header) {
    return false;
  }
  xex_header_mem_.assign(data, data + header->header_size);
  // The layout is set before ReadSecurityInfo, which passes it on to decode the block and then
  // replaces the whole structure.
  security_info_.layout = header->magic == xex2::kMagicXex2 ? 2 : 1;
  // CheckXex2File accepted the security block, so this cannot fail.
  ReadSecurityInfo();
  base_address_ = security_info_.load_address;
  if (std::optional<std::uint32_t> image_base = GetOptHeaderValue(xex2_key_image_base)) {
    base_address_ = *image_base;
  }
  return true;
}

bool XexModule::ReadSecurityInfo() {
  std::span<const std::uint8_t> header = xex_header_mem_;
  if (header.size() < xex2::kMainHeaderSize) {
    QEL_LOG_ERROR(log::core(), "XEX header of {:#x} bytes is shorter than its main header",
                  header.size());
    return false;
  }
  const std::uint32_t count =
      LoadBigEndian<std::uint32_t>(header.data() + xex2::kDirectoryCountOffset);
  // The product is formed in 64 bits because a large count from the file could wrap in 32 bits and
  // pass the check.
  if (std::uint64_t{count} * xex2::kDirectoryEntrySize > header.size() - xex2::kDirectoryOffset) {
    QEL_LOG_ERROR(log::core(),
                  "XEX optional-header directory of {} entries runs past the {:#x}-byte header",
                  count, header.size());
    return false;
  }
  std::optional<xex2_security_info> info = runtime::ReadSecurityInfo(header, security_info_.layout);
  if (!info) {
    return false;
  }
  // Assigned only after a successful read, so a failure keeps the former values.
  security_info_ = *info;
  return true;
}

std::uint32_t XexModule::module_flags() const {
  if (xex_header_mem_.size() < xex2::kMainHeaderSize) {
    return 0;
  }
  return LoadBigEndian<std::uint32_t>(xex_header_mem_.data() + xex2::kModuleFlagsOffset);
}

std::uint64_t XexModule::ImageSize64() const {
  if (security_info_.page_run_count == 0 || memory_ == nullptr) {
    return 0;
  }
  return TotalPageCount(xex_header_mem_, security_info_) * memory_->PageSize(base_address_);
}

std::uint32_t XexModule::image_size() const {
  std::uint64_t size = ImageSize64();
  // Saturates instead of truncating: 0x100000000 bytes gives 0xFFFFFFFF, where a plain cast would
  // give 0.
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

xex2_page_run XexModule::page_run(std::uint32_t index) const {
  if (index >= security_info_.page_run_count) {
    return xex2_page_run{0, 0};
  }
  return ReadPageRun(xex_header_mem_, security_info_, index);
}

std::span<const std::uint8_t> XexModule::identity_block() const {
  // Layout 0 means that no header was taken, so the block offset has no meaning yet.
  if (security_info_.layout == 0) {
    return {};
  }
  return std::span<const std::uint8_t>(xex_header_mem_)
      .subspan(security_info_.identity_block_offset, xex2::kIdentityBlockSize);
}

bool XexModule::GetOptHeader(std::span<const std::uint8_t> header, xex2_header_keys key,
                             void** out_ptr) {
  std::optional<xex2_opt_header> entry = FindOptHeader(header, key);
  if (!entry) {
    return false;
  }
  // The out slot is pointer-sized; the console's readers pass a 32-bit
  // variable's address for value keys, so only its first four bytes change.
  switch (key & 0xFF) {
    case 0x00: {
      const std::uint32_t value = entry->value;
      std::memcpy(out_ptr, &value, sizeof(value));
      break;
    }
    // The entry's value word follows its four-byte key, hence the 4. The caller reads it in place,
    // in the file's byte order, unlike the converted value of the case above.
    case 0x01:
      *out_ptr = const_cast<std::uint8_t*>(header.data() + entry->entry_offset + 4);
      break;
    default:
      // Checks where the record starts, not how long it is: in a 0x1000-byte header, 0xFFF passes
      // and 0x1000 is refused.
      if (entry->value >= header.size()) {
        QEL_LOG_ERROR(log::core(),
                      "XEX optional header {:08X} points at {:#x}, outside the {:#x}-byte header",
                      static_cast<std::uint32_t>(key), entry->value, header.size());
        return false;
      }
      *out_ptr = const_cast<std::uint8_t*>(header.data() + entry->value);
      break;
  }
  return true;
}

bool XexModule::GetOptHeader(xex2_header_keys key, void** out_ptr) const {
  return GetOptHeader(xex_header_mem_, key, out_ptr);
}

// Returns the word without looking at the key's low byte; for a key of the offset kind it is an
// offset into the header.
std::optional<std::uint32_t> XexModule::GetOptHeaderValue(xex2_header_keys key) const {
  std::optional<xex2_opt_header> entry = FindOptHeader(xex_header_mem_, key);
  if (!entry) {
    return std::nullopt;
  }
  return entry->value;
}

const std::uint8_t* XexModule::GetSecurityInfo(std::span<const std::uint8_t> header) {
  if (header.size() < xex2::kMainHeaderSize) {
    return nullptr;
  }
  const std::uint32_t offset =
      LoadBigEndian<std::uint32_t>(header.data() + xex2::kSecurityOffsetOffset);
  return offset < header.size() ? header.data() + offset : nullptr;
}

}  // namespace qel::runtime
