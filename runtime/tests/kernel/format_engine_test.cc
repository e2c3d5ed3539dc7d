// The guest printf engine: one table of format cases through the narrow, wide
// and counting sinks with arguments from registers, the guest stack and a
// guest va_list, checked against glibc's snprintf where the console's C
// runtime and glibc agree; the cases where the sinks differ; the count
// stores; and the stack slots shared with the export templates.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/xboxkrnl/xboxkrnl_format.h"
#include "qel/kernel/export_marshal.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/guest_call.h"

namespace {

namespace fmt_engine = qel::system::format;
using qel::test::GuestBuffer;

// Fixed areas inside the fixture's 0x20000 bytes of guest memory. Each area ends where the next
// begins, so a format has 0x1000 bytes (2047 wide characters and a terminator) and the strings of
// one call have 0x6000 before they would run into the stack.
constexpr std::uint32_t kFormat = 0x1000;
constexpr std::uint32_t kStrings = 0x2000;
// The value of r1. Slots 0 to 7 are r3 to r10, and slot 8 is the first one in memory, at kStack +
// 0x50.
constexpr std::uint32_t kStack = 0x8000;
constexpr std::uint32_t kVaList = 0x9000;
constexpr std::uint32_t kCountTarget = 0xA000;

// The width the engine reads plain 's' and 'c' with.
enum class Engine { kNarrow, kWide };

// SlotValue turns each kind into the 64 bits a guest would pass, and CallSnprintf turns some of
// them into C arguments. A new kind needs a case in SlotValue, and one in CallSnprintf if it is to
// be compared with glibc.
enum class ArgKind {
  kInt,          // a 32-bit int; the slot's high word holds junk
  kInt64,        // a whole 64-bit slot
  kDouble,       // the bits of a double
  kText,         // a string of the engine's default width ('s')
  kSwappedText,  // a string of the other width ('S')
  kNarrowText,   // always narrow ('hs')
  kWideText,     // always wide, big-endian ('ls', 'ws')
  kNull,         // guest address 0
};

// The kind decides which one of the other fields is read. Null() leaves `text` as a null pointer,
// and CallSnprintf relies on that.
struct Arg {
  ArgKind kind;
  std::int64_t integer = 0;
  double real = 0;
  const char* text = nullptr;
};

// Takes 64 bits so that unsigned-looking values such as 0xABCDEF or 0x18000 can be written
// directly; the slot and the C argument keep the low 32 bits.
Arg Int(std::int64_t v) { return {ArgKind::kInt, v}; }
Arg Int64(std::int64_t v) { return {ArgKind::kInt64, v}; }
Arg Real(double v) { return {ArgKind::kDouble, 0, v}; }
Arg Text(const char* s) { return {ArgKind::kText, 0, 0, s}; }
Arg SwappedText(const char* s) { return {ArgKind::kSwappedText, 0, 0, s}; }
Arg NarrowText(const char* s) { return {ArgKind::kNarrowText, 0, 0, s}; }
Arg WideText(const char* s) { return {ArgKind::kWideText, 0, 0, s}; }
Arg Null() { return {ArgKind::kNull}; }

// The loop variable is unsigned so that a byte such as 0xE9 becomes 0x00E9; a signed char would be
// sign-extended to 0xFFE9.
std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (unsigned char c : text) {
    wide.push_back(c);
  }
  return wide;
}

// ---- glibc's snprintf over the same arguments ----

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... T>
int CallSnprintf(char* buffer, std::size_t size, const char* format, const std::vector<Arg>& args,
                 std::size_t next, T... taken) {
  // A C variadic call needs its argument types at compile time, while the cases hold theirs in a
  // vector. Each level of recursion therefore moves one Arg into the parameter pack: {Int(5),
  // Int(42)} passes through a pack of one int, then two, and ends as snprintf(buffer, size,
  // format, 5, 42).
  if (next == args.size()) {
    return std::snprintf(buffer, size, format, taken...);
  }
  // Bounds the template recursion, which the compiler could not finish otherwise. Each level
  // branches into four types (int, long long, double, const char*), so four arguments already mean
  // up to 1 + 4 + 16 + 64 + 256 = 341 instantiations. Cases with more arguments must be marked
  // kConsoleOnly.
  if constexpr (sizeof...(T) < 4) {
    const Arg& a = args[next];
    switch (a.kind) {
      case ArgKind::kInt:
        return CallSnprintf(buffer, size, format, args, next + 1, taken...,
                            static_cast<int>(a.integer));
      case ArgKind::kInt64:
        return CallSnprintf(buffer, size, format, args, next + 1, taken...,
                            static_cast<long long>(a.integer));
      case ArgKind::kDouble:
        return CallSnprintf(buffer, size, format, args, next + 1, taken..., a.real);
      case ArgKind::kText:
      case ArgKind::kNarrowText:
      case ArgKind::kNull:
        // For kNull this passes a null pointer, which glibc prints as "(null)".
        return CallSnprintf(buffer, size, format, args, next + 1, taken..., a.text);
      // Swapped and wide strings are 16-bit units on the guest, and no C argument is built for
      // them.
      default:
        break;
    }
  }
  // Reached for a kind without a C form and for a fifth argument. CFormat turns the -1 into
  // "<error>", so the comparison fails too.
  ADD_FAILURE() << "no C reference for these arguments";
  return -1;
}
#pragma GCC diagnostic pop

std::string CFormat(const char* format, const std::vector<Arg>& args) {
  char buffer[1024];
  const int n = CallSnprintf(buffer, sizeof(buffer), format, args, 0);
  // snprintf returns the full length even when it cuts the text, so the compared cases must stay
  // below 1024 characters for this length to lie within the buffer.
  return n < 0 ? std::string("<error>") : std::string(buffer, static_cast<std::size_t>(n));
}

// ---- running the engine ----

struct Output {
  // What format_core returned: the number of characters, or -1 when the call failed.
  std::int32_t n;
  std::u16string text;  // narrow output widened byte by byte
};

// Holds one guest memory and one register context that every run reuses. A run places strings and
// arguments first, then the format, then calls the engine; the next run overwrites all of it at
// the same addresses, so argument lists from an earlier run must not be used again.
class FormatEngine : public ::testing::Test {
 protected:
  // The high word of r1 is filled with ones because guest addresses are 32 bits wide; code that
  // used the whole register would compute an address far outside the buffer.
  FormatEngine() { ctx_.r1 = 0xFFFFFFFF'00000000ull | kStack; }

  // Guest address of a fresh copy of `text`, narrow or wide (big-endian).
  std::uint32_t PutNarrow(const std::string& text) {
    const std::uint32_t address = next_string_;
    for (std::size_t i = 0; i < text.size(); ++i) {
      memory_.Write8(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
    }
    memory_.Write8(address + static_cast<std::uint32_t>(text.size()), 0);
    // Moves on to an 8-byte boundary and leaves at least eight untouched bytes after the
    // terminator. Five characters at 0x2000 end with a zero at 0x2005, and the next string starts
    // at (0x2000 + 5 + 16) & ~7 = 0x2010.
    next_string_ = (address + static_cast<std::uint32_t>(text.size()) + 16) & ~7u;
    return address;
  }
  // Takes units in host order; Write16 stores them in guest order. The terminator is a full 16-bit
  // zero, and lengths are doubled when the next address is worked out.
  std::uint32_t PutWide(const std::u16string& text) {
    const std::uint32_t address = next_string_;
    for (std::size_t i = 0; i < text.size(); ++i) {
      memory_.Write16(address + 2 * static_cast<std::uint32_t>(i), text[i]);
    }
    memory_.Write16(address + 2 * static_cast<std::uint32_t>(text.size()), 0);
    next_string_ = (address + 2 * static_cast<std::uint32_t>(text.size()) + 16) & ~7u;
    return address;
  }

  void PutFormat(const std::string& format, Engine engine) {
    if (engine == Engine::kNarrow) {
      // Runs one step past the text to write the terminator. Every format goes to the same
      // address, so without it the tail of a longer earlier format would be read as part of this
      // one.
      for (std::size_t i = 0; i <= format.size(); ++i) {
        memory_.Write8(kFormat + static_cast<std::uint32_t>(i),
                       i < format.size() ? static_cast<std::uint8_t>(format[i]) : 0);
      }
    } else {
      const std::u16string wide = Widen(format);
      for (std::size_t i = 0; i <= wide.size(); ++i) {
        memory_.Write16(kFormat + 2 * static_cast<std::uint32_t>(i), i < wide.size() ? wide[i] : 0);
      }
    }
  }

  // For text kinds this also writes the string into guest memory and returns its address. The
  // engine matters for kText and kSwappedText alone: the same Arg is stored narrow for one engine
  // and wide for the other, which is how one case serves both.
  std::uint64_t SlotValue(const Arg& a, Engine engine) {
    const bool narrow_engine = engine == Engine::kNarrow;
    switch (a.kind) {
      case ArgKind::kInt:
        // The value is cut to 32 unsigned bits first, because sign extension would overwrite the
        // junk: -1 becomes 0xDEADBEEFFFFFFFFF. An engine that read the whole slot for "%d" or "%x"
        // would show the junk.
        return 0xDEADBEEF'00000000ull | static_cast<std::uint32_t>(a.integer);
      case ArgKind::kInt64:
        return static_cast<std::uint64_t>(a.integer);
      case ArgKind::kDouble:
        return std::bit_cast<std::uint64_t>(a.real);
      case ArgKind::kText:
        return narrow_engine ? PutNarrow(a.text) : PutWide(Widen(a.text));
      case ArgKind::kSwappedText:
        return narrow_engine ? PutWide(Widen(a.text)) : PutNarrow(a.text);
      case ArgKind::kNarrowText:
        return PutNarrow(a.text);
      case ArgKind::kWideText:
        return PutWide(Widen(a.text));
      case ArgKind::kNull:
        return 0xABCDEF01'00000000ull;  // the low word, the address, is 0
    }
    return 0;
  }

  std::vector<std::uint64_t> Slots(const std::vector<Arg>& args, Engine engine) {
    // Starts the string area again, so strings from an earlier call are overwritten. A test that
    // adds its own strings must place them after this call, as the character width test does.
    next_string_ = kStrings;
    std::vector<std::uint64_t> slots;
    for (const Arg& a : args) {
      slots.push_back(SlotValue(a, engine));
    }
    return slots;
  }

  // Writes consecutive slots from `first_slot` on and returns a list positioned at the first of
  // them. With first_slot 6, two arguments go into r9 and r10 and the rest onto the stack from r1
  // + 0x50. The list points at the fixture's context and memory, so the next call changes what it
  // reads.
  fmt_engine::StackArgList StackArgs(const std::vector<std::uint64_t>& slots, int first_slot) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      qel::test::SetArgumentSlot(ctx_, memory_, first_slot + i, slots[i]);
    }
    return fmt_engine::StackArgList{&ctx_, memory_.base(), first_slot};
  }

  // A guest va_list here is the address of consecutive 8-byte slots; reading starts at index 0.
  fmt_engine::ArrayArgList ArrayArgs(const std::vector<std::uint64_t>& slots) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      memory_.Write64(kVaList + 8 * static_cast<std::uint32_t>(i), slots[i]);
    }
    return fmt_engine::ArrayArgList{memory_.base(), kVaList, 0};
  }

  // The list is taken by value, so the engine's progress through it is not visible to the caller.
  // A test that wants the final index has to call format_core itself.
  template <typename ArgList>
  Output Narrow(const std::string& format, ArgList args) {
    PutFormat(format, Engine::kNarrow);
    fmt_engine::StringFormatData data{memory_.at(kFormat), {}};
    // The last argument is the default width for plain 's' and 'c'. It has to agree with the sink
    // and with the engine the slots were built for, or string addresses would be read with the
    // wrong width.
    const std::int32_t n = fmt_engine::format_core(memory_.base(), data, args, false);
    return {n, Widen(data.output)};
  }
  template <typename ArgList>
  Output Wide(const std::string& format, ArgList args) {
    PutFormat(format, Engine::kWide);
    fmt_engine::WideStringFormatData data{memory_.at(kFormat), {}};
    const std::int32_t n = fmt_engine::format_core(memory_.base(), data, args, true);
    return {n, data.output};
  }
  // Counts with the wide engine, so the slots must have been built with Engine::kWide.
  template <typename ArgList>
  std::int32_t Count(const std::string& format, ArgList args) {
    PutFormat(format, Engine::kWide);
    fmt_engine::WideCountFormatData data{memory_.at(kFormat)};
    const std::int32_t n = fmt_engine::format_core(memory_.base(), data, args, true);
    // On success the sink's own count must equal the result. After a failure the count may hold
    // whatever was reached, so it is not compared.
    EXPECT_EQ(n < 0 || data.count == n, true) << "the count sink and the result differ";
    return n;
  }

  // Every sink with every argument source; `narrow` and `wide` are the
  // expected texts (null: the call fails with -1).
  void ExpectEverywhere(const std::string& format, const std::vector<Arg>& args,
                        const std::string* narrow, const std::u16string* wide) {
    struct Run {
      const char* name;
      Output output;
    };
    // Elements of a braced list are evaluated left to right, so each run finishes before the next
    // one overwrites the shared slots and strings. The first slots 1, 6 and 8 put the arguments in
    // registers first, across the boundary, and wholly on the stack.
    std::vector<Run> narrow_runs = {
        {"narrow, registers", Narrow(format, StackArgs(Slots(args, Engine::kNarrow), 1))},
        {"narrow, registers and stack", Narrow(format, StackArgs(Slots(args, Engine::kNarrow), 6))},
        {"narrow, stack", Narrow(format, StackArgs(Slots(args, Engine::kNarrow), 8))},
        {"narrow, va_list", Narrow(format, ArrayArgs(Slots(args, Engine::kNarrow)))},
    };
    // Starting at slot 9 skips the first stack slot, which shows that the offset into the stack
    // area is honoured and not assumed to begin at slot 8.
    std::vector<Run> wide_runs = {
        {"wide, registers", Wide(format, StackArgs(Slots(args, Engine::kWide), 1))},
        {"wide, stack", Wide(format, StackArgs(Slots(args, Engine::kWide), 9))},
        {"wide, va_list", Wide(format, ArrayArgs(Slots(args, Engine::kWide)))},
    };
    for (const Run& run : narrow_runs) {
      SCOPED_TRACE(run.name);
      if (!narrow) {
        // A failed call may leave part of its text in the sink, so the result alone is checked.
        EXPECT_EQ(run.output.n, -1);
      } else {
        EXPECT_EQ(run.output.text, Widen(*narrow));
        EXPECT_EQ(run.output.n, static_cast<std::int32_t>(narrow->size()));
      }
    }
    for (const Run& run : wide_runs) {
      SCOPED_TRACE(run.name);
      if (!wide) {
        EXPECT_EQ(run.output.n, -1);
      } else {
        EXPECT_EQ(run.output.text, *wide);
        EXPECT_EQ(run.output.n, static_cast<std::int32_t>(wide->size()));
      }
    }
    SCOPED_TRACE("wide count, va_list");
    // Counting must give the length that the wide sink produced, or fail in the same cases.
    EXPECT_EQ(Count(format, ArrayArgs(Slots(args, Engine::kWide))),
              wide ? static_cast<std::int32_t>(wide->size()) : -1);
  }

  GuestBuffer memory_{0x20000};
  PPCContext ctx_{};
  std::uint32_t next_string_ = kStrings;
};

// Whether glibc's snprintf writes the same text.
enum class Reference { kSameAsC, kConsoleOnly };

// `expected` is narrow text that is widened byte by byte for the wide sinks, so it suits cases
// whose text is the same in both widths. It may be null with kConsoleOnly alone; the glibc test
// asserts that.
struct FormatCase {
  const char* format;
  std::vector<Arg> args;
  const char* expected;  // null: the call fails with -1
  Reference reference = Reference::kSameAsC;
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared by two tests: one runs every case through all sinks, the other compares the kSameAsC
// cases with glibc.
std::vector<FormatCase> CommonCases() {
  // Marks cases that cannot be compared with glibc. Either the text differs, as for "%05s", or the
  // call cannot be built by CallSnprintf, as with wide strings or the ten integers near the end,
  // whose text is ordinary. "%ld" belongs here because Int() is passed as an int, which a 64-bit
  // host long does not match.
  constexpr Reference kConsole = Reference::kConsoleOnly;
  // Some results follow from cut values: 0x18000 keeps 0x8000 in 16 bits, which is -32768 for
  // "%hd" and 32768 for "%hu". A negative '*' width means left alignment by its magnitude, but
  // INT32_MIN has no positive 32-bit counterpart, and the case expects no padding. "%F" is not a
  // conversion here: it takes no argument and leaves just its padding, so "%-3F|%d" with 9 gives
  // three spaces, the bar and 9.
  return {
      // Literals and '%'.
      {"", {}, ""},
      {"plain text", {}, "plain text"},
      {"%%", {}, "%"},
      {"100%% sure", {}, "100% sure"},
      {"%", {}, nullptr, kConsole},
      {"abc%", {}, nullptr, kConsole},
      {"%5", {Int(1)}, nullptr, kConsole},
      {"%-", {}, nullptr, kConsole},
      {"%.", {}, nullptr, kConsole},
      {"%l", {Int(1)}, nullptr, kConsole},
      {"%I64", {Int(1)}, nullptr, kConsole},
      // Flags, width and precision.
      {"%d", {Int(42)}, "42"},
      {"%i", {Int(-7)}, "-7"},
      {"%-5d|", {Int(42)}, "42   |"},
      {"%-05d|", {Int(42)}, "42   |"},
      {"%05d", {Int(-42)}, "-0042"},
      {"%+d", {Int(0)}, "+0"},
      {"%+d", {Int(-3)}, "-3"},
      {"% d", {Int(5)}, " 5"},
      {"% +d", {Int(5)}, "+5"},
      {"%8d|", {Int(-123)}, "    -123|"},
      {"%.0d", {Int(0)}, ""},
      {"%5.0d|", {Int(0)}, "     |"},
      {"%.3d", {Int(5)}, "005"},
      {"%.3d", {Int(-5)}, "-005"},
      {"%05.3d", {Int(5)}, "00005", kConsole},  // zero padding despite a precision
      {"%*d", {Int(5), Int(42)}, "   42"},
      {"%*d|", {Int(-5), Int(42)}, "42   |"},
      {"%*d|", {Int(std::numeric_limits<std::int32_t>::min()), Int(42)}, "42|", kConsole},
      {"%.*d", {Int(-1), Int(42)}, "42"},
      {"%.*d", {Int(4), Int(42)}, "0042"},
      {"%-*.*d|", {Int(6), Int(3), Int(7)}, "007   |"},
      // Integer conversions and lengths.
      {"%u", {Int(-1)}, "4294967295"},
      {"%x", {Int(-1)}, "ffffffff"},
      {"%X", {Int(0xABCDEF)}, "ABCDEF"},
      {"%#x", {Int(255)}, "0xff"},
      {"%#X", {Int(255)}, "0XFF"},
      {"%#x", {Int(0)}, "0"},
      {"%#08x", {Int(255)}, "0x0000ff"},
      {"%#o", {Int(8)}, "010"},
      {"%#o", {Int(0)}, "0"},
      {"%#.0o", {Int(0)}, "0"},
      {"%#.3o", {Int(8)}, "010"},
      {"%o", {Int(-1)}, "37777777777"},
      {"%d", {Int(std::numeric_limits<std::int32_t>::min())}, "-2147483648"},
      {"%hd", {Int(0x18000)}, "-32768"},
      {"%hu", {Int(0x18000)}, "32768"},
      {"%hx", {Int(0x12345)}, "2345"},
      {"%lld", {Int64(std::numeric_limits<std::int64_t>::min())}, "-9223372036854775808"},
      {"%llu", {Int64(-1)}, "18446744073709551615"},
      {"%llx", {Int64(-1)}, "ffffffffffffffff"},
      {"%#llo", {Int64(0x8000000000000000ll)}, "01000000000000000000000"},
      {"%I64x", {Int64(-1)}, "ffffffffffffffff", kConsole},
      {"%I64d", {Int64(-5000000000ll)}, "-5000000000", kConsole},
      {"%I32d", {Int(-5)}, "-5", kConsole},
      {"%ld", {Int(-1)}, "-1", kConsole},  // long is 32 bits
      {"%lx", {Int(-1)}, "ffffffff", kConsole},
      {"%Ld", {Int(12)}, "12", kConsole},
      {"%p", {Int(0x1234)}, "00001234", kConsole},
      {"%#p", {Int64(0x1'ABCDEF01ll)}, "ABCDEF01", kConsole},
      {"%.2p", {Int(0xBEEF)}, "0000BEEF", kConsole},
      {"%hhd%d", {Int(5)}, "d5", kConsole},  // the second 'h' is an unknown conversion
      {"%I6d", {}, "d", kConsole},
      // Unknown conversions take no argument and pad only.
      {"%k", {}, "", kConsole},
      {"%5k|", {}, "     |", kConsole},
      {"%05k|", {}, "00000|", kConsole},
      {"%-3F|%d", {Int(9)}, "   |9", kConsole},
      {"%z%d", {Int(9)}, "9", kConsole},
      // Strings and characters.
      {"%s", {Text("hello")}, "hello"},
      {"[%7s]", {Text("abc")}, "[    abc]"},
      {"[%-7s]", {Text("abc")}, "[abc    ]"},
      {"%.2s", {Text("abc")}, "ab"},
      {"%.0s|", {Text("abc")}, "|"},
      {"%.10s", {Text("abc")}, "abc"},
      {"%05s", {Text("ab")}, "000ab", kConsole},
      {"%s", {Null()}, "(null)"},
      {"%.3s", {Null()}, "(nu", kConsole},
      {"%8.3s|", {Null()}, "     (nu|", kConsole},
      {"%hs", {NarrowText("narrow")}, "narrow", kConsole},
      {"%ls", {WideText("wide")}, "wide", kConsole},
      {"%ws", {WideText("wide")}, "wide", kConsole},
      {"%S", {SwappedText("AB")}, "AB", kConsole},
      {"%.1S", {SwappedText("AB")}, "A", kConsole},
      {"%c", {Int('A')}, "A"},
      {"%3c|", {Int('x')}, "  x|"},
      {"%-3c|", {Int('x')}, "x  |"},
      {"%.0c", {Int('q')}, "q"},
      {"%03c", {Int('z')}, "00z", kConsole},
      // Floating point.
      {"%f", {Real(1.5)}, "1.500000"},
      {"%f", {Real(-1.5)}, "-1.500000"},
      {"%+.2f", {Real(1.0)}, "+1.00"},
      {"% .1f", {Real(2.25)}, " 2.2"},
      {"%08.3f", {Real(-1.5)}, "-001.500"},
      {"%-8.1f|", {Real(3.0)}, "3.0     |"},
      {"%e", {Real(12345.678)}, "1.234568e+04"},
      {"%E", {Real(0.000123)}, "1.230000E-04"},
      {"%.0e", {Real(5e10)}, "5e+10"},
      {"%g", {Real(0.0001)}, "0.0001"},
      {"%G", {Real(0.00001)}, "1E-05"},
      {"%g", {Real(100000.0)}, "100000"},
      {"%g", {Real(1000000.0)}, "1e+06"},
      {"%.0g", {Real(123.0)}, "1e+02"},
      {"%#g", {Real(1.0)}, "1.00000"},
      {"%#.0f", {Real(1.0)}, "1."},
      {"%#.0e", {Real(2.0)}, "2.e+00"},
      {"%.10f", {Real(1.0 / 3.0)}, "0.3333333333"},
      {"%f", {Real(-0.0)}, "-0.000000"},
      {"%f", {Real(kInf)}, "inf"},
      {"%F|", {Real(kInf)}, "|", kConsole},
      {"%E", {Real(kInf)}, "INF"},
      {"%6f|", {Real(-kInf)}, "  -inf|"},
      {"%06f|", {Real(kInf)}, "000inf|", kConsole},
      {"%f", {Real(kNaN)}, "nan"},
      {"%G", {Real(kNaN)}, "NAN"},
      {"%a", {Real(1.0)}, "0x1p+0"},
      {"%A", {Real(-0.5)}, "-0X1P-1"},
      {"%.2f", {Real(1e20)}, "100000000000000000000.00"},
      // Several arguments: past the registers when the first slot is late.
      {"%s|%5.1f|%c|%lld",
       {Text("x"), Real(2.5), Int('!'), Int64(-12345678901ll)},
       "x|  2.5|!|-12345678901"},
      {"%d %d %d %d %d %d %d %d %d %d",
       {Int(1), Int(2), Int(3), Int(4), Int(5), Int(6), Int(7), Int(8), Int(9), Int(10)},
       "1 2 3 4 5 6 7 8 9 10",
       kConsole},
      {"%d %f %d %f %d %f %s %lld %x",
       {Int(1), Real(0.5), Int(-2), Real(-0.25), Int(3), Real(8.0), Text("end"), Int64(1ll << 40),
        Int(0xBEEF)},
       "1 0.500000 -2 -0.250000 3 8.000000 end 1099511627776 beef",
       kConsole},
  };
}

// Each case makes eight runs: four narrow, three wide and one that counts.
TEST_F(FormatEngine, CommonCasesAgreeAcrossSinksAndArgumentSources) {
  for (const FormatCase& c : CommonCases()) {
    SCOPED_TRACE(std::string("format \"") + c.format + "\"");
    if (c.expected) {
      const std::string narrow = c.expected;
      const std::u16string wide = Widen(narrow);
      ExpectEverywhere(c.format, c.args, &narrow, &wide);
    } else {
      ExpectEverywhere(c.format, c.args, nullptr, nullptr);
    }
  }
}

// Compares three texts pairwise: the table against glibc, which guards the table itself, and the
// engine against glibc. One argument source is enough, since the test before this one covers the
// others.
TEST_F(FormatEngine, CommonNarrowCasesAgreeWithGlibc) {
  int compared = 0;
  for (const FormatCase& c : CommonCases()) {
    if (c.reference != Reference::kSameAsC) {
      continue;
    }
    SCOPED_TRACE(std::string("format \"") + c.format + "\"");
    ASSERT_NE(c.expected, nullptr);
    EXPECT_EQ(CFormat(c.format, c.args), c.expected);
    const Output out = Narrow(c.format, StackArgs(Slots(c.args, Engine::kNarrow), 1));
    EXPECT_EQ(out.text, Widen(CFormat(c.format, c.args)));
    ++compared;
  }
  // Keeps the comparison from fading away if more and more cases are marked kConsoleOnly.
  EXPECT_GT(compared, 80);
}

// Where the sinks differ: character widths, and narrowing that fails.
TEST_F(FormatEngine, NarrowAndWideSinksDifferOnlyInCharacterWidths) {
  // `guest_wide` exists because Arg holds char text, which cannot express units above 0xFF. In the
  // rows, "%c" with 0x141 keeps the low byte 0x41, 'A', in the narrow engine and the whole unit in
  // the wide one. "%C" swaps the widths: 0x263A does not fit the narrow sink and fails, while the
  // wide engine reads it as narrow and keeps 0x3A, ':'. "%.1ls" succeeds in both because the
  // precision stops before U+0100 is reached.
  struct Case {
    const char* format;
    std::vector<Arg> args;
    std::vector<std::u16string> guest_wide;  // extra big-endian strings, one per '%ls'
    const char* narrow;                      // null: fails
    const char16_t* wide;                    // null: fails
  } cases[] = {
      {"%c", {Int(0x141)}, {}, "A", u"\u0141"},
      {"%C", {Int(0x263A)}, {}, nullptr, u":"},  // 'C' is narrow in a wide engine
      {"%lc", {Int(0x263A)}, {}, nullptr, u"\u263A"},
      {"%wc|", {Int(0xE9)}, {}, "\xE9|", u"\u00E9|"},
      {"%hc", {Int(0x141)}, {}, "A", u"A"},
      {"x%ls", {}, {u"A\u0100"}, nullptr, u"xA\u0100"},
      {"%ls", {}, {u"\u00E9t\u00E9"}, "\xE9t\xE9", u"\u00E9t\u00E9"},
      {"%.1ls", {}, {u"A\u0100"}, "A", u"A"},
      {"%hs", {NarrowText("\xC4\xFF")}, {}, "\xC4\xFF", u"\u00C4\u00FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    for (Engine engine : {Engine::kNarrow, Engine::kWide}) {
      std::vector<std::uint64_t> slots = Slots(c.args, engine);
      for (const std::u16string& text : c.guest_wide) {
        // Has to come after Slots(), which resets the string area; strings placed earlier would be
        // overwritten by those of the arguments.
        slots.push_back(PutWide(text));
      }
      if (engine == Engine::kNarrow) {
        const Output out = Narrow(c.format, StackArgs(slots, 1));
        if (!c.narrow) {
          EXPECT_EQ(out.n, -1);
        } else {
          EXPECT_EQ(out.text, Widen(c.narrow));
          EXPECT_EQ(out.n, static_cast<std::int32_t>(std::string(c.narrow).size()));
        }
      } else {
        const Output out = Wide(c.format, ArrayArgs(slots));
        // Every row must have a wide result, since building a string from a null pointer is
        // undefined.
        ASSERT_NE(c.wide, nullptr);
        EXPECT_EQ(out.text, std::u16string(c.wide));
        EXPECT_EQ(Count(c.format, ArrayArgs(slots)),
                  static_cast<std::int32_t>(std::u16string(c.wide).size()));
      }
    }
  }
}

// A wide string argument that a narrow sink cannot hold fails the call even
// after text was produced; the argument sink keeps what it had.
TEST_F(FormatEngine, NarrowingAUnitAbove0xFFFailsTheWholeCall) {
  const std::uint32_t text = PutWide(u"AB\u0100C");
  std::vector<std::uint64_t> slots = {text};
  // 'S' in the narrow engine reads a wide string. 'A' and 'B' would fit, but 0x100 does not, and
  // the text that could still follow does not rescue the call.
  const Output out = Narrow("before %S after", StackArgs(slots, 1));
  EXPECT_EQ(out.n, -1);
}

TEST_F(FormatEngine, CountStoresTheCharactersSoFarBigEndian) {
  // The target is filled with 0x77 bytes before each run. "ab%hnc" writes the two bytes 00 02 at
  // the target address and leaves 77 77 behind them, which reads back as 0x00027777. "%5d%n!"
  // stores 5 because padding counts as output.
  struct Case {
    const char* format;
    std::uint32_t stored32;  // read back as a 32-bit word
  } cases[] = {
      {"ab%nc", 2},
      {"%5d%n!", 5},
      {"ab%hnc", 0x00027777},  // 16-bit store: the low half keeps its old bytes
      {"%n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const bool has_int = std::string(c.format).find("%5d") != std::string::npos;
    // The engine does not matter here, as no argument is a string; an integer comes first when the
    // format asks for one.
    auto slots = [&](Engine) {
      std::vector<std::uint64_t> s;
      if (has_int) {
        s.push_back(1);
      }
      // The high word is junk again: the target address is the low 32 bits of the slot.
      s.push_back(0xFFFFFFFF'00000000ull | kCountTarget);
      return s;
    };
    // Refilled before every run, because the value left by the previous run would otherwise pass
    // the check even if this run stored nothing.
    memory_.Write32(kCountTarget, 0x77777777);
    const Output narrow = Narrow(c.format, StackArgs(slots(Engine::kNarrow), 1));
    EXPECT_EQ(memory_.Read32(kCountTarget), c.stored32);
    // The word after the target stays zero, so the store is no wider than 32 bits.
    EXPECT_EQ(memory_.Read32(kCountTarget + 4), 0u);
    memory_.Write32(kCountTarget, 0x77777777);
    const Output wide = Wide(c.format, ArrayArgs(slots(Engine::kWide)));
    EXPECT_EQ(memory_.Read32(kCountTarget), c.stored32);
    memory_.Write32(kCountTarget, 0x77777777);
    const std::int32_t counted = Count(c.format, ArrayArgs(slots(Engine::kWide)));
    EXPECT_EQ(memory_.Read32(kCountTarget), c.stored32);
    EXPECT_EQ(narrow.text, wide.text);
    EXPECT_EQ(narrow.n, counted);
  }
  // "%n" itself adds nothing to the text or to the result: "ab" and "c" make three characters.
  const Output out = Narrow("ab%nc", StackArgs({kCountTarget}, 1));
  EXPECT_EQ(out.text, u"abc");
  EXPECT_EQ(out.n, 3);
}

// A guest frame as the dispatcher's Execute builds it: each stack argument a
// whole big-endian 64-bit value in its 8-byte slot from r1 + 0x50. The engine
// must read the same values as the export templates, 32-bit and 64-bit.
TEST_F(FormatEngine, StackArgumentsAgreeWithTheExportTemplates) {
  // The high halves of the two 32-bit arguments are junk that must not show: 0x11111111FFFFFFF6
  // has to print as -10.
  const std::uint64_t values[] = {
      0x11111111'FFFFFFF6ull,  // slot 8: -10 as 32 bits
      0x80000000'00000001ull,  // slot 9: as 64 bits
      0x22222222'0000BEEFull,  // slot 10
      0xFEDCBA98'76543210ull,  // slot 11
  };
  for (std::size_t i = 0; i < 4; ++i) {
    qel::test::SetArgumentSlot(ctx_, memory_, 8 + i, values[i]);
  }
  using U = std::uint32_t;
  // Eight 32-bit parameters use up r3 to r10, so the last four, tuple elements 8 to 11, come from
  // the stack slots written above.
  const auto args =
      qel::ppc::_translate_args_to_host<U, U, U, U, U, U, U, U, std::int32_t, std::uint64_t,
                                        std::uint32_t, std::uint64_t>(ctx_, memory_.base());
  const std::string expected = std::to_string(std::get<8>(args)) + " " +
                               std::to_string(std::get<9>(args)) + " " +
                               fmt::format("{:x} {:x}", std::get<10>(args), std::get<11>(args));
  // Pins the templates' result to literal text. Without this, the templates and the engine could
  // misread the slots in the same way and still agree.
  EXPECT_EQ(expected, "-10 9223372036854775809 beef fedcba9876543210");
  // Kept as a named variable so that its index can be read afterwards: starting at 8 and taking
  // four arguments leaves 12. A 64-bit argument uses one slot, like a 32-bit one.
  fmt_engine::StackArgList stack{&ctx_, memory_.base(), 8};
  PutFormat("%d %llu %x %llx", Engine::kNarrow);
  fmt_engine::StringFormatData data{memory_.at(kFormat), {}};
  fmt_engine::format_core(memory_.base(), data, stack, false);
  EXPECT_EQ(data.output, expected);
  EXPECT_EQ(stack.index, 12);
}

// A print whose first variadic argument is slot 1 (r4): its ninth variadic
// argument is slot 9, a 32-bit word at r1 + 0x5C.
TEST_F(FormatEngine, NinthVariadicArgumentFromSlotOneIsTheWordAtR1Plus0x5C) {
  // Each slot from 1 to 8 holds its own number, so a slot read out of order shows in the text.
  // Slot 9 is then written by hand to pin down its place in memory without the helper.
  for (std::size_t slot = 1; slot < 9; ++slot) {
    qel::test::SetArgumentSlot(ctx_, memory_, slot, slot);
  }
  memory_.Write32(kStack + 0x58, 0x5A5A5A5A);  // the slot's high word: not read by "%d"
  memory_.Write32(kStack + 0x5C, 0xFFFFFF85);  // -123
  // The slot starts at r1 + 0x58, and its low word lies 4 bytes further on because the guest is
  // big-endian.
  EXPECT_EQ(qel::test::StackArgumentAddress(ctx_, 9) + 4, kStack + 0x5C);
  const Output out =
      Narrow("%d %d %d %d %d %d %d %d %d", fmt_engine::StackArgList{&ctx_, memory_.base(), 1});
  EXPECT_EQ(out.text, u"1 2 3 4 5 6 7 8 -123");
}

TEST_F(FormatEngine, FormatCursorStopsAtTheTerminator) {
  PutFormat("ab", Engine::kNarrow);
  fmt_engine::StringFormatData narrow{memory_.at(kFormat), {}};
  // Reads four times from a text of two characters. The cursor must rest on the terminator, which
  // keeps a format ending in a bare '%' from running into the bytes behind it.
  for (int i = 0; i < 4; ++i) {
    narrow.get();
  }
  EXPECT_EQ(narrow.format, memory_.at(kFormat + 2));
  PutFormat("ab", Engine::kWide);
  fmt_engine::WideStringFormatData wide{memory_.at(kFormat), {}};
  EXPECT_EQ(wide.get(), u'a');
  EXPECT_EQ(wide.get(), u'b');
  EXPECT_EQ(wide.get(), 0);
  EXPECT_EQ(wide.get(), 0);
  // Two wide characters are four bytes, so the cursor rests at kFormat + 4.
  EXPECT_EQ(wide.format, memory_.at(kFormat + 4));
}

// The text may not pass kMaxFormatOutput characters: the call fails rather
// than build gigabytes of padding or digits in host memory.
TEST_F(FormatEngine, TextPastTheOutputLimitFails) {
  // The limit itself is still allowed. A width equal to the limit succeeds, and one more character
  // before or after it fails. "%.Nf" with 1.5 and N = limit - 2 fits exactly, since "1." adds two
  // characters.
  constexpr std::int32_t kLimit = static_cast<std::int32_t>(fmt_engine::kMaxFormatOutput);
  const std::string limit = std::to_string(kLimit);
  const std::string below = std::to_string(kLimit - 1);
  // `n` is the expected result of the narrow and the counting sink, with -1 for a refused call.
  // The last three cases show that the limit applies to the text and not to the precision:
  // "%.2147483647g" of 1.5 is "1.5", three characters.
  struct Case {
    std::string format;
    std::vector<Arg> args;
    std::int32_t n;
  } cases[] = {
      {"%" + limit + "d", {Int(7)}, kLimit},
      {"%" + below + "dx", {Int(7)}, kLimit},
      {"%" + limit + "dx", {Int(7)}, -1},
      {"x%" + limit + "d", {Int(7)}, -1},
      {"%-" + limit + "s|", {Text("left")}, -1},
      {"%2147483647d", {Int(7)}, -1},
      {"%*d", {Int(-2147483647), Int(7)}, -1},
      {"%." + std::to_string(kLimit - 2) + "f", {Real(1.5)}, kLimit},
      {"%." + below + "e", {Real(1.5)}, -1},
      {"%.2147483647f", {Real(1.5)}, -1},
      // A precision from an argument, as a fuzzed guest call gave it.
      {"%.*f", {Int(0x7FFFFFFF), Real(1.5)}, -1},
      {"%#.2147483647G", {Real(1.5)}, -1},
      // Conversions whose text a precision does not lengthen still work.
      {"%.2147483647g", {Real(1.5)}, 3},
      {"%.2147483647f", {Real(kInf)}, 3},
      {"%.2147483647a", {Real(1.0)}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.substr(0, 24));
    const Output narrow = Narrow(c.format, ArrayArgs(Slots(c.args, Engine::kNarrow)));
    EXPECT_EQ(narrow.n, c.n);
    if (c.n >= 0) {
      EXPECT_EQ(narrow.text.size(), static_cast<std::size_t>(c.n));
    }
    // The count must be refused at the same point as the text, so a guest that measures first and
    // prints afterwards gets consistent answers.
    EXPECT_EQ(Count(c.format, ArrayArgs(Slots(c.args, Engine::kWide))), c.n);
  }
}

TEST(FormatDouble, MatchesTheCLibraryForEachLetter) {
  // A precision of -1 means none was given, so "%f" falls back to six digits. `c_format` has to
  // express the same precision and flags by hand, since snprintf does not see the other fields.
  struct Case {
    double value;
    std::int32_t precision;
    char letter;
    std::uint32_t flags;
    const char* c_format;  // the same conversion for snprintf
  } cases[] = {
      {1.5, -1, 'f', 0, "%f"},
      {12345.678, -1, 'e', 0, "%e"},
      {0.0001, -1, 'g', 0, "%g"},
      {0.00001, -1, 'G', 0, "%G"},
      {123.0, 0, 'g', 0, "%.1g"},  // 0 with 'g' means 1
      {123.0, 0, 'G', 0, "%.0G"},
      {1.0, 0, 'f', fmt_engine::kFlagAlternate, "%#.0f"},
      {1.0, 3, 'g', fmt_engine::kFlagAlternate, "%#.3g"},
      {1e300, 2, 'f', 0, "%.2f"},  // longer than the integer digit buffer
      {0.1, 40, 'f', 0, "%.40f"},
      {3.0, 5, 'a', 0, "%a"},  // hexadecimal: the precision is not used
      {3.0, -1, 'A', 0, "%A"},
      {kInf, -1, 'g', 0, "%g"},
      {kNaN, -1, 'E', 0, "%E"},
      {-kNaN, -1, 'f', 0, "%f"},  // the sign bit of a NaN shows
      {-0.0, 3, 'e', 0, "%.3e"},
      {5e-324, 100, 'e', 0, "%.100e"},
      {1.7976931348623157e308, 100, 'f', 0, "%.100f"},  // the longest text of a short precision
      {1.7976931348623157e308, 101, 'f', 0, "%.101f"},
      {2.0 / 3.0, 250, 'G', 0, "%.250G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c_format);
    // Large enough for the longest case: DBL_MAX has 309 digits before the point, and with the
    // point and 101 decimals that makes 411 characters.
    char expected[512];
    std::snprintf(expected, sizeof(expected), c.c_format, c.value);
    EXPECT_EQ(fmt_engine::format_double(c.value, c.precision, c.letter, c.flags), expected);
  }
}

// Past every digit a double can have, the digits are zeros: they are added
// without the stream, whose digits live on the host stack.
TEST(FormatDouble, PrecisionsPastEveryDigitOfADoubleMatchTheCLibrary) {
  // The precisions exceed 1074, the number of decimals that the smallest double, 5e-324, needs to
  // be written exactly. The '#' rows with 'g' and 'G' matter because that flag keeps the trailing
  // zeros which are otherwise removed.
  struct Case {
    double value;
    std::int32_t precision;
    char letter;
    std::uint32_t flags;
    const char* c_format;  // with a '*' for the precision
  } cases[] = {
      {1.5, 1101, 'f', 0, "%.*f"},
      {5e-324, 3000, 'f', 0, "%.*f"},  // 1074 digits after the point, then zeros
      {1.7976931348623157e308, 1500, 'f', 0, "%.*f"},
      {5e-324, 2000, 'e', 0, "%.*e"},
      {2.0 / 3.0, 1200, 'E', 0, "%.*E"},
      {2.0 / 3.0, 4000, 'g', 0, "%.*g"},
      {1e-300, 1300, 'G', fmt_engine::kFlagAlternate, "%#.*G"},
      {123.25, 1300, 'g', fmt_engine::kFlagAlternate, "%#.*g"},
      {1.5, 1300, 'f', fmt_engine::kFlagAlternate, "%#.*f"},
      {kInf, 5000, 'f', 0, "%.*f"},
      {kNaN, 5000, 'e', 0, "%.*e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.c_format) + " " + std::to_string(c.precision));
    // The extra 512 bytes hold what the precision does not count: up to 309 digits before the
    // point, the sign, the point, an exponent and the terminator.
    std::vector<char> expected(static_cast<std::size_t>(c.precision) + 512);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(expected.data(), expected.size(), c.c_format, c.precision, c.value);
#pragma GCC diagnostic pop
    EXPECT_EQ(fmt_engine::format_double(c.value, c.precision, c.letter, c.flags),
              std::string(expected.data()));
  }
}

TEST(FormatDouble, APrecisionNear2To31DoesNotExhaustTheStack) {
  // The text stays short whatever the precision: 'g' drops trailing zeros, 'A' does not use the
  // precision, and infinity has no digits. An implementation that produced the digits first and
  // trimmed them afterwards would need about 2 GB for the first line.
  EXPECT_EQ(fmt_engine::format_double(1.5, 2147483647, 'g', 0), "1.5");
  EXPECT_EQ(fmt_engine::format_double(1.0, 2147483647, 'A', 0), "0X1P+0");
  EXPECT_EQ(fmt_engine::format_double(kInf, 2147483647, 'e', 0), "inf");
}

}  // namespace
