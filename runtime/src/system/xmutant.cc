#include "qel/system/xmutant.h"

#include "qel/core/wait_handle.h"

namespace qel::system {

XMutant::XMutant(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

XMutant::~XMutant() = default;

void XMutant::InitializeNative(void* /*native_ptr*/, X_DISPATCH_HEADER* /*header*/) {}

thread::WaitHandle* XMutant::GetWaitHandle() { return mutant_.get(); }

}  // namespace qel::system
