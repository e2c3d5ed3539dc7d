/*
 * Supplies the common parts of a full-screen pass: creating and destroying its targets, shaders,
 * pipelines and depth view, and recording its draw. Most functions work only on what the caller
 * passes in; the depth views are the exception, living in slots of the GPU state while the caller
 * keeps the record of which texture each was made for. A pass sets the viewport for its target and
 * then calls DrawFullScreen, which does not set one itself.
 */
#include "renderer/post_pass.h"

#include <algorithm>

#include "renderer/gpu_state.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

// Expects an empty target: the old handles are overwritten, not destroyed. After a false return
// the caller still has to call DestroyPostTarget, as the texture may exist without its view.
bool CreatePostTarget(nrhi::Device& device, PostSize size, nrhi::Format format,
                      PostTarget& target) {
  nrhi::TextureDesc desc;
  desc.width = size.width;
  desc.height = size.height;
  desc.format = format;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  desc.initial_state = nrhi::ResourceState::kRenderTarget;
  target.texture = device.CreateTexture(desc);
  if (!target.texture) return false;
  nrhi::TextureViewDesc view;
  view.kind = nrhi::TextureViewDesc::kKind2D;
  view.mip_count = 1;
  target.view = device.CreateTextureView(target.texture, view);
  return target.view != nullptr;
}

void DestroyPostTarget(nrhi::Device& device, PostTarget& target) {
  // The view goes before the texture it looks into. Emptying the target afterwards makes a second
  // call do nothing.
  if (target.view) device.DestroyTextureView(target.view);
  if (target.texture) device.DestroyTexture(target.texture);
  target = {};
}

bool PostShadersMade(nrhi::Shader* vertex, std::span<nrhi::Shader* const> pixels) {
  return vertex && std::find(pixels.begin(), pixels.end(), nullptr) == pixels.end();
}

void DestroyPostShaders(nrhi::Device& device, nrhi::Shader* vertex,
                        std::span<nrhi::Shader* const> pixels) {
  if (vertex) device.DestroyShader(vertex);
  for (nrhi::Shader* shader : pixels) {
    if (shader) device.DestroyShader(shader);
  }
}

void DestroyPostPipelines(nrhi::Device& device, std::span<nrhi::Pipeline*> pipelines) {
  // Iterates by reference so that the nulls reach the caller's array; a partly filled array is
  // fine.
  for (nrhi::Pipeline*& pipeline : pipelines) {
    if (pipeline) device.DestroyPipeline(pipeline);
    pipeline = nullptr;
  }
}

nrhi::GraphicsPipelineDesc FullScreenPipelineDesc(nrhi::BindingLayout* layout, nrhi::Shader* vertex,
                                                  nrhi::Shader* pixel, nrhi::Format format) {
  nrhi::GraphicsPipelineDesc desc;
  desc.binding_layout = layout;
  desc.vertex_shader = vertex;
  desc.pixel_shader = pixel;
  desc.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteAll;
  desc.cull_mode = nrhi::GraphicsPipelineDesc::kCullNone;
  desc.depth_clip = true;
  desc.color_format = format;
  desc.sample_count = 1;
  return desc;
}

nrhi::TextureView* EnsurePostDepthView(nrhi::Device& device, int slot, nrhi::Texture* depth,
                                       nrhi::Texture*& view_target) {
  nrhi::TextureView*& view = GpuState().output_targets.post_depth_views[slot];
  // Reused only when both the slot holds a view and the caller's record names this depth texture.
  if (view && view_target == depth) return view;
  if (view) device.DestroyTextureView(view);
  nrhi::TextureViewDesc desc;
  desc.kind = GpuState().msaa_samples > 1 ? nrhi::TextureViewDesc::kKind2DMultisample
                                          : nrhi::TextureViewDesc::kKind2D;
  desc.mip_count = 1;
  view = device.CreateTextureView(depth, desc);
  // Left null on failure, so the record never names a texture without a view, and the next call
  // tries again.
  view_target = view ? depth : nullptr;
  return view;
}

void DestroyPostDepthView(nrhi::Device& device, int slot, nrhi::Texture*& view_target) {
  nrhi::TextureView*& view = GpuState().output_targets.post_depth_views[slot];
  if (view) device.DestroyTextureView(view);
  view = nullptr;
  view_target = nullptr;
}

void SetPostViewport(nrhi::Cmd& cmd, PostSize size) {
  nrhi::Viewport viewport;
  viewport.width = static_cast<float>(size.width);
  viewport.height = static_cast<float>(size.height);
  cmd.SetViewport(viewport);
  nrhi::ScissorRect scissor;
  scissor.right = static_cast<std::int32_t>(size.width);
  scissor.bottom = static_cast<std::int32_t>(size.height);
  cmd.SetScissor(scissor);
}

void PostSizeRow(float (&row)[4], PostSize size) {
  row[0] = static_cast<float>(size.width);
  row[1] = static_cast<float>(size.height);
  // The size itself is not clamped, only the divisor: 1920x1080 gives (1920, 1080, 1/1920,
  // 1/1080), while 0x0 gives (0, 0, 1, 1).
  row[2] = 1.0f / static_cast<float>(std::max<std::uint32_t>(size.width, 1));
  row[3] = 1.0f / static_cast<float>(std::max<std::uint32_t>(size.height, 1));
}

void DrawFullScreen(nrhi::Cmd& cmd, nrhi::Texture* target, nrhi::Pipeline* pipeline,
                    std::initializer_list<PostTexture> textures) {
  cmd.SetRenderTargets(target, nullptr);
  cmd.SetPipeline(pipeline);
  for (const PostTexture& texture : textures) {
    if (texture.view) cmd.SetTextureView(texture.param, texture.view);
  }
  // Three vertices with no vertex buffer bound here; the vertex shader has to produce the corners
  // itself.
  cmd.Draw(3, 0);
}

}  // namespace sorvane::native_scene
