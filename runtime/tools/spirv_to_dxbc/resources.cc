/*
 * Walks the module's global variables and derives a register for each descriptor among them. The
 * storage class and pointee type choose the kind and register letter, and the variable's
 * decorations then supply index and space. Variables of other storage classes are passed over,
 * while descriptor shapes with no register form here raise an error.
 */
#include "spirv_to_dxbc/resources.h"

namespace qel::tools::spirv_to_dxbc {

// Space 0 is left out, so index 3 of class t gives "t3" and, in space 1, "t3 space 1".
std::string Register::ToString() const {
  std::string text = register_class + std::to_string(index);
  if (space) text += " space " + std::to_string(space);
  return text;
}

std::vector<ResourceVariable> CollectResources(const Module& module) {
  std::vector<ResourceVariable> resources;
  for (const Instruction* variable : module.global_variables()) {
    const Type& pointer = module.GetType(variable->result_type);
    if (pointer.kind != TypeKind::kPointer) Malformed("OpVariable of a non-pointer type");
    ResourceVariable resource;
    resource.variable = variable;
    resource.type = pointer.element;
    const Type& type = module.GetType(pointer.element);
    switch (pointer.storage_class) {
      case spv::StorageClass::UniformConstant:
        switch (type.kind) {
          case TypeKind::kImage:
            // In SPIR-V, Sampled 2 marks an image used without a sampler, for reads and writes,
            // hence the u class.
            resource.kind =
                type.sampled == 2 ? ResourceKind::kStorageImage : ResourceKind::kTexture;
            resource.reg.register_class = type.sampled == 2 ? 'u' : 't';
            break;
          case TypeKind::kSampler:
            resource.kind = ResourceKind::kSampler;
            resource.reg.register_class = 's';
            break;
          case TypeKind::kArray:
          case TypeKind::kRuntimeArray:
            Unsupported("array of descriptors " + module.Name(variable->result));
          default:
            Unsupported("combined image sampler " + module.Name(variable->result));
        }
        break;
      case spv::StorageClass::Uniform:
      case spv::StorageClass::StorageBuffer: {
        if (type.kind != TypeKind::kStruct) {
          Unsupported("array of descriptors " + module.Name(variable->result));
        }
        const Decorations& decorations = module.GetDecorations(pointer.element);
        // Storage buffers come in two encodings: the StorageBuffer class, or the older Uniform
        // class with a BufferBlock structure. A Uniform block without that decoration is a
        // constant buffer.
        bool buffer =
            pointer.storage_class == spv::StorageClass::StorageBuffer || decorations.buffer_block;
        if (!buffer) {
          resource.kind = ResourceKind::kConstantBuffer;
          resource.reg.register_class = 'b';
          break;
        }
        // One writable member makes the buffer a u register, unless the variable itself is
        // NonWritable. A structure without members stays read-only.
        bool read_only = true;
        for (uint32_t m = 0; m < type.members.size(); ++m) {
          read_only = read_only && module.GetMemberDecorations(pointer.element, m).non_writable;
        }
        read_only = read_only || module.GetDecorations(variable->result).non_writable;
        resource.kind = ResourceKind::kBuffer;
        resource.reg.register_class = read_only ? 't' : 'u';
        break;
      }
      case spv::StorageClass::PushConstant:
        Unsupported("push constants");
      default:
        // Continues the outer loop, so inputs, outputs and private variables never reach the
        // Binding check below.
        continue;
    }
    const Decorations& decorations = module.GetDecorations(variable->result);
    if (!decorations.binding) {
      Malformed("resource " + module.Name(variable->result) + " has no Binding");
    }
    resource.reg.index = *decorations.binding;
    // Without a DescriptorSet the register falls in space 0, whereas a missing Binding is refused
    // above.
    resource.reg.space = decorations.descriptor_set.value_or(0);
    resources.push_back(resource);
  }
  return resources;
}

}  // namespace qel::tools::spirv_to_dxbc
