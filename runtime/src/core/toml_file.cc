#include "core/toml_file.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace qel::internal {

namespace {

enum class Lexeme { kPlain, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };

bool StartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// The line and column (1-based) of text[offset].
toml::source_position PositionOf(std::string_view text, std::size_t offset) {
  toml::source_position position{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

// Counts the dots outside strings and comments, up to `limit` + 1; the offset
// of the last one counted goes to `last_dot`. Text that is no valid TOML is
// counted as well as it can be, erring toward more: toml++ stops at the first
// error, so a dot it could still follow is never skipped here.
std::size_t CountDots(std::string_view text, std::size_t limit, std::size_t& last_dot) {
  std::size_t dots = 0;
  Lexeme state = Lexeme::kPlain;
  for (std::size_t i = 0; i < text.size() && dots <= limit; ++i) {
    const char c = text[i];
    switch (state) {
      case Lexeme::kPlain:
        if (c == '.') {
          ++dots;
          last_dot = i;
        } else if (c == '#') {
          state = Lexeme::kComment;
        } else if (c == '"') {
          state = StartsWith(text, i, "\"\"\"") ? Lexeme::kMultiBasic : Lexeme::kBasic;
          if (state == Lexeme::kMultiBasic) i += 2;
        } else if (c == '\'') {
          state = StartsWith(text, i, "'''") ? Lexeme::kMultiLiteral : Lexeme::kLiteral;
          if (state == Lexeme::kMultiLiteral) i += 2;
        }
        break;
      case Lexeme::kComment:
        if (c == '\n') state = Lexeme::kPlain;
        break;
      // A one-line string never spans a line end: stopping there counts the
      // rest of a malformed line rather than skipping it.
      case Lexeme::kBasic:
        if (c == '\\') {
          if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\n') {
          state = Lexeme::kPlain;
        }
        break;
      case Lexeme::kLiteral:
        if (c == '\'' || c == '\n') state = Lexeme::kPlain;
        break;
      case Lexeme::kMultiBasic:
        if (c == '\\') {
          ++i;
        } else if (StartsWith(text, i, "\"\"\"")) {
          state = Lexeme::kPlain;
          i += 2;
        }
        break;
      case Lexeme::kMultiLiteral:
        if (StartsWith(text, i, "'''")) {
          state = Lexeme::kPlain;
          i += 2;
        }
        break;
    }
  }
  return dots;
}

}  // namespace

toml::table ParseTomlFile(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  auto source = std::make_shared<const std::string>(path.string());
  const auto refuse = [&source](const std::string& description) {
    return toml::parse_error(description.c_str(), toml::source_position{}, source);
  };
  // Only a regular file is read: a folder opens as a stream whose first read
  // raises an I/O exception, and a pipe or a device may never end.
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) throw refuse(fmt::format("the file cannot be read: {}", error.message()));
  if (fs::is_directory(status)) throw refuse("the path is a folder, not a file");
  if (!fs::is_regular_file(status)) throw refuse("the path is not a regular file");
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw refuse("File could not be opened for reading");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) throw refuse("File could not be read");
  } catch (const std::ios_base::failure& failure) {
    throw refuse(fmt::format("File could not be read: {}", failure.code().message()));
  }
  std::size_t last_dot = 0;
  if (CountDots(text, kMaxConfigDots, last_dot) > kMaxConfigDots) {
    std::string description = fmt::format(
        "more than {} dots outside strings (key separators, decimal points): refused, so that "
        "deeply dotted keys cannot exhaust the stack",
        kMaxConfigDots);
    throw toml::parse_error(description.c_str(), PositionOf(text, last_dot), source);
  }
  return toml::parse(text, path.string());
}

std::string DescribeParseError(const toml::parse_error& error) {
  std::string description(error.description());
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                  description.back() == ' ')) {
    description.pop_back();
  }
  for (char& c : description) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const toml::source_position& at = error.source().begin;
  if (at.line == 0) return description;
  return fmt::format("line {}, column {}: {}", at.line, at.column, description);
}

}  // namespace qel::internal
