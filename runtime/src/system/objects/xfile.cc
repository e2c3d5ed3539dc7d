/*
 * Implements guest file objects over host files: reads, writes, directory searches, completion
 * notices and saved state. A transfer checks the guest buffer and turns it into a host pointer,
 * runs synchronously on the file, moves the position, then queues a notification on each
 * registered port and sets the event that waiters use. The file mutex covers the position and the
 * directory search; the port mutex covers the port list and is taken inside the file mutex, so
 * that order must be kept.
 */
#include "qel/system/xfile.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "qel/core/byte_order.h"
#include "qel/core/byte_stream.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/wait_handle.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/heap.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

namespace qel::system {

namespace {

// What a transfer does to the guest buffer.
enum class BufferUse { kDestination, kSource };

struct GuestRange {
  std::uint8_t* host = nullptr;
  memory::PhysicalHeap* physical_heap = nullptr;  // null for a virtual heap
};

// The host view of a guest buffer, or false when the console would answer
// with an access violation: the range wraps past 4 GiB, leaves the heaps,
// mixes a physical with a virtual heap or two physical heaps, or (in a
// physical heap) lacks the access the transfer needs.
bool ResolveGuestRange(memory::Memory* guest_memory, std::uint32_t address, std::uint32_t length,
                       BufferUse use, GuestRange* out_range) {
  // The sum is 64-bit so that wrapping shows. 0xFFFFF000 plus 0x1000 gives exactly 0x100000000 and
  // is accepted, with last at 0xFFFFFFFF; one byte more is refused. The length must not be 0, or
  // last would fall before address, so callers handle empty transfers themselves.
  const std::uint64_t end = std::uint64_t{address} + length;
  if (end > 0x100000000ull) return false;
  const std::uint32_t last = static_cast<std::uint32_t>(end - 1);
  memory::BaseHeap* first_heap = guest_memory->LookupHeap(address);
  memory::BaseHeap* last_heap = guest_memory->LookupHeap(last);
  if (!first_heap || !last_heap) return false;
  const bool first_physical = first_heap->IsGuestPhysicalHeap();
  if (first_physical != last_heap->IsGuestPhysicalHeap()) return false;
  if (!first_physical) {
    out_range->host = guest_memory->TranslateVirtual(address);
    return true;
  }
  if (first_heap != last_heap) return false;
  const memory::PageAccess access = first_heap->QueryRangeAccess(address, last);
  // Filling the buffer needs read-write pages throughout the range, while using it as a source
  // only needs some access.
  const bool allowed = use == BufferUse::kDestination ? access == memory::PageAccess::kReadWrite
                                                      : access != memory::PageAccess::kNoAccess;
  if (!allowed) return false;
  auto* physical_heap = static_cast<memory::PhysicalHeap*>(first_heap);
  // The physical view is never watched, so a host write there does not fault;
  // the watchers are told afterwards.
  out_range->host = guest_memory->TranslatePhysical(physical_heap->GetPhysicalAddress(address));
  out_range->physical_heap = physical_heap;
  return true;
}

}  // namespace

// Takes over the file, which the destructor destroys.
XFile::XFile(KernelState* kernel_state, filesystem::File* file, bool synchronous)
    : XObject(kernel_state, kObjectType),
      file_(file),
      is_synchronous_(synchronous),
      async_event_(thread::Event::CreateAutoResetEvent(false)) {}

// Starts without a file for Restore, which opens one afterwards.
XFile::XFile()
    : XObject(kObjectType),
      file_(nullptr),
      is_synchronous_(false),
      async_event_(thread::Event::CreateAutoResetEvent(false)) {}

XFile::~XFile() {
  // Release anyone still waiting on the handle.
  if (async_event_) async_event_->Set();
  if (file_) file_->Destroy();
  file_ = nullptr;
  std::lock_guard lock(port_mutex_);
  completion_ports_.clear();
}

// Null without a file, which lets callers test the entry alone.
filesystem::Entry* XFile::entry() const { return file_ ? file_->entry() : nullptr; }

std::uint64_t XFile::position() {
  std::lock_guard lock(file_mutex_);
  return position_;
}

void XFile::set_position(std::uint64_t position) {
  std::lock_guard lock(file_mutex_);
  position_ = position;
}

// Only adds the lock. ReadInternal is separate so that ReadScatter can run many reads under one
// hold of the mutex, with no other transfer moving the position in between.
X_STATUS XFile::Read(std::uint32_t buffer_guest_address, std::uint32_t buffer_length,
                     std::uint64_t offset, std::uint32_t* out_bytes_read, std::uint32_t apc_context,
                     bool notify) {
  std::lock_guard lock(file_mutex_);
  return ReadInternal(buffer_guest_address, buffer_length, offset, out_bytes_read, apc_context,
                      notify);
}

// Expects file_mutex_ to be held. With notify false, neither the ports nor the event hear of the
// read, which leaves that to the caller.
X_STATUS XFile::ReadInternal(std::uint32_t buffer_guest_address, std::uint32_t buffer_length,
                             std::uint64_t offset, std::uint32_t* out_bytes_read,
                             std::uint32_t apc_context, bool notify) {
  if (offset == kUseCurrentPosition) offset = position_;
  std::size_t bytes_read = 0;
  X_STATUS status = X_STATUS_SUCCESS;
  // An empty read succeeds without touching the file, the buffer or the position, but still
  // notifies if asked to.
  if (buffer_length != 0) {
    GuestRange range;
    if (!ResolveGuestRange(memory(), buffer_guest_address, buffer_length, BufferUse::kDestination,
                           &range)) {
      status = X_STATUS_ACCESS_VIOLATION;
    } else {
      status = file_->ReadSync(std::span<std::uint8_t>(range.host, buffer_length),
                               static_cast<std::size_t>(offset), &bytes_read);
      // The file system reports the end of the file as a read of no bytes;
      // the console's file object reports it as a failure.
      if (XSucceeded(status) && bytes_read == 0) status = X_STATUS_END_OF_FILE;
    }
    // Only success moves the position. With the position at 100, reading 50 bytes at explicit
    // offset 0 takes them from the start of the file yet leaves the position at 150; at explicit
    // offset 300 it ends at 350.
    if (XSucceeded(status)) {
      if (range.physical_heap && bytes_read != 0) {
        // Only the bytes actually read are reported, not the whole buffer, so a short read does
        // not mark pages it never reached.
        range.physical_heap->TriggerCallbacks(
            thread::global_critical_region::AcquireDirect(), buffer_guest_address,
            static_cast<std::uint32_t>(bytes_read), true, true, true);
      }
      // The console's own rule: an explicit offset of 0 continues from the
      // current position.
      position_ = (offset != 0 ? offset : position_) + bytes_read;
    } else {
      bytes_read = 0;
    }
  }
  if (out_bytes_read) *out_bytes_read = static_cast<std::uint32_t>(bytes_read);
  if (notify) {
    XIOCompletion::IONotification notification;
    notification.value = apc_context;
    notification.status = status;
    notification.information = static_cast<std::uint32_t>(bytes_read);
    NotifyIOCompletionPorts(notification);
    // Set after the ports are served, so a thread woken by the event finds the notifications
    // already queued.
    async_event_->Set();
  }
  return status;
}

// Fills a list of guest pages from consecutive file data. The page array holds big-endian guest
// addresses, one per page, and the last page may be partial. However many pages there are, a
// single notification with the total goes out at the end.
X_STATUS XFile::ReadScatter(std::uint32_t page_array_guest_address, std::uint32_t length,
                            std::uint64_t offset, std::uint32_t* out_bytes_read,
                            std::uint32_t apc_context) {
  std::lock_guard lock(file_mutex_);
  memory::Memory* guest_memory = memory();
  std::uint32_t total = 0;
  std::uint32_t remaining = length;
  std::uint32_t entry_address = page_array_guest_address;
  X_STATUS status = X_STATUS_SUCCESS;
  while (remaining != 0) {
    const std::uint32_t chunk = std::min(remaining, kScatterPageSize);
    std::uint64_t chunk_offset;
    // An offset of 0 starts at the current position, and each chunk moves that position on for the
    // next. An explicit offset is advanced by the bytes read so far. The two highest values go
    // through unchanged, since adding to them would wrap round to the start of the file.
    if (offset == 0) {
      chunk_offset = kUseCurrentPosition;
    } else if (offset >= 0xFFFFFFFFFFFFFFFEull) {
      chunk_offset = offset;
    } else {
      chunk_offset = offset + total;
    }
    // The array itself is guest memory too: an entry outside the heaps ends
    // the transfer like a bad page would.
    GuestRange entry_range;
    if (!ResolveGuestRange(guest_memory, entry_address, 4, BufferUse::kSource, &entry_range)) {
      status = X_STATUS_ACCESS_VIOLATION;
      break;
    }
    // The address read here is guest data in its turn, and ReadInternal checks the page it names.
    const std::uint32_t page_address = LoadBigEndian<std::uint32_t>(entry_range.host);
    std::uint32_t chunk_bytes = 0;
    status = ReadInternal(page_address, chunk, chunk_offset, &chunk_bytes, apc_context, false);
    // Earlier pages still count. If the file ends exactly after the second of three pages, the
    // total is two pages and the status is end of file.
    if (status != X_STATUS_SUCCESS) break;
    total += chunk_bytes;
    // Steps on only when another page follows, so the entry address never passes the last entry in
    // use.
    if (remaining > kScatterPageSize) entry_address += 4;
    remaining -= chunk;
  }
  if (out_bytes_read) *out_bytes_read = total;
  XIOCompletion::IONotification notification;
  notification.value = apc_context;
  notification.status = status;
  notification.information = total;
  NotifyIOCompletionPorts(notification);
  async_event_->Set();
  return status;
}

// Unlike Read, this always notifies. The buffer must stay readable for the whole call, as the host
// write takes its bytes straight from guest memory.
X_STATUS XFile::Write(std::uint32_t buffer_guest_address, std::uint32_t buffer_length,
                      std::uint64_t offset, std::uint32_t* out_bytes_written,
                      std::uint32_t apc_context) {
  std::lock_guard lock(file_mutex_);
  if (offset == kUseCurrentPosition) offset = position_;
  std::size_t bytes_written = 0;
  X_STATUS status = X_STATUS_SUCCESS;
  if (buffer_length != 0) {
    // The source gets the same checks as a read's destination: a host view
    // of a range that leaves guest memory must never reach the host write.
    GuestRange range;
    if (!ResolveGuestRange(memory(), buffer_guest_address, buffer_length, BufferUse::kSource,
                           &range)) {
      status = X_STATUS_ACCESS_VIOLATION;
    } else {
      status = file_->WriteSync(std::span<const std::uint8_t>(range.host, buffer_length),
                                static_cast<std::size_t>(offset), &bytes_written);
    }
  } else {
    // An empty write is still passed to the file, whose status then decides the result; an empty
    // read never gets that far.
    status = file_->WriteSync(std::span<const std::uint8_t>(), static_cast<std::size_t>(offset),
                              &bytes_written);
  }
  // A failed write reports 0 bytes and leaves the position where it was.
  if (XSucceeded(status)) {
    position_ += bytes_written;
  } else {
    bytes_written = 0;
  }
  XIOCompletion::IONotification notification;
  notification.value = apc_context;
  notification.status = status;
  notification.information = static_cast<std::uint32_t>(bytes_written);
  // Queued with file_mutex_ still held, so notifications from transfers on this file keep the
  // order in which the transfers ran.
  NotifyIOCompletionPorts(notification);
  if (out_bytes_written) *out_bytes_written = static_cast<std::uint32_t>(bytes_written);
  async_event_->Set();
  return status;
}

// Returns one directory entry per call. A name sets a new search rule and starts from the first
// child; an empty name continues with the previous rule, from the beginning if restart is set. A
// named search that finds nothing reports no such file, whereas a continued one reports no more
// files.
X_STATUS XFile::QueryDirectory(std::uint8_t* out_info, std::size_t length,
                               std::string_view file_name, bool restart) {
  std::lock_guard lock(file_mutex_);
  filesystem::Entry* directory = entry();
  if (!directory) return X_STATUS_NO_SUCH_FILE;
  filesystem::Entry* found = nullptr;
  if (!file_name.empty()) {
    find_engine_.SetRule(file_name);
    find_index_ = 0;
    found = directory->IterateChildren(find_engine_, &find_index_);
    if (!found) return X_STATUS_NO_SUCH_FILE;
  } else {
    if (restart) find_index_ = 0;
    found = directory->IterateChildren(find_engine_, &find_index_);
    if (!found) return X_STATUS_NO_MORE_FILES;
  }
  const std::string& name = found->name();
  // The name follows the fixed part directly, without a terminator, and its length is stored in
  // the record. An 8-byte name needs the size of the structure plus 8.
  if (sizeof(X_FILE_DIRECTORY_INFORMATION) + name.size() > length) return X_STATUS_NO_SUCH_FILE;
  auto* info = reinterpret_cast<X_FILE_DIRECTORY_INFORMATION*>(out_info);
  info->next_entry_offset = 0;
  info->file_index = static_cast<std::uint32_t>(find_index_);
  info->creation_time = found->create_timestamp();
  info->last_access_time = found->access_timestamp();
  info->last_write_time = found->write_timestamp();
  // The last write time stands in for the change time as well.
  info->change_time = found->write_timestamp();
  info->end_of_file = found->size();
  info->allocation_size = found->allocation_size();
  info->attributes = found->attributes();
  info->file_name_length = static_cast<std::uint32_t>(name.size());
  std::memcpy(out_info + sizeof(X_FILE_DIRECTORY_INFORMATION), name.data(), name.size());
  return X_STATUS_SUCCESS;
}

// Shares the rule and index with QueryDirectory, so using both on one file object moves a single
// search along.
void XFile::SetFindRule(std::string_view pattern) {
  std::lock_guard lock(file_mutex_);
  find_engine_.SetRule(pattern);
  find_index_ = 0;
}

filesystem::Entry* XFile::FindNextChild() {
  std::lock_guard lock(file_mutex_);
  filesystem::Entry* directory = entry();
  if (!directory) return nullptr;
  return directory->IterateChildren(find_engine_, &find_index_);
}

X_STATUS XFile::Rename(const std::filesystem::path& new_path) {
  std::lock_guard lock(file_mutex_);
  filesystem::Entry* file_entry = entry();
  if (!file_entry) return X_STATUS_NO_SUCH_FILE;
  // The entry's own status: a refused rename must not reach the guest as a
  // success.
  return file_entry->Rename(new_path);
}

X_STATUS XFile::SetLength(std::uint64_t length) {
  std::lock_guard lock(file_mutex_);
  // The position is not adjusted, even when the file becomes shorter than it. A file must be open,
  // as file_ is used directly here.
  return file_->SetLength(static_cast<std::size_t>(length));
}

void XFile::RegisterIOCompletionPort(std::uint32_t key, object_ref<XIOCompletion> port) {
  std::lock_guard lock(port_mutex_);
  // Keys are not checked for duplicates, and removing a key erases only the first binding that has
  // it.
  completion_ports_.emplace_back(key, std::move(port));
}

void XFile::RemoveIOCompletionPort(std::uint32_t key) {
  std::lock_guard lock(port_mutex_);
  auto it = std::find_if(completion_ports_.begin(), completion_ports_.end(),
                         [key](const auto& binding) { return binding.first == key; });
  if (it != completion_ports_.end()) completion_ports_.erase(it);
}

// Fills in the key for each port, so callers set only the value, status and byte count. With no
// ports registered, nothing is queued.
void XFile::NotifyIOCompletionPorts(XIOCompletion::IONotification& notification) {
  std::lock_guard lock(port_mutex_);
  for (auto& [key, port] : completion_ports_) {
    notification.key = key;
    port->QueueNotification(notification);
  }
}

// The event resets itself, so each signal releases one waiter.
thread::WaitHandle* XFile::GetWaitHandle() { return async_event_.get(); }

bool XFile::Save(stream::ByteStream* stream) {
  filesystem::Entry* file_entry = entry();
  if (!file_entry) return false;
  // The absolute path: the entry's own path is relative to its device and
  // would not open again through the file system.
  const std::string& path = file_entry->absolute_path();
  QEL_LOG_DEBUG(log::sys(), "XFile {:08X} ({})", handle(), path);
  if (!SaveObject(stream)) return false;
  stream->Write<std::string>(path);
  // position() locks file_mutex_, so Save must not be called with that mutex held. Restore reads
  // these fields in exactly this order.
  stream->Write<std::uint64_t>(position());
  stream->Write<std::uint32_t>(file_->file_access());
  stream->Write<std::uint8_t>(file_entry->is_directory() ? 1 : 0);
  stream->Write<std::uint8_t>(is_synchronous_ ? 1 : 0);
  return true;
}

// Rebuilds the object and opens its file again by absolute path, so the file must still exist at
// that path. Completion ports and the directory search are not brought back here.
object_ref<XFile> XFile::Restore(KernelState* kernel_state, stream::ByteStream* stream) {
  object_ref<XFile> file(new XFile());
  file->kernel_state_ = kernel_state;
  if (!file->RestoreObject(stream)) return object_ref<XFile>();
  const std::string path = stream->Read<std::string>();
  const std::uint64_t position = stream->Read<std::uint64_t>();
  const std::uint32_t access = stream->Read<std::uint32_t>();
  const bool is_directory = stream->Read<std::uint8_t>() != 0;
  const bool is_synchronous = stream->Read<std::uint8_t>() != 0;
  if (stream->failed()) {
    QEL_LOG_ERROR(log::sys(), "XFile {:08X}: the saved record is truncated", file->handle());
    // Once RestoreObject has succeeded, each way out without a file drops the restored handles
    // first; otherwise they would go on naming an abandoned object.
    file->DropRestoredHandles();
    return object_ref<XFile>();
  }
  QEL_LOG_DEBUG(log::sys(), "XFile {:08X} ({})", file->handle(), path);
  filesystem::VirtualFileSystem* file_system = kernel_state ? kernel_state->file_system() : nullptr;
  filesystem::File* open_file = nullptr;
  filesystem::FileAction action = filesystem::FileAction::kOpened;
  // With no file system to ask, the status is a plain failure and takes the same path as a file
  // that cannot be opened.
  const X_STATUS status =
      file_system ? file_system->OpenFile(nullptr, path, filesystem::FileDisposition::kOpen, access,
                                          is_directory, false, &open_file, &action)
                  : X_STATUS_UNSUCCESSFUL;
  if (!XSucceeded(status) || !open_file) {
    QEL_LOG_ERROR(log::sys(), "Failed to open XFile: error {:08X}", status);
    file->DropRestoredHandles();
    return object_ref<XFile>();
  }
  // From here on the object owns the open file, and its destructor destroys it.
  file->file_ = open_file;
  file->position_ = position;
  file->is_synchronous_ = is_synchronous;
  return file;
}

}  // namespace qel::system
