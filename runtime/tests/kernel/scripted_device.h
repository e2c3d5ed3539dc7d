#pragma once

// A read-write device of in-memory files for the file export tests, with
// what a host folder cannot be made to do on demand: a chosen volume name
// and figures, and files whose reads fail part-way. Writes are refused.
//
// Owned by the file system once registered; tests keep a plain pointer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"

namespace qel::test {

class ScriptedDevice final : public filesystem::Device {
 public:
  class ScriptedEntry final : public filesystem::Entry {
   public:
    ScriptedEntry(Device* device, Entry* parent, std::string_view path, std::string contents,
                  std::uint64_t fail_reads_from, std::uint32_t attributes)
        : Entry(device, parent, path),
          contents_(std::move(contents)),
          fail_reads_from_(fail_reads_from) {
      attributes_ = attributes;
      size_ = contents_.size();
      allocation_size_ = contents_.size();
    }

    X_STATUS Open(std::uint32_t desired_access, filesystem::File** out_file) override {
      *out_file = new ScriptedFile(desired_access, this);
      return X_STATUS_SUCCESS;
    }
    Entry* Add(std::unique_ptr<Entry> child) { return AppendChild(std::move(child)); }

    const std::string& contents() const { return contents_; }
    std::uint64_t fail_reads_from() const { return fail_reads_from_; }

   private:
    std::string contents_;
    std::uint64_t fail_reads_from_;
  };

  // Reads that start at or past `fail_reads_from` fail with the status a
  // failed host read gives (also before the end of the file); reads that
  // start before it stop there.
  class ScriptedFile final : public filesystem::File {
   public:
    ScriptedFile(std::uint32_t access, ScriptedEntry* entry) : File(access, entry) {}
    void Destroy() override { delete this; }
    X_STATUS ReadSync(std::span<std::uint8_t> buffer, std::size_t byte_offset,
                      std::size_t* out_bytes_read) override {
      const auto* scripted = static_cast<ScriptedEntry*>(entry());
      *out_bytes_read = 0;
      if (byte_offset >= scripted->fail_reads_from()) return X_STATUS_END_OF_FILE;
      const std::string& data = scripted->contents();
      if (byte_offset >= data.size()) return X_STATUS_SUCCESS;
      const std::uint64_t end = std::min<std::uint64_t>(
          {data.size(), scripted->fail_reads_from(), byte_offset + buffer.size()});
      const auto n = static_cast<std::size_t>(end - byte_offset);
      std::memcpy(buffer.data(), data.data() + byte_offset, n);
      *out_bytes_read = n;
      return X_STATUS_SUCCESS;
    }
    X_STATUS WriteSync(std::span<const std::uint8_t>, std::size_t, std::size_t*) override {
      return X_STATUS_ACCESS_DENIED;
    }
  };

  ScriptedDevice(std::string_view mount_path, std::string name)
      : Device(mount_path), name_(std::move(name)) {}

  bool Initialize() override {
    root_ = std::make_unique<ScriptedEntry>(this, nullptr, "", "", ~std::uint64_t{0},
                                            filesystem::kFileAttributeDirectory);
    return true;
  }
  bool is_read_only() const override { return false; }
  void Dump(string::StringBuffer*) override {}
  filesystem::Entry* ResolvePath(std::string_view path) override {
    return root_->ResolvePath(path);
  }

  // A file in the root; reads from `fail_reads_from` on fail (see
  // ScriptedFile).
  void AddFile(std::string_view name, std::string contents,
               std::uint64_t fail_reads_from = ~std::uint64_t{0}) {
    root_->Add(std::make_unique<ScriptedEntry>(this, root_.get(), name, std::move(contents),
                                               fail_reads_from, filesystem::kFileAttributeNormal));
  }

  const std::string& name() const override { return name_; }
  std::uint32_t attributes() const override { return 0x0000000F; }
  std::uint32_t component_name_max_length() const override { return 42; }
  std::uint32_t total_allocation_units() const override { return 1000; }
  std::uint32_t available_allocation_units() const override { return 250; }
  std::uint32_t sectors_per_allocation_unit() const override { return 8; }
  std::uint32_t bytes_per_sector() const override { return 2048; }

 private:
  std::string name_;
  std::unique_ptr<ScriptedEntry> root_;
};

}  // namespace qel::test
