#pragma once

// Reading the configuration file, for the settings loader and the log-level
// reader alike.
//
// toml++ 3.3 follows dotted keys ("a.b.c") recursively with no bound of its
// own: a file of a few hundred KiB of "a.a.a..." exhausts the stack while it
// parses. A file with more dots outside its strings and comments than any
// settings file needs is therefore refused before the parser sees it, with
// the same exception a malformed file raises.

#include <cstddef>
#include <filesystem>
#include <string>

#include <toml++/toml.h>

namespace qel::internal {

// Dots outside strings and comments: key separators, the points of numbers
// and times.
inline constexpr std::size_t kMaxConfigDots = 1024;

// Like toml::parse_file, but raises nothing else than toml::parse_error: for
// a path that is no regular file (a folder, a pipe), a file that cannot be
// read, is malformed, or holds more than kMaxConfigDots dots.
toml::table ParseTomlFile(const std::filesystem::path& path);

// The parse error as one line: "line L, column C: " (when the error has a
// position) and toml++'s description, whose trailing newline goes and whose
// inner line breaks become blanks.
std::string DescribeParseError(const toml::parse_error& error);

}  // namespace qel::internal
