// The WMA Pro side of the raw XMA frame codec: FFmpeg's public wmapro
// decoder, configured as FFmpeg configures it for XMA streams (block
// alignment 2048, so 15-bit frame lengths; decode flags 0x10D6, so 512
// samples per frame at every XMA rate; 16 bits; no channel mask).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cstring>

#include "audio/xma_frames_codec.h"
#include "qel/audio/xma_context_data.h"

namespace qel::audio {

namespace {

constexpr int kExtradataBytes = 18;
constexpr std::uint16_t kDecodeFlags = 0x10D6;
constexpr std::uint16_t kBitsPerSample = 16;

void KeepPlane(void* /*opaque*/, std::uint8_t* /*data*/) {}

class FfmpegWmaProDecoder final : public WmaProDecoder {
 public:
  FfmpegWmaProDecoder() : packet_(av_packet_alloc()), frame_(av_frame_alloc()) {}
  ~FfmpegWmaProDecoder() override {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  int Open(int sample_rate, int channels) override {
    avcodec_free_context(&context_);
    frame_ready_ = false;
    if (!packet_ || !frame_ || channels < 1 || channels > 2) return AVERROR(EINVAL);
    if (!packet_->buf && av_new_packet(packet_, kWmaProPacketBytes) < 0) return AVERROR(ENOMEM);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_WMAPRO);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return AVERROR(ENOMEM);
    context_->sample_rate = sample_rate;
    av_channel_layout_default(&context_->ch_layout, channels);
    context_->block_align = kWmaProPacketBytes;
    context_->extradata =
        static_cast<std::uint8_t*>(av_mallocz(kExtradataBytes + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return AVERROR(ENOMEM);
    context_->extradata_size = kExtradataBytes;
    context_->extradata[0] = kBitsPerSample & 0xFF;
    context_->extradata[1] = kBitsPerSample >> 8;
    context_->extradata[14] = kDecodeFlags & 0xFF;
    context_->extradata[15] = kDecodeFlags >> 8;
    context_->opaque = this;
    context_->get_buffer2 = &GetBuffer;
    // One frame at a time, on the caller's thread, into this object's planes.
    context_->thread_count = 1;
    context_->thread_type = 0;
    channels_ = channels;
    return avcodec_open2(context_, codec, nullptr);
  }

  void Flush() override {
    frame_ready_ = false;
    if (context_) avcodec_flush_buffers(context_);
  }

  int SendPacket(const std::uint8_t* packet) override {
    if (!context_) return AVERROR(EINVAL);
    std::memcpy(packet_->data, packet, kWmaProPacketBytes);
    packet_->size = kWmaProPacketBytes;
    int status = avcodec_send_packet(context_, packet_);
    if (status < 0) return status;
    // Everything the packet holds, so that the next one can be sent.
    for (;;) {
      status = avcodec_receive_frame(context_, frame_);
      if (status == AVERROR(EAGAIN)) return 0;
      if (status < 0) return status;
      // The planes' own start: a trim only moved the frame's pointers.
      for (int c = 0; c < channels_; ++c) {
        std::memcpy(decoded_[c], planes_[c], sizeof(decoded_[c]));
      }
      frame_ready_ = true;
      av_frame_unref(frame_);
    }
  }

  int ReceiveFrame(float* const planes[2]) override {
    if (!frame_ready_) return AVERROR(EAGAIN);
    for (int c = 0; c < channels_; ++c) std::memcpy(planes[c], decoded_[c], sizeof(decoded_[c]));
    frame_ready_ = false;
    return 0;
  }

 private:
  // The decoder writes every frame into the planes this object owns.
  static int GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<FfmpegWmaProDecoder*>(context->opaque);
    if (frame->nb_samples > static_cast<int>(kXmaFrameSamples) ||
        frame->ch_layout.nb_channels != self->channels_) {
      return avcodec_default_get_buffer2(context, frame, flags);
    }
    for (int c = 0; c < self->channels_; ++c) {
      frame->buf[c] = av_buffer_create(reinterpret_cast<std::uint8_t*>(self->planes_[c]),
                                       sizeof(self->planes_[c]), &KeepPlane, nullptr, 0);
      if (!frame->buf[c]) return AVERROR(ENOMEM);
      frame->data[c] = frame->buf[c]->data;
    }
    frame->extended_data = frame->data;
    frame->linesize[0] = static_cast<int>(sizeof(self->planes_[0]));
    return 0;
  }

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_;
  AVFrame* frame_;
  int channels_ = 0;
  bool frame_ready_ = false;
  // Room past 512 samples for FFmpeg's SIMD writes.
  alignas(64) float planes_[2][kXmaFrameSamples + 64] = {};
  float decoded_[2][kXmaFrameSamples] = {};
};

}  // namespace

std::unique_ptr<WmaProDecoder> CreateFfmpegWmaProDecoder() {
  return std::make_unique<FfmpegWmaProDecoder>();
}

}  // namespace qel::audio
