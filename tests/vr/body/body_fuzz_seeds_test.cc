// The seed of sorvane_body_samples_fuzzer: a small skater of eight bones
// with its palette and its owner's world matrix, built with the rig inside
// the fuzz arena's first pages. The committed seed must be what the builder
// makes and must reach the success paths of the sample capture, the bone
// sample table and the whole passes' palette writes, which keep the
// target's rules; SORVANE_WRITE_BODY_SEEDS=1 writes it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel_test/scoped_setting.h"
#include "skater_rig.h"
#include "sorvane_body_pass_check.h"
#include "sorvane_body_samples_input.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/host_calls.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest_pass.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kSeedPath =
    std::string(SORVANE_FUZZ_CORPUS_DIR) + "/sorvane_body_samples_fuzzer/seed-skater.bin";

Bytes BuildSkaterSeed() {
  qel::test::GuestAddressSpace guest;
  test::SkaterRig rig(guest, fuzz::kArenaBase);
  std::vector<std::uint32_t> sources;
  std::vector<std::uint16_t> slots;
  std::vector<test::RigVertex> vertices;
  for (std::uint32_t b = 0; b < 8; ++b) {
    sources.push_back(b);
    slots.push_back(static_cast<std::uint16_t>(b));
    for (int k = 0; k < 4; ++k) {
      vertices.push_back(test::SkaterRig::Vertex(0.05f * k, 0.13f * b + 0.02f * k, 0.0f,
                                                 static_cast<std::uint8_t>(b), 255));
    }
  }
  rig.AddInstance(rig.WriteModel(sources, {rig.WriteContext(slots, vertices)}));
  rig.Finish();
  const std::uint32_t palette = rig.Alloc(64 * 8);
  for (std::uint32_t b = 0; b < 8; ++b) {
    Matrix m = kIdentityMatrix;
    m.m[12] = 0.01f * b;
    test::WriteGuestMatrix(guest, palette + 64 * b, m);
  }
  // The owner, its world matrix at +352.
  const std::uint32_t owner = rig.Alloc(352 + 64);
  Matrix world = kIdentityMatrix;
  world.m[12] = 4.0f;
  test::WriteGuestMatrix(guest, owner + 352, world);
  EXPECT_LT(rig.used(), 3 * fuzz::kArenaPageBytes);  // before the first hole
  fuzz::BodySamplesFuzzHeader header;
  header.instances = rig.instances();
  header.count = static_cast<std::uint8_t>(rig.count());
  header.source_tables = rig.source_tables();
  header.palette = palette;
  header.translation[0] = 4.0f;
  header.owner = owner;
  Bytes arena(rig.used());
  std::memcpy(arena.data(), guest.at(fuzz::kArenaBase), arena.size());
  return fuzz::EncodeBodySamplesFuzzInput(header, arena);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(BodyFuzzSeeds, TheCommittedSeedIsBuiltHereAndReachesTheTable) {
  native_scene::InstallGuardedReadHandler();
  ResetBodyStateForTesting();
  const Bytes built = BuildSkaterSeed();
  if (std::getenv("SORVANE_WRITE_BODY_SEEDS") != nullptr) {
    std::ofstream out(kSeedPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(built.data()), std::streamsize(built.size()));
    ASSERT_TRUE(out.good());
  }
  const Bytes seed = ReadFile(kSeedPath);
  EXPECT_EQ(seed, built) << "regenerate with SORVANE_WRITE_BODY_SEEDS=1 sorvane_vr_body_tests "
                            "--gtest_filter=BodyFuzzSeeds*";

  // As the fuzz target loads it.
  qel::test::GuestAddressSpace space;
  fuzz::CommitArena(space);
  fuzz::BodySamplesFuzzHeader header;
  std::span<const std::uint8_t> arena;
  ASSERT_TRUE(fuzz::ParseBodySamplesFuzzInput(seed, header, arena));
  fuzz::LoadArena(space, arena);
  {
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    ASSERT_TRUE(BuildSamples(space.base(), header.instances, header.count, header.source_tables));
    EXPECT_EQ(SampleStore().samples.size(), 32u);
    auto table = std::make_unique<BoneSampleTable>();
    Matrix world = kIdentityMatrix;
    world.m[12] = header.translation[0];
    ASSERT_TRUE(BuildBoneSampleTable(space.base(), header.palette, world, table.get()));
    for (std::uint32_t b = 0; b < 8; ++b) {
      SCOPED_TRACE(b);
      ASSERT_TRUE(table->bones[b].valid);
      EXPECT_NEAR(table->bones[b].world_centroid[0], 4.0f + 0.075f + 0.01f * b, 1e-5);
    }
  }

  // The whole passes: the second sighting of the owner captures the upper
  // body (bones 2..7) and every pass writes it, within the rules.
  ResetBodyStateForTesting();
  SetHostCallsForTesting(&fuzz::BodyPassHost());
  {
    qel::test::ScopedScalar<bool> ik(FLAGS_sorvane_vr_body_ik_storage_(), true);
    qel::test::ScopedScalar<bool> render_owned(
        FLAGS_sorvane_vr_render_owned_upper_body_storage_(), false);
    std::uint32_t patched = 0;
    const char* broken = fuzz::RunBodyPasses(space, header, 3, &patched);
    EXPECT_EQ(broken, nullptr) << broken;
    EXPECT_EQ(patched, 2u * 6u);
  }
  SetHostCallsForTesting(nullptr);
  ResetBodyStateForTesting();
  native_scene::UninstallGuardedReadHandler();
}

// A palette that is not aligned puts the translation x of an entry across
// the end of a committed page and the start of a hole: the game's animation
// between the passes must skip that word as it skips one inside a hole.
TEST(BodyFuzzSeeds, ThePassesOverAPaletteWordAcrossAHoleKeepTheRules) {
  const Bytes input = ReadFile(std::string(SORVANE_FUZZ_CORPUS_DIR) +
                               "/sorvane_body_samples_fuzzer/regression-palette-word-across-hole.bin");
  qel::test::GuestAddressSpace space;
  fuzz::CommitArena(space);
  fuzz::BodySamplesFuzzHeader header;
  std::span<const std::uint8_t> arena;
  ASSERT_TRUE(fuzz::ParseBodySamplesFuzzInput(input, header, arena));
  const std::uint32_t word = header.palette + 48;
  ASSERT_FALSE(fuzz::IsArenaHole((word - fuzz::kArenaBase) / fuzz::kArenaPageBytes));
  ASSERT_TRUE(fuzz::IsArenaHole((word + 3 - fuzz::kArenaBase) / fuzz::kArenaPageBytes));
  fuzz::LoadArena(space, arena);

  native_scene::InstallGuardedReadHandler();
  ResetBodyStateForTesting();
  SetHostCallsForTesting(&fuzz::BodyPassHost());
  {
    qel::test::ScopedScalar<bool> ik(FLAGS_sorvane_vr_body_ik_storage_(), true);
    qel::test::ScopedScalar<bool> render_owned(
        FLAGS_sorvane_vr_render_owned_upper_body_storage_(), false);
    const char* broken = fuzz::RunBodyPasses(space, header, 3, nullptr);
    EXPECT_EQ(broken, nullptr) << broken;
  }
  SetHostCallsForTesting(nullptr);
  ResetBodyStateForTesting();
  native_scene::UninstallGuardedReadHandler();
}

}  // namespace
}  // namespace sorvane::vr::body_ik
