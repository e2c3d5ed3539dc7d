/*
 * Carries GPU objects from the decoders to use and from use to release. Mesh buffers that fall out
 * of use enter a locked pool with a submission stamp, and AcquireMeshBuffer hands them out again
 * once the device has completed a later submission. UploadDecodedTexture turns a filled staging
 * buffer and its copy list into a shader-readable texture with a view, which is what makes the
 * entry valid. The replaceable store clock shares the pool's object.
 */
#include "renderer/resources/texture_lifetime.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "renderer/renderer_state_owner.h"
#include "renderer/scene_queries.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

namespace {

struct RetiredBuffer {
  nrhi::Buffer* buffer = nullptr;
  std::uint64_t submission = 0;
};

// With the store clock, a renderer store, so never destroyed: decode
// workers may retire buffers while the process exits.
struct RetiredPool {
  std::mutex mutex;
  std::vector<RetiredBuffer> entries;  // oldest first, guarded by mutex
  std::atomic<std::uint64_t> lock_count{0};
  std::atomic<StoreClock> store_clock{nullptr};
};

RetiredPool& Pool() { return RendererStore<RetiredPool>(); }

// Counts the attempt before it waits. RetiredBufferCount locks the mutex directly, so asking for
// the size does not change the count.
std::unique_lock<std::mutex> LockPool(RetiredPool& pool) {
  pool.lock_count.fetch_add(1, std::memory_order_relaxed);
  return std::unique_lock<std::mutex>(pool.mutex);
}

}  // namespace

void RetireBuffer(nrhi::Device* device, nrhi::Buffer* buffer) {
  if (!buffer) return;
  RetiredPool& pool = Pool();
  nrhi::Buffer* oldest = nullptr;
  {
    auto lock = LockPool(pool);
    if (pool.entries.size() >= kRetiredPoolCapacity) {
      oldest = pool.entries.front().buffer;
      pool.entries.erase(pool.entries.begin());
    }
    // Without a device the stamp is 0, so the buffer can be reused as soon as the completed
    // submission is above 0.
    pool.entries.push_back({buffer, device ? device->GetCurrentSubmission() : 0});
  }
  // Runs after the lock's scope has ended, so other threads do not wait for the destroy.
  if (oldest && device) device->DestroyBuffer(oldest);
}

nrhi::Buffer* AcquireMeshBuffer(nrhi::Device* device, std::uint64_t size) {
  if (!device) return nullptr;
  const std::uint64_t completed = device->GetCompletedSubmission();
  RetiredPool& pool = Pool();
  {
    auto lock = LockPool(pool);
    for (std::size_t i = 0; i < pool.entries.size(); ++i) {
      const RetiredBuffer& entry = pool.entries[i];
      // The comparison is strict: a buffer stamped 7 is free at completed submission 8, not at 7.
      // The size must match exactly, and nothing clears the old contents, so the caller has to
      // write the whole buffer.
      if (entry.submission < completed && entry.buffer->GetSize() == size) {
        nrhi::Buffer* buffer = entry.buffer;
        pool.entries[i] = pool.entries.back();
        pool.entries.pop_back();
        return buffer;
      }
    }
  }
  nrhi::BufferDesc desc;
  desc.size = size;
  desc.memory = nrhi::MemoryKind::kUpload;
  desc.usage = nrhi::BufferDesc::kUsageVertexIndex;
  return device->CreateBuffer(desc);
}

void DestroyRetiredBuffers(nrhi::Device* device) {
  RetiredPool& pool = Pool();
  auto lock = LockPool(pool);
  for (const RetiredBuffer& entry : pool.entries) {
    if (device) device->DestroyBuffer(entry.buffer);
  }
  pool.entries.clear();
}

std::uint32_t RetiredBufferCount() {
  RetiredPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return static_cast<std::uint32_t>(pool.entries.size());
}

std::uint64_t RetiredPoolLockCountForTesting() {
  return Pool().lock_count.load(std::memory_order_relaxed);
}

// The entry keeps its now released pointers, so the caller must drop or overwrite it; a second
// call would destroy the same objects again.
void ReleaseTextureEntry(nrhi::Device* device, const TextureEntry& entry) {
  if (!device) return;
  device->DestroyTexture(entry.texture);
  device->DestroyBuffer(entry.upload_buffers[0]);
  device->DestroyBuffer(entry.upload_buffers[1]);
  device->DestroyTextureView(entry.view);
}

nrhi::TextureView* UploadDecodedTexture(
    const qel::graphics::NativeGuestOutputRenderContext& context, TextureEntry& entry,
    const DeferredUpload& upload) {
  nrhi::Device* device = context.device;
  nrhi::Cmd* cmd = context.cmd;
  if (!device || !cmd || !entry.texture) {
    entry.valid = 0;
    return nullptr;
  }
  const std::uint32_t count = upload.subresource_count < DeferredUpload::kMaxSubresources
                                  ? upload.subresource_count
                                  : DeferredUpload::kMaxSubresources;
  const bool cube = upload.is_cube != 0;
  // A level count of 0 becomes 1, which keeps the division and remainder below defined.
  const std::uint32_t per_face = upload.levels_per_face ? upload.levels_per_face : 1;
  if (entry.upload_buffers[0]) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const DeferredUpload::Subresource& copy = upload.subresources[i];
      // With 3 levels per face, copy 7 is mip 1 of face 2.
      const std::uint32_t mip = cube ? i % per_face : i;
      const std::uint32_t layer = cube ? i / per_face : 0;
      cmd->CopyBufferToTexture(entry.texture, mip, layer, entry.upload_buffers[0],
                               copy.buffer_offset, copy.row_pitch, copy.width, copy.height, 1);
    }
  }
  // Must follow the last copy, since the copies need the texture in the copy-destination state.
  cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kCopyDest,
                         nrhi::ResourceState::kPixelShaderRead);
  // The device keeps the staging buffer until the copies have executed.
  device->DestroyBuffer(entry.upload_buffers[0]);
  // Cleared so that a later ReleaseTextureEntry does not destroy the staging buffer a second time.
  entry.upload_buffers[0] = nullptr;

  const std::uint32_t format = upload.view_format ? upload.view_format : upload.format;
  nrhi::TextureViewDesc desc;
  if (cube) {
    desc.kind = nrhi::TextureViewDesc::kKindCube;
    desc.mip_count = per_face;
  } else {
    desc.kind = nrhi::TextureViewDesc::kKind2D;
    desc.mip_count = count;
    // Set for 2D textures only; a cube entry keeps the values it came with.
    entry.view_format = format;
    entry.level_count = count;
  }
  desc.format = static_cast<nrhi::Format>(format);
  desc.first_mip = 0;
  for (int i = 0; i < 4; ++i) desc.swizzle[i] = upload.swizzle[i];
  entry.view = device->CreateTextureView(entry.texture, desc);
  entry.valid = entry.view ? 1 : 0;
  return entry.view;
}

// Reads the clock pointer on each call, so a replacement takes effect at the next one.
std::int64_t StoreNanoseconds() {
  const StoreClock clock = Pool().store_clock.load(std::memory_order_relaxed);
  return clock ? clock() : SteadyNanoseconds();
}

void SetStoreClockForTesting(StoreClock clock) {
  Pool().store_clock.store(clock, std::memory_order_relaxed);
}

bool BeforeDeadline(std::int64_t deadline_ns) { return StoreNanoseconds() < deadline_ns; }

}  // namespace sorvane::native_scene
