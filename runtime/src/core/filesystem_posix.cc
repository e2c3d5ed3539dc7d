// Host files and folders on Linux: POSIX calls, statx for the three times,
// /proc/self/exe for the executable and the XDG user folders. Path text is
// UTF-8 and the separator is "/".

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>

#include "core/filesystem_internal.h"
#include "qel/core/clock.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/utf8.h"

namespace qel {

namespace {

// Raises the UTF-8 library's error for malformed text, as a conversion would.
void RequireUtf8(std::string_view text) {
  if (!string::utf8_is_valid(text)) (void)string::to_utf16(text);
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
  // Host paths hold UTF-8 already; only check it.
  RequireUtf8(path.native());
  return path.native();
}

std::u16string path_to_utf16(const std::filesystem::path& path) {
  return string::to_utf16(path.native());
}

std::filesystem::path to_path(std::string_view text) {
  RequireUtf8(text);
  return std::filesystem::path(std::string(text));
}

std::filesystem::path to_path(std::u16string_view text) {
  return std::filesystem::path(string::to_utf8(text));
}

// Does no UTF-8 check, unlike path_to_utf8, so a malformed name comes back byte for byte instead
// of raising.
std::string path_text(const std::filesystem::path& path) { return path.native(); }

}  // namespace qel

namespace qel::filesystem {

namespace internal {

namespace {
// Backslash is an ordinary file-name character on this host.
constexpr char kSeparator = '/';
}  // namespace

std::string ParentText(std::string_view path) {
  std::size_t last = path.rfind(kSeparator);
  if (last == std::string_view::npos) return {};
  // A run of separators counts as one: for "/a//b" last is 3 and end drops to 2, giving "/a".
  // "/a/b/" gives "/a/b".
  std::size_t end = last;
  while (end > 0 && path[end - 1] == kSeparator) --end;
  if (end == 0) return std::string(1, kSeparator);  // the root keeps its separator
  return std::string(path.substr(0, end));
}

std::string NameText(std::string_view path) {
  std::size_t last = path.rfind(kSeparator);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

}  // namespace internal

std::filesystem::path GetExecutableFolder() {
  std::filesystem::path executable = GetExecutablePath();
  if (executable.empty()) return {};
  return std::filesystem::path(internal::ParentText(executable.native()));
}

}  // namespace qel::filesystem

namespace qel::filesystem {

namespace {

// Counts 100-nanosecond units, so 250 ns add 2. The arithmetic is signed so that times before 1970
// subtract from the epoch offset; a negative result becomes 0.
std::uint64_t ToFileTime(const statx_timestamp& t) {
  std::int64_t units = static_cast<std::int64_t>(t.tv_sec) *
                           static_cast<std::int64_t>(chrono::kFileTimeUnitsPerSecond) +
                       chrono::kFileTimeUnixEpoch + t.tv_nsec / 100;
  return units < 0 ? 0 : static_cast<std::uint64_t>(units);
}

bool Less(const statx_timestamp& a, const statx_timestamp& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Metadata of `name` in the folder `dir_fd` (AT_FDCWD: a whole path); a
// dangling symbolic link is described as itself.
bool Stat(int dir_fd, const char* name, FileInfo& info) {
  constexpr unsigned kMask = STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME |
                             STATX_BTIME;
  struct statx st;
  // Flags of 0 follow links, so a link to a folder is reported as a folder. The retry succeeds for
  // a link whose target is gone; a missing name fails both calls.
  if (statx(dir_fd, name, 0, kMask, &st) != 0 &&
      statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, kMask, &st) != 0) {
    return false;
  }
  bool directory = S_ISDIR(st.stx_mode);
  info.type = directory ? FileInfo::Type::kDirectory : FileInfo::Type::kFile;
  info.total_size = directory ? 0 : st.stx_size;
  // Not every file system records a birth time; the earlier of the last
  // change and the last write is the closest stand-in.
  statx_timestamp created = st.stx_btime;
  // stx_mask tells which fields were filled in. Without a birth time, a change time of 50 s and a
  // write time of 20 s give 20 s.
  if (!(st.stx_mask & STATX_BTIME)) {
    created = Less(st.stx_ctime, st.stx_mtime) ? st.stx_ctime : st.stx_mtime;
  }
  info.create_timestamp = ToFileTime(created);
  info.access_timestamp = ToFileTime(st.stx_atime);
  info.write_timestamp = ToFileTime(st.stx_mtime);
  return true;
}

std::filesystem::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry;
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buffer; the returned path copies it before buffer is destroyed.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
      !result->pw_dir) {
    return {};
  }
  return result->pw_dir;
}

// A value of user-dirs.dirs: "$HOME/Documents" or an absolute path.
std::filesystem::path ExpandUserDir(std::string value, const std::filesystem::path& home) {
  if (value.rfind("$HOME", 0) == 0) {
    // Leading slashes must go: appending "/Documents" to home would discard home, because an
    // absolute right-hand side replaces the left.
    std::string rest = value.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest.empty() ? home : home / rest;
  }
  if (!value.empty() && value.front() == '/') return value;
  // A relative value gives an empty path, which lets GetUserFolder try its next source.
  return {};
}

std::filesystem::path DocumentsFromUserDirs(const std::filesystem::path& home) {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else {
    config = home / ".config";
  }
  // A missing file needs no test: reading from the failed stream ends the loop at once and the
  // result is empty.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // The size test keeps a lone quote, which is both front and back, from passing as a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return ExpandUserDir(value, home);
  }
  return {};
}

// Owns fd_ and closes it on destruction. Transfers use pread and pwrite, which take the caller's
// offset and neither use nor move the descriptor's own position.
class PosixFileHandle final : public FileHandle {
 public:
  PosixFileHandle(std::filesystem::path path, int fd) : FileHandle(std::move(path)), fd_(fd) {}
  ~PosixFileHandle() override { close(fd_); }

  bool Read(std::uint64_t file_offset, void* buffer, std::size_t length,
            std::size_t* out_bytes_read) override {
    *out_bytes_read = 0;
    // A longer request is shortened to this limit, and the caller learns of it only through the
    // reported count. A count below the limit and the request means the end of the file.
    length = std::min<std::size_t>(length, 0xFFFFFFFFu);
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = pread(fd_, p + done, length - done, static_cast<off_t>(file_offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EFAULT) {
          // The message keeps the wording of the Windows build so that log
          // filters written for it still match.
          QEL_LOG_WARN(log::core(),
                       "Win32FileHandle::Read(..., {}, 0x{:X}, ...) returned ERROR_NOACCESS. "
                       "Read-only memory?",
                       fmt::ptr(buffer), length);
        }
        return false;
      }
      if (n == 0) break;  // end of file
      // A call may deliver less than asked: if 1000 of 4096 bytes arrive, the next pass asks for
      // 3096 at file_offset + 1000.
      done += static_cast<std::size_t>(n);
    }
    *out_bytes_read = done;
    return true;
  }

  // Success means that the whole length, after the same cap as in Read, was written. A failure
  // reports 0 bytes even if earlier passes already changed the file.
  bool Write(std::uint64_t file_offset, const void* buffer, std::size_t length,
             std::size_t* out_bytes_written) override {
    *out_bytes_written = 0;
    length = std::min<std::size_t>(length, 0xFFFFFFFFu);
    auto* p = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = pwrite(fd_, p + done, length - done, static_cast<off_t>(file_offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // No progress without an error could otherwise repeat this loop forever.
      if (n == 0) return false;
      done += static_cast<std::size_t>(n);
    }
    *out_bytes_written = done;
    return true;
  }

  bool SetLength(std::uint64_t length) override {
    // Seeking first refuses a length that turns negative as off_t, or a descriptor that cannot
    // seek, before the file changes.
    if (lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) return false;
    return ftruncate(fd_, static_cast<off_t>(length)) == 0;
  }

  void Flush() override { fsync(fd_); }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path GetExecutablePath() {
  std::string buffer(260, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return {};
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer is treated as cut off and retried at twice the size. Sizes run 260, 520 and so on up
    // to 33280, the first above 32767; if that fills too, the result is empty.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() > 32767) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// Tries the environment variable, then user-dirs.dirs, then "Documents" under the home folder. An
// absolute variable value works even when no home folder is known. The chosen folder is not
// checked for existence.
std::filesystem::path GetUserFolder() {
  std::filesystem::path home = HomeFolder();
  if (const char* documents = std::getenv("XDG_DOCUMENTS_DIR"); documents && *documents) {
    std::filesystem::path expanded = ExpandUserDir(documents, home);
    if (!expanded.empty()) return expanded;
  }
  if (home.empty()) return {};
  std::filesystem::path configured = DocumentsFromUserDirs(home);
  if (!configured.empty()) return configured;
  return home / "Documents";
}

// An existing file is emptied and still counts as success. Missing parent folders are not created.
bool CreateEmptyFile(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A path that does not exist counts as removed: remove returns false for it but leaves error
// clear. A folder that is not empty fails.
bool RemoveEntry(const std::filesystem::path& path, std::error_code& error) {
  // An open file keeps its data but loses its name at once here.
  return std::filesystem::remove(path, error) || !error;
}

std::FILE* OpenFile(const std::filesystem::path& path, std::string_view mode) {
  // Malformed mode text raises, as its conversion would elsewhere.
  if (!string::utf8_is_valid(mode)) (void)string::to_utf16(mode);
  return std::fopen(path.c_str(), std::string(mode).c_str());
}

bool Seek(std::FILE* file, std::int64_t offset, int origin) {
  return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

std::int64_t Tell(std::FILE* file) { return static_cast<std::int64_t>(ftello(file)); }

bool TruncateStdioFile(std::FILE* file, std::uint64_t length) {
  // Buffered bytes must reach the file before the cut; written later, they could land past the new
  // end and lengthen it again.
  if (std::fflush(file) != 0) return false;
  std::int64_t position = Tell(file);
  if (position < 0) return false;
  if (ftruncate(fileno(file), static_cast<off_t>(length)) != 0) return false;
  // With a length of 40, a position of 30 stays put, while 100 moves back to 40 so that the next
  // write leaves no gap.
  if (static_cast<std::uint64_t>(position) <= length) return true;
  return Seek(file, 0, SEEK_END);
}

bool GetInfo(const std::filesystem::path& path, FileInfo& info) {
  info = FileInfo();
  FileInfo result;
  if (!Stat(AT_FDCWD, path.c_str(), result)) return false;
  // The split works on the text alone, so "/a/b/" gives the path "/a/b" and an empty name.
  result.path = internal::ParentText(path.native());
  result.name = internal::NameText(path.native());
  info = std::move(result);
  return true;
}

// Lists direct children only, in the order readdir gives them. A folder that cannot be opened
// yields the same empty list as an empty one.
std::vector<FileInfo> ListFiles(const std::filesystem::path& path) {
  std::vector<FileInfo> result;
  DIR* dir = opendir(path.c_str());
  if (!dir) return result;
  // The descriptor belongs to dir and closedir releases it. Looking names up relative to it spares
  // building a full path for each entry.
  int dir_fd = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!string::utf8_is_valid(name)) {
      QEL_LOG_DEBUG(log::core(), "ListFiles: skipping a name in {} that is not valid UTF-8",
                    path.native());
      continue;
    }
    FileInfo info;
    if (!Stat(dir_fd, entry->d_name, info)) continue;  // removed meanwhile
    info.path = path;
    info.name = std::string(name);
    result.push_back(std::move(info));
  }
  closedir(dir);
  return result;
}

std::unique_ptr<FileHandle> FileHandle::OpenExisting(const std::filesystem::path& path,
                                                     std::uint32_t desired_access) {
  std::uint32_t rights = (desired_access & 0xE0000000) | (desired_access & 7);
  if (desired_access & kGenericAll) rights |= kGenericRead | kGenericWrite;
  bool read = rights & (kGenericRead | kGenericExecute | kFileReadData);
  // Append access opens for plain writing, because with O_APPEND Linux makes pwrite ignore its
  // offset and write at the end.
  bool write = rights & (kGenericWrite | kFileWriteData | kFileAppendData);
  struct stat st;
  // The type is needed before the flags can be chosen. A missing path ends here, and no flag below
  // creates a file.
  if (stat(path.c_str(), &st) != 0) return nullptr;
  int flags = O_CLOEXEC;
  if (S_ISDIR(st.st_mode)) {
    // Folders open too, for queries; they cannot be read or written as files.
    flags |= O_RDONLY | O_DIRECTORY;
  } else if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else if (read) {
    flags |= O_RDONLY;
  } else {
    // With neither right requested, the handle only refers to the file: Read and Write with a
    // nonzero length return false on it.
    flags |= O_PATH;
  }
  int fd = open(path.c_str(), flags);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixFileHandle>(path, fd);
}

}  // namespace qel::filesystem
