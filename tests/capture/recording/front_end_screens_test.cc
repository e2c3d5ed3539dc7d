// Front-end screen classification: the character-editor shader stamp, the
// screen stack of the game's front-end manager, the portrait window held
// for 3 s, and the classifications racing shader binds.

#include "capture/capture_state.h"
#include "capture/recording/front_end_screens.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording/render_state_notes.h"
#include "capture/stores/instance_registration.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"

namespace sorvane::native_scene {
namespace {

// The test clock counts nanoseconds, so this is one millisecond.
constexpr std::int64_t kMs = 1'000'000;

// Builds a front-end manager and its screen stack in guest memory, so that each test sets a stack,
// binds shaders or moves the clock and then asks the two classifications. Answers depend on the
// kept guest memory base, which a test must provide through KeepBase.
class FrontEndScreensTest : public test::CaptureStateTest {
 protected:
  // The manager and room for a stack of 20 entries, loaded.
  void SetUp() override {
    CaptureStateTest::SetUp();
    // Rounds the pointer's address down to its 4 KiB page, the unit committed here.
    space_.Commit(kFrontEndManagerPointer & ~0xFFFu, 0x1000);
    // 0x220 bytes reach past the stack bounds at +0x210 and +0x214.
    manager_ = image_.Alloc(0x220);
    stack_ = image_.Alloc(20 * 20);
    Load(image_);
  }
  // The guest memory base is kept by the first registration.
  void KeepBase() { QueueMeshPrewarm(base(), 0x41000000); }
  void SetManager(std::uint32_t manager) { space_.Write32(kFrontEndManagerPointer, manager); }
  void SetStack(const std::vector<std::uint32_t>& screens) {
    SetManager(manager_);
    for (std::size_t i = 0; i < screens.size(); ++i) {
      // Entries are 20 bytes apart and only the first word, the screen's number, is written.
      space_.Write32(stack_ + 20 * std::uint32_t(i), screens[i]);
    }
    // The end is exclusive: three screens give stack_ + 60, and an empty list gives equal bounds.
    SetBounds(stack_, stack_ + 20 * std::uint32_t(screens.size()));
  }
  void SetBounds(std::uint32_t begin, std::uint32_t end) {
    space_.Write32(manager_ + 0x210, begin);
    space_.Write32(manager_ + 0x214, end);
  }
  std::uint32_t Shader(const std::string& name) {
    const std::uint32_t shader = test::WriteShader(image_, name);
    // The image is loaded again for the new shader, and tests that need both make their shaders
    // before they write the stack.
    Load(image_);
    return shader;
  }

  std::uint32_t manager_ = 0;
  std::uint32_t stack_ = 0;
};

TEST_F(FrontEndScreensTest, EditorShadersAreTheNisShadersOfTheCharacterEditor) {
  // The accepted names begin their last path component with cac_, cacstamp_ or defaultcharacter_
  // and have a lower-case _nis later in it.
  struct Case {
    std::string name;
    bool editor;
  } cases[] = {
      {"shaders\\cac_skin_nis", true},
      {"cac_skin_nis", true},
      {"x\\y\\cacstamp_face_nisPS", true},
      {"defaultcharacter_body_nis", true},
      {"shaders\\cac_skin", false},
      {"shaders\\nis_cac_", false},
      {"cac_nis\\plain", false},  // the last component counts
      {"shaders\\cac_skin_NIS", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t shader = Shader(c.name);
    EXPECT_EQ(IsCasNisShader(base(), shader), c.editor);
    EXPECT_EQ(IsCasNisShader(base(), shader), c.editor);  // cached
  }
  // An address below 0x10000 and one in uncommitted memory must give false without a fault.
  EXPECT_FALSE(IsCasNisShader(base(), 0xFFF0));
  EXPECT_FALSE(IsCasNisShader(base(), 0x50000000));
}

TEST_F(FrontEndScreensTest, ABoundEditorShaderHoldsBothAnswersFor500Ms) {
  const std::uint32_t editor = Shader("fx\\cac_skin_nis");
  const std::uint32_t plain = Shader("fx\\cac_skin");
  // A stack of screen 0 alone neither opens the window nor counts as steady, so every true answer
  // below comes from the shader stamp.
  SetStack({0});
  // Before a registration has kept the guest memory base, binds stamp nothing.
  SetShaderObject(ShaderStage::kPixel, editor);
  EXPECT_FALSE(IsFrontEndSteady(nullptr));

  KeepBase();
  SetShaderObject(ShaderStage::kPixel, plain);
  EXPECT_FALSE(IsFrontEndSteady(nullptr));
  // A bind on the vertex stage stamps the time just as one on the pixel stage would.
  SetShaderObject(ShaderStage::kVertex, editor);
  Advance(499 * kMs);
  EXPECT_TRUE(IsFrontEndSteady(nullptr));
  EXPECT_TRUE(IsFrontEndSteady(base()));
  EXPECT_TRUE(PortraitRttWindowActive());
  // The hold excludes its end: true at 499 ms, false at 500 ms.
  Advance(1 * kMs);
  EXPECT_FALSE(IsFrontEndSteady(nullptr));
  EXPECT_FALSE(IsFrontEndSteady(base()));
  EXPECT_FALSE(PortraitRttWindowActive());
}

TEST_F(FrontEndScreensTest, AnUnclassifiedScreenOpensTheWindowAndItStaysOpen3s) {
  qel::test::LogCapture log;
  KeepBase();
  const char* steady_line =
      "native-scene: FE stack changed: [0,17,24] (portrait window steady; steady-safe = "
      "0/56/24/17/59)";
  const char* open_line =
      "native-scene: FE stack changed: [0,17,24,3] (portrait window OPEN - unclassified screen; "
      "steady-safe = 0/56/24/17/59)";

  SetStack({0, 17, 24});
  EXPECT_FALSE(PortraitRttWindowActive());
  EXPECT_FALSE(PortraitRttWindowActive());  // seen again: no line
  EXPECT_EQ(log.Count(spdlog::level::info, steady_line, "core"), 1);

  // Screen 3 is not in the steady-safe list, and one such entry is enough to open the window.
  SetStack({0, 17, 24, 3});
  EXPECT_TRUE(PortraitRttWindowActive());
  EXPECT_EQ(log.Count(open_line), 1);

  // The stack turns steady at 1000 ms and the 3 s run from there, not from the opening at 0. The
  // window is still open at 3999 ms and closed at 4000 ms.
  Advance(1000 * kMs);
  SetStack({0, 17, 24});
  EXPECT_TRUE(PortraitRttWindowActive());  // held from the change
  EXPECT_EQ(log.Count(steady_line), 2);
  Advance(2999 * kMs);
  EXPECT_TRUE(PortraitRttWindowActive());  // the same stack again moves nothing
  Advance(1 * kMs);
  EXPECT_FALSE(PortraitRttWindowActive());
  EXPECT_EQ(log.Count("FE stack changed"), 3);
  EXPECT_FALSE(IsFrontEndSteady(base()));

  // Screen 15 makes the front end steady, yet it is missing from the steady-safe list, so the
  // window opens as well.
  SetStack({56, 59, 15});
  EXPECT_TRUE(IsFrontEndSteady(base()));
  EXPECT_TRUE(PortraitRttWindowActive());  // the editor is no steady-safe screen
}

// A stack that cannot be read counts as unclassified, which opens the window, while steady needs a
// readable stack. 16 entries are still accepted and 17 are not; an empty stack is valid and gives
// false for both.
TEST_F(FrontEndScreensTest, UnreadableOrOddStacksOpenTheWindowAndAreNotSteady) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool window;
    bool steady;
  } cases[] = {
      {"no manager", [this] { SetManager(0); }, true, false},
      {"a manager in a hole", [this] { SetManager(0x50000000); }, true,
       false},
      {"17 entries", [this] { SetStack(std::vector<std::uint32_t>(17, 15)); },
       true, false},
      {"16 entries", [this] { SetStack(std::vector<std::uint32_t>(16, 15)); },
       true, true},
      {"an empty stack",
       [this] {
         SetStack({});
       },
       false, false},
      {"end before begin",
       [this] {
         SetStack({15});
         SetBounds(stack_ + 20, stack_);
       },
       true, false},
      {"30 bytes",
       [this] {
         SetStack({15, 0});
         // 30 bytes is one and a half entries, so the bounds do not describe whole entries.
         SetBounds(stack_, stack_ + 30);
       },
       true, false},
      {"entries in a hole",
       [this] {
         SetStack({0});
         SetBounds(0x50000000, 0x50000014);
       },
       true, false},
      {"entries below 0x10000",
       [this] {
         SetStack({0});
         SetBounds(0x100, 0x114);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a window opened by one case would be held for 3 s and hide the closed
    // window expected of the empty stack. It also drops the kept base, so KeepBase has to follow.
    ResetCaptureStateForTesting();
    KeepBase();
    c.arrange();
    EXPECT_EQ(PortraitRttWindowActive(), c.window);
    EXPECT_EQ(IsFrontEndSteady(base()), c.steady);
  }
  EXPECT_FALSE(IsFrontEndSteady(nullptr));
  ResetCaptureStateForTesting();  // no base kept
  SetStack({0});
  // Screen 0 is steady-safe, but without a kept base the stack cannot be read, and the window
  // opens.
  EXPECT_TRUE(PortraitRttWindowActive());
}

TEST_F(FrontEndScreensTest, StackLinesStopAt120CharactersAnd64Lines) {
  qel::test::LogCapture log;
  KeepBase();
  SetStack(std::vector<std::uint32_t>(16, 4000000000u));
  EXPECT_TRUE(PortraitRttWindowActive());
  std::string eleven;
  // Eleven numbers of 10 digits and 10 commas make exactly 120 characters; a twelfth would not
  // fit.
  for (int i = 0; i < 11; ++i) eleven += (i ? ",4000000000" : "4000000000");
  EXPECT_EQ(log.Count("FE stack changed: [" + eleven + "] (portrait window OPEN"), 1);

  // Every stack differs from the one before. The long line above used the first of the 64, so only
  // 63 of these 70 changes are logged.
  for (std::uint32_t i = 0; i < 70; ++i) {
    SetStack({i});
    PortraitRttWindowActive();
  }
  EXPECT_EQ(log.Count("FE stack changed"), 64);
}

// Shader binds on the render thread race the classifications on the "GPU
// Commands" thread; the sanitizer builds watch the shared words.
TEST_F(FrontEndScreensTest, ClassificationsRaceShaderBindsCleanly) {
  const std::uint32_t editor = Shader("fx\\cac_skin_nis");
  const std::uint32_t plain = Shader("fx\\plain");
  SetStack({0, 3});
  std::atomic<bool> done{false};
  std::thread gpu_commands([&] {
    while (!done.load()) {
      // The results are ignored because this thread only supplies the concurrent reads. The kept
      // base may still be null until the first registration below.
      IsFrontEndSteady(KeptGuestMemoryBase());
      PortraitRttWindowActive();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    if (i % 100 == 0) QueueMeshPrewarm(base(), 0x41000000 + 0x40 * std::uint32_t(i));
    SetShaderObject(ShaderStage::kPixel, i % 3 == 0 ? editor : plain);
    SetShaderObject(ShaderStage::kVertex, plain);
    Advance(kMs);
  }
  // The clock does not move after this bind, so its stamp is fresh and the final answer does not
  // depend on how the threads interleaved.
  SetShaderObject(ShaderStage::kPixel, editor);
  done.store(true);
  gpu_commands.join();
  EXPECT_TRUE(IsFrontEndSteady(nullptr));
}

}  // namespace
}  // namespace sorvane::native_scene
