#pragma once

// The raw XMA frame codec as the XMA contexts use it: opened with a sample
// rate and one or two channels, it takes one frame packet at a time and
// gives at most one frame of 512 planar float samples per channel back.
//
// A frame packet is one byte of paddings (bits 7-5: bits before the frame in
// byte 1, bits 4-2: bits after it in the last byte) and then the frame; its
// size in bits must be 8 + padding start + frame length + padding end.
//
// CreateXmaFramesDecoder gives the real codec ("xmaframes"); tests hand the
// contexts a fake through the same interface.
//
// Threads: one thread at a time (the owning context's lock).

#include <cstdint>
#include <memory>

namespace qel::audio {

class XmaFrameDecoder {
 public:
  virtual ~XmaFrameDecoder() = default;

  // Opens, or re-opens, for `sample_rate` and `channels` (1 or 2); 0 or a
  // negative FFmpeg error.
  virtual int Open(int sample_rate, int channels) = 0;
  virtual bool is_open() const = 0;
  virtual int sample_rate() const = 0;
  virtual int channels() const = 0;
  // Forgets everything the codec holds, as after a seek.
  virtual void Flush() = 0;
  // 0, or a negative FFmpeg error (AVERROR_INVALIDDATA for a packet whose
  // sizes do not add up).
  virtual int SendPacket(const std::uint8_t* data, int size) = 0;
  // 0 with 512 samples per channel in planes[0] (and planes[1] when
  // stereo); AVERROR(EAGAIN) when no frame is ready.
  virtual int ReceiveFrame(float* const planes[2]) = 0;
};

std::unique_ptr<XmaFrameDecoder> CreateXmaFramesDecoder();

}  // namespace qel::audio
