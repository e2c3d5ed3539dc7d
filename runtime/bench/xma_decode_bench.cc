// XMA decode: a second of written stereo 48 kHz frames in guest packets,
// decoded by guest kicks (the XMA exports, the old frame decoder, the raw
// frame codec over WMA Pro) into a guest output ring that the guest side
// empties after each kick; against libavcodec's xma2 over the same packets
// with a hand-made conversion to 16-bit big-endian samples. Sample frames
// per second; ours should run at least 50 times real time (2.4 M/s).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qel/audio/nop/nop_audio_system.h"
#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/runtime.h"
#include "qel_bench/figure.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/xma_stream_writer.h"

namespace qel::bench {
namespace {

constexpr int kFrames = 94;  // 48,128 sample frames
constexpr std::uint32_t kRingBlocks = 24;

std::vector<std::uint8_t> Stream() {
  test::XmaStreamWriter writer(2, 48000);
  for (int i = 0; i < kFrames; ++i) writer.AddFrame(static_cast<std::uint32_t>(i), 15);
  return writer.Packets();
}

// A title runtime with the no-output audio system, made once.
struct Guest {
  test::SyntheticTitle title;
  std::unique_ptr<test::TitleRuntime> runtime;
  std::vector<std::uint8_t> packets = Stream();
  std::uint32_t input = 0, ring = 0, context = 0, init = 0, cell = 0;
  bool ok = false;

  Guest() {
    runtime = std::make_unique<test::TitleRuntime>(title, &audio::nop::NopAudioSystem::Create);
    if (!runtime->ok()) return;
    memory::Memory& memory = *runtime->runtime().memory();
    input = memory.SystemHeapAlloc(static_cast<std::uint32_t>(packets.size()), 256,
                                   memory::kSystemHeapPhysical);
    ring = memory.SystemHeapAlloc(kRingBlocks * 256, 256, memory::kSystemHeapPhysical);
    init = memory.SystemHeapAlloc(56);
    cell = memory.SystemHeapAlloc(4);
    if (!input || !ring || !init || !cell) return;
    std::memcpy(memory.TranslateVirtual(input), packets.data(), packets.size());
    std::memset(memory.TranslateVirtual(init), 0, 56);
    auto word = [&](std::uint32_t offset, std::uint32_t value) {
      StoreBigEndian<std::uint32_t>(memory.TranslateVirtual(init + offset), value);
    };
    word(0x00, input);
    word(0x04, static_cast<std::uint32_t>(packets.size() / 2048));
    word(0x14, ring);
    word(0x18, kRingBlocks);
    word(0x24, 1);
    word(0x28, 3);
    if (Call("XMACreateContext", {cell}) != 0) return;
    context = LoadBigEndian<std::uint32_t>(memory.TranslateVirtual(cell));
    ok = context != 0;
  }
  // As translated code calls an export: its shim, found once, on a context.
  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    PPCFunc*& function = functions[name];
    if (function == nullptr) function = ppc::LookupExportFunction(name);
    PPCContext ctx{};
    std::uint64_t PPCContext::*const registers[] = {&PPCContext::r3, &PPCContext::r4,
                                                    &PPCContext::r5};
    std::size_t index = 0;
    for (std::uint64_t value : args) ctx.*registers[index++] = value;
    function(ctx, runtime->runtime().memory()->virtual_membase());
    return static_cast<std::uint32_t>(ctx.r3);
  }
  std::map<std::string, PPCFunc*> functions;
  // Decodes the whole stream; the frames the ring received.
  int DecodeAll() {
    Call("XMAInitializeContext", {context, init});
    Call("XMASetInputBuffer0Valid", {context});
    int frames = 0;
    while (Call("XMAIsInputBuffer0Valid", {context}) || Call("XMAIsInputBuffer1Valid", {context})) {
      const std::uint32_t read = Call("XMAGetOutputBufferReadOffset", {context});
      Call("XMASetOutputBufferValid", {context});
      Call("XMAEnableContext", {context});
      const std::uint32_t write = Call("XMAGetOutputBufferWriteOffset", {context});
      const std::uint32_t blocks = Call("XMAIsOutputBufferValid", {context})
                                       ? (write + kRingBlocks - read) % kRingBlocks
                                       : kRingBlocks;
      if (blocks == 0) break;
      frames += static_cast<int>(blocks / 8);
      Call("XMASetOutputBufferReadOffset", {context, write});
    }
    return frames;
  }
};

Guest& TheGuest() {
  static Guest* guest = new Guest;
  return *guest;
}

void Ours(benchmark::State& state) {
  Guest& guest = TheGuest();
  if (!guest.ok) {
    state.SkipWithError("the runtime or its XMA context could not be set up");
    return;
  }
  int frames = 0;
  for (auto _ : state) frames = guest.DecodeAll();
  if (frames < kFrames - 2) state.SkipWithError("the kicks did not decode the stream");
  state.SetItemsProcessed(state.iterations() * frames * 512);
}

void Baseline(benchmark::State& state) {
  const std::vector<std::uint8_t> packets = Stream();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!context) {
    state.SkipWithError("no xma2 decoder");
    return;
  }
  context->sample_rate = 48000;
  av_channel_layout_default(&context->ch_layout, 2);
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(34 + AV_INPUT_BUFFER_PADDING_SIZE));
  context->extradata_size = 34;
  context->extradata[0] = 1;
  // xma2 warns on every stream that it cannot move the timestamps of the
  // samples it skips (raw packets carry none). The runtime's log callback
  // keeps such lines off the console for its own decoder, but the baseline
  // may run before the runtime installs it: libavcodec's default callback
  // then prints only errors, so no warning lands between the figure lines.
  av_log_set_level(AV_LOG_ERROR);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(context, codec, nullptr) < 0 || av_new_packet(packet, 2048) < 0) {
    state.SkipWithError("xma2 does not open");
    return;
  }
  std::vector<std::uint8_t> out(2048 * 4);
  std::int64_t samples = 0;
  for (auto _ : state) {
    samples = 0;
    auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        const float* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        const float* right = reinterpret_cast<const float*>(frame->extended_data[1]);
        out.resize(static_cast<std::size_t>(frame->nb_samples) * 4);
        for (int s = 0; s < frame->nb_samples; ++s) {
          for (int c = 0; c < 2; ++c) {
            const float v = std::fmax(std::fmin((c ? right : left)[s] * 32767.0f, 32767.0f), -32768.0f);
            StoreBigEndian<std::int16_t>(out.data() + 4 * s + 2 * c,
                                         static_cast<std::int16_t>(std::lrint(v)));
          }
        }
        benchmark::DoNotOptimize(out.data());
        samples += frame->nb_samples;
        av_frame_unref(frame);
      }
    };
    for (std::size_t at = 0; at < packets.size(); at += 2048) {
      std::memcpy(packet->data, packets.data() + at, 2048);
      avcodec_send_packet(context, packet);
      drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    avcodec_flush_buffers(context);
  }
  if (samples < (kFrames - 2) * 512) state.SkipWithError("xma2 did not decode the stream");
  state.SetItemsProcessed(state.iterations() * samples);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"xma decode", "xma_decode", Measure::kThroughput, AtLeast(0.8)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
