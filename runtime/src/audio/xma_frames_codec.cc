/*
 * Wraps single XMA frames in WMA Pro packets and passes them to the underlying decoder. SendPacket
 * checks that the sizes add up and finds where the frame starts, SendFrameBits splits its bits
 * over one or two packets, and ReceiveFrame fetches the samples straight from the decoder. Open
 * has to succeed before packets are taken. The packet sequence number is the one value that runs
 * on across frames, flushes and re-opens.
 */
#include "audio/xma_frames_codec.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "qel/audio/xma_context_data.h"
#include "qel/core/bit_stream.h"

namespace qel::audio {

namespace {

// Two payloads of 16,363 bits make 32,726, slightly less than the 32,767 a 15-bit length can
// express, so the longest lengths are refused.
constexpr std::uint32_t kMaximumFrameBits = 2 * kWmaProPacketPayloadBits;

// Copies `length` bits from `from` (at its offset) to `to` (at its offset).
void CopyBits(stream::BitStream& from, stream::BitStream& to, std::uint32_t length) {
  // Both streams advance with each step, at most 32 bits at a time: 100 bits go as 32, 32, 32 and
  // 4.
  while (length > 0) {
    const std::uint32_t chunk = std::min<std::uint32_t>(length, 32);
    to.Write(from.Read(chunk), chunk);
    length -= chunk;
  }
}

// A frame with no coefficients for each channel of a 512-sample subframe:
// length, tile header (one channel layout, one full-length subframe), [no
// post-processing transform], dynamic range gain, no trim, no extended
// header, reserved 0, [no channel transform], no coefficients per channel,
// the bit the decoder passes over and the "more frames" bit.
std::vector<std::uint8_t> SilentFrame(int channels) {
  std::vector<std::uint8_t> bytes(8, 0);
  stream::BitStream bits(bytes.data(), bytes.size() * 8);
  const bool stereo = channels == 2;
  // The length counts its own 15 bits. Mono adds 2 + 8 + 1 + 2 + 1 + 2 for 31; stereo has 1 and 3
  // bits more for the transforms and 1 for the second channel, 36 in all.
  const std::uint32_t length = stereo ? 36 : 31;
  bits.Write(length, kXmaFrameLengthBits);
  bits.Write(0b10, 2);
  if (stereo) bits.Write(0, 1);
  bits.Write(0, 8);
  bits.Write(0, 1);
  bits.Write(0b00, 2);
  if (stereo) bits.Write(0b010, 3);
  bits.Write(0, stereo ? 2 : 1);
  bits.Write(0b00, 2);
  return bytes;
}

}  // namespace

XmaFramesCodec::XmaFramesCodec(std::unique_ptr<WmaProDecoder> decoder)
    : decoder_(std::move(decoder)) {}

XmaFramesCodec::~XmaFramesCodec() = default;

int XmaFramesCodec::Open(int sample_rate, int channels) {
  // Cleared first, so a failed re-open leaves the codec closed and SendPacket answers EINVAL.
  open_ = false;
  const int status = decoder_->Open(sample_rate, channels);
  if (status < 0) return status;
  open_ = true;
  sample_rate_ = sample_rate;
  channels_ = channels;
  // Needs channels_ to be set already, as the silent frame's layout depends on it.
  SendSilentFrame();
  return 0;
}

void XmaFramesCodec::Flush() {
  if (!open_) return;
  decoder_->Flush();
  SendSilentFrame();
}

void XmaFramesCodec::SendSilentFrame() {
  std::vector<std::uint8_t> frame = SilentFrame(channels_);
  // The bit count must equal the length that SilentFrame writes into the frame.
  SendFrameBits(frame.data(), 0, channels_ == 2 ? 36 : 31);
  float discard[2][kXmaFrameSamples];
  float* const planes[2] = {discard[0], discard[1]};
  // The decoder keeps this one to itself; nothing should come out.
  decoder_->ReceiveFrame(planes);
}

int XmaFramesCodec::SendPacket(const std::uint8_t* data, int size) {
  // The padding byte and the 15-bit length take 23 bits, so a packet needs three bytes at least.
  if (size <= 2) {
    av_log(nullptr, AV_LOG_ERROR, "XMA Frame is to small, %d bytes\n", size);
    return AVERROR_INVALIDDATA;
  }
  stream::BitStream bits(const_cast<std::uint8_t*>(data), static_cast<std::size_t>(size) * 8);
  const auto padding_start = static_cast<std::uint32_t>(bits.Read(3));
  const auto padding_end = static_cast<std::uint32_t>(bits.Read(3));
  bits.Advance(2 + padding_start);
  const auto frame_length = static_cast<std::uint32_t>(bits.Peek(kXmaFrameLengthBits));
  const std::uint64_t size_bits = static_cast<std::uint64_t>(size) * 8;
  // For example, 100 bytes with paddings of 3 and 2 need a frame length of 787, as 8 + 3 + 787 + 2
  // is 800. This test precedes the one for an open codec, so a malformed packet gives
  // AVERROR_INVALIDDATA even when closed.
  if (size_bits != 8 + padding_start + frame_length + padding_end) {
    av_log(nullptr, AV_LOG_ERROR,
           "XMA Frame sizing incorrent: \n   s->buf_bit_size != (8 + padding_start + "
           "xma_frame_len + padding_end)\n=> %d != 8 + (%d + %d + %d)\n",
           static_cast<int>(size_bits), static_cast<int>(padding_start),
           static_cast<int>(frame_length), static_cast<int>(padding_end));
    return AVERROR_INVALIDDATA;
  }
  if (!open_) return AVERROR(EINVAL);
  // The frame starts at its length prefix, which belongs to the WMA Pro frame and is copied with
  // it.
  return SendFrameBits(data, 8 + padding_start, frame_length);
}

int XmaFramesCodec::SendFrameBits(const std::uint8_t* data, std::uint32_t offset,
                                  std::uint32_t length) {
  if (length < 2 || length > kMaximumFrameBits) {
    av_log(nullptr, AV_LOG_ERROR, "XMA Frame of %u bits does not fit two WMA Pro packets\n",
           length);
    return AVERROR_INVALIDDATA;
  }
  stream::BitStream frame(const_cast<std::uint8_t*>(data), offset + length);
  frame.SetOffset(offset);
  std::uint32_t left = length;
  std::uint32_t previous_frame_bits = 0;
  std::uint8_t packet[kWmaProPacketBytes];
  while (left > 0) {
    // Packets go out at full size, so the space behind the frame has to be zero and not left over
    // from the previous round.
    std::memset(packet, 0, sizeof(packet));
    stream::BitStream out(packet, sizeof(packet) * 8);
    out.Write(sequence_, 4);
    sequence_ = static_cast<std::uint8_t>((sequence_ + 1) & 0xF);
    out.Write(0, 2);
    out.Write(previous_frame_bits, kXmaFrameLengthBits);
    const std::uint32_t chunk = std::min<std::uint32_t>(left, kWmaProPacketPayloadBits);
    // The frame's last bit says whether more frames follow: never here.
    const bool ends_here = chunk == left;
    CopyBits(frame, out, ends_here ? chunk - 1 : chunk);
    if (ends_here) out.Write(0, 1);
    left -= chunk;
    // Tells the next packet how much of this frame it completes. A frame of 20,000 bits puts
    // 16,363 in the first packet, whose count is 0, and 3,637 in the second, whose count is 3,637.
    previous_frame_bits = left;
    const int status = decoder_->SendPacket(packet);
    if (status < 0) return status;
  }
  return 0;
}

int XmaFramesCodec::ReceiveFrame(float* const planes[2]) { return decoder_->ReceiveFrame(planes); }

std::unique_ptr<XmaFrameDecoder> CreateXmaFramesDecoder() {
  return std::make_unique<XmaFramesCodec>(CreateFfmpegWmaProDecoder());
}

}  // namespace qel::audio
