// The frame-assembly decoding of one XMA context over a fake codec (it
// records the frame packets it is given and answers each with a frame whose
// samples tell which it was): finding frames in written streams, filling
// the output ring subframe by subframe, loops, and merging the record back.

#include "audio/xma_context.h"

extern "C" {
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "qel/core/bit_stream.h"
#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/xma_stream_writer.h"

namespace {

using qel::audio::XMA_CONTEXT_DATA;
using qel::audio::XmaContext;

// Bytes in one ring block, which holds one subframe. A 512-sample frame of 16-bit PCM takes 1024
// bytes or 4 blocks in mono, and 2048 bytes or 8 blocks in stereo.
constexpr std::uint32_t kBlock = 256;
// Payload bits of a 2048-byte packet without its 4-byte header: 16352. Stream positions count
// these bits alone, while a record's offsets count all 16384 bits of a packet.
constexpr std::uint32_t kPayloadBits = 2044 * 8;

// The value tells frame, channel and sample apart: frame 1, channel 1, sample 5 gives 1541 /
// 32768. The largest is 8191 / 32768, so nothing reaches full scale. Frame numbers repeat after
// eight.
float Sample(int frame, int channel, int sample) {
  return static_cast<float>((frame % 8) * 1024 + channel * 512 + sample) / 32768.0f;
}

// Shared by a test and the decoders its context creates. Clearing `frames` between cases doesn't
// reset `frames_out`, so the sample values go on from the last frame delivered.
struct FakeLog {
  std::vector<std::vector<bool>> frames;  // the frame bits of each packet sent
  int frames_out = 0;
  // Runs inside SendPacket, in the middle of a pass, which lets a test write guest memory while
  // the context is working.
  std::function<void()> on_send;
  int receive_error = 0;  // what ReceiveFrame answers instead of a frame
};

// A frame packet's frame bits, without the last ("more frames") bit.
std::vector<bool> FrameBits(const std::uint8_t* data, int size) {
  // The zero bytes added at the end keep reads near the packet's tail inside the buffer.
  std::vector<std::uint8_t> bytes(data, data + size);
  bytes.resize(bytes.size() + 8, 0);
  qel::stream::BitStream bits(bytes.data(), bytes.size() * 8);
  // The top three bits of the first byte say how many bits to skip after that byte: with 5, the
  // frame begins at bit 13.
  const auto padding_start = static_cast<std::uint32_t>(bits.Read(3));
  bits.SetOffset(8 + padding_start);
  // Peek leaves the position on the length field, so those 15 bits become part of the result. The
  // length counts them too: a frame of length 64 gives 63 bits here, its last one being dropped.
  const auto length = static_cast<std::uint32_t>(bits.Peek(15));
  std::vector<bool> frame;
  for (std::uint32_t i = 0; i + 1 < length; ++i) frame.push_back(bits.Read(1) != 0);
  return frame;
}
std::vector<bool> FrameBits(const std::vector<std::uint8_t>& packet) {
  return FrameBits(packet.data(), static_cast<int>(packet.size()));
}

// Adds frames until the next one would begin in the last 14 bits of a
// packet's payload (its length straddles two packets); that frame's index.
std::size_t AddFramesUntilALengthStraddles(qel::test::XmaStreamWriter& writer) {
  std::uint32_t seed = 0;
  for (int tries = 0; tries < 20000; ++tries) {
    // A 15-bit length still fits when it starts at 16352 - 15 = 16337, so the positions wanted are
    // 16338 to 16351.
    const std::uint32_t at = writer.next_stream_bit() % kPayloadBits;
    if (at > kPayloadBits - 15 && writer.frame_count() > 0) break;
    const std::uint32_t before = writer.next_stream_bit() / kPayloadBits;
    // The seed advances even when the frame is taken back below, so a retry doesn't repeat the
    // same frame.
    writer.AddFrame(seed++);
    // Passed the boundary without landing in the window: try another frame.
    if (writer.next_stream_bit() / kPayloadBits != before &&
        writer.next_stream_bit() % kPayloadBits != 0) {
      // A frame that ends exactly on the boundary is kept, one that crosses it is removed. When
      // the seed reaches a multiple of 7 a silent frame goes in instead, so later tries start from
      // another bit.
      writer.PopFrame();
      if (seed % 7 == 0) writer.AddSilentFrame();
    }
  }
  // This frame doesn't exist yet: the caller adds it next, and it then begins in the window. The
  // tries are bounded, so callers assert the position first.
  return writer.frame_count();
}

// Follows libavcodec's send and receive pattern with one frame for each packet. A rate of 0 stands
// for not opened.
class FakeFrameDecoder final : public qel::audio::XmaFrameDecoder {
 public:
  explicit FakeFrameDecoder(FakeLog* log) : log_(log) {}
  int Open(int sample_rate, int channels) override {
    rate_ = sample_rate;
    channels_ = channels;
    return 0;
  }
  bool is_open() const override { return rate_ != 0; }
  int sample_rate() const override { return rate_; }
  int channels() const override { return channels_; }
  void Flush() override {}
  int SendPacket(const std::uint8_t* data, int size) override {
    // The packet is recorded before the hook runs, so a hook already finds it in the log.
    log_->frames.push_back(FrameBits(data, size));
    if (log_->on_send) log_->on_send();
    pending_ = true;
    return 0;
  }
  int ReceiveFrame(float* const planes[2]) override {
    // A second receive after one packet also ends up here, as a codec answers when it needs more
    // input.
    if (!pending_) return AVERROR(EAGAIN);
    // Cleared before the error check, so a packet reports its error once and the next receive
    // answers EAGAIN.
    pending_ = false;
    if (log_->receive_error != 0) return log_->receive_error;
    const int frame = log_->frames_out++;
    for (int c = 0; c < channels_; ++c) {
      for (int s = 0; s < 512; ++s) planes[c][s] = Sample(frame, c, s);
    }
    return 0;
  }

 private:
  FakeLog* log_;
  int rate_ = 0;
  int channels_ = 0;
  bool pending_ = false;
};

// Plays the guest's part around a real context: a test builds a record over placed packets, stores
// it in guest memory, calls Work and loads the record again to see what the pass wrote back.
class XmaContextTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    record_ = guest_->SystemHeapAlloc(64);
    ASSERT_EQ(context_.Setup(3, &guest_.memory(), record_), 0);
    context_.set_is_allocated(true);
    context_.Enable();
  }

  // Physical memory holding `bytes`; its physical address.
  std::uint32_t Place(const std::vector<std::uint8_t>& bytes) {
    // The record holds physical addresses, so the bytes are copied through the virtual address and
    // the physical one is returned.
    const std::uint32_t address = guest_->SystemHeapAlloc(
        static_cast<std::uint32_t>(bytes.size()), 256, qel::memory::kSystemHeapPhysical);
    std::memcpy(guest_->TranslateVirtual(address), bytes.data(), bytes.size());
    return guest_->GetPhysicalAddress(address);
  }
  // A record over `packets` (buffer 0) and a ring of `blocks` blocks.
  XMA_CONTEXT_DATA Record(const std::vector<std::uint8_t>& packets, bool stereo,
                          std::uint32_t blocks) {
    // With both ring offsets at 0 and the output marked valid, the ring counts as empty and all
    // `blocks` blocks are free. Buffer 1 stays invalid and the read offset is 0, so decoding
    // starts at the first frame of buffer 0.
    XMA_CONTEXT_DATA data = XMA_CONTEXT_DATA::FromWords({});
    data.input_buffer_0_address = Place(packets);
    data.input_buffer_0_packet_count = static_cast<std::uint32_t>(packets.size() / 2048);
    data.input_buffer_0_valid = 1;
    data.sample_rate_index = 3;
    data.stereo = stereo ? 1 : 0;
    data.output_buffer_block_count = blocks;
    // The 16 extra bytes keep the allocation from being empty when a case asks for a ring of no
    // blocks.
    data.output_buffer_address = Place(std::vector<std::uint8_t>(blocks * kBlock + 16, 0));
    data.output_buffer_valid = 1;
    data.output_subframes_per_step = 1;
    return data;
  }
  void Store(const XMA_CONTEXT_DATA& data) { data.Store(guest_->TranslateVirtual(record_)); }
  XMA_CONTEXT_DATA Load() { return XMA_CONTEXT_DATA::Load(guest_->TranslateVirtual(record_)); }
  std::vector<std::uint8_t> RecordBytes() {
    const std::uint8_t* at = guest_->TranslateVirtual(record_);
    return {at, at + 64};
  }
  std::vector<std::uint8_t> RingBlock(const XMA_CONTEXT_DATA& data, std::uint32_t block) {
    const std::uint8_t* at = guest_->TranslatePhysical(data.output_buffer_address) + block * kBlock;
    return {at, at + kBlock};
  }
  // Subframe `subframe` of the fake's frame number `frame`, as converted.
  static std::vector<std::uint8_t> Expected(int frame, std::uint32_t subframe, bool stereo) {
    std::vector<float> planes[2] = {std::vector<float>(512), std::vector<float>(512)};
    for (int c = 0; c < 2; ++c) {
      for (int s = 0; s < 512; ++s) planes[c][s] = Sample(frame, c, s);
    }
    const float* const inputs[2] = {planes[0].data(), planes[1].data()};
    std::vector<std::uint8_t> pcm(2048);
    // Uses the context's own conversion, so comparisons with the ring check which subframe landed
    // in which block and not the sample conversion itself. Mono fills only the first 1024 bytes,
    // so `subframe` must stay below 4 there and below 8 in stereo.
    XmaContext::ConvertFrame(inputs, stereo, pcm.data());
    return {pcm.begin() + subframe * kBlock, pcm.begin() + (subframe + 1) * kBlock};
  }

  static qel::test::XmaStreamWriter Stream(int channels, int frames) {
    qel::test::XmaStreamWriter writer(channels, 48000);
    for (int i = 0; i < frames; ++i) writer.AddFrame(static_cast<std::uint32_t>(i));
    return writer;
  }

  qel::test::ScopedSetting frame_assembly_{"xma_use_old_decoder", "false"};
  qel::test::GuestMemory guest_;
  FakeLog log_;
  // Declared after the log and the guest memory, so it is destroyed before them; its decoders keep
  // a pointer to the log.
  XmaContext context_{[this] { return std::make_unique<FakeFrameDecoder>(&log_); }};
  std::uint32_t record_ = 0;
};

TEST_F(XmaContextTest, WithoutRoomInAValidOutputBufferWorkDoesNothing) {
  struct Case {
    const char* what;
    bool valid;
    std::uint32_t blocks;
  } cases[] = {{"output buffer not valid", false, 8}, {"ring of no blocks", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMA_CONTEXT_DATA data = Record(Stream(1, 10).Packets(), false, c.blocks);
    data.output_buffer_valid = c.valid ? 1 : 0;
    Store(data);
    // Taken after Store, so the comparison covers the full 64 bytes: a pass that can't write must
    // not touch the input fields or any status either.
    const auto before = RecordBytes();
    EXPECT_FALSE(context_.Work());
    EXPECT_EQ(RecordBytes(), before);
    EXPECT_TRUE(log_.frames.empty());
  }
}

TEST_F(XmaContextTest, DecodingStartsAtTheFirstFrameForOffsetsBeforeIt) {
  // 300 frames are enough to reach a second packet, which the next assertion confirms.
  const qel::test::XmaStreamWriter writer = Stream(1, 300);
  const std::vector<std::uint8_t> packets = writer.Packets();
  ASSERT_GE(packets.size(), 2u * 2048);
  std::size_t first_in_packet_1 = 0;
  while (writer.FrameOffset(first_in_packet_1) < 16384) ++first_in_packet_1;
  // Both offsets fall inside a packet's 32-bit header, where no frame can begin: bit 0 of packet 0
  // and bit 10 of packet 1.
  struct Case {
    std::uint32_t read_offset;
    std::size_t frame;
  } cases[] = {{0, 0}, {16384 + 10, first_in_packet_1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_offset);
    log_.frames.clear();
    XMA_CONTEXT_DATA data = Record(packets, false, 4);
    data.input_buffer_read_offset = c.read_offset;
    // Four blocks written four at a time hold exactly one mono frame, so the pass sends one packet
    // and leaves the read offset at the following frame.
    data.output_subframes_per_step = 4;
    Store(data);
    EXPECT_TRUE(context_.Work());
    ASSERT_EQ(log_.frames.size(), 1u);
    EXPECT_EQ(log_.frames[0], FrameBits(writer.FramePacket(c.frame)));
    EXPECT_EQ(Load().input_buffer_read_offset, writer.FrameOffset(c.frame + 1));
  }
}

TEST_F(XmaContextTest, StepZeroWritesOneSubframeAtATimeUntilTheRingIsExactlyFull) {
  const qel::test::XmaStreamWriter writer = Stream(1, 10);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 8);
  data.output_subframes_per_step = 0;
  Store(data);
  EXPECT_TRUE(context_.Work());
  ASSERT_EQ(log_.frames.size(), 2u);
  for (std::uint32_t block = 0; block < 8; ++block) {
    // Mono frames take four blocks, so block 5 must hold subframe 1 of frame 1.
    EXPECT_EQ(RingBlock(data, block), Expected(static_cast<int>(block / 4), block % 4, false))
        << block;
  }
  const XMA_CONTEXT_DATA after = Load();
  // Eight blocks wrap the write offset back to 0, where it equals the read offset just as in an
  // empty ring. The cleared valid bit is what marks it as full.
  EXPECT_EQ(after.output_buffer_write_offset, 0u);
  EXPECT_EQ(after.output_buffer_valid, 0u);
  EXPECT_EQ(after.input_buffer_0_valid, 1u);
}

TEST_F(XmaContextTest, AStereoFrameIsEightBlocksWrittenTwoPerStep) {
  const qel::test::XmaStreamWriter writer = Stream(2, 10);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), true, 16);
  data.output_subframes_per_step = 2;
  // Two blocks go out in the first step, and the one block left is too small for another, so the
  // pass ends with the buffer still valid. The frame's other six blocks wait in the context for
  // the next pass.
  data.output_buffer_read_offset = 3;  // three free blocks
  Store(data);
  EXPECT_TRUE(context_.Work());
  XMA_CONTEXT_DATA after = Load();
  EXPECT_EQ(after.output_buffer_write_offset, 2u);
  EXPECT_EQ(after.output_buffer_valid, 1u);
  EXPECT_EQ(log_.frames.size(), 1u);

  // The guest took everything: the rest of the frame, then the next.
  after.output_buffer_read_offset = 0;
  Store(after);
  EXPECT_TRUE(context_.Work());
  ASSERT_EQ(log_.frames.size(), 2u);
  for (std::uint32_t block = 0; block < 14; ++block) {
    EXPECT_EQ(RingBlock(data, block), Expected(static_cast<int>(block / 8), block % 8, true))
        << block;
  }
  after = Load();
  EXPECT_EQ(after.output_buffer_write_offset, 0u);
  EXPECT_EQ(after.output_buffer_valid, 0u);
}

TEST_F(XmaContextTest, ALoopBackOutputsOnlyTheChosenSubframesOfTheLoopStartFrame) {
  const qel::test::XmaStreamWriter writer = Stream(1, 10);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 16);
  data.loop_count = 1;
  data.loop_start = writer.FrameOffset(0);
  data.loop_end = writer.FrameOffset(2);
  // Starting at the loop's end makes the first step the jump back to frame 0. Its subframes 1 and
  // 2 fill blocks 0 and 1, and frame 1 follows whole in blocks 2 to 5.
  data.input_buffer_read_offset = writer.FrameOffset(2);
  data.loop_frame_first_subframe = 1;
  data.loop_frame_last_subframe = 2;
  Store(data);
  EXPECT_TRUE(context_.Work());
  ASSERT_GE(log_.frames.size(), 2u);
  EXPECT_EQ(log_.frames[0], FrameBits(writer.FramePacket(0)));
  EXPECT_EQ(log_.frames[1], FrameBits(writer.FramePacket(1)));
  EXPECT_EQ(RingBlock(data, 0), Expected(0, 1, false));
  EXPECT_EQ(RingBlock(data, 1), Expected(0, 2, false));
  for (std::uint32_t s = 0; s < 4; ++s) EXPECT_EQ(RingBlock(data, 2 + s), Expected(1, s, false));
  // Looped once; past the loop end the stream goes on.
  EXPECT_EQ(Load().loop_count, 0u);
  EXPECT_EQ(log_.frames[2], FrameBits(writer.FramePacket(2)));
}

TEST_F(XmaContextTest, ALoopCountOf255NeverRunsOut) {
  const qel::test::XmaStreamWriter writer = Stream(1, 10);
  // 24 blocks hold six mono frames, which is three rounds of the two-frame loop, so the full ring
  // ends the pass.
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 24);
  data.loop_count = 255;
  data.loop_start = writer.FrameOffset(0);
  data.loop_end = writer.FrameOffset(2);
  data.loop_frame_last_subframe = 3;  // the whole loop-start frame
  data.output_subframes_per_step = 4;
  Store(data);
  EXPECT_TRUE(context_.Work());
  ASSERT_EQ(log_.frames.size(), 6u);
  for (std::size_t i = 0; i < log_.frames.size(); ++i) {
    EXPECT_EQ(log_.frames[i], FrameBits(writer.FramePacket(i % 2))) << i;
  }
  EXPECT_EQ(Load().loop_count, 255u);
}

TEST_F(XmaContextTest, AFrameLengthThatStraddlesTwoPacketsIsAssembled) {
  qel::test::XmaStreamWriter writer(1, 48000);
  const std::size_t straddling = AddFramesUntilALengthStraddles(writer);
  // The length field must really be split: from position 16345, for instance, 7 of its bits lie in
  // this packet and 8 in the next.
  ASSERT_GT(writer.next_stream_bit() % kPayloadBits, kPayloadBits - 15);
  // This is the straddling frame. The one after it gives the offset where the read position has to
  // stop.
  writer.AddFrame(7001);
  writer.AddFrame(7002);

  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 4);
  data.input_buffer_read_offset = writer.FrameOffset(straddling);
  data.output_subframes_per_step = 4;
  Store(data);
  EXPECT_TRUE(context_.Work());
  ASSERT_EQ(log_.frames.size(), 1u);
  EXPECT_EQ(log_.frames[0], FrameBits(writer.FramePacket(straddling)));
  EXPECT_EQ(Load().input_buffer_read_offset, writer.FrameOffset(straddling + 1));
}

TEST_F(XmaContextTest, AMissingNextPacketStopsWithStatus4UntilTheGuestActs) {
  const qel::test::XmaStreamWriter writer = Stream(1, 300);
  std::vector<std::uint8_t> packets = writer.Packets();
  // The last frame that begins in packet 0, whose length is whole there.
  std::size_t frame = 0;
  while (writer.FrameOffset(frame + 1) < 16384) ++frame;
  // The length can be read in full but the frame's body runs into packet 1, which is then cut off.
  // So the context knows how much is missing and has nowhere to get it.
  ASSERT_LE(writer.FrameOffset(frame) + 15, 16384u);
  ASSERT_GT(writer.FrameOffset(frame) + writer.frame_bits(frame), 16384u);
  packets.resize(2048);

  XMA_CONTEXT_DATA data = Record(packets, false, 8);
  data.input_buffer_read_offset = writer.FrameOffset(frame);
  Store(data);
  // Waiting must be repeatable: each pass leaves the offset and the valid bit as they were, so the
  // frame can still be finished once the guest supplies more input.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_TRUE(context_.Work());
    const XMA_CONTEXT_DATA after = Load();
    EXPECT_EQ(after.decoder_status, qel::audio::kXmaStatusWaitingForInput);
    EXPECT_EQ(after.input_buffer_read_offset, writer.FrameOffset(frame));
    EXPECT_EQ(after.input_buffer_0_valid, 1u);
  }
  EXPECT_TRUE(log_.frames.empty());
}

TEST_F(XmaContextTest, AValidBitTheGuestSetsDuringAPassSurvivesIt) {
  const qel::test::XmaStreamWriter writer = Stream(1, 3);
  // Three mono frames need 12 of the 31 blocks, so the pass ends for lack of input and not of
  // room.
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 31);
  Store(data);
  std::uint8_t* word0 = guest_->TranslateVirtual(record_);
  // Sets input_buffer_1_valid in guest memory after the pass has begun. Writing back word 0 as it
  // was loaded would wipe the bit, so the pass has to merge its own changes into the current word.
  log_.on_send = [&] {
    qel::StoreBigEndian<std::uint32_t>(word0,
                                       qel::LoadBigEndian<std::uint32_t>(word0) | (1u << 21));
  };
  EXPECT_TRUE(context_.Work());
  const XMA_CONTEXT_DATA after = Load();
  EXPECT_EQ(log_.frames.size(), 3u);
  EXPECT_EQ(after.input_buffer_1_valid, 1u);
  // Buffer 0 ran out and the decoder cleared its bit.
  EXPECT_EQ(after.input_buffer_0_valid, 0u);
}

}  // namespace

namespace {

// The old frame decoder, the default.
class XmaOldDecoderTest : public XmaContextTest {
 protected:
  // Runs one pass as a kick does.
  bool Kick() {
    // A pass of this decoder leaves the context disabled, so it has to be enabled again before
    // each one.
    context_.Enable();
    return context_.Work();
  }
  // As a member of the derived class it is constructed after the base's setting and destroyed
  // before it, so "true" is in force during SetUp and the test body.
  qel::test::ScopedSetting old_decoder_{"xma_use_old_decoder", "true"};
};

TEST_F(XmaOldDecoderTest, APassWritesWholeFramesOnlyAndDisablesTheContext) {
  const qel::test::XmaStreamWriter writer = Stream(2, 20);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), true, 16);
  data.output_buffer_read_offset = 8;  // room for one stereo frame
  Store(data);
  EXPECT_TRUE(Kick());
  EXPECT_FALSE(context_.is_enabled());
  ASSERT_EQ(log_.frames.size(), 1u);
  EXPECT_EQ(log_.frames[0], FrameBits(writer.FramePacket(0)));
  for (std::uint32_t block = 0; block < 8; ++block) {
    EXPECT_EQ(RingBlock(data, block), Expected(0, block, true)) << block;
  }
  XMA_CONTEXT_DATA after = Load();
  EXPECT_EQ(after.output_buffer_write_offset, 8u);
  // The ring is full now.
  EXPECT_EQ(after.output_buffer_valid, 0u);
  EXPECT_EQ(after.input_buffer_read_offset, writer.FrameOffset(1));

  // Seven free blocks hold no frame.
  after.output_buffer_valid = 1;
  after.output_buffer_read_offset = 15;
  Store(after);
  EXPECT_TRUE(Kick());
  EXPECT_EQ(log_.frames.size(), 1u);
  EXPECT_EQ(Load().input_buffer_read_offset, writer.FrameOffset(1));
}

TEST_F(XmaOldDecoderTest, AFrameLengthCutByAPacketEndIsAssembledFromTheNextPacket) {
  qel::test::XmaStreamWriter writer(1, 48000);
  const std::size_t cut = AddFramesUntilALengthStraddles(writer);
  ASSERT_GT(writer.next_stream_bit() % kPayloadBits, kPayloadBits - 15);
  for (std::uint32_t i = 0; i < 4; ++i) writer.AddFrame(7001 + i);

  // Eight blocks are room for two mono frames, so the pass must also find the frame after the
  // split one at the right bit.
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 8);
  data.input_buffer_read_offset = writer.FrameOffset(cut);
  Store(data);
  EXPECT_TRUE(Kick());
  ASSERT_EQ(log_.frames.size(), 2u);
  EXPECT_EQ(log_.frames[0], FrameBits(writer.FramePacket(cut)));
  EXPECT_EQ(log_.frames[1], FrameBits(writer.FramePacket(cut + 1)));
}

TEST_F(XmaOldDecoderTest, TwoOnePacketBuffersAlternateWithoutAnExtraPass) {
  const qel::test::XmaStreamWriter first = Stream(1, 3);
  qel::test::XmaStreamWriter second(1, 48000);
  for (std::uint32_t i = 10; i < 14; ++i) second.AddFrame(i);
  XMA_CONTEXT_DATA data = Record(first.Packets(), false, 31);
  const std::vector<std::uint8_t> second_packets = second.Packets();
  // The record below declares one packet for buffer 1, so the second stream has to fit in one.
  ASSERT_EQ(second_packets.size(), 2048u);
  data.input_buffer_1_address = Place(second_packets);
  data.input_buffer_1_packet_count = 1;
  data.input_buffer_1_valid = 1;
  Store(data);

  EXPECT_TRUE(Kick());
  // The first stream's three frames fill 12 of 31 blocks. The pass stops at the end of buffer 0
  // even though there is room, but has already moved the record on to the first frame of buffer 1,
  // so the next kick decodes at once.
  EXPECT_EQ(log_.frames.size(), 3u);
  XMA_CONTEXT_DATA after = Load();
  EXPECT_EQ(after.current_input_buffer, 1u);
  EXPECT_EQ(after.input_buffer_0_valid, 0u);
  EXPECT_EQ(after.input_buffer_read_offset, second.FrameOffset(0));

  EXPECT_TRUE(Kick());
  ASSERT_EQ(log_.frames.size(), 7u);
  EXPECT_EQ(log_.frames[3], FrameBits(second.FramePacket(0)));
}

TEST_F(XmaOldDecoderTest, ALoopWhoseStartIsNotBeforeItsEndNeverLoops) {
  const qel::test::XmaStreamWriter writer = Stream(1, 10);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 16);
  data.loop_count = 3;
  // The loop runs from frame 2 to frame 1. The 16 blocks take frames 0 to 3, so the pass goes by
  // both points without jumping or using up the count.
  data.loop_start = writer.FrameOffset(2);
  data.loop_end = writer.FrameOffset(1);
  Store(data);
  EXPECT_TRUE(Kick());
  ASSERT_EQ(log_.frames.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(log_.frames[i], FrameBits(writer.FramePacket(i)));
  EXPECT_EQ(Load().loop_count, 3u);
}

TEST_F(XmaOldDecoderTest, AReceiveErrorSwitchesBuffersAndReportsStatus4) {
  log_.receive_error = AVERROR_INVALIDDATA;
  const qel::test::XmaStreamWriter writer = Stream(1, 10);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 16);
  data.input_buffer_read_offset = writer.FrameOffset(2);
  Store(data);
  EXPECT_TRUE(Kick());
  const XMA_CONTEXT_DATA after = Load();
  EXPECT_EQ(after.frame_decoder_status, qel::audio::kXmaStatusWaitingForInput);
  // Bit 32 is the first one after a packet header. The switch to buffer 1 happens although that
  // buffer isn't valid.
  EXPECT_EQ(after.input_buffer_read_offset, 32u);
  EXPECT_EQ(after.current_input_buffer, 1u);
  EXPECT_EQ(after.input_buffer_0_valid, 0u);
  EXPECT_EQ(log_.frames.size(), 1u);
}

}  // namespace

namespace {

// A packet of frames of the given lengths (each its length, zeros and a
// last bit of 1; what does not fit is cut), first frame at bit 32. With
// `header_frames` the header gives that frame count (metadata 1).
std::vector<std::uint8_t> PacketOfFrames(const std::vector<std::uint32_t>& lengths,
                                         std::uint32_t header_frames = 0) {
  std::vector<std::uint8_t> bytes(2048, 0);
  qel::stream::BitStream bits(bytes.data(), 2048 * 8);
  // The header's four fields take 6 + 15 + 3 + 8 = 32 bits, and a first frame offset of 0 means
  // the bit right after them.
  bits.Write(header_frames, 6);
  bits.Write(0, 15);  // first frame offset
  bits.Write(header_frames != 0 ? 1 : 0, 3);
  bits.Write(0, 8);
  for (std::uint32_t length : lengths) {
    bits.Write(length, 15);
    // The 15 length bits and the closing bit make 16, so a frame of 64 skips 48. A length below 16
    // would wrap around in this unsigned subtraction.
    bits.Advance(length - 16);
    bits.Write(1, 1);
  }
  return bytes;
}

// 255 frames of 64 bits in each packet: frame k begins at bit
// 16384 * (k / 255) + 32 + 64 * (k % 255).
std::vector<std::uint8_t> TinyFramePackets(std::uint32_t packets) {
  // 255 * 64 = 16320 bits and the header's 32 reach bit 16352, so the last 32 bits of a packet
  // stay zero.
  const std::vector<std::uint8_t> packet = PacketOfFrames(std::vector<std::uint32_t>(255, 64));
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t p = 0; p < packets; ++p) bytes.insert(bytes.end(), packet.begin(), packet.end());
  return bytes;
}
std::uint32_t TinyFrameOffset(std::uint32_t frame) {
  // Frame 256 is the second one of packet 1: 16384 + 32 + 64 = 16480.
  return 16384 * (frame / 255) + 32 + 64 * (frame % 255);
}

TEST_F(XmaContextTest, CorruptInputEndsThePassWithItsBufferGivenBack) {
  log_.receive_error = AVERROR_INVALIDDATA;
  const qel::test::XmaStreamWriter short_stream = Stream(1, 10);
  struct Case {
    const char* what;
    std::function<XMA_CONTEXT_DATA()> record;
    const char* line;
    std::size_t frames_sent;
  } cases[] = {
      // The header counts frames after the one that runs past the packet's
      // end: the offset after it would wrap to the packet's start, and the
      // pass went round the packet's frames for ever.
      {"a packet counting more frames than it holds",
       [&] {
         // The frames begin at 32, 96, 163 and 1403. The first three reach the codec; the fourth
         // claims 30000 bits and runs past bit 16384, which ends the pass.
         XMA_CONTEXT_DATA data = Record(PacketOfFrames({64, 67, 1240, 30000}, 63), false, 31);
         data.input_buffer_read_offset = 32;
         return data;
       },
       "Frame at 1403 runs to the end of packet 0, which counts 63 frames", 3},
      // Two frames round and round, neither decoding.
      {"a loop of frames that never decode",
       [&] {
         XMA_CONTEXT_DATA data = Record(short_stream.Packets(), false, 31);
         // This count never runs down, so it can't end the pass. Four packets sent are two rounds
         // of the two frames.
         data.loop_count = 255;
         data.loop_start = short_stream.FrameOffset(0);
         data.loop_end = short_stream.FrameOffset(2);
         data.input_buffer_read_offset = short_stream.FrameOffset(0);
         return data;
       },
       "No frame of the loop", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.frames.clear();
    context_.Clear();
    Store(c.record());
    qel::test::LogCapture log;
    EXPECT_TRUE(context_.Work());
    EXPECT_EQ(log.Count(spdlog::level::err, c.line, "apu"), 1);
    EXPECT_EQ(log_.frames.size(), c.frames_sent);
    const XMA_CONTEXT_DATA after = Load();
    // Both cases end alike: buffer 0 is given back, reading moves to the first frame position of
    // buffer 1, and the output stays valid because nothing was written.
    EXPECT_EQ(after.input_buffer_0_valid, 0u);
    EXPECT_EQ(after.current_input_buffer, 1u);
    EXPECT_EQ(after.input_buffer_read_offset, 32u);
    EXPECT_EQ(after.output_buffer_valid, 1u);
  }
}

TEST_F(XmaContextTest, APassStepsOverAtMostTwoPacketsOfFramesThatDoNotDecode) {
  log_.receive_error = AVERROR_INVALIDDATA;
  XMA_CONTEXT_DATA data = Record(TinyFramePackets(20), false, 31);
  Store(data);
  // The 31 free blocks, then the frames of two packets of 15-bit frames.
  constexpr std::size_t kLimit = 31 + 2 * (16384 / 15);
  // The limit is 31 + 2 * 1092 = 2215, so two passes use 4430 of the 5100 frames. The input can't
  // run out first, and with no frame decoding the ring can't fill, which leaves the limit as the
  // only end.
  ASSERT_LT(2 * kLimit, 20u * 255);
  EXPECT_TRUE(context_.Work());
  EXPECT_EQ(log_.frames.size(), kLimit);
  EXPECT_EQ(Load().input_buffer_read_offset, TinyFrameOffset(kLimit));
  // The next pass goes on from there.
  EXPECT_TRUE(context_.Work());
  EXPECT_EQ(log_.frames.size(), 2 * kLimit);
  EXPECT_EQ(Load().input_buffer_read_offset, TinyFrameOffset(2 * kLimit));
  EXPECT_EQ(Load().input_buffer_0_valid, 1u);
}

TEST_F(XmaOldDecoderTest, ALoopThatDecodesNoFrameGivesItsBufferBack) {
  // A first frame of length 0 whose packet goes on in the next packet: the
  // step moves to packet 1, which is the loop's end, and back to the start.
  std::vector<std::uint8_t> packets(2 * 2048, 0);
  XMA_CONTEXT_DATA data = Record(packets, false, 16);
  data.loop_count = 255;
  data.loop_start = 32;
  // Bit 16384 is where packet 1 starts. With a count of 255 the jump back to bit 32 would repeat
  // for ever if the pass didn't notice that a round brought no frame.
  data.loop_end = 16384;
  data.input_buffer_read_offset = 32;
  Store(data);
  qel::test::LogCapture log;
  EXPECT_TRUE(Kick());
  EXPECT_EQ(log.Count(spdlog::level::err, "no frame of the loop from 32 to 16384", "apu"), 1);
  const XMA_CONTEXT_DATA after = Load();
  EXPECT_EQ(after.input_buffer_0_valid, 0u);
  EXPECT_EQ(after.current_input_buffer, 1u);
  EXPECT_EQ(after.input_buffer_read_offset, 32u);
  EXPECT_TRUE(log_.frames.empty());
}

TEST_F(XmaContextTest, AReadOffsetPastItsBufferEndsThePass) {
  const qel::test::XmaStreamWriter writer = Stream(1, 10);
  XMA_CONTEXT_DATA data = Record(writer.Packets(), false, 8);
  // This is the first bit of packet 5. The pass reports work done but leaves the offset as it was
  // and sends nothing to the codec.
  data.input_buffer_read_offset = 5 * 16384;
  Store(data);
  EXPECT_TRUE(context_.Work());
  EXPECT_EQ(Load().input_buffer_read_offset, 5u * 16384);
  EXPECT_TRUE(log_.frames.empty());
}

}  // namespace
