#pragma once

// Running host tools (shader converters and validators) from tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qel::test {

// The full path of an executable named `name` in a folder of PATH; empty
// when there is none.
std::filesystem::path FindExecutable(std::string_view name);

struct ProcessResult {
  // The exit status, or -1 when the program could not be started or ended by
  // a signal.
  int exit_code = -1;
  // Standard output and standard error, interleaved.
  std::string output;
};

// Runs `program` with `args` (no shell involved) and waits for it to end.
ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace qel::test
