// The XAM user exports through their shims over a running title: profile
// setting reads and writes (title-specific values in host files under a
// temporary content root), identity and rights of the one local user, the
// sign-in interface that closes itself, and the achievement enumerator over
// the title's own title data.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/kernel/xam_ui.h"
#include "qel/system/xam/app_manager.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xnotify_listener.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/title_data_builder.h"
#include "xam_title_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::test::kUntouched;
using qel::test::ScopedSetting;

// The result that both the direct calls and the overlapped records are compared with when an
// export turns down its arguments.
constexpr std::uint32_t kInvalid = 87;

// In these three ids the top four bits equal the type byte the tests expect, and the next twelve
// bits equal the byte count. 0x10040002 gives type 1 and 4 bytes, 0x4064000F gives type 4 and
// 0x064 = 100 bytes, 0x63E83FFF gives type 6 and 0x3E8 = 1000 bytes. The expected buffer sizes
// below follow from those counts.
constexpr std::uint32_t kLanguageId = 0x10040002;     // 32-bit integer, default 0
constexpr std::uint32_t kPictureKeyId = 0x4064000F;   // text of up to 100 bytes
constexpr std::uint32_t kTitleSettingId = 0x63E83FFF;  // title bytes, up to 1000

// Wraps the profile setting exports in helpers that build guest-side arguments and return guest
// addresses. The helpers allocate from the system heap of the running title, so they work only
// after SetUp.
class XamUserTest : public qel::test::XamTitleTest {
 protected:
  // Made with the fixture, before the title's threads run: a capture added
  // while another thread logs races on the loggers' sink lists.
  qel::test::LogCapture log_;

  qel::system::xam::UserProfile* profile() { return kernel()->user_profile(); }

  // Guest setting ids.
  std::uint32_t Ids(const std::vector<std::uint32_t>& ids) {
    // One spare word after the ids keeps the block non-empty for an empty list. Alloc zeroes it,
    // so the list is followed by a zero word.
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(4 * ids.size() + 4));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Write32(address + static_cast<std::uint32_t>(4 * i), ids[i]);
    }
    return address;
  }
  // A buffer of `size` bytes filled with 0xA5 around a zero-filled body.
  std::uint32_t Buffer(std::uint32_t size) {
    // The 64 bytes past the requested size get the same 0xA5 fill as the rest. A test can then
    // tell bytes an export wrote from bytes it left alone, and can look just past the end for an
    // overrun.
    const std::uint32_t address = Alloc(size + 64);
    std::memset(Host(address), 0xA5, size + 64);
    return address;
  }
  // Reorders the arguments for the shim, where the XUID count and list come before the setting
  // count and ids. The defaults give a synchronous read by user index. A zero buffer together with
  // a zero size cell asks for the required size.
  std::uint32_t Read(std::uint32_t user, std::uint32_t ids, std::uint32_t count,
                     std::uint32_t size_cell, std::uint32_t buffer, std::uint32_t xuids = 0,
                     std::uint32_t xuid_count = 0, std::uint32_t overlapped = 0) {
    return Call("XamUserReadProfileSettings",
                {0, user, xuid_count, xuids, count, ids, size_cell, buffer, overlapped});
  }
  // One 40-byte setting record of a write.
  std::uint32_t WriteRecords(const std::vector<std::array<std::uint32_t, 4>>& records) {
    // Each input array is {id, type, length, pointer}. The fields not written below stay zero
    // because Alloc clears the block.
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(40 * records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::uint32_t record = address + static_cast<std::uint32_t>(40 * i);
      const auto& [id, type, length, pointer] = records[i];
      Write32(record, 2);
      Write32(record + 16, id);
      // The type is a single byte at offset 24, so it is stored without byte swapping. The words
      // around it are big-endian.
      Host(record + 24)[0] = static_cast<std::uint8_t>(type);
      Write32(record + 32, length);
      Write32(record + 36, pointer);
    }
    return address;
  }
  // Reads big-endian 16-bit units up to the first zero unit. The length has no bound, so the
  // address must point at terminated text.
  std::u16string GuestText(std::uint32_t address) {
    std::u16string text;
    for (std::uint16_t unit = 0; (unit = qel::LoadBigEndian<std::uint16_t>(Host(address))) != 0;
         address += 2) {
      text.push_back(static_cast<char16_t>(unit));
    }
    return text;
  }
  // The host file is named by the id as eight uppercase hex digits, for example 63E83FFF, inside
  // the title's user content directory.
  fs::path SettingFile(std::uint32_t id) {
    return kernel()->content_manager()->ResolveGameUserContentPath() /
           fmt::format("{:08X}", id);
  }
  // Reads one setting with a buffer of the required size.
  struct Answer {
    // Result of the second read, the one with a buffer. The sizing read is checked inside ReadOne.
    std::uint32_t result = 0;
    std::uint32_t buffer = 0;
  };
  // Makes two calls. The first passes size 0 and no buffer, must answer 122 and stores the
  // required size in the cell. The second passes a buffer of that size. For kTitleSettingId that
  // is 8 + 40 + 1000 = 1048 bytes, with the record at buffer + 8 and its value at buffer + 48.
  Answer ReadOne(std::uint32_t id) {
    const std::uint32_t size = Cell(0);
    const std::uint32_t ids = Ids({id});
    EXPECT_EQ(Read(0, ids, 1, size, 0), 122u);
    const std::uint32_t buffer = Buffer(Read32(size));
    return {Read(0, ids, 1, size, buffer), buffer};
  }
};

TEST_F(XamUserTest, ReadSizesThenLaysOutRecordsAndValues) {
  const std::uint32_t ids = Ids({kLanguageId, kPictureKeyId});
  const std::uint32_t size = Cell(0);
  EXPECT_EQ(Read(0, ids, 2, size, 0), 122u);
  // An 8-byte header, two 40-byte records and the 100 bytes reserved by the picture key id: 8 + 80
  // + 100 = 188. The integer adds nothing because its value sits inside its record.
  EXPECT_EQ(Read32(size), 188u);

  const std::uint32_t buffer = Buffer(188);
  ASSERT_EQ(Read(0, ids, 2, size, buffer), 0u);
  EXPECT_EQ(Read32(buffer), 2u);
  // The header's second word is the guest address of the first record, directly behind the header.
  EXPECT_EQ(Read32(buffer + 4), buffer + 8);
  const std::uint32_t first = buffer + 8;
  EXPECT_EQ(Read32(first), 1u);
  EXPECT_EQ(Read32(first + 8), 0u);
  EXPECT_EQ(Read32(first + 16), kLanguageId);
  EXPECT_EQ(Host(first + 24)[0], 1u);
  EXPECT_EQ(Read32(first + 32), 0u);
  const std::uint32_t second = first + 40;
  EXPECT_EQ(Read32(second), 1u);
  EXPECT_EQ(Read32(second + 16), kPictureKeyId);
  EXPECT_EQ(Host(second + 24)[0], 4u);
  // The length is in bytes and includes the terminator: 21 characters plus a zero make 22 units,
  // or 44 bytes.
  EXPECT_EQ(Read32(second + 32), 44u);
  // Value bytes start after the last record: 8 + 2 * 40 = 88. The record holds an absolute guest
  // address, not an offset.
  ASSERT_EQ(Read32(second + 36), buffer + 88);
  EXPECT_EQ(GuestText(buffer + 88), u"gamercard_picture_key");
  // The terminator is the unit at byte 42 of the text. In a big-endian word read there it is the
  // upper half, hence the shift.
  EXPECT_EQ(Read32(buffer + 88 + 42) >> 16, 0u) << "the terminating zero";

  // One byte short: the size the guest gave stays.
  Write32(size, 187);
  // A size that is not zero but too small gets the same 122 as the sizing call, yet the cell is
  // not updated with the required 188.
  EXPECT_EQ(Read(0, ids, 2, size, Buffer(187)), 122u);
  EXPECT_EQ(Read32(size), 187u);
}

TEST_F(XamUserTest, ReadRefusesBadRequestsWithoutWriting) {
  qel::test::LogCapture& log = log_;
  // Drops what was logged during start-up, so the later search sees just the messages of this
  // test's calls.
  log.Clear();
  std::vector<std::uint32_t> many(33, kLanguageId);
  // The valid id comes first, so an untouched buffer shows that the whole list is checked before
  // the first record is written.
  const std::uint32_t ids = Ids({kLanguageId, 0x10040999});
  struct Case {
    const char* label;
    std::uint32_t ids;
    std::uint32_t count;
    std::uint32_t size;
    bool with_buffer;
  } cases[] = {
      {"no ids", Ids({kLanguageId}), 0, 200, true},
      {"33 ids", Ids(many), 33, 4000, true},
      {"a size without a buffer", Ids({kLanguageId}), 1, 200, false},
      {"an id without a record", ids, 2, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::uint32_t size = Cell(c.size);
    // Size 200 without a buffer is refused, while size 0 without a buffer is the sizing request
    // that ReadOne relies on.
    const std::uint32_t buffer = c.with_buffer ? Buffer(c.size) : 0;
    EXPECT_EQ(Read(0, c.ids, c.count, size, buffer), kInvalid);
    EXPECT_EQ(Read32(size), c.size);
    if (buffer) {
      EXPECT_EQ(Read32(buffer), 0xA5A5A5A5u);
    }
  }
  EXPECT_TRUE(log.Contains("plXamUserReadProfileSettingsEx requested unimplemented setting 10040999"));

  // Through an overlapped record: completed with 87, nothing written.
  Overlapped overlapped = MakeOverlapped();
  const std::uint32_t buffer = Buffer(200);
  // The refusal is not returned directly here. The call answers pending, and the 87 arrives in the
  // record's result once the event is set.
  EXPECT_EQ(Read(0, ids, 2, Cell(200), buffer, 0, 0, overlapped.address), qel::X_ERROR_IO_PENDING);
  ASSERT_TRUE(WaitFor(overlapped));
  EXPECT_EQ(Record(overlapped)->result, kInvalid);
  EXPECT_EQ(Read32(buffer), 0xA5A5A5A5u);
}

TEST_F(XamUserTest, ReadChecksTheUser) {
  const std::uint32_t ids = Ids({kLanguageId});
  const std::uint32_t own = Alloc(16);
  qel::StoreBigEndian<std::uint64_t>(Host(own), profile()->xuid());
  const std::uint32_t foreign = Alloc(16);
  // The local user's XUID plus one, an id that does not match the signed-in profile.
  qel::StoreBigEndian<std::uint64_t>(Host(foreign), profile()->xuid() + 1);
  struct Case {
    const char* label;
    std::uint32_t user;
    std::uint32_t xuids;
    std::uint32_t xuid_count;
    bool signed_in;
    std::uint32_t result;
    std::uint32_t extended;
  } cases[] = {
      {"user 0", 0, 0, 0, true, 0, 0},
      {"user 1 without XUIDs", 1, 0, 0, true, qel::X_ERROR_NO_SUCH_USER, 0x80070525},
      {"user 1 with its own XUID", 1, own, 1, true, 0, 0},
      {"a foreign first XUID", 0, foreign, 1, true, qel::X_ERROR_FUNCTION_FAILED,
       qel::X_E_NO_SUCH_USER},
      {"a XUID list of none, user 1", 1, foreign, 0, true, qel::X_ERROR_NO_SUCH_USER, 0x80070525},
      {"signed out", 0, 0, 0, false, qel::X_ERROR_FUNCTION_FAILED, qel::X_E_NO_SUCH_USER},
  };
  // A non-empty XUID list takes precedence over the user index: user 1 succeeds with the local
  // XUID, and user 0 fails with a foreign one. With a count of 0 the list pointer is ignored and
  // the index decides again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedSetting signed_in("user_profile_signed_in", c.signed_in ? "true" : "false");
    // 48 bytes hold exactly the header and one record, 8 + 40, since an integer needs no bytes
    // behind its record.
    const std::uint32_t buffer = Buffer(48);
    EXPECT_EQ(Read(c.user, ids, 1, Cell(48), buffer, c.xuids, c.xuid_count), c.result);
    // A failing case runs twice, first synchronously and then through a record, because both
    // routes must report the same result.
    if (c.result != 0) {
      EXPECT_EQ(Read32(buffer), 0xA5A5A5A5u);
      Overlapped overlapped = MakeOverlapped();
      EXPECT_EQ(Read(c.user, ids, 1, Cell(48), buffer, c.xuids, c.xuid_count, overlapped.address),
                qel::X_ERROR_IO_PENDING);
      ASSERT_TRUE(WaitFor(overlapped));
      EXPECT_EQ(Record(overlapped)->result, c.result);
      // The extended code is compared just for the cases that end in X_ERROR_FUNCTION_FAILED.
      if (c.result == qel::X_ERROR_FUNCTION_FAILED) {
        EXPECT_EQ(Record(overlapped)->extended_error, c.extended);
      }
    } else if (c.xuid_count != 0) {
      // The user field is the eight bytes at record offset 8. A read by XUID fills them with the
      // whole XUID; a read by index puts the index in the first word and zero in the second.
      EXPECT_EQ(Read64(buffer + 8 + 8), profile()->xuid()) << "the user field holds the XUID";
    } else {
      EXPECT_EQ(Read32(buffer + 8 + 8), c.user);
      EXPECT_EQ(Read32(buffer + 8 + 12), 0u);
    }
  }
}

TEST_F(XamUserTest, WrittenBytesPersistAndReadBackAsTitleValues) {
  // Never written: no value.
  Answer before = ReadOne(kTitleSettingId);
  // Reading an unwritten setting succeeds. Its record says so with a zero first word and sixteen
  // zero bytes from offset 24, where the type, length and pointer would be.
  ASSERT_EQ(before.result, 0u);
  EXPECT_EQ(Read32(before.buffer + 8), 0u);
  EXPECT_EQ(Bytes(before.buffer + 8 + 24, 16), std::vector<std::uint8_t>(16, 0));

  const std::uint32_t value = Alloc(16);
  // Bytes 0x30 to 0x39, the ASCII digits, so the host file can be compared with a plain string.
  for (std::uint32_t i = 0; i < 10; ++i) Host(value)[i] = static_cast<std::uint8_t>(0x30 + i);
  // The arguments after the leading 0 are the user, the record count, the records and the
  // overlapped record, here 0 for a synchronous write.
  EXPECT_EQ(Call("XamUserWriteProfileSettings",
                 {0, 0, 1, WriteRecords({{kTitleSettingId, 6, 10, value}}), 0}),
            0u);
  std::ifstream file(SettingFile(kTitleSettingId), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<char> stored((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "0123456789");

  Answer after = ReadOne(kTitleSettingId);
  ASSERT_EQ(after.result, 0u);
  const std::uint32_t record = after.buffer + 8;
  // The first word of a record tells where the value came from: 0 for no value, 1 for the defaults
  // in the sizing test, 2 for a value the title wrote.
  EXPECT_EQ(Read32(record), 2u);
  EXPECT_EQ(Host(record + 24)[0], 6u);
  EXPECT_EQ(Read32(record + 32), 10u);
  ASSERT_EQ(Read32(record + 36), after.buffer + 48);
  EXPECT_EQ(Bytes(after.buffer + 48, 10), Bytes(value, 10));
}

TEST_F(XamUserTest, AnEmptyHostFileReadsAsATitleValueWithoutBytes) {
  // Opening an output stream does not create directories, and no setting has been written yet in
  // this test, so the path is made first.
  fs::create_directories(SettingFile(kTitleSettingId).parent_path());
  std::ofstream(SettingFile(kTitleSettingId), std::ios::binary).close();
  Answer answer = ReadOne(kTitleSettingId);
  ASSERT_EQ(answer.result, 0u);
  // The existence of the file decides, not its length. An empty file gives 2 and type 6 with
  // length 0 and a null pointer, whereas a setting without a file gives 0.
  EXPECT_EQ(Read32(answer.buffer + 8), 2u);
  EXPECT_EQ(Host(answer.buffer + 8 + 24)[0], 6u);
  EXPECT_EQ(Read32(answer.buffer + 8 + 32), 0u);
  EXPECT_EQ(Read32(answer.buffer + 8 + 36), 0u);
}

TEST_F(XamUserTest, WriteStoresOnlyByteStrings) {
  qel::test::LogCapture& log = log_;
  log.Clear();
  const std::uint32_t id_a = 0x63E83FFE;
  const std::uint32_t id_b = 0x63E83FFD;
  const std::uint32_t records = WriteRecords({
      {id_a, 1, 4, 0},     // a 32-bit integer: refused
      {id_b, 0, 4, 0},     // type 0, no pointer: four zero bytes
      {id_a, 0xFF, 4, 0},  // no value: skipped silently
  });
  // The call returns 0 even though it stores just one of the three records. A refused type shows
  // in the log, not in the result.
  EXPECT_EQ(Call("XamUserWriteProfileSettings", {0, 0, 3, records, 0}), 0u);
  EXPECT_TRUE(log.Contains("XamUserWriteProfileSettings: Unimplemented data type 1"));
  EXPECT_FALSE(log.Contains("Unimplemented data type 255"));

  // Two records named this id, type 1 and type 0xFF, and neither may leave a value behind.
  EXPECT_FALSE(profile()->GetSetting(id_a)->is_set);
  auto* stored = dynamic_cast<qel::system::xam::BinarySetting*>(profile()->GetSetting(id_b));
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->is_set);
  EXPECT_EQ(stored->type, qel::system::xam::Setting::Type::kBinary);
  // The type 0 record had length 4 and a null pointer, so its value is four zero bytes rather than
  // an empty one.
  EXPECT_EQ(stored->value, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(fs::file_size(SettingFile(id_b)), 4u);

  struct Case {
    const char* label;
    std::uint32_t user;
    std::uint32_t count;
    bool records;
    bool signed_in;
    std::uint32_t result;
  } cases[] = {
      {"no records", 0, 0, true, true, kInvalid},
      {"a null record pointer", 0, 1, false, true, kInvalid},
      {"user 1", 1, 1, true, true, qel::X_ERROR_NO_SUCH_USER},
      {"signed out", 0, 1, true, false, qel::X_ERROR_NO_SUCH_USER},
  };
  // Uses type 6, which the read-back test stores successfully, so the type is not what gets the
  // calls below refused.
  const std::uint32_t one = WriteRecords({{id_a, 6, 4, 0}});
  // A signed-out write answers X_ERROR_NO_SUCH_USER, unlike a signed-out read, which answers
  // X_ERROR_FUNCTION_FAILED.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedSetting signed_in("user_profile_signed_in", c.signed_in ? "true" : "false");
    EXPECT_EQ(Call("XamUserWriteProfileSettings", {0, c.user, c.count, c.records ? one : 0, 0}),
              c.result);
    EXPECT_FALSE(profile()->GetSetting(id_a)->is_set);
  }
}

TEST_F(XamUserTest, AValueLongerThanItsIdDeclaresIsLeftOutOfTheAnswer) {
  // 1,200 bytes under an id that reserves 1,000: the answer sized by the id
  // has no room for it.
  profile()->AddSetting(std::make_unique<qel::system::xam::BinarySetting>(
      kTitleSettingId, std::vector<std::uint8_t>(1200, 0x11)));
  // The setting went straight into the profile, past the write export. The sizing call still
  // counts the 1000 bytes from the id, so the buffer is 1048 bytes and 1200 cannot fit.
  Answer answer = ReadOne(kTitleSettingId);
  ASSERT_EQ(answer.result, 0u);
  EXPECT_EQ(Read32(answer.buffer + 8), 0u) << "read as having no value";
  EXPECT_EQ(Bytes(answer.buffer + 8 + 24, 16), std::vector<std::uint8_t>(16, 0));
  // 48 + 1000 is the end of the requested buffer. The 64 fill bytes behind it must survive, or the
  // long value ran over.
  EXPECT_EQ(Bytes(answer.buffer + 48 + 1000, 64), std::vector<std::uint8_t>(64, 0xA5));
  EXPECT_EQ(Host(answer.buffer + 48)[0], 0xA5u) << "nothing of the value was written";
}

TEST_F(XamUserTest, IdentityOfTheLocalUser) {
  ScopedSetting local("user_profile_signed_in", "true");
  ScopedSetting live("user_live_signed_in", "false");
  const std::uint32_t xuid = Cell();
  // With the live sign-in off, a second argument of 2 finds no user while 1 finds the local XUID.
  // The cell starts as 0xA5 bytes, so reading zero proves that the failing call cleared it.
  EXPECT_EQ(Call("XamUserGetXUID", {0, 2, xuid}), qel::X_E_NO_SUCH_USER);
  EXPECT_EQ(Read64(xuid), 0u);
  EXPECT_EQ(Call("XamUserGetXUID", {0, 1, xuid}), 0u);
  EXPECT_EQ(Read64(xuid), profile()->xuid());
  const std::uint32_t other = Cell();
  // Index 2 is a valid slot without a user, and its output is zeroed. Index 4 is out of range and
  // fails as an invalid argument.
  EXPECT_EQ(Call("XamUserGetXUID", {2, 1, other}), qel::X_E_NO_SUCH_USER);
  EXPECT_EQ(Read64(other), 0u);
  EXPECT_EQ(Call("XamUserGetXUID", {4, 1, other}), qel::X_E_INVALIDARG);
  EXPECT_EQ(Call("XamUserGetXUID", {0, 1, 0}), qel::X_E_INVALIDARG);

  const std::uint32_t info = Buffer(40);
  EXPECT_EQ(Call("XamUserGetSigninInfo", {2, 0, info}), qel::X_E_NO_SUCH_USER);
  // Even a failing call clears the 40-byte structure. The word after it keeps its fill, which pins
  // the size at 40.
  EXPECT_EQ(Bytes(info, 40), std::vector<std::uint8_t>(40, 0));
  EXPECT_EQ(Read32(info + 40), 0xA5A5A5A5u);
  EXPECT_EQ(Call("XamUserGetSigninInfo", {0, 0, info}), 0u);
  EXPECT_EQ(Read64(info), profile()->xuid());
  EXPECT_EQ(Read32(info + 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(info + 24))), "Player");

  const std::uint32_t name = Buffer(40);
  // The size counts bytes including the terminator: 4 gives "Pla" and a zero, and the fifth byte
  // stays 0xA5.
  EXPECT_EQ(Call("XamUserGetName", {0, name, 4}), 0u);
  EXPECT_EQ(Bytes(name, 5), (std::vector<std::uint8_t>{'P', 'l', 'a', 0, 0xA5}));
  EXPECT_EQ(Call("XamUserGetSigninState", {0}), 1u);
  EXPECT_EQ(Call("XamUserGetSigninState", {1}), 0u);
}

TEST_F(XamUserTest, GamertagsAreCutToFifteenCharacters) {
  profile()->SetIdentity(0, "ABCDEFGHIJKLMNOPQRST");
  const std::uint32_t tag = Buffer(64);
  // Here the size counts 16-bit units. A size of 15 is refused without writing, since fifteen
  // characters and the terminator need 16.
  EXPECT_EQ(Call("XamUserGetGamerTag", {0, tag, 15}), qel::X_E_INVALIDARG);
  EXPECT_EQ(Read32(tag), 0xA5A5A5A5u);
  EXPECT_EQ(Call("XamUserGetGamerTag", {0, tag, 16}), 0u);
  // The identity has 20 characters; the first 15, A to O, are kept. XamUserGetName below makes the
  // same cut although its buffer has room for all 20.
  EXPECT_EQ(GuestText(tag), u"ABCDEFGHIJKLMNO");

  const std::uint32_t name = Buffer(40);
  EXPECT_EQ(Call("XamUserGetName", {0, name, 40}), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(name))), "ABCDEFGHIJKLMNO");

  // A gamertag that is not UTF-8 converts with replacement characters.
  profile()->SetIdentity(0, std::string("Ab\xFF", 3));
  EXPECT_EQ(Call("XamUserGetGamerTag", {0, tag, 16}), 0u);
  EXPECT_EQ(GuestText(tag), u"Ab\uFFFD");

  ScopedSetting signed_out("user_profile_signed_in", "false");
  EXPECT_EQ(Call("XamUserGetGamerTag", {0, tag, 16}), qel::X_ERROR_NO_SUCH_USER);
  EXPECT_EQ(Call("XamUserGetName", {0, name, 40}), qel::X_ERROR_NO_SUCH_USER);
  // The name buffer held 'A' from the earlier call, so a zero shows that the failing call empties
  // the string.
  EXPECT_EQ(Host(name)[0], 0u);
}

TEST_F(XamUserTest, RightsOfTheLocalUser) {
  struct Privilege {
    std::uint32_t user;
    std::uint32_t result;
    bool stored;
  } privileges[] = {
      {0, 0, true}, {0xFF, 0, true}, {1, qel::X_ERROR_NO_SUCH_USER, false}, {4, kInvalid, false}};
  // Index 0xFF is answered like user 0. Success stores 0 in the cell, while a refused index leaves
  // the cell untouched.
  for (const Privilege& c : privileges) {
    SCOPED_TRACE(c.user);
    const std::uint32_t answer = Cell();
    EXPECT_EQ(Call("XamUserCheckPrivilege", {c.user, 0xFE, answer}), c.result);
    EXPECT_EQ(Read32(answer), c.stored ? 0u : kUntouched);
  }

  struct Tier {
    const char* local;
    const char* live;
    std::uint32_t user;
    std::uint32_t tier;
    std::uint32_t online;
  } tiers[] = {
      {"true", "true", 0, 6, 1},        {"true", "false", 0, 1245, 0},
      {"false", "true", 0, 1245, 0},    {"true", "true", 2, qel::X_ERROR_NO_SUCH_USER, 0},
      {"true", "true", 4, kInvalid, 0},
  };
  // Both settings must be on for tier 6 and online 1; turning either off gives 1245 and 0. The
  // tier and the error codes share one return value, so the table keeps them in one column.
  for (const Tier& c : tiers) {
    SCOPED_TRACE(std::string(c.local) + "/" + c.live + " user " + std::to_string(c.user));
    ScopedSetting local("user_profile_signed_in", c.local);
    ScopedSetting live("user_live_signed_in", c.live);
    EXPECT_EQ(Call("XamUserGetMembershipTier", {c.user}), c.tier);
    EXPECT_EQ(Call("XamUserIsOnlineEnabled", {c.user}), c.online);
  }

  const std::uint32_t rating = Cell();
  const std::uint32_t flags = Cell();
  EXPECT_EQ(Call("XamUserContentRestrictionGetRating", {0, 0, rating, flags}), 0u);
  EXPECT_EQ(Read32(rating), 0x3Fu);
  EXPECT_EQ(Read32(flags), 0u);
  EXPECT_EQ(Call("XamUserContentRestrictionGetFlags", {1, flags}), qel::X_ERROR_NO_SUCH_USER);

  // Friends: without an answer pointer the result goes through the record.
  Overlapped overlapped = MakeOverlapped();
  // The record's result is the general X_ERROR_FUNCTION_FAILED, and the actual reason is in the
  // extended error, 0x80070000 plus the error code.
  EXPECT_EQ(Call("XamUserAreUsersFriends", {2, 0, 0, 0, overlapped.address}),
            qel::X_ERROR_IO_PENDING);
  ASSERT_TRUE(WaitFor(overlapped));
  EXPECT_EQ(Record(overlapped)->result, qel::X_ERROR_FUNCTION_FAILED);
  EXPECT_EQ(Record(overlapped)->extended_error, 0x80070000u + qel::X_ERROR_NO_SUCH_USER);
  // With neither an answer pointer nor a record there is nowhere to put the answer, so the call is
  // refused. An answer pointer alone is enough for a synchronous call.
  EXPECT_EQ(Call("XamUserAreUsersFriends", {0, 0, 0, 0, 0}), kInvalid);
  const std::uint32_t friends = Cell();
  EXPECT_EQ(Call("XamUserAreUsersFriends", {0, 0, 0, friends, 0}), 0u);
  EXPECT_EQ(Read32(friends), 0u);

  const std::uint32_t pixels = Buffer(64);
  EXPECT_EQ(Call("XamReadTileToTexture", {0, 0, 0, 0, pixels, 4, 4, 0}), kInvalid);
  EXPECT_EQ(Call("XamReadTileToTexture", {0, 0, 0x1234, 0, pixels, 4, 4, 0}), 0u);
  // The two 4s passed with the buffer cover 4 * 4 = 16 bytes, all set to 0xFF. The seventeenth
  // byte checks that the fill stops there.
  EXPECT_EQ(Bytes(pixels, 17), [] {
    std::vector<std::uint8_t> bytes(16, 0xFF);
    bytes.push_back(0xA5);
    return bytes;
  }());
}

// Adds a notification listener, so tests can follow the sign-in interface opening and closing in
// the order the title would see it.
class SigninUiTest : public XamUserTest {
 protected:
  void SetUp() override {
    XamUserTest::SetUp();
    listener_ = qel::system::object_ref<qel::system::XNotifyListener>(
        new qel::system::XNotifyListener(kernel()));
    listener_->Initialize(1, 0);
    // The first listener also gets the start-up notifications.
    std::uint32_t id = 0;
    std::uint32_t data = 0;
    // Emptying the queue here keeps start-up notifications from being taken for those a test
    // causes.
    while (listener_->DequeueNotification(&id, &data)) {
    }
  }
  void TearDown() override {
    // The listener was made with the kernel state, so it is released before the base class
    // destroys the title and the runtime.
    listener_.reset();
    XamUserTest::TearDown();
  }
  // The data of the next system-interface notification, waiting up to 10 s.
  std::optional<std::uint32_t> NextUiNotification(std::chrono::milliseconds wait) {
    // The deadline is fixed once, so unrelated notifications that wake the loop cannot extend the
    // total wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      std::uint32_t id = 0;
      std::uint32_t data = 0;
      // The queue is read before the clock is checked. A wait of 0 therefore still returns a
      // notification that is already queued, which the tests use to show that it was sent before
      // the export returned.
      while (listener_->DequeueNotification(&id, &data)) {
        // Notifications with other ids are taken off the queue and dropped.
        if (id == 9) return data;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      qel::thread::Wait(listener_->GetWaitHandle(), false,
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
  }
  qel::system::object_ref<qel::system::XNotifyListener> listener_;
};

TEST_F(SigninUiTest, TheSigninUiOpensAndClosesItself) {
  ScopedSetting close_at_once("xam_signin_ui_auto_close_ms", "0");
  // The counter is not part of the fixture, so the test compares with its starting value instead
  // of assuming zero.
  const std::int32_t before = qel::kernel::xam::xam_dialogs_shown_.load();
  EXPECT_EQ(Call("XamShowSigninUI", {0, 0}), 0u);
  EXPECT_EQ(NextUiNotification(std::chrono::seconds(0)), std::optional<std::uint32_t>(1))
      << "shown before the export returns";
  // A delay of 0 still closes the interface through a delayed task, so the closing notification
  // gets up to ten seconds to arrive.
  EXPECT_EQ(NextUiNotification(std::chrono::seconds(10)), std::optional<std::uint32_t>(0));
  // Read right after the closing notification, so this holds only if the counter goes down before
  // that notification is sent.
  EXPECT_EQ(qel::kernel::xam::xam_dialogs_shown_.load(), before);
  EXPECT_EQ(profile()->signin_state(), 1u) << "the sign-in state is untouched";
}

TEST_F(SigninUiTest, AStoppedCloseSendsNothing) {
  // Ten minutes, far longer than the test runs, so both closes are still waiting when Stop is
  // called.
  ScopedSetting long_close("xam_signin_ui_auto_close_ms", "600000");
  const std::int32_t before = qel::kernel::xam::xam_dialogs_shown_.load();
  EXPECT_EQ(Call("XamShowSigninUI", {0, 0}), 0u);
  EXPECT_EQ(Call("XamShowSigninUI", {0, 0}), 0u);
  // Each call counts as its own dialog and schedules its own close: two calls give two dialogs,
  // two pending tasks and two opening notifications.
  EXPECT_EQ(qel::kernel::xam::xam_dialogs_shown_.load(), before + 2);
  EXPECT_TRUE(qel::kernel::xam::plXamIsUIActive());
  EXPECT_EQ(kernel()->app_manager()->delayed_tasks().pending(), 2u);
  EXPECT_EQ(NextUiNotification(std::chrono::seconds(0)), std::optional<std::uint32_t>(1));
  EXPECT_EQ(NextUiNotification(std::chrono::seconds(0)), std::optional<std::uint32_t>(1));

  // What the kernel state does first when it goes: the closes end at once.
  kernel()->app_manager()->delayed_tasks().Stop();
  EXPECT_EQ(kernel()->app_manager()->delayed_tasks().pending(), 0u);
  // Stopped closes still lower the counter, so the interface does not stay active. They skip the
  // closing notification, which the 50 ms wait below checks for.
  EXPECT_EQ(qel::kernel::xam::xam_dialogs_shown_.load(), before);
  EXPECT_EQ(NextUiNotification(std::chrono::milliseconds(50)), std::nullopt);
}

TEST(DelayedTasks, TasksRunLaterOnTheirOwnThreadOrStoppedWhenTheOwnerGoes) {
  std::mutex mutex;
  std::vector<std::pair<bool, std::thread::id>> runs;
  // The flag tells the callback whether it was stopped instead of coming due. The lock is needed
  // because the callback can run on another thread.
  auto record = [&](bool stopped) {
    std::lock_guard lock(mutex);
    runs.emplace_back(stopped, std::this_thread::get_id());
  };
  {
    // The manager lives in an inner scope so that its destruction is part of the test. The
    // callback's mutex and vector are declared outside and outlive it.
    qel::system::xam::AppManager manager;
    manager.delayed_tasks().Schedule("Test Task", std::chrono::milliseconds(0), record);
    while (manager.delayed_tasks().pending() != 0) std::this_thread::yield();
    // Scheduled only after the first task has finished, which fixes the order of the two entries.
    // This one cannot come due, so the end of the scope has to stop it.
    manager.delayed_tasks().Schedule("Test Task", std::chrono::hours(1), record);
  }
  // The destructor must have finished the waiting task by now, because the vector is read here
  // without the lock.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].first);
  EXPECT_TRUE(runs[1].first) << "the owner's end stops the waiting task";
  // The stopped task also runs away from the thread that destroys the manager.
  for (const auto& run : runs) EXPECT_NE(run.second, std::this_thread::get_id());

  // After the stop, a task runs stopped at once on the caller.
  qel::system::xam::DelayedTasks tasks;
  tasks.Stop();
  runs.clear();
  // After Stop the callback runs inside Schedule, before it returns. A caller that held a
  // non-recursive lock the callback also takes would lock it twice.
  tasks.Schedule("Test Task", std::chrono::hours(1), record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].first);
  EXPECT_EQ(runs[0].second, std::this_thread::get_id());
}

// Five achievements with texts in German (the default) and Japanese.
class AchievementTest : public XamUserTest {
 protected:
  // Builds the title data before calling the base SetUp, which reads title_data_ to make the
  // title's resource record. Setting it afterwards would leave the title without achievements.
  void SetUp() override {
    qel::test::XdbfBuilder builder;
    std::vector<qel::test::XdbfString> german;
    std::vector<qel::test::XdbfString> japanese;
    std::vector<qel::test::XdbfAchievement> achievements;
    for (std::uint16_t i = 0; i < 5; ++i) {
      // Three string ids per achievement for label, description and locked text: 100 to 102 for
      // the first, 112 to 114 for the last. They stay clear of 200 and 201 used below.
      const std::uint16_t base = static_cast<std::uint16_t>(100 + 3 * i);
      german.push_back({base, fmt::format("Titel {}", i)});
      german.push_back({static_cast<std::uint16_t>(base + 1), fmt::format("Beschreibung {}", i)});
      german.push_back({static_cast<std::uint16_t>(base + 2), fmt::format("Gesperrt {}", i)});
      // Japanese gets labels but no descriptions or locked texts.
      japanese.push_back({base, fmt::format("JA {}", i)});
      // The values differ for each item so that mixed-up fields show: ids 1 to 5, scores 10 to 50,
      // and image ids and flags that rise by one.
      achievements.push_back({static_cast<std::uint16_t>(i + 1), base,
                              static_cast<std::uint16_t>(base + 1),
                              static_cast<std::uint16_t>(base + 2), 0x500u + i,
                              static_cast<std::uint16_t>(10 * (i + 1)), 0x70000u + i});
    }
    if (long_labels_) {
      german.push_back({200, std::string(231, 'L')});
      german.push_back({201, std::string(232, 'M')});
      achievements.push_back({6, 200, 0, 0, 0, 0, 0});
      achievements.push_back({7, 201, 0, 0, 0, 0, 0});
    }
    // Language 3 is set as the default and has the German table; language 2 has the Japanese one.
    builder.AddTitleSettings(3).AddStringTable(3, german).AddStringTable(2, japanese);
    builder.AddAchievements(achievements);
    title_data_ = builder.Build();
    XamUserTest::SetUp();
  }
  struct Enumerator {
    std::uint32_t handle = 0;
    std::uint32_t size = 0;
  };
  // Two more achievements whose labels are 231 and 232 characters long.
  bool long_labels_ = false;

  // Returns the handle and the buffer size that the export reports for one batch. Both cells start
  // as kUntouched, so a value the export did not write would stand out.
  Enumerator Create(std::uint32_t flags, std::uint32_t per_batch) {
    const std::uint32_t size = Cell();
    const std::uint32_t handle = Cell();
    EXPECT_EQ(Call("XamUserCreateAchievementEnumerator",
                   {0, 0, 0, flags, 0, per_batch, size, handle}),
              0u);
    return {Read32(handle), Read32(size)};
  }
  // Passes the size reported at creation, so the buffer must have at least e.size bytes. The
  // result is 0 while items are delivered and 18 at the end.
  std::uint32_t Next(const Enumerator& e, std::uint32_t buffer, std::uint32_t count) {
    return Call("XamEnumerate", {e.handle, 0, buffer, e.size, count, 0});
  }
};

TEST_F(AchievementTest, BatchesAndTheirTexts) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t per_batch;
    std::uint32_t size;
  } cases[] = {{0, 10, 360}, {8, 10, 360}, {1, 2, 1000}, {7, 1, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("flags {} per batch {}", c.flags, c.per_batch));
    EXPECT_EQ(Create(c.flags, c.per_batch).size, c.size);
  }

  Enumerator bare = Create(0, 10);
  const std::uint32_t bare_buffer = Buffer(360);
  const std::uint32_t count = Cell();
  ASSERT_EQ(Next(bare, bare_buffer, count), 0u);
  // The batch has room for ten, but the count tells how many were written.
  EXPECT_EQ(Read32(count), 5u);
  EXPECT_EQ(Read32(bare_buffer), 1u);
  // Without text flags the three text pointers at offsets 4, 8 and 12 are null.
  EXPECT_EQ(Read32(bare_buffer + 4), 0u);
  EXPECT_EQ(Read32(bare_buffer + 8), 0u);
  EXPECT_EQ(Read32(bare_buffer + 12), 0u);
  EXPECT_EQ(Read32(bare_buffer + 16), 0x500u);
  EXPECT_EQ(Read32(bare_buffer + 20), 10u);
  EXPECT_EQ(Read64(bare_buffer + 24), 0u);
  EXPECT_EQ(Read32(bare_buffer + 32), 0x70000u);

  Enumerator labels = Create(1, 2);
  const std::uint32_t buffer = Buffer(1000);
  std::vector<std::uint32_t> counts;
  std::uint32_t result = 0;
  while ((result = Next(labels, buffer, count)) == 0) {
    counts.push_back(Read32(count));
    // Later batches overwrite the same buffer, so the texts are checked while the first batch is
    // in it.
    if (counts.size() == 1) {
      // Texts start behind the records of the batch, 2 * 36 = 72, and the pointers are absolute
      // guest addresses.
      EXPECT_EQ(Read32(buffer + 4), buffer + 72);
      EXPECT_EQ(GuestText(buffer + 72), u"Titel 0");
      EXPECT_EQ(GuestText(Read32(buffer + 36 + 4)), u"Titel 1");
      EXPECT_EQ(Read32(buffer + 8), 0u) << "descriptions were not asked for";
      EXPECT_EQ(Read32(buffer + 36), 2u);
    }
  }
  EXPECT_EQ(result, 18u);
  // Five items in batches of two; the short last batch still returns 0, and only the next call
  // reports the end.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 2, 1}));
}

TEST_F(AchievementTest, FiveReadTwoAtATime) {
  Enumerator all = Create(7, 2);
  const std::uint32_t buffer = Buffer(all.size);
  const std::uint32_t count = Cell();
  std::vector<std::uint32_t> ids;
  for (int batch = 0; batch < 2; ++batch) {
    ASSERT_EQ(Next(all, buffer, count), 0u);
    for (std::uint32_t i = 0; i < Read32(count); ++i) ids.push_back(Read32(buffer + 36 * i));
    if (batch == 0) {
      // Label, description and locked text of the first item, then the
      // second's, packed after the two records.
      std::uint32_t text = buffer + 72;
      for (const char16_t* expected : {u"Titel 0", u"Beschreibung 0", u"Gesperrt 0"}) {
        EXPECT_EQ(GuestText(text), expected);
        // Advances by two bytes per character plus the two-byte terminator, so the next text must
        // follow without padding.
        text += static_cast<std::uint32_t>(std::u16string(expected).size() * 2 + 2);
      }
      // "Titel 0" takes 7 * 2 + 2 = 16 bytes and "Beschreibung 0" takes 14 * 2 + 2 = 30, which
      // puts the locked text at buffer + 118.
      EXPECT_EQ(Read32(buffer + 12), buffer + 72 + 16 + 30);
      EXPECT_EQ(GuestText(Read32(buffer + 36 + 12)), u"Gesperrt 1");
    }
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  ASSERT_EQ(Next(all, buffer, count), 0u);
  EXPECT_EQ(Read32(count), 1u);
  EXPECT_EQ(Read32(buffer), 5u);
  EXPECT_EQ(Next(all, buffer, count), 18u);
  // The call that reports the end also sets the count to 0, so the 1 from the last batch does not
  // linger.
  EXPECT_EQ(Read32(count), 0u);
}

class LongLabelAchievementTest : public AchievementTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which checks it while building the title data.
    long_labels_ = true;
    AchievementTest::SetUp();
  }
};

TEST_F(LongLabelAchievementTest, ALabelFitsTheBatchBudgetOrIsLeftOut) {
  Enumerator one = Create(1, 1);
  const std::uint32_t buffer = Buffer(one.size);
  const std::uint32_t count = Cell();
  std::vector<std::uint32_t> label_pointers;
  while (Next(one, buffer, count) == 0) label_pointers.push_back(Read32(buffer + 4));
  // Seven items come back, so an achievement whose label is left out is still delivered, with a
  // null label pointer.
  ASSERT_EQ(label_pointers.size(), 7u);
  // 231 * 2 + 2 = 464 fits the text budget exactly, while 232 * 2 + 2 = 466 is two bytes over. The
  // text starts at 36 because the batch holds a single record.
  EXPECT_EQ(label_pointers[5], buffer + 36) << "231 characters and a zero fill 464 bytes";
  EXPECT_EQ(label_pointers[6], 0u) << "232 characters do not fit";
}

TEST_F(AchievementTest, TextsComeInTheConsoleLanguageOrTheDefault) {
  struct Case {
    const char* language;
    const char16_t* label;
  } cases[] = {{"2", u"JA 0"}, {"3", u"Titel 0"}, {"1", u"Titel 0"}, {"4", u"Titel 0"}};
  // Language 2 has its own table. Languages 1 and 4 have none and fall back to the title's
  // default, 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    ScopedSetting language("user_language", c.language);
    // Created anew for each case, after the language is set, so creation and reading both happen
    // under that language.
    Enumerator e = Create(1, 1);
    const std::uint32_t buffer = Buffer(e.size);
    const std::uint32_t count = Cell();
    ASSERT_EQ(Next(e, buffer, count), 0u);
    EXPECT_EQ(GuestText(Read32(buffer + 4)), c.label);
  }
}

TEST_F(AchievementTest, CreationRefusesBadArguments) {
  const std::uint32_t size = Cell();
  const std::uint32_t handle = Cell();
  struct Case {
    const char* label;
    std::uint32_t user;
    std::uint32_t per_batch;
    std::uint32_t size;
    std::uint32_t handle;
  } cases[] = {
      {"no items per batch", 0, 0, size, handle},
      {"no size pointer", 0, 1, 0, handle},
      {"no handle pointer", 0, 1, size, 0},
      {"user 4", 4, 1, size, handle},
  };
  // The cases share the two cells, and both are checked after each call, so a refused creation may
  // write neither the size nor the handle.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Call("XamUserCreateAchievementEnumerator",
                   {0, c.user, 0, 1, 0, c.per_batch, c.size, c.handle}),
              kInvalid);
    EXPECT_EQ(Read32(size), kUntouched);
    EXPECT_EQ(Read32(handle), kUntouched);
  }
}

// Without title data the enumerator exists and is empty.
TEST_F(XamUserTest, AchievementsOfATitleWithoutTitleData) {
  // title_data_ stays empty in this fixture, so SetUp gives the title no resource record.
  const std::uint32_t size = Cell();
  const std::uint32_t handle = Cell();
  ASSERT_EQ(Call("XamUserCreateAchievementEnumerator", {0, 0, 0, 0, 0, 4, size, handle}), 0u);
  const std::uint32_t count = Cell();
  // 144 is four bare items of 36 bytes. The first read already reports the end, while creation
  // itself succeeded.
  EXPECT_EQ(Call("XamEnumerate", {Read32(handle), 0, Buffer(144), 144, count, 0}), 18u);
}

}  // namespace
