// Registry keys of guest paths.

#include <gtest/gtest.h>

#include <string>

#include "qel/system/shared_library.h"
#include "qel_test/log_capture.h"

namespace {

using qel::system::NormalizeGuestPath;

TEST(NormalizeGuestPath, GivesTheRegistryKey) {
  // For "d:/a/./b/../c.xex" the device prefix goes first, "." vanishes and ".." takes "b" with it,
  // which leaves "a/c.xex". A ".." with nothing left to remove is dropped, so a key never climbs
  // above its root.
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"game:\\Media\\Foo.XEX", "media/foo.xex"},
      {"\\Device\\Harddisk0\\Partition1\\a.dll", "device/harddisk0/partition1/a.dll"},
      {"d:/a/./b/../c.xex", "a/c.xex"},
      {"GAME:\\Bin\\Mod.XEX", "bin/mod.xex"},
      {"game:/bin//mod.xex", "bin/mod.xex"},
      {"game:\\\\bin\\/mod.xex", "bin/mod.xex"},
      {"a:b", "a:b"},              // no separator after the colon: kept
      {"x:", "x:"},                // nothing after the colon
      {"///", ""},
      {"\\", ""},
      {"", ""},
      {"Bin/Mod.xex/", "bin/mod.xex"},
      {"../../Escape.XEX", "escape.xex"},
      {"game:/../up.xex", "up.xex"},
      {"dir\\sub:/file", "file"},  // the first colon ends the device prefix
      {"Media/Caf\xC3\x89.xex", "media/caf\xC3\x89.xex"},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NormalizeGuestPath(c.path), c.key);
  }
}

TEST(NormalizeGuestPath, DifferentSpellingsOfOnePathMeet) {
  const char* spellings[] = {
      "game:\\Bin\\Mod.xex", "GAME:/BIN/MOD.XEX", "game:/bin/./mod.xex",
      "d:\\bin\\sub\\..\\mod.xex", "\\bin\\mod.xex", "bin/mod.xex",
  };
  // The device is not part of the key: "game:" and "d:" paths, and paths with no device at all,
  // meet in one entry.
  for (const char* spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(NormalizeGuestPath(spelling), "bin/mod.xex");
  }
}

TEST(NormalizeGuestPath, MalformedUtf8IsKeptAsItIsWithAWarning) {
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The text comes back whole, with its
  // prefix, backslashes and capital B, so no step of the normalisation is applied to it.
  std::string malformed = "game:\\Bin\\\xFF\xFE.xex";
  qel::test::LogCapture capture;
  EXPECT_EQ(NormalizeGuestPath(malformed), malformed);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "not valid UTF-8", "sys"), 1);
  // No valid path normalises to it.
  EXPECT_NE(NormalizeGuestPath("game:\\Bin\\x.xex"), malformed);
}

}  // namespace
