/*
 * Validates and disassembles SPIR-V modules with SPIRV-Tools and searches the resulting text line
 * by line. Both operations first derive the target environment from the module's version word, and
 * byte input is converted to words before that. Failure is reported through the returned text, not
 * by exceptions or a status.
 */
#include "qel_test/spirv_check.h"

#include <cstring>
#include <sstream>

#include <spirv-tools/libspirv.hpp>

namespace qel::test {

namespace {

// A header takes five words: the magic number comes first and the version second, so 0x00010300
// means 1.3 and selects Vulkan 1.1. Other versions, 1.1 and 1.2 among them, are refused and leave
// env unset.
bool EnvironmentOf(const std::vector<std::uint32_t>& words, spv_target_env& env) {
  if (words.size() < 5 || words[0] != 0x07230203) {
    return false;
  }
  switch (words[1]) {
    case 0x00010000:
      env = SPV_ENV_VULKAN_1_0;
      return true;
    case 0x00010300:
      env = SPV_ENV_VULKAN_1_1;
      return true;
    case 0x00010400:
      env = SPV_ENV_VULKAN_1_1_SPIRV_1_4;
      return true;
    case 0x00010500:
      env = SPV_ENV_VULKAN_1_2;
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint32_t> SpirvWords(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 4) {
    // An empty result fails the header check later, so a truncated file is reported as not being a
    // module.
    return {};
  }
  std::vector<std::uint32_t> words(bytes.size() / 4);
  if (!words.empty()) {
    std::memcpy(words.data(), bytes.data(), bytes.size());
  }
  return words;
}

// Returns the tool's messages, so an empty string means a valid module with nothing to report.
std::string ValidateSpirv(const std::vector<std::uint32_t>& words) {
  spv_target_env env;
  if (!EnvironmentOf(words, env)) {
    return "not a SPIR-V module of version 1.0, 1.3, 1.4 or 1.5\n";
  }
  spvtools::SpirvTools tools(env);
  std::string messages;
  tools.SetMessageConsumer([&messages](spv_message_level_t, const char*,
                                       const spv_position_t& position, const char* message) {
    messages += "word " + std::to_string(position.index) + ": " + message + "\n";
  });
  // Ensures that a failed validation does not return an empty string.
  if (!tools.Validate(words) && messages.empty()) {
    messages = "invalid module\n";
  }
  return messages;
}

std::string ValidateSpirv(const std::vector<std::uint8_t>& bytes) {
  return ValidateSpirv(SpirvWords(bytes));
}

std::string DisassembleSpirv(const std::vector<std::uint32_t>& words) {
  spv_target_env env;
  if (!EnvironmentOf(words, env)) {
    return {};
  }
  spvtools::SpirvTools tools(env);
  std::string text;
  // Friendly names and no header leave text that tests can match by instruction and name.
  if (!tools.Disassemble(words, &text,
                         SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES |
                             SPV_BINARY_TO_TEXT_OPTION_NO_HEADER)) {
    return {};
  }
  return text;
}

std::string DisassembleSpirv(const std::vector<std::uint8_t>& bytes) {
  return DisassembleSpirv(SpirvWords(bytes));
}

std::vector<std::string> SpirvLinesWith(const std::string& disassembly, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(disassembly);
  std::string line;
  while (std::getline(stream, line)) {
    // A line is taken once, however often it contains the text.
    if (line.find(text) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::size_t CountSpirvLines(const std::string& disassembly, const std::string& text) {
  return SpirvLinesWith(disassembly, text).size();
}

}  // namespace qel::test
