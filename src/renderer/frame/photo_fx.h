#pragma once

// The photo editor's post-effect chain, run natively after the scene's own
// post chain: the game's six effect passes (visual effects, depth-of-field
// downsample, motion-blurred depth of field, depth of field, uber, fisheye)
// with the game's constants captured for each pass, plus the program's
// depth pack, blit and debug view. EnsurePhotoFxPipeline builds the
// chain's layout, its nine pipelines and the fixed resources once; the
// chain owns the output-sized targets.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

using qel::graphics::NativeGuestOutputRenderContext;

// Pipelines in chain order (their slots in PhotoFxChainState()).
enum PhotoFxPipeline : int {
  kPfxDepthPack = 0,
  kPfxVisualFx = 1,
  kPfxDofDown = 2,
  kPfxDofMotionBlur = 3,
  kPfxDof = 4,
  kPfxUber = 5,
  kPfxFisheye = 6,
  kPfxBlit = 7,
  kPfxDebug = 8,
};

// The constant blocks: 4 KiB each, 80 in the ring, ten per frame at
// 10 x (native frame & 7): a block must not be rewritten while any of the
// eight frames in flight may still read it.
inline constexpr std::uint32_t kPhotoBlockSize = 4096;
inline constexpr std::uint32_t kPhotoBlocksPerFrame = 10;
inline constexpr std::uint32_t kPhotoRingBlocks = 80;
inline constexpr std::uint32_t kPhotoRingSize = kPhotoBlockSize * kPhotoRingBlocks;
// Byte offsets in a block.
inline constexpr std::uint32_t kPhotoVertexRowsOffset = 3840;  // rows 240-247
inline constexpr std::uint32_t kPhotoWidthOffset = 3968;       // row 248 x
inline constexpr std::uint32_t kPhotoHeightOffset = 3972;      // row 248 y
inline constexpr std::uint32_t kPhotoDebugOffset = 3984;       // row 249 x
inline constexpr std::uint32_t kPhotoLiteralsOffset = 4000;    // rows 250-255

// The half-resolution passes and the accumulation input keep these sizes
// whatever the output size.
inline constexpr std::uint32_t kPhotoHalfWidth = 576;
inline constexpr std::uint32_t kPhotoHalfHeight = 320;
inline constexpr std::uint32_t kPhotoAccumWidth = 288;
inline constexpr std::uint32_t kPhotoAccumHeight = 160;

// The grade lookup table: 32^3 RGBA8 texels, rows 256 bytes apart.
inline constexpr std::uint32_t kPhotoLutSize = 32;
inline constexpr std::uint32_t kPhotoLutRowPitch = 256;
inline constexpr std::uint32_t kPhotoLutBytes = 0x40000;

// What the chain made and keeps. T9/T10 full size, T11/T12 half, T13 the
// accumulation input, T14 the packed depth, T15 the lookup table and T16
// its upload buffer (destroyed after its copy).
struct PhotoFxResources {
  qel::graphics::nrhi::BindingLayout* layout = nullptr;
  qel::graphics::nrhi::Texture* full[3] = {};  // T9, T10, T14
  qel::graphics::nrhi::TextureView* full_views[3] = {};
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  qel::graphics::nrhi::Texture* fixed[3] = {};  // T11, T12, T13
  qel::graphics::nrhi::TextureView* fixed_views[3] = {};
  qel::graphics::nrhi::Texture* lut = nullptr;
  qel::graphics::nrhi::TextureView* lut_view = nullptr;
  qel::graphics::nrhi::Buffer* lut_upload = nullptr;
  bool lut_uploaded = false;
  qel::graphics::nrhi::Buffer* ring = nullptr;
  std::uint8_t* ring_mapped = nullptr;
  bool views_made = false;
  // The output format the fisheye and debug pipelines were built for.
  qel::graphics::nrhi::Format pipeline_output_format = qel::graphics::nrhi::Format::NONE;
  // The depth target its view was made for.
  qel::graphics::nrhi::Texture* depth_view_target = nullptr;
  bool failed = false;
  bool live_logged = false;
};
const PhotoFxResources& PhotoFxState();

// Builds, once, what the chain needs; true when ready. A failure logs its
// reason and turns the chain off for the rest of the process (no sticky
// scene failure). A sample-count change drops only the pipelines, and so
// does another output format (two pipelines draw into the output).
bool EnsurePhotoFxPipeline(const NativeGuestOutputRenderContext& context);

// Records the lookup table's one copy from its upload buffer (then
// destroyed) and moves the table to shader read; whether it is uploaded.
bool UploadPhotoFxLut(qel::graphics::nrhi::Device& device, qel::graphics::nrhi::Cmd& cmd);

// One frame of the chain.
struct PhotoFxFrame {
  const NativeGuestOutputRenderContext* context = nullptr;
  const FrameScene* scene = nullptr;
  std::uint64_t native_frame = 0;
  bool vr = false;
  qel::graphics::nrhi::Viewport scene_viewport;
  qel::graphics::nrhi::ScissorRect scene_scissor;
  // The output texture's state, in and out.
  qel::graphics::nrhi::ResourceState output_state = qel::graphics::nrhi::ResourceState::kRenderTarget;
};

// Runs the chain over the output when the frame is not VR, the scene's
// photo captures are live and the native photo editor setting is on.
void RunPhotoFxChain(PhotoFxFrame& frame);

// The first block of a native frame's ten.
constexpr std::uint32_t PhotoFxFirstBlock(std::uint64_t native_frame) {
  return kPhotoBlocksPerFrame * static_cast<std::uint32_t>(native_frame & 7);
}

// Fills a zeroed block: pass `pass` (0 to 5) of the scene's captures and
// literals, or none for a negative pass; then the output size and debug
// view, and near-zero offset rows cleared.
void StagePhotoFxBlock(std::uint8_t* block, const FrameScene* scene, int pass, float width,
                       float height, float debug_view);

// The lookup table's upload bytes (kPhotoLutBytes).
void FillPhotoFxLut(std::uint8_t* bytes);

// Destroys everything the chain made (tests, device loss) and forgets it.
void DestroyPhotoFxResources(qel::graphics::nrhi::Device& device);

}  // namespace sorvane::native_scene
