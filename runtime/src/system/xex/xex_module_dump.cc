// Dumps of loaded images for offline inspection: when the environment names
// a folder, each image goes there as it lies in guest memory, with a text
// file of its name, base, size and entry point beside it.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "qel/core/logging.h"
#include "system/xex/image_memory.h"
#include "system/xex/xex_module.h"

namespace qel::runtime {

namespace {

// The module name as a file-name stem: ASCII letters, digits, '.', '-' and
// '_' stay, every other byte (separators among them) becomes '_'.
std::string DumpStem(std::string_view name) {
  std::string stem;
  stem.reserve(name.size());
  for (const char c : name) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-' || c == '_';
    stem.push_back(keep ? c : '_');
  }
  return stem.empty() ? std::string("module") : stem;
}

}  // namespace

void XexModule::MaybeDumpLoadedXexImage() {
  const char* folder_text = std::getenv(kDumpDirVariable);
  if (folder_text == nullptr || *folder_text == '\0') {
    return;
  }
  const std::filesystem::path folder(folder_text);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    QEL_LOG_WARN(log::core(), "Failed to create XEX dump directory {}: {}", folder.string(),
                 error.message());
    return;
  }

  const std::string stem = DumpStem(name_);
  const std::uint32_t size = image_size();
  const std::filesystem::path binary_path =
      folder / fmt::format("{}_{:08X}_{:08X}.bin", stem, base_address_, size);
  std::ofstream binary(binary_path, std::ios::binary | std::ios::trunc);
  if (!binary.is_open()) {
    QEL_LOG_WARN(log::core(), "Failed to open XEX image dump {}", binary_path.string());
    return;
  }
  // Page by page: a page the image never committed (a stored body shorter
  // than its page runs) cannot be read and is written as zeros.
  const std::uint32_t page_size = memory_->PageSize(base_address_);
  const std::string zeros(page_size ? page_size : 1, '\0');
  for (std::uint64_t offset = 0; page_size != 0 && offset < size; offset += page_size) {
    const auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(page_size, size - offset));
    std::span<const std::uint8_t> bytes =
        memory_->View(base_address_ + static_cast<std::uint32_t>(offset), length);
    if (bytes.empty()) {
      binary.write(zeros.data(), length);
    } else {
      binary.write(reinterpret_cast<const char*>(bytes.data()), length);
    }
  }
  binary.close();

  std::ofstream text(folder / fmt::format("{}_{:08X}_{:08X}.txt", stem, base_address_, size),
                     std::ios::trunc);
  if (text.is_open()) {
    text << "name=" << name_ << "\n"
         << fmt::format("base=0x{:08X}\n", base_address_) << fmt::format("size=0x{:08X}\n", size)
         << fmt::format("entry=0x{:08X}\n", entry_point());
  }

  QEL_LOG_INFO(log::core(), "Dumped loaded XEX image {} to {}", name_, binary_path.string());
}

}  // namespace qel::runtime
