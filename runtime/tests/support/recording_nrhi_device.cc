/*
 * Stands in for a rendering device and its command list without doing any GPU work. The command
 * list turns each call into an operation name, a list of integers and a list of object addresses.
 * The device logs calls and descriptors, and a counter per object kind decides whether a creation
 * fails as a test asked. Fakes it hands out stay in its own storage until the device itself goes,
 * so a destroy call is just noted and recorded addresses stay distinct.
 */
#include "qel_test/recording_nrhi_device.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace qel::test {

namespace nrhi = graphics::nrhi;

namespace {

// A buffer with real bytes behind it only where the CPU could map it; device-local memory gets
// none.
class FakeBuffer final : public nrhi::Buffer {
 public:
  explicit FakeBuffer(const nrhi::BufferDesc& desc) : desc_(desc) {
    // resize fills with zeros, so a fresh mapping reads as zero.
    if (desc.memory != nrhi::MemoryKind::kDeviceLocal) bytes_.resize(desc.size);
  }
  ~FakeBuffer() override = default;
  std::uint64_t GetSize() const override { return desc_.size; }
  // Null for a device-local buffer and also for one of size 0. The vector is never resized after
  // construction, so the address stays the same over repeated mappings.
  void* mapped() { return bytes_.empty() ? nullptr : bytes_.data(); }

 private:
  nrhi::BufferDesc desc_;
  std::vector<std::uint8_t> bytes_;
};

// Answers size and format queries from its descriptor and holds no pixels.
class FakeTexture final : public nrhi::Texture {
 public:
  explicit FakeTexture(const nrhi::TextureDesc& desc) : desc_(desc) {}
  ~FakeTexture() override = default;
  std::uint32_t GetWidth() const override { return desc_.width; }
  std::uint32_t GetHeight() const override { return desc_.height; }
  nrhi::Format GetFormat() const override { return desc_.format; }

 private:
  nrhi::TextureDesc desc_;
};

// This and the next three fakes carry no state. Their use is their address, by which a test tells
// one object from another.
class FakeView final : public nrhi::TextureView {
 public:
  ~FakeView() override = default;
};
class FakeLayout final : public nrhi::BindingLayout {
 public:
  ~FakeLayout() override = default;
};
class FakeShader final : public nrhi::Shader {
 public:
  ~FakeShader() override = default;
};
class FakePipeline final : public nrhi::Pipeline {
 public:
  ~FakePipeline() override = default;
};

// Keeps the exact bit pattern, so floats fit the integer argument list and compare without
// rounding: 1.0f becomes 0x3F800000, and -0.0f (0x80000000) differs from 0.0f.
std::uint64_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace

// --- RecordingNrhiCmd.

std::vector<NrhiCommand> RecordingNrhiCmd::Of(std::string_view op) const {
  // Gives copies of the matching commands in the order they were recorded, or an empty list. The
  // name must match exactly.
  std::vector<NrhiCommand> out;
  for (const NrhiCommand& command : commands_) {
    if (command.op == op) out.push_back(command);
  }
  return out;
}

void RecordingNrhiCmd::Record(std::string op, std::vector<std::uint64_t> args,
                              std::vector<const void*> objects) {
  // Objects are kept as bare addresses for comparison and are never dereferenced here.
  commands_.push_back({std::move(op), std::move(args), std::move(objects)});
}

void RecordingNrhiCmd::SetBindingLayout(nrhi::BindingLayout* layout) {
  Record("SetBindingLayout", {}, {layout});
}
void RecordingNrhiCmd::SetPipeline(nrhi::Pipeline* pipeline) {
  Record("SetPipeline", {}, {pipeline});
}
void RecordingNrhiCmd::SetRootConstants(std::uint32_t parameter, std::uint32_t count,
                                        const void* values, std::uint32_t first) {
  // The arguments are parameter, count and first, followed by the values. Two constants therefore
  // give five entries, with the values at indices 3 and 4.
  std::vector<std::uint64_t> args = {parameter, count, first};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t value = 0;
    // Copied bytewise because values is untyped and might not be aligned for a 32-bit read.
    // Reading starts at the beginning of values whatever first is.
    std::memcpy(&value, static_cast<const std::uint8_t*>(values) + i * 4, 4);
    args.push_back(value);
  }
  Record("SetRootConstants", std::move(args));
}
void RecordingNrhiCmd::SetConstantBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                         std::uint64_t offset) {
  Record("SetConstantBuffer", {parameter, offset}, {buffer});
}
void RecordingNrhiCmd::SetShaderResourceBuffer(std::uint32_t parameter, nrhi::Buffer* buffer,
                                               std::uint64_t offset) {
  Record("SetShaderResourceBuffer", {parameter, offset}, {buffer});
}
void RecordingNrhiCmd::SetTextureView(std::uint32_t parameter, nrhi::TextureView* view) {
  Record("SetTextureView", {parameter}, {view});
}
void RecordingNrhiCmd::SetTextureViewPair(std::uint32_t parameter, nrhi::TextureView* first,
                                          nrhi::TextureView* second) {
  Record("SetTextureViewPair", {parameter}, {first, second});
}
void RecordingNrhiCmd::SetTextureViews(std::uint32_t parameter, nrhi::TextureView* const* views,
                                       std::uint32_t count) {
  // The count is recorded as passed, but at most kMaxTextureViews pointers are read. A larger
  // count thus stays visible to the test without more pointers being copied.
  Record("SetTextureViews", {parameter, count},
         std::vector<const void*>(views, views + std::min(count, kMaxTextureViews)));
}
void RecordingNrhiCmd::SetRenderTargets(nrhi::Texture* color, nrhi::Texture* depth) {
  // The position tells the role: color is object 0 and depth is object 1. An absent target is kept
  // as null, so a depth-only pass reads as null, depth.
  Record("SetRenderTargets", {}, {color, depth});
}
void RecordingNrhiCmd::ClearColor(nrhi::Texture* target, const float rgba[4]) {
  // The array parameter is really a pointer, so the caller must supply four floats.
  Record("ClearColor",
         {FloatBits(rgba[0]), FloatBits(rgba[1]), FloatBits(rgba[2]), FloatBits(rgba[3])},
         {target});
}
void RecordingNrhiCmd::ClearDepth(nrhi::Texture* target, float depth) {
  Record("ClearDepth", {FloatBits(depth)}, {target});
}
void RecordingNrhiCmd::SetViewport(const nrhi::Viewport& viewport) {
  Record("SetViewport", {FloatBits(viewport.x), FloatBits(viewport.y), FloatBits(viewport.width),
                         FloatBits(viewport.height), FloatBits(viewport.min_depth),
                         FloatBits(viewport.max_depth)});
}
void RecordingNrhiCmd::SetScissor(const nrhi::ScissorRect& rect) {
  Record("SetScissor",
         {static_cast<std::uint64_t>(rect.left), static_cast<std::uint64_t>(rect.top),
          static_cast<std::uint64_t>(rect.right), static_cast<std::uint64_t>(rect.bottom)});
}
void RecordingNrhiCmd::SetVertexBuffer(nrhi::Buffer* buffer, std::uint64_t offset,
                                       std::uint32_t size, std::uint32_t stride) {
  Record("SetVertexBuffer", {offset, size, stride}, {buffer});
}
void RecordingNrhiCmd::SetIndexBuffer(nrhi::Buffer* buffer, std::uint64_t offset,
                                      std::uint32_t size) {
  Record("SetIndexBuffer", {offset, size}, {buffer});
}
void RecordingNrhiCmd::SetPrimitiveTopology(std::uint32_t topology) {
  Record("SetPrimitiveTopology", {topology});
}
void RecordingNrhiCmd::Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) {
  Record("Draw", {vertex_count, first_vertex});
}
void RecordingNrhiCmd::DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                                   std::int32_t base_vertex) {
  // The signed base vertex is sign-extended to 64 bits: -1 is recorded as 0xFFFFFFFFFFFFFFFF, so a
  // test has to compare against the same cast.
  Record("DrawIndexed", {index_count, first_index, static_cast<std::uint64_t>(base_vertex)});
}
void RecordingNrhiCmd::CopyBufferToTexture(nrhi::Texture* destination, std::uint32_t mip,
                                           std::uint32_t array_slice, nrhi::Buffer* source,
                                           std::uint64_t source_offset, std::uint32_t row_pitch,
                                           std::uint32_t width, std::uint32_t height,
                                           std::uint32_t depth) {
  // In both copy commands the destination is object 0 and the source is object 1, whichever of
  // them is the texture.
  Record("CopyBufferToTexture", {mip, array_slice, source_offset, row_pitch, width, height, depth},
         {destination, source});
}
void RecordingNrhiCmd::CopyTextureToBuffer(nrhi::Buffer* destination,
                                           std::uint64_t destination_offset,
                                           std::uint32_t row_pitch, nrhi::Texture* source,
                                           std::uint32_t mip, std::uint32_t width,
                                           std::uint32_t height) {
  Record("CopyTextureToBuffer", {destination_offset, row_pitch, mip, width, height},
         {destination, source});
}
void RecordingNrhiCmd::TransitionTexture(nrhi::Texture* texture, nrhi::ResourceState before,
                                         nrhi::ResourceState after) {
  // States are recorded by their enumerator values, before and then after.
  Record("TransitionTexture",
         {static_cast<std::uint64_t>(before), static_cast<std::uint64_t>(after)}, {texture});
}
void RecordingNrhiCmd::FlushBarriers() { Record("FlushBarriers", {}); }
void RecordingNrhiCmd::SetGpuTimestampBucket(std::uint8_t bucket) {
  Record("SetGpuTimestampBucket", {bucket});
}

// --- RecordingNrhiDevice.

struct RecordingNrhiDevice::Objects {
  // Each fake has its own allocation, so growth of a vector moves just the owning pointers and the
  // raw pointers given to callers stay valid.
  std::vector<std::unique_ptr<FakeBuffer>> buffers;
  std::vector<std::unique_ptr<FakeTexture>> textures;
  std::vector<std::unique_ptr<FakeView>> views;
  std::vector<std::unique_ptr<FakeLayout>> layouts;
  std::vector<std::unique_ptr<FakeShader>> shaders;
  std::vector<std::unique_ptr<FakePipeline>> pipelines;
};

// The storage exists from the start because the creation methods use it without a null check.
RecordingNrhiDevice::RecordingNrhiDevice(nrhi::Backend backend)
    : backend_(backend), objects_(std::make_unique<Objects>()) {}

// Defaulted here, where Objects is a complete type, as unique_ptr needs for deletion. It frees the
// fakes, so pointers from this device must not be used afterwards.
RecordingNrhiDevice::~RecordingNrhiDevice() = default;

// The index counts attempts of that kind from zero since the device was made. With kBuffer and 1,
// the first CreateBuffer succeeds, the second returns null and the third succeeds again. Further
// calls add failures to the earlier ones.
void RecordingNrhiDevice::FailCreation(NrhiObject kind, std::uint32_t index) {
  failures_.emplace_back(kind, index);
}

void RecordingNrhiDevice::SetSupportedSampleCounts(std::initializer_list<std::uint32_t> counts) {
  sample_counts_.assign(counts);
}

// Makes a texture for the test's own use: it is neither logged nor counted, so it does not shift
// the indices given to FailCreation.
nrhi::Texture* RecordingNrhiDevice::MakeOutputTexture(std::uint32_t width, std::uint32_t height,
                                                      nrhi::Format format) {
  nrhi::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  desc.initial_state = nrhi::ResourceState::kGuestOutput;
  objects_->textures.push_back(std::make_unique<FakeTexture>(desc));
  return objects_->textures.back().get();
}

std::uint32_t RecordingNrhiDevice::CallCount(std::string_view op) const {
  return static_cast<std::uint32_t>(std::count(calls_.begin(), calls_.end(), op));
}

// Clears what was observed but not the setup: creation counters, planned failures, sample counts
// and living fakes stay. Indices for FailCreation therefore keep counting across a clear.
void RecordingNrhiDevice::ClearRecords() {
  calls_.clear();
  buffer_descs_.clear();
  texture_descs_.clear();
  view_descs_.clear();
  layout_descs_.clear();
  shader_descs_.clear();
  pipeline_descs_.clear();
  destroyed_.clear();
  cmd_.Clear();
}

bool RecordingNrhiDevice::CreationSucceeds(NrhiObject kind) {
  // The old value is this attempt's index. The counter advances for failed attempts too, so one
  // planned failure hits one attempt.
  const std::uint32_t index = creations_[static_cast<std::uint32_t>(kind)]++;
  return std::find(failures_.begin(), failures_.end(), std::pair(kind, index)) == failures_.end();
}

// The call is logged even for null, but only real addresses enter destroyed_. The fake is not
// freed, so its address cannot be reused by a later object, and destroying it twice shows up as
// two entries.
void RecordingNrhiDevice::Destroyed(std::string op, const void* object) {
  calls_.push_back(std::move(op));
  if (object) destroyed_.push_back(object);
}

nrhi::Buffer* RecordingNrhiDevice::CreateBuffer(const nrhi::BufferDesc& desc) {
  // The call and its descriptor are recorded before the failure check, so a test also sees
  // attempts that returned null. The other creation methods keep this order.
  calls_.push_back("CreateBuffer");
  buffer_descs_.push_back(desc);
  if (!CreationSucceeds(NrhiObject::kBuffer)) return nullptr;
  objects_->buffers.push_back(std::make_unique<FakeBuffer>(desc));
  return objects_->buffers.back().get();
}

nrhi::Texture* RecordingNrhiDevice::CreateTexture(const nrhi::TextureDesc& desc) {
  calls_.push_back("CreateTexture");
  texture_descs_.push_back(desc);
  if (!CreationSucceeds(NrhiObject::kTexture)) return nullptr;
  objects_->textures.push_back(std::make_unique<FakeTexture>(desc));
  return objects_->textures.back().get();
}

void* RecordingNrhiDevice::MapBuffer(nrhi::Buffer* buffer) {
  calls_.push_back("MapBuffer");
  // The downcast holds for buffers made by this device, since it creates no other type.
  return buffer ? static_cast<FakeBuffer*>(buffer)->mapped() : nullptr;
}

// Just logged: the bytes stay in place and a later mapping shows what was written.
void RecordingNrhiDevice::UnmapBuffer(nrhi::Buffer*) { calls_.push_back("UnmapBuffer"); }

// The mapped bytes are the only copy, so there is nothing to refresh.
void RecordingNrhiDevice::InvalidateBufferRange(nrhi::Buffer*, std::uint64_t, std::uint64_t) {
  calls_.push_back("InvalidateBufferRange");
}

void RecordingNrhiDevice::DestroyShader(nrhi::Shader* shader) {
  Destroyed("DestroyShader", shader);
}
void RecordingNrhiDevice::DestroyPipeline(nrhi::Pipeline* pipeline) {
  Destroyed("DestroyPipeline", pipeline);
}
void RecordingNrhiDevice::DestroyTextureView(nrhi::TextureView* view) {
  Destroyed("DestroyTextureView", view);
}
void RecordingNrhiDevice::DestroyTexture(nrhi::Texture* texture) {
  Destroyed("DestroyTexture", texture);
}
void RecordingNrhiDevice::DestroyBuffer(nrhi::Buffer* buffer) {
  Destroyed("DestroyBuffer", buffer);
}

nrhi::TextureView* RecordingNrhiDevice::CreateTextureView(nrhi::Texture* texture,
                                                          const nrhi::TextureViewDesc& desc) {
  calls_.push_back("CreateTextureView");
  view_descs_.push_back({texture, desc});
  // A null texture fails before CreationSucceeds runs, so it uses up no creation index.
  if (!texture || !CreationSucceeds(NrhiObject::kTextureView)) return nullptr;
  objects_->views.push_back(std::make_unique<FakeView>());
  return objects_->views.back().get();
}

nrhi::BindingLayout* RecordingNrhiDevice::CreateBindingLayout(const nrhi::BindingLayoutDesc& desc) {
  calls_.push_back("CreateBindingLayout");
  layout_descs_.push_back(desc);
  if (!CreationSucceeds(NrhiObject::kBindingLayout)) return nullptr;
  objects_->layouts.push_back(std::make_unique<FakeLayout>());
  return objects_->layouts.back().get();
}

nrhi::Shader* RecordingNrhiDevice::CreateShader(const nrhi::ShaderDesc& desc) {
  calls_.push_back("CreateShader");
  // Strings are copied, so the record does not depend on the caller's pointers. A null string is
  // stored as an empty one.
  RecordedShaderDesc recorded;
  recorded.stage = desc.stage;
  recorded.name = desc.name ? desc.name : "";
  recorded.hlsl_source = desc.hlsl_source ? desc.hlsl_source : "";
  recorded.entry_point = desc.entry_point ? desc.entry_point : "";
  // The list ends at the first entry without a name. Entries are joined as name=value with
  // semicolons: A with value 1 and B with a null value give "A=1;B=".
  for (const nrhi::ShaderDefine* define = desc.defines; define && define->name; ++define) {
    if (!recorded.defines.empty()) recorded.defines += ';';
    recorded.defines += define->name;
    recorded.defines += '=';
    if (define->value) recorded.defines += define->value;
  }
  recorded.spirv_code = desc.spirv_code;
  recorded.spirv_size = desc.spirv_size;
  shader_descs_.push_back(std::move(recorded));
  if (!CreationSucceeds(NrhiObject::kShader)) return nullptr;
  objects_->shaders.push_back(std::make_unique<FakeShader>());
  return objects_->shaders.back().get();
}

nrhi::Pipeline* RecordingNrhiDevice::CreateGraphicsPipeline(
    const nrhi::GraphicsPipelineDesc& desc) {
  calls_.push_back("CreateGraphicsPipeline");
  pipeline_descs_.push_back(desc);
  // As on both backends: a pipeline needs its layout and both shaders.
  if (!desc.binding_layout || !desc.vertex_shader || !desc.pixel_shader) return nullptr;
  // Asked only after the required parts were found, so an incomplete descriptor uses up no
  // creation index.
  if (!CreationSucceeds(NrhiObject::kPipeline)) return nullptr;
  objects_->pipelines.push_back(std::make_unique<FakePipeline>());
  return objects_->pipelines.back().get();
}

std::uint32_t RecordingNrhiDevice::GetSupportedSampleCount(nrhi::Format, std::uint32_t requested) {
  calls_.push_back("GetSupportedSampleCount");
  // Halves the request until it is in the supported list or reaches 1; the format plays no part.
  // With 1 and 4 supported, 8 gives 4 and 2 gives 1. A request of 0 also gives 1, and 1 is
  // returned even when the list lacks it.
  std::uint32_t count = requested;
  while (count > 1 &&
         std::find(sample_counts_.begin(), sample_counts_.end(), count) == sample_counts_.end()) {
    count /= 2;
  }
  return count < 1 ? 1 : count;
}

// Both submission queries return stored values and advance nothing, though each leaves an entry in
// the call log.
std::uint64_t RecordingNrhiDevice::GetCurrentSubmission() {
  calls_.push_back("GetCurrentSubmission");
  return current_submission_;
}

std::uint64_t RecordingNrhiDevice::GetCompletedSubmission() {
  calls_.push_back("GetCompletedSubmission");
  return completed_submission_;
}

}  // namespace qel::test
