// Images: sampling (implicit and explicit level, bias, gradients, depth
// comparison), texel loads, gathers, size and sample-count queries, and
// typed reads and writes of storage images.

#include "spirv_to_dxbc/lowering.h"
#include "spirv_to_dxbc/operands.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using dxbc::Dest;
using dxbc::Src;
using spv::Op;

// The operands an image instruction's mask announces.
struct ImageOperands {
  // These four fields hold SPIR-V ids, and 0 means the mask did not announce the operand. That
  // works because 0 is not a valid id, so the cases below can test an id directly.
  uint32_t bias = 0;
  uint32_t lod = 0;
  uint32_t grad_x = 0, grad_y = 0;
  uint32_t sample = 0;
  // Unlike the ids above, these are the offset's decoded values in texels. An absent offset and an
  // explicit zero offset look the same here and lower the same way.
  int32_t offset[3] = {};
};

}  // namespace

// Counts the components an instruction reads from its address: the coordinates, plus one for the
// layer when the image is arrayed. A 2D array gives 3 (x, y, layer) and a cube array gives 4 (a
// direction of three, then the layer). The default branch has no return value, so it relies on
// Unsupported not returning.
uint32_t Lowering::AddressComponents(const Type& image) const {
  switch (image.dim) {
    case spv::Dim::Dim1D:
    case spv::Dim::Buffer:
      return image.arrayed ? 2 : 1;
    case spv::Dim::Dim2D:
      return image.arrayed ? 3 : 2;
    case spv::Dim::Dim3D:
      return 3;
    case spv::Dim::Cube:
      return image.arrayed ? 4 : 3;
    default:
      Unsupported("image dimension " + std::to_string(uint32_t(image.dim)));
  }
}

// Returns false for an opcode outside the first switch, before any operand is read or any code
// emitted. For the rest it first gathers what the cases share (image type, bound resource, address
// width, optional operands), then emits in the second switch. An opcode added to one switch has to
// be added to the other as well.
bool Lowering::EmitTexture(const Instruction& in) {
  switch (in.opcode) {
    case Op::OpSampledImage:
    case Op::OpImage:
      // Named where used.
      return true;
    case Op::OpImageSampleImplicitLod:
    case Op::OpImageSampleExplicitLod:
    case Op::OpImageSampleDrefImplicitLod:
    case Op::OpImageSampleDrefExplicitLod:
    case Op::OpImageFetch:
    case Op::OpImageGather:
    case Op::OpImageDrefGather:
    case Op::OpImageRead:
    case Op::OpImageWrite:
    case Op::OpImageQuerySizeLod:
    case Op::OpImageQuerySize:
    case Op::OpImageQuerySamples:
      break;
    default:
      return false;
  }

  // The image's type: of the sampled image, or of the image operand.
  uint32_t image_type_id = module_.TypeOf(in.Operand(0));
  // A sampled image wraps its image type as the element, so one step of unwrapping lets both
  // operand kinds share the code below.
  if (module_.GetType(image_type_id).kind == TypeKind::kSampledImage) {
    image_type_id = module_.GetType(image_type_id).element;
  }
  const Type& image = module_.GetType(image_type_id);
  if (image.kind != TypeKind::kImage) Malformed(OpcodeName(in.opcode) + " of no image");
  const BoundResource& resource = ResourceOf(in.Operand(0));
  const Src view = ResourceSrc(resource);
  const uint32_t address_count = AddressComponents(image);

  ImageOperands operands;
  const uint32_t mask_index = ImageOperandsIndex(in.opcode);
  // The mask is optional: the first test covers opcodes that have no place for one, the second an
  // instruction that ends before it. In both cases the operands keep their defaults.
  if (mask_index != UINT32_MAX && mask_index < in.operand_count()) {
    const uint32_t mask = in.Operand(mask_index);
    uint32_t next = mask_index + 1;
    using Mask = spv::ImageOperandsMask;
    auto has = [&](Mask bit) { return (mask & uint32_t(bit)) != 0; };
    const uint32_t known = uint32_t(Mask::Bias) | uint32_t(Mask::Lod) | uint32_t(Mask::Grad) |
                           uint32_t(Mask::ConstOffset) | uint32_t(Mask::Sample);
    // Each mask bit brings its own operands, so an unhandled bit cannot be skipped: the ids after
    // it would be read from the wrong positions.
    if (mask & ~known) {
      Unsupported(OpcodeName(in.opcode) + " with image operands " + std::to_string(mask));
    }
    // The reads must stay in ascending order of mask bit, which is how SPIR-V lays the operands
    // out. With Lod and ConstOffset both set, the level is at mask_index + 1 and the offset at
    // mask_index + 2.
    if (has(Mask::Bias)) operands.bias = in.Operand(next++);
    if (has(Mask::Lod)) operands.lod = in.Operand(next++);
    if (has(Mask::Grad)) {
      operands.grad_x = in.Operand(next++);
      operands.grad_y = in.Operand(next++);
    }
    if (has(Mask::ConstOffset)) {
      uint32_t offset = in.Operand(next++);
      if (!module_.FindConstant(offset)) Malformed("ConstOffset of a non-constant");
      std::array<uint32_t, 4> words = ConstantSlot(offset, 0);
      uint32_t count = std::max(module_.ComponentCount(module_.TypeOf(offset)), 1u);
      for (uint32_t i = 0; i < count && i < 3; ++i) {
        operands.offset[i] = int32_t(words[i]);
        // The offset is encoded in the instruction as a signed 4-bit field per axis, so -8 to 7 is
        // all it can express.
        if (operands.offset[i] < -8 || operands.offset[i] > 7) {
          Unsupported("texel offset " + std::to_string(operands.offset[i]));
        }
      }
    }
    if (has(Mask::Sample)) operands.sample = in.Operand(next++);
  }
  const int32_t u = operands.offset[0], v = operands.offset[1], w = operands.offset[2];

  switch (in.opcode) {
    case Op::OpImageSampleImplicitLod:
    case Op::OpImageSampleExplicitLod: {
      const Src sampler = ResourceSrc(bound_[SamplerOf(in.Operand(0))]);
      const Src address = Value(in.Operand(1));
      const Dest dest = Def(in.result);
      // The operands present choose the instruction here, not the opcode. An explicit-level sample
      // may carry either gradients or a level, and with neither, nor a bias, the plain sample is
      // emitted.
      if (operands.grad_x) {
        // Gradients have no layer part, so the layer is taken off the address width: a 2D array
        // has 3 address components but 2 per derivative.
        uint32_t derivatives = address_count - (image.arrayed ? 1 : 0);
        a_.OpSampleD(dest, address, address_count, view, sampler, Value(operands.grad_x),
                     Value(operands.grad_y), derivatives, u, v, w);
      } else if (operands.lod) {
        a_.OpSampleL(dest, address, address_count, view, sampler, Value(operands.lod), u, v, w);
      } else if (operands.bias) {
        a_.OpSampleB(dest, address, address_count, view, sampler, Value(operands.bias), u, v, w);
      } else {
        a_.OpSample(dest, address, address_count, view, sampler, u, v, w);
      }
      return true;
    }
    case Op::OpImageSampleDrefImplicitLod:
    case Op::OpImageSampleDrefExplicitLod: {
      const Src sampler = ResourceSrc(bound_[SamplerOf(in.Operand(0))]);
      const Src address = Value(in.Operand(1));
      const Src reference = Value(in.Operand(2));
      // A comparison yields a single scalar, so only x is written, and the view is narrowed to its
      // first component to match.
      const Dest dest = Dest::R(Reg(in.result), 0b0001);
      if (operands.bias || operands.grad_x) {
        Unsupported("depth comparison with a bias or gradients");
      }
      // This host's Direct3D 12 layer (vkd3d 1.2) drops the texel offset of
      // sample_c and sample_c_lz: the two backends would sample apart.
      if (u || v || w) Unsupported("depth comparison with a texel offset");
      if (in.opcode == Op::OpImageSampleDrefImplicitLod) {
        a_.OpSampleC(dest, address, address_count, view.Select(0), sampler, reference, u, v, w);
        return true;
      }
      // Shader model 5 compares at level 0 only.
      const Constant* lod = module_.FindConstant(operands.lod);
      // The test is on the constant's raw bits, so only positive 0.0 passes; a level held in a
      // register is refused even if it would be 0 at run time.
      if (!lod || ConstantSlot(operands.lod, 0)[0] != 0) {
        Unsupported("depth comparison at a level other than 0");
      }
      a_.OpSampleCLZ(dest, address, address_count, view.Select(0), sampler, reference, u, v, w);
      return true;
    }
    case Op::OpImageGather:
    case Op::OpImageDrefGather: {
      const Src sampler = ResourceSrc(bound_[SamplerOf(in.Operand(0))]);
      const Src address = Value(in.Operand(1));
      if (in.opcode == Op::OpImageGather) {
        // The channel to gather is part of the instruction's encoding, so it must be known now.
        // Values 0 to 3 stand for x to w.
        if (!module_.FindConstant(in.Operand(2))) Unsupported("gather of a dynamic component");
        uint32_t component = ConstantSlot(in.Operand(2), 0)[0];
        if (component > 3) Malformed("gather component out of range");
        a_.OpGather4(Def(in.result), address, address_count, view, sampler, component, u, v);
      } else {
        a_.OpGather4C(Def(in.result), address, address_count, view, sampler, Value(in.Operand(2)),
                      u, v);
      }
      return true;
    }
    case Op::OpImageFetch: {
      const Dest dest = Def(in.result);
      const uint32_t coordinate = in.Operand(1);
      // The address: coordinates, then the level in w.
      uint32_t t = Scratch();
      uint32_t count = module_.ComponentCount(module_.TypeOf(coordinate));
      // All four components are cleared first, so the level in w is 0 when no Lod operand is given
      // and coordinates the image lacks read as 0.
      a_.OpMov(Dest::R(t, 0b1111), Src::LU(0));
      // The mask covers as many components as the coordinate has, but at most xyz, which keeps w
      // for the level. Two components give (1 << 2) - 1 = 0b0011.
      a_.OpMov(Dest::R(t, (1u << std::min(count, 3u)) - 1), Value(coordinate));
      if (image.multisampled) {
        if (!operands.sample) Malformed("multisampled fetch without a sample");
        a_.OpLdMS(dest, Src::R(t), 0b1111, view, Value(operands.sample).Select(0), u, v);
        return true;
      }
      // Buffers have neither levels nor texel offsets, so this returns before either is applied.
      if (image.dim == spv::Dim::Buffer) {
        a_.OpLd(dest, Src::R(t), 0b1111, view);
        return true;
      }
      if (operands.lod) a_.OpMov(Dest::R(t, 0b1000), Value(operands.lod).Select(0));
      a_.OpLd(dest, Src::R(t), 0b1111, view, u, v, w);
      return true;
    }
    case Op::OpImageRead:
      a_.OpLdUAVTyped(Def(in.result), Value(in.Operand(1)), address_count, view);
      return true;
    case Op::OpImageWrite:
      // The destination is the storage image itself rather than a register, because a write has no
      // result id. It is named by both the resource's id and its register index.
      a_.OpStoreUAVTyped(Dest::U(resource.id, resource.reg.index), Value(in.Operand(1)),
                         address_count, Value(in.Operand(2)));
      return true;
    case Op::OpImageQuerySizeLod:
    case Op::OpImageQuerySize: {
      // The destination mask comes from the result type, so a two-component size receives x and y
      // and the other values the query returns are dropped.
      const Dest dest = Def(in.result);
      if (image.dim == spv::Dim::Buffer) {
        a_.OpBufInfo(dest, view);
        return true;
      }
      // OpImageQuerySize has no level operand, so level 0 is asked for.
      Src level =
          in.opcode == Op::OpImageQuerySizeLod ? Value(in.Operand(1)).Select(0) : Src::LU(0);
      a_.OpResInfo(dest, level, view);
      return true;
    }
    case Op::OpImageQuerySamples:
      a_.OpSampleInfo(Dest::R(Reg(in.result), 0b0001), view.Select(0));
      return true;
    default:
      return false;
  }
}

}  // namespace qel::tools::spirv_to_dxbc
