// The guest C runtime's file-handle functions: opening, transfers, the file
// pointer, sizes and closing, over the kernel's file objects.

#include <spdlog/spdlog.h>

#include <string>

#include "kernel/crt/crt_file_functions.h"
#include "kernel/crt/crt_functions.h"
#include "qel/core/endian_store.h"
#include "qel/core/logging.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xfile.h"

namespace qel::kernel::crt {

namespace {

using system::object_ref;
using system::XFile;
using Word = MappedPtr<endian_store<std::uint32_t>>;

// The Win32 OVERLAPPED record (big-endian).
struct X_OVERLAPPED {
  endian_store<std::uint32_t> internal;       // the transfer's status
  endian_store<std::uint32_t> internal_high;  // bytes transferred
  endian_store<std::uint32_t> offset;
  endian_store<std::uint32_t> offset_high;
  endian_store<std::uint32_t> event;
};
static_assert(sizeof(X_OVERLAPPED) == 20);

std::string GuestPath(const char* path) { return path ? std::string(path) : std::string(); }

object_ref<XFile> LookupFile(std::uint32_t handle) {
  return system::kernel_state()->object_table()->LookupObject<XFile>(handle);
}

// Win32 creation dispositions as the file system's.
filesystem::FileDisposition DispositionFor(std::uint32_t creation_disposition) {
  using filesystem::FileDisposition;
  switch (creation_disposition) {
    case 1:  // CREATE_NEW
      return FileDisposition::kCreate;
    case 2:  // CREATE_ALWAYS
      return FileDisposition::kOverwriteIf;
    case 4:  // OPEN_ALWAYS
      return FileDisposition::kOpenIf;
    case 5:  // TRUNCATE_EXISTING
      return FileDisposition::kOverwrite;
    default:  // OPEN_EXISTING and anything unknown
      return FileDisposition::kOpen;
  }
}

// The size as the backing store has it now, so that writes through any
// handle (or behind the runtime's back) show.
std::uint64_t CurrentSize(filesystem::Entry* entry) {
  if (!entry) return 0;
  entry->update();
  return entry->size();
}

std::uint32_t CreateFileA_entry(MappedPtr<const char> path, std::uint32_t desired_access,
                                std::uint32_t /*share_mode*/, std::uint32_t /*security*/,
                                std::uint32_t creation_disposition,
                                std::uint32_t /*flags_and_attributes*/,
                                std::uint32_t /*template_file*/) {
  const std::string text = GuestPath(path);
  system::KernelState* kernel = system::kernel_state();
  filesystem::File* file = nullptr;
  filesystem::FileAction action = filesystem::FileAction::kDoesNotExist;
  const X_STATUS status =
      kernel->file_system()->OpenFile(nullptr, text, DispositionFor(creation_disposition),
                                      desired_access, false, true, &file, &action);
  if (!XSucceeded(status) || !file) {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::debug,
                  "qelcrt_CreateFileA: FAILED path='{}' status={:#x}", text, status);
    return kInvalidHandleValue;
  }
  object_ref<XFile> file_object(new XFile(kernel, file, true));
  const std::uint32_t handle = file_object->handle();
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::debug, "qelcrt_CreateFileA: '{}' -> handle={:#x}", text,
                handle);
  return handle;
}

// The course ReadFile and WriteFile share. Unlike the first form of these
// replacements, the overlapped record receives the transfer's real status
// and its event (when it names one) is set, so a guest waiting on it wakes.
template <typename Transfer>
std::uint32_t TransferFile(Word bytes_transferred, MappedPtr<X_OVERLAPPED> overlapped,
                           Transfer&& transfer) {
  std::uint64_t offset = XFile::kUseCurrentPosition;
  if (overlapped) {
    offset = (std::uint64_t{overlapped->offset_high} << 32) | overlapped->offset;
  }
  std::uint32_t count = 0;
  const X_STATUS status = transfer(offset, &count);
  if (overlapped) {
    overlapped->internal = status;
    overlapped->internal_high = count;
    if (const std::uint32_t event_handle = overlapped->event; event_handle != 0) {
      auto event =
          system::kernel_state()->object_table()->LookupObject<system::XEvent>(event_handle);
      if (event) event->Set(0, false);
    }
  } else if (bytes_transferred) {
    *bytes_transferred = count;
  }
  return XSucceeded(status) ? 1 : 0;
}

std::uint32_t ReadFile_entry(std::uint32_t handle, std::uint32_t buffer,
                             std::uint32_t bytes_to_read, Word bytes_read,
                             MappedPtr<X_OVERLAPPED> overlapped) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) {
    QEL_LOG_WARN(log::krnl(), "qelcrt_ReadFile: invalid handle {:#x}", handle);
    if (bytes_read) *bytes_read = 0;
    return 0;
  }
  return TransferFile(bytes_read, overlapped, [&](std::uint64_t offset, std::uint32_t* count) {
    return file->Read(buffer, bytes_to_read, offset, count, 0, true);
  });
}

std::uint32_t WriteFile_entry(std::uint32_t handle, std::uint32_t buffer,
                              std::uint32_t bytes_to_write, Word bytes_written,
                              MappedPtr<X_OVERLAPPED> overlapped) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) {
    if (bytes_written) *bytes_written = 0;
    return 0;
  }
  return TransferFile(bytes_written, overlapped, [&](std::uint64_t offset, std::uint32_t* count) {
    return file->Write(buffer, bytes_to_write, offset, count, 0);
  });
}

// The new position for a move method (FILE_BEGIN, FILE_CURRENT, FILE_END);
// false for any other method.
bool MovePosition(XFile& file, std::uint64_t distance, std::uint32_t move_method,
                  std::uint64_t* out_position) {
  std::uint64_t start = 0;
  switch (move_method) {
    case 0:
      break;
    case 1:
      start = file.position();
      break;
    case 2:
      start = CurrentSize(file.entry());
      break;
    default:
      return false;
  }
  // Set without checks, as the console's runtime does.
  *out_position = start + distance;
  file.set_position(*out_position);
  return true;
}

std::uint32_t SetFilePointer_entry(std::uint32_t handle, std::uint32_t distance_low,
                                   Word distance_high, std::uint32_t move_method) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) return kInvalidSetFilePointer;
  // Without the high word the low word is a signed distance; with it, the
  // two are the halves of one.
  const std::uint64_t distance =
      distance_high ? (std::uint64_t{*distance_high} << 32) | distance_low
                    : static_cast<std::uint64_t>(
                          static_cast<std::int64_t>(static_cast<std::int32_t>(distance_low)));
  std::uint64_t position = 0;
  if (!MovePosition(*file, distance, move_method, &position)) return kInvalidSetFilePointer;
  if (distance_high) *distance_high = static_cast<std::uint32_t>(position >> 32);
  return static_cast<std::uint32_t>(position);
}

std::uint32_t SetFilePointerEx_entry(std::uint32_t handle, std::uint32_t distance_high,
                                     std::uint32_t distance_low, Word new_position,
                                     std::uint32_t move_method) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) return 0;
  std::uint64_t position = 0;
  if (!MovePosition(*file, (std::uint64_t{distance_high} << 32) | distance_low, move_method,
                    &position)) {
    return 0;
  }
  if (new_position) {
    // Low word first, as the record lies in memory.
    new_position[0] = static_cast<std::uint32_t>(position);
    new_position[1] = static_cast<std::uint32_t>(position >> 32);
  }
  return 1;
}

std::uint32_t GetFileSize_entry(std::uint32_t handle, Word size_high) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) return kInvalidFileSize;
  const std::uint64_t size = CurrentSize(file->entry());
  if (size_high) *size_high = static_cast<std::uint32_t>(size >> 32);
  return static_cast<std::uint32_t>(size);
}

std::uint32_t GetFileSizeEx_entry(std::uint32_t handle,
                                  MappedPtr<endian_store<std::uint64_t>> size) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) return 0;
  if (size) *size = CurrentSize(file->entry());
  return 1;
}

std::uint32_t SetEndOfFile_entry(std::uint32_t handle) {
  object_ref<XFile> file = LookupFile(handle);
  if (!file) return 0;
  return XSucceeded(file->SetLength(file->position())) ? 1 : 0;
}

// Transfers reach the host file before they return: nothing is held back.
std::uint32_t FlushFileBuffers_entry(std::uint32_t /*handle*/) { return 1; }

// Accepted and ignored: the title's own time stamps are not kept.
std::uint32_t SetFileTime_entry(std::uint32_t /*handle*/, std::uint32_t /*creation*/,
                                std::uint32_t /*last_access*/, std::uint32_t /*last_write*/) {
  return 1;
}

std::uint32_t CloseHandle_entry(std::uint32_t handle) {
  if (handle == 0 || handle == kInvalidHandleValue) return 0;
  const X_STATUS status = system::kernel_state()->object_table()->ReleaseHandle(handle);
  if (XSucceeded(status)) return 1;
  QEL_LOG_WARN(log::krnl(), "qelcrt_CloseHandle: unknown handle {:#x}", handle);
  return 0;
}

// FILE_TYPE_DISK for a file, FILE_TYPE_UNKNOWN for anything else.
std::uint32_t GetFileType_entry(std::uint32_t handle) { return LookupFile(handle) ? 1 : 0; }

std::int32_t CompareFileTime_entry(Word first, Word second) {
  // Nothing to compare through a null pointer.
  if (!first || !second) return 0;
  const std::uint64_t a = (std::uint64_t{first[1]} << 32) | first[0];
  const std::uint64_t b = (std::uint64_t{second[1]} << 32) | second[0];
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

QEL_CRT_FUNCTION(CreateFileA, CreateFileA_entry);
QEL_CRT_FUNCTION(ReadFile, ReadFile_entry);
QEL_CRT_FUNCTION(WriteFile, WriteFile_entry);
QEL_CRT_FUNCTION(SetFilePointer, SetFilePointer_entry);
QEL_CRT_FUNCTION(SetFilePointerEx, SetFilePointerEx_entry);
QEL_CRT_FUNCTION(GetFileSize, GetFileSize_entry);
QEL_CRT_FUNCTION(GetFileSizeEx, GetFileSizeEx_entry);
QEL_CRT_FUNCTION(SetEndOfFile, SetEndOfFile_entry);
QEL_CRT_FUNCTION(FlushFileBuffers, FlushFileBuffers_entry);
QEL_CRT_FUNCTION(SetFileTime, SetFileTime_entry);
QEL_CRT_FUNCTION(CloseHandle, CloseHandle_entry);
QEL_CRT_FUNCTION(FindClose, CloseHandle_entry);
QEL_CRT_FUNCTION(GetFileType, GetFileType_entry);
QEL_CRT_FUNCTION(CompareFileTime, CompareFileTime_entry);

QEL_EXPORT(CreateFileA, CreateFileA_entry);
QEL_EXPORT(ReadFile, ReadFile_entry);
QEL_EXPORT(WriteFile, WriteFile_entry);
QEL_EXPORT(SetFilePointer, SetFilePointer_entry);
QEL_EXPORT(SetFilePointerEx, SetFilePointerEx_entry);
QEL_EXPORT(GetFileSize, GetFileSize_entry);
QEL_EXPORT(GetFileSizeEx, GetFileSizeEx_entry);
QEL_EXPORT(SetEndOfFile, SetEndOfFile_entry);
QEL_EXPORT(FlushFileBuffers, FlushFileBuffers_entry);
QEL_EXPORT(SetFileTime, SetFileTime_entry);
QEL_EXPORT(CloseHandle, CloseHandle_entry);
QEL_EXPORT(CompareFileTime, CompareFileTime_entry);

}  // namespace qel::kernel::crt
