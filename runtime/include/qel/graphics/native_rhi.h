#pragma once

// The native rendering interface: the small device and command-list layer
// through which the program draws into the guest output image, with one
// implementation over each graphics backend (Direct3D 12 and Vulkan). Both
// record into the backend's own command stream within its current
// submission, so native drawing and emulated GPU work share one queue and
// one clock: submission numbers.
//
// Ownership: the active backend creates the device on first use and keeps
// it, opens a frame on the guest output image for each native frame and
// hands the program a NativeGuestOutputRenderContext (native_guest_output.h
// holds the registry that does so). The device, its command list and each
// frame's output texture stay the backend's. Every object made by a Create
// operation goes back through the matching Destroy operation, which keeps
// the GPU object alive until every submission that may use it has
// completed; the destructors are protected so that no caller can delete an
// object behind the device's back. Binding layouts have no Destroy
// operation and live as long as the device.
//
// Threads: the program calls the device and the command list from within
// its native renderer and post-processor, on the "GPU Commands" thread;
// recording happens only between the backend's frame begin and the return
// of that call.
//
// Recording: bind a layout first (rebinding drops every binding of the
// previous one), then pipelines, bindings, targets, viewport and scissor,
// then draw. Transitions are queued and FlushBarriers records them; the
// caller tracks its textures' states. The output texture arrives in
// ResourceState::kGuestOutput and is left in it. Data copied into a
// readback buffer during submission S may be read once
// GetCompletedSubmission() >= S (after InvalidateBufferRange on Vulkan).
//
// Description records are plain structures that the caller fills and keeps
// only for the duration of the call; text pointers are borrowed. Their
// layout is shared with code built separately from this library and is
// pinned below.
//
// This header stands alone: the Direct3D 12 handles of the context are only
// declared, so no platform or driver header comes with it.

#include <cstddef>
#include <cstdint>

// The Direct3D 12 interfaces are structs, as the platform headers declare
// them.
struct ID3D12CommandQueue;
struct ID3D12Device;
struct ID3D12Resource;

namespace qel::graphics::nrhi {

class BindingLayout;
class Buffer;
class Cmd;
class Device;
class Pipeline;
class Shader;
class Texture;
class TextureView;

// What GetBackend reports.
enum class Backend : std::uint32_t {
  kD3D12 = 0,
  kVulkan = 1,
};

// Formats of textures, views, pipelines and vertex input. NONE means no
// format, or the texture's own where the field allows it; numbers above
// R11G11B10_FLOAT are treated as NONE. BC1_UNORM to BC5_UNORM use 4x4 blocks,
// every other format 1x1.
enum class Format : std::uint32_t {
  NONE = 0,
  RGBA8_UNORM = 1,
  RGBA8_UINT = 2,
  R8_UNORM = 3,
  RG8_UNORM = 4,
  B5G6R5_UNORM = 5,
  RG16_UNORM = 6,
  RGB10A2_UNORM = 7,
  R32_FLOAT = 8,
  RG32_FLOAT = 9,
  RGB32_FLOAT = 10,
  RGBA32_FLOAT = 11,
  D32_FLOAT = 12,  // the only depth format
  BC1_UNORM = 13,
  BC2_UNORM = 14,
  BC3_UNORM = 15,
  BC4_UNORM = 16,
  BC5_UNORM = 17,
  RGBA16_FLOAT = 18,
  R11G11B10_FLOAT = 19,
};
inline constexpr std::uint32_t kLastFormat = 19;

// Memory of a buffer.
enum class MemoryKind : std::uint32_t {
  kDeviceLocal = 0,  // written by copies and the GPU
  kUpload = 1,       // the CPU writes, the GPU reads
  kReadback = 2,     // the GPU writes by copy, the CPU reads
};

// Initial state of a texture and the states of TransitionTexture.
enum class ResourceState : std::uint32_t {
  kCommon = 0,
  kRenderTarget = 1,
  kDepthWrite = 2,
  kPixelShaderRead = 3,
  kCopySource = 4,
  kCopyDest = 5,
  // Generic read on Direct3D 12; read by all shader stages on Vulkan.
  kGenericRead = 6,
  // The guest output's resting state, the one it has at frame begin.
  kGuestOutput = 7,
};

struct BufferDesc {
  static constexpr std::uint32_t kUsageGeneral = 0;
  static constexpr std::uint32_t kUsageVertexIndex = 1;
  static constexpr std::uint32_t kUsageCopySource = 2;

  std::uint64_t size = 0;  // bytes
  MemoryKind memory = MemoryKind::kDeviceLocal;
  std::uint32_t usage = kUsageGeneral;  // read by Vulkan only
};

struct TextureDesc {
  static constexpr std::uint32_t kKind2D = 0;
  static constexpr std::uint32_t kKindCube = 1;  // six faces
  static constexpr std::uint32_t kKind3D = 2;

  static constexpr std::uint32_t kUsageRenderTarget = 1u << 0;
  static constexpr std::uint32_t kUsageDepthStencil = 1u << 1;
  static constexpr std::uint32_t kUsageCopySource = 1u << 2;  // read by Vulkan only

  std::uint32_t kind = kKind2D;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth = 1;  // 3D textures only
  std::uint32_t mip_count = 1;
  std::uint32_t sample_count = 1;
  Format format = Format::NONE;
  std::uint32_t usage = 0;
  // The rest is read by Direct3D 12 only: the state the texture is created
  // in and its optimised clear values.
  ResourceState initial_state = ResourceState::kCopyDest;
  float clear_color[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // red, green, blue, alpha
  float clear_depth = 1.0f;
};

struct TextureViewDesc {
  static constexpr std::uint32_t kKind2D = 0;
  // Multisampled 2D on Direct3D 12, plain 2D on Vulkan.
  static constexpr std::uint32_t kKind2DMultisample = 1;
  static constexpr std::uint32_t kKindCube = 2;
  static constexpr std::uint32_t kKind3D = 3;

  static constexpr std::uint32_t kAllMips = 0xFFFFFFFFu;

  // Swizzle selectors: 0 to 3 pick the source's red, green, blue or alpha;
  // kSwizzleZero gives 0 and kSwizzleOne (or any larger value) gives 1.
  static constexpr std::uint8_t kSwizzleRed = 0;
  static constexpr std::uint8_t kSwizzleGreen = 1;
  static constexpr std::uint8_t kSwizzleBlue = 2;
  static constexpr std::uint8_t kSwizzleAlpha = 3;
  static constexpr std::uint8_t kSwizzleZero = 4;
  static constexpr std::uint8_t kSwizzleOne = 5;

  std::uint32_t kind = kKind2D;
  Format format = Format::NONE;  // NONE: the texture's own format
  std::uint32_t first_mip = 0;
  std::uint32_t mip_count = kAllMips;  // kAllMips: every mip from first_mip
  // Red, green, blue, alpha; the default passes the texture through.
  std::uint8_t swizzle[4] = {kSwizzleRed, kSwizzleGreen, kSwizzleBlue, kSwizzleAlpha};
};

struct BindingParamDesc {
  static constexpr std::uint32_t kKindConstants = 0;  // 32-bit root constants
  static constexpr std::uint32_t kKindConstantBuffer = 1;
  static constexpr std::uint32_t kKindShaderResourceBuffer = 2;
  static constexpr std::uint32_t kKindTextureTable = 3;

  static constexpr std::uint32_t kVisibilityAll = 0;
  static constexpr std::uint32_t kVisibilityVertex = 1;
  static constexpr std::uint32_t kVisibilityPixel = 2;

  std::uint32_t kind = kKindConstants;
  std::uint32_t shader_register = 0;  // a table's first register
  // Number of 32-bit constants, or number of textures in a table.
  std::uint32_t count = 0;
  std::uint32_t visibility = kVisibilityAll;  // read by Direct3D 12 only
};

struct StaticSamplerDesc {
  static constexpr std::uint32_t kFilterPoint = 0;
  static constexpr std::uint32_t kFilterLinear = 1;
  static constexpr std::uint32_t kFilterAnisotropic = 2;

  static constexpr std::uint32_t kAddressWrap = 0;
  static constexpr std::uint32_t kAddressClamp = 1;  // and any other non-zero value

  std::uint32_t shader_register = 0;
  std::uint32_t filter = kFilterPoint;
  std::uint32_t address_mode = kAddressWrap;  // all three axes
  std::uint32_t max_anisotropy = 0;
};

// A binding layout's parameters are addressed by their index in `params`
// (the "parameter" of the command-list operations).
struct BindingLayoutDesc {
  static constexpr std::uint32_t kMaxParams = 12;
  static constexpr std::uint32_t kMaxSamplers = 4;

  BindingParamDesc params[kMaxParams] = {};
  std::uint32_t param_count = 0;
  StaticSamplerDesc samplers[kMaxSamplers] = {};
  std::uint32_t sampler_count = 0;
  std::uint8_t flags = 0;  // Direct3D 12 root-signature flags
};

// One preprocessor definition; a list ends with an entry whose name is null.
struct ShaderDefine {
  const char* name = nullptr;
  const char* value = nullptr;
};

// A description meant for both backends carries both the HLSL (compiled by
// Direct3D 12) and the SPIR-V (taken by Vulkan).
struct ShaderDesc {
  static constexpr std::uint32_t kStageVertex = 0;
  static constexpr std::uint32_t kStagePixel = 1;  // and any other non-zero value

  std::uint32_t stage = kStageVertex;
  const char* name = nullptr;  // messages and source name; may be null
  const char* hlsl_source = nullptr;
  const char* entry_point = nullptr;
  const ShaderDefine* defines = nullptr;  // may be null
  const std::uint32_t* spirv_code = nullptr;
  std::uint64_t spirv_size = 0;  // bytes
};

// One vertex attribute; all come from vertex buffer slot 0, per vertex.
struct InputElementDesc {
  const char* semantic_name = nullptr;  // Direct3D 12
  std::uint32_t semantic_index = 0;     // Direct3D 12
  std::uint32_t location = 0;           // Vulkan
  Format format = Format::NONE;
  std::uint32_t offset = 0;  // bytes within the vertex
};

// Triangles only; list or strip is chosen when drawing. Fill is solid, depth
// bias 0, and front faces are the clockwise ones.
struct GraphicsPipelineDesc {
  static constexpr std::uint32_t kMaxInputElements = 16;

  // Blend factors; any other value acts as kBlendOne.
  static constexpr std::uint32_t kBlendZero = 0;
  static constexpr std::uint32_t kBlendOne = 1;
  static constexpr std::uint32_t kBlendSrcAlpha = 2;
  static constexpr std::uint32_t kBlendInvSrcAlpha = 3;
  // Blend operations; any other value acts as kBlendOpAdd.
  static constexpr std::uint32_t kBlendOpAdd = 0;
  static constexpr std::uint32_t kBlendOpMin = 1;

  static constexpr std::uint8_t kWriteRed = 1u << 0;
  static constexpr std::uint8_t kWriteGreen = 1u << 1;
  static constexpr std::uint8_t kWriteBlue = 1u << 2;
  static constexpr std::uint8_t kWriteAlpha = 1u << 3;
  static constexpr std::uint8_t kWriteAll = 0xF;

  // Depth comparisons; any other value acts as kCompareAlways.
  static constexpr std::uint32_t kCompareAlways = 0;
  static constexpr std::uint32_t kCompareLess = 1;
  static constexpr std::uint32_t kCompareLessEqual = 2;

  static constexpr std::uint32_t kCullNone = 0;
  static constexpr std::uint32_t kCullFront = 1;
  static constexpr std::uint32_t kCullBack = 2;

  // All three are required.
  BindingLayout* binding_layout = nullptr;
  Shader* vertex_shader = nullptr;
  Shader* pixel_shader = nullptr;
  // An input layout is built only for 1 to kMaxInputElements elements.
  const InputElementDesc* input_elements = nullptr;
  std::uint32_t input_element_count = 0;
  std::uint32_t vertex_stride = 0;  // bytes; Vulkan (Direct3D 12 takes SetVertexBuffer's)
  bool blend_enable = false;
  std::uint32_t src_color_blend = kBlendOne;
  std::uint32_t dst_color_blend = kBlendZero;
  std::uint32_t color_blend_op = kBlendOpAdd;
  std::uint32_t src_alpha_blend = kBlendOne;
  std::uint32_t dst_alpha_blend = kBlendZero;
  std::uint32_t alpha_blend_op = kBlendOpAdd;
  std::uint8_t color_write_mask = kWriteAll;
  bool depth_test = false;
  bool depth_write = false;
  std::uint32_t depth_compare = kCompareAlways;
  std::uint32_t cull_mode = kCullNone;
  bool depth_clip = true;
  Format color_format = Format::NONE;  // NONE: no colour target, else exactly one
  Format depth_format = Format::NONE;  // NONE: no depth target
  std::uint32_t sample_count = 1;
};

struct Viewport {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  float min_depth = 0.0f;
  float max_depth = 1.0f;
};

// Right and bottom are exclusive.
struct ScissorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The virtual operations of every class below are listed in their vtable
// slot order, which code built separately relies on: reorder nothing and
// insert nothing between them.

class Buffer {
 public:
  virtual std::uint64_t GetSize() const = 0;

 protected:
  virtual ~Buffer() = default;
};

class Texture {
 public:
  virtual std::uint32_t GetWidth() const = 0;
  virtual std::uint32_t GetHeight() const = 0;
  // The format of its description.
  virtual Format GetFormat() const = 0;

 protected:
  virtual ~Texture() = default;
};

class TextureView {
 protected:
  virtual ~TextureView() = default;
};

class BindingLayout {
 protected:
  virtual ~BindingLayout() = default;
};

class Shader {
 protected:
  virtual ~Shader() = default;
};

class Pipeline {
 protected:
  virtual ~Pipeline() = default;
};

class Device {
 public:
  virtual Backend GetBackend() const = 0;
  // Create operations return null on failure.
  virtual Buffer* CreateBuffer(const BufferDesc& desc) = 0;
  virtual Texture* CreateTexture(const TextureDesc& desc) = 0;
  // The CPU address of an upload or readback buffer (null for a device-local
  // one); it stays mapped until UnmapBuffer, and repeated calls return the
  // same address.
  virtual void* MapBuffer(Buffer* buffer) = 0;
  virtual void UnmapBuffer(Buffer* buffer) = 0;
  // Makes GPU writes in the range visible to the CPU.
  virtual void InvalidateBufferRange(Buffer* buffer, std::uint64_t offset, std::uint64_t size) = 0;
  virtual void DestroyShader(Shader* shader) = 0;
  virtual void DestroyPipeline(Pipeline* pipeline) = 0;
  virtual void DestroyTextureView(TextureView* view) = 0;
  virtual void DestroyTexture(Texture* texture) = 0;
  virtual void DestroyBuffer(Buffer* buffer) = 0;
  virtual TextureView* CreateTextureView(Texture* texture, const TextureViewDesc& desc) = 0;
  virtual BindingLayout* CreateBindingLayout(const BindingLayoutDesc& desc) = 0;
  virtual Shader* CreateShader(const ShaderDesc& desc) = 0;
  virtual Pipeline* CreateGraphicsPipeline(const GraphicsPipelineDesc& desc) = 0;
  // The requested count halved until the backend supports it; at least 1.
  virtual std::uint32_t GetSupportedSampleCount(Format format, std::uint32_t requested) = 0;
  // The submission being recorded, and the last one the GPU has finished.
  virtual std::uint64_t GetCurrentSubmission() = 0;
  virtual std::uint64_t GetCompletedSubmission() = 0;

 protected:
  // The backend destroys its device with everything it still holds.
  virtual ~Device() = default;
};

class Cmd {
 public:
  static constexpr std::uint32_t kMaxTextureViews = 8;
  static constexpr std::uint32_t kTopologyTriangleList = 0;
  static constexpr std::uint32_t kTopologyTriangleStrip = 1;

  // Binds the layout and forgets all bindings made before.
  virtual void SetBindingLayout(BindingLayout* layout) = 0;
  virtual void SetPipeline(Pipeline* pipeline) = 0;
  // `count` 32-bit values, placed `first` values into the parameter.
  virtual void SetRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                                std::uint32_t first) = 0;
  virtual void SetConstantBuffer(std::uint32_t parameter, Buffer* buffer,
                                 std::uint64_t offset) = 0;
  virtual void SetShaderResourceBuffer(std::uint32_t parameter, Buffer* buffer,
                                       std::uint64_t offset) = 0;
  // A table of one.
  virtual void SetTextureView(std::uint32_t parameter, TextureView* view) = 0;
  virtual void SetTextureViewPair(std::uint32_t parameter, TextureView* first,
                                  TextureView* second) = 0;
  // At most kMaxTextureViews.
  virtual void SetTextureViews(std::uint32_t parameter, TextureView* const* views,
                               std::uint32_t count) = 0;
  // Either may be null.
  virtual void SetRenderTargets(Texture* color, Texture* depth) = 0;
  virtual void ClearColor(Texture* target, const float rgba[4]) = 0;
  virtual void ClearDepth(Texture* target, float depth) = 0;
  virtual void SetViewport(const Viewport& viewport) = 0;
  virtual void SetScissor(const ScissorRect& rect) = 0;
  virtual void SetVertexBuffer(Buffer* buffer, std::uint64_t offset, std::uint32_t size,
                               std::uint32_t stride) = 0;
  // Indices are always 16-bit.
  virtual void SetIndexBuffer(Buffer* buffer, std::uint64_t offset, std::uint32_t size) = 0;
  virtual void SetPrimitiveTopology(std::uint32_t topology) = 0;
  // One instance each.
  virtual void Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) = 0;
  virtual void DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                           std::int32_t base_vertex) = 0;
  virtual void CopyBufferToTexture(Texture* destination, std::uint32_t mip,
                                   std::uint32_t array_slice, Buffer* source,
                                   std::uint64_t source_offset, std::uint32_t row_pitch,
                                   std::uint32_t width, std::uint32_t height,
                                   std::uint32_t depth) = 0;
  // `mip` is the subresource index; textures read back have one array slice.
  virtual void CopyTextureToBuffer(Buffer* destination, std::uint64_t destination_offset,
                                   std::uint32_t row_pitch, Texture* source, std::uint32_t mip,
                                   std::uint32_t width, std::uint32_t height) = 0;
  // Queued until FlushBarriers.
  virtual void TransitionTexture(Texture* texture, ResourceState before,
                                 ResourceState after) = 0;
  virtual void FlushBarriers() = 0;
  // Attributes the following GPU work to a timing bucket of the backend.
  virtual void SetGpuTimestampBucket(std::uint8_t bucket) = 0;

 protected:
  virtual ~Cmd() = default;
};

}  // namespace qel::graphics::nrhi

namespace qel::graphics {

// What the backend hands the native renderer, the post-processor and the
// submission callback; the callee reads it during the call only. A value
// left at its defaults is the all-zero context of the backend's shutdown
// call.
struct NativeGuestOutputRenderContext {
  static constexpr std::uint32_t kApiNone = 0;  // the shutdown call only
  static constexpr std::uint32_t kApiD3D12 = 1;
  static constexpr std::uint32_t kApiVulkan = 2;

  std::uint32_t api = kApiNone;
  // The output image to draw.
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  // The size at which the presenter shows it: the console video mode, or the
  // widened size.
  std::uint32_t display_width = 0;
  std::uint32_t display_height = 0;
  nrhi::Device* device = nullptr;
  nrhi::Cmd* cmd = nullptr;
  nrhi::Texture* output = nullptr;  // wraps the output image
  // Set only in the Direct3D 12 calls of the native renderer and of the
  // submission callback; null and 0 otherwise.
  ID3D12Device* d3d12_device = nullptr;
  ID3D12CommandQueue* d3d12_queue = nullptr;  // the direct queue
  ID3D12Resource* d3d12_output = nullptr;
  std::uint32_t d3d12_output_state = 0;  // D3D12_RESOURCE_STATES at frame begin
};

}  // namespace qel::graphics

// Layouts shared with separately built code.
namespace qel::graphics::nrhi {

static_assert(sizeof(Format) == 4 && sizeof(MemoryKind) == 4 && sizeof(ResourceState) == 4 &&
              sizeof(Backend) == 4);

static_assert(sizeof(BufferDesc) == 16);
static_assert(offsetof(BufferDesc, size) == 0);
static_assert(offsetof(BufferDesc, memory) == 8);
static_assert(offsetof(BufferDesc, usage) == 12);

static_assert(sizeof(TextureDesc) == 56);
static_assert(offsetof(TextureDesc, kind) == 0);
static_assert(offsetof(TextureDesc, width) == 4);
static_assert(offsetof(TextureDesc, height) == 8);
static_assert(offsetof(TextureDesc, depth) == 12);
static_assert(offsetof(TextureDesc, mip_count) == 16);
static_assert(offsetof(TextureDesc, sample_count) == 20);
static_assert(offsetof(TextureDesc, format) == 24);
static_assert(offsetof(TextureDesc, usage) == 28);
static_assert(offsetof(TextureDesc, initial_state) == 32);
static_assert(offsetof(TextureDesc, clear_color) == 36);
static_assert(offsetof(TextureDesc, clear_depth) == 52);

static_assert(sizeof(TextureViewDesc) == 20);
static_assert(offsetof(TextureViewDesc, kind) == 0);
static_assert(offsetof(TextureViewDesc, format) == 4);
static_assert(offsetof(TextureViewDesc, first_mip) == 8);
static_assert(offsetof(TextureViewDesc, mip_count) == 12);
static_assert(offsetof(TextureViewDesc, swizzle) == 16);

static_assert(sizeof(BindingParamDesc) == 16);
static_assert(offsetof(BindingParamDesc, kind) == 0);
static_assert(offsetof(BindingParamDesc, shader_register) == 4);
static_assert(offsetof(BindingParamDesc, count) == 8);
static_assert(offsetof(BindingParamDesc, visibility) == 12);

static_assert(sizeof(StaticSamplerDesc) == 16);
static_assert(offsetof(StaticSamplerDesc, shader_register) == 0);
static_assert(offsetof(StaticSamplerDesc, filter) == 4);
static_assert(offsetof(StaticSamplerDesc, address_mode) == 8);
static_assert(offsetof(StaticSamplerDesc, max_anisotropy) == 12);

static_assert(sizeof(BindingLayoutDesc) == 268);
static_assert(offsetof(BindingLayoutDesc, params) == 0);
static_assert(offsetof(BindingLayoutDesc, param_count) == 192);
static_assert(offsetof(BindingLayoutDesc, samplers) == 196);
static_assert(offsetof(BindingLayoutDesc, sampler_count) == 260);
static_assert(offsetof(BindingLayoutDesc, flags) == 264);

static_assert(sizeof(ShaderDefine) == 16);
static_assert(offsetof(ShaderDefine, name) == 0);
static_assert(offsetof(ShaderDefine, value) == 8);

static_assert(sizeof(ShaderDesc) == 56);
static_assert(offsetof(ShaderDesc, stage) == 0);
static_assert(offsetof(ShaderDesc, name) == 8);
static_assert(offsetof(ShaderDesc, hlsl_source) == 16);
static_assert(offsetof(ShaderDesc, entry_point) == 24);
static_assert(offsetof(ShaderDesc, defines) == 32);
static_assert(offsetof(ShaderDesc, spirv_code) == 40);
static_assert(offsetof(ShaderDesc, spirv_size) == 48);

static_assert(sizeof(InputElementDesc) == 24);
static_assert(offsetof(InputElementDesc, semantic_name) == 0);
static_assert(offsetof(InputElementDesc, semantic_index) == 8);
static_assert(offsetof(InputElementDesc, location) == 12);
static_assert(offsetof(InputElementDesc, format) == 16);
static_assert(offsetof(InputElementDesc, offset) == 20);

static_assert(sizeof(GraphicsPipelineDesc) == 96);
static_assert(offsetof(GraphicsPipelineDesc, binding_layout) == 0);
static_assert(offsetof(GraphicsPipelineDesc, vertex_shader) == 8);
static_assert(offsetof(GraphicsPipelineDesc, pixel_shader) == 16);
static_assert(offsetof(GraphicsPipelineDesc, input_elements) == 24);
static_assert(offsetof(GraphicsPipelineDesc, input_element_count) == 32);
static_assert(offsetof(GraphicsPipelineDesc, vertex_stride) == 36);
static_assert(offsetof(GraphicsPipelineDesc, blend_enable) == 40);
static_assert(offsetof(GraphicsPipelineDesc, src_color_blend) == 44);
static_assert(offsetof(GraphicsPipelineDesc, dst_color_blend) == 48);
static_assert(offsetof(GraphicsPipelineDesc, color_blend_op) == 52);
static_assert(offsetof(GraphicsPipelineDesc, src_alpha_blend) == 56);
static_assert(offsetof(GraphicsPipelineDesc, dst_alpha_blend) == 60);
static_assert(offsetof(GraphicsPipelineDesc, alpha_blend_op) == 64);
static_assert(offsetof(GraphicsPipelineDesc, color_write_mask) == 68);
static_assert(offsetof(GraphicsPipelineDesc, depth_test) == 69);
static_assert(offsetof(GraphicsPipelineDesc, depth_write) == 70);
static_assert(offsetof(GraphicsPipelineDesc, depth_compare) == 72);
static_assert(offsetof(GraphicsPipelineDesc, cull_mode) == 76);
static_assert(offsetof(GraphicsPipelineDesc, depth_clip) == 80);
static_assert(offsetof(GraphicsPipelineDesc, color_format) == 84);
static_assert(offsetof(GraphicsPipelineDesc, depth_format) == 88);
static_assert(offsetof(GraphicsPipelineDesc, sample_count) == 92);

static_assert(sizeof(Viewport) == 24);
static_assert(offsetof(Viewport, x) == 0);
static_assert(offsetof(Viewport, y) == 4);
static_assert(offsetof(Viewport, width) == 8);
static_assert(offsetof(Viewport, height) == 12);
static_assert(offsetof(Viewport, min_depth) == 16);
static_assert(offsetof(Viewport, max_depth) == 20);

static_assert(sizeof(ScissorRect) == 16);
static_assert(offsetof(ScissorRect, left) == 0);
static_assert(offsetof(ScissorRect, top) == 4);
static_assert(offsetof(ScissorRect, right) == 8);
static_assert(offsetof(ScissorRect, bottom) == 12);

static_assert(sizeof(NativeGuestOutputRenderContext) == 80);
static_assert(offsetof(NativeGuestOutputRenderContext, api) == 0);
static_assert(offsetof(NativeGuestOutputRenderContext, output_width) == 4);
static_assert(offsetof(NativeGuestOutputRenderContext, output_height) == 8);
static_assert(offsetof(NativeGuestOutputRenderContext, display_width) == 12);
static_assert(offsetof(NativeGuestOutputRenderContext, display_height) == 16);
static_assert(offsetof(NativeGuestOutputRenderContext, device) == 24);
static_assert(offsetof(NativeGuestOutputRenderContext, cmd) == 32);
static_assert(offsetof(NativeGuestOutputRenderContext, output) == 40);
static_assert(offsetof(NativeGuestOutputRenderContext, d3d12_device) == 48);
static_assert(offsetof(NativeGuestOutputRenderContext, d3d12_queue) == 56);
static_assert(offsetof(NativeGuestOutputRenderContext, d3d12_output) == 64);
static_assert(offsetof(NativeGuestOutputRenderContext, d3d12_output_state) == 72);

}  // namespace qel::graphics::nrhi
