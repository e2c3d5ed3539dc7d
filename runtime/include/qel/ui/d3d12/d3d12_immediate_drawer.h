/*
 * Turns batches of immediate draws into Direct3D 12 commands in the order Begin, BeginDrawBatch,
 * Draw, EndDrawBatch, End. Textures belong to the caller, but drawer and texture point at each
 * other, so whichever dies first has to tell the other. Texture data passes from a pending list to
 * a submitted one, and resources of destroyed textures wait in a queue of their own, since
 * Direct3D 12 does not keep a resource alive for commands still in flight.
 */
#pragma once

// The Direct3D 12 immediate drawer: records the UI's textured triangles and
// lines into the presenter's UI command list. Everything the GPU may still
// read (upload pages, descriptor heaps, texture resources and their upload
// buffers) is freed by the submission indices of the UI draw context.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "qel/ui/d3d12/d3d12_api.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/immediate_drawer.h"

namespace qel::ui::d3d12 {

class D3D12ImmediateDrawer final : public ImmediateDrawer {
 public:
  // Filter and addressing add up: linear is 1 and repeat is 2, so linear with repeat is 1 + 2 = 3.
  // kInvalid shares the value 4 with kCount, one past the last real sampler, so it must not be
  // used as an index.
  enum class SamplerIndex : std::uint32_t {
    kNearestClamp = 0,
    kLinearClamp = 1,
    kNearestRepeat = 2,
    kLinearRepeat = 3,
    kCount = 4,
    kInvalid = kCount,
  };

  class D3D12ImmediateTexture final : public ImmediateTexture {
   public:
    // Adds a reference to the resource (may be null).
    D3D12ImmediateTexture(std::uint32_t width, std::uint32_t height, ID3D12Resource* resource,
                          SamplerIndex sampler_index, D3D12ImmediateDrawer* immediate_drawer,
                          std::size_t immediate_drawer_index);
    ~D3D12ImmediateTexture() override;

    ID3D12Resource* resource() const { return resource_; }
    SamplerIndex sampler_index() const { return sampler_index_; }
    D3D12ImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }
    std::uint64_t last_usage_submission_index() const { return last_usage_submission_index_; }

   private:
    friend class D3D12ImmediateDrawer;
    // The drawer goes first: the texture becomes inert.
    void OnImmediateDrawerDestroyed();

    ID3D12Resource* resource_;
    SamplerIndex sampler_index_;
    D3D12ImmediateDrawer* immediate_drawer_;
    std::size_t immediate_drawer_index_;
    // Starts at 0, which can't exceed any completed submission index, so a texture that was never
    // drawn has no draw to wait for.
    std::uint64_t last_usage_submission_index_ = 0;
  };

  static std::unique_ptr<D3D12ImmediateDrawer> Create(const D3D12Provider& provider);
  ~D3D12ImmediateDrawer() override;

  std::unique_ptr<ImmediateTexture> CreateTexture(std::uint32_t width, std::uint32_t height,
                                                  ImmediateTextureFilter filter,
                                                  bool is_repeated,
                                                  const std::uint8_t* data) override;
  void Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
             float coordinate_space_height) override;
  void BeginDrawBatch(const ImmediateDrawBatch& batch) override;
  void Draw(const ImmediateDraw& draw) override;
  void EndDrawBatch() override;
  void End() override;

  // For tests: the bookkeeping that ties resources to submissions.
  std::uint64_t current_submission_index() const { return current_submission_index_; }
  std::uint64_t completed_submission_index() const { return completed_submission_index_; }
  std::size_t pending_texture_upload_count() const { return texture_uploads_pending_.size(); }
  std::size_t submitted_texture_upload_count() const { return texture_uploads_submitted_.size(); }
  std::size_t textures_awaiting_release_count() const { return textures_deleted_.size(); }
  std::size_t texture_count() const { return textures_.size(); }

 protected:
  void OnLeavePresenter() override;

 private:
  struct PendingTextureUpload {
    ID3D12Resource* texture;
    ID3D12Resource* buffer;
  };
  struct SubmittedTextureUpload {
    ID3D12Resource* texture;
    ID3D12Resource* buffer;
    std::uint64_t submission_index;
  };

  // Private and without a result; Initialize reports failure separately, so outside code gets a
  // drawer through Create.
  explicit D3D12ImmediateDrawer(const D3D12Provider& provider) : provider_(provider) {}
  bool Initialize();
  // A texture in COPY_DEST with its copy pending, or null (logged); the
  // pending upload holds the returned reference.
  ID3D12Resource* CreateTextureResource(std::uint32_t width, std::uint32_t height,
                                        const std::uint8_t* data);
  void UploadTextures();
  void OnImmediateTextureDestroyed(D3D12ImmediateTexture& texture);
  void AwaitCurrentSubmission();
  ID3D12GraphicsCommandList* command_list() const;

  // Held by reference, so the provider must outlive the drawer.
  const D3D12Provider& provider_;
  ID3D12RootSignature* root_signature_ = nullptr;
  // A pipeline state fixes the topology type, so triangles and lines need one each.
  ID3D12PipelineState* pipeline_triangle_ = nullptr;
  ID3D12PipelineState* pipeline_line_ = nullptr;
  // Direct3D 12 doesn't allow samplers in the same heap as texture views, hence a heap apart from
  // texture_descriptor_pool_.
  ID3D12DescriptorHeap* sampler_heap_ = nullptr;
  D3D12_CPU_DESCRIPTOR_HANDLE sampler_heap_cpu_start_ = {};
  D3D12_GPU_DESCRIPTOR_HANDLE sampler_heap_gpu_start_ = {};
  // 1 x 1 opaque white, for untextured draws.
  ID3D12Resource* blank_texture_ = nullptr;

  // Not owned: CreateTexture gives the caller the owning pointer, so an entry must be gone before
  // its texture's memory is.
  std::vector<D3D12ImmediateTexture*> textures_;
  // CreateTexture gets no draw context, so copies wait here until there is a command list to
  // record them into.
  std::vector<PendingTextureUpload> texture_uploads_pending_;
  std::deque<SubmittedTextureUpload> texture_uploads_submitted_;
  // Each resource is paired with the submission index that decides when it can be released.
  std::deque<std::pair<ID3D12Resource*, std::uint64_t>> textures_deleted_;

  std::unique_ptr<D3D12UploadBufferPool> vertex_buffer_pool_;
  // Its destructor releases every page without checking submission numbers, so all submissions
  // must have completed before this member is destroyed.
  std::unique_ptr<D3D12DescriptorHeapPool> texture_descriptor_pool_;

  std::uint64_t current_submission_index_ = 0;
  std::uint64_t completed_submission_index_ = 0;
  bool batch_open_ = false;
  bool batch_has_index_buffer_ = false;
  D3D12_RECT current_scissor_ = {};
  D3D_PRIMITIVE_TOPOLOGY current_primitive_topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  ID3D12Resource* current_texture_ = nullptr;
  // The pool numbers its heaps from 0, so starting at UINT64_MAX keeps the first Request from
  // matching the current heap, and it gets the full count rather than the partial one.
  std::uint64_t current_texture_descriptor_heap_index_ = D3D12DescriptorHeapPool::kHeapIndexInvalid;
  // Starts at 4, which equals none of the real samplers 0 to 3, so the first sampler compared with
  // it counts as a change.
  SamplerIndex current_sampler_index_ = SamplerIndex::kInvalid;
};

}  // namespace qel::ui::d3d12
