// The DXBC translator object: modification keys, the system constant table,
// reuse across shaders, the choice of control-flow form, the system
// temporary pool and the publishing of bindings.

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::DxbcShader;
using graphics::Shader;
using Type = Shader::HostVertexShaderType;
using Mode = DxbcShaderTranslator::DepthStencilMode;

// DXBC opcode numbers, compared with DxbcInstruction::opcode. The declarations among them show
// which resources a translated shader binds.
constexpr std::uint32_t kOpSwitch = 76;
constexpr std::uint32_t kOpIf = 31;
constexpr std::uint32_t kOpDclResourceRaw = 161;
constexpr std::uint32_t kOpDclUavRaw = 157;
constexpr std::uint32_t kOpDclUavTyped = 156;
constexpr std::uint32_t kOpDclConstantBuffer = 89;

TEST(DxbcTranslatorKeys, DefaultModifications) {
  ProbeTranslator t;
  // The default key has all 16 interpolator bits set, the register count in 8 bits from bit 22 and
  // the host type from bit 32. A count of 0x1FF is cut to 0xFF; its ninth bit would land on bit
  // 30, outside the field.
  struct VertexCase {
    std::uint32_t register_count;
    Type type;
    std::uint64_t expected;
  } vertex_cases[] = {
      {0, Type::kVertex, 0xFFFF},
      {0, Type::kQuadDomainPatchIndexed, 0xFFFF | (6ull << 32)},
      {5, Type::kTriangleDomainCPIndexed, 0xFFFF | (5ull << 22) | (3ull << 32)},
      // Only 8 bits of the count.
      {0x1FF, Type::kVertex, 0xFFFF | (0xFFull << 22)},
  };
  for (const VertexCase& c : vertex_cases) {
    SCOPED_TRACE(::testing::Message() << "vertex count " << c.register_count << " type "
                                      << std::uint32_t(c.type));
    EXPECT_EQ(t.GetDefaultVertexShaderModification(c.register_count, c.type), c.expected);
  }
  // In a pixel key the count starts at bit 38. 0x101 has to come out as 1, because its bit 8 would
  // land on bit 46, where the depth/stencil mode begins.
  struct PixelCase {
    std::uint32_t register_count;
    std::uint64_t expected;
  } pixel_cases[] = {{0, 0xFFFF}, {64, 0xFFFF | (64ull << 38)}, {0x101, 0xFFFF | (1ull << 38)}};
  for (const PixelCase& c : pixel_cases) {
    SCOPED_TRACE(::testing::Message() << "pixel count " << c.register_count);
    EXPECT_EQ(t.GetDefaultPixelShaderModification(c.register_count), c.expected);
  }
}

TEST(DxbcTranslatorKeys, FieldsSitAtTheirBits) {
  // The interpolator mask is set to 0 so that the expected value holds nothing but the field under
  // test. Values reach the edges of their fields where that helps: 0x8001 has both end bits of the
  // centroid mask, and interpolator 15 fills bits 33 to 36, right up to the point flag at 37.
  struct Case {
    const char* name;
    std::uint64_t key;
    std::uint64_t expected;
  } cases[] = {
      {"vertex clip planes", VertexKey{.interpolator_mask = 0, .clip_planes = 6}.value(), 6ull << 16},
      {"vertex planes as cull", VertexKey{.interpolator_mask = 0, .clip_planes_cull = true}.value(),
       1ull << 19},
      {"vertex kill as cull", VertexKey{.interpolator_mask = 0, .kill_as_cull = true}.value(),
       1ull << 20},
      {"vertex point size", VertexKey{.interpolator_mask = 0, .point_size = true}.value(),
       1ull << 21},
      {"vertex host type", VertexKey{.interpolator_mask = 0, .host_type = Type::kQuadDomainCPIndexed}.value(),
       5ull << 32},
      {"pixel centroid", PixelKey{.interpolator_mask = 0, .centroid_mask = 0x8001}.value(),
       0x8001ull << 16},
      {"pixel param gen", PixelKey{.interpolator_mask = 0, .param_gen = true, .param_gen_interpolator = 15, .point = true}.value(),
       (1ull << 32) | (15ull << 33) | (1ull << 37)},
      {"pixel depth/stencil", PixelKey{.interpolator_mask = 0, .depth_stencil = Mode::kFloat24Rounding}.value(),
       3ull << 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key, c.expected);
  }
  // The other direction: a raw key is taken apart again. Bits from 32 up are the host type of a
  // vertex key but the param gen fields of a pixel key, so what they mean depends on which
  // accessor is used.
  DxbcShaderTranslator::Modification m(3ull << 46 | 2ull << 32);
  EXPECT_EQ(m.depth_stencil_mode(), Mode::kFloat24Rounding);
  EXPECT_EQ(m.host_vertex_shader_type(), Type::kLineDomainPatchIndexed);
}

TEST(DxbcTranslatorKeys, SystemConstantPlaces) {
  using SC = DxbcShaderTranslator::SystemConstant;
  // The register is offset / 16 and the component is the rest / 4. Offset 212 is 13 * 16 + 4, so
  // register 13, component 1; offset 140 is 8 * 16 + 12, so register 8, component 3.
  struct Case {
    SC constant;
    const char* name;
    std::uint32_t offset, size, reg, component;
  } cases[] = {
      {SC::kFlags, "pl_flags", 0, 4, 0, 0},
      {SC::kVertexIndexMinMax, "pl_vertex_index_min_max", 24, 8, 1, 2},
      {SC::kUserClipPlanes, "pl_user_clip_planes", 32, 96, 2, 0},
      {SC::kPointVertexDiameterMin, "pl_point_vertex_diameter_min", 140, 4, 8, 3},
      {SC::kSampleCountLog2, "pl_sample_count_log2", 212, 8, 13, 1},
      {SC::kColorExpBias, "pl_color_exp_bias", 240, 16, 15, 0},
      {SC::kEdramBlendConstant, "pl_edram_blend_constant", 448, 16, 28, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is indexed by the enum's value, so its entries have to stay in the order of the
    // enum.
    const auto& info = DxbcShaderTranslator::kSystemConstants[std::size_t(c.constant)];
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(DxbcShaderTranslator::SystemConstantRegister(c.constant), c.reg);
    EXPECT_EQ(DxbcShaderTranslator::SystemConstantComponent(c.constant), c.component);
  }
  // The blend constant is the last field, 448 + 16 = 464, so the struct ends with it on a whole
  // register (29 * 16).
  EXPECT_EQ(sizeof(DxbcShaderTranslator::SystemConstants), 464u);
}

std::uint32_t CountOpcode(const DxbcTranslated& t, std::uint32_t opcode) {
  std::uint32_t count = 0;
  for (const DxbcInstruction& i : t.Program()) {
    count += i.opcode == opcode;
  }
  return count;
}

TEST(DxbcTranslatorCore, ReusedTranslatorStartsEachShaderWithOnlyTheSystemConstants) {
  ProbeTranslator t;
  // The callback asks for each resource while the one instruction is translated. This marks the
  // state that must be gone when the same translator takes the next shader.
  t.on_alu = [](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
    p.UseSharedMemorySrv();
    p.UseSharedMemoryUav();
    p.UseEdramUav();
  };
  DxbcTranslated first = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                       ProgramOf({WriteRegister(1)}), VertexKey{}.value());
  ASSERT_TRUE(first.valid);
  EXPECT_EQ(CountOpcode(first, kOpDclResourceRaw), 1u);
  EXPECT_EQ(CountOpcode(first, kOpDclUavRaw), 1u);
  EXPECT_EQ(CountOpcode(first, kOpDclUavTyped), 1u);

  t.on_alu = nullptr;
  // Program, type and key are the same as before, so a declaration that turns up here could come
  // only from state kept by the translator.
  DxbcTranslated second = TranslateDxbc(t, xenos::ShaderType::kVertex,
                                        ProgramOf({WriteRegister(1)}), VertexKey{}.value());
  ASSERT_TRUE(second.valid);
  EXPECT_EQ(CountOpcode(second, kOpDclResourceRaw), 0u);
  EXPECT_EQ(CountOpcode(second, kOpDclUavRaw), 0u);
  EXPECT_EQ(CountOpcode(second, kOpDclUavTyped), 0u);
  EXPECT_EQ(CountOpcode(second, kOpDclConstantBuffer), 1u);
  std::span<const std::uint32_t> rdef = second.Chunk(graphics::dxbc::kChunkRDEF);
  ASSERT_GE(rdef.size(), 4u);
  EXPECT_EQ(rdef[0], 1u) << "constant buffers";
  EXPECT_EQ(rdef[2], 1u) << "bindings";
  // SFI0 starts clear again.
  EXPECT_EQ(second.Chunk(graphics::dxbc::kChunkSFI0)[0], 0u);
}

TEST(DxbcTranslatorCore, ControlFlowFormByVendorAndSetting) {
  // The switch form needs both the setting and a vendor that takes it: the Intel case has the
  // setting on and still expects the if chain.
  struct Case {
    Vendor vendor;
    const char* dxbc_switch;
    bool expect_switch;
  } cases[] = {
      {Vendor::kAMD, "true", true},
      {Vendor::kNvidia, "false", false},
      {Vendor::kIntel, "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "vendor " << std::uint32_t(c.vendor) << " dxbc_switch "
                                      << c.dxbc_switch);
    ScopedSetting setting("dxbc_switch", c.dxbc_switch);
    ProbeTranslator t({.vendor = c.vendor});
    DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({}),
                                          PixelKey{}.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(CountOpcode(shader, kOpSwitch) != 0, c.expect_switch);
    // The if chain opens label 0's block with if_z on the program counter.
    bool if_z_first = false;
    // The first if decides, as label 0's test precedes the guest's own conditionals. Without an if
    // the flag stays false, which is also what the switch form expects.
    for (const DxbcInstruction& i : shader.Code()) {
      if (i.opcode == kOpIf) {
        if_z_first = !i.test_nonzero();
        break;
      }
    }
    EXPECT_EQ(if_z_first, !c.expect_switch);
  }
}

TEST(DxbcTranslatorCore, SwitchSettingIsReadOncePerTranslation) {
  ScopedSetting setting("dxbc_switch", "true");
  ProbeTranslator t;
  // A change while the shader is being translated waits for the next one.
  t.on_alu = [](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
    (void)p;
    // This runs after the switch has been opened. If the setting were read again at the end of the
    // shader, the blocks would be closed in the if chain's way and the switch would be left open.
    cvar::SetFlagByName("dxbc_switch", "false");
  };
  DxbcTranslated changed = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({WriteRegister(0)}),
                                         PixelKey{}.value());
  EXPECT_EQ(CountOpcode(changed, kOpSwitch), 1u);
  std::vector<std::uint32_t> opcodes = OpcodesOf(changed.Code());
  // The switch is closed as it was opened: case 0 ... break, endswitch.
  EXPECT_TRUE(ContainsInOrder(opcodes, std::vector<std::uint32_t>{kOpSwitch, 6, 2, 23}));
  t.on_alu = nullptr;
  // The flag is still false from the callback, and this translation is the first to read it.
  DxbcTranslated next = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({WriteRegister(0)}),
                                      PixelKey{}.value());
  EXPECT_EQ(CountOpcode(next, kOpSwitch), 0u);
}

TEST(DxbcTranslatorCore, SystemTempsStartAfterGuestRegistersAndPopStopsAtZero) {
  ProbeTranslator t;
  std::vector<std::uint32_t> pushed;
  // The pushes are made from the callback because the pool is in use by then: the prologue has
  // taken its registers. The oversized pop has to stop at zero rather than wrap the unsigned
  // count, so the next push gets the first register after the guest's.
  t.on_alu = [&](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
    std::uint32_t first = p.PushSystemTemp(0, 2);
    pushed.push_back(first);
    p.PopSystemTemp(2);
    // Everything the prologue took and more.
    p.PopSystemTemp(1000);
    pushed.push_back(p.PushSystemTemp());
    p.PopSystemTemp();
  };
  DxbcTranslated shader = TranslateDxbc(t, xenos::ShaderType::kPixel,
                                        ProgramOf({WriteRegister(3)}), PixelKey{}.value());
  ASSERT_EQ(pushed.size(), 2u);
  // r0-r3 are the guest's; the pixel shader's own temporaries follow (result,
  // control, loop address, loop count, two gradient registers).
  EXPECT_EQ(pushed[0], 4u + 6u);
  EXPECT_EQ(pushed[1], 4u);
}

TEST(DxbcTranslatorCore, PushSystemTempZeroesTheMaskedComponents) {
  ProbeTranslator t;
  std::size_t before = 0, after = 0;
  std::uint32_t first = 0;
  // Noting the code size on both sides of the push lets its tokens be cut out later. Sizes are
  // kept rather than iterators, because the code vector grows and would invalidate them.
  t.on_alu = [&](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
    before = p.shader_code().size();
    first = p.PushSystemTemp(0b0101, 2);
    after = p.shader_code().size();
    p.PopSystemTemp(2);
  };
  TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({WriteRegister(0)}), PixelKey{}.value());
  std::vector<std::uint32_t> code(t.shader_code().begin() + std::ptrdiff_t(before),
                                  t.shader_code().begin() + std::ptrdiff_t(after));
  // ReadDxbcProgram takes a program with its two leading tokens, version and length. The length
  // counts in dwords and includes both of them, hence the + 2; the version is not needed for
  // reading plain movs.
  std::vector<std::uint32_t> shex = {0, std::uint32_t(code.size() + 2)};
  shex.insert(shex.end(), code.begin(), code.end());
  std::vector<DxbcInstruction> movs = ReadDxbcProgram(shex);
  ASSERT_EQ(movs.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(movs[i].opcode, 54u);
    std::vector<DxbcOperand> operands = OperandsOf(movs[i]);
    ASSERT_EQ(operands.size(), 2u);
    EXPECT_EQ(operands[0].indices[0].immediate, first + i);
    // Bits 0 and 2 select x and z, so y and w of both registers stay unwritten.
    EXPECT_EQ(operands[0].selection, 0b0101u);
    EXPECT_EQ(operands[1].immediate[0], 0u);
  }
}

TEST(DxbcTranslatorCore, BindingsArePublishedByTheFirstValidTranslation) {
  ProbeTranslator t;
  // This host type makes the translation fail. Publishing takes effect once per shader, so a
  // failed translation that published would fix an incomplete set for good.
  DxbcTranslated invalid =
      TranslateDxbc(t, xenos::ShaderType::kVertex, ProgramOf({}),
                    VertexKey{.host_type = Type::kLineDomainCPIndexed}.value());
  EXPECT_FALSE(invalid.valid);
  EXPECT_FALSE(invalid.shader->bindings_published());
  DxbcTranslated valid =
      TranslateDxbc(t, xenos::ShaderType::kVertex, ProgramOf({}), VertexKey{}.value());
  EXPECT_TRUE(valid.valid);
  EXPECT_TRUE(valid.shader->bindings_published());
}

TEST(DxbcShader, ConcurrentPublishersLeaveOneWholeSet) {
  // Repeated, with a new shader each time, to give the two threads a chance to meet in different
  // orders.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    DxbcShader shader(xenos::ShaderType::kPixel, 1, nullptr, 0);
    auto textures = [](std::uint32_t first, std::uint32_t count) {
      std::vector<DxbcShader::TextureBinding> list;
      for (std::uint32_t i = 0; i < count; ++i) {
        list.push_back({i, first + i, xenos::FetchOpDimension::k2D, false});
      }
      return list;
    };
    // The two lists differ in length and use separate fetch constants, 0 to 7 and 16 to 18. The
    // winner can be told from the size alone, and a mix of both sets would show up in the entries
    // or the mask.
    std::thread a([&] { shader.PublishBindings(textures(0, 8), {}); });
    std::thread b([&] { shader.PublishBindings(textures(16, 3), {}); });
    // Both joins come before the first read, so the checks see a finished state and the lambdas do
    // not outlive the locals they refer to.
    a.join();
    b.join();
    ASSERT_TRUE(shader.bindings_published());
    const auto& list = shader.GetTextureBindingsAfterTranslation();
    ASSERT_TRUE(list.size() == 8 || list.size() == 3);
    std::uint32_t first = list.size() == 8 ? 0 : 16;
    // Rebuilt from the list to show that list and mask come from the same publisher: 0xFF for the
    // eight textures, 0x70000 for the three.
    std::uint32_t mask = 0;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].fetch_constant, first + i);
      mask |= 1u << (first + i);
    }
    EXPECT_EQ(shader.GetUsedTextureMaskAfterTranslation(), mask);
    // Later publishers change nothing.
    shader.PublishBindings({}, {});
    EXPECT_EQ(shader.GetTextureBindingsAfterTranslation().size(), list.size());
  }
}

}  // namespace
}  // namespace qel::test
