/*
 * Checks, reads and replaces host files, and formats the folder names used in store paths. A read
 * collects the file in a local buffer and hands it over only once the end was reached without an
 * error. A write goes to a temporary neighbour that takes the real name by a rename, so the target
 * never holds half of the new bytes.
 */
#include "system/xam/content_files.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <system_error>

#include "qel/core/filesystem.h"
#include "qel/core/logging.h"

namespace qel::system::xam::internal {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

std::string XuidFolder(std::uint64_t xuid) { return fmt::format("{:016X}", xuid); }
std::string IdFolder(std::uint32_t id) { return fmt::format("{:08X}", id); }

PathState Probe(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before the error, because a missing path may set the error as well.
  if (status.type() == fs::file_type::not_found) return PathState::kMissing;
  if (error) {
    // A part of the path that is a file, or a name the host cannot take,
    // means the package is not there.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::filename_too_long || error == std::errc::invalid_argument) {
      return PathState::kMissing;
    }
    return PathState::kError;
  }
  // fs::status follows symbolic links, so a link to a folder counts as a folder. Whatever else
  // exists counts as a file.
  return status.type() == fs::file_type::directory ? PathState::kFolder : PathState::kFile;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; without it the view would end before the NUL.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

FileRead ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return FileRead::kMissing;
  if (error || status.type() != std::filesystem::file_type::regular) {
    QEL_LOG_ERROR(log::sys(), "Could not read {}: {}", path_to_utf8(path),
                  error ? error.message() : "not a file");
    return FileRead::kFailed;
  }
  UniqueFile file(filesystem::OpenFile(path, "rb"));
  if (!file) {
    QEL_LOG_ERROR(log::sys(), "Could not open {}", path_to_utf8(path));
    return FileRead::kFailed;
  }
  std::vector<std::uint8_t> contents;
  std::uint8_t chunk[4096];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof(chunk), file.get());
    contents.insert(contents.end(), chunk, chunk + got);
    // A short count means the end of the file or an error, which ferror tells apart below. A file
    // of exactly 4096 bytes takes a second read that returns 0.
    if (got < sizeof(chunk)) break;
  }
  if (std::ferror(file.get())) {
    QEL_LOG_ERROR(log::sys(), "Could not read {} whole", path_to_utf8(path));
    return FileRead::kFailed;
  }
  bytes = std::move(contents);
  return FileRead::kRead;
}

bool ReplaceFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) {
    QEL_LOG_ERROR(log::sys(), "Could not create {}: {}", path_to_utf8(path.parent_path()),
                  error.message());
    return false;
  }
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  bool written = false;
  if (UniqueFile file{filesystem::OpenFile(temporary, "wb")}) {
    // The flush brings out write errors that buffering would hide. The file is closed when this
    // block ends, before the rename. Empty input passes too, as 0 equals 0.
    written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
              std::fflush(file.get()) == 0;
  }
  if (!written) {
    QEL_LOG_ERROR(log::sys(), "Could not write {}", path_to_utf8(path));
    std::filesystem::remove(temporary, error);
    return false;
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    // Logged before the removal, which reuses `error`.
    QEL_LOG_ERROR(log::sys(), "Could not replace {}: {}", path_to_utf8(path), error.message());
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace qel::system::xam::internal
