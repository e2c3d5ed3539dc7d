/*
 * Supplies shaders, command streams and expected results for tests that draw simple triangles. A
 * frame is written as target state, shaders, draws and then a resolve that copies the render
 * target to memory. Vertices go into guest memory at once, while the stream refers to them by
 * address and runs later. Pixel positions pass through TriangleClipOf, which undoes the viewport
 * that WriteTriangleTargetState sets, so the two must stay in step. The edge access functions
 * cover fetches and exports around the end of physical memory and model the bytes those should
 * leave behind.
 */
#include "qel_test/triangle_frame.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/ucode.h"
#include "qel_test/edram_model.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {

namespace {

namespace gpu = qel::graphics;

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

// The half of a float that a half holds exactly (the table's positions).
std::uint32_t HalfBits(float value) {
  const std::uint32_t bits = FloatBits(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  // Zero has no exponent to rebias; 0 - 127 + 15 would wrap.
  if (!(bits & 0x7FFFFFFF)) return sign;
  // Moves the exponent from bias 127 to bias 15: -0.5 has exponent 126, which becomes 14, giving
  // 0xB800. The value must lie in the normal range of a half, and the low 13 mantissa bits are
  // dropped.
  const std::uint32_t exponent = ((bits >> 23) & 0xFF) - 127 + 15;
  return sign | (exponent << 10) | ((bits >> 13) & 0x3FF);
}

}  // namespace

// One exec with a fetch and an ALU instruction: two floats are read into r1 and moved to the
// position export. It reads fetch constant fields that the vertex fetch leaves at their defaults.
std::vector<std::uint32_t> TrianglePositionVertexShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
                          true));
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  // Fills in z = 0 and w = 1, so a vertex needs just two floats and clip coordinates equal
  // normalized ones.
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
  fetch.format = std::uint32_t(gpu::xenos::VertexFormat::k_32_32_FLOAT);
  fetch.stride = 2;
  program.AddInstruction(fetch.Encode());
  ucode::Alu position;
  position.vector_opcode = 2;  // max r1, r1: a move
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(position.Encode());
  return program.Build();
}

// Like TrianglePositionVertexShader, but adds c0 to the position, so a draw can be moved through a
// constant without rewriting its vertices. The addition covers all four components; c0.w has to be
// 0 for w to stay 1.
std::vector<std::uint32_t> TriangleOffsetPositionVertexShader() {
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
  fetch.format = 37;  // 32_32_FLOAT
  fetch.stride = 2;
  ucode::Alu position;
  position.vector_opcode = 0;  // add
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  // An add uses the first two sources; r0 just fills the third.
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(0),
                  ucode::AluOperand::Register(0)};
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
                          true));
  program.AddInstruction(fetch.Encode());
  program.AddInstruction(position.Encode());
  return program.Build();
}

// Exports the position and also writes it to memory. The second exec holds the address and then
// the data, after an Alloc for one memory export. WriteTriangleExportStream has to set c12 and
// c13, from which the address is computed.
std::vector<std::uint32_t> TriangleExportingPositionVertexShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})}));
  program.Add(ucode::Alloc(3, 1));
  // Starts at instruction 2, after the fetch and the position. A sequence of 0 marks both as ALU
  // instructions.
  program.Add(ucode::Exec({.first_instruction = 2, .count = 2, .sequence = 0}, true));
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
  fetch.format = std::uint32_t(gpu::xenos::VertexFormat::k_32_32_FLOAT);
  fetch.stride = 2;
  program.AddInstruction(fetch.Encode());
  ucode::Alu position;
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(position.Encode());
  ucode::Alu address;
  // Computes r0.x * c13 + c12, with the vertex index in r0.x. c13 is 1 in y and 0 elsewhere, so
  // the index is added to the element index in c12.y, and each vertex writes its own element.
  address.vector_opcode = 11;  // mad
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {ucode::AluOperand::Register(0, "xxxx"), ucode::AluOperand::Constant(13),
                 ucode::AluOperand::Constant(12)};
  program.AddInstruction(address.Encode());
  // A copy of the position export with another destination, so memory gets the same four
  // components.
  ucode::Alu data = position;
  data.vector_dest = 33;
  program.AddInstruction(data.Encode());
  return program.Build();
}

// The same structure as TriangleExportingPositionVertexShader, but it fetches whole vertices of
// four floats without a swizzle of its own. Each 16-byte vertex thus reaches memory component for
// component, which the edge access draws rely on.
std::vector<std::uint32_t> TriangleExportingFetchVertexShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})}));
  program.Add(ucode::Alloc(3, 1));
  program.Add(ucode::Exec({.first_instruction = 2, .count = 2, .sequence = 0}, true));
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  fetch.format = std::uint32_t(gpu::xenos::VertexFormat::k_32_32_32_32_FLOAT);
  fetch.stride = 4;
  program.AddInstruction(fetch.Encode());
  ucode::Alu position;
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(position.Encode());
  ucode::Alu address;
  address.vector_opcode = 11;  // mad
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {ucode::AluOperand::Register(0, "xxxx"), ucode::AluOperand::Constant(13),
                 ucode::AluOperand::Constant(12)};
  program.AddInstruction(address.Encode());
  ucode::Alu data = position;
  data.vector_dest = 33;
  program.AddInstruction(data.Encode());
  return program.Build();
}

// Sets c12 and c13 for the exporting shaders. At exponent 150 a float's lowest mantissa bit is
// worth 1, so adding the vertex index as a float changes the low bits like an integer: 0x4B000000
// plus 2.0 is 0x4B000002. The address must be a multiple of 4; 0x900 is stored as 0x40000240. The
// 1.0 is c13.y, the step per vertex.
void WriteTriangleExportStream(Pm4Builder& stream, std::uint32_t dest_address,
                               std::uint32_t format, std::uint32_t endian,
                               std::uint32_t element_count) {
  // Integers as floats of exponent 150 (0x4B000000): x the base in dwords
  // with 1 in bits 30-31, y the first element index, z the format and the
  // swap, w the element count.
  stream.SetConstant(pm4::ConstantType::kAlu, 12 * 4,
                     {(1u << 30) | (dest_address >> 2), 0x4B000000u,
                      0x4B000000u | (format << 8) | endian,
                      0x4B000000u | element_count, 0, FloatBits(1.0f), 0, 0});
}

// Exports one constant as the colour. The constant is given in all three sources, and the maximum
// of the first two equal ones is a move.
std::vector<std::uint32_t> TriangleConstantColorPixelShader(std::uint32_t constant) {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  ucode::Alu color;
  color.vector_opcode = 2;
  color.is_export = true;
  color.vector_dest = 0;
  color.vector_mask = 0b1111;
  color.src = {ucode::AluOperand::Constant(constant), ucode::AluOperand::Constant(constant),
               ucode::AluOperand::Constant(constant)};
  program.AddInstruction(color.Encode());
  return program.Build();
}

// Inverts the viewport mapping. With a width of 640, x = 0, 320 and 640 become -1, 0 and 1. The y
// axis flips: the top row edge, y = 0, becomes +1.
std::array<float, 2> TriangleClipOf(const TriangleTarget& target, const RasterPoint& point) {
  const float half_width = float(target.width) * 0.5f;
  const float half_height = float(target.height) * 0.5f;
  return {(float(point.x) - half_width) / half_width,
          (half_height - float(point.y)) / half_height};
}

void WriteTriangleTargetState(Pm4Builder& stream, const TriangleTarget& target) {
  const std::uint32_t half_width = FloatBits(float(target.width) * 0.5f);
  const std::uint32_t half_height = FloatBits(float(target.height) * 0.5f);
  const std::uint32_t negative_half_height = FloatBits(-float(target.height) * 0.5f);
  // Width in the low half and height in the high half, the form both scissors' bottom-right
  // registers take.
  const std::uint32_t corner = target.width | (target.height << 16);
  stream.Type0(gpu::RB_MODECONTROL, {4});
  stream.Type0(gpu::RB_SURFACE_INFO, {target.width});
  // The EDRAM base is in the low bits and the format starts at bit 16, so the base must stay below
  // 0x10000.
  stream.Type0(gpu::RB_COLOR_INFO, {target.color_base | (target.color_format << 16)});
  stream.Type0(gpu::RB_COLOR_MASK, {0xF});
  stream.Type0(gpu::RB_BLENDCONTROL0, {0x00010001});
  stream.Type0(gpu::RB_DEPTHCONTROL, {0});
  stream.Type0(gpu::PA_SU_SC_MODE_CNTL, {0});
  stream.Type0(gpu::PA_CL_CLIP_CNTL, {0});
  // Pixel centres at half-integers, no half-pixel offset.
  stream.Type0(gpu::PA_SU_VTX_CNTL, {1});
  stream.Type0(gpu::PA_CL_VTE_CNTL, {0x3F});
  // Six registers in a row: scale and offset for x, y and z. The negative y scale makes clip +1
  // land on row 0, since -h/2 * 1 + h/2 = 0; TriangleClipOf depends on this.
  stream.Type0(gpu::PA_CL_VPORT_XSCALE, {half_width, half_width, negative_half_height,
                                          half_height, FloatBits(0.5f), FloatBits(0.5f)});
  stream.Type0(gpu::PA_SC_WINDOW_OFFSET, {0});
  stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_TL, {1u << 31});
  stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {corner});
  stream.Type0(gpu::PA_SC_SCREEN_SCISSOR_TL, {0});
  stream.Type0(gpu::PA_SC_SCREEN_SCISSOR_BR, {corner});
  stream.Type0(gpu::SQ_PROGRAM_CNTL, {0});
  stream.Type0(gpu::SQ_CONTEXT_MISC, {0});
  stream.Type0(gpu::VGT_OUTPUT_PATH_CNTL, {0});
  // Vertex indices are clamped to this range.
  stream.Type0(gpu::VGT_MAX_VTX_INDX, {0xFFFFFF, 0, 0});
}

// Loads the vertex shader as type 0 and the pixel shader as type 1.
void WriteTriangleShaders(Pm4Builder& stream) {
  stream.ImLoadImmediate(0, TrianglePositionVertexShader());
  stream.ImLoadImmediate(1, TriangleConstantColorPixelShader());
}

void WriteTriangleResolve(Pm4Builder& stream, memory::Memory& memory,
                          const TriangleTarget& target, std::uint32_t rectangle_address,
                          std::uint32_t dest_address, bool clear, std::uint32_t clear_value) {
  // The copy rectangle from vertex fetch constant 0, the copy by a draw in
  // EDRAM mode 6.
  const float corners[6] = {0, 0, float(target.width), 0, 0, float(target.height)};
  // Three corners describe the rectangle: (0, 0), (width, 0) and (0, height); the fourth is
  // implied. They are given in pixels, not in clip space as the triangles are. The words are
  // stored big-endian, and the fetch constant below asks for the matching swap.
  for (std::uint32_t i = 0; i < 6; ++i) {
    StoreBigEndian(memory.TranslatePhysical(rectangle_address + 4 * i), FloatBits(corners[i]));
  }
  // Takes over fetch constant 0, so a draw after the resolve has to set it again, as
  // WriteTriangleDraw does. The low two bits of the address hold the type, so the address must be
  // a multiple of 4. The size is six dwords.
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {rectangle_address | 3, (6u << 2) | 2});
  stream.Type0(gpu::RB_COPY_CONTROL, {clear ? 1u << 8 : 0u});
  stream.Type0(gpu::RB_COPY_DEST_BASE,
               {dest_address, target.width | (target.height << 16), 6u << 7});
  // Written in either case; bit 8 of the copy control above decides whether the clear takes place.
  stream.Type0(gpu::RB_COLOR_CLEAR, {clear_value, 0});
  stream.Type0(gpu::RB_MODECONTROL, {6});
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 8;
  // Indices are generated as 0, 1, 2, so no index buffer is needed.
  initiator.source_select = 2;
  initiator.index_count = 3;
  stream.DrawIndx(initiator);
  // Back to the mode that WriteTriangleTargetState sets, so that later draws render instead of
  // copying.
  stream.Type0(gpu::RB_MODECONTROL, {4});
}

// Draws the points in one colour. The vertices are stored right away but read when the stream
// runs, so two draws in one stream need separate vertex addresses, or both would see the points
// written last.
void WriteTriangleDraw(Pm4Builder& stream, memory::Memory& memory, const TriangleTarget& target,
                       std::uint32_t vertex_address, std::uint32_t primitive_type,
                       const std::vector<RasterPoint>& points, const std::array<float, 4>& color) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::array<float, 2> clip = TriangleClipOf(target, points[i]);
    for (std::size_t c = 0; c < 2; ++c) {
      // Eight bytes per vertex: y of vertex 2 goes to offset 8 * 2 + 4 = 20.
      StoreBigEndian(memory.TranslatePhysical(vertex_address + std::uint32_t(8 * i + 4 * c)),
                     FloatBits(clip[c]));
    }
  }
  const std::uint32_t dwords = std::uint32_t(points.size() * 2);
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {vertex_address | 3, (dwords << 2) | 2});
  // ALU constants are addressed in dwords, four per constant, so this is constant 256, where the
  // pixel shader's constants begin.
  stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                     {FloatBits(color[0]), FloatBits(color[1]), FloatBits(color[2]),
                      FloatBits(color[3])});
  pm4::DrawInitiator initiator;
  initiator.primitive_type = primitive_type;
  initiator.source_select = 2;
  initiator.index_count = std::uint32_t(points.size());
  stream.DrawIndx(initiator);
}

// Vertex layouts for the fetch tests: name, format, stride and offset in dwords, then for integer
// formats two flags and an exponent adjustment. The exponent -5 scales by 1/32, undoing the factor
// of 32 that WriteTriangleFetchedDraw applies. The table is static, so the returned span stays
// valid.
std::span<const TriangleFetchLayout> TriangleFetchLayouts() {
  using Format = gpu::xenos::VertexFormat;
  static const TriangleFetchLayout kLayouts[] = {
      {"32_32_FLOAT", Format::k_32_32_FLOAT, 2, 0},
      {"32_32_FLOAT after a pad", Format::k_32_32_FLOAT, 3, 1},
      {"16_16_FLOAT", Format::k_16_16_FLOAT, 1, 0},
      {"32_32_32_FLOAT, z dropped", Format::k_32_32_32_FLOAT, 4, 0},
      {"16_16 signed integer / 32", Format::k_16_16, 2, 1, true, true, -5},
      {"16_16_16_16_FLOAT", Format::k_16_16_16_16_FLOAT, 3, 0},
      {"32_32_32_32_FLOAT", Format::k_32_32_32_32_FLOAT, 5, 0},
      {"2_10_10_10 signed integer / 32", Format::k_2_10_10_10, 1, 0, true, true, -5},
  };
  return kLayouts;
}

std::vector<std::uint32_t> TriangleFetchVertexShader(std::uint32_t slot,
                                                     const TriangleFetchLayout& layout) {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
                          true));
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
  // Three vertex fetch constants share each six-dword fetch constant.
  fetch.fetch_constant = slot / 3;
  fetch.fetch_constant_sub = slot % 3;
  fetch.format = std::uint32_t(layout.format);
  fetch.is_signed = layout.is_signed;
  fetch.is_integer = layout.is_integer;
  fetch.exp_adjust = layout.exp_adjust;
  fetch.stride = layout.stride;
  fetch.offset = std::int32_t(layout.offset);
  program.AddInstruction(fetch.Encode());
  ucode::Alu position;
  position.vector_opcode = 2;  // max r1, r1: a move
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(position.Encode());
  return program.Build();
}

// Encodes the points in the layout's format, points the given fetch slot at them and draws a
// triangle list. It has to be paired with TriangleFetchVertexShader for the same slot and layout.
// Components past y get values that would move the triangle if the shader's swizzle let them
// through.
void WriteTriangleFetchedDraw(Pm4Builder& stream, memory::Memory& memory,
                              const TriangleTarget& target, std::uint32_t slot,
                              const TriangleFetchLayout& layout, std::uint32_t vertex_address,
                              const std::vector<RasterPoint>& points,
                              const std::array<float, 4>& color) {
  using Format = gpu::xenos::VertexFormat;
  // Padding words hold a pattern the position must not pick up.
  std::vector<std::uint32_t> words(points.size() * layout.stride, 0x7F7F7F7Fu);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::array<float, 2> clip = TriangleClipOf(target, points[i]);
    // The element starts `offset` dwords into its vertex; the words around it keep the padding
    // pattern.
    std::uint32_t* vertex = words.data() + i * layout.stride + layout.offset;
    const auto fixed = [&](std::size_t c, std::uint32_t bits) {
      // Converts to units of 1/32 and keeps the low bits in two's complement: -0.5 becomes -16, or
      // 0x3F0 in 10 bits. The cast truncates, so positions that are not multiples of 1/32 are not
      // reproduced exactly.
      return std::uint32_t(std::int32_t(clip[c] * 32.0f)) & ((1u << bits) - 1);
    };
    switch (layout.format) {
      case Format::k_16_16_FLOAT:
        // x goes into the low half of the dword and y into the high half.
        vertex[0] = HalfBits(clip[0]) | (HalfBits(clip[1]) << 16);
        break;
      case Format::k_16_16_16_16_FLOAT:
        vertex[0] = HalfBits(clip[0]) | (HalfBits(clip[1]) << 16);
        // z and w are neither 0 nor 1, so taking them from memory instead of from the swizzle
        // would show.
        vertex[1] = HalfBits(5.0f) | (HalfBits(-3.0f) << 16);
        break;
      case Format::k_16_16:
        vertex[0] = fixed(0, 16) | (fixed(1, 16) << 16);
        break;
      case Format::k_2_10_10_10:
        // x and y take the two lowest 10-bit fields; the other two fields hold nonzero filler.
        vertex[0] = fixed(0, 10) | (fixed(1, 10) << 10) | (0x155u << 20) | (1u << 30);
        break;
      default:
        // 32-bit floats; components past y are ignored by the swizzle.
        vertex[0] = FloatBits(clip[0]);
        vertex[1] = FloatBits(clip[1]);
        // Stops at the end of the vertex, so a two-float layout writes nothing here. With a stride
        // of 4, 32_32_32_FLOAT also fills its padding word; with a stride of 5, the last word
        // keeps the pattern.
        for (std::uint32_t c = 2; c < 4 && c < layout.stride - layout.offset; ++c) {
          vertex[c] = FloatBits(7.0f);
        }
        break;
    }
  }
  // Stored big-endian to match the 8-in-32 swap in the fetch constant.
  for (std::size_t i = 0; i < words.size(); ++i) {
    StoreBigEndian(memory.TranslatePhysical(vertex_address + std::uint32_t(4 * i)), words[i]);
  }
  // Type 3, 8-in-32 swapped, the size in dwords above bit 2.
  stream.SetConstant(pm4::ConstantType::kFetch, slot * 2,
                     {vertex_address | 3, (std::uint32_t(words.size()) << 2) | 2});
  stream.SetConstant(
      pm4::ConstantType::kAlu, 256 * 4,
      {FloatBits(color[0]), FloatBits(color[1]), FloatBits(color[2]), FloatBits(color[3])});
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 4;
  initiator.source_select = 2;
  initiator.index_count = std::uint32_t(points.size());
  stream.DrawIndx(initiator);
}

// Gives each cell a triangle inside its own 8 by 16 pixel box, eight to a row and four rows, so
// triangles of different cells do not touch. Cell 10 has its corner at (16, 16) and yields (17,
// 18), (23, 19) and (18, 30). Cell 32 falls on cell 0 again.
std::vector<RasterPoint> TriangleFetchCellPoints(std::uint32_t cell) {
  const double x = 8.0 * (cell % 8);
  const double y = 16.0 * (cell / 8 % 4);
  return {{x + 1, y + 2}, {x + 7, y + 3}, {x + 2, y + 14}};
}

// The three channels split the slot into slot % 8, slot / 8 % 4 and slot / 32, so slots 0 to 95
// all get different colours. Slot 42 gives 2/7, 1/3 and 0.4. From slot 96 on, blue would exceed 1.
std::array<float, 4> TriangleFetchColor(std::uint32_t slot) {
  // No channel lands halfway between two 8-bit values.
  return {float(slot % 8) / 7.0f, float(slot / 8 % 4) / 3.0f, float(slot / 32) * 0.4f, 1.0f};
}

// Each entry is a name, a fetch address and an export address for three elements of 16 bytes. The
// order matters: the last two both write the 8 bytes at 0x1FFFFFF8, and the exports near the end
// land on bytes that the first two draws fetch. ExpectedEdgeAccessRegions replays the entries in
// the same order.
const std::vector<EdgeAccessDraw>& EdgeAccessDraws() {
  static const std::vector<EdgeAccessDraw> draws = {
      {"a fetch crossing the end of physical memory", 0x1FFFFFF0, 0x300000},
      {"a fetch with its first vertex across the end", 0x1FFFFFF8, 0x300300},
      {"a fetch past 512 MiB, its second vertex past 4 GiB", 0xFFFFFFF0, 0x300100},
      {"a fetch past 512 MiB", 0x20000100, 0x300200},
      {"an export to 0xFFFFFFF0, wrapping at 4 GiB", 0x800, 0xFFFFFFF0},
      {"an export crossing the end of physical memory", 0x900, 0x1FFFFFE0},
      {"an export with its first element across the end", 0xA00, 0x1FFFFFF8},
  };
  return draws;
}

// These ranges have to contain every address below 512 MiB that the draws read or write; a new
// draw outside them makes ExpectedEdgeAccessRegions report a failure.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& EdgeAccessRegions() {
  static const std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = {
      {0, 0x1000}, {0x300000, 0x1000}, {0x1FFFF000, 0x1000}};
  return regions;
}

void FillEdgeAccessRegions(memory::Memory& memory) {
  for (const auto& [start, length] : EdgeAccessRegions()) {
    for (std::uint32_t offset = 0; offset < length; offset += 4) {
      // Gives each dword in the regions its own value, with its dword index as the mantissa of a
      // float from 1 up to 2: address 0x300100 holds 0x3F8C0040. These are normal floats, so no
      // NaN or denormal handling can alter them on the way through the shader, and a misplaced
      // dword can be recognised.
      const std::uint32_t word = 0x3F800000u | (((start + offset) >> 2) & 0x7FFFFF);
      std::memcpy(memory.TranslatePhysical(start + offset), &word, 4);
    }
  }
}

// Takes the present contents of the regions and applies the draws to that copy, leaving memory
// itself unchanged. Call it after FillEdgeAccessRegions and before the stream runs, or the copy
// would already contain the results.
std::vector<std::vector<std::uint8_t>> ExpectedEdgeAccessRegions(const memory::Memory& memory) {
  const auto& regions = EdgeAccessRegions();
  std::vector<std::vector<std::uint8_t>> image;
  for (const auto& [start, length] : regions) {
    const std::uint8_t* bytes = memory.TranslatePhysical(start);
    image.emplace_back(bytes, bytes + length);
  }
  // Finds the copy's bytes for a dword that lies wholly inside one region. Anything else is
  // recorded as a test failure and gives null, which the callers below skip.
  auto locate = [&](std::uint64_t address) -> std::uint8_t* {
    for (std::size_t i = 0; i < regions.size(); ++i) {
      if (address >= regions[i].first && address + 4 <= regions[i].first + regions[i].second) {
        return image[i].data() + (address - regions[i].first);
      }
    }
    ADD_FAILURE() << "an edge draw touches 0x" << std::hex << address << ", outside the regions";
    return nullptr;
  };
  // The end of physical memory, 512 MiB. Beyond it the model reads zeros and drops writes.
  constexpr std::uint64_t kEnd = 0x20000000;
  for (const EdgeAccessDraw& draw : EdgeAccessDraws()) {
    for (std::uint64_t offset = 0; offset < 3 * 16; offset += 4) {
      // The sums are 64-bit on purpose: 0xFFFFFFF0 + 16 is 0x100000000, which stays past the end.
      // In 32 bits it would wrap to 0, and the model would expect accesses to the first region.
      const std::uint64_t from = std::uint64_t(draw.fetch_address) + offset;
      const std::uint64_t to = std::uint64_t(draw.export_address) + offset;
      // Stays zero when the source is past the end, so such a fetch still exports zeros to a valid
      // destination.
      std::uint8_t value[4] = {};
      if (from < kEnd) {
        if (const std::uint8_t* source = locate(from)) std::memcpy(value, source, 4);
      }
      // Checked per dword, so an export that crosses the end keeps its part below it: from
      // 0x1FFFFFE0, the first two of three elements are written.
      if (to < kEnd) {
        if (std::uint8_t* dest = locate(to)) std::memcpy(dest, value, 4);
      }
    }
  }
  return image;
}

// An empty result means the two match. `actual` must hold at least as many bytes as `expected`;
// `start` is used just to print addresses. A tail shorter than four bytes is not compared.
std::string EdgeAccessDifferences(std::uint32_t start, const std::uint8_t* actual,
                                  const std::vector<std::uint8_t>& expected) {
  std::string text;
  std::uint32_t count = 0;
  for (std::size_t offset = 0; offset + 4 <= expected.size(); offset += 4) {
    std::uint32_t got, want;
    std::memcpy(&got, actual + offset, 4);
    std::memcpy(&want, expected.data() + offset, 4);
    // The count goes up for each difference, but just the first eight are listed, so a wholly
    // wrong region does not flood the output; the total follows when there are more.
    if (got != want && count++ < 8) {
      text += fmt::format("0x{:08X}: 0x{:08X}, expected 0x{:08X}\n", start + offset, got, want);
    }
  }
  if (count > 8) text += fmt::format("{} differing dwords in all\n", count);
  return text;
}

// Writes the stream for the table's draws: shaders and colour once, then a fetch constant, the
// export constants and a draw for each entry. The caller sets the target state and fills the
// regions.
void WriteEdgeAccessDraws(Pm4Builder& stream) {
  stream.ImLoadImmediate(0, TriangleExportingFetchVertexShader());
  stream.ImLoadImmediate(1, TriangleConstantColorPixelShader());
  stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                     {FloatBits(1.0f), FloatBits(0.5f), 0, FloatBits(1.0f)});
  for (const EdgeAccessDraw& draw : EdgeAccessDraws()) {
    // Twelve dwords are three vertices of four floats. No swap is requested here or in the export
    // below, so the dwords written by FillEdgeAccessRegions pass through in their stored byte
    // order.
    stream.SetConstant(pm4::ConstantType::kFetch, 0, {(draw.fetch_address & ~3u) | 3, 12u << 2});
    WriteTriangleExportStream(stream, draw.export_address, 38, 0, 3);
    pm4::DrawInitiator initiator;
    initiator.primitive_type = 4;
    initiator.source_select = 2;
    initiator.index_count = 3;
    stream.DrawIndx(initiator);
  }
}

std::uint32_t TrianglePacked8888(const std::array<float, 4>& color) {
  return EdramPackColor({color[0], color[1], color[2], color[3]}, 0x60)[0];
}

// True when all pixels within `margin` in both directions have the same reference value, which
// lets a test leave out pixels near an edge. The pixel must lie inside the image. With a margin of
// 0 it is compared with itself and passes.
bool AwayFromEdges(const ReferenceRaster& reference, std::uint32_t x, std::uint32_t y,
                   std::uint32_t margin) {
  const std::uint32_t value = reference.at(x, y);
  // Clamped before subtracting, since the coordinates are unsigned: x = 1 with margin 2 starts at
  // 0. The far side is clamped to the last column and row, so the image border does not count as
  // an edge.
  const std::uint32_t x0 = x >= margin ? x - margin : 0;
  const std::uint32_t y0 = y >= margin ? y - margin : 0;
  const std::uint32_t x1 = std::min(x + margin, reference.width() - 1);
  const std::uint32_t y1 = std::min(y + margin, reference.height() - 1);
  for (std::uint32_t ny = y0; ny <= y1; ++ny) {
    for (std::uint32_t nx = x0; nx <= x1; ++nx) {
      if (reference.at(nx, ny) != value) return false;
    }
  }
  return true;
}

}  // namespace qel::test
