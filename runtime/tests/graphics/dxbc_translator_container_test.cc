// The container of a translation: chunk order, resource definitions,
// signatures, feature flags and statistics, read back by the tests' own
// reader and by libvkd3d-shader.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
namespace dxbc = graphics::dxbc;
using Type = graphics::Shader::HostVertexShaderType;
using Mode = DxbcShaderTranslator::DepthStencilMode;

// Reads a string at a byte offset counted from the start of the chunk's data. strnlen gets the
// bytes that are left, so a string without a terminator ends with the chunk. The offset must lie
// within the chunk, or the unsigned subtraction wraps.
std::string StringAt(std::span<const std::uint32_t> chunk, std::uint32_t offset) {
  const char* text = reinterpret_cast<const char*>(chunk.data()) + offset;
  return std::string(text, strnlen(text, chunk.size() * 4 - offset));
}

// The parts of an RDEF chunk the tests look at.
struct Rdef {
  // Offset and size are in bytes within the constant buffer. Bit value 2 of flags marks a variable
  // that the shader reads; UsedSystemConstants relies on it.
  struct Variable {
    std::string name;
    std::uint32_t offset, size, flags;
  };
  struct Cbuffer {
    std::string name;
    std::uint32_t size;
    std::vector<Variable> variables;
  };
  // bind_point is the register number, while id is the index of the range within its own class
  // (views, unordered views, constant buffers). The two can differ, and the tests below check them
  // separately.
  struct Binding {
    std::string name;
    std::uint32_t input_type, return_type, dimension, bind_point, bind_count, space, id;
  };
  std::uint32_t version = 0, compile_flags = 0, magic = 0;
  std::string creator;
  std::vector<Cbuffer> cbuffers;
  std::vector<Binding> bindings;

  // The pointer leads into cbuffers, so it is valid only as long as this Rdef lives and the vector
  // is not changed. It is null when no buffer has the name.
  const Cbuffer* Find(std::string_view name) const {
    for (const Cbuffer& c : cbuffers) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

// Decodes the shader model 5.1 layout. Dwords 0 and 1 give the number and byte offset of the
// constant buffers, 2 and 3 those of the bindings, and 4 to 7 the version, the flags, the
// creator's offset and the magic number.
Rdef ReadRdef(std::span<const std::uint32_t> chunk) {
  Rdef rdef;
  // A chunk shorter than the header is recorded as a failure and gives an empty Rdef. ADD_FAILURE
  // does not leave the function, hence the explicit return.
  if (chunk.size() < 15) {
    ADD_FAILURE() << "RDEF too small";
    return rdef;
  }
  rdef.version = chunk[4];
  rdef.compile_flags = chunk[5];
  rdef.magic = chunk[7];
  rdef.creator = StringAt(chunk, chunk[6]);
  for (std::uint32_t i = 0; i < chunk[0]; ++i) {
    // Offsets are in bytes and the pointer steps in dwords, so they are divided by 4. A buffer
    // entry takes 6 dwords: with the table at byte 60, entry 1 starts at dword 60 / 4 + 6 = 21.
    // Its fields 1 and 2 are the number and the byte offset of its variables.
    const std::uint32_t* c = chunk.data() + chunk[1] / 4 + i * 6;
    Rdef::Cbuffer cbuffer{StringAt(chunk, c[0]), c[3], {}};
    for (std::uint32_t v = 0; v < c[1]; ++v) {
      // A variable's entry takes 10 dwords, of which the first four are read: name, offset, size
      // and flags.
      const std::uint32_t* var = chunk.data() + c[2] / 4 + v * 10;
      cbuffer.variables.push_back({StringAt(chunk, var[0]), var[1], var[2], var[3]});
    }
    rdef.cbuffers.push_back(cbuffer);
  }
  for (std::uint32_t i = 0; i < chunk[2]; ++i) {
    // Binding entries take 10 dwords in shader model 5.1, where the register space and the id
    // follow the older fields. Dwords 4 and 7 are skipped, as no test looks at them.
    const std::uint32_t* b = chunk.data() + chunk[3] / 4 + i * 10;
    rdef.bindings.push_back({StringAt(chunk, b[0]), b[1], b[2], b[3], b[5], b[6], b[8], b[9]});
  }
  return rdef;
}

// One element of an input or output signature. mask holds the components that the element occupies
// in register reg. rw_mask depends on the direction: for inputs the components that are read, for
// outputs those that are never written.
struct SignatureElement {
  std::string name;
  std::uint32_t index, system_value, component_type, reg, mask, rw_mask;
};

// Same scheme as in ReadRdef: a count, a byte offset, then entries of 6 dwords.
std::vector<SignatureElement> ReadSignature(std::span<const std::uint32_t> chunk) {
  std::vector<SignatureElement> elements;
  for (std::uint32_t i = 0; i < chunk[0]; ++i) {
    const std::uint32_t* e = chunk.data() + chunk[1] / 4 + i * 6;
    // The last dword packs two masks: the low byte is the component mask, the next byte the read
    // or write mask. 0x0C03 gives mask 0b0011 and rw_mask 0b1100.
    elements.push_back(
        {StringAt(chunk, e[0]), e[1], e[2], e[3], e[4], e[5] & 0xFF, (e[5] >> 8) & 0xFF});
  }
  return elements;
}

// Checks the outer structure for each kind of host shader: the chunks and their order, the total
// size, the version token and the sizes of the two chunks that have a fixed length.
TEST(DxbcTranslatorContainer, ChunksInOrder) {
  using V = std::vector<std::uint32_t>;
  const V six = {dxbc::kChunkRDEF, dxbc::kChunkISGN, dxbc::kChunkOSGN, dxbc::kChunkSHEX,
                 dxbc::kChunkSFI0, dxbc::kChunkSTAT};
  // A domain shader also has patch constants as input, so its container carries a PCSG chunk
  // between the input and the output signature.
  const V seven = {dxbc::kChunkRDEF, dxbc::kChunkISGN, dxbc::kChunkPCSG, dxbc::kChunkOSGN,
                   dxbc::kChunkSHEX, dxbc::kChunkSFI0, dxbc::kChunkSTAT};
  // chunks is a reference to one of the two lists above, which therefore have to outlive the
  // cases. In version the upper half is the kind of program, 0 pixel, 1 vertex and 4 domain, and
  // 0x51 is model 5.1: a guest vertex shader used for tessellation becomes a domain shader,
  // 0x00040051.
  struct Case {
    const char* name;
    xenos::ShaderType type;
    std::uint64_t key;
    bool rov;
    const V& chunks;
    std::uint32_t version;
  } cases[] = {
      {"pixel", xenos::ShaderType::kPixel, PixelKey{}.value(), false, six, 0x00000051},
      {"pixel, rasterizer-ordered", xenos::ShaderType::kPixel, PixelKey{}.value(), true, six,
       0x00000051},
      {"vertex", xenos::ShaderType::kVertex, VertexKey{}.value(), false, six, 0x00010051},
      {"triangle domain", xenos::ShaderType::kVertex,
       VertexKey{.host_type = Type::kTriangleDomainPatchIndexed}.value(), false, seven,
       0x00040051},
      {"quad domain", xenos::ShaderType::kVertex,
       VertexKey{.host_type = Type::kQuadDomainCPIndexed}.value(), false, seven, 0x00040051},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t({.rov = c.rov});
    DxbcTranslated shader = TranslateDxbc(t, c.type, ProgramOf({WriteRegister(0)}), c.key);
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(DxbcChunkFourCCs(shader.container), c.chunks);
    // Dword 6 of the container's header is the total size in bytes, the header included.
    EXPECT_EQ(shader.container[6], shader.container.size() * 4);
    std::span<const std::uint32_t> shex = shader.Chunk(dxbc::kChunkSHEX);
    EXPECT_EQ(shex[0], c.version);
    // The second token is the program's length in dwords and counts the version token and itself.
    EXPECT_EQ(shex[1], shex.size());
    // The feature flags are a single 64-bit value, thus two dwords.
    EXPECT_EQ(shader.Chunk(dxbc::kChunkSFI0).size(), 2u);
    EXPECT_EQ(shader.Chunk(dxbc::kChunkSTAT).size(), 37u);
    // The first dword of a signature chunk is its number of elements.
    if (c.rov) {
      EXPECT_EQ(shader.Chunk(dxbc::kChunkOSGN)[0], 0u) << "no render target outputs";
    }
  }
}

// Collects the names of the system constants marked as read. A missing buffer is reported as a
// failure of its own, because the empty set returned with it is just what the plain pixel case
// expects and would otherwise pass.
std::set<std::string> UsedSystemConstants(const Rdef& rdef) {
  std::set<std::string> used;
  const Rdef::Cbuffer* system = rdef.Find("pl_system_cbuffer");
  if (!system) {
    ADD_FAILURE() << "no system constant buffer";
    return used;
  }
  for (const Rdef::Variable& v : system->variables) {
    if (v.flags & 2) {
      used.insert(v.name);
    }
  }
  return used;
}

// Compares whole sets, so a constant that is marked without need fails just as one that lacks its
// mark.
TEST(DxbcTranslatorContainer, ResourceDefinitionFlagsExactlyTheSystemConstantsRead) {
  const std::set<std::string> vertex_end = {"pl_flags", "pl_ndc_scale", "pl_ndc_offset"};
  // The sets build on each other: a vertex shader without registers still needs the flags and the
  // position's scale and offset, one that loads its vertex index adds four more, and clip planes
  // add theirs to those.
  std::set<std::string> vertex_index = vertex_end;
  vertex_index.insert({"pl_line_loop_closing_index", "pl_vertex_index_endian",
                       "pl_vertex_index_offset", "pl_vertex_index_min_max"});
  std::set<std::string> clip = vertex_index;
  clip.insert("pl_user_clip_planes");
  struct Case {
    const char* name;
    xenos::ShaderType type;
    std::vector<ucode::Alu> alus;
    std::uint64_t key;
    std::set<std::string> expected;
  } cases[] = {
      {"vertex without registers", xenos::ShaderType::kVertex, {}, VertexKey{}.value(),
       vertex_end},
      {"vertex reading its index", xenos::ShaderType::kVertex, {WriteRegister(0)},
       VertexKey{}.value(), vertex_index},
      {"vertex with clip planes", xenos::ShaderType::kVertex, {WriteRegister(0)},
       VertexKey{.clip_planes = 2}.value(), clip},
      {"pixel", xenos::ShaderType::kPixel, {WriteRegister(1)}, PixelKey{}.value(), {}},
      {"pixel with parameters", xenos::ShaderType::kPixel, {WriteRegister(1)},
       PixelKey{.param_gen = true, .param_gen_interpolator = 1}.value(), {"pl_flags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    DxbcTranslated shader = TranslateDxbc(t, c.type, ProgramOf(c.alus), c.key);
    ASSERT_TRUE(shader.valid);
    Rdef rdef = ReadRdef(shader.Chunk(dxbc::kChunkRDEF));
    EXPECT_EQ(UsedSystemConstants(rdef), c.expected);
  }
}

TEST(DxbcTranslatorContainer, ResourceDefinitionLayout) {
  ProbeTranslator t({.bindless = true});
  // The hook runs for the program's one ALU instruction. The order of these calls is part of the
  // test: the EDRAM view is used before the shared memory's unordered view and so has to get id 0,
  // although its register is 1.
  t.on_alu = [](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
    p.UseSharedMemorySrv();
    p.UseEdramUav();
    p.UseSharedMemoryUav();
  };
  DxbcTranslated shader =
      TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({WriteRegister(0)}), PixelKey{}.value());
  ASSERT_TRUE(shader.valid);
  Rdef rdef = ReadRdef(shader.Chunk(dxbc::kChunkRDEF));
  // The upper half 0xFFFF marks a pixel shader in this chunk, unlike the 0 in the SHEX version
  // token; the lower half 0x0501 is model 5.1.
  EXPECT_EQ(rdef.version, 0xFFFF0501u);
  EXPECT_EQ(rdef.compile_flags, 0x2500u | 0x100000u);
  EXPECT_EQ(rdef.magic, 0x25441313u);
  EXPECT_EQ(rdef.creator, "Pellin");
  ASSERT_EQ(rdef.cbuffers.size(), 1u);
  EXPECT_EQ(rdef.cbuffers[0].name, "pl_system_cbuffer");
  // The last variable starts at byte 448, so 464 leaves it 16 bytes, one whole four-component
  // register.
  EXPECT_EQ(rdef.cbuffers[0].size, 464u);
  ASSERT_EQ(rdef.cbuffers[0].variables.size(), 30u);
  EXPECT_EQ(rdef.cbuffers[0].variables[0].name, "pl_flags");
  // Byte 212 is 13 * 16 + 4, so the 8 bytes lie in the second and third components of register 13
  // and do not cross into the next register, as constant buffer packing demands.
  const Rdef::Variable& samples = rdef.cbuffers[0].variables[15];
  EXPECT_EQ(samples.name, "pl_sample_count_log2");
  EXPECT_EQ(samples.offset, 212u);
  EXPECT_EQ(samples.size, 8u);
  EXPECT_EQ(rdef.cbuffers[0].variables[29].name, "pl_edram_blend_constant");
  EXPECT_EQ(rdef.cbuffers[0].variables[29].offset, 448u);

  // SRVs, then UAVs in the order of first use, then the constant buffers.
  ASSERT_EQ(rdef.bindings.size(), 4u);
  struct Expected {
    const char* name;
    std::uint32_t input_type, return_type, dimension, bind_point, id;
  } expected[] = {
      {"pl_shared_memory_srv", 7, 6, 1, 0, 0},
      {"pl_edram", 4, 4, 1, 1, 0},
      {"pl_shared_memory_uav", 8, 6, 1, 0, 1},
      {"pl_system_cbuffer", 0, 0, 0, 0, 0},
  };
  // Goes by position, so the order of the bindings is checked together with their contents.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    const Rdef::Binding& b = rdef.bindings[i];
    EXPECT_EQ(b.name, expected[i].name);
    EXPECT_EQ(b.input_type, expected[i].input_type);
    EXPECT_EQ(b.return_type, expected[i].return_type);
    EXPECT_EQ(b.dimension, expected[i].dimension);
    EXPECT_EQ(b.bind_point, expected[i].bind_point);
    EXPECT_EQ(b.bind_count, 1u);
    EXPECT_EQ(b.space, 0u);
    EXPECT_EQ(b.id, expected[i].id);
  }
}

// Has libvkd3d-shader find the descriptors, so that the declarations are checked by a reader other
// than this file's own.
TEST(DxbcTranslatorContainer, ScanFindsTheDeclaredViewsAtTheirRegisters) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Case {
    const char* name;
    xenos::ShaderType type;
    std::uint64_t key;
    bool rov;
    // 0x4 says that unordered views are used outside the pixel and compute stages, 0x1000 that
    // rasterizer-ordered views are used.
    std::uint64_t feature_flags;
  } cases[] = {
      {"vertex", xenos::ShaderType::kVertex, VertexKey{}.value(), false, 0x4},
      {"pixel", xenos::ShaderType::kPixel, PixelKey{}.value(), true, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t({.rov = c.rov});
    // Here the shared memory's unordered view comes first, unlike in ResourceDefinitionLayout. The
    // registers expected below are the same all the same: u0 for the shared memory and u1 for the
    // EDRAM.
    t.on_alu = [&](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
      p.UseSharedMemoryUav();
      p.UseSharedMemorySrv();
      if (c.rov) {
        p.UseEdramUav();
      }
    };
    DxbcTranslated shader = TranslateDxbc(t, c.type, ProgramOf({WriteRegister(0)}), c.key);
    ASSERT_TRUE(shader.valid);
    std::vector<DxbcScannedDescriptor> descriptors;
    ASSERT_TRUE(ScanDxbcDescriptors(shader.container, descriptors));
    // type, space, register
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> found;
    // The tuples go into a set, so the order in which the scan reports the descriptors does not
    // matter.
    for (const DxbcScannedDescriptor& d : descriptors) {
      found.insert({d.type, d.register_space, d.register_index});
      EXPECT_EQ(d.count, 1u);
    }
    // Type 0 is a shader resource view, 1 an unordered view and 2 a constant buffer; the last
    // entry is thus the system constants at b0.
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> expected = {
        {0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (c.rov) {
      expected.insert({1, 0, 1});
    }
    EXPECT_EQ(found, expected);
    std::span<const std::uint32_t> sfi0 = shader.Chunk(dxbc::kChunkSFI0);
    // The low dword comes first. The high one is widened before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    EXPECT_EQ(sfi0[0] | (std::uint64_t(sfi0[1]) << 32), c.feature_flags);
  }
}

// Declares buffers whose order of use differs from the order of their registers, so that the range
// ids and the register numbers cannot be confused.
TEST(DxbcTranslatorContainer, ConstantBuffersInTheOrderOfFirstUse) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  ucode::Alu add = WriteRegister(0);
  // Two float constants, given with the higher index first and with a gap between them, which the
  // size of the float buffer is checked against below.
  add.src = {ucode::AluOperand::Constant(9), ucode::AluOperand::Constant(5),
             ucode::AluOperand::Register(0)};
  CfProgram p;
  // The condition on bool constant 3 makes the exec itself read the bool and loop buffer, ahead of
  // the instruction inside it.
  p.Exec({.kind = CfProgram::Kind::kCondExec, .bool_constant = 3, .end = true}, {add});
  ProbeTranslator t;
  t.on_alu = StandInAlu;
  DxbcTranslated shader =
      TranslateDxbc(t, xenos::ShaderType::kPixel, p.program(), PixelKey{}.value());
  ASSERT_TRUE(shader.valid);
  Rdef rdef = ReadRdef(shader.Chunk(dxbc::kChunkRDEF));
  // The exec's bool constant is read before the instruction's float
  // constants; the registers stay fixed.
  ASSERT_EQ(rdef.cbuffers.size(), 3u);
  EXPECT_EQ(rdef.cbuffers[0].name, "pl_system_cbuffer");
  EXPECT_EQ(rdef.cbuffers[1].name, "pl_bool_loop_cbuffer");
  EXPECT_EQ(rdef.cbuffers[2].name, "pl_float_cbuffer");
  // The loop constants start at byte 32, after the bools: 256 bits are 32 bytes. The other 128
  // bytes are the loops'.
  EXPECT_EQ(rdef.cbuffers[1].size, 160u);
  ASSERT_EQ(rdef.cbuffers[1].variables.size(), 2u);
  EXPECT_EQ(rdef.cbuffers[1].variables[0].flags, 2u) << "bools read";
  EXPECT_EQ(rdef.cbuffers[1].variables[1].flags, 0u) << "loops not read";
  EXPECT_EQ(rdef.cbuffers[1].variables[1].offset, 32u);
  // Only the constants in use are stored, 2 * 16 bytes. Indexed by the guest's numbers up to c9,
  // the buffer would need 10 * 16 = 160.
  EXPECT_EQ(rdef.cbuffers[2].size, 32u) << "c5 and c9";
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bindings;  // bind point, id
  for (const Rdef::Binding& b : rdef.bindings) {
    EXPECT_EQ(b.input_type, 0u);
    bindings.push_back({b.bind_point, b.id});
  }
  // The bools sit at b2 with id 1 and the floats at b1 with id 2: ids follow the first use,
  // registers do not.
  EXPECT_EQ(bindings, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {2, 1}, {1, 2}}));
  std::vector<DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(ScanDxbcDescriptors(shader.container, descriptors));
  std::set<std::uint32_t> registers;
  for (const DxbcScannedDescriptor& d : descriptors) {
    EXPECT_EQ(d.type, 2u);
    EXPECT_EQ(d.register_space, 0u);
    registers.insert(d.register_index);
  }
  EXPECT_EQ(registers, (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
}

// Clip distances come first and cull distances continue in the components that are left, four to a
// register. Two planes and a kill share one register as xy and z; a fifth plane, or a kill after
// four planes, opens the next one.
TEST(DxbcTranslatorContainer, ClipAndCullDistanceElements) {
  struct Element {
    const char* name;
    // index counts within one semantic name and reg_offset from the first distance register. So a
    // cull distance after four clip planes has index 0 but offset 1, while the fifth clip plane
    // has 1 for both.
    std::uint32_t index, reg_offset, mask;
  };
  struct Case {
    const char* name;
    VertexKey key;
    std::vector<Element> expected;
  } cases[] = {
      {"two planes, kill as cull",
       {.interpolator_mask = 0, .clip_planes = 2, .kill_as_cull = true},
       {{"SV_ClipDistance", 0, 0, 0b0011}, {"SV_CullDistance", 0, 0, 0b0100}}},
      {"five planes",
       {.interpolator_mask = 0, .clip_planes = 5},
       {{"SV_ClipDistance", 0, 0, 0b1111}, {"SV_ClipDistance", 1, 1, 0b0001}}},
      {"four planes, kill as cull",
       {.interpolator_mask = 0, .clip_planes = 4, .kill_as_cull = true},
       {{"SV_ClipDistance", 0, 0, 0b1111}, {"SV_CullDistance", 0, 1, 0b0001}}},
      {"three cull planes and kill",
       {.interpolator_mask = 0, .clip_planes = 3, .clip_planes_cull = true, .kill_as_cull = true},
       {{"SV_CullDistance", 0, 0, 0b1111}}},
      {"kill alone", {.interpolator_mask = 0, .kill_as_cull = true},
       {{"SV_CullDistance", 0, 0, 0b0001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    // Each case writes the third component of export 63. Where the key does not ask for kill as
    // cull, as with five planes, no cull element may come of it. The empty interpolator mask in
    // the keys keeps position in the first register.
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                          ProgramOf({WriteExport(63, 0b0100)}), c.key.value());
    ASSERT_TRUE(shader.valid);
    std::vector<SignatureElement> osgn = ReadSignature(shader.Chunk(dxbc::kChunkOSGN));
    // Position is o0 here: the distances start at o1.
    std::vector<SignatureElement> distances;
    for (const SignatureElement& e : osgn) {
      if (e.name == "SV_ClipDistance" || e.name == "SV_CullDistance") {
        distances.push_back(e);
      }
    }
    ASSERT_EQ(distances.size(), c.expected.size());
    for (std::size_t i = 0; i < distances.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(distances[i].name, c.expected[i].name);
      EXPECT_EQ(distances[i].index, c.expected[i].index);
      EXPECT_EQ(distances[i].reg, 1 + c.expected[i].reg_offset);
      EXPECT_EQ(distances[i].mask, c.expected[i].mask);
      // For an output this mask names the components that are not written: 0b0011 gives 0b1100.
      // The & removes the upper bits that the inversion sets.
      EXPECT_EQ(distances[i].rw_mask, ~c.expected[i].mask & 0xFu);
      // The numbers of the system values for clip distance, 2, and cull distance, 3.
      EXPECT_EQ(distances[i].system_value, distances[i].name == std::string("SV_ClipDistance") ? 2u : 3u);
    }
  }
}

// Checks that inputs stay in the signature with their registers even when the shader does not read
// them; only the used mask changes.
TEST(DxbcTranslatorContainer, PixelInputSignature) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Element {
    std::string name;
    std::uint32_t index, reg, mask, used;
  };
  // Interpolators are packed: mask 0b1001 turns interpolators 0 and 3 into TEXCOORD 0 and 1. As
  // the program has only r0 and r1, the second of these has no register to go to and its used mask
  // is 0. The front face flag and the sample index share a register, hence the masks 0x1 and 0x2.
  struct Case {
    const char* name;
    std::vector<ucode::Alu> alus;
    PixelKey key;
    std::vector<Element> expected;
  } cases[] = {
      {"interpolators above the register count are not read",
       {WriteRegister(1)},
       {.interpolator_mask = 0b1001},
       {{"TEXCOORD", 0, 0, 0xF, 0xF},
        {"TEXCOORD", 1, 1, 0xF, 0},
        {"SV_Position", 0, 2, 0xF, 0},
        {"SV_IsFrontFace", 0, 3, 0x1, 0}}},
      {"point parameters",
       {WriteRegister(0)},
       {.interpolator_mask = 0b1, .param_gen = true, .param_gen_interpolator = 0, .point = true},
       {{"TEXCOORD", 0, 0, 0xF, 0xF},
        {"PLSPRITETEXCOORD", 0, 1, 0x3, 0x3},
        {"SV_Position", 0, 2, 0xF, 0x3},
        {"SV_IsFrontFace", 0, 3, 0x1, 0}}},
      {"memory export per sample",
       {MemExport(0)[0], MemExport(0)[1]},
       {.interpolator_mask = 0, .depth_stencil = Mode::kFloat24Truncating},
       // z for the float24 depth conversion.
       {{"SV_Position", 0, 0, 0xF, 0x4},
        {"SV_IsFrontFace", 0, 1, 0x1, 0},
        {"SV_SampleIndex", 0, 1, 0x2, 0x2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    DxbcTranslated shader =
        TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf(c.alus), c.key.value());
    ASSERT_TRUE(shader.valid);
    std::vector<DxbcScannedSignatureElement> elements;
    ASSERT_TRUE(ParseDxbcInputSignature(shader.container, elements));
    ASSERT_EQ(elements.size(), c.expected.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      SCOPED_TRACE(c.expected[i].name);
      EXPECT_EQ(elements[i].semantic_name, c.expected[i].name);
      EXPECT_EQ(elements[i].semantic_index, c.expected[i].index);
      EXPECT_EQ(elements[i].register_index, c.expected[i].reg);
      EXPECT_EQ(elements[i].mask, c.expected[i].mask);
      EXPECT_EQ(elements[i].used_mask, c.expected[i].used);
    }
  }
}

TEST(DxbcTranslatorContainer, VertexWithoutRegistersReadsNoVertexIndex) {
  // One translator makes both shaders, the one without registers first, so the second also shows
  // that nothing is carried over from the translation before.
  ProbeTranslator t;
  DxbcTranslated none = TranslateDxbc(t, xenos::ShaderType::kVertex, ProgramOf({}),
                                      VertexKey{}.value());
  DxbcTranslated one = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                     ProgramOf({WriteRegister(0)}), VertexKey{}.value());
  constexpr std::uint32_t kDclInputSgv = 96;
  constexpr std::uint32_t kIne = 39;
  for (const DxbcTranslated* shader : {&none, &one}) {
    bool has_registers = shader == &one;
    SCOPED_TRACE(has_registers ? "r0 used" : "no registers");
    // Program() is read here and not Code(), because dcl_input_sgv is a declaration.
    std::vector<std::uint32_t> opcodes = OpcodesOf(shader->Program());
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kDclInputSgv), has_registers ? 1 : 0);
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kIne), has_registers ? 1 : 0);
    std::vector<SignatureElement> isgn = ReadSignature(shader->Chunk(dxbc::kChunkISGN));
    // SV_VertexID stays in the signature in both shaders, so the input interface is the same; only
    // the mask of components read tells them apart.
    ASSERT_EQ(isgn.size(), 1u);
    EXPECT_EQ(isgn[0].name, "SV_VertexID");
    EXPECT_EQ(isgn[0].rw_mask, has_registers ? 1u : 0u);
  }
}

// Compares names in order. The depth cases export colour 1 and not colour 0, so no SV_Coverage
// appears next to the depth: the alpha test and the coverage belong to colour 0.
TEST(DxbcTranslatorContainer, PixelOutputSignature) {
  struct Case {
    const char* name;
    std::vector<ucode::Alu> alus;
    Mode mode;
    std::vector<std::string> expected;
  } cases[] = {
      {"two targets and coverage", {WriteExport(0), WriteExport(2)}, Mode::kNoModifiers,
       {"SV_Target", "SV_Target", "SV_Coverage"}},
      {"early depth/stencil needs no coverage", {WriteExport(0)}, Mode::kEarlyHint, {"SV_Target"}},
      {"written depth", {WriteExport(1), WriteExport(61, 0b0001)}, Mode::kFloat24Truncating,
       {"SV_Target", "SV_Depth"}},
      {"float24 depth from the position", {WriteExport(1)}, Mode::kFloat24Truncating,
       {"SV_Target", "SV_DepthLessEqual"}},
      {"float24 rounding", {WriteExport(1)}, Mode::kFloat24Rounding, {"SV_Target", "SV_Depth"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeTranslator t;
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf(c.alus),
                                          PixelKey{.depth_stencil = c.mode}.value());
    ASSERT_TRUE(shader.valid);
    std::vector<std::string> names;
    for (const SignatureElement& e : ReadSignature(shader.Chunk(dxbc::kChunkOSGN))) {
      names.push_back(e.name);
    }
    EXPECT_EQ(names, c.expected);
  }
}

// Compares the statistics with counts taken from the program itself, so the two cannot drift apart
// when the emitted code changes.
TEST(DxbcTranslatorContainer, StatisticsMatchTheProgram) {
  ProbeTranslator t;
  DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                        ProgramOf({WriteRegister(2)}),
                                        VertexKey{.clip_planes = 1}.value());
  ASSERT_TRUE(shader.valid);
  std::span<const std::uint32_t> stat = shader.Chunk(dxbc::kChunkSTAT);
  std::vector<DxbcInstruction> code = shader.Code();
  EXPECT_EQ(stat[0], code.size()) << "instruction count";
  std::uint32_t temps = 0;
  for (const DxbcInstruction& i : shader.Program()) {
    // Opcode 104 is dcl_temps; its word 0 is the opcode token and word 1 the number of temporary
    // registers.
    if (i.opcode == 104) {
      temps = i.words[1];
    }
  }
  // r0-r2, position and point size, the six of the main loop (the
  // epilogue's scratch register reuses one of those).
  EXPECT_EQ(temps, 3u + 2u + 6u);
  EXPECT_EQ(stat[1], temps);
}

}  // namespace
}  // namespace qel::test
