// The geometry shaders that expand the guest's point sprites, rectangle
// lists and quad lists, which Direct3D 12 cannot draw, into triangle strips
// of four vertices. Each is written token by token for its key, with its
// reflection and signatures, into a finished container; no compiler runs.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "graphics/d3d12/pipeline_cache.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::graphics::d3d12 {

namespace {

using dxbc::Dest;
using dxbc::Src;

// The system constant registers the point expansion reads.
constexpr std::uint32_t kUserClipPlanesRegister = 2;
// The guest-to-host position transform is host = guest * scale + offset * w in xyz.
// CornerGuestPosition inverts it with these two registers.
constexpr std::uint32_t kNdcScaleRegister = 8;
constexpr std::uint32_t kNdcOffsetRegister = 9;
// Constant diameter in xy, screen diameter to NDC radius in zw.
constexpr std::uint32_t kPointSizeRegister = 10;
// Register 10 is the highest one read, so 11 vectors of 16 bytes, 176 bytes, have to be declared.
constexpr std::uint32_t kSystemConstantVectors = 11;
constexpr std::uint32_t kSystemConstantBufferBytes = 176;

// Where the key's attributes are, in the input and the output registers.
struct Layout {
  PipelineCache::PipelineGeometryShader expansion;
  // Vertices per input primitive, which is also the size of the first dimension of each input
  // register.
  std::uint32_t vertex_count;
  std::uint32_t interpolator_count;
  std::uint32_t clip_count;
  // Plane cull distances first, then the kill flag.
  std::uint32_t cull_count;
  // When set, the last cull distance is the kill flag and not a plane, so loops over planes have
  // to stop one short of cull_count.
  bool kill;
  bool point_size;
  bool point_coordinates;
  std::uint32_t point_clip_mode;

  // Inputs.
  std::uint32_t in_position;
  std::uint32_t in_distances;
  // Clip and cull distances share these registers, four to a register with no gap between the two
  // kinds, so one register can hold both.
  std::uint32_t in_distance_registers;
  std::uint32_t in_point_size;
  // Outputs.
  std::uint32_t out_point_coordinates;
  std::uint32_t out_position;
  std::uint32_t out_clip;
  std::uint32_t out_clip_registers;

  std::uint32_t distance_count() const { return clip_count + cull_count; }
  // The input register and lane of distance d (clip ones first).
  std::uint32_t DistanceRegister(std::uint32_t d) const { return in_distances + d / 4; }
  static std::uint32_t DistanceLane(std::uint32_t d) { return d % 4; }
  // Lanes of register r (relative) holding distances in [first, end).
  static std::uint32_t LaneMask(std::uint32_t r, std::uint32_t first, std::uint32_t end) {
    // Distances are numbered across registers, lane d % 4 of register d / 4. With 3 clip and 2
    // cull distances, the clip mask of register 0 is 0b0111, and the cull masks are 0b1000 for
    // register 0 and 0b0001 for register 1.
    std::uint32_t mask = 0;
    for (std::uint32_t d = first; d < end; ++d) {
      if (d / 4 == r) mask |= 1u << (d % 4);
    }
    return mask;
  }
  std::uint32_t ClipMask(std::uint32_t r) const { return LaneMask(r, 0, clip_count); }
  std::uint32_t CullMask(std::uint32_t r) const {
    return LaneMask(r, clip_count, clip_count + cull_count);
  }
  bool is_points() const { return expansion == PipelineCache::PipelineGeometryShader::kPointList; }
  // Points whose corners get clip distances of their own positions.
  bool per_corner_clip() const { return is_points() && (point_clip_mode & 2) && clip_count != 0; }
  // Points whose corners are tested against the cull planes one by one.
  bool per_corner_cull() const {
    // The kill flag alone does not count, as it has no plane to test corners against.
    return is_points() && point_clip_mode == 3 && cull_count > (kill ? 1u : 0u);
  }
  // Cannot wrap below zero, since MakeLayout counts the kill flag in cull_count whenever kill is
  // set.
  std::uint32_t plane_cull_count() const { return cull_count - (kill ? 1 : 0); }
};

// Works out the register numbers that the signatures and the program both use, so the two agree by
// construction. For 2 interpolators, 3 clip planes, a kill flag, point size and point coordinates,
// the inputs are position 2, distances 3 and size 4, and the outputs are coordinates 2, position 3
// and clip distances 4.
Layout MakeLayout(PipelineCache::GeometryShaderKey key) {
  Layout layout = {};
  layout.expansion = PipelineCache::PipelineGeometryShader(key.expansion);
  switch (layout.expansion) {
    case PipelineCache::PipelineGeometryShader::kRectangleList:
      layout.vertex_count = 3;
      break;
    case PipelineCache::PipelineGeometryShader::kQuadList:
      layout.vertex_count = 4;
      break;
    default:
      layout.vertex_count = 1;
      break;
  }
  // More than 16 interpolators or 6 planes do not fit the guest's registers.
  layout.interpolator_count = std::min<std::uint32_t>(key.interpolator_count, 16);
  const std::uint32_t planes = std::min<std::uint32_t>(key.user_clip_plane_count, 6);
  // The planes are all clip or all cull, never a mix; the kill flag joins the cull side in either
  // case.
  layout.clip_count = key.user_clip_plane_cull ? 0 : planes;
  layout.kill = key.vertex_kill_and;
  layout.cull_count = (key.user_clip_plane_cull ? planes : 0) + (layout.kill ? 1 : 0);
  layout.point_size = key.point_size_output;
  layout.point_coordinates = key.point_coordinates;
  layout.point_clip_mode = key.point_clip_mode;

  const std::uint32_t n = layout.interpolator_count;
  layout.in_position = n;
  layout.in_distances = n + 1;
  // Rounds up to whole registers: 5 distances take 2, and none take 0, in which case the point
  // size directly follows the position.
  layout.in_distance_registers = (layout.distance_count() + 3) / 4;
  layout.in_point_size = layout.in_distances + layout.in_distance_registers;
  // Interpolators keep their input numbers, and optional outputs take a register only when
  // present. Cull distances get no output, because the program does that culling itself.
  std::uint32_t out = n;
  if (layout.point_coordinates) layout.out_point_coordinates = out++;
  layout.out_position = out++;
  layout.out_clip = out;
  layout.out_clip_registers = (layout.clip_count + 3) / 4;
  return layout;
}

// Writes the reflection chunk from the leaves up: each string or record is appended before the
// record that stores its offset. Offsets are in bytes from the start of the chunk's data, not of
// the whole vector.
void WriteResourceDefinition(std::vector<std::uint32_t>& words, bool points) {
  const std::size_t start = words.size();
  auto offset = [&] { return std::uint32_t((words.size() - start) * sizeof(std::uint32_t)); };
  // The counts and offsets of the header are known only at the end, so its words start as zeros
  // and are patched by index, which stays valid when the vector grows.
  words.resize(start + 7, 0);
  words[start + 4] = 0x47530501;  // geometry shader 5.1
  words[start + 5] = 0x00202500;
  words[start + 6] = 0x3C;
  // The 5.1 header tail: its magic and the sizes of its records.
  for (std::uint32_t word : {0x25441313u, 60u, 24u, 40u, 40u, 36u, 12u, 0u}) {
    words.push_back(word);
  }
  // The 7 header words and the 8 tail words make 60 bytes, the 0x3C stored in word 6 as this
  // string's offset. Nothing may be inserted before it without changing that word.
  dxbc::AppendString(words, "Pellin");
  // Rectangles and quads read no constants, so their buffer and binding counts stay zero.
  if (!points) return;

  const std::uint32_t type_name = offset();
  dxbc::AppendString(words, "float2");
  const std::uint32_t type = offset();
  // Class 1 (vector) and type 3 (float); 1 row, 2 columns.
  words.push_back(1 | (3u << 16));
  words.push_back(1 | (2u << 16));
  // No elements or members, then four reserved words.
  for (int i = 0; i < 6; ++i) words.push_back(0);
  words.push_back(type_name);

  struct Variable {
    std::string_view name;
    std::uint32_t start;
  };
  // Byte offsets within the constant buffer: 160 is register 10 times 16, and 168 is the zw half
  // of the same register.
  const Variable variables[] = {{"pl_point_constant_diameter", 160},
                                {"pl_point_screen_diameter_to_ndc_radius", 168}};
  std::uint32_t names[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    names[i] = offset();
    dxbc::AppendString(words, variables[i].name);
  }
  const std::uint32_t variable_descs = offset();
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Ten words, the 40 bytes that the header tail states for a variable: name, start, a size of 8
    // bytes, the used flag 2, the type and its default. The rest says that no textures or samplers
    // are involved.
    for (std::uint32_t word :
         {names[i], variables[i].start, 8u, 2u, type, 0u, 0xFFFFFFFFu, 0u, 0xFFFFFFFFu, 0u}) {
      words.push_back(word);
    }
  }
  const std::uint32_t buffer_name = offset();
  dxbc::AppendString(words, "pl_system_cbuffer");
  const std::uint32_t buffer = offset();
  for (std::uint32_t word : {buffer_name, 2u, variable_descs, kSystemConstantBufferBytes, 0u, 0u}) {
    words.push_back(word);
  }
  const std::uint32_t binding = offset();
  // Describes one constant buffer at slot 0 of space 0. Its ten words match the 40 bytes that the
  // header tail gives for a binding.
  for (std::uint32_t word : {buffer_name, 0u, 0u, 0u, 0u, 0u, 1u, 1u, 0u, 0u}) {
    words.push_back(word);
  }
  words[start + 0] = 1;
  words[start + 1] = buffer;
  words[start + 2] = 1;
  words[start + 3] = binding;
}

// Appends one element per semantic and register for the distance registers
// starting at `first_register`; the masks of `count` registers.
void AppendDistanceElements(std::vector<dxbc::SignatureElement>& elements, const Layout& layout,
                            std::uint32_t first_register, std::uint32_t count, bool with_cull,
                            bool output) {
  // Clip and cull semantics are numbered separately. With 3 clip and 2 cull distances from
  // register 3 on, the elements are clip 0 in register 3 (mask 0b0111), cull 0 in register 3
  // (0b1000) and cull 1 in register 4 (0b0001).
  std::uint32_t clip_index = 0, cull_index = 0;
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::uint32_t clip_mask = layout.ClipMask(r);
    const std::uint32_t cull_mask = with_cull ? layout.CullMask(r) : 0;
    if (clip_mask) {
      dxbc::SignatureElement element;
      element.semantic_name = "SV_ClipDistance";
      element.semantic_index = clip_index++;
      element.system_value = dxbc::SignatureSystemValue::kClipDistance;
      element.register_index = first_register + r;
      element.mask = std::uint8_t(clip_mask);
      // The second mask means different things on each side: for an input the lanes that are read,
      // for an output the lanes that are never written, hence the inversion. A clip mask of 0b0111
      // gives 0b1000 on output.
      element.read_write_mask = std::uint8_t(output ? ~clip_mask & 0xF : clip_mask);
      elements.push_back(element);
    }
    if (cull_mask) {
      dxbc::SignatureElement element;
      element.semantic_name = "SV_CullDistance";
      element.semantic_index = cull_index++;
      element.system_value = dxbc::SignatureSystemValue::kCullDistance;
      element.register_index = first_register + r;
      element.mask = std::uint8_t(cull_mask);
      // No inversion is needed, because cull elements are made for inputs only.
      element.read_write_mask = std::uint8_t(cull_mask);
      elements.push_back(element);
    }
  }
}

// Lists the inputs in the register order set by MakeLayout. Direct3D 12 links stages by signature,
// so semantics, registers and masks have to fit what the preceding stage outputs.
std::vector<dxbc::SignatureElement> InputElements(const Layout& layout) {
  std::vector<dxbc::SignatureElement> elements;
  for (std::uint32_t i = 0; i < layout.interpolator_count; ++i) {
    dxbc::SignatureElement element;
    element.semantic_name = "TEXCOORD";
    element.semantic_index = i;
    element.register_index = i;
    element.mask = element.read_write_mask = 0xF;
    elements.push_back(element);
  }
  dxbc::SignatureElement position;
  position.semantic_name = "SV_Position";
  position.system_value = dxbc::SignatureSystemValue::kPosition;
  position.register_index = layout.in_position;
  position.mask = position.read_write_mask = 0xF;
  elements.push_back(position);
  AppendDistanceElements(elements, layout, layout.in_distances, layout.in_distance_registers, true,
                         false);
  if (layout.point_size) {
    dxbc::SignatureElement size;
    size.semantic_name = "PLPSIZE";
    size.register_index = layout.in_point_size;
    size.mask = 0x1;
    // Other expansions still list the size, so that the signature fits the preceding stage, but
    // mark it unread; Declare leaves it out for them to match.
    size.read_write_mask = layout.is_points() ? 0x1 : 0;
    elements.push_back(size);
  }
  return elements;
}

std::vector<dxbc::SignatureElement> OutputElements(const Layout& layout) {
  std::vector<dxbc::SignatureElement> elements;
  for (std::uint32_t i = 0; i < layout.interpolator_count; ++i) {
    dxbc::SignatureElement element;
    element.semantic_name = "TEXCOORD";
    element.semantic_index = i;
    element.register_index = i;
    element.mask = 0xF;
    elements.push_back(element);
  }
  if (layout.point_coordinates) {
    dxbc::SignatureElement coordinates;
    coordinates.semantic_name = "PLSPRITETEXCOORD";
    coordinates.register_index = layout.out_point_coordinates;
    coordinates.mask = 0x3;
    // Only xy are written, so zw are listed as never written.
    coordinates.read_write_mask = 0xC;
    elements.push_back(coordinates);
  }
  dxbc::SignatureElement position;
  position.semantic_name = "SV_Position";
  position.system_value = dxbc::SignatureSystemValue::kPosition;
  position.register_index = layout.out_position;
  position.mask = 0xF;
  elements.push_back(position);
  AppendDistanceElements(elements, layout, layout.out_clip, layout.out_clip_registers, false, true);
  return elements;
}

// Writes the program tokens of the key.
class Generator {
 public:
  Generator(const Layout& layout, std::vector<std::uint32_t>& code, dxbc::Statistics& stat)
      : l_(layout), a_(code, stat) {}

  // Emits the declarations, the NaN test, the expansion and the end of the strip. The temp count
  // is declared as 0 first and patched here, so temps_position_ must be an index into the very
  // vector the assembler writes.
  void Write() {
    Declare();
    RejectNaNPositions();
    switch (l_.expansion) {
      case PipelineCache::PipelineGeometryShader::kRectangleList:
        Rectangle();
        break;
      case PipelineCache::PipelineGeometryShader::kQuadList:
        Quad();
        break;
      default:
        Point();
        break;
    }
    a_.OpCutStream(Dest::M(0));
    a_.OpRet();
    a_.code()[temps_position_] = TempCount();
    a_.stat().temp_register_count = TempCount();
  }

 private:
  // Has to cover the highest temp the bodies use: r0 for quads, r0 and r1 for rectangles, and for
  // points r1 with corner positions and r3 with corner culling. A body that starts using another
  // temp needs a change here.
  std::uint32_t TempCount() const {
    switch (l_.expansion) {
      case PipelineCache::PipelineGeometryShader::kRectangleList:
        return 2;
      case PipelineCache::PipelineGeometryShader::kQuadList:
        return 1;
      default:
        if (l_.per_corner_cull()) return 4;
        if (l_.per_corner_clip()) return 2;
        return 1;
    }
  }

  Src In(std::uint32_t vertex, std::uint32_t reg, std::uint32_t swizzle = dxbc::kSwizzleXYZW) {
    return Src::V2D(vertex, reg, swizzle);
  }
  static Src System(std::uint32_t reg, std::uint32_t swizzle = dxbc::kSwizzleXYZW) {
    return Src::CB(0, 0, reg, swizzle);
  }
  // A swizzle holds two bits per component and 0x55 is 01 four times over, so the product repeats
  // one lane: lane 2 gives 0xAA, which is zzzz.
  static Src Lane(const Src& src, std::uint32_t lane) { return src.Swizzle(lane * 0x55); }

  void Declare() {
    a_.OpDclGlobalFlags(dxbc::kGlobalFlagAllResourcesBound);
    if (l_.is_points()) {
      a_.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, 0, 0, 0),
                             kSystemConstantVectors);
    }
    const std::uint32_t v = l_.vertex_count;
    for (std::uint32_t i = 0; i < l_.interpolator_count; ++i) {
      a_.OpDclInput(Dest::V2D(v, i));
    }
    a_.OpDclInputSIV(Dest::V2D(v, l_.in_position), dxbc::Name::kPosition);
    for (std::uint32_t r = 0; r < l_.in_distance_registers; ++r) {
      // Declares only the lanes that hold distances, clip and cull together, as one declaration
      // covers the register.
      a_.OpDclInput(Dest::V2D(v, l_.in_distances + r, l_.ClipMask(r) | l_.CullMask(r)));
    }
    if (l_.point_size && l_.is_points()) {
      a_.OpDclInput(Dest::V2D(v, l_.in_point_size, 0b0001));
    }
    temps_position_ = a_.OpDclTemps(0);
    switch (l_.expansion) {
      case PipelineCache::PipelineGeometryShader::kRectangleList:
        a_.OpDclInputPrimitive(dxbc::Primitive::kTriangle);
        break;
      case PipelineCache::PipelineGeometryShader::kQuadList:
        // This primitive is the one that hands over four vertices at once, which a quad needs.
        a_.OpDclInputPrimitive(dxbc::Primitive::kLineWithAdjacency);
        break;
      default:
        a_.OpDclInputPrimitive(dxbc::Primitive::kPoint);
        break;
    }
    a_.OpDclStream(Dest::M(0));
    a_.OpDclOutputTopology(dxbc::PrimitiveTopology::kTriangleStrip);
    for (std::uint32_t i = 0; i < l_.interpolator_count; ++i) {
      a_.OpDclOutput(Dest::O(i));
    }
    if (l_.point_coordinates) {
      a_.OpDclOutput(Dest::O(l_.out_point_coordinates, 0b0011));
    }
    a_.OpDclOutputSIV(Dest::O(l_.out_position), dxbc::Name::kPosition);
    for (std::uint32_t r = 0; r < l_.out_clip_registers; ++r) {
      a_.OpDclOutputSIV(Dest::O(l_.out_clip + r, l_.ClipMask(r)), dxbc::Name::kClipDistance);
    }
    // Each expansion emits one strip of four vertices at most.
    a_.OpDclMaxOutputVertexCount(4);
  }

  // A primitive with a NaN anywhere in a position has no defined shape.
  void RejectNaNPositions() {
    for (std::uint32_t v = 0; v < l_.vertex_count; ++v) {
      // A value differs from itself only when it is NaN, so each lane of r0 becomes all ones for a
      // NaN and zero otherwise. The two ORs fold the four lanes into x, and a nonzero x returns
      // before anything is emitted.
      a_.OpNE(Dest::R(0), In(v, l_.in_position), In(v, l_.in_position));
      a_.OpOr(Dest::R(0, 0b0011), Src::R(0), Src::R(0, dxbc::MakeSwizzle(2, 3, 2, 3)));
      a_.OpOr(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::R(0, dxbc::kSwizzleYYYY));
      a_.OpRetC(true, Src::R(0, dxbc::kSwizzleXXXX));
    }
  }

  // Drops the primitive when one cull distance is negative at every vertex.
  void CullWholePrimitive() {
    // Starting at clip_count takes in the cull planes and the kill flag, so a kill too drops the
    // primitive only when all its vertices ask for it.
    for (std::uint32_t d = l_.clip_count; d < l_.distance_count(); ++d) {
      const std::uint32_t reg = l_.DistanceRegister(d), lane = Layout::DistanceLane(d);
      for (std::uint32_t v = 0; v < l_.vertex_count; ++v) {
        // Vertex v's result goes to lane v of r0, which has room for the four vertices of a quad.
        // The ANDs below then gather the lanes in x.
        a_.OpLT(Dest::R(0, 1u << v), Lane(In(v, reg), lane), Src::LF(0.0f));
      }
      for (std::uint32_t v = 1; v < l_.vertex_count; ++v) {
        a_.OpAnd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::R(0).Select(v));
      }
      a_.OpRetC(true, Src::R(0, dxbc::kSwizzleXXXX));
    }
  }

  // Copies vertex v's attributes to the outputs, then emits it.
  void EmitVertex(std::uint32_t v) {
    for (std::uint32_t i = 0; i < l_.interpolator_count; ++i) {
      a_.OpMov(Dest::O(i), In(v, i));
    }
    if (l_.point_coordinates) {
      // Output registers are undefined after an emit, so even these constant zeros have to be
      // written again for each vertex.
      a_.OpMov(Dest::O(l_.out_point_coordinates, 0b0011), Src::LF(0.0f));
    }
    a_.OpMov(Dest::O(l_.out_position), In(v, l_.in_position));
    for (std::uint32_t r = 0; r < l_.out_clip_registers; ++r) {
      // Clip distances come first in the input, so they have the same lanes on both sides and can
      // be copied a register at a time.
      a_.OpMov(Dest::O(l_.out_clip + r, l_.ClipMask(r)), In(v, l_.in_distances + r));
    }
    a_.OpEmitStream(Dest::M(0));
  }

  // Writes b + c - a for every attribute, through r0.
  void EmitParallelogramCorner(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // For a = (0, 0), b = (4, 0) and c = (0, 2) this gives (4, 2). The sum passes through r0 and
    // destroys it, so a condition held there must be consumed before a corner is written. Using
    // only the output's mask keeps the reads within declared lanes.
    auto corner = [&](const Dest& out, std::uint32_t reg) {
      a_.OpAdd(Dest::R(0, out.write_mask), In(b, reg), In(c, reg));
      a_.OpAdd(out, Src::R(0), -In(a, reg));
    };
    for (std::uint32_t i = 0; i < l_.interpolator_count; ++i) corner(Dest::O(i), i);
    if (l_.point_coordinates) {
      a_.OpMov(Dest::O(l_.out_point_coordinates, 0b0011), Src::LF(0.0f));
    }
    corner(Dest::O(l_.out_position), l_.in_position);
    for (std::uint32_t r = 0; r < l_.out_clip_registers; ++r) {
      corner(Dest::O(l_.out_clip + r, l_.ClipMask(r)), l_.in_distances + r);
    }
    a_.OpEmitStream(Dest::M(0));
  }

  // The strip forms the triangles a, b, c and b, c, d, which share the edge from b to c. That edge
  // has to be the rectangle's diagonal, so a must be the corner opposite it.
  void EmitRectangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    EmitVertex(a);
    EmitVertex(b);
    EmitVertex(c);
    EmitParallelogramCorner(a, b, c);
  }

  // Three corners arrive in no fixed order, so the program finds the longest edge, which is the
  // diagonal, and mirrors the vertex opposite it. For (0, 0), (4, 0), (0, 2) the squared lengths
  // are 20, 4 and 16; the first is the longest, so vertex 0 leads and the new corner is (4, 2).
  void Rectangle() {
    if (l_.cull_count) CullWholePrimitive();
    // r1.xyz = the squared lengths of the edges opposite vertices 0, 1, 2.
    const std::uint32_t ends[3][2] = {{2, 1}, {0, 2}, {1, 0}};
    for (std::uint32_t e = 0; e < 3; ++e) {
      a_.OpAdd(Dest::R(0, 0b0011), In(ends[e][0], l_.in_position), -In(ends[e][1], l_.in_position));
      a_.OpDP2(Dest::R(1, 1u << e), Src::R(0), Src::R(0));
    }
    // The corner opposite the longest edge comes first.
    a_.OpLT(Dest::R(0, 0b0011), Src::R(1, dxbc::MakeSwizzle(1, 2, 1, 2)),
            Src::R(1, dxbc::kSwizzleXXXX));
    // Both other edges must be strictly shorter for vertex 0 to lead; a tie goes on to the next
    // comparison, and a tie there ends at vertex 2.
    a_.OpAnd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX), Src::R(0, dxbc::kSwizzleYYYY));
    a_.OpIf(true, Src::R(0, dxbc::kSwizzleXXXX));
    EmitRectangle(0, 1, 2);
    a_.OpElse();
    a_.OpLT(Dest::R(0, 0b0001), Src::R(1, dxbc::kSwizzleZZZZ), Src::R(1, dxbc::kSwizzleYYYY));
    a_.OpIf(true, Src::R(0, dxbc::kSwizzleXXXX));
    // The three calls are rotations of 0, 1, 2, which keeps the winding the same whichever vertex
    // leads.
    EmitRectangle(1, 2, 0);
    a_.OpElse();
    EmitRectangle(2, 0, 1);
    a_.OpEndIf();
    a_.OpEndIf();
  }

  void Quad() {
    if (l_.cull_count) CullWholePrimitive();
    // The guest lists a quad's corners around its edge, while a strip zigzags, so the last two are
    // swapped: the triangles are 0, 1, 3 and 1, 3, 2.
    for (std::uint32_t v : {0u, 1u, 3u, 2u}) EmitVertex(v);
  }

  // Corner i of the sprite, in strip order: left top, right top, left
  // bottom, right bottom (the radius is in r0.xy).
  static constexpr float kCornerSigns[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
  // Adds the signed radius to the point's xy and copies zw. The two halves have separate
  // destinations so that the result can go to a temp or to the output; r0 must keep the radius, as
  // later corners read it again.
  void CornerPosition(const Dest& dest_xy, const Dest& dest_zw, std::uint32_t corner) {
    a_.OpMAd(dest_xy, Src::R(0),
             Src::LF(kCornerSigns[corner][0], kCornerSigns[corner][1], 0.0f, 0.0f),
             In(0, l_.in_position));
    a_.OpMov(dest_zw, In(0, l_.in_position));
  }
  // r1 = the corner's position turned back into the guest's clip space.
  void CornerGuestPosition(std::uint32_t corner) {
    // Subtracts offset * w, then divides by the scale; w itself is unchanged. With scale 0.5,
    // offset 0.25, w 2 and a host x of 1.5, the guest x is (1.5 - 0.5) / 0.5 = 2.
    CornerPosition(Dest::R(1, 0b0011), Dest::R(1, 0b1100), corner);
    a_.OpMAd(Dest::R(1, 0b0111), -System(kNdcOffsetRegister), Src::R(1, dxbc::kSwizzleWWWW),
             Src::R(1));
    a_.OpDiv(Dest::R(1, 0b0111), Src::R(1), System(kNdcScaleRegister));
  }

  void Point() {
    // Kill, and whole-sprite culling by the point's own distances.
    for (std::uint32_t d = l_.clip_count; d < l_.distance_count(); ++d) {
      const bool is_kill = l_.kill && d + 1 == l_.distance_count();
      // In mode 3 the planes are tested against the corners further down, as a sprite can reach
      // inside a plane that its centre is outside of. The kill flag is tested here in any mode.
      if (!is_kill && l_.point_clip_mode == 3) continue;
      a_.OpLT(Dest::R(0, 0b0001), Lane(In(0, l_.DistanceRegister(d)), Layout::DistanceLane(d)),
              Src::LF(0.0f));
      a_.OpRetC(true, Src::R(0, dxbc::kSwizzleXXXX));
    }

    // r0.xy = the diameter: the vertex's own size when it gives one that is
    // not negative, else the constant one.
    if (l_.point_size) {
      const Src size = In(0, l_.in_point_size, dxbc::kSwizzleXXXX);
      // The comparison is false for NaN as well, so a NaN size falls back to the constant like a
      // negative one. A size of 0 is kept and then rejected by the test below.
      a_.OpGE(Dest::R(0, 0b0001), size, Src::LF(0.0f));
      a_.OpMovC(Dest::R(0, 0b0011), Src::R(0, dxbc::kSwizzleXXXX), size,
                System(kPointSizeRegister));
    } else {
      a_.OpMov(Dest::R(0, 0b0011), System(kPointSizeRegister));
    }
    // Nothing to draw unless both are above 0 (false for NaN too).
    a_.OpLT(Dest::R(0, 0b1100), Src::LF(0.0f), Src::R(0, dxbc::MakeSwizzle(0, 0, 0, 1)));
    // z and w hold the results for the width and the height; xy still hold the diameter and must
    // survive this test.
    a_.OpAnd(Dest::R(0, 0b0100), Src::R(0, dxbc::kSwizzleZZZZ), Src::R(0, dxbc::kSwizzleWWWW));
    a_.OpRetC(false, Src::R(0, dxbc::kSwizzleZZZZ));
    // r0.xy = the radius in clip space.
    a_.OpMul(Dest::R(0, 0b0011), Src::R(0),
             System(kPointSizeRegister, dxbc::MakeSwizzle(2, 3, 2, 3)));
    // Multiplying by w cancels the later perspective divide, so the sprite keeps its screen size
    // at any depth. A diameter of 8 with a factor of 1/1280 is an NDC radius of 0.00625, and
    // 0.0125 in clip space at w = 2.
    a_.OpMul(Dest::R(0, 0b0011), Src::R(0), In(0, l_.in_position, dxbc::kSwizzleWWWW));

    if (l_.per_corner_cull()) {
      for (std::uint32_t k = 0; k < l_.plane_cull_count(); ++k) {
        // r3.x starts as all ones and stays so only while each corner tested is outside plane k.
        // The sprite is dropped when one plane has all four corners outside; corners outside
        // different planes do not drop it.
        a_.OpMov(Dest::R(3, 0b0001), Src::LU(0xFFFFFFFFu));
        for (std::uint32_t corner = 0; corner < 4; ++corner) {
          CornerGuestPosition(corner);
          a_.OpDP4(Dest::R(2, 0b0001), Src::R(1), System(kUserClipPlanesRegister + k));
          a_.OpLT(Dest::R(2, 0b0001), Src::R(2, dxbc::kSwizzleXXXX), Src::LF(0.0f));
          a_.OpAnd(Dest::R(3, 0b0001), Src::R(3, dxbc::kSwizzleXXXX),
                   Src::R(2, dxbc::kSwizzleXXXX));
        }
        a_.OpRetC(true, Src::R(3, dxbc::kSwizzleXXXX));
      }
    }

    // In the same order as kCornerSigns, with (0, 0) at the left top; the two tables have to
    // change together.
    static constexpr float kCoordinates[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (std::uint32_t corner = 0; corner < 4; ++corner) {
      for (std::uint32_t i = 0; i < l_.interpolator_count; ++i) {
        a_.OpMov(Dest::O(i), In(0, i));
      }
      if (l_.point_coordinates) {
        a_.OpMov(Dest::O(l_.out_point_coordinates, 0b0011),
                 Src::LF(kCoordinates[corner][0], kCoordinates[corner][1], 0.0f, 0.0f));
      }
      CornerPosition(Dest::O(l_.out_position, 0b0011), Dest::O(l_.out_position, 0b1100), corner);
      if (l_.per_corner_clip()) {
        // Leaves the corner in r1 for the dot products below. The planes are in the guest's clip
        // space, so the host position just written cannot be used.
        CornerGuestPosition(corner);
        for (std::uint32_t k = 0; k < l_.clip_count; ++k) {
          // Plane k goes to the lane that MakeLayout reserved for it: plane 5 is y of the second
          // clip register.
          a_.OpDP4(Dest::O(l_.out_clip + k / 4, 1u << (k % 4)), Src::R(1),
                   System(kUserClipPlanesRegister + k));
        }
      } else {
        for (std::uint32_t r = 0; r < l_.out_clip_registers; ++r) {
          // All four corners get the point's own distances, so interpolation cannot vary them and
          // the sprite is clipped whole or not at all.
          a_.OpMov(Dest::O(l_.out_clip + r, l_.ClipMask(r)), In(0, l_.in_distances + r));
        }
      }
      a_.OpEmitStream(Dest::M(0));
    }
  }

  // A reference, so the layout has to outlive the generator.
  const Layout& l_;
  dxbc::Assembler a_;
  std::uint32_t temps_position_ = 0;
};

}  // namespace

// Appends the chunks in order, each between BeginChunk and EndChunk; the 5 given to the container
// has to equal their number. The statistics chunk comes after the program because writing the
// program fills in stat.
void PipelineCache::CreateDxbcGeometryShader(GeometryShaderKey key,
                                             std::vector<std::uint32_t>& code_out) {
  const Layout layout = MakeLayout(key);
  dxbc::ContainerWriter container(code_out, 5);

  container.BeginChunk(dxbc::kChunkRDEF);
  WriteResourceDefinition(code_out, layout.is_points());
  container.EndChunk();

  container.BeginChunk(dxbc::kChunkISGN);
  const std::vector<dxbc::SignatureElement> inputs = InputElements(layout);
  dxbc::WriteSignature(code_out, inputs, dxbc::SignatureFormat::kBasic);
  container.EndChunk();

  container.BeginChunk(dxbc::kChunkOSG5);
  const std::vector<dxbc::SignatureElement> outputs = OutputElements(layout);
  dxbc::WriteSignature(code_out, outputs, dxbc::SignatureFormat::kWithStream);
  container.EndChunk();

  dxbc::Statistics stat = {};
  container.BeginChunk(dxbc::kChunkSHEX);
  // Remembers where the version token goes. The length token after it stays 0 until the program
  // has been appended.
  const std::size_t shex = code_out.size();
  code_out.push_back(dxbc::VersionToken(dxbc::ProgramType::kGeometry));
  code_out.push_back(0);
  {
    // The program is written into its own vector first: the assembler
    // indexes the count token from the start of the vector it writes.
    std::vector<std::uint32_t> program;
    Generator(layout, program, stat).Write();
    code_out.insert(code_out.end(), program.begin(), program.end());
  }
  // The length counts 32-bit tokens and includes the version and length tokens themselves: a
  // program of 100 tokens gives 102.
  code_out[shex + 1] = std::uint32_t(code_out.size() - shex);
  container.EndChunk();

  container.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(code_out, stat);
  container.EndChunk();

  container.Finish();
}

}  // namespace qel::graphics::d3d12
