// The Direct3D 12 presenter's guest output textures: the refresh of a
// mailbox slot by the GPU backend's refresher, and the capture of the newest
// one for a screenshot.

#include <cstring>
#include <mutex>
#include <utility>

#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel/ui/raw_image.h"

namespace qel::ui::d3d12 {

// Fills and reads the guest output textures held in the mailbox slots. A refresh makes sure that
// the slot has a texture of the requested size, lets the refresher write it, then records in the
// slot which submission that work belongs to, so that a later resize can wait for it. A capture
// takes its own reference to the newest texture, copies it into a readback buffer on the direct
// queue, waits, and converts the pixels to 8 bits per channel. The two agree on one resting state:
// between uses a texture is in the pixel shader resource state.
ID3D12Resource* D3D12Presenter::CreateGuestOutputTexture(std::uint32_t width,
                                                         std::uint32_t height) const {
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = kGuestOutputFormat;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  // Both flags are set so that the refresher may write the texture either as a render target or
  // through unordered access; a flag can't be added after creation.
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET | D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  ID3D12Resource* texture = nullptr;
  // Every user leaves it as the painting reads it.
  if (FAILED(provider_.GetDevice()->CreateCommittedResource(
          &heap, provider_.GetHeapFlagCreateNotZeroed(), &desc,
          D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE, nullptr, __uuidof(ID3D12Resource),
          reinterpret_cast<void**>(&texture)))) {
    return nullptr;
  }
  // The caller owns the single reference returned here; the refresh keeps it in the slot.
  return texture;
}

// Returns what the refresher returned, or false if no texture could be made. The refresher must
// leave the texture in the pixel shader resource state, because the barriers of the capture and
// the sampling in the paint start from it.
bool D3D12Presenter::RefreshGuestOutputImpl(std::uint32_t mailbox_index,
                                            std::uint32_t image_width,
                                            std::uint32_t image_height,
                                            const GuestOutputRefresher& refresher,
                                            bool& is_8_bit) {
  GuestOutputResource& slot = guest_output_resources_[mailbox_index];
  if (slot.resource) {
    D3D12_RESOURCE_DESC desc = slot.resource->GetDesc();
    // A slot is compared on its own, so after a size change each slot keeps its old texture until
    // its own next refresh.
    if (desc.Width != image_width || desc.Height != image_height) {
      // The refresher's work on the old texture must be done; paints and
      // captures that still read it hold references of their own.
      refresh_submission_tracker_.AwaitSubmissionCompletion(slot.last_refresher_submission);
      slot.resource->Release();
      // Cleared at once, so that a failed creation below leaves a null slot, which the paint and
      // the capture both check for, rather than a dangling pointer.
      slot.resource = nullptr;
    }
  }
  if (!slot.resource) {
    slot.resource = CreateGuestOutputTexture(image_width, image_height);
    if (!slot.resource) {
      QEL_LOG_ERROR(log::core(), "D3D12Presenter: Failed to create the guest output {}x{} texture",
                    image_width, image_height);
      return false;
    }
  }

  is_8_bit = false;
  bool refreshed;
  {
    D3D12GuestOutputRefreshContext context(is_8_bit, slot.resource);
    refreshed = refresher(context);
  }
  // The fence signal goes to the queue after the refresher's work, so that
  // the texture is not replaced while it is written.
  slot.last_refresher_submission = refresh_submission_tracker_.current_submission();
  // Advances even if the refresher reported failure, since it may already have submitted work that
  // writes the texture.
  refresh_submission_tracker_.NextSubmission();
  return refreshed;
}

// Blocks until the GPU has finished the copy. Returns false with image_out untouched if there is
// no guest output or a step fails, as the image is written only after the map succeeds.
bool D3D12Presenter::CaptureGuestOutput(RawImage& image_out) {
  ID3D12Resource* texture = nullptr;
  {
    // The lock is held just long enough to take a reference. After that a refresh may replace the
    // texture in the slot, but this one stays alive through the copy.
    std::uint32_t mailbox_index;
    std::unique_lock<std::mutex> lock = ConsumeGuestOutput(mailbox_index, nullptr, nullptr);
    if (mailbox_index < kGuestOutputMailboxSize) {
      texture = guest_output_resources_[mailbox_index].resource;
      if (texture) texture->AddRef();
    }
  }
  if (!texture) return false;

  ID3D12Device* device = provider_.GetDevice();
  ID3D12CommandQueue* queue = provider_.GetDirectQueue();
  ID3D12Resource* buffer = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  // Releases what was made; false after the message, if any.
  auto fail = [&](const char* message) {
    // A null message means that there is nothing to log here. The pointers below must be null or
    // valid, which is why each failed creation resets its own before calling this.
    if (message) QEL_LOG_ERROR(log::core(), "{}", message);
    if (list) list->Release();
    if (allocator) allocator->Release();
    if (buffer) buffer->Release();
    texture->Release();
    return false;
  };

  D3D12_RESOURCE_DESC texture_desc = texture->GetDesc();
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  UINT64 total_size = 0;
  // The copy needs rows aligned to 256 bytes, so the row pitch can exceed the pixel data: a width
  // of 1000 gives 4000 bytes of pixels and a pitch of 4096. The total size covers this padding and
  // sizes the buffer.
  device->GetCopyableFootprints(&texture_desc, 0, 1, 0, &footprint, nullptr, nullptr,
                                &total_size);

  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_READBACK;
  D3D12_RESOURCE_DESC buffer_desc = {};
  buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  buffer_desc.Width = total_size;
  buffer_desc.Height = 1;
  buffer_desc.DepthOrArraySize = 1;
  buffer_desc.MipLevels = 1;
  buffer_desc.Format = DXGI_FORMAT_UNKNOWN;
  buffer_desc.SampleDesc.Count = 1;
  buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  buffer_desc.Flags = D3D12_RESOURCE_FLAG_NONE;
  // A buffer in a readback heap has to be created in the copy destination state and stay there, so
  // it gets no barrier below.
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             __uuidof(ID3D12Resource),
                                             reinterpret_cast<void**>(&buffer)))) {
    buffer = nullptr;
    return fail("D3D12Presenter: Failed to create the guest output capture buffer");
  }
  if (FAILED(device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT,
                                            __uuidof(ID3D12CommandAllocator),
                                            reinterpret_cast<void**>(&allocator)))) {
    allocator = nullptr;
    return fail("D3D12Presenter: Failed to create the guest output capturing command allocator");
  }
  if (FAILED(device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                       __uuidof(ID3D12GraphicsCommandList),
                                       reinterpret_cast<void**>(&list)))) {
    list = nullptr;
    return fail("D3D12Presenter: Failed to create the guest output capturing command list");
  }

  D3D12_RESOURCE_BARRIER barrier = {};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = texture;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
  list->ResourceBarrier(1, &barrier);
  D3D12_TEXTURE_COPY_LOCATION destination = {};
  destination.pResource = buffer;
  destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  destination.PlacedFootprint = footprint;
  D3D12_TEXTURE_COPY_LOCATION source = {};
  source.pResource = texture;
  source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  source.SubresourceIndex = 0;
  list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
  // The same barrier, reversed, puts the texture back in the state that the next paint or capture
  // expects.
  std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
  list->ResourceBarrier(1, &barrier);
  if (FAILED(list->Close())) {
    return fail("D3D12Presenter: Failed to close the guest output capturing command list");
  }

  {
    // This tracker serves the one copy, so the wait doesn't disturb the submission numbers of the
    // paints or refreshes.
    D3D12SubmissionTracker tracker;
    if (!tracker.Initialize(device, queue)) return fail(nullptr);
    ID3D12CommandList* lists[] = {list};
    queue->ExecuteCommandLists(1, lists);
    // Read before NextSubmission moves on, so that it names the submission containing the copy.
    std::uint64_t submission = tracker.current_submission();
    bool signalled = tracker.NextSubmission();
    if (!signalled) {
      QEL_LOG_ERROR(log::core(), "D3D12Presenter: Failed to signal the guest output capturing fence");
    }
    // Even without its signal the list went to the queue: the await enqueues
    // the owed signal, and what the list uses is released only once it ran.
    if (!tracker.AwaitSubmissionCompletion(submission)) {
      QEL_LOG_ERROR(log::core(), "D3D12Presenter: Failed to await the guest output capturing fence");
      // The GPU may still be copying: giving the objects back to the device
      // could free memory it writes, so they are kept for good.
      return false;
    }
    // The await succeeded, so the GPU is done and releasing is possible, but the capture is still
    // given up.
    if (!signalled) return fail(nullptr);
  }
  list->Release();
  // Nulled because fail can still run if the map fails, and would otherwise release the list, and
  // likewise the allocator, a second time.
  list = nullptr;
  allocator->Release();
  allocator = nullptr;

  // Begin and end in bytes, not offset and length: the part of the buffer that the CPU is going to
  // read.
  D3D12_RANGE read_range = {SIZE_T(footprint.Offset), SIZE_T(total_size)};
  void* mapping = nullptr;
  if (FAILED(buffer->Map(0, &read_range, &mapping))) {
    return fail("D3D12Presenter: Failed to map the guest output capture buffer");
  }
  const std::uint32_t width = footprint.Footprint.Width;
  const std::uint32_t height = footprint.Footprint.Height;
  image_out.width = width;
  image_out.height = height;
  // The image is packed tightly at 4 bytes per pixel, so its stride differs from the padded pitch
  // of the source and rows are converted one at a time.
  image_out.stride = std::size_t(width) * 4;
  image_out.data.resize(image_out.stride * height);
  const auto* source_bytes = static_cast<const std::uint8_t*>(mapping) + footprint.Offset;
  std::uint8_t* target = image_out.data.data();
  // c(s) = truncate(s * 255 / 1023 + 0.5), in single precision.
  auto convert = [](std::uint32_t ten_bits) {
    // Rounds to nearest: 1023 gives 255.5 and so 255, 512 gives about 128.1 and so 128, 2 gives
    // just under 1 and so 0.
    return static_cast<std::uint8_t>(float(ten_bits) * 255.0f / 1023.0f + 0.5f);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = source_bytes + std::size_t(y) * footprint.Footprint.RowPitch;
    std::uint8_t* target_row = target + std::size_t(y) * image_out.stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t word;
      std::memcpy(&word, row + std::size_t(x) * 4, 4);
      // The lowest 10 bits become byte 0, the next 10 byte 1 and the next 10 byte 2.
      target_row[x * 4 + 0] = convert(word & 0x3FF);
      target_row[x * 4 + 1] = convert((word >> 10) & 0x3FF);
      target_row[x * 4 + 2] = convert((word >> 20) & 0x3FF);
      // The 2-bit alpha is not shown.
      target_row[x * 4 + 3] = 255;
    }
  }
  // An empty range tells the driver that the CPU wrote nothing to the buffer.
  D3D12_RANGE written = {0, 0};
  buffer->Unmap(0, &written);
  buffer->Release();
  texture->Release();
  return true;
}

}  // namespace qel::ui::d3d12
