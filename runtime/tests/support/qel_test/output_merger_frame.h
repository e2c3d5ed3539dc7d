#pragma once

// The output merger's conformance frames, shared by the backends' render
// back-end paths (the Vulkan interlock path, the Direct3D 12 rasterizer-
// ordered path) and usable on their host render-target paths: frames of
// overlapping draws into one colour target, with or without depth and
// stencil, as PM4 streams made with the builders, then a resolve of the
// target into guest memory; and what the CPU EDRAM model makes of them.
//
// Every draw is an axis-aligned rectangle, flat at a depth that the
// viewport passes through exactly, so the model needs no rasterizer: a
// sample is covered when its standard position lies inside. Edges are on
// whole pixels at one sample and may be on half pixels with more (no
// sample position lies on either). The draw registers are the
// guest's, and the model reads them as the render back end does (depth and
// stencil from RB_DEPTHCONTROL and RB_STENCILREFMASK, the blend from
// RB_BLENDCONTROL0, the write mask from RB_COLOR_MASK), independently of
// the command processors that turn them into system constants.
//
// Plain functions on values; one frame at a time per thread.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/graphics/register_file.h"
#include "qel/graphics/trace_writer.h"
#include "qel/memory/xmemory.h"
#include "qel_test/edram_model.h"
#include "qel_test/pm4_builder.h"

namespace qel::test {

// The target of every frame: 32 x 16 pixels, colour at tile 0, depth at
// tile kOutputMergerDepthBase.
constexpr std::uint32_t kOutputMergerWidth = 32;
constexpr std::uint32_t kOutputMergerHeight = 16;
constexpr std::uint32_t kOutputMergerDepthBase = 8;

// One rectangle [x0, x1) x [y0, y1) in pixels.
struct OutputMergerDraw {
  float x0 = 0.0f, y0 = 0.0f;
  float x1 = float(kOutputMergerWidth), y1 = float(kOutputMergerHeight);
  std::array<float, 4> color = {};
  // Window depth; a multiple of 2^-10, exact through the viewport.
  float depth = 0.5f;
  std::uint32_t blend_control = 0x00010001;
  std::uint32_t color_mask = 0xF;
  // RB_DEPTHCONTROL and RB_STENCILREFMASK (also the back faces').
  std::uint32_t depth_control = 0;
  std::uint32_t stencil_ref_mask = 0;
};

struct OutputMergerCase {
  std::string name;
  // ColorRenderTargetFormat and the guest MSAA samples (log2).
  std::uint32_t color_format = 0;
  std::uint32_t msaa_samples = 0;
  // RB_COLOR_INFO's exponent bias (-32 to 31).
  std::int32_t color_exp_bias = 0;
  // DepthRenderTargetFormat, when a draw tests depth or stencil.
  std::uint32_t depth_format = 0;
  std::array<float, 4> blend_constant = {};
  std::vector<OutputMergerDraw> draws;
  // The resolve of colour target 0 into guest memory: the texture format
  // (TextureFormat) and RB_COPY_CONTROL's sample select.
  std::uint32_t resolve_format = 6;
  std::uint32_t resolve_sample_select = 0;
};

// RB_DEPTHCONTROL of a depth test with `function` (the guest compare
// function), writing when `write`, and of a stencil test (front and back)
// with `function`, failing op, depth-failing op and passing op.
std::uint32_t OutputMergerDepthControl(std::uint32_t function, bool write);
std::uint32_t OutputMergerStencilControl(std::uint32_t function, std::uint32_t fail,
                                         std::uint32_t depth_fail, std::uint32_t pass);
// RB_STENCILREFMASK of a reference and its read and write masks.
std::uint32_t OutputMergerStencilRefMask(std::uint32_t reference, std::uint32_t read_mask = 0xFF,
                                         std::uint32_t write_mask = 0xFF);

// The table every render back-end path runs: each colour format (NaN and
// infinities in two float ones, an exponent bias in 8_8_8_8), blend
// equations and factors, write masks, D24S8 and D24FS8 with each compare
// function, the stencil operations, and 2x and 4x MSAA. Each case starts
// with an opaque draw over the whole target (depth and stencil written
// where the case uses them), so the frame does not depend on the EDRAM
// before it.
std::vector<OutputMergerCase> OutputMergerCases();

// The format word of the render back end's system constants (the guest
// format, 0x10 for 64bpp, 0x20 and 0x40 for clamped colour and alpha), the
// clamp limits of blending, and the kept bits of a write mask.
std::uint32_t OutputMergerFormatWord(std::uint32_t color_format);
void OutputMergerClamps(std::uint32_t color_format, EdramClamp& color, EdramClamp& alpha);
std::array<std::uint32_t, 2> OutputMergerKeepWords(std::uint32_t color_format,
                                                   std::uint32_t color_mask);

// Guest memory of a frame: the draws' vertices, the resolve's rectangle
// and its destination. The backends' shared memory may keep an earlier
// upload of pages the test writes on the host, so each frame of a run takes
// pages of its own (frame `index`, below 256).
struct OutputMergerAddresses {
  explicit OutputMergerAddresses(std::uint32_t index)
      : vertices(0x100000 + index * 0x2000),
        rectangle(0x100000 + index * 0x2000 + 0x1000),
        dest(0x400000 + index * 0x2000) {}
  std::uint32_t vertices;
  std::uint32_t rectangle;
  std::uint32_t dest;
};

// The frame's state, the shaders (position plus vertex constant 0, colour
// from pixel constant 0), the draws, and the resolve of colour target 0
// into a tiled texture of the case's format at addresses.dest.
void WriteOutputMergerFrame(Pm4Builder& stream, memory::Memory& memory,
                            const OutputMergerCase& frame, const OutputMergerAddresses& addresses);

// The EDRAM words after the frame's draws, from `words` before them (a
// whole buffer at scale 1).
void ModelOutputMergerDraws(const OutputMergerCase& frame, EdramBlendCodes codes,
                            std::vector<std::uint32_t>& words);

// The bytes the resolve leaves in guest memory, from the resolve registers
// left in `regs` after the frame and the model's EDRAM words: the
// destination range's start and its bytes (zero where the resolve writes
// nothing). False when the registers do not describe a resolve.
bool ModelOutputMergerResolve(const graphics::RegisterFile& regs, const memory::Memory& memory,
                              graphics::TraceWriter& trace_writer,
                              const std::vector<std::uint32_t>& words, std::uint32_t& dest_start,
                              std::vector<std::uint8_t>& dest);

// Whether a draw of the frame tests stencil.
bool OutputMergerUsesStencil(const OutputMergerCase& frame);

// Success when the frame target's samples in `actual` equal those in
// `expected` (EDRAM buffers at scale 1): every colour dword of every
// sample, and of every depth sample the bits of depth_mask; otherwise the
// first differing samples by pixel. For host render-target paths, read
// through dumps, which hold nothing outside the targets.
::testing::AssertionResult TargetSamplesMatch(const OutputMergerCase& frame,
                                              const std::vector<std::uint32_t>& actual,
                                              const std::vector<std::uint32_t>& expected,
                                              std::uint32_t depth_mask);

// Success when `actual` equals `expected` word for word; otherwise the
// first differing words with their place in the frame's target.
::testing::AssertionResult EdramWordsMatch(const OutputMergerCase& frame,
                                           const std::vector<std::uint32_t>& actual,
                                           const std::vector<std::uint32_t>& expected);

}  // namespace qel::test
