#pragma once

// SPIR-V checks of generated modules: SPIRV-Tools' validator in the Vulkan
// environment of the module's version (1.0 in Vulkan 1.0, 1.3 in 1.1, 1.4
// in 1.1 with SPIR-V 1.4, 1.5 in 1.2), and the disassembly text for tests
// that look at the instructions.

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

// Words of a module given as bytes in host order; empty when the size is
// not a whole number of words.
std::vector<std::uint32_t> SpirvWords(const std::vector<std::uint8_t>& bytes);

// The validator's messages, one a line; empty when the module is valid. An
// empty module or an unknown version is a message too.
std::string ValidateSpirv(const std::vector<std::uint32_t>& words);
std::string ValidateSpirv(const std::vector<std::uint8_t>& bytes);

// The disassembly with friendly names ("%pl_var_predicate"), one
// instruction a line; empty when the module cannot be disassembled.
std::string DisassembleSpirv(const std::vector<std::uint32_t>& words);
std::string DisassembleSpirv(const std::vector<std::uint8_t>& bytes);

// Lines of a disassembly that contain `text`.
std::vector<std::string> SpirvLinesWith(const std::string& disassembly, const std::string& text);
// How many lines of a disassembly contain `text`.
std::size_t CountSpirvLines(const std::string& disassembly, const std::string& text);

}  // namespace qel::test
