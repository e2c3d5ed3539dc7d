/*
 * Runs native render frames on a Vulkan or Direct3D 12 device and hands the resulting texels back
 * to tests as tightly packed bytes. The harness owns one backing, chosen at construction, which
 * holds the processor, the native device and the output image. BeginFrame has the backing put its
 * command list and output texture into the shared context, and the test records through that
 * context. EndFrame then appends copies into readback buffers, has the backing submit and wait,
 * and unpacks the rows. Frames do not nest: each BeginFrame needs its EndFrame before the next
 * one.
 */
#include "qel_test/native_frame_harness.h"

#include <gtest/gtest.h>

#include <cstring>

#include "graphics/vulkan/native_rhi_vulkan_device.h"
#include "qel/graphics/native_rhi_d3d12.h"
#include "qel/graphics/native_rhi_vulkan.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_test/native_rhi_test_processor.h"
#include "qel_test/native_test_command_processor.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {

namespace nrhi = graphics::nrhi;

// Direct3D 12 wants copy rows 256-byte aligned; Vulkan takes them as well.
constexpr std::uint32_t kRowAlignment = 256;

// Hides the backend differences behind a few steps, so that frame bookkeeping and readback are
// written once in the harness. device() is null when construction failed, which BeginFrame and
// CreateTarget check for.
class NativeFrameHarness::Backing {
 public:
  virtual ~Backing() = default;
  virtual nrhi::Device* device() const = 0;
  // Opens the frame and fills the context's backend fields and cmd/output.
  virtual bool Begin(std::uint32_t width, std::uint32_t height, nrhi::Format format,
                     graphics::NativeGuestOutputRenderContext& context) = 0;
  // Ends the frame's recording, submits it and waits for the GPU.
  virtual bool SubmitAndWait() = 0;
};

class NativeFrameHarness::VulkanBacking final : public NativeFrameHarness::Backing {
 public:
  VulkanBacking() : processor_(std::make_unique<NativeRhiTestProcessor>()) {
    // Returning early leaves device_ null, and the harness then turns down BeginFrame instead of
    // the constructor having to throw.
    if (!processor_->device()) {
      ADD_FAILURE() << "no Vulkan device on lavapipe";
      return;
    }
    device_ = static_cast<graphics::vulkan::NrDeviceVulkan*>(
        graphics::vulkan::CreateNativeRhiDevice(processor_.get()));
  }
  ~VulkanBacking() override {
    // The GPU must be done with the native device's objects before they are destroyed. Finish
    // reaches through the Vulkan device, hence the check.
    if (processor_->device()) processor_->Finish();
    graphics::vulkan::DestroyNativeRhiDevice(device_);
  }

  nrhi::Device* device() const override { return device_; }

  bool Begin(std::uint32_t width, std::uint32_t height, nrhi::Format format,
             graphics::NativeGuestOutputRenderContext& context) override {
    if (format != nrhi::Format::RGB10A2_UNORM) {
      ADD_FAILURE() << "the Vulkan output image is RGB10A2 only";
      return false;
    }
    // The image is kept while the size stays the same: two 64x64 frames share it, and a 128x64
    // frame after them replaces it. The old image can go at once because SubmitAndWait has waited
    // for the frame that drew to it.
    if (!image_ || width != width_ || height != height_) {
      if (image_) device_->DestroyTexture(image_);
      // The device's own texture stands in for the presenter's image.
      nrhi::TextureDesc desc;
      desc.width = width;
      desc.height = height;
      desc.format = format;
      // Copy source usage is what lets EndFrame read the output back.
      desc.usage = nrhi::TextureDesc::kUsageRenderTarget | nrhi::TextureDesc::kUsageCopySource;
      image_ = static_cast<graphics::vulkan::NrTextureVulkan*>(device_->CreateTexture(desc));
      view_ = image_ ? device_->GetAttachmentView(image_) : VK_NULL_HANDLE;
      if (!image_ || !view_) {
        ADD_FAILURE() << "no output image";
        return false;
      }
      width_ = width;
      height_ = height;
      // Tells NativeRhiBeginFrame that no earlier frame has ended on this new image.
      written_ = false;
    }
    context.api = graphics::NativeGuestOutputRenderContext::kApiVulkan;
    context.cmd = graphics::vulkan::NativeRhiBeginFrame(device_, image_->image, view_, written_,
                                                        width, height, &context.output);
    // Set after the call above, so that the first frame on an image passes false and the following
    // ones pass true.
    written_ = true;
    return context.cmd != nullptr;
  }

  bool SubmitAndWait() override {
    // Finish submits what has been recorded so far, so the frame has to be ended before it.
    graphics::vulkan::NativeRhiEndFrame(device_);
    processor_->Finish();
    return true;
  }

 private:
  // The native device is created on this processor and must not outlive it. The destructor body
  // destroys the device before the members go.
  std::unique_ptr<NativeRhiTestProcessor> processor_;
  graphics::vulkan::NrDeviceVulkan* device_ = nullptr;
  graphics::vulkan::NrTextureVulkan* image_ = nullptr;
  VkImageView view_ = VK_NULL_HANDLE;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool written_ = false;  // a frame has ended on the image
};

class NativeFrameHarness::D3D12Backing final : public NativeFrameHarness::Backing {
 public:
  D3D12Backing() {
    // vkd3d runs on a Vulkan instance of its own, and layers are attached when an instance is
    // created, so validation has to be on before the provider exists.
    VulkanEnvironment::Get().EnableValidationForEveryInstance();
    // The setting has to be in place when the provider is created. As a member it lives as long as
    // the backing.
    adapter_ = std::make_unique<ScopedSetting>("d3d12_adapter", "-2");
    std::unique_ptr<ui::d3d12::D3D12Provider> provider = ui::d3d12::D3D12Provider::Create();
    if (!provider) {
      ADD_FAILURE() << "no Direct3D 12 provider on vkd3d";
      return;
    }
    // Taken before the provider is moved into the system. The move hands over ownership and leaves
    // the provider where it is, so both pointers hold until the destructor lets the provider go.
    d3d12_device_ = provider->GetDevice();
    d3d12_queue_ = provider->GetDirectQueue();
    system_ = std::make_unique<ProviderHoldingGraphicsSystem>();
    system_->HoldProvider(std::move(provider));
    processor_ =
        std::make_unique<NativeTestCommandProcessor>(system_.get(), d3d12_device_, d3d12_queue_);
    device_ = graphics::d3d12::CreateNativeRhiDevice(processor_.get());
    if (!device_) ADD_FAILURE() << "no Direct3D 12 native device";
  }
  ~D3D12Backing() override {
    // Teardown runs against the order of construction, since the native device was created on the
    // processor and the processor on the system. processor_ and system_ are null when there was no
    // provider.
    if (processor_) processor_->EndSubmission();
    graphics::d3d12::DestroyNativeRhiDevice(device_);
    if (output_) output_->Release();
    processor_.reset();
    // The provider goes after the system that held it, as in the runtime.
    std::unique_ptr<ui::GraphicsProvider> provider;
    if (system_) provider = system_->TakeProvider();
    system_.reset();
    provider.reset();
  }

  nrhi::Device* device() const override { return device_; }

  bool Begin(std::uint32_t width, std::uint32_t height, nrhi::Format format,
             graphics::NativeGuestOutputRenderContext& context) override {
    DXGI_FORMAT dxgi_format;
    // The DXGI format goes into both the resource and NativeRhiBeginFrame, so other formats are
    // turned down before the current output is touched.
    switch (format) {
      case nrhi::Format::RGB10A2_UNORM:
        dxgi_format = DXGI_FORMAT_R10G10B10A2_UNORM;
        break;
      case nrhi::Format::RGBA8_UNORM:
        dxgi_format = DXGI_FORMAT_R8G8B8A8_UNORM;
        break;
      default:
        ADD_FAILURE() << "the output image is RGB10A2 or RGBA8";
        return false;
    }
    // The format counts here as well as the size, since two formats are accepted: a 64x64 RGBA8
    // frame after a 64x64 RGB10A2 one gets a new resource.
    if (!output_ || width != width_ || height != height_ || dxgi_format != format_) {
      if (output_) output_->Release();
      output_ = nullptr;
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
      desc.Width = width;
      desc.Height = height;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.Format = dxgi_format;
      desc.SampleDesc.Count = 1;
      desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
      // The resource is created in the same state that the context and NativeRhiBeginFrame are
      // given below. If they differed, the frame's first barrier would start from a wrong state.
      if (d3d12_device_->CreateCommittedResource(
              &heap, D3D12_HEAP_FLAG_NONE, &desc, kResting, nullptr, __uuidof(ID3D12Resource),
              reinterpret_cast<void**>(&output_)) != S_OK) {
        output_ = nullptr;
        ADD_FAILURE() << "no output resource";
        return false;
      }
      width_ = width;
      height_ = height;
      format_ = dxgi_format;
    }
    context.api = graphics::NativeGuestOutputRenderContext::kApiD3D12;
    context.d3d12_device = d3d12_device_;
    context.d3d12_queue = d3d12_queue_;
    context.d3d12_output = output_;
    context.d3d12_output_state = std::uint32_t(kResting);
    context.cmd = graphics::d3d12::NativeRhiBeginFrame(device_, output_, dxgi_format, kResting,
                                                       width, height, &context.output);
    return context.cmd != nullptr;
  }

  // Waiting here is what lets EndFrame map its readback buffers straight afterwards.
  bool SubmitAndWait() override { return processor_->EndSubmission(true); }

 private:
  // Where the guest output rests between frames, as the backend keeps it.
  static constexpr D3D12_RESOURCE_STATES kResting = D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;

  std::unique_ptr<ScopedSetting> adapter_;
  std::unique_ptr<ProviderHoldingGraphicsSystem> system_;
  std::unique_ptr<NativeTestCommandProcessor> processor_;
  ID3D12Device* d3d12_device_ = nullptr;
  ID3D12CommandQueue* d3d12_queue_ = nullptr;
  nrhi::Device* device_ = nullptr;
  ID3D12Resource* output_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  DXGI_FORMAT format_ = DXGI_FORMAT_UNKNOWN;
};

// A backend other than kVulkan gets the Direct3D 12 backing. device_ may end up null: BeginFrame
// then reports a failure, while CreateTarget just returns null.
NativeFrameHarness::NativeFrameHarness(Backend backend) : backend_(backend) {
  if (backend == Backend::kVulkan) {
    backing_ = std::make_unique<VulkanBacking>();
  } else {
    backing_ = std::make_unique<D3D12Backing>();
  }
  device_ = backing_->device();
}

NativeFrameHarness::~NativeFrameHarness() {
  // An open frame still has commands recorded against the backing's objects, so it is ended before
  // they go.
  if (frame_open_) EndFrame();
  backing_.reset();
  // Checked once the backing is gone, so that messages raised during teardown count too.
  VulkanEnvironment::Get().ExpectNoValidationMessages();
}

// The context returned belongs to the harness and is overwritten by the next BeginFrame, so it
// must not be kept past EndFrame. On failure the result is null and frame_open_ stays false, so no
// EndFrame is owed.
const graphics::NativeGuestOutputRenderContext* NativeFrameHarness::BeginFrame(
    std::uint32_t width, std::uint32_t height, nrhi::Format format) {
  if (!device_ || frame_open_) {
    ADD_FAILURE() << (device_ ? "a frame is open already" : "no device");
    return nullptr;
  }
  // Reset first, so that no field of the previous frame carries over. Output and display get the
  // same size.
  context_ = {};
  context_.output_width = width;
  context_.output_height = height;
  context_.display_width = width;
  context_.display_height = height;
  context_.device = device_;
  if (!backing_->Begin(width, height, format, context_) || !context_.output) {
    ADD_FAILURE() << "no native frame could be begun";
    return nullptr;
  }
  frame_open_ = true;
  return &context_;
}

// Makes a texture a test can draw to and then name in EndFrame's list. It starts in kRenderTarget,
// which is the state to give there unless the test has moved it on. The harness keeps no record of
// the texture.
nrhi::Texture* NativeFrameHarness::CreateTarget(std::uint32_t width, std::uint32_t height,
                                                nrhi::Format format) {
  if (!device_) return nullptr;
  nrhi::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  desc.format = format;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget | nrhi::TextureDesc::kUsageCopySource;
  desc.initial_state = nrhi::ResourceState::kRenderTarget;
  nrhi::Texture* texture = device_->CreateTexture(desc);
  EXPECT_NE(texture, nullptr) << "target " << width << "x" << height << " of format "
                              << std::uint32_t(format);
  return texture;
}

// Zero stands for a format that cannot be read back here, and EndFrame reports it as a failure.
std::uint32_t NativeFrameHarness::BytesPerTexel(nrhi::Format format) {
  switch (format) {
    case nrhi::Format::R8_UNORM:
      return 1;
    case nrhi::Format::RG8_UNORM:
    // 5 + 6 + 5 bits make 16, two bytes.
    case nrhi::Format::B5G6R5_UNORM:
      return 2;
    case nrhi::Format::RGBA8_UNORM:
    case nrhi::Format::RGBA8_UINT:
    case nrhi::Format::RG16_UNORM:
    // 10 + 10 + 10 + 2 bits fill 32, four bytes, as do the 11 + 11 + 10 of R11G11B10.
    case nrhi::Format::RGB10A2_UNORM:
    case nrhi::Format::R32_FLOAT:
    case nrhi::Format::R11G11B10_FLOAT:
      return 4;
    case nrhi::Format::RG32_FLOAT:
    case nrhi::Format::RGBA16_FLOAT:
      return 8;
    case nrhi::Format::RGB32_FLOAT:
      return 12;
    case nrhi::Format::RGBA32_FLOAT:
      return 16;
    default:
      return 0;
  }
}

// Returns one vector for each entry, in the order given; an entry that could not be read stays
// empty, so results can be indexed by position. Each texture must be in its entry's state when
// this is called, and the recorded commands put it back there after the copy.
std::vector<std::vector<std::uint8_t>> NativeFrameHarness::EndFrame(
    std::initializer_list<ReadBack> read_back) {
  std::vector<std::vector<std::uint8_t>> texels(read_back.size());
  if (!frame_open_) {
    ADD_FAILURE() << "no frame is open";
    return texels;
  }
  // Cleared before the work, so that a failure further down does not block the next BeginFrame.
  frame_open_ = false;
  // What unpacking needs to know about one copy once the GPU is done. A null buffer marks an entry
  // that was skipped.
  struct Copy {
    nrhi::Buffer* buffer = nullptr;
    std::uint32_t row_bytes = 0;
    std::uint32_t row_pitch = 0;
    std::uint32_t height = 0;
  };
  std::vector<Copy> copies;
  for (const ReadBack& entry : read_back) {
    Copy copy;
    const std::uint32_t bytes = entry.texture ? BytesPerTexel(entry.texture->GetFormat()) : 0;
    if (!bytes) {
      ADD_FAILURE() << "a texture to read back of no plain colour format";
      // The blank record keeps copies and texels in step by index.
      copies.push_back(copy);
      continue;
    }
    const std::uint32_t width = entry.texture->GetWidth();
    copy.height = entry.texture->GetHeight();
    copy.row_bytes = width * bytes;
    // Rounds up to a multiple of 256. A row of 100 RGBA8 texels has 400 bytes: (400 + 255) / 256
    // is 2, so the pitch is 512. A row of 64 has 256 bytes and stays at 256.
    copy.row_pitch = (copy.row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    nrhi::BufferDesc desc;
    // Widened before multiplying, so that a large texture does not wrap at 32 bits.
    desc.size = std::uint64_t(copy.row_pitch) * copy.height;
    desc.memory = nrhi::MemoryKind::kReadback;
    copy.buffer = device_->CreateBuffer(desc);
    if (!copy.buffer) {
      ADD_FAILURE() << "no readback buffer";
      copies.push_back(copy);
      continue;
    }
    context_.cmd->TransitionTexture(entry.texture, entry.state, nrhi::ResourceState::kCopySource);
    // The barrier has to be recorded ahead of the copy, or the copy would read the texture in its
    // old state.
    context_.cmd->FlushBarriers();
    context_.cmd->CopyTextureToBuffer(copy.buffer, 0, copy.row_pitch, entry.texture, 0, width,
                                      copy.height);
    // Undone so that the end of the frame, later frames and a second entry for the same texture
    // find it in the state the test named.
    context_.cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kCopySource, entry.state);
    context_.cmd->FlushBarriers();
    copies.push_back(copy);
  }
  // The copies run with this submission, so the buffers hold no texels until it has finished.
  const bool submitted = backing_->SubmitAndWait();
  EXPECT_TRUE(submitted);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const Copy& copy = copies[i];
    if (!copy.buffer) continue;
    const std::uint64_t size = std::uint64_t(copy.row_pitch) * copy.height;
    // Host caches may hold stale bytes where readback memory is not coherent, so the range is
    // invalidated before it is read.
    device_->InvalidateBufferRange(copy.buffer, 0, size);
    const auto* mapped = static_cast<const std::uint8_t*>(device_->MapBuffer(copy.buffer));
    // After a failed submission the texels stay empty, but the buffer is still unmapped and
    // destroyed below.
    if (submitted && mapped) {
      texels[i].resize(std::size_t(copy.row_bytes) * copy.height);
      for (std::uint32_t y = 0; y < copy.height; ++y) {
        // Drops the padding: with 400 row bytes and a pitch of 512, row 2 is read from byte 1024
        // and written at byte 800.
        std::memcpy(texels[i].data() + std::size_t(y) * copy.row_bytes,
                    mapped + std::size_t(y) * copy.row_pitch, copy.row_bytes);
      }
    }
    device_->UnmapBuffer(copy.buffer);
    device_->DestroyBuffer(copy.buffer);
  }
  VulkanEnvironment::Get().ExpectNoValidationMessages();
  return texels;
}

}  // namespace qel::test
