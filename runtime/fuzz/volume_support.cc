#include "volume_support.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/string_buffer.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"

namespace qel::fuzz {

namespace {

// Read windows: enough to cross a few blocks of every format, small enough
// that a file of hundreds of megabytes costs no more than a small one.
constexpr std::size_t kHeadBytes = 0x6000;
constexpr std::size_t kTailBytes = 0x1800;

// Reads [offset, offset + length) of the file and requires all of it.
void RequireRead(filesystem::File* file, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> buffer(length + 16);
  std::size_t read = 0;
  const X_STATUS status = file->ReadSync(buffer, static_cast<std::size_t>(offset), &read);
  Require(status == X_STATUS_SUCCESS, "a read inside a mounted file fails");
  Require(read == length, "a mounted file reads fewer bytes than its size covers");
}

void CheckFile(filesystem::Entry* entry) {
  filesystem::File* file = nullptr;
  const X_STATUS status = entry->Open(filesystem::File::kGenericRead, &file);
  Require(status == X_STATUS_SUCCESS && file != nullptr, "a mounted file cannot be opened");
  const std::uint64_t size = entry->size();
  if (size != 0) {
    RequireRead(file, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)));
    if (size > kHeadBytes) {
      const std::uint64_t tail = std::min<std::uint64_t>(size - kHeadBytes, kTailBytes);
      RequireRead(file, size - tail, static_cast<std::size_t>(tail));
    }
  }
  std::uint8_t byte = 0;
  std::size_t read = 0;
  Require(file->ReadSync({&byte, 1}, static_cast<std::size_t>(size), &read) == X_STATUS_END_OF_FILE,
          "a read at the end of a mounted file does not report the end");
  file->Destroy();
}

}  // namespace

void WriteSparseFile(const std::filesystem::path& path, const SparseFileImage& file) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  {
    std::ofstream create(path, std::ios::binary | std::ios::trunc);
    Require(static_cast<bool>(create), "an input file could not be created");
  }
  std::filesystem::resize_file(path, file.size, error);
  Require(!error, "an input file could not be sized");
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const SparseRun& run : file.runs) {
    out.seekp(static_cast<std::streamoff>(run.offset));
    out.write(reinterpret_cast<const char*>(run.bytes.data()),
              static_cast<std::streamsize>(run.bytes.size()));
  }
  out.flush();
  Require(static_cast<bool>(out), "an input file could not be written");
}

void CheckMountedVolume(filesystem::Device& device) {
  string::StringBuffer dump;
  device.Dump(&dump);
  device.name();
  device.is_read_only();
  device.total_allocation_units();
  device.available_allocation_units();

  auto lock = thread::global_critical_region::AcquireDirect();
  filesystem::Entry* root = device.ResolvePath("");
  Require(root != nullptr && root->is_directory(), "a mounted volume has no root folder");
  // Each entry with whether its path leads back to it: names may hold
  // separators, and of two names that differ only in case the first wins.
  std::vector<std::pair<filesystem::Entry*, bool>> pending = {{root, true}};
  while (!pending.empty()) {
    auto [entry, plain_path] = pending.back();
    pending.pop_back();
    if (plain_path) {
      Require(device.ResolvePath("\\" + entry->path()) == entry,
              "an entry of a mounted volume is not found by its path");
    }
    if (entry->is_directory()) {
      for (const auto& child : entry->children()) {
        const bool plain = plain_path && !child->name().empty() &&
                           child->name().find_first_of("\\/") == std::string::npos &&
                           entry->GetChild(child->name()) == child.get();
        pending.emplace_back(child.get(), plain);
      }
    } else {
      CheckFile(entry);
    }
  }
}

}  // namespace qel::fuzz
