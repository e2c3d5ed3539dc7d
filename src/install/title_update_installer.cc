/*
 * Takes a title update, either an STFS content package or one of its xexp payloads alone, checks
 * it against configured SHA-256 digests and puts the payloads into the game data folder.
 * VerifyTitleUpdatePackage reads the file into memory and branches on its first four bytes: a
 * package has its file table walked and its payloads assembled block by block, while another file
 * must match a payload whole. Both ways end in StagePayload, and IsTitleUpdateInstalled reads the
 * staged files back from disk. The wizard and the unattended run wrap these same calls and finish
 * with ConfirmInstalled.
 */
#include "install/title_update_installer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/core/sha256.h"
#include "qel/ui/acquire_wizard_dialog.h"
#include "install/file_picker.h"
#include "install/install_paths.h"
#include "install/install_state_owner.h"
#include "install/installer_pump.h"
#include "install/title_update_download.h"

QEL_DEFINE_STRING(sorvane_title_update_sha256_default_xexp, "", "Sorvane",
                  "SHA-256 of Title Update 3's default.xexp (64 hexadecimal characters; empty: "
                  "the title update is not configured and cannot be installed)");
QEL_DEFINE_STRING(sorvane_title_update_sha256_zkwebkit_xexp, "", "Sorvane",
                  "SHA-256 of Title Update 3's data/webkit/ZKWebkit.xexp (64 hexadecimal "
                  "characters; empty: the title update is not configured and cannot be installed)");

namespace sorvane {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBlockSize = 4096;
constexpr std::uint32_t kEndOfChain = 0xFFFFFF;
// 170 hash records of 24 bytes take 4080 of a table's 4096 bytes. Each higher level covers 170
// times more: 170 * 170 = 28900 blocks, then 28900 * 170 = 4913000.
constexpr std::uint32_t kBlocksPerTable = 170;
constexpr std::uint32_t kBlocksPerLevel1 = 28900;
constexpr std::uint32_t kBlocksPerLevel2 = 4913000;
constexpr std::uint16_t kRootParent = 0xFFFF;
constexpr std::size_t kEntrySize = 64;
constexpr std::size_t kHashRecordSize = 24;

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Accepts lower case only, because digests are compared as text; configured values therefore pass
// through LowerAscii first. An empty or mistyped value fails, and IsTitleUpdateConfigured then
// refuses the whole installation.
bool IsDigestText(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string Sha256(const std::uint8_t* data, std::size_t size) {
  return sha256::SHA256()(data, size);
}

// The whole file in memory, with bounds-checked big- and little-endian reads.
class PackageBytes {
 public:
  // Keeps a reference, so the vector must outlive this object and must not be resized meanwhile.
  explicit PackageBytes(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }
  // Written without offset + length, which could wrap around. The accessors at, BE and LE do no
  // check themselves, so a caller has to make sure of the range first.
  bool Holds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  const std::uint8_t* at(std::uint64_t offset) const { return bytes_.data() + offset; }
  // Takes widths of 1 to 4 bytes. With a width of 3 the bytes 01 02 03 give 0x010203 here and
  // 0x030201 in LE.
  std::uint32_t BE(std::uint64_t offset, int width) const {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes_[offset + i];
    return value;
  }
  std::uint32_t LE(std::uint64_t offset, int width) const {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes_[offset + i];
    return value;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

// Where data blocks and their hash records lie: blocks are interleaved with
// hash tables, one (W = 1) or two (W = 2) per table, a level-0 table every
// 170 blocks and the higher levels above them.
struct BlockLayout {
  std::uint64_t base = 0;  // the header size rounded up to a block
  std::uint64_t tables = 1;

  // Adds to the block number the tables that lie before it. With one table per position, block 0
  // is at 0 + 1 = 1, behind the first level-0 table; block 170 is at 170 + 2 + 1 = 173, behind two
  // level-0 tables and the first level-1 table.
  std::uint64_t DataOffset(std::uint32_t block) const {
    std::uint64_t p = block + tables * ((std::uint64_t{block} + kBlocksPerTable) / kBlocksPerTable);
    if (block >= kBlocksPerTable) {
      p += tables * ((std::uint64_t{block} + kBlocksPerLevel1) / kBlocksPerLevel1);
    }
    if (block >= kBlocksPerLevel1) {
      p += tables * ((std::uint64_t{block} + kBlocksPerLevel2) / kBlocksPerLevel2);
    }
    return base + kBlockSize * p;
  }
  // Finds the record in the level-0 table that covers the block. For block 170 with one table per
  // position, that table is at 1 * 171 + 1 = 172, directly before the block's data at 173, and the
  // record is its first, as 170 % 170 = 0. Blocks below 170 use the table at position 0. This must
  // stay in step with DataOffset.
  std::uint64_t HashRecordOffset(std::uint32_t block) const {
    std::uint64_t t = 0;
    if (block >= kBlocksPerTable) {
      t = std::uint64_t{block / kBlocksPerTable} * (tables + kBlocksPerTable) +
          tables * (block / kBlocksPerLevel1 + 1);
      // The first level-2 table also comes before these blocks. Block 28900 with one table: 170 *
      // 171 + 2 + 1 = 29073, one before its data at 28900 + 171 + 2 + 1 = 29074.
      if (block >= kBlocksPerLevel1) t += tables;
    }
    return base + kBlockSize * t + kHashRecordSize * (block % kBlocksPerTable);
  }
  // The next block of `block`'s chain; false when its record lies outside
  // the file or the chain ends there.
  bool NextBlock(const PackageBytes& package, std::uint32_t block, std::uint32_t& next) const {
    const std::uint64_t record = HashRecordOffset(block);
    if (!package.Holds(record, kHashRecordSize)) return false;
    // The last 3 of the record's 24 bytes hold the next block number, high byte first, unlike the
    // start block in a file-table entry.
    next = package.BE(record + 21, 3);
    return next != kEndOfChain;
  }
};

// A file-table entry. Its path is its parent's path, "/" and its name; only
// the length is kept, the text is formed when it can equal a payload's name
// (a deep tree of long names would otherwise cost memory quadratic in the
// entry count).
struct StfsEntry {
  std::uint64_t name_offset = 0;
  std::uint32_t parent = 0;  // index into the kept entries, or kNoParent
  std::uint32_t path_length = 0;  // saturated
  std::uint8_t name_length = 0;
  bool is_directory = false;
  std::uint32_t start_block = 0;
  std::uint32_t size = 0;
};
constexpr std::uint32_t kNoParent = 0xFFFFFFFF;
constexpr std::uint32_t kLongPath = 0xFFFFFFFF;

// The entry's path; callers form it only for short paths, so the walk up
// the parents is short too.
void FormPath(const PackageBytes& package, const std::vector<StfsEntry>& entries,
              std::uint32_t index, std::string& path) {
  // Ends because ReadFileTable lets a parent index name only an earlier entry, so the walk cannot
  // loop. The text grows from the file upwards: ZKWebkit.xexp, webkit/ZKWebkit.xexp,
  // data/webkit/ZKWebkit.xexp.
  path.clear();
  for (std::uint32_t i = index; i != kNoParent; i = entries[i].parent) {
    const StfsEntry& entry = entries[i];
    std::string part(reinterpret_cast<const char*>(package.at(entry.name_offset)), entry.name_length);
    path = i == index ? part : part + "/" + path;
  }
}

bool ReadFileTable(const PackageBytes& package, const BlockLayout& layout,
                   std::uint32_t block_count, std::uint32_t first_block,
                   std::vector<StfsEntry>& entries, std::string& error) {
  std::uint32_t block = first_block;
  // The block count from the header bounds the walk, so a chain that loops back still ends. A
  // count of 0 reads nothing and succeeds with no entries.
  for (std::uint32_t visited = 0; visited < block_count; ++visited) {
    const std::uint64_t data = layout.DataOffset(block);
    for (std::size_t i = 0; i < kBlockSize / kEntrySize; ++i) {
      const std::uint64_t offset = data + i * kEntrySize;
      if (!package.Holds(offset, kEntrySize)) {
        error = "The content package file table is truncated.";
        return false;
      }
      // A zero first byte ends the entries of this block only; the walk goes on to the next block
      // of the chain.
      if (*package.at(offset) == 0) break;
      const std::uint8_t flags = *package.at(offset + 0x28);
      const std::uint8_t name_length = flags & 0x3F;
      // The six length bits can say up to 63, but the name field is just the 40 bytes before the
      // flags byte.
      if (name_length == 0 || name_length > 40) {
        error = "The content package contains an invalid file name.";
        return false;
      }
      StfsEntry entry;
      entry.name_offset = offset;
      entry.name_length = name_length;
      entry.is_directory = (flags & 0x80) != 0;
      entry.start_block = package.LE(offset + 0x2F, 3);
      entry.size = package.BE(offset + 0x34, 4);
      const std::uint16_t parent = static_cast<std::uint16_t>(package.BE(offset + 0x32, 2));
      if (parent == kRootParent) {
        entry.parent = kNoParent;
        entry.path_length = name_length;
      } else {
        // Entries are kept in table order, directories included, so the parent number in the file
        // is an index into this vector. Demanding an earlier entry rules out an entry that is its
        // own ancestor.
        if (parent >= entries.size()) {
          error = "The content package directory tree is invalid.";
          return false;
        }
        entry.parent = parent;
        // For the webkit payload the lengths run 4 for data, 4 + 1 + 6 = 11 for its folder and 11
        // + 1 + 13 = 25 for the file. Once a parent reaches 65536 its children get kLongPath, and
        // so do theirs, so the sum cannot overflow.
        const std::uint32_t parent_length = entries[parent].path_length;
        entry.path_length =
            parent_length >= 0x10000 ? kLongPath : parent_length + 1 + name_length;
      }
      entries.push_back(entry);
    }
    std::uint32_t next = 0;
    // A record outside the file ends the table just as an end mark does, and the entries read so
    // far are kept.
    if (!layout.NextBlock(package, block, next)) break;
    block = next;
  }
  return true;
}

// The entry's content, following its chain. Bytes are kept only when the
// entry has the payload's size (another size is a different version
// whatever the chain holds), so a looping chain cannot grow memory.
bool AssembleContent(const PackageBytes& package, const BlockLayout& layout,
                     const StfsEntry& entry, std::uint64_t wanted_size,
                     std::vector<std::uint8_t>& content, std::string& error) {
  content.clear();
  // An empty entry needs no blocks, so its start block is not looked at.
  if (entry.size == 0) return true;
  if (entry.start_block == kEndOfChain) {
    error = "The content package block chain ended unexpectedly.";
    return false;
  }
  // An entry of another size is still walked, so that truncation or a broken chain is reported
  // first; its content stays empty and VerifyPackage then rejects it as a different version.
  const bool keep = entry.size == wanted_size;
  if (keep) content.reserve(entry.size);
  std::uint64_t remaining = entry.size;
  std::uint32_t block = entry.start_block;
  while (true) {
    const std::uint64_t n = std::min<std::uint64_t>(remaining, kBlockSize);
    const std::uint64_t offset = layout.DataOffset(block);
    if (!package.Holds(offset, n)) {
      error = "The content package data is truncated.";
      return false;
    }
    if (keep) content.insert(content.end(), package.at(offset), package.at(offset) + n);
    remaining -= n;
    // Tested before the chain is followed, so the last block needs no valid hash record. The
    // remaining count falls in each round, so a looping chain ends too.
    if (remaining == 0) return true;
    if (!layout.NextBlock(package, block, block)) {
      error = "The content package block chain ended unexpectedly.";
      return false;
    }
  }
}

// Writes the payload beside its target and renames it into place, so that a
// failed write neither leaves a half-written payload nor destroys a good
// one.
bool StagePayload(const TitleUpdatePayload& payload, const std::uint8_t* data, std::size_t size,
                  const fs::path& game_data_root, std::string& error) {
  const fs::path target = FindPathInAnyCase(game_data_root, payload.relative_path);
  const fs::path parent = target.parent_path();
  std::error_code fs_error;
  fs::create_directories(parent, fs_error);
  if (fs_error) {
    error = "Unable to create " + parent.string() + ".";
    return false;
  }
  // Lies in the target's own folder, so the rename stays within one folder and can replace an old
  // payload in one step.
  const fs::path temporary = fs::path(target).concat(".partial");
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) {
      error = "Unable to create " + target.string() + ".";
      return false;
    }
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushed and closed before the stream is tested, because buffered bytes may fail to reach the
    // disk only at this point, and the rename must not publish a short file.
    file.flush();
    file.close();
    if (!file) {
      fs::remove(temporary, fs_error);
      error = "Failed to write " + target.string() + ".";
      return false;
    }
  }
  fs::rename(temporary, target, fs_error);
  if (fs_error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    error = "Failed to write " + target.string() + ".";
    return false;
  }
  QEL_LOG_INFO(qel::log::core(), "Staged Sorvane title update payload {}", target.string());
  return true;
}

// Payloads are staged one at a time in the order given, so when the second is missing or wrong the
// first has already been written. The hashes inside the package are not compared; what decides is
// the SHA-256 of each assembled payload.
bool VerifyPackage(const PackageBytes& package, const std::vector<TitleUpdatePayload>& payloads,
                   const fs::path& game_data_root, std::string& error) {
  // 1024 bytes cover each header field read below, the last of them ending at 0x3AC, so those
  // reads need no call of Holds.
  if (package.size() < 1024) {
    error = "The file is not an Xbox 360 content package.";
    return false;
  }
  if (package.BE(0x3A9, 4) != 0) {
    error = "The content package is not an STFS volume.";
    return false;
  }
  BlockLayout layout;
  const std::uint64_t header_size = package.BE(0x340, 4);
  // Rounds up to a whole block: 0x971A becomes 0xA000, and 0xA000 stays as it is.
  layout.base = (header_size + kBlockSize - 1) / kBlockSize * kBlockSize;
  // The choice shifts all data offsets: block 0 lies at base + 4096 with one table and at base +
  // 8192 with two.
  layout.tables = (*package.at(0x37B) & 1) ? 1 : 2;
  const std::uint32_t block_count = package.LE(0x37C, 2);
  const std::uint32_t first_block = package.LE(0x37E, 3);

  std::vector<StfsEntry> entries;
  if (!ReadFileTable(package, layout, block_count, first_block, entries, error)) return false;

  std::string path;
  std::vector<std::uint8_t> content;
  for (const TitleUpdatePayload& payload : payloads) {
    const StfsEntry* found = nullptr;
    for (std::uint32_t i = 0; i < entries.size() && !found; ++i) {
      // Lengths are compared first, so the path text is built only for files whose path is as long
      // as the payload's name, 12 or 25 characters. The first match wins.
      if (entries[i].is_directory || entries[i].path_length != payload.name.size()) continue;
      FormPath(package, entries, i, path);
      if (EqualsIgnoringAsciiCase(path, payload.name)) found = &entries[i];
    }
    if (!found) {
      error = "The package does not contain " + payload.name +
              "; it is not the Sorvane title update.";
      return false;
    }
    if (!AssembleContent(package, layout, *found, payload.size, content, error)) return false;
    if (content.size() != payload.size ||
        Sha256(content.data(), content.size()) != payload.expected_sha256) {
      error = "The package contains a different version of " + payload.name +
              "; this build requires Title Update 3 (3.0.3.0).";
      return false;
    }
    if (!StagePayload(payload, content.data(), content.size(), game_data_root, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<TitleUpdatePayload> TitleUpdatePayloads() {
  return {
      {"default.xexp", "default.xexp", kTitleUpdateDefaultXexpSize,
       LowerAscii(QEL_FLAG(sorvane_title_update_sha256_default_xexp).get())},
      {"data/webkit/ZKWebkit.xexp", "data/webkit/ZKWebkit.xexp", kTitleUpdateWebkitXexpSize,
       LowerAscii(QEL_FLAG(sorvane_title_update_sha256_zkwebkit_xexp).get())},
  };
}

bool IsTitleUpdateConfigured() {
  for (const TitleUpdatePayload& payload : TitleUpdatePayloads()) {
    if (!IsDigestText(payload.expected_sha256)) return false;
  }
  return true;
}

bool IsTitleUpdateInstalled(const fs::path& game_data_root) {
  if (!IsTitleUpdateConfigured()) {
    // exchange returns the old value, so the warning is logged when the flag was still clear and
    // not again on each later check.
    if (!GetInstallState().title_update_warned.exchange(true)) {
      QEL_LOG_WARN(qel::log::core(), "{}", kTitleUpdateNotConfiguredMessage);
    }
    return false;
  }
  std::vector<std::uint8_t> bytes;
  std::string ignored;
  for (const TitleUpdatePayload& payload : TitleUpdatePayloads()) {
    const fs::path candidate = FindPathInAnyCase(game_data_root, payload.relative_path);
    std::error_code error;
    if (!fs::is_regular_file(candidate, error) || error) return false;
    // The size can rule a file out before the costlier read and hash.
    const std::uintmax_t size = fs::file_size(candidate, error);
    if (error || size != payload.size) return false;
    if (!ReadWholeFile(candidate, bytes, ignored)) return false;
    if (Sha256(bytes.data(), bytes.size()) != payload.expected_sha256) return false;
  }
  return true;
}

bool ReadWholeFile(const fs::path& file, std::vector<std::uint8_t>& bytes, std::string& error) {
  std::error_code fs_error;
  const std::uintmax_t size = fs::file_size(file, fs_error);
  if (fs_error) {
    error = "Unable to read " + file.string() + ".";
    return false;
  }
  // Checked before the allocation below, so a huge file picked by mistake costs no memory.
  if (size > kMaxTitleUpdateFileSize) {
    error = "The selected file is too large to be a Sorvane title update.";
    return false;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    error = "Unable to open " + file.string() + ".";
    return false;
  }
  bytes.assign(static_cast<std::size_t>(size), 0);
  stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // Catches a file that shrank after its size was taken. An empty file reads 0 of 0 bytes and
  // succeeds.
  if (static_cast<std::uintmax_t>(stream.gcount()) != size) {
    error = "Failed to read " + file.string() + ".";
    return false;
  }
  return true;
}

bool VerifyTitleUpdatePackage(const fs::path& file, const fs::path& game_data_root,
                              std::string& error) {
  if (!IsTitleUpdateConfigured()) {
    error = kTitleUpdateNotConfiguredMessage;
    return false;
  }
  const std::vector<TitleUpdatePayload> payloads = TitleUpdatePayloads();
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(file, bytes, error)) return false;
  const PackageBytes package(bytes);

  static constexpr const char* kMagics[] = {"CON ", "LIVE", "PIRS"};
  // The size test keeps memcmp from reading past a file of under 4 bytes; such a file goes on to
  // the payload comparison.
  const bool is_package = bytes.size() >= 4 && std::any_of(std::begin(kMagics), std::end(kMagics),
                                                           [&](const char* magic) {
                                                             return std::memcmp(bytes.data(),
                                                                                magic, 4) == 0;
                                                           });
  if (is_package) return VerifyPackage(package, payloads, game_data_root, error);

  const TitleUpdatePayload* match = nullptr;
  for (const TitleUpdatePayload& payload : payloads) {
    if (bytes.size() == payload.size &&
        Sha256(bytes.data(), bytes.size()) == payload.expected_sha256) {
      match = &payload;
      break;
    }
  }
  if (!match) {
    error =
        "The selected file is neither the Sorvane title update package nor one of its xexp "
        "payloads.";
    return false;
  }
  if (!StagePayload(*match, bytes.data(), bytes.size(), game_data_root, error)) return false;
  // A single payload completes the update only when the other one is already there. Given
  // default.xexp first, the call stages it and returns false with the message below; the webkit
  // file given next then succeeds.
  if (!IsTitleUpdateInstalled(game_data_root)) {
    error = match->relative_path +
            " was installed, but the other title update file is still missing. Provide the "
            "full title update package.";
    return false;
  }
  return true;
}

namespace {

struct InstallResult {
  bool done = false;
  bool installed = false;
  qel::PathConfig paths;
};

TitleUpdatePicker& TitleUpdatePickerOverride() {
  static TitleUpdatePicker picker;
  return picker;
}

// The last check after a job: the staged payloads must now count as
// installed.
bool ConfirmInstalled(const fs::path& game_data_root, std::string& error) {
  if (IsTitleUpdateInstalled(game_data_root)) return true;
  error = "The title update could not be verified after installation.";
  return false;
}

}  // namespace

fs::path PickTitleUpdateFile() {
  if (const TitleUpdatePicker& picker = TitleUpdatePickerOverride()) return picker();
  const FilePickerResult result = PickFileWithZenity("Select the Sorvane Title Update 3 package",
                                                     {{"Title update package (*.*)", "*"}});
  // Cancelling gives the same empty path without the warning; only a missing picker is logged.
  if (result.outcome == FilePickerOutcome::kUnavailable) {
    QEL_LOG_WARN(qel::log::core(),
                 "No file picker is available (install zenity), or set SORVANE_INSTALL_TU to "
                 "the title update package to install it without one");
  }
  return result.outcome == FilePickerOutcome::kChosen ? result.path : fs::path();
}

void SetTitleUpdatePickerForTesting(TitleUpdatePicker picker) {
  TitleUpdatePickerOverride() = std::move(picker);
}

void ShowTitleUpdateInstallWizard(qel::ui::ImGuiDrawer* drawer, qel::PathConfig paths,
                                  std::function<void(qel::PathConfig)> on_installed) {
  // A separate copy, because paths is moved into the last callback while the two installing
  // callbacks still need the folder.
  const fs::path game_folder = paths.game_data_root;
  qel::ui::AcquireWizardDialog::Options options;
  options.title = "Setup";
  options.subtitle = "Title Update 3";
  options.description =
      "This build of Sorvane requires Title Update 3, a free update originally published on "
      "Xbox Live. It is not part of the game disc.";
  options.install_dir = game_folder.string();
  options.idle_status =
      "Download it automatically, or select a title update package you already have.";
  options.fetch_label = "Download (1.7 MB)";
  options.pick_label = "Select file...";
  options.connecting_status = "Connecting to the download server... (this can take a moment)";
  options.fetching_status = "Downloading Title Update 3...";
  options.installing_status = "Installing the title update...";
  options.success_status = "Title Update 3 installed.";
  options.finish_label = "Start Game";
  options.finishing_status = "Starting the game...";
  // Owns itself: the drawer deletes it once it has closed.
  new qel::ui::AcquireWizardDialog(
      drawer, std::move(options),
      [game_folder](std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& total,
                    std::string& error) {
        // The confirmation runs only after a successful staging, so it cannot replace the more
        // exact message of a failed download.
        return DownloadAndStageTitleUpdate(game_folder, received, total, error) &&
               ConfirmInstalled(game_folder, error);
      },
      [] { return PickTitleUpdateFile(); },
      [game_folder](const fs::path& source, std::atomic<std::uint64_t>& /*done*/,
                    std::atomic<std::uint64_t>& /*total*/, std::string& error) {
        return VerifyTitleUpdatePackage(source, game_folder, error) &&
               ConfirmInstalled(game_folder, error);
      },
      [paths = std::move(paths), on_installed = std::move(on_installed)]() mutable {
        // Gives the stored paths away, so this callback can deliver them only once.
        if (on_installed) on_installed(std::move(paths));
      });
}

bool TitleUpdateInstallIsUnattended() {
  const char* unattended = std::getenv("SORVANE_INSTALL_TU");
  return unattended && *unattended;
}

bool RunTitleUpdateInstallWizardBlocking(qel::ui::WindowedAppContext& app_context,
                                         qel::ui::Window* window, qel::ui::ImGuiDrawer* drawer,
                                         qel::PathConfig paths, qel::PathConfig& out_paths) {
  const char* unattended = std::getenv("SORVANE_INSTALL_TU");
  if (unattended && *unattended) {
    const std::string value = unattended;
    QEL_LOG_INFO(qel::log::core(), "Installing Sorvane title update from SORVANE_INSTALL_TU={}",
                 value);
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> total{0};
    std::string error;
    // Only the exact word download starts a transfer. Anything else is taken as a path, so a file
    // of that name has to be given as ./download.
    const bool staged =
        value == "download"
            ? DownloadAndStageTitleUpdate(paths.game_data_root, received, total, error)
            : VerifyTitleUpdatePackage(fs::path(value), paths.game_data_root, error);
    if (staged && ConfirmInstalled(paths.game_data_root, error)) {
      out_paths = paths;
      QEL_LOG_INFO(qel::log::core(), "Automated title update installation completed successfully");
      return true;
    }
    QEL_LOG_ERROR(qel::log::core(), "Automated title update installation failed: {}", error);
    // The log goes to standard output: a script reads the reason here.
    std::fprintf(stderr, "Automated title update installation failed: %s\n", error.c_str());
    std::fflush(stderr);
    return false;
  }

  if (!drawer) {
    QEL_LOG_ERROR(qel::log::core(),
                  "The title update installer has no window to show its wizard in; set "
                  "SORVANE_INSTALL_TU to install without one");
    return false;
  }
  // Shared with the wizard's callback, which keeps its own reference: should the pump end before
  // the dialog is gone, a late call would still write to live memory.
  auto result = std::make_shared<InstallResult>();
  ShowTitleUpdateInstallWizard(drawer, paths, [result](qel::PathConfig installed) {
    result->paths = std::move(installed);
    result->installed = true;
    // The pump's condition looks at this flag alone, so it is set after the fields that are read
    // once the pump returns.
    result->done = true;
  });
  QEL_LOG_INFO(qel::log::core(), "Entering Sorvane title update installer pump");
  RunInstallerPump(app_context, window, [&result] { return result->done; });
  if (result->installed) {
    out_paths = result->paths;
    QEL_LOG_INFO(qel::log::core(),
                 "Leaving title update installer pump after successful installation");
    return true;
  }
  QEL_LOG_INFO(qel::log::core(), "Leaving title update installer pump without installation");
  return false;
}

}  // namespace sorvane
