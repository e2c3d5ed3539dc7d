/*
 * Serves a fixed set of placeholder paths with no storage behind them. Initialize hangs one
 * NullEntry per configured path directly under a root folder, and ResolvePath compares the request
 * with those paths as whole strings. Nothing is added after Initialize.
 */
#include "qel/filesystem/devices/null_device.h"

#include "filesystem/devices/null_entry.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/string.h"

namespace qel::filesystem {

NullDevice::NullDevice(const std::string& mount_path,
                       std::initializer_list<std::string> null_paths)
    : Device(mount_path), null_paths_(null_paths) {}

NullDevice::~NullDevice() = default;

bool NullDevice::Initialize() {
  auto root = std::make_unique<NullEntry>(this, nullptr, std::string());
  root->attributes_ = kFileAttributeDirectory;
  for (const std::string& path : null_paths_) {
    // The children keep a raw pointer to the root. Moving the unique_ptr into root_entry_ below
    // does not move the object, so that pointer stays valid.
    root->AppendChild(NullEntry::Create(this, root.get(), path));
  }
  root_entry_ = std::move(root);
  return true;
}

void NullDevice::Dump(string::StringBuffer* buffer) {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (root_entry_) root_entry_->Dump(buffer, 0);
}

Entry* NullDevice::ResolvePath(std::string_view path) {
  QEL_LOG_DEBUG(log::fs(), "NullDevice::ResolvePath({})", path);
  if (!root_entry_) return nullptr;
  if (path.empty()) return root_entry_.get();
  const std::string wanted(path);
  // The tree is one level deep even if a configured path contains separators. A path is never
  // split, so a leading part of a configured path does not resolve by itself.
  for (const std::unique_ptr<Entry>& child : root_entry_->children()) {
    // The whole text, byte-wise: a NUL inside it must not end the comparison.
    if (child->path().size() == wanted.size() &&
        string::compare_case(child->path().c_str(), wanted.c_str()) == 0) {
      return child.get();
    }
  }
  return nullptr;
}

}  // namespace qel::filesystem
