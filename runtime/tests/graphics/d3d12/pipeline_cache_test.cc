// The Direct3D 12 pipeline cache over the recording fake device: shaders by
// microcode hash, binding layout identifiers, the debug disassembly of
// translations, the modifications read from the registers, and the
// pipeline lookup with its failures.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline_cache_test_util.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {
namespace {

using graphics::xenos::ShaderType;

// The same words are loaded from two separate vectors, so equal pointers can come from a lookup by
// content but not from one by address. The third load differs in one constant and must add a
// shader, which leaves a count of 2 after three loads.
TEST_F(D3D12PipelineCacheTest, OneMicrocodeIsOneShaderByItsHash) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    const std::vector<std::uint32_t> words = BigEndian(GuestProgram(false));
    const std::vector<std::uint32_t> copy = words;
    D3D12Shader* first = cache().LoadShader(ShaderType::kPixel, words.data(),
                                            std::uint32_t(words.size()));
    D3D12Shader* second = cache().LoadShader(ShaderType::kPixel, copy.data(),
                                             std::uint32_t(copy.size()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The hash covers the bytes as the guest has them, big-endian, and not the swapped dwords that
    // the shader keeps. Hashing after the swap would give another value for the same microcode.
    EXPECT_EQ(first->ucode_data_hash(), XXH3_64bits(words.data(), words.size() * 4));
    EXPECT_EQ(first->type(), ShaderType::kPixel);
    // Stored in host order.
    EXPECT_EQ(first->ucode_dwords()[0], __builtin_bswap32(words[0]));
    D3D12Shader* other = LoadPixel({.constant = 5});
    EXPECT_NE(other, first);
    EXPECT_EQ(cache().shader_count(), 2u);
    // No translation is asked for in this test, so both identifiers still have the value 0 here.
    // The next test shows them being set by translation.
    EXPECT_EQ(first->GetTextureBindingLayoutUserUID(), 0u);
    EXPECT_EQ(first->GetSamplerBindingLayoutUserUID(), 0u);
  });
}

// Translates six pixel shaders in turn and compares the layout identifiers they end up with.
// Texture layouts are told apart by their fetch constants, not by the shader's code, while the
// sampler identifier is just the number of samplers.
TEST_F(D3D12PipelineCacheTest, EqualBindingsShareLayoutIdentifiers) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    struct Row {
      const char* name;
      ProgramOptions options;
      // Index of the row whose texture layout this one shares, or -1 for a
      // new one; -2 for none (id 0).
      int shares_textures_with;
    };
    // The order of the rows matters, because new identifiers are numbered as layouts are met and
    // shares_textures_with points back at an earlier row. The texture identifiers come out as 1,
    // 1, 2, 3, 0, 3. A row put in the middle shifts the indexes of those after it.
    const Row rows[] = {
        {"two textures", {.texture_fetch_constants = {3, 7}, .constant = 0}, -1},
        {"same textures, other code", {.texture_fetch_constants = {3, 7}, .constant = 9}, 0},
        {"other fetch constants", {.texture_fetch_constants = {3, 8}, .constant = 0}, -1},
        {"one texture", {.texture_fetch_constants = {3}, .constant = 0}, -1},
        {"no textures", {.constant = 2}, -2},
        {"one texture again", {.texture_fetch_constants = {3}, .constant = 4}, 3},
    };
    // One entry per row, the zeros included, so that a row index can be used on it directly.
    // new_uids holds just the identifiers of the rows that bring a new layout.
    std::vector<std::size_t> uids;
    std::vector<std::size_t> new_uids;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      D3D12Shader* shader = LoadPixel(row.options);
      Translation* translation = PixelTranslation(shader);
      ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *translation));
      const std::size_t uid = shader->GetTextureBindingLayoutUserUID();
      uids.push_back(uid);
      if (row.shares_textures_with == -2) {
        EXPECT_EQ(uid, 0u);
      } else if (row.shares_textures_with == -1) {
        // New ids count up from 1 in the order layouts are met.
        new_uids.push_back(uid);
        // The identifier has just been pushed, so the size is its rank counted from 1. The row
        // with fetch constants 3 and 8 is the second new layout and must get 2.
        EXPECT_EQ(uid, new_uids.size());
      } else {
        // The index must be that of an earlier row, as uids is filled while the loop runs.
        EXPECT_EQ(uid, uids[std::size_t(row.shares_textures_with)]);
      }
      // Bindful samplers are compatible whenever their counts match.
      EXPECT_EQ(shader->GetSamplerBindingLayoutUserUID(),
                shader->GetSamplerBindingsAfterTranslation().size());
      // The programs give one sampler for each texture fetch constant, so the sampler identifier
      // is 2 for the first row and 0 for the row without textures.
      EXPECT_EQ(shader->GetSamplerBindingsAfterTranslation().size(),
                row.options.texture_fetch_constants.size());
    }
    // The first translation set the ids: another modification keeps them.
    D3D12Shader* shader = LoadPixel(rows[0].options);
    // The load above finds the shader that row 0 made, since its microcode is the same. Setting
    // the two low bits of the modification asks that shader for a translation with another
    // modification value.
    Translation* other = TranslationOf(
        shader, cache().shader_translator().GetDefaultPixelShaderModification(0) | 0x3);
    ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *other));
    // Translating again must not hand out a fresh identifier, which would be 4 by now. The shader
    // keeps the 1 it got in the first row.
    EXPECT_EQ(shader->GetTextureBindingLayoutUserUID(), uids[0]);
  });
}

// Stand-ins for the converter and the compiler library: DXIL is a copy of
// the DXBC, its disassembly says how long it is. Each counts its live
// objects so that leaks show.
std::atomic<int> live_dxc_objects{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Reference counting shared by the fake COM objects below. An object starts with one reference
// owned by whoever called new, and deletes itself when the last one is released. live_dxc_objects
// goes up in the constructor and down in the destructor, so a reference that is never released
// leaves it above 0.
template <typename Interface>
class StandIn : public Interface {
 public:
  StandIn() { ++live_dxc_objects; }
  // No interface is handed out, not even IUnknown, and the output is cleared as COM asks on
  // failure. Code that needs another interface of these objects has to have it added here.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID /*riid*/, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because references_ is gone once the object has deleted
    // itself.
    const ULONG left = --references_;
    if (!left) delete this;
    return left;
  }

 protected:
  // Virtual so that the delete in Release also runs the derived destructor, such as the one that
  // frees a TextBlob's string. Protected so that outside code has to go through Release.
  virtual ~StandIn() { --live_dxc_objects; }

 private:
  // Starts at 1 for the creator, so a pointer from new is passed on without a further AddRef.
  std::atomic<ULONG> references_{1};
};

// A blob in one of two forms: a text it owns, or bytes that belong to someone else. A non-null
// pinned_ selects the second form for the buffer methods, while the string methods read text_
// alone and so are of use for the first.
class TextBlob final : public StandIn<IDxcBlobUtf8> {
 public:
  explicit TextBlob(std::string text) : text_(std::move(text)) {}
  // Keeps the pointer without copying, so the bytes must outlive the blob.
  TextBlob(const void* data, std::size_t size) : pinned_(data), pinned_size_(size) {}
  void* STDMETHODCALLTYPE GetBufferPointer() override {
    return pinned_ ? const_cast<void*>(pinned_) : text_.data();
  }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override {
    // An owned text counts its terminating zero here but not in GetStringLength: "abc" has a
    // buffer size of 4 and a string length of 3. Pinned bytes report exactly the size they were
    // given, which the disassembly text below relies on.
    return pinned_ ? pinned_size_ : text_.size() + 1;
  }
  // Either output may be null and is then skipped.
  HRESULT STDMETHODCALLTYPE GetEncoding(BOOL* known, UINT32* code_page) override {
    if (known) *known = TRUE;
    if (code_page) *code_page = 65001;
    return S_OK;
  }
  const char* STDMETHODCALLTYPE GetStringPointer() override { return text_.c_str(); }
  SIZE_T STDMETHODCALLTYPE GetStringLength() override { return text_.size(); }

 private:
  std::string text_;
  const void* pinned_ = nullptr;
  std::size_t pinned_size_ = 0;
};

// Gives back the DXBC bytes unchanged as DXIL, or fails each conversion when built with fail set.
class Converter final : public StandIn<IDxbcConverter> {
 public:
  explicit Converter(bool fail) : fail_(fail) {}
  HRESULT STDMETHODCALLTYPE Convert(const void* dxbc, UINT32 dxbc_size, const WCHAR* /*options*/,
                                    void** dxil, UINT32* dxil_size,
                                    WCHAR** /*diagnostics*/) override {
    // Returns before any output is written, so on failure the caller must not read or free dxil.
    if (fail_) return E_FAIL;
    *dxil = std::malloc(dxbc_size);
    // The copy is as long as its source, which is why the test expects the same byte count in the
    // DXBC and DXIL texts. No pointer to the allocation is kept here, so it belongs to the caller.
    std::memcpy(*dxil, dxbc, dxbc_size);
    *dxil_size = dxbc_size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ConvertInDriver(const UINT32*, const void*, UINT32, const void*,
                                            UINT32, const void*, UINT32, const WCHAR*, void**,
                                            UINT32*, WCHAR**) override {
    return E_NOTIMPL;
  }

 private:
  bool fail_;
};

// Two methods do work: CreateBlobFromPinned wraps the converted bytes, and GetBlobAsUtf8 makes a
// text blob from a disassembly. The others return E_NOTIMPL and leave their outputs alone, so a
// caller that starts to use one gets a failure, not an empty success.
class Utils final : public StandIn<IDxcUtils> {
 public:
  HRESULT STDMETHODCALLTYPE CreateBlobFromBlob(IDxcBlob*, UINT32, UINT32, IDxcBlob**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateBlobFromPinned(const void* data, UINT32 size, UINT32 code_page,
                                                 IDxcBlobEncoding** blob) override {
    // Another code page is refused, so a caller that passes one gets no blob and the rows
    // expecting a DXIL text fail.
    if (code_page != 0) return E_INVALIDARG;
    *blob = new TextBlob(data, size);
    // The new blob carries its single reference to the caller, who has to release it.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveToBlob(const void*, void*, UINT32, UINT32,
                                       IDxcBlobEncoding**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateBlob(const void*, UINT32, UINT32, IDxcBlobEncoding**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LoadFile(const WCHAR*, UINT32*, IDxcBlobEncoding**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateReadOnlyStreamFromBlob(IDxcBlob*, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDefaultIncludeHandler(void**) override { return E_NOTIMPL; }
  // The cast is valid because the blobs handed out by these classes are all TextBlob objects. The
  // result is a new object with its own copy of the text, so it and the source blob are released
  // separately.
  HRESULT STDMETHODCALLTYPE GetBlobAsUtf8(IDxcBlob* blob, IDxcBlobUtf8** result) override {
    *result = new TextBlob(static_cast<TextBlob*>(blob)->GetStringPointer());
    return S_OK;
  }
};

class Compiler final : public StandIn<IDxcCompiler> {
 public:
  HRESULT STDMETHODCALLTYPE Compile(IDxcBlob*, const WCHAR*, const WCHAR*, const WCHAR*,
                                    const WCHAR**, UINT32, const void*, UINT32, void*,
                                    void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Preprocess(IDxcBlob*, const WCHAR*, const WCHAR**, UINT32,
                                       const void*, UINT32, void*, void**) override {
    return E_NOTIMPL;
  }
  // The text names the size of the source blob, so it proves that the converted bytes arrived
  // whole. A pinned blob of 512 bytes gives "DXIL of 512 bytes".
  HRESULT STDMETHODCALLTYPE Disassemble(IDxcBlob* source,
                                        IDxcBlobEncoding** disassembly) override {
    *disassembly = new TextBlob("DXIL of " + std::to_string(source->GetBufferSize()) + " bytes");
    return S_OK;
  }
};
#pragma GCC diagnostic pop

// Runs one disassembly for each combination of what is asked for and what fails, then compares the
// joined text, the error log and the number of objects still alive. A part that fails drops out of
// the text without taking the other with it: the last row keeps its DXBC text.
TEST_F(D3D12PipelineCacheTest, DisassemblyJoinsTheTextsItHas) {
  struct Row {
    const char* name;
    FakeD3D12Tools tools;
    bool dxbc;
    bool dxil;
    bool converter_fails;
    // "D" for the DXBC text and "I" for the DXIL one, in order.
    const char* parts;
    // Start of the one error line expected, to which the shader's hash is added, or null when no
    // error may be logged.
    const char* error;
  };
  const Row rows[] = {
      {"nothing asked", FakeD3D12Tools::kPresent, false, false, false, "", nullptr},
      {"no disassembler", FakeD3D12Tools::kNone, true, false, false, "",
       "Failed to disassemble DXBC shader"},
      {"DXBC alone", FakeD3D12Tools::kPresent, true, false, false, "D", nullptr},
      {"both", FakeD3D12Tools::kPresent, true, true, false, "DI", nullptr},
      {"DXIL alone", FakeD3D12Tools::kPresent, false, true, false, "I", nullptr},
      {"conversion fails", FakeD3D12Tools::kPresent, true, true, true, "D",
       "Failed to convert shader"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cache and its device are made anew for each row, since the tools they find are part of
    // the row.
    ASSERT_TRUE(Make({}, row.tools));
    Gpu([&] {
      D3D12Shader* shader = LoadPixel();
      Translation* translation = PixelTranslation(shader);
      ASSERT_TRUE(PipelineCacheTestAccess::Translate(cache(), *translation));
      // Leaves an old text in place so that the rows expecting an empty result prove that the call
      // replaces it and does not merely add to it.
      translation->set_host_disassembly("stale");
      const std::size_t size = translation->translated_binary().size();
      ASSERT_GT(size, 0u);
      // Each of the three objects starts with a reference held by this test. Rows without DXIL
      // still create them and pass null, so the clean-up below is the same for all rows.
      Converter* converter = new Converter(row.converter_fails);
      Utils* utils = new Utils();
      Compiler* compiler = new Compiler();
      LogCapture log;
      translation->DisassembleDxbcAndDxil(*processor_->GetD3D12Provider(), row.dxbc,
                                          row.dxil ? converter : nullptr,
                                          row.dxil ? utils : nullptr,
                                          row.dxil ? compiler : nullptr);
      converter->Release();
      utils->Release();
      compiler->Release();
      // The test's own references have to go first, or the count would be at least 3. What could
      // remain after that is a blob that the disassembly created and did not release.
      EXPECT_EQ(live_dxc_objects.load(), 0);
      std::string expected;
      for (const char* part = row.parts; *part; ++part) {
        // The separator goes between two texts and not before the first. With 512 bytes, "DI"
        // becomes the DXBC text, a blank line and the DXIL text, both naming 512, while "D" alone
        // has no separator.
        if (!expected.empty()) expected += "\n\n";
        expected += *part == 'D' ? "disassembly of " + std::to_string(size) + " bytes"
                                 : "DXIL of " + std::to_string(size) + " bytes";
      }
      EXPECT_EQ(translation->host_disassembly(), expected);
      if (row.error) {
        EXPECT_EQ(log.Count(spdlog::level::err,
                            fmt::format("{} {:016X}", row.error, shader->ucode_data_hash())),
                  1);
      } else {
        EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
      }
    });
  }
}

// The compiler library is present here but creating its objects fails. Each failure has to be
// logged by name without stopping the next request, and shaders still have to translate.
TEST_F(D3D12PipelineCacheTest, MissingDxcObjectsAreLoggedEachAndLeftNull) {
  // Both the setting and the log capture have to be in place before Make, as the objects are asked
  // for and their failures logged during set-up.
  ScopedSetting dxilconv("d3d12_dxbc_disasm_dxilconv", "true");
  LogCapture log;
  (void)TakeFakeDxcClassesAsked();
  ASSERT_TRUE(Make({}, FakeD3D12Tools::kPresent));
  // The list was emptied just before Make, so these are the classes asked for by this set-up and
  // not by an earlier test.
  const std::vector<GUID> asked = TakeFakeDxcClassesAsked();
  // Three requests although the first already failed: one missing object does not cut the others
  // short. The checks below also fix their order.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(std::memcmp(&asked[0], &graphics::d3d12::kClsidDxbcConverter, sizeof(GUID)), 0);
  EXPECT_EQ(std::memcmp(&asked[1], &graphics::d3d12::kClsidDxcUtils, sizeof(GUID)), 0);
  EXPECT_EQ(std::memcmp(&asked[2], &graphics::d3d12::kClsidDxcCompiler, sizeof(GUID)), 0);
  for (const char* name : {"DxbcConverter", "DxcUtils", "DxcCompiler"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        fmt::format("Failed to create {}, converted DXIL disassembly for "
                                    "debugging will be unavailable",
                                    name)),
              1);
  }
  // Translation goes on without the DXIL part.
  Gpu([&] {
    D3D12Shader* shader = LoadPixel();
    EXPECT_TRUE(PipelineCacheTestAccess::Translate(cache(), *PixelTranslation(shader)));
  });
}

// Each row writes the clip register and reads back the vertex fields made from it. The expected
// plane field is a count and not a mask: enable bits 0b101 give 2.
TEST_F(D3D12PipelineCacheTest, VertexModificationFollowsTheClipRegisters) {
  ASSERT_TRUE(Make());
  struct Row {
    const char* name;
    std::uint32_t clip_cntl;
    std::uint32_t interpolators;
    std::uint32_t clip_planes;
    std::uint32_t clip_cull;
    std::uint32_t clip_control_bits;
  };
  // Bits 0 to 5 enable planes, bit 16 turns clipping off and bit 17 asks for culling. Culling is
  // kept just where a plane is left, so bit 17 alone gives 0, and bit 16 brings both fields to 0
  // even with all six planes enabled. The value 2 placed at bit 14 comes back as
  // clip_control_bits.
  const Row rows[] = {
      {"no planes", 0, 0x0003, 0, 0, 0},
      {"planes 0 and 2", 0b101, 0xFFFF, 2, 0, 0},
      {"cull only", 0b101 | (1u << 17), 0x00F0, 2, 1, 0},
      {"cull without planes", 1u << 17, 0x0001, 0, 0, 0},
      {"clipping disabled", 0x3F | (1u << 16) | (1u << 17), 0x0001, 0, 0, 0},
      {"all six", 0x3F, 0x0001, 6, 0, 0},
      {"clip mode bits", (2u << 14) | 0b1, 0x0001, 1, 0, 2},
  };
  Gpu([&] {
    SetDrawable();
    D3D12Shader* shader = LoadVertex();
    string::StringBuffer buffer;
    shader->AnalyzeUcode(buffer);
    // Made for the same host vertex shader type as the modifications below, so that fields which
    // do not depend on the clip register can be compared with it.
    const Modification defaults(cache().shader_translator().GetDefaultVertexShaderModification(
        0, graphics::Shader::HostVertexShaderType::kQuadDomainPatchIndexed));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // The register stays set between rows, but each row writes it whole, so nothing is carried
      // over from the one before.
      Reg(graphics::PA_CL_CLIP_CNTL, row.clip_cntl);
      const Modification modification = cache().GetCurrentVertexShaderModification(
          *shader, graphics::Shader::HostVertexShaderType::kQuadDomainPatchIndexed,
          row.interpolators);
      EXPECT_EQ(modification.vertex.interpolator_mask, row.interpolators);
      EXPECT_EQ(modification.vertex.user_clip_plane_count, row.clip_planes);
      EXPECT_EQ(modification.vertex.user_clip_plane_cull, row.clip_cull);
      EXPECT_EQ(modification.vertex.clip_control_bits, row.clip_control_bits);
      // The shader writes no point size and kills no vertex.
      EXPECT_EQ(modification.vertex.output_point_size, 0u);
      EXPECT_EQ(modification.vertex.vertex_kill_and, 0u);
      // The high half is the default's.
      EXPECT_EQ(modification.value >> 32, defaults.value >> 32);
      EXPECT_EQ(modification.vertex.dynamic_addressable_register_count,
                defaults.vertex.dynamic_addressable_register_count);
    }
  });
}

// Checks the pixel modification field by field: centroid interpolation, the parameter generated
// for points and the depth mode. The cache is made again for each row because the settings differ
// from row to row.
TEST_F(D3D12PipelineCacheTest, PixelModificationFollowsSamplesPointsAndDepth) {
  struct Row {
    const char* name;
    const char* path;
    const char* convert_float24;
    const char* round_float24;
    std::uint32_t surface_info;
    std::uint32_t context_misc;
    std::uint32_t interpolator_cntl;
    std::uint32_t point_index;
    std::uint32_t draw_initiator;
    std::uint32_t depth_info;
    std::uint32_t depth_control;
    bool kill;
    std::uint32_t centroid;
    // Bit 0 says that the parameter is generated, bits 1 to 4 hold its interpolator index and bit
    // 5 marks a point primitive. Index 3 with points is 1 + 6 + 32 = 39, and index 9 with
    // triangles is 1 + 18 = 19. The rows with index 16 have no such parameter and expect 0.
    std::uint32_t param_gen;  // bits 32-37
    // 0xFF is not a mode: it tells the check below to expect whatever the default modification
    // has.
    std::uint32_t depth_stencil_mode;
  };
  const std::uint32_t kMsaa4 = 1280 | (2u << 16);
  // The centroid rows differ in bits 2 and 3 of context_misc: 0 takes all interpolators, 1 takes
  // none and 2 follows the upper half of interpolator_cntl, where a set bit takes one out. With
  // 0x00FF in use and 0xFFF0 there, 0x000F is left. The float24 modes 2 and 3 need the conversion
  // setting, the float24 format and an enabled depth test together; without either of the last two
  // the mode falls back to 1.
  const Row rows[] = {
      {"MSAA off", "rtv", "false", "false", 1280, 0, 0, 16, 4, 0, 0, false, 0, 0, 1},
      {"MSAA, all centroid", "rtv", "false", "false", kMsaa4, 0, 0, 16, 4, 0, 0, false, 0x00FF, 0,
       1},
      {"MSAA, none centroid", "rtv", "false", "false", kMsaa4, 1 << 2, 0, 16, 4, 0, 0, false, 0,
       0, 1},
      {"MSAA, by control", "rtv", "false", "false", kMsaa4, 2 << 2, 0xFFF0u << 16, 16, 4, 0, 0,
       false, 0x000F, 0, 1},
      {"point parameter", "rtv", "false", "false", 1280, 0, 0, 3, 1, 0, 0, false, 0,
       1 | (3 << 1) | (1 << 5), 1},
      {"point parameter, triangles", "rtv", "false", "false", 1280, 0, 0, 9, 4, 0, 0, false, 0,
       1 | (9 << 1), 1},
      {"float24 truncating", "rtv", "true", "false", 1280, 0, 0, 16, 4, 1u << 16, 0b10, false, 0,
       0, 2},
      {"float24 rounding", "rtv", "true", "true", 1280, 0, 0, 16, 4, 1u << 16, 0b10, false, 0, 0,
       3},
      {"float24 without a test", "rtv", "true", "true", 1280, 0, 0, 16, 4, 1u << 16, 0, false, 0,
       0, 1},
      {"unorm24 depth", "rtv", "true", "true", 1280, 0, 0, 16, 4, 0, 0b10, false, 0, 0, 1},
      {"killing shader", "rtv", "false", "false", 1280, 0, 0, 16, 4, 0, 0b10, true, 0, 0, 0},
      {"interlock path", "rov", "true", "true", 1280, 0, 0, 16, 4, 1u << 16, 0b10, false, 0, 0,
       0xFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The settings are changed before Make, so the cache is built with them in force, and each
    // goes back to its old value at the end of the iteration.
    ScopedSetting path("render_target_path_d3d12", row.path);
    ScopedSetting convert("depth_float24_convert_in_pixel_shader", row.convert_float24);
    ScopedSetting round("depth_float24_round", row.round_float24);
    FakeD3D12DeviceCaps caps;
    // Offered for all rows, so that the path setting decides between the two paths. Without it the
    // device could not take the "rov" row.
    caps.rasterizer_ordered_views = true;
    ASSERT_TRUE(Make(caps));
    Gpu([&] {
      SetDrawable();
      Reg(graphics::RB_SURFACE_INFO, row.surface_info);
      Reg(graphics::SQ_CONTEXT_MISC, row.context_misc);
      Reg(graphics::SQ_INTERPOLATOR_CNTL, row.interpolator_cntl);
      Reg(graphics::VGT_DRAW_INITIATOR, row.draw_initiator);
      Reg(graphics::RB_DEPTH_INFO, row.depth_info);
      D3D12Shader* shader = LoadPixel({.kill = row.kill});
      string::StringBuffer buffer;
      shader->AnalyzeUcode(buffer);
      // Guards the row itself: if the program did not kill pixels, the mode expected for it would
      // prove nothing.
      ASSERT_EQ(shader->kills_pixels(), row.kill);
      const Modification defaults(cache().shader_translator().GetDefaultPixelShaderModification(0));
      const Modification modification = cache().GetCurrentPixelShaderModification(
          *shader, 0x00FF, row.point_index, row.depth_control);
      EXPECT_EQ(modification.pixel.interpolator_mask, 0x00FFu);
      EXPECT_EQ(modification.pixel.interpolators_centroid, row.centroid);
      // Reads the parameter bits out of the raw value, which also fixes their position in it and
      // not just their meaning.
      EXPECT_EQ((modification.value >> 32) & 0x3F, row.param_gen);
      EXPECT_EQ(modification.pixel.dynamic_addressable_register_count,
                defaults.pixel.dynamic_addressable_register_count);
      const std::uint32_t expected_mode =
          row.depth_stencil_mode == 0xFF ? std::uint32_t(defaults.pixel.depth_stencil_mode)
                                         : row.depth_stencil_mode;
      EXPECT_EQ(modification.pixel.depth_stencil_mode, expected_mode);
    });
  }
}

// Mode 1 lets the depth test run before the shader, and mode 0 holds it back. Anything that can
// drop a sample or change its depth after the shader has started must give 0, or depth could be
// written for a pixel that is then discarded.
TEST_F(D3D12PipelineCacheTest, EarlyDepthOnlyWhereTheShaderCannotDiscardOrReplaceDepth) {
  struct Row {
    const char* name;
    ProgramOptions options;
    std::uint32_t color_control;
    std::uint32_t mode;
  };
  // Bit 3 of color_control enables the alpha test and its low three bits are the comparison.
  // Comparison 3 can reject a pixel and gives mode 0, while 7 passes each one, so the enabled test
  // alone does not cost the early mode. Bit 4 is alpha to coverage.
  const Row rows[] = {
      {"plain", {}, 0, 1},
      {"killing", {.kill = true}, 0, 0},
      {"depth-writing", {.write_depth = true}, 0, 0},
      {"alpha test that can fail", {}, (1u << 3) | 3, 0},
      {"alpha test always", {}, (1u << 3) | 7, 1},
      {"alpha to coverage", {}, 1u << 4, 0},
  };
  ASSERT_TRUE(Make());
  Gpu([&] {
    SetDrawable();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Reg(graphics::RB_COLORCONTROL, row.color_control);
      D3D12Shader* shader = LoadPixel(row.options);
      string::StringBuffer buffer;
      shader->AnalyzeUcode(buffer);
      ASSERT_EQ(shader->writes_depth(), row.options.write_depth);
      // The depth control is the same for all rows and has the depth test on, so a mode of 0 can
      // only come from the shader or from color_control.
      const Modification modification =
          cache().GetCurrentPixelShaderModification(*shader, 0x1, 16, 0b110);
      EXPECT_EQ(modification.pixel.depth_stencil_mode, row.mode);
    }
  });
}

// Adds a short call for tests that vary just the shaders, the bound targets or the colour mask.
// The primitive, the depth control and the target formats stay fixed.
class D3D12ConfigurePipelineTest : public D3D12PipelineCacheTest {
 protected:
  // In bound, bit 0 is the depth target and bit 1 the first colour target, so the default 0b10
  // binds colour alone. The default mask 0xF writes all four of its components.
  bool Configure(Translation* vertex, Translation* pixel, void** handle,
                 ID3D12RootSignature** root_signature, std::uint32_t bound = 0b10,
                 std::uint32_t color_mask = 0xF) {
    const std::uint32_t formats[5] = {};
    return cache().ConfigurePipeline(vertex, pixel, TriangleListResult(), 0, color_mask, bound,
                                     formats, handle, root_signature);
  }
};

// Follows three counters through four calls: descriptions hashed, pipelines stored and pipelines
// created on the device. The latest description is compared directly, and a hash is needed only
// when it differs.
TEST_F(D3D12ConfigurePipelineTest, AnEqualDescriptionCostsNoHash) {
  ASSERT_TRUE(Make());
  // The render-target cache makes its own built-in pipelines at set-up.
  const std::uint32_t built_in = device_->uses("CreateGraphicsPipelineState");
  Gpu([&] {
    SetDrawable();
    Translation* vertex = VertexTranslation(LoadVertex());
    Translation* pixel = PixelTranslation(LoadPixel());
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    ASSERT_TRUE(Configure(vertex, pixel, &handle, &root_signature));
    EXPECT_TRUE(vertex->is_valid());
    EXPECT_TRUE(pixel->is_valid());
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(root_signature, nullptr);
    ASSERT_NE(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
    // Both pointers are brought to the ID3D12PipelineState address before they are compared as
    // void. The fake object may begin at another address than that interface, and a direct cast to
    // void would then compare unequal.
    EXPECT_EQ(static_cast<void*>(PipelineCache::GetPipelineStateByHandle(handle)),
              static_cast<void*>(static_cast<ID3D12PipelineState*>(LastFakePipeline())));
    EXPECT_EQ(cache().description_hash_count(), 1u);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState") - built_in, 1u);

    void* again = nullptr;
    ID3D12RootSignature* again_signature = nullptr;
    ASSERT_TRUE(Configure(vertex, pixel, &again, &again_signature));
    EXPECT_EQ(again, handle);
    EXPECT_EQ(again_signature, root_signature);
    // Still 1: the description equals the latest one, so the handle is returned without hashing.
    EXPECT_EQ(cache().description_hash_count(), 1u);

    // Another state is hashed and made; going back finds the first by hash.
    void* masked = nullptr;
    ASSERT_TRUE(Configure(vertex, pixel, &masked, &again_signature, 0b10, 0x1));
    EXPECT_NE(masked, handle);
    EXPECT_EQ(cache().description_hash_count(), 2u);
    ASSERT_TRUE(Configure(vertex, pixel, &again, &again_signature));
    EXPECT_EQ(again, handle);
    // Returning to the first state is hashed again, because the masked state is now the latest.
    // The hash finds the stored pipeline, so this third hash adds neither a pipeline nor a device
    // call.
    EXPECT_EQ(cache().description_hash_count(), 3u);
    EXPECT_EQ(cache().pipeline_count(), 2u);
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState") - built_in, 2u);
  });
}

// Looks one step earlier than the hash, at whether a description is built at all. Equal inputs
// must skip that step, and a change to any input in the table must bring it back, or a draw could
// get the pipeline of an earlier state.
TEST_F(D3D12ConfigurePipelineTest, EqualInputsReuseThePipelineAndEveryInputIsSeen) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    SetDrawable();
    // Written straight into the register file, as a guest's packets would
    // not announce them.
    graphics::RegisterFile& regs = *backend_->system().register_file();
    Translation* vertex = VertexTranslation(LoadVertex());
    Translation* pixel = PixelTranslation(LoadPixel());
    struct Call {
      Translation* pixel;
      std::uint32_t depth_control;
      std::uint32_t color_mask;
      std::uint32_t bound;
      std::uint32_t color_format;
      graphics::xenos::PrimitiveType host_type;
    };
    const Call base_call = {pixel, 0, 0xF, 0b10, 0,
                            graphics::xenos::PrimitiveType::kTriangleList};
    // Turns a Call into the arguments of ConfigurePipeline. Index 0 of the formats is the depth
    // target and index 1 the first colour target, the one bound by 0b10.
    auto configure = [&](const Call& call, void** handle) {
      graphics::PrimitiveProcessor::ProcessingResult result = TriangleListResult();
      result.host_primitive_type = call.host_type;
      const std::uint32_t call_formats[5] = {0, call.color_format};
      ID3D12RootSignature* root_signature = nullptr;
      const bool ok = cache().ConfigurePipeline(vertex, call.pixel, result, call.depth_control,
                                                call.color_mask, call.bound, call_formats, handle,
                                                &root_signature);
      EXPECT_NE(root_signature, nullptr);
      return ok;
    };
    void* base = nullptr;
    ASSERT_TRUE(configure(base_call, &base));
    // Taken after the first call, so that an unchanged count proves that the second one built no
    // description.
    const std::uint64_t described = cache().state_description_count();
    void* again = nullptr;
    ASSERT_TRUE(configure(base_call, &again));
    EXPECT_EQ(again, base);
    EXPECT_EQ(cache().state_description_count(), described);

    struct Row {
      const char* name;
      std::uint32_t reg;  // 0: none
      std::uint32_t value;
      Call call;
      // Whether the change gives another description.
      bool other_pipeline;
    };
    Call masked = base_call;
    masked.color_mask = 0x1;
    Call depth_bound = base_call;
    // Binds the depth target as well and enables the depth test with it, so this row changes two
    // inputs at once.
    depth_bound.bound = 0b11;
    depth_bound.depth_control = 0b110 | (1u << 4);
    Call no_pixel = base_call;
    no_pixel.pixel = nullptr;
    Call other_format = base_call;
    other_format.color_format = 3;
    Call lines = base_call;
    lines.host_type = graphics::xenos::PrimitiveType::kLineList;
    // The rows marked unused change a register that is watched but has no effect in this state,
    // such as the polygon offset while offsetting is off. They cost a description, which comes out
    // equal to the old one and leads back to the same pipeline.
    const Row rows[] = {
        {"blend control", graphics::RB_BLENDCONTROL0, 0x00010001 | (4u << 8), base_call, true},
        {"cull mode", graphics::PA_SU_SC_MODE_CNTL, 0b10, base_call, true},
        {"depth clip", graphics::PA_CL_CLIP_CNTL, 1u << 16, base_call, true},
        {"sample count", graphics::RB_SURFACE_INFO, 1280 | (2u << 16), base_call, true},
        {"guest primitive", graphics::VGT_DRAW_INITIATOR, 2, base_call, true},
        {"polygon offset (unused)", graphics::PA_SU_POLY_OFFSET_FRONT_OFFSET, 0x3F800000,
         base_call, false},
        {"stencil reference (unused)", graphics::RB_STENCILREFMASK, 0xFF00, base_call, false},
        {"depth format (unused)", graphics::RB_DEPTH_INFO, 1u << 16, base_call, false},
        {"colour mask", 0, 0, masked, true},
        {"depth bound", 0, 0, depth_bound, true},
        {"no pixel shader", 0, 0, no_pixel, true},
        {"target format", 0, 0, other_format, true},
        {"host primitive", 0, 0, lines, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::uint32_t old_value = 0;
      if (row.reg) {
        // The old value is kept because the rows share one register file, and the base state has
        // to be back before the next row starts.
        old_value = regs[row.reg];
        regs[row.reg] = row.value;
      }
      const std::uint64_t before = cache().state_description_count();
      void* changed = nullptr;
      ASSERT_TRUE(configure(row.call, &changed));
      // Exactly one more: the change was noticed, whether or not it leads to another pipeline.
      EXPECT_EQ(cache().state_description_count(), before + 1);
      EXPECT_EQ(changed != base, row.other_pipeline);
      // The same inputs again: no description.
      void* repeated = nullptr;
      ASSERT_TRUE(configure(row.call, &repeated));
      EXPECT_EQ(repeated, changed);
      EXPECT_EQ(cache().state_description_count(), before + 1);
      // Has to come before the base call below, which would otherwise still see the changed
      // register.
      if (row.reg) regs[row.reg] = old_value;
      void* back = nullptr;
      ASSERT_TRUE(configure(base_call, &back));
      EXPECT_EQ(back, base);
      // Going back costs a second description, as just the latest inputs are remembered. The
      // pipeline itself is the stored one.
      EXPECT_EQ(cache().state_description_count(), before + 2);
    }

    // The tessellation wireframe setting is read too.
    {
      ScopedSetting wireframe("d3d12_tessellation_wireframe", "true");
      const std::uint64_t before = cache().state_description_count();
      void* handle = nullptr;
      ASSERT_TRUE(configure(base_call, &handle));
      // The base call draws a plain triangle list, so the wireframe setting changes nothing in its
      // pipeline. It is still an input, and the count goes up by one.
      EXPECT_EQ(handle, base);
      EXPECT_EQ(cache().state_description_count(), before + 1);
    }
  });
}

// Breaks one of the two shaders at a time. The first use logs the failure and marks the
// translation, and later uses fail quietly, so a bad shader does not fill the log on each draw.
TEST_F(D3D12ConfigurePipelineTest, AFailedTranslationIsLoggedOnceThenIgnored) {
  struct Row {
    const char* name;
    bool vertex_broken;
    const char* line;
  };
  const Row rows[] = {
      {"vertex", true, "Failed to translate the vertex shader!"},
      {"pixel", false, "Failed to translate the pixel shader!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new cache for each row, so that the failed shader of the first row and its mark do not
    // reach the second.
    ASSERT_TRUE(Make());
    Gpu([&] {
      SetDrawable();
      D3D12Shader* vertex_shader = LoadVertex({.broken = row.vertex_broken});
      D3D12Shader* pixel_shader = LoadPixel({.broken = !row.vertex_broken});
      D3D12Shader* broken = row.vertex_broken ? vertex_shader : pixel_shader;
      Translation* vertex = VertexTranslation(vertex_shader);
      Translation* pixel = PixelTranslation(pixel_shader);
      LogCapture log;
      void* handle = nullptr;
      ID3D12RootSignature* root_signature = nullptr;
      EXPECT_FALSE(Configure(vertex, pixel, &handle, &root_signature));
      EXPECT_EQ(log.Count(spdlog::level::err,
                          fmt::format("Shader {:016X} translation failed; marking as ignored",
                                      broken->ucode_data_hash())),
                1);
      // A second line, without the hash, that says which of the two stages stopped the pipeline.
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      Translation* failed = row.vertex_broken ? vertex : pixel;
      // Translated but not valid is the lasting mark of a failure. A translation not yet tried has
      // is_translated false, and that difference keeps the second call from trying again.
      EXPECT_TRUE(failed->is_translated());
      EXPECT_FALSE(failed->is_valid());
      // Cleared so that the count below covers the second call alone.
      log.Clear();
      EXPECT_FALSE(Configure(vertex, pixel, &handle, &root_signature));
      EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);
      // The failure comes before a pipeline is stored, so no entry is left behind for shaders that
      // cannot be used.
      EXPECT_EQ(cache().pipeline_count(), 0u);
    });
  }
}

// A pipeline that the device refused keeps its entry with a null state. Later draws find that
// entry and get the null state again without another attempt at creation.
TEST_F(D3D12ConfigurePipelineTest, AFailedCreationStaysNullAndIsNotRetried) {
  ASSERT_TRUE(Make());
  const std::uint32_t built_in = device_->uses("CreateGraphicsPipelineState");
  // Calls are counted from the device's start, and set-up has already used built_in of them. If
  // set-up made 12, the 13th fails, which is the first one made by this test.
  device_->FailCall("CreateGraphicsPipelineState", built_in + 1, E_OUTOFMEMORY);
  Gpu([&] {
    SetDrawable();
    D3D12Shader* vertex_shader = LoadVertex();
    D3D12Shader* pixel_shader = LoadPixel();
    Translation* vertex = VertexTranslation(vertex_shader);
    Translation* pixel = PixelTranslation(pixel_shader);
    LogCapture log;
    void* handle = nullptr;
    ID3D12RootSignature* root_signature = nullptr;
    // The call succeeds although creation failed, so callers must check the state behind the
    // handle and not just the result.
    ASSERT_TRUE(Configure(vertex, pixel, &handle, &root_signature));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(PipelineCache::GetPipelineStateByHandle(handle), nullptr);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        fmt::format("Failed to create graphics pipeline with VS {:016X}, PS "
                                    "{:016X}",
                                    vertex_shader->ucode_data_hash(),
                                    pixel_shader->ucode_data_hash())),
              1);
    // Another state in between, so that the failed one is found by hash.
    void* other = nullptr;
    ASSERT_TRUE(Configure(vertex, pixel, &other, &root_signature, 0b10, 0x3));
    // The failure was set for a single call, so this pipeline is made normally.
    EXPECT_NE(PipelineCache::GetPipelineStateByHandle(other), nullptr);
    void* again = nullptr;
    ASSERT_TRUE(Configure(vertex, pixel, &again, &root_signature));
    EXPECT_EQ(again, handle);
    EXPECT_EQ(PipelineCache::GetPipelineStateByHandle(again), nullptr);
    // Two calls for three lookups: the refused one and the one for mask 0x3. A retry for the first
    // state would make it 3.
    EXPECT_EQ(device_->uses("CreateGraphicsPipelineState") - built_in, 2u);
  });
}

}  // namespace
}  // namespace qel::test
