// The program's unattended installs, as a script runs them under a private X
// server: SORVANE_INSTALL_ISO and SORVANE_INSTALL_TU naming a file that is
// missing or not what it should be end the process with a non-zero status
// and one line on standard error; the installers' own synthetic disc image
// and package install, and the start-up goes on to load the title.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/sha256.h"
#include "qel_test/gdfx_builder.h"
#include "qel_test/host_process.h"
#include "qel_test/message_boxes.h"
#include "qel_test/pseudo_random.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/stfs_package_builder.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xvfb.h"
#include "install/title_update_installer.h"

namespace {

namespace fs = std::filesystem;

using qel::test::PseudoRandomBytes;

std::string Executable() {
  const qel::test::Bytes bytes = qel::test::Executable().Build().bytes;
  return std::string(bytes.begin(), bytes.end());
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// What one run left: the status, both streams interleaved, and standard
// error alone.
struct ProgramRun {
  qel::test::ProcessResult result;
  std::string error;
};

class SorvaneUnattendedInstall : public ::testing::Test {
 protected:
  SorvaneUnattendedInstall()
      : default_xexp_(PseudoRandomBytes(sorvane::kTitleUpdateDefaultXexpSize, 1)),
        webkit_xexp_(PseudoRandomBytes(sorvane::kTitleUpdateWebkitXexpSize, 2)) {
    fs::create_directories(game_);
  }

  // The installers' own package: both payloads, one table per level.
  fs::path WritePackage() const {
    qel::test::StfsPackageOptions options;
    options.header.header_size = 0xB000;
    options.read_only_format = true;
    qel::test::StfsPackageBuilder builder(options);
    builder.AddFile("default.xexp", default_xexp_);
    builder.AddFile("data/webkit/ZKWebkit.xexp", webkit_xexp_);
    const fs::path path = dir_ / "tu.pkg";
    EXPECT_TRUE(builder.Build().WriteTo(path));
    return path;
  }
  // A disc image holding the synthetic title.
  fs::path WriteImage() const {
    qel::test::GdfxImageBuilder builder(0xFB20);
    builder.AddFile("default.xex", Executable());
    builder.AddFile("Data/WebKit/readme.txt", "webkit");
    const fs::path path = dir_ / "game.iso";
    EXPECT_TRUE(builder.Build().WriteTo(path));
    return path;
  }

  // The program over the game folder, standard error also kept apart.
  // Message boxes are closed as they appear (with `xvfb`), as a player's OK.
  ProgramRun RunProgram(const std::string& iso, const std::string& tu,
                        qel::test::XvfbDisplay* xvfb = nullptr, int* boxes = nullptr) const {
    qel::test::ScopedEnv iso_env("SORVANE_INSTALL_ISO", iso.empty() ? nullptr : iso.c_str());
    qel::test::ScopedEnv tu_env("SORVANE_INSTALL_TU", tu.empty() ? nullptr : tu.c_str());
    const fs::path error_file = dir_ / "stderr.txt";
    fs::remove(error_file);
    std::vector<std::string> args = {
        "-c", "exec \"$0\" \"$@\" 2>\"$SORVANE_TEST_STDERR\"", SORVANE_EXECUTABLE_PATH,
        "--game_data_root", game_.string(),
        "--sorvane_title_update_sha256_default_xexp", qel::crypto::sha256(default_xexp_),
        "--sorvane_title_update_sha256_zkwebkit_xexp", qel::crypto::sha256(webkit_xexp_)};
    qel::test::ScopedEnv error_env("SORVANE_TEST_STDERR", error_file.c_str());
    ProgramRun run;
    if (xvfb) {
      run.result = qel::test::RunClosingMessageBoxes(
          *xvfb, qel::test::FindExecutable("xwininfo"), "/bin/sh", args, "QelGlue", *boxes);
    } else {
      run.result = qel::test::RunProcess("/bin/sh", args);
    }
    run.error = qel::test::TempDir::ReadFile(error_file);
    return run;
  }

  qel::test::TempDir dir_;
  const fs::path game_ = dir_ / "game";
  qel::test::ScopedEnv home_{"HOME", (dir_ / "home").c_str()};
  qel::test::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "home/.local/share").c_str()};
  qel::test::ScopedEnv cache_home_{"XDG_CACHE_HOME", (dir_ / "home/.cache").c_str()};
  const std::string default_xexp_;
  const std::string webkit_xexp_;
};

// Files an unattended install refuses, as a script might name them.
struct BadFile {
  const char* name;
  const char* file;      // below the test folder
  std::size_t size;      // of random bytes; none: the file is missing
  bool present;
};
constexpr BadFile kBadFiles[] = {
    {"a missing file", "missing.bin", 0, false},
    {"100,000 random bytes", "random.bin", 100'000, true},
    {"a 5-byte file", "short.bin", 5, true},
};

TEST_F(SorvaneUnattendedInstall, AnIsoThatDoesNotInstallFailsTheProcess) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  for (const BadFile& c : kBadFiles) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.file;
    if (c.present) dir_.WriteFile(c.file, PseudoRandomBytes(c.size, 3));
    const ProgramRun run = RunProgram(file.string(), "");
    EXPECT_EQ(run.result.exit_code, 1) << run.result.output;
    EXPECT_EQ(Occurrences(run.error, "Automated ISO installation failed: "), 1u) << run.error;
    // Nothing after the failed install.
    EXPECT_EQ(run.result.output.find("launching title update installer"), std::string::npos)
        << run.result.output;
    EXPECT_FALSE(fs::exists(game_ / "default.xex"));
  }
}

TEST_F(SorvaneUnattendedInstall, ATitleUpdateThatDoesNotInstallFailsTheProcess) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  dir_.WriteFile("game/default.xex", Executable());
  for (const BadFile& c : kBadFiles) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.file;
    if (c.present) dir_.WriteFile(c.file, PseudoRandomBytes(c.size, 3));
    const ProgramRun run = RunProgram("", file.string());
    EXPECT_EQ(run.result.exit_code, 1) << run.result.output;
    EXPECT_EQ(Occurrences(run.error, "Automated title update installation failed: "), 1u)
        << run.error;
    EXPECT_EQ(run.result.output.find("Loading XEX image"), std::string::npos)
        << run.result.output;
  }
}

// Both installs from the installers' own files; the start-up then goes on to
// load the title, whose synthetic update payloads are no patch: that refusal
// is the start-up's own, shown in a box and ending the process cleanly.
TEST_F(SorvaneUnattendedInstall, AValidImageAndPackageInstallAndTheStartUpGoesOn) {
  qel::test::XvfbDisplay xvfb;
  if (xvfb.missing()) GTEST_SKIP() << xvfb.error();
  ASSERT_TRUE(xvfb.running()) << xvfb.error();
  if (qel::test::FindExecutable("xwininfo").empty()) GTEST_SKIP() << "xwininfo is not installed";
  int boxes = 0;
  const ProgramRun run = RunProgram(WriteImage().string(), WritePackage().string(), &xvfb, &boxes);
  EXPECT_EQ(run.error.find("installation failed"), std::string::npos) << run.error;
  for (const char* line : {"Automated ISO installation completed successfully",
                           "Automated title update installation completed successfully",
                           "Loading XEX image: game:\\default.xex",
                           "Failed to load XEX (game:\\default.xex): "}) {
    EXPECT_NE(run.result.output.find(line), std::string::npos) << line << " in\n"
                                                                << run.result.output;
  }
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(run.result.exit_code, 1) << run.result.output;
  EXPECT_EQ(qel::test::TempDir::ReadFile(game_ / "default.xex"), Executable());
  // The digests the program was given.
  qel::test::ScopedSetting default_digest("sorvane_title_update_sha256_default_xexp",
                                          qel::crypto::sha256(default_xexp_));
  qel::test::ScopedSetting webkit_digest("sorvane_title_update_sha256_zkwebkit_xexp",
                                         qel::crypto::sha256(webkit_xexp_));
  EXPECT_TRUE(sorvane::IsTitleUpdateInstalled(game_));
}

}  // namespace
