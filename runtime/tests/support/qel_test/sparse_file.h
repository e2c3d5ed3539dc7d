#pragma once

// The bytes of a synthetic file (disc image, package, data fragment), built
// piece by piece: writes at any offset, unwritten bytes read as zero. Kept in
// 64 KiB pages, so an image of a few hundred megabytes with little content
// stays small in memory and is written to disk as a sparse file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string_view>
#include <vector>

namespace qel::test {

class SparseFile {
 public:
  // Writing extends the size to the end of the bytes written.
  void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void Write(std::uint64_t offset, std::string_view bytes);
  void Fill(std::uint64_t offset, std::uint64_t length, std::uint8_t value);
  void WriteU8(std::uint64_t offset, std::uint8_t value);
  void WriteBE16(std::uint64_t offset, std::uint16_t value);
  void WriteBE32(std::uint64_t offset, std::uint32_t value);
  void WriteLE16(std::uint64_t offset, std::uint16_t value);
  void WriteLE24(std::uint64_t offset, std::uint32_t value);
  void WriteLE32(std::uint64_t offset, std::uint32_t value);

  // Bytes past the size read as zero.
  void Read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  std::uint8_t ReadU8(std::uint64_t offset) const;

  // One past the last byte written, unless Resize set it.
  std::uint64_t size() const { return size_; }
  // Cuts the file (dropping the bytes beyond) or extends it with zeros.
  void Resize(std::uint64_t size);

  // The whole file in memory (for small files).
  std::vector<std::uint8_t> ToBytes() const;
  // Writes the file (creating its folder), leaving holes where nothing was
  // written. False when the host refuses.
  bool WriteTo(const std::filesystem::path& path) const;

 private:
  static constexpr std::uint64_t kPageSize = 0x10000;

  std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;  // by page index
  std::uint64_t size_ = 0;
};

}  // namespace qel::test
