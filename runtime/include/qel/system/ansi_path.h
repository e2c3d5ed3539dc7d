#pragma once

// The guest's counted 8-bit strings as host path text, for the file and
// object-manager exports.

#include <string>

namespace qel::kernel {
struct X_ANSI_STRING;
}  // namespace qel::kernel

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::system::util {

// The `length` bytes at the string's buffer, with spaces, tabs, carriage
// returns and line feeds trimmed from both ends; empty for a null string or a
// length of 0. `maximum_length` is not consulted.
std::string TranslateAnsiPath(const memory::Memory* memory, const kernel::X_ANSI_STRING* string);

}  // namespace qel::system::util
