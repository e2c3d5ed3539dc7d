#pragma once

// What a draw is, told by the names of the game's current shaders: a shader
// object carries its name (a path-like text such as one ending in
// "\tree_defaultPS"), so a draw is recognised without decoding shader code.
// The cached tests make each answer one lookup after an object's first
// sight; an object keeps its first answer for the life of the process.
//
// Every test reads the name through the guarded copy: an object below
// 0x10000, an empty name or an unreadable one gives 0 (false). The two-
// shader tests look at the bound vertex shader (`vs_obj`) first and at the
// pixel shader (`ps_obj`) only when the vertex shader gives no match.
//
// Threads: the game's render thread. Each cache takes its own mutex for one
// lookup or insertion, so a test from another thread is safe too.

#include <cstdint>
#include <string_view>

namespace sorvane::native_scene {

// The answers of the classifying tests below; 0 in each is no match.
enum EnvironmentShaderClass : std::uint8_t {
  kNoShaderName = 0,
  kOtherShaderName = 1,
  kEnvironmentShaderName = 2,
};
enum DefaultPsClass : std::uint8_t {
  kNotDefaultPs = 0,
  kTreeDefaultPs = 1,
  kProxyWorldDefaultPs = 2,
  kDynamicObjectDefaultPs = 3,
};
enum OutlineShaderClass : std::uint8_t {
  kNotOutlineShader = 0,
  kSkyOutlineShader = 1,
  kWorldOutlineShader = 2,
  kEdgeDetectShader = 3,
};
enum SplineShaderClass : std::uint8_t {
  kNotSplineShader = 0,
  kSplineDarkenShader = 1,
  kSplineDefaultShader = 2,
};

// kNoShaderName for an object below 0x10000 or an empty name;
// kEnvironmentShaderName when the name (first 119 characters) contains
// "\baseenvironment", "\defaultenvironment" or "\decalenvironment";
// kOtherShaderName for any other name. Non-zero answers are cached for the
// first 4096 objects.
std::uint8_t ClassifyEnvironmentShader(const std::uint8_t* base, std::uint32_t shader_object);

// ClassifyEnvironmentShader of `vs_obj`, or of `ps_obj` when that gives
// kNoShaderName, is kEnvironmentShaderName.
bool IsEnvironmentFamilyDraw(const std::uint8_t* base);

// The name of `vs_obj`, else that of `ps_obj`, contains the text (first 119
// characters; uncached).
bool ShaderNameContains(const std::uint8_t* base, std::string_view text);
bool IsFlowingWaterDraw(const std::uint8_t* base);        // "\flowingwateralpha"
bool IsScrollIncandescentDraw(const std::uint8_t* base);  // "\scrollincandescent"

// A DefaultPsClass, by the first 95 characters: kTreeDefaultPs
// "\tree_defaultPS" or "\treeanimate_defaultPS", else kProxyWorldDefaultPs
// "\proxyworld_defaultPS", else kDynamicObjectDefaultPs
// "\dynamicobject_defaultPS" or "\alphatestdynamicobject_defaultPS", else
// kNotDefaultPs. Cached for the first 4096 objects.
std::uint8_t ClassifyDefaultPsShader(const std::uint8_t* base, std::uint32_t shader_object);

// The name (first 95 characters) contains "blur_hBlurPS". Cached for the
// first 1024 objects.
bool IsHorizontalBlurShader(const std::uint8_t* base, std::uint32_t shader_object);

// An OutlineShaderClass, by the first 119 characters: kSkyOutlineShader
// "\sky_", else kWorldOutlineShader "\environmentpark" or "\dynamicobject",
// else kEdgeDetectShader "postfx_edgedetectstencil", else kNotOutlineShader.
// Cached for the first 4096 objects.
std::uint8_t ClassifyOutlineShader(const std::uint8_t* base, std::uint32_t shader_object);

// A SplineShaderClass, by the 96 bytes at the name, read at once:
// kSplineDarkenShader "spline_darken", else kSplineDefaultShader
// "spline_default", else kNotSplineShader (also when they cannot be read).
// Cached without a limit.
std::uint8_t ClassifySplineShader(const std::uint8_t* base, std::uint32_t shader_object);

}  // namespace sorvane::native_scene
