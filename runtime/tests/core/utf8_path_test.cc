/*
 * Checks the UTF-8 path functions with tables of inputs and expected results: splitting, joining,
 * merging separators, taking names and parents, and resolving dots. Most tables are written once
 * with '/' and go through CheckBothSeparators, which runs each row as it stands and then mirrored
 * by Swap, so both separators must follow the same rules. Splitting takes no separator argument
 * and is checked directly, and the pair join mirrors its own rows. The last test checks that
 * malformed text and an invalid separator throw instead of giving a result.
 */
#include "qel/core/utf8_path.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace qs = qel::string;
using qs::kGuestPathSeparator;
using qs::kHostPathSeparator;

// The cases are written with '/' as the separator; with backslash as the
// separator the same results hold once the two characters trade places.
std::string Swap(std::string_view text) {
  // Works byte by byte, which is sound for UTF-8 because bytes of a multi-byte character are never
  // equal to '/' or backslash. Swapping twice gives the original text back.
  std::string swapped(text);
  for (char& c : swapped) {
    if (c == '/') {
      c = '\\';
    } else if (c == '\\') {
      c = '/';
    }
  }
  return swapped;
}

// Both members are views that own nothing. The tables fill them from string literals, which live
// as long as the program.
struct PathCase {
  std::string_view input;
  std::string_view expected;
};

// Runs `function` over the cases with '/' and again, mirrored, with backslash.
template <typename Function>
void CheckBothSeparators(const std::vector<PathCase>& cases, Function function) {
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(function(c.input, kHostPathSeparator), c.expected);
    // The expected text is mirrored too, since a result may contain the other separator: "a/b\c"
    // giving "b\c" becomes "a\b/c" giving "b/c".
    EXPECT_EQ(function(Swap(c.input), kGuestPathSeparator), Swap(c.expected));
  }
}

// Leading, trailing and repeated separators yield no empty parts, so a path made only of
// separators gives an empty list, just like an empty path.
TEST(PathSplit, SplitsAtBothSeparatorsDroppingEmptyPieces) {
  struct Case {
    std::string_view path;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"game:\\data/sub\\\\file.bin", {"game:", "data", "sub", "file.bin"}},
      {"/a//b/", {"a", "b"}},
      {"", {}},
      {"\\/", {}},
      {"name", {"name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(qs::utf8_split_path(c.path), c.parts);
  }
}

// A separator is added only if both sides have text and the left one does not already end with it.
TEST(PathJoin, AddsTheGivenSeparatorOnlyWhenMissing) {
  struct Case {
    std::string_view left, right, expected;
  } cases[] = {
      {"game:", "data", "game:/data"},
      {"a/", "b", "a/b"},
      {"a", "/b", "a//b"},  // the start of the right part is not inspected
      {"", "b", "b"},
      {"a", "", "a"},
      {"", "", ""},
      {"a\\", "b", "a\\/b"},  // only the given separator counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " + " + std::string(c.right));
    EXPECT_EQ(qs::utf8_join_paths(c.left, c.right, kHostPathSeparator), c.expected);
    // Mirrored run: "a/" joined to "b" with a backslash gives "a/\b", because the '/' is then the
    // separator that does not count.
    EXPECT_EQ(qs::utf8_join_paths(Swap(c.left), Swap(c.right), kGuestPathSeparator),
              Swap(c.expected));
  }
}

// The list is joined from left to right, so "data\" already supplies the separator before "x.bin"
// and none is doubled. An empty list gives an empty string, and a single part comes back
// unchanged.
TEST(PathJoin, VectorFormsFoldThePairForm) {
  std::vector<std::string> owned = {"game:", "data\\", "x.bin"};
  EXPECT_EQ(qs::utf8_join_paths(owned, kGuestPathSeparator), "game:\\data\\x.bin");
  std::vector<std::string_view> views = {"usr", "share", "sorvane"};
  EXPECT_EQ(qs::utf8_join_paths(views, kHostPathSeparator), "usr/share/sorvane");
  EXPECT_EQ(qs::utf8_join_paths(std::vector<std::string>{}, kHostPathSeparator), "");
  EXPECT_EQ(qs::utf8_join_paths(std::vector<std::string>{"one"}, kHostPathSeparator), "one");
  // A multi-byte separator is encoded as UTF-8.
  EXPECT_EQ(qs::utf8_join_paths("a", "b", U'\u2192'), "a\u2192b");
}

// A mixed run counts as one run, so "\/\" becomes a single "/". Separators at the start or end are
// merged but not removed.
TEST(PathSeparators, RunsOfEitherSeparatorBecomeOne) {
  CheckBothSeparators(
      {
          {"a//b\\\\c/", "a/b/c/"},
          {"/a", "/a"},
          {"abc", "abc"},
          {"", ""},
          {"\\/\\", "/"},
          {"a/\\b", "a/b"},
      },
      [](std::string_view path, char32_t sep) { return qs::utf8_fix_path_separators(path, sep); });
  // A lone separator of the other kind is converted as well, not just runs of several.
  EXPECT_EQ(qs::utf8_fix_path_separators("a/b", kGuestPathSeparator), "a\\b");
  EXPECT_EQ(qs::utf8_fix_path_separators("game:\\x/y", kHostPathSeparator), "game:/x/y");
}

// Separators at the end are skipped before the name is taken, so "a/b/c/" gives "c", and a path of
// separators alone has no name.
TEST(PathName, LastComponentRecognisesOnlyTheGivenSeparator) {
  CheckBothSeparators(
      {
          {"a/b/c/", "c"},
          {"abc", "abc"},
          {"///", ""},
          {"", ""},
          {"a/b\\c", "b\\c"},
          {"/x", "x"},
          {"dir/\xC3\xA4.txt", "\xC3\xA4.txt"},
      },
      [](std::string_view path, char32_t sep) { return qs::utf8_find_name_from_path(path, sep); });
}

// Only the last dot starts the extension, so "file.tar.gz" keeps "file.tar". A dot at the start of
// the name does not count, and neither does one in a directory name, as in "a.b/c".
TEST(PathName, BaseNameDropsTheExtension) {
  CheckBothSeparators(
      {
          {"dir/file.tar.gz", "file.tar"},
          {"dir/.profile", ".profile"},
          {"dir/file.", "file"},
          {"dir/file", "file"},
          {"game:/default.xex", "default"},
          {"a.b/c", "c"},
          {"///", ""},
      },
      [](std::string_view path, char32_t sep) {
        return qs::utf8_find_base_name_from_path(path, sep);
      });
}

// The separators around the removed component go with it: "a/b//c/" gives "a/b". Right after a
// device name the separator stays, so "game:/file" gives "game:/", whereas "/abc" gives an empty
// string.
TEST(PathBase, PathWithoutItsLastComponent) {
  CheckBothSeparators(
      {
          {"a/b/c", "a/b"},
          {"a/b//c/", "a/b"},
          {"game:/file", "game:/"},
          {"game:/dir/file", "game:/dir"},
          {"abc", ""},
          {"/abc", ""},
          {"", ""},
          {"///", ""},
          {"a\\b/c", "a\\b"},
      },
      [](std::string_view path, char32_t sep) { return qs::utf8_find_base_path(path, sep); });
}

// In "a/./b/../c" the "." is dropped and ".." cancels "b", leaving "a/c". A ".." with nothing left
// to cancel is dropped, so the result never climbs above the root or device name:
// "game:/a/../../x" gives "game:/x". A trailing separator is removed unless it is the whole
// result.
TEST(PathCanonical, ResolvesDotsAndKeepsDeviceNames) {
  CheckBothSeparators(
      {
          {"a/./b/../c", "a/c"},
          {"../../a", "a"},
          {"game:/../x", "game:/x"},
          {"game:/a/../../x", "game:/x"},
          {"/a/b/", "/a/b"},
          {"/", "/"},
          {"", ""},
          {".", ""},
          {"a//b\\c", "a/b/c"},
          {"\\a", "a"},  // only the given separator is noted at the start
          {"/a/../..", "/"},
      },
      [](std::string_view path, char32_t sep) { return qs::utf8_canonicalize_path(path, sep); });
  EXPECT_EQ(qs::utf8_canonicalize_path("game:\\..\\x", kGuestPathSeparator), "game:\\x");
  EXPECT_EQ(qs::utf8_canonicalize_path("\\Device\\Harddisk0\\.\\Partition1\\", kGuestPathSeparator),
            "\\Device\\Harddisk0\\Partition1");
}

TEST(PathErrors, MalformedUtf8Throws) {
  // 0xC3 announces a two-byte character, but the text ends before its second byte.
  std::string_view bad = "dir/\xC3";
  EXPECT_THROW(qs::utf8_canonicalize_path(bad, kHostPathSeparator), utf8::exception);
  EXPECT_THROW(qs::utf8_find_name_from_path(bad, kHostPathSeparator), utf8::exception);
  EXPECT_THROW(qs::utf8_find_base_path(bad, kHostPathSeparator), utf8::exception);
  EXPECT_THROW(qs::utf8_fix_path_separators(bad, kHostPathSeparator), utf8::exception);
  // 0xFF cannot occur in UTF-8 at all, so joining has to check its parts as well.
  EXPECT_THROW(qs::utf8_join_paths("a\xFF", "b", kHostPathSeparator), utf8::exception);
  // 0xD800 is a surrogate, which has no valid UTF-8 encoding, so here the separator itself is
  // refused although both parts are valid.
  EXPECT_THROW(qs::utf8_join_paths("a", "b", char32_t{0xD800}), utf8::invalid_code_point);
}

}  // namespace
