#include "qel/audio/xma_context_data.h"

#include <cstring>

#include "qel/core/memory.h"

namespace qel::audio {

std::uint32_t XmaSampleRate(std::uint32_t sample_rate_index) {
  static constexpr std::uint32_t kRates[4] = {24000, 32000, 44100, 48000};
  return kRates[sample_rate_index > 3 ? 3 : sample_rate_index];
}

XMA_CONTEXT_DATA XMA_CONTEXT_DATA::Load(const void* guest) {
  Words words;
  memory::copy_and_swap(words.data(), static_cast<const std::uint32_t*>(guest), words.size());
  return FromWords(words);
}

void XMA_CONTEXT_DATA::Store(void* guest) const {
  const Words host = words();
  memory::copy_and_swap(static_cast<std::uint32_t*>(guest), host.data(), host.size());
}

}  // namespace qel::audio
