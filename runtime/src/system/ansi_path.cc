/*
 * Turns a counted guest string that holds a path into a host string without surrounding blanks, or
 * an empty one for null or zero length.
 */
#include "qel/system/ansi_path.h"

#include <string_view>

#include "qel/core/string.h"
#include "qel/memory/xmemory.h"
#include "qel/system/guest_strings.h"

namespace qel::system::util {

std::string TranslateAnsiPath(const memory::Memory* memory, const kernel::X_ANSI_STRING* string) {
  if (!string || string->length == 0) return {};
  const std::uint16_t length = string->length;
  const char* text = memory->TranslateVirtual<const char*>(string->buffer);
  // The length bounds the text, so no terminator is needed.
  return string::trim_string(std::string_view(text, length), " \t\r\n");
}

}  // namespace qel::system::util
