/*
 * Runs small host functions through the shim template that turns guest registers and stack words
 * into C++ arguments and the C++ result into r3. A test fills a PPCContext and guest memory, calls
 * HostToGuestFunction with one of the _entry functions, and then checks what arrived or what
 * changed. Entries that only receive arguments copy them to file-level g_ variables, which the
 * next call overwrites, so they must be checked before another call. Further tests take the
 * argument tuple, the guest pointer arithmetic and the byte-swapping storage type directly,
 * without a shim.
 */
#include "qel/kernel/export_marshal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "qel_test/guest_buffer.h"

namespace {

using qel::endian_store;
using qel::MappedPtr;

constexpr std::uint32_t kStack = 0x4000;  // guest r1 of the calls below

// Registers as the guest would leave them: the argument values in the low
// words, other bits in the high words that the shims must ignore.
PPCContext MakeContext() {
  PPCContext ctx{};
  // r1 gets set high bits as well, so a shim that used all 64 bits to find the stack arguments
  // would land far outside the buffer.
  ctx.r1 = 0xFFFFFFFF'00000000ull | kStack;
  return ctx;
}

// A guest record with the console's field layout: every field big-endian.
struct GuestRecord {
  endian_store<std::uint32_t> status;
  endian_store<std::uint16_t> length;
  endian_store<std::uint16_t> maximum_length;
  endian_store<std::uint64_t> time;
  endian_store<float> scale;
  std::uint8_t flag;
  std::uint8_t pad[3];
};
// The layout is part of the test, because the tests write fields by raw offset. endian_store must
// add no size and keep the alignment of its value: 4 + 2 + 2 bytes put time at 8, and time's 8
// bytes put scale at 16.
static_assert(sizeof(GuestRecord) == 24);
static_assert(offsetof(GuestRecord, time) == 8);
static_assert(offsetof(GuestRecord, scale) == 16);

// ---- hand-written exports ----

std::array<std::uint32_t, 12> g_args;

// The two unused places are set to 0, which lets the test compare the whole array and clears
// values left by a twelve-argument call.
void TenArguments_entry(std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4,
                        std::uint32_t a5, std::uint32_t a6, std::uint32_t a7, std::uint32_t a8,
                        std::uint32_t a9, std::uint32_t a10) {
  g_args = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, 0, 0};
}

void TwelveArguments_entry(std::uint32_t a1, std::uint32_t a2, std::uint32_t a3, std::uint32_t a4,
                           std::uint32_t a5, std::uint32_t a6, std::uint32_t a7, std::uint32_t a8,
                           std::uint32_t a9, std::uint32_t a10, std::uint32_t a11,
                           std::uint32_t a12) {
  g_args = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
}

// The fixed 32-bit underlying type makes the enum travel like a plain word, both as argument and
// as result.
enum class Mode : std::uint32_t { kNone = 0, kFast = 7 };

struct NarrowSeen {
  std::int32_t s32;
  std::uint16_t u16;
  std::uint8_t u8;
  bool flag_high_only;
  bool flag_set;
  Mode mode;
} g_narrow;

void NarrowArguments_entry(std::int32_t s32, std::uint16_t u16, std::uint8_t u8,
                           bool flag_high_only, bool flag_set, Mode mode) {
  g_narrow = {s32, u16, u8, flag_high_only, flag_set, mode};
}

struct WideSeen {
  std::uint64_t first;
  std::int64_t second;
  std::uint64_t ninth;
  std::uint32_t tenth;
} g_wide;

// The six unnamed parameters use up r5 to r10, so that ninth is the first argument read from the
// stack.
void WideArguments_entry(std::uint64_t first, std::int64_t second, std::uint32_t, std::uint32_t,
                         std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint64_t ninth, std::uint32_t tenth) {
  g_wide = {first, second, ninth, tenth};
}

// Keeps both sides of the pointer, since a wrong translation could still report the right guest
// address.
struct PointerSeen {
  void* host;
  std::uint32_t guest;
} g_pointer;

void PointerArgument_entry(MappedPtr<GuestRecord> record) {
  g_pointer = {record.get(), record.guest_address()};
}

// Reads a guest record and a guest word, then rewrites both.
std::uint32_t UpdateRecord_entry(MappedPtr<GuestRecord> record,
                                 MappedPtr<endian_store<std::uint32_t>> counter,
                                 std::uint32_t add) {
  // Copies the old status to a host integer before the field is rewritten; the return value is
  // built from this old status, not from the new one.
  const std::uint32_t status = record->status;
  record->status = status + add;
  record->length = static_cast<std::uint16_t>(record->length + 1);
  record->time = record->time.get() * 2;
  record->scale = record->scale * 2.0f;
  *counter += add;
  // Indexing moves in guest words: element 1 is the word 4 bytes further on.
  counter[1] = 0xCAFEF00Du;
  // counter[0] is read after the addition, so the sum contains the updated counter.
  return status + record->maximum_length + counter[0];
}

void Void_entry(std::uint32_t) {}
std::uint32_t U32_entry() { return 0xFFFFFFFFu; }
// The negative results show how narrow types widen. The sign is extended to 32 bits and no
// further, so -2 as a 16-bit value reaches r3 as 0x00000000FFFFFFFE.
std::int32_t S32_entry() { return -1; }
std::int16_t S16_entry() { return -2; }
std::uint8_t U8_entry() { return 0x80; }
bool True_entry() { return true; }
bool False_entry() { return false; }
std::uint64_t U64_entry() { return 0x0123456789ABCDEFull; }
Mode Enum_entry() { return Mode::kFast; }
// Hands its argument back, so the result must be the guest address and not the host pointer inside
// MappedPtr.
MappedPtr<GuestRecord> Pointer_entry(MappedPtr<GuestRecord> record) { return record; }

// ---- tests ----

TEST(ExportMarshal, TenArgumentsComeFromR3ToR10AndTheStackWords) {
  qel::test::GuestBuffer memory;
  PPCContext ctx = MakeContext();
  std::uint64_t* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6,
                                &ctx.r7, &ctx.r8, &ctx.r9, &ctx.r10};
  // r3 gets 0xA5A5A5A511111111 and r10 gets 0xA5A5A5AC88888888. The high words differ from one
  // register to the next and none may show up in g_args.
  for (std::uint32_t i = 0; i < 8; ++i) {
    *registers[i] = (0xA5A5A5A5ull + i) << 32 | (0x11111111u * (i + 1));
  }
  // Each stack slot is 8 bytes; its high word belongs to nobody.
  memory.Write32(kStack + 0x50, 0xBAD00050);
  // A 32-bit argument sits in the second half of its big-endian slot, so the ninth comes from r1 +
  // 0x54 and the tenth from r1 + 0x5C.
  memory.Write32(kStack + 0x54, 0x99999999);
  memory.Write32(kStack + 0x58, 0xBAD00058);
  memory.Write32(kStack + 0x5C, 0x10101010);

  qel::ppc::HostToGuestFunction<&TenArguments_entry>(ctx, memory.base());

  const std::array<std::uint32_t, 12> expected = {0x11111111, 0x22222222, 0x33333333, 0x44444444,
                                                  0x55555555, 0x66666666, 0x77777777, 0x88888888,
                                                  0x99999999, 0x10101010, 0,          0};
  EXPECT_EQ(g_args, expected);
}

TEST(ExportMarshal, FurtherStackArgumentsTakeEightByteSlots) {
  qel::test::GuestBuffer memory;
  PPCContext ctx = MakeContext();
  for (std::uint32_t k = 8; k < 12; ++k) {
    // k counts arguments from 0, so k = 8 is the first on the stack. For k = 11 the slot is r1 +
    // 0x68 and the value lies at r1 + 0x6C.
    const std::uint32_t slot = kStack + 0x50 + 8 * (k - 8);
    memory.Write32(slot, 0xDEAD0000 + k);
    memory.Write32(slot + 4, 0x0B00 + k);
  }
  qel::ppc::HostToGuestFunction<&TwelveArguments_entry>(ctx, memory.base());
  EXPECT_EQ(g_args[8], 0x0B08u);   // r1 + 0x54
  EXPECT_EQ(g_args[9], 0x0B09u);   // r1 + 0x5C
  EXPECT_EQ(g_args[10], 0x0B0Au);  // r1 + 0x64
  EXPECT_EQ(g_args[11], 0x0B0Bu);  // r1 + 0x6C
}

TEST(ExportMarshal, NarrowSignedAndBoolArgumentsUseTheLowWord) {
  qel::test::GuestBuffer memory;
  PPCContext ctx = MakeContext();
  ctx.r3 = 0x00000000'FFFFFFFEull;  // -2 as a 32-bit value, not sign-extended
  // A narrower type keeps the low bits of the word: 0x12345678 arrives as 0x5678, and 0x1FF in r5
  // arrives as 0xFF.
  ctx.r4 = 0xFFFFFFFF'12345678ull;
  ctx.r5 = 0x000001FFull;
  ctx.r6 = 0x00000001'00000000ull;  // only high bits: false
  // A bool tests the whole low word against zero. This register has only a high bit set and gives
  // false, while 2 in r7 gives true although its lowest bit is clear.
  ctx.r7 = 0x00000002ull;
  ctx.r8 = 0xFFFFFFFF'00000007ull;
  qel::ppc::HostToGuestFunction<&NarrowArguments_entry>(ctx, memory.base());
  EXPECT_EQ(g_narrow.s32, -2);
  EXPECT_EQ(g_narrow.u16, 0x5678);
  EXPECT_EQ(g_narrow.u8, 0xFF);
  EXPECT_FALSE(g_narrow.flag_high_only);
  EXPECT_TRUE(g_narrow.flag_set);
  EXPECT_EQ(g_narrow.mode, Mode::kFast);
}

TEST(ExportMarshal, SixtyFourBitArgumentsTakeWholeRegistersAndSlots) {
  qel::test::GuestBuffer memory;
  PPCContext ctx = MakeContext();
  ctx.r3 = 0x89ABCDEF'01234567ull;
  ctx.r4 = 0xFFFFFFFF'FFFFFFFFull;
  // The 64-bit ninth argument fills its slot from r1 + 0x50 to r1 + 0x57. The 32-bit tenth still
  // starts 4 bytes into the next slot, at r1 + 0x5C.
  memory.Write64(kStack + 0x50, 0x11223344'55667788ull);
  memory.Write32(kStack + 0x5C, 0x0A0B0C0D);
  qel::ppc::HostToGuestFunction<&WideArguments_entry>(ctx, memory.base());
  EXPECT_EQ(g_wide.first, 0x89ABCDEF'01234567ull);
  EXPECT_EQ(g_wide.second, -1);
  EXPECT_EQ(g_wide.ninth, 0x11223344'55667788ull);
  EXPECT_EQ(g_wide.tenth, 0x0A0B0C0Du);
}

TEST(ExportMarshal, GuestPointerBecomesHostPointerAndZeroBecomesNull) {
  qel::test::GuestBuffer memory;
  struct Case {
    std::uint64_t r3;
    bool null;
    std::uint32_t guest;
  } cases[] = {
      {0x0, true, 0},
      {0xFFFFFFFF'00000000ull, true, 0},  // high bits only: still address 0
      {0x1000, false, 0x1000},
      {0x12345678'00002010ull, false, 0x2010},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("r3 = {:#x}", c.r3));
    PPCContext ctx = MakeContext();
    ctx.r3 = c.r3;
    // Neither value is a result any case expects, so an entry that was not called cannot pass on
    // what the previous case left.
    g_pointer = {reinterpret_cast<void*>(1), 0xFFFFFFFF};
    qel::ppc::HostToGuestFunction<&PointerArgument_entry>(ctx, memory.base());
    EXPECT_EQ(g_pointer.guest, c.guest);
    if (c.null) {
      EXPECT_EQ(g_pointer.host, nullptr);
    } else {
      EXPECT_EQ(g_pointer.host, memory.base() + c.guest);
    }
  }
}

TEST(MappedPtr, TopPhysicalViewLiesAPageFurtherIn) {
  // Only the address arithmetic is checked; nothing is dereferenced.
  alignas(16) static std::uint8_t anchor[16];
  std::uint8_t* base = anchor;
  struct Case {
    std::uint32_t guest;
    // Needs 64 bits: guest 0xFFFFF000 plus the extra page of 0x1000 gives 0x100000000, which a
    // 32-bit sum would wrap to 0.
    std::uint64_t host_offset;
  } cases[] = {
      {0x00000001, 0x00000001}, {0x7FFFFFFF, 0x7FFFFFFF}, {0xDFFFFFFF, 0xDFFFFFFF},
      {0xE0000000, 0xE0001000}, {0xE0001234, 0xE0002234}, {0xFFFFF000, 0x1'00000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("guest {:#010x}", c.guest));
    // This function returns only the extra distance, 0 up to 0xDFFFFFFF and 0x1000 from 0xE0000000
    // on, not the full host offset.
    EXPECT_EQ(qel::GuestAddressHostOffset(c.guest), c.host_offset - c.guest);
    MappedPtr<std::uint8_t> ptr(base, c.guest);
    // Subtracts integers rather than pointers, because the result lies far outside the anchor
    // array.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr.get()) - reinterpret_cast<std::uintptr_t>(base),
              c.host_offset);
    EXPECT_EQ(ptr.guest_address(), c.guest);
    EXPECT_EQ(ptr.base(), base);
  }
  // Guest address 0 maps to a null host pointer and not to the first byte of guest memory.
  EXPECT_EQ(MappedPtr<std::uint8_t>(base, 0).get(), nullptr);
  // Even a null argument knows its memory base, for addresses found elsewhere.
  EXPECT_EQ(MappedPtr<std::uint8_t>(base, 0).base(), base);
  EXPECT_EQ(qel::GuestAddressToHost(base, 0), nullptr);
}

TEST(ExportMarshal, RecordsAndWordsAreReadAndWrittenBigEndian) {
  qel::test::GuestBuffer memory;
  constexpr std::uint32_t kRecord = 0x2000;
  constexpr std::uint32_t kCounter = 0x2100;
  memory.Write32(kRecord + 0, 0x00000100);
  memory.Write16(kRecord + 4, 0x0005);
  memory.Write16(kRecord + 6, 0x0040);
  // Doubling gives 0x0000000200000004. The two halves differ, so swapping only within each 32-bit
  // half would show.
  memory.Write64(kRecord + 8, 0x00000001'00000002ull);
  memory.Write32(kRecord + 16, 0x3FC00000);  // 1.5f
  memory.Write32(kCounter, 0x00000010);

  PPCContext ctx = MakeContext();
  ctx.r3 = kRecord;
  ctx.r4 = kCounter;
  ctx.r5 = 0x20;
  qel::ppc::HostToGuestFunction<&UpdateRecord_entry>(ctx, memory.base());

  EXPECT_EQ(memory.Read32(kRecord + 0), 0x00000120u);
  EXPECT_EQ(memory.Read16(kRecord + 4), 0x0006u);
  EXPECT_EQ(memory.Read16(kRecord + 6), 0x0040u);  // untouched
  EXPECT_EQ(memory.Read64(kRecord + 8), 0x00000002'00000004ull);
  EXPECT_EQ(memory.Read32(kRecord + 16), 0x40400000u);  // 3.0f
  EXPECT_EQ(memory.Read32(kCounter), 0x00000030u);
  EXPECT_EQ(memory.Read32(kCounter + 4), 0xCAFEF00Du);
  // The old status 0x100, the untouched maximum_length 0x40 and the updated counter 0x30 add up to
  // 0x170.
  EXPECT_EQ(ctx.r3, 0x100u + 0x40u + 0x30u);
}

// Runs one entry in a fresh context with a chosen r3 and returns r3 afterwards. The entry is a
// template argument, so each one gets its own shim.
template <auto Entry>
std::uint64_t ResultOf(std::uint64_t r3_before, std::uint8_t* base) {
  PPCContext ctx = MakeContext();
  ctx.r3 = r3_before;
  qel::ppc::HostToGuestFunction<Entry>(ctx, base);
  return ctx.r3;
}

TEST(ExportMarshal, ResultsAreZeroExtendedIntoR3) {
  qel::test::GuestBuffer memory;
  // Fills both halves of r3 beforehand, so bits the shim fails to clear are visible. The void row
  // expects this value back unchanged.
  constexpr std::uint64_t kGarbage = 0xDEADBEEF'DEADBEEFull;
  std::uint8_t* base = memory.base();
  struct Case {
    const char* what;
    std::uint64_t r3;
    std::uint64_t expected;
  } cases[] = {
      {"u32", ResultOf<&U32_entry>(kGarbage, base), 0x00000000'FFFFFFFFull},
      {"s32", ResultOf<&S32_entry>(kGarbage, base), 0x00000000'FFFFFFFFull},
      {"s16", ResultOf<&S16_entry>(kGarbage, base), 0x00000000'FFFFFFFEull},
      {"u8", ResultOf<&U8_entry>(kGarbage, base), 0x80},
      {"true", ResultOf<&True_entry>(kGarbage, base), 1},
      {"false", ResultOf<&False_entry>(kGarbage, base), 0},
      {"u64", ResultOf<&U64_entry>(kGarbage, base), 0x01234567'89ABCDEFull},
      {"enum", ResultOf<&Enum_entry>(kGarbage, base), 7},
      {"pointer", ResultOf<&Pointer_entry>(0xFFFFFFFF'00003000ull, base), 0x3000},
      {"void", ResultOf<&Void_entry>(kGarbage, base), kGarbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r3, c.expected);
  }
}

TEST(ExportMarshal, EntryWithoutResultLeavesTheWholeContext) {
  qel::test::GuestBuffer memory;
  PPCContext ctx;
  // Fills every byte, padding included, so that the comparison covers the entire struct. r1 is set
  // before the copy is taken and therefore belongs to the expected state.
  std::memset(&ctx, 0x5A, sizeof(ctx));
  ctx.r1 = kStack;
  PPCContext before;
  std::memcpy(&before, &ctx, sizeof(ctx));
  qel::ppc::HostToGuestFunction<&Void_entry>(ctx, memory.base());
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0);
}

TEST(ExportMarshal, ArgumentTupleFollowsTheShimRules) {
  qel::test::GuestBuffer memory;
  PPCContext ctx = MakeContext();
  ctx.r3 = 0x77777777'00000042ull;
  ctx.r4 = 0x1800;
  ctx.r5 = 0x01020304'05060708ull;
  // Asks for the arguments without calling an entry. The types decide what is read: the low word
  // of r3, the low word of r4 as a guest pointer, and all of r5.
  auto [value, record, wide] =
      qel::ppc::_translate_args_to_host<std::uint32_t, MappedPtr<GuestRecord>, std::uint64_t>(
          ctx, memory.base());
  EXPECT_EQ(value, 0x42u);
  EXPECT_EQ(record.guest_address(), 0x1800u);
  EXPECT_EQ(static_cast<void*>(record), memory.base() + 0x1800);
  EXPECT_EQ(wide, 0x01020304'05060708ull);
}

TEST(EndianStore, SwapsOnEveryAccess) {
  endian_store<std::uint32_t> word = 0x11223344u;
  std::uint8_t bytes[4];
  std::memcpy(bytes, &word, 4);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[3], 0x44);
  EXPECT_EQ(word.get(), 0x11223344u);
  // The compound operators work on the host value and store it swapped again: 0x11223344 becomes
  // 0x1122FF44, and subtracting 1 gives 0x1122FF43.
  word |= 0x0000FF00u;
  word -= 1u;
  EXPECT_EQ(static_cast<std::uint32_t>(word), 0x1122FF43u);

  // A floating-point value is swapped as its bit pattern. 1.0 is 0x3FF0000000000000, so 0x3F and
  // 0xF0 come first in memory.
  endian_store<double> real = 1.0;
  std::uint8_t real_bytes[8];
  std::memcpy(real_bytes, &real, 8);
  EXPECT_EQ(real_bytes[0], 0x3F);
  EXPECT_EQ(real_bytes[1], 0xF0);
  EXPECT_EQ(real.get(), 1.0);

  // raw shows the stored form: -2 is 0xFFFE, which reads as 0xFEFF on a little-endian host.
  endian_store<std::int16_t> small = -2;
  EXPECT_EQ(small.raw, static_cast<std::int16_t>(0xFEFF));
  EXPECT_EQ(small.get(), -2);
}

}  // namespace
