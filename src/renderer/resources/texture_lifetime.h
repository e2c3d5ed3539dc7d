#pragma once

// How the GPU objects of the decoded-resource stores leave the CPU side's
// hands or become usable: the retired-buffer pool that mesh decodes reuse
// buffers from once the GPU is done with them, the release of a texture
// entry, the upload of a decoded texture and the deadline test of the
// synchronous warm; and the steady clock the stores time themselves by.
//
// Every release goes through the device's deferred destroys, which keep an
// object alive until the GPU has completed the submissions that may use it.
//
// Threads: RetireBuffer, AcquireMeshBuffer and the pool's other operations
// from any thread (the pool has its own lock, never held across a destroy
// or a creation); the texture operations on the "GPU Commands" thread only.

#include <cstdint>

#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

// The copies a texture decoder leaves for the render thread to record,
// instead of recording them itself on a thread without a command list.
struct DeferredUpload {
  // Six faces of up to 16 levels: a 1024 x 1024 cube with its full chain
  // needs 66.
  static constexpr std::uint32_t kMaxSubresources = 6 * 16;

  struct Subresource {
    std::uint32_t buffer_offset = 0;  // bytes into the staging buffer
    std::uint32_t row_pitch = 0;      // bytes
    std::uint32_t width = 0;          // texels
    std::uint32_t height = 0;
  };

  std::uint32_t format = 0;  // nrhi::Format of the texture
  std::uint32_t view_format = 0;
  std::uint8_t swizzle[4] = {0, 1, 2, 3};
  std::uint32_t subresource_count = 0;
  std::uint8_t is_cube = 0;
  std::uint32_t levels_per_face = 0;  // cubes only
  // One copy each; cubes face by face (face x levels_per_face + level).
  Subresource subresources[kMaxSubresources] = {};
};

// At most this many buffers wait in the retired pool.
inline constexpr std::uint32_t kRetiredPoolCapacity = 96;

// Hands a vertex or index buffer that fell out of use to the pool, stamped
// with the device's current submission; when the pool is full its oldest
// buffer is destroyed. Null does nothing.
void RetireBuffer(qel::graphics::nrhi::Device* device, qel::graphics::nrhi::Buffer* buffer);
// A retired buffer of exactly `size` bytes whose stamp is below the
// device's completed submission, else a new upload-memory vertex/index
// buffer; null when creation fails.
qel::graphics::nrhi::Buffer* AcquireMeshBuffer(qel::graphics::nrhi::Device* device,
                                               std::uint64_t size);
// Destroys every pooled buffer and empties the pool (mesh cache flush).
void DestroyRetiredBuffers(qel::graphics::nrhi::Device* device);
std::uint32_t RetiredBufferCount();
// Times the pool lock was taken (tests: a null retirement takes none).
std::uint64_t RetiredPoolLockCountForTesting();

// Destroys the entry's texture, staging buffer, second buffer and view, in
// this order; the members are left as they are.
void ReleaseTextureEntry(qel::graphics::nrhi::Device* device, const TextureEntry& entry);

// Records the decoded texture's copies and its move to shader read, drops
// the staging buffer and makes the view (a cube view of the mips of one
// face, or a 2D view over every copy, which also sets the entry's format
// and mip count). The entry is valid when the view exists; the view or
// null is returned.
qel::graphics::nrhi::TextureView* UploadDecodedTexture(
    const qel::graphics::NativeGuestOutputRenderContext& context, TextureEntry& entry,
    const DeferredUpload& upload);

// The stores' steady clock, nanoseconds; tests may replace it.
std::int64_t StoreNanoseconds();
using StoreClock = std::int64_t (*)();
// Null restores the real clock.
void SetStoreClockForTesting(StoreClock clock);

// True while the store clock is strictly before `deadline_ns`.
bool BeforeDeadline(std::int64_t deadline_ns);

}  // namespace sorvane::native_scene
