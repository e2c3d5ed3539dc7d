// The console configuration settings as the guest reads them: the fixed
// table, the two values that come from the runtime's settings, the buffer
// and size rules, and the refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/expect_settings.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

using qel::test::CallGuestExport;

// No row expects the export to write 0xCD, so a byte that still holds it was left alone.
constexpr std::uint8_t kFill = 0xCD;
// No row expects this as a reported size, except the one that passes no size address, so a stale
// size cannot pass for a real one.
constexpr std::uint16_t kSizeFill = 0xEEEE;

// Each setting is checked for type, category, default, lifecycle and help text, so changing any of
// these in the runtime has to be repeated here.
TEST(XConfigSettings, SettingsRegisterAsGiven) {
  using qel::cvar::FlagType;
  qel::test::ExpectSettings({
      {"user_language", FlagType::kUint32, "Kernel", "1", qel::cvar::Lifecycle::kHotReload, {},
       {}, "User's language ID"},
  });
  qel::test::ExpectSettings({
      {"user_country", FlagType::kUint32, "Kernel", "103", qel::cvar::Lifecycle::kHotReload, {},
       {}, "User's country ID"},
  });
}

TEST(XConfigSettings, ReadsFollowTheTableAndTheBufferRules) {
  qel::test::GuestRuntime guest;
  ASSERT_TRUE(guest.ok());
  qel::memory::Memory& memory = guest.memory();
  const std::uint32_t buffer = memory.SystemHeapAlloc(16);
  const std::uint32_t size = memory.SystemHeapAlloc(4);
  ASSERT_NE(buffer, 0u);
  ASSERT_NE(size, 0u);
  // Four different bytes make the stored order visible: the row "language" expects 1, 2, 3, 4,
  // most significant byte first.
  qel::test::ScopedSetting language("user_language", "16909060");  // 0x01020304
  // 359 is 0x167, so the one-byte row expects 0x67 and the higher bits dropped.
  qel::test::ScopedSetting country("user_country", "359");         // low byte 0x67

  struct Row {
    const char* name;
    std::uint16_t category;
    std::uint16_t setting;
    bool with_buffer;
    std::uint16_t buffer_size;
    bool with_size;
    std::uint32_t status;
    // The longest value is four bytes, so the fifth shows whether a write ran past its end, even
    // where the row offers a buffer of eight.
    std::vector<std::uint8_t> bytes;  // the buffer's first five bytes afterwards
    std::uint16_t reported_size;
    const char* warning;  // empty for none
  };
  const std::vector<std::uint8_t> untouched(5, kFill);
  // Status 0 goes with the setting's own size, not the buffer's: "fixed word" offers 8 bytes and
  // reports 4. Refused rows expect size 0 and an untouched buffer. A null buffer is accepted with
  // size 0 as a size query, but refused with size 1.
  const Row rows[] = {
      {"language", 3, 9, true, 4, true, 0, {1, 2, 3, 4, kFill}, 4, ""},
      {"country, one byte", 3, 14, true, 1, true, 0, {0x67, kFill, kFill, kFill, kFill}, 1, ""},
      {"country, empty buffer", 3, 14, true, 0, true, 0xC0000023, untouched, 0, ""},
      {"language, buffer too small", 3, 9, true, 3, true, 0xC0000023, untouched, 0, ""},
      {"no buffer, size only", 3, 9, false, 0, true, 0, untouched, 4, ""},
      {"no buffer with a size", 3, 9, false, 1, true, 0xC00000F1, untouched, 0, ""},
      {"fixed word", 3, 10, true, 8, true, 0, {0, 4, 0, 0, kFill}, 4, ""},
      {"fixed byte", 3, 0x19, true, 4, true, 0, {3, kFill, kFill, kFill, kFill}, 1, ""},
      {"user zero word", 3, 7, true, 4, false, 0, {0, 0, 0, 0, kFill}, kSizeFill, ""},
      {"unknown user setting", 3, 8, true, 4, true, 0xC00000F0, untouched, 0,
       "Unimplemented XConfig USER setting 0x0008"},
      {"secured setting", 2, 2, true, 4, true, 0, {0, 0, 0x10, 0, kFill}, 4, ""},
      {"unknown secured setting", 2, 3, true, 4, true, 0xC00000F0, untouched, 0,
       "Unimplemented XConfig SECURED setting 0x0003"},
      {"unknown category", 1, 1, true, 4, true, 0xC00000EF, untouched, 0,
       "Unimplemented XConfig category 0x0001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    memory.Fill(buffer, 16, kFill);
    // The reported size is a 16-bit value at the start of the four-byte cell. In big-endian order
    // that is the upper half of the word, hence the shift here and the shift back when it is read.
    guest.Write32(size, static_cast<std::uint32_t>(kSizeFill) << 16);
    qel::test::LogCapture log;
    EXPECT_EQ(CallGuestExport(memory, "ExGetXConfigSetting",
                              {row.category, row.setting, row.with_buffer ? buffer : 0u,
                               row.buffer_size, row.with_size ? size : 0u}),
              row.status);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < 5; ++i) bytes.push_back(guest.Read8(buffer + i));
    EXPECT_EQ(bytes, row.bytes);
    EXPECT_EQ(guest.Read32(size) >> 16, row.reported_size);
    const std::string warning = row.warning;
    // The general text is counted first, so a row without a warning fails on any such line and the
    // others on a second one.
    EXPECT_EQ(log.Count(spdlog::level::warn, "Unimplemented XConfig"), warning.empty() ? 0 : 1);
    if (!warning.empty()) {
      EXPECT_EQ(log.Count(spdlog::level::warn, warning, "krnl"), 1);
    }
  }
}

TEST(XConfigSettings, WritesAreAStub) {
  qel::test::GuestRuntime guest;
  ASSERT_TRUE(guest.ok());
  qel::test::LogCapture log;
  // Category 3, setting 9 is the language the test above reads. The returned status is ignored;
  // only the log line is held.
  CallGuestExport(guest.memory(), "ExSetXConfigSetting", {3, 9, 0, 0});
  EXPECT_EQ(log.Count(spdlog::level::warn, "__imp__ExSetXConfigSetting STUB", "krnl"), 1);
}

}  // namespace
