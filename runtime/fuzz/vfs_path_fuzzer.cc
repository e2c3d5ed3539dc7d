// Guest paths into the virtual file system: a game names files, folders and
// symbolic links with text it builds itself (and from its saves and
// downloads). Each input is a short script of operations, one per line, on a
// fresh file system with a read-only host folder (the game data, as "game:"
// and "d:") and a writable one ("cache:"):
//
//   R<path>              ResolvePath
//   O<d><a><path>        OpenFile with disposition byte d, access/flag byte a;
//                        reads a few bytes from the file opened, then closes it
//   r<d><a><root>\t<path> OpenFile relative to the entry at <root>
//   C<a><path>           CreatePath (a folder when bit 0 of a is set)
//   D<path>              DeletePath
//   M<path>\t<new path>  Entry::Rename
//   L<path>\t<target>    RegisterSymbolicLink
//   U<path>              UnregisterSymbolicLink
//   F<path>              FindSymbolicLink
//
// Guarantees checked: every entry handed out lies inside its device's host
// folder; the folder beside the devices, which symbolic links on disk point
// at, and the read-only folder are never changed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "filesystem/devices/host_path_entry.h"
#include "fuzz_support.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::fuzz::Require;

constexpr std::string_view kGameMount = "\\Device\\Harddisk0\\Partition1";
constexpr std::string_view kCacheMount = "\\Device\\Harddisk0\\Cache0";
constexpr std::size_t kMaxOperations = 32;

// What a folder holds: relative path -> size (-1 for a folder, -2 for a
// symbolic link), read without following links.
using Listing = std::map<std::string, std::intmax_t>;

Listing ListFolder(const stdfs::path& root) {
  Listing listing;
  std::error_code error;
  for (stdfs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const stdfs::directory_entry& entry = *it;
    std::intmax_t size = -1;
    if (entry.is_symlink()) {
      size = -2;
    } else if (entry.is_regular_file()) {
      size = static_cast<std::intmax_t>(entry.file_size());
    }
    listing[entry.path().lexically_relative(root).string()] = size;
  }
  return listing;
}

void WriteFile(const stdfs::path& path, std::string_view contents) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

class Fixture {
 public:
  Fixture() {
    stdfs::create_directories(outside());
    WriteFile(outside() / "secret.txt", "not the game's");
    WriteFile(game() / "default.xex", "XEX2");
    WriteFile(game() / "media" / "title.xdbf", "XDBF");
    WriteFile(game() / "media" / "Sub Dir" / "level.bin", std::string(600, 'L'));
    stdfs::create_directories(game() / "empty");
    // On-disk links: one that stays inside, some that lead out or nowhere,
    // one that loops.
    stdfs::create_directory_symlink("media", game() / "inside_link");
    stdfs::create_directory_symlink("../outside", game() / "outside_link");
    stdfs::create_symlink("../outside/secret.txt", game() / "secret_link");
    stdfs::create_symlink("missing", game() / "dangling_link");
    stdfs::create_directory_symlink(".", game() / "loop_link");
    ResetCache();
    outside_listing_ = ListFolder(outside());
    game_listing_ = ListFolder(game());
  }

  stdfs::path game() const { return dir_ / "game"; }
  stdfs::path cache() const { return dir_ / "cache"; }
  stdfs::path outside() const { return dir_ / "outside"; }

  void ResetCache() {
    std::error_code ignored;
    stdfs::remove_all(cache(), ignored);
    WriteFile(cache() / "save" / "slot0.sav", "SAVE");
    stdfs::create_directory_symlink("../outside", cache() / "escape");
  }

  void CheckUnchanged() const {
    Require(ListFolder(outside()) == outside_listing_,
            "the folder outside the devices was changed");
    Require(ListFolder(game()) == game_listing_, "the read-only folder was changed");
  }

 private:
  qel::test::TempDir dir_;
  Listing outside_listing_;
  Listing game_listing_;
};

Fixture* fixture = nullptr;

void RequireContained(fs::Entry* entry) {
  if (!entry) return;
  auto* host_entry = dynamic_cast<fs::HostPathEntry*>(entry);
  auto* device = dynamic_cast<fs::HostPathDevice*>(entry->device());
  Require(host_entry && device, "an entry of a host-folder device is of another kind");
  Require(device->IsInsideHostFolder(host_entry->host_path()),
          "an entry lies outside its device's host folder");
}

// Disposition 6 and above are not the console's; the file system must
// answer them too.
fs::FileDisposition Disposition(std::uint8_t byte) {
  return static_cast<fs::FileDisposition>(byte % 8);
}

std::uint32_t Access(std::uint8_t byte) {
  constexpr std::array<std::uint32_t, 6> kBits = {
      fs::File::kReadData,      fs::File::kWriteData,     fs::File::kAppendData,
      fs::File::kGenericRead,   fs::File::kGenericWrite,  fs::File::kGenericAll};
  std::uint32_t access = 0;
  for (std::size_t i = 0; i < kBits.size(); ++i) {
    if (byte & (1u << i)) access |= kBits[i];
  }
  return access;
}

void Open(fs::VirtualFileSystem& vfs, fs::Entry* root, std::uint8_t disposition,
          std::uint8_t flags, std::string_view path) {
  fs::File* file = nullptr;
  fs::FileAction action = fs::FileAction::kDoesNotExist;
  qel::X_STATUS status = vfs.OpenFile(root, path, Disposition(disposition), Access(flags),
                                      (flags & 0x40) != 0, (flags & 0x80) != 0, &file, &action);
  if (status != qel::X_STATUS_SUCCESS) return;
  Require(file != nullptr, "a successful open gave no file");
  RequireContained(file->entry());
  std::array<std::uint8_t, 16> buffer{};
  std::size_t read = 0;
  file->ReadSync(buffer, 0, &read);
  Require(read <= buffer.size(), "a read reported more bytes than asked for");
  file->Destroy();
}

std::pair<std::string_view, std::string_view> SplitAtTab(std::string_view text) {
  std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return {text, {}};
  return {text.substr(0, tab), text.substr(tab + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static Fixture instance;
  fixture = &instance;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool changed_cache = false;
  {
    fs::VirtualFileSystem vfs;
    auto game = std::make_unique<fs::HostPathDevice>(kGameMount, fixture->game(), true);
    auto cache = std::make_unique<fs::HostPathDevice>(kCacheMount, fixture->cache(), false);
    Require(game->Initialize() && cache->Initialize(), "the fixture's devices do not start");
    vfs.RegisterDevice(std::move(game));
    vfs.RegisterDevice(std::move(cache));
    vfs.RegisterSymbolicLink("game:", kGameMount);
    vfs.RegisterSymbolicLink("d:", kGameMount);
    vfs.RegisterSymbolicLink("cache:", kCacheMount);

    qel::fuzz::InputReader input(data, size);
    for (std::size_t n = 0; n < kMaxOperations && !input.empty(); ++n) {
      char operation = static_cast<char>(input.Byte());
      switch (operation) {
        case 'R':
          RequireContained(vfs.ResolvePath(input.Line()));
          break;
        case 'O': {
          std::uint8_t disposition = input.Byte();
          std::uint8_t flags = input.Byte();
          changed_cache = true;
          Open(vfs, nullptr, disposition, flags, input.Line());
          break;
        }
        case 'r': {
          std::uint8_t disposition = input.Byte();
          std::uint8_t flags = input.Byte();
          auto [root_path, path] = SplitAtTab(input.Line());
          fs::Entry* root = vfs.ResolvePath(root_path);
          RequireContained(root);
          if (!root) break;
          changed_cache = true;
          Open(vfs, root, disposition, flags, path);
          break;
        }
        case 'C': {
          std::uint8_t flags = input.Byte();
          changed_cache = true;
          RequireContained(vfs.CreatePath(
              input.Line(), (flags & 1) ? fs::kFileAttributeDirectory : fs::kFileAttributeNormal));
          break;
        }
        case 'D':
          changed_cache = true;
          vfs.DeletePath(input.Line());
          break;
        case 'M': {
          auto [path, new_path] = SplitAtTab(input.Line());
          fs::Entry* entry = vfs.ResolvePath(path);
          RequireContained(entry);
          if (!entry) break;
          changed_cache = true;
          if (entry->Rename(stdfs::path(std::string(new_path))) == qel::X_STATUS_SUCCESS) {
            RequireContained(entry);
          }
          break;
        }
        case 'L': {
          auto [path, target] = SplitAtTab(input.Line());
          vfs.RegisterSymbolicLink(path, target);
          break;
        }
        case 'U':
          vfs.UnregisterSymbolicLink(input.Line());
          break;
        case 'F': {
          std::string target;
          vfs.FindSymbolicLink(input.Line(), target);
          break;
        }
        default:
          input.Line();
          break;
      }
    }
  }
  fixture->CheckUnchanged();
  if (changed_cache) fixture->ResetCache();
  return 0;
}
