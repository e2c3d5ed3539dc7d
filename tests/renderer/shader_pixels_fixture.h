/*
 * Runs shaders on a real device and compares the pixels with values computed in C++. A test makes
 * its textures, views and pipelines through the fixture, opens a frame with Begin, draws, and
 * closes it with EndAndRead, which decodes the target into an Image for ExpectNear. Upload opens
 * and ends a frame itself, so it belongs before Begin. Objects made through the helpers go into
 * lists that TearDown destroys while the harness, which supplies the device, still exists.
 */
#pragma once

// Pixel tests of the program's shaders on both native devices (Vulkan on
// lavapipe, Direct3D 12 on vkd3d, validation on): the program's table
// installed, the scene binding layout in `gpu_state`, small textures
// uploaded from texels, and targets read back as floats for comparison
// with C++ references.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/shader_table.h"

namespace sorvane::native_scene::test {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;
using Rgba = std::array<float, 4>;

// Scene layout parameters.
inline constexpr std::uint32_t kParamConstants = 0;  // b0
// These are positions in the binding layout, not register numbers: b0 takes position 0, so t0 is 1
// and t4 is 5.
inline constexpr std::uint32_t kParamTexture0 = 1;   // t0
inline constexpr std::uint32_t kParamTexture1 = 2;   // t1
inline constexpr std::uint32_t kParamTexture4 = 5;   // t4-t5

// Texels as floats, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Rgba> texels;
  // Coordinates outside the image are clamped to the nearest edge texel, so Bilinear can ask for
  // neighbours at -1 or at width. The image needs at least one texel: with a width of 0 the upper
  // bound would be below the lower one, which std::clamp does not allow.
  const Rgba& At(std::int32_t x, std::int32_t y) const {
    x = std::clamp<std::int32_t>(x, 0, static_cast<std::int32_t>(width) - 1);
    y = std::clamp<std::int32_t>(y, 0, static_cast<std::int32_t>(height) - 1);
    return texels[static_cast<std::size_t>(y) * width + x];
  }
  // Bilinear filtering with clamped addressing at (u, v).
  Rgba Bilinear(float u, float v) const {
    // Texel centres lie at half-integers, hence the shift. With width 4, u = 0.125 gives x = 0,
    // exactly texel 0, while u = 0.5 gives x = 1.5, an even mix of texels 1 and 2.
    const float x = u * width - 0.5f;
    const float y = v * height - 0.5f;
    // Floor and not a cast, which would round toward zero: u = 0 gives x = -0.5, which must become
    // -1 with a fraction of 0.5. Both neighbours then clamp to texel 0.
    const float x0 = std::floor(x);
    const float y0 = std::floor(y);
    const float fx = x - x0;
    const float fy = y - y0;
    const auto ix = static_cast<std::int32_t>(x0);
    const auto iy = static_cast<std::int32_t>(y0);
    Rgba out{};
    for (int c = 0; c < 4; ++c) {
      const float top = At(ix, iy)[c] * (1 - fx) + At(ix + 1, iy)[c] * fx;
      const float bottom = At(ix, iy + 1)[c] * (1 - fx) + At(ix + 1, iy + 1)[c] * fx;
      out[c] = top * (1 - fy) + bottom * fy;
    }
    return out;
  }
};

inline float HalfToFloat(std::uint16_t half) {
  const std::uint32_t sign = (half >> 15) & 1;
  const std::uint32_t exponent = (half >> 10) & 31;
  const std::uint32_t mantissa = half & 1023;
  float value;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit, so the mantissa counts units of 2^-24.
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    // Puts the implicit bit back as 1024; the 25 is the exponent bias of 15 plus the 10 mantissa
    // bits. For 0x3C00 the exponent is 15 and the mantissa 0, which gives 1024 * 2^-10 = 1.
    value = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
  }
  // Applied last, so that negative zero and negative infinity come out right too.
  return sign ? -value : value;
}

// Read-back bytes of a target as floats.
inline Image Decode(const std::vector<std::uint8_t>& bytes, std::uint32_t width,
                    std::uint32_t height, nrhi::Format format) {
  Image image;
  image.width = width;
  image.height = height;
  const std::uint32_t size = NativeFrameHarness::BytesPerTexel(format);
  // Guards the reads below. On a mismatch the test is marked as failed and the image returned has
  // its size but no texels. ADD_FAILURE is used because a fatal assertion needs a function
  // returning void.
  if (bytes.size() != static_cast<std::size_t>(width) * height * size) {
    ADD_FAILURE() << "read back " << bytes.size() << " bytes for " << width << "x" << height;
    return image;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    const std::uint8_t* texel = &bytes[i * size];
    // Channels the format lacks keep these values, so an R8 texel reads as (r, 0, 0, 1).
    Rgba value{0, 0, 0, 1};
    if (format == nrhi::Format::RGBA8_UNORM) {
      for (int c = 0; c < 4; ++c) value[c] = texel[c] / 255.0f;
    } else if (format == nrhi::Format::R8_UNORM) {
      value[0] = texel[0] / 255.0f;
    } else if (format == nrhi::Format::RGB10A2_UNORM) {
      std::uint32_t word;
      // Copied out because the byte vector promises no alignment for a 32-bit read.
      std::memcpy(&word, texel, 4);
      // Red is in the lowest ten bits and alpha in the top two: 0xC00003FF decodes to (1, 0, 0,
      // 1). Alpha can take just four values, in steps of a third.
      for (int c = 0; c < 3; ++c) value[c] = ((word >> (10 * c)) & 1023) / 1023.0f;
      value[3] = (word >> 30) / 3.0f;
    } else if (format == nrhi::Format::RGBA16_FLOAT) {
      for (int c = 0; c < 4; ++c) {
        std::uint16_t half;
        std::memcpy(&half, texel + 2 * c, 2);
        value[c] = HalfToFloat(half);
      }
    } else {
      // The default value is still pushed, so the image keeps its full texel count; the failure is
      // reported once per texel.
      ADD_FAILURE() << "no decoding for format " << std::uint32_t(format);
    }
    image.texels.push_back(value);
  }
  return image;
}

// Every colour channel of `got` within `tolerance` of `expected` (alpha
// only when `with_alpha`).
inline void ExpectNear(const Rgba& got, const Rgba& expected, const std::string& where,
                       float tolerance = 2.0f / 255.0f, bool with_alpha = false) {
  // The default tolerance is two steps of an 8-bit channel, about 0.0078.
  for (int c = 0; c < (with_alpha ? 4 : 3); ++c) {
    EXPECT_NEAR(got[c], expected[c], tolerance) << where << " channel " << c;
  }
}

// Each test runs once for each backend its suite is instantiated with. The renderer's state and
// the shader table are global, so SetUp installs them and TearDown takes them out again, even
// after a SetUp that stopped early.
class ShaderPixelsTest : public qel::test::VulkanTest,
                         public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetRendererStateForTesting();
    // Comes before any pipeline is built, since the shaders are looked up in the installed table.
    shader_table::Install(&NativeShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    // A fatal assertion leaves SetUp alone; TearDown still runs, which is why it tests device_ for
    // null.
    ASSERT_NE(device_, nullptr);
    GpuState().device = device_;
    GpuState().scene_layout = device_->CreateBindingLayout(SceneBindingLayoutDesc());
    ASSERT_NE(GpuState().scene_layout, nullptr);
  }
  void TearDown() override {
    // The Direct3D 12 device frees only what went through a Destroy call.
    if (device_) {
      // Views go before the textures they refer to.
      for (nrhi::TextureView* view : views_) device_->DestroyTextureView(view);
      for (nrhi::Texture* texture : textures_) device_->DestroyTexture(texture);
      for (nrhi::Buffer* buffer : buffers_) device_->DestroyBuffer(buffer);
      for (nrhi::Pipeline* pipeline : pipelines_) device_->DestroyPipeline(pipeline);
      DestroyBuilt();
    }
    // After the destroy calls above, because device_ was obtained from the harness.
    harness_.reset();
    // Removes any step override a test installed, so the next test starts with none.
    SetPipelineStepsForTesting(nullptr);
    ResetRendererStateForTesting();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }

  // The pipelines and output view the frames built.
  void DestroyBuilt() {
    // The slots are not cleared here, so both callers reset the renderer's state afterwards. A
    // pipeline belongs either in one of these slots or in pipelines_; in both, TearDown would
    // destroy it twice.
    nrhi::Pipeline* const built[] = {GpuState().pso_resolve,       GpuState().pso_blur,
                                     GpuState().pso_blit,          GpuState().pso_down,
                                     GpuState().pso_menu_gauss,    GpuState().pso_outline_edge,
                                     GpuState().pso_outline_mask,  GpuState().pso_2d,
                                     GpuState().pso_video,         GpuState().pso_spline_darken,
                                     GpuState().pso_spline_default};
    for (nrhi::Pipeline* pipeline : built) {
      if (pipeline) device_->DestroyPipeline(pipeline);
    }
    if (OutputView()) device_->DestroyTextureView(OutputView());
  }

  // The renderer's state back to where SetUp leaves it, mid-test: what the
  // frames built is destroyed first.
  void RestartRenderer() {
    // Has to come before the reset, which drops the pointers needed to destroy these objects.
    DestroyBuilt();
    // Carried across the reset because the test's own pipelines were made with this layout and
    // stay in use. The lists of helper-made objects are untouched as well.
    nrhi::BindingLayout* const layout = GpuState().scene_layout;
    ResetRendererStateForTesting();
    GpuState().device = device_;
    GpuState().scene_layout = layout;
  }

  // A sampled texture holding `texels` (RGBA8 or R8 bytes, rows tightly
  // packed), uploaded in a frame of its own.
  nrhi::Texture* Upload(std::uint32_t width, std::uint32_t height, nrhi::Format format,
                        const std::vector<std::uint8_t>& texels) {
    const std::uint32_t size = NativeFrameHarness::BytesPerTexel(format);
    // Rounds the row size up to a multiple of 256, the row pitch Direct3D 12 demands for
    // buffer-to-texture copies. Three RGBA8 texels take 12 bytes and get a pitch of 256; 65 take
    // 260 and get 512.
    const std::uint32_t pitch = (width * size + 255) & ~255u;
    nrhi::BufferDesc staging_desc;
    staging_desc.size = static_cast<std::uint64_t>(pitch) * height;
    staging_desc.memory = nrhi::MemoryKind::kUpload;
    staging_desc.usage = nrhi::BufferDesc::kUsageCopySource;
    nrhi::Buffer* staging = device_->CreateBuffer(staging_desc);
    EXPECT_NE(staging, nullptr);
    if (!staging) return nullptr;
    auto* mapped = static_cast<std::uint8_t*>(device_->MapBuffer(staging));
    // Row by row, since the source rows are packed while the staging rows are a pitch apart.
    for (std::uint32_t y = 0; y < height; ++y) {
      std::memcpy(mapped + static_cast<std::size_t>(y) * pitch, &texels[y * width * size],
                  width * size);
    }
    device_->UnmapBuffer(staging);
    nrhi::TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    // Created ready for the copy, so the one transition needed is the one to the shader-read state
    // afterwards.
    desc.initial_state = nrhi::ResourceState::kCopyDest;
    nrhi::Texture* texture = device_->CreateTexture(desc);
    EXPECT_NE(texture, nullptr);
    // The 8 by 8 is the size of the frame's output and has nothing to do with the texture's.
    const qel::graphics::NativeGuestOutputRenderContext* context = harness_->BeginFrame(8, 8);
    EXPECT_NE(context, nullptr);
    if (!texture || !context) return nullptr;
    context->cmd->CopyBufferToTexture(texture, 0, 0, staging, 0, pitch, width, height, 1);
    context->cmd->TransitionTexture(texture, nrhi::ResourceState::kCopyDest,
                                    nrhi::ResourceState::kPixelShaderRead);
    context->cmd->FlushBarriers();
    harness_->EndFrame();
    // Not before EndFrame: the copy recorded in that frame reads from this buffer.
    device_->DestroyBuffer(staging);
    textures_.push_back(texture);
    return texture;
  }

  // A render target of the harness, destroyed with the test.
  nrhi::Texture* Target(std::uint32_t width, std::uint32_t height, nrhi::Format format) {
    nrhi::Texture* texture = harness_->CreateTarget(width, height, format);
    // A null is not listed, so TearDown has no need to test the entries.
    if (texture) textures_.push_back(texture);
    return texture;
  }
  nrhi::Texture* Texture(const nrhi::TextureDesc& desc) {
    nrhi::Texture* texture = device_->CreateTexture(desc);
    EXPECT_NE(texture, nullptr);
    if (texture) textures_.push_back(texture);
    return texture;
  }
  nrhi::Pipeline* Pipeline(const nrhi::GraphicsPipelineDesc& desc) {
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
    EXPECT_NE(pipeline, nullptr);
    if (pipeline) pipelines_.push_back(pipeline);
    return pipeline;
  }

  nrhi::TextureView* View(nrhi::Texture* texture,
                          std::uint32_t kind = nrhi::TextureViewDesc::kKind2D) {
    nrhi::TextureViewDesc desc;
    desc.kind = kind;
    // A null texture, left by an earlier failed creation, turns into a failed expectation here and
    // not into a device call.
    nrhi::TextureView* view = texture ? device_->CreateTextureView(texture, desc) : nullptr;
    EXPECT_NE(view, nullptr);
    if (view) views_.push_back(view);
    return view;
  }

  // An upload-memory buffer holding `bytes`, for vertices.
  nrhi::Buffer* VertexBuffer(const void* bytes, std::size_t size) {
    nrhi::BufferDesc desc;
    desc.size = size;
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = nrhi::BufferDesc::kUsageVertexIndex;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    EXPECT_NE(buffer, nullptr);
    if (!buffer) return nullptr;
    // Written in place, with no staging copy and no frame of its own, unlike Upload.
    std::memcpy(device_->MapBuffer(buffer), bytes, size);
    buffers_.push_back(buffer);
    return buffer;
  }

  // Target, viewport and scissor of the whole of `target`.
  static void Bind(nrhi::Cmd* cmd, nrhi::Texture* target, nrhi::Texture* depth = nullptr) {
    // Pass no depth texture for pipelines made without a depth format.
    cmd->SetRenderTargets(target, depth);
    nrhi::Viewport viewport;
    viewport.width = static_cast<float>(target->GetWidth());
    viewport.height = static_cast<float>(target->GetHeight());
    cmd->SetViewport(viewport);
    nrhi::ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(target->GetWidth());
    scissor.bottom = static_cast<std::int32_t>(target->GetHeight());
    cmd->SetScissor(scissor);
  }

  // One fullscreen triangle with `pipeline`, the constants at b0 and the
  // source at t0, into `target` (left in the render-target state).
  void Fullscreen(nrhi::Cmd* cmd, nrhi::Pipeline* pipeline, nrhi::Texture* target,
                  const std::vector<float>& constants, nrhi::TextureView* source) {
    Bind(cmd, target);
    // Set before the constants and the view, whose parameter numbers refer to this layout.
    cmd->SetBindingLayout(GpuState().scene_layout);
    cmd->SetPipeline(pipeline);
    // An empty vector leaves b0 unset, for shaders that read no constants.
    if (!constants.empty()) {
      // The count is in 32-bit values, one for each float, not in bytes.
      cmd->SetRootConstants(kParamConstants, static_cast<std::uint32_t>(constants.size()),
                            constants.data(), 0);
    }
    cmd->SetTextureView(kParamTexture0, source);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    // No vertex buffer is bound, so the pipeline's vertex shader has to derive its three corners
    // from the vertex index.
    cmd->Draw(3, 0);
  }

  // Reads `target` back after the frame's drawing.
  Image EndAndRead(nrhi::Texture* target,
                   nrhi::ResourceState state = nrhi::ResourceState::kRenderTarget) {
    // `state` must be the one the drawing left the target in. The default fits Fullscreen; a test
    // that moves the target to another state has to pass that one.
    const std::vector<std::vector<std::uint8_t>> texels = harness_->EndFrame({{target, state}});
    if (texels.empty()) {
      ADD_FAILURE() << "no read-back";
      return {};
    }
    return Decode(texels[0], target->GetWidth(), target->GetHeight(), target->GetFormat());
  }

  qel::graphics::NativeGuestOutputRenderContext Begin() {
    const qel::graphics::NativeGuestOutputRenderContext* context = harness_->BeginFrame(8, 8);
    EXPECT_NE(context, nullptr);
    // Returns a copy, which a test may alter. Without a frame the test is already marked as failed
    // and gets an empty context.
    return context ? *context : qel::graphics::NativeGuestOutputRenderContext{};
  }

  // Declared before the harness, so messages logged while the device is created in SetUp are
  // captured too.
  qel::test::LogCapture log_;
  std::unique_ptr<NativeFrameHarness> harness_;
  // Borrowed from harness_, and not to be used once that is reset.
  nrhi::Device* device_ = nullptr;
  // What the test made, destroyed in TearDown.
  std::vector<nrhi::TextureView*> views_;
  std::vector<nrhi::Texture*> textures_;
  std::vector<nrhi::Buffer*> buffers_;
  std::vector<nrhi::Pipeline*> pipelines_;
};

// Becomes part of the test's name, where GoogleTest accepts just letters, digits and underscores.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& param) {
  return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
}

}  // namespace sorvane::native_scene::test
