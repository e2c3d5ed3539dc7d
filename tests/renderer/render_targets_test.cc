// The renderer's targets and buffers: the upload rings, the shadow atlas
// and maps (tile size, static size halving, shadows off), the fallback
// textures, the targets sized to the output with the HDR fallback, and the
// blur and outline intermediates, on a recording device; then the fallback
// textures read back and the largest static map made on both native
// devices (lavapipe, vkd3d).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/render_targets.h"
#include "targets_shader_table.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiObject;
using qel::test::RecordingNrhiDevice;
using qel::test::ScopedSetting;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

constexpr std::uint32_t kRenderTarget = nrhi::TextureDesc::kUsageRenderTarget;
constexpr std::uint32_t kCopySource = nrhi::TextureDesc::kUsageCopySource;
// ExpectShadowTexture demands this two-channel format of each shadow texture it checks: the atlas
// targets, the world map and the static map.
constexpr auto kRG16 = nrhi::Format::RG16_UNORM;

// Tests that use only the inherited `device_` and Context() run on one device. Tests that need a
// fresh device per table row, or an output of a chosen size, build a local RecordingNrhiDevice and
// pass it to ContextOn.
class RenderTargetsTest : public NativeFrameTest {
 protected:
  // A context on `device` with an output of that size.
  static NativeGuestOutputRenderContext ContextOn(
      RecordingNrhiDevice& device, std::uint32_t width, std::uint32_t height,
      nrhi::Format format = nrhi::Format::RGB10A2_UNORM) {
    NativeGuestOutputRenderContext context;
    // The api field stays kApiVulkan even when the device was built for D3D12, so in the test that
    // loops over backends only the device itself differs.
    context.api = NativeGuestOutputRenderContext::kApiVulkan;
    // Display and output get the same size, so a target that follows either one comes out the same
    // here.
    context.output_width = context.display_width = width;
    context.output_height = context.display_height = height;
    context.device = &device;
    context.cmd = &device.cmd();
    // The output texture does not show up in the device's records: tests clear the records, call
    // ContextOn again and then expect an empty call list, and the creation indexes given to
    // FailCreation start after it.
    context.output = device.MakeOutputTexture(width, height, format);
    return context;
  }

  // A pipeline of the device, as the blur and outline builders leave.
  static nrhi::Pipeline* MakePipeline(RecordingNrhiDevice& device) {
    // Default descriptors are enough, because the target steps under test only care whether a
    // pipeline pointer is set. No texture is created here, so the texture indexes that tests pass
    // to FailCreation are not shifted.
    const nrhi::ShaderDesc shader;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = device.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    desc.vertex_shader = device.CreateShader(shader);
    desc.pixel_shader = device.CreateShader(shader);
    nrhi::Pipeline* pipeline = device.CreateGraphicsPipeline(desc);
    // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a pointer.
    EXPECT_NE(pipeline, nullptr);
    return pipeline;
  }
};

// Checks one recorded descriptor against what the shadow textures have in common. Size and usage
// are parameters because only these differ: the atlas is three tiles wide, the world map is
// square, and only some of the textures can be copied from.
void ExpectShadowTexture(const nrhi::TextureDesc& desc, std::uint32_t width, std::uint32_t height,
                         std::uint32_t usage) {
  EXPECT_EQ(desc.kind, nrhi::TextureDesc::kKind2D);
  EXPECT_EQ(desc.width, width);
  EXPECT_EQ(desc.height, height);
  EXPECT_EQ(desc.format, kRG16);
  EXPECT_EQ(desc.usage, usage);
  EXPECT_EQ(desc.sample_count, 1u);
  EXPECT_EQ(desc.mip_count, 1u);
  EXPECT_EQ(desc.initial_state, nrhi::ResourceState::kRenderTarget);
  // The two channels that RG16 stores clear to 1. The last two components have no channel in this
  // format, but the descriptor still carries them, so they are compared too.
  const float clear[4] = {1.0f, 1.0f, 0.0f, 0.0f};
  for (int c = 0; c < 4; ++c) EXPECT_EQ(desc.clear_color[c], clear[c]);
}

// The automatic rows fit one step of 512 for each started 720 lines of output height: 720 gives
// 512, 721 starts a second step and gives 1024, 2160 is three steps and gives 1536. At 5761 a
// ninth step would give 4608, and the result stops at 4096. A setting above zero is taken as it
// is, whatever the height, as the last two rows show.
TEST_F(RenderTargetsTest, TheAtlasTileFollowsItsSettingOrTheOutputHeight) {
  struct Row {
    std::int32_t setting;
    std::uint32_t height;
    std::uint32_t tile;
  } rows[] = {
      {0, 720, 512},   {0, 721, 1024},    {0, 1440, 1024},  {0, 2160, 1536},
      {0, 5761, 4096}, {2048, 720, 2048}, {512, 5761, 512},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "setting " << row.setting << " height " << row.height);
    // The renderer state is global and outlives the row's device, so handles left by the previous
    // row must be forgotten before a new device is used.
    ResetRendererState();
    RecordingNrhiDevice device;
    ScopedSetting tile("sorvane_native_render_scene_shadow_tile", std::to_string(row.setting));
    qel::test::LogCapture log;
    // The width stays at 64 while the height varies, so the expected tile can only come from the
    // setting and the height.
    ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, row.height)));
    // The sizing function and the size stored by the step are checked separately, so a step that
    // worked out its tile in some other way would show.
    EXPECT_EQ(ShadowTileSize(row.setting, row.height), row.tile);
    EXPECT_EQ(GpuState().shadow_targets.tile_size, row.tile);
    // Raw atlas, scratch, blurred atlas, world map, static map.
    const std::vector<nrhi::TextureDesc>& descs = device.texture_descs();
    ASSERT_EQ(descs.size(), 5u);
    // Three tiles lie side by side, so a 512 tile gives a 1536x512 atlas. The raw and the blurred
    // atlas can be copied from; the scratch target between them cannot.
    ExpectShadowTexture(descs[0], 3 * row.tile, row.tile, kRenderTarget | kCopySource);
    ExpectShadowTexture(descs[1], 3 * row.tile, row.tile, kRenderTarget);
    ExpectShadowTexture(descs[2], 3 * row.tile, row.tile, kRenderTarget | kCopySource);
    // The world map is 512 square in each row, independent of the atlas tile.
    ExpectShadowTexture(descs[3], 512, 512, kRenderTarget);
    ASSERT_NE(GpuState().shadow_targets.atlas_blurred_view, nullptr);
    // The log names the tile and marks a size that was chosen automatically: "(512x512 tiles,
    // auto)" for setting 0 at 720 lines, "(2048x2048 tiles)" for setting 2048.
    const std::string tiles = std::to_string(row.tile) + "x" + std::to_string(row.tile) + " tiles" +
                              (row.setting < 1 ? ", auto)" : ")");
    EXPECT_EQ(log.Count(info, "native-scene: shadow atlas created (" + tiles, "core"), 1);
  }

  // In auto mode a new output height rebuilds the atlas alone; the same
  // height again touches nothing.
  ResetRendererState();
  RecordingNrhiDevice device;
  ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, 720)));
  // Taken by value, because the rebuild below overwrites the handles in the global state and the
  // old ones are needed for comparison.
  const ShadowTargets first = GpuState().shadow_targets;
  device.ClearRecords();
  ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, 1440)));
  // The expected order is the three views first and then their textures, so that no view outlives
  // the texture it looks at. The pointers serve only as identities and are not dereferenced after
  // the destruction.
  const std::vector<const void*> dropped = {first.atlas_raw_view,     first.atlas_scratch_view,
                                            first.atlas_blurred_view, first.atlas_raw,
                                            first.atlas_scratch,      first.atlas_blurred};
  EXPECT_EQ(device.destroyed(), dropped);
  ASSERT_EQ(device.texture_descs().size(), 3u);
  // The raw atlas is made first, and 1440 lines give a 1024 tile, hence a width of 3072.
  EXPECT_EQ(device.texture_descs()[0].width, 3u * 1024);
  EXPECT_EQ(GpuState().shadow_targets.world_map, first.world_map);
  EXPECT_EQ(GpuState().shadow_targets.static_map, first.static_map);
  device.ClearRecords();
  ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, 1440)));
  EXPECT_TRUE(device.calls().empty());
}

TEST_F(RenderTargetsTest, TheStaticMapHalvesWhileRefusedAndFailsStickyBelow1025) {
  // Creations 0 to 3 are the atlas and the world map; the static map's
  // attempts start at 4.
  struct Row {
    // How many attempts in a row are refused, beginning with the first one at 4096.
    std::uint32_t refusals;
    std::uint32_t actual;  // 0: no map
  } rows[] = {{0, 4096}, {1, 2048}, {2, 1024}, {3, 0}};
  const char* retries[] = {
      "native-scene: static sun-shadow map allocation failed, retrying at 6144x2048",
      "native-scene: static sun-shadow map allocation failed, retrying at 3072x1024",
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.refusals << " refusals");
    ResetRendererState();
    RecordingNrhiDevice device;
    // The index counts refused creations too, so consecutive attempts at the static map have
    // consecutive indexes. With two refusals, creations 4 and 5 fail and creation 6, the 1024
    // tile, succeeds.
    for (std::uint32_t i = 0; i < row.refusals; ++i)
      device.FailCreation(NrhiObject::kTexture, 4 + i);
    qel::test::LogCapture log;
    const bool built = EnsureShadowResources(ContextOn(device, 64, 720));
    EXPECT_EQ(built, row.actual != 0);
    EXPECT_EQ(HasSceneFailure(), row.actual == 0);
    // There are at most three attempts, at 4096, 2048 and 1024. A refusal at 1024 is not followed
    // by another halving, so three refusals still mean three attempts.
    const std::uint32_t attempts = std::min(row.refusals + 1, 3u);
    // Refused creations leave a descriptor as well, so the four earlier textures and each attempt
    // are counted.
    ASSERT_EQ(device.texture_descs().size(), 4 + attempts);
    for (std::uint32_t i = 0; i < attempts; ++i) {
      // Attempt i halves both sides: 12288x4096, then 6144x2048, then 3072x1024. The tiles stay
      // square and there are still three of them.
      ExpectShadowTexture(device.texture_descs()[4 + i], 3 * (4096u >> i), 4096u >> i,
                          kRenderTarget);
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
      // Message i is logged when attempt i is refused and a smaller one follows. With three
      // refusals both messages appear, and the third refusal logs the error checked below instead.
      EXPECT_EQ(log.Count(warn, retries[i], "core"), i < row.refusals ? 1 : 0);
    }
    const ShadowTargets& shadow = GpuState().shadow_targets;
    // The requested size stays at 4096 even when a smaller map was made or none at all. It is kept
    // apart from the actual size, so a map that had to shrink can be told from a changed setting.
    EXPECT_EQ(shadow.static_requested_size, 4096u);
    if (row.actual) {
      EXPECT_EQ(shadow.static_actual_size, row.actual);
      EXPECT_NE(shadow.static_map_view, nullptr);
      const std::string size = std::to_string(3 * row.actual) + "x" + std::to_string(row.actual);
      EXPECT_EQ(
          log.Count(info, "native-scene: static sun-shadow map created (" + size + ", 3 cascades)",
                    "core"),
          1);
      // The frame constant buffer comes after the maps, so a mapped pointer shows that the step
      // ran to its end.
      EXPECT_NE(shadow.frame_constants_mapped, nullptr);
    } else {
      EXPECT_EQ(shadow.static_map, nullptr);
      EXPECT_EQ(log.Count(err, "native-scene: static sun-shadow map creation failed", "core"), 1);
      EXPECT_EQ(log.Count("created ("), 1);  // the atlas only
      // The step stops before the frame constant buffer.
      EXPECT_EQ(shadow.frame_constants, nullptr);
    }
  }
}

// Three tiles must fit side by side into 16384 texels, the widest 2D texture D3D12 allows. 5461
// gives 16383 and is kept; 5462 would give 16386 and is halved to 2731. 8192 would give 24576, so
// it becomes 4096. 20000 also ends at 4096, which shows it is first cut to 8192, since plain
// halving would pass through 10000 to 5000. Settings below 1024 are raised to 1024.
TEST_F(RenderTargetsTest, TheStaticSizeIsClampedHalvedToFitAndAppliesLive) {
  struct Row {
    std::int32_t setting;
    std::uint32_t size;
  } rows[] = {{0, 1024},    {1024, 1024}, {4096, 4096}, {5461, 5461},
              {5462, 2731}, {8192, 4096}, {20000, 4096}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    EXPECT_EQ(StaticShadowSize(row.setting), row.size);
  }

  // The largest size gives three 4096 tiles on either backend.
  for (nrhi::Backend backend : {nrhi::Backend::kD3D12, nrhi::Backend::kVulkan}) {
    SCOPED_TRACE(static_cast<int>(backend));
    ResetRendererState();
    RecordingNrhiDevice device(backend);
    ScopedSetting size("sorvane_native_render_scene_shadow_static_size", "8192");
    ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, 720)));
    ASSERT_NE(GpuState().shadow_targets.static_map, nullptr);
    // 8192 is halved once to 4096, and three such tiles are 12288 wide.
    EXPECT_EQ(GpuState().shadow_targets.static_map->GetWidth(), 12288u);
    EXPECT_EQ(GpuState().shadow_targets.static_map->GetHeight(), 4096u);

    // A new size drops the map and what was drawn into it.
    const ShadowTargets before = GpuState().shadow_targets;
    // Nothing is drawn in this test, so a radius is set by hand to act as the mark of a filled
    // cache. Only its being non-zero matters: the rebuild has to put it back to 0, or the new,
    // empty map would pass for one that holds the old contents.
    GpuState().shadow_targets.static_cache_radius = 180.0f;
    device.ClearRecords();
    // This overrides the setting above within the same scope. Locals are destroyed in reverse
    // order, so the inner override is undone before the outer one.
    ScopedSetting smaller("sorvane_native_render_scene_shadow_static_size", "2048");
    ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, 720)));
    const std::vector<const void*> dropped = {before.static_map_view, before.static_map};
    // Only the static map and its view go, the view first. The atlas and the world map do not
    // depend on this setting and must not appear in the list.
    EXPECT_EQ(device.destroyed(), dropped);
    EXPECT_EQ(GpuState().shadow_targets.static_cache_radius, 0.0f);
    ASSERT_EQ(device.texture_descs().size(), 1u);
    // The single new texture is the static map at three tiles of 2048.
    EXPECT_EQ(device.texture_descs()[0].width, 6144u);
  }
}

// The frame constant buffer is needed whether shadows are drawn or not, so the step must still
// succeed and leave it mapped when it makes no texture.
TEST_F(RenderTargetsTest, ShadowsOffMakeOnlyTheFrameConstantBuffer) {
  ScopedSetting shadows("sorvane_native_render_scene_shadows", "false");
  ASSERT_TRUE(EnsureShadowResources(Context()));
  EXPECT_EQ(device_.CallCount("CreateTexture"), 0u);
  ASSERT_EQ(device_.buffer_descs().size(), 1u);
  EXPECT_EQ(device_.buffer_descs()[0].size, 0x1800u);
  EXPECT_EQ(device_.buffer_descs()[0].memory, nrhi::MemoryKind::kUpload);
  EXPECT_EQ(device_.buffer_descs()[0].usage, nrhi::BufferDesc::kUsageGeneral);
  EXPECT_NE(GpuState().shadow_targets.frame_constants_mapped, nullptr);
  EXPECT_EQ(GpuState().shadow_targets.atlas_raw, nullptr);
  EXPECT_EQ(GpuState().shadow_targets.world_map, nullptr);
  EXPECT_EQ(GpuState().shadow_targets.static_map, nullptr);

  // Its failure is sticky and silent.
  ResetRendererState();
  RecordingNrhiDevice device;
  // Shadows are still off here, since the setting above lasts until the end of the test. Buffer 0
  // is therefore the frame constant buffer, and its refusal is the only thing that can fail the
  // step.
  device.FailCreation(NrhiObject::kBuffer, 0);
  qel::test::LogCapture log;
  EXPECT_FALSE(EnsureShadowResources(ContextOn(device, 64, 720)));
  EXPECT_TRUE(HasSceneFailure());
  EXPECT_EQ(log.Count(err, "native-scene"), 0);
}

// Textures and views are each counted in the order raw atlas, scratch, blurred atlas, world map,
// static map, so view 1 belongs to the scratch target and index 3 to the world map. A refused
// static texture has no row because it leads to a retry at half the size; a refused static view
// fails at once.
TEST_F(RenderTargetsTest, ShadowTextureFailuresAreStickyAndLeaveNothingHalfMade) {
  struct Row {
    NrhiObject kind;
    std::uint32_t index;
    const char* message;
  } rows[] = {
      {NrhiObject::kTexture, 0, "native-scene: shadow atlas creation failed"},
      {NrhiObject::kTextureView, 1, "native-scene: shadow atlas creation failed"},
      {NrhiObject::kTexture, 2, "native-scene: shadow atlas creation failed"},
      {NrhiObject::kTexture, 3, "native-scene: world-shadow map creation failed"},
      {NrhiObject::kTextureView, 3, "native-scene: world-shadow map creation failed"},
      {NrhiObject::kTextureView, 4, "native-scene: static sun-shadow map creation failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.kind) << " #" << row.index);
    ResetRendererState();
    RecordingNrhiDevice device;
    device.FailCreation(row.kind, row.index);
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureShadowResources(ContextOn(device, 64, 720)));
    EXPECT_TRUE(HasSceneFailure());
    EXPECT_EQ(log.Count(err, row.message, "core"), 1);

    // Once the flag is cleared the next frame makes the whole set.
    ResetSceneFailure();
    // FailCreation refuses one creation by its index. The second call continues the count past
    // that index, so on the same device the refusal does not repeat.
    ASSERT_TRUE(EnsureShadowResources(ContextOn(device, 64, 720)));
    const ShadowTargets& shadow = GpuState().shadow_targets;
    for (const void* made : {static_cast<const void*>(shadow.atlas_raw_view),
                             static_cast<const void*>(shadow.atlas_scratch_view),
                             static_cast<const void*>(shadow.atlas_blurred_view),
                             static_cast<const void*>(shadow.world_map_view),
                             static_cast<const void*>(shadow.static_map_view)}) {
      EXPECT_NE(made, nullptr);
    }
    // Every texture made is either held or was destroyed.
    EXPECT_EQ(device.CallCount("CreateTexture") - (row.kind == NrhiObject::kTexture) -
                  device.CallCount("DestroyTexture"),
              5u);
  }
}

TEST_F(RenderTargetsTest, UploadRingsAreMadeOnceAndKeptAcrossAFailure) {
  // Buffers are made in the order constant, vertex, overlay, so index 1 refuses the vertex ring
  // after the constant ring is complete.
  device_.FailCreation(NrhiObject::kBuffer, 1);
  EXPECT_FALSE(EnsureUploadRings(Context()));
  EXPECT_TRUE(HasSceneFailure());
  // Remembered so that the second call can be shown to keep this very buffer and not make another.
  nrhi::Buffer* constant = GpuState().constant_ring.buffer;
  ASSERT_NE(constant, nullptr);
  EXPECT_NE(GpuState().constant_ring.mapped, nullptr);
  EXPECT_EQ(GpuState().vertex_ring.buffer, nullptr);

  ResetSceneFailure();
  ASSERT_TRUE(EnsureUploadRings(Context()));
  EXPECT_EQ(GpuState().constant_ring.buffer, constant);
  for (const UploadRing* ring :
       {&GpuState().constant_ring, &GpuState().vertex_ring, &GpuState().overlay_ring}) {
    EXPECT_NE(ring->mapped, nullptr);
  }
  // The four are the constant ring, the refused vertex ring, the vertex ring made on the second
  // call and the overlay ring. A fifth would mean that the constant ring had been made again.
  ASSERT_EQ(device_.buffer_descs().size(), 4u);  // the refused one included
  for (const nrhi::BufferDesc& desc : device_.buffer_descs()) {
    // Each ring is 8 MiB.
    EXPECT_EQ(desc.size, 0x800000u);
    EXPECT_EQ(desc.memory, nrhi::MemoryKind::kUpload);
  }
  device_.ClearRecords();
  ASSERT_TRUE(EnsureUploadRings(Context()));
  EXPECT_TRUE(device_.calls().empty());
}

// Both fallbacks are one texel in size, but each goes through a staging buffer, copies and a
// transition like a real texture. The test follows these steps in the recorded commands and then
// checks that a second call records nothing.
TEST_F(RenderTargetsTest, FallbackTexturesRecordTheirUploadsOnce) {
  ASSERT_TRUE(EnsureFallbackTextures(Context()));
  ASSERT_TRUE(GpuState().white_texture_ready && GpuState().neutral_cube_ready);
  const std::vector<nrhi::TextureDesc>& textures = device_.texture_descs();
  ASSERT_EQ(textures.size(), 2u);
  EXPECT_EQ(textures[0].kind, nrhi::TextureDesc::kKind2D);
  EXPECT_EQ(textures[1].kind, nrhi::TextureDesc::kKindCube);
  for (const nrhi::TextureDesc& desc : textures) {
    EXPECT_EQ(desc.width * desc.height, 1u);
    EXPECT_EQ(desc.format, nrhi::Format::RGBA8_UNORM);
    EXPECT_EQ(desc.initial_state, nrhi::ResourceState::kCopyDest);
  }
  ASSERT_EQ(device_.view_descs().size(), 2u);
  EXPECT_EQ(device_.view_descs()[0].desc.kind, nrhi::TextureViewDesc::kKind2D);
  EXPECT_EQ(device_.view_descs()[1].desc.kind, nrhi::TextureViewDesc::kKindCube);

  // White from offset 0; cube face f from 512 f into layer f; rows of 256.
  const std::vector<qel::test::NrhiCommand> copies = device_.cmd().Of("CopyBufferToTexture");
  // One copy for the white texture and one for each of the six cube faces.
  ASSERT_EQ(copies.size(), 7u);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t face = i == 0 ? 0 : i - 1;
    // Copy 3, for example, is face 2: it writes layer 2 from offset 1024. A row of 256 bytes and
    // faces 512 bytes apart are far more than one four-byte texel needs, but D3D12 requires a row
    // pitch that is a multiple of 256 and offsets that are multiples of 512.
    const std::vector<std::uint64_t> args = {0, face, 512 * face, 256, 1, 1, 1};
    EXPECT_EQ(copies[i].args, args);
    const TextureEntry& entry = i == 0 ? GpuState().white_texture : GpuState().neutral_cube;
    EXPECT_EQ(copies[i].objects[0], entry.texture);
    // The staging bytes, and the staging buffer destroyed after its copies.
    auto* staging = static_cast<nrhi::Buffer*>(const_cast<void*>(copies[i].objects[1]));
    std::uint32_t texel = 0;
    // The mapped memory is plain bytes, so the texel is copied out and not read through a cast
    // pointer. Its four bytes are equal in both textures, so the byte order does not matter.
    std::memcpy(&texel, static_cast<std::uint8_t*>(device_.MapBuffer(staging)) + 512 * face, 4);
    EXPECT_EQ(texel, i == 0 ? 0xFFFFFFFFu : 0x80808080u);
    EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), staging),
              device_.destroyed().end());
  }
  const std::vector<qel::test::NrhiCommand> transitions = device_.cmd().Of("TransitionTexture");
  // One transition per texture: the cube's six faces change state together, after which both
  // textures can be sampled by pixel shaders.
  ASSERT_EQ(transitions.size(), 2u);
  for (const qel::test::NrhiCommand& transition : transitions) {
    const std::vector<std::uint64_t> states = {
        static_cast<std::uint64_t>(nrhi::ResourceState::kCopyDest),
        static_cast<std::uint64_t>(nrhi::ResourceState::kPixelShaderRead)};
    EXPECT_EQ(transition.args, states);
  }
  // The white texture needs a single row of 256 bytes; the cube needs six faces of 512, which is
  // 3072.
  EXPECT_EQ(device_.buffer_descs()[0].size, 256u);
  EXPECT_EQ(device_.buffer_descs()[1].size, 3072u);

  device_.ClearRecords();
  device_.cmd().Clear();
  ASSERT_TRUE(EnsureFallbackTextures(Context()));
  EXPECT_TRUE(device_.calls().empty());
  EXPECT_TRUE(device_.cmd().commands().empty());
}

TEST_F(RenderTargetsTest, AFallbackFailureIsStickyAndKeepsNoTexture) {
  struct Row {
    NrhiObject kind;
    std::uint32_t index;
    // The white texture is finished before the cube is begun. A refusal with index 1 hits the cube
    // and leaves the white texture ready, while index 0 stops the step before either is ready.
    bool white_ready;
  } rows[] = {
      {NrhiObject::kTexture, 0, false},     {NrhiObject::kBuffer, 0, false},
      {NrhiObject::kTextureView, 0, false}, {NrhiObject::kTexture, 1, true},
      {NrhiObject::kBuffer, 1, true},       {NrhiObject::kTextureView, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.kind) << " #" << row.index);
    ResetRendererState();
    RecordingNrhiDevice device;
    device.FailCreation(row.kind, row.index);
    qel::test::LogCapture log;
    EXPECT_FALSE(EnsureFallbackTextures(ContextOn(device, 8, 8)));
    EXPECT_TRUE(HasSceneFailure());
    // A failure here sets the scene failure flag but logs no error, unlike the failures of the
    // shadow textures.
    EXPECT_EQ(log.Count(err, "native-scene"), 0);
    EXPECT_EQ(GpuState().white_texture_ready, row.white_ready);
    EXPECT_FALSE(GpuState().neutral_cube_ready);
    // Created minus refused minus destroyed leaves what is still held: the white texture in the
    // rows that refuse a part of the cube, nothing in the others.
    EXPECT_EQ(device.CallCount("CreateTexture") - (row.kind == NrhiObject::kTexture) -
                  device.CallCount("DestroyTexture"),
              row.white_ready ? 1u : 0u);
  }
}

// The rows run in order on one state without a reset, so each count depends on the row before it
// and reordering them breaks the test. A change of size, sample count, HDR mode or output format
// remakes the set: always the depth target, a multisampled colour target from two samples up, and
// a plane when HDR is on. That is 3 for HDR at four samples and 1 for classic at one sample. The
// second row repeats the first and makes nothing.
TEST_F(RenderTargetsTest, OutputTargetsFollowTheirKey) {
  struct Row {
    std::uint32_t width, height, samples;
    bool hdr;
    nrhi::Format output;
    std::uint32_t textures_made;
  } rows[] = {
      {1280, 720, 4, true, nrhi::Format::RGB10A2_UNORM, 3},
      {1280, 720, 4, true, nrhi::Format::RGB10A2_UNORM, 0},
      {1920, 1080, 4, true, nrhi::Format::RGB10A2_UNORM, 3},
      {1920, 1080, 1, true, nrhi::Format::RGB10A2_UNORM, 2},
      {1920, 1080, 1, false, nrhi::Format::RGB10A2_UNORM, 1},
      {1920, 1080, 2, false, nrhi::Format::RGB10A2_UNORM, 2},
      // The multisampled target is in the output format.
      {1920, 1080, 2, false, nrhi::Format::RGBA8_UNORM, 2},
  };
  // Only the target step runs in this test, so the format, the HDR mode and the sample count it
  // reads are put into the state by hand.
  GpuState().hdr_format = static_cast<std::uint32_t>(nrhi::Format::RGBA16_FLOAT);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.width << "x" << row.height << " x" << row.samples << (row.hdr ? " HDR" : "")
                 << " format " << static_cast<int>(row.output));
    GpuState().hdr_mode = row.hdr;
    GpuState().msaa_samples = row.samples;
    OutputTargets& targets = GpuState().output_targets;
    // The post passes' views of the old depth target.
    std::vector<const void*> post_views;
    // There is no old depth target on the first row, and on the row that makes nothing the targets
    // stay, so views are only planted when a rebuild is due.
    if (targets.depth && row.textures_made > 0) {
      for (nrhi::TextureView*& view : targets.post_depth_views) {
        view = device_.CreateTextureView(targets.depth, nrhi::TextureViewDesc{});
        post_views.push_back(view);
      }
    }
    const void* old_depth = targets.depth;
    // Cleared after the views are planted, so that the records hold nothing but the calls of the
    // step under test.
    device_.ClearRecords();
    ASSERT_TRUE(EnsureOutputSizedTargets(ContextOn(device_, row.width, row.height, row.output)));
    const std::vector<nrhi::TextureDesc>& made = device_.texture_descs();
    ASSERT_EQ(made.size(), row.textures_made);
    if (row.textures_made == 0) {
      EXPECT_TRUE(device_.calls().empty());
      continue;
    }
    if (old_depth) {
      post_views.push_back(old_depth);
      // The three views have to be destroyed before the depth target they look at, and the depth
      // target comes next, ahead of the other old targets. That makes the first four entries
      // predictable.
      const std::vector<const void*> first(device_.destroyed().begin(),
                                           device_.destroyed().begin() + 4);
      EXPECT_EQ(first, post_views);
    }
    // The step only clears these pointers and does not make new views; one left in place would
    // refer to the destroyed depth target.
    for (nrhi::TextureView* view : targets.post_depth_views) EXPECT_EQ(view, nullptr);

    EXPECT_EQ(made[0].format, nrhi::Format::D32_FLOAT);
    EXPECT_EQ(made[0].width, row.width);
    EXPECT_EQ(made[0].height, row.height);
    EXPECT_EQ(made[0].sample_count, row.samples);
    EXPECT_EQ(made[0].usage, nrhi::TextureDesc::kUsageDepthStencil);
    EXPECT_EQ(made[0].initial_state, nrhi::ResourceState::kDepthWrite);
    EXPECT_EQ(made[0].clear_depth, 1.0f);
    // Walks the creations in their order of depth, multisampled colour, HDR plane. The optional
    // ones take an index only when made, so the plane is at 2 with four samples and at 1 with one
    // sample.
    std::size_t next = 1;
    EXPECT_EQ(targets.msaa_color != nullptr, row.samples >= 2);
    if (row.samples >= 2) {
      const nrhi::TextureDesc& color = made[next++];
      // In HDR mode the colour target has the HDR format; in classic mode it has the format of the
      // output. The last row changes nothing but that output format and still has to rebuild.
      EXPECT_EQ(color.format, row.hdr ? nrhi::Format::RGBA16_FLOAT : row.output);
      EXPECT_EQ(color.sample_count, row.samples);
      EXPECT_EQ(color.usage, kRenderTarget);
      const float clear[4] = {0.25f, 0.35f, 0.55f, 1.0f};
      for (int c = 0; c < 4; ++c) EXPECT_EQ(color.clear_color[c], clear[c]);
      // The view is looked up by its texture, so the check does not depend on the order in which
      // views are made.
      const auto view_of_color =
          std::find_if(device_.view_descs().begin(), device_.view_descs().end(),
                       [&](const qel::test::RecordedViewDesc& view) {
                         return view.texture == targets.msaa_color;
                       });
      ASSERT_NE(view_of_color, device_.view_descs().end());
      const nrhi::TextureViewDesc& view = view_of_color->desc;
      // A view of a multisampled texture must be of the multisample kind; a plain 2D view does not
      // fit it.
      EXPECT_EQ(view.kind, nrhi::TextureViewDesc::kKind2DMultisample);
      EXPECT_EQ(view.mip_count, nrhi::TextureViewDesc::kAllMips);
      EXPECT_TRUE(targets.msaa_color_valid);
    }
    EXPECT_EQ(GpuState().hdr_plane != nullptr, row.hdr);
    EXPECT_EQ(GpuState().hdr_plane_view != nullptr, row.hdr);
    if (row.hdr) {
      const nrhi::TextureDesc& plane = made[next++];
      EXPECT_EQ(plane.format, nrhi::Format::RGBA16_FLOAT);
      // The plane has one sample even when the scene is multisampled.
      EXPECT_EQ(plane.sample_count, 1u);
      EXPECT_EQ(plane.width, row.width);
    }
  }
}

// Family builders that always succeed and note the HDR mode they saw.
std::vector<bool> family_hdr;
bool NoteFamily(const NativeGuestOutputRenderContext&) {
  family_hdr.push_back(GpuState().hdr_mode);
  return true;
}
bool HdrPipelineBuilt(const NativeGuestOutputRenderContext&) { return true; }
const PipelineSteps kRealTargetSteps = {
    {NoteFamily, NoteFamily, NoteFamily, NoteFamily, NoteFamily, NoteFamily, NoteFamily},
    EnsureUploadRings,
    EnsureShadowResources,
    EnsureBlurOutlineTargets,
    EnsureFallbackTextures,
    EnsureOutputSizedTargets,
    HdrPipelineBuilt,
};

// A refused HDR target costs one frame: EnsurePipeline returns false without setting the sticky
// failure, and the next call builds the classic path. In classic mode there is nothing left to
// fall back to, so the same refusal is sticky.
TEST_F(RenderTargetsTest, AnHdrTargetFailureLatchesTheClassicPathForTheNextFrame) {
  // With shadows off the frame makes the white texture (0), the grey cube
  // (1), the depth (2), then the multisampled colour and the HDR plane.
  struct Row {
    bool hdr;
    const char* msaa;
    // At four samples creation 3 is the multisampled colour and 4 the HDR plane. At one sample
    // there is no multisampled colour, so the plane moves to 3.
    std::uint32_t refused;
    const char* warning;  // null: the sticky failure of the classic path
  } rows[] = {
      {true, "4", 3,
       "native-scene: HDR MSAA color target creation failed, falling back to the classic "
       "tonemap path"},
      {true, "4", 4,
       "native-scene: HDR scene plane creation failed, falling back to the classic tonemap path"},
      {true, "1", 3,
       "native-scene: HDR scene plane creation failed, falling back to the classic tonemap path"},
      {false, "4", 3, nullptr},
  };
  // With shadows on, the atlas and the maps would be created too and would shift the indexes in
  // the table.
  ScopedSetting shadows("sorvane_native_render_scene_shadows", "false");
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.hdr ? "HDR" : "classic") << " x" << row.msaa
                                    << " refusing #" << row.refused);
    ResetRendererState();
    SetPipelineStepsForTesting(&kRealTargetSteps);
    family_hdr.clear();
    RecordingNrhiDevice device;
    device.FailCreation(NrhiObject::kTexture, row.refused);
    ScopedSetting hdr("sorvane_native_render_scene_hdr", row.hdr ? "true" : "false");
    ScopedSetting msaa("sorvane_native_render_scene_msaa", row.msaa);
    qel::test::LogCapture log;
    const NativeGuestOutputRenderContext context = ContextOn(device, 1280, 720);
    EXPECT_FALSE(EnsurePipeline(context));
    // Each of the seven builders ran once, in the mode of the setting, before the target was
    // refused.
    EXPECT_EQ(family_hdr, std::vector<bool>(7, row.hdr));
    if (!row.warning) {
      EXPECT_TRUE(HasSceneFailure());
      EXPECT_EQ(log.Count(warn, "native-scene"), 0);
      continue;
    }
    EXPECT_FALSE(HasSceneFailure());
    // This latch, and not the scene failure flag, carries the fallback over to the next frame.
    EXPECT_TRUE(GpuState().hdr_post_failed);
    EXPECT_EQ(log.Count(warn, row.warning, "core"), 1);

    // The next frame rebuilds every family and the targets on the classic key.
    family_hdr.clear();
    device.ClearRecords();
    ASSERT_TRUE(EnsurePipeline(context));
    // The setting still asks for HDR, yet the builders now see classic mode, so the latch wins
    // over the setting. The entries also show that pipelines built for the HDR mode are not
    // reused.
    EXPECT_EQ(family_hdr, std::vector<bool>(7, false));
    const std::string samples = std::string(row.msaa);
    EXPECT_EQ(
        log.Count(info, "native-scene: pipelines created (MSAA x" + samples + ", classic)", "core"),
        1);
    EXPECT_FALSE(GpuState().output_targets.hdr);
    EXPECT_EQ(GpuState().hdr_plane, nullptr);
    ASSERT_FALSE(device.texture_descs().empty());
    // The fallback textures survive from the failed frame, so the depth target is the first
    // creation now.
    EXPECT_EQ(device.texture_descs()[0].format, nrhi::Format::D32_FLOAT);
    if (samples != "1") {
      ASSERT_EQ(device.texture_descs().size(), 2u);
      // The classic multisampled target takes the output's format, which is the default of
      // ContextOn.
      EXPECT_EQ(device.texture_descs()[1].format, nrhi::Format::RGB10A2_UNORM);
    } else {
      EXPECT_EQ(device.texture_descs().size(), 1u);
    }
  }
}

// The menu pair is half the output, rounded down and at least 1: 3x5 gives 1x2, and 1x1 stays 1x1.
// 1281x721 gives the same 640x360 as the row before it, so that pair is kept and only the outline
// mask, which has the full output size, is remade. The rows share one state and depend on their
// order.
TEST_F(RenderTargetsTest, BlurAndOutlineTargetsFollowTheOutputAndTheirPipelines) {
  struct Row {
    std::uint32_t width, height, menu_width, menu_height;
    bool menu_made;
  } rows[] = {{1, 1, 1, 1, true},
              {3, 5, 1, 2, true},
              {1280, 720, 640, 360, true},
              {1281, 721, 640, 360, false}};
  // Each group of intermediates is only made while its pipelines exist, so all four are provided
  // first.
  GpuState().pso_blur = MakePipeline(device_);
  GpuState().pso_menu_gauss = MakePipeline(device_);
  GpuState().pso_outline_mask = MakePipeline(device_);
  GpuState().pso_outline_edge = MakePipeline(device_);
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    device_.ClearRecords();
    EXPECT_TRUE(EnsureBlurOutlineTargets(ContextOn(device_, row.width, row.height)));
    const BlurOutlineTargets& blur = GpuState().blur_outline;
    // A copy, because the popup pair is cut from its front on the first row. After that, indexes 0
    // and 1 are the menu pair in each row that makes one.
    std::vector<nrhi::TextureDesc> made = device_.texture_descs();
    // The popup pair is made once, at the blur's own size.
    if (first) {
      // The popup pair, the menu pair and the outline mask.
      ASSERT_EQ(made.size(), 5u);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(made[i].width, 1152u);
        EXPECT_EQ(made[i].height, 640u);
        EXPECT_EQ(made[i].format, nrhi::Format::RGB10A2_UNORM);
        EXPECT_EQ(made[i].usage, i == 0 ? kRenderTarget | kCopySource : kRenderTarget);
      }
      made.erase(made.begin(), made.begin() + 2);
      first = false;
    }
    ASSERT_EQ(made.size(), row.menu_made ? 3u : 1u);
    if (row.menu_made) {
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(made[i].width, row.menu_width);
        EXPECT_EQ(made[i].height, row.menu_height);
        EXPECT_EQ(made[i].usage, kRenderTarget);
      }
    }
    EXPECT_EQ(blur.menu[1]->GetWidth(), row.menu_width);
    EXPECT_EQ(blur.menu[1]->GetHeight(), row.menu_height);
    // The mask is made last, after both blur pairs.
    EXPECT_EQ(made.back().format, nrhi::Format::R8_UNORM);
    EXPECT_EQ(made.back().width, row.width);
    EXPECT_EQ(made.back().height, row.height);
    EXPECT_NE(blur.menu_views[1], nullptr);
    EXPECT_TRUE(blur.outline_mask_valid);
  }
  device_.ClearRecords();
  EXPECT_TRUE(EnsureBlurOutlineTargets(ContextOn(device_, 1281, 721)));
  EXPECT_TRUE(device_.texture_descs().empty());

  // A new output format remakes both blur pairs in it; the mask keeps R8.
  EXPECT_TRUE(EnsureBlurOutlineTargets(ContextOn(device_, 1281, 721, nrhi::Format::RGBA8_UNORM)));
  // Two popup and two menu targets. Size and mask format are unchanged, so the mask is not made
  // again.
  ASSERT_EQ(device_.texture_descs().size(), 4u);
  for (const nrhi::TextureDesc& desc : device_.texture_descs()) {
    EXPECT_EQ(desc.format, nrhi::Format::RGBA8_UNORM);
  }
  EXPECT_EQ(device_.texture_descs()[0].width, 1152u);
  EXPECT_EQ(device_.texture_descs()[2].width, 640u);

  // Without their pipelines the intermediates go.
  device_.DestroyPipeline(GpuState().pso_blur);
  device_.DestroyPipeline(GpuState().pso_outline_edge);
  // The step goes by these pointers, so destroying the pipelines is not enough; they have to be
  // null for it to see that the effects are gone.
  GpuState().pso_blur = GpuState().pso_outline_edge = nullptr;
  EXPECT_TRUE(EnsureBlurOutlineTargets(ContextOn(device_, 1281, 721)));
  EXPECT_EQ(GpuState().blur_outline.popup[0], nullptr);
  // The mask goes although its own pipeline is still set: losing the edge pipeline alone is
  // enough. The menu blur keeps its pipeline and so still has its pair, as the last check shows.
  EXPECT_EQ(GpuState().blur_outline.outline_mask, nullptr);
  EXPECT_FALSE(GpuState().blur_outline.outline_mask_valid);
  EXPECT_NE(GpuState().blur_outline.menu[0], nullptr);
}

// These effects are optional, so a refusal must not stop the scene: the step returns true, sets no
// failure flag, destroys the pipeline of the affected effect and clears its pointer. With that
// pointer null the effect is off, and the other two keep their pipelines and targets.
TEST_F(RenderTargetsTest, ABlurOrOutlineTargetFailureDropsOnlyItsEffect) {
  // Textures: popup pair 0 and 1, menu pair 2 and 3, outline mask 4.
  struct Row {
    NrhiObject kind;
    std::uint32_t index;
    const char* message;
    // Also the index into the `pipelines` and `now` arrays below, which use the same order.
    int dropped;  // 0 popup blur, 1 menu blur, 2 outline edge
  } rows[] = {
      {NrhiObject::kTexture, 0, "native-scene: blur intermediate creation failed; blur disabled",
       0},
      {NrhiObject::kTextureView, 1,
       "native-scene: blur intermediate creation failed; blur disabled", 0},
      {NrhiObject::kTexture, 3,
       "native-scene: menu blur intermediate creation failed; menu blur disabled", 1},
      {NrhiObject::kTexture, 4, "native-scene: outline mask creation failed; outline disabled", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    ResetRendererState();
    RecordingNrhiDevice device;
    nrhi::Pipeline* pipelines[3] = {};
    for (nrhi::Pipeline*& pipeline : pipelines) pipeline = MakePipeline(device);
    GpuState().pso_blur = pipelines[0];
    GpuState().pso_menu_gauss = pipelines[1];
    GpuState().pso_outline_edge = pipelines[2];
    // Kept out of the array, because the mask pipeline survives in each row; when the outline
    // fails, only the edge pipeline is destroyed.
    GpuState().pso_outline_mask = MakePipeline(device);
    device.FailCreation(row.kind, row.index);
    qel::test::LogCapture log;
    EXPECT_TRUE(EnsureBlurOutlineTargets(ContextOn(device, 640, 360)));
    EXPECT_FALSE(HasSceneFailure());
    EXPECT_EQ(log.Count(err, row.message, "core"), 1);
    nrhi::Pipeline* const now[3] = {GpuState().pso_blur, GpuState().pso_menu_gauss,
                                    GpuState().pso_outline_edge};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(now[i], i == row.dropped ? nullptr : pipelines[i]);
    EXPECT_EQ(device.CallCount("DestroyPipeline"), 1u);
    ASSERT_FALSE(device.destroyed().empty());
    // The pipeline is destroyed last, after whatever targets the failed step had already made.
    EXPECT_EQ(device.destroyed().back(), pipelines[row.dropped]);
    const BlurOutlineTargets& blur = GpuState().blur_outline;
    EXPECT_EQ(blur.popup[0] != nullptr && blur.popup[1] != nullptr, row.dropped != 0);
    EXPECT_EQ(blur.menu[0] != nullptr && blur.menu[1] != nullptr, row.dropped != 1);
    EXPECT_EQ(blur.outline_mask != nullptr, row.dropped != 2);
    // What the failed step made is destroyed.
    EXPECT_EQ(device.CallCount("CreateTexture") - (row.kind == NrhiObject::kTexture) -
                  device.CallCount("DestroyTexture"),
              row.dropped == 2 ? 4u : 3u);
  }
}

// --- On both native devices.

using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// Runs the same steps on real devices, once per backend. The D3D12 run goes through vkd3d, which
// is built on Vulkan, so both need the Vulkan test environment of the base class.
class RenderTargetsDeviceTest : public qel::test::VulkanTest,
                                public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetRendererState();
    shader_table::Install(&TargetsShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // `device_` for null.
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // The handles live in the global state and the device in the harness. They have to be released
    // while both are intact: before the harness goes, and before the reset forgets the pointers.
    if (device_) ReleaseTargets(*device_);
    harness_.reset();
    ResetRendererState();
    VulkanTest::TearDown();
  }

  // Every object goes back through its Destroy call before the device goes.
  static void ReleaseTargets(nrhi::Device& device) {
    for (UploadRing* ring :
         {&GpuState().constant_ring, &GpuState().vertex_ring, &GpuState().overlay_ring}) {
      if (ring->buffer) device.DestroyBuffer(ring->buffer);
    }
    ShadowTargets& shadow = GpuState().shadow_targets;
    OutputTargets& output = GpuState().output_targets;
    // Views go before the textures they look at. The lists hold what the tests of this fixture
    // make, and a test makes only some of it, hence the null checks; a new test that makes other
    // targets has to add them here.
    for (nrhi::TextureView* view :
         {shadow.atlas_raw_view, shadow.atlas_scratch_view, shadow.atlas_blurred_view,
          shadow.world_map_view, shadow.static_map_view, GpuState().white_texture.view,
          GpuState().neutral_cube.view, output.msaa_color_view, GpuState().hdr_plane_view}) {
      if (view) device.DestroyTextureView(view);
    }
    for (nrhi::Texture* texture :
         {shadow.atlas_raw, shadow.atlas_scratch, shadow.atlas_blurred, shadow.world_map,
          shadow.static_map, GpuState().white_texture.texture, GpuState().neutral_cube.texture,
          output.depth, output.msaa_color, GpuState().hdr_plane}) {
      if (texture) device.DestroyTexture(texture);
    }
    if (shadow.frame_constants) device.DestroyBuffer(shadow.frame_constants);
  }

  // Compiles both stages from the test's shader table and returns null if either one fails. The
  // vertex shader is the same for each pipeline; `entry` picks the pixel shader.
  nrhi::Pipeline* Pipeline(nrhi::BindingLayout* layout, const char* entry) {
    const auto shader = [&](std::uint32_t stage, const char* file, const char* name) {
      return device_->CreateShader(MakeShaderDesc(TargetsShaderTable(), stage, file,
                                                  FindShaderText(TargetsShaderTable(), file), name,
                                                  nullptr, ""));
    };
    nrhi::Shader* vertex = shader(nrhi::ShaderDesc::kStageVertex, "fill.hlsl", "vs_main");
    nrhi::Shader* pixel = shader(nrhi::ShaderDesc::kStagePixel, "fallbacks.hlsl", entry);
    EXPECT_NE(vertex, nullptr);
    EXPECT_NE(pixel, nullptr);
    if (!vertex || !pixel) return nullptr;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    // Must match the format of the targets that the pipeline draws to, which the test creates as
    // RGBA8.
    desc.color_format = nrhi::Format::RGBA8_UNORM;
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
    // The shaders are needed only while the pipeline is being created, so they are released right
    // after it.
    device_->DestroyShader(vertex);
    device_->DestroyShader(pixel);
    EXPECT_NE(pipeline, nullptr);
    return pipeline;
  }

  // Draws three vertices over the whole target without binding a vertex buffer, so the positions
  // have to come from the vertex shader. The viewport and the scissor follow the target, because
  // the two targets in use differ in size.
  static void Draw(nrhi::Cmd* cmd, nrhi::Texture* target) {
    cmd->SetRenderTargets(target, nullptr);
    nrhi::Viewport viewport;
    viewport.width = static_cast<float>(target->GetWidth());
    viewport.height = static_cast<float>(target->GetHeight());
    cmd->SetViewport(viewport);
    nrhi::ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(target->GetWidth());
    scissor.bottom = static_cast<std::int32_t>(target->GetHeight());
    cmd->SetScissor(scissor);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->Draw(3, 0);
  }

  // A member and not a local, so it is already capturing when SetUp creates the device.
  qel::test::LogCapture log_;
  std::unique_ptr<NativeFrameHarness> harness_;
  // Borrowed from `harness_`, which owns the device; it must not be used once the harness has been
  // reset.
  nrhi::Device* device_ = nullptr;
};

// Checks by sampling what the recording device can only show as commands: the staged texels reach
// the white texture and all six faces of the cube, and the views and the transition let a shader
// read them.
TEST_P(RenderTargetsDeviceTest, TheFallbacksReadBackWhiteAndGreyOnEveryFace) {
  constexpr std::uint32_t kParamDiffuse = 1;      // t0
  constexpr std::uint32_t kParamEnvironment = 7;  // t6, t7
  nrhi::BindingLayout* layout = device_->CreateBindingLayout(SceneBindingLayoutDesc());
  ASSERT_NE(layout, nullptr);
  nrhi::Pipeline* white = Pipeline(layout, "ps_white");
  nrhi::Pipeline* cube = Pipeline(layout, "ps_cube");
  ASSERT_TRUE(white && cube);
  nrhi::Texture* white_target = harness_->CreateTarget(2, 2, nrhi::Format::RGBA8_UNORM);
  // One texel for each cube face, side by side.
  nrhi::Texture* cube_target = harness_->CreateTarget(6, 1, nrhi::Format::RGBA8_UNORM);
  ASSERT_TRUE(white_target && cube_target);

  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(8, 8);
  ASSERT_NE(context, nullptr);
  // Has to run inside the frame and before the draws, since it records the uploads into the
  // frame's command list and the draws sample the result.
  ASSERT_TRUE(EnsureFallbackTextures(*context));
  nrhi::Cmd* cmd = context->cmd;
  cmd->SetBindingLayout(layout);
  cmd->SetPipeline(white);
  cmd->SetTextureView(kParamDiffuse, GpuState().white_texture.view);
  Draw(cmd, white_target);
  cmd->SetPipeline(cube);
  // The call fills t6 and t7 together, so the second slot needs a texture as well and gets the
  // white one. Reading the wrong slot would show as white where grey is expected.
  cmd->SetTextureViewPair(kParamEnvironment, GpuState().neutral_cube.view,
                          GpuState().white_texture.view);
  Draw(cmd, cube_target);
  // The results come back in the order of the list, each target being handed over in the state the
  // draws left it in.
  const std::vector<std::vector<std::uint8_t>> texels =
      harness_->EndFrame({{white_target, nrhi::ResourceState::kRenderTarget},
                          {cube_target, nrhi::ResourceState::kRenderTarget}});
  ASSERT_EQ(texels.size(), 2u);
  // Four bytes per texel without row padding: 16 bytes for the 2x2 target and 24 for the 6x1
  // target.
  ASSERT_EQ(texels[0].size(), 2u * 2 * 4);
  ASSERT_EQ(texels[1].size(), 6u * 4);
  for (std::size_t i = 0; i < texels[0].size(); i += 4) {
    std::uint32_t texel;
    std::memcpy(&texel, &texels[0][i], 4);
    EXPECT_EQ(texel, 0xFFFFFFFFu) << "white texel " << i / 4;
  }
  for (std::size_t face = 0; face < 6; ++face) {
    std::uint32_t texel;
    std::memcpy(&texel, &texels[1][4 * face], 4);
    EXPECT_EQ(texel, 0x80808080u) << "face " << face;
  }
  // Released only after EndFrame, because the frame's commands still refer to the targets and
  // pipelines until then.
  device_->DestroyTexture(white_target);
  device_->DestroyTexture(cube_target);
  device_->DestroyPipeline(white);
  device_->DestroyPipeline(cube);
}

TEST_P(RenderTargetsDeviceTest, TheLargestStaticSizeGivesThreeTilesWithinTheLimit) {
  ScopedSetting size("sorvane_native_render_scene_shadow_static_size", "8192");
  const NativeGuestOutputRenderContext* context = harness_->BeginFrame(64, 64);
  ASSERT_NE(context, nullptr);
  // The frame's other targets on the device too, multisampled HDR.
  GpuState().hdr_mode = true;
  // Four samples are only asked for; the device may support fewer in this format. The check on the
  // multisampled target below therefore goes by the count that was granted.
  GpuState().msaa_samples = device_->GetSupportedSampleCount(nrhi::Format::RGBA16_FLOAT, 4);
  ASSERT_TRUE(EnsureUploadRings(*context));
  ASSERT_TRUE(EnsureShadowResources(*context));
  ASSERT_TRUE(EnsureOutputSizedTargets(*context));
  harness_->EndFrame();
  ASSERT_NE(GpuState().shadow_targets.static_map, nullptr);
  EXPECT_EQ(GpuState().shadow_targets.static_map->GetWidth(), 12288u);
  EXPECT_EQ(GpuState().shadow_targets.static_map->GetHeight(), 4096u);
  // No retry line means that the first attempt at 12288x4096 succeeded, so the size was not
  // reached by halving after a refusal.
  EXPECT_EQ(log_.Count("retrying at"), 0);
  EXPECT_EQ(log_.Count(info, "native-scene: static sun-shadow map created (12288x4096, 3 cascades)",
                       "core"),
            1);
  EXPECT_NE(GpuState().hdr_plane_view, nullptr);
  EXPECT_EQ(GpuState().output_targets.msaa_color != nullptr, GpuState().msaa_samples >= 2);
  EXPECT_FALSE(HasSceneFailure());
}

// Names the two runs after their backend instead of a bare index, so a failing test shows at once
// which device it ran on.
INSTANTIATE_TEST_SUITE_P(Backends, RenderTargetsDeviceTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene::test
