// The configuration file: the settings loader and the log-level reader both
// take the player's TOML file. The input is written to a temporary file and
// read the way the program reads it at start; afterwards every setting
// returns to its default, so that inputs stay independent.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "qel/core/cvar.h"
#include "qel/core/log_setup.h"
#include "qel_test/temp_dir.h"

namespace {

std::string* config_path = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::TempDir dir;
  static std::string path = (dir / "fuzz.toml").string();
  config_path = &path;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(*config_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    qel::fuzz::Require(static_cast<bool>(out), "the input could not be written");
  }
  qel::cvar::LoadConfig(*config_path);
  std::map<std::string, std::string> levels = qel::ParseCategoryLevelsFromConfig(*config_path);
  qel::BuildLogConfig(nullptr, "", levels);
  qel::cvar::testing::ResetAllForTesting();
  return 0;
}
