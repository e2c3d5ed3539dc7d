#include "qel/audio/xma_context_data.h"

#include <atomic>
#include <cstring>

#include "qel/core/byte_order.h"

namespace qel::audio {

std::uint32_t XmaSampleRate(std::uint32_t sample_rate_index) {
  static constexpr std::uint32_t kRates[4] = {24000, 32000, 44100, 48000};
  return kRates[sample_rate_index > 3 ? 3 : sample_rate_index];
}

XMA_CONTEXT_DATA XMA_CONTEXT_DATA::Load(const void* guest) {
  // Word by word: the guest may be changing the record meanwhile.
  Words words;
  auto* source = static_cast<std::uint32_t*>(const_cast<void*>(guest));
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = ByteSwap(std::atomic_ref<std::uint32_t>(source[i]).load(std::memory_order_relaxed));
  }
  return FromWords(words);
}

void XMA_CONTEXT_DATA::Store(void* guest) const {
  // Word by word too: a guest thread may read the record while the decoder
  // writes it back.
  const Words host = words();
  auto* target = static_cast<std::uint32_t*>(guest);
  for (std::size_t i = 0; i < host.size(); ++i) {
    std::atomic_ref<std::uint32_t>(target[i]).store(ByteSwap(host[i]), std::memory_order_relaxed);
  }
}

}  // namespace qel::audio
