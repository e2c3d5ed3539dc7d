// File exports: opening and creating files and directories, the kernel's
// symbolic-link objects, and the transfers between guest memory and open
// files with the console's overlapped-I/O inputs (event, APC, status block,
// byte offset). Transfers always complete before the export returns; an
// asynchronous file object only reports them as pending.
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_io_exports.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/ansi_path.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xfile.h"
#include "qel/system/xsymbolic_link.h"
#include "qel/system/xthread.h"

namespace qel::kernel::xboxkrnl {

using system::object_ref;
using system::XEvent;
using system::XFile;

namespace {

// Put in the guest's handle cell when the open itself fails. Requests refused before the open
// leave the cell as it was.
constexpr std::uint32_t kInvalidHandleValue = 0xFFFFFFFF;

// Needs a non-null `attributes`, which both callers check first. A name address of 0 gives an
// empty string rather than an error, and an empty path passes IsValidGuestPath, so an unnamed open
// still reaches the file system.
std::string ObjectName(const system::X_OBJECT_ATTRIBUTES* attributes) {
  memory::Memory* guest_memory = system::kernel_state()->memory();
  const std::uint32_t name_address = attributes->object_name;
  if (name_address == 0) return {};
  return system::util::TranslateAnsiPath(
      guest_memory, guest_memory->TranslateVirtual<X_ANSI_STRING*>(name_address));
}

// The status block is optional for the guest, so a null one is skipped here and callers need no
// test of their own.
void WriteStatusBlock(X_IO_STATUS_BLOCK* block, X_STATUS status, std::uint32_t information) {
  if (!block) return;
  block->status = status;
  block->information = information;
}

// A byte-offset argument as the file object takes it.
std::uint64_t TransferOffset(const endian_store<std::uint64_t>* byte_offset) {
  // A missing offset and an offset of 0 differ: no pointer selects the file's own position, while
  // a stored 0 means the start of the file.
  return byte_offset ? std::uint64_t{*byte_offset} : XFile::kUseCurrentPosition;
}

// The console's completion routines are word-aligned; bit 0 is a flag of the
// caller's and never part of the address.
constexpr std::uint32_t ApcRoutineAddress(std::uint32_t routine) { return routine & ~1u; }
// Values 0 and 1 leave no address once bit 0 is cleared, so neither asks for a routine. A value of
// 0x82001235 does, and ApcRoutineAddress turns it into 0x82001234.
constexpr bool ApcRequested(std::uint32_t routine) { return routine >= 2; }

// Queues the completion routine to the calling guest thread. A host thread
// runs none; the request is dropped there.
bool QueueCompletionApc(std::uint32_t routine, std::uint32_t context,
                        std::uint32_t io_status_block_address) {
  // The result only tells the caller whether something was queued; a dropped request is not an
  // error of the transfer.
  system::XThread* thread = system::XThread::GetCurrentThread();
  if (!thread) return false;
  // The routine gets the guest address of the status block, not its contents, so the block has to
  // be filled before the routine runs.
  thread->EnqueueApc(ApcRoutineAddress(routine), context, io_status_block_address, 0);
  return true;
}

}  // namespace

// One refused character condemns the whole path. Separators and the colon of a device name pass,
// since only the characters listed below and bytes outside printable ASCII are tested.
bool IsValidGuestPath(std::string_view path) {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
    switch (c) {
      case '"':
      // Both wildcards are refused because a path here names a single entry. Directory queries
      // check their patterns with IsValidGuestPattern, which lets '?' through and '*' in some
      // places.
      case '*':
      case '+':
      case ',':
      case '<':
      case '>':
      case '?':
      case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Validates the pointers, the name and the root handle in that order, then lets the file system
// open the entry and wraps the result in an XFile. A refusal in those checks returns with the
// handle cell and the status block untouched; once OpenFile has run, both are written whatever its
// outcome. File attributes and share access are only logged.
X_STATUS NtCreateFile_entry(HandleCell handle_out, std::uint32_t desired_access,
                            MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                            MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                            MappedPtr<endian_store<std::uint64_t>> /*allocation_size*/,
                            std::uint32_t file_attributes, std::uint32_t share_access,
                            std::uint32_t creation_disposition, std::uint32_t create_options) {
  // The handle cell is required; a caller without one gets a status rather
  // than a host fault.
  if (!object_attributes || !handle_out) return X_STATUS_INVALID_PARAMETER;
  const std::string path = ObjectName(object_attributes);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[NtCreateFile] path={} access={:#x} attrs={:#x} share={:#x} disp={:#x} "
                "options={:#x}",
                path, desired_access, file_attributes, share_access, creation_disposition,
                create_options);
  // Checked ahead of the root handle, so a request with both a bad name and a bad root reports the
  // name.
  if (!IsValidGuestPath(path)) return X_STATUS_OBJECT_NAME_INVALID;

  system::KernelState* kernel = system::kernel_state();
  filesystem::Entry* root_entry = nullptr;
  // Declared outside the branch so that the reference lasts until the function returns:
  // `root_entry` is a bare pointer obtained from this file and is still in use during OpenFile.
  object_ref<XFile> root_file;
  const std::uint32_t root_directory = object_attributes->root_directory;
  // With either "none" value `root_entry` stays null and the path is resolved without a starting
  // directory.
  if (root_directory != kNoRootDirectory && root_directory != kNoRootDirectoryAlternate) {
    root_file = kernel->object_table()->LookupObject<XFile>(root_directory);
    if (!root_file) {
      QEL_LOG_WARN(log::krnl(), "[NtCreateFile] FAILED: path='{}' -> {:#x} (root handle {:#x})",
                   path, qel::X_STATUS_INVALID_HANDLE, root_directory);
      return qel::X_STATUS_INVALID_HANDLE;
    }
    root_entry = root_file->entry();
  }

  filesystem::File* file = nullptr;
  // Failures without an action report "does not exist".
  filesystem::FileAction action = filesystem::FileAction::kDoesNotExist;
  // The disposition is cast from the guest's number without a range check. The two directory bits
  // are passed on separately, so a request carrying both or neither reaches the file system as
  // such.
  const X_STATUS status = kernel->file_system()->OpenFile(
      root_entry, path, static_cast<filesystem::FileDisposition>(creation_disposition),
      desired_access, (create_options & kFileDirectoryFile) != 0,
      (create_options & kFileNonDirectoryFile) != 0, &file, &action);

  object_ref<XFile> file_object;
  std::uint32_t handle = kInvalidHandleValue;
  if (XSucceeded(status)) {
    // Either synchronous bit is enough. Options of 0x60, for example, are 0x20 and 0x40: a
    // synchronous file that must not be a directory. This choice later decides whether transfers
    // on the handle return their own status or pending.
    const bool synchronous =
        (create_options & (kFileSynchronousIoAlert | kFileSynchronousIoNonalert)) != 0;
    // Built only after a successful open, since `file` is still null otherwise and a failed
    // request must not leave an object behind.
    file_object = object_ref<XFile>(new XFile(kernel, file, synchronous));
    handle = file_object->handle();
  }
  // For an open, the information field carries the action taken, not a byte count.
  WriteStatusBlock(io_status_block, status, static_cast<std::uint32_t>(action));
  *handle_out = handle;

  if (!XSucceeded(status)) {
    QEL_LOG_WARN(log::krnl(), "[NtCreateFile] FAILED: path='{}' -> {:#x}", path, status);
  } else {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[NtCreateFile] -> {:#x} handle={:#x}", status,
                  handle);
  }
  return status;
}

// An open is a create with the disposition fixed to "open existing", so the checks, the handle
// cell and the status block behave as in NtCreateFile_entry, and the log lines carry that name
// too.
X_STATUS NtOpenFile_entry(HandleCell handle_out, std::uint32_t desired_access,
                          MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes,
                          MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                          std::uint32_t open_options) {
  return NtCreateFile_entry(handle_out, desired_access, object_attributes, io_status_block, {}, 0,
                            0, static_cast<std::uint32_t>(filesystem::FileDisposition::kOpen),
                            open_options);
}

// Looks the name up in the file system's links and, if found, creates a new link object holding
// the name and its target. NtQuerySymbolicLinkObject_entry later reads the target from that object
// and does not repeat the lookup.
X_STATUS NtOpenSymbolicLinkObject_entry(HandleCell handle_out,
                                        MappedPtr<system::X_OBJECT_ATTRIBUTES> object_attributes) {
  if (!object_attributes || !handle_out) return X_STATUS_INVALID_PARAMETER;
  std::string path = ObjectName(object_attributes);
  // The prefix of the console's DOS-device names holds question marks, which
  // the path rule refuses: it goes before the rule is applied.
  constexpr std::string_view kDosDevicesPrefix = "\\??\\";
  if (path.starts_with(kDosDevicesPrefix)) path.erase(0, kDosDevicesPrefix.size());
  if (!IsValidGuestPath(path)) return X_STATUS_OBJECT_NAME_INVALID;

  system::KernelState* kernel = system::kernel_state();
  std::string target;
  if (!kernel->file_system()->FindSymbolicLink(path, target)) return X_STATUS_NO_SUCH_FILE;
  object_ref<system::XSymbolicLink> link(new system::XSymbolicLink(kernel));
  // The object must hold its target before the guest learns the handle, as a query on the handle
  // reads it.
  link->Initialize(path, target);
  *handle_out = link->handle();
  return X_STATUS_SUCCESS;
}

// Copies the target into the buffer the caller's string describes. The buffer address and capacity
// are inputs; only the bytes and the length are written back.
X_STATUS NtQuerySymbolicLinkObject_entry(std::uint32_t link_handle,
                                         MappedPtr<X_ANSI_STRING> target_out) {
  system::KernelState* kernel = system::kernel_state();
  auto link = kernel->object_table()->LookupObject<system::XSymbolicLink>(link_handle);
  // A handle that is not a link reports "no such file", not "invalid handle", and this is tested
  // before the output string.
  if (!link) return X_STATUS_NO_SUCH_FILE;
  if (!target_out) return X_STATUS_INVALID_PARAMETER;
  const std::string& target = link->target();
  // A target longer than the buffer is cut and still succeeds: 40 characters into a capacity of 32
  // store 32 and report a length of 32. No terminator is added, so the length is what marks the
  // end.
  const std::uint16_t length =
      static_cast<std::uint16_t>(std::min<std::size_t>(target.size(), target_out->maximum_length));
  // With nothing to copy, the guest's buffer address is never translated, so an empty string may
  // come without a usable one.
  if (length != 0) {
    std::memcpy(kernel->memory()->TranslateVirtual(target_out->buffer), target.data(), length);
  }
  target_out->length = length;
  return X_STATUS_SUCCESS;
}

// Runs the read to its end, then reports it in a fixed order: status block, completion routine,
// return value, event. `status` is the outcome of the read, while `result` is what the guest gets
// back; they part ways for asynchronous files.
X_STATUS NtReadFile_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                          std::uint32_t apc_routine, std::uint32_t apc_context,
                          MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                          std::uint32_t buffer_address, std::uint32_t buffer_length,
                          MappedPtr<endian_store<std::uint64_t>> byte_offset) {
  const bool apc_requested = ApcRequested(apc_routine);
  bool apc_queued = false;
  const std::uint64_t offset = TransferOffset(byte_offset);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[NtReadFile] handle={:#x} event={:#x} apc={:#x} apc_ctx={:#x} iosb={:#x} "
                "buf={:#x} len={:#x} offset={}",
                file_handle, event_handle, apc_routine, apc_context,
                io_status_block.guest_address(), buffer_address, buffer_length,
                static_cast<std::int64_t>(offset));

  system::KernelState* kernel = system::kernel_state();
  X_STATUS status = X_STATUS_SUCCESS;
  object_ref<XEvent> event = kernel->object_table()->LookupObject<XEvent>(event_handle);
  // Handle 0 means no event was given; a failed lookup counts as an error only for other values.
  // Neither failure returns at once, so that the closing trace still covers them.
  if (!event && event_handle != 0) status = qel::X_STATUS_INVALID_HANDLE;
  object_ref<XFile> file = kernel->object_table()->LookupObject<XFile>(file_handle);
  if (!file) status = qel::X_STATUS_INVALID_HANDLE;

  X_STATUS result = status;
  bool event_signalled = false;
  if (XSucceeded(status)) {
    std::uint32_t bytes_read = 0;
    status = file->Read(buffer_address, buffer_length, offset, &bytes_read, apc_context, true);
    // Written before the routine is queued and the event is set, because either one tells the
    // guest that the block can be read.
    WriteStatusBlock(io_status_block, status, bytes_read);

    // Three conditions must hold: a routine, a non-zero context and a status of exactly success.
    // End of file therefore queues nothing.
    if (apc_requested && apc_context != 0 && status == X_STATUS_SUCCESS) {
      const system::XThread* thread = system::XThread::GetCurrentThread();
      QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                    "[NtReadFile] queue_apc thid={} normal={:#x} ctx={:#x} arg1={:#x} arg2=0",
                    thread ? thread->thread_id() : 0, ApcRoutineAddress(apc_routine), apc_context,
                    io_status_block.guest_address());
      apc_queued = QueueCompletionApc(apc_routine, apc_context, io_status_block.guest_address());
    } else {
      QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                    "[NtReadFile] skip_apc_queue (apc_ctx={:#x}, status={:#x})", apc_context,
                    status);
    }

    // An asynchronous read of 0x800 bytes that succeeds leaves success and 0x800 in the block but
    // returns pending. End of file is the exception and is returned directly, even for an
    // asynchronous file.
    if (!file->is_synchronous() && status != X_STATUS_END_OF_FILE) {
      result = X_STATUS_PENDING;
    } else {
      result = status;
      // When a failure is returned directly, the byte count stored above is replaced by 0.
      if (!XSucceeded(status)) WriteStatusBlock(io_status_block, status, 0);
    }
    // Set once the block has its final contents, whether or not the read succeeded, so a waiting
    // thread is released after a failure as well. The path for bad handles never sets it.
    if (event) {
      event->Set(0, false);
      event_signalled = true;
    }
  } else {
    WriteStatusBlock(io_status_block, status, 0);
  }

  // Without a file there is no synchronous flag to log, hence the shorter line.
  if (file) {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                  "[NtReadFile] -> {:#x} (sync={}, iosb_status={:#x}, iosb_info={}, "
                  "ev_signaled={}, apc_requested={}, apc_queued={})",
                  result, file->is_synchronous(),
                  io_status_block ? std::uint32_t{io_status_block->status} : 0xDEADu,
                  io_status_block ? std::uint32_t{io_status_block->information} : 0u,
                  event_signalled, apc_requested, apc_queued);
  } else {
    QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                  "[NtReadFile] -> {:#x} (apc_requested={}, apc_queued={})", result, apc_requested,
                  apc_queued);
  }
  return result;
}

namespace {

// The course NtWriteFile and NtReadFileScatter share; `transfer` moves the
// data and returns its status and byte count.
template <typename Transfer>
X_STATUS CompleteTransfer(std::uint32_t file_handle, std::uint32_t event_handle,
                          std::uint32_t apc_routine, std::uint32_t apc_context,
                          X_IO_STATUS_BLOCK* io_status_block, std::uint32_t io_status_block_address,
                          Transfer&& transfer) {
  // Handles are resolved before `transfer` is called, so a bad one moves no data, queues no
  // routine and leaves the event alone. The file reference taken here is held throughout the
  // transfer.
  system::KernelState* kernel = system::kernel_state();
  object_ref<XEvent> event = kernel->object_table()->LookupObject<XEvent>(event_handle);
  object_ref<XFile> file = kernel->object_table()->LookupObject<XFile>(file_handle);
  if (!file || (!event && event_handle != 0)) {
    WriteStatusBlock(io_status_block, qel::X_STATUS_INVALID_HANDLE, 0);
    return qel::X_STATUS_INVALID_HANDLE;
  }
  std::uint32_t bytes = 0;
  const X_STATUS status = transfer(*file, &bytes);
  WriteStatusBlock(io_status_block, status, bytes);
  // Unlike NtReadFile_entry, the transfer's status is not consulted here. The guest address
  // travels beside the host pointer because the routine runs in the guest and cannot use the
  // latter.
  if (ApcRequested(apc_routine) && apc_context != 0) {
    QueueCompletionApc(apc_routine, apc_context, io_status_block_address);
  }
  X_STATUS result = X_STATUS_PENDING;
  // Asynchronous files return pending for every status, end of file included; the real outcome is
  // then found only in the status block. Synchronous files return it directly, with the count
  // cleared on failure.
  if (file->is_synchronous()) {
    result = status;
    if (!XSucceeded(status)) WriteStatusBlock(io_status_block, status, 0);
  }
  if (event) event->Set(0, false);
  return result;
}

}  // namespace

// Differs from a write only in the file method it calls: the address names an array of segments,
// which ReadScatter walks, and not one buffer.
X_STATUS NtReadFileScatter_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                                 std::uint32_t apc_routine, std::uint32_t apc_context,
                                 MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                 std::uint32_t segment_array_address, std::uint32_t length,
                                 MappedPtr<endian_store<std::uint64_t>> byte_offset) {
  const std::uint64_t offset = TransferOffset(byte_offset);
  // The lambda captures the parameters by reference, which holds because CompleteTransfer calls it
  // before returning and does not keep it.
  return CompleteTransfer(file_handle, event_handle, apc_routine, apc_context, io_status_block,
                          io_status_block.guest_address(), [&](XFile& file, std::uint32_t* bytes) {
                            return file.ReadScatter(segment_array_address, length, offset, bytes,
                                                    apc_context);
                          });
}

// The guest's buffer address goes to the file object untranslated; pointer handling and the byte
// count are left to XFile::Write.
X_STATUS NtWriteFile_entry(std::uint32_t file_handle, std::uint32_t event_handle,
                           std::uint32_t apc_routine, std::uint32_t apc_context,
                           MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                           std::uint32_t buffer_address, std::uint32_t buffer_length,
                           MappedPtr<endian_store<std::uint64_t>> byte_offset) {
  const std::uint64_t offset = TransferOffset(byte_offset);
  return CompleteTransfer(file_handle, event_handle, apc_routine, apc_context, io_status_block,
                          io_status_block.guest_address(), [&](XFile& file, std::uint32_t* bytes) {
                            return file.Write(buffer_address, buffer_length, offset, bytes,
                                              apc_context);
                          });
}

// The handle is not looked up, so any value succeeds, with an information value of 0.
X_STATUS NtFlushBuffersFile_entry(std::uint32_t /*file_handle*/,
                                  MappedPtr<X_IO_STATUS_BLOCK> io_status_block) {
  // Transfers reach the host file before the export returns: nothing is held
  // back to flush.
  WriteStatusBlock(io_status_block, X_STATUS_SUCCESS, 0);
  return X_STATUS_SUCCESS;
}

QEL_EXPORT(NtCreateFile, NtCreateFile_entry);
QEL_EXPORT(NtOpenFile, NtOpenFile_entry);
QEL_EXPORT(NtOpenSymbolicLinkObject, NtOpenSymbolicLinkObject_entry);
QEL_EXPORT(NtQuerySymbolicLinkObject, NtQuerySymbolicLinkObject_entry);
QEL_EXPORT(NtReadFile, NtReadFile_entry);
QEL_EXPORT(NtReadFileScatter, NtReadFileScatter_entry);
QEL_EXPORT(NtWriteFile, NtWriteFile_entry);
QEL_EXPORT(NtFlushBuffersFile, NtFlushBuffersFile_entry);

}  // namespace qel::kernel::xboxkrnl
