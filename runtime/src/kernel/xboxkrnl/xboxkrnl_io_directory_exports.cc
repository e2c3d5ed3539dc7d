// Directory and attribute queries: NtQueryDirectoryFile hands out the
// children of an open directory one per call under a wildcard pattern, and
// NtQueryFullAttributesFile describes the entry a path names. Both answer
// from the file system's entry tree; neither opens a file.
//
// Registered at static initialisation in the order of this file.

#include <spdlog/spdlog.h>

#include <string>

#include "kernel/xboxkrnl/xboxkrnl_io_info_exports.h"
#include "qel/core/logging.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/ansi_path.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xfile.h"

namespace qel::kernel::xboxkrnl {

namespace {

// Records shorter than the fixed head plus an 8-byte name are refused
// outright, as the console does.
constexpr std::uint32_t kMinimumDirectoryRecordLength = 72;

std::string GuestText(const X_ANSI_STRING* string) {
  if (!string) return {};
  return system::util::TranslateAnsiPath(system::kernel_state()->memory(), string);
}

}  // namespace

void FillNetworkOpenInformation(const filesystem::Entry& entry,
                                X_FILE_NETWORK_OPEN_INFORMATION* info) {
  info->creation_time = entry.create_timestamp();
  info->last_access_time = entry.access_timestamp();
  info->last_write_time = entry.write_timestamp();
  info->change_time = entry.write_timestamp();
  info->allocation_size = entry.allocation_size();
  info->end_of_file = entry.size();
  info->attributes = entry.attributes();
}

bool IsValidGuestPattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
    switch (c) {
      case '"':
      case '+':
      case ',':
      case '<':
      case '>':
      case '|':
        return false;
      case '*':
        if (i + 1 != pattern.size() && pattern[i + 1] != '.') return false;
        break;
      default:
        break;
    }
  }
  return true;
}

X_STATUS NtQueryDirectoryFile_entry(std::uint32_t file_handle, std::uint32_t /*event_handle*/,
                                    std::uint32_t /*apc_routine*/, std::uint32_t /*apc_context*/,
                                    MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                    MappedPtr<std::uint8_t> file_info, std::uint32_t length,
                                    MappedPtr<X_ANSI_STRING> file_name,
                                    std::uint32_t restart_scan) {
  if (length < kMinimumDirectoryRecordLength) return X_STATUS_INFO_LENGTH_MISMATCH;
  // The record buffer is required; a caller without one gets a status rather
  // than a host fault.
  if (!file_info) return X_STATUS_INVALID_PARAMETER;
  system::KernelState* kernel = system::kernel_state();
  auto file = kernel->object_table()->LookupObject<system::XFile>(file_handle);
  const std::string pattern = GuestText(file_name);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[NtQueryDirectoryFile] handle={:#x} len={} pattern='{}' restart={}", file_handle,
                length, pattern, restart_scan);
  if (!IsValidGuestPattern(pattern)) return X_STATUS_INVALID_PARAMETER;

  X_STATUS status = X_STATUS_NO_SUCH_FILE;
  if (file) status = file->QueryDirectory(file_info, length, pattern, restart_scan != 0);
  if (io_status_block) {
    io_status_block->status = status;
    // The console reports the buffer length, not the record's.
    io_status_block->information = XSucceeded(status) ? length : 0;
  }
  return status;
}

X_STATUS NtQueryFullAttributesFile_entry(MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                                         MappedPtr<X_FILE_NETWORK_OPEN_INFORMATION> file_info) {
  if (!object_attributes || !file_info) return X_STATUS_INVALID_PARAMETER;
  system::KernelState* kernel = system::kernel_state();
  const std::uint32_t name_address = object_attributes->object_name;
  const std::string path =
      name_address ? GuestText(kernel->memory()->TranslateVirtual<X_ANSI_STRING*>(name_address))
                   : std::string();
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtQueryFullAttributesFile] path={}", path);
  if (!IsValidGuestPath(path)) return X_STATUS_OBJECT_NAME_INVALID;

  // The root directory is not consulted: the name is resolved from the top.
  filesystem::Entry* entry = kernel->file_system()->ResolvePath(path);
  if (!entry) {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                  "[NtQueryFullAttributesFile] -> X_STATUS_NO_SUCH_FILE");
    return X_STATUS_NO_SUCH_FILE;
  }
  // Writes through other handles, or behind the runtime's back, must show.
  entry->update();
  FillNetworkOpenInformation(*entry, file_info);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtQueryFullAttributesFile] -> 0x0 size={}",
                entry->size());
  return X_STATUS_SUCCESS;
}

QEL_EXPORT(NtQueryFullAttributesFile, NtQueryFullAttributesFile_entry);
QEL_EXPORT(NtQueryDirectoryFile, NtQueryDirectoryFile_entry);

}  // namespace qel::kernel::xboxkrnl
