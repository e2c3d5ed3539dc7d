// The Direct3D 12 texture loads over the recording fake device: the load
// pipelines made at initialisation, and the dispatches, root constants,
// footprints and copies a load records, with its failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "texture_cache_test_util.h"
#include "qel/graphics/texture_util.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::TextureCache;
using graphics::d3d12::D3D12CommandProcessor;
using graphics::d3d12::D3D12TextureCache;
using graphics::d3d12::DeferredCommandList;
using graphics::xenos::DataDimension;
using graphics::xenos::TextureFormat;
using Command = DeferredCommandList::Command;

// Both addresses are multiples of 4096, because Key stores them as page numbers: 0x100000 >> 12 is
// 0x100. They differ so that constant 1 of a dispatch tells a base load from a mip load.
constexpr std::uint32_t kBaseAddress = 0x100000;
constexpr std::uint32_t kMipAddress = 0x200000;

// One compute dispatch with its thread group counts and a snapshot of the root constants in force
// at that moment, so later changes to the constants do not alter it.
struct Dispatch {
  std::uint32_t x, y, z;
  // The ten constants as set before it.
  std::uint32_t constants[10];
};

// One buffer-to-texture copy: the destination subresource and the layout of its source in the
// scratch buffer. The box has a meaning only when has_box is set.
struct Copy {
  std::uint32_t subresource;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT footprint;
  bool has_box;
  D3D12_BOX box;
};

// Dispatches and copies are kept apart, each in recording order, so their order relative to each
// other is lost. The tables are not kept per dispatch: after several loads they show the last
// binding only.
struct Recorded {
  std::vector<Dispatch> dispatches;
  std::vector<Copy> copies;
  // Root parameter -> last descriptor table bound.
  std::uint64_t tables[3] = {};
};

// Replays the list from its start, as a command processor would: constants and tables are state
// that carries over, and a dispatch captures the constants as they then stand. The result covers
// everything in the list, so a test that loads more than once compares counts taken before and
// after.
Recorded Decode(const DeferredCommandList& list) {
  Recorded recorded;
  // Slots that the list has not set read as zero. There are two more slots than a Dispatch keeps.
  std::uint32_t constants[12] = {};
  for (const DeferredCommand& command : DecodeDeferredCommands(list.stream()).commands) {
    switch (Command(command.id)) {
      case Command::kSetComputeRoot32BitConstants: {
        const auto a = command.At<DeferredCommandList::Root32BitConstantsArguments>(0);
        // A write may cover part of the range, so the offset is applied to each value. Values past
        // slot 11 are dropped: offset 10 with a count of 4 fills slots 10 and 11 only.
        for (std::uint32_t i = 0; i < a.count && a.destination_offset + i < 12; ++i) {
          constants[a.destination_offset + i] = command.At<std::uint32_t>(
              sizeof(DeferredCommandList::Root32BitConstantsArguments) + 4 * i);
        }
        break;
      }
      case Command::kSetComputeRootDescriptorTable: {
        const auto a = command.At<DeferredCommandList::RootAddressArguments>(0);
        // Parameters from 3 up have no slot in the array and are ignored.
        if (a.parameter < 3) recorded.tables[a.parameter] = a.address;
        break;
      }
      case Command::kDispatch: {
        const auto a = command.At<DeferredCommandList::DispatchArguments>(0);
        Dispatch d = {a.groups_x, a.groups_y, a.groups_z, {}};
        // The size is that of the ten-element destination, so 40 bytes are copied and slots 10 and
        // 11 are left out.
        std::memcpy(d.constants, constants, sizeof(d.constants));
        recorded.dispatches.push_back(d);
        break;
      }
      case Command::kCopyTextureRegion: {
        const auto a = command.At<DeferredCommandList::CopyTextureRegionArguments>(0);
        // The destination is read as a subresource index and the source as a placed footprint
        // without a look at the type fields. This fits copies from a buffer to a texture; for
        // another direction the other union members would apply.
        recorded.copies.push_back(
            {a.destination.SubresourceIndex, a.source.PlacedFootprint, a.has_box != 0, a.box});
        break;
      }
      default:
        break;
    }
  }
  return recorded;
}

// Key and Load serve the tests that need one plain load. Tests that must act between opening the
// submission and loading call CreateTexture and RunLoad themselves inside Gpu.
class D3D12TextureCacheLoadTest : public D3D12TextureCacheTest {
 protected:
  // Builds a tiled key at the fixed addresses. Sizes, depth and level count are stored minus one,
  // so none of them may be zero. For a cube the depth is the number of faces, 6.
  static TextureCache::TextureKey Key(TextureFormat format, std::uint32_t width,
                                      std::uint32_t height, DataDimension dimension,
                                      std::uint32_t depth = 1, std::uint32_t levels = 1,
                                      bool packed_mips = false) {
    TextureCache::TextureKey key;
    key.base_page = kBaseAddress >> 12;
    // A single-level texture has no mip data, so its mip page stays zero.
    key.mip_page = levels > 1 ? kMipAddress >> 12 : 0;
    key.dimension = std::uint32_t(dimension);
    key.width_minus_1 = width - 1;
    key.height_minus_1 = height - 1;
    key.depth_or_array_size_minus_1 = depth - 1;
    key.mip_max_level = levels - 1;
    // The pitch counts units of 32 texels, rounded up: a width of 100 gives 131 / 32 = 4, which is
    // 128 texels.
    key.pitch = (width + 31) / 32;
    key.tiled = 1;
    key.packed_mips = packed_mips ? 1 : 0;
    key.format = std::uint32_t(format);
    // This value reappears in bits 2 and up of constant 0, where the 100 x 50 test expects it.
    key.endianness = 2;
    key.is_valid = 1;
    return key;
  }

  // Loads a texture of `key` in an open submission; the records of the
  // load in `recorded`.
  bool Load(const TextureCache::TextureKey& key, bool load_base, bool load_mips, Recorded& recorded,
            bool open_submission = true) {
    // An ASSERT inside the lambda leaves only the lambda, so a failed setup step shows here as
    // false, besides the failure it reports. A test that expects false still fails in that case.
    bool loaded = false;
    // The lambda writes its results through references to locals, so Load depends on Gpu having
    // run it to the end before returning.
    Gpu([&] {
      if (open_submission) {
        ASSERT_TRUE(processor_->BeginSubmission(true));
      }
      std::unique_ptr<TextureCache::Texture> texture = cache().CreateTexture(key);
      ASSERT_NE(texture, nullptr);
      loaded = cache().RunLoad(*texture, load_base, load_mips);
      // Decoded whether or not the load succeeded, so that tests can check that a failed load left
      // no dispatch.
      recorded = Decode(processor_->GetDeferredCommandList());
    });
    return loaded;
  }
};

// Counts the pipelines a cache creates while it is made. At scale 1 only the 27 unscaled ones are
// expected; at 2 x 2 the 15 scaled ones come on top, 42 in all, so some shaders have no scaled
// form.
TEST_F(D3D12TextureCacheLoadTest, PipelinesExistForEveryKindWithAShader) {
  struct Row {
    const char* name;
    std::uint32_t scale;
    std::uint32_t unscaled_count;
    std::uint32_t scaled_count;
  };
  const Row rows[] = {{"unscaled", 1, 27, 0}, {"scaled 2x2", 2, 27, 15}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeD3D12DeviceCaps caps;
    caps.tiled_resources_tier = 1;
    ASSERT_TRUE(Make(caps, row.scale, row.scale));
    // A cache of its own, so that only its pipelines are counted.
    Gpu([&] {
      // The device's counter already includes what Make created, so the test works with the
      // difference.
      const std::uint32_t before = device_->uses("CreateComputePipelineState");
      std::unique_ptr<TestD3D12TextureCache> other =
          TestD3D12TextureCache::Make(*processor_, row.scale, row.scale, false);
      ASSERT_NE(other, nullptr);
      EXPECT_EQ(device_->uses("CreateComputePipelineState") - before,
                row.unscaled_count + row.scaled_count);
      // A scaled 32-bit resolve is loadable exactly when scaled pipelines
      // exist.
      TextureCache::TextureKey key = Key(TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D);
      key.scaled_resolve = 1;
      EXPECT_EQ(other->IsScaledResolveSupportedForFormat(key), row.scaled_count != 0);
    });
  }
}

// A single failed pipeline must make the whole cache creation return null and log one error that
// names the shader index rather than the creation's position.
TEST_F(D3D12TextureCacheLoadTest, APipelineThatFailsFailsTheCacheWithItsIndex) {
  struct Row {
    const char* name;
    std::uint32_t scale;
    // Which of the cache's pipeline creations fails.
    std::uint32_t failing_use;
    const char* message;
  };
  // Indices have gaps, as some have no pipeline: the tenth creation is shader 10, not 9, and the
  // 27th is shader 34, not 26. The scaled row shows the order of creation: the second one is
  // already the scaled pipeline of shader 0, right after its unscaled one.
  const Row rows[] = {
      {"the tenth unscaled", 1, 10,
       "D3D12TextureCache: Failed to create the texture loading pipeline for shader 10"},
      {"the last unscaled", 1, 27,
       "D3D12TextureCache: Failed to create the texture loading pipeline for shader 34"},
      {"the first scaled", 2, 2,
       "D3D12TextureCache: Failed to create the resolution-scaled texture loading pipeline for "
       "shader 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeD3D12DeviceCaps caps;
    caps.tiled_resources_tier = 1;
    ASSERT_TRUE(Make(caps, row.scale, row.scale));
    Gpu([&] {
      // The call to fail is given by its number over the device's whole life, so the current count
      // is added: with 27 calls made, the tenth of the new cache is call 37.
      device_->FailCall("CreateComputePipelineState",
                        device_->uses("CreateComputePipelineState") + row.failing_use, E_FAIL);
      LogCapture log;
      EXPECT_EQ(TestD3D12TextureCache::Make(*processor_, row.scale, row.scale, false), nullptr);
      EXPECT_EQ(log.Count(spdlog::level::err, row.message), 1);
    });
  }
}

TEST_F(D3D12TextureCacheLoadTest, A100By50TextureIsOneDispatchAndOneCopy) {
  ASSERT_TRUE(Make());
  Recorded recorded;
  ASSERT_TRUE(
      Load(Key(TextureFormat::k_8_8_8_8, 100, 50, DataDimension::k2D), true, false, recorded));
  ASSERT_EQ(recorded.dispatches.size(), 1u);
  const Dispatch& d = recorded.dispatches[0];
  // A group covers 32 x 32 texels and partial groups count whole: 100 / 32 rounds up to 4 and 50 /
  // 32 to 2.
  EXPECT_EQ(d.x, 4u);
  EXPECT_EQ(d.y, 2u);
  EXPECT_EQ(d.z, 1u);
  // Tiled, 2D, endianness 2, scale 1 x 1.
  EXPECT_EQ(d.constants[0], 1u | (2u << 2) | (1u << 4) | (1u << 7));
  // An unscaled load gets the guest address itself here; a scaled one gets an offset into its
  // range.
  EXPECT_EQ(d.constants[1], kBaseAddress);
  EXPECT_EQ(d.constants[4], 100u);
  EXPECT_EQ(d.constants[5], 50u);
  EXPECT_EQ(d.constants[6], 1u);
  EXPECT_EQ(d.constants[7], 0u);
  // 100 texels of 4 bytes make 400 bytes, rounded up to 512 because Direct3D 12 wants row pitches
  // in multiples of 256. The shader's pitch must equal the RowPitch of the copy below, or the rows
  // would be read from the wrong places.
  EXPECT_EQ(d.constants[8], 512u);
  EXPECT_EQ(d.constants[9], 50u);
  ASSERT_EQ(recorded.copies.size(), 1u);
  const Copy& c = recorded.copies[0];
  EXPECT_EQ(c.subresource, 0u);
  EXPECT_FALSE(c.has_box);
  EXPECT_EQ(c.footprint.Offset, 0u);
  EXPECT_EQ(c.footprint.Footprint.RowPitch, 512u);
  // The copy takes the real texture size, not the 128 x 64 texels that the 4 x 2 groups span.
  EXPECT_EQ(c.footprint.Footprint.Width, 100u);
  EXPECT_EQ(c.footprint.Footprint.Height, 50u);
  EXPECT_EQ(c.footprint.Footprint.Format, DXGI_FORMAT_R8G8B8A8_TYPELESS);
}

TEST_F(D3D12TextureCacheLoadTest, ACubeOfThreeLevelsLoadsEverySliceOfEveryLevel) {
  ASSERT_TRUE(Make());
  Recorded recorded;
  ASSERT_TRUE(Load(Key(TextureFormat::k_8_8_8_8, 256, 256, DataDimension::kCube, 6, 3), true, true,
                   recorded));
  // Three levels of six slices, each with its own dispatch and its own copy.
  ASSERT_EQ(recorded.dispatches.size(), 18u);
  ASSERT_EQ(recorded.copies.size(), 18u);
  for (std::uint32_t j = 0; j < 3; ++j) {
    for (std::uint32_t k = 0; k < 6; ++k) {
      SCOPED_TRACE("level " + std::to_string(j) + " slice " + std::to_string(k));
      // Records go level by level with the slices inside, while subresources number the levels of
      // one slice first. Level 1 of slice 2 is record 1 * 6 + 2 = 8 but subresource 1 + 2 * 3 = 7.
      const Copy& c = recorded.copies[j * 6 + k];
      EXPECT_EQ(c.subresource, j + k * 3);
      EXPECT_FALSE(c.has_box);
      EXPECT_EQ(c.footprint.Footprint.Width, 256u >> j);
      const Dispatch& d = recorded.dispatches[j * 6 + k];
      // Slices follow one another in the scratch buffer.
      EXPECT_EQ(d.constants[7], std::uint32_t(c.footprint.Offset));
      // The group count shrinks with the level: 8, 4 and 2 for widths of 256, 128 and 64.
      EXPECT_EQ(d.x, ((256u >> j) + 31) / 32);
    }
  }
}

// The levels of 16, 8, 4 and 2 texels all lie in packed tails. Two dispatches, one for the base
// and one for the mip tail, untile whole tails, and each of the four copies then cuts its level
// out with a box.
TEST_F(D3D12TextureCacheLoadTest, AChainPackedIntoLevelZeroLoadsTwiceAndCopiesBoxes) {
  ASSERT_TRUE(Make());
  const TextureCache::TextureKey key =
      Key(TextureFormat::k_8_8_8_8, 16, 16, DataDimension::k2D, 1, 4, true);
  const graphics::texture_util::TextureGuestLayout layout = key.GetGuestLayout();
  // The rest of the test holds only if packing starts at level 0, so this precondition is checked
  // first.
  ASSERT_EQ(layout.packed_level, 0u);
  Recorded recorded;
  ASSERT_TRUE(Load(key, true, true, recorded));
  ASSERT_EQ(recorded.dispatches.size(), 2u);
  EXPECT_EQ(recorded.dispatches[0].constants[1], kBaseAddress);
  EXPECT_EQ(recorded.dispatches[1].constants[1], kMipAddress + layout.mip_offsets[0]);
  ASSERT_EQ(recorded.copies.size(), 4u);
  for (std::uint32_t j = 0; j < 4; ++j) {
    SCOPED_TRACE("level " + std::to_string(j));
    const Copy& c = recorded.copies[j];
    EXPECT_EQ(c.subresource, j);
    ASSERT_TRUE(c.has_box);
    std::uint32_t x = 0, y = 0, z = 0;
    // The expected position of level j inside the tail comes from the same layout helper, so the
    // test checks that the load uses it and not the helper's own numbers.
    graphics::texture_util::GetPackedMipOffset(16, 16, 1, TextureFormat::k_8_8_8_8, j, &x, &y, &z);
    EXPECT_EQ(c.box.left, x);
    EXPECT_EQ(c.box.top, y);
    EXPECT_EQ(c.box.right - c.box.left, std::max(16u >> j, 1u));
    EXPECT_EQ(c.box.bottom - c.box.top, std::max(16u >> j, 1u));
    // Level 0 from the base footprint, the others from the tail's.
    EXPECT_EQ(c.footprint.Offset, j ? recorded.copies[1].footprint.Offset : 0u);
  }
  // Without this the loop would also pass if both tails shared offset 0, where the second dispatch
  // would overwrite the first.
  EXPECT_NE(recorded.copies[1].footprint.Offset, 0u);
}

// Goes through the steps of Load by hand, because the scaled memory has to be committed within the
// submission and before RunLoad.
TEST_F(D3D12TextureCacheLoadTest, AScaledKeyDoublesSizesAndCarriesTheScale) {
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  ASSERT_TRUE(Make(caps, 2, 2));
  TextureCache::TextureKey key = Key(TextureFormat::k_8_8_8_8, 100, 50, DataDimension::k2D);
  key.scaled_resolve = 1;
  Recorded recorded;
  bool loaded = false;
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // The range starts at the texture's base and is large enough for it: 128 texels of pitch by 50
    // rows of 4 bytes are 25600 bytes, below 0x10000.
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(kBaseAddress, 0x10000, 4));
    std::unique_ptr<TextureCache::Texture> texture = cache().CreateTexture(key);
    ASSERT_NE(texture, nullptr);
    loaded = cache().RunLoad(*texture, true, false);
    recorded = Decode(processor_->GetDeferredCommandList());
  });
  ASSERT_TRUE(loaded);
  ASSERT_EQ(recorded.dispatches.size(), 1u);
  const Dispatch& d = recorded.dispatches[0];
  // The two scale factors sit in three-bit fields at bits 4 and 7, the fields that hold 1 and 1 in
  // the unscaled test.
  EXPECT_EQ((d.constants[0] >> 4) & 7, 2u);
  EXPECT_EQ((d.constants[0] >> 7) & 7, 2u);
  // The range starts where the texture does.
  EXPECT_EQ(d.constants[1], 0u);
  EXPECT_EQ(d.constants[4], 200u);
  EXPECT_EQ(d.constants[5], 100u);
  // This constant stays at the unscaled 50 rows although the sizes in constants 4 and 5 are
  // doubled.
  EXPECT_EQ(d.constants[9], 50u);
  // The groups cover the scaled size: 200 / 32 rounds up to 7 and 100 / 32 to 4.
  EXPECT_EQ(d.x, 7u);
  EXPECT_EQ(d.y, 4u);
  ASSERT_EQ(recorded.copies.size(), 1u);
  EXPECT_EQ(recorded.copies[0].footprint.Footprint.Width, 200u);
  EXPECT_EQ(recorded.copies[0].footprint.Footprint.Height, 100u);
  // 200 texels of 4 bytes make 800 bytes, and the next multiple of 256 is 1024.
  EXPECT_EQ(recorded.copies[0].footprint.Footprint.RowPitch, 1024u);
}

// With bindless on, table 1, the source, must be the processor's permanent view of shared memory
// and not a descriptor made for the load. Table 2 must be bound as well, and to something else.
TEST_F(D3D12TextureCacheLoadTest, BindlessLoadsReadTheFixedSharedMemoryView) {
  ASSERT_TRUE(Make({}, 1, 1, true));
  Recorded recorded;
  ASSERT_TRUE(
      Load(Key(TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D), true, false, recorded));
  std::uint64_t bindless = 0;
  Gpu([&] { bindless = processor_->GetSharedMemoryUintPow2BindlessSRVHandlePair(4).second.ptr; });
  EXPECT_EQ(recorded.tables[1], bindless);
  EXPECT_NE(recorded.tables[2], 0u);
  EXPECT_NE(recorded.tables[2], bindless);
}

// Three separate reasons for RunLoad to return false, each without a dispatch recorded.
// CreateTexture must succeed in each case, so the failure belongs to the load.
TEST_F(D3D12TextureCacheLoadTest, LoadsFailWithoutShaderScratchBufferOrScaledRange) {
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  ASSERT_TRUE(Make(caps, 2, 2));
  Recorded recorded;
  {
    SCOPED_TRACE("a scaled key of a kind without a scaled shader");
    // The decompressing loads exist only unscaled.
    TextureCache::TextureKey key = Key(TextureFormat::k_DXT1, 6, 6, DataDimension::k2D);
    key.scaled_resolve = 1;
    EXPECT_FALSE(Load(key, true, false, recorded));
    // The whole list can be expected empty only in this first block; the later ones compare with a
    // count taken beforehand.
    EXPECT_TRUE(recorded.dispatches.empty());
  }
  {
    SCOPED_TRACE("the scratch buffer lent out already");
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      const std::size_t before = Decode(processor_->GetDeferredCommandList()).dispatches.size();
      // The scratch buffer has one borrower at a time. While the test holds it, the load cannot
      // get it and must give up before dispatching.
      ID3D12Resource* lent =
          processor_->RequestScratchGPUBuffer(4096, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      ASSERT_NE(lent, nullptr);
      std::unique_ptr<TextureCache::Texture> texture =
          cache().CreateTexture(Key(TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D));
      ASSERT_NE(texture, nullptr);
      EXPECT_FALSE(cache().RunLoad(*texture, true, false));
      EXPECT_EQ(Decode(processor_->GetDeferredCommandList()).dispatches.size(), before);
      // Returned before the next block, which needs the buffer to be free to test its own failure.
      processor_->ReleaseScratchGPUBuffer(lent, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    });
  }
  {
    SCOPED_TRACE("a scaled range never committed");
    TextureCache::TextureKey key = Key(TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D);
    // Replaces the page set by Key with that of a range no step of this test commits.
    key.base_page = 0x1FF00000 >> 12;
    key.scaled_resolve = 1;
    Gpu([&] {
      ASSERT_TRUE(processor_->BeginSubmission(true));
      std::unique_ptr<TextureCache::Texture> texture = cache().CreateTexture(key);
      ASSERT_NE(texture, nullptr);
      const std::size_t before = Decode(processor_->GetDeferredCommandList()).dispatches.size();
      // No buffer backs the range.
      EXPECT_FALSE(cache().RunLoad(*texture, true, false));
      EXPECT_EQ(Decode(processor_->GetDeferredCommandList()).dispatches.size(), before);
      // The scratch buffer came back.
      ID3D12Resource* scratch =
          processor_->RequestScratchGPUBuffer(4096, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      EXPECT_NE(scratch, nullptr);
      // Released only if it was lent, as the EXPECT above does not stop the test on null.
      if (scratch) {
        processor_->ReleaseScratchGPUBuffer(scratch, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      }
    });
  }
}

TEST_F(D3D12TextureCacheLoadTest, WithoutDescriptorsTheScratchBufferGoesBackForUnorderedAccess) {
  ASSERT_TRUE(Make({}, 1, 1, true));
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Takes persistent descriptors until none is left and gives none back, so the load finds none
    // for its views. The indices are dropped on purpose.
    while (processor_->RequestPersistentViewBindlessDescriptor() !=
           D3D12CommandProcessor::kDescriptorIndexInvalid) {
    }
    std::unique_ptr<TextureCache::Texture> texture =
        cache().CreateTexture(Key(TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D));
    ASSERT_NE(texture, nullptr);
    EXPECT_FALSE(cache().RunLoad(*texture, true, false));
    EXPECT_TRUE(Decode(processor_->GetDeferredCommandList()).dispatches.empty());
    // Lent again in the state it was given back in: no transition.
    processor_->SubmitBarriers();
    // Counted after the pending barriers are flushed, so that one left over from the failed load
    // is in the baseline and not taken for a new one.
    const std::size_t barriers = RecordedBarriers(processor_->GetDeferredCommandList()).size();
    ID3D12Resource* scratch =
        processor_->RequestScratchGPUBuffer(4096, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    ASSERT_NE(scratch, nullptr);
    // A transition queued by the request would reach the list only with this flush; without it the
    // comparison below could pass wrongly.
    processor_->SubmitBarriers();
    // An equal count shows that the failed load gave the buffer back as being in the unordered
    // access state. Any other state would need a transition to serve this request.
    EXPECT_EQ(RecordedBarriers(processor_->GetDeferredCommandList()).size(), barriers);
    processor_->ReleaseScratchGPUBuffer(scratch, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  });
}

TEST_F(D3D12TextureCacheLoadTest, AScaledRangeThatCannotBeMadeCurrentClosesTheTimedSection) {
  // Set before Make, so that timing is already on when the backend is created.
  ScopedSetting timing("d3d12_gpu_timestamp_buckets", "true");
  FakeD3D12DeviceCaps caps;
  caps.tiled_resources_tier = 1;
  ASSERT_TRUE(Make(caps, 2, 2));
  // Direct3D 12 writes a timestamp with EndQuery alone, without a BeginQuery, so a timed section
  // adds two of these commands, one at each end.
  auto end_queries = [&] {
    std::size_t count = 0;
    for (const DeferredCommand& command :
         DecodeDeferredCommands(processor_->GetDeferredCommandList().stream()).commands) {
      if (Command(command.id) == Command::kEndQuery) ++count;
    }
    return count;
  };
  Gpu([&] {
    ASSERT_TRUE(processor_->BeginSubmission(true));
    TextureCache::TextureKey key = Key(TextureFormat::k_8_8_8_8, 64, 64, DataDimension::k2D);
    key.scaled_resolve = 1;
    std::unique_ptr<TextureCache::Texture> texture = cache().CreateTexture(key);
    ASSERT_NE(texture, nullptr);
    // Taken after BeginSubmission, so that queries recorded while opening it do not count.
    const std::size_t before = end_queries();
    // Nothing committed: no buffer backs the range.
    EXPECT_FALSE(cache().RunLoad(*texture, true, false));
    // The section's start and its end.
    EXPECT_EQ(end_queries(), before + 2);
    // Once committed, the same load is timed and recorded as well.
    ASSERT_TRUE(cache().EnsureScaledResolveMemoryCommitted(kBaseAddress, 0x10000, 4));
    EXPECT_TRUE(cache().RunLoad(*texture, true, false));
    // Both loads are measured from the same start: two queries from the failed one and two from
    // this one.
    EXPECT_EQ(end_queries(), before + 4);
    // The submission must still end properly after a load has failed inside it.
    ASSERT_TRUE(processor_->EndSubmission(true));
  });
}

// The decoding kinds write texel rows (4:2:2 kept as 2 x 1 blocks): the
// footprint is in host texels (or 2 x 1 blocks), each row covering whole
// threads (guest blocks per thread times the block width), rounded to 256
// bytes; the dispatch covers the guest blocks.
TEST_F(D3D12TextureCacheLoadTest, DecodedKindsCoverTexelRowsOfWholeThreads) {
  // The sizes in size_x and size_y are guest blocks, as the shader gets them; the pitch is in
  // bytes, and the footprint width is in host texels.
  struct Row {
    const char* name;
    TextureFormat format;
    std::uint32_t width, height;
    TextureCache::LoadShaderIndex shader;
    std::uint32_t groups_x;
    std::uint32_t size_x, size_y;
    std::uint32_t row_pitch;
    std::uint32_t footprint_width;
    DXGI_FORMAT footprint_format;
  };
  using T = TextureCache;
  // Block counts round up: 130 texels in blocks of 4 are 33, 50 rows are 13, and 9 texels in 4:2:2
  // pairs are 5. The group counts differ by shader: 25 DXT4_5 blocks take 4 groups, while 33 DXT3A
  // blocks take 3.
  const Row rows[] = {
      // 16 texels a thread: 64 bytes, pitch 256.
      {"6x6 DXT1", TextureFormat::k_DXT1, 6, 6, T::kLoadDXT1ToRGBA8, 1, 2, 2, 256, 6,
       DXGI_FORMAT_R8G8B8A8_UNORM},
      // 8 texels a thread: 104 texels of 4 bytes, 512.
      {"100x50 DXT4_5", TextureFormat::k_DXT4_5, 100, 50, T::kLoadDXT5ToRGBA8, 4, 25, 13, 512, 100,
       DXGI_FORMAT_R8G8B8A8_UNORM},
      {"40x24 CTX1", TextureFormat::k_CTX1, 40, 24, T::kLoadCTX1, 1, 10, 6, 256, 40,
       DXGI_FORMAT_R8G8_UNORM},
      // 144 texels of 1 byte for 33 blocks of 16 a thread.
      {"130x8 DXT3A", TextureFormat::k_DXT3A, 130, 8, T::kLoadDXT3A, 3, 33, 2, 256, 130,
       DXGI_FORMAT_R8_UNORM},
      // Expanded: 16 texels a thread at 8 bytes a guest block.
      {"9x5 Cr_Y1_Cb_Y0", TextureFormat::k_Cr_Y1_Cb_Y0_REP, 9, 5, T::kLoadGBGR8ToRGB8, 1, 5, 5, 256,
       9, DXGI_FORMAT_R8G8B8A8_UNORM},
      // Kept: 2 x 1 blocks, 8 of 4 bytes a thread; 160 blocks make 640.
      {"320x2 Y1_Cr_Y0_Cb", TextureFormat::k_Y1_Cr_Y0_Cb_REP, 320, 2, T::kLoadBGRG8ToRGBG8, 5, 160,
       2, 768, 320, DXGI_FORMAT_R8G8_B8G8_UNORM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A backend of its own: the records are those of one load.
    ASSERT_TRUE(Make());
    const TextureCache::TextureKey key = Key(row.format, row.width, row.height, DataDimension::k2D);
    // Starts as unknown, so the comparison fails if the lookup does not run.
    TextureCache::LoadShaderIndex shader = TextureCache::kLoadShaderIndexUnknown;
    Gpu([&] { shader = cache().GetLoadShaderIndex(key); });
    EXPECT_EQ(shader, row.shader);
    Recorded recorded;
    ASSERT_TRUE(Load(key, true, false, recorded));
    ASSERT_EQ(recorded.dispatches.size(), 1u);
    const Dispatch& d = recorded.dispatches[0];
    EXPECT_EQ(d.x, row.groups_x);
    // One group is enough vertically in each row, the tallest being 13 blocks high.
    EXPECT_EQ(d.y, 1u);
    EXPECT_EQ(d.constants[4], row.size_x);
    EXPECT_EQ(d.constants[5], row.size_y);
    EXPECT_EQ(d.constants[8], row.row_pitch);
    // Counts the rows written, not those read: the 100 x 50 case reads 13 block rows but writes 50
    // texel rows.
    EXPECT_EQ(d.constants[9], row.height);
    ASSERT_EQ(recorded.copies.size(), 1u);
    const Copy& c = recorded.copies[0];
    EXPECT_EQ(c.footprint.Footprint.RowPitch, row.row_pitch);
    EXPECT_EQ(c.footprint.Footprint.Width, row.footprint_width);
    EXPECT_EQ(c.footprint.Footprint.Height, row.height);
    EXPECT_EQ(c.footprint.Footprint.Format, row.footprint_format);
  }
}

}  // namespace
}  // namespace qel::test
