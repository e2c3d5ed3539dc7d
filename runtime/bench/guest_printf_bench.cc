// Guest printf: a format string that mixes the common conversions, through
// the kernel's _snprintf export (the guest printf engine over the caller's
// registers and stack, then the copy into the guest buffer), against glibc's
// snprintf of the same format and values. Both must produce the same text.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "qel/system/export_registry.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/guest_call.h"

namespace qel::bench {
namespace {

// Expands to 98 characters with the values below, so it fits kBufferSize with its terminator and
// neither side truncates.
constexpr char kFormat[] = "%s: frame %d, %u objects, %6.2f ms (%5.1f%%), id 0x%08X, %c %-10s|%lld";
constexpr char kSubsystem[] = "render";
constexpr char kName[] = "player";
constexpr std::int32_t kFrame = -42;
constexpr std::uint32_t kObjects = 1234567;
constexpr double kMilliseconds = 16.6667;
constexpr double kPercent = 87.5;
constexpr std::uint32_t kId = 0xDEADBEEF;
constexpr char kFlag = 'Y';
constexpr std::int64_t kTicks = -1234567890123;

// Guest layout: the format takes 71 bytes with its terminator and ends before 0x1100, and a longer
// text here must still stay clear of the next address.
constexpr std::uint32_t kFormatAddress = 0x1000;
constexpr std::uint32_t kSubsystemAddress = 0x1100;
constexpr std::uint32_t kNameAddress = 0x1180;
constexpr std::uint32_t kBufferAddress = 0x2000;
constexpr std::uint32_t kBufferSize = 256;
constexpr std::uint32_t kStackPointer = 0x8000;

// The bound is inclusive so that the terminating zero is copied too; the guest side finds the end
// of each string by it.
void PutString(test::GuestBuffer& memory, std::uint32_t address, const char* text) {
  for (std::size_t i = 0; i <= std::strlen(text); ++i) {
    memory.Write8(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
  }
}

// Reads up to the first zero byte, so the text must already be terminated.
std::string GuestString(test::GuestBuffer& memory, std::uint32_t address) {
  return std::string(reinterpret_cast<const char*>(memory.at(address)));
}

std::string HostText() {
  char text[kBufferSize];
  std::snprintf(text, sizeof(text), kFormat, kSubsystem, kFrame, kObjects, kMilliseconds, kPercent,
                kId, kFlag, kName, static_cast<long long>(kTicks));
  return text;
}

// Lookup, string setup and the expected text stay outside the timed loop; only reloading the
// registers and the call itself are measured.
void Ours(benchmark::State& state) {
  PPCFunc* snprintf_export = ppc::LookupExportFunction("_snprintf");
  if (snprintf_export == nullptr) {
    state.SkipWithError("_snprintf is not registered");
    return;
  }
  test::GuestBuffer memory(0x10000);
  PutString(memory, kFormatAddress, kFormat);
  PutString(memory, kSubsystemAddress, kSubsystem);
  PutString(memory, kNameAddress, kName);

  // The call as the guest makes it: buffer, count and format in r3 to r5,
  // the values in the following slots (r6 to r10, then the caller's stack).
  alignas(16) PPCContext ctx{};
  ctx.r1 = kStackPointer;
  // Each value fills one 64-bit slot: -42 is sign-extended to 0xFFFFFFFFFFFFFFD6, doubles travel
  // as their raw bits, and strings as guest addresses. The order must follow the conversions in
  // kFormat.
  const std::uint64_t values[] = {
      kSubsystemAddress,
      static_cast<std::uint64_t>(std::int64_t{kFrame}),
      kObjects,
      std::bit_cast<std::uint64_t>(kMilliseconds),
      std::bit_cast<std::uint64_t>(kPercent),
      kId,
      static_cast<std::uint64_t>(kFlag),
      kNameAddress,
      static_cast<std::uint64_t>(kTicks),
  };
  // Slots 0 to 2 belong to buffer, count and format, so values[0] goes to slot 3 (r6), values[4]
  // to slot 7 (r10), and values[5] to values[8] to the stack.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    test::SetArgumentSlot(ctx, memory, 3 + i, values[i]);
  }
  // Keeps the argument registers as first set, since a call may change them and r3 comes back as
  // the result. The stack slots are written once and not renewed.
  const PPCContext call = ctx;

  const std::string expected = HostText();
  for (auto _ : state) {
    ctx.r3 = kBufferAddress;
    ctx.r4 = kBufferSize;
    ctx.r5 = kFormatAddress;
    ctx.r6 = call.r6;
    ctx.r7 = call.r7;
    ctx.r8 = call.r8;
    ctx.r9 = call.r9;
    ctx.r10 = call.r10;
    snprintf_export(ctx, memory.base());
    benchmark::DoNotOptimize(ctx.r3);
  }
  const std::string text = GuestString(memory, kBufferAddress);
  // Checks the last iteration's text and its returned length, which excludes the terminator.
  if (text != expected || ctx.r3 != expected.size()) {
    state.SkipWithError(("guest text \"" + text + "\" differs from \"" + expected + "\"").c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected.size()));
}

void Baseline(benchmark::State& state) {
  char text[kBufferSize];
  int length = 0;
  // Values the compiler cannot fold into the call.
  const char* subsystem = kSubsystem;
  const char* name = kName;
  std::int32_t frame = kFrame;
  double milliseconds = kMilliseconds;
  long long ticks = kTicks;
  for (auto _ : state) {
    // Makes the compiler assume the variable may have changed, so it can't format once and reuse
    // the result.
    benchmark::DoNotOptimize(subsystem);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(frame);
    benchmark::DoNotOptimize(milliseconds);
    benchmark::DoNotOptimize(ticks);
    length = std::snprintf(text, sizeof(text), kFormat, subsystem, frame, kObjects, milliseconds,
                           kPercent, kId, kFlag, name, ticks);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
  if (text != HostText()) {
    state.SkipWithError("snprintf gave a different text in the loop");
    return;
  }
  // The length is snprintf's return value, 98 here, so both sides count the same bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

// Nothing reads this constant; its initializer performs the registration during static
// initialization.
[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"guest printf", "guest_printf", Measure::kThroughput, AtLeast(0.5)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
