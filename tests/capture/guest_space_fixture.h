#pragma once

// A guest address space with the guarded-read fault handler installed,
// writers of the big-endian values the capture reads, and the loading of a
// built image.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "capture/published_camera.h"
#include "guest_image.h"
#include "qel_test/guest_address_space.h"

namespace sorvane::native_scene::test {

class GuestSpaceTest : public testing::Test {
 protected:
  void SetUp() override { InstallGuardedReadHandler(); }
  void TearDown() override {
    UninstallGuardedReadHandler();
    PublishCameraPosition({});
  }

  std::uint8_t* base() { return space_.base(); }
  // Commits the image's pages and copies it in.
  void Load(const GuestImage& image) {
    space_.Commit(image.base(), image.bytes().size());
    std::memcpy(space_.at(image.base()), image.bytes().data(), image.bytes().size());
  }
  void WriteFloat(std::uint32_t address, float value) {
    space_.Write32(address, std::bit_cast<std::uint32_t>(value));
  }
  // Four floats at address (a constant register, a matrix row).
  void WriteRow(std::uint32_t address, float x, float y, float z, float w) {
    WriteFloat(address, x);
    WriteFloat(address + 4, y);
    WriteFloat(address + 8, z);
    WriteFloat(address + 12, w);
  }

  qel::test::GuestAddressSpace space_;
};

}  // namespace sorvane::native_scene::test
