// A disc image as the player supplies it to the installer: the directory
// tree read by ReadIsoDirectoryTree and, for a small enough image, its files
// copied by ExtractIsoFiles, which must keep every file inside the game
// folder. The input is a sparse description of the image (sparse_input.h,
// file 0), so that the game partition may start at any of its offsets.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "qel_test/temp_dir.h"
#include "install/iso_installer.h"
#include "sparse_input.h"
#include "volume_support.h"

namespace {

namespace stdfs = std::filesystem;
using qel::fuzz::Require;

// Past the last partition offset with room for its tree.
constexpr std::uint64_t kMaxImageSize = 0x14000000;
// Copies are bounded so that one input stays quick.
constexpr std::uint64_t kMaxCopiedBytes = 0x1000000;
constexpr std::size_t kMaxCopiedFiles = 256;

stdfs::path* root_path = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::TempDir dir;
  static stdfs::path root = dir.path();
  root_path = &root;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::SparseFiles files = qel::fuzz::DecodeSparseFiles({data, size}, kMaxImageSize);
  if (!files[0].exists) return 0;
  const stdfs::path image = *root_path / "disc.iso";
  const stdfs::path game = *root_path / "inner" / "game";
  std::error_code ignored;
  stdfs::remove_all(*root_path / "inner", ignored);
  qel::fuzz::WriteSparseFile(image, files[0]);

  sorvane::IsoReader reader;
  std::string error;
  if (!sorvane::ReadIsoDirectoryTree(reader, image, error)) {
    Require(!error.empty(), "a refused image has no message");
    return 0;
  }
  Require(reader.entries.size() <= sorvane::kIsoMaxVisitedNodes, "more files than visits");
  std::uint64_t total = 0;
  for (const sorvane::IsoFileEntry& entry : reader.entries) {
    Require(!entry.path.empty(), "an image file without a path");
    total += entry.size;
  }
  if (total > kMaxCopiedBytes || reader.entries.size() > kMaxCopiedFiles) return 0;

  std::atomic<std::uint64_t> done{0};
  const bool copied = sorvane::ExtractIsoFiles(reader, game, done, error);
  Require(done <= total, "more bytes copied than the files hold");
  if (copied) Require(done == total, "a complete copy missed bytes");
  // Nothing may land beside the game folder or above it.
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(*root_path / "inner")) {
    Require(entry.path().filename() == "game", "a copied file escaped the game folder");
  }
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(*root_path)) {
    const stdfs::path name = entry.path().filename();
    Require(name == "disc.iso" || name == "inner", "a copied file escaped the game folder");
  }
  return 0;
}
