#pragma once

// Reading the console's counted wide strings (X_UNICODE_STRING) out of guest
// memory, for the kernel exports that take them.

#include <string>

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::kernel {
struct X_UNICODE_STRING;
}  // namespace qel::kernel

namespace qel::system::util {

// The text of a counted wide string: length / 2 units (an odd byte is
// dropped) read big-endian from its buffer, in host byte order. A zero unit
// inside that range is kept; the buffer size is not consulted. Empty when
// `unicode_string` (a host pointer into guest memory) is null or its length
// is 0. The buffer address goes through the heap that holds it, with that
// heap's host address offset (none when no heap holds it). Any thread; reads
// only.
std::u16string TranslateUnicodeString(const memory::Memory* memory,
                                      const kernel::X_UNICODE_STRING* unicode_string);

}  // namespace qel::system::util
