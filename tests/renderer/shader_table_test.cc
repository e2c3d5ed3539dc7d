// The shader tables: lookup by the exact triple, the description builder,
// the Direct3D 12 table compiler, the checks every module and blob must
// pass, and the register maps derived from the binding layouts.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/spirv_check.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/register_map.h"
#include "renderer/shader_table.h"
#include "test_shader_table.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
namespace layer = qel::ui::d3d12::layer;

// Takes the size in bytes, as the table stores it, and drops any remainder below four. Copying
// into a vector lets whole modules be compared and handed to the checkers.
std::vector<std::uint32_t> Words(const std::uint32_t* words, std::uint64_t bytes) {
  return std::vector<std::uint32_t>(words, words + bytes / 4);
}

// Each case names the row that must answer, or -1 when the triple differs from the table's rows in
// any character, including case and a trailing semicolon.
TEST(ShaderTable, LooksUpTheExactTripleFirstMatchWinning) {
  const ShaderTable& table = TestShaderTable();
  struct Row {
    const char* file;
    const char* entry;
    const char* defines;
    int index;  // in the table; -1 for none
  } rows[] = {
      {"fill.hlsl", "vs_main", "", 0},
      {"fill.hlsl", "ps_main", "", 1},
      {"variants.hlsl", "ps_main", "", 3},  // not the second plain row, 9
      {"variants.hlsl", "ps_main", "HDR=1", 4},
      {"variants.hlsl", "ps_main", "SHOWCASE=1", 5},
      {"variants.hlsl", "ps_main", "HDR=1;SHOWCASE=1", 6},
      {"variants.hlsl", "ps_main", "SAMPLES=4", 7},
      {"variants.hlsl", "ps_main", "PFX_MSAA=1", 8},
      // Order, spelling and every part of the triple count.
      {"variants.hlsl", "ps_main", "SHOWCASE=1;HDR=1", -1},
      {"variants.hlsl", "ps_main", "HDR=1;", -1},
      {"variants.hlsl", "ps_main", "SAMPLES=2", -1},
      {"variants", "ps_main", "", -1},
      {"Fill.hlsl", "vs_main", "", -1},
      {"fill.hlsl", "ps_mai", "", -1},
      {"sample.hlsl", "vs_main", "", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + ":" + row.entry + " (" + row.defines + ")");
    const PrecompiledShader* found = FindPrecompiledShader(table, row.file, row.entry, row.defines);
    if (row.index < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Compares addresses, not contents. Rows 3 and 9 share the same triple, and only the address
      // shows that the earlier one was returned.
      EXPECT_EQ(found, &table.rows[row.index]);
    }
  }
  // The two plain variants rows are separate modules of the same build.
  ASSERT_EQ(table.rows.size(), 12u);
  // Distinct pointers also let a check on the module alone tell these two rows apart.
  EXPECT_NE(table.rows[3].spirv, table.rows[9].spirv);
}

TEST(ShaderTable, DescriptionCarriesTheRowsModuleOrNone) {
  const ShaderTable& table = TestShaderTable();
  const char* text = FindShaderText(table, "variants.hlsl");
  ASSERT_NE(text, nullptr);
  const nrhi::ShaderDefine macros[] = {{"HDR", "1"}, {"SHOWCASE", "1"}, {}};
  nrhi::ShaderDesc desc = MakeShaderDesc(table, nrhi::ShaderDesc::kStagePixel, "variants.hlsl",
                                         text, "ps_main", macros, "HDR=1;SHOWCASE=1");
  EXPECT_EQ(desc.stage, nrhi::ShaderDesc::kStagePixel);
  EXPECT_STREQ(desc.name, "variants.hlsl");
  // A pointer comparison on purpose: the description refers to the caller's text and macro list
  // instead of copying them, so both must outlive it.
  EXPECT_EQ(desc.hlsl_source, text);
  EXPECT_STREQ(desc.entry_point, "ps_main");
  EXPECT_EQ(desc.defines, macros);
  EXPECT_EQ(desc.spirv_code, table.rows[6].spirv);
  EXPECT_EQ(desc.spirv_size, table.rows[6].spirv_size);

  // A null defines string is the empty one.
  desc = MakeShaderDesc(table, nrhi::ShaderDesc::kStageVertex, "fill.hlsl", "", "vs_main",
                        nullptr, nullptr);
  // Row 0 is the plain vs_main of fill.hlsl, the row an empty defines string would find.
  EXPECT_EQ(desc.spirv_code, table.rows[0].spirv);

  desc = MakeShaderDesc(table, nrhi::ShaderDesc::kStagePixel, "variants.hlsl", text, "ps_main",
                        macros, "SHOWCASE=1;HDR=1");
  // A miss is not an error at this stage. The module stays null with size 0 while the other fields
  // are still filled in, and it is left to the device to fail and name the shader.
  EXPECT_EQ(desc.spirv_code, nullptr);
  EXPECT_EQ(desc.spirv_size, 0u);
  EXPECT_STREQ(desc.entry_point, "ps_main");
}

TEST(ShaderTable, JoinsMacrosInListOrder) {
  const nrhi::ShaderDefine both[] = {{"HDR", "1"}, {"SHOWCASE", "1"}, {}};
  const nrhi::ShaderDefine one[] = {{"SAMPLES", "4"}, {}};
  // A macro without a value keeps its equals sign, so it does not match a row keyed "PFX_MSAA=1".
  const nrhi::ShaderDefine no_value[] = {{"PFX_MSAA", nullptr}, {}};
  const nrhi::ShaderDefine empty[] = {{}};
  EXPECT_EQ(JoinShaderDefines(both), "HDR=1;SHOWCASE=1");
  EXPECT_EQ(JoinShaderDefines(one), "SAMPLES=4");
  EXPECT_EQ(JoinShaderDefines(no_value), "PFX_MSAA=");
  EXPECT_EQ(JoinShaderDefines(empty), "");
  // A null list and a list holding only its terminator both give the empty string, which is the
  // key of the plain rows.
  EXPECT_EQ(JoinShaderDefines(nullptr), "");
}

TEST(ShaderTable, EveryModuleAndBlobPassesTheChecks) {
  // The checks depend on outside tools; where they are missing the test is skipped with the reason
  // instead of failing.
  if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) GTEST_SKIP() << missing;
  // Covers NativeShaderTable as well as the test table, so a bad module in either shows up here.
  for (const ShaderTable* table : {&TestShaderTable(), &NativeShaderTable()}) {
    for (const PrecompiledShader& row : table->rows) {
      SCOPED_TRACE(std::string(row.file) + ":" + row.entry + " (" + row.defines + ")");
      // Fatal, because Words would read through these pointers next.
      ASSERT_NE(row.spirv, nullptr);
      ASSERT_NE(row.dxbc, nullptr);
      // The validator returns its complaint as text, so an empty string means the module passed.
      EXPECT_EQ(qel::test::ValidateSpirv(Words(row.spirv, row.spirv_size)), "");
      EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(Words(row.dxbc, row.dxbc_size)));
    }
  }
}

TEST(ShaderTable, EmbeddedTextsEndWithTheirBlobsDigest) {
  const ShaderTable& table = TestShaderTable();
  ASSERT_EQ(table.texts.size(), 4u);
  for (const EmbeddedShaderText& text : table.texts) {
    SCOPED_TRACE(text.file);
    const std::string body = text.text;
    const std::string marker = "\n// blobs ";
    // Searches from the end, since the digest line has to be the last one and the same words could
    // appear earlier in the shader.
    const std::size_t at = body.rfind(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string digest = body.substr(at + marker.size());
    ASSERT_EQ(digest.size(), 65u);  // 64 hex digits and the line end
    // The first character outside lower-case hex must be the last of the 65. This proves that the
    // 64 before it are all digits and that the line end is the only thing after them.
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_NE(body.find("float4 ps_main"), std::string::npos);
  }
  // Texts of different blobs differ in their digest lines.
  std::string fill = FindShaderText(table, "fill.hlsl");
  std::string sample = FindShaderText(table, "sample.hlsl");
  // Compares only from the digest line onward; the shader bodies differ anyway and would hide two
  // equal digests.
  EXPECT_NE(fill.substr(fill.rfind("// blobs")), sample.substr(sample.rfind("// blobs")));
}

// Installs the test table around each test, so calls to the layer's D3DCompile are answered from
// its rows. The installation is global state, and TearDown removes it so that later tests see the
// default again.
class ShaderTableCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override { shader_table::Install(&TestShaderTable()); }
  void TearDown() override { shader_table::Install(nullptr); }

  // Compiles through the layer as the Direct3D 12 device does; the error
  // text when it fails.
  static HRESULT Compile(const char* name, const char* entry, const D3D_SHADER_MACRO* macros,
                         const char* target, std::vector<std::uint32_t>& code,
                         std::string& error) {
    ID3DBlob* blob = nullptr;
    ID3DBlob* errors = nullptr;
    // The answer depends on name, entry, macros and target, so any source text will do.
    const char source[] = "ignored";
    HRESULT result = layer::D3DCompile(source, sizeof(source), name, macros, nullptr, entry,
                                       target, 0, 0, &blob, &errors);
    // Cleared after the call so that a failed compile leaves no code from an earlier one, which
    // the callers check.
    code.clear();
    error.clear();
    if (blob) {
      const auto* words = static_cast<const std::uint32_t*>(blob->GetBufferPointer());
      // The blob's size is in bytes and the vector holds 32-bit words. The words are copied out
      // because the blob is released straight after.
      code.assign(words, words + blob->GetBufferSize() / 4);
      blob->Release();
    }
    if (errors) {
      // The buffer's size may count a terminating null; the loop below strips it so the text
      // equals a plain string literal.
      error.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
      while (!error.empty() && error.back() == '\0') error.pop_back();
      errors->Release();
    }
    return result;
  }
};

TEST_F(ShaderTableCompilerTest, AnswersFromTheTableByNameEntryAndMacros) {
  const ShaderTable& table = TestShaderTable();
  // Direct3D macro lists end with a pair of nulls, and the joined result is the same key that
  // ShaderDefine lists give.
  const D3D_SHADER_MACRO both[] = {{"HDR", "1"}, {"SHOWCASE", "1"}, {nullptr, nullptr}};
  const D3D_SHADER_MACRO samples[] = {{"SAMPLES", "4"}, {nullptr, nullptr}};
  struct Row {
    const char* name;
    const char* entry;
    const D3D_SHADER_MACRO* macros;
    const char* target;
    int index;
    const char* error;
  } rows[] = {
      {"fill.hlsl", "vs_main", nullptr, "vs_5_0", 0, ""},
      {"fill.hlsl", "ps_main", nullptr, "ps_5_0", 1, ""},
      {"variants.hlsl", "ps_main", both, "ps_5_0", 6, ""},
      {"variants.hlsl", "ps_main", samples, "ps_5_0", 7, ""},
      {"variants.hlsl", "ps_main", nullptr, "ps_5_0", 3, ""},
      {"variants.hlsl", "ps_mai", both, "ps_5_0", -1,
       "no DXBC blob for variants.hlsl:ps_mai (HDR=1;SHOWCASE=1)"},
      {"sample.hlsl", "vs_main", nullptr, "vs_5_0", -1, "no DXBC blob for sample.hlsl:vs_main ()"},
      // A row of the other stage is no answer.
      {"fill.hlsl", "vs_main", nullptr, "ps_5_0", -1, "no DXBC blob for fill.hlsl:vs_main ()"},
      {nullptr, "ps_main", nullptr, "ps_5_0", -1, "no DXBC blob for :ps_main ()"},
  };
  for (const Row& row : rows) {
    // Building a std::string from a null pointer is undefined, and the last case passes a null
    // name. The compiler treats that name as empty, hence ":ps_main" in its expected error.
    SCOPED_TRACE(std::string(row.name ? row.name : "(null)") + ":" + row.entry);
    std::vector<std::uint32_t> code;
    std::string error;
    const HRESULT result = Compile(row.name, row.entry, row.macros, row.target, code, error);
    // A failure must give E_FAIL, no code and an error naming the key that was looked up. For
    // vs_main asked for as ps_5_0 the triple does exist at row 0, so there only the target's stage
    // causes the miss.
    if (row.index < 0) {
      EXPECT_EQ(result, E_FAIL);
      EXPECT_TRUE(code.empty());
      EXPECT_EQ(error, row.error);
    } else {
      EXPECT_EQ(result, S_OK);
      EXPECT_EQ(error, "");
      // Compares every word of the blob, so answering with another row's code would be caught.
      EXPECT_EQ(code, Words(table.rows[row.index].dxbc, table.rows[row.index].dxbc_size));
    }
  }
}

TEST_F(ShaderTableCompilerTest, UninstallRestoresTheLayersDefault) {
  std::vector<std::uint32_t> code;
  std::string error;
  ASSERT_EQ(Compile("fill.hlsl", "vs_main", nullptr, "vs_5_0", code, error), S_OK);
  shader_table::Install(nullptr);
  // The very call that succeeded above now fails with the layer's own text, which shows that the
  // table's compiler is no longer consulted. TearDown uninstalls a second time.
  EXPECT_EQ(Compile("fill.hlsl", "vs_main", nullptr, "vs_5_0", code, error), E_FAIL);
  EXPECT_EQ(error, layer::kNoShaderCompilerText);
}

std::vector<std::string> SlotTexts(const std::vector<RegisterSlot>& slots) {
  std::vector<std::string> texts;
  for (const RegisterSlot& slot : slots) {
    // Writes kind and register, then set, then binding: "t5 4 1" is t5 in set 4 at binding 1. The
    // kind is a char added to a std::string, so it is prepended as a letter and not summed as a
    // number.
    texts.push_back(slot.kind + std::to_string(slot.shader_register) + " " +
                    std::to_string(slot.set) + " " + std::to_string(slot.binding));
  }
  return texts;
}

TEST(RegisterMap, SceneLayoutIsSevenSets) {
  const std::vector<std::string> expected = {
      "b0 0 0", "t0 1 0", "t1 2 0", "t2 0 1", "t3 3 0", "t4 4 0", "t5 4 1", "b1 0 2",
      "t6 5 0", "t7 5 1", "t8 6 0", "t9 6 1", "t10 6 2", "b2 0 3", "s0 0 4", "s1 0 5",
  };
  // Slots follow parameter order, with samplers last. Set 0 gathers the buffers and then the
  // samplers, numbering them as they come: b0, t2, b1, b2, s0, s1 take bindings 0 to 5. Each
  // texture table opens the next set.
  const std::vector<RegisterSlot> slots = DeriveRegisterMap(SceneBindingLayoutDesc());
  EXPECT_EQ(SlotTexts(slots), expected);
  // The text form is one slot per line, each ended by a newline, so the first two lines are 7
  // characters each and 14 together.
  EXPECT_EQ(RegisterMapText(slots).substr(0, 14), "b0 0 0\nt0 1 0\n");
}

TEST(RegisterMap, PhotoChainShapeIsTwoSets) {
  using Param = nrhi::BindingParamDesc;
  nrhi::BindingLayoutDesc desc;
  desc.params[desc.param_count++] = {Param::kKindConstantBuffer, 0, 1, Param::kVisibilityAll};
  desc.params[desc.param_count++] = {Param::kKindTextureTable, 0, 8, Param::kVisibilityPixel};
  // The samplers go into set 0 behind the single buffer, so s0 to s2 land on bindings 1 to 3 and
  // not on a set of their own.
  for (std::uint32_t s = 0; s < 3; ++s) desc.samplers[desc.sampler_count++] = {s, 1, 1, 1};
  const std::vector<std::string> expected = {
      "b0 0 0", "t0 1 0", "t1 1 1", "t2 1 2", "t3 1 3", "t4 1 4",
      "t5 1 5", "t6 1 6", "t7 1 7", "s0 0 1", "s1 0 2", "s2 0 3",
  };
  EXPECT_EQ(SlotTexts(DeriveRegisterMap(desc)), expected);
}

TEST(RegisterMap, SsaoLayoutIsThreeSetsWithPointThenLinearSamplers) {
  const nrhi::BindingLayoutDesc desc = SsaoBindingLayoutDesc();
  EXPECT_EQ(SlotTexts(DeriveRegisterMap(desc)),
            (std::vector<std::string>{"b0 0 0", "t0 1 0", "t1 2 0", "s0 0 1", "s1 0 2"}));
  EXPECT_EQ(desc.params[0].count, 16u);
  // The order matters because a sampler's position decides its register: s0 is the point filter
  // and s1 the linear one, and swapping them would leave the map above unchanged.
  EXPECT_EQ(desc.samplers[0].filter, nrhi::StaticSamplerDesc::kFilterPoint);
  EXPECT_EQ(desc.samplers[1].filter, nrhi::StaticSamplerDesc::kFilterLinear);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(desc.samplers[i].address_mode, nrhi::StaticSamplerDesc::kAddressClamp);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
