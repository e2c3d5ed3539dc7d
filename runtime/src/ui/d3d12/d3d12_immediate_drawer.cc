// The Direct3D 12 immediate drawer.

#include "qel/ui/d3d12/d3d12_immediate_drawer.h"

#include <climits>
#include <cstring>
#include <iterator>

#include "d3d12_shaders.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::ui::d3d12 {

namespace {

// 2 MiB for each page of the pool that vertices and indices share.
constexpr std::size_t kVertexBufferPageSize = 0x200000;
// Views in one heap page. A slot is used up each time a draw changes the texture, not once for
// each texture.
constexpr std::uint32_t kViewHeapSize = 2048;
constexpr UINT kVertexStride = sizeof(ImmediateVertex);
// Components 0, 1, 2, 3.
constexpr UINT kDefaultComponentMapping = 0x1688;

// Takes the pointer by reference to clear it, so a second call on the same pointer does nothing.
template <typename T>
void SafeRelease(T*& object) {
  if (object) {
    object->Release();
    object = nullptr;
  }
}

}  // namespace

D3D12ImmediateDrawer::D3D12ImmediateTexture::D3D12ImmediateTexture(
    std::uint32_t width, std::uint32_t height, ID3D12Resource* resource,
    SamplerIndex sampler_index, D3D12ImmediateDrawer* immediate_drawer,
    std::size_t immediate_drawer_index)
    : ImmediateTexture(width, height),
      resource_(resource),
      sampler_index_(sampler_index),
      immediate_drawer_(immediate_drawer),
      immediate_drawer_index_(immediate_drawer_index) {
  // The texture holds a reference of its own, apart from the ones the upload queues hold for the
  // copy. A null resource marks a texture whose creation failed.
  if (resource_) resource_->AddRef();
}

D3D12ImmediateDrawer::D3D12ImmediateTexture::~D3D12ImmediateTexture() {
  // The drawer must be told before the release: if the GPU may still read the resource, it takes
  // over this reference and clears resource_, and the release below then does nothing.
  if (immediate_drawer_) immediate_drawer_->OnImmediateTextureDestroyed(*this);
  SafeRelease(resource_);
}

// Called when the drawer goes first. The texture object may live on, but it has no resource any
// more, and with the drawer pointer cleared its destructor does not call back.
void D3D12ImmediateDrawer::D3D12ImmediateTexture::OnImmediateDrawerDestroyed() {
  immediate_drawer_ = nullptr;
  SafeRelease(resource_);
}

std::unique_ptr<D3D12ImmediateDrawer> D3D12ImmediateDrawer::Create(const D3D12Provider& provider) {
  std::unique_ptr<D3D12ImmediateDrawer> drawer(new D3D12ImmediateDrawer(provider));
  // On failure the drawer's destructor releases whatever Initialize had created up to that point.
  if (!drawer->Initialize()) return nullptr;
  return drawer;
}

D3D12ImmediateDrawer::~D3D12ImmediateDrawer() {
  // The GPU may still be reading the objects released below, so the wait has to come first.
  // Without a presenter there is no submission tracker to wait on.
  if (presenter()) AwaitCurrentSubmission();
  // Textures belong to the callers and can outlive the drawer, so each one is cut loose instead of
  // deleted.
  for (D3D12ImmediateTexture* texture : textures_) texture->OnImmediateDrawerDestroyed();
  textures_.clear();
  texture_descriptor_pool_.reset();
  vertex_buffer_pool_.reset();
  for (auto& deleted : textures_deleted_) deleted.first->Release();
  textures_deleted_.clear();
  for (SubmittedTextureUpload& upload : texture_uploads_submitted_) {
    upload.texture->Release();
    upload.buffer->Release();
  }
  texture_uploads_submitted_.clear();
  // Uploads that were never recorded still own a reference to both the texture and the buffer.
  for (PendingTextureUpload& upload : texture_uploads_pending_) {
    upload.texture->Release();
    upload.buffer->Release();
  }
  texture_uploads_pending_.clear();
  SafeRelease(blank_texture_);
  SafeRelease(sampler_heap_);
  SafeRelease(pipeline_line_);
  SafeRelease(pipeline_triangle_);
  SafeRelease(root_signature_);
}

// Creates everything that does not change from frame to frame. It needs no command list: the blank
// texture is only queued here, and its copy is recorded by the first Begin.
bool D3D12ImmediateDrawer::Initialize() {
  ID3D12Device* device = provider_.GetDevice();

  D3D12_DESCRIPTOR_RANGE range_texture = {};
  range_texture.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  range_texture.NumDescriptors = 1;
  D3D12_DESCRIPTOR_RANGE range_sampler = {};
  range_sampler.RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
  range_sampler.NumDescriptors = 1;
  // The order is a contract with Begin and Draw, which set these by number: 0 is the texture view,
  // 1 the sampler, 2 the constants for the vertex shader. Texture and sampler have separate tables
  // because D3D12 keeps samplers in a heap type of their own.
  D3D12_ROOT_PARAMETER parameters[3] = {};
  parameters[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[0].DescriptorTable.NumDescriptorRanges = 1;
  parameters[0].DescriptorTable.pDescriptorRanges = &range_texture;
  parameters[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[1].DescriptorTable.NumDescriptorRanges = 1;
  parameters[1].DescriptorTable.pDescriptorRanges = &range_sampler;
  parameters[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  parameters[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[2].Constants.ShaderRegister = 0;
  parameters[2].Constants.RegisterSpace = 0;
  // The shaders' constant buffer is one whole vector: vkd3d gives the
  // push-constant block that size, so the range must cover it (only the
  // first 2 values are used and set).
  parameters[2].Constants.Num32BitValues = 4;
  parameters[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
  D3D12_ROOT_SIGNATURE_DESC root_signature_desc = {};
  root_signature_desc.NumParameters = 3;
  root_signature_desc.pParameters = parameters;
  // Without this flag a pipeline that has an input layout cannot be created with the root
  // signature.
  root_signature_desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
  root_signature_ = util::CreateRootSignature(provider_, root_signature_desc);
  if (!root_signature_) {
    QEL_LOG_ERROR(log::core(), "D3D12ImmediateDrawer: Failed to create the root signature");
    return false;
  }

  // The byte offsets must agree with ImmediateVertex, whose array is copied to the GPU as it is:
  // position in bytes 0 to 7, texture coordinates in 8 to 15, colour in 16 to 19. The stride comes
  // from sizeof, but these offsets do not follow a change of the struct by themselves.
  const D3D12_INPUT_ELEMENT_DESC input_elements[] = {
      {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
       0},
      {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
       0},
      {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA,
       0},
  };
  // Fields left at zero count too: depth and stencil tests stay off, so draws cover each other in
  // the order they are recorded.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline_desc = {};
  pipeline_desc.pRootSignature = root_signature_;
  pipeline_desc.VS.pShaderBytecode = shaders::immediate_vs;
  pipeline_desc.VS.BytecodeLength = sizeof(shaders::immediate_vs);
  pipeline_desc.PS.pShaderBytecode = shaders::immediate_ps;
  pipeline_desc.PS.BytecodeLength = sizeof(shaders::immediate_ps);
  D3D12_RENDER_TARGET_BLEND_DESC& blend = pipeline_desc.BlendState.RenderTarget[0];
  blend.BlendEnable = TRUE;
  // Colour uses straight alpha, not premultiplied: a source of 1.0 with alpha 0.25 over 0.0 gives
  // 0.25.
  blend.SrcBlend = D3D12_BLEND_SRC_ALPHA;
  blend.DestBlend = D3D12_BLEND_INV_SRC_ALPHA;
  blend.BlendOp = D3D12_BLEND_OP_ADD;
  // Alpha is summed and clamps at 1 in the UNORM target, so an opaque target stays opaque.
  blend.SrcBlendAlpha = D3D12_BLEND_ONE;
  blend.DestBlendAlpha = D3D12_BLEND_ONE;
  blend.BlendOpAlpha = D3D12_BLEND_OP_ADD;
  blend.RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  // A mask left at zero would discard every sample.
  pipeline_desc.SampleMask = UINT_MAX;
  pipeline_desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  // Callers may give triangles in either winding.
  pipeline_desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  pipeline_desc.RasterizerState.FrontCounterClockwise = FALSE;
  pipeline_desc.RasterizerState.DepthClipEnable = TRUE;
  pipeline_desc.InputLayout.pInputElementDescs = input_elements;
  pipeline_desc.InputLayout.NumElements = UINT(std::size(input_elements));
  pipeline_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pipeline_desc.NumRenderTargets = 1;
  // The render target bound by the presenter must have this format, as the pipelines are built for
  // it alone.
  pipeline_desc.RTVFormats[0] = DXGI_FORMAT_B8G8R8A8_UNORM;
  pipeline_desc.SampleDesc.Count = 1;
  if (FAILED(device->CreateGraphicsPipelineState(&pipeline_desc, __uuidof(ID3D12PipelineState),
                                                 reinterpret_cast<void**>(&pipeline_triangle_)))) {
    // A failed call must not leave a pointer here that the destructor would try to release.
    pipeline_triangle_ = nullptr;
    QEL_LOG_ERROR(log::core(), "D3D12ImmediateDrawer: Failed to create the triangle pipeline");
    return false;
  }
  // The line pipeline differs in the topology type only. Draw therefore has to switch pipelines
  // together with the topology.
  pipeline_desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE;
  if (FAILED(device->CreateGraphicsPipelineState(&pipeline_desc, __uuidof(ID3D12PipelineState),
                                                 reinterpret_cast<void**>(&pipeline_line_)))) {
    pipeline_line_ = nullptr;
    QEL_LOG_ERROR(log::core(), "D3D12ImmediateDrawer: Failed to create the line pipeline");
    return false;
  }

  D3D12_DESCRIPTOR_HEAP_DESC sampler_heap_desc = {};
  sampler_heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
  sampler_heap_desc.NumDescriptors = UINT(SamplerIndex::kCount);
  sampler_heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  if (FAILED(device->CreateDescriptorHeap(&sampler_heap_desc, __uuidof(ID3D12DescriptorHeap),
                                          reinterpret_cast<void**>(&sampler_heap_)))) {
    sampler_heap_ = nullptr;
    QEL_LOG_ERROR(log::core(),
                  "D3D12ImmediateDrawer: Failed to create the sampler descriptor heap");
    return false;
  }
  sampler_heap_cpu_start_ = sampler_heap_->GetCPUDescriptorHandleForHeapStart();
  sampler_heap_gpu_start_ = sampler_heap_->GetGPUDescriptorHandleForHeapStart();
  const std::uint32_t sampler_size = provider_.GetSamplerDescriptorSize();
  // The index itself encodes the sampler: bit 0 is linear filtering, bit 1 is repeat. Index 2, for
  // example, is point filtering with wrapping. CreateTexture builds its index from the same bits,
  // so both must change together.
  for (std::uint32_t i = 0; i < std::uint32_t(SamplerIndex::kCount); ++i) {
    D3D12_SAMPLER_DESC sampler_desc = {};
    const bool linear = i & 1;
    const bool repeat = i & 2;
    sampler_desc.Filter = linear ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
    const D3D12_TEXTURE_ADDRESS_MODE address =
        repeat ? D3D12_TEXTURE_ADDRESS_MODE_WRAP : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    sampler_desc.AddressU = address;
    sampler_desc.AddressV = address;
    sampler_desc.AddressW = address;
    sampler_desc.MaxAnisotropy = 1;
    D3D12_CPU_DESCRIPTOR_HANDLE handle = sampler_heap_cpu_start_;
    handle.ptr += std::size_t(i) * sampler_size;
    device->CreateSampler(&sampler_desc, handle);
  }

  vertex_buffer_pool_ = std::make_unique<D3D12UploadBufferPool>(provider_, kVertexBufferPageSize);
  texture_descriptor_pool_ = std::make_unique<D3D12DescriptorHeapPool>(
      device, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewHeapSize);
  // vkd3d reads a null view as zeros whatever its component mapping, so
  // untextured draws sample a texel of opaque white instead.
  blank_texture_ = CreateTextureResource(1, 1, nullptr);
  if (!blank_texture_) return false;
  // The creation reference belongs to the pending upload and goes away once the copy completes, so
  // the drawer needs one of its own.
  blank_texture_->AddRef();
  batch_open_ = false;
  return true;
}

// Creates the texture in the copy destination state, writes the pixels to an upload buffer and
// queues the pair for UploadTextures, which records the actual copy. The returned pointer is not a
// reference for the caller: the queue owns that one, so whoever keeps the resource must call
// AddRef. Returns null on failure, with nothing queued. The pixels are read during the call, so
// data need not live longer.
ID3D12Resource* D3D12ImmediateDrawer::CreateTextureResource(std::uint32_t width,
                                                            std::uint32_t height,
                                                            const std::uint8_t* data) {
  ID3D12Device* device = provider_.GetDevice();
  const D3D12_HEAP_FLAGS heap_flags = provider_.GetHeapFlagCreateNotZeroed();

  D3D12_RESOURCE_DESC texture_desc = {};
  texture_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  texture_desc.Width = width;
  texture_desc.Height = height;
  texture_desc.DepthOrArraySize = 1;
  texture_desc.MipLevels = 1;
  texture_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  texture_desc.SampleDesc.Count = 1;
  texture_desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  D3D12_HEAP_PROPERTIES heap_default = {};
  heap_default.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* resource = nullptr;
  // A size of 0 is refused here rather than left to the driver.
  if (!width || !height ||
      FAILED(device->CreateCommittedResource(&heap_default, heap_flags, &texture_desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             __uuidof(ID3D12Resource),
                                             reinterpret_cast<void**>(&resource)))) {
    resource = nullptr;
    QEL_LOG_ERROR(log::core(), "D3D12ImmediateDrawer: Failed to create a {}x{} texture", width,
                  height);
  }
  if (resource) {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
    UINT64 total_size = 0;
    // Gives the row pitch and total size that the copy needs. UploadTextures asks again with the
    // same arguments instead of storing the result, so the two calls must stay alike.
    device->GetCopyableFootprints(&texture_desc, 0, 1, 0, &footprint, nullptr, nullptr,
                                  &total_size);
    D3D12_RESOURCE_DESC buffer_desc = {};
    buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    buffer_desc.Width = total_size;
    buffer_desc.Height = 1;
    buffer_desc.DepthOrArraySize = 1;
    buffer_desc.MipLevels = 1;
    buffer_desc.Format = DXGI_FORMAT_UNKNOWN;
    buffer_desc.SampleDesc.Count = 1;
    buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    D3D12_HEAP_PROPERTIES heap_upload = {};
    heap_upload.Type = D3D12_HEAP_TYPE_UPLOAD;
    ID3D12Resource* buffer = nullptr;
    // D3D12 requires buffers in an upload heap to be created in, and stay in, the generic read
    // state.
    if (FAILED(device->CreateCommittedResource(&heap_upload, heap_flags, &buffer_desc,
                                               D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                               __uuidof(ID3D12Resource),
                                               reinterpret_cast<void**>(&buffer)))) {
      QEL_LOG_ERROR(log::core(),
                    "D3D12ImmediateDrawer: Failed to create an upload buffer for a {}x{} texture",
                    width, height);
      // Clears the pointer as well, so the function returns null.
      SafeRelease(resource);
    } else {
      // An empty range says that the CPU will not read the buffer.
      D3D12_RANGE read_range = {};
      void* mapping = nullptr;
      if (FAILED(buffer->Map(0, &read_range, &mapping)) || !mapping) {
        QEL_LOG_ERROR(log::core(),
                      "D3D12ImmediateDrawer: Failed to map an upload buffer for a {}x{} texture",
                      width, height);
        buffer->Release();
        SafeRelease(resource);
      } else {
        const std::size_t row_size = std::size_t(width) * 4;
        auto* destination = static_cast<std::uint8_t*>(mapping) + footprint.Offset;
        for (std::uint32_t y = 0; y < height; ++y) {
          // Rows are tightly packed in data but aligned to 256 bytes in the buffer. At width 100 a
          // row has 400 bytes and the pitch is 512, so row 2 is read from byte 800 and written at
          // 1024.
          std::uint8_t* row = destination + std::size_t(y) * footprint.Footprint.RowPitch;
          if (data) {
            std::memcpy(row, data + y * row_size, row_size);
          } else {
            // No pixels given: opaque white, as the Vulkan drawer makes it.
            std::memset(row, 0xFF, row_size);
          }
        }
        buffer->Unmap(0, nullptr);
        texture_uploads_pending_.push_back({resource, buffer});
        // The pending upload keeps the creation references of both.
      }
    }
  }
  return resource;
}

std::unique_ptr<ImmediateTexture> D3D12ImmediateDrawer::CreateTexture(
    std::uint32_t width, std::uint32_t height, ImmediateTextureFilter filter, bool is_repeated,
    const std::uint8_t* data) {
  // A failure still gives the caller a texture object, but one with no resource and no drawer. It
  // is not listed in textures_, and Draw treats it as untextured.
  ID3D12Resource* resource = CreateTextureResource(width, height, data);
  const auto sampler_index = SamplerIndex((is_repeated ? 2 : 0) +
                                          (filter == ImmediateTextureFilter::kLinear ? 1 : 0));
  // textures_.size() is the slot that the push_back below fills. OnImmediateTextureDestroyed
  // relies on this index to find the texture without a search.
  auto texture = std::make_unique<D3D12ImmediateTexture>(
      width, height, resource, sampler_index, resource ? this : nullptr, textures_.size());
  if (resource) textures_.push_back(texture.get());
  return texture;
}

// Reads the context that Begin gave to the base class, so it is for use within a frame only.
ID3D12GraphicsCommandList* D3D12ImmediateDrawer::command_list() const {
  return static_cast<D3D12UIDrawContext*>(ui_draw_context())->command_list();
}

void D3D12ImmediateDrawer::Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
                                 float coordinate_space_height) {
  // The base class has to go first: UploadTextures gets its command list from the stored context,
  // and the constants below use the stored coordinate size.
  ImmediateDrawer::Begin(ui_draw_context, coordinate_space_width, coordinate_space_height);
  auto& d3d12_context = static_cast<D3D12UIDrawContext&>(ui_draw_context);
  // Both indices must be set before anything below: the first tags the resources used in this
  // frame, the second decides which older ones can be released.
  current_submission_index_ = d3d12_context.submission_index_current();
  completed_submission_index_ = d3d12_context.submission_index_completed();

  // The order of this list does not matter, so a released entry is overwritten by the last one.
  // The index then stays put, because the entry moved into its place has not been checked yet.
  for (std::size_t i = 0; i < textures_deleted_.size();) {
    if (textures_deleted_[i].second > completed_submission_index_) {
      ++i;
      continue;
    }
    textures_deleted_[i].first->Release();
    if (i + 1 < textures_deleted_.size()) textures_deleted_[i] = textures_deleted_.back();
    textures_deleted_.pop_back();
  }
  // Uploads are queued in submission order, so the first unfinished one ends the loop.
  while (!texture_uploads_submitted_.empty() &&
         texture_uploads_submitted_.front().submission_index <= completed_submission_index_) {
    texture_uploads_submitted_.front().texture->Release();
    texture_uploads_submitted_.front().buffer->Release();
    texture_uploads_submitted_.pop_front();
  }

  // Records the copies for textures created since the last upload, including the blank texture in
  // the first frame.
  UploadTextures();
  // Reclaiming before the first draw lets this frame reuse finished pages instead of creating new
  // ones.
  texture_descriptor_pool_->Reclaim(completed_submission_index_);
  vertex_buffer_pool_->Reclaim(completed_submission_index_);

  ID3D12GraphicsCommandList* list = d3d12_context.command_list();
  // A render target of width or height 0 draws nothing (Draw ignores every
  // draw there), and an empty viewport is invalid in Vulkan, under vkd3d.
  if (ui_draw_context.render_target_width() != 0 && ui_draw_context.render_target_height() != 0) {
    D3D12_VIEWPORT viewport = {};
    viewport.Width = float(ui_draw_context.render_target_width());
    viewport.Height = float(ui_draw_context.render_target_height());
    viewport.MaxDepth = 1.0f;
    list->RSSetViewports(1, &viewport);
  }
  list->SetGraphicsRootSignature(root_signature_);
  // A coordinate space of 1280 by 720 gives 1/1280 and 1/720. Only these 2 of the 4 declared
  // values are set.
  const float size_inv[2] = {1.0f / ImmediateDrawer::coordinate_space_width(),
                             1.0f / ImmediateDrawer::coordinate_space_height()};
  list->SetGraphicsRoot32BitConstants(2, 2, size_inv, 0);

  // Forget all cached state, as nothing set in an earlier frame carries over to this command list.
  // Each value here differs from what a real draw uses, so the first draw sets everything. The
  // empty scissor, for instance, cannot equal one that has an area.
  current_scissor_ = {};
  current_primitive_topology_ = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
  current_texture_ = nullptr;
  current_texture_descriptor_heap_index_ = D3D12DescriptorHeapPool::kHeapIndexInvalid;
  current_sampler_index_ = SamplerIndex::kInvalid;
}

// Copies the batch's vertices and indices to upload memory and binds them, so the caller's arrays
// are not needed after it returns. batch_open_ becomes true only at the very end: after an empty
// batch or a failed request, Draw ignores every call until a later batch succeeds.
void D3D12ImmediateDrawer::BeginDrawBatch(const ImmediateDrawBatch& batch) {
  batch_open_ = false;
  if (batch.vertex_count <= 0 || !batch.vertices) return;
  ID3D12GraphicsCommandList* list = command_list();
  const std::size_t vertices_size = std::size_t(batch.vertex_count) * kVertexStride;
  D3D12_GPU_VIRTUAL_ADDRESS vertex_address = 0;
  std::uint8_t* vertex_mapping = vertex_buffer_pool_->Request(
      current_submission_index_, vertices_size, 4, nullptr, nullptr, &vertex_address);
  // Losing one batch is preferred to stopping the frame.
  if (!vertex_mapping) {
    QEL_LOG_ERROR(log::core(), "D3D12ImmediateDrawer: Failed to get a buffer for {} vertices",
                  batch.vertex_count);
    return;
  }
  std::memcpy(vertex_mapping, batch.vertices, vertices_size);
  D3D12_VERTEX_BUFFER_VIEW vertex_view;
  vertex_view.BufferLocation = vertex_address;
  vertex_view.SizeInBytes = UINT(vertices_size);
  vertex_view.StrideInBytes = kVertexStride;
  list->IASetVertexBuffers(0, 1, &vertex_view);

  // Draw reads this to choose between an indexed and a plain draw. Without usable indices the
  // vertices are taken in order.
  batch_has_index_buffer_ = batch.indices != nullptr && batch.index_count > 0;
  if (batch_has_index_buffer_) {
    const std::size_t indices_size = std::size_t(batch.index_count) * sizeof(std::uint16_t);
    D3D12_GPU_VIRTUAL_ADDRESS index_address = 0;
    std::uint8_t* index_mapping = vertex_buffer_pool_->Request(
        current_submission_index_, indices_size, sizeof(std::uint16_t), nullptr, nullptr,
        &index_address);
    if (!index_mapping) {
      QEL_LOG_ERROR(log::core(), "D3D12ImmediateDrawer: Failed to get a buffer for {} indices",
                    batch.index_count);
      return;
    }
    std::memcpy(index_mapping, batch.indices, indices_size);
    D3D12_INDEX_BUFFER_VIEW index_view;
    index_view.BufferLocation = index_address;
    index_view.SizeInBytes = UINT(indices_size);
    index_view.Format = DXGI_FORMAT_R16_UINT;
    list->IASetIndexBuffer(&index_view);
  }
  batch_open_ = true;
}

// Records one draw and sets only the state that differs from the previous one. Each cached value
// is updated together with the command that sets it, so an early return leaves the cache true to
// the command list.
void D3D12ImmediateDrawer::Draw(const ImmediateDraw& draw) {
  if (!batch_open_) return;
  ID3D12GraphicsCommandList* list = command_list();
  ID3D12Device* device = provider_.GetDevice();

  std::uint32_t left, top, width, height;
  // False means that no part of the draw can reach the render target.
  if (!ScissorToRenderTarget(draw, left, top, width, height)) return;
  // Right and bottom are exclusive: left 10 with width 20 gives right 30 and covers pixels 10 to
  // 29.
  const D3D12_RECT scissor = {LONG(left), LONG(top), LONG(left + width), LONG(top + height)};
  if (scissor.left != current_scissor_.left || scissor.top != current_scissor_.top ||
      scissor.right != current_scissor_.right || scissor.bottom != current_scissor_.bottom) {
    current_scissor_ = scissor;
    list->RSSetScissorRects(1, &scissor);
  }

  // A texture may have been created after Begin. Its copy and transition must be in the command
  // list before the draw that samples it. With nothing pending this returns at once.
  UploadTextures();

  D3D12ImmediateTexture* texture = nullptr;
  if (draw.texture) {
    // Only this drawer's own textures; another drawer's draw untextured.
    auto* d3d12_texture = dynamic_cast<D3D12ImmediateTexture*>(draw.texture);
    // A texture that failed to load, or whose drawer is gone, has a null drawer and is refused
    // here too.
    if (d3d12_texture && d3d12_texture->immediate_drawer() == this && d3d12_texture->resource()) {
      texture = d3d12_texture;
    }
  }
  ID3D12Resource* resource = texture ? texture->resource() : blank_texture_;

  std::uint32_t descriptor_index = 0;
  // Asks for no new slot if the texture is the same as in the last draw, and for one if it
  // changed. Drawing with A, A, B uses two slots. If the pool has moved to another heap, one slot
  // is taken even for an unchanged texture, because its view is in the old heap.
  const std::uint64_t heap_index = texture_descriptor_pool_->Request(
      current_submission_index_, current_texture_descriptor_heap_index_,
      resource != current_texture_ ? 1 : 0, 1, descriptor_index);
  if (heap_index == D3D12DescriptorHeapPool::kHeapIndexInvalid) return;
  // Keeps the resource alive if the texture is destroyed before this submission completes. It also
  // means that the address in current_texture_ cannot be reused by a new resource during the
  // frame.
  if (texture) texture->last_usage_submission_index_ = current_submission_index_;

  bool write_view = false;
  // Also true for the first draw of a frame, where the cached index is invalid. The heap has to be
  // bound before a table that points into it is set.
  if (heap_index != current_texture_descriptor_heap_index_) {
    current_texture_descriptor_heap_index_ = heap_index;
    ID3D12DescriptorHeap* heaps[] = {texture_descriptor_pool_->GetCurrentHeap(), sampler_heap_};
    list->SetDescriptorHeaps(2, heaps);
    write_view = true;
  } else if (resource != current_texture_) {
    write_view = true;
  }
  if (write_view) {
    current_texture_ = resource;
    const std::uint32_t view_size = provider_.GetViewDescriptorSize();
    D3D12_SHADER_RESOURCE_VIEW_DESC view_desc = {};
    view_desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    view_desc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    view_desc.Shader4ComponentMapping = kDefaultComponentMapping;
    view_desc.Texture2D.MipLevels = 1;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu = texture_descriptor_pool_->GetCurrentHeapCpuStart();
    cpu.ptr += std::size_t(descriptor_index) * view_size;
    // The CPU writes the view at once, while the GPU reads it later. That is why a change of
    // texture takes a fresh slot: overwriting the old one would alter draws already recorded.
    device->CreateShaderResourceView(resource, &view_desc, cpu);
    D3D12_GPU_DESCRIPTOR_HANDLE gpu = texture_descriptor_pool_->GetCurrentHeapGpuStart();
    gpu.ptr += std::uint64_t(descriptor_index) * view_size;
    list->SetGraphicsRootDescriptorTable(0, gpu);
  }

  // Untextured draws use sampler 0, point filtering with clamping. Any sampler would do for a
  // single white texel.
  const SamplerIndex sampler_index = texture ? texture->sampler_index() : SamplerIndex(0);
  if (sampler_index != current_sampler_index_) {
    current_sampler_index_ = sampler_index;
    D3D12_GPU_DESCRIPTOR_HANDLE gpu = sampler_heap_gpu_start_;
    gpu.ptr += std::uint64_t(sampler_index) * provider_.GetSamplerDescriptorSize();
    list->SetGraphicsRootDescriptorTable(1, gpu);
  }

  D3D_PRIMITIVE_TOPOLOGY topology;
  ID3D12PipelineState* pipeline;
  switch (draw.primitive) {
    case ImmediatePrimitiveType::kLines:
      topology = D3D_PRIMITIVE_TOPOLOGY_LINELIST;
      pipeline = pipeline_line_;
      break;
    case ImmediatePrimitiveType::kTriangles:
      topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      pipeline = pipeline_triangle_;
      break;
    default:
      return;
  }
  // One check covers both: each topology has exactly one pipeline, so they change together.
  if (topology != current_primitive_topology_) {
    current_primitive_topology_ = topology;
    list->IASetPrimitiveTopology(topology);
    list->SetPipelineState(pipeline);
  }

  if (batch_has_index_buffer_) {
    list->DrawIndexedInstanced(draw.count, 1, draw.index_offset, draw.base_vertex, 0);
  } else {
    // With no index buffer, base_vertex is simply the first vertex to draw.
    list->DrawInstanced(draw.count, 1, UINT(draw.base_vertex), 0);
  }
}

// The buffers stay bound, but Draw refuses to use them until the next batch opens.
void D3D12ImmediateDrawer::EndDrawBatch() { batch_open_ = false; }

void D3D12ImmediateDrawer::End() { ImmediateDrawer::End(); }

// Records the copy of every pending texture, then makes them all readable by the pixel shader. It
// runs within a frame only, as it needs the command list and the current submission index. A
// texture passes through here once, and stays in the shader resource state from then on.
void D3D12ImmediateDrawer::UploadTextures() {
  if (texture_uploads_pending_.empty()) return;
  ID3D12Device* device = provider_.GetDevice();
  ID3D12GraphicsCommandList* list = command_list();
  std::vector<D3D12_RESOURCE_BARRIER> barriers;
  barriers.reserve(texture_uploads_pending_.size());
  for (const PendingTextureUpload& upload : texture_uploads_pending_) {
    const D3D12_RESOURCE_DESC desc = upload.texture->GetDesc();
    D3D12_TEXTURE_COPY_LOCATION source;
    source.pResource = upload.buffer;
    source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    // The base offset is 0, as it was when the buffer was filled, so the layout found here is the
    // one the rows were written in.
    device->GetCopyableFootprints(&desc, 0, 1, 0, &source.PlacedFootprint, nullptr, nullptr,
                                  nullptr);
    D3D12_TEXTURE_COPY_LOCATION destination;
    destination.pResource = upload.texture;
    destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    destination.SubresourceIndex = 0;
    // Only recorded here: the GPU reads the buffer later, so both resources must live until this
    // submission completes.
    list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    D3D12_RESOURCE_BARRIER& barrier = barriers.emplace_back();
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Flags = D3D12_RESOURCE_BARRIER_FLAG_NONE;
    barrier.Transition.pResource = upload.texture;
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
    // The references move to the submitted upload.
    texture_uploads_submitted_.push_back(
        {upload.texture, upload.buffer, current_submission_index_});
  }
  texture_uploads_pending_.clear();
  // One call after all the copies lets the driver handle the transitions together instead of one
  // by one.
  list->ResourceBarrier(UINT(barriers.size()), barriers.data());
}

// Removes the texture from the list in constant time and settles who releases its resource.
void D3D12ImmediateDrawer::OnImmediateTextureDestroyed(D3D12ImmediateTexture& texture) {
  const std::size_t index = texture.immediate_drawer_index_;
  // The last texture moves into the gap. Of four textures, destroying number 1 puts number 3 in
  // slot 1, and its stored index must follow or its own removal would hit the wrong slot. The last
  // texture itself is just popped.
  if (index + 1 < textures_.size()) {
    D3D12ImmediateTexture* moved = textures_.back();
    textures_[index] = moved;
    moved->immediate_drawer_index_ = index;
  }
  textures_.pop_back();
  // The last draw that used it may still be running, so its reference moves to the deleted list
  // for a later Begin to release. Otherwise resource_ stays set and the texture's destructor
  // releases it. An upload in flight needs no check, as it has its own references.
  if (texture.resource_ && texture.last_usage_submission_index_ > completed_submission_index_) {
    textures_deleted_.emplace_back(texture.resource_, texture.last_usage_submission_index_);
    texture.resource_ = nullptr;
  }
  texture.immediate_drawer_ = nullptr;
}

void D3D12ImmediateDrawer::AwaitCurrentSubmission() {
  // A failed wait goes on as if the work had completed.
  auto* d3d12_presenter = static_cast<D3D12Presenter*>(presenter());
  // Submissions complete in order, so waiting for the latest one covers the earlier ones too.
  d3d12_presenter->GetUISubmissionTracker().AwaitSubmissionCompletion(current_submission_index_);
}

// Submission numbers belong to one presenter's tracker and mean nothing to the next. After the
// wait, everything that was tagged with an old number is released or reset. Pending uploads stay
// queued, since no command list holds them yet, and the next Begin records them.
void D3D12ImmediateDrawer::OnLeavePresenter() {
  AwaitCurrentSubmission();
  // An old number, say 500, would otherwise hold a destroyed texture back until the new presenter
  // got that far.
  for (D3D12ImmediateTexture* texture : textures_) texture->last_usage_submission_index_ = 0;
  for (SubmittedTextureUpload& upload : texture_uploads_submitted_) {
    upload.texture->Release();
    upload.buffer->Release();
  }
  texture_uploads_submitted_.clear();
  // All of the old presenter's work is done: nothing waits any more.
  for (auto& deleted : textures_deleted_) deleted.first->Release();
  textures_deleted_.clear();
  // Must follow the wait: both pools make pages writable again that the GPU was using.
  vertex_buffer_pool_->ChangeSubmissionTimeline();
  texture_descriptor_pool_->ChangeSubmissionTimeline();
  // Until the next Begin, a texture destroyed now compares 0 with 0 and is released at once.
  current_submission_index_ = 0;
  completed_submission_index_ = 0;
}

}  // namespace qel::ui::d3d12
