/*
 * Models a large file in memory by storing just the pages that were written, keyed by page number,
 * plus a logical size. Writes of any width end in the span overload of Write, which creates pages
 * and extends the size; reads give zero for holes and for positions past the end. The result can
 * be turned into one byte vector or written to disk, where the holes are skipped by seeking.
 */
#include "qel_test/sparse_file.h"

#include <algorithm>
#include <fstream>

namespace qel::test {

// Splits the range at page boundaries. With a page size of P, ten bytes at offset P - 4 become a
// copy of 4 bytes to the end of page 0 and one of 6 bytes to the start of page 1.
void SparseFile::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t position = offset;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint64_t page = position / kPageSize;
    const std::uint64_t in_page = position % kPageSize;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize - in_page, bytes.size() - done));
    std::vector<std::uint8_t>& data = pages_[page];
    // A page just created by the lookup is empty; zeroing it keeps its unwritten bytes reading as
    // zero.
    if (data.empty()) data.resize(kPageSize, 0);
    std::copy_n(bytes.data() + done, count, data.data() + in_page);
    done += count;
    position += count;
  }
  // Overwriting inside the file keeps the size. An empty write at offset 100 still raises a
  // smaller size to 100.
  size_ = std::max(size_, offset + bytes.size());
}

void SparseFile::Write(std::uint64_t offset, std::string_view bytes) {
  Write(offset, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()));
}

void SparseFile::Fill(std::uint64_t offset, std::uint64_t length, std::uint8_t value) {
  // The chunk is at most one page, so a long fill reuses it instead of allocating the full length.
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kPageSize)), value);
  while (length > 0) {
    const std::uint64_t count = std::min<std::uint64_t>(length, chunk.size());
    Write(offset, std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(count)));
    offset += count;
    length -= count;
  }
}

void SparseFile::WriteU8(std::uint64_t offset, std::uint8_t value) {
  Write(offset, std::span<const std::uint8_t>(&value, 1));
}

// 0x1234 is stored as 12 34.
void SparseFile::WriteBE16(std::uint64_t offset, std::uint16_t value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value)};
  Write(offset, bytes);
}

void SparseFile::WriteBE32(std::uint64_t offset, std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  Write(offset, bytes);
}

void SparseFile::WriteLE16(std::uint64_t offset, std::uint16_t value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8)};
  Write(offset, bytes);
}

// The top byte of the value is dropped: 0x12345678 is stored as 78 56 34.
void SparseFile::WriteLE24(std::uint64_t offset, std::uint32_t value) {
  const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16)};
  Write(offset, bytes);
}

void SparseFile::WriteLE32(std::uint64_t offset, std::uint32_t value) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  Write(offset, bytes);
}

void SparseFile::Read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t position = offset + i;
    auto page = pages_.find(position / kPageSize);
    // The size is checked as well as the page, since a stored page can reach past the end of the
    // file.
    out[i] = (position < size_ && page != pages_.end()) ? page->second[position % kPageSize] : 0;
  }
}

std::uint8_t SparseFile::ReadU8(std::uint64_t offset) const {
  std::uint8_t value = 0;
  Read(offset, std::span<std::uint8_t>(&value, 1));
  return value;
}

void SparseFile::Resize(std::uint64_t size) {
  if (size < size_) {
    // Drop whole pages beyond the end and clear the tail of the last one, so
    // that a later extension reads zeros.
    pages_.erase(pages_.upper_bound((size == 0 ? 0 : (size - 1) / kPageSize)), pages_.end());
    // The erase above keeps page 0 even for size 0, so an empty file needs this.
    if (size == 0) pages_.clear();
    // When the size is an exact multiple of the page size, this page is already erased and there
    // is no tail to clear.
    auto last = pages_.find(size / kPageSize);
    if (last != pages_.end()) {
      std::fill(last->second.begin() + static_cast<std::ptrdiff_t>(size % kPageSize),
                last->second.end(), 0);
    }
  }
  // Growing allocates nothing: the new range is a hole.
  size_ = size;
}

std::vector<std::uint8_t> SparseFile::ToBytes() const {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size_), 0);
  for (const auto& [page, data] : pages_) {
    const std::uint64_t start = page * kPageSize;
    // Pages come in rising order, so the first one past the end finishes the loop.
    if (start >= size_) break;
    const std::uint64_t count = std::min<std::uint64_t>(kPageSize, size_ - start);
    std::copy_n(data.data(), count, bytes.data() + start);
  }
  return bytes;
}

bool SparseFile::WriteTo(const std::filesystem::path& path) const {
  std::error_code error;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  {
    // The enclosing block closes the stream before the file is resized.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& [page, data] : pages_) {
      const std::uint64_t start = page * kPageSize;
      if (start >= size_) break;
      const std::uint64_t count = std::min<std::uint64_t>(kPageSize, size_ - start);
      // Seeking over missing pages leaves gaps that read as zeros.
      out.seekp(static_cast<std::streamoff>(start));
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(count));
    }
    if (!out) return false;
  }
  // The holes after the last page written.
  std::filesystem::resize_file(path, size_, error);
  return !error;
}

}  // namespace qel::test
