#pragma once

// The guest's printf format engine, behind the kernel's printf family and
// debug prints.
//
// format_core reads a format string from guest memory, fetches the guest's
// arguments and writes the text into a host-side sink. It reproduces the
// console C runtime: the grammar of C's printf with the extensions "I32",
// "I64", "w", "S" and "C", a 32-bit `long`, big-endian guest data and one
// 8-byte slot per argument.
//
// Two policies:
// - the sink, which also owns the cursor into the format string: narrow text
//   (StringFormatData), wide text (WideStringFormatData) or a wide count
//   that stores nothing (WideCountFormatData);
// - the argument source: the calling guest thread's registers and stack
//   (StackArgList) or the slots of a guest va_list (ArrayArgList).
//
// Guest pointers met on the way (strings, count targets) are used unchecked,
// as the console does. The engine keeps no shared state: any number of guest
// threads may format at once, each with its own sink and source.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qel/core/byte_order.h"
#include "qel/memory/address_layout.h"
#include "qel/system/ppc_context.h"

namespace qel::system::format {

// ---- argument sources: one 64-bit value per request, then the next slot ----

// Variadic arguments that follow fixed ones in a guest call. Slot n < 8 is
// the whole register r(3 + n); slot n >= 8 is the big-endian 64-bit value in
// the caller's parameter area at r1 + 0x50 + 8 * (n - 8), where the export
// templates read the same argument (a 32-bit one in the slot's low word at
// +4, so the ninth argument's word is at r1 + 0x54).
struct StackArgList {
  PPCContext* context;
  std::uint8_t* membase;
  std::int32_t index;  // next slot; the caller starts it at the first variadic one

  std::uint64_t get64();
};

// The slots of a guest va_list: 8 bytes each, big-endian, from its address.
struct ArrayArgList {
  std::uint8_t* membase;
  std::uint32_t va_list_address;
  std::int32_t index = 0;

  std::uint64_t get64() {
    const std::uint32_t slot = va_list_address + 8u * static_cast<std::uint32_t>(index++);
    return LoadBigEndian<std::uint64_t>(TranslateGuestAddress(membase, slot));
  }
};

// ---- sinks: the format cursor and the output ----

// What a conversion produces: narrow bytes, wide units stored big-endian in
// guest memory, or wide units in host order.
enum class TextKind { kNarrow, kGuestWide, kHostWide };

// Narrow format (bytes) and narrow output.
struct StringFormatData {
  const std::uint8_t* format;
  std::string output;

  // The next format character; the cursor never passes the terminator.
  std::uint16_t get() {
    const std::uint8_t c = *format;
    if (c != 0) {
      ++format;
    }
    return c;
  }
  // The character `ahead` places past the cursor (only called when every
  // character before it is non-zero).
  std::uint16_t peek(std::size_t ahead) const { return format[ahead]; }
  void put(std::uint16_t c) { output.push_back(static_cast<char>(c)); }
  // False when a wide unit does not fit a byte.
  bool put_text(TextKind kind, const void* text, std::size_t length);
};

// Wide format (big-endian units in guest memory) and host-order wide output.
struct WideStringFormatData {
  const std::uint8_t* format;
  std::u16string output;

  std::uint16_t get() {
    const std::uint16_t c = LoadBigEndian<std::uint16_t>(format);
    if (c != 0) {
      format += 2;
    }
    return c;
  }
  std::uint16_t peek(std::size_t ahead) const {
    return LoadBigEndian<std::uint16_t>(format + 2 * ahead);
  }
  void put(std::uint16_t c) { output.push_back(static_cast<char16_t>(c)); }
  bool put_text(TextKind kind, const void* text, std::size_t length);
};

// Wide format; counts the units the text would take and stores nothing.
struct WideCountFormatData {
  const std::uint8_t* format;
  std::int32_t count = 0;

  std::uint16_t get() {
    const std::uint16_t c = LoadBigEndian<std::uint16_t>(format);
    if (c != 0) {
      format += 2;
    }
    return c;
  }
  std::uint16_t peek(std::size_t ahead) const {
    return LoadBigEndian<std::uint16_t>(format + 2 * ahead);
  }
  void put(std::uint16_t) { ++count; }
  bool put_text(TextKind, const void*, std::size_t length) {
    count += static_cast<std::int32_t>(length);
    return true;
  }
};

// ---- the engine ----

// Flags of one conversion directive.
enum FormatFlag : std::uint32_t {
  kFlagLeft = 1u << 0,               // '-'
  kFlagZero = 1u << 1,               // '0'
  kFlagPlus = 1u << 2,               // '+'
  kFlagSpace = 1u << 3,              // ' '
  kFlagAlternate = 1u << 4,          // '#'
  kFlagShort = 1u << 5,              // 'h'
  kFlagLong = 1u << 6,               // 'l'
  kFlag64 = 1u << 7,                 // "ll", "I64"
  kFlagWide = 1u << 8,               // 'w'
  kFlagSigned = 1u << 9,             // signed and floating-point conversions
  kFlagNegative = 1u << 10,          // a signed value below zero
  kFlagLeadingOctalZero = 1u << 11,  // 'o' with '#'
  kFlagSwapped = 1u << 12,           // 'S', 'C'
};

// The most characters one call produces. The engine builds the whole text in
// host memory before a caller copies it into the guest, so a width or
// precision near 2^31 would take gigabytes; no console text comes near this
// (the console has 512 MiB of memory), and the call fails instead.
inline constexpr std::uint32_t kMaxFormatOutput = 0x1000000;

// The text of one floating-point conversion ('a', 'A', 'e', 'E', 'f', 'g',
// 'G') of a non-negative value (or NaN, or negative zero), as the C library
// writes it: precision below 0 means 6, and 0 with 'g' means 1. Any
// precision is honoured; beyond the digits a double can have, the further
// digits are zeros and are added as such.
std::string format_double(double value, std::int32_t precision, std::uint16_t letter,
                          std::uint32_t flags);

namespace internal {

// Whether a floating-point conversion keeps every digit its precision asks
// for ('e', 'E', 'f', and 'g', 'G' with '#'), so that its text is at least
// that long; plain 'g' drops trailing zeros and 'a' ignores the precision.
inline bool KeepsEveryDigit(std::uint16_t letter, std::uint32_t flags) {
  if (letter == 'e' || letter == 'E' || letter == 'f') {
    return true;
  }
  return (letter == 'g' || letter == 'G') && (flags & kFlagAlternate);
}

// Integer conversions build their digits backwards from the end of a buffer
// with room for 512 digits, a leading octal zero and a terminator.
inline constexpr std::int32_t kMaxIntegerPrecision = 512;
inline constexpr std::size_t kDigitBufferSize = kMaxIntegerPrecision + 8;

// The state of one conversion directive, fresh at each '%'.
struct Directive {
  std::uint32_t flags = 0;
  std::int32_t width = 0;
  std::int32_t precision = -1;  // -1: none given
  char prefix[2] = {};
  std::uint32_t prefix_length = 0;
};

struct Text {
  TextKind kind = TextKind::kNarrow;
  const void* data = nullptr;
  std::size_t length = 0;
};

// Digits of an integer conversion ('d', 'i', 'u', 'o', 'x', 'X', 'p') of the
// argument into the end of `buffer`; sets the sign, the prefix and flags.
Text FormatInteger(Directive& directive, std::uint16_t conversion, std::uint64_t argument,
                   char (&buffer)[kDigitBufferSize]);

// The string of an 's' or 'S' conversion: "(null)" for address 0.
Text FormatString(std::uint8_t* membase, const Directive& directive, bool wide,
                  std::uint32_t address);

// Whether a string or character conversion is wide.
inline bool IsWideText(std::uint32_t flags, bool wide_default) {
  if (flags & (kFlagLong | kFlagWide)) {
    return true;
  }
  if (flags & kFlagShort) {
    return false;
  }
  return ((flags & kFlagSwapped) != 0) != wide_default;
}

inline bool IsDigit(std::uint16_t c) { return c >= '0' && c <= '9'; }

// width * 10 + digit, wrapping in 32 bits as the console's int does.
inline std::int32_t AppendDigit(std::int32_t value, std::uint16_t digit) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) * 10u + (digit - '0'));
}

// Pads, prefixes and produces one conversion's text; false when the sink
// refuses the text or the call's text would grow past kMaxFormatOutput.
template <typename Data>
bool Emit(Data& data, Directive& directive, const Text& text, std::uint32_t& produced) {
  if (directive.flags & kFlagSigned) {
    if (directive.flags & kFlagNegative) {
      directive.prefix[0] = '-';
      directive.prefix_length = 1;
    } else if (directive.flags & kFlagPlus) {
      directive.prefix[0] = '+';
      directive.prefix_length = 1;
    } else if (directive.flags & kFlagSpace) {
      directive.prefix[0] = ' ';
      directive.prefix_length = 1;
    }
  }
  // 64-bit: a width of -2147483648 stays negative and pads nothing.
  const std::int64_t pad = std::int64_t{directive.width} -
                           static_cast<std::int64_t>(directive.prefix_length + text.length);
  const std::uint64_t length = std::uint64_t{directive.prefix_length} + text.length +
                               static_cast<std::uint64_t>(pad > 0 ? pad : 0);
  if (length > kMaxFormatOutput - produced) {
    return false;
  }
  const bool left = directive.flags & kFlagLeft;
  const bool zero = (directive.flags & kFlagZero) && !left;
  auto repeat = [&](std::uint16_t c) {
    for (std::int64_t i = 0; i < pad; ++i) {
      data.put(c);
      ++produced;
    }
  };
  if (!left && !zero) {
    repeat(' ');
  }
  for (std::uint32_t i = 0; i < directive.prefix_length; ++i) {
    data.put(static_cast<std::uint8_t>(directive.prefix[i]));
    ++produced;
  }
  if (zero) {
    repeat('0');
  }
  if (!data.put_text(text.kind, text.data, text.length)) {
    return false;
  }
  produced += static_cast<std::uint32_t>(text.length);
  if (left) {
    repeat(' ');
  }
  return true;
}

}  // namespace internal

// Formats the format string at the sink's cursor with the source's arguments
// into the sink. Returns the characters produced (bytes for the narrow sink,
// 16-bit units for the wide ones), or -1 when the format ends right after a
// '%' or inside a conversion directive, the narrow sink meets a wide
// character above 0xFF, or the text would be longer than kMaxFormatOutput;
// after a failure the sink may hold part of the text.
// `wide_default` decides what plain 's' and 'c' mean: narrow when false (the
// narrow engines), wide when true; 'S' and 'C' mean the other width.
template <typename Data, typename ArgList>
std::int32_t format_core(std::uint8_t* membase, Data& data, ArgList& args, bool wide_default) {
  using namespace internal;
  std::uint32_t produced = 0;
  char digits[kDigitBufferSize];

  for (;;) {
    std::uint16_t c = data.get();
    if (c == 0) {
      return static_cast<std::int32_t>(produced);
    }
    if (produced == kMaxFormatOutput) {
      return -1;
    }
    if (c != '%') {
      data.put(c);
      ++produced;
      continue;
    }
    c = data.get();
    if (c == 0) {
      return -1;
    }
    if (c == '%') {
      data.put('%');
      ++produced;
      continue;
    }

    Directive directive;
    // Flags.
    for (;; c = data.get()) {
      if (c == ' ') {
        directive.flags |= kFlagSpace;
      } else if (c == '#') {
        directive.flags |= kFlagAlternate;
      } else if (c == '+') {
        directive.flags |= kFlagPlus;
      } else if (c == '-') {
        directive.flags |= kFlagLeft;
      } else if (c == '0') {
        directive.flags |= kFlagZero;
      } else {
        break;
      }
    }
    // Width.
    for (;;) {
      if (c == '*') {
        const auto value = static_cast<std::int32_t>(args.get64());
        if (value < 0) {
          directive.flags |= kFlagLeft;
          directive.width = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
        } else {
          directive.width = value;
        }
        c = data.get();
        break;
      }
      if (!IsDigit(c)) {
        break;
      }
      directive.width = AppendDigit(directive.width, c);
      c = data.get();
    }
    // Precision.
    if (c == '.') {
      directive.precision = 0;
      c = data.get();
      for (;;) {
        if (c == '*') {
          const auto value = static_cast<std::int32_t>(args.get64());
          directive.precision = value < 0 ? -1 : value;
          c = data.get();
          break;
        }
        if (!IsDigit(c)) {
          break;
        }
        directive.precision = AppendDigit(directive.precision, c);
        c = data.get();
      }
    }
    // Length: one modifier; a second one arrives as an unknown conversion.
    switch (c) {
      case 'h':
        directive.flags |= kFlagShort;
        c = data.get();
        break;
      case 'l':
        if (data.peek(0) == 'l') {
          data.get();
          directive.flags |= kFlag64;
        } else {
          directive.flags |= kFlagLong;
        }
        c = data.get();
        break;
      case 'w':
        directive.flags |= kFlagWide;
        c = data.get();
        break;
      case 'L':
        c = data.get();
        break;
      case 'I':
        if (data.peek(0) == '3' && data.peek(1) == '2') {
          data.get();
          data.get();
        } else if (data.peek(0) == '6' && data.peek(1) == '4') {
          data.get();
          data.get();
          directive.flags |= kFlag64;
        }
        c = data.get();
        break;
      default:
        break;
    }

    // Conversion.
    Text text;
    std::uint16_t wide_char = 0;
    std::uint8_t narrow_char = 0;
    std::string float_text;
    switch (c) {
      case 0:
        return -1;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'p':
        text = FormatInteger(directive, c, args.get64(), digits);
        break;
      case 'S':
      case 's': {
        if (c == 'S') {
          directive.flags |= kFlagSwapped;
        }
        const auto address = static_cast<std::uint32_t>(args.get64());
        text = FormatString(membase, directive, IsWideText(directive.flags, wide_default), address);
        break;
      }
      case 'C':
      case 'c': {
        if (c == 'C') {
          directive.flags |= kFlagSwapped;
        }
        const std::uint64_t value = args.get64();
        if (IsWideText(directive.flags, wide_default)) {
          wide_char = static_cast<std::uint16_t>(value);
          text = {TextKind::kHostWide, &wide_char, 1};
        } else {
          narrow_char = static_cast<std::uint8_t>(value);
          text = {TextKind::kNarrow, &narrow_char, 1};
        }
        break;
      }
      case 'n': {
        std::uint8_t* target =
            TranslateGuestAddress(membase, static_cast<std::uint32_t>(args.get64()));
        if (directive.flags & kFlagShort) {
          StoreBigEndian(target, static_cast<std::uint16_t>(produced));
        } else {
          StoreBigEndian(target, produced);
        }
        continue;
      }
      case 'a':
      case 'A':
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        auto value = std::bit_cast<double>(args.get64());
        // Ordered: NaN and negative zero pass on with their sign bits.
        if (value < 0) {
          value = -value;
          directive.flags |= kFlagNegative;
        }
        directive.flags |= kFlagSigned;
        if (directive.precision >= 0 &&
            static_cast<std::uint32_t>(directive.precision) > kMaxFormatOutput - produced &&
            KeepsEveryDigit(c, directive.flags) && std::isfinite(value)) {
          return -1;
        }
        float_text = format_double(value, directive.precision, c, directive.flags);
        text = {TextKind::kNarrow, float_text.data(), float_text.size()};
        break;
      }
      default:
        // Unknown: consumed, no argument, only the width's padding.
        break;
    }
    if (!Emit(data, directive, text, produced)) {
      return -1;
    }
  }
}

}  // namespace qel::system::format
