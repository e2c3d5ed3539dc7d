// The XAM title information, locale, loader, video and avatar exports
// through their shims over a running title. The locale tables are checked
// against the system's ISO code lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kernel/xam/xam_locale.h"
#include "kernel/xam/xam_module.h"
#include "qel/core/utf8.h"
#include "qel/system/video_mode.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "xam_title_fixture.h"

namespace {

using qel::test::kUntouched;
using qel::test::ScopedSetting;

// Calls the information exports by name over the fixture's running title and compares return
// values, guest memory and the xam module's loader data with what is expected. Text crosses as
// big-endian UTF-16: Wide stores it, and Read16 and ReadText bring it back. Buffers from Units are
// prefilled with 0xA5, so a test can see exactly where an export stopped writing. The module
// pointer from xam() is backed by a reference kept in the fixture, which is dropped before the
// base teardown. The locale tables are checked last by direct calls, without the fixture.
class XamInfoTest : public qel::test::XamTitleTest {
 protected:
  // Made with the fixture, before the title's threads run: a capture added
  // while another thread logs races on the loggers' sink lists.
  qel::test::LogCapture log_;

  void TearDown() override {
    // Released first, so that no module reference of the test outlasts what the base class takes
    // down.
    holder_.reset();
    XamTitleTest::TearDown();
  }
  std::uint32_t Wide(const std::u16string& text) {
    // The size includes a closing 0 unit, but the loop stores only the text, so that unit has to
    // be 0 already in the block from Alloc.
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(2 * text.size() + 2));
    for (std::size_t i = 0; i < text.size(); ++i) {
      qel::StoreBigEndian<std::uint16_t>(Host(address + static_cast<std::uint32_t>(2 * i)),
                                         static_cast<std::uint16_t>(text[i]));
    }
    return address;
  }
  // A buffer of `units` UTF-16 units filled with 0xA5.
  std::uint32_t Units(std::uint32_t units) {
    // The 16 extra bytes let a test look behind the usable units: Units(16) has 48 bytes, and byte
    // 32 is the first that an export limited to 16 units must leave alone.
    const std::uint32_t address = Alloc(2 * units + 16);
    std::memset(Host(address), 0xA5, 2 * units + 16);
    return address;
  }
  // Reads a fixed number of units and does not stop at 0, so a test can inspect the terminator and
  // what follows it.
  std::u16string Read16(std::uint32_t address, std::size_t units) {
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
      text.push_back(static_cast<char16_t>(
          qel::LoadBigEndian<std::uint16_t>(Host(address + static_cast<std::uint32_t>(2 * i)))));
    }
    return text;
  }
  std::u16string ReadText(std::uint32_t address) {
    std::u16string text;
    // Stops only at a 0 unit, and the 0xA5 fill contains none, so call this only after an export
    // has terminated the text.
    for (std::uint16_t unit; (unit = qel::LoadBigEndian<std::uint16_t>(Host(address))) != 0;
         address += 2) {
      text.push_back(static_cast<char16_t>(unit));
    }
    return text;
  }
  qel::kernel::xam::XamModule* xam() {
    // Stored in the member so that the raw pointer returned below stays backed by a reference
    // until the next call or TearDown.
    holder_ = kernel()->GetKernelModule("xam.xex");
    return static_cast<qel::kernel::xam::XamModule*>(holder_.get());
  }
  qel::system::object_ref<qel::system::KernelModule> holder_;
};

TEST_F(XamInfoTest, ResourceLocators) {
  const std::uint32_t resource = Wide(u"Y");
  const std::uint32_t container = Wide(u"X");
  const std::uint32_t buffer = Units(64);
  // A nonzero first argument selects the section form and is printed in hexadecimal without
  // padding.
  EXPECT_EQ(Call("XamBuildResourceLocator", {0x1234, container, resource, buffer, 64}), 0u);
  EXPECT_EQ(ReadText(buffer), u"section://1234,X#Y");
  EXPECT_EQ(Call("XamBuildResourceLocator", {0xABCD00001234ull, container, resource, buffer, 64}),
            0u);
  EXPECT_EQ(ReadText(buffer), u"section://1234,X#Y") << "the upper 32 bits are not printed";
  // With 0 as the first argument the locator names a file under media: instead, and a resource
  // address of 0 leaves nothing after the '#'.
  EXPECT_EQ(Call("XamBuildResourceLocator", {0, container, 0, buffer, 64}), 0u);
  EXPECT_EQ(ReadText(buffer), u"file://media:/X.xzp#");

  // These exports take only the resource, buffer and length; the container name is fixed by the
  // export, and two of them share one.
  struct Variant {
    const char* name;
    std::u16string container;
  } variants[] = {{"XamBuildGamercardResourceLocator", u"gamercrd"},
                  {"XamBuildSharedSystemResourceLocator", u"shrdres"},
                  {"XamBuildLegacySystemResourceLocator", u"shrdres"},
                  {"XamBuildXamResourceLocator", u"xam"}};
  const std::uint32_t r = Wide(u"R");
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(Call(v.name, {r, buffer, 64}), 0u);
    EXPECT_EQ(ReadText(buffer), u"file://media:/" + v.container + u".xzp#R");
  }

  // 30 units into 10: 9 and a 0 unit, the rest untouched.
  const std::uint32_t long_name = Wide(std::u16string(16, u'n'));
  struct Cut {
    std::uint32_t length;
    std::size_t stored;
  } cuts[] = {{10, 9}, {1, 0}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.length);
    const std::uint32_t small = Units(16);
    // Cutting the text is not an error: the call still returns 0.
    EXPECT_EQ(Call("XamBuildResourceLocator", {0x5, container, long_name, small, c.length}), 0u);
    // The literal needs only the first 9 units, since at most that many are compared; a length of
    // 1 stores no text at all.
    EXPECT_EQ(Read16(small, c.stored), std::u16string(u"section://5,X#nnnn").substr(0, c.stored));
    // The terminator follows the last stored unit directly, and the unit after it is still fill,
    // so a cut text is not padded.
    EXPECT_EQ(Read16(small + 2 * static_cast<std::uint32_t>(c.stored), 2),
              (std::u16string{u'\0', u'\xA5A5'}));
  }
  const std::uint32_t untouched = Units(4);
  // A length of 0 has no room even for the terminator, so nothing is written, yet the call
  // succeeds.
  EXPECT_EQ(Call("XamBuildResourceLocator", {0x5, container, long_name, untouched, 0}), 0u);
  EXPECT_EQ(Read32(untouched), 0xA5A5A5A5u);
}

TEST_F(XamInfoTest, FileTimesAsLocalDateAndTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight saving
  // The time zone belongs to the whole process and has to be put back at the end. The checks in
  // between are EXPECTs, which do not return early and so cannot skip that.
  tzset();
  std::tm utc{};
  utc.tm_year = 2011 - 1900;
  // Months count from 0, so this is 7 March 2011, 20:04:30 UTC, which is 15:04:30 in the zone set
  // above.
  utc.tm_mon = 2;
  utc.tm_mday = 7;
  utc.tm_hour = 20;
  utc.tm_min = 4;
  utc.tm_sec = 30;
  // File times count 100 ns steps from 1601, and 11644473600 seconds lie between 1601 and 1970.
  // The extra 1234 steps are a fraction of a second that must not show in the text.
  const std::uint64_t file_time =
      (static_cast<std::uint64_t>(timegm(&utc)) + 11644473600ull) * 10000000ull + 1234;

  const std::uint32_t date = Units(16);
  Call("XamFormatDateString", {0, file_time, date, 16});
  EXPECT_EQ(ReadText(date), u"03/07/2011");
  // The ten characters end at byte 20; the remaining 6 of the 16 units must be 0, and byte 32 is
  // already outside the buffer.
  EXPECT_EQ(Read16(date + 20, 6), std::u16string(6, u'\0')) << "the whole buffer is cleared";
  EXPECT_EQ(Read32(date + 32), 0xA5A5A5A5u);
  const std::uint32_t time = Units(16);
  Call("XamFormatTimeString", {0, file_time, time, 16});
  EXPECT_EQ(ReadText(time), u"15:04");
  const std::uint32_t short_date = Units(6);
  // Six units cannot hold the ten-character date, so the form without the year is used: five
  // characters and the 0.
  Call("XamFormatDateString", {0, file_time, short_date, 6});
  EXPECT_EQ(ReadText(short_date), u"03/07");
  const std::uint32_t none = Units(2);
  Call("XamFormatTimeString", {0, file_time, none, 0});
  EXPECT_EQ(Read32(none), 0xA5A5A5A5u);

  if (old_tz) {
    // An unset variable is unset again, not left as an empty string, which would be a different
    // state.
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(XamInfoTest, TheOnlineSchemaIsOneBlock) {
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::uint32_t> seen(4, 0);
  {
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // Four first calls compete, and all of them must end up with the same block.
      racers.emplace_back([&, i] { seen[i] = Call("XamGetOnlineSchema", {}); });
    }
    for (std::thread& racer : racers) racer.join();
  }
  const std::uint32_t block = seen[0];
  ASSERT_NE(block, 0u);
  for (std::uint32_t address : seen) EXPECT_EQ(address, block);
  EXPECT_EQ(Call("XamGetOnlineSchema", {}), block);
  EXPECT_EQ(block % 32, 0u);
  // The block opens with an 8-byte header: the address of the data right behind it and the data's
  // length, 44.
  EXPECT_EQ(Read32(block), block + 8);
  EXPECT_EQ(Read32(block + 4), 44u);
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0x2C, 0, 0, 0, 0x2C, 0, 0,
      0, 0x2C, 0, 0, 0, 4, 0, 0, 0, 0x2C, 0, 0, 0, 0,    0, 0x2C, 0, 0, 0, 0, 0, 0x18};
  EXPECT_EQ(Bytes(block + 8, 44), expected);
}

TEST_F(XamInfoTest, SmallAnswersAndHeapBlocks) {
  EXPECT_EQ(Call("XamGetCurrentTitleId", {}), kTitleId);
  EXPECT_EQ(Call("XGetGameRegion", {}), 0xFFFFu);
  EXPECT_EQ(Call("XGetAVPack", {}), 6u);
  EXPECT_EQ(Call("XamFeatureEnabled", {3}), 0u);
  EXPECT_EQ(Call("XamQueryLiveHiveW", {0, 0, 0, 0}), 0xC00000EFu);
  EXPECT_EQ(Call("XGetLanguage", {}), 1u);

  const std::uint32_t info = Cell();
  EXPECT_EQ(Call("XamGetExecutionId", {info}), 0u);
  ASSERT_NE(Read32(info), kUntouched);
  // The cell receives the address of the information, not a copy, hence the double read; the title
  // id is at byte 12.
  EXPECT_EQ(Read32(Read32(info) + 12), kTitleId) << "the execution information's title id";

  const std::uint32_t cell = Cell();
  EXPECT_EQ(Call("XamAlloc", {0, 100, cell}), 0u);
  const std::uint32_t block = Read32(cell);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 32, 0u);
  // The block has to arrive zeroed.
  EXPECT_EQ(Bytes(block, 100), std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(Call("XamFree", {block}), 0u);
  EXPECT_EQ(Call("XamFree", {0}), 0u);
  // No block: the failure is reported.
  EXPECT_EQ(Call("XamAlloc", {0, 0xF0000000u, cell}), 0x8007000Eu);
  // The cell still held the first block's address, so the 0 shows that a failed allocation
  // overwrites it.
  EXPECT_EQ(Read32(cell), 0u);
}

TEST_F(XamInfoTest, LaunchDataLivesWithTheXamModule) {
  const std::uint32_t data = Alloc(100);
  // Values 1 to 100 differ from each other and from the 0xA5 fill in the first bytes, so a shifted
  // or short copy shows.
  for (std::uint32_t i = 0; i < 100; ++i) Host(data)[i] = static_cast<std::uint8_t>(i + 1);
  const std::uint32_t size = Cell();
  // 1168 is the Win32 code for not found; the size cell is still written, with 0.
  EXPECT_EQ(Call("XamLoaderGetLaunchDataSize", {size}), 1168u);
  EXPECT_EQ(Read32(size), 0u);
  EXPECT_EQ(Call("XamLoaderGetLaunchDataSize", {0}), 87u);

  EXPECT_EQ(Call("XamLoaderSetLaunchData", {data, 100}), 0u);
  EXPECT_EQ(Call("XamLoaderGetLaunchDataSize", {size}), 0u);
  EXPECT_EQ(Read32(size), 100u);
  const std::uint32_t small = Units(32);
  // A buffer smaller than the data gets the first 40 bytes and no error, and byte 40 stays fill.
  EXPECT_EQ(Call("XamLoaderGetLaunchData", {small, 40}), 0u);
  EXPECT_EQ(Bytes(small, 40), Bytes(data, 40));
  EXPECT_EQ(Host(small)[40], 0xA5u);
  const std::uint32_t large = Units(100);
  // Asking for 200 copies the 100 bytes there are and leaves the rest of the buffer alone.
  // Units(100) has 216 bytes, enough for the claimed length.
  EXPECT_EQ(Call("XamLoaderGetLaunchData", {large, 200}), 0u);
  EXPECT_EQ(Bytes(large, 100), Bytes(data, 100));
  EXPECT_EQ(Bytes(large + 100, 100), std::vector<std::uint8_t>(100, 0xA5));

  // Setting replaces the earlier data, so the size drops from 100 to 10 and does not add up.
  EXPECT_EQ(Call("XamLoaderSetLaunchData", {data, 10}), 0u);
  EXPECT_EQ(Call("XamLoaderGetLaunchDataSize", {size}), 0u);
  EXPECT_EQ(Read32(size), 10u);
  // A length of 0 removes the launch data, and the getters answer not found again.
  EXPECT_EQ(Call("XamLoaderSetLaunchData", {data, 0}), 0u);
  EXPECT_EQ(Call("XamLoaderGetLaunchDataSize", {size}), 1168u);
  EXPECT_EQ(Read32(size), 0u);
  const std::uint32_t untouched = Units(4);
  EXPECT_EQ(Call("XamLoaderGetLaunchData", {untouched, 8}), 1168u);
  EXPECT_EQ(Read32(untouched), 0xA5A5A5A5u);
  EXPECT_FALSE(xam()->loader_data().launch_data_present);

  const std::uint32_t tray = Cell();
  EXPECT_EQ(Call("XamLoaderGetDvdTrayState", {tray}), 0u);
  EXPECT_EQ(Read32(tray), 1u);
  // A null output is accepted here, unlike in XamLoaderGetLaunchDataSize, which returns 87 for it.
  EXPECT_EQ(Call("XamLoaderGetDvdTrayState", {0}), 0u);
  EXPECT_EQ(Call("XamSwapDisc", {2}), 0u);
}

TEST_F(XamInfoTest, LaunchRequestsAreRecordedAndEndTheTitle) {
  // A bare name lies beside the running executable (loaded from the game
  // folder, whose device path its module keeps).
  const std::string& executable = title_->module()->path();
  // The folder is taken from the module's own path, so the expected text follows the device path
  // whatever it is.
  const std::size_t folder_end = executable.rfind('\\');
  ASSERT_NE(folder_end, std::string::npos);
  ASSERT_EQ(executable.substr(folder_end), "\\title.xex");
  const std::string beside = executable.substr(0, folder_end) + "\\foo.xex";
  struct Case {
    const char* label;
    const char* path;  // null: no path
    std::uint32_t flags;
    // A bare name gets the executable's folder, a path with a folder is kept as it is, and both an
    // empty and a null path become the default executable.
    std::string recorded;
  } cases[] = {
      {"a bare name", "foo.xex", 1, beside},
      {"a path with a folder", "d:\\bar.xex", 2, "d:\\bar.xex"},
      {"an empty path", "", 3, "game:\\default.xex"},
      {"no path", nullptr, 5, "game:\\default.xex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A host caller gets control back after the title ends.
    Call("XamLoaderLaunchTitle", {c.path ? Text(std::string(c.path)) : 0u, c.flags});
    // Read after the title has ended, so the request must outlast it; each pass overwrites the
    // path and flags of the one before.
    EXPECT_EQ(xam()->loader_data().launch_path, c.recorded);
    EXPECT_EQ(xam()->loader_data().launch_flags, c.flags);
  }
  Call("XamLoaderTerminateTitle", {});
}

TEST_F(XamInfoTest, VideoAndAvatars) {
  const std::uint32_t first = Units(32);
  const std::uint32_t second = Units(32);
  Call("XGetVideoMode", {first});
  Call("XGetVideoMode", {second});
  // Two calls into separate buffers must give the same answer.
  EXPECT_EQ(Bytes(first, sizeof(qel::system::X_VIDEO_MODE)),
            Bytes(second, sizeof(qel::system::X_VIDEO_MODE)));
  EXPECT_GE(Read32(first), 640u) << "a display width";
  // Byte 48 is still fill, so the export writes nothing there.
  EXPECT_EQ(Read32(first + 48), 0xA5A5A5A5u);
  EXPECT_EQ(Call("XGetVideoCapabilities", {}), 0u);

  const std::uint32_t cell = Cell();
  const std::uint32_t other = Cell();
  // Initialization fails, and neither output cell is written.
  EXPECT_EQ(Call("XamAvatarInitialize", {1, 2, 3, cell, other, 4}), 0xFFFFFFFFu);
  EXPECT_EQ(Read32(cell), kUntouched);
  EXPECT_EQ(Read32(other), kUntouched);
  // The argument comes back unchanged as the result, as it does from XGetVideoStandard below.
  EXPECT_EQ(Call("XamAvatarShutdown", {0x1234}), 0x1234u);
  qel::test::LogCapture& log = log_;
  // Earlier calls may have logged too; clearing makes sure that the entry found comes from the
  // next call.
  log.Clear();
  EXPECT_EQ(Call("XGetVideoStandard", {0x77}), 0x77u);
  EXPECT_TRUE(log.Contains("__imp__XGetVideoStandard STUB"));
}

TEST_F(XamInfoTest, TheLocaleFollowsTheCountry) {
  struct Case {
    const char* country;
    // Country 2 really has locale 0, as the map from locale 0 to country 2 below shows. The ids
    // from 112 up lie behind the last country row, 111, and fall back to 36.
    std::uint32_t locale;
  } cases[] = {{"103", 36}, {"35", 35}, {"2", 0}, {"112", 36}, {"200", 36}, {"359", 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.country);
    // The setting lasts for one pass of the loop.
    ScopedSetting country("user_country", c.country);
    EXPECT_EQ(Call("XamGetLocale", {}), c.locale);
  }
  const std::uint32_t code = Units(4);
  EXPECT_EQ(Call("XamGetLocaleString", {36, 4, code}), 0u);
  EXPECT_EQ(ReadText(code), u"US");

  struct Limited {
    const char* country;
    std::uint32_t max_country;
    std::uint32_t max_locale;
    // The limits are inclusive: locale 35 passes a limit of 35 but becomes 36 under 34, and a
    // country limit of 34 does the same to country 35. Country 200 is within its limit but has no
    // locale, which gives 0 here where XamGetLocale answers 36. Limits beyond a byte's range still
    // admit 35.
    std::uint32_t locale;
  } limits[] = {{"35", 34, 255, 36}, {"35", 255, 34, 36}, {"35", 255, 35, 35},
                {"200", 255, 255, 0}, {"35", 0x135, 0x123, 35}};
  for (const Limited& l : limits) {
    SCOPED_TRACE(fmt::format("{} {} {}", l.country, l.max_country, l.max_locale));
    ScopedSetting country("user_country", l.country);
    EXPECT_EQ(Call("XamGetLocaleEx", {l.max_country, l.max_locale}), l.locale);
  }

  struct Map {
    const char* name;
    std::uint32_t id;
    // A result of 0 means there is no mapping. Locale 44 is one past the last row, while 257 is
    // cut to its low byte and answers as locale 1. Country numbers differ between the two lists:
    // online 236 is country 111 and has locale 38, but online 111 has none.
    std::uint32_t result;
  } maps[] = {
      {"XamGetOnlineCountryFromLocale", 0, 2},     {"XamGetOnlineCountryFromLocale", 38, 236},
      {"XamGetOnlineCountryFromLocale", 44, 0},    {"XamGetOnlineCountryFromLocale", 257, 6},
      {"XamGetOnlineCountryFromLocale", 36, 103},  {"XamGetLanguageFromOnlineLanguage", 10, 17},
      {"XamGetLanguageFromOnlineLanguage", 13, 1}, {"XamGetLanguageFromOnlineLanguage", 61, 0},
      {"XamGetLanguageFromOnlineLanguage", 8, 8},  {"XamGetLanguageFromOnlineLanguage", 16, 16},
      {"XamGetCountryFromOnlineCountry", 236, 111}, {"XamGetCountryFromOnlineCountry", 150, 0},
      {"XamGetCountryFromOnlineCountry", 17, 0},   {"XamGetCountryFromOnlineCountry", 20, 20},
      {"XamGetLocaleFromOnlineCountry", 236, 38},  {"XamGetLocaleFromOnlineCountry", 111, 0},
      {"XamGetLocaleFromOnlineCountry", 35, 35},   {"XamGetLocaleFromOnlineCountry", 237, 0},
  };
  for (const Map& m : maps) {
    SCOPED_TRACE(fmt::format("{}({})", m.name, m.id));
    EXPECT_EQ(Call(m.name, {m.id}), m.result);
  }
}

TEST_F(XamInfoTest, CodesAsText) {
  struct Case {
    const char* name;
    // One id or two, depending on the export; the size and the buffer follow them as the last
    // arguments.
    std::initializer_list<std::uint32_t> ids;
    // Counts units with the closing 0: "en-US" needs 6, so 5 gives 0x8007007A. 0x80000000 is
    // refused as an invalid argument, not taken as a very large buffer.
    std::uint32_t size;
    // 0x80070490 is the HRESULT form of 1168, not found. It covers ids behind a table as well as
    // rows without a code, such as country 17.
    std::uint32_t result;
    std::u16string text;
  } cases[] = {
      {"XamGetLanguageLocaleString", {1, 36}, 6, 0, u"en-US"},
      {"XamGetLanguageLocaleString", {1, 36}, 5, 0x8007007A, u""},
      {"XamGetLanguageLocaleString", {1, 36}, 0x80000000, 0x80070057, u""},
      {"XamGetOnlineLanguageAndCountryString", {10, 20}, 6, 0, u"zh-CN"},
      {"XamGetCountryString", {17}, 8, 0x80070490, u""},
      {"XamGetCountryString", {112}, 8, 0x80070490, u""},
      {"XamGetCountryString", {103}, 3, 0, u"US"},
      {"XamGetLanguageString", {10}, 8, 0x80070490, u""},
      {"XamGetLanguageString", {15}, 8, 0, u"nb"},
      {"XamGetOnlineCountryString", {112}, 8, 0x80070490, u""},
      {"XamGetOnlineCountryString", {201}, 8, 0, u"RW"},
      {"XamGetOnlineLanguageString", {57}, 8, 0, u"rw"},
      {"XamGetOnlineLanguageString", {61}, 8, 0x80070490, u""},
      {"XamGetLocaleString", {44}, 8, 0x80070490, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} size {:X}", c.name, c.size));
    const std::uint32_t buffer = Units(8);
    std::vector<std::uint64_t> args(c.ids.begin(), c.ids.end());
    args.push_back(c.size);
    args.push_back(buffer);
    std::uint32_t result = 0;
    // The argument list has to be spelled out in braces, so there is one call for each count: one
    // id makes 3 arguments, two make 4.
    if (args.size() == 3) {
      result = Call(c.name, {args[0], args[1], args[2]});
    } else {
      result = Call(c.name, {args[0], args[1], args[2], args[3]});
    }
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(ReadText(buffer), c.text);
      // Skips the text and its 0: for "en-US" this is byte 2 * 5 + 2 = 12, which must still be
      // fill.
      EXPECT_EQ(Read16(buffer + 2 * static_cast<std::uint32_t>(c.text.size()) + 2, 1), u"\xA5A5");
    } else {
      EXPECT_EQ(Read32(buffer), 0xA5A5A5A5u) << "nothing written";
    }
  }
}

// Every two-letter code ("alpha_2") of an iso-codes list.
std::set<std::string> IsoCodes(const char* file) {
  std::ifstream in(std::string("/usr/share/iso-codes/json/") + file);
  // ASSERT cannot be used in a function that returns a value. A missing file gives an empty set,
  // and the size checks in the caller stop the test.
  EXPECT_TRUE(in) << file << " (the iso-codes package) is missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  std::set<std::string> codes;
  // Matches the key and value only with exactly this spacing; entries without a two-letter code
  // are passed over.
  const std::regex code("\"alpha_2\": \"([A-Za-z]{2})\"");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), code); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the code without its quotes.
    codes.insert((*it)[1]);
  }
  return codes;
}

TEST(XamLocaleTables, RowsAndCodesMatchTheStandards) {
  using namespace qel::kernel::xam;
  const std::set<std::string> countries = IsoCodes("iso_3166-1.json");
  const std::set<std::string> withdrawn = IsoCodes("iso_3166-3.json");
  const std::set<std::string> languages = IsoCodes("iso_639-2.json");
  // A file that is missing or laid out differently would give few codes or none, so stop here and
  // do not blame the tables.
  ASSERT_GT(countries.size(), 200u);
  ASSERT_GT(languages.size(), 150u);
  // Backs the special case below: AN is found only among the withdrawn codes, so it is looked up
  // there.
  ASSERT_EQ(countries.count("AN"), 0u);
  ASSERT_EQ(withdrawn.count("AN"), 1u);

  struct Table {
    const char* label;
    // The row functions take a byte, so the ids 0 to 255 cover every possible argument.
    const char16_t* (*row)(std::uint8_t);
    std::uint32_t rows;
    // The ids below `rows` that have no code, in ascending order, because the loop collects them
    // that way and compares whole lists.
    std::vector<std::uint32_t> empty;
    bool language;
  } tables[] = {
      {"countries", plXamGetCountryString, 112, {17, 94}, false},
      {"online countries", plXamGetOnlineCountryString, 237,
       {17, 94, 112, 116, 145, 160, 195, 231}, false},
      {"locales", plXamGetLocaleString, 44, {}, false},
      {"languages", plXamGetLanguageString, 18, {10}, true},
      {"online languages", plXamGetOnlineLanguageString, 61, {}, true},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.label);
    std::vector<std::uint32_t> empty;
    for (std::uint32_t id = 0; id < 256; ++id) {
      const char16_t* code = t.row(static_cast<std::uint8_t>(id));
      // Behind the table each id must give null, not a neighbouring row or a wrapped one.
      if (id >= t.rows) {
        EXPECT_EQ(code, nullptr) << id;
        continue;
      }
      if (!code) {
        empty.push_back(id);
        continue;
      }
      const std::string text = qel::string::to_utf8(code);
      SCOPED_TRACE(fmt::format("row {} {}", id, text));
      // Stops the test on a malformed code before it is looked up.
      ASSERT_EQ(text.size(), 2u);
      // These two codes are accepted without a lookup in the lists.
      if (text == "ZZ" || text == "zz") continue;
      if (t.language) {
        EXPECT_EQ(languages.count(text), 1u);
      } else if (text == "AN") {
        EXPECT_EQ(withdrawn.count(text), 1u);
      } else {
        EXPECT_EQ(countries.count(text), 1u);
      }
    }
    // Compared in full, so a row that loses its code fails, and so does an empty row that gains
    // one.
    EXPECT_EQ(empty, t.empty);
  }
  // The maps follow the codes.
  for (std::uint32_t country = 0; country < 111; ++country) {
    const std::uint8_t locale = plXamGetLocaleFromCountry(static_cast<std::uint8_t>(country));
    // 0 is both the answer for no locale and the number of a real one, so such countries cannot be
    // told apart and are skipped.
    if (locale != 0) {
      // Both functions must return a code here, since a string cannot be built from null.
      // Countries 17 and 94 have none and so must map to 0.
      EXPECT_EQ(std::u16string(plXamGetLocaleString(locale)),
                std::u16string(plXamGetCountryString(static_cast<std::uint8_t>(country))));
    }
  }
  // The last country row is checked by number, outside the loop, and the first id behind the table
  // has no locale.
  EXPECT_EQ(plXamGetLocaleFromCountry(111), 38);
  EXPECT_EQ(plXamGetLocaleFromCountry(112), 0);
}

}  // namespace
