/*
 * Connects the audio system to SDL: it creates an SDL driver on request, hands it over as a raw
 * pointer, and later takes it back to be shut down and deleted.
 */
#include "qel/audio/sdl/sdl_audio_system.h"

#include "audio/sdl/sdl_audio_driver.h"
#include "qel/core/status.h"

namespace qel::audio::sdl {

SDLAudioSystem::SDLAudioSystem(runtime::FunctionDispatcher* function_dispatcher)
    : AudioSystem(function_dispatcher) {}

SDLAudioSystem::~SDLAudioSystem() { DestroyDrivers(); }

std::unique_ptr<AudioSystem> SDLAudioSystem::Create(
    runtime::FunctionDispatcher* function_dispatcher) {
  return std::make_unique<SDLAudioSystem>(function_dispatcher);
}

std::uint32_t SDLAudioSystem::CreateDriver(std::size_t /*index*/, thread::Semaphore* semaphore,
                                           AudioDriver** out_driver) {
  auto driver = std::make_unique<SDLAudioDriver>(memory(), semaphore);
  // Ownership leaves the unique_ptr only once Initialize has succeeded; on failure the driver is
  // shut down, freed on return, and out_driver stays untouched.
  if (!driver->Initialize()) {
    driver->Shutdown();
    return X_STATUS_UNSUCCESSFUL;
  }
  *out_driver = driver.release();
  return 0;
}

void SDLAudioSystem::DestroyDriver(AudioDriver* driver) {
  // The silent fallback has nothing to shut down.
  if (auto* sdl_driver = dynamic_cast<SDLAudioDriver*>(driver)) sdl_driver->Shutdown();
  delete driver;
}

}  // namespace qel::audio::sdl
