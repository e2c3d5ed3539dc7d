// The capture's readers of game memory, over an arena of fuzzed guest bytes
// with uncommitted holes (sorvane_capture_input.h): mesh decoding, model and
// render-instance registration with the prewarm requests they queue, and
// the shader-name tests. Nothing else of the guest space is committed, so
// a read outside the arena that is not guarded ends the run. Every input
// starts from empty capture state.
//
// Inputs run on a worker thread of their own, as the capture's reads run on
// guest threads: a guarded read that faults leaves the fault handler with a
// jump, and under AddressSanitizer that jump costs a parse of
// /proc/self/maps when it happens on the main thread (the C library's stack
// query for the main thread reads it), which would slow fuzzing a hundredfold.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "capture/front_end_screens.h"
#include "capture/guarded_guest_read.h"
#include "capture/instance_registration.h"
#include "capture/mesh_decode_cache.h"
#include "capture/mesh_decoder.h"
#include "capture/post_effect_constants.h"
#include "capture/prewarm_queue.h"
#include "capture/shader_classes.h"
#include "capture/texture_handle_map.h"
#include "fuzz_support.h"
#include "qel_test/guest_address_space.h"
#include "sorvane_capture_input.h"

namespace {

namespace native_scene = sorvane::native_scene;
using qel::fuzz::Require;

qel::test::GuestAddressSpace* space = nullptr;

// How many queued meshes a prewarm worker would decode per input.
constexpr std::size_t kDecodedRequests = 8;

void ResetCaptureState(std::uint32_t renderer_frame) {
  native_scene::ClearTextureHandlesForTesting();
  native_scene::ResetInstanceRegistrationForTesting();
  native_scene::ResetShaderClassCachesForTesting();
  native_scene::ResetPostEffectCaptureForTesting();
  native_scene::ResetFrontEndScreensForTesting();
  {
    native_scene::MeshDecodeCache& cache = native_scene::GetMeshDecodeCache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
  }
  native_scene::PrewarmQueue& queue = native_scene::GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  queue.registration_requests.clear();
  queue.stamps.clear();
  queue.renderer_frame.store(renderer_frame);
}

bool IsFlag(std::uint8_t value) { return value <= 1; }

// What a decoded item promises its readers.
void CheckDecoded(const std::uint8_t* base, std::uint32_t mesh,
                  const native_scene::CapturedItem& item) {
  Require(item.mesh == mesh, "a decoded item names another mesh");
  Require(item.stride != 0 && item.vb_bytes % item.stride == 0,
          "decoded vertex data is not whole vertices");
  Require(item.vb_addr != 0 && item.ib_addr != 0 && item.vb_bytes != 0 && item.ib_count != 0,
          "a decoded item lacks a buffer");
  Require((item.vb_addr & 3) == 0 && (item.ib_addr & 3) == 0, "a data address is not masked");
  for (int axis = 0; axis < 3; ++axis) {
    Require(item.bounds_max[axis] - item.bounds_min[axis] < 50000.0f,
            "a decoded box is 50000 or more wide");
  }
  for (int i = 0; i < 16; ++i) {
    Require(item.world[i] == (i % 5 == 0 ? 1.0f : 0.0f), "a decoded world is not the identity");
  }
  Require(item.fam <= 7 && item.env_kind <= 14 && item.dynobj_kind <= 2 && item.ocean_kind <= 2,
          "a material class is out of range");
  Require(IsFlag(item.skinned) && IsFlag(item.hair) && IsFlag(item.sky) && IsFlag(item.ropa) &&
              IsFlag(item.decal) && IsFlag(item.decal_tileable) && IsFlag(item.transparent) &&
              IsFlag(item.water) && IsFlag(item.water_flowing) && IsFlag(item.alpha_layer),
          "a material flag is not 0 or 1");
  Require(item.ctx == 0 && item.fade == -1.0f, "the decoder wrote the caller's fields");
  // The arena does not change: decoding again gives the same item.
  native_scene::CapturedItem again;
  Require(native_scene::DecodeMeshContext(base, mesh, again) && again.fp == item.fp &&
              again.vb_addr == item.vb_addr && again.diffuse == item.diffuse,
          "decoding the same mesh twice differs");
  native_scene::CapturedItem refingerprinted = item;
  Require(native_scene::ComputeItemFingerprint(base, refingerprinted) &&
              refingerprinted.fp == item.fp,
          "the fingerprint of a decoded item cannot be computed again");
}

void DecodeMesh(const std::uint8_t* base, std::uint32_t mesh) {
  native_scene::CapturedItem item;
  if (native_scene::DecodeMeshContext(base, mesh, item)) CheckDecoded(base, mesh, item);
}

std::vector<native_scene::PrewarmRequest> QueuedRequests() {
  native_scene::PrewarmQueue& queue = native_scene::GetPrewarmQueue();
  std::lock_guard lock(queue.mutex);
  return queue.registration_requests;
}

// Every request is a registration request for a distinct non-zero mesh.
void CheckQueue(const std::uint8_t* base) {
  const std::vector<native_scene::PrewarmRequest> requests = QueuedRequests();
  Require(requests.size() <= 2 * 512, "more meshes queued than two models hold");
  std::unordered_set<std::uint32_t> meshes;
  for (const native_scene::PrewarmRequest& request : requests) {
    Require(request.mesh != 0 && request.retries_left == native_scene::kRegistrationRetries &&
                request.urgent == 0 && request.cube == 0 && request.texture_key == 0,
            "a registration request is malformed");
    Require(meshes.insert(request.mesh).second, "a mesh is queued twice in one renderer frame");
  }
  // As a prewarm worker does, newest first.
  for (std::size_t i = 0; i < requests.size() && i < kDecodedRequests; ++i) {
    DecodeMesh(base, requests[requests.size() - 1 - i].mesh);
  }
}

void ClassifyShader(const std::uint8_t* base, std::uint32_t shader) {
  Require(native_scene::ClassifyEnvironmentShader(base, shader) <= 2 &&
              native_scene::ClassifyDefaultPsShader(base, shader) <= 3 &&
              native_scene::ClassifyOutlineShader(base, shader) <= 3 &&
              native_scene::ClassifySplineShader(base, shader) <= 2,
          "a shader class is out of range");
  native_scene::IsHorizontalBlurShader(base, shader);
  const int pass = native_scene::PfxPassOfShader(base, shader);
  Require(pass >= -1 && pass < native_scene::kPfxPassCount, "a post-effect pass is out of range");
  native_scene::IsCasNisShader(base, shader);
}

void RunInput(std::span<const std::uint8_t> input) {
  sorvane::fuzz::CaptureFuzzHeader header;
  std::span<const std::uint8_t> arena;
  if (!sorvane::fuzz::ParseCaptureFuzzInput(input, header, arena)) return;
  sorvane::fuzz::LoadArena(*space, arena);
  ResetCaptureState(header.renderer_frame);
  const std::uint8_t* base = space->base();

  native_scene::RecordPointerPair(header.handle, header.handle_object);
  if (header.operations & sorvane::fuzz::kDecodeMesh) DecodeMesh(base, header.mesh);
  if (header.operations & sorvane::fuzz::kRegisterModel) {
    const bool model = native_scene::IsRenderModel(base, header.model);
    native_scene::CaptureSceneObject(base, header.model);
    Require(model || QueuedRequests().empty(), "something that is no model registered meshes");
    native_scene::RegisterModelMeshes(base, header.model);
  }
  if (header.operations & sorvane::fuzz::kAddInstance) {
    native_scene::OnAddRenderInstance(base, header.instance);
    native_scene::OnAddRenderInstance(base, header.instance);
    const std::uint32_t offset = native_scene::ModelPointerOffset();
    Require(offset == 0 || (offset >= 0x80 && offset <= 0xBC && offset % 4 == 0),
            "the model-pointer offset lies outside the probed range");
  }
  if (header.operations & (sorvane::fuzz::kRegisterModel | sorvane::fuzz::kAddInstance)) {
    CheckQueue(base);
  }
  if (header.operations & sorvane::fuzz::kClassifyShader) ClassifyShader(base, header.shader);
}

// Runs one input at a time on its thread; the caller waits for it.
class InputThread {
 public:
  InputThread() : thread_([this] { Loop(); }) {}

  void Run(std::span<const std::uint8_t> input) {
    std::unique_lock lock(mutex_);
    input_ = input;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  [[noreturn]] void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_; });
      RunInput(input_);
      pending_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::span<const std::uint8_t> input_;  // guarded by mutex_
  bool pending_ = false;                 // guarded by mutex_
  std::thread thread_;  // runs until the process exits
};

InputThread* input_thread = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static qel::test::GuestAddressSpace guest_space;
  sorvane::fuzz::CommitArena(guest_space);
  space = &guest_space;
  native_scene::InstallGuardedReadHandler();
  // Never joined: it waits for inputs until the process exits.
  input_thread = new InputThread;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_thread->Run({data, size});
  return 0;
}
