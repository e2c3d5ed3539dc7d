#pragma once

// Reads the word stream of the Vulkan backend's deferred command buffer back
// into commands: per command its id and its argument words, in recording
// order. A header whose size runs past the stream ends the decoding (the
// command is left out and truncated is set).

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qel::test {

struct DeferredCommand {
  std::uint32_t id = 0;
  std::span<const std::uint64_t> arguments;

  // The argument bytes at a byte offset, as a value of T.
  template <typename T>
  T At(std::size_t offset) const {
    T value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(arguments.data()) + offset,
                sizeof(T));
    return value;
  }
};

struct DecodedDeferredCommands {
  std::vector<DeferredCommand> commands;
  bool truncated = false;

  // The ids in order.
  std::vector<std::uint32_t> ids() const;
};

DecodedDeferredCommands DecodeDeferredCommands(std::span<const std::uint64_t> words);

}  // namespace qel::test
