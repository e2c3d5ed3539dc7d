// Symbol maps in the text format of the nm tool, as a player or a modder
// supplies them beside the game: ParseNmMapString over the text, ParseNmMap
// over the same text in a file, and the symbols added to a module whose
// lookups then find each of them.
//
// Input: an options byte, then the text. Options bit 0 keeps functions only;
// bit 1 takes the first line of the text as the name prefix; bit 2 takes the
// next four bytes (big-endian) as the address offset.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/system/module.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::fuzz::Require;
using qel::runtime::BinarySymbol;
using qel::runtime::MapParseOptions;
using qel::runtime::MapParseResult;
using qel::runtime::SymbolType;

// A module with no image of its own: the base's symbol list and lookups.
class MapModule final : public qel::runtime::Module {
 public:
  MapModule() : Module(nullptr) {}
  const std::string& name() const override { return name_; }
  bool is_executable() const override { return false; }

 private:
  std::string name_ = "map";
};

std::filesystem::path* map_path = nullptr;

bool SameSymbols(const MapParseResult& a, const MapParseResult& b) {
  if (a.index() != b.index()) return false;
  if (const auto* errors = std::get_if<qel::runtime::MapParseError>(&a)) {
    return *errors == std::get<qel::runtime::MapParseError>(b);
  }
  const auto& left = std::get<std::vector<BinarySymbol>>(a);
  const auto& right = std::get<std::vector<BinarySymbol>>(b);
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i].name != right[i].name || left[i].address != right[i].address ||
        left[i].size != right[i].size || left[i].type != right[i].type) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::TempDir dir;
  static std::filesystem::path path = dir / "game.map";
  map_path = &path;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.Byte();
  MapParseOptions options;
  options.functions_only = (flags & 1) != 0;
  std::string prefix;
  if (flags & 2) prefix = std::string(input.Line());
  options.name_prefix = prefix;
  if (flags & 4) {
    for (int i = 0; i < 4; ++i)
      options.address_offset = (options.address_offset << 8) | input.Byte();
  }
  const std::string_view text = input.Rest();

  const MapParseResult result = qel::runtime::ParseNmMapString(text, options);
  {
    std::ofstream out(*map_path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    Require(static_cast<bool>(out), "the map file could not be written");
  }
  Require(SameSymbols(result, qel::runtime::ParseNmMap(*map_path, options)),
          "the map file and the same text give other symbols");

  const auto* symbols = std::get_if<std::vector<BinarySymbol>>(&result);
  if (!symbols) {
    Require(
        std::get<qel::runtime::MapParseError>(result) == qel::runtime::MapParseError::kNoSymbols,
        "a text without symbols gives another error than none found");
    return 0;
  }
  Require(!symbols->empty(), "a parse succeeds without symbols");
  MapModule module;
  for (const BinarySymbol& symbol : *symbols) {
    Require(!symbol.name.empty() && symbol.name.front() != ' ' &&
                symbol.name.find('\n') == std::string::npos,
            "a symbol name is empty, starts with a blank or spans lines");
    Require(symbol.size == 0, "a map symbol has a size");
    Require(!options.functions_only || symbol.type == SymbolType::kSymbolFunction,
            "a function-only parse keeps another kind");
    Require(symbol.name.starts_with(prefix), "a symbol lacks the name prefix asked for");
    module.AddBinarySymbol(symbol);
  }
  // The lookups walk the list: a few hundred keep an input fast.
  const std::size_t checked = std::min<std::size_t>(symbols->size(), 256);
  for (const BinarySymbol& symbol : std::span(*symbols).first(checked)) {
    const BinarySymbol* found = module.FindSymbolByName(symbol.name);
    Require(found != nullptr && found->name == symbol.name, "a symbol added is not found by name");
    const BinarySymbol* at = module.FindSymbolByAddress(symbol.address);
    Require(at != nullptr && at->address == symbol.address,
            "a symbol added is not found by address");
    // Map symbols have size 0, so no range holds an address.
    Require(module.FindSymbolContainingAddress(symbol.address) == nullptr,
            "a symbol of size 0 holds an address");
  }
  return 0;
}
