// The window icon from the game's title art: where the art is looked for,
// which bytes of it are the picture, and the icon a real SDL window on a
// private X server shows afterwards.

#include "tools/game_icon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context_sdl.h"
#include "qel/ui/x11_window_id.h"
#include "qel_test/icon_builder.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/temp_dir.h"
#include "qel_test/xvfb.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using qel::test::LogCapture;
using qel::test::XvfbDisplay;
using std::chrono::milliseconds;
using namespace std::string_view_literals;

// Checks the icon work at three levels: finding the picture inside a block of bytes, choosing the
// path of the art file, and applying the result to a window. ApplyGameIconFromGameData finishes
// its work after it returns, so the tests wait for a line in the captured log before they check
// the outcome. Setting the icon also needs the UI thread, which the window fixture serves only
// while it pumps events. FindTitleIcon's inputs are built with Join, whose remembered offsets say
// where the expected picture starts and ends.
constexpr const char* kNotSupported =
    "win-icon: executable icon patch not supported on this host; skipping";

const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Takes a string_view so that zero bytes survive. The body in the next test needs its sv suffix
// for this: it begins with a zero byte, so as a plain literal it would give an empty view.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes joined from pieces, remembering where each piece starts.
struct Joined {
  Bytes bytes;
  std::vector<std::size_t> starts;
};
Joined Join(std::initializer_list<Bytes> pieces) {
  Joined joined;
  for (const Bytes& piece : pieces) {
    joined.starts.push_back(joined.bytes.size());
    joined.bytes.insert(joined.bytes.end(), piece.begin(), piece.end());
  }
  // One entry more than there are pieces, holding the total size, so that a range can end with the
  // last piece. Pieces of 4, 8, 22, 4 and 4 bytes give the starts 0, 4, 12, 34, 38 and 42, and
  // pieces [1, 5) then begin at 4 and take 38 bytes.
  joined.starts.push_back(joined.bytes.size());
  return joined;
}

TEST(GameIconPicture, RunsFromTheSignatureThroughTheEndChunkAndItsCrc) {
  const Bytes body = Text("\0\0\0\x0DIHDR....chunk data"sv);
  const Bytes end = Text("IEND");
  const Bytes crc = {0xAE, 0x42, 0x60, 0x82};
  struct Case {
    const char* name;
    Joined data;
    // Pieces [first, last) are the picture; first == last: none.
    std::size_t first, last;
  } cases[] = {
      {"package bytes around one picture",
       Join({Text("XCONTENT header"), kSignature, body, end, crc, Text("more package")}), 1, 5},
      {"picture at the very end", Join({Text("head"), kSignature, body, end, crc}), 1, 5},
      {"an end chunk before the signature is not the end",
       Join({end, crc, kSignature, body, end, crc}), 2, 6},
      {"the first of two pictures",
       Join({kSignature, body, end, crc, kSignature, body, end, crc}), 0, 4},
      {"signature then end at once", Join({kSignature, end, crc}), 0, 3},
      {"no signature", Join({Text("head"), body, end, crc}), 0, 0},
      {"signature cut short", Join({Text("head"), Bytes(kSignature.begin(), kSignature.end() - 1),
                                    body, end, crc}),
       0, 0},
      {"no end chunk", Join({Text("head"), kSignature, body, Text("IEN")}), 0, 0},
      {"no room for the end chunk's CRC", Join({kSignature, body, end, Bytes{0xAE, 0x42, 0x60}}), 0,
       0},
      {"empty", Join({}), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const std::uint8_t> picture = sorvane::game_icon::FindTitleIcon(c.data.bytes);
    if (c.first == c.last) {
      EXPECT_TRUE(picture.empty());
      continue;
    }
    std::size_t begin = c.data.starts[c.first];
    std::size_t size = c.data.starts[c.last] - begin;
    ASSERT_EQ(picture.size(), size);
    // Compares addresses, not contents: the result must be a view into the given bytes. Where the
    // data holds two pictures, they have the same size and bytes, so only the address shows that
    // the first was found.
    EXPECT_EQ(picture.data(), c.data.bytes.data() + begin);
  }
}

// The root entry wins whenever it exists, even as a folder beside a real file in game/. With
// neither present the game/ path is returned all the same, so a returned path does not prove that
// there is a file.
TEST(GameIconTitleArt, TheGameFolderItselfComesFirst) {
  struct Case {
    const char* name;
    bool at_root;
    bool root_is_folder;
    bool in_game_folder;
    const char* expected;  // relative to the game data folder
  } cases[] = {
      {"only in the game data folder", true, false, false, "nxeart"},
      {"only under game/", false, false, true, "game/nxeart"},
      {"in both", true, false, true, "nxeart"},
      {"in neither", false, false, false, "game/nxeart"},
      // Any kind of entry counts.
      {"a folder named nxeart", true, true, true, "nxeart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir;
    if (c.at_root && c.root_is_folder) fs::create_directories(dir / "nxeart");
    if (c.at_root && !c.root_is_folder) dir.WriteFile("nxeart", "art");
    if (c.in_game_folder) dir.WriteFile("game/nxeart", "art");
    EXPECT_EQ(sorvane::game_icon::TitleArtPath(dir.path()), dir.path() / c.expected);
  }
}

TEST(GameIcon, WithoutAPictureOnlyTheNoIconLineIsLogged) {
  struct Case {
    const char* name;
    const char* file;  // null: no title art at all
    Bytes contents;
    const char* logged;
  } cases[] = {
      {"no end chunk", "nxeart", Join({Text("head"), kSignature, Text("data")}).bytes, "nxeart"},
      {"no title art", nullptr, {}, "game/nxeart"},
      {"a folder in its place", "nxeart/", {}, "nxeart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir;
    if (c.file && std::string_view(c.file).ends_with('/')) {
      fs::create_directories(dir / c.file);
    } else if (c.file) {
      dir.WriteFile(c.file, std::string(c.contents.begin(), c.contents.end()));
    }
    qel::PathConfig paths;
    paths.game_data_root = dir.path();
    // Set up before the call, because a line logged ahead of the capture would be missed and the
    // poll below would run out.
    LogCapture log;
    sorvane::ApplyGameIconFromGameData(paths, nullptr);
    const std::string line = "win-icon: no title icon found in " + (dir / c.logged).string();
    ASSERT_TRUE(qel::test::PollUntil([&] { return log.Contains(line); }));
    EXPECT_EQ(log.Count(spdlog::level::info, line, "core"), 1);
    EXPECT_EQ(log.Count("win-icon:"), 1) << "nothing else follows";
  }
}

class GameIconWindowTest : public ::testing::Test {
 protected:
  // The order is fixed: SDL needs the running X server, and the window needs the context. A server
  // reported as missing skips the test, while one that is there but does not run fails it.
  void SetUp() override {
    xvfb_ = std::make_unique<XvfbDisplay>();
    if (xvfb_->missing()) GTEST_SKIP() << xvfb_->error();
    ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
    context_ = std::make_unique<qel::ui::SDLWindowedAppContext>();
    ASSERT_TRUE(context_->Initialize());
    window_ = qel::ui::Window::Create(*context_, "Sorvane", 320, 200);
    ASSERT_TRUE(window_);
    ASSERT_TRUE(window_->Open());
    x_window_ = qel::ui::GetX11WindowId(window_->GetNativeWindowHandle());
    ASSERT_NE(x_window_, 0u);
    paths_.game_data_root = dir_.path();
  }

  // Runs after a skipped or failed SetUp as well, when some pointers are still null. The window
  // goes before its context, and both go before the server they talk to.
  void TearDown() override {
    window_.reset();
    context_.reset();
    xvfb_.reset();
  }

  // Pumps events between checks, because calls posted to the UI thread run only then. Plain
  // PollUntil leaves them waiting.
  template <typename Condition>
  bool PumpUntil(Condition condition, milliseconds limit = milliseconds(10000)) {
    return qel::test::PollUntilWith(
        condition, [this] { context_->PumpEventsFromUIThread(milliseconds(5)); }, limit);
  }

  void PumpFor(milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      context_->PumpEventsFromUIThread(milliseconds(5));
    }
  }

  std::optional<std::vector<unsigned long>> Icon() {
    return xvfb_->ReadProperty(x_window_, "_NET_WM_ICON");
  }

  static std::vector<std::string> FilesBesideTheProgram() {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::read_symlink("/proc/self/exe").parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to make two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  qel::test::TempDir dir_;
  qel::PathConfig paths_;
  std::unique_ptr<XvfbDisplay> xvfb_;
  std::unique_ptr<qel::ui::SDLWindowedAppContext> context_;
  std::unique_ptr<qel::ui::Window> window_;
  unsigned long x_window_ = 0;
};

// A picture of 3 by 2 pixels, written alpha first. The partly and fully transparent ones must
// reach the window unchanged: scaling colours by alpha would roughly halve those of 0x80405060 and
// fail the test.
const std::vector<std::uint32_t> kArt = {0xFF102030, 0x80405060, 0xFF708090,
                                         0x00A0B0C0, 0xFFD0E0F0, 0x7F010203};

TEST_F(GameIconWindowTest, TheWindowShowsTheTitleArtAndTheProgramFileIsLeftAlone) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"in the game data folder", "nxeart"}, {"under game/", "game/nxeart"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the icon of the previous case, and the next line proves that it is gone;
    // otherwise the second case could pass on the first one's result.
    window_->SetIcon(nullptr, 0);
    ASSERT_FALSE(Icon());
    // Both places are emptied, since a file left in the root would win over the one under game/.
    fs::remove_all(dir_ / "nxeart");
    fs::remove_all(dir_ / "game");
    Bytes png = qel::test::BuildIconPng(3, 2, kArt);
    ASSERT_FALSE(png.empty());
    Joined art = Join({Text("XCONTENT title art package "), png, Text(" trailing package data")});
    dir_.WriteFile(c.file, std::string(art.bytes.begin(), art.bytes.end()));
    const std::vector<std::string> files_before = FilesBesideTheProgram();

    LogCapture log;
    sorvane::ApplyGameIconFromGameData(paths_, window_.get());
    ASSERT_TRUE(PumpUntil([&] { return log.Contains(kNotSupported); }));
    // The property holds width, height and then the pixels row by row, here 2 + 6 = 8 values.
    std::vector<unsigned long> expected = {3, 2};
    expected.insert(expected.end(), kArt.begin(), kArt.end());
    EXPECT_EQ(Icon(), expected);
    PumpFor(milliseconds(50));
    EXPECT_EQ(log.Count(spdlog::level::info, kNotSupported, "core"), 1);
    EXPECT_EQ(log.Count("win-icon: no title icon"), 0);
    EXPECT_EQ(FilesBesideTheProgram(), files_before);
  }
}

TEST_F(GameIconWindowTest, WithoutAnEndChunkTheWindowKeepsItsIcon) {
  // The picture ends in an end chunk without data, which takes 12 bytes: 4 for the length, 4 for
  // the type and 4 for the CRC.
  Bytes png = qel::test::BuildIconPng(3, 2, kArt);
  // Everything of the picture but its end chunk.
  Bytes cut(png.begin(), png.end() - 12);
  dir_.WriteFile("nxeart", std::string(cut.begin(), cut.end()));
  LogCapture log;
  sorvane::ApplyGameIconFromGameData(paths_, window_.get());
  ASSERT_TRUE(PumpUntil([&] { return log.Contains("win-icon: no title icon found in"); }));
  PumpFor(milliseconds(50));
  EXPECT_FALSE(Icon());
  EXPECT_EQ(log.Count("win-icon:"), 1);
}

TEST_F(GameIconWindowTest, ABusyUIThreadHoldsTheJobOnlyForAWhile) {
  Bytes png = qel::test::BuildIconPng(3, 2, kArt);
  dir_.WriteFile("nxeart", std::string(png.begin(), png.end()));
  LogCapture log;
  sorvane::ApplyGameIconFromGameData(paths_, window_.get());
  // The UI thread runs nothing meanwhile: the job gives up waiting for it.
  ASSERT_TRUE(qel::test::PollUntil([&] { return log.Contains(kNotSupported); }));
  // No events have been pumped since the job was started, so the call that sets the icon is still
  // queued. The log line could arrive only because the job's wait for the UI thread has a limit.
  EXPECT_FALSE(Icon());
  // The posted call still runs once the UI thread gets to it.
  ASSERT_TRUE(PumpUntil([&] { return Icon().has_value(); }));
  EXPECT_EQ(Icon()->at(0), 3u);
  EXPECT_EQ(Icon()->at(1), 2u);
}

}  // namespace
