/*
 * Keeps the in-memory tree of files and folders of a device and implements lookup, creation,
 * deletion and renaming on it. The public operations validate the request, call an Internal hook
 * to change the device's storage, and update the tree only if the hook succeeds; the hooks defined
 * here refuse. Parents own their children, and an entry deleted while files are open on it lives
 * on until the last of them closes. These operations hold the global critical region and call each
 * other while holding it, so the same thread must be able to enter it again.
 */
#include "qel/filesystem/entry.h"

#include <algorithm>

#include "qel/core/filesystem.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/string_buffer.h"
#include "qel/core/utf8.h"
#include "qel/core/utf8_path.h"
#include "qel/core/wildcard.h"
#include "qel/filesystem/device.h"

namespace qel::filesystem {

namespace {

using string::kGuestPathSeparator;

// The backslash is ASCII and never part of a multi-byte UTF-8 sequence, so the
// path text below is cut and joined byte-wise.
constexpr char kSeparator = '\\';

// The mount path and a device-relative path. The placeholder entries of the
// null device carry their own leading backslash ("\Partition0"), which then
// directly follows the mount path.
std::string JoinAbsolutePath(std::string_view mount_path, std::string_view path) {
  if (mount_path.empty()) return std::string(path);
  if (path.empty()) return std::string(mount_path);
  std::string result(mount_path);
  // Adds a separator only when neither side brings one: "game:" with "a\b" and "game:" with "\a\b"
  // both give "game:\a\b".
  if (result.back() != kSeparator && path.front() != kSeparator) result += kSeparator;
  result += path;
  return result;
}

// The last component; trailing separators are not part of it.
std::string NameFromPath(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == kSeparator) --end;
  // The search starts at the last character of the name, past any trailing separators. For "a\bc\"
  // end is 4, the separator is found at 1, and the name is the two characters from 2, "bc". Empty
  // text or separators alone leave end at 0 and give an empty name.
  std::size_t begin = path.rfind(kSeparator, end == 0 ? 0 : end - 1);
  begin = (begin == std::string_view::npos || end == 0) ? 0 : begin + 1;
  return std::string(path.substr(begin, end - begin));
}

std::string JoinChildPath(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty()) return std::string(name);
  std::string result(parent_path);
  if (result.back() != kSeparator) result += kSeparator;
  result += name;
  return result;
}

// A name a new or renamed entry may take: one real component. "." and ".."
// would let a later host path climb out of its folder.
bool IsValidEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length of 3 is given because the set contains a null character; without it the set would
  // end there and embedded nulls would pass.
  if (name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) return false;
  return string::utf8_is_valid(name);
}

}  // namespace

// The device must not be null, because SetPath reads its mount path. Naming a parent does not add
// the entry to the parent's list; AppendChild does that.
Entry::Entry(Device* device, Entry* parent, std::string_view path)
    : device_(device), parent_(parent) {
  SetPath(path);
}

Entry::~Entry() = default;

// Derives the absolute path and name from the path, then repeats this down the tree with each
// child's name kept. Renaming "a" to "b" thus turns "a\c\d" into "b\c\d".
void Entry::SetPath(std::string_view path) {
  path_ = std::string(path);
  absolute_path_ = JoinAbsolutePath(device_->mount_path(), path_);
  name_ = NameFromPath(path_);
  for (const std::unique_ptr<Entry>& child : children_) {
    child->SetPath(JoinChildPath(path_, child->name_));
  }
}

// These defaults change nothing and report failure, for devices that do not support the operation.
bool Entry::SetAttributes(std::uint64_t) { return false; }
bool Entry::SetCreateTimestamp(std::uint64_t) { return false; }
bool Entry::SetAccessTimestamp(std::uint64_t) { return false; }
bool Entry::SetWriteTimestamp(std::uint64_t) { return false; }
bool Entry::Truncate() { return false; }
bool Entry::can_map() const { return false; }

std::unique_ptr<memory::MappedMemory> Entry::OpenMapped(memory::MappedMemory::Mode, std::size_t,
                                                        std::size_t) {
  return nullptr;
}

void Entry::update() {}

std::unique_ptr<Entry> Entry::CreateEntryInternal(std::string_view, std::uint32_t) {
  return nullptr;
}

// Delete passes this status on and leaves the tree as it was.
X_STATUS Entry::DeleteEntryInternal(Entry*) { return X_STATUS_NOT_IMPLEMENTED; }

bool Entry::RenameEntryInternal(const std::vector<std::string_view>&) { return false; }

bool Entry::is_read_only() const { return device_->is_read_only(); }

void Entry::Dump(string::StringBuffer* buffer, int indent) {
  // A negative indent is raised to 0 first, since the cast would turn it into a huge count.
  buffer->Append(' ', static_cast<std::size_t>(std::max(indent, 0)));
  buffer->Append(std::string_view(name_));
  buffer->Append('\n');
  for (const std::unique_ptr<Entry>& child : children_) {
    child->Dump(buffer, indent + 2);
  }
}

// The entry stays owned by the tree and the lock ends on return, so a caller that depends on the
// result staying in place must hold the region itself, as CreateEntry and Rename do.
Entry* Entry::GetChild(std::string_view name) {
  if (!string::utf8_is_valid(name)) return nullptr;
  auto lock = thread::global_critical_region::AcquireDirect();
  for (const std::unique_ptr<Entry>& child : children_) {
    if (string::utf8_equal_case(child->name_, name)) return child.get();
  }
  return nullptr;
}

Entry* Entry::ResolvePath(std::string_view path) {
  if (!string::utf8_is_valid(path)) return nullptr;
  Entry* current = this;
  for (std::string_view component : string::utf8_split_path(path)) {
    current = current->GetChild(component);
    if (!current) return nullptr;
  }
  return current;
}

// The index is the caller's cursor: start it at 0 and pass it back unchanged. If children 0 and 3
// match, the first call returns child 0 and leaves 1, the second returns child 3 and leaves 4.
// Null means no further match.
Entry* Entry::IterateChildren(const WildcardEngine& engine, std::size_t* current_index) {
  auto lock = thread::global_critical_region::AcquireDirect();
  while (*current_index < children_.size()) {
    Entry* child = children_[(*current_index)++].get();
    if (engine.Match(child->name_)) return child;
  }
  return nullptr;
}

// Checks neither for duplicates nor the parent. The child must have been constructed with this
// entry as its parent, or Delete will not accept it.
Entry* Entry::AppendChild(std::unique_ptr<Entry> child) {
  auto lock = thread::global_critical_region::AcquireDirect();
  Entry* result = child.get();
  children_.push_back(std::move(child));
  return result;
}

Entry* Entry::CreateEntry(std::string_view name, std::uint32_t attributes) {
  if (is_read_only() || !is_directory() || !IsValidEntryName(name)) return nullptr;
  // Held from the duplicate check to the append, so that two threads cannot both create the same
  // name.
  auto lock = thread::global_critical_region::AcquireDirect();
  if (GetChild(name)) return nullptr;
  std::unique_ptr<Entry> child = CreateEntryInternal(name, attributes);
  if (!child) return nullptr;
  return AppendChild(std::move(child));
}

bool Entry::Delete(Entry* child, X_STATUS* out_status) {
  auto finish = [out_status](X_STATUS status) {
    if (out_status) *out_status = status;
    return status == X_STATUS_SUCCESS;
  };
  if (is_read_only()) return finish(X_STATUS_ACCESS_DENIED);
  auto lock = thread::global_critical_region::AcquireDirect();
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const std::unique_ptr<Entry>& e) { return e.get() == child; });
  if (!child || child->parent_ != this || it == children_.end()) {
    return finish(X_STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // The console refuses to delete a folder that still holds something; the
  // tree is never removed wholesale.
  if (!child->children_.empty()) return finish(X_STATUS_DIRECTORY_NOT_EMPTY);
  // The storage goes first: if the device refuses, the tree still matches it.
  X_STATUS status = DeleteEntryInternal(child);
  if (status != X_STATUS_SUCCESS) return finish(status);

  // Moved out before the erase, which would otherwise destroy the entry even with files open on
  // it.
  std::unique_ptr<Entry> removed = std::move(*it);
  children_.erase(it);
  // Without a parent, later attempts to delete or rename an orphaned entry end in access denied.
  removed->parent_ = nullptr;
  if (removed->open_file_count_ > 0) {
    // Files still refer to it: the last one to close destroys it.
    removed->orphaned_ = true;
    (void)removed.release();
  }
  return finish(X_STATUS_SUCCESS);
}

bool Entry::Delete(X_STATUS* out_status) {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (!parent_) {
    if (out_status) *out_status = X_STATUS_ACCESS_DENIED;
    return false;
  }
  // This may destroy the entry, so no member may be used after the call.
  return parent_->Delete(this, out_status);
}

X_STATUS Entry::Rename(const std::filesystem::path& new_path) {
  if (is_read_only()) {
    QEL_LOG_ERROR(log::fs(), "Rename of '{}' refused: the device is read-only", absolute_path_);
    return X_STATUS_ACCESS_DENIED;
  }
  // The path's text as UTF-8, empty when it has none (bytes that are not
  // UTF-8, an unpaired surrogate).
  std::string text;
  try {
    text = path_to_utf8(new_path);
  } catch (const std::exception&) {
    text.clear();
  }
  if (text.empty() && !new_path.empty()) {
    QEL_LOG_ERROR(log::fs(), "Rename of '{}' refused: the new name is not valid UTF-8",
                  absolute_path_);
    return X_STATUS_OBJECT_NAME_INVALID;
  }
  // The components are views into the text above, which must stay unchanged until SetPath at the
  // end has used them.
  std::vector<std::string_view> components = string::utf8_split_path(text);
  // The first component is the device or link part of the guest path.
  if (components.size() < 2) return X_STATUS_OBJECT_NAME_INVALID;
  // For "game:\saves\a.txt" this leaves "saves" and "a.txt": the parent path becomes "\saves" and
  // the last component is the new name. The parent is looked up on this entry's own device, so a
  // rename cannot move it to another one.
  components.erase(components.begin());
  for (std::string_view component : components) {
    if (!IsValidEntryName(component)) {
      QEL_LOG_ERROR(log::fs(), "Rename of '{}' to '{}' refused: invalid path component",
                    absolute_path_, text);
      return X_STATUS_OBJECT_NAME_INVALID;
    }
  }

  auto lock = thread::global_critical_region::AcquireDirect();
  if (!parent_) return X_STATUS_ACCESS_DENIED;  // a root, or deleted meanwhile
  std::string parent_path;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    parent_path += kSeparator;
    parent_path += components[i];
  }
  Entry* new_parent = device_->ResolvePath(parent_path);
  if (!new_parent || !new_parent->is_directory()) return X_STATUS_OBJECT_PATH_NOT_FOUND;
  // Moving a folder below itself would cut the whole branch off from the root, so the new parent's
  // ancestors are checked up to the top.
  for (Entry* e = new_parent; e; e = e->parent_) {
    if (e == this) return X_STATUS_ACCESS_DENIED;  // into itself
  }
  Entry* existing = new_parent->GetChild(components.back());
  // Finding this entry itself is no collision, so a rename that resolves to the same entry goes
  // on.
  if (existing && existing != this) return X_STATUS_OBJECT_NAME_COLLISION;

  if (!RenameEntryInternal(components)) return X_STATUS_ACCESS_DENIED;

  if (new_parent != parent_) {
    auto& siblings = parent_->children_;
    auto it = std::find_if(siblings.begin(), siblings.end(),
                           [this](const std::unique_ptr<Entry>& e) { return e.get() == this; });
    // An entry with a parent is in that parent's list, so the search succeeds. Ownership is taken
    // before the erase, which would otherwise destroy the object this method runs on.
    std::unique_ptr<Entry> self = std::move(*it);
    siblings.erase(it);
    new_parent->children_.push_back(std::move(self));
    parent_ = new_parent;
  }
  SetPath(string::utf8_join_paths(components, kGuestPathSeparator));
  return X_STATUS_SUCCESS;
}

void Entry::AddOpenFile() {
  auto lock = thread::global_critical_region::AcquireDirect();
  ++open_file_count_;
}

// An entry still in the tree outlives a count of zero, since its parent owns it. The lock is a
// local object, so it can be released after the entry is gone, but the caller must not touch the
// entry again.
void Entry::ReleaseOpenFile() {
  auto lock = thread::global_critical_region::AcquireDirect();
  if (--open_file_count_ == 0 && orphaned_) delete this;
}

}  // namespace qel::filesystem
