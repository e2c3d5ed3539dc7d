// The XAM enumerator exports: the guest pages any enumerator the XAM
// exports made (content packages, devices, aggregate content, achievements)
// batch by batch, synchronously or through an overlapped record completed on
// the kernel dispatch thread.

#include <cstdint>

#include "kernel/xam/xam_results.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

namespace {

// What one batch needs: the buffer a guest sized from the creating export.
std::uint64_t BatchBytes(const system::XEnumerator& enumerator) {
  return std::uint64_t{enumerator.batch_size()} * enumerator.item_size();
}

}  // namespace

// The shared worker of XamEnumerate. With `items_returned` the call is
// synchronous; without it the copy is deferred to the dispatch thread and
// reported through `overlapped`. Flags are not read.
X_RESULT plXamEnumerate(std::uint32_t handle, std::uint32_t /*flags*/,
                        MappedPtr<std::uint8_t> buffer, std::uint32_t buffer_length,
                        std::uint32_t* items_returned, std::uint32_t overlapped) {
  system::KernelState* state = system::kernel_state();
  system::object_ref<system::XEnumerator> enumerator =
      state->object_table()->LookupObject<system::XEnumerator>(handle);
  if (!enumerator) {
    if (items_returned) *items_returned = 0;
    return X_ERROR_INVALID_HANDLE;
  }
  // The guest's buffer length is trusted only as far as one batch: a shorter
  // buffer gets nothing rather than a copy past its end.
  const bool buffer_too_small = buffer_length < BatchBytes(*enumerator);

  if (items_returned) {
    *items_returned = 0;
    if (!buffer) return X_ERROR_INVALID_PARAMETER;
    if (buffer_too_small) return X_ERROR_INSUFFICIENT_BUFFER;
    std::uint32_t written = 0;
    const X_RESULT result = enumerator->WriteItems(buffer.guest_address(), buffer, &written);
    if (result == X_ERROR_SUCCESS) *items_returned = written;
    return result;
  }

  if (!overlapped) return X_ERROR_INVALID_PARAMETER;
  // The job holds its own reference: a handle the guest closes meanwhile
  // does not free the enumerator under it.
  state->CompleteOverlappedDeferredEx(
      [enumerator = std::move(enumerator), buffer, buffer_too_small](
          X_RESULT& extended_error, std::uint32_t& length) -> X_RESULT {
        length = 0;
        X_RESULT result = X_ERROR_INVALID_PARAMETER;
        if (buffer && buffer_too_small) {
          result = X_ERROR_INSUFFICIENT_BUFFER;
        } else if (buffer) {
          std::uint32_t written = 0;
          result = enumerator->WriteItems(buffer.guest_address(), buffer, &written);
          if (result == X_ERROR_SUCCESS) length = written;
        }
        extended_error = HresultFromResult(result);
        return result;
      },
      overlapped, nullptr, nullptr);
  return X_ERROR_IO_PENDING;
}

std::uint32_t XamEnumerate_entry(std::uint32_t handle, std::uint32_t flags,
                                 MappedPtr<std::uint8_t> buffer, std::uint32_t buffer_length,
                                 MappedPtr<endian_store<std::uint32_t>> items_returned,
                                 std::uint32_t overlapped) {
  if (overlapped) {
    const X_RESULT result = plXamEnumerate(handle, flags, buffer, buffer_length, nullptr,
                                           overlapped);
    return result == X_ERROR_INVALID_HANDLE ? result : X_ERROR_IO_PENDING;
  }
  std::uint32_t count = 0;
  const X_RESULT result = plXamEnumerate(handle, flags, buffer, buffer_length, &count, 0);
  if (items_returned) *items_returned = count;
  return result;
}

// The guest cannot make enumerators of its own.
std::uint32_t XamCreateEnumeratorHandle_entry(std::uint32_t, std::uint32_t, std::uint32_t,
                                              std::uint32_t, std::uint32_t, std::uint32_t,
                                              std::uint32_t, std::uint32_t, std::uint32_t) {
  return X_ERROR_INVALID_PARAMETER;
}

std::uint32_t XamGetPrivateEnumStructureFromHandle_entry(
    std::uint32_t handle, MappedPtr<endian_store<std::uint32_t>> out_object) {
  system::object_ref<system::XEnumerator> enumerator =
      system::kernel_state()->object_table()->LookupObject<system::XEnumerator>(handle);
  if (!enumerator) return qel::X_STATUS_INVALID_HANDLE;
  // The caller now holds a handle reference of its own.
  enumerator->RetainHandle();
  if (out_object) *out_object = enumerator->guest_object();
  return X_ERROR_SUCCESS;
}

QEL_EXPORT(XamEnumerate, XamEnumerate_entry);
QEL_EXPORT(XamCreateEnumeratorHandle, XamCreateEnumeratorHandle_entry);
QEL_EXPORT(XamGetPrivateEnumStructureFromHandle, XamGetPrivateEnumStructureFromHandle_entry);

}  // namespace qel::kernel::xam
