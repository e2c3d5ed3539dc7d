// The game's application: its creation and texts, the game's settings and
// the native override of the gated guest function.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <span>
#include <string>

#include "app/game_app.h"
#include "app/image_mappings.h"
#include "capture/hooks/draw_distance.h"
#include "capture/hooks/native_render.h"
#include "qel/core/cvar.h"
#include "qel/memory/xmemory.h"
#include "qel/system/ppc_context.h"
#include "qel_test/guest_memory.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ui_fakes.h"
#include "scene/frame/drone_camera.h"

// Checks the application object that the creator hands out, the texts and settings it brings, and
// the table that redirects guest functions to native overrides. BuildImageMappings is at the
// centre of the override tests: it takes translated rows ending in a zero row, swaps in an
// override where a translated function exists, and keeps that function in a slot for the override
// to call. The slots outlive the returned table, so two of the tests end by emptying them. A guest
// call is made through a row's host with a fresh context, and its outcome is read from r3 and a
// call counter.
QEL_DECLARE_BOOL(sorvane_native_render);

namespace {

using sorvane::SorvanePureApp;

// Derives from the base and not from the game's class, so the text methods it makes public give
// the framework's versions for comparison.
class BaseTexts : public sorvane::SorvaneBaseApp {
 public:
  explicit BaseTexts(qel::ui::WindowedAppContext& context)
      : SorvaneBaseApp(context, sorvane::MakeSorvaneImageConfig()) {}
  using QelApp::GetBuildString;
  using QelApp::GetVersionString;
  using QelApp::GetWindowTitle;
};

TEST(SorvaneApp, TheCreatorGivesTheGameWithItsImage) {
  qel::test::HeadlessAppContext context;
  std::unique_ptr<qel::ui::WindowedApp> app = qel::ui::GetWindowedAppCreator()(context);
  // The pointer only borrows the object, which the unique_ptr above owns. The cast gives null if
  // the creator makes another type, hence the ASSERT that follows.
  auto* game = dynamic_cast<SorvanePureApp*>(app.get());
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->name(), "sorvane");
  EXPECT_EQ(game->positional_options_usage(), "");
  const qel::QelAppImageConfig& image = game->image_config();
  // The code has to lie inside the image: it ends at 0x82380000 + 0xC1E16C = 0x82F9E16C, below the
  // image's end at 0x82000000 + 0x11B0000 = 0x831B0000.
  EXPECT_EQ(image.image_info.code_base, 0x82380000u);
  EXPECT_EQ(image.image_info.code_size, 0xC1E16Cu);
  EXPECT_EQ(image.image_info.image_base, 0x82000000u);
  EXPECT_EQ(image.image_info.image_size, 0x11B0000u);
  ASSERT_NE(image.image_info.func_mappings, nullptr);
  EXPECT_FALSE(image.init_qelcrt_heap);
  EXPECT_EQ(image.kernel_ready_hook, nullptr);
}

TEST(SorvaneApp, TheGameHasItsOwnTextsAndTheBaseKeepsTheFrameworks) {
  qel::test::HeadlessAppContext context;
  SorvanePureApp game(context, sorvane::MakeSorvaneImageConfig());
  // The whole string has to match. The part made of letters is left open, so the test does not
  // depend on one build type.
  EXPECT_TRUE(std::regex_match(std::string(game.GetVersionString()),
                               std::regex(R"(\[v0\.1\.0-dev\.unknown-[A-Za-z]+\])")))
      << game.GetVersionString();
  EXPECT_TRUE(std::regex_match(
      std::string(game.GetBuildString()),
      std::regex(R"(build: sorvane-v0\.1\.0-dev\.unknown-linux-amd64-[A-Za-z]+@\d{8}_\d{4})")))
      << game.GetBuildString();
  EXPECT_EQ(game.GetWindowTitle(), "Sorvane VR");

  BaseTexts base(context);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(base.GetVersionString().rfind("[qelglue-v", 0), 0u) << base.GetVersionString();
  EXPECT_EQ(base.GetBuildString().rfind("build: qelglue-v", 0), 0u) << base.GetBuildString();
  EXPECT_EQ(base.GetWindowTitle(), "sorvane " + std::string(base.GetVersionString()));
}

TEST(SorvaneApp, TheProgramExportsTheHybridGraphicsWords) {
  // Reads the dynamic symbol table of the built program, because graphics drivers look these words
  // up as exports; a variable that is merely linked in would not be listed.
  const qel::test::ProcessResult result =
      qel::test::RunProcess("/usr/bin/nm", {"-D", "--defined-only", SORVANE_EXECUTABLE_PATH});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // The capital letters B and D mark global symbols in the zeroed and the initialised data
  // sections, so a function of that name would not match. The newline keeps a longer name from
  // matching.
  EXPECT_TRUE(std::regex_search(result.output, std::regex(R"( [BD] NvOptimusEnablement\n)")))
      << result.output;
  EXPECT_TRUE(std::regex_search(result.output,
                                std::regex(R"( [BD] AmdPowerXpressRequestHighPerformance\n)")))
      << result.output;
}

TEST(SorvaneSettings, TheGamesSettingsKeepTheirTypesDefaultsAndRanges) {
  struct Case {
    const char* name;
    qel::cvar::FlagType type;
    const char* default_text;
  } cases[] = {
      {"sorvane_dlc_root", qel::cvar::FlagType::kString, ""},
      {"sorvane_auto_install_dlc", qel::cvar::FlagType::kBool, "true"},
      {"sorvane_ultrawide", qel::cvar::FlagType::kBool, "false"},
      {"sorvane_field_of_view", qel::cvar::FlagType::kDouble, "60.000000"},
      {"sorvane_ultrawide_widen_game_frustum", qel::cvar::FlagType::kBool, "true"},
      {"sorvane_ultrawide_target_aspect", qel::cvar::FlagType::kDouble, "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, c.type);
    EXPECT_EQ(entry->category, "Sorvane");
    EXPECT_EQ(entry->default_value, c.default_text);
    // Of the settings in the table, sorvane_ultrawide is the one that needs a restart.
    EXPECT_EQ(entry->lifecycle, std::string_view(c.name) == "sorvane_ultrawide"
                                    ? qel::cvar::Lifecycle::kRequiresRestart
                                    : qel::cvar::Lifecycle::kHotReload);
  }

  // Both ends of a range belong to it: 40 and 120 are taken for the field of view, 39.9 and 120.1
  // are refused. The target aspect runs from 0 to 8 in the same way.
  struct Value {
    const char* name;
    const char* text;
    bool taken;
  } values[] = {
      {"sorvane_field_of_view", "40", true},   {"sorvane_field_of_view", "120", true},
      {"sorvane_field_of_view", "39.9", false}, {"sorvane_field_of_view", "120.1", false},
      {"sorvane_ultrawide_target_aspect", "0", true},
      {"sorvane_ultrawide_target_aspect", "8", true},
      {"sorvane_ultrawide_target_aspect", "8.01", false},
      {"sorvane_ultrawide_target_aspect", "-0.5", false},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(std::string(v.name) + "=" + v.text);
    EXPECT_EQ(qel::cvar::SetFlagByName(v.name, v.text), v.taken);
    // The settings are process-wide, so an accepted value such as 120 would otherwise stay for the
    // tests that follow.
    qel::cvar::ResetToDefault(v.name);
  }
}

int stand_in_body_calls = 0;
// Stands in for a translated guest function. The value left in r3 shows that the result came from
// this body, and the counter shows how often it ran.
void StandInBody(PPCContext& ctx, std::uint8_t*) {
  ++stand_in_body_calls;
  ctx.r3 = 0x1234;
}

TEST(SorvaneOverride, TheGateWordDecidesWhetherTheBodyRuns) {
  qel::test::GuestMemory memory;
  ASSERT_TRUE(memory.ok());
  // Clearing the low 16 bits gives the start of the 64 KiB block that holds the gate word. The
  // block has to be committed before the word can be written or read.
  const std::uint32_t page = sorvane::kGateWord & ~0xFFFFu;
  ASSERT_TRUE(memory->LookupHeap(page)->AllocFixed(
      page, 0x10000, 0x10000, qel::memory::kAllocReserve | qel::memory::kAllocCommit,
      qel::memory::kProtectRead | qel::memory::kProtectWrite));

  // The image's rows name the override for the gated function and keep its
  // translated body for it.
  const qel::PPCFuncMapping translated[] = {
      {0x82380000, nullptr}, {sorvane::kGatedFunction, &StandInBody}, {0, nullptr}};
  // Building the rows also stores StandInBody in the override's slot, which is how the calls below
  // reach it.
  const std::vector<qel::PPCFuncMapping> rows = sorvane::BuildImageMappings(translated);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].guest, sorvane::kGatedFunction);
  EXPECT_EQ(rows[1].host, &sorvane::GatedFunctionOverride);
  EXPECT_EQ(rows[2].guest, 0u);

  // A zero gate skips the body and returns 0. The value 0x80000000 shows that the whole word is
  // tested for being non-zero, and neither its lowest bit nor its sign as a signed number.
  struct Case {
    std::uint32_t gate;
    std::uint64_t r3;
    int body_calls;
  } cases[] = {{0, 0, 0}, {1, 0x1234, 1}, {0x80000000, 0x1234, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate);
    memory.Write32(sorvane::kGateWord, c.gate);
    stand_in_body_calls = 0;
    PPCContext ctx{};
    // A value that no case expects, so that a 0 in r3 must have been written by the override. The
    // marker in r4 shows that the argument register is left alone.
    ctx.r3 = 0xDEAD;
    ctx.r4 = 0x5678;
    rows[1].host(ctx, memory->virtual_membase());
    EXPECT_EQ(ctx.r3, c.r3);
    EXPECT_EQ(ctx.r4, 0x5678u);
    EXPECT_EQ(stand_in_body_calls, c.body_calls);
  }
}

TEST(SorvaneOverride, EveryModulesRowsReplaceTheirTranslatedFunctions) {
  // A hook-layer row and the gated row beside rows nobody overrides; the
  // hook layer's row without a translated function is not added.
  const qel::PPCFuncMapping translated[] = {{0x82380000, &StandInBody},
                                            {0x82B7F150, &StandInBody},
                                            {0x82B7F408, nullptr},
                                            {sorvane::kGatedFunction, &StandInBody},
                                            {0, nullptr}};
  const std::vector<qel::PPCFuncMapping> rows = sorvane::BuildImageMappings(translated);
  ASSERT_EQ(rows.size(), 5u);
  // Rows keep their place and their guest address, so the expected hosts line up with the
  // translated table by index, the closing zero row included.
  PPCFunc* const expected[] = {&StandInBody, &sorvane::native_render::sub_82B7F150, nullptr,
                               &sorvane::GatedFunctionOverride, nullptr};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].guest, translated[i].guest);
    EXPECT_EQ(rows[i].host, expected[i]);
  }

  // The override runs the translated function kept in its slot.
  qel::test::ScopedScalar<bool> off(QEL_FLAG(sorvane_native_render), false);
  stand_in_body_calls = 0;
  PPCContext ctx{};
  rows[1].host(ctx, nullptr);
  EXPECT_EQ(stand_in_body_calls, 1);
  for (const sorvane::OverrideRow& row : sorvane::native_render::OverrideRows()) {
    row.body->store(nullptr);
  }
}

TEST(SorvaneOverride, EveryRowSaysWhatItsOverrideDoes) {
  const std::span<const sorvane::OverrideRow> tables[] = {
      sorvane::native_render::OverrideRows(),
      sorvane::draw_distance::OverrideRows(),
      sorvane::native_scene::ViewCameraOverrideRows(),
  };
  std::size_t count = 0;
  for (const auto& table : tables) {
    for (const sorvane::OverrideRow& row : table) {
      SCOPED_TRACE(fmt::format("{:08X}", row.guest));
      ++count;
      // Building a std::string from a null pointer is undefined, so the test has to stop here if a
      // row has no name.
      ASSERT_NE(row.name, nullptr);
      const std::string name = row.name;
      EXPECT_FALSE(name.empty());
      // Plain words, not the guest address the function is already named by.
      EXPECT_EQ(name.find("sub_"), std::string::npos);
      EXPECT_EQ(name.find(fmt::format("{:08X}", row.guest)), std::string::npos);
    }
  }
  // An override added to or removed from these tables changes this sum. It is 58; the gated
  // function, which is in none of the tables, makes the 59 in the log line checked by the next
  // test.
  EXPECT_EQ(count, 48u + 9u + 1u);
}

TEST(SorvaneOverride, TheMappedOverridesAreLoggedByName) {
  const qel::PPCFuncMapping translated[] = {{0x82380000, &StandInBody},
                                            {0x82B7F150, &StandInBody},
                                            {0x82B7F408, nullptr},
                                            {sorvane::native_scene::kSetViewMatrix, &StandInBody},
                                            {sorvane::kGatedFunction, &StandInBody},
                                            {0, nullptr}};
  // The lines are written while the rows are built, so the capture has to exist before that call.
  qel::test::LogCapture log;
  const std::vector<qel::PPCFuncMapping> rows = sorvane::BuildImageMappings(translated);
  ASSERT_EQ(rows.size(), 6u);
  // Five guest functions go in and three are mapped: 82380000 has no override and 82B7F408 has no
  // translated function.
  struct Case {
    const char* line;
    int count;
  } cases[] = {
      {"image mappings: 82B7F150 overridden (pixel shader binding)", 1},
      {"image mappings: 82802A00 overridden (gameplay camera view matrix)", 1},
      {"image mappings: 82F6FAA0 overridden (call skipped while its gate word is zero)", 1},
      // No translated function: not mapped, so not logged.
      {"82B7F408", 0},
      {"image mappings: 3 of 59 guest function overrides mapped", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(log.Count(c.line), c.count);
  }
  for (const sorvane::OverrideRow& row : sorvane::native_render::OverrideRows()) {
    row.body->store(nullptr);
  }
  // The view camera's row and the gated function keep their bodies outside the table cleared
  // above, so each is emptied separately.
  sorvane::native_scene::ViewCameraOverrideRows()[0].body->store(nullptr);
  sorvane::SetGatedFunctionBody(nullptr);
}

}  // namespace
