// The scene shader on both native devices (Vulkan on lavapipe, Direct3D 12
// on vkd3d, validation on): the eight pipelines' states as drawn, the
// vertex stage, the pixel stage's frame (head cut, showcase layers and
// pre-material looks), the output encodings and the reflection G-buffer,
// each read back against a C++ reference of its formulas.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/binding_layouts.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/scene_pipelines.h"
#include "renderer/shader_table.h"
#include "scene_material_reference.h"
#include "scene_probe_table.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;
using Float4 = std::array<float, 4>;
using Float3 = std::array<float, 3>;

// Scene layout parameters.
enum Param : std::uint32_t {
  // Numbered from 0 in declaration order and passed by Render as the parameter index of each
  // binding, so the order has to stay that of the scene binding layout; an entry inserted in the
  // middle shifts the ones after it.
  kParamConstants,
  kParamDiffuse,
  kParamLightmap,
  kParamPalette,
  kParamMacro,
  // One parameter can carry several textures: this one and kParamCubeAtlas take a pair of views,
  // kParamDetailSpecSun takes three.
  kParamDecalNormal,
  kParamSlice,
  kParamCubeAtlas,
  kParamDetailSpecSun,
  kParamCharacter,
};

// The bytes go to the GPU exactly as laid out here and are read through kSceneVertexElements, so
// neither order nor types may change on their own. Everything defaults to zero, which means no
// skin weights and no normal.
struct Vertex {
  float position[3] = {};
  float uv[2] = {};
  float uv2[2] = {};
  // Read as fractions of 255. A skinned mesh uses them as bone weights; a static mesh stores a
  // direction in the first three, decoded as value * 2 - 1, and a plain fraction in the fourth.
  std::uint8_t weights[4] = {};
  std::uint8_t indices[4] = {};
  float normal[3] = {};
  float uv3[2] = {};
};
// 12 + 8 + 8 + 4 + 4 + 12 + 8 = 56 bytes, without padding.
static_assert(sizeof(Vertex) == kSceneVertexStride);

// The per-draw block C, 52 root constants.
struct Constants {
  // Identity by default, as is mvp, so a test that sets neither can give vertex positions directly
  // in clip space, and world and clip position are then the same.
  float world[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  float mvp[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // Each component is also a switch for the shader: x above 0 selects the lightmap, y above 0
  // skinning, z above 0 the sky look, and w below -0.5 marks a dynamic entity. Several tests fill
  // it with a flat colour instead.
  Float4 tint = {};
  // The camera position in xyz; w carries the family code, for example -40 for the sky dome.
  Float4 cam_pos = {};
  // Holds a colour, or the raw bits of four 32-bit head-mask words in a draw whose misc.x is below
  // -0.5.
  Float4 mat_tint = {};
  Float4 overlay = {};
  Float4 misc = {};
};
// Two matrices of 16 floats and five rows of 4 make 52, the count Render passes to
// SetRootConstants.
static_assert(sizeof(Constants) == 52 * 4);

// The frame slice S by row.
enum SliceRow : int {
  // Rows without a name here stay zero unless a test reaches them through the indices of
  // material_reference.
  kShColor = 5,
  kShMisc = 6,
  kShSun = 7,
  kShEnv = 8,
  kShFogp = 9,
  kShFogc = 10,
  kShV2 = 15,
  kWatP3 = 22,
  kNsmP = 39,
  kSliceRows = 41,
};
// Render copies it whole into slice_: 41 rows of 16 bytes are 656, within that buffer's 1024.
struct Slice {
  Float4 rows[kSliceRows] = {};
};

// A row-major transform of the row-vector convention.
Float4 Transform(const float m[4][4], const Float4& v) {
  // Component c of the result is the dot product of v with column c, so a translation sits in the
  // fourth row and takes effect through v[3] = 1.
  Float4 out = {};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) out[c] += v[r] * m[r][c];
  }
  return out;
}
// Uses the upper 3x3 part alone, which leaves the translation out. The result is not normalised
// and keeps the matrix's scale, as the vertex stage's expected normal does.
Float3 TransformDir(const float m[4][4], const Float3& v) {
  Float3 out = {};
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) out[c] += v[r] * m[r][c];
  }
  return out;
}
float Dot(const Float3& a, const Float3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Divides without a check: a zero vector gives NaN, so a caller with a possibly empty direction
// tests its length first, as FrameReference does.
Float3 Normalize(const Float3& v) {
  const float length = std::sqrt(Dot(v, v));
  return {v[0] / length, v[1] / length, v[2] / length};
}
float Saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The classic tone chain, the reduced curve and the gamma passthrough.
float EncodeClassic(float x) {
  // Example: x = 1 gives t = 0, tone = 1 and 1.41 * sqrt(0.5) = 0.997. At x = 0, t is 1 and tone
  // 0; a negative x clamps to the same t and also gives 0. At x = 4 the linear part makes tone
  // 1.75, which saturates to 1.
  const float t = Saturate(1.0f - x);
  const float tone = std::max(0.25f * x + 0.75f, 1.0f) - t * t;
  return Saturate(1.41f * std::sqrt(std::max(0.5f * tone, 0.0f)));
}
// Equal to EncodeClassic up to x = 1, where max(0.25x + 0.75, 1) is 1 anyway. Above that it lacks
// the linear part and stays at 0.997, while the full curve goes on to 1.
float EncodeReducedClassic(float x) {
  const float t = Saturate(1.0f - x);
  return Saturate(1.41f * std::sqrt(std::max(0.5f * (1.0f - t * t), 0.0f)));
}
// Under HDR the linear value is written as it is, cut below zero and open above.
float Encode(float x, bool hdr) { return hdr ? std::max(x, 0.0f) : EncodeClassic(x); }
// Turns a colour that is already gamma-coded into the linear value which EncodeClassic maps back
// to it; without HDR nothing is encoded later and the colour passes unchanged.
float GammaPassthrough(float c, bool hdr) {
  if (!hdr) return c;
  // m is the tone value that EncodeClassic must reach for c, solved from c = 1.41 * sqrt(0.5 * m).
  // Squaring loses the sign, so -1 gives the same result as 1.
  const float m = c * c * 2.0f / (1.41f * 1.41f);
  // Below 1 the chain is 1 - (1 - x)^2 and inverts through the root, above it is 0.25x + 0.75 and
  // gives 4m - 3; both meet at x = 1. Example: c = 0.5 gives m = 0.2515 and x = 0.135, and
  // EncodeClassic(0.135) is 0.5 again.
  return m < 1.0f ? 1.0f - std::sqrt(Saturate(1.0f - m)) : 4.0f * m - 3.0f;
}

// Splits the 16 bits into sign, five exponent bits and ten mantissa bits. Example: 0x3C00 has
// exponent 15 and mantissa 0, so 1024 * 2^(15 - 25) = 1.
float HalfToFloat(std::uint16_t h) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  float value;
  if (exponent == 0) {
    // Exponent 0 means zero or a subnormal, which has no implicit leading bit: the mantissa counts
    // steps of 2^-24.
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    // Kept as they are so that a broken pixel fails: EXPECT_NEAR does not accept a NaN, nor an
    // infinity against a finite value.
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  }
  return (h & 0x8000) ? -value : value;
}

// Texel `index` of a read-back image as four floats (R8: red only).
Float4 TexelAt(const std::vector<std::uint8_t>& bytes, nrhi::Format format, std::size_t index) {
  // Channels the format does not have stay 0. The index counts texels row by row in tightly packed
  // data, so pixel (x, y) is y * width + x.
  Float4 out = {};
  switch (format) {
    case nrhi::Format::RGBA8_UNORM:
      for (int c = 0; c < 4; ++c) out[c] = bytes[index * 4 + c] / 255.0f;
      break;
    case nrhi::Format::R8_UNORM:
      out[0] = bytes[index] / 255.0f;
      break;
    case nrhi::Format::RGBA16_FLOAT:
      for (int c = 0; c < 4; ++c) {
        std::uint16_t half;
        // Copied rather than read through a cast pointer, since a byte buffer gives no typed
        // 16-bit object to read.
        std::memcpy(&half, &bytes[index * 8 + c * 2], 2);
        out[c] = HalfToFloat(half);
      }
      break;
    case nrhi::Format::RGBA32_FLOAT:
      std::memcpy(out.data(), &bytes[index * 16], 16);
      break;
    default:
      // Marks the test as failed but does not stop it; the caller goes on with zeros.
      ADD_FAILURE() << "no reader for format " << std::uint32_t(format);
  }
  return out;
}

// 2/255 on 8-bit targets, 1e-3 (relative above 1) on float ones.
float Tolerance(nrhi::Format format, float expected) {
  if (format == nrhi::Format::RGBA8_UNORM || format == nrhi::Format::R8_UNORM) {
    return 2.0f / 255.0f;
  }
  // An expected 3.5 allows 0.0035 of difference, an expected 0.2 allows 0.001.
  return 1e-3f * std::max(1.0f, std::fabs(expected));
}

// Compares the first `channels` channels, each with a tolerance taken from its own expected value.
// Callers pass 1 for the red-only mask and 3 where the fourth channel is not part of the check.
void ExpectNear(const Float4& got, const Float4& expected, nrhi::Format format, int channels,
                const std::string& where) {
  for (int c = 0; c < channels; ++c) {
    EXPECT_NEAR(got[c], expected[c], Tolerance(format, expected[c])) << where << " channel " << c;
  }
}

// Six vertices of a quad from clip (x0, y0) to (x1, y1), clockwise on
// screen, the other attributes from `base`.
std::vector<Vertex> Quad(const Vertex& base, float x0, float y0, float x1, float y1, float z) {
  // The triangles run top left, top right, bottom left and top right, bottom right, bottom left.
  // That is clockwise as long as y0 lies above y1 and x0 left of x1; swapping one pair turns the
  // quad's facing round.
  const float corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
  std::vector<Vertex> vertices(6, base);
  for (int i = 0; i < 6; ++i) {
    vertices[i].position[0] = corners[i][0];
    vertices[i].position[1] = corners[i][1];
    vertices[i].position[2] = z;
  }
  return vertices;
}
// With the identity matrices, z is the depth and the world z at once: 0.5 is the value the
// material and frame references use for the position.
std::vector<Vertex> FullQuad(const Vertex& base, float z = 0.5f) {
  return Quad(base, -1.0f, 1.0f, 1.0f, -1.0f, z);
}

// The pixel centre of column x, row y as normalised device coordinates
// (y up, row 0 at the top).
std::array<float, 2> PixelNdc(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                              std::uint32_t height) {
  // Example: column 0 of 8 lies at 0.5 / 8 * 2 - 1 = -0.875, row 0 of 2 at 1 - 0.25 * 2 = 0.5. The
  // references rely on this to compute the position interpolated for a pixel.
  return {(x + 0.5f) / width * 2.0f - 1.0f, 1.0f - (y + 0.5f) / height * 2.0f};
}

// The program's rows and the probes' in one table, for the Direct3D 12
// compiler.
const ShaderTable& CombinedTable() {
  // Collected once on first use, the program's rows first and the probes' after them.
  static const std::vector<PrecompiledShader> rows = [] {
    std::vector<PrecompiledShader> all;
    for (const ShaderTable* table : {&NativeShaderTable(), &SceneProbeShaderTable()}) {
      all.insert(all.end(), table->rows.begin(), table->rows.end());
    }
    return all;
  }();
  static const std::vector<EmbeddedShaderText> texts = [] {
    std::vector<EmbeddedShaderText> all;
    for (const ShaderTable* table : {&NativeShaderTable(), &SceneProbeShaderTable()}) {
      all.insert(all.end(), table->texts.begin(), table->texts.end());
    }
    return all;
  }();
  // Initialised after rows and texts, from which it is built. All three live until the program
  // ends, which matters because SetUp installs a pointer to this table.
  static const ShaderTable table{rows, texts};
  return table;
}

// Stands in for a pipeline step: builds nothing and reports success.
bool Ready(const NativeGuestOutputRenderContext&) { return true; }
// Of the steps EnsurePipeline takes, only the scene pipelines are really built; the others report
// success at once, so a failure in BuildFamily comes from the family under test.
const PipelineSteps kSceneOnly = {
    {EnsureScenePsoFamily, Ready, Ready, Ready, Ready, Ready, Ready},
    Ready,
    Ready,
    Ready,
    Ready,
    Ready,
    Ready,
};

// Goes back to the default pipeline steps as well as a fresh renderer state, so test steps have to
// be installed after this call and not before it.
void ResetState() {
  SetPipelineStepsForTesting(nullptr);
  ResetRendererStateForTesting();
}

// The fixed texels the draws sample.
constexpr std::uint8_t kDiffuse[4] = {200, 100, 50, 204};
// A different value per channel, so that mixed-up channels change the result. As fractions they
// are 0.502, 0.753 and 0.251; the linear look in FrameReference squares them.
constexpr std::uint8_t kLightmap[4] = {128, 192, 64, 255};
constexpr std::uint8_t kMacro[4] = {153, 102, 0, 255};  // the legacy ripple taps
constexpr std::uint8_t kDecal[4] = {0, 0, 51, 255};     // reflection mask 0.2
constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
// The cube faces of the fixture. The alpha is 128 too, unlike in the other texels, whose alpha is
// 204 or 255.
constexpr std::uint8_t kGrey[4] = {128, 128, 128, 128};
// The value a shader reads from an 8-bit UNORM channel: 51 becomes 0.2, 255 becomes 1.
float Unorm(std::uint8_t byte) { return byte / 255.0f; }

// Runs each test once per backend. SetUp makes a device, 1x1 textures and the shared buffers; a
// test then makes a target, gets pipelines from BuildFamily or ProbePipeline, fills DrawCalls,
// hands them to Render and compares the texels with values computed on the CPU. What the helpers
// create is recorded in the lists at the end of the class and destroyed in TearDown.
class SceneShaderTest : public qel::test::VulkanTest,
                        public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetState();
    // In place before any pipeline is built, so the shaders of the probes are found beside the
    // program's own. TearDown takes it out again.
    shader_table::Install(&CombinedTable());
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    device_ = harness_->device();
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
    // device_ before it uses it.
    ASSERT_NE(device_, nullptr);
    // These calls only stage the texel; the first Render copies it into the texture.
    diffuse_ = Texture(kDiffuse);
    lightmap_ = Texture(kLightmap);
    macro_ = Texture(kMacro);
    decal_ = Texture(kDecal);
    white_ = Texture(kWhite);
    cube_ = Texture(kGrey, /*cube=*/true);
    // 256 bones of three rows of four floats: 12288 bytes.
    palette_ = UploadBuffer(kPaletteBones * 3 * 16);
    slice_ = UploadBuffer(1024);
    character_ = UploadBuffer(512);
    vertices_ = UploadBuffer(64 * 1024, nrhi::BufferDesc::kUsageVertexIndex);
    ASSERT_TRUE(diffuse_ && lightmap_ && macro_ && decal_ && white_ && cube_ && palette_ &&
                slice_ && character_ && vertices_);
    // The shader then reads zeros from the character rows, the same as the zero rows
    // FrameReference hands to the material reference.
    std::memset(device_->MapBuffer(character_), 0, 512);
    // Bone b: rows of a 3x4 affine transform that tells bones apart.
    auto* rows = static_cast<float*>(device_->MapBuffer(palette_));
    for (int b = 0; b < kPaletteBones; ++b) {
      // Scale and translation change with the bone number, so a wrong index moves the vertex. Bone
      // 1, for example, has s = 1.125, an x translation of 0.1, a y translation of 0.45 and a z
      // scale of 1.75.
      const float s = 1.0f + 0.125f * (b % 8);
      const float bone[3][4] = {{s, 0.25f, 0.0f, 0.1f * b},
                                {0.0f, 1.0f, -0.5f, 0.5f - 0.05f * b},
                                {0.125f, 0.0f, 2.0f - 0.25f * (b % 4), -0.25f}};
      std::memcpy(rows + b * 12, bone, sizeof(bone));
      // The same rows kept on the CPU side, from which the vertex test computes its expected
      // skinning.
      std::memcpy(palette_rows_[b], bone, sizeof(bone));
    }
  }
  void TearDown() override {
    if (device_) {
      // The Direct3D 12 device frees only what is destroyed.
      DestroyFamily();
      // Objects go before what they were made from: pipelines first, views before their textures,
      // buffers at the end.
      for (nrhi::Pipeline* pipeline : pipelines_) device_->DestroyPipeline(pipeline);
      for (nrhi::TextureView* view : views_) device_->DestroyTextureView(view);
      for (nrhi::Texture* texture : textures_) device_->DestroyTexture(texture);
      for (nrhi::Buffer* buffer : buffers_) device_->DestroyBuffer(buffer);
    }
    // device_ was handed out by the harness, so everything that calls it has to be done by now.
    harness_.reset();
    ResetState();
    shader_table::Install(nullptr);
    VulkanTest::TearDown();
  }

  // Makes a buffer the CPU can map and write, and records it for TearDown. Returns nullptr if the
  // device fails; SetUp and Texture check for that.
  nrhi::Buffer* UploadBuffer(std::uint64_t size,
                             std::uint32_t usage = nrhi::BufferDesc::kUsageGeneral) {
    nrhi::BufferDesc desc;
    desc.size = size;
    desc.memory = nrhi::MemoryKind::kUpload;
    desc.usage = usage;
    nrhi::Buffer* buffer = device_->CreateBuffer(desc);
    if (buffer) buffers_.push_back(buffer);
    return buffer;
  }

  // Destroys the eight scene pipelines and the output view. The slots are set to null, so empty or
  // already handled ones are skipped. The view is not cleared in this function; both callers run
  // ResetState afterwards.
  void DestroyFamily() {
    for (nrhi::Pipeline** slot : {&GpuState().pso_opaque, &GpuState().pso_opaque_cull_back,
                                  &GpuState().pso_blend, &GpuState().pso_blend_zwrite,
                                  &GpuState().pso_blend_cull_back, &GpuState().pso_blend_cull_front,
                                  &GpuState().pso_opaque_no_depth, &GpuState().pso_outline_mask}) {
      if (*slot) device_->DestroyPipeline(*slot);
      *slot = nullptr;
    }
    if (nrhi::TextureView* view = OutputView()) device_->DestroyTextureView(view);
  }

  // A 1x1 texture (a cube of six 1x1 faces), filled in the first frame.
  nrhi::TextureView* Texture(const std::uint8_t texel[4], bool cube = false) {
    nrhi::TextureDesc desc;
    desc.kind = cube ? nrhi::TextureDesc::kKindCube : nrhi::TextureDesc::kKind2D;
    desc.format = nrhi::Format::RGBA8_UNORM;
    // Starts as a copy destination because Render copies the texel in before it moves the texture
    // to the shader-read state.
    desc.initial_state = nrhi::ResourceState::kCopyDest;
    nrhi::Texture* texture = device_->CreateTexture(desc);
    // Render gives 256 as the row pitch of the copy, the alignment Direct3D 12 asks for, although
    // the single texel needs only 4 bytes.
    nrhi::Buffer* upload = UploadBuffer(256);
    if (!texture || !upload) return nullptr;
    textures_.push_back(texture);
    std::memcpy(device_->MapBuffer(upload), texel, 4);
    // All six faces of a cube are filled from the same upload buffer, so a cube has one colour in
    // every direction.
    pending_.push_back({texture, upload, cube ? 6u : 1u});
    nrhi::TextureViewDesc view;
    view.kind = cube ? nrhi::TextureViewDesc::kKindCube : nrhi::TextureViewDesc::kKind2D;
    nrhi::TextureView* created = device_->CreateTextureView(texture, view);
    if (created) views_.push_back(created);
    return created;
  }

  // Builds the family through the pipeline set for a colour target.
  void BuildFamily(nrhi::Texture* output, bool hdr, bool showcase) {
    // The order matters: the old pipelines go while their slots still name them, ResetState then
    // removes the test steps and earlier state, and only after that are the steps and the showcase
    // wish set for the new family.
    DestroyFamily();
    ResetState();
    SetPipelineStepsForTesting(&kSceneOnly);
    // The three settings hold until the end of this function, which covers EnsurePipeline. They
    // make the family follow the target's plain format, with one sample per pixel, so that Render
    // can draw straight into the target and read it back.
    qel::test::ScopedSetting hdr_setting("sorvane_native_render_scene_hdr", hdr ? "true" : "false");
    qel::test::ScopedSetting packed("sorvane_native_render_scene_hdr_packed", "false");
    qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", "1");
    SetShowcaseWanted(showcase);
    NativeGuestOutputRenderContext context;
    context.api = GetParam() == Backend::kVulkan ? NativeGuestOutputRenderContext::kApiVulkan
                                                 : NativeGuestOutputRenderContext::kApiD3D12;
    context.device = device_;
    context.output = output;
    // The size comes from the target itself, so no scaling stands between a drawn pixel and the
    // texel read back.
    context.output_width = output->GetWidth();
    context.output_height = output->GetHeight();
    ASSERT_TRUE(EnsurePipeline(context));
    // Guards the comparison: without the showcase variant, the tests would check the wrong pixel
    // shader against the reference's layer masks.
    ASSERT_EQ(IsShowcaseActive(), showcase);
  }

  // A pipeline of the scene layout and vertex from two table entries.
  nrhi::Pipeline* ProbePipeline(const char* vertex_file, const char* vertex_entry,
                                const char* pixel_file, const char* pixel_entry,
                                nrhi::Format format, bool hdr = false) {
    // Reuses the layout if one exists and otherwise stores a new one in GpuState, because Render
    // binds scene_layout from there for every draw.
    if (!GpuState().scene_layout) {
      GpuState().scene_layout = device_->CreateBindingLayout(SceneBindingLayoutDesc());
    }
    // The empty entry ends the list. Only the pixel stage gets the define; the vertex stage is
    // built without macros in both cases.
    const nrhi::ShaderDefine hdr_macros[] = {{"HDR", "1"}, {}};
    nrhi::Shader* vertex =
        Shader(nrhi::ShaderDesc::kStageVertex, vertex_file, vertex_entry, nullptr);
    nrhi::Shader* pixel =
        Shader(nrhi::ShaderDesc::kStagePixel, pixel_file, pixel_entry, hdr ? hdr_macros : nullptr);
    EXPECT_NE(vertex, nullptr) << vertex_entry;
    EXPECT_NE(pixel, nullptr) << pixel_entry;
    // Null tells the caller that no pipeline came out; the tests assert on it before they draw.
    if (!vertex || !pixel) return nullptr;
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = GpuState().scene_layout;
    desc.vertex_shader = vertex;
    desc.pixel_shader = pixel;
    // Takes the program's own vertex description, so a probe vertex stage reads the same 56-byte
    // vertices as the scene shader.
    desc.input_elements = kSceneVertexElements;
    desc.input_element_count = kSceneVertexElementCount;
    desc.vertex_stride = kSceneVertexStride;
    // No depth format is set, and the tests render with these pipelines without a depth target.
    desc.color_format = format;
    nrhi::Pipeline* pipeline = device_->CreateGraphicsPipeline(desc);
    // The pipeline is complete once created and no longer needs the shader objects.
    device_->DestroyShader(vertex);
    device_->DestroyShader(pixel);
    EXPECT_NE(pipeline, nullptr) << pixel_entry;
    if (pipeline) pipelines_.push_back(pipeline);
    return pipeline;
  }

  // Finds the file's text in the combined table and passes the macros both as a list and as one
  // joined string.
  nrhi::Shader* Shader(std::uint32_t stage, const char* file, const char* entry,
                       const nrhi::ShaderDefine* macros) {
    const ShaderTable& table = CombinedTable();
    // Kept in a local because the description gets just a pointer to its characters, which have to
    // live until CreateShader returns.
    const std::string defines = JoinShaderDefines(macros);
    return device_->CreateShader(MakeShaderDesc(table, stage, file, FindShaderText(table, file),
                                                entry, macros, defines.c_str()));
  }

  // One draw with its own pipeline, constants and vertices. Render issues them in list order, so
  // later ones lie over earlier ones when no depth test steps in.
  struct DrawCall {
    nrhi::Pipeline* pipeline = nullptr;
    Constants constants;
    std::vector<Vertex> vertices;
  };

  // One frame: clears the target (and depth), draws, reads the target back.
  std::vector<std::uint8_t> Render(nrhi::Texture* target, nrhi::Texture* depth, const Slice& slice,
                                   const std::vector<DrawCall>& draws,
                                   const Float4& clear = {0.1f, 0.2f, 0.3f, 0.4f}) {
    const qel::graphics::NativeGuestOutputRenderContext* context = harness_->BeginFrame(4, 4);
    // An empty result stands for a failed frame; the tests compare the byte count with the
    // expected one and so notice it.
    if (!context) return {};
    nrhi::Cmd* cmd = context->cmd;
    for (const Pending& pending : pending_) {
      // The face number serves as the array layer of the copy, always from offset 0 of the same
      // upload buffer.
      for (std::uint32_t face = 0; face < pending.faces; ++face) {
        cmd->CopyBufferToTexture(pending.texture, 0, face, pending.upload, 0, 256, 1, 1, 1);
      }
      cmd->TransitionTexture(pending.texture, nrhi::ResourceState::kCopyDest,
                             nrhi::ResourceState::kPixelShaderRead);
    }
    // Emptied so that a texture is uploaded once. Textures made between two frames are queued
    // again and go up with the next Render.
    pending_.clear();
    cmd->FlushBarriers();
    // One buffer serves every frame: EndFrame returned the texels of the previous frame, so the
    // GPU has finished with its contents. The same holds for vertices_ below.
    std::memcpy(device_->MapBuffer(slice_), &slice, sizeof(slice));
    auto* vertex_bytes = static_cast<std::uint8_t*>(device_->MapBuffer(vertices_));

    cmd->ClearColor(target, clear.data());
    // 1 is the far end of the depth range, so the first quad at 0.5 passes and, if its pipeline
    // writes depth, leaves 0.5 for the next one to be tested against.
    if (depth) cmd->ClearDepth(depth, 1.0f);
    cmd->SetRenderTargets(target, depth);
    nrhi::Viewport viewport;
    // Viewport and scissor both cover the full target. A scissor left empty would cut every pixel
    // away.
    viewport.width = static_cast<float>(target->GetWidth());
    viewport.height = static_cast<float>(target->GetHeight());
    cmd->SetViewport(viewport);
    nrhi::ScissorRect scissor;
    scissor.right = static_cast<std::int32_t>(target->GetWidth());
    scissor.bottom = static_cast<std::int32_t>(target->GetHeight());
    cmd->SetScissor(scissor);
    cmd->SetPrimitiveTopology(nrhi::Cmd::kTopologyTriangleList);
    std::uint64_t offset = 0;
    for (const DrawCall& draw : draws) {
      // The layout comes first, then the pipeline and the bindings, for each draw anew, so no draw
      // depends on what the one before it had bound.
      cmd->SetBindingLayout(GpuState().scene_layout);
      cmd->SetPipeline(draw.pipeline);
      cmd->SetRootConstants(kParamConstants, 52, &draw.constants, 0);
      cmd->SetTextureView(kParamDiffuse, diffuse_);
      cmd->SetTextureView(kParamLightmap, lightmap_);
      cmd->SetShaderResourceBuffer(kParamPalette, palette_, 0);
      cmd->SetTextureView(kParamMacro, macro_);
      // With normal_ unset the shader sees white, as FrameReference and the G-buffer test assume
      // for the normal map. The unset detail and spec textures below fall back to white in the
      // same way.
      cmd->SetTextureViewPair(kParamDecalNormal, decal_, normal_ ? normal_ : white_);
      cmd->SetConstantBuffer(kParamSlice, slice_, 0);
      // The cube is the first view of the pair; the second is white in all draws.
      cmd->SetTextureViewPair(kParamCubeAtlas, cube_, white_);
      nrhi::TextureView* const detail[3] = {detail_ ? detail_ : white_, spec_ ? spec_ : white_,
                                            white_};
      cmd->SetTextureViews(kParamDetailSpecSun, detail, 3);
      cmd->SetConstantBuffer(kParamCharacter, character_, 0);
      const std::uint32_t size = static_cast<std::uint32_t>(draw.vertices.size() * sizeof(Vertex));
      std::memcpy(vertex_bytes + offset, draw.vertices.data(), size);
      cmd->SetVertexBuffer(vertices_, offset, size, kSceneVertexStride);
      cmd->Draw(static_cast<std::uint32_t>(draw.vertices.size()), 0);
      // The next draw starts at a multiple of 256. Six vertices take 6 * 56 = 336 bytes and so
      // advance the offset by 512, which lets the 64 KiB buffer hold 128 quads in one frame.
      offset += (size + 255) & ~std::uint64_t{255};
    }
    // The state given is the one the target is in after the draws, from which the harness takes it
    // over for the read-back.
    const std::vector<std::vector<std::uint8_t>> texels =
        harness_->EndFrame({{target, nrhi::ResourceState::kRenderTarget}});
    return texels.empty() ? std::vector<std::uint8_t>{} : texels[0];
  }

  // Made by the harness but destroyed by this fixture, through textures_.
  nrhi::Texture* Target(std::uint32_t width, std::uint32_t height, nrhi::Format format) {
    nrhi::Texture* texture = harness_->CreateTarget(width, height, format);
    if (texture) textures_.push_back(texture);
    return texture;
  }

  // A bone index is one byte, so 256 bones cover every value a vertex can hold.
  static constexpr int kPaletteBones = 256;

  // A texture whose texel has not been copied yet, with its upload buffer and the number of faces
  // to fill. It owns nothing; both objects are in the fixture's lists already.
  struct Pending {
    nrhi::Texture* texture;
    nrhi::Buffer* upload;
    std::uint32_t faces;
  };

  std::unique_ptr<NativeFrameHarness> harness_;
  // Borrowed from harness_ and not to be used after the harness is reset.
  nrhi::Device* device_ = nullptr;
  std::vector<Pending> pending_;
  nrhi::TextureView* diffuse_ = nullptr;
  nrhi::TextureView* lightmap_ = nullptr;
  nrhi::TextureView* macro_ = nullptr;
  nrhi::TextureView* decal_ = nullptr;
  nrhi::TextureView* white_ = nullptr;
  // t5, t8 and t9 when a test sets them (else white).
  nrhi::TextureView* normal_ = nullptr;
  nrhi::TextureView* detail_ = nullptr;
  nrhi::TextureView* spec_ = nullptr;
  nrhi::TextureView* cube_ = nullptr;
  nrhi::Buffer* palette_ = nullptr;
  nrhi::Buffer* slice_ = nullptr;
  nrhi::Buffer* character_ = nullptr;
  nrhi::Buffer* vertices_ = nullptr;
  float palette_rows_[kPaletteBones][3][4] = {};
  // Everything made, destroyed at the end.
  std::vector<nrhi::Pipeline*> pipelines_;
  std::vector<nrhi::TextureView*> views_;
  std::vector<nrhi::Texture*> textures_;
  std::vector<nrhi::Buffer*> buffers_;
};

// Two flat-colour quads at one depth through each pipeline: what survives
// shows its blending, depth test and write, culling and target.
TEST_P(SceneShaderTest, TheEightPipelinesDrawAsTheirStatesSay) {
  constexpr std::uint32_t kSize = 4;
  nrhi::Texture* color = Target(kSize, kSize, nrhi::Format::RGBA8_UNORM);
  nrhi::Texture* mask = Target(kSize, kSize, nrhi::Format::R8_UNORM);
  nrhi::TextureDesc depth_desc;
  depth_desc.width = depth_desc.height = kSize;
  depth_desc.format = nrhi::Format::D32_FLOAT;
  depth_desc.usage = nrhi::TextureDesc::kUsageDepthStencil;
  // Render does not move the depth texture to another state, so it has to start out ready for
  // depth writes.
  depth_desc.initial_state = nrhi::ResourceState::kDepthWrite;
  nrhi::Texture* depth = device_->CreateTexture(depth_desc);
  if (depth) textures_.push_back(depth);
  ASSERT_TRUE(color && mask && depth);
  BuildFamily(color, /*hdr=*/false, /*showcase=*/false);

  // Both quads are clockwise, the interface's front faces.
  DrawCall first;
  // The tint is a flat colour here, and the alpha of 0.5 makes blending show in the result.
  first.constants.tint = {1.0f, 0.0f, 0.0f, 0.5f};
  first.vertices = FullQuad(Vertex{});
  // The copy keeps the vertices and with them the depth of 0.5, so a depth test sees two equal
  // values.
  DrawCall second = first;
  second.constants.tint = {0.25f, 0.5f, 1.0f, 0.5f};
  // The first quad writes its depth and the second, at the same depth, is rejected: only strictly
  // nearer pixels pass.
  const Float4 opaque_first = {1.0f, 0.0f, 0.0f, 0.5f};
  // The red is blended over the zero clear colour, 1 * 0.5 = 0.5, and its depth write then keeps
  // the second quad out.
  const Float4 blended_first = {0.5f, 0.0f, 0.0f, 0.5f};
  // Without a depth write the second quad passes and blends over the first: red 0.25 * 0.5 + 0.5 *
  // 0.5 = 0.375, green 0.5 * 0.5 = 0.25, blue 1 * 0.5 = 0.5, alpha 0.5 + 0.5 * 0.5 = 0.75.
  const Float4 blended_both = {0.375f, 0.25f, 0.5f, 0.75f};
  // All zero, and also used as the clear colour below: a culled pair of quads leaves the target as
  // it was cleared.
  const Float4 culled = {0.0f, 0.0f, 0.0f, 0.0f};
  // With no depth test and no blending the later quad simply overwrites the earlier one.
  const Float4 second_only = {0.25f, 0.5f, 1.0f, 0.5f};
  // Which winding a pipeline removes is told by the expected colour and not by the slot's name:
  // these clockwise quads vanish under pso_opaque_cull_back and pso_blend_cull_front but stay
  // under pso_blend_cull_back.
  struct Row {
    const char* name;
    nrhi::Pipeline* pipeline;
    bool depth;
    bool outline;
    Float4 expected;
  } rows[] = {
      {"opaque", GpuState().pso_opaque, true, false, opaque_first},
      {"opaque culled", GpuState().pso_opaque_cull_back, true, false, culled},
      {"blended", GpuState().pso_blend, true, false, blended_both},
      {"blended depth-writing", GpuState().pso_blend_zwrite, true, false, blended_first},
      {"blended culled back", GpuState().pso_blend_cull_back, true, false, blended_both},
      {"blended culled front", GpuState().pso_blend_cull_front, true, false, culled},
      {"depthless", GpuState().pso_opaque_no_depth, false, false, second_only},
      {"outline mask", GpuState().pso_outline_mask, false, true, second_only},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.pipeline, nullptr);
    first.pipeline = second.pipeline = row.pipeline;
    // The outline pipeline writes to the one-channel mask, so just the red value of 0.25 is
    // compared there.
    nrhi::Texture* target = row.outline ? mask : color;
    const nrhi::Format format = row.outline ? nrhi::Format::R8_UNORM : nrhi::Format::RGBA8_UNORM;
    const std::vector<std::uint8_t> texels =
        Render(target, row.depth ? depth : nullptr, Slice{}, {first, second}, culled);
    ASSERT_EQ(texels.size(), kSize * kSize * NativeFrameHarness::BytesPerTexel(format));
    for (std::size_t i = 0; i < kSize * kSize; ++i) {
      ExpectNear(TexelAt(texels, format, i), row.expected, format, row.outline ? 1 : 4,
                 "texel " + std::to_string(i));
    }
  }
}

// The reference of the vertex stage for one vertex.
struct VertexResult {
  // The four members match the target's four columns: the probe pixel stage writes clip to column
  // 0, rel_pos to 1, normal to 2 and frame to 3.
  Float4 clip;
  Float4 rel_pos;  // w: head mask
  Float4 normal;
  // For a static mesh, the stored binormal turned by world with the fourth weight beside it; zero
  // for a draw flagged as skinned.
  Float4 frame;
};

TEST_P(SceneShaderTest, TheVertexStageSkinsThroughThePaletteAndFallsBackToRigid) {
  // Scales, swapped axes with a sign change and a translation, and an mvp whose clip w depends on
  // z. A transposed matrix or a dropped row therefore gives different numbers.
  const float world[4][4] = {{2, 0, 0, 0}, {0, 0, -1.5f, 0}, {0, 1, 0, 0}, {0.5f, -1, 2, 1}};
  const float mvp[4][4] = {
      {0.5f, 0, 0, 0}, {0, 0.25f, 0, 0}, {0, 0, 0.1f, 0.2f}, {0.1f, 0.2f, 0.3f, 1}};
  const Float3 position = {0.3f, -0.2f, 0.5f};
  const Float3 normal = {0.0f, 0.6f, 0.8f};
  const Float4 cam_pos = {1.0f, 2.0f, 3.0f, 0.0f};
  // Head bones 2 and 40; bone 130 lies past the 128 the mask covers, its
  // bit in the fourth word is set to show that it is never read.
  const std::uint32_t head_mask_words[4] = {1u << 2, 1u << 8, 0u, 1u << 2};
  // tint_y above 0 asks for skinning, misc_x below -0.5 for the head mask. The weight bytes need
  // not add up to 255: the rows cover a full sum, a short one and zero.
  struct Row {
    const char* name;
    float tint_y;
    float misc_x;
    std::uint8_t weights[4];
    std::uint8_t indices[4];
  } rows[] = {
      {"skinned", 1.0f, 0.0f, {128, 64, 63, 0}, {1, 2, 0, 3}},
      {"skinned with a head mask", 1.0f, -1.0f, {128, 64, 40, 23}, {2, 40, 1, 130}},
      {"skinned, weights short of one", 1.0f, 0.0f, {100, 50, 0, 0}, {7, 5, 0, 0}},
      {"weights summing to zero stay rigid", 1.0f, -1.0f, {0, 0, 0, 0}, {9, 10, 11, 12}},
      {"static mesh: the stored binormal", 0.0f, 0.0f, {255, 128, 0, 200}, {9, 10, 11, 12}},
  };
  constexpr std::uint32_t kRows = std::size(rows);
  // One row of pixels per case and one column per output of the vertex stage. The 32-bit float
  // format leaves the values unrounded and unclamped.
  nrhi::Texture* target = Target(4, kRows, nrhi::Format::RGBA32_FLOAT);
  nrhi::Pipeline* pipeline =
      ProbePipeline("scene_probe.hlsl", "vs_vertex_probe", "scene_probe.hlsl", "ps_vertex_probe",
                    nrhi::Format::RGBA32_FLOAT);
  ASSERT_TRUE(target && pipeline);

  std::vector<DrawCall> draws;
  std::vector<VertexResult> expected;
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const Row& row = rows[r];
    DrawCall draw;
    draw.pipeline = pipeline;
    std::memcpy(draw.constants.world, world, sizeof(world));
    std::memcpy(draw.constants.mvp, mvp, sizeof(mvp));
    draw.constants.tint = {0.0f, row.tint_y, 0.0f, 0.0f};
    draw.constants.cam_pos = cam_pos;
    // Copies the bits: the shader reads these floats as 32-bit words, and an ordinary assignment
    // would convert the numbers instead.
    std::memcpy(draw.constants.mat_tint.data(), head_mask_words, 16);
    draw.constants.misc = {row.misc_x, 0.0f, 0.0f, 0.0f};
    // All six corners carry the same attributes except uv3, so interpolation leaves the outputs
    // constant over the row.
    Vertex vertex;
    std::memcpy(vertex.position, position.data(), 12);
    std::memcpy(vertex.normal, normal.data(), 12);
    std::memcpy(vertex.weights, row.weights, 4);
    std::memcpy(vertex.indices, row.indices, 4);
    // The probe places the row by uv3 (clip xy).
    const float top = 1.0f - 2.0f * r / kRows;
    // With five rows, row 1 reaches from 0.6 down to 0.2 in clip space, which is exactly the
    // second pixel row.
    const float bottom = 1.0f - 2.0f * (r + 1) / kRows;
    const float corners[6][2] = {{-1, top}, {1, top},    {-1, bottom},
                                 {1, top},  {1, bottom}, {-1, bottom}};
    for (const auto& corner : corners) {
      vertex.uv3[0] = corner[0];
      vertex.uv3[1] = corner[1];
      draw.vertices.push_back(vertex);
    }
    draws.push_back(draw);

    float weights[4];
    float sum = 0.0f;
    // 128 + 64 + 63 = 255 gives a sum of 1, while 100 + 50 gives 0.588, the case that needs the
    // division further down.
    for (int k = 0; k < 4; ++k) sum += weights[k] = Unorm(row.weights[k]);
    Float3 p = position;
    Float3 n;
    float head = 0.0f;
    // A draw flagged as skinned but with no weight to speak of takes the rigid path instead, which
    // also avoids dividing by zero.
    if (row.tint_y > 0.0f && sum > 0.001f) {
      Float3 sp = {};
      n = {};
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t bone = row.indices[k];
        for (int c = 0; c < 3; ++c) {
          const float* bone_row = palette_rows_[bone][c];
          // A bone row is a 3-vector and a translation: the position takes both, the normal leaves
          // the translation out.
          sp[c] +=
              weights[k] * (Dot(position, {bone_row[0], bone_row[1], bone_row[2]}) + bone_row[3]);
          n[c] += weights[k] * Dot(normal, {bone_row[0], bone_row[1], bone_row[2]});
        }
        // The word is bone / 32 and the bit bone % 32, so bone 40 is bit 8 of word 1. The bound of
        // 128 is tested before the array is read, which keeps bone 130 out although its bit is
        // set.
        if (row.misc_x < -0.5f && weights[k] > 0.001f && bone < 128 &&
            ((head_mask_words[bone / 32] >> (bone % 32)) & 1u)) {
          head += weights[k];
        }
      }
      // Dividing by the sum keeps a vertex with short weights from being drawn towards the origin.
      // The normal is left undivided and so stays shorter in that case.
      p = {sp[0] / sum, sp[1] / sum, sp[2] / sum};
    } else {
      // Only the rigid path turns the normal by world; a skinned normal stays as the palette gives
      // it, while the skinned position still goes through world and mvp below.
      n = TransformDir(world, normal);
    }
    VertexResult result;
    result.clip = Transform(mvp, {p[0], p[1], p[2], 1.0f});
    const Float4 world_pos = Transform(world, {p[0], p[1], p[2], 1.0f});
    // Relative to the weight sum and zero for draws without the head-mask flag. In the second row,
    // bones 2 and 40 give (128 + 64) / 255 = 0.753.
    const float head_mask = row.misc_x < -0.5f && sum > 0.001f ? Saturate(head / sum) : 0.0f;
    result.rel_pos = {world_pos[0] - cam_pos[0], world_pos[1] - cam_pos[1],
                      world_pos[2] - cam_pos[2], head_mask};
    result.normal = {n[0], n[1], n[2], 0.0f};
    if (row.tint_y > 0.0f) {
      result.frame = {};
    } else {
      // The bytes 0 and 255 stand for -1 and 1, so the last row's {255, 128, 0} is about {1,
      // 0.004, -1} before the transform. The fourth byte stays a fraction, 200 / 255 = 0.784.
      const Float3 binormal =
          TransformDir(world, {weights[0] * 2 - 1, weights[1] * 2 - 1, weights[2] * 2 - 1});
      result.frame = {binormal[0], binormal[1], binormal[2], weights[3]};
    }
    expected.push_back(result);
  }
  // The head-masked row's mask counts bones 2 and 40 only.
  EXPECT_NEAR(expected[1].rel_pos[3], 192.0f / 255.0f, 1e-6f);

  const std::vector<std::uint8_t> texels = Render(target, nullptr, Slice{}, draws);
  ASSERT_EQ(texels.size(), 4u * kRows * 16);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const std::string name = rows[r].name;
    const VertexResult& result = expected[r];
    ExpectNear(TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 4 + 0), result.clip,
               nrhi::Format::RGBA32_FLOAT, 4, name + ": clip position");
    ExpectNear(TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 4 + 1), result.rel_pos,
               nrhi::Format::RGBA32_FLOAT, 4, name + ": camera-relative position, head mask");
    // Three channels are enough for the normal; the fourth is not checked.
    ExpectNear(TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 4 + 2), result.normal,
               nrhi::Format::RGBA32_FLOAT, 3, name + ": normal");
    ExpectNear(TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 4 + 3), result.frame,
               nrhi::Format::RGBA32_FLOAT, 4, name + ": stored frame");
  }
}

// The head cut compares the interpolated mask, given exactly by the probe
// vertex stage; the program's own gives a draw without weights none.
TEST_P(SceneShaderTest, TheHeadCutKeepsAMaskOfExactlyTheLimit) {
  // The limit itself still draws and 0.1201 does not, so the cut has to use a strict comparison.
  // The rule applies only when misc_x is below -0.5.
  struct Row {
    const char* name;
    bool program_vertex_stage;
    float misc_x;
    float head_mask;  // probe rows
    bool drawn;
  } rows[] = {
      {"at the limit", false, -1.0f, 0.12f, true},
      {"just above it", false, -1.0f, 0.1201f, false},
      {"a whole head", false, -1.0f, 1.0f, false},
      {"not a head-masked draw", false, 0.0f, 1.0f, true},
      {"head-masked, weights summing to zero", true, -1.0f, 0.0f, true},
  };
  constexpr std::uint32_t kRows = std::size(rows);
  nrhi::Texture* target = Target(2, kRows, nrhi::Format::RGBA8_UNORM);
  // The probe vertex stage passes uv3.x on as the head mask, which allows values that vertex
  // weights in steps of 1/255 could not hit exactly. The pixel stage is the program's own.
  nrhi::Pipeline* probe = ProbePipeline("scene_probe.hlsl", "vs_head_probe", "scene.hlsl",
                                        "ps_main", nrhi::Format::RGBA8_UNORM);
  // The program's vertex stage, needed for the last row alone: there the mask has to come out as 0
  // from weights that sum to zero.
  nrhi::Pipeline* program =
      ProbePipeline("scene.hlsl", "vs_main", "scene.hlsl", "ps_main", nrhi::Format::RGBA8_UNORM);
  ASSERT_TRUE(target && probe && program);
  // Bone 0 is a head bone: a stray weight would cut the row.
  const std::uint32_t head_mask_words[4] = {1u, 0u, 0u, 0u};
  std::vector<DrawCall> draws;
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const Row& row = rows[r];
    DrawCall draw;
    draw.pipeline = row.program_vertex_stage ? program : probe;
    // Skinned (tint.y) and drawn in a flat colour that marks the row.
    draw.constants.tint = {0.25f, 1.0f, 0.75f, 0.5f};
    std::memcpy(draw.constants.mat_tint.data(), head_mask_words, 16);
    draw.constants.misc = {row.misc_x, 0.0f, 0.0f, 0.0f};
    // The weights stay zero, and the bone indices too, so in the last row all four influences name
    // bone 0.
    Vertex vertex;
    vertex.uv3[0] = row.head_mask;
    draw.vertices =
        Quad(vertex, -1.0f, 1.0f - 2.0f * r / kRows, 1.0f, 1.0f - 2.0f * (r + 1) / kRows, 0.5f);
    draws.push_back(draw);
  }
  // A cut pixel is discarded and leaves the clear colour, so the expected colour tells drawn and
  // cut rows apart.
  const Float4 clear = {0.1f, 0.2f, 0.3f, 0.4f};
  const Float4 drawn = {0.25f, 1.0f, 0.75f, 0.5f};
  const std::vector<std::uint8_t> texels = Render(target, nullptr, Slice{}, draws, clear);
  ASSERT_EQ(texels.size(), 2u * kRows * 4);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    for (std::uint32_t x = 0; x < 2; ++x) {
      ExpectNear(TexelAt(texels, nrhi::Format::RGBA8_UNORM, r * 2 + x),
                 rows[r].drawn ? drawn : clear, nrhi::Format::RGBA8_UNORM, 4, rows[r].name);
    }
  }
}

// One pixel of ps_main, the material by its reference, by the formulas of
// the frame: showcase mask, blackout, dynamic-entity discard and the looks
// before the materials layer. Shadows are off in the slice, so every
// receiver is fully lit.
struct FrameCase {
  // A row covers two showcase settings at once, one on each side of the split, and lists the
  // inputs that pick a branch in FrameReference.
  const char* name;
  float showcase_left;   // sh_v2.y
  float showcase_right;  // sh_v2.z
  Float4 tint;
  // -40 means sky, as does a tint.z above 0.
  float family;
  // Need not have unit length; a zero vector makes the shader use the face normal.
  Float3 normal;
  // A squared length of 0.1 or less selects the built-in default light direction.
  Float3 sun;
  // At 0.01 or below the linear lightmap chain is skipped and the gamma look is used in its place.
  float exposure;
};

// Half of the 8-pixel target: columns 0 to 3 take sh_v2.y, columns 4 to 7 take sh_v2.z.
constexpr float kSplit = 4.0f;
// The quad lies at z = 0.5, so it is 3.5 in front of the camera at its centre.
const Float3 kCamera = {0.0f, 0.0f, -3.0f};
// At distance 3.5 the fog factor is (3.5 * 0.05 + 0.1)^2 = 0.275^2 = 0.076, well inside the range
// that Saturate leaves alone.
constexpr float kFogScale = 0.05f, kFogBias = 0.1f, kFogExponent = 2.0f;
const Float4 kFogColor = {0.2f, 0.1f, 0.05f, 0.5f};
constexpr float kMaterialMultiplier = 1.2f;

// nullopt: discarded.
std::optional<Float4> FrameReference(const FrameCase& row, const Slice& slice, Float3 rel_pos,
                                     float pixel_x, bool hdr) {
  // Takes the pixel's centre: column 3 at 3.5 falls on the left side, column 4 at 4.5 on the
  // right.
  const float value = pixel_x < kSplit ? row.showcase_left : row.showcase_right;
  // The value is 256 plus the layer bits, and anything below 255.5 means the showcase is off,
  // given as -1. So 255.4 is off, 256 is on with every layer hidden, and 261 is mask 5, the bits 1
  // and 4.
  const int mask = value < 255.5f ? -1 : static_cast<int>(std::floor(value + 0.5f)) - 256;
  // With the showcase off, every layer counts as shown.
  auto on = [&](int bit) { return mask < 0 || (mask & bit) != 0; };
  const bool showcase = mask >= 0;
  // Comes before the material is evaluated: a dynamic entity, marked by tint.w below -0.5,
  // disappears when its layer bit 512 is missing.
  if (showcase && !on(512) && row.tint[3] < -0.5f) return std::nullopt;
  const Float4 albedo = {Unorm(kDiffuse[0]), Unorm(kDiffuse[1]), Unorm(kDiffuse[2]),
                         Unorm(kDiffuse[3])};
  // The material under the fixture's textures; the 8x2 target's
  // derivatives, uv constant.
  material_reference::Pixel pixel;
  pixel.tint = row.tint;
  pixel.cam_pos = {kCamera[0], kCamera[1], kCamera[2], row.family};
  pixel.s = slice.rows;
  const Float4 ch[18] = {};
  pixel.ch = ch;
  auto unorms = [](const std::uint8_t t[4]) {
    return Float4{Unorm(t[0]), Unorm(t[1]), Unorm(t[2]), Unorm(t[3])};
  };
  pixel.diffuse = albedo;
  pixel.lightmap = unorms(kLightmap);
  pixel.macro = unorms(kMacro);
  pixel.decal = unorms(kDecal);
  // The fixture leaves normal_, detail_ and spec_ unset in this test, so Render binds white for
  // them.
  pixel.normal_map = pixel.detail = pixel.spec = unorms(kWhite);
  pixel.cube = unorms(kGrey);
  pixel.rel_pos = {rel_pos[0], rel_pos[1], rel_pos[2]};
  pixel.normal = {row.normal[0], row.normal[1], row.normal[2]};
  // Moving one pixel to the right crosses 2 / 8 = 0.25 of clip space, one pixel down 2 / 2 = 1 in
  // negative y.
  pixel.dpx = {0.25f, 0.0f, 0.0f};
  pixel.dpy = {0.0f, -1.0f, 0.0f};
  pixel.hdr = hdr;
  pixel.mask = mask;
  const std::optional<Float4> material = material_reference::Material(pixel);
  // The material can discard the pixel by itself, for instance through its alpha test.
  if (!material) return std::nullopt;
  const Float4 c = *material;
  // Bit 1024 blackens the colour but keeps the material's alpha, so it has to come after the
  // material and before the check for the materials layer.
  if (showcase && (mask & 1024)) return Float4{0.0f, 0.0f, 0.0f, c[3]};
  // Bit 4 is the materials layer: while it is shown, the material is the final result and none of
  // the looks below apply.
  if (on(4)) return c;
  const bool sky = std::fabs(row.family + 40.0f) < 0.5f || row.tint[2] > 0.0f;
  // The sky is not relit by the simplified looks: it keeps the material's colour as long as baked
  // light is shown.
  if (sky && on(2)) return c;
  // The quad's face normal points away from the camera: -z.
  const Float3 n =
      Dot(row.normal, row.normal) > 0.01f ? Normalize(row.normal) : Float3{0.0f, 0.0f, -1.0f};
  // A light given by the slice is used as it stands; only the default one is normalised here.
  const Float3 l = Dot(row.sun, row.sun) > 0.1f ? row.sun : Normalize({0.4f, 0.8f, 0.3f});
  const float n_dot_l = Saturate(Dot(n, l));
  // Bit 8 is the shadow layer, and the sky does not take part in it.
  const bool shadowed = !sky && on(8);
  // Fully lit. The two shadow terms below then change nothing: min(lm, 1.1) keeps a lightmap value
  // of at most 1, and 0.65 + 0.35 is 1.
  const float s = 1.0f;
  // Without the albedo layer a neutral grey takes the place of the texture, which is the clay
  // look.
  const Float3 base = on(1) ? Float3{albedo[0], albedo[1], albedo[2]} : Float3{0.62f, 0.62f, 0.62f};
  const Float3 lightmap = {Unorm(kLightmap[0]), Unorm(kLightmap[1]), Unorm(kLightmap[2])};
  Float4 out = {0.0f, 0.0f, 0.0f, c[3]};
  // The linear look needs three things: the baked-light layer, a lightmapped draw and a usable
  // exposure. If one is missing, the gamma looks after this block decide.
  if (on(2) && row.tint[0] > 0.0f && row.exposure > 0.01f) {
    const float distance = std::sqrt(Dot(rel_pos, rel_pos));
    const float f = std::pow(Saturate(distance * kFogScale + kFogBias), kFogExponent);
    for (int i = 0; i < 3; ++i) {
      // Squaring takes the gamma-coded texel to linear light: 128 / 255 = 0.502 becomes 0.252. The
      // albedo is squared two lines further down for the same reason.
      float lm = lightmap[i] * lightmap[i];
      if (shadowed) lm = std::min(lm, s + 0.1f);
      const float linear = lm * 0.93429f * base[i] * base[i];
      // Fog acts twice: its alpha strengthens the surface light before the multiplier, and its
      // colour is added afterwards. Exposure scales the sum, and Encode comes last.
      const float x =
          (linear * (1.0f + kFogColor[3] * f) * kMaterialMultiplier + kFogColor[i] * f) *
          row.exposure;
      out[i] = Encode(x, hdr);
    }
    return out;
  }
  for (int i = 0; i < 3; ++i) {
    float color;
    if (on(2)) {
      // With baked light shown, a lightmapped draw uses twice the texel, so about 0.5 leaves the
      // base colour unchanged; a draw without a lightmap gets a fixed ambient part and a diffuse
      // part instead.
      color = base[i] * (row.tint[0] > 0.0f ? lightmap[i] * 2.0f : 0.35f + 0.65f * n_dot_l);
    } else if (on(1)) {
      color = base[i];
    } else {
      // Neither albedo nor baked light: with the test's normal and sun, n_dot_l is 0.6, so the
      // clay comes out as 0.62 * (0.61 + 0.408) = 0.631.
      color = base[i] * (0.61f + 0.68f * n_dot_l);
    }
    if (shadowed) color *= 0.65f * s + 0.35f;
    // These looks work on gamma values throughout, so they bypass the tone curve: unchanged in the
    // classic output, inverted under HDR so that a later tone pass gives them back.
    out[i] = GammaPassthrough(Saturate(color), hdr);
  }
  return out;
}

TEST_P(SceneShaderTest, TheFrameFollowsTheShowcaseLayersAndItsLooks) {
  // Already of unit length, 0.36 + 0.64 = 1; the shader takes it without normalising.
  const Float3 sun = {0.6f, 0.0f, -0.8f};
  const Float3 normal = {2.0f, 0.0f, 0.0f};  // normalised before use
  // The two numbers after a name are the masks left and right of the split, written as 256 plus
  // the layer bits that FrameReference tests: 1 albedo, 2 baked light, 4 materials, 8 shadows, 512
  // dynamic entities, 1024 blackout. Most rows change one layer between the two sides, so one draw
  // shows both states.
  const FrameCase rows[] = {
      // Left of the split off (255.4), right of it every layer hidden.
      {"off, then clay", 255.4f, 256.0f, {}, -1.0f, normal, sun, 1.0f},
      {"blackout keeps the alpha", 256.0f + 1024 + 4, 256.0f + 1024, {}, -1.0f, normal, sun, 1.0f},
      {"a dynamic entity without its layer",
       256.0f + 4,
       256.0f + 1,
       {0, 0, 0, -1},
       -21.0f,
       normal,
       sun,
       1.0f},
      {"a dynamic entity with its layer",
       256.0f + 512,
       256.0f + 512 + 4,
       {0, 0, 0, -1},
       -21.0f,
       normal,
       sun,
       1.0f},
      {"the flat-colour override",
       256.0f + 4,
       0.0f,
       {0.3f, 0.6f, 0.9f, 0.7f},
       0.0f,
       normal,
       sun,
       1.0f},
      {"albedo, then baked light without a lightmap",
       256.0f + 1,
       256.0f + 2,
       {},
       -1.0f,
       normal,
       sun,
       1.0f},
      {"lightmap looks: gamma without exposure",
       256.0f + 3,
       256.0f + 3 + 8,
       {1, 0, 0, 0},
       -1.0f,
       normal,
       sun,
       0.0f},
      {"lightmap looks: the linear chain",
       256.0f + 3,
       256.0f + 2 + 8,
       {1, 0, 0, 0},
       -1.0f,
       normal,
       sun,
       1.5f},
      {"the sky keeps its colour with baked light",
       256.0f + 2,
       256.0f + 1,
       {0, 0, 1, 0},
       -40.0f,
       normal,
       sun,
       1.0f},
      {"the face normal", 256.0f + 2, 256.0f, {}, -1.0f, {0, 0, 0}, sun, 1.0f},
      {"the default light", 256.0f, 256.0f + 2 + 8, {}, -1.0f, normal, {0, 0, 0}, 1.0f},
  };
  constexpr std::uint32_t kWidth = 8, kHeight = 2;
  const Float4 clear = {0.1f, 0.2f, 0.3f, 0.4f};
  for (bool hdr : {false, true}) {
    SCOPED_TRACE(hdr ? "HDR" : "classic");
    const nrhi::Format format = hdr ? nrhi::Format::RGBA16_FLOAT : nrhi::Format::RGBA8_UNORM;
    nrhi::Texture* target = Target(kWidth, kHeight, format);
    ASSERT_NE(target, nullptr);
    // The family is rebuilt for the target's format, and the showcase variant is wanted in both
    // rounds because the masks exist only there.
    BuildFamily(target, hdr, /*showcase=*/true);
    for (const FrameCase& row : rows) {
      SCOPED_TRACE(row.name);
      Slice slice;
      slice.rows[kShColor] = {0.1f, 0.1f, 0.1f, 0.1f};
      slice.rows[kShSun] = {row.sun[0], row.sun[1], row.sun[2], row.exposure};
      slice.rows[kShEnv] = {kMaterialMultiplier, 0.0f, 0.0f, 0.0f};
      slice.rows[kShFogp] = {kFogScale, kFogBias, kFogExponent, 0.0f};
      slice.rows[kShFogc] = kFogColor;
      // The masks go into y and z and the column of the split into w, the same numbers that
      // FrameReference reads from the row.
      slice.rows[kShV2] = {1.0f, row.showcase_left, row.showcase_right, kSplit};
      DrawCall draw;
      // Render gets no depth target here, so the pipeline has to be one without depth.
      draw.pipeline = GpuState().pso_opaque_no_depth;
      draw.constants.tint = row.tint;
      draw.constants.cam_pos = {kCamera[0], kCamera[1], kCamera[2], row.family};
      Vertex vertex;
      std::memcpy(vertex.normal, row.normal.data(), 12);
      draw.vertices = FullQuad(vertex);
      const std::vector<std::uint8_t> texels = Render(target, nullptr, slice, {draw}, clear);
      ASSERT_EQ(texels.size(), kWidth * kHeight * NativeFrameHarness::BytesPerTexel(format));
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          const auto ndc = PixelNdc(x, y, kWidth, kHeight);
          // World is the identity, so the interpolated position is the pixel's clip position at z
          // = 0.5; the shader works with it relative to the camera.
          const Float3 rel_pos = {ndc[0] - kCamera[0], ndc[1] - kCamera[1], 0.5f - kCamera[2]};
          const std::optional<Float4> expected = FrameReference(row, slice, rel_pos, x + 0.5f, hdr);
          // Where the reference discards the pixel, the target must still hold the clear colour.
          ExpectNear(TexelAt(texels, format, y * kWidth + x), expected.value_or(clear), format, 4,
                     "pixel " + std::to_string(x) + "," + std::to_string(y));
        }
      }
    }
  }
}

TEST_P(SceneShaderTest, EncodingsFollowTheToneChainAndItsInverse) {
  // The reference at the chain's landmarks.
  EXPECT_EQ(EncodeClassic(0.0f), 0.0f);
  // 1.41 * sqrt(0.5) = 0.99702: the curve stops just short of white at an input of 1.
  EXPECT_NEAR(EncodeClassic(1.0f), 0.997f, 5e-4f);
  EXPECT_EQ(EncodeClassic(4.0f), 1.0f);
  // Twelve inputs: zero, values inside the range, 1 itself, some above it where the full and the
  // reduced curve part, and a negative one.
  const Float3 rows[] = {
      {0.0f, 1.0f, 4.0f}, {0.25f, 0.5f, 2.0f}, {-1.0f, 0.75f, 1.5f}, {0.1f, 0.9f, 0.997f}};
  constexpr std::uint32_t kRows = std::size(rows);
  for (bool hdr : {false, true}) {
    SCOPED_TRACE(hdr ? "HDR" : "classic");
    nrhi::Texture* target = Target(3, kRows, nrhi::Format::RGBA32_FLOAT);
    // The probe writes the full curve into column 0, the reduced one into column 1 and the
    // passthrough into column 2, hence the target's width of 3. The HDR define reaches the shader
    // through the last argument.
    nrhi::Pipeline* pipeline = ProbePipeline("scene.hlsl", "vs_main", "scene_probe.hlsl",
                                             "ps_encode_probe", nrhi::Format::RGBA32_FLOAT, hdr);
    ASSERT_TRUE(target && pipeline);
    std::vector<DrawCall> draws;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      DrawCall draw;
      draw.pipeline = pipeline;
      // The tint carries the inputs to the probe, one per colour channel.
      draw.constants.tint = {rows[r][0], rows[r][1], rows[r][2], 0.0f};
      draw.vertices =
          Quad(Vertex{}, -1.0f, 1.0f - 2.0f * r / kRows, 1.0f, 1.0f - 2.0f * (r + 1) / kRows, 0.5f);
      draws.push_back(draw);
    }
    const std::vector<std::uint8_t> texels = Render(target, nullptr, Slice{}, draws);
    ASSERT_EQ(texels.size(), 3u * kRows * 16);
    for (std::uint32_t r = 0; r < kRows; ++r) {
      // The probe is expected to write an alpha of 1 in all three columns.
      Float4 full = {0, 0, 0, 1}, reduced = {0, 0, 0, 1}, passthrough = {0, 0, 0, 1};
      for (int c = 0; c < 3; ++c) {
        const float x = rows[r][c];
        full[c] = Encode(x, hdr);
        // Under HDR the reduced form is a plain clamp to the range 0 to 1.
        reduced[c] = hdr ? Saturate(x) : EncodeReducedClassic(x);
        passthrough[c] = GammaPassthrough(x, hdr);
      }
      const std::string name = "row " + std::to_string(r);
      const Float4 got_passthrough = TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 3 + 2);
      ExpectNear(TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 3), full,
                 nrhi::Format::RGBA32_FLOAT, 4, name + " full curve");
      ExpectNear(TexelAt(texels, nrhi::Format::RGBA32_FLOAT, r * 3 + 1), reduced,
                 nrhi::Format::RGBA32_FLOAT, 4, name + " reduced curve");
      ExpectNear(got_passthrough, passthrough, nrhi::Format::RGBA32_FLOAT, 4,
                 name + " passthrough");
      // The host tone pass applies the classic chain once: a gamma value
      // passed through under HDR comes back unchanged.
      for (int c = 0; c < 3; ++c) {
        const float value = rows[r][c];
        // The round trip is defined only under HDR and only inside 0 to 1: a value above 1
        // saturates in EncodeClassic, so 1.5 would come back as 1, and the sign of a negative one
        // is lost in the squaring.
        if (!hdr || value < 0.0f || value > 1.0f) continue;
        EXPECT_NEAR(EncodeClassic(got_passthrough[c]), value, 1e-3f) << name << " channel " << c;
      }
    }
  }
}

TEST_P(SceneShaderTest, TheReflectionGBufferWritesTheNormalDepthAndWeight) {
  // Doubles as the expected third channel: the G-buffer stores the clip w, which is the view
  // depth.
  constexpr float kClipW = 2.5f;
  constexpr float kPlaneZ = 0.3f;
  const Float3 camera = {0.0f, 3.0f, 0.0f};
  // 51 / 255 = 0.2, so the reflective rows expect a weight of 2.5 * 0.2 = 0.5.
  const float reflection_mask = Unorm(kDecal[2]);
  // The legacy water's ripple normal from the two taps of the macro texel.
  const Float3 ripple = Normalize(
      {0.4f * (2.0f * Unorm(kMacro[0]) - 1.0f), 2.0f, 0.4f * (2.0f * Unorm(kMacro[1]) - 1.0f)});
  // The sign of the weight tells two groups apart: positive for surfaces that write depth,
  // negative for water and transparent ones. That is why several rows say -0.0f and not 0. The
  // expected normal of the three rows that are left to the material reference or the ripple is not
  // simply the input normal.
  struct Row {
    const char* name;
    float family;
    Float3 normal;
    // z = 1 with family 0 selects the legacy water, w above 3.5 the normal map of a reflective
    // surface, and x = 1 the mask of flowing water.
    Float4 overlay;
    Float3 expected_normal;  // before the encoding; flowing water's and the normal map's by
                             // the material reference
    float weight;            // the legacy water's is per pixel
    std::array<std::uint8_t, 4> weights = {};  // the stored frame
  } rows[] = {
      {"reflective, lower hemisphere",
       -5.0f,
       {0.3f, -0.5f, -0.6f},
       {},
       {0.3f, -0.5f, -0.6f},
       Saturate(2.5f * reflection_mask)},
      {"reflective transparent, face normal",
       -13.0f,
       {},
       {},
       {0.0f, 0.0f, -1.0f},
       -Saturate(2.5f * reflection_mask)},
      {"ocean", -31.0f, {1.0f, 0.0f, 0.0f}, {}, {0.0f, 1.0f, 0.0f}, -0.0f},
      {"ocean reflection sheet", -32.0f, {1.0f, 0.0f, 0.0f}, {}, {0.0f, 1.0f, 0.0f}, -0.0f},
      {"flowing water without a mask", -30.0f, {0.6f, 0.8f, 0.0f}, {}, {0.6f, 0.8f, 0.0f}, -0.0f},
      {"flowing water with a mask",
       -30.0f,
       {0.6f, 0.8f, 0.0f},
       {1.0f, 0.0f, 0.0f, 0.0f},
       {0.6f, 0.8f, 0.0f},
       -Saturate(2.5f * Saturate(reflection_mask - 0.1f))},
      {"flowing water on its stored tangent",
       -30.0f,
       {0.0f, 0.6f, -0.8f},
       {},
       {},
       -0.0f,
       {255, 128, 128, 200}},
      {"reflective with its normal map",
       -6.0f,
       {0.3f, -0.5f, -0.6f},
       {0.0f, 0.0f, 0.0f, 4.0f},
       {},
       Saturate(2.5f * reflection_mask)},
      {"legacy water", 0.0f, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, ripple, 0.0f},
  };
  constexpr std::uint32_t kSize = 4;
  nrhi::Texture* target = Target(kSize, kSize, nrhi::Format::RGBA32_FLOAT);
  nrhi::Pipeline* pipeline = ProbePipeline("scene.hlsl", "vs_main", "scene.hlsl", "ps_refl_gbuf",
                                           nrhi::Format::RGBA32_FLOAT);
  ASSERT_TRUE(target && pipeline);
  // Scales the normal to |x| + |y| + |z| = 1 and folds the lower hemisphere outwards, so the
  // length of the input does not matter. Example: {0.3, -0.5, -0.6} has the sum 1.4 and a negative
  // z, which gives (1 - 0.357, -(1 - 0.214)) = (0.643, -0.786).
  auto octahedral = [](Float3 n) {
    const float sum = std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]);
    std::array<float, 2> o = {n[0] / sum, n[1] / sum};
    if (n[2] / sum < 0.0f) {
      // Zero counts as positive, so the direction (0, 0, -1) goes to the corner (1, 1) and not to
      // (0, 0), which belongs to +z.
      o = {(1.0f - std::fabs(n[1] / sum)) * (n[0] >= 0.0f ? 1.0f : -1.0f),
           (1.0f - std::fabs(n[0] / sum)) * (n[1] >= 0.0f ? 1.0f : -1.0f)};
    }
    return o;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Slice slice;
    // The 0.1 matches what the row with a water mask takes off before scaling: 2.5 * (0.2 - 0.1) =
    // 0.25.
    slice.rows[kWatP3] = {0.0f, 0.1f, 0.0f, 0.0f};
    slice.rows[material_reference::kSWat0] = {1.0f, 1.0f, 0.8f, 1.2f};
    slice.rows[material_reference::kSV2] = {1.0f, 0.0f, 0.0f, 0.0f};
    // The ripple and reflective normals by the material reference (uv is
    // constant: the screen frame is zero).
    material_reference::Pixel pixel;
    pixel.s = slice.rows;
    pixel.overlay = row.overlay;
    pixel.macro = {Unorm(kMacro[0]), Unorm(kMacro[1]), Unorm(kMacro[2]), Unorm(kMacro[3])};
    pixel.normal_map = {1.0f, 1.0f, 1.0f, 1.0f};
    pixel.normal = {row.normal[0], row.normal[1], row.normal[2]};
    // A 4-pixel target spans 2 units of clip space, so one pixel is 0.5 wide and high, with y
    // falling downwards.
    pixel.dpx = {0.5f, 0.0f, 0.0f};
    pixel.dpy = {0.0f, -0.5f, 0.0f};
    // The same decoding as in the vertex stage. Rows without stored bytes get -1 in all three
    // components and 0 as the fourth value.
    for (int c = 0; c < 3; ++c) pixel.frame[c] = Unorm(row.weights[c]) * 2.0f - 1.0f;
    pixel.frame[3] = Unorm(row.weights[3]);
    // Taken from the table unless the family or the overlay calls for a normal that the material
    // reference computes.
    Float3 expected_normal = row.expected_normal;
    auto to_array = [](material_reference::V3 v) { return Float3{v.x, v.y, v.z}; };
    const material_reference::V3 shading = material_reference::ShadingNormal(pixel);
    if (row.family == -30.0f) {
      expected_normal = to_array(material_reference::WaterNormal(pixel, nullptr));
    } else if (row.overlay[3] > 3.5f) {
      expected_normal = to_array(material_reference::ReflectiveNormal(
          pixel, shading, material_reference::WorldUp(shading), nullptr));
    }
    DrawCall draw;
    draw.pipeline = pipeline;
    // Clip xy = 2.5 xy, w = 2.5: the plane fills the target at view depth 2.5.
    const float mvp[4][4] = {{kClipW, 0, 0, 0}, {0, kClipW, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, kClipW}};
    // Clip z is 1 for every vertex and w is 2.5, so the depth is 0.4 wherever the plane lies.
    // kPlaneZ therefore affects just the world position, from which the view direction is taken.
    std::memcpy(draw.constants.mvp, mvp, sizeof(mvp));
    draw.constants.cam_pos = {camera[0], camera[1], camera[2], row.family};
    draw.constants.overlay = row.overlay;
    Vertex vertex;
    std::memcpy(vertex.normal, row.normal.data(), 12);
    std::memcpy(vertex.weights, row.weights.data(), 4);
    draw.vertices = FullQuad(vertex, kPlaneZ);
    const std::vector<std::uint8_t> texels = Render(target, nullptr, slice, {draw});
    ASSERT_EQ(texels.size(), kSize * kSize * 16u);
    for (std::uint32_t y = 0; y < kSize; ++y) {
      for (std::uint32_t x = 0; x < kSize; ++x) {
        const std::string where = "pixel " + std::to_string(x) + "," + std::to_string(y);
        float weight = row.weight;
        // The legacy water's weight follows the view angle: looking along the ripple normal gives
        // -0.55, and a grazing view approaches -1. It therefore has to be computed per pixel.
        if (row.family == 0.0f) {
          const auto ndc = PixelNdc(x, y, kSize, kSize);
          const Float3 view =
              Normalize({camera[0] - ndc[0], camera[1] - ndc[1], camera[2] - kPlaneZ});
          const float rim = 1.0f - Saturate(Dot(view, ripple));
          weight = -(0.55f + 0.45f * rim * rim * rim);
        }
        const auto o = octahedral(expected_normal);
        const Float4 got = TexelAt(texels, nrhi::Format::RGBA32_FLOAT, y * kSize + x);
        // The target holds the encoded normal in xy, the view depth in z and the signed weight in
        // w.
        ExpectNear(got, {o[0], o[1], kClipW, weight}, nrhi::Format::RGBA32_FLOAT, 4, where);
        // Surfaces that never write depth carry the sign even at weight 0.
        EXPECT_EQ(std::signbit(got[3]), std::signbit(weight)) << where;
      }
    }
  }
}

namespace mref = material_reference;
using Texel = std::array<std::uint8_t, 4>;

// One draw of the material table: the constants, the quad's normal and
// stored frame bytes, the texels of t0, t3, t4, t5, t8, t9 and the cube,
// slice and character rows over the defaults, and the variants it runs in.
struct MaterialCase {
  // A case names just what differs from the defaults; the expected colour is not stored here but
  // computed by the material reference from the same inputs.
  const char* name;
  float family;
  Float4 tint = {};
  Float4 overlay = {};
  Float4 misc = {};
  Float4 mat_tint = {};
  // Tilted on all three axes and not of unit length, so a missing normalisation or a lost
  // component shows.
  Float3 normal = {0.2f, 0.3f, -0.9f};
  // Zero by default. The cases named for a stored frame set all four bytes, with a nonzero fourth
  // one.
  Texel weights = {};
  // This and the five texels after it repeat the colours the fixture binds by default.
  Texel diffuse = {200, 100, 50, 204};
  Texel macro = {153, 102, 0, 255};
  Texel decal = {0, 0, 51, 255};
  Texel normal_map = {255, 255, 255, 255};
  Texel detail = {255, 255, 255, 255};
  Texel spec = {255, 255, 255, 255};
  Texel cube = {128, 128, 128, 128};
  // Pairs of a row index and its new value. A pair replaces the entire row of four, so unchanged
  // components have to be repeated; the same goes for ch.
  std::vector<std::pair<int, Float4>> slice = {};
  std::vector<std::pair<int, Float4>> ch = {};
  // Showcase masks (sh_v2.y = z) to run in the SHOWCASE variant as well.
  std::vector<float> showcase = {};
};

// Builds the slice that all material cases start from. The values are nonzero in the rows set here
// and mostly differ between channels, so a swapped row or component changes the result.
Slice DefaultMaterialSlice() {
  Slice slice;
  slice.rows[mref::kSColor] = {0.1f, 0.1f, 0.1f, 0.1f};
  // The sun and the dynamic sun are normalised here and stored with a separate value in w.
  const mref::V3 sun = mref::Normalize({0.3f, 0.8f, -0.5f});
  slice.rows[mref::kSSun] = {sun.x, sun.y, sun.z, 1.1f};
  slice.rows[mref::kSEnv] = {1.2f, 1.5f, 0.2f, 0.9f};
  slice.rows[mref::kSFogp] = {0.05f, 0.1f, 2.0f, 0.7f};
  slice.rows[mref::kSFogc] = {0.2f, 0.1f, 0.05f, 0.5f};
  const mref::V3 dyn = mref::Normalize({0.48f, 0.6f, -0.64f});
  slice.rows[mref::kSDynSun] = {dyn.x, dyn.y, dyn.z, 1.3f};
  slice.rows[mref::kSDynAmb] = {0.1f, 0.12f, 0.14f, 0.3f};
  slice.rows[mref::kSDynMisc] = {1.1f, 0.2f, 0.0f, 0.0f};
  // The y and z components are placeholders: the test writes the showcase mask over them for each
  // run.
  slice.rows[mref::kSV2] = {1.0f, 0.0f, 0.0f, 0.0f};
  slice.rows[mref::kSWat0] = {1.0f, 0.9f, 0.8f, 1.2f};
  slice.rows[mref::kSWat1] = {0.1f, 0.2f, -0.1f, 0.05f};
  slice.rows[mref::kSWat2] = {1.0f, 1.0f, 2.0f, 2.0f};
  slice.rows[mref::kSWat3] = {0.5f, 0.05f, 24.0f, 0.3f};
  slice.rows[mref::kSOcMean] = {0.5f, 0.45f, 0.6f, 0.0f};
  const Float4 weights[6] = {{0.2f, 0.1f, 0.0f, 0.1f}, {0.1f, 0.0f, 0.2f, 0.0f},
                             {0.0f, 0.2f, 0.1f, 0.0f}, {0.1f, 0.1f, 0.0f, 0.2f},
                             {0.1f, 0.0f, 0.1f, 0.1f}, {0.0f, 0.1f, 0.1f, 0.2f}};
  // Six consecutive rows, starting at kSOcW0.
  for (int k = 0; k < 6; ++k) slice.rows[mref::kSOcW0 + k] = weights[k];
  slice.rows[mref::kSOcP0] = {0.4f, 0.35f, 0.3f, 0.0f};
  slice.rows[mref::kSOcP1] = {0.0f, 1.3f, 0.4f, 2.0f};
  slice.rows[mref::kSOcP2] = {0.6f, 0.9f, 0.3f, 0.0f};
  slice.rows[mref::kSOrf] = {0.8f, 3.0f, 1.0f, 0.0f};
  return slice;
}

// Fills the block for the character shading; rows not set here stay zero. The test uploads the
// array whole and passes the same array to the reference.
std::array<Float4, mref::kChRows> DefaultCharacterRows() {
  std::array<Float4, mref::kChRows> ch = {};
  const mref::V3 light = mref::Normalize({0.3f, 0.5f, -0.8f});
  ch[mref::kChLight] = {light.x, light.y, light.z, 2.0f};
  ch[mref::kChKey] = {0.9f, 0.8f, 0.7f, 1.2f};
  ch[mref::kChAmb] = {0.1f, 0.1f, 0.15f, 0.5f};
  // Nine consecutive rows that change with k: from {0.3, 0.1, 0.2} at k = 0 to {0.06, 0.26, 0.2}
  // at k = 8, each with 6 in the fourth component.
  for (int k = 0; k < 9; ++k) {
    ch[mref::kChSh0 + k] = {0.3f - 0.03f * k, 0.1f + 0.02f * k, 0.2f, 6.0f};
  }
  ch[mref::kChTintA] = {0.5f, 0.2f, 0.1f, 1.0f};
  ch[mref::kChTintB] = {0.1f, 0.3f, 0.6f, 0.8f};
  ch[mref::kChMisc] = {0.9f, 1.0f, 0.0f, 3.0f};
  ch[mref::kChKs] = {0.3f, 0.3f, 0.3f, 16.0f};
  ch[mref::kChRs] = {0.2f, 0.2f, 0.25f, 8.0f};
  ch[mref::kChRim] = {0.2f, 0.15f, 0.1f, 2.0f};
  return ch;
}

// Turns the bytes of a case into the fractions that sampling a 1x1 texture of them returns, in the
// reference's own row type.
mref::Row Unorms(const Texel& t) { return {Unorm(t[0]), Unorm(t[1]), Unorm(t[2]), Unorm(t[3])}; }

// The name serves the failure message alone; family, the flags in overlay and misc, and the texels
// decide which branch runs. Cases with nearly equal alpha sit on either side of a discard limit,
// such as 29 and 31 or 60 and 70, and belong together. A case with a showcase list is also drawn
// with those masks, for example with and without bit 256. When a case is added, omitted fields
// keep their defaults and the designators must follow the member order.
const MaterialCase kMaterialCases[] = {
    {.name = "sky dome",
     .family = -40.0f,
     .overlay = {1.0f, 1.3f, 0, 0},
     .misc = {0, 0.9f, 0, 0},
     .mat_tint = {0.0f, 0.6f, 0.8f, 2.0f},
     .decal = {100, 150, 200, 128}},
    {.name = "prop without bind flags: flat kd", .family = -21.0f},
    {.name = "prop with base, detail and spec maps on the stored frame",
     .family = -21.0f,
     .misc = {0, 0, 7, 2},
     .weights = {255, 128, 20, 200},
     .normal_map = {140, 110, 230, 255},
     .detail = {120, 150, 0, 255},
     .spec = {200, 40, 0, 255}},
    {.name = "prop with a base map on the screen frame",
     .family = -21.0f,
     .misc = {0, 0, 1, 0},
     .normal_map = {170, 90, 220, 255}},
    {.name = "alpha-tested prop below the limit", .family = -22.0f, .diffuse = {200, 100, 50, 29}},
    {.name = "alpha-tested prop at the limit, fixed-light spec",
     .family = -22.0f,
     .misc = {0, 0, 5, 0},
     .diffuse = {200, 100, 50, 31},
     .normal_map = {140, 110, 230, 255},
     .spec = {230, 10, 0, 255}},
    {.name = "default character, normal map and specular",
     .family = 1.0f,
     .overlay = {0, 0, 1, 0},
     .macro = {0, 140, 0, 110}},
    {.name = "default character without spec rows: no rim, no specular",
     .family = 1.0f,
     .ch = {{mref::kChKs, {0.3f, 0.3f, 0.3f, 0.0f}}, {mref::kChTintA, {0.5f, 0.2f, 0.1f, 0.0f}}}},
    {.name = "created character: mask map, multiplier, lens alpha",
     .family = 2.0f,
     .overlay = {0, 0, 0, 3},
     .misc = {0, 0.5f, 0, 0},
     .decal = {180, 0, 0, 255},
     .ch = {{mref::kChMisc, {0.9f, 2.0f, 1.0f, 3.0f}}}},
    {.name = "created character: no spec mask", .family = 2.0f, .overlay = {0, 0, 0, 2}},
    {.name = "pedestrian: red and blue masks", .family = 3.0f, .diffuse = {200, 4, 150, 255}},
    {.name = "pedestrian: own colour", .family = 3.0f},
    {.name = "hair", .family = 4.0f, .decal = {160, 0, 0, 255}},
    {.name = "hair, second family", .family = 5.0f, .decal = {250, 0, 0, 255}},
    {.name = "vehicle body: normal map and cube",
     .family = 6.0f,
     .overlay = {0, 1, 1, 0},
     .diffuse = {200, 100, 50, 180},
     .macro = {150, 110, 0, 255},
     .ch = {{mref::kChSh0, {0.5f, 0.5f, 0.4f, 12.0f}}}},
    {.name = "vehicle body: masked colour", .family = 6.0f, .diffuse = {200, 4, 150, 255}},
    {.name = "vehicle glass: tint colour, gloss 1",
     .family = 7.0f,
     .overlay = {0, 1, 0, 0},
     .diffuse = {200, 100, 50, 60},
     .ch = {{mref::kChMisc, {0.4f, 7.0f, 0.0f, 3.0f}}}},
    {.name = "base environment, lightmapped", .family = -1.0f, .tint = {1, 0, 0, 0}},
    {.name = "base environment, white fallback", .family = -1.0f},
    {.name = "base environment, macro",
     .family = -1.0f,
     .tint = {1, 0, 0, 0},
     .overlay = {2.0f, 0.7f, 1, 0},
     .showcase = {256.0f + 4, 256.0f + 4 + 256}},
    {.name = "base environment, base, detail and spec maps",
     .family = -1.0f,
     .tint = {1, 0, 0, 0},
     .misc = {0, 0, 7, 3},
     .normal_map = {140, 110, 230, 255},
     .detail = {120, 150, 0, 255},
     .spec = {220, 30, 0, 255}},
    {.name = "base environment, base map on the stored frame",
     .family = -1.0f,
     .misc = {0, 0, 1, 0},
     .weights = {20, 255, 128, 100},
     .normal_map = {90, 170, 220, 255}},
    {.name = "default environment: the raw normal",
     .family = -2.0f,
     .misc = {0, 0, 1, 0},
     .normal_map = {90, 170, 200, 255}},
    {.name = "decal environment: clamped art and macro",
     .family = -3.0f,
     .overlay = {1.0f, 0.5f, 1, 1},
     .decal = {30, 200, 90, 150},
     .showcase = {256.0f + 4, 256.0f + 4 + 256}},
    {.name = "decal environment tileable",
     .family = -4.0f,
     .overlay = {0, 0, 0, 2},
     .decal = {30, 200, 90, 100},
     .showcase = {256.0f + 4}},
    {.name = "reflective: normal map, trims, masks and cube",
     .family = -5.0f,
     .tint = {1, 0, 0, 0},
     .overlay = {0, 0, 0, 4},
     .misc = {520470, 0.5f, 6, 1},
     .decal = {200, 60, 240, 255},
     .normal_map = {150, 100, 220, 255},
     .cube = {90, 160, 220, 255}},
    {.name = "reflective: isolation 4 is the squared cube",
     .family = -5.0f,
     .overlay = {0, 0, 0, 4},
     .misc = {500500, 0, 4, 0},
     .decal = {200, 60, 240, 255},
     .cube = {90, 160, 220, 255}},
    {.name = "reflective simple: masks, cube at a level",
     .family = -6.0f,
     .overlay = {0, 0, 0, 3},
     .misc = {0, 0, 2, 0},
     .decal = {100, 120, 230, 255},
     .cube = {90, 160, 220, 255}},
    {.name = "reflective simple: isolation 5, no spec and no cube",
     .family = -6.0f,
     .overlay = {0, 0, 0, 3},
     .misc = {0, 0, 5, 0},
     .decal = {100, 120, 230, 255}},
    {.name = "debug view 7: the lightmap", .family = -5.0f, .misc = {0, 0, 7, 0}},
    {.name = "debug view 8: the lightmap UV", .family = -6.0f, .misc = {0, 0, 8, 0}},
    {.name = "debug view 9: its status",
     .family = -8.0f,
     .tint = {1, 0, 0, 0},
     .misc = {0, 0, 9, 0}},
    {.name = "alpha test below the world limit", .family = -7.0f, .diffuse = {200, 100, 50, 29}},
    {.name = "a skinned item is never alpha-tested",
     .family = -7.0f,
     .tint = {0, 1, 0, 0},
     .diffuse = {200, 100, 50, 10}},
    {.name = "nor is one with t4 in use",
     .family = -1.0f,
     .overlay = {0, 0, 0, 3},
     .diffuse = {200, 100, 50, 10}},
    {.name = "alpha test at the world limit keeps the alpha",
     .family = -7.0f,
     .diffuse = {200, 100, 50, 31}},
    {.name = "environment diffuse at linear 2: reduced curve",
     .family = -8.0f,
     .diffuse = {255, 255, 255, 255},
     .slice = {{mref::kSSun, {0.0f, 1.0f, 0.0f, 6.0f}}}},
    {.name = "environment diffuse", .family = -8.0f},
    {.name = "tree", .family = -9.0f},
    {.name = "animated tree at the floor",
     .family = -10.0f,
     .slice = {{mref::kSEnv, {1.2f, 1.5f, 0.9f, 0.9f}}}},
    {.name = "proxy world", .family = -11.0f},
    {.name = "incandescent", .family = -12.0f},
    {.name = "reflective transparent: premultiplied, never tested",
     .family = -13.0f,
     .diffuse = {200, 100, 50, 128}},
    {.name = "reflective transparent below every limit",
     .family = -13.0f,
     .diffuse = {200, 100, 50, 10}},
    {.name = "scrolling incandescent, never tested",
     .family = -14.0f,
     .misc = {0.3f, 0.1f, 1.7f, 0},
     .diffuse = {200, 100, 50, 10}},
    {.name = "flowing water: stored tangent, mask and cube",
     .family = -30.0f,
     .tint = {1, 0, 0, 0},
     .overlay = {1, 1, 0, 0},
     .misc = {0, 0.5f, 0, 0},
     .normal = {0.1f, 0.2f, -0.95f},
     .weights = {255, 128, 128, 200},
     .macro = {150, 110, 240, 255},
     .decal = {220, 0, 250, 255},
     .cube = {90, 160, 220, 255}},
    {.name = "flowing water on the screen frame, no mask",
     .family = -30.0f,
     .macro = {150, 110, 240, 255}},
    {.name = "ocean with the cube and tone-down map",
     .family = -31.0f,
     .overlay = {0, 1, 1, 1},
     .macro = {150, 110, 200, 90},
     .detail = {100, 140, 160, 200},
     .spec = {120, 0, 0, 255},
     .cube = {90, 160, 220, 255}},
    {.name = "ocean reflection sheet",
     .family = -32.0f,
     .tint = {0, 0, 0, 0},
     .slice = {{mref::kSOrf, {0.8f, -1.0f, -3.0f, 0.0f}}}},
    {.name = "legacy lit by the default light", .family = 0.0f},
    {.name = "legacy lightmapped with art and macro",
     .family = 0.0f,
     .tint = {1, 0, 0, 0},
     .overlay = {1.0f, 0.6f, 1, 1},
     .decal = {30, 200, 90, 150},
     .showcase = {256.0f + 4, 256.0f + 4 + 256}},
    {.name = "legacy unlit with a material tint",
     .family = 0.0f,
     .tint = {0, 0, 1, 0},
     .mat_tint = {0.5f, 0.8f, 1.2f, 1.0f}},
    {.name = "legacy below its limit", .family = 0.0f, .diffuse = {200, 100, 50, 88}},
    {.name = "unclassified code as legacy", .family = -17.0f, .diffuse = {200, 100, 50, 95}},
    {.name = "legacy water with the ripple map and cube",
     .family = 0.0f,
     .overlay = {0.5f, 1, 1, 0},
     .misc = {2, 0.05f, 0.1f, 2},
     .mat_tint = {0.1f, 0.2f, 0.3f, 0.4f}},
    {.name = "legacy water without a body",
     .family = 0.0f,
     .overlay = {0.5f, 0, 1, 1},
     .misc = {2, 0.05f, 0.1f, 1},
     .mat_tint = {0.1f, 0.2f, 0.3f, 0.4f}},
    {.name = "transparent item",
     .family = 0.0f,
     .misc = {1, 0.05f, 0.1f, 1.5f},
     .mat_tint = {0.1f, 0.2f, 0.3f, -0.4f},
     .diffuse = {200, 100, 50, 70}},
    {.name = "transparent item below the squared limit",
     .family = 0.0f,
     .misc = {1, 0.05f, 0.1f, 1.5f},
     .diffuse = {200, 100, 50, 60}},
    {.name = "flat-colour override", .family = -5.0f, .tint = {0.3f, 0.6f, 0.9f, 0.7f}},
};

TEST_P(SceneShaderTest, MaterialFamiliesMatchTheirFormulas) {
  // Small on purpose of speed is not needed to be known here: what counts is that position and
  // view direction still differ between the eight pixels.
  constexpr std::uint32_t kWidth = 4, kHeight = 2;
  const Float4 clear = {0.1f, 0.2f, 0.3f, 0.4f};
  // The references' own landmarks.
  EXPECT_NEAR(mref::EncodeOne(2.0f, false, true), mref::EncodeOne(1.0f, false, true), 1e-6f);
  // The reduced form under HDR clamps to 1, while the classic one checked above stays level from
  // an input of 1 onwards.
  EXPECT_EQ(mref::EncodeOne(2.0f, true, true), 1.0f);
  // One texture per texel value and kind.
  std::map<std::pair<Texel, bool>, nrhi::TextureView*> views;
  // Looks a texture up by texel and kind and makes it on first use. Texture queues the upload, so
  // a new view gets its contents in the Render call that first draws with it.
  auto view_of = [&](const Texel& texel, bool cube) {
    // A reference into the map: the lookup inserts a null entry, and the assignment below fills
    // that same entry.
    nrhi::TextureView*& view = views[{texel, cube}];
    if (!view) view = Texture(texel.data(), cube);
    return view;
  };
  // Three separate builds of the pixel shader. HDR together with the showcase is not run here; the
  // frame test covers it.
  struct Variant {
    const char* name;
    bool hdr;
    bool showcase;
  } variants[] = {{"classic", false, false}, {"HDR", true, false}, {"SHOWCASE", false, true}};
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    const nrhi::Format format =
        variant.hdr ? nrhi::Format::RGBA16_FLOAT : nrhi::Format::RGBA8_UNORM;
    nrhi::Texture* target = Target(kWidth, kHeight, format);
    ASSERT_NE(target, nullptr);
    BuildFamily(target, variant.hdr, variant.showcase);
    for (const MaterialCase& row : kMaterialCases) {
      SCOPED_TRACE(row.name);
      // 255.4 lies just below the threshold of 255.5, so the two plain variants run with the
      // showcase off.
      std::vector<float> masks = {255.4f};
      // A case without a showcase list leaves this empty, and the loop below then skips it in the
      // SHOWCASE variant.
      if (variant.showcase) masks = row.showcase;
      for (float mask_value : masks) {
        SCOPED_TRACE("showcase " + std::to_string(mask_value));
        Slice slice = DefaultMaterialSlice();
        for (const auto& [index, value] : row.slice) slice.rows[index] = value;
        // Written after the case's own rows, so a case cannot set these two itself. Both sides of
        // the split get the same mask, which makes the position of the split irrelevant.
        slice.rows[mref::kSV2][1] = slice.rows[mref::kSV2][2] = mask_value;
        std::array<Float4, mref::kChRows> ch = DefaultCharacterRows();
        for (const auto& [index, value] : row.ch) ch[index] = value;
        // Render does not fill the character buffer, so it is written here before each draw.
        std::memcpy(device_->MapBuffer(character_), ch.data(), sizeof(ch));
        // Points the fixture's bindings at this case's textures. The old views stay in views_ and
        // are still destroyed at the end; the lightmap is the one texture that stays the same for
        // all cases.
        diffuse_ = view_of(row.diffuse, false);
        macro_ = view_of(row.macro, false);
        decal_ = view_of(row.decal, false);
        normal_ = view_of(row.normal_map, false);
        detail_ = view_of(row.detail, false);
        spec_ = view_of(row.spec, false);
        cube_ = view_of(row.cube, true);
        ASSERT_TRUE(diffuse_ && macro_ && decal_ && normal_ && detail_ && spec_ && cube_);

        DrawCall draw;
        draw.pipeline = GpuState().pso_opaque_no_depth;
        draw.constants.tint = row.tint;
        draw.constants.cam_pos = {kCamera[0], kCamera[1], kCamera[2], row.family};
        draw.constants.mat_tint = row.mat_tint;
        draw.constants.overlay = row.overlay;
        draw.constants.misc = row.misc;
        Vertex vertex;
        std::memcpy(vertex.normal, row.normal.data(), 12);
        std::memcpy(vertex.weights, row.weights.data(), 4);
        // Constant over the quad, so uv2 has no screen derivatives. The debug view of the lightmap
        // UV shows these two numbers.
        vertex.uv2[0] = 0.3f;
        vertex.uv2[1] = 0.7f;
        draw.vertices = FullQuad(vertex);
        // uv = 0.25 (x, -y): a screen tangent frame of known derivatives.
        for (Vertex& v : draw.vertices) {
          // u runs from -0.25 at the left edge to 0.25 at the right, v from -0.25 at the top to
          // 0.25 at the bottom.
          v.uv[0] = 0.25f * v.position[0];
          v.uv[1] = -0.25f * v.position[1];
        }
        const std::vector<std::uint8_t> texels = Render(target, nullptr, slice, {draw}, clear);
        ASSERT_EQ(texels.size(), kWidth * kHeight * NativeFrameHarness::BytesPerTexel(format));

        mref::Pixel pixel;
        pixel.tint = row.tint;
        pixel.cam_pos = draw.constants.cam_pos;
        pixel.mat_tint = row.mat_tint;
        pixel.overlay = row.overlay;
        pixel.misc = row.misc;
        // A pointer to this round's slice, and ch likewise to the local array, so the reference
        // sees exactly the rows that were uploaded.
        pixel.s = slice.rows;
        pixel.ch = ch.data();
        pixel.diffuse = Unorms(row.diffuse);
        pixel.lightmap = Unorms({kLightmap[0], kLightmap[1], kLightmap[2], kLightmap[3]});
        pixel.macro = Unorms(row.macro);
        pixel.decal = Unorms(row.decal);
        pixel.normal_map = Unorms(row.normal_map);
        pixel.detail = Unorms(row.detail);
        pixel.spec = Unorms(row.spec);
        pixel.cube = Unorms(row.cube);
        pixel.normal = {row.normal[0], row.normal[1], row.normal[2]};
        // One pixel step: 2 / 4 = 0.5 to the right and 2 / 2 = 1 downwards.
        pixel.dpx = {2.0f / kWidth, 0.0f, 0.0f};
        pixel.dpy = {0.0f, -2.0f / kHeight, 0.0f};
        // The matching steps in uv: 0.25 * 0.5 = 0.125 in u per column and 0.25 * 1 = 0.25 in v
        // per row. Both are positive, because v grows downwards while y falls.
        pixel.duvx = {0.25f * 2.0f / kWidth, 0.0f};
        pixel.duvy = {0.0f, 0.25f * 2.0f / kHeight};
        // Bytes to the range -1 to 1 for the direction, and a plain fraction for the fourth value,
        // as the vertex stage hands them on.
        for (int c = 0; c < 3; ++c) pixel.frame[c] = Unorm(row.weights[c]) * 2.0f - 1.0f;
        pixel.frame[3] = Unorm(row.weights[3]);
        pixel.uv2 = {0.3f, 0.7f};
        pixel.hdr = variant.hdr;
        // Decodes as FrameReference does: 255.4 gives -1, 260 gives 4 and 516 gives 260, which is
        // the bits 4 and 256.
        pixel.mask =
            mask_value < 255.5f ? -1 : static_cast<int>(std::floor(mask_value + 0.5f)) - 256;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
          for (std::uint32_t x = 0; x < kWidth; ++x) {
            const auto ndc = PixelNdc(x, y, kWidth, kHeight);
            // The only input that changes from pixel to pixel; everything else is constant over
            // the quad.
            pixel.rel_pos = {ndc[0] - kCamera[0], ndc[1] - kCamera[1], 0.5f - kCamera[2]};
            const std::optional<Float4> expected = mref::Material(pixel);
            // A discarded pixel is expected to show the clear colour, so the alpha-test cases
            // check that nothing was written.
            ExpectNear(TexelAt(texels, format, y * kWidth + x), expected.value_or(clear), format, 4,
                       "pixel " + std::to_string(x) + "," + std::to_string(y));
          }
        }
      }
    }
  }
}

// Every TEST_P above runs once per backend. The function gives the suffix of the test name, which
// GoogleTest restricts to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SceneShaderTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });
}  // namespace
}  // namespace sorvane::native_scene
