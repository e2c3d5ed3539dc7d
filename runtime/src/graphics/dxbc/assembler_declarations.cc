// Declarations of the Direct3D 10/11 tokenized program format. None of them
// counts as an instruction; input and output declarations count in dcl_count.

#include <bit>

#include "qel/graphics/dxbc.h"

namespace qel::graphics::dxbc {

// Appends shader declarations to code_ as runs of dwords and records some of their values in
// stat_. Each run opens with an opcode token holding the opcode, the run's length in dwords
// counting that token, and control bits from bit 11 up; operands and extra dwords follow. Lengths
// are computed before writing, so GetLength must agree with what Write appends, or a reader
// stepping by length would land on the wrong token. EmitDclOp serves declarations that fit in the
// opcode token alone. Tokens land in call order, so the caller decides the order of declarations.
void Assembler::EmitDclOp(Opcode opcode, uint32_t controls) {
  Reserve(1);
  code_.push_back(OpcodeToken(opcode, 1, controls));
}

// The flags are not shifted here, so they must already sit at their final bit positions, clear of
// the opcode and length fields.
void Assembler::OpDclGlobalFlags(uint32_t flags) { EmitDclOp(Opcode::kDclGlobalFlags, flags); }

// The size is in 16-byte vectors, not bytes: a 256-byte buffer is declared with 16. The size
// precedes the register space, which is the last dword, as in Shader Model 5.1 code.
void Assembler::OpDclConstantBuffer(const Src& operand, uint32_t size_vectors,
                                    ConstantBufferAccessPattern access_pattern,
                                    uint32_t space) {
  // One opcode token, the operand, then size and space. A 4-dword operand gives 1 + 4 + 2 = 7. The
  // mask passed to GetLength must match the one passed to Write, as it can affect the operand's
  // encoding.
  uint32_t length = 1 + operand.GetLength(0b1111) + 2;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclConstantBuffer, length,
                              static_cast<uint32_t>(access_pattern) << 11));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(size_vectors);
  code_.push_back(space);
}

void Assembler::OpDclSampler(const Src& operand, SamplerMode mode, uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 1;
  Reserve(length);
  code_.push_back(
      OpcodeToken(Opcode::kDclSampler, length, static_cast<uint32_t>(mode) << 11));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(space);
}

// The return type token packs one 4-bit type per component, x lowest, and is written as given.
// With float encoded as 5, four float components make 0x5555.
void Assembler::OpDclResource(ResourceDimension dimension, uint32_t return_type_token,
                              const Src& operand, uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 2;
  Reserve(length);
  code_.push_back(
      OpcodeToken(Opcode::kDclResource, length, static_cast<uint32_t>(dimension) << 11));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(return_type_token);
  code_.push_back(space);
}

void Assembler::OpDclResourceRaw(const Src& operand, uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclResourceRaw, length));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(space);
}

// The dimension is shifted into place but the flags are merged as they are, so they must not
// overlap the dimension bits that start at bit 11.
void Assembler::OpDclUnorderedAccessViewTyped(ResourceDimension dimension, uint32_t flags,
                                              uint32_t return_type_token, const Src& operand,
                                              uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 2;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclUnorderedAccessViewTyped, length,
                              (static_cast<uint32_t>(dimension) << 11) | flags));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(return_type_token);
  code_.push_back(space);
}

// Raw views have neither a return type nor a stride, so only the space follows the operand and the
// length adds 1 rather than 2.
void Assembler::OpDclUnorderedAccessViewRaw(uint32_t flags, const Src& operand, uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclUnorderedAccessViewRaw, length, flags));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(space);
}

// The stride is the structure size in bytes and comes before the space; swapping the two would
// still give a valid length but a different binding.
void Assembler::OpDclResourceStructured(const Src& operand, uint32_t stride, uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 2;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclResourceStructured, length));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(stride);
  code_.push_back(space);
}

void Assembler::OpDclUnorderedAccessViewStructured(uint32_t flags, const Src& operand,
                                                   uint32_t stride, uint32_t space) {
  uint32_t length = 1 + operand.GetLength(0b1111) + 2;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclUnorderedAccessViewStructured, length, flags));
  operand.Write(code_, false, 0b1111, false, true);
  code_.push_back(stride);
  code_.push_back(space);
}

// Takes a Dest although it declares an input: the operand's write mask states which components of
// the register are declared.
void Assembler::OpDclInput(const Dest& operand) {
  uint32_t length = 1 + operand.GetLength();
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclInput, length));
  operand.Write(code_, true);
  ++stat_.dcl_count;
}

// The system value name is one extra dword after the operand, hence the second + 1 in the length.
void Assembler::OpDclInputSGV(const Dest& operand, Name name) {
  uint32_t length = 1 + operand.GetLength() + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclInputSGV, length));
  operand.Write(code_, true);
  code_.push_back(static_cast<uint32_t>(name));
  ++stat_.dcl_count;
}

void Assembler::OpDclInputSIV(const Dest& operand, Name name) {
  uint32_t length = 1 + operand.GetLength() + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclInputSIV, length));
  operand.Write(code_, true);
  code_.push_back(static_cast<uint32_t>(name));
  ++stat_.dcl_count;
}

// The interpolation mode lives in the opcode token's control bits, so the length is the same as
// for OpDclInput.
void Assembler::OpDclInputPS(InterpolationMode interpolation, const Dest& operand) {
  uint32_t length = 1 + operand.GetLength();
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclInputPS, length,
                              static_cast<uint32_t>(interpolation) << 11));
  operand.Write(code_, true);
  ++stat_.dcl_count;
}

void Assembler::OpDclInputPSSGV(const Dest& operand, Name name) {
  uint32_t length = 1 + operand.GetLength() + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclInputPSSGV, length));
  operand.Write(code_, true);
  code_.push_back(static_cast<uint32_t>(name));
  ++stat_.dcl_count;
}

// Combines both additions: interpolation in the control bits and the system value name as a
// trailing dword.
void Assembler::OpDclInputPSSIV(InterpolationMode interpolation, const Dest& operand,
                                Name name) {
  uint32_t length = 1 + operand.GetLength() + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclInputPSSIV, length,
                              static_cast<uint32_t>(interpolation) << 11));
  operand.Write(code_, true);
  code_.push_back(static_cast<uint32_t>(name));
  ++stat_.dcl_count;
}

void Assembler::OpDclOutput(const Dest& operand) {
  uint32_t length = 1 + operand.GetLength();
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclOutput, length));
  operand.Write(code_, true);
  ++stat_.dcl_count;
}

void Assembler::OpDclOutputSIV(const Dest& operand, Name name) {
  uint32_t length = 1 + operand.GetLength() + 1;
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclOutputSIV, length));
  operand.Write(code_, true);
  code_.push_back(static_cast<uint32_t>(name));
  ++stat_.dcl_count;
}

// Returns the index in code_ of the count dword, so that a caller can overwrite it once the final
// register count is known. Overwriting it does not change stat_.temp_register_count, which keeps
// the value passed here.
uint32_t Assembler::OpDclTemps(uint32_t count) {
  Reserve(2);
  code_.push_back(OpcodeToken(Opcode::kDclTemps, 2));
  // Must be taken after the opcode token is pushed and before the count, so that it indexes the
  // count itself.
  uint32_t position = uint32_t(code_.size());
  code_.push_back(count);
  stat_.temp_register_count = count;
  return position;
}

void Assembler::OpDclIndexableTemp(uint32_t index, uint32_t count, uint32_t component_count) {
  Reserve(4);
  code_.push_back(OpcodeToken(Opcode::kDclIndexableTemp, 4));
  code_.push_back(index);
  code_.push_back(count);
  code_.push_back(component_count);
  // Accumulates because each call declares one array: arrays of 8 and 4 registers give 12.
  // OpDclTemps assigns instead, since its count covers all plain temporaries.
  stat_.temp_array_count += count;
}

void Assembler::OpDclThreadGroup(uint32_t x, uint32_t y, uint32_t z) {
  Reserve(4);
  code_.push_back(OpcodeToken(Opcode::kDclThreadGroup, 4));
  code_.push_back(x);
  code_.push_back(y);
  code_.push_back(z);
}

// Leaves dcl_count alone, unlike the output declarations that also take a Dest.
void Assembler::OpDclStream(const Dest& operand) {
  uint32_t length = 1 + operand.GetLength();
  Reserve(length);
  code_.push_back(OpcodeToken(Opcode::kDclStream, length));
  operand.Write(code_, true);
}

// Returns the index of the count dword, as OpDclTemps does; the statistic likewise keeps the value
// passed here.
uint32_t Assembler::OpDclMaxOutputVertexCount(uint32_t count) {
  Reserve(2);
  code_.push_back(OpcodeToken(Opcode::kDclMaxOutputVertexCount, 2));
  uint32_t position = uint32_t(code_.size());
  code_.push_back(count);
  stat_.gs_max_output_vertex_count = count;
  return position;
}

// The token gets the value shifted to bit 11, while stat_ keeps it unshifted.
void Assembler::OpDclInputPrimitive(Primitive primitive) {
  EmitDclOp(Opcode::kDclInputPrimitive, static_cast<uint32_t>(primitive) << 11);
  stat_.input_primitive = static_cast<uint32_t>(primitive);
}

void Assembler::OpDclOutputTopology(PrimitiveTopology topology) {
  EmitDclOp(Opcode::kDclOutputTopology, static_cast<uint32_t>(topology) << 11);
  stat_.gs_output_topology = static_cast<uint32_t>(topology);
}

// The count itself goes into the control bits, with no extra dword: 3 control points become 3 <<
// 11 = 0x1800. A count too large for its field would spill into neighbouring bits, as nothing
// masks it.
void Assembler::OpDclInputControlPointCount(uint32_t count) {
  EmitDclOp(Opcode::kDclInputControlPointCount, count << 11);
  stat_.control_points = count;
}

void Assembler::OpDclTessellatorDomain(TessellatorDomain domain) {
  EmitDclOp(Opcode::kDclTessellatorDomain, static_cast<uint32_t>(domain) << 11);
  stat_.tessellator_domain = static_cast<uint32_t>(domain);
}

// These four are bare one-dword markers. Each opens a section of a hull shader, and what is
// emitted next belongs to that section until another marker follows, so their place in the call
// order matters.
void Assembler::OpHSDecls() { EmitDclOp(Opcode::kHSDecls); }
void Assembler::OpHSControlPointPhase() { EmitDclOp(Opcode::kHSControlPointPhase); }
void Assembler::OpHSForkPhase() { EmitDclOp(Opcode::kHSForkPhase); }
void Assembler::OpHSJoinPhase() { EmitDclOp(Opcode::kHSJoinPhase); }

// Only the token carries this count; stat_.control_points is set by the input declaration alone.
void Assembler::OpDclOutputControlPointCount(uint32_t count) {
  EmitDclOp(Opcode::kDclOutputControlPointCount, count << 11);
}

void Assembler::OpDclTessellatorPartitioning(TessellatorPartitioning partitioning) {
  EmitDclOp(Opcode::kDclTessellatorPartitioning, static_cast<uint32_t>(partitioning) << 11);
  stat_.hs_partitioning = static_cast<uint32_t>(partitioning);
}

void Assembler::OpDclTessellatorOutputPrimitive(TessellatorOutputPrimitive primitive) {
  EmitDclOp(Opcode::kDclTessellatorOutputPrimitive, static_cast<uint32_t>(primitive) << 11);
  stat_.hs_output_primitive = static_cast<uint32_t>(primitive);
}

// The factor is stored as its IEEE 754 bit pattern, not converted to an integer: 64.0f becomes
// 0x42800000.
void Assembler::OpDclHSMaxTessFactor(float factor) {
  Reserve(2);
  code_.push_back(OpcodeToken(Opcode::kDclHSMaxTessFactor, 2));
  code_.push_back(std::bit_cast<uint32_t>(factor));
}

// Applies to the fork phase it is emitted in, so it belongs after that phase's OpHSForkPhase
// marker.
void Assembler::OpDclHSForkPhaseInstanceCount(uint32_t count) {
  Reserve(2);
  code_.push_back(OpcodeToken(Opcode::kDclHSForkPhaseInstanceCount, 2));
  code_.push_back(count);
}

// The data must not point into code_, which may reallocate while it grows. The buffer consists of
// 4-component vectors, so dword_count should be a multiple of 4.
void Assembler::OpDclImmediateConstantBuffer(const uint32_t* data, uint32_t dword_count) {
  // A custom-data block of the immediate constant buffer class: the opcode
  // token, the block's whole length in dwords, then the data.
  constexpr uint32_t kCustomDataClassImmediateConstantBuffer = 3;
  uint32_t length = 2 + dword_count;
  Reserve(length);
  code_.push_back(static_cast<uint32_t>(Opcode::kCustomData) |
                  (kCustomDataClassImmediateConstantBuffer << 11));
  // Custom data keeps its length in a dword of its own, because the length field of an ordinary
  // opcode token is too narrow for large tables. It counts both header dwords: 8 data dwords give
  // 10.
  code_.push_back(length);
  code_.insert(code_.end(), data, data + dword_count);
}

}  // namespace qel::graphics::dxbc
