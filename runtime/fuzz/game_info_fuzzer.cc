// Game-information blobs: every accessor over the raw bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "qel/system/game_info_utils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qel::fuzz::Require;
  qel::system::util::GameInfo info(data, size);
  std::uint32_t title_id = info.title_id();
  std::string virtual_title_id = info.virtual_title_id();
  std::string module_name = info.module_name();
  if (!info.is_valid()) {
    Require(title_id == 0 && virtual_title_id.empty() && module_name.empty(),
            "an invalid blob answers an accessor");
    return 0;
  }
  // The texts are views into the input, so each is shorter than it.
  Require(virtual_title_id.size() <= 32 && module_name.size() <= 42 &&
              virtual_title_id.size() < size && module_name.size() < size,
          "a text of the blob is longer than its field");
  return 0;
}
