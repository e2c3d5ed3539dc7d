#pragma once

// The guest's file handles: an XFile wraps one open file of the virtual file
// system and adds what the console's file objects have beyond it: a current
// position, transfers to and from guest memory (the physical heaps included,
// with their write watches), directory enumeration under a wildcard mask,
// completion records for bound I/O completion ports, and an event that is
// signalled after every transfer so that the guest can wait on the handle.
// The file exports work only through this class.
//
// Ownership: owned by its handles (NtCreateFile hands out the first); the
// object owns the open file and ends it with File::Destroy. Bound completion
// ports are held by reference.
//
// Threads: any. file_mutex_ serialises the position, the directory search and
// every transfer; port_mutex_ guards the port list and is taken inside
// file_mutex_ (order: file mutex, port mutex, the port's own lock).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/status.h"
#include "qel/core/wildcard.h"
#include "qel/system/xiocompletion.h"
#include "qel/system/xobject.h"

namespace qel::filesystem {
class Entry;
class File;
}  // namespace qel::filesystem

namespace qel::thread {
class Event;
}  // namespace qel::thread

namespace qel::system {

// One directory record as QueryDirectory writes it (big-endian), followed by
// the entry's name, not terminated.
struct X_FILE_DIRECTORY_INFORMATION {
  endian_store<std::uint32_t> next_entry_offset;  // 0
  endian_store<std::uint32_t> file_index;         // the search index after this entry
  endian_store<std::uint64_t> creation_time;
  endian_store<std::uint64_t> last_access_time;
  endian_store<std::uint64_t> last_write_time;
  endian_store<std::uint64_t> change_time;  // the last write time again
  endian_store<std::uint64_t> end_of_file;  // the entry's size
  endian_store<std::uint64_t> allocation_size;
  endian_store<std::uint32_t> attributes;
  endian_store<std::uint32_t> file_name_length;  // bytes
};
static_assert(sizeof(X_FILE_DIRECTORY_INFORMATION) == 0x40);
static_assert(offsetof(X_FILE_DIRECTORY_INFORMATION, creation_time) == 0x08);
static_assert(offsetof(X_FILE_DIRECTORY_INFORMATION, change_time) == 0x20);
static_assert(offsetof(X_FILE_DIRECTORY_INFORMATION, attributes) == 0x38);
static_assert(offsetof(X_FILE_DIRECTORY_INFORMATION, file_name_length) == 0x3C);

class XFile : public XObject {
 public:
  static constexpr Type kObjectType = Type::File;
  // The offset that means "at the current position".
  static constexpr std::uint64_t kUseCurrentPosition = ~std::uint64_t{0};
  // One entry of a scatter read's page array covers this many bytes.
  static constexpr std::uint32_t kScatterPageSize = 4096;

  // Takes ownership of `file`. `synchronous`: every transfer completes before
  // the export returns, as the guest sees it (the file exports read it).
  XFile(KernelState* kernel_state, filesystem::File* file, bool synchronous);
  // No kernel state, handle or open file: for restoring.
  XFile();
  ~XFile() override;

  // The save record after the common one: the entry's absolute guest path,
  // the 64-bit position, the access mask, a directory byte and a
  // synchronous byte. A file without an open file has none (false).
  bool Save(stream::ByteStream* stream) override;
  // Opens the saved path again through the virtual file system with the
  // saved access. Null, with an error line, for a truncated record or a path
  // that no longer opens: every file operation needs its open file.
  static object_ref<XFile> Restore(KernelState* kernel_state, stream::ByteStream* stream);

  filesystem::File* file() const { return file_; }
  filesystem::Entry* entry() const;
  bool is_synchronous() const { return is_synchronous_; }

  std::uint64_t position();
  void set_position(std::uint64_t position);

  // Transfers. `offset` kUseCurrentPosition means the current position. The
  // guest buffer must lie wholly in one heap's pages (a physical and a
  // virtual heap, or two physical heaps, do not mix) without wrapping past
  // 4 GiB, and in a physical heap be readable and writable (writable for
  // reads' destinations; readable for writes' sources): else
  // X_STATUS_ACCESS_VIOLATION with nothing moved. A read of length 0
  // succeeds with 0 bytes; a read at or past the end of the file gives
  // X_STATUS_END_OF_FILE. With `notify` (Write: always) every bound port gets
  // {key, apc_context, status, bytes} and the file's event is set.
  X_STATUS Read(std::uint32_t buffer_guest_address, std::uint32_t buffer_length,
                std::uint64_t offset, std::uint32_t* out_bytes_read, std::uint32_t apc_context,
                bool notify = true);
  // Reads `length` bytes in pieces of at most 4096, each into the page named
  // by the next big-endian address of the array; stops at the first piece
  // that does not succeed. One completion for the whole transfer.
  X_STATUS ReadScatter(std::uint32_t page_array_guest_address, std::uint32_t length,
                       std::uint64_t offset, std::uint32_t* out_bytes_read,
                       std::uint32_t apc_context);
  X_STATUS Write(std::uint32_t buffer_guest_address, std::uint32_t buffer_length,
                 std::uint64_t offset, std::uint32_t* out_bytes_written, std::uint32_t apc_context);

  // One X_FILE_DIRECTORY_INFORMATION for the next child of the file's entry.
  // A non-empty mask starts a new search under it (none matching:
  // X_STATUS_NO_SUCH_FILE); an empty one continues, from the start when
  // `restart` (exhausted: X_STATUS_NO_MORE_FILES). A record that does not fit
  // gives X_STATUS_NO_SUCH_FILE and that entry is passed over.
  X_STATUS QueryDirectory(std::uint8_t* out_info, std::size_t length, std::string_view file_name,
                          bool restart);

  // The C runtime's find functions: `pattern` becomes the search rule and the
  // search starts again at the first child. FindNextChild gives the next
  // child of the file's entry that the rule matches, or null when none is
  // left (also for a file without an entry).
  void SetFindRule(std::string_view pattern);
  filesystem::Entry* FindNextChild();

  X_STATUS SetLength(std::uint64_t length);
  // Moves the file's entry to `new_path`, a guest path (see
  // filesystem::Entry::Rename); the entry's status, or X_STATUS_NO_SUCH_FILE
  // for a file without an entry.
  X_STATUS Rename(const std::filesystem::path& new_path);

  // Completion ports, notified in registration order.
  void RegisterIOCompletionPort(std::uint32_t key, object_ref<XIOCompletion> port);
  // Removes the first binding with the key.
  void RemoveIOCompletionPort(std::uint32_t key);

  thread::WaitHandle* GetWaitHandle() override;

 private:
  // Caller holds file_mutex_.
  X_STATUS ReadInternal(std::uint32_t buffer_guest_address, std::uint32_t buffer_length,
                        std::uint64_t offset, std::uint32_t* out_bytes_read,
                        std::uint32_t apc_context, bool notify);
  // Sets each binding's key and queues a copy; takes port_mutex_.
  void NotifyIOCompletionPorts(XIOCompletion::IONotification& notification);

  filesystem::File* file_;  // owned; ended with Destroy
  bool is_synchronous_;
  std::unique_ptr<thread::Event> async_event_;

  std::mutex file_mutex_;
  // Guarded by file_mutex_.
  std::uint64_t position_ = 0;
  filesystem::WildcardEngine find_engine_;
  std::size_t find_index_ = 0;

  std::mutex port_mutex_;
  // Guarded by port_mutex_.
  std::vector<std::pair<std::uint32_t, object_ref<XIOCompletion>>> completion_ports_;
};

}  // namespace qel::system
