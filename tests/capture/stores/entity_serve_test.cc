// The entity serve paths: a garment's world from its owner, the cloth-buffer
// test, the entity world's bounds, the fade, the owner's palette, the
// matrix comparison, and the observers with their counters and lines.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "capture/capture_state.h"
#include "capture/stores/entity_identity.h"
#include "capture_state_fixture.h"
#include "entity_image.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_entity {
namespace {

using native_scene::test::kContextBase;

// NaN compares unequal even to itself, so the cases that use it look for a refusal and an
// untouched sentinel instead of comparing the NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t kContext = kContextBase;
constexpr std::uint32_t kGarmentBuffer = 0x41000040;
// Three rows of four floats, with the translation in elements 3, 7 and 11: (10, 20, 30).
constexpr float kWorld[12] = {1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30};
// Advance takes nanoseconds, so 150 * kMs is 150 ms.
constexpr std::int64_t kMs = 1'000'000;

// SetUp only writes the guest image and Feed loads it. A test that changes image_ must do so
// before Feed; after that, changes go to the loaded memory through WriteFloat or space_.
class EntityServeTest : public native_scene::test::CaptureStateTest {
 protected:
  // An entity owning kContext whose cloth slot 3 holds the garment's buffer
  // second, with the gate open and four slots.
  void SetUp() override {
    CaptureStateTest::SetUp();
    instance_ = native_scene::test::WriteInstanceHeaders(
        image_, {native_scene::test::ContextRange(kContext, 2)});
    entity_ = native_scene::test::WriteEntity(image_, 0x82001230, instance_, 1);
    // Gate 1 and a count of 4, the smallest count whose scan still reaches slot 3.
    native_scene::test::WriteClothState(image_, entity_, 1, 4);
    native_scene::test::WriteClothSlot(image_, entity_, 3, 0x42000000, 0x41000030,
                                       kGarmentBuffer);
    // Without an offset argument the matrix goes to entity +0x1A0, the field the world serve
    // reads. The observer test passes 0x160 for the second matrix.
    native_scene::test::WriteEntityWorld(image_, entity_, kWorld);
  }
  // Loads the image, walks the entity and binds its slot 3 now.
  void Feed(EntityClass kind = EntityClass::kSkater) {
    // The image has to be loaded before the binds, which take their addresses from it. The slot
    // bind at the end starts the 150 ms window in which the garment world is served.
    Load(image_);
    OnBindContexts(base(), entity_);
    OnBindClass(entity_, kind);
    ObserveBindSlot(base(), entity_, 3);
  }
  bool Serve(float (&world)[12]) { return ServeRopaWorld(base(), kContext, kGarmentBuffer, world); }
  // Rewrites the matrix in loaded memory, so it works only after Feed. The twelve values fill the
  // first three rows, and last_w goes to byte 60, the sixteenth float; floats 12 to 14 keep what
  // the image gave them.
  void WriteWorld(const float (&rows)[12], float last_w = 1.0f) {
    for (int i = 0; i < 12; ++i) WriteFloat(entity_ + 0x1A0 + 4 * i, rows[i]);
    WriteFloat(entity_ + 0x1A0 + 60, last_w);
  }
  // The counters keep adding up until the capture state is reset, so tests either reset them or
  // compare against an earlier reading.
  static const internal::IdentityCounters& counters() { return internal::identity_counters(); }

  // Guest address of the entity. The tests use its matrices at +0x1A0 and +0x160 and its opacity
  // at +0x1F0.
  std::uint32_t entity_ = 0;
  // Guest address of the instance, which holds the bone matrix pointer at +0x14 and the bone count
  // at +0x18.
  std::uint32_t instance_ = 0;
};

// The age limit is inclusive: a bind 150 ms old serves and one 151 ms old is refused, until a new
// bind restarts the window.
TEST_F(EntityServeTest, AGarmentWorldIsServedWhileItsSlotWasBoundAtMost150msAgo) {
  Feed();
  Advance(150 * kMs);
  float world[12] = {};
  ASSERT_TRUE(Serve(world));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(world[i], kWorld[i]) << i;
  EXPECT_EQ(counters().wserve_served.load(), 1u);
  Advance(1 * kMs);
  // The 7 is a sentinel: a refused serve must leave the caller's matrix as it was.
  float untouched[12] = {7};
  EXPECT_FALSE(Serve(untouched));
  EXPECT_EQ(untouched[0], 7.0f);
  EXPECT_EQ(counters().wserve_refused.load(), 1u);
  // A new bind serves again.
  ObserveBindSlot(base(), entity_, 3);
  EXPECT_TRUE(Serve(world));
  // Off, or an unknown MeshContext: refused without counting.
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene_entity_ropa_world", "false");
    EXPECT_FALSE(Serve(world));
  }
  // The slot was bound again just above and the setting is back on, so the unknown context alone
  // causes this refusal.
  EXPECT_FALSE(ServeRopaWorld(base(), kContext + 0x1000, kGarmentBuffer, world));
  EXPECT_EQ(counters().wserve_refused.load(), 1u);
  // Two serves counted: the one at 150 ms and the one after the new bind.
  EXPECT_EQ(counters().wserve_served.load(), 2u);
}

// The two answers are not opposites. A count of 9 and a buffer of 0 are refused for serving, yet
// they are not reported as "not a target" either, because the slots cannot settle the question.
TEST_F(EntityServeTest, TheClothSlotsDecideServingAndTheCleanTargetTest) {
  struct Case {
    const char* name;
    std::uint8_t gate;
    std::uint32_t count;
    // Written as the object pointer of slot 3; 0 makes the slot empty although its buffers are
    // still in the image.
    std::uint32_t slot3_object;
    std::uint32_t buffer;
    bool served;
    bool not_target;
  } cases[] = {
      {"slot 3, second buffer", 1, 4, 0x42000000, kGarmentBuffer, true, false},
      {"slot 3, first buffer", 1, 4, 0x42000000, 0x41000030, true, false},
      {"a cloth count of 9", 1, 9, 0x42000000, kGarmentBuffer, false, false},
      {"a cloth count of 8", 1, 8, 0x42000000, kGarmentBuffer, true, false},
      {"a cloth count of 0", 1, 0, 0x42000000, kGarmentBuffer, false, true},
      {"slot 3 not scanned", 1, 3, 0x42000000, kGarmentBuffer, false, true},
      {"a zero gate", 0, 4, 0x42000000, kGarmentBuffer, false, true},
      {"no cloth object", 1, 4, 0, kGarmentBuffer, false, true},
      {"another buffer", 1, 4, 0x42000000, 0x41000050, false, true},
      {"buffer 0", 1, 4, 0x42000000, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the binds and counters of the previous case; the check for 0 or 1 refusals below
    // depends on it.
    native_scene::ResetCaptureStateForTesting();
    native_scene::test::WriteClothState(image_, entity_, c.gate, c.count);
    // The object pointers are four bytes apart, so slot 3 lies at +12.
    image_.Write32(entity_ + native_scene::test::kClothObjects + 12, c.slot3_object);
    Feed();
    float world[12];
    EXPECT_EQ(ServeRopaWorld(base(), kContext, c.buffer, world), c.served);
    // With a known context each refusal is counted, whether the slots rule the buffer out or leave
    // it undecided.
    EXPECT_EQ(counters().wserve_refused.load(), c.served ? 0u : 1u);
    EXPECT_EQ(IsNotEntityTarget(base(), kContext, c.buffer), c.not_target);
  }
  // A context without a known owner gives no grounds for ruling the buffer out, so the answer is
  // false.
  EXPECT_FALSE(IsNotEntityTarget(base(), kContext + 0x1000, kGarmentBuffer));
}

// Axis lengths are taken along rows. The case {0, 0.06, 0, 10} leaves column 0 all zero and is
// still served, since row 0 has length 0.06. The translation limit excludes 20000 itself, on both
// signs.
TEST_F(EntityServeTest, AnEntityWorldNeedsItsLastRowAxesAndTranslationsInBounds) {
  Feed();
  struct Case {
    const char* name;
    float row0[4];
    float last_w;
    bool served;
  } cases[] = {
      {"the identity", {1, 0, 0, 10}, 1.0f, true},
      {"a last row of 1.0002", {1, 0, 0, 10}, 1.0002f, false},
      {"a last row of 1.00005", {1, 0, 0, 10}, 1.00005f, true},
      {"an axis of 0.04", {0.04f, 0, 0, 10}, 1.0f, false},
      {"an axis of 0.06", {0, 0.06f, 0, 10}, 1.0f, true},
      {"an axis of 19", {0, 0, 19, 10}, 1.0f, true},
      {"an axis of 21", {21, 0, 0, 10}, 1.0f, false},
      {"a translation of 19999", {1, 0, 0, 19999}, 1.0f, true},
      {"a translation of -20000", {1, 0, 0, -20000}, 1.0f, false},
      {"a translation of 20000", {1, 0, 0, 20000}, 1.0f, false},
      {"a NaN axis", {kNaN, 1, 0, 0}, 1.0f, false},
      {"a NaN translation", {1, 0, 0, kNaN}, 1.0f, false},
      {"an axis of 1e7", {1e7f, 0, 0, 0}, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float rows[12];
    // Rows 1 and 2 stay valid, so a refusal can come only from the new row 0 or the last w.
    std::copy(std::begin(kWorld), std::end(kWorld), rows);
    std::copy(std::begin(c.row0), std::end(c.row0), rows);
    WriteWorld(rows, c.last_w);
    float world[12] = {5};
    EXPECT_EQ(ReadEntityWorld(base(), entity_, world), c.served);
    EXPECT_EQ(world[0], c.served ? c.row0[0] : 5.0f);
    EXPECT_EQ(ReadOwnerWorld(base(), kContext, world), c.served);
    // No reset happens between these cases, so the failure count is compared with its value just
    // before the serve.
    const std::uint32_t failed = counters().wserve_failed.load();
    // The slot bind is still fresh here, so a bad matrix counts as a failed serve rather than
    // passing unnoticed.
    EXPECT_EQ(Serve(world), c.served);
    EXPECT_EQ(counters().wserve_failed.load(), failed + (c.served ? 0 : 1));
  }
  float world[12];
  EXPECT_FALSE(ReadEntityWorld(base(), 0x8000, world));      // below the read floor
  EXPECT_FALSE(ReadEntityWorld(base(), 0x50000000, world));  // a hole
  // 0xFFFFFF00 + 0x1A0 is 0x1000000A0, which no longer fits a 32-bit guest address.
  EXPECT_FALSE(ReadEntityWorld(base(), 0xFFFFFF00, world));  // past 4 GiB
  EXPECT_FALSE(ReadOwnerWorld(base(), kContext + 0x1000, world));
}

// The tolerance lets values slightly outside 0 to 1 through and hands them on unchanged: 1.005 is
// returned as 1.005, not as 1.
TEST_F(EntityServeTest, ASkaterFadeIsServedUnclampedWithinMinus001To101) {
  struct Case {
    float opacity;
    bool served;
  } cases[] = {{0.5f, true}, {1.005f, true}, {-0.01f, true}, {1.02f, false},
               {-0.02f, false}, {kNaN, false}};
  Feed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opacity);
    WriteFloat(entity_ + 0x1F0, c.opacity);
    // A value outside the tested opacities, so a refusal that wrote to the output would show.
    float fade = -7.0f;
    EXPECT_EQ(ServeFade(base(), kContext, fade), c.served);
    EXPECT_EQ(fade, c.served ? c.opacity : -7.0f);
  }
  // The loop ended with a NaN opacity. Without a valid value here, the refusals below would happen
  // whatever the setting or class.
  WriteFloat(entity_ + 0x1F0, 0.5f);
  float fade = 0.0f;
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene_entity_fade_serve", "false");
    EXPECT_FALSE(ServeFade(base(), kContext, fade));
  }
  for (EntityClass kind : {EntityClass::kBase, EntityClass::kLw, static_cast<EntityClass>(6)}) {
    // Binding a class again replaces the entity's class while its contexts stay bound.
    OnBindClass(entity_, kind);
    EXPECT_FALSE(ServeFade(base(), kContext, fade));
  }
  for (EntityClass kind : {EntityClass::kColorized, EntityClass::kCac, EntityClass::kSkaterAux}) {
    OnBindClass(entity_, kind);
    EXPECT_TRUE(ServeFade(base(), kContext, fade));
  }
  // The class bound last does serve its fade, so the refusal comes from the context.
  EXPECT_FALSE(ServeFade(base(), kContext + 0x1000, fade));
}

TEST_F(EntityServeTest, TheOwnerPaletteReads1To96PlausibleBones) {
  // One bone above the limit of 96, so that the 97-bone case has real matrices behind it and is
  // refused for its count.
  constexpr std::uint32_t kBones = 97;
  const std::uint32_t matrices = image_.Alloc(48 * kBones);
  for (std::uint32_t bone = 0; bone < kBones; ++bone) {
    // The bone's number is its x translation, which lets the checks below tell which bone landed
    // in which palette slot.
    const float rows[12] = {1, 0, 0, float(bone), 0, 2, 0, 1, 0, 0, 1, -float(bone)};
    for (int i = 0; i < 12; ++i) image_.WriteFloat(matrices + 48 * bone + 4 * i, rows[i]);
  }
  // Goes into the image, so it must come before Feed loads it.
  image_.Write32(instance_ + 0x14, matrices);
  Feed();
  struct Case {
    const char* name;
    // A capacity below the count refuses the whole palette instead of cutting it short: 96 bones
    // into 95 slots returns 0.
    std::uint32_t count;
    std::uint32_t capacity;
    std::uint32_t result;
  } cases[] = {
      {"96 of 96", 96, 96, 96}, {"1 bone", 1, 96, 1},   {"97 bones", 97, 97, 0},
      {"capacity 95", 96, 95, 0}, {"no bones", 0, 96, 0},
  };
  std::vector<float> palette(12 * kBones);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is read from guest memory at each call, so changing it after Feed needs no new
    // bind.
    space_.Write32(instance_ + 0x18, c.count);
    std::fill(palette.begin(), palette.end(), -1.0f);
    EXPECT_EQ(ReadOwnerPalette(base(), kContext, palette.data(), c.capacity), c.result);
    if (c.result != 0) {
      // For 96 bones this is element 12 * 95 + 3 = 1143, which holds 95, the number of the last
      // bone.
      EXPECT_EQ(palette[12 * (c.result - 1) + 3], float(c.result - 1));
      EXPECT_EQ(palette[5], 2.0f);
      EXPECT_EQ(palette[12 * c.result], -1.0f) << "written past the count";
    }
  }
  // One bone whose rotation part is all zeros: 0, the output written.
  space_.Write32(instance_ + 0x18, 10);
  // Elements 0, 5 and 10 are the only nonzero ones in the rotation part of bone 4, so clearing
  // them leaves it all zero.
  for (int i : {0, 5, 10}) WriteFloat(matrices + 48 * 4 + 4 * i, 0.0f);
  EXPECT_EQ(ReadOwnerPalette(base(), kContext, palette.data(), 96), 0u);
  // Bone 9 comes after the bad bone 4 and was written all the same, so a caller must go by the
  // returned count and not by the buffer.
  EXPECT_EQ(palette[12 * 9 + 3], 9.0f);
  for (std::uint32_t bad : {0x8000u, matrices + 2, 0x50000000u}) {
    SCOPED_TRACE(bad);
    space_.Write32(instance_ + 0x14, bad);
    EXPECT_EQ(ReadOwnerPalette(base(), kContext, palette.data(), 96), 0u);
  }
  EXPECT_EQ(ReadOwnerPalette(base(), kContext + 0x1000, palette.data(), 96), 0u);
}

// The result is 0 for equal within the tolerance, 1 for near and 2 for diverged. Translations get
// a wider near band than rotations: 0.3 is near for a translation, while 0.06 already diverges for
// a rotation. NaN must land in 2.
TEST(EntityWorldCompare, EqualNearAndDiverged) {
  struct Case {
    const char* name;
    // 3, 7 and 11 are translations; the other indices belong to the rotation part.
    int index;
    float difference;
    int result;
  } cases[] = {
      {"equal", 0, 0.0f, 0},
      {"within 1e-4", 5, 0.00009f, 0},
      {"a translation 0.3 off", 7, 0.3f, 1},
      {"a translation 0.6 off", 11, 0.6f, 2},
      {"a rotation 0.04 off", 2, 0.04f, 1},
      {"a rotation 0.06 off", 9, 0.06f, 2},
      {"a NaN", 4, kNaN, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float a[12];
    float b[12];
    std::copy(std::begin(kWorld), std::end(kWorld), a);
    std::copy(std::begin(kWorld), std::end(kWorld), b);
    b[c.index] += c.difference;
    EXPECT_EQ(CompareWorld3x4(a, b), c.result);
    // Swapping the matrices must not change the result, which a comparison of signed differences
    // would fail.
    EXPECT_EQ(CompareWorld3x4(b, a), c.result);
  }
}

// The index into w416 and w352 is the comparison result, and the names are the decimal offsets:
// 0x1A0 is 416 and 0x160 is 352. The bank equals the first matrix (index 0) and is 0.2 off the
// second in x (index 1).
TEST_F(EntityServeTest, TheRopaObserverComparesTheBankWithBothEntityMatrices) {
  float rows352[12];
  std::copy(std::begin(kWorld), std::end(kWorld), rows352);
  rows352[3] += 0.2f;  // near
  native_scene::test::WriteEntityWorld(image_, entity_, rows352, 0x160);
  Feed();
  float bank[12];
  std::copy(std::begin(kWorld), std::end(kWorld), bank);
  ObserveRopaWorld(base(), kContext, bank);
  EXPECT_EQ(counters().w416[0].load(), 1u);
  EXPECT_EQ(counters().w352[1].load(), 1u);
  ObserveRopaWorld(base(), kContext + 0x1000, bank);
  EXPECT_EQ(counters().ropa_unmap.load(), 1u);
  {
    qel::test::ScopedSetting off("sorvane_native_render_scene_entity_ident", "false");
    ObserveRopaWorld(base(), kContext + 0x1000, bank);
    // With the setting off, neither observer counts this unknown context, so ropa_unmap stays at 1
    // and miss at 0.
    ObserveCharItem(base(), kContext + 0x1000, 2, false, 1.0f);
  }
  EXPECT_EQ(counters().ropa_unmap.load(), 1u);
  EXPECT_EQ(counters().miss.load(), 0u);
}

// cls is indexed by class, and values outside the known classes share the last index: class 9 is
// counted in cls[5].
TEST_F(EntityServeTest, TheCharacterObserverCountsOwnersClassesAndFades) {
  Feed(EntityClass::kCac);
  struct Case {
    float opacity;
    float used;
    // An opacity out of range is bad before any comparison: 1.02 against 1.0 differs by just 0.02
    // and still counts as bad. Otherwise 0.04 apart is fine and 0.1 apart is a divergence.
    int counter;  // 0 ok, 1 div, 2 bad
  } cases[] = {{0.5f, 0.54f, 0}, {0.5f, 0.6f, 1}, {1.02f, 1.0f, 2}, {kNaN, 0.0f, 2}};
  for (const Case& c : cases) {
    WriteFloat(entity_ + 0x1F0, c.opacity);
    ObserveCharItem(base(), kContext, 2, true, c.used);
  }
  EXPECT_EQ(counters().hit.load(), 4u);
  EXPECT_EQ(counters().cls[4].load(), 4u);
  EXPECT_EQ(counters().lw_ovl.load(), 4u);
  EXPECT_EQ(counters().fade_ok.load(), 1u);
  EXPECT_EQ(counters().fade_div.load(), 1u);
  EXPECT_EQ(counters().fade_bad.load(), 2u);
  // Classes outside the skater family are counted, their fade not compared.
  OnBindClass(entity_, static_cast<EntityClass>(9));
  ObserveCharItem(base(), kContext, 1, false, 0.0f);
  OnBindClass(entity_, EntityClass::kLw);
  ObserveCharItem(base(), kContext, 1, false, 0.0f);
  EXPECT_EQ(counters().cls[5].load(), 1u);
  EXPECT_EQ(counters().cls[1].load(), 1u);
  // Still the four from the loop, so the two later calls compared no fade.
  EXPECT_EQ(counters().fade_bad.load() + counters().fade_ok.load() + counters().fade_div.load(),
            4u);
  ObserveCharItem(base(), kContext + 0x1000, 1, false, 0.0f);
  EXPECT_EQ(counters().miss.load(), 1u);
}

// The SERVED and fade lines for line numbers 0 to 7 and every 2048th, the
// DIVERGES and PRIMARY lines every 1024th; numbers advance with the
// diagnostics off as well.
TEST_F(EntityServeTest, RateLimitedLinesAndTheirNumbers) {
  float diverged[12];
  std::copy(std::begin(kWorld), std::end(kWorld), diverged);
  // 3 against 1 is 2 off, far past the near band for a rotation.
  diverged[0] = 3.0f;
  // Both entity matrices hold kWorld, so the bank differs from both and the "both fields" line is
  // due.
  native_scene::test::WriteEntityWorld(image_, entity_, kWorld, 0x160);
  image_.WriteFloat(entity_ + 0x1F0, 0.9f);
  Feed();
  {
    qel::test::LogCapture log;
    float world[12];
    EXPECT_TRUE(Serve(world));  // line 0, diagnostics off
    EXPECT_EQ(log.Count("native-entity:"), 0);
  }
  // Stays on to the end of the test, so the lines of all the families below are written.
  qel::test::ScopedSetting log_on("sorvane_native_render_scene_entity_ident_log", "true");
  qel::test::LogCapture log;
  float world[12];
  for (int i = 1; i <= 2048; ++i) ASSERT_TRUE(Serve(world));
  EXPECT_EQ(log.Count(spdlog::level::info,
                      fmt::format("native-entity: ropa world SERVED ctx={:08X} cls=skater "
                                  "entity={:08X} t=(10.00,20.00,30.00) (n=1)",
                                  kContext, entity_),
                      "core"),
            1);
  // Numbers 1 to 7 and 2048. Number 0 was used up silently above while the diagnostics were off.
  EXPECT_EQ(log.Count("ropa world SERVED"), 7 + 1);
  EXPECT_EQ(log.Count("(n=2048)"), 1);
  EXPECT_EQ(log.Count("(n=8)"), 0);

  log.Clear();
  for (int i = 0; i <= 1024; ++i) ObserveRopaWorld(base(), kContext, diverged);
  // 1025 calls take the numbers 0 to 1024: 0 to 7 are logged, and then 1024.
  EXPECT_EQ(log.Count("ropa world DIVERGES both fields"), 8 + 1);
  EXPECT_EQ(log.Count(fmt::format("native-entity: ropa world DIVERGES both fields ctx={:08X} "
                                  "cls=skater entity={:08X} bank=(3.000,0.000,0.000,10.00) "
                                  "e416=(1.000,0.000,0.000,10.00) "
                                  "e352=(1.000,0.000,0.000,10.00) (n=1024)",
                                  kContext, entity_)),
            1);
  EXPECT_EQ(counters().w416[2].load(), 1025u);

  log.Clear();
  for (int i = 0; i <= 1024; ++i) NoteAcceptedWorldCompare(diverged, kWorld);
  // Equal matrices count as a comparison but not as a difference, hence 1026 against 1025 below.
  NoteAcceptedWorldCompare(kWorld, kWorld);
  // Numbering starts at 0 here after thousands of other lines, so each kind of line has its own
  // count. i is the first element that differs.
  EXPECT_EQ(log.Count("native-entity: PRIMARY world diverges from accepted bank i=0 bank=3.0000 "
                      "ent=1.0000 (n=0)"),
            1);
  EXPECT_EQ(log.Count("PRIMARY world diverges"), 8 + 1);
  EXPECT_EQ(counters().wprim_compares.load(), 1026u);
  EXPECT_EQ(counters().wprim_differences.load(), 1025u);

  log.Clear();
  // Used 0.1 against the entity's 0.9 diverges on each call; numbers 0 to 7 and 2048 are logged.
  for (int i = 0; i <= 2048; ++i) ObserveCharItem(base(), kContext, 2, false, 0.1f);
  EXPECT_EQ(log.Count(fmt::format("native-entity: fade divergence ctx={:08X} cls=skater fam=2 "
                                  "e496=0.900 used=0.100 (n=7)",
                                  kContext)),
            1);
  EXPECT_EQ(log.Count("fade divergence"), 8 + 1);
}

}  // namespace
}  // namespace sorvane::native_entity
