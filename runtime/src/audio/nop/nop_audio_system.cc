/*
 * An audio system that offers no output: CreateDriver refuses with a status code and leaves its
 * out parameter unwritten. Create builds the object from the dispatcher alone.
 */
#include "qel/audio/nop/nop_audio_system.h"

#include "audio/xma_frame_decoder.h"
#include "qel/audio/audio_driver.h"
#include "qel/core/status.h"

namespace qel::audio::nop {

NopAudioSystem::NopAudioSystem(runtime::FunctionDispatcher* function_dispatcher,
                               std::function<std::unique_ptr<XmaFrameDecoder>()> xma_codec_factory)
    : AudioSystem(function_dispatcher, std::move(xma_codec_factory)) {}

// Runs while the object is still a NopAudioSystem; once the base destructor starts, virtual calls
// no longer reach this class's overrides.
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
