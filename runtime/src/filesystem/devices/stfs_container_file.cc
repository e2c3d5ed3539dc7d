/*
 * Serves reads of a package file by mapping file positions onto the entry's block records.
 * ReadSync adds up record lengths to find the record that holds the requested offset, then reads
 * run after run from the data files into the buffer. The file keeps no position or cache of its
 * own; it relies on the entry's records and the device's map of open data files, so both must
 * outlive it.
 */
#include "filesystem/devices/stfs_container_file.h"

#include <algorithm>

#include "filesystem/devices/stfs_container_entry.h"

namespace qel::filesystem {

StfsContainerFile::StfsContainerFile(std::uint32_t file_access, StfsContainerEntry* entry)
    : File(file_access, entry), entry_(entry) {}

StfsContainerFile::~StfsContainerFile() = default;

X_STATUS StfsContainerFile::ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                                     std::size_t* out_bytes_read) {
  if (byte_offset >= entry_->size()) return X_STATUS_END_OF_FILE;
  *out_bytes_read = 0;
  const auto& records = entry_->block_list();
  if (records.empty()) return X_STATUS_SUCCESS;

  // Records may reach past the end of the file, as SVOD ones cover whole blocks, so the entry's
  // size has to limit the read.
  std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), entry_->size() - byte_offset);
  std::uint8_t* out = buffer.data();
  std::uint64_t record_start = 0;  // file position where the record begins
  for (const StfsContainerEntry::BlockRecord& record : records) {
    if (wanted == 0) break;
    const std::uint64_t record_end = record_start + record.length;
    if (record_end <= byte_offset) {
      record_start = record_end;
      continue;
    }
    // Only the first record used can start part way in: with records of 4096 bytes and offset
    // 5000, the first is skipped and the second starts at 904.
    const std::uint64_t start = byte_offset > record_start ? byte_offset - record_start : 0;
    const std::uint64_t take = std::min(wanted, record.length - start);
    auto file = entry_->files()->find(record.file);
    if (file == entry_->files()->end() || !file->second.handle) break;
    std::size_t read = 0;
    if (!file->second.handle->Read(record.offset + start, out, static_cast<std::size_t>(take),
                                   &read)) {
      break;
    }
    *out_bytes_read += read;
    out += read;
    // A short read would place the following bytes at the wrong position.
    if (read != take) break;
    wanted -= take;
    record_start = record_end;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS StfsContainerFile::WriteSync(std::span<const std::uint8_t>, std::size_t, std::size_t*) {
  return X_STATUS_ACCESS_DENIED;
}

X_STATUS StfsContainerFile::SetLength(std::size_t) { return X_STATUS_ACCESS_DENIED; }

}  // namespace qel::filesystem
