#pragma once

// The translated game code as the program links it: the mapping rows of the
// translated functions and the native overrides that replace some of them.
// With `generated/` present the build takes both tables from it; without it
// each table is its zero row alone, and no guest code can start.

#include <cstdint>
#include <vector>

#include "qel/system/ppc_context.h"
#include "qel/system/ppc_image_info.h"

namespace sorvane {

inline constexpr std::uint32_t kCodeBase = 0x82380000;
inline constexpr std::uint32_t kCodeSize = 0xC1E16C;
inline constexpr std::uint32_t kImageBase = 0x82000000;
inline constexpr std::uint32_t kImageSize = 0x11B0000;

// The translated functions, sorted by guest address, ended by a zero row.
const qel::PPCFuncMapping* TranslatedFuncMappings();

// The game's second module, its web engine (ZKWebkit): its ranges and its
// translated functions (ended by a zero row), registered at post-setup.
inline constexpr std::uint32_t kWebkitCodeBase = 0x880B0000;
inline constexpr std::uint32_t kWebkitCodeSize = 0x3ECAD0;
inline constexpr std::uint32_t kWebkitImageBase = 0x88000000;
inline constexpr std::uint32_t kWebkitImageSize = 0x4C0000;
const qel::PPCFuncMapping* TranslatedWebkitFuncMappings();

// The game's guest function 0x82F6FAA0 and the word that gates it.
inline constexpr std::uint32_t kGatedFunction = 0x82F6FAA0;
inline constexpr std::uint32_t kGateWord = 0x830EF8C0;

// The override of 0x82F6FAA0: when the word at 0x830EF8C0 is zero, r3 = 0
// and the translated body does not run; otherwise the body runs.
void GatedFunctionOverride(PPCContext& ctx, std::uint8_t* base);

// The body the override runs: the translated one, from the mapping rows.
// Tests put a stand-in body here.
void SetGatedFunctionBody(PPCFunc* body);

// The rows the image description hands the runtime: the translated rows,
// with each row that a module overrides (0x82F6FAA0 here, the hook layer's
// rows in capture/hooks/native_render.h) naming the override and its translated
// body kept in the override's slot. Ended by a zero row. Logs each mapped
// override by address and name (debug) and how many were mapped (info).
std::vector<qel::PPCFuncMapping> BuildImageMappings(const qel::PPCFuncMapping* translated);

}  // namespace sorvane
