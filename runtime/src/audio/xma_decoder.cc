#include "qel/audio/xma_decoder.h"

namespace qel::audio {

XmaDecoder::XmaDecoder(runtime::FunctionDispatcher* function_dispatcher)
    : function_dispatcher_(function_dispatcher) {}

XmaDecoder::~XmaDecoder() { Shutdown(); }

std::uint32_t XmaDecoder::Setup(system::KernelState* /*kernel_state*/) { return 0; }

void XmaDecoder::Shutdown() {}

void XmaDecoder::Pause() { paused_ = true; }

void XmaDecoder::Resume() { paused_ = false; }

}  // namespace qel::audio
