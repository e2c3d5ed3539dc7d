#pragma once

// The skeleton the full-screen post passes (ambient occlusion, reflections,
// shafts and haze, HDR bloom and tone map, the photo effects) share: their
// intermediate targets, pipelines that draw one full-screen triangle, the
// scene depth view each pass keeps in its own slot, the viewport over a
// target and the draw itself. Each pass keeps its own store and calls these
// with its fields.
//
// Threads: the "GPU Commands" thread, like the passes.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "qel/graphics/native_rhi.h"

namespace sorvane::native_scene {

struct PostSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PostSize&) const = default;
};

struct PostTarget {
  qel::graphics::nrhi::Texture* texture = nullptr;
  qel::graphics::nrhi::TextureView* view = nullptr;
};

// A render target of `size` and `format` that rests in the render-target
// state, with a one-mip 2D view. False when either cannot be made (what was
// made stays in `target` for DestroyPostTarget).
bool CreatePostTarget(qel::graphics::nrhi::Device& device, PostSize size,
                      qel::graphics::nrhi::Format format, PostTarget& target);
// Destroys what `target` holds and empties it.
void DestroyPostTarget(qel::graphics::nrhi::Device& device, PostTarget& target);

// Whether `vertex` and every one of `pixels` were made.
bool PostShadersMade(qel::graphics::nrhi::Shader* vertex,
                     std::span<qel::graphics::nrhi::Shader* const> pixels);
// Destroys `vertex` and `pixels`, skipping the null ones; the pipelines made
// from them keep what they need.
void DestroyPostShaders(qel::graphics::nrhi::Device& device, qel::graphics::nrhi::Shader* vertex,
                        std::span<qel::graphics::nrhi::Shader* const> pixels);

// Destroys every pipeline of `pipelines` and nulls its entry.
void DestroyPostPipelines(qel::graphics::nrhi::Device& device,
                          std::span<qel::graphics::nrhi::Pipeline*> pipelines);

// Makes pipeline i of `pipelines` from `desc_of(i)` (a description over
// `vertex` and `pixels[i]`), then destroys the shaders. Null when every
// pipeline was made; else why not: "shader compile" when a shader is missing
// (nothing is made), "pso" when a pipeline is missing (the made ones are
// destroyed again).
template <typename DescOf>
const char* BuildPostPipelines(qel::graphics::nrhi::Device& device,
                               qel::graphics::nrhi::Shader* vertex,
                               std::span<qel::graphics::nrhi::Shader* const> pixels,
                               std::span<qel::graphics::nrhi::Pipeline*> pipelines,
                               DescOf&& desc_of) {
  if (!PostShadersMade(vertex, pixels)) {
    DestroyPostShaders(device, vertex, pixels);
    return "shader compile";
  }
  bool made = true;
  for (std::size_t i = 0; i < pipelines.size(); ++i) {
    pipelines[i] = device.CreateGraphicsPipeline(desc_of(static_cast<int>(i)));
    made = made && pipelines[i];
  }
  DestroyPostShaders(device, vertex, pixels);
  if (made) return nullptr;
  DestroyPostPipelines(device, pipelines);
  return "pso";
}

// A pipeline that draws one triangle over the whole target: every channel
// written, no culling, depth clip on, no depth, one sample, no blending.
qel::graphics::nrhi::GraphicsPipelineDesc FullScreenPipelineDesc(
    qel::graphics::nrhi::BindingLayout* layout, qel::graphics::nrhi::Shader* vertex,
    qel::graphics::nrhi::Shader* pixel, qel::graphics::nrhi::Format format);

// The shader stages the passes make their shaders for.
inline constexpr std::uint32_t kPostVertexStage = qel::graphics::nrhi::ShaderDesc::kStageVertex;
inline constexpr std::uint32_t kPostPixelStage = qel::graphics::nrhi::ShaderDesc::kStagePixel;

// The slots of the scene depth's post views in the output targets, one a
// pass; the reflections and the photo effects share one.
inline constexpr int kSsaoDepthViewSlot = 0;
inline constexpr int kVolumetricDepthViewSlot = 1;
inline constexpr int kSsrDepthViewSlot = 2;
inline constexpr int kPhotoDepthViewSlot = 2;

// The scene depth's post view of slot `slot` (one per pass in the output
// targets), made anew when `depth` is not the texture `view_target` says it
// was made for; multisampled when the scene is. `view_target` is the pass's
// record of that texture, null when the view could not be made.
qel::graphics::nrhi::TextureView* EnsurePostDepthView(qel::graphics::nrhi::Device& device, int slot,
                                                      qel::graphics::nrhi::Texture* depth,
                                                      qel::graphics::nrhi::Texture*& view_target);

// Destroys the view of slot `slot` and forgets `view_target`.
void DestroyPostDepthView(qel::graphics::nrhi::Device& device, int slot,
                          qel::graphics::nrhi::Texture*& view_target);

// The viewport and scissor over a target of `size`.
void SetPostViewport(qel::graphics::nrhi::Cmd& cmd, PostSize size);

// (width, height, 1 / width, 1 / height), a size of 0 counting as 1 in the
// reciprocals.
void PostSizeRow(float (&row)[4], PostSize size);

// A texture a full-screen draw binds: the layout's parameter and the view;
// a null view is left as it was bound.
struct PostTexture {
  std::uint32_t param = 0;
  qel::graphics::nrhi::TextureView* view = nullptr;
};

// Binds `target` alone (no depth), `pipeline` and `textures`, and draws the
// full-screen triangle.
void DrawFullScreen(qel::graphics::nrhi::Cmd& cmd, qel::graphics::nrhi::Texture* target,
                    qel::graphics::nrhi::Pipeline* pipeline,
                    std::initializer_list<PostTexture> textures = {});

}  // namespace sorvane::native_scene
