// The local user's identity, sign-in answers and setting records.

#include "qel/system/xam/user_profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel_test/scoped_setting.h"

namespace {

using qel::system::xam::BinarySetting;
using qel::system::xam::Int32Setting;
using qel::system::xam::Setting;
using qel::system::xam::UserProfile;
using qel::test::ScopedSetting;

// The text is read as hex first, with or without a 0x prefix, so "12345" gives 0x12345. When that
// fails it is read as decimal: "123z" gives the leading 123, and 17 ones, which need more than 64
// bits as hex, give the decimal number. Text that yields nothing or zero gives the default id, as
// do 17 letters F, which are too long for hex and hold no decimal digit.
TEST(UserProfile, TheXuidSettingReadsAsHexThenDecimal) {
  struct Case {
    std::string text;
    std::uint64_t xuid;
  } cases[] = {
      {"B13E07DFF9AB6772", 0xB13E07DFF9AB6772},
      {"0x00000000000000AB", 0xAB},
      {"0X1f", 0x1F},
      {"12345", 0x12345},
      {"123z", 123},
      {std::string(17, '1'), 11111111111111111ull},
      {std::string(17, 'F'), 0xB13EBABEBABEBABE},
      {"", 0xB13EBABEBABEBABE},
      {"0", 0xB13EBABEBABEBABE},
      {"0x", 0xB13EBABEBABEBABE},
      {"zz", 0xB13EBABEBABEBABE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The setting must be in place before the profile is made, so each case makes a new
    // UserProfile after it.
    ScopedSetting xuid("user_profile_xuid", c.text);
    EXPECT_EQ(UserProfile().xuid(), c.xuid);
  }
  // An empty name setting does not give an empty name but "User".
  ScopedSetting name("user_profile_name", "");
  EXPECT_EQ(UserProfile().name(), "User");
}

// 0 stands for no xuid and "" for no name, so each call changes only the part it is given. The id
// 5 from the second call is still there after the third, which sets only the name.
TEST(UserProfile, SetIdentityKeepsWhatItIsNotGiven) {
  UserProfile profile;
  const std::uint64_t xuid = profile.xuid();
  profile.SetIdentity(0, "");
  EXPECT_EQ(profile.xuid(), xuid);
  EXPECT_EQ(profile.name(), "Player");
  profile.SetIdentity(5, "");
  EXPECT_EQ(profile.xuid(), 5u);
  EXPECT_EQ(profile.name(), "Player");
  profile.SetIdentity(0, "Ada");
  EXPECT_EQ(profile.xuid(), 5u);
  EXPECT_EQ(profile.name(), "Ada");
}

// One profile serves all the cases, so it must read the settings at each call and not keep what
// they were when it was made. The live setting has no effect unless the user is signed in. With
// both on, the state is 2 but the type is 3, so the two numbers are not interchangeable.
TEST(UserProfile, SignInFollowsTheSettingsAtEachQuery) {
  struct Case {
    const char* signed_in;
    const char* live;
    std::uint32_t state;
    std::uint32_t type;
    bool is_live;
  } cases[] = {
      {"false", "false", 0, 0, false},
      {"false", "true", 0, 0, false},
      {"true", "false", 1, 1, false},
      {"true", "true", 2, 3, true},
  };
  UserProfile profile;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signed_in << " " << c.live);
    ScopedSetting signed_in("user_profile_signed_in", c.signed_in);
    ScopedSetting live("user_live_signed_in", c.live);
    EXPECT_EQ(profile.signin_state(), c.state);
    EXPECT_EQ(profile.type(), c.type);
    EXPECT_EQ(profile.is_live_signed_in(), c.is_live);
    EXPECT_EQ(profile.is_signed_in(), std::string(c.signed_in) == "true");
  }
}

// Both the order and the values of the default list are fixed here. A change to one default needs
// a change at the same position of this table.
TEST(UserProfile, TheDefaultRecordsStandInOrderAndAnIdIsReplacedInPlace) {
  struct Default {
    std::uint32_t id;
    Setting::Type type;
    // For the other types this column is 0 and is not compared.
    std::int32_t value;  // for integers
  };
  const Default defaults[] = {
      {0x10040002, Setting::Type::kInt32, 0},   {0x10040003, Setting::Type::kInt32, 3},
      {0x10040004, Setting::Type::kInt32, 0},   {0x10040005, Setting::Type::kInt32, 0},
      {0x10040006, Setting::Type::kInt32, 250}, {0x5004000B, Setting::Type::kFloat, 0},
      {0x1004000C, Setting::Type::kInt32, 0},   {0x1004000D, Setting::Type::kInt32, 0},
      {0x1004000E, Setting::Type::kInt32, 100}, {0x402C0011, Setting::Type::kUnicode, 0},
      {0x10040012, Setting::Type::kInt32, 1},   {0x10040013, Setting::Type::kInt32, 0},
      {0x10040015, Setting::Type::kInt32, 0},   {0x10040018, Setting::Type::kInt32, 0},
      {0x1004001D, Setting::Type::kInt32, static_cast<std::int32_t>(0xFFFF0000)},
      {0x1004001E, Setting::Type::kInt32, static_cast<std::int32_t>(0xFF00FF00)},
      {0x10040022, Setting::Type::kInt32, 1},   {0x10040023, Setting::Type::kInt32, 0},
      {0x10040024, Setting::Type::kInt32, 0},   {0x10040026, Setting::Type::kInt32, 0},
      {0x10040027, Setting::Type::kInt32, 0},   {0x10040028, Setting::Type::kInt32, 0},
      {0x10040029, Setting::Type::kInt32, 0},   {0x10040038, Setting::Type::kInt32, 0},
      {0x10040039, Setting::Type::kInt32, 0},   {0x4064000F, Setting::Type::kUnicode, 0},
      {0x63E83FFF, Setting::Type::kBinary, 0},  {0x63E83FFE, Setting::Type::kBinary, 0},
      {0x63E83FFD, Setting::Type::kBinary, 0},
  };
  UserProfile profile;
  // Must be an ASSERT: the loop below indexes settings() by the table's size and would read past a
  // shorter list.
  ASSERT_EQ(profile.settings().size(), std::size(defaults));
  for (std::size_t i = 0; i < std::size(defaults); ++i) {
    const Setting& setting = *profile.settings()[i];
    SCOPED_TRACE(testing::Message() << std::hex << defaults[i].id);
    EXPECT_EQ(setting.setting_id, defaults[i].id);
    EXPECT_EQ(setting.type, defaults[i].type);
    // The binary records are in the list by default but hold no value yet, so is_set is false for
    // exactly those.
    EXPECT_EQ(setting.is_set, defaults[i].type != Setting::Type::kBinary);
    if (defaults[i].type == Setting::Type::kInt32) {
      EXPECT_EQ(static_cast<const Int32Setting&>(setting).value, defaults[i].value);
    }
  }
  // The loop checks only id, type and is_set of the text records, so the picture key's text is
  // compared here.
  const auto* picture =
      static_cast<const qel::system::xam::UnicodeSetting*>(profile.GetSetting(0x4064000F));
  EXPECT_EQ(picture->value, u"gamercard_picture_key");
  EXPECT_EQ(profile.GetSetting(0x12345678), nullptr);

  // Replacing by id keeps both the list's length and the position, index 4 here, while the value
  // goes from 250 to 7. The id added after it is new, so it goes to the end.
  profile.AddSetting(std::make_unique<Int32Setting>(0x10040006, 7));
  ASSERT_EQ(profile.settings().size(), std::size(defaults));
  EXPECT_EQ(profile.settings()[4]->setting_id, 0x10040006u);
  EXPECT_EQ(static_cast<const Int32Setting*>(profile.GetSetting(0x10040006))->value, 7);
  profile.AddSetting(std::make_unique<Int32Setting>(0x10040099, 1));
  EXPECT_EQ(profile.settings().back()->setting_id, 0x10040099u);
}

TEST(ProfileSettings, ValuesFillTheGuestRecordAndTheResultStream) {
  std::uint8_t buffer[64] = {};
  // The stream stands for guest address 0x40001000 and starts at offset 4, so the first bytes
  // appended land at buffer + 4 and have the guest address 0x40001004.
  qel::system::xam::SettingByteStream stream(0x40001000, buffer, sizeof(buffer), 4);
  qel::system::xam::X_USER_PROFILE_SETTING_DATA data{};
  qel::system::xam::UnicodeSetting text(0x402C0011, u"Hi");
  // The text is stored as big-endian units with a closing zero: "Hi" takes 3 * 2 = 6 bytes. The
  // record's value is that byte count and its pointer is where the text starts, and the stream
  // moves from 4 to 10.
  text.Append(&data, &stream);
  EXPECT_EQ(data.type, 4);
  EXPECT_EQ(data.value, 6u);
  EXPECT_EQ(data.pointer, 0x40001004u);
  EXPECT_EQ(stream.offset(), 10u);
  const std::uint8_t expected[] = {0, 'H', 0, 'i', 0, 0};
  EXPECT_EQ(std::memcmp(buffer + 4, expected, sizeof(expected)), 0);

  // Cleared so that the text's size and pointer do not carry over. An empty binary setting leaves
  // both at 0 and takes no room in the stream, which stays at 10.
  data = {};
  BinarySetting empty(0x63E83FFF);
  empty.Append(&data, &stream);
  EXPECT_EQ(data.type, 6);
  EXPECT_EQ(data.value, 0u);
  EXPECT_EQ(data.pointer, 0u);
  EXPECT_EQ(stream.offset(), 10u);

  data = {};
  // A float travels in the value word as its IEEE 754 bits, and 1.0f is 0x3F800000. It is not
  // converted to the integer 1.
  qel::system::xam::FloatSetting number(0x5004000B, 1.0f);
  number.Append(&data, &stream);
  EXPECT_EQ(data.value, 0x3F800000u);
}

}  // namespace
