/*
 * Splits, joins and normalizes UTF-8 paths one code point at a time. Most functions decode the
 * path into a table of code points with byte offsets, search that table by index and cut the
 * result out of the original bytes, so malformed input throws from the cursor. Splitting and
 * separator fixing accept both slash kinds, while joining and the name and base path searches
 * compare with the given separator alone. Canonicalizing chains the split and the join.
 */
#include "qel/core/utf8_path.h"

#include "core/utf8_cursor.h"
#include "qel/core/utf8.h"

namespace qel::string {

using internal::Utf8Cursor;

namespace {

// Both offsets count bytes, so [offset, end) slices the source text even where a character takes
// several bytes.
struct CodePoint {
  std::size_t offset;
  std::size_t end;  // offset of the next code point
  char32_t value;
};

std::vector<CodePoint> Decode(std::string_view text) {
  std::vector<CodePoint> code_points;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector never
  // regrows.
  code_points.reserve(text.size());
  for (Utf8Cursor cursor(text); !cursor.done();) {
    std::size_t offset = cursor.offset();
    char32_t value = cursor.next();
    code_points.push_back({offset, cursor.offset(), value});
  }
  return code_points;
}

constexpr bool IsAnySeparator(char32_t c) { return c == U'/' || c == U'\\'; }

template <typename Part>
std::string JoinAll(const std::vector<Part>& parts, char32_t separator) {
  if (parts.empty()) {
    return {};
  }
  std::string result(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Empty parts add nothing, since the two-path join returns its other side unchanged. Each step
    // decodes the whole result so far again.
    result = utf8_join_paths(result, parts[i], separator);
  }
  return result;
}

}  // namespace

std::vector<std::string_view> utf8_split_path(std::string_view path) {
  return utf8_split(path, "\\/", true);
}

std::string utf8_join_paths(std::string_view left, std::string_view right, char32_t separator) {
  if (left.empty()) {
    return std::string(right);
  }
  if (right.empty()) {
    return std::string(left);
  }
  std::vector<CodePoint> code_points = Decode(left);
  std::string result(left);
  // The early return for an empty left makes back() valid. Separators that start the right side
  // are kept: "a/" and "/b" give "a//b".
  if (code_points.back().value != separator) {
    result += to_string(separator);
  }
  result += right;
  return result;
}

std::string utf8_join_paths(const std::vector<std::string>& parts, char32_t separator) {
  return JoinAll(parts, separator);
}

std::string utf8_join_paths(const std::vector<std::string_view>& parts, char32_t separator) {
  return JoinAll(parts, separator);
}

std::string utf8_fix_path_separators(std::string_view path, char32_t separator) {
  std::vector<CodePoint> code_points = Decode(path);
  bool has_separator = false;
  for (const CodePoint& c : code_points) {
    has_separator = has_separator || IsAnySeparator(c.value);
  }
  if (!has_separator) {
    return std::string(path);
  }
  std::string encoded_separator = to_string(separator);
  std::string result;
  result.reserve(path.size());
  bool in_run = false;
  for (const CodePoint& c : code_points) {
    if (IsAnySeparator(c.value)) {
      // Only the first separator of a run is written, even in a mixed run: with '/', "a\/b"
      // becomes "a/b".
      if (!in_run) {
        result += encoded_separator;
      }
      in_run = true;
    } else {
      result += path.substr(c.offset, c.end - c.offset);
      in_run = false;
    }
  }
  return result;
}

std::string utf8_find_name_from_path(std::string_view path, char32_t separator) {
  std::vector<CodePoint> code_points = Decode(path);
  std::size_t last = code_points.size();
  // Trailing separators are skipped first: for "a/b//", last drops from 5 to 3, first stops at 2,
  // and the name is "b".
  while (last > 0 && code_points[last - 1].value == separator) {
    --last;
  }
  if (last == 0) {
    return {};
  }
  std::size_t first = last - 1;
  while (first > 0 && code_points[first - 1].value != separator) {
    --first;
  }
  std::size_t begin = code_points[first].offset;
  return std::string(path.substr(begin, code_points[last - 1].end - begin));
}

std::string utf8_find_base_name_from_path(std::string_view path, char32_t separator) {
  std::string name = utf8_find_name_from_path(path, separator);
  // '.' is ASCII and never part of a multi-byte sequence: a byte search is a
  // code-point search here. A dot in the first position names a hidden file,
  // not an extension.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    return name;
  }
  return name.substr(0, dot);
}

std::string utf8_find_base_path(std::string_view path, char32_t separator) {
  std::vector<CodePoint> code_points = Decode(path);
  std::size_t i = code_points.size();
  while (i > 0 && code_points[i - 1].value == separator) {
    --i;
  }
  if (i == 0) {
    return {};
  }
  while (i > 0 && code_points[i - 1].value != separator) {
    --i;
  }
  if (i == 0) {
    return {};
  }
  // code_points[i - 1] is the separator right before the last component.
  std::size_t last_separator = i - 1;
  std::size_t run_start = last_separator;
  while (run_start > 0 && code_points[run_start - 1].value == separator) {
    --run_start;
  }
  // The run of separators starts the path, so "/x" has an empty base path.
  if (run_start == 0) {
    return {};
  }
  const CodePoint& before_run = code_points[run_start - 1];
  if (before_run.value == U':') {
    // A device keeps its separators: "game:/x" gives "game:/", while "a//b" gives "a".
    return std::string(path.substr(0, code_points[last_separator].end));
  }
  return std::string(path.substr(0, before_run.end));
}

std::string utf8_canonicalize_path(std::string_view path, char32_t separator) {
  if (path.empty()) {
    return {};
  }
  // Remembered here because the join of the kept components does not restore a leading separator.
  bool rooted = utf8_starts_with(path, separator);
  std::vector<std::string_view> kept;
  for (std::string_view component : utf8_split_path(path)) {
    if (component == ".") {
      continue;
    }
    if (component == "..") {
      // A device name ("game:") is never removed by "..".
      if (!kept.empty() && kept.back().back() != ':') {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(component);
  }
  std::string joined = utf8_join_paths(kept, separator);
  return rooted ? to_string(separator) + joined : joined;
}

}  // namespace qel::string
