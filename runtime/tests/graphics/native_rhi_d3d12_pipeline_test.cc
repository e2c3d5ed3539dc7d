// The Direct3D 12 native device's binding layouts, shaders (the compiler
// and the bytecode cache) and pipelines, on vkd3d with assembled DXBC.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "native_rhi_d3d12_fixture.h"
#include "qel/core/process.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace qel::test {
namespace {

namespace d3d12 = graphics::d3d12;
namespace internal = graphics::d3d12::internal;
namespace layer = ui::d3d12::layer;

// Copies the words in the host's byte order, four bytes each, so 3 words give 12 bytes.
std::vector<std::uint8_t> Bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

const std::vector<std::uint8_t>& VertexShaderBytes() {
  static const std::vector<std::uint8_t> bytes =
      Bytes(BuildDxbcContainer(FullscreenTriangleVertexShader()));
  return bytes;
}

const std::vector<std::uint8_t>& PixelShaderBytes() {
  static const std::vector<std::uint8_t> bytes = Bytes(BuildDxbcContainer(TexturedPixelShader()));
  return bytes;
}

// A stand-in HLSL compiler: "compiles" vs_5_0 to the assembled full-screen
// triangle and ps_5_0 to the assembled textured pixel shader, and records
// what it was asked.
struct CompileCall {
  // The texts are copied because the compiler receives plain pointers, which need not stay valid
  // after its call returns.
  std::string source;
  std::string source_name;
  std::vector<std::pair<std::string, std::string>> defines;
  std::string entry_point;
  std::string target;
};
// Global because the compiler is installed as a plain function pointer and has no object to record
// into. The shader fixture's SetUp empties it, so a test counts its own calls from zero.
std::vector<CompileCall> compile_calls;

// Records the request first, then answers by target alone: the source text does not affect which
// shader comes back, except that the text "corrupt" damages the result.
HRESULT WINAPI AssemblingCompiler(const void* source, SIZE_T source_size, const char* source_name,
                                  const D3D_SHADER_MACRO* defines, ID3DInclude* /*include*/,
                                  const char* entry_point, const char* target, UINT /*flags1*/,
                                  UINT /*flags2*/, ID3DBlob** code, ID3DBlob** errors) {
  CompileCall& call = compile_calls.emplace_back();
  call.source.assign(static_cast<const char*>(source), source_size);
  call.source_name = source_name ? source_name : "(null)";
  // The list ends at the entry whose Name is null, and the list pointer itself may be null. A null
  // Definition is recorded as "(null)" so that tests can tell it from an empty value.
  for (const D3D_SHADER_MACRO* define = defines; define && define->Name; ++define) {
    call.defines.emplace_back(define->Name, define->Definition ? define->Definition : "(null)");
  }
  call.entry_point = entry_point;
  call.target = target;
  if (errors) *errors = nullptr;
  // A target other than vs_5_0 gets the pixel shader, so a wrong target string shows up in the
  // recorded call and not as a compile error.
  const std::vector<std::uint8_t>& bytes =
      std::string_view(target) == "vs_5_0" ? VertexShaderBytes() : PixelShaderBytes();
  if (FAILED(layer::D3DCreateBlob(bytes.size(), code))) return E_OUTOFMEMORY;
  std::memcpy((*code)->GetBufferPointer(), bytes.data(), bytes.size());
  // A compiler gone wrong: its container's checksum does not hold.
  if (call.source == "corrupt") static_cast<std::uint8_t*>((*code)->GetBufferPointer())[40] ^= 1;
  return S_OK;
}

// The cache file name: two FNV-1a lanes over the given bytes.
std::string CacheFileName(std::string_view bytes) {
  // The lanes differ only in their starting values; both take the same bytes and the same
  // multiplier, with products wrapping at 64 bits. This repeats the device's naming independently,
  // so a change to the key or to the hash there makes the file lookups in these tests fail.
  std::uint64_t first = 0x5A13D84ECE320FB4ull;
  std::uint64_t second = 0xE7E65698F719B945ull;
  for (char c : bytes) {
    // The cast keeps a byte of 0x80 or above from being sign-extended into the upper bits of the
    // lane.
    first = (first ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
    second = (second ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
  }
  char name[48];
  // Each lane is padded to 16 hex digits, so the name is 32 + 5 = 37 characters, which fits the
  // 48-byte buffer with its terminator.
  std::snprintf(name, sizeof(name), "%016llx%016llx.dxbc", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second));
  return name;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  const std::string text = TempDir::ReadFile(path);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Counts the direct entries of a folder, subfolders included, without descending into them. A
// folder that cannot be opened counts as 0, because the error code form of the iterator does not
// throw.
std::size_t FileCount(const std::filesystem::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

class NativeRhiD3D12ShaderTest : public NativeRhiD3D12Test {
 protected:
  void SetUp() override {
    NativeRhiD3D12Test::SetUp();
    compile_calls.clear();
    layer::SetShaderCompiler(&AssemblingCompiler);
  }
  void TearDown() override {
    // The compiler and the cache folder are set through free functions, not on the device, so they
    // would carry over into the next test if they were not reset here.
    layer::SetShaderCompiler(nullptr);
    graphics::nrhi::SetShaderBytecodeCacheDirectory(nullptr);
    NativeRhiD3D12Test::TearDown();
  }

  // Has to run before the CreateShader calls that are meant to see the cache.
  void UseCache() { graphics::nrhi::SetShaderBytecodeCacheDirectory(cache_.path().c_str()); }

  TempDir cache_;
};

// The description stores the pointers it is given, so the texts must outlive it; string literals
// do. A null name is allowed and has its own tests.
nrhi::ShaderDesc VertexDesc(const char* name = "vs", const char* source = "float4 main();") {
  nrhi::ShaderDesc desc;
  desc.stage = nrhi::ShaderDesc::kStageVertex;
  desc.name = name;
  desc.hlsl_source = source;
  desc.entry_point = "main";
  return desc;
}

TEST_F(NativeRhiD3D12ShaderTest, TheDefaultCompilerFailsWithItsReason) {
  // Undoes the fixture's choice: null selects the default compiler, which reports that it is not
  // available here.
  layer::SetShaderCompiler(nullptr);
  LogCapture log;
  EXPECT_EQ(device_->CreateShader(VertexDesc()), nullptr);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "nrhi-d3d12: shader compile failed (vs main): HLSL compiler not available "
                      "on this host"),
            1);
  // Without a name the message shows "?" in its place. The first failure was logged as "(vs
  // main)", so the count below matches this second one alone.
  nrhi::ShaderDesc unnamed = VertexDesc(nullptr);
  EXPECT_EQ(device_->CreateShader(unnamed), nullptr);
  EXPECT_EQ(log.Count("nrhi-d3d12: shader compile failed (? main): "), 1);
}

TEST_F(NativeRhiD3D12ShaderTest, TheCompilerIsAskedForTheDescriptionsShader) {
  // Nine definitions before the terminator, one more than gets through, with a null value at index
  // 2 to see how it is handed on.
  const nrhi::ShaderDefine defines[] = {{"D0", "0"}, {"D1", "1"}, {"D2", nullptr},
                                        {"D3", "3"}, {"D4", "4"}, {"D5", "5"},
                                        {"D6", "6"}, {"D7", "7"}, {"D8", "8"},
                                        {nullptr, nullptr}};
  nrhi::ShaderDesc desc = VertexDesc(nullptr, "float4 main() : SV_Target;");
  desc.stage = nrhi::ShaderDesc::kStagePixel;
  desc.entry_point = "ps_entry";
  desc.defines = defines;
  LogCapture log;
  nrhi::Shader* shader = device_->CreateShader(desc);
  ASSERT_NE(shader, nullptr);
  ASSERT_EQ(compile_calls.size(), 1u);
  const CompileCall& call = compile_calls[0];
  EXPECT_EQ(call.source, "float4 main() : SV_Target;");
  // The description has no name, so the compiler is given this fixed one, while the log line below
  // shows "?".
  EXPECT_EQ(call.source_name, "nrhi_shader");
  EXPECT_EQ(call.entry_point, "ps_entry");
  EXPECT_EQ(call.target, "ps_5_0");
  // Only the first eight definitions reach the compiler.
  ASSERT_EQ(call.defines.size(), 8u);
  // D7 at index 7 is the last one through; D8 is dropped without making the call fail.
  EXPECT_EQ(call.defines[7].first, "D7");
  // A definition without a value reaches the compiler as a null pointer; the recorder turned it
  // into this text.
  EXPECT_EQ(call.defines[2].second, "(null)");
  // No cache folder: no suffix.
  ASSERT_EQ(log.Count(spdlog::level::info, "nrhi-d3d12: compiled ? ps_entry in "), 1);
  for (const CapturedLine& line : log.lines()) {
    if (line.message.find("nrhi-d3d12: compiled") == std::string::npos) continue;
    // The line must end right after the time. With a cache folder it would go on with " (cached to
    // disk)" and its last three characters would be "sk)".
    EXPECT_EQ(line.message.substr(line.message.size() - 3), " ms") << line.message;
  }
  device_->DestroyShader(shader);
  device_->DestroyShader(nullptr);
}

TEST_F(NativeRhiD3D12ShaderTest, WithoutACacheFolderNothingIsReadOrWritten) {
  // A stale file in the working folder must not be found.
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working folder becomes the empty test folder, so a file written under a relative name
  // would show up in the count below.
  std::filesystem::current_path(cache_.path());
  nrhi::Shader* first = device_->CreateShader(VertexDesc());
  nrhi::Shader* second = device_->CreateShader(VertexDesc());
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // whole process in the test's folder.
  std::filesystem::current_path(previous);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two equal descriptions compile twice: without a folder, the first result is not reused from
  // memory either.
  EXPECT_EQ(compile_calls.size(), 2u);
  EXPECT_EQ(FileCount(cache_.path()), 0u);
  device_->DestroyShader(first);
  device_->DestroyShader(second);
}

TEST_F(NativeRhiD3D12ShaderTest, CacheFilesAreNamedByTheKeyBytes) {
  UseCache();
  const nrhi::ShaderDefine defines[] = {{"A", "1"}, {"B", nullptr}, {nullptr, nullptr}};
  nrhi::ShaderDesc desc = VertexDesc("first name", "float4 main();");
  desc.defines = defines;
  LogCapture log;
  nrhi::Shader* shader = device_->CreateShader(desc);
  ASSERT_NE(shader, nullptr);
  ASSERT_EQ(compile_calls.size(), 1u);
  // The key is target, entry point, each definition's name and value, then the source, each closed
  // by a zero byte: 7 + 5 + 4 + 3 + 15 = 34. The null value of B adds only its zero byte. The
  // length is passed because the text contains zeros, and the literal is split before "1" because
  // \0 followed by 1 would be read as a single octal escape.
  const std::string key("vs_5_0\0main\0A\0" "1\0B\0\0float4 main();\0", 34);
  const std::filesystem::path file = cache_ / CacheFileName(key);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  // The file holds the bytecode alone, with no header of the cache's own.
  EXPECT_EQ(ReadBytes(file), VertexShaderBytes());
  EXPECT_EQ(FileCount(cache_.path()), 1u);  // no temporary file left
  EXPECT_EQ(log.Count(spdlog::level::info, "nrhi-d3d12: compiled first name main in "), 1);
  EXPECT_EQ(log.Count(" ms (cached to disk)"), 1);

  // The name is not part of the key: a cache hit, no compile, no line.
  log.Clear();
  desc.name = "second name";
  nrhi::Shader* hit = device_->CreateShader(desc);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(compile_calls.size(), 1u);
  EXPECT_EQ(log.Count("nrhi-d3d12:"), 0);

  // The entry point, a definition's value and one character of source each
  // make their own file.
  const nrhi::ShaderDefine other_value[] = {{"A", "2"}, {"B", nullptr}, {nullptr, nullptr}};
  // Each variant starts from the same description and changes one thing, so a shared file name
  // would point to the part that is absent from the key.
  nrhi::ShaderDesc entry = desc;
  entry.entry_point = "main2";
  nrhi::ShaderDesc value = desc;
  value.defines = other_value;
  nrhi::ShaderDesc source = desc;
  // The only difference is the trailing space.
  source.hlsl_source = "float4 main(); ";
  std::vector<nrhi::Shader*> shaders = {shader, hit};
  for (const nrhi::ShaderDesc* other : {&entry, &value, &source}) {
    shaders.push_back(device_->CreateShader(*other));
    EXPECT_NE(shaders.back(), nullptr);
  }
  // One compile for the first shader, none for the hit and three for the variants make 4, with one
  // file for each compile.
  EXPECT_EQ(compile_calls.size(), 4u);
  EXPECT_EQ(FileCount(cache_.path()), 4u);
  for (nrhi::Shader* made : shaders) device_->DestroyShader(made);
}

TEST_F(NativeRhiD3D12ShaderTest, AnAssembledBlobInTheCacheIsUsedWithoutCompiling) {
  UseCache();
  // With no definitions the source directly follows the entry point: 7 + 5 + 15 = 27 bytes.
  const std::string key("vs_5_0\0main\0float4 main();\0", 27);
  const std::vector<std::uint8_t>& bytes = VertexShaderBytes();
  // Planted before the device is asked, under the name it is expected to look up. An empty call
  // list afterwards shows that the file was read and accepted.
  cache_.WriteFile(CacheFileName(key),
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  LogCapture log;
  nrhi::Shader* shader = device_->CreateShader(VertexDesc());
  ASSERT_NE(shader, nullptr);
  EXPECT_TRUE(compile_calls.empty());
  EXPECT_EQ(log.Count("nrhi-d3d12:"), 0);
  device_->DestroyShader(shader);
}

TEST_F(NativeRhiD3D12ShaderTest, UnusableCacheFilesAreReplacedAfterACompile) {
  UseCache();
  const std::string key("vs_5_0\0main\0float4 main();\0", 27);
  const std::filesystem::path file = cache_ / CacheFileName(key);
  const std::vector<std::uint8_t>& good = VertexShaderBytes();
  // The right length and contents apart from the four signature bytes.
  std::vector<std::uint8_t> foreign = good;
  std::memcpy(foreign.data(), "DXBD", 4);
  std::vector<std::uint8_t> bad_checksum = good;
  // A flipped bit in the last byte leaves the signature and the size as they were, so only the
  // checksum can tell.
  bad_checksum[bad_checksum.size() - 1] ^= 0x40;
  std::vector<std::uint8_t> wrong_size = good;
  // One extra byte makes the file longer than the size recorded inside the container, while the
  // container itself is intact.
  wrong_size.push_back(0);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> contents;
  };
  const Case cases[] = {
      {"7 bytes", {'D', 'X', 'B', 'C', 1, 2, 3}},
      {"foreign", foreign},
      {"bad checksum", bad_checksum},
      {"size field differs", wrong_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the expected count is 1 every time and not a running total.
    compile_calls.clear();
    // Overwrites the same file each time, including the good one that the previous case left
    // behind.
    cache_.WriteFile(file.filename().string(),
                     std::string_view(reinterpret_cast<const char*>(c.contents.data()),
                                      c.contents.size()));
    nrhi::Shader* shader = device_->CreateShader(VertexDesc());
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(compile_calls.size(), 1u);
    // The compiled bytes replace the unusable file under the same name, so the next request would
    // be a hit.
    EXPECT_EQ(ReadBytes(file), good);
    EXPECT_EQ(FileCount(cache_.path()), 1u);
    device_->DestroyShader(shader);
  }
}

TEST_F(NativeRhiD3D12ShaderTest, CacheFilesAreWrittenThroughATemporaryOfThisProcess) {
  UseCache();
  const std::string key("vs_5_0\0main\0float4 main();\0", 27);
  const std::filesystem::path file = cache_ / CacheFileName(key);
  // The temporary name taken by a folder: the write fails, silently, and
  // the final name never holds a partial file.
  std::filesystem::path temporary = file;
  // The temporary is the final name with ".tmp" and the process id added, so two processes that
  // fill one cache do not write to the same temporary.
  temporary += ".tmp" + std::to_string(platform::GetCurrentProcessId());
  std::filesystem::create_directories(temporary);
  LogCapture log;
  nrhi::Shader* shader = device_->CreateShader(VertexDesc());
  // A failed cache write does not cost the caller its shader; the compiled bytes are used all the
  // same.
  ASSERT_NE(shader, nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(temporary));
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12:"), 0);
  device_->DestroyShader(shader);
}

// ---------------------------------------------------------------------------
// Binding layouts.

using NativeRhiD3D12LayoutTest = NativeRhiD3D12Test;

// Each of the four parameter kinds comes up three times and each visibility four times, so a
// mix-up between neighbouring parameters shows in the loop at the end.
TEST_F(NativeRhiD3D12LayoutTest, TwelveParametersAndFourSamplersMakeARootSignature) {
  nrhi::BindingLayoutDesc desc;
  desc.param_count = 12;
  for (std::uint32_t i = 0; i < 12; ++i) {
    nrhi::BindingParamDesc& param = desc.params[i];
    param.kind = i % 4;
    param.shader_register = i;
    param.count = param.kind == nrhi::BindingParamDesc::kKindConstants ? 2 : 1;
    param.visibility = i % 3;
  }
  desc.sampler_count = 4;
  for (std::uint32_t i = 0; i < 4; ++i) {
    desc.samplers[i].shader_register = i;
    desc.samplers[i].filter = i % 3;
    desc.samplers[i].address_mode = i % 2;
    // Only sampler 2 has filter 2, the anisotropic one, and so asks for 4; the other three pass 1.
    desc.samplers[i].max_anisotropy = i % 3 == 2 ? 4 : 1;
  }
  nrhi::BindingLayout* layout = device_->CreateBindingLayout(desc);
  ASSERT_NE(layout, nullptr);
  internal::NativeRhiRootParameter parameters[12];
  ASSERT_EQ(internal::GetNativeRhiRootParameters(layout, parameters), 12u);
  for (std::uint32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parameters[i].kind, i % 4);
    EXPECT_EQ(parameters[i].shader_register, i);
    // The three constant parameters take 3 * 2 = 6 values, well inside the room of 32, so none of
    // them moves into a buffer.
    EXPECT_FALSE(parameters[i].constants_in_buffer);
  }
}

TEST_F(NativeRhiD3D12LayoutTest, AnisotropicSamplersTakeOneToSixteen) {
  // 0 and 64 would be refused by the driver (the validation layer says so).
  for (std::uint32_t anisotropy : {0u, 1u, 16u, 64u}) {
    SCOPED_TRACE(anisotropy);
    nrhi::BindingLayoutDesc desc;
    desc.samplers[0].filter = nrhi::StaticSamplerDesc::kFilterAnisotropic;
    desc.samplers[0].max_anisotropy = anisotropy;
    desc.sampler_count = 1;
    EXPECT_NE(device_->CreateBindingLayout(desc), nullptr);
  }
}

// When the root constants exceed the room, parameters turn into constant buffers from the first
// one on, until those left fit. Position decides, not size: in the third case a single value moves
// while two blocks of 16 stay.
TEST_F(NativeRhiD3D12LayoutTest, RootConstantsPastThePushConstantRoomBecomeBuffers) {
  // lavapipe: 128 bytes of push constants, 32 values.
  ASSERT_EQ(layer::GetRootConstantRoom(d3d12_device_), 32u);
  struct Case {
    const char* name;
    std::uint32_t counts[3];
    bool in_buffer[3];
  };
  // Traced against 32: 52 - 20 leaves 32, which fits exactly; 33 - 1 also leaves 32; 80 - 40
  // leaves 40, still too many, so the second moves as well.
  const Case cases[] = {
      {"20 + 32 = 52: the first moves", {20, 32, 0}, {true, false, false}},
      {"32 in all stay", {16, 16, 0}, {false, false, false}},
      {"33: the first moves", {1, 16, 16}, {true, false, false}},
      {"40 + 40: both", {40, 40, 0}, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nrhi::BindingLayoutDesc desc;
    for (std::uint32_t i = 0; i < 3; ++i) {
      // A count of zero ends a case's list, so cases with two parameters set param_count to 2.
      if (!c.counts[i]) break;
      desc.params[i].kind = nrhi::BindingParamDesc::kKindConstants;
      desc.params[i].shader_register = i;
      desc.params[i].count = c.counts[i];
      desc.param_count = i + 1;
    }
    nrhi::BindingLayout* layout = device_->CreateBindingLayout(desc);
    ASSERT_NE(layout, nullptr);
    internal::NativeRhiRootParameter parameters[12];
    const std::uint32_t count = internal::GetNativeRhiRootParameters(layout, parameters);
    ASSERT_EQ(count, desc.param_count);
    for (std::uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(parameters[i].constants_in_buffer, c.in_buffer[i]);
      // A moved parameter changes its kind but keeps its index, register and count, so callers can
      // go on addressing it as described.
      EXPECT_EQ(parameters[i].kind, c.in_buffer[i] ? nrhi::BindingParamDesc::kKindConstantBuffer
                                                   : nrhi::BindingParamDesc::kKindConstants);
      EXPECT_EQ(parameters[i].shader_register, i);
      EXPECT_EQ(parameters[i].count, c.counts[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// Pipelines.

class NativeRhiD3D12PipelineTest : public NativeRhiD3D12ShaderTest {
 protected:
  void SetUp() override {
    NativeRhiD3D12ShaderTest::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function; without this check
    // the code below would use a null device_.
    if (HasFatalFailure()) return;
    // The textured pixel shader's bindings: cb0 (here 52 root constants, of
    // which the first 20 move into a buffer at b0), t0 and s0.
    nrhi::BindingLayoutDesc desc;
    desc.params[0] = {nrhi::BindingParamDesc::kKindConstants, 0, 20,
                      nrhi::BindingParamDesc::kVisibilityPixel};
    // This block fills the room of 32 on its own, which is what pushes the first one out.
    desc.params[1] = {nrhi::BindingParamDesc::kKindConstants, 1, 32,
                      nrhi::BindingParamDesc::kVisibilityAll};
    desc.params[2] = {nrhi::BindingParamDesc::kKindTextureTable, 0, 1,
                      nrhi::BindingParamDesc::kVisibilityPixel};
    desc.param_count = 3;
    desc.samplers[0].filter = nrhi::StaticSamplerDesc::kFilterLinear;
    desc.sampler_count = 1;
    // Direct3D 12 requires this flag on the root signature of a pipeline that has an input layout,
    // as in the tests with input elements below.
    desc.flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    layout_ = device_->CreateBindingLayout(desc);
    ASSERT_NE(layout_, nullptr);
    vertex_shader_ = device_->CreateShader(VertexDesc());
    nrhi::ShaderDesc pixel = VertexDesc("ps");
    pixel.stage = nrhi::ShaderDesc::kStagePixel;
    pixel_shader_ = device_->CreateShader(pixel);
    ASSERT_NE(vertex_shader_, nullptr);
    ASSERT_NE(pixel_shader_, nullptr);
  }
  void TearDown() override {
    // device_ is null when setup failed early or the test called DestroyDevice. In the second case
    // the shaders went with the device and these pointers must not be used. If only the shaders
    // failed, they are null, which DestroyShader accepts. The layout needs no call, since the
    // interface has no operation to destroy one.
    if (device_) {
      device_->DestroyShader(vertex_shader_);
      device_->DestroyShader(pixel_shader_);
    }
    NativeRhiD3D12ShaderTest::TearDown();
  }

  // A complete description with one colour target; tests take a copy and change what they are
  // about.
  nrhi::GraphicsPipelineDesc PipelineDesc() const {
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout_;
    desc.vertex_shader = vertex_shader_;
    desc.pixel_shader = pixel_shader_;
    desc.color_format = nrhi::Format::RGBA8_UNORM;
    return desc;
  }

  nrhi::BindingLayout* layout_ = nullptr;
  nrhi::Shader* vertex_shader_ = nullptr;
  nrhi::Shader* pixel_shader_ = nullptr;
};

TEST_F(NativeRhiD3D12PipelineTest, PipelinesAreMadeFromAssembledShaders) {
  // One element more than the 16 used below. Each takes 16 bytes, so the offsets run from 0 to
  // 256. The descriptions point into this vector, which therefore has to outlive the loop over the
  // cases.
  std::vector<nrhi::InputElementDesc> elements(17);
  for (std::uint32_t i = 0; i < 17; ++i) {
    elements[i].semantic_name = "TEXCOORD";
    elements[i].semantic_index = i;
    elements[i].format = nrhi::Format::RGBA32_FLOAT;
    elements[i].offset = 16 * i;
  }
  struct Case {
    const char* name;
    nrhi::GraphicsPipelineDesc desc;
  };
  std::vector<Case> cases;
  cases.push_back({"colour target", PipelineDesc()});
  nrhi::GraphicsPipelineDesc depth_only = PipelineDesc();
  // Without a colour format the pipeline has only its depth target, though the pixel shader is
  // still set.
  depth_only.color_format = nrhi::Format::NONE;
  depth_only.depth_format = nrhi::Format::D32_FLOAT;
  depth_only.depth_test = true;
  depth_only.depth_write = true;
  depth_only.depth_compare = nrhi::GraphicsPipelineDesc::kCompareLessEqual;
  cases.push_back({"depth only", depth_only});
  nrhi::GraphicsPipelineDesc blended = PipelineDesc();
  blended.blend_enable = true;
  blended.src_color_blend = nrhi::GraphicsPipelineDesc::kBlendSrcAlpha;
  blended.dst_color_blend = nrhi::GraphicsPipelineDesc::kBlendInvSrcAlpha;
  blended.alpha_blend_op = nrhi::GraphicsPipelineDesc::kBlendOpMin;
  blended.cull_mode = nrhi::GraphicsPipelineDesc::kCullBack;
  blended.depth_clip = false;
  blended.color_write_mask = nrhi::GraphicsPipelineDesc::kWriteRed;
  cases.push_back({"blended, culled, unclipped", blended});
  nrhi::GraphicsPipelineDesc sixteen = PipelineDesc();
  sixteen.input_elements = elements.data();
  sixteen.input_element_count = 16;
  cases.push_back({"16 input elements", sixteen});
  nrhi::GraphicsPipelineDesc seventeen = sixteen;
  // Copied from the 16-element case, so the count is the only difference; going past 16 is still
  // expected to give a pipeline.
  seventeen.input_element_count = 17;
  cases.push_back({"17 input elements: none", seventeen});
  nrhi::GraphicsPipelineDesc multisampled = PipelineDesc();
  multisampled.sample_count = 4;
  cases.push_back({"4 samples", multisampled});
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because destroyed pipelines pile up: DestroyPipeline only queues
    // the release, so the count grows by one per case.
    const std::size_t releases = internal::GetNativeRhiCounts(device_).deferred_releases;
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(c.desc);
    ASSERT_NE(pipeline, nullptr);
    device_->DestroyPipeline(pipeline);
    EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, releases + 1);
  }
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12:"), 0);
  // The pipelines go once their submission is past.
  ASSERT_TRUE(processor_->EndSubmission());
  ASSERT_TRUE(processor_->EndSubmission());
  ID3D12Resource* output = CreateOutputResource(4, 4);
  ASSERT_NE(output, nullptr);
  nrhi::Texture* texture = nullptr;
  BeginFrame(output, 4, 4, &texture);
  // The six releases queued by the loop must be gone by the time BeginFrame has returned.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 0u);
  output->Release();
}

TEST_F(NativeRhiD3D12PipelineTest, MissingPartsGiveNullSilently) {
  LogCapture log;
  // Each pass removes exactly one part from an otherwise valid description, so that part alone
  // explains the null result.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    nrhi::GraphicsPipelineDesc desc = PipelineDesc();
    if (missing == 0) desc.binding_layout = nullptr;
    if (missing == 1) desc.vertex_shader = nullptr;
    if (missing == 2) desc.pixel_shader = nullptr;
    EXPECT_EQ(device_->CreateGraphicsPipeline(desc), nullptr);
  }
  EXPECT_TRUE(log.lines().empty());
  // Nothing was queued for release either, so the refusal leaves no half-made pipeline behind.
  EXPECT_EQ(internal::GetNativeRhiCounts(device_).deferred_releases, 0u);
}

TEST_F(NativeRhiD3D12PipelineTest, InputElementsNeedSemanticNames) {
  nrhi::InputElementDesc elements[2];
  elements[0].semantic_name = "POSITION";
  elements[0].format = nrhi::Format::RGBA32_FLOAT;
  // This element is left without a semantic name; the message counts from zero and so calls it
  // element 1.
  elements[1].format = nrhi::Format::RG32_FLOAT;
  elements[1].offset = 16;
  nrhi::GraphicsPipelineDesc desc = PipelineDesc();
  desc.input_elements = elements;
  desc.input_element_count = 2;
  LogCapture log;
  EXPECT_EQ(device_->CreateGraphicsPipeline(desc), nullptr);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "nrhi-d3d12: graphics pipeline creation failed (input element 1 has no "
                      "semantic name)"),
            1);
}

TEST_F(NativeRhiD3D12PipelineTest, AFailedPipelineIsLogged) {
  // Bytecode whose checksum does not hold: the device refuses it.
  nrhi::Shader* corrupt = device_->CreateShader(VertexDesc("corrupt", "corrupt"));
  ASSERT_NE(corrupt, nullptr);
  nrhi::GraphicsPipelineDesc desc = PipelineDesc();
  desc.vertex_shader = corrupt;
  LogCapture log;
  EXPECT_EQ(device_->CreateGraphicsPipeline(desc), nullptr);
  EXPECT_EQ(log.Count(spdlog::level::err, "nrhi-d3d12: graphics pipeline creation failed"), 1);
  device_->DestroyShader(corrupt);
}

TEST_F(NativeRhiD3D12PipelineTest, DeviceDestructionReleasesWhatTheCallerStillHolds) {
  nrhi::BufferDesc buffer_desc;
  buffer_desc.size = 256;
  buffer_desc.memory = nrhi::MemoryKind::kUpload;
  nrhi::Buffer* buffer = device_->CreateBuffer(buffer_desc);
  ASSERT_NE(buffer, nullptr);
  // Left mapped on purpose, so that destruction also meets a buffer in that state.
  ASSERT_NE(device_->MapBuffer(buffer), nullptr);
  nrhi::TextureDesc texture_desc;
  texture_desc.width = 16;
  texture_desc.height = 16;
  texture_desc.format = nrhi::Format::RGBA8_UNORM;
  texture_desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  nrhi::Texture* texture = device_->CreateTexture(texture_desc);
  ASSERT_NE(texture, nullptr);
  // The result is not kept: this is the view that the message counts.
  ASSERT_NE(device_->CreateTextureView(texture, {}), nullptr);
  // Given up ones are not counted again.
  nrhi::TextureView* given_up = device_->CreateTextureView(texture, {});
  ASSERT_NE(given_up, nullptr);
  device_->DestroyTextureView(given_up);
  ASSERT_NE(device_->CreateGraphicsPipeline(PipelineDesc()), nullptr);
  ID3D12Resource* buffer_resource = d3d12::GetNativeRhiD3D12Resource(buffer);
  ID3D12Resource* texture_resource = d3d12::GetNativeRhiD3D12Resource(texture);
  // The extra references keep both resources alive past the device, so their counts can still be
  // read afterwards.
  buffer_resource->AddRef();
  texture_resource->AddRef();

  LogCapture log;
  DestroyDevice();  // the fixture's two shaders go with it
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "nrhi-d3d12: releasing app-held objects at device destruction (buffers=1 "
                      "textures=1 views=1 pipelines=1 shaders=2)",
                      "core"),
            1);
  // A result of 0 means the test held the last reference, so the device had given up its own.
  EXPECT_EQ(buffer_resource->Release(), 0u);
  EXPECT_EQ(texture_resource->Release(), 0u);
}

// Uses the shader fixture because the pipeline fixture always holds two shaders, which would bring
// up the message.
TEST_F(NativeRhiD3D12ShaderTest, NothingHeldLogsNothingAtDestruction) {
  LogCapture log;
  DestroyDevice();
  EXPECT_EQ(log.Count("releasing app-held objects"), 0);
}

}  // namespace
}  // namespace qel::test
