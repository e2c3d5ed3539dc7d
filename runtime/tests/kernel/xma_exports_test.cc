// The kernel's XMA exports over a runtime with the no-output audio system
// and its real XMA decoder: contexts, records built and edited, and a
// written stream decoded by guest kicks into a guest ring, held to
// libavcodec's xma2.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/xma_context.h"
#include "audio/xma_frame_decoder.h"
#include "qel/audio/audio_system.h"
#include "qel/audio/nop/nop_audio_system.h"
#include "qel/audio/xma_context_data.h"
#include "qel/audio/xma_decoder.h"
#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/runtime.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/log_capture.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/xma_stream_writer.h"

namespace {

using qel::audio::XMA_CONTEXT_DATA;

// Each test calls one of the Start overloads before anything else, since the other helpers go
// through runtime_, which is null until then.
class XmaExportsTest : public testing::Test {
 protected:
  // Without audio the factory stays empty, which gives a runtime where the context exports find no
  // decoder.
  void Start(bool with_audio) {
    qel::RuntimeConfig::AudioFactory factory;
    if (with_audio) factory = &qel::audio::nop::NopAudioSystem::Create;
    Start(factory);
  }
  // The tests that need their own audio system come in here; the bool overload ends here as well.
  void Start(qel::RuntimeConfig::AudioFactory factory) {
    runtime_ = std::make_unique<qel::test::TitleRuntime>(title_, std::move(factory));
    ASSERT_TRUE(runtime_->ok());
  }
  qel::memory::Memory& memory() { return *runtime_->runtime().memory(); }
  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    return qel::test::CallGuestExport(memory(), name, args);
  }
  // The default flag gives memory without a physical address, which is enough for cells and init
  // records. Buffers that the decoder reads or writes have to ask for kSystemHeapPhysical, or the
  // exports refuse them.
  std::uint32_t Alloc(std::uint32_t size, std::uint32_t flags = qel::memory::kSystemHeapVirtual) {
    return memory().SystemHeapAlloc(size, 256, flags);
  }
  std::uint32_t Read32(std::uint32_t address) {
    return qel::LoadBigEndian<std::uint32_t>(memory().TranslateVirtual(address));
  }
  void Write32(std::uint32_t address, std::uint32_t value) {
    qel::StoreBigEndian<std::uint32_t>(memory().TranslateVirtual(address), value);
  }
  // This decodes a copy of the guest record. Changes to the copy reach the guest only through
  // Store.
  XMA_CONTEXT_DATA Record(std::uint32_t context) {
    return XMA_CONTEXT_DATA::Load(memory().TranslateVirtual(context));
  }
  // The export returns a status and puts the context's address in a guest cell, so the address has
  // to be read back from there.
  std::uint32_t CreateContext() {
    const std::uint32_t cell = Alloc(4);
    EXPECT_EQ(Call("XMACreateContext", {cell}), 0u);
    return Read32(cell);
  }
  // An initialisation record: 56 bytes, the words at `words` (offset, value).
  std::uint32_t Init(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> words) {
    const std::uint32_t init = Alloc(56);
    // Words the caller does not list must read as zero, because a zero address means "no buffer"
    // to the export.
    std::memset(memory().TranslateVirtual(init), 0, 56);
    for (const auto& [offset, value] : words) Write32(init + offset, value);
    return init;
  }

  // The runtime is built from title_, so title_ is declared first and therefore destroyed last.
  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> runtime_;
};

TEST_F(XmaExportsTest, WithoutADecoderCreateStoresZeroAndIsNotImplemented) {
  Start(false);
  const std::uint32_t cell = Alloc(4);
  // A nonzero value beforehand shows that the failing call itself stores the zero.
  Write32(cell, 0x12345678);
  EXPECT_EQ(Call("XMACreateContext", {cell}), 0xC0000002u);
  EXPECT_EQ(Read32(cell), 0u);
  // With no decoder there is no context to name, so the address here is arbitrary and the call
  // must fail before using it.
  EXPECT_EQ(Call("XMADisableContext", {0x40000000, 1}), 0x80000000u);
}

TEST_F(XmaExportsTest, AllContextsTakenGivesZeroAndNoMemory) {
  Start(true);
  std::uint32_t previous = 0;
  // The pool holds 320 contexts, and creating them in order gives addresses 64 bytes apart. The
  // first has no predecessor and is compared with itself.
  for (int i = 0; i < 320; ++i) {
    const std::uint32_t context = CreateContext();
    ASSERT_NE(context, 0u) << i;
    EXPECT_EQ(context, previous == 0 ? context : previous + 64);
    previous = context;
  }
  const std::uint32_t cell = Alloc(4);
  Write32(cell, 0x12345678);
  EXPECT_EQ(Call("XMACreateContext", {cell}), 0xC0000017u);
  EXPECT_EQ(Read32(cell), 0u);
  // A released context is handed out again.
  EXPECT_EQ(Call("XMAReleaseContext", {previous}), 0u);
  // The last context is the only free one, so the next create has to return exactly that address.
  EXPECT_EQ(CreateContext(), previous);
}

TEST_F(XmaExportsTest, InitializeBuildsTheRecordFromTheInitRecord) {
  Start(true);
  const std::uint32_t context = CreateContext();
  // 4096 bytes are 16 output blocks of 256, the count given at offset 0x18; the 2048-byte input is
  // one packet, the count at 0x0C.
  const std::uint32_t output = Alloc(4096, qel::memory::kSystemHeapPhysical);
  const std::uint32_t input = Alloc(2048, qel::memory::kSystemHeapPhysical);
  ASSERT_EQ(Call("XMAInitializeContext",
                 {context, Init({{0x08, input}, {0x0C, 1}, {0x14, output}, {0x18, 16},
                                 {0x20, 2}, {0x24, 1}, {0x28, 3}, {0x2C, 100}, {0x30, 200},
                                 {0x34, 0x02030100}})}),
            0u);
  const XMA_CONTEXT_DATA data = Record(context);
  // Only the second input buffer is in the init record, so the first keeps address 0 while the
  // second gets its physical address.
  EXPECT_EQ(data.input_buffer_0_address, 0u);
  EXPECT_EQ(data.input_buffer_1_address, memory().GetPhysicalAddress(input));
  EXPECT_EQ(data.input_buffer_1_packet_count, 1u);
  EXPECT_EQ(data.output_buffer_address, memory().GetPhysicalAddress(output));
  EXPECT_EQ(data.output_buffer_block_count, 16u);
  EXPECT_EQ(data.output_subframes_per_step, 2u);
  EXPECT_EQ(data.stereo, 1u);
  EXPECT_EQ(data.sample_rate_index, 3u);
  EXPECT_EQ(data.loop_start, 100u);
  EXPECT_EQ(data.loop_end, 200u);
  // The word at 0x34 packs three of these values, one byte each: 0x02030100 gives loop count 2,
  // last subframe 3 and first subframe 1.
  EXPECT_EQ(data.loop_count, 2u);
  EXPECT_EQ(data.loop_frame_last_subframe, 3u);
  EXPECT_EQ(data.loop_frame_first_subframe, 1u);
  // The three bits are summed, so a single comparison holds that initialising sets none of them.
  EXPECT_EQ(data.input_buffer_0_valid + data.input_buffer_1_valid + data.output_buffer_valid, 0u);

  // The guest sets the valid bits itself.
  EXPECT_EQ(Call("XMASetInputBuffer1Valid", {context}), 0u);
  EXPECT_EQ(Call("XMASetOutputBufferValid", {context}), 0u);
  EXPECT_EQ(Call("XMAIsInputBuffer1Valid", {context}), 1u);
  EXPECT_EQ(Call("XMAIsInputBuffer0Valid", {context}), 0u);
  EXPECT_EQ(Call("XMAIsOutputBufferValid", {context}), 1u);
  // The offset is not stored whole: 33 is accepted and reads back as 1.
  EXPECT_EQ(Call("XMASetOutputBufferReadOffset", {context, 33}), 0u);
  EXPECT_EQ(Call("XMAGetOutputBufferReadOffset", {context}), 1u);
  // The top six bits are dropped without an error: 0xFC000123 reads back as 0x123.
  EXPECT_EQ(Call("XMASetInputBufferReadOffset", {context, 0xFC000123}), 0u);
  EXPECT_EQ(Call("XMAGetInputBufferReadOffset", {context}), 0x123u);
}

TEST_F(XmaExportsTest, AnAddressWithoutAPhysicalOneIsRefusedWithTheRecordUnchanged) {
  Start(true);
  const std::uint32_t context = CreateContext();
  // This comes from the default virtual heap and so has no physical address. It is the bad
  // argument in each case below.
  const std::uint32_t virtual_buffer = Alloc(2048);
  const std::uint32_t output = Alloc(2048, qel::memory::kSystemHeapPhysical);
  ASSERT_EQ(Call("XMAInitializeContext", {context, Init({{0x14, output}, {0x18, 8}})}), 0u);
  // The context is first initialised successfully, so a refused call that cleared or half wrote
  // the record would show as a difference.
  const XMA_CONTEXT_DATA before = Record(context);
  // The input cases also pass a good output address, so only the buffer named in the expected line
  // can be the cause of the refusal.
  struct Case {
    const char* export_name;
    std::vector<std::uint64_t> args;
    const char* line;
  } cases[] = {
      {"XMAInitializeContext", {context, Init({{0x00, virtual_buffer}, {0x14, output}})},
       "XMAInitializeContext: Invalid input buffer 0 virtual address"},
      {"XMAInitializeContext", {context, Init({{0x08, virtual_buffer}, {0x14, output}})},
       "XMAInitializeContext: Invalid input buffer 1 virtual address"},
      {"XMAInitializeContext", {context, Init({{0x14, virtual_buffer}})},
       "XMAInitializeContext: Invalid output buffer virtual address"},
      {"XMASetInputBuffer0", {context, virtual_buffer, 1}, "XMASetInputBuffer0: Invalid buffer"},
      {"XMASetInputBuffer1", {context, virtual_buffer, 1}, "XMASetInputBuffer1: Invalid buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    qel::test::LogCapture log;
    std::uint32_t status = 0;
    // Call takes an initializer_list, which cannot be built from a vector at run time, so the two
    // argument counts are spelled out.
    if (c.args.size() == 2) {
      status = Call(c.export_name, {c.args[0], c.args[1]});
    } else {
      status = Call(c.export_name, {c.args[0], c.args[1], c.args[2]});
    }
    EXPECT_EQ(status, 0x80000000u);
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "krnl"), 1);
    // The whole record is compared word by word, so a partial update of any field fails.
    EXPECT_EQ(Record(context).words(), before.words());
  }
}

TEST_F(XmaExportsTest, BlockWhileInUseReturnsWithoutAWorkBuffer) {
  Start(true);
  const std::uint32_t context = CreateContext();
  XMA_CONTEXT_DATA data = Record(context);
  // The valid bits are set straight in the record and no kick follows, so nothing would ever clear
  // them. If the call waited for that, the test would hang.
  data.input_buffer_0_valid = 1;
  data.input_buffer_1_valid = 1;
  data.Store(memory().TranslateVirtual(context));
  EXPECT_EQ(Call("XMABlockWhileInUse", {context}), 0u);
  // Both values of the second argument succeed on an idle context;
  // DisablingWithAPollReportsABusyContext shows 0 failing on a busy one.
  EXPECT_EQ(Call("XMADisableContext", {context, 1}), 0u);
  EXPECT_EQ(Call("XMADisableContext", {context, 0}), 0u);
}

TEST_F(XmaExportsTest, GuestKicksFillTheRingWithTheReferenceSamples) {
  Start(true);
  constexpr int kFrames = 40;
  qel::test::XmaStreamWriter writer(2, 48000);
  for (std::uint32_t i = 0; i < kFrames; ++i) writer.AddFrame(i * 3 + 1, 15);
  const std::vector<std::uint8_t> packets = writer.Packets();
  // The reference decodes the same packets outside the runtime, and its planes are compared with
  // the ring's frames at the end.
  const auto reference = qel::test::XmaReferenceDecode(packets, 2, 48000);

  const std::uint32_t input =
      Alloc(static_cast<std::uint32_t>(packets.size()), qel::memory::kSystemHeapPhysical);
  std::memcpy(memory().TranslateVirtual(input), packets.data(), packets.size());
  // A stereo frame is 512 samples of two channels at two bytes, 2048 bytes or 8 blocks, so 24
  // blocks hold three. The ring must wrap many times to pass 40 frames.
  constexpr std::uint32_t kRingBlocks = 24;  // three stereo frames
  const std::uint32_t ring = Alloc(kRingBlocks * 256, qel::memory::kSystemHeapPhysical);
  const std::uint32_t context = CreateContext();
  ASSERT_EQ(Call("XMAInitializeContext",
                 {context, Init({{0x00, input},
                                 {0x04, static_cast<std::uint32_t>(packets.size() / 2048)},
                                 {0x14, ring},
                                 {0x18, kRingBlocks},
                                 {0x24, 1},
                                 {0x28, 3}})}),
            0u);
  ASSERT_EQ(Call("XMASetInputBuffer0Valid", {context}), 0u);

  std::vector<std::vector<std::uint8_t>> frames;
  // The limit on kicks turns a stalled decoder into a failed size check below instead of an
  // endless loop.
  for (int kick = 0; kick < 100 && frames.size() < kFrames - 2; ++kick) {
    const std::uint32_t read = Call("XMAGetOutputBufferReadOffset", {context});
    ASSERT_EQ(Call("XMASetOutputBufferValid", {context}), 0u);
    // The write offset is read straight after this call, so the test relies on the kick's decoding
    // being finished when it returns.
    ASSERT_EQ(Call("XMAEnableContext", {context}), 0u);
    // Equal offsets could mean a full or an empty ring, and the valid bit decides which. With read
    // 16 and write 8 the distance is (8 + 24 - 16) % 24 = 16 blocks, two frames; a full ring
    // counts as all 24.
    const std::uint32_t write = Call("XMAGetOutputBufferWriteOffset", {context});
    // A ring filled up to the read offset is no longer valid.
    const std::uint32_t blocks = Call("XMAIsOutputBufferValid", {context}) != 0
                                     ? (write + kRingBlocks - read) % kRingBlocks
                                     : kRingBlocks;
    for (std::uint32_t block = 0; block < blocks; block += 8) {
      // The start block wraps, but the frame copied from it does not need to: offsets move in
      // steps of 8 and 24 is a multiple of 8. From read 16, the frames start at blocks 16 and 0.
      const std::uint8_t* at =
          memory().TranslateVirtual(ring + ((read + block) % kRingBlocks) * 256);
      frames.emplace_back(at, at + 2048);
    }
    // Moving the read offset up to the write offset marks the copied blocks as consumed, which
    // gives the next kick room to write.
    ASSERT_EQ(Call("XMASetOutputBufferReadOffset", {context, write}), 0u);
  }
  ASSERT_GE(frames.size(), static_cast<std::size_t>(kFrames - 2));
  // The ring runs one frame behind the reference, so frame 1 is compared with reference samples 0
  // to 511. Frame 0 has no counterpart and is skipped.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const float* planes[2] = {reference[0].data() + (i - 1) * 512,
                              reference[1].data() + (i - 1) * 512};
    std::vector<std::uint8_t> expected(2048);
    // The reference goes through the decoder's own conversion to guest samples, so the bytes can
    // be compared exactly. This tests the decoding, not the conversion.
    qel::audio::XmaContext::ConvertFrame(planes, true, expected.data());
    ASSERT_EQ(frames[i], expected);
  }
}

}  // namespace

namespace {

// A codec whose first packet holds its context's lock until released.
struct Gate {
  // The mutex guards both flags, and the one condition variable serves both directions: the codec
  // reports that it has entered, the test that it may go on.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

// This stands in for the real decoder and yields no samples. Its only job is to stop a kick in the
// middle of a packet, so that the context stays busy as long as the test wants.
class BlockingCodec final : public qel::audio::XmaFrameDecoder {
 public:
  explicit BlockingCodec(Gate* gate) : gate_(gate) {}
  int Open(int rate, int channels) override {
    rate_ = rate;
    channels_ = channels;
    return 0;
  }
  bool is_open() const override { return rate_ != 0; }
  int sample_rate() const override { return rate_; }
  int channels() const override { return channels_; }
  void Flush() override {}
  int SendPacket(const std::uint8_t*, int) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    // Waiting gives up the mutex, so the test thread can see `entered` and later set `released`.
    // Checking the flag also covers spurious wakeups and a release that came first.
    gate_->changed.wait(lock, [this] { return gate_->released; });
    return 0;
  }
  int ReceiveFrame(float* const[2]) override { return -11; }

 private:
  Gate* gate_;
  int rate_ = 0;
  int channels_ = 0;
};

TEST_F(XmaExportsTest, DisablingWithAPollReportsABusyContext) {
  Gate gate;
  // The audio system is given a codec factory, which puts the blocking codec where the real one
  // would be; everything else in the path stays the runtime's own.
  Start([&gate](qel::runtime::FunctionDispatcher* dispatcher) {
    return std::make_unique<qel::audio::nop::NopAudioSystem>(
        dispatcher, [&gate] { return std::make_unique<BlockingCodec>(&gate); });
  });
  const std::uint32_t context = CreateContext();
  qel::test::XmaStreamWriter writer(1, 48000);
  for (std::uint32_t i = 0; i < 3; ++i) writer.AddFrame(i);
  const std::vector<std::uint8_t> packets = writer.Packets();
  const std::uint32_t input = Alloc(2048, qel::memory::kSystemHeapPhysical);
  // Only the first 2048 bytes are copied, matching the packet count of 1 in the init record.
  std::memcpy(memory().TranslateVirtual(input), packets.data(), 2048);
  const std::uint32_t ring = Alloc(4096, qel::memory::kSystemHeapPhysical);
  ASSERT_EQ(Call("XMAInitializeContext",
                 {context, Init({{0x00, input}, {0x04, 1}, {0x14, ring}, {0x18, 8}})}),
            0u);
  Call("XMASetInputBuffer0Valid", {context});
  Call("XMASetOutputBufferValid", {context});

  // A kick on another thread decodes and holds the context.
  std::thread kicker([&] { Call("XMAEnableContext", {context}); });
  {
    // The test goes on only once the kick is inside SendPacket, so the context is certainly held.
    // The time limit keeps a kick that never decodes from hanging it.
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  // With the decoder's array moved elsewhere the lock register reaches no
  // context, so only the poll answers: the context is busy.
  auto* audio = dynamic_cast<qel::audio::AudioSystem*>(runtime_->runtime().audio_system());
  // Registers are read by index but written by byte offset, hence the factor 4 below, and the
  // written value is in guest byte order, hence the swap.
  const std::uint32_t array = audio->xma_decoder()->register_value(0x600);
  audio->xma_decoder()->WriteRegister(0x600 * 4, qel::ByteSwap(array + 0x100000));
  // The kicker is released only further down, so this call has to answer without waiting. If it
  // blocked on the context, neither thread could go on.
  EXPECT_EQ(Call("XMADisableContext", {context, 0}), 0x80000000u);
  // The array address must be back before the last disable call, which has to reach the real
  // context again.
  audio->xma_decoder()->WriteRegister(0x600 * 4, qel::ByteSwap(array));
  {
    std::lock_guard lock(gate.mutex);
    // The flag changes under the mutex, so the codec cannot check it, miss the change and then
    // sleep through the notification.
    gate.released = true;
  }
  gate.changed.notify_all();
  kicker.join();
  // After the join no kick is running, and the same call that reported a busy context now
  // succeeds.
  EXPECT_EQ(Call("XMADisableContext", {context, 0}), 0u);
}

}  // namespace
