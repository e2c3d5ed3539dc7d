#pragma once

// Vulkan's two-call enumeration (count, then items), restarted from the count
// when the items grew in between (VK_INCOMPLETE from the fetch).

#include <cstdint>
#include <vector>

#include "qel/ui/vulkan/vulkan_api.h"

namespace qel::ui::vulkan {

enum class EnumerateFailure {
  kNone,
  kCount,  // the count query failed
  kFetch,  // the fetch failed otherwise than with VK_INCOMPLETE
};

// query(std::uint32_t* count, T* items) -> VkResult. On failure the items are
// cleared.
template <typename T, typename Query>
EnumerateFailure EnumerateWithRestart(std::vector<T>& items, Query query) {
  for (;;) {
    std::uint32_t count = 0;
    VkResult result = query(&count, nullptr);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
      items.clear();
      return EnumerateFailure::kCount;
    }
    if (!count) {
      items.clear();
      return EnumerateFailure::kNone;
    }
    items.resize(count);
    result = query(&count, items.data());
    if (result == VK_INCOMPLETE) continue;
    if (result != VK_SUCCESS) {
      items.clear();
      return EnumerateFailure::kFetch;
    }
    items.resize(count);
    return EnumerateFailure::kNone;
  }
}

}  // namespace qel::ui::vulkan
