#include "qel/system/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "qel_test/temp_dir.h"

namespace {

using qel::runtime::BinarySection;
using qel::runtime::BinarySymbol;
using qel::runtime::MapParseError;
using qel::runtime::MapParseOptions;
using qel::runtime::MapParseResult;
using qel::runtime::Module;
using qel::runtime::SymbolType;

// A module whose sections the test lays out.
class TestModule : public Module {
 public:
  TestModule() : Module(nullptr) {}
  const std::string& name() const override { return name_; }
  bool is_executable() const override { return true; }
  void AddSection(std::string name, std::uint32_t address, std::uint32_t size, bool executable) {
    binary_sections_.push_back({std::move(name), address, size, nullptr, executable, !executable});
  }

 private:
  std::string name_ = "test";
};

TEST(Module, ABareModuleHoldsEveryAddressAndKnowsNoFacts) {
  TestModule module;
  EXPECT_EQ(module.function_dispatcher(), nullptr);
  EXPECT_EQ(module.memory(), nullptr);
  for (std::uint32_t address : {0u, 0x82000000u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(module.ContainsAddress(address));
  }
  EXPECT_EQ(module.base_address(), 0u);
  EXPECT_EQ(module.image_size(), 0u);
  EXPECT_EQ(module.entry_point(), 0u);
  EXPECT_EQ(module.export_table_address(), 0u);
  EXPECT_EQ(module.exception_directory_rva(), 0u);
  EXPECT_EQ(module.exception_directory_size(), 0u);
  EXPECT_EQ(module.exception_directory_address(), 0u);
  EXPECT_TRUE(module.binary_sections().empty());
  EXPECT_TRUE(module.binary_symbols().empty());
  EXPECT_EQ(module.FindSectionByName(".text"), nullptr);
  EXPECT_FALSE(module.isExecutableSection(0x82000000));
}

TEST(Module, SectionLookupsTakeTheFirstMatch) {
  TestModule module;
  module.AddSection(".text", 0x82000000, 0x1000, true);
  module.AddSection(".data", 0x82001000, 0x800, false);
  module.AddSection(".text", 0x82002000, 0x1000, true);  // same name, added later
  module.AddSection(".empty", 0x82003000, 0, true);
  module.AddSection(".wrap", 0xFFFFF000, 0x2000, true);  // end wraps past 4 GiB

  ASSERT_NE(module.FindSectionByName(".text"), nullptr);
  EXPECT_EQ(module.FindSectionByName(".text")->address, 0x82000000u);
  EXPECT_EQ(module.FindSectionByName(".TEXT"), nullptr);  // names count case
  struct Case {
    std::uint32_t address;
    const char* section;  // null: none
    bool executable;
  } cases[] = {
      {0x82000000, ".text", true},  {0x82000FFF, ".text", true},  {0x82001000, ".data", false},
      {0x820017FF, ".data", false}, {0x82001800, nullptr, false}, {0x82003000, nullptr, false},
      {0xFFFFFFFF, ".wrap", true},  {0x00000FFF, ".wrap", true},  {0x00001000, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << c.address);
    const BinarySection* section = module.FindSectionByAddress(c.address);
    if (!c.section) {
      EXPECT_EQ(section, nullptr);
    } else {
      ASSERT_NE(section, nullptr);
      EXPECT_EQ(section->name, c.section);
    }
    EXPECT_EQ(module.isExecutableSection(c.address), c.executable);
  }
}

TEST(Module, SymbolLookupsByNameAddressAndRange) {
  TestModule module;
  module.AddBinarySymbol({"main", 0x82000100, 0x40, SymbolType::kSymbolFunction});
  module.AddBinarySymbol({"mapped", 0x82000200, 0, SymbolType::kSymbolFunction});
  module.AddBinarySymbol({"main", 0x82000300, 0x10, SymbolType::kSymbolFunction});
  BinarySymbol unknown;
  unknown.name = "plain";
  EXPECT_EQ(unknown.type, SymbolType::kSymbolUnknown);
  module.AddBinarySymbol(unknown);

  ASSERT_EQ(module.binary_symbols().size(), 4u);
  EXPECT_EQ(module.FindSymbolByName("main")->address, 0x82000100u);
  EXPECT_EQ(module.FindSymbolByName("Main"), nullptr);
  EXPECT_EQ(module.FindSymbolByAddress(0x82000200)->name, "mapped");
  EXPECT_EQ(module.FindSymbolByAddress(0x82000204), nullptr);
  EXPECT_EQ(module.FindSymbolContainingAddress(0x8200013F)->address, 0x82000100u);
  EXPECT_EQ(module.FindSymbolContainingAddress(0x82000140), nullptr);
  // A size-0 symbol (every map symbol) holds no address.
  EXPECT_EQ(module.FindSymbolContainingAddress(0x82000200), nullptr);

  module.AddSection(".text", 0x82000000, 0x1000, true);
  module.ClearBinarySymbols();
  EXPECT_TRUE(module.binary_symbols().empty());
  EXPECT_EQ(module.binary_sections().size(), 1u);
}

std::vector<BinarySymbol> Symbols(const MapParseResult& result) {
  if (const auto* symbols = std::get_if<std::vector<BinarySymbol>>(&result)) return *symbols;
  ADD_FAILURE() << "no symbols, error " << static_cast<int>(std::get<MapParseError>(result));
  return {};
}

TEST(SymbolMap, LinesGiveSymbolsInOrder) {
  const MapParseOptions options{0x10, false, {}};
  const std::string text =
      "82000000 T main\r\n"
      "0000000082000010 t local_function\n"  // 16 digits, value within 32 bits
      "100000000 T too_wide\n"               // nine digits above 32 bits
      "         U undefined_import\n"        // no address
      "82000020 D some data with words\n"
      "82000030 b bss\n"
      "82000034 R rodata\n"
      "82000038 U import\n"
      "8200003C W weak\n"
      "82000040 T\n"      // ends after the letter
      "82000044 T    \n"  // only blanks after it
      "82000048\n"        // no blank at all
      "\n"
      "8200004cxyz T suffix_ignored\n"
      "zz T no_digits\n"
      "FFFFFFF8 T wraps";  // last line without a line feed
  const std::vector<BinarySymbol> symbols = Symbols(qel::runtime::ParseNmMapString(text, options));
  struct Expected {
    const char* name;
    std::uint32_t address;
    SymbolType type;
  } expected[] = {
      {"main", 0x82000010, SymbolType::kSymbolFunction},
      {"local_function", 0x82000020, SymbolType::kSymbolFunction},
      {"some data with words", 0x82000030, SymbolType::kSymbolData},
      {"bss", 0x82000040, SymbolType::kSymbolData},
      {"rodata", 0x82000044, SymbolType::kSymbolData},
      {"import", 0x82000048, SymbolType::kSymbolImport},
      {"weak", 0x8200004C, SymbolType::kSymbolUnknown},
      {"suffix_ignored", 0x8200005C, SymbolType::kSymbolFunction},
      {"wraps", 0x00000008, SymbolType::kSymbolFunction},
  };
  ASSERT_EQ(symbols.size(), std::size(expected));
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(symbols[i].name, expected[i].name);
    EXPECT_EQ(symbols[i].address, expected[i].address);
    EXPECT_EQ(symbols[i].size, 0u);
    EXPECT_EQ(symbols[i].type, expected[i].type);
  }
}

TEST(SymbolMap, OptionsFilterByKindAndPrefix) {
  const std::string text =
      "82000000 T main\n82000010 t helper\n82000020 D data\n82000030 T mangled_main\n";
  struct Case {
    const char* label;
    MapParseOptions options;
    std::vector<std::string> names;
  } cases[] = {
      {"all", {0, false, {}}, {"main", "helper", "data", "mangled_main"}},
      {"functions only", {0, true, {}}, {"main", "helper", "mangled_main"}},
      {"prefix", {0, false, "ma"}, {"main", "mangled_main"}},
      {"both", {0, true, "h"}, {"helper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> names;
    for (const BinarySymbol& symbol : Symbols(qel::runtime::ParseNmMapString(text, c.options))) {
      names.push_back(symbol.name);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(SymbolMap, TextWithoutSymbolsIsAnError) {
  const MapParseOptions options;
  for (const char* text : {"", "\n\n\r\n", "   U only_imports\n", "zz T x\n"}) {
    SCOPED_TRACE(text);
    const MapParseResult result = qel::runtime::ParseNmMapString(text, options);
    ASSERT_TRUE(std::holds_alternative<MapParseError>(result));
    EXPECT_EQ(std::get<MapParseError>(result), MapParseError::kNoSymbols);
  }
  // A filter that keeps nothing too.
  const MapParseResult filtered =
      qel::runtime::ParseNmMapString("82000000 D data\n", MapParseOptions{0, true, {}});
  EXPECT_EQ(std::get<MapParseError>(filtered), MapParseError::kNoSymbols);
}

TEST(SymbolMap, FilesAreReadWhole) {
  qel::test::TempDir dir;
  const auto map = dir.WriteFile("title.map", "82000000 T main\n82000004 T other\n");
  const std::vector<BinarySymbol> symbols = Symbols(qel::runtime::ParseNmMap(map, {}));
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[1].name, "other");

  struct Case {
    const char* label;
    std::filesystem::path path;
    MapParseError error;
  } cases[] = {
      {"missing", dir / "missing.map", MapParseError::kFileNotFound},
      {"folder", dir.path(), MapParseError::kOpenFailed},
      {"empty", dir.WriteFile("empty.map", ""), MapParseError::kNoSymbols},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MapParseResult result = qel::runtime::ParseNmMap(c.path, {});
    ASSERT_TRUE(std::holds_alternative<MapParseError>(result));
    EXPECT_EQ(std::get<MapParseError>(result), c.error);
  }
}

}  // namespace
