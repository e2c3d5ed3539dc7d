// The native shader bytecode cache folder the application hands the
// graphics backends.

#include "qel/graphics/native_guest_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::graphics::nrhi::GetShaderBytecodeCacheDirectory;
using qel::graphics::nrhi::SetShaderBytecodeCacheDirectory;

TEST(ShaderBytecodeCacheDirectory, IsACopyAndNullTurnsItOff) {
  EXPECT_STREQ(GetShaderBytecodeCacheDirectory(), "");
  std::string folder = "/cache/nrhi_shaders";
  SetShaderBytecodeCacheDirectory(folder.c_str());
  folder[1] = 'X';
  EXPECT_STREQ(GetShaderBytecodeCacheDirectory(), "/cache/nrhi_shaders");
  SetShaderBytecodeCacheDirectory(nullptr);
  ASSERT_NE(GetShaderBytecodeCacheDirectory(), nullptr);
  EXPECT_STREQ(GetShaderBytecodeCacheDirectory(), "");
}

}  // namespace
