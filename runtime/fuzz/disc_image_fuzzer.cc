// Console disc images (GDFX) as a player supplies them: the image mounted by
// the disc-image device and its whole tree walked and read
// (volume_support.h). The input is a sparse description of the image file
// (sparse_input.h, file 0), so that the game partition may start at any of
// its offsets without a seed of hundreds of megabytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "qel/filesystem/devices/disc_image_device.h"
#include "qel_test/temp_dir.h"
#include "sparse_input.h"
#include "volume_support.h"

namespace {

namespace fs = qel::filesystem;
namespace stdfs = std::filesystem;
using qel::fuzz::Require;

// Past the last partition offset with room for its tree; the file is sparse
// and mapped, so size costs nothing until read.
constexpr std::uint64_t kMaxImageSize = 0x14000000;

stdfs::path* image_path = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::TempDir dir;
  static stdfs::path path = dir / "disc.iso";
  image_path = &path;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::SparseFiles files = qel::fuzz::DecodeSparseFiles({data, size}, kMaxImageSize);
  if (!files[0].exists) return 0;
  qel::fuzz::WriteSparseFile(*image_path, files[0]);

  fs::DiscImageDevice device("\\Device\\Cdrom0", *image_path);
  if (device.Initialize()) {
    bool known_offset = false;
    for (std::uint64_t offset : fs::DiscImageDevice::kGamePartitionOffsets) {
      known_offset |= device.game_partition_offset() == offset;
    }
    Require(known_offset, "a disc image mounts at an unknown partition offset");
    qel::fuzz::CheckMountedVolume(device);
  } else {
    Require(device.ResolvePath("") == nullptr, "a disc image that failed to mount has a tree");
  }
  return 0;
}
