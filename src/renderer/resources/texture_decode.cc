/*
 * Turns guest textures, described by six fetch words, into host textures with views. AcceptWords
 * validates the words, ReadLevel copies guest bytes into a thread-local buffer, FillBlockRow and
 * FixRow untile and convert rows into a mapped staging buffer, and FinishUpload records the copies
 * or hands their layout to an installed DeferredUpload. Small power-of-two textures without guest
 * mips take a CPU path that builds a full RGBA8 chain. Bookkeep then stores what later change
 * checks need, and UpdateGuestTextureInPlace refreshes single-level textures. The working buffers
 * belong to the thread, so a decode must finish before the next begins there.
 */
#include "renderer/resources/texture_decode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/graphics/texture_util.h"
#include "renderer/resources/texture_fingerprint.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;
namespace xenos = qel::graphics::xenos;
using qel::graphics::FormatInfo;
using qel::graphics::NativeGuestOutputRenderContext;
using qel::graphics::TextureExtent;
using qel::graphics::TextureInfo;
namespace texture_util = qel::graphics::texture_util;
using detail::Accepted;
using detail::BoxDown;
using detail::CanUpload;
using detail::CreateStaging;
using detail::CreateUploadResources;
using detail::FillBlockRow;
using detail::FinishUpload;
using detail::FixRow;
using detail::LevelSource;
using detail::WriteDump;

namespace {

// ORed into a guest address before its bytes are read, and into the `guest_base` kept in the
// entry.
constexpr std::uint32_t kPhysicalMirror = 0xA0000000u;
constexpr std::uint32_t kMaxBaseBytes = 0x4000000;  // 64 MiB
constexpr std::uint32_t kMaxSize = 8192;
constexpr std::uint32_t kMaxLevels = 15;
constexpr std::uint32_t kIdentitySwizzle = 0x688;
constexpr std::uint32_t kIncompleteLines = 16;
constexpr std::uint32_t kMipDiagLines = 24;

// These are compared with the base format, after GetBaseTextureFormat, so format 6 here also
// stands for 50 and 62, and 18 for 51.
constexpr std::uint32_t kFormat8888 = 6;
constexpr std::uint32_t kFormat565 = 4;
constexpr std::uint32_t kFormatDxt1 = 18;

// While this is set, uploads on this thread are described instead of recorded. Being thread-local,
// it lets one thread defer while another records.
thread_local DeferredUpload* tls_deferred_upload = nullptr;
// Cleared at the start of EnsureGuestTextureFromWords and added to by the helpers it calls.
thread_local DecodeTimes tls_times;
// Raw guest bytes of the levels being decoded. This and the vectors below keep their capacity
// between decodes; their contents last only until the next decode on the thread.
thread_local std::vector<std::uint8_t> tls_staging;
thread_local std::vector<std::uint8_t> tls_row;
thread_local std::vector<std::uint8_t> tls_blocks;
// Two images, because BoxDown reads one level while it writes the next; the roles swap for each
// level.
thread_local std::vector<std::uint8_t> tls_rgba[2];

std::atomic<std::uint32_t> incomplete_lines{0};
std::atomic<std::uint32_t> mip_diag_lines{0};

std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Rounds up by division, so the alignment need not be a power of two: 1,000 aligned to 256 is
// 1,024. The result is cut to 32 bits.
constexpr std::uint32_t Align(std::uint64_t value, std::uint32_t alignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}
// 5 texels at 4 per block give 2 blocks. A value of 0 gives 0, which is why callers that shift
// sizes down clamp to 1.
constexpr std::uint32_t CeilDiv(std::uint32_t value, std::uint32_t divisor) {
  return (value + divisor - 1) / divisor;
}

// Adds the limits of the 2D decode to the general check: one or two dimensions, not stacked, at
// most 8,192 texels a side, and a base level of 1 byte to 64 MiB. These limits bound the buffers
// sized from the words later on.
bool AcceptWords(const std::uint32_t words[6], Accepted* out) {
  if (!detail::AcceptFetchWords(words, out)) return false;
  const TextureInfo& info = out->info;
  return (info.dimension == xenos::DataDimension::k2D ||
          info.dimension == xenos::DataDimension::k1D) &&
         !info.is_stacked && info.width() <= kMaxSize && info.height() <= kMaxSize &&
         info.memory.base_size != 0 && info.memory.base_size <= kMaxBaseBytes;
}

}  // namespace

namespace detail {

// Checks the words and derives what the decoders share: layout info, host format, block size,
// endian mode and swizzle. `out` may be partly written when the result is false, so it must not be
// used then.
bool AcceptFetchWords(const std::uint32_t words[6], Accepted* out) {
  if ((words[0] & 3u) != 2 || words[1] < 4096) return false;
  const FormatInfo* format = FormatInfo::Get(words[1] & 0x3Fu);
  if (!format || format->block_width == 0 || format->block_height == 0 ||
      format->bits_per_block() < 8) {
    return false;
  }
  // TextureInfo::Prepare takes the hardware's fetch layout, so the six words are put into it
  // unchanged.
  xenos::pl_gpu_texture_fetch_t fetch{};
  fetch.dword_0 = words[0];
  fetch.dword_1 = words[1];
  fetch.dword_2 = words[2];
  fetch.dword_3 = words[3];
  fetch.dword_4 = words[4];
  fetch.dword_5 = words[5];
  TextureInfo& info = out->info;
  if (!TextureInfo::Prepare(fetch, &info)) return false;
  if (!MapGuestTextureFormat(static_cast<std::uint32_t>(info.format), &out->mapping)) {
    return false;
  }
  if (info.memory.base_address == 0) return false;
  const std::uint32_t block_bytes = format->bytes_per_block();
  // The tiled address function wants the block size as a power-of-two exponent, so other sizes are
  // refused; a block of 8 bytes gives block_log2 = 3.
  if (!std::has_single_bit(block_bytes)) return false;
  out->format = format;
  out->block_bytes = block_bytes;
  out->block_log2 = static_cast<std::uint32_t>(std::countr_zero(block_bytes));
  out->base_format = GetBaseTextureFormat(static_cast<std::uint32_t>(info.format));
  // Bits 6 and 7 of the second word. FixRow passes the value to SwapGuestEndian as its mode.
  out->endian = (words[1] >> 6) & 3u;
  // Twelve bits holding four 3-bit selectors, one per output channel, as ComposeViewSwizzle reads
  // them.
  out->guest_swizzle = (words[3] >> 1) & 0xFFFu;
  return true;
}

// Fills `blocks` blocks of block row `row` into `out`; blocks whose end lies
// beyond the bytes read become zeros and are counted.
std::uint32_t FillBlockRow(const LevelSource& source, const Accepted& accepted, std::uint32_t row,
                           std::uint32_t blocks, std::uint8_t* out) {
  const std::uint32_t bpb = accepted.block_bytes;
  std::uint32_t zeroed = 0;
  // Copies a run in one go when it lies wholly inside the bytes read. Otherwise it goes block by
  // block, so that a run crossing the end loses just the blocks that do not fit; a negative offset
  // counts as outside too.
  auto copy_blocks = [&](std::int64_t offset, std::uint32_t first, std::uint32_t count) {
    if (offset >= 0 &&
        static_cast<std::uint64_t>(offset) + std::uint64_t{count} * bpb <= source.size) {
      std::memcpy(out + std::size_t{first} * bpb, source.data + offset, std::size_t{count} * bpb);
      return;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::int64_t at = offset + std::int64_t{k} * bpb;
      std::uint8_t* to = out + std::size_t{first + k} * bpb;
      if (at >= 0 && static_cast<std::uint64_t>(at) + bpb <= source.size) {
        std::memcpy(to, source.data + at, bpb);
      } else {
        std::memset(to, 0, bpb);
        ++zeroed;
      }
    }
  };
  if (source.tiled) {
    // 16 bytes of neighbouring blocks lie together in a tile.
    const std::uint32_t run_blocks = std::clamp(16u / bpb, 1u, 8u);
    for (std::uint32_t x = 0; x < blocks;) {
      const std::uint32_t gx = x + source.x_offset;
      const std::int64_t offset = texture_util::GetTiledOffset2D(
          static_cast<std::int32_t>(gx), static_cast<std::int32_t>(row + source.y_offset),
          source.pitch_blocks, accepted.block_log2);
      // The first run is shortened to reach a run boundary of the tiled surface. With runs of 2
      // and gx = 3 it is 1 block, and later runs start at even positions. The last run is cut at
      // the row's end.
      const std::uint32_t run = std::min(run_blocks - gx % run_blocks, blocks - x);
      copy_blocks(offset, x, run);
      x += run;
    }
  } else {
    // Linear rows are contiguous, so one offset serves the whole row. The pitch, not the visible
    // width, separates the rows.
    const std::int64_t offset =
        (std::int64_t{row + source.y_offset} * source.pitch_blocks + source.x_offset) * bpb;
    copy_blocks(offset, 0, blocks);
  }
  return zeroed;
}

// The endian swap has to come first, because the 565 step works on values in host order. That step
// exchanges the two 5-bit fields and keeps the middle six bits: 0xF800 becomes 0x001F.
void FixRow(const Accepted& accepted, std::uint8_t* row, std::size_t bytes) {
  SwapGuestEndian(row, bytes, accepted.endian);
  if (accepted.base_format == kFormat565) {
    for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
      std::uint16_t v;
      std::memcpy(&v, row + i, 2);
      v = static_cast<std::uint16_t>((v >> 11) | (v & 0x07E0u) | (v << 11));
      std::memcpy(row + i, &v, 2);
    }
  }
}

// Best effort: if the folder or the file cannot be made, the dump is dropped and the decode goes
// on.
void WriteDump(const char* name, const std::uint8_t* data, std::size_t size) {
  std::error_code error;
  const std::filesystem::path folder = qel::filesystem::GetAppRootFolder() / "native_texture_dumps";
  std::filesystem::create_directories(folder, error);
  std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
  if (!file) return;
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

nrhi::Texture* CreateHostTexture(nrhi::Device* device, std::uint32_t kind, std::uint32_t width,
                                 std::uint32_t height, std::uint32_t levels, nrhi::Format format) {
  nrhi::TextureDesc desc;
  desc.kind = kind;
  desc.width = width;
  desc.height = height;
  desc.depth = 1;
  desc.mip_count = levels;
  desc.sample_count = 1;
  desc.format = format;
  // No target use; copies out of it (read back for checks and diagnostics)
  // need the copy-source use on Vulkan.
  desc.usage = nrhi::TextureDesc::kUsageCopySource;
  // FinishUpload's first transition starts from the copy-destination state, so the two must agree.
  desc.initial_state = nrhi::ResourceState::kCopyDest;
  return device->CreateTexture(desc);
}

nrhi::Buffer* CreateStaging(nrhi::Device* device, std::uint64_t size) {
  nrhi::BufferDesc desc;
  desc.size = size;
  desc.memory = nrhi::MemoryKind::kUpload;
  desc.usage = nrhi::BufferDesc::kUsageCopySource;
  return device->CreateBuffer(desc);
}

// The texture and its mapped staging buffer, or false with nothing kept.
bool CreateUploadResources(nrhi::Device* device, std::uint32_t kind, std::uint32_t width,
                           std::uint32_t height, std::uint32_t levels, nrhi::Format format,
                           std::uint64_t staging_bytes, TextureEntry& entry,
                           std::uint8_t** mapped) {
  const std::uint64_t start = NowNs();
  entry.texture = CreateHostTexture(device, kind, width, height, levels, format);
  if (!entry.texture) return false;
  entry.upload_buffers[0] = CreateStaging(device, staging_bytes);
  tls_times.create_ns += NowNs() - start;
  if (!entry.upload_buffers[0]) {
    device->DestroyTexture(entry.texture);
    entry.texture = nullptr;
    return false;
  }
  *mapped = static_cast<std::uint8_t*>(device->MapBuffer(entry.upload_buffers[0]));
  // The entry's handles are cleared along with the objects, so a caller that later releases the
  // entry does not destroy them twice.
  if (!*mapped) {
    device->DestroyBuffer(entry.upload_buffers[0]);
    device->DestroyTexture(entry.texture);
    entry.upload_buffers[0] = nullptr;
    entry.texture = nullptr;
    return false;
  }
  return true;
}

// Records the copies (or fills the installed record) and makes the view.
bool FinishUpload(const NativeGuestOutputRenderContext& context, TextureEntry& entry,
                  const DeferredUpload& layout) {
  nrhi::Device* device = context.device;
  device->UnmapBuffer(entry.upload_buffers[0]);
  // With a record installed, the layout is handed over and the call succeeds with `valid` still 0.
  // The texture and the filled staging buffer stay in the entry; no copy, transition or view
  // exists yet, and whoever takes the record has to make them.
  if (DeferredUpload* deferred = tls_deferred_upload) {
    *deferred = layout;
    entry.valid = 0;
    return true;
  }
  nrhi::Cmd* cmd = context.cmd;
  const bool cube = layout.is_cube != 0;
  // Subresources are ordered face by face, mips within a face. With 3 levels per face, index 7 is
  // mip 7 % 3 = 1 of face 7 / 3 = 2. A 2D texture counts as one face.
  const std::uint32_t per_face = cube ? layout.levels_per_face : layout.subresource_count;
  for (std::uint32_t i = 0; i < layout.subresource_count; ++i) {
    const DeferredUpload::Subresource& copy = layout.subresources[i];
    cmd->CopyBufferToTexture(entry.texture, i % per_face, i / per_face, entry.upload_buffers[0],
                             copy.buffer_offset, copy.row_pitch, copy.width, copy.height, 1);
  }
  cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kCopyDest,
                         nrhi::ResourceState::kPixelShaderRead);
  // The recorded copies have yet to read this buffer, so this relies on the device deferring the
  // destroy.
  device->DestroyBuffer(entry.upload_buffers[0]);
  entry.upload_buffers[0] = nullptr;
  nrhi::TextureViewDesc view;
  view.kind = cube ? nrhi::TextureViewDesc::kKindCube : nrhi::TextureViewDesc::kKind2D;
  view.format = static_cast<nrhi::Format>(layout.view_format);
  view.first_mip = 0;
  view.mip_count = per_face;
  for (int i = 0; i < 4; ++i) view.swizzle[i] = layout.swizzle[i];
  entry.view = device->CreateTextureView(entry.texture, view);
  // Kept for 2D textures because UpdateGuestTextureInPlace tests both fields before it reuses the
  // texture.
  if (!cube) {
    entry.view_format = layout.view_format;
    entry.level_count = per_face;
  }
  // Without a view the entry stays invalid but still owns its texture, so the caller has to
  // release it.
  if (!entry.view) return false;
  entry.valid = 1;
  return true;
}

// The 2 x 2 box average of `source` (w x h), edges clamped.
void BoxDown(const std::vector<std::uint8_t>& source, std::uint32_t w, std::uint32_t h,
             std::vector<std::uint8_t>& out, std::uint32_t* out_w, std::uint32_t* out_h) {
  // Halves round down but not below 1, so 8 x 1 becomes 4 x 1. `out` must be a different vector
  // from `source`, since it is resized before the source is read.
  const std::uint32_t nw = std::max(1u, w / 2);
  const std::uint32_t nh = std::max(1u, h / 2);
  out.resize(std::size_t{nw} * nh * 4);
  for (std::uint32_t y = 0; y < nh; ++y) {
    // The clamp serves sides of length 1: with h = 1 both rows are row 0, and that row is averaged
    // with itself.
    const std::uint32_t y0 = std::min(2 * y, h - 1);
    const std::uint32_t y1 = std::min(2 * y + 1, h - 1);
    for (std::uint32_t x = 0; x < nw; ++x) {
      const std::uint32_t x0 = std::min(2 * x, w - 1);
      const std::uint32_t x1 = std::min(2 * x + 1, w - 1);
      for (std::uint32_t c = 0; c < 4; ++c) {
        const std::uint32_t sum = source[(std::size_t{y0} * w + x0) * 4 + c] +
                                  source[(std::size_t{y0} * w + x1) * 4 + c] +
                                  source[(std::size_t{y1} * w + x0) * 4 + c] +
                                  source[(std::size_t{y1} * w + x1) * 4 + c];
        // Adding 2 rounds to the nearest value: a sum of 10 gives 12 >> 2 = 3, where plain
        // division would give 2.
        out[(std::size_t{y} * nw + x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) >> 2);
      }
    }
  }
  *out_w = nw;
  *out_h = nh;
}

}  // namespace detail

namespace {

// Reads `bytes` at the level's guest address into the copy at `offset`,
// falling back to `min_bytes`; the bytes read, 0 when nothing could be.
std::uint64_t ReadLevel(const std::uint8_t* base, std::uint32_t address, std::uint64_t offset,
                        std::uint64_t bytes, std::uint64_t min_bytes, bool* fell_back) {
  *fell_back = false;
  // Growing the buffer keeps the levels already read below `offset` but may move it, so callers
  // hold offsets and take pointers once the reading is done.
  tls_staging.resize(offset + bytes);
  const std::uint32_t mirrored = address | kPhysicalMirror;
  if (ReadGuestBytes(base, mirrored, tls_staging.data() + offset, bytes)) return bytes;
  // The larger size includes tiled padding that may not be readable to its end. The smaller read
  // still gives a picture, with blocks beyond it zeroed later, and `fell_back` tells the caller
  // so.
  if (min_bytes < bytes && min_bytes > 0 &&
      ReadGuestBytes(base, mirrored, tls_staging.data() + offset, min_bytes)) {
    // Trimmed to what was read, so that the next level starts right behind it.
    tls_staging.resize(offset + min_bytes);
    *fell_back = true;
    return min_bytes;
  }
  tls_staging.resize(offset);
  return 0;
}

// Stores what change checks need: the payload's place and size, the sample positions, the hash and
// the near-black flag. The samples are written first because the hash and the near-black test work
// from the entry.
void Bookkeep(const std::uint8_t* base, const Accepted& accepted, std::uint32_t level0_address,
              std::uint32_t x_offset, std::uint32_t y_offset, std::uint32_t pitch_blocks,
              std::uint32_t payload_bytes, TextureEntry& entry) {
  entry.guest_base = accepted.info.memory.base_address | kPhysicalMirror;
  entry.payload_bytes = payload_bytes;
  ComputeFingerprintSamples(accepted.info, level0_address, x_offset, y_offset, pitch_blocks,
                            payload_bytes, entry);
  entry.fingerprint = FingerprintGuestPayload(base, entry);
  entry.near_black = IsNearBlackPayload(base, entry) ? 1 : 0;
  // With 0 the next poll is due at once, whatever the frame number.
  entry.next_poll_frame = 0;
}

// Logs mip levels that look empty or damaged; it changes nothing in the upload. Callers pass
// levels above 0.
void MipDiagnostics(const Accepted& accepted, const std::uint32_t words[6], std::uint32_t level,
                    std::uint32_t levels, const std::uint8_t* level_start,
                    std::uint32_t blocks_per_row, std::uint32_t block_rows, std::uint32_t row_pitch,
                    std::uint32_t guard_zeroed, const LevelSource& source, std::uint64_t min_size,
                    std::uint32_t level_address) {
  const std::uint32_t blocks = blocks_per_row * block_rows;
  // With fewer than 32 blocks the 32 sample positions could not all be different.
  if (blocks <= 31) return;
  std::uint32_t zero_samples = 0;
  const std::uint32_t sample_bytes = std::min(accepted.block_bytes, 8u);
  for (std::uint32_t i = 0; i < 32; ++i) {
    // Spreads the samples from the first block to the last: for 64 blocks they are 0, 2, 4 and so
    // on up to 63. The index is then split into column and row, because rows in the staging buffer
    // are padded to `row_pitch`.
    const std::uint32_t t = static_cast<std::uint32_t>(std::uint64_t{i} * (blocks - 1) / 31);
    const std::uint8_t* at = level_start + std::size_t{t % blocks_per_row} * accepted.block_bytes +
                             std::size_t{t / blocks_per_row} * row_pitch;
    std::uint64_t value = 0;
    std::memcpy(&value, at, sample_bytes);
    if (value == 0) ++zero_samples;
  }
  // A level is reported when at least a quarter of its blocks were zeroed or at least 12 samples
  // are zero. For 1,024 blocks the first limit is 256.
  if (guard_zeroed * 4 < blocks && zero_samples < 12) return;
  if (mip_diag_lines.fetch_add(1, std::memory_order_relaxed) >= kMipDiagLines) return;
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: MIP DIAG {}x{} mip {}/{} zero_samples={}/32 guard_zeroed={}/{} "
               "ox={} oy={} pitch_b={} size={} min={} tiled={} fmt={} w0={:08X} w1={:08X} "
               "w2={:08X} mip_addr={:08X}",
               accepted.info.width(), accepted.info.height(), level, levels, zero_samples,
               guard_zeroed, blocks, source.x_offset, source.y_offset, source.pitch_blocks,
               source.size, min_size, accepted.info.is_tiled ? 1 : 0,
               static_cast<std::uint32_t>(accepted.info.format), words[0], words[1], words[2],
               level_address);
}

// The CPU path's block image of level 0: blocks per row x block rows.
bool ReadRgbaSource(const std::uint8_t* base, const Accepted& accepted, TextureEntry& entry,
                    std::uint32_t* address, std::uint32_t* x_offset, std::uint32_t* y_offset,
                    std::uint32_t* payload_bytes) {
  // Reads level 0, untiles it into `tls_blocks` as tightly packed rows and fixes their byte order.
  // The address, offsets and payload size go back to the caller, which needs them for Bookkeep.
  const TextureInfo& info = accepted.info;
  *address = info.GetMipLocation(0, x_offset, y_offset, true);
  if (*address == 0) return false;
  const std::uint32_t bpb = accepted.block_bytes;
  const std::uint32_t blocks_per_row = CeilDiv(info.width(), accepted.format->block_width);
  const std::uint32_t block_rows = CeilDiv(info.height(), accepted.format->block_height);
  const std::uint64_t min_size = info.memory.base_size;
  std::uint64_t bytes = min_size;
  // Tiled surfaces are stored in groups of 32 block rows, so the read covers whole groups. A 64 x
  // 64 DXT1 texture has 16 block rows; at a pitch of 32 blocks it asks for 8 x 32 x 32 = 8,192
  // bytes.
  if (info.is_tiled) {
    bytes = std::max<std::uint64_t>(min_size, std::uint64_t{bpb} * info.extent.pitch_blocks *
                                                  (*y_offset + Align(block_rows, 32)));
  }
  bool fell_back = false;
  const std::uint64_t start = NowNs();
  const std::uint64_t read = ReadLevel(base, *address, 0, bytes, min_size, &fell_back);
  tls_times.copy_ns += NowNs() - start;
  if (read == 0) return false;
  *payload_bytes = static_cast<std::uint32_t>(read);
  LevelSource source{tls_staging.data(),       read,         *x_offset, *y_offset,
                     info.extent.pitch_blocks, info.is_tiled};
  const std::size_t row_bytes = std::size_t{blocks_per_row} * bpb;
  tls_blocks.resize(row_bytes * block_rows);
  std::uint32_t zeroed = 0;
  for (std::uint32_t j = 0; j < block_rows; ++j) {
    std::uint8_t* row = tls_blocks.data() + row_bytes * j;
    zeroed += FillBlockRow(source, accepted, j, blocks_per_row, row);
    FixRow(accepted, row, row_bytes);
  }
  // Zeroed blocks mark the entry incomplete even when the full read succeeded, since they are
  // holes in the picture.
  if (fell_back || zeroed) entry.incomplete = 1;
  return true;
}

// Writes the RGBA8 image of the block image into `image` (width x height).
void BlocksToRgba(const Accepted& accepted, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& image) {
  image.assign(std::size_t{width} * height * 4, 0);
  // A block of this format is one texel of 4 bytes, so the block image already is the RGBA image.
  if (accepted.base_format == kFormat8888) {
    std::memcpy(image.data(), tls_blocks.data(), image.size());
    return;
  }
  const std::uint32_t blocks_per_row = CeilDiv(width, 4);
  const std::uint32_t block_rows = CeilDiv(height, 4);
  std::uint8_t texels[64];
  for (std::uint32_t by = 0; by < block_rows; ++by) {
    for (std::uint32_t bx = 0; bx < blocks_per_row; ++bx) {
      DecodeBc1Block(tls_blocks.data() + (std::size_t{by} * blocks_per_row + bx) * 8, texels);
      // Blocks at the right and bottom edges are cut to the image, so a width of 6 takes 2 columns
      // from its second block.
      for (std::uint32_t ty = 0; ty < 4 && by * 4 + ty < height; ++ty) {
        for (std::uint32_t tx = 0; tx < 4 && bx * 4 + tx < width; ++tx) {
          std::memcpy(&image[(std::size_t{by * 4 + ty} * width + bx * 4 + tx) * 4],
                      &texels[(ty * 4 + tx) * 4], 4);
        }
      }
    }
  }
}

}  // namespace

namespace detail {
// A command list is needed only when the copies are recorded at once; with a deferred record
// installed the device is enough.
bool CanUpload(const NativeGuestOutputRenderContext& context) {
  return context.device && (tls_deferred_upload || context.cmd);
}
}  // namespace detail

// Maps a guest format number to a host format and the swizzle that puts its channels where guest
// shaders expect them. The swizzle holds 3 bits per channel, lowest first: 0x688 reads 0, 1, 2, 3,
// while 0x000 repeats the first channel. Unknown numbers return false and leave `mapping`
// untouched.
bool MapGuestTextureFormat(std::uint32_t guest_format, GuestFormatMapping* mapping) {
  nrhi::Format format;
  std::uint32_t swizzle = kIdentitySwizzle;
  switch (guest_format) {
    case 2:
      format = nrhi::Format::R8_UNORM;
      swizzle = 0x000;
      break;
    case 4:
      format = nrhi::Format::B5G6R5_UNORM;
      // Reads as channels 0, 1, 2, 2: the format has no fourth channel, so the third is repeated.
      swizzle = 0x488;
      break;
    case 6:
    case 50:
    case 62:
      format = nrhi::Format::RGBA8_UNORM;
      break;
    case 10:
      format = nrhi::Format::RG8_UNORM;
      // Reads as channels 0, 1, 1, 1, which fills the two missing channels from the second.
      swizzle = 0x248;
      break;
    case 18:
    case 51:
      format = nrhi::Format::BC1_UNORM;
      break;
    case 19:
    case 52:
      format = nrhi::Format::BC2_UNORM;
      break;
    case 20:
    case 53:
      format = nrhi::Format::BC3_UNORM;
      break;
    case 49:
      format = nrhi::Format::BC5_UNORM;
      swizzle = 0x248;
      break;
    case 59:
      format = nrhi::Format::BC4_UNORM;
      swizzle = 0x000;
      break;
    default:
      return false;
  }
  mapping->format = format;
  mapping->view_format = format;
  mapping->default_swizzle = swizzle;
  return true;
}

// Folds variants into the number the decoders test; numbers not listed stand for themselves.
// MapGuestTextureFormat is given the unfolded number, so a new variant needs a case in both.
std::uint32_t GetBaseTextureFormat(std::uint32_t guest_format) {
  switch (guest_format) {
    case 50:
    case 62:
      return 6;
    case 51:
      return 18;
    case 52:
      return 19;
    case 53:
      return 20;
    case 54:
      return 7;
    case 55:
      return 16;
    case 56:
      return 17;
    case 27:
      return 30;
    case 28:
      return 31;
    case 29:
      return 32;
    default:
      return guest_format;
  }
}

// Applies the guest's selectors on top of the format's own. Selectors with bit 2 set are kept as
// they are; 0 to 3 are looked up in the default, so selector 3 under 0x488 becomes channel 2, and
// the identity 0x688 under 0x248 gives 0, 1, 1, 1.
std::array<std::uint8_t, 4> ComposeViewSwizzle(std::uint32_t guest_swizzle,
                                               std::uint32_t default_swizzle) {
  std::array<std::uint8_t, 4> out{};
  for (std::uint32_t c = 0; c < 4; ++c) {
    const std::uint32_t s = (guest_swizzle >> (3 * c)) & 7u;
    out[c] = static_cast<std::uint8_t>((s & 4u) ? s : (default_swizzle >> (3 * s)) & 7u);
  }
  return out;
}

// The bytes 11 22 33 44 become 22 11 44 33 in mode 1, 44 33 22 11 in mode 2 and 33 44 11 22 in
// mode 3. Other modes change nothing, and a tail shorter than a full unit is left as it is.
void SwapGuestEndian(std::uint8_t* bytes, std::size_t count, std::uint32_t mode) {
  switch (mode) {
    case 1:
      for (std::size_t i = 0; i + 2 <= count; i += 2) std::swap(bytes[i], bytes[i + 1]);
      break;
    case 2:
      for (std::size_t i = 0; i + 4 <= count; i += 4) {
        std::swap(bytes[i], bytes[i + 3]);
        std::swap(bytes[i + 1], bytes[i + 2]);
      }
      break;
    case 3:
      for (std::size_t i = 0; i + 4 <= count; i += 4) {
        std::swap(bytes[i], bytes[i + 2]);
        std::swap(bytes[i + 1], bytes[i + 3]);
      }
      break;
    default:
      break;
  }
}

// Expands one 8-byte block to 16 RGBA texels, row by row. The colour words are read low byte
// first, so the endian swap must already have been done.
void DecodeBc1Block(const std::uint8_t block[8], std::uint8_t texels[64]) {
  const std::uint32_t c0 = block[0] | (block[1] << 8);
  const std::uint32_t c1 = block[2] | (block[3] << 8);
  auto expand = [](std::uint32_t c, std::uint8_t* rgb) {
    const std::uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    // Repeating the top bits in the low ones stretches the range fully: 31 becomes 248 | 7 = 255
    // and 0 stays 0.
    rgb[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    rgb[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    rgb[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
  };
  std::uint8_t palette[4][4] = {};
  expand(c0, palette[0]);
  expand(c1, palette[1]);
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t a = palette[0][c], b = palette[1][c];
    // The order of the two colours selects the mode. With c0 > c1 there are two blends at thirds;
    // otherwise there is one midpoint, and index 3 is transparent black.
    if (c0 > c1) {
      palette[2][c] = static_cast<std::uint8_t>((2 * a + b) / 3);
      palette[3][c] = static_cast<std::uint8_t>((a + 2 * b) / 3);
    } else {
      palette[2][c] = static_cast<std::uint8_t>((a + b) / 2);
      palette[3][c] = 0;
    }
  }
  palette[0][3] = palette[1][3] = palette[2][3] = 255;
  palette[3][3] = c0 > c1 ? 255 : 0;
  const std::uint32_t indices =
      block[4] | (block[5] << 8) | (block[6] << 16) | (static_cast<std::uint32_t>(block[7]) << 24);
  // Texel i uses bits 2i and 2i + 1, so texel 0 sits in the lowest bits of byte 4.
  for (int i = 0; i < 16; ++i) std::memcpy(texels + i * 4, palette[(indices >> (2 * i)) & 3], 4);
}

DeferredUpload* InstalledDeferredUpload() { return tls_deferred_upload; }

// Scopes may nest: the previous record comes back at the end, also on an early return. The object
// has to be destroyed on the thread that created it, since the pointer is thread-local.
ScopedDeferredUpload::ScopedDeferredUpload(DeferredUpload* upload)
    : previous_(tls_deferred_upload) {
  tls_deferred_upload = upload;
}
ScopedDeferredUpload::~ScopedDeferredUpload() { tls_deferred_upload = previous_; }

// Returns the calling thread's times, so it must be asked on the thread that did the decode.
DecodeTimes LastDecodeTimes() { return tls_times; }

// The CPU path: reads level 0, expands it to RGBA8 and builds the mips by box filter.
// `entry.words` must be set beforehand, because the layout is derived from them again. On false
// the entry may still hold a texture, which the caller releases.
bool DecodeGuestTextureToRgba(const NativeGuestOutputRenderContext& context,
                              const std::uint8_t* base, const TextureInfo& info,
                              std::uint32_t guest_swizzle, TextureEntry& entry) {
  Accepted accepted;
  if (!CanUpload(context) || !AcceptWords(entry.words, &accepted)) return false;
  // `info` has to be the one that the entry's words give, so that size and format cannot come from
  // two different textures.
  if (std::memcmp(&accepted.info, &info, sizeof(info)) != 0) return false;
  const std::uint32_t base_format = accepted.base_format;
  if (base_format != kFormatDxt1 && base_format != kFormat8888) return false;
  const std::uint32_t width = info.width();
  const std::uint32_t height = info.height();

  std::uint32_t address = 0, x_offset = 0, y_offset = 0, payload = 0;
  if (!ReadRgbaSource(base, accepted, entry, &address, &x_offset, &y_offset, &payload)) {
    return false;
  }
  BlocksToRgba(accepted, width, height, tls_rgba[0]);
  if (QEL_FLAG(sorvane_native_render_scene_lm_dump)) {
    char name[96];
    std::snprintf(name, sizeof(name), "gen_%08X_%ux%u_t%u.rgba", info.memory.base_address, width,
                  height, info.is_tiled ? 1u : 0u);
    WriteDump(name, tls_rgba[0].data(), tls_rgba[0].size());
  }

  // Level sizes and layout of the full chain.
  DeferredUpload layout;
  layout.format = layout.view_format = static_cast<std::uint32_t>(nrhi::Format::RGBA8_UNORM);
  // The texels are in RGBA order by now, so the guest's swizzle is composed with the identity
  // instead of the guest format's default.
  const auto swizzle = ComposeViewSwizzle(guest_swizzle, kIdentitySwizzle);
  std::memcpy(layout.swizzle, swizzle.data(), 4);
  std::uint32_t levels = 0;
  std::uint64_t end = 0;
  // Goes down to 1 x 1: 512 x 256 gives 10 levels. Sides are at most 8,192, which needs 14, so the
  // stop at 16 is a bound on the array and is not reached.
  for (std::uint32_t w = width, h = height;; w = std::max(1u, w / 2), h = std::max(1u, h / 2)) {
    DeferredUpload::Subresource& sub = layout.subresources[levels++];
    // Levels start at multiples of 512 and rows at multiples of 256. For 8 x 8 the row of 32 bytes
    // takes 256, the level takes 2,048, and the 4 x 4 level follows at offset 2,048.
    sub.buffer_offset = Align(end, 512);
    sub.row_pitch = Align(std::uint64_t{w} * 4, 256);
    sub.width = w;
    sub.height = h;
    end = std::uint64_t{sub.buffer_offset} + std::uint64_t{sub.row_pitch} * h;
    if ((w == 1 && h == 1) || levels == 16) break;
  }
  layout.subresource_count = levels;

  std::uint8_t* mapped = nullptr;
  if (!CreateUploadResources(context.device, nrhi::TextureDesc::kKind2D, width, height, levels,
                             nrhi::Format::RGBA8_UNORM, end, entry, &mapped)) {
    return false;
  }
  std::uint32_t w = width, h = height;
  int current = 0;
  for (std::uint32_t l = 0; l < levels; ++l) {
    const DeferredUpload::Subresource& sub = layout.subresources[l];
    if (l > 0) {
      // Writes the next level into the other image and updates w and h to its size, which the row
      // copy below then uses.
      BoxDown(tls_rgba[current], w, h, tls_rgba[current ^ 1], &w, &h);
      current ^= 1;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      std::memcpy(mapped + sub.buffer_offset + std::size_t{y} * sub.row_pitch,
                  tls_rgba[current].data() + std::size_t{y} * w * 4, std::size_t{w} * 4);
    }
  }
  if (!FinishUpload(context, entry, layout)) return false;
  Bookkeep(base, accepted, address, x_offset, y_offset, info.extent.pitch_blocks, payload, entry);
  return true;
}

// The full decode of one texture. It chooses the number of levels, tries the CPU path where that
// applies, and otherwise reads the guest levels, lays out one staging buffer and converts row by
// row into it. True means the upload was recorded or, with a deferred record, described.
bool EnsureGuestTextureFromWords(const NativeGuestOutputRenderContext& context,
                                 const std::uint8_t* base, const std::uint32_t words[6],
                                 TextureEntry& entry) {
  // Set before the first check, so that a failed entry still knows its words and the CPU path can
  // read them.
  std::memcpy(entry.words, words, sizeof(entry.words));
  tls_times = DecodeTimes{};
  Accepted accepted;
  if (!CanUpload(context) || !AcceptWords(words, &accepted)) return false;
  const TextureInfo& info = accepted.info;
  const FormatInfo& format = *accepted.format;
  const std::uint32_t width = info.width();
  const std::uint32_t height = info.height();
  const bool pow2 = std::has_single_bit(width) && std::has_single_bit(height);
  const bool tex_mips = QEL_FLAG(sorvane_native_render_scene_tex_mips);

  std::uint32_t levels = 1;
  // Guest mips are used only for power-of-two sizes, and only down to 4 texels on the shorter
  // side. For 64 x 16 the levels are 64 x 16, 32 x 8 and 16 x 4; the next would be 8 x 2. A level
  // without an address ends the chain early.
  if (pow2 && info.memory.mip_address != 0 && tex_mips) {
    const std::uint32_t limit =
        std::min(info.GetMaxMipLevels(), info.mip_max_level - info.mip_min_level + 1);
    for (std::uint32_t i = 1;
         i < limit && i < kMaxLevels && (width >> i) >= 4 && (height >> i) >= 4; ++i) {
      std::uint32_t ox, oy;
      if (info.GetMipLocation(i, &ox, &oy, true) == 0) break;
      levels = i + 1;
    }
  }

  // Textures of 8 to 512 texels a side that have no usable guest mips get a generated chain, in
  // the two base formats the CPU path can expand.
  if (levels == 1 && pow2 && tex_mips && width >= 8 && width <= 512 && height >= 8 &&
      height <= 512 &&
      (accepted.base_format == kFormatDxt1 || accepted.base_format == kFormat8888)) {
    // Works on a copy, so that a failed attempt leaves no handle or flag in `entry` for the plain
    // path below.
    TextureEntry copy = entry;
    const std::uint64_t start = NowNs();
    const bool made = DecodeGuestTextureToRgba(context, base, info, accepted.guest_swizzle, copy);
    tls_times.gen_ns += NowNs() - start;
    if (made) {
      entry = copy;
      return true;
    }
    // A view that failed leaves a texture in the copy; it is not kept.
    ReleaseTextureEntry(context.device, copy);
  }

  // Read the levels back to back into the thread's copy.
  struct Level {
    std::uint32_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t min_size = 0;
    std::uint32_t pitch_blocks = 0;
    std::uint32_t x_offset = 0;
    std::uint32_t y_offset = 0;
  } table[kMaxLevels];
  tls_staging.clear();
  bool incomplete = false;
  std::uint32_t read_levels = 0;
  const std::uint64_t copy_start = NowNs();
  for (std::uint32_t l = 0; l < levels; ++l) {
    Level& level = table[l];
    // Small mips can share one surface, so the level's place inside it comes back as an offset in
    // blocks that all later addressing has to add.
    level.address = info.GetMipLocation(l, &level.x_offset, &level.y_offset, true);
    if (level.address == 0) break;
    if (l == 0) {
      level.pitch_blocks = info.extent.pitch_blocks;
      level.min_size = info.memory.base_size;
    } else {
      const TextureExtent extent = info.GetMipExtent(l, true);
      level.pitch_blocks = extent.pitch_blocks;
      level.min_size = std::uint64_t{accepted.block_bytes} * extent.pitch_blocks *
                       extent.height_blocks_aligned * extent.depth;
    }
    std::uint64_t bytes = level.min_size;
    // Tiling can scatter a level's blocks beyond its nominal size. The upper bound for its right
    // and bottom edge, offsets included, covers the furthest block needed.
    if (info.is_tiled) {
      const std::uint32_t right =
          CeilDiv(std::max(1u, width >> l), format.block_width) + level.x_offset;
      const std::uint32_t bottom =
          CeilDiv(std::max(1u, height >> l), format.block_height) + level.y_offset;
      bytes = std::max<std::uint64_t>(
          bytes, texture_util::GetTiledAddressUpperBound2D(right, bottom, level.pitch_blocks,
                                                           accepted.block_log2));
    }
    level.offset = tls_staging.size();
    bool fell_back = false;
    level.size = ReadLevel(base, level.address, level.offset, bytes, level.min_size, &fell_back);
    // An unreadable level ends the chain, and the levels before it are still used. When level 0
    // fails, nothing has been read and the decode fails.
    if (level.size == 0) break;
    incomplete = incomplete || fell_back;
    ++read_levels;
  }
  tls_times.copy_ns += NowNs() - copy_start;
  if (read_levels == 0) return false;
  levels = read_levels;
  if (incomplete) {
    // WarmTextureObject takes this flag as a reason to retire the entry at its next poll, even if
    // the hash is unchanged.
    entry.incomplete = 1;
    if (incomplete_lines.fetch_add(1, std::memory_order_relaxed) < kIncompleteLines) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: texture decode INCOMPLETE (tiled mip copy fell back to "
                   "min_size: zeroed tail blocks) {}x{} mips={} w1={:08X}; will re-decode until "
                   "complete",
                   width, height, levels, words[1]);
    }
  }

  // Upload layout.
  DeferredUpload layout;
  layout.format = layout.view_format = static_cast<std::uint32_t>(accepted.mapping.format);
  const auto swizzle = ComposeViewSwizzle(accepted.guest_swizzle, accepted.mapping.default_swizzle);
  std::memcpy(layout.swizzle, swizzle.data(), 4);
  layout.subresource_count = std::min(levels, 16u);
  // The host texture is sized in whole blocks: a 30 x 30 texture with 4 x 4 blocks becomes 32 x
  // 32.
  const std::uint32_t rounded_w = CeilDiv(width, format.block_width) * format.block_width;
  const std::uint32_t rounded_h = CeilDiv(height, format.block_height) * format.block_height;
  std::uint32_t blocks_per_row[kMaxLevels], block_rows[kMaxLevels];
  std::uint64_t end = 0;
  for (std::uint32_t l = 0; l < levels; ++l) {
    blocks_per_row[l] = std::max(1u, CeilDiv(width >> l, format.block_width));
    block_rows[l] = std::max(1u, CeilDiv(height >> l, format.block_height));
    DeferredUpload::Subresource& sub = layout.subresources[l];
    sub.buffer_offset = Align(end, 512);
    // For 8-byte blocks, a 64-texel row has 16 blocks or 128 bytes and is padded to 256.
    sub.row_pitch = Align(std::uint64_t{accepted.block_bytes} * blocks_per_row[l], 256);
    sub.width = std::max(1u, rounded_w >> l);
    sub.height = std::max(1u, rounded_h >> l);
    end = std::uint64_t{sub.buffer_offset} + std::uint64_t{sub.row_pitch} * block_rows[l];
  }

  std::uint8_t* mapped = nullptr;
  if (!CreateUploadResources(context.device, nrhi::TextureDesc::kKind2D, rounded_w, rounded_h,
                             levels, accepted.mapping.format, end, entry, &mapped)) {
    return false;
  }
  for (std::uint32_t l = 0; l < levels; ++l) {
    const Level& level = table[l];
    const DeferredUpload::Subresource& sub = layout.subresources[l];
    // The pointer is formed here, after the last read, because `tls_staging` may have moved while
    // it grew.
    const LevelSource source{tls_staging.data() + level.offset,
                             level.size,
                             level.x_offset,
                             level.y_offset,
                             level.pitch_blocks,
                             info.is_tiled};
    const std::size_t row_bytes = std::size_t{blocks_per_row[l]} * accepted.block_bytes;
    std::uint32_t zeroed = 0;
    for (std::uint32_t j = 0; j < block_rows[l]; ++j) {
      std::uint8_t* row = mapped + sub.buffer_offset + std::size_t{j} * sub.row_pitch;
      zeroed += FillBlockRow(source, accepted, j, blocks_per_row[l], row);
      FixRow(accepted, row, row_bytes);
    }
    if (l > 0) {
      MipDiagnostics(accepted, words, l, levels, mapped + sub.buffer_offset, blocks_per_row[l],
                     block_rows[l], sub.row_pitch, zeroed, source, level.min_size, level.address);
    }
  }
  if (levels == 1 && QEL_FLAG(sorvane_native_render_scene_lm_dump)) {
    char name[96];
    std::snprintf(name, sizeof(name), "plain_%08X_%ux%u_f%u_t%u.blk", info.memory.base_address,
                  width, height, static_cast<std::uint32_t>(info.format), info.is_tiled ? 1u : 0u);
    const std::size_t row_bytes = std::size_t{blocks_per_row[0]} * accepted.block_bytes;
    // Rows are packed again without the padding, so the file holds plain block data.
    tls_row.resize(row_bytes * block_rows[0]);
    for (std::uint32_t j = 0; j < block_rows[0]; ++j) {
      std::memcpy(tls_row.data() + row_bytes * j,
                  mapped + std::size_t{j} * layout.subresources[0].row_pitch, row_bytes);
    }
    WriteDump(name, tls_row.data(), tls_row.size());
  }
  if (!FinishUpload(context, entry, layout)) return false;
  // FinishUpload also returns true for a deferred upload, so the fingerprint and payload data are
  // filled in then as well, although the entry is not yet valid.
  Bookkeep(base, accepted, table[0].address, table[0].x_offset, table[0].y_offset,
           table[0].pitch_blocks, static_cast<std::uint32_t>(table[0].size), entry);
  return true;
}

// Copies new guest content into the existing texture, so its view stays usable. It takes complete,
// valid entries with one level, and it needs a command list because the copy is recorded at once.
// False means that no copy was recorded and the old picture remains.
bool UpdateGuestTextureInPlace(const NativeGuestOutputRenderContext& context,
                               const std::uint8_t* base, TextureEntry& entry) {
  nrhi::Device* device = context.device;
  nrhi::Cmd* cmd = context.cmd;
  if (!device || !cmd || entry.valid != 1 || !entry.texture || entry.level_count != 1 ||
      entry.incomplete != 0) {
    return false;
  }
  Accepted accepted;
  if (!AcceptWords(entry.words, &accepted)) return false;
  const TextureInfo& info = accepted.info;
  const FormatInfo& format = *accepted.format;
  // A full decode may give power-of-two sizes a mip chain, so they are left to it.
  if (std::has_single_bit(info.width()) && std::has_single_bit(info.height())) return false;
  // The new rows are written in the format the words give now, so it has to be the format the
  // texture was made with.
  if (static_cast<std::uint32_t>(accepted.mapping.view_format) != entry.view_format) return false;
  std::uint32_t x_offset = 0, y_offset = 0;
  const std::uint32_t address = info.GetMipLocation(0, &x_offset, &y_offset, true);
  if (address == 0) return false;

  const std::uint32_t blocks_per_row = CeilDiv(info.width(), format.block_width);
  const std::uint32_t block_rows = CeilDiv(info.height(), format.block_height);
  const std::uint64_t min_size = info.memory.base_size;
  std::uint64_t bytes = min_size;
  if (info.is_tiled) {
    bytes = std::max<std::uint64_t>(bytes, texture_util::GetTiledAddressUpperBound2D(
                                               x_offset + blocks_per_row, block_rows + y_offset,
                                               info.extent.pitch_blocks, accepted.block_log2));
  }
  // Read until the payload holds still across the read (three reads at most).
  std::uint64_t read = 0;
  std::uint64_t after = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The payload is hashed before and after the read, and equal non-zero hashes mean that it held
    // still. The third read is taken without that test, so a texture that changes all the time
    // still gets updated.
    const std::uint64_t before = attempt < 2 ? FingerprintGuestPayload(base, entry) : after;
    bool fell_back = false;
    read = ReadLevel(base, address, 0, bytes, min_size, &fell_back);
    if (read == 0) return false;
    after = FingerprintGuestPayload(base, entry);
    if (attempt < 2 && after != 0 && after == before) break;
  }

  const std::uint32_t row_pitch = Align(std::uint64_t{accepted.block_bytes} * blocks_per_row, 256);
  const std::uint64_t size = std::uint64_t{row_pitch} * block_rows;
  // Two staging buffers alternate, so the one used last time can still be in flight while the
  // other is filled.
  const std::uint8_t slot = entry.upload_slot & 1;
  nrhi::Buffer*& buffer = entry.upload_buffers[slot];
  // A buffer whose last copy may still be pending on the GPU is never
  // rewritten: it goes to the deferred destroy and a new one is made.
  if (buffer && (buffer->GetSize() < size ||
                 device->GetCompletedSubmission() < entry.upload_submissions[slot])) {
    device->DestroyBuffer(buffer);
    buffer = nullptr;
  }
  if (!buffer) {
    buffer = CreateStaging(device, size);
    if (!buffer) return false;
  }
  auto* mapped = static_cast<std::uint8_t*>(device->MapBuffer(buffer));
  if (!mapped) return false;
  const LevelSource source{tls_staging.data(),       read,         x_offset, y_offset,
                           info.extent.pitch_blocks, info.is_tiled};
  const std::size_t row_bytes = std::size_t{blocks_per_row} * accepted.block_bytes;
  for (std::uint32_t j = 0; j < block_rows; ++j) {
    std::uint8_t* row = mapped + std::size_t{j} * row_pitch;
    FillBlockRow(source, accepted, j, blocks_per_row, row);
    FixRow(accepted, row, row_bytes);
  }
  device->UnmapBuffer(buffer);

  // The texture goes from shader read to copy destination and back. The barriers are flushed on
  // both sides so that the copy falls between the two transitions.
  cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kPixelShaderRead,
                         nrhi::ResourceState::kCopyDest);
  cmd->FlushBarriers();
  cmd->CopyBufferToTexture(entry.texture, 0, 0, buffer, 0, row_pitch,
                           blocks_per_row * format.block_width, block_rows * format.block_height,
                           1);
  cmd->TransitionTexture(entry.texture, nrhi::ResourceState::kCopyDest,
                         nrhi::ResourceState::kPixelShaderRead);
  cmd->FlushBarriers();
  // Remembers which submission reads this buffer; the next use of the slot compares it with the
  // completed one before writing to it.
  entry.upload_submissions[slot] = device->GetCurrentSubmission();
  entry.upload_slot = slot ^ 1;
  // The hash taken after the last read, so a later change in guest memory shows up as a
  // difference.
  entry.fingerprint = after;
  entry.near_black = IsNearBlackPayload(base, entry) ? 1 : 0;
  entry.next_poll_frame = 0;
  return true;
}

bool DecodeGuestTexture(const NativeGuestOutputRenderContext& context, const std::uint8_t* base,
                        const std::uint32_t words[6], std::uint8_t, TextureEntry& entry,
                        DeferredUpload* upload) {
  // Without a record of its own the call keeps the one already installed on the thread, so an
  // outer scope still defers the upload.
  ScopedDeferredUpload installed(upload ? upload : tls_deferred_upload);
  return EnsureGuestTextureFromWords(context, base, words, entry);
}

}  // namespace sorvane::native_scene
