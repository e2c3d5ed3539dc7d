// File and volume information: NtQueryInformationFile, NtSetInformationFile
// and NtQueryVolumeInformationFile over the guest's file handles. Each export
// checks the class's minimum record length and the handle first (those
// failures leave the status block alone), then answers the class and writes
// its status and information value to the status block.
//
// Registered at static initialisation in the order of this file.

#include "kernel/xboxkrnl/xboxkrnl_io_info_exports.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <string>
#include <string_view>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"
#include "qel/kernel/export_marshal.h"
#include "qel/memory/xmemory.h"
#include "qel/system/ansi_path.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xfile.h"
#include "qel/system/xiocompletion.h"

namespace qel::kernel::xboxkrnl {

using system::object_ref;
using system::XFile;

namespace {

// Information classes (XFileInformationClass / XFsInformationClass).
enum FileInfoClass : std::uint32_t {
  // The guest passes these as raw numbers, so the values are fixed. A class is accepted only if
  // the length table of the export in use gives it a non-zero minimum; being listed here is not
  // enough.
  kFileBasicInformation = 4,
  kFileInternalInformation = 6,
  kFileEaInformation = 9,
  kFileRenameInformation = 10,
  kFileLinkInformation = 11,
  kFileDispositionInformation = 13,
  kFilePositionInformation = 14,
  kFileModeInformation = 16,
  kFileAlignmentInformation = 17,
  kFileAllocationInformation = 19,
  kFileEndOfFileInformation = 20,
  kFileMountPartitionInformation = 23,
  kFileMountPartitionsInformation = 24,
  kFileSectorInformation = 26,
  kFileXctdCompressionInformation = 27,
  kFileCompletionInformation = 30,
  kFileIoPriorityInformation = 32,
  kFileNetworkOpenInformation = 34,
};

// A numbering of its own that overlaps the one above: 4 is the device record here but the basic
// record for files. Each export must therefore use its own length table.
enum VolumeInfoClass : std::uint32_t {
  kFileFsVolumeInformation = 1,
  kFileFsSizeInformation = 3,
  kFileFsDeviceInformation = 4,
  kFileFsAttributeInformation = 5,
};

// The console's device type of its file-system volumes.
constexpr std::uint32_t kFileDeviceType = 0x22;

// 64-bit FNV-1a: each byte is mixed in before the multiplication, and overflow wraps by design. An
// empty input returns the starting value. The same path always yields the same number, which keeps
// the values derived from it stable between calls.
std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper bits
    // of the hash where char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// A byte a new name may not hold: controls, the wildcard and list
// characters, DEL and every byte of a multi-byte sequence.
bool IsInvalidRenameByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7F) return true;
  // Stricter than IsValidGuestPath, as ';' and '=' are refused too. Separators and the colon pass,
  // so a full path can be given as the new name.
  return std::string_view("\"*+,;<=>?|").find(c) != std::string_view::npos;
}

void WriteStatusBlock(X_IO_STATUS_BLOCK* block, X_STATUS status, std::uint32_t information) {
  if (!block) return;
  block->status = status;
  block->information = information;
}

// What a class handler reports back to RunInfoClass. Returning two values in braces leaves the
// last member at true, so only a handler that names it can suppress the status block.
struct ClassResult {
  X_STATUS status;
  std::uint32_t information;
  // The rename checks refuse without touching the status block.
  bool write_status_block = true;
};

// Steps shared by the three exports: the class's minimum length, the handle,
// then `run` over the file with its reference held. `zero_buffer`: the query
// exports clear the whole buffer before answering.
template <typename Run>
X_STATUS RunInfoClass(std::uint32_t minimum_length, std::uint32_t file_handle,
                      X_IO_STATUS_BLOCK* io_status_block, std::uint8_t* buffer,
                      std::uint32_t length, bool zero_buffer, Run&& run) {
  // A minimum of 0 is how the length tables say "unknown class", so this test must come before the
  // length comparison, which any length would pass. It also makes the tables the gate for new
  // classes: a handler without a table entry is never reached.
  if (minimum_length == 0) return X_STATUS_INVALID_INFO_CLASS;
  if (length < minimum_length) return X_STATUS_INFO_LENGTH_MISMATCH;
  object_ref<XFile> file = system::kernel_state()->object_table()->LookupObject<XFile>(file_handle);
  if (!file) return qel::X_STATUS_INVALID_HANDLE;
  // Stands when the handler is not run, so a missing buffer or entry is reported in the status
  // block too, unlike the three refusals above.
  ClassResult result{X_STATUS_INVALID_PARAMETER, 0};
  if (!buffer || !file->entry()) {
    // Every class has a record; without one (or without an entry to
    // describe) the request is refused rather than faulting the host.
  } else {
    // Clears the caller's full length, not just the record: a 4-byte class asked with 64 bytes
    // wipes all 64. Set requests must pass false, since their buffer is the input.
    if (zero_buffer) std::memset(buffer, 0, length);
    result = run(*file, *file->entry());
  }
  if (result.write_status_block) {
    WriteStatusBlock(io_status_block, result.status, result.information);
  }
  return result.status;
}

}  // namespace

// Smallest buffer for each class a query accepts, or 0 for a class it does not. Some accepted
// classes have no handler in NtQueryInformationFile_entry; they pass the length and handle checks
// and are then refused as an invalid parameter.
std::uint32_t GetQueryFileInfoMinimumLength(std::uint32_t info_class) {
  switch (info_class) {
    case kFileBasicInformation:
      return 40;
    case kFileInternalInformation:
    case kFileEaInformation:
    case kFilePositionInformation:
    case kFileAllocationInformation:
      return 8;
    case kFileModeInformation:
    case kFileAlignmentInformation:
    case kFileSectorInformation:
    case kFileXctdCompressionInformation:
    case kFileIoPriorityInformation:
      return 4;
    case kFileNetworkOpenInformation:
      return sizeof(X_FILE_NETWORK_OPEN_INFORMATION);
    default:
      return 0;
  }
}

// The counterpart for set requests. Handlers read at fixed offsets without further checks, so each
// minimum must cover the last byte its handler reads. The basic record, for instance, is read up
// to byte 36 of its 40.
std::uint32_t GetSetFileInfoMinimumLength(std::uint32_t info_class) {
  switch (info_class) {
    case kFileBasicInformation:
      return 40;
    case kFileRenameInformation:
    case kFileLinkInformation:
      return 16;
    case kFileDispositionInformation:
      return 1;
    case kFilePositionInformation:
    case kFileAllocationInformation:
    case kFileEndOfFileInformation:
    case kFileMountPartitionInformation:
    case kFileCompletionInformation:
      return 8;
    case kFileModeInformation:
    case kFileIoPriorityInformation:
      return 4;
    case kFileMountPartitionsInformation:
      return 152;
    default:
      return 0;
  }
}

// The attribute record's 16 bytes cover its 12-byte head and the first 4 bytes of the name. The
// table is consulted before the handle, so an unknown class is logged even when the handle is bad.
std::uint32_t GetQueryVolumeInfoMinimumLength(std::uint32_t info_class) {
  switch (info_class) {
    case kFileFsVolumeInformation:
    case kFileFsSizeInformation:
      return 24;
    case kFileFsDeviceInformation:
      return 8;
    case kFileFsAttributeInformation:
      return 16;
    default:
      QEL_LOG_WARN(log::krnl(), "Unimplemented Info Class: 0x{:08x}", info_class);
      return 0;
  }
}

// Answers from the open file or its entry into a buffer that is already zeroed, so a handler
// writes only the fields it has values for. The information value is the size of the record
// written, not the buffer length.
X_STATUS NtQueryInformationFile_entry(std::uint32_t file_handle,
                                      MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                      MappedPtr<std::uint8_t> file_info, std::uint32_t length,
                                      std::uint32_t info_class) {
  return RunInfoClass(
      GetQueryFileInfoMinimumLength(info_class), file_handle, io_status_block, file_info, length,
      true, [&](XFile& file, filesystem::Entry& entry) -> ClassResult {
        std::uint8_t* out = file_info;
        switch (info_class) {
          case kFileInternalInformation:
            // A number unique to the path within its device, the same for
            // every handle opened on it.
            StoreBigEndian<std::uint64_t>(out, Fnv1a64(entry.path()) + 0x9E3779B9ull);
            return {X_STATUS_SUCCESS, 8};
          case kFilePositionInformation:
            // The file's own position, which the set request of the same class changes and which
            // transfers without a byte offset use.
            StoreBigEndian<std::uint64_t>(out, file.position());
            return {X_STATUS_SUCCESS, 8};
          case kFileAlignmentInformation:
            StoreBigEndian<std::uint32_t>(out, 0);
            return {X_STATUS_SUCCESS, 4};
          case kFileSectorInformation: {
            QEL_LOG_DEBUG(log::krnl(), "Stub XFileSectorInformation!");
            const std::uint64_t h = Fnv1a64(entry.path()) + 0x1DA80C334ull;
            // Folds the 64-bit hash into 32 bits by XOR of its halves, so both contribute to the
            // result.
            const auto value =
                static_cast<std::uint32_t>(h >> 32) ^ static_cast<std::uint32_t>(h) ^ 0x04EC38EDu;
            // Stored least significant byte first, as the console does.
            for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
            return {X_STATUS_SUCCESS, 4};
          }
          case kFileNetworkOpenInformation:
            // Refreshes the entry first, so that sizes and times are current and not those of its
            // last update.
            entry.update();
            FillNetworkOpenInformation(entry,
                                       reinterpret_cast<X_FILE_NETWORK_OPEN_INFORMATION*>(out));
            return {X_STATUS_SUCCESS, sizeof(X_FILE_NETWORK_OPEN_INFORMATION)};
          // Known to the length table, so a short buffer or a bad handle is reported before this
          // refusal.
          case kFileXctdCompressionInformation:
            QEL_LOG_ERROR(log::krnl(),
                          "NtQueryInformationFile(XFileXctdCompressionInformation) "
                          "unimplemented");
            return {X_STATUS_INVALID_PARAMETER, 0};
          default:
            return {X_STATUS_INVALID_PARAMETER, 0};
        }
      });
}

// Applies the record to the file or its entry. The buffer is read as big-endian fields at fixed
// offsets and is not cleared beforehand.
X_STATUS NtSetInformationFile_entry(std::uint32_t file_handle,
                                    MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                    MappedPtr<std::uint8_t> file_info, std::uint32_t length,
                                    std::uint32_t info_class) {
  return RunInfoClass(
      GetSetFileInfoMinimumLength(info_class), file_handle, io_status_block, file_info, length,
      false, [&](XFile& file, filesystem::Entry& entry) -> ClassResult {
        const std::uint8_t* in = file_info;
        switch (info_class) {
          case kFileBasicInformation: {
            bool ok = true;
            // A time of 0 means "leave unchanged". Times are read at 0, 8 and 16 and the
            // attributes at 32; the eight bytes at 24 are not read.
            if (const auto t = LoadBigEndian<std::uint64_t>(in); t != 0) {
              ok &= entry.SetCreateTimestamp(t);
            }
            if (const auto t = LoadBigEndian<std::uint64_t>(in + 8); t != 0) {
              ok &= entry.SetAccessTimestamp(t);
            }
            if (const auto t = LoadBigEndian<std::uint64_t>(in + 16); t != 0) {
              ok &= entry.SetWriteTimestamp(t);
            }
            // Attributes are set even when zero. Because `&=` does not short-circuit, every step
            // is tried after an earlier failure, so an unsuccessful status can go with changes
            // that did take effect.
            ok &= entry.SetAttributes(LoadBigEndian<std::uint32_t>(in + 32));
            return {ok ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL, 40};
          }
          case kFileRenameInformation: {
            // The string descriptor begins 8 bytes into the record, which is why the minimum for
            // this class is 16.
            const std::string path = system::util::TranslateAnsiPath(
                system::kernel_state()->memory(), reinterpret_cast<const X_ANSI_STRING*>(in + 8));
            for (const char c : path) {
              if (IsInvalidRenameByte(c)) {
                return {X_STATUS_OBJECT_NAME_INVALID, 0, false};
              }
            }
            // The empty test has to come first, as back() on an empty string is undefined. A
            // trailing separator would leave no final name to rename to.
            if (path.empty() || path.back() == '\\' || path.back() == '/') {
              return {X_STATUS_INVALID_PARAMETER, 0, false};
            }
            return {file.Rename(std::filesystem::path(path)), 16};
          }
          case kFileDispositionInformation: {
            // Any non-zero byte counts as true, and a later request with 0 withdraws the deletion.
            // The flag sits on the entry, not on this handle's file object.
            const bool delete_on_close = in[0] != 0;
            entry.set_delete_on_close(delete_on_close);
            QEL_LOG_WARN(log::krnl(),
                         "NtSetInformationFile set deleting flag for {} on close to: {}",
                         entry.name(), delete_on_close);
            return {X_STATUS_SUCCESS, 0};
          }
          case kFilePositionInformation:
            file.set_position(LoadBigEndian<std::uint64_t>(in));
            return {X_STATUS_SUCCESS, 8};
          case kFileAllocationInformation:
          // Both classes resize the file to the 64-bit value given. The entry is refreshed even if
          // that fails, so its size matches the file afterwards.
          case kFileEndOfFileInformation: {
            const X_STATUS result = file.SetLength(LoadBigEndian<std::uint64_t>(in));
            entry.update();
            return {result, 8};
          }
          case kFileCompletionInformation: {
            // The record is the port's handle followed at offset 4 by the key to register with it.
            // The port reference is moved into the file, and a handle that is not a port leaves
            // the file's registration unchanged.
            auto port = system::kernel_state()->object_table()->LookupObject<system::XIOCompletion>(
                LoadBigEndian<std::uint32_t>(in));
            if (!port) return {qel::X_STATUS_INVALID_HANDLE, 8};
            file.RegisterIOCompletionPort(LoadBigEndian<std::uint32_t>(in + 4), std::move(port));
            return {X_STATUS_SUCCESS, 8};
          }
          default:
            // Link, mode, mount-partition and priority requests change nothing.
            return {X_STATUS_SUCCESS, 0};
        }
      });
}

// Describes the device that holds the file, so handles on the same device get the same answer. The
// file object itself is not used.
X_STATUS NtQueryVolumeInformationFile_entry(std::uint32_t file_handle,
                                            MappedPtr<X_IO_STATUS_BLOCK> io_status_block,
                                            MappedPtr<std::uint8_t> fs_info, std::uint32_t length,
                                            std::uint32_t fs_info_class) {
  return RunInfoClass(
      GetQueryVolumeInfoMinimumLength(fs_info_class), file_handle, io_status_block, fs_info, length,
      true, [&](XFile&, filesystem::Entry& entry) -> ClassResult {
        std::uint8_t* out = fs_info;
        // Dereferenced before the class is examined, so every entry reaching this point must
        // belong to a device.
        const filesystem::Device& device = *entry.device();
        switch (fs_info_class) {
          case kFileFsVolumeInformation:
            // Creation time, serial number, label length and flag: all zero.
            return {X_STATUS_SUCCESS, 17};
          case kFileFsSizeInformation:
            // Sizes are in allocation units, which the guest multiplies out: 1000 units of 32
            // sectors of 512 bytes make 16,384,000 bytes.
            StoreBigEndian<std::uint64_t>(out, device.total_allocation_units());
            StoreBigEndian<std::uint64_t>(out + 8, device.available_allocation_units());
            StoreBigEndian<std::uint32_t>(out + 16, device.sectors_per_allocation_unit());
            StoreBigEndian<std::uint32_t>(out + 20, device.bytes_per_sector());
            return {X_STATUS_SUCCESS, 24};
          case kFileFsDeviceInformation:
            QEL_LOG_WARN(log::krnl(), "Stub XFileFsDeviceInformation!");
            StoreBigEndian<std::uint32_t>(out, kFileDeviceType);
            StoreBigEndian<std::uint32_t>(out + 4, 0);
            return {X_STATUS_SUCCESS, 8};
          case kFileFsAttributeInformation: {
            const std::string& name = device.name();
            const auto name_length = static_cast<std::uint32_t>(name.size());
            StoreBigEndian<std::uint32_t>(out, device.attributes());
            StoreBigEndian<std::uint32_t>(out + 4, device.component_name_max_length());
            // The full name length is stored even when the name will not fit, so the caller can
            // work out the size to retry with.
            StoreBigEndian<std::uint32_t>(out + 8, name_length);
            // A 6-byte name needs 18 bytes: a 16-byte buffer gets the head alone and an
            // information value of 12, an 18-byte one gets everything. The sum is taken in 64 bits
            // so that it cannot wrap. The name is copied without a terminator.
            if (std::uint64_t{12} + name_length > length) return {X_STATUS_BUFFER_OVERFLOW, 12};
            std::memcpy(out + 12, name.data(), name_length);
            return {X_STATUS_SUCCESS, 12 + name_length};
          }
          // Every class in the length table has a case above, so this is reached only if one is
          // added there without a handler.
          default:
            return {X_STATUS_INVALID_PARAMETER, 0};
        }
      });
}

QEL_EXPORT(NtQueryInformationFile, NtQueryInformationFile_entry);
QEL_EXPORT(NtSetInformationFile, NtSetInformationFile_entry);
QEL_EXPORT(NtQueryVolumeInformationFile, NtQueryVolumeInformationFile_entry);

}  // namespace qel::kernel::xboxkrnl
