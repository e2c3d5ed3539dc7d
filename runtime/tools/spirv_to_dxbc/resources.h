#pragma once

// The module's descriptors as Direct3D registers: each resource variable's
// class (b constant buffer, t shader resource, u unordered access, s
// sampler), register (its Binding, as glslang leaves an HLSL register) and
// space (its DescriptorSet), shared by the DXBC declarations and the
// register map of the SPIR-V side.

#include <cstdint>
#include <string>
#include <vector>

#include "spirv_to_dxbc/module.h"

namespace qel::tools::spirv_to_dxbc {

struct Register {
  char register_class = 't';
  uint32_t index = 0;
  uint32_t space = 0;

  auto operator<=>(const Register&) const = default;
  // "t3", or "t3 space 1" outside space 0.
  std::string ToString() const;
};

enum class ResourceKind {
  kConstantBuffer,
  // Buffers of words or structures, read-only (t) or writable (u).
  kBuffer,
  kTexture,
  kStorageImage,
  kSampler,
};

struct ResourceVariable {
  const Instruction* variable = nullptr;
  ResourceKind kind = ResourceKind::kTexture;
  Register reg;
  // The variable's pointee: the block structure, image or sampler type.
  uint32_t type = 0;
};

// Every global variable of a descriptor's storage class, in module order.
// Throws for a resource the lowering does not take (push constants,
// combined image samplers, arrays of descriptors) or without a Binding.
std::vector<ResourceVariable> CollectResources(const Module& module);

}  // namespace qel::tools::spirv_to_dxbc
