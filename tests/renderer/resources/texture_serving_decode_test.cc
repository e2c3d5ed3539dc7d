// Texture serving with the real decoders: a guest texture object first
// seen by a draw is decoded by a prewarm worker, committed, then served;
// a rewritten payload is asked again at its next poll.

#include <gtest/gtest.h>

#include <mutex>

#include "guest_texture_fixture.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/resources/texture_serving.h"

namespace sorvane::native_scene {
namespace {

using qel::test::TextureFetchBuilder;
namespace xenos = qel::graphics::xenos;

constexpr std::uint32_t kObject = 0x00800000;
constexpr std::uint32_t kTexture = 0x01000000;
constexpr std::uint32_t kMesh = 0x00900000;

class ServingDecodeTest : public test::GuestTextureTest {
 protected:
  void SetUp() override {
    GuestTextureTest::SetUp();
    ResetRendererStateForTesting();
    SetResourceDecoders(nullptr);
    SetPrewarmDevice(&device_);
    SetPrewarmMemoryBaseForTesting(space_.base());
    GpuState().device = &device_;
  }
  void TearDown() override {
    for (auto& [key, entry] : GpuState().tex_store) ReleaseTextureEntry(&device_, entry);
    ResetRendererStateForTesting();
    GuestTextureTest::TearDown();
  }
  const TextureEntry* Serve(std::uint64_t frame) {
    SlotServing s{kMesh, false, space_.base(), frame, &pending_};
    return ResolveSlotTexture(s, kObject, 0);
  }
  std::size_t Requests() {
    std::lock_guard<std::mutex> lock(GetPrewarmQueue().mutex);
    return GetPrewarmQueue().urgent_requests.size();
  }

  bool pending_ = false;
};

TEST_F(ServingDecodeTest, AFirstSightIsDecodedByAWorkerCommittedAndServed) {
  const test::FetchWords words = test::WordsOf(TextureFetchBuilder()
                                                   .Format(xenos::TextureFormat::k_DXT1)
                                                   .Endianness(xenos::Endian::k8in16)
                                                   .Size2D(64, 64)
                                                   .Pitch(2)
                                                   .Tiled(true)
                                                   .BaseAddress(kTexture)
                                                   .MipLevels(0, 0));
  const qel::graphics::TextureInfo info = test::InfoOf(words);
  WriteLevel(info, 0, 3);
  space_.Commit(kObject, 4096);
  for (int i = 0; i < 6; ++i) space_.Write32(kObject + 28 + 4 * i, words.w[i]);

  EXPECT_EQ(Serve(1), &GpuState().white_texture);
  EXPECT_TRUE(pending_);
  ASSERT_EQ(Requests(), 1u);
  ASSERT_TRUE(PrewarmWorkerStep(std::chrono::milliseconds(0)));
  EXPECT_TRUE(device_.cmd().commands().empty());  // the worker records nothing
  PrewarmCommit(Context(), 2, false);
  EXPECT_FALSE(device_.cmd().Of("CopyBufferToTexture").empty());  // the commit uploads

  const TextureEntry* served = Serve(3);
  ASSERT_NE(served, &GpuState().white_texture);
  EXPECT_FALSE(pending_);
  EXPECT_EQ(served->valid, 1u);
  EXPECT_NE(served->view, nullptr);
  EXPECT_EQ(FindGuestTextureView(kObject), served->view);
  EXPECT_EQ(Requests(), 0u);

  // The payload rewritten: the next due poll asks for it again while the
  // decoded texture keeps being served.
  WriteLevel(info, 0, 9);
  std::uint64_t frame = 4;
  while (Requests() == 0 && frame < 40) ASSERT_EQ(Serve(frame++), served);
  EXPECT_EQ(Requests(), 1u);
}

}  // namespace
}  // namespace sorvane::native_scene
