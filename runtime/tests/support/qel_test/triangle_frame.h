#pragma once

// PM4 pieces of a frame drawn through a backend's whole draw path, shared
// by the draw tests and the end-to-end swap tests: the render state of a
// k_8_8_8_8 colour target drawn by a constant-colour pixel shader without
// depth, the two shaders (microcode builder), a draw of vertices given in
// guest screen pixels, and a resolve of the whole target into a tiled
// k_8_8_8_8 texture that can clear the target after it.
//
// Vertex data and resolve rectangles are written, big-endian, into guest
// physical memory at addresses the caller picks; both go through vertex
// fetch constant 0, so a stream that later describes a texture with fetch
// constant 0 writes it after the last draw. The fetch-constant table draws
// go through any of the 96 vertex fetch constants instead, in one of a few
// vertex layouts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/graphics/ucode.h"
#include "qel/memory/xmemory.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/reference_raster.h"

namespace qel::test {

// A target of width x height pixels at EDRAM tile `color_base`.
struct TriangleTarget {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t color_base = 0;
  // RB_COLOR_INFO's format field (0: k_8_8_8_8).
  std::uint32_t color_format = 0;
};

// Position (x, y) from vertex fetch constant 0, two floats per vertex; z 0,
// w 1.
std::vector<std::uint32_t> TrianglePositionVertexShader();
// The same, moved by float constant 0 of the vertex stage: position = the
// fetched (x, y, 0, 1) + c0.
std::vector<std::uint32_t> TriangleOffsetPositionVertexShader();
// The position shader that also exports the fetched (x, y, 0, 1) to
// memory: eA = r0.x * c13 + c12 (c12 the stream constant, c13 = (0, 1, 0,
// 0): element = the vertex index), eM0 = the fetched position.
std::vector<std::uint32_t> TriangleExportingPositionVertexShader();
// A shader that exports the four floats vertex fetch constant 0 holds for
// the vertex (k_32_32_32_32_FLOAT, 16 bytes per vertex), which are its
// position too: eA as above, eM0 = the fetch.
std::vector<std::uint32_t> TriangleExportingFetchVertexShader();
// Colour 0 = float constant `constant` of the pixel stage.
std::vector<std::uint32_t> TriangleConstantColorPixelShader(std::uint32_t constant = 0);
// c12 and c13 of the exporting shader: `element_count` elements of texture
// format `format` (6: k_8_8_8_8, 37: k_32_32_FLOAT) at `dest_address`,
// byte-swapped by `endian` (2: 8-in-32, as a vertex fetch constant reads).
void WriteTriangleExportStream(Pm4Builder& stream, std::uint32_t dest_address,
                               std::uint32_t format, std::uint32_t endian,
                               std::uint32_t element_count);

// Guest clip-space x and y of a screen position of the target's viewport.
std::array<float, 2> TriangleClipOf(const TriangleTarget& target, const RasterPoint& point);

// The render state of the target: viewport and scissors over all of it,
// pixel centres at half-integers, blending off.
void WriteTriangleTargetState(Pm4Builder& stream, const TriangleTarget& target);
// Loads the two shaders above as the vertex and pixel shader.
void WriteTriangleShaders(Pm4Builder& stream);
// A resolve of the whole target into a tiled k_8_8_8_8 texture at
// `dest_address` (pitch: the target's width), clearing the target to
// `clear_value` after it when `clear` is set. The copy rectangle goes to
// `rectangle_address` (24 bytes).
void WriteTriangleResolve(Pm4Builder& stream, memory::Memory& memory,
                          const TriangleTarget& target, std::uint32_t rectangle_address,
                          std::uint32_t dest_address, bool clear, std::uint32_t clear_value = 0);
// The points' positions at `vertex_address` (8 bytes per point), pixel
// constant 0 `color` and the draw of `primitive_type` with auto indices.
void WriteTriangleDraw(Pm4Builder& stream, memory::Memory& memory, const TriangleTarget& target,
                       std::uint32_t vertex_address, std::uint32_t primitive_type,
                       const std::vector<RasterPoint>& points, const std::array<float, 4>& color);

// A way of storing a triangle's positions for a vertex fetch: the format,
// the vertex stride and the dword of the position within a vertex (in
// dwords), and how the fetch reads integer formats. Positions are clip-space
// multiples of 1/32 (pixel corners of a 64 x 64 target), which every layout
// holds exactly.
struct TriangleFetchLayout {
  const char* name;
  graphics::xenos::VertexFormat format;
  std::uint32_t stride;
  std::uint32_t offset;
  bool is_signed = false;
  bool is_integer = false;
  std::int32_t exp_adjust = 0;
};
// The layouts the fetch-constant tables cycle through: 32-bit and 16-bit
// floats, signed 16- and 10-bit integers scaled by the exponent adjustment,
// strides with padding before and after the position.
std::span<const TriangleFetchLayout> TriangleFetchLayouts();
// Position (x, y, 0, 1) fetched through vertex fetch constant `slot` (0-95)
// in `layout`.
std::vector<std::uint32_t> TriangleFetchVertexShader(std::uint32_t slot,
                                                     const TriangleFetchLayout& layout);
// The points' positions at `vertex_address` in `layout`, vertex fetch
// constant `slot` over them, pixel constant 0 `color` and a triangle list
// draw with auto indices. Load TriangleFetchVertexShader(slot, layout)
// first.
void WriteTriangleFetchedDraw(Pm4Builder& stream, memory::Memory& memory,
                              const TriangleTarget& target, std::uint32_t slot,
                              const TriangleFetchLayout& layout, std::uint32_t vertex_address,
                              const std::vector<RasterPoint>& points,
                              const std::array<float, 4>& color);
// The fetch-constant tables draw 32 constants per frame into a 64 x 64
// target, one triangle in each 8 x 16 cell: the triangle of cell `cell`
// (0-31) and the colour of constant `slot`.
std::vector<RasterPoint> TriangleFetchCellPoints(std::uint32_t cell);
std::array<float, 4> TriangleFetchColor(std::uint32_t slot);

// Draws at the edges of guest memory, for both backends: each draws a
// triangle with TriangleExportingFetchVertexShader, whose vertex fetch
// constant 0 and memory export stream (three k_32_32_32_32_FLOAT elements,
// one per vertex, unswapped) lie at the row's addresses. Whatever lies
// outside the 512 MiB of physical memory reads as zero, and an element
// (dword) that would land there is dropped; addresses never wrap.
struct EdgeAccessDraw {
  const char* name;
  std::uint32_t fetch_address;
  std::uint32_t export_address;
};
const std::vector<EdgeAccessDraw>& EdgeAccessDraws();
// (start, length): the guest memory the draws read and write, and where an
// address wrapped at 4 GiB or at 512 MiB would land.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& EdgeAccessRegions();
// Fills the regions with distinct normal floats, as host-order words (what
// an unswapped fetch reads).
void FillEdgeAccessRegions(memory::Memory& memory);
// The regions' bytes once every edge draw ran, from their bytes now: the
// in-range dwords of each draw's elements exported over them in order.
std::vector<std::vector<std::uint8_t>> ExpectedEdgeAccessRegions(const memory::Memory& memory);
// Empty when `actual` equals `expected`, else the region's first
// differing dwords (at most 8) by guest address.
std::string EdgeAccessDifferences(std::uint32_t start, const std::uint8_t* actual,
                                  const std::vector<std::uint8_t>& expected);
// Loads the exporting shader and the constant-colour pixel shader, and
// writes every edge draw.
void WriteEdgeAccessDraws(Pm4Builder& stream);

// The packed k_8_8_8_8 word of a colour as the EDRAM model packs it (red in
// the low byte).
std::uint32_t TrianglePacked8888(const std::array<float, 4>& color);

// Whether the reference's pixel (x, y) and all its neighbours within
// `margin` pixels hold one value: away from the edges that filtering or
// rasterisation differences may touch.
bool AwayFromEdges(const ReferenceRaster& reference, std::uint32_t x, std::uint32_t y,
                   std::uint32_t margin);

}  // namespace qel::test
