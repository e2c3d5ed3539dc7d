#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel/core/cvar.h"
#include "qel/core/log_setup.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"
#include "qel_test/toml_python.h"

QEL_DEFINE_BOOL(cfg_bool, false, "TestCfg", "bool");
QEL_DEFINE_INT32(cfg_int, 5, "TestCfg", "int");
QEL_DEFINE_UINT64(cfg_big, 0, "TestCfg", "uint64");
QEL_DEFINE_DOUBLE(cfg_double, 1, "TestCfg", "double");
QEL_DEFINE_STRING(cfg_text, "plain", "TestCfg", "text");
QEL_DEFINE_STRING(log_level_probe, "x", "TestCfg", "a key named like a sub-table");
QEL_DEFINE_STRING(section_key, "", "TestCfg", "a key inside a table");

namespace {

namespace fs = std::filesystem;

class CvarConfig : public ::testing::Test {
 protected:
  void TearDown() override { qel::cvar::testing::ResetAllForTesting(); }
  qel::test::TempDir dir_;
};

using qel::test::ReadTomlWithPython;

TEST_F(CvarConfig, LoadFlattensTablesAndConvertsValues) {
  auto path = dir_.WriteFile("a.toml",
                             "cfg_int = 2.5\n"
                             "cfg_double = 3\n"
                             "cfg_bool = true\n"
                             "cfg_text = [1, 2]\n"
                             "[section]\nkey = \"inside\"\n"
                             "[log.levels]\ngpu = \"debug\"\n");
  qel::test::LogCapture capture;
  qel::cvar::LoadConfig(path.string());
  EXPECT_EQ(QEL_FLAG(cfg_int), 2);  // 2.500000 stops at the point
  EXPECT_EQ(QEL_FLAG(cfg_double), 3.0);
  EXPECT_TRUE(QEL_FLAG(cfg_bool));
  EXPECT_EQ(QEL_FLAG(cfg_text).get(), "plain");
  EXPECT_EQ(QEL_FLAG(section_key).get(), "inside");
  EXPECT_EQ(capture.Count("Config: unsupported type for key 'cfg_text'"), 1);
  EXPECT_EQ(capture.Count("Config: unknown cvar 'log_levels_gpu'"), 1);
  EXPECT_EQ(capture.Count("Loaded config from"), 1);
}

TEST_F(CvarConfig, MalformedOrMissingFileChangesNothing) {
  auto path = dir_.WriteFile("bad.toml", "cfg_int = \n[[[");
  qel::test::LogCapture capture;
  qel::cvar::LoadConfig(path.string());
  EXPECT_EQ(QEL_FLAG(cfg_int), 5);
  EXPECT_EQ(capture.Count(spdlog::level::err, "Failed to parse config"), 1);
  qel::cvar::LoadConfig((dir_ / "missing.toml").string());
  EXPECT_EQ(capture.Count("Config file not found:"), 1);
}

// A file that does not parse is one line naming the file and where the
// parser stopped, for the loader and for the writers that keep it aside.
TEST_F(CvarConfig, AParseErrorIsOneLineWithTheFileLineAndColumn) {
  struct Case {
    const char* name;
    const char* text;
    const char* position;
  } cases[] = {
      {"a value missing on line 2", "cfg_bool = true\ncfg_int = \n", "line 2, column "},
      {"an unclosed table header on line 3", "cfg_int = 1\n\n[[[\n", "line 3, column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_.WriteFile("settings.toml", c.text);
    qel::test::LogCapture capture;
    EXPECT_FALSE(qel::cvar::LoadConfig(path.string()));
    qel::cvar::SaveConfigValues(path.string(), {"cfg_int"});
    int lines = 0;
    for (const qel::test::CapturedLine& line : capture.lines()) {
      if (line.message.find("malformed") == std::string::npos &&
          line.message.find("Failed to parse config") == std::string::npos) {
        continue;
      }
      ++lines;
      EXPECT_NE(line.message.find(path.string()), std::string::npos) << line.message;
      EXPECT_NE(line.message.find(c.position), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
    }
    EXPECT_EQ(lines, 2);
  }
}

// A settings file the program cannot use never ends it: a folder where the
// file should be opened as a stream whose first read raised an I/O
// exception out of the loader. Each case is one error line, and every
// setting keeps its value.
TEST_F(CvarConfig, AFileThatCannotBeUsedIsOneErrorAndChangesNothing) {
  struct Case {
    const char* name;
    void (*make)(const qel::test::TempDir& dir);  // makes dir / "settings.toml"
    const char* error;  // the error line's text after the path
  } cases[] = {
      {"a folder",
       [](const qel::test::TempDir& d) { fs::create_directories(d / "settings.toml" / "x"); },
       ": the path is a folder, not a file"},
      {"a link to itself",
       [](const qel::test::TempDir& d) { fs::create_symlink("settings.toml", d / "settings.toml"); },
       ": Too many levels of symbolic links"},
      {"malformed",
       [](const qel::test::TempDir& d) { d.WriteFile("settings.toml", "cfg_int = \n[[["); },
       ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir;
    const fs::path path = dir / "settings.toml";
    c.make(dir);
    ASSERT_TRUE(qel::cvar::SetFlagByName("cfg_int", "7"));
    qel::test::LogCapture capture;
    bool loaded = true;
    EXPECT_NO_THROW(loaded = qel::cvar::LoadConfig(path.string()));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(QEL_FLAG(cfg_int), 7);
    int errors = 0;
    for (const qel::test::CapturedLine& line : capture.lines()) {
      if (line.level >= spdlog::level::err) {
        ++errors;
        EXPECT_NE(line.message.find(path.string() + c.error), std::string::npos)
            << line.message;
      }
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(capture.Count("Loaded config"), 0);
    // The other readers of the same file find nothing in it, and raise nothing.
    EXPECT_NO_THROW(EXPECT_TRUE(qel::cvar::ReadConfigTextKeys(path.string(), {"cfg_int"}).empty()));
    EXPECT_NO_THROW(EXPECT_TRUE(qel::ParseCategoryLevelsFromConfig(path).empty()));
  }
}

// Deeply dotted keys made the TOML library recurse until the stack ran out;
// such a file is now refused as a whole, like a malformed one.
TEST_F(CvarConfig, DeeplyDottedKeysAreRefusedNotFollowed) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "a.";
  auto path = dir_.WriteFile("deep.toml", "cfg_int = 7\n" + deep + "a = 1\n");
  qel::test::LogCapture capture;
  qel::cvar::LoadConfig(path.string());
  EXPECT_EQ(QEL_FLAG(cfg_int), 5);
  EXPECT_EQ(capture.Count(spdlog::level::err, "more than 1024 dots outside strings"), 1);

  // Saving over it rewrites it, as over any malformed file.
  qel::cvar::SaveConfigValues(path.string(), {"cfg_text"});
  EXPECT_EQ(capture.Count(spdlog::level::warn, "is malformed"), 1);
  EXPECT_EQ(ReadTomlWithPython(path), "cfg_text='plain'\n");
}

// The bound counts key separators and decimal points, never the dots of
// strings or comments.
TEST_F(CvarConfig, DotBoundCountsOnlyDotsOutsideStringsAndComments) {
  auto key = [](int dots) {
    std::string text = "x";
    for (int i = 0; i < dots; ++i) text += ".x";
    return text + " = 1\n";
  };
  const std::string many(3000, '.');
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"a key of 1024 dots", key(1024), true},
      {"a key of 1025 dots", key(1025), false},
      {"a decimal point counts", "cfg_double = 2.5\n" + key(1023), true},
      {"a decimal point past the bound", "cfg_double = 2.5\n" + key(1024), false},
      {"basic string", "cfg_text = \"" + many + "\\\"" + many + "\"\n" + key(1024), true},
      {"literal string", "cfg_text = '" + many + "'\n" + key(1024), true},
      {"multi-line basic string",
       "cfg_text = \"\"\"\n" + many + "\\\"\"\"\n" + many + "\"\"\"\n" + key(1024), true},
      {"multi-line literal string", "cfg_text = '''" + many + "\n" + many + "'''\n" + key(1024),
       true},
      {"comment", "# " + many + "\n" + key(1024) + "#" + many + "\n", true},
      {"quoted key parts", "\"" + many + "\".'" + many + "' = 1\n" + key(1023), true},
      // A string cut short by its line end hides nothing after it.
      {"unterminated string", "cfg_text = \"" + many + "\n" + key(1025), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::cvar::testing::ResetAllForTesting();
    auto path = dir_.WriteFile("dots.toml", "cfg_int = 7\n" + c.text);
    qel::test::LogCapture capture;
    qel::cvar::LoadConfig(path.string());
    EXPECT_EQ(capture.Count("more than 1024 dots outside strings"), c.loads ? 0 : 1);
    if (c.loads) {
      EXPECT_EQ(QEL_FLAG(cfg_int), 7);
    }
  }
}

TEST_F(CvarConfig, SaveWritesOnlyModifiedSettings) {
  auto path = dir_.WriteFile("s.toml", "old_key = 1\n[old_table]\nx = 1\n");
  qel::cvar::SetFlagByName("cfg_int", "-12");
  qel::cvar::SetFlagByName("cfg_big", "18446744073709551615");
  qel::cvar::SetFlagByName("cfg_double", "0.25");
  qel::cvar::SetFlagByName("cfg_text", "say \"hi\"\\now");
  qel::cvar::SetFlagByName("cfg_bool", "true");
  qel::cvar::SaveConfig(path.string());

  std::string written = qel::test::TempDir::ReadFile(path);
  EXPECT_EQ(written.rfind("# Auto-generated cvar configuration\n", 0), 0u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // Every value read back by an independent reader; defaults and the old
  // keys and tables are gone. Other modified settings of the process (the
  // registry is shared) may appear too, so check ours line by line.
  std::string values = ReadTomlWithPython(path);
  for (const char* line : {"cfg_bool=True\n", "cfg_int=-12\n", "cfg_big='18446744073709551615'\n",
                           "cfg_double=0.25\n", "cfg_text='say \"hi\"\\\\now'\n"}) {
    EXPECT_NE(values.find(line), std::string::npos) << line << " in\n" << values;
  }
  EXPECT_EQ(values.find("old_"), std::string::npos);
  EXPECT_EQ(values.find("log_level_probe"), std::string::npos);

  // Loading the file back restores the same values.
  qel::cvar::testing::ResetAllForTesting();
  qel::cvar::LoadConfig(path.string());
  EXPECT_EQ(QEL_FLAG(cfg_text).get(), "say \"hi\"\\now");
  EXPECT_EQ(QEL_FLAG(cfg_big), 18446744073709551615ull);
}

TEST_F(CvarConfig, PartialSaveKeepsOtherKeys) {
  auto path = dir_.WriteFile("p.toml", "keep_me = \"yes\"\n[table]\nnested = 1\n");
  qel::cvar::SaveConfigValues(path.string(), {"cfg_int", "no_such_setting"});
  std::string values = ReadTomlWithPython(path);
  EXPECT_EQ(values, "cfg_int=5\nkeep_me='yes'\ntable.nested=1\n");  // default written too
}

TEST_F(CvarConfig, PartialSaveRewritesAMalformedFile) {
  auto path = dir_.WriteFile("m.toml", "=== not toml");
  qel::test::LogCapture capture;
  qel::cvar::SaveConfigValues(path.string(), {"cfg_text"});
  EXPECT_EQ(capture.Count(spdlog::level::warn, "is malformed"), 1);
  EXPECT_EQ(ReadTomlWithPython(path), "cfg_text='plain'\n");
}

std::string ReadText(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return "<missing>";
  std::string text;
  char chunk[256];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// The user's other keys of an unreadable file would be lost by the rewrite:
// its text is kept under the first free backup name.
TEST_F(CvarConfig, PartialSaveOverAMalformedFileKeepsItsTextBesideIt) {
  struct Case {
    const char* name;
    std::vector<const char*> taken;  // backup names that already exist
    const char* kept_as;
  } cases[] = {
      {"no backup yet", {}, "u.toml.bak"},
      {"the plain name is taken", {"u.toml.bak"}, "u.toml.bak.1"},
      {"numbered names are taken", {"u.toml.bak", "u.toml.bak.1"}, "u.toml.bak.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir;
    const std::string old_text = "other_key = 1\nbroken = = =\n";
    auto path = dir.WriteFile("u.toml", old_text);
    for (const char* taken : c.taken) dir.WriteFile(taken, std::string("older ") + taken);
    qel::test::LogCapture capture;
    qel::cvar::SaveConfigValues(path.string(), {"cfg_text"});
    const fs::path kept = dir / c.kept_as;
    EXPECT_EQ(ReadText(kept), old_text);
    for (const char* taken : c.taken) {
      EXPECT_EQ(ReadText(dir / taken), std::string("older ") + taken);
    }
    // One warning naming both files.
    EXPECT_EQ(capture.Count(spdlog::level::warn, "existing config " + path.string() +
                                                     " is malformed"),
              1);
    EXPECT_EQ(capture.Count(spdlog::level::warn, "kept it as " + kept.string()), 1);
    EXPECT_EQ(ReadTomlWithPython(path), "cfg_text='plain'\n");
  }
}

TEST_F(CvarConfig, PartialSaveLeavesAMalformedFileAloneWhenNoCopyCanBeMade) {
  // A name of 252 bytes: the backup's ".bak" passes the host's 255-byte limit.
  auto path = dir_.WriteFile(std::string(247, 'c') + ".toml", "keep = me = now");
  qel::test::LogCapture capture;
  qel::cvar::SaveConfigValues(path.string(), {"cfg_text"});
  EXPECT_EQ(capture.Count(spdlog::level::err, "cannot keep a copy of " + path.string()), 1);
  EXPECT_EQ(capture.Count(spdlog::level::err, "not saved"), 1);
  EXPECT_EQ(ReadText(path), "keep = me = now");
}

// The full save replaces the file without reading it, but a file that does
// not read is the user's text: both writers keep it before they replace it.
TEST_F(CvarConfig, EverySaveKeepsAMalformedFileBeforeReplacingIt) {
  struct Case {
    const char* name;
    void (*save)(const std::string& path);
  } cases[] = {
      {"full save", [](const std::string& path) { qel::cvar::SaveConfig(path); }},
      {"partial save",
       [](const std::string& path) { qel::cvar::SaveConfigValues(path, {"cfg_int"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir;
    const std::string old_text = "cfg_text = \"mine\"\ncfg_int = = 3\n";
    const auto path = dir.WriteFile("settings.toml", old_text);
    ASSERT_TRUE(qel::cvar::SetFlagByName("cfg_int", "9"));
    qel::test::LogCapture capture;
    c.save(path.string());
    EXPECT_EQ(ReadText(dir / "settings.toml.bak"), old_text);
    // (A full save writes every other modified setting of the process too.)
    EXPECT_NE(ReadTomlWithPython(path).find("cfg_int=9\n"), std::string::npos);
    EXPECT_EQ(capture.Count(spdlog::level::warn, "kept it as " + (dir / "settings.toml.bak").string()),
              1);
    // The next save has a readable file to replace: the copy stays as it is.
    ASSERT_TRUE(qel::cvar::SetFlagByName("cfg_int", "8"));
    c.save(path.string());
    EXPECT_EQ(ReadText(dir / "settings.toml.bak"), old_text);
    EXPECT_FALSE(fs::exists(dir / "settings.toml.bak.1"));
    EXPECT_NE(ReadTomlWithPython(path).find("cfg_int=8\n"), std::string::npos);
  }
}

TEST_F(CvarConfig, FailedReplaceKeepsTheOldFile) {
  // The target is a non-empty folder: the rename fails after the temporary
  // file was written.
  auto target = dir_ / "cfg.toml";
  fs::create_directories(target / "inner");
  qel::cvar::SetFlagByName("cfg_int", "9");
  qel::test::LogCapture capture;
  qel::cvar::SaveConfig(target.string());
  EXPECT_EQ(capture.Count(spdlog::level::err, "SaveConfig: failed to replace"), 1);
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // A parent that cannot be created (a file stands in its way).
  auto blocked = dir_.WriteFile("blocker", "x") / "sub" / "cfg.toml";
  capture.Clear();
  qel::cvar::SaveConfig(blocked.string());
  EXPECT_EQ(capture.Count(spdlog::level::err, "SaveConfig: failed to create"), 1);
}

TEST_F(CvarConfig, SerializeToTomlIsDisplayText) {
  qel::cvar::SetFlagByName("cfg_text", "a\"b");
  qel::cvar::SetFlagByName("cfg_int", "3");
  EXPECT_EQ(qel::cvar::SerializeToTOML("TestCfg"), "cfg_int = 3\ncfg_text = \"a\"b\"\n");
}

TEST_F(CvarConfig, TextKeysAreReadFromTheTopLevelOnly) {
  auto path = dir_.WriteFile("keys.toml",
                             "name = \"text\"\n"
                             "count = 5\n"
                             "[table]\nnested = \"inside\"\n");
  const auto keys = qel::cvar::ReadConfigTextKeys(path.string(), {"name", "count", "nested", "x"});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at("name"), "text");
  EXPECT_EQ(keys.at("count"), std::nullopt);  // present, not a text

  struct Case {
    const char* name;
    fs::path path;
  } without_keys[] = {
      {"missing", dir_ / "missing.toml"},
      {"malformed", dir_.WriteFile("bad.toml", "name = \"text\"\n[[[")},
      {"a folder", dir_.path()},
  };
  for (const Case& c : without_keys) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(qel::cvar::ReadConfigTextKeys(c.path.string(), {"name"}).empty());
  }
}

}  // namespace
