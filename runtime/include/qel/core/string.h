#pragma once

// Byte-wise trimming and C-string helpers. None of these inspect the
// encoding; the code-point functions are in qel/core/utf8.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::string {

// The whitespace set the guest path translation trims: space, tab, CR, LF.
inline constexpr std::string_view kWhitespace = " \t\r\n";

// Each byte of `set` counts on its own. A text that is empty or made only of
// bytes of the set yields an empty result (a view with a null data pointer);
// otherwise the result views `text`.
std::string_view trim_left(std::string_view text, std::string_view set);
std::string_view trim_right(std::string_view text, std::string_view set);
std::string_view trim(std::string_view text, std::string_view set);
std::string trim_string(std::string_view text, std::string_view set);

// Case-insensitive comparison of NUL-terminated strings, folding ASCII only
// (the C locale): < 0, 0 or > 0 as the first differing folded byte orders.
int compare_case(const char* left, const char* right);
// The same over at most `count` bytes.
int compare_case_n(const char* left, const char* right, std::size_t count);
// A copy from the C allocator; the caller frees it with free(). Null when the
// allocation fails.
char* duplicate(const char* text);
// Bounded copy: does nothing when dest_size is 0. Copies the source up to its
// NUL, or at most src_length bytes when src_length is not 0, truncated to
// dest_size - 1 bytes; the destination is always terminated.
void qel_strcpy(char* dest, std::size_t dest_size, const char* src, std::size_t src_length = 0);

}  // namespace qel::string
