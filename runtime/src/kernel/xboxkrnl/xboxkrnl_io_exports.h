#pragma once

// What the xboxkrnl file exports share: the guest's I/O status block, the
// guest path rule and the typed implementations of the open, symbolic-link,
// transfer and completion-port exports (called through their __imp__ shims).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qel/core/endian_store.h"
#include "qel/core/status.h"
#include "qel/memory/mapped_ptr.h"
#include "qel/system/guest_strings.h"
#include "qel/system/xobject.h"

namespace qel::kernel::xboxkrnl {

// The result of an I/O request (big-endian): its final status and the bytes
// transferred, or the action an open took.
struct X_IO_STATUS_BLOCK {
  endian_store<std::uint32_t> status;
  endian_store<std::uint32_t> information;
};
static_assert(sizeof(X_IO_STATUS_BLOCK) == 8);
static_assert(offsetof(X_IO_STATUS_BLOCK, information) == 4);

// Create-option bits NtCreateFile reads.
inline constexpr std::uint32_t kFileDirectoryFile = 0x00000001;
inline constexpr std::uint32_t kFileSynchronousIoAlert = 0x00000010;
inline constexpr std::uint32_t kFileSynchronousIoNonalert = 0x00000020;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x00000040;

// Root-directory handle values that mean "none".
inline constexpr std::uint32_t kNoRootDirectory = 0;
inline constexpr std::uint32_t kNoRootDirectoryAlternate = 0xFFFFFFFD;

// The console's rule for names handed to the file system: printable ASCII
// (0x20 to 0x7E) without '"', '*', '+', ',', '<', '>', '?' or '|'. An empty
// path passes.
bool IsValidGuestPath(std::string_view path);

using HandleCell = MappedPtr<endian_store<std::uint32_t>>;

X_STATUS NtCreateFile_entry(HandleCell handle_out, std::uint32_t desired_access,
                            MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                            MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                            MappedPtr<endian_store<std::uint64_t>> allocation_size,
                            std::uint32_t file_attributes, std::uint32_t share_access,
                            std::uint32_t creation_disposition, std::uint32_t create_options);
X_STATUS NtOpenFile_entry(HandleCell handle_out, std::uint32_t desired_access,
                          MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                          MappedPtr<X_IO_STATUS_BLOCK> io_status_block, std::uint32_t open_options);
X_STATUS NtOpenSymbolicLinkObject_entry(HandleCell handle_out,
                                        MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes);
X_STATUS NtQuerySymbolicLinkObject_entry(std::uint32_t link_handle,
                                         MappedPtr<X_ANSI_STRING> target_out);

X_STATUS NtReadFile_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                          std::uint32_t apc_routine, std::uint32_t apc_context,
                          MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                          std::uint32_t buffer_address, std::uint32_t buffer_length,
                          MappedPtr<endian_store<std::uint64_t>> byte_offset);
X_STATUS NtReadFileScatter_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                                 std::uint32_t apc_routine, std::uint32_t apc_context,
                                 MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                 std::uint32_t segment_array_address, std::uint32_t length,
                                 MappedPtr<endian_store<std::uint64_t>> byte_offset);
X_STATUS NtWriteFile_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                           std::uint32_t apc_routine, std::uint32_t apc_context,
                           MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                           std::uint32_t buffer_address, std::uint32_t buffer_length,
                           MappedPtr<endian_store<std::uint64_t>> byte_offset);
X_STATUS NtFlushBuffersFile_entry(std::uint32_t file_handle,
                                  MappedPtr<X_IO_STATUS_BLOCK> io_status_block);

X_STATUS NtCreateIoCompletion_entry(HandleCell handle_out, std::uint32_t desired_access,
                                    std::uint32_t object_attributes,
                                    std::uint32_t concurrency_count);
X_STATUS NtSetIoCompletion_entry(std::uint32_t port_handle, std::uint32_t key, std::uint32_t value,
                                 std::uint32_t status, std::uint32_t information);
X_STATUS NtRemoveIoCompletion_entry(std::uint32_t port_handle, HandleCell key_out,
                                    HandleCell value_out,
                                    MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                    MappedPtr<endian_store<std::uint64_t>> timeout);

}  // namespace qel::kernel::xboxkrnl
