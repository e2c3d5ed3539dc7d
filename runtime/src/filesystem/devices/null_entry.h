#pragma once

// A placeholder entry of the null device: an empty normal file (or the
// root folder) that opens into a NullFile and refuses every change.

#include <memory>
#include <string>

#include "qel/filesystem/entry.h"

namespace qel::filesystem {

class NullEntry final : public Entry {
 public:
  // A new, unlinked entry whose path is `path` unchanged (not joined with
  // the parent's), attributes 0x80, size and times 0.
  static std::unique_ptr<NullEntry> Create(Device* device, Entry* parent,
                                           const std::string& path);

  NullEntry(Device* device, Entry* parent, std::string path);
  ~NullEntry() override;

  X_STATUS Open(std::uint32_t desired_access, File** out_file) override;
  bool can_map() const override { return false; }

 private:
  friend class NullDevice;
};

}  // namespace qel::filesystem
