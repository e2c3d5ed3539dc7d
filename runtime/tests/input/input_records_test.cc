// The controller records as the guest reads them: big-endian fields at the
// console's offsets, and the merge rule every pad source shares.

#include "qel/input/input_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qel_test/scripted_input_driver.h"

namespace {

using qel::input::X_INPUT_KEYSTROKE;
using qel::input::X_INPUT_STATE;
using qel::test::MakeState;
using qel::test::Pad;

// Copies the record as it lies in memory, without going through the fields' conversion to host
// values. The record must be trivially copyable for memcpy, and the vector's length also pins its
// size.
template <typename Record>
std::vector<std::uint8_t> BytesOf(const Record& record) {
  std::vector<std::uint8_t> bytes(sizeof(record));
  std::memcpy(bytes.data(), &record, sizeof(record));
  return bytes;
}

// The rows fix the layout: packet number at bytes 0 to 3, buttons at 4, triggers at 6 and 7, then
// four 16-bit axes from byte 8. A right Y of -2 is 0xFFFE and so reads FF FE.
TEST(InputRecords, StateFieldsAreStoredBigEndian) {
  struct Case {
    const char* name;
    X_INPUT_STATE state;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"packet 255", MakeState(255, {}), {0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"left Y -1", MakeState(0, {.ly = -1}), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"left Y 256", MakeState(0, {.ly = 256}), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {"start + A", MakeState(0, {.buttons = 0x1010}),
       {0, 0, 0, 0, 0x10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"left shoulder + B", MakeState(0, {.buttons = 0x2100}),
       {0, 0, 0, 0, 0x21, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"triggers and right stick",
       MakeState(0x01020304, {.left_trigger = 7, .right_trigger = 9, .rx = 0x1234, .ry = -2}),
       {1, 2, 3, 4, 0, 0, 7, 9, 0, 0, 0, 0, 0x12, 0x34, 0xFF, 0xFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BytesOf(c.state), c.bytes);
  }
}

// 255 + 1 is 0x100, stored as 00 00 01 00, so the carry shows in byte 2. Adding to the raw bytes
// on a little-endian host would carry the wrong way.
TEST(InputRecords, IncrementingAPacketNumberCarriesAcrossBytesAndWraps) {
  X_INPUT_STATE state = MakeState(255, {});
  qel::input::IncrementPacketNumber(state);
  EXPECT_EQ(BytesOf(state)[2], 0x01);
  EXPECT_EQ(BytesOf(state)[3], 0x00);
  state.packet_number = 0xFFFFFFFFu;
  qel::input::IncrementPacketNumber(state);
  EXPECT_EQ(state.packet_number, 0u);
}

TEST(InputRecords, KeystrokeOfAUserIsItsEightGuestBytes) {
  X_INPUT_KEYSTROKE key{};
  key.virtual_key = 0x5800;
  key.unicode = 0;
  key.flags = qel::input::kKeystrokeKeyDown;
  key.user_index = 2;
  key.hid_code = 0;
  // Flags fill bytes 4 and 5 with the high byte first, so key down reads 00 01 and adding the
  // repeat bit makes it 00 05. The user index follows in byte 6.
  EXPECT_EQ(BytesOf(key), (std::vector<std::uint8_t>{0x58, 0, 0, 0, 0, 0x01, 2, 0}));
  key.flags = qel::input::kKeystrokeKeyDown | qel::input::kKeystrokeRepeat;
  EXPECT_EQ(BytesOf(key), (std::vector<std::uint8_t>{0x58, 0, 0, 0, 0, 0x05, 2, 0}));
}

// Axes compare by magnitude, and a tie keeps the value already there: -30000 stays against 30000.
// -32768 beats 32767, which needs a magnitude wider than 16 signed bits. Triggers take the larger
// value one by one.
TEST(InputRecords, MergeTakesTheStrongerAxisAndKeepsTiesAndOrsButtons) {
  struct Case {
    Pad into;
    Pad other;
    Pad merged;
  } cases[] = {
      {{.lx = -20000}, {.lx = 30000}, {.lx = 30000}},
      {{.lx = -30000}, {.lx = 30000}, {.lx = -30000}},
      {{.lx = 32767}, {.lx = -32768}, {.lx = -32768}},
      {{.ly = 5, .ry = -9}, {.ly = -5, .ry = 10}, {.ly = 5, .ry = 10}},
      {{.buttons = 0x1000, .left_trigger = 40, .right_trigger = 200},
       {.buttons = 0x0010, .left_trigger = 90, .right_trigger = 10},
       {.buttons = 0x1010, .left_trigger = 90, .right_trigger = 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.into.lx << " " << c.other.lx);
    X_INPUT_STATE into = MakeState(0, c.into);
    // Only the gamepad part is passed, so the packet number is left for the caller to settle.
    qel::input::MergeGamepad(into.gamepad, MakeState(0, c.other).gamepad);
    EXPECT_EQ(qel::test::PadOf(into.gamepad), c.merged);
  }
}

}  // namespace
