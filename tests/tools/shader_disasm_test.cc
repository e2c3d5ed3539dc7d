// The start-up shader microcode disassembler: which files of the folder it
// takes and as which shader type, the text it writes beside them (compared
// with the runtime's own analysis of the same words), and what it says about
// files and folders it cannot use.

#include "tools/shader_disasm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/string_buffer.h"
#include "qel/graphics/shader.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace fs = std::filesystem;
namespace build = qel::test::ucode;
namespace xenos = qel::graphics::xenos;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using qel::test::TempDir;

constexpr const char* kSetting = "sorvane_disasm_ucode_dir";

// exec_end over an export of r1 to export register 0: the colour target of a
// pixel shader, an interpolator of a vertex shader, so the type shows.
std::vector<std::uint32_t> ExportProgram() {
  build::Program program;
  program.Add(build::Exec({.first_instruction = 0, .count = 1}, /*end=*/true));
  build::Alu move;
  move.is_export = true;
  move.vector_dest = 0;
  move.vector_mask = 0b1111;  // max r1, r1 (the default opcode)
  move.src[0] = build::AluOperand::Register(1);
  move.src[1] = build::AluOperand::Register(1);
  program.AddInstruction(move.Encode());
  return program.Build();
}

// The words as a file holds them: big-endian.
std::string FileBytes(const std::vector<std::uint32_t>& words) {
  std::string bytes;
  for (std::uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(word >> shift));
  }
  return bytes;
}

// What the runtime's analysis makes of the words.
std::string Disassembly(const std::vector<std::uint32_t>& words, xenos::ShaderType type) {
  qel::graphics::Shader shader(type, 0, words.data(), words.size(), std::endian::little);
  qel::string::StringBuffer scratch;
  shader.AnalyzeUcode(scratch);
  return shader.ucode_disassembly();
}

std::string InfoLine(const std::string& name, const std::string& text) {
  return "shader-disasm: " + name + " -> " + name + ".txt (" + std::to_string(text.size()) +
         " bytes of disassembly)";
}

TEST(ShaderDisasm, FilesAreTakenByExtensionAndTypedByPrefix) {
  TempDir dir;
  const std::vector<std::uint32_t> words = ExportProgram();
  const std::string vertex = Disassembly(words, xenos::ShaderType::kVertex);
  const std::string pixel = Disassembly(words, xenos::ShaderType::kPixel);
  ASSERT_NE(vertex, pixel) << "the program must show its shader type";
  // Two words: shorter than a control-flow pair, still long enough.
  const std::vector<std::uint32_t> short_words(words.begin(), words.begin() + 2);
  const std::string short_vertex = Disassembly(short_words, xenos::ShaderType::kVertex);

  for (const char* name : {"vs_a.bin", "a.bin", "ps_a.bin", "ps_0001.bin", "UPPER.BIN",
                           "sub/ps_b.bin", "vs_x.bin.txt"}) {
    dir.WriteFile(name, FileBytes(words));
  }
  dir.WriteFile("four.bin", std::string(4, '\0'));
  dir.WriteFile("ten.bin", std::string(10, '\0'));
  dir.WriteFile("eight.bin", FileBytes(short_words));
  // A folder is no input even with the extension.
  fs::create_directories(dir / "folder.bin");

  ScopedSetting setting(kSetting, dir.path().string());
  struct Case {
    const char* name;
    const std::string* text;  // null: skipped, nothing written
  } cases[] = {
      {"vs_a.bin", &vertex},  {"a.bin", &vertex},    {"ps_a.bin", &pixel},
      {"ps_0001.bin", &pixel}, {"eight.bin", &short_vertex}, {"four.bin", nullptr},
      {"ten.bin", nullptr},
  };
  // A second run rewrites the outputs; they never become inputs.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    if (run == 1) dir.WriteFile("ps_a.bin.txt", "stale");
    LogCapture log;
    sorvane::shader_disasm::RunIfRequested();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path output = dir / (std::string(c.name) + ".txt");
      if (!c.text) {
        EXPECT_FALSE(fs::exists(output));
        continue;
      }
      EXPECT_EQ(TempDir::ReadFile(output), *c.text);
      EXPECT_EQ(log.Count(spdlog::level::info, InfoLine(c.name, *c.text), "core"), 1);
    }
    EXPECT_EQ(log.Count(spdlog::level::warn, "shader-disasm: four.bin skipped (size 4)", "core"),
              1);
    EXPECT_EQ(log.Count(spdlog::level::warn, "shader-disasm: ten.bin skipped (size 10)", "core"),
              1);
    // Five disassembled, two skipped, nothing else.
    EXPECT_EQ(log.Count("shader-disasm:"), 7);
    EXPECT_FALSE(fs::exists(dir / "UPPER.BIN.txt"));
    EXPECT_FALSE(fs::exists(dir / "sub/ps_b.bin.txt"));
    EXPECT_FALSE(fs::exists(dir / "folder.bin.txt"));
    EXPECT_FALSE(fs::exists(dir / "vs_x.bin.txt.txt"));
    EXPECT_FALSE(fs::exists(dir / "ps_a.bin.txt.txt"));
  }
}

TEST(ShaderDisasm, OnlyAFolderSettingDoesAnything) {
  TempDir dir;
  dir.WriteFile("file.bin", FileBytes(ExportProgram()));
  struct Case {
    const char* name;
    std::string value;
    bool warns;
  } cases[] = {
      {"unset", "", false},
      {"a file", (dir / "file.bin").string(), true},
      {"missing", (dir / "missing").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSetting setting(kSetting, c.value);
    LogCapture log;
    sorvane::shader_disasm::RunIfRequested();
    EXPECT_EQ(log.Count(spdlog::level::warn, "shader-disasm: " + c.value + " is not a directory",
                        "core"),
              c.warns ? 1 : 0);
    EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    EXPECT_FALSE(fs::exists(dir / "file.bin.txt"));
  }
}

TEST(ShaderDisasm, AnOutputThatCannotBeWrittenIsAWarning) {
  TempDir dir;
  const std::vector<std::uint32_t> words = ExportProgram();
  dir.WriteFile("ps_blocked.bin", FileBytes(words));
  dir.WriteFile("ps_open.bin", FileBytes(words));
  // A folder where the output file should go.
  fs::create_directories(dir / "ps_blocked.bin.txt");
  ScopedSetting setting(kSetting, dir.path().string());
  LogCapture log;
  sorvane::shader_disasm::RunIfRequested();
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "shader-disasm: ps_blocked.bin -> ps_blocked.bin.txt could not be written",
                      "core"),
            1);
  EXPECT_EQ(log.Count("ps_blocked.bin.txt ("), 0) << "no size line for a file not written";
  const std::string pixel = Disassembly(words, xenos::ShaderType::kPixel);
  EXPECT_EQ(log.Count(spdlog::level::info, InfoLine("ps_open.bin", pixel), "core"), 1);
  EXPECT_EQ(TempDir::ReadFile(dir / "ps_open.bin.txt"), pixel);
}

// The folder can be seen but not listed. As root, permissions are no
// obstacle, so the check runs in a child that gives up root first.
TEST(ShaderDisasmDeathTest, AFolderThatCannotBeReadIsLoggedAndTheStartGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const fs::path folder = dir / "unlisted";
  fs::create_directories(folder);
  dir.WriteFile("unlisted/ps_a.bin", FileBytes(ExportProgram()));
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0311), 0);
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(2);
        ScopedSetting setting(kSetting, folder.string());
        LogCapture log;
        sorvane::shader_disasm::RunIfRequested();
        bool logged = log.Count(spdlog::level::warn,
                                "shader-disasm: reading " + folder.string() + " stopped (",
                                "core") == 1;
        bool nothing_written = !fs::exists(folder / "ps_a.bin.txt");
        std::_Exit(logged && nothing_written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  chmod(folder.c_str(), 0755);
}

}  // namespace
