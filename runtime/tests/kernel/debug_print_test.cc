// DbgPrint and XamDbgPrint: the formatted text, trimmed of trailing white
// space, logged at info level in the "krnl" category; r3 always 0.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/core/logger.h"
#include "qel/core/logging.h"
#include "qel/system/export_registry.h"
#include "qel/system/ppc_context.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/guest_call.h"
#include "qel_test/log_capture.h"

extern "C" {
// Declared by hand with C linkage so that the table below can hold their addresses; the signature
// has to stay that of PPCFunc.
void __imp__DbgPrint(PPCContext& ctx, std::uint8_t* base);
void __imp__XamDbgPrint(PPCContext& ctx, std::uint8_t* base);
}

namespace {

// The three areas lie apart inside the 0x10000-byte guest buffer, so format text, count target and
// stack arguments do not overwrite each other.
constexpr std::uint32_t kFormat = 0x1000;
constexpr std::uint32_t kStack = 0x8000;
constexpr std::uint32_t kCountTarget = 0x3000;

// The label serves twice: as the prefix of the logged line and as the export name looked up in the
// registry.
struct Print {
  const char* label;
  PPCFunc* function;
} const kPrints[] = {
    {"DbgPrint", __imp__DbgPrint},
    {"XamDbgPrint", __imp__XamDbgPrint},
};

// The messages the call logged in "krnl" at info level.
std::vector<std::string> Logged(const qel::test::LogCapture& capture) {
  std::vector<std::string> messages;
  for (const auto& line : capture.lines()) {
    if (line.category == "krnl" && line.level == spdlog::level::info) {
      messages.push_back(line.message);
    }
  }
  return messages;
}

class DebugPrint : public ::testing::Test {
 protected:
  // Writes the format to guest memory, loads registers and stack as a guest caller would, and
  // returns r3 after the call. A null format passes address 0.
  std::uint64_t Call(const Print& print, const char* format,
                     const std::vector<std::uint64_t>& args) {
    std::uint32_t format_address = 0;
    if (format) {
      const std::string text(format);
      // Runs one step past the text to write the terminating NUL, which also cuts off a longer
      // format left by an earlier call.
      for (std::size_t i = 0; i <= text.size(); ++i) {
        memory_.Write8(kFormat + static_cast<std::uint32_t>(i),
                       i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
      }
      format_address = kFormat;
    }
    ctx_ = PPCContext{};
    ctx_.r1 = kStack;
    // The set high word must be ignored: a null format is still null although r3 is not 0. It also
    // means that a result of 0 was really written by the export.
    ctx_.r3 = 0xFFFFFFFF'00000000ull | format_address;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Slot 0 is r3 and holds the format, so the arguments start at slot 1. r1 must already be
      // set, because the later slots lie on the stack.
      qel::test::SetArgumentSlot(ctx_, memory_, 1 + i, args[i]);
    }
    print.function(ctx_, memory_.base());
    return ctx_.r3;
  }

  qel::test::GuestBuffer memory_{0x10000};
  PPCContext ctx_{};
};

TEST_F(DebugPrint, LogsTheTextWithoutTrailingWhiteSpace) {
  struct Case {
    const char* format;
    std::vector<std::uint64_t> args;
    // An empty list means no line at all, while a list with one empty string means a line with
    // only the prefix. That line keeps the blank after the colon, so the trimming applies to the
    // text and not to the finished message.
    std::vector<const char*> logged;  // the text after "<label>: "
  } cases[] = {
      {"Loaded level %d\r\n", {3}, {"Loaded level 3"}},
      {" \n", {}, {""}},  // trimmed to nothing, still logged
      {"a \t\v\f\r\n", {}, {"a"}},
      {"  leading kept", {}, {"  leading kept"}},
      {"x\ny\n", {}, {"x\ny"}},
      {"", {}, {}},
      {"%", {}, {}},  // the engine fails: nothing
      {"%5", {7}, {}},
      {nullptr, {}, {}},
  };
  for (const Print& print : kPrints) {
    SCOPED_TRACE(print.label);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.format ? c.format : "(null format)");
      qel::test::LogCapture capture;
      EXPECT_EQ(Call(print, c.format, c.args), 0u);
      std::vector<std::string> want;
      for (const char* text : c.logged) {
        want.push_back(std::string(print.label) + ": " + text);
      }
      EXPECT_EQ(Logged(capture), want);
    }
  }
}

TEST_F(DebugPrint, ArgumentsStartAtR4AndContinueOnTheStack) {
  for (const Print& print : kPrints) {
    SCOPED_TRACE(print.label);
    qel::test::LogCapture capture;
    // Seven arguments fit in r4 to r10; 8, -9 and the 64-bit value come from the stack. %d uses
    // the low word, 0xFFFFFFF7, which is -9, and %lld takes the whole slot.
    EXPECT_EQ(Call(print, "%d,%d,%d,%d,%d,%d,%d,%d,%d,%lld",
                   {1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFFFF'FFFFFFF7ull, 1ull << 40}),
              0u);
    EXPECT_EQ(Logged(capture), std::vector<std::string>{std::string(print.label) +
                                                        ": 1,2,3,4,5,6,7,8,-9,1099511627776"});
  }
}

// The text is formatted even where the level filters the line: a count store
// still reaches the guest.
TEST_F(DebugPrint, FormatsEvenWhenTheLineIsFiltered) {
  qel::test::LogCapture capture;
  qel::SetCategoryLevel(qel::log::krnl(), spdlog::level::warn);
  for (const Print& print : kPrints) {
    SCOPED_TRACE(print.label);
    // Cleared for each export, so that the 4 stored by the first cannot pass for the second.
    memory_.Write32(kCountTarget, 0);
    EXPECT_EQ(Call(print, "four%n", {kCountTarget}), 0u);
    EXPECT_EQ(memory_.Read32(kCountTarget), 4u);
  }
  EXPECT_TRUE(Logged(capture).empty());
}

TEST(DebugPrintRegistry, BothPrintsAreRegisteredOnce) {
  for (const Print& print : kPrints) {
    SCOPED_TRACE(print.label);
    EXPECT_EQ(qel::ppc::LookupExportFunction(print.label), print.function);
    // Lookup stops at the first match and would hide a duplicate, so the rows are counted as well.
    int rows = 0;
    for (const auto& [name, function] : qel::ppc::GetPPCFuncRegistry()) {
      rows += std::string("__imp__") + print.label == name;
    }
    EXPECT_EQ(rows, 1);
  }
}

}  // namespace
