#pragma once

// The loaded-image interface: the base of every executable image the runtime
// lays into guest memory (XEX and ELF images). The rest of the runtime asks an
// image through it where it lies, where execution starts, whether an address
// belongs to it, which sections it has and which named symbols it knows.
//
// The base keeps two ordered lists that the derived loaders fill while they
// load: the image's sections and its symbols. Symbols come from the image
// itself (import thunks) or from a symbol map in the text format of the nm
// tool, which ParseNmMapString and ParseNmMap read; nothing in the runtime
// calls the parsers, they are for tools and the program.
//
// Ownership: the module owns both lists and their strings; lookups hand out
// pointers into them, valid until the list changes or the module goes.
//
// Threads: no lock. A loader fills the lists on the loading thread before the
// module is shared; afterwards they are only read. AddBinarySymbol and
// ClearBinarySymbols on a shared module need the caller's own exclusion.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::runtime {

class FunctionDispatcher;

// One section of a loaded image.
struct BinarySection {
  std::string name;
  std::uint32_t address = 0;          // guest address of the first byte
  std::uint32_t size = 0;             // bytes
  std::uint8_t* host_data = nullptr;  // the first byte in guest memory, on the host
  bool executable = false;
  bool writable = false;
};

enum class SymbolType : std::uint32_t {
  kSymbolFunction = 0,
  kSymbolData = 1,
  kSymbolImport = 2,  // undefined in the image itself (the XEX import thunks)
  kSymbolUnknown = 3,
};

// One named symbol.
struct BinarySymbol {
  std::string name;
  std::uint32_t address = 0;
  std::uint32_t size = 0;  // 0 when unknown
  SymbolType type = SymbolType::kSymbolUnknown;
};

class Module {
 public:
  // The dispatcher may be null; the guest memory is the dispatcher's.
  explicit Module(FunctionDispatcher* function_dispatcher);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  virtual const std::string& name() const = 0;
  virtual bool is_executable() const = 0;
  // The base holds every address.
  virtual bool ContainsAddress(std::uint32_t address);
  // The image facts; 0 in the base.
  virtual std::uint32_t base_address() const;
  virtual std::uint32_t image_size() const;
  virtual std::uint32_t entry_point() const;
  virtual std::uint32_t export_table_address() const;
  virtual std::uint32_t exception_directory_rva() const;
  virtual std::uint32_t exception_directory_size() const;
  virtual std::uint32_t exception_directory_address() const;

  // Lookups walk the list from the front and return the first match; names
  // compare byte for byte. A range [start, start + size) (the sum modulo
  // 2^32) holds an address; an entry of size 0 holds none.
  virtual std::span<const BinarySection> binary_sections() const;
  virtual const BinarySection* FindSectionByName(std::string_view name) const;
  virtual const BinarySection* FindSectionByAddress(std::uint32_t address) const;
  virtual std::span<const BinarySymbol> binary_symbols() const;
  virtual const BinarySymbol* FindSymbolByName(std::string_view name) const;
  virtual const BinarySymbol* FindSymbolByAddress(std::uint32_t address) const;
  virtual const BinarySymbol* FindSymbolContainingAddress(std::uint32_t address) const;

  void AddBinarySymbol(BinarySymbol symbol);
  // The sections stay.
  void ClearBinarySymbols();
  // The executable flag of the first section that holds the address; false
  // when none does.
  bool isExecutableSection(std::uint32_t address) const;

  FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  memory::Memory* memory() const { return memory_; }

 protected:
  // Filled by the derived loaders, in the order they add them.
  std::vector<BinarySection> binary_sections_;
  std::vector<BinarySymbol> binary_symbols_;

 private:
  FunctionDispatcher* function_dispatcher_;  // not owned
  memory::Memory* memory_;                   // not owned
};

// Options of the symbol-map parser.
struct MapParseOptions {
  std::uint32_t address_offset = 0;  // added to every address, modulo 2^32
  bool functions_only = false;       // keep only the type letters T and t
  std::string_view name_prefix;      // when not empty, keep only names that begin with it
};

enum class MapParseError : std::uint32_t {
  kFileNotFound = 0,
  kOpenFailed = 1,  // exists but cannot be read (a folder, no access)
  kNoSymbols = 3,   // no line gave a symbol
};

// The symbols in line order, or why there are none.
using MapParseResult = std::variant<std::vector<BinarySymbol>, MapParseError>;

// Lines of "address type name" as nm prints them; lines without an address
// (undefined symbols), with an address beyond 32 bits or without a name are
// skipped. Map symbols have size 0.
MapParseResult ParseNmMapString(std::string_view text, const MapParseOptions& options);
// Reads the whole file and parses it. A failure of the existence test other
// than "not found" raises std::filesystem::filesystem_error.
MapParseResult ParseNmMap(const std::filesystem::path& path, const MapParseOptions& options);

}  // namespace qel::runtime
