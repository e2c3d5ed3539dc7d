/*
 * Supplies the pieces of the guest's printf: it fetches variadic arguments, turns numbers and
 * strings into text, and appends text to a narrow or a 16-bit output. FormatInteger and
 * FormatString return a Text of kind, start and length that owns nothing: it points into the
 * caller's digit buffer, guest memory or a static string, which must stay unchanged until the text
 * is used. The kind tells put_text how wide the units are and in which byte order. FormatInteger
 * also reports through the directive, whose flags and prefix are complete only after it returns.
 */
#include "kernel/xboxkrnl/xboxkrnl_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ios>
#include <limits>
#include <locale>
#include <sstream>

#include "qel/kernel/export_marshal.h"

namespace qel::system::format {

// Each call uses up one 64-bit slot, whatever the argument's width, so calls must follow the order
// of the arguments. FormatDebugPrint starts at index 1: slot 0 is r3, which holds the format.
std::uint64_t StackArgList::get64() {
  const auto slot = static_cast<std::size_t>(index++);
  if (slot < ppc::internal::kRegisterArgumentCount) {
    return context->*ppc::internal::kArgumentRegisters[slot];
  }
  // The slot the export templates read, so 32- and 64-bit arguments agree.
  const std::uint32_t address =
      ppc::internal::StackArgumentSlot(static_cast<std::uint32_t>(context->r1), slot);
  return LoadBigEndian<std::uint64_t>(TranslateGuestAddress(membase, address));
}

// `length` counts units, not bytes. Wide units up to 0xFF become one byte: 0x00E9 is stored as
// 0xE9, while 0x0100 fails.
bool StringFormatData::put_text(TextKind kind, const void* text, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(text);
  switch (kind) {
    case TextKind::kNarrow:
      output.append(reinterpret_cast<const char*>(bytes), length);
      return true;
    case TextKind::kGuestWide:
    case TextKind::kHostWide:
      for (std::size_t i = 0; i < length; ++i) {
        std::uint16_t unit;
        if (kind == TextKind::kGuestWide) {
          unit = LoadBigEndian<std::uint16_t>(bytes + 2 * i);
        } else {
          // Host units are already in host order; memcpy reads them without requiring alignment.
          std::memcpy(&unit, bytes + 2 * i, sizeof(unit));
        }
        // The console narrows by dropping nothing: a unit that needs more
        // than a byte fails the whole call.
        if (unit > 0xFF) {
          // Units before this one stay in `output`, so after a failure it holds a partial text.
          return false;
        }
        output.push_back(static_cast<char>(unit));
      }
      return true;
  }
  return false;
}

// Widening can't lose anything, so this version never fails. Units are stored in host order,
// including those read big-endian from the guest.
bool WideStringFormatData::put_text(TextKind kind, const void* text, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(text);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint16_t unit;
    switch (kind) {
      case TextKind::kNarrow:
        // Read as unsigned, so byte 0xE9 becomes 0x00E9 and not 0xFFE9.
        unit = bytes[i];
        break;
      case TextKind::kGuestWide:
        unit = LoadBigEndian<std::uint16_t>(bytes + 2 * i);
        break;
      case TextKind::kHostWide:
      default:
        std::memcpy(&unit, bytes + 2 * i, sizeof(unit));
        break;
    }
    output.push_back(static_cast<char16_t>(unit));
  }
  return true;
}

namespace {

// Precisions up to this go through std::to_chars; its buffer holds the
// longest fixed text of a double at that precision.
constexpr std::int32_t kMaxCharsPrecision = 100;
// The longest case is a sign, 309 digits before the point, the point and 100 digits after it: 411
// characters.
constexpr std::size_t kCharsBufferSize = 512;

// No double has more than 1074 digits after the point nor more than 767
// significant digits, so past this precision every further digit is 0. The
// stream's conversion holds its digits on the host stack, which a precision
// near 2^31 would overflow.
constexpr std::int32_t kMaxExactPrecision = 1100;

std::chars_format CharsFormat(std::uint16_t letter) {
  switch (letter) {
    case 'f':
      return std::chars_format::fixed;
    case 'e':
    case 'E':
      return std::chars_format::scientific;
    default:  // 'g', 'G'
      return std::chars_format::general;
  }
}

}  // namespace

std::string format_double(double value, std::int32_t precision, std::uint16_t letter,
                          std::uint32_t flags) {
  if (precision < 0) {
    precision = 6;
  } else if (precision == 0 && letter == 'g') {
    precision = 1;
  }
  if (precision > kMaxExactPrecision) {
    // Recurses only once, as the inner call's precision equals the limit. For 'f' with precision
    // 2000, it yields 1100 decimals, and 900 zeros are added below if every digit is kept.
    std::string text = format_double(value, kMaxExactPrecision, letter, flags);
    // Infinities and NaNs have no digits to extend.
    if (internal::KeepsEveryDigit(letter, flags) && std::isfinite(value)) {
      // The zeros end the digits, before any exponent.
      std::size_t end = text.find_first_of("eE");
      if (end == std::string::npos) {
        end = text.size();
      }
      text.insert(end, static_cast<std::size_t>(precision - kMaxExactPrecision), '0');
    }
    return text;
  }
  // The common conversions: std::to_chars writes what printf writes in the
  // C locale, without building a stream and its locale for every number
  // (which took most of a formatted line's time). Hexadecimal, '#' and
  // larger precisions take the stream below.
  if (letter != 'a' && letter != 'A' && !(flags & kFlagAlternate) &&
      precision <= kMaxCharsPrecision) {
    char buffer[kCharsBufferSize];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof(buffer), value, CharsFormat(letter), precision);
    if (written.ec == std::errc()) {
      if (letter == 'E' || letter == 'G') {
        // The exponent letter, "INF" and "NAN".
        for (char* c = buffer; c != written.ptr; ++c) {
          // std::to_chars writes lower case only; digits, signs and the point are left alone.
          if (*c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
          }
        }
      }
      return std::string(buffer, written.ptr);
    }
  }
  std::ostringstream stream;
  // A changed global locale could otherwise bring in another decimal point or digit grouping.
  stream.imbue(std::locale::classic());
  stream.precision(precision);
  switch (letter) {
    case 'f':
      stream << std::fixed;
      break;
    case 'e':
    case 'E':
      stream << std::scientific;
      break;
    case 'a':
    case 'A':
      stream << std::hexfloat;
      break;
    default:  // 'g', 'G': the general notation
      break;
  }
  if (letter == 'A' || letter == 'E' || letter == 'G') {
    stream << std::uppercase;
  }
  if (flags & kFlagAlternate) {
    // Also keeps trailing zeros in the general notation: 1.0 at precision 6 gives "1.00000".
    stream << std::showpoint;
  }
  stream << value;
  return std::move(stream).str();
}

namespace internal {

// The returned text holds digits only. A minus sign is reported as kFlagNegative and "0x" through
// the directive's prefix, so that padding can be placed between them and the digits.
Text FormatInteger(Directive& directive, std::uint16_t conversion, std::uint64_t argument,
                   char (&buffer)[kDigitBufferSize]) {
  std::int32_t precision = directive.precision;
  std::uint64_t value;
  if (conversion == 'p') {
    // Length modifiers and '#' do not apply; always eight digits.
    value = static_cast<std::uint32_t>(argument);
    precision = 8;
    directive.flags &= ~(kFlag64 | kFlagAlternate);
  } else {
    if (conversion == 'd' || conversion == 'i') {
      directive.flags |= kFlagSigned;
    }
    if (conversion == 'o' && (directive.flags & kFlagAlternate)) {
      directive.flags |= kFlagLeadingOctalZero;
    }
    const auto low = static_cast<std::uint32_t>(argument);
    if (directive.flags & kFlag64) {
      value = argument;
    } else if (directive.flags & kFlagLong) {
      value = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(low)});
    } else if (directive.flags & kFlagShort) {
      // 0xFFFF becomes -1 when signed and 65535 when unsigned.
      value = (directive.flags & kFlagSigned)
                  ? static_cast<std::uint64_t>(std::int64_t{static_cast<std::int16_t>(low)})
                  : std::uint64_t{static_cast<std::uint16_t>(low)};
    } else {
      // Sign-extended for unsigned conversions too; the cut to 32 bits below undoes it. 0xFFFFFFFF
      // thus gives magnitude 1 and the negative flag for 'd', but 4294967295 for 'u'.
      value = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(low)});
    }
  }

  std::uint64_t magnitude = value;
  if ((directive.flags & kFlagSigned) && static_cast<std::int64_t>(value) < 0) {
    // Unsigned negation is also defined for the lowest value: 0x8000000000000000 maps to itself,
    // which reads correctly as 2^63.
    magnitude = 0 - value;
    directive.flags |= kFlagNegative;
  }
  if (!(directive.flags & kFlag64)) {
    magnitude = static_cast<std::uint32_t>(magnitude);
  }

  if (precision < 0) {
    // At least one digit by default, so zero prints "0"; only an explicit precision of 0 leaves it
    // empty.
    precision = 1;
  } else if (precision > kMaxIntegerPrecision) {
    // The digit loop writes at least `precision` characters without checking the buffer, so this
    // cap must fit kDigitBufferSize.
    precision = kMaxIntegerPrecision;
  }

  unsigned radix = 10;
  const char* digit_chars = "0123456789abcdef";
  if (conversion == 'o') {
    radix = 8;
  } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
    radix = 16;
    if (conversion != 'x') {
      digit_chars = "0123456789ABCDEF";
    }
    if (conversion != 'p' && (directive.flags & kFlagAlternate) && magnitude != 0) {
      directive.prefix[0] = '0';
      directive.prefix[1] = conversion == 'x' ? 'x' : 'X';
      directive.prefix_length = 2;
    }
  }

  // Digits are written backwards from the terminator, lowest first, so no reversal is needed.
  char* const end = buffer + kDigitBufferSize - 1;
  *end = '\0';
  char* first = end;
  if (magnitude == 0 && precision == 0) {
    // "%#.0o" of zero still prints "0".
    if (directive.flags & kFlagLeadingOctalZero) {
      *--first = '0';
    }
    return {TextKind::kNarrow, first, static_cast<std::size_t>(end - first)};
  }
  std::int32_t count = 0;
  // Past the last digit the remainder is 0, which pads to the precision: 42 at precision 5 gives
  // "00042".
  while (count < precision || magnitude != 0) {
    *--first = digit_chars[magnitude % radix];
    magnitude /= radix;
    ++count;
  }
  // 8 in octal becomes "010"; at precision 3 it already starts with '0' and gets no second one.
  if ((directive.flags & kFlagLeadingOctalZero) && *first != '0') {
    *--first = '0';
  }
  return {TextKind::kNarrow, first, static_cast<std::size_t>(end - first)};
}

Text FormatString(std::uint8_t* membase, const Directive& directive, bool wide,
                  std::uint32_t address) {
  if (address == 0) {
    static constexpr char kNull[] = "(null)";
    std::size_t length = sizeof(kNull) - 1;
    // Precision cuts the placeholder as well: 3 leaves "(nu".
    if (directive.precision >= 0 && static_cast<std::size_t>(directive.precision) < length) {
      length = static_cast<std::size_t>(directive.precision);
    }
    return {TextKind::kNarrow, kNull, length};
  }
  const std::uint8_t* host = TranslateGuestAddress(membase, address);
  // The limit is tested before each read, so with a precision the guest text needs no terminator
  // and nothing beyond that many units is touched.
  const std::size_t limit = directive.precision >= 0 ? static_cast<std::size_t>(directive.precision)
                                                     : std::numeric_limits<std::int32_t>::max();
  std::size_t length = 0;
  if (wide) {
    while (length < limit && LoadBigEndian<std::uint16_t>(host + 2 * length) != 0) {
      ++length;
    }
    // Not copied or swapped here: the units stay big-endian in guest memory until put_text reads
    // them.
    return {TextKind::kGuestWide, host, length};
  }
  while (length < limit && host[length] != 0) {
    ++length;
  }
  return {TextKind::kNarrow, host, length};
}

}  // namespace internal

}  // namespace qel::system::format
