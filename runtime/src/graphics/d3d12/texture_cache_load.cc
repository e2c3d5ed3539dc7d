// Texture loads: the load root signature and pipelines, and the dispatches
// that untile and convert guest data into a scratch buffer laid out as the
// host footprints, then copied into the texture.

#include <algorithm>
#include <cstring>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace shaders = ui::d3d12::shaders;

namespace {

// Sizes are in bytes, and a null pointer means that there is no such shader. The struct only
// points at the shader arrays and doesn't own them.
struct LoadShaderBlobs {
  const void* unscaled;
  std::size_t unscaled_size;
  const void* scaled;
  std::size_t scaled_size;
};

template <std::size_t N, std::size_t M>
constexpr LoadShaderBlobs Blobs(const std::uint32_t (&unscaled)[N],
                                const std::uint32_t (&scaled)[M]) {
  // The parameters are references to arrays, so sizeof gives the size of the whole bytecode: 500
  // words give 2000 bytes. With pointer parameters it would give the size of a pointer.
  return {unscaled, sizeof(unscaled), scaled, sizeof(scaled)};
}

// Kinds that resolves never write have no scaled shader.
template <std::size_t N>
constexpr LoadShaderBlobs UnscaledBlob(const std::uint32_t (&unscaled)[N]) {
  // The null scaled shader leaves the entry in load_pipelines_scaled_ unfilled, which makes
  // IsScaledResolveSupportedForFormat refuse such keys.
  return {unscaled, sizeof(unscaled), nullptr, 0};
}

// The shaders of this backend by load shader index; absent kinds are null.
LoadShaderBlobs GetLoadShaderBlobs(TextureCache::LoadShaderIndex index) {
  using T = TextureCache;
  switch (index) {
    case T::kLoad8bpb:
      return Blobs(shaders::texture_load_8bpb_cs, shaders::texture_load_8bpb_scaled_cs);
    case T::kLoad16bpb:
      return Blobs(shaders::texture_load_16bpb_cs, shaders::texture_load_16bpb_scaled_cs);
    case T::kLoad32bpb:
      return Blobs(shaders::texture_load_32bpb_cs, shaders::texture_load_32bpb_scaled_cs);
    case T::kLoad64bpb:
      return Blobs(shaders::texture_load_64bpb_cs, shaders::texture_load_64bpb_scaled_cs);
    case T::kLoad128bpb:
      return Blobs(shaders::texture_load_128bpb_cs, shaders::texture_load_128bpb_scaled_cs);
    case T::kLoadR5G5B5A1ToB5G5R5A1:
      return Blobs(shaders::texture_load_r5g5b5a1_b5g5r5a1_cs,
                   shaders::texture_load_r5g5b5a1_b5g5r5a1_scaled_cs);
    case T::kLoadR5G6B5ToB5G6R5:
      return Blobs(shaders::texture_load_r5g6b5_b5g6r5_cs,
                   shaders::texture_load_r5g6b5_b5g6r5_scaled_cs);
    case T::kLoadR5G5B6ToB5G6R5Swizzled:
      return Blobs(shaders::texture_load_r5g5b6_b5g6r5_swizzled_cs,
                   shaders::texture_load_r5g5b6_b5g6r5_swizzled_scaled_cs);
    case T::kLoadRGBA4ToBGRA4:
      return Blobs(shaders::texture_load_rgba4_bgra4_cs,
                   shaders::texture_load_rgba4_bgra4_scaled_cs);
    // The two subsampled formats have two shaders each: one that reorders bytes for the matching
    // host 2x1 format, and one that expands to full RGBA8 texels when the texture has an odd
    // width.
    case T::kLoadGBGR8ToGRGB8:
      return UnscaledBlob(shaders::texture_load_gbgr8_grgb8_cs);
    case T::kLoadGBGR8ToRGB8:
      return UnscaledBlob(shaders::texture_load_gbgr8_rgb8_cs);
    case T::kLoadBGRG8ToRGBG8:
      return UnscaledBlob(shaders::texture_load_bgrg8_rgbg8_cs);
    case T::kLoadBGRG8ToRGB8:
      return UnscaledBlob(shaders::texture_load_bgrg8_rgb8_cs);
    // The shader names list the components from the opposite end to the guest format names:
    // k_11_11_10 loads with R10G11B11, and k_10_11_11 with R11G11B10.
    case T::kLoadR10G11B11ToRGBA16:
      return Blobs(shaders::texture_load_r10g11b11_rgba16_cs,
                   shaders::texture_load_r10g11b11_rgba16_scaled_cs);
    case T::kLoadR10G11B11ToRGBA16Snorm:
      return Blobs(shaders::texture_load_r10g11b11_rgba16_snorm_cs,
                   shaders::texture_load_r10g11b11_rgba16_snorm_scaled_cs);
    case T::kLoadR11G11B10ToRGBA16:
      return Blobs(shaders::texture_load_r11g11b10_rgba16_cs,
                   shaders::texture_load_r11g11b10_rgba16_scaled_cs);
    case T::kLoadR11G11B10ToRGBA16Snorm:
      return Blobs(shaders::texture_load_r11g11b10_rgba16_snorm_cs,
                   shaders::texture_load_r11g11b10_rgba16_snorm_scaled_cs);
    case T::kLoadDepthUnorm24:
      return Blobs(shaders::texture_load_depth_unorm24_cs,
                   shaders::texture_load_depth_unorm24_scaled_cs);
    case T::kLoadDepthFloat24:
      return Blobs(shaders::texture_load_depth_float24_cs,
                   shaders::texture_load_depth_float24_scaled_cs);
    // The shaders from DXT1 to DXN are reached only through the decompression column of the format
    // table, when the host can't take the blocks as they are.
    case T::kLoadDXT1ToRGBA8:
      return UnscaledBlob(shaders::texture_load_dxt1_rgba8_cs);
    case T::kLoadDXT3ToRGBA8:
      return UnscaledBlob(shaders::texture_load_dxt3_rgba8_cs);
    case T::kLoadDXT5ToRGBA8:
      return UnscaledBlob(shaders::texture_load_dxt5_rgba8_cs);
    case T::kLoadDXNToRG8:
      return UnscaledBlob(shaders::texture_load_dxn_rg8_cs);
    // Unlike the shaders above, the two DXT3A ones and CTX1 are the normal load of their formats,
    // which the table gives no compressed host format.
    case T::kLoadDXT3A:
      return UnscaledBlob(shaders::texture_load_dxt3a_cs);
    case T::kLoadDXT3AAs1111ToBGRA4:
      return UnscaledBlob(shaders::texture_load_dxt3a_as_1111_bgra4_cs);
    case T::kLoadDXT5AToR8:
      return UnscaledBlob(shaders::texture_load_dxt5a_r8_cs);
    case T::kLoadCTX1:
      return UnscaledBlob(shaders::texture_load_ctx1_cs);
    default:
      // Kinds no host format of this backend chooses.
      return {};
  }
}

// Threads per group, which have to match the group size declared in the load shaders. Along X a
// thread may cover several guest blocks, along Y it covers one row of them.
constexpr std::uint32_t kLoadGroupSizeX = 4;
constexpr std::uint32_t kLoadGroupSizeY = 32;
// The root signature, the constants array and its upload all use this count, so a new constant
// must be added to the shaders as well.
constexpr std::uint32_t kLoadConstantCount = 10;

std::uint32_t RoundUp(std::uint32_t value, std::uint32_t multiple) {
  // Works for any nonzero multiple, not only powers of two: 130 rounded to 4 is 133 / 4 * 4 = 132.
  // Zero stays zero, and the sum before the division must fit in 32 bits.
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

// Must succeed before any texture is loaded. It stops at the first failure, leaving what was
// created so far in the members.
bool D3D12TextureCache::InitializeLoadPipelines() {
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();

  // Only the first ten root constants are set; the range is whole rows.
  const D3D12_DESCRIPTOR_RANGE source =
      ui::d3d12::util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_DESCRIPTOR_RANGE dest =
      ui::d3d12::util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  // The position in this array is the parameter index used while recording a load: 0 for the
  // constants, 1 for the source view, 2 for the destination view. The tables point at the two
  // ranges above, which must stay alive until the signature is created.
  const D3D12_ROOT_PARAMETER parameters[] = {
      ui::d3d12::util::RootConstants(0, kLoadConstantCount, D3D12_SHADER_VISIBILITY_ALL),
      ui::d3d12::util::RootTable(&source, D3D12_SHADER_VISIBILITY_ALL),
      ui::d3d12::util::RootTable(&dest, D3D12_SHADER_VISIBILITY_ALL)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = 3;
  desc.pParameters = parameters;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  // All load pipelines share this signature, so a load can bind it without regard to the shader it
  // picked.
  load_root_signature_ = ui::d3d12::util::CreateRootSignature(provider, desc);
  if (!load_root_signature_) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12TextureCache: Failed to create the texture loading root signature");
    return false;
  }

  const bool scaled = IsDrawResolutionScaled();
  for (std::uint32_t i = 0; i < kLoadShaderCount; ++i) {
    const LoadShaderBlobs blobs = GetLoadShaderBlobs(LoadShaderIndex(i));
    // The skipped entry gets no pipeline, and a load that finds none returns false.
    if (!blobs.unscaled) continue;
    load_pipelines_[i] = ui::d3d12::util::CreateComputePipeline(
        device, blobs.unscaled, blobs.unscaled_size, load_root_signature_);
    if (!load_pipelines_[i]) {
      QEL_LOG_ERROR(
          log::gpu(),
          "D3D12TextureCache: Failed to create the texture loading pipeline for shader {}", i);
      return false;
    }
    // A shader without a scaled version is no error here; scaled keys are just not supported for
    // it.
    if (scaled && blobs.scaled) {
      load_pipelines_scaled_[i] = ui::d3d12::util::CreateComputePipeline(
          device, blobs.scaled, blobs.scaled_size, load_root_signature_);
      if (!load_pipelines_scaled_[i]) {
        QEL_LOG_ERROR(log::gpu(),
                      "D3D12TextureCache: Failed to create the resolution-scaled texture loading "
                      "pipeline for shader {}",
                      i);
        return false;
      }
    }
  }
  return true;
}

bool D3D12TextureCache::IsLoadPipelineCreated(LoadShaderIndex index, bool scaled) const {
  // The range is checked before the index is used, so a value that names no shader gives false
  // instead of a read past the arrays.
  if (std::uint32_t(index) >= kLoadShaderCount) return false;
  return (scaled ? load_pipelines_scaled_ : load_pipelines_)[index] != nullptr;
}

// Lays out every stored level in a scratch buffer, records a compute dispatch per level and array
// slice to fill it, then copies the result into the texture's subresources. Everything goes into
// the deferred command list, so true means that the work was recorded, not that it has run. All
// failures come before the first copy, so they leave the texture's contents as they were.
bool D3D12TextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                              bool load_mips) {
  D3D12Texture& d3d12_texture = static_cast<D3D12Texture&>(texture);
  const TextureKey key = texture.key();
  const LoadShaderIndex load_shader = GetLoadShaderIndex(key);
  if (load_shader == kLoadShaderIndexUnknown) return false;
  // A scaled key reads its data from the scaled resolve buffers instead of the shared memory, and
  // needs the scaled version of the shader to do so.
  const bool scaled = key.scaled_resolve != 0;
  ID3D12PipelineState* pipeline =
      scaled ? load_pipelines_scaled_[load_shader] : load_pipelines_[load_shader];
  if (!pipeline) return false;
  const LoadShaderInfo& info = *GetLoadShaderInfo(load_shader);
  const texture_util::TextureGuestLayout& layout = texture.guest_layout();

  // Levels and iterations: one per stored level, the packed tail (with
  // every level it holds) stored as one.
  const std::uint32_t packed_level = layout.packed_level;
  LoadLevels levels;
  // Nothing stored there: nothing to load.
  if (!GetLoadLevels(key, packed_level, load_base, load_mips, levels)) return true;
  // Levels count host mips, while iterations count stored guest levels. With levels 0 to 7 and a
  // packed level of 5, iterations run from 0 to 5, and levels 5, 6 and 7 are all copied out of
  // iteration 5.
  const std::uint32_t level_first = levels.level_first;
  const std::uint32_t level_last = levels.level_last;
  const std::uint32_t iteration_first = levels.stored_first;
  const std::uint32_t iteration_last = levels.stored_last;

  const xenos::DataDimension dimension = key.GetDimension();
  const bool is_3d = dimension == xenos::DataDimension::k3D;
  const std::uint32_t width = key.GetWidth();
  const std::uint32_t height = key.GetHeight();
  // A volume has its depth inside a single slice, while an array has a depth of 1 and many slices.
  // Exactly one of the two values can exceed 1, and the footprints and dispatches below rely on
  // that.
  const std::uint32_t depth = is_3d ? key.GetDepthOrArraySize() : 1;
  const std::uint32_t slice_count = is_3d ? 1 : key.GetDepthOrArraySize();
  const std::uint32_t scale_x = scaled ? draw_resolution_scale_x() : 1;
  const std::uint32_t scale_y = scaled ? draw_resolution_scale_y() : 1;
  const FormatInfo& format_info = *FormatInfo::Get(key.GetFormat());
  const std::uint32_t block_width = format_info.block_width;
  const std::uint32_t block_height = format_info.block_height;
  const std::uint32_t bytes_per_guest_block = format_info.bits_per_block() / 8;

  const HostFormat& host_format = GetHostFormat(key.GetFormat());
  // Takes the same inputs as GetLoadShaderIndex, so the block size assumed here matches what the
  // chosen shader writes.
  const bool decompress = IsDecompressionNeeded(key.GetFormat(), width, height);
  // False both for decompressed textures and for guest blocks whose normal shader writes texels.
  // In these cases a host block is a single texel.
  const bool host_blocks_are_guest_blocks = host_format.block_compressed && !decompress;
  const std::uint32_t host_block_width = host_blocks_are_guest_blocks ? block_width : 1;
  const std::uint32_t host_block_height = host_blocks_are_guest_blocks ? block_height : 1;
  const std::uint32_t blocks_per_thread = 1u << info.guest_x_blocks_per_thread_log2;
  // When blocks are expanded, each guest block becomes block_width texels in a row: a thread that
  // takes 2 blocks of width 4 writes 8 host texels.
  const std::uint32_t host_blocks_per_thread =
      blocks_per_thread * (host_blocks_are_guest_blocks ? 1 : block_width);
  const DXGI_FORMAT dxgi_format = GetDXGIResourceFormat(key);

  auto level_record =
      [&](std::uint32_t iteration) -> const texture_util::TextureGuestLayout::Level& {
    // Iteration 0 is the base and the others are mips. If even level 0 is packed, all mips share
    // one tail recorded as mip 0, so iteration 1 must read mips[0] and not mips[1].
    return iteration ? layout.mips[packed_level == 0 ? 0 : iteration] : layout.base;
  };
  auto stored_level = [&](std::uint32_t iteration) { return packed_level == 0 ? 0 : iteration; };
  // The texel extent of an iteration's stored level, unscaled.
  auto level_extent = [&](std::uint32_t iteration, std::uint32_t& w, std::uint32_t& h,
                          std::uint32_t& d) {
    const std::uint32_t level = stored_level(iteration);
    // A packed tail holds several small levels at different offsets, so its extent comes from the
    // guest layout. Shifting the texture size would cover only one of them.
    if (level == packed_level) {
      const texture_util::TextureGuestLayout::Level& record = level_record(iteration);
      w = record.extent_x_blocks * block_width;
      h = record.extent_y_blocks * block_height;
      d = record.extent_z;
    } else {
      w = std::max(width >> level, 1u);
      h = std::max(height >> level, 1u);
      d = std::max(depth >> level, 1u);
    }
  };

  // Where a stored level lies in the scratch buffer. slice_size is the distance in bytes between
  // array slices, and for a volume it includes the whole depth.
  struct Footprint {
    D3D12_PLACED_SUBRESOURCE_FOOTPRINT placed;
    std::uint32_t slice_size;
  };
  Footprint footprints[texture_util::kMaxMipLevelCount + 1] = {};
  // Kept in 64 bits so that a sum too large for the buffer shows up in the check after the loop
  // instead of wrapping around.
  std::uint64_t total_size = 0;
  for (std::uint32_t i = iteration_first; i <= iteration_last; ++i) {
    std::uint32_t w, h, d;
    level_extent(i, w, h, d);
    std::uint32_t w_scaled = RoundUp(w * scale_x, host_block_width);
    std::uint32_t h_scaled = RoundUp(h * scale_y, host_block_height);
    // An empty extent rounds to zero, but a copy footprint has to hold at least one block.
    if (!w_scaled) w_scaled = host_block_width;
    if (!h_scaled) h_scaled = host_block_height;
    // Rows are first padded to whole threads, so that the last thread doesn't write into the next
    // row, then to the 256-byte pitch of Direct3D 12. For BC1 at a width of 100 with 2 blocks per
    // thread, 25 blocks become 26, or 208 bytes, and the pitch is 256.
    const std::uint32_t row_pitch = RoundUp(
        RoundUp(w_scaled / host_block_width, host_blocks_per_thread) * info.bytes_per_host_block,
        D3D12_TEXTURE_DATA_PITCH_ALIGNMENT);
    Footprint& footprint = footprints[i];
    // Rounding to the 512-byte placement alignment keeps every slice and every following level at
    // a valid copy offset. With 25 block rows of 256 bytes, 6400 becomes 6656.
    footprint.slice_size = RoundUp(d * row_pitch * (h_scaled / host_block_height),
                                   D3D12_TEXTURE_DATA_PLACEMENT_ALIGNMENT);
    footprint.placed.Offset = total_size;
    footprint.placed.Footprint.Format = dxgi_format;
    footprint.placed.Footprint.Width = w_scaled;
    footprint.placed.Footprint.Height = h_scaled;
    footprint.placed.Footprint.Depth = d;
    footprint.placed.Footprint.RowPitch = row_pitch;
    total_size += std::uint64_t(footprint.slice_size) * slice_count;
  }
  // The buffer request and the offsets passed to the shader are 32-bit, so a larger layout can't
  // be loaded.
  if (total_size > UINT32_MAX) return false;

  // From here on, every exit has to release the buffer, naming the state it is in at that point.
  ID3D12Resource* scratch = command_processor_.RequestScratchGPUBuffer(
      std::uint32_t(total_size), D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  if (!scratch) return false;

  const bool load_both = load_base && load_mips;
  // One descriptor is for the destination. A scaled load adds a source view for each range, base
  // and mips, so it needs up to 3. An unscaled one adds a single view of the shared memory, or
  // none with bindless resources, where that view already exists.
  const std::uint32_t descriptor_count =
      scaled ? 2 + (load_both ? 1 : 0) : (bindless_resources_used_ ? 1 : 2);
  D3D12CommandProcessor::DescriptorHandlePair descriptors[3];
  if (!command_processor_.RequestOneUseSingleViewDescriptors(descriptor_count, descriptors)) {
    command_processor_.ReleaseScratchGPUBuffer(scratch, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return false;
  }
  std::uint32_t descriptor_next = 0;

  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  // The slot has to be closed by EndGpuTimestampedDraw on each path out of the function from here
  // on, including the failure inside the loop.
  const std::uint32_t timestamp_slot = command_processor_.BeginGpuTimestampedDraw(12);
  command_processor_.SetExternalPipeline(pipeline);
  *static_cast<ID3D12RootSignature**>(list.WriteCommand(
      DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
      load_root_signature_;
  // Root arguments belong to the bound root signature, so the tables and constants must be
  // recorded after it is set.
  auto set_table = [&](std::uint32_t parameter, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
        list.WriteCommand(DeferredCommandList::Command::kSetComputeRootDescriptorTable,
                          sizeof(DeferredCommandList::RootAddressArguments)));
    arguments->parameter = parameter;
    arguments->padding = 0;
    arguments->address = handle.ptr;
  };
  auto set_constants = [&](std::uint32_t offset, const std::uint32_t* values, std::uint32_t count) {
    auto* arguments = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
        list.WriteCommand(DeferredCommandList::Command::kSetComputeRoot32BitConstants,
                          sizeof(DeferredCommandList::Root32BitConstantsArguments) +
                              sizeof(std::uint32_t) * count));
    arguments->parameter = 0;
    arguments->count = count;
    arguments->destination_offset = offset;
    // The values sit directly behind the argument struct, in the space the command size above
    // reserved for them.
    std::memcpy(arguments + 1, values, sizeof(std::uint32_t) * count);
  };
  auto dispatch = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // The source transitions requested earlier must reach the list before the shader reads.
    // Dispatches need no barriers between each other, as each writes its own part of the scratch
    // buffer.
    command_processor_.SubmitBarriers();
    auto* arguments = static_cast<DeferredCommandList::DispatchArguments*>(list.WriteCommand(
        DeferredCommandList::Command::kDispatch, sizeof(DeferredCommandList::DispatchArguments)));
    arguments->groups_x = x;
    arguments->groups_y = y;
    arguments->groups_z = z;
  };

  {
    const D3D12CommandProcessor::DescriptorHandlePair& dest = descriptors[descriptor_next++];
    // The view has 16-byte elements, hence the shift by 4. The total is a multiple of 512, so
    // nothing is cut off: 6656 bytes are 416 elements.
    ui::d3d12::util::CreateBufferTypedUAV(
        device, dest.first, scratch, DXGI_FORMAT_R32G32B32A32_UINT, std::uint32_t(total_size >> 4));
    set_table(2, dest.second);
  }
  D3D12SharedMemory& d3d12_shared_memory = static_cast<D3D12SharedMemory&>(shared_memory());
  // Unscaled sources are views of the whole shared memory buffer, which
  // ends where guest memory ends: a texture running past it reads zeros
  // beyond, as buffer views do past their last element. (Scaled keys are
  // never made for such textures.)
  if (!scaled) {
    d3d12_shared_memory.TransitionToReadState();
    if (bindless_resources_used_) {
      set_table(
          1, command_processor_.GetSharedMemoryUintPow2BindlessSRVHandlePair(info.source_bpe_log2)
                 .second);
    } else {
      const D3D12CommandProcessor::DescriptorHandlePair& source = descriptors[descriptor_next++];
      d3d12_shared_memory.WriteUintPow2SRVDescriptor(source.first, info.source_bpe_log2);
      set_table(1, source.second);
    }
  }

  // In scaled buffers each guest byte takes up scale_x * scale_y bytes, so guest offsets grow by
  // this factor: 4 at 2x2, and 1 for unscaled loads.
  const std::uint32_t area = scale_x * scale_y;
  bool mips_range_current = false;
  for (std::uint32_t i = iteration_first; i <= iteration_last; ++i) {
    const bool is_base = i == 0;
    const std::uint32_t guest_address = is_base ? key.GetBaseAddress() : key.GetMipAddress();
    std::uint32_t guest_offset;
    if (scaled) {
      // The base has a range of its own, while all mips lie in one range that is bound at the
      // first mip and reused for the rest. This keeps the number of source views within the
      // descriptors requested above.
      if (is_base || !mips_range_current) {
        const std::uint32_t length =
            is_base ? layout.base.level_data_bytes : layout.mips_total_bytes;
        if (!MakeScaledResolveRangeCurrent(guest_address, length, info.source_bpe_log2)) {
          command_processor_.EndGpuTimestampedDraw(timestamp_slot);
          command_processor_.ReleaseScratchGPUBuffer(scratch,
                                                     D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
          return false;
        }
        // The transition and the view both act on the range that was just made current, so they
        // must come after that call.
        TransitionCurrentScaledResolveRange(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
        const D3D12CommandProcessor::DescriptorHandlePair& source = descriptors[descriptor_next++];
        CreateCurrentScaledResolveRangeUintPow2SRV(source.first, info.source_bpe_log2);
        set_table(1, source.second);
        if (!is_base) mips_range_current = true;
      }
      // The scaled view starts at the range itself, so offsets are relative to it. The unscaled
      // view covers all of the shared memory, where the offset is the guest address.
      guest_offset = 0;
    } else {
      guest_offset = guest_address;
    }
    const std::uint32_t level = stored_level(i);
    if (!is_base) guest_offset += layout.mip_offsets[level] * area;
    const texture_util::TextureGuestLayout::Level& record = level_record(i);
    std::uint32_t w, h, d;
    level_extent(i, w, h, d);
    const Footprint& footprint = footprints[i];
    std::uint32_t constants[kLoadConstantCount];
    // Bit 0 is tiling, bit 1 is 3D, bits 2 and 3 are the endianness, bits 4 to 6 the X scale and
    // bits 7 to 9 the Y scale. A tiled 2D texture with endianness 2 at 2x2 gives 1 + 8 + 32 + 256
    // = 297. A scale above 7 would spill into the next field.
    constants[0] = (key.tiled ? 1u : 0u) | (is_3d ? 2u : 0u) |
                   (std::uint32_t(key.endianness) << 2) | (scale_x << 4) | (scale_y << 7);
    constants[1] = guest_offset;
    // The unit depends on the tiling bit: a tiled pitch is in blocks, a linear one in bytes. A
    // tiled row of 1024 bytes with 8-byte blocks gives 128.
    constants[2] =
        key.tiled ? record.row_pitch_bytes / bytes_per_guest_block : record.row_pitch_bytes;
    constants[3] = record.slice_stride_rows;
    // Partial blocks are rounded up before scaling: a width of 100 with 4-wide blocks is 25
    // blocks, or 50 at 2x.
    constants[4] = (w + block_width - 1) / block_width * scale_x;
    constants[5] = (h + block_height - 1) / block_height * scale_y;
    constants[6] = d;
    constants[7] = std::uint32_t(footprint.placed.Offset);
    constants[8] = footprint.placed.Footprint.RowPitch;
    constants[9] = h;
    set_constants(0, constants, kLoadConstantCount);
    // Rounded up so that the edge is covered: 25 blocks with 2 per thread need (25 + 7) / 8 = 4
    // groups. Depth slices get one group each.
    const std::uint32_t groups_x = (constants[4] + kLoadGroupSizeX * blocks_per_thread - 1) /
                                   (kLoadGroupSizeX * blocks_per_thread);
    const std::uint32_t groups_y = (constants[5] + kLoadGroupSizeY - 1) / kLoadGroupSizeY;
    dispatch(groups_x, groups_y, d);
    for (std::uint32_t slice = 1; slice < slice_count; ++slice) {
      // Only the two offsets change between slices, so only constants 1 and 7 are sent again. The
      // guest stride is unscaled and needs the factor, while slice_size already includes the
      // scale.
      constants[1] += record.array_stride_bytes * area;
      constants[7] += footprint.slice_size;
      set_constants(1, &constants[1], 1);
      set_constants(7, &constants[7], 1);
      dispatch(groups_x, groups_y, d);
    }
  }

  texture.MarkAsUsed();
  TransitionTexture(d3d12_texture, D3D12_RESOURCE_STATE_COPY_DEST);
  // The shader writes must be finished before the copies read them, and this transition, submitted
  // along with that of the texture, makes sure of it.
  command_processor_.PushTransitionBarrier(scratch, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                           D3D12_RESOURCE_STATE_COPY_SOURCE);
  command_processor_.SubmitBarriers();

  // Counts all mips of the resource, not just those being loaded, because subresource indices step
  // by it per slice: with 5 levels, mip 2 of slice 3 is 2 + 3 * 5 = 17.
  const std::uint32_t level_count = key.mip_max_level + 1;
  for (std::uint32_t j = level_first; j <= level_last; ++j) {
    // With the whole chain packed, every mip level is in the tail's
    // footprint.
    const std::uint32_t iteration = packed_level == 0 ? (j ? 1 : 0) : std::min(j, packed_level);
    const Footprint& footprint = footprints[iteration];
    D3D12_BOX box = {};
    bool has_box = false;
    // Such a level is only a part of the tail's footprint, so a box has to cut it out. Other
    // levels own their footprint and are copied whole.
    if (j >= packed_level) {
      std::uint32_t x_blocks = 0, y_blocks = 0, z = 0;
      texture_util::GetPackedMipOffset(width, height, depth, key.GetFormat(), j, &x_blocks,
                                       &y_blocks, &z);
      // The packed offset is in guest blocks, so it is turned into texels and then scaled: 4
      // blocks of width 4 at 2x start at 32.
      box.left = x_blocks * block_width * scale_x;
      box.top = y_blocks * block_height * scale_y;
      box.front = z;
      // The scale is applied before the shift to match the mips of the scaled host texture. For a
      // width of 100 at 2x, level 3 is 200 >> 3 = 25, while 100 >> 3 doubled would be 24. With
      // 4-wide host blocks the box is then 28 wide.
      box.right = box.left + RoundUp(std::max((width * scale_x) >> j, 1u), host_block_width);
      box.bottom = box.top + RoundUp(std::max((height * scale_y) >> j, 1u), host_block_height);
      box.back = box.front + std::max(depth >> j, 1u);
      has_box = true;
    }
    for (std::uint32_t k = 0; k < slice_count; ++k) {
      auto* copy = static_cast<DeferredCommandList::CopyTextureRegionArguments*>(
          list.WriteCommand(DeferredCommandList::Command::kCopyTextureRegion,
                            sizeof(DeferredCommandList::CopyTextureRegionArguments)));
      std::memset(copy, 0, sizeof(*copy));
      copy->destination.pResource = d3d12_texture.resource();
      copy->destination.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
      copy->destination.SubresourceIndex = j + k * level_count;
      copy->source.pResource = scratch;
      copy->source.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
      copy->source.PlacedFootprint = footprint.placed;
      // Steps by the same slice_size that moved the shader's destination offset, so slice k is
      // read from where its dispatch wrote it.
      copy->source.PlacedFootprint.Offset += std::uint64_t(k) * footprint.slice_size;
      copy->box = box;
      copy->has_box = has_box ? 1 : 0;
    }
  }

  command_processor_.EndGpuTimestampedDraw(timestamp_slot);
  // The buffer is now a copy source, unlike at the earlier exits, which release it while it is
  // still in the unordered access state.
  command_processor_.ReleaseScratchGPUBuffer(scratch, D3D12_RESOURCE_STATE_COPY_SOURCE);
  return true;
}

}  // namespace qel::graphics::d3d12
