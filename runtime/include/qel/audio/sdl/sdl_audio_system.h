#pragma once

// The audio system that plays every render client on the host's default
// playback device through SDL: one SDL output driver per client, which paces
// the guest to the device (slightly above real time at most). A client
// whose driver cannot start gets the silent driver instead. The program
// hands SDLAudioSystem::Create to the runtime as its audio factory.

#include <memory>

#include "qel/audio/audio_system.h"

namespace qel::audio::sdl {

class SDLAudioSystem final : public AudioSystem {
 public:
  explicit SDLAudioSystem(runtime::FunctionDispatcher* function_dispatcher);
  ~SDLAudioSystem() override;

  static std::unique_ptr<AudioSystem> Create(runtime::FunctionDispatcher* function_dispatcher);

 protected:
  void Initialize() override {}
  // 0 with a started driver, else X_STATUS_UNSUCCESSFUL and no driver.
  std::uint32_t CreateDriver(std::size_t index, thread::Semaphore* semaphore,
                             AudioDriver** out_driver) override;
  void DestroyDriver(AudioDriver* driver) override;
};

}  // namespace qel::audio::sdl
