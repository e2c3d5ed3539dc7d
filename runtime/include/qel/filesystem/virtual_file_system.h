#pragma once

// The guest's one path namespace: the registered devices, the symbolic links
// that map drive names such as "game:" onto device paths, resolution of guest
// paths to entries, creation and deletion of paths, and opening files with
// the console's create dispositions.
//
// One instance per runtime; the runtime object owns it, and it owns its
// devices. Guest paths are UTF-8 (backslash or forward slash separators);
// text that is not valid UTF-8 is refused with an error line. Log lines go to
// the "fs" category.
//
// Threads: device and link registration, link lookup and ResolvePath hold the
// global critical region for their whole run. CreatePath, DeletePath and
// OpenFile hold no lock across their steps: each resolution and entry
// operation locks by itself, so another thread may change the tree between
// two steps (two racing creations of one name: the second fails).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/core/status.h"

namespace qel::filesystem {

class Device;
class Entry;
class File;

// The console's create dispositions.
enum class FileDisposition : std::uint32_t {
  kSupersede = 0,    // replace an existing file, create a missing one
  kOpen = 1,         // open an existing file only
  kCreate = 2,       // create a new file only
  kOpenIf = 3,       // open an existing file, create a missing one
  kOverwrite = 4,    // overwrite an existing file only
  kOverwriteIf = 5,  // overwrite an existing file, create a missing one
};

// The action reported back to the guest in its I/O status block.
enum class FileAction : std::uint32_t {
  kSuperseded = 0,
  kOpened = 1,
  kCreated = 2,
  kOverwritten = 3,
  kExists = 4,
  kDoesNotExist = 5,
};

class VirtualFileSystem {
 public:
  // Link replacements one resolution may apply; links that lead back to a
  // link would otherwise never end.
  static constexpr int kMaxSymbolicLinkReplacements = 16;

  VirtualFileSystem();
  // Releases every device in registration order (a device with open files
  // goes with its last file), then forgets every link.
  ~VirtualFileSystem();
  VirtualFileSystem(const VirtualFileSystem&) = delete;
  VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

  // Takes an initialised device. Mount paths need not be unique: resolution
  // takes the first registered device whose mount path is a prefix.
  bool RegisterDevice(std::unique_ptr<Device> device);
  // The first device whose mount path equals `mount_path` byte for byte.
  // Files still open on it keep it until they are destroyed.
  bool UnregisterDevice(std::string_view mount_path);

  // Keeps the existing target when a link of exactly this text exists.
  bool RegisterSymbolicLink(std::string_view path, std::string_view target);
  // Removes the link whose path equals `path` ignoring ASCII case.
  bool UnregisterSymbolicLink(std::string_view path);
  // For a link that one registrant owns and removes again (a content
  // package's root name): added only while no link's path equals `path`
  // ignoring ASCII case; false, with nothing changed, when one does.
  bool RegisterOwnedSymbolicLink(std::string_view path, std::string_view target);
  // Removes the link of exactly this path text only while it still leads to
  // `target`, so a link that someone else put in its place stays.
  bool UnregisterOwnedSymbolicLink(std::string_view path, std::string_view target);
  // A link whose path equals `path` ignoring ASCII case exists.
  bool HasSymbolicLink(std::string_view path) const;
  // The target of the link whose path is a case-insensitive prefix of `path`
  // (the longest such link); `target` is left alone when none is.
  bool FindSymbolicLink(std::string_view path, std::string& target);

  // Canonicalises the path ("." and ".." resolved; ".." never removes a drive
  // name such as "game:"), applies the links, and asks the first device whose
  // mount path is a prefix. Null when no device or entry matches, or when the
  // links do not settle within kMaxSymbolicLinkReplacements.
  Entry* ResolvePath(std::string_view path);
  // Creates the missing directories of the canonical `path`, then its last
  // component with `attributes`. Null when the first component does not
  // resolve, when a level cannot be created, and when the last one exists.
  // Directories made before a failure stay.
  Entry* CreatePath(std::string_view path, std::uint32_t attributes);
  // Deletes the entry at `path` (see Entry::Delete); false for an unknown
  // path and a device root. `out_status` (optional) receives the status.
  bool DeletePath(std::string_view path, X_STATUS* out_status = nullptr);

  // Opens, creates, supersedes or overwrites like the console's create-file
  // call. `root_entry` (optional) is the directory `path` is relative to.
  // `is_directory` only chooses the attributes of an entry that gets created;
  // `is_non_directory` refuses an existing directory. A write request on a
  // read-only device opens for reading (access 0x80000001) unless the
  // disposition needs a change the device refuses. `out_action` is written
  // only where the console writes it.
  X_STATUS OpenFile(Entry* root_entry, std::string_view path,
                    FileDisposition creation_disposition, std::uint32_t desired_access,
                    bool is_directory, bool is_non_directory, File** out_file,
                    FileAction* out_action);

 private:
  // The longest link whose path is a case-insensitive prefix of `path`.
  // Caller holds the global critical region.
  const std::pair<const std::string, std::string>* MatchSymbolicLink(std::string_view path) const;
  enum class LinkResolution { kNoLink, kApplied, kUnbounded };
  // Applies links until none matches; kUnbounded when the bound was reached.
  LinkResolution ResolveSymbolicLink(std::string_view path, std::string& out_resolved);

  // Guarded by the global critical region. Shared with the open files.
  std::vector<std::shared_ptr<Device>> devices_;
  // Link path (exact text) -> target path. Guarded by the global critical
  // region.
  std::unordered_map<std::string, std::string> symlinks_;
};

}  // namespace qel::filesystem
