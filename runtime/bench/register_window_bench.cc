// Register window store: a guest store to a memory-mapped device register,
// made as translated code makes it (a plain 32-bit host move into the
// register window, which guest memory keeps without access), so that it
// takes the host fault path: the signal, the handler's decoding of the move
// and the device's write callback. Against a direct call of that callback.
// Reported without a goal: the fault path serves host code that touches the
// window; translated code checks its stores with CheckStore instead.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "qel/core/byte_order.h"
#include "qel/memory/mmio_handler.h"
#include "qel/memory/xmemory.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_memory.h"

namespace qel::bench {
namespace {

constexpr std::uint32_t kWindow = 0x7FC80000;
constexpr std::uint32_t kRegister = 0x7FC80014;
constexpr std::uint32_t kValue = 0x12345678;

// A register file that keeps the last write.
struct Device {
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  std::uint64_t writes = 0;

  static std::uint32_t Read(void*, void* context, std::uint32_t) {
    return static_cast<Device*>(context)->value;
  }
  static void Write(void*, void* context, std::uint32_t address, std::uint32_t value) {
    auto* self = static_cast<Device*>(context);
    self->address = address;
    self->value = value;
    ++self->writes;
  }
};

// The guest address space with the device's window registered, made once:
// guest memory installs the process-wide fault handler. Never destroyed.
struct Window {
  test::GuestMemory guest;
  Device device;
  bool ok = false;

  Window() {
    ok = guest.ok() && guest->AddVirtualMappedRange(kWindow, 0xFFFF0000, 0x10000, &device,
                                                    Device::Read, Device::Write);
  }
};

Window& TheWindow() {
  static Window* window = new Window;
  return *window;
}

// A big-endian guest store: the value swapped into guest order, then
// "mov [rcx], eax" (89 01), a move the fault handler decodes.
void GuestStore32(std::uint8_t* host, std::uint32_t value) {
  asm volatile("movl %%eax, (%%rcx)" : : "a"(ByteSwap(value)), "c"(host) : "memory");
}

void Ours(benchmark::State& state) {
  Window& window = TheWindow();
  if (!window.ok) {
    state.SkipWithError("the register window could not be set up");
    return;
  }
  std::uint8_t* host = window.guest->TranslateVirtual(kRegister);
  const std::uint64_t before = window.device.writes;
  for (auto _ : state) {
    GuestStore32(host, kValue);
  }
  const auto stores = static_cast<std::uint64_t>(state.iterations());
  if (window.device.writes - before != stores || window.device.address != kRegister ||
      window.device.value != kValue) {
    state.SkipWithError("the stores did not all reach the device as written");
  }
}

void Baseline(benchmark::State& state) {
  Window& window = TheWindow();
  runtime::MMIORange* range =
      window.ok ? window.guest->LookupVirtualMappedRange(kRegister) : nullptr;
  if (range == nullptr) {
    state.SkipWithError("the register window could not be set up");
    return;
  }
  const std::uint64_t before = window.device.writes;
  for (auto _ : state) {
    range->write(nullptr, range->callback_context, kRegister, kValue);
    benchmark::ClobberMemory();
  }
  if (window.device.writes - before != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("the callback calls did not all reach the device");
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"register window store", "register_window_store", Measure::kTime, Reported()}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
