// The XAM system applications' messages, dispatched through the kernel
// state's application manager with buffers in guest memory over a running
// title: XLiveBase's queries, XGI's user contexts and the program's demo
// path, the XAM application's aggregate paging, and the media player.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kernel/xam/xam_input_synthetic.h"
#include "qel/core/cvar.h"
#include "qel/core/status.h"
#include "qel/input/input_records.h"
#include "qel/kernel/guest_presence.h"
#include "qel/kernel/xam_input.h"
#include "qel/system/xam/app_manager.h"
#include "qel/system/xam/content_manager.h"
#include "qel/system/xam/content_records.h"
#include "qel/system/xam/user_profile.h"
#include "qel/system/xenumerator.h"
#include "qel/system/xevent.h"
#include "qel/system/xnotify_listener.h"
#include "qel_test/log_capture.h"
#include "xam_title_fixture.h"

namespace {

namespace fs = std::filesystem;
using qel::test::kUntouched;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

// Sends messages to the system applications of a running title and checks the returned code, the
// guest memory written and, where it matters, the lines logged or the notifications queued. A
// message's arguments are laid out in guest memory by Words and go through Send to the application
// manager on the test's own thread. The derived fixtures each add the message layouts of one
// application. Order matters within a test, because stored contexts, synthetic input, enumerator
// positions and the active playlist carry over from one message to the next. Output cells start as
// kUntouched, which tells a written zero from no write at all.
class XamAppsTest : public qel::test::XamTitleTest {
 protected:
  // Made with the fixture, before the title's threads run: a capture added
  // while another thread logs races on the loggers' sink lists.
  qel::test::LogCapture log_;

  std::uint32_t Send(std::uint32_t app, std::uint32_t message, std::uint32_t buffer,
                     std::uint32_t length = 0x40) {
    return kernel()->app_manager()->DispatchMessageSync(app, message, buffer, length);
  }
  // A guest buffer of `words` (then zeros up to 0x80 bytes).
  std::uint32_t Words(const std::vector<std::uint32_t>& words) {
    // The block holds 32 words and the loop does not check, so a longer list must not be passed.
    // The longest one here, the playlist creation message, has nine.
    const std::uint32_t address = Alloc(0x80);
    for (std::size_t i = 0; i < words.size(); ++i) {
      Write32(address + static_cast<std::uint32_t>(4 * i), words[i]);
    }
    return address;
  }
  // Notifications of the given area, recorded by a listener of the title.
  qel::system::object_ref<qel::system::XNotifyListener> Listen(std::uint64_t mask) {
    qel::system::object_ref<qel::system::XNotifyListener> listener(
        new qel::system::XNotifyListener(kernel()));
    // The mask has one bit per notification area. XmpTest passes bit 5 and receives ids such as
    // 0x0A000001, whose bits from 25 up hold 5.
    listener->Initialize(mask, 0);
    return listener;
  }
  // Empties the queue, so each call returns what arrived since the one before, in order of
  // arrival. Tests compare the whole list and thereby also catch a notification too many.
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> Drain(
      qel::system::XNotifyListener& listener) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    std::uint32_t id = 0;
    std::uint32_t data = 0;
    while (listener.DequeueNotification(&id, &data)) got.emplace_back(id, data);
    return got;
  }
};

TEST_F(XamAppsTest, XLiveBaseAnswersItsQueries) {
  qel::test::LogCapture& log = log_;
  // Drops what the title's start has logged, so that the counts below cover this test's messages
  // alone.
  log.Clear();
  struct Case {
    std::uint32_t message;
    std::uint32_t result;
    std::uint32_t first_word;
  } cases[] = {
      {0x00058004, 0, 1},
      {0x00058006, 0, 1},
      {0x00058007, 0x80151802, 0},
      {0x00058020, qel::X_E_FAIL, 0},
      {0x00058023, qel::X_E_FAIL, 0},
      {0x00058046, 0, 0},
      {0x00058005, qel::X_E_FAIL, 0},
  };
  // The first word goes in as 0, so a case expecting 0 does not tell a written zero from no write;
  // the kUntouched word after it proves that the answer is no longer than one word.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:08X}", c.message));
    const std::uint32_t buffer = Words({0, kUntouched});
    EXPECT_EQ(Send(0xFC, c.message, buffer), c.result);
    // Comparing bytes instead of a word pins the guest's big-endian order: an answer of 1 must
    // read 00 00 00 01.
    EXPECT_EQ(Bytes(buffer, 4), (std::vector<std::uint8_t>{0, 0, 0, static_cast<std::uint8_t>(
                                                                        c.first_word)}));
    EXPECT_EQ(Read32(buffer + 4), kUntouched);
  }
  // X_E_FAIL alone does not mark a message as unknown, since 0x00058020 and 0x00058023 answer with
  // it too. The log line is what identifies the fallback.
  EXPECT_EQ(log.Count(err, "Unimplemented XLIVEBASE message app=000000FC, msg=00058005"), 1);
}

// Synthetic input is reached through free functions and is not owned by the fixture, so it is
// cleared on both sides of each test; a tap left running would otherwise show up in the next
// test's polls.
class XgiTest : public XamAppsTest {
 protected:
  void SetUp() override {
    XamAppsTest::SetUp();
    qel::kernel::xam::ClearSyntheticInput();
  }
  void TearDown() override {
    qel::kernel::xam::ClearSyntheticInput();
    XamAppsTest::TearDown();
  }
  // The user index is word 0, the context id word 4 and the value word 5, that is, bytes 0, 0x10
  // and 0x14 of the message.
  std::uint32_t SetContext(std::uint32_t user, std::uint32_t context, std::uint32_t value) {
    return Send(0xFB, 0x000B0006, Words({user, 0, 0, 0, context, value}));
  }
  // Polls of 20 that show A pressed by synthetic input.
  static int PollsWithA() {
    // The state starts zeroed on each poll, so a set 0x1000 bit can come from synthetic input and
    // nothing else. Twenty polls span exactly one auto-tap cycle, five held and fifteen released,
    // so the count is 5 wherever in the cycle the polling begins.
    int pressed = 0;
    for (int i = 0; i < 20; ++i) {
      qel::input::X_INPUT_STATE state{};
      qel::kernel::xam::internal::ApplySyntheticInput(state);
      if (static_cast<std::uint16_t>(state.gamepad.buttons) & 0x1000) ++pressed;
    }
    return pressed;
  }
};

TEST_F(XgiTest, ContextsAreStoredAndReadBack) {
  qel::test::LogCapture& log = log_;
  log.Clear();
  EXPECT_EQ(SetContext(0, 0x8001, 7), 0u);
  EXPECT_EQ(qel::kernel::guest_presence::GameplayContextValue(), 7u);
  // Contexts are kept per user: the 9 stored here must neither change the gameplay value, which
  // follows user 0, nor overwrite the 7 that the table below reads back.
  EXPECT_EQ(SetContext(1, 0x8001, 9), 0u);
  EXPECT_EQ(qel::kernel::guest_presence::GameplayContextValue(), 7u) << "only user 0 counts";
  EXPECT_EQ(log.Count(info, "XGIUserSetContextEx(user=0, context=0x8001, value=0x7)"), 1);
  EXPECT_EQ(SetContext(0, 0x8001, 7), 0u);
  EXPECT_EQ(log.Count(debug, "XGIUserSetContextEx(user=0, context=0x8001, value=0x7)"), 1)
      << "the same value again is logged at debug level";
  // Still one line at info level: a title that sets the same context again and again does not fill
  // the log at that level.
  EXPECT_EQ(log.Count(info, "XGIUserSetContextEx(user=0, context=0x8001, value=0x7)"), 1);

  struct Get {
    const char* label;
    std::uint32_t user;
    std::uint32_t context;
    std::uint32_t result;
    std::uint32_t value;
  } gets[] = {
      {"set for user 0", 0, 0x8001, 0, 7},
      {"set for user 1", 1, 0x8001, 0, 9},
      {"never set", 0, 0x1234, qel::X_E_FAIL, 0},
  };
  for (const Get& g : gets) {
    SCOPED_TRACE(g.label);
    // The context id is read from the record's first word and the value is returned in the second.
    // The "never set" case expects 0 there and not kUntouched, so the handler writes the value
    // even when it answers X_E_FAIL.
    const std::uint32_t record = Words({g.context, kUntouched});
    // The message carries the record's guest address in word 4, the place where the set message
    // has its context id.
    EXPECT_EQ(Send(0xFB, 0x000B0041, Words({g.user, 0, 0, 0, record})), g.result);
    EXPECT_EQ(Read32(record + 4), g.value);
  }
  // Without a record: context id 0, nothing written.
  EXPECT_EQ(Send(0xFB, 0x000B0041, Words({0, 0, 0, 0, 0})), qel::X_E_FAIL);
  EXPECT_TRUE(log.Contains("XGIUserGetContext(00000000, 00000000, 00000000) -> unset"));

  struct Other {
    std::uint32_t message;
    std::uint32_t result;
  } others[] = {
      {0x000B0036, qel::X_E_FAIL}, {0x000B0071, 0}, {0x000B0010, 0}, {0x000B0009, qel::X_E_FAIL}};
  for (const Other& o : others) {
    SCOPED_TRACE(fmt::format("{:08X}", o.message));
    EXPECT_EQ(Send(0xFB, o.message, Words({})), o.result);
  }
  EXPECT_EQ(log.Count(err, "Unimplemented XGI message app=000000FB, msg=000B0009"), 1);
}

// Covers the stored contexts with the setting off: neither value 0 nor value 1 may change
// synthetic input.
TEST_F(XgiTest, WithoutTheDemoPathContextsLeaveInputAlone) {
  // The program's setting (registered below, as the program does) is off.
  ASSERT_FALSE(qel::cvar::Query<bool>("sorvane_demo_path"));
  qel::test::LogCapture& log = log_;
  log.Clear();
  EXPECT_EQ(SetContext(0, 0x8001, 0), 0u);
  EXPECT_EQ(PollsWithA(), 0);
  // Starts the tap by hand, so there is something that value 1 could wrongly clear. With the
  // setting on, the same value ends the tapping, as the next test shows.
  qel::kernel::xam::SetSyntheticAutoTap(0x1000, true);
  EXPECT_EQ(SetContext(0, 0x8001, 1), 0u);
  EXPECT_GT(PollsWithA(), 0) << "value 1 did not clear synthetic input";
  EXPECT_FALSE(log.Contains("Sorvane demo path"));
}

// The program's setting, registered as the program does.
QEL_DEFINE_BOOL(sorvane_demo_path, false, "Test", "Automates the boot sequence");

// Walks through the demo path's states in order: idle, tapping after user 0 sets context 0x8001 to
// 0, then finished for good after value 1. Each step relies on the state the previous one left, so
// the steps cannot be reordered.
TEST_F(XgiTest, TheDemoPathTapsAUntilGameplay) {
  qel::test::LogCapture& log = log_;
  log.Clear();
  // A failed ASSERT returns from the test at once. Resetting the setting in a destructor covers
  // that exit as well, so later tests find it off.
  struct Restore {
    ~Restore() { qel::cvar::ResetToDefault("sorvane_demo_path"); }
  } restore;
  // Off: only stored.
  EXPECT_EQ(SetContext(0, 0x8001, 0), 0u);
  EXPECT_EQ(PollsWithA(), 0);

  ASSERT_TRUE(qel::cvar::SetFlagByName("sorvane_demo_path", "true"));
  EXPECT_EQ(SetContext(1, 0x8001, 0), 0u);
  // No tap is running yet, so any press here would have been started by user 1's context.
  EXPECT_EQ(PollsWithA(), 0) << "user 1 never touches synthetic input";
  EXPECT_EQ(SetContext(0, 0x8002, 0), 0u);
  EXPECT_EQ(PollsWithA(), 0) << "another context";
  EXPECT_EQ(SetContext(0, 0x8001, 0), 0u);
  EXPECT_EQ(PollsWithA(), 5) << "one cycle: 5 polls held, 15 released";
  EXPECT_EQ(log.Count(info, "Sorvane demo path: gameplay context 0; enabling dialog A auto-tap"), 1);

  EXPECT_EQ(SetContext(0, 0x8001, 1), 0u);
  // Reaching gameplay stops the tap immediately: a whole cycle passes without a press.
  EXPECT_EQ(PollsWithA(), 0);
  const char* kDone = "Sorvane demo path: gameplay reached; boot automation complete, synthetic "
                      "input disabled for the session";
  EXPECT_EQ(log.Count(info, kDone), 1);

  // A second 1 clears again, silently.
  qel::kernel::xam::SetSyntheticAutoTap(0x1000, true);
  EXPECT_EQ(SetContext(0, 0x8001, 1), 0u);
  EXPECT_EQ(PollsWithA(), 0);
  // The line still counts 1, although the tap started by hand was cleared again. Clearing happens
  // on each value 1, the announcement on the first.
  EXPECT_EQ(log.Count(info, kDone), 1);
  // After gameplay, 0 does nothing.
  EXPECT_EQ(SetContext(0, 0x8001, 0), 0u);
  EXPECT_EQ(PollsWithA(), 0);
  // The 0 was stored as usual; what no longer happens is the restart of the tap. The log count
  // below confirms that it was enabled once in the whole test.
  EXPECT_EQ(qel::kernel::guest_presence::GameplayContextValue(), 0u);
  EXPECT_EQ(log.Count(info, "enabling dialog A auto-tap"), 1);
}

// Adds what the paging message needs: package folders on the host, the way from an enumerator
// handle to its guest record, and the message itself.
class XamAppTest : public XamAppsTest {
 protected:
  fs::path HostPackage(const std::string& name) {
    // Packages lie under the owner's XUID, the title id and the content type. An all-zero XUID is
    // the shared owner and 00000002 the type the enumerator below asks for.
    return kernel()->content_manager()->root_path() / "0000000000000000" /
           fmt::format("{:08X}", kTitleId) / "00000002" / name;
  }
  // The extra record after an aggregate enumerator's guest record.
  std::uint32_t ExtraRecord(std::uint32_t handle) {
    // The guest record lies in memory owned by the enumerator object, so the handle is first
    // resolved to that object. EXPECT is used because ASSERT cannot appear in a function that
    // returns a value; on a failed lookup the result is 0, which the paging message refuses.
    auto enumerator = kernel()->object_table()->LookupObject<qel::system::XEnumerator>(handle);
    EXPECT_TRUE(enumerator);
    return enumerator ? enumerator->guest_object() + 24 : 0;
  }
  std::uint32_t Page(std::uint32_t extra, std::uint32_t items, std::uint32_t size,
                     std::uint32_t count) {
    // Word 2 is the extra record, word 3 the item buffer, word 4 its declared size and word 6 the
    // address that receives the item count.
    return Send(0xFE, 0x0002000E, Words({1, 2, extra, items, size, 0, count, 0}));
  }
};

TEST_F(XamAppTest, PagesAnAggregateEnumeratorOneItemAtATime) {
  // An empty folder is enough to be listed as a package; no header file is needed.
  for (const char* name : {"a", "b", "c"}) fs::create_directories(HostPackage(name));
  const std::uint32_t handle_cell = Cell();
  ASSERT_EQ(Call("XamContentAggregateCreateEnumerator",
                 {kernel()->user_profile()->xuid(), 1, 2, 0, handle_cell}),
            0u);
  const std::uint32_t extra = ExtraRecord(Read32(handle_cell));
  constexpr std::uint32_t kRecord = sizeof(qel::system::xam::XCONTENT_AGGREGATE_DATA);
  // Pins the guest layout of the record. The refusal test below passes 328 as a literal.
  ASSERT_EQ(kRecord, 328u);

  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Room for two records, although one is expected, so that a second one written by mistake
    // lands in the filled half and is caught by the check on its first word.
    const std::uint32_t items = Alloc(2 * kRecord);
    // The fill byte 0xA5 repeated four times reads back as kUntouched.
    std::memset(Host(items), 0xA5, 2 * kRecord);
    const std::uint32_t count = Cell();
    // The second item goes in without the zero fill (size word 0).
    ASSERT_EQ(Page(extra, items, i == 1 ? 0 : kRecord, count), 0u);
    EXPECT_EQ(Read32(count), 1u);
    qel::system::xam::XCONTENT_AGGREGATE_DATA record;
    std::memcpy(&record, Host(items), sizeof(record));
    names.push_back(record.data.file_name());
    EXPECT_EQ(Read32(items + kRecord), kUntouched) << "one record only";
  }
  // The order in which a host folder yields its entries is not specified, so the names are sorted
  // before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  const std::uint32_t items = Alloc(kRecord);
  std::memset(Host(items), 0xA5, kRecord);
  const std::uint32_t count = Cell();
  // 0x80070012 is the HRESULT form of Win32 error 18, no more files: 0x12 is 18. The enumerator is
  // at its end after three items.
  EXPECT_EQ(Page(extra, items, kRecord, count), 0x80070012u);
  EXPECT_EQ(Read32(count), kUntouched);
  EXPECT_EQ(Read32(items), 0u) << "the buffer is still zeroed";

  // A declared size below one batch is refused before anything is written.
  std::memset(Host(items), 0xA5, kRecord);
  // 327 bytes cannot hold the 328-byte record. The answer is invalid argument and not the end of
  // the list, although the enumerator is exhausted, so the size is checked before the enumerator
  // is advanced.
  EXPECT_EQ(Page(extra, items, kRecord - 1, count), 0x80070057u);
  EXPECT_EQ(Read32(items), kUntouched);
}

TEST_F(XamAppTest, RefusesWhatIsNoEnumerator) {
  qel::test::LogCapture& log = log_;
  log.Clear();
  // A live object of another type: its handle is valid, so the refusal has to come from the type
  // check of the lookup. The reference keeps the event alive for the whole test.
  qel::system::object_ref<qel::system::XEvent> event(new qel::system::XEvent(kernel()));
  event->Initialize(true, false);
  // The first word is the marker that an aggregate enumerator's own extra record begins with, so
  // the handle after it is the one thing wrong with this record.
  const std::uint32_t not_enumerator = Words({0x51454C00, event->handle()});
  const std::uint32_t stale = Words({0x51454C00, 0x12345678});
  const std::uint32_t items = Words({kUntouched});
  const std::uint32_t count = Cell();
  struct Case {
    const char* label;
    std::uint32_t extra;
    std::uint32_t items;
  } cases[] = {
      {"an event handle", not_enumerator, items},
      {"a handle that names nothing", stale, items},
      {"no extra record", 0, items},
      {"no item buffer", stale, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Page(c.extra, c.items, 328, count), 0x80070057u);
    EXPECT_EQ(Read32(items), kUntouched);
    EXPECT_EQ(Read32(count), kUntouched);
  }

  const std::uint32_t out = Cell();
  const std::uint32_t buffer = Alloc(0x50);
  // Six bytes, so the terminator is copied too. The text fills the start of the message and the
  // address of the output word sits at 0x44.
  std::memcpy(Host(buffer), "hello", 6);
  Write32(buffer + 0x44, out);
  EXPECT_EQ(Send(0xFE, 0x00020021, buffer), 0u);
  // The output cell held kUntouched, so this 0 was written by the handler.
  EXPECT_EQ(Read32(out), 0u);
  EXPECT_TRUE(log.Contains("XamApp(0x00020021)('hello', 00000000,"));
  // With a null output address the message still succeeds.
  Write32(buffer + 0x44, 0);
  EXPECT_EQ(Send(0xFE, 0x00020021, buffer), 0u);
  EXPECT_EQ(Send(0xFE, 0x00021012, buffer), 0u);
  EXPECT_EQ(Send(0xFE, 0x00022005, Words({0xAB, 0xCD})), 0u);
  EXPECT_TRUE(log.Contains("XamApp(0x00022005)(000000AB, 000000CD)"));
  EXPECT_EQ(Send(0xFE, 0x0002000A, buffer), qel::X_E_FAIL);
  EXPECT_EQ(log.Count(err, "Unimplemented XAM message app=000000FE, msg=0002000A"), 1);
}

// Drives the media player. A listener for its notification area lives as long as the title does,
// and the helpers build playlists in guest memory and send the messages that act on them.
class XmpTest : public XamAppsTest {
 protected:
  static constexpr std::uint32_t kState = 0x0A000001;
  static constexpr std::uint32_t kPlayback = 0x0A000002;
  static constexpr std::uint32_t kController = 0x0A000003;

  void SetUp() override {
    XamAppsTest::SetUp();
    // The listener registers with the kernel state, so it is made after the base SetUp and
    // released before the base TearDown.
    listener_ = Listen(std::uint64_t{1} << 5);
  }
  void TearDown() override {
    listener_.reset();
    XamAppsTest::TearDown();
  }
  std::uint32_t GuestText(const std::u16string& text) {
    // Two bytes more than the text leave room for a terminator, which the loop itself does not
    // write.
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(2 * text.size() + 2));
    for (std::size_t i = 0; i < text.size(); ++i) {
      qel::StoreBigEndian<std::uint16_t>(Host(address + static_cast<std::uint32_t>(2 * i)),
                                         static_cast<std::uint16_t>(text[i]));
    }
    return address;
  }
  struct Playlist {
    std::uint32_t storage = 0;
    std::uint32_t song_handles = 0;
  };
  // A playlist of songs whose strings are "<song>/<index>", string 5 of the
  // first song 30 units long.
  Playlist Create(std::uint32_t songs) {
    // A song descriptor is 36 bytes: six string addresses from 0 to 0x17, then three words from
    // 0x18. Without songs the message gets a null address.
    const std::uint32_t descriptors = songs ? Alloc(36 * songs) : 0;
    for (std::uint32_t i = 0; i < songs; ++i) {
      for (std::uint32_t s = 0; s < 6; ++s) {
        std::u16string text = std::u16string(30, u'x');
        // For example, string 3 of song 1 is "1/3". The single digit limits the helper to ten
        // songs.
        if (s != 5 || i != 0) {
          text = {static_cast<char16_t>(u'0' + i), u'/', static_cast<char16_t>(u'0' + s)};
        }
        Write32(descriptors + 36 * i + 4 * s, GuestText(text));
      }
      // Song 0 gets 0, 1, 2 and song 1 gets 10, 11, 12, so a value taken from the wrong song or
      // position is recognised.
      for (std::uint32_t v = 0; v < 3; ++v) Write32(descriptors + 36 * i + 0x18 + 4 * v, 10 * i + v);
    }
    // The extra word keeps the handle array from being an empty allocation when there are no
    // songs.
    Playlist playlist{Cell(), Alloc(4 * songs + 4)};
    const std::uint32_t guest_handle = Cell();
    EXPECT_EQ(Send(0xFA, 0x0007000D, Words({0, playlist.storage, 0, descriptors, songs,
                                            GuestText(u"List"), 0, playlist.song_handles,
                                            guest_handle})),
              0u);
    // Two things are called a handle here: the guest holds the address of the storage word, and
    // that word holds the player's number. Later messages pass the address.
    EXPECT_EQ(Read32(guest_handle), playlist.storage);
    return playlist;
  }
  std::uint32_t Play(const Playlist& playlist) {
    return Send(0xFA, 0x00070002, Words({0, playlist.storage, 0}));
  }
  std::uint32_t Delete(const Playlist& playlist) {
    return Send(0xFA, 0x00070013, Words({0, playlist.storage}));
  }
  std::uint32_t Status() {
    const std::uint32_t out = Cell();
    EXPECT_EQ(Send(0xFA, 0x00070009, Words({0, out})), 0u);
    return Read32(out);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Notified() { return Drain(*listener_); }

  qel::system::object_ref<qel::system::XNotifyListener> listener_;
};

TEST_F(XmpTest, PlaylistsGetHandlesAndPlay) {
  qel::test::LogCapture& log = log_;
  log.Clear();
  const Playlist first = Create(3);
  EXPECT_EQ(Read32(first.storage), 2u);
  // Playlists and songs are numbered by separate counters, both starting at 2 here. Three songs
  // take 2, 3 and 4, so the second playlist is number 3 while its first song is number 5.
  EXPECT_EQ(Read32(first.song_handles), 2u);
  EXPECT_EQ(Read32(first.song_handles + 8), 4u);
  const Playlist second = Create(1);
  EXPECT_EQ(Read32(second.storage), 3u);
  EXPECT_EQ(Read32(second.song_handles), 5u);

  // The address is valid but the word behind it names no playlist, so it is the number that fails
  // to resolve. A refused play notifies nobody.
  const std::uint32_t unknown = Cell(0x77);
  EXPECT_EQ(Send(0xFA, 0x00070002, Words({0, unknown, 0})), qel::X_E_NOT_FOUND);
  EXPECT_EQ(log.Count(err, "Playlist 00000077 not found"), 1);
  EXPECT_EQ(Notified().size(), 0u);

  ASSERT_EQ(Play(first), 0u);
  EXPECT_EQ(Status(), 1u);
  using Notes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Starting playback raises two notifications, first the new state and then the playback
  // controller.
  EXPECT_EQ(Notified(), (Notes{{kState, 1}, {kPlayback, 1}}));

  struct Step {
    std::uint32_t message;
    std::uint32_t result;
    std::uint32_t state;
    std::int32_t index;
  } steps[] = {
      {0x00070007, 0, 1, 2},  // previous from 0
      {0x00070006, 0, 1, 0},  // next from 2
      {0x00070006, 0, 1, 1},
      {0x00070005, 0, 2, 1},  // pause
      {0x00070005, 0, 2, 1},
      {0x00070003, 0, 1, 1},  // continue
      {0x00070004, 0, 0, 0},  // stop
      {0x00070005, 0, 0, 0},  // pause while stopped
      {0x00070006, qel::X_E_NOT_FOUND, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("{:08X} to state {}", s.message, s.state));
    EXPECT_EQ(Send(0xFA, s.message, Words({0, 0})), s.result);
    // The query runs between the message and the drain below. As the drain must find exactly one
    // entry, asking for the state raises no notification.
    EXPECT_EQ(Status(), s.state);
    if (s.result == 0) {
      // Every accepted message reports the state, even when it did not change: skipping to another
      // song while playing repeats 1, and pausing while stopped repeats 0.
      EXPECT_EQ(Notified(), (Notes{{kState, s.state}}));
    } else {
      EXPECT_EQ(Notified(), Notes{});
    }
  }
}

TEST_F(XmpTest, SongInformationOfTheCurrentSong) {
  const std::uint32_t info = Alloc(0x320);
  std::memset(Host(info), 0xA5, 0x320);
  // Nothing is playing yet: the message fails and leaves the caller's record alone.
  EXPECT_EQ(Send(0xFA, 0x0007000E, Words({0, 0, info})), qel::X_E_FAIL);
  EXPECT_EQ(Read32(info), kUntouched);

  const Playlist playlist = Create(2);
  ASSERT_EQ(Play(playlist), 0u);
  ASSERT_EQ(Send(0xFA, 0x0007000E, Words({0, 0, info})), 0u);
  EXPECT_EQ(Read32(info), Read32(playlist.song_handles));
  // The strings from index 1 on lie in fields of 40 bytes, or 20 UTF-16 units, from 0x240. Index 5
  // starts at 0x2E0 and ends at 0x308, where the three number words begin.
  auto field = [&](std::uint32_t index, std::size_t units) {
    std::u16string text;
    for (std::size_t u = 0; u < units; ++u) {
      text.push_back(static_cast<char16_t>(qel::LoadBigEndian<std::uint16_t>(
          Host(info + 0x240 + 40 * (index - 1) + static_cast<std::uint32_t>(2 * u)))));
    }
    return text;
  };
  EXPECT_EQ(field(1, 3), u"0/1");
  EXPECT_EQ(qel::LoadBigEndian<std::uint16_t>(Host(info + 0x240 + 6)), 0xA5A5u)
      << "no terminator is written";
  EXPECT_EQ(field(4, 3), u"0/4");
  // The source string has 30 units. Copying it whole would run 20 bytes into the words at 0x308
  // checked next.
  EXPECT_EQ(field(5, 20), std::u16string(20, u'x')) << "cut to its 20-unit field";
  EXPECT_EQ(Read32(info + 0x308), 0u);
  EXPECT_EQ(Read32(info + 0x30C), 1u);
  EXPECT_EQ(Read32(info + 0x310), 2u);
  EXPECT_EQ(Read32(info + 0x314), kUntouched);
  EXPECT_EQ(Read32(info + 4), kUntouched);

  // A playlist without songs: next and previous stay at 0, no information.
  const Playlist empty = Create(0);
  ASSERT_EQ(Play(empty), 0u);
  // An active playlist without songs accepts the skip, whereas no active playlist at all answers
  // X_E_NOT_FOUND.
  EXPECT_EQ(Send(0xFA, 0x00070006, Words({})), 0u);
  EXPECT_EQ(Send(0xFA, 0x00070007, Words({})), 0u);
  std::memset(Host(info), 0xA5, 0x320);
  EXPECT_EQ(Send(0xFA, 0x0007000E, Words({0, 0, info})), qel::X_E_FAIL);
  EXPECT_EQ(Read32(info), kUntouched);
}

TEST_F(XmpTest, ControllerBehaviourVolumeAndDeletion) {
  using Notes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const Playlist playlist = Create(1);
  EXPECT_EQ(Send(0xFA, 0x0007001A, Words({0, 0, 0})), 0u);
  // The values are reversed: a last message word of 0 is announced as 1, and a last word of 1,
  // sent below, as 0. The list has one entry, so creating the playlist raised nothing.
  EXPECT_EQ(Notified(), (Notes{{kController, 1}}));
  EXPECT_EQ(Play(playlist), 0u);
  // Play answered 0 all the same; the sole sign that nothing started is the unchanged state and
  // the empty queue.
  EXPECT_EQ(Status(), 0u) << "the system controls playback";
  EXPECT_EQ(Notified(), Notes{});
  EXPECT_EQ(Send(0xFA, 0x0007001A, Words({0, 0, 1})), 0u);
  EXPECT_EQ(Notified(), (Notes{{kController, 0}}));

  EXPECT_EQ(Send(0xFA, 0x00070008, Words({0, 5, 6, 7})), 0u);
  EXPECT_EQ(Notified(), (Notes{{kPlayback, 0}}));
  const std::uint32_t behaviour = Alloc(12);
  // The query takes three separate output addresses, one for each of the values 5, 6 and 7 set
  // above.
  EXPECT_EQ(Send(0xFA, 0x00070029, Words({0, behaviour, behaviour + 4, behaviour + 8})), 0u);
  EXPECT_EQ(Read32(behaviour), 5u);
  EXPECT_EQ(Read32(behaviour + 8), 7u);

  // The volume travels as the bit pattern of a float in a message word, so the check compares bits
  // and allows no rounding.
  EXPECT_EQ(Send(0xFA, 0x0007000C, Words({0, std::bit_cast<std::uint32_t>(0.25f)})), 0u);
  const std::uint32_t volume = Cell();
  EXPECT_EQ(Send(0xFA, 0x0007000B, Words({0, volume})), 0u);
  EXPECT_EQ(Read32(volume), std::bit_cast<std::uint32_t>(0.25f));

  const std::uint32_t flags = Cell();
  EXPECT_EQ(Send(0xFA, 0x0007002E, Words({0, 3, flags})), 0u);
  EXPECT_EQ(Read32(flags), 0x184u);
  EXPECT_EQ(Send(0xFA, 0x0007003D, Words({})), qel::X_E_FAIL);

  ASSERT_EQ(Play(playlist), 0u);
  // Throws away the two notifications of the play, so the next check sees those of the deletion
  // alone.
  Notified();
  EXPECT_EQ(Delete(playlist), 0u);
  // Deleting the playlist that is playing stops playback first and reports state 0.
  EXPECT_EQ(Notified(), (Notes{{kState, 0}}));
  EXPECT_EQ(Status(), 0u);
  // The storage word can still hold the old number, but that number no longer resolves, for
  // deletion or for playing.
  EXPECT_EQ(Delete(playlist), qel::X_E_NOT_FOUND);
  EXPECT_EQ(Play(playlist), qel::X_E_NOT_FOUND);
  EXPECT_EQ(Send(0xFA, 0x00070006, Words({})), qel::X_E_NOT_FOUND) << "no active playlist is left";
}

}  // namespace
