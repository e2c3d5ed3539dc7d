// The kernel's printf exports as translated code calls them: arguments in
// registers, the text copied into the guest buffer with the console's
// truncation, termination and byte order, and the count in r3.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/system/export_registry.h"
#include "qel/system/ppc_context.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/guest_call.h"
#include "qel_test/log_capture.h"

extern "C" {
// Runs the printf exports directly on a fresh register context and a small guest memory, then
// checks r3 and the bytes left in the buffer. One table describes the eight writing exports by
// width, argument style, bound and truncation result, and most tests loop over it, skipping rows
// that do not fit. The fixture lays out format and string, fills the argument slots, makes the
// call and reads the buffer back as 16-bit units, so both widths share their expectations. Memory
// is refilled with a known byte before each formatted call's setup, which lets a test prove what
// was not written. The counting exports take no buffer and are called by hand.
void __imp__sprintf(PPCContext& ctx, std::uint8_t* base);
void __imp__vsprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___snprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___vsnprintf(PPCContext& ctx, std::uint8_t* base);
void __imp__swprintf(PPCContext& ctx, std::uint8_t* base);
void __imp__vswprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___snwprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___vsnwprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___vscwprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___scprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___scwprintf(PPCContext& ctx, std::uint8_t* base);
void __imp___vscprintf(PPCContext& ctx, std::uint8_t* base);
}

namespace {

using qel::test::GuestBuffer;

// The regions must not overlap inside the 0x10000 bytes of guest memory. Format and string areas
// have 0x800 bytes each, which is 1024 wide units including the terminator.
constexpr std::uint32_t kFormat = 0x1000;
constexpr std::uint32_t kStrings = 0x1800;
constexpr std::uint32_t kBuffer = 0x2000;  // a multiple of 32
constexpr std::uint32_t kStack = 0x8000;
constexpr std::uint32_t kVaListAddress = 0x9000;
// Nonzero, so a written terminator can be told from a byte that was never touched.
constexpr std::uint8_t kFill = 0xAA;
// All 64 bits are set because r3 is compared whole; a result of 0x00000000FFFFFFFF would not
// match.
constexpr std::uint64_t kMinusOne = ~std::uint64_t{0};

enum class Width { kNarrow, kWide };
// Variadic values take the slots right after the format, while a va_list is one slot holding the
// guest address of consecutive 8-byte values.
enum class Args { kVariadic, kVaList };

struct Export {
  const char* name;
  PPCFunc* function;
  Width width;
  Args args;
  bool bounded;
  bool returns_full_length;  // on truncation; else -1
};

// A new row joins every loop whose filter it passes, so its flags decide which expectations it
// must meet. The last flag is read only for bounded rows.
const Export kExports[] = {
    {"sprintf", __imp__sprintf, Width::kNarrow, Args::kVariadic, false, false},
    {"vsprintf", __imp__vsprintf, Width::kNarrow, Args::kVaList, false, false},
    {"_snprintf", __imp___snprintf, Width::kNarrow, Args::kVariadic, true, false},
    {"_vsnprintf", __imp___vsnprintf, Width::kNarrow, Args::kVaList, true, true},
    {"swprintf", __imp__swprintf, Width::kWide, Args::kVariadic, false, false},
    {"vswprintf", __imp__vswprintf, Width::kWide, Args::kVaList, false, false},
    {"_snwprintf", __imp___snwprintf, Width::kWide, Args::kVariadic, true, false},
    {"_vsnwprintf", __imp___vsnwprintf, Width::kWide, Args::kVaList, true, true},
};

class PrintfExports : public ::testing::Test {
 protected:
  PrintfExports() : memory_(0x10000, kFill) {}

  void PutFormat(const std::string& format, Width width) {
    // Runs one step past the text to store the terminator. The cast to an unsigned byte keeps a
    // character such as 0xE9 from being sign-extended to 0xFFE9 in the wide form.
    for (std::size_t i = 0; i <= format.size(); ++i) {
      const auto c = i < format.size() ? static_cast<std::uint8_t>(format[i]) : 0;
      if (width == Width::kNarrow) {
        memory_.Write8(kFormat + static_cast<std::uint32_t>(i), c);
      } else {
        memory_.Write16(kFormat + 2 * static_cast<std::uint32_t>(i), c);
      }
    }
  }
  // A string argument of the export's default width.
  std::uint32_t PutString(const std::string& text, Width width) {
    // There is a single string area, so a second call overwrites the first string and a guest call
    // can take only one such argument.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const auto c = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
      if (width == Width::kNarrow) {
        memory_.Write8(kStrings + static_cast<std::uint32_t>(i), c);
      } else {
        memory_.Write16(kStrings + 2 * static_cast<std::uint32_t>(i), c);
      }
    }
    return kStrings;
  }

  // Calls the export with buffer, count (bounded only) and format in their
  // registers and the arguments after them, or in a va_list.
  std::uint64_t Call(const Export& e, std::uint32_t buffer, std::int32_t count,
                     std::uint32_t format, const std::vector<std::uint64_t>& args) {
    // Starting from a new context keeps registers of an earlier call, its r3 included, from
    // influencing this one.
    ctx_ = PPCContext{};
    ctx_.r1 = kStack;
    std::size_t slot = 0;
    // The running slot puts each argument behind the fixed ones: the first variadic value lands in
    // slot 2 for sprintf and in slot 3 for _snprintf, whose count takes slot 1.
    qel::test::SetArgumentSlot(ctx_, memory_, slot++, buffer);
    if (e.bounded) {
      // The upper half is filled with ones, so a count of 5 arrives as 0xFFFFFFFF00000005. The
      // export has to use the low 32 bits alone.
      qel::test::SetArgumentSlot(ctx_, memory_, slot++,
                                 0xFFFFFFFF'00000000ull | static_cast<std::uint32_t>(count));
    }
    qel::test::SetArgumentSlot(ctx_, memory_, slot++, format);
    if (e.args == Args::kVaList) {
      // Value i goes to 0x9000 + 8 * i, a full 8 bytes even for a %d argument.
      for (std::size_t i = 0; i < args.size(); ++i) {
        memory_.Write64(kVaListAddress + 8 * static_cast<std::uint32_t>(i), args[i]);
      }
      qel::test::SetArgumentSlot(ctx_, memory_, slot, kVaListAddress);
    } else {
      for (std::uint64_t value : args) {
        qel::test::SetArgumentSlot(ctx_, memory_, slot++, value);
      }
    }
    e.function(ctx_, memory_.base());
    return ctx_.r3;
  }

  // The buffer's characters, `length` of them, in the export's width.
  std::vector<std::uint16_t> BufferUnits(Width width, std::uint32_t buffer, std::size_t length) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < length; ++i) {
      // Narrow bytes are widened to 16 bits so that one expected vector type serves both widths.
      units.push_back(width == Width::kNarrow
                          ? memory_.Read8(buffer + static_cast<std::uint32_t>(i))
                          : memory_.Read16(buffer + 2 * static_cast<std::uint32_t>(i)));
    }
    return units;
  }

  // A wide unit covers two filled bytes, giving 0xAAAA instead of 0xAA.
  static std::uint16_t Untouched(Width width) {
    return width == Width::kNarrow ? kFill : (kFill << 8 | kFill);
  }

  GuestBuffer memory_;
  PPCContext ctx_{};
};

// Meant for ASCII text: where char is signed, a byte of 0x80 or more would be sign-extended here.
std::vector<std::uint16_t> Units(const std::string& text) {
  return std::vector<std::uint16_t>(text.begin(), text.end());
}

// The bounded exports: whether the text fits, fills or passes the count.
TEST_F(PrintfExports, BoundedExportsTruncateAndTerminateByTheCount) {
  struct Case {
    const char* text;
    std::int32_t count;
    // Read by length and not as a C string, so the zero in "hi\0" counts as a written character.
    const char* written;  // characters written, terminator included
    std::int32_t result;  // for the -1 forms; the full-length forms return n
  } cases[] = {
      {"hello", 5, "hello", 5},    // fills the count: no terminator
      {"hello!", 5, "hello", -1},  // truncated: count characters, no terminator
      {"hi", 5, "hi\0", 2},       {"", 1, "\0", 0}, {"x", 1, "x", 1},
  };
  for (const Export& e : kExports) {
    if (!e.bounded) {
      continue;
    }
    SCOPED_TRACE(e.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      // Without the refill, text from the previous case could pass for output of this one.
      memory_ = GuestBuffer(0x10000, kFill);
      PutFormat("%s", e.width);
      const std::uint32_t text = PutString(c.text, e.width);
      const std::uint64_t r3 = Call(e, kBuffer, c.count, kFormat, {text});
      const std::string text_string(c.text);
      // For "hello!" with count 5, the full-length forms are expected to return 6 and the others
      // -1.
      const std::int32_t expected = c.result == -1 && e.returns_full_length
                                        ? static_cast<std::int32_t>(text_string.size())
                                        : c.result;
      // Widening through a signed 64-bit value turns -1 into all ones, as r3 must hold it.
      EXPECT_EQ(r3, static_cast<std::uint64_t>(std::int64_t{expected}));
      // A terminator is written only if the text is shorter than the count: "hi" in 5 gives 3
      // units, "hello" in 5 gives 5. A result of -1 is sorted out first and also means count
      // units.
      const std::size_t written =
          c.result >= 0 && c.result < c.count ? c.result + 1u : static_cast<std::size_t>(c.count);
      std::vector<std::uint16_t> want = Units(std::string(c.written, written));
      // The unit after the last written one must still be the fill, which catches a terminator
      // stored past the count.
      want.push_back(Untouched(e.width));
      EXPECT_EQ(BufferUnits(e.width, kBuffer, written + 1), want);
    }
  }
}

TEST_F(PrintfExports, BoundedExportsRefuseBadArgumentsWithoutWriting) {
  struct Case {
    const char* name;
    std::uint32_t buffer;
    std::int32_t count;
    std::uint32_t format;
  } cases[] = {
      {"count 0", kBuffer, 0, kFormat},
      {"negative count", kBuffer, -1, kFormat},
      {"null buffer", 0, 10, kFormat},
      {"null format", kBuffer, 10, 0},
  };
  for (const Export& e : kExports) {
    if (!e.bounded) {
      continue;
    }
    SCOPED_TRACE(e.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      memory_ = GuestBuffer(0x10000, kFill);
      PutFormat("abc", e.width);
      // Taken after the format is stored, so that only the export's own writes can make a
      // difference.
      const auto before = memory_.Snapshot();
      EXPECT_EQ(Call(e, c.buffer, c.count, c.format, {}), kMinusOne);
      // Compares all guest memory, not just the buffer. This works because the argument list is
      // empty and the at most four slots fit in registers, so the call setup itself stores
      // nothing.
      EXPECT_EQ(memory_.Snapshot(), before);
    }
  }
}

TEST_F(PrintfExports, UnboundedExportsWriteTheTextAndATerminator) {
  for (const Export& e : kExports) {
    if (e.bounded) {
      continue;
    }
    SCOPED_TRACE(e.name);
    // The first argument is -42 sign-extended to 64 bits (0xD6 is 214, and 214 - 256 = -42). The 0
    // after it only holds a place for the string's address.
    struct Case {
      const char* format;
      std::vector<std::uint64_t> args;
      const char* text;  // null: the engine fails
    } cases[] = {
        {"%d-%s", {0xFFFFFFFF'FFFFFFD6ull, 0}, "-42-str"},
        {"", {}, ""},
        {"%", {}, nullptr},
        {"%5", {1}, nullptr},
    };
    for (Case& c : cases) {
      SCOPED_TRACE(c.format);
      memory_ = GuestBuffer(0x10000, kFill);
      PutFormat(c.format, e.width);
      // The address is filled in here, after the memory was replaced, which is why the loop takes
      // its cases by non-const reference.
      if (c.args.size() > 1) {
        c.args[1] = PutString("str", e.width);
      }
      const std::uint64_t r3 = Call(e, kBuffer, 0, kFormat, c.args);
      // When formatting fails the expected text is empty, so the buffer must hold a lone
      // terminator followed by untouched fill, while r3 is -1.
      const std::string text = c.text ? c.text : "";
      EXPECT_EQ(r3, c.text ? text.size() : kMinusOne);
      std::vector<std::uint16_t> want = Units(text);
      want.push_back(0);
      want.push_back(Untouched(e.width));
      EXPECT_EQ(BufferUnits(e.width, kBuffer, text.size() + 2), want);
    }
    memory_ = GuestBuffer(0x10000, kFill);
    PutFormat("abc", e.width);
    const auto before = memory_.Snapshot();
    // A null buffer or format is refused before anything is stored, unlike a bad format string,
    // which still leaves a terminator behind.
    EXPECT_EQ(Call(e, 0, 0, kFormat, {}), kMinusOne);
    EXPECT_EQ(Call(e, kBuffer, 0, 0, {}), kMinusOne);
    EXPECT_EQ(memory_.Snapshot(), before);
  }
}

// Wide text lands big-endian whether or not the buffer is 32-byte aligned
// (the byte-swapping copy takes its aligned path only when it is).
TEST_F(PrintfExports, WideTextIsStoredBigEndianAtAnyAlignment) {
  const std::string long_text(200, 'w');
  for (const Export& e : kExports) {
    if (e.width != Width::kWide) {
      continue;
    }
    SCOPED_TRACE(e.name);
    // All three addresses are even, but only the first is a multiple of 32.
    for (std::uint32_t buffer : {kBuffer, kBuffer + 2, kBuffer + 6}) {
      SCOPED_TRACE(buffer);
      memory_ = GuestBuffer(0x10000, kFill);
      // The first character is a placeholder: a std::string cannot hold 0x263A, so that unit is
      // overwritten in guest memory below.
      std::string format = "\xE9%s";
      PutFormat(format, e.width);
      memory_.Write16(kFormat, 0x263A);  // a unit above 0xFF in the format itself
      const std::uint32_t text = PutString(long_text, e.width);
      const std::uint64_t r3 = Call(e, buffer, 1000, kFormat, {text});
      EXPECT_EQ(r3, 201u);
      // Single-byte reads show the order directly, high byte 0x26 first, without relying on the
      // helper's 16-bit read.
      EXPECT_EQ(memory_.Read8(buffer), 0x26);
      EXPECT_EQ(memory_.Read8(buffer + 1), 0x3A);
      for (std::uint32_t i = 1; i <= 200; ++i) {
        ASSERT_EQ(memory_.Read16(buffer + 2 * i), 'w') << i;
      }
      // One symbol and 200 letters fill units 0 to 200, so the terminator sits in unit 201, at
      // byte offset 402.
      EXPECT_EQ(memory_.Read16(buffer + 2 * 201), 0);
    }
  }
}

TEST_F(PrintfExports, NarrowExportsFailOnWideCharactersThatDoNotFitAByte) {
  for (const Export& e : kExports) {
    if (e.width != Width::kNarrow) {
      continue;
    }
    SCOPED_TRACE(e.name);
    memory_ = GuestBuffer(0x10000, kFill);
    PutFormat("ok %C", e.width);
    // The count of 10 leaves room for the text, so the failure comes from the character being
    // above 0xFF and not from truncation.
    EXPECT_EQ(Call(e, kBuffer, 10, kFormat, {0x263A}), kMinusOne);
    EXPECT_EQ(memory_.Read8(kBuffer), 0);  // an empty string, not the partial text
    // Would be 'k' if the text before the failing conversion had been copied.
    EXPECT_EQ(memory_.Read8(kBuffer + 1), kFill);
  }
}

// Variadic arguments start after the fixed ones and continue on the stack.
TEST_F(PrintfExports, VariadicArgumentsContinueOnTheGuestStack) {
  for (const Export& e : kExports) {
    if (e.args != Args::kVariadic) {
      continue;
    }
    SCOPED_TRACE(e.name);
    memory_ = GuestBuffer(0x10000, kFill);
    // Nine values overflow the eight argument registers r3 to r10: with two fixed arguments the
    // last three go to the stack, with three the last four. The closing %llx needs all 64 bits of
    // its slot.
    PutFormat("%d %d %d %d %d %d %d %d %llx", e.width);
    std::vector<std::uint64_t> args = {1, 2, 3, 4, 5, 6, 7, 8, 0x0123456789ABCDEFull};
    const std::string text = "1 2 3 4 5 6 7 8 123456789abcdef";
    EXPECT_EQ(Call(e, kBuffer, 100, kFormat, args), text.size());
    std::vector<std::uint16_t> want = Units(text);
    want.push_back(0);
    EXPECT_EQ(BufferUnits(e.width, kBuffer, text.size() + 1), want);
  }
}

TEST_F(PrintfExports, VscwprintfCountsUnitsAndWritesNothing) {
  struct Case {
    // The result is the length without a terminator: "%08x|" with 1 gives "00000001|", 9 units. An
    // incomplete conversion gives -1.
    const char* format;
    std::uint64_t arg;
    std::uint64_t result;
  } cases[] = {
      {"%d", 12345, 5},
      {"%08x|", 1, 9},
      {"", 0, 0},
      {"%", 0, kMinusOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    memory_ = GuestBuffer(0x10000, kFill);
    PutFormat(c.format, Width::kWide);
    memory_.Write64(kVaListAddress, c.arg);
    const auto before = memory_.Snapshot();
    ctx_ = PPCContext{};
    // With no buffer argument the format is in r3 and the va_list in r4, so the fixture's call
    // helper does not apply. The upper half of r3 is set to show that only the low 32 bits form
    // the address.
    ctx_.r3 = 0xFFFFFFFF'00000000ull | kFormat;
    ctx_.r4 = kVaListAddress;
    __imp___vscwprintf(ctx_, memory_.base());
    EXPECT_EQ(ctx_.r3, c.result);
    EXPECT_EQ(memory_.Snapshot(), before);
  }
  // A fresh context passes a null format, which must give -1.
  ctx_ = PPCContext{};
  __imp___vscwprintf(ctx_, memory_.base());
  EXPECT_EQ(ctx_.r3, kMinusOne);
}

TEST_F(PrintfExports, CountingNarrowFormsAreStubs) {
  qel::test::LogCapture capture;
  struct Case {
    const char* name;
    PPCFunc* function;
  } cases[] = {
      {"__imp___scprintf", __imp___scprintf},
      {"__imp___scwprintf", __imp___scwprintf},
      {"__imp___vscprintf", __imp___vscprintf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_ = PPCContext{};
    // An arbitrary marker: a stub must leave r3 as it was, so neither 0 nor -1 may appear.
    ctx_.r3 = 0x1234;
    const auto before = memory_.Snapshot();
    c.function(ctx_, memory_.base());
    EXPECT_EQ(ctx_.r3, 0x1234u);
    EXPECT_EQ(memory_.Snapshot(), before);
    // The capture spans all cases, so the name in the message is what ties one warning to one
    // stub.
    EXPECT_EQ(capture.Count(spdlog::level::warn, std::string(c.name) + " STUB", "krnl"), 1);
  }
}

TEST(PrintfExportRegistry, EachExportIsRegisteredOnceUnderItsName) {
  struct Case {
    const char* name;
    PPCFunc* function;
  } cases[] = {
      {"sprintf", __imp__sprintf},         {"vsprintf", __imp__vsprintf},
      {"_snprintf", __imp___snprintf},     {"_vsnprintf", __imp___vsnprintf},
      {"swprintf", __imp__swprintf},       {"vswprintf", __imp__vswprintf},
      {"_snwprintf", __imp___snwprintf},   {"_vsnwprintf", __imp___vsnwprintf},
      {"_vscwprintf", __imp___vscwprintf}, {"_scprintf", __imp___scprintf},
      {"_scwprintf", __imp___scwprintf},   {"_vscprintf", __imp___vscprintf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel::ppc::LookupExportFunction(c.name), c.function);
    int rows = 0;
    // A lookup by name yields a single function and would not reveal a duplicate, so the rows are
    // counted. They carry the "__imp__" prefix that the lookup name lacks: "_snprintf" is stored
    // as "__imp___snprintf".
    for (const auto& [name, function] : qel::ppc::GetPPCFuncRegistry()) {
      rows += std::string("__imp__") + c.name == name;
    }
    EXPECT_EQ(rows, 1);
  }
}

}  // namespace
