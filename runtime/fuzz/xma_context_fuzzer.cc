// XMA contexts as the guest drives them: a context record and two input
// buffers from the input, decoded by both decoders (the old frame decoder
// and the frame assembly) with the real codec into an output ring, in a real
// guest address space. Input: the 64-byte record (big-endian, as in guest
// memory), a byte that splits the rest between the two buffers (in 2048-byte
// packets), then the buffers' bytes. The buffer addresses are the target's
// own; the packet counts are kept within what the input holds.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/xma_context.h"
#include "fuzz_support.h"
#include "qel/audio/xma_context_data.h"
#include "qel/audio/xma_decoder.h"
#include "qel/core/cvar.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"

namespace {

using qel::audio::XMA_CONTEXT_DATA;
using qel::fuzz::Require;

constexpr std::uint32_t kMaximumPackets = 16;
constexpr std::uint32_t kRingBytes = 31 * 256;
constexpr int kPasses = 6;

qel::memory::Memory* guest = nullptr;
std::uint32_t record = 0;
std::uint32_t buffers[2] = {};
std::uint32_t ring = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  // FFmpeg's lines go through the runtime's log, as with the decoder.
  av_log_set_callback(&qel::audio::av_log_callback);
  static std::unique_ptr<qel::memory::Memory> memory = std::make_unique<qel::memory::Memory>();
  Require(memory->Initialize(), "the guest address space cannot be built");
  guest = memory.get();
  record = guest->SystemHeapAlloc(64, 64, qel::memory::kSystemHeapPhysical);
  for (std::uint32_t& buffer : buffers) {
    buffer = guest->SystemHeapAlloc(kMaximumPackets * 2048, 256, qel::memory::kSystemHeapPhysical);
  }
  ring = guest->SystemHeapAlloc(kRingBytes, 256, qel::memory::kSystemHeapPhysical);
  Require(record && buffers[0] && buffers[1] && ring, "no guest memory for the buffers");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 65) return 0;
  const std::uint8_t split = data[64];
  const std::size_t rest = size - 65;
  const std::size_t first = std::min<std::size_t>(rest * split / 255, kMaximumPackets * 2048);
  const std::size_t second = std::min<std::size_t>(rest - first, kMaximumPackets * 2048);
  const std::size_t lengths[2] = {first, second};
  const std::uint8_t* sources[2] = {data + 65, data + 65 + first};

  XMA_CONTEXT_DATA context = XMA_CONTEXT_DATA::Load(data);
  std::uint32_t packets[2];
  for (int b = 0; b < 2; ++b) {
    std::uint8_t* host = guest->TranslateVirtual(buffers[b]);
    std::memset(host, 0, kMaximumPackets * 2048);
    std::memcpy(host, sources[b], lengths[b]);
    packets[b] = static_cast<std::uint32_t>((lengths[b] + 2047) / 2048);
  }
  context.input_buffer_0_address = guest->GetPhysicalAddress(buffers[0]);
  context.input_buffer_1_address = guest->GetPhysicalAddress(buffers[1]);
  context.input_buffer_0_packet_count = std::min(context.input_buffer_0_packet_count, packets[0]);
  context.input_buffer_1_packet_count = std::min(context.input_buffer_1_packet_count, packets[1]);
  context.output_buffer_address = guest->GetPhysicalAddress(ring);

  for (const char* old_decoder : {"true", "false"}) {
    qel::cvar::SetFlagByName("xma_use_old_decoder", old_decoder);
    context.Store(guest->TranslateVirtual(record));
    qel::audio::XmaContext decoder;
    Require(decoder.Setup(0, guest, record) == 0, "no codec");
    decoder.set_is_allocated(true);
    for (int pass = 0; pass < kPasses; ++pass) {
      decoder.Enable();
      decoder.Work();
      // The guest takes what was written, as a player would.
      std::uint8_t* at = guest->TranslateVirtual(record);
      XMA_CONTEXT_DATA after = XMA_CONTEXT_DATA::Load(at);
      after.output_buffer_read_offset = after.output_buffer_write_offset;
      after.output_buffer_valid = 1;
      after.Store(at);
    }
    decoder.Clear();
    decoder.Release();
  }
  qel::cvar::ResetToDefault("xma_use_old_decoder");
  return 0;
}
