// The selection outline's mask and edge passes on the recording device:
// which items reach the mask, what a mask draw is given, what the caller
// gets back, and the mask's state changes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/scene/selection_outline.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;

// Key under which SetUp stores the one mesh of these tests; an item reaches that mesh through its
// own mesh field.
constexpr std::uint32_t kMesh = 0x8210'0000;
// Stored in both the mesh entry and the item. The mask draws an item when the two agree, so the
// tests change the item's copy to make its mesh count as stale.
constexpr std::uint64_t kFingerprint = 0x1234'5678'9abc'def0ull;

// The recording device keeps arguments as 64-bit words, so a float is compared by its bit pattern,
// widened with zeros. The match is exact: a result that differs in the last bit fails, and so
// would -0.0 against 0.0.
std::uint64_t Bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

class SelectionOutlineTest : public NativeFrameTest {
 protected:
  // Puts in place by hand what the two passes read from the shared GPU state: both pipelines, the
  // mask with its view and size, and one mesh. The pipelines are built from empty descriptions,
  // since the tests look at recorded commands and not at pixels.
  void SetUp() override {
    NativeFrameTest::SetUp();
    nrhi::GraphicsPipelineDesc pipeline;
    pipeline.binding_layout = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
    pipeline.vertex_shader = device_.CreateShader(nrhi::ShaderDesc{});
    pipeline.pixel_shader = device_.CreateShader(nrhi::ShaderDesc{});
    GpuState().pso_outline_mask = device_.CreateGraphicsPipeline(pipeline);
    GpuState().pso_outline_edge = device_.CreateGraphicsPipeline(pipeline);
    nrhi::TextureDesc mask;
    mask.width = 320;
    mask.height = 180;
    mask.format = nrhi::Format::R8_UNORM;
    BlurOutlineTargets& targets = GpuState().blur_outline;
    targets.outline_mask = device_.CreateTexture(mask);
    targets.outline_mask_view = device_.CreateTextureView(targets.outline_mask, {});
    targets.outline_mask_valid = true;
    // The mask pass is expected to take its own viewport and scissor from this size, 320 by 180,
    // and not from the caller's 1264 by 720.
    targets.outline_width = 320;
    targets.outline_height = 180;

    MeshEntry& mesh = GpuState().mesh_store[kMesh];
    nrhi::BufferDesc buffer;
    buffer.size = 4096;
    mesh.vertex_buffer = device_.CreateBuffer(buffer);
    mesh.index_buffer = device_.CreateBuffer(buffer);
    // The three numbers differ from each other because the test expects them back in this order as
    // the arguments of SetVertexBuffer; equal values would hide a swap.
    mesh.vertex_view = {mesh.vertex_buffer, 64, 1344, 56};
    mesh.index_view = {mesh.index_buffer, 32, 72};
    mesh.fingerprint = kFingerprint;

    color_ = device_.CreateTexture(nrhi::TextureDesc{});
    depth_ = device_.CreateTexture(nrhi::TextureDesc{});
    // The caller's area starts at 8 and ends at 8 + 1264 = 1272. The mask's own area starts at 0,
    // so a viewport or scissor that was not restored shows at once.
    viewport_.x = 8.0f;
    viewport_.width = 1264.0f;
    viewport_.height = 720.0f;
    scissor_ = {8, 0, 1272, 720};
    // Must stay last: the tests address commands by index, and index 0 has to be the first command
    // of the pass under test.
    device_.ClearRecords();
  }

  // An item that passes each condition of the mask pass; the tests then break one condition at a
  // time on a copy.
  static DrawItem SelectedItem() {
    DrawItem item;
    item.mesh = kMesh;
    item.fp = kFingerprint;
    item.selected = 1;
    // Indices 0, 5, 10 and 15 are the diagonal, so this is a scale by 2. The lines below put the
    // translation (10, -3, 0) in the last row and set the corner back to 1.
    for (int i = 0; i < 16; ++i) item.world[i] = (i % 5 == 0) ? 2.0f : 0.0f;
    item.world[12] = 10.0f;
    item.world[13] = -3.0f;
    item.world[15] = 1.0f;
    // A list, a strip and a quad list (skipped).
    item.draws = {{4, 0, 0, 36}, {6, 2, 6, 12}, {13, 0, 0, 8}};
    return item;
  }

  // Runs the mask pass with the caller's state of this fixture. In the tests the result is true
  // when at least one draw reached the mask and false when none did.
  bool Mask(const FrameScene& scene, bool keep_targets, bool depth_present) {
    return RenderSelectionMask(Context(), scene, viewport_, scissor_, keep_targets, color_, depth_,
                               depth_present);
  }

  // Names of all recorded commands in order. Comparing the whole list makes an extra, missing or
  // moved command fail, and it justifies the fixed indices used afterwards.
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const NrhiCommand& command : device_.cmd().commands()) ops.push_back(command.op);
    return ops;
  }

  nrhi::Texture* color_ = nullptr;
  nrhi::Texture* depth_ = nullptr;
  nrhi::Viewport viewport_;
  nrhi::ScissorRect scissor_;
};

// Each row takes away one condition and leaves the others met, so a failure points at that
// condition. The pass has to decide before it records anything: even the clear of the mask would
// break the empty command list.
TEST_F(SelectionOutlineTest, FramesWithNothingToOutlineRecordNothing) {
  struct Row {
    const char* name;
    const char* setting;
    std::uint8_t selected;
    std::uint8_t skinned;
    bool edge_pipeline;
  } rows[] = {
      {"nothing selected", "true", 0, 0, true},
      {"a selected character", "true", 1, 1, true},
      {"setting off", "false", 1, 0, true},
      {"no edge pipeline", "true", 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device_.ClearRecords();
    qel::test::ScopedSetting setting("sorvane_native_render_scene_selection_outline", row.setting);
    // The pipeline pointer lives in state shared by all rows, so it is saved here and put back at
    // the end of the loop body. Without that, a row added after the last one would run without an
    // edge pipeline.
    nrhi::Pipeline* const edge = GpuState().pso_outline_edge;
    if (!row.edge_pipeline) GpuState().pso_outline_edge = nullptr;
    FrameScene scene;
    scene.items.resize(3);
    scene.items[1] = SelectedItem();
    scene.items[1].selected = row.selected;
    scene.items[1].skinned = row.skinned;
    EXPECT_FALSE(Mask(scene, false, true));
    EXPECT_TRUE(device_.cmd().commands().empty());
    GpuState().pso_outline_edge = edge;
  }
}

// Three items are selected but one is drawn: the second carries another fingerprint than the
// stored mesh, and the third names a mesh that was never stored. The two DrawIndexed commands
// expected below are the list and the strip of the first item.
TEST_F(SelectionOutlineTest, SelectedItemsAreDrawnIntoTheMaskAndTheCallerGetsItsStateBack) {
  FrameScene scene;
  // Sixteen different values from 0.25 to 4, so a transposed matrix or a swapped factor changes
  // the product. All are multiples of a quarter and the world values are small integers, so the
  // sums are exact in float and can be compared by bits.
  for (int i = 0; i < 16; ++i) scene.view_proj[i] = static_cast<float>(i + 1) * 0.25f;
  scene.items.push_back(SelectedItem());
  DrawItem rebuilt = SelectedItem();
  rebuilt.fp = kFingerprint + 1;  // the mesh was decoded again since
  scene.items.push_back(rebuilt);
  DrawItem absent = SelectedItem();
  absent.mesh = kMesh + 0x100;
  scene.items.push_back(absent);

  ASSERT_TRUE(Mask(scene, false, false));
  // The first four commands prepare the mask, and the last four return viewport, scissor and
  // targets and make the mask readable. Between them, pipeline, constants and buffers are set once
  // for the item, and the topology is set before each of its two draws.
  const std::vector<std::string> expected_ops = {
      "ClearColor", "SetRenderTargets", "SetViewport", "SetScissor", "SetPipeline",
      "SetRootConstants", "SetVertexBuffer", "SetIndexBuffer", "SetPrimitiveTopology",
      "DrawIndexed", "SetPrimitiveTopology", "DrawIndexed", "SetViewport", "SetScissor",
      "SetRenderTargets", "TransitionTexture"};
  EXPECT_EQ(Ops(), expected_ops);
  const std::vector<NrhiCommand>& commands = device_.cmd().commands();
  const BlurOutlineTargets& targets = GpuState().blur_outline;
  EXPECT_EQ(commands[0].objects[0], targets.outline_mask);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(commands[0].args[c], Bits(0.0f));
  EXPECT_EQ(commands[1].objects, (std::vector<const void*>{targets.outline_mask, nullptr}));
  EXPECT_EQ(commands[2].args, (std::vector<std::uint64_t>{Bits(0), Bits(0), Bits(320), Bits(180),
                                                          Bits(0), Bits(1)}));
  EXPECT_EQ(commands[3].args, (std::vector<std::uint64_t>{0, 0, 320, 180}));
  EXPECT_EQ(commands[4].objects[0], GpuState().pso_outline_mask);

  // World, world x view_proj, tint (1, 0, 0, 1), the rest 0.
  const DrawItem& item = scene.items[0];
  const std::vector<std::uint64_t>& constants = commands[5].args;
  // Three words precede the data in the record, the second being the count, so constant n is found
  // at index 3 + n.
  ASSERT_EQ(constants.size(), 3u + 52u);
  EXPECT_EQ(constants[0], 0u);
  EXPECT_EQ(constants[1], 52u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(constants[3 + i], Bits(item.world[i])) << i;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      float sum = 0.0f;
      // Row vectors: world on the left, the translation in its last row. For row 3, column 0 the
      // sum is 10 x 0.25 - 3 x 1.25 + 0 x 2.25 + 1 x 3.25 = 2.
      for (int k = 0; k < 4; ++k) sum += item.world[row * 4 + k] * scene.view_proj[k * 4 + column];
      EXPECT_EQ(constants[3 + 16 + row * 4 + column], Bits(sum)) << row << "," << column;
    }
  }
  // Words 32 to 35 are the tint. Its red 1 is the channel that a one-channel R8 mask stores.
  for (int word = 32; word < 52; ++word) {
    EXPECT_EQ(constants[3 + word], Bits(word == 32 || word == 35 ? 1.0f : 0.0f)) << word;
  }

  const MeshEntry& mesh = GpuState().mesh_store[kMesh];
  EXPECT_EQ(commands[6].args, (std::vector<std::uint64_t>{64, 1344, 56}));
  EXPECT_EQ(commands[6].objects[0], mesh.vertex_buffer);
  EXPECT_EQ(commands[7].args, (std::vector<std::uint64_t>{32, 72}));
  EXPECT_EQ(commands[8].args[0], nrhi::Cmd::kTopologyTriangleList);
  EXPECT_EQ(commands[9].args, (std::vector<std::uint64_t>{36, 0, 0}));
  EXPECT_EQ(commands[10].args[0], nrhi::Cmd::kTopologyTriangleStrip);
  // The recorded order differs from the item's: the draw {6, 2, 6, 12} arrives as count 12, then
  // 6, then 2. The first draw has two zeros there and could not tell them apart, so this one
  // guards the order.
  EXPECT_EQ(commands[11].args, (std::vector<std::uint64_t>{12, 6, 2}));
  EXPECT_EQ(commands[12].args[0], Bits(8.0f));
  EXPECT_EQ(commands[13].args, (std::vector<std::uint64_t>{8, 0, 1272, 720}));
  // No depth-present flag: the depth target is not bound again.
  EXPECT_EQ(commands[14].objects, (std::vector<const void*>{color_, nullptr}));
  // The mask leaves the pass readable by a pixel shader, which is the state the edge pass expects
  // and from which it later returns the mask.
  EXPECT_EQ(commands[15].objects[0], targets.outline_mask);
  EXPECT_EQ(commands[15].args,
            (std::vector<std::uint64_t>{std::uint64_t(nrhi::ResourceState::kRenderTarget),
                                        std::uint64_t(nrhi::ResourceState::kPixelShaderRead)}));

  // With the depth flag the caller's depth comes back; keeping the targets
  // binds nothing of the caller's.
  device_.ClearRecords();
  ASSERT_TRUE(Mask(scene, false, true));
  EXPECT_EQ(device_.cmd().Of("SetRenderTargets").back().objects,
            (std::vector<const void*>{color_, depth_}));
  device_.ClearRecords();
  ASSERT_TRUE(Mask(scene, true, true));
  ASSERT_EQ(device_.cmd().Of("SetRenderTargets").size(), 1u);
  EXPECT_EQ(device_.cmd().Of("SetRenderTargets")[0].objects[0], targets.outline_mask);
  // The viewport is still set twice when the targets are kept, so the flag holds back the target
  // binding and not this.
  EXPECT_EQ(device_.cmd().Of("SetViewport").size(), 2u);
}

// The item is selected, so the pass begins, but its fingerprint no longer fits and nothing is
// drawn. The return transition belongs to the edge pass, so a mask moved to the readable state
// here would not be a render target when the next mask pass begins, unless an edge pass ran in
// between.
TEST_F(SelectionOutlineTest, AMaskWithoutDrawsStaysARenderTarget) {
  FrameScene scene;
  scene.items.push_back(SelectedItem());
  scene.items[0].fp ^= 1;
  EXPECT_FALSE(Mask(scene, false, true));
  EXPECT_TRUE(device_.cmd().Of("DrawIndexed").empty());
  EXPECT_TRUE(device_.cmd().Of("TransitionTexture").empty());
  // The caller's state is back all the same.
  EXPECT_EQ(device_.cmd().Of("SetRenderTargets").back().objects,
            (std::vector<const void*>{color_, depth_}));
}

// The barrier flush comes first because the mask pass records its transition without flushing, and
// the mask must be readable before the edge shader samples it. The closing transition is the exact
// reverse of the one that ends the mask pass.
TEST_F(SelectionOutlineTest, EdgesDrawTheMaskInTheOutlineColourAndHandItBack) {
  FrameScene scene;
  const float colour[4] = {0.1f, 0.6f, 0.9f, 1.0f};
  std::memcpy(scene.outline_color, colour, sizeof(colour));
  nrhi::Texture* target = device_.CreateTexture(nrhi::TextureDesc{});
  RenderSelectionEdges(Context(), scene, target, viewport_, scissor_);
  const std::vector<std::string> expected_ops = {
      "FlushBarriers", "SetRenderTargets", "SetViewport", "SetScissor", "SetPipeline",
      "SetRootConstants", "SetTextureView", "SetPrimitiveTopology", "Draw", "TransitionTexture"};
  EXPECT_EQ(Ops(), expected_ops);
  const std::vector<NrhiCommand>& commands = device_.cmd().commands();
  EXPECT_EQ(commands[1].objects, (std::vector<const void*>{target, nullptr}));
  EXPECT_EQ(commands[4].objects[0], GpuState().pso_outline_edge);
  EXPECT_EQ(commands[5].args, (std::vector<std::uint64_t>{0, 4, 0, Bits(0.1f), Bits(0.6f),
                                                          Bits(0.9f), Bits(1.0f)}));
  EXPECT_EQ(commands[6].args[0], 1u);
  EXPECT_EQ(commands[6].objects[0], GpuState().blur_outline.outline_mask_view);
  // Three vertices and no vertex buffer in the command list: the vertex shader makes its triangle
  // from the vertex index alone.
  EXPECT_EQ(commands[8].args, (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(commands[9].args,
            (std::vector<std::uint64_t>{std::uint64_t(nrhi::ResourceState::kPixelShaderRead),
                                        std::uint64_t(nrhi::ResourceState::kRenderTarget)}));
}

}  // namespace
}  // namespace sorvane::native_scene::test
