// The XMA decoder: its register window reached by real guest loads and
// stores (moves into the window that fault into the handler), kicks with the
// decoder's floating-point state, the worker with pause and shutdown, the
// context array and FFmpeg's log routing. Contexts use a recording codec.

#include "qel/audio/xma_decoder.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/xma_frame_decoder.h"
#include "qel/audio/xma_context_data.h"
#include "qel/audio/xma_register_file.h"
#include "qel/core/bit_stream.h"
#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/xma_stream_writer.h"

namespace {

using qel::audio::XmaDecoder;

struct KickLog {
  std::mutex mutex;
  std::vector<int> contexts;     // guarded by mutex
  std::vector<unsigned> mxcsr;   // guarded by mutex
  std::atomic<int> failing_context{-1};  // whose frames never decode
};

class RecordingCodec final : public qel::audio::XmaFrameDecoder {
 public:
  RecordingCodec(KickLog* log, int context) : log_(log), context_(context) {}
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
    std::lock_guard lock(log_->mutex);
    log_->contexts.push_back(context_);
    log_->mxcsr.push_back(_mm_getcsr());
    pending_ = true;
    return 0;
  }
  int ReceiveFrame(float* const planes[2]) override {
    if (!pending_) return AVERROR(EAGAIN);
    pending_ = false;
    if (context_ == log_->failing_context.load()) return AVERROR_INVALIDDATA;
    for (int c = 0; c < channels_; ++c) std::fill(planes[c], planes[c] + 512, 0.25f);
    return 0;
  }

 private:
  KickLog* log_;
  int context_;
  int rate_ = 0;
  int channels_ = 0;
  bool pending_ = false;
};

// A guest load and store: plain 32-bit moves on the guest's big-endian word.
std::uint32_t GuestLoad32(std::uint8_t* host) {
  std::uint32_t value;
  asm volatile("movl (%%rcx), %%eax" : "=a"(value) : "c"(host) : "memory");
  return qel::ByteSwap(value);
}
void GuestStore32(std::uint8_t* host, std::uint32_t value) {
  asm volatile("movl %%eax, (%%rcx)" : : "a"(qel::ByteSwap(value)), "c"(host) : "memory");
}

class XmaDecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    auto counter = std::make_shared<int>(0);
    decoder_ = std::make_unique<XmaDecoder>(
        guest_.runtime().function_dispatcher(), [this, counter] {
          return std::make_unique<RecordingCodec>(&log_, (*counter)++);
        });
    ASSERT_EQ(decoder_->Setup(guest_.kernel_state()), 0u);
  }
  void TearDown() override {
    if (decoder_) decoder_->Shutdown();
  }

  std::uint8_t* Window(std::uint32_t index) {
    return memory().TranslateVirtual(qel::audio::kXmaRegisterWindowBase + 4 * index);
  }
  qel::memory::Memory& memory() { return guest_.memory(); }
  std::uint32_t Physical(const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t address = memory().SystemHeapAlloc(
        static_cast<std::uint32_t>(bytes.size()), 256, qel::memory::kSystemHeapPhysical);
    std::copy(bytes.begin(), bytes.end(), memory().TranslateVirtual(address));
    return memory().GetPhysicalAddress(address);
  }
  // Gives the context a one-frame ring over a short mono stream.
  void Prepare(std::uint32_t context_ptr) {
    qel::test::XmaStreamWriter writer(1, 48000);
    for (std::uint32_t i = 0; i < 4; ++i) writer.AddFrame(i);
    qel::audio::XMA_CONTEXT_DATA data = qel::audio::XMA_CONTEXT_DATA::FromWords({});
    data.input_buffer_0_address = Physical(writer.Packets());
    data.input_buffer_0_packet_count = 1;
    data.input_buffer_0_valid = 1;
    data.output_buffer_address = Physical(std::vector<std::uint8_t>(1024));
    data.output_buffer_block_count = 4;
    data.output_buffer_valid = 1;
    data.sample_rate_index = 3;
    data.Store(memory().TranslateVirtual(context_ptr));
  }
  std::vector<int> Kicked() {
    std::lock_guard lock(log_.mutex);
    return log_.contexts;
  }
  std::size_t FramesSentFor(int context) {
    const std::vector<int> kicked = Kicked();
    return static_cast<std::size_t>(std::count(kicked.begin(), kicked.end(), context));
  }
  // Stores the record as the guest does while the worker runs: word by word.
  void StoreRecordWords(std::uint32_t context_ptr, const qel::audio::XMA_CONTEXT_DATA& data) {
    std::uint8_t* record = memory().TranslateVirtual(context_ptr);
    const auto words = data.words();
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(record + 4 * i))
          .store(qel::ByteSwap(words[i]), std::memory_order_relaxed);
    }
  }

  qel::test::GuestRuntime guest_;
  KickLog log_;
  std::unique_ptr<XmaDecoder> decoder_;
};

TEST_F(XmaDecoderTest, CurrentContextIndexCountsRoundTheContexts) {
  EXPECT_EQ(GuestLoad32(Window(qel::audio::XmaRegister::CurrentContextIndex)), 1u);
  EXPECT_EQ(decoder_->register_value(qel::audio::XmaRegister::NextContextIndex), 2u);
  std::uint32_t last = 0;
  for (int i = 1; i < 320; ++i) last = GuestLoad32(Window(qel::audio::XmaRegister::CurrentContextIndex));
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(GuestLoad32(Window(qel::audio::XmaRegister::CurrentContextIndex)), 1u);
  EXPECT_EQ(GuestLoad32(Window(qel::audio::XmaRegister::ContextArrayAddress)),
            memory().GetPhysicalAddress(decoder_->context_array_first()));
}

TEST_F(XmaDecoderTest, StoresReachTheirRegistersAndZeroActsOnNoContext) {
  GuestStore32(memory().TranslateVirtual(0x7FEAFFFC), 0xA1B2C3D4);
  EXPECT_EQ(decoder_->register_value(0x3FFF), 0xA1B2C3D4u);

  const std::uint32_t context = decoder_->AllocateContext();
  ASSERT_EQ(context, decoder_->context_array_first());
  Prepare(context);
  decoder_->Pause();
  for (std::uint32_t group : {qel::audio::XmaRegister::Context0Kick,
                              qel::audio::XmaRegister::Context0Lock,
                              qel::audio::XmaRegister::Context0Clear}) {
    SCOPED_TRACE(group);
    decoder_->WriteRegister(4 * group, 0);  // something to overwrite
    GuestStore32(Window(group), 0);
    EXPECT_EQ(decoder_->register_value(group), 0u);
  }
  EXPECT_TRUE(Kicked().empty());
  // The record was not cleared either.
  EXPECT_EQ(qel::audio::XMA_CONTEXT_DATA::Load(memory().TranslateVirtual(context)).input_buffer_0_valid,
            1u);
  decoder_->Resume();
}

TEST_F(XmaDecoderTest, AKickDecodesItsContextsInBitOrderUnderTheDecodersControlState) {
  std::uint32_t contexts[96];
  for (std::uint32_t& context : contexts) context = decoder_->AllocateContext();
  Prepare(contexts[64]);
  Prepare(contexts[95]);
  // The worker must not take the contexts between a kick's enable and work.
  decoder_->Pause();
  const unsigned caller = _mm_getcsr();
  const unsigned guest_state = 0x1F80 | 0x8000 | 0x0040 | 0x4000;  // FTZ, DAZ, round up
  _mm_setcsr(guest_state);
  GuestStore32(Window(qel::audio::XmaRegister::Context0Kick + 2), 0x80000001);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(caller);
  decoder_->Resume();

  EXPECT_EQ(Kicked(), (std::vector<int>{64, 95}));
  std::lock_guard lock(log_.mutex);
  for (unsigned seen : log_.mxcsr) EXPECT_EQ(seen & ~0x3Fu, 0x1F80u) << std::hex << seen;
  EXPECT_EQ(after & ~0x3Fu, guest_state);
}

TEST_F(XmaDecoderTest, TheWorkerGoesOnWithAContextTheGuestKicked) {
  qel::test::ScopedSetting frame_assembly("xma_use_old_decoder", "false");
  const std::uint32_t context = decoder_->AllocateContext();
  Prepare(context);
  GuestStore32(Window(qel::audio::XmaRegister::Context0Kick), 1);
  ASSERT_EQ(Kicked().size(), 1u);
  // The one-frame ring is full; the guest empties it without a kick.
  std::uint8_t* record = memory().TranslateVirtual(context);
  qel::audio::XMA_CONTEXT_DATA data = qel::audio::XMA_CONTEXT_DATA::Load(record);
  EXPECT_EQ(data.output_buffer_valid, 0u);
  data.output_buffer_valid = 1;
  data.output_buffer_read_offset = data.output_buffer_write_offset;
  // As the guest does it while the worker runs: word by word.
  const auto words = data.words();
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(record + 4 * i))
        .store(qel::ByteSwap(words[i]), std::memory_order_relaxed);
  }
  EXPECT_TRUE(qel::test::PollUntil([&] { return Kicked().size() == 2; }));
  // The worker stops before the setting goes back to the old decoder, which
  // writes whole records while the test's stores are still unordered with it.
  decoder_->Shutdown();
}

TEST_F(XmaDecoderTest, TheWorkerGivesBackACorruptContextsBufferAndServesTheOthers) {
  qel::test::ScopedSetting frame_assembly("xma_use_old_decoder", "false");
  qel::test::LogCapture log;
  const std::uint32_t corrupt = decoder_->AllocateContext();
  const std::uint32_t valid = decoder_->AllocateContext();
  const int corrupt_id = decoder_->GetContextId(corrupt);
  const int valid_id = decoder_->GetContextId(valid);
  log_.failing_context = corrupt_id;

  // One packet whose header counts 63 frames (metadata 1) while its fourth
  // frame runs on past its end, and whose frames do not decode: the
  // worker's pass used to go round the packet's frames for ever.
  std::vector<std::uint8_t> packet(2048, 0);
  {
    qel::stream::BitStream bits(packet.data(), packet.size() * 8);
    bits.Write(63, 6);
    bits.Write(0, 15);
    bits.Write(1, 3);
    bits.Write(0, 8);
    for (std::uint32_t length : {67u, 1240u, 84u, 32732u}) {
      bits.Write(length, 15);
      bits.Advance(length - 16);
      bits.Write(1, 1);
    }
  }
  qel::audio::XMA_CONTEXT_DATA data = qel::audio::XMA_CONTEXT_DATA::FromWords({});
  data.input_buffer_0_address = Physical(packet);
  data.input_buffer_0_packet_count = 1;
  data.input_buffer_0_valid = 1;
  data.output_buffer_address = Physical(std::vector<std::uint8_t>(31 * 256));
  data.output_buffer_block_count = 31;
  data.sample_rate_index = 3;
  data.Store(memory().TranslateVirtual(corrupt));
  // Kicked without room in its output, the context stays enabled for the
  // worker.
  GuestStore32(Window(qel::audio::XmaRegister::Context0Kick), 1u << corrupt_id);
  Prepare(valid);
  GuestStore32(Window(qel::audio::XmaRegister::Context0Kick), 1u << valid_id);
  ASSERT_EQ(FramesSentFor(valid_id), 1u);

  // The guest gives the corrupt context its output, and empties the other's
  // full ring, without a kick: the worker takes both.
  data.output_buffer_valid = 1;
  StoreRecordWords(corrupt, data);
  qel::audio::XMA_CONTEXT_DATA other =
      qel::audio::XMA_CONTEXT_DATA::Load(memory().TranslateVirtual(valid));
  other.output_buffer_valid = 1;
  other.output_buffer_read_offset = other.output_buffer_write_offset;
  StoreRecordWords(valid, other);

  EXPECT_TRUE(qel::test::PollUntil([&] {
    return qel::audio::XMA_CONTEXT_DATA::Load(memory().TranslateVirtual(corrupt))
               .input_buffer_0_valid == 0;
  }));
  EXPECT_EQ(log.Count(spdlog::level::err, "runs to the end of packet 0, which counts 63 frames",
                      "apu"),
            1);
  EXPECT_EQ(FramesSentFor(corrupt_id), 3u);
  EXPECT_TRUE(qel::test::PollUntil([&] { return FramesSentFor(valid_id) == 2; }));
  // Before the setting goes back to the old decoder (see above).
  decoder_->Shutdown();
}

TEST_F(XmaDecoderTest, ShutdownEndsAPausedWorkerAndFreesTheArray) {
  decoder_->Pause();
  EXPECT_TRUE(decoder_->paused());
  qel::test::LogCapture log;
  decoder_->Shutdown();
  EXPECT_FALSE(log.Contains("did not exit"));
  EXPECT_EQ(decoder_->context_array_first(), 0u);
  EXPECT_FALSE(decoder_->paused());
  decoder_->Shutdown();
}

TEST_F(XmaDecoderTest, AddressesOutsideTheArrayReachNoContext) {
  const std::uint32_t first = decoder_->context_array_first();
  ASSERT_EQ(decoder_->AllocateContext(), first);
  for (std::uint32_t outside : {first - 64, first - 1, first + 0x5000, 0u}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(decoder_->GetContextId(outside), -1);
    EXPECT_FALSE(decoder_->BlockOnContext(outside, true));
    decoder_->ReleaseContext(outside);
  }
  EXPECT_EQ(decoder_->GetContextId(first + 63), 0);
  EXPECT_EQ(decoder_->GetContextId(first + 0x4FFF), 319);
  // Context 0 is still taken.
  EXPECT_EQ(decoder_->AllocateContext(), first + 64);
  EXPECT_TRUE(decoder_->BlockOnContext(first, true));
}

TEST_F(XmaDecoderTest, FfmpegLinesGoToTheApuLogByLevel) {
  struct Case {
    const char* verbose;
    int level;
    spdlog::level::level_enum logged;
    int count;
  } cases[] = {
      {"false", AV_LOG_INFO, spdlog::level::info, 0},
      {"false", AV_LOG_WARNING, spdlog::level::warn, 1},
      {"false", AV_LOG_ERROR, spdlog::level::err, 1},
      {"false", AV_LOG_DEBUG, spdlog::level::debug, 0},
      {"true", AV_LOG_INFO, spdlog::level::info, 1},
      {"true", AV_LOG_DEBUG, spdlog::level::debug, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.verbose << " " << c.level);
    qel::test::ScopedSetting verbose("ffmpeg_verbose", c.verbose);
    qel::test::LogCapture log;
    av_log(nullptr, c.level, "line %d\n", 7);
    EXPECT_EQ(log.Count(c.logged, "ffmpeg: line 7\n", "apu"), c.count);
  }
}

}  // namespace
