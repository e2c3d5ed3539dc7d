#include "qel/graphics/native_guest_output.h"

#include <string>

namespace qel::graphics::nrhi {

namespace {

// Function-local, so that it exists before any static initialiser sets it
// and is destroyed at process exit.
std::string& ShaderBytecodeCacheDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

void SetShaderBytecodeCacheDirectory(const char* path) {
  ShaderBytecodeCacheDirectory() = path ? path : "";
}

const char* GetShaderBytecodeCacheDirectory() { return ShaderBytecodeCacheDirectory().c_str(); }

}  // namespace qel::graphics::nrhi
