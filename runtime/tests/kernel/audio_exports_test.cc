// The audio render-driver exports over a synthetic title's runtime with the
// no-output audio system: client handles, the frame path from a guest
// callback back into the audio system, the fixed queries and the stubs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "qel/audio/audio_driver.h"
#include "qel/audio/audio_system.h"
#include "qel/audio/nop/nop_audio_system.h"
#include "qel/core/byte_order.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/runtime.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/poll.h"
#include "qel_test/synthetic_title.h"

namespace {

using qel::test::kTitleCodeBase;

// The guest address that client records carry. The title maps it to the host function below, so a
// call to this address runs that function.
constexpr std::uint32_t kSubmittingCallback = kTitleCodeBase + 0x200;
constexpr std::uint32_t kSubmissions = 20;

// These three are at namespace scope because the callback is a plain function with no access to
// the fixture. They are atomic because the callback runs while the test thread polls.
std::atomic<int> calls{0};
std::atomic<std::uint32_t> client_handle{0};
std::atomic<std::uint32_t> frame_address{0};

// Submits one frame through the export for each of its first kSubmissions
// calls, as a title's render callback does.
void SubmittingCallback(PPCContext& ctx, std::uint8_t* base) {
  // Calls past the limit are still counted but submit nothing: call 20 submits, call 21 returns
  // here. This is what brings the exchange to an end.
  if (++calls > static_cast<int>(kSubmissions)) return;
  // The export takes its arguments from the guest registers, the handle in r3 and the frame's
  // address in r4.
  ctx.r3 = client_handle;
  ctx.r4 = frame_address;
  qel::ppc::LookupExportFunction("XAudioSubmitRenderDriverFrame")(ctx, base);
}

class AudioExportsTest : public testing::Test {
 protected:
  void SetUp() override {
    calls = 0;
    // Has to happen before Start(), which builds the runtime from title_.
    title_.AddFunction(kSubmittingCallback, &SubmittingCallback);
  }
  // Each test calls this first, since the helpers below dereference runtime_. An empty factory
  // gives a runtime without an audio system.
  void Start(bool with_audio) {
    qel::RuntimeConfig::AudioFactory factory;
    if (with_audio) factory = &qel::audio::nop::NopAudioSystem::Create;
    runtime_ = std::make_unique<qel::test::TitleRuntime>(title_, factory);
    ASSERT_TRUE(runtime_->ok());
  }
  qel::memory::Memory& memory() { return *runtime_->runtime().memory(); }
  qel::audio::AudioSystem* audio() {
    return dynamic_cast<qel::audio::AudioSystem*>(runtime_->runtime().audio_system());
  }
  std::uint32_t Alloc(std::uint32_t size) { return memory().SystemHeapAlloc(size); }
  // Guest memory is big-endian, so words go through Read32 and Write32 rather than a plain
  // pointer.
  std::uint32_t Read32(std::uint32_t address) {
    return qel::LoadBigEndian<std::uint32_t>(memory().TranslateVirtual(address));
  }
  void Write32(std::uint32_t address, std::uint32_t value) {
    qel::StoreBigEndian<std::uint32_t>(memory().TranslateVirtual(address), value);
  }
  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    return qel::test::CallGuestExport(memory(), name, args);
  }
  // A client record {callback, argument}.
  std::uint32_t Record(std::uint32_t callback, std::uint32_t argument) {
    const std::uint32_t record = Alloc(8);
    Write32(record, callback);
    Write32(record + 4, argument);
    return record;
  }

  // Declared before runtime_, which is built from it, so the runtime is destroyed first.
  qel::test::SyntheticTitle title_;
  std::unique_ptr<qel::test::TitleRuntime> runtime_;
};

TEST_F(AudioExportsTest, AClientGetsAHandleAndItsCallbackSubmitsThroughIt) {
  Start(true);
  ASSERT_NE(audio(), nullptr);
  // Held until client_handle and frame_address are stored; otherwise the callback could run as
  // soon as it is registered and submit with a stale handle.
  audio()->Pause();
  const std::uint32_t handle_word = Alloc(4);
  frame_address = Alloc(qel::audio::kFrameBytes);
  ASSERT_EQ(Call("XAudioRegisterRenderDriverClient", {Record(kSubmittingCallback, 5), handle_word}),
            0u);
  // Compared as raw bytes to pin down the guest byte order, which Read32 would hide.
  const std::uint8_t* bytes = memory().TranslateVirtual(handle_word);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes, bytes + 4)),
            (std::vector<std::uint8_t>{0x41, 0x55, 0x00, 0x00}));
  client_handle = Read32(handle_word);

  // Each submitted frame lets the silent driver's client run once more.
  const int limit = static_cast<int>(audio()->queued_frame_limit());
  audio()->Resume();
  ASSERT_TRUE(qel::test::PollUntil([&] { return calls >= limit + static_cast<int>(kSubmissions); }));
  audio()->Pause();
  // The poll is satisfied by this many calls or more; the exact comparison after the pause catches
  // a surplus.
  EXPECT_EQ(calls, limit + static_cast<int>(kSubmissions));

  // The second client gets slot 1; unregistering the first frees slot 0.
  const std::uint32_t second_word = Alloc(4);
  ASSERT_EQ(Call("XAudioRegisterRenderDriverClient", {Record(kSubmittingCallback, 6), second_word}),
            0u);
  // The low half of a handle is the slot number, the high half is the same for both clients.
  EXPECT_EQ(Read32(second_word), 0x41550001u);
  EXPECT_EQ(Call("XAudioUnregisterRenderDriverClient", {client_handle}), 0u);
  ASSERT_EQ(Call("XAudioRegisterRenderDriverClient", {Record(kSubmittingCallback, 7), handle_word}),
            0u);
  EXPECT_EQ(Read32(handle_word), 0x41550000u);
  // The count is already past kSubmissions, so callbacks that run from here on submit nothing.
  audio()->Resume();
}

TEST_F(AudioExportsTest, ABadClientRecordIsRefusedWithTheHandleWordUntouched) {
  Start(true);
  audio()->Pause();
  const std::uint32_t handle_word = Alloc(4);
  // A marker that shows whether a refused registration wrote to the word.
  Write32(handle_word, 0x12345678);
  struct Case {
    const char* what;
    std::uint32_t record;
    std::uint32_t handle_word;
  } cases[] = {
      {"no record", 0, handle_word},
      {"callback 0", Record(0, 5), handle_word},
      {"no handle word", Record(kSubmittingCallback, 5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three bad inputs give the same status. In the last case the marker word is not passed at
    // all, so there the check only shows that nothing strayed into it.
    EXPECT_EQ(Call("XAudioRegisterRenderDriverClient", {c.record, c.handle_word}), 0x80070057u);
    EXPECT_EQ(Read32(handle_word), 0x12345678u);
  }
  audio()->Resume();
}

TEST_F(AudioExportsTest, WithoutAnAudioSystemRegistrationIsNotImplemented) {
  Start(false);
  const std::uint32_t handle_word = Alloc(4);
  Write32(handle_word, 0x12345678);
  // The record and the handle word are both valid, so the refusal can only be due to the missing
  // audio system.
  EXPECT_EQ(Call("XAudioRegisterRenderDriverClient", {Record(kSubmittingCallback, 5), handle_word}),
            0xC0000002u);
  EXPECT_EQ(Read32(handle_word), 0x12345678u);
  // The others have nothing to act on and succeed.
  EXPECT_EQ(Call("XAudioSubmitRenderDriverFrame", {0x41550000, Alloc(16)}), 0u);
  EXPECT_EQ(Call("XAudioUnregisterRenderDriverClient", {0x41550000}), 0u);
}

TEST_F(AudioExportsTest, TheQueriesAnswerFixedValuesAndSkipNullWords) {
  Start(true);
  struct Case {
    const char* name;
    bool word_second;  // the output word is the second argument
    std::uint32_t value;
  } cases[] = {
      {"XAudioGetSpeakerConfig", false, 0x00010001},
      {"XAudioGetVoiceCategoryVolumeChangeMask", true, 0},
      {"XAudioGetVoiceCategoryVolume", true, 0x3F800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer must not depend on the category. XAudioGetSpeakerConfig takes none and is simply
    // asked twice.
    for (std::uint32_t category : {0u, 3u}) {
      const std::uint32_t word = Alloc(4);
      // Unlike any expected value, 0 included, so a query that leaves the word unwritten fails.
      Write32(word, 0xDDDDDDDD);
      const std::uint32_t result =
          c.word_second ? Call(c.name, {category, word}) : Call(c.name, {word});
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(Read32(word), c.value);
    }
    // A null output word is skipped and the call still reports success.
    EXPECT_EQ(c.word_second ? Call(c.name, {0, 0}) : Call(c.name, {0}), 0u);
  }
  EXPECT_EQ(Call("XAudioEnableDucker", {1}), 0u);
}

}  // namespace
