// The kernel's HID exports: fixed answers of a console without USB keyboards
// or mice, and the controller and wireless driver placeholders.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

namespace {

using qel::test::CallExport;
using qel::test::GuestBuffer;

TEST(HidExports, ReportNoDeviceWhateverTheArguments) {
  struct Case {
    const char* name;
    // The whole 64-bit register is compared, so a status that came back sign-extended, such as
    // 0xFFFFFFFFC000009D, would fail.
    std::uint64_t r3;
  } cases[] = {
      {"HidReadKeys", 0x00000000C000009Dull},
      {"HidGetCapabilities", 0x00000000C0000001ull},
      {"HidReadMouseChanges", 0x00000000C0000001ull},
  };
  qel::test::LogCapture capture;
  // The non-zero fill makes a stray write of zeros show up in the snapshot comparison below.
  GuestBuffer memory(0x1000, 0x5A);
  const std::vector<std::uint8_t> before = memory.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three values stand for a null pointer, an offset inside the 0x1000-byte buffer, where a
    // write would be seen, and a value with all 64 bits set.
    for (std::uint64_t arg : {0ull, 0x100ull, 0xFFFFFFFFFFFFFFFFull}) {
      EXPECT_EQ(CallExport(c.name, memory, {arg, arg, arg}).r3, c.r3);
    }
  }
  // Checked once after all nine calls: none of them may have written to guest memory or logged a
  // line.
  EXPECT_EQ(memory.Snapshot(), before);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(HidExports, LastInputTimeWritesZeroWhereAsked) {
  GuestBuffer memory(0x1000, 0x5A);
  EXPECT_EQ(CallExport("HidGetLastInputTime", memory, {0x100}).r3, 0u);
  EXPECT_EQ(memory.Read32(0x100), 0u);
  // The bytes on either side of 0x100 to 0x103 keep the fill, so the export writes exactly one
  // 32-bit word.
  EXPECT_EQ(memory.Read8(0xFF), 0x5A);
  EXPECT_EQ(memory.Read8(0x104), 0x5A);
  // Taken again here because the first call has already changed the word at 0x100. A zero pointer
  // must still return 0, and must not be treated as offset 0 of the buffer.
  const std::vector<std::uint8_t> before = memory.Snapshot();
  EXPECT_EQ(CallExport("HidGetLastInputTime", memory, {0}).r3, 0u);
  EXPECT_EQ(memory.Snapshot(), before);
}

TEST(HidExports, DriverPlaceholdersLogTheirNameAndKeepTheGuestsR3) {
  const char* names[] = {
      "XInputdGetCapabilities",
      "XInputdReadState",
      "XInputdWriteState",
      "XInputdNotify",
      "XInputdRawState",
      "XInputdGetDeviceStats",
      "XInputdResetDevice",
      "XInputdSetRingOfLight",
      "XInputdSetRFPowerMode",
      "XInputdSetRadioFrequency",
      "XInputdPassThroughRFCommand",
      "XInputdPowerDownDevice",
      "XInputdReadTextKeystroke",
      "XInputdSendStayAliveRequest",
      "XInputdFFGetDeviceInfo",
      "XInputdFFSetEffect",
      "XInputdFFUpdateEffect",
      "XInputdFFEffectOperation",
      "XInputdFFDeviceControl",
      "XInputdFFSetDeviceGain",
      "XInputdFFCancelIo",
      "XInputdFFSetRumble",
      "XInputdGetLastTextInputTime",
      "XInputdSetTextMessengerIndicator",
      "XInputdSetTextDeviceKeyLocks",
      "XInputdGetTextDeviceKeyLocks",
      "XInputdControl",
      "XInputdSetWifiChannel",
      "XInputdGetDevicePid",
      "XInputdGetFailedConnectionOrBind",
      "XInputdSetFailedConnectionOrBindCallback",
      "XInputdSetMinMaxAuthDelay",
      "DrvSetSysReqCallback",
      "DrvSetUserBindingCallback",
      "DrvSetContentStorageCallback",
      "DrvSetAutobind",
      "DrvGetContentStorageNotification",
      "DrvXenonButtonPressed",
      "DrvBindToUser",
      "DrvSetDeviceConfigChangeCallback",
      "DrvDeviceConfigChange",
      "DrvSetMicArrayStartCallback",
      "DrvSetAudioLatencyCallback",
  };
  // Catches a name dropped from or added to the list by accident; a deliberate change to the list
  // must update this count too.
  ASSERT_EQ(std::size(names), 43u);
  qel::test::LogCapture capture;
  GuestBuffer memory(0x1000, 0x5A);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Without this, lines from earlier names would pile up and the count of one below would fail
    // from the second name on.
    capture.Clear();
    PPCContext ctx = qel::test::ExportCallContext({5, 6});
    // The copy is made before the call, since the export works on ctx itself. Comparing all bytes
    // covers every register, not just r3.
    const PPCContext before = ctx;
    ASSERT_TRUE(CallExport(name, memory, ctx));
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof(ctx)), 0) << "a register changed";
    const auto lines = capture.lines();
    // This has to stop the test on failure, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].category, "krnl");
    // For example, XInputdControl must log "__imp__XInputdControl STUB".
    EXPECT_EQ(lines[0].message, std::string("__imp__") + name + " STUB");
  }
}

}  // namespace
