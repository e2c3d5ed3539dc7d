/*
 * Runs the vulkaninfo program, keeps its text and looks values up in it by name. Section narrows
 * the text to one heading's part, and the lookups search whichever text their object holds. A name
 * that is absent gives an empty result, not an error.
 */
#include "qel_test/vulkaninfo.h"

#include <regex>
#include <sstream>

#include "qel_test/host_process.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {

std::optional<VulkanInfo> VulkanInfo::Run(bool summary) {
  VulkanEnvironment::Get();
  std::filesystem::path program = FindExecutable("vulkaninfo");
  if (program.empty()) return std::nullopt;
  std::vector<std::string> arguments;
  if (summary) arguments.push_back("--summary");
  ProcessResult result = RunProcess(program, arguments);
  if (result.exit_code != 0) return std::nullopt;
  VulkanInfo info;
  info.text_ = std::move(result.output);
  return info;
}

VulkanInfo VulkanInfo::Section(const std::string& heading) const {
  VulkanInfo section;
  // The heading must fill a line of its own with another line before it; its part runs to the next
  // blank line.
  std::size_t at = text_.find("\n" + heading + ":\n");
  if (at == std::string::npos) return section;
  std::size_t end = text_.find("\n\n", at + 1);
  section.text_ = text_.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return section;
}

std::string VulkanInfo::Value(const std::string& name) const {
  std::smatch match;
  // The name enters the pattern unescaped, and the first match wins.
  if (std::regex_search(text_, match, std::regex("\\s" + name + "\\s*= ([^\\n]*)"))) {
    return match[1].str();
  }
  return {};
}

std::string VulkanInfo::Number(const std::string& name) const {
  std::string value = Value(name);
  if (value == "true") return "1";
  if (value == "false") return "0";
  // "0x10" becomes "16"; text after the hex digits is dropped.
  if (value.rfind("0x", 0) == 0) return std::to_string(std::stoull(value, nullptr, 16));
  return value;
}

std::vector<std::string> VulkanInfo::List(const std::string& name) const {
  std::vector<std::string> items;
  std::size_t at = text_.find("\t" + name + ": count = ");
  if (at == std::string::npos) return items;
  std::istringstream lines(text_.substr(at));
  std::string line;
  std::getline(lines, line);
  std::size_t count = std::stoul(line.substr(line.rfind('=') + 1));
  // Output that ends early gives fewer items than the count announced.
  while (items.size() < count && std::getline(lines, line)) {
    std::size_t first = line.find_first_not_of("\t ");
    items.push_back(first == std::string::npos ? std::string() : line.substr(first));
  }
  return items;
}

}  // namespace qel::test
