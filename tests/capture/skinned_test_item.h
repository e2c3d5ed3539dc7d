#pragma once

// A skinned item over vertices written into guest memory: float positions,
// one blend weight of 255 on one bone per vertex, and its bounding box;
// and a vertex-constant block with a view-projection that maps (x, y, z) to
// x' = x, y' = y, w' = 1.

#include <bit>
#include <cstdint>
#include <vector>

#include "capture/draw_item.h"
#include "guest_space_fixture.h"

namespace sorvane::native_scene::test {

struct SkinnedVertex {
  float x, y, z;
  std::uint8_t bone;
};

// Stride 20: position at 0, weights at 12, indices at 16.
inline CapturedItem WriteSkinnedItem(qel::test::GuestAddressSpace& space, std::uint32_t address,
                                     const std::vector<SkinnedVertex>& vertices,
                                     float half_extent) {
  CapturedItem item;
  item.mesh = address + 0x800;
  item.vb_obj = address + 0x900;
  item.vb_addr = address;
  item.stride = 20;
  item.vb_bytes = 20 * std::uint32_t(vertices.size());
  item.pos_fmt = 57;
  item.bw_off = 12;
  item.bi_off = 16;
  item.skinned = 1;
  for (int axis = 0; axis < 3; ++axis) {
    item.bounds_min[axis] = -half_extent;
    item.bounds_max[axis] = half_extent;
  }
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const std::uint32_t v = address + 20 * std::uint32_t(i);
    const float position[3] = {vertices[i].x, vertices[i].y, vertices[i].z};
    for (int k = 0; k < 3; ++k) space.Write32(v + 4 * k, std::bit_cast<std::uint32_t>(position[k]));
    space.Write32(v + 12, 0xFF000000u);
    space.Write32(v + 16, std::uint32_t{vertices[i].bone} << 24);
  }
  return item;
}

}  // namespace sorvane::native_scene::test
