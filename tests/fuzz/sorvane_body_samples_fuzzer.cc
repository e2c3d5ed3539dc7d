// The VR body's readers of the skater in game memory, over an arena of
// fuzzed guest bytes with uncommitted holes (sorvane_body_samples_input.h):
// the instance layout key, the sample capture with its per-draw records
// and board mappings, and the bone sample table posed with a fuzzed
// palette; then whole hooked calls of the guest pass and its restore, whose
// writes must stay inside the palette's 512 entries and be undone byte for
// byte (sorvane_body_pass_check.h). Nothing outside the arena is committed,
// so a read past it that is not guarded crashes the run. Every input starts
// from empty body state.
//
// Inputs run on a worker thread of their own, as the body's reads run on
// guest threads in the game (fuzz_input_thread.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "capture/guest/guarded_guest_read.h"
#include "fuzz_input_thread.h"
#include "fuzz_support.h"
#include "qel_test/guest_address_space.h"
#include "sorvane_body_pass_check.h"
#include "sorvane_body_samples_input.h"
#include "vr/body/body.h"
#include "vr/body/body_settings.h"
#include "vr/body/body_state.h"
#include "vr/body/host_calls.h"
#include "vr/body/bone_remap.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest_pass.h"
#include "vr/body/skater_samples.h"

namespace {

namespace body = sorvane::vr::body_ik;
using qel::fuzz::Require;

qel::test::GuestAddressSpace* space = nullptr;
body::BoneSampleTable* table = nullptr;

// The readers one by one: the layout key, the sample capture and the bone
// sample table.
void RunReaders(const std::uint8_t* base, const sorvane::fuzz::BodySamplesFuzzHeader& header) {
  const std::uint64_t key =
      body::ComputeInstanceLayoutKey(base, header.instances, header.count, header.source_tables);
  Require(key == body::ComputeInstanceLayoutKey(base, header.instances, header.count,
                                                header.source_tables),
          "the layout key of unchanged memory changed");

  std::lock_guard lock(body::SampleMutex());
  body::SkaterSampleStore& store = body::SampleStore();
  store.layout_key = key;
  body::EmptySampleStore();
  const bool built = body::BuildSamples(base, header.instances, header.count, header.source_tables);
  Require(store.samples.size() <= body::kMaxSkinSamples, "more samples than the store holds");
  Require(store.source_bone_count <= body::kMaxSourceBones, "more source bones than exist");
  Require(!built || (store.source_bone_count > 5 && store.samples.size() > 23),
          "a build succeeded with too few bones or samples");
  for (const body::SkinSample& sample : store.samples) {
    bool any = false;
    for (int i = 0; i < 4; ++i) {
      Require(sample.bone[i] >= -1 && sample.bone[i] < 512, "a sample bone out of range");
      any |= sample.weight[i] != 0;
    }
    Require(any, "a sample without an influence");
  }

  body::Matrix world = sorvane::vr::kIdentityMatrix;
  for (int i = 0; i < 3; ++i) world.m[12 + i] = header.translation[i];
  static const body::BoneSampleTable kEmpty;
  *table = kEmpty;
  if (body::BuildBoneSampleTable(base, header.palette, world, table)) {
    Require(table->height >= 0.25f, "a table of a body less than 0.25 tall");
    for (const body::BoneStats& stats : table->bones) {
      Require(!stats.valid || stats.mass >= body::kMinBoneMass, "a centroid without its mass");
    }
  }
}

void RunInput(std::span<const std::uint8_t> input) {
  sorvane::fuzz::BodySamplesFuzzHeader header;
  std::span<const std::uint8_t> arena;
  if (!sorvane::fuzz::ParseBodySamplesFuzzInput(input, header, arena)) return;
  sorvane::fuzz::LoadArena(*space, arena);
  body::ResetBodyStateForTesting();
  RunReaders(space->base(), header);

  // Whole passes from empty state; each takes the sample mutex itself.
  body::ResetBodyStateForTesting();
  const char* broken = sorvane::fuzz::RunBodyPasses(*space, header, 3, nullptr);
  Require(broken == nullptr, broken ? broken : "");
}

sorvane::fuzz::InputThread* input_thread = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::GuestAddressSpace guest_space;
  sorvane::fuzz::CommitArena(guest_space);
  space = &guest_space;
  static auto owned_table = std::make_unique<body::BoneSampleTable>();
  table = owned_table.get();
  sorvane::native_scene::InstallGuardedReadHandler();
  // The passes run the guest-side upper body, head and arms.
  body::SetHostCallsForTesting(&sorvane::fuzz::BodyPassHost());
  FLAGS_sorvane_vr_body_ik_storage_().store(true);
  FLAGS_sorvane_vr_render_owned_upper_body_storage_().store(false);
  // Never joined: it waits for inputs until the process exits.
  input_thread = new sorvane::fuzz::InputThread(&RunInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_thread->Run({data, size});
  return 0;
}
