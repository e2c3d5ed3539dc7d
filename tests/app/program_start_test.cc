// The program as a new user starts it: under a private X server, with a
// scratch home, over a game folder whose title update is in place but whose
// entry executable does not load. The refused start shows its message box,
// which is closed as a player would, and the process then ends with the
// status of a refused start, never by a signal.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/sha256.h"
#include "qel/ui/qel_app/windowed_app.h"
#include "qel_test/host_process.h"
#include "qel_test/message_boxes.h"
#include "qel_test/pseudo_random.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xex_builder.h"
#include "qel_test/xvfb.h"
#include "install/title_update_installer.h"

namespace sorvane {
namespace {

namespace fs = std::filesystem;

using qel::test::PseudoRandomBytes;

class SorvaneProgramStart : public ::testing::Test {
 protected:
  SorvaneProgramStart() {
    fs::create_directories(game_);
    const std::string default_xexp = PseudoRandomBytes(kTitleUpdateDefaultXexpSize, 1);
    const std::string webkit_xexp = PseudoRandomBytes(kTitleUpdateWebkitXexpSize, 2);
    dir_.WriteFile("game/default.xexp", default_xexp);
    dir_.WriteFile("game/data/webkit/ZKWebkit.xexp", webkit_xexp);
    default_digest_ = qel::crypto::sha256(default_xexp);
    webkit_digest_ = qel::crypto::sha256(webkit_xexp);
  }

  std::vector<std::string> Arguments() const {
    return {"--game_data_root",
            game_.string(),
            "--gpu_backend",
            "vulkan",
            "--no-sorvane_vr",
            "--sorvane_title_update_sha256_default_xexp",
            default_digest_,
            "--sorvane_title_update_sha256_zkwebkit_xexp",
            webkit_digest_};
  }

  qel::test::TempDir dir_;
  const fs::path game_ = dir_ / "game";
  // A new user's folders, empty.
  qel::test::ScopedEnv home_{"HOME", (dir_ / "home").c_str()};
  qel::test::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "home/.local/share").c_str()};
  qel::test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "home/.cache").c_str()};
  std::string default_digest_;
  std::string webkit_digest_;
};

TEST_F(SorvaneProgramStart, AnEntryExecutableThatDoesNotLoadEndsTheProcessCleanly) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  const fs::path xwininfo = qel::test::FindExecutable("xwininfo");
  if (xwininfo.empty()) GTEST_SKIP() << "xwininfo is not installed";

  std::string truncated;
  {
    const qel::test::Bytes image = qel::test::Executable().Build().bytes;
    truncated.assign(image.begin(), image.begin() + image.size() / 2);
  }
  std::string magic_only(4096, '\0');
  magic_only.replace(0, 4, "XEX2");
  struct Case {
    const char* name;
    std::string image;
  } cases[] = {
      {"4096 bytes that are no image", PseudoRandomBytes(4096, 7)},
      {"an empty file", ""},
      {"the magic and zeros", magic_only},
      {"half of a valid executable", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("game/default.xex", c.image);
    int boxes = 0;
    const qel::test::ProcessResult result = qel::test::RunClosingMessageBoxes(
        xvfb, xwininfo, SORVANE_EXECUTABLE_PATH, Arguments(), "QelGlue", boxes);
    // The shell's status for a refused start; -1 would be a signal.
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(boxes, 1) << result.output;
    EXPECT_NE(result.output.find("Failed to load XEX (game:\\default.xex): "), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("AddressSanitizer"), std::string::npos) << result.output;
  }
}

// Without any display the program says so in one line, nothing before it
// (no complaint of a Wayland probe about XDG_RUNTIME_DIR), and exits 1.
TEST(SorvaneProgramWithoutDisplay, SaysSoInOneLine) {
  qel::test::TempDir dir;
  qel::test::ScopedEnv home("HOME", (dir / "home").c_str());
  qel::test::ScopedEnv data_home("XDG_DATA_HOME", (dir / "home/.local/share").c_str());
  qel::test::ScopedEnv display("DISPLAY", nullptr);
  qel::test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  qel::test::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", nullptr);
  qel::test::ScopedEnv driver("SDL_VIDEODRIVER", nullptr);
  const qel::test::ProcessResult result = qel::test::RunProcess(SORVANE_EXECUTABLE_PATH, {});
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_EQ(result.output, std::string(qel::ui::kNoDisplayMessage) + "\n");
}

}  // namespace
}  // namespace sorvane
