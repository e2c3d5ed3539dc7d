#pragma once

// The body's host for tests: installed for its lifetime in place of the real
// bridge, vest, clock, identity store, key query and diagnostics folder.
// Tracking snapshot and flags are settable; every call is recorded; the
// clock starts at 100 s and moves only when told; the diagnostics folder is
// a fresh temporary one.
//
// Threads: the host's calls may come from any thread; each takes the fake's
// mutex. A test sets the fields before the body runs and reads them after it
// returned (or under Lock() while body threads still run).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qel_test/temp_dir.h"
#include "vr/body/host_calls.h"

namespace sorvane::vr::body_ik::test {

class FakeHost {
 public:
  static constexpr std::int64_t kStartNs = 100'000'000'000;

  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

  void AdvanceNs(std::int64_t ns);
  const std::filesystem::path& log_folder() const { return logs_.path(); }

  // Answers of the bridge.
  TrackingSnapshot snapshot;  // what read_tracking_snapshot copies out
  bool wipeout_guard = false;
  bool seated_posture = false;
  bool body_scene_present = false;
  bool spectator_turn = false;
  float kick_pulse = 0.0f;
  bool overridden_view_valid = false;
  std::uint32_t overridden_view_camera = 0;
  native_scene::Matrix overridden_view = kIdentityMatrix;
  // Answers of the identity store (MeshContext to owner) and the keys held.
  std::map<std::uint32_t, std::uint32_t> owners;
  std::set<std::uint16_t> keys_down;

  // The clock.
  std::int64_t now_ns = kStartNs;
  int clock_reads = 0;

  // Calls, by the HostCalls member name, in order.
  std::vector<std::string> calls;
  std::vector<native_scene::Matrix> body_anchors;
  std::vector<native_scene::Matrix> render_body_anchors;
  std::vector<native_scene::Matrix> respawn_anchors;
  struct HeadingHint {
    bool airborne;
    double since_seconds;
  };
  std::vector<HeadingHint> heading_hints;
  struct HeadingAngle {
    bool valid;
    float angle;
  };
  std::vector<HeadingAngle> heading_angles;
  std::vector<double> vest_ticks;
  struct BoardMotion {
    double now;
    std::uint32_t entity, model;
    float x, y, z;
    bool contact, support20, support24;
  };
  std::vector<BoardMotion> board_motions;

 private:
  static FakeHost& Current();

  std::mutex mutex_;
  qel::test::TempDir logs_;
  HostCalls table_;
};

}  // namespace sorvane::vr::body_ik::test
