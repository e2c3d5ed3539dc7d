// The holder counts over the backend settings that several rules override
// at once: out-of-order releases, values already at the override, and a
// user's change made while the setting is held.

#include "renderer/frame/setting_hold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/graphics/command_processor.h"
#include "qel/graphics/native_guest_output.h"
#include "qel_test/scoped_setting.h"
#include "renderer/renderer_state.h"

namespace sorvane::native_scene {
namespace {

// One step of a row: "A+" / "B+" take for holder A or B, "A-" / "B-" give,
// "u0" / "u1" the user stores 0 or 1 (false or true); then the setting must
// read `expect`.
struct Step {
  const char* op;
  int expect;
};

struct Row {
  const char* name;
  int initial;
  std::vector<Step> steps;
};

// Runs the rows on `hold` over `storage`, whose override is the value 0
// (false) for the two process-wide holds.
template <typename T>
void RunRows(SettingHold<T>& hold, qel::cvar::Scalar<T>& storage, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetRendererStateForTesting();
    qel::test::ScopedScalar<T> scoped(storage, static_cast<T>(row.initial));
    bool held_a = false;
    bool held_b = false;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(step.op);
      const std::string op = step.op;
      if (op == "u0" || op == "u1") {
        storage.store(static_cast<T>(op == "u1"));
      } else if (op[1] == '+') {
        (op[0] == 'A' ? held_a : held_b) = true;
        hold.Take();
      } else {
        (op[0] == 'A' ? held_a : held_b) = false;
        hold.Give();
      }
      EXPECT_EQ(static_cast<int>(storage.load()), step.expect);
      EXPECT_EQ(hold.holders(), int(held_a) + int(held_b));
    }
  }
  ResetRendererStateForTesting();
}

// Two rules holding one setting, released in either order: the saved value
// comes back only when both are gone.
const std::vector<Row>& TwoHolderRows() {
  static const std::vector<Row> rows = {
      {"first taken, first released", 1, {{"A+", 0}, {"B+", 0}, {"A-", 0}, {"B-", 1}}},
      {"first taken, last released", 1, {{"A+", 0}, {"B+", 0}, {"B-", 0}, {"A-", 1}}},
      {"held again after the release", 1, {{"A+", 0}, {"A-", 1}, {"B+", 0}, {"B-", 1}}},
      {"already at the override: neither changed nor restored",
       0,
       {{"A+", 0}, {"B+", 0}, {"u1", 1}, {"A-", 1}, {"B-", 1}}},
      {"already at the override, released at it", 0, {{"B+", 0}, {"A+", 0}, {"B-", 0}, {"A-", 0}}},
      {"a release without a holder changes nothing", 0, {{"A-", 0}, {"u1", 1}, {"B-", 1}}},
      {"a second release restores nothing", 1, {{"A+", 0}, {"A-", 1}, {"u0", 0}, {"A-", 0}}},
  };
  return rows;
}

TEST(SettingHold, EmulatedDrawSuppressionComesBackOnlyWhenEveryHolderIsGone) {
  // A: the menu unsuppress; B: the photo display card.
  RunRows(SuppressDrawsHold(), FLAGS_native_render_suppress_emulated_draws_storage_(),
          TwoHolderRows());
}

TEST(SettingHold, AsynchronousCompilationComesBackOnlyWhenEveryHolderIsGone) {
  // A: the portrait window; B: the photo flow.
  RunRows(SyncCompilationHold(), FLAGS_async_shader_compilation_storage_(), TwoHolderRows());
}

TEST(SettingHold, TakeAndGiveSayWhatTheyChanged) {
  qel::test::ScopedScalar<std::int32_t> mode(FLAGS_native_render_suppress_mode_storage_(), 2);
  SettingHold<std::int32_t> hold(&FLAGS_native_render_suppress_mode_storage_, 3);
  std::int32_t previous = -1;
  EXPECT_TRUE(hold.Take(&previous));
  EXPECT_EQ(previous, 2);
  EXPECT_EQ(hold.saved(), 2);
  EXPECT_FALSE(hold.Take(&previous));  // a second holder changes nothing
  EXPECT_FALSE(hold.Give());
  EXPECT_EQ(FLAGS_native_render_suppress_mode_storage_().load(), 3);
  EXPECT_TRUE(hold.Give());
  EXPECT_EQ(FLAGS_native_render_suppress_mode_storage_().load(), 2);

  // A user's other value while held stays, and the release says so.
  EXPECT_TRUE(hold.Take());
  FLAGS_native_render_suppress_mode_storage_().store(1);
  EXPECT_FALSE(hold.Give());
  EXPECT_EQ(FLAGS_native_render_suppress_mode_storage_().load(), 1);

  // Already at the override: the take reports no change and the give no
  // restore, whatever the setting holds by then.
  FLAGS_native_render_suppress_mode_storage_().store(3);
  EXPECT_FALSE(hold.Take(&previous));
  EXPECT_EQ(previous, 3);
  EXPECT_FALSE(hold.Give());
  EXPECT_EQ(FLAGS_native_render_suppress_mode_storage_().load(), 3);
}

}  // namespace
}  // namespace sorvane::native_scene
