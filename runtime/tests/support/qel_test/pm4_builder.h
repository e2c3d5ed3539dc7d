#pragma once

// A builder of PM4 command streams for tests: the four packet types and
// every type-3 opcode the command processor executes, each with its fields,
// written as big-endian dwords (the guest's order) into a block of memory
// that is either a linear buffer or a ring, wrapping at its end.
//
// The encoders are written from the packet tables on their own: they do not
// use the runtime's pm4.h or its disassembler, so a test that builds a
// stream here and runs or decodes it with the runtime checks the runtime.
//
// Typical use, a ring in guest physical memory:
//
//   qel::test::Pm4Builder pm4(memory.TranslatePhysical(ring), ring,
//                             ring_bytes / 4, /*write_index=*/read_index);
//   pm4.Type0(0x2000, {1, 2, 3});                  // three registers
//   pm4.SetConstant(pm4::ConstantType::kAlu, 8, {0x3F800000});
//   pm4.Predicated().Nop(2);                       // predicated packets
//   std::uint32_t write_index = pm4.Swap(front_buffer, 1280, 720);
//   // publish write_index through CP_RB_WPTR
//
// Every packet operation returns the new write index (dwords from the start
// of the block, wrapped). The block must have room for what is written
// (a ring: less than its capacity between the reader and the writer); the
// builder never writes outside it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace qel::test {

namespace pm4 {

// Type-3 opcodes, (header >> 8) & 0x7F.
enum Opcode : std::uint32_t {
  kNop = 0x10,
  kRegRmw = 0x21,
  kDrawIndx = 0x22,
  kVizQuery = 0x23,
  kWaitForIdle = 0x26,
  kImLoad = 0x27,
  kImLoadImmediate = 0x2B,
  kSetConstant = 0x2D,
  kLoadAluConstant = 0x2F,
  kDrawIndx2 = 0x36,
  kIndirectBufferPfd = 0x37,
  kInvalidateState = 0x3B,
  kWaitRegMem = 0x3C,
  kMemWrite = 0x3D,
  kRegToMem = 0x3E,
  kIndirectBuffer = 0x3F,
  kCondWrite = 0x45,
  kEventWrite = 0x46,
  kMeInit = 0x48,
  kSetBinMask = 0x50,
  kSetBinSelect = 0x51,
  kInterrupt = 0x54,
  kSetConstant2 = 0x55,
  kSetShaderConstants = 0x56,
  kEventWriteShd = 0x58,
  kEventWriteExt = 0x5A,
  kEventWriteZpd = 0x5B,
  kContextUpdate = 0x5E,
  kSetBinMaskLo = 0x60,
  kSetBinMaskHi = 0x61,
  kSetBinSelectLo = 0x62,
  kSetBinSelectHi = 0x63,
  kSwap = 0x64,
};

// SET_CONSTANT and LOAD_ALU_CONSTANT constant types.
enum class ConstantType : std::uint32_t {
  kAlu = 0,    // from register 0x4000
  kFetch = 1,  // 0x4800
  kBool = 2,   // 0x4900
  kLoop = 3,   // 0x4908
  kRegisters = 4,  // 0x2000
};

// The 2-bit endian mode in the low bits of memory-touching packets'
// addresses.
enum class Endian : std::uint32_t {
  kNone = 0,
  k8in16 = 1,
  k8in32 = 2,
  k16in32 = 3,
};

// Compare functions of WAIT_REG_MEM and COND_WRITE (wait info bits 0-2).
enum class Compare : std::uint32_t {
  kNever = 0,
  kLess = 1,
  kLessEqual = 2,
  kEqual = 3,
  kNotEqual = 4,
  kGreaterEqual = 5,
  kGreater = 6,
  kAlways = 7,
};

// VGT_DRAW_INITIATOR fields.
struct DrawInitiator {
  std::uint32_t primitive_type = 4;  // bits 0-5 (4: triangle list)
  std::uint32_t source_select = 2;   // bits 6-7: 0 DMA indices, 1 immediate, 2 auto, 3 none
  std::uint32_t major_mode = 0;      // bits 8-9
  bool index_32bit = false;          // bit 11
  std::uint32_t index_count = 0;     // bits 16-31
  std::uint32_t Encode() const;
};

// The headers on their own, for streams a test wants malformed.
std::uint32_t Type0Header(std::uint32_t first_register, std::uint32_t value_count,
                          bool one_register = false);
std::uint32_t Type1Header(std::uint32_t register_a, std::uint32_t register_b);
inline constexpr std::uint32_t kType2Header = 0x80000000;
// body_count dwords follow (at least 1).
std::uint32_t Type3Header(std::uint32_t opcode, std::uint32_t body_count, bool predicated = false);

}  // namespace pm4

class Pm4Builder {
 public:
  // Over `capacity_dwords` dwords at `host_base`, whose first dword is at
  // guest physical address `guest_base`; writing starts at `write_index`.
  Pm4Builder(std::uint8_t* host_base, std::uint32_t guest_base, std::uint32_t capacity_dwords,
             std::uint32_t write_index = 0);

  std::uint32_t write_index() const { return write_index_; }
  std::uint32_t capacity_dwords() const { return capacity_; }
  // The guest physical address of the next dword to be written.
  std::uint32_t guest_address() const { return guest_base_ + write_index_ * 4; }
  // Dwords written since construction (or the last ResetCount).
  std::uint32_t written() const { return written_; }
  void ResetCount() { written_ = 0; }

  // The next type-3 packet gets the predicate bit.
  Pm4Builder& Predicated();

  // Raw dwords (host values, stored big-endian).
  std::uint32_t Dword(std::uint32_t value);
  std::uint32_t Dwords(std::span<const std::uint32_t> values);

  // Type 0: the values to consecutive registers from first_register, or all
  // to it.
  std::uint32_t Type0(std::uint32_t first_register, std::span<const std::uint32_t> values,
                      bool one_register = false);
  std::uint32_t Type0(std::uint32_t first_register, std::initializer_list<std::uint32_t> values,
                      bool one_register = false) {
    return Type0(first_register, std::span(values.begin(), values.size()), one_register);
  }
  std::uint32_t Type1(std::uint32_t register_a, std::uint32_t value_a, std::uint32_t register_b,
                      std::uint32_t value_b);
  std::uint32_t Type2();
  // Any type-3 packet: the header for `body` (at least one dword), then it.
  std::uint32_t Type3(std::uint32_t opcode, std::span<const std::uint32_t> body);
  std::uint32_t Type3(std::uint32_t opcode, std::initializer_list<std::uint32_t> body) {
    return Type3(opcode, std::span(body.begin(), body.size()));
  }

  // Each type-3 opcode with its fields.
  std::uint32_t Nop(std::uint32_t body_count = 1);
  std::uint32_t MeInit(std::span<const std::uint32_t> payload);
  // r = (r & and_mask) | or_mask; each mask is the register's value instead
  // when its _is_register flag is set.
  std::uint32_t RegRmw(std::uint32_t target_register, std::uint32_t and_mask,
                       std::uint32_t or_mask, bool and_is_register = false,
                       bool or_is_register = false);
  // DRAW_INDX: the viz query token, the initiator, and for DMA indices the
  // base and size (index count in its low 24 bits, the endian mode in bits
  // 30-31); `extra` dwords follow.
  std::uint32_t DrawIndx(const pm4::DrawInitiator& initiator, std::uint32_t dma_base = 0,
                         std::uint32_t dma_size = 0, pm4::Endian dma_endian = pm4::Endian::kNone,
                         std::span<const std::uint32_t> extra = {});
  // DRAW_INDX_2: the initiator (no token), then the DMA fields as above.
  std::uint32_t DrawIndx2(const pm4::DrawInitiator& initiator, std::uint32_t dma_base = 0,
                          std::uint32_t dma_size = 0,
                          pm4::Endian dma_endian = pm4::Endian::kNone);
  // Bit 8 ends the query; id in bits 0-5.
  std::uint32_t VizQuery(std::uint32_t id, bool end);
  std::uint32_t WaitForIdle(std::uint32_t value = 0);
  // Shader type in bits 0-1 of the address dword (0 vertex, 1 pixel);
  // size in dwords.
  std::uint32_t ImLoad(std::uint32_t shader_type, std::uint32_t guest_address,
                       std::uint32_t dword_count);
  // The microcode (host values) inside the packet.
  std::uint32_t ImLoadImmediate(std::uint32_t shader_type, std::span<const std::uint32_t> ucode);
  std::uint32_t SetConstant(pm4::ConstantType type, std::uint32_t offset,
                            std::span<const std::uint32_t> values);
  std::uint32_t SetConstant(pm4::ConstantType type, std::uint32_t offset,
                            std::initializer_list<std::uint32_t> values) {
    return SetConstant(type, offset, std::span(values.begin(), values.size()));
  }
  // Any raw constant type (types above 4 are refused by the GPU).
  std::uint32_t SetConstantRaw(std::uint32_t type, std::uint32_t offset,
                               std::span<const std::uint32_t> values);
  std::uint32_t LoadAluConstant(std::uint32_t guest_address, pm4::ConstantType type,
                                std::uint32_t offset, std::uint32_t dword_count);
  std::uint32_t LoadAluConstantRaw(std::uint32_t guest_address, std::uint32_t type,
                                   std::uint32_t offset, std::uint32_t dword_count);
  // Opcode 0x3F, or 0x37 with `prefetch`.
  std::uint32_t IndirectBuffer(std::uint32_t guest_address, std::uint32_t dword_count,
                               bool prefetch = false);
  std::uint32_t InvalidateState(std::uint32_t value = 0);
  // Polls memory (`memory_space`, the address's low bits its endian mode)
  // or a register until (value & mask) compares with the reference; `wait`
  // is the wait field (>= 0x100: sleep (wait >> 8) ms with vsync).
  std::uint32_t WaitRegMem(bool memory_space, pm4::Compare compare, std::uint32_t poll_address,
                           std::uint32_t reference, std::uint32_t mask, std::uint32_t wait);
  // The values stored from the address (its low 2 bits the endian mode).
  std::uint32_t MemWrite(std::uint32_t guest_address, pm4::Endian endian,
                         std::span<const std::uint32_t> values);
  std::uint32_t MemWrite(std::uint32_t guest_address, pm4::Endian endian,
                         std::initializer_list<std::uint32_t> values) {
    return MemWrite(guest_address, endian, std::span(values.begin(), values.size()));
  }
  std::uint32_t RegToMem(std::uint32_t source_register, std::uint32_t guest_address,
                         pm4::Endian endian);
  // Polls once; on success writes `data` to memory (`write_memory`, the
  // address's low bits its endian mode) or to a register.
  std::uint32_t CondWrite(bool poll_memory, pm4::Compare compare, std::uint32_t poll_address,
                          std::uint32_t reference, std::uint32_t mask, bool write_memory,
                          std::uint32_t write_address, std::uint32_t data);
  std::uint32_t EventWrite(std::uint32_t initiator, std::span<const std::uint32_t> extra = {});
  // The frame counter is stored instead of `data` with `use_counter`.
  std::uint32_t EventWriteShd(std::uint32_t initiator, std::uint32_t guest_address,
                              pm4::Endian endian, std::uint32_t data, bool use_counter = false);
  std::uint32_t EventWriteExt(std::uint32_t initiator, std::uint32_t guest_address);
  std::uint32_t EventWriteZpd(std::uint32_t initiator);
  // CPU mask in bits 0-5.
  std::uint32_t Interrupt(std::uint32_t cpu_mask);
  // SET_CONSTANT2 and SET_SHADER_CONSTANTS: values from first_register.
  std::uint32_t SetConstant2(std::uint32_t first_register, std::span<const std::uint32_t> values);
  std::uint32_t SetShaderConstants(std::uint32_t first_register,
                                   std::span<const std::uint32_t> values);
  std::uint32_t ContextUpdate(std::uint32_t value);
  // Opcodes 0x50 and 0x51: 64-bit values, high half first.
  std::uint32_t SetBinMask(std::uint64_t mask);
  std::uint32_t SetBinSelect(std::uint64_t select);
  std::uint32_t SetBinMaskLo(std::uint32_t value);
  std::uint32_t SetBinMaskHi(std::uint32_t value);
  std::uint32_t SetBinSelectLo(std::uint32_t value);
  std::uint32_t SetBinSelectHi(std::uint32_t value);
  // The swap packet: "SWAP", address, width, height, then `extra` dwords.
  std::uint32_t Swap(std::uint32_t frontbuffer_ptr, std::uint32_t width, std::uint32_t height,
                     std::span<const std::uint32_t> extra = {});

 private:
  std::uint32_t Header3(std::uint32_t opcode, std::uint32_t body_count);

  std::uint8_t* host_base_;
  std::uint32_t guest_base_;
  std::uint32_t capacity_;
  std::uint32_t write_index_;
  std::uint32_t written_ = 0;
  bool predicate_next_ = false;
};

}  // namespace qel::test
