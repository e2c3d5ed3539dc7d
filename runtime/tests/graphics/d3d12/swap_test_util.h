#pragma once

// The Direct3D 12 swap and occlusion queries as their tests make them: the
// backend over the recording fake device (with tiled resources, so that a
// texture can be resolution-scaled), the test's texture cache at the scale
// the test asks for, and a presenter whose guest output images are textures
// of the fake device; plus readers of what a submission recorded.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "texture_cache_test_util.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "qel/ui/d3d12/d3d12_presenter.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/fake_presenter.h"
#include "qel_test/scoped_setting.h"

namespace qel::test {

// The reference count of a fake object, left unchanged.
inline ULONG References(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Each refresh gets an R10G10B10A2_UNORM texture of the fake device of the
// refresh's size in PIXEL_SHADER_RESOURCE, one per mailbox slot, and the
// refresh is recorded. Refreshes come from the "GPU Commands" thread; the
// test reads them once that thread's work has returned.
class D3D12SwapPresenter final : public FakePresenter {
 public:
  struct Refresh {
    std::uint32_t width;
    std::uint32_t height;
    bool is_8_bit;
    bool refreshed;
    ID3D12Resource* image;
  };

  explicit D3D12SwapPresenter(ID3D12Device* device) : device_(device) {}
  ~D3D12SwapPresenter() override {
    for (ID3D12Resource* image : images_) {
      if (image) image->Release();
    }
  }

  std::vector<Refresh> swaps;

 protected:
  bool RefreshGuestOutputImpl(std::uint32_t mailbox_index, std::uint32_t width,
                              std::uint32_t height, const GuestOutputRefresher& refresher,
                              bool& is_8_bit) override {
    ID3D12Resource*& image = images_[mailbox_index];
    if (image) {
      const D3D12_RESOURCE_DESC desc = image->GetDesc();
      if (desc.Width != width || desc.Height != height) {
        image->Release();
        image = nullptr;
      }
    }
    if (!image) {
      D3D12_HEAP_PROPERTIES heap = {};
      heap.Type = D3D12_HEAP_TYPE_DEFAULT;
      D3D12_RESOURCE_DESC desc = {};
      desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
      desc.Width = width;
      desc.Height = height;
      desc.DepthOrArraySize = 1;
      desc.MipLevels = 1;
      desc.Format = DXGI_FORMAT_R10G10B10A2_UNORM;
      desc.SampleDesc.Count = 1;
      desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
      if (FAILED(device_->CreateCommittedResource(
              &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE,
              nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&image)))) {
        image = nullptr;
        return false;
      }
    }
    is_8_bit = false;
    bool refreshed;
    {
      ui::d3d12::D3D12Presenter::D3D12GuestOutputRefreshContext context(is_8_bit, image);
      refreshed = refresher(context);
    }
    swaps.push_back({width, height, is_8_bit, refreshed, image});
    return refreshed;
  }

 private:
  ID3D12Device* device_;
  ID3D12Resource* images_[kGuestOutputMailboxSize] = {};
};

class D3D12SwapTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kFrontBufferBase = 0x100000;

  void TearDown() override { Destroy(); }

  bool Make(std::uint32_t scale_x = 1, std::uint32_t scale_y = 1, bool with_presenter = true,
            bool bindless = false) {
    Destroy();
    bindless_setting_.emplace("d3d12_bindless", bindless ? "true" : "false");
    FakeD3D12DeviceCaps caps;
    caps.tiled_resources_tier = 1;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    device_ = fake.device;
    queue_ = fake.queue;
    const std::size_t fences_before = device_->fences().size();
    std::unique_ptr<D3D12SwapPresenter> presenter;
    if (with_presenter) presenter = std::make_unique<D3D12SwapPresenter>(fake.device);
    presenter_ = presenter.get();
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    if (presenter) backend_->system().HoldPresenter(std::move(presenter));
    processor_ = &backend_->processor();
    if (!backend_->ok() || device_->fences().size() < fences_before + 1) return false;
    submission_fence_ = device_->fences()[fences_before];
    bool made = false;
    Gpu([&] {
      std::unique_ptr<TestD3D12TextureCache> cache =
          TestD3D12TextureCache::Make(*processor_, scale_x, scale_y, bindless);
      cache_ = cache.get();
      if (!cache) return;
      processor_->ReplaceTextureCache(std::move(cache));
      made = true;
    });
    return made;
  }
  void Destroy() {
    cache_ = nullptr;
    processor_ = nullptr;
    presenter_ = nullptr;
    backend_.reset();
    device_ = nullptr;
    queue_ = nullptr;
    submission_fence_ = nullptr;
    bindless_setting_.reset();
  }
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }
  TestD3D12TextureCache& cache() const { return *cache_; }

  // Fetch constant 0 as a tiled 2D texture at kFrontBufferBase; `scaled`
  // marks its memory as written by a resolution-scaled resolve.
  void SetFrontBuffer(graphics::xenos::TextureFormat format, std::uint32_t width,
                      std::uint32_t height, bool scaled) {
    TextureFetchBuilder fetch;
    fetch.Format(format)
        .Size2D(width, height)
        .Pitch((width + 31) / 32)
        .Tiled(true)
        .BaseAddress(kFrontBufferBase)
        .Swizzle(0x688);
    Gpu([&] {
      WriteFetchConstant(*processor_, 0, fetch);
      if (scaled) {
        cache().MarkRangeAsResolved(kFrontBufferBase,
                                    ((width + 31) & ~31u) * ((height + 31) & ~31u) * 8);
      }
    });
  }

  // The records of the last submission (kept until the next one opens).
  std::vector<DeferredCommand> Records() const {
    return DecodeDeferredCommands(processor_->GetDeferredCommandList().stream()).commands;
  }
  static std::vector<DeferredCommand> OfId(const std::vector<DeferredCommand>& commands,
                                           graphics::d3d12::DeferredCommandList::Command id) {
    std::vector<DeferredCommand> found;
    for (const DeferredCommand& command : commands) {
      if (command.id == std::uint32_t(id)) found.push_back(command);
    }
    return found;
  }
  FakeD3D12Resource* FakeOf(ID3D12Resource* resource) const {
    for (FakeD3D12Resource* made : device_->resources()) {
      if (static_cast<ID3D12Resource*>(made) == resource) return made;
    }
    return nullptr;
  }

  std::optional<ScopedSetting> bindless_setting_;
  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  D3D12SwapPresenter* presenter_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
  FakeD3D12CommandQueue* queue_ = nullptr;
  FakeD3D12Fence* submission_fence_ = nullptr;
  TestD3D12TextureCache* cache_ = nullptr;
};

}  // namespace qel::test
