#version 450
// Reduces a resolution-scaled resolve result to guest resolution, in guest
// memory layout. One group per 32 x 32-pixel tile (1024 consecutive pixels
// of guest memory), one invocation per pixel. In the scaled layout every
// 16-byte unit of guest memory becomes scale x * scale y units. A unit
// holds runs of 16 bytes, or at 8 bits per pixel runs of 8 pixels (of two
// rows of the texture); each run's pixels, scale x samples wide and scale y
// tall, split into scale x columns of one run's width, stored column by
// column, row by row within, each column at the run's own bytes of its
// unit. 8- and 16-bit pixels are gathered into words in workgroup memory.
layout(local_size_x = 32, local_size_y = 32, local_size_z = 1) in;

layout(push_constant) uniform ResolveDownscaleConstants {
  uint pl_downscale_scale_x;
  uint pl_downscale_scale_y;
  uint pl_downscale_pixel_size_log2;
  uint pl_downscale_tile_count;
  uint pl_downscale_source_offset_bytes;
  uint pl_downscale_half_pixel_offset;
};

layout(set = 0, binding = 0, std430) readonly buffer PlResolveSource {
  uint pl_resolve_source[];
};
layout(set = 0, binding = 1, std430) writeonly buffer PlResolveDest {
  uint pl_resolve_dest[];
};

// A tile of 16-bit pixels: 512 words.
shared uint pl_downscale_words[512];

void main() {
  uint tile = gl_WorkGroupID.x;
  if (tile >= pl_downscale_tile_count) {
    return;
  }
  uint pixel = gl_LocalInvocationIndex;
  uint size_log2 = pl_downscale_pixel_size_log2;
  uint sx = pl_downscale_scale_x;
  uint sy = pl_downscale_scale_y;

  uint dest_byte = (tile << (size_log2 + 10u)) + (pixel << size_log2);
  uint unit = dest_byte >> 4u;
  uint run_bytes = size_log2 == 0u ? 8u : 16u;
  uint run_pixels = run_bytes >> size_log2;
  uint run_start = dest_byte & (16u - run_bytes);
  uint sample_x = ((dest_byte & (run_bytes - 1u)) >> size_log2) * sx;
  uint sample_y = 0u;
  if (pl_downscale_half_pixel_offset != 0u) {
    sample_x += sx >> 1u;
    sample_y = sy >> 1u;
  }
  uint column = sample_x / run_pixels;
  uint source_byte = pl_downscale_source_offset_bytes + unit * sx * sy * 16u +
                     (column * sy + sample_y) * 16u + run_start +
                     ((sample_x % run_pixels) << size_log2);
  uint source_word = source_byte >> 2u;

  if (size_log2 >= 2u) {
    uint dest_word = dest_byte >> 2u;
    pl_resolve_dest[dest_word] = pl_resolve_source[source_word];
    if (size_log2 == 3u) {
      pl_resolve_dest[dest_word + 1u] = pl_resolve_source[source_word + 1u];
    }
    return;
  }

  uint words = 1u << (size_log2 + 8u);
  if (pixel < words) {
    pl_downscale_words[pixel] = 0u;
  }
  barrier();
  uint bits = 8u << size_log2;
  uint value = (pl_resolve_source[source_word] >> ((source_byte & 3u) * 8u)) &
               ((1u << bits) - 1u);
  uint tile_byte = pixel << size_log2;
  atomicOr(pl_downscale_words[tile_byte >> 2u], value << ((tile_byte & 3u) * 8u));
  barrier();
  if (pixel < words) {
    pl_resolve_dest[(tile << 8u << size_log2) + pixel] = pl_downscale_words[pixel];
  }
}
