#pragma once

// Path text helpers shared by the portable and the host file-system code.

#include <string>
#include <string_view>

namespace qel::filesystem::internal {

// The text up to the last separator, trailing separators removed, never
// shorter than the root ("/a/b" -> "/a", "/a" -> "/"); empty when there is
// no separator.
std::string ParentText(std::string_view path);
// The text after the last separator.
std::string NameText(std::string_view path);

}  // namespace qel::filesystem::internal
