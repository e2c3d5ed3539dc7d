// The shader tables on both native devices (Vulkan on lavapipe, Direct3D 12
// on vkd3d, validation on): shader creation from the tables and its
// failures, the scene binding layout as the register map placed it, and the
// test rows drawn through the scene layout and read back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/register_map.h"
#include "renderer/shader_table.h"
#include "test_shader_table.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

// Scene layout parameters the test rows read.
constexpr std::uint32_t kParamConstants = 0;  // b0
constexpr std::uint32_t kParamDiffuse = 1;    // t0
// These are positions in the scene layout's parameter list, not register numbers. The table
// holding t4 and t5 counts as one parameter, so b1 follows b0, t0, t1, t2, t3 and t4-t5 at index
// 6.
constexpr std::uint32_t kParamSlice = 6;      // b1

// Runs each test once per backend against the test shader table. Shader and Pipeline build objects
// from table rows, Fill records one covering draw, and ExpectEvery judges the texels read back.
class ShaderTableDeviceTest : public qel::test::VulkanTest,
                              public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // The table goes in before the harness makes the device. TearDown undoes the steps in reverse,
    // so the harness is gone before the table is uninstalled.
    shader_table::Install(&TestShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so no test
    // starts with a null device.
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    harness_.reset();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }

  // Joins the macros into the defines string that keys the table row, then hands the device both
  // the list and whatever module was found. A triple without a row still reaches CreateShader,
  // which is then expected to return null. The caller destroys the result.
  nrhi::Shader* Shader(std::uint32_t stage, const char* file, const char* entry,
                       const nrhi::ShaderDefine* macros = nullptr) {
    const std::string defines = JoinShaderDefines(macros);
    const nrhi::ShaderDesc desc =
        MakeShaderDesc(TestShaderTable(), stage, file, FindShaderText(TestShaderTable(), file),
                       entry, macros, defines.c_str());
    return device_->CreateShader(desc);
  }

  nrhi::Pipeline* Pipeline(nrhi::BindingLayout* layout, const char* pixel_file,
                           nrhi::Format format) {
    // The vertex shader comes from fill.hlsl whatever the pixel file, because the table has no
    // vs_main row for sample.hlsl.
    nrhi::Shader* vertex = Shader(nrhi::ShaderDesc::kStageVertex, "fill.hlsl", "vs_main");
    nrhi::Shader* pixel = Shader(nrhi::ShaderDesc::kStagePixel, pixel_file, "ps_main");
    // EXPECT is used because gtest's ASSERT macros return void and do not compile in a function
    // that returns a value; the null check below does the early exit.
    EXPECT_NE(vertex, nullptr);
    EXPECT_NE(pixel, nullptr);
    if (!vertex || !pixel) return nullptr;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    desc.color_format = format;
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
    // The shaders are released before the pipeline is ever drawn with, so the tests rely on a
    // pipeline outliving the shaders it was made from.
    device_->DestroyShader(vertex);
    device_->DestroyShader(pixel);
    EXPECT_NE(pipeline, nullptr);
    return pipeline;
  }

  // Expects the binding layout, pipeline and parameters to be set already. It binds no vertex
  // buffer and draws three vertices that must cover the whole target, since ExpectEvery later
  // checks each texel, corners included.
  static void Fill(nrhi::Cmd* cmd, nrhi::Texture* target, std::uint32_t size) {
    cmd->SetRenderTargets(target, nullptr);
    nrhi::Viewport viewport;
    viewport.width = viewport.height = static_cast<float>(size);
    cmd->SetViewport(viewport);
    nrhi::ScissorRect scissor;
    scissor.right = scissor.bottom = static_cast<std::int32_t>(size);
    cmd->SetScissor(scissor);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    cmd->Draw(3, 0);
  }

  // Every texel of an RGBA8 or RGB10A2 image within 1/255 of `expected`.
  static void ExpectEvery(const std::vector<std::uint8_t>& texels, nrhi::Format format,
                          const float expected[4]) {
    // Without this an empty readback would skip the loop and pass.
    ASSERT_FALSE(texels.empty());
    // Both formats take four bytes per texel, which is what lets one loop step through either.
    ASSERT_EQ(texels.size() % 4, 0u);
    for (std::size_t i = 0; i < texels.size(); i += 4) {
      float got[4];
      if (format == nrhi::Format::RGBA8_UNORM) {
        for (int c = 0; c < 4; ++c) got[c] = texels[i + c] / 255.0f;
      } else {
        std::uint32_t word;
        std::memcpy(&word, &texels[i], 4);
        // Red sits in bits 0-9, green in 10-19 and blue in 20-29, with alpha in the top two bits.
        // For example 0.25 is stored as 256, which reads back as 256 / 1023 = 0.2502.
        for (int c = 0; c < 3; ++c) got[c] = ((word >> (10 * c)) & 1023) / 1023.0f;
        got[3] = (word >> 30) / 3.0f;
      }
      for (int c = 0; c < 4; ++c) {
        // Allows one 8-bit step plus a little for float rounding. In RGBA8, 0.25 becomes 64 / 255
        // = 0.25098, which is off by 0.001 against a limit of about 0.0039. The first texel
        // outside the limit ends the check, so a bad image gives one message rather than hundreds.
        ASSERT_LE(std::fabs(got[c] - expected[c]), 1.0f / 255.0f + 1e-6f)
            << "texel " << i / 4 << " channel " << c;
      }
    }
  }

  // Constructed with the fixture, so it is already in place when SetUp makes the device.
  qel::test::LogCapture log_;
  std::unique_ptr<NativeFrameHarness> harness_;
  // Obtained from harness_ and not to be used after TearDown resets it.
  nrhi::Device* device_ = nullptr;
};

TEST_P(ShaderTableDeviceTest, CreatesShadersFromTheTableAndFailsWithoutARow) {
  nrhi::Shader* vertex = Shader(nrhi::ShaderDesc::kStageVertex, "fill.hlsl", "vs_main");
  EXPECT_NE(vertex, nullptr);
  device_->DestroyShader(vertex);
  // Joins to "HDR=1;SHOWCASE=1", which is a row of the table. The empty last element ends the
  // list.
  const nrhi::ShaderDefine both[] = {{"HDR", "1"}, {"SHOWCASE", "1"}, {}};
  nrhi::Shader* variant = Shader(nrhi::ShaderDesc::kStagePixel, "variants.hlsl", "ps_main", both);
  EXPECT_NE(variant, nullptr);
  device_->DestroyShader(variant);

  // Showcase before HDR is no row of the table.
  const nrhi::ShaderDefine swapped[] = {{"SHOWCASE", "1"}, {"HDR", "1"}, {}};
  // The same two macros now join to "SHOWCASE=1;HDR=1". Lookup compares the whole string, so the
  // order alone makes it miss.
  EXPECT_EQ(Shader(nrhi::ShaderDesc::kStagePixel, "variants.hlsl", "ps_main", swapped), nullptr);
  // The backends report a miss in their own words. The Vulkan line names only file and entry, so a
  // count of exactly one also shows that the correctly ordered variant above did not log it.
  if (GetParam() == Backend::kVulkan) {
    EXPECT_EQ(log_.Count("nrhi-vulkan: no SPIR-V blob for variants.hlsl:ps_main"), 1);
  } else {
    EXPECT_EQ(log_.Count("nrhi-d3d12: shader compile failed (variants.hlsl ps_main): no DXBC "
                         "blob for variants.hlsl:ps_main (SHOWCASE=1;HDR=1)"),
              1);
  }
}

TEST_P(ShaderTableDeviceTest, SceneLayoutIsMadeAsTheRegisterMapPlacesIt) {
  nrhi::BindingLayout* layout = device_->CreateBindingLayout(SceneBindingLayoutDesc());
  ASSERT_NE(layout, nullptr);

  using Param = nrhi::BindingParamDesc;
  // One constant buffer, one table of eight textures and three samplers: the same shape whose
  // derived map the register map tests spell out. It checks that a layout other than the scene's
  // is placed properly too.
  nrhi::BindingLayoutDesc photo;
  photo.params[photo.param_count++] = {Param::kKindConstantBuffer, 0, 1, Param::kVisibilityAll};
  photo.params[photo.param_count++] = {Param::kKindTextureTable, 0, 8, Param::kVisibilityPixel};
  for (std::uint32_t s = 0; s < 3; ++s) photo.samplers[photo.sampler_count++] = {s, 1, 1, 1};
  nrhi::BindingLayout* photo_layout = device_->CreateBindingLayout(photo);
  ASSERT_NE(photo_layout, nullptr);

  if (GetParam() == Backend::kVulkan) {
    const auto* scene = static_cast<qel::graphics::vulkan::NrBindingLayoutVulkan*>(layout);
    // table_count leaves out set 0, hence the added one. The six tables start at t0, t1, t3, t4,
    // t6 and t8.
    EXPECT_EQ(1 + scene->table_count, 7u);
    // The four buffers of set 0 are b0, t2, b1 and b2; t2 is a buffer and not a texture table, so
    // it gets no set of its own.
    EXPECT_EQ(scene->set0_buffer_count, 4u);
    EXPECT_EQ(scene->samplers.size(), 2u);
    // Each parameter's first register where the derived map put it.
    const nrhi::BindingLayoutDesc desc = SceneBindingLayoutDesc();
    const std::vector<RegisterSlot> slots = DeriveRegisterMap(desc);
    for (std::uint32_t i = 0; i < desc.param_count; ++i) {
      SCOPED_TRACE("parameter " + std::to_string(i));
      const nrhi::BindingParamDesc& param = desc.params[i];
      // Register numbers repeat between kinds, as with b0 and t0, so a slot has to be matched on
      // the letter as well as the number.
      const char kind = param.kind == Param::kKindConstants || param.kind == Param::kKindConstantBuffer
                            ? 'b'
                            : 't';
      const RegisterSlot* slot = nullptr;
      for (const RegisterSlot& candidate : slots) {
        if (candidate.kind == kind && candidate.shader_register == param.shader_register) {
          slot = &candidate;
        }
      }
      ASSERT_NE(slot, nullptr);
      // A texture table owns a whole set and its first register is binding 0: the table at t4 is
      // set 4, with t5 following at binding 1. Other parameters share set 0 and differ by binding,
      // so b1 is set 0, binding 2.
      if (param.kind == Param::kKindTextureTable) {
        EXPECT_EQ(scene->params[i].set, slot->set);
        EXPECT_EQ(slot->binding, 0u);
      } else {
        EXPECT_EQ(slot->set, 0u);
        EXPECT_EQ(scene->params[i].set0_binding, slot->binding);
      }
    }
    const auto* chain = static_cast<qel::graphics::vulkan::NrBindingLayoutVulkan*>(photo_layout);
    // Set 0 plus the single texture table.
    EXPECT_EQ(1 + chain->table_count, 2u);
    EXPECT_EQ(chain->set0_buffer_count, 1u);
  } else {
    qel::graphics::d3d12::internal::NativeRhiRootParameter parameters[12];
    // Ten parameters cover fourteen b and t registers, because t4-t5, t6-t7 and t8-t10 are one
    // table each.
    ASSERT_EQ(qel::graphics::d3d12::internal::GetNativeRhiRootParameters(layout, parameters), 10u);
    // Fifty-two constants exceed vkd3d's push-constant room on lavapipe.
    EXPECT_EQ(parameters[0].kind, Param::kKindConstantBuffer);
    // The constants live in a buffer here, so the parameter reports itself as a constant buffer at
    // b0, while the drawing test still fills it through SetRootConstants.
    EXPECT_TRUE(parameters[0].constants_in_buffer);
    EXPECT_EQ(parameters[0].shader_register, 0u);
  }
}

TEST_P(ShaderTableDeviceTest, TestRowsDrawThroughTheSceneLayout) {
  nrhi::BindingLayout* layout = device_->CreateBindingLayout(SceneBindingLayoutDesc());
  ASSERT_NE(layout, nullptr);
  const bool vulkan = GetParam() == Backend::kVulkan;
  constexpr std::uint32_t kSize = 8;
  const std::vector<nrhi::Format> output_formats =
      vulkan ? std::vector<nrhi::Format>{nrhi::Format::RGB10A2_UNORM}
             : std::vector<nrhi::Format>{nrhi::Format::RGB10A2_UNORM, nrhi::Format::RGBA8_UNORM};

  // The diffuse texel and the slice's scale the sampling row multiplies.
  const std::uint8_t diffuse_texel[4] = {64, 128, 192, 255};
  const float slice_scale[4] = {0.5f, 1.0f, 0.75f, 1.0f};
  float sampled[4];
  // Gives about 0.125, 0.502, 0.565 and 1. Red and blue are far from fill_color's 0.25 and 0.75,
  // so a draw that used the wrong row would fail the comparison.
  for (int c = 0; c < 4; ++c) sampled[c] = diffuse_texel[c] / 255.0f * slice_scale[c];
  const float fill_color[4] = {0.25f, 0.5f, 0.75f, 1.0f};

  nrhi::BufferDesc upload_desc;
  // Direct3D 12 sizes constant buffer views in multiples of 256 bytes. That covers the 16 bytes of
  // slice_scale, and the single 4-byte texel fits in the same description.
  upload_desc.size = 256;
  upload_desc.memory = nrhi::MemoryKind::kUpload;
  nrhi::Buffer* texel_upload = device_->CreateBuffer(upload_desc);
  nrhi::Buffer* slice = device_->CreateBuffer(upload_desc);
  ASSERT_NE(texel_upload, nullptr);
  ASSERT_NE(slice, nullptr);
  std::memcpy(device_->MapBuffer(texel_upload), diffuse_texel, 4);
  std::memcpy(device_->MapBuffer(slice), slice_scale, sizeof(slice_scale));
  nrhi::TextureDesc diffuse_desc;
  diffuse_desc.width = diffuse_desc.height = 1;
  diffuse_desc.format = nrhi::Format::RGBA8_UNORM;
  // Created ready to receive the copy, so the first frame needs a transition only after it.
  diffuse_desc.initial_state = nrhi::ResourceState::kCopyDest;
  nrhi::Texture* diffuse = device_->CreateTexture(diffuse_desc);
  ASSERT_NE(diffuse, nullptr);
  nrhi::TextureView* diffuse_view = device_->CreateTextureView(diffuse, nrhi::TextureViewDesc{});
  ASSERT_NE(diffuse_view, nullptr);
  // The copy needs a command list, so it waits for the first frame. The flag sits outside both
  // loops because the texture and its contents last for all of them.
  bool uploaded = false;

  for (nrhi::Format output_format : output_formats) {
    SCOPED_TRACE("output format " + std::to_string(std::uint32_t(output_format)));
    // A pipeline is made for one color format, so each row needs one for the frame's output and
    // one for the RGBA8 target.
    nrhi::Pipeline* fill_output = Pipeline(layout, "fill.hlsl", output_format);
    nrhi::Pipeline* fill_target = Pipeline(layout, "fill.hlsl", nrhi::Format::RGBA8_UNORM);
    nrhi::Pipeline* sample_output = Pipeline(layout, "sample.hlsl", output_format);
    nrhi::Pipeline* sample_target = Pipeline(layout, "sample.hlsl", nrhi::Format::RGBA8_UNORM);
    ASSERT_TRUE(fill_output && fill_target && sample_output && sample_target);
    nrhi::Texture* target = harness_->CreateTarget(kSize, kSize, nrhi::Format::RGBA8_UNORM);
    ASSERT_NE(target, nullptr);

    for (bool sampling : {false, true}) {
      SCOPED_TRACE(sampling ? "sampling row" : "root-constant row");
      const qel::graphics::NativeGuestOutputRenderContext* context =
          harness_->BeginFrame(kSize, kSize, output_format);
      ASSERT_NE(context, nullptr);
      nrhi::Cmd* cmd = context->cmd;
      // Recording this again would name kCopyDest as the old state of a texture that has already
      // moved to kPixelShaderRead.
      if (!uploaded) {
        cmd->CopyBufferToTexture(diffuse, 0, 0, texel_upload, 0, 256, 1, 1, 1);
        cmd->TransitionTexture(diffuse, nrhi::ResourceState::kCopyDest,
                               nrhi::ResourceState::kPixelShaderRead);
        cmd->FlushBarriers();
        uploaded = true;
      }
      // The output is in kGuestOutput when the frame begins and is put back before EndFrame, which
      // is told to read it in that state. The separate target gets no transition and is read back
      // as kRenderTarget.
      cmd->TransitionTexture(context->output, nrhi::ResourceState::kGuestOutput,
                             nrhi::ResourceState::kRenderTarget);
      cmd->FlushBarriers();
      // Draws the same row into both images within one frame, so one scene layout is used with two
      // pipelines and two render targets.
      for (nrhi::Texture* into : {context->output, target}) {
        cmd->SetBindingLayout(layout);
        cmd->SetPipeline(into == target ? (sampling ? sample_target : fill_target)
                                        : (sampling ? sample_output : fill_output));
        // Constants, texture and slice are all bound for either row, so only the pipeline decides
        // which of them reach the pixel. The fill row should give the constants back and the
        // sampling row the texel times the slice.
        cmd->SetRootConstants(kParamConstants, 4, fill_color, 0);
        cmd->SetTextureView(kParamDiffuse, diffuse_view);
        cmd->SetConstantBuffer(kParamSlice, slice, 0);
        Fill(cmd, into, kSize);
      }
      cmd->TransitionTexture(context->output, nrhi::ResourceState::kRenderTarget,
                             nrhi::ResourceState::kGuestOutput);
      cmd->FlushBarriers();
      // The results come back in the order of this list: the frame's output first, then the
      // target.
      const std::vector<std::vector<std::uint8_t>> texels =
          harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput},
                              {target, nrhi::ResourceState::kRenderTarget}});
      const float* expected = sampling ? sampled : fill_color;
      ExpectEvery(texels[0], output_format, expected);
      ExpectEvery(texels[1], nrhi::Format::RGBA8_UNORM, expected);
    }
    device_->DestroyTexture(target);
    // Reached only after EndFrame has returned the texels of the last frame that used these
    // pipelines.
    for (nrhi::Pipeline* pipeline : {fill_output, fill_target, sample_output, sample_target}) {
      device_->DestroyPipeline(pipeline);
    }
  }
  device_->DestroyTextureView(diffuse_view);
  device_->DestroyTexture(diffuse);
  device_->DestroyBuffer(texel_upload);
  device_->DestroyBuffer(slice);
}

INSTANTIATE_TEST_SUITE_P(Backends, ShaderTableDeviceTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // Names the instances Vulkan and D3D12 in place of gtest's default
                           // index, which makes them easy to filter.
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
