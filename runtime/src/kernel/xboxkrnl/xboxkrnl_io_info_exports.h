#pragma once

// The xboxkrnl exports that describe files without transferring data:
// directory enumeration and attribute queries by path, the file and volume
// information classes, and device control. Typed implementations behind
// their __imp__ shims (see xboxkrnl_io_exports.h for the open and transfer exports).

#include <cstddef>
#include <cstdint>

#include "kernel/xboxkrnl/xboxkrnl_io_exports.h"
#include "qel/core/endian_store.h"
#include "qel/core/status.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/guest_strings.h"
#include "qel/system/xobject.h"

namespace qel::filesystem {
class Entry;
}  // namespace qel::filesystem

namespace qel::kernel::xboxkrnl {

// Times, sizes and attributes of one entry (big-endian), as the attribute
// query by path and information class 34 write them.
struct X_FILE_NETWORK_OPEN_INFORMATION {
  endian_store<std::uint64_t> creation_time;
  endian_store<std::uint64_t> last_access_time;
  endian_store<std::uint64_t> last_write_time;
  endian_store<std::uint64_t> change_time;  // the last write time again
  endian_store<std::uint64_t> allocation_size;
  endian_store<std::uint64_t> end_of_file;
  endian_store<std::uint32_t> attributes;
  endian_store<std::uint32_t> padding;  // never written
};
static_assert(sizeof(X_FILE_NETWORK_OPEN_INFORMATION) == 56);
static_assert(offsetof(X_FILE_NETWORK_OPEN_INFORMATION, change_time) == 24);
static_assert(offsetof(X_FILE_NETWORK_OPEN_INFORMATION, allocation_size) == 32);
static_assert(offsetof(X_FILE_NETWORK_OPEN_INFORMATION, end_of_file) == 40);
static_assert(offsetof(X_FILE_NETWORK_OPEN_INFORMATION, attributes) == 48);

// Fills every field but the padding from `entry`.
void FillNetworkOpenInformation(const filesystem::Entry& entry,
                                X_FILE_NETWORK_OPEN_INFORMATION* info);

// The console's rule for the pattern of a directory query: the guest path
// rule's printable ASCII without '"', '+', ',', '<', '>' or '|', where '?'
// may stand anywhere and '*' only last or before a dot. An empty pattern
// passes.
bool IsValidGuestPattern(std::string_view pattern);

// Minimum record lengths of the information classes; 0 for a class the
// export refuses. The volume form logs the refused class.
std::uint32_t GetQueryFileInfoMinimumLength(std::uint32_t info_class);
std::uint32_t GetSetFileInfoMinimumLength(std::uint32_t info_class);
std::uint32_t GetQueryVolumeInfoMinimumLength(std::uint32_t info_class);

X_STATUS NtQueryDirectoryFile_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                                    std::uint32_t apc_routine, std::uint32_t apc_context,
                                    MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                    MappedPtr<std::uint8_t> file_info, std::uint32_t length,
                                    MappedPtr<X_ANSI_STRING> file_name, std::uint32_t restart_scan);
X_STATUS NtQueryFullAttributesFile_entry(MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                                         MappedPtr<X_FILE_NETWORK_OPEN_INFORMATION> file_info);

X_STATUS NtQueryInformationFile_entry(std::uint32_t file_handle,
                                      MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                      MappedPtr<std::uint8_t> file_info, std::uint32_t length,
                                      std::uint32_t info_class);
X_STATUS NtSetInformationFile_entry(std::uint32_t file_handle,
                                    MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                    MappedPtr<std::uint8_t> file_info, std::uint32_t length,
                                    std::uint32_t info_class);
X_STATUS NtQueryVolumeInformationFile_entry(std::uint32_t file_handle,
                                            MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                            MappedPtr<std::uint8_t> fs_info, std::uint32_t length,
                                            std::uint32_t fs_info_class);

X_STATUS NtDeviceIoControlFile_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                                     std::uint32_t apc_routine, std::uint32_t apc_context,
                                     std::uint32_t io_status_block, std::uint32_t io_control_code,
                                     std::uint32_t input_buffer, std::uint32_t input_length,
                                     MappedPtr<std::uint8_t> output_buffer,
                                     std::uint32_t output_length);
X_STATUS IoCreateDevice_entry(std::uint32_t driver_object, std::uint32_t device_extension_size,
                              std::uint32_t device_name, std::uint32_t device_type,
                              std::uint32_t characteristics, HandleCell device_object_out);

}  // namespace qel::kernel::xboxkrnl
