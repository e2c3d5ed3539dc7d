// Guest meshes decoded by four threads at once on a native device, as the
// render thread and the prewarm workers do: every buffer reads back equal
// to the same decode made on one thread, with the validation layer on.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/texture_lifetime.h"
#include "scene/skinned_samples.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::NativeFrameHarness;
using Backend = NativeFrameHarness::Backend;

constexpr int kThreads = 4;
constexpr int kRounds = 3;

// One mesh's guest bytes and its item.
struct GuestMesh {
  DrawItem item;
  std::vector<std::uint8_t> vertices;
  std::vector<std::uint8_t> indices;
};

void Put32(std::uint8_t* at, std::uint32_t value) { qel::StoreBigEndian<std::uint32_t>(at, value); }

// A skinned grid with halves for texture coordinates and packed normals.
GuestMesh SkinnedGrid() {
  GuestMesh mesh;
  constexpr std::uint32_t kStride = 32;
  // The grid is 25 columns by 24 rows (i % 25 and i / 25), so positions reach 24 at most and stay
  // under the bounds_max of 30 set below. The 600 vertices also outnumber the 32 skinned samples
  // the test expects.
  constexpr std::uint32_t kCount = 600;
  mesh.vertices.resize(kCount * kStride);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    std::uint8_t* v = &mesh.vertices[i * kStride];
    Put32(v + 0, std::bit_cast<std::uint32_t>(static_cast<float>(i % 25)));
    Put32(v + 4, std::bit_cast<std::uint32_t>(static_cast<float>(i / 25)));
    Put32(v + 8, std::bit_cast<std::uint32_t>(0.5f));
    // The halves stay finite and below 1: i ends at 599 = 0x257, so u runs from 0x3000 (0.125) to
    // 0x3257 and v from 0x3800 (0.5) to 0x3A57.
    qel::StoreBigEndian<std::uint16_t>(v + 12, static_cast<std::uint16_t>(0x3000 + i));
    qel::StoreBigEndian<std::uint16_t>(v + 14, static_cast<std::uint16_t>(0x3800 + i));
    Put32(v + 20, (i * 2654435761u) & 0xFFFFFFFFu);
    Put32(v + 24, 0x8040'2010u + i);
    Put32(v + 28, 0x0001'0203u);
  }
  for (std::uint32_t i = 0; i + 2 < kCount; ++i) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      mesh.indices.push_back(0);
      // Only the low byte is kept, so indices wrap at 256: i = 255 gives 255, 0, 1. They stay far
      // below 600 and no triangle is dropped.
      mesh.indices.push_back(static_cast<std::uint8_t>(i + k));
    }
  }
  DrawItem& item = mesh.item;
  item.mesh = 0x4200'0000;
  item.stride = kStride;
  item.vb_bytes = kCount * kStride;
  item.ib_count = static_cast<std::uint32_t>(mesh.indices.size() / 2);
  item.pos_fmt = 57;
  item.tc0_off = 12;
  item.tc0_fmt = 31;
  item.normal_off = 20;
  item.normal_fmt = 16;
  item.skinned = 1;
  item.bw_off = 24;
  item.bi_off = 28;
  item.bones.assign(4 * 12, 0.0f);
  item.bounds_max[0] = item.bounds_max[1] = item.bounds_max[2] = 30.0f;
  item.draws.push_back({4, 0, 0, item.ib_count});
  return mesh;
}

// A two-sided sheet of 16-bit positions: the twin search runs.
GuestMesh Sheet() {
  GuestMesh mesh;
  constexpr std::uint32_t kStride = 8;
  // 20 by 20 vertices make 19 * 19 cells of 12 indices, 4332 in all, which is under the 8192 where
  // the two-sided search stops.
  constexpr std::uint32_t kSide = 20;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      std::uint8_t v[kStride] = {};
      // Coordinates end at 19 * 1000 = 19000, inside the signed 16-bit range. x then decodes to
      // about 1.16 and y, with its 0.8 offset, to about 1.96, within the bounds_max of 2.
      qel::StoreBigEndian<std::int16_t>(v + 0, static_cast<std::int16_t>(x * 1000));
      qel::StoreBigEndian<std::int16_t>(v + 2, static_cast<std::int16_t>(y * 1000));
      mesh.vertices.insert(mesh.vertices.end(), v, v + kStride);
    }
  }
  std::vector<std::uint16_t> indices;
  for (std::uint32_t y = 0; y + 1 < kSide; ++y) {
    for (std::uint32_t x = 0; x + 1 < kSide; ++x) {
      const auto a = static_cast<std::uint16_t>(y * kSide + x);
      const auto b = static_cast<std::uint16_t>(a + 1);
      const auto c = static_cast<std::uint16_t>(a + kSide);
      const auto d = static_cast<std::uint16_t>(c + 1);
      // Two triangles and then both again with their winding reversed: a, b, d is answered by a,
      // d, b and a, d, c by a, c, d. In the first cell a, b, c, d are 0, 1, 20, 21.
      for (std::uint16_t i : {a, b, d, a, d, c, a, d, b, a, c, d}) indices.push_back(i);
    }
  }
  for (std::uint16_t i : indices) {
    mesh.indices.push_back(static_cast<std::uint8_t>(i >> 8));
    mesh.indices.push_back(static_cast<std::uint8_t>(i));
  }
  DrawItem& item = mesh.item;
  item.mesh = 0x4300'0000;
  item.stride = kStride;
  item.vb_bytes = static_cast<std::uint32_t>(mesh.vertices.size());
  item.ib_count = static_cast<std::uint32_t>(indices.size());
  item.pos_fmt = 26;
  item.bounds_max[0] = item.bounds_max[1] = item.bounds_max[2] = 2.0f;
  item.draws.push_back({4, 0, 0, item.ib_count});
  return mesh;
}

// Copies while mapped, since the pointer ends with UnmapBuffer. The size is the buffer's own, so
// two results compare equal only if their lengths match too.
std::vector<std::uint8_t> Bytes(nrhi::Device& device, nrhi::Buffer* buffer) {
  const auto* mapped = static_cast<const std::uint8_t*>(device.MapBuffer(buffer));
  std::vector<std::uint8_t> bytes(mapped, mapped + buffer->GetSize());
  device.UnmapBuffer(buffer);
  return bytes;
}

class MeshDecodeDeviceTest : public qel::test::VulkanTest,
                             public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    ResetRendererStateForTesting();
    harness_ = std::make_unique<NativeFrameHarness>(GetParam());
    ASSERT_NE(harness_->device(), nullptr);
  }
  void TearDown() override {
    // Drops the harness, and with it the device, before the base class tears down.
    harness_.reset();
    ClearSkinnedSamples();
    VulkanTest::TearDown();
  }
  std::unique_ptr<NativeFrameHarness> harness_;
};

TEST_P(MeshDecodeDeviceTest, FourThreadsDecodeAsOneDoes) {
  nrhi::Device* device = harness_->device();
  ASSERT_NE(harness_->BeginFrame(8, 8), nullptr);
  const GuestMesh meshes[] = {SkinnedGrid(), Sheet()};

  struct Reference {
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint8_t> indices;
    bool cull_back = false;
  };
  std::vector<Reference> references;
  for (const GuestMesh& mesh : meshes) {
    MeshEntry entry;
    // The second argument, the guest memory base, can be null because both byte arrays are handed
    // in. This runs before any thread starts.
    ASSERT_TRUE(
        DecodeMesh(device, nullptr, mesh.item, entry, mesh.vertices.data(), mesh.indices.data()));
    references.push_back(
        {Bytes(*device, entry.vertex_buffer), Bytes(*device, entry.index_buffer), entry.cull_back});
    device->DestroyBuffer(entry.vertex_buffer);
    device->DestroyBuffer(entry.index_buffer);
  }
  // Pins the references themselves: a verdict that was wrong alike on one thread and on four would
  // pass the comparisons below.
  EXPECT_FALSE(references[0].cull_back);
  EXPECT_TRUE(references[1].cull_back);

  // Each thread decodes both meshes a few times into entries of its own.
  std::vector<std::vector<MeshEntry>> decoded(kThreads);
  // One int per thread, sized before the threads start: each thread writes its own element, so the
  // counters need no lock. The same holds for decoded.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is held by reference and outlives
    // the threads through the join below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (const GuestMesh& mesh : meshes) {
          MeshEntry entry;
          if (!DecodeMesh(device, nullptr, mesh.item, entry, mesh.vertices.data(),
                          mesh.indices.data())) {
            // An ASSERT here would leave only the lambda, so failures are counted and checked
            // after the join.
            ++failures[t];
            continue;
          }
          decoded[t].push_back(std::move(entry));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], 0);
    // 3 rounds * 2 meshes = 6. With no decode skipped, even places hold the grid and odd ones the
    // sheet, which i % 2 relies on.
    ASSERT_EQ(decoded[t].size(), std::size_t{kRounds} * 2);
    for (std::size_t i = 0; i < decoded[t].size(); ++i) {
      const MeshEntry& entry = decoded[t][i];
      const Reference& reference = references[i % 2];
      EXPECT_EQ(entry.cull_back, reference.cull_back);
      EXPECT_TRUE(Bytes(*device, entry.vertex_buffer) == reference.vertices) << "mesh " << i % 2;
      EXPECT_TRUE(Bytes(*device, entry.index_buffer) == reference.indices) << "mesh " << i % 2;
      device->DestroyBuffer(entry.vertex_buffer);
      device->DestroyBuffer(entry.index_buffer);
    }
  }
  SkinnedSampleRecord record;
  // The grid was decoded 1 + 4 * 3 = 13 times under one mesh id, and its record must still be one
  // whole set of 32.
  ASSERT_TRUE(CopySkinnedSamples(meshes[0].item.mesh, record));
  EXPECT_EQ(record.count, 32u);
  harness_->EndFrame();
}

INSTANTIATE_TEST_SUITE_P(Backends, MeshDecodeDeviceTest,
                         ::testing::Values(Backend::kVulkan, Backend::kD3D12),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return param.param == Backend::kVulkan ? "Vulkan" : "D3D12";
                         });

}  // namespace
}  // namespace sorvane::native_scene
