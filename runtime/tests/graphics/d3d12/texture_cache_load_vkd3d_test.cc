// Direct3D 12 texture loads on vkd3d and lavapipe, with the validation
// layer on: textures requested from guest memory through the fetch
// constants, loaded by the cache's load pipelines, copied back and compared
// with the C++ load model, level by level and texel by texel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "texture_cache_test_util.h"
#include "../guest_texture_layout_reference.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"
#include "qel_test/log_capture.h"
#include "../texture_load_shaders_test_util.h"

namespace qel::test {
namespace {

using graphics::TextureCache;
using graphics::d3d12::D3D12TextureCache;
using graphics::vulkan::PlTextureLoadConstants;
using graphics::vulkan::TextureLoadShaderVariant;
using graphics::xenos::DataDimension;
using graphics::xenos::Endian;
using graphics::xenos::TextureFormat;
using D3D12Texture = D3D12TextureCache::D3D12Texture;

// Each case has memory of its own: the shared memory keeps what it
// uploaded for an earlier case.
constexpr std::uint32_t kFirstBaseAddress = 0x400000;
// Case n of a test starts at 0x400000 + n * 0x200000, and its mips, if it has any, start
// kMipOffset further on. The third case so has its base at 0x800000 and its mips at 0x900000. A
// base level must stay under 1 MiB or it runs into the mips; 256x256 texels of 4 bytes take
// 0x40000.
constexpr std::uint32_t kCaseBytes = 0x200000;
constexpr std::uint32_t kMipOffset = 0x100000;
// The end of the memory the first test fills and hands to the model, 0xA00000. The factor 3 is the
// number of cases in that test, so a further case there needs it raised.
constexpr std::uint32_t kMemoryEnd = kFirstBaseAddress + 3 * kCaseBytes;

// Divides rather than masks, so the multiple need not be a power of two, but it must not be zero.
// RoundUp(260, 256) is 515 / 256 * 256 = 512, and a value that is already a multiple stays as it
// is.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// One texture of the first test. The sizes are in texels, depth reaches the fetch constant for 3D
// textures alone, and levels counts level 0, so the highest mip level is levels - 1.
struct Case {
  const char* name;
  TextureFormat format;
  DataDimension dimension;
  std::uint32_t width, height, depth;
  std::uint32_t levels;
  bool packed_mips;
  Endian endian;
};

// The level's texels (tight rows, slices after one another) as the model
// converts them out of guest memory.
std::vector<std::uint8_t> ModelLevel(const TextureCache::TextureKey& key,
                                     const std::vector<std::uint8_t>& memory, std::uint32_t level) {
  // The model runs on the same kind of constants a load shader takes, rebuilt here from the key
  // and the guest layout. Its output has padded rows and, for a packed level, the whole tail, so
  // the last loop cuts the wanted level out into tight rows.
  const graphics::texture_util::TextureGuestLayout layout = key.GetGuestLayout();
  const D3D12TextureCache::HostFormat& host = D3D12TextureCache::GetHostFormat(key.GetFormat());
  const TextureCache::LoadShaderIndex index = host.load_shader;
  const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
  const graphics::FormatInfo& format = *graphics::FormatInfo::Get(key.GetFormat());
  const std::uint32_t bpb = format.bits_per_block() / 8;
  const bool is_3d = key.GetDimension() == DataDimension::k3D;
  const std::uint32_t width = key.GetWidth(), height = key.GetHeight();
  const std::uint32_t depth = is_3d ? key.GetDepthOrArraySize() : 1;
  const std::uint32_t packed = layout.packed_level;
  // All levels from the packed one on share a single stored level. With a packed level of 2,
  // levels 2 and 3 both read record 2 and differ in their offset inside it.
  const std::uint32_t stored = std::min(level, packed);
  // Level 0 comes from the base record even when the tail starts at level 0. In that case level 1
  // takes mips[0], which lies at the mip address, not at the base.
  const auto& record = level == 0 ? layout.base : layout.mips[stored];
  PlTextureLoadConstants c = {};
  // Endianness takes bits 2 and 3, so a value above 3 would spill into the constant set at bit 4.
  // Apart from that field, bit 1 for 3D is the one part that changes with the key.
  c.info = 1u | (is_3d ? 2u : 0u) | (key.endianness << 2) | (1u << 4) | (1u << 7);
  c.guest_offset =
      level == 0 ? key.GetBaseAddress() : key.GetMipAddress() + layout.mip_offsets[stored];
  // The layout gives the pitch in bytes and the constants want it in blocks: 1024 bytes at 4 bytes
  // per block become 256.
  c.guest_pitch_aligned = record.row_pitch_bytes / bpb;
  c.guest_z_stride_block_rows_aligned = record.slice_stride_rows;
  std::uint32_t x0 = 0, y0 = 0, z0 = 0;
  // Inside the tail the whole stored level is converted, not just the wanted mip, and x0, y0 and
  // z0 receive the place of that mip within it. For the other levels the offsets stay zero.
  if (level >= packed) {
    c.size_blocks[0] = record.extent_x_blocks;
    c.size_blocks[1] = record.extent_y_blocks;
    c.size_blocks[2] = record.extent_z;
    graphics::texture_util::GetPackedMipOffset(width, height, depth, key.GetFormat(), level, &x0,
                                               &y0, &z0);
  } else {
    // Texel counts stand in for block counts here, which needs a format with one texel per block,
    // as both formats of the first test have. The lower bound of 1 keeps a narrow side from
    // shifting down to zero.
    c.size_blocks[0] = std::max(width >> level, 1u);
    c.size_blocks[1] = std::max(height >> level, 1u);
    c.size_blocks[2] = std::max(depth >> level, 1u);
  }
  // The width is first rounded up to whole shader threads, so that the last thread of a row has
  // room to write, then the byte count is rounded up to 256, the row pitch alignment D3D12 asks of
  // buffer to texture copies. A row of 128 bytes so gets a pitch of 256.
  c.host_pitch = RoundUp(RoundUp(c.size_blocks[0], 1u << info.guest_x_blocks_per_thread_log2) *
                             info.bytes_per_host_block,
                         256);
  c.height_texels = c.size_blocks[1];
  std::vector<std::uint8_t> out(std::size_t(c.host_pitch) * c.size_blocks[1] * c.size_blocks[2]);
  // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
  // value. If the model fails, the test is marked failed and the copy below still runs on the
  // buffer, which is large enough either way.
  EXPECT_TRUE(graphics::vulkan::test::ModelTextureLoad(index, TextureLoadShaderVariant::kUnscaled,
                                                       c, memory, out));
  // The size of the level itself. In the tail it is smaller than size_blocks, which then spans the
  // whole stored level.
  const std::uint32_t w = std::max(width >> level, 1u), h = std::max(height >> level, 1u),
                      d = std::max(depth >> level, 1u);
  const std::uint32_t texel = info.bytes_per_host_block;
  std::vector<std::uint8_t> level_texels(std::size_t(w) * h * d * texel);
  for (std::uint32_t z = 0; z < d; ++z) {
    for (std::uint32_t y = 0; y < h; ++y) {
      // The source steps by the padded pitch and the converted height, shifted by the tail
      // offsets; the destination is tight. With 8 texels of 4 bytes, row 1 starts at byte 32 of
      // the result but at byte 256 of the model's output when the pitch is 256.
      std::memcpy(&level_texels[((std::size_t(z) * h + y) * w) * texel],
                  &out[((std::size_t(z + z0) * c.size_blocks[1] + y + y0) * c.host_pitch) +
                       std::size_t(x0) * texel],
                  std::size_t(w) * texel);
    }
  }
  return level_texels;
}

// A subresource of a texture copied into a readback buffer: rows of
// footprint.RowPitch bytes, `rows` per depth slice.
struct Readback {
  // As laid out by GetCopyableFootprints for a buffer offset of 0.
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
  UINT rows = 0;
  // Stays empty when the readback buffer could not be created or mapped, so callers check it
  // before they call Row.
  std::vector<std::uint8_t> bytes;

  // Steps over whole slices of `rows` rows first, then over rows within the slice. There is no
  // range check: z and y must lie within the footprint.
  const std::uint8_t* Row(std::uint32_t z, std::uint32_t y) const {
    return &bytes[(std::size_t(z) * rows + y) * footprint.Footprint.RowPitch];
  }
};

// Copies one subresource into a temporary readback buffer and then into a vector, so the result
// outlives the buffer. It runs a command list of its own through RunD3D12Commands, so the
// submission that loaded the texture has to be ended before this is called.
Readback ReadBack(const ui::d3d12::D3D12Provider& provider, D3D12Texture& texture,
                  std::uint32_t subresource) {
  ID3D12Device* device = provider.GetDevice();
  Readback result;
  const D3D12_RESOURCE_DESC desc = texture.resource()->GetDesc();
  UINT64 row_bytes = 0, total = 0;
  // The total is the exact size of the copy and leaves out the padding after the last row. Readers
  // may therefore take the texels of that row but not a full RowPitch of bytes.
  device->GetCopyableFootprints(&desc, subresource, 1, 0, &result.footprint, &result.rows,
                                &row_bytes, &total);
  D3D12_HEAP_PROPERTIES heap_properties = {};
  heap_properties.Type = D3D12_HEAP_TYPE_READBACK;
  D3D12_RESOURCE_DESC buffer_desc = {};
  buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  buffer_desc.Width = total;
  buffer_desc.Height = 1;
  buffer_desc.DepthOrArraySize = 1;
  buffer_desc.MipLevels = 1;
  buffer_desc.SampleDesc.Count = 1;
  buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  ID3D12Resource* readback = nullptr;
  // A buffer on a readback heap has to be created in the COPY_DEST state and stay in it, which is
  // why the command list has no barrier for it.
  EXPECT_EQ(device->CreateCommittedResource(&heap_properties, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                                            D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                            __uuidof(ID3D12Resource),
                                            reinterpret_cast<void**>(&readback)),
            S_OK);
  if (!readback) return result;
  // Taken before recording and restored by the second barrier, so the state the texture object
  // keeps for itself remains true after the copy, and a later readback can start from it again.
  const D3D12_RESOURCE_STATES state = texture.resource_state();
  RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
    D3D12_RESOURCE_BARRIER barrier = {};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = texture.resource();
    // The texture reports a single state for all its subresources, so they are moved together
    // although one is copied.
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = state;
    barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    list->ResourceBarrier(1, &barrier);
    D3D12_TEXTURE_COPY_LOCATION destination = {};
    destination.pResource = readback;
    destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    destination.PlacedFootprint = result.footprint;
    D3D12_TEXTURE_COPY_LOCATION source = {};
    source.pResource = texture.resource();
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = subresource;
    list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    // Turns the same barrier around to bring the texture back to the state it came in.
    std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
    list->ResourceBarrier(1, &barrier);
  });
  void* mapping = nullptr;
  EXPECT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
  // A failed mapping leaves the bytes empty and lets the function go on to release the buffer.
  if (mapping) {
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    result.bytes.assign(bytes, bytes + total);
  }
  readback->Unmap(0, nullptr);
  readback->Release();
  return result;
}

// The number of texels of a k_8_8_8_8 subresource read back that differ
// from the byte-swapped guest blocks where the guest layout places them;
// the first few are reported.
std::uint32_t CountTexelsUnlikeTheGuestLayout(const TextureCache::TextureKey& key,
                                              const std::uint8_t* guest, const Readback& readback,
                                              std::uint32_t level, std::uint32_t first_layer) {
  const auto& footprint = readback.footprint.Footprint;
  // Both sides are clamped to 1 on their own: a 64x8 texture at level 4 is 4x1, as 8 >> 4 gives 0.
  const std::uint32_t width = std::max(key.GetWidth() >> level, 1u);
  const std::uint32_t height = std::max(key.GetHeight() >> level, 1u);
  std::uint32_t wrong = 0;
  // A 3D subresource has several slices, an array layer or cube face has a depth of 1. Adding z to
  // first_layer covers both, with first_layer 0 for 3D.
  for (std::uint32_t z = 0; z < footprint.Depth; ++z) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t expected[4];
        // GuestBlockAddress gives an address counted from the start of physical memory, so `guest`
        // must point at physical address 0 and not at the start of the texture.
        graphics::texture_conversion::CopySwapBlock(
            Endian(key.endianness), expected,
            guest + GuestBlockAddress(key, level, first_layer + z, x, y), 4);
        // The comparison comes first, so the counter grows on a mismatch alone. It keeps counting
        // after the fourth one, while the failure messages stop there and don't flood the log.
        if (std::memcmp(readback.Row(z, y) + 4 * x, expected, 4) && wrong++ < 4) {
          ADD_FAILURE() << "texel (" << x << ", " << y << ") of layer " << first_layer + z
                        << " differs";
        }
      }
    }
  }
  return wrong;
}

// Lends the provider made by D3D12Test to a backend for the length of a test. From the moment a
// test builds backend_, provider_ is moved from, so the tests get the provider through the command
// processor instead.
class D3D12TextureCacheLoadVkd3dTest : public D3D12Test {
 protected:
  // Shutdown hands the provider back, which has to happen before the backend is destroyed and
  // before the base class tears down with provider_. The null check covers a test that ended
  // before it made a backend.
  void TearDown() override {
    if (backend_) provider_ = backend_->Shutdown();
    backend_.reset();
    D3D12Test::TearDown();
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
};

// Fills the memory of all cases once, then for each case writes a fetch constant, has the cache
// load the texture, and compares every level with ModelLevel row by row.
TEST_F(D3D12TextureCacheLoadVkd3dTest, LoadedTexturesReadBackAsTheModelConverts) {
  const Case cases[] = {
      {"256x256 tiled 8_8_8_8", TextureFormat::k_8_8_8_8, DataDimension::k2D, 256, 256, 1, 1, false,
       Endian::k8in32},
      {"64x64 of 4 levels with a packed tail", TextureFormat::k_8_8_8_8, DataDimension::k2D, 64, 64,
       1, 4, true, Endian::k8in16},
      {"3D 16_16", TextureFormat::k_16_16, DataDimension::k3D, 32, 16, 4, 1, false,
       Endian::k16in32},
  };
  backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend_->ok());
  D3D12BackendCommandProcessor& processor = backend_->processor();
  // An ASSERT inside the callback leaves the callback, not the test function. Since nothing
  // follows the call, this still ends the test.
  backend_->OnGpuThread([&] {
    const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
    ID3D12Device* d3d12_device = provider.GetDevice();
    std::unique_ptr<TestD3D12TextureCache> made =
        TestD3D12TextureCache::Make(processor, 1, 1, false);
    ASSERT_NE(made, nullptr);
    // The reference is taken before `made` is moved into the processor, which owns the cache from
    // then on.
    TestD3D12TextureCache& cache = *made;
    cache.real_loads = true;
    processor.ReplaceTextureCache(std::move(made));

    // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
    std::mt19937 random(129);
    std::uint8_t* guest = processor.guest_memory().TranslatePhysical(0);
    // Written before the first request, so the data is in place when the shared memory uploads it
    // and no invalidation is needed.
    for (std::uint32_t a = kFirstBaseAddress; a < kMemoryEnd; ++a) {
      guest[a] = std::uint8_t(random());
    }
    // The copy starts at physical address 0, so the guest addresses in the load constants index it
    // directly.
    const std::vector<std::uint8_t> memory(guest, guest + kMemoryEnd);
    std::uint32_t base_address = kFirstBaseAddress;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TextureFetchBuilder fetch;
      // The pitch is given in units of 32 texels, rounded up: a width of 256 gives 8 and a width
      // of 32 gives 1.
      fetch.Format(c.format).Pitch((c.width + 31) / 32).Tiled(true).Endianness(c.endian);
      if (c.dimension == DataDimension::k3D) {
        fetch.Size3D(c.width, c.height, c.depth);
      } else {
        fetch.Size2D(c.width, c.height);
      }
      fetch.BaseAddress(base_address).MipLevels(0, c.levels - 1).PackedMips(c.packed_mips);
      if (c.levels > 1) fetch.MipAddress(base_address + kMipOffset);
      base_address += kCaseBytes;
      // The loads are recorded into the open submission, so the request has to come between its
      // begin and its end. The fetch constant is written before the request that reads it, and the
      // pending barriers are submitted before the end, so that the state later taken from the
      // texture matches the one on the GPU.
      ASSERT_TRUE(processor.BeginSubmission(true));
      WriteFetchConstant(processor, 0, fetch);
      // The argument is a bit mask of fetch constants; bit 0 is the constant written just above
      // and the binding looked up below.
      cache.RequestTextures(1);
      processor.SubmitBarriers();
      ASSERT_TRUE(processor.EndSubmission(false));
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      const TextureCache::Binding* binding = cache.GetValidTextureBinding(0);
      ASSERT_NE(binding, nullptr);
      ASSERT_NE(binding->texture, nullptr);
      ASSERT_FALSE(binding->texture->outdated_bits()) << "the load failed";
      const TextureCache::TextureKey key = binding->key;
      // The loop below uses the level as a subresource index, so a texture made with fewer levels
      // has to stop the case here.
      ASSERT_EQ(key.mip_max_level, c.levels - 1);
      auto& texture =
          const_cast<D3D12Texture&>(static_cast<const D3D12Texture&>(*binding->texture));

      for (std::uint32_t level = 0; level < c.levels; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const D3D12_RESOURCE_DESC desc = texture.resource()->GetDesc();
        D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
        UINT rows = 0;
        UINT64 row_bytes = 0, total = 0;
        // Each case here has a single array layer, so the subresource index is the level itself.
        d3d12_device->GetCopyableFootprints(&desc, level, 1, 0, &footprint, &rows, &row_bytes,
                                            &total);
        D3D12_HEAP_PROPERTIES heap_properties = {};
        heap_properties.Type = D3D12_HEAP_TYPE_READBACK;
        D3D12_RESOURCE_DESC buffer_desc = {};
        buffer_desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
        buffer_desc.Width = total;
        buffer_desc.Height = 1;
        buffer_desc.DepthOrArraySize = 1;
        buffer_desc.MipLevels = 1;
        buffer_desc.SampleDesc.Count = 1;
        buffer_desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
        ID3D12Resource* readback = nullptr;
        ASSERT_EQ(d3d12_device->CreateCommittedResource(
                      &heap_properties, D3D12_HEAP_FLAG_NONE, &buffer_desc,
                      D3D12_RESOURCE_STATE_COPY_DEST, nullptr, __uuidof(ID3D12Resource),
                      reinterpret_cast<void**>(&readback)),
                  S_OK);
        const D3D12_RESOURCE_STATES state = texture.resource_state();
        RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
          D3D12_RESOURCE_BARRIER barrier = {};
          barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
          barrier.Transition.pResource = texture.resource();
          barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
          barrier.Transition.StateBefore = state;
          barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
          list->ResourceBarrier(1, &barrier);
          D3D12_TEXTURE_COPY_LOCATION destination = {};
          destination.pResource = readback;
          destination.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
          destination.PlacedFootprint = footprint;
          D3D12_TEXTURE_COPY_LOCATION source = {};
          source.pResource = texture.resource();
          source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
          source.SubresourceIndex = level;
          list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
          std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
          list->ResourceBarrier(1, &barrier);
        });
        const std::vector<std::uint8_t> expected = ModelLevel(key, memory, level);
        void* mapping = nullptr;
        ASSERT_EQ(readback->Map(0, nullptr, &mapping), S_OK);
        const auto* bytes = static_cast<const std::uint8_t*>(mapping);
        const std::uint32_t w = footprint.Footprint.Width, h = footprint.Footprint.Height;
        // The model's rows are tight, so their length follows from the total size. For 32x16x4
        // texels of 4 bytes, 8192 / (16 * 4) gives 128 bytes. The check below finds a row that is
        // no whole number of texels, a sign that model and texture disagree on the size.
        const std::size_t row = expected.size() / (std::size_t(h) * footprint.Footprint.Depth);
        ASSERT_EQ(row % w, 0u);
        std::uint32_t wrong = 0;
        for (std::uint32_t z = 0; z < footprint.Footprint.Depth; ++z) {
          for (std::uint32_t y = 0; y < h; ++y) {
            // The two sides step differently: the copy by RowPitch and `rows`, the model's texels
            // by the tight row and height.
            const std::uint8_t* got =
                bytes + (std::size_t(z) * rows + y) * footprint.Footprint.RowPitch;
            const std::uint8_t* want = &expected[(std::size_t(z) * h + y) * row];
            // Compares the texels and leaves out the padding up to RowPitch, whose content is not
            // defined.
            if (std::memcmp(got, want, row) && wrong++ < 4) {
              ADD_FAILURE() << "row " << y << " of slice " << z << " differs";
            }
          }
        }
        // Must come after the comparison, which reads straight from the mapped buffer.
        readback->Unmap(0, nullptr);
        readback->Release();
        EXPECT_EQ(wrong, 0u);
      }
    }
  });
}

// Textures whose mip chains are packed from level 0, 1 or 2, loaded from
// guest memory through the fetch constants: every level and layer read back
// holds the texels the guest layout places there, the levels above 0 at the
// mip address, each at its place in the packed tail. The Vulkan load tests
// read the same textures.
TEST_F(D3D12TextureCacheLoadVkd3dTest, PackedMipTailsReadBackAsTheGuestLayoutPlacesThem) {
  backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend_->ok());
  D3D12BackendCommandProcessor& processor = backend_->processor();
  backend_->OnGpuThread([&] {
    const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
    std::unique_ptr<TestD3D12TextureCache> made =
        TestD3D12TextureCache::Make(processor, 1, 1, false);
    ASSERT_NE(made, nullptr);
    TestD3D12TextureCache& cache = *made;
    cache.real_loads = true;
    processor.ReplaceTextureCache(std::move(made));

    std::mt19937 random(151);
    std::uint8_t* guest = processor.guest_memory().TranslatePhysical(0);
    std::uint32_t base_address = kFirstBaseAddress;
    for (const PackedMipTailCase& c : kPackedMipTailCases) {
      SCOPED_TRACE(c.name);
      // The random bytes go in before this case's range is requested for the first time. Filling a
      // range that had been loaded already would call for an invalidation as well.
      for (std::uint32_t a = base_address; a < base_address + kCaseBytes; ++a) {
        guest[a] = std::uint8_t(random());
      }
      TextureFetchBuilder fetch;
      fetch.Format(TextureFormat::k_8_8_8_8)
          .Pitch((c.width + 31) / 32)
          .Tiled(c.tiled)
          .Endianness(Endian::k8in32);
      // The depth of a case means slices for 3D and array layers for 2D, where more than one makes
      // the texture stacked. A cube takes none, and its layer count is read back from the key
      // further down.
      switch (c.dimension) {
        case DataDimension::k3D:
          fetch.Size3D(c.width, c.height, c.depth);
          break;
        case DataDimension::kCube:
          fetch.SizeCube(c.width, c.height);
          break;
        default:
          fetch.Size2D(c.width, c.height, c.depth).Stacked(c.depth > 1);
          break;
      }
      fetch.BaseAddress(base_address)
          .MipAddress(base_address + kMipOffset)
          .MipLevels(0, c.mip_max_level())
          .PackedMips(true);
      base_address += kCaseBytes;
      ASSERT_TRUE(processor.BeginSubmission(true));
      WriteFetchConstant(processor, 0, fetch);
      cache.RequestTextures(1);
      processor.SubmitBarriers();
      ASSERT_TRUE(processor.EndSubmission(false));
      processor.CheckSubmissionFence(processor.GetCurrentSubmission());
      const TextureCache::Binding* binding = cache.GetValidTextureBinding(0);
      ASSERT_NE(binding, nullptr);
      ASSERT_NE(binding->texture, nullptr);
      ASSERT_FALSE(binding->texture->outdated_bits()) << "the load failed";
      // Makes sure that the tail starts where the case says. Otherwise the texels could all match
      // without the intended kind of tail having been loaded.
      ASSERT_EQ(binding->texture->guest_layout().packed_level, c.packed_level);
      const TextureCache::TextureKey key = binding->key;
      ASSERT_EQ(key.mip_max_level, c.mip_max_level());
      auto& texture =
          const_cast<D3D12Texture&>(static_cast<const D3D12Texture&>(*binding->texture));

      const std::uint32_t levels = key.mip_max_level + 1;
      // 3D slices are the depth of one subresource.
      const std::uint32_t layers =
          c.dimension == DataDimension::k3D ? 1 : key.GetDepthOrArraySize();
      for (std::uint32_t level = 0; level < levels; ++level) {
        for (std::uint32_t layer = 0; layer < layers; ++layer) {
          SCOPED_TRACE("level " + std::to_string(level) + " layer " + std::to_string(layer));
          // D3D12 numbers all mips of layer 0 first, then those of layer 1 and so on. With 7
          // levels, level 3 of layer 2 is subresource 3 + 2 * 7 = 17.
          const Readback readback = ReadBack(provider, texture, level + layer * levels);
          ASSERT_FALSE(readback.bytes.empty());
          EXPECT_EQ(CountTexelsUnlikeTheGuestLayout(key, guest, readback, level, layer), 0u);
        }
      }
    }
  });
}

// A texture whose base or mips run past the end of guest memory loads what
// lies inside and zeros beyond, on every load; its creation says so once.
TEST_F(D3D12TextureCacheLoadVkd3dTest, TexturesPastTheEndOfGuestMemoryReadZerosBeyondIt) {
  constexpr std::uint32_t kGuestMemoryEnd = 0x20000000;
  // A mip_address of 0 means that the row has no mips to set up or fill.
  struct Row {
    const char* name;
    bool tiled;
    std::uint32_t levels;
    std::uint32_t base_address;
    std::uint32_t mip_address;
  };
  // A 64x64 level of 4-byte texels takes 0x4000 bytes, so a base on the last page of 0x1000 bytes
  // is partly inside. In the linear row, with 256 bytes per texel row, the first 16 of 64 rows are
  // inside. The mip row keeps its base wholly inside and lets the mips cross the end.
  const Row rows[] = {
      {"tiled base from the last page", true, 1, kGuestMemoryEnd - 0x1000, 0},
      {"linear base from the last page", false, 1, kGuestMemoryEnd - 0x1000, 0},
      {"mips from two pages before the end, levels 3 and smaller wholly beyond", true, 7,
       kFirstBaseAddress, kGuestMemoryEnd - 0x2000},
  };
  backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend_->ok());
  D3D12BackendCommandProcessor& processor = backend_->processor();
  backend_->OnGpuThread([&] {
    const ui::d3d12::D3D12Provider& provider = *processor.GetD3D12Provider();
    std::unique_ptr<TestD3D12TextureCache> made =
        TestD3D12TextureCache::Make(processor, 1, 1, false);
    ASSERT_NE(made, nullptr);
    TestD3D12TextureCache& cache = *made;
    cache.real_loads = true;
    processor.ReplaceTextureCache(std::move(made));

    std::mt19937 random(150);
    std::uint8_t* guest = processor.guest_memory().TranslatePhysical(0);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // Made once per row and kept over both loads, so the count at the end covers the creation of
      // the texture and its reload.
      LogCapture log;
      TextureFetchBuilder fetch;
      fetch.Format(TextureFormat::k_8_8_8_8)
          .Size2D(64, 64)
          .Pitch(2)
          .Tiled(row.tiled)
          .Endianness(Endian::k8in32)
          .BaseAddress(row.base_address)
          .MipLevels(0, row.levels - 1);
      if (row.mip_address) fetch.MipAddress(row.mip_address);
      // The second pass loads again from changed data, which shows that the zeros beyond the end
      // hold for a reload too.
      for (std::uint32_t load = 0; load < 2; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        // New guest data over both parts, as far as guest memory goes.
        for (const std::uint32_t address : {row.base_address, row.mip_address}) {
          if (!address) continue;
          // Keeps the writes within guest memory: a base on the last page gets 0x1000 bytes, the
          // mips two pages before the end get 0x2000, and the base at kFirstBaseAddress gets the
          // full 0x10000.
          const std::uint32_t size = std::min<std::uint32_t>(0x10000, kGuestMemoryEnd - address);
          for (std::uint32_t i = 0; i < size; ++i) guest[address + i] = std::uint8_t(random());
          // The shared memory keeps what it uploaded, so without this the second load would see
          // the old bytes and differ from the expected ones. It follows the write so that the new
          // data is there for the next upload.
          processor.shared_memory()->MemoryInvalidationCallback(address, size, true);
        }
        ASSERT_TRUE(processor.BeginSubmission(true));
        WriteFetchConstant(processor, 0, fetch);
        cache.RequestTextures(1);
        processor.SubmitBarriers();
        ASSERT_TRUE(processor.EndSubmission(false));
        processor.CheckSubmissionFence(processor.GetCurrentSubmission());
        const TextureCache::Binding* binding = cache.GetValidTextureBinding(0);
        ASSERT_NE(binding, nullptr);
        ASSERT_NE(binding->texture, nullptr);
        EXPECT_TRUE(binding->texture->RunsPastGuestMemory());
        ASSERT_FALSE(binding->texture->outdated_bits()) << "the load failed";
        EXPECT_NE(cache.d3d12_texture_binding(0).descriptor_index, UINT32_MAX);
        const TextureCache::TextureKey key = binding->key;
        auto& texture =
            const_cast<D3D12Texture&>(static_cast<const D3D12Texture&>(*binding->texture));
        std::uint32_t inside = 0, beyond = 0, wrong = 0;
        for (std::uint32_t level = 0; level < row.levels; ++level) {
          SCOPED_TRACE("level " + std::to_string(level));
          const Readback readback = ReadBack(provider, texture, level);
          ASSERT_FALSE(readback.bytes.empty());
          const std::uint32_t size = std::max(64u >> level, 1u);
          for (std::uint32_t y = 0; y < size; ++y) {
            for (std::uint32_t x = 0; x < size; ++x) {
              const std::uint32_t address = GuestBlockAddress(key, level, 0, x, y);
              // Starts as zeros, which is already the expected value for a texel beyond the end.
              std::uint8_t expected[4] = {};
              // A block that ends exactly at the end is still inside: 0x1FFFFFFC + 4 equals the
              // limit and does not exceed it.
              if (address + 4 > kGuestMemoryEnd) {
                ++beyond;
              } else {
                graphics::texture_conversion::CopySwapBlock(Endian::k8in32, expected,
                                                            guest + address, 4);
                ++inside;
              }
              if (std::memcmp(readback.Row(0, y) + 4 * x, expected, 4) && wrong++ < 4) {
                ADD_FAILURE() << "texel (" << x << ", " << y << ") differs";
              }
            }
          }
        }
        EXPECT_EQ(wrong, 0u);
        // Together with the next check this proves that the texture really crosses the end. With
        // either count at zero, one of the two branches above would have gone untested.
        EXPECT_GT(inside, 0u);
        EXPECT_GT(beyond, 0u);
        // The next load comes with new guest data; the binding is requested
        // again.
        cache.BeginFrame();
      }
      // Two loads, one warning: the message belongs to the creation of the texture, and a count of
      // 2 would mean that the reload repeated it or made the texture anew.
      EXPECT_EQ(log.Count(spdlog::level::warn, "runs past the end of guest memory"), 1);
    }
  });
}

}  // namespace
}  // namespace qel::test
