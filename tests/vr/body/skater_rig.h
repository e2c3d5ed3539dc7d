#pragma once

// A synthetic skater in guest memory, laid out as the game lays it out, so
// that the body's guarded reads and the capture's mesh decoder run on real
// records: render instances (model, context key), models with their part,
// source-index and bone-name tables, part MeshContexts with their slot
// arrays and skinned meshes (position, byte blend weights and indices), the
// palette and the owner's world matrix.
//
// The standard skater has bones 0..130 in two models (0..79 and 80..130,
// each one part over all its bones); each bone has two vertices of its own
// at a height growing with the bone, and neighbouring arm bones share one
// vertex between them. AddBoard adds a 6- or 7-bone board model.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik::test {

struct RigVertex {
  float position[3] = {};
  std::uint8_t weight[4] = {};
  std::uint8_t index[4] = {};  // into the part's slots
};

// Where the standard skater's arm bones stand.
enum class SkaterArms { kInBoneLine, kAlongChains };

class SkaterRig {
 public:
  static constexpr std::uint32_t kBase = 0x41000000;
  static constexpr std::uint32_t kPalette = 0x40F00000;
  static constexpr std::uint32_t kOwner = 0x40E00000;
  static constexpr std::uint32_t kStride = 20;  // float3, 4 weights, 4 indices

  explicit SkaterRig(qel::test::GuestAddressSpace& guest, std::uint32_t base = kBase)
      : guest_(guest), base_(base) {}

  // The bytes allocated from the base so far.
  std::uint32_t used() const { return next_; }

  qel::test::GuestAddressSpace& guest() { return guest_; }
  const std::uint8_t* base() { return guest_.base(); }

  std::uint32_t Alloc(std::uint32_t size, std::uint32_t align = 16) {
    next_ = (next_ + align - 1) / align * align;
    const std::uint32_t address = base_ + next_;
    next_ += size;
    guest_.Commit(address, size);
    return address;
  }
  void WriteFloat(std::uint32_t address, float value) {
    guest_.Write32(address, std::bit_cast<std::uint32_t>(value));
  }
  void Write8(std::uint32_t address, std::uint8_t value) { *guest_.at(address) = value; }

  // A buffer object: data address at +0x18 (low bits set, as the game's
  // are), the byte size at +0x1C, the vertex bytes or index count at +0x20.
  std::uint32_t Buffer(std::uint32_t data, std::uint32_t bytes, std::uint32_t size_word) {
    const std::uint32_t object = Alloc(0x24);
    guest_.Write32(object + 0x18, data | 3u);
    guest_.Write32(object + 0x1C, bytes);
    guest_.Write32(object + 0x20, size_word);
    return object;
  }

  // A skinned mesh of `vertices`; returns the mesh address.
  std::uint32_t WriteMesh(const std::vector<RigVertex>& vertices) {
    const std::uint32_t declaration = Alloc(0x10 + 16 * 3 + 1);
    guest_.Write32(declaration + 0x08, 3u << 16);
    const std::uint8_t elements[3][3] = {{0, 57, 0}, {12, 6, 1}, {16, 6, 2}};  // offset, format, usage
    for (std::uint32_t i = 0; i < 3; ++i) {
      const std::uint32_t e = declaration + 0x10 + 16 * i;
      guest_.Write16(e, 0);
      guest_.Write16(e + 2, elements[i][0]);
      guest_.Write32(e + 4, 0x002A0000u | elements[i][1]);
      Write8(e + 9, elements[i][2]);
    }
    Write8(declaration + 0x10 + 16 * 3, kStride);
    const std::uint32_t bytes = kStride * static_cast<std::uint32_t>(vertices.size());
    const std::uint32_t data = Alloc(bytes);
    for (std::size_t v = 0; v < vertices.size(); ++v) {
      const std::uint32_t at = data + kStride * static_cast<std::uint32_t>(v);
      for (int a = 0; a < 3; ++a) WriteFloat(at + 4 * a, vertices[v].position[a]);
      for (int i = 0; i < 4; ++i) {
        Write8(at + 12 + i, vertices[v].weight[i]);
        Write8(at + 16 + i, vertices[v].index[i]);
      }
    }
    const std::uint32_t index_count = 3;
    const std::uint32_t indices = Alloc(2 * index_count);
    const std::uint32_t vb = Buffer(data, bytes, bytes);
    const std::uint32_t ib = Buffer(indices, 2 * index_count, index_count);
    const std::uint32_t mesh = Alloc(0x38);
    for (int a = 0; a < 3; ++a) {
      WriteFloat(mesh + 4 * a, -10.0f);
      WriteFloat(mesh + 0x10 + 4 * a, 10.0f);
    }
    guest_.Write32(mesh + 0x28, declaration);
    guest_.Write32(mesh + 0x30, ib);
    guest_.Write32(mesh + 0x34, vb);
    return mesh;
  }

  // A part MeshContext over `slots` (model-local bone indices) drawing
  // `vertices`; no mesh when `vertices` is empty.
  std::uint32_t WriteContext(const std::vector<std::uint16_t>& slots,
                             const std::vector<RigVertex>& vertices) {
    const std::uint32_t context = Alloc(0x50);
    if (!vertices.empty()) {
      const std::uint32_t holder = Alloc(4);
      guest_.Write32(holder, WriteMesh(vertices));
      guest_.Write32(context, holder);
    }
    const std::uint32_t array = Alloc(2 * static_cast<std::uint32_t>(slots.size()) + 2);
    for (std::size_t j = 0; j < slots.size(); ++j) {
      guest_.Write16(array + 2 * static_cast<std::uint32_t>(j), slots[j]);
    }
    guest_.Write32(context + 72, static_cast<std::uint32_t>(slots.size()));
    guest_.Write32(context + 76, array);
    return context;
  }

  struct Model {
    std::uint32_t model = 0;
    std::uint32_t sources = 0;  // the source-index table
    std::vector<std::uint32_t> contexts;
  };

  // A model of the given source indices (one per model-local bone) and
  // parts (MeshContext addresses); bone names when given.
  Model WriteModel(const std::vector<std::uint32_t>& sources,
                   const std::vector<std::uint32_t>& contexts,
                   const std::vector<std::string>& names = {}) {
    Model m;
    m.contexts = contexts;
    m.model = Alloc(0x40);
    const std::uint32_t parts = Alloc(8 * static_cast<std::uint32_t>(contexts.size()) + 8);
    for (std::size_t t = 0; t < contexts.size(); ++t) {
      guest_.Write32(parts + 8 * static_cast<std::uint32_t>(t), contexts[t]);
    }
    guest_.Write32(m.model + 36, parts);
    guest_.Write16(m.model + 50, static_cast<std::uint16_t>(contexts.size()));
    guest_.Write16(m.model + 52, static_cast<std::uint16_t>(sources.size()));
    m.sources = Alloc(4 * static_cast<std::uint32_t>(sources.size()) + 4);
    for (std::size_t j = 0; j < sources.size(); ++j) {
      guest_.Write32(m.sources + 4 * static_cast<std::uint32_t>(j), sources[j]);
    }
    if (!names.empty()) {
      const std::uint32_t table = Alloc(4 * static_cast<std::uint32_t>(names.size()));
      for (std::size_t j = 0; j < names.size(); ++j) {
        const std::uint32_t text = Alloc(static_cast<std::uint32_t>(names[j].size()) + 1, 1);
        for (std::size_t c = 0; c < names[j].size(); ++c) {
          Write8(text + static_cast<std::uint32_t>(c), static_cast<std::uint8_t>(names[j][c]));
        }
        guest_.Write32(table + 4 * static_cast<std::uint32_t>(j), text);
      }
      guest_.Write32(m.model + 40, table);
    }
    return m;
  }

  // One instance of `model` with its context key (its first MeshContext
  // unless given).
  void AddInstance(const Model& model, std::uint32_t key = ~0u) {
    instances_.push_back({model.model, key != ~0u ? key : model.contexts.at(0), model.sources});
  }

  // The standard skater: two body models over bones 0..130; the samples
  // it holds are kept in samples(). With SkaterArms::kAlongChains the arm
  // bones of the standard chains stand along two arms at shoulder height
  // and share skin with their chain neighbours, so that the arm chains
  // score; otherwise they sit in the bone-index line like every bone. Each
  // bone has `own_vertices` vertices of its own (2 unless given); a model
  // whose vertices would not all be sampled from one mesh draws them in
  // several parts.
  void AddStandardSkater(SkaterArms arms = SkaterArms::kInBoneLine,
                         std::uint32_t own_vertices = 2) {
    std::vector<std::uint32_t> first, second;
    for (std::uint32_t b = 0; b < 80; ++b) first.push_back(b);
    for (std::uint32_t b = 80; b <= 130; ++b) second.push_back(b);
    for (const auto* bones : {&first, &second}) {
      std::vector<std::uint16_t> slots;
      for (std::uint32_t j = 0; j < bones->size(); ++j) slots.push_back(static_cast<std::uint16_t>(j));
      // Each bone's vertices, in bone order.
      std::vector<std::vector<RigVertex>> per_bone(bones->size());
      std::size_t total = 0;
      for (std::uint32_t j = 0; j < bones->size(); ++j) {
        per_bone[j] = StandardBoneVertices((*bones)[j], j, arms, own_vertices);
        total += per_bone[j].size();
      }
      const std::size_t parts = (total + kMaxSamplesPerMesh - 1) / kMaxSamplesPerMesh;
      const std::size_t bones_per_part = (bones->size() + parts - 1) / parts;
      std::vector<std::uint32_t> contexts;
      for (std::size_t first_bone = 0; first_bone < bones->size(); first_bone += bones_per_part) {
        std::vector<RigVertex> vertices;
        const std::size_t end = std::min(bones->size(), first_bone + bones_per_part);
        for (std::size_t j = first_bone; j < end; ++j) {
          vertices.insert(vertices.end(), per_bone[j].begin(), per_bone[j].end());
        }
        contexts.push_back(WriteContext(slots, vertices));
        for (const RigVertex& v : vertices) samples_.push_back(ToSample(v, *bones));
      }
      AddInstance(WriteModel(*bones, contexts));
    }
  }

  // A board model whose bones are named `names`, one part over all of them.
  Model AddBoard(const std::vector<std::string>& names, std::uint32_t first_source = 140) {
    std::vector<std::uint32_t> sources;
    std::vector<std::uint16_t> slots;
    for (std::uint32_t j = 0; j < names.size(); ++j) {
      sources.push_back(first_source + j);
      slots.push_back(static_cast<std::uint16_t>(j));
    }
    const Model m = WriteModel(sources, {WriteContext(slots, {Vertex(0, 0, 0, 0, 255)})}, names);
    AddInstance(m);
    return m;
  }

  // Writes the instance array and the source-table array; returns the
  // instance array.
  std::uint32_t Finish() {
    instances_address_ = Alloc(40 * static_cast<std::uint32_t>(instances_.size()) + 40);
    tables_address_ = Alloc(4 * static_cast<std::uint32_t>(instances_.size()) + 4);
    for (std::size_t i = 0; i < instances_.size(); ++i) {
      const std::uint32_t at = instances_address_ + 40 * static_cast<std::uint32_t>(i);
      guest_.Write32(at, instances_[i].model);
      guest_.Write32(at + 4, instances_[i].key);
      guest_.Write32(tables_address_ + 4 * static_cast<std::uint32_t>(i), instances_[i].sources);
    }
    return instances_address_;
  }
  std::uint32_t instances() const { return instances_address_; }
  std::uint32_t source_tables() const { return tables_address_; }
  std::uint32_t count() const { return static_cast<std::uint32_t>(instances_.size()); }

  // The palette entries of source bones 0..511 (identity unless set).
  void WritePalette(const std::vector<native_scene::Matrix>& entries) {
    for (std::size_t e = 0; e < entries.size(); ++e) {
      WriteGuestMatrix(guest_, kPalette + 64 * static_cast<std::uint32_t>(e), entries[e]);
    }
  }
  void WritePaletteEntry(std::uint32_t source, const native_scene::Matrix& m) {
    WriteGuestMatrix(guest_, kPalette + 64 * source, m);
  }

  const std::vector<SkinSample>& samples() const { return samples_; }

  static RigVertex Vertex(float x, float y, float z, std::uint8_t index, std::uint8_t weight) {
    RigVertex v;
    v.position[0] = x;
    v.position[1] = y;
    v.position[2] = z;
    v.index[0] = index;
    v.weight[0] = weight;
    return v;
  }

 private:
  // The vertices of source bone `s` (local bone j) of the standard skater.
  static std::vector<RigVertex> StandardBoneVertices(std::uint32_t s, std::uint32_t j,
                                                     SkaterArms arms, std::uint32_t own) {
    std::vector<RigVertex> vertices;
    const auto local = static_cast<std::uint8_t>(j);
    float arm[3];
    std::int32_t next = -1;
    if (arms == SkaterArms::kAlongChains && ArmChainPoint(s, arm, &next)) {
      // Local j is source j in the first model, where every arm bone is.
      for (std::uint32_t k = 0; k < own; ++k) {
        const float dz = k % 2 == 0 ? -0.01f : 0.01f;
        vertices.push_back(
            Vertex(arm[0], arm[1] + 0.001f * static_cast<float>(k / 2), arm[2] + dz, local, 255));
      }
      if (next >= 0) {
        float q[3] = {};
        std::int32_t unused = -1;
        ArmChainPoint(static_cast<std::uint32_t>(next), q, &unused);
        RigVertex shared = Vertex(0.5f * (arm[0] + q[0]), 0.5f * (arm[1] + q[1]),
                                  0.5f * (arm[2] + q[2]), local, 128);
        shared.index[1] = static_cast<std::uint8_t>(next);
        shared.weight[1] = 127;
        vertices.push_back(shared);
      }
      return vertices;
    }
    const float b = static_cast<float>(s);
    for (std::uint32_t k = 0; k < own; ++k) {
      const float side = static_cast<float>(k % 2);
      vertices.push_back(Vertex(0.01f * b + 0.1f * side,
                                0.012f * b + 0.001f * static_cast<float>(k / 2),
                                0.003f * b - 0.05f * side, local, 255));
    }
    // Neighbouring arm bones (9..16, 71..77) share skin.
    if ((s >= 9 && s < 16) || (s >= 71 && s < 77)) {
      RigVertex shared = Vertex(0.01f * b + 0.05f, 0.012f * b + 0.006f, 0.0f, local, 128);
      shared.index[1] = static_cast<std::uint8_t>(j + 1);
      shared.weight[1] = 127;
      vertices.push_back(shared);
    }
    return vertices;
  }

  // The standard chains from the shoulder out: the left arm toward +z,
  // the right toward -z, 8 cm a bone, at 1.3 above the skater's middle
  // (across the bone-index line, so that a palette moving bones along x
  // by their index keeps the arms' segments).
  static bool ArmChainPoint(std::uint32_t bone, float out[3], std::int32_t* next) {
    static constexpr std::uint32_t kChains[2][7] = {{13, 75, 14, 76, 77, 15, 16},
                                                    {9, 71, 10, 72, 73, 11, 12}};
    for (int side = 0; side < 2; ++side) {
      for (int k = 0; k < 7; ++k) {
        if (kChains[side][k] != bone) continue;
        const float reach = 0.15f + 0.08f * static_cast<float>(k);
        out[0] = 0.65f;
        out[1] = 1.3f;
        out[2] = side == 0 ? reach : -reach;
        *next = k < 6 ? static_cast<std::int32_t>(kChains[side][k + 1]) : -1;
        return true;
      }
    }
    return false;
  }

  static SkinSample ToSample(const RigVertex& v, const std::vector<std::uint32_t>& sources) {
    SkinSample s;
    for (int a = 0; a < 3; ++a) s.position[a] = v.position[a];
    for (int i = 0; i < 4; ++i) {
      if (v.weight[i] == 0) continue;
      s.bone[i] = static_cast<std::int16_t>(sources[v.index[i]]);
      s.weight[i] = v.weight[i];
    }
    return s;
  }

  struct Instance {
    std::uint32_t model, key, sources;
  };
  qel::test::GuestAddressSpace& guest_;
  std::uint32_t base_;
  std::uint32_t next_ = 0;
  std::vector<Instance> instances_;
  std::vector<SkinSample> samples_;
  std::uint32_t instances_address_ = 0;
  std::uint32_t tables_address_ = 0;
};

}  // namespace sorvane::vr::body_ik::test
