// The user profile store: ids and XUIDs made from gamertags, reading what
// the file may hold, writing it so that TOML readers agree, and applying the
// selected profile to the runtime's user settings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/host_process.h"
#include "qel_test/temp_dir.h"
#include "qel_test/toml_python.h"
#include "app/user_profiles.h"

namespace {

namespace fs = std::filesystem;
using sorvane::UserProfileEntry;
using sorvane::UserProfileStore;

// The stream is a temporary that is flushed and closed at the end of its statement, so the text is
// on disk before the caller goes on. Binary mode writes the bytes unchanged.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The XUID rule written independently, in Python.
std::uint64_t PythonXuid(const std::string& id) {
  // The hash starts from a fixed value and for each UTF-8 byte of the id does an XOR, then a
  // multiplication cut to 64 bits, which is the step of FNV-1a. The mask keeps the low 46 bits,
  // and the fixed high part is ORed in.
  const char* script =
      "import sys\n"
      "h = 0x14650FB0739D0383\n"
      "for b in sys.argv[1].encode():\n"
      "    h = ((h ^ b) * 0x100000001B3) % (1 << 64)\n"
      "print(0xB13E000000000000 | (h & 0x3FFFFFFFFFFF))\n";
  const qel::test::ProcessResult result = qel::test::RunProcess("/usr/bin/python3", {"-c", script, id});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return std::stoull(result.output);
}

// The rows show how an id is made: letters go to lower case, digits stay, a run of other
// characters becomes one "-", and a trailing "-" goes. "Big Air_Pro!" gives "big-air-pro", the two
// bytes of the accented letter give one "-", and "---" leaves nothing, so "default" takes its
// place. A leading "-" stays, as in "-x".
TEST(UserProfiles, GamertagsGiveIdsAndHashedXuids) {
  struct Case {
    const char* gamertag;
    const char* id;
  } cases[] = {
      {"Player", "player"}, {"Big Air_Pro!", "big-air-pro"}, {"---", "default"},
      {"_x", "-x"},         {"", "player"},                  {"A\xC3\xA9z9", "a-z9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gamertag);
    const UserProfileEntry entry = sorvane::MakeDefaultUserProfile(c.gamertag);
    EXPECT_EQ(entry.id, c.id);
    EXPECT_EQ(entry.gamertag, *c.gamertag ? c.gamertag : "Player");
    // The XUID comes from the id, not the gamertag, so gamertags that give the same id share an
    // XUID.
    EXPECT_EQ(entry.xuid, PythonXuid(c.id));
    EXPECT_TRUE(entry.signed_in);
    EXPECT_FALSE(entry.live_signed_in);
  }
  // No byte is hashed, so the start value's low 46 bits, 0x0FB0739D0383, stand behind the fixed
  // high part.
  EXPECT_EQ(sorvane::MakeUserProfileXuid(""), 0xB13E0FB0739D0383ull);
}

// Text of 16 hex digits is read as hexadecimal with or without 0x, longer digit strings as decimal
// if they fit 64 bits: the one with 20 digits is below 18446744073709551616, the one with 21 is
// not. 42.0 is whole and taken, 42.5 is dropped. A missing signed_in counts as true, a missing
// live_signed_in as false.
TEST(UserProfiles, ReadingTakesWhatTheFileMayHold) {
  struct Case {
    const char* name;
    const char* entry;  // the lines of one [[profiles]] table
    bool kept;
    std::uint64_t xuid;
    bool signed_in;
    bool live_signed_in;
  } cases[] = {
      {"0x and 16 digits", "xuid = \"0xB13E0000000000AB\"", true, 0xB13E0000000000ABull, true,
       false},
      {"bare digits", "xuid = \"b13e0000000000ab\"", true, 0xB13E0000000000ABull, true, false},
      {"an integer", "xuid = 1234567", true, 1234567, true, false},
      {"20 decimal digits", "xuid = \"12345678901234567890\"", true, 12345678901234567890ull,
       true, false},
      {"21 decimal digits", "xuid = \"123456789012345678901\"", false, 0, true, false},
      {"no xuid", "", false, 0, true, false},
      {"signed_in 0", "xuid = 5\nsigned_in = 0", true, 5, false, false},
      {"both flags", "xuid = 5\nsigned_in = true\nlive_signed_in = true", true, 5, true, true},
      {"a float", "xuid = 42.0", true, 42, true, false},
      {"a fraction", "xuid = 42.5", false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempDir dir;
    const fs::path path = dir.path() / "profiles.toml";
    WriteFile(path, std::string("selected_profile = \"p\"\n[[profiles]]\nid = \"p\"\n"
                                "gamertag = \"P\"\n") +
                        c.entry + "\n");
    const UserProfileStore store = sorvane::LoadUserProfiles(path);
    // The selected id is read as it stands, even when its only entry was dropped.
    EXPECT_EQ(store.selected_id, "p");
    ASSERT_EQ(store.entries.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(store.entries[0].xuid, c.xuid);
    EXPECT_EQ(store.entries[0].signed_in, c.signed_in);
    EXPECT_EQ(store.entries[0].live_signed_in, c.live_signed_in);
  }
}

TEST(UserProfiles, EntriesWithoutIdOrGamertagGoAndAnUnknownSelectionPicksTheFirst) {
  qel::test::TempDir dir;
  const fs::path path = dir.path() / "profiles.toml";
  // Two of the four tables lack an id or a gamertag and are dropped although they have an XUID,
  // which makes "first" entry 0.
  WriteFile(path,
            "selected_profile = \"nobody\"\n"
            "[[profiles]]\ngamertag = \"NoId\"\nxuid = 1\n"
            "[[profiles]]\nid = \"notag\"\nxuid = 2\n"
            "[[profiles]]\nid = \"first\"\ngamertag = \"First\"\nxuid = 3\n"
            "[[profiles]]\nid = \"second\"\ngamertag = \"Second\"\nxuid = 4\n");
  const UserProfileStore store = sorvane::LoadUserProfiles(path);
  ASSERT_EQ(store.entries.size(), 2u);
  ASSERT_NE(store.FindSelected(), nullptr);
  EXPECT_EQ(store.FindSelected()->id, "first");
  // An empty store has nothing to fall back on and gives null, which callers must expect.
  EXPECT_EQ(UserProfileStore{}.FindSelected(), nullptr);
}

TEST(UserProfiles, MissingUnparsableOrFolderFilesGiveAnEmptyStore) {
  qel::test::TempDir dir;
  WriteFile(dir.path() / "bad.toml", "selected_profile = [unclosed\n");
  fs::create_directories(dir.path() / "folder.toml");
  // The three causes give the same empty store, so a caller cannot tell from it whether the file
  // was missing or unreadable.
  for (const char* name : {"missing.toml", "bad.toml", "folder.toml"}) {
    SCOPED_TRACE(name);
    const UserProfileStore store = sorvane::LoadUserProfiles(dir.path() / name);
    EXPECT_TRUE(store.selected_id.empty());
    EXPECT_TRUE(store.entries.empty());
  }
}

TEST(UserProfiles, AWrittenStoreReadsBackAndParsesWithTomllib) {
  qel::test::TempDir dir;
  const fs::path path = sorvane::GetUserProfilesPath(dir.path());
  EXPECT_EQ(path, dir.path() / "profiles" / "profiles.toml");
  UserProfileStore store;
  store.EnsureDefaultProfile("Player");
  UserProfileEntry quoted = sorvane::MakeDefaultUserProfile("Say \"hi\" \\o/");
  quoted.live_signed_in = true;
  store.entries.push_back(quoted);
  // A gamertag with a line break cannot add keys to the file.
  store.entries.push_back(sorvane::MakeDefaultUserProfile("Two\nlines = 1\ttab\x01"));
  // EnsureDefaultProfile changes nothing once there are entries.
  store.EnsureDefaultProfile("Other");
  ASSERT_EQ(store.entries.size(), 3u);
  EXPECT_EQ(store.selected_id, "player");

  ASSERT_TRUE(sorvane::SaveUserProfiles(path, store));
  // The text goes through a temporary file, which must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(fs::path(path).concat(".tmp")));
  const std::string text = ReadFile(path);
  const std::string first_entry =
      "selected_profile = \"player\"\n\n[[profiles]]\nid = \"player\"\ngamertag = \"Player\"\n"
      "xuid = \"" + sorvane::FormatXuid(store.entries[0].xuid) +
      "\"\nsigned_in = true\nlive_signed_in = false\n\n[[profiles]]\n";
  // Fixes the order and form of the keys for the first entry; the two others follow, hence the
  // comparison of a prefix.
  EXPECT_EQ(text.substr(0, first_entry.size()), first_entry);
  EXPECT_EQ(sorvane::FormatXuid(0xAB), "00000000000000AB");

  const UserProfileStore read = sorvane::LoadUserProfiles(path);
  EXPECT_EQ(read.selected_id, store.selected_id);
  EXPECT_EQ(read.entries, store.entries);

  const std::string python = qel::test::ReadTomlWithPython(path);
  EXPECT_NE(python.find("selected_profile='player'"), std::string::npos) << python;
  EXPECT_NE(python.find("'gamertag': 'Say \"hi\" \\\\o/'"), std::string::npos) << python;
  EXPECT_NE(python.find("'gamertag': 'Two\\nlines = 1\\ttab\\x01'"), std::string::npos)
      << python;
  EXPECT_EQ(python.find("lines="), std::string::npos) << python;
}

TEST(UserProfiles, AnUnparsableFileIsKeptBesideTheNewOne) {
  qel::test::TempDir dir;
  const fs::path path = dir.path() / "profiles" / "profiles.toml";
  WriteFile(path, "this is [not toml\n");
  UserProfileStore store;
  store.EnsureDefaultProfile("Player");
  ASSERT_TRUE(sorvane::SaveUserProfiles(path, store));
  // A save over text that does not parse sets the old bytes aside as ".bak", so a hand-edited file
  // with a slip in it is not lost.
  EXPECT_EQ(ReadFile(fs::path(path).concat(".bak")), "this is [not toml\n");
  EXPECT_EQ(sorvane::LoadUserProfiles(path).entries, store.entries);
}

TEST(UserProfiles, AFailedWriteReportsFalseAndKeepsTheOldFile) {
  qel::test::TempDir dir;
  // The folder cannot be made: a file stands where it would go.
  WriteFile(dir.path() / "profiles", "a file");
  UserProfileStore store;
  store.EnsureDefaultProfile("Player");
  EXPECT_FALSE(sorvane::SaveUserProfiles(dir.path() / "profiles" / "profiles.toml", store));

  // The temporary file cannot be made: a folder stands in its place.
  const fs::path path = dir.path() / "other" / "profiles.toml";
  WriteFile(path, "selected_profile = \"old\"\n");
  fs::create_directories(fs::path(path).concat(".tmp"));
  EXPECT_FALSE(sorvane::SaveUserProfiles(path, store));
  // The text is first written to the temporary file, so a save that fails there has not yet
  // touched the real one.
  EXPECT_EQ(ReadFile(path), "selected_profile = \"old\"\n");
}

// The first five must stay first and in this order: Values() reads them by index, 0 to 4, and a
// test compares the result in that order. The three demo path settings are here for the reset
// alone.
constexpr const char* kProfileSettings[] = {"selected_user_profile", "user_profile_name",
                                            "user_profile_xuid", "user_profile_signed_in",
                                            "user_live_signed_in", "sorvane_demo_path",
                                            "sorvane_demo_path_probe",
                                            "sorvane_demo_path_signed_in"};

class ProfileSettingsTest : public ::testing::Test {
 protected:
  ~ProfileSettingsTest() override {
    for (const char* name : kProfileSettings) qel::cvar::ResetToDefault(name);
  }
  static std::vector<std::string> Values() {
    std::vector<std::string> values;
    for (int i = 0; i < 5; ++i) values.push_back(qel::cvar::GetFlagByName(kProfileSettings[i]));
    return values;
  }
};

// In the third row the entry asks for the online sign-in while signed out, and the setting must
// still read "false": being online requires being signed in.
TEST_F(ProfileSettingsTest, ApplyingAProfileSetsTheFiveSettings) {
  struct Case {
    bool signed_in, live;
    const char* signed_in_text;
    const char* live_text;
  } cases[] = {{true, true, "true", "true"},
               {true, false, "true", "false"},
               {false, true, "false", "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signed_in_text + std::string("/") + c.live_text);
    UserProfileEntry entry{"rider", "Rider", 0x00000000000000ABull, c.signed_in, c.live};
    sorvane::ApplySelectedUserProfile(entry);
    EXPECT_EQ(Values(), (std::vector<std::string>{"rider", "Rider", "00000000000000AB",
                                                  c.signed_in_text, c.live_text}));
  }
}

// Either demo setting alone signs the player out; sorvane_demo_path_signed_in keeps the sign-in,
// as the last row shows.
TEST_F(ProfileSettingsTest, TheDemoPathBootsSignedOutUnlessToldOtherwise) {
  struct Case {
    bool demo, probe, keep;
    bool signed_out;
  } cases[] = {{false, false, false, false}, {true, false, false, true},
               {false, true, false, true},   {true, false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.demo << c.probe << c.keep);
    // Sets both sign-in settings to "true" again, since the row before may have left them "false".
    // Without it the last row, which expects "true", would fail.
    sorvane::ApplySelectedUserProfile({"rider", "Rider", 1, true, true});
    qel::cvar::SetFlagByName("sorvane_demo_path", c.demo ? "true" : "false");
    qel::cvar::SetFlagByName("sorvane_demo_path_probe", c.probe ? "true" : "false");
    qel::cvar::SetFlagByName("sorvane_demo_path_signed_in", c.keep ? "true" : "false");
    sorvane::ApplyDemoPathSignedOutOverride();
    const char* expected = c.signed_out ? "false" : "true";
    EXPECT_EQ(qel::cvar::GetFlagByName("user_profile_signed_in"), expected);
    EXPECT_EQ(qel::cvar::GetFlagByName("user_live_signed_in"), expected);
  }
}

}  // namespace
