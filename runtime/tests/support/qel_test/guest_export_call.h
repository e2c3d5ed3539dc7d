#pragma once

// Calling kernel exports over the runtime's real guest memory, as translated
// code calls them: through the shim registered under "__imp__<Export>", the
// first eight arguments in r3 to r10 and the rest in the caller's stack
// slots (the ninth at r1 + 0x54, the tenth at r1 + 0x5C), with a stack block
// of its own from the system heap for the call.

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::test {

// The low 32 bits of r3 after the call. A test failure, and 0xFFFFFFFF,
// when no shim is registered under the name or the stack cannot be made.
std::uint32_t CallGuestExport(memory::Memory& memory, std::string_view export_name,
                              std::initializer_list<std::uint64_t> args);

}  // namespace qel::test
