#pragma once

// Render-state notes: which guest blocks hold the current vertex-shader
// constants, pixel-shader constants and device fetch state, which shader
// objects are bound, which of the game's special render passes are
// running, and two raw state blocks for the draw recording. Overrides of
// the game's device functions write them as the game calls those
// functions; the draw captures read them after the game's draws.
//
// Threads: the game's render thread writes them. Every note is a relaxed
// atomic, so that the renderer's statistics, the recording and the
// classifications that run on the "GPU Commands" thread may read them too;
// a reader elsewhere sees the notes of a recent call.

#include <array>
#include <cstdint>

namespace sorvane::native_scene {

enum class ShaderStage : std::uint8_t { kPixel = 0, kVertex = 1 };

// The game's special render passes, counted by CountPass.
inline constexpr std::uint32_t kSpecialPassCount = 6;
enum class PassEdge : std::uint8_t { kBegin, kEnd };

// The constant upload (r3 the device, r4, r5 the register bank, r6 the
// block): a non-zero device becomes the fetch-state block whatever the
// scene switch says; with `sorvane_native_render_scene` on, a non-zero
// block of bank 0x4400 becomes the pixel-constant block and one of bank
// 0x4000 the vertex-constant block (counted).
void NotePfxBank(const std::uint8_t* base, std::uint32_t r4, std::uint32_t bank_id,
                 std::uint32_t value, std::uint32_t device);

// A shader bind: the vertex slot sets `vs_obj`, the pixel slot `ps_obj`;
// then the front end's editor-shader test runs on the object.
void SetShaderObject(ShaderStage slot, std::uint32_t shader_object);

// A render-state upload (r4, r5 the bank id, r6 the block): block 0 is
// ignored; each of the first 8 distinct bank ids is logged once; the block
// becomes the last render-state bank block.
void OnRenderStateUpload(std::uint32_t r4, std::uint32_t bank_id, std::uint32_t block);

// The six (A) or four (B) big-endian words at `block`, stored in host
// order; block 0, or a block that cannot be read, stores nothing.
void CaptureStateBlockA(const std::uint8_t* base, std::uint32_t block);
void CaptureStateBlockB(const std::uint8_t* base, std::uint32_t block);

// Raises (begin) or lowers (end) the nesting counter of special pass
// `pass`; a pass above 5 is ignored.
void CountPass(std::uint32_t pass, PassEdge edge);
// Bit p set while the counter of pass p is non-zero (an unmatched end
// included).
std::uint32_t CurrentPassMask();
std::int32_t PassNesting(std::uint32_t pass);

std::uint32_t CurrentVertexConstantBlock();
std::uint32_t CurrentPixelConstantBlock();
std::uint32_t CurrentFetchStateBlock();
std::uint32_t CurrentVertexShader();  // vs_obj
std::uint32_t CurrentPixelShader();   // ps_obj
std::uint32_t LastRenderStateBankBlock();
std::uint64_t VertexConstantBankCount();
std::array<std::uint32_t, 6> StateBlockA();
std::array<std::uint32_t, 4> StateBlockB();

}  // namespace sorvane::native_scene
