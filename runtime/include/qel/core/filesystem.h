#pragma once

// Host files and folders: the application's folders, path text conversions,
// metadata and folder listings, positional file I/O (used by the virtual
// file system's host-folder device) and small helpers over C stdio streams
// (the shader and pipeline storage, the content-package reader).
//
// Paths are std::filesystem::path; their text is UTF-8 on Linux and UTF-16
// on Windows.
// Failures are return values (empty path, false, null, empty list), never
// exceptions, except that the text conversions raise the UTF-8 library's
// errors on malformed input (see qel/core/utf8.h).
//
// Threads: every function may be called from any thread. A FileHandle
// belongs to one owner; its positional reads and writes do not move a shared
// position, so concurrent calls on one handle are safe.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qel {

std::string path_to_utf8(const std::filesystem::path& path);
std::u16string path_to_utf16(const std::filesystem::path& path);
std::filesystem::path to_path(std::string_view text);
std::filesystem::path to_path(std::u16string_view text);
// The path as UTF-8 text for log lines and messages; never raises (what
// cannot be converted is replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace qel

namespace qel::filesystem {

struct FileInfo {
  enum class Type : std::int32_t {
    kFile = 0,
    kDirectory = 1,
  };
  Type type = Type::kFile;
  // The entry's name (last path element).
  std::filesystem::path name;
  // The folder that holds the entry.
  std::filesystem::path path;
  // 0 for a folder.
  std::uint64_t total_size = 0;
  // 100 ns units since 1601-01-01 UTC.
  std::uint64_t create_timestamp = 0;
  std::uint64_t access_timestamp = 0;
  std::uint64_t write_timestamp = 0;
};

// The running executable, from the host; empty on failure.
std::filesystem::path GetExecutablePath();
// The executable's folder; never empty when the executable path is not.
std::filesystem::path GetExecutableFolder();
// The application root: the executable's folder.
std::filesystem::path GetAppRootFolder();
// The user's Documents folder: XDG_DOCUMENTS_DIR (from the environment or
// the user-dirs.dirs file), else ~/Documents; empty when there is no home
// folder. The folder is not created.
std::filesystem::path GetUserFolder();

// Creates the file, or truncates an existing one to length 0.
bool CreateEmptyFile(const std::filesystem::path& path);
// Removes one file, or one empty folder; false with `error` set when it
// cannot. A file that is still open elsewhere leaves its name at once, so a
// new file of that name can be made while the old one is in use.
bool RemoveEntry(const std::filesystem::path& path, std::error_code& error);
// A C stdio stream (mode as for fopen, such as "rb"), or null.
std::FILE* OpenFile(const std::filesystem::path& path, std::string_view mode);
// origin: SEEK_SET, SEEK_CUR or SEEK_END.
bool Seek(std::FILE* file, std::int64_t offset, int origin);
// Negative on failure.
std::int64_t Tell(std::FILE* file);
// Flushes the stream and sets its file's length; a position beyond the new
// end moves to the end.
bool TruncateStdioFile(std::FILE* file, std::uint64_t length);

// Metadata of one path (symbolic links followed); false when it cannot be
// read, with `info` reset.
bool GetInfo(const std::filesystem::path& path, FileInfo& info);
// The entries of one folder (not entered), in the host's order, without "."
// and ".."; names that are not valid UTF-8 are skipped. Empty when the folder
// cannot be read.
std::vector<FileInfo> ListFiles(const std::filesystem::path& path);

// An open host file.
class FileHandle {
 public:
  // Access rights (Windows style): generic read 0x80000000, write
  // 0x40000000, execute 0x20000000, all 0x10000000 (read and write), read
  // data 1, write data 2, append data 4.
  static constexpr std::uint32_t kGenericRead = 0x80000000;
  static constexpr std::uint32_t kGenericWrite = 0x40000000;
  static constexpr std::uint32_t kGenericExecute = 0x20000000;
  static constexpr std::uint32_t kGenericAll = 0x10000000;
  static constexpr std::uint32_t kFileReadData = 0x1;
  static constexpr std::uint32_t kFileWriteData = 0x2;
  static constexpr std::uint32_t kFileAppendData = 0x4;

  // Opens an existing file or folder (never creates one); null on failure.
  // Without any read or write right the handle can only be queried.
  static std::unique_ptr<FileHandle> OpenExisting(const std::filesystem::path& path,
                                                  std::uint32_t desired_access);

  virtual ~FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Up to `length` bytes at `file_offset` (at most 0xFFFFFFFF per call; fewer
  // at the end of the file). `out_bytes_read` is 0 unless the read succeeds.
  virtual bool Read(std::uint64_t file_offset, void* buffer, std::size_t length,
                    std::size_t* out_bytes_read) = 0;
  virtual bool Write(std::uint64_t file_offset, const void* buffer, std::size_t length,
                     std::size_t* out_bytes_written) = 0;
  // Sets the end of the file at `length` (shortening or extending it).
  virtual bool SetLength(std::uint64_t length) = 0;
  virtual void Flush() = 0;

  const std::filesystem::path& path() const { return path_; }

 protected:
  explicit FileHandle(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
};

}  // namespace qel::filesystem
