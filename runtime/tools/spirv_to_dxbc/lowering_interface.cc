// The entry point's interface and descriptors: signature elements and their
// declarations, and the declarations of the constant buffers, views and
// samplers at the registers the module's Binding and DescriptorSet give.

#include <algorithm>
#include <cctype>
#include <map>

#include "spirv_to_dxbc/lowering.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using dxbc::Dest;
using dxbc::Src;
using spv::BuiltIn;

// "TEXCOORD1" -> ("TEXCOORD", 1); a name without trailing digits has index 0.
std::pair<std::string, uint32_t> SplitSemantic(const std::string& semantic) {
  // Steps back over the trailing digits, so `end` is where the index begins: "SV_Target3" stops at
  // 9 and gives ("SV_Target", 3).
  size_t end = semantic.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(semantic[end - 1]))) --end;
  // Two cases stay whole with index 0: a name with no digits at its end, and one made of nothing
  // but digits, which would otherwise leave an empty name. An empty string lands here too.
  if (end == semantic.size() || end == 0) return {semantic, 0};
  return {semantic.substr(0, end), uint32_t(std::stoul(semantic.substr(end)))};
}

}  // namespace

// Works in two passes over the entry point's interface. The first collects the input and output
// variables and finds the first register past the located ones; the second gives each variable its
// place in `interface_`, its signature elements and its declarations. Nothing is emitted here:
// DeclareInterface later writes the recorded declarations, and EmitLoad and EmitStore look the
// places up through InterfacePlace.
void Lowering::PlanInterface() {
  const bool pixel = entry_.model == spv::ExecutionModel::Fragment;
  const bool vertex = entry_.model == spv::ExecutionModel::Vertex;
  const bool compute = entry_.model == spv::ExecutionModel::GLCompute;
  if (pixel) {
    parts_.type = dxbc::ProgramType::kPixel;
  } else if (vertex) {
    parts_.type = dxbc::ProgramType::kVertex;
  } else if (compute) {
    parts_.type = dxbc::ProgramType::kCompute;
    parts_.thread_group = entry_.local_size;
  } else {
    Unsupported("execution model " + std::to_string(uint32_t(entry_.model)));
  }

  // Keeps what the first pass looked up, so that the second can assign registers without resolving
  // the pointer types again. `type` is the pointed-to type, not the pointer's.
  struct Variable {
    const Instruction* instruction;
    bool input;
    uint32_t type;
    const Decorations* decorations;
  };
  std::vector<Variable> variables;
  // Registers after the located ones go to the built-ins.
  uint32_t next_input = 0, next_output = 0;
  for (uint32_t id : entry_.interface) {
    const Instruction& instruction = module_.Definition(id);
    if (instruction.opcode != spv::Op::OpVariable) Malformed("an interface id that is no variable");
    const Type& pointer = module_.GetType(instruction.result_type);
    if (pointer.kind != TypeKind::kPointer) Malformed("OpVariable of a non-pointer type");
    bool input = pointer.storage_class == spv::StorageClass::Input;
    // An interface list may also name variables of other storage classes, such as uniform blocks.
    // They have no place in a signature, so they are passed over rather than refused.
    if (!input && pointer.storage_class != spv::StorageClass::Output) continue;
    const Decorations& decorations = module_.GetDecorations(id);
    variables.push_back({&instruction, input, pointer.element, &decorations});
    if (decorations.location) {
      // A variable covers as many registers as it has slots: a three-column matrix at Location 2
      // takes 2, 3 and 4, so `end` is 5. The maximum is needed because the list need not be in
      // Location order.
      uint32_t end = *decorations.location + module_.SlotCount(pointer.element);
      (input ? next_input : next_output) = std::max(input ? next_input : next_output, end);
    }
  }

  // The result is a view of the string kept in `strings_`, so that string must neither move nor go
  // away while a signature element still refers to it.
  auto semantic_name = [&](std::string name) -> std::string_view {
    return strings_.emplace_back(std::move(name));
  };
  // Matrices and vectors count as their scalar type. Whatever is neither a float nor a signed
  // integer becomes kUInt32, which includes booleans such as FrontFacing.
  auto component_type = [&](uint32_t type) {
    const Type& scalar = module_.GetType(module_.ScalarType(type));
    if (scalar.kind == TypeKind::kFloat) return dxbc::SignatureComponentType::kFloat32;
    if (scalar.kind == TypeKind::kInt && scalar.is_signed) {
      return dxbc::SignatureComponentType::kSInt32;
    }
    return dxbc::SignatureComponentType::kUInt32;
  };

  // Must follow the complete first pass: a built-in listed before a located variable would
  // otherwise be given a register which that variable's Location claims.
  for (const Variable& variable : variables) {
    const uint32_t id = variable.instruction->result;
    const Decorations& d = *variable.decorations;
    // Creates the entry. Variables that live in ordinary registers leave `kind` at its default
    // below; the other kinds tell EmitLoad and EmitStore to use a special operand or a special
    // conversion.
    InterfaceVariable& place = interface_[id];
    if (d.builtin) {
      const BuiltIn builtin = *d.builtin;
      using Kind = InterfaceVariable::Kind;
      // Gives a built-in input the next free register and records both its signature element and
      // its declaration. `generated` separates values like the vertex index, which are constant
      // over a primitive or vertex, from the interpolated position; DeclareInterface also picks
      // the declaration opcode by it.
      auto system_input = [&](const char* name, dxbc::SignatureSystemValue value,
                              dxbc::Name declared, uint8_t mask, bool generated) {
        place.first_register = next_input++;
        parts_.inputs.push_back(
            {name, 0, value, component_type(variable.type), place.first_register, mask, mask});
        InputDeclaration declaration;
        declaration.operand = Dest::V1D(place.first_register, mask);
        declaration.pixel = pixel;
        declaration.interpolation = generated ? dxbc::InterpolationMode::kConstant
                                              : dxbc::InterpolationMode::kLinearNoPerspective;
        declaration.system_value = declared;
        declaration.generated = generated;
        input_declarations_.push_back(declaration);
      };
      if (variable.input) {
        if (vertex && builtin == BuiltIn::VertexIndex) {
          system_input("SV_VertexID", dxbc::SignatureSystemValue::kVertexID, dxbc::Name::kVertexID,
                       0b0001, true);
        } else if (vertex && builtin == BuiltIn::InstanceIndex) {
          system_input("SV_InstanceID", dxbc::SignatureSystemValue::kInstanceID,
                       dxbc::Name::kInstanceID, 0b0001, true);
        } else if (pixel && builtin == BuiltIn::FragCoord) {
          system_input("SV_Position", dxbc::SignatureSystemValue::kPosition, dxbc::Name::kPosition,
                       0b1111, false);
          // The register holds Direct3D's w where SPIR-V expects 1 / w, so the variable gets a
          // kind of its own and EmitLoad converts the component on the way out.
          place.kind = Kind::kFragCoord;
        } else if (pixel && builtin == BuiltIn::FrontFacing) {
          system_input("SV_IsFrontFace", dxbc::SignatureSystemValue::kIsFrontFace,
                       dxbc::Name::kIsFrontFace, 0b0001, true);
        } else if (pixel && builtin == BuiltIn::SampleId) {
          system_input("SV_SampleIndex", dxbc::SignatureSystemValue::kSampleIndex,
                       dxbc::Name::kSampleIndex, 0b0001, true);
        } else if (pixel && builtin == BuiltIn::PrimitiveId) {
          system_input("SV_PrimitiveID", dxbc::SignatureSystemValue::kPrimitiveID,
                       dxbc::Name::kPrimitiveID, 0b0001, true);
        } else if (compute && builtin == BuiltIn::GlobalInvocationId) {
          // The compute built-ins are read from dedicated operands. They take no input register
          // and no signature element, so the kind is all that has to be recorded for them.
          place.kind = Kind::kThreadID;
        } else if (compute && builtin == BuiltIn::WorkgroupId) {
          place.kind = Kind::kThreadGroupID;
        } else if (compute && builtin == BuiltIn::LocalInvocationId) {
          place.kind = Kind::kThreadIDInGroup;
        } else if (compute && builtin == BuiltIn::LocalInvocationIndex) {
          place.kind = Kind::kThreadIDInGroupFlattened;
        } else {
          Unsupported("built-in input " + std::to_string(uint32_t(builtin)));
        }
        // The kind is queued as well, because these operands still need a declaration although
        // they are absent from `input_declarations_`.
        if (place.kind == Kind::kThreadID || place.kind == Kind::kThreadGroupID ||
            place.kind == Kind::kThreadIDInGroup || place.kind == Kind::kThreadIDInGroupFlattened) {
          thread_inputs_.push_back(place.kind);
        }
      } else {
        if (vertex && builtin == BuiltIn::Position) {
          // Position comes after the located outputs. With outputs at Locations 0 and 1,
          // `next_output` is 2 and the position goes to o2.
          place.first_register = next_output++;
          parts_.outputs.push_back({"SV_Position", 0, dxbc::SignatureSystemValue::kPosition,
                                    dxbc::SignatureComponentType::kFloat32, place.first_register,
                                    0b1111, 0});
          output_declarations_.push_back({Dest::O(place.first_register), dxbc::Name::kPosition});
        } else if (pixel && builtin == BuiltIn::FragDepth) {
          // Depth is written through its own operand and not through a numbered output register,
          // so `next_output` does not advance and the element carries kSignatureNoRegister.
          place.kind = Kind::kDepth;
          parts_.outputs.push_back({"SV_Depth", 0, dxbc::SignatureSystemValue::kUndefined,
                                    dxbc::SignatureComponentType::kFloat32,
                                    dxbc::kSignatureNoRegister, 0b0001, 0b0001});
          output_declarations_.push_back({Dest::ODepth(), std::nullopt});
        } else if (vertex && builtin == BuiltIn::PointSize) {
          // Direct3D has no point size: points are one pixel.
          place.kind = Kind::kIgnored;
        } else {
          Unsupported("built-in output " + std::to_string(uint32_t(builtin)));
        }
      }
      // Built-ins are finished at this point; the Location and semantic rules that follow apply to
      // user variables.
      continue;
    }

    if (!d.location) {
      Malformed("interface variable " + module_.Name(id) + " has no Location");
    }
    place.first_register = *d.location;
    std::string semantic = d.user_semantic;
    // A pixel shader's outputs are render targets, so the Location decides their name even where
    // the module gives a user semantic. Elsewhere a user semantic wins, and without one the
    // Location forms the name, which lets two stages match by Location alone.
    if (pixel && !variable.input) {
      semantic = "SV_Target" + std::to_string(*d.location);
    } else if (semantic.empty()) {
      semantic = "TEXCOORD" + std::to_string(*d.location);
    }
    auto [name, first_index] = SplitSemantic(semantic);
    std::string_view stored_name = semantic_name(name);
    const uint32_t slots = module_.SlotCount(variable.type);
    if (!slots) Unsupported("interface variable " + module_.Name(id) + " of that type");
    // Makes one element per slot, with the semantic index and the register rising together. A
    // four-column matrix at Location 2 without a user semantic becomes TEXCOORD2 to TEXCOORD5 in
    // registers 2 to 5.
    for (uint32_t slot = 0; slot < slots; ++slot) {
      const uint32_t leaf = SlotType(variable.type, slot);
      const uint8_t mask = uint8_t(Mask(leaf));
      const uint32_t reg = place.first_register + slot;
      dxbc::SignatureElement element{stored_name,
                                     first_index + slot,
                                     dxbc::SignatureSystemValue::kUndefined,
                                     component_type(leaf),
                                     reg,
                                     mask,
                                     uint8_t(variable.input ? mask : 0)};
      if (variable.input) {
        parts_.inputs.push_back(element);
        InputDeclaration declaration;
        declaration.operand = Dest::V1D(reg, mask);
        declaration.pixel = pixel;
        // Integers cannot be interpolated, so they are declared constant even if the module has no
        // Flat decoration on them. Among the other modes centroid takes precedence over sample
        // when both are set. The mode is filled in for vertex inputs too, where DeclareInterface
        // does not look at it.
        bool integer = component_type(leaf) != dxbc::SignatureComponentType::kFloat32;
        using Mode = dxbc::InterpolationMode;
        if (d.flat || integer) {
          declaration.interpolation = Mode::kConstant;
        } else if (d.no_perspective) {
          declaration.interpolation = d.centroid ? Mode::kLinearNoPerspectiveCentroid
                                      : d.sample ? Mode::kLinearNoPerspectiveSample
                                                 : Mode::kLinearNoPerspective;
        } else {
          declaration.interpolation = d.centroid ? Mode::kLinearCentroid
                                      : d.sample ? Mode::kLinearSample
                                                 : Mode::kLinear;
        }
        input_declarations_.push_back(declaration);
      } else {
        parts_.outputs.push_back(element);
        output_declarations_.push_back({Dest::O(reg, mask), std::nullopt});
      }
    }
  }

  // Orders the signatures by register and not by the order of the interface list, which is
  // arbitrary. The sort is stable, so elements that share a register keep their relative order.
  // The two declaration lists are left in interface order.
  auto by_register = [](const dxbc::SignatureElement& a, const dxbc::SignatureElement& b) {
    return a.register_index < b.register_index;
  };
  std::stable_sort(parts_.inputs.begin(), parts_.inputs.end(), by_register);
  std::stable_sort(parts_.outputs.begin(), parts_.outputs.end(), by_register);
}

// Writes out what PlanInterface recorded, so it has to run after it. The declaration opcode
// depends on three things: whether the stage is a pixel shader, whether the input has a system
// value, and whether that value is generated.
void Lowering::DeclareInterface(dxbc::Assembler& a) {
  for (const InputDeclaration& input : input_declarations_) {
    if (!input.pixel) {
      if (input.system_value) {
        a.OpDclInputSGV(input.operand, *input.system_value);
      } else {
        a.OpDclInput(input.operand);
      }
    } else if (!input.system_value) {
      a.OpDclInputPS(input.interpolation, input.operand);
    } else if (input.generated) {
      a.OpDclInputPSSGV(input.operand, *input.system_value);
    } else {
      // Reached for FragCoord alone, the one system input that PlanInterface records as not
      // generated; it therefore needs an interpolation mode beside its system value.
      a.OpDclInputPSSIV(input.interpolation, input.operand, *input.system_value);
    }
  }
  for (InterfaceVariable::Kind kind : thread_inputs_) {
    switch (kind) {
      case InterfaceVariable::Kind::kThreadID:
        a.OpDclInput(Dest::VThreadID());
        break;
      case InterfaceVariable::Kind::kThreadGroupID:
        a.OpDclInput(Dest::VThreadGroupID());
        break;
      case InterfaceVariable::Kind::kThreadIDInGroup:
        a.OpDclInput(Dest::VThreadIDInGroup());
        break;
      // Stands for kThreadIDInGroupFlattened, the one remaining kind that PlanInterface queues. A
      // further kind added to the queue needs a case of its own, or it would be declared as the
      // flattened index.
      default:
        a.OpDclInput(Dest(dxbc::OperandType::kInputThreadIDInGroupFlattened, 0b0001, 0));
        break;
    }
  }
  // Position is the output that carries a system value here. Render targets and depth take the
  // plain form.
  for (const auto& [operand, system_value] : output_declarations_) {
    if (system_value) {
      a.OpDclOutputSIV(operand, *system_value);
    } else {
      a.OpDclOutput(operand);
    }
  }
}

// Runs in three steps whose order matters. First the variables are grouped by register into
// `bound_`; then the comparison samplers are found, which needs `resource_of_variable_` to be
// filled because SamplerOf goes through ResourceOf; last, each register gets its id and its
// binding, which needs the list of comparison samplers.
void Lowering::PlanResources() {
  const std::vector<ResourceVariable> resources = CollectResources(module_);
  // One declaration per register, however many variables name it (glslang
  // makes two of a texture that is both compared and sampled).
  std::map<Register, uint32_t> by_register;
  // Points into `resources`, which is constant and outlives the map. The first variable at a
  // register supplies the name and the type of the shared declaration.
  std::map<Register, const ResourceVariable*> first_variable;
  for (const ResourceVariable& resource : resources) {
    // The candidate index is used only if the register is new. If two variables name t3, the first
    // creates entry 0 and the second finds it, so both ids map to 0 and share one declaration.
    auto [it, inserted] = by_register.try_emplace(resource.reg, uint32_t(bound_.size()));
    if (inserted) {
      BoundResource bound;
      bound.kind = resource.kind;
      bound.reg = resource.reg;
      bound_.push_back(bound);
      first_variable[resource.reg] = &resource;
    } else if (bound_[it->second].kind != resource.kind) {
      Unsupported("register " + resource.reg.ToString() + " bound to two kinds of resource");
    }
    resource_of_variable_[resource.variable->result] = it->second;
  }
  // Samplers of depth comparisons are declared as comparison samplers.
  for (const Block& block : function_.blocks) {
    for (const Instruction* in : block.body) {
      switch (in->opcode) {
        case spv::Op::OpImageSampleDrefImplicitLod:
        case spv::Op::OpImageSampleDrefExplicitLod:
        case spv::Op::OpImageDrefGather:
          // Stores an index into `bound_`, the same numbering as the values of `by_register`, so
          // the sampler case below can compare the two directly. Repeats do no harm to that
          // search.
          comparison_samplers_.push_back(SamplerOf(in->Operand(0)));
          break;
        default:
          break;
      }
    }
  }

  // Returns a pointer into a string owned by `strings_`, which must stay in place while the
  // bindings are used. A variable without a name is called after its register.
  auto name_of = [&](const ResourceVariable& resource) -> const char* {
    std::string name = module_.Name(resource.variable->result);
    if (name.empty()) name = resource.reg.ToString();
    return strings_.emplace_back(std::move(name)).c_str();
  };
  using tools::d3d12::BindingClass;
  using tools::d3d12::ResourceBinding;
  // Ids count up separately per class, in the register order of the map. Textures and read-only
  // buffers share one counter, and storage images and writable buffers share another, because each
  // pair uses one kind of view.
  uint32_t class_ids[4] = {};  // b, s, t, u
  for (auto& [reg, index] : by_register) {
    BoundResource& bound = bound_[index];
    const ResourceVariable& resource = *first_variable[reg];
    const Type& type = module_.GetType(resource.type);
    switch (bound.kind) {
      case ResourceKind::kConstantBuffer: {
        // The id rises in step with the push_back below, and LoadConstantBuffer uses it as the
        // position in `parts_.constant_buffers`. Adding or skipping a buffer in one place but not
        // the other would break that link.
        bound.id = class_ids[0]++;
        tools::d3d12::ConstantBuffer buffer;
        buffer.name = name_of(resource);
        buffer.register_index = reg.index;
        buffer.space = reg.space;
        // The buffer's size: the end of its last member, in whole rows.
        uint32_t size = 0;
        for (uint32_t m = 0; m < type.members.size(); ++m) {
          const Decorations& member = module_.GetMemberDecorations(resource.type, m);
          if (!member.offset) Malformed("constant buffer member without Offset");
          // Takes the largest end, since members need not be stored in order of offset. A final
          // three-component vector at offset 16 ends at 28, which rounds up to 32 below.
          size = std::max(size, *member.offset + BufferSize(type.members[m], member));
          uint32_t components = module_.ComponentCount(type.members[m]);
          if (!components) continue;
          // Scalars and vectors are described; the rest only sized.
          const Type& scalar = module_.GetType(module_.ScalarType(type.members[m]));
          std::string type_name = scalar.kind == TypeKind::kFloat ? "float"
                                  : scalar.is_signed              ? "int"
                                                                  : "uint";
          if (components > 1) type_name += std::to_string(components);
          std::string member_name = module_.MemberName(resource.type, m);
          if (member_name.empty()) member_name = "member" + std::to_string(m);
          buffer.variables.push_back({strings_.emplace_back(member_name).c_str(), *member.offset,
                                      strings_.emplace_back(type_name).c_str()});
        }
        buffer.size_bytes = (size + 15) & ~15u;
        // A block without members still gets one row, so that the declared size is never zero.
        if (!buffer.size_bytes) buffer.size_bytes = 16;
        parts_.constant_buffers.push_back(buffer);
        continue;
      }
      case ResourceKind::kSampler: {
        bound.id = class_ids[1]++;
        ResourceBinding binding;
        binding.name = name_of(resource);
        binding.binding_class = BindingClass::kSampler;
        binding.register_index = reg.index;
        binding.space = reg.space;
        if (std::find(comparison_samplers_.begin(), comparison_samplers_.end(), index) !=
            comparison_samplers_.end()) {
          binding.sampler_mode = dxbc::SamplerMode::kComparison;
        }
        parts_.bindings.push_back(binding);
        continue;
      }
      case ResourceKind::kTexture:
      case ResourceKind::kStorageImage: {
        bool storage = bound.kind == ResourceKind::kStorageImage;
        bound.id = class_ids[storage ? 3 : 2]++;
        bound.writable = storage;
        ResourceBinding binding;
        binding.name = name_of(resource);
        binding.binding_class =
            storage ? BindingClass::kUnorderedAccess : BindingClass::kShaderResource;
        binding.register_index = reg.index;
        binding.space = reg.space;
        binding.dimension = ImageDimension(type);
        const Type& sampled = module_.GetType(type.sampled_type);
        binding.return_type = sampled.kind == TypeKind::kFloat ? dxbc::ResourceReturnType::kFloat
                              : sampled.is_signed              ? dxbc::ResourceReturnType::kSInt
                                                               : dxbc::ResourceReturnType::kUInt;
        parts_.bindings.push_back(binding);
        continue;
      }
      case ResourceKind::kBuffer: {
        // The register class settles whether the buffer is writable, and StoreBuffer later refuses
        // a store to one that is not.
        bool writable = reg.register_class == 'u';
        bound.id = class_ids[writable ? 3 : 2]++;
        bound.writable = writable;
        // A block of one runtime array: of 32-bit words it is a raw
        // (byte address) buffer, of anything else a structured one.
        if (type.members.size() != 1 ||
            module_.GetType(type.members[0]).kind != TypeKind::kRuntimeArray) {
          Unsupported("buffer block of other than one runtime array");
        }
        const uint32_t array = type.members[0];
        const uint32_t element = module_.GetType(array).element;
        const std::optional<uint32_t> stride = module_.GetDecorations(array).array_stride;
        // Loads and stores address whole 32-bit words, so an element must start on a word and take
        // up some space.
        if (!stride || *stride == 0 || *stride % 4) {
          Malformed("runtime array without a usable ArrayStride");
        }
        const Type& element_type = module_.GetType(element);
        // Being raw takes both an integer element and a stride of 4. An array of floats with
        // stride 4 is therefore structured, as is an integer array with stride 16.
        bound.raw = element_type.kind == TypeKind::kInt && *stride == 4;
        bound.stride = *stride;
        ResourceBinding binding;
        binding.name = name_of(resource);
        binding.binding_class =
            writable ? BindingClass::kUnorderedAccess : BindingClass::kShaderResource;
        binding.register_index = reg.index;
        binding.space = reg.space;
        binding.dimension = bound.raw ? dxbc::ResourceDimension::kRawBuffer
                                      : dxbc::ResourceDimension::kStructuredBuffer;
        // A raw view has no structure stride, hence the 0. `bound.stride` still keeps the 4,
        // because LoadBuffer and StoreBuffer multiply the element index by it to get a byte
        // address.
        binding.structure_stride = bound.raw ? 0 : *stride;
        parts_.bindings.push_back(binding);
        uses_buffers_ = true;
        continue;
      }
    }
  }
}

// Multisampling is looked at for 2D images only, and `arrayed` has no influence on 3D and buffer
// images.
dxbc::ResourceDimension Lowering::ImageDimension(const Type& image) const {
  using Dimension = dxbc::ResourceDimension;
  switch (image.dim) {
    case spv::Dim::Dim1D:
      return image.arrayed ? Dimension::kTexture1DArray : Dimension::kTexture1D;
    case spv::Dim::Dim2D:
      if (image.multisampled) {
        return image.arrayed ? Dimension::kTexture2DMSArray : Dimension::kTexture2DMS;
      }
      return image.arrayed ? Dimension::kTexture2DArray : Dimension::kTexture2D;
    case spv::Dim::Dim3D:
      return Dimension::kTexture3D;
    case spv::Dim::Cube:
      return image.arrayed ? Dimension::kTextureCubeArray : Dimension::kTextureCube;
    case spv::Dim::Buffer:
      return Dimension::kBuffer;
    default:
      Unsupported("image dimension " + std::to_string(uint32_t(image.dim)));
  }
}

// Gives the distance in bytes from the start of a value to its last used byte, without padding at
// the end; PlanResources does the rounding to rows. `layout` holds the decorations of the
// enclosing structure member, since that is where SPIR-V puts matrix layout.
uint32_t Lowering::BufferSize(uint32_t type_id, const Decorations& layout) const {
  const Type& type = module_.GetType(type_id);
  switch (type.kind) {
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
      return 4;
    case TypeKind::kVector:
      return 4 * type.count;
    case TypeKind::kMatrix: {
      uint32_t stride = layout.matrix_stride.value_or(16);
      // `type.count` is the number of columns and `rows` the length of one. With stride 16, a
      // column-major 3x3 matrix takes 16 * 2 + 12 = 44 bytes; a row-major one of four columns and
      // three rows takes 16 * 2 + 16 = 48.
      uint32_t rows = module_.ComponentCount(type.element);
      // The last column (row) is only as long as its vector.
      return layout.row_major ? stride * (rows - 1) + 4 * type.count
                              : stride * (type.count - 1) + 4 * rows;
    }
    case TypeKind::kArray: {
      uint32_t stride = module_.GetDecorations(type_id).array_stride.value_or(16);
      // The last element counts at its own size and not at the full stride: three floats with
      // stride 16 take 16 * 2 + 4 = 36 bytes. `layout` is handed on for arrays of matrices.
      return stride * (type.count - 1) + BufferSize(type.element, layout);
    }
    case TypeKind::kStruct: {
      uint32_t size = 0;
      for (uint32_t m = 0; m < type.members.size(); ++m) {
        const Decorations& member = module_.GetMemberDecorations(type_id, m);
        size = std::max(size, member.offset.value_or(0) + BufferSize(type.members[m], member));
      }
      return size;
    }
    default:
      Unsupported("buffer member of that type");
  }
}

// Walks from a loaded value back through loads, copies and image extraction to the variable it
// came from; a variable's own id is found at once. PlanResources must have filled the map. The
// reference points into `bound_`, which SamplerOf relies on, and the walk gives up after eight
// steps.
const Lowering::BoundResource& Lowering::ResourceOf(uint32_t id) const {
  for (int depth = 0; depth < 8; ++depth) {
    if (auto it = resource_of_variable_.find(id); it != resource_of_variable_.end()) {
      return bound_[it->second];
    }
    const Instruction& in = module_.Definition(id);
    switch (in.opcode) {
      case spv::Op::OpLoad:
      case spv::Op::OpCopyObject:
      case spv::Op::OpImage:
        id = in.Operand(0);
        break;
      case spv::Op::OpSampledImage:
        // Operand 0 is the image, so a combined value leads to its texture. SamplerOf follows
        // operand 1 for the sampler.
        id = in.Operand(0);
        break;
      default:
        Unsupported("image or sampler from " + OpcodeName(in.opcode));
    }
  }
  Unsupported("image or sampler through that many steps");
}

uint32_t Lowering::SamplerOf(uint32_t sampled_image) const {
  for (int depth = 0; depth < 8; ++depth) {
    const Instruction& in = module_.Definition(sampled_image);
    if (in.opcode == spv::Op::OpSampledImage) {
      const BoundResource& sampler = ResourceOf(in.Operand(1));
      // Turns the reference back into an index. This works because ResourceOf returns the element
      // of `bound_` itself and not a copy.
      return uint32_t(&sampler - bound_.data());
    }
    // Copies are the only detour allowed. A combined image and sampler loaded straight from one
    // variable has no separate sampler to name and is refused.
    if (in.opcode != spv::Op::OpCopyObject) break;
    sampled_image = in.Operand(0);
  }
  Unsupported("sampled image not made by OpSampledImage");
}

// Looks up without creating an entry, so a variable that PlanInterface did not place is reported
// instead of being read from a default register.
const Lowering::InterfaceVariable& Lowering::InterfacePlace(uint32_t variable) const {
  auto it = interface_.find(variable);
  if (it == interface_.end()) {
    Malformed("variable " + module_.Name(variable) + " is not in the entry point's interface");
  }
  return it->second;
}

// Names the resource by its id and its register index. A constant buffer is given with row 0 here;
// LoadConstantBuffer builds its own operands because it needs other rows.
dxbc::Src Lowering::ResourceSrc(const BoundResource& resource) const {
  switch (resource.kind) {
    case ResourceKind::kConstantBuffer:
      return Src::CB(resource.id, resource.reg.index, 0);
    case ResourceKind::kSampler:
      return Src::S(resource.id, resource.reg.index);
    default:
      return resource.writable ? Src::U(resource.id, resource.reg.index)
                               : Src::T(resource.id, resource.reg.index);
  }
}

}  // namespace qel::tools::spirv_to_dxbc
