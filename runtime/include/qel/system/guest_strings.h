#pragma once

// The guest's counted strings, as the kernel exports and the guest path
// helpers read and write them in guest memory. Every field is big-endian;
// the layouts are the console's and pinned below.
//
// A record does not own its text: `buffer` is the guest address of bytes (or
// UTF-16 units) that live elsewhere in guest memory, and only the exports that
// say so allocate or free it.

#include <cstddef>
#include <cstdint>

#include "qel/core/endian_store.h"

namespace qel::kernel {

// Counted 8-bit text.
struct X_ANSI_STRING {
  endian_store<std::uint16_t> length;          // bytes of text, no terminator counted
  endian_store<std::uint16_t> maximum_length;  // capacity of the buffer in bytes
  endian_store<std::uint32_t> buffer;          // guest address of the text
};
static_assert(sizeof(X_ANSI_STRING) == 8);
static_assert(offsetof(X_ANSI_STRING, length) == 0);
static_assert(offsetof(X_ANSI_STRING, maximum_length) == 2);
static_assert(offsetof(X_ANSI_STRING, buffer) == 4);

// Counted UTF-16 text in big-endian code units; both lengths count bytes.
struct X_UNICODE_STRING {
  endian_store<std::uint16_t> length;
  endian_store<std::uint16_t> maximum_length;
  endian_store<std::uint32_t> buffer;
};
static_assert(sizeof(X_UNICODE_STRING) == 8);
static_assert(offsetof(X_UNICODE_STRING, length) == 0);
static_assert(offsetof(X_UNICODE_STRING, maximum_length) == 2);
static_assert(offsetof(X_UNICODE_STRING, buffer) == 4);

}  // namespace qel::kernel
