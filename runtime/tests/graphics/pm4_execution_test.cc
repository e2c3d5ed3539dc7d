// PM4 packet execution on the recording command processor: streams written
// with the PM4 builder into the ring in guest physical memory, published as
// a guest publishes them and run by the worker, with a guest interrupt
// routine bound. Vertical blanks are held (the VSync clock never moves), so
// the frame counter moves only with swap packets.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/trace_writer.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/temp_dir.h"
#include "qel_test/trace_reader.h"

namespace {

using namespace qel::graphics;
using qel::test::Pm4Builder;
using qel::test::PollUntil;
namespace pm4 = qel::test::pm4;

// Preloaded into registers before a batch, so a register that no packet touched differs from one
// that was written with 0 or with the small values the streams use.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;
// Registers without side effects the streams write: ALU constants, and two
// below 0x800 for type-1 packets.
constexpr std::uint32_t kRegA = 0x4000;
// kRegB and kRegC must stay directly after kRegA. The three-value type-0 writes to kRegA are
// expected to spill into them, and ALU constants 0 and 1 in the predication rows are checked as
// kRegA and kRegB.
constexpr std::uint32_t kRegB = 0x4001;
constexpr std::uint32_t kRegC = 0x4002;
constexpr std::uint32_t kLowRegA = 0x07F0;
constexpr std::uint32_t kLowRegB = 0x07F1;
// Written at the end of each stream: set only when the batch got there.
constexpr std::uint32_t kMarker = 0x4100;
// Handed to the guest when the interrupt routine is bound, and expected back unchanged in the
// recorded interrupt calls.
constexpr std::uint32_t kInterruptData = 0x12345678;

// Logged once when a packet failure stops the ring's batch. Its count separates a batch that was
// cut short from one in which a bad packet was merely dropped.
constexpr const char* kPrimaryFailure = "**** PRIMARY RINGBUFFER: Failed to execute packet.";

// Shared harness for the tests below. Stream() gives a builder at the ring position where the last
// batch ended, the test fills it, and Run() or StartBatch() publishes it. The usual path is
// RunWithMarker(), which also resets the test registers and appends the marker write that shows
// whether the batch got to its end.
class Pm4Execution : public qel::test::GpuFixture {
 protected:
  // The fake clock has to go in when the GPU starts, since it keeps vertical blanks from moving
  // the frame counter. The scratch block holds 0x10000 bytes, and the tests place their buffers in
  // it at fixed offsets up to 0x3000.
  void SetUp() override {
    StartGpu(std::make_unique<qel::test::FakeVsyncClock>());
    SetInterruptRoutine(kInterruptData);
    ring_ = SetUpRing();
    scratch_ = AllocPhysical(0x10000);
  }

  // A builder that writes where the last batch ended.
  Pm4Builder Stream() {
    // The capacity is passed in dwords, not bytes. Creating or filling a builder does not move
    // write_index_, so a stream that is never published is overwritten by the next one.
    return Pm4Builder(memory().TranslatePhysical(ring_), ring_, kRingBytes / 4, write_index_);
  }

  // Publishes what `pm4` wrote as one batch from the worker itself (so no
  // idle wait falls between the cleared records and the batch) and waits
  // until the worker has run it.
  void Run(const Pm4Builder& pm4) {
    // The end is recognised by the read index reaching the write index. That has to happen for
    // batches stopped by a bad packet too, because the failing rows also run through here. It must
    // not be used for a stream that waits for something the test does later, as in the
    // WAIT_REG_MEM tests.
    StartBatch(pm4);
    EXPECT_TRUE(PollUntil([&] { return cp().read_ptr_index() == write_index_; }))
        << "the batch up to " << write_index_ << " did not end";
  }
  void StartBatch(const Pm4Builder& pm4) {
    // The index is stored before the job is posted, because the job reads write_index_ when it
    // publishes the pointer. The log is cleared before the batch starts as well, so the line
    // counts checked afterwards belong to this batch alone.
    write_index_ = pm4.write_index();
    log().Clear();
    cp().RunOnWorker([&] {
      cp().ClearRecords();
      cp().UpdateWritePointer(write_index_);
    });
  }
  // Builds a stream with `build`, a marker write after it, and runs it.
  void RunWithMarker(const std::function<void(Pm4Builder&)>& build, std::uint32_t marker = 1) {
    // All six registers go back to the sentinel first, so values left by an earlier row or batch
    // cannot satisfy a check. A stream that polls one of them has to write it again in its own
    // batch.
    SetRegisters({kRegA, kRegB, kRegC, kLowRegA, kLowRegB, kMarker}, kSentinel);
    Pm4Builder pm4 = Stream();
    build(pm4);
    // The marker goes into the same batch as the packets under test. If one of them stops the
    // batch, kMarker keeps the sentinel, and if a packet consumes too few or too many dwords the
    // marker write is likely to be misread.
    pm4.Type0(kMarker, {marker});
    Run(pm4);
  }

  void SetRegisters(std::initializer_list<std::uint32_t> indices, std::uint32_t value) {
    // Registers are set on the worker, the thread that executes packets, so the writes cannot fall
    // in the middle of a packet. The job holds references to the arguments, so it relies on
    // RunOnWorker returning after the job has run.
    cp().RunOnWorker([&] {
      for (std::uint32_t index : indices) gpu().register_file()->set_u32(index, value);
    });
  }
  std::uint32_t Register(std::uint32_t index) { return gpu().register_file()->u32(index); }
  // Copies raw bytes in guest address order without swapping, which is what the endian tests need
  // to see. ReadPhysical32 is used where the value matters and not its layout.
  std::vector<std::uint8_t> Bytes(std::uint32_t physical, std::size_t count) {
    const std::uint8_t* host = memory().TranslatePhysical(physical);
    return {host, host + count};
  }
  void Fill(std::uint32_t physical, std::uint8_t value, std::size_t count) {
    std::memset(memory().TranslatePhysical(physical), value, count);
  }

  // A guest store the polling worker may read at the same time, as guest
  // code releases a GPU wait.
  void ReleasePhysical32(std::uint32_t physical, std::uint32_t value) {
    // The value is swapped because the poll reads it as a big-endian dword. The atomic store keeps
    // the worker from seeing half of it, and atomic_ref needs the address to be aligned to 4
    // bytes.
    std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(memory().TranslatePhysical(physical)))
        .store(qel::ByteSwap(value), std::memory_order_release);
  }

  // Counts error-level lines of the gpu category that contain the text. The tests often pass just
  // a fragment of the message, such as "cross the end".
  int Errors(const char* text) { return log().Count(spdlog::level::err, text, "gpu"); }

  std::uint32_t ring_ = 0;
  std::uint32_t scratch_ = 0;
  // In dwords from the start of the ring: the end of the last published batch and the start of the
  // next. It moves in StartBatch() and nowhere else.
  std::uint32_t write_index_ = 0;
};

// Each row runs as its own batch, and the batches follow one another in the same ring. A row that
// comes after a stopped batch therefore also shows that the command processor picks up again at
// the next write position.
TEST_F(Pm4Execution, PacketStream) {
  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> build;
    // Just the registers listed are checked. A row with an empty list is judged by its marker, its
    // log line and the failure count.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
    // A line that must be logged once (any level), or null.
    const char* line;
    // True when the packet must end the batch: the marker keeps the sentinel and one primary
    // failure is logged. False covers packets that are dropped with or without a message while the
    // stream goes on.
    bool batch_stops;
  };
  const Row rows[] = {
      {"type 0 to consecutive registers", [](Pm4Builder& p) { p.Type0(kRegA, {1, 2, 3}); },
       {{kRegA, 1}, {kRegB, 2}, {kRegC, 3}}, nullptr, false},
      {"type 0 with bit 15 leaves the last value",
       [](Pm4Builder& p) { p.Type0(kRegA, {1, 2, 3}, true); },
       {{kRegA, 3}, {kRegB, kSentinel}, {kRegC, kSentinel}}, nullptr, false},
      {"type 1 writes A then B",
       [](Pm4Builder& p) { p.Type1(kLowRegA, 0x11, kLowRegB, 0x22); },
       {{kLowRegA, 0x11}, {kLowRegB, 0x22}}, nullptr, false},
      {"a zero dword is a one-dword no-op",
       [](Pm4Builder& p) {
         // Taken as an ordinary type-0 header, a zero dword would mean one value for register 0.
         // It would swallow the next dword, the header of the kRegA write, and kRegA would never
         // get its 9.
         p.Dword(0);
         p.Type0(kRegA, {9});
       },
       {{kRegA, 9}}, nullptr, false},
      {"type 2 is a one-dword no-op",
       [](Pm4Builder& p) {
         p.Type2();
         p.Type0(kRegA, {8});
       },
       {{kRegA, 8}}, nullptr, false},
      {"a nop skips its body",
       [](Pm4Builder& p) {
         // The body is itself a valid packet that would put 5 in kRegA. If the nop skipped just
         // its header, kRegA would show it.
         p.Type3(pm4::kNop, {pm4::Type0Header(kRegA, 1), 5});
         p.Type0(kRegB, {6});
       },
       {{kRegA, kSentinel}, {kRegB, 6}}, nullptr, false},
      {"an unimplemented opcode skips its body and stops the batch",
       [](Pm4Builder& p) {
         // A body that would write kRegA if it were read as packets.
         p.Type3(0x12, {pm4::Type0Header(kRegA, 1), 5});
         // Although the body of the unknown opcode is skipped, nothing after it may run, so kRegB
         // has to keep the sentinel.
         p.Type0(kRegB, {6});
       },
       {{kRegA, kSentinel}, {kRegB, kSentinel}}, "Unimplemented GPU OPCODE: 0x12\t\tCOUNT: 2\n",
       true},
      {"a type-0 count beyond the batch",
       [](Pm4Builder& p) {
         // The message gives bytes after the header. 100 values need 400 bytes, 0x190, while these
         // two dwords and the marker packet leave 4 dwords, 0x10. The type-3 rows below count the
         // same way: 50 dwords need 0xC8 and 3 need 0xC, with just the marker's 8 bytes left.
         p.Dword(pm4::Type0Header(kRegA, 100));
         p.Dwords(std::array<std::uint32_t, 2>{1, 2});
       },
       // The marker packet's two dwords are also available: 16 bytes.
       {{kRegA, kSentinel}},
       "ExecutePacketType0 overflow (read count 00000010, packet count 00000190)", true},
      {"a type-3 count beyond the batch",
       [](Pm4Builder& p) { p.Dword(pm4::Type3Header(pm4::kNop, 50)); },
       {}, "ExecutePacketType3 overflow (read count 00000008, packet count 000000C8)", true},
      // The draw's two packets take their own path ahead of the others'.
      {"a SET_CONSTANT count beyond the batch",
       [](Pm4Builder& p) { p.Dword(pm4::Type3Header(pm4::kSetConstant, 50)); },
       {}, "ExecutePacketType3 overflow (read count 00000008, packet count 000000C8)", true},
      {"a DRAW_INDX count beyond the batch",
       [](Pm4Builder& p) { p.Dword(pm4::Type3Header(pm4::kDrawIndx, 3)); },
       {}, "ExecutePacketType3 overflow (read count 00000008, packet count 0000000C)", true},
      {"uninitialized memory is read as a type-3 packet",
       [](Pm4Builder& p) { p.Dword(0xCDCDCDCD); },
       {}, "GPU packet is CDCDCDCD - probably read uninitialized memory!", true},
      {"a fixed-size packet shorter than its fields is dropped",
       [](Pm4Builder& p) { p.Type3(pm4::kRegRmw, {kRegA}); },
       {{kRegA, kSentinel}}, "PM4_REG_RMW: Packet too small (1 body dwords, at least 3 needed)",
       false},
      {"a predicated packet runs when select & mask is not 0",
       [](Pm4Builder& p) {
         // Mask and select meet in the upper halves alone: 0xF0 & 0x10 is 0x10 there and both
         // lower halves are 0. A test of the low 32 bits would skip the packet.
         p.SetBinMask(0xF0ull << 32);
         p.SetBinSelect(0x10ull << 32);
         p.Predicated().SetConstant(pm4::ConstantType::kAlu, 0, {7});
       },
       {{kRegA, 7}}, nullptr, false},
      {"a predicated packet is skipped when select & mask is 0",
       [](Pm4Builder& p) {
         // The halves are chosen so that a mix-up shows. Low with low is 0xF0 & 0x0F = 0 and high
         // with high is 0 & 0xF0 = 0, so the packet is skipped, but the low mask against the high
         // select would give 0xF0 and run it.
         p.SetBinMaskLo(0xF0);
         p.SetBinMaskHi(0);
         p.SetBinSelectLo(0x0F);
         p.SetBinSelectHi(0xF0);
         p.Predicated().SetConstant(pm4::ConstantType::kAlu, 0, {7});
         // Has no predicate and must still run, which shows that the skipped packet's body was
         // stepped over by its exact length.
         p.SetConstant(pm4::ConstantType::kAlu, 1, {5});
       },
       {{kRegA, kSentinel}, {kRegB, 5}}, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunWithMarker(row.build);
    for (const auto& [index, value] : row.registers) {
      EXPECT_EQ(Register(index), value) << std::hex << "register 0x" << index;
    }
    // These two checks go together: either the marker was written and no failure logged, or the
    // marker is untouched and exactly one failure was logged.
    EXPECT_EQ(Register(kMarker), row.batch_stops ? kSentinel : 1u);
    EXPECT_EQ(Errors(kPrimaryFailure), row.batch_stops ? 1 : 0);
    if (row.line) {
      EXPECT_EQ(log().Count(row.line), 1);
    }
    // One published batch ends once, whether it ran to the end or was stopped. The expectation
    // holds row after row because StartBatch() clears the records first.
    EXPECT_EQ(cp().primary_buffer_ends(), 1);
  }
}

TEST_F(Pm4Execution, TheOverflowOfATypeOnePacket) {
  // A type-1 header as the batch's last dword: 0 bytes of its values.
  SetRegisters({kLowRegA}, kSentinel);
  Pm4Builder pm4 = Stream();
  pm4.Dword(pm4::Type1Header(kLowRegA, kLowRegB));
  // Run() is used and not RunWithMarker(), because a marker packet is two dwords long. They would
  // be taken for the two missing values, 8 bytes, and nothing would overflow.
  Run(pm4);
  EXPECT_EQ(Errors("ExecutePacketType1 overflow (read count 00000000, packet count 00000008)"), 1);
  EXPECT_EQ(Errors(kPrimaryFailure), 1);
  EXPECT_EQ(Register(kLowRegA), kSentinel);
  // The next batch starts clean.
  RunWithMarker([](Pm4Builder& p) { p.Type1(kLowRegA, 1, kLowRegB, 2); });
  EXPECT_EQ(Register(kLowRegA), 1u);
  EXPECT_EQ(Register(kMarker), 1u);
}

TEST_F(Pm4Execution, RegisterAndConstantPackets) {
  const std::uint32_t constants = scratch_ + 0x100;
  // Four constants are stored, but the LOAD_ALU_CONSTANT row loads three. Register 0x4043 must
  // then stay 0 although a fourth value, 0xC0000003, lies next in memory.
  for (std::uint32_t i = 0; i < 4; ++i) WritePhysical32(constants + 4 * i, 0xC0000000 + i);
  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> build;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
  };
  // For SET_CONSTANT the expected register is a base for the constant type plus the index: ALU
  // 0x4000, fetch 0x4800, boolean 0x4900, loop 0x4908 and registers 0x2000. Loop constant 2 is
  // therefore 0x490A, and index 0x100 of the register type is 0x2100. SET_CONSTANT2 and
  // SET_SHADER_CONSTANTS take the full register index.
  const Row rows[] = {
      {"SET_CONSTANT ALU", [](Pm4Builder& p) { p.SetConstant(pm4::ConstantType::kAlu, 2, {1, 2}); },
       {{0x4002, 1}, {0x4003, 2}}},
      {"SET_CONSTANT fetch",
       [](Pm4Builder& p) { p.SetConstant(pm4::ConstantType::kFetch, 3, {0x33}); },
       {{0x4803, 0x33}}},
      {"SET_CONSTANT boolean",
       [](Pm4Builder& p) { p.SetConstant(pm4::ConstantType::kBool, 1, {0x44}); },
       {{0x4901, 0x44}}},
      {"SET_CONSTANT loop",
       [](Pm4Builder& p) { p.SetConstant(pm4::ConstantType::kLoop, 2, {0x55}); },
       {{0x490A, 0x55}}},
      {"SET_CONSTANT registers",
       [](Pm4Builder& p) { p.SetConstant(pm4::ConstantType::kRegisters, 0x100, {0x66}); },
       {{0x2100, 0x66}}},
      {"SET_CONSTANT of an unknown type skips its values",
       [](Pm4Builder& p) {
         // Two values follow the unknown type 5, and both have to be consumed. If they were left
         // in the stream, the ALU write behind them would not be decoded and 0x4010 would stay 0.
         p.SetConstantRaw(5, 0, std::array<std::uint32_t, 2>{0x77, 0x78});
         p.SetConstant(pm4::ConstantType::kAlu, 0x10, {0x79});
       },
       {{0x4010, 0x79}}},
      {"SET_CONSTANT2",
       [](Pm4Builder& p) { p.SetConstant2(0x4020, std::array<std::uint32_t, 2>{5, 6}); },
       {{0x4020, 5}, {0x4021, 6}}},
      {"SET_SHADER_CONSTANTS",
       [](Pm4Builder& p) { p.SetShaderConstants(0x4030, std::array<std::uint32_t, 1>{7}); },
       {{0x4030, 7}}},
      {"LOAD_ALU_CONSTANT from guest memory",
       [&](Pm4Builder& p) { p.LoadAluConstant(constants, pm4::ConstantType::kAlu, 0x40, 3); },
       {{0x4040, 0xC0000000}, {0x4041, 0xC0000001}, {0x4042, 0xC0000002}, {0x4043, 0}}},
      {"LOAD_ALU_CONSTANT of an unknown type is ignored",
       [&](Pm4Builder& p) { p.LoadAluConstantRaw(constants, 6, 0x50, 2); }, {{0x4050, 0}}},
      {"REG_RMW with masks",
       [](Pm4Builder& p) {
         // The register is ANDed with the first mask, then ORed with the second: 0xFF00FF00 &
         // 0x0FF00000 = 0x0F000000, and | 0x11 gives 0x0F000011.
         p.Type0(0x0703, {0xFF00FF00});
         p.RegRmw(0x0703, 0x0FF00000, 0x00000011);
       },
       {{0x0703, 0x0F000011}}},
      {"REG_RMW with masks from registers",
       [](Pm4Builder& p) {
         // With both flags set the operands are register indices, so the masks come from 0x0700
         // and 0x0701: 0x12345678 & 0x0000FFFF = 0x00005678, and | 0x00110000 gives 0x00115678.
         // Used as immediate masks, 0x0700 and 0x0701 would give another result.
         p.Type0(0x0700, {0x0000FFFF, 0x00110000});
         p.Type0(0x0702, {0x12345678});
         p.RegRmw(0x0702, 0x0700, 0x0701, true, true);
       },
       {{0x0702, 0x00115678}}},
      {"EVENT_WRITE keeps the initiator's low 6 bits",
       [](Pm4Builder& p) { p.EventWrite(0xFFC5, std::array<std::uint32_t, 2>{1, 2}); },
       {{VGT_EVENT_INITIATOR, 0x05}}},
      {"VIZ_QUERY begin", [](Pm4Builder& p) { p.VizQuery(3, false); },
       {{VGT_EVENT_INITIATOR, 7}, {PA_SC_VIZ_QUERY_STATUS_0, 0}}},
      {"VIZ_QUERY ends set the status bits",
       [](Pm4Builder& p) {
         // A query's end sets one bit by its id, 32 ids to a status register: id 3 is bit 3 of the
         // first, and id 40 is bit 40 - 32 = 8 of the second. The initiator is left at 8 by an end
         // and at 7 by a begin.
         p.VizQuery(3, true);
         p.VizQuery(40, true);
       },
       {{VGT_EVENT_INITIATOR, 8}, {PA_SC_VIZ_QUERY_STATUS_0, 1u << 3},
        {PA_SC_VIZ_QUERY_STATUS_1, 1u << 8}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // These are cleared to 0 in addition to the sentinels RunWithMarker() sets. The status
    // registers collect single bits, so bits from an earlier row would spoil an exact comparison,
    // and 0x4043 and 0x4050 are expected to stay 0.
    SetRegisters({PA_SC_VIZ_QUERY_STATUS_0, PA_SC_VIZ_QUERY_STATUS_1, VGT_EVENT_INITIATOR, 0x4010,
                  0x4040, 0x4041, 0x4042, 0x4043, 0x4050},
                 0);
    RunWithMarker(row.build);
    for (const auto& [index, value] : row.registers) {
      EXPECT_EQ(Register(index), value) << std::hex << "register 0x" << index;
    }
    EXPECT_EQ(Register(kMarker), 1u);
    EXPECT_EQ(Errors(kPrimaryFailure), 0);
  }
}

TEST_F(Pm4Execution, StatePackets) {
  RunWithMarker([](Pm4Builder& p) {
    p.MeInit(std::array<std::uint32_t, 3>{0xA, 0xB, 0xC});
    p.SetBinMask(0x0000000100000002ull);
    // The two halves arrive in separate packets, high first, and have to combine to
    // 0x0000000300000004 without either one wiping the other.
    p.SetBinSelectHi(0x3);
    p.SetBinSelectLo(0x4);
    p.WaitForIdle(0x1234);
    p.ContextUpdate(0xABCD);
  });
  // Read on the worker, since this state is set by the packets it executes.
  cp().RunOnWorker([&] {
    EXPECT_EQ(cp().me_init_payload(), (std::vector<std::uint32_t>{0xA, 0xB, 0xC}));
    EXPECT_EQ(cp().bin_mask(), 0x0000000100000002ull);
    EXPECT_EQ(cp().bin_select(), 0x0000000300000004ull);
  });
  EXPECT_EQ(log().Count(spdlog::level::info, "GPU wait for idle = 00001234", "gpu"), 1);
  EXPECT_EQ(log().Count(spdlog::level::info, "GPU context update = 0000ABCD", "gpu"), 1);
  // The values are consumed even when their lines are not logged.
  qel::SetCategoryLevel(qel::log::gpu(), spdlog::level::err);
  RunWithMarker([](Pm4Builder& p) {
    // The value is itself a type-0 header. If the handler read it just when its line is logged,
    // the worker would meet it as the next packet and write to kRegA. The context update does the
    // same with kRegB.
    p.WaitForIdle(pm4::Type0Header(kRegA, 1));
    p.ContextUpdate(pm4::Type0Header(kRegB, 1));
  });
  // Put back before anything else runs, because later checks count gpu lines below error level.
  qel::SetCategoryLevel(qel::log::gpu(), spdlog::level::trace);
  EXPECT_EQ(Register(kMarker), 1u);
  EXPECT_EQ(Register(kRegA), kSentinel);
  EXPECT_EQ(Register(kRegB), kSentinel);
  // A second ME_INIT replaces the payload.
  RunWithMarker([](Pm4Builder& p) { p.MeInit(std::array<std::uint32_t, 1>{0xD}); });
  cp().RunOnWorker(
      [&] { EXPECT_EQ(cp().me_init_payload(), (std::vector<std::uint32_t>{0xD})); });
}

// Runs four packets that store a dword through the four endian modes. They must agree on the byte
// layout, so one table serves them all. Mode 0 stores the dword as the little-endian host holds
// it, and the others swap bytes within 16 bits, bytes within 32 bits, or the two 16-bit halves.
TEST_F(Pm4Execution, MemoryWritesInEachEndianMode) {
  // 0x11223344 in address order for each mode.
  const std::array<std::array<std::uint8_t, 4>, 4> kStored = {{
      {0x44, 0x33, 0x22, 0x11},  // none
      {0x33, 0x44, 0x11, 0x22},  // 8-in-16
      {0x11, 0x22, 0x33, 0x44},  // 8-in-32
      {0x22, 0x11, 0x44, 0x33},  // 16-in-32
  }};
  struct Packet {
    const char* name;
    std::function<void(Pm4Builder&, std::uint32_t address, pm4::Endian endian)> build;
  };
  const Packet packets[] = {
      {"MEM_WRITE",
       [](Pm4Builder& p, std::uint32_t a, pm4::Endian e) { p.MemWrite(a, e, {0x11223344}); }},
      {"REG_TO_MEM",
       [](Pm4Builder& p, std::uint32_t a, pm4::Endian e) {
         p.Type0(kRegA, {0x11223344});
         p.RegToMem(kRegA, a, e);
       }},
      {"EVENT_WRITE_SHD",
       [](Pm4Builder& p, std::uint32_t a, pm4::Endian e) { p.EventWriteShd(4, a, e, 0x11223344); }},
      {"COND_WRITE to memory",
       [](Pm4Builder& p, std::uint32_t a, pm4::Endian e) {
         // The comparison is "always", so the write happens whatever kRegA holds and the row tests
         // just the store. The endian mode travels in the low two bits of the address, which is
         // why they are cleared before it is put in.
         p.CondWrite(false, pm4::Compare::kAlways, kRegA, 0, 0, true,
                     (a & ~3u) | static_cast<std::uint32_t>(e), 0x11223344);
       }},
  };
  for (const Packet& packet : packets) {
    for (std::uint32_t mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(std::string(packet.name) + " mode " + std::to_string(mode));
      // Targets are 8 bytes apart, and the 12 bytes filled give each word a guard dword on both
      // sides. Mode 0 fills 0x1FC to 0x207 and writes 0x200 to 0x203.
      const std::uint32_t address = scratch_ + 0x200 + 8 * mode;
      Fill(address - 4, 0xAA, 12);
      RunWithMarker([&](Pm4Builder& p) { packet.build(p, address, pm4::Endian(mode)); });
      const auto& expected = kStored[mode];
      EXPECT_EQ(Bytes(address, 4), std::vector<std::uint8_t>(expected.begin(), expected.end()));
      // Nothing beside the word.
      EXPECT_EQ(Bytes(address - 4, 4), std::vector<std::uint8_t>(4, 0xAA));
      EXPECT_EQ(Bytes(address + 4, 4), std::vector<std::uint8_t>(4, 0xAA));
    }
  }
}

TEST_F(Pm4Execution, MemWriteStoresConsecutiveDwords) {
  // Endian mode 2 in the address's low bits: big-endian dwords from the
  // address with those bits cleared.
  const std::uint32_t base = scratch_ + 0x1000;
  // Clears four dwords although the packet carries three values. The last four bytes have to stay
  // 0, which shows that the count comes from the packet's length without the address. An address
  // used with its mode bits still set would shift the bytes by 2.
  Fill(base, 0, 16);
  Pm4Builder pm4 = Stream();
  pm4.Type3(pm4::kMemWrite, {base | 2, 0x01020304, 0x05060708, 0x090A0B0C});
  Run(pm4);
  EXPECT_EQ(Bytes(base, 16), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0,
                                                        0, 0, 0}));
}

TEST_F(Pm4Execution, EventWrites) {
  const std::uint32_t fence = scratch_ + 0x300;
  // The frame counter with bit 31, after two swaps.
  const std::uint32_t counter = cp().counter();
  RunWithMarker([&](Pm4Builder& p) {
    p.Swap(0x1000, 64, 32);
    p.Swap(0x1000, 64, 32);
    // The final argument asks for the frame counter in place of the value, so 0x99 must not reach
    // memory. Both swaps come earlier in the stream and vertical blanks are held, which makes
    // counter + 2 exact.
    p.EventWriteShd(0x15, fence, pm4::Endian::k8in32, 0x99, true);
  });
  EXPECT_EQ(ReadPhysical32(fence), counter + 2);
  EXPECT_EQ(Register(VGT_EVENT_INITIATOR), 0x15u);

  // The extents report: six big-endian 16-bit values whatever the endian bits.
  const std::uint32_t extents = scratch_ + 0x400;
  Fill(extents, 0xAA, 16);
  RunWithMarker([&](Pm4Builder& p) { p.EventWriteExt(0x1A, extents | 1); });
  // Read as big-endian 16-bit values this is 0, 0x400, 0, 0x400, 0, 1. The report takes 12 bytes
  // and the last four keep their fill. The 1 ORed into the address changes neither the byte order
  // nor the place of the report.
  EXPECT_EQ(Bytes(extents, 16), (std::vector<std::uint8_t>{0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 1,
                                                          0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(Register(VGT_EVENT_INITIATOR), 0x1Au);
}

// The report block is eight dwords, and the guest asks for a count by leaving marker bytes in it.
// Both dwords of a pair must be marked, 4 and 5 or 2 and 3. In every row the whole block is
// overwritten, and the count of 1000 appears only when it was requested.
TEST_F(Pm4Execution, FakeOcclusionCounts) {
  const std::uint32_t report = scratch_ + 0x500;
  struct Row {
    const char* name;
    std::vector<std::uint32_t> requested_dwords;
    bool counted;
  };
  const Row rows[] = {
      {"requested in dwords 4 and 5", {4, 5}, true},
      {"requested in dwords 2 and 3", {2, 3}, true},
      {"only dword 4", {4}, false},
      {"not requested", {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 36 bytes are filled for a report of 32, so the last dword shows whether the handler writes
    // too far.
    Fill(report, 0x55, 36);
    for (std::uint32_t dword : row.requested_dwords) {
      const std::uint8_t requested[4] = {0xFF, 0xFF, 0xFE, 0xED};
      std::memcpy(memory().TranslatePhysical(report + 4 * dword), requested, 4);
    }
    RunWithMarker([&](Pm4Builder& p) {
      p.Type0(RB_SAMPLE_COUNT_ADDR, {report});
      p.EventWriteZpd(0x41);
    });
    // The expectation starts from zeros, so the request markers and the 0x55 fill must both be
    // gone even where nothing is counted.
    std::vector<std::uint8_t> expected(32, 0);
    if (row.counted) {
      // 1000, little-endian, in dwords 0 and 4.
      expected[0] = expected[16] = 0xE8;
      expected[1] = expected[17] = 0x03;
    }
    EXPECT_EQ(Bytes(report, 32), expected);
    EXPECT_EQ(Bytes(report + 32, 4), std::vector<std::uint8_t>(4, 0x55));
    // The initiator keeps its low 6 bits: 0x41 & 0x3F = 0x01.
    EXPECT_EQ(Register(VGT_EVENT_INITIATOR), 0x01u);
  }
}

TEST_F(Pm4Execution, CompareFunctions) {
  // COND_WRITE polls once with the same compare table WAIT_REG_MEM uses.
  const std::uint32_t poll = scratch_ + 0x600;
  struct Row {
    pm4::Compare compare;
    std::uint32_t value;
    std::uint32_t reference;
    bool satisfied;
  };
  const Row rows[] = {
      {pm4::Compare::kNever, 5, 5, false},        {pm4::Compare::kLess, 4, 5, true},
      {pm4::Compare::kLess, 5, 5, false},         {pm4::Compare::kLessEqual, 5, 5, true},
      {pm4::Compare::kLessEqual, 6, 5, false},    {pm4::Compare::kEqual, 5, 5, true},
      {pm4::Compare::kEqual, 4, 5, false},        {pm4::Compare::kNotEqual, 4, 5, true},
      {pm4::Compare::kNotEqual, 5, 5, false},     {pm4::Compare::kGreaterEqual, 5, 5, true},
      {pm4::Compare::kGreaterEqual, 4, 5, false}, {pm4::Compare::kGreater, 6, 5, true},
      {pm4::Compare::kGreater, 5, 5, false},      {pm4::Compare::kAlways, 0, 5, true},
      // Unsigned: 0x80000000 is greater than 1.
      {pm4::Compare::kGreater, 0x80000000, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "function " << static_cast<int>(row.compare) << " value "
                                    << row.value << " reference " << row.reference);
    // Polled from memory (big-endian) and from a register, each with bits
    // 28-30 set that the mask drops (no row's value has them).
    constexpr std::uint32_t kDropped = 0x70000000;
    // Adding bits that the mask removes makes an unmasked comparison fail: 0x70000005 is not equal
    // to 5. Bit 31 is outside the dropped bits, so the unsigned row still sees 0x80000000.
    WritePhysical32(poll, row.value | kDropped);
    RunWithMarker([&](Pm4Builder& p) {
      p.Type0(kRegC, {row.value | kDropped});
      // The low bits of the poll address carry an endian mode, and 2 matches the big-endian dword
      // stored above. The two packets write different registers, so a fault in the memory or the
      // register path shows separately.
      p.CondWrite(true, row.compare, poll | 2, row.reference, ~kDropped, false, kRegA, 0x77);
      p.CondWrite(false, row.compare, kRegC, row.reference, ~kDropped, false, kRegB, 0x88);
    });
    EXPECT_EQ(Register(kRegA), row.satisfied ? 0x77u : kSentinel);
    EXPECT_EQ(Register(kRegB), row.satisfied ? 0x88u : kSentinel);
    // An unsatisfied WAIT_REG_MEM would hold the worker with nothing to release it, so these rows
    // end with COND_WRITE.
    if (!row.satisfied) continue;
    // A satisfied WAIT_REG_MEM returns at its first poll, from memory and
    // from a register alike.
    RunWithMarker([&](Pm4Builder& p) {
      // Written again because RunWithMarker() has just set kRegC back to the sentinel.
      p.Type0(kRegC, {row.value | kDropped});
      p.WaitRegMem(true, row.compare, poll | 2, row.reference, ~kDropped, 0x100);
      p.WaitRegMem(false, row.compare, kRegC, row.reference, ~kDropped, 0x100);
    }, 2);
    EXPECT_EQ(Register(kMarker), 2u);
  }
}

TEST_F(Pm4Execution, WaitRegMemReturnsOnceTheMemoryMatches) {
  const std::uint32_t poll = scratch_ + 0x700;
  // Already satisfied: one poll, no wait.
  WritePhysical32(poll, 3);
  RunWithMarker([&](Pm4Builder& p) {
    p.WaitRegMem(true, pm4::Compare::kEqual, poll | 2, 3, 0xFFFFFFFF, 0x100);
  });
  EXPECT_EQ(Register(kMarker), 1u);

  // Not yet: the worker waits (the wait field >= 0x100 prepares each wait)
  // until the guest writes the value.
  WritePhysical32(poll, 0);
  // The marker is reset by hand, since RunWithMarker() would wait for the end of a batch that
  // cannot end until the release below.
  SetRegisters({kMarker}, kSentinel);
  Pm4Builder pm4 = Stream();
  pm4.WaitRegMem(true, pm4::Compare::kGreaterEqual, poll | 2, 7, 0xFF, 0x100);
  pm4.Type0(kMarker, {2});
  StartBatch(pm4);
  // Three finished waits show that the worker is polling in a loop, not that it has yet to reach
  // the packet. Without this the marker check that follows would prove nothing.
  EXPECT_TRUE(PollUntil([&] { return cp().waits_returned() >= 3; }));
  EXPECT_EQ(Register(kMarker), kSentinel);
  // The comparison sees 0x1234 & 0xFF = 0x34, which is at least 7, so the wait ends. The loose
  // match also shows that the condition need not be met exactly.
  ReleasePhysical32(poll, 0x1234);  // masked: 0x34
  EXPECT_TRUE(PollUntil([&] { return cp().read_ptr_index() == pm4.write_index(); }));
  EXPECT_EQ(Register(kMarker), 2u);
}

TEST_F(Pm4Execution, WaitOnTheCoherencyStatusEndsWhenTheWorkerStops) {
  // A pending request: MakeCoherent completes it before every comparison,
  // and a wait for a value it never takes holds the worker until it stops.
  Pm4Builder pm4 = Stream();
  pm4.Type0(COHER_STATUS_HOST, {0x03000000});
  // Waits for the status to differ from 0, while each poll first completes the request and leaves
  // it at 0. The condition can therefore never come true, and just the shutdown ends the wait.
  pm4.WaitRegMem(false, pm4::Compare::kNotEqual, COHER_STATUS_HOST, 0, 0xFFFFFFFF, 0x100);
  pm4.Type0(kMarker, {3});
  SetRegisters({kMarker}, kSentinel);
  StartBatch(pm4);
  EXPECT_TRUE(PollUntil([&] { return cp().waits_returned() >= 3; }));
  // Called while the worker is still inside the wait. It has to break that loop, or the call would
  // not return.
  cp().Shutdown();
  EXPECT_FALSE(cp().worker_running());
  EXPECT_GE(cp().make_coherent_calls(), 3);
  // Each poll: MakeCoherent, the comparison, one wait.
  EXPECT_EQ(cp().make_coherent_calls(), cp().waits_returned());
  EXPECT_EQ(Register(COHER_STATUS_HOST), 0u);
  EXPECT_EQ(Register(kMarker), kSentinel);
  // The interrupted wait counts as a failed packet, so the rest of the batch, including the marker
  // write, is not run.
  EXPECT_EQ(Errors(kPrimaryFailure), 1);
}

TEST_F(Pm4Execution, InterruptsRunOnEachCpuInOrder) {
  // The operand is a CPU mask: 0x21 has bits 0 and 5 set, so the routine runs for CPU 0 and then
  // for CPU 5.
  RunWithMarker([](Pm4Builder& p) { p.Interrupt(0x21); });
  std::vector<qel::test::GuestInterruptRoutine::Call> calls;
  for (const auto& call : routine().calls()) {
    // Keeps the calls whose source is 1, the ones this packet raises, so calls from another source
    // cannot disturb the count.
    if (call.source == 1) calls.push_back(call);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cpu, 0u);
  EXPECT_EQ(calls[1].cpu, 5u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.data, kInterruptData);
    EXPECT_TRUE(call.thread_name.starts_with("GPU Commands")) << call.thread_name;
  }
  EXPECT_EQ(Register(kMarker), 1u);
}

TEST_F(Pm4Execution, Draws) {
  using Draw = qel::test::RecordingCommandProcessor::Draw;
  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> build;
    bool drawn;
    std::uint32_t primitive_type;
    std::uint32_t index_count;
    bool major_mode_explicit;
    // With an index buffer: format, endianness, base, length.
    bool indexed;
    std::uint32_t format, endianness, base;
    std::uint64_t length;
    const char* error;
  };
  // Source select 0 takes indices from guest memory, so a draw built with this also needs a base
  // and a size in its packet.
  auto dma = [](std::uint32_t primitive_type, bool index_32bit, std::uint32_t count) {
    pm4::DrawInitiator initiator;
    initiator.primitive_type = primitive_type;
    initiator.source_select = 0;
    initiator.index_32bit = index_32bit;
    initiator.index_count = count;
    return initiator;
  };
  // Source select 2 generates the indices and needs no buffer. The immediate row passes 1 and the
  // last row 3, and neither of these may reach the backend.
  auto automatic = [](std::uint32_t primitive_type, std::uint32_t major_mode,
                      std::uint32_t source_select = 2) {
    pm4::DrawInitiator initiator;
    initiator.primitive_type = primitive_type;
    initiator.source_select = source_select;
    initiator.major_mode = major_mode;
    initiator.index_count = 6;
    return initiator;
  };
  const Row rows[] = {
      {"32-bit DMA indices", [&](Pm4Builder& p) {
         // The low bits of 0x1003 are dropped according to the index size. 32-bit indices start at
         // 0x1000 and 100 of them take 400 bytes, while in the 16-bit row below the base becomes
         // 0x1002 and 30 indices take 60 bytes.
         p.DrawIndx(dma(4, true, 100), 0x1003, 100, pm4::Endian::k8in32);
       }, true, 4, 100, false, true, 1, 2, 0x1000, 400, nullptr},
      {"16-bit DMA indices", [&](Pm4Builder& p) {
         p.DrawIndx2(dma(6, false, 30), 0x1003, 30, pm4::Endian::k8in16);
       }, true, 6, 30, false, true, 0, 1, 0x1002, 60, nullptr},
      {"auto-generated indices", [&](Pm4Builder& p) { p.DrawIndx(automatic(5, 0)); },
       true, 5, 6, false, false, 0, 0, 0, 0, nullptr},
      {"a patch needs an explicit major mode",
       [&](Pm4Builder& p) { p.DrawIndx2(automatic(0x11, 0)); }, true, 0x11, 6, true, false, 0,
       0, 0, 0, nullptr},
      {"a major mode given", [&](Pm4Builder& p) { p.DrawIndx(automatic(4, 1)); }, true, 4, 6,
       true, false, 0, 0, 0, 0, nullptr},
      {"immediate indices are not drawn",
       [&](Pm4Builder& p) {
         p.DrawIndx(automatic(4, 0, 1), 0, 0, pm4::Endian::kNone,
                    std::array<std::uint32_t, 2>{1, 2});
       },
       false, 0, 0, false, false, 0, 0, 0, 0,
       "PM4_DRAW_INDX: Using immediate vertex indices, which are not supported yet."},
      {"source select 3 is not drawn",
       [&](Pm4Builder& p) { p.DrawIndx(automatic(4, 0, 3)); }, false, 0, 0, false, false, 0, 0,
       0, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunWithMarker(row.build);
    // Holds for every row, since a draw that is refused here is dropped without stopping the
    // batch, even when an error is logged.
    EXPECT_EQ(Register(kMarker), 1u);
    const std::vector<Draw> draws = cp().draws();
    if (row.error) {
      EXPECT_EQ(Errors(row.error), 1);
    }
    if (!row.drawn) {
      EXPECT_TRUE(draws.empty());
      continue;
    }
    ASSERT_EQ(draws.size(), 1u);
    const Draw& draw = draws[0];
    EXPECT_EQ(static_cast<std::uint32_t>(draw.primitive_type), row.primitive_type);
    EXPECT_EQ(draw.index_count, row.index_count);
    EXPECT_EQ(draw.major_mode_explicit, row.major_mode_explicit);
    // An assertion, because the lines below dereference the optional.
    ASSERT_EQ(draw.index_buffer.has_value(), row.indexed);
    if (row.indexed) {
      EXPECT_EQ(static_cast<std::uint32_t>(draw.index_buffer->format), row.format);
      EXPECT_EQ(static_cast<std::uint32_t>(draw.index_buffer->endianness), row.endianness);
      EXPECT_EQ(draw.index_buffer->count, row.index_count);
      EXPECT_EQ(draw.index_buffer->guest_base, row.base);
      EXPECT_EQ(draw.index_buffer->length, row.length);
      // The register keeps the base as the packet gave it. Alignment is applied just to the
      // address handed to the backend.
      EXPECT_EQ(Register(VGT_DMA_BASE), 0x1003u);
    }
  }
}

TEST_F(Pm4Execution, DrawsThatFailOrAreCulled) {
  pm4::DrawInitiator initiator;
  // A draw from guest memory needs all its fields: initiator, base and size. That lets the rows
  // below cut the packet off at each of them.
  initiator.source_select = 0;
  initiator.index_count = 12;
  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> build;
    const char* error;
    bool batch_stops;
  };
  // DRAW_INDX has a token dword before the initiator and DRAW_INDX_2 has none. So {0} lacks the
  // initiator, {initiator} in the second form lacks the base, and {0, initiator, 0x2000} lacks the
  // size. These short packets stop the batch, unlike the fixed-size ones that are dropped.
  const Row rows[] = {
      {"DRAW_INDX with only the token",
       [](Pm4Builder& p) { p.Type3(pm4::kDrawIndx, {0}); },
       "PM4_DRAW_INDX: Packet too small, can't read VGT_DRAW_INITIATOR", true},
      {"DMA draw without its base",
       [&](Pm4Builder& p) { p.Type3(pm4::kDrawIndx2, {initiator.Encode()}); },
       "PM4_DRAW_INDX_2: Packet too small, can't read VGT_DMA_BASE", true},
      {"DMA draw without its size",
       [&](Pm4Builder& p) { p.Type3(pm4::kDrawIndx, {0, initiator.Encode(), 0x2000}); },
       "PM4_DRAW_INDX: Packet too small, can't read VGT_DMA_SIZE", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunWithMarker(row.build);
    EXPECT_EQ(Errors(row.error), 1);
    EXPECT_EQ(Errors(kPrimaryFailure), row.batch_stops ? 1 : 0);
    EXPECT_EQ(Register(kMarker), row.batch_stops ? kSentinel : 1u);
    EXPECT_TRUE(cp().draws().empty());
  }

  // Culled by the visibility query: nothing drawn, the registers written.
  SetRegisters({VGT_DRAW_INITIATOR, VGT_DMA_BASE, VGT_DMA_SIZE}, 0);
  RunWithMarker([&](Pm4Builder& p) {
    // 0x81 sets bits 7 and 0, and both are needed to cull. The batch further down sets 0x80 alone,
    // and its draw goes through.
    p.Type0(PA_SC_VIZ_QUERY, {0x81});
    p.DrawIndx(initiator, 0x3000, 12);
  });
  EXPECT_TRUE(cp().draws().empty());
  EXPECT_EQ(Register(VGT_DRAW_INITIATOR), initiator.Encode());
  EXPECT_EQ(Register(VGT_DMA_BASE), 0x3000u);
  EXPECT_EQ(Register(VGT_DMA_SIZE), 12u);
  // One of the two bits is not enough.
  RunWithMarker([&](Pm4Builder& p) {
    p.Type0(PA_SC_VIZ_QUERY, {0x80});
    p.DrawIndx(initiator, 0x3000, 12);
  });
  EXPECT_EQ(cp().draws().size(), 1u);
  // A predicated draw outside the selected bins is skipped whole; inside
  // them it draws.
  for (const std::uint64_t select : {0x0Full, 0x10ull}) {
    SCOPED_TRACE(select);
    SetRegisters({VGT_DMA_BASE}, 0);
    RunWithMarker([&](Pm4Builder& p) {
      p.Type0(PA_SC_VIZ_QUERY, {0});
      // With the mask at 0xF0, select 0x0F gives 0 and the draw is skipped, while 0x10 gives 0x10
      // and it runs. The visibility query register is cleared first, because its value from the
      // previous batch would still be there.
      p.SetBinMask(0xF0);
      p.SetBinSelect(select);
      p.Predicated().DrawIndx(initiator, 0x4000, 12);
      // Selects all bins again, so that a later predicated packet is not skipped because of this
      // one.
      p.SetBinSelect(~0ull);
    });
    EXPECT_EQ(Register(kMarker), 1u);
    EXPECT_EQ(cp().draws().size(), select == 0x10 ? 1u : 0u);
    // Differs from the visibility cull above. A predicated packet is skipped before its fields are
    // read, so VGT_DMA_BASE is not written either.
    EXPECT_EQ(Register(VGT_DMA_BASE), select == 0x10 ? 0x4000u : 0u);
  }

  // A backend failure is logged and the stream goes on.
  cp().fail_draws = true;
  RunWithMarker([&](Pm4Builder& p) {
    p.Type0(PA_SC_VIZ_QUERY, {0});
    // Gives the edram_mode in the expected message a value other than 0, which shows that it is
    // read from the register.
    p.Type0(RB_MODECONTROL, {6});
    p.DrawIndx(initiator, 0x3000, 12);
  });
  cp().fail_draws = false;
  // The draw is recorded even though the backend reports failure, so the error comes from the
  // draw's result and not from a check ahead of it.
  EXPECT_EQ(cp().draws().size(), 1u);
  EXPECT_EQ(Errors("PM4_DRAW_INDX(12, 4, 0): Failed in backend (major_mode=0, "
                   "explicit_major=false, path_select=0, tess_mode=0, edram_mode=6)"),
            1);
  EXPECT_EQ(Errors(kPrimaryFailure), 0);
  EXPECT_EQ(Register(kMarker), 1u);
}

TEST_F(Pm4Execution, ShaderLoads) {
  const std::uint32_t ucode_address = scratch_ + 0x800;
  const std::vector<std::uint32_t> ucode = {0x10000000, 0x20000000, 0x30000000, 0x40000000};
  for (std::size_t i = 0; i < ucode.size(); ++i) {
    WritePhysical32(ucode_address + 4 * static_cast<std::uint32_t>(i), ucode[i]);
  }
  // The command processor passes microcode on in guest byte order, from memory and inline alike,
  // so the expected words are swapped to compare with the recorded ones.
  auto big_endian = [](std::vector<std::uint32_t> words) {
    for (auto& word : words) word = qel::ByteSwap(word);
    return words;
  };

  RunWithMarker([&](Pm4Builder& p) {
    // The first argument picks the stage: 0 loads a vertex shader, 1 a pixel shader. One comes
    // from memory and the other from the packet body, so both paths run in one batch.
    p.ImLoad(0, ucode_address, 4);
    p.ImLoadImmediate(1, std::array<std::uint32_t, 3>{0xA, 0xB, 0xC});
  });
  auto loads = cp().shader_loads();
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].type, xenos::ShaderType::kVertex);
  EXPECT_EQ(loads[0].guest_address, ucode_address);
  EXPECT_EQ(loads[0].big_endian_ucode, big_endian(ucode));
  EXPECT_EQ(loads[1].type, xenos::ShaderType::kPixel);
  EXPECT_EQ(loads[1].big_endian_ucode, big_endian({0xA, 0xB, 0xC}));
  // A load must also make the shader the active one for its stage. The pointers are compared with
  // those the recorder returned for the two loads.
  cp().RunOnWorker([&] {
    EXPECT_NE(cp().active_vertex_shader(), nullptr);
    EXPECT_EQ(cp().active_vertex_shader(), loads[0].shader);
    EXPECT_EQ(cp().active_pixel_shader(), loads[1].shader);
  });
  EXPECT_EQ(Register(kMarker), 1u);

  // Shader type 2 stops the buffer, from memory and inline.
  for (const bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "IM_LOAD_IMMEDIATE" : "IM_LOAD");
    RunWithMarker([&](Pm4Builder& p) {
      immediate ? p.ImLoadImmediate(2, std::array<std::uint32_t, 1>{1})
                : p.ImLoad(2, ucode_address, 4);
    });
    EXPECT_TRUE(cp().shader_loads().empty());
    EXPECT_EQ(Errors(kPrimaryFailure), 1);
    EXPECT_EQ(Register(kMarker), kSentinel);
  }

  // Microcode longer than its packet is refused, the packet dropped.
  RunWithMarker([](Pm4Builder& p) { p.Type3(pm4::kImLoadImmediate, {0, 5, 1, 2}); });
  // The packet claims 5 dwords of microcode, but after the type and size just 2 remain in its
  // 4-dword body. It is dropped by its own header count, so the stream stays in step and the
  // marker is written. An invalid shader type, by contrast, stops the batch.
  EXPECT_TRUE(cp().shader_loads().empty());
  EXPECT_EQ(Errors("PM4_IM_LOAD_IMMEDIATE: 5 dwords of microcode in a packet of 4 body dwords"),
            1);
  EXPECT_EQ(Register(kMarker), 1u);
}

TEST_F(Pm4Execution, InlineMicrocodeAcrossTheRingEndIsOneBlock) {
  // Move the write index so that the packet starts 4 dwords before the
  // ring's end: its microcode starts in the ring's last dword.
  const std::uint32_t ring_dwords = kRingBytes / 4;
  {
    Pm4Builder pm4 = Stream();
    const std::uint32_t to_end = ring_dwords - pm4.write_index();
    // Nop takes the body length, so one dword is taken off for its header. The packet covers
    // to_end - 4 dwords in all, and the write index lands on ring_dwords - 4.
    pm4.Nop(to_end - 1 - 4);  // header + body, ending 4 dwords before the end
    Run(pm4);
  }
  const std::vector<std::uint32_t> ucode = {1, 2, 3, 4, 5};
  Pm4Builder pm4 = Stream();
  EXPECT_EQ(pm4.write_index(), ring_dwords - 4);
  // Header, type and size fill three of the last four dwords. The first microcode word takes the
  // final one, and the other four continue at the ring's start.
  pm4.ImLoadImmediate(0, ucode);
  pm4.Type0(kMarker, {5});
  Run(pm4);
  auto loads = cp().shader_loads();
  ASSERT_EQ(loads.size(), 1u);
  // The address is that of the first word, 4 bytes before the ring's end. The recorded words must
  // still be whole and in order, so the part behind the wrap cannot be read by simply going on
  // past the end.
  EXPECT_EQ(loads[0].guest_address, ring_ + kRingBytes - 4);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t word : ucode) expected.push_back(qel::ByteSwap(word));
  EXPECT_EQ(loads[0].big_endian_ucode, expected);
  EXPECT_EQ(Register(kMarker), 5u);
}

TEST_F(Pm4Execution, RangesCrossingTheEndOfPhysicalMemoryAreRefused) {
  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> build;
    const char* error;
  };
  // Each range starts inside physical memory and runs past 0x20000000. For example 8 dwords are
  // 0x20 bytes, and from 0x1FFFFFF0 they would end at 0x20000010. A check of the start address
  // alone would let these pass.
  const Row rows[] = {
      {"an indirect buffer", [](Pm4Builder& p) { p.IndirectBuffer(0x1FFFFFF0, 8); },
       "Indirect buffer: 0x20 bytes at 0x1FFFFFF0 cross the end of physical memory"},
      {"a shader from memory", [](Pm4Builder& p) { p.ImLoad(0, 0x1FFFFFF0, 8); },
       "PM4_IM_LOAD: 0x20 bytes at 0x1FFFFFF0 cross the end"},
      {"constants from memory",
       [](Pm4Builder& p) { p.LoadAluConstant(0x1FFFFFF8, pm4::ConstantType::kAlu, 0, 4); },
       "PM4_LOAD_ALU_CONSTANT: 0x10 bytes at 0x1FFFFFF8 cross the end"},
      {"an extents report", [](Pm4Builder& p) { p.EventWriteExt(0x1A, 0x1FFFFFFC); },
       "PM4_EVENT_WRITE_EXT: 0xC bytes at 0x1FFFFFFC cross the end"},
      {"an occlusion report",
       [](Pm4Builder& p) {
         // The upper three address bits are dropped before the check, so 0xFFFFFFF0 is reported as
         // 0x1FFFFFF0.
         p.Type0(RB_SAMPLE_COUNT_ADDR, {0xFFFFFFF0});
         p.EventWriteZpd(1);
       },
       "PM4_EVENT_WRITE_ZPD: 0x20 bytes at 0x1FFFFFF0 cross the end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunWithMarker(row.build);
    EXPECT_EQ(Errors(row.error), 1);
    // A refused range drops its packet and nothing else: no batch failure, and the marker is still
    // written.
    EXPECT_EQ(Errors(kPrimaryFailure), 0);
    EXPECT_EQ(Register(kMarker), 1u);
    EXPECT_TRUE(cp().shader_loads().empty());
  }
}

TEST_F(Pm4Execution, IndirectBuffers) {
  const std::uint32_t buffer = scratch_ + 0x2000;
  const std::uint32_t inner = scratch_ + 0x3000;
  // Builders outside the ring start at index 0, so write_index() is also the buffer's length in
  // dwords, as the IndirectBuffer packets need it.
  Pm4Builder inner_pm4(memory().TranslatePhysical(inner), inner, 64);
  inner_pm4.Type0(kRegC, {0x33});
  Pm4Builder outer(memory().TranslatePhysical(buffer), buffer, 64);
  outer.Type0(kRegA, {0x11});
  // Placed between two register writes, so the kRegB check shows that the outer buffer resumes
  // after the nested one returns. The prefetch form has to behave like the plain one.
  outer.IndirectBuffer(inner, inner_pm4.write_index(), /*prefetch=*/true);
  outer.Type0(kRegB, {0x22});
  RunWithMarker([&](Pm4Builder& p) {
    p.IndirectBuffer(buffer, outer.write_index());
    p.IndirectBuffer(buffer, 0);  // size 0: skipped
  });
  EXPECT_EQ(Register(kRegA), 0x11u);
  EXPECT_EQ(Register(kRegB), 0x22u);
  EXPECT_EQ(Register(kRegC), 0x33u);
  EXPECT_EQ(Register(kMarker), 1u);
  EXPECT_EQ(log().Count(spdlog::level::err, "", "gpu"), 0);

  // A failing packet stops only its own buffer.
  Pm4Builder failing(memory().TranslatePhysical(buffer), buffer, 64);
  // 0x12 is the unimplemented opcode from the packet stream test. It ends the buffer before the
  // kRegA write, while the ring that called the buffer carries on to its marker.
  failing.Type3(0x12, {0});
  failing.Type0(kRegA, {0x44});
  RunWithMarker([&](Pm4Builder& p) { p.IndirectBuffer(buffer, failing.write_index()); });
  EXPECT_EQ(Register(kRegA), kSentinel);
  EXPECT_EQ(Errors("**** INDIRECT RINGBUFFER: Failed to execute packet."), 1);
  EXPECT_EQ(Errors(kPrimaryFailure), 0);
  EXPECT_EQ(Register(kMarker), 1u);

  // A buffer that calls itself ends at the nesting limit.
  Pm4Builder self(memory().TranslatePhysical(buffer), buffer, 64);
  self.Type0(kRegA, {0x55});
  // The length 5 covers the kRegA write of 2 dwords and this call of 3, so nested runs end here.
  // The run started from the ring has the full length, and it alone goes on to write kRegB.
  self.IndirectBuffer(buffer, 5);
  self.Type0(kRegB, {0x66});
  RunWithMarker([&](Pm4Builder& p) { p.IndirectBuffer(buffer, self.write_index()); });
  EXPECT_EQ(Errors("nested deeper than 2 levels"), 1);
  // The deepest buffer stopped at the refused call; the others ran on.
  EXPECT_EQ(Errors("**** INDIRECT RINGBUFFER: Failed to execute packet."), 1);
  EXPECT_EQ(Register(kRegA), 0x55u);
  EXPECT_EQ(Register(kRegB), 0x66u);
  EXPECT_EQ(Register(kMarker), 1u);

  // Trace playback's entry runs a buffer the same way.
  SetRegisters({kRegA, kRegB, kRegC}, kSentinel);
  Pm4Builder playback(memory().TranslatePhysical(buffer), buffer, 64);
  playback.Type0(kRegA, {0x77});
  playback.IndirectBuffer(inner, inner_pm4.write_index());
  // Runs the buffer directly on the worker without touching the ring or its write pointer. That is
  // why the registers were reset by hand and no Run() is needed.
  cp().RunOnWorker([&] { cp().ExecutePacket(buffer, playback.write_index()); });
  EXPECT_EQ(Register(kRegA), 0x77u);
  EXPECT_EQ(Register(kRegC), 0x33u);
}

// A batch's limits: past its dwords of indirect buffers it starts no more
// of them, past its draws or their vertices it draws no more; one error
// each, the rest of the stream runs, and the next batch starts afresh. The
// defaults leave draws alone and cut indirect buffers at 2^28 dwords.
TEST_F(Pm4Execution, ABatchStopsAtItsLimits) {
  using Limits = qel::graphics::CommandProcessor::BatchLimits;
  EXPECT_EQ(Limits{}.indirect_buffer_dwords, std::uint64_t(1) << 28);
  EXPECT_EQ(Limits{}.draws, UINT64_MAX);
  EXPECT_EQ(Limits{}.draw_vertices, UINT64_MAX);
  // Three buffers of two dwords, each writing a register of its own.
  std::uint32_t buffers[3];
  const std::uint32_t registers[3] = {kRegA, kRegB, kRegC};
  for (std::uint32_t i = 0; i < 3; ++i) {
    buffers[i] = scratch_ + 0x2000 + 0x100 * i;
    Pm4Builder buffer(memory().TranslatePhysical(buffers[i]), buffers[i], 64);
    // One value makes a two-dword packet. The buffers write 0x11, 0x22 and 0x33 to registers of
    // their own, so the registers show which buffers ran.
    buffer.Type0(registers[i], {0x11 * (i + 1)});
  }
  auto draw = [](Pm4Builder& p, std::uint32_t vertices) {
    pm4::DrawInitiator initiator;
    initiator.primitive_type = 4;
    initiator.source_select = 2;
    initiator.index_count = vertices;
    p.DrawIndx(initiator);
  };
  struct Row {
    const char* name;
    Limits limits;
    std::function<void(Pm4Builder&)> build;
    // The number of buffers, counted from the first, whose register must hold its value. The rest
    // must keep the sentinel.
    std::uint32_t buffers_run;
    std::vector<std::uint32_t> drawn;
    const char* error;
  };
  const Row rows[] = {
      {"four dwords of buffers", {.indirect_buffer_dwords = 4},
       [&](Pm4Builder& p) {
         // Two buffers use up the 4 dwords exactly, which is allowed, and the third would make 6.
         // The one-dword buffer after it is refused too, without a second error line.
         for (std::uint32_t buffer : buffers) p.IndirectBuffer(buffer, 2);
         p.IndirectBuffer(buffers[0], 1);
       },
       2, {}, "would pass the batch's 4 dwords of indirect buffers"},
      {"two draws", {.draws = 2},
       [&](Pm4Builder& p) {
         draw(p, 6);
         draw(p, 3);
         draw(p, 3);
         // The draw limit does not affect indirect buffers, so this one still runs after the third
         // draw was refused.
         p.IndirectBuffer(buffers[0], 2);
       },
       1, {6, 3}, "would pass the batch's 2 draws"},
      {"nine vertices, and a smaller draw after the cut", {.draw_vertices = 9},
       [&](Pm4Builder& p) {
         // The first draw uses 6 of 9 vertices and the second would make 12, so it is refused. The
         // last would fit, 6 + 3 = 9, but once a draw has been cut no further one is drawn in that
         // batch.
         draw(p, 6);
         draw(p, 6);
         draw(p, 3);
       },
       0, {6}, "the draw of 6 vertices would pass the batch's 9 vertices of draws"},
      {"draws inside indirect buffers count", {.draws = 1},
       [&](Pm4Builder& p) {
         const std::uint32_t address = scratch_ + 0x3000;
         Pm4Builder buffer(memory().TranslatePhysical(address), address, 64);
         draw(buffer, 3);
         draw(buffer, 3);
         p.IndirectBuffer(address, buffer.write_index());
       },
       0, {3}, "would pass the batch's 1 draws"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cp().RunOnWorker([&] { cp().set_batch_limits(row.limits); });
    // The same stream runs twice under the same limits. If the totals or the reported-once state
    // carried over, the second batch would draw less or log no error.
    for (int batch = 0; batch < 2; ++batch) {
      SCOPED_TRACE(batch ? "the next batch" : "the first batch");
      RunWithMarker(row.build);
      EXPECT_EQ(Register(kMarker), 1u);
      for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Register(registers[i]), i < row.buffers_run ? 0x11 * (i + 1) : kSentinel) << i;
      }
      std::vector<std::uint32_t> drawn;
      for (const auto& d : cp().draws()) drawn.push_back(d.index_count);
      EXPECT_EQ(drawn, row.drawn);
      EXPECT_EQ(Errors(row.error), 1);
      EXPECT_EQ(Errors(kPrimaryFailure), 0);
    }
  }
  // Passing an empty value restores the default limits.
  cp().RunOnWorker([&] { cp().set_batch_limits({}); });
}

TEST_F(Pm4Execution, Swaps) {
  const std::uint32_t counter = cp().counter();
  // The two zero dwords at the end make the packet longer than its four required fields, and a
  // swap must accept that.
  RunWithMarker([](Pm4Builder& p) { p.Swap(0x1E000000, 1280, 720, std::array<std::uint32_t, 2>{}); });
  using Swap = qel::test::RecordingCommandProcessor::Swap;
  EXPECT_EQ(cp().swaps(), (std::vector<Swap>{{0x1E000000, 1280, 720}}));
  EXPECT_EQ(cp().counter(), counter + 1);
  EXPECT_EQ(Register(kMarker), 1u);

  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> build;
    const char* error;
  };
  const Row rows[] = {
      // Even with every bin selected.
      {"a predicated swap", [](Pm4Builder& p) { p.Predicated().Swap(0x1000, 64, 64); }, nullptr},
      {"a swap of 3 body dwords",
       [](Pm4Builder& p) { p.Type3(pm4::kSwap, {0x53574150, 0x1000, 64}); },
       "PM4_PL_SWAP: Packet too small (3 body dwords, at least 4 needed)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunWithMarker(row.build);
    EXPECT_TRUE(cp().swaps().empty());
    // Neither packet may count as a frame, so the counter stays where the one valid swap left it.
    EXPECT_EQ(cp().counter(), counter + 1);
    EXPECT_EQ(Register(kMarker), 1u);
    if (row.error) {
      EXPECT_EQ(Errors(row.error), 1);
    }
  }
}

TEST_F(Pm4Execution, AFrameTraceRecordsTheFrameBetweenTwoSwaps) {
  qel::test::TempDir folder;
  cp().RequestFrameTrace(folder.path());
  const std::uint32_t counter = cp().counter();
  // This batch's marker write follows the swap, so it already falls inside the trace and is its
  // first recorded packet.
  RunWithMarker([](Pm4Builder& p) { p.Swap(0x1000, 64, 64); });
  // Opened after the first swap, named for the frame counter before it.
  const std::filesystem::path path =
      folder.path() / ("00000000_" + std::to_string(counter) + ".qtr");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(cp().trace_state(), CommandProcessor::TraceState::kSingleFrame);

  Pm4Builder pm4 = Stream();
  pm4.Type0(kRegA, {0x1234});
  // Has to be taken immediately before the swap is added, because the builder's address moves with
  // every dword. It is compared with the last packet start in the trace.
  const std::uint32_t swap_address = pm4.guest_address();
  pm4.Swap(0x1000, 64, 64);
  // Comes after the closing swap in the same batch, so the trace must end at the swap and not at
  // the end of the batch.
  pm4.Type0(kRegB, {1});
  Run(pm4);
  EXPECT_EQ(cp().trace_state(), CommandProcessor::TraceState::kDisabled);

  const qel::test::TraceFile trace = qel::test::ReadTraceFile(path);
  ASSERT_TRUE(trace.ok) << trace.error;
  std::vector<std::uint32_t> packet_starts;
  int swap_events = 0;
  bool after_swap_event = false;
  for (const auto& record : trace.records) {
    if (record.type == static_cast<std::uint32_t>(TraceCommandType::kPacketStart)) {
      // Records are read in file order, so any packet start that follows the swap event lies
      // outside the frame.
      EXPECT_FALSE(after_swap_event) << "a packet recorded after the closing swap";
      packet_starts.push_back(record.Word(4));
    }
    if (record.type == static_cast<std::uint32_t>(TraceCommandType::kEvent)) {
      ++swap_events;
      after_swap_event = true;
    }
  }
  // The first batch's marker, the type-0 packet and the second swap; the
  // packets after that swap are outside.
  ASSERT_GE(packet_starts.size(), 2u);
  // The closing swap is recorded as a packet before its event ends the trace, which makes it the
  // last packet start.
  EXPECT_EQ(packet_starts.back(), swap_address);
  EXPECT_EQ(swap_events, 1);
}

}  // namespace
