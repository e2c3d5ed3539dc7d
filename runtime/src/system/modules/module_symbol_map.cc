// Symbol maps in the text format of the nm tool: one symbol a line, an
// address in hexadecimal, a blank, a one-letter kind, a blank, the name.

#include <cstdio>
#include <memory>
#include <system_error>

#include "qel/core/filesystem.h"
#include "qel/system/module.h"

namespace qel::runtime {

namespace {

constexpr char kBlank = ' ';

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

SymbolType SymbolTypeOfLetter(char letter) {
  switch (letter) {
    case 'T':
    case 't':
      return SymbolType::kSymbolFunction;
    case 'B':
    case 'b':
    case 'D':
    case 'd':
    case 'R':
    case 'r':
      return SymbolType::kSymbolData;
    case 'U':
      return SymbolType::kSymbolImport;
    default:
      return SymbolType::kSymbolUnknown;
  }
}

// The symbol of one line (carriage return already dropped), or false when
// the line gives none.
bool ParseLine(std::string_view line, const MapParseOptions& options, BinarySymbol& out) {
  const std::size_t first_blank = line.find(kBlank);
  // Undefined symbols carry no address and begin with blanks.
  if (first_blank == std::string_view::npos || first_blank == 0) return false;

  // Leading zeros are fine (16-digit addresses of 32-bit values); stop at the
  // first character that is no hexadecimal digit.
  std::uint64_t address = 0;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < first_blank; ++i) {
    const int value = HexDigitValue(line[i]);
    if (value < 0) break;
    address = (address << 4) | static_cast<std::uint64_t>(value);
    if (address > 0xFFFFFFFFu) return false;
    ++digits;
  }
  if (digits == 0) return false;

  const std::size_t letter_at = line.find_first_not_of(kBlank, first_blank);
  if (letter_at == std::string_view::npos) return false;
  const char letter = line[letter_at];
  const std::size_t name_at = line.find_first_not_of(kBlank, letter_at + 1);
  if (name_at == std::string_view::npos) return false;
  const std::string_view name = line.substr(name_at);

  if (options.functions_only && letter != 'T' && letter != 't') return false;
  if (!options.name_prefix.empty() && !name.starts_with(options.name_prefix)) return false;

  out.name.assign(name);
  out.address = static_cast<std::uint32_t>(address) + options.address_offset;
  out.size = 0;
  out.type = SymbolTypeOfLetter(letter);
  return true;
}

}  // namespace

MapParseResult ParseNmMapString(std::string_view text, const MapParseOptions& options) {
  std::vector<BinarySymbol> symbols;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    BinarySymbol symbol;
    if (ParseLine(line, options, symbol)) symbols.push_back(std::move(symbol));
  }
  if (symbols.empty()) return MapParseError::kNoSymbols;
  return symbols;
}

MapParseResult ParseNmMap(const std::filesystem::path& path, const MapParseOptions& options) {
  if (!std::filesystem::exists(path)) return MapParseError::kFileNotFound;
  // A folder opens as a stream on this host but cannot be read.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return MapParseError::kOpenFailed;

  struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, CloseFile> file(qel::filesystem::OpenFile(path, "rb"));
  if (!file) return MapParseError::kOpenFailed;
  std::string contents;
  char buffer[64 * 1024];
  std::size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
    contents.append(buffer, read);
  }
  if (std::ferror(file.get())) return MapParseError::kOpenFailed;
  return ParseNmMapString(contents, options);
}

}  // namespace qel::runtime
