// The rotation timing CSV and the roomscale offset.

#include "vr/body/rotation_timing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "vr/body/body_settings.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik {

// The column order must match the writes in WriteRotationTimingCsv, 55 values per row. A file that
// already has content keeps its old header, so changed columns need a new file.
const char* const kRotationTimingCsvHeader =
    "us,entity,side,pose_seq,pose_age_us,auth_seq,auth_age_us,ctrl_x,ctrl_y,ctrl_z,target_x,"
    "target_y,target_z,anchor_x,anchor_y,anchor_z,anchor_r00,anchor_r01,anchor_r02,anchor_r10,"
    "anchor_r11,anchor_r12,anchor_r20,anchor_r21,anchor_r22,body_r00,body_r01,body_r02,body_r10,"
    "body_r11,body_r12,body_r20,body_r21,body_r22,spine3_r00,spine3_r01,spine3_r02,spine3_r10,"
    "spine3_r11,spine3_r12,spine3_r20,spine3_r21,spine3_r22,shoulder_r00,shoulder_r01,"
    "shoulder_r02,shoulder_r10,shoulder_r11,shoulder_r12,shoulder_r20,shoulder_r21,shoulder_r22,"
    "shoulder_x,shoulder_y,shoulder_z";

namespace {

// The upper spine of the standard skeleton.
constexpr std::uint32_t kSpine3 = 5;

std::mutex& CsvMutex() {
  // Built on first use, which C++ makes thread-safe for a function-local static.
  static std::mutex mutex;
  return mutex;
}

void WriteRow3(std::ostream& out, const float* v) { out << v[0] << ',' << v[1] << ',' << v[2]; }

}  // namespace

// Writes the nine rotation values row by row, without a trailing comma; the caller places the
// separators around them.
void WriteMatrix3x3Csv(std::ostream& out, const Matrix& m) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i != 0 || j != 0) out << ',';
      out << m.m[4 * i + j];
    }
  }
}

void WriteRotationTimingCsv(const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                            const Matrix& anchor, const ArmChainMap& map, std::uint32_t entity) {
  // Checked before the lock is taken, so with the diagnostic off a call costs no more than this
  // test.
  if (!FLAGS_sorvane_vr_rotation_timing_diag_storage_().load() || !map.valid) return;
  // Held from the header check to the last row, so that two threads cannot both write the header
  // or mix their rows.
  std::lock_guard lock(CsvMutex());
  const HostCalls& host = Host();
  if (!host.diagnostics_folder) return;
  const std::filesystem::path folder = host.diagnostics_folder();
  std::error_code ec;
  // The error code form does not throw; if the folder cannot be made, opening the file fails and
  // the function returns.
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path file = folder / kRotationTimingCsvName;
  const bool exists = std::filesystem::exists(file, ec);
  // The size is asked for only when the file exists. An error while reading it counts as empty,
  // which may repeat the header but does not leave it out.
  const bool header_due = !exists || std::filesystem::file_size(file, ec) == 0 || ec;
  // Binary mode keeps the line ends as a bare newline on Windows as well.
  std::ofstream out(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!out) return;
  if (header_due) out << kRotationTimingCsvHeader << '\n';

  const Matrix spine = table.palette_valid[kSpine3] ? table.palette[kSpine3] : kIdentityMatrix;
  for (int side = 0; side < 2; ++side) {
    // The first bone of the arm chain supplies the shoulder columns. A side without a usable bone
    // or a tracked hand gets no row, so a call writes zero, one or two rows.
    const std::int32_t s = map.sides[side].chain[0];
    const bool tracked = side == 0 ? snapshot.leftHandValid : snapshot.rightHandValid;
    if (s < 0 || s >= static_cast<std::int32_t>(kMaxSourceBones) || !table.palette_valid[s] ||
        !table.bones[s].valid || !tracked) {
      continue;
    }
    const Matrix& ctrl = side == 0 ? snapshot.leftHandPose : snapshot.rightHandPose;
    // The controller pose is in tracking space; the anchor carries it into the world.
    const Matrix target = native_scene::MulMatrix4x4(ctrl, anchor);
    // Negative times become 0 before the unsigned cast, which would otherwise wrap them to huge
    // values.
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(BodyNowNs(), 0)) / 1000;
    out << us << ',' << entity << ',' << side << ',' << snapshot.trackingSequence << ','
        << snapshot.headAgeMicros << ',' << snapshot.gameCameraSequence << ','
        << snapshot.gameCameraAgeMicros << ',';
    WriteRow3(out, &ctrl.m[12]);
    out << ',';
    WriteRow3(out, &target.m[12]);
    out << ',';
    WriteRow3(out, &anchor.m[12]);
    out << ',';
    WriteMatrix3x3Csv(out, anchor);
    out << ',';
    WriteMatrix3x3Csv(out, table.world);
    out << ',';
    WriteMatrix3x3Csv(out, spine);
    out << ',';
    WriteMatrix3x3Csv(out, table.palette[s]);
    out << ',';
    WriteRow3(out, table.bones[s].world_centroid);
    out << '\n';
  }
}

// Returns true only after writing all three components; on false the caller's offset is untouched.
bool ComputeRoomscaleOffset(const BoneSampleTable& table, const TrackingSnapshot& snapshot,
                            const Matrix& anchor, float offset[3]) {
  if (!offset || !FLAGS_sorvane_vr_roomscale_body_storage_().load()) return false;
  const float x = snapshot.headPose.m[12];
  const float z = snapshot.headPose.m[14];
  // Horizontal distance of the head from the tracking origin; height plays no part.
  const float d = std::sqrt(x * x + z * z);
  const double radius_setting = FLAGS_sorvane_vr_roomscale_lean_radius_storage_().load();
  const float rho =
      std::max(snapshot.worldScale, 0.001f) *
      static_cast<float>(std::isfinite(radius_setting) ? std::max(radius_setting, 0.0) : 0.0);
  // NaN fails the comparison and gives no offset.
  if (!(d > rho + 1e-5f)) return false;
  const double follow_setting = FLAGS_sorvane_vr_roomscale_follow_storage_().load();
  const float f = static_cast<float>(std::clamp(follow_setting, 0.0, 1.5));
  if (!(f > 0.0f)) return false;
  // Only the distance beyond the lean radius counts, which makes the offset start from zero at its
  // edge. With d = 0.5, rho = 0.2 and f = 1, k is 0.6, so an x of 0.5 becomes 0.3.
  const float k = (d - rho) / d * f;
  const float v[3] = {x * k, 0.0f, z * k};
  float w[3];
  float q[3];
  for (int j = 0; j < 3; ++j) {
    // The offset is a direction, so only the rotation rows of the anchor apply and its translation
    // is left out.
    w[j] = v[0] * anchor.m[j] + v[1] * anchor.m[4 + j] + v[2] * anchor.m[8 + j];
  }
  for (int j = 0; j < 3; ++j) {
    const Matrix& inv = table.world_inverse;
    // Then from the world into the body's own frame, again without translation.
    q[j] = w[0] * inv.m[j] + w[1] * inv.m[4 + j] + w[2] * inv.m[8 + j];
  }
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
  if (!std::isfinite(len) || len < 1e-6f) return false;
  // A height of 1.6 allows an offset of up to 2.0; below a height of 0.2 the floor of 0.25 takes
  // over.
  const float limit = std::max(0.25f, 1.25f * table.height);
  const float scale = len > limit ? limit / len : 1.0f;
  // Scaling all three components alike shortens the offset without changing its direction.
  for (int j = 0; j < 3; ++j) offset[j] = q[j] * scale;
  return true;
}

}  // namespace sorvane::vr::body_ik
