/*
 * Splits a flat word stream into commands, each a header followed by its arguments. The header's
 * low 32 bits hold the id and the high 32 the argument count: 0x0000000200000007 is id 7 with two
 * argument words, so the next header sits three words on.
 */
#include "qel_test/deferred_commands.h"

namespace qel::test {

std::vector<std::uint32_t> DecodedDeferredCommands::ids() const {
  std::vector<std::uint32_t> result;
  result.reserve(commands.size());
  for (const DeferredCommand& command : commands) result.push_back(command.id);
  return result;
}

DecodedDeferredCommands DecodeDeferredCommands(std::span<const std::uint64_t> words) {
  DecodedDeferredCommands decoded;
  std::size_t position = 0;
  while (position < words.size()) {
    const std::uint64_t header = words[position];
    const std::size_t argument_words = std::size_t(header >> 32);
    // Position is below the size here, so the subtraction cannot wrap.
    if (argument_words > words.size() - position - 1) {
      decoded.truncated = true;
      break;
    }
    decoded.commands.push_back(
        {std::uint32_t(header), words.subspan(position + 1, argument_words)});
    position += 1 + argument_words;
  }
  return decoded;
}

}  // namespace qel::test
