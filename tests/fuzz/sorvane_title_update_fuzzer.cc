// A title-update file as the player or the download supplies it, read by
// VerifyTitleUpdatePackage: the STFS subset walked, payloads assembled,
// checked and staged. The input is a sparse description of the file
// (sparse_input.h, file 0). The digests are those of zero-filled payloads,
// so that an input whose payload blocks are left empty reaches the staging.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "qel/core/cvar.h"
#include "qel/core/sha256.h"
#include "qel_test/temp_dir.h"
#include "install/title_update_installer.h"
#include "sparse_input.h"
#include "volume_support.h"

namespace {

namespace stdfs = std::filesystem;
using qel::fuzz::Require;

// Room for a package holding both payloads; sparse, so size costs little.
constexpr std::uint64_t kMaxFileSize = 0x400000;

stdfs::path* package_path = nullptr;
stdfs::path* game_path = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::TempDir dir;
  static stdfs::path package = dir / "title_update.pkg";
  static stdfs::path game = dir / "game";
  package_path = &package;
  game_path = &game;
  qel::cvar::SetFlagByName(
      "sorvane_title_update_sha256_default_xexp",
      qel::crypto::sha256(std::string(sorvane::kTitleUpdateDefaultXexpSize, '\0')));
  qel::cvar::SetFlagByName(
      "sorvane_title_update_sha256_zkwebkit_xexp",
      qel::crypto::sha256(std::string(sorvane::kTitleUpdateWebkitXexpSize, '\0')));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::SparseFiles files = qel::fuzz::DecodeSparseFiles({data, size}, kMaxFileSize);
  if (!files[0].exists) return 0;
  qel::fuzz::WriteSparseFile(*package_path, files[0]);
  std::error_code ignored;
  stdfs::remove_all(*game_path, ignored);

  std::string error;
  const bool verified = sorvane::VerifyTitleUpdatePackage(*package_path, *game_path, error);
  Require(verified == error.empty(), "a title-update check and its message disagree");
  if (verified) {
    Require(sorvane::IsTitleUpdateInstalled(*game_path),
            "a verified title update is not installed");
  }
  return 0;
}
