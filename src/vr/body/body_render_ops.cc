/*
 * Holds the table of render-side body operations that the renderer calls through, and the
 * do-nothing functions that fill a default table. Registration copies a table into a list under a
 * mutex and then publishes its address, while readers take just one atomic load and no lock.
 */
#include "vr/body/body_render_ops.h"

#include <algorithm>
#include <atomic>
#include <forward_list>
#include <limits>
#include <mutex>

namespace sorvane::vr::body_ik {

namespace {

const BodyRenderOps kNoOps{};

std::mutex registered_mutex;
// A list and not a vector: its nodes do not move when another is added, so addresses already
// handed out stay valid.
std::forward_list<BodyRenderOps> registered;  // guarded by registered_mutex
// Starts at the default table, so a reader gets a callable table even before the first
// registration.
std::atomic<const BodyRenderOps*> current{&kNoOps};

}  // namespace

// Whole bones only: 6150 floats give 512, and the 6 left over are ignored.
std::uint32_t PaletteBoneCount(std::size_t floats) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(floats / 12, std::numeric_limits<std::uint32_t>::max()));
}

bool FindNoBoneSlot(std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t*) { return false; }
bool IsNoSampleSource(std::uint32_t) { return false; }
bool IsNoDrawOfTheBody(std::uint32_t, std::uint32_t) { return false; }
bool FindNoBoardPart(std::uint32_t, std::uint32_t, std::int32_t, std::uint16_t*) { return false; }
std::uint64_t NoEpoch() { return 0; }
void IgnoreNotice() {}
void IgnoreSwitch(bool) {}
// Leaves the output unwritten, like the other least forms, so callers must check the result or set
// a value beforehand.
bool ReadNoValue(float*) { return false; }
bool ReadNoAirTime(double*) { return false; }
bool ReadNoMatrix(Matrix*) { return false; }
void IgnoreRenderFlags(bool, bool) {}
bool BeginNoUpperBody(const Matrix&, bool, bool) { return false; }
void CaptureNoPalette(std::uint32_t, std::uint32_t, const float*, std::uint32_t) {}
void UpdateNoBody(const FrameScene&) {}
bool FinalizeNoUpperBody() { return false; }
void KeepLiftOffsets(float*, float*) {}
void PrepareNoSkateboard(const FrameScene&, bool, bool, const Matrix*) {}
bool FindNoDrawMatrix(std::uint32_t, std::uint32_t, Matrix*) { return false; }
bool KeepDrawPalette(std::uint32_t, std::uint32_t, float*, std::uint32_t) { return false; }
bool KeepLatchedPalette(std::uint32_t, std::uint32_t, float*, std::uint32_t, const Matrix&) {
  return false;
}
bool FindNoHeadSlots(std::uint32_t, std::uint32_t, HeadSlotMask*) { return false; }
bool KeepDeformedVertex(std::uint32_t, std::uint32_t, const std::uint8_t*, const std::int8_t*,
                        const float*, float*, float*) {
  return false;
}
bool KeepSkinnedVertex(std::uint32_t, std::uint32_t, const std::uint8_t*, const std::uint8_t*,
                       const float*, std::int32_t, float*) {
  return false;
}
bool KeepRebasedVertices(const Matrix&, const Matrix&, const Matrix&, const Matrix&, const float*,
                         std::uint32_t, float*) {
  return false;
}

void RegisterBodyRenderOps(const BodyRenderOps& ops) {
  std::lock_guard lock(registered_mutex);
  registered.push_front(ops);
  // Published after the copy is complete. The release store pairs with the acquire load below, so
  // a reader sees all its members.
  current.store(&registered.front(), std::memory_order_release);
}

const BodyRenderOps& CurrentBodyRenderOps() { return *current.load(std::memory_order_acquire); }

}  // namespace sorvane::vr::body_ik
