/*
 * Fills a table of host functions with lambdas that answer from one fake object's fields and
 * record what they were called with. The constructor makes the object current and then installs
 * the table; a call through the table looks up the current object, takes its mutex, notes the
 * call, then stores the arguments or returns the preset answer. The destructor undoes the two
 * steps in reverse.
 */
#include "fake_host.h"

#include <gtest/gtest.h>

#include <atomic>

namespace sorvane::vr::body_ik::test {

namespace {
// The table's lambdas capture nothing, so this pointer is their only way to the instance whose
// fields they use.
std::atomic<FakeHost*> current{nullptr};
}  // namespace

// Dereferences without a null test, so it may run only while a FakeHost is current.
FakeHost& FakeHost::Current() { return *current.load(std::memory_order_acquire); }

FakeHost::FakeHost() {
  HostCalls& t = table_;
  t.read_tracking_snapshot = [](TrackingSnapshot* out) {
    FakeHost& f = Current();
    // std::mutex is not recursive: a thread that holds Lock() must release it before it makes a
    // host call or calls AdvanceNs.
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("read_tracking_snapshot");
    if (!out) return false;
    *out = f.snapshot;
    // The copy above is made even when the head is invalid, so a caller that gets false still
    // finds the other fields filled in.
    return f.snapshot.headValid;
  };
  t.is_wipeout_guard_active = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("is_wipeout_guard_active");
    return f.wipeout_guard;
  };
  t.is_seated_posture_enabled = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("is_seated_posture_enabled");
    return f.seated_posture;
  };
  t.is_first_person_body_scene_present = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("is_first_person_body_scene_present");
    return f.body_scene_present;
  };
  t.is_challenge_spectator_turn_active = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("is_challenge_spectator_turn_active");
    return f.spectator_turn;
  };
  t.sample_riding_kick_pulse = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("sample_riding_kick_pulse");
    return f.kick_pulse;
  };
  t.publish_body_anchor = [](const native_scene::Matrix& anchor) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("publish_body_anchor");
    // Name and argument are recorded under one lock, so the nth anchor here belongs to the nth
    // "publish_body_anchor" in `calls`, even with several threads calling.
    f.body_anchors.push_back(anchor);
  };
  t.publish_render_body_anchor = [](const native_scene::Matrix& anchor) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("publish_render_body_anchor");
    f.render_body_anchors.push_back(anchor);
  };
  t.invalidate_first_person_body_anchor_for_reacquire = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("invalidate_first_person_body_anchor_for_reacquire");
  };
  t.rebase_first_person_body_anchor_for_respawn = [](const native_scene::Matrix& anchor) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("rebase_first_person_body_anchor_for_respawn");
    f.respawn_anchors.push_back(anchor);
  };
  t.get_overridden_view_matrix = [](std::uint32_t camera, native_scene::Matrix& out) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("get_overridden_view_matrix");
    // On a refusal `out` keeps the caller's value. With overridden_view_camera at 0, a request for
    // camera 1 returns false even though the view is valid.
    if (!f.overridden_view_valid || camera != f.overridden_view_camera) return false;
    out = f.overridden_view;
    return true;
  };
  t.set_body_heading_hint = [](bool airborne, double since_seconds) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("set_body_heading_hint");
    f.heading_hints.push_back({airborne, since_seconds});
  };
  t.set_body_heading_angle = [](bool valid, float angle) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("set_body_heading_angle");
    f.heading_angles.push_back({valid, angle});
  };
  t.vest_tick = [](double now_seconds) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("vest_tick");
    f.vest_ticks.push_back(now_seconds);
  };
  t.vest_update_board_motion = [](double now, std::uint32_t entity, std::uint32_t model, float x,
                                  float y, float z, bool contact, bool support20, bool support24) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("vest_update_board_motion");
    // Positional initialization: the order must match BoardMotion's members, as swapped neighbours
    // of one type would still compile.
    f.board_motions.push_back({now, entity, model, x, y, z, contact, support20, support24});
  };
  t.vest_reset_board_motion = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("vest_reset_board_motion");
  };
  // Clock reads are counted, not listed: the body reads the clock often.
  t.steady_clock_ns = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    ++f.clock_reads;
    return f.now_ns;
  };
  t.lookup_owner = [](std::uint32_t context, std::uint32_t* owner) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("lookup_owner");
    const auto it = f.owners.find(context);
    // Context 0 has no owner even if a test put key 0 in the map; a miss leaves `*owner`
    // unwritten.
    if (context == 0 || it == f.owners.end()) return false;
    if (owner) *owner = it->second;
    return true;
  };
  t.is_host_key_down = [](std::uint16_t key) {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("is_host_key_down");
    return f.keys_down.count(key) != 0;
  };
  t.diagnostics_folder = [] {
    FakeHost& f = Current();
    std::lock_guard lock(f.mutex_);
    f.calls.push_back("diagnostics_folder");
    // The lambda's deduced return type is a plain path, so the caller gets a copy.
    return f.logs_.path();
  };

  FakeHost* expected = nullptr;
  const bool first = current.compare_exchange_strong(expected, this);
  EXPECT_TRUE(first) << "one FakeHost at a time";
  // Comes after the exchange, so that a call arriving through the table already finds a current
  // instance.
  SetHostCallsForTesting(&table_);
}

FakeHost::~FakeHost() {
  SetHostCallsForTesting(nullptr);
  FakeHost* self = this;
  // Clears the pointer only if it still names this object, so a second instance that failed the
  // check above does not unseat the first.
  current.compare_exchange_strong(self, nullptr);
}

void FakeHost::AdvanceNs(std::int64_t ns) {
  std::lock_guard lock(mutex_);
  now_ns += ns;
}

}  // namespace sorvane::vr::body_ik::test
