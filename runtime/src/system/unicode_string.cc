/*
 * Turns a counted string in guest memory into a host UTF-16 string, one big-endian unit at a time;
 * a null descriptor or a zero length gives an empty string.
 */
#include "qel/system/unicode_string.h"

#include <cstdint>

#include "qel/core/byte_order.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_strings.h"

namespace qel::system::util {

std::u16string TranslateUnicodeString(const memory::Memory* memory,
                                      const kernel::X_UNICODE_STRING* unicode_string) {
  if (!unicode_string) {
    return {};
  }
  const std::uint16_t length = unicode_string->length;
  if (length == 0) {
    return {};
  }
  const std::uint32_t buffer = unicode_string->buffer;
  const memory::BaseHeap* heap = memory->LookupHeap(buffer);
  const std::uint8_t* units =
      memory->virtual_membase() + buffer + (heap ? heap->host_address_offset() : 0);
  // The length counts bytes, so 7 gives 3 units and the odd last byte is dropped.
  std::u16string text(length / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(LoadBigEndian<std::uint16_t>(units + 2 * i));
  }
  return text;
}

}  // namespace qel::system::util
