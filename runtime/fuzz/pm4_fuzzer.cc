// The guest's GPU command stream: fuzzed words run as one batch of the
// primary ring over real guest physical memory, on the null backend's
// command processor whose worker is stopped, so a WAIT_REG_MEM polls once
// and gives up. Each packet of the input is also decoded by the packet
// disassembler.
//
// Checked guarantees: every batch returns its write index; the disassembler
// never reports a packet longer than the words it was given; all microcode
// handed to LoadShader lies below the end of physical memory, and inline
// microcode lies inside its own packet (across the ring's end too) with
// exactly the packet's words.
//
// Input: pm4_input.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "pm4_input.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/null/null_command_processor.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/graphics/packet_disassembler.h"
#include "qel/graphics/pm4.h"
#include "qel/graphics/shader.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_runtime.h"

namespace {

namespace graphics = qel::graphics;
using qel::fuzz::Require;

constexpr std::uint64_t kPhysicalMemoryEnd = 0x20000000;

class CheckingCommandProcessor : public graphics::null::NullCommandProcessor {
 public:
  using NullCommandProcessor::NullCommandProcessor;
  using CommandProcessor::ExecutePrimaryBuffer;

  // Before each input. The shaders the last one loaded go; the execution
  // state's pointers to them are not read again before new loads.
  void BeginInput() { shaders_.clear(); }

 protected:
  graphics::Shader* LoadShader(graphics::xenos::ShaderType shader_type,
                               std::uint32_t guest_address, const std::uint32_t* host_address,
                               std::uint32_t dword_count) override {
    const std::uint8_t* membase = memory_->physical_membase();
    const std::uint32_t packet = LoadBigEndian(current_packet_address_);
    const std::uint32_t opcode = graphics::pm4::Type3Opcode(packet);
    Require(graphics::pm4::PacketType(packet) == 3 &&
                (opcode == graphics::pm4::PM4_IM_LOAD ||
                 opcode == graphics::pm4::PM4_IM_LOAD_IMMEDIATE),
            "a shader load outside a shader-load packet");
    Require(static_cast<std::uint32_t>(shader_type) <= 1, "a shader type other than 0 and 1");
    const auto* host = reinterpret_cast<const std::uint8_t*>(host_address);
    const bool in_guest = host >= membase && host < membase + kPhysicalMemoryEnd;
    if (in_guest) {
      Require(std::uint64_t(host - membase) + std::uint64_t{dword_count} * 4 <= kPhysicalMemoryEnd,
              "microcode crossing the end of physical memory");
    }
    if (opcode == graphics::pm4::PM4_IM_LOAD) {
      Require(in_guest && std::uint32_t(host - membase) == (guest_address & 0x1FFFFFFF),
              "memory microcode away from its guest address");
    } else {
      const std::uint32_t body = graphics::pm4::PacketCount(packet);
      Require(std::uint64_t{dword_count} + 2 <= body, "inline microcode longer than its packet");
      // Body dword 2 of the packet, and each word after it, wrapping in the
      // ring when the packet lies there.
      for (std::uint32_t i = 0; i < dword_count; ++i) {
        const std::uint32_t expected_address = PacketDword(3 + i);
        if (i == 0) {
          Require(guest_address == expected_address, "inline microcode away from its packet");
        }
        Require(std::memcmp(host_address + i, membase + expected_address, 4) == 0,
                "inline microcode that differs from its packet's words");
      }
    }
    // Owned for this input only: the backend's cache would keep every
    // fuzzed microcode for the whole run.
    shaders_.push_back(
        std::make_unique<graphics::Shader>(shader_type, shaders_.size(), host_address, dword_count));
    return shaders_.back().get();
  }

 private:
  std::vector<std::unique_ptr<graphics::Shader>> shaders_;

  std::uint32_t LoadBigEndian(std::uint32_t physical) const {
    return qel::LoadBigEndian<std::uint32_t>(memory_->TranslatePhysical(physical));
  }
  // The physical address of dword `index` of the current packet (0 is the
  // header).
  std::uint32_t PacketDword(std::uint32_t index) const {
    constexpr std::uint32_t kRingBytes = qel::fuzz::kPm4RingDwords * 4;
    const std::uint32_t packet = current_packet_address_;
    if (packet >= qel::fuzz::kPm4RingAddress && packet < qel::fuzz::kPm4RingAddress + kRingBytes) {
      return qel::fuzz::kPm4RingAddress +
             (packet - qel::fuzz::kPm4RingAddress + 4 * index) % kRingBytes;
    }
    return packet + 4 * index;
  }
};

class CheckingGraphicsSystem : public graphics::null::NullGraphicsSystem {
 public:
  CheckingCommandProcessor* checking_command_processor() const {
    return static_cast<CheckingCommandProcessor*>(command_processor());
  }

 protected:
  std::unique_ptr<graphics::CommandProcessor> CreateCommandProcessor() override {
    return std::make_unique<CheckingCommandProcessor>(this, kernel_state_);
  }
};

qel::memory::Memory* guest = nullptr;
CheckingCommandProcessor* processor = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  auto system = std::make_unique<CheckingGraphicsSystem>();
  CheckingGraphicsSystem* gpu = system.get();
  // Never destroyed: the runtime is process-wide.
  static auto* runtime =
      new qel::test::GuestRuntime(qel::test::GuestRuntime::Kernel::kBare, std::move(system));
  Require(runtime->ok() && gpu->checking_command_processor() != nullptr,
          "the runtime with the graphics system cannot be built");
  guest = &runtime->memory();
  processor = gpu->checking_command_processor();
  // The input runs on this thread; a wait must not wait for a worker.
  processor->Shutdown();
  Require(!processor->worker_running(), "the worker did not stop");
  gpu->InitializeRingBuffer(qel::fuzz::kPm4RingAddress, qel::fuzz::kPm4RingSizeLog2);
  Require(processor->primary_buffer_size() == qel::fuzz::kPm4RingDwords * 4,
          "the ring was refused");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::fuzz;
  if (size < kPm4HeaderBytes + 4) return 0;
  const std::uint32_t start = (data[0] | (std::uint32_t{data[1]} << 8)) % kPm4RingDwords;
  std::size_t count = (size - kPm4HeaderBytes) / 4;
  if (count > kPm4RingDwords - 1) count = kPm4RingDwords - 1;
  // Exactly the words, for the disassembler: a read past them is caught.
  std::unique_ptr<std::uint8_t[]> words(new std::uint8_t[count * 4]);
  std::memcpy(words.get(), data + kPm4HeaderBytes, count * 4);

  std::uint8_t* ring = guest->TranslatePhysical(kPm4RingAddress);
  std::memset(ring, 0, kPm4RingDwords * 4);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(ring + ((start + i) % kPm4RingDwords) * 4, words.get() + 4 * i, 4);
  }

  processor->BeginInput();
  const std::uint32_t write_index = start + static_cast<std::uint32_t>(count);
  Require(processor->ExecutePrimaryBuffer(start, write_index) == write_index,
          "a batch that did not return its write index");

  graphics::PacketInfo info;
  for (std::size_t at = 0; at < count;) {
    const auto available = static_cast<std::uint32_t>(count - at);
    info = {};
    if (graphics::PacketDisassembler::DisasmPacket(words.get() + 4 * at, available, &info)) {
      Require(info.count >= 1 && info.count <= available,
              "a decoded packet longer than its words");
    }
    const std::uint32_t header = qel::LoadBigEndian<std::uint32_t>(words.get() + 4 * at);
    at += graphics::PacketDisassembler::PacketLength(header);  // at least 1
  }
  return 0;
}
