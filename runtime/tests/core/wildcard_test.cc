/*
 * Exercises mask matching and parent-folder creation. A mask goes in through SetRule, which breaks
 * it into rules made of text and anchor flags, and Match then tests names against those rules. One
 * table checks which names match and a second checks the rules themselves, so a failure shows
 * whether splitting or matching changed. The folder tests run CreateParentFolder on real temporary
 * folders, and one of them changes the working directory for a while.
 */
#include "qel/core/wildcard.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/core/parent_folder.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::filesystem::WildcardEngine;
using qel::filesystem::WildcardFlags;

TEST(Wildcard, MasksMatchAsTheConsoleDoes) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> matches;
    std::vector<std::string_view> rejects;
  } cases[] = {
      {"*", {"", "a", "default.xex", "DIR"}, {}},
      {"", {"", "anything"}, {}},
      {"abc", {"abc", "ABC", "aBc"}, {"abcd", "xabc", "ab", ""}},
      {"abc*", {"abc", "abcdef", "ABCx"}, {"xabc", "ab"}},
      {"*abc", {"abc", "xxabc", "XXABC", "abcabc", "abcxabc"}, {"abcx", "ab", "abca"}},
      {"a*c", {"ac", "abc", "abbbc", "acc", "abcbc"}, {"a", "ab", "ca", "acx"}},
      {"*.*", {"file.txt", "a.", ".x", "."}, {"readme", ""}},
      {"a?c", {"abc", "abxc", "aXc"}, {"ac", "bbc"}},
      {"a?", {"ab", "abc"}, {"a", "ba"}},
      {"??", {"ab", "abc", "\xC3\xA4"}, {"a", ""}},
      {"*.XEX", {"default.xex", "DEFAULT.XEX", "a.xex.xex"}, {"default.xexp", "xex"}},
      {"default.xex", {"default.xex", "Default.Xex"}, {"default.xex2", "mydefault.xex"}},
      {"*a*b*", {"ab", "xaxbx", "ba_b"}, {"ba", "aa"}},
      {"\xC3\x84*", {"\xC3\x84x"}, {"\xC3\xA4x"}},  // only A-Z fold
  };
  for (const Case& c : cases) {
    // PrintToString puts quotes around the mask, so the empty one is still visible in a failure
    // message.
    SCOPED_TRACE("pattern " + testing::PrintToString(std::string(c.pattern)));
    WildcardEngine engine;
    engine.SetRule(c.pattern);
    for (std::string_view name : c.matches) {
      EXPECT_TRUE(engine.Match(name)) << "should match " << name;
    }
    for (std::string_view name : c.rejects) {
      EXPECT_FALSE(engine.Match(name)) << "should not match " << name;
    }
  }
}

TEST(Wildcard, PatternsBecomeRules) {
  struct Rule {
    std::string_view text;
    std::uint8_t flags;
  };
  struct Case {
    std::string_view pattern;
    std::vector<Rule> rules;
  } cases[] = {
      {"*", {}},
      {"ABC", {{"abc", 3}}},
      {"abc*", {{"abc", 1}}},
      {"*abc", {{"abc", 2}}},
      {"a*b*c", {{"a", 1}, {"b", 0}, {"c", 2}}},
      {"a??b", {{"a", 1}, {"??", 4}, {"b", 2}}},
      {"??", {{"??", 4}}},
      {"*.*", {{".", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    WildcardEngine engine;
    engine.SetRule(c.pattern);
    // Must be fatal, because the loop below indexes the engine's rules by the expected count.
    ASSERT_EQ(engine.rules().size(), c.rules.size());
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      EXPECT_EQ(engine.rules()[i].match(), c.rules[i].text);
      EXPECT_EQ(engine.rules()[i].flags().bits, c.rules[i].flags);
    }
  }
  EXPECT_EQ(WildcardFlags::FIRST.bits, 1);
  EXPECT_EQ(WildcardFlags::LAST.bits, 2);
  EXPECT_EQ(WildcardFlags::ANY.bits, 4);
  EXPECT_EQ(WildcardFlags::FIRST_AND_LAST.bits, 3);
  EXPECT_TRUE(WildcardFlags(true, true, false).anchored_end());
  EXPECT_EQ(WildcardFlags().bits, 0);
}

TEST(Wildcard, SetRuleReplacesThePreviousMask) {
  WildcardEngine engine;
  EXPECT_TRUE(engine.Match("anything"));  // no mask yet
  engine.SetRule("*.bin");
  EXPECT_TRUE(engine.Match("a.bin"));
  EXPECT_FALSE(engine.Match("a.xex"));
  // If the new rules were added to the old ones, "a.xex" would still have to satisfy "*.bin".
  engine.SetRule("*.xex");
  EXPECT_FALSE(engine.Match("a.bin"));
  EXPECT_TRUE(engine.Match("a.xex"));
}

// \xC3 announces a two-byte character but a dot follows, and \xFF cannot occur in UTF-8 at all.
// Both the name and the mask are decoded, so either call can throw.
TEST(Wildcard, MalformedUtf8Throws) {
  WildcardEngine engine;
  engine.SetRule("*.bin");
  EXPECT_THROW(engine.Match("a\xC3.bin"), utf8::exception);
  EXPECT_THROW(engine.SetRule("\xFF*"), utf8::exception);
}

TEST(CreateParentFolder, CreatesMissingFoldersOnly) {
  qel::test::TempDir temp;
  std::filesystem::path cwd = std::filesystem::current_path();
  // The relative paths below resolve against the working directory, which the whole process
  // shares. Only non-fatal checks may stand before the restore, since an ASSERT would return early
  // and leave later tests in this folder.
  std::filesystem::current_path(temp.path());
  EXPECT_TRUE(qel::filesystem::CreateParentFolder("x.log"));  // no parent
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  EXPECT_TRUE(qel::filesystem::CreateParentFolder("logs/x.log"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "logs"));
  std::filesystem::current_path(cwd);

  EXPECT_TRUE(qel::filesystem::CreateParentFolder(temp / "a" / "b" / "c" / "file.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(temp / "a" / "b" / "c"));
  EXPECT_FALSE(std::filesystem::exists(temp / "a" / "b" / "c" / "file.bin"));
  // Existing folders count as success, although std::filesystem::create_directories itself returns
  // false when it creates nothing.
  EXPECT_TRUE(qel::filesystem::CreateParentFolder(temp / "a" / "b" / "c" / "file.bin"));
}

TEST(CreateParentFolder, CreationFailureThrowsTheFileSystemError) {
  qel::test::TempDir temp;
  std::filesystem::path blocker = temp.WriteFile("blocker", "a file, not a folder");
  try {
    qel::filesystem::CreateParentFolder(blocker / "sub" / "x.log");
    FAIL() << "expected a filesystem_error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_NE(std::string(error.what()).find("create_directories"), std::string::npos)
        << error.what();
    // The error names the folder that could not be created, not the file path passed in.
    EXPECT_EQ(error.path1(), blocker / "sub");
  }
}

}  // namespace
