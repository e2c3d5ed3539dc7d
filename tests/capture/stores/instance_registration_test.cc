// Render-instance registration: the model test, the probed model-pointer
// offset, the meshes a model registers, and the prewarm requests they queue.

#include "capture/stores/instance_registration.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "capture/stores/mesh_decode_cache.h"
#include "capture/stores/prewarm_queue.h"
#include "capture_state_fixture.h"
#include "qel_test/log_capture.h"

namespace sorvane::native_scene {
namespace {

using Table = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Builds models in the guest image and looks into the two shared stores that registration changes:
// the prewarm queue and the mesh decode cache. The helpers for those stores take the store's mutex
// themselves, so a test calls them before it locks that mutex.
class InstanceRegistrationTest : public test::CaptureStateTest {
 protected:
  // A model of `meshes` real meshes whose material has `parameters`
  // parameters.
  std::uint32_t WriteModelOfMeshes(int meshes, int parameters = 3) {
    std::vector<test::ParameterSpec> specs(parameters, test::ParameterSpec("p"));
    test::MeshSpec mesh;
    mesh.material = test::WriteMaterial(image_, specs);
    Table table;
    // Each entry gets a mesh of its own, all sharing one material. The second word 0 marks an
    // entry that registration accepts.
    for (int i = 0; i < meshes; ++i) table.emplace_back(test::WriteMesh(image_, mesh).mesh, 0);
    return test::WriteModel(image_, table);
  }
  // Copies the mesh addresses in queue order, so the result can be compared after the lock is
  // gone.
  std::vector<std::uint32_t> QueuedMeshes() {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard lock(queue.mutex);
    std::vector<std::uint32_t> meshes;
    for (const PrewarmRequest& request : queue.registration_requests) {
      meshes.push_back(request.mesh);
    }
    return meshes;
  }
  static void PutInDecodeCache(std::uint32_t mesh) {
    MeshDecodeCache& cache = GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    // Indexing creates the entry, which is all that InDecodeCache looks for.
    cache.entries[mesh].item.mesh = mesh;
  }
  static bool InDecodeCache(std::uint32_t mesh) {
    MeshDecodeCache& cache = GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    return cache.entries.count(mesh) != 0;
  }
};

// Both limits are inclusive: 1 to 64 material parameters and a mesh count of 1 to 512.
TEST_F(InstanceRegistrationTest, AModelNeedsCountTableMeshAndMaterial) {
  struct Case {
    const char* name;
    int meshes;
    int parameters;
    // ~0u keeps the count the model was written with.
    std::uint32_t count_override;
    bool model;
  } cases[] = {
      {"one mesh, 3 parameters", 1, 3, ~0u, true},
      {"64 parameters", 1, 64, ~0u, true},
      {"65 parameters", 1, 65, ~0u, false},
      {"no parameters", 1, 0, ~0u, false},
      {"no meshes", 0, 3, ~0u, false},
      {"a count of 512", 1, 3, 512, true},
      {"a count of 513", 1, 3, 513, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t model = WriteModelOfMeshes(c.meshes, c.parameters);
    // The count is a 16-bit field at +0x32. A count of 512 is accepted although the table here has
    // just one real entry.
    if (c.count_override != ~0u) image_.Write16(model + 0x32, std::uint16_t(c.count_override));
    Load(image_);
    EXPECT_EQ(IsRenderModel(base(), model), c.model);
  }
  // Broken chains.
  const std::uint32_t model = WriteModelOfMeshes(1);
  Load(image_);
  // The chain followed below: model +0x24 points to the table, the table's first word to the mesh,
  // and mesh +0x24 to the material.
  const std::uint32_t table = space_.Read32(model + 0x24);
  const std::uint32_t mesh = space_.Read32(table);
  struct Break {
    const char* name;
    std::uint32_t address;
    std::uint32_t value;
  } breaks[] = {
      {"a table below 0x10000", model + 0x24, 0xFFFC},
      {"a mesh in a hole", table, 0x50000000},
      {"a material below 0x10000", mesh + 0x24, 0x1000},
      {"a material in a hole", mesh + 0x24, 0x50000000},
  };
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.name);
    const std::uint32_t kept = space_.Read32(b.address);
    space_.Write32(b.address, b.value);
    EXPECT_FALSE(IsRenderModel(base(), model));
    // Putting the old value back and testing again shows that the one broken link caused the
    // refusal, and leaves the model whole for the next break.
    space_.Write32(b.address, kept);
    EXPECT_TRUE(IsRenderModel(base(), model));
  }
  EXPECT_FALSE(IsRenderModel(base(), 0x50000000));
  EXPECT_FALSE(IsRenderModel(base(), 0));
}

// The offset stays 0 while no instance has shown a model, and each new instance is probed again.
// The first hit fixes it for later instances.
TEST_F(InstanceRegistrationTest, TheModelOffsetIsProbedUntilFoundThenKept) {
  qel::test::LogCapture log;
  const std::uint32_t model = WriteModelOfMeshes(2);
  // Its model pointer at +0xC0 lies outside the probed range, so this instance does not settle the
  // offset.
  const std::uint32_t beyond = test::WriteInstance(image_, model, 0xC0);
  const std::uint32_t found = test::WriteInstance(image_, model, 0x88);
  image_.Write32(found + 0x84, 0x12345678);  // probed first: no model
  // Has a valid model at +0x80. If probing went on after the first hit, its mesh would be queued
  // and the offset would change.
  const std::uint32_t elsewhere = test::WriteInstance(image_, WriteModelOfMeshes(1), 0x80);
  Load(image_);

  for (int i = 0; i < 2; ++i) {
    OnAddRenderInstance(base(), beyond);
    EXPECT_EQ(ModelPointerOffset(), 0u);
  }
  OnAddRenderInstance(base(), 0);
  EXPECT_TRUE(QueuedMeshes().empty());

  OnAddRenderInstance(base(), found);
  EXPECT_EQ(ModelPointerOffset(), 0x88u);
  EXPECT_EQ(QueuedMeshes().size(), 2u);
  // Kept: an instance with its model elsewhere is read at +0x88 only, and
  // the same meshes are not queued again within 300 frames.
  OnAddRenderInstance(base(), elsewhere);
  OnAddRenderInstance(base(), found);
  EXPECT_EQ(ModelPointerOffset(), 0x88u);
  EXPECT_EQ(QueuedMeshes().size(), 2u);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-scene: tInstance::m_pRModel offset confirmed at +0x88", "core"),
            1);
  EXPECT_EQ(log.Count("m_pRModel"), 1);
}

// The limit of 512 applies to table entries, not to accepted meshes. Entries 3 and 4 are passed
// over but still use up their places, so 510 meshes are queued.
TEST_F(InstanceRegistrationTest, AModelRegistersItsFirst512EntriesWithAZeroSecondWord) {
  Table table;
  for (std::uint32_t i = 0; i < 600; ++i) table.emplace_back(0x41000000 + 0x40 * i, 0);
  table[3].second = 1;  // skipped
  table[4].first = 0;   // no mesh
  const std::uint32_t model = test::WriteModel(image_, table);
  Load(image_);

  EXPECT_FALSE(IsRenderModel(base(), model));
  CaptureSceneObject(base(), model);  // not a model: nothing
  EXPECT_TRUE(QueuedMeshes().empty());

  // Does not repeat the model test: it takes the first 512 entries of a model that IsRenderModel
  // has just refused for its count of 600.
  RegisterModelMeshes(base(), model);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 0; i < 512; ++i) {
    if (i != 3 && i != 4) expected.push_back(0x41000000 + 0x40 * i);
  }
  // Must come before the lock below, because QueuedMeshes takes the same mutex.
  EXPECT_EQ(QueuedMeshes(), expected);
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  const PrewarmRequest& request = queue.registration_requests.front();
  EXPECT_EQ(request.retries_left, 60);
  EXPECT_EQ(request.urgent, 0);
  EXPECT_EQ(request.cube, 0u);
  EXPECT_EQ(request.texture_key, 0u);
}

// A repeated registration may mean new content at the same address, so the cached decode is
// dropped every time, while the 300-frame stamp holds back just the request.
TEST_F(InstanceRegistrationTest, AMeshTwiceWithin300FramesIsQueuedOnceAndErasedTwice) {
  constexpr std::uint32_t kMesh = 0x41000000;
  PrewarmQueue& queue = GetPrewarmQueue();
  queue.renderer_frame.store(1000);

  // A worker that waits for one request, as the renderer's do.
  std::mutex ready_mutex;
  std::condition_variable ready;
  bool waiting = false;
  std::uint32_t taken = 0;
  std::thread worker([&] {
    // Taken before the flag is raised and given up only inside the wait, so whoever locks this
    // mutex after seeing the flag knows the worker is waiting.
    std::unique_lock lock(queue.mutex);
    {
      std::lock_guard ready_lock(ready_mutex);
      waiting = true;
    }
    ready.notify_one();
    queue.wake.wait(lock, [&] { return !queue.registration_requests.empty(); });
    taken = queue.registration_requests.back().mesh;
    // Leaves the queue empty, so the later checks see only what the second and third call add.
    queue.registration_requests.pop_back();
  });
  {
    std::unique_lock ready_lock(ready_mutex);
    ready.wait(ready_lock, [&] { return waiting; });
  }
  // Once the queue's mutex is free again, the worker sleeps in its wait.
  { std::lock_guard lock(queue.mutex); }

  PutInDecodeCache(kMesh);
  QueueMeshPrewarm(base(), kMesh);
  // Returns once the worker has taken the request; after the join, taken can be read without a
  // lock.
  worker.join();  // woken by the request
  EXPECT_EQ(taken, kMesh);
  EXPECT_FALSE(InDecodeCache(kMesh));
  EXPECT_EQ(KeptGuestMemoryBase(), base());

  // 1299 - 1000 is 299 frames, one short of the distance at which the mesh may be queued again.
  queue.renderer_frame.store(1299);
  PutInDecodeCache(kMesh);
  QueueMeshPrewarm(base(), kMesh);
  EXPECT_FALSE(InDecodeCache(kMesh));  // erased again
  EXPECT_TRUE(QueuedMeshes().empty());  // but not queued again
  {
    std::lock_guard lock(queue.mutex);
    // The held-back request did not move the stamp. If it did, a mesh registered every few frames
    // would never be queued again.
    EXPECT_EQ(queue.stamps.at(kMesh), 1000u);
  }

  // Exactly 300 frames after the stamp the mesh is queued again and stamped anew.
  queue.renderer_frame.store(1300);
  QueueMeshPrewarm(base(), kMesh);
  EXPECT_EQ(QueuedMeshes(), std::vector<std::uint32_t>{kMesh});
  std::lock_guard lock(queue.mutex);
  EXPECT_EQ(queue.stamps.at(kMesh), 1300u);
}

// The queue holds at most 65536 requests. The stamp is set even for a dropped request, while mesh
// 0 leaves neither request nor stamp.
TEST_F(InstanceRegistrationTest, AFullQueueDropsTheRequestButKeepsTheStamp) {
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard lock(queue.mutex);
    // Default requests fill the queue to one below its limit.
    queue.registration_requests.resize(65535);
  }
  QueueMeshPrewarm(base(), 0x41000000);  // the 65536th fits
  QueueMeshPrewarm(base(), 0x41000040);  // dropped
  QueueMeshPrewarm(base(), 0);           // ignored
  std::lock_guard lock(queue.mutex);
  EXPECT_EQ(queue.registration_requests.size(), 65536u);
  EXPECT_EQ(queue.registration_requests.back().mesh, 0x41000000u);
  EXPECT_EQ(queue.stamps.count(0x41000040), 1u);
  EXPECT_EQ(queue.stamps.count(0), 0u);
}

}  // namespace
}  // namespace sorvane::native_scene
