// The swap: the guest's front buffer, taken from the texture cache, goes
// through the guest's gamma ramp (and optionally FXAA) into the presenter's
// guest output image, or the program's native renderer draws that image
// instead. Also the objects the swap and the resolve readback own, made
// by the context set-up.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/swap_root_signatures.h"
#include "qel/core/logging.h"
#include "qel/graphics/graphics_system.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi_d3d12.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/video_mode.h"
#include "qel/system/video_mode.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace shaders = ui::d3d12::shaders;

namespace {

// Frames whose ramp uploads may be in flight at once: one region each.
constexpr std::uint32_t kGammaRampUploadRegions = D3D12CommandProcessor::kQueueFrames;

// The unscaled-source warning is about the title, not the frame.
std::atomic<bool> unscaled_swap_source_warned{false};

// Null is accepted and the pointer is cleared, so this works on a set-up that stopped part way and
// can be repeated.
template <typename T> void ReleaseAndNull(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// One axis of the output: the front buffer's part of the (possibly
// resolution-scaled) host texture of `resource` host pixels holding `guest`
// guest pixels.
std::uint32_t SwapOutputExtent(std::uint64_t resource, std::uint32_t front_buffer,
                               std::uint32_t guest) {
  // A front buffer size of 0 counts as unknown, and the guest texture's own size is used in its
  // place.
  const std::uint64_t requested = front_buffer ? front_buffer : guest;
  std::uint64_t output;
  // With no host size the result is 0 for now and is replaced below. With no requested size the
  // whole host texture is shown.
  if (!resource || !requested) {
    output = resource;
  } else if (!guest) {
    // Without a guest size there is no scale to derive, so the request is taken as host pixels and
    // capped at the texture.
    output = std::min(requested, resource);
  } else {
    // A front buffer larger than the texture shows all of it. Adding half of guest rounds to
    // nearest: 1440 host pixels for 720 guest ones and a front buffer of 704 give (1440 * 704 +
    // 360) / 720 = 1408. The result stays between 1 and the host size.
    const std::uint64_t visible = std::min<std::uint64_t>(requested, guest);
    output =
        std::min(resource, std::max<std::uint64_t>(1, (resource * visible + guest / 2) / guest));
  }
  // Only a host size of 0 gets here with 0, so the requested size is returned, which can itself be
  // 0.
  if (!output) output = resource ? resource : requested;
  return std::uint32_t(std::min<std::uint64_t>(output, UINT32_MAX));
}

}  // namespace

// The warning is given once per process, so a test that expects it has to clear the flag first.
void ResetUnscaledSwapSourceWarningForTesting() {
  unscaled_swap_source_warned.store(false, std::memory_order_relaxed);
}

// Both ramps share one buffer, the 256-entry table first and the PWL ramp right after it. The
// handle must be a CPU descriptor that can be written now.
void D3D12CommandProcessor::WriteGammaRampSRV(bool pwl, D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  ID3D12Device* device = GetD3D12Provider()->GetDevice();
  if (pwl) {
    // The start is counted in elements: one R16G16 element takes 4 bytes, so the byte offset of
    // the PWL part is divided by 4. The entry count is tripled for the three colour channels.
    ui::d3d12::util::CreateBufferTypedSRV(device, handle, gamma_ramp_buffer_,
                                          DXGI_FORMAT_R16G16_UINT, kGammaRampPWLEntryCount * 3,
                                          kGammaRampTableBytes / 4);
  } else {
    ui::d3d12::util::CreateBufferTypedSRV(device, handle, gamma_ramp_buffer_,
                                          DXGI_FORMAT_R10G10B10A2_UNORM, kGammaRamp256EntryCount);
  }
}

// Stops at the first failure and returns false with the earlier objects still held.
// ShutdownSwapObjects copes with such a partial set.
bool D3D12CommandProcessor::InitializeSwapObjects() {
  ui::d3d12::D3D12Provider& provider = *GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();

  // The new buffer holds no ramp yet, so both have to be uploaded before their first use.
  gamma_ramp_256_entry_table_up_to_date_ = false;
  gamma_ramp_pwl_up_to_date_ = false;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = ui::d3d12::util::BufferResourceDesc(kGammaRampBufferBytes);
  if (FAILED(device->CreateCommittedResource(
          &heap, provider.GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_COPY_DEST,
          nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&gamma_ramp_buffer_))) ||
      !gamma_ramp_buffer_) {
    gamma_ramp_buffer_ = nullptr;
    QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp buffer");
    return false;
  }
  // Must match the state passed at creation, since later barriers take their before state from
  // this field.
  gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  desc = ui::d3d12::util::BufferResourceDesc(std::uint64_t(kGammaRampBufferBytes) * kGammaRampUploadRegions);
  // Direct3D 12 requires buffers in an upload heap to be created in the generic read state.
  if (FAILED(device->CreateCommittedResource(
          &heap, provider.GetHeapFlagCreateNotZeroed(), &desc, D3D12_RESOURCE_STATE_GENERIC_READ,
          nullptr, __uuidof(ID3D12Resource),
          reinterpret_cast<void**>(&gamma_ramp_upload_buffer_))) ||
      !gamma_ramp_upload_buffer_) {
    gamma_ramp_upload_buffer_ = nullptr;
    QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp upload buffer");
    return false;
  }
  // Written by the CPU only.
  const D3D12_RANGE no_read = {0, 0};
  void* mapping = nullptr;
  // The buffer stays mapped for as long as it lives, and RefreshGuestOutputImage copies new ramps
  // straight through the pointer.
  if (FAILED(gamma_ramp_upload_buffer_->Map(0, &no_read, &mapping)) || !mapping) {
    gamma_ramp_upload_buffer_mapping_ = nullptr;
    QEL_LOG_ERROR(log::gpu(), "Failed to map the gamma ramp upload buffer");
    return false;
  }
  gamma_ramp_upload_buffer_mapping_ = static_cast<std::uint8_t*>(mapping);

  apply_gamma_root_signature_ = CreateGammaRampRootSignature(provider);
  if (!apply_gamma_root_signature_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the gamma ramp application root signature");
    return false;
  }
  struct Pipeline {
    // A reference to the member, so the loop below stores each pipeline where it belongs although
    // the table is const.
    ID3D12PipelineState*& pipeline;
    const void* bytecode;
    std::size_t size;
    ID3D12RootSignature* root_signature;
    const char* failure;
  };
  // One pipeline for each pairing of ramp kind with plain or luma output. The luma ones write the
  // FXAA input, and all four share a root signature, so the same bindings serve each.
  const Pipeline pipelines[] = {
      {apply_gamma_table_pipeline_, shaders::apply_gamma_table_cs,
       sizeof(shaders::apply_gamma_table_cs), apply_gamma_root_signature_,
       "Failed to create the 256-entry table gamma ramp application compute pipeline"},
      {apply_gamma_table_fxaa_luma_pipeline_, shaders::apply_gamma_table_fxaa_luma_cs,
       sizeof(shaders::apply_gamma_table_fxaa_luma_cs), apply_gamma_root_signature_,
       "Failed to create the 256-entry table gamma ramp application compute pipeline with "
       "perceptual luma output"},
      {apply_gamma_pwl_pipeline_, shaders::apply_gamma_pwl_cs, sizeof(shaders::apply_gamma_pwl_cs),
       apply_gamma_root_signature_,
       "Failed to create the PWL gamma ramp application compute pipeline"},
      {apply_gamma_pwl_fxaa_luma_pipeline_, shaders::apply_gamma_pwl_fxaa_luma_cs,
       sizeof(shaders::apply_gamma_pwl_fxaa_luma_cs), apply_gamma_root_signature_,
       "Failed to create the PWL gamma ramp application compute pipeline with perceptual luma "
       "output"},
  };
  for (const Pipeline& pipeline : pipelines) {
    pipeline.pipeline = ui::d3d12::util::CreateComputePipeline(
        device, pipeline.bytecode, pipeline.size, pipeline.root_signature);
    if (!pipeline.pipeline) {
      QEL_LOG_ERROR(log::gpu(), "{}", pipeline.failure);
      return false;
    }
  }

  fxaa_root_signature_ = CreateFxaaRootSignature(provider);
  if (!fxaa_root_signature_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the FXAA root signature");
    return false;
  }
  fxaa_pipeline_ = ui::d3d12::util::CreateComputePipeline(
      device, shaders::fxaa_cs, sizeof(shaders::fxaa_cs), fxaa_root_signature_);
  if (!fxaa_pipeline_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the FXAA compute pipeline");
    return false;
  }
  // Uses the same root signature as the normal FXAA pipeline, so the swap binds both alike and
  // only the pipeline differs.
  fxaa_extreme_pipeline_ = ui::d3d12::util::CreateComputePipeline(
      device, shaders::fxaa_extreme_cs, sizeof(shaders::fxaa_extreme_cs), fxaa_root_signature_);
  if (!fxaa_extreme_pipeline_) {
    QEL_LOG_ERROR(log::gpu(), "Failed to create the extreme-quality FXAA compute pipeline");
    return false;
  }
  return true;
}

// An optional set-up: it returns nothing, and failure costs a warning, not the context.
void D3D12CommandProcessor::InitializeResolveDownscaleObjects() {
  ui::d3d12::D3D12Provider& provider = *GetD3D12Provider();
  // Set before the attempt, so a failed try can be told from one that has not been made.
  resolve_downscale_creation_tried_ = true;
  resolve_downscale_root_signature_ = CreateResolveDownscaleRootSignature(provider);
  if (resolve_downscale_root_signature_) {
    resolve_downscale_pipeline_ = ui::d3d12::util::CreateComputePipeline(
        provider.GetDevice(), shaders::resolve_downscale_cs, sizeof(shaders::resolve_downscale_cs),
        resolve_downscale_root_signature_);
  }
  // The root signature and the pipeline are kept together or not at all, so neither is left
  // without the other.
  if (resolve_downscale_root_signature_ && resolve_downscale_pipeline_) return;
  // Readback resolves go without it.
  ReleaseAndNull(resolve_downscale_pipeline_);
  ReleaseAndNull(resolve_downscale_root_signature_);
  QEL_LOG_WARN(log::gpu(), "Failed to initialize D3D12 resolve-downscale readback pipeline");
}

// Releases everything at once without the deletion queue, so the GPU must have finished with these
// objects. Members that were not created are null and are skipped.
void D3D12CommandProcessor::ShutdownSwapObjects() {
  fxaa_source_texture_submission_ = 0;
  ReleaseAndNull(fxaa_source_texture_);
  ReleaseAndNull(fxaa_extreme_pipeline_);
  ReleaseAndNull(fxaa_pipeline_);
  ReleaseAndNull(fxaa_root_signature_);
  ReleaseAndNull(resolve_downscale_pipeline_);
  ReleaseAndNull(resolve_downscale_root_signature_);
  ReleaseAndNull(apply_gamma_pwl_fxaa_luma_pipeline_);
  ReleaseAndNull(apply_gamma_pwl_pipeline_);
  ReleaseAndNull(apply_gamma_table_fxaa_luma_pipeline_);
  ReleaseAndNull(apply_gamma_table_pipeline_);
  ReleaseAndNull(apply_gamma_root_signature_);
  // The mapping goes with the buffer.
  gamma_ramp_upload_buffer_mapping_ = nullptr;
  ReleaseAndNull(gamma_ramp_upload_buffer_);
  ReleaseAndNull(gamma_ramp_buffer_);
  // Matches the state in which InitializeSwapObjects creates the buffer.
  gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
}

// Fetches the front buffer's texture, works out the output and display sizes and has the presenter
// run RefreshGuestOutputImage on its image. The submission and frame are closed by the refresher,
// or here when it did not get that far.
void D3D12CommandProcessor::IssueSwap(std::uint32_t /*frontbuffer_ptr*/,
                                      std::uint32_t frontbuffer_width,
                                      std::uint32_t frontbuffer_height) {
  // The guest may rewrite vertex memory between frames; the ranges stay
  // for comparison, only their residency is forgotten.
  vertex_buffers_resident_[0] = 0;
  vertex_buffers_resident_[1] = 0;

  if (!graphics_system_) return;
  ui::Presenter* presenter = graphics_system_->presenter();
  if (!presenter) {
    QEL_LOG_ERROR(log::gpu(), "IssueSwap: presenter is null");
    return;
  }
  // Passing true opens a frame as well if the guest has drawn nothing since the last swap, so
  // there is one to close.
  if (!BeginSubmission(true)) {
    QEL_LOG_ERROR(log::gpu(), "IssueSwap: BeginSubmission failed");
    return;
  }

  D3D12_SHADER_RESOURCE_VIEW_DESC swap_srv_desc = {};
  xenos::TextureFormat swap_format = xenos::TextureFormat::k_8_8_8_8;
  std::uint32_t guest_width = 0, guest_height = 0;
  ID3D12Resource* swap_texture =
      texture_cache_->RequestSwapTexture(swap_srv_desc, swap_format, &guest_width, &guest_height);
  if (!swap_texture) {
    // The first fetch constant is logged to show what the guest had set up when no texture could
    // be found.
    const std::uint32_t* fetch = &register_file_->values()[SHADER_CONSTANT_FETCH_00_0];
    // The submission and the frame stay open for the next swap to close.
    QEL_LOG_ERROR(log::gpu(),
                  "IssueSwap: RequestSwapTexture failed - fetch0: {:08X} {:08X} {:08X} {:08X} "
                  "{:08X} {:08X}",
                  fetch[0], fetch[1], fetch[2], fetch[3], fetch[4], fetch[5]);
    return;
  }
  const D3D12_RESOURCE_DESC swap_desc = swap_texture->GetDesc();
  // The host texture can be larger than the guest's because of resolution scaling, so the output
  // is derived from both sizes.
  std::uint32_t output_width = SwapOutputExtent(swap_desc.Width, frontbuffer_width, guest_width);
  const std::uint32_t output_height =
      SwapOutputExtent(swap_desc.Height, frontbuffer_height, guest_height);

  // Warns if scaling is on while the source still has the guest's size or that size is unknown. At
  // a scale of 2, a 1280x720 picture would be expected as 2560x1440. The exchange comes last, so
  // the flag is used up only by a swap that meets the other conditions.
  if ((texture_cache_->draw_resolution_scale_x() > 1 ||
       texture_cache_->draw_resolution_scale_y() > 1) &&
      (!guest_width || !guest_height ||
       (swap_desc.Width == guest_width && swap_desc.Height == guest_height)) &&
      !unscaled_swap_source_warned.exchange(true, std::memory_order_relaxed)) {
    QEL_LOG_WARN(log::gpu(),
                 "D3D12 draw resolution scaling is enabled, but the swap source is unscaled "
                 "({}x{}). This title may be presenting from an unscaled resolve path.",
                 output_width, output_height);
  }

  system::X_VIDEO_MODE video_mode;
  QueryGuestVideoMode(video_mode);
  // At least 1, so that neither display dimension reaches the presenter as 0.
  std::uint32_t display_width = std::max<std::uint32_t>(video_mode.display_width, 1);
  std::uint32_t display_height = std::max<std::uint32_t>(video_mode.display_height, 1);
  // Has to come before the refresh, whose callback captures the sizes by value. The result travels
  // along so that the refresher can refuse an emulated picture for a widened output.
  const bool widened =
      ApplyNativeGuestOutputWideAspect(output_width, output_height, display_width, display_height);

  // The view description is captured by reference, so the callback must run before this method
  // returns.
  presenter->RefreshGuestOutput(
      output_width, output_height, display_width, display_height,
      [this, &swap_srv_desc, swap_format, swap_texture, output_width, output_height, display_width,
       display_height, widened](ui::Presenter::GuestOutputRefreshContext& context) {
        bool is_8_bit = false;
        const bool refreshed = RefreshGuestOutputImage(
            static_cast<ui::d3d12::D3D12Presenter::D3D12GuestOutputRefreshContext&>(context)
                .GetResource(),
            is_8_bit,
            {swap_srv_desc, swap_format, swap_texture, output_width, output_height, display_width,
             display_height, widened});
        context.SetIs8Bit(is_8_bit);
        return refreshed;
      });

  // Nothing when the refresher ended the frame already.
  EndSubmission(true);
}

// Draws the new picture into guest_output, which arrives as a pixel shader resource and is handed
// back in that state. The native renderer gets the first try; otherwise the gamma pass runs,
// followed by FXAA if chosen. True means that the image was refreshed and the submission ended
// here. After false, IssueSwap ends it and the presenter keeps its previous image.
bool D3D12CommandProcessor::RefreshGuestOutputImage(ID3D12Resource* guest_output,
                                                    bool& is_8_bit_out, const SwapSource& source) {
  ui::d3d12::D3D12Provider& provider = *GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  const std::uint32_t width = source.output_width, height = source.output_height;

  const SwapPostEffect post_effect = GetSwapPostEffect();
  bool fxaa = post_effect == SwapPostEffect::kFxaa || post_effect == SwapPostEffect::kFxaaExtreme;
  if (fxaa) {
    if (fxaa_source_texture_) {
      const D3D12_RESOURCE_DESC desc = fxaa_source_texture_->GetDesc();
      // The texture has to match the output exactly, so a change of size replaces it.
      if (desc.Width != width || desc.Height != height) {
        // If submission 41 used it last and 40 has completed, the GPU may still be reading it.
        // Once 41 has completed it can be released directly.
        if (GetCompletedSubmission() < fxaa_source_texture_submission_) {
          // Our reference goes to the queue, released after its last use.
          resources_for_deletion_.emplace_back(fxaa_source_texture_submission_,
                                               fxaa_source_texture_);
        } else {
          fxaa_source_texture_->Release();
        }
        fxaa_source_texture_ = nullptr;
        fxaa_source_texture_submission_ = 0;
      }
    }
    if (!fxaa_source_texture_) {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
      desc.Width = width;
      desc.Height = height;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.Format = DXGI_FORMAT_R16G16B16A16_UNORM;
      desc.SampleDesc.Count = 1;
      desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
      desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
      // Created in the state in which the texture rests between swaps, because the gamma pass
      // names that as the before state of its barrier.
      if (FAILED(device->CreateCommittedResource(
              &heap, provider.GetHeapFlagCreateNotZeroed(), &desc,
              D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, nullptr, __uuidof(ID3D12Resource),
              reinterpret_cast<void**>(&fxaa_source_texture_))) ||
          !fxaa_source_texture_) {
        fxaa_source_texture_ = nullptr;
        QEL_LOG_ERROR(log::gpu(), "Failed to create the FXAA input texture");
      }
    }
    // When the texture could not be created, the swap goes on without FXAA.
    fxaa = fxaa_source_texture_ != nullptr;
  }

  // The source format picks the ramp: the 10-bit formats go through the PWL one and the others
  // through the 256-entry table.
  const bool pwl = source.format == xenos::TextureFormat::k_2_10_10_10 ||
                   source.format == xenos::TextureFormat::k_2_10_10_10_AS_16_16_16_16;
  // Reported as 8-bit only when the table ramp is written directly, without FXAA in between.
  is_8_bit_out = !(fxaa || pwl);

  if (HasNativeGuestOutputRenderer()) {
    NativeGuestOutputRenderContext native = {};
    native.api = NativeGuestOutputRenderContext::kApiD3D12;
    native.output_width = width;
    native.output_height = height;
    native.display_width = source.display_width;
    native.display_height = source.display_height;
    // Created at first use and kept, as the post-processor further down uses the same device.
    if (!native_rhi_device_) native_rhi_device_ = CreateNativeRhiDevice(this);
    native.device = native_rhi_device_;
    native.cmd = NativeRhiBeginFrame(
        native_rhi_device_, guest_output, DXGI_FORMAT_R10G10B10A2_UNORM,
        D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, width, height, &native.output);
    native.d3d12_device = device;
    native.d3d12_queue = provider.GetDirectQueue();
    native.d3d12_output = guest_output;
    native.d3d12_output_state = std::uint32_t(D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
    // Without a native device there is nothing the renderer could record
    // into: it is treated as declining.
    if (!native.cmd) {
      QEL_LOG_ERROR(log::gpu(),
                    "IssueSwap: no native frame could be begun; the emulated output is shown");
    } else if (TryRenderNativeGuestOutput(native)) {
      // The renderer has drawn the whole picture, so the frame is closed here and the gamma and
      // FXAA passes are skipped. The callback learns whether the work was really submitted.
      const bool submitted = EndSubmission(true);
      InvokeNativeGuestOutputSubmissionCallback(native, submitted);
      return submitted;
    }
    // Reached when no native frame could be begun or the renderer declined: the callback is told
    // that nothing was submitted, then the emulated path takes over.
    InvokeNativeGuestOutputSubmissionCallback(native, false);
    // The emulated image would not fill a widened output.
    if (source.widened) return false;
  }

  DeferredCommandList& list = deferred_command_list_;
  // Each ramp has a flag of its own because a swap uploads only the one it needs. The reference
  // lets the code below update the right one.
  bool& ramp_up_to_date = pwl ? gamma_ramp_pwl_up_to_date_ : gamma_ramp_256_entry_table_up_to_date_;
  if (!ramp_up_to_date) {
    const std::uint32_t ramp_offset = pwl ? kGammaRampTableBytes : 0;
    const std::uint32_t ramp_size = pwl ? kGammaRampPWLBytes : kGammaRampTableBytes;
    // Each queued frame writes to its own region: with 3 regions, frame 7 uses region 1, last used
    // by frame 4. BeginSubmission awaits that frame before opening this one, so the CPU does not
    // overwrite a ramp that is still being copied.
    const std::uint64_t upload_offset =
        std::uint64_t(GetCurrentFrame() % kGammaRampUploadRegions) * kGammaRampBufferBytes +
        ramp_offset;
    if (pwl) {
      // The copy takes its size from the constant, so the array has to be exactly that large.
      static_assert(sizeof(gamma_ramp_pwl_rgb_) == kGammaRampPWLBytes);
      std::memcpy(gamma_ramp_upload_buffer_mapping_ + upload_offset, gamma_ramp_pwl_rgb_,
                  ramp_size);
    } else {
      static_assert(sizeof(gamma_ramp_256_entry_table_) == kGammaRampTableBytes);
      std::memcpy(gamma_ramp_upload_buffer_mapping_ + upload_offset, gamma_ramp_256_entry_table_,
                  ramp_size);
    }
    PushTransitionBarrier(gamma_ramp_buffer_, gamma_ramp_buffer_state_,
                          D3D12_RESOURCE_STATE_COPY_DEST);
    gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_COPY_DEST;
    // The barrier has to be in the list before the copy that needs it.
    SubmitBarriers();
    list.D3DCopyBufferRegion(gamma_ramp_buffer_, ramp_offset, gamma_ramp_upload_buffer_,
                             upload_offset, ramp_size);
    // Set once the copy is recorded. It stays valid on the failure returns below, since IssueSwap
    // still ends the submission that holds the copy.
    ramp_up_to_date = true;
  }

  DescriptorHandlePair descriptors[3];
  // Slot 0 is the destination and slot 1 the source. A third is needed only without bindless
  // resources, for the ramp, which otherwise has a permanent view.
  if (!RequestOneUseSingleViewDescriptors(bindless_resources_used_ ? 2 : 3, descriptors)) {
    return false;
  }
  D3D12_GPU_DESCRIPTOR_HANDLE ramp_gpu;
  if (bindless_resources_used_) {
    ramp_gpu = GetSystemBindlessViewHandlePair(pwl ? SystemBindlessView::kGammaRampPWLSRV
                                                   : SystemBindlessView::kGammaRampTableSRV)
                   .second;
  } else {
    WriteGammaRampSRV(pwl, descriptors[2].first);
    ramp_gpu = descriptors[2].second;
  }

  ID3D12Resource* destination;
  D3D12_UNORDERED_ACCESS_VIEW_DESC destination_view = {};
  destination_view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  if (fxaa) {
    destination = fxaa_source_texture_;
    // Remembered so that a later change of size knows how long the GPU may use this texture.
    fxaa_source_texture_submission_ = GetCurrentSubmission();
    destination_view.Format = DXGI_FORMAT_R16G16B16A16_UNORM;
    // The before state is fixed, not tracked, so each way out after the gamma pass has to return
    // the texture to it.
    PushTransitionBarrier(destination, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                          D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  } else {
    destination = guest_output;
    destination_view.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
    PushTransitionBarrier(destination, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                          D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  }
  // The null argument is the counter resource, which a texture view does not have.
  device->CreateUnorderedAccessView(destination, nullptr, &destination_view, descriptors[0].first);
  device->CreateShaderResourceView(source.texture, &source.srv_desc, descriptors[1].first);
  // Needed even when nothing was uploaded, as the tracked state tells where the buffer was left.
  // After an upload it also makes the copy finish before the shader reads the ramp.
  PushTransitionBarrier(gamma_ramp_buffer_, gamma_ramp_buffer_state_,
                        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  gamma_ramp_buffer_state_ = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

  // These helpers write into the deferred list, and nothing reaches Direct3D until EndSubmission
  // replays it. The arguments must have the layout the replay reads for each command.
  auto set_root_signature = [&](ID3D12RootSignature* root_signature) {
    *static_cast<ID3D12RootSignature**>(list.WriteCommand(
        DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
        root_signature;
  };
  auto set_constants = [&](const std::uint32_t* values, std::uint32_t count) {
    // The values follow directly after the argument header, so the command is sized for both, and
    // arguments + 1 is where they start.
    auto* arguments = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
        list.WriteCommand(DeferredCommandList::Command::kSetComputeRoot32BitConstants,
                          sizeof(DeferredCommandList::Root32BitConstantsArguments) +
                              sizeof(std::uint32_t) * count));
    arguments->parameter = 0;
    arguments->count = count;
    arguments->destination_offset = 0;
    std::memcpy(arguments + 1, values, sizeof(std::uint32_t) * count);
  };
  auto set_table = [&](std::uint32_t parameter, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
        list.WriteCommand(DeferredCommandList::Command::kSetComputeRootDescriptorTable,
                          sizeof(DeferredCommandList::RootAddressArguments)));
    arguments->parameter = parameter;
    arguments->padding = 0;
    arguments->address = handle.ptr;
  };
  // Queued barriers go in first, since the shader relies on the new states. Groups are rounded up
  // so the edges are covered: 1920x1080 gives 120 by 135 groups, and a width of 1366 gives 86,
  // which reaches 1376.
  auto dispatch = [&] {
    SubmitBarriers();
    auto* arguments = static_cast<DeferredCommandList::DispatchArguments*>(list.WriteCommand(
        DeferredCommandList::Command::kDispatch, sizeof(DeferredCommandList::DispatchArguments)));
    arguments->groups_x = (width + 15) / 16;
    arguments->groups_y = (height + 7) / 8;
    arguments->groups_z = 1;
  };

  // Comes before the constants and tables, because they are root arguments of the signature that
  // is set at that point.
  set_root_signature(apply_gamma_root_signature_);
  const std::uint32_t gamma_constants[kGammaRampRootConstantCount] = {width, height};
  set_constants(gamma_constants, kGammaRampRootConstantCount);
  set_table(std::uint32_t(GammaRampRootParameter::kDestination), descriptors[0].second);
  set_table(std::uint32_t(GammaRampRootParameter::kSource), descriptors[1].second);
  set_table(std::uint32_t(GammaRampRootParameter::kRamp), ramp_gpu);
  // With FXAA on, the variant that also outputs luma is chosen, since the FXAA pass reads this
  // result.
  if (pwl) {
    SetExternalPipeline(fxaa ? apply_gamma_pwl_fxaa_luma_pipeline_ : apply_gamma_pwl_pipeline_);
  } else {
    SetExternalPipeline(fxaa ? apply_gamma_table_fxaa_luma_pipeline_ : apply_gamma_table_pipeline_);
  }
  dispatch();

  if (fxaa) {
    // Fresh descriptors are needed: the gamma pass is recorded but has not run yet, so overwriting
    // its views would change what it reads and writes.
    if (!RequestOneUseSingleViewDescriptors(2, descriptors)) {
      // The FXAA input holds R16G16B16A16_UNORM, which cannot be copied into
      // the R10G10B10A2_UNORM image: the presenter keeps its previous one.
      PushTransitionBarrier(fxaa_source_texture_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                            D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
      // Recorded before leaving, so that the next swap finds the texture in the state its barrier
      // expects.
      SubmitBarriers();
      return false;
    }
    // This transition also makes the gamma pass finish writing before FXAA starts to read.
    PushTransitionBarrier(fxaa_source_texture_, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                          D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    PushTransitionBarrier(guest_output, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
                          D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    set_root_signature(fxaa_root_signature_);
    const float inverse_width = 1.0f / float(width), inverse_height = 1.0f / float(height);
    std::uint32_t fxaa_constants[kFxaaRootConstantCount] = {width, height};
    // Root constants are raw 32-bit values, so the floats are copied bit by bit and not converted.
    // For a width of 1280 the third constant holds the bits of 0.00078125.
    std::memcpy(&fxaa_constants[2], &inverse_width, sizeof(float));
    std::memcpy(&fxaa_constants[3], &inverse_height, sizeof(float));
    set_constants(fxaa_constants, kFxaaRootConstantCount);
    D3D12_UNORDERED_ACCESS_VIEW_DESC output_view = {};
    output_view.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
    output_view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    device->CreateUnorderedAccessView(guest_output, nullptr, &output_view, descriptors[0].first);
    set_table(std::uint32_t(FxaaRootParameter::kDestination), descriptors[0].second);
    D3D12_SHADER_RESOURCE_VIEW_DESC input_view = {};
    input_view.Format = DXGI_FORMAT_R16G16B16A16_UNORM;
    input_view.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    // Must be set explicitly, as the zeroed value would not pass the four components through
    // unchanged.
    input_view.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    input_view.Texture2D.MipLevels = 1;
    device->CreateShaderResourceView(fxaa_source_texture_, &input_view, descriptors[1].first);
    set_table(std::uint32_t(FxaaRootParameter::kSource), descriptors[1].second);
    SetExternalPipeline(post_effect == SwapPostEffect::kFxaaExtreme ? fxaa_extreme_pipeline_
                                                                    : fxaa_pipeline_);
    dispatch();
  }
  // With or without FXAA, the last pass wrote guest_output as an unordered access view, so a
  // single transition serves both ways.
  PushTransitionBarrier(guest_output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                        D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE);
  SubmitBarriers();

  // Runs on the finished emulated picture. The native path returned earlier and does not come
  // through here.
  if (IsNativeGuestOutputPostProcessRequested() && HasNativeGuestOutputPostProcessor()) {
    if (!native_rhi_device_) native_rhi_device_ = CreateNativeRhiDevice(this);
    NativeGuestOutputRenderContext post = {};
    post.api = NativeGuestOutputRenderContext::kApiD3D12;
    post.output_width = width;
    post.output_height = height;
    post.display_width = source.display_width;
    post.display_height = source.display_height;
    post.device = native_rhi_device_;
    // The state named here is the one the barrier above has just set, so that barrier must be in
    // the list first.
    post.cmd = NativeRhiBeginFrame(native_rhi_device_, guest_output, DXGI_FORMAT_R10G10B10A2_UNORM,
                                   D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, width, height,
                                   &post.output);
    // Without a command list the post-processing is skipped and the picture stays as the passes
    // above left it.
    if (post.cmd) InvokeNativeGuestOutputPostProcessor(post);
  }

  // Ended here, inside the refresh, so the commands that draw the image are submitted before the
  // presenter is told it was refreshed. The call at the end of IssueSwap then finds nothing open.
  EndSubmission(true);
  return true;
}

}  // namespace qel::graphics::d3d12
