// The XAM storage-device exports: names, states and descriptors of the two
// fixed devices, and an enumerator over both descriptors.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kernel/xam/xam_content_device.h"
#include "kernel/xam/xam_results.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam {

namespace {

// The lookup and the enumerator both read this table, and the enumerator lists its rows in this
// order. The ull suffix on the first factor makes each size a 64-bit product: 20 GiB is
// 21474836480 bytes, which does not fit in 32 bits.
constexpr DummyDeviceInfo kDevices[] = {
    {1, kDeviceTypeHardDisk, 20ull * 1024 * 1024 * 1024, 3ull * 1024 * 1024 * 1024, u"Dummy HDD"},
    {2, kDeviceTypeOpticalDisc, 7ull * 1024 * 1024 * 1024, 0, u"Dummy ODD"},
};

// The device enumerator's guest record.
constexpr std::uint32_t kDeviceEnumUserIndex = 0xFE;
constexpr std::uint32_t kDeviceEnumAppId = 0xFE;
constexpr std::uint32_t kDeviceEnumMessage = 0x0002000A;
constexpr std::uint32_t kDeviceEnumCloseMessage = 0x00020009;

}  // namespace

// The result points into the constant table, so it stays valid for the life of the process and the
// caller frees nothing. Id 0 matches no row and gives null as well.
const DummyDeviceInfo* GetDummyDeviceInfo(std::uint32_t device_id) {
  for (const DummyDeviceInfo& device : kDevices) {
    if (device.device_id == device_id) return &device;
  }
  return nullptr;
}

void WriteDeviceData(const DummyDeviceInfo& device, X_CONTENT_DEVICE_DATA* out) {
  // The clearing comes first because the name loop below writes only the units the name has. For
  // "Dummy HDD" units 0 to 8 are written, and units 9 to 27 stay zero and end the text.
  std::memset(static_cast<void*>(out), 0, sizeof(*out));
  out->device_id = device.device_id;
  out->device_type = device.device_type;
  StoreBigEndian<std::uint64_t>(out->total_bytes_raw, device.total_bytes);
  StoreBigEndian<std::uint64_t>(out->free_bytes_raw, device.free_bytes);
  // Stopping at 27 of the 28 units keeps the last one zero, so even a longer name would stay
  // terminated.
  const std::size_t units = std::min(device.name.size(), X_CONTENT_DEVICE_DATA::kNameUnits - 1);
  for (std::size_t i = 0; i < units; ++i) out->name[i] = static_cast<std::uint16_t>(device.name[i]);
}

std::uint32_t XamContentGetDeviceName_entry(std::uint32_t device_id,
                                            MappedPtr<endian_store<std::uint16_t>> name,
                                            std::uint32_t name_capacity) {
  const DummyDeviceInfo* device = GetDummyDeviceInfo(device_id);
  if (!device) return X_ERROR_DEVICE_NOT_CONNECTED;
  // The capacity counts UTF-16 units and must include the closing zero: "Dummy HDD" has 9 units,
  // so 10 is enough and 9 is refused. This test precedes the null check, so a null name with a
  // short capacity gets the buffer error.
  if (name_capacity < device->name.size() + 1) return X_ERROR_INSUFFICIENT_BUFFER;
  // Nowhere to write the name.
  if (!name) return X_ERROR_INVALID_PARAMETER;
  for (std::size_t i = 0; i < device->name.size(); ++i) {
    name[i] = static_cast<std::uint16_t>(device->name[i]);
  }
  name[device->name.size()] = std::uint16_t{0};
  return X_ERROR_SUCCESS;
}

std::uint32_t XamContentGetDeviceState_entry(std::uint32_t device_id, std::uint32_t overlapped) {
  system::KernelState* state = system::kernel_state();
  if (!GetDummyDeviceInfo(device_id)) {
    if (!overlapped) return X_ERROR_DEVICE_NOT_CONNECTED;
    // With an overlapped record the call itself returns pending, and the failure reaches the guest
    // through the record: the general failure as its result, the missing device as the more
    // specific code.
    state->CompleteOverlappedImmediateEx(overlapped, X_ERROR_FUNCTION_FAILED,
                                         X_ERROR_DEVICE_NOT_CONNECTED, 0);
    return X_ERROR_IO_PENDING;
  }
  if (!overlapped) return X_ERROR_SUCCESS;
  state->CompleteOverlappedImmediate(overlapped, X_ERROR_SUCCESS);
  return X_ERROR_IO_PENDING;
}

std::uint32_t XamContentGetDeviceData_entry(std::uint32_t device_id,
                                            MappedPtr<X_CONTENT_DEVICE_DATA> device_data) {
  const DummyDeviceInfo* device = GetDummyDeviceInfo(device_id);
  if (!device) return X_ERROR_DEVICE_NOT_CONNECTED;
  // Nowhere to write the descriptor.
  if (!device_data) return X_ERROR_INVALID_PARAMETER;
  WriteDeviceData(*device, device_data);
  return X_ERROR_SUCCESS;
}

std::uint32_t XamContentCreateDeviceEnumerator_entry(
    std::uint32_t /*content_type*/, std::uint32_t /*content_flags*/, std::uint32_t max_count,
    MappedPtr<endian_store<std::uint32_t>> buffer_size,
    MappedPtr<endian_store<std::uint32_t>> handle_out) {
  // The guest sizes its buffer from this word: 80 bytes a record, so a count of 2 gives 160. It is
  // written before the enumerator is set up and therefore stays set if that fails.
  if (buffer_size) {
    *buffer_size = static_cast<std::uint32_t>(max_count * sizeof(X_CONTENT_DEVICE_DATA));
  }
  system::object_ref<system::XStaticEnumerator<X_CONTENT_DEVICE_DATA>> enumerator(
      new system::XStaticEnumerator<X_CONTENT_DEVICE_DATA>(system::kernel_state(), max_count));
  const X_STATUS status = enumerator->Initialize(kDeviceEnumUserIndex, kDeviceEnumAppId,
                                                 kDeviceEnumMessage, kDeviceEnumCloseMessage, 0);
  if (!XSucceeded(status)) {
    enumerator->ReleaseHandle();
    return status;
  }
  // Both devices are appended whatever max_count is; the content type and flags do not filter
  // them.
  for (const DummyDeviceInfo& device : kDevices) {
    X_CONTENT_DEVICE_DATA item;
    WriteDeviceData(device, &item);
    enumerator->AppendItem(item);
  }
  if (handle_out) *handle_out = enumerator->handle();
  // The handle keeps the enumerator alive until the guest closes it.
  return X_ERROR_SUCCESS;
}

QEL_EXPORT(XamContentGetDeviceName, XamContentGetDeviceName_entry);
QEL_EXPORT(XamContentGetDeviceState, XamContentGetDeviceState_entry);
QEL_EXPORT(XamContentGetDeviceData, XamContentGetDeviceData_entry);
QEL_EXPORT(XamContentCreateDeviceEnumerator, XamContentCreateDeviceEnumerator_entry);

// One placeholder per line: the line of its log site names it.

}  // namespace qel::kernel::xam
