#pragma once

// Reads GPU trace files (.qtr) back for tests: the header and every record
// with its fixed fields and its payload, both as stored and decoded. Written
// from the file format, independently of the writer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::test {

struct TraceRecord {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;  // file offset of the record's first byte
  // The record's fixed part, type word included, as stored.
  std::vector<std::uint8_t> fixed;
  // Little-endian word of the fixed part at a byte offset.
  std::uint32_t Word(std::size_t byte_offset) const;

  // Records with a payload: its stored form and its decoded bytes.
  std::uint32_t encoding = 0;
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> decoded;
};

struct TraceFile {
  bool ok = false;
  std::string error;  // why reading stopped, when not ok
  std::vector<std::uint8_t> header;  // the 48-byte file header
  std::uint32_t version = 0;
  std::string build_text;
  std::uint32_t title_id = 0;
  std::vector<TraceRecord> records;
  std::uint64_t size = 0;
};

TraceFile ReadTraceFile(const std::filesystem::path& path);

}  // namespace qel::test
