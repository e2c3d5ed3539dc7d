// Classification of draws by the names of their shaders, and the caches
// that keep each object's first answer.

#include "capture/capture_state.h"
#include "capture/recording/shader_classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/recording/front_end_screens.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/recording/render_state_notes.h"
#include "capture_state_fixture.h"

namespace sorvane::native_scene {
namespace {

// Checks the classifiers against named shader objects written to the image before it is loaded.
// Rename then changes a name after a query, so the next answer tells whether the first one was
// kept.
class ShaderClassesTest : public test::CaptureStateTest {
 protected:
  // Names an object anew in guest memory (the image is loaded).
  void Rename(std::uint32_t shader, const std::string& name) {
    // The name sits 0x54 bytes into the object. The terminating NUL is copied too, so a shorter
    // name leaves no tail of the old one.
    std::memcpy(space_.at(shader + 0x54), name.c_str(), name.size() + 1);
  }
};

// The answers of five classifiers for one shader, compared as a whole. Environment is 0 without a
// name, 1 for a name outside the environment family and 2 inside it; in the other members 0 or
// false means no match.
struct Classes {
  std::uint8_t environment, default_ps, outline;
  bool blur;
  std::uint8_t spline;
  bool operator==(const Classes&) const = default;
};
// Lets a failed comparison print the answers; the casts to int keep the uint8_t values from being
// printed as characters.
std::ostream& operator<<(std::ostream& os, const Classes& c) {
  return os << "{env " << int(c.environment) << ", default " << int(c.default_ps) << ", outline "
            << int(c.outline) << ", blur " << c.blur << ", spline " << int(c.spline) << "}";
}

// Asks the classifiers in member order. A call may also store its answer in that classifier's
// cache, so this can affect later queries of the same shader.
Classes Classify(const std::uint8_t* base, std::uint32_t shader) {
  return {ClassifyEnvironmentShader(base, shader), ClassifyDefaultPsShader(base, shader),
          ClassifyOutlineShader(base, shader), IsHorizontalBlurShader(base, shader),
          ClassifySplineShader(base, shader)};
}

// Where a name matches several entries the earlier one wins: tree_defaultPS beats
// proxyworld_defaultPS, sky_dome beats environmentpark, and spline_darken beats spline_default.
TEST_F(ShaderClassesTest, NamesClassifyInTableOrder) {
  struct Case {
    std::string name;
    Classes expected;
  } cases[] = {
      {"fx\\tree_defaultPS\\proxyworld_defaultPS", {1, 1, 0, false, 0}},
      {"fx\\treeanimate_defaultPS", {1, 1, 0, false, 0}},
      {"fx\\proxyworld_defaultPS", {1, 2, 0, false, 0}},
      {"fx\\dynamicobject_defaultPS", {1, 3, 2, false, 0}},
      // Its backslash stands before "alphatest": no "\dynamicobject".
      {"fx\\alphatestdynamicobject_defaultPS", {1, 3, 0, false, 0}},
      {"fx\\sky_dome\\environmentpark", {1, 0, 1, false, 0}},
      {"fx\\environmentparkPS", {1, 0, 2, false, 0}},
      {"postfx_edgedetectstencilPS", {1, 0, 3, false, 0}},
      {"fx\\baseenvironmentPS", {2, 0, 0, false, 0}},
      {"fx\\defaultenvironmentVS", {2, 0, 0, false, 0}},
      {"fx\\decalenvironmentPS", {2, 0, 0, false, 0}},
      {"baseenvironment", {1, 0, 0, false, 0}},  // no backslash
      {"postfx\\blur_hBlurPS", {1, 0, 0, true, 0}},
      {"spline_default+spline_darken", {1, 0, 0, false, 1}},
      {"spline_defaultVS", {1, 0, 0, false, 2}},
      {"", {0, 0, 0, false, 0}},
  };
  std::vector<std::uint32_t> shaders;
  for (const Case& c : cases) shaders.push_back(test::WriteShader(image_, c.name));
  Load(image_);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Classify(base(), shaders[i]), cases[i].expected);
    EXPECT_EQ(Classify(base(), shaders[i]), cases[i].expected);  // from the caches
  }
}

// Paired cases place the end of a match on the last character read and then one past it. The
// default-shader and blur tests read 95 characters, the environment, outline and flowing-water
// tests 119, and the spline test 96: spline_darken after 83 letters ends at 96 and counts, after
// 84 it does not.
TEST_F(ShaderClassesTest, OnlyTheFirst119Or95CharactersCount) {
  const auto padded = [](std::size_t length, const std::string& tail) {
    return std::string(length, 'a') + tail;
  };
  struct Case {
    std::string name;
    Classes expected;
  } cases[] = {
      {padded(80, "\\tree_defaultPS"), {1, 1, 0, false, 0}},  // ends at 95
      {padded(81, "\\tree_defaultPS"), {1, 0, 0, false, 0}},
      {padded(83, "blur_hBlurPS"), {1, 0, 0, true, 0}},
      {padded(84, "blur_hBlurPS"), {1, 0, 0, false, 0}},
      {padded(105, "\\dynamicobject"), {1, 0, 2, false, 0}},  // ends at 119
      {padded(106, "\\dynamicobject"), {1, 0, 0, false, 0}},
      {padded(103, "\\baseenvironment"), {2, 0, 0, false, 0}},
      {padded(104, "\\baseenvironment"), {1, 0, 0, false, 0}},
      {padded(83, "spline_darken"), {1, 0, 0, false, 1}},  // ends at 96
      {padded(84, "spline_darken"), {1, 0, 0, false, 0}},
  };
  std::vector<std::uint32_t> shaders;
  for (const Case& c : cases) shaders.push_back(test::WriteShader(image_, c.name));
  // The text to find is 18 characters long, so the two names end at 119 and 120.
  const std::uint32_t water_near = test::WriteShader(image_, padded(101, "\\flowingwateralpha"));
  const std::uint32_t water_far = test::WriteShader(image_, padded(102, "\\flowingwateralpha"));
  Load(image_);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name.size());
    EXPECT_EQ(Classify(base(), shaders[i]), cases[i].expected);
  }
  SetShaderObject(ShaderStage::kVertex, water_near);
  EXPECT_TRUE(IsFlowingWaterDraw(base()));
  SetShaderObject(ShaderStage::kVertex, water_far);
  EXPECT_FALSE(IsFlowingWaterDraw(base()));
}

TEST_F(ShaderClassesTest, AnEmptyMissingOrUnreadableNameIsZeroEverywhere) {
  const std::uint32_t empty = test::WriteShader(image_, "");
  Load(image_);
  // An object whose name lies on a page never committed.
  const std::uint32_t unreadable = test::kImageBase + 0x10000 - 0x54;
  for (std::uint32_t shader : {empty, unreadable, 0xFFF0u, 0u}) {
    SCOPED_TRACE(testing::Message() << std::hex << shader);
    EXPECT_EQ(Classify(base(), shader), (Classes{0, 0, 0, false, 0}));
    EXPECT_EQ(PfxPassOfShader(base(), shader), -1);
    EXPECT_FALSE(IsCasNisShader(base(), shader));
    // Both stages get the same object, so falling back to the pixel shader finds no name either.
    SetShaderObject(ShaderStage::kVertex, shader);
    SetShaderObject(ShaderStage::kPixel, shader);
    EXPECT_FALSE(IsEnvironmentFamilyDraw(base()));
    EXPECT_FALSE(ShaderNameContains(base(), ""));
    EXPECT_FALSE(IsFlowingWaterDraw(base()));
    EXPECT_FALSE(IsScrollIncandescentDraw(base()));
  }
}

// The environment test falls back only on answer 0, so a plain vertex shader, which gives 1, hides
// an environment pixel shader. The substring tests go on to the pixel shader when the vertex
// shader's name lacks the text.
TEST_F(ShaderClassesTest, DrawTestsLookAtThePixelShaderOnlyWhenTheVertexShaderGivesNothing) {
  const std::uint32_t plain = test::WriteShader(image_, "fx\\plainVS");
  const std::uint32_t environment = test::WriteShader(image_, "fx\\baseenvironmentPS");
  const std::uint32_t scroll = test::WriteShader(image_, "fx\\scrollincandescentPS");
  Load(image_);
  struct Case {
    std::uint32_t vs, ps;
    bool environment_family, scroll_incandescent;
  } cases[] = {
      {0, environment, true, false},
      {plain, environment, false, false},  // the vertex shader's name gives 1
      {environment, plain, true, false},
      {plain, scroll, false, true},        // substring tests fall back on a miss
      {scroll, 0, false, true},
      {0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vs << " " << c.ps);
    SetShaderObject(ShaderStage::kVertex, c.vs);
    SetShaderObject(ShaderStage::kPixel, c.ps);
    EXPECT_EQ(IsEnvironmentFamilyDraw(base()), c.environment_family);
    EXPECT_EQ(IsScrollIncandescentDraw(base()), c.scroll_incandescent);
    EXPECT_EQ(ShaderNameContains(base(), "\\scrollincandescent"), c.scroll_incandescent);
  }
}

TEST_F(ShaderClassesTest, AnObjectKeepsItsFirstAnswerUntilACacheIsFull) {
  // 4096 objects fill the default-shader and outline caches, the first
  // 1024 the blur cache.
  std::vector<std::uint32_t> filler;
  for (int i = 0; i < 4096; ++i) filler.push_back(test::WriteShader(image_, "\\sky_x"));
  const std::uint32_t late = test::WriteShader(image_, "\\tree_defaultPS\\sky_blur_hBlurPS");
  const std::uint32_t unnamed = test::WriteShader(image_, "");
  Load(image_);
  // The spline test is not called here, so filler[0] gets its first spline answer only after it
  // has been renamed.
  for (std::uint32_t shader : filler) {
    ClassifyDefaultPsShader(base(), shader);
    ClassifyOutlineShader(base(), shader);
    IsHorizontalBlurShader(base(), shader);
    ClassifyEnvironmentShader(base(), shader);
  }
  EXPECT_EQ(Classify(base(), late), (Classes{1, 1, 1, true, 0}));
  // The new name changes four of the five answers, so none of those four was kept; environment
  // going from 1 to 2 shows that its cache is full as well.
  Rename(late, "\\proxyworld_defaultPS\\environmentpark\\baseenvironment");
  EXPECT_EQ(Classify(base(), late), (Classes{2, 2, 2, false, 0}));  // uncached: answered anew

  // A cached object keeps its answer whatever its name becomes.
  Rename(filler[0], "\\dynamicobject_defaultPS blur_hBlurPS spline_darken");
  // Default stays 0 and outline 1, although the new name would give 3 and 2. Spline is 1 because
  // this is its first query.
  EXPECT_EQ(Classify(base(), filler[0]), (Classes{1, 0, 1, false, 1}));
  Rename(filler[0], "\\baseenvironment");
  // Environment keeps 1 where \baseenvironment would give 2, and spline keeps the 1 it got just
  // above.
  EXPECT_EQ(Classify(base(), filler[0]), (Classes{1, 0, 1, false, 1}));
  // Past the blur cache's 1024 objects, blur answers are anew too.
  Rename(filler[2000], "blur_hBlurPS");
  EXPECT_TRUE(IsHorizontalBlurShader(base(), filler[2000]));

  // An empty name's environment answer 0 is never kept.
  ResetCaptureStateForTesting();
  EXPECT_EQ(ClassifyEnvironmentShader(base(), unnamed), 0);
  Rename(unnamed, "\\decalenvironment");
  EXPECT_EQ(ClassifyEnvironmentShader(base(), unnamed), 2);
  Rename(unnamed, "plain");
  // An answer other than 0 is kept: the name "plain" by itself would give 1.
  EXPECT_EQ(ClassifyEnvironmentShader(base(), unnamed), 2);
}

}  // namespace
}  // namespace sorvane::native_scene
