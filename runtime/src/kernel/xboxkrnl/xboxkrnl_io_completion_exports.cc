// I/O completion port exports: creating a port, posting a record by hand and
// taking out the oldest record. File transfers on bound files post records
// of their own (qel/system/xfile.h).
//
// Registered at static initialisation in the order of this file.

#include <limits>

#include "kernel/xboxkrnl/xboxkrnl_io_exports.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xiocompletion.h"

namespace qel::kernel::xboxkrnl {

using system::object_ref;
using system::XIOCompletion;

X_STATUS NtCreateIoCompletion_entry(HandleCell handle_out, std::uint32_t /*desired_access*/,
                                    std::uint32_t /*object_attributes*/,
                                    std::uint32_t /*concurrency_count*/) {
  // The port belongs to its handle; this reference goes on return.
  object_ref<XIOCompletion> port(new XIOCompletion(system::kernel_state()));
  if (handle_out) *handle_out = port->handle();
  return X_STATUS_SUCCESS;
}

X_STATUS NtSetIoCompletion_entry(std::uint32_t port_handle, std::uint32_t key, std::uint32_t value,
                                 std::uint32_t status, std::uint32_t information) {
  auto port = system::kernel_state()->object_table()->LookupObject<XIOCompletion>(port_handle);
  if (!port) return qel::X_STATUS_INVALID_HANDLE;
  XIOCompletion::IONotification notification;
  notification.key = key;
  notification.value = value;
  notification.status = status;
  notification.information = information;
  port->QueueNotification(notification);
  return X_STATUS_SUCCESS;
}

X_STATUS NtRemoveIoCompletion_entry(std::uint32_t port_handle, HandleCell key_out,
                                    HandleCell value_out,
                                    MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                    MappedPtr<endian_store<std::uint64_t>> timeout) {
  auto port = system::kernel_state()->object_table()->LookupObject<XIOCompletion>(port_handle);
  if (!port) return qel::X_STATUS_INVALID_HANDLE;
  // The guest's timeout is a signed 64-bit count of 100 ns ticks, negative
  // relative; without one the wait has no practical limit.
  const std::int64_t timeout_ticks = timeout ? static_cast<std::int64_t>(std::uint64_t{*timeout})
                                             : std::numeric_limits<std::int64_t>::min();
  XIOCompletion::IONotification notification;
  if (!port->WaitForNotification(timeout_ticks, &notification)) return qel::X_STATUS_TIMEOUT;
  if (key_out) *key_out = notification.key;
  if (value_out) *value_out = notification.value;
  if (io_status_block) {
    io_status_block->status = notification.status;
    io_status_block->information = notification.information;
  }
  return X_STATUS_SUCCESS;
}

QEL_EXPORT(NtCreateIoCompletion, NtCreateIoCompletion_entry);
QEL_EXPORT(NtSetIoCompletion, NtSetIoCompletion_entry);
QEL_EXPORT(NtRemoveIoCompletion, NtRemoveIoCompletion_entry);

}  // namespace qel::kernel::xboxkrnl
