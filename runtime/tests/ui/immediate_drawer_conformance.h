/*
 * Drives a provider's immediate drawer through a live presenter and checks what reaches the
 * window, pixel by pixel. The fixture builds provider, presenter and drawer from the test
 * parameter's backend and registers a UI drawer that runs the current script between Begin and
 * End. PaintAndRead installs a script, paints once and hands back the window's pixels, which the
 * cases compare region by region with colours worked out on the CPU. Vertex and texel colours are
 * RGBA words with red in the low byte, while pixels and expected values are 0xRRGGBB, so every
 * comparison crosses between the two orders. Teardown takes the objects apart while the ones they
 * depend on still exist.
 */
#pragma once

// What every graphics provider's immediate drawer must draw, read back from
// a real window: one suite of cases over the paint harness. A provider's
// test file includes this header once and instantiates the suite with its
// backend:
//
//   INSTANTIATE_TEST_SUITE_P(Vulkan, ImmediateDrawerConformance,
//                            testing::Values(ImmediateDrawerBackendParam{"Vulkan", MakeVulkan}),
//                            ImmediateDrawerBackendName);
//
// Expected pixels come from a reference sampler and blender below, in the
// precision of 8-bit render targets.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/ui/graphics_provider.h"
#include "qel/ui/immediate_drawer.h"
#include "qel/ui/presenter.h"
#include "qel_test/paint_harness.h"

namespace qel::ui_test {

// One provider's side of the suite.
class ImmediateDrawerBackend {
 public:
  // The fixture owns the backend through a pointer to this base, so the destructor has to be
  // virtual.
  virtual ~ImmediateDrawerBackend() = default;
  // Around each case: the driver's environment and its message checks.
  virtual void SetUp() {}
  // Runs after the provider is gone, so checks made here also cover its destruction. It runs for
  // skipped and failed set-ups too, when CreateProvider may never have been called.
  virtual void TearDown() {}
  // Null fails the case.
  virtual std::unique_ptr<ui::GraphicsProvider> CreateProvider() = 0;
  // Supplies the writer that fills the guest output; the blending case uses it to put a known
  // colour under the quads.
  virtual test::GuestOutputWriter Writer(ui::GraphicsProvider& provider) = 0;
};

// The factory is called in each SetUp, so the parameter itself holds no backend and can be copied
// freely by the test framework.
struct ImmediateDrawerBackendParam {
  const char* name;
  std::function<std::unique_ptr<ImmediateDrawerBackend>()> make;
};

// GoogleTest puts this into the test's name, so it must be unique within an instantiation and hold
// only letters, digits and underscores.
inline std::string ImmediateDrawerBackendName(
    const testing::TestParamInfo<ImmediateDrawerBackendParam>& info) {
  return info.param.name;
}

// RGBA8 as the vertex colour word: red in the low byte.
constexpr std::uint32_t Rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                             std::uint32_t a = 255) {
  // Components are not masked: one above 255 would spill into its neighbour. Rgba(200, 100, 50)
  // gives 0xFF3264C8.
  return r | (g << 8) | (b << 16) | (a << 24);
}

// 0xRRGGBB of an RGBA word.
constexpr std::uint32_t RgbOf(std::uint32_t rgba) {
  // Swaps red and blue, keeps green in place and drops alpha: 0xFF3264C8 becomes 0xC86432.
  return ((rgba & 0xFF) << 16) | (rgba & 0xFF00) | ((rgba >> 16) & 0xFF);
}

// A failure or skip in SetUp leaves the later members null, and GoogleTest still calls TearDown,
// which is why TearDown tests the pointers it goes through.
class ImmediateDrawerConformance : public testing::TestWithParam<ImmediateDrawerBackendParam> {
 protected:
  // Side of the square window. With an empty coordinate space one unit is one pixel, so the cases
  // use the same numbers for vertices and for pixel regions.
  static constexpr std::uint32_t kSize = 256;

  void SetUp() override {
    backend_ = GetParam().make();
    backend_->SetUp();
    // A missing display environment skips the case, while one that is present but not running
    // fails it with the harness's error.
    if (harness_.missing()) GTEST_SKIP() << harness_.error();
    ASSERT_TRUE(harness_.running()) << harness_.error();
    provider_ = backend_->CreateProvider();
    ASSERT_NE(provider_, nullptr);
    presenter_ = provider_->CreatePresenter([](bool, bool) {});
    ASSERT_NE(presenter_, nullptr);
    drawer_ = provider_->CreateImmediateDrawer();
    ASSERT_NE(drawer_, nullptr);
    // The window is opened on the presenter before the drawer joins that presenter.
    ASSERT_TRUE(harness_.Open(*presenter_, kSize, kSize));
    drawer_->SetPresenter(presenter_.get());
    // The lambda reads the script and the coordinate size at paint time, so a case can set them
    // after SetUp. With no script it still makes an empty pass.
    scene_ = std::make_unique<test::FunctionUIDrawer>([this](ui::UIDrawContext& context) {
      drawer_->Begin(context, coordinate_width_, coordinate_height_);
      if (script_) script_(*drawer_);
      drawer_->End();
    });
    presenter_->AddUIDrawerFromUIThread(scene_.get(), 1);
  }

  void TearDown() override {
    // The presenter holds a raw pointer to the scene, whose lambda uses the drawer, so it is
    // unregistered before anything else goes away.
    if (presenter_ && scene_) presenter_->RemoveUIDrawerFromUIThread(scene_.get());
    // Textures go before the drawer that made them, and the drawer leaves the presenter while both
    // are alive. After the window closes, the drawer, presenter and provider are released in the
    // reverse of their creation order.
    textures_.clear();
    if (drawer_) drawer_->SetPresenter(nullptr);
    harness_.Close();
    drawer_.reset();
    presenter_.reset();
    provider_.reset();
    if (backend_) backend_->TearDown();
  }

  // A quad from (x0, y0) to (x1, y1) in the coordinate space with texture
  // coordinates (u0, v0) to (u1, v1), as two indexed triangles.
  struct Quad {
    std::array<ui::ImmediateVertex, 4> vertices;
    // Vertices run top left, top right, bottom left, bottom right. Both triangles share the edge
    // between 1 and 2 and wind the same way.
    std::array<std::uint16_t, 6> indices = {0, 1, 2, 2, 1, 3};
  };
  static Quad MakeQuad(float x0, float y0, float x1, float y1, std::uint32_t colour,
                       float u0 = 0.0f, float v0 = 0.0f, float u1 = 1.0f, float v1 = 1.0f) {
    Quad quad;
    quad.vertices = {{{x0, y0, u0, v0, colour},
                      {x1, y0, u1, v0, colour},
                      {x0, y1, u0, v1, colour},
                      {x1, y1, u1, v1, colour}}};
    return quad;
  }

  // The batch points into the quad, which must live until EndDrawBatch; a temporary from MakeQuad
  // passed as the argument does. The template is copied for settings such as the scissor, but its
  // count and texture are overwritten.
  static void DrawQuad(ui::ImmediateDrawer& drawer, const Quad& quad,
                       ui::ImmediateTexture* texture = nullptr,
                       const ui::ImmediateDraw* draw_template = nullptr) {
    ui::ImmediateDrawBatch batch;
    batch.vertices = quad.vertices.data();
    batch.vertex_count = 4;
    batch.indices = quad.indices.data();
    batch.index_count = 6;
    drawer.BeginDrawBatch(batch);
    ui::ImmediateDraw draw = draw_template ? *draw_template : ui::ImmediateDraw();
    draw.count = 6;
    draw.texture = texture;
    drawer.Draw(draw);
    drawer.EndDrawBatch();
  }

  // Paints once with the script and reads the window once the pixel shows
  // the colour (0xRRGGBB).
  std::optional<test::XvfbDisplay::WindowPixels> PaintAndRead(
      std::function<void(ui::ImmediateDrawer&)> script, int x, int y, std::uint32_t colour) {
    // The scripts capture the case's locals by reference, so the script is dropped right after the
    // paint. A later pass then draws nothing instead of calling into a finished case.
    script_ = std::move(script);
    harness_.Paint();
    script_ = nullptr;
    // The bounds are tested first because the window may be smaller than the probe position asks
    // for. The probe's tolerance of 3 only decides when to read; the cases then check whole
    // regions, often more tightly. Callers must assert on the result before using it.
    return harness_.ReadPixels([=](const test::XvfbDisplay::WindowPixels& pixels) {
      return x < pixels.width && y < pixels.height &&
             test::ColourNear(pixels.At(x, y), colour, 3);
    });
  }

  ui::ImmediateTexture* MakeTexture(std::uint32_t width, std::uint32_t height,
                                    ui::ImmediateTextureFilter filter, bool repeated,
                                    const std::vector<std::uint32_t>* rgba) {
    // The fixture keeps ownership and the raw pointer stays valid as the vector grows, until
    // TearDown. Passing the words as bytes gives R, G, B, A order on a little-endian machine. A
    // null vector passes null data, which asks for a texture without contents.
    textures_.push_back(drawer_->CreateTexture(
        width, height, filter, repeated,
        rgba ? reinterpret_cast<const std::uint8_t*>(rgba->data()) : nullptr));
    return textures_.back().get();
  }

  // The texel a sampler returns at (u, v), as 0xRRGGBB, for a texture of
  // RGBA words: nearest or bilinear, with wrapping or clamping.
  static std::uint32_t Sample(const std::vector<std::uint32_t>& texels, int width, int height,
                              float u, float v, bool linear, bool repeated) {
    // Brings neighbours outside the texture back inside, since bilinear sampling reaches one texel
    // past each edge.
    auto texel = [&](int x, int y) {
      if (repeated) {
        // In C++ the remainder keeps the sign of the dividend, so the width is added before a
        // second remainder: for width 2, x = -1 gives -1, then 1.
        x = ((x % width) + width) % width;
        y = ((y % height) + height) % height;
      } else {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
      }
      return texels[std::size_t(y) * width + x];
    };
    auto component = [](std::uint32_t rgba, int shift) { return float((rgba >> shift) & 0xFF); };
    const float x = u * float(width);
    const float y = v * float(height);
    if (!linear) return RgbOf(texel(int(std::floor(x)), int(std::floor(y))));
    // Texel centres lie at half coordinates, so the shift makes the fraction the weight of the
    // right or lower neighbour. For u = 0.5 / 64 and width 2, x is 0.015625, fx is -0.484375, x0
    // is -1 and the weight is 0.515625. Clamping reads texel 0 twice; repeating mixes in 48% of
    // texel 1.
    const float fx = x - 0.5f, fy = y - 0.5f;
    // Uses floor because a plain cast rounds toward zero and would turn -0.48 into 0 instead of
    // -1.
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const float ax = fx - float(x0), ay = fy - float(y0);
    std::uint32_t result = 0;
    for (int shift : {0, 8, 16}) {
      const float top = component(texel(x0, y0), shift) * (1 - ax) +
                        component(texel(x0 + 1, y0), shift) * ax;
      const float bottom = component(texel(x0, y0 + 1), shift) * (1 - ax) +
                           component(texel(x0 + 1, y0 + 1), shift) * ax;
      const auto value = std::uint32_t(std::lround(top * (1 - ay) + bottom * ay));
      // Moves red from bit 0 to bit 16 and blue the other way, giving 0xRRGGBB. Alpha is left out.
      result |= value << (16 - shift);
    }
    return result;
  }

  // Colour SRC_ALPHA / ONE_MINUS_SRC_ALPHA over an opaque destination.
  static std::uint32_t Blend(std::uint32_t source_rgba, std::uint32_t destination_rgb) {
    // Source colour is not premultiplied. Alpha 128 is 0.502, so red 250 over 32 gives 125.5 +
    // 15.9, rounded to 141.
    const float alpha = float(source_rgba >> 24) / 255.0f;
    std::uint32_t result = 0;
    // The source keeps component i at bit 8 * i, the destination at bit 16 - 8 * i, because the
    // first is an RGBA word and the second is 0xRRGGBB.
    for (int i = 0; i < 3; ++i) {
      const float source = float((source_rgba >> (8 * i)) & 0xFF);
      const float destination = float((destination_rgb >> (16 - 8 * i)) & 0xFF);
      result |= std::uint32_t(std::lround(source * alpha + destination * (1 - alpha)))
                << (16 - 8 * i);
    }
    return result;
  }

  // Declared first so that it is destroyed last, after everything made through it.
  std::unique_ptr<ImmediateDrawerBackend> backend_;
  test::PaintHarness harness_;
  std::unique_ptr<ui::GraphicsProvider> provider_;
  std::unique_ptr<ui::Presenter> presenter_;
  std::unique_ptr<ui::ImmediateDrawer> drawer_;
  std::unique_ptr<test::FunctionUIDrawer> scene_;
  std::function<void(ui::ImmediateDrawer&)> script_;
  std::vector<std::unique_ptr<ui::ImmediateTexture>> textures_;
  // Zero selects the render target's own pixels. A case that wants another space sets both before
  // PaintAndRead; the next case gets a new fixture with zeros.
  float coordinate_width_ = 0.0f;
  float coordinate_height_ = 0.0f;
};

TEST_P(ImmediateDrawerConformance, UntexturedDrawsAreWhiteTimesTheVertexColour) {
  // An inert texture (no size) and another drawer's texture draw as the
  // blank texture too.
  std::unique_ptr<ui::ImmediateDrawer> other = provider_->CreateImmediateDrawer();
  ASSERT_NE(other, nullptr);
  // Red texels expose a drawer that samples the foreign texture: multiplied by Rgba(90, 30, 240)
  // they would leave only the red 90.
  const std::vector<std::uint32_t> red(4, Rgba(255, 0, 0));
  std::unique_ptr<ui::ImmediateTexture> foreign =
      other->CreateTexture(2, 2, ui::ImmediateTextureFilter::kNearest, false,
                           reinterpret_cast<const std::uint8_t*>(red.data()));
  ui::ImmediateTexture* inert =
      MakeTexture(0, 0, ui::ImmediateTextureFilter::kNearest, false, nullptr);
  struct Case {
    const char* name;
    ui::ImmediateTexture* texture;
    std::uint32_t colour;
  };
  const Case cases[] = {
      {"no texture", nullptr, Rgba(200, 100, 50)},
      {"an inert texture", inert, Rgba(10, 220, 90)},
      {"another drawer's texture", foreign.get(), Rgba(90, 30, 240)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pixels = PaintAndRead(
        [&](ui::ImmediateDrawer& drawer) {
          DrawQuad(drawer, MakeQuad(32, 32, 96, 96, c.colour), c.texture);
        },
        64, 64, RgbOf(c.colour));
    ASSERT_TRUE(pixels);
    // The quad covers pixels 32 to 95 on both axes, so 64 by 64 must match and row 31 and pixel 96
    // must already be black.
    EXPECT_EQ(test::CountOff(*pixels, 32, 32, 64, 64, RgbOf(c.colour), 1), 0u);
    EXPECT_EQ(test::CountOff(*pixels, 0, 0, kSize, 32, 0, 0), 0u) << "above the quad";
    EXPECT_EQ(test::CountOff(*pixels, 96, 96, kSize - 96, kSize - 96, 0, 0), 0u);
  }
  // Drops the second drawer while its texture still exists, so the case also requires a texture to
  // be destructible after its drawer.
  other.reset();
}

TEST_P(ImmediateDrawerConformance, TexturesSampleWithTheirFilterAndAddressing) {
  // Row by row: red and green on top, blue and white below, so a swapped axis or a flipped texture
  // changes the result.
  const std::vector<std::uint32_t> texels = {Rgba(255, 0, 0), Rgba(0, 255, 0),
                                             Rgba(0, 0, 255), Rgba(255, 255, 255)};
  struct Case {
    const char* name;
    ui::ImmediateTextureFilter filter;
    bool repeated;
    float uv_end;
  };
  const Case cases[] = {
      {"nearest clamped", ui::ImmediateTextureFilter::kNearest, false, 1.0f},
      {"nearest repeated twice", ui::ImmediateTextureFilter::kNearest, true, 2.0f},
      {"linear clamped", ui::ImmediateTextureFilter::kLinear, false, 1.0f},
      {"linear repeated", ui::ImmediateTextureFilter::kLinear, true, 1.0f},
  };
  constexpr int kQuad = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::ImmediateTexture* texture = MakeTexture(2, 2, c.filter, c.repeated, &texels);
    const bool linear = c.filter == ui::ImmediateTextureFilter::kLinear;
    // The probe pixel (0, 0) is sampled at its centre, half a pixel in, like the pixels in the
    // loop below.
    const std::uint32_t corner = Sample(texels, 2, 2, 0.5f / kQuad * c.uv_end,
                                        0.5f / kQuad * c.uv_end, linear, c.repeated);
    auto pixels = PaintAndRead(
        [&](ui::ImmediateDrawer& drawer) {
          DrawQuad(drawer,
                   MakeQuad(0, 0, kQuad, kQuad, Rgba(255, 255, 255), 0, 0, c.uv_end, c.uv_end),
                   texture);
        },
        0, 0, corner);
    ASSERT_TRUE(pixels);
    std::size_t off = 0;
    for (int y = 0; y < kQuad; ++y) {
      for (int x = 0; x < kQuad; ++x) {
        // Converts the pixel centre to a texture coordinate. With uv_end 1, x = 31 gives u * 2 =
        // 0.98, texel 0, and x = 32 gives 1.02, texel 1.
        const float u = (float(x) + 0.5f) / kQuad * c.uv_end;
        const float v = (float(y) + 0.5f) / kQuad * c.uv_end;
        // Nearest sampling exactly on a texel edge may go either way.
        if (!linear && (std::fmod(u * 2, 1.0f) == 0.0f || std::fmod(v * 2, 1.0f) == 0.0f)) {
          continue;
        }
        // Nearest sampling must return the texel exactly. Linear filtering gets a tolerance of 4
        // because GPUs compute the weights with limited fixed-point precision.
        if (!test::ColourNear(pixels->At(x, y), Sample(texels, 2, 2, u, v, linear, c.repeated),
                              linear ? 4 : 0)) {
          ++off;
        }
      }
    }
    EXPECT_EQ(off, 0u);
  }
}

TEST_P(ImmediateDrawerConformance, BlendingFollowsSourceAlpha) {
  const std::uint32_t background = 0x2040FF;
  // Fills the guest output, the same size as the window, with one colour, so the quads blend over
  // a known opaque background instead of black.
  ASSERT_TRUE(harness_.Refresh(backend_->Writer(*provider_), kSize, kSize,
                               std::vector<std::uint32_t>(kSize * kSize, background)));
  // The ends are the plain cases: alpha 0 must leave the background 0x2040FF, and 255 must replace
  // it with 0xFA780A.
  for (std::uint32_t alpha : {0u, 64u, 128u, 200u, 255u}) {
    SCOPED_TRACE(testing::Message() << "alpha " << alpha);
    const std::uint32_t colour = Rgba(250, 120, 10, alpha);
    const std::uint32_t expected = Blend(colour, background);
    auto pixels = PaintAndRead(
        [&](ui::ImmediateDrawer& drawer) { DrawQuad(drawer, MakeQuad(16, 16, 80, 80, colour)); },
        48, 48, expected);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(test::CountOff(*pixels, 16, 16, 64, 64, expected, 2), 0u);
    EXPECT_EQ(test::CountOff(*pixels, 100, 100, 100, 100, background, 2), 0u);
  }
}

TEST_P(ImmediateDrawerConformance, LinesDraw) {
  const std::uint32_t colour = Rgba(0, 255, 255);
  // The lines sit at half coordinates, the centres of pixel row 40 and column 60, so the choice of
  // row or column does not depend on how a tie is broken. Without indices, each pair of vertices
  // is one line.
  const ui::ImmediateVertex vertices[] = {{20.0f, 40.5f, 0, 0, colour},
                                          {200.0f, 40.5f, 0, 0, colour},
                                          {60.5f, 80.0f, 0, 0, colour},
                                          {60.5f, 220.0f, 0, 0, colour}};
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        ui::ImmediateDrawBatch batch;
        batch.vertices = vertices;
        batch.vertex_count = 4;
        drawer.BeginDrawBatch(batch);
        ui::ImmediateDraw draw;
        draw.primitive = ui::ImmediatePrimitiveType::kLines;
        draw.count = 4;
        drawer.Draw(draw);
        drawer.EndDrawBatch();
      },
      100, 40, RgbOf(colour));
  ASSERT_TRUE(pixels);
  // One pixel wide along each line, nothing beside them.
  EXPECT_EQ(test::CountOff(*pixels, 22, 40, 176, 1, RgbOf(colour), 1), 0u) << "horizontal";
  // Both checks stop two pixels short of the line's ends, here rows 82 to 217 of a line from 80 to
  // 220, so the rasterizer's treatment of end points does not matter.
  EXPECT_EQ(test::CountOff(*pixels, 60, 82, 1, 136, RgbOf(colour), 1), 0u) << "vertical";
  EXPECT_EQ(test::CountOff(*pixels, 0, 42, 58, 200, 0, 0), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 62, 42, 190, 200, 0, 0), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 0, 0, kSize, 39, 0, 0), 0u);
}

TEST_P(ImmediateDrawerConformance, ScissorClipsToWholePixels) {
  // A coordinate space twice the window: edges at half pixels round to
  // whole ones, halves going down.
  coordinate_width_ = 2.0f * kSize;
  // Halves every coordinate on its way to the 256-pixel window, so the odd scissor edges below
  // land on half pixels.
  coordinate_height_ = 2.0f * kSize;
  const std::uint32_t colour = Rgba(255, 128, 0);
  ui::ImmediateDraw scissored;
  scissored.scissor = true;
  scissored.scissor_left = 41.0f;
  scissored.scissor_top = 81.0f;
  scissored.scissor_right = 201.0f;
  scissored.scissor_bottom = 241.0f;
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        // The quad fills the whole space, so anything left black was cut by the scissor.
        DrawQuad(drawer, MakeQuad(0, 0, 2.0f * kSize, 2.0f * kSize, colour), nullptr,
                 &scissored);
      },
      50, 60, RgbOf(colour));
  ASSERT_TRUE(pixels);
  // 20.5 -> 20, 40.5 -> 40, 100.5 -> 100, 120.5 -> 120.
  EXPECT_EQ(test::CountOff(*pixels, 20, 40, 80, 80, RgbOf(colour), 1), 0u);
  // One-pixel strips catch an edge that is off by one: rounding halves up would end at 101 and
  // colour column 100.
  EXPECT_EQ(test::CountOff(*pixels, 19, 40, 1, 80, 0, 0), 0u) << "left of the scissor";
  EXPECT_EQ(test::CountOff(*pixels, 100, 40, 1, 80, 0, 0), 0u) << "right of the scissor";
  EXPECT_EQ(test::CountOff(*pixels, 20, 39, 80, 1, 0, 0), 0u) << "above the scissor";
  EXPECT_EQ(test::CountOff(*pixels, 20, 120, 80, 1, 0, 0), 0u) << "below the scissor";
}

// Unlike the inert texture, this one has a size but no contents. White texels leave the vertex
// colour as it is, with any filter.
TEST_P(ImmediateDrawerConformance, TextureWithoutDataIsOpaqueWhite) {
  ui::ImmediateTexture* texture =
      MakeTexture(4, 4, ui::ImmediateTextureFilter::kLinear, false, nullptr);
  const std::uint32_t colour = Rgba(100, 150, 200);
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        DrawQuad(drawer, MakeQuad(10, 10, 110, 110, colour), texture);
      },
      60, 60, RgbOf(colour));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 10, 10, 100, 100, RgbOf(colour), 1), 0u);
}

TEST_P(ImmediateDrawerConformance, EmptyCoordinateSpaceIsTheRenderTarget) {
  coordinate_width_ = 0.0f;
  coordinate_height_ = 0.0f;
  const std::uint32_t colour = Rgba(255, 0, 255);
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        DrawQuad(drawer, MakeQuad(100, 150, 140, 200, colour));
      },
      120, 175, RgbOf(colour));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 100, 150, 40, 50, RgbOf(colour), 1), 0u);
  // These strips run the full height of the window on either side of the quad, so a stretched or
  // shifted quad shows up in them.
  EXPECT_EQ(test::CountOff(*pixels, 0, 0, 100, kSize, 0, 0), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 140, 0, kSize - 140, kSize, 0, 0), 0u);
}

}  // namespace qel::ui_test
