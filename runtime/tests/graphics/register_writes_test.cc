// The command processor's register writes: the gamma ramps and their
// indexed write protocol, the scratch mirror, the coherency request, the
// extended registers, and runs of registers from memory and from the ring.
// Everything runs on the worker, where the command stream writes registers.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gpu_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/core/ring_buffer.h"
#include "qel/graphics/registers.h"

namespace {

using namespace qel::graphics;

class RegisterWrites : public qel::test::GpuFixture {
 protected:
  // The writes, in order, on the worker.
  void Write(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes) {
    // The lambda holds a reference to writes, and the tests read results right after Write
    // returns, so both count on RunOnWorker not returning before the lambda has run.
    cp().RunOnWorker([&] {
      for (const auto& [index, value] : writes) cp().WriteRegister(index, value);
    });
  }
  // Reads the register file itself, past the command processor, so extended registers such as
  // 0x6000 have to be read through ReadRegisterValue instead.
  std::uint32_t Register(std::uint32_t index) { return gpu().register_file()->u32(index); }
  std::uint32_t Entry256(std::uint32_t i) { return cp().gamma_ramp_256_entry_table()[i].value; }
  std::uint32_t Pwl(std::uint32_t entry, std::uint32_t component) {
    return cp().gamma_ramp_pwl_rgb()[entry * 3 + component].value;
  }
};

// The identity curve's 256-entry word for entry i.
std::uint32_t Identity256(std::uint32_t i) {
  // Scales 0-255 to 0-1023, rounding down, and the next line repeats the result in three 10-bit
  // fields: i = 5 gives 20 and the word 0x01405014, i = 255 gives 1023 and 0x3FFFFFFF.
  const std::uint32_t k = i * 1023 / 255;
  return k | (k << 10) | (k << 20);
}

TEST_F(RegisterWrites, InitializeFillsTheIdentityRamps) {
  EXPECT_EQ(Entry256(0), 0u);
  EXPECT_EQ(Entry256(255), 0x3FFFFFFFu);
  EXPECT_EQ(Entry256(128), Identity256(128));
  EXPECT_EQ(Pwl(0, 0), 0x02000000u);
  // 64 * 65535 / 127 is 33025, or 0x8101; the mask leaves 0x8100, so the word is 0x02008100, with
  // the delta in the upper half.
  EXPECT_EQ(Pwl(64, 2), (((64u * 65535 / 127) & 0xFFC0) | 0x02000000u));
  EXPECT_EQ(Pwl(127, 1), 0x0000FFC0u);  // the last entry has delta 0
  EXPECT_EQ(cp().gamma_ramp_rw_component(), 0u);
}

// Covers both ways into the 256-entry table. DC_LUT_SEQ_COLOR takes one component per write, from
// bits 6-15 of the value, and moves the index on after the third; DC_LUT_30_COLOR takes the whole
// word and moves on at once. Component 0 sits in bits 20-29 and is enabled by mask bit 2,
// component 1 in bits 10-19 by bit 1, component 2 in bits 0-9 by bit 0. Disabled components keep
// their old bits but still advance the position.
TEST_F(RegisterWrites, GammaRampWrites) {
  struct Row {
    const char* name;
    std::uint32_t mask;
    std::uint32_t index;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::uint32_t entry;  // entry of the 256-entry table checked
    std::uint32_t entry_value;
    std::uint32_t index_after;
    std::uint32_t component_after;
    int hooks_256;
  };
  const std::uint32_t keep5 = Identity256(5);
  // In the first row 0xFFC0 becomes 0x3FF, 0x0040 becomes 1 and 0 stays 0, which makes 0x3FF00400.
  // Only the low 8 bits of the index pick the entry and wrap, so 0x1FF writes entry 0xFF and
  // leaves 0x100.
  const Row rows[] = {
      {"three components, all enabled", 7, 5,
       {{DC_LUT_SEQ_COLOR, 0xFFC0}, {DC_LUT_SEQ_COLOR, 0x0040}, {DC_LUT_SEQ_COLOR, 0}}, 5,
       (0x3FFu << 20) | (1u << 10), 6, 0, 3},
      {"component 0 only", 4, 5,
       {{DC_LUT_SEQ_COLOR, 0xFFC0}, {DC_LUT_SEQ_COLOR, 0x0040}, {DC_LUT_SEQ_COLOR, 0}}, 5,
       (keep5 & ~(0x3FFu << 20)) | (0x3FFu << 20), 6, 0, 1},
      {"two components: the index stays", 7, 5,
       {{DC_LUT_SEQ_COLOR, 0x0080}, {DC_LUT_SEQ_COLOR, 0x0080}}, 5,
       (keep5 & 0x3FF) | (2u << 20) | (2u << 10), 5, 2, 2},
      {"whole word, nothing enabled", 0, 5, {{DC_LUT_30_COLOR, 0x12345678}}, 5, keep5, 6, 0, 0},
      {"whole word, components 1 and 2", 3, 5, {{DC_LUT_30_COLOR, 0x3FFFFFFF}}, 5,
       (keep5 & (0x3FFu << 20)) | 0xFFFFF, 6, 0, 1},
      {"the index wraps at 0xFF", 7, 0xFF, {{DC_LUT_30_COLOR, 0}}, 0xFF, 0, 0x00, 0, 1},
      {"upper index bits are kept", 7, 0x1FF, {{DC_LUT_30_COLOR, 0}}, 0xFF, 0, 0x100, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects identity values in its entry, component 0 next and hook counts from zero,
    // so none may start from what an earlier row left.
    StartGpu();
    Write({{DC_LUT_WRITE_EN_MASK, row.mask}, {DC_LUT_RW_INDEX, row.index}});
    cp().RunOnWorker([&] {
      for (const auto& [index, value] : row.writes) cp().WriteRegister(index, value);
    });
    EXPECT_EQ(Entry256(row.entry), row.entry_value);
    EXPECT_EQ(Register(DC_LUT_RW_INDEX), row.index_after);
    EXPECT_EQ(cp().gamma_ramp_rw_component(), row.component_after);
    EXPECT_EQ(cp().gamma_256_hooks(), row.hooks_256);
    EXPECT_EQ(cp().gamma_pwl_hooks(), 0);
  }
}

TEST_F(RegisterWrites, PwlRampWrites) {
  // 0x7F is the last of the 128 entries. Here the low 7 bits of the index wrap, where the
  // 256-entry table uses 8, so 0x17F further down ends at 0x100 and not at 0x180.
  Write({{DC_LUT_WRITE_EN_MASK, 7}, {DC_LUT_RW_INDEX, 0x7F}});
  Write({{DC_LUT_PWL_DATA, 0xFFFFFFFF}, {DC_LUT_PWL_DATA, 0x00400080}});
  EXPECT_EQ(Pwl(0x7F, 0), 0xFFC0FFC0u);
  EXPECT_EQ(Pwl(0x7F, 1), 0x00400080u);
  EXPECT_EQ(cp().gamma_ramp_rw_component(), 2u);
  Write({{DC_LUT_PWL_DATA, 0x0000003F}});  // only bits 6-15 of each half stay
  EXPECT_EQ(Pwl(0x7F, 2), 0u);
  EXPECT_EQ(Register(DC_LUT_RW_INDEX), 0u);  // 0x7F wraps to 0
  EXPECT_EQ(cp().gamma_pwl_hooks(), 3);
  EXPECT_EQ(cp().gamma_256_hooks(), 0);

  // Disabled components change nothing but still advance.
  Write({{DC_LUT_WRITE_EN_MASK, 0}, {DC_LUT_RW_INDEX, 0x17F}});
  const std::uint32_t before = Pwl(0x7F, 0);
  Write({{DC_LUT_PWL_DATA, 0x12345678}, {DC_LUT_PWL_DATA, 0}, {DC_LUT_PWL_DATA, 0}});
  EXPECT_EQ(Pwl(0x7F, 0), before);
  EXPECT_EQ(Register(DC_LUT_RW_INDEX), 0x100u);
  EXPECT_EQ(cp().gamma_pwl_hooks(), 3);
}

TEST_F(RegisterWrites, ScratchRegistersMirrorToMemory) {
  const std::uint32_t mirror = AllocPhysical(0x1000);
  WritePhysical32(mirror + 8, 0xFFFFFFFF);
  // The address and the mask have to be in place before SCRATCH_REG2 is written, since that write
  // does the mirroring. Register 2 goes with mask bit 2 and with the word 2 * 4 = 8 bytes past the
  // address.
  Write({{SCRATCH_ADDR, mirror}, {SCRATCH_UMSK, 1u << 2}, {SCRATCH_REG2, 0x12345678}});
  EXPECT_EQ(Register(SCRATCH_REG2), 0x12345678u);
  EXPECT_EQ(ReadPhysical32(mirror + 8), 0x12345678u);
  EXPECT_EQ(memory().TranslatePhysical(mirror + 8)[0], 0x12);  // big-endian

  // Its bit clear: only the register.
  Write({{SCRATCH_UMSK, 1u << 3}, {SCRATCH_REG2, 0xAAAAAAAA}});
  EXPECT_EQ(Register(SCRATCH_REG2), 0xAAAAAAAAu);
  EXPECT_EQ(ReadPhysical32(mirror + 8), 0x12345678u);

  // A word that would cross the end of physical memory is refused.
  log().Clear();
  // A word at 0x1FFFFFFE would cover bytes up to 0x20000001. The register still takes its value;
  // only the copy to memory is dropped, with one error logged.
  Write({{SCRATCH_ADDR, 0x1FFFFFFE}, {SCRATCH_UMSK, 1}, {SCRATCH_REG0, 1}});
  EXPECT_EQ(Register(SCRATCH_REG0), 1u);
  EXPECT_EQ(log().Count(spdlog::level::err, "crosses the end of physical memory", "gpu"), 1);
}

TEST_F(RegisterWrites, CoherencyRequests) {
  struct Row {
    std::uint32_t status;
    const char* action;
  };
  const Row rows[] = {
      {0x00000001, "N/A"},
      {0x01000000, "VC"},
      {0x02000000, "TC"},
      {0x03000000, "VC | TC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action);
    log().Clear();
    // Writing the status sets bit 31 as the mark of a pending request. MakeCoherent then logs the
    // range, 0x1000 + 0x200 = 0x1200, and clears the register to 0, which is why a second call
    // finds nothing to do. Bits 24 and 25 select VC and TC in the logged action.
    Write({{COHER_BASE_HOST, 0x1000}, {COHER_SIZE_HOST, 0x200}, {COHER_STATUS_HOST, row.status}});
    EXPECT_EQ(Register(COHER_STATUS_HOST), row.status | 0x80000000u);
    cp().RunOnWorker([&] { cp().MakeCoherent(); });
    EXPECT_EQ(Register(COHER_STATUS_HOST), 0u);
    EXPECT_EQ(log().Count(spdlog::level::trace,
                          std::string("Make 00001000 -> 00001200 (512b) coherent, action = ") +
                              row.action,
                          "gpu"),
              1);
    // Nothing pending: nothing to do.
    cp().RunOnWorker([&] { cp().MakeCoherent(); });
    EXPECT_EQ(log().Count("coherent, action"), 1);
  }
}

TEST_F(RegisterWrites, ExtendedAndUnknownRegisters) {
  log().Clear();
  // 0x6000 is past the register file, so it is kept as an extended register, and two writes to it
  // warn only once. 0x1000 is inside the file but has no record: it is stored all the same and
  // noted at debug level.
  Write({{0x6000, 1}, {0x6000, 2}, {0x1000, 0xCAFE}});
  std::uint32_t value = 0;
  cp().RunOnWorker([&] { value = cp().ReadRegisterValue(0x6000); });
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(log().Count(spdlog::level::warn,
                        "CommandProcessor::WriteRegister index out of bounds: 24576 (stored as "
                        "extended register)",
                        "gpu"),
            1);
  cp().RunOnWorker([&] { value = cp().ReadRegisterValue(0x6001); });
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Register(0x1000), 0xCAFEu);
  EXPECT_EQ(log().Count(spdlog::level::debug, "GPU: Write to unknown register (1000 = 0000CAFE)",
                        "gpu"),
            1);
}

TEST_F(RegisterWrites, RangesFromMemoryAndFromTheRing) {
  // A ring of 16 dwords whose read offset sits 4 dwords before its end.
  std::vector<std::uint8_t> ring_bytes(64);
  for (std::uint32_t i = 0; i < 16; ++i) {
    qel::StoreBigEndian<std::uint32_t>(ring_bytes.data() + 4 * i, 0x100 + i);
  }
  qel::memory::RingBuffer ring(ring_bytes.data(), ring_bytes.size());
  ring.set_read_offset(12 * 4);
  ring.set_write_offset(4 * 4);
  cp().RunOnWorker([&] {
    cp().WriteRegisterRangeFromRing(&ring, 0x2100, 0);
    EXPECT_EQ(ring.read_offset(), 48u);
    // Takes four dwords from offset 48 to the end, 0x10C to 0x10F, then four from the start, 0x100
    // to 0x103, and stops at the write offset, 16.
    cp().WriteRegisterRangeFromRing(&ring, 0x2100, 8);
  });
  EXPECT_EQ(ring.read_offset(), 16u);
  const std::uint32_t expected[8] = {0x10C, 0x10D, 0x10E, 0x10F, 0x100, 0x101, 0x102, 0x103};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Register(0x2100 + i), expected[i]) << i;
  EXPECT_EQ(Register(0x2108), 0u);

  struct Row {
    const char* name;
    void (qel::test::RecordingCommandProcessor::*from_ring)(qel::memory::RingBuffer*,
                                                            std::uint32_t, std::uint32_t);
    void (qel::test::RecordingCommandProcessor::*from_mem)(std::uint32_t, const std::uint32_t*,
                                                           std::uint32_t);
    std::uint32_t base;
  };
  using RCP = qel::test::RecordingCommandProcessor;
  const Row rows[] = {
      {"ALU", &RCP::WriteALURangeFromRing, &RCP::WriteALURangeFromMem, 0x4000},
      {"fetch", &RCP::WriteFetchRangeFromRing, &RCP::WriteFetchRangeFromMem, 0x4800},
      {"bool", &RCP::WriteBoolRangeFromRing, &RCP::WriteBoolRangeFromMem, 0x4900},
      {"loop", &RCP::WriteLoopRangeFromRing, &RCP::WriteLoopRangeFromMem, 0x4908},
      {"registers", &RCP::WriteREGISTERSRangeFromRing, &RCP::WriteREGISTERSRangeFromMem, 0x2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t words[2] = {qel::ByteSwap(0xAAAA0001u), qel::ByteSwap(0xBBBB0002u)};
    qel::memory::RingBuffer small(reinterpret_cast<std::uint8_t*>(const_cast<std::uint32_t*>(words)),
                                  sizeof(words));
    // Offers only the first word to the ring call; the memory call reads the second through words
    // + 1. The indexes 3 and 5 count from the base of the row's range, so the fetch row lands in
    // 0x4803 and 0x4805.
    small.set_write_offset(4);
    cp().RunOnWorker([&] {
      (cp().*row.from_ring)(&small, 3, 1);
      (cp().*row.from_mem)(5, words + 1, 1);
    });
    EXPECT_EQ(Register(row.base + 3), 0xAAAA0001u);
    EXPECT_EQ(Register(row.base + 5), 0xBBBB0002u);
  }
}

}  // namespace
