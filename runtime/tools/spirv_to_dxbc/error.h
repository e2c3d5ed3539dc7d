#pragma once

// The one failure of the lowering: a message naming what was refused
// ("unsupported OpImageQueryLevels", "truncated module"), which the tool
// prints after "spirv-to-dxbc: <file>:<entry>: " before it exits non-zero.

#include <stdexcept>
#include <string>

namespace qel::tools::spirv_to_dxbc {

class LoweringError : public std::runtime_error {
 public:
  explicit LoweringError(const std::string& message) : std::runtime_error(message) {}
};

// Throws LoweringError("unsupported <what>").
[[noreturn]] void Unsupported(const std::string& what);
// Throws LoweringError("malformed module: <what>").
[[noreturn]] void Malformed(const std::string& what);

}  // namespace qel::tools::spirv_to_dxbc
