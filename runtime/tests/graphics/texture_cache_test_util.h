#pragma once

// What the texture cache tests share: a guest memory with the guest's window
// onto physical memory committed (so that CPU stores reach watched pages), a
// fake shared memory over it, a register file and a fake texture cache.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "graphics/pipeline/texture/cache.h"
#include "qel/graphics/register_file.h"
#include "qel_test/fake_shared_memory.h"
#include "qel_test/fake_texture_cache.h"
#include "qel_test/guest_memory.h"
#include "qel_test/texture_fetch_builder.h"

namespace qel::test::texture_cache {

using qel::graphics::TextureCache;
using qel::graphics::xenos::DataDimension;
using qel::graphics::xenos::Endian;
using qel::graphics::xenos::TextureFormat;
using qel::test::FakeTextureCache;
using qel::test::TextureFetchBuilder;
using Key = TextureCache::TextureKey;

constexpr std::uint32_t kWindow = GuestMemory::kPhysicalWindow;
constexpr std::uint64_t kMB = 1 << 20;

inline Key KeyOf(const TextureFetchBuilder& fetch) {
  Key key;
  FakeTextureCache::BindingInfoFromFetchConstant(fetch, key, nullptr);
  return key;
}

// A 64 x 64 tiled k_8_8_8_8 texture with a full mip chain.
inline TextureFetchBuilder SmallTexture(std::uint32_t base, std::uint32_t mips) {
  TextureFetchBuilder fetch;
  fetch.Size2D(64, 64)
      .Format(TextureFormat::k_8_8_8_8)
      .Tiled(true)
      .Pitch(2)
      .BaseAddress(base)
      .MipAddress(mips)
      .MipLevels(0, 6);
  return fetch;
}

class TextureCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    ASSERT_TRUE(shared_.Initialize());
    ASSERT_TRUE(guest_.CommitPhysicalWindow(0x400000));
    FakeTextureCache::now_millis = 0;
    MakeCache({});
  }

  void MakeCache(const FakeTextureCache::Options& options) {
    cache_.reset();
    cache_ = std::make_unique<FakeTextureCache>(regs_, shared_, options);
  }

  // Writes fetch constant `index` as the command processor would.
  void SetFetch(std::uint32_t index, const TextureFetchBuilder& builder) {
    const auto& fetch = builder.fetch();
    const std::uint32_t words[6] = {fetch.dword_0, fetch.dword_1, fetch.dword_2,
                                    fetch.dword_3, fetch.dword_4, fetch.dword_5};
    for (std::uint32_t i = 0; i < 6; ++i) {
      regs_[qel::graphics::SHADER_CONSTANT_FETCH_00_0 + 6 * index + i] = words[i];
    }
    cache_->TextureFetchConstantWritten(index);
  }

  // A store by the guest CPU through its window, which the watches catch.
  void GuestStore32(std::uint32_t physical_address, std::uint32_t value) {
    *reinterpret_cast<volatile std::uint32_t*>(
        guest_->TranslateVirtual(kWindow + physical_address)) = value;
  }

  TextureCache::Texture* TextureOf(std::uint32_t index) {
    return cache_->texture_binding(index).texture;
  }

  qel::test::GuestMemory guest_;
  qel::test::FakeSharedMemory shared_{guest_.memory()};
  qel::graphics::RegisterFile regs_;
  std::unique_ptr<FakeTextureCache> cache_;
};

}  // namespace qel::test::texture_cache
