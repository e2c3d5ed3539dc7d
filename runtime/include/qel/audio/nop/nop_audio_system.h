#pragma once

// The audio system without output: it creates no drivers, so every client
// gets the silent driver and is called back as soon as it submits a frame.
// For headless runs and tests.

#include <memory>

#include "qel/audio/audio_system.h"

namespace qel::audio::nop {

class NopAudioSystem final : public AudioSystem {
 public:
  explicit NopAudioSystem(runtime::FunctionDispatcher* function_dispatcher,
                          std::function<std::unique_ptr<XmaFrameDecoder>()> xma_codec_factory = {});
  ~NopAudioSystem() override;

  static std::unique_ptr<AudioSystem> Create(runtime::FunctionDispatcher* function_dispatcher);

 protected:
  // X_STATUS_NOT_IMPLEMENTED, no driver.
  std::uint32_t CreateDriver(std::size_t index, thread::Semaphore* semaphore,
                             AudioDriver** out_driver) override;
  void DestroyDriver(AudioDriver* driver) override;
};

}  // namespace qel::audio::nop
