// The Direct3D 12 immediate drawer on vkd3d and lavapipe: the shared
// conformance cases, textures made during a paint, texture lifetimes read
// from the resources' reference counts, draws that must not show, and the
// bookkeeping across a presenter change, and the ImGui overlay.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "d3d12_test_fixture.h"
#include "qel/ui/d3d12/d3d12_immediate_drawer.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/vulkan_guest_output.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "ui/imgui_test_fixture.h"
#include "ui/immediate_drawer_conformance.h"

namespace qel::ui_test {
namespace {

using ui::d3d12::D3D12ImmediateDrawer;
using ui::d3d12::D3D12Provider;
using DrawerTexture = D3D12ImmediateDrawer::D3D12ImmediateTexture;

// vkd3d on lavapipe (the software adapter), the validation layer in every
// instance.
class D3D12Backend final : public ImmediateDrawerBackend {
 public:
  void SetUp() override {
    test::VulkanEnvironment::Get().EnableValidationForEveryInstance();
    test::VulkanEnvironment::Get().TakeValidationMessages();
  }
  void TearDown() override { test::VulkanEnvironment::Get().ExpectNoValidationMessages(); }
  std::unique_ptr<ui::GraphicsProvider> CreateProvider() override {
    return D3D12Provider::Create();
  }
  test::GuestOutputWriter Writer(ui::GraphicsProvider& provider) override {
    return test::D3D12GuestOutputWriter(static_cast<D3D12Provider&>(provider));
  }

 private:
  test::ScopedSetting software_adapter_{"d3d12_adapter", "-2"};
};

// Vulkan on lavapipe, for comparing what users see through either provider.
class VulkanBackend final : public ImmediateDrawerBackend {
 public:
  void SetUp() override { test::VulkanEnvironment::Get().TakeValidationMessages(); }
  void TearDown() override { test::VulkanEnvironment::Get().ExpectNoValidationMessages(); }
  std::unique_ptr<ui::GraphicsProvider> CreateProvider() override {
    return ui::vulkan::VulkanProvider::Create(false, true);
  }
  test::GuestOutputWriter Writer(ui::GraphicsProvider& provider) override {
    return test::VulkanGuestOutputWriter(
        *static_cast<ui::vulkan::VulkanProvider&>(provider).vulkan_device());
  }
};

const ImmediateDrawerBackendParam kVkd3d{"Vkd3dLavapipe",
                                         [] { return std::make_unique<D3D12Backend>(); }};

INSTANTIATE_TEST_SUITE_P(D3D12, ImmediateDrawerConformance, testing::Values(kVkd3d),
                         ImmediateDrawerBackendName);

// References held on a resource besides the caller's one.
ULONG OtherReferences(ID3D12Resource* resource) {
  resource->AddRef();
  return resource->Release() - 1;
}

class D3D12ImmediateDrawerTest : public ImmediateDrawerConformance {
 protected:
  D3D12ImmediateDrawer& drawer() { return static_cast<D3D12ImmediateDrawer&>(*drawer_); }

  std::unique_ptr<ui::ImmediateTexture> Solid(std::uint32_t rgba) {
    const std::vector<std::uint32_t> pixels(4, rgba);
    return drawer_->CreateTexture(2, 2, ui::ImmediateTextureFilter::kNearest, false,
                                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }
  // The resource with a reference of the test's own, to watch the drawer's.
  static ID3D12Resource* HoldResource(const ui::ImmediateTexture& texture) {
    ID3D12Resource* resource = static_cast<const DrawerTexture&>(texture).resource();
    if (resource) resource->AddRef();
    return resource;
  }
  void PaintWith(std::function<void(ui::ImmediateDrawer&)> script) {
    script_ = std::move(script);
    harness_.Paint();
    script_ = nullptr;
  }
  // Paints empty frames until done holds; false after many.
  bool PaintUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      PaintWith(nullptr);
    }
    return done();
  }
};

INSTANTIATE_TEST_SUITE_P(D3D12, D3D12ImmediateDrawerTest, testing::Values(kVkd3d),
                         ImmediateDrawerBackendName);

TEST_P(D3D12ImmediateDrawerTest, TexturesMadeDuringAPaintShowInThatFrame) {
  // A 1-pixel-wide texture has a row pitch above 4 bytes: copied row by row.
  const std::vector<std::uint32_t> column = {Rgba(255, 0, 0), Rgba(0, 255, 0), Rgba(0, 0, 255),
                                             Rgba(255, 255, 0)};
  const std::vector<std::uint32_t> square(16, Rgba(0, 200, 200));
  struct Case {
    const char* name;
    std::uint32_t width, height;
    const std::vector<std::uint32_t>* texels;
  };
  const Case cases[] = {{"1 x 4", 1, 4, &column}, {"4 x 4", 4, 4, &square}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ui::ImmediateTexture> texture;
    auto pixels = PaintAndRead(
        [&](ui::ImmediateDrawer& drawer) {
          texture = drawer.CreateTexture(c.width, c.height, ui::ImmediateTextureFilter::kNearest,
                                         false,
                                         reinterpret_cast<const std::uint8_t*>(c.texels->data()));
          DrawQuad(drawer, MakeQuad(0, 0, 64, 128, Rgba(255, 255, 255)), texture.get());
        },
        32, 16, RgbOf((*c.texels)[0]));
    ASSERT_TRUE(pixels);
    ASSERT_NE(static_cast<DrawerTexture&>(*texture).resource(), nullptr);
    // Each texel row covers 128 / height window rows.
    const std::uint32_t band = 128 / c.height;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      SCOPED_TRACE(testing::Message() << "texel row " << y);
      EXPECT_EQ(test::CountOff(*pixels, 0, int(y * band), 64, int(band),
                               RgbOf((*c.texels)[y * c.width]), 1),
                0u);
    }
    EXPECT_EQ(drawer().pending_texture_upload_count(), 0u);
    texture.reset();
  }
}

TEST_P(D3D12ImmediateDrawerTest, DestroyedTexturesWaitForTheirLastSubmission) {
  // Destroyed right after the paint that drew it: that submission may still
  // run, so the drawer keeps the resource until it completes.
  std::unique_ptr<ui::ImmediateTexture> in_flight = Solid(Rgba(255, 0, 0));
  ID3D12Resource* in_flight_resource = HoldResource(*in_flight);
  ASSERT_NE(in_flight_resource, nullptr);
  PaintWith([&](ui::ImmediateDrawer& drawer) {
    DrawQuad(drawer, MakeQuad(0, 0, 16, 16, Rgba(255, 255, 255)), in_flight.get());
  });
  const std::uint64_t used_in =
      static_cast<DrawerTexture&>(*in_flight).last_usage_submission_index();
  EXPECT_GT(used_in, drawer().completed_submission_index());
  in_flight.reset();
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 1u);
  EXPECT_GE(OtherReferences(in_flight_resource), 1u) << "released while the GPU may read it";
  EXPECT_TRUE(PaintUntil([&] { return drawer().completed_submission_index() >= used_in; }));
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 0u);
  EXPECT_EQ(OtherReferences(in_flight_resource), 0u) << "kept after its submission completed";
  in_flight_resource->Release();

  // Destroyed once its last submission completed: released at once.
  std::unique_ptr<ui::ImmediateTexture> done = Solid(Rgba(0, 255, 0));
  ID3D12Resource* done_resource = HoldResource(*done);
  ASSERT_NE(done_resource, nullptr);
  PaintWith([&](ui::ImmediateDrawer& drawer) {
    DrawQuad(drawer, MakeQuad(0, 0, 16, 16, Rgba(255, 255, 255)), done.get());
  });
  const std::uint64_t done_used_in =
      static_cast<DrawerTexture&>(*done).last_usage_submission_index();
  ASSERT_TRUE(PaintUntil([&] {
    return drawer().completed_submission_index() >= done_used_in &&
           drawer().submitted_texture_upload_count() == 0;
  }));
  done.reset();
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 0u);
  EXPECT_EQ(OtherReferences(done_resource), 0u);
  done_resource->Release();
}

TEST_P(D3D12ImmediateDrawerTest, TextureDestroyedBeforeItsCopyIsStillCopied) {
  // The drawer's own blank texel goes through the same copies first.
  ASSERT_TRUE(PaintUntil([&] {
    return drawer().pending_texture_upload_count() == 0 &&
           drawer().submitted_texture_upload_count() == 0;
  }));
  std::unique_ptr<ui::ImmediateTexture> texture = Solid(Rgba(0, 0, 255));
  ID3D12Resource* resource = HoldResource(*texture);
  ASSERT_NE(resource, nullptr);
  texture.reset();
  EXPECT_EQ(drawer().texture_count(), 0u);
  EXPECT_EQ(drawer().pending_texture_upload_count(), 1u);
  EXPECT_EQ(OtherReferences(resource), 1u) << "the pending copy holds it";
  PaintWith(nullptr);
  EXPECT_EQ(drawer().pending_texture_upload_count(), 0u);
  EXPECT_EQ(drawer().submitted_texture_upload_count(), 1u);
  EXPECT_EQ(OtherReferences(resource), 1u) << "the recorded copy holds it";
  EXPECT_TRUE(PaintUntil([&] { return drawer().submitted_texture_upload_count() == 0; }));
  EXPECT_EQ(OtherReferences(resource), 0u);
  resource->Release();
}

TEST_P(D3D12ImmediateDrawerTest, OtherPrimitivesDrawNothingAndPlainBatchesStartAtBaseVertex) {
  const std::uint32_t red = Rgba(255, 0, 0), green = Rgba(0, 255, 0);
  // Two triangles: the first over the left, the second over the right.
  const ui::ImmediateVertex vertices[] = {
      {0, 0, 0, 0, red},       {100, 0, 0, 0, red},   {0, 100, 0, 0, red},
      {150, 0, 0, 0, green},   {250, 0, 0, 0, green}, {150, 100, 0, 0, green}};
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        // Not a primitive of the drawer: nothing, and later draws still work.
        ui::ImmediateDraw other;
        other.primitive = ui::ImmediatePrimitiveType(2);
        DrawQuad(drawer, MakeQuad(0, 150, 256, 256, Rgba(255, 255, 255)), nullptr, &other);
        ui::ImmediateDrawBatch batch;
        batch.vertices = vertices;
        batch.vertex_count = 6;
        drawer.BeginDrawBatch(batch);
        ui::ImmediateDraw draw;
        draw.count = 3;
        draw.base_vertex = 3;
        drawer.Draw(draw);
        drawer.EndDrawBatch();
      },
      170, 20, RgbOf(green));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 155, 5, 40, 40, RgbOf(green), 1), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 0, 0, 100, 100, 0, 0), 0u) << "vertices before the base";
  EXPECT_EQ(test::CountOff(*pixels, 0, 150, kSize, kSize - 150, 0, 0), 0u) << "primitive 2";
}

TEST_P(D3D12ImmediateDrawerTest, LeavingThePresenterStartsANewTimeline) {
  std::unique_ptr<ui::ImmediateTexture> kept = Solid(Rgba(255, 255, 0));
  std::unique_ptr<ui::ImmediateTexture> destroyed = Solid(Rgba(0, 255, 255));
  ID3D12Resource* destroyed_resource = HoldResource(*destroyed);
  ASSERT_NE(destroyed_resource, nullptr);
  PaintWith([&](ui::ImmediateDrawer& drawer) {
    DrawQuad(drawer, MakeQuad(0, 0, 16, 16, Rgba(255, 255, 255)), kept.get());
    DrawQuad(drawer, MakeQuad(16, 0, 32, 16, Rgba(255, 255, 255)), destroyed.get());
  });
  EXPECT_GT(static_cast<DrawerTexture&>(*kept).last_usage_submission_index(), 0u);
  destroyed.reset();
  ASSERT_EQ(drawer().textures_awaiting_release_count(), 1u);
  // Made after the paint: its copy waits for the next presenter.
  std::unique_ptr<ui::ImmediateTexture> pending = Solid(Rgba(255, 0, 255));

  drawer_->SetPresenter(nullptr);
  EXPECT_EQ(drawer().current_submission_index(), 0u);
  EXPECT_EQ(drawer().completed_submission_index(), 0u);
  EXPECT_EQ(static_cast<DrawerTexture&>(*kept).last_usage_submission_index(), 0u);
  EXPECT_EQ(drawer().submitted_texture_upload_count(), 0u);
  // All the old presenter's work was awaited: nothing is left waiting.
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 0u);
  EXPECT_EQ(OtherReferences(destroyed_resource), 0u);
  destroyed_resource->Release();
  EXPECT_EQ(drawer().pending_texture_upload_count(), 1u);

  // Back on the presenter the pending copy is recorded and shows.
  drawer_->SetPresenter(presenter_.get());
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        DrawQuad(drawer, MakeQuad(40, 40, 80, 80, Rgba(255, 255, 255)), pending.get());
      },
      60, 60, 0xFF00FF);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 40, 40, 40, 40, 0xFF00FF, 1), 0u);
}

TEST_P(D3D12ImmediateDrawerTest, DrawsOutsideAPaintOrWithoutABatchAreIgnored) {
  // Draw without an open batch (its vertices failed or were never given).
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        ui::ImmediateDraw draw;
        draw.count = 3;
        drawer.Draw(draw);
        DrawQuad(drawer, MakeQuad(10, 10, 20, 20, Rgba(0, 0, 255)));
      },
      15, 15, 0x0000FF);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 30, 30, 200, 200, 0, 0), 0u);
}

// The ImGui drawer over the Direct3D 12 immediate drawer, in front of a guest
// output of four quadrants letterboxed into the window.
TEST_P(D3D12ImmediateDrawerTest, ImGuiOverlayOverTheGuestOutput) {
  presenter_->RemoveUIDrawerFromUIThread(scene_.get());
  ASSERT_TRUE(harness_.Resize(256, 320));
  const std::uint32_t quadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  // 256 x 144 guest output: bars of 88 rows above and below.
  ASSERT_TRUE(harness_.Refresh(backend_->Writer(*provider_), 256, 144,
                               test::Quadrants(256, 144, quadrants)));
  auto imgui = std::make_unique<ui::ImGuiDrawer>(harness_.window(), 100);
  imgui->SetPresenter(presenter_.get());
  imgui->SetImmediateDrawer(drawer_.get());
  const ImU32 rect_colour = IM_COL32(255, 255, 0, 128);
  const ImU32 text_colour = IM_COL32(0, 0, 0, 255);
  int frames = 0;
  auto dialog = std::make_unique<ScriptedDialog>(imgui.get(), [&](ScriptedDialog&) {
    ++frames;
    ImDrawList* list = ImGui::GetForegroundDrawList();
    list->AddRectFilled(ImVec2(20, 100), ImVec2(236, 220), rect_colour);
    list->AddText(ImVec2(40, 150), text_colour, "Sorvane WWW");
  });
  // Hundreds of frames, with textures coming and going beside the dialog.
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<ui::ImmediateTexture> churn = Solid(Rgba(std::uint32_t(i), 0, 0));
    harness_.Paint();
    if (i % 3) churn.reset();
  }
  EXPECT_GE(frames, 200);
  const std::uint32_t over_red = Blend(Rgba(255, 255, 0, 128), 0xFF0000);
  const std::uint32_t over_blue = Blend(Rgba(255, 255, 0, 128), 0x0000FF);
  auto pixels = harness_.ReadPixels([&](const test::XvfbDisplay::WindowPixels& p) {
    return p.width == 256 && p.height == 320 && test::ColourNear(p.At(25, 105), over_red, 3);
  });
  ASSERT_TRUE(pixels);
  // The rectangle over the red and blue quadrants, away from the text.
  EXPECT_EQ(test::CountOff(*pixels, 20, 100, 100, 40, over_red, 3), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 20, 180, 100, 40, over_blue, 3), 0u);
  // The bars stay black, the quadrant outside the rectangle keeps its colour.
  EXPECT_EQ(test::CountOff(*pixels, 0, 0, 256, 88, 0, 0), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 0, 232, 256, 88, 0, 0), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 0, 90, 16, 50, 0xFF0000, 2), 0u);
  // The text: pixels in its line that are not the rectangle's colour.
  std::size_t text_pixels = 0;
  for (int y = 150; y < 166; ++y) {
    for (int x = 40; x < 128; ++x) {
      if (!test::ColourNear(pixels->At(x, y), y < 160 ? over_red : over_blue, 12)) ++text_pixels;
    }
  }
  EXPECT_GT(text_pixels, 50u);
  dialog.reset();
  imgui.reset();
}

// A draw without scissor on a render target of width or height 0 is
// ignored: nothing is recorded that the driver would refuse (an empty
// viewport), and the validation layer stays quiet (checked at tear-down).
TEST_P(D3D12ImmediateDrawerTest, ARenderTargetOfSizeZeroDrawsNothing) {
  auto& provider = static_cast<D3D12Provider&>(*provider_);
  std::unique_ptr<ui::ImmediateTexture> texture = Solid(Rgba(255, 0, 0));
  struct Case {
    std::uint32_t width, height;
  } cases[] = {{0, 0}, {0, 64}, {64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    test::RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
      ui::d3d12::D3D12UIDrawContext context(*presenter_, c.width, c.height, list,
                                            drawer().current_submission_index(),
                                            drawer().completed_submission_index());
      drawer_->Begin(context, 0, 0);
      DrawQuad(*drawer_, MakeQuad(0, 0, 16, 16, Rgba(255, 255, 255)));
      DrawQuad(*drawer_, MakeQuad(0, 0, 16, 16, Rgba(255, 255, 255)), texture.get());
      drawer_->End();
    });
    // The texture was not drawn there.
    EXPECT_EQ(static_cast<DrawerTexture&>(*texture).last_usage_submission_index(), 0u);
  }
  // The drawer still draws on the window afterwards.
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& drawer) {
        DrawQuad(drawer, MakeQuad(0, 0, 32, 32, Rgba(255, 255, 255)), texture.get());
      },
      16, 16, 0xFF0000);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 0, 0, 32, 32, 0xFF0000, 1), 0u);
}

// The ImGui overlay scene of ImGuiOverlayOverTheGuestOutput through one
// provider, in a window of its own: the window's pixels.
std::optional<test::XvfbDisplay::WindowPixels> DrawImGuiOverlay(ImmediateDrawerBackend& backend) {
  backend.SetUp();
  std::optional<test::XvfbDisplay::WindowPixels> pixels;
  {
    test::PaintHarness harness;
    std::unique_ptr<ui::GraphicsProvider> provider = backend.CreateProvider();
    if (!harness.running() || !provider) {
      ADD_FAILURE() << "no window or provider: " << harness.error();
      backend.TearDown();
      return std::nullopt;
    }
    std::unique_ptr<ui::Presenter> presenter = provider->CreatePresenter([](bool, bool) {});
    std::unique_ptr<ui::ImmediateDrawer> drawer = provider->CreateImmediateDrawer();
    if (presenter && drawer && harness.Open(*presenter, 256, 320)) {
      drawer->SetPresenter(presenter.get());
      const std::uint32_t quadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
      EXPECT_TRUE(harness.Refresh(backend.Writer(*provider), 256, 144,
                                  test::Quadrants(256, 144, quadrants)));
      auto imgui = std::make_unique<ui::ImGuiDrawer>(harness.window(), 100);
      imgui->SetPresenter(presenter.get());
      imgui->SetImmediateDrawer(drawer.get());
      auto dialog = std::make_unique<ScriptedDialog>(imgui.get(), [](ScriptedDialog&) {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        list->AddRectFilled(ImVec2(20, 100), ImVec2(236, 220), IM_COL32(255, 255, 0, 128));
        list->AddText(ImVec2(40, 150), IM_COL32(0, 0, 0, 255), "Sorvane WWW");
      });
      for (int i = 0; i < 10; ++i) harness.Paint();
      const std::uint32_t over_red = 0xFF7F00;
      pixels = harness.ReadPixels([&](const test::XvfbDisplay::WindowPixels& p) {
        return p.width == 256 && p.height == 320 && test::ColourNear(p.At(25, 105), over_red, 3);
      });
      dialog.reset();
      imgui.reset();
      drawer->SetPresenter(nullptr);
    } else {
      ADD_FAILURE() << "the presenter, drawer or window could not be made";
    }
    harness.Close();
    drawer.reset();
    presenter.reset();
    provider.reset();
  }
  backend.TearDown();
  return pixels;
}

// What a user sees: the same ImGui frame over the same letterboxed guest
// output gives the same pixels through either provider, within 1 per
// channel. Both rasterise on lavapipe with the same vertices, font texture
// and blend; the two presenters' shaders may round the guest output and the
// 8-bit blend once each way.
TEST(D3D12ImmediateDrawerVersusVulkan, TheImGuiOverlayLooksTheSame) {
  test::ScopedSetting software_adapter{"d3d12_adapter", "-2"};
  test::VulkanEnvironment::Get().EnableValidationForEveryInstance();
  D3D12Backend d3d12;
  VulkanBackend vulkan;
  std::optional<test::XvfbDisplay::WindowPixels> through_d3d12 = DrawImGuiOverlay(d3d12);
  std::optional<test::XvfbDisplay::WindowPixels> through_vulkan = DrawImGuiOverlay(vulkan);
  ASSERT_TRUE(through_d3d12);
  ASSERT_TRUE(through_vulkan);
  ASSERT_EQ(through_d3d12->width, through_vulkan->width);
  ASSERT_EQ(through_d3d12->height, through_vulkan->height);
  std::size_t differing = 0;
  std::uint32_t largest = 0;
  std::size_t text = 0;
  for (int y = 0; y < int(through_d3d12->height); ++y) {
    for (int x = 0; x < int(through_d3d12->width); ++x) {
      const std::uint32_t a = through_d3d12->At(x, y), b = through_vulkan->At(x, y);
      for (int shift : {0, 8, 16}) {
        const int difference = std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF));
        largest = std::max(largest, std::uint32_t(difference));
      }
      if (!test::ColourNear(a, b, 1)) ++differing;
      if (y >= 150 && y < 166 && x >= 40 && x < 128 && !test::ColourNear(a, 0xFF7F00, 12) &&
          !test::ColourNear(a, 0x808080, 12)) {
        ++text;
      }
    }
  }
  EXPECT_EQ(differing, 0u) << "largest difference per channel: " << largest;
  // The frame is the overlay's, not an empty one on both sides.
  EXPECT_GT(text, 50u);
  EXPECT_TRUE(test::ColourNear(through_d3d12->At(25, 105), 0xFF7F00, 3));
}

}  // namespace
}  // namespace qel::ui_test
