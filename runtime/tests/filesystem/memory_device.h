/*
 * Initialize() builds one directory entry as the root, and paths are resolved by walking down from
 * it. Entries join the tree in two ways: Add() plants them directly, while creation through the
 * CreateEntryInternal() hook is counted and can be refused. The entries of a device share the one
 * stats block that the device owns, so a test sets the flags and reads the counters through
 * stats(). File contents are not kept.
 */
#pragma once

// An in-memory device for the file-system tests: entries that count the calls
// into their backing store and can be told to refuse them, files that record
// the access they were opened with, and a device that records the paths it is
// asked to resolve.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/string_buffer.h"
#include "qel/filesystem/device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"

namespace qel::test {

// Shared by every entry of one device.
struct MemoryStoreStats {
  int creates = 0;
  int deletes = 0;
  int renames = 0;
  int destroyed_entries = 0;
  // A set flag makes the matching hook fail, but the attempt is still counted: one refused create
  // leaves creates at 1.
  bool refuse_create = false;
  bool refuse_delete = false;
  bool refuse_rename = false;
};

class MemoryFile final : public filesystem::File {
 public:
  using File::File;
  // Pairs with the new in MemoryEntry::Open(), so the pointer is dead after this call.
  void Destroy() override { delete this; }
  X_STATUS ReadSync(std::span<std::uint8_t>, std::size_t, std::size_t* out) override {
    if (out) *out = 0;
    return X_STATUS_SUCCESS;
  }
  X_STATUS WriteSync(std::span<const std::uint8_t> buffer, std::size_t,
                     std::size_t* out) override {
    // Claims the whole buffer but keeps none of it: a 4-byte write reports 4, and a later read
    // still reports 0.
    if (out) *out = buffer.size();
    return X_STATUS_SUCCESS;
  }
};

class MemoryEntry final : public filesystem::Entry {
 public:
  MemoryEntry(filesystem::Device* device, Entry* parent, std::string_view path,
              std::uint32_t attributes, MemoryStoreStats* stats)
      : Entry(device, parent, path), stats_(stats) {
    attributes_ = attributes;
  }
  // The counters are touched even during destruction, so the stats block has to outlive the
  // entries that point to it.
  ~MemoryEntry() override { ++stats_->destroyed_entries; }

  X_STATUS Open(std::uint32_t desired_access, filesystem::File** out_file) override {
    *out_file = new MemoryFile(desired_access, this);
    return X_STATUS_SUCCESS;
  }
  bool Truncate() override {
    if (is_read_only() || is_directory()) return false;
    size_ = 0;
    return true;
  }

  // Adds a child directly, as a device does while reading its store.
  MemoryEntry* Add(std::string_view name, std::uint32_t attributes) {
    // The root's path is empty, so its children get no leading separator: "a" below the root, then
    // "a\b" below that.
    std::string child_path = path_.empty() ? std::string(name) : path_ + "\\" + std::string(name);
    // Goes past CreateEntryInternal(), so creates does not move and refuse_create has no effect
    // here.
    return static_cast<MemoryEntry*>(AppendChild(
        std::make_unique<MemoryEntry>(device_, this, child_path, attributes, stats_)));
  }
  void set_size(std::uint64_t size) { size_ = size; }

 protected:
  std::unique_ptr<Entry> CreateEntryInternal(std::string_view name,
                                             std::uint32_t attributes) override {
    ++stats_->creates;
    if (stats_->refuse_create) return nullptr;
    std::string child_path = path_.empty() ? std::string(name) : path_ + "\\" + std::string(name);
    return std::make_unique<MemoryEntry>(device_, this, child_path, attributes, stats_);
  }
  X_STATUS DeleteEntryInternal(Entry*) override {
    ++stats_->deletes;
    return stats_->refuse_delete ? X_STATUS_ACCESS_DENIED : X_STATUS_SUCCESS;
  }
  // The new path is ignored; the flag alone decides the answer.
  bool RenameEntryInternal(const std::vector<std::string_view>&) override {
    ++stats_->renames;
    return !stats_->refuse_rename;
  }

 private:
  MemoryStoreStats* stats_;
};

class MemoryDevice final : public filesystem::Device {
 public:
  MemoryDevice(std::string_view mount_path, bool read_only)
      : Device(mount_path), read_only_(read_only) {}

  bool Initialize() override {
    // Until this has run root_ is null, and both Dump() and ResolvePath() dereference it.
    root_ = std::make_unique<MemoryEntry>(this, nullptr, "", filesystem::kFileAttributeDirectory,
                                          &stats_);
    return true;
  }
  bool is_read_only() const override { return read_only_; }
  void Dump(string::StringBuffer* buffer) override { root_->Dump(buffer, 0); }
  filesystem::Entry* ResolvePath(std::string_view path) override {
    // Recorded before the lookup, so paths that resolve to nothing and repeated paths are listed
    // too, in the order asked.
    asked_paths_.emplace_back(path);
    return root_->ResolvePath(path);
  }
  const std::string& name() const override { return name_; }
  std::uint32_t attributes() const override { return 0; }
  std::uint32_t component_name_max_length() const override { return 255; }
  std::uint32_t total_allocation_units() const override { return 1; }
  std::uint32_t available_allocation_units() const override { return 1; }
  std::uint32_t sectors_per_allocation_unit() const override { return 1; }
  std::uint32_t bytes_per_sector() const override { return 512; }

  MemoryEntry* root() const { return root_.get(); }
  MemoryStoreStats& stats() { return stats_; }
  const std::vector<std::string>& asked_paths() const { return asked_paths_; }

 private:
  const std::string name_ = "Memory";
  bool read_only_;
  // Declared ahead of root_ because members are destroyed in reverse order: the entry tree goes
  // first and can still count into the stats.
  MemoryStoreStats stats_;
  std::unique_ptr<MemoryEntry> root_;
  std::vector<std::string> asked_paths_;
};

}  // namespace qel::test
