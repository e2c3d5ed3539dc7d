#pragma once

// The raw XMA frame codec ("xmaframes"): XMA frames are WMA Pro frames (15-bit
// length prefix, 512 samples, decode flags 0x10D6), so each frame packet is
// repacked bit for bit into 2048-byte WMA Pro packets for FFmpeg's public
// wmapro decoder. A packet holds a 4-bit sequence number that counts up, 2
// zero bits, the 15-bit count of bits that end the previous frame, then the
// frame with its last bit (the "more frames" bit) cleared; a frame longer
// than the 16,363 bits one packet holds continues in the next, so a frame
// may span at most two packets.
//
// The decoder withholds its first frame after an open or a flush, so every
// open and flush first sends a built-in silent frame. Frames are decoded
// into planes the codec hands the decoder, so a frame's own trim field never
// shortens its 512 samples.
//
// WmaProDecoder is the seam to FFmpeg; tests record what goes through it.
//
// Threads: one thread at a time.

#include <cstdint>
#include <memory>

#include "audio/xma_frame_decoder.h"

namespace qel::audio {

inline constexpr int kWmaProPacketBytes = 2048;
inline constexpr int kWmaProPacketHeaderBits = 4 + 2 + 15;
inline constexpr int kWmaProPacketPayloadBits = kWmaProPacketBytes * 8 - kWmaProPacketHeaderBits;

class WmaProDecoder {
 public:
  virtual ~WmaProDecoder() = default;
  // 0 or a negative FFmpeg error.
  virtual int Open(int sample_rate, int channels) = 0;
  virtual void Flush() = 0;
  // Decodes one 2048-byte packet; 0 or a negative FFmpeg error.
  virtual int SendPacket(const std::uint8_t* packet) = 0;
  // The frame the last packets completed: 0 with 512 samples per channel,
  // else AVERROR(EAGAIN).
  virtual int ReceiveFrame(float* const planes[2]) = 0;
};

std::unique_ptr<WmaProDecoder> CreateFfmpegWmaProDecoder();

class XmaFramesCodec final : public XmaFrameDecoder {
 public:
  explicit XmaFramesCodec(std::unique_ptr<WmaProDecoder> decoder);
  ~XmaFramesCodec() override;

  int Open(int sample_rate, int channels) override;
  bool is_open() const override { return open_; }
  int sample_rate() const override { return sample_rate_; }
  int channels() const override { return channels_; }
  void Flush() override;
  int SendPacket(const std::uint8_t* data, int size) override;
  int ReceiveFrame(float* const planes[2]) override;

 private:
  // Repacks `length` frame bits at bit `offset` of `data` and sends them.
  int SendFrameBits(const std::uint8_t* data, std::uint32_t offset, std::uint32_t length);
  void SendSilentFrame();

  std::unique_ptr<WmaProDecoder> decoder_;
  bool open_ = false;
  int sample_rate_ = 0;
  int channels_ = 0;
  std::uint8_t sequence_ = 0;
};

}  // namespace qel::audio
