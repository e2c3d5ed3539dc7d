#pragma once

// vulkaninfo (vulkan-tools) run in the Vulkan test environment, as an
// independent account of what the loader and the driver report.

#include <optional>
#include <string>
#include <vector>

namespace qel::test {

class VulkanInfo {
 public:
  // Runs "vulkaninfo" (all of it, or its summary); nothing when it is not
  // installed or fails.
  static std::optional<VulkanInfo> Run(bool summary = false);

  const std::string& text() const { return text_; }
  // The part under a heading such as "VkPhysicalDeviceLimits", up to the
  // next blank line; empty when there is none.
  VulkanInfo Section(const std::string& heading) const;
  // The value of the first "<name> = <value>" line, as printed; empty when
  // there is none.
  std::string Value(const std::string& name) const;
  // The value as a number where vulkaninfo printed one in hexadecimal
  // ("0x00000040" gives "64") or as a truth value ("true" gives "1").
  std::string Number(const std::string& name) const;
  // The items under the first "<name>: count = N" line.
  std::vector<std::string> List(const std::string& name) const;

 private:
  std::string text_;
};

}  // namespace qel::test
