/*
 * Backs a guest semaphore with a host one: waits go through the handle from GetWaitHandle,
 * releases through ReleaseSemaphore. Initialize makes a new object, InitializeNative starts from
 * an existing guest body, and Restore rebuilds one from what Save wrote. Only limit_ is kept
 * beside the host object, so Save has to recover the current count by waiting on it.
 */
#include "qel/system/xsemaphore.h"

#include <chrono>

#include "qel/core/byte_stream.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"

namespace qel::system {

XSemaphore::XSemaphore(KernelState* kernel_state) : XObject(kernel_state, kObjectType) {}

// Restore uses this one and sets the kernel state itself before RestoreObject.
XSemaphore::XSemaphore() : XObject(kObjectType) {}

XSemaphore::~XSemaphore() = default;

bool XSemaphore::Initialize(std::int32_t initial_count, std::int32_t maximum_count) {
  // The guest body only carries the binding; the count lives on the host.
  CreateNative(sizeof(X_KSEMAPHORE));
  limit_ = maximum_count;
  semaphore_ = thread::Semaphore::Create(initial_count, maximum_count);
  return semaphore_ != nullptr;
}

// The limit comes from the guest body, the starting count from the header's signal value.
bool XSemaphore::InitializeNative(void* native_ptr, X_DISPATCH_HEADER* header) {
  const auto* body = static_cast<const X_KSEMAPHORE*>(native_ptr);
  limit_ = body->limit;
  semaphore_ = thread::Semaphore::Create(header->signal_value, limit_);
  return semaphore_ != nullptr;
}

bool XSemaphore::ReleaseSemaphore(std::int32_t release_count, std::int32_t* out_previous_count) {
  std::int32_t previous = 0;
  const bool released = semaphore_ && semaphore_->Release(release_count, &previous);
  // Written on failure too; it is 0 when there is no host semaphore.
  if (out_previous_count) *out_previous_count = previous;
  return released;
}

bool XSemaphore::Save(stream::ByteStream* stream) {
  if (!SaveObject(stream)) return false;
  // The host semaphore cannot be read: take its units one by one, then give
  // them all back.
  std::int32_t count = 0;
  if (semaphore_) {
    // The zero timeout ends the loop once no unit is left: with a count of 3, three waits succeed,
    // the fourth does not, and 3 are released below.
    while (thread::Wait(semaphore_.get(), false, std::chrono::milliseconds(0)) ==
           thread::WaitResult::kSuccess) {
      ++count;
    }
  }
  QEL_LOG_DEBUG(log::sys(), "XSemaphore {:08X} (count {}/{})", handle(), count, limit_);
  if (count > 0) semaphore_->Release(count, nullptr);
  stream->Write<std::uint32_t>(static_cast<std::uint32_t>(limit_));
  stream->Write<std::uint32_t>(static_cast<std::uint32_t>(count));
  return true;
}

object_ref<XSemaphore> XSemaphore::Restore(KernelState* kernel_state, stream::ByteStream* stream) {
  object_ref<XSemaphore> semaphore(new XSemaphore());
  semaphore->kernel_state_ = kernel_state;
  if (!semaphore->RestoreObject(stream)) return object_ref<XSemaphore>();
  semaphore->limit_ = static_cast<std::int32_t>(stream->Read<std::uint32_t>());
  const auto count = static_cast<std::int32_t>(stream->Read<std::uint32_t>());
  // A saved FFFFFFFF reads as -1 and fails here, as does a count of 11 with a limit of 10.
  if (stream->failed() || semaphore->limit_ <= 0 || count < 0 || count > semaphore->limit_) {
    QEL_LOG_ERROR(log::sys(), "XSemaphore {:08X}: the saved count {}/{} is not valid",
                  semaphore->handle(), count, semaphore->limit_);
    semaphore->DropRestoredHandles();
    return object_ref<XSemaphore>();
  }
  QEL_LOG_DEBUG(log::sys(), "XSemaphore {:08X} (count {}/{})", semaphore->handle(), count,
                semaphore->limit_);
  semaphore->semaphore_ = thread::Semaphore::Create(count, semaphore->limit_);
  return semaphore;
}

thread::WaitHandle* XSemaphore::GetWaitHandle() { return semaphore_.get(); }

}  // namespace qel::system
