// The Vulkan immediate drawer: the shared conformance cases on lavapipe, and
// what is its own: descriptors, lifetimes of its objects, pipelines per
// render pass format, recorded state, a device without image-view swizzles
// (the stand-in's), and the ImGui overlay over a letterboxed guest output.

#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "immediate_fs.h"
#include "immediate_vs.h"
#include "qel/ui/imgui_drawer.h"
#include "qel/ui/vulkan/vulkan_immediate_drawer.h"
#include "qel/ui/vulkan/vulkan_presenter.h"
#include "qel/ui/vulkan/vulkan_provider.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/vulkan_environment.h"
#include "qel_test/vulkan_guest_output.h"
#include "qel_test/vulkan_stand_in.h"
#include "ui/imgui_test_fixture.h"
#include "ui/immediate_drawer_conformance.h"

namespace qel::ui_test {
namespace {

using test::StandInCall;
using test::VulkanStandIn;
using ui::vulkan::VulkanImmediateDrawer;
using ui::vulkan::VulkanPresenter;
using ui::vulkan::VulkanProvider;
using DrawerTexture = VulkanImmediateDrawer::VulkanImmediateTexture;

// lavapipe with the validation layer; or the stand-in's device without
// image-view swizzles, which draws nothing.
class VulkanBackend final : public ImmediateDrawerBackend {
 public:
  explicit VulkanBackend(bool stand_in_device) : stand_in_device_(stand_in_device) {}

  // Draining the log first keeps messages of earlier work out of the check in TearDown. The reset
  // comes before SetDevices, so results injected by an earlier test do not carry over into this
  // one.
  void SetUp() override {
    test::VulkanEnvironment::Get().TakeValidationMessages();
    VulkanStandIn::Get().Reset();
    if (stand_in_device_) {
      test::StandInPhysicalDevice device =
          test::StandInPhysicalDevice::Capable("stand-in", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
      device.extensions.push_back("VK_KHR_portability_subset");
      VulkanStandIn::Get().SetDevices({device});
    }
  }
  void TearDown() override { test::VulkanEnvironment::Get().ExpectNoValidationMessages(); }
  std::unique_ptr<ui::GraphicsProvider> CreateProvider() override {
    return VulkanProvider::Create(false, true);
  }
  test::GuestOutputWriter Writer(ui::GraphicsProvider& provider) override {
    if (stand_in_device_) {
      // Nothing is drawn on this device, so the writer only reports success and leaves the image
      // alone.
      return [](ui::Presenter::GuestOutputRefreshContext&, std::uint32_t, std::uint32_t,
                const std::vector<std::uint32_t>&) { return true; };
    }
    return test::VulkanGuestOutputWriter(
        *static_cast<VulkanProvider&>(provider).vulkan_device());
  }

 private:
  bool stand_in_device_;
  // As a member, the setting is in force from construction until the backend is destroyed, and so
  // already when CreateProvider runs.
  test::ScopedSetting validation_{"vulkan_validation_enabled", "true"};
};

const ImmediateDrawerBackendParam kLavapipe{
    "Lavapipe", [] { return std::make_unique<VulkanBackend>(false); }};
const ImmediateDrawerBackendParam kStandIn{
    "StandInWithoutSwizzles", [] { return std::make_unique<VulkanBackend>(true); }};

// The shared cases run on lavapipe alone: they need a device that really draws.
INSTANTIATE_TEST_SUITE_P(Vulkan, ImmediateDrawerConformance, testing::Values(kLavapipe),
                         ImmediateDrawerBackendName);

// Gives the tests typed access to the fixture's drawer and presenter, and lookups in the recorded
// Vulkan calls. Deriving from the conformance fixture brings its helpers but not its cases:
// googletest ties those to the suite they were declared in, so this suite needs its own
// instantiation.
class VulkanImmediateDrawerTest : public ImmediateDrawerConformance {
 protected:
  VulkanImmediateDrawer& drawer() { return static_cast<VulkanImmediateDrawer&>(*drawer_); }
  VulkanPresenter& presenter() { return static_cast<VulkanPresenter&>(*presenter_); }
  VulkanStandIn& stand_in() { return VulkanStandIn::Get(); }

  // Textures of the test with pixels of one colour.
  std::unique_ptr<ui::ImmediateTexture> Solid(std::uint32_t rgba, std::uint32_t size = 2) {
    // The pixels live only until this function returns, while the upload is recorded in a later
    // paint. It therefore relies on CreateTexture having read them before it returns.
    std::vector<std::uint32_t> pixels(std::size_t(size) * size, rgba);
    return drawer_->CreateTexture(size, size, ui::ImmediateTextureFilter::kNearest, false,
                                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }
  // The cast is unchecked, so the texture must come from this drawer.
  static std::uint32_t DescriptorIndex(const ui::ImmediateTexture& texture) {
    return static_cast<const DrawerTexture&>(texture).resource().descriptor_index;
  }
  // The handle is widened to 64 bits to compare with the handles in the call records.
  static std::uint64_t ImageOf(const ui::ImmediateTexture& texture) {
    return std::uint64_t(
        reinterpret_cast<std::uintptr_t>(static_cast<const DrawerTexture&>(texture).resource().image));
  }
  // Whether a call of the name took the handle, after the record position.
  bool Called(const char* name, std::uint64_t handle, std::size_t from = 0) const {
    // The position counts calls of this name only, not all calls. With the default of 0 the whole
    // record of that name is searched.
    std::vector<StandInCall> calls = VulkanStandIn::Get().Calls(name);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      for (std::uint64_t in : calls[i].handles_in) {
        if (in == handle && i >= from) return true;
      }
    }
    return false;
  }
  // Returns void because the ASSERT inside needs it; a failure there leaves only this helper, not
  // the test. The function is loaded for the device because the drawer offers no wait of its own
  // here.
  void WaitIdle() {
    const auto* device = static_cast<VulkanProvider&>(*provider_).vulkan_device();
    auto wait_idle = reinterpret_cast<PFN_vkDeviceWaitIdle>(
        device->vulkan_instance()->functions().vkGetDeviceProcAddr(device->device(),
                                                                   "vkDeviceWaitIdle"));
    ASSERT_NE(wait_idle, nullptr);
    wait_idle(device->device());
  }
  // Runs one paint with the script as its drawing. The script is cleared afterwards because the
  // lambdas capture locals of the test by reference, and a later paint must not call them. A null
  // script still paints: pending uploads are submitted and finished work is released, with no
  // draws from the test.
  void PaintWith(std::function<void(ui::ImmediateDrawer&)> script) {
    script_ = std::move(script);
    harness_.Paint();
    script_ = nullptr;
  }
};

INSTANTIATE_TEST_SUITE_P(Vulkan, VulkanImmediateDrawerTest, testing::Values(kLavapipe),
                         ImmediateDrawerBackendName);

class VulkanStandInDrawerTest : public VulkanImmediateDrawerTest {};
INSTANTIATE_TEST_SUITE_P(Vulkan, VulkanStandInDrawerTest, testing::Values(kStandIn),
                         ImmediateDrawerBackendName);

TEST(VulkanImmediateDrawerShaders, ModulesAreValidSpirv) {
  std::filesystem::path spirv_val = test::FindExecutable("spirv-val");
  // A missing validator fails the test instead of skipping it.
  ASSERT_FALSE(spirv_val.empty());
  test::TempDir folder;
  const struct {
    const char* name;
    const std::uint32_t* words;
    std::size_t size;
  } modules[] = {{"vertex", immediate_vs, sizeof(immediate_vs)},
                 {"fragment", immediate_fs, sizeof(immediate_fs)}};
  for (const auto& module : modules) {
    SCOPED_TRACE(module.name);
    // The size is passed explicitly because SPIR-V words contain zero bytes, at which a plain C
    // string would end.
    std::filesystem::path file = folder.WriteFile(
        "module.spv", std::string(reinterpret_cast<const char*>(module.words), module.size));
    test::ProcessResult result =
        test::RunProcess(spirv_val, {"--target-env", "vulkan1.0", file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
}

TEST_P(VulkanImmediateDrawerTest, DescriptorsComeFromPoolsOf64) {
  // The blank texture holds index 0, so callers' textures start at 1. Indices 0 to 63 fill the
  // first pool, and index 64 is the first of the second.
  EXPECT_EQ(drawer().blank_texture_descriptor_index(), 0u);
  std::vector<std::unique_ptr<ui::ImmediateTexture>> textures;
  for (std::uint32_t i = 1; i <= 64; ++i) {
    textures.push_back(Solid(Rgba(i, 0, 0)));
    ASSERT_EQ(DescriptorIndex(*textures.back()), i);
  }
  // The callers' 64th texture opened the second pool.
  EXPECT_EQ(drawer().descriptor_pool_count(), 2u);
  const std::size_t pools = stand_in().Calls("vkCreateDescriptorPool").size();
  struct Step {
    const char* name;
    std::size_t destroy;  // position in textures, or none
    std::uint32_t next_index;
  };
  // Texture n sits at position n - 1 and holds index n. Index 5 is freed before the loop and 10 in
  // its first step, so reusing the most recently freed one would give 10 instead of 5. With both
  // taken again, and 64 in use, the next is 65. No paint has used these textures, so their indices
  // are free at once.
  const Step steps[] = {
      {"after destroying 10 and 5, the lowest: 5", 10, 5},
      {"then 10", SIZE_MAX, 10},
      {"then the second pool's next", SIZE_MAX, 65},
  };
  textures[4].reset();  // index 5
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.destroy != SIZE_MAX) textures[step.destroy - 1].reset();
    textures.push_back(Solid(Rgba(1, 2, 3)));
    EXPECT_EQ(DescriptorIndex(*textures.back()), step.next_index);
  }
  // Counting the creation calls as well shows that no pool was made and dropped in between.
  EXPECT_EQ(stand_in().Calls("vkCreateDescriptorPool").size(), pools);
  EXPECT_EQ(drawer().descriptor_pool_count(), 2u);
}

TEST_P(VulkanImmediateDrawerTest, TextureMadeAndDestroyedBeforeAnyEndLeavesNothing) {
  // Taken as a baseline, since the drawer may have an upload of its own waiting before the first
  // paint.
  const std::size_t pending = drawer().pending_upload_count();
  std::unique_ptr<ui::ImmediateTexture> texture = Solid(Rgba(9, 9, 9), 8);
  EXPECT_EQ(drawer().pending_upload_count(), pending + 1);
  const std::uint32_t index = DescriptorIndex(*texture);
  // Read straight after the texture is made, so the last entry of each list belongs to it.
  const std::vector<StandInCall> images = stand_in().Calls("vkCreateImage");
  const std::vector<StandInCall> buffers = stand_in().Calls("vkCreateBuffer");
  const std::vector<StandInCall> views = stand_in().Calls("vkCreateImageView");
  texture.reset();
  EXPECT_EQ(drawer().pending_upload_count(), pending);
  EXPECT_TRUE(Called("vkDestroyImage", images.back().handles_out.at(0)));
  EXPECT_TRUE(Called("vkDestroyImageView", views.back().handles_out.at(0)));
  EXPECT_TRUE(Called("vkDestroyBuffer", buffers.back().handles_out.at(0)));
  // No submission ever referred to the texture, so it is destroyed directly instead of being
  // queued for release.
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 0u);
  // Its descriptor is free again.
  std::unique_ptr<ui::ImmediateTexture> next = Solid(Rgba(1, 1, 1));
  EXPECT_EQ(DescriptorIndex(*next), index);
}

TEST_P(VulkanImmediateDrawerTest, UploadBuffersAndDestroyedTexturesWaitForTheirSubmission) {
  std::unique_ptr<ui::ImmediateTexture> texture = Solid(Rgba(255, 0, 0));
  // The newest buffer is the one holding this texture's pixels for the upload.
  const std::uint64_t buffer = stand_in().Calls("vkCreateBuffer").back().handles_out.at(0);
  const std::uint64_t image = ImageOf(*texture);
  // The paint uploads and draws it.
  PaintWith([&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(0, 0, 50, 50, Rgba(255, 255, 255)), texture.get()); });
  EXPECT_EQ(drawer().pending_upload_count(), 0u);
  EXPECT_EQ(drawer().submitted_upload_buffer_count(), 1u);
  EXPECT_FALSE(Called("vkDestroyBuffer", buffer));

  // While no paint seems complete, a drawn texture's image stays after it
  // is destroyed.
  stand_in().InjectResult("vkGetFenceStatus", stand_in().Uses("vkGetFenceStatus") + 1,
                          VK_NOT_READY, VulkanStandIn::kAlways);
  // Draws the texture again, so that its last use lies in a submission whose fence is never
  // reported as signalled. The injected result starts with the next vkGetFenceStatus call, which
  // is what the + 1 selects, and holds for every call after it.
  PaintWith([&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(0, 0, 50, 50, Rgba(255, 255, 255)), texture.get()); });
  texture.reset();
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 1u);
  // An empty paint gives the drawer its chance to release things; with the fences still reading as
  // not ready, it must not take it.
  PaintWith(nullptr);
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 1u);
  EXPECT_FALSE(Called("vkDestroyImage", image));
  EXPECT_FALSE(Called("vkDestroyBuffer", buffer));

  // Once the paints are seen complete, a Begin lets both go.
  WaitIdle();
  // Lifts the injected result so that the real fence status is seen again. The wait before it
  // matters just as much: without it lavapipe could still be working, and the fences would truly
  // not be ready.
  stand_in().Reset();
  PaintWith(nullptr);
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 0u);
  EXPECT_EQ(drawer().submitted_upload_buffer_count(), 0u);
  EXPECT_TRUE(Called("vkDestroyImage", image));
  EXPECT_TRUE(Called("vkDestroyBuffer", buffer));
}

TEST_P(VulkanImmediateDrawerTest, LeavingThePresenterReleasesWhatItsWorkHeld) {
  std::unique_ptr<ui::ImmediateTexture> drawn = Solid(Rgba(0, 255, 0));
  std::unique_ptr<ui::ImmediateTexture> later = Solid(Rgba(0, 0, 255));
  stand_in().InjectResult("vkGetFenceStatus", stand_in().Uses("vkGetFenceStatus") + 1,
                          VK_NOT_READY, VulkanStandIn::kAlways);
  // The paint submits the uploads of both textures, though it draws only one. That gives the two
  // upload buffers expected below.
  PaintWith([&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(0, 0, 50, 50, Rgba(255, 255, 255)), drawn.get()); });
  const std::uint64_t image = ImageOf(*drawn);
  drawn.reset();
  ASSERT_EQ(drawer().textures_awaiting_release_count(), 1u);
  ASSERT_EQ(drawer().submitted_upload_buffer_count(), 2u);
  std::unique_ptr<ui::ImmediateTexture> pending = Solid(Rgba(7, 7, 7));
  const std::size_t pending_uploads = drawer().pending_upload_count();
  ASSERT_EQ(pending_uploads, 1u);

  // The fences still read as not ready here, so what is released now cannot have been released by
  // polling them.
  drawer_->SetPresenter(nullptr);
  EXPECT_EQ(drawer().submitted_upload_buffer_count(), 0u);
  EXPECT_EQ(drawer().textures_awaiting_release_count(), 0u);
  EXPECT_TRUE(Called("vkDestroyImage", image));
  EXPECT_EQ(drawer().current_submission_index(), 0u);
  EXPECT_EQ(drawer().completed_submission_index(), 0u);
  // The counting starts again from 0. A surviving texture that kept an index from before would
  // seem to be in use by a submission the next presenter has not made yet.
  EXPECT_EQ(static_cast<DrawerTexture&>(*later).last_usage_submission_index(), 0u);
  // Pending uploads wait for the next End.
  EXPECT_EQ(drawer().pending_upload_count(), pending_uploads);

  // Without this the fences would go on reading as not ready under the presenter attached again.
  stand_in().Reset();
  drawer_->SetPresenter(presenter_.get());
  PaintWith([&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(0, 0, 50, 50, Rgba(255, 255, 255)), pending.get()); });
  EXPECT_EQ(drawer().pending_upload_count(), 0u);
  EXPECT_EQ(drawer().submitted_upload_buffer_count(), 1u);
}

TEST_P(VulkanImmediateDrawerTest, UnuploadedTextureDrawsTheBlankOne) {
  // The blank texture is uploaded by a first paint.
  PaintWith([&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(0, 0, 8, 8, Rgba(1, 1, 1))); });
  std::unique_ptr<ui::ImmediateTexture> texture = Solid(Rgba(255, 0, 0));
  // No setup command buffer in the next paint: its own buffer begins first,
  // then the setup buffer's fails.
  stand_in().InjectResult("vkBeginCommandBuffer", stand_in().Uses("vkBeginCommandBuffer") + 2,
                          VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // The colour tells the two textures apart. White texels times (0, 200, 100) leave the colour as
  // it is, while the red texels would give (0, 0, 0).
  const std::uint32_t colour = Rgba(0, 200, 100);
  auto pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(20, 20, 120, 120, colour), texture.get()); },
      70, 70, RgbOf(colour));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 20, 20, 100, 100, RgbOf(colour), 1), 0u);
  // The failed setup buffer must leave the upload in the queue, or the texture would stay blank
  // for good.
  EXPECT_EQ(drawer().pending_upload_count(), 1u);
  // Checked here as well as in TearDown, so that a message caused by the failed setup is reported
  // next to the paint that caused it.
  test::VulkanEnvironment::Get().ExpectNoValidationMessages();

  // The next paint uploads it: its texels times the colour.
  pixels = PaintAndRead(
      [&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(20, 20, 120, 120, Rgba(255, 255, 255)), texture.get()); },
      70, 70, 0xFF0000);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(test::CountOff(*pixels, 20, 20, 100, 100, 0xFF0000, 1), 0u);
  EXPECT_EQ(drawer().pending_upload_count(), 0u);
}

TEST_P(VulkanImmediateDrawerTest, RepeatedDrawRecordsOnlyTheDrawAndType2NothingAtAll) {
  std::unique_ptr<ui::ImmediateTexture> texture = Solid(Rgba(255, 255, 0));
  PaintWith(nullptr);  // uploads it
  std::vector<std::string> second_draw, third_draw;
  const Quad quad = MakeQuad(10, 10, 60, 60, Rgba(255, 255, 255));
  PaintWith([&](ui::ImmediateDrawer& d) {
    ui::ImmediateDrawBatch batch;
    batch.vertices = quad.vertices.data();
    batch.vertex_count = 4;
    batch.indices = quad.indices.data();
    batch.index_count = 6;
    d.BeginDrawBatch(batch);
    ui::ImmediateDraw draw;
    draw.count = 6;
    draw.texture = texture.get();
    // This first draw of the batch sets whatever state is needed. Only from the second one on can
    // the record be down to the draw alone.
    d.Draw(draw);
    // Works on the record of all calls in order, so any bind, push or set slipped in before the
    // draw shows up by name.
    auto names_since = [&](std::size_t from) {
      std::vector<std::string> names;
      std::vector<StandInCall> calls = stand_in().AllCalls();
      for (std::size_t i = from; i < calls.size(); ++i) names.push_back(calls[i].name);
      return names;
    };
    std::size_t before = stand_in().AllCalls().size();
    d.Draw(draw);
    second_draw = names_since(before);
    before = stand_in().AllCalls().size();
    // Only the primitive changes, to the value 2. The draw must be dropped before anything is
    // recorded, state changes included.
    draw.primitive = static_cast<ui::ImmediatePrimitiveType>(2);
    d.Draw(draw);
    third_draw = names_since(before);
    d.EndDrawBatch();
  });
  EXPECT_EQ(second_draw, std::vector<std::string>{"vkCmdDrawIndexed"});
  // front() is reached only when the check fails, and then the vector is not empty.
  EXPECT_TRUE(third_draw.empty()) << third_draw.front();
}

TEST_P(VulkanImmediateDrawerTest, DrawsPastTheBatchAreRefused) {
  test::LogCapture capture;
  const Quad quad = MakeQuad(10, 10, 60, 60, Rgba(255, 255, 255));
  struct Case {
    const char* name;
    bool indexed;
    std::uint32_t count;
    std::uint32_t index_offset;
    std::int32_t base_vertex;
    bool drawn;
  };
  // The batch has 4 vertices and 6 indices. An offset of 1 with 6 indices ends at 7, past 6; a
  // base vertex of 2 with 3 vertices ends at 5, past 4. In the draws without indices, base_vertex
  // is the first vertex, so -1 lies before the buffer.
  const Case cases[] = {
      {"all indices", true, 6, 0, 0, true},
      {"one index past the end", true, 6, 1, 0, false},
      {"all vertices", false, 4, 0, 0, true},
      {"vertices past the end", false, 3, 0, 2, false},
      {"a negative first vertex", false, 2, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    // The record grows over the cases, so each case counts from where it began. Both draw calls
    // are added up, as indexed and plain cases use different ones.
    const std::size_t draws = stand_in().Calls("vkCmdDraw").size() +
                              stand_in().Calls("vkCmdDrawIndexed").size();
    PaintWith([&](ui::ImmediateDrawer& d) {
      ui::ImmediateDrawBatch batch;
      batch.vertices = quad.vertices.data();
      batch.vertex_count = 4;
      // Leaving the index pointer unset is what makes the batch one without indices.
      if (c.indexed) {
        batch.indices = quad.indices.data();
        batch.index_count = 6;
      }
      d.BeginDrawBatch(batch);
      ui::ImmediateDraw draw;
      draw.count = c.count;
      draw.index_offset = c.index_offset;
      draw.base_vertex = c.base_vertex;
      d.Draw(draw);
      d.EndDrawBatch();
    });
    const std::size_t drawn = stand_in().Calls("vkCmdDraw").size() +
                              stand_in().Calls("vkCmdDrawIndexed").size() - draws;
    // The presenter draws its guest output with vkCmdDraw only when there
    // is one; there is none here.
    EXPECT_EQ(drawn, c.drawn ? 1u : 0u);
    // A refused draw must be logged exactly once, and an accepted one not at all.
    EXPECT_EQ(capture.Count(spdlog::level::err, "VulkanImmediateDrawer: Skipped a draw", "core"),
              c.drawn ? 0 : 1);
  }
}

TEST_P(VulkanStandInDrawerTest, TextureWithoutDataIsClearedWithoutSwizzles) {
  EXPECT_FALSE(static_cast<VulkanProvider&>(*provider_).vulkan_device()->properties().imageViewFormatSwizzle);
  const std::size_t clears = stand_in().Calls("vkCmdClearColorImage").size();
  std::unique_ptr<ui::ImmediateTexture> white =
      drawer_->CreateTexture(4, 4, ui::ImmediateTextureFilter::kLinear, false, nullptr);
  // Zero is the identity swizzle in Vulkan, so the view asks for nothing the device lacks. The
  // white has to come from the image itself, through the clear recorded in the next paint.
  EXPECT_EQ(stand_in().Calls("vkCreateImageView").back().details, "format 37 swizzle 0 0 0 0");
  PaintWith(nullptr);
  // The blank texture's clear and this one's.
  EXPECT_EQ(stand_in().Calls("vkCmdClearColorImage").size(), clears + 2);
  EXPECT_TRUE(Called("vkCmdClearColorImage", ImageOf(*white)));
}

TEST_P(VulkanImmediateDrawerTest, TextureWithoutDataUsesOneSwizzles) {
  ASSERT_TRUE(static_cast<VulkanProvider&>(*provider_).vulkan_device()->properties().imageViewFormatSwizzle);
  // Without data the texture has to read as white. Here the view returns one for each component
  // whatever the image holds, so its contents do not matter.
  std::unique_ptr<ui::ImmediateTexture> white =
      drawer_->CreateTexture(4, 4, ui::ImmediateTextureFilter::kLinear, false, nullptr);
  const std::string ones = "format 37 swizzle " + std::to_string(VK_COMPONENT_SWIZZLE_ONE) + " " +
                           std::to_string(VK_COMPONENT_SWIZZLE_ONE) + " " +
                           std::to_string(VK_COMPONENT_SWIZZLE_ONE) + " " +
                           std::to_string(VK_COMPONENT_SWIZZLE_ONE);
  EXPECT_EQ(stand_in().Calls("vkCreateImageView").back().details, ones);
}

TEST_P(VulkanStandInDrawerTest, AnotherRenderPassFormatRemakesBothPipelines) {
  struct Step {
    const char* name;
    VkFormat format;
    std::uint32_t width;
    std::size_t pipelines_made;
  };
  // A resize alone keeps the pipelines. Going back to the first format makes both again, as the
  // drawer holds pipelines for one format at a time.
  const Step steps[] = {
      {"first format", VK_FORMAT_B8G8R8A8_UNORM, kSize, 2},
      {"same format resized", VK_FORMAT_B8G8R8A8_UNORM, kSize + 20, 0},
      {"another format", VK_FORMAT_R8G8B8A8_UNORM, kSize, 2},
      {"back to the first", VK_FORMAT_B8G8R8A8_UNORM, kSize + 20, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    stand_in().SetSurfaceFormats(0, {{step.format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}});
    const std::size_t from = stand_in().Calls("vkCreateGraphicsPipelines").size();
    // The widths alternate, so each step after the first resizes the window. The surface formats
    // are set before that, so that the connection made for the new size picks them up.
    if (step.width != presenter_->connected_width()) {
      ASSERT_TRUE(harness_.Resize(step.width, kSize));
    }
    PaintWith([&](ui::ImmediateDrawer& d) { DrawQuad(d, MakeQuad(0, 0, 8, 8, Rgba(1, 1, 1))); });
    EXPECT_EQ(drawer().pipeline_render_pass_format(), step.format);
    std::vector<StandInCall> made = stand_in().Calls("vkCreateGraphicsPipelines");
    made.erase(made.begin(), made.begin() + std::ptrdiff_t(from));
    // The presenter's own pipeline is made for the format too: only the
    // drawer's, with vertex input (triangle list 3, line list 1).
    std::vector<StandInCall> drawer_made;
    // Only the drawer's pipelines have blending on, which is what tells them from the presenter's.
    for (const StandInCall& call : made) {
      if (call.details.find(" blend 1 ") != std::string::npos) drawer_made.push_back(call);
    }
    ASSERT_EQ(drawer_made.size(), step.pipelines_made);
    // With none made there is nothing to inspect, and the indexing below would run past the end.
    if (!step.pipelines_made) continue;
    const std::uint64_t render_pass = stand_in().Calls("vkCreateRenderPass").back().handles_out.at(0);
    char prefix[48];
    std::snprintf(prefix, sizeof(prefix), "renderPass %llx ", static_cast<unsigned long long>(render_pass));
    // rfind with position 0 matches at the start only, so this tests for a prefix: both pipelines
    // must belong to the newest render pass.
    for (const StandInCall& call : drawer_made) EXPECT_EQ(call.details.rfind(prefix, 0), 0u) << call.details;
    EXPECT_NE(drawer_made[0].details.find("base 0 flags 2 topology 3 "), std::string::npos)
        << drawer_made[0].details;
    char derived[64];
    // Flag 2 allows derivatives and flag 4 marks a derivative. The triangle pipeline therefore has
    // to be made first, as the line pipeline names its handle as the base.
    std::snprintf(derived, sizeof(derived), "base %llx flags 4 topology 1 ",
                  static_cast<unsigned long long>(drawer_made[0].handles_out.at(0)));
    EXPECT_NE(drawer_made[1].details.find(derived), std::string::npos) << drawer_made[1].details;
    // Blending: SRC_ALPHA (6), ONE_MINUS_SRC_ALPHA (7), ADD; ONE (1), ONE, ADD.
    EXPECT_NE(drawer_made[0].details.find("blend 1 6 7 0 1 1 0 mask 15"), std::string::npos)
        << drawer_made[0].details;
  }
}

// The ImGui drawer over the Vulkan immediate drawer, in front of a guest
// output of four quadrants letterboxed into the window.
TEST_P(VulkanImmediateDrawerTest, ImGuiOverlayOverTheGuestOutput) {
  // The fixture's own scene would draw into the same window; without it, only ImGui draws over the
  // guest output.
  presenter_->RemoveUIDrawerFromUIThread(scene_.get());
  ASSERT_TRUE(harness_.Resize(256, 320));
  const std::uint32_t quadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  // 256 x 144 guest output: bars of 88 rows above and below.
  ASSERT_TRUE(harness_.Refresh(backend_->Writer(*provider_), 256, 144,
                               test::Quadrants(256, 144, quadrants)));
  auto imgui = std::make_unique<ui::ImGuiDrawer>(harness_.window(), 100);
  imgui->SetPresenter(presenter_.get());
  imgui->SetImmediateDrawer(drawer_.get());
  // Half transparent, so the quadrants beneath still show in the result and a missing or wrong
  // blend can be seen.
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
    // Made before the paint and destroyed after it, so each frame carries a fresh upload whose
    // texture goes away right after its submission. The sizes run from 1 to 5 pixels a side.
    std::unique_ptr<ui::ImmediateTexture> churn = Solid(Rgba(i, 0, 0), 1 + i % 5);
    harness_.Paint();
    if (i % 3) churn.reset();
  }
  EXPECT_GE(frames, 200);
  // With an alpha of 128 / 255, yellow over red gives about (255, 128, 0), and over blue about
  // (128, 128, 127).
  const std::uint32_t over_red = Blend(Rgba(255, 255, 0, 128), 0xFF0000);
  const std::uint32_t over_blue = Blend(Rgba(255, 255, 0, 128), 0x0000FF);
  // The point (25, 105) lies 5 pixels inside the rectangle's corner, so the frame is accepted only
  // once the overlay is in it.
  auto pixels = harness_.ReadPixels([&](const test::XvfbDisplay::WindowPixels& p) {
    return p.width == 256 && p.height == 320 && test::ColourNear(p.At(25, 105), over_red, 3);
  });
  ASSERT_TRUE(pixels);
  // The rectangle over the red and blue quadrants, away from the text.
  EXPECT_EQ(test::CountOff(*pixels, 20, 100, 100, 40, over_red, 3), 0u);
  // The guest output starts at row 88 and its halves meet at row 160, so these rows are in the
  // blue quadrant; the ones checked before are in the red. Both areas end at column 120, left of
  // the middle at 128.
  EXPECT_EQ(test::CountOff(*pixels, 20, 180, 100, 40, over_blue, 3), 0u);
  // The bars stay black, the quadrant outside the rectangle keeps its colour.
  EXPECT_EQ(test::CountOff(*pixels, 0, 0, 256, 88, 0, 0), 0u);
  // The lower bar begins where the guest output ends, at 88 + 144 = 232.
  EXPECT_EQ(test::CountOff(*pixels, 0, 232, 256, 88, 0, 0), 0u);
  EXPECT_EQ(test::CountOff(*pixels, 0, 90, 16, 50, 0xFF0000, 2), 0u);
  // The text: pixels in its line that are not the rectangle's colour.
  std::size_t text_pixels = 0;
  for (int y = 150; y < 166; ++y) {
    for (int x = 40; x < 128; ++x) {
      // The line of text crosses row 160, where the colour behind it changes from red to blue, so
      // the colour to compare with changes there too. The wider tolerance keeps small blending
      // differences from counting as text.
      if (!test::ColourNear(pixels->At(x, y), y < 160 ? over_red : over_blue, 12)) ++text_pixels;
    }
  }
  EXPECT_GT(text_pixels, 50u);
  // The dialog was given a pointer to the ImGui drawer, so it goes first. The ImGui drawer in turn
  // goes before the fixture's presenter and immediate drawer, which it was given.
  dialog.reset();
  imgui.reset();
}

}  // namespace
}  // namespace qel::ui_test
