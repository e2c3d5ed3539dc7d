#pragma once

// A native rendering device and command list that record what they are
// asked, for tests of code that drives the native rendering interface
// without a GPU: every device call by name, the descriptions of every
// creation, and every command with its arguments. Creations can be scripted
// to fail, the supported sample counts and the submission numbers set, and
// either backend reported.
//
// Objects stay allocated until the device goes, also after their Destroy
// call (which is recorded), so tests may compare pointers freely. Upload
// and readback buffers map to host memory of their size.
//
// Threads: one test thread.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/graphics/native_rhi.h"

namespace qel::test {

enum class NrhiObject : std::uint32_t {
  kBuffer,
  kTexture,
  kTextureView,
  kBindingLayout,
  kShader,
  kPipeline,
};

// One recorded command: its name, its integer arguments in call order, and
// the objects it named (null where the caller passed null).
struct NrhiCommand {
  std::string op;
  std::vector<std::uint64_t> args;
  std::vector<const void*> objects;
};

class RecordingNrhiCmd final : public graphics::nrhi::Cmd {
 public:
  RecordingNrhiCmd() = default;
  ~RecordingNrhiCmd() override = default;

  const std::vector<NrhiCommand>& commands() const { return commands_; }
  // The commands named `op`, in order.
  std::vector<NrhiCommand> Of(std::string_view op) const;
  void Clear() { commands_.clear(); }

  void SetBindingLayout(graphics::nrhi::BindingLayout* layout) override;
  void SetPipeline(graphics::nrhi::Pipeline* pipeline) override;
  void SetRootConstants(std::uint32_t parameter, std::uint32_t count, const void* values,
                        std::uint32_t first) override;
  void SetConstantBuffer(std::uint32_t parameter, graphics::nrhi::Buffer* buffer,
                         std::uint64_t offset) override;
  void SetShaderResourceBuffer(std::uint32_t parameter, graphics::nrhi::Buffer* buffer,
                               std::uint64_t offset) override;
  void SetTextureView(std::uint32_t parameter, graphics::nrhi::TextureView* view) override;
  void SetTextureViewPair(std::uint32_t parameter, graphics::nrhi::TextureView* first,
                          graphics::nrhi::TextureView* second) override;
  void SetTextureViews(std::uint32_t parameter, graphics::nrhi::TextureView* const* views,
                       std::uint32_t count) override;
  void SetRenderTargets(graphics::nrhi::Texture* color, graphics::nrhi::Texture* depth) override;
  void ClearColor(graphics::nrhi::Texture* target, const float rgba[4]) override;
  void ClearDepth(graphics::nrhi::Texture* target, float depth) override;
  void SetViewport(const graphics::nrhi::Viewport& viewport) override;
  void SetScissor(const graphics::nrhi::ScissorRect& rect) override;
  void SetVertexBuffer(graphics::nrhi::Buffer* buffer, std::uint64_t offset, std::uint32_t size,
                       std::uint32_t stride) override;
  void SetIndexBuffer(graphics::nrhi::Buffer* buffer, std::uint64_t offset,
                      std::uint32_t size) override;
  void SetPrimitiveTopology(std::uint32_t topology) override;
  void Draw(std::uint32_t vertex_count, std::uint32_t first_vertex) override;
  void DrawIndexed(std::uint32_t index_count, std::uint32_t first_index,
                   std::int32_t base_vertex) override;
  void CopyBufferToTexture(graphics::nrhi::Texture* destination, std::uint32_t mip,
                           std::uint32_t array_slice, graphics::nrhi::Buffer* source,
                           std::uint64_t source_offset, std::uint32_t row_pitch,
                           std::uint32_t width, std::uint32_t height, std::uint32_t depth) override;
  void CopyTextureToBuffer(graphics::nrhi::Buffer* destination, std::uint64_t destination_offset,
                           std::uint32_t row_pitch, graphics::nrhi::Texture* source,
                           std::uint32_t mip, std::uint32_t width, std::uint32_t height) override;
  void TransitionTexture(graphics::nrhi::Texture* texture, graphics::nrhi::ResourceState before,
                         graphics::nrhi::ResourceState after) override;
  void FlushBarriers() override;
  void SetGpuTimestampBucket(std::uint8_t bucket) override;

 private:
  void Record(std::string op, std::vector<std::uint64_t> args,
              std::vector<const void*> objects = {});

  std::vector<NrhiCommand> commands_;
};

// A shader description as it was passed, its texts copied.
struct RecordedShaderDesc {
  std::uint32_t stage = 0;
  std::string name;
  std::string hlsl_source;
  std::string entry_point;
  // The macro list, "NAME=VALUE" joined by ";".
  std::string defines;
  const std::uint32_t* spirv_code = nullptr;
  std::uint64_t spirv_size = 0;
};

struct RecordedViewDesc {
  const graphics::nrhi::Texture* texture = nullptr;
  graphics::nrhi::TextureViewDesc desc;
};

class RecordingNrhiDevice final : public graphics::nrhi::Device {
 public:
  explicit RecordingNrhiDevice(graphics::nrhi::Backend backend = graphics::nrhi::Backend::kVulkan);
  ~RecordingNrhiDevice() override;
  RecordingNrhiDevice(const RecordingNrhiDevice&) = delete;
  RecordingNrhiDevice& operator=(const RecordingNrhiDevice&) = delete;

  // --- Scripting.
  // The `index`-th creation (from 0) of that kind returns null.
  void FailCreation(NrhiObject kind, std::uint32_t index);
  // What GetSupportedSampleCount halves the request towards; 1, 2, 4 and 8
  // until set (1 is always supported).
  void SetSupportedSampleCounts(std::initializer_list<std::uint32_t> counts);
  void SetCurrentSubmission(std::uint64_t submission) { current_submission_ = submission; }
  void SetCompletedSubmission(std::uint64_t submission) { completed_submission_ = submission; }

  // A texture that the device did not create, as a backend's output image
  // is; no device call is recorded.
  graphics::nrhi::Texture* MakeOutputTexture(std::uint32_t width, std::uint32_t height,
                                             graphics::nrhi::Format format);
  RecordingNrhiCmd& cmd() { return cmd_; }

  // --- Records.
  // Every device call by name ("CreateBuffer", "DestroyPipeline", ...), in
  // order.
  const std::vector<std::string>& calls() const { return calls_; }
  // Calls named `op`.
  std::uint32_t CallCount(std::string_view op) const;
  void ClearRecords();
  // Descriptions of every creation asked, failed ones included.
  const std::vector<graphics::nrhi::BufferDesc>& buffer_descs() const { return buffer_descs_; }
  const std::vector<graphics::nrhi::TextureDesc>& texture_descs() const { return texture_descs_; }
  const std::vector<RecordedViewDesc>& view_descs() const { return view_descs_; }
  const std::vector<graphics::nrhi::BindingLayoutDesc>& layout_descs() const {
    return layout_descs_;
  }
  const std::vector<RecordedShaderDesc>& shader_descs() const { return shader_descs_; }
  const std::vector<graphics::nrhi::GraphicsPipelineDesc>& pipeline_descs() const {
    return pipeline_descs_;
  }
  // Objects passed to a Destroy call (null calls are recorded as calls only).
  const std::vector<const void*>& destroyed() const { return destroyed_; }

  // --- graphics::nrhi::Device.
  graphics::nrhi::Backend GetBackend() const override { return backend_; }
  graphics::nrhi::Buffer* CreateBuffer(const graphics::nrhi::BufferDesc& desc) override;
  graphics::nrhi::Texture* CreateTexture(const graphics::nrhi::TextureDesc& desc) override;
  void* MapBuffer(graphics::nrhi::Buffer* buffer) override;
  void UnmapBuffer(graphics::nrhi::Buffer* buffer) override;
  void InvalidateBufferRange(graphics::nrhi::Buffer* buffer, std::uint64_t offset,
                             std::uint64_t size) override;
  void DestroyShader(graphics::nrhi::Shader* shader) override;
  void DestroyPipeline(graphics::nrhi::Pipeline* pipeline) override;
  void DestroyTextureView(graphics::nrhi::TextureView* view) override;
  void DestroyTexture(graphics::nrhi::Texture* texture) override;
  void DestroyBuffer(graphics::nrhi::Buffer* buffer) override;
  graphics::nrhi::TextureView* CreateTextureView(
      graphics::nrhi::Texture* texture, const graphics::nrhi::TextureViewDesc& desc) override;
  graphics::nrhi::BindingLayout* CreateBindingLayout(
      const graphics::nrhi::BindingLayoutDesc& desc) override;
  graphics::nrhi::Shader* CreateShader(const graphics::nrhi::ShaderDesc& desc) override;
  graphics::nrhi::Pipeline* CreateGraphicsPipeline(
      const graphics::nrhi::GraphicsPipelineDesc& desc) override;
  std::uint32_t GetSupportedSampleCount(graphics::nrhi::Format format,
                                        std::uint32_t requested) override;
  std::uint64_t GetCurrentSubmission() override;
  std::uint64_t GetCompletedSubmission() override;

 private:
  struct Objects;

  // Counts a creation of `kind`; false when it is scripted to fail.
  bool CreationSucceeds(NrhiObject kind);
  void Destroyed(std::string op, const void* object);

  graphics::nrhi::Backend backend_;
  std::unique_ptr<Objects> objects_;
  RecordingNrhiCmd cmd_;
  std::vector<std::pair<NrhiObject, std::uint32_t>> failures_;
  std::uint32_t creations_[6] = {};
  std::vector<std::uint32_t> sample_counts_ = {1, 2, 4, 8};
  std::uint64_t current_submission_ = 1;
  std::uint64_t completed_submission_ = 0;

  std::vector<std::string> calls_;
  std::vector<graphics::nrhi::BufferDesc> buffer_descs_;
  std::vector<graphics::nrhi::TextureDesc> texture_descs_;
  std::vector<RecordedViewDesc> view_descs_;
  std::vector<graphics::nrhi::BindingLayoutDesc> layout_descs_;
  std::vector<RecordedShaderDesc> shader_descs_;
  std::vector<graphics::nrhi::GraphicsPipelineDesc> pipeline_descs_;
  std::vector<const void*> destroyed_;
};

}  // namespace qel::test
