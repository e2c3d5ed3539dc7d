// The hook layer's overrides over stand-in bodies in guest memory: what each
// forwards and when, the draw-list suppression, the auto-exposure pin, the
// frame-end pacing on a fake clock, and the handoff to the scene assembly.

#include "capture/hooks/native_render.h"
#include "capture/capture_state.h"
#include "capture/stores/native_scene_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/body_pass_link.h"
#include "capture/hooks/scene_link.h"
#include "capture/renderer_link.h"
#include "capture/scene_frame.h"
#include "guest_space_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/memory/address_layout.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

QEL_DECLARE_BOOL(sorvane_native_render);
QEL_DECLARE_BOOL(sorvane_guest_fps_cap_auto);
QEL_DECLARE_BOOL(sorvane_autoexposure_pin);
QEL_DECLARE_DOUBLE(sorvane_guest_fps_cap);
QEL_DECLARE_INT32(sorvane_native_render_log_interval);

namespace sorvane::native_render {
namespace {

using qel::test::ScopedScalar;

// --- What the stand-ins saw, in order.

std::vector<std::string> calls;
void Note(std::string text) { calls.push_back(std::move(text)); }

// The mesh draw override compares this count around its body and passes the outcome on as
// "changed". RecordingBuild raises it as well, which gives the breakdown its draws per frame.
std::uint64_t generation = 0;
// With 0, an entry from a draw list is keyed by the low byte of its MeshContext, and a direct mesh
// draw gets key 0.
std::uint32_t mesh_key = 0;          // what the mesh capture returns
std::uint32_t quad_key = 0;          // what the quad-list capture returns
std::uint64_t body_r3 = 0xBAD00003;  // what the stand-in body leaves in r3
bool body_raises_generation = false;

// The guest array the draw-list stand-in saw, and its count.
std::vector<std::uint32_t> dispatched_contexts;
std::uint64_t dispatched_r6 = 0;
std::uint32_t dispatch_array = 0;
std::uint8_t* dispatch_base = nullptr;
// A nested dispatch the draw-list stand-in runs once: {r5, r6}.
bool nest_once = false;

void StandInBody(PPCContext& ctx, std::uint8_t*) {
  Note("body");
  if (body_raises_generation) ++generation;
  // A translated function changes the argument registers: forwarding must
  // use the values from before the call.
  ctx.r3 = body_r3;
  ctx.r4 = 0xBAD00004;
  ctx.r5 = 0xBAD00005;
  ctx.r6 = 0xBAD00006;
  ctx.r7 = 0xBAD00007;
}

// Declared here because the fixture stores its address before the definition, which in turn needs
// the names above.
void DispatchStandIn(PPCContext& ctx, std::uint8_t* base);

// The defaults are the starting point and the recorders replace them one by one. A recorder writes
// the arguments it got into its note in hexadecimal, so a swapped or truncated argument shows up
// in the text.
HookTargets RecordingTargets() {
  HookTargets t = DefaultHookTargets();
  t.capture_generation = [] { return generation; };
  t.capture_mesh_draw = [](const std::uint8_t*, std::uint32_t ctx, bool from_list, bool changed) {
    Note(fmt::format("mesh_draw({:x},{:d},{:d})", ctx, from_list, changed));
    return mesh_key != 0 ? mesh_key : (from_list ? ctx & 0xFFu : 0u);
  };
  t.capture_quad_list_draw = [](const std::uint8_t*, std::uint32_t r4, std::uint32_t count,
                                std::uint32_t r6, std::uint32_t r7, std::uint32_t& buffer) {
    Note(fmt::format("quad_list({:x},{:x},{:x},{:x})", r4, count, r6, r7));
    // The buffer is filled in even when the key is 0, so whether an event is appended has to
    // depend on the key.
    buffer = 0xB0F;
    return quad_key;
  };
  // The handle stays 64 bits wide here, unlike the other recorded values, so the note shows
  // whether its high bits survived.
  t.record_pointer_pair = [](std::uint64_t handle, std::uint32_t object) {
    Note(fmt::format("pointer_pair({:x},{:x})", handle, object));
  };
  t.snapshot_at_pack_exit = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("pack_exit({:x})", v));
  };
  // Distinct from every register value used, so that the fifth argument of the bone-transform call
  // can be recognized as the current instance.
  t.get_current_instance = [] { return 0x555u; };
  t.set_current_instance = [](std::uint32_t v) {
    Note(fmt::format("set_instance({:x})", v));
    // Plays the instance that was current before the call. The pack overrides have to set it again
    // after the body, seen as "set_instance(777)".
    return 0x777u;
  };
  t.snapshot_instances = [](const std::uint8_t*, std::uint32_t first, std::uint32_t count) {
    Note(fmt::format("snapshot_instances({:x},{:x})", first, count));
  };
  t.snapshot_model = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("snapshot_model({:x})", v));
  };
  t.snapshot_entity = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("snapshot_entity({:x})", v));
  };
  t.observe_bind_slot = [](const std::uint8_t*, std::uint32_t e, std::uint32_t s) {
    Note(fmt::format("bind_slot({:x},{:x})", e, s));
  };
  t.count_bind = [](std::uint32_t v) { Note(fmt::format("count_bind({:x})", v)); };
  t.on_unbind_context = [](std::uint32_t v) { Note(fmt::format("unbind({:x})", v)); };
  t.on_bind_contexts = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("bind_contexts({:x})", v));
  };
  t.on_bind_class = [](std::uint32_t e, native_entity::EntityClass k) {
    Note(fmt::format("bind_class({:x},{})", e, int(k)));
  };
  t.capture_scene_object = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("scene_object({:x})", v));
  };
  t.on_add_render_instance = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("render_instance({:x})", v));
  };
  t.stamp_photo_replay_heartbeat = [] { Note("stamp_replay"); };
  t.stamp_photo_activity = [] { Note("stamp_activity"); };
  t.stamp_photo_capture_begin = [] { Note("stamp_capture_begin"); };
  t.stamp_photo_capture_end = [] { Note("stamp_capture_end"); };
  t.stamp_movie_heartbeat = [] { Note("stamp_movie"); };
  t.on_movie_frame = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("movie_frame({:x})", v));
  };
  t.note_pfx_bank = [](const std::uint8_t*, std::uint32_t r4, std::uint32_t bank,
                       std::uint32_t value, std::uint32_t device) {
    Note(fmt::format("pfx_bank({:x},{:x},{:x},{:x})", r4, bank, value, device));
  };
  t.set_current_index_buffer = [](std::uint32_t v) { Note(fmt::format("index_buffer({:x})", v)); };
  t.set_stream_binding = [](std::uint32_t s, std::uint32_t b, std::uint32_t o, std::uint32_t st) {
    Note(fmt::format("stream({:x},{:x},{:x},{:x})", s, b, o, st));
  };
  t.set_pass_target = [](std::uint32_t v) { Note(fmt::format("pass_target({:x})", v)); };
  t.set_viewport_record = [](std::uint32_t s, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    Note(fmt::format("viewport({:x},{:x},{:x},{:x})", s, a, b, c));
  };
  t.set_render_target = [](std::uint32_t slot, std::uint32_t v) {
    Note(fmt::format("render_target({},{:x})", slot, v));
  };
  t.on_draw_done = [](const std::uint8_t*, std::uint32_t kind, std::uint32_t a1, std::uint32_t a2,
                      std::uint32_t a3, std::uint32_t a4) {
    Note(fmt::format("draw_done({},{:x},{:x},{:x},{:x})", kind, a1, a2, a3, a4));
  };
  t.count_pass = [](std::uint32_t pass, native_scene::PassEdge edge) {
    Note(fmt::format("pass({},{})", pass, edge == native_scene::PassEdge::kBegin ? "in" : "out"));
  };
  t.set_shader_object = [](native_scene::ShaderStage stage, std::uint32_t v) {
    Note(fmt::format("shader({},{:x})", int(stage), v));
  };
  t.on_render_state_upload = [](std::uint32_t r4, std::uint32_t bank, std::uint32_t block) {
    Note(fmt::format("render_state({:x},{:x},{:x})", r4, bank, block));
  };
  t.capture_state_block_a = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("state_a({:x})", v));
  };
  t.capture_state_block_b = [](const std::uint8_t*, std::uint32_t v) {
    Note(fmt::format("state_b({:x})", v));
  };
  return t;
}

// --- A fake steady clock: advances only when slept or yielded on, and by
// `tick` at every reading while a wait spins.

std::int64_t now = 1'000'000'000;
// With 0, a loop that just reads the clock would make no progress, so a test that reaches the spin
// has to set it.
std::int64_t tick = 0;
struct WaitStep {
  char what;  // 's' sleep, 'y' yield, 'n' a clock reading
  std::int64_t remaining;
  std::int64_t arg = 0;  // a sleep's length
};
// 0 turns the recording off, so that clock readings outside the wait under test leave no steps.
std::int64_t wait_deadline = 0;  // the deadline the steps measure against
std::vector<WaitStep> wait_steps;
float refresh_hz = 0;

PacingHost FakePacingHost() {
  PacingHost host{};
  host.now_ns = [] {
    const std::int64_t t = now;
    // The reading returns the time before the tick is added, and the recorded remainder uses that
    // same value. It is thus what the wait itself computes from.
    now += tick;
    if (wait_deadline != 0) wait_steps.push_back({'n', wait_deadline - t});
    return t;
  };
  host.sleep_ns = [](std::int64_t ns) {
    if (wait_deadline != 0) wait_steps.push_back({'s', wait_deadline - now, ns});
    // A sleep of 1 ms takes 1.3 ms here, the figure the breakdown line reports as sleep1ms.
    now += ns + 300'000;  // the host sleep ends somewhat late
  };
  host.yield = [] {
    if (wait_deadline != 0) wait_steps.push_back({'y', wait_deadline - now});
    // Yields of 25 us are short against the 2 ms in which the wait yields, so it takes many of
    // them.
    now += 25'000;
  };
  host.display_refresh_hz = [] { return refresh_hz; };
  return host;
}

// --- Scene, renderer and body links that record.

// Whether the frame event mutex is held, asked from another thread.
const char* Held() {
  bool free = false;
  // The attempt is made on a second thread because try_lock by a thread that already owns the
  // mutex would prove nothing. The join makes the result readable here.
  std::thread([&] {
    free = internal::frame_event_mutex().try_lock();
    // A lock taken by the probe must be released on the probe's own thread before it ends.
    if (free) internal::frame_event_mutex().unlock();
  }).join();
  // A held mutex adds nothing to the note, so the expected texts stay short and a missing lock
  // makes them differ.
  return free ? " unlocked" : "";
}

void RecordingBuild(std::uint8_t*, const FrameEvent* events, std::size_t count) {
  std::string seen;
  // Each event is noted as its recorded kind number and its first value, for example " 0:20000"
  // for a mesh draw of 0x20000.
  for (std::size_t i = 0; i < count; ++i)
    seen += fmt::format(" {}:{:x}", RecordedNumber(events[i].kind), events[i].a);
  Note(fmt::format("build(frame={} n={}{}){}", GuestFrameCounter(), count, seen, Held()));
  // Stands for three draws issued by the build, which the breakdown test finds as draws/frame=3.
  generation += 3;
}
void RecordingDiagnostics(std::uint8_t*, std::uint64_t frame, std::vector<FrameEvent>& events) {
  Note(fmt::format("diagnostics(frame={} n={}){}", frame, events.size(), Held()));
}

std::vector<std::uint32_t> covered;
std::vector<std::uint32_t> suppressed_counts;
int renderer_installs = 0;

native_scene::RendererLink RecordingRenderer() {
  native_scene::RendererLink link;
  link.install = [] { ++renderer_installs; };
  link.get_native_covered_draws = [](std::vector<std::uint32_t>& out) {
    out = covered;
    // An empty set is reported as "no set", which the draw list must treat like a set without a
    // match.
    return !out.empty();
  };
  link.add_suppressed_emulated_draws = [](std::uint32_t n) { suppressed_counts.push_back(n); };
  return link;
}

class HookLayerTest : public native_scene::test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    native_scene::ResetCaptureStateForTesting();
    SetHookTargetsForTesting(RecordingTargets());
    SetPacingHostForTesting(FakePacingHost());
    dispatch_array = 0;
    for (const OverrideRow& row : OverrideRows()) row.body->store(&StandInBody);
    SlotOf(0x827FAF50).store(&DispatchStandIn);
    native_scene::SceneLink scene;
    scene.build_frame_scene = &RecordingBuild;
    scene.on_capture_frame_end = &RecordingDiagnostics;
    native_scene::RegisterSceneLink(scene);
    native_scene::RegisterRendererLink(RecordingRenderer());
    calls.clear();
    generation = 0;
    mesh_key = quad_key = 0;
    body_r3 = 0xBAD00003;
    body_raises_generation = false;
    dispatched_contexts.clear();
    dispatched_r6 = 0;
    dispatch_base = base();
    nest_once = false;
    now = 1'000'000'000;
    tick = 0;
    wait_deadline = 0;
    wait_steps.clear();
    refresh_hz = 0;
    covered.clear();
    suppressed_counts.clear();
    renderer_installs = 0;
  }
  void TearDown() override {
    for (const OverrideRow& row : OverrideRows()) row.body->store(nullptr);
    native_scene::RegisterSceneLink({});
    native_scene::RegisterRendererLink({});
    vr::body_ik::RegisterBodyPassLink({});
    native_scene::ResetCaptureStateForTesting();
    GuestSpaceTest::TearDown();
  }

  static const OverrideRow& RowOf(std::uint32_t guest) {
    for (const OverrideRow& row : OverrideRows()) {
      if (row.guest == guest) return row;
    }
    // A helper with a return value cannot use a fatal assertion. It records the failure and
    // returns the first row merely to have a valid reference.
    ADD_FAILURE() << std::hex << guest << " has no row";
    return OverrideRows()[0];
  }
  static std::atomic<PPCFunc*>& SlotOf(std::uint32_t guest) { return *RowOf(guest).body; }

  // Calls the override of `guest` with r3..r7 as given.
  void Call(std::uint32_t guest, std::uint64_t r3, std::uint64_t r4, std::uint64_t r5,
            std::uint64_t r6, std::uint64_t r7) {
    // Registers that the caller does not pass start at zero.
    PPCContext ctx{};
    ctx.r3 = r3;
    ctx.r4 = r4;
    ctx.r5 = r5;
    ctx.r6 = r6;
    ctx.r7 = r7;
    RowOf(guest).override_fn(ctx, base());
  }

  // Pacing and handoff run with the cap settings the test sets.
  ScopedScalar<bool> hook_layer_{QEL_FLAG(sorvane_native_render), true};
  // The automatic cap is on by default. It is switched off here so that a test meets a frame cap
  // only when it asks for one.
  ScopedScalar<bool> auto_cap_{QEL_FLAG(sorvane_guest_fps_cap_auto), false};
  ScopedScalar<double> cap_{QEL_FLAG(sorvane_guest_fps_cap), 0.0};
  ScopedScalar<bool> scene_{QEL_FLAG(sorvane_native_render_scene), false};
  ScopedScalar<bool> perf_log_{QEL_FLAG(sorvane_native_render_scene_perf_log), false};
};

// The draw-list stand-in: notes what the game's dispatch sees.
void DispatchStandIn(PPCContext& ctx, std::uint8_t* base) {
  dispatched_r6 = ctx.r6;
  dispatched_contexts.clear();
  // An entry is 8 bytes with its MeshContext in the second word, and r5 is the index of the first
  // entry to draw.
  const std::uint32_t first = dispatch_array + std::uint32_t(ctx.r5) * 8;
  // Only the draw-list tests' arrays are read, and only their few entries.
  const std::uint32_t readable = dispatch_array != 0 && ctx.r6 <= 16 ? std::uint32_t(ctx.r6) : 0;
  for (std::uint32_t i = 0; i < readable; ++i) {
    dispatched_contexts.push_back(
        qel::LoadBigEndian<std::uint32_t>(qel::TranslateGuestAddress(base, first + i * 8 + 4)));
  }
  Note(fmt::format("dispatch(r6={})", ctx.r6));
  if (nest_once) {
    // Cleared before the nested call, which comes back into this function and would otherwise nest
    // without end.
    nest_once = false;
    // The nested call works on a copy, so the outer call's registers keep their values.
    PPCContext inner = ctx;
    inner.r5 = 1;
    inner.r6 = 2;
    sub_827FAF50(inner, base);
  }
}

TEST_F(HookLayerTest, TableHoldsTheFortyEightOverridesSorted) {
  const auto rows = OverrideRows();
  ASSERT_EQ(rows.size(), 48u);
  // The strict comparison also rules out two rows for the same guest address.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].guest, rows[i].guest);
  for (const OverrideRow& row : rows) {
    EXPECT_NE(row.override_fn, nullptr);
    EXPECT_NE(row.body, nullptr);
  }
}

TEST_F(HookLayerTest, EachOverrideForwardsWhatItReadsAroundItsBody) {
  // r4 carries high bits: a 64-bit forward keeps them, the rest pass the
  // low 32 bits.
  constexpr std::uint64_t r3 = 0x10003, r4 = 0x7'00010004, r5 = 0x10005, r6 = 0x10006, r7 = 0x10007;
  const std::vector<std::string> body_only = {"body"};
  // The pack overrides do the same with the layer off, so this list serves both columns.
  const std::vector<std::string> pack = {"set_instance(10003)", "body", "set_instance(777)"};
  // The bone-transform patches belong to the body link and run even with the layer off. The
  // instance snapshot is the part that goes away.
  const std::vector<std::string> bones_off = {"begin_bones(10003,10004,10005,10006,555)", "body",
                                              "apply_bones"};
  auto pass = [](int p) {
    return std::vector<std::string>{fmt::format("pass({},in)", p), "body",
                                    fmt::format("pass({},out)", p)};
  };
  // The expected notes in order, with the layer switched on and off.
  struct Row {
    std::uint32_t guest;
    std::vector<std::string> on;
    std::vector<std::string> off;
  };
  const Row rows[] = {
      {0x824FD4B0, {"stamp_capture_begin", "body"}, body_only},
      {0x824FD550, {"stamp_activity", "body", "stamp_capture_end"}, body_only},
      {0x825623F0, {"stamp_replay", "body"}, body_only},
      {0x825D4490, pass(2), body_only},
      {0x825D4E50, pass(3), body_only},
      {0x825D67D8, pass(1), body_only},
      {0x825D9168, pass(0), body_only},
      {0x826147C8, {"stamp_activity", "body"}, body_only},
      {0x8263C498, {"body", "movie_frame(10003)"}, body_only},
      {0x82781DE0, pack, pack},
      {0x827825B0, pack, pack},
      {0x82782818, pack, pack},
      {0x82783038, {"body", "bind_slot(10003,10004)"}, body_only},
      {0x82783D68, {"body", "bind_class(10003,2)"}, body_only},
      {0x82785260, {"body", "bind_class(10003,3)"}, body_only},
      {0x82785528, {"body", "bind_class(10003,5)"}, body_only},
      {0x82785778, pack, pack},
      {0x82791290, {"body", "render_instance(10004)"}, body_only},
      {0x82793F70, {"body", "bind_class(10003,4)"}, body_only},
      {0x82795AD8, {"body", "mesh_draw(10003,0,0)"}, body_only},
      {0x827A52C8,
       {"begin_bones(10003,10004,10005,10006,555)", "body", "apply_bones",
        "snapshot_instances(10003,10004)"},
       bones_off},
      {0x827A6658, {"body", "bind_contexts(10003)"}, body_only},
      {0x827A6C50, {"count_bind(10004)", "body"}, body_only},
      {0x827A6CE8, {"unbind(10004)", "body"}, body_only},
      {0x827C1188, {"body", "snapshot_entity(10003)"}, body_only},
      {0x827C1720, {"body", "bind_class(10003,1)"}, body_only},
      {0x827C1D38, {"body", "snapshot_model(10003)"}, body_only},
      {0x827E5B30, {"body", "pack_exit(10003)"}, body_only},
      // Reads an object that is not there: leaves it alone.
      {0x827F0D00, body_only, body_only},
      // An entry-array pointer on an uncommitted page: left alone.
      {0x827FAF50, {"dispatch(r6=65542)"}, {"dispatch(r6=65542)"}},
      {0x82804168, pass(5), body_only},
      {0x82808388, pass(4), body_only},
      {0x82808708, pass(4), body_only},
      {0x82963510, {"body", "scene_object(10003)"}, body_only},
      {0x82A92DC8, {"stamp_movie", "body"}, body_only},
      {0x82B74310, {"state_a(10004)", "body"}, body_only},
      {0x82B769C0, {"state_b(10004)", "body"}, body_only},
      {0x82B78FF0,
       {"stream(10004,10005,10006,10007)", "viewport(10004,10005,10006,10007)", "body"},
       body_only},
      {0x82B79190, {"index_buffer(10004)", "pass_target(10004)", "body"}, body_only},
      // Kind 2 passes the guest result when it is non-zero.
      {0x82B79FC0, {"body", "draw_done(2,10004,10005,10006,bad00003)"}, body_only},
      {0x82B7A970,
       {"body", "draw_done(1,10004,10005,10006,10007)", "quad_list(10004,10005,10006,10007)"},
       body_only},
      {0x82B7AD68, {"body", "draw_done(0,10004,10005,10006,10007)"}, body_only},
      {0x82B7F150, {"shader(0,10004)", "render_target(0,10004)", "body"}, body_only},
      {0x82B7F408, {"shader(1,10004)", "render_target(1,10004)", "body"}, body_only},
      {0x82B82E08, {"build(frame=1 n=0)", "diagnostics(frame=1 n=0)", "body"}, body_only},
      {0x82B83C48, {"render_state(10004,10005,10006)", "body"}, body_only},
      {0x82B83FE0, {"pfx_bank(10004,10005,10006,10003)", "body"}, body_only},
      {0x82C9A618, {"pointer_pair(700010004,10005)", "body"}, body_only},
  };
  // An override added to the table without an expectation here stops the test.
  ASSERT_EQ(std::size(rows), OverrideRows().size());

  vr::body_ik::BodyPassLink body;
  body.begin_bone_transforms = [](std::uint8_t*, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                  std::uint32_t d, std::uint32_t current) {
    vr::body_ik::BoneTransformPatchList list;
    // A marker: a list created afresh would have another count and lead to the other note.
    list.count = 7;
    Note(fmt::format("begin_bones({:x},{:x},{:x},{:x},{:x})", a, b, c, d, current));
    return list;
  };
  body.apply_bone_transform_patches = [](std::uint8_t*,
                                         const vr::body_ik::BoneTransformPatchList& list) {
    // The list the begin call filled reaches the apply call.
    Note(list.count == 7 ? "apply_bones" : "apply_bones(fresh list)");
  };
  vr::body_ik::RegisterBodyPassLink(body);

  for (const bool on : {true, false}) {
    // Takes precedence over the fixture's own value for the length of one pass through the rows.
    ScopedScalar<bool> layer(QEL_FLAG(sorvane_native_render), on);
    for (const Row& row : rows) {
      SCOPED_TRACE(fmt::format("{:08X} {}", row.guest, on ? "on" : "off"));
      // Each row starts from a clean state, so the frame-end row sees frame 1 with no events
      // although the draw rows before and after it append some.
      native_scene::ResetCaptureStateForTesting();
      SetHookTargetsForTesting(RecordingTargets());
      SetPacingHostForTesting(FakePacingHost());
      calls.clear();
      Call(row.guest, r3, r4, r5, r6, r7);
      EXPECT_EQ(calls, on ? row.on : row.off);
    }
  }
}

// The counterpart of the table row for this draw, whose body left 0xBAD00003 in r3. With a result
// of 0 the last argument falls back to r7 as it was before the call.
TEST_F(HookLayerTest, KindTwoDrawWithGuestResultZeroPassesR7) {
  body_r3 = 0;
  Call(0x82B79FC0, 0x10003, 0x10004, 0x10005, 0x10006, 0x10007);
  EXPECT_EQ(calls, (std::vector<std::string>{"body", "draw_done(2,10004,10005,10006,10007)"}));
}

TEST_F(HookLayerTest, MeshDrawAndQuadListAppendTheirEvents) {
  struct Case {
    std::uint32_t key;
    bool raises;
    const char* capture;
  } cases[] = {
      {0, false, "mesh_draw(20000,0,0)"},  // key 0 still gives an event
      {5, true, "mesh_draw(20000,0,1)"},   // the body reached the GPU
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    native_scene::ResetCaptureStateForTesting();
    SetHookTargetsForTesting(RecordingTargets());
    calls.clear();
    // The two cases differ in the key and in whether the body raises the generation. The first
    // must reach the event's last field, the second the capture's "changed" argument.
    mesh_key = c.key;
    body_raises_generation = c.raises;
    Call(0x82795AD8, 0x20000, 0x30000, 0, 0, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"body", c.capture}));
    const auto events = FrameEventsSnapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, FrameEventKind::kRenderMesh);
    EXPECT_EQ(events[0].a, 0x20000u);
    // The event carries r4 from before the body, which has since overwritten that register.
    EXPECT_EQ(events[0].b, 0x30000u);
    EXPECT_EQ(events[0].c, c.key);
  }

  // A quad-list draw appends {kQuadListDraw, buffer, 0, key} only for a
  // non-zero key.
  native_scene::ResetCaptureStateForTesting();
  SetHookTargetsForTesting(RecordingTargets());
  // The capture still hands out its buffer here, but with key 0, so nothing may be appended.
  Call(0x82B7A970, 0, 1, 2, 3, 4);
  EXPECT_TRUE(FrameEventsSnapshot().empty());
  quad_key = 9;
  Call(0x82B7A970, 0, 1, 2, 3, 4);
  const auto events = FrameEventsSnapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FrameEventKind::kQuadListDraw);
  EXPECT_EQ(events[0].a, 0xB0Fu);
  EXPECT_EQ(events[0].b, 0u);
  EXPECT_EQ(events[0].c, 9u);
}

TEST_F(HookLayerTest, InstallStartsTheSceneSideEachTimeAndLogsOnce) {
  {
    // With the layer off, Install must not even reach the renderer link. The scope ends before the
    // two enabled calls.
    ScopedScalar<bool> off(QEL_FLAG(sorvane_native_render), false);
    Install();
    EXPECT_EQ(renderer_installs, 0);
    EXPECT_FALSE(IsHookLayerEnabled());
  }
  qel::test::LogCapture log;
  Install();
  Install();
  // Two enabled calls reach the renderer twice, while the log line below appears once.
  EXPECT_EQ(renderer_installs, 2);
  EXPECT_TRUE(IsHookLayerEnabled());
  EXPECT_EQ(log.Count("native-render hook layer enabled"), 1);
}

// --- Draw lists.

constexpr std::uint32_t kList = 0x40000000;         // r3
// r4 does not point at the entries but at a word that holds the array's address.
constexpr std::uint32_t kArrayHolder = 0x40000010;  // r4
constexpr std::uint32_t kArray = 0x40000100;

class DrawListTest : public HookLayerTest {
 protected:
  void SetUp() override {
    HookLayerTest::SetUp();
    // The commit has to come before the first write. It covers the holder word and the array
    // behind it.
    space_.Commit(kList, 0x10000);
    space_.Write32(kArrayHolder, kArray);
    dispatch_array = kArray;
  }
  // Entries from index 1 on (index 0 is not dispatched).
  void WriteEntries(const std::vector<std::uint32_t>& contexts) {
    // The entry at index 0 gets values no test entry uses, so a walk that started one entry too
    // early would stand out.
    space_.Write32(kArray, 0xFFFF);
    space_.Write32(kArray + 4, 0x4444);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      // The first words are numbered in order. They show whether complete entries are put back,
      // and not just their MeshContexts.
      space_.Write32(kArray + 8 + std::uint32_t(i) * 8, 0xE000 + std::uint32_t(i));
      space_.Write32(kArray + 12 + std::uint32_t(i) * 8, contexts[i]);
    }
  }
  std::vector<std::uint32_t> GuestContexts(std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(space_.Read32(kArray + 12 + std::uint32_t(i) * 8));
    return out;
  }
  std::vector<std::uint32_t> GuestFirstWords(std::size_t n) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(space_.Read32(kArray + 8 + std::uint32_t(i) * 8));
    return out;
  }
  // The walk starts at index 1, so the count covers the entries written by WriteEntries and leaves
  // index 0 out.
  void Dispatch(std::size_t count) { Call(0x827FAF50, kList, kArrayHolder, 1, count, 0); }
};

// The override moves the entries to be drawn together, lowers r6 for the dispatch and puts the
// array back afterwards. For {A, 0, B, C} with B covered the dispatch sees {A, 0, C} and a count
// of 3, and one suppressed draw is reported.
TEST_F(DrawListTest, CoveredContextsAreHiddenFromTheDispatchAndRestored) {
  // The capture stand-in keys an entry by its low byte.
  constexpr std::uint32_t A = 0x50010, B = 0x50120, C = 0x50230, X = 0x59940;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> entries;
    std::vector<std::uint32_t> covered;
    bool cull;
    std::vector<std::uint32_t> dispatched;
    std::vector<std::uint32_t> suppressed;
  } cases[] = {
      {"all covered", {A, B}, {B, A}, true, {}, {2}},
      {"none covered", {A, B}, {X}, true, {A, B}, {}},
      // The covered set holds MeshContexts: {B} drops B's entry; an entry
      // with MeshContext 0 is never dropped.
      {"partly covered", {A, 0, B, C}, {0, B}, true, {A, 0, C}, {1}},
      {"empty set", {A, B}, {}, true, {A, B}, {}},
      {"guest cull off", {A, B}, {A, B}, false, {A, B}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native_scene::ResetCaptureStateForTesting();
    SetHookTargetsForTesting(RecordingTargets());
    suppressed_counts.clear();
    WriteEntries(c.entries);
    covered = c.covered;
    ScopedScalar<bool> cull(QEL_FLAG(sorvane_native_render_scene_occlusion_cull_guest), c.cull);
    Dispatch(c.entries.size());
    // When everything is covered the dispatch still runs, with a count of 0.
    EXPECT_EQ(dispatched_r6, c.dispatched.size());
    EXPECT_EQ(dispatched_contexts, c.dispatched);
    // Nothing is reported when no entry was dropped: the list stays empty instead of getting a 0.
    EXPECT_EQ(suppressed_counts, c.suppressed);
    // The guest's array is whole again once the dispatch returned.
    EXPECT_EQ(GuestContexts(c.entries.size()), c.entries);
    std::vector<std::uint32_t> first_words;
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      first_words.push_back(0xE000 + std::uint32_t(i));
    EXPECT_EQ(GuestFirstWords(c.entries.size()), first_words);

    // Events: every non-zero MeshContext is seen, and captured when the
    // capture gives a key, whether or not it was dropped.
    std::vector<FrameEvent> expected;
    for (const std::uint32_t v : c.entries) {
      if (v == 0) continue;
      // The second value is the distance from r3 to r4, here 0x10, and the third is r3 itself.
      expected.push_back({FrameEventKind::kSceneDrawList, v, kArrayHolder - kList, kList});
      expected.push_back({FrameEventKind::kWorldPathCapture, v, kList, v & 0xFFu});
    }
    const auto events = FrameEventsSnapshot();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].kind, expected[i].kind);
      EXPECT_EQ(events[i].a, expected[i].a);
      EXPECT_EQ(events[i].b, expected[i].b);
      EXPECT_EQ(events[i].c, expected[i].c);
    }
  }
}

// Counts of 0 and 100001 and array addresses of 0 and 0x8000 end the walk before it starts. The
// dispatch still gets its count unchanged, although the single entry is covered.
TEST_F(DrawListTest, CountOutsideTheRangeOrNoArrayIsLeftAlone) {
  WriteEntries({0x50000});
  covered = {0x50000};
  struct Case {
    std::uint64_t count;
    std::uint32_t holder_value;
  } cases[] = {{0, kArray}, {100001, kArray}, {1, 0}, {1, 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    space_.Write32(kArrayHolder, c.holder_value);
    Call(0x827FAF50, kList, kArrayHolder, 1, c.count, 0);
    EXPECT_EQ(dispatched_r6, c.count);
    EXPECT_TRUE(FrameEventsSnapshot().empty());
    EXPECT_TRUE(suppressed_counts.empty());
  }
}

TEST_F(DrawListTest, NestedDispatchWhileRestorePendingDropsNothing) {
  constexpr std::uint32_t A = 0x50010, B = 0x50120, C = 0x50230;
  WriteEntries({A, B, C});
  covered = {A, B};
  nest_once = true;
  Dispatch(3);
  // The inner dispatch ran last: it saw two entries from index 1 of the
  // compacted array, B among them, and dropped none.
  EXPECT_EQ(dispatched_r6, 2u);
  // The outer call dropped A and B and reported 2. A second drop on the compacted array would add
  // an element here and could spoil the restore.
  EXPECT_EQ(suppressed_counts, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(GuestContexts(3), (std::vector<std::uint32_t>{A, B, C}));
  // The inner walk still recorded its events.
  EXPECT_EQ(FrameEventsSnapshot().size(), 3u * 2 + 2 * 2);
}

// --- Auto-exposure.

constexpr std::uint32_t kObject = 0x40000000;
constexpr std::uint32_t kZone = 0x40001000;
constexpr std::uint32_t kConsumerA = 0x40001100;
constexpr std::uint32_t kConsumerB = 0x40001200;
// Aligned like a valid pointer, but outside the memory committed for these tests.
constexpr std::uint32_t kUncommitted = 0x48000000;

class ExposureTest : public HookLayerTest {
 protected:
  void SetUp() override {
    HookLayerTest::SetUp();
    space_.Commit(kObject, 0x2000);
  }
  // Lays out one exposure object with its zone and two consumers. Both fields of the object that
  // the pin writes start at the same current value.
  void Build(float zone_max, float current, std::uint32_t a, std::uint32_t b, std::uint8_t skip_b,
             std::uint8_t skip_a) {
    space_.Write32(kObject + 0x9A4, kZone);
    WriteFloat(kZone + 0x80, zone_max);
    space_.Write32(kObject + 0x9B4, a);
    space_.Write32(kObject + 0x9C4, b);
    WriteFloat(kObject + 0xCA8, current);
    WriteFloat(kObject + 0xD40, current);
    // The two flags are the first two bytes of a big-endian word: B's at +0xD44 and A's at +0xD45.
    space_.Write32(kObject + 0xD44, std::uint32_t(skip_b) << 24 | std::uint32_t(skip_a) << 16);
    // 0.25 is no zone maximum of any case, so a consumer that was not written can be recognized.
    WriteFloat(kConsumerA + 0x30, 0.25f);
    WriteFloat(kConsumerB + 0x38, 0.25f);
  }
  float ReadFloat(std::uint32_t address) { return std::bit_cast<float>(space_.Read32(address)); }
  void Update() { Call(0x827F0D00, kObject, 0, 0, 0, 0); }
};

// The maximum is pinned when it is usable: 4 is, 0 and 16.5 are not. A log line appears only if
// the value had clearly moved: 3.92 is 98% of 4 and stays quiet, 1 is reported. Each consumer is
// written on its own conditions, independently of the object.
TEST_F(ExposureTest, PinsTheZoneMaximumWhereItsPointersHold) {
  struct Case {
    const char* name;
    float zone_max;
    float current;
    std::uint32_t a, b;
    std::uint8_t skip_b, skip_a;
    bool pinned;  // object fields written
    float expect_a, expect_b;
    int lines;
  } cases[] = {
      {"current 0", 4.0f, 0.0f, kConsumerA, kConsumerB, 0, 0, true, 4.0f, 4.0f, 0},
      {"at 98% of the maximum", 4.0f, 3.92f, kConsumerA, kConsumerB, 0, 0, true, 4.0f, 4.0f, 0},
      {"moved away", 4.0f, 1.0f, kConsumerA, kConsumerB, 0, 0, true, 4.0f, 4.0f, 1},
      {"maximum 16.5", 16.5f, 1.0f, kConsumerA, kConsumerB, 0, 0, false, 0.25f, 0.25f, 0},
      {"maximum 0", 0.0f, 1.0f, kConsumerA, kConsumerB, 0, 0, false, 0.25f, 0.25f, 0},
      {"consumers flagged off", 4.0f, 4.0f, kConsumerA, kConsumerB, 1, 1, true, 0.25f, 0.25f, 0},
      // B fails the pointer rule (unaligned), A's target is on an
      // uncommitted page: neither is followed, the rest is written.
      {"bad consumers", 4.0f, 4.0f, kUncommitted, kConsumerB + 2, 0, 0, true, 0.25f, 0.25f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native_scene::ResetCaptureStateForTesting();
    SetPacingHostForTesting(FakePacingHost());
    Build(c.zone_max, c.current, c.a, c.b, c.skip_b, c.skip_a);
    qel::test::LogCapture log;
    Update();
    // Without a pin both fields keep the value the test gave them.
    const float object_expect = c.pinned ? c.zone_max : c.current;
    EXPECT_EQ(ReadFloat(kObject + 0xCA8), object_expect);
    EXPECT_EQ(ReadFloat(kObject + 0xD40), object_expect);
    EXPECT_EQ(ReadFloat(kConsumerA + 0x30), c.expect_a);
    EXPECT_EQ(ReadFloat(kConsumerB + 0x38), c.expect_b);
    EXPECT_EQ(log.Count("auto-exposure re-pinned"), c.lines);
  }
}

TEST_F(ExposureTest, RePinLinesAreAMinuteApart) {
  qel::test::LogCapture log;
  const std::int64_t steps[] = {0, 30'000'000'000, 31'000'000'000};  // +0, +30 s, +61 s
  const int lines_after[] = {1, 1, 2};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The steps add up to 0, 30 and 61 s. The second pin falls within the minute after the first
    // line and stays silent, the third is past it.
    now += steps[i];
    // The previous update has pinned the fields at 4, so the value has to be moved back to 1 for
    // another re-pin to happen.
    Build(4.0f, 1.0f, kConsumerA, kConsumerB, 0, 0);
    Update();
    EXPECT_EQ(log.Count("native-render: auto-exposure re-pinned at zone max 4.000 (adaptation had "
                        "moved it to 1.000;"),
              lines_after[i]);
  }
}

TEST_F(ExposureTest, SettingOffOrNullObjectLeavesExposureAlone) {
  Build(4.0f, 1.0f, kConsumerA, kConsumerB, 0, 0);
  {
    ScopedScalar<bool> pin(QEL_FLAG(sorvane_autoexposure_pin), false);
    Update();
  }
  // The setting is on again after the scope above, so here the low object address alone must stop
  // the pin.
  Call(0x827F0D00, 0x8000, 0, 0, 0, 0);
  EXPECT_EQ(ReadFloat(kObject + 0xCA8), 1.0f);
  EXPECT_EQ(ReadFloat(kConsumerA + 0x30), 0.25f);
}

// --- Pacing.

class PacingTest : public HookLayerTest {
 protected:
  void FrameEnd() { Call(0x82B82E08, 0, 0, 0, 0, 0); }
  // Reading the clock does not count as waiting, sleeping and yielding do.
  bool Waited() const {
    return std::any_of(wait_steps.begin(), wait_steps.end(),
                       [](const WaitStep& s) { return s.what != 'n'; });
  }
};

// A fixed cap below 1 means no cap. The automatic one gives none when the refresh rate is unknown
// or as low as 20 Hz.
TEST_F(PacingTest, CapBelowOneOrUnknownRefreshNeverWaits) {
  struct Case {
    double cap;
    bool automatic;
    float hz;
  } cases[] = {{0.0, false, 144.0f}, {0.5, false, 0.0f}, {0.0, true, 0.0f}, {0.0, true, 20.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("cap {} auto {} hz {}", c.cap, c.automatic, c.hz));
    ScopedScalar<double> cap(QEL_FLAG(sorvane_guest_fps_cap), c.cap);
    ScopedScalar<bool> automatic(QEL_FLAG(sorvane_guest_fps_cap_auto), c.automatic);
    refresh_hz = c.hz;
    const std::int64_t start = now;
    for (int i = 0; i < 3; ++i) FrameEnd();
    // The fake clock moves only through sleeps and yields while tick is 0, so an unchanged time
    // proves that nothing waited.
    EXPECT_EQ(now, start);
    // A deadline of 0 means that no beat has been started.
    EXPECT_EQ(PacingDeadlineForTesting(), 0);
  }
}

// The cap is 136 frames per second at 144 Hz and 56 at 60 Hz. The period is a whole number of
// nanoseconds, for 56 frames 1'000'000'000 / 56 = 17'857'142.
TEST_F(PacingTest, AutomaticCapSitsBelowTheRefreshRate) {
  struct Case {
    float hz;
    double fixed;
    std::int64_t period;
  } cases[] = {
      {144.0f, 0.0, 1'000'000'000 / 136},
      {60.0f, 0.0, 1'000'000'000 / 56},
      {60.0f, 200.0, 1'000'000'000 / 56},  // overrides the fixed cap
      {0.0f, 200.0, 1'000'000'000 / 200},  // unknown refresh: the fixed cap
  };
  ScopedScalar<bool> automatic(QEL_FLAG(sorvane_guest_fps_cap_auto), true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    native_scene::ResetCaptureStateForTesting();
    SetHookTargetsForTesting(RecordingTargets());
    SetPacingHostForTesting(FakePacingHost());
    ScopedScalar<double> cap(QEL_FLAG(sorvane_guest_fps_cap), c.fixed);
    refresh_hz = c.hz;
    FrameEnd();
    // The first frame end after a reset does not wait. It places the deadline one period after the
    // current time.
    EXPECT_EQ(PacingDeadlineForTesting() - now, c.period);
  }
}

// A frame late by less than a period keeps the beat, one late by more starts a new one. With D as
// the missed deadline and P = 10 ms, a frame 5 ms late gets D + 10 ms, and one 15 ms late gets D +
// 15 + 10 = D + 25 ms.
TEST_F(PacingTest, LateFramesRestartOrKeepTheBeat) {
  ScopedScalar<double> cap(QEL_FLAG(sorvane_guest_fps_cap), 100.0);
  constexpr std::int64_t P = 10'000'000;
  struct Case {
    std::int64_t late;  // after the deadline
    bool restarts;
  } cases[] = {{P * 3 / 2, true}, {P / 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late);
    native_scene::ResetCaptureStateForTesting();
    SetHookTargetsForTesting(RecordingTargets());
    SetPacingHostForTesting(FakePacingHost());
    FrameEnd();
    const std::int64_t deadline = PacingDeadlineForTesting();
    ASSERT_EQ(deadline, now + P);
    now = deadline + c.late;
    // Turns on the step recording for the one frame end under test.
    wait_deadline = deadline;
    FrameEnd();
    wait_deadline = 0;
    // The deadline has already passed, so neither kind of lateness may cause a sleep or a yield.
    EXPECT_FALSE(Waited());
    EXPECT_EQ(PacingDeadlineForTesting(), c.restarts ? now + P : deadline + P);
  }
}

TEST_F(PacingTest, WaitSleepsThenYieldsThenSpins) {
  ScopedScalar<double> cap(QEL_FLAG(sorvane_guest_fps_cap), 50.0);  // 20 ms
  FrameEnd();
  const std::int64_t deadline = PacingDeadlineForTesting();
  now += 5'000'000;  // 15 ms early
  // From here each reading costs 1 us. Without that the final spin would not reach the deadline.
  tick = 1'000;
  wait_deadline = deadline;
  FrameEnd();
  wait_deadline = 0;
  // Step 0 is the pacing's own reading; then the wait's first reading and
  // its sleep to 2 ms before the deadline.
  ASSERT_GE(wait_steps.size(), 3u);
  EXPECT_EQ(wait_steps[1].what, 'n');
  EXPECT_EQ(wait_steps[2].what, 's');
  // The wait's first reading shows 14'999'000 ns left, since the pacing's reading cost 1'000, so
  // it sleeps 12'999'000. The reading's tick and the 300'000 of delay then leave about 1.7 ms for
  // the yields.
  EXPECT_EQ(wait_steps[2].arg, wait_steps[1].remaining - 2'000'000);
  int sleeps = 0, yields = 0, spins = 0;
  // Step 0 is left out because it is directly followed by another reading and would count as a
  // spin with 15 ms remaining.
  for (std::size_t i = 1; i < wait_steps.size(); ++i) {
    const WaitStep& s = wait_steps[i];
    if (s.what == 's') {
      ++sleeps;
      EXPECT_GT(s.remaining, 2'000'000);
    } else if (s.what == 'y') {
      ++yields;
      EXPECT_GT(s.remaining, 50'000);
      EXPECT_LE(s.remaining, 2'000'000);
    } else if (i + 1 < wait_steps.size() && wait_steps[i + 1].what == 'n' && s.remaining > 0) {
      // Two readings in a row: a spin, only in the last 50 us.
      ++spins;
      EXPECT_LE(s.remaining, 50'000);
    }
  }
  // After the late wake-up less than 2 ms remain, so a second sleep is not allowed.
  EXPECT_EQ(sleeps, 1);
  EXPECT_GT(yields, 0);
  EXPECT_GT(spins, 0);
  // The wait ended at the deadline, and the beat moved on by one period.
  EXPECT_GE(now, deadline);
  // Leaves room for one yield and some readings beyond the deadline, but not for another sleep.
  EXPECT_LT(now, deadline + 60'000);
  // The next deadline is counted from the old one, not from the moment the wait ended, so small
  // overruns do not add up.
  EXPECT_EQ(PacingDeadlineForTesting(), deadline + 20'000'000);
}

// --- Handoff.

TEST_F(PacingTest, HandoffBuildsThenDiagnosesThenEmptiesThenRunsTheBody) {
  // With an interval of 1 each frame end writes its log line.
  ScopedScalar<std::int32_t> interval(QEL_FLAG(sorvane_native_render_log_interval), 1);
  qel::test::LogCapture log;
  mesh_key = 1;
  Call(0x82795AD8, 0x20000, 0, 0, 0, 0);
  Call(0x82795AD8, 0x20100, 0, 0, 0, 0);
  // Drops the notes of the two mesh draws, so that the list below holds the frame end alone.
  calls.clear();
  FrameEnd();
  // The counter rose before the build saw the events; the build and the
  // diagnostics ran under the frame event mutex.
  EXPECT_EQ(calls, (std::vector<std::string>{"build(frame=1 n=2 0:20000 0:20100)",
                                             "diagnostics(frame=1 n=2)", "body"}));
  // The events were still there for the diagnostics (n=2) and are gone once the frame end returns.
  EXPECT_TRUE(FrameEventsSnapshot().empty());
  EXPECT_EQ(GuestFrameCounter(), 1u);
  FrameEnd();
  const auto lines = log.lines();
  std::vector<std::string> liveness;
  for (const auto& line : lines) {
    // Keeps the lines that start with this text. Other messages of the frame end do not disturb
    // the comparison.
    if (line.message.rfind("native-render frame=", 0) == 0) liveness.push_back(line.message);
  }
  EXPECT_EQ(liveness,
            (std::vector<std::string>{"native-render frame=1 meshes=2 snapshot_done=false",
                                      "native-render frame=2 meshes=0 snapshot_done=false"}));
}

TEST_F(PacingTest, TheFrameLineAsksTheSceneWhetherASnapshotWasWritten) {
  ScopedScalar<std::int32_t> interval(QEL_FLAG(sorvane_native_render_log_interval), 1);
  // A static local can be used by the lambdas below without a capture.
  static bool written = false;
  // The initializer runs once per process, so a repeated run of the test needs this assignment.
  written = false;
  native_scene::SceneLink scene;
  scene.build_frame_scene = &RecordingBuild;
  scene.on_capture_frame_end = [](std::uint8_t*, std::uint64_t, std::vector<FrameEvent>&) {
    written = true;
  };
  scene.is_guest_snapshot_written = [] { return written; };
  native_scene::RegisterSceneLink(scene);
  qel::test::LogCapture log;
  FrameEnd();  // the line comes before the diagnostics
  FrameEnd();
  // Frame 1 writes its line while the flag is still false, then the diagnostics set it. Frame 2 is
  // the first to report true.
  EXPECT_EQ(log.Count("native-render frame=1 meshes=0 snapshot_done=false"), 1);
  EXPECT_EQ(log.Count("native-render frame=2 meshes=0 snapshot_done=true"), 1);
}

TEST_F(PacingTest, HandoffWithoutASceneRunsTheLeastBuild) {
  native_scene::RegisterSceneLink({});
  mesh_key = 1;
  Call(0x82795AD8, 0x20000, 0, 0, 0, 0);
  // Read before the frame end, because the number is compared as a difference and need not start
  // at 0.
  const std::uint64_t scene_frame = native_scene::SceneFrameNumber();
  FrameEnd();
  // Without a registered scene the frame end still advances the scene frame by one, empties the
  // events and counts the guest frame.
  EXPECT_EQ(native_scene::SceneFrameNumber(), scene_frame + 1);
  EXPECT_TRUE(FrameEventsSnapshot().empty());
  EXPECT_EQ(GuestFrameCounter(), 1u);
}

TEST_F(PacingTest, HookLayerOffLeavesTheFrameCounterAlone) {
  ScopedScalar<bool> off(QEL_FLAG(sorvane_native_render), false);
  FrameEnd();
  // Neither the build nor the diagnostics may run: the frame end consists of its body alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"body"}));
  EXPECT_EQ(GuestFrameCounter(), 0u);
}

TEST_F(PacingTest, BreakdownCoversSixHundredGatheredFrames) {
  qel::test::LogCapture log;
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // The clock stands still inside the frame end, so consecutive frame ends are exactly 5 ms
      // apart. This gives the 5.00 average and maximum and a build time of 0.
      now += 5'000'000;
      FrameEnd();
    }
  };
  // This frame leaves a time to measure from, so the first gathered frame already has a length of
  // 5 ms.
  frames(1);  // not gathering: only the frame-end time is kept
  ScopedScalar<bool> perf(QEL_FLAG(sorvane_native_render_scene_perf_log), true);
  // One frame short of the window of 600, so no line yet.
  frames(599);
  EXPECT_EQ(log.Count("EMULATED breakdown"), 0);
  frames(1);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "native-render EMULATED breakdown: frame avg=5.00/max=5.00ms build "
                      "avg=0.000/max=0.000ms draws/frame=3 sleep1ms=1.30ms timer_res=-1.00ms "
                      "(600-frame window)",
                      "core"),
            1);

  // The native scene switched on mid-window discards the window.
  frames(300);
  {
    ScopedScalar<bool> scene(QEL_FLAG(sorvane_native_render_scene), true);
    frames(1);
  }
  // If the 300 frames from before the switch still counted, the line would appear halfway through
  // this run.
  frames(599);
  EXPECT_EQ(log.Count("EMULATED breakdown"), 1);
  frames(1);
  // The 600th frame after the interruption completes a whole new window.
  EXPECT_EQ(log.Count("EMULATED breakdown"), 2);
}

TEST(HookLayerSettings, FiveSettingsInOrder) {
  using qel::cvar::FlagType;
  using qel::cvar::Lifecycle;
  // The rows pin type, category, default text, lifecycle and, where there is one, the allowed
  // range. The fixture relies on two of the defaults being otherwise: it turns the automatic cap
  // off and leaves the exposure pin on.
  qel::test::ExpectSettings({
      {"sorvane_native_render",
       FlagType::kBool,
       "Sorvane",
       "true",
       Lifecycle::kRequiresRestart,
       std::nullopt,
       {},
       "Enable the Sorvane data-driven native renderer hook layer"},
      {"sorvane_native_render_log_interval",
       FlagType::kInt32,
       "Sorvane",
       "0",
       Lifecycle::kHotReload,
       std::pair{0.0, 100000.0},
       {},
       "Frames between native-render hook liveness log lines (0 = off)"},
      {"sorvane_guest_fps_cap", FlagType::kDouble, "Sorvane", "0.000000", Lifecycle::kHotReload,
       std::pair{0.0, 1000.0}},
      {"sorvane_guest_fps_cap_auto", FlagType::kBool, "Sorvane", "true", Lifecycle::kHotReload},
      {"sorvane_autoexposure_pin", FlagType::kBool, "Sorvane", "true", Lifecycle::kHotReload},
  });
}

}  // namespace
}  // namespace sorvane::native_render
