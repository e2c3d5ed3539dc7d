// Host files and folders on Windows: the wide-character file functions, the
// shell's Documents known folder and the executable's module file name.
// Paths are the standard library's Windows paths, which hold UTF-16 text;
// both "\" and "/" separate their elements.

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "core/filesystem_internal.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"

namespace qel {

namespace {

// The view borrows the string's storage, so `text` must outlive it. The cast relies on wchar_t
// being 16 bits wide on Windows, like char16_t.
std::u16string_view Utf16View(const std::wstring& text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

std::wstring ToWide(std::u16string_view text) {
  return {reinterpret_cast<const wchar_t*>(text.data()), text.size()};
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  return string::to_utf8(Utf16View(path.native()));
}

std::u16string path_to_utf16(const std::filesystem::path& path) {
  return std::u16string(Utf16View(path.native()));
}

std::filesystem::path to_path(std::string_view text) {
  return std::filesystem::path(ToWide(string::to_utf16(text)));
}

std::filesystem::path to_path(std::u16string_view text) {
  return std::filesystem::path(ToWide(text));
}

// Converts in two passes: the first call only counts bytes, the second fills the string. An empty
// path counts 0 bytes and gives an empty string, as a failed conversion does.
std::string path_text(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  const int length = static_cast<int>(text.size());
  // Unpaired surrogates become U+FFFD.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), bytes, nullptr, nullptr);
  }
  return result;
}

}  // namespace qel

namespace qel::filesystem {

namespace internal {

namespace {
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

// Cuts at the last run of separators, so doubled ones do not end up in the result. "C:\a\\b" gives
// "C:\a". For "C:\a" the cut falls at 2, right after the colon, and the result is widened to
// "C:\", because "C:" alone would mean the drive's current folder. Text without a separator has no
// parent and gives an empty string.
std::string ParentText(std::string_view path) {
  std::size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return {};
  std::size_t end = last;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  // Never shorter than the root, which keeps its separator: "\" and "C:\".
  if (end == 0) return std::string(path.substr(0, 1));
  if (end == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, end));
}

// A path that ends in a separator has an empty name: "C:\a\" gives "", while its ParentText is
// "C:\a".
std::string NameText(std::string_view path) {
  std::size_t last = path.find_last_of("\\/");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace internal

namespace {

std::uint64_t ToFileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
// High 1 and low 5 give 4294967301.
std::uint64_t ToSize(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// The folder and name parts of a path, as path text splits them.
std::filesystem::path ParentOf(const std::filesystem::path& path) {
  return to_path(internal::ParentText(path_to_utf8(path)));
}
std::filesystem::path NameOf(const std::filesystem::path& path) {
  return to_path(internal::NameText(path_to_utf8(path)));
}

std::wstring ToWideMode(std::string_view mode) { return ToWide(string::to_utf16(mode)); }

// Owns the handle and closes it in the destructor, so the handle passed in must be valid and must
// not be closed elsewhere. OpenExisting checks it before building one. Reads and writes name their
// own offset and do not depend on the handle's file pointer.
class Win32FileHandle final : public FileHandle {
 public:
  Win32FileHandle(std::filesystem::path path, HANDLE handle)
      : FileHandle(std::move(path)), handle_(handle) {}
  ~Win32FileHandle() override { CloseHandle(handle_); }

  bool Read(std::uint64_t file_offset, void* buffer, std::size_t length,
            std::size_t* out_bytes_read) override {
    *out_bytes_read = 0;
    // ReadFile counts in 32 bits, so a longer request is cut to 0xFFFFFFFF bytes. The caller
    // learns the real amount from out_bytes_read.
    const auto host_length = static_cast<DWORD>(std::min<std::size_t>(length, 0xFFFFFFFFu));
    OVERLAPPED overlapped{};
    // The 64-bit offset travels as two halves: 0x123456789 becomes Offset 0x23456789 and
    // OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(file_offset & 0xFFFFFFFF);
    overlapped.OffsetHigh = static_cast<DWORD>(file_offset >> 32);
    DWORD done = 0;
    if (!ReadFile(handle_, buffer, host_length, &done, &overlapped)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) return true;  // nothing at or past the end
      if (error == ERROR_NOACCESS) {
        QEL_LOG_WARN(log::core(),
                     "Win32FileHandle::Read(..., {}, 0x{:X}, ...) returned ERROR_NOACCESS. "
                     "Read-only memory?",
                     fmt::ptr(buffer), host_length);
      }
      return false;
    }
    *out_bytes_read = done;
    return true;
  }

  bool Write(std::uint64_t file_offset, const void* buffer, std::size_t length,
             std::size_t* out_bytes_written) override {
    *out_bytes_written = 0;
    // Capped as in Read, so a success may still have written less than `length`.
    const auto host_length = static_cast<DWORD>(std::min<std::size_t>(length, 0xFFFFFFFFu));
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(file_offset & 0xFFFFFFFF);
    overlapped.OffsetHigh = static_cast<DWORD>(file_offset >> 32);
    DWORD done = 0;
    if (!WriteFile(handle_, buffer, host_length, &done, &overlapped)) return false;
    *out_bytes_written = done;
    return true;
  }

  // SetEndOfFile cuts or extends the file at the file pointer, which is why the pointer is moved
  // first. Moving it does not disturb Read or Write, which pass explicit offsets.
  bool SetLength(std::uint64_t length) override {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN) && SetEndOfFile(handle_);
  }

  void Flush() override { FlushFileBuffers(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace

std::filesystem::path GetExecutablePath() {
  std::wstring buffer(260, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // A result shorter than the buffer is complete, and `n` leaves out the terminator. A path that
    // does not fit is cut and returns the buffer's full size instead.
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    // The buffer doubles from 260 up to 33280 characters, the first size above 32767. If the path
    // does not fit even there, the result is empty.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > 32767) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path GetExecutableFolder() {
  std::filesystem::path executable = GetExecutablePath();
  if (executable.empty()) return {};
  return ParentOf(executable);
}

std::filesystem::path GetUserFolder() {
  PWSTR folder = nullptr;
  std::filesystem::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &folder)) && folder) {
    result = folder;
  }
  // The shell's string must be freed by the caller, whether or not the call succeeded.
  // CoTaskMemFree accepts null, so no check is needed.
  CoTaskMemFree(folder);
  return result;
}

// CREATE_ALWAYS makes a missing file and empties an existing one.
bool CreateEmptyFile(const std::filesystem::path& path) {
  // Shared as the files opened elsewhere are, so an open file can be
  // truncated too.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

// Files are renamed and then deleted. Folders, missing entries and files that cannot be renamed go
// to the standard remove at the end. On failure `error` holds the reason.
bool RemoveEntry(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A file deleted while open keeps its name until its last handle
    // closes, and no file of that name can be made meanwhile: it is moved
    // to a name of its own in the same folder first, then deleted there.
    static std::atomic<std::uint32_t> serial{0};
    std::filesystem::path moved = path;
    // The process id and a running number keep concurrent removals apart: process 0x1a2c's first
    // removal of "save.dat" uses "save.dat.1a2c-0.removed".
    moved += fmt::format(".{:x}-{:x}.removed", GetCurrentProcessId(), serial.fetch_add(1));
    if (MoveFileExW(path.c_str(), moved.c_str(), 0)) {
      SetFileAttributesW(moved.c_str(), FILE_ATTRIBUTE_HIDDEN);
      if (DeleteFileW(moved.c_str())) return true;
      // The error is taken before the move back, which can overwrite the thread's last error.
      error.assign(static_cast<int>(GetLastError()), std::system_category());
      MoveFileExW(moved.c_str(), path.c_str(), 0);  // the file stays where it was
      return false;
    }
  }
  // The standard remove returns false without an error when nothing was there, so a missing entry
  // counts as removed.
  return std::filesystem::remove(path, error) || !error;
}

std::FILE* OpenFile(const std::filesystem::path& path, std::string_view mode) {
  // Malformed mode text raises, as its conversion does.
  std::wstring wide_mode = ToWideMode(mode);
  const std::size_t exclusive = wide_mode.find(L'x');
  // Modes without "x" go straight to the C library; the steps below serve exclusive creation only.
  if (exclusive == std::wstring::npos) return _wfopen(path.c_str(), wide_mode.c_str());
  // The C library here has no "x" (create, never replace): the file is made
  // with CREATE_NEW, which fails when it exists, and the stream opened on it.
  wide_mode.erase(exclusive, 1);
  // The access rights and descriptor flags must agree with the mode left after "x" is erased:
  // "w+xb" becomes "w+b", which opens for reading and writing in binary.
  const bool update = wide_mode.find(L'+') != std::wstring::npos;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | (update ? GENERIC_READ : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const bool binary = wide_mode.find(L'b') != std::wstring::npos;
  int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle),
                           (update ? _O_RDWR : _O_WRONLY) | (binary ? _O_BINARY : _O_TEXT));
  // Ownership passes along with each step. Until the descriptor exists the handle is closed
  // directly; afterwards _close releases both, and once the stream exists, closing it releases
  // everything.
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _wfdopen(fd, wide_mode.c_str());
  if (!file) _close(fd);
  return file;
}

// The 64-bit call is needed because long has 32 bits on Windows, which limits plain fseek to
// offsets below 2 GiB.
bool Seek(std::FILE* file, std::int64_t offset, int origin) {
  return _fseeki64(file, offset, origin) == 0;
}

std::int64_t Tell(std::FILE* file) { return _ftelli64(file); }

bool TruncateStdioFile(std::FILE* file, std::uint64_t length) {
  // Buffered output has to reach the file before its size changes, or a later flush would write it
  // after the cut.
  if (std::fflush(file) != 0) return false;
  std::int64_t position = Tell(file);
  if (position < 0) return false;
  if (_chsize_s(_fileno(file), static_cast<__int64>(length)) != 0) return false;
  // A position beyond the new end moves back to it: at 250 with a length of 100, the stream ends
  // up at 100. Otherwise the position stays.
  if (static_cast<std::uint64_t>(position) <= length) return true;
  return Seek(file, 0, SEEK_END);
}

bool GetInfo(const std::filesystem::path& path, FileInfo& info) {
  // Reset first, so a failed lookup leaves a default FileInfo and not stale values. The new one is
  // filled aside and moved in when complete.
  info = FileInfo();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  FileInfo result;
  const bool directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  result.type = directory ? FileInfo::Type::kDirectory : FileInfo::Type::kFile;
  result.total_size = directory ? 0 : ToSize(data.nFileSizeHigh, data.nFileSizeLow);
  result.path = ParentOf(path);
  result.name = NameOf(path);
  result.create_timestamp = ToFileTime(data.ftCreationTime);
  result.access_timestamp = ToFileTime(data.ftLastAccessTime);
  result.write_timestamp = ToFileTime(data.ftLastWriteTime);
  info = std::move(result);
  return true;
}

// A folder that cannot be searched gives an empty list, the same as an empty folder. Entries come
// in the order the system returns them, without sorting.
std::vector<FileInfo> ListFiles(const std::filesystem::path& path) {
  std::vector<FileInfo> result;
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW((path / L"*").c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return result;
  do {
    std::wstring_view name = data.cFileName;
    // `continue` in a do-while jumps to the condition, so FindNextFileW still advances past the
    // skipped entry.
    if (name == L"." || name == L"..") continue;
    FileInfo info;
    const bool directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    info.type = directory ? FileInfo::Type::kDirectory : FileInfo::Type::kFile;
    info.total_size = directory ? 0 : ToSize(data.nFileSizeHigh, data.nFileSizeLow);
    info.path = path;
    info.name = std::filesystem::path(std::wstring(name));
    info.create_timestamp = ToFileTime(data.ftCreationTime);
    info.access_timestamp = ToFileTime(data.ftLastAccessTime);
    info.write_timestamp = ToFileTime(data.ftLastWriteTime);
    result.push_back(std::move(info));
  } while (FindNextFileW(search, &data));
  FindClose(search);
  return result;
}

std::unique_ptr<FileHandle> FileHandle::OpenExisting(const std::filesystem::path& path,
                                                     std::uint32_t desired_access) {
  // Keeps the top three and lowest three bits of the request and drops the others: 0xC0010003
  // becomes 0xC0000003. A generic-all request is then turned into generic read and write.
  DWORD rights = (desired_access & 0xE0000000) | (desired_access & 7);
  if (desired_access & kGenericAll) rights |= kGenericRead | kGenericWrite;
  // Backup semantics: folders open too, for queries. Sharing deletion lets
  // the file be removed or replaced while open, as on other hosts.
  HANDLE handle = CreateFileW(path.c_str(), rights,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32FileHandle>(path, handle);
}

}  // namespace qel::filesystem
