#pragma once

// Guest 2D textures made host textures: a texture fetch constant's levels
// are read out of guest memory with the guarded read, untiled, byte-order
// fixed and uploaded through one staging buffer, block-compressed formats
// kept compressed. Small power-of-two textures without a guest chain are
// decoded to RGBA8 on the CPU and given a generated chain. Composed pages
// of the same size are re-uploaded into their texture in place.
//
// A decoder uploads immediately through the context's command list, unless
// the calling thread has a DeferredUpload installed: it then fills the
// record instead, leaves the staging buffer in the entry and records
// nothing (UploadDecodedTexture replays it on the render thread).
//
// Threads: any number of threads decode at once; scratch buffers, the
// installed DeferredUpload and the decode-time accumulators are per
// thread. Command-list operations only on the immediate path, on the
// frame's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qel/graphics/native_rhi.h"
#include "qel/graphics/texture_info.h"
#include "renderer/resource_stores.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {

// The host format of a guest format and its default swizzle (four 3-bit
// selectors, R in bits 0-2: 0-3 pick R, G, B, A, 4 is 0, 5 is 1).
struct GuestFormatMapping {
  qel::graphics::nrhi::Format format = qel::graphics::nrhi::Format::NONE;
  qel::graphics::nrhi::Format view_format = qel::graphics::nrhi::Format::NONE;
  std::uint32_t default_swizzle = 0;
};
bool MapGuestTextureFormat(std::uint32_t guest_format, GuestFormatMapping* mapping);
// The plain format of an `_AS_16_16_16_16`, gamma or `_EXPAND` variant.
std::uint32_t GetBaseTextureFormat(std::uint32_t guest_format);
// For each output component: a constant guest selector (bit 2 set) stays,
// any other picks the default swizzle's selector at that position.
std::array<std::uint8_t, 4> ComposeViewSwizzle(std::uint32_t guest_swizzle,
                                               std::uint32_t default_swizzle);

// Byte-order fix of `count` bytes: mode 1 swaps the bytes of each 16-bit
// unit, 2 reverses each 32-bit unit, 3 swaps its 16-bit halves; a trailing
// part shorter than a unit stays.
void SwapGuestEndian(std::uint8_t* bytes, std::size_t count, std::uint32_t mode);
// One little-endian BC1 block to 16 RGBA8 texels, row-major.
void DecodeBc1Block(const std::uint8_t block[8], std::uint8_t texels[64]);

// Decodes the texture of the six host-order fetch words into the zeroed
// `entry`; true when it now has a texture (and, uploaded immediately, a
// view). Refusals create nothing.
bool EnsureGuestTextureFromWords(const qel::graphics::NativeGuestOutputRenderContext& context,
                                 const std::uint8_t* base, const std::uint32_t words[6],
                                 TextureEntry& entry);
// The CPU path of single-level power-of-two `k_DXT1` / `k_8_8_8_8`
// textures: RGBA8 with a box-filtered chain down to 1 x 1.
bool DecodeGuestTextureToRgba(const qel::graphics::NativeGuestOutputRenderContext& context,
                              const std::uint8_t* base, const qel::graphics::TextureInfo& info,
                              std::uint32_t guest_swizzle, TextureEntry& entry);
// Re-reads mip 0 of a valid, complete, single-level, non-power-of-two entry
// and records its re-upload into the same texture; false, nothing changed
// or recorded, for any other entry or a failed read, creation or map.
bool UpdateGuestTextureInPlace(const qel::graphics::NativeGuestOutputRenderContext& context,
                               const std::uint8_t* base, TextureEntry& entry);

// The calling thread's installed record (null: immediate uploads).
DeferredUpload* InstalledDeferredUpload();
// Installs `upload` for the calling thread for the object's life.
class ScopedDeferredUpload {
 public:
  explicit ScopedDeferredUpload(DeferredUpload* upload);
  ~ScopedDeferredUpload();
  ScopedDeferredUpload(const ScopedDeferredUpload&) = delete;
  ScopedDeferredUpload& operator=(const ScopedDeferredUpload&) = delete;

 private:
  DeferredUpload* previous_;
};

// Time the calling thread's last decode spent reading guest memory,
// creating resources and generating the CPU path's chain.
struct DecodeTimes {
  std::uint64_t copy_ns = 0;
  std::uint64_t create_ns = 0;
  std::uint64_t gen_ns = 0;
};
DecodeTimes LastDecodeTimes();

// The decoder seam's 2D texture decode: with `upload` it is installed for
// the decode.
bool DecodeGuestTexture(const qel::graphics::NativeGuestOutputRenderContext& context,
                        const std::uint8_t* base, const std::uint32_t words[6],
                        std::uint8_t decode_option, TextureEntry& entry, DeferredUpload* upload);

// Steps the cube decoder shares with the 2D one.
namespace detail {

// A fetch constant that passed the tests common to 2D and cube textures.
struct Accepted {
  qel::graphics::TextureInfo info{};
  const qel::graphics::FormatInfo* format = nullptr;
  GuestFormatMapping mapping;
  std::uint32_t base_format = 0;
  std::uint32_t block_bytes = 0;
  std::uint32_t block_log2 = 0;
  std::uint32_t endian = 0;
  std::uint32_t guest_swizzle = 0;  // 12 bits
};
// Type 2, a base address field, a whole power-of-two block of a mapped
// format, Prepare's consent and a base address.
bool AcceptFetchWords(const std::uint32_t words[6], Accepted* out);

// Where one level's bytes lie in the read copy and how its blocks are laid.
struct LevelSource {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;  // bytes read
  std::uint32_t x_offset = 0;
  std::uint32_t y_offset = 0;
  std::uint32_t pitch_blocks = 0;
  bool tiled = false;
};
// Fills `blocks` blocks of block row `row` into `out`; blocks whose end
// lies beyond the bytes read become zeros and are counted.
std::uint32_t FillBlockRow(const LevelSource& source, const Accepted& accepted, std::uint32_t row,
                           std::uint32_t blocks, std::uint8_t* out);
// The byte-order fix and the 5:6:5 field exchange of one staged row.
void FixRow(const Accepted& accepted, std::uint8_t* row, std::size_t bytes);
// The 2 x 2 box average of an RGBA8 image, edges clamped.
void BoxDown(const std::vector<std::uint8_t>& source, std::uint32_t w, std::uint32_t h,
             std::vector<std::uint8_t>& out, std::uint32_t* out_w, std::uint32_t* out_h);
// Writes a diagnostic dump under the application root; skipped silently
// when it cannot be opened.
void WriteDump(const char* name, const std::uint8_t* data, std::size_t size);
// A device, and a command list unless a DeferredUpload is installed.
bool CanUpload(const qel::graphics::NativeGuestOutputRenderContext& context);
// An upload-memory copy-source buffer.
qel::graphics::nrhi::Buffer* CreateStaging(qel::graphics::nrhi::Device* device, std::uint64_t size);
// The texture and its mapped staging buffer in upload_buffers[0], or false
// with nothing kept.
bool CreateUploadResources(qel::graphics::nrhi::Device* device, std::uint32_t kind,
                           std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                           qel::graphics::nrhi::Format format, std::uint64_t staging_bytes,
                           TextureEntry& entry, std::uint8_t** mapped);
// Unmaps; then fills the installed DeferredUpload with `layout`, or records
// the copies, drops the staging buffer and makes the view.
bool FinishUpload(const qel::graphics::NativeGuestOutputRenderContext& context, TextureEntry& entry,
                  const DeferredUpload& layout);

}  // namespace detail

}  // namespace sorvane::native_scene
