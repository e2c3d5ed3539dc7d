/*
 * Reads a whole trace file into memory and splits it into records. After a 48-byte header,
 * ReadTraceFile looks up each type word in LayoutOf, copies the fixed part, finds the payload
 * length in it through Word, and keeps the payload both as stored and decoded. Parsing stops at
 * the first problem with `error` set, and the records before it stay in the result, so callers
 * should check `ok` before trusting the list to be complete.
 */
#include "qel_test/trace_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <snappy.h>

namespace qel::test {

namespace {

// Assembles a little-endian word byte by byte, so neither the alignment of the pointer nor the
// host's byte order matters.
std::uint32_t LoadU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Fixed size of each record type; for records with a payload, the byte
// offsets of the encoding word, the stored length and the decoded length (or
// a fixed decoded length).
struct Layout {
  // Includes the four bytes of the type word.
  std::size_t fixed_size;
  // False for type 4 too, although dwords follow it; the reader handles that type separately
  // because its length is a dword count and it has no encoding word.
  bool payload;
  std::size_t encoding_offset;
  std::size_t stored_length_offset;
};

// Returns false for an unknown type and leaves `layout` untouched. The reader cannot skip such a
// record, since its size is unknown.
bool LayoutOf(std::uint32_t type, Layout& layout) {
  switch (type) {
    case 0:   // primary buffer start
    case 2:   // indirect buffer start
      layout = {12, false, 0, 0};
      return true;
    case 1:
    case 3:
    case 5:
      layout = {4, false, 0, 0};
      return true;
    case 4:  // packet start: dwords follow, counted at offset 8
      layout = {12, false, 0, 0};
      return true;
    case 6:
    case 7:
      layout = {20, true, 8, 12};
      return true;
    case 8:
      layout = {12, true, 4, 8};
      return true;
    case 9:
      layout = {8, false, 0, 0};
      return true;
    case 10:
      layout = {24, true, 16, 20};
      return true;
    case 11:
      layout = {16, true, 8, 12};
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint32_t TraceRecord::Word(std::size_t byte_offset) const {
  // Offsets count from the start of the record, so the type word is at 0. A word that does not fit
  // in the fixed part reads as 0.
  return byte_offset + 4 <= fixed.size() ? LoadU32(fixed.data() + byte_offset) : 0;
}

TraceFile ReadTraceFile(const std::filesystem::path& path) {
  TraceFile trace;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    trace.error = "cannot open";
    return trace;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  trace.size = bytes.size();
  // Four bytes of version, 40 of build text and four of title id.
  if (bytes.size() < 48) {
    trace.error = "short header";
    return trace;
  }
  trace.header.assign(bytes.begin(), bytes.begin() + 48);
  trace.version = LoadU32(&bytes[0]);
  // The text may fill all 40 bytes without a terminator, so the search for one is bounded.
  trace.build_text.assign(reinterpret_cast<const char*>(&bytes[4]),
                          strnlen(reinterpret_cast<const char*>(&bytes[4]), 40));
  trace.title_id = LoadU32(&bytes[44]);

  std::size_t pos = 48;
  while (pos < bytes.size()) {
    // `pos` does not pass the end, so this subtraction cannot wrap; the checks below take the same
    // form.
    if (bytes.size() - pos < 4) {
      trace.error = fmt::format("truncated record type at {}", pos);
      return trace;
    }
    TraceRecord record;
    record.offset = pos;
    record.type = LoadU32(&bytes[pos]);
    Layout layout;
    if (!LayoutOf(record.type, layout)) {
      trace.error = fmt::format("unknown record type {} at {}", record.type, pos);
      return trace;
    }
    if (bytes.size() - pos < layout.fixed_size) {
      trace.error = fmt::format("truncated record at {}", pos);
      return trace;
    }
    record.fixed.assign(bytes.begin() + pos, bytes.begin() + pos + layout.fixed_size);
    pos += layout.fixed_size;

    std::size_t stored_size = 0;
    if (record.type == 4) {
      // The count is in dwords: 3 means 12 bytes.
      stored_size = std::size_t{record.Word(8)} * 4;
    } else if (layout.payload) {
      record.encoding = record.Word(layout.encoding_offset);
      stored_size = record.Word(layout.stored_length_offset);
    }
    // `pos` is already past the fixed part, so this message gives the payload's offset, while the
    // decoding errors below give the record's.
    if (bytes.size() - pos < stored_size) {
      trace.error = fmt::format("truncated payload at {}", pos);
      return trace;
    }
    record.stored.assign(bytes.begin() + pos, bytes.begin() + pos + stored_size);
    pos += stored_size;

    // Encoding 0 is stored as is and 1 is a snappy stream.
    if (record.encoding == 0) {
      record.decoded = record.stored;
    } else if (record.encoding == 1) {
      std::string out;
      if (!snappy::Uncompress(reinterpret_cast<const char*>(record.stored.data()),
                              record.stored.size(), &out)) {
        trace.error = fmt::format("bad snappy stream at {}", record.offset);
        return trace;
      }
      record.decoded.assign(out.begin(), out.end());
    } else {
      trace.error = fmt::format("unknown encoding {} at {}", record.encoding, record.offset);
      return trace;
    }
    trace.records.push_back(std::move(record));
  }
  // Reached when the last record ends exactly at the end of the file. A file with just a header is
  // valid and has no records.
  trace.ok = true;
  return trace;
}

}  // namespace qel::test
