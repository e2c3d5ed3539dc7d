/*
 * Keeps a module's sections and symbols and answers lookups by name or address, each a linear scan
 * in which the first match wins. A miss gives a null pointer, or false for the executable test.
 * The queries for base address, size, entry point and directories answer 0 here, and the
 * containment test accepts every address.
 */
#include "qel/system/module.h"

#include <utility>

#include "qel/system/function_dispatcher.h"

namespace qel::runtime {

namespace {

// [start, start + size) with the end taken modulo 2^32, as the guest's own
// address arithmetic wraps; an empty range holds nothing.
bool RangeHolds(std::uint32_t start, std::uint32_t size, std::uint32_t address) {
  // The unsigned subtraction carries the wrap: start 0xFFFFFFF0 with size 0x20 holds address 0x8,
  // since the difference is 0x18.
  return size != 0 && address - start < size;
}

}  // namespace

Module::Module(FunctionDispatcher* function_dispatcher)
    : function_dispatcher_(function_dispatcher),
      memory_(function_dispatcher ? function_dispatcher->memory() : nullptr) {}

Module::~Module() = default;

bool Module::ContainsAddress(std::uint32_t /*address*/) { return true; }

std::uint32_t Module::base_address() const { return 0; }
std::uint32_t Module::image_size() const { return 0; }
std::uint32_t Module::entry_point() const { return 0; }
std::uint32_t Module::export_table_address() const { return 0; }
std::uint32_t Module::exception_directory_rva() const { return 0; }
std::uint32_t Module::exception_directory_size() const { return 0; }
std::uint32_t Module::exception_directory_address() const { return 0; }

std::span<const BinarySection> Module::binary_sections() const { return binary_sections_; }

const BinarySection* Module::FindSectionByName(std::string_view name) const {
  for (const BinarySection& section : binary_sections()) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

const BinarySection* Module::FindSectionByAddress(std::uint32_t address) const {
  for (const BinarySection& section : binary_sections()) {
    if (RangeHolds(section.address, section.size, address)) return &section;
  }
  return nullptr;
}

std::span<const BinarySymbol> Module::binary_symbols() const { return binary_symbols_; }

const BinarySymbol* Module::FindSymbolByName(std::string_view name) const {
  for (const BinarySymbol& symbol : binary_symbols()) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

// Compares start addresses only, so it also finds symbols of size 0, which is the size the nm map
// parser gives.
const BinarySymbol* Module::FindSymbolByAddress(std::uint32_t address) const {
  for (const BinarySymbol& symbol : binary_symbols()) {
    if (symbol.address == address) return &symbol;
  }
  return nullptr;
}

// Symbols of size 0 are never found here, whatever the address.
const BinarySymbol* Module::FindSymbolContainingAddress(std::uint32_t address) const {
  for (const BinarySymbol& symbol : binary_symbols()) {
    if (RangeHolds(symbol.address, symbol.size, address)) return &symbol;
  }
  return nullptr;
}

// Growing the list can move its elements, so symbol pointers and spans handed out earlier must not
// be used after an add or a clear.
void Module::AddBinarySymbol(BinarySymbol symbol) { binary_symbols_.push_back(std::move(symbol)); }

void Module::ClearBinarySymbols() { binary_symbols_.clear(); }

bool Module::isExecutableSection(std::uint32_t address) const {
  for (const BinarySection& section : binary_sections()) {
    if (RangeHolds(section.address, section.size, address)) return section.executable;
  }
  return false;
}

}  // namespace qel::runtime
