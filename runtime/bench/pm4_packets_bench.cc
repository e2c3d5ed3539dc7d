// PM4 packets: the command processor's ExecutePrimaryBuffer over a 64 KiB
// ring of register, constant and no-op packets, as a game's command buffers
// are mostly made of (the null backend's command processor, its worker
// stopped so that the batch runs on the benchmark thread, no trace). Against
// a plain loop decoding the same words into a register array.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/recording_command_processor.h"

namespace qel::bench {
namespace {

// Stream builds one fixed ring of big-endian packets on first use, and both sides then read those
// same words, so their byte rates compare directly. Ours hands the ring to the command processor,
// while Baseline passes it to DecodeInto, which also supplies the register values that Ours is
// checked against. A pass always starts at dword 0 and writes the same values, so the registers
// end up the same however many iterations run. The packets must stay within the ALU range, as that
// is the range both sides check.
constexpr std::uint32_t kRingSizeLog2 = 13;  // 64 KiB
// The log2 counts 8-byte units: 8 << 13 is 65,536 bytes, or 16,384 dwords.
constexpr std::uint32_t kRingDwords = (8u << kRingSizeLog2) / 4;
constexpr std::uint32_t kAluBase = 0x4000;
constexpr std::uint32_t kAluCount = 0x800;
// Indexed by the type field of a constant packet; the type < 5 test in DecodeInto must match the
// number of entries.
constexpr std::uint32_t kConstantBases[] = {0x4000, 0x4800, 0x4900, 0x4908, 0x2000};

// The runtime with the null backend, and the ring filled once. Never
// destroyed: the runtime is process-wide.
struct Stream {
  std::unique_ptr<test::GuestRuntime> runtime;
  test::RecordingCommandProcessor* processor = nullptr;
  graphics::RegisterFile* registers = nullptr;
  const std::uint8_t* words = nullptr;
  std::uint32_t dword_count = 0;
  bool ok = false;

  // An early return leaves ok false, which both sides test before they touch the other members.
  // The raw gpu pointer is taken first because the runtime then takes ownership of the system.
  Stream() {
    auto system = std::make_unique<test::RecordingGraphicsSystem>();
    test::RecordingGraphicsSystem* gpu = system.get();
    runtime = std::make_unique<test::GuestRuntime>(test::GuestRuntime::Kernel::kBare,
                                                   std::move(system));
    if (!runtime->ok() || gpu->recording_command_processor() == nullptr) return;
    processor = gpu->recording_command_processor();
    registers = gpu->register_file();
    processor->Shutdown();
    memory::Memory& memory = runtime->memory();
    // The processor is given the ring's physical address, while the builder writes the same memory
    // through a host pointer.
    const std::uint32_t ring = memory.GetPhysicalAddress(
        memory.SystemHeapAlloc(kRingDwords * 4, 0x1000, memory::kSystemHeapPhysical));
    gpu->InitializeRingBuffer(ring, kRingSizeLog2);
    if (processor->primary_buffer_size() != kRingDwords * 4) return;

    std::uint8_t* host = memory.TranslatePhysical(ring);
    test::Pm4Builder pm4(host, ring, kRingDwords);
    namespace pm4_codes = test::pm4;
    // Groups of 14 dwords: four registers, four constants, a 2-dword no-op.
    constexpr std::uint32_t kGroup = 5 + 6 + 3;
    // 1,170 groups fit (16,380 dwords). Offsets step by 4 and wrap at 2,044, so the highest
    // constant written is 2,042 + 3 = 2,045, still below kAluCount. Each constant packet starts
    // two registers into its group's register packet and so overwrites its last two values. With i
    // = 1, 0x4004 to 0x4007 get 1 to 4, then 0x4006 onwards get ~1 and up, so the final values
    // depend on packet order.
    for (std::uint32_t i = 0; pm4.written() + kGroup < kRingDwords; ++i) {
      const std::uint32_t offset = (i * 4) % (kAluCount - 4);
      pm4.Type0(kAluBase + offset, {i, i + 1, i + 2, i + 3});
      pm4.SetConstant(pm4_codes::ConstantType::kAlu, (offset + 2) % (kAluCount - 4),
                      {~i, ~i + 1, ~i + 2, ~i + 3});
      pm4.Nop(2);
    }
    while (pm4.written() < kRingDwords - 1) pm4.Type2();
    words = host;
    dword_count = pm4.written();
    ok = true;
  }
};

Stream& TheStream() {
  static Stream* stream = new Stream;
  return *stream;
}

// The same words as a hand-written decoder would read them.
void DecodeInto(const std::uint8_t* words, std::uint32_t count, std::uint32_t* registers) {
  // Header reads advance i past the header. The loop relies on the stream ending on a packet
  // boundary and on the register array covering the indices it writes.
  for (std::uint32_t i = 0; i < count;) {
    const std::uint32_t header = LoadBigEndian<std::uint32_t>(words + 4 * i++);
    switch (header >> 30) {
      case 0: {
        // The field holds the count less one: header 0x00034000 writes 4 registers from 0x4000.
        // With bit 15 set, all values go to one register and the last remains.
        const std::uint32_t n = ((header >> 16) & 0x3FFF) + 1;
        const std::uint32_t first = header & 0x7FFF;
        const bool one = (header & 0x8000) != 0;
        for (std::uint32_t j = 0; j < n; ++j) {
          registers[one ? first : first + j] = LoadBigEndian<std::uint32_t>(words + 4 * i++);
        }
        break;
      }
      case 1:
        registers[header & 0x7FF] = LoadBigEndian<std::uint32_t>(words + 4 * i);
        registers[(header >> 11) & 0x7FF] = LoadBigEndian<std::uint32_t>(words + 4 * i + 4);
        i += 2;
        break;
      case 2:
        break;
      default: {
        const std::uint32_t n = ((header >> 16) & 0x3FFF) + 1;
        if (((header >> 8) & 0x7F) == 0x2D) {
          const std::uint32_t info = LoadBigEndian<std::uint32_t>(words + 4 * i);
          const std::uint32_t type = (info >> 16) & 0xFF;
          if (type < 5) {
            const std::uint32_t first = kConstantBases[type] + (info & 0x7FF);
            // n includes the info dword, so only n - 1 values follow it.
            for (std::uint32_t j = 0; j + 1 < n; ++j) {
              registers[first + j] = LoadBigEndian<std::uint32_t>(words + 4 * (i + 1 + j));
            }
          }
        }
        // Skips the whole body, whether or not it was decoded, which is how no-ops pass.
        i += n;
        break;
      }
    }
  }
}

void Ours(benchmark::State& state) {
  Stream& stream = TheStream();
  if (!stream.ok) {
    state.SkipWithError("the ring could not be set up");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.processor->ExecutePrimaryBuffer(0, stream.dword_count));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * stream.dword_count * 4);
  std::vector<std::uint32_t> expected(graphics::RegisterFile::kRegisterCount, 0);
  DecodeInto(stream.words, stream.dword_count, expected.data());
  // Registers the stream leaves alone, such as 0x47FE, must still be zero here.
  for (std::uint32_t i = kAluBase; i < kAluBase + kAluCount; ++i) {
    if (stream.registers->u32(i) != expected[i]) {
      state.SkipWithError("the packets left other register values than the stream holds");
      return;
    }
  }
}

void Baseline(benchmark::State& state) {
  Stream& stream = TheStream();
  if (!stream.ok) {
    state.SkipWithError("the ring could not be set up");
    return;
  }
  std::vector<std::uint32_t> registers(graphics::RegisterFile::kRegisterCount, 0);
  for (auto _ : state) {
    DecodeInto(stream.words, stream.dword_count, registers.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * stream.dword_count * 4);
  if (std::all_of(registers.begin() + kAluBase, registers.begin() + kAluBase + kAluCount,
                  [](std::uint32_t value) { return value == 0; })) {
    state.SkipWithError("the decoder wrote no registers");
  }
}

// Both sides report bytes, so the goal asks for at least a quarter of the baseline's byte rate.
[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"PM4 packets", "pm4_packets", Measure::kThroughput, AtLeast(0.25)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
