// Device control and the I/O manager's driver services. Titles ask the disk
// for its geometry and partition; both answers are fixed figures of a small
// volume. Drivers get a device record in guest memory; the volume mount and
// control requests are accepted and logged; the rest of the I/O manager is
// stubbed (each stub logs its name and leaves the guest untouched).
//
// Registered at static initialisation in the order of this file.

#include <cstring>

#include "kernel/xboxkrnl/xboxkrnl_io_info_exports.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint32_t kIoctlDiskGetDriveGeometry = 0x00070000;
constexpr std::uint32_t kIoctlDiskGetPartitionInfo = 0x00074004;

// The disk every title sees: 2,040 sectors of 512 bytes in one partition.
constexpr std::uint32_t kDiskSectors = 0x7F8;
constexpr std::uint32_t kDiskBytesPerSector = 0x200;
constexpr std::uint64_t kPartitionLength = std::uint64_t{kDiskSectors} * kDiskBytesPerSector;

constexpr std::uint32_t kDeviceObjectSize = 36;
constexpr std::uint32_t kDeviceObjectExtensionOffset = 24;
constexpr std::uint32_t kDeviceExtensionSize = 4096;
constexpr std::uint32_t kDeviceAlignment = 32;

// There is no file-system cache to size.
X_STATUS FscGetCacheElementCount_entry(std::uint32_t /*partition*/) { return X_STATUS_SUCCESS; }
X_STATUS FscSetCacheElementCount_entry(std::uint32_t /*partition*/, std::uint32_t /*count*/) {
  return X_STATUS_SUCCESS;
}

X_STATUS IoDismountVolumeByFileHandle_entry(std::uint32_t file_handle) {
  QEL_LOG_WARN(log::krnl(), "IoDismountVolumeByFileHandle({:#x}) - stub", file_handle);
  return X_STATUS_SUCCESS;
}

X_STATUS IoDismountVolumeByName_entry(std::uint32_t /*name*/) {
  QEL_LOG_WARN(log::krnl(), "IoDismountVolumeByName - stub");
  return X_STATUS_SUCCESS;
}

X_STATUS IoSynchronousDeviceIoControlRequest_entry(std::uint32_t io_control_code) {
  QEL_LOG_WARN(log::krnl(), "IoSynchronousDeviceIoControlRequest({:#x}) - stub", io_control_code);
  return X_STATUS_SUCCESS;
}

X_STATUS StfsCreateDevice_entry() {
  QEL_LOG_WARN(log::krnl(), "StfsCreateDevice - stub");
  return X_STATUS_SUCCESS;
}

X_STATUS StfsControlDevice_entry(std::uint32_t /*device*/, std::uint32_t control_code) {
  QEL_LOG_WARN(log::krnl(), "StfsControlDevice({:#x}) - stub", control_code);
  return X_STATUS_SUCCESS;
}

}  // namespace

X_STATUS NtDeviceIoControlFile_entry(std::uint32_t /*file_handle*/, std::uint32_t /*event_handle*/,
                                     std::uint32_t /*apc_routine*/, std::uint32_t /*apc_context*/,
                                     std::uint32_t /*io_status_block*/,
                                     std::uint32_t io_control_code, std::uint32_t /*input_buffer*/,
                                     std::uint32_t /*input_length*/,
                                     MappedPtr<std::uint8_t> output_buffer,
                                     std::uint32_t output_length) {
  switch (io_control_code) {
    case kIoctlDiskGetDriveGeometry:
      if (output_length < 8) return X_STATUS_BUFFER_TOO_SMALL;
      // A large enough length with no buffer is the caller's error, not the
      // host's fault.
      if (!output_buffer) return X_STATUS_INVALID_PARAMETER;
      StoreBigEndian<std::uint32_t>(output_buffer.get(), kDiskSectors);
      StoreBigEndian<std::uint32_t>(output_buffer.get() + 4, kDiskBytesPerSector);
      return X_STATUS_SUCCESS;
    case kIoctlDiskGetPartitionInfo:
      if (output_length < 16) return X_STATUS_BUFFER_TOO_SMALL;
      if (!output_buffer) return X_STATUS_INVALID_PARAMETER;
      StoreBigEndian<std::uint64_t>(output_buffer.get(), 0);
      StoreBigEndian<std::uint64_t>(output_buffer.get() + 8, kPartitionLength);
      return X_STATUS_SUCCESS;
    default:
      QEL_LOG_DEBUG(log::krnl(), "NtDeviceIoControlFile(0x{:X}) - unhandled IOCTL!",
                    io_control_code);
      return X_STATUS_INVALID_PARAMETER;
  }
}

X_STATUS IoCreateDevice_entry(std::uint32_t /*driver_object*/,
                              std::uint32_t /*device_extension_size*/,
                              std::uint32_t /*device_name*/, std::uint32_t /*device_type*/,
                              std::uint32_t /*characteristics*/, HandleCell device_object_out) {
  if (!device_object_out) return X_STATUS_INVALID_PARAMETER;
  memory::Memory* guest_memory = system::kernel_state()->memory();
  // Never freed: IoDeleteDevice does nothing.
  const std::uint32_t device = guest_memory->SystemHeapAlloc(kDeviceObjectSize, kDeviceAlignment);
  const std::uint32_t extension =
      guest_memory->SystemHeapAlloc(kDeviceExtensionSize, kDeviceAlignment);
  if (device == 0 || extension == 0) return X_STATUS_UNSUCCESSFUL;
  std::uint8_t* record = guest_memory->TranslateVirtual(device);
  std::memset(record, 0, kDeviceObjectSize);
  StoreBigEndian<std::uint32_t>(record + kDeviceObjectExtensionOffset, extension);
  *device_object_out = device;
  return X_STATUS_SUCCESS;
}

QEL_EXPORT(FscGetCacheElementCount, FscGetCacheElementCount_entry);
QEL_EXPORT(FscSetCacheElementCount, FscSetCacheElementCount_entry);
QEL_EXPORT(NtDeviceIoControlFile, NtDeviceIoControlFile_entry);
QEL_EXPORT(IoCreateDevice, IoCreateDevice_entry);
QEL_EXPORT(IoDismountVolumeByFileHandle, IoDismountVolumeByFileHandle_entry);
QEL_EXPORT(IoDismountVolumeByName, IoDismountVolumeByName_entry);
QEL_EXPORT(IoSynchronousDeviceIoControlRequest, IoSynchronousDeviceIoControlRequest_entry);
QEL_EXPORT(StfsCreateDevice, StfsCreateDevice_entry);
QEL_EXPORT(StfsControlDevice, StfsControlDevice_entry);

}  // namespace qel::kernel::xboxkrnl
