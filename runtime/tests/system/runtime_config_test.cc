/*
 * Checks the configuration object that hands systems, factories and paths to the runtime: what it
 * holds by default, what a move carries over and leaves behind, and who destroys the graphics
 * system. Ownership is made visible by a fake whose destructor raises a counter kept in the test,
 * so the tests read that counter instead of a destroyed object. The two move tests share one
 * filled configuration and the same pair of checks on source and target. The remaining tests cover
 * the path settings and what a Runtime holds when it has been constructed but not set up.
 */
#include "qel/system/runtime_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/system/runtime.h"

namespace {

// The destructor writes through the pointer it was given, so the counter has to outlive the fake.
// The tests ensure this by declaring the counter before the configuration, since locals are
// destroyed in reverse order.
class FakeGraphicsSystem : public qel::system::IGraphicsSystem {
 public:
  explicit FakeGraphicsSystem(int* destroyed) : destroyed_(destroyed) {}
  ~FakeGraphicsSystem() override { ++*destroyed_; }
  std::uint32_t SetupPresentation(qel::ui::WindowedAppContext*) override { return 0; }
  std::uint32_t SetupGuestGpu(qel::runtime::FunctionDispatcher*,
                              qel::system::KernelState*) override {
    return 0;
  }
  bool has_presentation() const override { return false; }
  void Shutdown() override {}

 private:
  int* destroyed_;
};

class FakeInputSystem : public qel::system::IInputSystem {
 public:
  std::uint32_t Setup() override { return 0; }
  void Shutdown() override {}
};

TEST(RuntimeConfig, StartsEmpty) {
  qel::RuntimeConfig config;
  EXPECT_EQ(config.graphics_system, nullptr);
  EXPECT_FALSE(config.audio_factory);
  EXPECT_FALSE(config.input_factory);
  EXPECT_FALSE(config.kernel_init);
  EXPECT_TRUE(config.config_path.empty());
  EXPECT_FALSE(config.tool_mode);
}

// Both pointers stay in use after this returns, one in the graphics fake and one in the input
// factory. They must stay valid for whatever configuration the result is moved into.
qel::RuntimeConfig FilledConfig(int* destroyed, bool* tool_mode_seen) {
  qel::RuntimeConfig config;
  config.graphics_system = std::make_unique<FakeGraphicsSystem>(destroyed);
  config.input_factory =
      [tool_mode_seen](bool tool_mode) -> std::unique_ptr<qel::system::IInputSystem> {
    *tool_mode_seen = tool_mode;
    return std::make_unique<FakeInputSystem>();
  };
  // The nullptr converts to an empty unique_ptr. The tests look at whether the factory is set and
  // do not call it.
  config.audio_factory = [](qel::runtime::FunctionDispatcher*) { return nullptr; };
  config.kernel_init = [](qel::Runtime*, qel::system::KernelState*) {};
  config.config_path = "/tmp/app.toml";
  config.tool_mode = true;
  return config;
}

// tool_mode is not compared, so these tests promise nothing about its value in a source that has
// been moved from.
void ExpectEmptied(const qel::RuntimeConfig& source) {
  EXPECT_EQ(source.graphics_system, nullptr);
  EXPECT_FALSE(source.audio_factory);
  EXPECT_FALSE(source.input_factory);
  EXPECT_FALSE(source.kernel_init);
  EXPECT_TRUE(source.config_path.empty());
}

// tool_mode_seen is a reference because the factory call below changes the caller's variable. A
// copy would still hold the false from before the call.
void ExpectFilled(const qel::RuntimeConfig& target, const bool& tool_mode_seen) {
  ASSERT_NE(target.graphics_system, nullptr);
  EXPECT_TRUE(target.audio_factory);
  EXPECT_TRUE(target.kernel_init);
  ASSERT_TRUE(target.input_factory);
  EXPECT_NE(target.input_factory(true), nullptr);
  EXPECT_TRUE(tool_mode_seen);
  EXPECT_EQ(target.config_path, "/tmp/app.toml");
  EXPECT_TRUE(target.tool_mode);
}

TEST(RuntimeConfig, MoveConstructionLeavesTheSourceEmpty) {
  int destroyed = 0;
  bool tool_mode_seen = false;
  qel::RuntimeConfig source = FilledConfig(&destroyed, &tool_mode_seen);
  qel::RuntimeConfig target(std::move(source));
  // Reading the source after the move is intended. The standard leaves a moved-from std::function
  // or std::string in an unspecified state, so their emptiness is a promise of RuntimeConfig
  // itself.
  ExpectEmptied(source);
  ExpectFilled(target, tool_mode_seen);
  EXPECT_EQ(destroyed, 0);
}

TEST(RuntimeConfig, MoveAssignmentLeavesTheSourceEmpty) {
  int destroyed = 0;
  bool tool_mode_seen = false;
  qel::RuntimeConfig source = FilledConfig(&destroyed, &tool_mode_seen);
  int replaced = 0;
  qel::RuntimeConfig target;
  // A separate counter tells the replaced system apart from the one moved in: replaced must reach
  // 1 while destroyed stays 0.
  target.graphics_system = std::make_unique<FakeGraphicsSystem>(&replaced);
  target = std::move(source);
  ExpectEmptied(source);
  ExpectFilled(target, tool_mode_seen);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(replaced, 1);  // the target's own graphics system went
}

TEST(RuntimeConfig, DestroyingItDestroysTheGraphicsSystemItOwns) {
  int destroyed = 0;
  {
    qel::RuntimeConfig config;
    config.graphics_system = std::make_unique<FakeGraphicsSystem>(&destroyed);
  }
  EXPECT_EQ(destroyed, 1);
  {
    qel::RuntimeConfig config;
    config.graphics_system = std::make_unique<FakeGraphicsSystem>(&destroyed);
    // taken is declared last and so dies first, raising the counter from 1 to 2. The configuration
    // then holds a null pointer and must not raise it to 3.
    auto taken = std::move(config.graphics_system);  // as the runtime takes it
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(RuntimeSettings, PathSettingsReadBackUnchanged) {
  for (const char* name : {"game_data_root", "user_data_root", "update_data_root", "cache_path"}) {
    SCOPED_TRACE(name);
    const qel::cvar::FlagEntry* entry = qel::cvar::GetFlagInfo(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, qel::cvar::FlagType::kString);
    EXPECT_EQ(entry->category, "Runtime");
    EXPECT_EQ(entry->lifecycle, qel::cvar::Lifecycle::kHotReload);
    EXPECT_EQ(qel::cvar::GetFlagByName(name), "");
    // The text has to come back byte for byte: backslashes are not turned into slashes, and the
    // blanks around x are not trimmed.
    for (const char* text : {"D:\\Games\\Sorvane", "/home/player/sorvane data", " x ", ""}) {
      EXPECT_TRUE(qel::cvar::SetFlagByName(name, text));
      EXPECT_EQ(qel::cvar::GetFlagByName(name), text);
    }
  }
  EXPECT_EQ(qel::cvar::GetFlagInfo("game_data_root")->description, "Override game data path");
  EXPECT_EQ(qel::cvar::GetFlagInfo("user_data_root")->description, "Override user data path");
  EXPECT_EQ(qel::cvar::GetFlagInfo("update_data_root")->description, "Override update data path");
  EXPECT_EQ(qel::cvar::GetFlagInfo("cache_path")->description, "Override shader cache path");
}

TEST(RuntimeObject, AnEmptyUserDataRootIsTheGameDataRoot) {
  qel::Runtime with_user("/games/sorvane", "", "/games/update", "/cache");
  EXPECT_EQ(with_user.user_data_root(), "/games/sorvane");
  EXPECT_EQ(with_user.update_data_root(), "/games/update");
  qel::Runtime separate("/games/sorvane", "/home/p/data", "", "");
  EXPECT_EQ(separate.user_data_root(), "/home/p/data");
  // Constructing sets nothing up.
  EXPECT_EQ(qel::Runtime::instance(), nullptr);
  EXPECT_EQ(separate.function_dispatcher(), nullptr);
}

}  // namespace
