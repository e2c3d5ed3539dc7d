#pragma once

// A block of guest memory built on the host, and writers of the game objects
// the capture reads (meshes with their declarations and buffers, materials,
// textures, models, render instances, shader objects), laid out as the game
// lays them out. Tests load an image into a guest address space; the
// capture's fuzz seeds are images too.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvane::native_scene::test {

class GuestImage {
 public:
  GuestImage(std::uint32_t base, std::uint32_t size) : base_(base), bytes_(size) {}

  std::uint32_t base() const { return base_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // `size` bytes of zeros, aligned to `align`.
  std::uint32_t Alloc(std::uint32_t size, std::uint32_t align = 16) {
    next_ = (next_ + align - 1) / align * align;
    const std::uint32_t address = base_ + next_;
    next_ += size;
    if (next_ > bytes_.size()) bytes_.resize(next_);
    return address;
  }
  // Skips to `offset` from the base (to place an object by a page edge).
  void SkipTo(std::uint32_t offset) { next_ = offset; }

  void Write8(std::uint32_t address, std::uint8_t value) { at(address, 1)[0] = value; }
  void Write16(std::uint32_t address, std::uint16_t value) {
    std::uint8_t* p = at(address, 2);
    p[0] = std::uint8_t(value >> 8);
    p[1] = std::uint8_t(value);
  }
  void Write32(std::uint32_t address, std::uint32_t value) {
    Write16(address, std::uint16_t(value >> 16));
    Write16(address + 2, std::uint16_t(value));
  }
  void Write64(std::uint32_t address, std::uint64_t value) {
    Write32(address, std::uint32_t(value >> 32));
    Write32(address + 4, std::uint32_t(value));
  }
  void WriteFloat(std::uint32_t address, float value) {
    Write32(address, std::bit_cast<std::uint32_t>(value));
  }
  void WriteBytes(std::uint32_t address, std::string_view text) {
    std::memcpy(at(address, text.size()), text.data(), text.size());
  }
  // A NUL-terminated text of its own.
  std::uint32_t String(std::string_view text) {
    const std::uint32_t address = Alloc(std::uint32_t(text.size()) + 1, 4);
    WriteBytes(address, text);
    return address;
  }

 private:
  std::uint8_t* at(std::uint32_t address, std::size_t size) {
    const std::size_t offset = address - base_;
    if (offset + size > bytes_.size()) bytes_.resize(offset + size);
    return bytes_.data() + offset;
  }

  std::uint32_t base_;
  std::uint32_t next_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// Vertex element usages and formats of the game's declarations.
enum : std::uint8_t {
  kUsagePosition = 0,
  kUsageBlendWeight = 1,
  kUsageBlendIndices = 2,
  kUsageNormal = 3,
  kUsageTexCoord = 5,
  kUsageTangent = 6,
  kUsageBinormal = 7,
};
enum : std::uint8_t {
  kFormatBytes = 6,
  kFormatPacked = 16,
  kFormatHalf2 = 31,
  kFormatHalf4 = 32,
  kFormatFloat3 = 57,
};

struct ElementSpec {
  std::uint16_t offset;
  std::uint8_t format;
  std::uint8_t usage;
  std::uint16_t stream = 0;
};

struct MeshSpec {
  std::vector<ElementSpec> elements = {{0, kFormatFloat3, kUsagePosition}};
  std::uint8_t stride = 12;
  std::uint32_t vertex_count = 4;
  std::uint32_t index_count = 6;
  float min[3] = {-1.0f, -2.0f, -3.0f};
  float max[3] = {1.0f, 2.0f, 3.0f};
  std::uint32_t material = 0;
};

struct MeshObjects {
  std::uint32_t mesh = 0;
  std::uint32_t declaration = 0;
  std::uint32_t vertex_buffer = 0;  // objects
  std::uint32_t index_buffer = 0;
  std::uint32_t vertex_data = 0;
  std::uint32_t index_data = 0;
};

// A vertex declaration: the element count in the upper half of the word at
// +0x08, 16-byte elements from +0x10, the stride byte after them.
inline std::uint32_t WriteDeclaration(GuestImage& image, const std::vector<ElementSpec>& elements,
                                      std::uint8_t stride, std::uint32_t count_word) {
  const std::uint32_t declaration = image.Alloc(0x10 + 16 * std::uint32_t(elements.size()) + 1);
  image.Write32(declaration + 0x08, count_word);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::uint32_t e = declaration + 0x10 + 16 * std::uint32_t(i);
    image.Write16(e, elements[i].stream);
    image.Write16(e + 2, elements[i].offset);
    image.Write32(e + 4, 0x002A0000u | elements[i].format);  // other type bits are set
    image.Write8(e + 9, elements[i].usage);
  }
  image.Write8(declaration + 0x10 + 16 * std::uint32_t(elements.size()), stride);
  return declaration;
}

// A buffer object: data address at +0x18 (low bits set, as the game's are),
// the byte size at +0x1C, the vertex bytes or index count at +0x20.
inline std::uint32_t WriteBufferObject(GuestImage& image, std::uint32_t data,
                                       std::uint32_t byte_size, std::uint32_t size_word) {
  const std::uint32_t object = image.Alloc(0x24);
  image.Write32(object + 0x18, data | 3u);
  image.Write32(object + 0x1C, byte_size);
  image.Write32(object + 0x20, size_word);
  return object;
}

inline MeshObjects WriteMesh(GuestImage& image, const MeshSpec& spec) {
  MeshObjects objects;
  objects.declaration = WriteDeclaration(image, spec.elements, spec.stride,
                                         std::uint32_t(spec.elements.size()) << 16);
  const std::uint32_t vertex_bytes = spec.stride * spec.vertex_count;
  objects.vertex_data = image.Alloc(vertex_bytes);
  for (std::uint32_t i = 0; i < vertex_bytes; ++i) {
    image.Write8(objects.vertex_data + i, std::uint8_t(i * 7 + 1));
  }
  objects.index_data = image.Alloc(2 * spec.index_count);
  for (std::uint32_t i = 0; i < spec.index_count; ++i) {
    image.Write16(objects.index_data + 2 * i, std::uint16_t(i % spec.vertex_count));
  }
  objects.vertex_buffer = WriteBufferObject(image, objects.vertex_data, vertex_bytes, vertex_bytes);
  objects.index_buffer =
      WriteBufferObject(image, objects.index_data, 2 * spec.index_count, spec.index_count);
  objects.mesh = image.Alloc(0x38);
  for (int axis = 0; axis < 3; ++axis) {
    image.WriteFloat(objects.mesh + 4 * axis, spec.min[axis]);
    image.WriteFloat(objects.mesh + 0x10 + 4 * axis, spec.max[axis]);
  }
  image.Write32(objects.mesh + 0x24, spec.material);
  image.Write32(objects.mesh + 0x28, objects.declaration);
  image.Write32(objects.mesh + 0x30, objects.index_buffer);
  image.Write32(objects.mesh + 0x34, objects.vertex_buffer);
  return objects;
}

// A texture object whose fetch word 0 (+0x1C) has fetch type `type`, and a
// holder that points to it.
struct TextureObjects {
  std::uint32_t texture = 0;
  std::uint32_t holder = 0;
};
inline TextureObjects WriteTexture(GuestImage& image, std::uint32_t type = 2) {
  TextureObjects objects;
  objects.texture = image.Alloc(0x34);
  image.Write32(objects.texture + 0x1C, 0x10000000u | type);
  objects.holder = image.Alloc(4);
  image.Write32(objects.holder, objects.texture);
  return objects;
}

// A material parameter record.
struct ParameterSpec {
  ParameterSpec(std::string name_, std::uint32_t holder_ = 0, std::uint64_t value_ = 0,
                std::string attribute_ = {})
      : name(std::move(name_)), holder(holder_), value(value_), attribute(std::move(attribute_)) {}
  std::string name;
  std::uint32_t holder;   // texture holder (+0x1C)
  std::uint64_t value;    // +0x10: a texture handle, or float bits in the upper word
  std::string attribute;  // attribute text (+0x18); none when empty
};
inline std::uint64_t FloatValue(float value) {
  return std::uint64_t{std::bit_cast<std::uint32_t>(value)} << 32;
}

inline std::uint32_t WriteMaterial(GuestImage& image, const std::vector<ParameterSpec>& parameters) {
  const std::uint32_t material = image.Alloc(12);
  const std::uint32_t array = image.Alloc(32 * std::uint32_t(parameters.size()));
  image.Write32(material, std::uint32_t(parameters.size()));
  image.Write32(material + 8, array);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const ParameterSpec& p = parameters[i];
    const std::uint32_t record = array + 32 * std::uint32_t(i);
    image.Write32(record, p.name.empty() ? 0 : image.String(p.name));
    image.Write64(record + 0x10, p.value);
    if (!p.attribute.empty()) image.Write32(record + 0x18, image.String(p.attribute));
    image.Write32(record + 0x1C, p.holder);
  }
  return material;
}

// A model: the mesh table (+0x24) of {mesh, second word} entries and the
// mesh count (u16 at +0x32).
inline std::uint32_t WriteModel(GuestImage& image,
                                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& table,
                                std::uint32_t count_override = ~0u) {
  const std::uint32_t model = image.Alloc(0x40);
  const std::uint32_t entries = image.Alloc(8 * std::uint32_t(table.size()));
  for (std::size_t i = 0; i < table.size(); ++i) {
    image.Write32(entries + 8 * std::uint32_t(i), table[i].first);
    image.Write32(entries + 8 * std::uint32_t(i) + 4, table[i].second);
  }
  image.Write32(model + 0x24, entries);
  image.Write16(model + 0x30, 0xBEEF);  // the word's upper half is not the count
  image.Write16(model + 0x32,
                std::uint16_t(count_override != ~0u ? count_override : table.size()));
  return model;
}

// A render instance with the model pointer at `offset`.
inline std::uint32_t WriteInstance(GuestImage& image, std::uint32_t model, std::uint32_t offset) {
  const std::uint32_t instance = image.Alloc(0x100);
  image.Write32(instance + offset, model);
  return instance;
}

// A shader object named `name` (at +0x54).
inline std::uint32_t WriteShader(GuestImage& image, std::string_view name) {
  const std::uint32_t shader = image.Alloc(0x54 + std::uint32_t(name.size()) + 1);
  image.WriteBytes(shader + 0x54, name);
  return shader;
}

}  // namespace sorvane::native_scene::test
