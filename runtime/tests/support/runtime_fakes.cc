/*
 * Replaces the graphics, audio and input systems with fakes that append each call to a log and
 * return a status set beforehand, so a test can check the order of setup, shutdown and
 * destruction.
 */
#include "qel_test/runtime_fakes.h"

namespace qel::test {

// Destruction is logged too, so the log must outlive the fake.
FakeGraphicsSystem::~FakeGraphicsSystem() { log_->push_back("graphics.~"); }

std::uint32_t FakeGraphicsSystem::SetupPresentation(ui::WindowedAppContext* /*app_context*/) {
  log_->push_back("graphics.SetupPresentation");
  return presentation_status;
}

std::uint32_t FakeGraphicsSystem::SetupGuestGpu(runtime::FunctionDispatcher* function_dispatcher,
                                                system::KernelState* kernel_state) {
  log_->push_back("graphics.SetupGuestGpu");
  // The pointers are kept even when the returned status is a failure, so a test can compare them
  // with the runtime's own objects.
  seen_dispatcher = function_dispatcher;
  seen_kernel_state = kernel_state;
  return guest_gpu_status;
}

void FakeGraphicsSystem::Shutdown() { log_->push_back("graphics.Shutdown"); }

FakeAudioSystem::~FakeAudioSystem() { log_->push_back("audio.~"); }

std::uint32_t FakeAudioSystem::Setup(system::KernelState* /*kernel_state*/) {
  log_->push_back("audio.Setup");
  return setup_status_;
}

void FakeAudioSystem::Shutdown() { log_->push_back("audio.Shutdown"); }

FakeInputSystem::~FakeInputSystem() { log_->push_back("input.~"); }

std::uint32_t FakeInputSystem::Setup() {
  log_->push_back("input.Setup");
  return setup_status_;
}

void FakeInputSystem::Shutdown() { log_->push_back("input.Shutdown"); }

}  // namespace qel::test
