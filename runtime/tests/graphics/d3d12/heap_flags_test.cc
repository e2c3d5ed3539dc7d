// The not-zeroed heap flag over the recording fake device: the committed
// resources and tile heaps whose first contents do not matter carry it
// exactly when the device answers the newer options query, and it reaches
// the device as a value of the heap flag type.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12SharedMemory;

TEST(D3D12HeapFlags, NotZeroedExactlyWhereTheDeviceAnswersTheNewerOptions) {
  struct Row {
    const char* name;
    bool options7;
    std::uint32_t tiled_resources_tier;
  };
  const Row rows[] = {
      {"committed buffer, no options 7", false, 0},
      {"committed buffer, options 7", true, 0},
      {"tile heaps, no options 7", false, 1},
      {"tile heaps, options 7", true, 1},
  };
  constexpr std::uint32_t kDenyTextures =
      D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES | D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint32_t not_zeroed = row.options7 ? 0x1000 : 0;
    FakeD3D12DeviceCaps caps;
    caps.options7 = row.options7;
    caps.tiled_resources_tier = row.tiled_resources_tier;
    FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
    FakeD3D12Device* device = fake.device;
    ASSERT_EQ(static_cast<std::uint32_t>(fake.provider->GetHeapFlagCreateNotZeroed()),
              not_zeroed);
    D3D12BackendFixture backend(std::move(fake.provider));
    ASSERT_TRUE(backend.ok());

    ID3D12Resource* buffer = nullptr;
    const std::size_t heaps_before = device->tile_heaps().size();
    backend.OnGpuThread([&] {
      auto& processor = backend.processor();
      D3D12SharedMemory& shared_memory = *processor.shared_memory();
      ASSERT_EQ(shared_memory.is_tiled(), row.tiled_resources_tier != 0);
      buffer = shared_memory.GetBuffer();
      // Tiled, the range gets a heap; either way its upload takes a page
      // of the upload pool.
      ASSERT_TRUE(processor.BeginSubmission(false));
      ASSERT_TRUE(shared_memory.RequestRange(0x10000, 0x1000));
      ASSERT_TRUE(processor.EndSubmission(false));
    });
    ASSERT_NE(buffer, nullptr);

    // Every committed resource is made either not zeroed or with no flag;
    // the untiled buffer of guest memory is one of the former.
    std::size_t flagged = 0;
    bool buffer_seen = false;
    for (const FakeD3D12Call& call : device->recorded_calls()) {
      if (call.name != "CreateCommittedResource") continue;
      ASSERT_GE(call.args.size(), 2u);
      const std::uint64_t flags = call.args[1];
      EXPECT_TRUE(flags == 0 || flags == not_zeroed) << "flags " << flags;
      flagged += flags == not_zeroed;
      const auto desc = call.DataAt<D3D12_RESOURCE_DESC>(0);
      if (desc.Dimension == D3D12_RESOURCE_DIMENSION_BUFFER &&
          desc.Width == D3D12SharedMemory::kBufferSize) {
        buffer_seen = true;
        EXPECT_EQ(flags, not_zeroed);
      }
    }
    EXPECT_GT(flagged, 0u);
    EXPECT_EQ(buffer_seen, row.tiled_resources_tier == 0);

    // Tile heaps keep their buffer-only flags beside it.
    if (row.tiled_resources_tier) {
      ASSERT_GT(device->tile_heaps().size(), heaps_before);
      for (std::size_t i = heaps_before; i < device->tile_heaps().size(); ++i) {
        EXPECT_EQ(static_cast<std::uint32_t>(device->tile_heaps()[i]->desc().Flags),
                  not_zeroed | kDenyTextures);
      }
    } else {
      EXPECT_EQ(device->tile_heaps().size(), heaps_before);
    }
  }
}

}  // namespace
}  // namespace qel::test
