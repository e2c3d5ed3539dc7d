#pragma once

// Guest and runtime-relative paths as UTF-8 text, taken apart by code point.
//
// Every function except utf8_split_path takes the separator to produce (and,
// for the last-component functions and joining, the only one to recognise):
// the guest side passes kGuestPathSeparator (backslash), host-side callers
// kHostPathSeparator ('/'). Splitting and separator fixing treat both '/' and
// backslash as separators. A component ending in ':' is a device or drive name
// ("game:", "d:"): ".." after it does not remove it, and the base path of a
// path directly under it keeps its separator ("game:\file" -> "game:\").
//
// Malformed UTF-8 raises the UTF-8 library's exception (see qel/core/utf8.h);
// so does an invalid separator code point when it has to be written. Nothing
// else fails. Reentrant; no shared state.

#include <string>
#include <string_view>
#include <vector>

namespace qel::string {

inline constexpr char32_t kGuestPathSeparator = U'\\';
inline constexpr char32_t kHostPathSeparator = U'/';

// The path split at every '/' and backslash, empty pieces dropped.
std::vector<std::string_view> utf8_split_path(std::string_view path);

// left + separator + right; the separator is left out when `left` already
// ends with it. The start of `right` is not inspected ("a" + "/b" -> "a//b").
// An empty side gives the other side.
std::string utf8_join_paths(std::string_view left, std::string_view right, char32_t separator);
// Folds the two-part form over the parts; no parts give an empty text.
std::string utf8_join_paths(const std::vector<std::string>& parts, char32_t separator);
std::string utf8_join_paths(const std::vector<std::string_view>& parts, char32_t separator);

// Every run of '/' and backslash becomes one `separator` (leading and trailing
// runs too).
std::string utf8_fix_path_separators(std::string_view path, char32_t separator);

// The last component, trailing separators ignored ("a/b/c/" -> "c").
std::string utf8_find_name_from_path(std::string_view path, char32_t separator);
// The last component without its extension; a leading '.' is not one
// ("dir/.profile" -> ".profile", "file.tar.gz" -> "file.tar").
std::string utf8_find_base_name_from_path(std::string_view path, char32_t separator);
// The path without its last component and the separators before it; empty
// when there is no separator before the last component or only separators.
std::string utf8_find_base_path(std::string_view path, char32_t separator);
// "." and ".." resolved, one separator between components, no trailing
// separator; a leading `separator` is kept. A ".." with nothing removable
// before it is dropped.
std::string utf8_canonicalize_path(std::string_view path, char32_t separator);

}  // namespace qel::string
