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

// Reads at `offset` into a buffer of `capacity` bytes and requires exactly
// `expected` of them: all the file has there, and nothing past its end.
void RequireRead(filesystem::File* file, std::uint64_t offset, std::size_t capacity,
                 std::size_t expected) {
  std::vector<std::uint8_t> buffer(capacity);
  std::size_t read = 0;
  const X_STATUS status = file->ReadSync(buffer, static_cast<std::size_t>(offset), &read);
  Require(status == X_STATUS_SUCCESS, "a read inside a mounted file fails");
  Require(read == expected, "a mounted file reads other than the bytes its size covers");
}

void CheckFile(filesystem::Entry* entry) {
  filesystem::File* file = nullptr;
  const X_STATUS status = entry->Open(filesystem::File::kGenericRead, &file);
  Require(status == X_STATUS_SUCCESS && file != nullptr, "a mounted file cannot be opened");
  const std::uint64_t size = entry->size();
  if (size != 0) {
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes));
    RequireRead(file, 0, head, head);
    // The end, with room to spare: the read stops at the end of the file.
    const auto tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, kTailBytes));
    RequireRead(file, size - tail, tail + 16, tail);
  }
  std::uint8_t byte = 0;
  std::size_t read = 0;
  Require(file->ReadSync({&byte, 1}, static_cast<std::size_t>(size), &read) ==
              X_STATUS_END_OF_FILE,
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
  // Each entry with whether its path leads back to it: of two names that
  // differ only in case, the first wins.
  std::vector<std::pair<filesystem::Entry*, bool>> pending = {{root, true}};
  while (!pending.empty()) {
    auto [entry, first_of_name] = pending.back();
    pending.pop_back();
    if (first_of_name) {
      Require(device.ResolvePath("\\" + entry->path()) == entry,
              "an entry of a mounted volume is not found by its path");
    }
    if (entry->is_directory()) {
      for (const auto& child : entry->children()) {
        const std::string& name = child->name();
        Require(!name.empty() && name.find_first_of("\\/") == std::string::npos,
                "an entry of a mounted volume has a name that cannot be a path component");
        pending.emplace_back(child.get(), first_of_name && entry->GetChild(name) == child.get());
      }
    } else {
      CheckFile(entry);
    }
  }
}

}  // namespace qel::fuzz
