// The Direct3D 12 texture cache's views over the recording fake device:
// the bindful view pages and their free list, the views of each binding by
// signedness, the null views of fetches that do not fit the texture, and
// the keys bindful tables are reused by.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "texture_cache_test_util.h"
#include "qel/graphics/texture_format.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::DxbcShader;
using graphics::TextureCache;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12TextureCache;
using graphics::xenos::DataDimension;
using graphics::xenos::FetchOpDimension;
using graphics::xenos::TextureFormat;
using D3D12Texture = D3D12TextureCache::D3D12Texture;

// Page-aligned, because Key() stores the address as a page number: 0x100000 >> 12 = 0x100.
// Fetch2D() uses the same address, so both describe the same guest memory.
constexpr std::uint32_t kBaseAddress = 0x100000;
// Three bits per component, the lowest for x: 0x688 is 011 010 001 000 in binary, so x, y, z and w
// read components 0, 1, 2 and 3.
constexpr std::uint32_t kIdentitySwizzle = 0x688;
// Stands for "no view", both as a result of FindOrCreateTextureDescriptor and in a binding's
// descriptor indices; the row tables below also use it to mean the binding's own view.
constexpr std::uint32_t kNone = UINT32_MAX;

// The builder is returned by value so that a test can chain the one property it varies, such as
// Size2D(16, 8) or Signs(1, 0, 0, 0), over the common 8 x 8 linear texture. Later calls override
// these, and the pitch of 1 still has room for a 16-texel row, as it counts units of 32 texels.
TextureFetchBuilder Fetch2D(TextureFormat format) {
  TextureFetchBuilder fetch;
  fetch.Format(format)
      .Size2D(8, 8)
      .Pitch(1)
      .Tiled(false)
      .BaseAddress(kBaseAddress)
      .Swizzle(kIdentitySwizzle);
  return fetch;
}

DxbcShader::TextureBinding ShaderBinding(std::uint32_t fetch_constant, FetchOpDimension dimension,
                                         bool is_signed) {
  // Value-initialised, so the fields that the tests do not vary are zero.
  DxbcShader::TextureBinding binding = {};
  binding.fetch_constant = fetch_constant;
  binding.dimension = dimension;
  binding.is_signed = is_signed;
  return binding;
}

// Tests either create textures directly with Texture(), which needs no fetch constant, or go
// through Bind() to get what the cache makes of a fetch. ViewAt() then reads the view the cache
// keeps, and Written() the copy a shader's table would receive.
class D3D12TextureCacheDescriptorsTest : public D3D12TextureCacheTest {
 protected:
  void TearDown() override {
    // The heap is dropped before the base class tears down the rest of the fixture. It is made on
    // demand, so it is null for tests that never wrote a bindful view.
    if (table_) table_->Release();
    table_ = nullptr;
    D3D12TextureCacheTest::TearDown();
  }
  // The key of the same 8 x 8 linear texture that Fetch2D() describes. Sizes are stored minus one,
  // so 7 means 8 texels; the page number is the base address without its low 12 bits.
  static TextureCache::TextureKey Key(TextureFormat format) {
    TextureCache::TextureKey key;
    key.base_page = kBaseAddress >> 12;
    key.dimension = std::uint32_t(DataDimension::k2D);
    key.width_minus_1 = 7;
    key.height_minus_1 = 7;
    key.pitch = 1;
    key.format = std::uint32_t(format);
    key.is_valid = 1;
    return key;
  }
  // The caller owns the result, and equal keys give separate textures, each with views of its own;
  // the free list test depends on that. A failed creation is recorded here and comes back as null,
  // so callers assert before they dereference it.
  std::unique_ptr<D3D12Texture> Texture(TextureFormat format) {
    std::unique_ptr<TextureCache::Texture> texture = cache().CreateTexture(Key(format));
    EXPECT_NE(texture, nullptr);
    // A unique_ptr to the base does not convert to one of the derived class, so ownership is
    // released and taken up again around the cast.
    return std::unique_ptr<D3D12Texture>(static_cast<D3D12Texture*>(texture.release()));
  }
  // A non-shader-visible table of one view the binding code could copy into.
  D3D12_CPU_DESCRIPTOR_HANDLE TableSlot() {
    // Made on first use and kept until TearDown, across further calls to Make. The tests that loop
    // over both modes reach it in their bindful pass alone.
    if (!table_) {
      D3D12_DESCRIPTOR_HEAP_DESC desc = {};
      desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
      desc.NumDescriptors = 1;
      EXPECT_EQ(device_->CreateDescriptorHeap(&desc, __uuidof(ID3D12DescriptorHeap),
                                              reinterpret_cast<void**>(&table_)),
                S_OK);
    }
    return table_->GetCPUDescriptorHandleForHeapStart();
  }
  // What WriteActiveTextureBindfulSRV wrote for the binding.
  FakeD3D12Descriptor Written(const DxbcShader::TextureBinding& binding) {
    // The single slot is shared by all calls, so it is cleared first: a descriptor left by an
    // earlier binding would otherwise pass for one that the cache failed to write.
    const D3D12_CPU_DESCRIPTOR_HANDLE slot = TableSlot();
    *device_->DescriptorAt(slot) = {};
    cache().WriteActiveTextureBindfulSRV(binding, slot);
    // A copy, since the next call overwrites the slot; the signs test holds an unsigned and a
    // signed result at the same time.
    return *device_->DescriptorAt(slot);
  }
  // The view at a cache index.
  FakeD3D12Descriptor ViewAt(std::uint32_t index) const {
    // A handle that the fake device cannot resolve yields an empty descriptor, so a wrong index
    // shows up as a failed comparison and not as a null dereference.
    FakeD3D12Descriptor* view = device_->DescriptorAt(cache().GetTextureDescriptorCPUHandle(index));
    return view ? *view : FakeD3D12Descriptor{};
  }
  // The constant has to be written before the request that reads it. The mask names this one
  // constant: index 3 requests 0b1000, so other bindings are not requested again.
  void Bind(std::uint32_t index, const TextureFetchBuilder::Fetch& fetch) {
    WriteFetchConstant(*processor_, index, fetch);
    cache().RequestTextures(1u << index);
  }

  ID3D12DescriptorHeap* table_ = nullptr;
};

// Follows the indices through the free list: three fresh ones, two returned, then three more views
// that must drain the list from its top before a new index is taken.
TEST_F(D3D12TextureCacheDescriptorsTest, FreedBindfulIndicesComeBackMostRecentFirst) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    std::unique_ptr<D3D12Texture> first = Texture(TextureFormat::k_8_8_8_8);
    std::unique_ptr<D3D12Texture> second = Texture(TextureFormat::k_8_8_8_8);
    std::unique_ptr<D3D12Texture> third = Texture(TextureFormat::k_8_8_8_8);
    ASSERT_TRUE(first && second && third);
    // Dimension and signedness stay fixed, so the texture and the swizzle alone decide whether a
    // call finds a cached view or makes a new one.
    auto view = [&](D3D12Texture& texture, std::uint32_t swizzle) {
      return cache().FindOrCreateTextureDescriptor(texture, DataDimension::k2D, false, swizzle);
    };
    EXPECT_EQ(view(*first, kIdentitySwizzle), 0u);
    EXPECT_EQ(view(*second, kIdentitySwizzle), 1u);
    EXPECT_EQ(view(*third, kIdentitySwizzle), 2u);
    // Cached: the same index again, no new view.
    EXPECT_EQ(view(*second, kIdentitySwizzle), 1u);
    // Three views were made and the fourth call was a hit, so the count stays at 3.
    EXPECT_EQ(cache().srv_descriptor_cache_allocated(), 3u);

    // Destroyed textures return their views: 0, then 2.
    first.reset();
    // The order of the two resets is what is tested: index 0 goes onto the list first and 2 lands
    // on top of it.
    third.reset();
    // These swizzles are new to the second texture, so none of the three calls can hit its cached
    // view. They take 2, then 0, and with the list empty the next fresh index, 3.
    EXPECT_EQ(view(*second, 0x000), 2u);
    EXPECT_EQ(view(*second, 0x249), 0u);
    EXPECT_EQ(view(*second, 0x492), 3u);
    EXPECT_EQ(cache().srv_descriptor_cache_page_count(), 1u);
    // Each view is of the texture, with the swizzle asked for.
    const FakeD3D12Descriptor written = ViewAt(0);
    EXPECT_EQ(written.kind, FakeD3D12DescriptorKind::kShaderResourceView);
    EXPECT_EQ(written.resource, second->resource());
    EXPECT_EQ(written.shader_resource.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(written.shader_resource.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DARRAY);
    // Index 0 was last given to the view with swizzle 0x249, which is 001 four times: each
    // component reads component 1. Bit 12 (0x1000) is the bit Direct3D 12 wants set in a component
    // mapping so that zeroed memory is not taken for a valid one.
    EXPECT_EQ(written.shader_resource.Shader4ComponentMapping, 0x249u | 0x1000u);
    second.reset();
  });
}

// In bindless mode the index belongs to the processor's heap and not to pages of the cache, so the
// test works out the address itself and compares it with the cache's.
TEST_F(D3D12TextureCacheDescriptorsTest, BindlessViewsLiveInTheProcessorsHeap) {
  ASSERT_TRUE(Make({}, 1, 1, true));
  Gpu([&] {
    std::unique_ptr<D3D12Texture> texture = Texture(TextureFormat::k_8_8_8_8);
    ASSERT_NE(texture, nullptr);
    const std::uint32_t index =
        cache().FindOrCreateTextureDescriptor(*texture, DataDimension::k2D, false, 0x688);
    ASSERT_NE(index, kNone);
    // Past the processor's fixed views, in its shader-visible heap.
    EXPECT_GE(index, std::uint32_t(D3D12CommandProcessor::SystemBindlessView::kCount));
    D3D12_CPU_DESCRIPTOR_HANDLE handle =
        processor_->view_bindless_heap()->GetCPUDescriptorHandleForHeapStart();
    // Heap start plus index times the descriptor size, computed without the cache so that its own
    // handle arithmetic is checked.
    handle.ptr += std::size_t(index) *
                  device_->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    EXPECT_EQ(cache().GetTextureDescriptorCPUHandle(index).ptr, handle.ptr);
    EXPECT_EQ(ViewAt(index).resource, texture->resource());
    // No page of the cache's own is opened in this mode.
    EXPECT_EQ(cache().srv_descriptor_cache_page_count(), 0u);
    // The destroyed texture's view goes back to the processor at once.
    texture.reset();
    // Getting the very same index back shows that it was returned without waiting for a
    // submission. The index now belongs to the test, which has to hand it back itself.
    EXPECT_EQ(processor_->RequestPersistentViewBindlessDescriptor(), index);
    processor_->ReleaseViewBindlessDescriptorImmediately(index);
  });
}

// Runs each mode out of room in its own way, then makes room again: the failure must be logged
// once and leave nothing behind that would stop a later attempt.
TEST_F(D3D12TextureCacheDescriptorsTest, ViewsWithoutRoomAreLoggedAndLeftOut) {
  struct Row {
    bool bindless;
    const char* line;
  };
  const Row rows[] = {
      {true, "Failed to create a texture descriptor - no free bindless view descriptors"},
      {false,
       "D3D12TextureCache: Failed to create a texture descriptor - couldn't create a descriptor "
       "cache heap"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bindless ? "bindless" : "bindful");
    ASSERT_TRUE(Make({}, 1, 1, row.bindless));
    Gpu([&] {
      std::unique_ptr<D3D12Texture> texture = Texture(TextureFormat::k_8_8_8_8);
      ASSERT_NE(texture, nullptr);
      std::vector<std::uint32_t> taken;
      if (row.bindless) {
        // Takes indices until the processor has none left; they are kept so that they can be
        // returned at the end.
        for (std::uint32_t i; (i = processor_->RequestPersistentViewBindlessDescriptor()) !=
                              D3D12CommandProcessor::kDescriptorIndexInvalid;) {
          taken.push_back(i);
        }
      } else {
        // Calls are counted from 1, so the current count plus one names the next call. No view
        // exists yet, which means that the request below has to open the first page and meets this
        // failure.
        device_->FailCall("CreateDescriptorHeap", device_->uses("CreateDescriptorHeap") + 1,
                          E_OUTOFMEMORY);
      }
      // Started after the setup, so that it counts the lines of the failing request alone.
      LogCapture log;
      EXPECT_EQ(cache().FindOrCreateTextureDescriptor(*texture, DataDimension::k2D, false, 0x688),
                kNone);
      EXPECT_EQ(log.Count(spdlog::level::err, row.line), 1);
      // A failed view must not be remembered by the texture, or the retry below would find the
      // failure and not try again.
      EXPECT_EQ(texture->srv_descriptor_count(), 0u);
      EXPECT_EQ(cache().srv_descriptor_cache_allocated(), 0u);
      // Once there is room, the view is made.
      if (!taken.empty()) {
        // One free index is enough for the retry. In bindful mode nothing was taken, and the
        // failure applied to that single heap creation, so the retry simply reaches the next one.
        processor_->ReleaseViewBindlessDescriptorImmediately(taken.back());
        // This index now goes to the texture's view, so it must leave the list or the last loop
        // would release it a second time.
        taken.pop_back();
      }
      EXPECT_NE(cache().FindOrCreateTextureDescriptor(*texture, DataDimension::k2D, false, 0x688),
                kNone);
      // The texture returns its own index before the test returns the rest.
      texture.reset();
      for (std::uint32_t i : taken) processor_->ReleaseViewBindlessDescriptorImmediately(i);
    });
  }
}

// One texture can have 4 dimensions x 2 signs x 4096 swizzles = 32768 different views. Two
// textures fill a page of 65536, and the third supplies the one view that needs another page.
TEST_F(D3D12TextureCacheDescriptorsTest, The65537thViewOpensASecondPage) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    // Tens of thousands of calls follow that no assertion looks up, so the fake device does not
    // record them. Descriptors are still written, as ViewAt() relies on below.
    device_->set_recording(false);
    std::unique_ptr<D3D12Texture> textures[3];
    std::uint32_t made = 0;
    std::uint32_t last_index = kNone;
    const DataDimension dimensions[] = {DataDimension::k2D, DataDimension::k3D,
                                        DataDimension::kCube, DataDimension::k1D};
    for (auto& texture : textures) {
      texture = Texture(TextureFormat::k_8);
      ASSERT_NE(texture, nullptr);
      for (const DataDimension dimension : dimensions) {
        for (std::uint32_t is_signed = 0; is_signed < 2; ++is_signed) {
          // The bound on the count stops the innermost loop after the 65537th view; the remaining
          // dimensions and signs then pass through without making anything.
          for (std::uint32_t swizzle = 0; swizzle < 4096 && made < 65537; ++swizzle) {
            last_index =
                cache().FindOrCreateTextureDescriptor(*texture, dimension, is_signed, swizzle);
            // Nothing is freed in between, so indices count up without gaps. An assertion leaves
            // the lambda, so that one mistake is not reported thousands of times.
            ASSERT_EQ(last_index, made);
            ++made;
            if (made == 65536) {
              // A full page does not open the next one ahead of need: at 65536 views there is
              // still one.
              EXPECT_EQ(cache().srv_descriptor_cache_page_count(), 1u);
            }
          }
        }
      }
    }
    EXPECT_EQ(made, 65537u);
    EXPECT_EQ(cache().srv_descriptor_cache_allocated(), 65537u);
    EXPECT_EQ(cache().srv_descriptor_cache_page_count(), 2u);
    // Index 65536 is the first slot of the new page.
    const FakeD3D12Descriptor view = ViewAt(last_index);
    EXPECT_EQ(view.kind, FakeD3D12DescriptorKind::kShaderResourceView);
    // Views 0 to 65535 belong to the first two textures, so this one must be of the third.
    EXPECT_EQ(view.resource, textures[2]->resource());
    // The last slot of the first page still resolves once a second page exists.
    EXPECT_NE(device_->DescriptorAt(cache().GetTextureDescriptorCPUHandle(65535)), nullptr);
    // The textures go first, so that no view is in use when the cache drops its pages.
    for (auto& texture : textures) texture.reset();
    // Clearing the cache empties the pages.
    cache().ClearCache();
    EXPECT_EQ(cache().srv_descriptor_cache_page_count(), 0u);
    EXPECT_EQ(cache().srv_descriptor_cache_allocated(), 0u);
  });
}

TEST_F(D3D12TextureCacheDescriptorsTest, EachBindingHasTheViewsItsSignsNeed) {
  // One fetch per row, with the views it should produce. Unsigned components need an unsigned view
  // and signed ones a signed view, so mixed signs need both.
  struct Row {
    const char* name;
    TextureFormat format;
    // The sign of x, y, z and w: 0 is unsigned, 1 signed.
    std::uint32_t signs[4];
    bool unsigned_view;
    bool signed_view;
    DXGI_FORMAT signed_format;
    // The signed view is of the separate signed texture.
    bool separate;
    // The feature mask the cache should report for the format after the fetch. It is nonzero for
    // the one row whose signed fetch has no host format to go to.
    std::uint8_t unsupported;
  };
  // clang-format off
  const Row rows[] = {
      {"all unsigned", TextureFormat::k_8_8_8_8, {0, 0, 0, 0}, true, false, DXGI_FORMAT_UNKNOWN,
       false, 0},
      {"all signed", TextureFormat::k_8_8_8_8, {1, 1, 1, 1}, false, true,
       DXGI_FORMAT_R8G8B8A8_SNORM, false, 0},
      {"mixed", TextureFormat::k_8_8_8_8, {1, 0, 1, 0}, true, true, DXGI_FORMAT_R8G8B8A8_SNORM,
       false, 0},
      {"mixed, separate signed texture", TextureFormat::k_10_11_11, {0, 1, 0, 0}, true, true,
       DXGI_FORMAT_R16G16B16A16_SNORM, true, 0},
      {"signed without a signed format", TextureFormat::k_2_10_10_10, {1, 1, 1, 1}, false, false,
       DXGI_FORMAT_UNKNOWN, false, 4},
  };
  // clang-format on
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      cache().BeginFrame();
      // All rows use constant 0, so each binding replaces the one before it.
      Bind(0, Fetch2D(row.format).Signs(row.signs[0], row.signs[1], row.signs[2], row.signs[3]));
      const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
      ASSERT_NE(binding, nullptr);
      const D3D12TextureCache::D3D12TextureBinding& views = cache().d3d12_texture_binding(0);
      EXPECT_EQ(views.descriptor_index != kNone, row.unsigned_view);
      EXPECT_EQ(views.descriptor_index_signed != kNone, row.signed_view);
      EXPECT_EQ(cache().unsupported_format_features(row.format), row.unsupported);
      // The index is tested again because the expectations above do not stop the test, and
      // ViewAt() should not be asked for an index that does not exist.
      if (row.unsigned_view && views.descriptor_index != kNone) {
        const FakeD3D12Descriptor view = ViewAt(views.descriptor_index);
        EXPECT_EQ(view.resource, static_cast<D3D12Texture*>(binding->texture)->resource());
        EXPECT_EQ(view.shader_resource.Shader4ComponentMapping, binding->host_swizzle | 0x1000);
      }
      if (row.signed_view && views.descriptor_index_signed != kNone) {
        const FakeD3D12Descriptor view = ViewAt(views.descriptor_index_signed);
        EXPECT_EQ(view.shader_resource.Format, row.signed_format);
        // Most rows view one resource through two formats. Where the signed data needs a
        // conversion of its own, the binding carries a second texture, whose key differs from the
        // first in signed_separate.
        const TextureCache::Texture* signed_texture =
            row.separate ? binding->texture_signed : binding->texture;
        ASSERT_NE(signed_texture, nullptr);
        EXPECT_EQ(view.resource, static_cast<const D3D12Texture*>(signed_texture)->resource());
        if (row.separate) {
          EXPECT_NE(binding->texture_signed, binding->texture);
          EXPECT_EQ(signed_texture->key().signed_separate, 1u);
        }
      }
      // An unsigned fetch of a binding without an unsigned view reads the
      // null view; one with a view gets a copy of it.
      const FakeD3D12Descriptor written = Written(ShaderBinding(0, FetchOpDimension::k2D, false));
      if (row.unsigned_view) {
        EXPECT_NE(written.resource, nullptr);
      } else {
        // A null view still needs the dimension that the shader declared, hence a 2D array view
        // without a resource.
        EXPECT_EQ(written.resource, nullptr);
        EXPECT_EQ(written.shader_resource.ViewDimension, D3D12_SRV_DIMENSION_TEXTURE2DARRAY);
        EXPECT_EQ(written.shader_resource.Shader4ComponentMapping,
                  D3D12TextureCache::kNullViewComponentMapping);
      }
      const FakeD3D12Descriptor written_signed =
          Written(ShaderBinding(0, FetchOpDimension::k2D, true));
      // The signed fetch follows the signed view alone: the all-unsigned row reads null here
      // although its unsigned view exists.
      EXPECT_EQ(written_signed.resource != nullptr, row.signed_view);
    }
  });
}

// A shader can declare a dimension that differs from the one in the fetch constant. Mismatched
// rows must read the null view of the declared dimension, and the last two rows check that
// matching ones keep their own view.
TEST_F(D3D12TextureCacheDescriptorsTest, FetchesThatDoNotFitTheTextureReadNullViews) {
  struct Row {
    const char* name;
    TextureFetchBuilder fetch;
    FetchOpDimension fetch_dimension;
    // UINT32_MAX: the binding's own view.
    std::uint32_t bindless_index;
    // The dimension that the written descriptor must have. It is checked for the matching rows
    // too, where it is that of the texture's own view.
    D3D12_SRV_DIMENSION bindful_null_dimension;
  };
  using View = D3D12CommandProcessor::SystemBindlessView;
  const Row rows[] = {
      {"2D fetch of a cube", Fetch2D(TextureFormat::k_8_8_8_8).SizeCube(8, 8),
       FetchOpDimension::k2D, std::uint32_t(View::kNullTexture2DArray),
       D3D12_SRV_DIMENSION_TEXTURE2DARRAY},
      {"cube fetch of a 2D texture", Fetch2D(TextureFormat::k_8_8_8_8), FetchOpDimension::kCube,
       std::uint32_t(View::kNullTextureCube), D3D12_SRV_DIMENSION_TEXTURECUBE},
      {"3D fetch of a 2D texture", Fetch2D(TextureFormat::k_8_8_8_8),
       FetchOpDimension::k3DOrStacked, std::uint32_t(View::kNullTexture3D),
       D3D12_SRV_DIMENSION_TEXTURE3D},
      {"cube fetch of a cube", Fetch2D(TextureFormat::k_8_8_8_8).SizeCube(8, 8),
       FetchOpDimension::kCube, kNone, D3D12_SRV_DIMENSION_TEXTURECUBE},
      {"2D fetch of a 2D texture", Fetch2D(TextureFormat::k_8_8_8_8), FetchOpDimension::k2D, kNone,
       D3D12_SRV_DIMENSION_TEXTURE2DARRAY},
  };
  for (const bool bindless : {true, false}) {
    SCOPED_TRACE(bindless ? "bindless" : "bindful");
    ASSERT_TRUE(Make({}, 1, 1, bindless));
    // Confirms that the mode took effect; otherwise both passes could run the same path unnoticed.
    ASSERT_EQ(processor_->bindless_resources_used(), bindless);
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bind(0, row.fetch);
        const DxbcShader::TextureBinding shader_binding =
            ShaderBinding(0, row.fetch_dimension, false);
        // The binding has its own view even in the mismatched rows, since that view follows the
        // texture. The mismatch is found when a shader's binding is resolved against it.
        const std::uint32_t own = cache().d3d12_texture_binding(0).descriptor_index;
        ASSERT_NE(own, kNone);
        if (bindless) {
          // In this mode the shader is given an index, so there is no descriptor to copy and the
          // table checks below are skipped.
          EXPECT_EQ(cache().GetActiveTextureBindlessSRVIndex(shader_binding),
                    row.bindless_index == kNone ? own : row.bindless_index);
          continue;
        }
        const FakeD3D12Descriptor written = Written(shader_binding);
        EXPECT_EQ(written.shader_resource.ViewDimension, row.bindful_null_dimension);
        if (row.bindless_index == kNone) {
          EXPECT_EQ(
              written.resource,
              static_cast<D3D12Texture*>(cache().GetValidTextureBinding(0)->texture)->resource());
        } else {
          // Compared with what the cache itself uses as the null resource of that dimension, not
          // with a plain null pointer.
          EXPECT_EQ(written.resource, cache().null_srv_resource(row.bindful_null_dimension));
          EXPECT_EQ(written.shader_resource.Shader4ComponentMapping,
                    D3D12TextureCache::kNullViewComponentMapping);
        }
      }
      // Nothing bound at all: the null views too.
      EXPECT_EQ(cache().GetValidTextureBinding(5), nullptr);
      // With no texture to go by, the declared dimension alone picks the null view, for a signed
      // binding as well.
      if (bindless) {
        EXPECT_EQ(cache().GetActiveTextureBindlessSRVIndex(
                      ShaderBinding(5, FetchOpDimension::kCube, true)),
                  std::uint32_t(View::kNullTextureCube));
      } else {
        EXPECT_EQ(Written(ShaderBinding(5, FetchOpDimension::k3DOrStacked, true))
                      .shader_resource.ViewDimension,
                  D3D12_SRV_DIMENSION_TEXTURE3D);
      }
    });
  }
}

// A texture that never loaded holds whatever its memory held: its bindings
// read the null view until its first load, which every binding of it then
// shows.
TEST_F(D3D12TextureCacheDescriptorsTest, BindingsReadTheNullViewUntilTheirTextureFirstLoads) {
  using View = D3D12CommandProcessor::SystemBindlessView;
  for (const bool bindless : {false, true}) {
    SCOPED_TRACE(bindless ? "bindless" : "bindful");
    ASSERT_TRUE(Make({}, 1, 1, bindless));
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      const DxbcShader::TextureBinding first = ShaderBinding(0, FetchOpDimension::k2D, false);
      auto reads_null_view = [&] {
        // The two modes show a null view differently: by the index of the processor's fixed view,
        // or by a written descriptor without a resource.
        if (bindless) {
          return cache().GetActiveTextureBindlessSRVIndex(first) ==
                 std::uint32_t(View::kNullTexture2DArray);
        }
        return Written(first).resource == nullptr;
      };
      // Makes the load fail while the texture is still created and bound, which is the state under
      // test.
      cache().load_result = false;
      Bind(0, Fetch2D(TextureFormat::k_8_8_8_8));
      const TextureCache::Binding* binding = cache().GetValidTextureBinding(0);
      ASSERT_NE(binding, nullptr);
      ASSERT_NE(binding->texture, nullptr);
      EXPECT_FALSE(binding->texture->data_loaded());
      EXPECT_EQ(cache().d3d12_texture_binding(0).descriptor_index, kNone);
      EXPECT_TRUE(reads_null_view());

      // The fetch at constant 1 equals the one at 0, so both bindings share a texture, and this
      // request gives it its first successful load.
      cache().load_result = true;
      Bind(1, Fetch2D(TextureFormat::k_8_8_8_8));
      EXPECT_TRUE(binding->texture->data_loaded());
      const std::uint32_t view = cache().d3d12_texture_binding(1).descriptor_index;
      ASSERT_NE(view, kNone);
      // Bind(1) requested constant 1 alone, so binding 0 must have received the view through the
      // shared texture, without a request of its own.
      EXPECT_EQ(cache().d3d12_texture_binding(0).descriptor_index, view);
      EXPECT_FALSE(reads_null_view());
    });
  }
}

TEST_F(D3D12TextureCacheDescriptorsTest, TablesAreReusedWhileTheirKeysHold) {
  ASSERT_TRUE(Make());
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    Bind(0, Fetch2D(TextureFormat::k_8_8_8_8));
    const DxbcShader::TextureBinding bindings[2] = {ShaderBinding(0, FetchOpDimension::k2D, false),
                                                    ShaderBinding(3, FetchOpDimension::k2D, false)};
    D3D12TextureCache::TextureSRVKey keys[2];
    // Filled with a pattern so that the zeros expected for the unbound constant have to be
    // written, and are not just left over. The cast tells the compiler that overwriting the
    // objects bytewise is intended.
    std::memset(static_cast<void*>(keys), 0xCD, sizeof(keys));
    cache().WriteActiveTextureSRVKeys(keys, bindings, 2);
    const TextureCache::Binding& bound = *cache().GetValidTextureBinding(0);
    EXPECT_EQ(keys[0].key, bound.key);
    EXPECT_EQ(keys[0].host_swizzle, bound.host_swizzle);
    EXPECT_EQ(keys[0].swizzled_signs, bound.swizzled_signs);
    // Nothing bound at 3: a zero key, all-zero swizzle and no signs.
    const std::uint32_t zero[4] = {};
    EXPECT_EQ(std::memcmp(keys[1].key.words, zero, sizeof(zero)), 0);
    // 0x924 is 100 four times: each component selects the constant zero instead of a texture
    // component.
    EXPECT_EQ(keys[1].host_swizzle, 0x924u);
    EXPECT_EQ(keys[1].swizzled_signs, 0u);
    EXPECT_TRUE(cache().AreActiveTextureSRVKeysUpToDate(keys, bindings, 2));

    // Every row alters one thing that a key depends on, so a comparison that skipped that part
    // would leave its row up to date and fail the test.
    struct Change {
      const char* name;
      std::uint32_t fetch_constant;
      TextureFetchBuilder fetch;
    };
    const Change changes[] = {
        {"swizzle", 0, Fetch2D(TextureFormat::k_8_8_8_8).Swizzle(0x0C8)},
        {"signs", 0, Fetch2D(TextureFormat::k_8_8_8_8).Signs(1, 0, 0, 0)},
        {"size", 0, Fetch2D(TextureFormat::k_8_8_8_8).Size2D(16, 8)},
        {"a texture bound where none was", 3, Fetch2D(TextureFormat::k_8)},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      Bind(0, Fetch2D(TextureFormat::k_8_8_8_8));
      // An empty fetch constant unbinds 3, so each row starts from the same state even if an
      // earlier one bound a texture there.
      WriteFetchConstant(*processor_, 3, TextureFetchBuilder());
      // Both constants are requested, 0 and 3; Bind(0) covered the first alone, and the cache
      // would not have looked at the cleared one.
      cache().RequestTextures(0b1001);
      cache().WriteActiveTextureSRVKeys(keys, bindings, 2);
      // The keys must hold before the change, so that the mismatch afterwards can come from
      // nothing else.
      ASSERT_TRUE(cache().AreActiveTextureSRVKeysUpToDate(keys, bindings, 2));
      Bind(change.fetch_constant, change.fetch);
      EXPECT_FALSE(cache().AreActiveTextureSRVKeysUpToDate(keys, bindings, 2));
    }
  });
}

}  // namespace
}  // namespace qel::test
