/*
 * Copies per-draw data into the current frame's slice of an upload ring; the three public writers
 * share one routine and differ in ring, fill counter and alignment, and the counters only grow
 * here.
 */
#include "renderer/gpu_state.h"

#include <cstring>

QEL_DEFINE_BOOL(sorvane_vr_hide_head_mesh, true, "Sorvane VR",
                "Hide the local skater head around the HMD in first person while keeping its "
                "shadow");

namespace sorvane::native_scene {

namespace {

std::int64_t WriteRing(UploadRing& ring, std::uint32_t& used, std::uint32_t align, const void* data,
                       std::uint32_t size) {
  if (!ring.mapped) return -1;
  // Rounds the start up, not the stored fill: with 300 bytes used and a step of 256, 100 bytes go
  // to 512 and leave 612 used. The 64-bit sum cannot wrap before the limit check.
  const std::uint64_t start = (std::uint64_t{used} + align - 1) / align * align;
  if (start + size > UploadRing::kSliceSize) return -1;
  const std::uint64_t offset =
      std::uint64_t{GpuState().frame_slot & 7} * UploadRing::kSliceSize + start;
  if (size > 0) std::memcpy(ring.mapped + offset, data, size);
  // Each write's size rounded up to the step, so the next starts aligned.
  used = static_cast<std::uint32_t>(start + size);
  return static_cast<std::int64_t>(offset);
}

}  // namespace

std::int64_t WriteConstantRing(const void* data, std::uint32_t size) {
  return WriteRing(GpuState().constant_ring, GpuState().constant_ring_used, 256, data, size);
}

std::int64_t WriteVertexRing(const void* data, std::uint32_t size) {
  return WriteRing(GpuState().vertex_ring, GpuState().vertex_ring_used, 256, data, size);
}

std::int64_t WriteOverlayRing(const void* data, std::uint32_t size) {
  return WriteRing(GpuState().overlay_ring, GpuState().overlay_ring_used, 1, data, size);
}

}  // namespace sorvane::native_scene
