// The content package device's shell: finding the package, checking its
// header, opening its data files and answering the volume queries. The two
// volume readers are in stfs_container_stfs.cc and stfs_container_svod.cc.

#include "qel/filesystem/devices/stfs_container_device.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "filesystem/devices/stfs_container_entry.h"
#include "filesystem/volume_format.h"
#include "filesystem/xcontent_layout.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"

namespace qel::filesystem {

namespace {

namespace stdfs = std::filesystem;

// Opens an existing regular file for reading as a data file.
bool OpenDataFile(const stdfs::path& path, StfsContainerDevice::DataFile* out) {
  // Folders and other non-regular objects are refused before a handle is opened. `*out` is filled
  // only once everything has succeeded.
  FileInfo info;
  if (!GetInfo(path, info) || info.type != FileInfo::Type::kFile) return false;
  std::unique_ptr<FileHandle> handle = FileHandle::OpenExisting(path, FileHandle::kGenericRead);
  if (!handle) return false;
  out->handle = std::move(handle);
  // The size is the one seen at opening; files_total_size_ and the header's size check build on
  // it.
  out->size = info.total_size;
  return true;
}

// The first four bytes of a file name a package.
bool StartsWithPackageMagic(const stdfs::path& path) {
  std::FILE* file = OpenFile(path, "rb");
  if (!file) return false;
  std::uint8_t magic[4] = {};
  const std::size_t read = std::fread(magic, 1, sizeof(magic), file);
  std::fclose(file);
  // A file shorter than four bytes fails on the count, so the zeroed remainder of the buffer is
  // never judged.
  return read == sizeof(magic) && StfsHeader::IsPackageMagic(magic);
}

}  // namespace

StfsContainerDevice::StfsContainerDevice(std::string_view mount_path,
                                         const std::filesystem::path& host_path)
    : Device(mount_path), host_path_(host_path) {}

StfsContainerDevice::~StfsContainerDevice() {
  CloseFiles();
  root_entry_.reset();
  cached_hash_tables_.clear();
}

// Reads a package's header without mounting it: neither host_path_ nor header_ changes. A null
// result covers a missing, unreadable or too short file and one without the package magic. Only
// failed status or size queries are logged.
std::unique_ptr<StfsHeader> StfsContainerDevice::ReadPackageHeader(
    const std::filesystem::path& path) {
  std::error_code error;
  const stdfs::file_status status = stdfs::status(path, error);
  if (status.type() == stdfs::file_type::not_found) return nullptr;
  if (error) {
    QEL_LOG_WARN(log::fs(), "ReadPackageHeader: cannot query '{}': {}", path_to_utf8(path),
                 error.message());
    return nullptr;
  }
  const std::uintmax_t size = stdfs::file_size(path, error);
  if (error) {
    QEL_LOG_WARN(log::fs(), "ReadPackageHeader: cannot size '{}': {}", path_to_utf8(path),
                 error.message());
    return nullptr;
  }
  // Files too short to hold a whole header are turned away before being opened.
  if (size < StfsHeader::kSize) return nullptr;

  std::FILE* file = OpenFile(path, "rb");
  if (!file) return nullptr;
  auto header = std::make_unique<StfsHeader>();
  const std::size_t read = std::fread(header->bytes.data(), 1, StfsHeader::kSize, file);
  std::fclose(file);
  if (read != StfsHeader::kSize || !header->has_package_magic()) return nullptr;
  return header;
}

// Runs in a fixed order: find the package if the path is a folder, open the files and read the
// header, then let the volume type in the header choose the reader. Later steps depend on
// host_path_, header_ and files_ as the earlier ones left them.
bool StfsContainerDevice::Initialize() {
  std::error_code error;
  const stdfs::file_status status = stdfs::symlink_status(host_path_, error);
  if (status.type() == stdfs::file_type::directory) {
    // On success this replaces host_path_ with the package file it found, so everything below
    // works on a file path.
    if (!ResolveFromFolder(host_path_)) {
      QEL_LOG_ERROR(log::fs(), "Could not resolve an STFS container given path {}",
                    path_to_utf8(host_path_));
      return false;
    }
  } else if (error && status.type() != stdfs::file_type::not_found) {
    QEL_LOG_ERROR(log::fs(), "Cannot query STFS container path {}: {}", path_to_utf8(host_path_),
                  error.message());
    return false;
  }

  // Covers both a path given directly and one just found in a folder, and tells a failed query
  // apart from a missing file.
  const bool exists = stdfs::exists(host_path_, error);
  if (error) {
    QEL_LOG_ERROR(log::fs(), "Cannot query STFS container path {}: {}", path_to_utf8(host_path_),
                  error.message());
    return false;
  }
  if (!exists) {
    QEL_LOG_ERROR(log::fs(), "Path to STFS container does not exist: {}", path_to_utf8(host_path_));
    return false;
  }

  Error result = OpenFiles();
  if (result != Error::kSuccess) {
    QEL_LOG_ERROR(log::fs(), "Failed to open STFS container: {}", static_cast<int>(result));
    return false;
  }

  // The type is compared as the raw number from the header, so a value that matches neither reader
  // ends in the default case.
  switch (header_.volume_type()) {
    case static_cast<std::uint32_t>(XContentVolumeType::kSvod):
      result = ReadSVOD();
      break;
    case static_cast<std::uint32_t>(XContentVolumeType::kStfs):
      result = ReadSTFS();
      break;
    default:
      QEL_LOG_ERROR(log::fs(), "Unknown XContent volume type: {}", header_.volume_type());
      return false;
  }
  if (result != Error::kSuccess) {
    // Drops whatever part of the tree the reader had built, so ResolvePath returns null after a
    // failed mount.
    root_entry_.reset();
    return false;
  }
  return true;
}

// Searches breadth first for the first file with the package magic. A file directly in the folder
// is therefore tested before one in a subfolder; files at the same depth are tested in listing
// order.
bool StfsContainerDevice::ResolveFromFolder(const std::filesystem::path& folder) {
  struct Pending {
    stdfs::path path;
    bool is_folder;
    int depth;
  };
  std::deque<Pending> queue;
  queue.push_back({folder, true, 0});
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    if (current.is_folder) {
      for (const FileInfo& record : ListFiles(current.path)) {
        stdfs::path child = current.path / record.name;
        if (record.type == FileInfo::Type::kDirectory) {
          // Folders reached through a link are not entered (links that
          // lead back up would make the search endless), nor are folders
          // deeper than any package layout.
          std::error_code error;
          if (stdfs::is_symlink(stdfs::symlink_status(child, error))) continue;
          // The starting folder has depth 0. A folder at exactly kMaxEntryDepth is still entered,
          // and its files are tested, but its subfolders are not.
          if (current.depth + 1 > internal::kMaxEntryDepth) continue;
          queue.push_back({std::move(child), true, current.depth + 1});
        } else {
          queue.push_back({std::move(child), false, current.depth + 1});
        }
      }
      continue;
    }
    if (StartsWithPackageMagic(current.path)) {
      // Only the first four bytes have been checked at this point. The size and the full header
      // are tested in OpenFiles, and if that fails the search is not resumed.
      host_path_ = current.path;
      QEL_LOG_INFO(log::fs(), "STFS Package found: {}", path_to_utf8(host_path_));
      return true;
    }
  }
  return false;
}

// Fills files_, the map that ReadData uses. A single-file package is stored under index 0; a
// multi-file one stores its fragments from index 0 up, and the package file itself supplies only
// the header.
StfsContainerDevice::Error StfsContainerDevice::OpenFiles() {
  QEL_LOG_INFO(log::fs(), "Loading STFS header file: {}", path_to_utf8(host_path_));
  DataFile package;
  if (!OpenDataFile(host_path_, &package)) {
    QEL_LOG_ERROR(log::fs(), "Error opening STFS header file.");
    return Error::kReadError;
  }
  // Must come first: the number of data files is known only from the header this reads.
  Error result = ReadHeaderAndVerify(package);
  if (result != Error::kSuccess) {
    QEL_LOG_ERROR(log::fs(), "Error reading STFS header: {}", static_cast<int>(result));
    files_total_size_ = 0;
    return result;
  }

  const std::uint32_t data_file_count = header_.data_file_count();
  // A count of 0 is treated like 1: the data is in the package file itself.
  if (data_file_count <= 1) {
    QEL_LOG_INFO(log::fs(), "STFS container is a single file.");
    files_.emplace(0, std::move(package));
    return Error::kSuccess;
  }

  // The data lies in fragment files in a folder beside the package.
  package = DataFile();
  stdfs::path fragment_folder = host_path_;
  // Appends to the file name without a separator, so "dir/pkg" becomes "dir/pkg.data".
  fragment_folder += ".data";
  std::error_code error;
  const bool folder_exists = stdfs::exists(fragment_folder, error);
  if (error) {
    QEL_LOG_ERROR(log::fs(), "Cannot query {}: {}", path_to_utf8(fragment_folder), error.message());
    return Error::kReadError;
  }
  if (!folder_exists) {
    QEL_LOG_ERROR(log::fs(), "STFS container is multi-file, but path {} does not exist.",
                  path_to_utf8(fragment_folder));
    return Error::kFileMismatch;
  }
  std::vector<FileInfo> fragments = ListFiles(fragment_folder);
  // The position in this order becomes the file index, so it must not depend on how the host lists
  // the folder. Names compare as text: "a10" comes before "a2".
  std::sort(fragments.begin(), fragments.end(), [](const FileInfo& a, const FileInfo& b) {
    return path_to_utf16(a.name) < path_to_utf16(b.name);
  });
  // Everything listed in the folder counts, so a stray extra file fails the mount just as a
  // missing fragment does.
  if (fragments.size() != data_file_count) {
    QEL_LOG_ERROR(log::fs(), "SVOD expecting {} data fragments, but {} are present.",
                  data_file_count, fragments.size());
    return Error::kFileMismatch;
  }
  std::uint64_t index = 0;
  for (const FileInfo& fragment : fragments) {
    const stdfs::path path = fragment_folder / fragment.name;
    DataFile file;
    if (!OpenDataFile(path, &file)) {
      QEL_LOG_INFO(log::fs(), "Failed to map SVOD file {}.", path_to_utf8(path));
      // Releases the fragments opened so far and resets the total, so that no partial set remains.
      CloseFiles();
      return Error::kReadError;
    }
    // Adds to the package file's own size, which ReadHeaderAndVerify has already stored here.
    files_total_size_ += file.size;
    files_.emplace(index++, std::move(file));
  }
  QEL_LOG_INFO(log::fs(), "SVOD successfully mapped {} files.", files_.size());
  return Error::kSuccess;
}

void StfsContainerDevice::CloseFiles() {
  files_.clear();
  files_total_size_ = 0;
}

StfsContainerDevice::Error StfsContainerDevice::ReadHeaderAndVerify(DataFile& file) {
  // Stored before the checks, so a rejected file leaves its size here until OpenFiles sets it back
  // to 0.
  files_total_size_ = file.size;
  if (file.size < StfsHeader::kSize) return Error::kTooSmall;
  std::size_t read = 0;
  if (!file.handle->Read(0, header_.bytes.data(), StfsHeader::kSize, &read) ||
      read != StfsHeader::kSize) {
    return Error::kReadError;
  }
  if (!header_.has_package_magic()) return Error::kFileMismatch;
  // The geometry depends on a format flag in header_, so it can be worked out only after the read
  // above. For other volume types the block fields are left alone.
  if (header_.volume_type() == static_cast<std::uint32_t>(XContentVolumeType::kStfs)) {
    const internal::StfsGeometry geometry =
        internal::StfsGeometry::For(StfsBaseOffset(), header_.stfs_read_only_format());
    blocks_per_hash_table_ = geometry.blocks_per_hash_table;
    block_step_[0] = geometry.block_step[0];
    block_step_[1] = geometry.block_step[1];
  }
  return Error::kSuccess;
}

// Returns the number of bytes read. An unknown file index or a failed read gives 0, and a short
// read gives less than `length`, so callers have to compare the result with what they asked for.
std::uint64_t StfsContainerDevice::ReadData(std::uint64_t file_index, std::uint64_t offset,
                                            void* buffer, std::uint64_t length) {
  auto it = files_.find(file_index);
  if (it == files_.end() || !it->second.handle) return 0;
  std::size_t read = 0;
  if (!it->second.handle->Read(offset, buffer, static_cast<std::size_t>(length), &read)) return 0;
  return read;
}

bool StfsContainerDevice::is_read_only() const {
  // Only an STFS volume without the read-only format is writable; any other volume type counts as
  // read-only.
  return !(header_.volume_type() == static_cast<std::uint32_t>(XContentVolumeType::kStfs) &&
           !header_.stfs_read_only_format());
}

void StfsContainerDevice::Dump(string::StringBuffer* buffer) {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (root_entry_) root_entry_->Dump(buffer, 0);
}

Entry* StfsContainerDevice::ResolvePath(std::string_view path) {
  QEL_LOG_DEBUG(log::fs(), "StfsContainerDevice::ResolvePath({})", path);
  if (!root_entry_) return nullptr;
  // Looks only in the tree built by Initialize; the package is not read again for a missing name.
  return root_entry_->ResolvePath(path);
}

std::uint32_t StfsContainerDevice::total_allocation_units() const {
  if (header_.volume_type() == static_cast<std::uint32_t>(XContentVolumeType::kStfs)) {
    return header_.stfs_total_block_count();
  }
  // A header that states no size of its own falls back to the fixed header size as the start of
  // the data.
  const std::uint64_t data_start =
      header_.header_size() != 0 ? StfsBaseOffset() : StfsHeader::kSize;
  // Guards the unsigned subtraction: a total at or below the start offset gives 0 instead of
  // wrapping to a huge count.
  const std::uint64_t data_bytes =
      files_total_size_ > data_start ? files_total_size_ - data_start : 0;
  // Both divisions round down, so a partial unit at the end is not counted. If a unit were 8
  // sectors of 512 bytes, 10000 bytes of data would give 2 units.
  return static_cast<std::uint32_t>(data_bytes / sectors_per_allocation_unit() /
                                    bytes_per_sector());
}

// Reports how far the package could still grow, not just the free blocks it already holds. With
// 1000 blocks in total and 200 free, 800 are used and the result is the format's capacity less
// 800.
std::uint32_t StfsContainerDevice::available_allocation_units() const {
  if (is_read_only()) return 0;
  const std::uint32_t total = header_.stfs_total_block_count();
  const std::uint32_t free = header_.stfs_free_block_count();
  // Header counts that disagree, with more free blocks than blocks in total, are taken as nothing
  // used rather than allowed to wrap.
  const std::uint32_t used = total > free ? total - free : 0;
  const std::uint32_t capacity = internal::kStfsBlocksPerHashLevel[2];
  return used < capacity ? capacity - used : 0;
}

}  // namespace qel::filesystem
