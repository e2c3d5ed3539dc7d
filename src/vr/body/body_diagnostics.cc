// The body's diagnostics files: the guest pass's health line, the rig graph
// of the local skater and the arm IK record, in the diagnostics folder the
// host names ("logs" under the working folder).

#include "vr/body/body_diagnostics.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <locale>
#include <system_error>
#include <vector>

#include "vr/body/body.h"
#include "vr/body/body_state_owner.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest_pass.h"
#include "vr/body/host_calls.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {

namespace {

// Each of the three writers claims its turn with a compare-and-swap on its own atomic before it
// opens a file, then formats what the pass hands it and changes none of it. The health line is
// appended and the arm record replaces its file, both at this interval but with separate
// last-write times, so neither delays the other. The rig graph needs the shared weight of every
// bone pair and gets it from one PairWeights matrix, while the arm chains need few pairs and scan
// the samples per link through PairSkinWeight.
constexpr std::int64_t kDiagIntervalMs = 1000;
constexpr std::uint32_t kMaxNeighbours = 8;
// Compared with the unclamped weight. The heading of the STRONG_EDGES section spells out the same
// 64 as text, so the two must change together.
constexpr std::uint32_t kStrongEdgeWeight = 64;
// Limits what is printed and the score neighbours are ranked by; the sums themselves stay
// unclamped.
constexpr std::uint32_t kWeightClamp = 65535;
// Bounds the index into a part's used and source arrays, whatever bone_count says.
constexpr std::uint32_t kMaxPartSlots = 64;

// Indexed by the same slot number as BodyRoleMap::bone, so the order here must follow the role
// slots or the rig file labels the wrong bones.
constexpr const char* kRoleNames[kBodyRoleSlots] = {
    "neck",           "left_shoulder", "left_upperarm",  "left_forearm", "left_hand",
    "right_shoulder", "right_upperarm", "right_forearm", "right_hand"};

// The chains of the standard skeleton, shoulder to hand.
constexpr std::int32_t kExpectedLeft[kArmChainBones] = {13, 75, 14, 76, 77, 15, 16};
constexpr std::int32_t kExpectedRight[kArmChainBones] = {9, 71, 10, 72, 73, 11, 12};

// Zero in either time stands for no write yet, and the interval is then measured from clock zero.
// rig_written is a claim as well as a record: it is set before the file is opened and cleared
// again when the open fails.
struct WriteTimes {
  std::atomic<std::int64_t> diag_last_ms{0};
  std::atomic<std::uint64_t> arm_diag_last_ms{0};
  std::atomic<bool> rig_written{false};
};
WriteTimes& Writes() { return BodyState::Record<WriteTimes>(); }

// Opens `name` in the diagnostics folder, creating the folder first; a
// folder that cannot be made shows as a stream that is not good.
std::ofstream OpenDiagnosticsFile(const char* name, std::ios::openmode mode) {
  std::ofstream out;
  const HostCalls& host = Host();
  if (!host.diagnostics_folder) return out;
  const std::filesystem::path folder = host.diagnostics_folder();
  if (folder.empty()) return out;
  // The error_code overload does not throw, and the code is not examined because a missing folder
  // makes the open below fail by itself. A folder that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Binary mode keeps each newline as the single byte written, without the platform's line-end
  // translation. The caller's mode decides between appending and replacing.
  out.open(folder / name, mode | std::ios::out | std::ios::binary);
  // Numbers in the same form wherever the program runs.
  out.imbue(std::locale::classic());
  return out;
}

const char* Bit(bool value) { return value ? "1" : "0"; }

// Guards each index into the table's bones and palette and into the pair matrix, since samples,
// roles and joints can carry numbers outside the range.
bool InTable(std::int32_t bone) {
  return bone >= 0 && bone < static_cast<std::int32_t>(kMaxSourceBones);
}

std::uint32_t Clamped(std::uint32_t weight) { return std::min(weight, kWeightClamp); }

// The weight a sample gives `bone`: the largest of its weights naming it.
std::uint32_t SampleWeight(const SkinSample& sample, std::int32_t bone) {
  // Takes the largest and not the sum: a sample naming bone 14 with weights 100 and 40 gives it
  // 100. A bone the sample does not name gets 0.
  std::uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    if (sample.bone[i] == bone) w = std::max<std::uint32_t>(w, sample.weight[i]);
  }
  return w;
}

// Every pair's shared weight at once, over the table's index range: one
// pass over the samples in place of one per pair.
class PairWeights {
 public:
  // Allocates a full square matrix of kMaxSourceBones per side, zeroed, then adds each sample's
  // pairs to it. For two bones inside the table the result equals PairSkinWeight, because a sample
  // naming just one of them would add 0 there.
  explicit PairWeights(std::span<const SkinSample> samples)
      : weights_(std::size_t{kMaxSourceBones} * kMaxSourceBones, 0) {
    for (const SkinSample& sample : samples) {
      std::int32_t bones[4];
      std::uint32_t w[4];
      int n = 0;
      for (int i = 0; i < 4; ++i) {
        const std::int32_t b = sample.bone[i];
        // Gathers each distinct bone once, so a bone named in two slots does not count its pairs
        // twice. The search covers the first n entries, the part of the array already filled.
        if (!InTable(b) || std::find(bones, bones + n, b) != bones + n) continue;
        bones[n] = b;
        w[n] = SampleWeight(sample, b);
        ++n;
      }
      for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
          // A sample with weights 100, 60 and 30 on three bones adds 60 to the first pair and 30
          // to each of the other two.
          const std::uint32_t shared = std::min(w[i], w[j]);
          // Stored in both orders, so a lookup need not sort its two indices.
          At(bones[i], bones[j]) += shared;
          At(bones[j], bones[i]) += shared;
        }
      }
    }
  }
  // Both indices must be inside the table, as nothing is checked here; the rig writer asks for
  // bones that have passed InTable.
  std::uint32_t operator()(std::int32_t a, std::int32_t b) const {
    return a == b ? 0 : weights_[Index(a, b)];
  }

 private:
  static std::size_t Index(std::int32_t a, std::int32_t b) {
    return static_cast<std::size_t>(a) * kMaxSourceBones + static_cast<std::size_t>(b);
  }
  std::uint32_t& At(std::int32_t a, std::int32_t b) { return weights_[Index(a, b)]; }
  std::vector<std::uint32_t> weights_;
};

void WriteRigFile(std::ostream& out, const BoneSampleTable& table, const BodyRoleMap& detected,
                  const BodyRoleMap& resolved, std::uint32_t entity,
                  const SkaterSampleStore& store) {
  // The floor on the height keeps a flat or empty table from dividing by zero. With height 2 the
  // scale is 0.5, so a centroid 1 above min_y prints as 0.5.
  const float h = 1.0f / std::max(1e-4f, table.height);
  auto write_norm = [&](const float* c) {
    out << (c[0] - table.median_x) * h << ' ' << (c[1] - table.min_y) * h << ' '
        << (c[2] - table.median_z) * h;
  };

  // The hex flag stays set on a stream, so dec must follow the entity or the counts after it would
  // print in hexadecimal.
  out << "Sorvane VR skater rig graph diagnostic\n"
      << "entity=0x" << std::hex << entity << std::dec
      << " source_bones=" << store.source_bone_count << " samples=" << store.samples.size()
      << " height=" << table.height << " center_x=" << table.median_x
      << " center_z=" << table.median_z << "\n\n";

  out << "ROLE_GUESSES (diagnostic only; these are NOT trusted)\n";
  for (int i = 0; i < kBodyRoleSlots; ++i) {
    const std::int32_t r = resolved.bone[i];
    out << kRoleNames[i] << ": detected=" << detected.bone[i] << " resolved=" << r;
    // The range test must come first, because an unresolved role may hold an index that cannot be
    // used on the table. Such a role still gets its line, without position or mass.
    if (InTable(r) && table.bones[r].valid) {
      const float* c = table.bones[r].model_centroid;
      out << " norm=(" << (c[0] - table.median_x) * h << ',' << (c[1] - table.min_y) * h << ','
          << (c[2] - table.median_z) * h << ')' << " mass=" << table.bones[r].mass;
    }
    out << '\n';
  }

  // The valid source bones, in list order.
  std::vector<std::int32_t> valid;
  // The count is capped before it bounds the walk over source_bones.
  const std::uint32_t listed = std::min(store.source_bone_count, kMaxSourceBones);
  for (std::uint32_t i = 0; i < listed; ++i) {
    const std::int32_t b = store.source_bones[i];
    if (InTable(b) && table.bones[b].valid) valid.push_back(b);
  }
  const PairWeights weight(store.samples);

  out << "\nBONES\n"
      << "# index local_x local_y local_z norm_x norm_y norm_z mass matrix_tx matrix_ty "
         "matrix_tz | strongest_skin_neighbors(index:score)\n";
  struct Neighbour {
    std::int32_t bone;
    std::uint32_t score;
  };
  std::vector<Neighbour> neighbours;
  for (const std::int32_t b : valid) {
    const BoneStats& stats = table.bones[b];
    const float* c = stats.model_centroid;
    out << b << ' ' << c[0] << ' ' << c[1] << ' ' << c[2] << ' ';
    write_norm(c);
    out << ' ' << stats.mass << ' ';
    // A bone without a palette matrix prints three zeros, which keeps the number of columns the
    // same on each row.
    if (table.palette_valid[b]) {
      const float* t = &table.palette[b].m[12];
      out << t[0] << ' ' << t[1] << ' ' << t[2];
    } else {
      out << "0 0 0";
    }
    out << " |";
    neighbours.clear();
    for (const std::int32_t other : valid) {
      const std::uint32_t w = weight(b, other);
      // Ranking uses the clamped score, so sums of 70000 and 90000 both become 65535 and keep
      // their list order. A bone's weight with itself is 0, which keeps it out of its own
      // neighbours.
      if (w != 0) neighbours.push_back({other, Clamped(w)});
    }
    // Stable: among equal scores the one met first in the list ranks higher.
    std::stable_sort(neighbours.begin(), neighbours.end(),
                     [](const Neighbour& x, const Neighbour& y) { return x.score > y.score; });
    const std::size_t shown = std::min<std::size_t>(neighbours.size(), kMaxNeighbours);
    for (std::size_t k = 0; k < shown; ++k) {
      out << ' ' << neighbours[k].bone << ':' << neighbours[k].score;
    }
    out << '\n';
  }

  out << "\nSTRONG_EDGES\n"
      << "# bone_a bone_b shared_skin_score (unique pairs, score >= 64)\n";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Starting after i visits each pair of list positions once, which the section's heading
    // promises.
    for (std::size_t j = i + 1; j < valid.size(); ++j) {
      const std::uint32_t w = weight(valid[i], valid[j]);
      if (w >= kStrongEdgeWeight) out << valid[i] << ' ' << valid[j] << ' ' << Clamped(w) << '\n';
    }
  }

  out << "\nThis file is diagnostic only. Send it back so the VR arm solver can be hard-bound to "
         "the real deforming chains.\n";
}

}  // namespace

std::uint32_t PairSkinWeight(std::span<const SkinSample> samples, std::int32_t a,
                             std::int32_t b) {
  // A negative index must not reach the scan, where it would match any sample slot holding the
  // same negative value. No upper bound is needed, as the indices are compared and not used to
  // address an array.
  if (a < 0 || b < 0 || a == b) return 0;
  std::uint32_t sum = 0;
  for (const SkinSample& sample : samples) {
    sum += std::min(SampleWeight(sample, a), SampleWeight(sample, b));
  }
  return sum;
}

void WriteFirstPersonDiagLine() {
  // The interval check works in milliseconds: after a write at 5000, a call at 5999 returns and
  // one at 6000 goes on. The time is claimed before the file is opened, so a failed open also uses
  // up the interval.
  const std::int64_t now = BodyNowNs() / 1'000'000;
  std::int64_t last = Writes().diag_last_ms.load();
  if (now - last < kDiagIntervalMs) return;
  // Another writer in the same second wins; this one writes nothing.
  if (!Writes().diag_last_ms.compare_exchange_strong(last, now)) return;

  std::ofstream out = OpenDiagnosticsFile(kFirstPersonDiagName, std::ios::app);
  // Without a folder the stream is closed yet not failed: nothing to do.
  if (!out.is_open()) return;
  // The counters are loaded one by one, so a line may mix values from slightly different moments
  // if they change meanwhile.
  const GuestPassCounters& c = GuestCounters();
  const GuestPassDiagnostics& d = GuestDiagnostics();
  // Owner and entity print in hexadecimal and the rest in decimal. The height is held in
  // thousandths, so 1750 prints as 1.75.
  out << "[BODY]"
      << " hooks=" << c.hooks.load() << " invalid=" << c.invalid.load()
      << " tracking_inactive=" << c.tracking_inactive.load()
      << " owner_direct=" << c.owner_direct.load() << " owner_fallback=" << c.owner_fallback.load()
      << " owner_fail=" << c.owner_fail.load() << " selection_fail=" << c.selection_fail.load()
      << " sample_fail=" << c.sample_fail.load() << " frame_fail=" << c.frame_fail.load()
      << " anchor_fail=" << c.anchor_fail.load() << " published=" << c.published.load()
      << " ik_attempts=" << c.ik_attempts.load() << " left_hand=" << c.left_hand.load()
      << " right_hand=" << c.right_hand.load() << " patched_bones=" << c.patched_bones.load()
      << " owner=0x" << std::hex << d.owner.load() << " entity=0x" << d.entity.load() << std::dec
      << " tracking=" << d.tracking.load() << " authored=" << d.authored.load()
      << " fp=" << d.fp.load() << " ik=" << d.ik.load()
      << " height=" << static_cast<double>(d.height.load()) / 1000.0 << '\n';
}

void WriteRigHierarchyDiagnostic(const BoneSampleTable& table, const BodyRoleMap& detected,
                                 const BodyRoleMap& resolved, std::uint32_t entity) {
  WriteRigHierarchyDiagnosticFrom(table, detected, resolved, entity, SampleStore(),
                                  BodyRoleVoteFrames());
}

void WriteRigHierarchyDiagnosticFrom(const BoneSampleTable& table, const BodyRoleMap& detected,
                                     const BodyRoleMap& resolved, std::uint32_t entity,
                                     const SkaterSampleStore& store, std::uint32_t vote_frames) {
  std::atomic<bool>& rig_written = Writes().rig_written;
  // These conditions are tested before the claim, so a pass that comes too early, or has no median
  // to centre the positions on, leaves the single write to a later one.
  if (rig_written.load() || vote_frames < kRigDiagnosticVoteFrames || !table.median_valid) return;
  bool expected = false;
  if (!rig_written.compare_exchange_strong(expected, true)) return;
  std::ofstream out = OpenDiagnosticsFile(kRigHierarchyName, std::ios::trunc);
  if (!out) {
    // A later pass tries again.
    rig_written.store(false);
    return;
  }
  WriteRigFile(out, table, detected, resolved, entity, store);
}

void WriteArmChainDiagLines(std::ostream& out, const BoneSampleTable& table,
                            std::span<const SkinSample> samples, const char* label,
                            const std::int32_t joints[kArmChainBones]) {
  out << label << " joints:";
  for (int i = 0; i < kArmChainBones; ++i) {
    const std::int32_t j = joints[i];
    out << ' ' << j;
    // A joint outside the table prints as a bare number. Inside it, m tells whether the palette
    // matrix is valid and c whether the bone's statistics are.
    if (InTable(j)) {
      out << "[m=" << Bit(table.palette_valid[j] != 0) << ",c=" << Bit(table.bones[j].valid != 0)
          << ",mass=" << table.bones[j].mass << ']';
    }
  }
  out << '\n' << label << " links:";
  // Each link pairs a joint with the one before it, so seven joints give six numbers. A 0 means
  // that no sample gives weight to both bones, or that an index is negative or repeated.
  for (int i = 1; i < kArmChainBones; ++i) {
    out << ' ' << Clamped(PairSkinWeight(samples, joints[i - 1], joints[i]));
  }
  out << '\n';
}

void WriteArmIkDiagnostic(const BoneSampleTable& table, const ArmChainMap& named,
                          const ArmChainMap& direct, const ArmChainMap& chosen,
                          const TrackingSnapshot& snapshot, const BoneTransformPatchList& list) {
  WriteArmIkDiagnosticFrom(table, named, direct, chosen, snapshot, list, SampleStore());
}

void WriteArmIkDiagnosticFrom(const BoneSampleTable& table, const ArmChainMap& named,
                              const ArmChainMap& direct, const ArmChainMap& chosen,
                              const TrackingSnapshot& snapshot, const BoneTransformPatchList& list,
                              const SkaterSampleStore& store) {
  // A negative clock reading becomes 0 before the cast, which would otherwise turn it into a huge
  // unsigned time.
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(BodyNowNs(), 0)) /
                            1'000'000;
  std::uint64_t last = Writes().arm_diag_last_ms.load();
  if (now - last < static_cast<std::uint64_t>(kDiagIntervalMs)) return;
  if (!Writes().arm_diag_last_ms.compare_exchange_strong(last, now)) return;

  // Truncation leaves just the latest record in the file, unlike the health line, which grows.
  std::ofstream out = OpenDiagnosticsFile(kArmIkDiagName, std::ios::trunc);
  // Without a folder the stream is closed yet not failed: the chain lines
  // below scan every sample for nothing.
  if (!out.is_open()) return;
  out << "Sorvane VR arm IK resolver diagnostic\n"
      << "rx2_named_valid=" << Bit(named.valid) << " rx2_score=" << named.score
      << " direct_valid=" << Bit(direct.valid) << " direct_score=" << direct.score
      << " chosen_valid=" << Bit(chosen.valid) << " chosen_score=" << chosen.score
      << " hand_tracking_L=" << Bit(snapshot.leftHandValid)
      << " hand_tracking_R=" << Bit(snapshot.rightHandValid) << " patch_saved=" << list.count
      << " part_remaps=" << store.skeletons.size() << " used_bones=" << store.source_bone_count
      << " samples=" << store.samples.size() << '\n';
  // A view of the store's samples and not a copy, so the store must stay unchanged until the chain
  // lines are written.
  const std::span<const SkinSample> samples(store.samples);
  WriteArmChainDiagLines(out, table, samples, "EXPECTED_LEFT", kExpectedLeft);
  WriteArmChainDiagLines(out, table, samples, "EXPECTED_RIGHT", kExpectedRight);
  // A chain map's joints are printed when the map is valid. The direct map appears through its
  // flag and score above, without chain lines.
  if (named.valid) {
    WriteArmChainDiagLines(out, table, samples, "RX2_LEFT", named.sides[0].chain);
    WriteArmChainDiagLines(out, table, samples, "RX2_RIGHT", named.sides[1].chain);
  }
  if (chosen.valid) {
    WriteArmChainDiagLines(out, table, samples, "CHOSEN_LEFT", chosen.sides[0].chain);
    WriteArmChainDiagLines(out, table, samples, "CHOSEN_RIGHT", chosen.sides[1].chain);
  }
  for (std::size_t i = 0; i < store.skeletons.size(); ++i) {
    const SkeletonRecord& part = store.skeletons[i];
    out << "PART " << i << " bone_count=" << part.bone_count << " seen=" << part.used_count
        << " slots=";
    const std::uint32_t slots = std::min(part.bone_count, kMaxPartSlots);
    for (std::uint32_t j = 0; j < slots; ++j) {
      // Lists the slots marked 1 as slot:source, so 3:14 means that the part's slot 3 refers to
      // source bone 14.
      if (part.used[j] == 1) out << j << ':' << part.source[j] << ',';
    }
    out << '\n';
  }
}

}  // namespace sorvane::vr::body_ik
