#include "qel/audio/nop/nop_audio_system.h"

#include "qel/audio/audio_driver.h"
#include "qel/core/status.h"

namespace qel::audio::nop {

NopAudioSystem::NopAudioSystem(runtime::FunctionDispatcher* function_dispatcher)
    : AudioSystem(function_dispatcher) {}

NopAudioSystem::~NopAudioSystem() { DestroyDrivers(); }

std::unique_ptr<AudioSystem> NopAudioSystem::Create(
    runtime::FunctionDispatcher* function_dispatcher) {
  return std::make_unique<NopAudioSystem>(function_dispatcher);
}

std::uint32_t NopAudioSystem::CreateDriver(std::size_t /*index*/,
                                           thread::Semaphore* /*semaphore*/,
                                           AudioDriver** /*out_driver*/) {
  return X_STATUS_NOT_IMPLEMENTED;
}

// Only the system's own silent drivers come here; they are freed with it.
void NopAudioSystem::DestroyDriver(AudioDriver* driver) { delete driver; }

}  // namespace qel::audio::nop
