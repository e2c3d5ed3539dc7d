/*
 * Parses the text map into an ordered table keyed by register, then uses that table to patch
 * descriptor numbers in a copy of a module's words. Parsing stops at the first bad line by
 * throwing. Patching looks resources up by the register their current decorations give, so the
 * resources must have been collected from the same module that is passed in.
 */
#include "spirv_to_dxbc/register_map.h"

#include <charconv>
#include <string>

namespace qel::tools::spirv_to_dxbc {

namespace {

// Accepts decimal digits only: from_chars takes no sign, blank or prefix for an unsigned type and
// reports overflow as an error, and the end check rejects a tail as in "3x".
bool ParseNumber(std::string_view text, uint32_t& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

RegisterMap ParseRegisterMap(std::string_view text) {
  RegisterMap map;
  uint32_t line_number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so errors give the line's real position
    // in the text.
    ++line_number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (size_t comment = line.find('#'); comment != std::string_view::npos) {
      line = line.substr(0, comment);
    }
    std::vector<std::string_view> tokens;
    while (true) {
      // Treating '\r' as a blank lets text with CRLF line ends parse the same way.
      size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      line = line.substr(start);
      size_t stop = line.find_first_of(" \t\r");
      tokens.push_back(line.substr(0, stop));
      if (stop == std::string_view::npos) break;
      line = line.substr(stop);
    }
    if (tokens.empty()) continue;
    auto fail = [&](const std::string& why) -> void {
      throw LoweringError(std::to_string(line_number) + ": " + why);
    };
    if (tokens.size() != 3 && tokens.size() != 4) {
      fail("expected <register> [<space>] <set> <binding>");
    }
    Register reg;
    std::string_view name = tokens[0];
    if (name.size() < 2 || std::string_view("btus").find(name[0]) == std::string_view::npos ||
        !ParseNumber(name.substr(1), reg.index)) {
      fail("\"" + std::string(name) + "\" is not a register (b, t, u or s and a number)");
    }
    reg.register_class = name[0];
    DescriptorSlot slot;
    size_t next = 1;
    // The space token moves next on by one: "b0 1 1 3" reads space 1, then set 1 and binding 3
    // from tokens 2 and 3, while "t1 2 0" keeps space 0 and reads from token 1.
    if (tokens.size() == 4 && !ParseNumber(tokens[next++], reg.space)) fail("bad space");
    if (!ParseNumber(tokens[next], slot.set) || !ParseNumber(tokens[next + 1], slot.binding)) {
      fail("bad set or binding");
    }
    if (!map.emplace(reg, slot).second) fail("register " + reg.ToString() + " mapped twice");
  }
  return map;
}

std::vector<uint32_t> RemapDescriptors(const Module& module,
                                       const std::vector<ResourceVariable>& resources,
                                       const RegisterMap& map) {
  // Instruction word positions of each variable's DescriptorSet and Binding
  // operands.
  std::map<uint32_t, std::pair<size_t, size_t>> operand_positions;
  const uint32_t* base = module.words().data();
  for (const Instruction& in : module.instructions()) {
    if (in.opcode != spv::Op::OpDecorate || in.operand_count() < 3) continue;
    auto decoration = spv::Decoration(in.Operand(1));
    // An index rather than a pointer, so that it also holds in the copy made below; this needs
    // in.words to point into module.words().
    size_t position = size_t(&in.words[in.first_operand + 2] - base);
    // SIZE_MAX marks an operand not found. Other decorations with a literal, such as Location,
    // create an entry too, so an entry alone does not prove that either position is known.
    auto& positions =
        operand_positions.try_emplace(in.Operand(0), SIZE_MAX, SIZE_MAX).first->second;
    if (decoration == spv::Decoration::DescriptorSet) positions.first = position;
    if (decoration == spv::Decoration::Binding) positions.second = position;
  }
  std::vector<uint32_t> words = module.words();
  for (const ResourceVariable& resource : resources) {
    auto slot = map.find(resource.reg);
    if (slot == map.end()) {
      throw LoweringError("register " + resource.reg.ToString() + " (" +
                          module.Name(resource.variable->result) + ") is not in the map");
    }
    auto positions = operand_positions.find(resource.variable->result);
    // A missing DescriptorSet counts as space 0 when resources are collected, but here there is no
    // word to overwrite, so it is an error.
    if (positions == operand_positions.end() || positions->second.first == SIZE_MAX ||
        positions->second.second == SIZE_MAX) {
      Malformed("resource " + module.Name(resource.variable->result) +
                " lacks a DescriptorSet or Binding decoration");
    }
    words[positions->second.first] = slot->second.set;
    words[positions->second.second] = slot->second.binding;
  }
  return words;
}

}  // namespace qel::tools::spirv_to_dxbc
