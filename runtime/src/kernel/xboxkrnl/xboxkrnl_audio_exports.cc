// The console's audio render-driver exports: registration, unregistration
// and frame submission of render clients, forwarded to the runtime's audio
// system, and four queries and switches that answer with fixed values. The
// rest of the group are stubs that log their use and leave the guest
// untouched (made from xboxkrnl_exports.inc in xboxkrnl_stubs.cc).
//
// A render-client handle is 0x41550000 with the client's slot in the low 16
// bits; only those bits are read back. Output words the guest passes as 0
// are not written.
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_audio_exports.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qel/audio/audio_system.h"
#include "qel/core/endian_store.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint32_t kClientHandleBase = 0x41550000;
constexpr std::uint32_t kClientSlotMask = 0xFFFF;
constexpr std::uint32_t kSpeakerConfig = 0x00010001;
constexpr std::uint32_t kLoggedSubmissions = 10;

std::atomic<std::uint32_t> submissions_logged{0};

}  // namespace

audio::AudioSystem* RuntimeAudioSystem() {
  system::KernelState* kernel_state = system::kernel_state();
  Runtime* runtime = kernel_state ? kernel_state->runtime() : nullptr;
  return runtime ? dynamic_cast<audio::AudioSystem*>(runtime->audio_system()) : nullptr;
}

std::uint32_t XAudioGetSpeakerConfig_entry(MappedPtr<endian_store<std::uint32_t>> config_ptr) {
  if (config_ptr) *config_ptr = kSpeakerConfig;
  return 0;
}

std::uint32_t XAudioGetVoiceCategoryVolumeChangeMask_entry(
    MappedPtr<void> /*driver_ptr*/, MappedPtr<endian_store<std::uint32_t>> out_ptr) {
  // A short yield: titles poll this in tight loops.
  thread::Sleep(std::chrono::microseconds(1));
  if (out_ptr) *out_ptr = 0u;
  return 0;
}

std::uint32_t XAudioGetVoiceCategoryVolume_entry(std::uint32_t /*category*/,
                                                 MappedPtr<endian_store<float>> out_ptr) {
  if (out_ptr) *out_ptr = 1.0f;
  return 0;
}

std::uint32_t XAudioEnableDucker_entry(std::uint32_t /*enabled*/) { return 0; }

std::uint32_t XAudioRegisterRenderDriverClient_entry(
    MappedPtr<endian_store<std::uint32_t>> callback_ptr,
    MappedPtr<endian_store<std::uint32_t>> driver_ptr) {
  QEL_LOG_DEBUG(log::krnl(),
                "XAudioRegisterRenderDriverClient called! callback_ptr={:08X} driver_ptr={:08X}",
                callback_ptr.guest_address(), driver_ptr.guest_address());
  // Without a handle word the guest could never release the client.
  if (!callback_ptr || callback_ptr[0] == 0u || !driver_ptr) return X_E_INVALIDARG;
  const std::uint32_t callback = callback_ptr[0];
  const std::uint32_t callback_arg = callback_ptr[1];

  audio::AudioSystem* audio_system = RuntimeAudioSystem();
  if (audio_system == nullptr) return X_STATUS_NOT_IMPLEMENTED;
  std::size_t index = 0;
  const std::uint32_t status = audio_system->RegisterClient(callback, callback_arg, &index);
  if (!XSucceeded(status)) return status;
  *driver_ptr = kClientHandleBase | static_cast<std::uint32_t>(index & kClientSlotMask);
  return 0;
}

std::uint32_t XAudioUnregisterRenderDriverClient_entry(MappedPtr<void> driver_ptr) {
  if (audio::AudioSystem* audio_system = RuntimeAudioSystem()) {
    audio_system->UnregisterClient(driver_ptr.guest_address() & kClientSlotMask);
  }
  return 0;
}

std::uint32_t XAudioSubmitRenderDriverFrame_entry(MappedPtr<void> driver_ptr,
                                                  MappedPtr<void> samples_ptr) {
  if (submissions_logged.load(std::memory_order_relaxed) < kLoggedSubmissions &&
      submissions_logged.fetch_add(1, std::memory_order_relaxed) < kLoggedSubmissions) {
    QEL_LOG_DEBUG(log::krnl(), "XAudioSubmitRenderDriverFrame: driver={:08X} samples={:08X}",
                  driver_ptr.guest_address(), samples_ptr.guest_address());
  }
  if (audio::AudioSystem* audio_system = RuntimeAudioSystem()) {
    audio_system->SubmitFrame(driver_ptr.guest_address() & kClientSlotMask,
                              samples_ptr.guest_address());
  }
  return 0;
}

QEL_EXPORT(XAudioGetSpeakerConfig, XAudioGetSpeakerConfig_entry);
QEL_EXPORT(XAudioGetVoiceCategoryVolumeChangeMask, XAudioGetVoiceCategoryVolumeChangeMask_entry);
QEL_EXPORT(XAudioGetVoiceCategoryVolume, XAudioGetVoiceCategoryVolume_entry);
QEL_EXPORT(XAudioEnableDucker, XAudioEnableDucker_entry);
QEL_EXPORT(XAudioRegisterRenderDriverClient, XAudioRegisterRenderDriverClient_entry);
QEL_EXPORT(XAudioUnregisterRenderDriverClient, XAudioUnregisterRenderDriverClient_entry);
QEL_EXPORT(XAudioSubmitRenderDriverFrame, XAudioSubmitRenderDriverFrame_entry);

}  // namespace qel::kernel::xboxkrnl
