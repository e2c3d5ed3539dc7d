// Direct3D 12 loads of block-compressed and 4:2:2 guest textures on vkd3d and
// lavapipe, with the validation layer on: textures requested from guest
// memory through the fetch constants, loaded by the cache (decompressed
// where the host cannot keep the blocks), copied back level by level and
// compared with the C++ load model; and a DXT1 texture kept as BC1, sampled
// by the driver, against the cache's decompressed load of the same blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "texture_cache_test_util.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/d3d12/d3d12_util.h"
#include "qel_test/dxbc_shaders.h"
#include "../texture_load_shaders_test_util.h"

namespace qel::test {
namespace {

using graphics::TextureCache;
using graphics::d3d12::D3D12TextureCache;
using graphics::vulkan::PlTextureLoadConstants;
using graphics::vulkan::TextureLoadShaderVariant;
using graphics::vulkan::test::IsBlockDecompressor;
using graphics::xenos::DataDimension;
using graphics::xenos::Endian;
using graphics::xenos::TextureFormat;
using D3D12Texture = D3D12TextureCache::D3D12Texture;
using L = TextureCache::LoadShaderIndex;

// Each case has memory of its own: the shared memory keeps what it
// uploaded for an earlier case.
constexpr std::uint32_t kFirstBaseAddress = 0x400000;
// Case i starts at 0x400000 + i * 0x100000, with its base level in the first half and its mips
// from kMipOffset on. The base level therefore has to stay within 0x80000 bytes.
constexpr std::uint32_t kCaseBytes = 0x100000;
constexpr std::uint32_t kMipOffset = 0x80000;
// Sizes the random guest memory; the conversion test asserts at compile time that its cases fit.
constexpr std::uint32_t kCaseCount = 10;
constexpr std::uint32_t kMemoryEnd = kFirstBaseAddress + kCaseCount * kCaseBytes;

// Works for any nonzero multiple, not just powers of two: 300 to a multiple of 256 is 555 / 256 =
// 2, times 256, so 512. Zero stays zero.
std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// One level of a host texture, rows tight: host blocks (the guest's when the
// host keeps them, else texels) of unit_bytes each.
struct LevelImage {
  // Counts are in units, so a 64 x 64 level kept as 4 x 4 blocks has 16 x 16 of them, and the same
  // level decompressed has 64 x 64.
  std::uint32_t units_x = 0, units_y = 0, depth = 0, unit_bytes = 0;
  std::vector<std::uint8_t> bytes;
};

// Level `level` of the texture as the model converts it out of guest memory
// with the load shader the cache chose.
LevelImage ModelLevel(TestD3D12TextureCache& cache, const TextureCache::TextureKey& key,
                      const std::vector<std::uint8_t>& memory, std::uint32_t level) {
  const graphics::texture_util::TextureGuestLayout layout = key.GetGuestLayout();
  const L index = cache.GetLoadShaderIndex(key);
  const TextureCache::LoadShaderInfo& info = *TextureCache::GetLoadShaderInfo(index);
  const graphics::FormatInfo& format = *graphics::FormatInfo::Get(key.GetFormat());
  const std::uint32_t bw = format.block_width, bh = format.block_height;
  const std::uint32_t bpb = format.bits_per_block() / 8;
  const bool decompress =
      cache.IsDecompressionNeeded(key.GetFormat(), key.GetWidth(), key.GetHeight());
  // A compressed host format is not enough: the cache may still decompress a particular size, and
  // the output is then in texels.
  const bool kept_blocks =
      D3D12TextureCache::GetHostFormat(key.GetFormat()).block_compressed && !decompress;
  // Block decompressors write one output row per texel row, the other shaders one per block row.
  // This decides the row count and the meaning of bytes_per_host_block below.
  const bool texel_rows = IsBlockDecompressor(index);
  const bool is_3d = key.GetDimension() == DataDimension::k3D;
  const std::uint32_t width = key.GetWidth(), height = key.GetHeight();
  // For other dimensions the field is an array size, which mips do not halve.
  const std::uint32_t depth = is_3d ? key.GetDepthOrArraySize() : 1;
  const std::uint32_t packed = layout.packed_level;
  // Levels from the packed one up share the storage of that level, so they read its record and are
  // cut out of the result at the end.
  const std::uint32_t stored = std::min(level, packed);
  const auto& record = level == 0 ? layout.base : layout.mips[stored];
  PlTextureLoadConstants c = {};
  c.info =
      (key.tiled ? 1u : 0u) | (is_3d ? 2u : 0u) | (key.endianness << 2) | (1u << 4) | (1u << 7);
  // Absolute guest addresses, as `memory` is a copy of guest memory that starts at address 0. The
  // mip offsets count from the mip address, not from the base.
  c.guest_offset =
      level == 0 ? key.GetBaseAddress() : key.GetMipAddress() + layout.mip_offsets[stored];
  // The shader takes the pitch in blocks for tiled textures and in bytes for linear ones.
  c.guest_pitch_aligned = key.tiled ? record.row_pitch_bytes / bpb : record.row_pitch_bytes;
  c.guest_z_stride_block_rows_aligned = record.slice_stride_rows;
  // The stored level's texel extent, and where the level lies in it.
  std::uint32_t w, h, d, x0 = 0, y0 = 0, z0 = 0;
  if (stored == packed) {
    // The whole stored level is converted, not just the part wanted, since the packed levels lie
    // side by side in it.
    w = record.extent_x_blocks * bw;
    h = record.extent_y_blocks * bh;
    d = record.extent_z;
    if (level >= packed) {
      // The offsets come back in blocks and slices; they are turned into host units further down.
      graphics::texture_util::GetPackedMipOffset(width, height, depth, key.GetFormat(), level, &x0,
                                                 &y0, &z0);
    }
  } else {
    // Each level halves the size, rounding down but never below 1: a width of 62 at level 5 is 62
    // >> 5 = 1.
    w = std::max(width >> level, 1u);
    h = std::max(height >> level, 1u);
    d = std::max(depth >> level, 1u);
  }
  // A partly covered block is still stored whole: 6 texels of 4 x 4 blocks take (6 + 3) / 4 = 2.
  c.size_blocks[0] = (w + bw - 1) / bw;
  c.size_blocks[1] = (h + bh - 1) / bh;
  c.size_blocks[2] = d;
  c.height_texels = h;
  // A shader thread converts a run of blocks and writes all of its output, so a row has to hold a
  // whole number of such runs before it is aligned to the 256 bytes that Direct3D 12 requires of a
  // copy's row pitch.
  const std::uint32_t blocks = 1u << info.guest_x_blocks_per_thread_log2;
  // For decompressors bytes_per_host_block is the size of a texel, hence the factor of the block
  // width.
  const std::uint32_t thread_row_bytes =
      blocks * (texel_rows ? bw * info.bytes_per_host_block : info.bytes_per_host_block);
  c.host_pitch = RoundUp((c.size_blocks[0] + blocks - 1) / blocks * thread_row_bytes, 256);
  const std::uint32_t rows = texel_rows ? h : c.size_blocks[1];
  std::vector<std::uint8_t> out(std::size_t(c.host_pitch) * rows * d);
  // Runs the model of the shader that the cache chose. A wrong choice would be repeated here,
  // which is why the test compares the shader index separately.
  EXPECT_TRUE(graphics::vulkan::test::ModelTextureLoad(index, TextureLoadShaderVariant::kUnscaled,
                                                       c, memory, out));
  // Host units: guest blocks when kept, texels otherwise (4:2:2 expanded to
  // 4 bytes a texel).
  const std::uint32_t unit_w = kept_blocks ? bw : 1;
  LevelImage image;
  // The shader's host block is a guest block when kept and a texel when decompressed. For 4:2:2 it
  // is a pair of texels, so it is divided by the block width.
  image.unit_bytes = kept_blocks  ? info.bytes_per_host_block
                     : texel_rows ? info.bytes_per_host_block
                                  : info.bytes_per_host_block / bw;
  // The size of the wanted level itself; w and h above may be those of the whole packed level.
  const std::uint32_t level_w = std::max(width >> level, 1u),
                      level_h = std::max(height >> level, 1u);
  const std::uint32_t unit_h = kept_blocks ? bh : 1;
  image.units_x = (level_w + unit_w - 1) / unit_w;
  image.units_y = (level_h + unit_h - 1) / unit_h;
  image.depth = std::max(depth >> level, 1u);
  // The level's first unit in the model's output.
  const std::uint32_t ux0 = x0 * bw / unit_w, uy0 = y0 * bh / unit_h;
  image.bytes.resize(std::size_t(image.units_x) * image.units_y * image.depth * image.unit_bytes);
  const std::uint32_t slice_rows = texel_rows ? h : c.size_blocks[1];
  // Cuts the level out of the model's output: rows there are host_pitch apart and start at the
  // packed offset, while the image keeps them tight, without padding.
  for (std::uint32_t z = 0; z < image.depth; ++z) {
    for (std::uint32_t y = 0; y < image.units_y; ++y) {
      std::memcpy(
          &image.bytes[((std::size_t(z) * image.units_y + y) * image.units_x) * image.unit_bytes],
          &out[(std::size_t(z + z0) * slice_rows + y + uy0) * c.host_pitch +
               std::size_t(ux0) * image.unit_bytes],
          std::size_t(image.units_x) * image.unit_bytes);
    }
  }
  return image;
}

// Copies subresource `level` of the texture into a readback buffer:
// `footprint` and `rows` say how it is laid out.
struct Readback {
  // The level's data starts at footprint.Offset in `bytes`, with rows footprint.Footprint.RowPitch
  // apart. `rows` counts block rows for a compressed format.
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint = {};
  UINT rows = 0;
  std::vector<std::uint8_t> bytes;
};

// Uses a command list of its own, outside the cache's submissions, so the load must have completed
// before this is called. On failure a test failure is added and `bytes` stays empty, which callers
// check.
Readback ReadLevel(const ui::d3d12::D3D12Provider& provider, D3D12Texture& texture,
                   std::uint32_t level) {
  ID3D12Device* device = provider.GetDevice();
  Readback result;
  const D3D12_RESOURCE_DESC desc = texture.resource()->GetDesc();
  UINT64 row_bytes = 0, total = 0;
  // Gives the layout that the copy needs, with the row pitch padded to 256 bytes: a 6-texel RGBA8
  // row has 24 bytes of data but takes 256. `total` is the size of the buffer to make.
  device->GetCopyableFootprints(&desc, level, 1, 0, &result.footprint, &result.rows, &row_bytes,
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
  if (device->CreateCommittedResource(
          &heap_properties, D3D12_HEAP_FLAG_NONE, &buffer_desc, D3D12_RESOURCE_STATE_COPY_DEST,
          nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&readback)) != S_OK) {
    ADD_FAILURE() << "no readback buffer";
    return result;
  }
  // The cache tracks this state itself and does not see the barriers recorded here, so the texture
  // has to be back in it when the list ends.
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
    destination.PlacedFootprint = result.footprint;
    D3D12_TEXTURE_COPY_LOCATION source = {};
    source.pResource = texture.resource();
    source.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    source.SubresourceIndex = level;
    list->CopyTextureRegion(&destination, 0, 0, 0, &source, nullptr);
    // Swapping the two states turns the barrier into its own reverse.
    std::swap(barrier.Transition.StateBefore, barrier.Transition.StateAfter);
    list->ResourceBarrier(1, &barrier);
  });
  void* mapping = nullptr;
  // Mapping right away relies on RunD3D12Commands having waited for the copy.
  if (readback->Map(0, nullptr, &mapping) == S_OK) {
    const auto* bytes = static_cast<const std::uint8_t*>(mapping);
    // Copied out because the pointer is not valid after Unmap and the buffer is released below.
    result.bytes.assign(bytes, bytes + total);
    readback->Unmap(0, nullptr);
  } else {
    ADD_FAILURE() << "the readback buffer does not map";
  }
  readback->Release();
  return result;
}

// `levels` counts the base level, so 1 means no mips and the highest level index is levels - 1.
struct Case {
  const char* name;
  TextureFormat format;
  std::uint32_t width, height;
  std::uint32_t levels;
  Endian endian;
  // The load the cache must choose.
  L load_shader;
};

// MakeCache() builds the backend on the provider of the base fixture, and Request() then loads one
// texture at a time through fetch constant 0. Both tests that load call Request() on the backend's
// GPU thread.
class D3D12TextureCacheLoadDecompressVkd3dTest : public D3D12Test {
 protected:
  void TearDown() override {
    // MakeCache() moved the provider into the backend. It is taken back before the backend goes,
    // so that the base class finds it in its place.
    if (backend_) provider_ = backend_->Shutdown();
    backend_.reset();
    D3D12Test::TearDown();
  }

  // The backend with a cache that really loads, and random guest memory
  // (copied into `memory_`).
  TestD3D12TextureCache* MakeCache() {
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    if (!backend_->ok()) return nullptr;
    // Does not own the cache: the processor does after ReplaceTextureCache, so the pointer is good
    // for as long as the backend. It stays null if the cache could not be made.
    TestD3D12TextureCache* cache = nullptr;
    backend_->OnGpuThread([&] {
      D3D12BackendCommandProcessor& processor = backend_->processor();
      std::unique_ptr<TestD3D12TextureCache> made =
          TestD3D12TextureCache::Make(processor, 1, 1, false);
      if (!made) return;
      cache = made.get();
      // Set before the cache is handed over, so that no request can come before it.
      cache->real_loads = true;
      processor.ReplaceTextureCache(std::move(made));
      // The seed is fixed and the generator is defined by the C++ standard, so each run loads the
      // same bytes and a failure can be repeated.
      std::mt19937 random(130);
      std::uint8_t* guest = processor.guest_memory().TranslatePhysical(0);
      // Guest memory is filled before the first request, because what has been uploaded to the
      // shared memory is kept; a later write here could go unnoticed by a load.
      for (std::uint32_t a = kFirstBaseAddress; a < kMemoryEnd; ++a) {
        guest[a] = std::uint8_t(random());
      }
      // Starts at address 0 and not at the first case, so that the model can index it with plain
      // guest addresses.
      memory_.assign(guest, guest + kMemoryEnd);
    });
    return cache;
  }

  // Requests the texture of `fetch` at fetch constant 0 and waits for its
  // load; null after a test failure.
  D3D12Texture* Request(TestD3D12TextureCache& cache, const TextureFetchBuilder& fetch) {
    // Makes a whole submission for one texture. The texture returned belongs to the cache.
    D3D12BackendCommandProcessor& processor = backend_->processor();
    if (!processor.BeginSubmission(true)) {
      ADD_FAILURE() << "no submission";
      return nullptr;
    }
    WriteFetchConstant(processor, 0, fetch);
    cache.RequestTextures(1);
    processor.SubmitBarriers();
    if (!processor.EndSubmission(false)) {
      ADD_FAILURE() << "the submission failed";
      return nullptr;
    }
    // Waits for the submission just ended. ReadLevel() and SampleTexels() use command lists of
    // their own and would otherwise race with the load.
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    const TextureCache::Binding* binding = cache.GetValidTextureBinding(0);
    if (!binding || !binding->texture) {
      ADD_FAILURE() << "no texture";
      return nullptr;
    }
    // Bits that are still set mean that some of the data was requested but not loaded, and the
    // contents would be compared for nothing.
    if (binding->texture->outdated_bits()) {
      ADD_FAILURE() << "the load failed";
      return nullptr;
    }
    return const_cast<D3D12Texture*>(static_cast<const D3D12Texture*>(binding->texture));
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  // Guest memory from address 0 to kMemoryEnd as the textures were loaded from it; an index is a
  // guest physical address.
  std::vector<std::uint8_t> memory_;
};

// The driver makes a pipeline of every kind with an unscaled shader (the
// validation layer silent), the block-decoding and 4:2:2 kinds among them,
// and those have no scaled pipeline.
TEST_F(D3D12TextureCacheLoadDecompressVkd3dTest, PipelinesOfTheDecodingKindsAreMade) {
  const L decoding[] = {L::kLoadGBGR8ToGRGB8,       L::kLoadGBGR8ToRGB8, L::kLoadBGRG8ToRGBG8,
                        L::kLoadBGRG8ToRGB8,        L::kLoadDXT1ToRGBA8, L::kLoadDXT3ToRGBA8,
                        L::kLoadDXT5ToRGBA8,        L::kLoadDXNToRG8,    L::kLoadDXT3A,
                        L::kLoadDXT3AAs1111ToBGRA4, L::kLoadDXT5AToR8,   L::kLoadCTX1};
  TestD3D12TextureCache* cache = MakeCache();
  ASSERT_NE(cache, nullptr);
  std::uint32_t unscaled = 0;
  // Counts over all the load shaders, so that a kind missing from the list below is noticed as
  // well.
  for (std::uint32_t i = 0; i < TextureCache::kLoadShaderCount; ++i) {
    unscaled += cache->IsLoadPipelineCreated(L(i), false) ? 1 : 0;
  }
  // The number of kinds with an unscaled shader; it has to change together with the set of load
  // shaders.
  EXPECT_EQ(unscaled, 27u);
  for (const L index : decoding) {
    SCOPED_TRACE("load shader " + std::to_string(std::uint32_t(index)));
    EXPECT_TRUE(cache->IsLoadPipelineCreated(index, false));
    EXPECT_FALSE(cache->IsLoadPipelineCreated(index, true));
  }
}

TEST_F(D3D12TextureCacheLoadDecompressVkd3dTest, LoadedTexturesReadBackAsTheModelConverts) {
  // The sizes pick the path: 64 x 64 DXT4_5 is made of whole blocks and stays compressed, while 62
  // x 38 is not and gets decompressed. Level counts run as far as the larger side allows where
  // mips matter most: 64 halves to 1 in 7 levels, 62 in 6.
  const Case cases[] = {
      {"6x6 DXT1 decompressed", TextureFormat::k_DXT1, 6, 6, 1, Endian::k8in16,
       L::kLoadDXT1ToRGBA8},
      {"64x64 DXT4_5 with mips", TextureFormat::k_DXT4_5, 64, 64, 7, Endian::k8in16,
       L::kLoad128bpb},
      {"62x38 DXT4_5 with mips, decompressed", TextureFormat::k_DXT4_5, 62, 38, 6, Endian::k8in32,
       L::kLoadDXT5ToRGBA8},
      {"18x10 DXN decompressed", TextureFormat::k_DXN, 18, 10, 1, Endian::k16in32,
       L::kLoadDXNToRG8},
      {"22x14 CTX1 with mips", TextureFormat::k_CTX1, 22, 14, 3, Endian::k8in16, L::kLoadCTX1},
      {"13x9 DXT3A", TextureFormat::k_DXT3A, 13, 9, 1, Endian::k8in32, L::kLoadDXT3A},
      {"9x5 Cr_Y1_Cb_Y0 expanded", TextureFormat::k_Cr_Y1_Cb_Y0_REP, 9, 5, 1, Endian::k8in32,
       L::kLoadGBGR8ToRGB8},
      {"7x3 Y1_Cr_Y0_Cb expanded", TextureFormat::k_Y1_Cr_Y0_Cb_REP, 7, 3, 1, Endian::k8in16,
       L::kLoadBGRG8ToRGB8},
      {"10x6 DXT2_3 decompressed", TextureFormat::k_DXT2_3, 10, 6, 1, Endian::k8in16,
       L::kLoadDXT3ToRGBA8},
      {"14x7 DXT5A decompressed", TextureFormat::k_DXT5A, 14, 7, 1, Endian::k16in32,
       L::kLoadDXT5AToR8},
  };
  // vkd3d 1.2 on lavapipe makes no B4G4R4A4, G8R8_G8B8 or R8G8_B8G8
  // textures: the kinds that store them run only on buffers here.
  static_assert(std::size(cases) <= kCaseCount);
  TestD3D12TextureCache* cache = MakeCache();
  ASSERT_NE(cache, nullptr);
  backend_->OnGpuThread([&] {
    const ui::d3d12::D3D12Provider& provider = *backend_->processor().GetD3D12Provider();
    std::uint32_t base_address = kFirstBaseAddress;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TextureFetchBuilder fetch;
      // The pitch is in units of 32 texels, rounded up: 62 gives (62 + 31) / 32 = 2, and 6 gives
      // 1.
      fetch.Format(c.format).Pitch((c.width + 31) / 32).Tiled(true).Endianness(c.endian);
      fetch.Size2D(c.width, c.height);
      // MipLevels takes the highest index, hence the minus one. Small mips are packed whenever
      // there are mips, which takes ModelLevel() through its packed branch.
      fetch.BaseAddress(base_address).MipLevels(0, c.levels - 1).PackedMips(c.levels > 1);
      if (c.levels > 1) fetch.MipAddress(base_address + kMipOffset);
      base_address += kCaseBytes;
      D3D12Texture* texture = Request(*cache, fetch);
      ASSERT_NE(texture, nullptr);
      const TextureCache::TextureKey key = texture->key();
      // The model converts with whatever shader the cache picks, so a wrong pick could still
      // compare equal; the expected one is fixed here.
      ASSERT_EQ(cache->GetLoadShaderIndex(key), c.load_shader);
      ASSERT_EQ(key.mip_max_level, c.levels - 1);
      for (std::uint32_t level = 0; level < c.levels; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const LevelImage expected = ModelLevel(*cache, key, memory_, level);
        const Readback got = ReadLevel(provider, *texture, level);
        ASSERT_FALSE(got.bytes.empty());
        // Just the data of a row is compared, since the padding up to the row pitch is not written
        // by the load.
        const std::size_t row = std::size_t(expected.units_x) * expected.unit_bytes;
        // Both sides must count the same units, block rows or texel rows, or the addresses below
        // would not match.
        ASSERT_EQ(got.rows, expected.units_y);
        std::uint32_t wrong = 0;
        for (std::uint32_t z = 0; z < expected.depth; ++z) {
          for (std::uint32_t y = 0; y < expected.units_y; ++y) {
            // The driver's rows are RowPitch apart and its slices follow each other after got.rows
            // rows; the model's rows are tight.
            const std::uint8_t* have =
                got.bytes.data() + got.footprint.Offset +
                (std::size_t(z) * got.rows + y) * got.footprint.Footprint.RowPitch;
            const std::uint8_t* want =
                &expected.bytes[(std::size_t(z) * expected.units_y + y) * row];
            // Every differing row is counted, but the first four alone are described, so a broken
            // conversion does not flood the log.
            if (std::memcmp(have, want, row) && wrong++ < 4) {
              ADD_FAILURE() << "row " << y << " of slice " << z << " differs";
            }
          }
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  });
}

// A compute shader that fetches texel (x, y) of level 0 of the 2D texture
// t0 for each thread of an 8 x 8 group and stores it, rounded to RGBA8, as
// element y * 8 + x of the R32_UINT buffer u0.
std::vector<std::uint32_t> FetchTexelsShader() {
  namespace dxbc = graphics::dxbc;
  using dxbc::Dest;
  using dxbc::Src;
  // r0 holds the texel address and later the buffer index, r1 the colour and later its packed
  // form.
  DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclResource(dxbc::ResourceDimension::kTexture2D,
                  dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat),
                  Src::Range(dxbc::OperandType::kResource, 0, 0, 0));
  a.OpDclUnorderedAccessViewTyped(dxbc::ResourceDimension::kBuffer, 0,
                                  dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kUInt),
                                  Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VThreadID(0b0011));
  a.OpDclTemps(2);
  a.OpDclThreadGroup(8, 8, 1);
  a.OpMov(Dest::R(0, 0b0011), Src::VThreadID(dxbc::MakeSwizzle(0, 1, 0, 1)));
  // The load takes the mip level from the address's last component, so the upper half of r0 must
  // be zero and not left undefined.
  a.OpMov(Dest::R(0, 0b1100), Src::LU(0));
  a.OpLd(Dest::R(1), Src::R(0), 0b1111, Src::T(0, 0));
  // The conversion to integer below truncates, so adding 0.5 first rounds to nearest: 0.5 * 255 +
  // 0.5 = 128, and 1.0 gives 255.5, so 255.
  a.OpMAd(Dest::R(1), Src::R(1), Src::LF(255.0f), Src::LF(0.5f));
  a.OpFToU(Dest::R(1), Src::R(1));
  // Each insert puts 8 bits at the given offset over what x already holds: green at 8, then blue
  // at 16 and alpha at 24. Red stays in the low byte, which gives 0xAABBGGRR.
  a.OpBFI(Dest::R(1, 0b0001), Src::LU(8), Src::LU(8), Src::R(1, dxbc::kSwizzleYYYY),
          Src::R(1, dxbc::kSwizzleXXXX));
  a.OpBFI(Dest::R(1, 0b0001), Src::LU(8), Src::LU(16), Src::R(1, dxbc::kSwizzleZZZZ),
          Src::R(1, dxbc::kSwizzleXXXX));
  a.OpBFI(Dest::R(1, 0b0001), Src::LU(8), Src::LU(24), Src::R(1, dxbc::kSwizzleWWWW),
          Src::R(1, dxbc::kSwizzleXXXX));
  // Overwrites r0.x, which is fine once the texel has been loaded: texel (3, 2) goes to element 2
  // * 8 + 3 = 19.
  a.OpIMAd(Dest::R(0, 0b0001), Src::R(0, dxbc::kSwizzleYYYY), Src::LU(8),
           Src::R(0, dxbc::kSwizzleXXXX));
  a.OpStoreUAVTyped(Dest::U(0, 0), Src::R(0, dxbc::kSwizzleXXXX), 1, Src::R(1, dxbc::kSwizzleXXXX));
  a.OpRet();
  return BuildDxbcContainer(parts);
}

// The 8 x 8 texels of level 0 as the driver fetches them, RGBA8 each.
std::vector<std::uint32_t> SampleTexels(const ui::d3d12::D3D12Provider& provider,
                                        D3D12Texture& texture) {
  // Creation results are not checked one by one: whatever fails stays null, and one test further
  // down covers them all. An empty result therefore means failure.
  ID3D12Device* device = provider.GetDevice();
  std::vector<std::uint32_t> texels;
  // Two tables of one descriptor each, register 0 in both, matching t0 and u0 in the shader. The
  // arrays must outlive the call that creates the root signature, as the description points into
  // them.
  const D3D12_DESCRIPTOR_RANGE ranges[] = {
      ui::d3d12::util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0),
      ui::d3d12::util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0)};
  const D3D12_ROOT_PARAMETER parameters[] = {
      ui::d3d12::util::RootTable(&ranges[0], D3D12_SHADER_VISIBILITY_ALL),
      ui::d3d12::util::RootTable(&ranges[1], D3D12_SHADER_VISIBILITY_ALL)};
  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = 2;
  root_desc.pParameters = parameters;
  ID3D12RootSignature* root_signature = ui::d3d12::util::CreateRootSignature(provider, root_desc);
  const std::vector<std::uint32_t> shader = FetchTexelsShader();
  ID3D12PipelineState* pipeline =
      root_signature ? ui::d3d12::util::CreateComputePipeline(device, shader.data(),
                                                              shader.size() * 4, root_signature)
                     : nullptr;
  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  // Slot 0 is the texture's view and slot 1 the buffer's; the GPU handles below follow the same
  // order.
  heap_desc.NumDescriptors = 2;
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
  ID3D12DescriptorHeap* heap = nullptr;
  device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap),
                               reinterpret_cast<void**>(&heap));
  constexpr std::uint32_t kBytes = 8 * 8 * 4;
  auto buffer = [&](D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state, D3D12_RESOURCE_FLAGS flags) {
    D3D12_HEAP_PROPERTIES heap_properties = {};
    heap_properties.Type = type;
    D3D12_RESOURCE_DESC desc = {};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = kBytes;
    desc.Height = 1;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    desc.Flags = flags;
    ID3D12Resource* resource = nullptr;
    device->CreateCommittedResource(&heap_properties, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                    __uuidof(ID3D12Resource), reinterpret_cast<void**>(&resource));
    return resource;
  };
  // Buffers in a readback heap cannot be written by a shader, so the results go to this one first
  // and are copied from there.
  ID3D12Resource* target = buffer(D3D12_HEAP_TYPE_DEFAULT, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                  D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
  ID3D12Resource* readback =
      buffer(D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_FLAG_NONE);
  if (pipeline && heap && target && readback) {
    const std::uint32_t increment = provider.GetViewDescriptorSize();
    D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
    // The view keeps the texture's own format, so for BC1 it is the driver that decodes the
    // blocks.
    srv.Format = texture.resource()->GetDesc().Format;
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srv.Texture2D.MipLevels = 1;
    D3D12_CPU_DESCRIPTOR_HANDLE cpu = heap->GetCPUDescriptorHandleForHeapStart();
    device->CreateShaderResourceView(texture.resource(), &srv, cpu);
    cpu.ptr += increment;
    // 64 elements of 4 bytes, one per texel, which fill the 256 bytes exactly.
    ui::d3d12::util::CreateBufferTypedUAV(device, cpu, target, DXGI_FORMAT_R32_UINT, 64);
    const D3D12_GPU_DESCRIPTOR_HANDLE gpu = heap->GetGPUDescriptorHandleForHeapStart();
    const D3D12_RESOURCE_STATES state = texture.resource_state();
    RunD3D12Commands(provider, [&](ID3D12GraphicsCommandList* list) {
      D3D12_RESOURCE_BARRIER barriers[2] = {};
      barriers[0].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barriers[0].Transition.pResource = texture.resource();
      barriers[0].Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      barriers[0].Transition.StateBefore = state;
      // A compute shader reads the texture, which calls for the non-pixel variant of the state.
      barriers[0].Transition.StateAfter = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
      list->ResourceBarrier(1, &barriers[0]);
      ID3D12DescriptorHeap* heaps[] = {heap};
      // The heap has to be set before the root tables that point into it.
      list->SetDescriptorHeaps(1, heaps);
      list->SetComputeRootSignature(root_signature);
      list->SetPipelineState(pipeline);
      list->SetComputeRootDescriptorTable(0, gpu);
      D3D12_GPU_DESCRIPTOR_HANDLE uav = gpu;
      uav.ptr += increment;
      list->SetComputeRootDescriptorTable(1, uav);
      list->Dispatch(1, 1, 1);
      // Back to the state that the cache believes the texture to be in, as ReadLevel() does.
      std::swap(barriers[0].Transition.StateBefore, barriers[0].Transition.StateAfter);
      barriers[1].Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
      barriers[1].Transition.pResource = target;
      barriers[1].Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
      // Leaving the unordered access state also makes the shader's writes finish before the copy
      // reads them.
      barriers[1].Transition.StateBefore = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
      barriers[1].Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
      list->ResourceBarrier(2, barriers);
      list->CopyBufferRegion(readback, 0, target, 0, kBytes);
    });
    void* mapping = nullptr;
    if (readback->Map(0, nullptr, &mapping) == S_OK) {
      // Sized once the data is there, so that the caller's check for 64 texels catches a failed
      // map as well.
      texels.resize(64);
      std::memcpy(texels.data(), mapping, kBytes);
      readback->Unmap(0, nullptr);
    }
  } else {
    ADD_FAILURE() << "the fetch pipeline or its resources could not be made";
  }
  // Null entries are skipped, so the same loop cleans up after a partial failure. The GPU must be
  // done with the objects by now.
  for (IUnknown* object :
       std::initializer_list<IUnknown*>{readback, target, heap, pipeline, root_signature}) {
    if (object) object->Release();
  }
  return texels;
}

// The same guest blocks as an 8 x 8 texture the host keeps as BC1 and as a
// 7 x 7 one the cache decompresses (a tiled layout of one pitch puts every
// block at the same place): the driver's BC1 decoding and the decompressed
// load agree within one step per channel.
TEST_F(D3D12TextureCacheLoadDecompressVkd3dTest, KeptBC1SamplesAsItsDecompressedLoad) {
  TestD3D12TextureCache* cache = MakeCache();
  ASSERT_NE(cache, nullptr);
  backend_->OnGpuThread([&] {
    const ui::d3d12::D3D12Provider& provider = *backend_->processor().GetD3D12Provider();
    // Only the size differs between the two textures. Both 8 and 7 texels round up to two blocks,
    // so they read the same four blocks from the same address.
    auto fetch = [](std::uint32_t size) {
      TextureFetchBuilder builder;
      builder.Format(TextureFormat::k_DXT1).Pitch(1).Tiled(true).Endianness(Endian::k8in16);
      builder.Size2D(size, size).BaseAddress(kFirstBaseAddress).MipLevels(0, 0);
      return builder;
    };
    D3D12Texture* kept = Request(*cache, fetch(8));
    ASSERT_NE(kept, nullptr);
    // The 64-bit copy shader and a BC1 resource together show that the blocks were kept; otherwise
    // the test would compare two decompressed loads.
    ASSERT_EQ(cache->GetLoadShaderIndex(kept->key()), L::kLoad64bpb);
    ASSERT_EQ(kept->resource()->GetDesc().Format, DXGI_FORMAT_BC1_UNORM);
    // Sampled before the second request, which reuses fetch constant 0 for the other size.
    const std::vector<std::uint32_t> sampled = SampleTexels(provider, *kept);
    ASSERT_EQ(sampled.size(), 64u);

    D3D12Texture* decompressed = Request(*cache, fetch(7));
    ASSERT_NE(decompressed, nullptr);
    // A device may accept BC1 textures whose size is not a multiple of 4; the cache then has no
    // reason to decompress, and there is nothing to compare.
    if (cache->GetLoadShaderIndex(decompressed->key()) != L::kLoadDXT1ToRGBA8) {
      GTEST_SKIP() << "the device keeps 7 x 7 BC1 textures: nothing decompresses them";
    }
    const Readback loaded = ReadLevel(provider, *decompressed, 0);
    ASSERT_FALSE(loaded.bytes.empty());
    // Some texels of each kind of block: the random blocks must not all be
    // one colour.
    std::uint32_t wrong = 0, distinct = 0;
    // The last row and column of the sampled texture have no counterpart in the 7 x 7 one. The
    // sampled array still has 8 texels to a row.
    for (std::uint32_t y = 0; y < 7; ++y) {
      for (std::uint32_t x = 0; x < 7; ++x) {
        const std::uint8_t* ours = loaded.bytes.data() + loaded.footprint.Offset +
                                   y * loaded.footprint.Footprint.RowPitch + x * 4;
        const std::uint32_t theirs = sampled[y * 8 + x];
        // Counts the texels that differ from the first. Blocks of a single colour would let a
        // broken decoder agree by chance, so more than 8 of the 49 must differ.
        if (theirs != sampled[0]) ++distinct;
        for (std::uint32_t ch = 0; ch < 4; ++ch) {
          // Byte ch in memory is bits 8 * ch and up of the packed value, so red is compared with
          // red. The signed type keeps a negative difference from wrapping.
          const int difference = int(ours[ch]) - int((theirs >> (8 * ch)) & 0xFF);
          // One step is allowed because decoders may round BC1's interpolated colours differently.
          // The first six mismatches are printed, and all are counted.
          if ((difference > 1 || difference < -1) && wrong++ < 6) {
            ADD_FAILURE() << "texel (" << x << ", " << y << ") channel " << ch << ": "
                          << int(ours[ch]) << ", the driver " << ((theirs >> (8 * ch)) & 0xFF);
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(distinct, 8u);
  });
}

}  // namespace
}  // namespace qel::test
